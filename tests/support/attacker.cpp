/*
 * Runs a test's callbacks in a forked child under other user ids, and builds raw ACL values. Two
 * pipes join the processes: one carries the request to stop, the other the child's readiness byte
 * and then its ChildReport. The constructor waits for that byte; stop() asks for the end, collects
 * the report and reaps the child. The destructor calls stop() too, so a test that leaves early
 * still reaps it.
 */
#include "support/attacker.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// How long stop() waits for the child to end on its own.
constexpr int kStopGraceMs = 5000;

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most `timeoutMs` for them.
bool readAll(int fd, void* data, std::size_t size, int timeoutMs) {
  char* at = static_cast<char*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (size > 0) {
    // The time left is worked out anew on each pass, so interruptions and partial reads cannot
    // stretch the wait. It is held at 0 or more because poll takes a negative timeout as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the test process has asked the attacker to stop (a byte, or
// the end of the pipe).
bool stopRequested(int stopRead) {
  pollfd pfd{stopRead, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

// Closes every descriptor above the standard ones except `a` and `b`, so
// that the child holds no pipe or file of the test process open.
void closeOthers(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  // With 5 and 8 kept, this closes 3 to 4, 6 to 7, and 9 upwards. The two conditions skip an empty
  // gap, where the last number would lie below the first.
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0u, 0);
}

struct ChildReport {
  long rounds;
  int outcome;
};

[[noreturn]] void runChild(int stopRead, int reportWrite, UserIds ids, const Attack& attack,
                           AttackLimits limits, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(121);
  closeOthers(stopRead, reportWrite);
  // The user id goes last, because without root's rights the process could no longer change its
  // groups. Setting the real, effective and saved ids together leaves none to switch back to.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
      ::setresuid(ids.uid, ids.uid, ids.uid) != 0) {
    writeAll(reportWrite, "X", 1);
    ::_exit(120);
  }
  ::alarm(static_cast<unsigned>(limits.seconds) + 5);  // a backstop: SIGALRM ends it
  if (attack.prepare && !attack.prepare()) {
    writeAll(reportWrite, "X", 1);
    ::_exit(122);
  }
  writeAll(reportWrite, "R", 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
  ChildReport report{0, 0};
  // The stop pipe is looked at only between rounds, so a step that blocks delays the stop.
  while (attack.step && report.rounds < limits.rounds && !stopRequested(stopRead) &&
         std::chrono::steady_clock::now() < deadline) {
    const bool more = attack.step(report.rounds);
    ++report.rounds;
    if (!more) break;
  }
  if (attack.finish) report.outcome = attack.finish();
  writeAll(reportWrite, &report, sizeof report);
  ::_exit(0);
}

}  // namespace

Attacker::Attacker(UserIds ids, Attack attack, AttackLimits limits) {
  int stopPipe[2];
  int report[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    throw std::runtime_error(std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(stopPipe[1]);
    ::close(report[0]);
    runChild(stopPipe[0], report[1], ids, attack, limits, parent);
  }
  ::close(stopPipe[0]);
  ::close(report[1]);
  stopWrite_ = stopPipe[1];
  reportRead_ = report[0];
  if (pid_ < 0) {
    // With no child, pid_ is -1, and kill(-1) would signal every process this one may signal;
    // marking the object stopped keeps stop() from getting that far.
    stopped_ = true;
    ::close(stopWrite_);
    ::close(reportRead_);
    return;
  }
  char ready = 0;
  started_ = readAll(reportRead_, &ready, 1, kStopGraceMs) && ready == 'R';
  // started_ is false here, so stop() skips the report, kills the child and reaps it.
  if (!started_) stop();
}

Attacker::~Attacker() { stop(); }

AttackReport Attacker::stop() {
  if (stopped_) return report_;
  stopped_ = true;
  writeAll(stopWrite_, "S", 1);
  ::close(stopWrite_);
  stopWrite_ = -1;
  ChildReport child{0, 0};
  const bool reported = started_ && readAll(reportRead_, &child, sizeof child, kStopGraceMs);
  ::close(reportRead_);
  reportRead_ = -1;
  if (!reported) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  report_.clean = reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (reported) {
    report_.rounds = child.rounds;
    report_.outcome = child.outcome;
  }
  return report_;
}

std::string rawAcl(const std::vector<AclEntry>& entries) {
  // Little-endian: a 4-byte version (2), then per entry a 2-byte tag, a
  // 2-byte permission set and a 4-byte id.
  std::string value;
  // Lowest byte first: put(2, 4) appends 02 00 00 00.
  const auto put = [&value](std::uint32_t number, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((number >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  return value;
}

// The entries are listed in rising tag order, and the mask of 7 matters because it caps what the
// named user gets. The value is 4 + 5 * 8 = 44 bytes long.
std::string defaultAclGranting(uid_t uid) {
  constexpr std::uint32_t kNoId = 0xffffffffu;
  return rawAcl(
      {{0x01, 7, kNoId}, {0x02, 7, uid}, {0x04, 7, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}});
}

}  // namespace testing_support
