// The paths through /proc/self/fd that lead to an open object, for the
// calls that take a path and have no form for a descriptor, and whether
// /proc is there to resolve them: it is not in every chroot, early-boot
// system or minimal container, so a call that goes this way is a fallback
// and says so when it can't be made.
#ifndef PACKAGE_COPY_PLATFORM_CORE_PROC_H_
#define PACKAGE_COPY_PLATFORM_CORE_PROC_H_

#include <cerrno>
#include <string>
#include <string_view>

namespace platform::core {

// The errno of a call that could only be made through /proc where /proc is
// not mounted: the kernel has no call for it (ENOSYS). A failure record
// that ends with it says that /proc is needed.
inline constexpr int kNeedsProc = ENOSYS;

// "/proc/self/fd/N", or "/proc/self/fd/N/NAME" with a name: the object open
// at `fd` (or the entry NAME of the directory open at `fd`), reached through
// the descriptor and never through the path it was opened by, so nothing
// above it can be swapped in. Resolves only while /proc is mounted.
std::string descriptorPath(int fd, std::string_view name = {});

// Whether /proc is a mounted proc file system, so that descriptorPath's
// paths resolve. Asked anew on each call: for a call through such a path
// that failed with ENOENT, which is what every one gives without /proc.
bool procMounted() noexcept;

// For tests: while one lives, /proc is looked for at `root` instead (a
// directory that is no proc file system: as where /proc is not mounted).
// Single-threaded; one at a time.
class ProcRootForTesting {
 public:
  explicit ProcRootForTesting(const std::string& root);
  ~ProcRootForTesting();
  ProcRootForTesting(const ProcRootForTesting&) = delete;
  ProcRootForTesting& operator=(const ProcRootForTesting&) = delete;
};

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_PROC_H_
