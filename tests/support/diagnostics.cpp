/*
 * Matches text against expected diagnostic lines in one left-to-right pass, and builds strings for
 * such checks. A cursor holds the position; each matching step moves it only on success, so a
 * chain of steps joined by && stops at the first piece that does not fit. The position then tells
 * the failure message where that piece begins. Nothing is skipped or searched for, so extra text
 * before, between or after the lines fails the match.
 */
#include "support/diagnostics.h"

#include <cstring>

namespace testing_support {

namespace {

// Reads `text` from a position on; each step consumes what it matches and
// reports whether it did.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool atEnd() const { return at_ == text_.size(); }

  bool literal(std::string_view expected) {
    // Near the end substr yields a shorter piece, which compares unequal; at_ never passes the
    // size, so substr does not throw.
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  // Exactly `count` digits, or one or more when `count` is 0.
  bool digits(std::size_t count) {
    std::size_t end = at_;
    // With a count of 4, "12345/" yields "1234" and the literal "/" that follows then fails on the
    // "5", so a longer number is refused too.
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9' &&
           (count == 0 || end - at_ < count)) {
      ++end;
    }
    if (end == at_ || (count != 0 && end - at_ != count)) return false;
    at_ = end;
    return true;
  }
  // A source file name up to the '(' that follows it, ending in ".cpp".
  bool sourceName() {
    // Stopping at a line feed as well keeps a name from running into the next line.
    const std::size_t open = text_.find_first_of("(\n", at_);
    if (open == std::string_view::npos || text_[open] != '(') return false;
    const std::string_view name = text_.substr(at_, open - at_);
    // A bare ".cpp" is refused: at least one character must precede the suffix.
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".cpp") return false;
    at_ = open;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

::testing::AssertionResult isDiagnosticLines(std::string_view text,
                                             const std::vector<std::string>& messages,
                                             std::string_view file) {
  Cursor cursor(text);
  for (std::size_t line = 0; line < messages.size(); ++line) {
    const std::size_t start = cursor.at();
    const bool prefix = cursor.literal("[") && cursor.digits(4) && cursor.literal("/") &&
                        cursor.digits(6) && cursor.literal(".") && cursor.digits(6) &&
                        cursor.literal(":ERROR:") &&
                        (file.empty() ? cursor.sourceName() : cursor.literal(file)) &&
                        cursor.literal("(") && cursor.digits(0) && cursor.literal(")] ");
    if (!prefix) {
      return ::testing::AssertionFailure()
             << "line " << line + 1 << " (byte " << start << ") has no diagnostic prefix near byte "
             << cursor.at() << " in:\n"
             << text;
    }
    // The message is compared byte for byte, its closing newline included, so the next prefix must
    // start right after it.
    if (!cursor.literal(messages[line])) {
      return ::testing::AssertionFailure()
             << "line " << line + 1 << " (byte " << start << ") is not followed by the message\n  "
             << messages[line] << "in:\n"
             << text;
    }
  }
  // With no messages expected, only empty text passes.
  if (!cursor.atEnd()) {
    return ::testing::AssertionFailure()
           << "more than " << messages.size() << " line(s), from byte " << cursor.at() << " in:\n"
           << text;
  }
  return ::testing::AssertionSuccess();
}

std::string setxattrMessage(const std::string& name, const std::string& target, int errnum) {
  return "setxattr " + name + " on file " + target + ": " + std::strerror(errnum) + " (" +
         std::to_string(errnum) + ")\n";
}

// The embedded line has the shape the prefix check accepts (4, 6 and 6 digits, a .cpp name, a
// number), so written with raw line feeds it would stand as a line of its own.
ForgedLineName forgedLineName() {
  const std::string line =
      "[0101/000000.000000:ERROR:attribute_writer.cpp(16)] setxattr partner-content on file "
      "/forged: Permission denied (13)";
  return {"x\n" + line + "\n.app", "x\\012" + line + "\\012.app"};
}

}  // namespace testing_support
