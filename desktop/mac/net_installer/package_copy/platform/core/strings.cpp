#include "core/strings.h"

#include <cstring>

namespace platform::core {

namespace {

// Number of continuation bytes and the smallest code point a sequence led
// by `lead` may encode (anything below is an overlong form). Zero length
// for a byte that can't start a sequence.
struct Lead {
  int continuation;
  char32_t minimum;
};

Lead classify(unsigned char lead) {
  if (lead < 0x80) return {0, 0};
  if ((lead & 0xE0) == 0xC0) return {1, 0x80};
  if ((lead & 0xF0) == 0xE0) return {2, 0x800};
  if ((lead & 0xF8) == 0xF0) return {3, 0x10000};
  return {-1, 0};  // a continuation byte, or 0xF8..0xFF
}

// `path` with runs of slashes folded into one and a trailing slash removed,
// except when the whole path is the root.
std::string normalized(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// "\ooo": a backslash and the byte's three octal digits.
void appendOctalEscape(std::string& out, unsigned char c) {
  const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                        static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  out.append(octal, sizeof octal);
}

}  // namespace

std::size_t validUTF8SequenceAt(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  const std::size_t left = bytes.size() - at;
  const Lead lead = classify(*p);
  if (lead.continuation < 0) return 0;
  const auto length = static_cast<std::size_t>(lead.continuation) + 1;
  if (left < length) return 0;  // truncated
  // The lead byte's payload bits: 7, 5, 4 or 3 of them.
  char32_t code = *p & (length == 1 ? 0x7Fu : 0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3Fu);
  }
  if (code < lead.minimum) return 0;               // overlong
  if (code >= 0xD800 && code <= 0xDFFF) return 0;  // surrogate
  if (code > 0x10FFFF) return 0;
  return length;
}

bool isValidUTF8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = validUTF8SequenceAt(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::size_t appendEscapedAt(std::string& out, std::string_view bytes, std::size_t at,
                            Escaping escaping) {
  if (at >= bytes.size()) return 0;
  const auto c = static_cast<unsigned char>(bytes[at]);
  if (escaping == Escaping::unambiguous) {
    if (c == '\\') {
      out.append("\\\\");
      return 1;
    }
    if (c >= 0x80) {
      const std::size_t length = validUTF8SequenceAt(bytes, at);
      if (length != 0) {
        out.append(bytes.substr(at, length));
        return length;
      }
      appendOctalEscape(out, c);
      return 1;
    }
  }
  if (c < 0x20 || c == 0x7F) {
    appendOctalEscape(out, c);
    return 1;
  }
  out.push_back(static_cast<char>(c));
  return 1;
}

void appendEscaped(std::string& out, std::string_view bytes, Escaping escaping) {
  for (std::size_t at = 0; at < bytes.size();) at += appendEscapedAt(out, bytes, at, escaping);
}

std::optional<std::string> stringWithCString(const char* bytes, StringEncoding encoding) {
  if (bytes == nullptr) return std::nullopt;
  std::string_view text(bytes, std::strlen(bytes));
  switch (encoding) {
    case StringEncoding::utf8:
      if (!isValidUTF8(text)) return std::nullopt;
      return std::string(text);
  }
  return std::nullopt;
}

std::string stringByDeletingLastPathComponent(std::string_view path) {
  std::string p = normalized(path);
  if (p.empty() || p == "/") return p;
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};  // a bare name
  if (slash == 0) return "/";                 // a name in the root
  p.resize(slash);
  return p;
}

std::string lastPathComponent(std::string_view path) {
  std::string p = normalized(path);
  if (p.empty() || p == "/") return p;
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component) {
  if (path.empty()) return normalized(component);
  std::string joined(path);
  joined.push_back('/');
  joined.append(component);
  return normalized(joined);
}

std::string pathWithComponents(std::span<const std::string> components) {
  std::string path;
  for (const std::string& component : components) {
    if (component.empty()) continue;
    path = stringByAppendingPathComponent(path, component);
  }
  return path;
}

std::string fileSystemRepresentation(std::string_view path) { return std::string(path); }

}  // namespace platform::core
