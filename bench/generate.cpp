// bench_generate DIR [--scale F] [--small] [--seed N]
//
// Makes DIR/Sample.app, a realistic application bundle for the copy
// benchmark: a 20 MiB main executable and a setuid helper, three frameworks
// with Versions/A, Versions/Current -> A and the usual top-level links,
// about 5,000 small files (1 to 16 KiB) over 200 nested localisation
// directories, a few large assets (1 to 50 MiB) and one sparse file, user
// extended attributes on about a tenth of the entries, access ACLs on a few
// files, access and default ACLs on two directories, mixed owners, odd modes
// and nanosecond times on every entry. About 300 MiB and 5,700 entries.
//
// Every choice and every byte comes from one std::mt19937_64 with a fixed
// seed, so two runs make the same tree. The one exception is the access
// time: the file system is mounted relatime, which rewrites an access time
// on the first read when it is not later than the change time. Access
// times are therefore set a little in the future (10 to 60 minutes past the
// moment they are set), so that reading the tree leaves them alone for a
// day and a copy can be compared with its source afterwards.
//
// --scale multiplies the count of small localisation files; --small makes
// every large file 256 times smaller and uses 20 localisation directories,
// for a tree that builds and copies in well under a second.
//
// Runs as root (owners are set with chown). Exits 1 with a message on the
// first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "bench_generate: %s %s: %s\n", what.c_str(), path.c_str(),
               std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_generate DIR [--scale F] [--small] [--seed N]\n");
  std::exit(2);
}

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Owners of a bundle unpacked by an installer: mostly root, some entries
// of the user who built it (501:20 as on the build machine), a few nobody.
constexpr Owner kRoot{0, 0};
constexpr Owner kAdmin{0, 80};
constexpr Owner kBuilder{501, 20};
constexpr Owner kNobody{65534, 65534};

// The raw value of a POSIX ACL extended attribute: a little-endian header
// (version 2) and entries {u16 tag, u16 perm, u32 id}, sorted by tag then id.
class Acl {
 public:
  enum Tag : std::uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
  };
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  Acl& add(Tag tag, std::uint16_t perm, std::uint32_t id = kNoId) {
    entries_.push_back({tag, perm, id});
    return *this;
  }

  std::string value() const {
    auto sorted = entries_;
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
      return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::string out;
    putLe(out, 2u, 4);
    for (const Entry& e : sorted) {
      putLe(out, e.tag, 2);
      putLe(out, e.perm, 2);
      putLe(out, e.id, 4);
    }
    return out;
  }

 private:
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  static void putLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
  }
  std::vector<Entry> entries_;
};

class Generator {
 public:
  Generator(std::string root, double scale, bool small, std::uint64_t seed)
      : root_(std::move(root)), scale_(scale), small_(small), rng_(seed) {}

  void run() {
    ::umask(0);
    buildBundle();
    finish();
    std::printf("%s: %zu entries, %lld bytes of data\n", bundle_.c_str(), times_.size(),
                static_cast<long long>(bytes_));
  }

 private:
  // ---- random choices ----
  std::uint64_t next() { return rng_(); }
  std::int64_t uniform(std::int64_t lo, std::int64_t hi) {  // [lo, hi]
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[static_cast<std::size_t>(next() % N)];
  }
  std::string randomBytes(std::size_t n) {
    std::string s(n, '\0');
    fill(s.data(), n);
    return s;
  }
  void fill(char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(p + i, &v, 8);
    }
    if (i < n) {
      const std::uint64_t v = next();
      std::memcpy(p + i, &v, n - i);
    }
  }
  std::string hex(std::size_t digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < digits; ++i) s.push_back(kDigits[next() % 16]);
    return s;
  }

  // Sizes of large files shrink 256 times in --small mode.
  std::int64_t big(std::int64_t size) const {
    return small_ ? std::max<std::int64_t>(size / 256, 1) : size;
  }

  // ---- entries ----
  std::string path(const std::string& rel) const {
    return rel.empty() ? bundle_ : bundle_ + "/" + rel;
  }

  void own(const std::string& p, Owner o) {
    if (::fchownat(AT_FDCWD, p.c_str(), o.uid, o.gid, AT_SYMLINK_NOFOLLOW) != 0) die("chown", p);
  }

  void dir(const std::string& rel, Owner o = kRoot, mode_t mode = 0755) {
    const std::string p = path(rel);
    if (::mkdir(p.c_str(), 0700) != 0) die("mkdir", p);
    own(p, o);
    if (::chmod(p.c_str(), mode) != 0) die("chmod", p);
    times_.push_back(p);
    maybeXattrs(p, 0.1);
  }

  // A regular file of `size` random bytes. Owner before mode: chown clears
  // the setuid and setgid bits.
  void file(const std::string& rel, std::int64_t size, Owner o = kRoot, mode_t mode = 0644) {
    const std::string p = path(rel);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create", p);
    writeRandom(fd, size, p);
    if (::close(fd) != 0) die("close", p);
    own(p, o);
    if (::chmod(p.c_str(), mode) != 0) die("chmod", p);
    times_.push_back(p);
    ++files_;
    maybeXattrs(p, 0.1);
  }

  void text(const std::string& rel, const std::string& contents, Owner o = kRoot,
            mode_t mode = 0644) {
    const std::string p = path(rel);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create", p);
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
      die("write", p);
    if (::close(fd) != 0) die("close", p);
    bytes_ += static_cast<std::int64_t>(contents.size());
    own(p, o);
    if (::chmod(p.c_str(), mode) != 0) die("chmod", p);
    times_.push_back(p);
  }

  // A file of `size` bytes whose data lies in `extents` blocks of 64 KiB
  // spread over it; the rest are holes.
  void sparse(const std::string& rel, std::int64_t size, int extents, Owner o = kRoot) {
    const std::string p = path(rel);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create", p);
    if (::ftruncate(fd, size) != 0) die("truncate", p);
    const std::int64_t extent = std::min<std::int64_t>(64 * KiB, size / (2 * extents));
    std::string block(static_cast<std::size_t>(extent), '\0');
    for (int i = 0; i < extents; ++i) {
      fill(block.data(), block.size());
      const off_t at = static_cast<off_t>(size / extents * i);
      if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
        die("write", p);
      bytes_ += extent;
    }
    if (::close(fd) != 0) die("close", p);
    own(p, o);
    if (::chmod(p.c_str(), 0644) != 0) die("chmod", p);
    times_.push_back(p);
    ++files_;
  }

  void link(const std::string& rel, const std::string& target, Owner o = kRoot) {
    const std::string p = path(rel);
    if (::symlink(target.c_str(), p.c_str()) != 0) die("symlink", p);
    own(p, o);
    times_.push_back(p);
  }

  void writeRandom(int fd, std::int64_t size, const std::string& p) {
    std::int64_t left = size;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
      fill(buffer_.data(), n);
      if (::write(fd, buffer_.data(), n) != static_cast<ssize_t>(n)) die("write", p);
      left -= static_cast<std::int64_t>(n);
    }
    bytes_ += size;
  }

  void xattr(const std::string& p, const std::string& name, const std::string& value) {
    if (::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
      die("setxattr " + name, p);
  }

  // One to three of the attributes that macOS leaves on downloaded and
  // edited files, with probability `p`.
  void maybeXattrs(const std::string& p, double probability) {
    if (!chance(probability)) return;
    const int count = static_cast<int>(uniform(1, 3));
    const int first = static_cast<int>(uniform(0, 4));
    for (int i = 0; i < count; ++i) {
      switch ((first + i) % 5) {
        case 0:
          xattr(p, "user.com.apple.quarantine",
                "0083;" + hex(8) + ";Safari;" + hex(8) + "-" + hex(4) + "-" + hex(4) + "-" +
                    hex(4) + "-" + hex(12));
          break;
        case 1:
          xattr(p, "user.com.apple.FinderInfo", randomBytes(32));
          break;
        case 2:
          xattr(p, "user.com.apple.metadata:kMDItemWhereFroms",
                randomBytes(static_cast<std::size_t>(uniform(60, 200))));
          break;
        case 3:
          xattr(p, "user.com.apple.lastuseddate#PS", randomBytes(16));
          break;
        default:
          xattr(p, "user.com.apple.ResourceFork",
                randomBytes(static_cast<std::size_t>(uniform(286, 1500))));
          break;
      }
    }
  }

  // ---- the bundle ----
  void buildBundle() {
    bundle_ = root_ + "/Sample.app";
    dir("", kAdmin);
    dir("Contents", kAdmin);
    text("Contents/Info.plist", infoPlist("com.example.sample", "Sample"));
    text("Contents/PkgInfo", "APPL????");
    dir("Contents/MacOS");
    file("Contents/MacOS/Sample", big(20 * MiB), kRoot, 0755);
    file("Contents/MacOS/sample_helper", big(600 * KiB), kRoot, 04755);
    file("Contents/MacOS/crash_reporter", big(2 * MiB), {0, 20}, 02755);
    dir("Contents/_CodeSignature");
    file("Contents/_CodeSignature/CodeResources", 96 * KiB + 371, kRoot, 0444);

    dir("Contents/Frameworks");
    framework("Sample Core", big(12 * MiB), kRoot, 40, 30);
    framework("SampleUI", big(8 * MiB), kBuilder, 25, 12);
    framework("Sparkle", big(3 * MiB) + 517, kRoot, 15, 8);

    dir("Contents/Resources");
    text("Contents/Resources/.localized", "");
    localisations();
    icons();
    assets();
    shared();
    dir("Contents/Resources/Caches", kRoot, 01777);
    // Full size even with --small: holes must be large enough to be seen.
    sparse("Contents/Resources/Caches/index.db", 8 * MiB, 3);
    dir("Contents/Resources/Scripts", kBuilder, 0750);
    for (int i = 0; i < 40; ++i) {
      file("Contents/Resources/Scripts/script" + std::to_string(i) + ".sh", uniform(200, 6000),
           kBuilder, chance(0.5) ? 0755 : 0700);
    }
    dir("Contents/Library", kRoot, 0700);
    dir("Contents/Library/LaunchServices");
    file("Contents/Library/LaunchServices/com.example.sample.helper", big(1 * MiB) + 33, kRoot,
         0544);
  }

  std::string infoPlist(const std::string& id, const std::string& name) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleExecutable</key>\n\t<string>" +
        name +
        "</string>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>" +
        id +
        "</string>\n"
        "\t<key>CFBundleShortVersionString</key>\n\t<string>4.2.1</string>\n"
        "\t<key>CFBundleVersion</key>\n\t<string>4.2.1." +
        std::to_string(uniform(1000, 9999)) +
        "</string>\n"
        "\t<key>LSMinimumSystemVersion</key>\n\t<string>10.10</string>\n";
    for (int i = 0; i < 40; ++i)
      s += "\t<key>Key" + hex(6) + "</key>\n\t<string>" + hex(32) + "</string>\n";
    return s + "</dict>\n</plist>\n";
  }

  void framework(const std::string& name, std::int64_t binary, Owner o, int resources,
                 int headers) {
    const std::string fw = "Contents/Frameworks/" + name + ".framework";
    const std::string a = fw + "/Versions/A";
    dir(fw, o);
    dir(fw + "/Versions", o);
    dir(a, o);
    file(a + "/" + name, binary, o, 0755);
    dir(a + "/Resources", o);
    text(a + "/Resources/Info.plist", infoPlist("com.example." + hex(6), name), o);
    for (int i = 0; i < resources; ++i) {
      file(a + "/Resources/resource" + std::to_string(i) + (i % 3 == 0 ? ".pak" : ".dat"),
           uniform(1 * KiB, 64 * KiB), o, oddFileMode(0644));
    }
    dir(a + "/Headers", o);
    for (int i = 0; i < headers; ++i)
      file(a + "/Headers/header" + std::to_string(i) + ".h", uniform(300, 9000), o);
    link(fw + "/Versions/Current", "A", o);
    link(fw + "/" + name, "Versions/Current/" + name, o);
    link(fw + "/Resources", "Versions/Current/Resources", o);
    link(fw + "/Headers", "Versions/Current/Headers", o);
  }

  mode_t oddFileMode(mode_t usual) {
    static constexpr std::array<mode_t, 9> kOdd{0600, 0444, 0640, 0664, 0400,
                                                0604, 0000, 0755, 0711};
    return chance(0.03) ? pick(kOdd) : usual;
  }

  Owner someOwner(double others) {
    if (!chance(others)) return kRoot;
    return chance(0.6) ? kBuilder : kNobody;
  }

  // 40 languages (4 with --small), each an .lproj with four nested
  // directories below it: 200 directories. The small files are dealt out
  // over them at random.
  void localisations() {
    static constexpr std::array<const char*, 40> kLanguages{
        "en", "ar", "ca", "cs", "da",    "de",    "el", "en_GB", "es", "es_419",
        "fi", "fr", "he", "hi", "hr",    "hu",    "id", "it",    "ja", "ko",
        "ms", "nb", "nl", "pl", "pt",    "pt_PT", "ro", "ru",    "sk", "sv",
        "th", "tr", "uk", "vi", "zh_CN", "zh_TW", "bg", "et",    "lt", "lv"};
    static constexpr std::array<const char*, 4> kSubdirs{"Help", "Help/pages", "Help/images",
                                                         "Strings"};
    static constexpr std::array<const char*, 6> kExtensions{".strings", ".nib", ".html",
                                                            ".png",     ".js",  ".css"};
    // "en" comes first: one of the ACL directories lies in it.
    const std::size_t languages = small_ ? 4 : kLanguages.size();
    std::vector<std::pair<std::string, Owner>> dirs;
    for (std::size_t l = 0; l < languages; ++l) {
      const std::string lproj = std::string("Contents/Resources/") + kLanguages[l] + ".lproj";
      const Owner o = someOwner(0.25);
      // A read-only directory with entries, a private one and a setgid one.
      mode_t mode = 0755;
      if (l == 1) mode = 0555;
      if (l == 2) mode = 0700;
      if (l == 3) mode = 02775;
      dir(lproj, l == 3 ? Owner{0, 20} : o, mode);
      dirs.emplace_back(lproj, o);
      for (std::size_t s = 0; s < kSubdirs.size(); ++s) {
        const std::string d = lproj + "/" + kSubdirs[s];
        dir(d, o, l == 4 && s == 3 ? 0750 : 0755);
        dirs.emplace_back(d, o);
      }
    }
    const auto count = static_cast<std::int64_t>(5000.0 * scale_ + 0.5);
    std::vector<int> perDir(dirs.size(), 0);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::size_t d = static_cast<std::size_t>(next() % dirs.size());
      const auto& [where, o] = dirs[d];
      const std::string name = "item" + std::to_string(perDir[d]++) + pick(kExtensions);
      file(where + "/" + name, uniform(1 * KiB, 16 * KiB), chance(0.05) ? someOwner(1.0) : o,
           oddFileMode(0644));
    }
    // A few languages are links to another, as bundles do for aliases.
    link("Contents/Resources/en_AU.lproj", "en_GB.lproj");
    link("Contents/Resources/no.lproj", "nb.lproj", kBuilder);
    link("Contents/Resources/Help", "en.lproj/Help");
    link("Contents/Resources/missing.lproj", "does-not-exist.lproj");
  }

  void icons() {
    dir("Contents/Resources/Icons", kBuilder);
    const int count = small_ ? 25 : 250;
    for (int i = 0; i < count; ++i) {
      const std::string p =
          "Contents/Resources/Icons/icon" + std::to_string(i) + (i % 2 ? "@2x.png" : ".png");
      file(p, uniform(512, 16 * KiB), kBuilder, oddFileMode(0644));
      // Access ACLs on a few files: another user and another group may
      // write.
      if (i % 50 == 7) {
        const std::string full = path(p);
        xattr(full, "system.posix_acl_access",
              Acl()
                  .add(Acl::kUserObj, 6)
                  .add(Acl::kUser, 6, 501)
                  .add(Acl::kUser, 4, 65534)
                  .add(Acl::kGroupObj, 4)
                  .add(Acl::kGroup, 6, 20)
                  .add(Acl::kMask, 6)
                  .add(Acl::kOther, 4)
                  .value());
      }
    }
  }

  void assets() {
    dir("Contents/Resources/Assets");
    static constexpr std::array<std::int64_t, 10> kSizes{50, 42, 36, 28, 20, 14, 9, 6, 3, 1};
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      // Sizes off the block boundary, as real assets are.
      file("Contents/Resources/Assets/asset" + std::to_string(i) + ".bin",
           big(kSizes[i] * MiB) + uniform(0, 4095), kRoot, i == 3 ? 0444 : 0644);
    }
    file("Contents/Resources/AppIcon.icns", big(1 * MiB) + 1234);
  }

  // Directories whose ACLs are set at the end: a default ACL set now would
  // be inherited by everything made inside afterwards.
  void shared() {
    dir("Contents/Resources/Shared", kRoot, 0775);
    for (int i = 0; i < 12; ++i) {
      file("Contents/Resources/Shared/shared" + std::to_string(i) + ".dat",
           uniform(1 * KiB, 16 * KiB));
    }
    file("Contents/Resources/Shared/acl.dat", 4 * KiB + 11);
    aclFiles_.push_back(path("Contents/Resources/Shared/acl.dat"));
    aclDirs_.push_back(path("Contents/Resources/Shared"));
    aclDirs_.push_back(path("Contents/Resources/en.lproj/Help"));
  }

  void finish() {
    const std::string fileAcl = Acl()
                                    .add(Acl::kUserObj, 6)
                                    .add(Acl::kUser, 4, 501)
                                    .add(Acl::kGroupObj, 4)
                                    .add(Acl::kMask, 4)
                                    .add(Acl::kOther, 0)
                                    .value();
    for (const std::string& p : aclFiles_) xattr(p, "system.posix_acl_access", fileAcl);
    const std::string dirAcl = Acl()
                                   .add(Acl::kUserObj, 7)
                                   .add(Acl::kUser, 7, 501)
                                   .add(Acl::kGroupObj, 5)
                                   .add(Acl::kGroup, 7, 20)
                                   .add(Acl::kMask, 7)
                                   .add(Acl::kOther, 5)
                                   .value();
    const std::string defaultAcl = Acl()
                                       .add(Acl::kUserObj, 7)
                                       .add(Acl::kUser, 6, 501)
                                       .add(Acl::kGroupObj, 5)
                                       .add(Acl::kMask, 7)
                                       .add(Acl::kOther, 0)
                                       .value();
    for (const std::string& p : aclDirs_) {
      xattr(p, "system.posix_acl_access", dirAcl);
      xattr(p, "system.posix_acl_default", defaultAcl);
    }

    // Times last, children before their parents (the reverse of the order
    // of creation), so that nothing touches a directory after its times are
    // set. Modification times are fixed by the seed; access times lie 10 to
    // 60 minutes ahead (see the top of this file).
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr std::int64_t kFrom = 1672531200;  // 2023-01-01
    constexpr std::int64_t kTo = 1717200000;    // 2024-06-01
    for (auto it = times_.rbegin(); it != times_.rend(); ++it) {
      std::array<struct timespec, 2> ts{};
      ts[1].tv_sec = static_cast<time_t>(uniform(kFrom, kTo));
      ts[1].tv_nsec = static_cast<long>(uniform(0, 999'999'999));
      ts[0].tv_sec = now.tv_sec + static_cast<time_t>(uniform(600, 3600));
      ts[0].tv_nsec = static_cast<long>(uniform(0, 999'999'999));
      if (::utimensat(AT_FDCWD, it->c_str(), ts.data(), AT_SYMLINK_NOFOLLOW) != 0)
        die("utimensat", *it);
    }
  }

  std::string root_;
  std::string bundle_;
  double scale_;
  bool small_;
  std::mt19937_64 rng_;
  std::string buffer_ = std::string(1 * MiB, '\0');
  std::vector<std::string> times_;
  std::vector<std::string> aclFiles_;
  std::vector<std::string> aclDirs_;
  std::int64_t bytes_ = 0;
  std::int64_t files_ = 0;
};

template <typename T>
T parseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  double scale = 1.0;
  bool small = false;
  std::uint64_t seed = 20240601;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      scale = parseNumber<double>(argv[++i]);
      if (scale < 0 || scale > 100) usage();
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = parseNumber<std::uint64_t>(argv[++i]);
    } else if (arg == "--small") {
      small = true;
    } else if (!arg.empty() && arg[0] != '-' && root.empty()) {
      root = arg;
    } else {
      usage();
    }
  }
  if (root.empty()) usage();
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir", root);
  Generator(root, scale, small, seed).run();
  return 0;
}
