#include "plist/binary_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plist/property_list.h"
#include "support/plist_bytes.h"

namespace platform::plist {
namespace {

using testing_support::arrayOf;
using testing_support::ascii;
using testing_support::BinaryPlist;
using testing_support::marker;
using testing_support::ref;

// `depth` arrays, each holding the next, around a string.
BinaryPlist chain(std::size_t depth) {
  BinaryPlist p;
  p.refWidth = 4;
  for (std::size_t i = 0; i < depth; ++i) p.objects.push_back(arrayOf({i + 1}, 4));
  p.objects.push_back(ascii("x"));
  return p;
}

// One row per promise of the check, each at its edge.
TEST(BinaryPropertyListIsSound, HoldsEveryPromiseAtItsEdge) {
  struct Row {
    std::string name;
    std::string bytes;
    bool sound;
  };
  BinaryPlist shared;  // one string under 1000 references
  shared.objects = {arrayOf(std::vector<std::uint64_t>(1000, 1), 1), ascii("s")};
  BinaryPlist tooShared;  // [1, 1] at every level: 2^40 values expanded
  for (std::uint64_t i = 0; i < 40; ++i) tooShared.objects.push_back(arrayOf({i + 1, i + 1}));
  tooShared.objects.push_back(ascii("leaf"));
  BinaryPlist cycle;
  cycle.objects = {arrayOf({1}), arrayOf({0})};
  BinaryPlist numberKey;
  numberKey.objects = {marker(0xD1) + ref(1) + ref(2), marker(0x10) + marker(0x05), ascii("v")};
  BinaryPlist nulString;
  nulString.objects = {marker(0x62) + std::string("\0a\0\0", 4)};
  BinaryPlist lateTable = shared;
  lateTable.tableOffset = 1 << 20;

  const std::vector<Row> rows = {
      {"shared object", shared.bytes(), true},
      {"deepest nesting", chain(kMaxPropertyListDepth).bytes(), true},
      {"one level deeper", chain(kMaxPropertyListDepth + 1).bytes(), false},
      {"sharing past the value limit", tooShared.bytes(), false},
      {"cycle", cycle.bytes(), false},
      {"key that is no string", numberKey.bytes(), false},
      {"UTF-16 string holding U+0000", nulString.bytes(), false},
      {"table past the end", lateTable.bytes(), false},
      {"magic alone", std::string(kBinaryPropertyListMagic), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(binaryPropertyListIsSound(row.bytes), row.sound);
  }
}

}  // namespace
}  // namespace platform::plist

namespace platform::plist {
namespace {

// A sound list's cost: its values (the dictionary, its keys and values)
// and the bytes of its strings, a shared one counted per reference.
TEST(BinaryPropertyListIsSound, GivesTheExpandedValuesAndBytesAsTheCost) {
  PropertyListCost cost;
  ASSERT_TRUE(binaryPropertyListIsSound(
      testing_support::binaryStringDictionary({{"ab", "cde"}, {"f", "gh"}}), &cost));
  EXPECT_EQ(cost.values, 5u);
  EXPECT_EQ(cost.bytes, 8u);
  // One string referenced twice.
  BinaryPlist shared;
  shared.objects = {arrayOf({1, 1}), ascii("xyz")};
  ASSERT_TRUE(binaryPropertyListIsSound(shared.bytes(), &cost));
  EXPECT_EQ(cost.values, 3u);
  EXPECT_EQ(cost.bytes, 6u);
}

}  // namespace
}  // namespace platform::plist
