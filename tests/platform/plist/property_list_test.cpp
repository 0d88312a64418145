/*
 * Tests reading property lists, XML and binary, from bytes and from files, into PropertyValue
 * trees. Inputs are made three ways: as XML text, by the plist library's own writer, and by hand
 * through BinaryPlist where a list has to be broken in one exact place. Most cases go through the
 * calls that give an optional, often with identifierOf picking out one string. The limits are
 * tried on both forms, and on text converted from UTF-16. The last tests use the Result-returning
 * calls, some in a child process short of memory or descriptors, to tell a shortage from a bad
 * list.
 */
#include "plist/property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/plist_bytes.h"
#include "support/support.h"

namespace platform::plist {
namespace {

using testing_support::arrayOf;
using testing_support::ascii;
using testing_support::bigEndian;
using testing_support::BinaryPlist;
using testing_support::marker;
using testing_support::ref;
using testing_support::TempDir;
using testing_support::writeFile;

// --- building inputs --------------------------------------------------------

std::string xmlPlist(const std::string& body) { return testing_support::xmlPropertyList(body); }

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `depth` arrays nested in one another around a string.
std::string nestedXml(std::size_t depth) {
  return xmlPlist(repeat("<array>", depth) + "<string>x</string>" + repeat("</array>", depth));
}

// The library's own binary writer, for lists that are well-formed.
std::string toBinary(plist_t root) {
  // Takes ownership of root and frees it, so the caller must not use or free the node afterwards.
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  // The bytes may hold NULs, so the copy goes by length. It has to be made before the library's
  // buffer is freed.
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(root);
  return out;
}

// { "CFBundleIdentifier": "com.example.app" } as objects 0 (dict), 1, 2.
BinaryPlist identifierDictionary() {
  BinaryPlist p;
  // Marker 0xD1 is a dictionary of one pair: the reference to its key comes first, then the one to
  // its value. The references are bytes already encoded at one byte each, which matters to tests
  // that change refWidth.
  p.objects = {marker(0xD1) + ref(1) + ref(2), ascii("CFBundleIdentifier"),
               ascii("com.example.app")};
  return p;
}

// Gives an absent value for a refused list, a root that is no dictionary, a missing key and a
// value that is no string alike. A test that must tell these apart has to check the root itself.
std::optional<std::string> identifierOf(const std::optional<PropertyValue>& root) {
  if (!root || root->asDictionary() == nullptr) return std::nullopt;
  auto it = root->asDictionary()->find("CFBundleIdentifier");
  if (it == root->asDictionary()->end() || it->second.asString() == nullptr) return std::nullopt;
  return *it->second.asString();
}

// --- well-formed lists -------------------------------------------------------

const char* kEveryType = R"(
<dict>
  <key>string</key><string>caf&#233; &amp; &lt;bar&gt;</string>
  <key>empty</key><string></string>
  <key>integer</key><integer>42</integer>
  <key>negative</key><integer>-7</integer>
  <key>large</key><integer>9007199254740993</integer>
  <key>real</key><real>2.5</real>
  <key>yes</key><true/>
  <key>no</key><false/>
  <key>date</key><date>2001-01-02T00:00:00Z</date>
  <key>data</key><data>AAEC/w==</data>
  <key>array</key><array><string>a</string><integer>1</integer><array/></array>
  <key>dict</key><dict><key>inner</key><string>v</string></dict>
</dict>)";

// Shared by the XML and binary tests, so both forms must give the same tree. A failed ASSERT
// leaves only this function, not the test that called it.
void expectEveryType(const std::optional<PropertyValue>& root) {
  ASSERT_TRUE(root.has_value());
  const PropertyDictionary* dict = root->asDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->size(), 12u);
  auto get = [&](const char* key) -> const PropertyValue& {
    // Static, because the lambda returns a reference that has to outlive the call. A missing key
    // then fails as a wrong string, or as a bad variant access where another type is expected.
    static const PropertyValue missing{std::string("<missing>")};
    auto it = dict->find(key);
    return it == dict->end() ? missing : it->second;
  };
  EXPECT_EQ(std::get<std::string>(get("string").value), "caf\xC3\xA9 & <bar>");
  EXPECT_EQ(std::get<std::string>(get("empty").value), "");
  EXPECT_EQ(std::get<std::int64_t>(get("integer").value), 42);
  EXPECT_EQ(std::get<std::int64_t>(get("negative").value), -7);
  // This is 2^53 + 1, which a double can't hold: a reader that passed integers through a double
  // would give 9007199254740992.
  EXPECT_EQ(std::get<std::int64_t>(get("large").value), 9007199254740993);
  EXPECT_EQ(std::get<double>(get("real").value), 2.5);
  EXPECT_EQ(std::get<bool>(get("yes").value), true);
  EXPECT_EQ(std::get<bool>(get("no").value), false);
  // Seconds count from the start of 2001 in UTC, so the second of January is one day: 86400.
  EXPECT_EQ(std::get<PropertyDate>(get("date").value).seconds, 86400.0);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(get("data").value),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0xFF}));
  const PropertyArray* array = get("array").asArray();
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->size(), 3u);
  EXPECT_EQ(std::get<std::string>((*array)[0].value), "a");
  EXPECT_EQ(std::get<std::int64_t>((*array)[1].value), 1);
  ASSERT_NE((*array)[2].asArray(), nullptr);
  EXPECT_TRUE((*array)[2].asArray()->empty());
  const PropertyDictionary* inner = get("dict").asDictionary();
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->count("inner"), 1u);
  EXPECT_EQ(*inner->at("inner").asString(), "v");
  // Accessors of the wrong type give nothing.
  EXPECT_EQ(get("string").asDictionary(), nullptr);
  // A wrong type gives a null pointer rather than an exception, which is what lets identifierOf
  // test its way down.
  EXPECT_EQ(get("dict").asArray(), nullptr);
  EXPECT_EQ(get("array").asString(), nullptr);
}

TEST(ParsePropertyList, XmlOfEveryType) {
  expectEveryType(parsePropertyList(xmlPlist(kEveryType)));
}

TEST(ParsePropertyList, BinaryOfEveryType) {
  const std::string xml = xmlPlist(kEveryType);
  plist_t root = nullptr;
  // The library reads the XML and writes it back as binary, so the expected values need no second
  // list.
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  const std::string binary = toBinary(root);
  // Makes sure the next call is given the binary form; otherwise the test could pass through the
  // XML reader.
  ASSERT_EQ(binary.substr(0, 8), "bplist00");
  expectEveryType(parsePropertyList(binary));
}

TEST(ParsePropertyList, HandAssembledBinaryAndUtf16Strings) {
  EXPECT_EQ(identifierOf(parsePropertyList(identifierDictionary().bytes())), "com.example.app");
  BinaryPlist p = identifierDictionary();
  // Marker 0x64 counts four UTF-16 units, not bytes, so eight bytes follow, high byte first. The
  // explicit length keeps the leading NUL.
  p.objects[2] = marker(0x64) + std::string("\0c\0a\0f\0\xE9", 8);  // UTF-16 "café"
  EXPECT_EQ(identifierOf(parsePropertyList(p.bytes())), "caf\xC3\xA9");
  p.refWidth = 2;
  p.offsetWidth = 8;
  // Object 0 holds references encoded at one byte, so a refWidth of 2 needs them written again.
  // The old bytes would be read as one reference and run into the next object.
  p.objects[0] = marker(0xD1) + ref(1, 2) + ref(2, 2);
  EXPECT_EQ(identifierOf(parsePropertyList(p.bytes())), "caf\xC3\xA9");
}

// The root may be an array or a bare string; only identifierOf insists on a dictionary.
TEST(ParsePropertyList, NonDictionaryRootsParse) {
  auto array = parsePropertyList(xmlPlist("<array><string>a</string></array>"));
  ASSERT_TRUE(array.has_value());
  ASSERT_NE(array->asArray(), nullptr);
  EXPECT_EQ(array->asDictionary(), nullptr);
  auto text = parsePropertyList(xmlPlist("<string>alone</string>"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text->asString(), "alone");
}

TEST(ParsePropertyList, SharedBinaryObjectsExpandIntoCopies) {
  // One string referenced 1000 times, as writers do for repeated values.
  BinaryPlist p;
  // Two objects in the file become 1001 values in the tree: the array and a thousand strings.
  p.objects = {arrayOf(std::vector<std::uint64_t>(1000, 1), 1), ascii("shared")};
  auto root = parsePropertyList(p.bytes());
  ASSERT_TRUE(root.has_value());
  ASSERT_NE(root->asArray(), nullptr);
  ASSERT_EQ(root->asArray()->size(), 1000u);
  EXPECT_EQ(*root->asArray()->back().asString(), "shared");
}

// The depth is measured on the markup, so a scan that took the text in the comment or the CDATA
// section for tags would find ten levels too many and refuse a list that nests only one
// dictionary.
TEST(ParsePropertyList, MarkupOutsideElementsIsNotCountedAsNesting) {
  // Comments, CDATA and the DOCTYPE may hold anything.
  const std::string fake = repeat("<array>", kMaxPropertyListDepth + 10);
  auto root = parsePropertyList(xmlPlist("<!-- " + fake +
                                         " --><dict><key>CFBundleIdentifier</key>"
                                         "<string><![CDATA[" +
                                         fake + "]]></string></dict>"));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(identifierOf(root), fake);
}

// --- limits -------------------------------------------------------------------

TEST(ParsePropertyList, NestingLimitHoldsForBothForms) {
  // The limit is inclusive: exactly that many arrays pass and one more is refused. The string
  // inside them doesn't count as a level.
  EXPECT_TRUE(parsePropertyList(nestedXml(kMaxPropertyListDepth)).has_value());
  EXPECT_FALSE(parsePropertyList(nestedXml(kMaxPropertyListDepth + 1)).has_value());
  // Closing tags hidden in a comment do not lower the count.
  const std::size_t over = kMaxPropertyListDepth + 1;
  // The commented closing tags match the opening ones in number. A scan that counted them would be
  // back at zero before the real closing tags.
  EXPECT_FALSE(
      parsePropertyList(xmlPlist(repeat("<array>", over) + "<!--" + repeat("</array>", over) +
                                 "-->" + repeat("</array>", over)))
          .has_value());

  // Binary: object i is an array holding object i + 1; the last is a string.
  auto nestedBinary = [](std::size_t depth) {
    BinaryPlist p;
    // One-byte references end at index 255; four bytes reach the last object even in the chain of
    // 50,000.
    p.refWidth = 4;
    for (std::size_t i = 0; i < depth; ++i) p.objects.push_back(arrayOf({i + 1}, 4));
    p.objects.push_back(ascii("x"));
    return p.bytes();
  };
  EXPECT_TRUE(parsePropertyList(nestedBinary(kMaxPropertyListDepth)).has_value());
  EXPECT_FALSE(parsePropertyList(nestedBinary(kMaxPropertyListDepth + 1)).has_value());
  // Deep enough to overflow a recursive reader's stack.
  EXPECT_FALSE(parsePropertyList(nestedBinary(50000)).has_value());
  // The same for XML: the refusal has to come before any code that recurses once per level.
  EXPECT_FALSE(parsePropertyList(nestedXml(300000)).has_value());
}

TEST(ParsePropertyList, NestingThroughASharedObjectIsMeasuredOnEveryPath) {
  // Object 1 is a chain of kMaxPropertyListDepth - 1 arrays. The root
  // reaches it directly (depth within the limit) and, second, through one
  // more array: the second path is one level too deep.
  const std::size_t chain = kMaxPropertyListDepth - 1;
  BinaryPlist p;
  p.refWidth = 4;
  // Index of the extra array, pushed last: the root is 0, the chain takes 1 to chain, and the
  // string is chain + 1.
  const std::uint64_t extra = chain + 2;
  p.objects.push_back(arrayOf({1, extra}, 4));  // object 0, the root
  for (std::size_t i = 1; i <= chain; ++i) p.objects.push_back(arrayOf({i + 1}, 4));
  p.objects.push_back(ascii("x"));       // object chain + 1
  p.objects.push_back(arrayOf({1}, 4));  // object chain + 2
  // A walk that skipped object 1 as already visited on the second path would miss the extra level
  // and accept this list.
  EXPECT_FALSE(parsePropertyList(p.bytes()).has_value());
  // Only the second path goes away; the extra array stays in the file with nothing pointing to it.
  // That the list now parses shows the path was the reason for the refusal.
  p.objects[0] = arrayOf({1}, 4);
  EXPECT_TRUE(parsePropertyList(p.bytes()).has_value());
}

TEST(ParsePropertyList, ExponentialSharingIsRefused) {
  // Object i is [i+1, i+1]: 2^60 values once expanded.
  BinaryPlist p;
  // Each level doubles the count, yet the file holds just 61 small objects. The expanded size has
  // to be computed without expanding, since walking each path would never finish.
  for (std::uint64_t i = 0; i < 60; ++i) p.objects.push_back(arrayOf({i + 1, i + 1}));
  p.objects.push_back(ascii("leaf"));
  EXPECT_FALSE(parsePropertyList(p.bytes()).has_value());
  // One large string referenced many times: few values, many bytes.
  BinaryPlist wide;
  wide.refWidth = 1;
  // One hundred references to a 64th of the byte limit come to about 1.56 times the limit, from a
  // single stored copy.
  wide.objects = {arrayOf(std::vector<std::uint64_t>(100, 1)),
                  ascii(std::string(kMaxPropertyListExpandedBytes / 64, 's'))};
  EXPECT_FALSE(parsePropertyList(wide.bytes()).has_value());
}

TEST(ParsePropertyList, ValueCountLimit) {
  EXPECT_TRUE(
      parsePropertyList(xmlPlist("<array>" + repeat("<true/>", 1000) + "</array>")).has_value());
  // The array is a value too, so this list holds two more than the limit. It shows that the limit
  // is enforced, not its exact edge.
  EXPECT_FALSE(parsePropertyList(
                   xmlPlist("<array>" + repeat("<true/>", kMaxPropertyListValues + 1) + "</array>"))
                   .has_value());
}

TEST(ParsePropertyList, SizeLimitIsCheckedBeforeParsing) {
  std::string fits = xmlPlist("<dict><key>CFBundleIdentifier</key><string>id</string></dict>");
  // White space after the root element is allowed in XML, so padding reaches the exact limit
  // without changing the list. One more space is refused though the content is the same.
  fits.resize(kMaxPropertyListBytes, ' ');
  EXPECT_EQ(identifierOf(parsePropertyList(fits)), "id");
  fits.push_back(' ');
  EXPECT_FALSE(parsePropertyList(fits).has_value());
}

// --- encodings ------------------------------------------------------------------

// The identifier dictionary as XML declaring `encoding`.
std::string identifierXml(const std::string& encoding,
                          const std::string& identifier = "com.example.app") {
  // Only the declaration names the encoding; the bytes go in as given. A caller has to pass the
  // identifier in that encoding, or wrap the whole document in utf16 or utf32.
  return "<?xml version=\"1.0\" encoding=\"" + encoding +
         "\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string></dict></plist>\n";
}

TEST(ParsePropertyList, XmlInTheEncodingsMacOsReads) {
  using testing_support::ByteOrder;
  using testing_support::utf16;
  using testing_support::utf32;
  const std::string accented = "com.example.caf\xC3\xA9";
  // The identifier is ASCII, so one expected string serves all rows, whatever encoding they use.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + identifierXml("UTF-8")},
      {"UTF-16LE with a mark", "\xFF\xFE" + utf16(identifierXml("UTF-16"), ByteOrder::little)},
      {"UTF-16BE with a mark", "\xFE\xFF" + utf16(identifierXml("UTF-16"), ByteOrder::big)},
      {"UTF-32LE with a mark",
       std::string("\xFF\xFE\0\0", 4) + utf32(identifierXml("UTF-32"), ByteOrder::little)},
      {"UTF-32BE with a mark",
       std::string("\0\0\xFE\xFF", 4) + utf32(identifierXml("UTF-32"), ByteOrder::big)},
      {"UTF-16LE named, no mark", utf16(identifierXml("UTF-16LE"), ByteOrder::little)},
      {"ISO-8859-1 named", identifierXml("ISO-8859-1")},
      {"white space before the declaration", "\n  " + identifierXml("UTF-8")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(identifierOf(parsePropertyList(bytes)), "com.example.app");
  }
  // The single byte E9 is é in ISO-8859-1 and has to come out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(identifierOf(parsePropertyList(identifierXml("ISO-8859-1", "com.example.caf\xE9"))),
            accented);
  const std::string utf16Accented =
      "\xFF\xFE" + utf16(identifierXml("UTF-16", accented), ByteOrder::little);
  EXPECT_EQ(identifierOf(parsePropertyList(utf16Accented)), accented);
  // In turn: a name with no converter, single bytes that claim to be UTF-16, and UTF-16 without a
  // mark that claims to be UTF-8.
  for (const std::string& bad : {identifierXml("x-unknown"), identifierXml("UTF-16"),
                                 utf16(identifierXml("UTF-8"), ByteOrder::little)}) {
    EXPECT_FALSE(parsePropertyList(bad).has_value());
  }
}

// Every bound of the markup scan holds on the converted text.
TEST(ParsePropertyList, LimitsHoldOnConvertedText) {
  using testing_support::ByteOrder;
  using testing_support::utf16;
  // Two bytes of UTF-16 become three of UTF-8: within the size limit
  // before the conversion, past it after.
  auto wide = [](std::size_t characters) {
    std::string text;
    text.reserve(3 * characters);
    // The text is built as UTF-8 and then encoded, so each character takes two bytes in the result
    // and three again once the reader converts it.
    for (std::size_t i = 0; i < characters; ++i) text += "\xE4\xB8\x80";  // U+4E00
    return "\xFF\xFE" + utf16(identifierXml("UTF-16", "com.example." + text), ByteOrder::little);
  };
  // Three bytes for each character exceed the limit by the text alone, whatever the markup adds:
  // three times (limit / 3 + 1) is more than the limit.
  const std::size_t over = kMaxPropertyListBytes / 3 + 1;
  // Without this the list could be refused for its size before conversion, and the next check
  // would prove nothing about the converted text.
  ASSERT_LE(wide(over).size(), kMaxPropertyListBytes);
  EXPECT_FALSE(parsePropertyList(wide(over)).has_value());
  // A quarter of the limit in characters becomes three quarters of it in bytes, which leaves room
  // for the markup.
  EXPECT_TRUE(parsePropertyList(wide(kMaxPropertyListBytes / 4)).has_value());

  // The mark settles the encoding, so the declaration in the XML needs no change.
  auto asUtf16 = [](const std::string& xml) { return "\xFF\xFE" + utf16(xml, ByteOrder::little); };
  EXPECT_TRUE(parsePropertyList(asUtf16(nestedXml(kMaxPropertyListDepth))).has_value());
  EXPECT_FALSE(parsePropertyList(asUtf16(nestedXml(kMaxPropertyListDepth + 1))).has_value());
  EXPECT_FALSE(
      parsePropertyList(asUtf16(xmlPlist(std::string("<string>a\0b</string>", 19)))).has_value());
  // The run of references becomes dense only as converted text, so the bound on that work has to
  // be applied after the conversion.
  EXPECT_FALSE(
      parsePropertyList(asUtf16(xmlPlist("<string>" + repeat("&amp;", 1'000'000) + "</string>")))
          .has_value());
}

// --- malformed lists ------------------------------------------------------------

struct BadCase {
  // Shown by SCOPED_TRACE, so a failure names the broken rule.
  std::string name;
  std::string bytes;
};

std::vector<BadCase> malformedCases() {
  std::vector<BadCase> cases = {
      {"empty", ""},
      {"text", "CFBundleIdentifier = com.example.app;"},
      {"NUL bytes", std::string("\0\0\0\0", 4)},
      {"unclosed dict", xmlPlist("<dict><key>CFBundleIdentifier</key><string>x</string>")},
      {"unterminated tag", "<plist><dict"},
      {"unterminated comment", "<plist><!-- <dict>"},
      {"mismatched close", xmlPlist("<dict><key>a</key><string>x</array></dict>")},
      {"NUL inside string", xmlPlist(std::string("<string>a\0b</string>", 19))},
      {"ENTITY declaration", "<!ENTITY x \"y\"><plist><string>&x;</string></plist>"},
      {"magic only", "bplist00"},
      {"wrong version", "bplist01" + identifierDictionary().bytes().substr(8)},
  };
  // A sound list to cut short: without its last byte a trailer located from the end is shifted by
  // one, and 20 bytes are fewer than the 32 of a trailer.
  const std::string good = identifierDictionary().bytes();
  cases.push_back({"binary truncated inside trailer", good.substr(0, good.size() - 1)});
  cases.push_back({"binary truncated before table", good.substr(0, 20)});
  auto broken = [&](const std::string& name, auto&& change) {
    // A fresh dictionary for each case, so the change passed in is the only difference from a list
    // that parses.
    BinaryPlist p = identifierDictionary();
    change(p);
    cases.push_back({name, p.bytes()});
  };
  broken("offset width 3", [](BinaryPlist& p) { p.trailerOffsetWidth = 3; });
  broken("offset width 0", [](BinaryPlist& p) { p.trailerOffsetWidth = 0; });
  broken("reference width 0", [](BinaryPlist& p) { p.refWidth = 0; });
  broken("no objects", [](BinaryPlist& p) { p.objectCount = 0; });
  // There are three objects, numbered 0 to 2, so 3 is the first index out of range.
  broken("top past the objects", [](BinaryPlist& p) { p.top = 3; });
  // A check written as top + 1 <= count would wrap to 0 here and accept it.
  broken("top far past the objects", [](BinaryPlist& p) { p.top = ~std::uint64_t{0}; });
  broken("more objects than the table holds", [](BinaryPlist& p) { p.objectCount = 1000; });
  // Multiplied by an offset width of 4, 2^62 wraps to 0 in 64 bits, so the size of the table can't
  // be judged by a plain product.
  broken("object count overflowing",
         [](BinaryPlist& p) { p.objectCount = std::uint64_t{1} << 62; });
  broken("table past the end", [](BinaryPlist& p) { p.tableOffset = 1u << 20; });
  // The first eight bytes are the magic, so neither the table nor an object can begin at 4.
  broken("table inside the header", [](BinaryPlist& p) { p.tableOffset = 4; });
  broken("offset into the header", [](BinaryPlist& p) { p.offsetOverrides = {2}; });
  broken("offset into the table", [](BinaryPlist& p) { p.offsetOverrides = {50}; });
  broken("offset past the end", [](BinaryPlist& p) { p.offsetOverrides = {~std::uint32_t{0}}; });
  broken("reference past the objects",
         [](BinaryPlist& p) { p.objects[0] = marker(0xD1) + ref(1) + ref(9); });
  broken("key is not a string", [](BinaryPlist& p) {
    // The references change places, so object 2, now the integer 5, stands as the key.
    p.objects[0] = marker(0xD1) + ref(2) + ref(1);
    p.objects[2] = marker(0x10) + marker(0x05);
  });
  broken("self-containing array", [](BinaryPlist& p) { p.objects[0] = arrayOf({0}); });
  // The key is sound and only the value leads back to the root, so a cycle check has to follow
  // dictionary values as well as array elements.
  broken("dictionary holding itself",
         [](BinaryPlist& p) { p.objects[0] = marker(0xD1) + ref(1) + ref(0); });
  // The array in object 1 has a harmless string before the reference back, so the walk meets a
  // good element first.
  broken("two-array cycle", [](BinaryPlist& p) {
    p.objects[0] = arrayOf({1});
    p.objects[1] = arrayOf({2, 0});
  });
  // The root isn't part of the loop, which runs between objects 1 and 2. Looking only for a way
  // back to the root would miss it.
  broken("cycle below shared object", [](BinaryPlist& p) {
    p.objects[0] = arrayOf({1, 1});
    p.objects[1] = arrayOf({2});
    p.objects[2] = arrayOf({1});
  });
  // Marker 0x5E claims 14 characters and five are there. The other nine would come from the offset
  // table and trailer, still inside the file, so the length must be held against the start of the
  // table and not the end of the bytes.
  broken("string longer than the data",
         [](BinaryPlist& p) { p.objects[2] = marker(0x5E) + "short"; });
  // The length sits in an eight-byte integer with all bits set. Added to a position it wraps to
  // just before that position, so a check on the sum would pass.
  broken("extended length beyond the data", [](BinaryPlist& p) {
    p.objects[2] = marker(0x5F) + marker(0x13) + bigEndian(~std::uint64_t{0}, 8);
  });
  // Marker 0x51 starts a one-character string where the integer with the length belongs.
  broken("extended length not an integer",
         [](BinaryPlist& p) { p.objects[2] = marker(0x5F) + marker(0x51) + "a"; });
  // The low half of an integer's marker is the power of two of its width: 0x1F means 2^15 bytes,
  // of which one is there.
  broken("extended length of 2^15 bytes",
         [](BinaryPlist& p) { p.objects[2] = marker(0x5F) + marker(0x1F) + "a"; });
  broken("array count beyond the data", [](BinaryPlist& p) {
    p.objects[0] = marker(0xAF) + marker(0x13) + bigEndian(std::uint64_t{1} << 62, 8);
  });
  // Two bytes for each of 2^63 units make 2^64, which wraps to 0: the string would look empty
  // unless the count is bounded before it is doubled.
  broken("UTF-16 count overflowing", [](BinaryPlist& p) {
    p.objects[2] = marker(0x6F) + marker(0x13) + bigEndian(std::uint64_t{1} << 63, 8);
  });
  // Here 2^5 gives 32 bytes and they are all present, so the width itself must be refused and not
  // a lack of data. The short real and date below are complete in the same way.
  broken("integer of 32 bytes",
         [](BinaryPlist& p) { p.objects[2] = marker(0x15) + std::string(32, '\1'); });
  broken("real of 2 bytes", [](BinaryPlist& p) { p.objects[2] = marker(0x21) + "ab"; });
  broken("date of 4 bytes", [](BinaryPlist& p) { p.objects[2] = marker(0x32) + "abcd"; });
  broken("null", [](BinaryPlist& p) { p.objects[2] = marker(0x00); });
  broken("fill", [](BinaryPlist& p) { p.objects[2] = marker(0x0F); });
  broken("set", [](BinaryPlist& p) { p.objects[2] = marker(0xC1) + ref(1); });
  broken("unassigned marker", [](BinaryPlist& p) { p.objects[2] = marker(0x70); });
  broken("UID of 3 bytes", [](BinaryPlist& p) { p.objects[2] = marker(0x82) + "abc"; });
  // Three units with U+0000 in the middle. As a C string the key would end after its first letter
  // and become a different key.
  broken("UTF-16 key holding U+0000",
         [](BinaryPlist& p) { p.objects[1] = marker(0x63) + std::string("\0a\0\0\0b", 6); });
  broken("UTF-16 value holding U+0000",
         [](BinaryPlist& p) { p.objects[2] = marker(0x63) + std::string("\0a\0\0\0b", 6); });
  // Marker 0x13 needs eight bytes and three are left before the offset table.
  broken("integer cut by the table", [](BinaryPlist& p) { p.objects[2] = marker(0x13) + "abc"; });
  return cases;
}

TEST(ParsePropertyList, MalformedListsGiveNothing) {
  for (const auto& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    // Passes for a refused list as well as for one that parses without a string under this key.
    EXPECT_FALSE(identifierOf(parsePropertyList(c.bytes)).has_value());
  }
}

TEST(ParsePropertyList, MutatedListsNeverCrash) {
  // Byte flips, truncations and splices of well-formed lists; whatever
  // comes back is fine as long as nothing crashes, leaks or hangs (the
  // sanitizer build checks the first two).
  plist_t root = nullptr;
  const std::string xml = xmlPlist(kEveryType);
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  // toBinary frees root, so the node is gone once the seeds are built. The seeds cover both forms
  // and both converted encodings, so edits also reach the decoder.
  const std::vector<std::string> seeds = {
      xml, toBinary(root), identifierDictionary().bytes(),
      "\xFF\xFE" + testing_support::utf16(xml, testing_support::ByteOrder::little),
      identifierXml("ISO-8859-1", "caf\xE9")};
  // The fixed seed gives the same edits on each run of a build, so a failing round can be
  // repeated.
  std::mt19937 gen(20240229);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = seed;
      const int edits = 1 + static_cast<int>(gen() % 4);
      // A truncation at 0 leaves no bytes, and the remainder by size() below would then divide by
      // zero.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t at = gen() % bytes.size();
        switch (gen() % 4) {
          case 0:
            bytes[at] = static_cast<char>(gen());
            break;
          case 1:
            bytes.resize(at);
            break;
          case 2:
            // Copies up to 15 bytes of the input to another place, which duplicates tags or shifts
            // the objects behind their recorded offsets.
            bytes.insert(at, bytes.substr(gen() % bytes.size(), gen() % 16));
            break;
          default:
            // Flips one bit, the smallest change to a marker, width or offset.
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (gen() % 8)));
            break;
        }
      }
      static_cast<void>(parsePropertyList(bytes));
    }
  }
}

// --- files ---------------------------------------------------------------------

TEST(ReadPropertyListFile, ReadsXmlAndBinaryFiles) {
  TempDir dir;
  writeFile(dir / "xml.plist",
            xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.xml</string></dict>"));
  plist_t root = plist_new_dict();
  // The dictionary takes over the new string node, so freeing the root in toBinary frees both.
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("com.example.bin"));
  writeFile(dir / "bin.plist", toBinary(root));
  // The target is relative to the link's own directory, so it resolves whatever the working
  // directory is.
  ASSERT_EQ(::symlink("xml.plist", (dir / "link.plist").c_str()), 0);
  EXPECT_EQ(identifierOf(readPropertyListFile(dir / "xml.plist")), "com.example.xml");
  EXPECT_EQ(identifierOf(readPropertyListFile(dir / "bin.plist")), "com.example.bin");
  EXPECT_EQ(identifierOf(readPropertyListFile(dir / "link.plist")), "com.example.xml");
}

TEST(ReadPropertyListFile, AbsentForAnythingButAReadableRegularFile) {
  TempDir dir;
  testing_support::makeDirs(dir / "directory.plist");
  // Nothing writes to this FIFO. A plain open for reading would wait for a writer, so a reader
  // that doesn't guard against that hangs here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0644), 0);
  // Larger than the limit, without writing the bytes: a sparse file.
  const int fd = ::open((dir / "huge.plist").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // One byte past the limit, so the size alone has to rule the file out.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxPropertyListBytes) + 1), 0);
  ::close(fd);
  writeFile(dir / "malformed.plist", "<plist><dict><key>CFBundleIdentifier</key>");
  // The device /dev/zero never reaches an end, so reading until end of file would not stop.
  for (const std::string& path :
       {dir / "missing.plist", dir / "directory.plist", dir / "fifo.plist", dir / "huge.plist",
        dir / "malformed.plist", std::string("/dev/zero"), std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(readPropertyListFile(path).has_value());
  }
}

// Each character reference costs the library a shift of the rest of its
// run of text: a long run dense with them (which took it many minutes) is
// refused before the library sees it, while the same references spread
// over short strings, or a long string with a realistic share of them,
// parse as before.
TEST(ParsePropertyList, CharacterReferenceWorkIsBounded) {
  // Both forms take five bytes, so the named and the numeric reference give input of the same
  // size.
  for (const std::string& reference : {std::string("&amp;"), std::string("&#65;")}) {
    SCOPED_TRACE(reference);
    const std::string dense = xmlPlist("<dict><key>CFBundleIdentifier</key><string>" +
                                       repeat(reference, 1'000'000) + "</string></dict>");
    // Shows that the size limit isn't what refuses the list below.
    ASSERT_LE(dense.size(), kMaxPropertyListBytes);
    EXPECT_FALSE(parsePropertyList(dense).has_value());
    // Keys are text too and need the same bound as values.
    const std::string denseKey =
        xmlPlist("<dict><key>" + repeat(reference, 1'000'000) + "</key><string>x</string></dict>");
    EXPECT_FALSE(parsePropertyList(denseKey).has_value());
  }

  // Ten thousand strings of 100 references make the same million as above. The cost depends on the
  // length of each run, so the total count alone must not decide.
  const auto spread = parsePropertyList(xmlPlist(
      "<array>" + repeat("<string>" + repeat("&amp;", 100) + "</string>", 10'000) + "</array>"));
  ASSERT_TRUE(spread.has_value());
  ASSERT_NE(spread->asArray(), nullptr);
  ASSERT_EQ(spread->asArray()->size(), 10'000u);
  EXPECT_EQ(*spread->asArray()->back().asString(), std::string(100, '&'));

  // This has 3,000 references among 60,000 plain characters, in a single run of 73,000 bytes.
  const std::string text = repeat("x", 60'000) + repeat("&lt;&amp;&gt;", 1'000);
  const auto realistic = parsePropertyList(
      xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.app</string>"
               "<key>NSHumanReadableCopyright</key><string>" +
               text + "</string></dict>"));
  EXPECT_EQ(identifierOf(realistic), "com.example.app");
  ASSERT_TRUE(realistic.has_value());
  EXPECT_EQ(*realistic->asDictionary()->at("NSHumanReadableCopyright").asString(),
            repeat("x", 60'000) + repeat("<&>", 1'000));
}

}  // namespace
}  // namespace platform::plist

namespace platform::plist {
namespace {

using testing_support::inChild;
using testing_support::Scarce;

// How a child saw a list: 0 a value, 1 a shortage of memory (ENOMEM),
// 2 no list, 3 another shortage.
int outcomeCode(const core::Result<PropertyValue>& outcome) {
  // The numbers serve as a child's result, so they have to be plain integers. The value is tested
  // first, since an error exists only without one.
  if (outcome) return 0;
  if (!outcome.error().isResourceShortage()) return 2;
  return outcome.errnum() == ENOMEM ? 1 : 3;
}

// A list whose reading takes the library far more memory than its bytes:
// under a tight address-space limit it is NoResource, under a looser one
// a value; never a signal, and never Invalid for want of memory.
TEST(PropertyListOutcome, MemoryThatRunsShortIsNoResourceNeverASignal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would leave";
#endif
  // The text is about 1.1 MB but becomes 60,001 nodes in the library. It is built in the parent,
  // before any limit applies.
  const std::string list = xmlPlist("<array>" + repeat("<string>x</string>", 60'000) + "</array>");
  int results[5] = {};
  const std::size_t rooms[] = {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20,
                               std::size_t{16} << 20, std::size_t{256} << 20};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("room " + std::to_string(rooms[i] >> 10) + " KiB");
    // The limit is set in a child, so it can't starve the test process. A child killed by a signal
    // must not come back as 0 or 1.
    results[i] =
        inChild(Scarce::memory, rooms[i], [&] { return outcomeCode(propertyListFromBytes(list)); });
    EXPECT_TRUE(results[i] == 0 || results[i] == 1) << "outcome " << results[i];
  }
  // Only the ends are fixed: 64 KiB is too little and 256 MiB is enough. Where the outcome changes
  // in between depends on the allocator, so those rooms may give either.
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[4], 0);
}

TEST(PropertyListOutcome, WhatIsNoListIsInvalid) {
  TempDir dir;
  writeFile(dir / "malformed.plist", "<plist><dict>");
  // The third has the binary magic but is too short for a trailer; the last holds a control
  // character that XML 1.0 forbids.
  const char* const inputs[] = {"", "<plist><dict>", "bplist00 no list", "<plist>\x01</plist>"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(outcomeCode(propertyListFromBytes(input)), 2);
  }
  // A missing file and a directory count as no list, the same as bad content; only running out of
  // resources is kept apart.
  for (const std::string& path : {dir / "malformed.plist", dir / "missing.plist", dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcomeCode(propertyListFromFile(path)), 2);
  }
}

// A file that can't even be opened for want of a descriptor is no answer
// about the list.
TEST(PropertyListOutcome, DescriptorsThatRunOutAreNoResource) {
  TempDir dir;
  // Written before the child starts, as creating it needs a descriptor too.
  writeFile(dir / "info.plist", xmlPlist("<dict><key>a</key><string>b</string></dict>"));
  const int result = inChild(Scarce::descriptors, 0, [&] {
    const core::Result<PropertyValue> outcome = propertyListFromFile(dir / "info.plist");
    // These codes differ from outcomeCode: 0 is the expected shortage, 1 a value, 2 a failure
    // taken for a bad list, and 3 a shortage with another errno.
    if (outcome) return 1;
    if (!outcome.error().isResourceShortage()) return 2;
    return outcome.errnum() == EMFILE ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace platform::plist
