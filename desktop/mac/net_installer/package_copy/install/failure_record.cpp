#include "install/failure_record.h"

#include <cerrno>
#include <new>
#include <vector>

#include "core/error.h"
#include "core/proc.h"
#include "core/strings.h"
#include "log/system_log.h"

namespace package_copy {

namespace {

// A path as the record writes it, one piece per character or escape, so
// that a cut never splits one.
std::vector<std::string> renderedPieces(std::string_view path) {
  std::vector<std::string> pieces;
  pieces.reserve(path.size());
  for (std::size_t at = 0; at < path.size();) {
    std::string piece;
    at += platform::core::appendEscapedAt(piece, path, at, platform::core::Escaping::unambiguous);
    pieces.push_back(std::move(piece));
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

// The record HEAD FIRST MIDDLE SECOND TAIL, the two paths sharing what
// the fixed texts leave of the bound: each gets half, and what one leaves
// of its half goes to the other. Without a second path, no MIDDLE either.
std::string composed(std::string_view head, std::string_view first, std::string_view middle,
                     std::string_view second, std::string_view tail, bool withSecond) {
  const std::size_t fixed = head.size() + tail.size() + (withSecond ? middle.size() : 0);
  const std::size_t budget = kMaxFailureRecordSize > fixed ? kMaxFailureRecordSize - fixed : 0;
  const std::vector<std::string> one = renderedPieces(first);
  const std::vector<std::string> two = renderedPieces(second);
  std::size_t firstBudget = budget;
  std::size_t secondBudget = 0;
  if (withSecond) {
    const std::size_t firstLength = renderedLength(one);
    const std::size_t secondLength = renderedLength(two);
    const std::size_t half = budget / 2;
    if (firstLength <= half) {
      firstBudget = firstLength;
    } else if (secondLength <= budget - half) {
      firstBudget = budget - secondLength;
    } else {
      firstBudget = half;
    }
    secondBudget = budget - firstBudget;
  }
  std::string record;
  record.reserve(kMaxFailureRecordSize);
  record.append(head).append(fitPath(one, firstBudget));
  if (withSecond) record.append(middle).append(fitPath(two, secondBudget));
  record.append(tail);
  return record;
}

}  // namespace

std::string failureRecord(const Failure& failure) {
  using platform::fs::Overlap;
  switch (failure.overlap) {
    case Overlap::destinationInsideSource:
      return composed("overlap check failed: DESTINATION ", failure.error.path,
                      " lies inside SOURCE ", failure.error.sourcePath, "", true);
    case Overlap::sourceInsideDestination:
      return composed("overlap check failed: SOURCE ", failure.error.sourcePath,
                      " lies inside DESTINATION ", failure.error.path, "", true);
    case Overlap::same:
      return composed("overlap check failed: DESTINATION ", failure.error.path, " is SOURCE ",
                      failure.error.sourcePath, "", true);
    case Overlap::apart:
      break;
  }
  const std::string head = std::string(stepName(failure.step)) + " failed at ";
  const bool withSource = !failure.error.sourcePath.empty();
  // The one errno the tool's steps end with where /proc is not mounted and
  // no system call could stand in for it says so.
  const std::string_view needsProc =
      failure.error.errnum == platform::core::kNeedsProc ? ", /proc is needed" : "";
  const std::string tail =
      std::string(withSource ? ")" : "") + ": " + platform::core::errorText(failure.error.errnum) +
      std::string(needsProc) + " (" + std::to_string(failure.error.errnum) + ")";
  return composed(head, failure.error.path, " (from ", failure.error.sourcePath, tail, withSource);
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
