// Helpers for the tests: temporary directories, files, attributes, and
// running the built tool.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_H_
#define PACKAGE_COPY_TESTS_SUPPORT_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// (immutable flags cleared first) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// Writes `contents` to `path`, creating missing parent directories.
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
std::string readFile(const std::string& path);

// `name` in $PATH or in the system directories, which an ordinary user's
// PATH often lacks; nothing when it is in none of them.
std::optional<std::string> systemProgram(const std::string& name);

// The bytes as lower-case hexadecimal, two digits each.
std::string hexText(const std::string& bytes);

// "0", or an errno's name and text ("ENOENT (No such file or directory)"):
// what a failing row of a table shows.
std::string errorOutcome(int error);
void makeDirs(const std::string& path, mode_t mode = 0755);
// Whether anything stands at `path`, a dangling link included.
bool exists(const std::string& path);

// An XML property list document around `body` (the top-level object).
std::string xmlPropertyList(const std::string& body);

// Runs `body` in a child process with the ids of nobody (65534) and returns
// what it returns (120 when the ids can't be taken, 128 + signal if it dies).
int asNobody(const std::function<int()>& body);

// What a child of inChild runs short of.
enum class Scarce {
  memory,       // its address space may grow by `amount` bytes more (RLIMIT_AS)
  descriptors,  // it may open `amount` descriptors more (RLIMIT_NOFILE)
};

// Runs `body` in a child process short of `what` and returns what it
// returns (125 when the limit can't be set, 128 + signal if it dies).
int inChild(Scarce what, std::size_t amount, const std::function<int()>& body);

// Why the calling process lacks root's powers over files and ids (owners,
// modes and attributes of files it does not own, trusted.* attributes,
// device nodes, taking the ids of nobody), or nothing when it has them. A
// test that needs them skips with this reason.
std::optional<std::string> missingRootPowers();

// The file flags that even root must respect.
enum class FileFlag {
  immutable,   // chattr +i: no change, no removal, no rename
  appendOnly,  // chattr +a: only appended to; no removal, no rename
};

// Sets `flag` on `path`. Nothing when it is set, else why not: the
// privilege it takes (CAP_LINUX_IMMUTABLE) missing, or the file system
// under `path` without the flag. A test skips with it. TempDir clears both
// flags before it removes its tree.
std::optional<std::string> setFileFlag(const std::string& path, FileFlag flag);
// setFileFlag(path, FileFlag::immutable).
std::optional<std::string> setImmutable(const std::string& path);

// A minimal bundle at `path` (Contents/Info.plist, XML) with the given
// identifier; no identifier key when `identifier` is absent.
void makeBundle(const std::string& path, const std::optional<std::string>& identifier);

// A socket file at `path`, left behind by a bound and closed socket. False,
// with errno, when it can't be made.
bool makeSocket(const std::string& path);

// The ids of an ordinary user for the built tool: setpriv before it.
inline const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                   "--regid=65534", "--clear-groups"};

// Extended attributes by their Linux names (lgetxattr family: a link at
// `path` is not followed).
std::optional<std::string> getXattr(const std::string& path, const std::string& name);
void setXattr(const std::string& path, const std::string& name, const std::string& value);

// The data regions of the file at `path`: (offset, end) pairs by
// SEEK_DATA and SEEK_HOLE.
std::vector<std::pair<off_t, off_t>> dataMap(const std::string& path);

// Why the running kernel lacks the *xattrat calls (Linux 6.13 and later),
// or nothing when it has them. A test of the route through them skips
// with it.
std::optional<std::string> attributeAtCallsMissing();

// Why /proc/self/mem does not read with EIO at offset 0 (nothing is
// mapped there), or nothing when it does: a link to it is a file that
// reads with an I/O error.
std::optional<std::string> memoryReadsWithoutEio();

// What a process did.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  pid_t pid = -1;   // the process's id
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                        // working directory; empty: inherit
  std::optional<std::string> stdin_data;  // absent: /dev/null
  bool stderr_to_devnull = false;         // standard error to /dev/null instead of a pipe
  bool close_stderr = false;              // standard error closed
  int timeout_seconds = 60;               // killed (status 128 + SIGKILL) after this
};

// Runs `argv` (argv[0] is the executable path, used as is) and collects its
// output. Arguments are byte strings, passed unchanged.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built package_copy with `args`.
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});

// The built tool's path.
std::string toolPath();

// Runs a shell command line; returns its exit status. For test set-up only.
int shell(const std::string& command);

// Runs `body` with standard error (descriptor 2 and the stderr stream) sent
// to a fresh regular file, and returns what was written there.
std::string captureStderr(const std::function<void()>& body);

// Moves the calling process into a mount namespace of its own, with every
// mount in it private, so that mounts the test makes are seen by it and
// its children only and vanish when it ends. False, with errno, when the
// process may not.
bool enterPrivateMountNamespace();

// What a measured process did.
struct UsageResult {
  int status = -1;        // exit status, or 128 + signal
  long max_rss_kib = -1;  // peak resident set size of the program (VmHWM)
};

// Runs `argv` (argv[0] is the executable path) with standard input from
// /dev/null and its output discarded, and reports its peak memory. Needs
// ptrace (it stops the program at its exit to read the peak); without it
// max_rss_kib stays -1.
UsageResult runMeasured(const std::vector<std::string>& argv);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_H_
