#include "plist/property_list.h"

#include <fcntl.h>
#include <malloc.h>
#include <plist/plist.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "core/data.h"
#include "core/memory.h"
#include "plist/binary_check.h"
#include "plist/convert.h"
#include "plist/encoding.h"
#include "plist/xml_scan.h"

namespace platform::plist {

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

namespace {

// Whether the library can have the address space that reading a list of
// `cost` may take: reserved (counted against RLIMIT_AS and RLIMIT_DATA
// like the heap, but no page touched) and given back at once. The many
// small blocks of the library's tree (the part per value) may come from
// what the heap holds free already; its strings and data may need blocks
// of their own.
bool libraryHasRoom(const PropertyListCost& cost) {
  constexpr std::size_t kPerValue = 256;
  constexpr std::size_t kBase = std::size_t{1} << 20;
  const std::size_t tree = cost.values > SIZE_MAX / kPerValue ? SIZE_MAX : cost.values * kPerValue;
  const std::size_t freeInHeap = ::mallinfo2().fordblks;
  const std::size_t room =
      core::saturatingAdd(core::saturatingAdd(kBase, core::saturatingAdd(cost.bytes, cost.bytes)),
                          tree - std::min(tree, freeInHeap));
  void* block = ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return false;
  ::munmap(block, room);
  return true;
}

PropertyListOutcome parse(std::string_view bytes, int& shortage) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListBytes) return PropertyListFailure::Invalid;
  // The library gets its own NUL-terminated copy, so none of its string
  // routines can run past the end; XML text is that copy in UTF-8.
  std::optional<std::string> copy;
  PropertyListCost cost;
  plist_t raw = nullptr;
  if (bytes.starts_with(kBinaryPropertyListMagic)) {
    if (!binaryPropertyListIsSound(bytes, &cost)) return PropertyListFailure::Invalid;
    copy.emplace(bytes);
    if (!libraryHasRoom(cost)) {
      shortage = ENOMEM;
      return PropertyListFailure::NoResource;
    }
    plist_from_bin(copy->data(), static_cast<std::uint32_t>(copy->size()), &raw);
  } else {
    copy = xmlTextAsUtf8(bytes, kMaxPropertyListBytes, &shortage);
    if (shortage != 0) return PropertyListFailure::NoResource;
    if (!copy || copy->empty() || !xmlMarkupIsSound(*copy, &cost)) {
      return PropertyListFailure::Invalid;
    }
    if (!libraryHasRoom(cost)) {
      shortage = ENOMEM;
      return PropertyListFailure::NoResource;
    }
    plist_from_xml(copy->data(), static_cast<std::uint32_t>(copy->size()), &raw);
  }
  const PlistPtr root(raw);
  if (!root) return PropertyListFailure::Invalid;
  std::optional<PropertyValue> value = convertPlistTree(root.get());
  if (!value) return PropertyListFailure::Invalid;
  return std::move(*value);
}

}  // namespace

PropertyListOutcome propertyListFromBytes(std::string_view bytes, int* shortage) {
  int error = 0;
  PropertyListOutcome outcome = PropertyListFailure::NoResource;
  try {
    outcome = parse(bytes, error);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (shortage != nullptr && error != 0) *shortage = error;
  return outcome;
}

PropertyListOutcome propertyListFromFile(const std::string& path, int* shortage) {
  return propertyListFromFileAt(AT_FDCWD, path, shortage);
}

PropertyListOutcome propertyListFromFileAt(int dir, const std::string& path, int* shortage) {
  int error = 0;
  PropertyListOutcome outcome = PropertyListFailure::NoResource;
  try {
    core::FileContents contents = core::Data::contentsOfFileAt(dir, path, kMaxPropertyListBytes,
                                                               core::FinalLink::Follow, &error);
    if (const core::Data* data = std::get_if<core::Data>(&contents)) {
      outcome = parse(data->view(), error);
    } else if (std::get<core::ReadFailure>(contents) != core::ReadFailure::NoResource) {
      outcome = PropertyListFailure::Invalid;
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (shortage != nullptr && error != 0) *shortage = error;
  return outcome;
}

std::optional<PropertyValue> parsePropertyList(std::string_view bytes) {
  PropertyListOutcome outcome = propertyListFromBytes(bytes);
  if (PropertyValue* value = std::get_if<PropertyValue>(&outcome)) return std::move(*value);
  return std::nullopt;
}

std::optional<PropertyValue> readPropertyListFile(const std::string& path) {
  PropertyListOutcome outcome = propertyListFromFile(path);
  if (PropertyValue* value = std::get_if<PropertyValue>(&outcome)) return std::move(*value);
  return std::nullopt;
}

}  // namespace platform::plist
