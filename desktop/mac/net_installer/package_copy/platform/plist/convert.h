// The conversion of a tree that libplist built into PropertyValue.
#ifndef PACKAGE_COPY_PLATFORM_PLIST_CONVERT_H_
#define PACKAGE_COPY_PLATFORM_PLIST_CONVERT_H_

#include <plist/plist.h>

#include <optional>

#include "plist/property_list.h"

namespace platform::plist {

// The value of the tree at `root`; absent when it holds more values (keys
// counted) than kMaxPropertyListValues, nests deeper than
// kMaxPropertyListDepth, or holds a node that is no value. Integers and
// UIDs come back as signed 64-bit values (an unsigned value above
// INT64_MAX wraps); a key that appears twice keeps its last value.
std::optional<PropertyValue> convertPlistTree(plist_t root);

}  // namespace platform::plist

#endif  // PACKAGE_COPY_PLATFORM_PLIST_CONVERT_H_
