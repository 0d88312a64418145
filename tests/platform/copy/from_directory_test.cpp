// copyfile_from_directory: a copy that starts from a directory's
// descriptor, and the attributes of links and special files by each way
// the engine may reach them (the *xattrat calls, /proc, neither).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "copy/copyfile.h"
#include "core/fd.h"
#include "core/proc.h"
#include "fs/xattr.h"
#include "platform/copy/events.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using namespace platform::copy;
using namespace copy_events;
using testing_support::describeTree;
using testing_support::expectSameTree;
using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::TreeDescription;
using testing_support::writeFile;

// Everything but the access times, which reading the source may move.
const testing_support::DescribeOptions kFields = testing_support::installedCopyFields();

// A small bundle with each kind of item; attributes on the links and the
// FIFO too where the caller may set trusted.* ones (root).
void buildBundle(const std::string& root, bool linkAttributes) {
  writeFile(root + "/Contents/Info.plist", "<plist/>", 0644);
  writeFile(root + "/Contents/MacOS/App", "#!/bin/sh\n", 0755);
  testing_support::setXattr(root + "/Contents/MacOS/App", "user.file", "on a file");
  testing_support::setXattr(root + "/Contents", "user.dir", "on a directory");
  ASSERT_EQ(::symlink("MacOS/App", (root + "/Contents/current").c_str()), 0);
  ASSERT_EQ(::symlink("no/such", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0640), 0);
  if (!linkAttributes) return;
  ASSERT_EQ(::lsetxattr((root + "/Contents/current").c_str(), "trusted.link", "l", 1, 0), 0);
  ASSERT_EQ(::lsetxattr((root + "/fifo").c_str(), "trusted.fifo", "f", 1, 0), 0);
}

// copyfile_from_directory(fd, from, to) through `recorder`.
Result runCopyFrom(int fd, const std::string& from, const std::string& to, Recorder& recorder) {
  copyfile_state_t state = copyfile_state_alloc();
  copyfile_state_set(state, COPYFILE_STATE_STATUS_CB, &Recorder::callback);
  copyfile_state_set(state, COPYFILE_STATE_STATUS_CTX, static_cast<const void*>(&recorder));
  errno = 0;
  const int status = copyfile_from_directory(fd, from.c_str(), to.c_str(), state, kAll);
  const int error = errno;
  copyfile_state_free(state);
  return {status, status == 0 ? 0 : error};
}

// The directory the descriptor holds is copied, not what its path names
// now, and the events name it by `from`.
TEST(CopyfileFromDirectory, CopiesTheDirectoryItHoldsUnderTheGivenName) {
  TempDir tmp;
  buildBundle(tmp / "dl/App.app", false);
  const TreeDescription before = describeTree(tmp / "dl/App.app", kFields);
  const platform::core::Fd held(::open((tmp / "dl/App.app").c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(held);
  ASSERT_EQ(std::rename((tmp / "dl/App.app").c_str(), (tmp / "dl/Moved.app").c_str()), 0);
  makeDirs(tmp / "dl/App.app/Other");

  Recorder recorder;
  const Result result = runCopyFrom(held.get(), "/named/App.app", tmp / "out/App.app", recorder);
  makeDirs(tmp / "out");
  ASSERT_EQ(result.status, -1) << "the destination's parent is missing";
  recorder.events.clear();
  const Result copied = runCopyFrom(held.get(), "/named/App.app", tmp / "out/App.app", recorder);
  ASSERT_EQ(copied.status, 0) << std::strerror(copied.error) << "\n" << shown(recorder.events);
  expectSameTree(before, describeTree(tmp / "out/App.app", kFields));
  ASSERT_FALSE(recorder.events.empty());
  EXPECT_EQ(recorder.events.front().src, "/named/App.app");
  for (const Event& e : recorder.events) {
    EXPECT_EQ(e.src.rfind("/named/App.app", 0), 0u) << show(e);
  }
}

// copyfile_into: the destination root is made in the directory held,
// whatever its path names now, from a source directory's descriptor or a
// source path, and the events name it by `to`. A link at the name is
// replaced, not followed.
TEST(CopyfileInto, MakesTheRootInTheDirectoryItHolds) {
  TempDir tmp;
  buildBundle(tmp / "dl/App.app", false);
  const TreeDescription before = describeTree(tmp / "dl/App.app", kFields);
  const platform::core::Fd source(::open((tmp / "dl/App.app").c_str(), O_PATH | O_DIRECTORY));
  makeDirs(tmp / "Apps");
  const platform::core::Fd place(::open((tmp / "Apps").c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(source && place);
  ASSERT_EQ(std::rename((tmp / "Apps").c_str(), (tmp / "Moved").c_str()), 0);
  makeDirs(tmp / "Apps");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "Moved/Linked.app").c_str()), 0);
  struct Case {
    const char* name;
    int from;
    std::string fromPath;
    const char* into;
  };
  const Case cases[] = {
      {"from a descriptor", source.get(), "/named/App.app", "App.app"},
      {"from a path", -1, tmp / "dl/App.app", "Path.app"},
      {"over a link", source.get(), "/named/App.app", "Linked.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    copyfile_state_t state = copyfile_state_alloc();
    copyfile_state_set(state, COPYFILE_STATE_STATUS_CB, &Recorder::callback);
    copyfile_state_set(state, COPYFILE_STATE_STATUS_CTX, static_cast<const void*>(&recorder));
    const std::string shownAs = std::string("/shown/") + c.into;
    errno = 0;
    const int status = copyfile_into(c.from, c.fromPath.c_str(), place.get(), c.into,
                                     shownAs.c_str(), state, kAll);
    const int error = errno;
    copyfile_state_free(state);
    ASSERT_EQ(status, 0) << std::strerror(error) << "\n" << shown(recorder.events);
    expectSameTree(before, describeTree(tmp / ("Moved/" + std::string(c.into)), kFields));
    for (const Event& e : recorder.events) {
      EXPECT_EQ(e.dst.rfind(shownAs, 0), 0u) << show(e);
    }
  }
  EXPECT_FALSE(testing_support::exists(tmp / "elsewhere"));
  EXPECT_FALSE(testing_support::exists(tmp / "Apps/App.app"));
  errno = 0;
  EXPECT_EQ(copyfile_into(source.get(), "/named/App.app", place.get(), "", "/shown", nullptr, kAll),
            -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CopyfileFromDirectory, ADescriptorOfAnythingElseIsNotADirectory) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  const platform::core::Fd file(::open((tmp / "file").c_str(), O_PATH));
  ASSERT_TRUE(file);
  Recorder recorder;
  const Result result = runCopyFrom(file.get(), tmp / "file", tmp / "out", recorder);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, ENOTDIR);
  ASSERT_EQ(recorder.errors().size(), 1u) << shown(recorder.events);
  EXPECT_EQ(recorder.errors().front().what, COPYFILE_RECURSE_ERROR);
  EXPECT_FALSE(testing_support::exists(tmp / "out"));
  EXPECT_EQ(runCopyFrom(file.get(), "", tmp / "out", recorder).error, ENOENT);
}

// Each way to the attributes of links and special files gives the same
// copy; with neither, the first item that needs one fails with
// core::kNeedsProc, and the run with it.
TEST(CopyfileFromDirectory, LinksAndSpecialFilesByEveryWayThere) {
  const bool root = !testing_support::missingRootPowers();
  const struct {
    const char* name;
    bool calls;
    bool proc;
  } ways[] = {
      {"the *xattrat calls, /proc", true, true},
      {"the *xattrat calls alone", true, false},
      {"/proc alone", false, true},
      {"neither", false, false},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    if (const auto why = testing_support::attributeAtCallsMissing(); way.calls && why) {
      std::cout << "[ SKIPPED  ] " << way.name << ": " << *why << std::endl;
      continue;
    }
    TempDir tmp;
    buildBundle(tmp / "App.app", root);
    const TreeDescription before = describeTree(tmp / "App.app", kFields);
    const platform::core::Fd held(::open((tmp / "App.app").c_str(), O_PATH | O_DIRECTORY));
    std::optional<platform::fs::NoAttributeAtCallsForTesting> noCalls;
    std::optional<platform::core::ProcRootForTesting> noProc;
    if (!way.calls) noCalls.emplace();
    if (!way.proc) noProc.emplace(tmp / "no-proc");
    Recorder recorder;
    const Result result = runCopyFrom(held.get(), tmp / "App.app", tmp / "out", recorder);
    if (!way.calls && !way.proc) {
      EXPECT_EQ(result.status, -1);
      EXPECT_EQ(result.error, platform::core::kNeedsProc) << std::strerror(result.error);
      ASSERT_FALSE(recorder.errors().empty());
      EXPECT_EQ(recorder.errors().front().what, COPYFILE_RECURSE_FILE)
          << show(recorder.errors().front());
      continue;
    }
    ASSERT_EQ(result.status, 0) << std::strerror(result.error) << "\n" << shown(recorder.events);
    expectSameTree(before, describeTree(tmp / "out", kFields));
  }
}

}  // namespace
