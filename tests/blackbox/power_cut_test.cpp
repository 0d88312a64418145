// A power cut after the tool ended with 0 loses nothing of the install.
// The destination is an ext4 (default data=ordered journal) on a recorded
// block device (support/recorder): every write and flush that reached the
// disk is logged, and the disk a power cut leaves is the image with a
// prefix of that log applied. The states checked are the one at the moment
// the tool ended (everything the disk had acknowledged by then, nothing
// more) and the one at each flush after it. Each is recovered the way the
// next boot would (its journal replayed by mounting it), must be clean for
// e2fsck, and must hold the whole bundle exactly as the live file system
// holds it after the run: contents, modes, owners, times, extended
// attributes, ACLs and both tags.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_image.h"
#include "support/mounts.h"
#include "support/recorder/recorded_device.h"
#include "support/support.h"
#include "support/system_log.h"
#include "support/trees.h"

namespace {

using testing_support::describeTree;
using testing_support::FileSystemKind;
using testing_support::findMark;
using testing_support::getXattr;
using testing_support::LogRecord;
using testing_support::LoopDevice;
using testing_support::LoopImage;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::missingRootPowers;
using testing_support::Mounted;
using testing_support::parseSystemLogRecord;
using testing_support::privateMountsUnavailable;
using testing_support::readFile;
using testing_support::readLog;
using testing_support::RecordedDevice;
using testing_support::replay;
using testing_support::run;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::ScratchMount;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::SystemLog;
using testing_support::systemProgram;
using testing_support::TempDir;
using testing_support::TreeDescription;
using testing_support::treeDifferences;
using testing_support::writeFile;
using Kind = recorder_log::Kind;

constexpr int kImageMegabytes = 128;
constexpr char kInstallerData[] = "campaign=power-cut";
constexpr char kPartnerJson[] = R"({"partner":"power-cut","offers":[1,2,3]})";

// The reason a test here can't run on this machine, or nothing.
std::optional<std::string> missingMachinery() {
  if (auto why = missingRootPowers()) return why;
  if (auto why = privateMountsUnavailable()) return why;
  if (!systemProgram("e2fsck")) return std::string("e2fsck is not installed");
  return std::nullopt;
}

// A recorded ext4 in `dir`, mounted at dir/mnt; the test skips when none
// can be made.
std::unique_ptr<RecordedDevice> recordedDevice(const TempDir& dir, std::string& why) {
  return RecordedDevice::make(dir / "recorded", dir / "mnt", kImageMegabytes, why);
}

void setTimes(const std::string& path, std::mt19937& random) {
  // Whole seconds in the past and nanoseconds, different for each entry.
  const timespec times[2] = {{static_cast<time_t>(1500000000 + random() % 100000000),
                              static_cast<long>(random() % 1000000000)},
                             {static_cast<time_t>(1400000000 + random() % 100000000),
                              static_cast<long>(random() % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A downloaded bundle at `root` of a few hundred files of assorted sizes
// (empty, under a block, around a block, up to a few MiB), nested
// directories with modes other than the default (a read-only one, setgid,
// sticky), other owners, symbolic links, user attributes, access and
// default ACLs, and nanosecond times on every entry, set last and bottom-up.
void makeSourceBundle(const std::string& root) {
  makeBundle(root, "com.example.powercut");
  std::mt19937 random(20261221);
  const std::vector<std::string> directories = {"Contents/MacOS",
                                                "Contents/Frameworks/Kit.framework/Versions/A",
                                                "Contents/Resources/en.lproj",
                                                "Contents/Resources/de.lproj",
                                                "Contents/Resources/Art",
                                                "Contents/Resources/Art/Large",
                                                "Contents/PlugIns/Helper.plugin/Contents",
                                                "Contents/Library/Shared"};
  for (const auto& directory : directories) makeDirs(root + "/" + directory);

  std::vector<std::string> entries;
  const std::size_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 12000, 65536, 200000};
  for (int i = 0; i < 320; ++i) {
    const std::string& directory = directories[random() % directories.size()];
    std::size_t size = sizes[random() % std::size(sizes)];
    if (i % 40 == 0) size = (1u << 20) + random() % (3u << 20);  // a few MiB
    std::string contents(size, '\0');
    for (auto& byte : contents) byte = static_cast<char>('a' + random() % 26);
    const std::string path = root + "/" + directory + "/file" + std::to_string(i);
    writeFile(path, contents, i % 7 == 0 ? 0755 : 0644);
    if (i % 9 == 0) setXattr(path, "user.note", "file " + std::to_string(i));
    if (i % 11 == 0) {
      ASSERT_EQ(::lchown(path.c_str(), 1234, 5678), 0) << path;
    }
    if (i % 13 == 0) {
      ASSERT_EQ(shell("setfacl -m u:4321:rw,g:8765:r '" + path + "'"), 0) << path;
    }
    entries.push_back(path);
  }
  ASSERT_EQ(::symlink("Versions/A", (root + "/Contents/Frameworks/Kit.framework/Current").c_str()),
            0);
  ASSERT_EQ(::symlink("../MacOS/file0", (root + "/Contents/Resources/run").c_str()), 0);
  entries.push_back(root + "/Contents/Frameworks/Kit.framework/Current");
  entries.push_back(root + "/Contents/Resources/run");
  ASSERT_EQ(::lchown((root + "/Contents/Resources/run").c_str(), 1234, 5678), 0);
  ASSERT_EQ(shell("setfacl -d -m u:4321:rwx '" + root + "/Contents/Library/Shared'"), 0);
  setXattr(root + "/Contents/Resources", "user.directory", "resources");
  for (const auto& path : entries) setTimes(path, random);

  // Modes and times of directories, deepest first, so that a read-only
  // directory is filled before it becomes read-only.
  std::vector<std::string> all = {root};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) all.push_back(entry.path().string());
  }
  std::sort(all.begin(), all.end(),
            [](const std::string& a, const std::string& b) { return a > b; });
  const mode_t modes[] = {0750, 0555, 02775, 01777, 0711, 0755};
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != root) {
      ASSERT_EQ(::chmod(all[i].c_str(), modes[i % std::size(modes)]), 0) << all[i];
    }
    if (i % 3 == 1) {
      ASSERT_EQ(::lchown(all[i].c_str(), 1234, 5678), 0) << all[i];
    }
    setTimes(all[i], random);
  }
}

// A state of the disk, built, recovered and looked at.
struct State {
  std::string fsck;      // e2fsck's verdict: empty when clean
  std::string why;       // why there is no state to look at, if so
  TreeDescription tree;  // the installed bundle, every field
};

// Builds the disk after records [0, end) at dir/state.img, mounts it
// read-only (which replays its journal, as the next boot would), takes the
// description of `bundle` (relative to the mount), unmounts it and runs
// `e2fsck -fn` on it.
State stateAt(const TempDir& dir, const RecordedDevice& device,
              const std::vector<LogRecord>& records, std::size_t end, const std::string& bundle) {
  State state;
  const std::string image = dir / "state.img";
  if (auto why = replay(device.baseImage(), device.logPath(), records, end, image)) {
    return {"", "no state: " + *why, {}};
  }
  {
    std::string why;
    auto loop = LoopDevice::attach(image, why);
    if (!loop) return {"", "no state: " + why, {}};
    auto mounted = Mounted::mount(loop->name(), dir / "state", "ext4", MS_RDONLY, why);
    if (!mounted) return {"", "no state: " + why, {}};
    state.tree = describeTree(mounted->path() + "/" + bundle);
  }
  const RunResult fsck = run({*systemProgram("e2fsck"), "-fn", image});
  if (fsck.status != 0) {
    state.fsck = "status " + std::to_string(fsck.status) + ": " + fsck.out + fsck.err;
  }
  return state;
}

TEST(Recorder, TheWholeLogReplayedIsTheLiveImage) {
  if (auto why = missingMachinery()) GTEST_SKIP() << *why;
  TempDir dir;
  std::string why;
  auto device = recordedDevice(dir, why);
  if (!device) GTEST_SKIP() << "no recorded device: " << why;
  for (int i = 0; i < 40; ++i) {
    writeFile(dir / ("mnt/tree/" + std::to_string(i % 5) + "/f" + std::to_string(i)),
              std::string(static_cast<std::size_t>(i) * 3000, static_cast<char>('a' + i % 26)));
  }
  ASSERT_EQ(shell("sync -f '" + dir / "mnt" + "'"), 0);
  ASSERT_TRUE(device->mark("synced")) << std::strerror(errno);
  writeFile(dir / "mnt/after", "written after the mark");
  std::filesystem::remove_all(dir / "mnt/tree/3");
  device->stop();

  const auto records = readLog(device->logPath(), why);
  ASSERT_TRUE(records) << why;
  const auto mark = findMark(*records, "synced");
  ASSERT_TRUE(mark) << "the mark is not in the log";
  const auto flushesAfter =
      std::count_if(records->begin() + static_cast<std::ptrdiff_t>(*mark), records->end(),
                    [](const LogRecord& r) { return r.kind == Kind::flush; });
  EXPECT_GT(flushesAfter, 0) << "the unmount flushed nothing after the mark";
  EXPECT_TRUE(std::any_of(records->begin(), records->begin() + static_cast<std::ptrdiff_t>(*mark),
                          [](const LogRecord& r) { return r.kind == Kind::flush; }))
      << "sync -f flushed nothing";

  ASSERT_EQ(
      replay(device->baseImage(), device->logPath(), *records, records->size(), dir / "whole.img"),
      std::nullopt);
  EXPECT_TRUE(readFile(dir / "whole.img") == readFile(device->liveImage()))
      << "the whole log applied to the first image is not the live image";
  // The state at the mark holds what was synced before it, and nothing after.
  const State synced = stateAt(dir, *device, *records, *mark, "");
  ASSERT_EQ(synced.why, "");
  EXPECT_EQ(synced.fsck, "");
  EXPECT_EQ(synced.tree.count("tree/3/f38"), 1u) << "what was synced before the mark is missing";
  EXPECT_EQ(synced.tree.count("after"), 0u) << "what was written after the mark is there";
}

TEST(PowerCut, EveryStateAfterTheToolEndedHoldsTheWholeInstall) {
  if (auto why = missingMachinery()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string source = dir / "Downloads/PowerCut.app";
  makeSourceBundle(source);
  writeFile(dir / "Downloads/custom_partner_content.json", kPartnerJson);
  std::string why;
  auto device = recordedDevice(dir, why);
  if (!device) GTEST_SKIP() << "no recorded device: " << why;
  // What came before the run is on the disk, so every state has it.
  ASSERT_EQ(shell("sync -f '" + device->mountPoint() + "'"), 0);

  const std::string bundle = "Applications/PowerCut.app";
  const RunResult result = runTool({source, device->mountPoint() + "/" + bundle, kInstallerData});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(device->mark("ended")) << std::strerror(errno);

  // The install as a run without a crash leaves it, looked at read-only;
  // the remount writes back whatever was still cached (the flushes after
  // the mark).
  ASSERT_EQ(
      ::mount(nullptr, device->mountPoint().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const std::string installed = device->mountPoint() + "/" + bundle;
  ASSERT_EQ(getXattr(installed, "user.installer-data"), kInstallerData);
  ASSERT_TRUE(getXattr(installed, "user.partner-content"));
  const TreeDescription expected = describeTree(installed);
  device->stop();

  const auto records = readLog(device->logPath(), why);
  ASSERT_TRUE(records) << why;
  const auto mark = findMark(*records, "ended");
  ASSERT_TRUE(mark) << "the mark is not in the log";
  std::vector<std::size_t> ends = {*mark};
  for (std::size_t i = *mark; i < records->size(); ++i) {
    if ((*records)[i].kind == Kind::flush) ends.push_back(i + 1);
  }
  for (const std::size_t end : ends) {
    SCOPED_TRACE(end == *mark ? "the state when the tool ended"
                              : "the state at the flush, record " + std::to_string(end - 1));
    const State state = stateAt(dir, *device, *records, end, bundle);
    ASSERT_EQ(state.why, "");
    EXPECT_EQ(state.fsck, "");
    // The first few differences, and how many there are.
    const auto differences = treeDifferences(expected, state.tree);
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(differences.size(), 5); ++i) {
      shown += differences[i] + "\n";
    }
    EXPECT_TRUE(differences.empty()) << differences.size() << " entries differ, among them:\n"
                                     << shown;
  }
}

// A disk that fills up under the file system: the ext4 image lies on a
// tmpfs smaller than the data, so ext4 takes the copy into its cache
// without complaint and its write-back fails (ENOSPC from the loop device).
// The copy did not reach the disk: 251, not 0. The barrier finds it out;
// or, where the write-back the copy starts early fails while the copy
// still runs, ext4 gives up its journal and the next item written meets a
// read-only file system.
TEST(PowerCut, AWriteBackThatFailsEndsTheRunWith251) {
  if (auto why = missingMachinery()) GTEST_SKIP() << *why;
  TempDir dir;
  auto small = ScratchMount::tmpfs(dir / "small", "size=12m");
  if (!small) GTEST_SKIP() << "no tmpfs can be mounted: " << std::strerror(errno);
  std::string why;
  auto ext4 = LoopImage::make(FileSystemKind::ext4, dir / "small/ext4.img", dir / "ext4", why);
  if (!ext4) GTEST_SKIP() << "no ext4 image: " << why;
  const std::string source = dir / "Downloads/Big.app";
  makeBundle(source, "com.example.big");
  std::mt19937 random(7);
  for (int i = 0; i < 3; ++i) {
    std::string contents(6u << 20, '\0');
    for (auto& byte : contents) byte = static_cast<char>(random());
    writeFile(source + "/Contents/Resources/blob" + std::to_string(i), contents);
  }

  // The system log caught in a namespace of the run's own.
  if (auto reason = SystemLog::unavailable()) GTEST_SKIP() << *reason;
  SystemLog log;
  const std::string destination = *ext4 / "Applications/Big.app";
  const RunResult result = run(log.wrap({testing_support::toolPath(), source, destination}));
  EXPECT_EQ(result.status, 251) << result.err;
  // One record: the copy failed, with the write-back's error.
  const auto records = log.takeRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto record = parseSystemLogRecord(records[0]);
  ASSERT_TRUE(record) << records[0];
  const std::string& message = record->message;
  const std::string failedAt = "copy failed at " + destination;
  const bool atBarrier = message == failedAt + ": No space left on device (28)" ||
                         message == failedAt + ": Input/output error (5)";
  const std::string readOnly = ": Read-only file system (30)";
  const bool atAnItem = message.starts_with(failedAt + "/") && message.size() > readOnly.size() &&
                        message.ends_with(readOnly);
  EXPECT_TRUE(atBarrier || atAnItem) << message;
}

}  // namespace
