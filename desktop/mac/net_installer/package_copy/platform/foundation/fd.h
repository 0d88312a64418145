// The one owner of a file descriptor in the platform layer.
#ifndef PACKAGE_COPY_PLATFORM_FOUNDATION_FD_H_
#define PACKAGE_COPY_PLATFORM_FOUNDATION_FD_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

// An owned file descriptor, closed when the object goes away. Closing
// leaves errno as it was, so an Fd can go out of scope on an error path
// without hiding the error.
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
  // Closes the current descriptor (errno kept) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// openat(dir, name, flags), where O_NOATIME in `flags` is a wish, not a
// condition: the kernel grants it only to the file's owner or a holder of
// CAP_FOWNER and refuses it to anyone else with EPERM, and then the file is
// opened without it. For whatever the tool reads on the source side, so
// that reading it moves no access time where that can be had. An invalid
// Fd with errno set on failure.
inline Fd openAt(int dir, const char* name, int flags) noexcept {
  Fd fd(::openat(dir, name, flags));
  if (!fd && errno == EPERM && (flags & O_NOATIME) != 0) {
    fd.reset(::openat(dir, name, flags & ~O_NOATIME));
  }
  return fd;
}

}  // namespace platform

#endif  // PACKAGE_COPY_PLATFORM_FOUNDATION_FD_H_
