// The directories a copy is inside, from the root down to the current one:
// one stack of levels, each with both sides' descriptors, the source's
// listing, what the directory's clean-up needs and the callback paths at
// it. Levels are pushed and popped here alone, so the two sides never get
// out of step. Each side is a walk::DirectoryChain, which keeps its open
// descriptors within a budget whatever the depth.
#ifndef PACKAGE_COPY_PLATFORM_COPY_LEVELS_H_
#define PACKAGE_COPY_PLATFORM_COPY_LEVELS_H_

#include <sys/stat.h>

#include <cstddef>
#include <vector>

#include "copy/reporter.h"
#include "copy/types.h"
#include "core/fd.h"
#include "fs/walk.h"

namespace platform::copy {

class Levels {
 public:
  // One directory being copied.
  struct Level {
    // Its clean-up: the final metadata, after its entries.
    struct stat source {};    // the source directory as it was opened
    Acls acls;                // the source's ACLs
    ItemState state;          // what the new directory is now
    ItemPaths::Mark paths;    // the callback paths at it
    bool entriesLeft = true;  // entries still to copy
    bool cleanUp = true;      // false once nothing more may be done in it
  };

  // `budget`: directory levels each side keeps open at once.
  explicit Levels(std::size_t budget);
  // Another budget, before the first push.
  void setBudget(std::size_t budget);
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;

  // The directories that hold the roots of both sides; the caller keeps
  // them open while the levels are used.
  void anchor(int sourceParent, int destinationParent);

  // A new current level: the directory `sourceName` of the current source
  // directory, open at `source`, copied to `destinationName`, open at
  // `destination`.
  void push(Level level, const char* sourceName, core::Fd source, const char* destinationName,
            core::Fd destination);
  // Leaves the current level.
  void pop() noexcept;

  bool empty() const noexcept { return levels_.empty(); }
  Level& current() { return levels_.back(); }

  // The current level's directories, reopened if they were closed (see
  // fs/walk.h), and its listing.
  fs::walk::Borrowed source() noexcept { return source_.deepest(); }
  fs::walk::Borrowed destination() noexcept { return destination_.deepest(); }
  fs::walk::Listing& listing() { return source_.deepestListing(); }

 private:
  fs::walk::DirectoryChain source_;
  fs::walk::DirectoryChain destination_;
  std::vector<Level> levels_;
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_LEVELS_H_
