// Installs that meet: two runs of the built tool installing two versions
// of one application to the same place at once end as if one had run
// after the other, the lock that orders them is one that no ordinary
// user can take or hold against root, and a run that can't have it
// changes nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/process_lock.h"
#include "install/install_lock.h"
#include "support/attacker.h"
#include "support/mounts.h"
#include "support/spawn.h"
#include "support/support.h"
#include "support/trace.h"
#include "support/trees.h"

namespace {

using testing_support::Attack;
using testing_support::Attacker;
using testing_support::describeTree;
using testing_support::exists;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::RunResult;
using testing_support::ScratchMount;
using testing_support::StartedTool;
using testing_support::TempDir;
using testing_support::TreeDescription;
using testing_support::treeDifferences;
using testing_support::writeFile;

// A version of com.example.app: `files` files of its own under
// Contents/Resources/<version>/ and shared names whose contents differ, so
// that a tree holding parts of two versions never looks like either.
void makeVersion(const std::string& bundle, const std::string& version, int files) {
  makeBundle(bundle, "com.example.app");
  writeFile(bundle + "/Contents/MacOS/App", "#!/bin/sh\necho " + version + "\n", 0755);
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    writeFile(bundle + "/Contents/Resources/" + version + "/d" + std::to_string(i % 16) + "/f" + n,
              version + " only " + n);
    writeFile(bundle + "/Contents/Resources/shared/s" + std::to_string(i % 64),
              version + " shared " + n);
  }
}

// Nothing but the process id on standard output, nothing on standard error.
void expectQuiet(const RunResult& result) {
  EXPECT_EQ(result.out, std::to_string(result.pid));
  EXPECT_EQ(result.err, "");
}

// Every round: two runs of the tool started together, one installing A
// and one B, to one DESTINATION, with nothing there (a first install) or
// over an installed copy of the same application. Both end with 0, and
// the tree left is exactly one of the two versions: the one whose run
// came second, whole, with nothing of the other.
TEST(MeetingInstalls, EndAsIfOneRanAfterTheOther) {
  TempDir dir;
  const std::string a = dir / "dl/a/App.app";
  const std::string b = dir / "dl/b/App.app";
  const std::string old = dir / "dl/old/App.app";
  makeVersion(a, "a", 400);
  makeVersion(b, "b", 400);
  makeVersion(old, "old", 200);
  const TreeDescription treeA = describeTree(a, testing_support::installedCopyFields());
  const TreeDescription treeB = describeTree(b, testing_support::installedCopyFields());
  const std::string destination = dir / "Applications/App.app";

  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    const bool overInstalled = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) +
                 (overInstalled ? ": over an installed copy" : ": first install"));
    testing_support::shell("rm -rf '" + dir / "Applications" + "'");
    if (overInstalled) {
      makeDirs(dir / "Applications");
      ASSERT_EQ(testing_support::runTool({old, destination}).status, 0);
    }
    StartedTool first({a, destination, "a"});
    StartedTool second({b, destination, "b"});
    const RunResult ranA = first.wait();
    const RunResult ranB = second.wait();
    EXPECT_EQ(ranA.status, 0);
    EXPECT_EQ(ranB.status, 0);
    expectQuiet(ranA);
    expectQuiet(ranB);
    const TreeDescription installed =
        describeTree(destination, testing_support::installedCopyFields());
    const auto fromA = treeDifferences(treeA, installed, testing_support::Scope::both, 3);
    const auto fromB = treeDifferences(treeB, installed, testing_support::Scope::both, 3);
    EXPECT_TRUE(fromA.empty() || fromB.empty())
        << "the tree is neither version; against A:\n"
        << (fromA.empty() ? "" : fromA.front()) << "\nagainst B:\n"
        << (fromB.empty() ? "" : fromB.front());
  }
  EXPECT_EQ(describeTree(a, testing_support::installedCopyFields()), treeA);
  EXPECT_EQ(describeTree(b, testing_support::installedCopyFields()), treeB);
}

// `tool` installs `source` to `destination`, whose install lock is `held`:
// it writes its process id at once and then sleeps, saying nothing and
// changing nothing at the destination; once the lock is given up it goes
// on and installs.
void expectWaitsForTheLockThenInstalls(StartedTool& tool, platform::fs::ProcessLock& held,
                                       const std::string& source, const std::string& destination) {
  const std::string pid = std::to_string(tool.pid());
  EXPECT_EQ(tool.readOutput(pid.size(), 30), pid);
  EXPECT_TRUE(tool.waitUntilAsleep(30)) << "the run ended without waiting";
  EXPECT_TRUE(tool.running());
  EXPECT_FALSE(exists(destination)) << "the run did not wait for the lock";

  held.release();
  const RunResult result = tool.wait();
  EXPECT_EQ(result.status, 0);
  expectQuiet(result);
  EXPECT_TRUE(treeDifferences(describeTree(source, testing_support::installedCopyFields()),
                              describeTree(destination, testing_support::installedCopyFields()))
                  .empty());
}

// While another install to the same place holds the lock, a run writes
// its process id at once and then waits, saying nothing and changing
// nothing at the destination; once the lock is given up it goes on and
// installs.
TEST(MeetingInstalls, AWaitingRunSaysNothingAndGoesOn) {
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  makeVersion(source, "new", 20);
  const std::string destination = dir / "Applications/App.app";
  makeDirs(dir / "Applications");
  platform::fs::ProcessLock held;
  std::string where;
  ASSERT_EQ(package_copy::takeInstallLock(destination, held, where), 0) << std::strerror(errno);

  StartedTool tool({source, destination});
  expectWaitsForTheLockThenInstalls(tool, held, source, destination);
}

// The same place spelled otherwise is the same lock: while the lock of
// DESTINATION is held, a run given another spelling of it (relative, with
// "./" or "..", through a link to its parent) sleeps without touching it,
// and installs once the lock is given up.
TEST(MeetingInstalls, TheSamePlaceSpelledOtherwiseWaitsForTheSameLock) {
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  makeVersion(source, "new", 5);
  const std::string destination = dir / "Applications/App.app";
  makeDirs(dir / "Applications");
  ASSERT_EQ(::symlink("Applications", (dir / "Link").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink((dir / "Applications").c_str(), (dir / "AbsoluteLink").c_str()), 0);
  struct Row {
    const char* name;
    bool inDir;            // run with the temporary directory as working directory
    std::string spelling;  // of DESTINATION
  };
  const Row rows[] = {
      {"relative", true, "Applications/App.app"},
      {"with ./ in front", true, "./Applications/App.app"},
      {"with /./ inside", false, dir / "Applications/./App.app"},
      {"with .. inside", false, dir / "Applications/../Applications/App.app"},
      {"through a relative link to its parent", false, dir / "Link/App.app"},
      {"relative, through an absolute link to its parent", true, "AbsoluteLink/App.app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::shell("rm -rf '" + destination + "'");
    platform::fs::ProcessLock held;
    std::string where;
    ASSERT_EQ(package_copy::takeInstallLock(destination, held, where), 0) << std::strerror(errno);

    testing_support::StartOptions options;
    if (row.inDir) options.cwd = dir.path();
    options.timeoutSeconds = 30;
    StartedTool tool({source, row.spelling}, options);
    expectWaitsForTheLockThenInstalls(tool, held, source, destination);
  }
}

// Installs to other places don't wait for one another: a run to another
// name in the same folder goes through while the lock of this one is held.
TEST(MeetingInstalls, InstallsToOtherPlacesDoNotWait) {
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  makeVersion(source, "new", 5);
  makeDirs(dir / "Applications");
  platform::fs::ProcessLock held;
  std::string where;
  ASSERT_EQ(package_copy::takeInstallLock(dir / "Applications/App.app", held, where), 0);

  testing_support::StartOptions options;
  options.timeoutSeconds = 30;
  StartedTool other({source, dir / "Applications/Other.app"}, options);
  EXPECT_EQ(other.wait().status, 0);
}

// ---- the lock's file ----

// The file of the install lock for `destination`, as this user's runs take
// it; empty when it has none (an ordinary user without a runtime
// directory, whose lock is an abstract socket name).
std::string installLockFile(const std::string& destination) {
  std::string key;
  if (package_copy::installLockKey(destination, key) != 0) return {};
  return platform::fs::ProcessLock::lockFile(package_copy::kInstallLockName, key, ::geteuid());
}

// Runs the tool under strace, killed as it enters its first syncfs: after
// it took the install lock, before it let go of it.
RunResult runKilledWhileHoldingTheLock(const std::vector<std::string>& args) {
  testing_support::TraceOptions options;
  options.calls = "syncfs";
  options.log = "/dev/null";
  options.killAt = testing_support::KillPoint{"syncfs", 1};
  return testing_support::traceTool(args, options);
}

// An install to a place whose install lock has a file, for the tests of
// that file; skipped where this user's lock has none.
class InstallLockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    makeVersion(source, "new", 20);
    makeDirs(dir / "Applications");
    lockFile = installLockFile(destination);
    if (lockFile.empty()) GTEST_SKIP() << "this user's install lock is an abstract socket name";
  }

  TempDir dir;
  const std::string source = dir / "dl/App.app";
  const std::string destination = dir / "Applications/App.app";
  std::string lockFile;
};

// A run lets go of its lock by removing the lock's file first: none is
// left once a run ends, whether it installed or failed, nor once two that
// met have ended.
TEST_F(InstallLockFile, NoneIsLeftOnceRunsEnd) {
  EXPECT_EQ(testing_support::runTool({source, destination}).status, 0);
  EXPECT_FALSE(exists(lockFile)) << "after an install";

  StartedTool first({source, destination});
  StartedTool second({source, destination});
  EXPECT_EQ(first.wait().status, 0);
  EXPECT_EQ(second.wait().status, 0);
  EXPECT_FALSE(exists(lockFile)) << "after two installs that met";

  // Over an installed copy that is another application's, with a
  // directory where the bundle has a file: the copy fails after the lock.
  testing_support::shell("rm -rf '" + destination + "'");
  makeBundle(destination, "com.example.other");
  makeDirs(destination + "/Contents/MacOS/App/kept");
  EXPECT_EQ(testing_support::runTool({source, destination}).status, 251);
  EXPECT_FALSE(exists(lockFile)) << "after a failed copy";
}

// A run killed while it holds the lock leaves the lock's file; the next
// run to that place takes it over, installs, and removes it.
TEST_F(InstallLockFile, OneLeftByAKilledRunGoesWithTheNext) {
  if (const auto why = testing_support::traceUnavailable()) GTEST_SKIP() << *why;
  const RunResult killed = runKilledWhileHoldingTheLock({source, destination});
  if (killed.status != 128 + SIGKILL)
    GTEST_SKIP() << "strace can't kill the tool at a call of its choosing here (status "
                 << killed.status << "): " << killed.err;
  EXPECT_TRUE(exists(lockFile)) << "the killed run could not remove it";

  const RunResult next = testing_support::runTool({source, destination});
  EXPECT_EQ(next.status, 0);
  expectQuiet(next);
  EXPECT_FALSE(exists(lockFile));
  EXPECT_TRUE(treeDifferences(describeTree(source, testing_support::installedCopyFields()),
                              describeTree(destination, testing_support::installedCopyFields()))
                  .empty());
}

// ---- the lock against an ordinary user ----

// An ordinary user does all he can to take root's install lock or hold it:
// he opens, flocks and creates whatever he may in its directory, binds the
// abstract names a lock could have, and takes his own install lock for the
// same place. Root's install goes through all the same, and none of his
// attempts at the lock's file or directory succeeds.
TEST(InstallLockAgainstAUser, AnOrdinaryUserCanNeitherTakeNorHoldRootsLock) {
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "root's lock is taken by root alone";
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  makeVersion(source, "new", 50);
  const std::string destination = dir / "Applications/App.app";
  makeDirs(dir / "Applications");
  ::chmod(dir.path().c_str(), 0755);
  std::string key;
  ASSERT_EQ(package_copy::installLockKey(destination, key), 0);
  const std::string lockFile =
      platform::fs::ProcessLock::lockFile(package_copy::kInstallLockName, key, 0);
  const std::string lockDir = lockFile.substr(0, lockFile.rfind('/'));
  // What the user can reach of the lock, each tried as he would.
  struct Try {
    const char* what;
    int (*attempt)(const std::string& lockFile, const std::string& lockDir);
  };
  static const Try kTries[] = {
      {"open the lock file",
       [](const std::string& file, const std::string&) {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       }},
      {"open the lock file by O_PATH",
       [](const std::string& file, const std::string&) {
         const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       }},
      {"flock the lock's directory",
       [](const std::string&, const std::string& folder) {
         int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         if (fd < 0) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         if (fd < 0) return errno;
         const int result = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
         ::close(fd);
         return result;
       }},
      {"make a file in the lock's directory",
       [](const std::string&, const std::string& folder) {
         const int fd =
             ::open((folder + "/planted").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       }},
  };
  {
    // The lock's file exists while root holds the lock.
    platform::fs::ProcessLock once;
    std::string where;
    ASSERT_EQ(package_copy::takeInstallLock(destination, once, where), 0);
    EXPECT_EQ(where, lockFile);
    for (const Try& t : kTries) {
      SCOPED_TRACE(t.what);
      const int error = testing_support::asNobody([&] { return t.attempt(lockFile, lockDir); });
      EXPECT_NE(error, 0) << "an ordinary user could " << t.what;
    }
  }

  // The same again and again while root installs, with every abstract
  // name root's lock could be taken for bound and held, and the user's
  // own install lock for this place taken.
  std::vector<int> held;
  platform::fs::ProcessLock own;
  Attack attack;
  attack.prepare = [&] {
    for (const std::string& name :
         {std::string("package_copy.0.") + key + ".lock", std::string("package_copy.lock.0"),
          std::string("package_copy/") + key + ".lock"}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(fd, 1) == 0) {
        held.push_back(fd);
      }
    }
    std::string where;
    return package_copy::takeInstallLock(destination, own, where) == 0;
  };
  bool succeeded = false;
  attack.step = [&](long) {
    for (const Try& t : kTries) succeeded = succeeded || t.attempt(lockFile, lockDir) == 0;
    return true;
  };
  attack.finish = [&] { return succeeded ? 1 : 0; };
  Attacker user(testing_support::kNobodyIds, attack, {10'000'000, 30});
  ASSERT_TRUE(user.started());

  testing_support::StartOptions options;
  options.timeoutSeconds = 30;
  StartedTool tool({source, destination}, options);
  const RunResult result = tool.wait();
  const auto report = user.stop();
  EXPECT_EQ(result.status, 0);
  expectQuiet(result);
  EXPECT_TRUE(report.clean);
  EXPECT_GT(report.rounds, 0);
  EXPECT_EQ(report.outcome, 0) << "an attempt at root's lock succeeded while root installed";
  EXPECT_TRUE(treeDifferences(describeTree(source, testing_support::installedCopyFields()),
                              describeTree(destination, testing_support::installedCopyFields()))
                  .empty());
  EXPECT_FALSE(exists(lockDir + "/planted"));
}

// ---- a lock that can't be had ----

// Root's lock lives in a directory of its own under the runtime directory
// (a scratch tmpfs here, in a mount namespace of the test's own, so the
// machine's is untouched), and that directory can't serve: a file stands
// there, it is another user's, or it is read-only. The run can't tell
// whether another install to the place goes on, so it ends with 252 and
// changes nothing: the installed copy is neither removed nor merged into.
TEST(InstallLockThatCantBeHad, EndsWith252AndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's lock lives where a test can spoil it";
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  if (auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  enum class Spoil { file, otherUser, readOnly };
  struct Row {
    const char* name;
    Spoil spoil;
  };
  const Row rows[] = {
      {"a file where its directory goes", Spoil::file},
      {"its directory another user's", Spoil::otherUser},
      {"its directory read-only", Spoil::readOnly},
  };
  TempDir dir;
  const std::string source = dir / "dl/App.app";
  makeVersion(source, "new", 10);
  const std::string sourceBefore = testing_support::treeSnapshot(source);
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string destination = dir / ("Applications" + std::to_string(round++) + "/App.app");
    makeVersion(destination, "old", 10);
    const std::string installedBefore = testing_support::treeSnapshot(destination);
    std::string key;
    ASSERT_EQ(package_copy::installLockKey(destination, key), 0);
    const std::string lockFile =
        platform::fs::ProcessLock::lockFile(package_copy::kInstallLockName, key, 0);
    const std::string lockDir = lockFile.substr(0, lockFile.rfind('/'));
    const std::string runtime = lockDir.substr(0, lockDir.rfind('/'));
    const auto scratch = ScratchMount::tmpfs(runtime, "size=1m,mode=0755");
    if (!scratch)
      GTEST_SKIP() << "cannot mount a tmpfs on " << runtime << ": " << std::strerror(errno);
    if (row.spoil == Spoil::file) {
      writeFile(lockDir, "");
    } else {
      makeDirs(lockDir, 0700);
    }
    if (row.spoil == Spoil::otherUser) {
      ASSERT_EQ(::chown(lockDir.c_str(), testing_support::kNobodyIds.uid,
                        testing_support::kNobodyIds.gid),
                0)
          << std::strerror(errno);
    }
    const auto readOnly =
        row.spoil == Spoil::readOnly ? ScratchMount::readOnly(lockDir) : std::nullopt;
    if (row.spoil == Spoil::readOnly && !readOnly)
      GTEST_SKIP() << "cannot make a read-only mount: " << std::strerror(errno);

    const RunResult result = testing_support::runTool({source, destination});
    EXPECT_EQ(result.status, 252);
    expectQuiet(result);
    EXPECT_EQ(testing_support::treeSnapshot(destination), installedBefore);
    EXPECT_EQ(testing_support::treeSnapshot(source), sourceBefore);
  }
}

}  // namespace
