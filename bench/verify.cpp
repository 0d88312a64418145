// bench_verify SRC DST [--ignore-root-xattr NAME]... [--report N]
//
// Checks that the tree at DST is a faithful copy of the tree at SRC, entry
// by entry: the same names, and for each entry the same type, permission
// bits (setuid, setgid and sticky included), owner and group, access and
// modification times to the nanosecond, extended attributes of every
// namespace with their values (so the POSIX access and default ACLs too),
// link targets, sizes and contents. Holes must be kept: a copy of a sparse
// file may not allocate more than its source (and a little slack). Hard
// links are not compared: a copy may make separate files of them.
//
// Nothing is read before it has been stat'ed, and everything is opened
// with O_NOATIME, so the check itself changes no access time it compares.
// --ignore-root-xattr leaves an attribute of the two roots out (the
// installer tags the installed bundle; the source is untagged).
//
// Prints the first N differences (default 20) and a summary. Exit status:
// 0 faithful, 1 differences, 2 usage or an error reading a tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads errno, so call it straight after the failing system call, before anything else can change
// it. Status 2 keeps an unreadable tree apart from a tree that merely differs, for which run()
// returns 1.
[[noreturn]] void fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "bench_verify: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(2);
}

// Opens without touching the access time where permitted.
int openNoAtime(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOATIME | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  // A copy would hold the same descriptor number and close it twice, the second time perhaps
  // hitting a descriptor opened since.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole directory and closes it before returning, so compare() holds no descriptor open
// while it recurses, however deep the tree. The set is sorted, which makes the order of the
// reports independent of the order on disk.
std::set<std::string> listNames(const std::string& path) {
  const int fd = openNoAtime(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail("open", path);
  // From here the stream owns fd, and closedir closes it too.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) fail("fdopendir", path);
  std::set<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  if (errno != 0) fail("readdir", path);
  ::closedir(dir);
  return names;
}

// Maps each attribute name to its raw value. The l variants of the calls read the attributes of a
// symbolic link itself, not of its target.
std::map<std::string, std::string> listXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) {
    // A file system without extended attributes counts as having none, so attributes lost on such
    // a destination show up as missing instead of ending the run.
    if (errno == ENOTSUP) return out;
    fail("listxattr", path);
  }
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0) fail("listxattr", path);
  // The list may have shrunk since its size was asked for; the same holds for each value below.
  // One that has grown fails with ERANGE and ends the run.
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    // Names lie one after another, each ended by a zero byte. For "user.a" and "user.b" the list
    // has 14 bytes and the offset goes 0, 7, 14.
    at += name.size() + 1;
    ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (len < 0) fail("getxattr", path);
    std::string value(static_cast<std::size_t>(len), '\0');
    len = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) fail("getxattr", path);
    value.resize(static_cast<std::size_t>(len));
    out.emplace(name, std::move(value));
  }
  return out;
}

std::string printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    // Tested before each byte, so the text can pass 48 characters by one escape: 13 unprintable
    // bytes give 52 characters in full, and a 14th is replaced by the dots.
    if (s.size() > 48) return s + "...";
    if (c >= 0x20 && c < 0x7f) {
      s.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

std::string timeText(const struct timespec& t) {
  char buf[48];
  // The nanoseconds are padded to nine digits, so 5 ns after second 100 reads 100.000000005 and
  // not 100.5.
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return buf;
}

bool operator==(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const char* typeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symlink";
    case S_IFIFO:
      return "fifo";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "char device";
    case S_IFBLK:
      return "block device";
    default:
      return "unknown";
  }
}

// run() starts compare() at the root, which calls itself for every name in a source directory.
// Mismatches go through differ() and the walk goes on; errors in reading end the process through
// fail().
class Verifier {
 public:
  Verifier(std::string src, std::string dst, std::set<std::string> ignoreRoot, long report)
      : src_(std::move(src)),
        dst_(std::move(dst)),
        ignoreRoot_(std::move(ignoreRoot)),
        report_(report) {}

  int run() {
    compare("");
    std::printf("bench_verify: %" PRIu64 " entries, %" PRIu64 " bytes compared, %" PRIu64
                " differences\n",
                entries_, bytes_, differences_);
    return differences_ == 0 ? 0 : 1;
  }

 private:
  void differ(const std::string& rel, const std::string& what) {
    // Counts every difference but prints only while the count before this one is below the limit.
    // A limit of 0 leaves just the summary, and the exit status does not depend on the limit.
    if (static_cast<long>(differences_++) < report_) {
      std::printf("  %s: %s\n", rel.empty() ? "." : rel.c_str(), what.c_str());
    }
  }

  std::optional<struct stat> lstatOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      fail("stat", path);
    }
    return st;
  }

  // `rel` is the path below both roots, empty for the roots themselves.
  void compare(const std::string& rel) {
    const std::string s = rel.empty() ? src_ : src_ + "/" + rel;
    const std::string d = rel.empty() ? dst_ : dst_ + "/" + rel;
    ++entries_;
    const auto ss = lstatOf(s);
    // A source entry must exist, since its name came from the source listing or the command line;
    // errno still holds ENOENT from lstatOf.
    if (!ss) fail("stat", s);
    const auto ds = lstatOf(d);
    if (!ds) {
      differ(rel, "missing from the copy");
      // Nothing below a missing directory is visited, so a lost subtree counts as one entry and
      // one difference. The same goes for a changed type.
      return;
    }
    if ((ss->st_mode & S_IFMT) != (ds->st_mode & S_IFMT)) {
      differ(rel,
             std::string("type ") + typeName(ss->st_mode) + " became " + typeName(ds->st_mode));
      return;
    }
    const bool link = S_ISLNK(ss->st_mode);
    // Linux does not use the permission bits of a symbolic link, so they are left out; its owner,
    // times and attributes are still compared.
    if (!link && (ss->st_mode & 07777) != (ds->st_mode & 07777)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "mode %04o became %04o", ss->st_mode & 07777,
                    ds->st_mode & 07777);
      differ(rel, buf);
    }
    if (ss->st_uid != ds->st_uid || ss->st_gid != ds->st_gid) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "owner %u:%u became %u:%u", ss->st_uid, ss->st_gid, ds->st_uid,
                    ds->st_gid);
      differ(rel, buf);
    }
    if (!(ss->st_mtim == ds->st_mtim)) {
      differ(rel,
             "modification time " + timeText(ss->st_mtim) + " became " + timeText(ds->st_mtim));
    }
    if (!(ss->st_atim == ds->st_atim)) {
      differ(rel, "access time " + timeText(ss->st_atim) + " became " + timeText(ds->st_atim));
    }
    compareXattrs(rel, s, d);
    if (link) {
      compareLinks(rel, s, d);
    } else if (S_ISREG(ss->st_mode)) {
      compareContents(rel, s, d, *ss, *ds);
    } else if (S_ISDIR(ss->st_mode)) {
      const auto srcNames = listNames(s);
      const auto dstNames = listNames(d);
      // Names found only in the copy are reported here and not descended into; the loop after this
      // one follows source names alone.
      for (const std::string& name : dstNames) {
        if (!srcNames.contains(name))
          differ(rel.empty() ? name : rel + "/" + name, "not in the source");
      }
      for (const std::string& name : srcNames) compare(rel.empty() ? name : rel + "/" + name);
    }
  }

  void compareXattrs(const std::string& rel, const std::string& s, const std::string& d) {
    auto sx = listXattrs(s);
    auto dx = listXattrs(d);
    // Erased on both sides, so an ignored attribute may be present, absent or different in either
    // root.
    if (rel.empty()) {
      for (const std::string& name : ignoreRoot_) {
        sx.erase(name);
        dx.erase(name);
      }
    }
    for (const auto& [name, value] : sx) {
      const auto it = dx.find(name);
      if (it == dx.end()) {
        differ(rel, "attribute " + name + " missing");
      } else if (it->second != value) {
        differ(rel, "attribute " + name + " \"" + printable(value) + "\" became \"" +
                        printable(it->second) + "\"");
      }
    }
    for (const auto& [name, value] : dx) {
      if (!sx.contains(name)) differ(rel, "attribute " + name + " not in the source");
    }
  }

  void compareLinks(const std::string& rel, const std::string& s, const std::string& d) {
    char a[PATH_MAX];
    char b[PATH_MAX];
    const ssize_t na = ::readlink(s.c_str(), a, sizeof a);
    if (na < 0) fail("readlink", s);
    const ssize_t nb = ::readlink(d.c_str(), b, sizeof b);
    if (nb < 0) fail("readlink", d);
    // readlink adds no terminating zero, so the length it returns bounds the string. Targets are
    // compared as text and never resolved, which lets dangling links match.
    const std::string ta(a, static_cast<std::size_t>(na));
    const std::string tb(b, static_cast<std::size_t>(nb));
    if (ta != tb) differ(rel, "link target " + ta + " became " + tb);
  }

  void compareContents(const std::string& rel, const std::string& s, const std::string& d,
                       const struct stat& ss, const struct stat& ds) {
    if (ss.st_size != ds.st_size) {
      differ(rel, "size " + std::to_string(ss.st_size) + " became " + std::to_string(ds.st_size));
      return;
    }
    // A sparse source: the copy keeps its holes when it allocates no more
    // than the source, give or take 64 KiB of the file system's own choice.
    if (ss.st_blocks * 512 + 64 * 1024 < ss.st_size && ds.st_blocks > ss.st_blocks + 128) {
      // st_blocks counts units of 512 bytes, so the slack of 128 blocks is 64 KiB. An 8 MiB source
      // with 192 KiB allocated has 384 blocks: a copy with 512 passes, a fully written one with
      // 16384 is reported.
      differ(rel, "holes not kept: " + std::to_string(ss.st_blocks * 512) +
                      " bytes allocated became " + std::to_string(ds.st_blocks * 512));
    }
    const FdCloser a(openNoAtime(s, O_RDONLY));
    if (a.get() < 0) fail("open", s);
    const FdCloser b(openNoAtime(d, O_RDONLY));
    if (b.get() < 0) fail("open", d);
    for (off_t at = 0;;) {
      const ssize_t na = ::pread(a.get(), bufA_.data(), bufA_.size(), at);
      if (na < 0) fail("read", s);
      // Asks the copy for as many bytes as the source gave. At the end of the source it still asks
      // for one, so that a copy with more data is noticed.
      const ssize_t nb =
          ::pread(b.get(), bufB_.data(), static_cast<std::size_t>(na > 0 ? na : 1), at);
      if (nb < 0) fail("read", d);
      if (na == 0 && nb == 0) return;
      if (na != nb || std::memcmp(bufA_.data(), bufB_.data(), static_cast<std::size_t>(na)) != 0) {
        const auto n = static_cast<std::size_t>(std::min(na, nb));
        // Searches only the part both reads filled. If the source gave 100 bytes and the copy 60
        // equal ones, the reported position is `at` + 60.
        const auto first = std::mismatch(
            bufA_.begin(), bufA_.begin() + static_cast<std::ptrdiff_t>(n), bufB_.begin());
        differ(rel,
               "contents differ from byte " + std::to_string(at + (first.first - bufA_.begin())));
        return;
      }
      at += na;
      // Only blocks found equal are counted; the one holding the first mismatch is not.
      bytes_ += static_cast<std::uint64_t>(na);
    }
  }

  std::string src_;
  std::string dst_;
  std::set<std::string> ignoreRoot_;
  long report_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t differences_ = 0;
  // Kept as members so that they are allocated once for all files. Both need the same size, as a
  // read into bufB_ may be as long as bufA_.
  std::vector<char> bufA_ = std::vector<char>(1 << 20);
  std::vector<char> bufB_ = std::vector<char>(1 << 20);
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_verify SRC DST [--ignore-root-xattr NAME]... [--report N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::set<std::string> ignore;
  long report = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last without its value fails this test, falls through to the final branch
    // and prints the usage.
    if (arg == "--ignore-root-xattr" && i + 1 < argc) {
      ignore.emplace(argv[++i]);
    } else if (arg == "--report" && i + 1 < argc) {
      char* end = nullptr;
      report = std::strtol(argv[++i], &end, 10);
      // strtol stops at the first character it cannot use, so "20x" leaves `end` at the x and is
      // refused.
      if (*end != '\0' || report < 0) usage();
    } else if (!arg.empty() && arg[0] != '-') {
      paths.emplace_back(arg);
    } else {
      usage();
    }
  }
  if (paths.size() != 2) usage();
  return Verifier(paths[0], paths[1], std::move(ignore), report).run();
}
