// The copy engine's tree primitives: *at-based helpers, and the two
// whole-tree operations the file manager needs (removal and mkdir -p). Everything here works relative to open
// directory descriptors and never follows a symbolic link inside a tree; a
// path handed in by the caller is resolved normally up to its last
// component (those components are the caller's).
//
// The functions follow the system-call convention: on failure they return
// -1 (or an invalid Fd) with errno set. Turning errno into platform::Error
// is the caller's business (Error::posix).
#ifndef PACKAGE_COPY_PLATFORM_TREE_H_
#define PACKAGE_COPY_PLATFORM_TREE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform::tree {

using platform::Fd;

enum class Follow : bool { no, yes };

// openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), with O_NOFOLLOW
// unless `follow`: a non-directory at `name`, a link included, is ENOTDIR
// (Linux checks O_DIRECTORY before O_NOFOLLOW; ELOOP is taken as the same).
Fd openDirectory(int dir, const char* name, Follow follow = Follow::no) noexcept;

// openat(dir, name, flags), where O_NOATIME in `flags` is a wish, not a
// condition: the kernel grants it only to the file's owner or a holder of
// CAP_FOWNER and refuses it to anyone else with EPERM, and then the file is
// opened without it. For whatever the tool reads on the source side, so
// that reading it moves no access time where that can be had.
Fd openAt(int dir, const char* name, int flags) noexcept;

// An O_PATH descriptor of the directory at `path`, resolved normally (links
// followed): for the caller's own path components, to work beneath them.
Fd openPathDirectory(const char* path) noexcept;

// fstatat(dir, name, st), with AT_SYMLINK_NOFOLLOW unless `follow`.
int statAt(int dir, const char* name, struct stat& st, Follow follow = Follow::no) noexcept;

// "/proc/self/fd/<dir>/<name>": the entry `name` of the open directory
// `dir`, as a path, for the calls that have no *at form (the l*xattr
// family). Resolving it goes through the descriptor, not through the
// directory's path, so nothing above `dir` can be swapped in. Needs /proc.
std::string entryPath(int dir, const char* name);

// A path cut into the directory that holds its last component and that
// component, for the *at calls: the path arithmetic of strings.h, with "."
// for the current directory where that gives an empty parent. Repeated and
// trailing slashes are ignored: "a/b/c" -> ("a/b", "c"), "c" -> (".", "c"),
// "/c" -> ("/", "c"), "a/b/" -> ("a", "b"). The root gives "." as the name
// ("/" -> ("/", ".")), so that nothing can be done to it by name. An empty
// path gives an empty name.
struct SplitPath {
  std::string parent;
  std::string name;
};
SplitPath splitPath(std::string_view path);

// True for "." and "..", the names that denote no entry of their own.
bool isDotOrDotDot(const char* name) noexcept;

// Removes the entry `name` of `dir`. A non-directory (a symbolic link
// included) is unlinked, never followed. A directory is emptied depth-first
// and removed, by an iterative walk (walk.h) whose stack and open
// descriptors are bounded whatever the depth; a link met inside it is
// unlinked like any other entry, and a directory that denies the caller
// listing, writing or searching is given u+rwx first (moot for root,
// needed for an ordinary user's read-only trees). A directory moved or
// swapped while its descriptor was closed is ESTALE, and nothing is removed
// from whatever stands there now. "." and ".." are EINVAL, so neither a
// directory's own entry nor the root "/" can be handed in. 0, or -1 with
// the errno of the first failure; what was removed before it stays
// removed.
int removeTree(int dir, const char* name) noexcept;

// mkdir -p: creates the directory `path` (relative to `dir`, or absolute)
// and its missing parents with `mode` (less the umask). An existing
// directory, or a link to one, is fine at every level. A non-directory in
// the way is ENOTDIR, or EEXIST for the last component. A directory this
// call has just made is entered without following a link, so nothing can
// be swapped in behind it. An empty path is ENOENT. 0, or -1 with errno.
int makeDirectories(int dir, std::string_view path, mode_t mode) noexcept;

}  // namespace platform::tree

#endif  // PACKAGE_COPY_PLATFORM_TREE_H_
