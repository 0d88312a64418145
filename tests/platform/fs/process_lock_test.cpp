#include "fs/process_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace
}  // namespace platform::fs
