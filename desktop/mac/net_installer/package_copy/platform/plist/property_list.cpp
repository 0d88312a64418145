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

// What is no property list, or one beyond a limit.
const core::SystemError kInvalid{EINVAL};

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

core::Result<PropertyValue> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListBytes) return kInvalid;
  // The library gets its own NUL-terminated copy, so none of its string
  // routines can run past the end; XML text is that copy in UTF-8.
  std::optional<std::string> copy;
  PropertyListCost cost;
  plist_t raw = nullptr;
  if (bytes.starts_with(kBinaryPropertyListMagic)) {
    if (!binaryPropertyListIsSound(bytes, &cost)) return kInvalid;
    copy.emplace(bytes);
    if (!libraryHasRoom(cost)) return core::SystemError{ENOMEM};
    plist_from_bin(copy->data(), static_cast<std::uint32_t>(copy->size()), &raw);
  } else {
    // EINVAL (no text), or the error the converter couldn't be opened with.
    core::Result<std::string> text = xmlTextAsUtf8(bytes, kMaxPropertyListBytes);
    if (!text) return std::move(text).error();
    copy = std::move(text).value();
    if (copy->empty() || !xmlMarkupIsSound(*copy, &cost)) return kInvalid;
    if (!libraryHasRoom(cost)) return core::SystemError{ENOMEM};
    plist_from_xml(copy->data(), static_cast<std::uint32_t>(copy->size()), &raw);
  }
  const PlistPtr root(raw);
  if (!root) return kInvalid;
  std::optional<PropertyValue> value = convertPlistTree(root.get());
  if (!value) return kInvalid;
  return std::move(*value);
}

}  // namespace

// An allocation that fails while a list is read or converted is ENOMEM:
// the one place where the reading of a list turns std::bad_alloc into its
// error, since the list's callers (a bundle's lookup) answer with it.
template <class Read>
core::Result<PropertyValue> readingList(Read&& read) noexcept {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return core::SystemError{ENOMEM};
  }
}

core::Result<PropertyValue> propertyListFromBytes(std::string_view bytes) {
  return readingList([&] { return parse(bytes); });
}

core::Result<PropertyValue> propertyListFromFile(const std::string& path) {
  return propertyListFromFileAt(AT_FDCWD, path);
}

core::Result<PropertyValue> propertyListFromFileAt(int dir, const std::string& path) {
  return readingList([&]() -> core::Result<PropertyValue> {
    core::Result<core::Data> contents =
        core::Data::contentsOfFileAt(dir, path, kMaxPropertyListBytes, core::FinalLink::follow);
    if (!contents) return std::move(contents).error();
    return parse(contents->view());
  });
}

std::optional<PropertyValue> parsePropertyList(std::string_view bytes) {
  core::Result<PropertyValue> value = propertyListFromBytes(bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<PropertyValue> readPropertyListFile(const std::string& path) {
  core::Result<PropertyValue> value = propertyListFromFile(path);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

}  // namespace platform::plist
