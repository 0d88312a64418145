#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <vector>

#include "platform/data.h"
#include "platform/memory.h"

namespace platform {

const PropertyDictionary* PropertyValue::asDictionary() const {
  const auto* held = std::get_if<std::shared_ptr<PropertyDictionary>>(&value);
  return held != nullptr ? held->get() : nullptr;
}

const PropertyArray* PropertyValue::asArray() const {
  const auto* held = std::get_if<std::shared_ptr<PropertyArray>>(&value);
  return held != nullptr ? held->get() : nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// Binary form. libplist's reader follows object references recursively,
// re-reads an object for every reference to it, and trusts counts and sizes
// it has not bounded, so the whole reachable object graph is checked here
// first: a trailer that describes a table inside the file, every offset
// pointing at object data, every object's contents ending before the
// table, references to existing objects only, dictionary keys that are
// strings, no reference cycle, the nesting and expanded size within the
// limits, and no UTF-16 string holding U+0000. Only then does the
// library parse the bytes.

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

std::uint64_t bigEndian(const unsigned char* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

bool isIntegerWidth(std::size_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

class BinaryChecker {
 public:
  explicit BinaryChecker(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  bool sound() {
    if (size_ < kBinaryMagic.size() + 1 + 1 + kTrailerSize) return false;
    const unsigned char* trailer = data_ + size_ - kTrailerSize;
    offsetWidth_ = trailer[6];
    refWidth_ = trailer[7];
    const std::uint64_t objects = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    const std::uint64_t table = bigEndian(trailer + 24, 8);
    if (!isIntegerWidth(offsetWidth_) || !isIntegerWidth(refWidth_)) return false;
    if (objects == 0 || top >= objects) return false;
    const std::uint64_t tableLimit = size_ - kTrailerSize;
    if (table <= kBinaryMagic.size() || table > tableLimit) return false;
    if (objects > (tableLimit - table) / offsetWidth_) return false;
    objectEnd_ = static_cast<std::size_t>(table);
    objects_ = static_cast<std::size_t>(objects);

    offsets_.resize(objects_);
    for (std::size_t i = 0; i < objects_; ++i) {
      const std::uint64_t offset = bigEndian(data_ + objectEnd_ + i * offsetWidth_, offsetWidth_);
      if (offset < kBinaryMagic.size() || offset >= objectEnd_) return false;
      offsets_[i] = static_cast<std::size_t>(offset);
    }
    return walk(static_cast<std::size_t>(top));
  }

 private:
  enum class Kind { scalar, array, dictionary };

  struct Object {
    Kind kind = Kind::scalar;
    std::size_t payload = 0;   // string or data bytes (UTF-16 counted as UTF-8 at worst)
    std::size_t refs = 0;      // where the references start
    std::size_t children = 0;  // references: n for an array, 2n for a dictionary
  };

  // Per-object results of the walk, for objects reached more than once.
  struct Summary {
    enum class State : unsigned char { unseen, open, done } state = State::unseen;
    std::uint32_t height = 0;      // containers on the longest path down, itself included
    std::uint64_t values = 0;      // values after expansion, saturated
    std::uint64_t bytes = 0;       // contents after expansion, saturated
  };

  // The element count of a string, data, array or dictionary marker whose
  // low nibble is `info`; a nibble of 15 means an integer object follows.
  bool count(std::size_t& at, unsigned info, std::uint64_t& n) const {
    if (info != 0x0F) {
      n = info;
      return true;
    }
    if (at >= objectEnd_) return false;
    const unsigned marker = data_[at++];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    const std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (objectEnd_ - at < width) return false;
    n = bigEndian(data_ + at, width);
    at += width;
    return true;
  }

  // Checks that the object at `index` lies within the object data and
  // describes itself soundly.
  bool parse(std::size_t index, Object& object) const {
    std::size_t at = offsets_[index];
    const unsigned marker = data_[at++];
    const unsigned info = marker & 0x0F;
    std::uint64_t fixed = 0;  // bytes that follow the marker
    switch (marker >> 4) {
      case 0x0:  // false, true; null and fill are refused by the library too
        if (info != 0x08 && info != 0x09) return false;
        break;
      case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
        if (info > 4) return false;
        fixed = std::uint64_t{1} << info;
        break;
      case 0x2:  // real of 4 or 8 bytes
        if (info != 2 && info != 3) return false;
        fixed = std::uint64_t{1} << info;
        break;
      case 0x3:  // date
        if (info != 3) return false;
        fixed = 8;
        break;
      case 0x4:    // data
      case 0x5: {  // ASCII string
        std::uint64_t n = 0;
        if (!count(at, info, n)) return false;
        fixed = n;
        object.payload = static_cast<std::size_t>(n <= objectEnd_ ? n : objectEnd_);
        break;
      }
      case 0x6: {  // UTF-16 string
        std::uint64_t n = 0;
        if (!count(at, info, n)) return false;
        if (n > objectEnd_ / 2) return false;
        fixed = 2 * n;
        if (fixed > objectEnd_ - at) return false;
        // U+0000 would give a string whose length disagrees with its C
        // string, which trips the library's assertions (an abort).
        for (std::size_t i = 0; i < fixed; i += 2) {
          if (data_[at + i] == 0 && data_[at + i + 1] == 0) return false;
        }
        object.payload = static_cast<std::size_t>(3 * n);
        break;
      }
      case 0x8:  // UID of 1, 2, 4 or 8 bytes
        if (!isIntegerWidth(info + 1)) return false;
        fixed = info + 1;
        break;
      case 0xA:    // array
      case 0xD: {  // dictionary: n key references, then n value references
        std::uint64_t n = 0;
        if (!count(at, info, n)) return false;
        const std::uint64_t refs = (marker >> 4) == 0xD ? 2 * n : n;
        if (n > objectEnd_ || refs > (objectEnd_ - at) / refWidth_) return false;
        fixed = refs * refWidth_;
        object.kind = (marker >> 4) == 0xD ? Kind::dictionary : Kind::array;
        object.refs = at;
        object.children = static_cast<std::size_t>(refs);
        break;
      }
      default:  // sets and unassigned markers
        return false;
    }
    return fixed <= objectEnd_ - at;
  }

  bool reference(const Object& object, std::size_t i, std::size_t& child) const {
    const std::uint64_t ref = bigEndian(data_ + object.refs + i * refWidth_, refWidth_);
    if (ref >= objects_) return false;
    child = static_cast<std::size_t>(ref);
    return true;
  }

  bool isStringObject(std::size_t index) const {
    const unsigned type = data_[offsets_[index]] >> 4;
    return type == 0x5 || type == 0x6;
  }

  // Depth-first over the graph from `top`, with an explicit stack so a
  // hostile file can't exhaust ours.
  bool walk(std::size_t top) {
    struct Frame {
      std::size_t index;
      Object object;
      std::size_t next = 0;  // next reference to follow
      std::uint32_t height = 0;
      std::uint64_t values = 1;
      std::uint64_t bytes = 0;
    };
    std::vector<Summary> summary(objects_);
    std::vector<Frame> stack;

    // Opens `index` below the current frames; false when it is malformed
    // or closes a cycle.
    auto open = [&](std::size_t index) {
      Frame frame{index, {}};
      if (!parse(index, frame.object)) return false;
      if (frame.object.kind == Kind::array || frame.object.kind == Kind::dictionary) {
        if (stack.size() + 1 > kMaxPropertyListDepth) return false;
        frame.height = 1;
      }
      frame.bytes = frame.object.payload;
      summary[index].state = Summary::State::open;
      stack.push_back(frame);
      return true;
    };

    if (!open(top)) return false;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.object.children) {
        std::size_t child = 0;
        if (!reference(frame.object, frame.next, child)) return false;
        const bool isKey = frame.object.kind == Kind::dictionary &&
                           frame.next < frame.object.children / 2;
        ++frame.next;
        if (isKey && !isStringObject(child)) return false;
        const Summary& seen = summary[child];
        if (seen.state == Summary::State::open) return false;  // a cycle
        if (seen.state == Summary::State::done) {
          // Already checked; only its weight counts again, and its depth
          // below this frame.
          if (stack.size() + seen.height > kMaxPropertyListDepth) return false;
          if (frame.height < seen.height + 1) frame.height = seen.height + 1;
          frame.values = saturatingAdd(frame.values, seen.values, kMaxPropertyListValues + 1);
          frame.bytes = saturatingAdd(frame.bytes, seen.bytes, kMaxPropertyListExpandedBytes + 1);
          if (frame.values > kMaxPropertyListValues || frame.bytes > kMaxPropertyListExpandedBytes)
            return false;
          continue;
        }
        if (!open(child)) return false;
        continue;
      }
      // All references followed: the object is done.
      Summary& done = summary[frame.index];
      done.state = Summary::State::done;
      done.height = frame.height;
      done.values = frame.values;
      done.bytes = frame.bytes;
      if (done.values > kMaxPropertyListValues || done.bytes > kMaxPropertyListExpandedBytes)
        return false;
      stack.pop_back();
      if (!stack.empty()) {
        Frame& parent = stack.back();
        if (parent.height < done.height + 1) parent.height = done.height + 1;
        parent.values = saturatingAdd(parent.values, done.values, kMaxPropertyListValues + 1);
        parent.bytes = saturatingAdd(parent.bytes, done.bytes, kMaxPropertyListExpandedBytes + 1);
      }
    }
    return true;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t offsetWidth_ = 0;
  std::size_t refWidth_ = 0;
  std::size_t objects_ = 0;
  std::size_t objectEnd_ = 0;  // the offset table's start: object data ends there
  std::vector<std::size_t> offsets_;
};

// ---------------------------------------------------------------------------
// XML form. libplist's XML reader builds the tree without recursion, but it
// frees it (and this layer converts it) recursively, so nesting and element
// count are bounded by a scan of the markup first. The scan reads markup
// the way the library does: processing instructions up to "?>", comments up
// to "-->", CDATA up to "]]>", a DOCTYPE up to ">" or, with an internal
// subset, "]>", and a tag up to the first ">" (a "<" before it is
// malformed). Every element counts, whatever its name; NUL bytes, which no
// XML document holds, are refused.
//
// The library decodes each character reference ("&amp;", "&#65;") by
// shifting the rest of its run of character data down, so every reference
// costs it the bytes that follow it in its run: an 8 MiB string of "&amp;"
// would take it many minutes. The scan adds that cost up over all runs
// (the text between two pieces of markup) and refuses a list above
// kMaxEntityWork, which still allows some 16,000 references in a 64 KiB
// string, far more than any real information dictionary holds, for about
// a tenth of a second of the library's work.
constexpr std::uint64_t kMaxEntityWork = std::uint64_t{1} << 30;

bool xmlShapeIsSound(std::string_view xml) {
  // The elements around a value: <plist>, and the value's own element
  // inside the innermost container.
  constexpr std::size_t kMaxElementDepth = kMaxPropertyListDepth + 2;
  if (xml.find('\0') != std::string_view::npos) return false;
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::size_t at = 0;
  std::size_t text = 0;  // where the current run of character data starts
  std::uint64_t entityWork = 0;
  auto skipPast = [&](std::string_view terminator, std::size_t from) {
    const std::size_t end = xml.find(terminator, from);
    if (end == std::string_view::npos) return false;
    at = end + terminator.size();
    return true;
  };
  // Adds the cost of the run of character data that ends at `end`.
  auto addText = [&](std::size_t end) {
    const std::string_view run = xml.substr(text, end - text);
    for (std::size_t amp = run.find('&'); amp != std::string_view::npos;
         amp = run.find('&', amp + 1)) {
      entityWork = saturatingAdd(entityWork, run.size() - amp, kMaxEntityWork + 1);
      if (entityWork > kMaxEntityWork) return false;
    }
    return true;
  };
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    if (!addText(at)) return false;
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with("<?")) {
      if (!skipPast("?>", at + 2)) return false;
    } else if (rest.starts_with("<!--")) {
      if (!skipPast("-->", at + 4)) return false;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skipPast("]]>", at + 9)) return false;
    } else if (rest.starts_with("<!DOCTYPE")) {
      const std::size_t stop = xml.find_first_of("[>", at + 9);
      if (stop == std::string_view::npos) return false;
      if (!skipPast(xml[stop] == '[' ? "]>" : ">", stop)) return false;
    } else if (rest.starts_with("<!")) {
      return false;  // no other declaration belongs in a property list
    } else {
      const std::size_t end = xml.find_first_of("<>", at + 1);
      if (end == std::string_view::npos || xml[end] != '>') return false;
      if (rest.starts_with("</")) {
        if (depth > 0) --depth;
      } else {
        if (++elements > kMaxPropertyListValues + 1) return false;  // + <plist>
        if (xml[end - 1] != '/' && ++depth > kMaxElementDepth) return false;
      }
      at = end + 1;
    }
    text = at;
  }
  return addText(xml.size());
}

// ---------------------------------------------------------------------------
// Conversion of the library's tree into PropertyValue.

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CFree {
  void operator()(void* p) const { std::free(p); }
};

class Converter {
 public:
  std::optional<PropertyValue> convert(plist_t node, std::size_t depth) {
    if (node == nullptr || ++values_ > kMaxPropertyListValues) return std::nullopt;
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PropertyValue{value != 0};
      }
      case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return PropertyValue{static_cast<std::int64_t>(value)};
      }
      case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return PropertyValue{static_cast<std::int64_t>(value)};
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PropertyValue{value};
      }
      case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return PropertyValue{PropertyDate{seconds + microseconds / 1e6}};
      }
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text == nullptr) return PropertyValue{std::string()};
        return PropertyValue{std::string(text, static_cast<std::size_t>(length))};
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        if (begin == nullptr) return PropertyValue{std::vector<std::uint8_t>()};
        return PropertyValue{std::vector<std::uint8_t>(begin, begin + length)};
      }
      case PLIST_ARRAY:
        return depth < kMaxPropertyListDepth ? array(node, depth + 1) : std::nullopt;
      case PLIST_DICT:
        return depth < kMaxPropertyListDepth ? dictionary(node, depth + 1) : std::nullopt;
      case PLIST_KEY:
      case PLIST_NONE:
        break;
    }
    return std::nullopt;
  }

 private:
  // Iterators walk the children in order; indexing them one by one would
  // cost a walk from the first child each time.
  std::optional<PropertyValue> array(plist_t node, std::size_t depth) {
    auto items = std::make_shared<PropertyArray>();
    items->reserve(plist_array_get_size(node));
    plist_array_iter raw = nullptr;
    plist_array_new_iter(node, &raw);
    const std::unique_ptr<void, CFree> iter(raw);
    if (!iter) return std::nullopt;
    for (;;) {
      plist_t item = nullptr;
      plist_array_next_item(node, iter.get(), &item);
      if (item == nullptr) break;
      auto value = convert(item, depth);
      if (!value) return std::nullopt;
      items->push_back(std::move(*value));
    }
    return PropertyValue{std::move(items)};
  }

  std::optional<PropertyValue> dictionary(plist_t node, std::size_t depth) {
    auto entries = std::make_shared<PropertyDictionary>();
    plist_dict_iter raw = nullptr;
    plist_dict_new_iter(node, &raw);
    const std::unique_ptr<void, CFree> iter(raw);
    if (!iter) return std::nullopt;
    for (;;) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iter.get(), &rawKey, &item);
      const std::unique_ptr<char, CFree> key(rawKey);
      if (item == nullptr) break;
      if (!key || ++values_ > kMaxPropertyListValues) return std::nullopt;
      auto value = convert(item, depth);
      if (!value) return std::nullopt;
      // A key that appears twice keeps its last value.
      entries->insert_or_assign(std::string(key.get()), std::move(*value));
    }
    return PropertyValue{std::move(entries)};
  }

  std::size_t values_ = 0;
};

}  // namespace

std::optional<PropertyValue> parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListBytes) return std::nullopt;
  // The library gets its own NUL-terminated copy, so none of its string
  // routines can run past the end.
  const std::string copy(bytes);
  const auto length = static_cast<std::uint32_t>(copy.size());
  plist_t raw = nullptr;
  if (bytes.starts_with(kBinaryMagic)) {
    if (!BinaryChecker(bytes).sound()) return std::nullopt;
    plist_from_bin(copy.data(), length, &raw);
  } else {
    if (!xmlShapeIsSound(bytes)) return std::nullopt;
    plist_from_xml(copy.data(), length, &raw);
  }
  const PlistPtr root(raw);
  if (!root) return std::nullopt;
  return Converter().convert(root.get(), 0);
}

std::optional<PropertyValue> readPropertyListFile(const std::string& path) {
  const auto data = Data::dataWithContentsOfFile(path, kMaxPropertyListBytes);
  if (!data) return std::nullopt;
  return parsePropertyList(data->view());
}

}  // namespace platform
