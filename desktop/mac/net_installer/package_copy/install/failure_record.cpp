#include "install/failure_record.h"

#include <cerrno>
#include <new>
#include <vector>

#include "core/error.h"
#include "core/proc.h"
#include "log/system_log.h"

namespace package_copy {

namespace {

// The length of the UTF-8 sequence that starts at `at`, when it is a valid
// one (shortest form, no surrogates, at most U+10FFFF); 0 otherwise.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// A path as the record writes it, one piece per character or escape, so
// that a cut never splits one.
std::vector<std::string> renderedPieces(std::string_view path) {
  std::vector<std::string> pieces;
  pieces.reserve(path.size());
  for (std::size_t at = 0; at < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[at]);
    if (c == '\\') {
      pieces.emplace_back("\\\\");
      ++at;
    } else if (c >= 0x20 && c < 0x7F) {
      pieces.emplace_back(1, static_cast<char>(c));
      ++at;
    } else if (const std::size_t length = c >= 0x80 ? utf8SequenceAt(path, at) : 0) {
      pieces.emplace_back(path.substr(at, length));
      at += length;
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
      pieces.emplace_back(octal, sizeof octal);
      ++at;
    }
  }
  return pieces;
}

std::size_t renderedLength(const std::vector<std::string>& pieces) {
  std::size_t length = 0;
  for (const std::string& piece : pieces) length += piece.size();
  return length;
}

std::string cutMarker(std::size_t cut) { return "[..." + std::to_string(cut) + " bytes cut...]"; }

// The rendered path in at most `budget` bytes: whole, or its head and tail
// around a marker that says how many bytes are left out.
std::string fitPath(const std::vector<std::string>& pieces, std::size_t budget) {
  const std::size_t whole = renderedLength(pieces);
  std::string out;
  if (whole <= budget) {
    out.reserve(whole);
    for (const std::string& piece : pieces) out += piece;
    return out;
  }
  // The marker's length with the most digits the count can have.
  const std::size_t marker = cutMarker(whole).size();
  const std::size_t keep = budget > marker ? budget - marker : 0;
  std::size_t head = 0, headBytes = 0;
  while (head < pieces.size() && headBytes + pieces[head].size() <= keep / 2)
    headBytes += pieces[head++].size();
  std::size_t tail = pieces.size(), tailBytes = 0;
  while (tail > head && headBytes + tailBytes + pieces[tail - 1].size() <= keep)
    tailBytes += pieces[--tail].size();
  for (std::size_t i = 0; i < head; ++i) out += pieces[i];
  out += cutMarker(whole - headBytes - tailBytes);
  for (std::size_t i = tail; i < pieces.size(); ++i) out += pieces[i];
  return out;
}

}  // namespace

std::string failureRecord(const Failure& failure) {
  const std::string_view step = stepName(failure.step);
  // The one errno the tool's steps end with where /proc is not mounted and
  // no system call could stand in for it says so.
  const std::string_view needsProc =
      failure.errnum == platform::core::kNeedsProc ? ", /proc is needed" : "";
  const std::string tail = ": " + platform::core::errorText(failure.errnum) +
                           std::string(needsProc) + " (" + std::to_string(failure.errnum) + ")";
  const bool withSource = !failure.sourcePath.empty();
  const std::string_view at = " failed at ";
  const std::string_view from = " (from ";

  const std::size_t fixed =
      step.size() + at.size() + tail.size() + (withSource ? from.size() + 1 : 0);
  const std::size_t budget = kMaxFailureRecordSize > fixed ? kMaxFailureRecordSize - fixed : 0;

  const std::vector<std::string> path = renderedPieces(failure.path);
  const std::vector<std::string> source = renderedPieces(failure.sourcePath);
  // Two paths share the budget: each gets half, and what one leaves of its
  // half goes to the other.
  std::size_t pathBudget = budget;
  std::size_t sourceBudget = 0;
  if (withSource) {
    const std::size_t pathLength = renderedLength(path);
    const std::size_t sourceLength = renderedLength(source);
    const std::size_t half = budget / 2;
    if (pathLength <= half) {
      pathBudget = pathLength;
    } else if (sourceLength <= budget - half) {
      pathBudget = budget - sourceLength;
    } else {
      pathBudget = half;
    }
    sourceBudget = budget - pathBudget;
  }

  std::string record;
  record.reserve(kMaxFailureRecordSize);
  record.append(step).append(at).append(fitPath(path, pathBudget));
  if (withSource) record.append(from).append(fitPath(source, sourceBudget)).append(")");
  record.append(tail);
  return record;
}

void reportFailure(const Failure& failure) noexcept {
  try {
    platform::log::sendSystemLogRecord(failureRecord(failure));
  } catch (const std::bad_alloc&) {
    // Nothing may be allocated now: the step's name is static text.
    const std::string_view step = stepName(failure.step);
    char fixed[64] = {};
    const std::string_view suffix = " failed (no memory for the record)";
    std::size_t n = 0;
    for (char c : step) fixed[n++] = c;
    for (char c : suffix) fixed[n++] = c;
    platform::log::sendSystemLogRecord(std::string_view(fixed, n));
  }
}

}  // namespace package_copy
