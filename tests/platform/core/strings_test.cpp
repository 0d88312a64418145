/*
 * Runs tables of inputs through the string helpers: UTF-8 validation, conversion from C strings,
 * path splitting and joining, and escaping for display. Validation underlies two of the others: a
 * C string that is not UTF-8 gives no string, and the unambiguous escaping keeps only well-formed
 * characters whole. The path functions work on text alone, so the paths in the tables need not
 * exist.
 */
#include "core/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::core {
namespace {

struct Utf8Case {
  // Shown in the trace in place of the bytes, many of which are not printable text.
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(IsValidUTF8, AcceptsWellFormedAndRejectsEveryMalformedShape) {
  // Rows sit on both sides of each limit. E0 9F BF carries the bits of U+07FF, which fits in two
  // bytes, so three are overlong; E0 A0 80, one code point further, is the first valid form of
  // that length. ED A0 80 works out to U+D800, a surrogate, while ED 9F BF just before it is
  // accepted.
  const std::vector<Utf8Case> cases = {
      {"empty", "", true},
      {"ascii", "Hello.app", true},
      {"two-byte smallest U+0080", "\xC2\x80", true},
      {"two-byte e-acute", "caf\xC3\xA9", true},
      {"two-byte largest U+07FF", "\xDF\xBF", true},
      {"three-byte smallest U+0800", "\xE0\xA0\x80", true},
      {"three-byte before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"three-byte after surrogates U+E000", "\xEE\x80\x80", true},
      {"three-byte U+FFFF", "\xEF\xBF\xBF", true},
      {"four-byte smallest U+10000", "\xF0\x90\x80\x80", true},
      {"four-byte largest U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true},
      {"overlong NUL C0 80", "\xC0\x80", false},
      {"overlong slash C0 AF", "\xC0\xAF", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong three-byte E0 80 AF", "\xE0\x80\xAF", false},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF", false},
      {"overlong four-byte F0 80 80 AF", "\xF0\x80\x80\xAF", false},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate U+D800", "\xED\xA0\x80", false},
      {"low surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"CESU pair for U+10000", "\xED\xA0\x80\xED\xB0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F8 five-byte form", "\xF8\x88\x80\x80\x80", false},
      {"lead FE", "\xFE", false},
      {"lead FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"continuation after ascii", "a\xBF", false},
      {"truncated two-byte", "\xC3", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"truncated then ascii", "\xE2\x82z", false},
      {"lead followed by lead", "\xC3\xC3\xA9", false},
      {"latin-1 text", "caf\xE9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
  }
}

TEST(IsValidUTF8, EmbeddedNulIsValidWhenTheLengthSaysSo) {
  // The view is given its length because one made from the literal alone would stop at the NUL and
  // test only "a".
  EXPECT_TRUE(isValidUTF8(std::string_view("a\0b", 3)));
}

TEST(ValidUTF8SequenceAt, TheLengthOfOneCharacterOrNone) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t at;
    // Zero means no valid character starts at `at`. A caller stepping through text by this length
    // has to handle zero separately or it would stay in place.
    std::size_t length;
  };
  // The offset matters: the same C3 A9 has length 2 from its first byte and 0 from its second. An
  // offset equal to the size is allowed and gives 0.
  const Case cases[] = {
      {"ASCII", "a\xC3\xA9", 0, 1},
      {"two bytes", "a\xC3\xA9", 1, 2},
      {"three bytes", "\xE2\x82\xAC", 0, 3},
      {"four bytes", "\xF0\x9F\x93\xA6", 0, 4},
      {"a continuation byte", "\xC3\xA9", 1, 0},
      {"truncated at the end", "x\xE2\x82", 1, 0},
      {"overlong", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0, 4},
      {"0xFF", "\xFF", 0, 0},
      {"past the end", "a", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::core::validUTF8SequenceAt(c.bytes, c.at), c.length);
  }
}

TEST(StringWithCString, GivesTheTextOrAbsent) {
  // A null pointer gives no string, while the empty text on the next line gives a string that is
  // present and empty.
  EXPECT_EQ(stringWithCString(nullptr, StringEncoding::utf8), std::nullopt);
  EXPECT_EQ(stringWithCString("", StringEncoding::utf8), std::optional<std::string>(""));
  EXPECT_EQ(stringWithCString("/Applications/Caf\xC3\xA9.app", StringEncoding::utf8),
            std::optional<std::string>("/Applications/Caf\xC3\xA9.app"));
  EXPECT_EQ(stringWithCString("/tmp/\xC0\xAF", StringEncoding::utf8), std::nullopt);
  EXPECT_EQ(stringWithCString("/tmp/\xED\xA0\x80", StringEncoding::utf8), std::nullopt);
  EXPECT_EQ(stringWithCString("/tmp/\xF4\x90\x80\x80", StringEncoding::utf8), std::nullopt);
  EXPECT_EQ(stringWithCString("/tmp/x\xE2\x82", StringEncoding::utf8), std::nullopt);
  // The bytes end at the first NUL: what follows is never read.
  const char bytes[] = {'a', 'b', '\0', '\xFF', '\0'};
  EXPECT_EQ(stringWithCString(bytes, StringEncoding::utf8), std::optional<std::string>("ab"));
}

struct PathCase {
  std::string path;
  std::string parent;
  std::string last;
};

TEST(PathArithmetic, ParentAndLastComponent) {
  // Repeated and trailing slashes do not count as components and are collapsed in the parent:
  // "/a//b/c/" gives "/a/b" and "c". The root, however many slashes spell it, is its own parent
  // and its own last component. A single relative name has an empty parent, not ".".
  const std::vector<PathCase> cases = {
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"/a/b//", "/a", "b"},
      {"/a//b", "/a", "b"},
      {"//a//b//", "/a", "b"},
      {"/a/b/c", "/a/b", "c"},
      {"/a//b/c/", "/a/b", "c"},
      {"/a", "/", "a"},
      {"/a/", "/", "a"},
      {"//a", "/", "a"},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"///", "/", "/"},
      {"", "", ""},
      {"a", "", "a"},
      {"a/", "", "a"},
      {"a/b", "a", "b"},
      {"a//b/", "a", "b"},
      {"./a", ".", "a"},
      {"../a.app", "..", "a.app"},
      {"/dl/New.app", "/dl", "New.app"},
      {"/Applications/Caf\xC3\xA9.app", "/Applications", "Caf\xC3\xA9.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(stringByDeletingLastPathComponent(c.path), c.parent);
    EXPECT_EQ(lastPathComponent(c.path), c.last);
  }
}

struct AppendCase {
  std::string path;
  std::string component;
  std::string joined;
};

TEST(PathArithmetic, AppendingAComponent) {
  // One slash ends up at the joint, whatever either side brings: "/a//" with "b" and "/a" with
  // "/b" both give "/a/b". An empty component adds no slash, and an empty path leaves the
  // component's leading slash in place, so "" with "/b" stays absolute.
  const std::vector<AppendCase> cases = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/a//", "b", "/a/b"},
      {"/", "b", "/b"},
      {"", "b", "b"},
      {"a", "b", "a/b"},
      {"/a", "/b", "/a/b"},
      {"/a", "b/", "/a/b"},
      {"/a", "b/c", "/a/b/c"},
      {"/a", "", "/a"},
      {"/", "", "/"},
      {"", "", ""},
      {"", "/b", "/b"},
      {"/dl", "custom_partner_content.json", "/dl/custom_partner_content.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("(\"" + c.path + "\", \"" + c.component + "\")");
    EXPECT_EQ(stringByAppendingPathComponent(c.path, c.component), c.joined);
  }
}

struct ComponentsCase {
  std::vector<std::string> components;
  std::string joined;
};

TEST(PathArithmetic, PathWithComponents) {
  // Empty components add no separator, so {"a", ""} is "a" and {"", "b"} stays relative. A leading
  // "/" component makes the path absolute without doubling the slash, and an empty list gives an
  // empty path.
  const std::vector<ComponentsCase> cases = {
      {{"/A", "New.app"}, "/A/New.app"},
      {{"/", "b"}, "/b"},
      {{"/", "a", "b"}, "/a/b"},
      {{"", "b"}, "b"},
      {{"a", ""}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a/", "/b/"}, "a/b"},
      {{"/"}, "/"},
      {{"", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Builds a readable list of the components for the trace, with quotes so that empty ones can
    // be seen.
    std::string row;
    for (const auto& part : c.components) row += "\"" + part + "\" ";
    SCOPED_TRACE("{ " + row + "}");
    EXPECT_EQ(pathWithComponents(c.components), c.joined);
  }
}

TEST(PathArithmetic, TargetBundlePathIsRebuiltFromParentAndLastComponent) {
  // The tagging joins the destination's parent with the source's name.
  const std::vector<std::string> parts = {stringByDeletingLastPathComponent("/A/Old.app"),
                                          lastPathComponent("/dl/New.app/")};
  // The trailing slash of the source path is gone, since lastPathComponent returns just "New.app".
  EXPECT_EQ(pathWithComponents(parts), "/A/New.app");
  // "Old.app" has an empty parent, and joining that with the name must give the relative
  // "New.app"; a slash added here would move the target to the root directory.
  const std::vector<std::string> bare = {stringByDeletingLastPathComponent("Old.app"),
                                         lastPathComponent("/dl/New.app")};
  EXPECT_EQ(pathWithComponents(bare), "New.app");
}

TEST(FileSystemRepresentation, IsTheBytesUnchanged) {
  // Unlike the path functions above, this one tidies nothing: the doubled and the trailing slash
  // both survive.
  EXPECT_EQ(fileSystemRepresentation("/a//b/"), "/a//b/");
  EXPECT_EQ(fileSystemRepresentation(""), "");
  EXPECT_EQ(fileSystemRepresentation("caf\xC3\xA9"), "caf\xC3\xA9");
}

// The two escapings side by side: the first touches control bytes only;
// the second also every byte that would make the text ambiguous, and keeps
// a whole character as one piece.
TEST(Escaping, ControlBytesOnlyOrEveryByteReadBack) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string controls;
    std::string unambiguous;
    std::size_t firstPiece;  // bytes the first unambiguous piece stands for
  };
  // Escapes are a backslash and three octal digits, so a line feed, byte 10, becomes \012 and
  // delete, byte 127, becomes \177. The backslash row holds two characters, a backslash and an
  // "n": only the unambiguous form doubles the backslash, so that it can be told from the start of
  // an escape.
  const Row rows[] = {
      {"printable ASCII", "a b%", "a b%", "a b%", 1},
      {"line feed, carriage return, tab", "\n\r\t", "\\012\\015\\011", "\\012\\015\\011", 1},
      {"NUL and delete", std::string("\0\x7f", 2), "\\000\\177", "\\000\\177", 1},
      {"backslash", "\\n", "\\n", "\\\\n", 1},
      {"a byte not UTF-8", "\xff", "\xff", "\\377", 1},
      {"a truncated sequence", "\xe2\x82", "\xe2\x82", "\\342\\202", 1},
      {"a character of three bytes", "\xe2\x82\xac!", "\xe2\x82\xac!", "\xe2\x82\xac!", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string controls, unambiguous, first;
    // The functions add to the string they are given, so each result starts out empty.
    appendEscaped(controls, row.bytes, Escaping::controls);
    appendEscaped(unambiguous, row.bytes, Escaping::unambiguous);
    EXPECT_EQ(controls, row.controls);
    EXPECT_EQ(unambiguous, row.unambiguous);
    // The return value counts input bytes consumed, not characters written: a line feed returns 1
    // though four characters are appended, and the three-byte character returns 3.
    EXPECT_EQ(appendEscapedAt(first, row.bytes, 0, Escaping::unambiguous), row.firstPiece);
  }
  std::string none;
  // At the end of the input nothing is appended and 0 comes back, which a loop over the pieces can
  // take as its signal to stop.
  EXPECT_EQ(appendEscapedAt(none, "ab", 2, Escaping::controls), 0u);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace platform::core
