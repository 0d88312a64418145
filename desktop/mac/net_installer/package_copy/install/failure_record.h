// The system-log record of a failed install step. A run that ends with 251
// to 254 sends exactly one, naming the step, the path where it failed and
// the error; standard output and standard error stay as the sequence
// defines them.
#ifndef PACKAGE_COPY_INSTALL_FAILURE_RECORD_H_
#define PACKAGE_COPY_INSTALL_FAILURE_RECORD_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "fs/overlap.h"
#include "install/step.h"

namespace package_copy {

// A failed step: the step and its error, whose path is where the step
// failed, as given (raw bytes), and, for a copy, the failed item's source
// side (may be empty).
struct Failure {
  Step step;
  platform::core::SystemError error;
  // An overlap found (by the overlap check, or by the removal): how
  // DESTINATION (the error's `path`) and SOURCE (its `sourcePath`) meet;
  // the error's errno is then not written.
  platform::fs::Overlap overlap = platform::fs::Overlap::apart;
};

// The most bytes a record's message takes: with the header syslog puts
// before it the whole record stays within the 1024 bytes RFC 3164 allows.
inline constexpr std::size_t kMaxFailureRecordSize = 900;

// The record's message:
//   STEP failed at PATH: TEXT (N)
//   copy failed at PATH (from SOURCE): TEXT (N)     (with a source path)
//   overlap check failed: DESTINATION PATH lies inside SOURCE SOURCE
//   overlap check failed: SOURCE SOURCE lies inside DESTINATION PATH
//   overlap check failed: DESTINATION PATH is SOURCE SOURCE
// TEXT is the error number's text (platform::core::errorText), N the number;
// for platform::core::kNeedsProc (ENOSYS: a call with no way there but
// /proc, which is not mounted) TEXT ends with ", /proc is needed".
// Paths are written byte for byte except a backslash (\\), a control byte
// or a byte that is not part of valid UTF-8 (\ooo, three octal digits:
// platform::core::Escaping::unambiguous), so a record is always one line.
// When the message would exceed kMaxFailureRecordSize the paths are cut
// in their middle, never inside a character or an escape, and a cut path
// says so: "[...N bytes cut...]".
std::string failureRecord(const Failure& failure);

// Sends failureRecord(failure) to the system log
// (platform::log::sendSystemLogRecord). Never throws: when even the record
// can't be made for want of memory, a fixed one naming the step is sent.
// errno is left as found.
void reportFailure(const Failure& failure) noexcept;

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_FAILURE_RECORD_H_
