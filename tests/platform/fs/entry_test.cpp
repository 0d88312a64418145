#include "fs/entry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/proc.h"
#include "fs/xattr.h"
#include "support/mounts.h"
#include "support/support.h"

namespace platform::fs {
namespace {

using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

FileIdentity identityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileIdentity::of(st);
}

// The identities of `path` and every directory above it, by path.
std::vector<FileIdentity> identitiesUp(std::string path) {
  std::vector<FileIdentity> out;
  for (;;) {
    out.push_back(identityOf(path));
    if (path == "/") return out;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The entry opened by a link is the object the link led to, and its
// descriptor keeps leading there after the link, and the object's own
// name, change.
TEST(OpenedEntry, HoldsTheObjectWhateverBecomesOfThePath) {
  TempDir dir;
  makeDirs(dir / "App.app/Contents");
  makeDirs(dir / "Other.app");
  ASSERT_EQ(::symlink("App.app", (dir / "Link.app").c_str()), 0);
  OpenedEntry entry;
  ASSERT_EQ(OpenedEntry::open(dir / "Link.app", entry), 0);
  EXPECT_TRUE(entry.isDirectory());
  EXPECT_EQ(entry.identity(), identityOf(dir / "App.app"));

  ASSERT_EQ(::unlink((dir / "Link.app").c_str()), 0);
  ASSERT_EQ(::symlink("Other.app", (dir / "Link.app").c_str()), 0);
  ASSERT_EQ(std::rename((dir / "App.app").c_str(), (dir / "Moved.app").c_str()), 0);
  const std::string held = platform::core::descriptorPath(entry.fd());
  EXPECT_EQ(identityOf(held), identityOf(dir / "Moved.app"));
  EXPECT_EQ(identityOf(held + "/Contents"), identityOf(dir / "Moved.app/Contents"));
}

TEST(OpenedEntry, MissingEmptyOrDanglingIsTheOpensError) {
  TempDir dir;
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  writeFile(dir / "file", "x");
  OpenedEntry entry;
  EXPECT_EQ(OpenedEntry::open("", entry), ENOENT);
  EXPECT_EQ(OpenedEntry::open(dir / "missing", entry), ENOENT);
  EXPECT_EQ(OpenedEntry::open(dir / "dangling", entry), ENOENT);
  EXPECT_EQ(OpenedEntry::open(dir / "file/inside", entry), ENOTDIR);
  ASSERT_EQ(OpenedEntry::open(dir / "file", entry), 0);
  EXPECT_FALSE(entry.isDirectory());
}

// The attributes of the object itself: a directory through a descriptor
// opened for reading (no /proc needed), anything else through /proc, or
// where /proc is not mounted as the entry it stands at now.
TEST(OpenedEntry, AttributesOfTheObjectItself) {
  TempDir dir;
  makeDirs(dir / "App.app");
  writeFile(dir / "file", "x");
  for (const std::string name : {"App.app", "file"}) {
    for (const bool proc : {true, false}) {
      SCOPED_TRACE(name + (proc ? " with /proc" : " without /proc"));
      testing_support::setXattr(dir / name, "user.com.apple.quarantine", "q");
      OpenedEntry entry;
      ASSERT_EQ(OpenedEntry::open(dir / name, entry), 0);
      std::optional<platform::core::ProcRootForTesting> noProc;
      if (!proc) noProc.emplace(dir / "no-proc");
      std::size_t size = 0;
      EXPECT_EQ(entry.attributeSize("com.apple.quarantine", size), 0);
      EXPECT_EQ(size, 1u);
      EXPECT_EQ(entry.removeAttribute("com.apple.quarantine"), 0);
      EXPECT_EQ(testing_support::getXattr(dir / name, "user.com.apple.quarantine"), std::nullopt);
      EXPECT_EQ(entry.attributeSize("com.apple.quarantine", size), ENOATTR);
      EXPECT_EQ(entry.removeAttribute("com.apple.quarantine"), ENOATTR);
    }
  }
}

// Where the opened object stands now: the path it was opened by with its
// links resolved, its directory and its name there, while the entry there
// is still that object; once another stands there, ESTALE, and without
// /proc its attributes can't be reached (nor another's touched).
TEST(OpenedEntry, ItIsLocatedAtItsPathWhileItStandsThere) {
  TempDir dir;
  writeFile(dir / "dl/file", "x");
  ASSERT_EQ(::symlink("dl", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "dl/to-file").c_str()), 0);
  OpenedEntry entry;
  ASSERT_EQ(OpenedEntry::open(dir / "link/to-file", entry), 0);
  OpenedEntry::Place place;
  ASSERT_EQ(entry.locate(place), 0);
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.path().c_str(), nullptr),
                                                         &std::free);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(place.path, std::string(real.get()) + "/dl/file");
  EXPECT_EQ(place.name, "file");
  struct stat st {};
  ASSERT_EQ(::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(platform::fs::FileIdentity::of(st) == entry.identity());

  ASSERT_EQ(::rename((dir / "dl/file").c_str(), (dir / "dl/moved").c_str()), 0);
  writeFile(dir / "dl/file", "another");
  testing_support::setXattr(dir / "dl/file", "user.com.apple.quarantine", "theirs");
  EXPECT_EQ(entry.locate(place), ESTALE);
  const platform::core::ProcRootForTesting noProc(dir / "no-proc");
  EXPECT_EQ(entry.removeAttribute("com.apple.quarantine"), ESTALE);
  EXPECT_EQ(testing_support::getXattr(dir / "dl/file", "user.com.apple.quarantine"), "theirs");
}

// A directory that may not be read (here: written and searched only) is
// reached through /proc instead, and its mark removed all the same.
TEST(OpenedEntry, AnUnreadableDirectoryIsReachedThroughProc) {
  TempDir dir;
  makeDirs(dir / "App.app");
  testing_support::setXattr(dir / "App.app", "user.com.apple.quarantine", "q");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "App.app").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod((dir / "App.app").c_str(), 0300), 0);
  const auto remove = [&] {
    OpenedEntry entry;
    if (OpenedEntry::open(dir / "App.app", entry) != 0) return 1;
    return entry.removeAttribute("com.apple.quarantine") == 0 ? 0 : 2;
  };
  EXPECT_EQ(root ? testing_support::asNobody(remove) : remove(), 0);
  ASSERT_EQ(::chmod((dir / "App.app").c_str(), 0700), 0);
  EXPECT_EQ(testing_support::getXattr(dir / "App.app", "user.com.apple.quarantine"), std::nullopt);
}

// With no descriptor left for the reading one, a directory is reached
// through /proc, which needs none.
TEST(OpenedEntry, NoDescriptorLeftIsReachedThroughProc) {
  TempDir dir;
  makeDirs(dir / "App.app");
  testing_support::setXattr(dir / "App.app", "user.com.apple.quarantine", "q");
  OpenedEntry entry;
  ASSERT_EQ(OpenedEntry::open(dir / "App.app", entry), 0);
  EXPECT_EQ(testing_support::inChild(testing_support::Scarce::descriptors, 0,
                                     [&] { return entry.removeAttribute("com.apple.quarantine"); }),
            0);
  EXPECT_EQ(testing_support::getXattr(dir / "App.app", "user.com.apple.quarantine"), std::nullopt);
}

TEST(DirectoryAncestry, ClimbsToTheRootThroughWhereTheDirectoryReallyIs) {
  TempDir dir;
  makeDirs(dir / "real/deep/er");
  ASSERT_EQ(::symlink("real/deep", (dir / "link").c_str()), 0);
  OpenedEntry entry;
  ASSERT_EQ(OpenedEntry::open(dir / "link/er", entry), 0);
  std::vector<FileIdentity> identities;
  ASSERT_EQ(directoryAncestry(entry.fd(), identities), 0);
  EXPECT_EQ(identities, identitiesUp(dir / "real/deep/er"));
}

// pathAncestry against the identities found by path: what exists of the
// path, and everything above the directory that holds it or will hold
// what is still to be made.
TEST(PathAncestry, TellsWhatExistsAndEverythingAboveIt) {
  TempDir dir;
  makeDirs(dir / "a/b");
  writeFile(dir / "a/file", "x");
  ASSERT_EQ(::symlink("a/b", (dir / "link").c_str()), 0);
  ASSERT_EQ(::chdir((dir / "a").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;             // the path's own object
    std::string deepestDir;  // the directory that holds it, or will hold what is to be made
    std::string object;      // what the path names, when it exists: the path itself if empty
  };
  const Case cases[] = {
      {dir / "a/b", true, dir / "a", ""},
      {dir / "a/b/", true, dir / "a", ""},
      {dir / "a/b/missing", false, dir / "a/b", ""},
      {dir / "a/b/missing/deeper/still", false, dir / "a/b", ""},
      {dir / "link/missing", false, dir / "a/b", ""},
      {dir / "link", true, dir.path(), ""},
      {dir / "a/./b/../b/x", false, dir / "a/b", ""},
      {"b/x", false, dir / "a/b", ""},
      {"x", false, dir / "a", ""},
      {"/", true, "/", ""},
      // A missing directory will be made: its ".." is where it is made.
      {dir / "a/new/../b", true, dir / "a", dir / "a/b"},
      {dir / "a/new/./deeper/../../b/", true, dir / "a", dir / "a/b"},
      {dir / "a/new/..", true, dir / "a", dir / "a"},
      {dir / "a/new/../..", true, dir.path(), dir.path()},
      {dir / "a/new/deeper/..", false, dir / "a", ""},
      {dir / "a/new/../new/x", false, dir / "a", ""},
      {"new/../b/x", false, dir / "a/b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathAncestry place;
    ASSERT_EQ(pathAncestry(c.path, place), 0);
    EXPECT_EQ(place.self.has_value(), c.exists);
    const std::string object = c.object.empty() ? c.path : c.object;
    if (c.exists && place.self) {
      EXPECT_EQ(*place.self, identityOf(object));
      struct stat st {};
      ASSERT_EQ(::fstat(place.object.get(), &st), 0);
      EXPECT_EQ(FileIdentity::of(st), identityOf(object));
    }
    EXPECT_EQ(place.ancestors, identitiesUp(c.deepestDir));
  }
  ASSERT_EQ(::chdir("/"), 0);
}

// A way that can't be gone is the errno that stops it, never a place:
// the parent step tells why. Nothing missing is made to look like that.
TEST(PathAncestry, AWayThatCantBeGoneIsItsErrno) {
  TempDir dir;
  makeDirs(dir / "a");
  writeFile(dir / "a/file", "x");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  const std::string tooLong(NAME_MAX + 1, 'x');
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir / "a/file/below", ENOTDIR},
      {dir / "a/file/../x", ENOTDIR},
      {dir / "loop/x", ELOOP},
      {dir / (tooLong + "/x"), ENAMETOOLONG},
      {dir / ("a/new/" + tooLong + "/x"), ENAMETOOLONG},
      {dir / ("a/new/" + tooLong), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathAncestry place;
    EXPECT_EQ(pathAncestry(c.path, place), c.error);
  }
}

// Inside, asked of the file system: plain nesting, and a directory deep in
// a tree shown elsewhere by a bind mount, which the climb through the
// mounts can't see.
TEST(LiesWithinOnItsFileSystem, FollowsTheFileSystemNotTheMounts) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  makeDirs(dir / "tree/a/b");
  makeDirs(dir / "other");
  makeDirs(dir / "view");
  auto mount = testing_support::ScratchMount::bind(dir / "tree/a", dir / "view");
  if (!mount) GTEST_SKIP() << "cannot bind: " << std::strerror(errno);
  const auto open = [](const std::string& path) {
    OpenedEntry entry;
    EXPECT_EQ(OpenedEntry::open(path, entry), 0) << path;
    return entry;
  };
  const OpenedEntry tree = open(dir / "tree");
  struct Case {
    std::string inner;
    bool within;
  };
  const Case cases[] = {
      {dir / "tree", true}, {dir / "tree/a/b", true}, {dir / "view/b", true},
      {dir / "view", true}, {dir / "other", false},   {dir.path(), false},
      {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    const OpenedEntry inner = open(c.inner);
    bool within = !c.within;
    const int error = liesWithinOnItsFileSystem(inner.fd(), tree.fd(), within);
    if (error == EOPNOTSUPP) GTEST_SKIP() << "no file handles on this file system";
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(within, c.within);
  }
  // The climb through the mounts alone does not see that view/b is inside.
  std::vector<FileIdentity> climb;
  ASSERT_EQ(directoryAncestry(open(dir / "view/b").fd(), climb), 0);
  EXPECT_EQ(std::find(climb.begin(), climb.end(), tree.identity()), climb.end());
}

}  // namespace
}  // namespace platform::fs
