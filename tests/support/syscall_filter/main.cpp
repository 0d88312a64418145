// The filter's program for black-box tests: puts the system-call filter of
// filter.h on itself and executes the program it is given, which then runs
// under it.
//   package_copy_test_syscall_filter EPERM|ENOSYS PROGRAM [ARGUMENT...]
// Exits 125 on a wrong use, 126 when the filter can't be put on, 127 when
// the program can't be executed; each with a line on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/syscall_filter/filter.h"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "EPERM") != 0 && std::strcmp(argv[1], "ENOSYS") != 0)) {
    std::fprintf(stderr, "usage: %s EPERM|ENOSYS PROGRAM [ARGUMENT...]\n", argv[0]);
    return 125;
  }
  const int answer = std::strcmp(argv[1], "EPERM") == 0 ? EPERM : ENOSYS;
  if (const int error = testing_support::installSyscallFilter(answer)) {
    std::fprintf(stderr, "%s: no filter: %s\n", argv[0], std::strerror(error));
    return 126;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], std::strerror(errno));
  return 127;
}
