#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace platform::tree {

namespace {

int removeDirectory(int dir, const char* name) noexcept;

// Removes one entry of the open directory `dir`, whose kind the listing
// gave as `type`. Directories go through removeDirectory; everything else
// is unlinked.
int removeEntry(int dir, const char* name, unsigned char type) noexcept {
  if (type == DT_DIR) return removeDirectory(dir, name);
  if (::unlinkat(dir, name, 0) == 0) return 0;
  // An unknown kind turns out a directory; or the entry was replaced by one.
  if (errno == EISDIR) return removeDirectory(dir, name);
  return -1;
}

// Opens the directory `name` for emptying; one the caller may not read or
// search is made u+rwx first. A link or non-directory at `name` fails with
// ELOOP or ENOTDIR, as openDirectory does.
Fd openForRemoval(int dir, const char* name) noexcept {
  Fd fd = openDirectory(dir, name);
  if (fd || errno != EACCES) return fd;
  // fchmodat with AT_SYMLINK_NOFOLLOW refuses a link, so this can only
  // change the directory itself.
  if (::fchmodat(dir, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = EACCES;
    return Fd();
  }
  return openDirectory(dir, name);
}

int removeDirectory(int dir, const char* name) noexcept {
  Fd fd = openForRemoval(dir, name);
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      // Not a directory (any more): remove the entry itself.
      return ::unlinkat(dir, name, 0);
    }
    return -1;
  }
  DirStream stream(std::move(fd));
  if (!stream.valid()) {
    errno = stream.error();
    return -1;
  }
  bool madeWritable = false;
  // Entries removed while the stream is read may shift the listing; a
  // directory still not empty afterwards is read again.
  for (int pass = 0;; ++pass) {
    while (auto entry = stream.next()) {
      if (removeEntry(stream.fd(), entry->name, entry->type) == 0) continue;
      if (errno != EACCES || madeWritable) return -1;
      // The directory denies us writing or searching: give ourselves u+rwx
      // (it is going away) and try the entry again.
      madeWritable = true;
      if (::fchmod(stream.fd(), S_IRWXU) != 0) {
        errno = EACCES;
        return -1;
      }
      if (removeEntry(stream.fd(), entry->name, entry->type) != 0) return -1;
    }
    if (stream.error() != 0) {
      errno = stream.error();
      return -1;
    }
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 0;
    if (errno != ENOTEMPTY || pass >= 2) return -1;
    stream.rewind();
  }
}

}  // namespace

namespace {
constexpr std::size_t kDirBufferSize = 32 * 1024;
}  // namespace

DirStream::DirStream(Fd dir) noexcept : dir_(std::move(dir)) {
  if (!dir_) {
    error_ = errno != 0 ? errno : EBADF;
    return;
  }
  buffer_.reset(new (std::nothrow) char[kDirBufferSize]);
  if (buffer_ == nullptr) error_ = ENOMEM;
}

std::optional<DirStream::Entry> DirStream::next() noexcept {
  if (!valid()) return std::nullopt;
  for (;;) {
    if (at_ >= filled_) {
      const ssize_t n = ::getdents64(dir_.get(), buffer_.get(), kDirBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : 0;
        filled_ = at_ = 0;
        return std::nullopt;
      }
      filled_ = static_cast<std::size_t>(n);
      at_ = 0;
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at_);
    at_ += entry->d_reclen;
    if (isDotOrDotDot(entry->d_name)) continue;
    return Entry{entry->d_name, entry->d_type};
  }
}

void DirStream::rewind() noexcept {
  if (!valid()) return;
  ::lseek(dir_.get(), 0, SEEK_SET);
  filled_ = at_ = 0;
  error_ = 0;
}

Fd openDirectory(int dir, const char* name, Follow follow) noexcept {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::yes ? 0 : O_NOFOLLOW);
  return Fd(::openat(dir, name, flags));
}

Fd openPathDirectory(const char* path) noexcept {
  return Fd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int statAt(int dir, const char* name, struct stat& st, Follow follow) noexcept {
  return ::fstatat(dir, name, &st, follow == Follow::yes ? 0 : AT_SYMLINK_NOFOLLOW);
}

std::string entryPath(int dir, const char* name) {
  std::string path = "/proc/self/fd/";
  path += std::to_string(dir);
  path += '/';
  path += name;
  return path;
}

SplitPath splitPath(std::string_view path) {
  if (path.empty()) return {".", ""};
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  path = path.substr(0, end);
  if (path == "/") return {"/", "."};
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return {std::string(parent), std::string(path.substr(slash + 1))};
}

bool isDotOrDotDot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int removeTree(int dir, const char* name) noexcept {
  if (name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (isDotOrDotDot(name)) {
    errno = EINVAL;
    return -1;
  }
  return removeEntry(dir, name, DT_UNKNOWN);
}

int makeDirectories(int dir, std::string_view path, mode_t mode) noexcept {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  Fd current;
  int at = dir;
  if (path.front() == '/') {
    current = openPathDirectory("/");
    if (!current) return -1;
    at = current.get();
  }
  std::string component;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    component.assign(path.substr(pos, end - pos));
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    const bool last = path.find_first_not_of("/", end) == std::string_view::npos;
    // Made here: entered without following, so no link can stand in for it.
    // Already there: the caller's component, entered as the kernel resolves it.
    const bool made = ::mkdirat(at, component.c_str(), mode) == 0;
    const int mkdirError = made ? 0 : errno;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0);
    Fd next(::openat(at, component.c_str(), flags));
    if (!next) {
      if (!made && mkdirError != EEXIST && errno == ENOENT) {
        errno = mkdirError;  // could not make it, and nothing is there
      } else if (errno == ENOTDIR) {
        errno = last ? EEXIST : ENOTDIR;
      }
      return -1;
    }
    current = std::move(next);
    at = current.get();
  }
  return 0;
}

}  // namespace platform::tree
