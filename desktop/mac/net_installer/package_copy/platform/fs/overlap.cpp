#include "fs/overlap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/fd.h"
#include "fs/primitives.h"

namespace platform::fs {

namespace {

// A tree met by the directories of a climb: its descriptor and identity.
struct Tree {
  int fd = -1;
  FileIdentity identity;
  bool directory = false;

  static Tree of(const OpenedEntry& entry) {
    return {entry.fd(), entry.identity(), entry.isDirectory()};
  }
};

// Stops a climb as soon as it meets the tree.
constexpr int kMet = -1;

// A directory met on the climb from one tree up to the root, against the
// other tree `outer`: kMet when it is `outer` or lies inside it. Inside is
// asked of the file system itself as well, so that a bind mount showing a
// directory of `outer` elsewhere counts; where the file system can't be
// asked (no file handles there, no CAP_DAC_READ_SEARCH), the climb through
// the mounts stands alone. 0 when it doesn't meet the tree, or an errno.
int meets(int dir, const FileIdentity& identity, const Tree& outer) {
  if (identity == outer.identity) return kMet;
  if (!outer.directory || identity.device != outer.identity.device) return 0;
  bool within = false;
  const int error = liesWithinOnItsFileSystem(dir, outer.fd, within);
  if (error == EOPNOTSUPP || error == EPERM || error == EACCES) return 0;
  if (error != 0) return error;
  return within ? kMet : 0;
}

// Climbs from `dir` to the root, meeting each directory against `outer`:
// 0 with `met` set, or the errno that stopped the climb.
int climbMeets(int dir, const Tree& outer, bool& met) {
  std::vector<FileIdentity> line;
  const int error = directoryAncestry(
      dir, line, [&](int at, const FileIdentity& id) { return meets(at, id, outer); });
  met = error == kMet;
  return met ? 0 : error;
}

// The destination that exists, `self` (a link at its name followed), when
// it is a directory, against the source: lying inside it where `self`
// really stands, its own climb, so that a link to inside the source counts
// even where the file system can't be asked. `overlap` is left as it was
// otherwise.
int destinationInside(const Tree& self, const Tree& source, Overlap& overlap) {
  if (!self.directory) return 0;
  bool met = false;
  if (const int climbed = climbMeets(self.fd, source, met)) return climbed;
  if (met) overlap = Overlap::destinationInsideSource;
  return 0;
}

// The source against the destination that exists, `self`: the source, a
// directory, lying inside it. `overlap` is left as it was otherwise.
int sourceInside(const OpenedEntry& source, const Tree& self, Overlap& overlap) {
  // Nothing lies inside a source that is no directory, nor inside a
  // destination that is none.
  if (!source.isDirectory() || !self.directory) return 0;
  bool met = false;
  if (const int climbed = climbMeets(source.fd(), self, met)) return climbed;
  if (met) overlap = Overlap::sourceInsideDestination;
  return 0;
}

}  // namespace

int overlapOf(const OpenedEntry& source, const std::string& destination, Overlap& overlap) {
  overlap = Overlap::apart;
  const Tree sourceTree = Tree::of(source);
  PathAncestry place;
  const int error = pathAncestry(destination, place, [&](int dir, const FileIdentity& id) {
    return meets(dir, id, sourceTree);
  });
  if (error == kMet) {
    overlap = place.self == source.identity() ? Overlap::same : Overlap::destinationInsideSource;
    return 0;
  }
  if (error != 0) return error;
  if (!place.self) return 0;
  if (place.self == source.identity()) {
    overlap = Overlap::same;
    return 0;
  }
  const Tree self{place.object.get(), *place.self, place.directory};
  if (const int climbed = destinationInside(self, sourceTree, overlap)) return climbed;
  if (overlap != Overlap::apart) return 0;
  return sourceInside(source, self, overlap);
}

int overlapAt(const OpenedEntry& source, int parent, const char* name, Overlap& overlap) {
  overlap = Overlap::apart;
  const Tree sourceTree = Tree::of(source);
  const core::Fd self(::openat(parent, name, O_PATH | O_CLOEXEC));
  // Nothing there, a dangling link or a loop of them: only `parent` is met.
  if (!self && errno != ENOENT && errno != ELOOP) return errno;
  Tree destination;
  if (self) {
    struct stat st {};
    if (::fstat(self.get(), &st) != 0) return errno;
    destination = {self.get(), FileIdentity::of(st), S_ISDIR(st.st_mode)};
    if (destination.identity == sourceTree.identity) {
      overlap = Overlap::same;
      return 0;
    }
    if (const int error = destinationInside(destination, sourceTree, overlap)) return error;
    if (overlap != Overlap::apart) return 0;
  }
  // "." and ".." name a directory that `parent` does not hold: its own
  // climb was the whole of it.
  if (!self || !isDotOrDotDot(name)) {
    bool met = false;
    if (const int error = climbMeets(parent, sourceTree, met)) return error;
    if (met) {
      overlap = Overlap::destinationInsideSource;
      return 0;
    }
  }
  return self ? sourceInside(source, destination, overlap) : 0;
}

int destinationOverlap(int source, int parent, const char* name, Overlap& overlap) {
  overlap = Overlap::apart;
  struct stat st {};
  if (::fstat(source, &st) != 0) return errno;
  const Tree sourceTree{source, FileIdentity::of(st), S_ISDIR(st.st_mode)};
  // The root itself, when it is a directory already. One that can't be
  // reached (missing, no directory, in a directory we may not search) is
  // none; `parent` is still met.
  const core::Fd root(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root && errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EACCES) {
    return errno;
  }
  if (root) {
    if (::fstat(root.get(), &st) != 0) return errno;
    if (FileIdentity::of(st) == sourceTree.identity) {
      overlap = Overlap::same;
      return 0;
    }
    const int met = meets(root.get(), FileIdentity::of(st), sourceTree);
    if (met == kMet) {
      overlap = Overlap::destinationInsideSource;
      return 0;
    }
    if (met != 0) return met;
  }
  bool met = false;
  if (const int error = climbMeets(parent, sourceTree, met)) return error;
  if (met) overlap = Overlap::destinationInsideSource;
  return 0;
}

}  // namespace platform::fs
