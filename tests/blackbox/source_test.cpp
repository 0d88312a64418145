// The built tool and the source it is given: one bundle for every step
// whatever stands at SOURCE (a link, a path swapped meanwhile), a source
// that can't be changed (a read-only mount, an immutable bundle), and a
// source and destination that overlap under other paths (bind mounts).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fs/process_lock.h"
#include "install/install_lock.h"
#include "support/mounts.h"
#include "support/spawn.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::DescribeOptions;
using testing_support::describeTree;
using testing_support::exists;
using testing_support::Field;
using testing_support::getXattr;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::ScratchMount;
using testing_support::setXattr;
using testing_support::TempDir;
using testing_support::treeDifferences;
using testing_support::treeSnapshot;
using testing_support::writeFile;

constexpr char kMark[] = "user.com.apple.quarantine";

// What an install carries over; the tags and the mark are the run's own.
DescribeOptions copied() {
  DescribeOptions options = testing_support::installedCopyFields();
  options.skipAttribute = [tags = options.skipAttribute](const std::string& name) {
    return tags(name) || name == kMark;
  };
  return options;
}

void expectInstalledFrom(const std::string& source, const std::string& destination) {
  const auto differences =
      treeDifferences(describeTree(source, copied()), describeTree(destination, copied()));
  EXPECT_TRUE(differences.empty()) << differences.front();
}

// A bundle of the application, with a version file and a link inside.
void makeApp(const std::string& bundle, const std::string& id, const std::string& version) {
  makeBundle(bundle, id);
  writeFile(bundle + "/Contents/MacOS/App", "#!/bin/sh\necho " + version + "\n", 0755);
  writeFile(bundle + "/Contents/Resources/" + version + ".txt", version);
  ASSERT_EQ(::symlink("MacOS/App", (bundle + "/Contents/current").c_str()), 0);
}

// Holds a mount made for a row (ScratchMount moves but is not assigned).
void keep(std::optional<ScratchMount>& into, std::optional<ScratchMount> made) {
  if (made) into.emplace(std::move(*made));
}

bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- a link at SOURCE ----

// dl/Link.app -> App.app, installed over the same application: every step
// takes the bundle the link leads to. The installed copy is replaced by a
// real directory holding the bundle (its own link kept a link), not by a
// link into the download folder, and the mark leaves the bundle.
TEST(SourceTest, LinkAtSourceInstallsTheBundleItLeadsTo) {
  TempDir dir;
  makeApp(dir / "dl/App.app", "com.example.app", "new");
  setXattr(dir / "dl/App.app", kMark, "0083;5f00;Browser;");
  ASSERT_EQ(::symlink("App.app", (dir / "dl/Link.app").c_str()), 0);
  const std::string destination = dir / "Applications/App.app";
  makeApp(destination, "com.example.app", "old");

  const RunResult result = runTool({dir / "dl/Link.app", destination});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(isRealDirectory(destination));
  expectInstalledFrom(dir / "dl/App.app", destination);
  EXPECT_FALSE(exists(destination + "/Contents/Resources/old.txt"));
  EXPECT_FALSE(getXattr(dir / "dl/App.app", kMark).has_value());
  EXPECT_FALSE(getXattr(destination, kMark).has_value());
}

// SOURCE is opened once: a link at SOURCE turned to another bundle while
// the run waits for the install lock (after the quarantine removal, before
// the same-application test and the copy) changes nothing. The bundle
// first found is the one tested and copied.
TEST(SourceTest, SourceSwappedWhileTheRunGoesOnChangesNothing) {
  TempDir dir;
  makeApp(dir / "dl/App.app", "com.example.app", "new");
  makeApp(dir / "dl/Other.app", "com.example.other", "other");
  ASSERT_EQ(::symlink("App.app", (dir / "dl/Link.app").c_str()), 0);
  const std::string destination = dir / "Applications/App.app";
  makeApp(destination, "com.example.app", "old");

  platform::fs::ProcessLock held;
  std::string where;
  ASSERT_EQ(package_copy::takeInstallLock(destination, held, where), 0);
  testing_support::StartedTool tool({dir / "dl/Link.app", destination});
  const std::string pid = std::to_string(tool.pid());
  ASSERT_EQ(tool.readOutput(pid.size(), 30), pid);
  // The run is at the lock once the parent stands and the mark is gone;
  // it sleeps there, SOURCE open, until the lock is given up.
  ASSERT_TRUE(tool.waitUntilAsleep(30)) << "the run ended without waiting for the lock";
  ASSERT_EQ(std::rename((dir / "dl/Link.app").c_str(), (dir / "dl/Old-link.app").c_str()), 0);
  ASSERT_EQ(::symlink("Other.app", (dir / "dl/Link.app").c_str()), 0);
  held.release();

  const RunResult result = tool.wait();
  EXPECT_EQ(result.status, 0);
  expectInstalledFrom(dir / "dl/App.app", destination);
  EXPECT_FALSE(exists(destination + "/Contents/Resources/other.txt"));
}

// ---- a source that can't be changed ----

// A source whose quarantine mark can't be removed: a read-only mount
// (EROFS) or an immutable bundle directory (EPERM). Without a mark there
// is nothing to remove and the bundle installs; a mark that stays ends the
// run with 254 before anything is made.
TEST(SourceTest, UnchangeableSourceInstallsWithoutAMarkAndEndsWith254WithOne) {
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    // Makes the bundle at `source` unchangeable; a reason when it can't.
    std::function<std::optional<std::string>(const std::string& source,
                                             std::optional<ScratchMount>& mount)>
        freeze;
  };
  const Row rows[] = {
      {"read-only mount",
       [](const std::string& source, std::optional<ScratchMount>& mount) {
         keep(mount, ScratchMount::readOnly(source));
         return mount ? std::nullopt
                      : std::optional<std::string>(std::string("cannot bind read-only: ") +
                                                   std::strerror(errno));
       }},
      {"immutable bundle directory",
       [](const std::string& source, std::optional<ScratchMount>&) {
         return testing_support::setImmutable(source);
       }},
  };
  for (const Row& row : rows) {
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (marked ? ", with a mark" : ", without a mark"));
      TempDir dir;
      const std::string source = dir / "dl/App.app";
      makeApp(source, "com.example.app", "new");
      if (marked) setXattr(source, kMark, "0083;5f00;Browser;");
      std::optional<ScratchMount> mount;
      if (auto why = row.freeze(source, mount)) GTEST_SKIP() << *why;
      const std::string destination = dir / "Applications/App.app";

      const RunResult result = runTool({source, destination});
      EXPECT_EQ(result.err, "");
      if (marked) {
        EXPECT_EQ(result.status, 254);
        EXPECT_EQ(getXattr(source, kMark), "0083;5f00;Browser;");
        EXPECT_FALSE(exists(dir / "Applications"));
      } else {
        EXPECT_EQ(result.status, 0);
        expectInstalledFrom(source, destination);
      }
      testing_support::shell("chattr -i '" + source + "' 2>/dev/null");
    }
  }
}

// ---- overlap under other paths ----

// Source and destination that overlap only through a bind mount: the
// source inside the installed copy of the same application, the
// destination inside the source, or the two the same directory. Each ends
// with 251 before anything is made, removed or copied: the whole scene is
// as it was (no mark is set, so nothing at all changes).
TEST(SourceTest, OverlapThroughABindMountEndsWith251AndChangesNothing) {
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    // Sets up the scene in `dir` with its bind mount; returns the tool's
    // arguments.
    std::function<std::vector<std::string>(const TempDir& dir, std::optional<ScratchMount>&)>
        prepare;
  };
  const Row rows[] = {
      {"the source inside the installed copy",
       [](const TempDir& dir, std::optional<ScratchMount>& mount) -> std::vector<std::string> {
         // The installed application carries a helper bundle with its own
         // identifier, and the installer is pointed at that helper through
         // a view of the installed copy.
         makeApp(dir / "Applications/App.app", "com.example.app", "old");
         makeApp(dir / "Applications/App.app/Contents/Helpers/App.app", "com.example.app",
                 "helper");
         makeDirs(dir / "view");
         keep(mount, ScratchMount::bind(dir / "Applications/App.app", dir / "view"));
         return {dir / "view/Contents/Helpers/App.app", dir / "Applications/App.app"};
       }},
      {"the destination inside the source",
       [](const TempDir& dir, std::optional<ScratchMount>& mount) -> std::vector<std::string> {
         makeApp(dir / "dl/App.app", "com.example.app", "new");
         makeDirs(dir / "mnt");
         keep(mount, ScratchMount::bind(dir / "dl/App.app", dir / "mnt"));
         return {dir / "dl/App.app", dir / "mnt/Contents/New/App.app"};
       }},
      {"the destination the source itself",
       [](const TempDir& dir, std::optional<ScratchMount>& mount) -> std::vector<std::string> {
         makeApp(dir / "dl/App.app", "com.example.app", "new");
         makeDirs(dir / "Applications/App.app");
         keep(mount, ScratchMount::bind(dir / "dl/App.app", dir / "Applications/App.app"));
         return {dir / "dl/App.app", dir / "Applications/App.app"};
       }},
      {"the source inside the installed copy, through a bind of a directory deep in it",
       [](const TempDir& dir, std::optional<ScratchMount>& mount) -> std::vector<std::string> {
         makeApp(dir / "Applications/App.app", "com.example.app", "old");
         makeApp(dir / "Applications/App.app/Contents/Helpers/App.app", "com.example.app",
                 "helper");
         makeDirs(dir / "helpers");
         keep(mount,
              ScratchMount::bind(dir / "Applications/App.app/Contents/Helpers", dir / "helpers"));
         return {dir / "helpers/App.app", dir / "Applications/App.app"};
       }},
      {"the destination inside the source, through a bind of a directory deep in it",
       [](const TempDir& dir, std::optional<ScratchMount>& mount) -> std::vector<std::string> {
         makeApp(dir / "dl/App.app", "com.example.app", "new");
         makeDirs(dir / "contents");
         keep(mount, ScratchMount::bind(dir / "dl/App.app/Contents", dir / "contents"));
         return {dir / "dl/App.app", dir / "contents/New/App.app"};
       }},
      {"the source the destination's parent",
       [](const TempDir& dir, std::optional<ScratchMount>& mount) -> std::vector<std::string> {
         makeApp(dir / "dl/App.app", "com.example.app", "new");
         makeDirs(dir / "Applications");
         keep(mount, ScratchMount::bind(dir / "dl/App.app", dir / "Applications"));
         return {dir / "dl/App.app", dir / "Applications/Sub/App.app"};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::optional<ScratchMount> mount;
    const std::vector<std::string> args = row.prepare(dir, mount);
    if (!mount) GTEST_SKIP() << "cannot bind: " << std::strerror(errno);
    const std::string before = treeSnapshot(dir.path());
    const RunResult result = runTool(args);
    EXPECT_EQ(result.status, 251);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(treeSnapshot(dir.path()), before);
  }
}

}  // namespace
