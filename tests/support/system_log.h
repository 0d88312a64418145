// The system log as a test sees it: a datagram socket of the test's own
// that stands in for /dev/log of a program the test runs, in a private
// mount namespace, so that nothing reaches the machine's log and nothing
// else reaches the test's.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_SYSTEM_LOG_H_
#define PACKAGE_COPY_TESTS_SUPPORT_SYSTEM_LOG_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace testing_support {

// One record as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE"
// (without LOG_PID: "IDENT: MESSAGE").
struct SystemLogRecord {
  int priority = -1;  // facility * 8 + level
  std::string ident;
  pid_t pid = -1;  // -1 when the record carries none
  std::string message;
};

// The parts of `datagram`, or nothing when it has not that form.
std::optional<SystemLogRecord> parseSystemLogRecord(const std::string& datagram);

class SystemLog {
 public:
  SystemLog();
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Why records can't be caught on this machine (a private mount namespace
  // needs root; unshare(1) missing), or nothing. A test skips with it.
  static std::optional<std::string> unavailable();

  // `argv` wrapped so that it runs, with its own pid, in a private mount
  // namespace whose /dev is a fresh tmpfs holding only null (the real
  // device number) and log, a link to this socket. Mounts the caller's
  // namespace holds are seen there too.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

  // The datagrams received since the last call, in order.
  std::vector<std::string> takeRecords();

 private:
  TempDir dir_;
  int socket_ = -1;
};

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_SYSTEM_LOG_H_
