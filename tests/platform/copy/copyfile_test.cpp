/*
 * Runs copyfile() over trees built in temporary directories and checks what it returns, which
 * events it reports and what it leaves at the destination. A typical test builds a source, stamps
 * its times, describes it, copies it through runCopy and compares the copy with that description.
 * The order matters: a write after the stamping would move the times again, and the description
 * has to come before the copy, whose reads can move access times. A Recorder collects the events,
 * and its answer function lets a test skip, quit or throw at a chosen one. Tests that need root's
 * powers or mounts of their own skip themselves where these are missing.
 */
#include "copy/copyfile.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/copy/events.h"
#include "support/access_times.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using namespace platform::copy;
namespace fs = std::filesystem;
using namespace copy_events;
using testing_support::asNobody;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::ScratchMount;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::size_t MiB = std::size_t{1} << 20;

// ---- describing trees ----

using testing_support::describeEntry;
using testing_support::DescribeOptions;
using testing_support::describeTree;
using testing_support::expectSameTree;
using testing_support::Field;
using testing_support::TreeDescription;

// Gives every item under `root` its own access and modification times, to
// the nanosecond. The access times lie in the future, so that reading the
// source (relatime) leaves them as they are.
void stampTimes(const std::string& root) {
  const std::time_t now = std::time(nullptr);
  // The root is put in by hand because the iterator yields only what lies below it. The paths are
  // gathered before the first stamp, so that the walk's own directory reads are over by then.
  std::vector<std::string> paths{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  long i = 0;
  for (const std::string& path : paths) {
    ++i;
    // The first item gets an access time three days and one second ahead with 7919 ns, and the
    // modification time 1000003600 s with 999999998 ns. The remainder keeps the nanoseconds below
    // 1000000000, the limit utimensat accepts. Distinct values show when two items' times are
    // mixed up or cut to whole seconds.
    const struct timespec times[2] = {{now + 3 * 86400 + i, (i * 7919) % 1000000000},
                                      {1000000000 + i * 3600, 999999999 - i}};
    // Without AT_SYMLINK_NOFOLLOW a link's target would be stamped in its place, and a dangling
    // link would fail with ENOENT. The assertion leaves this helper only; the calling test goes
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

// The generator's sequence is fixed by the C++ standard, so a size and a seed give the same bytes
// on each run and a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// ---- the tree with every kind of metadata ----

void buildRichTree(const std::string& root) {
  makeDirs(root);
  writeFile(root + "/plain", "plain contents\n", 0644);
  writeFile(root + "/empty", "", 0600);
  writeFile(root + "/none", "no permissions", 0000);
  writeFile(root + "/setuid", "#!/bin/sh\n", 0755);
  must(::chown((root + "/setuid").c_str(), 1234, 5678), "chown");
  // The special bits go on after the chown, because Linux clears setuid and setgid when an
  // executable file changes its owner.
  must(::chmod((root + "/setuid").c_str(), 04755), "chmod");
  writeFile(root + "/setgid", "#!/bin/sh\n", 0711);
  must(::chown((root + "/setgid").c_str(), 0, 4321), "chown");
  must(::chmod((root + "/setgid").c_str(), 02711), "chmod");
  makeDirs(root + "/sticky");
  must(::chmod((root + "/sticky").c_str(), 01777), "chmod");
  testing_support::setXattr(root + "/sticky", "user.dir", "on a directory");

  // Attributes: empty, binary with NUL bytes, several KiB; on a read-only file.
  writeFile(root + "/attrs", "with attributes", 0444);
  testing_support::setXattr(root + "/attrs", "user.empty", "");
  // The length is given because the value begins with a NUL byte; as a C string it would be empty.
  testing_support::setXattr(root + "/attrs", "user.binary", std::string("\0\1\0\xff\xfe", 5));
  testing_support::setXattr(root + "/attrs", "user.large",
                            randomBytes(3000, 7));  // ext4: one block
  testing_support::setXattr(root + "/attrs", "trusted.other", "namespace");

  // POSIX ACLs, with special bits that must survive them.
  writeFile(root + "/acl_file", "acl", 0640);
  ASSERT_EQ(shell("setfacl -m u:4000:rw-,g:4001:r-- '" + root + "/acl_file'"), 0);
  must(::chown((root + "/acl_file").c_str(), 1234, 5678), "chown");
  // On a file with an ACL the group digit of chmod sets the mask. Here 5 makes the mask r-x, so
  // user 4000's rw- entry is in effect r-- while the entry itself stays rw-. A copy has to carry
  // over the entry and the mask, not just the resulting rights.
  must(::chmod((root + "/acl_file").c_str(), 06750), "chmod");
  makeDirs(root + "/acl_dir");
  // The first call sets the directory's own ACL, the second the default one that new entries
  // inherit. A copy needs both, and they are stored apart.
  ASSERT_EQ(shell("setfacl -m u:4000:rwx '" + root +
                  "/acl_dir' && setfacl -d -m u:4002:r-x,g::r-x '" + root + "/acl_dir'"),
            0);
  must(::chmod((root + "/acl_dir").c_str(), 03775), "chmod");
  // Made after the default ACL is set, this file gets entries from its directory that no call here
  // gives it directly.
  writeFile(root + "/acl_dir/inside", "inherits", 0644);

  // Read-only and private directories with contents.
  writeFile(root + "/ro_dir/inside", "in a read-only directory", 0644);
  writeFile(root + "/ro_dir/sub/deeper", "deeper", 0400);
  // The contents go in before the modes are narrowed. A copy has the same task: fill a directory
  // whose final mode forbids writing, then give it that mode.
  must(::chmod((root + "/ro_dir/sub").c_str(), 0500), "chmod");
  must(::chmod((root + "/ro_dir").c_str(), 0555), "chmod");
  writeFile(root + "/private/secret", "secret", 0600);
  must(::chown((root + "/private/secret").c_str(), 1001, 1001), "chown");
  must(::chown((root + "/private").c_str(), 1001, 1001), "chown");
  must(::chmod((root + "/private").c_str(), 0700), "chmod");

  // Links as links.
  must(::symlink("plain", (root + "/relative").c_str()), "symlink");
  must(::symlink("/etc/hostname", (root + "/absolute").c_str()), "symlink");
  must(::symlink("no/such/target", (root + "/dangling").c_str()), "symlink");
  must(::symlink("../plain", (root + "/sticky/up").c_str()), "symlink");
  // lchown and lsetxattr act on the link itself. The attribute is a trusted.* one because Linux
  // allows no user.* attributes on symbolic links.
  must(::lchown((root + "/dangling").c_str(), 4242, 4343), "lchown");
  must(::lsetxattr((root + "/relative").c_str(), "trusted.link", "on a link", 9, 0), "lsetxattr");

  // Names that are not plain words.
  writeFile(root + "/with space", "space", 0644);
  writeFile(root + "/new\nline", "newline", 0644);
  // These bytes form no valid UTF-8, so a copy that decoded or converted names would lose this
  // file.
  writeFile(root + "/\xff\xfe\x80 not utf-8", "bytes", 0644);
  writeFile(root + "/dir with space/\tand tab", "tab", 0644);

  must(::mkfifo((root + "/fifo").c_str(), 0640), "mkfifo");
  must(::chown((root + "/fifo").c_str(), 77, 88), "chown");
}

TEST(CopyfileTest, KeepsContentsAndEveryPieceOfMetadata) {
  // The tree holds foreign owners and trusted.* attributes, which an ordinary user can't set, so
  // the test is skipped without root's powers.
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  TempDir tmp;
  const std::string src = tmp / "src";
  buildRichTree(src);
  stampTimes(src);
  const TreeDescription before = describeTree(src);

  Recorder recorder;
  const Result result = runCopy(src, tmp / "dst", &recorder);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  // Each error event becomes a failure of its own that names the item, which says more than the
  // differences between the trees would.
  for (const Event& e : recorder.errors()) ADD_FAILURE() << show(e);

  expectSameTree(before, describeTree(tmp / "dst"));
}

TEST(CopyfileTest, MergesIntoAnExistingTreeAndReplacesWhatStandsInTheWay) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  TempDir tmp;
  const std::string src = tmp / "src";
  buildRichTree(src);
  stampTimes(src);
  const TreeDescription before = describeTree(src);
  // An older copy: other contents, modes and owners, and an extra file.
  const std::string dst = tmp / "dst";
  // The old text is longer than the new one, so a copy that overwrote the file without cutting it
  // short would leave the old tail behind.
  writeFile(dst + "/plain", "old and longer contents\n", 0600);
  writeFile(dst + "/setuid", "old", 0644);
  writeFile(dst + "/ro_dir/inside", "old", 0644);
  writeFile(dst + "/extra", "not in the source", 0644);
  // Links and files meet here in both ways: a link that points elsewhere where the source has
  // another link, and below it a plain file where the source has a dangling link.
  must(::symlink("elsewhere", (dst + "/relative").c_str()), "symlink");
  writeFile(dst + "/dangling", "a file where a link goes", 0644);
  must(::chown(dst.c_str(), 99, 99), "chown");

  Recorder recorder;
  const Result result = runCopy(src, dst, &recorder);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  for (const Event& e : recorder.errors()) ADD_FAILURE() << show(e);

  EXPECT_EQ(readFile(dst + "/extra"), "not in the source");
  TreeDescription after = describeTree(dst);
  // The extra file has to survive the merge, which is checked above. It is then taken out of the
  // description, so that the rest can be compared with the source exactly.
  after.erase("extra");
  expectSameTree(before, after);
}

// ---- attributes of a merge ----

// Names /etc/xattr.conf marks to skip: never copied, never removed.
constexpr const char* kSkippedNames[] = {"user.Beagle.index", "trusted.SGI_MAC_FILE"};

// Serves as the filter of describeTree below, so that the names the copy leaves alone don't count
// as differences between the two trees.
bool isSkippedName(const std::string& name) {
  return std::find_if(std::begin(kSkippedNames), std::end(kSkippedNames), [&](const char* skipped) {
           return name == skipped;
         }) != std::end(kSkippedNames);
}

struct MergeDepthCase {
  const char* name;
  const char* merged;  // the deepest directory that stands at the destination already
};

// The source's directories, each with attributes of its own.
constexpr const char* kMergeDirectories[] = {".", "Contents", "Contents/Resources",
                                             "Contents/Resources/en.lproj",
                                             "Contents/Resources/en.lproj/Nested"};

// A directory the copy merges onto, at any depth, ends with exactly the
// source directory's attributes: those the source lacks are removed
// (user.* and trusted.* alike), those it has take its values, and the
// names the copy skips stay as they were. A file that stood there is made
// anew with the source's alone.
TEST(CopyfileTest, MergedDirectoriesEndWithExactlyTheSourcesAttributes) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  const MergeDepthCase cases[] = {
      {"the root", "."},
      {"one level down", "Contents"},
      {"deep", "Contents/Resources/en.lproj/Nested"},
  };
  for (const MergeDepthCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    // Parents stand before their children in the list, so the loop that builds the destination can
    // stop at any entry and still have an unbroken chain of directories.
    for (const char* relative : kMergeDirectories) {
      const std::string dir = src + "/" + relative;
      makeDirs(dir);
      // The value names the directory it belongs to, so attributes that land on the wrong level
      // show up as a difference.
      testing_support::setXattr(dir, "user.kept", std::string("new in ") + relative);
      testing_support::setXattr(dir, "trusted.kept", "new");
    }
    writeFile(src + "/Contents/Resources/en.lproj/Nested/file", "new", 0644);
    testing_support::setXattr(src + "/Contents/Resources/en.lproj/Nested/file", "user.kept", "new");
    // The destination: the directories down to `merged`, each with old
    // values, names the source lacks and names the copy skips.
    std::vector<std::string> merged;
    for (const char* relative : kMergeDirectories) {
      merged.push_back(relative);
      const std::string dir = dst + "/" + relative;
      makeDirs(dir);
      testing_support::setXattr(dir, "user.kept", "old");
      testing_support::setXattr(dir, "user.extra", "old");
      testing_support::setXattr(dir, "user.com.apple.quarantine", "0083;old");
      testing_support::setXattr(dir, "trusted.extra", "old");
      for (const char* skipped : kSkippedNames) testing_support::setXattr(dir, skipped, "skipped");
      // With "Contents" as the merged directory, the loop makes the destination's root and
      // Contents and stops; the three levels below are left for the copy to make.
      if (std::string(relative) == row.merged) break;
    }
    // Only the row that merges down to the deepest directory has a place for an old file. Its
    // user.extra must be gone afterwards, because the file is made anew and not merged.
    if (std::string(row.merged) == kMergeDirectories[std::size(kMergeDirectories) - 1]) {
      writeFile(dst + "/Contents/Resources/en.lproj/Nested/file", "old", 0644);
      testing_support::setXattr(dst + "/Contents/Resources/en.lproj/Nested/file", "user.extra",
                                "old");
    }

    Recorder recorder;
    const Result result = runCopy(src, dst, &recorder);
    ASSERT_EQ(result.status, 0) << std::strerror(result.error);
    for (const Event& e : recorder.errors()) ADD_FAILURE() << show(e);

    // Only attributes are compared here; the other metadata of a merge is covered by the test that
    // merges the rich tree.
    DescribeOptions options;
    options.fields = Field::attributes;
    options.skipAttribute = isSkippedName;
    expectSameTree(describeTree(src, options), describeTree(dst, options));
    // The description leaves the skipped names out, so they are looked up one by one on the
    // directories that stood there before the copy.
    for (const std::string& relative : merged) {
      for (const char* skipped : kSkippedNames) {
        EXPECT_EQ(testing_support::getXattr(dst + "/" + relative, skipped), "skipped")
            << skipped << " on " << relative;
      }
    }
  }
}

// An attribute of a directory merged onto that may not be removed (a
// security.* name, for a caller without privilege) is an error event for
// the directory's attributes; the others are removed all the same and the
// source's copied, and the copy fails with the event's errno.
TEST(CopyfileTest, AnAttributeThatMayNotBeRemovedIsAnErrorEvent) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  TempDir tmp;
  // The copy runs as another user, who needs search permission on the temporary directory to reach
  // the paths below it.
  must(::chmod(tmp.path().c_str(), 0755), "chmod");
  const std::string src = tmp / "src";
  const std::string dst = tmp / "dst";
  makeDirs(src);
  testing_support::setXattr(src, "user.kept", "new");
  makeDirs(dst);
  testing_support::setXattr(dst, "user.extra", "old");
  testing_support::setXattr(dst, "security.com.example", "root's");
  // Owning the destination lets the unprivileged user change its user.* attributes and its mode.
  // The security.* name is still out of reach, as removing it takes a privilege and not ownership.
  must(::chown(dst.c_str(), 65534, 65534), "chown");

  // The child's answer: the copy's errno when its one error event is the
  // attributes' with EPERM, else 200.
  const int status = asNobody([&] {
    Recorder recorder;
    const Result result = runCopy(src, dst, &recorder);
    const std::vector<Event> errors = recorder.errors();
    // The single event must carry the attribute kind, EPERM and the directory's own path. A second
    // error event or one for another item turns the answer into 200, which is no errno Linux uses.
    const bool oneEvent = errors.size() == 1 && errors[0].what == COPYFILE_COPY_XATTR &&
                          errors[0].error == EPERM && errors[0].dst == dst;
    return oneEvent ? result.error : 200;
  });
  EXPECT_EQ(status, EPERM) << "the copy's errno, or 200 for other error events";
  EXPECT_EQ(testing_support::getXattr(dst, "security.com.example"), "root's");
  // user.extra is gone although the security.* name could not be removed: one refusal must not
  // stop the work on the other attributes.
  EXPECT_EQ(testing_support::getXattr(dst, "user.extra"), std::nullopt);
  EXPECT_EQ(testing_support::getXattr(dst, "user.kept"), "new");
}

// ---- contents ----

class ContentsTest : public ::testing::TestWithParam<std::size_t> {};

// Copies one file of the given size and checks its bytes, then the data events: their counts must
// rise strictly, by at most 16 MiB at a time, and end at the file's size.
TEST_P(ContentsTest, CopiesBytesExactlyWithProgress) {
  const std::size_t size = GetParam();
  TempDir tmp;
  const std::string data = randomBytes(size, static_cast<unsigned>(size));
  writeFile(tmp / "src", data);

  Recorder recorder;
  const Result result = runCopy(tmp / "src", tmp / "dst", &recorder);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  const std::string copy = readFile(tmp / "dst");
  // The strings are compared inside EXPECT_TRUE, so that a failure prints two sizes and not
  // megabytes of random bytes.
  EXPECT_TRUE(copy == data) << "copy of " << size << " bytes has " << copy.size();

  std::vector<std::int64_t> progress;
  for (const Event& e : recorder.events) {
    if (e.what == COPYFILE_COPY_DATA) {
      EXPECT_EQ(e.stage, COPYFILE_PROGRESS) << show(e);
      progress.push_back(e.copied);
    }
  }
  // An empty file has no data to report, so it must give no progress event at all, not one with a
  // count of 0.
  if (size == 0) {
    EXPECT_TRUE(progress.empty());
    return;
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<std::int64_t>(size));
  std::int64_t previous = 0;
  for (const std::int64_t copied : progress) {
    EXPECT_GT(copied, previous);
    // The bound makes the largest size, 20 MiB and 7 bytes, report at least twice.
    EXPECT_LE(copied - previous, static_cast<std::int64_t>(16 * MiB)) << "one event per chunk";
    previous = copied;
  }
}

// The sizes include none, one byte, both sides of 4096, one byte above 64 KiB and two that end a
// few bytes past a whole MiB. The generated names, such as bytes_8388611, keep to letters, digits
// and underscores, as GoogleTest asks.
INSTANTIATE_TEST_SUITE_P(Sizes, ContentsTest,
                         ::testing::Values(0, 1, 4095, 4097, 65537, 8 * MiB + 3, 20 * MiB + 7),
                         [](const auto& param) { return "bytes_" + std::to_string(param.param); });

TEST(CopyfileTest, KeepsHolesInSparseFiles) {
  TempDir tmp;
  const std::string src = tmp / "sparse";
  const std::string head = randomBytes(4096, 1);
  const std::string middle = randomBytes(MiB, 2);
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The file gets 4 KiB of data at 1 MiB and 1 MiB of data at 40 MiB, with holes before, between
    // and after them. The final ftruncate makes the last hole, which no write could make.
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 1 * MiB), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 40 * MiB),
              static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(::ftruncate(fd, 64 * MiB), 0);  // ends in a hole
    ::close(fd);
  }
  Recorder recorder;
  const Result result = runCopy(src, tmp / "copy", &recorder);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);

  struct stat a, b;
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat((tmp / "copy").c_str(), &b), 0);
  EXPECT_EQ(b.st_size, a.st_size);
  // st_blocks counts units of 512 bytes, so the copy may use 8 KiB more than the source. Filled
  // holes would add tens of MiB.
  EXPECT_LE(b.st_blocks, a.st_blocks + 16) << "holes filled in";
  EXPECT_TRUE(readFile(tmp / "copy") == readFile(src));
  const int fa = ::open(src.c_str(), O_RDONLY);
  const int fb = ::open((tmp / "copy").c_str(), O_RDONLY);
  // The offsets lie in the first hole, in the second and at the end of the last data. From 0 the
  // next data is at 1 MiB, from 2 MiB at 40 MiB, and from 41 MiB there is none, so SEEK_DATA has
  // to fail alike for both files.
  for (const off_t at : {off_t{0}, off_t(2 * MiB), off_t(41 * MiB)}) {
    EXPECT_EQ(::lseek(fb, at, SEEK_DATA), ::lseek(fa, at, SEEK_DATA)) << "data after " << at;
    EXPECT_EQ(::lseek(fb, at, SEEK_HOLE), ::lseek(fa, at, SEEK_HOLE)) << "hole after " << at;
  }
  ::close(fa);
  ::close(fb);
  ASSERT_FALSE(recorder.events.empty());
  std::int64_t copied = 0;
  for (const Event& e : recorder.events) {
    // The count in an event is a running total, so the last one stands for the file. It must be
    // 1052672 bytes, the 4096 and the 1048576 written above, and not the 64 MiB of the file's
    // length.
    if (e.what == COPYFILE_COPY_DATA) copied = e.copied;
  }
  EXPECT_EQ(copied, static_cast<std::int64_t>(head.size() + middle.size())) << "data bytes only";
}

TEST(CopyfileTest, CopiesHardLinksAsSeparateFiles) {
  TempDir tmp;
  writeFile(tmp / "src/one", "shared", 0644);
  must(::link((tmp / "src/one").c_str(), (tmp / "src/two").c_str()), "link");
  ASSERT_EQ(runCopy(tmp / "src", tmp / "dst").status, 0);
  struct stat one, two;
  ASSERT_EQ(::stat((tmp / "dst/one").c_str(), &one), 0);
  ASSERT_EQ(::stat((tmp / "dst/two").c_str(), &two), 0);
  // Different inodes and a link count of 1 show that the copy doesn't rebuild the hard link; each
  // name gets contents of its own.
  EXPECT_NE(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_nlink, 1u);
  EXPECT_EQ(readFile(tmp / "dst/two"), "shared");
}

// A symbolic link with two names: reading its target at the first name
// moves the access time both names share, yet each copy carries the time
// the source had before the copy read anything, as separate links.
TEST(CopyfileTest, EveryNameOfALinkKeepsTheSourcesAccessTime) {
  TempDir tmp;
  // On a mount with noatime the read would move nothing, and the test would pass without having
  // tested anything.
  if (!testing_support::readsMoveAccessTimes(tmp.path())) {
    GTEST_SKIP() << "reads move no access time on this mount";
  }
  writeFile(tmp / "src/target", "t");
  must(::symlink("target", (tmp / "src/one").c_str()), "symlink");
  must(::linkat(AT_FDCWD, (tmp / "src/one").c_str(), AT_FDCWD, (tmp / "src/two").c_str(), 0),
       "link");
  testing_support::ageAccessTime(tmp / "src/one");
  // Described without reading the target, which would move the time.
  DescribeOptions status;
  status.fields = Field::kind | Field::mode | Field::owner | Field::accessTime | Field::modifyTime |
                  Field::size;
  const std::string before = describeEntry(tmp / "src/one", status);
  // Both names lead to one inode, so one description serves as the expected state of both copies.
  ASSERT_EQ(before, describeEntry(tmp / "src/two", status));

  ASSERT_EQ(runCopy(tmp / "src", tmp / "dst").status, 0);
  // Proves that the copy did disturb the source's access time. Without this, equal times on the
  // copies would say nothing about when the engine took them.
  EXPECT_NE(describeEntry(tmp / "src/one", status), before) << "reading the target moved nothing";
  for (const char* name : {"one", "two"}) {
    const std::string copy = tmp / (std::string("dst/") + name);
    EXPECT_EQ(describeEntry(copy, status), before) << name;
    EXPECT_EQ(fs::read_symlink(copy), "target") << name;
  }
  struct stat one, two;
  ASSERT_EQ(::lstat((tmp / "dst/one").c_str(), &one), 0);
  ASSERT_EQ(::lstat((tmp / "dst/two").c_str(), &two), 0);
  EXPECT_NE(one.st_ino, two.st_ino);
}

TEST(CopyfileTest, CopiesDeepTreesBeyondPathMax) {
  // 120 levels of 40-byte names: paths far longer than PATH_MAX, which only
  // a walk by directory descriptors can handle.
  TempDir tmp;
  // Each level adds 41 bytes with its slash, so 120 levels come to 4920, well above the 4096 of
  // PATH_MAX.
  const std::string name(40, 'd');
  constexpr int kDepth = 120;
  makeDirs(tmp / "src");
  int fd = ::open((tmp / "src").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kDepth; ++i) {
    // The tree is made through directory descriptors, one open at a time, because a call with the
    // whole path would fail with ENAMETOOLONG at this depth.
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(leaf, "bottom", 6), 6);
  ::close(leaf);
  ::close(fd);

  Recorder recorder;
  const Result result = runCopy(tmp / "src", tmp / "dst", &recorder);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  EXPECT_TRUE(recorder.errors().empty());
  fd = ::open((tmp / "dst").c_str(), O_RDONLY | O_DIRECTORY);
  // A missing level makes openat return -1, which ends the loop; the assertion after it then
  // reports the gap.
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0) << "level missing";
  // The array starts as zeros, so the six bytes read are followed by a NUL and can be compared as
  // a C string.
  char bytes[16] = {};
  const int copy = ::openat(fd, "leaf", O_RDONLY);
  EXPECT_EQ(::read(copy, bytes, sizeof bytes), 6);
  EXPECT_STREQ(bytes, "bottom");
  ::close(copy);
  ::close(fd);
  // The callback still gets whole paths.
  std::size_t longest = 0;
  for (const Event& e : recorder.events) longest = std::max(longest, e.src.size());
  EXPECT_GT(longest, std::size_t{PATH_MAX});
}

// ---- special files ----

struct SpecialCase {
  const char* name;
  // Makes the file at the path; returns 0, or -1 with errno set, like the system calls it wraps.
  std::function<int(const std::string&)> make;
};

TEST(CopyfileTest, RecreatesSpecialFilesWithoutOpeningThem) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  ::alarm(60);  // a copy that blocks on the FIFO fails the test instead of hanging it
  const SpecialCase cases[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0620); }},
      {"char device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0640, makedev(1, 3)); }},
      {"block device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 200)); }},
      {"socket",
       [](const std::string& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         // Binding is what creates the socket's file. Closing the descriptor doesn't remove it, so
         // the copy meets a socket that nobody listens on.
         const int bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         ::close(s);
         return bound;
       }},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;  // short path: a socket's name must fit sun_path
    const std::string src = tmp / "s";
    ASSERT_EQ(c.make(src), 0) << std::strerror(errno);
    must(::lchown(src.c_str(), 321, 654), "lchown");
    // Stamped after the lchown and just before the description, so that the times compared below
    // are set ones and not those of the file's creation.
    stampTimes(tmp.path());
    const std::string before = describeEntry(src);
    const Result result = runCopy(src, tmp / "d");
    ASSERT_EQ(result.status, 0) << std::strerror(result.error);
    EXPECT_EQ(describeEntry(tmp / "d"), before);
  }
  ::alarm(0);
}

TEST(CopyfileTest, DropsSetuidAndSetgidWhereTheOwnerCannotBeKept) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/tool", "#!/bin/sh\n", 0755);
  must(::chown((src + "/tool").c_str(), 1234, 1234), "chown");
  must(::chmod((src + "/tool").c_str(), 06755), "chmod");
  // Nobody is a member of 65534: that group can be kept, and its setgid bit.
  writeFile(src + "/group_tool", "#!/bin/sh\n", 0755);
  must(::chown((src + "/group_tool").c_str(), 1234, 65534), "chown");
  must(::chmod((src + "/group_tool").c_str(), 06755), "chmod");
  // Nobody's own read-only file with an attribute: the copy must stay
  // writable until the attribute is set.
  writeFile(src + "/ro_dir/file", "read-only", 0444);
  // The attribute is set on a read-only file. An unprivileged caller needs write permission to set
  // a user.* attribute, so the copy has to set it before the final mode 0444 goes on.
  testing_support::setXattr(src + "/ro_dir/file", "user.kept", "yes");
  must(::chown((src + "/ro_dir/file").c_str(), 65534, 65534), "chown");
  must(::chmod((src + "/ro_dir").c_str(), 0555), "chmod");
  must(::chmod(tmp.path().c_str(), 0755), "chmod");
  // The one place below the temporary directory that the unprivileged user may write to.
  makeDirs(tmp / "out");
  must(::chown((tmp / "out").c_str(), 65534, 65534), "chown");

  const std::string dst = tmp / "out/copy";
  const int status =
      asNobody([&] { return copyfile(src.c_str(), dst.c_str(), nullptr, kAll) == 0 ? 0 : errno; });
  ASSERT_EQ(status, 0) << std::strerror(status);

  struct stat st;
  ASSERT_EQ(::stat((dst + "/tool").c_str(), &st), 0);
  // Mode 06755 becomes 0755 here: neither user 1234 nor group 1234 can be kept, and a setuid bit
  // that stayed would lend the rights of the copying user to whoever runs the file.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat((dst + "/group_tool").c_str(), &st), 0);
  // The two bits are judged apart. The owner changes from 1234 to 65534, so setuid goes; the group
  // is 65534 on both sides, so setgid stays and 06755 becomes 02755.
  EXPECT_EQ(st.st_mode & 07777, 02755u) << "group kept, so setgid kept";
  ASSERT_EQ(::stat((dst + "/ro_dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((dst + "/ro_dir/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(readFile(dst + "/ro_dir/file"), "read-only");
  EXPECT_EQ(testing_support::getXattr(dst + "/ro_dir/file", "user.kept"), "yes");
}

// ---- roots and flags ----

TEST(CopyfileTest, WithoutRecursionCopiesOnlyTheDirectoryItself) {
  TempDir tmp;
  writeFile(tmp / "src/entry", "not copied");
  must(::chmod((tmp / "src").c_str(), 0751), "chmod");
  // The stamp comes after the chmod and after the entry is written, as adding an entry moves the
  // directory's modification time.
  stampTimes(tmp / "src");
  const std::string before = describeEntry(tmp / "src");
  Recorder recorder;
  // The flags lack COPYFILE_RECURSIVE. The directory must still get its own mode and times, but no
  // entry may be copied.
  ASSERT_EQ(runCopy(tmp / "src", tmp / "dst", &recorder, COPYFILE_ALL | COPYFILE_NOFOLLOW).status,
            0);
  EXPECT_EQ(describeEntry(tmp / "dst"), before);
  EXPECT_TRUE(listing(tmp / "dst").empty());
  std::vector<std::string> shown;
  for (const Event& e : recorder.events) shown.push_back(show(e));
  const std::string root = tmp / "src";
  // Even without recursion the directory has its clean-up pair of events, so a callback can count
  // on the same frame of events in both modes.
  EXPECT_EQ(shown, (std::vector<std::string>{"DIR START " + root, "DIR FINISH " + root,
                                             "CLEANUP START " + root, "CLEANUP FINISH " + root}));
}

TEST(CopyfileTest, LinkAtTheSourceRootIsCopiedAsALinkOnlyWithNofollowSrc) {
  TempDir tmp;
  writeFile(tmp / "target/file", "through the link");
  must(::symlink("target", (tmp / "link").c_str()), "symlink");

  ASSERT_EQ(runCopy(tmp / "link", tmp / "as_link").status, 0);
  EXPECT_EQ(fs::read_symlink(tmp / "as_link"), "target");

  // With the source's no-follow flag left out, the link at the root is resolved and the directory
  // behind it is copied. The destination's flag has no bearing on that.
  ASSERT_EQ(runCopy(tmp / "link", tmp / "followed", nullptr,
                    COPYFILE_ALL | COPYFILE_RECURSIVE | COPYFILE_NOFOLLOW_DST)
                .status,
            0);
  EXPECT_FALSE(fs::is_symlink(tmp / "followed"));
  EXPECT_EQ(readFile(tmp / "followed/file"), "through the link");
}

TEST(CopyfileTest, MissingSourceAndEmptyPathsFail) {
  TempDir tmp;
  Recorder recorder;
  Result result = runCopy(tmp / "missing", tmp / "dst", &recorder);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, ENOENT);
  // A missing source is reported twice over: as the call's errno and as exactly one error event,
  // and nothing may be made at the destination.
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0].error, ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "dst"));

  // A destination whose parent is missing: the root item's error.
  writeFile(tmp / "src/file", "x");
  Recorder missingParent;
  result = runCopy(tmp / "src", tmp / "no/such/dst", &missingParent);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, ENOENT);
  ASSERT_EQ(missingParent.errors().size(), 1u);
  // The parent is missing, yet the event is about the copy's root directory and carries the full
  // destination path, since the engine makes no parents.
  EXPECT_EQ(missingParent.errors()[0].what, COPYFILE_RECURSE_DIR);
  EXPECT_EQ(missingParent.errors()[0].dst, tmp / "no/such/dst");

  // errno is set to 0 first, so that the ENOENT left by the copy before can't satisfy the check.
  errno = 0;
  EXPECT_EQ(copyfile("", (tmp / "dst").c_str(), nullptr, kAll), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(copyfile((tmp / "missing").c_str(), nullptr, nullptr, kAll), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CopyfileTest, StateKeepsCallbackContextAndLeavesErrnoAlone) {
  copyfile_state_t state = copyfile_state_alloc();
  ASSERT_NE(state, nullptr);
  int marker = 0;
  // The callback goes in as a function pointer and the context as a data pointer. The two forms
  // are kept apart, and the checks further down show that a key given in the other form is
  // refused.
  EXPECT_EQ(copyfile_state_set(state, COPYFILE_STATE_STATUS_CB, &Recorder::callback), 0);
  EXPECT_EQ(copyfile_state_set(state, COPYFILE_STATE_STATUS_CTX, static_cast<const void*>(&marker)),
            0);
  copyfile_callback_t callback = nullptr;
  void* context = nullptr;
  std::int64_t copied = -1;
  EXPECT_EQ(copyfile_state_get(state, COPYFILE_STATE_STATUS_CB, &callback), 0);
  EXPECT_EQ(copyfile_state_get(state, COPYFILE_STATE_STATUS_CTX, &context), 0);
  EXPECT_EQ(copyfile_state_get(state, COPYFILE_STATE_COPIED, &copied), 0);
  EXPECT_EQ(callback, &Recorder::callback);
  EXPECT_EQ(context, &marker);
  EXPECT_EQ(copied, 0);

  // Keys in the wrong form or unknown: EINVAL.
  EXPECT_EQ(copyfile_state_set(state, COPYFILE_STATE_STATUS_CTX, &Recorder::callback), -1);
  EXPECT_EQ(errno, EINVAL);
  // The count of copied bytes can be read but not set; trying to set it is an EINVAL like an
  // unknown key.
  EXPECT_EQ(copyfile_state_set(state, COPYFILE_STATE_COPIED, static_cast<const void*>(&marker)),
            -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(copyfile_state_get(state, 99, &copied), -1);
  EXPECT_EQ(errno, EINVAL);

  // Freeing the state must leave errno alone, so a caller can free it right after a failed copy
  // and read the error afterwards. The same holds for a null state, which is accepted.
  errno = EXDEV;
  EXPECT_EQ(copyfile_state_free(state), 0);
  EXPECT_EQ(errno, EXDEV);
  errno = ENOSPC;
  copyfile_state_free(nullptr);
  EXPECT_EQ(errno, ENOSPC);
}

// ---- events and answers ----

TEST(CopyfileTest, ReportsEventsInOrder) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/a", "0123456789");
  testing_support::setXattr(src + "/a", "user.one", "1");
  testing_support::setXattr(src + "/a", "user.two", "2");
  writeFile(src + "/sub/b", "abcde");
  must(::symlink("a", (src + "/link").c_str()), "symlink");

  Recorder recorder;
  ASSERT_EQ(runCopy(src, tmp / "dst", &recorder).status, 0);

  // Siblings come in the directory's order: take the order the copy used.
  std::vector<std::string> order;
  // Takes each child of the root at its first event. The file /sub/b is not matched by itself, as
  // only the exact paths of the three children count.
  for (const Event& e : recorder.events) {
    for (const char* child : {"/a", "/sub", "/link"}) {
      if (e.src == src + child && std::find(order.begin(), order.end(), child) == order.end()) {
        order.push_back(child);
      }
    }
  }
  ASSERT_EQ(order.size(), 3u);
  // The events expected for each child on its own. The attribute events name the file and not the
  // attribute, so the order in which user.one and user.two are copied doesn't matter here. The
  // link has a start and a finish but no data event.
  const std::map<std::string, std::vector<std::string>> items = {
      {"/a",
       {"FILE START " + src + "/a copied=0", "DATA PROGRESS " + src + "/a copied=10",
        "XATTR START " + src + "/a", "XATTR FINISH " + src + "/a", "XATTR START " + src + "/a",
        "XATTR FINISH " + src + "/a", "FILE FINISH " + src + "/a copied=10"}},
      {"/sub",
       {"DIR START " + src + "/sub", "DIR FINISH " + src + "/sub",
        "FILE START " + src + "/sub/b copied=0", "DATA PROGRESS " + src + "/sub/b copied=5",
        "FILE FINISH " + src + "/sub/b copied=5", "CLEANUP START " + src + "/sub",
        "CLEANUP FINISH " + src + "/sub"}},
      {"/link", {"FILE START " + src + "/link copied=0", "FILE FINISH " + src + "/link copied=0"}},
  };
  // The expected list is the root's frame with the children's events put between in the order
  // seen, so the test fixes the order within an item but not the order of siblings.
  std::vector<std::string> expected = {"DIR START " + src, "DIR FINISH " + src};
  for (const std::string& child : order) {
    expected.insert(expected.end(), items.at(child).begin(), items.at(child).end());
  }
  expected.push_back("CLEANUP START " + src);
  expected.push_back("CLEANUP FINISH " + src);
  std::vector<std::string> shown;
  for (const Event& e : recorder.events) {
    shown.push_back(show(e));
    // The destination path is the source's counterpart.
    EXPECT_EQ(e.dst, tmp / "dst" + e.src.substr(src.size()));
  }
  EXPECT_EQ(shown, expected);
}

TEST(CopyfileTest, SkipLeavesOutAFileOrAWholeSubtree) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/keep", "kept");
  writeFile(src + "/skipped_file", "left out");
  writeFile(src + "/skipped_dir/inner/deep", "left out");
  writeFile(src + "/big", randomBytes(3 * MiB, 3));  // skipped while its data is copied
  writeFile(src + "/later/file", "kept");

  Recorder recorder;
  recorder.answer = [](const Event& e) {
    // The answers are used as truth values, which works because COPYFILE_CONTINUE is 0 and a skip
    // is not.
    if (answerAt(e, COPYFILE_RECURSE_FILE, COPYFILE_START, "/skipped_file", COPYFILE_SKIP) ||
        answerAt(e, COPYFILE_RECURSE_DIR, COPYFILE_START, "/skipped_dir", COPYFILE_SKIP) ||
        answerAt(e, COPYFILE_COPY_DATA, COPYFILE_PROGRESS, "/big", COPYFILE_SKIP)) {
      return COPYFILE_SKIP;
    }
    return COPYFILE_CONTINUE;
  };
  const Result result = runCopy(src, tmp / "dst", &recorder);
  // A skip is no failure: the copy succeeds although three items are left out.
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  // "big" is missing too: a skip in the middle of its data must take away what was already
  // written.
  EXPECT_EQ(listing(tmp / "dst"), (std::set<std::string>{"keep", "later"}));
  EXPECT_EQ(readFile(tmp / "dst/later/file"), "kept");
  for (const Event& e : recorder.events) {
    EXPECT_EQ(e.src.find("/inner"), std::string::npos) << "inside a skipped subtree: " << show(e);
  }
}

TEST(CopyfileTest, QuitStopsAtOnceAndKeepsWhatWasCopied) {
  struct Case {
    const char* name;
    int what;
    int stage;
    const char* at;
  };
  const Case cases[] = {
      {"at a file's start", COPYFILE_RECURSE_FILE, COPYFILE_START, "/second"},
      {"in a file's data", COPYFILE_COPY_DATA, COPYFILE_PROGRESS, "/second"},
      {"at a directory's start", COPYFILE_RECURSE_DIR, COPYFILE_START, "/second"},
      {"at an attribute", COPYFILE_COPY_XATTR, COPYFILE_START, "/second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One entry per directory, so the walk order is fixed.
    TempDir tmp;
    const std::string src = tmp / "src";
    // The event to quit at decides what /second is: a directory with a file in it for the
    // directory case, else a file with data and an attribute, so that each chosen event does
    // occur.
    if (c.what == COPYFILE_RECURSE_DIR) {
      writeFile(src + "/first/second/file", "never");
    } else {
      writeFile(src + "/first/second", randomBytes(3 * MiB, 5));
      testing_support::setXattr(src + "/first/second", "user.a", "b");
    }
    Recorder recorder;
    recorder.answer = [&](const Event& e) {
      return answerAt(e, c.what, c.stage, c.at, COPYFILE_QUIT);
    };
    const std::string dst = tmp / "dst";
    const Result result = runCopy(src, dst, &recorder);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, ECANCELED);
    ASSERT_FALSE(recorder.events.empty());
    // The event answered with the quit must be the last one recorded: no finish, clean-up or error
    // event may follow it.
    const Event& last = recorder.events.back();
    EXPECT_EQ(last.what, c.what) << "events after the quit: " << show(last);
    EXPECT_EQ(last.stage, c.stage);
    // symlink_status doesn't follow links, so even a dangling link left at the name would be
    // found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/first/second"))) << "half an item stays";
    // A quit takes back only the item it hit. The directory around it had been made before and
    // stays.
    EXPECT_TRUE(fs::is_directory(dst + "/first")) << "what was copied before goes";
  }
}

// A callback that throws has answered COPYFILE_QUIT, whatever the event:
// the copy ends with ECANCELED, no event follows, nothing half made stays
// at its final name, and an old item it was replacing stays as it was.
TEST(CopyfileTest, ACallbackThatThrowsEndsTheCopyAsQuitDoes) {
  struct Case {
    const char* name;
    int what;
    int stage;
    bool replacing;  // an old file stands where the thrown-at file goes
    const char* at;  // the end of the source path of the event thrown at
  };
  const Case cases[] = {
      {"at a file's start", COPYFILE_RECURSE_FILE, COPYFILE_START, false, "/second"},
      {"in a file's data", COPYFILE_COPY_DATA, COPYFILE_PROGRESS, false, "/second"},
      {"in the data of a file that replaces another", COPYFILE_COPY_DATA, COPYFILE_PROGRESS, true,
       "/second"},
      {"at an attribute's finish", COPYFILE_COPY_XATTR, COPYFILE_FINISH, false, "/second"},
      {"at an attribute of a file that replaces another", COPYFILE_COPY_XATTR, COPYFILE_START, true,
       "/second"},
      {"at an error event", COPYFILE_RECURSE_FILE, COPYFILE_ERR, false, "/second"},
      {"at a directory's start", COPYFILE_RECURSE_DIR, COPYFILE_START, false, "/second"},
      {"at a directory's clean-up", COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START, false, "/first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One entry per directory, so the walk order is fixed.
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    if (c.what == COPYFILE_RECURSE_DIR) {
      writeFile(src + "/first/second/file", "never");
    } else {
      writeFile(src + "/first/second", randomBytes(3 * MiB, 5));
      testing_support::setXattr(src + "/first/second", "user.a", "b");
    }
    if (c.replacing) writeFile(dst + "/first/second", "old");
    // A directory with something in it stands where the file goes, and the copy doesn't remove it.
    // That brings about the error event at which this row throws.
    if (c.stage == COPYFILE_ERR) makeDirs(dst + "/first/second/in_the_way");
    Recorder recorder;
    recorder.answer = [&](const Event& e) {
      // answerAt picks out the chosen event, and the throw takes the place of the answer; all
      // other events go on.
      if (answerAt(e, c.what, c.stage, c.at, COPYFILE_QUIT) == COPYFILE_QUIT) {
        throw std::runtime_error("thrown");
      }
      return COPYFILE_CONTINUE;
    };
    Result result{};
    // The exception has to be caught inside the engine. One that came out through copyfile() would
    // skip the clean-up of the unfinished file.
    EXPECT_NO_THROW(result = runCopy(src, dst, &recorder));
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, ECANCELED) << std::strerror(result.error);
    ASSERT_FALSE(recorder.events.empty());
    const Event& last = recorder.events.back();
    EXPECT_TRUE(last.what == c.what && last.stage == c.stage && last.src.ends_with(c.at))
        << "events after the throw: " << show(last);
    // What must be left depends on the row: the old contents where a file was being replaced, the
    // directory in the way for the error event, and otherwise nothing at the name. The clean-up
    // row is left out of the last check, as /second had been copied in full by then.
    if (c.replacing) {
      EXPECT_EQ(readFile(dst + "/first/second"), "old");
    } else if (c.stage == COPYFILE_ERR) {
      EXPECT_TRUE(fs::is_directory(dst + "/first/second/in_the_way"));
    } else if (c.what != COPYFILE_RECURSE_DIR_CLEANUP) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/first/second"))) << "half an item stays";
    }
    for (const auto& name : listing(dst + "/first")) {
      // rfind with position 0 tests only the start of the name. Files in the making carry the
      // prefix .copyfile. until they take their final names, so one found here was forgotten.
      EXPECT_NE(name.rfind(".copyfile.", 0), 0u) << "a temporary stays: " << name;
    }
  }
}

// However a copy stops (a quit answered at any event, a failure without a
// callback), every directory it made or merged onto on its way ends with
// its source's mode, owner, ACLs and times, as its clean-up would have left
// it, none at the 0700 it was filled at; no event follows the one that
// stopped it, and that stays the result. What was copied stays.
TEST(CopyfileTest, ACopyThatStopsFinishesTheDirectoriesOnItsWay) {
  struct Case {
    const char* name;
    bool merging;  // the destination holds the tree already, other metadata and all
    int what;      // the event answered with a quit; ERROR: a failure without a callback
    int stage;
    const char* at;
  };
  const Case cases[] = {
      {"a quit at a file's start", false, COPYFILE_RECURSE_FILE, COPYFILE_START, "/b/file"},
      {"a quit in a file's data", true, COPYFILE_COPY_DATA, COPYFILE_PROGRESS, "/b/file"},
      {"a quit at a directory's attribute", false, COPYFILE_COPY_XATTR, COPYFILE_START, "/b"},
      {"a quit at a directory's finish", true, COPYFILE_RECURSE_DIR, COPYFILE_FINISH, "/b"},
      {"a quit at a directory's clean-up", true, COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START,
       "/b"},
      {"a directory where the file goes, merging", true, COPYFILE_RECURSE_ERROR, 0, "/b/file"},
  };
  // Changing owners takes root. Without it the owner steps are left out and the rest of the test
  // still holds.
  const bool root = ::geteuid() == 0;
  DescribeOptions fields;
  // Contents and size are not compared, since a copy that stopped has every right to be
  // incomplete; the directories' own metadata has not.
  fields.fields = Field::kind | Field::mode | Field::owner | Field::accessTime | Field::modifyTime |
                  Field::acls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    // One entry per directory, so the walk order is fixed.
    writeFile(src + "/a/b/file", randomBytes(3 * MiB, 9), 0640);
    testing_support::setXattr(src + "/a/b", "user.d", "on b");
    // The default ACL is set after b exists, so the source's b doesn't have it. A b made by the
    // copy inside a directory with this default could inherit user 4000's entry, and would then
    // differ from the source.
    ASSERT_EQ(shell("setfacl -d -m u:4000:r-x '" + src + "/a'"), 0);
    if (root) must(::chown((src + "/a/b").c_str(), 1234, 5678), "chown");
    must(::chmod((src + "/a/b").c_str(), 0551), "chmod");
    must(::chmod((src + "/a").c_str(), 02750), "chmod");
    must(::chmod(src.c_str(), 0705), "chmod");
    if (c.merging) {
      // The merged tree starts with other modes, another owner and an ACL entry the source lacks,
      // so a directory the copy failed to finish is seen at once.
      makeDirs(dst + "/a/b", 0777);
      if (c.what == COPYFILE_RECURSE_ERROR) makeDirs(dst + "/a/b/file");
      if (root) must(::chown((dst + "/a").c_str(), 4321, 4321), "chown");
      ASSERT_EQ(shell("setfacl -m u:4001:rwx '" + dst + "/a/b'"), 0);
    }
    // Stamped last, because the steps above add entries and would move the directories'
    // modification times.
    stampTimes(src);
    std::map<std::string, std::string> before;
    for (const char* dir : {"", "/a", "/a/b"}) before[dir] = describeEntry(src + dir, fields);

    Recorder recorder;
    recorder.answer = [&](const Event& e) {
      return answerAt(e, c.what, c.stage, c.at, COPYFILE_QUIT);
    };
    const bool quits = c.what != COPYFILE_RECURSE_ERROR;
    // The last row passes no recorder, so that the failure itself ends the copy and not an answer;
    // its result is EISDIR where the others have ECANCELED.
    const Result result = runCopy(src, dst, quits ? &recorder : nullptr);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, quits ? ECANCELED : EISDIR) << std::strerror(result.error);
    if (quits) {
      ASSERT_FALSE(recorder.events.empty());
      const Event& last = recorder.events.back();
      EXPECT_TRUE(last.what == c.what && last.stage == c.stage && last.src.ends_with(c.at))
          << "events after the quit: " << show(last);
    }
    for (const auto& [dir, expected] : before) {
      // Covers the root, a and b, the whole way down to the file. The deepest was being filled
      // when the copy stopped, and the two above it were still open.
      EXPECT_EQ(describeEntry(dst + dir, fields), expected) << "dst" << dir;
    }
    if (c.what == COPYFILE_RECURSE_ERROR) {
      EXPECT_TRUE(fs::is_directory(dst + "/a/b/file")) << "the directory in the way stays";
    }
  }
}

// Memory that runs out inside the engine ends the copy with ENOMEM, throws
// nothing, and leaves no half-made file; the directories on its way are
// finished as on any failure. Here it is the read/write fallback's buffer,
// which a copy between two file systems takes once the new file is made,
// refused under a limit of the address space just above what the process
// uses.
TEST(CopyfileTest, MemoryRunningOutEndsTheCopyWithEnomemAndNothingHalfMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would leave";
#endif
  TempDir tmp;
  std::string shm = "/dev/shm/package_copy_test.XXXXXX";
  if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no directory on /dev/shm here";
  // Used as a scope guard: the pointer refers to the local string, and the deleter removes the
  // directory it names and frees nothing. It runs on each way out from here on, the skips and
  // failed assertions included.
  const std::unique_ptr<std::string, void (*)(std::string*)> removeShm(
      &shm, [](std::string* dir) { shell("rm -rf '" + *dir + "'"); });
  struct stat here {
  }, there{};
  ASSERT_EQ(::stat(tmp.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(shm.c_str(), &there), 0);
  // On a single file system the kernel could copy the data by itself, and the buffer this test
  // wants to see refused would not be asked for.
  if (here.st_dev == there.st_dev)
    GTEST_SKIP() << "/dev/shm is the temporary directory's file system";
  writeFile(tmp / "file", randomBytes(4 * MiB, 9));
  writeFile(tmp / "tree/sub/file", randomBytes(4 * MiB, 9));
  must(::chmod((tmp / "tree/sub").c_str(), 0555), "chmod");
  must(::chmod((tmp / "tree").c_str(), 0751), "chmod");
  stampTimes(tmp / "tree");
  DescribeOptions fields;
  fields.fields = Field::kind | Field::mode | Field::owner | Field::accessTime | Field::modifyTime;

  for (const char* name : {"file", "tree"}) {
    SCOPED_TRACE(name);
    const std::string dst = shm + "/" + name;
    // The limit can't be raised again by an ordinary process and would starve the later tests, so
    // it is set in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // What the heap holds free from earlier work goes back first, so
      // that the buffer needs address space the limit refuses.
      ::malloc_trim(0);
      long pages = 0;
      std::FILE* statm = std::fopen("/proc/self/statm", "r");
      // The first number in statm is the size of the process's address space in pages, the same
      // quantity RLIMIT_AS limits.
      if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) ::_exit(120);
      std::fclose(statm);
      // Leaves 512 KiB above the present use: room for the small allocations the copy makes on its
      // way, but not for the buffer.
      const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (512u << 10);
      const struct rlimit address = {limit, limit};
      if (::setrlimit(RLIMIT_AS, &address) != 0) ::_exit(121);
      // The child leaves through _exit, so it runs no destructors and doesn't remove the
      // directories the parent still needs.
      const int status = copyfile((tmp / name).c_str(), dst.c_str(), nullptr, kAll);
      ::_exit(status == 0 ? 0 : errno);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // The codes 120 and 121 are the child's own, for a limit it could not set. They are ruled out
    // before the status is read as an errno; ENOMEM is 12.
    ASSERT_LT(WEXITSTATUS(status), 120) << "the child could not set its limit";
    EXPECT_EQ(WEXITSTATUS(status), ENOMEM) << std::strerror(WEXITSTATUS(status));
    if (std::string(name) == "file") {
      EXPECT_EQ(listing(shm), std::set<std::string>{}) << "half made";
      continue;
    }
    // The directory sub was made before the file in it failed, so it must exist and be empty.
    EXPECT_EQ(listing(dst + "/sub"), std::set<std::string>{}) << "half made";
    for (const char* dir : {"", "/sub"}) {
      // The modes 0555 and 0751 and the stamped times must be in place on the copy, although it
      // ended with an error inside sub.
      EXPECT_EQ(describeEntry(dst + dir, fields), describeEntry(tmp / name + dir, fields)) << dir;
    }
  }
}

// ---- errors ----

// A fault the copy meets: made under a test's temporary directory.
struct FaultSetup {
  std::optional<std::string> skip;    // why the machine can't make it
  std::optional<ScratchMount> mount;  // a file system of its own, if it needs one
};

// One row of the fault table. make prepares the fault before the copy, and check looks at the
// destination after it; what lies between is the same for all rows.
struct FaultCase {
  const char* name;
  std::function<FaultSetup(const TempDir& tmp)> make;
  const char* from;  // relative to the temporary directory
  const char* to;
  int error;       // the copy's errno, and the error event's
  int what;        // the kind of item the error event is about
  const char* at;  // the error event's source, relative to the temporary directory
  std::function<void(const TempDir& tmp)> check;  // the destination after the copy
};

// GoogleTest prints a parameter with this operator when a test fails; without it the message would
// show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// With a callback that quits on the error, the copy fails with the fault's
// errno after one error event about the item it hit, and the destination
// keeps what it had.
TEST_P(FaultTest, EndsTheCopyWithTheFaultsErrno) {
  const FaultCase& c = GetParam();
  TempDir tmp;
  // Held to the end of the test, so that a mount made for the fault is still there during the copy
  // and the checks.
  const FaultSetup fault = c.make(tmp);
  if (fault.skip) GTEST_SKIP() << *fault.skip;

  Recorder recorder;
  recorder.answer = [](const Event& e) {
    // Quitting at the first error event makes sure that just one is recorded, and that the copy's
    // errno is the fault's own and not ECANCELED.
    return e.stage == COPYFILE_ERR ? COPYFILE_QUIT : COPYFILE_CONTINUE;
  };
  const Result result = runCopy(tmp / c.from, tmp / c.to, &recorder);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_EQ(recorder.errors()[0].what, c.what) << show(recorder.errors()[0]);
  EXPECT_EQ(recorder.errors()[0].error, c.error) << show(recorder.errors()[0]);
  EXPECT_EQ(recorder.errors()[0].src, tmp / c.at);
  c.check(tmp);
}

const FaultCase kFaults[] = {
    {"directory_where_a_file_goes",
     [](const TempDir& tmp) {
       writeFile(tmp / "src/f", "file");
       writeFile(tmp / "dst/f/keep", "untouched");
       return FaultSetup{};
     },
     "src", "dst", EISDIR, COPYFILE_RECURSE_FILE, "src/f",
     [](const TempDir& tmp) { EXPECT_EQ(readFile(tmp / "dst/f/keep"), "untouched"); }},
    {"full_disk",
     [](const TempDir& tmp) {
       if (auto why = testing_support::privateMountsUnavailable()) return FaultSetup{why, {}};
       // A file of 4 MiB can't fit on a file system of 1 MiB, so the space runs out while the data
       // is written and the event is about the data, not the file.
       auto mount = ScratchMount::tmpfs(tmp / "small", "size=1m");
       if (!mount)
         return FaultSetup{std::string("cannot mount a tmpfs here: ") + std::strerror(errno), {}};
       writeFile(tmp / "big", randomBytes(4 * MiB, 9));
       return FaultSetup{std::nullopt, std::move(mount)};
     },
     "big", "small/big", ENOSPC, COPYFILE_COPY_DATA, "big",
     [](const TempDir& tmp) {
       EXPECT_FALSE(fs::exists(tmp / "small/big")) << "a partial file stays";
     }},
    {"mount_inside_a_directory_merged_onto",
     [](const TempDir& tmp) {
       if (auto why = testing_support::privateMountsUnavailable()) return FaultSetup{why, {}};
       writeFile(tmp / "src/a/m/file", "never written there");
       writeFile(tmp / "outside/kept", "outside");
       must(::chmod((tmp / "outside").c_str(), 0755), "chmod");
       makeDirs(tmp / "dst/a/m");
       // Bound after both directories exist. The copy meets the mount at dst/a/m, on its way down
       // a tree it merges into, and has to stop there with EXDEV.
       auto bound = ScratchMount::bind(tmp / "outside", tmp / "dst/a/m");
       if (!bound) return FaultSetup{std::string("cannot bind: ") + std::strerror(errno), {}};
       return FaultSetup{std::nullopt, std::move(bound)};
     },
     "src", "dst", EXDEV, COPYFILE_RECURSE_DIR, "src/a/m",
     [](const TempDir& tmp) {
       EXPECT_EQ(listing(tmp / "outside"), std::set<std::string>{"kept"});
       // Both paths lead to the same directory as long as the mount stands; a difference would
       // mean that the copy had removed or replaced the mount point.
       EXPECT_EQ(describeEntry(tmp / "outside"), describeEntry(tmp / "dst/a/m"));
       struct stat st {};
       ASSERT_EQ(::stat((tmp / "outside").c_str(), &st), 0);
       // A directory merged into is given other modes while it is filled. The mode 0755 must be
       // untouched, so the refusal has to come before that step.
       EXPECT_EQ(st.st_mode & 07777, 0755u) << "taken over";
     }},
    {"immutable_file_in_the_destination",
     [](const TempDir& tmp) {
       writeFile(tmp / "src/f", "new");
       writeFile(tmp / "dst/f", "old");
       // An immutable file can't be written, renamed over or removed, even by root, so replacing
       // it fails with EPERM. When the flag can't be set, the returned reason makes the test skip.
       return FaultSetup{testing_support::setImmutable(tmp / "dst/f"), {}};
     },
     "src", "dst", EPERM, COPYFILE_RECURSE_FILE, "src/f",
     [](const TempDir& tmp) {
       EXPECT_EQ(readFile(tmp / "dst/f"), "old");
       // The new contents are written beside the old file before they take its name. When that
       // last step is refused, the file beside it has to go.
       EXPECT_EQ(listing(tmp / "dst"), std::set<std::string>{"f"}) << "a temporary file stays";
     }},
};

// The row names become part of the test names, which is why they are written with underscores.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& param) { return std::string(param.param.name); });

// A destination root that is a mount point of its own is merged into like
// any directory: only a mount met inside it is refused.
TEST(CopyfileTest, ADestinationRootThatIsAMountPointIsMergedInto) {
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  writeFile(tmp / "src/sub/file", "copied");
  const auto mount = ScratchMount::tmpfs(tmp / "dst", "size=1m");
  if (!mount) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  // Written after the mount, since a file put there earlier would be hidden beneath it.
  writeFile(tmp / "dst/kept", "kept");
  EXPECT_EQ(runCopy(tmp / "src", tmp / "dst").status, 0);
  EXPECT_EQ(readFile(tmp / "dst/sub/file"), "copied");
  EXPECT_EQ(readFile(tmp / "dst/kept"), "kept");
}

// Without a callback the copy ends at the fault; with one that goes on,
// the rest is copied and the copy still fails.
TEST(CopyfileTest, DirectoryWhereAFileGoesFailsTheCopyWhateverTheAnswer) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/f", "file");
  writeFile(tmp / "dst/f/keep", "untouched");

  Result result = runCopy(src, tmp / "dst");
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, EISDIR);

  // A second file is added so that the next run has something left to do besides the failing item,
  // whichever of the two the directory yields first.
  writeFile(src + "/g/h", "copied");
  Recorder going;
  // This recorder has no answer function set, so it lets the copy go on after the error.
  result = runCopy(src, tmp / "dst", &going);
  EXPECT_EQ(result.status, -1);
  // The copy went on and g/h succeeded, yet the earlier error must remain the result; a later
  // success may not hide it.
  EXPECT_EQ(result.error, EISDIR);
  EXPECT_EQ(readFile(tmp / "dst/g/h"), "copied");
  EXPECT_EQ(readFile(tmp / "dst/f/keep"), "untouched");
  EXPECT_EQ(going.events.back().what, COPYFILE_RECURSE_DIR_CLEANUP) << "went on to the end";
}

TEST(CopyfileTest, CopiesAcrossFileSystems) {
  // ext4 to tmpfs: copy_file_range refuses, the read/write path takes over.
  TempDir tmp;
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  const auto mount = ScratchMount::tmpfs(tmp / "other", "size=128m");
  if (!mount) {
    const int error = errno;
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
  }
  const std::string src = tmp / "src";
  writeFile(src + "/data", randomBytes(9 * MiB + 5, 11));
  // The file is a hole of 32 MiB followed by the four bytes "tail", so the read/write path has to
  // find the data behind a long hole.
  ASSERT_EQ(shell("truncate -s 32M '" + src + "/sparse' && printf tail >> '" + src + "/sparse'"),
            0);
  testing_support::setXattr(src + "/data", "user.across", "yes");
  stampTimes(src);
  const TreeDescription before = describeTree(src);
  const Result result = runCopy(src, tmp / "other/copy");
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  expectSameTree(before, describeTree(tmp / "other/copy"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "other/copy/sparse").c_str(), &st), 0);
  // The limit of 1024 blocks is 512 KiB. Written out in full, the hole alone would take 65536
  // blocks.
  EXPECT_LT(st.st_blocks, 1024) << "holes filled in";

  // tmpfs holds attribute values larger than an ext4 block.
  const std::string large = randomBytes(20000, 12);
  writeFile(tmp / "other/large", "x");
  testing_support::setXattr(tmp / "other/large", "user.large", large);
  // Source and copy both lie on the tmpfs here, since the value would be too large for the file
  // system of the temporary directory.
  ASSERT_EQ(runCopy(tmp / "other/large", tmp / "other/large_copy").status, 0);
  EXPECT_EQ(testing_support::getXattr(tmp / "other/large_copy", "user.large"), large);
}

TEST(CopyfileTest, NeverWritesThroughLinksPlantedInTheDestination) {
  TempDir tmp;
  const std::string outside = tmp / "outside";
  writeFile(outside + "/target_file", "outside file");
  writeFile(outside + "/target_dir/untouched", "outside dir");
  // Stamped times make even a write of the same bytes visible, as it would move a modification
  // time.
  stampTimes(outside);
  const TreeDescription outsideBefore = describeTree(outside);

  const std::string src = tmp / "src";
  writeFile(src + "/file", "new file");
  writeFile(src + "/dir/inner", "new inner");
  writeFile(src + "/real/x", "new x");
  writeFile(src + "/real/sub/y", "new y");
  writeFile(src + "/root_file", "replaces a link root");

  const std::string dst = tmp / "dst";
  makeDirs(dst + "/real");
  // The links stand where the source has a file, a directory, a file one level down and a
  // directory one level down. Opened without care, each would lead the copy out of the
  // destination.
  must(::symlink((outside + "/target_file").c_str(), (dst + "/file").c_str()), "symlink");
  must(::symlink((outside + "/target_dir").c_str(), (dst + "/dir").c_str()), "symlink");
  must(::symlink("../../outside/target_file", (dst + "/real/x").c_str()), "symlink");
  must(::symlink((outside + "/target_dir").c_str(), (dst + "/real/sub").c_str()), "symlink");
  // The destination root itself a link: not followed with COPYFILE_NOFOLLOW_DST.
  must(::symlink((outside + "/target_file").c_str(), (tmp / "root_link").c_str()), "symlink");

  Recorder recorder;
  Result result = runCopy(src, dst, &recorder);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  for (const Event& e : recorder.errors()) ADD_FAILURE() << show(e);
  // The source here is a single file and the destination root a link to a file outside. The link
  // itself must be replaced and its target left alone.
  result = runCopy(src + "/root_file", tmp / "root_link");
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);

  // Compared after both copies, so that it covers the links inside the tree as well as the one at
  // the root.
  expectSameTree(outsideBefore, describeTree(outside));
  for (const char* path : {"/file", "/dir", "/real/x", "/real/sub"}) {
    EXPECT_FALSE(fs::is_symlink(dst + path)) << path;
  }
  EXPECT_EQ(readFile(dst + "/file"), "new file");
  EXPECT_EQ(readFile(dst + "/dir/inner"), "new inner");
  EXPECT_EQ(readFile(dst + "/real/x"), "new x");
  EXPECT_EQ(readFile(dst + "/real/sub/y"), "new y");
  EXPECT_FALSE(fs::is_symlink(tmp / "root_link"));
  EXPECT_EQ(readFile(tmp / "root_link"), "replaces a link root");
}

// A destination that is the source or lies inside it, under any path, is
// the root's error event (EINVAL) before anything is written: decided by
// device and inode, so links and bind mounts count. The source stays as it
// was, its own mode and owner included; a sibling whose name merely begins
// with the source's is no such destination.
TEST(CopyfileTest, RefusesADestinationInsideItsSourceBeforeWritingAnything) {
  struct Case {
    const char* name;
    const char* to;  // relative to the temporary directory
    bool bind;       // needs "bound", a bind mount of the source
    // Only the row that follows a link at the destination root needs other flags. With the default
    // ones that link would not be followed, and so would not lead to the source.
    copyfile_flags_t flags = kAll;
  };
  const Case cases[] = {
      {"the source itself", "src", false},
      {"an entry of the source", "src/inside", false},
      {"below a directory of the source", "src/sub/copy", false},
      {"through a link to the source", "link/inside", false},
      {"through a link to a directory inside", "sublink/copy", false},
      {"the source itself, through a link followed", "link", false, kAll & ~COPYFILE_NOFOLLOW_DST},
      {"through a bind mount of the source", "bound/sub/copy", true},
  };
  DescribeOptions everythingButAccess;
  // Access times are left out because describing the tree reads its files and links, which can
  // move them.
  everythingButAccess.fields = Field::kind | Field::mode | Field::owner | Field::modifyTime |
                               Field::size | Field::contents | Field::linkTarget |
                               Field::attributes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string src = tmp / "src";
    writeFile(src + "/file", "x", 0640);
    writeFile(src + "/sub/file", "y");
    testing_support::setXattr(src + "/sub", "user.kept", "as it was");
    must(::chmod(src.c_str(), 0751), "chmod");
    must(::symlink("src", (tmp / "link").c_str()), "symlink");
    must(::symlink("src/sub", (tmp / "sublink").c_str()), "symlink");
    std::optional<ScratchMount> bound;
    if (c.bind) {
      if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
      makeDirs(tmp / "bound");
      // value() throws when the bind mount can't be made, so the row fails and doesn't quietly run
      // against a plain directory.
      bound.emplace(ScratchMount::bind(src, tmp / "bound").value());
    }
    const TreeDescription before = describeTree(src, everythingButAccess);

    Recorder recorder;
    const Result result = runCopy(src, tmp / c.to, &recorder, c.flags);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, EINVAL) << std::strerror(result.error);
    // Errno 22 is EINVAL. There is no finish event between the two, so the refusal comes before
    // the root directory is reported as made.
    EXPECT_EQ(shown(recorder.events), "DIR START " + src + "\nDIR ERR " + src + " errno=22\n");
    expectSameTree(before, describeTree(src, everythingButAccess));
  }

  TempDir tmp;
  writeFile(tmp / "src/file", "x");
  // "src2" starts with the same letters as "src". A check that compared path texts without regard
  // to the slash would refuse it.
  EXPECT_EQ(runCopy(tmp / "src", tmp / "src2").status, 0);
  EXPECT_EQ(readFile(tmp / "src2/file"), "x");
}

TEST(CopyfileTest, RefusesToCopyADirectoryIntoItself) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/file", "x");
  Result result = runCopy(src, src);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, EINVAL);
  result = runCopy(src, src + "/inside");
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.error, EINVAL);
  // A copy that listed the source after making the destination in it would find "inside" among the
  // entries and go down into it again.
  EXPECT_FALSE(fs::exists(src + "/inside/inside")) << "copied into its own copy";
}

}  // namespace
