// The copy engine's tree primitives: directory streams,
// *at-based helpers, and the two whole-tree operations the file manager
// needs (removal and mkdir -p). Everything here works relative to open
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

// A directory being read, straight from getdents64 into its own buffer.
// It owns the descriptor it is made from; its entries come in the
// directory's own order, "." and ".." left out.
class DirStream {
 public:
  struct Entry {
    const char* name;    // valid until the next call of next()
    unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system gives none
  };

  // Takes `dir`, an open directory (not an O_PATH descriptor). When it is
  // invalid, or no buffer can be had, valid() is false and error() tells why.
  explicit DirStream(Fd dir) noexcept;
  DirStream(DirStream&&) noexcept = default;
  DirStream& operator=(DirStream&&) noexcept = default;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() = default;

  bool valid() const noexcept { return dir_.valid() && buffer_ != nullptr; }
  // The directory's descriptor, for *at calls on its entries.
  int fd() const noexcept { return dir_.get(); }
  // The next entry; absent at the end or on a failure, which error() tells
  // apart (0 at the end, the errno of the failure otherwise).
  std::optional<Entry> next() noexcept;
  int error() const noexcept { return error_; }
  // Starts over from the first entry.
  void rewind() noexcept;

 private:
  Fd dir_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;  // bytes of entries in the buffer
  std::size_t at_ = 0;      // offset of the next one
  int error_ = 0;
};

enum class Follow : bool { no, yes };

// openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), with O_NOFOLLOW
// unless `follow`: a link at `name` is ELOOP, a non-directory ENOTDIR.
Fd openDirectory(int dir, const char* name, Follow follow = Follow::no) noexcept;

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
// component. Repeated and trailing slashes are ignored: "a/b/c" -> ("a/b",
// "c"), "c" -> (".", "c"), "/c" -> ("/", "c"), "a/b/" -> ("a", "b"). The root
// and other paths without a last name give "." as the name ("/" -> ("/",
// ".")). An empty path gives an empty name.
struct SplitPath {
  std::string parent;
  std::string name;
};
SplitPath splitPath(std::string_view path);

// True for "." and "..", the names that denote no entry of their own.
bool isDotOrDotDot(const char* name) noexcept;

// Removes the entry `name` of `dir`. A non-directory (a symbolic link
// included) is unlinked, never followed. A directory is emptied depth-first
// and removed; a link met inside it is unlinked like any other entry, and a
// directory that denies the caller listing, writing or searching is given
// u+rwx first (moot for root, needed for an ordinary user's read-only
// trees). "." and ".." are EINVAL, so neither a directory's own entry nor
// the root "/" can be handed in. 0, or -1 with the errno of the first
// failure; what was removed before it stays removed.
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
