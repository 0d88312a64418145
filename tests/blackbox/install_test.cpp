// The built tool, run in a temporary directory: exit statuses, standard
// output and error, and what lands on disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using testing_support::getXattr;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::writeFile;

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every run prints exactly its process id, no newline, and nothing on
// standard error.
void expectRun(const RunResult& result, int status) {
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.out, std::to_string(result.pid));
  EXPECT_EQ(result.err, "");
}

class InstallTest : public ::testing::Test {
 protected:
  // A downloaded bundle with a version file, a nested quarantined file and
  // a link, quarantined at its root.
  std::string makeSource(const std::string& id = "com.example.app") {
    const std::string source = dir / "dl/Foo.app";
    makeBundle(source, id);
    writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\necho new\n", 0755);
    writeFile(source + "/Contents/Resources/inner.txt", "inner");
    setXattr(source + "/Contents/Resources/inner.txt", "user.com.apple.quarantine", "inner-mark");
    EXPECT_EQ(::symlink("MacOS/Foo", (source + "/Contents/current").c_str()), 0);
    setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
    return source;
  }

  TempDir dir;
};

TEST_F(InstallTest, TooFewArgumentsEndWith255AndTouchNothing) {
  const std::string source = makeSource();
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {source}}) {
    SCOPED_TRACE(args.size());
    expectRun(runTool(args), 255);
  }
  EXPECT_TRUE(getXattr(source, "user.com.apple.quarantine").has_value());
}

TEST_F(InstallTest, FirstInstallCreatesTheParentAndCopiesTheBundle) {
  const std::string source = makeSource();
  const std::string destination = dir / "Applications/Sub/Foo.app";
  expectRun(runTool({source, destination}), 0);

  EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "#!/bin/sh\necho new\n");
  char target[64] = {};
  ASSERT_GT(::readlink((destination + "/Contents/current").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "MacOS/Foo");
  // The mark leaves the source root only; marks inside travel with the copy.
  EXPECT_FALSE(getXattr(source, "user.com.apple.quarantine").has_value());
  EXPECT_FALSE(getXattr(destination, "user.com.apple.quarantine").has_value());
  EXPECT_EQ(getXattr(destination + "/Contents/Resources/inner.txt", "user.com.apple.quarantine"),
            "inner-mark");
  EXPECT_EQ(getXattr(source + "/Contents/Resources/inner.txt", "user.com.apple.quarantine"),
            "inner-mark");
}

TEST_F(InstallTest, ExtraArgumentsAreIgnored) {
  const std::string source = makeSource();
  expectRun(runTool({source, dir / "A/Foo.app", "data", "extra", "more"}), 0);
  EXPECT_TRUE(exists(dir / "A/Foo.app/Contents/Info.plist"));
}

TEST_F(InstallTest, BareDestinationInstallsIntoTheCurrentDirectory) {
  const std::string source = makeSource();
  makeDirs(dir / "cwd");
  RunOptions options;
  options.cwd = dir / "cwd";
  expectRun(runTool({source, "Foo.app"}, options), 0);
  EXPECT_TRUE(exists(dir / "cwd/Foo.app/Contents/MacOS/Foo"));
}

// Sources that can't be unquarantined end with 254 before anything is made.
TEST_F(InstallTest, UnusableSourceEndsWith254) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", dir / "dl/Missing.app"},
      {"empty", ""},
      {"not UTF-8", dir / "dl/\xff\xfe.app"},
  };
  makeDirs(dir / "dl/\xff\xfe.app");
  for (const auto& [name, source] : cases) {
    SCOPED_TRACE(name);
    expectRun(runTool({source, dir / "New/Foo.app"}), 254);
    EXPECT_FALSE(exists(dir / "New"));
  }
}

TEST_F(InstallTest, DestinationThatIsNotUtf8EndsWith253AndWritesNothing) {
  const std::string source = makeSource();
  expectRun(runTool({source, dir / "Apps\xc0\xaf/Foo.app"}), 253);
  EXPECT_FALSE(exists(dir / "Apps\xc0\xaf"));
}

TEST_F(InstallTest, ParentThatCannotBeMadeEndsWith253) {
  const std::string source = makeSource();
  writeFile(dir / "file", "a plain file");
  expectRun(runTool({source, dir / "file/sub/Foo.app"}), 253);
  EXPECT_EQ(readFile(dir / "file"), "a plain file");
}

TEST_F(InstallTest, SameApplicationIsRemovedWholeFirst) {
  const std::string source = makeSource("com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  writeFile(destination + "/Contents/Resources/old-only.txt", "old");
  makeDirs(destination + "/Contents/Old/Deep");
  expectRun(runTool({source, destination}), 0);
  EXPECT_FALSE(exists(destination + "/Contents/Resources/old-only.txt"));
  EXPECT_FALSE(exists(destination + "/Contents/Old"));
  EXPECT_EQ(readFile(destination + "/Contents/Resources/inner.txt"), "inner");
}

// Anything that is not the same application is merged into, not removed.
TEST_F(InstallTest, OtherContentAtTheDestinationIsMergedInto) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"another application", "com.example.other"},
      {"identifier differing in case", "com.example.APP"},
      {"bundle without identifier", std::nullopt},
  };
  const std::string source = makeSource("com.example.app");
  int round = 0;
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    const std::string destination = dir / ("Apps" + std::to_string(round++) + "/Foo.app");
    makeBundle(destination, id);
    writeFile(destination + "/Contents/Resources/old-only.txt", "old");
    expectRun(runTool({source, destination}), 0);
    EXPECT_EQ(readFile(destination + "/Contents/Resources/old-only.txt"), "old");
    EXPECT_EQ(readFile(destination + "/Contents/Resources/inner.txt"), "inner");
  }
}

TEST_F(InstallTest, InstalledCopyThatCannotBeRemovedEndsWith252) {
  const std::string source = makeSource("com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  writeFile(destination + "/Contents/locked", "locked");
  if (shell("chattr +i '" + destination + "/Contents/locked' 2>/dev/null") != 0)
    GTEST_SKIP() << "this file system does not support the immutable flag";
  expectRun(runTool({source, destination}), 252);
  EXPECT_EQ(readFile(destination + "/Contents/locked"), "locked");
  EXPECT_FALSE(exists(destination + "/Contents/MacOS/Foo"));  // nothing copied
}

TEST_F(InstallTest, CopyThatFailsEndsWith251) {
  const std::string source = makeSource("com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  // A directory where the source has a file, in a bundle of another app.
  makeBundle(destination, "com.example.other");
  makeDirs(destination + "/Contents/MacOS/Foo/inside");
  expectRun(runTool({source, destination}), 251);
  EXPECT_EQ(readFile(source + "/Contents/MacOS/Foo"), "#!/bin/sh\necho new\n");
}

// Source and destination naming the same tree, or one inside the other:
// nothing removed, nothing copied, 251, the source intact.
TEST_F(InstallTest, OverlappingSourceAndDestinationEndWith251) {
  const std::string source = makeSource("com.example.app");
  ASSERT_EQ(::symlink(source.c_str(), (dir / "link.app").c_str()), 0);
  makeDirs(dir / "outer");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"same path", {source, source}},
      {"through a dot", {source, dir / "dl/./Foo.app"}},
      {"trailing slash", {source, source + "/"}},
      {"through a link", {source, dir / "link.app"}},
      {"destination inside the source", {source, source + "/Contents/Foo.app"}},
      {"source inside the destination", {source, dir / "dl"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    expectRun(runTool(args), 251);
    EXPECT_EQ(readFile(source + "/Contents/MacOS/Foo"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(readFile(source + "/Contents/Resources/inner.txt"), "inner");
    EXPECT_FALSE(exists(source + "/Contents/Foo.app"));
    EXPECT_FALSE(exists(dir / "dl/Contents"));
  }
}

// A source on a file system that keeps no extended attributes (ramfs
// answers EOPNOTSUPP) carries no quarantine mark: the install goes on.
TEST(InstallFromFileSystemWithoutAttributes, SourceOnRamfsInstalls) {
  TempDir dir;
  if (!testing_support::enterPrivateMountNamespace())
    GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  makeDirs(dir / "ram");
  if (::mount("ramfs", (dir / "ram").c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a ramfs: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir / "ram"};
  const std::string source = dir / "ram/Foo.app";
  makeBundle(source, "com.example.app");
  writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\n", 0755);
  writeFile(dir / "ram/custom_partner_content.json", "{}");
  const std::string destination = dir / "Applications/Foo.app";

  expectRun(runTool({source, destination, "data"}), 0);
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "#!/bin/sh\n");
  EXPECT_EQ(getXattr(destination, "user.installer-data"), "data");
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "e30=");
}

// ---- access times ----

timespec accessTime(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_atim;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string text(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// Gives `path` an access time of 2001, older than its modification time and
// by more than a day, so that a read on a relatime mount would move it.
void ageAccessTime(const std::string& path) {
  const timespec times[2] = {{1000000000, 123456789}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

// Whether reads move access times under `dir` (not on a noatime mount).
bool readsMoveAccessTimes(const TempDir& dir) {
  writeFile(dir / "atime-probe", "probe");
  ageAccessTime(dir / "atime-probe");
  const timespec before = accessTime(dir / "atime-probe");
  readFile(dir / "atime-probe");
  return !sameTime(accessTime(dir / "atime-probe"), before);
}

class AccessTimeTest : public InstallTest {
 protected:
  void SetUp() override {
    if (!readsMoveAccessTimes(dir)) GTEST_SKIP() << "reads move no access time on this mount";
  }
};

// The same-application test reads both Info.plist files and the tagging
// reads the partner file: none of the reads moves an access time, and the
// copy carries the source's.
TEST_F(AccessTimeTest, InstallMovesNoAccessTimeOfTheSource) {
  const std::string source = makeSource("com.example.app");
  const std::string partner = dir / "dl/custom_partner_content.json";
  writeFile(partner, "{}");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  const std::string info = source + "/Contents/Info.plist";
  ageAccessTime(info);
  ageAccessTime(partner);
  const timespec infoBefore = accessTime(info);
  const timespec partnerBefore = accessTime(partner);

  expectRun(runTool({source, destination}), 0);
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "e30=");
  EXPECT_TRUE(sameTime(accessTime(partner), partnerBefore)) << "partner file: " << text(accessTime(partner));
  EXPECT_TRUE(sameTime(accessTime(info), infoBefore)) << "source Info.plist: " << text(accessTime(info));
  const std::string copy = destination + "/Contents/Info.plist";
  EXPECT_TRUE(sameTime(accessTime(copy), infoBefore)) << "copied Info.plist: " << text(accessTime(copy));
}

// The same with nothing copied after the same-application test (the
// installed copy can't be removed): only the tool's own reads have run.
TEST_F(AccessTimeTest, SameApplicationTestMovesNoAccessTime) {
  const std::string source = makeSource("com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  const std::string sourceInfo = source + "/Contents/Info.plist";
  const std::string installedInfo = destination + "/Contents/Info.plist";
  ageAccessTime(sourceInfo);
  ageAccessTime(installedInfo);
  if (shell("chattr +i '" + installedInfo + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "this file system does not support the immutable flag";
  const timespec sourceBefore = accessTime(sourceInfo);
  const timespec installedBefore = accessTime(installedInfo);

  expectRun(runTool({source, destination}), 252);
  EXPECT_TRUE(sameTime(accessTime(sourceInfo), sourceBefore)) << "source: " << text(accessTime(sourceInfo));
  EXPECT_TRUE(sameTime(accessTime(installedInfo), installedBefore))
      << "installed: " << text(accessTime(installedInfo));
}

}  // namespace
