// The scan of an XML property list's markup before libplist reads it.
// The library's XML reader builds its tree without recursion, but frees it
// (and this layer converts it) recursively, and it decodes character
// references at a cost that grows with the text after them; the scan bounds
// both.
#ifndef PACKAGE_COPY_PLATFORM_PLIST_XML_SCAN_H_
#define PACKAGE_COPY_PLATFORM_PLIST_XML_SCAN_H_

#include <cstdint>
#include <string_view>

#include "plist/property_list.h"

namespace platform::plist {

// The most work the library may spend on character references: each one
// ("&amp;", "&#65;") costs it the bytes that follow it in its run of
// character data, since it shifts them down. This still allows some 16,000
// references in a 64 KiB string, far more than any real information
// dictionary holds, for about a tenth of a second of the library's work.
inline constexpr std::uint64_t kMaxEntityWork = std::uint64_t{1} << 30;

// True when `xml` (UTF-8 text) holds no NUL byte, its elements nest no
// deeper and are no more than the limits of property_list.h allow, and its
// character references cost at most kMaxEntityWork. The markup is read the
// way the library reads it: processing instructions up to "?>", comments up
// to "-->", CDATA up to "]]>", a DOCTYPE up to ">" or, with an internal
// subset, "]>", and a tag up to the first ">" (a "<" before it is
// malformed); any other "<!" declaration is refused. Every element counts,
// whatever its name. When sound and `cost` is given, it receives the
// element count and the text's size.
bool xmlMarkupIsSound(std::string_view xml, PropertyListCost* cost = nullptr);

}  // namespace platform::plist

#endif  // PACKAGE_COPY_PLATFORM_PLIST_XML_SCAN_H_
