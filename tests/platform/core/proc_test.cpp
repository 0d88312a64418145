/*
 * Checks that a path built from a descriptor through /proc/self/fd leads to the open directory and
 * not to whatever its old name means now, and that files can still be read relative to a
 * descriptor when /proc is absent. ProcRootForTesting changes where /proc is looked for while the
 * object lives, so its scope decides which checks run without the real one.
 */
#include "core/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>

#include "core/data.h"
#include "core/fd.h"
#include "support/support.h"

namespace platform::core {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

Fd openDir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(ProcTest, DescriptorPathGoesThroughTheDescriptor) {
  TempDir tmp;
  writeFile(tmp / "dir/file", "through the descriptor");
  const Fd dir = openDir(tmp / "dir");
  // The descriptor stays with the renamed directory. A new "dir/file" with other contents then
  // takes the old path, so the final read tells which of the two was reached.
  ASSERT_EQ(::rename((tmp / "dir").c_str(), (tmp / "moved").c_str()), 0);
  writeFile(tmp / "dir/file", "the path's");  // what the old path names now
  EXPECT_EQ(descriptorPath(dir.get(), "file"),
            "/proc/self/fd/" + std::to_string(dir.get()) + "/file");
  EXPECT_EQ(descriptorPath(dir.get()), "/proc/self/fd/" + std::to_string(dir.get()));
  EXPECT_EQ(readFile(descriptorPath(dir.get(), "file")), "through the descriptor");
}

TEST(ProcTest, ProcIsMountedUnlessLookedForElsewhere) {
  if (!procMounted()) GTEST_SKIP() << "/proc is not mounted here";
  TempDir tmp;
  {
    // A directory, and one that isn't there: neither is a proc file system.
    const ProcRootForTesting elsewhere(tmp.path());
    EXPECT_FALSE(procMounted());
    // Only text is built here: descriptor 3 need not be open, and the changed root shows in the
    // result even though no proc file system is there.
    EXPECT_EQ(descriptorPath(3, "x"), tmp.path() + "/self/fd/3/x");
  }
  {
    const ProcRootForTesting missing(tmp / "missing");
    EXPECT_FALSE(procMounted());
  }
  // Both overrides have been destroyed by now, so the real /proc must be found again.
  EXPECT_TRUE(procMounted());
}

// Without /proc a file is read by its path once more, and must still be
// the regular file its O_PATH descriptor proved.
TEST(ProcTest, FilesAreReadWithoutProc) {
  TempDir tmp;
  writeFile(tmp / "dir/file", "contents");
  ASSERT_EQ(::symlink("file", (tmp / "dir/link").c_str()), 0);
  const Fd dir = openDir(tmp / "dir");
  // Stays in force to the end of the test, so each row below runs without /proc.
  const ProcRootForTesting noProc(tmp / "no-proc");
  const struct {
    int dir;
    std::string path;
    FinalLink link;
    bool read;
  } cases[] = {
      {AT_FDCWD, tmp / "dir/file", FinalLink::refuse, true},
      {AT_FDCWD, tmp / "dir/link", FinalLink::follow, true},
      {AT_FDCWD, tmp / "dir/link", FinalLink::refuse, false},
      {dir.get(), "file", FinalLink::refuse, true},
      {dir.get(), "link", FinalLink::follow, true},
      {dir.get(), "link", FinalLink::refuse, false},
      {dir.get(), ".", FinalLink::follow, false},  // a directory
  };
  for (const auto& c : cases) {
    const Result<Data> contents = Data::contentsOfFileAt(c.dir, c.path, 1024, c.link);
    EXPECT_EQ(contents.ok(), c.read) << c.path << (c.dir == AT_FDCWD ? "" : " of the directory");
    if (contents) {
      EXPECT_EQ(contents->view(), "contents") << c.path;
    } else {
      // A refusal must be about the entry itself. Eight bytes are far below the limit of 1024, so
      // EFBIG would be wrong too.
      EXPECT_FALSE(contents.error().isResourceShortage()) << c.path;
      EXPECT_NE(contents.errnum(), EFBIG) << c.path;
    }
  }
}

}  // namespace
}  // namespace platform::core
