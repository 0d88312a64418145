// The logging facility: one error diagnostic line per failure, with fixed
// settings.
//
// Line: "[MMDD/HHMMSS.uuuuuu:ERROR:file(line)] " message ": " error text
// " (N)" and a line feed; local time of the moment the diagnostic began,
// every field zero-filled; `file` is the issuing source file's base name.
// The line is always one line: in the message and the error text, each
// control byte (a line feed, a carriage return, ...) is written "\ooo"
// (core::Escaping::controls); every other byte is written as it is.
//
// Delivery, when the diagnostic ends: to the system log (syslog, LOG_USER,
// LOG_ERR, ident = the identifier the program names itself by, or
// "com.apple.console" without one: setIdentifierSource below, with the
// process id: LOG_PID) when standard error leads nowhere, that is
// when fstat of its descriptor fails, or it is a character device and
// /dev/null can't be stat'ed, is not a character device, or has the same
// device number; then always to standard error, with one fwrite of the
// whole line and an fflush. Write failures are ignored. errno is left as
// the diagnostic found it.
//
// Usage (the file and line are those of the statement):
//   PC_LOG_ERROR(errnum) << "setxattr " << std::string_view(name, length);
#ifndef PACKAGE_COPY_PLATFORM_LOG_LOG_H_
#define PACKAGE_COPY_PLATFORM_LOG_LOG_H_

#include <sys/time.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

#define PC_LOG_ERROR(errnum) ::platform::log::ErrorDiagnostic(__FILE__, __LINE__, (errnum))

namespace platform::log {

// An error diagnostic in progress: begins when made (saves errno and sets
// it to 0, reads the clock, forms the prefix) and ends when it goes away
// (completes the line with the text of `errnum`, delivers it, puts errno
// back). Single-threaded use; the line is built in the object only.
class ErrorDiagnostic {
 public:
  ErrorDiagnostic(const char* file, int line, int errnum);
  ~ErrorDiagnostic();
  ErrorDiagnostic(const ErrorDiagnostic&) = delete;
  ErrorDiagnostic& operator=(const ErrorDiagnostic&) = delete;

  // Appends the bytes of `text` to the message, control bytes escaped.
  ErrorDiagnostic& operator<<(std::string_view text);

 private:
  int errnum_;
  int saved_errno_;
  std::string text_;
};

// Where the system log's copy of a line finds the identifier the program
// names itself by (its main bundle's): asked each time a line goes there,
// so that a run that sends none reads nothing for it. An absent or empty
// identifier, or no source, is "com.apple.console". The layer that knows
// the program's bundle hands it over at start; nullptr takes it back.
using IdentifierSource = std::optional<std::string> (*)();
void setIdentifierSource(IdentifierSource source);

// The text of an error number as the line carries it: errorText
// (core/error.h) with the lookup currently set for the diagnostics.
std::string diagnosticErrorText(int errnum);

// Seams for tests. The clock read (gettimeofday) and the error text lookup
// (XSI strerror_r) can be replaced; nullptr restores the system's. The
// line is formed by the same code either way.
using DiagnosticClock = int (*)(timeval* now);
using DiagnosticErrorLookup = core::ErrorTextLookup;
void setDiagnosticClockForTesting(DiagnosticClock clock);
void setDiagnosticErrorLookupForTesting(DiagnosticErrorLookup lookup);

}  // namespace platform::log

#endif  // PACKAGE_COPY_PLATFORM_LOG_LOG_H_
