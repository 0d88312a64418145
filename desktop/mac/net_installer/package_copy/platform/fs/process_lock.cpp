#include "fs/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace platform::fs {

namespace {

constexpr char kRootRuntime[] = "/run";
constexpr char kUserRuntimes[] = "/run/user";

// Whether the directory `st` describes belongs to `uid` alone: its owner,
// and no access for the group or others.
bool ownedAlone(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::string userRuntime(uid_t uid) {
  return std::string(kUserRuntimes) + "/" + std::to_string(uid);
}

std::string rootLockDirectory(std::string_view name) {
  return std::string(kRootRuntime) + "/" + std::string(name);
}

// The lock file's name in root's directory /run/NAME, and in a user's
// runtime directory.
std::string rootLockName(std::string_view key) { return std::string(key) + ".lock"; }
std::string userLockName(std::string_view name, std::string_view key) {
  return std::string(name) + "." + std::string(key) + ".lock";
}

// flock(LOCK_EX) on the file `file` in the directory `dir`, made (mode
// 0600) when missing. A link or a non-regular file there is refused. The
// lock counts only once `file` still leads to the file locked: its holder
// may have removed it while this process waited (ProcessLock::release),
// and then another may hold a new file of that name, so this starts again
// on that one. `locked` gets the descriptor and `st` the file's identity.
int lockFileIn(int dir, const std::string& file, core::Fd& locked, struct stat& st) {
  for (;;) {
    core::Fd fd(::openat(dir, file.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return errno;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    struct stat now {};
    if (::fstatat(dir, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (FileIdentity::of(now) == FileIdentity::of(st)) {
        locked = std::move(fd);
        return 0;
      }
    } else if (errno != ENOENT) {
      return errno;
    }
  }
}

// Root's lock: /run/NAME (root's, 0700, made when missing), then its
// file KEY.lock. A directory there that is not root's alone was not made
// by this code and is not trusted; one that root made with other bits is
// closed to the others first.
int lockForRoot(std::string_view name, std::string_view key, core::Fd& locked, struct stat& file) {
  const std::string dir = rootLockDirectory(name);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  core::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return EPERM;
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return errno;
  return lockFileIn(fd.get(), rootLockName(key), locked, file);
}

// An abstract Unix socket name: a NUL byte, then the text.
struct AbstractName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The abstract name's text, after `prefix`.
std::string abstractText(std::string_view name, std::string_view key, uid_t uid,
                         std::string_view prefix = {}) {
  std::string text(prefix);
  text.append(name).append(".").append(std::to_string(uid)).append(".").append(key);
  return text.append(".lock");
}

AbstractName abstractName(std::string_view name, std::string_view key, uid_t uid) {
  AbstractName out;
  out.address.sun_family = AF_UNIX;
  const std::string text = abstractText(name, key, uid);
  const std::size_t size = std::min(text.size(), sizeof out.address.sun_path - 1);
  std::memcpy(out.address.sun_path + 1, text.data(), size);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return out;
}

// The abstract socket lock: whoever binds the name holds it, and listens
// so that a waiter can connect and sleep until the holder's socket closes
// (its read then ends). A name that is bound but not listened on yet
// refuses the connection: that waiter tries again a moment later.
int lockAbstract(std::string_view name, std::string_view key, uid_t uid, core::Fd& locked) {
  const AbstractName address = abstractName(name, key, uid);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address.address);
  for (;;) {
    core::Fd holder(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!holder) return errno;
    if (::bind(holder.get(), raw, address.length) == 0) {
      if (::listen(holder.get(), SOMAXCONN) != 0) return errno;
      locked = std::move(holder);
      return 0;
    }
    if (errno != EADDRINUSE) return errno;
    core::Fd waiter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!waiter) return errno;
    if (::connect(waiter.get(), raw, address.length) == 0) {
      // Nothing is ever sent: the read ends when the holder's socket goes.
      char byte;
      for (;;) {
        const ssize_t n = ::read(waiter.get(), &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
    } else if (errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    } else if (errno != ECONNRESET) {
      return errno;
    }
  }
}

}  // namespace

std::string ProcessLock::lockFile(std::string_view name, std::string_view key, uid_t uid) {
  if (uid == 0) return rootLockDirectory(name) + "/" + rootLockName(key);
  const std::string dir = userRuntime(uid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !ownedAlone(st, uid)) return {};
  return dir + "/" + userLockName(name, key);
}

int ProcessLock::acquire(std::string_view name, std::string_view key, ProcessLock& lock,
                         std::string* where) {
  const uid_t uid = ::geteuid();
  ProcessLock taken;
  struct stat file {};
  int error = 0;
  if (uid == 0) {
    taken.file_ = lockFile(name, key, 0);
    if (where != nullptr) *where = taken.file_;
    error = lockForRoot(name, key, taken.fd_, file);
  } else {
    const std::string dir = userRuntime(uid);
    core::Fd runtime(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (runtime && ::fstat(runtime.get(), &st) == 0 && ownedAlone(st, uid)) {
      const std::string lockName = userLockName(name, key);
      taken.file_ = dir + "/" + lockName;
      if (where != nullptr) *where = taken.file_;
      error = lockFileIn(runtime.get(), lockName, taken.fd_, file);
    } else {
      if (where != nullptr) *where = abstractText(name, key, uid, "@");
      error = lockAbstract(name, key, uid, taken.fd_);
    }
  }
  if (error != 0) {
    taken.file_.clear();  // nothing of it is this process's to remove
    return error;
  }
  taken.identity_ = FileIdentity::of(file);
  taken.owner_ = ::getpid();
  lock = std::move(taken);
  return 0;
}

ProcessLock::ProcessLock(ProcessLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      file_(std::move(other.file_)),
      identity_(other.identity_),
      owner_(other.owner_) {
  other.file_.clear();
}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    file_ = std::move(other.file_);
    other.file_.clear();
    identity_ = other.identity_;
    owner_ = other.owner_;
  }
  return *this;
}

void ProcessLock::release() noexcept {
  if (!fd_) return;
  if (!file_.empty() && owner_ == ::getpid()) {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && FileIdentity::of(st) == identity_) {
      ::unlink(file_.c_str());
    }
  }
  file_.clear();
  fd_.reset();
}

}  // namespace platform::fs
