// The attribute writer: sets one extended attribute, best effort.
#ifndef PACKAGE_COPY_BUNDLE_ATTRIBUTE_WRITER_H_
#define PACKAGE_COPY_BUNDLE_ATTRIBUTE_WRITER_H_

#include <cstddef>

#include "fs/entry.h"

namespace package_copy {

// Sets the extended attribute `name` of `target` to the `length` bytes at
// `value` (which may be null when `length` is 0), creating or replacing it.
// A symbolic link at `target` is not followed, and since Linux keeps no
// user attributes on links, a write there is refused. `target` and `name` are
// NUL-terminated; `nameLength` is the byte length of `name`.
//
// Returns nothing: a refused write leaves one diagnostic line,
// "setxattr <name> on file <target>: <error text> (<errno>)", with the
// name and target written as they are but for their control bytes, each
// "\ooo" (so the line stays one line), and nothing else happens. errno is
// left as setxattr left it.
void writeAttribute(const char* target, const char* name, std::size_t nameLength, const void* value,
                    std::size_t length);

// The same for the entry `target` holds (a link held is the link itself,
// and refused), named `shownAs` in the line.
void writeAttribute(const platform::fs::OpenedEntry& target, const char* shownAs, const char* name,
                    std::size_t nameLength, const void* value, std::size_t length);

// Leaves the line that writeAttribute leaves when the system refuses the
// write with `errnum`, without attempting one: for a value the system is
// known to refuse (E2BIG for one longer than kMaxAttributeValueSize), so
// that it need not be made first. The line is the same byte for byte, its
// source location included. errno is left as found.
void reportRefusedWrite(const char* target, const char* name, std::size_t nameLength, int errnum);

}  // namespace package_copy

#endif  // PACKAGE_COPY_BUNDLE_ATTRIBUTE_WRITER_H_
