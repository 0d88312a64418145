// The built tool on large work: a tree of tens of thousands of entries is
// copied whole with memory that does not grow with the entry count, and a
// sparse file of a gibibyte keeps its holes instead of becoming a gibibyte
// of zeros.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/mounts.h"
#include "support/support.h"

namespace {

using testing_support::dataMap;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::runMeasured;
using testing_support::runTool;
using testing_support::ScratchMount;
using testing_support::TempDir;
using testing_support::toolPath;
using testing_support::UsageResult;

// ---- many entries ----

constexpr int kWideFiles = 2000;  // in one directory, per unit of scale
constexpr int kDirectories = 6;   // per unit of scale
constexpr int kFilesPerDirectory = 499;

std::string contentOf(const std::string& relative) { return "entry " + relative + "\n"; }

void makeFileFast(const std::string& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
}

// A bundle of 5,000 * scale + 2 entries under Contents: one wide directory
// of 2,000 * scale files and 6 * scale directories of 499 files each.
std::vector<std::string> makeLargeBundle(const std::string& bundle, int scale) {
  makeBundle(bundle, "com.example.large");
  std::vector<std::string> files;
  makeDirs(bundle + "/Contents/Wide");
  for (int i = 0; i < kWideFiles * scale; ++i)
    files.push_back("Contents/Wide/f" + std::to_string(i));
  for (int d = 0; d < kDirectories * scale; ++d) {
    const std::string sub = "Contents/D" + std::to_string(d);
    makeDirs(bundle + "/" + sub);
    for (int i = 0; i < kFilesPerDirectory; ++i) files.push_back(sub + "/f" + std::to_string(i));
  }
  for (const auto& file : files) {
    makeFileFast(bundle + "/" + file, contentOf(file));
    if (::testing::Test::HasFatalFailure()) break;
  }
  return files;
}

std::size_t entriesBelow(const std::string& path) {
  std::size_t count = 0;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) continue;
    while (dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++count;
      if (entry->d_type == DT_DIR) pending.push_back(dir + "/" + name);
    }
    ::closedir(stream);
  }
  return count;
}

// Installs a tree of the given scale under `base`; returns the run's peak
// memory.
long installLarge(const std::string& base, int scale) {
  const std::string tag = std::to_string(scale);
  const std::string source = base + "/dl" + tag + "/Large.app";
  const std::string destination = base + "/Apps" + tag + "/Large.app";
  const std::vector<std::string> files = makeLargeBundle(source, scale);
  if (::testing::Test::HasFatalFailure()) return -1;

  const UsageResult usage = runMeasured({toolPath(), source, destination});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(entriesBelow(destination), entriesBelow(source));
  std::size_t wrong = 0;
  for (const auto& file : files) {
    const std::string path = destination + "/" + file;
    if (::access(path.c_str(), F_OK) != 0 || readFile(path) != contentOf(file)) {
      if (++wrong <= 5) ADD_FAILURE() << "not copied right: " << file;
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Removed here in one pass, rather than by the temporary directory's
  // more careful clean-up, which walks a tree three times.
  testing_support::shell("rm -rf '" + base + "/dl" + tag + "' '" + base + "/Apps" + tag + "'");
  return usage.max_rss_kib;
}

// Ten times the entries: the same memory, but for a little slack (the
// allocator's arenas). A cost of some 25 bytes per entry would show.
TEST(LargeWork, ManyEntriesCopyWholeWithFlatMemory) {
  TempDir dir;
  // On a tmpfs of the test's own where it may mount one: creating and
  // removing 110,000 entries on a disk that others are busy with can take a
  // minute, in memory a few seconds (some 450 MiB, one page per entry, for
  // the length of the test).
  const std::optional<ScratchMount> work = testing_support::enterPrivateMountNamespace()
                                               ? ScratchMount::tmpfs(dir / "work", "size=2g")
                                               : std::nullopt;
  const std::string base = work ? work->path() : dir.path();
  const long small = installLarge(base, 1);   // 5,002 entries
  const long large = installLarge(base, 10);  // 50,002 entries
  if (HasFailure()) return;
  if (small < 0 || large < 0) GTEST_SKIP() << "cannot trace the tool to read its peak memory";
  RecordProperty("peak_rss_kib_5000", std::to_string(small));
  RecordProperty("peak_rss_kib_50000", std::to_string(large));
  // AddressSanitizer keeps freed blocks in quarantine, a cache that grows
  // with the number of allocations up to its fixed bound.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kSlackKib = 8 * 1024;
#else
  constexpr long kSlackKib = 1024;
#endif
  EXPECT_LE(large, small + kSlackKib)
      << "peak RSS " << small << " KiB for 5,000 entries, " << large << " KiB for 50,000";
}

// ---- sparse files ----

constexpr off_t kGiB = off_t{1} << 30;
constexpr off_t kMiB = off_t{1} << 20;

std::string readAt(const std::string& path, off_t offset, off_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  const ssize_t n = ::pread(fd, out.data(), out.size(), offset);
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

struct Extent {
  off_t offset;
  off_t length;
};

// A 1 GiB file with data only in `extents`, each filled with a pattern of
// its own.
void makeSparse(const std::string& path, const std::vector<Extent>& extents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, kGiB), 0);
  char fill = 'a';
  for (const auto& extent : extents) {
    const std::string data(static_cast<std::size_t>(extent.length), fill++);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), extent.offset),
              static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// Sparse files of a gibibyte, one ending in data and one in a hole: the copy
// has the same data regions at the same offsets, the same bytes in them,
// and its holes where the source has them. Where data and holes lie is
// compared, not block counts: those also count the file system's own
// blocks for the file (an extent tree may take one more in the copy); the
// blocks are only bounded.
TEST(LargeWork, SparseGibibyteKeepsItsHoles) {
  TempDir dir;
  const std::string source = dir / "dl/Disk.app";
  makeBundle(source, "com.example.disk");
  const std::string resources = source + "/Contents/Resources";
  makeDirs(resources);
  const std::vector<std::pair<std::string, std::vector<Extent>>> files = {
      {"data-at-end.img",
       {{0, 64 * 1024},
        {256 * kMiB, kMiB},
        {700 * kMiB, 192 * 1024},
        {kGiB - 64 * 1024, 64 * 1024}}},
      {"hole-at-end.img", {{128 * 1024, 64 * 1024}, {512 * kMiB, 2 * kMiB}}},
  };
  for (const auto& [name, extents] : files) {
    makeSparse(resources + "/" + name, extents);
    if (HasFatalFailure()) return;
  }
  const auto probe = dataMap(resources + "/hole-at-end.img");
  if (probe.size() != 2 || probe[0].first != 128 * 1024)
    GTEST_SKIP() << "this file system does not report holes (SEEK_DATA/SEEK_HOLE)";

  const std::string destination = dir / "Apps/Disk.app";
  testing_support::RunOptions options;
  options.timeout_seconds = 120;
  const auto result = runTool({source, destination}, options);
  ASSERT_EQ(result.status, 0);
  for (const auto& [name, extents] : files) {
    SCOPED_TRACE(name);
    const std::string from = resources + "/" + name;
    const std::string to = destination + "/Contents/Resources/" + name;
    struct stat dst {};
    ASSERT_EQ(::stat(to.c_str(), &dst), 0);
    EXPECT_EQ(dst.st_size, kGiB);
    const auto map = dataMap(from);
    EXPECT_EQ(dataMap(to), map) << "data regions (begin, end) of the copy against the source";
    for (const auto& [begin, end] : map) {
      EXPECT_EQ(readAt(to, begin, end - begin), readAt(from, begin, end - begin)) << begin;
    }
    // A byte in a hole reads as zero.
    EXPECT_EQ(readAt(to, 100 * kMiB, 1), std::string(1, '\0'));
    // Space reserved but unwritten reads as a hole too: the copy's blocks,
    // the file system's own among them, stay far below a gibibyte.
    EXPECT_LT(dst.st_blocks * 512, 16 * kMiB) << "blocks of 512 bytes: " << dst.st_blocks;
  }
}

}  // namespace
