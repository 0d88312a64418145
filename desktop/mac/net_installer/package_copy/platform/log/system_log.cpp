#include "log/system_log.h"

#include <syslog.h>

#include <cerrno>

namespace platform::log {

void sendSystemLogRecord(const char* ident, std::string_view message) {
  const int saved_errno = errno;
  // openlog keeps the ident pointer, which needs to live only until
  // closelog.
  ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_USER);
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(message.size()), message.data());
  ::closelog();
  errno = saved_errno;
}

void sendSystemLogRecord(std::string_view message) {
  sendSystemLogRecord(program_invocation_short_name, message);
}

}  // namespace platform::log
