/*
 * Trees are built, compared and removed here by stepping from one directory descriptor to the
 * next, so no path handed to the kernel grows with the depth; the last function runs a program in
 * a child process under resource limits. The walks share a pattern: openDir opens a child or "..",
 * and a move assignment closes the directory being left. Comparison and removal keep their
 * position in vectors instead of recursing, so deep nesting costs heap and not stack. Building and
 * launching throw through fail with errno's text, while comparison and removal report failures in
 * what they return.
 */
#include "support/deep.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/descriptor.h"
#include "support/support.h"

namespace testing_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A failed open gives an invalid Descriptor with errno set. O_NOFOLLOW refuses a symbolic link as
// the last component, so a walk cannot leave its tree through one.
Descriptor openDir(int dir, const char* name) {
  return Descriptor(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the directory `dir` ("." and ".." left out), sorted; the
// directory's own offset is left alone. Nothing on a failure (errno set).
std::optional<std::vector<std::string>> namesIn(int dir) {
  // Opening "." makes a new open file description with its own offset; a dup would share the
  // offset of `dir`. Once fdopendir succeeds the stream owns `copy`, and closedir closes it.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared first to tell them
  // apart, and saved afterwards because closedir may change it.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  // treeDifference needs this order: it compares two listings directly and searches them with
  // binary_search.
  std::sort(names.begin(), names.end());
  return names;
}

// A path that reaches the entry `name` of the open directory `dir` for the
// calls without an *at form; short whatever the depth.
std::string entryPath(int dir, const std::string& name) {
  if (dir == AT_FDCWD) return name;
  // For descriptor 7 and name "x" this gives "/proc/self/fd/7/x", which the kernel resolves from
  // the open directory.
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

// Everything treeDifference compares of one entry but a file's contents.
std::string describeEntry(int dir, const std::string& name, struct stat& st) {
  // Callers pass a zeroed `st`, so after a failure here it matches no file type and they neither
  // read nor enter the entry.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::string("unreadable: ") + std::strerror(errno);
  }
  std::ostringstream out;
  out << "type=" << std::oct << (st.st_mode & S_IFMT) << " mode=" << (st.st_mode & 07777)
      << std::dec << " owner=" << st.st_uid << ':' << st.st_gid << " mtime=" << st.st_mtim.tv_sec
      << '.' << st.st_mtim.tv_nsec;
  // A directory's size depends on the file system and on how its entries came and went, so it is
  // no part of the comparison.
  if (!S_ISDIR(st.st_mode)) out << " size=" << st.st_size;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) out << " rdev=" << st.st_rdev;
  if (S_ISLNK(st.st_mode)) {
    // For a link to "abc" st_size is 3, the buffer holds 4 bytes, readlinkat returns 3 without a
    // terminator, and the resize cuts the string to those 3.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out << " target=" << target;
  }
  const std::string path = entryPath(dir, name);
  std::string list(65536, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), list.data(), list.size());
  std::vector<std::string> attributes;
  // The list is a run of NUL-terminated names: "user.a" and "user.b" take 14 bytes, so `at` goes
  // 0, 7, 14 and stops. A failed call returns -1 and the loop does not run.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(list.data() + at)) + 1) {
    attributes.emplace_back(list.data() + at);
  }
  // The kernel promises no order for the names, so without sorting, equal sets could give
  // different descriptions.
  std::sort(attributes.begin(), attributes.end());
  for (const std::string& attribute : attributes) {
    std::string value(65536, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), attribute.c_str(), value.data(), value.size());
    value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out << ' ' << attribute << '=' << (n < 0 ? "?" : hexText(value));
  }
  return out.str();
}

// Whether the regular files `nameA` in `dirA` and `nameB` in `dirB` hold
// the same bytes.
bool sameContents(int dirA, const std::string& nameA, int dirB, const std::string& nameB) {
  // O_NONBLOCK keeps the open from waiting for a writer should the name have become a FIFO since
  // it was examined.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const Descriptor a(::openat(dirA, nameA.c_str(), kFlags));
  const Descriptor b(::openat(dirB, nameB.c_str(), kFlags));
  if (!a.valid() || !b.valid()) return false;
  std::vector<char> bufferA(1 << 16);
  std::vector<char> bufferB(1 << 16);
  for (;;) {
    const ssize_t n = ::read(a.get(), bufferA.data(), bufferA.size());
    if (n < 0) return false;
    ssize_t m = 0;
    // A read may return less than was asked for, so the second file is read until it matches the
    // first one's `n` bytes. If it ends sooner, it is the shorter file and the contents differ.
    while (m < n) {
      const ssize_t got = ::read(b.get(), bufferB.data() + m, static_cast<std::size_t>(n - m));
      if (got <= 0) return false;
      m += got;
    }
    // The first file has ended; the two are equal only if the second has no further byte either.
    if (n == 0) {
      char extra;
      return ::read(b.get(), &extra, 1) == 0;
    }
    if (std::memcmp(bufferA.data(), bufferB.data(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

// Names {"a", "b"} with last "c" give "a/b/c"; an empty `last` gives "a/b/", which marks a message
// about the directory itself.
std::string joined(const std::vector<std::string>& names, const std::string& last) {
  std::string path;
  for (const std::string& name : names) path += name + "/";
  return path + last;
}

}  // namespace

void makeChain(const std::string& parent, const std::string& name, int depth,
               const std::function<void(int bottom)>& atBottom) {
  Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) fail("open " + parent);
  // With a depth of 0 nothing is made and `atBottom` gets the parent directory. An entry already
  // called `name` makes mkdirat fail, and levels made before a failure stay in place.
  for (int level = 0; level < depth; ++level) {
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0)
      fail("mkdirat at level " + std::to_string(level));
    Descriptor next = openDir(dir.get(), name.c_str());
    if (!next.valid()) fail("openat at level " + std::to_string(level));
    dir = std::move(next);
  }
  if (atBottom) atBottom(dir.get());
}

// A walk of both trees side by side, one directory of each open at a
// time: it goes down by name and back up through "..", checking that it
// comes back to the directory it left.
std::optional<std::string> treeDifference(const std::string& expected, const std::string& actual) {
  struct stat a {};
  struct stat b {};
  const std::string rootA = describeEntry(AT_FDCWD, expected, a);
  const std::string rootB = describeEntry(AT_FDCWD, actual, b);
  if (rootA != rootB) return ".: expected " + rootA + ", actual " + rootB;
  if (S_ISREG(a.st_mode) && !sameContents(AT_FDCWD, expected, AT_FDCWD, actual)) {
    return std::string(".: other contents");
  }
  if (!S_ISDIR(a.st_mode)) return std::nullopt;

  // One directory on the way down. One list of names serves both trees, because a frame is pushed
  // only after the listings proved equal. The device and inode numbers identify each directory
  // when the walk returns to it through "..".
  struct Frame {
    std::vector<std::string> names;  // of the expected tree's directory
    std::size_t next = 0;
    dev_t devA, devB;
    ino_t inoA, inoB;
  };
  Descriptor dirA = openDir(AT_FDCWD, expected.c_str());
  Descriptor dirB = openDir(AT_FDCWD, actual.c_str());
  std::vector<Frame> frames;
  // While entries are compared it is one shorter than `frames`, since the roots have a frame but
  // no name here.
  std::vector<std::string> trail;  // the names from the roots down to the current directories
  // Enters the directories just opened: their listings must agree.
  const auto enter = [&](const struct stat& sa,
                         const struct stat& sb) -> std::optional<std::string> {
    const auto namesA = namesIn(dirA.get());
    const auto namesB = namesIn(dirB.get());
    if (!namesA || !namesB) return joined(trail, "") + ": unlistable";
    if (*namesA != *namesB) {
      // Expected {a, b} against actual {b, c} gives " -a +c": minus for a missing entry, plus for
      // an extra one.
      std::string only;
      for (const std::string& n : *namesA) {
        if (!std::binary_search(namesB->begin(), namesB->end(), n)) only += " -" + n;
      }
      for (const std::string& n : *namesB) {
        if (!std::binary_search(namesA->begin(), namesA->end(), n)) only += " +" + n;
      }
      return joined(trail, "") + ": other entries:" + only;
    }
    frames.push_back(Frame{*namesA, 0, sa.st_dev, sb.st_dev, sa.st_ino, sb.st_ino});
    return std::nullopt;
  };
  if (!dirA.valid() || !dirB.valid()) return std::string(".: cannot open");
  if (auto difference = enter(a, b)) return difference;

  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next < frame.names.size()) {
      // The name is copied and `next` advanced before going down, because the push in `enter` may
      // reallocate `frames` and leave `frame` dangling.
      const std::string name = frame.names[frame.next++];
      struct stat sa {};
      struct stat sb {};
      const std::string itemA = describeEntry(dirA.get(), name, sa);
      const std::string itemB = describeEntry(dirB.get(), name, sb);
      if (itemA != itemB) return joined(trail, name) + ": expected " + itemA + ", actual " + itemB;
      if (S_ISREG(sa.st_mode) && !sameContents(dirA.get(), name, dirB.get(), name)) {
        return joined(trail, name) + ": other contents";
      }
      // The descriptions were equal and include the type, so looking at the expected side's mode
      // settles it for both.
      if (!S_ISDIR(sa.st_mode)) continue;
      Descriptor childA = openDir(dirA.get(), name.c_str());
      Descriptor childB = openDir(dirB.get(), name.c_str());
      if (!childA.valid() || !childB.valid()) return joined(trail, name) + ": cannot open";
      dirA = std::move(childA);
      dirB = std::move(childB);
      // The name goes on the trail before `enter` so that its messages name the new directory.
      trail.push_back(name);
      if (auto difference = enter(sa, sb)) return difference;
      continue;
    }
    frames.pop_back();
    if (frames.empty()) break;
    trail.pop_back();
    Descriptor upA = openDir(dirA.get(), "..");
    Descriptor upB = openDir(dirB.get(), "..");
    struct stat sa {};
    struct stat sb {};
    // The finished frame is already popped, so this is the directory the walk came from. If a
    // directory was moved meanwhile, ".." leads elsewhere, and the remaining names would be looked
    // up in the wrong place.
    const Frame& parent = frames.back();
    if (!upA.valid() || !upB.valid() || ::fstat(upA.get(), &sa) != 0 ||
        ::fstat(upB.get(), &sb) != 0 || sa.st_dev != parent.devA || sa.st_ino != parent.inoA ||
        sb.st_dev != parent.devB || sb.st_ino != parent.inoB) {
      return joined(trail, "") + ": moved while it was compared";
    }
    dirA = std::move(upA);
    dirB = std::move(upB);
  }
  return std::nullopt;
}

// Goes down to the first directory it finds, unlinking everything else on
// the way, and removes directories on the way back up through "..", so it
// holds one descriptor whatever the depth.
int removeDeepTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  Descriptor dir = openDir(AT_FDCWD, path.c_str());
  // Here and below, errno is copied into the return value before the Descriptor's destructor runs,
  // so closing cannot change the result.
  if (!dir.valid()) return errno;
  std::vector<std::string> trail;
  // Each pass lists the current directory afresh. For a root holding file f and directories a and
  // b, the first pass unlinks f and enters a; once a is empty it is removed from its parent, and
  // the next pass finds only b.
  for (;;) {
    ::fchmod(dir.get(), 0700);  // an ordinary user's read-only directory
    const auto names = namesIn(dir.get());
    if (!names) return errno;
    std::optional<std::string> subdirectory;
    for (const std::string& name : *names) {
      struct stat entry {};
      if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (S_ISDIR(entry.st_mode)) {
        if (!subdirectory) subdirectory = name;
      } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        return errno;
      }
    }
    if (subdirectory) {
      Descriptor child = openDir(dir.get(), subdirectory->c_str());
      if (!child.valid()) return errno;
      dir = std::move(child);
      trail.push_back(*subdirectory);
      continue;
    }
    // An empty trail means the root itself is now empty; it goes by its path, as the walk never
    // opens its parent.
    if (trail.empty()) {
      dir.reset();
      return ::rmdir(path.c_str()) == 0 ? 0 : errno;
    }
    Descriptor up = openDir(dir.get(), "..");
    if (!up.valid()) return errno;
    dir = std::move(up);
    // The current directory is now the parent, so the last name on the trail is enough to remove
    // the emptied child.
    if (::unlinkat(dir.get(), trail.back().c_str(), AT_REMOVEDIR) != 0) return errno;
    trail.pop_back();
  }
}

LimitedRun runLimited(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  int err[2];
  // O_CLOEXEC closes both pipe ends at an exec; the copy dup2 puts on descriptor 2 lacks the flag
  // and survives.
  if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);  // the program starts with the standard descriptors alone
    // Soft and hard limits are set alike, so an unprivileged program cannot raise them again.
    // Status 126 reports that setting them failed, 127 that execv did.
    const rlimit stack{limits.stackBytes, limits.stackBytes};
    const rlimit files{limits.openFiles, limits.openFiles};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      ::_exit(126);
    }
    ::alarm(limits.timeoutSeconds);  // kept across the exec
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err[1]);
  LimitedRun result;
  char buffer[4096];
  // The text is drained before waitpid: a child blocked on a full pipe would never exit. The end
  // comes only when all write ends are closed, which is why the parent closed its own first.
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run stopped by the alarm ends with SIGALRM, 14, and so gives 142.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testing_support
