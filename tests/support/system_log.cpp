/*
 * Binds a datagram socket in a temporary directory and builds the command line that starts a
 * program with /dev/log linked to that socket. The calls go in this order: unavailable() to decide
 * on a skip, a SystemLog that must live as long as the program runs, wrap() for the argv to run,
 * takeRecords() to drain what arrived, and parseSystemLogRecord() to split each datagram. Between
 * sending and draining, records wait in the kernel's queue for socket_.
 */
#include "support/system_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// Makes the private /dev, then runs the program in the same process.
constexpr const char* kWrapperScript =
    "set -e\n"
    "mount -t tmpfs -o mode=0755,size=64k tmpfs /dev\n"
    "mknod -m 666 /dev/null c \"$1\" \"$2\"\n"
    "ln -s \"$3\" /dev/log\n"
    "shift 3\n"
    "exec \"$@\"\n";

// wrap() asks for this in the caller's namespace, because the tmpfs mount hides the real /dev
// before mknod runs. The fallback 1, 3 is Linux's usual number for null.
dev_t nullDevice() {
  struct stat st {};
  if (::stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) return makedev(1, 3);
  return st.st_rdev;
}

}  // namespace

std::optional<SystemLogRecord> parseSystemLogRecord(const std::string& datagram) {
  SystemLogRecord record;
  if (datagram.empty() || datagram[0] != '<') return std::nullopt;
  const std::size_t close = datagram.find('>');
  // A close of 1 is "<>", which has no digits to convert.
  if (close == std::string::npos || close < 2) return std::nullopt;
  try {
    record.priority = std::stoi(datagram.substr(1, close - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // "Mmm dd hh:mm:ss " after the priority.
  const std::size_t identStart = close + 1 + 16;
  // The stamp has a fixed width and its text is not checked. In "<13>Jan  2 03:04:05 tool[42]:
  // hi", close is 3, so the ident starts at 20 and the colon is found at 28.
  if (datagram.size() < identStart) return std::nullopt;
  const std::size_t colon = datagram.find(": ", identStart);
  if (colon == std::string::npos) return std::nullopt;
  std::string ident = datagram.substr(identStart, colon - identStart);
  if (!ident.empty() && ident.back() == ']') {
    const std::size_t open = ident.rfind('[');
    if (open == std::string::npos) return std::nullopt;
    try {
      // For "tool[42]", open is 4 and the size 8, so two characters from index 5 are converted:
      // "42".
      record.pid = static_cast<pid_t>(std::stol(ident.substr(open + 1, ident.size() - open - 2)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    ident.resize(open);
  }
  record.ident = std::move(ident);
  record.message = datagram.substr(colon + 2);
  return record;
}

SystemLog::SystemLog() {
  const std::string path = dir_ / "log.sock";
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_ < 0 || path.size() >= sizeof address.sun_path)
    throw std::runtime_error("log socket: " + std::string(std::strerror(errno)));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
  // Whoever the program runs as may send.
  ::chmod(path.c_str(), 0666);
  ::chmod(dir_.path().c_str(), 0755);
}

SystemLog::~SystemLog() {
  if (socket_ >= 0) ::close(socket_);
}

std::optional<std::string> SystemLog::unavailable() {
  // The static runs the probe once per process and keeps its answer. Cheap checks come first, then
  // a real wrapped run, since root alone doesn't guarantee that mounting is allowed.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to give the program a private /dev/log";
    if (::access(kUnshare, X_OK) != 0) return std::string("no ") + kUnshare;
    SystemLog probe;
    const RunResult result = run(probe.wrap({"/bin/true"}));
    if (result.status != 0) return "can't make a private /dev in a mount namespace: " + result.err;
    return std::nullopt;
  }();
  return reason;
}

std::vector<std::string> SystemLog::wrap(const std::vector<std::string>& argv) const {
  const dev_t null = nullDevice();
  // Private propagation keeps the tmpfs from spreading to the caller's mounts. After the script,
  // "sh" fills $0, the device numbers $1 and $2, and the socket path $3, so "shift 3" leaves
  // exactly argv for exec.
  std::vector<std::string> wrapped = {kUnshare,
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "--",
                                      "/bin/sh",
                                      "-c",
                                      kWrapperScript,
                                      "sh",
                                      std::to_string(major(null)),
                                      std::to_string(minor(null)),
                                      dir_ / "log.sock"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> SystemLog::takeRecords() {
  std::vector<std::string> records;
  char buffer[65536];
  ssize_t n;
  // MSG_DONTWAIT makes an empty queue fail instead of block, which ends the loop. An empty
  // datagram returns 0 and is kept as an empty string.
  while ((n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
    records.emplace_back(buffer, static_cast<std::size_t>(n));
  return records;
}

}  // namespace testing_support
