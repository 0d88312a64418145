/*
 * Checks the text and destinations of the error lines that platform::log writes. The line and
 * error text tests issue diagnostics in this process and compare what captureStderr returns, byte
 * for byte where a fixed clock makes the stamp predictable. The destination and facility tests
 * fork a child through runChild, which builds a private /dev, replaces descriptor 2 and issues one
 * diagnostic; the parent then reads back standard error and the datagrams that reached its own log
 * socket. The clock, the error lookup and the identifier source are process-wide hooks, so
 * FixedClock, ErrorLookup and the DiagnosticFacility destructor put them back for later tests.
 */
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"
#include "support/system_log.h"

namespace {

using testing_support::captureStderr;
using testing_support::TempDir;

// --- A fixed clock -------------------------------------------------------

struct ClockFields {
  // The month counts from 1, unlike tm_mon; useFixedClock subtracts the 1.
  int month, day, hour, minute, second;
  long microseconds;
};

// Global because the clock hook is a plain function pointer and can't carry the time itself.
timeval g_fixed_now{};
int fixedClock(timeval* now) {
  *now = g_fixed_now;
  // Zero reports success, as gettimeofday does.
  return 0;
}

// Makes the diagnostic clock read the local time `fields` (in 2021).
void useFixedClock(const ClockFields& fields) {
  struct tm local {};
  local.tm_year = 2021 - 1900;
  local.tm_mon = fields.month - 1;
  local.tm_mday = fields.day;
  local.tm_hour = fields.hour;
  local.tm_min = fields.minute;
  local.tm_sec = fields.second;
  // A negative value lets mktime work out whether daylight saving time applies on that date, so
  // the stamp's hour comes back as given in whatever zone the test runs.
  local.tm_isdst = -1;
  g_fixed_now.tv_sec = std::mktime(&local);
  g_fixed_now.tv_usec = fields.microseconds;
  platform::log::setDiagnosticClockForTesting(fixedClock);
}

// Fixes the clock for one scope. The destructor hands back a null clock, so a test that follows,
// such as the one for the real clock, doesn't read the frozen time.
class FixedClock {
 public:
  explicit FixedClock(const ClockFields& fields) { useFixedClock(fields); }
  ~FixedClock() { platform::log::setDiagnosticClockForTesting(nullptr); }
};

// Each field is small enough to need padding: 3:04:05 must read 030405, and 789 microseconds must
// read 000789, not 789.
constexpr ClockFields kEarly{1, 2, 3, 4, 5, 789};
constexpr const char* kEarlyStamp = "[0102/030405.000789:ERROR:";

// --- The line's form -----------------------------------------------------

TEST(DiagnosticLine, KeepsLeadingZerosOfEveryTimeField) {
  // The diagnostic has to stay on the line right after the assignment of `line`, since __LINE__ +
  // 1 names it; anything put between the two makes the expected number wrong.
  FixedClock clock(kEarly);
  int line = 0;
  std::string out = captureStderr([&] {
    line = __LINE__ + 1;
    PC_LOG_ERROR(ENOENT) << "setxattr x on file /A/B.app";
  });

  EXPECT_EQ(out, std::string(kEarlyStamp) + "log_test.cpp(" + std::to_string(line) +
                     ")] setxattr x on file /A/B.app: No such file or directory (2)\n");
  // The prefix up to the file name has a fixed width: 1 for the bracket, 4 for the date, a slash,
  // 6 for the time, a dot, 6 for the microseconds and 7 for ":ERROR:" make 26.
  EXPECT_EQ(out.find("ERROR:") + 6, 26u) << out;
}

TEST(DiagnosticLine, WritesWideFieldsWhole) {
  // The opposite of kEarly: no field has room for padding, and 999999 is the largest microsecond
  // value.
  FixedClock clock({12, 31, 23, 59, 58, 999999});
  int line = 0;
  std::string out = captureStderr([&] {
    line = __LINE__ + 1;
    PC_LOG_ERROR(EACCES) << "m";
  });
  EXPECT_EQ(out, "[1231/235958.999999:ERROR:log_test.cpp(" + std::to_string(line) +
                     ")] m: Permission denied (13)\n");
}

TEST(DiagnosticLine, TakesTheRealClockInLocalTime) {
  // No fixed clock here, so the exact second isn't known. Reading the time on both sides bounds
  // it, even when the second turns over during the capture.
  const std::time_t before = std::time(nullptr);
  std::string out = captureStderr([] { PC_LOG_ERROR(EIO) << "m"; });
  const std::time_t after = std::time(nullptr);

  // The stamp names a local second between the two readings.
  ASSERT_GE(out.size(), 26u);
  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d%02d/%02d%02d%02d.", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    // Thirteen characters cover "[MMDD/HHMMSS." and stop before the microseconds, which can't be
    // predicted and are only checked to be six digits.
    matched = out.compare(0, 13, stamp) == 0;
  }
  EXPECT_TRUE(matched) << out;
  EXPECT_EQ(out.substr(19, 7), ":ERROR:") << out;
  EXPECT_TRUE(std::all_of(out.begin() + 13, out.begin() + 19, [](char c) {
    return c >= '0' && c <= '9';
  })) << out;
}

struct BaseNameCase {
  const char* file;
  const char* base;
};

// The base name starts after the last slash or backslash, whichever comes later: "a\b/mixed.cpp"
// is cut at the slash and "a/b\mixed2.cpp" at the backslash. A path ending in a separator leaves
// an empty name, so its line continues with ":ERROR:(7)]".
TEST(DiagnosticLine, NamesTheSourceFileByItsBaseName) {
  FixedClock clock(kEarly);
  const BaseNameCase cases[] = {
      {"/abs/dir/writer.cpp", "writer.cpp"},
      {"rel/writer.cpp", "writer.cpp"},
      {"plain.cpp", "plain.cpp"},
      {"C:\\src\\win.cpp", "win.cpp"},
      {"a\\b/mixed.cpp", "mixed.cpp"},
      {"a/b\\mixed2.cpp", "mixed2.cpp"},
      {"trailing/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out =
        captureStderr([&] { platform::log::ErrorDiagnostic(c.file, 7, ENOENT) << "m"; });
    EXPECT_EQ(out, std::string(kEarlyStamp) + c.base + "(7)] m: No such file or directory (2)\n");
  }
}

// The line stays one line whatever the message holds: each control byte
// is written as a backslash and three octal digits; every other byte,
// quotes, directives, a backslash and bytes that are not UTF-8 among them,
// as it is, so a message without control bytes is the line it always was.
TEST(DiagnosticLine, EscapesControlBytesAndWritesEveryOtherByteAsItIs) {
  FixedClock clock(kEarly);
  // `message` is a std::string rather than a C string so that a row can hold a NUL byte.
  struct Row {
    const char* what;
    std::string message;
    std::string written;
  };
  const Row rows[] = {
      {"spaces, quotes and directives", "name with spaces \"quoted\" %s %n",
       "name with spaces \"quoted\" %s %n"},
      {"a backslash and bytes not UTF-8", "a\\012 \xff\xfe \xc3\xa9", "a\\012 \xff\xfe \xc3\xa9"},
      {"line feeds", "a\nb\n", "a\\012b\\012"},
      {"carriage return and tab", "\r\t", "\\015\\011"},
      {"NUL", std::string("a\0b", 3), "a\\000b"},
      {"escape and delete", "\x1b[2J\x7f", "\\033[2J\\177"},
      {"a forged line",
       "/i/x\n[0101/000000.000000:ERROR:attribute_writer.cpp(16)] setxattr y on file /f: "
       "Permission denied (13)\n.app",
       "/i/x\\012[0101/000000.000000:ERROR:attribute_writer.cpp(16)] setxattr y on file /f: "
       "Permission denied (13)\\012.app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string out = captureStderr([&] {
      // The message is streamed in twice, with fixed text between, so the escaping has to hold for
      // each inserted part and not just the first.
      platform::log::ErrorDiagnostic("f.cpp", 1, ENOENT)
          << "setxattr " << row.message << " on file " << row.message;
    });
    EXPECT_EQ(out, std::string(kEarlyStamp) + "f.cpp(1)] setxattr " + row.written + " on file " +
                       row.written + ": No such file or directory (2)\n");
  }
}

TEST(DiagnosticLine, PutsErrnoBack) {
  std::string out = captureStderr([] {
    errno = EXDEV;
    PC_LOG_ERROR(ENOENT) << "m";
    EXPECT_EQ(errno, EXDEV);
    // The second round uses a number the system doesn't know, so the text lookup itself fails and
    // sets errno on the way; the 0 must survive that too.
    errno = 0;
    PC_LOG_ERROR(9999) << "m";
    EXPECT_EQ(errno, 0);
  });
  EXPECT_FALSE(out.empty());
}

TEST(DiagnosticLine, TwoDiagnosticsGiveTwoLinesInOrder) {
  FixedClock clock(kEarly);
  // Each diagnostic is a temporary that ends with its own statement, so the first line is expected
  // whole before the second begins.
  std::string out = captureStderr([] {
    platform::log::ErrorDiagnostic("a.cpp", 1, ENOENT) << "first";
    platform::log::ErrorDiagnostic("b.cpp", 2, EPERM) << "second";
  });
  EXPECT_EQ(out, std::string(kEarlyStamp) + "a.cpp(1)] first: No such file or directory (2)\n" +
                     kEarlyStamp + "b.cpp(2)] second: Operation not permitted (1)\n");
}

// --- The error text ------------------------------------------------------

class ErrorLookup {
 public:
  explicit ErrorLookup(platform::log::DiagnosticErrorLookup lookup) {
    platform::log::setDiagnosticErrorLookupForTesting(lookup);
  }
  ~ErrorLookup() { platform::log::setDiagnosticErrorLookupForTesting(nullptr); }
};

TEST(DiagnosticErrorText, IsTheSystemsTextForAKnownNumber) {
  EXPECT_EQ(platform::log::diagnosticErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(platform::log::diagnosticErrorText(E2BIG), "Argument list too long");
}

TEST(DiagnosticErrorText, FallsBackWhenTheSystemHasNoText) {
  // XSI strerror_r fails with EINVAL for a number it doesn't know.
  for (int errnum : {9999, -1, 0x7fffffff}) {
    SCOPED_TRACE(errnum);
    // A value that neither the lookup's failure nor the tested numbers would produce, so finding
    // it afterwards shows that errno was put back.
    errno = EXDEV;
    EXPECT_EQ(platform::log::diagnosticErrorText(errnum),
              "Error 22 while retrieving error " + std::to_string(errnum));
    EXPECT_EQ(errno, EXDEV);
  }
}

// Error descriptions and the diagnostic line take their texts from the one
// wrapper, so the two never tell the same number differently.
TEST(DiagnosticErrorText, IsTheTextOfErrorDescriptions) {
  // Mixes known numbers, zero and numbers without a text, so the agreement also covers the
  // fallback wording.
  for (int errnum : {ENOENT, E2BIG, EOPNOTSUPP, 0, 9999, -1}) {
    SCOPED_TRACE(errnum);
    EXPECT_EQ(platform::core::Error::posix(errnum)->description,
              platform::log::diagnosticErrorText(errnum));
    EXPECT_EQ(platform::core::errorText(errnum), platform::log::diagnosticErrorText(errnum));
  }
}

TEST(DiagnosticErrorText, FailureCodeIsTheChangedErrnoElseTheResult) {
  {
    // The result is -1 but errno changes from EXDEV to ERANGE, so the reported code is 34. In the
    // second block errno is left alone, so the result, 7, is the code.
    ErrorLookup lookup([](int, char*, std::size_t) {
      errno = ERANGE;
      return -1;
    });
    errno = EXDEV;
    EXPECT_EQ(platform::log::diagnosticErrorText(5), "Error 34 while retrieving error 5");
    EXPECT_EQ(errno, EXDEV);
  }
  {
    ErrorLookup lookup([](int, char*, std::size_t) { return 7; });
    EXPECT_EQ(platform::log::diagnosticErrorText(5), "Error 7 while retrieving error 5");
  }
}

TEST(DiagnosticErrorText, KeepsAtMost255BytesOfAnUnterminatedText) {
  ErrorLookup lookup([](int, char* buffer, std::size_t size) {
    // Pins the buffer size handed to the lookup. Filling all 256 bytes leaves no terminator, and
    // the result must still be 255 characters, as the last byte is kept for the NUL.
    EXPECT_EQ(size, 256u);
    std::memset(buffer, 'a', size);
    return 0;
  });
  EXPECT_EQ(platform::log::diagnosticErrorText(5), std::string(255, 'a'));
}

// The number appears twice on purpose: once inside the fallback text and once in the parentheses
// that close the line.
TEST(DiagnosticLine, EndsWithTheFallbackTextAndTheNumber) {
  FixedClock clock(kEarly);
  std::string out = captureStderr([] { platform::log::ErrorDiagnostic("f.cpp", 3, 9999) << "m"; });
  EXPECT_EQ(
      out, std::string(kEarlyStamp) + "f.cpp(3)] m: Error 22 while retrieving error 9999 (9999)\n");
}

// The error text is held to the same rule.
TEST(DiagnosticLine, EscapesControlBytesOfTheErrorText) {
  FixedClock clock(kEarly);
  ErrorLookup lookup([](int, char* buffer, std::size_t size) {
    std::snprintf(buffer, size, "bad\ntext\r");
    return 0;
  });
  std::string out = captureStderr([] { platform::log::ErrorDiagnostic("f.cpp", 2, 5) << "m"; });
  EXPECT_EQ(out, std::string(kEarlyStamp) + "f.cpp(2)] m: bad\\012text\\015 (5)\n");
}

// --- Destinations ----------------------------------------------------------
//
// Each case runs a child in a private mount namespace whose /dev is a fresh
// tmpfs holding the chosen null device and /dev/log, a link to a datagram
// socket of the test's own; the records syslog sends land there.

constexpr const char* kMessage = "setxattr installer-data on file /A/B.app";

// The diagnostic every child issues, and the line it gives under kEarly.
constexpr int kIssueLine = __LINE__ + 1;
void issueDiagnostic() { PC_LOG_ERROR(ENOENT) << kMessage; }

// Built from kIssueLine, which is __LINE__ + 1 and therefore right only while issueDiagnostic
// stands on the very next line; a comment or blank line between them would break the comparison.
std::string expectedLine() {
  return std::string(kEarlyStamp) + "log_test.cpp(" + std::to_string(kIssueLine) + ")] " +
         kMessage + ": No such file or directory (2)\n";
}

// What descriptor 2 is in the child when it issues the diagnostic; `closed` means that the
// descriptor isn't open at all.
enum class StandardError { pipe, regularFile, terminal, nullDevice, otherCharacterDevice, closed };
// What the child finds at /dev/null in its private /dev: the device, a plain file of that name, or
// nothing.
enum class NullNode { characterDevice, regularFile, missing };

// Makes this (child) process's private /dev. 0, or the errno of the step
// that failed.
int makePrivateDev(NullNode null, dev_t null_rdev, const std::string& socket_path) {
  // Applies to the calling process alone, so this must run in the forked child; the test process
  // keeps its own /dev.
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // A new namespace inherits the sharing of the old one's mounts. Making them all private first
  // keeps the tmpfs below from spreading back over the machine's real /dev.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // MS_NODEV is left out, since a device node made on such a mount couldn't be opened.
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0)
    return errno;
  switch (null) {
    case NullNode::characterDevice:
      // The real null device's number is reused, so a descriptor opened on the real /dev/null
      // before the fork and this node name the same device.
      if (::mknod("/dev/null", S_IFCHR | 0666, null_rdev) != 0) return errno;
      break;
    case NullNode::regularFile: {
      int fd = ::open("/dev/null", O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0) return errno;
      ::close(fd);
      break;
    }
    case NullNode::missing:
      break;
  }
  if (::symlink(socket_path.c_str(), "/dev/log") != 0) return errno;
  return 0;
}

dev_t realNullDevice() {
  struct stat st {};
  // 1, 3 is the number Linux gives its null device, used when the node can't be examined.
  if (::stat("/dev/null", &st) != 0) return makedev(1, 3);
  return st.st_rdev;
}

// Why this machine can't run the destination cases, or nothing.
std::optional<std::string> namespaceUnavailable() {
  // A static local, so the probe forks at most once per process and later tests reuse the answer.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to make a private mount namespace";
    TempDir dir;
    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    // The child passes the failed step's errno on as its exit status, with 0 for success, and the
    // parent turns it back into text. The socket doesn't exist, which is fine: a symbolic link can
    // be made to a missing target.
    if (pid == 0)
      _exit(makePrivateDev(NullNode::characterDevice, realNullDevice(), dir / "probe.sock"));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the namespace probe died";
    if (WEXITSTATUS(status) != 0)
      return std::string("can't make a private /dev in a mount namespace: ") +
             std::strerror(WEXITSTATUS(status));
    return std::nullopt;
  }();
  return reason;
}

// The defaults remain when runChild returns early for lack of a log socket; the -1 status then
// fails the callers' check for 0.
struct ChildRun {
  pid_t pid = -1;  // the child's, which issued the diagnostic
  int status = -1;
  std::string standard_error;        // what reached a pipe, file or terminal
  std::vector<std::string> records;  // the datagrams syslog sent
};

// A datagram socket bound at `path`, for the child's /dev/log.
int bindLogSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path; a path exactly as long as the
  // array is already refused.
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAvailable(int fd, std::size_t expected) {
  std::string data;
  pollfd p{fd, POLLIN, 0};
  // A terminal hands written bytes to its master asynchronously: wait for
  // them (bounded), then take whatever came.
  while (data.size() < expected && ::poll(&p, 1, 5000) > 0) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Runs a child with standard error set to `destination` in a private /dev
// with `null`; the child issues the diagnostic.
ChildRun runChild(StandardError destination, NullNode null) {
  ChildRun run;
  TempDir dir;
  const std::string socket_path = dir / "log.sock";
  // Bound before the fork, so the socket is there when the child's syslog connects through
  // /dev/log.
  int log_socket = bindLogSocket(socket_path);
  // EXPECT rather than ASSERT throughout this function, because the ASSERT macros return nothing
  // and can't be used where a value is returned.
  EXPECT_GE(log_socket, 0) << "log socket at " << socket_path << ": " << std::strerror(errno);
  if (log_socket < 0) return run;

  int target = -1;    // what the child's descriptor 2 becomes
  int read_end = -1;  // where the test reads it back
  const std::string file_path = dir / "stderr";
  switch (destination) {
    case StandardError::pipe: {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read_end = fds[0];
      target = fds[1];
      break;
    }
    case StandardError::regularFile:
      target = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      break;
    case StandardError::terminal: {
      // O_NOCTTY, here and on the other side, keeps the new terminal from becoming the test
      // process's controlling terminal.
      read_end = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(read_end, 0) << std::strerror(errno);
      EXPECT_EQ(::grantpt(read_end), 0);
      EXPECT_EQ(::unlockpt(read_end), 0);
      target = ::open(::ptsname(read_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios modes{};
      // Raw output, so the line comes back byte for byte.
      if (target >= 0 && ::tcgetattr(target, &modes) == 0) {
        // With output processing on, the terminal would turn the line's "\n" into "\r\n" and the
        // comparison would fail.
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(target, TCSANOW, &modes);
      }
      break;
    }
    case StandardError::nullDevice:
      // Opened before the fork, so this is the machine's null device, whatever the child later has
      // at that path. The same order lets the next case use /dev/zero, which the private /dev
      // doesn't contain.
      target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case StandardError::otherCharacterDevice:
      target = ::open("/dev/zero", O_WRONLY | O_CLOEXEC);
      break;
    case StandardError::closed:
      break;
  }
  EXPECT_TRUE(destination == StandardError::closed || target >= 0) << std::strerror(errno);

  // Read before the fork, because in the child the fresh tmpfs hides the real node.
  const dev_t null_rdev = realNullDevice();
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = makePrivateDev(null, null_rdev, socket_path);
    // 100 and 101 tell a failed /dev setup and a failed dup2 apart. _exit skips the exit handlers
    // and stdio buffers copied from the test process, which would otherwise run or be written
    // twice.
    if (rc != 0) _exit(100);
    if (destination == StandardError::closed) {
      ::close(2);
    } else if (::dup2(target, 2) < 0) {
      _exit(101);
    }
    // Set in the child's copy of memory, so there is nothing to put back in the parent.
    useFixedClock(kEarly);
    issueDiagnostic();
    _exit(0);
  }
  EXPECT_GT(pid, 0) << std::strerror(errno);
  run.pid = pid;
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, as a shell reports it: SIGABRT, 6, gives
  // 134.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  switch (destination) {
    // The parent's copy of the write end must go first: while it's open the pipe never reaches end
    // of file, and readAvailable would sit out its five seconds.
    case StandardError::pipe:
      ::close(target);
      target = -1;
      run.standard_error = readAvailable(read_end, SIZE_MAX);
      break;
    case StandardError::regularFile:
      run.standard_error = testing_support::readFile(file_path);
      break;
    case StandardError::terminal:
      // Here `target` stays open during the read, so there is no end of file to wait for; the
      // expected length ends the loop instead.
      run.standard_error = readAvailable(read_end, expectedLine().size());
      break;
    default:
      break;
  }
  if (target >= 0) ::close(target);
  if (read_end >= 0) ::close(read_end);

  char buffer[65536];
  ssize_t n;
  // The child has exited, so whatever it sent is already queued. MSG_DONTWAIT makes the empty
  // queue end the loop rather than block, which is the normal outcome where no record is expected.
  while ((n = ::recv(log_socket, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
    run.records.emplace_back(buffer, static_cast<std::size_t>(n));
  ::close(log_socket);
  return run;
}

// The record syslog makes of `line` with the ident `facility` at LOG_USER
// and LOG_ERR, with the pid of the process that issued it: "<11>", its own
// time stamp, then "facility[pid]: line".
void expectRecord(const std::string& datagram, const std::string& facility, pid_t pid,
                  const std::string& line) {
  const auto record = testing_support::parseSystemLogRecord(datagram);
  // Ends just this function on failure, not the calling test, and guards the dereferences below.
  ASSERT_TRUE(record) << datagram;
  EXPECT_EQ(record->priority, 8 + 3) << datagram;  // LOG_USER | LOG_ERR
  EXPECT_EQ(record->ident, facility) << datagram;
  EXPECT_EQ(record->pid, pid) << datagram;
  EXPECT_EQ(record->message, line) << datagram;
}

struct DestinationCase {
  const char* name;
  StandardError destination;
  NullNode null;
  bool readable;    // the test can read back what reached standard error
  bool system_log;  // the line also goes to the system log
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticDestination : public testing::TestWithParam<DestinationCase> {};

// The table expects a record when descriptor 2 is closed or is the null device, and also when it's
// a terminal but /dev/null is missing or no device, so that the two can't be told apart. A pipe
// gives none even with /dev/null missing, and /dev/zero gives none although it discards the line
// too.
TEST_P(DiagnosticDestination, SystemLogExactlyWhenStandardErrorLeadsNowhere) {
  if (auto reason = namespaceUnavailable()) GTEST_SKIP() << *reason;
  const DestinationCase& c = GetParam();

  ChildRun run = runChild(c.destination, c.null);

  ASSERT_EQ(run.status, 0);
  if (c.readable) {
    EXPECT_EQ(run.standard_error, expectedLine());
  }
  if (c.system_log) {
    ASSERT_EQ(run.records.size(), 1u);
    // No identifier source is set here, so the record carries the default facility; this relies on
    // the facility tests having cleared theirs.
    expectRecord(run.records[0], "com.apple.console", run.pid, expectedLine());
  } else {
    // The streamed expression is evaluated only when the check fails, and then there is a first
    // record to show.
    EXPECT_TRUE(run.records.empty()) << run.records[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiagnosticDestination,
    testing::Values(
        DestinationCase{"Pipe", StandardError::pipe, NullNode::characterDevice, true, false},
        DestinationCase{"RegularFile", StandardError::regularFile, NullNode::characterDevice, true,
                        false},
        DestinationCase{"Terminal", StandardError::terminal, NullNode::characterDevice, true,
                        false},
        DestinationCase{"OtherCharacterDevice", StandardError::otherCharacterDevice,
                        NullNode::characterDevice, false, false},
        DestinationCase{"NullDevice", StandardError::nullDevice, NullNode::characterDevice, false,
                        true},
        DestinationCase{"Closed", StandardError::closed, NullNode::characterDevice, false, true},
        DestinationCase{"TerminalNullMissing", StandardError::terminal, NullNode::missing, true,
                        true},
        DestinationCase{"TerminalNullNotADevice", StandardError::terminal, NullNode::regularFile,
                        true, true},
        DestinationCase{"PipeNullMissing", StandardError::pipe, NullNode::missing, true, false}),
    [](const testing::TestParamInfo<DestinationCase>& row) { return std::string(row.param.name); });

// --- The system log's facility ---------------------------------------------

std::optional<std::string> installerIdentifier() { return "com.talvo.NetInstaller"; }
// Present but empty, unlike noIdentifier, which returns no value; both are expected to fall back
// to the default facility.
std::optional<std::string> emptyIdentifier() { return ""; }
std::optional<std::string> noIdentifier() { return std::nullopt; }

struct FacilityCase {
  const char* name;
  platform::log::IdentifierSource source;  // nullptr: none handed over
  const char* facility;
};

void PrintTo(const FacilityCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticFacility : public testing::TestWithParam<FacilityCase> {
 protected:
  ~DiagnosticFacility() override { platform::log::setIdentifierSource(nullptr); }
};

TEST_P(DiagnosticFacility, IsTheIdentifierHandedOverOrTheConsole) {
  if (auto reason = namespaceUnavailable()) GTEST_SKIP() << *reason;
  const FacilityCase& c = GetParam();
  // Set in the parent before the fork, so the child inherits it with the rest of its memory.
  platform::log::setIdentifierSource(c.source);

  // The null device is the destination that sends the line to the system log, the one place where
  // the facility can be seen.
  ChildRun run = runChild(StandardError::nullDevice, NullNode::characterDevice);

  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.records.size(), 1u);
  expectRecord(run.records[0], c.facility, run.pid, expectedLine());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiagnosticFacility,
    testing::Values(FacilityCase{"Identifier", installerIdentifier, "com.talvo.NetInstaller"},
                    FacilityCase{"EmptyIdentifier", emptyIdentifier, "com.apple.console"},
                    FacilityCase{"NoIdentifier", noIdentifier, "com.apple.console"},
                    FacilityCase{"NoSource", nullptr, "com.apple.console"}),
    [](const testing::TestParamInfo<FacilityCase>& row) { return std::string(row.param.name); });

}  // namespace
