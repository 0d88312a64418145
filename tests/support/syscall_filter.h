// Runs under a system-call filter that answers the *xattrat calls and
// fchmodat2 with EPERM or ENOSYS (support/syscall_filter/filter.h), as some
// container profiles answer calls newer than their list: a program through
// the filter's own program, or a body of test code in a child process.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_SYSCALL_FILTER_H_
#define PACKAGE_COPY_TESTS_SUPPORT_SYSCALL_FILTER_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Why the filter can't be put on here, or nothing. A test skips with it.
std::optional<std::string> syscallFilterUnavailable();

// `argv` (argv[0] the program's path) wrapped so that the program runs
// under the filter answering `answer` (EPERM or ENOSYS), with /proc as the
// caller has it.
std::vector<std::string> underSyscallFilter(int answer, const std::vector<std::string>& argv);

// Runs `body` in a child process under the filter answering `answer`; the
// child's exit status (body's result), 126 when the filter could not be
// put on.
int inChildUnderSyscallFilter(int answer, const std::function<int()>& body);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_SYSCALL_FILTER_H_
