/*
 * Checks how XML text in various encodings is turned into UTF-8, and the bound on the size of the
 * result. One test runs a table of documents through utf8Text, which turns the Result into an
 * optional, so that a refusal compares as an absent value. The other uses documents that grow in
 * conversion and sets the bound just at, below or above the converted size. The inputs are built
 * from document() and the byte-order marks, encoded by the utf16 and utf32 helpers.
 */
#include "plist/encoding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/plist_bytes.h"

namespace platform::plist {
namespace {

using testing_support::ByteOrder;
using testing_support::utf16;
using testing_support::utf32;

// One MiB is far above the converted size of the table's rows, so the bound never decides an
// outcome there.
constexpr std::size_t kLimit = 1 << 20;

// The text xmlTextAsUtf8 gives; absent when it refuses the document,
// which is EINVAL (iconv can open every converter these tests name).
std::optional<std::string> utf8Text(std::string_view bytes, std::size_t maxBytes) {
  core::Result<std::string> text = xmlTextAsUtf8(bytes, maxBytes);
  if (text) return std::move(text).value();
  // Not fatal: a refusal with another errno fails the test, yet the caller still sees a refusal
  // and the table runs on.
  EXPECT_EQ(text.errnum(), EINVAL);
  return std::nullopt;
}

// A small document that declares `encoding`, holding "café 😀".
std::string document(const std::string& encoding) {
  return "<?xml version=\"1.0\" encoding=\"" + encoding +
         "\"?>\n<plist><string>caf\xC3\xA9 \xF0\x9F\x98\x80</string></plist>";
}

const std::string kBom8 = "\xEF\xBB\xBF";
const std::string kBom16be = "\xFE\xFF";
const std::string kBom16le = "\xFF\xFE";
// The explicit length keeps the NUL bytes, at which a plain literal would end.
const std::string kBom32be = std::string("\0\0\xFE\xFF", 4);
// Its first two bytes equal the UTF-16LE mark, so a reader has to rule out UTF-32LE before it
// settles on UTF-16LE.
const std::string kBom32le = std::string("\xFF\xFE\0\0", 4);

struct Case {
  std::string name;
  std::string bytes;
  std::optional<std::string> text;  // absent: refused
};

TEST(XmlTextAsUtf8, ReadsEveryEncodingAsUtf8) {
  // Many converted rows expect exactly this text, so the declared name must be replaced along with
  // the bytes: a name of UTF-16 left in place would contradict the converted text.
  const std::string utf8 = document("UTF-8");
  const std::vector<Case> cases = {
      {"UTF-8", utf8, utf8},
      {"UTF-8, lower-case name, bytes kept as they are",
       "<?xml version='1.0' encoding='utf-8'?><a>\xE9</a>",
       "<?xml version='1.0' encoding='utf-8'?><a>\xE9</a>"},
      {"no declaration", "<plist/>", "<plist/>"},
      {"white space before the declaration", " \n" + utf8, " \n" + utf8},
      {"UTF-8 with a byte-order mark", kBom8 + utf8, utf8},
      {"UTF-16BE with a mark", kBom16be + utf16(document("UTF-16"), ByteOrder::big), utf8},
      {"UTF-16LE with a mark", kBom16le + utf16(document("UTF-16"), ByteOrder::little), utf8},
      {"UTF-32BE with a mark", kBom32be + utf32(document("UTF-32"), ByteOrder::big), utf8},
      {"UTF-32LE with a mark", kBom32le + utf32(document("UTF-32"), ByteOrder::little), utf8},
      {"a mark decides over the declaration",
       kBom16le + utf16(document("ISO-8859-1"), ByteOrder::little), utf8},
      {"UTF-16 with a mark, no declaration", kBom16le + utf16("<plist/>", ByteOrder::little),
       "<plist/>"},
      {"UTF-16LE named", utf16(document("UTF-16LE"), ByteOrder::little), utf8},
      {"UTF-16BE named", utf16(document("UTF-16BE"), ByteOrder::big), utf8},
      {"UTF-16 named, little-endian", utf16(document("UTF-16"), ByteOrder::little), utf8},
      {"UTF-16 named, big-endian", utf16(document("utf-16"), ByteOrder::big), utf8},
      {"UTF-32 named, little-endian", utf32(document("UTF-32"), ByteOrder::little), utf8},
      {"UTF-32BE named", utf32(document("UTF-32BE"), ByteOrder::big), utf8},
      {"UTF-16LE named after white space", utf16("\r\n " + document("UTF-16LE"), ByteOrder::little),
       "\r\n " + utf8},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\xC3\xA9</a>"},
      {"windows-1252, single quotes", "<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>",
       "<?xml version='1.0' encoding='UTF-8'?><a>\xE2\x82\xAC</a>"},
      {"Shift_JIS, standalone after it",
       "<?xml version=\"1.0\" encoding = \"Shift_JIS\" standalone=\"yes\"?><a>\x82\xA0</a>",
       "<?xml version=\"1.0\" encoding = \"UTF-8\" standalone=\"yes\"?><a>\xE3\x81\x82</a>"},
      {"a declaration it can't read: as UTF-8",
       "<?xml version=1.0 encoding=\"ISO-8859-1\"?><a>\xE9</a>",
       "<?xml version=1.0 encoding=\"ISO-8859-1\"?><a>\xE9</a>"},
      // Refused.
      {"unknown encoding", document("x-no-such-encoding"), std::nullopt},
      {"no encoding name", document("../../lib/x"), std::nullopt},
      {"iconv suffix", document("UTF-8//TRANSLIT"), std::nullopt},
      {"empty name", document(""), std::nullopt},
      {"invalid in the encoding", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>\x82</a>",
       std::nullopt},
      {"unpaired surrogate",
       kBom16le + utf16("<a>", ByteOrder::little) + std::string("\x00\xD8<\0", 4), std::nullopt},
      {"UTF-16 cut inside a unit", kBom16le + utf16("<a/>", ByteOrder::little) + "<", std::nullopt},
      {"UTF-16 without a mark or declaration", utf16("<plist/>", ByteOrder::little), std::nullopt},
      {"UTF-16 declared as UTF-8", utf16(document("UTF-8"), ByteOrder::little), std::nullopt},
      {"UTF-16LE declared big-endian", utf16(document("UTF-16BE"), ByteOrder::little),
       std::nullopt},
      {"single bytes declared UTF-16", document("UTF-16"), std::nullopt},
      {"single bytes declared UTF-32", document("UTF-32"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8Text(c.bytes, kLimit), c.text);
  }
}

// The bound holds on the converted text: three UTF-8 bytes for each two of
// UTF-16, and for each byte of windows-1252's euro sign.
TEST(XmlTextAsUtf8, ConvertedTextIsBounded) {
  const std::string prefix = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>";
  std::string text = prefix;
  for (int i = 0; i < 100'000; ++i) text += "\xE4\xB8\x80";  // U+4E00
  text += "</a>";
  // The mark decides and the declared name is already UTF-8, so the text comes back unchanged and
  // its size is the exact bound: 300,045 bytes, from 200,092 of source.
  const std::string source = kBom16le + utf16(text, ByteOrder::little);
  ASSERT_LT(source.size(), text.size());
  // The bound is inclusive: the exact size passes and one byte less is refused.
  EXPECT_EQ(utf8Text(source, text.size()), text);
  EXPECT_EQ(utf8Text(source, text.size() - 1), std::nullopt);

  // The declaration takes 45 bytes, so the source has 500,045. The result has 1,500,038, as the
  // name shrinks to UTF-8: more than twice the source, but under three times.
  const std::string euros =
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + std::string(500'000, '\x80');
  const auto converted = utf8Text(euros, 3 * euros.size());
  ASSERT_TRUE(converted.has_value());
  EXPECT_GT(converted->size(), 2 * euros.size());
  EXPECT_EQ(utf8Text(euros, 2 * euros.size()), std::nullopt);

  // Text kept as it is counts too.
  EXPECT_EQ(utf8Text(kBom8 + "<a/>", 4), "<a/>");
  // The mark isn't counted: with it the input above has seven bytes and still fits a bound of 4.
  // Here four bytes exceed 3.
  EXPECT_EQ(utf8Text("<a/>", 3), std::nullopt);
}

}  // namespace
}  // namespace platform::plist
