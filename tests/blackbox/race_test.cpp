// The built tool, run as root, against an ordinary user who works on his
// own directories while it installs into them: he plants a default ACL
// that names him and sets the setgid bit (so that new entries would take
// his group), takes them away again, and moves his directories. Every
// round, each installed entry must end with exactly the source's owner,
// group, mode and ACLs, and a move must be impossible or show in the
// exit status.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/attacker.h"
#include "support/exit_status.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::Field;
using testing_support::kCopyFailed;

namespace fs = std::filesystem;
using testing_support::Attack;
using testing_support::Attacker;
using testing_support::AttackLimits;
using testing_support::AttackReport;
using testing_support::getXattr;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::rawAcl;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::setXattr;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr testing_support::UserIds kUser = testing_support::kNobodyIds;
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr std::uint32_t kNoId = 0xffffffffu;
constexpr AttackLimits kAttackLimits{10'000'000, 10};

RunOptions bounded() {
  RunOptions options;
  options.timeout_seconds = 30;
  return options;
}

void must(int result, const std::string& what) {
  ASSERT_EQ(result, 0) << what << ": " << std::strerror(errno);
}

// ---- the trees ----

// The download: a root-owned bundle of some three hundred entries, some
// with ACLs of their own, other owners, a setgid directory, a private one.
void makeSource(const std::string& bundle) {
  makeBundle(bundle, "com.example.new");
  writeFile(bundle + "/Contents/MacOS/Foo", "#!/bin/sh\necho new\n", 0755);
  const std::string readable = rawAcl(
      {{0x01, 6, kNoId}, {0x02, 4, 4000}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 4, kNoId}});
  const std::string resources = bundle + "/Contents/Resources";
  for (int r = 0; r < 6; ++r) {
    for (int s = 0; s < 4; ++s) {
      for (int f = 0; f < 10; ++f) {
        const std::string file = resources + "/r" + std::to_string(r) + "/s" + std::to_string(s) +
                                 "/f" + std::to_string(f) + ".txt";
        writeFile(file, "resource " + file.substr(resources.size()), f % 3 == 0 ? 0600 : 0644);
        if (f == 1) setXattr(file, kAccessAcl, readable);
        if (f == 2) must(::chown(file.c_str(), 1234, 5678), "chown " + file);
      }
    }
  }
  setXattr(resources + "/r1", kDefaultAcl,
           rawAcl({{0x01, 7, kNoId},
                   {0x02, 5, 4001},
                   {0x04, 5, kNoId},
                   {0x10, 5, kNoId},
                   {0x20, 5, kNoId}}));
  must(::chown((resources + "/r2/s1").c_str(), 0, 5678), "chown");
  must(::chmod((resources + "/r2/s1").c_str(), 02775), "chmod");
  must(::chmod((resources + "/r3").c_str(), 0750), "chmod");
}

// Every directory of the tree at `root`, the root first.
std::vector<std::string> directoriesOf(const std::string& root) {
  std::vector<std::string> dirs{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) dirs.push_back(entry.path());
  }
  return dirs;
}

// The user's installed copy of another application at `bundle`, in his
// folder `apps`: the source's directories and an Info.plist of another
// identifier (so it is merged into), all his.
void makeUsersCopy(const std::string& source, const std::string& apps, const std::string& bundle) {
  makeDirs(apps);
  for (const std::string& dir : directoriesOf(source)) makeDirs(bundle + dir.substr(source.size()));
  makeBundle(bundle, "com.example.old");
  writeFile(bundle + "/Contents/Resources/old-only.txt", "old");
  must(::chown(apps.c_str(), kUser.uid, kUser.gid), "chown " + apps);
  for (const auto& entry : fs::recursive_directory_iterator(apps)) {
    must(::lchown(entry.path().c_str(), kUser.uid, kUser.gid), "chown " + entry.path().string());
  }
}

// The entries of the source tree whose counterparts under `destination`
// differ in kind, mode, owner, group, ACLs or a file's contents, with both
// descriptions (at most `limit` of them). Entries only the destination has
// are what the merge keeps.
std::vector<std::string> differences(const std::string& source, const std::string& destination,
                                     std::size_t limit = 5) {
  testing_support::DescribeOptions options;
  options.fields = Field::kind | Field::mode | Field::owner | Field::acls | Field::contents;
  return testing_support::treeDifferences(testing_support::describeTree(source, options),
                                          testing_support::describeTree(destination, options),
                                          testing_support::Scope::expectedOnly, limit);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// ---- the attacks ----

// Plants, in even rounds, a default ACL granting the user rwx and the
// setgid bit on each of `dirs`, and takes both away in odd rounds. Calls
// the system refuses (the directory is no longer his) are passed over.
Attack inheritanceToggling(std::vector<std::string> dirs) {
  const std::string acl = testing_support::defaultAclGranting(kUser.uid);
  Attack attack;
  attack.step = [dirs, acl](long round) {
    const bool plant = round % 2 == 0;
    for (const std::string& dir : dirs) {
      if (plant) {
        ::setxattr(dir.c_str(), kDefaultAcl, acl.data(), acl.size(), 0);
        ::chmod(dir.c_str(), 02755);
      } else {
        ::removexattr(dir.c_str(), kDefaultAcl);
        ::chmod(dir.c_str(), 0755);
      }
    }
    return true;
  };
  return attack;
}

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tool must run as root against an ordinary user";
    // The user must reach his folders inside the temporary directory.
    must(::chmod(dir.path().c_str(), 0755), "chmod");
    makeSource(source);
  }

  // Runs the tool from the source to `destination` while `attack` goes on
  // as the user. False (with a failure) when the attacker did not start.
  bool runAttacked(const std::string& destination, Attack attack, RunResult& result,
                   AttackReport& report) {
    Attacker attacker(kUser, std::move(attack), kAttackLimits);
    if (!attacker.started()) {
      ADD_FAILURE() << "the attacker did not start";
      return false;
    }
    result = runTool({source, destination}, bounded());
    report = attacker.stop();
    EXPECT_TRUE(report.clean) << "the attacker had to be killed";
    return true;
  }

  TempDir dir;
  const std::string source = dir / "dl/Foo.app";
};

constexpr int kRounds = 20;

// Merging into the user's own directories while he plants and removes
// what a new entry inherits on each of them.
TEST_F(RaceTest, InheritanceChangedOnMergedDirectoriesIsNeverTaken) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string apps = dir / ("merge" + std::to_string(round) + "/Apps");
    const std::string destination = apps + "/Foo.app";
    makeUsersCopy(source, apps, destination);
    RunResult result;
    AttackReport report;
    if (!runAttacked(destination, inheritanceToggling(directoriesOf(apps)), result, report)) return;
    EXPECT_EQ(result.status, 0) << result.err;
    const auto found = differences(source, destination);
    ASSERT_TRUE(found.empty()) << "after " << report.rounds << " attack rounds:\n"
                               << joinLines(found);
    EXPECT_EQ(readFile(destination + "/Contents/Resources/old-only.txt"), "old");
  }
}

// A fresh install into the user's folder while he plants and removes what
// a new entry inherits on it.
TEST_F(RaceTest, InheritanceChangedOnTheInstallFolderIsNeverTaken) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string apps = dir / ("fresh" + std::to_string(round) + "/Apps");
    const std::string destination = apps + "/Foo.app";
    makeDirs(apps);
    must(::chown(apps.c_str(), kUser.uid, kUser.gid), "chown");
    RunResult result;
    AttackReport report;
    if (!runAttacked(destination, inheritanceToggling({apps}), result, report)) return;
    EXPECT_EQ(result.status, 0) << result.err;
    const auto found = differences(source, destination);
    ASSERT_TRUE(found.empty()) << "after " << report.rounds << " attack rounds:\n"
                               << joinLines(found);
  }
}

// ---- moves ----

// What a move attack found.
enum MoveOutcome : int {
  kNoCopySeen = 1,  // no entry was made while it watched
  kMoveRefused,     // the system refused the move
  kMovedMidCopy,    // moved, and the tool went on working afterwards
  kMovedLate,       // moved, but nothing of the tool was seen afterwards
  kMovedToAndFro,   // moved away and back, repeatedly, and left in place
};

const char* shown(int outcome) {
  switch (outcome) {
    case kNoCopySeen:
      return "no copy seen";
    case kMoveRefused:
      return "move refused";
    case kMovedMidCopy:
      return "moved during the copy";
    case kMovedLate:
      return "moved, nothing seen after";
    case kMovedToAndFro:
      return "moved to and fro";
    default:
      return "unknown";
  }
}

enum class Move { replace, toAndFro };

// Watches the directories `watched` (the user's, so he may) and, at the
// first entry made in any of them, renames `target` to `target.away`:
// then either puts an empty directory of his own in its place and watches
// whether the tool goes on working, or moves it back and forth until the
// end and puts it back.
Attack moving(const std::string& target, Move move, std::vector<std::string> watched) {
  struct State {
    int inotify = -1;
    int targetWatch = -1;
    bool copySeen = false;
    bool moved = false;
    bool ownMoveSeen = false;  // our own rename's event has been read
    bool toolAfter = false;    // an event of the tool's after it
    int refused = 0;
    long moves = 0;
  };
  const auto state = std::make_shared<State>();
  const std::string away = target + ".away";
  const std::string name = fs::path(target).filename();
  const std::string awayName = fs::path(away).filename();
  Attack attack;
  attack.prepare = [state, watched, target] {
    state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify < 0) return false;
    for (const std::string& dir : watched) {
      const int watch = ::inotify_add_watch(
          state->inotify, dir.c_str(),
          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_ONLYDIR);
      if (watch < 0) return false;
      if (dir == target) state->targetWatch = watch;
    }
    return true;
  };
  attack.step = [state, move, target, away, name, awayName](long) {
    pollfd pfd{state->inotify, POLLIN, 0};
    ::poll(&pfd, 1, state->copySeen ? 0 : 20);
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(state->inotify, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string entry = event->len > 0 ? event->name : "";
        if ((event->mask & IN_CREATE) != 0) state->copySeen = true;
        if (!state->moved) continue;
        if (event->wd == state->targetWatch && (event->mask & IN_MOVE_SELF) != 0) {
          state->ownMoveSeen = true;
        } else if (state->ownMoveSeen && entry != name && entry != awayName &&
                   !(event->wd == state->targetWatch && (event->mask & IN_ATTRIB) != 0)) {
          state->toolAfter = true;
        }
      }
    }
    if (!state->copySeen || state->refused != 0) return true;
    if (move == Move::replace) {
      if (state->moved) return true;
      if (::rename(target.c_str(), away.c_str()) != 0) {
        state->refused = errno;
        return true;
      }
      state->moved = true;
      ::mkdir(target.c_str(), 0755);
      return true;
    }
    const bool isAway = state->moves % 2 == 1;
    if (::rename(isAway ? away.c_str() : target.c_str(), isAway ? target.c_str() : away.c_str()) !=
        0) {
      if (state->moves == 0) state->refused = errno;
      return true;
    }
    ++state->moves;
    return true;
  };
  attack.finish = [state, move, target, away] {
    if (move == Move::toAndFro && state->moves % 2 == 1) ::rename(away.c_str(), target.c_str());
    if (!state->copySeen) return static_cast<int>(kNoCopySeen);
    if (state->refused != 0) return static_cast<int>(kMoveRefused);
    if (move == Move::toAndFro) return static_cast<int>(kMovedToAndFro);
    return static_cast<int>(state->toolAfter ? kMovedMidCopy : kMovedLate);
  };
  return attack;
}

// The user moves one of his own directories, the installed copy itself
// or one inside it, while the tool merges into it: afterwards the tree at
// the destination is complete and exact, or the status tells the copy
// failed. A status of 0 with entries missing there is the fault.
TEST_F(RaceTest, MovedDirectoryIsImpossibleOrReported) {
  struct Case {
    const char* name;
    const char* target;  // relative to the destination; "" for itself
    Move move;
  };
  const Case cases[] = {
      {"installed copy replaced", "", Move::replace},
      {"directory inside replaced", "/Contents/Resources", Move::replace},
      {"installed copy moved to and fro", "", Move::toAndFro},
      {"directory inside moved to and fro", "/Contents/Resources", Move::toAndFro},
  };
  constexpr int kMoveRounds = 4;
  int round = 0;
  for (const Case& c : cases) {
    int decisive = 0;
    for (int i = 0; i < kMoveRounds; ++i, ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(i));
      const std::string apps = dir / ("move" + std::to_string(round) + "/Apps");
      const std::string destination = apps + "/Foo.app";
      makeUsersCopy(source, apps, destination);
      RunResult result;
      AttackReport report;
      if (!runAttacked(destination,
                       moving(destination + c.target, c.move, directoriesOf(destination)), result,
                       report)) {
        return;
      }
      SCOPED_TRACE(std::string("attack: ") + shown(report.outcome));
      ASSERT_TRUE(result.status == 0 || result.status == kCopyFailed) << result.status;
      if (report.outcome == kMovedLate) continue;  // nothing to judge by
      ++decisive;
      if (result.status == kCopyFailed) {
        EXPECT_TRUE(report.outcome == kMovedMidCopy || report.outcome == kMovedToAndFro)
            << "the copy failed although nothing was moved";
        continue;
      }
      const auto found = differences(source, destination);
      EXPECT_TRUE(found.empty()) << "status 0, but the destination is not the copy:\n"
                                 << joinLines(found);
    }
    EXPECT_GT(decisive, 0) << c.name << ": no move landed while the tool worked";
  }
}

}  // namespace
