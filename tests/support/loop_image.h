// File systems of a test's own: a sparse image file formatted with mkfs,
// attached to a loop device and mounted. Make them only in a mount
// namespace of the test's own (enterPrivateMountNamespace in support.h),
// so that nothing outside sees the mount.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_LOOP_IMAGE_H_
#define PACKAGE_COPY_TESTS_SUPPORT_LOOP_IMAGE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

enum class FileSystemKind { xfs, ext4 };

// The kernel's name of the kind ("xfs", "ext4").
const char* kernelName(FileSystemKind kind);

// A mounted image, unmounted and its loop device detached when the object
// goes away (so before a temporary directory declared ahead of it, which
// holds the image file, is removed). The device is attached with
// autoclear: should the process die first, the mount goes with its
// namespace and the device with its last user, so none stays attached.
class LoopImage {
 public:
  // Makes `image` a sparse file of the smallest size the kind's mkfs takes
  // (XFS: 300 MiB and more), formats it (with `mkfsOptions` besides the
  // usual ones: an ext4 feature, say), and mounts it on `mountPoint` (made
  // when missing). Absent when a step fails, with what failed in `why`;
  // nothing is then left attached or mounted.
  static std::optional<LoopImage> make(FileSystemKind kind, const std::string& image,
                                       const std::string& mountPoint, std::string& why,
                                       const std::vector<std::string>& mkfsOptions = {});

  LoopImage(LoopImage&& other) noexcept;
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  LoopImage& operator=(LoopImage&&) = delete;
  ~LoopImage();

  // The mount point.
  const std::string& path() const { return mountPoint_; }
  // mountPoint + "/" + relative
  std::string operator/(const std::string& relative) const { return mountPoint_ + "/" + relative; }

 private:
  LoopImage(int device, std::string mountPoint)
      : device_(device), mountPoint_(std::move(mountPoint)) {}
  int device_;              // the attached loop device, -1 once moved from
  std::string mountPoint_;  // empty once moved from
};

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_LOOP_IMAGE_H_
