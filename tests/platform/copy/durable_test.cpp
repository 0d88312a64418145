// COPYFILE_DURABLE: the same copy and the same events, and a copy whose
// write-back fails is a failed copy. Whether the copy survives a power cut
// is shown by the black-box crash test on a recorded device.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "copy/copyfile.h"
#include "platform/copy/events.h"
#include "support/loop_image.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using namespace copy_events;
using testing_support::describeTree;
using testing_support::expectSameTree;
using testing_support::FileSystemKind;
using testing_support::LoopImage;
using testing_support::ScratchMount;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr copyfile_flags_t kDurable = kAll | COPYFILE_DURABLE;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST(DurableTest, MakesTheSameCopyWithTheSameEvents) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/empty", "");
  writeFile(src + "/small", "a few bytes");
  writeFile(src + "/dir/large", randomBytes(9u << 20, 3));
  testing_support::setXattr(src + "/dir/large", "user.kept", "yes");
  ASSERT_EQ(::symlink("dir/large", (src + "/link").c_str()), 0);
  ASSERT_EQ(::chmod((src + "/dir").c_str(), 0750), 0);

  Recorder plain;
  ASSERT_EQ(runCopy(src, tmp / "plain", &plain, kAll).status, 0);
  Recorder durable;
  const Result result = runCopy(src, tmp / "durable", &durable, kDurable);
  ASSERT_EQ(result.status, 0) << std::strerror(result.error);
  expectSameTree(describeTree(src), describeTree(tmp / "durable"));
  EXPECT_EQ(shown(durable.events), shown(plain.events));
}

// A disk that fills up under the file system: the ext4 image lies on a
// tmpfs smaller than the data, so ext4 takes the data into its cache
// without complaint and its write-back fails (ENOSPC from the loop
// device). The barrier finds that out; or, where the write-back the copy
// starts early fails while the copy still runs, ext4 gives up its journal
// and the next write meets a read-only file system (EROFS).
struct FullDiskCase {
  const char* name;
  const char* destination;  // relative to the ext4's mount point; "" for the mount point
  bool tree;                // a tree of files, else one file
  copyfile_flags_t flags;
  bool fails;
};

std::ostream& operator<<(std::ostream& out, const FullDiskCase& c) { return out << c.name; }

class FullDiskTest : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskTest, TheBarrierFailsTheCopyWithTheWriteBacksErrno) {
  const FullDiskCase& c = GetParam();
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  auto small = ScratchMount::tmpfs(tmp / "small", "size=12m");
  if (!small) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  std::string why;
  auto ext4 = LoopImage::make(FileSystemKind::ext4, tmp / "small/ext4.img", tmp / "ext4", why);
  if (!ext4) GTEST_SKIP() << "no ext4 image: " << why;
  std::string src = tmp / "src";
  if (c.tree) {
    for (unsigned i = 0; i < 3; ++i) {
      writeFile(src + "/blob" + std::to_string(i), randomBytes(6u << 20, i));
    }
  } else {
    src += "/blob";
    writeFile(src, randomBytes(18u << 20, 9));
  }

  const std::string destination = *c.destination == '\0' ? ext4->path() : *ext4 / c.destination;
  const Result result = runCopy(src, destination, nullptr, c.flags);
  if (c.fails) {
    EXPECT_EQ(result.status, -1);
    EXPECT_TRUE(result.error == ENOSPC || result.error == EIO || result.error == EROFS)
        << "errno " << result.error << ": " << std::strerror(result.error);
  } else {
    EXPECT_EQ(result.status, 0) << std::strerror(result.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Durable, FullDiskTest,
    testing::Values(
        // The parent of the mount point lies on a sound file system: the
        // barrier must ask the file system of the root itself.
        FullDiskCase{"a tree merged into the mount point", "", true, kDurable, true},
        FullDiskCase{"a tree inside it", "App", true, kDurable, true},
        FullDiskCase{"one file inside it", "blob", false, kDurable, true},
        FullDiskCase{"a tree inside it, without the flag", "App", true, kAll, false}),
    [](const testing::TestParamInfo<FullDiskCase>& row) {
      std::string name;
      for (const char* p = row.param.name; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
