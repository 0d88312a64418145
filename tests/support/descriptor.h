// The test support's owner of a file descriptor (the support uses nothing
// of the project, so not its Fd): closed when it goes away.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_DESCRIPTOR_H_
#define PACKAGE_COPY_TESTS_SUPPORT_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

namespace testing_support {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_DESCRIPTOR_H_
