// The tool on file systems of the test's own, and access times. XFS's
// driver lists a file's ACLs a second time, as trusted.SGI_ACL_FILE and
// trusted.SGI_ACL_DEFAULT; a copy carries the ACLs as the POSIX ones only,
// so a copy to XFS has the source's ACLs and a copy to ext4 no SGI name.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/access_times.h"
#include "support/loop_image.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::Field;

using testing_support::accessTime;
using testing_support::ageAccessTime;
using testing_support::enterPrivateMountNamespace;
using testing_support::FileSystemKind;
using testing_support::getXattr;
using testing_support::kOldAccessTime;
using testing_support::LoopImage;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::missingRootPowers;
using testing_support::readsMoveAccessTimes;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::timeText;
using testing_support::treeSnapshot;
using testing_support::writeFile;

constexpr char kIdentifier[] = "com.example.app";
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

std::string join(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

// The entries of the tree at `root`: paths relative to it, "" for the root
// itself, sorted. Links are not followed.
std::vector<std::string> entriesOf(const std::string& root) {
  std::vector<std::string> entries{""};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool isXfsName(const std::string& name) { return name.starts_with("trusted.SGI_"); }

// Whether the copy at `copy`, on a file system of kind `kind`, is the tree
// at `source` entry for entry: the same entries, each with the source's
// type, mode, owner, group and modification time, and exactly the source's
// extended attributes by name and value, the POSIX ACLs among them (or
// their absence). On XFS the driver derives the trusted.SGI_ACL_* names
// from the ACLs, so they equal the source's; elsewhere no trusted.SGI_*
// name may exist at all.
void expectCopiedExactly(const std::string& source, const std::string& copy, FileSystemKind kind) {
  testing_support::DescribeOptions options;
  options.fields = Field::kind | Field::mode | Field::owner | Field::modifyTime | Field::attributes;
  const testing_support::TreeDescription actual = testing_support::describeTree(copy, options);
  if (kind != FileSystemKind::xfs) options.skipAttribute = isXfsName;
  testing_support::expectSameTree(testing_support::describeTree(source, options), actual);
}

// Sets ACL entries on `path` with setfacl.
void setAcl(const std::string& path, const std::string& entries) {
  ASSERT_EQ(shell("setfacl -m '" + entries + "' '" + path + "'"), 0) << entries << " on " << path;
}

// A downloaded bundle at `source` with ACLs of every kind a copy must keep
// apart:
//   Contents/Shared/              a default ACL naming a user and a group
//   Contents/Shared/bare.txt      made in it, its inherited ACL removed: none
//   Contents/Shared/kept.txt      keeps the ACL it inherited
//   Contents/Shared/Nested/       inherited an access and a default ACL
//   Contents/Resources/acl.txt    an access ACL of its own, another owner
// and user attributes on the root, a directory and files.
void makeAclSource(const std::string& source) {
  makeBundle(source, kIdentifier);
  writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink("MacOS/Foo", (source + "/Contents/current").c_str()), 0);
  const std::string shared = source + "/Contents/Shared";
  makeDirs(shared, 0750);
  ASSERT_NO_FATAL_FAILURE(setAcl(shared, "d:u:65534:rwx,d:g:65534:r-x"));
  const std::string bare = shared + "/bare.txt";
  writeFile(bare, "bare", 0640);
  ASSERT_EQ(shell("setfacl -b '" + bare + "'"), 0);
  writeFile(shared + "/kept.txt", "kept", 0640);
  makeDirs(shared + "/Nested", 0755);
  writeFile(shared + "/Nested/deep.txt", "deep", 0644);
  const std::string own = source + "/Contents/Resources/acl.txt";
  writeFile(own, "own", 0640);
  ASSERT_EQ(::lchown(own.c_str(), 1234, 5678), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(setAcl(own, "u:65534:r--,g:65534:rw-"));
  setXattr(source, "user.com.example.root", "root");
  setXattr(shared, "user.com.example.dir", "dir");
  setXattr(bare, "user.com.example.note", std::string("bin\0ary", 7));
  setXattr(own, "user.com.example.note", "own");

  // The set-up is what the copy is judged by.
  ASSERT_TRUE(getXattr(shared, kDefaultAcl));
  ASSERT_FALSE(getXattr(bare, kAccessAcl));
  ASSERT_TRUE(getXattr(shared + "/kept.txt", kAccessAcl));
  ASSERT_TRUE(getXattr(shared + "/Nested", kDefaultAcl));
  ASSERT_TRUE(getXattr(own, kAccessAcl));
}

// An installed copy of the same application at `destination`, with ACLs
// and entries the source lacks.
void makeInstalledCopy(const std::string& destination) {
  makeBundle(destination, kIdentifier);
  const std::string shared = destination + "/Contents/Shared";
  makeDirs(shared, 0777);
  ASSERT_NO_FATAL_FAILURE(setAcl(shared, "d:u:1:rwx,u:1:rwx"));
  writeFile(shared + "/bare.txt", "old bare");
  writeFile(destination + "/Contents/Old.txt", "old");
  setXattr(destination, "user.com.example.old", "old");
}

enum class Install { fresh, overTheSameApplication };

struct CopyRow {
  const char* name;
  FileSystemKind to;
  Install install;
};

constexpr CopyRow kCopyRows[] = {
    {"XFS to XFS", FileSystemKind::xfs, Install::fresh},
    {"XFS to ext4", FileSystemKind::ext4, Install::fresh},
    {"XFS to XFS over the same application", FileSystemKind::xfs, Install::overTheSameApplication},
};

// An XFS and an ext4 image, mounted in a mount namespace of the test's own.
class FileSystemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missingRootPowers()) GTEST_SKIP() << *why;
    if (!enterPrivateMountNamespace()) {
      GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
    }
    std::string why;
    if (auto xfs = LoopImage::make(FileSystemKind::xfs, dir / "xfs.img", dir / "xfs", why)) {
      xfs_.emplace(std::move(*xfs));
    } else {
      GTEST_SKIP() << "no XFS image: " << why;
    }
    if (auto ext4 = LoopImage::make(FileSystemKind::ext4, dir / "ext4.img", dir / "ext4", why)) {
      ext4_.emplace(std::move(*ext4));
    } else {
      GTEST_SKIP() << "no ext4 image: " << why;
    }
  }

  const LoopImage& on(FileSystemKind kind) const {
    return kind == FileSystemKind::xfs ? *xfs_ : *ext4_;
  }

  TempDir dir;
  std::optional<LoopImage> xfs_;  // after `dir`: unmounted before it goes
  std::optional<LoopImage> ext4_;
};

TEST_F(FileSystemsTest, CopiesFromXfsCarryExactlyTheSourcesAclsAndNoXfsNames) {
  const std::string source = *xfs_ / "dl/Foo.app";
  ASSERT_NO_FATAL_FAILURE(makeAclSource(source));
  const std::string before = treeSnapshot(source);

  for (std::size_t i = 0; i < std::size(kCopyRows); ++i) {
    const CopyRow& row = kCopyRows[i];
    SCOPED_TRACE(row.name);
    const std::string destination = on(row.to) / ("Applications" + std::to_string(i) + "/Foo.app");
    if (row.install == Install::overTheSameApplication) {
      ASSERT_NO_FATAL_FAILURE(makeInstalledCopy(destination));
    }
    const RunResult result = runTool({source, destination});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expectCopiedExactly(source, destination, row.to);
    EXPECT_FALSE(getXattr(destination + "/Contents/Shared/bare.txt", kAccessAcl))
        << "the file without an ACL has one in the copy";
  }
  EXPECT_EQ(treeSnapshot(source), before);
}

// ---- holes ----

// A sparse file whose attribute storage counts in its st_blocks as much
// as its holes, so that by its blocks alone it would look whole. Offsets
// and sizes are in blocks of the file system (st_blksize).
struct HoleCase {
  const char* name;
  FileSystemKind kind;
  std::vector<std::string> mkfsOptions;
  std::vector<std::pair<int, int>> data;  // regions as (first block, count)
  int blocks;                             // the file's size
  std::size_t valueBlocks;                // the attribute value's size
};

TEST(HolesTest, ASparseFileWhoseAttributesTakeBlocksKeepsItsHoles) {
  if (const auto why = missingRootPowers()) GTEST_SKIP() << *why;
  if (!enterPrivateMountNamespace()) {
    GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  }
  const HoleCase cases[] = {
      // A value too large for the inode takes an ext4 block of its own,
      // which hides one hole.
      {"ext4, one hole and an attribute block", FileSystemKind::ext4, {}, {{1, 2}}, 3, 0},
      // With ea_inode a value larger than a block has an inode of its
      // own, whose blocks count in the file's.
      {"ext4 with ea_inode, leading, middle and trailing holes",
       FileSystemKind::ext4,
       {"-O", "ea_inode"},
       {{1, 1}, {3, 1}},
       6,
       8},
      // XFS keeps a large value in blocks of the file's attribute fork.
      {"XFS, leading, middle and trailing holes", FileSystemKind::xfs, {}, {{1, 1}, {3, 1}}, 6, 8},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const HoleCase& row = cases[i];
    SCOPED_TRACE(row.name);
    const TempDir dir;
    std::string why;
    const auto image = LoopImage::make(row.kind, dir / "fs.img", dir / "fs", why, row.mkfsOptions);
    if (!image) {
      std::cout << "[ SKIPPED  ] " << row.name << ": " << why << std::endl;
      continue;
    }
    const std::string source = *image / "dl/Foo.app";
    makeBundle(source, kIdentifier);
    const std::string file = source + "/Contents/sparse.db";
    {
      struct stat fs {};
      ASSERT_EQ(::stat(source.c_str(), &fs), 0);
      const off_t block = fs.st_blksize;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      for (const auto& [first, count] : row.data) {
        const std::string bytes(static_cast<std::size_t>(count * block),
                                static_cast<char>('a' + first));
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), first * block),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_EQ(::ftruncate(fd, row.blocks * block), 0);
      ::close(fd);
      // A block of its own on ext4 (a few hundred bytes more than the
      // inode holds), else larger than a block.
      const std::size_t value =
          row.valueBlocks == 0 ? 600 : row.valueBlocks * static_cast<std::size_t>(block);
      setXattr(file, "user.com.example.large", std::string(value, 'v'));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The set-up is what the copy is judged by.
    ASSERT_GE(st.st_blocks * 512, st.st_size) << "the file looks sparse by its blocks";
    ASSERT_EQ(testing_support::dataMap(file).size(), row.data.size()) << "no holes kept";

    const std::string destination = *image / "Applications/Foo.app";
    const RunResult result = runTool({source, destination});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string copy = destination + "/Contents/sparse.db";
    EXPECT_EQ(testing_support::dataMap(copy), testing_support::dataMap(file));
    EXPECT_TRUE(testing_support::readFile(copy) == testing_support::readFile(file))
        << "other bytes";
    EXPECT_EQ(getXattr(copy, "user.com.example.large"), getXattr(file, "user.com.example.large"));
  }
}

// ---- access times ----

// The copy reads every file of the source, both names of a hard-linked
// file among them: no read moves an access time, so the source keeps every
// one to the nanosecond, and each copy carries its source's, the copy made
// from the name read second too.
TEST(AccessTimesTest, HardLinkedFileKeepsItsAccessTimeInTheSourceAndInBothCopies) {
  const TempDir dir;
  if (!readsMoveAccessTimes(dir.path())) GTEST_SKIP() << "reads move no access time on this mount";
  const std::string source = dir / "dl/Foo.app";
  makeBundle(source, kIdentifier);
  const std::string first = "Contents/Resources/shared.dat";
  const std::string second = "Contents/MacOS/shared.dat";
  writeFile(join(source, first), std::string(100000, 'h'));
  makeDirs(source + "/Contents/MacOS");
  ASSERT_EQ(::link(join(source, first).c_str(), join(source, second).c_str()), 0)
      << std::strerror(errno);
  writeFile(source + "/Contents/Resources/plain.dat", "plain");
  const std::vector<std::string> entries = entriesOf(source);
  for (const std::string& entry : entries) ageAccessTime(join(source, entry));

  const std::string destination = dir / "Applications/Foo.app";
  const RunResult result = runTool({source, destination});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const std::string& entry : entries) {
    SCOPED_TRACE("entry \"" + entry + "\"");
    EXPECT_EQ(timeText(accessTime(join(source, entry))), timeText(kOldAccessTime))
        << "in the source";
    EXPECT_EQ(timeText(accessTime(join(destination, entry))), timeText(kOldAccessTime))
        << "in the copy";
  }
  struct stat a {
  }, b{};
  ASSERT_EQ(::lstat(join(destination, first).c_str(), &a), 0);
  ASSERT_EQ(::lstat(join(destination, second).c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino) << "the two names are copied as separate files";
}

}  // namespace
