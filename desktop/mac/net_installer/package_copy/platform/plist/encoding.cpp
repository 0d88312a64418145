#include "plist/encoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::plist {
namespace {

// What is no text this reader takes, or more than it may grow to.
const core::SystemError kNotText{EINVAL};

enum class ByteOrder { big, little };

// How the document's code units are laid out, before anything is decoded.
struct Form {
  std::size_t markLength = 0;  // the byte-order mark's bytes; 0 without one
  std::size_t unitWidth = 1;   // bytes per code unit: 1, 2 or 4
  ByteOrder order = ByteOrder::big;
};

constexpr bool isXmlSpace(std::uint32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The form that a byte-order mark gives, or else the one that the NUL
// bytes of the first character show (XML 1.0, appendix F). Anything else
// reads as one byte per unit.
Form detectForm(std::string_view bytes) {
  const auto byte = [&](std::size_t i) {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : -1;
  };
  const std::array<int, 4> b = {byte(0), byte(1), byte(2), byte(3)};
  using A = std::array<int, 4>;
  if (b == A{0x00, 0x00, 0xFE, 0xFF}) return {4, 4, ByteOrder::big};
  if (b == A{0xFF, 0xFE, 0x00, 0x00}) return {4, 4, ByteOrder::little};
  if (b[0] == 0xFE && b[1] == 0xFF) return {2, 2, ByteOrder::big};
  if (b[0] == 0xFF && b[1] == 0xFE) return {2, 2, ByteOrder::little};
  if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {3, 1, ByteOrder::big};
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] > 0) return {0, 4, ByteOrder::big};
  if (b[0] > 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return {0, 4, ByteOrder::little};
  if (b[0] == 0 && b[1] > 0) return {0, 2, ByteOrder::big};
  if (b[0] > 0 && b[1] == 0) return {0, 2, ByteOrder::little};
  return {};
}

// iconv's name of a form of two or four bytes per unit.
const char* unicodeName(const Form& form) {
  if (form.unitWidth == 4) return form.order == ByteOrder::big ? "UTF-32BE" : "UTF-32LE";
  return form.order == ByteOrder::big ? "UTF-16BE" : "UTF-16LE";
}

// The start of `body` from its first character that is no white space, as
// one char per code unit (units beyond ASCII become 0x80), at most enough
// for any XML declaration.
std::string declarationText(std::string_view body, const Form& form) {
  constexpr std::size_t kMaxDeclarationUnits = 1024;
  const std::size_t units = body.size() / form.unitWidth;
  const auto unit = [&](std::size_t i) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < form.unitWidth; ++k) {
      const std::size_t at = form.order == ByteOrder::big ? k : form.unitWidth - 1 - k;
      value = (value << 8) | static_cast<unsigned char>(body[i * form.unitWidth + at]);
    }
    return value;
  };
  std::size_t i = 0;
  while (i < units && isXmlSpace(unit(i))) ++i;
  std::string text;
  for (; i < units && text.size() < kMaxDeclarationUnits; ++i) {
    const std::uint32_t c = unit(i);
    text += static_cast<char>(c < 0x80 ? c : 0x80);
  }
  return text;
}

bool isEncodingName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto other = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  };
  if (name.empty() || name.size() > 64 || !letter(name[0])) return false;
  for (char c : name) {
    if (!other(c)) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Where the value of the encoding pseudo-attribute lies.
struct Span {
  std::size_t start = 0;
  std::size_t length = 0;
};

// The encoding value of the XML declaration that `text` starts with;
// absent when it starts with none, the declaration names no encoding, or
// its pseudo-attributes can't be read.
std::optional<Span> declaredEncoding(std::string_view text) {
  if (!text.starts_with("<?xml") || text.size() < 6 ||
      !isXmlSpace(static_cast<unsigned char>(text[5])))
    return std::nullopt;
  const std::string_view declaration = text.substr(0, text.find("?>"));
  std::size_t at = 5;
  const auto skipSpace = [&] {
    while (at < declaration.size() && isXmlSpace(static_cast<unsigned char>(declaration[at]))) ++at;
  };
  for (;;) {
    skipSpace();
    const std::size_t nameStart = at;
    while (at < declaration.size() && declaration[at] >= 'a' && declaration[at] <= 'z') ++at;
    const std::string_view name = declaration.substr(nameStart, at - nameStart);
    skipSpace();
    if (name.empty() || at == declaration.size() || declaration[at] != '=') return std::nullopt;
    ++at;
    skipSpace();
    if (at == declaration.size() || (declaration[at] != '"' && declaration[at] != '\''))
      return std::nullopt;
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == "encoding") return Span{at + 1, close - at - 1};
    at = close + 1;
  }
}

// `input` converted from `from` to UTF-8; EINVAL when iconv doesn't know
// the encoding, the input isn't valid in it, or the output would exceed
// `maxBytes`; the system's error when the converter can't be opened.
core::Result<std::string> convert(std::string_view input, const std::string& from,
                                  std::size_t maxBytes) {
  const iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // EINVAL: iconv doesn't know the encoding. Anything else is the system's.
    const int error = errno;
    return error != 0 ? core::SystemError{error} : kNotText;
  }
  const std::unique_ptr<void, int (*)(iconv_t)> owner(cd, ::iconv_close);
  std::string output;
  std::array<char, 64 * 1024> buffer;
  char* in = const_cast<char*>(input.data());  // iconv's signature; it only reads
  std::size_t inLeft = input.size();
  for (;;) {
    char* out = buffer.data();
    std::size_t outLeft = buffer.size();
    // Once the input is used up, a call without input ends any shift state.
    const bool ending = inLeft == 0;
    const std::size_t done = ending ? ::iconv(cd, nullptr, nullptr, &out, &outLeft)
                                    : ::iconv(cd, &in, &inLeft, &out, &outLeft);
    const bool full = done == static_cast<std::size_t>(-1) && errno == E2BIG;
    if (done == static_cast<std::size_t>(-1) && !full) return kNotText;
    const auto produced = static_cast<std::size_t>(out - buffer.data());
    if (produced > maxBytes - output.size()) return kNotText;
    output.append(buffer.data(), produced);
    if (ending && !full) return output;
  }
}

// The iconv name of the encoding of `body`, which has the form `form`; empty
// when the text is UTF-8 already; absent when it names no usable encoding.
std::optional<std::string> sourceEncoding(std::string_view body, const Form& form) {
  if (form.markLength > 0) return form.unitWidth > 1 ? unicodeName(form) : "";
  const std::string text = declarationText(body, form);
  const auto span = declaredEncoding(text);
  if (!span) return form.unitWidth > 1 ? std::nullopt : std::optional<std::string>("");
  const std::string name = text.substr(span->start, span->length);
  if (!isEncodingName(name)) return std::nullopt;
  if (form.unitWidth > 1) {
    for (const char* orderless :
         {"UTF-16", "UTF-32", "UCS-2", "UCS-4", "ISO-10646-UCS-2", "ISO-10646-UCS-4"}) {
      if (equalsIgnoringCase(name, orderless)) return unicodeName(form);
    }
    return name;
  }
  return equalsIgnoringCase(name, "UTF-8") ? "" : name;
}

// Rewrites the encoding that the declaration of the converted `text` names
// as UTF-8. False when there is no such declaration though the one read
// before the conversion named the encoding: the text was in another one.
bool rewriteDeclaration(std::string& text, const Form& form) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  const auto span = start == std::string::npos
                        ? std::nullopt
                        : declaredEncoding(std::string_view(text).substr(start));
  if (!span) return form.markLength > 0;
  text.replace(start + span->start, span->length, "UTF-8");
  return true;
}

}  // namespace

core::Result<std::string> xmlTextAsUtf8(std::string_view bytes, std::size_t maxBytes) {
  const Form form = detectForm(bytes);
  const std::string_view body = bytes.substr(form.markLength);
  const auto from = sourceEncoding(body, form);
  if (!from) return kNotText;
  if (from->empty()) {
    if (body.size() > maxBytes) return kNotText;
    return std::string(body);
  }
  core::Result<std::string> text = convert(body, *from, maxBytes);
  if (!text) return text;
  if (!rewriteDeclaration(*text, form) || text->size() > maxBytes) return kNotText;
  return text;
}

}  // namespace platform::plist
