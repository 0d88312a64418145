/*
 * Turns a libplist node tree into PropertyValue by recursive descent. One entry function starts a
 * fresh converter at the root; containers convert each child through the same dispatch, and leaves
 * are copied out by a separate helper. A running value count and a depth passed down bound the
 * work. A failure at any node makes the whole result absent, so no partial tree is returned.
 */
#include "plist/convert.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"

namespace platform::plist {
namespace {

// A string, data, number, boolean or date node; absent for containers.
std::optional<PropertyValue> scalar(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PropertyValue{value != 0};
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The cast keeps the bit pattern: 2^64 - 1 comes back as -1.
      return PropertyValue{static_cast<std::int64_t>(value)};
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return PropertyValue{static_cast<std::int64_t>(value)};
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PropertyValue{value};
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // Both parts merge into fractional seconds: 10 s and 500000 µs give 10.5.
      return PropertyValue{PropertyDate{seconds + microseconds / 1e6}};
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return PropertyValue{std::string()};
      // The explicit length keeps any NUL inside the text, and the copy lets the result outlive
      // the node.
      return PropertyValue{std::string(text, static_cast<std::size_t>(length))};
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const auto* begin = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      if (begin == nullptr) return PropertyValue{std::vector<std::uint8_t>()};
      return PropertyValue{std::vector<std::uint8_t>(begin, begin + length)};
    }
    default:
      return std::nullopt;
  }
}

// Converts one tree, counting its values against the limit.
class Converter {
 public:
  std::optional<PropertyValue> convert(plist_t node, std::size_t depth) {
    // Only the root can be null here, since both loops stop at a null item before recursing. The
    // value that reaches the limit still passes; the next one fails.
    if (node == nullptr || ++values_ > kMaxPropertyListValues) return std::nullopt;
    switch (plist_get_node_type(node)) {
      case PLIST_ARRAY:
        // The root comes in at depth 0, so with a limit of N, N nested containers pass and the
        // next is refused, while scalars in the innermost still convert. This also bounds the
        // recursion.
        return depth < kMaxPropertyListDepth ? array(node, depth + 1) : std::nullopt;
      case PLIST_DICT:
        return depth < kMaxPropertyListDepth ? dictionary(node, depth + 1) : std::nullopt;
      default:
        return scalar(node);
    }
  }

 private:
  // Iterators walk the children in order; indexing them one by one would
  // cost a walk from the first child each time.
  std::optional<PropertyValue> array(plist_t node, std::size_t depth) {
    auto items = std::make_shared<PropertyArray>();
    items->reserve(plist_array_get_size(node));
    plist_array_iter raw = nullptr;
    plist_array_new_iter(node, &raw);
    const core::MallocPtr<void> iter(raw);
    if (!iter) return std::nullopt;
    for (;;) {
      plist_t item = nullptr;
      plist_array_next_item(node, iter.get(), &item);
      if (item == nullptr) break;
      auto value = convert(item, depth);
      if (!value) return std::nullopt;
      items->push_back(std::move(*value));
    }
    return PropertyValue{std::move(items)};
  }

  std::optional<PropertyValue> dictionary(plist_t node, std::size_t depth) {
    auto entries = std::make_shared<PropertyDictionary>();
    plist_dict_iter raw = nullptr;
    plist_dict_new_iter(node, &raw);
    const core::MallocPtr<void> iter(raw);
    if (!iter) return std::nullopt;
    for (;;) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iter.get(), &rawKey, &item);
      // Each step hands over a newly allocated key, so it is owned before any exit from the loop.
      const core::MallocPtr<char> key(rawKey);
      if (item == nullptr) break;
      if (!key || ++values_ > kMaxPropertyListValues) return std::nullopt;
      auto value = convert(item, depth);
      if (!value) return std::nullopt;
      entries->insert_or_assign(std::string(key.get()), std::move(*value));
    }
    return PropertyValue{std::move(entries)};
  }

  // Shared by the whole recursion and never reset: a dictionary of two strings costs 5, itself,
  // two keys and two values. Repeated keys count each time.
  std::size_t values_ = 0;
};

}  // namespace

std::optional<PropertyValue> convertPlistTree(plist_t root) { return Converter().convert(root, 0); }

}  // namespace platform::plist
