/*
 * Builds strace command lines around the built tool and reads back the log they leave.
 * traceUnavailable() comes first, then traceTool() writes options.log, and callsIn() filters that
 * same file by call name.
 */
#include "support/trace.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace testing_support {

namespace {

constexpr char kStrace[] = "/usr/bin/strace";

}  // namespace

std::optional<std::string> traceUnavailable() {
  if (::access(kStrace, X_OK) != 0) return std::string(kStrace) + " is not installed";
  // Tracing a trivial child shows whether ptrace is permitted, which an installed binary doesn't
  // prove.
  const RunResult probe = run({kStrace, "-qq", "-o", "/dev/null", "/bin/true"});
  if (probe.status != 0) return "strace can't trace a child here: " + probe.err;
  return std::nullopt;
}

RunResult traceTool(const std::vector<std::string>& args, const TraceOptions& options) {
  // LeakSanitizer refuses to run under ptrace: a sanitized tool runs
  // without it here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended last so that it overrides an earlier detect_leaks while the caller's other options
  // stay.
  const std::string sanitizer = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  std::vector<std::string> argv = {kStrace,     "-qq", "-o",
                                   options.log, "-e",  "trace=" + options.calls};
  if (options.paths) argv.push_back("-y");
  argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=" + sanitizer});
  if (options.killAt) {
    argv.push_back("-e");
    // A killAt of unlinkat and 2 gives "inject=unlinkat:signal=KILL:when=2".
    argv.push_back("inject=" + options.killAt->call +
                   ":signal=KILL:when=" + std::to_string(options.killAt->when));
  }
  argv.push_back(toolPath());
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions runOptions;
  runOptions.timeout_seconds = 60;
  return run(argv, runOptions);
}

std::vector<std::string> callsIn(const std::string& log, const std::string& name) {
  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    // The "(" is part of the match, so "unlink" doesn't pick up "unlinkat(" lines.
    if (line.rfind(name + "(", 0) == 0) calls.push_back(line);
  }
  return calls;
}

}  // namespace testing_support
