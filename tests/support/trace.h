// The built tool run under strace: its calls of some names recorded, and
// the process killed as it enters the n-th call of one of them, before the
// kernel carries it out (strace's fault injection), so that a test can cut
// a run short at an exact point.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_TRACE_H_
#define PACKAGE_COPY_TESTS_SUPPORT_TRACE_H_

#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace testing_support {

// Why the tool can't be run under strace here, or nothing.
std::optional<std::string> traceUnavailable();

// Where a traced run is killed: as it enters the `when`-th call (the first
// is 1) of `call`.
struct KillPoint {
  std::string call;
  int when = 1;
};

struct TraceOptions {
  std::string calls;                // the calls recorded, comma separated ("unlinkat")
  std::string log;                  // where strace writes them, a line each
  bool paths = false;               // descriptors shown with their paths (strace -y)
  std::optional<KillPoint> killAt;  // absent: the run is not cut short
};

// Runs the built package_copy with `args` under strace.
RunResult traceTool(const std::vector<std::string>& args, const TraceOptions& options);

// The calls of `name` in strace's `log`, a line each.
std::vector<std::string> callsIn(const std::string& log, const std::string& name);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_TRACE_H_
