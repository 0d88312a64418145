#include "platform/copyfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/tree.h"

namespace platform {

struct copyfile_state {
  copyfile_callback_t callback = nullptr;
  void* context = nullptr;
  std::int64_t copied = 0;  // data bytes of the current file
};

namespace {

using tree::DirStream;
using tree::Fd;
using tree::Follow;

// Data moves in chunks of this size; each chunk is one progress event.
constexpr std::size_t kChunk = std::size_t{8} << 20;
// The buffer of the read/write fallback.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr mode_t kModeBits = 07777;  // permissions with setuid, setgid, sticky
constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;
constexpr mode_t kPrivateDirectory = S_IRWXU;
constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";

bool isAclName(const char* name) {
  return std::strcmp(name, kAclAccess) == 0 || std::strcmp(name, kAclDefault) == 0;
}

// What the answer of the callback, or the outcome of a step, means for the
// walk: go on with the item; stop the item (skipped, or failed and the
// failure answered) and go on with the next one; stop the whole copy.
enum class Flow { go, stop, quit };

// An item as the extended-attribute calls reach it: by its open
// descriptor, or, for links and special files (which are never opened), by
// its entry in an open directory, without following.
struct Node {
  int fd = -1;
  int dir = -1;
  const char* name = nullptr;
};

ssize_t listAttributes(const Node& node, char* list, std::size_t size) {
  if (node.fd >= 0) return ::flistxattr(node.fd, list, size);
  return ::llistxattr(tree::entryPath(node.dir, node.name).c_str(), list, size);
}

ssize_t getAttribute(const Node& node, const char* name, void* value, std::size_t size) {
  if (node.fd >= 0) return ::fgetxattr(node.fd, name, value, size);
  return ::lgetxattr(tree::entryPath(node.dir, node.name).c_str(), name, value, size);
}

int setAttribute(const Node& node, const char* name, const void* value, std::size_t size) {
  if (node.fd >= 0) return ::fsetxattr(node.fd, name, value, size, 0);
  return ::lsetxattr(tree::entryPath(node.dir, node.name).c_str(), name, value, size, 0);
}

int removeAttribute(const Node& node, const char* name) {
  if (node.fd >= 0) return ::fremovexattr(node.fd, name);
  return ::lremovexattr(tree::entryPath(node.dir, node.name).c_str(), name);
}

// Errors with which copy_file_range says it won't copy between two files
// (other file systems, file kinds it can't handle, an old kernel), rather
// than that the copy failed. A real failure shows again in read or write.
bool kernelCopyRefused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Appends "/name" to a path for the length of a scope.
class PathPush {
 public:
  PathPush(std::string& path, const char* name) : path_(path), size_(path.size()) {
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += name;
  }
  ~PathPush() { path_.resize(size_); }
  PathPush(const PathPush&) = delete;
  PathPush& operator=(const PathPush&) = delete;

 private:
  std::string& path_;
  std::size_t size_;
};

class Engine {
 public:
  Engine(copyfile_state* state, copyfile_flags_t flags)
      : state_(state),
        callback_(state != nullptr ? state->callback : nullptr),
        context_(state != nullptr ? state->context : nullptr),
        flags_(flags) {}

  int run(const char* from, const char* to);

 private:
  // A destination directory that entries are made in, and what a new entry
  // gets from it.
  struct DestDir {
    int fd = -1;
    int openError = 0;        // why `fd` is missing (the root's parent only)
    gid_t entryGid = 0;       // group of a new entry
    bool setgid = false;      // a new subdirectory gets S_ISGID
    bool defaultAcl = false;  // a new entry inherits an ACL
  };

  // A new item's owner, group and mode as it was made; `*Known` false when
  // they cannot be predicted.
  struct Made {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool ownerKnown = false;
    bool modeKnown = false;
  };

  // What the listing of a source item's attributes found.
  struct Attributes {
    bool plain = false;  // any attribute other than the ACLs
    bool accessAcl = false;
    bool defaultAcl = false;
  };

  // One regular file's data copy.
  struct DataCopy {
    int in;
    int out;
    bool kernelCopy;
    bool eof = false;
    std::int64_t copied = 0;
  };

  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }

  Flow notify(int what, int stage);
  Flow fail(int what, int error);
  void startFile();

  Flow copyEntry(int srcDir, const char* srcName, unsigned char type, DestDir& parent,
                 const char* dstName, bool root);
  Flow copyDirectory(int srcDir, const char* srcName, DestDir& parent, const char* dstName,
                     bool root);
  Flow copyRegular(int srcDir, const char* srcName, DestDir& parent, const char* dstName,
                   bool root);
  Flow copyLink(int srcDir, const char* srcName, const struct stat& st, DestDir& parent,
                const char* dstName);
  Flow copySpecial(int srcDir, const char* srcName, const struct stat& st, DestDir& parent,
                   const char* dstName);

  int makeDirectory(const DestDir& parent, const char* name, Fd& dir, Made& made, bool& created);
  template <class Make>
  int makeEntry(const DestDir& parent, const char* name, Make&& make, std::string& temp);
  Flow finishEntry(const DestDir& parent, const std::string& temp, const char* name);
  std::string tempName();

  Made predict(const DestDir& parent, mode_t requested, bool directory) const;
  void checkMade(int fd, Made& made);
  template <class Chown>
  int applyOwner(Chown&& chown, const struct stat& src, const Made& made, mode_t& mode);
  int applyAcls(const Node& src, const Node& dst, const Attributes& attributes, bool directory,
                bool mayHaveAcls);

  int listSource(const Node& src, Attributes& attributes);
  Flow copyAttributes(const Node& src, const Node& dst, bool openedItem);
  ssize_t readAttribute(const Node& src, const char* name);

  Flow copyData(int in, int out, const struct stat& st);
  Flow copyRange(DataCopy& copy, off_t offset, off_t length);
  ssize_t transfer(DataCopy& copy, off_t offset, std::size_t length);

  copyfile_state* state_;
  copyfile_callback_t callback_;
  void* context_;
  copyfile_flags_t flags_;

  std::string src_;  // the current item's paths, for the callback
  std::string dst_;

  uid_t euid_ = 0;
  gid_t egid_ = 0;
  mode_t umask_ = 0;
  bool validated_ = false;    // a made item has been compared with its prediction
  bool predictable_ = true;   // and it matched
  bool kernelCopy_ = true;    // copy_file_range exists
  bool rootKnown_ = false;    // the destination root is a directory with this identity
  dev_t rootDev_ = 0;
  ino_t rootIno_ = 0;
  unsigned tempCounter_ = 0;

  int quitError_ = 0;      // errno of a copy that stopped
  int deferredError_ = 0;  // errno of the first failure the callback let pass

  std::vector<char> list_ = std::vector<char>(4096);  // attribute names of the current item
  std::size_t listSize_ = 0;
  std::vector<char> value_ = std::vector<char>(4096);
  std::vector<char> buffer_;  // read/write fallback, made on first use
};

Flow Engine::notify(int what, int stage) {
  if (callback_ == nullptr) return Flow::go;
  const int answer = callback_(what, stage, state_, src_.c_str(), dst_.c_str(), context_);
  if (answer == COPYFILE_CONTINUE) return Flow::go;
  if (answer == COPYFILE_SKIP) return Flow::stop;
  quitError_ = ECANCELED;  // COPYFILE_QUIT, and any answer not known here
  return Flow::quit;
}

Flow Engine::fail(int what, int error) {
  if (callback_ == nullptr) {
    quitError_ = error;
    return Flow::quit;
  }
  errno = error;
  const int answer = callback_(what, COPYFILE_ERR, state_, src_.c_str(), dst_.c_str(), context_);
  if (answer == COPYFILE_SKIP) return Flow::stop;
  if (answer == COPYFILE_CONTINUE) {
    if (deferredError_ == 0) deferredError_ = error;
    return Flow::stop;
  }
  quitError_ = error;
  return Flow::quit;
}

void Engine::startFile() {
  if (state_ != nullptr) state_->copied = 0;
}

int Engine::run(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
    errno = ENOENT;
    return -1;
  }
  euid_ = ::geteuid();
  egid_ = ::getegid();
  umask_ = currentUmask();
  src_ = from;
  dst_ = to;

  // Without COPYFILE_NOFOLLOW_DST a link at the destination is followed:
  // its target becomes the destination. A dangling link is replaced.
  std::string target = to;
  if (!has(COPYFILE_NOFOLLOW_DST)) {
    struct stat st;
    if (::lstat(to, &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* resolved = ::realpath(to, nullptr)) {
        target = resolved;
        std::free(resolved);
      }
    }
  }

  const tree::SplitPath source = tree::splitPath(from);
  const tree::SplitPath destination = tree::splitPath(target);

  // The outcome is in quitError_ and deferredError_.
  const Fd srcParent = tree::openPathDirectory(source.parent.c_str());
  if (!srcParent) {
    fail(COPYFILE_RECURSE_ERROR, errno);
  } else {
    DestDir parent;
    const Fd dstParent = tree::openPathDirectory(destination.parent.c_str());
    struct stat st;
    if (!dstParent) {
      parent.openError = errno;
    } else if (::fstat(dstParent.get(), &st) != 0) {
      parent.openError = errno;
    } else {
      parent.fd = dstParent.get();
      parent.setgid = (st.st_mode & S_ISGID) != 0;
      parent.entryGid = parent.setgid ? st.st_gid : egid_;
      if (has(COPYFILE_STAT | COPYFILE_ACL)) {
        parent.defaultAcl =
            ::getxattr(tree::entryPath(parent.fd, ".").c_str(), kAclDefault, nullptr, 0) >= 0;
      }
    }
    copyEntry(srcParent.get(), source.name.c_str(), DT_UNKNOWN, parent, destination.name.c_str(),
              true);
  }
  if (quitError_ != 0) {
    errno = quitError_;
    return -1;
  }
  if (deferredError_ != 0) {
    errno = deferredError_;
    return -1;
  }
  return 0;
}

Flow Engine::copyEntry(int srcDir, const char* srcName, unsigned char type, DestDir& parent,
                       const char* dstName, bool root) {
  if (type == DT_DIR) return copyDirectory(srcDir, srcName, parent, dstName, root);
  if (type == DT_REG) return copyRegular(srcDir, srcName, parent, dstName, root);
  struct stat st;
  const Follow follow = root && !has(COPYFILE_NOFOLLOW_SRC) ? Follow::yes : Follow::no;
  if (tree::statAt(srcDir, srcName, st, follow) != 0) return fail(COPYFILE_RECURSE_ERROR, errno);
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return copyDirectory(srcDir, srcName, parent, dstName, root);
    case S_IFREG:
      return copyRegular(srcDir, srcName, parent, dstName, root);
    case S_IFLNK:
      return copyLink(srcDir, srcName, st, parent, dstName);
    default:
      return copySpecial(srcDir, srcName, st, parent, dstName);
  }
}

// ---- directories ----

Flow Engine::copyDirectory(int srcDir, const char* srcName, DestDir& parent, const char* dstName,
                           bool root) {
  Flow flow = notify(COPYFILE_RECURSE_DIR, COPYFILE_START);
  if (flow != Flow::go) return flow;

  const Follow follow = root && !has(COPYFILE_NOFOLLOW_SRC) ? Follow::yes : Follow::no;
  Fd source = tree::openDirectory(srcDir, srcName, follow);
  struct stat st;
  if (!source || ::fstat(source.get(), &st) != 0) return fail(COPYFILE_RECURSE_DIR, errno);
  // The destination root met again inside the source: copying it would
  // copy the copy, without end.
  if (rootKnown_ && st.st_dev == rootDev_ && st.st_ino == rootIno_) {
    return fail(COPYFILE_RECURSE_DIR, EINVAL);
  }
  Attributes attributes;
  if (const int error = listSource(Node{source.get()}, attributes)) {
    return fail(COPYFILE_RECURSE_DIR, error);
  }

  Fd dest;
  Made made;
  bool created = false;
  if (const int error = makeDirectory(parent, dstName, dest, made, created)) {
    return fail(COPYFILE_RECURSE_DIR, error);
  }
  if (root) {
    struct stat rootSt;
    if (::fstat(dest.get(), &rootSt) != 0) return fail(COPYFILE_RECURSE_DIR, errno);
    if (rootSt.st_dev == st.st_dev && rootSt.st_ino == st.st_ino) {
      return fail(COPYFILE_RECURSE_DIR, EINVAL);  // a directory onto itself
    }
    rootKnown_ = true;
    rootDev_ = rootSt.st_dev;
    rootIno_ = rootSt.st_ino;
  }

  DestDir child;
  child.fd = dest.get();
  child.setgid = (made.mode & S_ISGID) != 0;
  child.entryGid = child.setgid ? made.gid : egid_;
  if (created) {
    child.defaultAcl = parent.defaultAcl;
  } else if (has(COPYFILE_STAT | COPYFILE_ACL)) {
    child.defaultAcl = ::fgetxattr(dest.get(), kAclDefault, nullptr, 0) >= 0;
  }

  flow = copyAttributes(Node{source.get()}, Node{dest.get()}, true);
  if (flow == Flow::quit) return flow;
  flow = notify(COPYFILE_RECURSE_DIR, COPYFILE_FINISH);
  if (flow == Flow::quit) return flow;

  // The entries, unless the callback skipped them at the finish event.
  std::optional<DirStream> entries;
  int sourceFd = source.get();
  if (has(COPYFILE_RECURSIVE) && flow == Flow::go) {
    entries.emplace(std::move(source));
    sourceFd = entries->fd();
    if (!entries->valid()) {
      if (fail(COPYFILE_RECURSE_ERROR, entries->error()) == Flow::quit) return Flow::quit;
    } else {
      while (auto entry = entries->next()) {
        const PathPush srcPath(src_, entry->name);
        const PathPush dstPath(dst_, entry->name);
        if (copyEntry(sourceFd, entry->name, entry->type, child, entry->name, false) ==
            Flow::quit) {
          return Flow::quit;
        }
      }
      if (entries->error() != 0 &&
          fail(COPYFILE_RECURSE_ERROR, entries->error()) == Flow::quit) {
        return Flow::quit;
      }
    }
  }

  // The final metadata comes after the entries: making them changes the
  // directory's times, and a read-only mode would keep them out.
  flow = notify(COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START);
  if (flow != Flow::go) return flow;
  const mode_t wanted = has(COPYFILE_STAT) ? st.st_mode & kModeBits
                                           : st.st_mode & 0777 & ~umask_;
  mode_t mode = wanted;
  int error = 0;
  if (has(COPYFILE_STAT)) {
    error = applyOwner([&](uid_t uid, gid_t gid) { return ::fchown(dest.get(), uid, gid); }, st,
                       made, mode);
  }
  if (error == 0 && has(COPYFILE_ACL)) {
    error = applyAcls(Node{sourceFd}, Node{dest.get()}, attributes, true,
                      !created || parent.defaultAcl);
  }
  // Without COPYFILE_STAT an existing directory keeps its mode; a new one
  // leaves its private mode for the source's permissions less the umask.
  const bool setMode = has(COPYFILE_STAT) || created;
  if (error == 0 && setMode && (!made.modeKnown || made.mode != mode) &&
      ::fchmod(dest.get(), mode) != 0) {
    error = errno;
  }
  if (error == 0 && has(COPYFILE_STAT)) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dest.get(), times) != 0) error = errno;
  }
  if (error != 0) return fail(COPYFILE_RECURSE_DIR_CLEANUP, error);
  return notify(COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_FINISH);
}

// Makes the destination directory `name` in `parent` with a private mode,
// or opens the directory already there (then `created` is false and `made`
// tells what it is). A link or other non-directory at `name` is removed
// and replaced, never followed. 0 or an errno value.
int Engine::makeDirectory(const DestDir& parent, const char* name, Fd& dir, Made& made,
                          bool& created) {
  if (parent.fd < 0) return parent.openError;
  created = false;
  for (int attempt = 0; attempt < 2 && !created; ++attempt) {
    if (::mkdirat(parent.fd, name, kPrivateDirectory) == 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) return errno;
    dir = tree::openDirectory(parent.fd, name);
    if (dir) {
      struct stat st;
      if (::fstat(dir.get(), &st) != 0) return errno;
      made = Made{st.st_uid, st.st_gid, st.st_mode & kModeBits, true, true};
      return 0;
    }
    if (errno != ELOOP && errno != ENOTDIR) return errno;
    if (::unlinkat(parent.fd, name, 0) != 0 && errno != ENOENT) return errno;
  }
  if (!created) return EEXIST;
  dir = tree::openDirectory(parent.fd, name);
  if (!dir) return errno;
  made = predict(parent, kPrivateDirectory, true);
  checkMade(dir.get(), made);
  return 0;
}

// ---- non-directories ----

// Puts a finished non-directory in place: one made under a temporary name
// is renamed over the entry it replaces (and removed if that fails); then
// the item's finish event.
Flow Engine::finishEntry(const DestDir& parent, const std::string& temp, const char* name) {
  if (!temp.empty() && ::renameat(parent.fd, temp.c_str(), parent.fd, name) != 0) {
    const Flow flow = fail(COPYFILE_RECURSE_FILE, errno);
    ::unlinkat(parent.fd, temp.c_str(), 0);
    return flow;
  }
  return notify(COPYFILE_RECURSE_FILE, COPYFILE_FINISH);
}

// Makes a non-directory for `name` in `parent` with `make(name)`, which
// returns 0 or -1 with errno. When something stands at `name` already, a
// directory is EISDIR; anything else (a link included) stays until the new
// item is complete: the item is made under a temporary name in `temp`, to
// be renamed over it. 0 or an errno value.
template <class Make>
int Engine::makeEntry(const DestDir& parent, const char* name, Make&& make, std::string& temp) {
  temp.clear();
  if (parent.fd < 0) return parent.openError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (make(name) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st;
    if (tree::statAt(parent.fd, name, st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: try the name again
      return errno;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    for (int tries = 0; tries < 64; ++tries) {
      temp = tempName();
      if (make(temp.c_str()) == 0) return 0;
      if (errno != EEXIST) {
        temp.clear();
        return errno;
      }
    }
    temp.clear();
    return EEXIST;
  }
  return EEXIST;
}

std::string Engine::tempName() {
  std::string name = ".copyfile.";
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(++tempCounter_);
  return name;
}

Flow Engine::copyRegular(int srcDir, const char* srcName, DestDir& parent, const char* dstName,
                         bool root) {
  startFile();
  Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  // O_NONBLOCK: should the entry have become a FIFO, opening it must not
  // wait for a writer. The metadata comes from the open file itself, so it
  // always belongs to the data that is copied.
  const bool follow = root && !has(COPYFILE_NOFOLLOW_SRC);
  const Fd in(::openat(srcDir, srcName,
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0) return fail(COPYFILE_RECURSE_FILE, errno);
  if (!S_ISREG(st.st_mode)) return fail(COPYFILE_RECURSE_FILE, EAGAIN);  // changed since listed
  Attributes attributes;
  if (const int error = listSource(Node{in.get()}, attributes)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }

  // Made private, unless the new file's owner and group are the source's
  // already (then its own permissions grant nobody more than they will).
  // Writable for its owner while attributes are set on it.
  mode_t mode = st.st_mode & kModeBits;
  Made made = predict(parent, 0, false);
  const bool ownerAsSource =
      made.ownerKnown && made.uid == st.st_uid && made.gid == st.st_gid;
  mode_t createMode = mode & 0777;
  if (has(COPYFILE_STAT) && (!ownerAsSource || parent.defaultAcl)) createMode = kPrivateFile;
  if (has(COPYFILE_XATTR) && attributes.plain) createMode |= S_IWUSR;
  made.mode = createMode & ~umask_;

  Fd out;
  std::string temp;
  int error = makeEntry(
      parent, dstName,
      [&](const char* name) {
        out.reset(::openat(parent.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           createMode));
        return out ? 0 : -1;
      },
      temp);
  if (error != 0) return fail(COPYFILE_RECURSE_FILE, error);
  checkMade(out.get(), made);
  const char* madeName = temp.empty() ? dstName : temp.c_str();
  // An item that can't be completed is removed: a non-directory is either
  // copied whole or not there.
  const auto discard = [&](Flow result) {
    ::unlinkat(parent.fd, madeName, 0);
    return result;
  };

  if (has(COPYFILE_DATA)) {
    flow = copyData(in.get(), out.get(), st);
    if (flow != Flow::go) return discard(flow);
  }
  if (has(COPYFILE_STAT)) {
    error = applyOwner([&](uid_t uid, gid_t gid) { return ::fchown(out.get(), uid, gid); }, st,
                       made, mode);
    if (error != 0) return discard(fail(COPYFILE_RECURSE_FILE, error));
  }
  // After the owner: a change of owner clears security.capability.
  flow = copyAttributes(Node{in.get()}, Node{out.get()}, true);
  if (flow == Flow::quit) return discard(flow);
  if (has(COPYFILE_ACL)) {
    error = applyAcls(Node{in.get()}, Node{out.get()}, attributes, false, parent.defaultAcl);
    if (error != 0) return discard(fail(COPYFILE_RECURSE_FILE, error));
  }
  // The mode after the owner (chown clears setuid and setgid) and after the
  // ACL (setting one rewrites the permission bits).
  if (has(COPYFILE_STAT)) {
    if ((!made.modeKnown || made.mode != mode) && ::fchmod(out.get(), mode) != 0) {
      return discard(fail(COPYFILE_RECURSE_FILE, errno));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return discard(fail(COPYFILE_RECURSE_FILE, errno));
  } else if (createMode != (mode & 0777) && ::fchmod(out.get(), mode & 0777 & ~umask_) != 0) {
    return discard(fail(COPYFILE_RECURSE_FILE, errno));
  }
  return finishEntry(parent, temp, dstName);
}

Flow Engine::copyLink(int srcDir, const char* srcName, const struct stat& st, DestDir& parent,
                      const char* dstName) {
  startFile();
  Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  // The link's size is its target's length, unless the file system says 0
  // or the link changed meanwhile: grow the buffer until the target fits.
  std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
    if (n < 0) return fail(COPYFILE_RECURSE_FILE, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() > (std::size_t{1} << 20)) return fail(COPYFILE_RECURSE_FILE, ENAMETOOLONG);
    target.resize(std::max<std::size_t>(target.size() * 2, PATH_MAX));
  }
  const Node source{-1, srcDir, srcName};
  Attributes attributes;
  if (const int error = listSource(source, attributes)) return fail(COPYFILE_RECURSE_FILE, error);

  std::string temp;
  int error = makeEntry(
      parent, dstName,
      [&](const char* name) { return ::symlinkat(target.c_str(), parent.fd, name); }, temp);
  if (error != 0) return fail(COPYFILE_RECURSE_FILE, error);
  const char* madeName = temp.empty() ? dstName : temp.c_str();
  const auto discard = [&](Flow result) {
    ::unlinkat(parent.fd, madeName, 0);
    return result;
  };

  Made made = predict(parent, 0777, false);
  if (!validated_) made.ownerKnown = false;
  if (has(COPYFILE_STAT)) {
    mode_t ignored = 0;  // a link has no mode of its own on Linux
    error = applyOwner(
        [&](uid_t uid, gid_t gid) {
          return ::fchownat(parent.fd, madeName, uid, gid, AT_SYMLINK_NOFOLLOW);
        },
        st, made, ignored);
    if (error != 0) return discard(fail(COPYFILE_RECURSE_FILE, error));
  }
  flow = copyAttributes(source, Node{-1, parent.fd, madeName}, false);
  if (flow == Flow::quit) return discard(flow);
  if (has(COPYFILE_STAT)) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(parent.fd, madeName, times, AT_SYMLINK_NOFOLLOW) != 0) {
      return discard(fail(COPYFILE_RECURSE_FILE, errno));
    }
  }
  return finishEntry(parent, temp, dstName);
}

// FIFOs, sockets and device nodes: made anew with mknodat, never opened
// (opening a FIFO waits for a writer; opening a device can act on it).
// Device nodes need CAP_MKNOD; without it they fail with EPERM.
Flow Engine::copySpecial(int srcDir, const char* srcName, const struct stat& st, DestDir& parent,
                         const char* dstName) {
  startFile();
  Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  const Node source{-1, srcDir, srcName};
  Attributes attributes;
  if (const int error = listSource(source, attributes)) return fail(COPYFILE_RECURSE_FILE, error);
  mode_t mode = st.st_mode & kModeBits;
  const mode_t createMode = has(COPYFILE_STAT) ? kPrivateFile : mode & 0777;
  std::string temp;
  int error = makeEntry(
      parent, dstName,
      [&](const char* name) {
        return ::mknodat(parent.fd, name, (st.st_mode & S_IFMT) | createMode, st.st_rdev);
      },
      temp);
  if (error != 0) return fail(COPYFILE_RECURSE_FILE, error);
  const char* madeName = temp.empty() ? dstName : temp.c_str();
  const Node dest{-1, parent.fd, madeName};
  const auto discard = [&](Flow result) {
    ::unlinkat(parent.fd, madeName, 0);
    return result;
  };

  Made made = predict(parent, createMode, false);
  if (!validated_) made.ownerKnown = made.modeKnown = false;
  if (has(COPYFILE_STAT)) {
    error = applyOwner(
        [&](uid_t uid, gid_t gid) {
          return ::fchownat(parent.fd, madeName, uid, gid, AT_SYMLINK_NOFOLLOW);
        },
        st, made, mode);
    if (error != 0) return discard(fail(COPYFILE_RECURSE_FILE, error));
  }
  flow = copyAttributes(source, dest, false);
  if (flow == Flow::quit) return discard(flow);
  if (has(COPYFILE_ACL)) {
    error = applyAcls(source, dest, attributes, false, parent.defaultAcl);
    if (error != 0) return discard(fail(COPYFILE_RECURSE_FILE, error));
  }
  if (has(COPYFILE_STAT)) {
    if ((!made.modeKnown || made.mode != mode) &&
        ::fchmodat(parent.fd, madeName, mode, AT_SYMLINK_NOFOLLOW) != 0) {
      return discard(fail(COPYFILE_RECURSE_FILE, errno));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(parent.fd, madeName, times, AT_SYMLINK_NOFOLLOW) != 0) {
      return discard(fail(COPYFILE_RECURSE_FILE, errno));
    }
  }
  return finishEntry(parent, temp, dstName);
}

// ---- owner, mode, ACLs ----

// What a new entry of `parent` is when made with mode `requested`: owned by
// our effective ids, its group the directory's when that is setgid, its
// mode less the umask (an inherited default ACL replaces the umask, so then
// the mode is not known), a new subdirectory setgid like its parent.
Engine::Made Engine::predict(const DestDir& parent, mode_t requested, bool directory) const {
  Made made;
  made.uid = euid_;
  made.gid = parent.entryGid;
  made.mode = requested & ~umask_;
  if (directory && parent.setgid) made.mode |= S_ISGID;
  made.ownerKnown = predictable_;
  made.modeKnown = predictable_ && !parent.defaultAcl;
  return made;
}

// Compares the first item made with its prediction. A file system that
// gives new items other owners, groups or modes (BSD group semantics, ids
// of a mount option) makes every later owner and mode be set explicitly.
void Engine::checkMade(int fd, Made& made) {
  if (validated_) return;
  validated_ = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    predictable_ = false;
    made.ownerKnown = made.modeKnown = false;
    return;
  }
  if (st.st_uid != made.uid || st.st_gid != made.gid ||
      (made.modeKnown && (st.st_mode & kModeBits) != made.mode)) {
    predictable_ = false;
  }
  made = Made{st.st_uid, st.st_gid, st.st_mode & kModeBits, true, true};
}

// Gives the new item the source's owner and group with `chown(uid, gid)`,
// unless it has them already. Where that is not permitted the item keeps
// what it may (the group, if the caller is a member of it), and `mode`
// loses setuid when the owner could not be kept and setgid when the group
// could not: those bits are never granted to another owner. 0 or an errno.
template <class Chown>
int Engine::applyOwner(Chown&& chown, const struct stat& src, const Made& made, mode_t& mode) {
  const bool ownerSame = made.ownerKnown && made.uid == src.st_uid;
  const bool groupSame = made.ownerKnown && made.gid == src.st_gid;
  if (ownerSame && groupSame) return 0;
  if (chown(src.st_uid, src.st_gid) == 0) return 0;
  if (errno != EPERM && errno != EINVAL) return errno;
  bool groupKept = groupSame;
  if (!groupKept) {
    if (chown(static_cast<uid_t>(-1), src.st_gid) == 0) {
      groupKept = true;
    } else if (errno != EPERM && errno != EINVAL) {
      return errno;
    }
  }
  if (!ownerSame) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!groupKept) mode &= ~static_cast<mode_t>(S_ISGID);
  return 0;
}

// The source's POSIX ACLs, copied as the raw values of their attributes:
// the access ACL, and on directories the default ACL. An ACL that the new
// item may carry (inherited from a default ACL, or an existing directory's
// own) and the source lacks is removed. 0 or an errno value.
int Engine::applyAcls(const Node& src, const Node& dst, const Attributes& attributes,
                      bool directory, bool mayHaveAcls) {
  const struct {
    const char* name;
    bool present;
    bool applies;
  } acls[] = {{kAclAccess, attributes.accessAcl, true},
              {kAclDefault, attributes.defaultAcl, directory}};
  for (const auto& acl : acls) {
    if (!acl.applies) continue;
    bool present = acl.present;
    if (present) {
      const ssize_t size = readAttribute(src, acl.name);
      if (size >= 0) {
        if (setAttribute(dst, acl.name, value_.data(), static_cast<std::size_t>(size)) != 0) {
          return errno;
        }
      } else if (errno == ENODATA) {
        present = false;  // removed from the source meanwhile
      } else {
        return errno;
      }
    }
    if (!present && mayHaveAcls && removeAttribute(dst, acl.name) != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP) {
      return errno;
    }
  }
  return 0;
}

// ---- extended attributes ----

// Lists the attribute names of `src` into list_ and notes which kinds are
// there; nothing when neither attributes nor ACLs are asked for. A file
// system without attributes has none. 0 or an errno value.
int Engine::listSource(const Node& src, Attributes& attributes) {
  attributes = Attributes{};
  listSize_ = 0;
  if (!has(COPYFILE_XATTR | COPYFILE_ACL)) return 0;
  for (;;) {
    const ssize_t n = listAttributes(src, list_.data(), list_.size());
    if (n >= 0) {
      listSize_ = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EOPNOTSUPP) return 0;
    if (errno != ERANGE) return errno;
    const ssize_t needed = listAttributes(src, nullptr, 0);
    if (needed < 0) return errno;
    list_.resize(std::max(static_cast<std::size_t>(needed), list_.size() * 2));
  }
  for (std::size_t at = 0; at < listSize_;) {
    const char* name = list_.data() + at;
    at += std::strlen(name) + 1;
    if (std::strcmp(name, kAclAccess) == 0) {
      attributes.accessAcl = true;
    } else if (std::strcmp(name, kAclDefault) == 0) {
      attributes.defaultAcl = true;
    } else if (*name != '\0') {
      attributes.plain = true;
    }
  }
  return 0;
}

// Copies every attribute listed by listSource except the ACLs, each between
// a start and a finish event. `openedItem`: a regular file or directory;
// otherwise a link or special file, on which Linux allows no user.*
// attribute, so one of those refused is passed over.
Flow Engine::copyAttributes(const Node& src, const Node& dst, bool openedItem) {
  if (!has(COPYFILE_XATTR)) return Flow::go;
  for (std::size_t at = 0; at < listSize_;) {
    const char* name = list_.data() + at;
    at += std::strlen(name) + 1;
    if (*name == '\0' || isAclName(name)) continue;
    Flow flow = notify(COPYFILE_COPY_XATTR, COPYFILE_START);
    if (flow == Flow::quit) return flow;
    if (flow == Flow::stop) continue;
    int error = 0;
    const ssize_t size = readAttribute(src, name);
    if (size < 0) {
      if (errno != ENODATA) error = errno;  // ENODATA: removed meanwhile
    } else if (setAttribute(dst, name, value_.data(), static_cast<std::size_t>(size)) != 0) {
      const bool userOnLink = !openedItem && errno == EPERM && std::strncmp(name, "user.", 5) == 0;
      if (!userOnLink) error = errno;
    }
    flow = error != 0 ? fail(COPYFILE_COPY_XATTR, error)
                      : notify(COPYFILE_COPY_XATTR, COPYFILE_FINISH);
    if (flow == Flow::quit) return flow;
  }
  return Flow::go;
}

// Reads the attribute `name` of `src` into value_: its size, or -1 with
// errno.
ssize_t Engine::readAttribute(const Node& src, const char* name) {
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = getAttribute(src, name, value_.data(), value_.size());
    if (n >= 0 || errno != ERANGE) return n;
    const ssize_t needed = getAttribute(src, name, nullptr, 0);
    if (needed < 0) return -1;
    value_.resize(std::max(static_cast<std::size_t>(needed), value_.size() * 2));
  }
  errno = ERANGE;
  return -1;
}

// ---- data ----

// Copies the data of the regular file `in` to the new file `out`. A file
// with fewer blocks than its size may have holes: only its data regions
// are copied (SEEK_DATA/SEEK_HOLE), at their offsets, and a hole at the end
// is made by setting the size. A file that shrinks meanwhile is copied up
// to its new end.
Flow Engine::copyData(int in, int out, const struct stat& st) {
  const off_t size = st.st_size;
  if (size <= 0) return Flow::go;
  DataCopy copy{in, out, kernelCopy_};
  bool sparse = static_cast<off_t>(st.st_blocks) * 512 < size;
  off_t pos = 0;
  off_t written = 0;  // end of the last data region copied
  while (pos < size && !copy.eof) {
    off_t begin = pos;
    off_t end = size;
    if (sparse) {
      begin = ::lseek(in, pos, SEEK_DATA);
      if (begin < 0) {
        if (errno == ENXIO) break;  // nothing but a hole from `pos` on
        if (errno != EINVAL && errno != EOPNOTSUPP) return fail(COPYFILE_COPY_DATA, errno);
        sparse = false;  // no hole support: the rest is data
        begin = pos;
      } else if (begin >= size) {
        break;
      } else {
        const off_t hole = ::lseek(in, begin, SEEK_HOLE);
        if (hole < 0) return fail(COPYFILE_COPY_DATA, errno);
        end = std::min(hole, size);
      }
    }
    const Flow flow = copyRange(copy, begin, end - begin);
    if (flow != Flow::go) return flow;
    written = end;
    pos = end;
  }
  if (!copy.eof && written < size && ::ftruncate(out, size) != 0) {
    return fail(COPYFILE_COPY_DATA, errno);
  }
  return Flow::go;
}

// Copies `length` bytes at `offset` in chunks, with a progress event after
// each.
Flow Engine::copyRange(DataCopy& copy, off_t offset, off_t length) {
  while (length > 0 && !copy.eof) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(kChunk)));
    std::size_t done = 0;
    while (done < chunk) {
      const ssize_t n = transfer(copy, offset, chunk - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(COPYFILE_COPY_DATA, errno);
      }
      if (n == 0) {
        copy.eof = true;
        break;
      }
      offset += n;
      done += static_cast<std::size_t>(n);
    }
    copy.copied += static_cast<std::int64_t>(done);
    if (state_ != nullptr) state_->copied = copy.copied;
    if (done > 0) {
      const Flow flow = notify(COPYFILE_COPY_DATA, COPYFILE_PROGRESS);
      if (flow != Flow::go) return flow;
    }
    length -= static_cast<off_t>(chunk);
  }
  return Flow::go;
}

// Moves up to `length` bytes at `offset`: in the kernel where it will,
// else through a buffer. The bytes moved, 0 at the end of the file, or -1
// with errno.
ssize_t Engine::transfer(DataCopy& copy, off_t offset, std::size_t length) {
  if (copy.kernelCopy) {
    loff_t inOffset = offset;
    loff_t outOffset = offset;
    const ssize_t n = ::copy_file_range(copy.in, &inOffset, copy.out, &outOffset, length, 0);
    if (n > 0) return n;
    if (n < 0 && !kernelCopyRefused(errno)) return -1;
    if (n < 0 && errno == ENOSYS) kernelCopy_ = false;
    // Refused, or an end of file that some file systems report for data
    // they generate: let read and write decide.
    copy.kernelCopy = false;
  }
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  const ssize_t n = ::pread(copy.in, buffer_.data(), std::min(length, buffer_.size()), offset);
  if (n <= 0) return n;
  std::size_t written = 0;
  while (written < static_cast<std::size_t>(n)) {
    const ssize_t w = ::pwrite(copy.out, buffer_.data() + written,
                               static_cast<std::size_t>(n) - written,
                               offset + static_cast<off_t>(written));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    written += static_cast<std::size_t>(w);
  }
  return n;
}

}  // namespace

copyfile_state_t copyfile_state_alloc() {
  copyfile_state_t state = new (std::nothrow) copyfile_state();
  if (state == nullptr) errno = ENOMEM;
  return state;
}

int copyfile_state_free(copyfile_state_t state) {
  const int saved = errno;
  delete state;
  errno = saved;
  return 0;
}

int copyfile_state_set(copyfile_state_t state, std::uint32_t key, copyfile_callback_t callback) {
  if (state == nullptr || key != COPYFILE_STATE_STATUS_CB) {
    errno = EINVAL;
    return -1;
  }
  state->callback = callback;
  return 0;
}

int copyfile_state_set(copyfile_state_t state, std::uint32_t key, const void* value) {
  if (state == nullptr || key != COPYFILE_STATE_STATUS_CTX) {
    errno = EINVAL;
    return -1;
  }
  state->context = const_cast<void*>(value);
  return 0;
}

int copyfile_state_get(copyfile_state_t state, std::uint32_t key, void* value) {
  if (state == nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  switch (key) {
    case COPYFILE_STATE_COPIED:
      *static_cast<std::int64_t*>(value) = state->copied;
      return 0;
    case COPYFILE_STATE_STATUS_CB:
      *static_cast<copyfile_callback_t*>(value) = state->callback;
      return 0;
    case COPYFILE_STATE_STATUS_CTX:
      *static_cast<void**>(value) = state->context;
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags) {
  Engine engine(state, flags);
  return engine.run(from, to);
}

}  // namespace platform
