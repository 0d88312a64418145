#include "fs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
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
Opened openForRemoval(int dir, const char* name) noexcept {
  Opened opened = openDirectory(dir, name);
  if (opened.error != EACCES) return opened;
  // fchmodat with AT_SYMLINK_NOFOLLOW refuses a link, so this can only
  // change the directory itself.
  if (::fchmodat(dir, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return {Fd(), EACCES};
  return openDirectory(dir, name);
}

// The removal of one tree: a chain of the directories being emptied, each
// with how far its own removal has got. Every step returns 0 or an errno.
class Removal {
 public:
  explicit Removal(int dir) : chain_(kRemovalBudget, 0) { chain_.anchor(dir); }

  // Empties and removes the directory `name` of the anchor.
  int run(const char* name) noexcept;

 private:
  struct Progress {
    bool madeWritable = false;  // u+rwx given, once
    int passes = 0;             // listings read again after ENOTEMPTY
  };

  int enter(int parent, const char* name) noexcept;
  int removeEntry(int dir, const char* name, unsigned char type) noexcept;
  int makeWritable(int dir, Progress& progress) noexcept;
  int leave() noexcept;

  walk::DirectoryChain chain_;
  std::vector<Progress> progress_;  // per level below the anchor
};

int Removal::enter(int parent, const char* name) noexcept {
  Opened opened = openForRemoval(parent, name);
  if (!opened) return opened.error;
  try {
    chain_.push(name, std::move(opened.fd));
    progress_.emplace_back();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

// A directory that denies us writing or searching gets u+rwx (it is going
// away), once. 0 when it got it now; fchmod's errno, or EACCES when it got
// it before and still denies us.
int Removal::makeWritable(int dir, Progress& progress) noexcept {
  if (progress.madeWritable) return EACCES;
  progress.madeWritable = true;
  return ::fchmod(dir, S_IRWXU) == 0 ? 0 : errno;
}

// Removes the entry, or enters it when it is a directory (emptied first).
int Removal::removeEntry(int dir, const char* name, unsigned char type) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int error = 0;
    if (type != DT_DIR) {
      if (::unlinkat(dir, name, 0) == 0) return 0;
      error = errno;
      // An unknown kind that turns out a directory; or one that replaced
      // the entry meanwhile.
      if (error != EISDIR && error != EACCES) return error;
    }
    if (type == DT_DIR || error == EISDIR) {
      error = enter(dir, name);
      if (error == 0) return 0;
      // Not a directory (any more): remove the entry itself.
      if (error == ELOOP || error == ENOTDIR) {
        type = DT_UNKNOWN;
        continue;
      }
    }
    if (error != EACCES) return error;
    if (const int denied = makeWritable(dir, progress_.back())) return denied;
  }
  return EACCES;
}

// Removes the deepest directory, now empty, from its parent. A directory
// still not empty (entries that shifted while it was read) is read again.
int Removal::leave() noexcept {
  const std::size_t level = chain_.depth();
  const walk::Borrowed parent = chain_.fd(level - 1);
  if (!parent) return parent.error;
  if (::unlinkat(parent.fd, chain_.name(level).c_str(), AT_REMOVEDIR) == 0) {
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  const int error = errno;
  if (error == ENOTEMPTY && progress_.back().passes < 2) {
    ++progress_.back().passes;
    const walk::Borrowed dir = chain_.deepest();
    if (!dir) return dir.error;
    chain_.deepestListing().restart(dir.fd);
    return 0;
  }
  // The parent denies us writing: it is going away too, unless it is the
  // anchor, which is the caller's.
  if (error == EACCES && level > 1) {
    if (const int denied = makeWritable(parent.fd, progress_[level - 2])) return denied;
    if (::unlinkat(parent.fd, chain_.name(level).c_str(), AT_REMOVEDIR) != 0) return errno;
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  return error;
}

int Removal::run(const char* name) noexcept {
  if (const int error = enter(chain_.fd(0).fd, name)) return error;  // the anchor is always open
  while (chain_.depth() > 0) {
    const walk::Borrowed dir = chain_.deepest();
    if (!dir) return dir.error;
    walk::Listing& listing = chain_.deepestListing();
    if (const auto entry = listing.next(dir.fd)) {
      if (const int error = removeEntry(dir.fd, entry->name, entry->type)) return error;
      continue;
    }
    if (listing.error() != 0) return listing.error();
    if (const int error = leave()) return error;
  }
  return 0;
}

}  // namespace

int removeTree(int dir, const char* name) noexcept {
  if (name[0] == '\0') return ENOENT;
  if (isDotOrDotDot(name)) return EINVAL;
  if (::unlinkat(dir, name, 0) == 0) return 0;
  if (const int error = errno; error != EISDIR) return error;
  Removal removal(dir);
  return removal.run(name);
}

int makeDirectories(int dir, std::string_view path, mode_t mode) noexcept {
  if (path.empty()) return ENOENT;
  Fd current;
  int at = dir;
  if (path.front() == '/') {
    Opened root = openPathDirectory("/");
    if (!root) return root.error;
    current = std::move(root.fd);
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
    Opened next = Opened::of(::openat(at, component.c_str(), flags));
    if (!next) {
      // Could not make it, and nothing is there.
      if (!made && mkdirError != EEXIST && next.error == ENOENT) return mkdirError;
      // A non-directory stands there: a file, or a link to one or to nothing.
      if (next.error == ENOTDIR || (mkdirError == EEXIST && next.error == ENOENT)) {
        return last ? EEXIST : ENOTDIR;
      }
      return next.error;
    }
    current = std::move(next.fd);
    at = current.get();
  }
  return 0;
}

}  // namespace platform::tree
