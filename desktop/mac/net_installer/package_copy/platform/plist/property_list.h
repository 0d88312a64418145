// Property lists (XML and binary), read with libplist into value types.
// The input is untrusted: a property list from a downloaded bundle must
// never crash or hang the tool, so sizes and nesting are bounded before the
// library sees the bytes.
#ifndef PACKAGE_COPY_PLATFORM_PLIST_PROPERTY_LIST_H_
#define PACKAGE_COPY_PLATFORM_PLIST_PROPERTY_LIST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace platform::plist {

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;

// A date, as seconds since 2001-01-01 00:00:00 UTC.
struct PropertyDate {
  double seconds = 0;
  bool operator==(const PropertyDate&) const = default;
};

// One value of a property list, of whichever type it was stored as.
struct PropertyValue {
  using Storage = std::variant<std::string,                // string
                               std::int64_t,               // integer
                               double,                     // real
                               bool,                       // boolean
                               PropertyDate,               // date
                               std::vector<std::uint8_t>,  // data
                               std::shared_ptr<PropertyArray>, std::shared_ptr<PropertyDictionary>>;
  Storage value;

  const std::string* asString() const { return std::get_if<std::string>(&value); }
  const PropertyDictionary* asDictionary() const;
  const PropertyArray* asArray() const;
};

// Limits on an untrusted property list, each far beyond any real
// information dictionary.
//   bytes: the encoded size, checked before anything is parsed.
//   depth: arrays and dictionaries nested in one another (the root
//     container is depth 1).
//   values: every value and dictionary key, counting an object that a
//     binary list references from several places once per reference (the
//     library expands such sharing into copies).
//   expanded bytes: string and data contents after that same expansion.
inline constexpr std::size_t kMaxPropertyListBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPropertyListDepth = 128;
inline constexpr std::size_t kMaxPropertyListValues = 128 * 1024;
inline constexpr std::size_t kMaxPropertyListExpandedBytes = 4 * kMaxPropertyListBytes;

// What reading a list that passed the checks below may cost the library:
// its values (dictionary keys and, for XML, every element counted) and its
// bytes (for XML the text; for a binary list the strings and data, shared
// ones once per reference).
struct PropertyListCost {
  std::size_t values = 0;
  std::size_t bytes = 0;
};

// Parses an XML or binary ("bplist00") property list, as parsePropertyList
// below, and tells why it gave no value: EINVAL when the bytes are not a
// well-formed property list or go beyond a limit above (for a file also
// the error of its read, Data::contentsOfFile: missing, unreadable, not a
// regular file), or the errno of a resource that ran short (ENOMEM for
// memory; for a file also a descriptor, or an I/O error), which says
// nothing of the list: it may be read another time
// (SystemError::isResourceShortage). Never throws: an allocation that
// fails, here or in the conversion, is ENOMEM. libplist does not check its
// own allocations (it dereferences a failed one, or fails an assertion),
// so before it reads the list the address space its reading may take is
// reserved and at once given back: when that can't be had the list is
// ENOMEM without the library ever seeing it. The reservation is a wide
// estimate from the list's cost (measured: about 100 bytes per value and
// the list's bytes once more; reserved: 256 per value, the bytes twice and
// 1 MiB). The error names no path.
core::Result<PropertyValue> propertyListFromBytes(std::string_view bytes);

// The same for the regular file at `path` (a link is followed), read as
// readPropertyListFile does.
core::Result<PropertyValue> propertyListFromFile(const std::string& path);

// The same for `path` relative to the directory open at `dir` (any
// descriptor of it, O_PATH will do; AT_FDCWD for the working directory).
core::Result<PropertyValue> propertyListFromFileAt(int dir, const std::string& path);

// Parses an XML or binary ("bplist00") property list. Absent when the
// bytes are not a well-formed property list or exceed a limit above (or
// when memory ran short: propertyListFromBytes tells which).
// XML is read in the encodings macOS's reader takes (UTF-8 with or without
// a byte-order mark, UTF-16 or UTF-32 with one, or the encoding that the
// declaration names; see plist/encoding.h) and converted to UTF-8 first;
// the limits hold on the converted text. Before the library sees the
// bytes, a binary list's trailer, offset table, objects and references are
// checked (in bounds, no cycles, within the limits), and an XML list's
// markup is scanned for its nesting, element count and the work its
// character references would cost the library. Integers come back as
// signed 64-bit values (an unsigned value above INT64_MAX wraps); a UID
// comes back as an integer. Strings and keys are the bytes the list holds
// (for XML, after the conversion).
std::optional<PropertyValue> parsePropertyList(std::string_view bytes);

// Reads the property list in the regular file at `path` (a link is
// followed). Absent when the file is missing, unreadable, not a regular
// file, larger than kMaxPropertyListBytes (nothing past that is read), or
// malformed, or when a resource ran short (propertyListFromFile tells
// which). Never opens a FIFO or device for reading.
std::optional<PropertyValue> readPropertyListFile(const std::string& path);

}  // namespace platform::plist

#endif  // PACKAGE_COPY_PLATFORM_PLIST_PROPERTY_LIST_H_
