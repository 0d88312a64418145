// Records of the program's own in the system log.
#ifndef PACKAGE_COPY_PLATFORM_LOG_SYSTEM_LOG_H_
#define PACKAGE_COPY_PLATFORM_LOG_SYSTEM_LOG_H_

#include <string_view>

namespace platform::log {

// Sends `message` as one record: syslog(3), facility LOG_USER, level
// LOG_ERR, with `ident` and the process id (LOG_PID). The connection is
// opened for the record and closed after it. Where no syslog daemon
// listens, the record is dropped silently. The message is sent as it is:
// bounding its length and escaping its bytes are the caller's. errno is
// left as found.
void sendSystemLogRecord(const char* ident, std::string_view message);

// The same with the program's name (program_invocation_short_name) as
// ident.
void sendSystemLogRecord(std::string_view message);

}  // namespace platform::log

#endif  // PACKAGE_COPY_PLATFORM_LOG_SYSTEM_LOG_H_
