#include "fs/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>

#include "core/fd.h"
#include "core/proc.h"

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

// ---- the *at calls ----

namespace {

// The *xattrat system calls, numbered alike on every architecture of the
// common table since Linux 6.13, and fchmodat2 since Linux 6.6; the
// *xattrat calls' argument block as the kernel defines it (struct
// xattr_args). The C library has no wrappers for them.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || \
    defined(__riscv) || defined(__powerpc__) || defined(__s390__) || defined(__loongarch__)
constexpr long kFchmodat2 = 452;
constexpr long kSetXattrAt = 463;
constexpr long kGetXattrAt = 464;
constexpr long kListXattrAt = 465;
constexpr long kRemoveXattrAt = 466;
constexpr bool kKnownNumbers = true;
#else
constexpr long kFchmodat2 = -1;
constexpr long kSetXattrAt = -1;
constexpr long kGetXattrAt = -1;
constexpr long kListXattrAt = -1;
constexpr long kRemoveXattrAt = -1;
constexpr bool kKnownNumbers = false;
#endif

struct XattrArgs {
  alignas(8) std::uint64_t value = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};
static_assert(sizeof(XattrArgs) == 16);

// Whether the running kernel (or a filter before it) lacks the *xattrat
// calls, or fchmodat2: learnt from the first ENOSYS, so each later call
// goes straight to /proc.
bool noAttributeAtCalls = !kKnownNumbers;
bool noModeAtCall = !kKnownNumbers;

// A system call that may be missing, made: its result, or -1 with errno.
// ENOSYS (here or from a kernel or filter without it) makes it remembered
// as missing in `missing`.
template <typename... Args>
long optionalCall(bool& missing, long number, Args... args) {
  if (missing) {
    errno = ENOSYS;
    return -1;
  }
  const long result = ::syscall(number, args...);
  if (result < 0 && errno == ENOSYS) missing = true;
  return result;
}

// One of the *xattrat calls on the entry NAME of `dir`, never following it.
template <typename... Args>
long attributeAtCall(long number, int dir, const char* name, Args... args) {
  return optionalCall(noAttributeAtCalls, number, dir, name, AT_SYMLINK_NOFOLLOW, args...);
}

// Whether a call's way through /proc is to be taken after the direct call
// failed with `error`: where the call is missing, or refused it (EPERM),
// which /proc, when mounted, answers for itself.
bool askProc(int error) { return error == ENOSYS || error == EPERM; }

// The error of a call through /proc that failed with `error`, after the
// direct call failed with `direct` (ENOSYS when there was none): ENOENT
// where /proc is not mounted (the descriptor itself is open) means /proc
// is needed, or leaves the direct call's EPERM standing.
int throughProc(int error, int direct) {
  if (error != ENOENT || core::procMounted()) return error;
  return direct == EPERM ? EPERM : core::kNeedsProc;
}

// The call the way the header tells: `atCall` (the *xattrat call, unless
// NAME is empty), else `procCall` on the /proc path with whether the path
// must be followed (the object itself) or not (an entry). `length` gets a
// size result.
template <typename AtCall, typename ProcCall>
int reach(int dir, const char* name, std::size_t* length, AtCall&& atCall, ProcCall&& procCall) {
  const bool self = name[0] == '\0';
  int direct = ENOSYS;
  if (!self) {
    const long result = atCall();
    if (result >= 0) {
      if (length != nullptr) *length = static_cast<std::size_t>(result);
      return 0;
    }
    direct = errno;
    if (!askProc(direct)) return direct;
  }
  const std::string path = core::descriptorPath(dir, name);
  const long result = procCall(path.c_str(), self);
  if (result < 0) return throughProc(errno, direct);
  if (length != nullptr) *length = static_cast<std::size_t>(result);
  return 0;
}

}  // namespace

int listAttributesAt(int dir, const char* name, char* list, std::size_t size, std::size_t& length) {
  return reach(
      dir, name, &length, [&] { return attributeAtCall(kListXattrAt, dir, name, list, size); },
      [&](const char* path, bool self) -> long {
        return self ? ::listxattr(path, list, size) : ::llistxattr(path, list, size);
      });
}

int getAttributeAt(int dir, const char* name, const char* attribute, void* value, std::size_t size,
                   std::size_t& length) {
  return reach(
      dir, name, &length,
      [&] {
        XattrArgs args;
        args.value = reinterpret_cast<std::uintptr_t>(value);
        args.size = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
        return attributeAtCall(kGetXattrAt, dir, name, attribute, &args, sizeof args);
      },
      [&](const char* path, bool self) -> long {
        return self ? ::getxattr(path, attribute, value, size)
                    : ::lgetxattr(path, attribute, value, size);
      });
}

int setAttributeAt(int dir, const char* name, const char* attribute, const void* value,
                   std::size_t size, int flags) {
  // A value larger than any the kernel takes is refused as it would be.
  if (size > kMaxAttributeValueSize) return E2BIG;
  return reach(
      dir, name, nullptr,
      [&] {
        XattrArgs args;
        args.value = reinterpret_cast<std::uintptr_t>(value);
        args.size = static_cast<std::uint32_t>(size);
        args.flags = static_cast<std::uint32_t>(flags);
        return attributeAtCall(kSetXattrAt, dir, name, attribute, &args, sizeof args);
      },
      [&](const char* path, bool self) -> long {
        return self ? ::setxattr(path, attribute, value, size, flags)
                    : ::lsetxattr(path, attribute, value, size, flags);
      });
}

int removeAttributeAt(int dir, const char* name, const char* attribute) {
  return reach(
      dir, name, nullptr, [&] { return attributeAtCall(kRemoveXattrAt, dir, name, attribute); },
      [&](const char* path, bool self) -> long {
        return self ? ::removexattr(path, attribute) : ::lremovexattr(path, attribute);
      });
}

int changeModeAt(int dir, const char* name, mode_t mode) {
  const bool self = name[0] == '\0';
  if (optionalCall(noModeAtCall, kFchmodat2, dir, name, mode,
                   self ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW) == 0) {
    return 0;
  }
  const int direct = errno;
  if (!askProc(direct)) return direct;
  // chmod through /proc follows a link at the end of the path, so the
  // entry is opened first without following and a link refused.
  core::Fd entry;
  if (!self) {
    entry.reset(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return errno;
  }
  const int object = self ? dir : entry.get();
  struct stat st {};
  if (::fstat(object, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return EOPNOTSUPP;
  const std::string path = core::descriptorPath(object);
  return ::chmod(path.c_str(), mode) == 0 ? 0 : throughProc(errno, direct);
}

NoAttributeAtCallsForTesting::NoAttributeAtCallsForTesting() noexcept {
  noAttributeAtCalls = true;
  noModeAtCall = true;
}

NoAttributeAtCallsForTesting::~NoAttributeAtCallsForTesting() {
  noAttributeAtCalls = !kKnownNumbers;
  noModeAtCall = !kKnownNumbers;
}

}  // namespace platform::fs
