// The descriptor-relative primitives that every walk of a tree is made of
// (the copy engine's, the removal's, mkdir -p). Everything here works
// relative to open directory descriptors and never follows a symbolic link inside a tree; a
// path handed in by the caller is resolved normally up to its last
// component (those components are the caller's).
//
// Errors are returned, never left in errno: a call that can fail returns
// 0 or the errno value it failed with, or, where a descriptor is the
// result, the descriptor or that error (core/result.h). Turning one into
// platform::Error is the caller's business (Error::posix).
#ifndef PACKAGE_COPY_PLATFORM_FS_PRIMITIVES_H_
#define PACKAGE_COPY_PLATFORM_FS_PRIMITIVES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "fs/entry.h"

namespace platform::fs {

// openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), with O_NOFOLLOW
// unless `link` is followed: a non-directory at `name`, a link included, is ENOTDIR
// (Linux checks O_DIRECTORY before O_NOFOLLOW; ELOOP is taken as the same).
core::Result<core::Fd> openDirectory(int dir, const char* name,
                                     core::FinalLink link = core::FinalLink::refuse) noexcept;

// An O_PATH descriptor of the directory at `path`, resolved normally (links
// followed): for the caller's own path components, to work beneath them.
core::Result<core::Fd> openPathDirectory(const char* path) noexcept;

// fstatat(dir, name, st), with AT_SYMLINK_NOFOLLOW unless `link` is
// followed. 0 or an errno.
[[nodiscard]] int statAt(int dir, const char* name, struct stat& st,
                         core::FinalLink link = core::FinalLink::refuse) noexcept;

// The durability barrier for the item `name` of the directory `dir` (any
// descriptor of it, a path descriptor too), just written: one syncfs(2) of
// the file system that holds it, which waits for the write-back of
// everything written there and reports one that failed. Asked of the item
// itself when it is a directory (a link at `name` not followed), since it
// may be the mount point of another file system than `dir`'s; of `dir`
// otherwise. Either is opened for reading, as syncfs refuses a path
// descriptor. Given `expected`, the item is the directory the caller
// made and is asked alone: another object there is ESTALE, and one that
// can't be opened the errno of its opening. 0 or an errno.
[[nodiscard]] int durabilityBarrier(int dir, const char* name,
                                    const std::optional<FileIdentity>& expected = std::nullopt);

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

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_PRIMITIVES_H_
