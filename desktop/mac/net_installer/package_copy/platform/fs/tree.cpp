#include "fs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/walk.h"

namespace platform::tree {

namespace {

// Directory levels the removal keeps open at once, whatever the depth.
constexpr std::size_t kRemovalBudget = 16;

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

// The removal of one tree: a chain of the directories being emptied, each
// with how far its own removal has got.
class Removal {
 public:
  explicit Removal(int dir) : chain_(kRemovalBudget, 0) { chain_.anchor(dir); }

  // Empties and removes the directory `name` of the anchor. 0 or -1.
  int run(const char* name) noexcept;

 private:
  struct Progress {
    bool madeWritable = false;  // u+rwx given, once
    int passes = 0;             // listings read again after ENOTEMPTY
  };

  enum class Step { removed, descended, failed };

  int enter(int parent, const char* name) noexcept;
  Step removeEntry(int dir, const char* name, unsigned char type) noexcept;
  bool makeWritable(int dir, Progress& progress) noexcept;
  int leave() noexcept;

  walk::DirectoryChain chain_;
  std::vector<Progress> progress_;  // per level below the anchor
};

int Removal::enter(int parent, const char* name) noexcept {
  Fd fd = openForRemoval(parent, name);
  if (!fd) return -1;
  try {
    chain_.push(name, std::move(fd));
    progress_.emplace_back();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// A directory that denies us writing or searching gets u+rwx (it is going
// away), once.
bool Removal::makeWritable(int dir, Progress& progress) noexcept {
  if (progress.madeWritable) return false;
  progress.madeWritable = true;
  return ::fchmod(dir, S_IRWXU) == 0;
}

Removal::Step Removal::removeEntry(int dir, const char* name, unsigned char type) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (type != DT_DIR) {
      if (::unlinkat(dir, name, 0) == 0) return Step::removed;
      // An unknown kind that turns out a directory; or one that replaced
      // the entry meanwhile.
      if (errno != EISDIR && errno != EACCES) return Step::failed;
    }
    if (type == DT_DIR || errno == EISDIR) {
      if (enter(dir, name) == 0) return Step::descended;
      // Not a directory (any more): remove the entry itself.
      if (errno == ELOOP || errno == ENOTDIR) {
        type = DT_UNKNOWN;
        continue;
      }
    }
    if (errno != EACCES || !makeWritable(dir, progress_.back())) return Step::failed;
  }
  errno = EACCES;
  return Step::failed;
}

// Removes the deepest directory, now empty, from its parent. A directory
// still not empty (entries that shifted while it was read) is read again.
int Removal::leave() noexcept {
  const std::size_t level = chain_.depth();
  const int parent = chain_.fd(level - 1);
  if (parent < 0) return -1;
  if (::unlinkat(parent, chain_.name(level).c_str(), AT_REMOVEDIR) == 0) {
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  if (errno == ENOTEMPTY && progress_.back().passes < 2) {
    ++progress_.back().passes;
    const int fd = chain_.deepest();
    if (fd < 0) return -1;
    chain_.deepestListing().restart(fd);
    return 0;
  }
  // The parent denies us writing: it is going away too, unless it is the
  // anchor, which is the caller's.
  if (errno == EACCES && level > 1 && makeWritable(parent, progress_[level - 2]) &&
      ::unlinkat(parent, chain_.name(level).c_str(), AT_REMOVEDIR) == 0) {
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  return -1;
}

int Removal::run(const char* name) noexcept {
  if (enter(chain_.fd(0), name) != 0) return -1;
  while (chain_.depth() > 0) {
    const int dir = chain_.deepest();
    if (dir < 0) return -1;
    walk::Listing& listing = chain_.deepestListing();
    if (const auto entry = listing.next(dir)) {
      if (removeEntry(dir, entry->name, entry->type) == Step::failed) return -1;
      continue;
    }
    if (listing.error() != 0) {
      errno = listing.error();
      return -1;
    }
    if (leave() != 0) return -1;
  }
  return 0;
}

}  // namespace

int removeTree(int dir, const char* name) noexcept {
  if (name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (isDotOrDotDot(name)) {
    errno = EINVAL;
    return -1;
  }
  if (::unlinkat(dir, name, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  Removal removal(dir);
  return removal.run(name);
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
      } else if (errno == ENOTDIR || (mkdirError == EEXIST && errno == ENOENT)) {
        // A non-directory stands there: a file, or a link to one or to nothing.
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
