#include "log/log.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/error.h"
#include "core/strings.h"
#include "log/system_log.h"

namespace platform::log {

namespace {

constexpr const char* kDefaultFacility = "com.apple.console";

int systemClock(timeval* now) { return ::gettimeofday(now, nullptr); }

DiagnosticClock g_clock = systemClock;
DiagnosticErrorLookup g_error_lookup = nullptr;  // the system's
IdentifierSource g_identifier_source = nullptr;

// The part of `path` after its last '/' or '\\'; all of it when it holds
// neither.
std::string_view baseName(const char* path) {
  std::string_view whole = path != nullptr ? path : "";
  std::size_t separator = whole.find_last_of("/\\");
  return separator == std::string_view::npos ? whole : whole.substr(separator + 1);
}

// Whether the line must also go to the system log: standard error is
// unusable, or is the null device (or what stands at /dev/null can't
// tell us otherwise).
bool standardErrorLeadsNowhere() {
  struct stat error_stat {};
  if (::fstat(::fileno(stderr), &error_stat) != 0) return true;
  if (!S_ISCHR(error_stat.st_mode)) return false;
  struct stat null_stat {};
  if (::stat("/dev/null", &null_stat) != 0) return true;
  if (!S_ISCHR(null_stat.st_mode)) return true;
  return error_stat.st_rdev == null_stat.st_rdev;
}

// One record with the whole line, under the program's identifier and
// with the process id, so that it can be told to which run it belongs.
void sendToSystemLog(const std::string& line) {
  std::string facility = kDefaultFacility;
  if (g_identifier_source != nullptr) {
    std::optional<std::string> identifier = g_identifier_source();
    if (identifier && !identifier->empty()) facility = std::move(*identifier);
  }
  sendSystemLogRecord(facility.c_str(), line);
}

}  // namespace

std::string diagnosticErrorText(int errnum) { return core::errorText(errnum, g_error_lookup); }

ErrorDiagnostic::ErrorDiagnostic(const char* file, int line, int errnum)
    : errnum_(errnum), saved_errno_(errno) {
  errno = 0;
  const std::string_view base = baseName(file);

  timeval now{};
  g_clock(&now);
  const time_t seconds = now.tv_sec;
  struct tm local {};
  ::localtime_r(&seconds, &local);

  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%02d%02d/%02d%02d%02d.%06ld:ERROR:", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_usec));
  text_.reserve(128 + base.size());
  text_.append(stamp);
  text_.append(base);
  text_.append("(");
  text_.append(std::to_string(line));
  text_.append(")] ");
}

ErrorDiagnostic& ErrorDiagnostic::operator<<(std::string_view text) {
  core::appendEscaped(text_, text, core::Escaping::controls);
  return *this;
}

ErrorDiagnostic::~ErrorDiagnostic() {
  char number[24];
  std::snprintf(number, sizeof number, " (%d)", errnum_);
  text_.append(": ");
  *this << diagnosticErrorText(errnum_);
  text_.append(number);
  text_.append("\n");

  if (standardErrorLeadsNowhere()) sendToSystemLog(text_);
  std::fwrite(text_.data(), 1, text_.size(), stderr);
  std::fflush(stderr);
  errno = saved_errno_;
}

void setDiagnosticClockForTesting(DiagnosticClock clock) {
  g_clock = clock != nullptr ? clock : systemClock;
}

void setDiagnosticErrorLookupForTesting(DiagnosticErrorLookup lookup) { g_error_lookup = lookup; }

void setIdentifierSource(IdentifierSource source) { g_identifier_source = source; }

}  // namespace platform::log
