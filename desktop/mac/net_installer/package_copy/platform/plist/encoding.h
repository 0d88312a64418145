// The text encoding of an XML property list. macOS's reader takes UTF-8
// with or without a byte-order mark, UTF-16 or UTF-32 with one, or the
// encoding that the XML declaration names; libplist takes UTF-8 alone, so
// the text is converted first.
#ifndef PACKAGE_COPY_PLATFORM_PLIST_ENCODING_H_
#define PACKAGE_COPY_PLATFORM_PLIST_ENCODING_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform::plist {

// The XML document `bytes` as UTF-8 text, no longer than `maxBytes`:
//   - a UTF-8 byte-order mark is dropped and the rest is kept as it is;
//   - a UTF-16 or UTF-32 byte-order mark (either order) decides the
//     encoding, whatever the declaration says;
//   - otherwise the encoding is the one the XML declaration names (white
//     space may come before it). Its first characters tell how to read the
//     declaration: one byte each, or UTF-16 or UTF-32 in either order, told
//     apart by their NUL bytes; "UTF-16" or "UTF-32" without an order then
//     means the order found. No encoding named, or "UTF-8": the bytes are
//     kept as they are.
// Converted text has its declaration's encoding rewritten as "UTF-8".
// EINVAL when the named encoding is no encoding name or unknown to iconv,
// the bytes are not valid in the encoding, a document read as UTF-16 or
// UTF-32 without a byte-order mark names no encoding or turns out to start
// with no declaration, or the text would grow past `maxBytes` (the
// conversion stops there: no more than that is ever allocated). Any other
// error is the one the converter could not be opened with: one that is a
// resource shortage (memory, descriptors for its modules) says nothing of
// the text.
core::Result<std::string> xmlTextAsUtf8(std::string_view bytes, std::size_t maxBytes);

}  // namespace platform::plist

#endif  // PACKAGE_COPY_PLATFORM_PLIST_ENCODING_H_
