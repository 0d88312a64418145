// Trees deeper than PATH_MAX and than any descriptor limit: made, compared
// and removed with *at calls and a constant number of open descriptors,
// and programs run under small stack and descriptor limits.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_DEEP_H_
#define PACKAGE_COPY_TESTS_SUPPORT_DEEP_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Makes `depth` directories named `name` (mode 0755 less the umask), each
// inside the one before, the first in the directory at `parent`, and
// calls `atBottom` with an open descriptor of the deepest (closed after
// it). Throws on a failure.
void makeChain(const std::string& parent, const std::string& name, int depth,
               const std::function<void(int bottom)>& atBottom);

// The first difference between the trees at `expected` and `actual`
// ("relative/path: what differs"), or nothing when they are the same:
// the same entries, each of the same kind, mode, owner, group,
// modification time (to the nanosecond), size, extended attributes (the
// ACL ones included) and link target, and regular files of the same
// contents. Links are not followed. Any depth.
std::optional<std::string> treeDifference(const std::string& expected, const std::string& actual);

// Removes the tree at `path` (a link or file alone is unlinked), whatever
// its depth. 0, or the errno of the first failure.
int removeDeepTree(const std::string& path);

// Limits for a program run.
struct ProcessLimits {
  rlim_t stackBytes;              // RLIMIT_STACK
  rlim_t openFiles;               // RLIMIT_NOFILE
  unsigned timeoutSeconds = 120;  // killed (SIGALRM) after this
};

// Runs `argv` (argv[0] is the executable path) under `limits`, with
// standard input and output on /dev/null, standard error in the returned
// text, and no other descriptor open. The exit status, or 128 + the signal that ended it.
struct LimitedRun {
  int status = -1;
  std::string err;
};
LimitedRun runLimited(const std::vector<std::string>& argv, const ProcessLimits& limits);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_DEEP_H_
