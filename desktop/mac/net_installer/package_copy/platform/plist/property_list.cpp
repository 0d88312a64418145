#include "plist/property_list.h"

#include <plist/plist.h>

#include <memory>

#include "foundation/data.h"
#include "plist/binary_check.h"
#include "plist/convert.h"
#include "plist/encoding.h"
#include "plist/xml_scan.h"

namespace platform {

const PropertyDictionary* PropertyValue::asDictionary() const {
  const auto* held = std::get_if<std::shared_ptr<PropertyDictionary>>(&value);
  return held != nullptr ? held->get() : nullptr;
}

const PropertyArray* PropertyValue::asArray() const {
  const auto* held = std::get_if<std::shared_ptr<PropertyArray>>(&value);
  return held != nullptr ? held->get() : nullptr;
}

namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace

std::optional<PropertyValue> parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListBytes) return std::nullopt;
  // The library gets its own NUL-terminated copy, so none of its string
  // routines can run past the end; XML text is that copy in UTF-8.
  std::optional<std::string> copy;
  plist_t raw = nullptr;
  if (bytes.starts_with(kBinaryPropertyListMagic)) {
    if (!binaryPropertyListIsSound(bytes)) return std::nullopt;
    copy.emplace(bytes);
    plist_from_bin(copy->data(), static_cast<std::uint32_t>(copy->size()), &raw);
  } else {
    copy = xmlTextAsUtf8(bytes, kMaxPropertyListBytes);
    if (!copy || copy->empty() || !xmlMarkupIsSound(*copy)) return std::nullopt;
    plist_from_xml(copy->data(), static_cast<std::uint32_t>(copy->size()), &raw);
  }
  const PlistPtr root(raw);
  if (!root) return std::nullopt;
  return convertPlistTree(root.get());
}

std::optional<PropertyValue> readPropertyListFile(const std::string& path) {
  const auto data = Data::dataWithContentsOfFile(path, kMaxPropertyListBytes);
  if (!data) return std::nullopt;
  return parsePropertyList(data->view());
}

}  // namespace platform
