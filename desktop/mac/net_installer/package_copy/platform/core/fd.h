// The one owner of a file descriptor in the platform layer.
#ifndef PACKAGE_COPY_PLATFORM_CORE_FD_H_
#define PACKAGE_COPY_PLATFORM_CORE_FD_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/result.h"

namespace platform::core {

// An owned file descriptor, closed when the object goes away. Nothing
// below the copy engine hands an error back through errno, so closing
// need not keep it.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Whether a call that takes a path follows a symbolic link at its last
// component, or meets the link itself there: a read or a directory's open
// then refuses it, a status describes the link. The components above it
// are resolved as usual either way.
enum class FinalLink { follow, refuse };

// The result of an open(2)-like call made just before: the descriptor it
// returned, owned, or the errno it failed with, read at once.
inline Result<Fd> adopted(int fd) noexcept {
  if (fd >= 0) return Fd(fd);
  return SystemError::last();
}

// openat(dir, name, flags), where O_NOATIME in `flags` is a wish, not a
// condition: the kernel grants it only to the file's owner or a holder of
// CAP_FOWNER and refuses it to anyone else with EPERM, and then the file is
// opened without it. For whatever the tool reads on the source side, so
// that reading it moves no access time where that can be had.
inline Result<Fd> openAt(int dir, const char* name, int flags) noexcept {
  Result<Fd> opened = adopted(::openat(dir, name, flags));
  if (opened.errnum() == EPERM && (flags & O_NOATIME) != 0) {
    opened = adopted(::openat(dir, name, flags & ~O_NOATIME));
  }
  return opened;
}

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_FD_H_
