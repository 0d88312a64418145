// Putting new entries in place at the destination, and knowing what they
// are once made.
//
// Directories: made with mode 0700, or found, and in both cases taken over
// before anything is made in them: owned by the copy's user and group,
// mode 0700, no ACL, no setgid bit. From then until its final metadata
// nobody but root can change what a new entry inherits, rename what lies
// inside, or squat a temporary name, and what a new entry gets is known.
//
// Non-directories: made under their own name, or, when something stands
// there, under a temporary name in the same directory and renamed over it
// once complete, so the old item stays until then.
//
// Nothing here follows a link: everything is relative to the directory's
// descriptor, and a link where a directory goes is replaced.
#ifndef PACKAGE_COPY_PLATFORM_COPY_PLACE_H_
#define PACKAGE_COPY_PLATFORM_COPY_PLACE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "copy/source_entry.h"
#include "copy/types.h"
#include "core/fd.h"
#include "fs/entry.h"

namespace platform::copy {

// Predicts what a new item is. The first item made in one of our own
// directories and opened is compared with the prediction: a file system
// that gives new items other owners, groups or modes (ids of a mount
// option, say) makes every later owner and mode be set explicitly.
class Prediction {
 public:
  // `identity` is the copy's own, which outlives this.
  explicit Prediction(const Identity& identity) : identity_(identity) {}

  ItemState predict(Parent parent, mode_t requested) const;
  // Checks `state`, just predicted for the item open at `fd`, the first
  // time; afterwards `state` is what fstat says of it.
  void check(int fd, ItemState& state);
  // Whether a prediction has been checked yet.
  bool checked() const { return checked_; }

 private:
  const Identity& identity_;
  bool checked_ = false;
  bool predictionsHold_ = true;  // the check found the new item as predicted
};

class Placer {
 public:
  // `identity` is the copy's own, which outlives this.
  explicit Placer(const Identity& identity) : identity_(identity), prediction_(identity) {}

  struct Directory {
    core::Fd fd;
    ItemState state;                 // what it is now: ours, 0700
    bool created = false;            // made by this call, not found
    std::optional<fs::Place> place;  // where it lies, when known (always for one found)
  };

  // Makes the directory `name` in `into`, or opens the one there, and
  // takes it over. A link or other non-directory at `name` is removed and
  // replaced. One that can't be taken over (not permitted, a read-only
  // file system) is an error. One found in one of our own directories
  // that is the root of another mount (another file system, or a bind
  // mount on this one) is EXDEV, and is neither entered nor changed: what
  // it shows belongs elsewhere, and may be the source itself. 0 or an
  // errno.
  int makeDirectory(const DestinationDir& into, const char* name, Directory& out);

  // Makes the non-directory `item` for `name` in `parent`, with `mode`
  // (SourceEntry::makeAt; a regular file is left open in `out`). When
  // something stands at `name`, a directory is EISDIR; anything else (a
  // link included) stays, and the item is made under a temporary name,
  // left in `temp`, to be put in place with putInPlace. 0 or an errno.
  int makeEntry(int parent, const char* name, const SourceEntry& item, mode_t mode, core::Fd& out,
                std::string& temp);

  // What a non-directory just made in `parent` with `mode` is now: `fd` is
  // the new item open, or -1 for one that is never opened (a link, a
  // special file), whose prediction can't be checked.
  ItemState stateOfNew(Parent parent, mode_t mode, int fd);

  // Renames a finished item made under `temp` over `name` (nothing to do
  // for an empty `temp`); on failure the temporary item is removed. 0 or
  // an errno.
  int putInPlace(int parent, const std::string& temp, const char* name);

 private:
  int placeFound(const DestinationDir& into, Directory& out) const;
  int takeOver(int fd, ItemState& state);
  std::string tempName();

  const Identity& identity_;
  Prediction prediction_;
  unsigned tempCounter_ = 0;
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_PLACE_H_
