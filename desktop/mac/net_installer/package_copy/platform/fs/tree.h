// The two whole-tree operations the file manager needs: the removal of a
// tree and mkdir -p. Both are made of the primitives of primitives.h and
// walk with walk.h; nothing below them includes this header.
//
// Both return 0 or the errno value they failed with (primitives.h).
#ifndef PACKAGE_COPY_PLATFORM_FS_TREE_H_
#define PACKAGE_COPY_PLATFORM_FS_TREE_H_

#include <sys/types.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "fs/entry.h"
#include "fs/primitives.h"

namespace platform::fs {

// Removes the entry `name` of `dir`. A non-directory (a symbolic link
// included) is unlinked, never followed. A directory is emptied depth-first
// and removed, by an iterative walk (walk.h) whose stack and open
// descriptors are bounded whatever the depth; a link met inside it is
// unlinked like any other entry, and a directory that denies the caller
// listing, writing or searching is given u+rwx first (moot for root,
// needed for an ordinary user's read-only trees). "." and ".." are EINVAL,
// so neither a directory's own entry nor the root "/" can be handed in. 0,
// or the errno of the first failure; what was removed before it stays
// removed, and nothing more is.
//
// - `last`: paths below the directory (components separated by "/"), in
//   the order a reader looks for them, such as the files a bundle's
//   identifier is read from. They and the directories on the way to them
//   are removed after everything else, the paths in the reverse of that
//   order, each followed by the directories on its way that lead to no
//   path still to come. So a removal cut short at any point leaves the
//   first of them that a reader finds as it was; once that is gone,
//   nothing is left but empty directories on the way to where the paths
//   were. A component on the way that is not a directory (a link, a file)
//   is removed in its turn like a path.
// - The removal stays on the file system of the directory: one inside it
//   with another device or in another mount (a bind mount of the same
//   device included) is EXDEV, and nothing in it is touched. A directory
//   that is a mount point itself is EXDEV before anything is removed.
// - A directory moved or swapped while its descriptor was closed is
//   ESTALE, and nothing is removed from whatever stands there now.
// - Its budget of open directories comes from the descriptors the process
//   has left (walk.h); with fewer than walk::kFewestDescriptors, this
//   directory's descriptor counted, a directory is EMFILE before anything
//   is removed.
// - `failedAt`, when given, is set on a failure to the entry the removal
//   failed at, as a path below `name` ("a/b" for the entry b of its
//   directory a), or empty when it is `name` itself (or when memory for
//   the path ran out). The entry is the one whose removal, opening or
//   listing failed: a file that can't be unlinked, a directory that
//   can't be read or removed, a mount inside, a directory found swapped.
//   The path is made only then, from the names the walk keeps.
// - `keep`, when given and a directory (the source of an install, say),
//   is never removed nor anything in it: every directory the removal
//   enters is met against it by device and inode, and meeting it ends the
//   removal at once with kKeptDirectoryMet, `failedAt` naming it (empty:
//   `name` is `keep`), before anything of it is touched. Where it shares
//   the tree's device and its file system can't tell that it lies outside
//   the tree (fs::liesWithinOnItsFileSystem: no file handles there, or no
//   CAP_DAC_READ_SEARCH), the tree is first looked through, its
//   directories entered and nothing changed, so that meeting it there, or
//   a mount inside, removes nothing at all.
[[nodiscard]] int removeTree(int dir, const char* name, std::span<const char* const> last = {},
                             std::string* failedAt = nullptr,
                             const OpenedEntry* keep = nullptr) noexcept;

// removeTree's answer when it meets the directory it is to keep. None of
// the calls a removal makes fails with it.
inline constexpr int kKeptDirectoryMet = ECANCELED;

// mkdir -p: creates the directory `path` (relative to `dir`, or absolute)
// and its missing parents with `mode` (less the umask). An existing
// directory, or a link to one, is fine at every level. A non-directory in
// the way is ENOTDIR, or EEXIST for the last component. A directory this
// call has just made is entered without following a link, so nothing can
// be swapped in behind it. An empty path is ENOENT. 0 or an errno.
[[nodiscard]] int makeDirectories(int dir, std::string_view path, mode_t mode) noexcept;

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_TREE_H_
