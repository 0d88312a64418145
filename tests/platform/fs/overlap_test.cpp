#include "fs/overlap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "support/mounts.h"
#include "support/support.h"

namespace platform::fs {
namespace {

using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

// Lets EXPECT_STREQ print both values by name when they differ.
const char* nameOf(Overlap overlap) {
  switch (overlap) {
    case Overlap::apart:
      return "apart";
    case Overlap::same:
      return "same";
    case Overlap::destinationInsideSource:
      return "destinationInsideSource";
    case Overlap::sourceInsideDestination:
      return "sourceInsideDestination";
  }
  return "?";
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; after a failed open
// the entry is still returned and the test runs on.
OpenedEntry opened(const std::string& path) {
  OpenedEntry entry;
  EXPECT_EQ(OpenedEntry::open(path, entry), 0) << path;
  return entry;
}

// `link` leads to src/a, so src/a/b can also be reached as link/b.
struct Tree {
  TempDir dir;
  Tree() {
    makeDirs(dir / "src/a/b");
    makeDirs(dir / "other");
    writeFile(dir / "src/file", "x");
    writeFile(dir / "lone", "x");
    EXPECT_EQ(::symlink("src/a", (dir / "link").c_str()), 0);
  }
};

// Both directions, told apart, through links and ".." and paths whose
// deeper components are missing.
TEST(OverlapOf, TellsWhichWayTheTreesOverlap) {
  Tree tree;
  const TempDir& dir = tree.dir;
  struct Case {
    std::string source;
    std::string destination;
    Overlap expected;
  };
  const Case cases[] = {
      {dir / "src", dir / "src", Overlap::same},
      {dir / "src/a", dir / "link", Overlap::same},
      {dir / "src", dir / "src/a/b", Overlap::destinationInsideSource},
      {dir / "src", dir / "src/a/b/missing/deeper", Overlap::destinationInsideSource},
      {dir / "src", dir / "link/new", Overlap::destinationInsideSource},
      {dir / "src", dir / "link", Overlap::destinationInsideSource},
      {dir / "src", dir / "link/", Overlap::destinationInsideSource},
      {dir / "src", dir / "other/../src/new", Overlap::destinationInsideSource},
      {dir / "src/a/b", dir / "src", Overlap::sourceInsideDestination},
      {dir / "src/a/b", dir / "link", Overlap::sourceInsideDestination},
      // Only a directory source is looked for inside the destination.
      {dir / "src/file", dir / "src", Overlap::apart},
      {dir / "src/file", dir / "src/file", Overlap::same},
      {dir / "src", dir / "other", Overlap::apart},
      {dir / "src", dir / "other/new", Overlap::apart},
      {dir / "src", dir / "srcs", Overlap::apart},
      {dir / "lone", dir / "other", Overlap::apart},
      // Through directories still to be made and back: where they will be.
      {dir / "src", dir / "other/new/../../src", Overlap::same},
      {dir / "src", dir / "new/../src", Overlap::same},
      {dir / "src", dir / "new/a/../../src/", Overlap::same},
      {dir / "src", dir / "new/./../src/../src", Overlap::same},
      {dir / "src", dir / "new/../src/a", Overlap::destinationInsideSource},
      {dir / "src", dir / "new/../src/new/x", Overlap::destinationInsideSource},
      {dir / "src", dir / "new/..", Overlap::sourceInsideDestination},
      {dir / "src", dir / "src/a/..", Overlap::same},
      {dir / "src", dir / "link/..", Overlap::same},
      {dir / "src/a/b", dir / "src/a/b/..", Overlap::sourceInsideDestination},
      // Climbing back out of the source through directories to be made in
      // it: they would be made inside the source.
      {dir / "src", dir / "src/new/../../other", Overlap::destinationInsideSource},
      {dir / "src", dir / "src/a/new/../../../other/x", Overlap::destinationInsideSource},
      {dir / "src", dir / "src/new/..", Overlap::same},
      {dir / "src", dir / "src/a/../../other", Overlap::apart},
      {dir / "src", dir / "new/../other", Overlap::apart},
      {dir / "src", dir / "new/../srcs", Overlap::apart},
      {dir / "src", dir / "new/src", Overlap::apart},
      // A file where a directory is asked for: no directory to hold the source.
      {dir / "src/a", dir / "src/file/", Overlap::apart},
      {dir / "src/a", dir / "lone/", Overlap::apart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    const OpenedEntry source = opened(c.source);
    Overlap overlap = Overlap::apart;
    ASSERT_EQ(overlapOf(source, c.destination, overlap), 0);
    EXPECT_STREQ(nameOf(overlap), nameOf(c.expected));
  }
}

// The engine's form: the destination as an entry of its parent, a link
// there not followed, asked one way only.
TEST(DestinationOverlap, TellsADestinationInsideTheSource) {
  Tree tree;
  const TempDir& dir = tree.dir;
  struct Case {
    std::string parent;
    std::string name;
    Overlap expected;
  };
  // Links are followed in the parent but not in the name: link/new lands in src/a, inside the
  // source, while the entry `link` in the top directory is an object of its own. From src/a/b,
  // `..` is src/a, still below src.
  const Case cases[] = {
      {dir.path(), "src", Overlap::same},
      {dir / "src", "new", Overlap::destinationInsideSource},
      {dir / "src/a", "b", Overlap::destinationInsideSource},
      {dir.path(), "link", Overlap::apart},  // replaced, not followed
      {dir / "link", "new", Overlap::destinationInsideSource},
      {dir.path(), "other", Overlap::apart},
      {dir / "other", "new", Overlap::apart},
      {dir / "src/a/b", "..", Overlap::destinationInsideSource},
  };
  const OpenedEntry source = opened(dir / "src");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " / " + c.name);
    const core::Fd parent(::open(c.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent) << std::strerror(errno);
    Overlap overlap = Overlap::apart;
    ASSERT_EQ(destinationOverlap(source.fd(), parent.get(), c.name.c_str(), overlap), 0);
    EXPECT_STREQ(nameOf(overlap), nameOf(c.expected));
  }
}

// A bind mount that shows a directory of the source elsewhere: the climb
// through the mounts can't see it, the file system can.
TEST(OverlapOf, SeesThroughABindMount) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  Tree tree;
  const TempDir& dir = tree.dir;
  makeDirs(dir / "view");
  auto mount = testing_support::ScratchMount::bind(dir / "src/a", dir / "view");
  if (!mount) GTEST_SKIP() << "cannot bind: " << std::strerror(errno);
  const OpenedEntry source = opened(dir / "src");
  const OpenedEntry inner = opened(dir / "src/a/b");
  bool within = false;
  // Probes with the plain paths first, so that a file system without file handles skips the test
  // instead of failing it.
  if (liesWithinOnItsFileSystem(inner.fd(), source.fd(), within) == EOPNOTSUPP)
    GTEST_SKIP() << "no file handles on this file system";

  Overlap overlap = Overlap::apart;
  // view shows src/a, so view/b is src/a/b and `new` would land inside the source, though no
  // directory above it by path is src.
  ASSERT_EQ(overlapOf(source, dir / "view/b/new", overlap), 0);
  EXPECT_STREQ(nameOf(overlap), nameOf(Overlap::destinationInsideSource));
  ASSERT_EQ(overlapOf(opened(dir / "view/b"), dir / "src", overlap), 0);
  EXPECT_STREQ(nameOf(overlap), nameOf(Overlap::sourceInsideDestination));

  const core::Fd view(::open((dir / "view").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(view);
  ASSERT_EQ(destinationOverlap(source.fd(), view.get(), "b", overlap), 0);
  EXPECT_STREQ(nameOf(overlap), nameOf(Overlap::destinationInsideSource));
}

// What keeps the place of the destination untold is the caller's errno,
// never an answer.
TEST(OverlapOf, AFailureIsAnErrnoNotAnAnswer) {
  Tree tree;
  const TempDir& dir = tree.dir;
  const OpenedEntry source = opened(dir / "src");
  // A component longer than a name may be: the path can't be walked.
  const std::string tooLong(300, 'x');
  Overlap overlap = Overlap::same;
  EXPECT_EQ(overlapOf(source, dir / (tooLong + "/new"), overlap), ENAMETOOLONG);
  EXPECT_STREQ(nameOf(overlap), nameOf(Overlap::apart));
  // A file on the way, even inside the source.
  overlap = Overlap::same;
  EXPECT_EQ(overlapOf(source, dir / "src/file/below", overlap), ENOTDIR);
  EXPECT_STREQ(nameOf(overlap), nameOf(Overlap::apart));
}

// The place once it exists, as the entry of its open parent, both ways,
// a link at the name followed.
TEST(OverlapAt, TellsBothWaysOfAnOpenPlace) {
  Tree tree;
  const TempDir& dir = tree.dir;
  struct Case {
    std::string source;
    std::string parent;
    std::string name;
    Overlap expected;
  };
  const Case cases[] = {
      {dir / "src", dir.path(), "src", Overlap::same},
      {dir / "src/a", dir.path(), "link", Overlap::same},
      {dir / "src", dir / "src", "new", Overlap::destinationInsideSource},
      {dir / "src", dir / "src/a", "b", Overlap::destinationInsideSource},
      {dir / "src", dir / "link", "new", Overlap::destinationInsideSource},
      {dir / "src", dir.path(), "link", Overlap::destinationInsideSource},
      {dir / "src/a/b", dir.path(), "src", Overlap::sourceInsideDestination},
      {dir / "src/a/b", dir.path(), "link", Overlap::sourceInsideDestination},
      {dir / "src", dir / "src", "..", Overlap::sourceInsideDestination},
      {dir / "src", dir / "src", ".", Overlap::same},
      {dir / "src", dir.path(), "other", Overlap::apart},
      {dir / "src", dir / "other", "new", Overlap::apart},
      {dir / "src/file", dir.path(), "src", Overlap::apart},
      {dir / "src", dir.path(), "lone", Overlap::apart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.parent + " / " + c.name);
    const OpenedEntry source = opened(c.source);
    const core::Fd parent(::open(c.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent) << std::strerror(errno);
    Overlap overlap = Overlap::same;
    ASSERT_EQ(overlapAt(source, parent.get(), c.name.c_str(), overlap), 0);
    EXPECT_STREQ(nameOf(overlap), nameOf(c.expected));
  }
}

}  // namespace
}  // namespace platform::fs
