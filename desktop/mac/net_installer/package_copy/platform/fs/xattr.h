// Extended attributes with the macOS calling convention over Linux's calls;
// and the calls for entries that can't be opened: their attributes and mode.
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

// ---- entries that can't be opened for the f*xattr or fchmod calls ----
//
// Links and special files (which are never opened: a FIFO would wait, a
// device could act) and objects held only by an O_PATH descriptor, which
// the f*xattr calls refuse. The entry NAME of the directory open at `dir`
// (any descriptor of it, O_PATH will do), a link there never followed; or,
// with an empty NAME, the object open at `dir` itself. Names are Linux
// names, as given. Errors are returned: 0 or an errno, a size in `length`.
//
// The way there: the *xattrat calls where the kernel has them (Linux 6.13;
// the first ENOSYS, the kernel's or a system-call filter's, is remembered
// and they are not asked again), which take no O_PATH descriptor with an
// empty NAME (EBADF); else the l*xattr calls on /proc/self/fd/DIR/NAME
// (with an empty NAME the object itself, through /proc/self/fd/DIR) where
// /proc is mounted; else core::kNeedsProc. An EPERM from an *xattrat call
// (a filter's answer for a call newer than its list, or the kernel's own,
// as for a user attribute on a link) is asked once more through /proc,
// whose answer stands; without /proc the EPERM does.

// The list of the entry's attribute names (with a null `list` and `size`
// 0, its size).
int listAttributesAt(int dir, const char* name, char* list, std::size_t size, std::size_t& length);
// The value of `attribute` (with a null `value` and `size` 0, its size):
// ERANGE when larger than `size`, ENOATTR when absent.
int getAttributeAt(int dir, const char* name, const char* attribute, void* value, std::size_t size,
                   std::size_t& length);
// Creates or replaces `attribute`; `flags` are Linux's XATTR_CREATE and
// XATTR_REPLACE.
int setAttributeAt(int dir, const char* name, const char* attribute, const void* value,
                   std::size_t size, int flags);
// Removes `attribute`: ENOATTR when absent.
int removeAttributeAt(int dir, const char* name, const char* attribute);

// Sets the mode of the entry NAME of `dir`, or with an empty NAME of the
// object open at `dir` itself (an O_PATH descriptor will do). A link is
// never followed: EOPNOTSUPP, since a link has no mode of its own on
// Linux. 0 or an errno. The way there: fchmodat2 (Linux 6.6),
// with AT_SYMLINK_NOFOLLOW or AT_EMPTY_PATH; else, as glibc's fchmodat
// with AT_SYMLINK_NOFOLLOW does it (the reason it is never called here:
// it hides this /proc path), the entry opened O_PATH without following
// and chmod on its /proc/self/fd path; else core::kNeedsProc. ENOSYS and
// EPERM from fchmodat2 as for the *xattrat calls.
int changeModeAt(int dir, const char* name, mode_t mode);

// For tests: while one lives, the *xattrat calls and fchmodat2 are taken
// as missing, as after an ENOSYS; once it goes, the kernel is asked again.
class NoAttributeAtCallsForTesting {
 public:
  NoAttributeAtCallsForTesting() noexcept;
  ~NoAttributeAtCallsForTesting();
  NoAttributeAtCallsForTesting(const NoAttributeAtCallsForTesting&) = delete;
  NoAttributeAtCallsForTesting& operator=(const NoAttributeAtCallsForTesting&) = delete;
};

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_XATTR_H_
