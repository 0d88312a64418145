// The walk of a tree, as the copy and the removal do it: iterative, with
// an explicit stack of directories and a budget of open descriptors that
// holds whatever the depth. A walk takes its budget from the descriptors
// the process has left when it starts (descriptorsLeft), up to a cap of
// its own, and does not start with fewer than kFewestDescriptors.
//
// Listing: one directory's entries in its own order, read with getdents64
// while the directory is open; when its descriptor must close, what is
// left of the listing is read into memory first.
//
// DirectoryChain: the directories from the walk's anchor down to the
// current one. Each level is named by its entry in the level above and
// keeps the device and inode of the directory first opened there. When more levels
// are open than the budget allows, the shallowest one is closed (never the
// anchor, the first level or the deepest). A closed level that is needed
// again is reopened from its nearest open ancestor, component by
// component, with O_NOFOLLOW | O_DIRECTORY, and each component must be
// the directory first opened there: one that is not (moved, swapped for
// another) is ESTALE, and nothing is done in it.
//
// Errors are returned as values (primitives.h), never left in errno.
#ifndef PACKAGE_COPY_PLATFORM_FS_WALK_H_
#define PACKAGE_COPY_PLATFORM_FS_WALK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "fs/entry.h"

namespace platform::fs::walk {

// The fewest levels a DirectoryChain keeps open: the first and the deepest.
inline constexpr std::size_t kSmallestBudget = 2;

// The fewest descriptors a walk starts with: what a copy needs at the
// least, its two chains at their smallest budget, the two directories they
// hang from, and the item being made, open on each side. The removal asks
// for as many, counting the directory it is handed (which its caller holds
// open, where the copy opens its own): in an install the removal of the
// installed copy is followed by the copy of the new one, and a removal
// that its copy could not follow would leave the application removed and
// not installed.
inline constexpr std::size_t kFewestDescriptors = 2 * kSmallestBudget + 4;

// How many more descriptors the process can open now: what is left of
// RLIMIT_NOFILE, less what is open already. Counted up to `most` (64 at
// the most) by opening that many, an O_PATH descriptor of "/" and
// duplicates of it, and closing them again.
std::size_t descriptorsLeft(std::size_t most) noexcept;

class Listing {
 public:
  struct Entry {
    const char* name;    // valid until the next call of next(), drain() or restart()
    unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system gives none
  };

  // The next entry of the directory open at `fd` ("." and ".." left out),
  // none at the end, or the error of a failed read (which every later call
  // gives again, until a restart). Once drained, `fd` is not used.
  core::Result<std::optional<Entry>> next(int fd) noexcept;

  // Reads every entry not yet returned into memory, so that the directory
  // can be closed. A failure met doing so is next()'s error once those
  // entries are used.
  void drain(int fd) noexcept;
  // Starts over from the first entry; needs the directory open at `fd`.
  void restart(int fd) noexcept;

 private:
  bool fill(int fd) noexcept;
  // What next() gives once no entry is left.
  core::Result<std::optional<Entry>> ended() const noexcept;

  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;  // bytes of getdents64 records in buffer_
  std::size_t at_ = 0;      // offset of the next one
  bool end_ = false;        // the directory has no more to give
  int error_ = 0;
  int pendingError_ = 0;  // a failure met while draining
  bool drained_ = false;
  std::vector<char> rest_;  // drained entries: type byte, name, NUL
  std::size_t restAt_ = 0;
};

class DirectoryChain {
 public:
  // `budget`: how many levels below the anchor may be open at once (at
  // least kSmallestBudget). Reopening a level takes one descriptor more for
  // a moment, and a level above the deepest reopened with the smallest
  // budget stays open besides until the next push or pop. `openFlags`: those a reopened level is
  // opened with, besides O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC (O_NOATIME only where the kernel
  // grants it, as core::openAt does).
  DirectoryChain(std::size_t budget, int openFlags);

  // The anchor, level 0: the directory that holds the walk's root, never
  // closed. The caller keeps `fd` open for as long as the chain is used.
  void anchor(int fd);

  // A new deepest level: the directory `name` of the current deepest one,
  // open at `fd`. Then levels beyond the budget are closed (their device
  // and inode recorded, their listings drained), the one just left among
  // them.
  void push(std::string name, core::Fd fd);
  // Drops the deepest level.
  void pop() noexcept;
  // Levels below the anchor.
  std::size_t depth() const noexcept { return levels_.size() - 1; }

  // The descriptor of `level` (0 is the anchor), reopened if it was
  // closed, lent to the caller until the chain next changes; or why it
  // can't be had (ESTALE: not the directory first opened there), the
  // error's path naming the level that could not be reopened (the one
  // asked for, or one on the way to it) as relativePath does (empty when
  // memory for it ran out).
  core::Result<int> fd(std::size_t level) noexcept;
  core::Result<int> deepest() noexcept { return fd(depth()); }
  // The listing kept with the deepest level.
  Listing& deepestListing() { return levels_.back().listing; }
  const std::string& name(std::size_t level) const { return levels_[level].name; }
  // The path of `level` from the walk's root (level 1): the names of the
  // levels below the root down to `level`, joined by "/"; empty for the
  // root (and the anchor). Made on each call, for reports of where a walk
  // stopped; may throw std::bad_alloc.
  std::string relativePath(std::size_t level) const;

 private:
  struct Level {
    std::string name;
    FileIdentity identity;  // checked when the level is reopened
    core::Fd fd;
    int borrowed = -1;  // the anchor's descriptor when the caller owns it
    Listing listing;
    int get() const { return fd ? fd.get() : borrowed; }
  };

  void closeShallowest() noexcept;
  core::Result<int> reopen(std::size_t level) noexcept;
  core::SystemError reopenFailure(int errnum, std::size_t level) const noexcept;
  std::vector<std::size_t> keptDistances(std::size_t span) const;

  std::size_t budget_;
  int openFlags_;
  std::size_t open_ = 0;  // open levels below the anchor
  std::vector<Level> levels_;
};

}  // namespace platform::fs::walk

#endif  // PACKAGE_COPY_PLATFORM_FS_WALK_H_
