// The directories a copy is inside, from the root down to the current one:
// one stack of levels, each with both sides' descriptors, the source's
// listing and what the directory's clean-up needs, and the callback paths
// of the current item. Levels and names are pushed and popped here alone,
// so the two sides and the paths never get out of step. Each side is a
// fs::walk::DirectoryChain, which keeps its open descriptors within a budget
// whatever the depth.
#ifndef PACKAGE_COPY_PLATFORM_COPY_LEVELS_H_
#define PACKAGE_COPY_PLATFORM_COPY_LEVELS_H_

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copy/types.h"
#include "core/fd.h"
#include "fs/walk.h"

namespace platform::copy {

// The paths the callback is given: the current item's on both sides,
// built up one component at a time from copyfile's arguments. A mark taken
// at a directory restores both to it. Kept by Levels, read by the
// reporter.
class ItemPaths {
 public:
  struct Mark {
    std::size_t source = 0;
    std::size_t destination = 0;
  };

  ItemPaths(std::string from, std::string to)
      : source_(std::move(from)), destination_(std::move(to)) {}

  // Appends "/name" to both: an entry has the same name on both sides.
  void push(const char* name);
  Mark mark() const { return {source_.size(), destination_.size()}; }
  void restore(Mark mark) {
    source_.resize(mark.source);
    destination_.resize(mark.destination);
  }
  const char* source() const { return source_.c_str(); }
  const char* destination() const { return destination_.c_str(); }

 private:
  std::string source_;
  std::string destination_;
};

class Levels {
 public:
  // One directory being copied.
  struct Level {
    // Its clean-up: the final metadata, after its entries.
    struct stat source {};           // the source directory as it was opened
    Acls acls;                       // the source's ACLs
    ItemState state;                 // what the new directory is now
    std::optional<fs::Place> place;  // where the new directory lies, when known
    bool entriesLeft = true;         // entries still to copy
    bool cleanUp = true;             // false once nothing more may be done in it, or once done
  };

  // `budget`: directory levels each side keeps open at once. `from` and
  // `to`: the roots' paths, as copyfile was given them.
  Levels(std::size_t budget, std::string from, std::string to);
  // Another budget, before the first push.
  void setBudget(std::size_t budget);
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;

  // The directories that hold the roots of both sides; the caller keeps
  // them open while the levels are used.
  void anchor(int sourceParent, int destinationParent);

  // A new current level: the directory `sourceName` of the current source
  // directory, open at `source`, copied to `destinationName`, open at
  // `destination`. It is the current item (the entry just named, or the
  // roots).
  void push(Level level, const char* sourceName, core::Fd source, const char* destinationName,
            core::Fd destination);
  // Leaves the current level: the one above (or the roots) is the current
  // item again.
  void pop() noexcept;

  // The callback's paths: those of the current item on both sides.
  const ItemPaths& paths() const noexcept { return paths_; }
  // Names the entry `name` of the current level (the same on both sides)
  // as the current item.
  void nameEntry(const char* name);
  // Names the current level's directory (the roots when there is none) as
  // the current item again, once an entry is done.
  void nameCurrent() noexcept;

  bool empty() const noexcept { return levels_.empty(); }
  Level& current() { return levels_.back().level; }

  // The current level's directories, reopened if they were closed (see
  // fs/walk.h), and its listing.
  core::Result<int> source() noexcept { return source_.deepest(); }
  core::Result<int> destination() noexcept { return destination_.deepest(); }
  fs::walk::Listing& listing() { return source_.deepestListing(); }

 private:
  // A level with the callback paths at its directory.
  struct Stacked {
    Level level;
    ItemPaths::Mark paths;
  };

  fs::walk::DirectoryChain source_;
  fs::walk::DirectoryChain destination_;
  std::vector<Stacked> levels_;
  ItemPaths paths_;
  ItemPaths::Mark roots_;  // the paths at the roots
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_LEVELS_H_
