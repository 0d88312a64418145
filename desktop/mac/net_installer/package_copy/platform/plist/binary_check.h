// The check that a binary property list ("bplist00") is sound before
// libplist reads it. The library follows object references recursively,
// re-reads an object for every reference to it, and trusts counts and sizes
// it has not bounded, so the whole reachable object graph is checked first.
#ifndef PACKAGE_COPY_PLATFORM_PLIST_BINARY_CHECK_H_
#define PACKAGE_COPY_PLATFORM_PLIST_BINARY_CHECK_H_

#include <string_view>

#include "plist/property_list.h"

namespace platform::plist {

// The first bytes of every binary property list.
inline constexpr std::string_view kBinaryPropertyListMagic = "bplist00";

// True when `bytes`, a binary property list, has a trailer that describes
// an offset table inside the file, every offset pointing at object data,
// every object's contents ending before the table, references to existing
// objects only, dictionary keys that are strings, no reference cycle, no
// UTF-16 string holding U+0000, and its nesting, value count and expanded
// size (shared objects counted once per reference) within the limits of
// property_list.h. When sound and `cost` is given, it receives the
// expanded value count and bytes.
bool binaryPropertyListIsSound(std::string_view bytes, PropertyListCost* cost = nullptr);

}  // namespace platform::plist

#endif  // PACKAGE_COPY_PLATFORM_PLIST_BINARY_CHECK_H_
