// Property-list bytes for tests: binary lists assembled object by object
// (for shapes no writer makes, and without a library), and XML text
// re-encoded as UTF-16 or UTF-32.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_PLIST_BYTES_H_
#define PACKAGE_COPY_TESTS_SUPPORT_PLIST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// `value` as `width` bytes, most significant first.
std::string bigEndian(std::uint64_t value, std::size_t width);

// A binary list ("bplist00"): the objects in order, numbered from 0, then
// the offset table and the trailer.
struct BinaryPlist {
  std::vector<std::string> objects;  // each an encoded object (see below)
  std::size_t refWidth = 1;
  std::size_t offsetWidth = 4;
  std::uint64_t top = 0;
  // Overrides of the trailer's fields, to break them one at a time.
  std::optional<std::uint64_t> objectCount;
  std::optional<std::uint64_t> tableOffset;
  std::optional<unsigned char> trailerOffsetWidth;
  std::vector<std::uint64_t> offsetOverrides;  // replaces the first entries

  std::string bytes() const;
};

// Encoded objects and their parts.
std::string marker(unsigned m);                               // one marker byte
std::string ref(std::uint64_t index, std::size_t width = 1);  // one object reference
std::string ascii(const std::string& s);                      // an ASCII string
std::string arrayOf(const std::vector<std::uint64_t>& refs, std::size_t width = 1);

// A binary list of one dictionary whose keys and values are ASCII strings:
// object 0 is the dictionary, then come its keys, then its values.
std::string binaryStringDictionary(const std::vector<std::pair<std::string, std::string>>& entries);

enum class ByteOrder { big, little };

// The UTF-8 text `utf8` (valid) as UTF-16 or UTF-32, without a byte-order
// mark.
std::string utf16(std::string_view utf8, ByteOrder order);
std::string utf32(std::string_view utf8, ByteOrder order);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_PLIST_BYTES_H_
