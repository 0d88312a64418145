// Scratch mounts for tests that need a file system of their own: a small
// tmpfs for a full disk, a read-only bind mount. Make them only in a mount
// namespace of the test's own (privateMountsUnavailable below, or
// enterPrivateMountNamespace in support.h), so that nothing outside sees
// them.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_MOUNTS_H_
#define PACKAGE_COPY_TESTS_SUPPORT_MOUNTS_H_

#include <optional>
#include <string>

namespace testing_support {

// Moves the process into a mount namespace of its own on the first call
// (later calls give the first one's answer). Nothing when mounts can be
// made there, else why not, with the errno of the step that failed: a
// test skips with it.
std::optional<std::string> privateMountsUnavailable();

// A mount made by the test, detached when the object goes away (so before
// a temporary directory declared ahead of it is removed).
class ScratchMount {
 public:
  // A tmpfs with `options` ("size=...,nr_inodes=...") on `path`, which is
  // made when missing. Absent, with errno, when it can't be mounted.
  static std::optional<ScratchMount> tmpfs(const std::string& path, const std::string& options);
  // A ramfs on `path`, which is made when missing: a file system that keeps
  // no extended attributes (EOPNOTSUPP). Absent, with errno, when it can't
  // be mounted.
  static std::optional<ScratchMount> ramfs(const std::string& path);
  // `from` bound onto `onto` (a file onto a file, a directory onto a
  // directory): renaming onto or removing `onto` is then EBUSY. Absent,
  // with errno, when it can't be.
  static std::optional<ScratchMount> bind(const std::string& from, const std::string& onto);
  // `path` bound read-only onto itself. Absent, with errno, when it can't be.
  static std::optional<ScratchMount> readOnly(const std::string& path);

  ScratchMount(ScratchMount&& other) noexcept;
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  ScratchMount& operator=(ScratchMount&&) = delete;
  ~ScratchMount();

  const std::string& path() const { return path_; }

 private:
  explicit ScratchMount(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_MOUNTS_H_
