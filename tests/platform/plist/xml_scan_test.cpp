#include "plist/xml_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plist/property_list.h"

namespace platform::plist {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The scan bounds the work, not the grammar: markup the library refuses
// (mismatched or stray closing tags) passes it, while anything over a
// bound, or that the library would read differently, does not.
TEST(XmlMarkupIsSound, BoundsTheWorkNotTheGrammar) {
  const std::size_t depth = kMaxPropertyListDepth + 2;  // <plist> and the innermost value
  struct Row {
    std::string name;
    std::string xml;
    bool sound;
  };
  const std::vector<Row> rows = {
      {"plain list", "<plist><dict><key>a</key><string>b</string></dict></plist>", true},
      {"mismatched tags", "<plist><dict></array></plist>", true},
      {"more closing than opening tags", "</a></a></a><a/>", true},
      {"deepest nesting", repeat("<a>", depth) + repeat("</a>", depth), true},
      {"one level deeper", repeat("<a>", depth + 1) + repeat("</a>", depth + 1), false},
      {"empty elements do not nest", repeat("<a/>", depth + 1), true},
      {"most elements", repeat("<a/>", kMaxPropertyListValues + 1), true},
      {"one element more", repeat("<a/>", kMaxPropertyListValues + 2), false},
      {"tags inside a comment, CDATA, a PI and a DOCTYPE",
       "<?pi " + repeat("<a>", depth + 1) + "?><!--" + repeat("<a>", depth + 1) + "--><![CDATA[" +
           repeat("<a>", depth + 1) + "]]><!DOCTYPE x [" + repeat("<a>", depth + 1) + "]><a/>",
       true},
      {"NUL byte", std::string("<a>\0</a>", 8), false},
      {"unterminated tag", "<a", false},
      {"tag holding <", "<a <b>", false},
      {"unterminated comment", "<!-- <a>", false},
      {"unterminated CDATA", "<![CDATA[ x", false},
      {"unterminated PI", "<?xml version='1.0'", false},
      {"unterminated DOCTYPE subset", "<!DOCTYPE x [ <a> >", false},
      {"ENTITY declaration", "<!ENTITY x 'y'>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(xmlMarkupIsSound(row.xml), row.sound);
  }
}

// Each reference costs the rest of its run of text: the same references
// are cheap spread over short runs and refused packed into one long run.
TEST(XmlMarkupIsSound, CharacterReferenceWorkIsAddedOverRuns) {
  const std::size_t n = 50'000;  // n references in one run cost about 5 n^2 / 2 > kMaxEntityWork
  static_assert(5 * 50'000ull * 50'000ull / 2 > kMaxEntityWork);
  EXPECT_FALSE(xmlMarkupIsSound("<a>" + repeat("&amp;", n) + "</a>"));
  EXPECT_TRUE(xmlMarkupIsSound(repeat("<a>" + repeat("&amp;", 100) + "</a>", n / 100)));
  // Markup ends the run.
  EXPECT_TRUE(xmlMarkupIsSound("<a>" + repeat(repeat("&amp;", 100) + "<!---->", n / 100) + "</a>"));
}

}  // namespace
}  // namespace platform::plist

namespace platform::plist {
namespace {

// A sound list's cost: every element, the text's size.
TEST(XmlMarkupIsSound, GivesTheElementsAndTheTextAsTheCost) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- a note --><plist><dict><key>a</key><string>bc</string>"
      "<key>d</key><array><true/><integer>1</integer></array></dict></plist>";
  PropertyListCost cost;
  ASSERT_TRUE(xmlMarkupIsSound(xml, &cost));
  EXPECT_EQ(cost.values, 8u);
  EXPECT_EQ(cost.bytes, xml.size());
}

}  // namespace
}  // namespace platform::plist
