#include "copy/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "support/mounts.h"
#include "support/support.h"

namespace {

using platform::copy::DataCopier;
using Allocation = platform::copy::DataCopier::Allocation;
using platform::copy::DataResult;
using platform::copy::Flow;
using platform::core::Fd;
using testing_support::dataMap;
using testing_support::readFile;
using testing_support::ScratchMount;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::size_t kChunk = DataCopier::kChunk;
constexpr std::size_t MiB = std::size_t{1} << 20;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A fresh directory on /dev/shm (a tmpfs), removed with what is in it.
class ShmDir {
 public:
  ShmDir() {
    std::string name = "/dev/shm/package_copy_test.XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ShmDir() {
    if (!path_.empty()) testing_support::shell("rm -rf '" + path_ + "'");
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  // Empty when none could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One copy of the file at `from` into a new file at `to`, as the engine
// does it: the source's stat taken before, the progress calls recorded.
struct Copy {
  DataResult result = DataResult::done();
  std::vector<std::int64_t> progress;  // the running totals told
};

// `allocation` is what the copier is told of the file's blocks, and
// `blocks`, when given, the st_blocks it is told (as an attribute's
// storage would count).
Copy copyFile(const std::string& from, const std::string& to,
              const std::function<Flow(std::int64_t copied, int in)>& answer = {},
              Allocation allocation = Allocation::dataOnly,
              std::optional<blkcnt_t> blocks = std::nullopt) {
  Copy copy;
  const platform::core::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const platform::core::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  struct stat st {};
  if (!in || !out || ::fstat(in.get(), &st) != 0) {
    ADD_FAILURE() << from << " -> " << to << ": " << std::strerror(errno);
    return copy;
  }
  if (blocks) st.st_blocks = *blocks;
  DataCopier copier;
  copy.result = copier.copy(in.get(), out.get(), st, allocation, [&](std::int64_t copied) {
    copy.progress.push_back(copied);
    return answer ? answer(copied, in.get()) : Flow::go;
  });
  return copy;
}

std::string show(const DataResult& result) {
  switch (result.ended()) {
    case DataResult::Ended::done:
      return "done";
    case DataResult::Ended::failed:
      return std::string("failed: ") + std::strerror(result.error());
    case DataResult::Ended::stopped:
      return result.answer() == Flow::skip   ? "stopped: skip"
             : result.answer() == Flow::quit ? "stopped: quit"
                                             : "stopped: go";
  }
  return "?";
}

// The running totals a file of `size` data bytes in one region is told.
std::vector<std::int64_t> totalsPerChunk(std::size_t size) {
  std::vector<std::int64_t> totals;
  for (std::size_t done = 0; done < size;) {
    done += std::min(kChunk, size - done);
    totals.push_back(static_cast<std::int64_t>(done));
  }
  return totals;
}

TEST(DataCopierTest, CopiesContentsExactlyWithOneProgressCallPerChunk) {
  const std::size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 5};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    TempDir tmp;
    const std::string data = randomBytes(size, static_cast<unsigned>(size));
    writeFile(tmp / "src", data);
    const Copy copy = copyFile(tmp / "src", tmp / "dst");
    EXPECT_EQ(show(copy.result), "done");
    const std::string copied = readFile(tmp / "dst");
    EXPECT_EQ(copied.size(), data.size());
    EXPECT_TRUE(copied == data) << "other bytes";
    EXPECT_EQ(copy.progress, totalsPerChunk(size));
  }
}

// `path`: 4 KiB of data at 1 MiB, 1 MiB at 40 MiB, 64 MiB in all (so a
// hole at the start, between and at the end).
void makeSparse(const std::string& path, const std::string& head, const std::string& middle) {
  const platform::core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), head.data(), head.size(), 1 * MiB),
            static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd.get(), middle.data(), middle.size(), 40 * MiB),
            static_cast<ssize_t>(middle.size()));
  ASSERT_EQ(::ftruncate(fd.get(), 64 * MiB), 0);
}

// Holes stay holes, on the same file system and onto another one.
TEST(DataCopierTest, KeepsTheHolesOfASparseFile) {
  TempDir tmp;
  const std::string head = randomBytes(4096, 1);
  const std::string middle = randomBytes(MiB, 2);
  makeSparse(tmp / "sparse", head, middle);
  const auto sourceMap = dataMap(tmp / "sparse");
  ASSERT_EQ(sourceMap.size(), 2u) << "the file system keeps no holes";

  const ShmDir shm;
  ASSERT_FALSE(shm.path().empty()) << "mkdtemp on /dev/shm: " << std::strerror(errno);
  const std::pair<const char*, std::string> targets[] = {{"same file system", tmp / "copy"},
                                                         {"tmpfs", shm.path() + "/copy"}};
  for (const auto& [where, target] : targets) {
    SCOPED_TRACE(where);
    const Copy copy = copyFile(tmp / "sparse", target);
    EXPECT_EQ(show(copy.result), "done");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((tmp / "sparse").c_str(), &a), 0);
    ASSERT_EQ(::stat(target.c_str(), &b), 0);
    EXPECT_EQ(b.st_size, a.st_size);
    EXPECT_LE(b.st_blocks, a.st_blocks + 16) << "holes filled in";
    EXPECT_EQ(dataMap(target), sourceMap);
    EXPECT_TRUE(readFile(target) == readFile(tmp / "sparse")) << "other bytes";
    // Data bytes only are told, one call per region here.
    EXPECT_EQ(copy.progress,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(head.size()),
                                         static_cast<std::int64_t>(head.size() + middle.size())}));
  }
}

// A file whose blocks count its attributes' storage may count as many
// blocks as its size, holes and all: its holes stay holes all the same,
// and a file without holes is copied whole.
TEST(DataCopierTest, KeepsTheHolesOfAFileWhoseBlocksCountItsAttributes) {
  TempDir tmp;
  const std::string head = randomBytes(4096, 3);
  const std::string middle = randomBytes(MiB, 4);
  makeSparse(tmp / "sparse", head, middle);
  writeFile(tmp / "dense", randomBytes(3 * 4096 + 5, 5));
  ASSERT_EQ(dataMap(tmp / "sparse").size(), 2u) << "the file system keeps no holes";

  for (const char* name : {"sparse", "dense"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / name).c_str(), &st), 0);
    const blkcnt_t asLargeAsItsSize = (st.st_size + 511) / 512;
    const std::string target = tmp / (std::string(name) + ".copy");
    const Copy copy =
        copyFile(tmp / name, target, {}, Allocation::withAttributes, asLargeAsItsSize);
    EXPECT_EQ(show(copy.result), "done");
    EXPECT_EQ(dataMap(target), dataMap(tmp / name));
    EXPECT_TRUE(readFile(target) == readFile(tmp / name)) << "other bytes";
  }
}

TEST(DataCopierTest, AnAnswerOtherThanGoEndsTheCopy) {
  const std::pair<Flow, const char*> answers[] = {{Flow::skip, "stopped: skip"},
                                                  {Flow::quit, "stopped: quit"}};
  for (const auto& [answer, shown] : answers) {
    SCOPED_TRACE(shown);
    TempDir tmp;
    writeFile(tmp / "src", randomBytes(3 * kChunk + 1, 3));
    const Copy copy =
        copyFile(tmp / "src", tmp / "dst", [&, answer = answer](std::int64_t copied, int) {
          return copied >= static_cast<std::int64_t>(2 * kChunk) ? answer : Flow::go;
        });
    EXPECT_EQ(show(copy.result), shown);
    EXPECT_EQ(copy.progress, (std::vector<std::int64_t>{static_cast<std::int64_t>(kChunk),
                                                        static_cast<std::int64_t>(2 * kChunk)}))
        << "calls after the answer";
  }
}

// From the build's disk to a tmpfs and back: copy_file_range refuses
// (EXDEV) and read and write move the bytes.
TEST(DataCopierTest, CopiesAcrossFileSystemsByReadAndWrite) {
  TempDir tmp;
  const ShmDir shmDir;
  const std::string& shm = shmDir.path();
  ASSERT_FALSE(shm.empty()) << "mkdtemp on /dev/shm: " << std::strerror(errno);
  struct stat disk {
  }, memory{};
  ASSERT_EQ(::stat(tmp.path().c_str(), &disk), 0);
  ASSERT_EQ(::stat(shm.c_str(), &memory), 0);
  if (disk.st_dev == memory.st_dev)
    GTEST_SKIP() << tmp.path() << " and /dev/shm are one file system here";
  const std::string data = randomBytes(2 * kChunk + 3, 4);
  writeFile(tmp / "src", data);
  const std::pair<std::string, std::string> ways[] = {{tmp / "src", shm + "/copy"},
                                                      {shm + "/copy", tmp / "back"}};
  for (const auto& [from, to] : ways) {
    SCOPED_TRACE(from + " -> " + to);
    const Copy copy = copyFile(from, to);
    EXPECT_EQ(show(copy.result), "done");
    EXPECT_TRUE(readFile(to) == data) << "other bytes";
    EXPECT_EQ(copy.progress, totalsPerChunk(data.size()));
  }
}

// The file changes size after the copy began (its stat taken): a shrunk
// one is copied to its new end, one that grew up to the size it had.
TEST(DataCopierTest, AFileThatChangesSizeMeanwhileIsCopiedWithoutError) {
  struct Case {
    const char* name;
    off_t change;  // the new size, set at the first progress call
    std::size_t copied;
  };
  const std::size_t size = 3 * kChunk;
  const Case cases[] = {{"shrinks within the next chunk", off_t(kChunk + 100), kChunk + 100},
                        {"shrinks to the first chunk's end", off_t(kChunk), kChunk},
                        {"grows", off_t(4 * kChunk), size}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string data = randomBytes(size, 6);
    writeFile(tmp / "src", data);
    bool changed = false;
    const Copy copy = copyFile(tmp / "src", tmp / "dst", [&](std::int64_t, int) {
      if (!changed) {
        changed = true;
        if (::truncate((tmp / "src").c_str(), c.change) != 0) ADD_FAILURE() << std::strerror(errno);
      }
      return Flow::go;
    });
    EXPECT_EQ(show(copy.result), "done");
    const std::string copied = readFile(tmp / "dst");
    EXPECT_EQ(copied.size(), c.copied);
    EXPECT_TRUE(copied == data.substr(0, c.copied)) << "other bytes";
    ASSERT_FALSE(copy.progress.empty());
    EXPECT_EQ(copy.progress.back(), static_cast<std::int64_t>(c.copied));
  }
}

// A sparse file cut short in its copy's first data region, to a length
// within the hole that follows: the copy ends at the new length too.
TEST(DataCopierTest, ASparseFileThatShrinksMeanwhileEndsAtItsNewEnd) {
  TempDir tmp;
  const std::string head = randomBytes(4096, 1);
  makeSparse(tmp / "sparse", head, randomBytes(MiB, 2));
  ASSERT_EQ(dataMap(tmp / "sparse").size(), 2u) << "the file system keeps no holes";
  const off_t cut = 20 * MiB;
  const Copy copy = copyFile(tmp / "sparse", tmp / "copy", [&](std::int64_t, int) {
    if (::truncate((tmp / "sparse").c_str(), cut) != 0) ADD_FAILURE() << std::strerror(errno);
    return Flow::go;
  });
  EXPECT_EQ(show(copy.result), "done");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, cut);
  EXPECT_EQ(dataMap(tmp / "copy"), dataMap(tmp / "sparse"));
  EXPECT_TRUE(readFile(tmp / "copy") == readFile(tmp / "sparse")) << "other bytes";
}

TEST(DataCopierTest, AFullDiskIsTheResultsError) {
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  const std::optional<ScratchMount> small = ScratchMount::tmpfs(tmp / "small", "size=1m");
  if (!small) {
    const int error = errno;
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
  }
  writeFile(tmp / "big", randomBytes(4 * MiB, 7));
  const Copy copy = copyFile(tmp / "big", tmp / "small/big");
  EXPECT_EQ(show(copy.result), show(DataResult::failed(ENOSPC)));
}

}  // namespace
