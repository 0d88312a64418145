/*
 * Creates the files, directories, bundles and sockets that tests work on, probes what the kernel,
 * the file system and the process's capabilities allow, and runs programs to collect their
 * results. Setup steps report trouble by throwing through fail, while the probes return nothing
 * when the condition holds and otherwise a sentence saying why it doesn't. Code that runs children
 * reduces the wait status to one number: the exit status, or 128 plus the signal that ended the
 * child. runTool puts the built tool's path before the arguments and leaves the pipes, the time
 * limit and the reaping to run.
 */
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An empty TMPDIR counts as unset, since it would otherwise put the temporary directories straight
// under "/".
std::string tmpRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string templ = tmpRoot() + "/package_copy_test.XXXXXX";
  // mkdtemp replaces the six X's inside templ itself, so templ holds the real name afterwards.
  if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  path_ = templ;
}

// The commands are joined by semicolons, so the removal is tried even where chattr fails, for
// example for lack of the capability.
TempDir::~TempDir() {
  // Tests make immutable and append-only files and read-only directories;
  // undo those first.
  shell("chattr -R -ia '" + path_ + "' >/dev/null 2>&1; chmod -R u+rwx '" + path_ +
        "' >/dev/null 2>&1; rm -rf '" + path_ + "'");
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

bool exists(const std::string& path) {
  // lstat doesn't follow a final symbolic link, so a dangling link exists too. Every failure
  // counts as absence, a directory that may not be searched included.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos, which ends the loop. A directory that is already there keeps its mode; a new
    // one gets `mode` less the umask.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + partial);
  }
}

void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  // A symbolic link as the last component is refused, so a test can't write through it by mistake.
  // The mode given here is cut by the umask and ignored for an existing file, which is why fchmod
  // sets it again at the end; coming after the writes, it also restores set-id bits that a write
  // may clear.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      ::close(fd);
      fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open " + path);
  std::ostringstream out;
  // For an empty file this inserts nothing and sets out's failbit, but str() still returns the
  // empty string.
  out << in.rdbuf();
  return out.str();
}

// `body` goes in as it is, so characters special to XML must already be escaped by the caller.
std::string xmlPropertyList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

namespace {

// The calling process's effective capabilities, as a bit set.
std::uint64_t effectiveCapabilities() {
  std::ifstream status("/proc/self/status");
  std::uint64_t effective = 0;
  for (std::string line; std::getline(status, line);) {
    // The value is hexadecimal after a tab, which stoull skips: "CapEff:", a tab and
    // 0000000000000200 give 0x200, that is bit 9 alone. Without such a line the result stays 0,
    // which reads as no capabilities.
    if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
  }
  return effective;
}

}  // namespace

std::optional<std::string> setFileFlag(const std::string& path, FileFlag flag) {
  const bool immutable = flag == FileFlag::immutable;
  const std::string option = immutable ? "+i" : "+a";
  // The shift binds tighter than &, so this tests the one bit. Checking it before running chattr
  // keeps a lack of privilege apart from a file system without the flag.
  if ((effectiveCapabilities() >> CAP_LINUX_IMMUTABLE & 1) == 0) {
    return "chattr " + option + " needs CAP_LINUX_IMMUTABLE (root), which this process lacks";
  }
  if (shell("chattr " + option + " '" + path + "' 2>/dev/null") == 0) return std::nullopt;
  return "the file system under " + path + " has no " + (immutable ? "immutable" : "append-only") +
         " flag (chattr " + option + " failed)";
}

std::optional<std::string> setImmutable(const std::string& path) {
  return setFileFlag(path, FileFlag::immutable);
}

std::optional<std::string> missingRootPowers() {
  const std::uint64_t effective = effectiveCapabilities();
  struct Capability {
    int bit;
    const char* name;
  };
  static constexpr Capability kNeeded[] = {
      {CAP_CHOWN, "CAP_CHOWN"},         {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
      {CAP_FOWNER, "CAP_FOWNER"},       {CAP_SETGID, "CAP_SETGID"},
      {CAP_SETUID, "CAP_SETUID"},       {CAP_MKNOD, "CAP_MKNOD"},
      {CAP_SYS_ADMIN, "CAP_SYS_ADMIN"},
  };
  std::string missing;
  for (const Capability& capability : kNeeded) {
    if ((effective >> capability.bit & 1) == 0) {
      missing += (missing.empty() ? "" : ", ") + std::string(capability.name);
    }
  }
  if (missing.empty()) return std::nullopt;
  return "needs root's powers over other owners' files and ids; missing " + missing;
}

int asNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: groups and group ids go first, because giving up the user id also gives
    // up the right to change them. Setting the real, effective and saved ids together leaves none
    // to switch back to. Status 120 marks a failure here, so `body` should not use it; only the
    // low 8 bits of its result reach the parent.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(120);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int inChild(Scarce what, std::size_t amount, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{};
    // The first field of statm is the address space in pages, so the limit is what the child
    // already maps plus `amount`: with 50000 pages of 4096 bytes and an amount of 1048576,
    // 204800000 + 1048576 bytes.
    if (what == Scarce::memory) {
      std::ifstream statm("/proc/self/statm");
      std::size_t pages = 0;
      statm >> pages;
      limit.rlim_cur = limit.rlim_max =
          pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + amount;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    } else {
      // Duplicating descriptor 0 finds the lowest free number. RLIMIT_NOFILE is one above the
      // highest number allowed, so with 5 free and an amount of 2 the limit is 7, leaving 5 and 6
      // unless 6 is already taken. Descriptor 0 must be open, or the child ends with 125.
      const int next = ::fcntl(0, F_DUPFD, 0);
      if (next < 0) ::_exit(125);
      ::close(next);
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(next) + amount;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void makeBundle(const std::string& path, const std::optional<std::string>& identifier) {
  std::string dict = "<dict>\n";
  // Without an identifier the key is left out altogether, which differs from an empty identifier:
  // that one writes the key with an empty string.
  if (identifier)
    dict += "  <key>CFBundleIdentifier</key>\n  <string>" + *identifier + "</string>\n";
  dict += "  <key>CFBundleShortVersionString</key>\n  <string>1.0</string>\n</dict>";
  writeFile(path + "/Contents/Info.plist", xmlPropertyList(dict));
}

bool makeSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating null must fit as well.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // close may change errno, so bind's is kept for the caller. The socket file stays in the
  // directory after the descriptor is closed, with nobody listening on it.
  const int error = errno;
  ::close(fd);
  errno = error;
  return bound;
}

std::optional<std::string> getXattr(const std::string& path, const std::string& name) {
  // A size of 0 asks only for the value's length. An attribute with an empty value therefore comes
  // back as an empty string, distinct from nothing, which stands for every failure and not just a
  // missing attribute.
  ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (size < 0) return std::nullopt;
  // The value may have become shorter between the two calls.
  value.resize(static_cast<std::size_t>(size));
  return value;
}

void setXattr(const std::string& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace it, and the l variant acts on a symbolic link
  // itself.
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    fail("lsetxattr " + name + " on " + path);
}

std::vector<std::pair<off_t, off_t>> dataMap(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> map;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  // Each pair is a data range, its end excluded. Data in bytes 0 to 4095 and 8192 to 12287 gives
  // (0, 4096) and (8192, 12288); the next SEEK_DATA, at the end of the file, fails and ends the
  // loop. SEEK_HOLE finds an end even for the last range, since the end of the file counts as a
  // hole.
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    map.emplace_back(data, hole);
    at = hole;
  }
  ::close(fd);
  return map;
}

std::optional<std::string> memoryReadsWithoutEio() {
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /proc/self/mem: ") + std::strerror(errno);
  char byte;
  const ssize_t n = ::pread(fd, &byte, 1, 0);
  const int error = errno;
  ::close(fd);
  // Nothing is returned when the read does fail with EIO, the outcome wanted here; a text
  // describes any other outcome.
  if (n < 0 && error == EIO) return std::nullopt;
  return "reading /proc/self/mem at offset 0 gives " +
         (n < 0 ? std::string(std::strerror(error)) : std::to_string(n) + " bytes");
}

std::optional<std::string> attributeAtCallsMissing() {
  // listxattrat; any answer but ENOSYS shows the call is there.
  if (::syscall(465, AT_FDCWD, ".", 0, nullptr, 0) >= 0 || errno != ENOSYS) return std::nullopt;
  return "the running kernel has no *xattrat calls (Linux 6.13 and later)";
}

std::string toolPath() { return PACKAGE_COPY_BINARY; }

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  // -1 means that no shell could be started or waited for, so it can't be mistaken for a command's
  // status.
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // dup2 clears close-on-exec on its copies, so the program keeps just descriptors 0 to 2 of these
  // pipes. If it inherited the write end of its own standard input, it would never see the end of
  // that input.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0)
    fail("pipe2");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.stdin_data) {
      dup2(in_pipe[0], 0);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    dup2(out_pipe[1], 1);
    if (options.close_stderr) {
      close(2);
    } else if (options.stderr_to_devnull) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
    } else {
      dup2(err_pipe[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv searches no PATH, so argv[0] must be a path to the program; 127 reports that it
    // couldn't be started.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never reach end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (options.stdin_data) {
    std::size_t done = 0;
    const std::string& data = *options.stdin_data;
    while (done < data.size()) {
      ssize_t n = write(in_pipe[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // This is the end of input for a program reading stdin_data.
  close(in_pipe[1]);

  RunResult result;
  result.pid = pid;
  // The time starts once the input has been handed over, and it bounds the reading loop below.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone and that holds no data may report POLLHUP alone; the read
      // then returns 0 and the pipe is closed.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    // Set from the flag and not from the wait status, so a timeout reads as 137 even if the
    // program ended just before the kill.
    result.status = 128 + SIGKILL;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

std::string captureStderr(const std::function<void()>& body) {
  TempDir dir;
  const std::string path = dir / "stderr";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) fail("open " + path);
  // Text already buffered belongs to the old standard error; the second flush, after body, does
  // the same for the file. Redirecting descriptor 2 itself also catches what child processes
  // write.
  std::fflush(stderr);
  // Starting at 3 keeps the copy off the standard descriptors, and close-on-exec keeps it from
  // programs that body runs.
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(file, 2) < 0) fail("redirect stderr");
  ::close(file);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return readFile(path);
}

std::optional<std::string> systemProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string directories = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  // With PATH=/usr/bin the list is 24 characters long and `at` goes 0, 9, 19, then 25, which ends
  // the loop. The system directories come last, so PATH wins; empty entries are skipped and not
  // taken as the current directory.
  for (std::size_t at = 0; at <= directories.size();) {
    const std::size_t end = std::min(directories.find(':', at), directories.size());
    const std::string directory = directories.substr(at, end - at);
    at = end + 1;
    if (directory.empty()) continue;
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string hexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xaf gives 10 and 15,
  // "af".
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string errorOutcome(int error) {
  if (error == 0) return "0";
  // ENOENT gives "ENOENT (No such file or directory)"; a number without a name gets "?".
  const char* name = strerrorname_np(error);
  return std::string(name != nullptr ? name : "?") + " (" + std::strerror(error) + ")";
}

bool enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // The new namespace copies the old one's propagation, so without this step mounts made under a
  // shared mount would still spread to the original namespace. The calling process stays in the
  // new namespace for good.
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The peak is read from /proc/<pid>/status (VmHWM) while the process stops
// at its exit under ptrace: that is the high-water mark of the program's
// own address space. wait4's ru_maxrss would not do, since it also counts
// the copy of this (large) test process that fork made before the exec.
UsageResult runMeasured(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // LeakSanitizer refuses to run under ptrace (the run would end with
    // status 1): a sanitized program is measured without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The addition goes last because a later option overrides an earlier one, so it wins over a
    // detect_leaks already set.
    const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    // Untraceable (a seccomp or Yama policy): run it all the same.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) raise(SIGSTOP);
    execv(args[0], args.data());
    _exit(127);
  }
  UsageResult result;
  bool traced = false;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      fail("waitpid");
    }
    if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) {
      result.status = 128 + WTERMSIG(status);
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    // A ptrace event sits above the 16 bits of the ordinary status: 0x6057f holds event 6, the
    // exit event, with stop signal 5, SIGTRAP. Other stops give 0.
    const int event = status >> 16;
    // The child's own SIGSTOP holds it before exec until the options are set. Only this first one
    // is swallowed; a later SIGSTOP is passed on like other signals.
    if (!traced && WSTOPSIG(status) == SIGSTOP) {
      // The exec option replaces the bare SIGTRAP after exec with an event, and the exit-kill
      // option ends the program if the test process dies.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
      traced = true;
    } else if (event == PTRACE_EVENT_EXIT) {
      std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(proc, line)) {
        // atol skips the blanks and stops at the unit. An untraced program never gets here, so its
        // max_rss_kib keeps its initial value.
        if (line.rfind("VmHWM:", 0) == 0) result.max_rss_kib = std::atol(line.c_str() + 6);
      }
    } else if (event == 0 && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // a signal of its own: pass it on
    }
    // Every ptrace stop must be continued or the program would hang; a signal of 0 delivers
    // nothing.
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return result;
}

}  // namespace testing_support
