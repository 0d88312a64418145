#include "support/loop_image.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "support/descriptor.h"
#include "support/support.h"

namespace testing_support {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Format {
  const char* program;
  const char* force;  // the option that formats a file without asking
  off_t size;         // bytes of the image
};

Format formatOf(FileSystemKind kind) {
  constexpr off_t kMiB = 1 << 20;
  switch (kind) {
    case FileSystemKind::xfs:
      // mkfs.xfs of xfsprogs 5.19 and later refuses less than 300 MiB.
      return {"mkfs.xfs", "-f", 320 * kMiB};
    case FileSystemKind::ext4:
      return {"mkfs.ext4", "-F", 32 * kMiB};
  }
  return {"", "", 0};
}

// Makes `image` a sparse file and formats it; the reason when that fails.
std::optional<std::string> formatImage(FileSystemKind kind, const std::string& image,
                                       const std::vector<std::string>& options) {
  const Format format = formatOf(kind);
  const auto program = systemProgram(format.program);
  if (!program) return std::string(format.program) + " is not installed";
  {
    Descriptor file(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return failure("cannot create " + image);
    if (::ftruncate(file.get(), format.size) != 0) return failure("cannot size " + image);
  }
  std::vector<std::string> argv{*program, "-q", format.force};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  const RunResult result = run(argv);
  if (result.status != 0) {
    return std::string(format.program) + " failed with status " + std::to_string(result.status) +
           ": " + result.err;
  }
  return std::nullopt;
}

// Attaches `image` to a free loop device with autoclear; the device's
// descriptor and its name in `name`, or -1 with the reason in `why`.
int attach(const std::string& image, std::string& name, std::string& why) {
  Descriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    why = failure("no loop device can be had: /dev/loop-control");
    return -1;
  }
  Descriptor backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) {
    why = failure("cannot open " + image);
    return -1;
  }
  // Another process may take the free device between the question and the
  // configuration; then the next free one is tried.
  for (int tries = 0; tries < 16; ++tries) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = failure("no free loop device");
      return -1;
    }
    name = "/dev/loop" + std::to_string(number);
    Descriptor device(::open(name.c_str(), O_RDWR | O_CLOEXEC));
    if (!device) {
      why = failure("no loop device can be had: " + name);
      return -1;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) return device.release();
    if (errno != EBUSY) {
      why = failure("cannot attach " + image + " to " + name);
      return -1;
    }
  }
  why = "every free loop device was taken before it could be attached";
  return -1;
}

}  // namespace

const char* kernelName(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::xfs:
      return "xfs";
    case FileSystemKind::ext4:
      return "ext4";
  }
  return "";
}

std::optional<LoopImage> LoopImage::make(FileSystemKind kind, const std::string& image,
                                         const std::string& mountPoint, std::string& why,
                                         const std::vector<std::string>& mkfsOptions) {
  if (const auto reason = formatImage(kind, image, mkfsOptions)) {
    why = *reason;
    return std::nullopt;
  }
  std::string name;
  Descriptor device(attach(image, name, why));
  if (!device) return std::nullopt;
  makeDirs(mountPoint);
  if (::mount(name.c_str(), mountPoint.c_str(), kernelName(kind), 0, nullptr) != 0) {
    why = failure(std::string("cannot mount ") + kernelName(kind) + " on " + mountPoint);
    ::ioctl(device.get(), LOOP_CLR_FD, 0);
    return std::nullopt;
  }
  return LoopImage(device.release(), mountPoint);
}

LoopImage::LoopImage(LoopImage&& other) noexcept
    : device_(std::exchange(other.device_, -1)), mountPoint_(std::move(other.mountPoint_)) {
  other.mountPoint_.clear();
}

LoopImage::~LoopImage() {
  // A file still open on the mount keeps it busy: then it is detached now
  // and goes with its last user, and autoclear frees the device after it.
  if (!mountPoint_.empty() && ::umount2(mountPoint_.c_str(), 0) != 0) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  if (device_ >= 0) {
    ::ioctl(device_, LOOP_CLR_FD, 0);
    ::close(device_);
  }
}

}  // namespace testing_support
