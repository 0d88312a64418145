/*
 * Creates mounts whose lifetime follows a C++ object. Each factory returns an owner only once its
 * mount is in place, and the owner's destructor detaches it by path. The namespace check has to
 * come first, because the factories mount in whatever namespace the process is in.
 */
#include "support/mounts.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include "support/support.h"

namespace testing_support {

std::optional<std::string> privateMountsUnavailable() {
  // The static's initializer runs once, so the errno text stays that of the first attempt.
  static const std::optional<std::string> answer = []() -> std::optional<std::string> {
    if (enterPrivateMountNamespace()) return std::nullopt;
    return std::string("cannot enter a mount namespace of its own: ") + std::strerror(errno);
  }();
  return answer;
}

std::optional<ScratchMount> ScratchMount::tmpfs(const std::string& path,
                                                const std::string& options) {
  makeDirs(path);
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
  return ScratchMount(path);
}

std::optional<ScratchMount> ScratchMount::ramfs(const std::string& path) {
  makeDirs(path);
  if (::mount("ramfs", path.c_str(), "ramfs", 0, nullptr) != 0) return std::nullopt;
  return ScratchMount(path);
}

std::optional<ScratchMount> ScratchMount::bind(const std::string& from, const std::string& onto) {
  if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
  return ScratchMount(onto);
}

std::optional<ScratchMount> ScratchMount::readOnly(const std::string& path) {
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
  // Read-only is set on the bind mount alone, which must therefore exist first; the file system
  // beneath stays writable through other mounts.
  if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The clean-up unmount may overwrite errno, which the caller reads.
    const int error = errno;
    ::umount2(path.c_str(), MNT_DETACH);
    errno = error;
    return std::nullopt;
  }
  return ScratchMount(path);
}

ScratchMount::ScratchMount(ScratchMount&& other) noexcept : path_(std::move(other.path_)) {
  // An empty path marks the source as owning nothing, so the mount is detached once.
  other.path_.clear();
}

ScratchMount::~ScratchMount() {
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace testing_support
