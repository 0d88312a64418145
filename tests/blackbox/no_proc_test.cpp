// The built tool where /proc is not mounted (a chroot, an early-boot
// system, a minimal container): run in a private mount namespace whose
// /proc is an empty tmpfs, it installs and updates a bundle exactly as it
// does with /proc; what only /proc can give fails or is left out, and the
// record of a failure says so.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/system_log.h"
#include "support/trees.h"

namespace {

using testing_support::describeTree;
using testing_support::exists;
using testing_support::expectSameTree;
using testing_support::getXattr;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::parseSystemLogRecord;
using testing_support::RunResult;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::SystemLog;
using testing_support::TempDir;
using testing_support::TreeDescription;
using testing_support::writeFile;

// Covers /proc with an empty tmpfs, then runs the program in the same
// process.
constexpr const char* kHideProc =
    "mount -t tmpfs -o mode=0555,size=16k no-proc /proc && exec \"$0\" \"$@\"";

// What a run did: its status, output and system-log records.
struct ToolRun {
  RunResult result;
  std::vector<std::string> records;
};

class NoProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's runtime needs /proc itself (the program's maps, "
                    "its threads at exit)";
#endif
    if (auto why = SystemLog::unavailable()) GTEST_SKIP() << *why;
    const RunResult probe =
        testing_support::run(log.wrap({"/bin/sh", "-c", kHideProc, "/bin/sh", "-c",
                                       "test ! -e /proc/self && test ! -e /proc/mounts"}));
    if (probe.status != 0) GTEST_SKIP() << "can't hide /proc in a mount namespace: " << probe.err;
  }

  // The tool `tool` with `args`, /proc hidden or not.
  ToolRun install(const std::vector<std::string>& args, bool proc,
                  const std::string& tool = testing_support::toolPath()) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc) argv.insert(argv.begin(), {"/bin/sh", "-c", kHideProc});
    ToolRun run{testing_support::run(log.wrap(argv)), {}};
    run.records = log.takeRecords();
    EXPECT_EQ(run.result.out, std::to_string(run.result.pid));
    EXPECT_EQ(run.result.err, "");
    return run;
  }

  // A downloaded bundle with directories, files and links, attributes on
  // each kind (on a link where root may), and the quarantine mark.
  std::string makeSource(const std::string& id) {
    const std::string source = dir / "dl/Foo.app";
    makeBundle(source, id);
    writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\necho new\n", 0755);
    writeFile(source + "/Contents/Resources/en.lproj/strings", "strings", 0644);
    writeFile(source + "/Contents/Resources/private", "private", 0600);
    setXattr(source + "/Contents/Resources/en.lproj/strings", "user.file", "on a file");
    setXattr(source + "/Contents/Resources", "user.dir", "on a directory");
    setXattr(source + "/Contents/Resources/private", "user.com.apple.quarantine", "inner-mark");
    EXPECT_EQ(::symlink("MacOS/Foo", (source + "/Contents/current").c_str()), 0);
    EXPECT_EQ(::symlink("../no/such", (source + "/Contents/dangling").c_str()), 0);
    if (!testing_support::missingRootPowers()) {
      EXPECT_EQ(shell("setfattr -h -n trusted.link -v on-a-link '" + source + "/Contents/current'"),
                0);
    }
    EXPECT_EQ(::chmod((source + "/Contents/Resources/en.lproj").c_str(), 0555), 0);
    setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
    return source;
  }

  TempDir dir;
  SystemLog log;
};

// Without /proc the bundle is installed as it is with /proc: every entry
// the same, the tags the same, no record.
TEST_F(NoProcTest, AnInstallIsExactlyAsWithProc) {
  const std::string source = makeSource("com.example.app");
  const ToolRun withProc = install({source, dir / "with/Foo.app", "data"}, true);
  ASSERT_EQ(withProc.result.status, 0);
  setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
  const ToolRun without = install({source, dir / "without/Sub/Foo.app", "data"}, false);
  ASSERT_EQ(without.result.status, 0);
  EXPECT_TRUE(without.records.empty()) << without.records.front();

  EXPECT_EQ(getXattr(source, "user.com.apple.quarantine"), std::nullopt);
  const auto fields = testing_support::installedCopyFields();
  const TreeDescription expected = describeTree(source, fields);
  expectSameTree(expected, describeTree(dir / "with/Foo.app", fields));
  expectSameTree(expected, describeTree(dir / "without/Sub/Foo.app", fields));
  for (const char* tag : {"user.installer-data", "user.partner-content"}) {
    EXPECT_EQ(getXattr(dir / "without/Sub/Foo.app", tag), getXattr(dir / "with/Foo.app", tag))
        << tag;
  }
  EXPECT_EQ(getXattr(dir / "without/Sub/Foo.app", "user.installer-data"), "data");
}

// An update without /proc: the installed copy of the same application is
// told apart by both Info.plist files and replaced, one of another
// application merged onto, exactly as with /proc.
TEST_F(NoProcTest, AnUpdateReplacesTheSameApplicationOnly) {
  const struct {
    const char* name;
    const char* installedId;
    bool replaced;
  } cases[] = {
      {"the same application", "com.example.app", true},
      {"another application", "com.example.other", false},
  };
  const std::string source = makeSource("com.example.app");
  const auto fields = testing_support::installedCopyFields();
  for (const auto& c : cases) {
    for (const bool proc : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (proc ? ", with /proc" : ", without /proc"));
      const std::string destination = dir / "Applications/Foo.app";
      makeBundle(destination, c.installedId);
      writeFile(destination + "/Contents/old.txt", "from the installed copy");
      const ToolRun run = install({source, destination, "data"}, proc);
      ASSERT_EQ(run.result.status, 0);
      EXPECT_TRUE(run.records.empty());
      EXPECT_EQ(exists(destination + "/Contents/old.txt"), !c.replaced);
      TreeDescription installed = describeTree(destination, fields);
      installed.erase("Contents/old.txt");
      expectSameTree(describeTree(source, fields), installed);
      ASSERT_EQ(shell("rm -rf '" + destination + "'"), 0);
    }
  }
}

// What only /proc gives: an opened source that is no directory is reached
// through /proc alone, so without it the run ends 254 and its record says
// /proc is needed; and the tool's own bundle is found through
// /proc/self/exe, so without it a run with no third argument writes no
// installer data (the install itself stands).
TEST_F(NoProcTest, WhatNeedsProcFailsOrIsLeftOutAndSaysSo) {
  writeFile(dir / "dl/file", "a plain file");
  const ToolRun withProc = install({dir / "dl/file", dir / "with/file"}, true);
  EXPECT_EQ(withProc.result.status, 0);
  const ToolRun without = install({dir / "dl/file", dir / "without/file"}, false);
  EXPECT_EQ(without.result.status, 254);
  EXPECT_FALSE(exists(dir / "without"));
  ASSERT_EQ(without.records.size(), 1u);
  const auto record = parseSystemLogRecord(without.records[0]);
  ASSERT_TRUE(record.has_value()) << without.records[0];
  EXPECT_EQ(record->message, "quarantine removal failed at " + dir / "dl/file" +
                                 ": Function not implemented, /proc is needed (38)");

  makeBundle(dir / "Installer.app", "com.example.installer");
  makeDirs(dir / "Installer.app/Contents/MacOS");
  const std::string tool = dir / "Installer.app/Contents/MacOS/package_copy";
  ASSERT_EQ(shell("cp '" + testing_support::toolPath() + "' '" + tool + "'"), 0);
  setXattr(dir / "Installer.app", "user.netinstaller_blob", "blob");
  const std::string source = makeSource("com.example.app");
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    const std::string destination = dir / (proc ? "a/Foo.app" : "b/Foo.app");
    const ToolRun run = install({source, destination}, proc, tool);
    ASSERT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(getXattr(destination, "user.installer-data"),
              proc ? std::optional<std::string>("blob") : std::nullopt);
  }
}

}  // namespace
