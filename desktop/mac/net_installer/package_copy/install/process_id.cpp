#include "install/process_id.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace package_copy {

namespace {

// The id's text and how much of it has reached standard output. The run
// has one thread and writes the id once.
struct ProcessIdText {
  char text[24] = {};
  std::size_t length = 0;
  std::size_t written = 0;
  bool pending = false;  // the last write would have blocked
};

ProcessIdText g_id;

// Writes what is left of the id with write(2) rather than a stream flushed
// at exit: a caller reading a pipe gets it while the run goes on, and a run
// killed later has still delivered it. A write that would block leaves the
// rest pending; any other failure (a pipe without a reader, a full disk, a
// closed descriptor) drops it and changes nothing else in the run: SIGPIPE
// is blocked for the write, and one that the write raised is taken back
// before the signal mask is restored, so it is never delivered.
void writeRest() {
  sigset_t pipeSignal, saved, pending;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  const bool pendingBefore = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  g_id.pending = false;
  while (g_id.written < g_id.length) {
    const ssize_t n = ::write(STDOUT_FILENO, g_id.text + g_id.written, g_id.length - g_id.written);
    if (n > 0) {
      g_id.written += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      g_id.pending = true;
      break;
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

}  // namespace

void writeProcessId() {
  const int length = std::snprintf(g_id.text, sizeof g_id.text, "%d", static_cast<int>(::getpid()));
  g_id.length = length > 0 ? static_cast<std::size_t>(length) : 0;
  g_id.written = 0;
  writeRest();
}

void writePendingProcessId() {
  if (g_id.pending) writeRest();
}

}  // namespace package_copy
