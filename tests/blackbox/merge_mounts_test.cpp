// The built tool merging a bundle onto another application at DESTINATION
// whose tree holds the root of another mount: a bind mount of the bundle's
// own Contents, of a directory outside, another file system. The merge
// neither enters nor changes it: the run ends with 251 and one record that
// names that directory, and what the mount shows, SOURCE included, is left
// exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/exit_status.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/system_log.h"
#include "support/trees.h"

namespace {

using testing_support::kCopyFailed;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::parseSystemLogRecord;
using testing_support::ScratchMount;
using testing_support::SystemLog;
using testing_support::TempDir;
using testing_support::treeSnapshot;
using testing_support::writeFile;

TEST(MergeOntoAMount, NeverWritesThroughAMountInsideDestination) {
  if (const auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  if (const auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  if (const auto why = SystemLog::unavailable()) GTEST_SKIP() << *why;
  enum class Shown { sourceContents, outsideDirectory, tmpfs };
  struct Row {
    const char* name;
    Shown shown;     // what is mounted at `at`
    const char* at;  // inside the other application at DESTINATION
  };
  const Row rows[] = {
      {"the bundle's own Contents bound there", Shown::sourceContents, "Contents/MacOS"},
      {"a directory outside bound there", Shown::outsideDirectory, "Contents/MacOS"},
      {"a directory outside bound deeper down", Shown::outsideDirectory,
       "Contents/Resources/en.lproj"},
      {"another file system", Shown::tmpfs, "Contents/Resources"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string source = dir / "dl/App.app";
    makeBundle(source, "com.example.app");
    writeFile(source + "/Contents/MacOS/App", "#!/bin/sh\necho new\n", 0755);
    writeFile(source + "/Contents/Resources/en.lproj/Strings", "strings");
    const std::string destination = dir / "inst/App.app";
    makeBundle(destination, "com.example.other");
    writeFile(destination + "/Contents/MacOS/Other", "other", 0755);
    makeDirs(destination + "/Contents/Resources/en.lproj");
    const std::string outside = dir / "sys/etc";
    writeFile(outside + "/passwd", "root:x:0:0::/root:/bin/sh\n");
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);

    const std::string at = destination + "/" + row.at;
    // The directory the mount shows.
    const std::string shown = row.shown == Shown::sourceContents     ? source + "/Contents"
                              : row.shown == Shown::outsideDirectory ? outside
                                                                     : at;
    const std::optional<ScratchMount> mount = row.shown == Shown::tmpfs
                                                  ? ScratchMount::tmpfs(at, "size=1m")
                                                  : ScratchMount::bind(shown, at);
    if (mount && row.shown == Shown::tmpfs) writeFile(at + "/kept", "on the other file system");
    if (!mount) GTEST_SKIP() << "cannot mount on " << at << ": " << std::strerror(errno);
    const std::string sourceBefore = treeSnapshot(source);
    const std::string shownBefore = treeSnapshot(shown);
    const std::string outsideBefore = treeSnapshot(outside);

    SystemLog log;
    const testing_support::RunResult result =
        testing_support::run(log.wrap({testing_support::toolPath(), source, destination, "data"}));
    const std::vector<std::string> records = log.takeRecords();

    EXPECT_EQ(result.status, kCopyFailed) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(records.size(), 1u);
    const auto record = parseSystemLogRecord(records[0]);
    ASSERT_TRUE(record) << records[0];
    const std::string from = source + "/" + row.at;
    EXPECT_EQ(record->message,
              "copy failed at " + at + " (from " + from + "): Invalid cross-device link (18)");
    EXPECT_EQ(treeSnapshot(shown), shownBefore) << "the merge wrote through the mount";
    EXPECT_EQ(treeSnapshot(source), sourceBefore) << "SOURCE changed";
    EXPECT_EQ(treeSnapshot(outside), outsideBefore) << "the directory outside changed";
  }
}

}  // namespace
