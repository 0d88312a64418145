/*
 * Runs the file_manager calls for removing, creating, testing and copying on real trees in a
 * TempDir, and checks both the result and what is left on disk. Failures come back through an
 * ErrorSlot, which code() reduces to a number that tables of cases can compare. Removal gets the
 * hardest trees: closed directories, links leading out, an entry that can't be deleted and a
 * directory that must be kept. Tests that need root powers or the immutable flag skip themselves
 * with a reason where these are not to be had.
 */
#include "foundation/file_manager.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "fs/tree.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

namespace fm = platform::foundation::file_manager;
namespace fs = std::filesystem;
using testing_support::asNobody;
using testing_support::exists;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::writeFile;

// The errno in a slot, 0 for an empty one.
std::int64_t code(const platform::core::ErrorSlot& slot) {
  if (!slot) return 0;
  // An error from another domain could carry the same number by chance, so the domain is checked
  // before the number is trusted.
  EXPECT_EQ(slot->domain, platform::core::NSPOSIXErrorDomain);
  return slot->code;
}

// A tree with read-only and closed directories and links that lead out of
// it, beside an outside directory the links point to.
void buildTreeWithTraps(const std::string& root, const std::string& outside) {
  writeFile(outside + "/precious", "outside");
  writeFile(outside + "/dir/inner", "outside too");
  writeFile(root + "/file", "x");
  writeFile(root + "/ro/inner/file", "x", 0444);
  writeFile(root + "/closed/file", "x");
  // Files and links go in before any chmod below, since an ordinary user can't add entries to a
  // directory without write permission. A failed ASSERT returns from this helper alone and the
  // caller runs on.
  ASSERT_EQ(::symlink((outside + "/precious").c_str(), (root + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/ro/inner/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("../../../outside/dir", (root + "/closed/relative").c_str()), 0);
  ASSERT_EQ(::chmod((root + "/ro/inner").c_str(), 0555), 0);
  // The owner may list and enter it but not unlink from it, so removing inner takes a change of
  // mode first.
  ASSERT_EQ(::chmod((root + "/ro").c_str(), 0500), 0);
  // With no permission at all, an ordinary owner can't even list it before the mode is changed.
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0000), 0);
}

void expectOutsideIntact(const std::string& outside) {
  EXPECT_EQ(readFile(outside + "/precious"), "outside");
  EXPECT_EQ(readFile(outside + "/dir/inner"), "outside too");
}

TEST(FileManagerTest, RemovesATreeWithoutFollowingItsLinks) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  buildTreeWithTraps(root, tmp / "outside");
  platform::core::ErrorSlot error;
  EXPECT_TRUE(fm::removeItemAtPath(root, error));
  EXPECT_EQ(code(error), 0);
  EXPECT_FALSE(exists(root));
  expectOutsideIntact(tmp / "outside");
}

// Root passes over permission bits, so the closed directories are a real obstacle just when the
// removal runs as another user.
TEST(FileManagerTest, RemovesAReadOnlyTreeAsAnOrdinaryUser) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  TempDir tmp;
  // Lets the unprivileged child create entries in a directory it does not own.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string root = tmp / "tree";
  const std::string outside = tmp / "outside";
  // The tree is built by the same user that removes it, because changing a directory's mode takes
  // its owner or root.
  const int made = asNobody([&] {
    buildTreeWithTraps(root, outside);
    // Assertions that fail in the child are unknown to the parent, so they are carried over as its
    // result.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_EQ(made, 0);
  const int removed = asNobody([&] {
    platform::core::ErrorSlot error;
    // The errno itself is the child's result, so the parent can print its text; 0 is free to mean
    // success.
    return fm::removeItemAtPath(root, error) ? 0 : static_cast<int>(error->code);
  });
  EXPECT_EQ(removed, 0) << std::strerror(removed);
  EXPECT_FALSE(exists(root));
  expectOutsideIntact(outside);
}

TEST(FileManagerTest, RemovingALinkRemovesOnlyTheLink) {
  TempDir tmp;
  writeFile(tmp / "target/file", "kept");
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  platform::core::ErrorSlot error;
  EXPECT_TRUE(fm::removeItemAtPath(tmp / "link", error));
  EXPECT_EQ(code(error), 0);
  EXPECT_FALSE(exists(tmp / "link"));
  // The link leads to a directory, so a removal that followed it would have taken this file.
  EXPECT_EQ(readFile(tmp / "target/file"), "kept");
}

// A failure that stops at the path itself names the path as given.
TEST(FileManagerTest, RemovalFailuresLandInTheSlot) {
  TempDir tmp;
  // The paths are plain strings here; dir and file are made after the table and before the loop.
  const struct {
    const char* what;
    std::string path;
    int expected;
  } cases[] = {
      {"missing", tmp / "missing", ENOENT},
      {"empty path", "", ENOENT},
      {"a directory's own entry", tmp / "dir/.", EINVAL},
      {"under a file", tmp / "file/child", ENOTDIR},
  };
  makeDirs(tmp / "dir");
  writeFile(tmp / "dir/keep", "kept");
  writeFile(tmp / "file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::core::ErrorSlot error;
    EXPECT_FALSE(fm::removeItemAtPath(c.path, error));
    EXPECT_EQ(code(error), c.expected);
    // Keeps a wrongly empty slot from being dereferenced: the expectation above has reported it by
    // then and the loop goes on.
    if (error) {
      EXPECT_EQ(error->path, c.path);
    }
  }
  // For "dir/." the refusal has to come before anything inside is touched; emptying dir and then
  // failing with EINVAL would lose this file.
  EXPECT_EQ(readFile(tmp / "dir/keep"), "kept");
}

// A removal stopped by one entry deep inside names that entry, from the
// path as given down.
TEST(FileManagerTest, RemovalStoppedByOneEntryNamesIt) {
  TempDir tmp;
  writeFile(tmp / "sealed/Contents/Info.plist", "x");
  writeFile(tmp / "sealed/Contents/Resources/deep/stuck", "x");
  writeFile(tmp / "sealed/Contents/Resources/deep/other", "x");
  // An immutable file can't be unlinked even by root, which makes EPERM certain whoever runs the
  // test.
  if (auto why = testing_support::setImmutable(tmp / "sealed/Contents/Resources/deep/stuck"))
    GTEST_SKIP() << *why;
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"as it is", tmp / "sealed"},
      {"with a trailing slash", tmp / "sealed/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::core::ErrorSlot error;
    EXPECT_FALSE(fm::removeItemAtPath(c.path, error));
    EXPECT_EQ(code(error), EPERM);
    if (error) {
      // The name is joined without a doubled slash when the path was given as "sealed/".
      EXPECT_EQ(error->path, tmp / "sealed/Contents/Resources/deep/stuck");
    }
  }
  EXPECT_TRUE(exists(tmp / "sealed/Contents/Resources/deep/stuck"));
  // Survives both attempts although it could have been deleted. The fate of "other", beside the
  // stuck entry, is not checked.
  EXPECT_TRUE(exists(tmp / "sealed/Contents/Info.plist"));
}

// A removal that keeps a directory (an install's source) and meets it:
// fs::kKeptDirectoryMet, the error naming the kept directory from the path
// as given down (the path itself when it names the kept one), and nothing
// removed.
TEST(FileManagerTest, RemovalThatMeetsTheKeptDirectoryNamesItAndRemovesNothing) {
  TempDir tmp;
  writeFile(tmp / "App.app/Contents/Info.plist", "x");
  writeFile(tmp / "App.app/Contents/MacOS/App", "x");
  writeFile(tmp / "App.app/Contents/Plugins/P.app/Contents/Info.plist", "x");
  const struct {
    const char* what;
    std::string kept;
    std::string path;
    // The path the error must carry. For the kept directory itself that is the path as given, so
    // "App.app/" keeps its slash.
    std::string named;
  } cases[] = {
      {"inside", tmp / "App.app/Contents/Plugins/P.app", tmp / "App.app",
       tmp / "App.app/Contents/Plugins/P.app"},
      {"the path itself", tmp / "App.app", tmp / "App.app", tmp / "App.app"},
      {"the path itself, with a trailing slash", tmp / "App.app", tmp / "App.app/",
       tmp / "App.app/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::fs::OpenedEntry keep;
    // The kept directory is handed over as an opened object, not as text, so it is recognised
    // however the path to remove is spelled.
    ASSERT_EQ(platform::fs::OpenedEntry::open(c.kept, keep), 0);
    // One tree serves all the cases, so a removal that took anything would also spoil the cases
    // after it.
    const std::string before = testing_support::treeSnapshot(tmp / "App.app");
    platform::core::ErrorSlot error;
    EXPECT_FALSE(fm::removeItemAtPath(c.path, error, &keep));
    EXPECT_EQ(code(error), platform::fs::kKeptDirectoryMet);
    if (error) {
      EXPECT_EQ(error->path, c.named);
    }
    EXPECT_EQ(testing_support::treeSnapshot(tmp / "App.app"), before);
  }
}

TEST(FileManagerTest, CreatesDirectoriesLikeMkdirP) {
  TempDir tmp;
  makeDirs(tmp / "existing");
  writeFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("existing", (tmp / "link_to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("file", (tmp / "link_to_file").c_str()), 0);
  const struct {
    const char* what;
    std::string path;
    // When true, missing parents are made and an existing directory counts as success. When false
    // it acts like a single mkdir: an existing directory is EEXIST and a missing parent ENOENT.
    bool intermediates;
    int expected;
  } cases[] = {
      {"new with parents", tmp / "a/b//c/", true, 0},
      {"existing", tmp / "existing", true, 0},
      {"a link to a directory", tmp / "link_to_dir", true, 0},
      {"under a link to a directory", tmp / "link_to_dir/sub", true, 0},
      {"empty path", "", true, ENOENT},
      {"a file in the way", tmp / "file", true, EEXIST},
      {"a link to a file in the way", tmp / "link_to_file", true, EEXIST},
      {"a file as a parent", tmp / "file/sub", true, ENOTDIR},
      {"single, new", tmp / "single", false, 0},
      {"single, existing", tmp / "existing", false, EEXIST},
      {"single, parent missing", tmp / "missing/child", false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Success leaves the slot as it was.
    const platform::core::ErrorRef marker = platform::core::Error::posix(EXDEV);
    // The slot starts out filled with EXDEV, which no case expects, so a failure that forgot to
    // set the slot would show up as the wrong code.
    platform::core::ErrorSlot error = marker;
    const bool made = fm::createDirectoryAtPath(c.path, c.intermediates, error);
    EXPECT_EQ(made, c.expected == 0);
    if (c.expected == 0) {
      EXPECT_EQ(error, marker);
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      EXPECT_EQ(code(error), c.expected);
    }
  }
  // Made through link_to_dir/sub, so the new directory must have landed in the link's target.
  EXPECT_TRUE(fs::is_directory(tmp / "existing/sub"));
  EXPECT_EQ(readFile(tmp / "file"), "x");
}

TEST(FileManagerTest, NewDirectoriesTakeTheUmask) {
  TempDir tmp;
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t old = ::umask(027);
  platform::core::ErrorSlot error;
  fm::createDirectoryAtPath(tmp / "x/y", true, error);
  ::umask(old);
  ASSERT_EQ(code(error), 0);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "x/y").c_str(), &st), 0);
  // 0777 without the bits of 027 is 0750. The parent x, made on the way, must come out the same.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((tmp / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(FileManagerTest, FileExistsFollowsLinks) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  makeDirs(tmp / "dir");
  ASSERT_EQ(::symlink("dir", (tmp / "to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  const struct {
    std::string path;
    bool exists;
    // For paths where nothing exists this is true because that is the value the flag starts with;
    // the plain file shows that it is also set to false.
    bool directory;
  } cases[] = {
      {tmp / "file", true, false},     {tmp / "dir", true, true},      {tmp / "to_dir", true, true},
      {tmp / "dangling", false, true}, {tmp / "missing", false, true}, {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fm::fileExistsAtPath(c.path), c.exists);
    bool isDirectory = true;  // left alone when nothing exists
    EXPECT_EQ(fm::fileExistsAtPath(c.path, isDirectory), c.exists);
    EXPECT_EQ(isDirectory, c.directory);
  }
}

TEST(FileManagerTest, CopiesAnItemOnlyWhereNothingIs) {
  TempDir tmp;
  writeFile(tmp / "src/file", "contents", 0640);
  ::setxattr((tmp / "src/file").c_str(), "user.kept", "v", 1, 0);
  ASSERT_EQ(::symlink("file", (tmp / "src/link").c_str()), 0);
  platform::core::ErrorSlot error;
  EXPECT_TRUE(fm::copyItemAtPath(tmp / "src", tmp / "copy", error));
  EXPECT_EQ(code(error), 0);
  EXPECT_EQ(readFile(tmp / "copy/file"), "contents");
  EXPECT_EQ(testing_support::getXattr(tmp / "copy/file", "user.kept"), "v");
  // The copied link holds the same text and is not replaced by the contents of the file it leads
  // to.
  EXPECT_EQ(fs::read_symlink(tmp / "copy/link"), "file");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "copy/file").c_str(), &st), 0);
  // The mode comes from the source, not from a default for new files.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  writeFile(tmp / "taken", "old");
  // A check that follows links would find nothing at this name, so the copy has to look at the
  // link itself to refuse with EEXIST.
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  const struct {
    const char* what;
    std::string from;
    std::string to;
    int expected;
  } cases[] = {
      {"onto a file", tmp / "src/file", tmp / "taken", EEXIST},
      {"onto a directory", tmp / "src/file", tmp / "copy", EEXIST},
      {"onto a dangling link", tmp / "src/file", tmp / "dangling", EEXIST},
      {"from nothing", tmp / "missing", tmp / "new", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::core::ErrorSlot slot;
    EXPECT_FALSE(fm::copyItemAtPath(c.from, c.to, slot));
    EXPECT_EQ(code(slot), c.expected);
  }
  EXPECT_EQ(readFile(tmp / "taken"), "old");
  EXPECT_EQ(fs::read_symlink(tmp / "dangling"), "nowhere");
  // A copy whose source is missing must not leave an empty destination behind.
  EXPECT_FALSE(exists(tmp / "new"));
}

}  // namespace
