#include "support/syscall_filter/filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace testing_support {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArchitecture = 0;
#endif

// fchmodat2, setxattrat, getxattrat, listxattrat, removexattrat: numbered
// alike on both architectures (the common table).
constexpr std::uint32_t kAnswered[] = {452, 463, 464, 465, 466};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
  return sock_filter{code, 0, 0, k};
}

constexpr sock_filter jumpIfEqual(std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifTrue, ifFalse, k};
}

}  // namespace

int installSyscallFilter(int answer) {
  if (kArchitecture == 0) return EAFNOSUPPORT;
  constexpr std::uint8_t kCalls = sizeof kAnswered / sizeof kAnswered[0];
  // A call of another architecture (a 32-bit one on a 64-bit kernel) is
  // let through untouched; each answered number jumps to the errno.
  sock_filter program[] = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jumpIfEqual(kArchitecture, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      jumpIfEqual(kAnswered[0], kCalls, 0),
      jumpIfEqual(kAnswered[1], kCalls - 1, 0),
      jumpIfEqual(kAnswered[2], kCalls - 2, 0),
      jumpIfEqual(kAnswered[3], kCalls - 3, 0),
      jumpIfEqual(kAnswered[4], kCalls - 4, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_RET | BPF_K,
                SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(answer) & SECCOMP_RET_DATA)),
  };
  const sock_fprog filter{sizeof program / sizeof program[0], program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return errno;
  return 0;
}

}  // namespace testing_support
