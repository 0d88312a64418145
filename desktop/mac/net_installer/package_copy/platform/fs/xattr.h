// Extended attributes with the macOS calling convention over Linux's calls.
//
// Names: a name with a Linux namespace ("user.", "trusted.", "security.",
// "system.") is used as it is; any other name (such as
// "com.apple.quarantine") is stored in the user namespace as "user." + name.
// Options: 0 follows a link at the path; XATTR_NOFOLLOW acts on the link
// itself; XATTR_CREATE and XATTR_REPLACE as on Linux. `position` must be 0
// (EINVAL otherwise). A missing attribute is ENOATTR (Linux's ENODATA).
// Results and errno are those of the Linux calls.
#ifndef PACKAGE_COPY_PLATFORM_FS_XATTR_H_
#define PACKAGE_COPY_PLATFORM_FS_XATTR_H_

#include <linux/limits.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::fs {

inline constexpr int XATTR_NOFOLLOW = 0x0001;
inline constexpr int XATTR_CREATE = 0x0002;
inline constexpr int XATTR_REPLACE = 0x0004;
inline constexpr int ENOATTR = ENODATA;

// The largest value Linux takes (XATTR_SIZE_MAX): setxattr refuses any
// longer one with E2BIG, whatever the file system, before it looks at the
// path. A file system may hold less.
inline constexpr std::size_t kMaxAttributeValueSize = XATTR_SIZE_MAX;

// The Linux name under which `name` is stored.
std::string linuxAttributeName(std::string_view name);

// With a null `value` and `size` 0: the value's size. Otherwise reads at
// most `size` bytes into `value` and returns their count (ERANGE when the
// value is larger). -1 with errno on failure.
ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size,
                 std::uint32_t position, int options);

// Creates or replaces the attribute. 0, or -1 with errno.
int setxattr(const char* path, const char* name, const void* value, std::size_t size,
             std::uint32_t position, int options);

// 0, or -1 with errno (ENOATTR when the attribute is absent).
int removexattr(const char* path, const char* name, int options);

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_XATTR_H_
