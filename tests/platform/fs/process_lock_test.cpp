#include "fs/process_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/support.h"

namespace platform::fs {
namespace {

// A family of its own, so that the tests never wait for a real install.
constexpr char kFamily[] = "package_copy_test";

// A key of this test process, its lock file (if it has one) removed at
// the end.
class Key {
 public:
  explicit Key(const char* what) : key_(std::string(what) + "-" + std::to_string(::getpid())) {}
  ~Key() {
    const std::string file = ProcessLock::lockFile(kFamily, key_, ::geteuid());
    if (!file.empty()) ::unlink(file.c_str());
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  operator std::string_view() const { return key_; }
  operator const std::string&() const { return key_; }

 private:
  std::string key_;
};

// A child that takes the lock and tells the parent through a pipe when it
// holds it, then holds it until it is killed (or, with `release`, gives it
// up at once and ends). It keeps none of the parent's descriptors.
class Holder {
 public:
  Holder(const std::string& key, bool release = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A lock is the open file's: the parent's descriptors, which the
      // child shares, would hold the parent's lock for as long as the
      // child lives.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != fds[1]) ::close(fd);
      }
      ProcessLock lock;
      if (ProcessLock::acquire(kFamily, key, lock) != 0) ::_exit(1);
      const char byte = 'L';
      if (::write(fds[1], &byte, 1) != 1) ::_exit(2);
      if (release) ::_exit(0);
      ::alarm(60);  // never outlives a stuck test
      for (;;) ::pause();
    }
    ::close(fds[1]);
    ready_ = fds[0];
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }

  // Whether the child has taken the lock within `millis`.
  bool holds(int millis) {
    pollfd fd{ready_, POLLIN, 0};
    char byte = 0;
    return ::poll(&fd, 1, millis) == 1 && ::read(ready_, &byte, 1) == 1 && byte == 'L';
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

TEST(ProcessLock, ASecondTakerWaitsUntilTheFirstGivesItUp) {
  const Key key("wait");
  ProcessLock first;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, first), 0) << std::strerror(errno);
  EXPECT_TRUE(first.held());
  Holder second(key);
  EXPECT_FALSE(second.holds(300));
  first.release();
  EXPECT_TRUE(second.holds(10'000));
}

TEST(ProcessLock, OtherKeysDoNotWait) {
  ProcessLock first;
  const Key one("one"), two("two");
  ASSERT_EQ(ProcessLock::acquire(kFamily, one, first), 0);
  Holder other(two);
  EXPECT_TRUE(other.holds(10'000));
}

// The kernel drops the lock when its holder ends, SIGKILL included.
TEST(ProcessLock, IsDroppedWhenItsHolderIsKilled) {
  const Key key("killed");
  Holder holder(key);
  ASSERT_TRUE(holder.holds(10'000));
  Holder waiter(key, true);
  EXPECT_FALSE(waiter.holds(300));
  holder.kill();
  EXPECT_TRUE(waiter.holds(10'000));
}

// Root's lock lives in a directory that is root's alone; its file is
// root's, 0600. An ordinary user can open neither, so he can't flock them.
TEST(ProcessLock, RootsLockIsOutOfEveryOtherUsersReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's lock is taken by root alone";
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  const Key key("root");
  ProcessLock lock;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, lock), 0);
  const std::string file = ProcessLock::lockFile(kFamily, key, 0);
  EXPECT_EQ(file, std::string("/run/") + kFamily + "/" + std::string(key) + ".lock");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string folder = file.substr(0, file.rfind('/'));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const int reached = testing_support::asNobody([&] {
    for (const std::string& path : {file, folder}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) return 1;
    }
    const int handle = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
    if (handle >= 0 && ::flock(handle, LOCK_EX | LOCK_NB) == 0) return 2;
    return 0;
  });
  EXPECT_EQ(reached, 0);
}

// Without root the lock still orders the same user's runs: in his runtime
// directory when he has one, else as an abstract socket name.
TEST(ProcessLock, OrdersAnOrdinaryUsersRunsToo) {
  const Key key("user");
  const auto inChild = [&key] {
    ProcessLock first;
    if (ProcessLock::acquire(kFamily, key, first) != 0) return 1;
    Holder second(key);
    if (second.holds(300)) return 2;
    first.release();
    return second.holds(10'000) ? 0 : 3;
  };
  if (::geteuid() == 0) {
    if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
    EXPECT_EQ(testing_support::asNobody(inChild), 0);
  } else {
    EXPECT_EQ(inChild(), 0);
  }
}

// ---- the lock's file ----

// Whether process `pid` sleeps in flock(2) on the file `file` (told by its
// device and inode), asked until it does or `seconds` have passed. Having
// the file open is not enough: a child just forked still holds its
// parent's descriptors, the parent's lock among them, until it closes
// them.
bool waitsOn(pid_t pid, const struct stat& file, int seconds) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // /proc/PID/syscall: the number of the call the process sleeps in,
    // then its arguments in hex.
    std::ifstream call(proc + "/syscall");
    long number = -1;
    unsigned long fd = 0;
    struct stat st {};
    if (call >> number >> std::hex >> fd && number == SYS_flock &&
        ::stat((proc + "/fd/" + std::to_string(fd)).c_str(), &st) == 0 &&
        st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
      return true;
    }
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// Whether some process holds the lock of `file`, asked on an open of its own.
bool someoneHolds(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The lock's file is there while the lock is held, and gone once it is
// given up, whichever object holds it last; `where` names it. A user
// without a runtime directory has an abstract name instead, and no file.
TEST(ProcessLock, ItsFileLastsWhileItIsHeld) {
  const Key key("file");
  const std::string file = ProcessLock::lockFile(kFamily, key, ::geteuid());
  ProcessLock lock;
  std::string where;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, lock, &where), 0);
  if (file.empty()) {
    EXPECT_EQ(where, std::string("@") + kFamily + "." + std::to_string(::geteuid()) + "." +
                         std::string(key) + ".lock");
    return;
  }
  EXPECT_EQ(where, file);
  EXPECT_TRUE(testing_support::exists(file));
  ProcessLock moved(std::move(lock));
  lock.release();
  EXPECT_TRUE(testing_support::exists(file)) << "given up by the object moved from";
  EXPECT_TRUE(someoneHolds(file));
  moved = ProcessLock();
  EXPECT_FALSE(testing_support::exists(file));
}

// A lock of the test's own key, for the tests of its file; skipped where
// this user's lock has none.
class ProcessLockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (file.empty()) GTEST_SKIP() << "this user's lock is an abstract socket name, with no file";
  }

  const Key key{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  const std::string file = ProcessLock::lockFile(kFamily, key, ::geteuid());
};

// A holder killed before it could remove its file leaves it; the next
// holder takes it over and removes it when it lets go.
TEST_F(ProcessLockFile, AKilledHoldersFileGoesWithTheNextHolder) {
  Holder holder(key);
  ASSERT_TRUE(holder.holds(10'000));
  holder.kill();
  EXPECT_TRUE(testing_support::exists(file));
  ProcessLock next;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, next), 0);
  next.release();
  EXPECT_FALSE(testing_support::exists(file));
}

// A child that shares the holder's descriptor shares its lock: giving it
// up there leaves the file, and the lock, to the holder.
TEST_F(ProcessLockFile, AChildSharingTheLockLeavesItsFileToTheHolder) {
  ProcessLock lock;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, lock), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lock.release();
    ::_exit(testing_support::exists(file) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child removed the file";
  EXPECT_TRUE(testing_support::exists(file));
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(someoneHolds(file));
}

// A waiter whose file is removed and replaced at its name while it waits
// (as a holder's release and the next taker do) starts again on the new
// file once it is woken, rather than hold the lock through the old one
// while another holds it through the new; and a release leaves a file
// that is not its own where it is.
TEST_F(ProcessLockFile, AWaiterWokenOnARemovedFileStartsAgainOnTheNewOne) {
  ProcessLock first;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, first), 0);
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  Holder waiter(key);
  ASSERT_TRUE(waitsOn(waiter.pid(), old, 10)) << "the waiter never waited on the lock's file";

  ASSERT_EQ(::unlink(file.c_str()), 0);
  ProcessLock second;
  ASSERT_EQ(ProcessLock::acquire(kFamily, key, second), 0);
  struct stat replaced {};
  ASSERT_EQ(::stat(file.c_str(), &replaced), 0);
  first.release();
  EXPECT_TRUE(testing_support::exists(file)) << "the release removed a file not its own";

  EXPECT_TRUE(waitsOn(waiter.pid(), replaced, 10)) << "the waiter did not start again";
  EXPECT_FALSE(waiter.holds(0)) << "the waiter holds the lock while another holds it";
  second.release();
  EXPECT_TRUE(waiter.holds(10'000));
}

// Where a lock that can't be had lives: its file, though root's directory
// for it can't be made.
TEST(ProcessLock, AFailureNamesTheLocksFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's lock directory is made by the lock";
  const std::string family = std::string(kFamily) + "_spoiled-" + std::to_string(::getpid());
  const std::string spoiled = "/run/" + family;
  testing_support::writeFile(spoiled, "not a directory");
  ProcessLock lock;
  std::string where;
  const int error = ProcessLock::acquire(family, "key", lock, &where);
  ::unlink(spoiled.c_str());
  EXPECT_EQ(error, ENOTDIR) << std::strerror(error);
  EXPECT_EQ(where, spoiled + "/key.lock");
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace platform::fs
