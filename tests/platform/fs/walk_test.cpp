#include "fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fd.h"
#include "fs/primitives.h"
#include "support/support.h"

// This test program's allocations: while armed, the one after the next
// `allocationsLeft` fails with std::bad_alloc.
namespace {
std::atomic<long> allocationsLeft{-1};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  long left = allocationsLeft.load();
  while (left > 0 && !allocationsLeft.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

// Arms the allocations' failure for its lifetime.
class FailingAllocation {
 public:
  explicit FailingAllocation(long succeeding) { allocationsLeft = succeeding; }
  ~FailingAllocation() { allocationsLeft = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

using platform::core::Fd;
using platform::core::Result;
using platform::fs::walk::DirectoryChain;
using platform::fs::walk::Listing;
using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

platform::core::Fd openDir(const std::string& path) {
  return platform::core::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Descriptors open in this process.
std::size_t openDescriptors() {
  std::size_t count = 0;
  // Listing the directory takes a descriptor that appears in the list itself, so the result is one
  // too high. Comparing two counts cancels this, and code that needs the true number subtracts
  // one.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The next entry of `listing` read from `fd`: absent at the end and on a
// failure, whose errno goes to `error` (0 at the end).
std::optional<Listing::Entry> nextEntry(Listing& listing, int fd, int& error) {
  const platform::core::Result<std::optional<Listing::Entry>> entry = listing.next(fd);
  error = entry.errnum();
  return entry ? *entry : std::nullopt;
}

std::optional<Listing::Entry> nextEntry(Listing& listing, int fd) {
  int error = 0;
  return nextEntry(listing, fd, error);
}

// How often each name came out of `listing`, read to its end from `fd`;
// the errno it ended with (0 at the end).
int readRest(Listing& listing, int fd, std::map<std::string, int>& seen) {
  int error = 0;
  while (const auto entry = nextEntry(listing, fd, error)) ++seen[entry->name];
  return error;
}

// The size catches names that are missing or unexpected, the loop those given twice. The two dot
// names are looked for separately, so that a failure says directly what went wrong.
void expectEachOnce(const std::map<std::string, int>& seen, std::size_t count) {
  EXPECT_EQ(seen.size(), count);
  EXPECT_EQ(seen.count("."), 0u);
  EXPECT_EQ(seen.count(".."), 0u);
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

constexpr std::size_t kManyNames = 5000;

// A directory of kManyNames files with long names, more than one
// getdents64 buffer holds.
std::string makeLargeDirectory(const TempDir& tmp) {
  const std::string dir = tmp / "large";
  makeDirs(dir);
  for (std::size_t i = 0; i < kManyNames; ++i) {
    // The fixed part is 26 characters, so a name with four digits has 30. Its getdents64 record is
    // 19 bytes of header, the name and a NUL, which is 50 rounded up to 56, and 5000 of them come
    // to roughly 280,000 bytes.
    const std::string path = dir + "/entry_with_a_longish_name_" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Throws instead of asserting, because the fatal assertions of the test framework can be used
    // only in functions that return nothing.
    if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    ::close(fd);
  }
  return dir;
}

TEST(ListingTest, GivesEveryEntryOnceAndTheirKinds) {
  TempDir tmp;
  writeFile(tmp / "d/file", "x");
  makeDirs(tmp / "d/sub");
  ASSERT_EQ(::symlink("file", (tmp / "d/link").c_str()), 0);
  const platform::core::Fd fd = openDir(tmp / "d");
  Listing listing;
  std::map<std::string, unsigned char> kinds;
  int error = 0;
  while (const auto entry = nextEntry(listing, fd.get(), error)) kinds[entry->name] = entry->type;
  EXPECT_EQ(error, 0);
  const std::map<std::string, unsigned char> expected = {
      {"file", DT_REG}, {"sub", DT_DIR}, {"link", DT_LNK}};
  ASSERT_EQ(kinds.size(), expected.size());
  for (const auto& [name, type] : expected) {
    ASSERT_EQ(kinds.count(name), 1u) << name;
    EXPECT_TRUE(kinds[name] == type || kinds[name] == DT_UNKNOWN)
        << name << ": " << int{kinds[name]};
  }
  EXPECT_FALSE(nextEntry(listing, fd.get())) << "the end stays the end";
}

TEST(ListingTest, DrainKeepsTheRestOnceTheDirectoryIsClosed) {
  TempDir tmp;
  const std::string dir = makeLargeDirectory(tmp);
  platform::core::Fd fd = openDir(dir);
  Listing listing;
  std::map<std::string, int> seen;
  for (int i = 0; i < 100; ++i) {
    int error = 0;
    const auto entry = nextEntry(listing, fd.get(), error);
    ASSERT_TRUE(entry) << i << ": " << std::strerror(error);
    ++seen[entry->name];
  }
  listing.drain(fd.get());
  fd.reset();
  EXPECT_EQ(readRest(listing, -1, seen), 0);  // a drained listing uses no descriptor
  expectEachOnce(seen, kManyNames);
}

TEST(ListingTest, RestartStartsOverWhetherReadingOrDrained) {
  TempDir tmp;
  const std::string dir = makeLargeDirectory(tmp);
  const platform::core::Fd fd = openDir(dir);
  Listing listing;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(nextEntry(listing, fd.get()));
  listing.restart(fd.get());
  std::map<std::string, int> seen;
  EXPECT_EQ(readRest(listing, fd.get(), seen), 0);
  expectEachOnce(seen, kManyNames);

  listing.restart(fd.get());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(nextEntry(listing, fd.get()));
  listing.drain(fd.get());
  listing.restart(fd.get());
  seen.clear();
  readRest(listing, fd.get(), seen);
  expectEachOnce(seen, kManyNames);
}

TEST(ListingTest, AFailedReadIsTheError) {
  Listing listing;
  int error = 0;
  EXPECT_FALSE(nextEntry(listing, -1, error));
  EXPECT_EQ(error, EBADF);

  TempDir tmp;
  writeFile(tmp / "file", "not a directory");
  const platform::core::Fd file(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
  Listing ofFile;
  EXPECT_FALSE(nextEntry(ofFile, file.get(), error));
  EXPECT_EQ(error, ENOTDIR);
}

// Memory that runs out while a listing is drained ends the listing with
// ENOMEM after the entries kept whole: none comes out cut short or made up.
TEST(ListingTest, MemoryRunningOutWhileDrainingKeepsWholeEntriesThenEnomem) {
  TempDir tmp;
  const std::string dir = makeLargeDirectory(tmp);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename());
  int error = ENOMEM;
  for (long succeeding = 0; succeeding < 64 && error == ENOMEM; ++succeeding) {
    SCOPED_TRACE("allocations that succeed: " + std::to_string(succeeding));
    platform::core::Fd fd = openDir(dir);
    Listing listing;
    const auto first = nextEntry(listing, fd.get());  // the listing's buffer is had
    ASSERT_TRUE(first);
    std::map<std::string, int> seen{{first->name, 1}};
    {
      const FailingAllocation failing(succeeding);
      listing.drain(fd.get());
    }
    fd.reset();
    error = readRest(listing, -1, seen);
    ASSERT_TRUE(error == 0 || error == ENOMEM) << std::strerror(error);
    for (const auto& [name, times] : seen) {
      ASSERT_EQ(names.count(name), 1u) << "not an entry: \"" << name << "\"";
      EXPECT_EQ(times, 1) << name;
    }
    if (error == 0) {
      EXPECT_EQ(seen.size(), names.size());
    }
  }
  EXPECT_EQ(error, 0) << "the drain never had memory enough";
}

// ---- DirectoryChain ----

struct Identity {
  // A device and an inode number together identify a directory for as long as it exists, whatever
  // its name. The swap tests rename directories instead of deleting them, so the numbers cannot be
  // given to a replacement.
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

Identity identityOf(int fd) {
  struct stat st {};
  // The pair of zeros stands for no directory. Two failed lookups would compare equal, so the
  // tests check a descriptor before they compare its identity.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::string levelName(std::size_t level) { return "level" + std::to_string(level); }

// The directories <root>/level<first>/.../level<last>.
void makeLevels(const std::string& root, std::size_t first, std::size_t last) {
  std::string path = root;
  // Extends the path by one component each turn: first 2 and last 4 give
  // root/level2/level3/level4. When first is beyond last, the path stays at the root.
  for (std::size_t level = first; level <= last; ++level) (path += '/') += levelName(level);
  makeDirs(path);
}

// A chain anchored at `anchor`, with the levels below it pushed as a walk
// does: each opened from the deepest one. The identities of the
// directories pushed, by level (0 is the anchor's).
std::vector<Identity> pushLevels(DirectoryChain& chain, int anchor, std::size_t depth) {
  chain.anchor(anchor);
  std::vector<Identity> identities{identityOf(anchor)};
  for (std::size_t level = 1; level <= depth; ++level) {
    const std::string name = levelName(level);
    platform::core::Result<platform::core::Fd> opened =
        platform::fs::openDirectory(*chain.deepest(), name.c_str());
    EXPECT_TRUE(opened) << name << ": " << std::strerror(opened.errnum());
    identities.push_back(identityOf(opened->get()));
    chain.push(name, std::move(opened).value());
  }
  return identities;
}

TEST(DirectoryChainTest, KeepsItsBudgetAndFindsEveryLevelAgain) {
  constexpr std::size_t kBudget = 3;
  constexpr std::size_t kDepth = 50;
  TempDir tmp;
  makeLevels(tmp.path(), 1, kDepth);
  const platform::core::Fd anchor = openDir(tmp.path());
  const std::size_t before = openDescriptors();  // the anchor included

  DirectoryChain chain(kBudget, 0);
  chain.anchor(anchor.get());
  std::vector<Identity> identities{identityOf(anchor.get())};
  for (std::size_t level = 1; level <= kDepth; ++level) {
    const std::string name = levelName(level);
    platform::core::Result<platform::core::Fd> opened =
        platform::fs::openDirectory(*chain.deepest(), name.c_str());
    ASSERT_TRUE(opened) << name << ": " << std::strerror(opened.errnum());
    identities.push_back(identityOf(opened->get()));
    chain.push(name, std::move(opened).value());
    ASSERT_LE(openDescriptors(), before + kBudget) << "after pushing level " << level;
  }
  ASSERT_EQ(chain.depth(), kDepth);

  // A level far up first, then the walk back up, level by level.
  Result<int> fd = chain.fd(5);
  ASSERT_TRUE(fd) << std::strerror(fd.errnum());
  EXPECT_TRUE(identityOf(*fd) == identities[5]);
  EXPECT_LE(openDescriptors(), before + kBudget);
  for (std::size_t level = kDepth; level >= 1; --level) {
    SCOPED_TRACE("level " + std::to_string(level));
    ASSERT_EQ(chain.depth(), level);
    fd = chain.deepest();
    ASSERT_TRUE(fd) << std::strerror(fd.errnum());
    EXPECT_TRUE(identityOf(*fd) == identities[level]);
    const Result<int> parent = chain.fd(level - 1);
    ASSERT_TRUE(parent) << std::strerror(parent.errnum());
    EXPECT_TRUE(identityOf(*parent) == identities[level - 1]);
    EXPECT_LE(openDescriptors(), before + kBudget);
    chain.pop();
  }
  EXPECT_EQ(*chain.fd(0), anchor.get());
}

// The smallest budget keeps the first level and the deepest open; asking
// for a level above the deepest opens it besides them.
TEST(DirectoryChainTest, TheSmallestBudgetKeepsTheFirstAndTheDeepestLevel) {
  constexpr std::size_t kBudget = platform::fs::walk::kSmallestBudget;
  constexpr std::size_t kDepth = 12;
  TempDir tmp;
  makeLevels(tmp.path(), 1, kDepth);
  const platform::core::Fd anchor = openDir(tmp.path());
  const std::size_t before = openDescriptors();  // the anchor included

  DirectoryChain chain(kBudget, 0);
  chain.anchor(anchor.get());
  std::vector<Identity> identities{identityOf(anchor.get())};
  for (std::size_t level = 1; level <= kDepth; ++level) {
    const std::string name = levelName(level);
    platform::core::Result<platform::core::Fd> opened =
        platform::fs::openDirectory(*chain.deepest(), name.c_str());
    ASSERT_TRUE(opened) << name;
    platform::core::Fd fd = std::move(opened).value();
    identities.push_back(identityOf(fd.get()));
    chain.push(name, std::move(fd));
    ASSERT_LE(openDescriptors(), before + kBudget) << "after pushing level " << level;
  }
  for (std::size_t level = kDepth; level >= 1; --level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Result<int> deepest = chain.deepest();
    ASSERT_TRUE(deepest) << std::strerror(deepest.errnum());
    EXPECT_TRUE(identityOf(*deepest) == identities[level]);
    EXPECT_LE(openDescriptors(), before + kBudget);
    const Result<int> parent = chain.fd(level - 1);
    ASSERT_TRUE(parent) << std::strerror(parent.errnum());
    EXPECT_TRUE(identityOf(*parent) == identities[level - 1]);
    EXPECT_LE(openDescriptors(), before + kBudget + 1);
    chain.pop();
  }
}

// What is left of the descriptor limit, counted without keeping any.
TEST(DescriptorsLeftTest, CountsWhatTheLimitLeavesUpToTheMostAskedFor) {
  constexpr rlim_t kLimit = 24;
  constexpr int kHeld = 5;  // opened besides whatever the process had
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    for (int i = 0; i < kHeld; ++i) {
      if (::open("/", O_PATH | O_CLOEXEC) < 0) ::_exit(120);
    }
    // Set in the child, so the test process keeps its own limit. The soft and hard limits are
    // equal.
    const struct rlimit limit = {kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(121);
    const std::size_t open = openDescriptors() - 1;  // less the one that listed them
    // With 0 to 2 open and five held, open is 8 and left is 16. Asking for 100 then gives 16,
    // asking for 13 gives 13, and asking for 0 gives 0.
    const std::size_t left = kLimit - open;
    int failures = 0;
    failures += platform::fs::walk::descriptorsLeft(100) != left;
    failures += platform::fs::walk::descriptorsLeft(left - 3) != left - 3;
    failures += platform::fs::walk::descriptorsLeft(0) != 0;
    // Counting must not use up what it counts, so the number open afterwards has to be the same as
    // before.
    failures += openDescriptors() - 1 != open;  // none kept
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, or 120+: the set-up failed";
}

// What stands at a closed level's name once the directory first opened
// there has been renamed away.
enum class Replacement { directory, symlink };

struct SwapCase {
  const char* name;
  // At or above the level asked for, so that the way down to that level leads through the replaced
  // name.
  std::size_t swapped;  // the level renamed away
  Replacement replacement;
  std::size_t asked;  // the level asked for
};

std::ostream& operator<<(std::ostream& out, const SwapCase& c) { return out << c.name; }

class DirectoryChainSwapTest : public ::testing::TestWithParam<SwapCase> {};

// Budget 3 and 10 levels: levels 2 to 8 are closed (level 1 and the
// deepest stay open). A closed level that is no longer the directory
// first opened there is never reopened, nor anything beneath it; once the
// directory is back, it is found again.
TEST_P(DirectoryChainSwapTest, AClosedLevelSwappedIsNotReopened) {
  const SwapCase& c = GetParam();
  constexpr std::size_t kDepth = 10;
  TempDir tmp;
  makeLevels(tmp.path(), 1, kDepth);
  const platform::core::Fd anchor = openDir(tmp.path());
  DirectoryChain chain(3, 0);
  const std::vector<Identity> identities = pushLevels(chain, anchor.get(), kDepth);
  ASSERT_EQ(chain.depth(), kDepth);

  std::string parent = tmp.path();
  for (std::size_t level = 1; level < c.swapped; ++level) (parent += '/') += levelName(level);
  const std::string at = parent + "/" + levelName(c.swapped);
  ASSERT_EQ(::rename(at.c_str(), (parent + "/moved").c_str()), 0) << std::strerror(errno);
  if (c.replacement == Replacement::directory) {
    makeDirs(at);
    makeLevels(at, c.swapped + 1, kDepth);  // the same names beneath, other directories
  } else {
    ASSERT_EQ(::symlink("moved", at.c_str()), 0);
  }

  const Result<int> refused = chain.fd(c.asked);
  EXPECT_FALSE(refused);
  if (c.replacement == Replacement::directory) {
    EXPECT_EQ(refused.errnum(), ESTALE) << std::strerror(refused.errnum());
  } else {
    // The link is not followed: O_DIRECTORY | O_NOFOLLOW on it is ENOTDIR
    // (ELOOP on kernels that check the link first).
    EXPECT_TRUE(refused.errnum() == ENOTDIR || refused.errnum() == ELOOP ||
                refused.errnum() == ESTALE)
        << std::strerror(refused.errnum());
  }
  const Result<int> deepest = chain.fd(kDepth);
  ASSERT_TRUE(deepest) << "an open level stays usable";
  EXPECT_TRUE(identityOf(*deepest) == identities[kDepth]);

  // The directory put back: found again.
  if (c.replacement == Replacement::directory) {
    ASSERT_EQ(testing_support::shell("rm -rf '" + at + "'"), 0);
  } else {
    ASSERT_EQ(::unlink(at.c_str()), 0);
  }
  ASSERT_EQ(::rename((parent + "/moved").c_str(), at.c_str()), 0);
  const Result<int> fd = chain.fd(c.asked);
  ASSERT_TRUE(fd) << std::strerror(fd.errnum());
  EXPECT_TRUE(identityOf(*fd) == identities[c.asked]);
}

// Asked at level 4, the replaced directory is the target itself. Asked at level 7 with level 3
// replaced, it is met on the way, and nothing beneath it may be opened either.
INSTANTIATE_TEST_SUITE_P(
    Swaps, DirectoryChainSwapTest,
    ::testing::Values(SwapCase{"directory_at_the_level_asked", 4, Replacement::directory, 4},
                      SwapCase{"directory_above_the_level_asked", 3, Replacement::directory, 7},
                      SwapCase{"symlink_at_the_level_asked", 4, Replacement::symlink, 4},
                      SwapCase{"symlink_above_the_level_asked", 2, Replacement::symlink, 6}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
