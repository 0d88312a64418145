// The built tool started in the background, for tests that act while it
// runs or that give it an unusual standard output: the test reads the
// tool's output as it goes, sees whether it still runs, and reaps it. A
// started tool never outlives its object: it is killed and reaped then.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_SPAWN_H_
#define PACKAGE_COPY_TESTS_SUPPORT_SPAWN_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

namespace testing_support {

// What the tool's standard output is.
enum class Output {
  pipe,        // a pipe the test reads (readOutput, and wait collects the rest)
  fullPipe,    // the same, non-blocking on the tool's side and full before it
               // starts: a write meets EAGAIN until the test reads; what the
               // tool writes comes after filling()
  readerGone,  // a pipe whose read end was closed before the tool started
  deviceFull,  // /dev/full: every write fails with ENOSPC
  closed,      // no descriptor 1 at all: a write fails with EBADF
};

struct StartOptions {
  Output output = Output::pipe;
  std::string cwd;  // working directory; empty: inherit
  // Run in the child after fork, before exec (resource limits, ids); a
  // false result ends the child with status 126 before the tool starts.
  std::function<bool()> beforeExec;
  int timeoutSeconds = 60;  // wait kills the tool (128 + SIGKILL) after this
  // A program that runs the tool, put before its path and arguments
  // (SystemLog::wrap({}), strace -D): it must exec the tool in the
  // process it was started in, so that pid() stays the tool's.
  std::vector<std::string> wrapper;
};

class StartedTool {
 public:
  // Starts the built package_copy with `args`. Standard input is
  // /dev/null, standard error a pipe collected by wait.
  StartedTool(const std::vector<std::string>& args, StartOptions options = {});
  ~StartedTool();
  StartedTool(const StartedTool&) = delete;
  StartedTool& operator=(const StartedTool&) = delete;

  pid_t pid() const { return pid_; }

  // With Output::fullPipe: the bytes that filled the pipe before the tool
  // started, which its output begins with.
  const std::string& filling() const { return filling_; }

  // With Output::pipe: reads standard output until it holds `count` bytes,
  // it ends, or `seconds` have passed; returns everything read so far.
  std::string readOutput(std::size_t count, int seconds);

  // Whether the tool has not ended yet (it is not reaped by asking).
  bool running() const;

  // Waits until the tool, past its start, sleeps until something happens
  // (a lock is given up, a pipe has room): true then, false when it ends
  // first or `seconds` pass. What it sleeps on is not told.
  bool waitUntilAsleep(int seconds) const;

  // The same until the tool is stopped (by a signal, or by its tracer at
  // one): true then, false when it ends first or `seconds` pass.
  bool waitUntilStopped(int seconds) const;

  // Waits until the tool has ended, reading none of its output: true
  // then, false when `seconds` pass first. It is not reaped: wait gives
  // its status and what it wrote.
  bool waitUntilEnded(int seconds) const;

  // Waits for the end (killing the tool past its time) and returns its
  // status with everything it wrote, the output read earlier included.
  RunResult wait();

 private:
  void drain(int seconds);
  bool waitUntilIn(const char* states, int seconds) const;

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int timeoutSeconds_;
  bool reaped_ = false;
  std::string filling_;
  RunResult result_;
};

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_SPAWN_H_
