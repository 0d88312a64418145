// Entries held by a descriptor, and their identities: what an object is,
// told by its device and inode rather than by a path that may name
// another object a moment later, or the same one under another name (a
// link, a bind mount).
#ifndef PACKAGE_COPY_PLATFORM_FS_ENTRY_H_
#define PACKAGE_COPY_PLATFORM_FS_ENTRY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"

namespace platform::fs {

// An object's identity on the system: equal exactly when two names name
// the same object.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

// Where a directory lies: its device and, where the kernel tells it
// (statx, Linux 5.8), its mount, so that a bind mount of a directory of
// the same file system lies elsewhere too; and which directory it is.
struct Place {
  dev_t dev = 0;
  std::uint64_t mount = 0;
  bool mountKnown = false;
  FileIdentity identity;
};

// The place of the directory open at `fd` (a path descriptor will do). 0
// or an errno.
int placeOf(int fd, Place& place) noexcept;

// Whether `a` and `b` lie in two mounts: told by their mounts where the
// kernel told both, else by their devices.
bool otherMount(const Place& a, const Place& b) noexcept;

// An entry opened once by its path, so that everything done to it later is
// done to that very object whatever becomes of the path meanwhile. Opened
// with O_PATH, which opens nothing (no device acts, no FIFO waits) and
// needs no permission on the entry itself.
class OpenedEntry {
 public:
  // Opens the entry at `path`, links followed (one at the last component
  // too). 0, or the errno of the open (ENOENT for an empty path).
  static int open(const std::string& path, OpenedEntry& entry);
  // Opens the entry `name` of the directory `dir` itself: a link there is
  // not followed, it is the entry. 0, or the errno of the open.
  static int openAt(int dir, const char* name, OpenedEntry& entry);

  OpenedEntry() = default;
  OpenedEntry(OpenedEntry&&) noexcept = default;
  OpenedEntry& operator=(OpenedEntry&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The object's status when it was opened.
  const struct stat& status() const { return status_; }
  FileIdentity identity() const { return FileIdentity::of(status_); }
  bool isDirectory() const { return S_ISDIR(status_.st_mode); }

  // The extended attribute `name` of the object itself, named as fs/xattr.h
  // names them (macOS names): its value's size, or its removal. 0 or an
  // errno (ENOATTR: it has none). A directory that may be read is reached
  // through a descriptor of it opened for reading (O_RDONLY | O_DIRECTORY:
  // the f*xattr calls take no O_PATH descriptor); anything else, and a
  // directory when no descriptor is left, through fs's *at calls
  // (fs/xattr.h), which need /proc for an object held by an O_PATH
  // descriptor; where /proc is not mounted, as the entry it stands at now
  // (locate).
  int attributeSize(const char* name, std::size_t& size) const;
  int removeAttribute(const char* name) const;
  // Creates or replaces the attribute `name` with the `size` bytes at
  // `value`, reached the same way.
  int setAttribute(const char* name, const void* value, std::size_t size) const;

  // Where the object stands now, for a call that reaches it by its
  // descriptor only through /proc where /proc is not mounted: the path it
  // was opened by with every link resolved, and that path's directory
  // (opened O_PATH) and last name, while the entry there, not followed, is
  // this very object (ESTALE when it is another one now). Whatever is
  // done to that entry later is done by its name, so it may be another
  // object by then: a call that must reach this one whatever happens goes
  // through /proc. 0 or an errno (that of resolving the path; ENOENT for
  // an entry opened by openAt, which knows no path).
  struct Place {
    core::Fd dir;
    std::string name;
    std::string path;
  };
  int locate(Place& place) const;

 private:
  // Takes the descriptor `opened` (an open(2)-like call's result, made just
  // before, errno read when it failed) as `entry`, opened by `path` (empty:
  // by a directory and a name). 0 or an errno; `entry` is changed only on
  // success.
  static int adopt(int opened, std::string_view path, OpenedEntry& entry);

  core::Fd fd_;
  struct stat status_ {};
  std::string path_;  // as opened by open(); empty after openAt
};

// Called with each directory of a climb, its descriptor and identity; a
// result other than 0 stops the climb with it.
using DirectoryVisit = std::function<int(int dir, const FileIdentity& identity)>;

// The identities of the directory `dir` and of every directory above it,
// nearest first, up to the root: each found as ".." of the one before,
// through the mounts `dir` was reached by, so links on the way there are
// already resolved. Each is shown to `visit`, when given, as it is found.
// 0, or the errno that stopped the climb (or that `visit` returned).
int directoryAncestry(int dir, std::vector<FileIdentity>& identities,
                      const DirectoryVisit& visit = {});

// Whether the directory `inner` is the directory `outer` or lies inside it
// on their file system itself: told by the file system's own parent links
// (inner reopened from its file handle, name_to_handle_at(2), through
// outer's mount, and climbed from there), not by the mounts it was reached
// by, so that a bind mount that shows a directory of `outer` somewhere else
// still counts. Directories on two file systems are apart. 0 with
// `within` set, or the errno that kept it from being told: EOPNOTSUPP
// where the file system gives no file handles, EPERM without
// CAP_DAC_READ_SEARCH (open_by_handle_at(2) needs it).
int liesWithinOnItsFileSystem(int inner, int outer, bool& within);

// Where a path stands, or will stand once its missing directories are
// made: the identity of the object it names, if it exists (links
// followed), with a descriptor of it (O_PATH), and the identities of the
// directory that holds it, or will hold the directories still to be made
// on its way, and of every directory above that one, nearest first.
struct PathAncestry {
  std::optional<FileIdentity> self;
  bool directory = false;  // the object is a directory
  core::Fd object;
  std::vector<FileIdentity> ancestors;
};

// Walks `path` a component at a time from "/" or the working directory,
// as the kernel resolves it (links followed, ".." honoured, any length).
// A missing component is judged by its name, as the directory mkdir -p
// will make there: its own "..", and so every later "..", climbs back
// out of what is still to be made, until the path stands in an existing
// directory again and the walk goes on there. "." and a trailing slash
// change nothing; a last component ".." names the directory it climbs to.
// The existing object (when it is a directory) and then each directory
// of the climb are shown to `visit`, when given; so are, before them, a
// directory that missing ones are to be made in and every directory above
// it, when the path climbs back out of them. 0 with `out` filled, or
// the errno that `visit` returned, or of a failure that leaves the path's
// place untold: a way that can't be gone (ENOTDIR: a non-directory on
// it; ELOOP, EACCES; ENAMETOOLONG: a name over NAME_MAX, to be made or
// not), no descriptor, no memory, an I/O error. The last component alone
// may be missing, dangling or unreachable: there is then no object.
int pathAncestry(const std::string& path, PathAncestry& out, const DirectoryVisit& visit = {});

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_ENTRY_H_
