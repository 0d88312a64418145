/*
 * Puts property lists together as plain byte strings: the small encoders return one object each,
 * and BinaryPlist::bytes() lays them after the header, notes where each began, and ends with the
 * offset table and trailer. bigEndian() produces the multi-byte numbers, for references, offsets
 * and UTF-16 or UTF-32 units alike. References and overrides are not checked, so a malformed list
 * comes out as readily as a good one.
 */
#include "support/plist_bytes.h"

namespace testing_support {

std::string bigEndian(std::uint64_t value, std::size_t width) {
  std::string out(width, '\0');
  // Bytes fill from the right: 0x1234 at width 2 gives 12 34, at width 1 just 34. Past 8 bytes the
  // leading zeros stay, since a shift by 64 would be undefined.
  for (std::size_t i = 0; i < width && i < 8; ++i)
    out[width - 1 - i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string BinaryPlist::bytes() const {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  // The objects stay where they are; only their table entries change, and surplus overrides are
  // ignored.
  for (std::size_t i = 0; i < offsetOverrides.size() && i < offsets.size(); ++i)
    offsets[i] = offsetOverrides[i];
  const std::uint64_t table = out.size();
  for (auto offset : offsets) out += bigEndian(offset, offsetWidth);
  out += std::string(6, '\0');  // unused, sort version
  // An override changes this byte alone; the table above keeps offsetWidth.
  out += static_cast<char>(trailerOffsetWidth.value_or(static_cast<unsigned char>(offsetWidth)));
  out += static_cast<char>(refWidth);
  out += bigEndian(objectCount.value_or(objects.size()), 8);
  out += bigEndian(top, 8);
  out += bigEndian(tableOffset.value_or(table), 8);
  return out;
}

std::string marker(unsigned m) { return std::string(1, static_cast<char>(m)); }

std::string ref(std::uint64_t index, std::size_t width) { return bigEndian(index, width); }

std::string ascii(const std::string& s) {
  // Lengths 0 to 14 fit in the marker's low half, so "abc" starts with 0x53; 15 there announces an
  // integer object, here 0x12 and four bytes.
  if (s.size() < 15) return marker(0x50 + static_cast<unsigned>(s.size())) + s;
  return marker(0x5F) + marker(0x12) + bigEndian(s.size(), 4) + s;
}

std::string arrayOf(const std::vector<std::uint64_t>& refs, std::size_t width) {
  std::string out = refs.size() < 15 ? marker(0xA0 + static_cast<unsigned>(refs.size()))
                                     : marker(0xAF) + marker(0x12) + bigEndian(refs.size(), 4);
  for (auto r : refs) out += ref(r, width);
  return out;
}

std::string binaryStringDictionary(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::size_t count = entries.size();
  std::string dictionary = count < 15 ? marker(0xD0 + static_cast<unsigned>(count))
                                      : marker(0xDF) + marker(0x12) + bigEndian(count, 4);
  // References reach 2 * count: 127 entries make 255 objects and one-byte references, 128 make 257
  // and need two.
  const std::size_t width = 2 * count + 1 <= 0xFF ? 1 : 2;
  for (std::size_t i = 0; i < 2 * count; ++i) dictionary += ref(1 + i, width);
  BinaryPlist plist;
  plist.refWidth = width;
  plist.objects.push_back(dictionary);
  for (const auto& entry : entries) plist.objects.push_back(ascii(entry.first));
  for (const auto& entry : entries) plist.objects.push_back(ascii(entry.second));
  return plist.bytes();
}

namespace {

// The code points of valid UTF-8 text.
std::vector<char32_t> codePoints(std::string_view utf8) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the lead byte's payload bits: E2 82 AC has length 3, so mask 0x0F, and becomes 0x20AC.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

void append(std::string& out, std::uint32_t unit, std::size_t width, ByteOrder order) {
  const std::string bytes = bigEndian(unit, width);
  out += order == ByteOrder::big ? bytes : std::string(bytes.rbegin(), bytes.rend());
}

}  // namespace

std::string utf16(std::string_view utf8, ByteOrder order) {
  std::string out;
  for (char32_t c : codePoints(utf8)) {
    if (c < 0x10000) {
      append(out, c, 2, order);
    } else {
      // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
      append(out, 0xD800 + ((c - 0x10000) >> 10), 2, order);
      append(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, order);
    }
  }
  return out;
}

std::string utf32(std::string_view utf8, ByteOrder order) {
  std::string out;
  for (char32_t c : codePoints(utf8)) append(out, c, 4, order);
  return out;
}

}  // namespace testing_support
