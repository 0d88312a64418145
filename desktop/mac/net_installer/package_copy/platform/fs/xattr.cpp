#include "fs/xattr.h"

#include <sys/xattr.h>

#include <array>
#include <optional>

namespace platform::fs {

namespace {

// The namespaces Linux knows; a name in one of them is used as it is.
constexpr std::array<std::string_view, 4> kNamespaces = {"user.", "trusted.", "security.",
                                                         "system."};

// The Linux flags for the macOS options, or -1 for bits that mean nothing
// here.
int linuxFlags(int options) {
  if ((options & ~(XATTR_NOFOLLOW | XATTR_CREATE | XATTR_REPLACE)) != 0) return -1;
  int flags = 0;
  if ((options & XATTR_CREATE) != 0) flags |= ::XATTR_CREATE;
  if ((options & XATTR_REPLACE) != 0) flags |= ::XATTR_REPLACE;
  return flags;
}

bool noFollow(int options) { return (options & XATTR_NOFOLLOW) != 0; }

}  // namespace

std::string linuxAttributeName(std::string_view name) {
  for (const std::string_view prefix : kNamespaces) {
    if (name.starts_with(prefix)) return std::string(name);
  }
  std::string mapped = "user.";
  mapped.append(name);
  return mapped;
}

namespace {

// The Linux name for a call's arguments, or absent with errno set: EFAULT
// for a null name, EINVAL for a position other than 0 or unknown options.
std::optional<std::string> checkedName(const char* name, std::uint32_t position, int options) {
  if (name == nullptr) {
    errno = EFAULT;
    return std::nullopt;
  }
  if (position != 0 || linuxFlags(options) < 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  return linuxAttributeName(name);
}

}  // namespace

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size,
                 std::uint32_t position, int options) {
  const auto linuxName = checkedName(name, position, options);
  if (!linuxName) return -1;
  return noFollow(options) ? ::lgetxattr(path, linuxName->c_str(), value, size)
                           : ::getxattr(path, linuxName->c_str(), value, size);
}

int setxattr(const char* path, const char* name, const void* value, std::size_t size,
             std::uint32_t position, int options) {
  const auto linuxName = checkedName(name, position, options);
  if (!linuxName) return -1;
  const int flags = linuxFlags(options);
  return noFollow(options) ? ::lsetxattr(path, linuxName->c_str(), value, size, flags)
                           : ::setxattr(path, linuxName->c_str(), value, size, flags);
}

int removexattr(const char* path, const char* name, int options) {
  const auto linuxName = checkedName(name, 0, options);
  if (!linuxName) return -1;
  return noFollow(options) ? ::lremovexattr(path, linuxName->c_str())
                           : ::removexattr(path, linuxName->c_str());
}

}  // namespace platform::fs
