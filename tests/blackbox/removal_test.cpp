// The built tool replacing an installed copy of the same application when
// that removal is cut short: the process killed at any step of it, an entry
// that even root may not remove, a file system mounted inside the installed
// copy. Whatever is left must still be the same application, so that the
// next run replaces it whole; and nothing of a mounted file system is
// touched. Every installed copy holds the hidden entries Finder and
// archivers leave, which the removal must take like any other.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/process_lock.h"
#include "install/install_lock.h"
#include "support/deep.h"
#include "support/exit_status.h"
#include "support/loop_image.h"
#include "support/mounts.h"
#include "support/spawn.h"
#include "support/support.h"
#include "support/system_log.h"
#include "support/trace.h"
#include "support/trees.h"

namespace {

using testing_support::exists;
using testing_support::FileFlag;
using testing_support::kOverlap;
using testing_support::kRemovalFailed;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::ScratchMount;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::SystemLog;
using testing_support::TempDir;
using testing_support::treeSnapshot;
using testing_support::writeFile;

constexpr char kIdentifier[] = "com.example.app";
// The unlinkat calls at the end of a replacement that a killed run is
// cut short at, each of them.
constexpr int kEveryCallAtTheEnd = 14;

// Where an installed copy keeps its information dictionary. A bundle's
// identifier is read from the first of Contents/Info.plist,
// Resources/Info.plist and Info.plist that exists.
enum class Layout {
  contents,    // Contents/Info.plist, as macOS applications have it
  everywhere,  // all three, the later two with other identifiers
  flat,        // Info.plist at the root only; Contents holds the rest
  resources,   // Resources/Info.plist only
};

struct LayoutCase {
  const char* name;
  Layout layout;
};

constexpr LayoutCase kLayouts[] = {
    {"Contents/Info.plist", Layout::contents},
    {"all three Info.plist files", Layout::everywhere},
    {"Info.plist at the root", Layout::flat},
    {"Resources/Info.plist", Layout::resources},
};

void writeInfoPlist(const std::string& path, const std::string& identifier) {
  writeFile(path, testing_support::xmlPropertyList("<dict>\n  <key>CFBundleIdentifier</key>\n"
                                                   "  <string>" +
                                                   identifier + "</string>\n</dict>"));
}

void link(const char* target, const std::string& path) {
  ASSERT_EQ(::symlink(target, path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// Version `version` of the application at `bundle`, its identifier where
// `layout` puts it: an executable, resources some of which only this
// version has, a framework with its version links, a deeper chain, and the
// hidden entries of Finder (.DS_Store), of AppleDouble archives (._name),
// a dot-directory and names made of dots.
void makeVersion(const std::string& bundle, const std::string& version, Layout layout) {
  switch (layout) {
    case Layout::contents:
      makeBundle(bundle, kIdentifier);
      break;
    case Layout::everywhere:
      makeBundle(bundle, kIdentifier);
      writeInfoPlist(bundle + "/Resources/Info.plist", "com.example.resources");
      writeInfoPlist(bundle + "/Info.plist", "com.example.flat");
      break;
    case Layout::flat:
      writeInfoPlist(bundle + "/Info.plist", kIdentifier);
      break;
    case Layout::resources:
      writeInfoPlist(bundle + "/Resources/Info.plist", kIdentifier);
      break;
  }
  const std::string contents = bundle + "/Contents";
  writeFile(contents + "/MacOS/Foo", "#!/bin/sh\necho " + version + "\n", 0755);
  writeFile(contents + "/Resources/shared.txt", "shared, " + version);
  writeFile(contents + "/Resources/" + version + "-only.txt", "only in " + version);
  writeFile(contents + "/Resources/Deep/a/b/c/" + version + ".txt", version);
  setXattr(contents + "/Resources/shared.txt", "user.com.example.version", version);
  const std::string kit = contents + "/Frameworks/Kit.framework";
  writeFile(kit + "/Versions/A/Kit", "kit " + version, 0755);
  writeFile(kit + "/Versions/A/Resources/kit-" + version + ".txt", version);
  link("A", kit + "/Versions/Current");
  link("Versions/Current/Kit", kit + "/Kit");
  link("MacOS/Foo", contents + "/current-" + version);
  writeFile(bundle + "/.DS_Store", "finder " + version);
  writeFile(contents + "/Resources/.DS_Store", "finder " + version);
  writeFile(contents + "/MacOS/._Foo", "appledouble " + version);
  writeFile(contents + "/._Info.plist", "appledouble " + version);
  writeFile(contents + "/.hidden-" + version + "/.inner", version);
  writeFile(contents + "/.hidden-" + version + "/file", version);
  writeFile(contents + "/...", "dots " + version);
  writeFile(contents + "/..data-" + version + "/file", version);
}

// Removes whatever stands at `path`, immutable flags and all.
void clear(const std::string& path) {
  ASSERT_EQ(shell("chattr -R -ia '" + path + "' >/dev/null 2>&1; rm -rf '" + path + "'"), 0);
  ASSERT_FALSE(exists(path));
}

// The installed copy is exactly the source: nothing of the old version is
// left, nothing of the new one missing.
void expectReplaced(const std::string& source, const std::string& installed) {
  const auto options = testing_support::installedCopyFields();
  testing_support::expectSameTree(testing_support::describeTree(source, options),
                                  testing_support::describeTree(installed, options));
}

// Runs the tool under strace, which records its unlinkat calls in `log`;
// with `killAt`, the process is killed as it enters that call (the first
// is 1), before the kernel carries it out.
RunResult traceTool(const std::string& source, const std::string& destination,
                    const std::string& log, std::optional<int> killAt = std::nullopt) {
  testing_support::TraceOptions options;
  options.calls = "unlinkat";
  options.log = log;
  if (killAt) options.killAt = testing_support::KillPoint{"unlinkat", *killAt};
  return testing_support::traceTool({source, destination}, options);
}

class RemovalTest : public ::testing::Test {
 protected:
  // The new version, downloaded; always laid out as macOS bundles are.
  std::string makeSource() {
    const std::string source = dir / "dl/Foo.app";
    makeVersion(source, "new", Layout::contents);
    return source;
  }

  TempDir dir;
};

// A plain replacement, the yardstick of the tests below: every entry of
// the old version goes, its hidden ones included.
TEST_F(RemovalTest, ReplacementLeavesNothingOfTheOldVersion) {
  const std::string source = makeSource();
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    const std::string installed = dir / "Apps/Foo.app";
    makeVersion(installed, "old", c.layout);
    const RunResult result = runTool({source, installed});
    EXPECT_EQ(result.status, 0) << result.err;
    expectReplaced(source, installed);
    clear(installed);
  }
}

// The tool is killed as it enters each of its unlinkat calls in turn, the
// removal's and any after it, while it updates an application to a new
// version of the same layout. Whatever the point, the installed copy left
// behind still identifies as the same application, or is only empty
// directories on the way to where its information files were: the next
// run replaces it exactly.
TEST_F(RemovalTest, RunKilledAtAnyStepOfTheRemovalIsHealedByTheNextRun) {
  if (const auto why = testing_support::traceUnavailable()) GTEST_SKIP() << *why;
  const std::string source = dir / "dl/Foo.app";
  const std::string installed = dir / "Apps/Foo.app";
  const std::string log = dir / "unlinkat.log";
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    makeVersion(source, "new", c.layout);
    makeVersion(installed, "old", c.layout);
    const RunResult whole = traceTool(source, installed, log);
    ASSERT_EQ(whole.status, 0) << whole.err;
    expectReplaced(source, installed);
    const int calls = static_cast<int>(testing_support::callsIn(log, "unlinkat").size());
    ASSERT_GT(calls, 20) << "the removal made too few unlinkat calls to be cut short";

    // Every one of the last calls, where the information files and their
    // directories go; before them, where one entry is like another, every
    // third.
    for (int at = 1; at <= calls; at += at + kEveryCallAtTheEnd < calls ? 3 : 1) {
      SCOPED_TRACE("killed entering unlinkat call " + std::to_string(at) + " of " +
                   std::to_string(calls));
      ASSERT_EQ(testing_support::removeDeepTree(installed), 0);
      makeVersion(installed, "old", c.layout);
      const RunResult killed = traceTool(source, installed, log, at);
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      const RunResult rerun = runTool({source, installed});
      ASSERT_EQ(rerun.status, 0) << rerun.err;
      expectReplaced(source, installed);
      if (HasFailure()) return;
    }
    clear(installed);
    clear(source);
  }
}

// The removal meets an entry that even root may not remove, and ends with
// 252. What it leaves still identifies as the same application: once the
// fault is cleared, the next run replaces it exactly.
TEST_F(RemovalTest, RemovalStoppedPartWayIsHealedByTheNextRun) {
  struct Case {
    const char* name;
    Layout layout;
    const char* entry;  // under the installed copy; made when the version lacks it
    bool directory;
    FileFlag flag;
  };
  const Case cases[] = {
      {"an immutable file deep inside", Layout::contents, "Contents/Resources/Deep/a/b/locked",
       false, FileFlag::immutable},
      {"an immutable directory", Layout::contents, "Contents/Frameworks/Kit.framework/Versions/A",
       true, FileFlag::immutable},
      {"an append-only file", Layout::contents, "Contents/MacOS/journal", false,
       FileFlag::appendOnly},
      {"an immutable hidden directory", Layout::contents, "Contents/.hidden-old", true,
       FileFlag::immutable},
      {"its Info.plist immutable", Layout::contents, "Contents/Info.plist", false,
       FileFlag::immutable},
      {"Info.plist at the root immutable", Layout::flat, "Info.plist", false, FileFlag::immutable},
      {"Info.plist at the root immutable beside the others", Layout::everywhere, "Info.plist",
       false, FileFlag::immutable},
      {"Resources/Info.plist immutable", Layout::resources, "Resources/Info.plist", false,
       FileFlag::immutable},
  };
  const std::string source = makeSource();
  const std::string installed = dir / "Apps/Foo.app";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeVersion(installed, "old", c.layout);
    const std::string entry = installed + "/" + c.entry;
    if (!exists(entry)) writeFile(entry, "protected");
    if (const auto why = testing_support::setFileFlag(entry, c.flag)) GTEST_SKIP() << *why;
    const std::string protectedBefore = c.directory ? treeSnapshot(entry) : readFile(entry);

    const RunResult stopped = runTool({source, installed});
    EXPECT_EQ(stopped.status, kRemovalFailed);
    EXPECT_EQ(c.directory ? treeSnapshot(entry) : readFile(entry), protectedBefore);
    EXPECT_FALSE(exists(installed + "/Contents/Resources/new-only.txt")) << "copied after all";

    ASSERT_EQ(shell("chattr -ia '" + entry + "'"), 0);
    const RunResult rerun = runTool({source, installed});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    expectReplaced(source, installed);
    clear(installed);
  }
}

// A file system mounted inside the installed copy, or the installed copy
// itself a mount point: the removal never crosses into it and ends with
// 252, and the mounted tree keeps every entry. Once it is unmounted, the
// next run replaces the installed copy exactly.
TEST_F(RemovalTest, MountInsideTheInstalledCopyEndsWith252AndKeepsEveryFile) {
  if (const auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  enum class Kind { tmpfs, bindDirectory, bindFile };
  struct Case {
    const char* name;
    Kind kind;
    const char* at;  // relative to the installed copy; "" is the copy itself
  };
  const Case cases[] = {
      {"a tmpfs deep inside", Kind::tmpfs, "Contents/Resources/Deep/a/Volume"},
      {"a tmpfs on Contents", Kind::tmpfs, "Contents"},
      {"a tmpfs on a hidden directory", Kind::tmpfs, "Contents/.hidden-old"},
      {"a directory of the same file system bound inside", Kind::bindDirectory,
       "Contents/Frameworks/Shared"},
      {"a file bound over one of its files", Kind::bindFile, "Contents/Resources/shared.txt"},
      {"the installed copy itself bound onto itself", Kind::bindDirectory, ""},
  };
  const std::string source = makeSource();
  const std::string installed = dir / "Apps/Foo.app";
  const std::string elsewhere = dir / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeVersion(installed, "old", Layout::contents);
    const std::string at = *c.at == '\0' ? installed : installed + "/" + c.at;
    std::string watched;  // the tree the mount shows, which must be kept
    {
      const std::optional<ScratchMount> mount = [&]() -> std::optional<ScratchMount> {
        switch (c.kind) {
          case Kind::tmpfs: {
            auto made = ScratchMount::tmpfs(at, "size=4m");
            if (!made) return made;
            // What a Contents directory holds, the same application's.
            makeVersion(dir / "staging", "mounted", Layout::contents);
            EXPECT_EQ(shell("cp -a '" + dir / "staging/Contents" + "'/. '" + at + "'"), 0);
            clear(dir / "staging");
            watched = at;
            return made;
          }
          case Kind::bindDirectory:
            if (*c.at == '\0') {
              watched = installed;
            } else {
              makeDirs(at);
              writeFile(elsewhere + "/kept.txt", "not the application's");
              writeFile(elsewhere + "/.hidden/kept", "not the application's");
              watched = elsewhere;
            }
            return ScratchMount::bind(watched, at);
          case Kind::bindFile:
            writeFile(elsewhere + "/kept.txt", "not the application's");
            watched = elsewhere;
            return ScratchMount::bind(elsewhere + "/kept.txt", at);
        }
        return std::nullopt;
      }();
      if (!mount) GTEST_SKIP() << "cannot mount on " << at << ": " << std::strerror(errno);
      const std::string before = treeSnapshot(watched);

      const RunResult stopped = runTool({source, installed});
      EXPECT_EQ(stopped.status, kRemovalFailed);
      EXPECT_EQ(treeSnapshot(watched), before) << "the removal reached into the mount";
    }
    const RunResult rerun = runTool({source, installed});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    expectReplaced(source, installed);
    clear(installed);
    if (exists(elsewhere)) clear(elsewhere);
  }
}

// ---- the source and the removal ----

// What a tree left as it was keeps: every field a copy keeps (all but
// the access times, which the listing of a directory moves).
const testing_support::DescribeOptions kKeptFields = testing_support::installedCopyFields();

// The ids of an ordinary user for the tool: setpriv before it.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// A run of the tool as `runAs` (empty: as this process) with the records
// it sent to the system log.
struct LoggedRun {
  RunResult result;
  std::vector<std::string> records;
};

LoggedRun loggedRun(SystemLog& log, const std::vector<std::string>& args,
                    const std::vector<std::string>& runAs = {}) {
  std::vector<std::string> argv = runAs;
  argv.push_back(testing_support::toolPath());
  argv.insert(argv.end(), args.begin(), args.end());
  LoggedRun run;
  run.result = testing_support::run(log.wrap(argv));
  run.records = log.takeRecords();
  return run;
}

// The run ended with `status` and sent exactly one record, `message`.
void expectRecord(const LoggedRun& run, int status, const std::string& message) {
  EXPECT_EQ(run.result.status, status) << run.result.err;
  ASSERT_EQ(run.records.size(), 1u);
  const auto record = testing_support::parseSystemLogRecord(run.records[0]);
  ASSERT_TRUE(record) << run.records[0];
  EXPECT_EQ(record->message, message);
}

// Starts the tool with `args` (SOURCE, DESTINATION) while the test holds
// DESTINATION's install lock in `held`, and waits until the run sleeps
// there: past the parent step, before the same-application test.
void startAtTheLock(const std::vector<std::string>& args, platform::fs::ProcessLock& held,
                    std::optional<testing_support::StartedTool>& tool) {
  std::string where;
  ASSERT_EQ(package_copy::takeInstallLock(args[1], held, where), 0) << where;
  tool.emplace(args);
  const std::string pid = std::to_string(tool->pid());
  ASSERT_EQ(tool->readOutput(pid.size(), 30), pid);
  ASSERT_TRUE(tool->waitUntilAsleep(30)) << "the run ended without waiting for the lock";
}

// SOURCE a bind mount of a directory inside the installed copy of the same
// application, on a file system that gives file handles (ext4) and on one
// that gives none (ramfs), run as root and as an ordinary user (who may
// not open by file handle): no check by path or climb can see SOURCE in
// there, so the removal itself must. The run ends with the overlap (251,
// its record) and nothing of the installed copy is removed, SOURCE least
// of all.
TEST(SourceInsideTheInstalledCopyTest, BoundSourceEndsWithTheOverlapAndNothingRemoved) {
  if (const auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  if (const auto why = SystemLog::unavailable()) GTEST_SKIP() << *why;
  enum class Kind { ramfs, ext4 };
  struct Case {
    const char* name;
    Kind kind;
    bool asNobody;
  };
  const Case cases[] = {
      {"ramfs, as root", Kind::ramfs, false},
      {"ramfs, as an ordinary user", Kind::ramfs, true},
      {"ext4, as root", Kind::ext4, false},
      {"ext4, as an ordinary user", Kind::ext4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string place = dir / "fs";
    // Detached before `dir` goes.
    std::optional<testing_support::LoopImage> image;
    std::optional<ScratchMount> ramfs, bound;
    if (c.kind == Kind::ramfs) {
      auto made = ScratchMount::ramfs(place);
      if (!made) GTEST_SKIP() << "cannot mount a ramfs: " << std::strerror(errno);
      ramfs.emplace(std::move(*made));
      ASSERT_EQ(::chmod(place.c_str(), 0755), 0);
    } else {
      std::string why;
      auto made = testing_support::LoopImage::make(testing_support::FileSystemKind::ext4,
                                                   dir / "ext4.img", place, why);
      if (!made) GTEST_SKIP() << why;
      image.emplace(std::move(*made));
    }
    // Bundles with entries before and after the plugin, and no extended
    // attributes, which ramfs keeps none of.
    const auto makeApp = [](const std::string& bundle) {
      makeBundle(bundle, kIdentifier);
      for (const char* file : {"A/file", "MacOS/Foo", "Resources/Deep/a/file", "Z/file"})
        writeFile(bundle + "/Contents/" + file, file);
    };
    const std::string installed = place + "/inst/App.app";
    makeApp(installed);
    const std::string plugin = installed + "/Contents/Plugins/P.app";
    makeApp(plugin);
    if (c.asNobody) {
      ASSERT_EQ(shell("chown -R 65534:65534 '" + place + "/inst'"), 0);
    }
    const std::string source = dir / "dl/P.app";
    makeDirs(source);
    auto mount = ScratchMount::bind(plugin, source);
    ASSERT_TRUE(mount) << std::strerror(errno);
    bound.emplace(std::move(*mount));
    const auto before = testing_support::describeTree(place + "/inst", kKeptFields);

    SystemLog log;
    const LoggedRun run =
        loggedRun(log, {source, installed}, c.asNobody ? kAsNobody : std::vector<std::string>{});
    expectRecord(
        run, kOverlap,
        "overlap check failed: SOURCE " + source + " lies inside DESTINATION " + installed);
    testing_support::expectSameTree(before,
                                    testing_support::describeTree(place + "/inst", kKeptFields));
  }
}

// DESTINATION's place moved into SOURCE while the run waits for the
// install lock, and its old path made a link to where it went, so that
// by path and by descriptor alike the installed copy of the same
// application now lies inside SOURCE: the removal refuses to take it
// (251) and SOURCE is left as it was.
TEST(SourceInsideTheInstalledCopyTest, PlaceMovedIntoTheSourceBeforeTheRemovalIsRefused) {
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  makeVersion(source, "new", Layout::contents);
  const std::string place = dir / "Apps";
  const std::string installed = place + "/App.app";
  makeVersion(installed, "old", Layout::contents);

  platform::fs::ProcessLock held;
  std::optional<testing_support::StartedTool> tool;
  startAtTheLock({source, installed}, held, tool);
  if (HasFatalFailure()) return;
  const std::string moved = source + "/Contents/Plugins/Apps";
  makeDirs(source + "/Contents/Plugins");
  ASSERT_EQ(std::rename(place.c_str(), moved.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink(moved.c_str(), place.c_str()), 0) << std::strerror(errno);
  const auto before = testing_support::describeTree(source, kKeptFields);
  held.release();

  const RunResult result = tool->wait();
  EXPECT_EQ(result.status, kOverlap) << result.err;
  testing_support::expectSameTree(before, testing_support::describeTree(source, kKeptFields));
}

// The removal takes the installed copy in the place the parent step
// opened: DESTINATION's directory moved away while the run waits for the
// lock, and another copy of the same application put where it was, the
// copy that moved is replaced exactly and the one now at the path is not
// touched.
TEST_F(RemovalTest, RemovalTakesTheInstalledCopyInThePlaceTheParentStepOpened) {
  const std::string source = makeSource();
  const std::string installed = dir / "Apps/Foo.app";
  makeVersion(installed, "old", Layout::contents);

  platform::fs::ProcessLock held;
  std::optional<testing_support::StartedTool> tool;
  startAtTheLock({source, installed}, held, tool);
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::rename((dir / "Apps").c_str(), (dir / "Moved").c_str()), 0);
  makeVersion(installed, "other", Layout::contents);
  const auto other = testing_support::describeTree(installed, kKeptFields);
  held.release();

  const RunResult result = tool->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  expectReplaced(source, dir / "Moved/Foo.app");
  testing_support::expectSameTree(other, testing_support::describeTree(installed, kKeptFields));
}

// An ordinary user replacing the same application, installed by root: the
// record names the entry the removal could not take with that entry's own
// error (the unlink's EACCES), not the EPERM of the retry that tried to
// make its directory writable.
TEST(RemovalRecordTest, NamesTheBlockingEntryWithItsOwnError) {
  if (const auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  if (const auto why = SystemLog::unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string source = dir / "dl/Foo.app";
  makeVersion(source, "new", Layout::contents);
  const std::string installed = dir / "Apps/Foo.app";
  makeBundle(installed, kIdentifier);
  writeFile(installed + "/Contents/Resources/rootfile", "root's");
  ASSERT_EQ(shell("chown -R 65534:65534 '" + dir / "dl" + "' '" + dir / "Apps" + "'"), 0);
  ASSERT_EQ(::chown((installed + "/Contents/Resources").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((installed + "/Contents/Resources/rootfile").c_str(), 0, 0), 0);

  SystemLog log;
  const LoggedRun run = loggedRun(log, {source, installed}, kAsNobody);
  expectRecord(run, kRemovalFailed,
               "installed copy removal failed at " + installed +
                   "/Contents/Resources/rootfile: Permission denied (13)");
  EXPECT_EQ(readFile(installed + "/Contents/Resources/rootfile"), "root's");
}

}  // namespace
