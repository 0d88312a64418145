#include "log/system_log.h"

#include <syslog.h>

#include <cerrno>

namespace platform::log {

void sendSystemLogRecord(std::string_view message) {
  const int saved_errno = errno;
  // openlog keeps the ident pointer; glibc's program name lives as long as
  // the process.
  ::openlog(program_invocation_short_name, LOG_PID | LOG_NDELAY, LOG_USER);
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(message.size()), message.data());
  ::closelog();
  errno = saved_errno;
}

}  // namespace platform::log
