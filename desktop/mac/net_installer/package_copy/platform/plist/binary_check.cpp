#include "plist/binary_check.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/memory.h"
#include "plist/property_list.h"

namespace platform::plist {
namespace {

constexpr std::size_t kTrailerSize = 32;

std::uint64_t bigEndian(const unsigned char* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

bool isIntegerWidth(std::uint64_t width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

// Where the objects lie, as the trailer and the offset table say.
struct Layout {
  const unsigned char* data = nullptr;
  std::size_t objectEnd = 0;  // the offset table's start: object data ends there
  std::size_t refWidth = 0;
  std::size_t top = 0;
  std::vector<std::size_t> offsets;  // one per object, each inside the object data
};

// The layout of `bytes`; absent unless the trailer's widths are integer
// widths, the top object exists, and the table lies between the header and
// the trailer with every offset pointing at object data.
std::optional<Layout> readLayout(std::string_view bytes) {
  const std::size_t magic = kBinaryPropertyListMagic.size();
  if (bytes.size() < magic + 1 + 1 + kTrailerSize) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* trailer = data + bytes.size() - kTrailerSize;
  const std::size_t offsetWidth = trailer[6];
  const std::size_t refWidth = trailer[7];
  const std::uint64_t objects = bigEndian(trailer + 8, 8);
  const std::uint64_t top = bigEndian(trailer + 16, 8);
  const std::uint64_t table = bigEndian(trailer + 24, 8);
  if (!isIntegerWidth(offsetWidth) || !isIntegerWidth(refWidth)) return std::nullopt;
  if (objects == 0 || top >= objects) return std::nullopt;
  const std::uint64_t tableLimit = bytes.size() - kTrailerSize;
  if (table <= magic || table > tableLimit) return std::nullopt;
  if (objects > (tableLimit - table) / offsetWidth) return std::nullopt;

  Layout layout{data, static_cast<std::size_t>(table), refWidth, static_cast<std::size_t>(top), {}};
  layout.offsets.resize(static_cast<std::size_t>(objects));
  for (std::size_t i = 0; i < layout.offsets.size(); ++i) {
    const std::uint64_t offset = bigEndian(data + layout.objectEnd + i * offsetWidth, offsetWidth);
    if (offset < magic || offset >= layout.objectEnd) return std::nullopt;
    layout.offsets[i] = static_cast<std::size_t>(offset);
  }
  return layout;
}

enum class Kind { scalar, array, dictionary };

// One object, as its marker and counts describe it.
struct Object {
  Kind kind = Kind::scalar;
  std::size_t payload = 0;   // string or data bytes (UTF-16 counted as UTF-8 at worst)
  std::size_t refs = 0;      // where the references start
  std::size_t children = 0;  // references: n for an array, 2n for a dictionary
};

// The size of what follows a boolean, integer, real, date or UID marker;
// absent for any other marker and for sizes the format doesn't have.
std::optional<std::uint64_t> scalarBodySize(unsigned marker) {
  const unsigned info = marker & 0x0F;
  switch (marker >> 4) {
    case 0x0:  // false, true; null and fill are refused by the library too
      if (info == 0x08 || info == 0x09) return 0;
      break;
    case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
      if (info <= 4) return std::uint64_t{1} << info;
      break;
    case 0x2:  // real of 4 or 8 bytes
      if (info == 2 || info == 3) return std::uint64_t{1} << info;
      break;
    case 0x3:  // date
      if (info == 3) return 8;
      break;
    case 0x8:  // UID of 1, 2, 4 or 8 bytes
      if (isIntegerWidth(info + 1)) return info + 1;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Reads objects out of the object data, never past its end.
class ObjectReader {
 public:
  explicit ObjectReader(const Layout& layout) : layout_(layout) {}

  // The object numbered `index` (an existing one), when it lies within the
  // object data and describes itself soundly.
  std::optional<Object> read(std::size_t index) const {
    std::size_t at = layout_.offsets[index];
    const unsigned marker = layout_.data[at++];
    const unsigned type = marker >> 4;
    Object object;
    std::optional<std::uint64_t> body;
    if (type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xD) {
      std::uint64_t n = 0;
      if (!count(at, marker & 0x0F, n)) return std::nullopt;
      body = (type == 0xA || type == 0xD) ? containerBody(type, at, n, object)
                                          : textBody(type, at, n, object);
    } else {
      body = scalarBodySize(marker);  // sets and unassigned markers have none
    }
    if (!body || *body > layout_.objectEnd - at) return std::nullopt;
    return object;
  }

  // The object that the `i`th reference of `container` names; absent when
  // there is no such object.
  std::optional<std::size_t> reference(const Object& container, std::size_t i) const {
    const std::uint64_t ref =
        bigEndian(layout_.data + container.refs + i * layout_.refWidth, layout_.refWidth);
    if (ref >= layout_.offsets.size()) return std::nullopt;
    return static_cast<std::size_t>(ref);
  }

  bool isString(std::size_t index) const {
    const unsigned type = layout_.data[layout_.offsets[index]] >> 4;
    return type == 0x5 || type == 0x6;
  }

 private:
  // The element count of a string, data, array or dictionary marker whose
  // low nibble is `info`; a nibble of 15 means an integer object follows.
  bool count(std::size_t& at, unsigned info, std::uint64_t& n) const {
    if (info != 0x0F) {
      n = info;
      return true;
    }
    if (at >= layout_.objectEnd) return false;
    const unsigned marker = layout_.data[at++];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    const std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (layout_.objectEnd - at < width) return false;
    n = bigEndian(layout_.data + at, width);
    at += width;
    return true;
  }

  // Data or an ASCII string (`n` bytes), or a UTF-16 string (`n` units)
  // whose contents start at `at`.
  std::optional<std::uint64_t> textBody(unsigned type, std::size_t at, std::uint64_t n,
                                        Object& object) const {
    const std::size_t end = layout_.objectEnd;
    if (type != 0x6) {
      object.payload = static_cast<std::size_t>(n <= end ? n : end);
      return n;
    }
    if (n > end / 2 || 2 * n > end - at) return std::nullopt;
    // U+0000 would give a string whose length disagrees with its C
    // string, which trips the library's assertions (an abort).
    for (std::size_t i = 0; i < 2 * n; i += 2) {
      if (layout_.data[at + i] == 0 && layout_.data[at + i + 1] == 0) return std::nullopt;
    }
    object.payload = static_cast<std::size_t>(3 * n);
    return 2 * n;
  }

  // An array (`n` references) or a dictionary (`n` key references, then
  // `n` value references) whose references start at `at`.
  std::optional<std::uint64_t> containerBody(unsigned type, std::size_t at, std::uint64_t n,
                                             Object& object) const {
    const std::size_t end = layout_.objectEnd;
    const std::uint64_t refs = type == 0xD ? 2 * n : n;
    if (n > end || refs > (end - at) / layout_.refWidth) return std::nullopt;
    object.kind = type == 0xD ? Kind::dictionary : Kind::array;
    object.refs = at;
    object.children = static_cast<std::size_t>(refs);
    return refs * layout_.refWidth;
  }

  const Layout& layout_;
};

// What an object weighs once the library has expanded its sharing.
struct Weight {
  std::uint32_t height = 0;  // containers on the longest path down, itself included
  std::uint64_t values = 1;  // values, saturated
  std::uint64_t bytes = 0;   // string and data contents, saturated
};

// A depth-first walk over the graph from the top object, with an explicit
// stack so a hostile file can't exhaust ours. An object reached again is
// not walked again; its weight counts once per reference.
class GraphWalk {
 public:
  explicit GraphWalk(const Layout& layout) : reader_(layout), seen_(layout.offsets.size()) {}

  bool run(std::size_t top) {
    if (!open(top)) return false;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.object.children) {
        if (!close()) return false;
      } else if (!follow(frame)) {
        return false;
      }
    }
    return true;
  }

  // The top object's weight, once run() has succeeded.
  const Weight& total(std::size_t top) const { return seen_[top].weight; }

 private:
  enum class State : unsigned char { unseen, open, done };
  struct Seen {
    State state = State::unseen;
    Weight weight;  // once done
  };
  struct Frame {
    std::size_t index;
    Object object;
    std::size_t next = 0;  // the next reference to follow
    Weight weight;
  };

  // Puts `index` on the stack; false when it is malformed or too deep.
  bool open(std::size_t index) {
    const auto object = reader_.read(index);
    if (!object) return false;
    Frame frame{index, *object, 0, {}};
    if (object->kind != Kind::scalar) {
      if (stack_.size() + 1 > kMaxPropertyListDepth) return false;
      frame.weight.height = 1;
    }
    frame.weight.bytes = object->payload;
    seen_[index].state = State::open;
    stack_.push_back(frame);
    return true;
  }

  // Follows the frame's next reference: opens an unseen object, adds the
  // weight of a done one; false on a cycle or a key that is no string.
  bool follow(Frame& frame) {
    const auto child = reader_.reference(frame.object, frame.next);
    if (!child) return false;
    const bool isKey =
        frame.object.kind == Kind::dictionary && frame.next < frame.object.children / 2;
    ++frame.next;
    if (isKey && !reader_.isString(*child)) return false;
    const Seen& seen = seen_[*child];
    switch (seen.state) {
      case State::open:
        return false;  // a cycle
      case State::done:
        return stack_.size() + seen.weight.height <= kMaxPropertyListDepth &&
               add(frame.weight, seen.weight);
      case State::unseen:
        break;
    }
    return open(*child);
  }

  // The top frame's references are all followed: it is done.
  bool close() {
    Seen& done = seen_[stack_.back().index];
    done.state = State::done;
    done.weight = stack_.back().weight;
    stack_.pop_back();
    if (!withinLimits(done.weight)) return false;
    return stack_.empty() || add(stack_.back().weight, done.weight);
  }

  // Adds `child`'s weight to its container's; false once over a limit.
  static bool add(Weight& parent, const Weight& child) {
    if (parent.height < child.height + 1) parent.height = child.height + 1;
    parent.values =
        core::saturatingAdd(parent.values, child.values, std::uint64_t{kMaxPropertyListValues} + 1);
    parent.bytes = core::saturatingAdd(parent.bytes, child.bytes,
                                       std::uint64_t{kMaxPropertyListExpandedBytes} + 1);
    return withinLimits(parent);
  }

  static bool withinLimits(const Weight& weight) {
    return weight.values <= kMaxPropertyListValues && weight.bytes <= kMaxPropertyListExpandedBytes;
  }

  ObjectReader reader_;
  std::vector<Seen> seen_;
  std::vector<Frame> stack_;
};

}  // namespace

bool binaryPropertyListIsSound(std::string_view bytes, PropertyListCost* cost) {
  const auto layout = readLayout(bytes);
  if (!layout) return false;
  GraphWalk walk(*layout);
  if (!walk.run(layout->top)) return false;
  if (cost != nullptr) {
    const Weight& weight = walk.total(layout->top);
    *cost = {static_cast<std::size_t>(weight.values), static_cast<std::size_t>(weight.bytes)};
  }
  return true;
}

}  // namespace platform::plist
