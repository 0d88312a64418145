// Strings and path arithmetic. Strings are std::string holding UTF-8 text;
// paths are strings whose bytes are handed to the kernel unchanged.
#ifndef PACKAGE_COPY_PLATFORM_CORE_STRINGS_H_
#define PACKAGE_COPY_PLATFORM_CORE_STRINGS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::core {

enum class StringEncoding { utf8 = 4 };

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `bytes[at]`
// (1 to 4, by the rules of isValidUTF8), or 0 when none starts there.
std::size_t validUTF8SequenceAt(std::string_view bytes, std::size_t at);

// How a message that must stay one line writes bytes it was handed.
enum class Escaping {
  // A control byte (0x00..0x1F, 0x7F) as "\ooo", three octal digits; every
  // other byte as it is, so text without control bytes is unchanged.
  controls,
  // Also a backslash as "\\" and a byte that is not part of valid UTF-8
  // as "\ooo": every byte of the original can be read back.
  unambiguous,
};

// Appends to `out` the escaped form of what starts at `bytes[at]` (one
// byte, or with Escaping::unambiguous one whole UTF-8 character) and
// returns how many bytes of `bytes` it stands for: at least 1 while `at`
// is inside `bytes`, so a cut between two pieces never splits a
// character or an escape.
std::size_t appendEscapedAt(std::string& out, std::string_view bytes, std::size_t at,
                            Escaping escaping);

// Appends all of `bytes` to `out`, escaped.
void appendEscaped(std::string& out, std::string_view bytes, Escaping escaping);

// The text of a NUL-terminated byte string in `encoding`; absent when
// `bytes` is null or is not valid in that encoding.
std::optional<std::string> stringWithCString(const char* bytes, StringEncoding encoding);

// Path arithmetic with Foundation's semantics: repeated slashes count as
// one, a trailing slash is ignored (except for the root itself), "/" is the
// root, and a bare name has an empty parent. Results come out in that
// standard form: runs of slashes folded into one, no trailing slash except
// on "/" itself ("/a//b/c/" -> parent "/a/b").
//   stringByDeletingLastPathComponent: "/a/b" -> "/a", "/a/b/" -> "/a",
//     "/a" -> "/", "/" -> "/", "a" -> "", "" -> "".
//   lastPathComponent: "/a/b" -> "b", "/a/b/" -> "b", "/" -> "/", "" -> "".
//   stringByAppendingPathComponent: ("/a", "b") -> "/a/b",
//     ("/a/", "b") -> "/a/b", ("/", "b") -> "/b", ("", "b") -> "b".
//   pathWithComponents: joins with single slashes; a leading "/" component
//     makes the path absolute; empty components are skipped, so
//     {"", "b"} -> "b" and {"a", ""} -> "a" (no trailing slash).
std::string stringByDeletingLastPathComponent(std::string_view path);
std::string lastPathComponent(std::string_view path);
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
std::string pathWithComponents(std::span<const std::string> components);

// The bytes to hand to the file system for `path`: on Linux the UTF-8
// bytes themselves, unchanged (trailing slashes included).
std::string fileSystemRepresentation(std::string_view path);

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_STRINGS_H_
