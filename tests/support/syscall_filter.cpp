/*
 * Applies the system-call filter to a command, by prefixing the filter's own program, or to a
 * forked child, since a filter once installed can't be taken off the test process.
 */
#include "support/syscall_filter.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/syscall_filter/filter.h"

namespace testing_support {

std::optional<std::string> syscallFilterUnavailable() {
  const int status = inChildUnderSyscallFilter(EPERM, [] { return 0; });
  if (status == 0) return std::nullopt;
  return "can't put a seccomp filter on a process here (status " + std::to_string(status) + ")";
}

std::vector<std::string> underSyscallFilter(int answer, const std::vector<std::string>& argv) {
  // Any `answer` other than EPERM is passed on as ENOSYS.
  std::vector<std::string> wrapped{PACKAGE_COPY_SYSCALL_FILTER,
                                   answer == EPERM ? "EPERM" : "ENOSYS"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int inChildUnderSyscallFilter(int answer, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  if (pid == 0) ::_exit(installSyscallFilter(answer) == 0 ? body() : 126);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing_support
