#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;

// Reads what `fd` has into `sink`; false at its end or on an error.
bool readSome(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

// Fills the pipe whose write end `fd` is, made non-blocking here (for the
// tool too: the flag belongs to the open pipe), until a write would block.
std::string fillPipe(int fd) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  const std::string chunk(4096, '.');
  std::string filling;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      filling.append(chunk, 0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      return filling;
    } else if (n < 0 && errno != EINTR) {
      fail("write");
    }
  }
}

// The state letter of /proc/PID/stat ('R', 'S', 'D', 'Z', ...), or 0.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in parentheses may hold spaces and parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// Whether the process `pid` runs the file at `program` (by device and inode).
bool runsProgram(pid_t pid, const std::string& program) {
  struct stat running {
  }, wanted{};
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
         ::stat(program.c_str(), &wanted) == 0 && running.st_dev == wanted.st_dev &&
         running.st_ino == wanted.st_ino;
}

}  // namespace

StartedTool::StartedTool(const std::vector<std::string>& args, StartOptions options)
    : timeoutSeconds_(options.timeoutSeconds) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  if (options.output == Output::pipe || options.output == Output::readerGone ||
      options.output == Output::fullPipe) {
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  }
  if (options.output == Output::fullPipe) filling_ = fillPipe(out[1]);
  if (options.output == Output::readerGone) {
    ::close(out[0]);
    out[0] = -1;
  }
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(toolPath());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // The default action for SIGPIPE, whatever the test process set.
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    switch (options.output) {
      case Output::pipe:
      case Output::readerGone:
      case Output::fullPipe:
        ::dup2(out[1], 1);
        break;
      case Output::deviceFull: {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0) ::_exit(126);
        ::dup2(full, 1);
        break;
      }
      case Output::closed:
        ::close(1);
        break;
    }
    ::dup2(err[1], 2);
    if (options.beforeExec && !options.beforeExec()) ::_exit(126);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  if (out[1] >= 0) ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  result_.pid = pid_;
}

StartedTool::~StartedTool() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::string StartedTool::readOutput(std::size_t count, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (out_ >= 0 && result_.out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && !readSome(out_, result_.out)) {
      ::close(out_);
      out_ = -1;
    }
  }
  return result_.out;
}

bool StartedTool::running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT: asked without reaping, so wait still gets the status.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

// 'S': an interruptible sleep, which is how a process waits for a lock or
// for room in a pipe.
bool StartedTool::waitUntilAsleep(int seconds) const { return waitUntilIn("S", seconds); }

// 'T' stopped by a signal, 't' by its tracer.
bool StartedTool::waitUntilStopped(int seconds) const { return waitUntilIn("Tt", seconds); }

// Until the tool is in one of the `states` of /proc/PID/stat; before exec
// the child runs the test's program (or the wrapper).
bool StartedTool::waitUntilIn(const char* states, int seconds) const {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const std::string program = toolPath();
  while (running() && Clock::now() < deadline) {
    const char state = processState(pid_);
    if (runsProgram(pid_, program) && state != '\0' && std::strchr(states, state) != nullptr)
      return true;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

bool StartedTool::waitUntilEnded(int seconds) const {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (running()) {
    if (Clock::now() >= deadline) return false;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

// Collects standard output and error until both end or the time is up.
void StartedTool::drain(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (out_ >= 0 || err_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return;
    int* ends[2] = {&out_, &err_};
    std::string* sinks[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      if (*ends[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!readSome(*ends[i], *sinks[i])) {
        ::close(*ends[i]);
        *ends[i] = -1;
      }
    }
  }
}

RunResult StartedTool::wait() {
  if (reaped_) return result_;
  drain(timeoutSeconds_);
  bool killed = false;
  if (out_ >= 0 || err_ >= 0) {
    ::kill(pid_, SIGKILL);
    killed = true;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (killed) {
    result_.status = 128 + SIGKILL;
  } else if (WIFEXITED(status)) {
    result_.status = WEXITSTATUS(status);
  } else {
    result_.status = 128 + WTERMSIG(status);
  }
  return result_;
}

}  // namespace testing_support
