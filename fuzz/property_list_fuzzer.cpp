// libFuzzer target: the property-list reader behind a bundle's identifier,
// fed arbitrary bytes as a downloaded Info.plist would be. Besides never
// crashing, hanging or exhausting memory, a list it accepts must keep the
// layer's promises: nesting and value count within the limits, and the
// identifier lookup must work on whatever came back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plist/property_list.h"

namespace {

// Counts the values below `value` (itself included); traps when a limit the
// parser promises is broken. The depth check comes before the descent, so
// the recursion is bounded by the limit itself.
std::size_t measure(const platform::plist::PropertyValue& value, std::size_t depth) {
  std::size_t count = 1;
  const platform::plist::PropertyArray* array = value.asArray();
  const platform::plist::PropertyDictionary* dictionary = value.asDictionary();
  if (array == nullptr && dictionary == nullptr) return count;
  if (depth + 1 > platform::plist::kMaxPropertyListDepth) __builtin_trap();
  if (array != nullptr) {
    for (const auto& item : *array) count += measure(item, depth + 1);
  } else {
    for (const auto& [key, item] : *dictionary) count += 1 + measure(item, depth + 1);
  }
  if (count > 2 * platform::plist::kMaxPropertyListValues) __builtin_trap();
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto root = platform::plist::parsePropertyList(bytes);
  if (!root) return 0;
  measure(*root, 0);
  if (const platform::plist::PropertyDictionary* info = root->asDictionary()) {
    const auto it = info->find("CFBundleIdentifier");
    if (it != info->end()) {
      if (const std::string* identifier = it->second.asString()) {
        // Touch every byte, so a string pointing at freed or foreign memory
        // shows up under AddressSanitizer.
        volatile unsigned char sink = 0;
        for (char c : *identifier)
          sink = static_cast<unsigned char>(sink ^ static_cast<unsigned char>(c));
        (void)sink;
      }
    }
  }
  return 0;
}
