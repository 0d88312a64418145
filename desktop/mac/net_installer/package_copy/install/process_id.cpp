#include "install/process_id.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace package_copy {

// Writes the process id to standard output (decimal, no newline) at once,
// with write(2) rather than a stream flushed at exit: a caller reading a
// pipe gets it while the run goes on, and a run killed later has still
// delivered it. A write that can't be made (a pipe without a reader, a
// full disk, a closed descriptor) changes nothing else in the run: SIGPIPE
// is blocked for the write, and one that the write raised is taken back
// before the signal mask is restored, so it is never delivered. A
// non-blocking descriptor that is full is waited for, as a blocking one
// would be.
void writeProcessId() {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
  sigset_t pipeSignal, saved, pending;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  const bool pendingBefore = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  for (int written = 0; written < length;) {
    const ssize_t n =
        ::write(STDOUT_FILENO, text + written, static_cast<std::size_t>(length - written));
    if (n > 0) {
      written += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (!pendingBefore) {
    const timespec now{};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace package_copy
