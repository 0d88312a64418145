// The two whole-tree operations the file manager needs: the removal of a
// tree and mkdir -p. Both are made of the primitives of primitives.h and
// walk with walk.h; nothing below them includes this header.
//
// Both return 0 or the errno value they failed with (primitives.h).
#ifndef PACKAGE_COPY_PLATFORM_FS_TREE_H_
#define PACKAGE_COPY_PLATFORM_FS_TREE_H_

#include <sys/types.h>

#include <string_view>

#include "fs/primitives.h"

namespace platform::tree {

// Removes the entry `name` of `dir`. A non-directory (a symbolic link
// included) is unlinked, never followed. A directory is emptied depth-first
// and removed, by an iterative walk (walk.h) whose stack and open
// descriptors are bounded whatever the depth; a link met inside it is
// unlinked like any other entry, and a directory that denies the caller
// listing, writing or searching is given u+rwx first (moot for root,
// needed for an ordinary user's read-only trees). A directory moved or
// swapped while its descriptor was closed is ESTALE, and nothing is removed
// from whatever stands there now. "." and ".." are EINVAL, so neither a
// directory's own entry nor the root "/" can be handed in. 0, or the errno
// of the first failure; what was removed before it stays removed.
[[nodiscard]] int removeTree(int dir, const char* name) noexcept;

// mkdir -p: creates the directory `path` (relative to `dir`, or absolute)
// and its missing parents with `mode` (less the umask). An existing
// directory, or a link to one, is fine at every level. A non-directory in
// the way is ENOTDIR, or EEXIST for the last component. A directory this
// call has just made is entered without following a link, so nothing can
// be swapped in behind it. An empty path is ENOENT. 0 or an errno.
[[nodiscard]] int makeDirectories(int dir, std::string_view path, mode_t mode) noexcept;

}  // namespace platform::tree

#endif  // PACKAGE_COPY_PLATFORM_FS_TREE_H_
