// The built tool against a prepared destination and a hostile download:
// links planted in the installed copy, special files in the bundle, an
// Info.plist that is no regular file or that reads with an I/O error. The
// tool runs as root: nothing outside the destination may change, and no
// run may block.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/exit_status.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::getXattr;
using testing_support::kRemovalFailed;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::makeSocket;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::setXattr;
using testing_support::TempDir;
using testing_support::treeSnapshot;
using testing_support::writeFile;

constexpr int kKilled = 128 + SIGKILL;

mode_t typeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// A download and an installed copy of one application under `base`, the
// installed copy with a file of its own, and the Info.plist of one side
// removed for the test to put an entry of its own in its place.
struct BundlePair {
  std::string source;       // base/dl/Foo.app
  std::string destination;  // base/Apps/Foo.app
  std::string plist;        // the Info.plist removed
};

BundlePair makeBundlePair(const std::string& base, bool plistInSource) {
  BundlePair pair{base + "/dl/Foo.app", base + "/Apps/Foo.app", ""};
  makeBundle(pair.source, "com.example.app");
  writeFile(pair.source + "/Contents/MacOS/Foo", "new", 0755);
  makeBundle(pair.destination, "com.example.app");
  writeFile(pair.destination + "/Contents/old-only.txt", "old");
  pair.plist = (plistInSource ? pair.source : pair.destination) + "/Contents/Info.plist";
  EXPECT_EQ(::unlink(pair.plist.c_str()), 0) << std::strerror(errno);
  return pair;
}

// A run that may meet anything must end on its own, well before this.
RunOptions bounded() {
  RunOptions options;
  options.timeout_seconds = 20;
  return options;
}

// Records whether anything opens the watched entries (inotify's IN_OPEN;
// looking at an entry's status or attributes opens nothing).
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watch(const std::string& path) {
    return fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0;
  }
  // Whether an open has been seen since the last call.
  bool opened() {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen;
  }

 private:
  int fd_;
};

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What lies outside the destination: a file, a directory, and a bundle
    // of the very application being installed.
    writeFile(outside + "/victim.txt", "outside file");
    setXattr(outside + "/victim.txt", "user.com.example.note", "outside attribute");
    writeFile(outside + "/dir/keep.txt", "outside directory entry");
    makeBundle(outside + "/Victim.app", "com.example.app");
    writeFile(outside + "/Victim.app/Contents/MacOS/Foo", "outside executable", 0755);
    writeFile(outside + "/Victim.app/Contents/Resources/a.txt", "outside resource");
    ::chmod((outside + "/dir").c_str(), 0750);
  }

  std::string makeSource(const std::string& id = "com.example.app") {
    const std::string source = dir / "dl/Foo.app";
    makeBundle(source, id);
    writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\necho new\n", 0755);
    writeFile(source + "/Contents/Resources/a.txt", "new resource");
    writeFile(source + "/Contents/Frameworks/Kit/kit.txt", "new kit");
    setXattr(source + "/Contents/Resources/a.txt", "user.com.example.note", "new attribute");
    return source;
  }

  void expectInstalled(const std::string& destination) {
    ASSERT_EQ(typeOf(destination), S_IFDIR);
    ASSERT_EQ(typeOf(destination + "/Contents"), S_IFDIR);
    EXPECT_EQ(typeOf(destination + "/Contents/MacOS/Foo"), S_IFREG);
    EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "#!/bin/sh\necho new\n");
    ASSERT_EQ(typeOf(destination + "/Contents/Resources"), S_IFDIR);
    EXPECT_EQ(readFile(destination + "/Contents/Resources/a.txt"), "new resource");
    EXPECT_EQ(getXattr(destination + "/Contents/Resources/a.txt", "user.com.example.note"),
              "new attribute");
    ASSERT_EQ(typeOf(destination + "/Contents/Frameworks/Kit"), S_IFDIR);
    EXPECT_EQ(readFile(destination + "/Contents/Frameworks/Kit/kit.txt"), "new kit");
  }

  TempDir dir;
  const std::string outside = dir / "outside";
};

// Links planted in an installed copy, of the same application (removed
// first) or of another one (merged into), and links as the destination
// itself: each is replaced or removed as a link, never followed, and
// nothing outside changes.
TEST_F(AttackTest, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // identifier of the installed copy; absent: none
    std::function<void(const std::string& destination, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"merge: directory link to a directory outside", "com.example.other",
       [](const std::string& d, const std::string& o) {
         link(o + "/dir", d + "/Contents/Resources");
       }},
      {"merge: relative directory link deeper down", "com.example.other",
       [](const std::string& d, const std::string&) {
         makeDirs(d + "/Contents/Frameworks");
         link("../../../../outside/dir", d + "/Contents/Frameworks/Kit");
       }},
      {"merge: Contents itself a link", "com.example.other",
       [](const std::string& d, const std::string& o) {
         testing_support::shell("rm -rf '" + d + "/Contents'");
         link(o + "/Victim.app/Contents", d + "/Contents");
       }},
      {"merge: file link to a file outside", "com.example.other",
       [](const std::string& d, const std::string& o) {
         makeDirs(d + "/Contents/MacOS");
         link(o + "/victim.txt", d + "/Contents/MacOS/Foo");
       }},
      {"merge: hard link to a file outside", "com.example.other",
       [](const std::string& d, const std::string& o) {
         makeDirs(d + "/Contents/Resources");
         ASSERT_EQ(::link((o + "/victim.txt").c_str(), (d + "/Contents/Resources/a.txt").c_str()),
                   0);
       }},
      {"same application: directory and file links inside", "com.example.app",
       [](const std::string& d, const std::string& o) {
         link(o + "/dir", d + "/Contents/Frameworks");
         makeDirs(d + "/Contents/MacOS");
         link(o + "/victim.txt", d + "/Contents/MacOS/Foo");
         link(o, d + "/Contents/Outside");
       }},
      {"destination a link to the same application outside", std::nullopt,
       [](const std::string& d, const std::string& o) { link(o + "/Victim.app", d); }},
      {"destination a relative link to a directory outside", std::nullopt,
       [](const std::string& d, const std::string&) { link("../outside/dir", d); }},
  };
  const std::string source = makeSource("com.example.app");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apps = dir / ("Apps" + std::to_string(round++));
    const std::string destination = apps + "/Foo.app";
    makeDirs(apps);
    if (c.installed) {
      makeBundle(destination, *c.installed);
      writeFile(destination + "/Contents/old-only.txt", "old");
    }
    c.plant(destination, outside);
    const std::string before = treeSnapshot(outside);

    const RunResult result = runTool({source, destination}, bounded());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(treeSnapshot(outside), before);
    expectInstalled(destination);
  }
}

// A link planted at DESTINATION is replaced by the bundle, and the tags go
// on the bundle, never through the link to what it pointed to.
TEST_F(AttackTest, TagsAreNotWrittenThroughALinkAtTheDestination) {
  const std::string source = makeSource("com.example.app");
  const std::string apps = dir / "Apps";
  makeDirs(apps);
  link(outside + "/Victim.app", apps + "/Foo.app");
  link(outside + "/victim.txt", apps + "/Bar.app");
  const std::string before = treeSnapshot(outside);

  for (const char* name : {"Foo.app", "Bar.app"}) {
    SCOPED_TRACE(name);
    const std::string destination = apps + "/" + name;
    const RunResult result = runTool({source, destination, "installer-data"}, bounded());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(typeOf(destination), S_IFDIR);
    EXPECT_EQ(getXattr(destination, "user.installer-data"), "installer-data");
  }
  EXPECT_EQ(treeSnapshot(outside), before);
  EXPECT_FALSE(getXattr(outside + "/Victim.app", "user.installer-data").has_value());
}

// A FIFO, a socket and a device node in the download: the run ends on its
// own, never opens them, and when it succeeds they are copied as what they
// are.
TEST_F(AttackTest, SpecialFilesInTheSourceNeverBlockTheRun) {
  const std::string source = makeSource("com.example.app");
  const std::string resources = source + "/Contents/Resources";
  if (::mknod((resources + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    const int error = errno;
    GTEST_SKIP() << "cannot make a device node: " << std::strerror(error);
  }
  ASSERT_EQ(::mkfifo((resources + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(makeSocket(resources + "/socket")) << std::strerror(errno);
  const std::vector<std::pair<std::string, mode_t>> specials = {
      {"fifo", S_IFIFO}, {"socket", S_IFSOCK}, {"null", S_IFCHR}};
  OpenWatch watch;
  for (const auto& [name, type] : specials)
    ASSERT_TRUE(watch.watch(resources + "/" + name)) << name;

  const std::string destination = dir / "Apps/Foo.app";
  const RunResult result = runTool({source, destination}, bounded());
  ASSERT_NE(result.status, kKilled) << "the run blocked";
  EXPECT_TRUE(result.status == 0 || result.status == 251) << result.status;
  EXPECT_FALSE(watch.opened()) << "a special file of the source was opened";
  if (result.status == 0) {
    for (const auto& [name, type] : specials) {
      SCOPED_TRACE(name);
      EXPECT_EQ(typeOf(destination + "/Contents/Resources/" + name), type);
    }
    expectInstalled(destination);
  }
}

// An Info.plist that is no regular file, in the download or in the
// installed copy: it gives no identifier, so nothing is removed, and the
// run ends on its own.
TEST_F(AttackTest, InfoPlistThatIsNotARegularFileNeverBlocksTheRun) {
  struct Case {
    const char* name;
    bool inSource;  // else in the installed copy
    std::function<void(const std::string& plist, const std::string& outside)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO in the download", true,
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"directory in the download", true,
       [](const std::string& p, const std::string&) { makeDirs(p); }},
      {"link to a FIFO outside, in the download", true,
       [](const std::string& p, const std::string& o) {
         if (typeOf(o + "/fifo") == 0) {
           ASSERT_EQ(::mkfifo((o + "/fifo").c_str(), 0644), 0);
         }
         link(o + "/fifo", p);
       }},
      {"FIFO in the installed copy", false,
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"directory in the installed copy", false,
       [](const std::string& p, const std::string&) { makeDirs(p); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BundlePair pair = makeBundlePair(dir / ("case" + std::to_string(round++)), c.inSource);
    const std::string& destination = pair.destination;
    c.make(pair.plist, outside);

    const RunResult result = runTool({pair.source, destination}, bounded());
    ASSERT_NE(result.status, kKilled) << "the run blocked";
    EXPECT_TRUE(result.status == 0 || result.status == 251) << result.status;
    // Without an identifier on one side the installed copy is merged into.
    EXPECT_EQ(readFile(destination + "/Contents/old-only.txt"), "old");
    if (result.status == 0) {
      EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "new");
    }
  }
}

// The Info.plist of one side reads with an I/O error (a link to
// /proc/self/mem, which reads with EIO where nothing is mapped): whether
// the two are the same application can't be told, and that is no answer.
// The run ends with 252, removes nothing and merges nothing.
TEST_F(AttackTest, InfoPlistThatReadsWithAnIoErrorEndsWith252AndChangesNothing) {
  if (const auto why = testing_support::memoryReadsWithoutEio()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool inSource;  // else in the installed copy
  };
  const Case cases[] = {{"in the installed copy", false}, {"in the download", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BundlePair pair = makeBundlePair(dir / ("case" + std::to_string(round++)), c.inSource);
    link("/proc/self/mem", pair.plist);
    const std::string sourceBefore = treeSnapshot(pair.source);
    const std::string installedBefore = treeSnapshot(pair.destination);

    const RunResult result = runTool({pair.source, pair.destination}, bounded());
    EXPECT_EQ(result.status, kRemovalFailed);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(treeSnapshot(pair.destination), installedBefore);
    EXPECT_EQ(treeSnapshot(pair.source), sourceBefore);
  }
}

// Reading an information dictionary must not open what is no regular
// file: opening a device can act on it (a watchdog arms, a tape rewinds),
// and a downloaded bundle can point its Info.plist at any of them.
TEST_F(AttackTest, InfoPlistThatIsASpecialFileIsNeverOpened) {
  const std::string source = makeSource("com.example.app");
  const std::string fifo = outside + "/fifo";
  const std::string device = outside + "/null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const int deviceError = haveDevice ? 0 : errno;
  struct Case {
    const char* name;
    const std::string* target;
  };
  std::vector<Case> cases = {{"FIFO", &fifo}};
  if (haveDevice) cases.push_back({"device node", &device});
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plist = source + "/Contents/Info.plist";
    ::unlink(plist.c_str());
    link(*c.target, plist);
    OpenWatch watch;
    ASSERT_TRUE(watch.watch(*c.target));
    const RunResult result =
        runTool({source, dir / ("Apps" + std::to_string(round++) + "/Foo.app")}, bounded());
    ASSERT_NE(result.status, kKilled) << "the run blocked";
    EXPECT_FALSE(watch.opened()) << "the tool opened " << *c.target;
  }
  if (!haveDevice) GTEST_SKIP() << "cannot make a device node: " << std::strerror(deviceError);
}

}  // namespace
