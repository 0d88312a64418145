// The process id the built tool writes first: on standard output before
// the run does anything else; on a full non-blocking output it waits for
// room between the steps, never holding the run up, and is lost when none
// comes before the end; a write of it that fails changes nothing else in
// the run.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "fs/process_lock.h"
#include "install/install_lock.h"
#include "support/spawn.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::exists;
using testing_support::getXattr;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::Output;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::StartedTool;
using testing_support::StartOptions;
using testing_support::TempDir;
using testing_support::writeFile;

std::string makeSource(const TempDir& dir) {
  const std::string source = dir / "dl/App.app";
  makeBundle(source, "com.example.app");
  writeFile(source + "/Contents/MacOS/App", "#!/bin/sh\necho new\n", 0755);
  return source;
}

// A download and its place, whose install lock the test holds: a run
// started there writes its id, then waits until the lock is released.
struct HeldPlace {
  HeldPlace() {
    makeDirs(dir / "Applications");
    ok = package_copy::takeInstallLock(destination, lock, where) == 0;
  }

  TempDir dir;
  const std::string source = makeSource(dir);
  const std::string destination = dir / "Applications/App.app";
  platform::fs::ProcessLock lock;
  std::string where;
  bool ok = false;
};

// A caller reading a pipe has the id while the run still goes on: here
// the run waits for the install lock, which the test holds, and nothing
// is installed yet when the id has come whole.
TEST(ProcessId, ReachesTheCallerWhileTheRunGoesOn) {
  HeldPlace place;
  ASSERT_TRUE(place.ok) << "the install lock of " << place.where;
  const std::string& destination = place.destination;

  StartedTool tool({place.source, destination});
  const std::string pid = std::to_string(tool.pid());
  EXPECT_EQ(tool.readOutput(pid.size(), 30), pid);
  EXPECT_TRUE(tool.running());
  EXPECT_FALSE(exists(destination));
  place.lock.release();
  const RunResult result = tool.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, pid);  // no more than the id, and no newline
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/App"), "#!/bin/sh\necho new\n");
}

// The copy is the download exactly, but for the two tags of the run.
void expectInstalledExactly(const std::string& source, const std::string& destination) {
  const testing_support::DescribeOptions fields = testing_support::installedCopyFields();
  testing_support::expectSameTree(testing_support::describeTree(source, fields),
                                  testing_support::describeTree(destination, fields));
}

// A non-blocking pipe that is full when the run starts: the id can't be
// written yet, and the run goes on without it. Here it stops at the install
// lock, which the test holds; the caller drains the pipe meanwhile, and the
// id arrives whole once the run goes on past the lock.
TEST(ProcessId, OnAFullNonBlockingPipeArrivesWhenThePipeDrainsInTime) {
  HeldPlace place;
  ASSERT_TRUE(place.ok) << "the install lock of " << place.where;
  const std::string& destination = place.destination;

  StartOptions options;
  options.output = Output::fullPipe;
  options.timeoutSeconds = 60;
  StartedTool tool({place.source, destination}, options);
  ASSERT_FALSE(tool.filling().empty());
  ASSERT_TRUE(tool.waitUntilAsleep(60)) << "the run ended or never slept";
  EXPECT_EQ(tool.readOutput(tool.filling().size(), 60), tool.filling());
  EXPECT_TRUE(tool.running());
  EXPECT_FALSE(exists(destination));
  place.lock.release();
  const RunResult result = tool.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, tool.filling() + std::to_string(tool.pid()));
  EXPECT_EQ(result.err, "");
  expectInstalledExactly(place.source, destination);
}

// The same pipe, read only once the run has ended: the run never waits on
// it, installs and ends with 0, and the id that never found room is lost.
TEST(ProcessId, OnAFullNonBlockingPipeNeverDrainedTheRunEndsAndTheIdIsLost) {
  TempDir dir;
  const std::string source = makeSource(dir);
  const std::string destination = dir / "Applications/App.app";
  writeFile(dir / "dl/custom_partner_content.json", "{}");

  StartOptions options;
  options.output = Output::fullPipe;
  options.timeoutSeconds = 60;
  StartedTool tool({source, destination, "data"}, options);
  ASSERT_FALSE(tool.filling().empty());
  // A bound for a hung run, not a measure of speed.
  ASSERT_TRUE(tool.waitUntilEnded(60)) << "the run waits on its full standard output";
  const RunResult result = tool.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, tool.filling());
  EXPECT_EQ(result.err, "");
  expectInstalledExactly(source, destination);
  EXPECT_EQ(getXattr(destination, "user.installer-data"), "data");
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "e30=");
}

// Standard output that can't take the id: a pipe without a reader (EPIPE,
// and SIGPIPE, which must not end the run), a full device (ENOSPC), no
// descriptor at all (EBADF). The run is the same as any other: installed,
// tagged, status 0, nothing on standard error.
TEST(ProcessId, AFailedWriteOfItChangesNothingElse) {
  struct Row {
    const char* name;
    Output output;
  };
  const Row rows[] = {
      {"a pipe whose reader is gone", Output::readerGone},
      {"a full device", Output::deviceFull},
      {"no standard output", Output::closed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string source = makeSource(dir);
    const std::string destination = dir / "Applications/App.app";
    StartOptions options;
    options.output = row.output;
    options.timeoutSeconds = 30;
    StartedTool tool({source, destination, "data"}, options);
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(destination + "/Contents/MacOS/App"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(getXattr(destination, "user.installer-data"), "data");
  }
}

}  // namespace
