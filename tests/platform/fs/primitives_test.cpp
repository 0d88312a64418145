/*
 * Checks the path and directory primitives against real entries in a temporary directory, apart
 * from the two tests that work on strings alone. Most tests walk a table of cases and use EXPECT,
 * so one wrong row is reported and the remaining rows still run. The entry tests build their tree
 * first, then pass an open directory descriptor plus a name, so each lookup is relative to that
 * descriptor and not to the working directory. Error codes are compared through outcome().
 */
#include "fs/primitives.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/fd.h"
#include "support/deep.h"
#include "support/support.h"

namespace {

using platform::core::Fd;
using platform::core::FinalLink;
using namespace platform::fs;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// O_DIRECTORY makes the open fail with ENOTDIR on anything but a directory; the returned Fd owns
// the descriptor, so callers keep it in a variable for as long as they use its number.
platform::core::Fd openDir(const std::string& path) {
  return platform::core::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Comparing these strings instead of the raw codes makes a failed EXPECT_EQ print both outcomes as
// text.
std::string outcome(int error) { return testing_support::errorOutcome(error); }
// ---- path arithmetic ----

TEST(PrimitivesTest, SplitPathCutsOffTheLastComponent) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  };
  // Trailing slashes don't count as a component, and runs of slashes collapse around the cut:
  // "//a//b" gives "/a" and "b". A lone name gets "." as its parent, the root gets "." as its
  // name, and only the empty path yields an empty name.
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"a", ".", "a"},   {"/c", "/", "c"},    {"a/b/", "a", "b"},
      {"//a//b", "/a", "b"}, {"/a/", "/", "a"}, {"a//", ".", "a"},   {"/", "/", "."},
      {"//", "/", "."},      {"a/.", "a", "."}, {"a/..", "a", ".."}, {"", ".", ""},
  };
  for (const Case& c : cases) {
    const SplitPath split = splitPath(c.path);
    EXPECT_TRUE(split.parent == c.parent && split.name == c.name)
        << "splitPath(\"" << c.path << "\") = (\"" << split.parent << "\", \"" << split.name
        << "\"), expected (\"" << c.parent << "\", \"" << c.name << "\")";
  }
}

TEST(PrimitivesTest, IsDotOrDotDotOnlyForThoseTwo) {
  // "..." and "..a" would catch a check that looks at the leading dots alone.
  const std::pair<const char*, bool> cases[] = {{".", true},   {"..", true},   {"...", false},
                                                {".a", false}, {"..a", false}, {"a.", false},
                                                {"", false}};
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(isDotOrDotDot(name), expected) << '"' << name << '"';
  }
}

// ---- single entries ----

TEST(PrimitivesTest, OpenDirectoryAndStatAtFollowALinkOnlyWhenAsked) {
  TempDir tmp;
  makeDirs(tmp / "dir");
  writeFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("dir", (tmp / "link").c_str()), 0);
  const platform::core::Fd at = openDir(tmp.path());

  struct Case {
    const char* name;
    FinalLink follow;
    int error;  // openDirectory's; 0 when it opens
  };
  const Case cases[] = {
      {"dir", FinalLink::refuse, 0},        {"link", FinalLink::follow, 0},
      {"link", FinalLink::refuse, ENOTDIR}, {"file", FinalLink::refuse, ENOTDIR},
      {"file", FinalLink::follow, ENOTDIR}, {"missing", FinalLink::refuse, ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) +
                 (c.follow == FinalLink::follow ? ", followed" : ", not followed"));
    const platform::core::Result<platform::core::Fd> opened =
        openDirectory(at.get(), c.name, c.follow);
    // This runs before the ELOOP exception below, so that case too must come without a descriptor.
    EXPECT_EQ(opened && opened->valid(), opened.errnum() == 0)
        << "a descriptor or an error, never both";
    // A link at the name, not followed: ENOTDIR on Linux, ELOOP taken as the same.
    if (c.error == ENOTDIR && std::string(c.name) == "link" && opened.errnum() == ELOOP) continue;
    EXPECT_EQ(outcome(opened.errnum()), outcome(c.error));
  }

  struct stat st {};
  // With no fourth argument the link itself is described; FinalLink::follow below reaches the
  // directory behind it.
  ASSERT_EQ(statAt(at.get(), "link", st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(statAt(at.get(), "link", st, FinalLink::follow), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(outcome(statAt(at.get(), "missing", st)), outcome(ENOENT));
}

// The barrier asks the item when it is a directory and its parent
// otherwise; a directory the caller made must still be there, itself.
TEST(PrimitivesTest, DurabilityBarrierAsksTheDirectoryItWasGiven) {
  TempDir tmp;
  makeDirs(tmp / "made");
  makeDirs(tmp / "other");
  writeFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("made", (tmp / "link").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "made").c_str(), &st), 0);
  const FileIdentity made = FileIdentity::of(st);
  // An O_PATH descriptor can't be given to fsync, which fails with EBADF, so the barrier has to
  // cope with a handle that only marks the place.
  const platform::core::Fd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    std::optional<FileIdentity> expected;
    int error;
  };
  // A missing name passes when no identity is expected, but is ENOENT when one is. "link" leads to
  // the very directory `made` identifies, yet gives ENOTDIR: the link is not followed to find a
  // match.
  const Case cases[] = {
      {"made", std::nullopt, 0}, {"file", std::nullopt, 0}, {"missing", std::nullopt, 0},
      {"link", std::nullopt, 0}, {".", std::nullopt, 0},    {"made", made, 0},
      {"other", made, ESTALE},   {"missing", made, ENOENT}, {"link", made, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(durabilityBarrier(dir.get(), c.name, c.expected)), outcome(c.error));
  }
}

}  // namespace
