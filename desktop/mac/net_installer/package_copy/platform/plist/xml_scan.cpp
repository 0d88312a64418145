#include "plist/xml_scan.h"

#include <cstddef>

#include "core/memory.h"
#include "plist/property_list.h"

namespace platform::plist {
namespace {

// The elements around a value: <plist>, and the value's own element inside
// the innermost container.
constexpr std::size_t kMaxElementDepth = kMaxPropertyListDepth + 2;
constexpr std::size_t kMaxElements = kMaxPropertyListValues + 1;  // + <plist>

// One pass over the markup, piece by piece.
class MarkupScan {
 public:
  explicit MarkupScan(std::string_view xml) : xml_(xml) {}

  bool run() {
    if (xml_.find('\0') != std::string_view::npos) return false;
    while ((at_ = xml_.find('<', at_)) != std::string_view::npos) {
      if (!addText(at_) || !skipMarkup()) return false;
      text_ = at_;
    }
    return addText(xml_.size());
  }

  std::size_t elements() const { return elements_; }

 private:
  // Moves past the piece of markup that starts at at_.
  bool skipMarkup() {
    const std::string_view rest = xml_.substr(at_);
    if (rest.starts_with("<?")) return skipPast("?>", at_ + 2);
    if (rest.starts_with("<!--")) return skipPast("-->", at_ + 4);
    if (rest.starts_with("<![CDATA[")) return skipPast("]]>", at_ + 9);
    if (rest.starts_with("<!DOCTYPE")) {
      const std::size_t stop = xml_.find_first_of("[>", at_ + 9);
      return stop != std::string_view::npos && skipPast(xml_[stop] == '[' ? "]>" : ">", stop);
    }
    if (rest.starts_with("<!")) return false;  // no other declaration belongs in a property list
    return tag();
  }

  // An opening, closing or empty-element tag.
  bool tag() {
    const std::size_t end = xml_.find_first_of("<>", at_ + 1);
    if (end == std::string_view::npos || xml_[end] != '>') return false;
    if (xml_[at_ + 1] == '/') {
      if (depth_ > 0) --depth_;
    } else {
      if (++elements_ > kMaxElements) return false;
      if (xml_[end - 1] != '/' && ++depth_ > kMaxElementDepth) return false;
    }
    at_ = end + 1;
    return true;
  }

  bool skipPast(std::string_view terminator, std::size_t from) {
    const std::size_t end = xml_.find(terminator, from);
    if (end == std::string_view::npos) return false;
    at_ = end + terminator.size();
    return true;
  }

  // Adds the cost of the run of character data from text_ to `end`.
  bool addText(std::size_t end) {
    const std::string_view run = xml_.substr(text_, end - text_);
    for (std::size_t amp = run.find('&'); amp != std::string_view::npos;
         amp = run.find('&', amp + 1)) {
      entityWork_ =
          core::saturatingAdd(entityWork_, std::uint64_t{run.size() - amp}, kMaxEntityWork + 1);
      if (entityWork_ > kMaxEntityWork) return false;
    }
    return true;
  }

  std::string_view xml_;
  std::size_t at_ = 0;
  std::size_t text_ = 0;  // where the current run of character data starts
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  std::uint64_t entityWork_ = 0;
};

}  // namespace

bool xmlMarkupIsSound(std::string_view xml, PropertyListCost* cost) {
  MarkupScan scan(xml);
  if (!scan.run()) return false;
  if (cost != nullptr) *cost = {scan.elements(), xml.size()};
  return true;
}

}  // namespace platform::plist
