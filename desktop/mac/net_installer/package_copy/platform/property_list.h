// Property lists (XML and binary), read with libplist into value types.
// The input is untrusted: a property list from a downloaded bundle must
// never crash or hang the tool, so sizes and nesting are bounded before the
// library sees the bytes.
#ifndef PACKAGE_COPY_PLATFORM_PROPERTY_LIST_H_
#define PACKAGE_COPY_PLATFORM_PROPERTY_LIST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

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
  using Storage = std::variant<std::string,          // string
                               std::int64_t,         // integer
                               double,               // real
                               bool,                 // boolean
                               PropertyDate,         // date
                               std::vector<std::uint8_t>,  // data
                               std::shared_ptr<PropertyArray>,
                               std::shared_ptr<PropertyDictionary>>;
  Storage value;

  const std::string* asString() const { return std::get_if<std::string>(&value); }
  const PropertyDictionary* asDictionary() const;
  const PropertyArray* asArray() const;
};

// Parses an XML or binary property list. Absent when the bytes are not a
// well-formed property list or exceed the layer's size or nesting limits.
std::optional<PropertyValue> parsePropertyList(std::string_view bytes);

// Reads the property list in the regular file at `path` (a link is
// followed). Absent when the file is missing, unreadable, not a regular
// file, too large, or malformed. Never opens a FIFO or device for reading.
std::optional<PropertyValue> readPropertyListFile(const std::string& path);

}  // namespace platform

#endif  // PACKAGE_COPY_PLATFORM_PROPERTY_LIST_H_
