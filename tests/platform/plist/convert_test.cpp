/*
 * Builds property trees with libplist and checks that their conversion refuses a null root,
 * nesting past the limit and too many values, and that unsigned numbers and UIDs become signed
 * 64-bit integers. Each root is held by a Tree, which frees it after the checks have read the
 * result.
 */
#include "plist/convert.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

namespace platform::plist {
namespace {

// Owns a tree built for a test.
struct Tree {
  plist_t root;
  ~Tree() { plist_free(root); }
};

// `depth` arrays, each holding the next, around a string.
plist_t nested(std::size_t depth) {
  plist_t inner = plist_new_string("x");
  for (std::size_t i = 0; i < depth; ++i) {
    plist_t array = plist_new_array();
    // The array takes ownership of inner, so freeing the outermost array frees the whole chain.
    plist_array_append_item(array, inner);
    inner = array;
  }
  return inner;
}

plist_t booleans(std::size_t count) {
  plist_t array = plist_new_array();
  for (std::size_t i = 0; i < count; ++i) plist_array_append_item(array, plist_new_bool(1));
  return array;
}

// The conversion keeps its own bounds, whatever tree it is handed.
TEST(ConvertPlistTree, BoundsNestingAndValues) {
  EXPECT_TRUE(convertPlistTree(Tree{nested(kMaxPropertyListDepth)}.root).has_value());
  EXPECT_FALSE(convertPlistTree(Tree{nested(kMaxPropertyListDepth + 1)}.root).has_value());
  // The array counts as a value too, so one boolean fewer than the limit fills it exactly, and one
  // more passes it.
  EXPECT_TRUE(convertPlistTree(Tree{booleans(kMaxPropertyListValues - 1)}.root).has_value());
  EXPECT_FALSE(convertPlistTree(Tree{booleans(kMaxPropertyListValues)}.root).has_value());
  EXPECT_FALSE(convertPlistTree(nullptr).has_value());
}

TEST(ConvertPlistTree, UnsignedAndUidValuesComeBackSigned) {
  const Tree dict{plist_new_dict()};
  plist_dict_set_item(dict.root, "max", plist_new_uint(~std::uint64_t{0}));
  plist_dict_set_item(dict.root, "uid", plist_new_uid(7));
  const auto value = convertPlistTree(dict.root);
  ASSERT_TRUE(value.has_value() && value->asDictionary() != nullptr);
  EXPECT_EQ(std::get<std::int64_t>(value->asDictionary()->at("max").value), -1);
  EXPECT_EQ(std::get<std::int64_t>(value->asDictionary()->at("uid").value), 7);
}

}  // namespace
}  // namespace platform::plist
