#include "fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "fs/primitives.h"

namespace platform::fs::walk {

namespace {

constexpr std::size_t kListingBufferSize = 32 * 1024;
constexpr std::size_t kMostCounted = 64;

}  // namespace

std::size_t descriptorsLeft(std::size_t most) noexcept {
  std::array<core::Fd, kMostCounted> opened;
  most = std::min(most, kMostCounted);
  if (most == 0) return 0;
  opened[0].reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened[0]) return 0;
  std::size_t count = 1;
  while (count < most) {
    // With five slots free and `most` 8, the open and four duplicates succeed, the next duplicate
    // fails, and the result is 5.
    opened[count].reset(::fcntl(opened[0].get(), F_DUPFD_CLOEXEC, 0));
    if (!opened[count]) break;
    ++count;
  }
  return count;
}

bool Listing::fill(int fd) noexcept {
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) char[kListingBufferSize]);
    if (!buffer_) {
      error_ = ENOMEM;
      end_ = true;
      return false;
    }
  }
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer_.get(), kListingBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : 0;
      end_ = true;
      // Leaves no unread bytes, so later calls of next() stop at `end_` and error() keeps its
      // value.
      filled_ = at_ = 0;
      return false;
    }
    filled_ = static_cast<std::size_t>(n);
    at_ = 0;
    return true;
  }
}

core::Result<std::optional<Listing::Entry>> Listing::ended() const noexcept {
  if (error_ != 0) return core::SystemError{error_};
  return std::optional<Entry>();
}

core::Result<std::optional<Listing::Entry>> Listing::next(int fd) noexcept {
  if (drained_) {
    if (restAt_ >= rest_.size()) {
      error_ = pendingError_;
      return ended();
    }
    const auto type = static_cast<unsigned char>(rest_[restAt_]);
    const char* name = rest_.data() + restAt_ + 1;
    restAt_ += 1 + std::strlen(name) + 1;
    return std::optional<Entry>(Entry{name, type});
  }
  for (;;) {
    if (at_ >= filled_ && (end_ || !fill(fd))) return ended();
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at_);
    at_ += entry->d_reclen;
    if (fs::isDotOrDotDot(entry->d_name)) continue;
    return std::optional<Entry>(Entry{entry->d_name, entry->d_type});
  }
}

void Listing::drain(int fd) noexcept {
  if (drained_) return;
  std::vector<char> rest;
  std::size_t whole = 0;  // the bytes of the entries kept whole
  try {
    for (;;) {
      const core::Result<std::optional<Entry>> entry = next(fd);
      if (!entry || !*entry) break;
      const Entry& kept = **entry;
      rest.push_back(static_cast<char>(kept.type));
      rest.insert(rest.end(), kept.name, kept.name + std::strlen(kept.name) + 1);
      whole = rest.size();
    }
    pendingError_ = error_;
  } catch (const std::bad_alloc&) {
    // The chain drains without throwing (it may be reopening a level): the
    // listing's failure, met where the entries kept whole end. An entry
    // cut short (its type without its name) is dropped.
    rest.resize(whole);
    pendingError_ = ENOMEM;
  }
  rest_ = std::move(rest);
  restAt_ = 0;
  error_ = 0;
  drained_ = true;
  buffer_.reset();
  filled_ = at_ = 0;
}

void Listing::restart(int fd) noexcept {
  drained_ = false;
  rest_.clear();
  restAt_ = 0;
  ::lseek(fd, 0, SEEK_SET);
  // Drops records buffered before the seek, so the next call reads afresh; after a drain, fill()
  // allocates the buffer again.
  filled_ = at_ = 0;
  end_ = false;
  error_ = pendingError_ = 0;
}

DirectoryChain::DirectoryChain(std::size_t budget, int openFlags)
    : budget_(std::max(budget, kSmallestBudget)), openFlags_(openFlags) {
  levels_.emplace_back();
}

void DirectoryChain::anchor(int fd) { levels_.front().borrowed = fd; }

void DirectoryChain::push(std::string name, core::Fd fd) {
  Level level;
  level.name = std::move(name);
  // Asked before the move, which takes the descriptor out of `fd`.
  const bool opened = fd.valid();
  level.fd = std::move(fd);
  levels_.push_back(std::move(level));
  if (opened) ++open_;
  // With budget 2 and levels 1 and 2 open, pushing level 3 makes three, so level 2 is closed.
  if (open_ > budget_) closeShallowest();
}

void DirectoryChain::pop() noexcept {
  if (levels_.size() <= 1) return;
  if (levels_.back().fd) --open_;
  levels_.pop_back();
}

std::string DirectoryChain::relativePath(std::size_t level) const {
  std::string path;
  for (std::size_t i = 2; i <= level && i < levels_.size(); ++i) {
    if (!path.empty()) path += '/';
    path += levels_[i].name;
  }
  return path;
}

core::Result<int> DirectoryChain::fd(std::size_t level) noexcept {
  const int open = levels_[level].get();
  if (open >= 0) return open;
  return reopen(level);
}

// Level 1 stays open: it may have been reached through a link at the
// walk's root, which no reopening without following could find again. The
// identity a reopened level must have is that of the descriptor closed
// here, which is the one first opened there.
void DirectoryChain::closeShallowest() noexcept {
  // The upper bound leaves out the deepest level, whose descriptor is the one in use.
  for (std::size_t i = 2; i + 1 < levels_.size(); ++i) {
    Level& level = levels_[i];
    if (!level.fd) continue;
    struct stat st;
    if (::fstat(level.fd.get(), &st) != 0) continue;  // kept open: nothing to check it by
    level.identity = FileIdentity::of(st);
    // Must come before the reset, since draining reads through this descriptor. A level closed a
    // second time is already drained and keeps its place.
    level.listing.drain(level.fd.get());
    level.fd.reset();
    --open_;
    return;
  }
}

// Besides `target` itself, levels at distances growing geometrically
// above it (1, g, g^2, ..., up to half the way to the open ancestor) are
// kept open, as many as the budget allows: walking back up from there then
// reopens little, and a walk up a chain of any length costs a small factor
// over its length.
std::vector<std::size_t> DirectoryChain::keptDistances(std::size_t span) const {
  std::vector<std::size_t> kept;
  // One slot is set aside for the target; the comparison keeps the unsigned subtraction from
  // wrapping.
  const std::size_t spare = budget_ > open_ + 1 ? budget_ - open_ - 1 : 0;
  if (spare == 0 || span < 2) return kept;
  const double farthest = static_cast<double>(span) / 2;
  // With spare 5 and span 20, farthest is 10 and the fourth root of 10 is below 2, so the ratio is
  // 2 and the distances are 1, 2, 4, 8. A spare of 1 would make the exponent divide by zero.
  const double ratio =
      spare > 1 ? std::max(2.0, std::pow(farthest, 1.0 / static_cast<double>(spare - 1))) : 2.0;
  double distance = 1;
  while (kept.size() < spare && distance <= farthest) {
    const auto d = static_cast<std::size_t>(distance);
    // Keeps the list strictly ascending, as the binary search in reopen() requires.
    if (kept.empty() || d > kept.back()) kept.push_back(d);
    distance *= ratio;
  }
  return kept;
}

// The error `errnum` of reopening `level`, placed there. The chain's
// calls don't throw, so the path that runs out of memory is left empty.
core::SystemError DirectoryChain::reopenFailure(int errnum, std::size_t level) const noexcept {
  core::SystemError error{errnum};
  try {
    error.path = relativePath(level);
  } catch (const std::bad_alloc&) {
  }
  return error;
}

core::Result<int> DirectoryChain::reopen(std::size_t target) noexcept {
  while (open_ >= budget_) {
    const std::size_t before = open_;
    closeShallowest();
    if (open_ == before) break;
  }
  std::size_t from = target - 1;
  while (levels_[from].get() < 0) --from;  // the anchor is always open
  std::vector<std::size_t> kept;
  try {
    kept = keptDistances(target - from);
  } catch (const std::bad_alloc&) {
    kept.clear();  // then only the target is kept: the reopening does without
  }

  core::Fd walking;
  int at = levels_[from].get();
  for (std::size_t i = from + 1; i <= target; ++i) {
    Level& level = levels_[i];
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    core::Result<core::Fd> opened = core::openAt(at, level.name.c_str(), flags | openFlags_);
    if (!opened) return reopenFailure(opened.errnum(), i);
    core::Fd next = std::move(opened).value();
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return reopenFailure(errno, i);
    if (FileIdentity::of(st) != level.identity) return reopenFailure(ESTALE, i);
    const std::size_t distance = target - i;
    if (distance == 0 || std::binary_search(kept.begin(), kept.end(), distance)) {
      level.fd = std::move(next);
      ++open_;
      at = level.fd.get();
    } else {
      walking = std::move(next);
      at = walking.get();
    }
  }
  return levels_[target].fd.get();
}

}  // namespace platform::fs::walk
