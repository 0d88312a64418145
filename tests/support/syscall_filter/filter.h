// A system-call filter like those of some container profiles, which answer
// the calls newer than their list with an error instead of making them: a
// seccomp filter (plain BPF through prctl) that answers the four *xattrat
// calls (Linux 6.13) and fchmodat2 (Linux 6.6) with one errno and lets
// every other call through. Uses nothing but the C library, so that both
// the test support and the filter's program (main.cpp) are built from it.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_SYSCALL_FILTER_FILTER_H_
#define PACKAGE_COPY_TESTS_SUPPORT_SYSCALL_FILTER_FILTER_H_

namespace testing_support {

// Puts the filter on the calling thread, for good: it is inherited by every
// child and kept across execve (no_new_privs is set first, as seccomp
// requires of a caller without CAP_SYS_ADMIN). 0, or the errno of the
// refusal; EAFNOSUPPORT where this build knows no audit architecture for
// the filter to check.
int installSyscallFilter(int answer);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_SYSCALL_FILTER_FILTER_H_
