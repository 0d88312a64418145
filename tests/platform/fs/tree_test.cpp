#include "fs/tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/fd.h"
#include "fs/walk.h"
#include "support/deep.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using platform::core::Fd;
using namespace platform::fs;
using testing_support::exists;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// O_DIRECTORY makes the open fail on anything but a directory. A failure is not reported here: the
// Fd simply wraps what open returned, and the call under test then receives that number.
platform::core::Fd openDir(const std::string& path) {
  return platform::core::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The kind of what stands at `path` (links not followed), 0 when nothing.
mode_t typeOf(const std::string& path) {
  // A link to a directory gives S_IFLNK here, not S_IFDIR. Callers that want the kind of a link's
  // target have to pass a path that goes through the link, such as "link/.".
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Errors are compared as text, so that a failed expectation prints something readable. Success is
// the string "0", which several tests compare with directly.
std::string outcome(int error) { return testing_support::errorOutcome(error); }

// ---- removeTree ----

TEST(TreeTest, RemoveTreeRefusesNamesThatDenoteNoEntry) {
  TempDir tmp;
  writeFile(tmp / "dir/keep", "kept");
  const platform::core::Fd dir = openDir(tmp / "dir");
  // The file dir/keep is the witness: had "." been taken for the open directory itself, or "" for
  // a path to it, the file would be gone. "missing" sets the ordinary ENOENT beside these special
  // names.
  const std::pair<const char*, int> cases[] = {
      {".", EINVAL}, {"..", EINVAL}, {"", ENOENT}, {"missing", ENOENT}};
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(outcome(removeTree(dir.get(), name)), outcome(expected)) << '"' << name << '"';
  }
  EXPECT_EQ(readFile(tmp / "dir/keep"), "kept");
}

// Links are unlinked, never followed, whether at the name handed in or
// inside the tree; what they point at stays as it was.
TEST(TreeTest, RemoveTreeUnlinksFilesAndLinksWithoutFollowing) {
  TempDir tmp;
  writeFile(tmp / "outside/keep", "outside");
  writeFile(tmp / "outside_file", "outside file");
  const platform::core::Fd at = openDir(tmp.path());

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  // The cases all build at the same name, "item", so one case relies on the previous one having
  // been removed. A leftover would make symlink or mkfifo fail with EEXIST. An ASSERT inside these
  // lambdas leaves just the lambda, and the loop below still goes on to the removal.
  const Case cases[] = {
      {"file", [](const std::string& p) { writeFile(p, "a file"); }},
      {"link to a directory outside",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink((tmp / "outside").c_str(), p.c_str()), 0);
       }},
      {"link to a file outside",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink((tmp / "outside_file").c_str(), p.c_str()), 0);
       }},
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink("no/such/thing", p.c_str()), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"tree with links inside",
       [&](const std::string& p) {
         writeFile(p + "/sub/file", "inside");
         ASSERT_EQ(::symlink((tmp / "outside").c_str(), (p + "/sub/to_dir").c_str()), 0);
         ASSERT_EQ(::symlink((tmp / "outside_file").c_str(), (p + "/to_file").c_str()), 0);
         // From inside sub, ".." is the item itself, so this link closes a loop. A removal that
         // followed links would go round item/sub/up again and again instead of ending.
         ASSERT_EQ(::symlink("..", (p + "/sub/up").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(tmp / "item");
    EXPECT_EQ(outcome(removeTree(at.get(), "item")), "0");
    EXPECT_FALSE(exists(tmp / "item"));
    EXPECT_EQ(readFile(tmp / "outside/keep"), "outside");
    EXPECT_EQ(readFile(tmp / "outside_file"), "outside file");
  }
}

// An ordinary user's tree with directories that deny it reading, writing
// or searching: removed whole, since the user may change their modes. Run
// as nobody when this process is root, as this process otherwise.
TEST(TreeTest, RemoveTreeRemovesAnOrdinaryUsersReadOnlyTree) {
  // Root passes permission checks whatever the mode bits say, so removing the tree as root would
  // prove nothing about the modes set below. The helper reports what root powers are missing,
  // hence the negation.
  const bool root = !testing_support::missingRootPowers();
  TempDir tmp;
  // The removal may run as another user, who needs search permission on the temporary directory to
  // reach "owned" inside it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string tree = tmp / "owned/tree";
  writeFile(tree + "/file", "read-only", 0444);
  writeFile(tree + "/no_write/file", "x", 0444);
  writeFile(tree + "/no_read/file", "x", 0400);
  writeFile(tree + "/nothing/deeper/file", "x", 0000);
  writeFile(tree + "/no_search/file", "x", 0644);
  // Applied in this order, with a directory's contents before the directory. Once /nothing is
  // 0000, an ordinary user can no longer reach /nothing/deeper to change its mode, so the deeper
  // one comes first, and the tree itself, "", comes last. The files above are written before any
  // of this, while the directories still take new entries.
  const std::pair<const char*, mode_t> modes[] = {{"/nothing/deeper", 0500}, {"/nothing", 0000},
                                                  {"/no_write", 0555},       {"/no_read", 0300},
                                                  {"/no_search", 0600},      {"", 0555}};
  if (root) {
    // The chown covers "owned" as well as the tree, because removing the entry "tree" needs write
    // permission on the directory that holds it.
    ASSERT_EQ(testing_support::shell("chown -R 65534:65534 '" + tmp / "owned" + "'"), 0);
  }
  for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod((tree + path).c_str(), mode), 0) << path;

  const std::string parent = tmp / "owned";
  // The parent is opened inside the lambda, so the open runs with the same rights as the removal
  // when the whole is handed to asNobody.
  const auto remove = [&] {
    const platform::core::Fd at = openDir(parent);
    return removeTree(at.get(), "tree");
  };
  const int status = root ? testing_support::asNobody(remove) : remove();
  EXPECT_EQ(status, 0) << std::strerror(status);
  EXPECT_FALSE(exists(tree));
}

// Deeper than the descriptors the process may open: the removal keeps a
// fixed number open whatever the depth.
TEST(TreeTest, RemoveTreeRemovesATreeDeeperThanItsDescriptorLimit) {
  // At six bytes for each "/level", the path to the bottom is about 12,000 bytes, more than the
  // 4096 of PATH_MAX on Linux. The bottom is therefore filled through its descriptor with openat
  // and symlinkat, not by path.
  constexpr int kDepth = 2000;
  TempDir tmp;
  testing_support::makeChain(tmp.path(), "level", kDepth, [](int bottom) {
    const int fd = ::openat(bottom, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::symlinkat("..", bottom, "up"), 0);
  });
  // The limit is lowered in a child so that the test process keeps its own. The child leaves by
  // _exit, which skips destructors, so it does not run the clean-up of the parent's temporary
  // directory.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const struct rlimit limit = {32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
    // Lowering the limit does not close what is already open, so inherited descriptors would stay
    // usable or take up numbers. With 0 to 2 open and the directory at 3, a limit of 32 leaves 28
    // for a tree of 2000 levels.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);  // the limit is the whole budget
    const int at = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) ::_exit(121);
    ::_exit(removeTree(at, "level"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << std::strerror(WEXITSTATUS(status));
  EXPECT_FALSE(exists(tmp / "level"));
}

// A directory swapped in while the removal had its level closed: the
// removal, stopped at the bottom of a chain deeper than its descriptor
// budget, finds level 2 replaced when it climbs back to it. It ends with
// ESTALE at that level and leaves the directory now standing there as it
// was.
TEST(TreeTest, RemoveTreeStopsAtADirectorySwappedInWhileItsLevelWasClosed) {
  constexpr int kDepth = 40;  // well over the removal's budget of open levels
  // So many files keep the removal busy at the bottom long enough for the stop signal to arrive
  // before it climbs. The count of what is left, taken after the stop, checks that this worked.
  constexpr int kBottomFiles = 5000;
  TempDir tmp;
  std::string bottom = tmp.path();
  // Forty levels add 240 bytes, so here the bottom can still be named by an ordinary path, which
  // inotify_add_watch and the directory iterator below need.
  for (int level = 0; level < kDepth; ++level) bottom += "/level";
  testing_support::makeChain(tmp.path(), "level", kDepth, [](int dir) {
    for (int i = 0; i < kBottomFiles; ++i) {
      const std::string name = std::to_string(i);
      const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  });
  // The watch belongs to the directory and not to its path, so it tells when deletion has begun at
  // the bottom. It is set up before the fork, so the first deletion cannot be missed.
  const platform::core::Fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), bottom.c_str(), IN_DELETE), 0) << std::strerror(errno);

  int report[2];  // where the child tells the entry it failed at
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const Fd reportRead(report[0]);
  Fd reportWrite(report[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int at = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) ::_exit(errno);
    std::string failedAt;
    const int error = removeTree(at, "level", {}, &failedAt);
    // An empty failedAt writes zero bytes, which is no error, and the parent then reads an empty
    // string. The status 125 is kept for a failed write, so that it is told apart from the errno
    // of the removal.
    if (::write(report[1], failedAt.data(), failedAt.size()) < 0) ::_exit(125);
    ::_exit(error);
  }
  // The parent gives up its write end so that the child holds the last one. The read further down
  // then meets end of file if the child wrote nothing, instead of waiting forever.
  reportWrite.reset();
  // A child left stopped by a failed assertion is ended.
  const std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&pid, [](pid_t* child) {
    if (*child > 0 && ::kill(*child, SIGKILL) == 0) ::waitpid(*child, nullptr, 0);
  });
  // Stopped as soon as it removes its first entry at the bottom.
  struct pollfd ready = {watch.get(), POLLIN, 0};
  // The event is waited for but not read, since its arrival is all that matters. After 20 seconds
  // without one, the child is stopped anyway and the assertion below reports that the bottom was
  // never reached.
  const bool deleting = ::poll(&ready, 1, 20000) == 1;
  ::kill(pid, SIGSTOP);
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child. Without it the call would wait for an exit
  // that cannot come while the child is stopped. Once it returns, the child is at rest and the
  // tree can be rearranged without racing it.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(deleting && WIFSTOPPED(status)) << "the removal never reached the bottom";
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(bottom)) ++left;
  ASSERT_GT(left, 0u) << "the removal left the bottom before it was stopped";

  // This is level 2, the first "level" being the tree handed to removeTree. Moving it takes levels
  // 3 to 40 along, among them the bottom where the child is halted.
  const std::string swapped = tmp / "level/level";
  ASSERT_EQ(::rename(swapped.c_str(), (tmp / "moved").c_str()), 0);
  writeFile(swapped + "/victim", "not the removal's");
  // Level 2 plus 38 levels below it gives 40 again, so every name the removal might look up while
  // climbing exists in the replacement too. Nothing but the identity of the directories tells the
  // two chains apart.
  testing_support::makeChain(swapped, "level", kDepth - 2, [](int dir) {
    const int fd = ::openat(dir, "victim", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  });
  const std::string before = testing_support::treeSnapshot(swapped);

  ::kill(pid, SIGCONT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child has been reaped, so its number may be given to another process. Clearing pid keeps
  // the guard above from killing that one.
  pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // An exit status keeps eight bits. ESTALE is 116 on Linux and passes through unchanged.
  EXPECT_EQ(outcome(WEXITSTATUS(status)), outcome(ESTALE));
  char failedAt[256];
  // The read may return 0 at end of file or -1 on failure. Both become an empty string below,
  // since a negative length would otherwise turn into a huge size.
  const ssize_t told = ::read(reportRead.get(), failedAt, sizeof failedAt);
  EXPECT_EQ(std::string(failedAt, told > 0 ? static_cast<std::size_t>(told) : 0), "level")
      << "the level found swapped";
  EXPECT_EQ(testing_support::treeSnapshot(swapped), before)
      << "the removal went on in the swapped directory";
  // Cutting the length of swapped off bottom leaves the 38 levels below level 2, which now hang
  // under "moved". That the last of them is gone shows that the removal went on after it was
  // resumed and stopped while climbing, not at once.
  EXPECT_FALSE(exists(tmp / "moved" + bottom.substr(swapped.size()))) << "the bottom was removed";
}

// Names that begin with dots are entries like any other: Finder's
// .DS_Store, AppleDouble ._ files, dot-directories, names of dots alone.
TEST(TreeTest, RemoveTreeRemovesHiddenEntries) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  // Just the exact names "." and ".." are to be skipped while listing. A test by prefix would pass
  // over "...", "..x" or ".. " as well, and their parent could then not be removed because it is
  // not empty.
  for (const char* path : {".DS_Store", "._Foo", ".hidden/.inner", ".hidden/._x", "...", "..x/file",
                           ".. /file", "sub/.DS_Store", "sub/..."}) {
    writeFile(tree + "/" + path, path);
  }
  const platform::core::Fd at = openDir(tmp.path());
  EXPECT_EQ(outcome(removeTree(at.get(), "tree")), "0");
  EXPECT_FALSE(exists(tree));
}

// ---- the paths removed last ----

constexpr const char* kLookup[] = {"Contents/Info.plist", "Resources/Info.plist", "Info.plist"};

// What a reader following kLookup finds first among the entries `present`
// (paths relative to the tree; a link recorded in `links` is taken to
// lead to something that exists), or "" when none is there.
std::string firstFound(const std::set<std::string>& present, const std::set<std::string>& links) {
  for (const std::string location : kLookup) {
    bool found = true;
    // Checks the location one component at a time. For "Contents/Info.plist" the first search
    // finds the slash at 8 and tests "Contents"; the second finds none, so substr takes the whole
    // string and the loop ends. "Info.plist" has no slash and takes a single pass.
    for (std::size_t slash = 0; found && slash != std::string::npos;) {
      slash = location.find('/', slash + 1);
      const std::string prefix = location.substr(0, slash);
      found = present.count(prefix) != 0;
      // A link ends the check as found, because what lies beyond it is outside the tree and so is
      // not in the set. Going on to the next component would wrongly report it missing.
      if (found && links.count(prefix) != 0) break;  // followed to something that exists
    }
    if (found) return location;
  }
  return "";
}

// Every entry of the tree at `root`, by path relative to it, and the links
// among them.
void listTree(const std::string& root, std::set<std::string>& entries,
              std::set<std::string>& links) {
  // The iterator does not enter links to directories by default, so such a link is one entry with
  // nothing listed below it. The root itself is not among the entries.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    entries.insert(relative);
    if (entry.is_symlink()) links.insert(relative);
  }
}

bool isDirectory(const std::string& path) { return typeOf(path) == S_IFDIR; }

// The second argument of make is a path beside the tree at which nothing stands yet. Cases that
// link out of the tree create their target there.
struct LastCase {
  const char* name;
  std::function<void(const std::string& tree, const std::string& outside)> make;
};

// Lets the test framework print a case by its name when a test fails, instead of dumping the bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const LastCase& c) { return out << c.name; }

class RemoveTreeLastPathsTest : public ::testing::TestWithParam<LastCase> {};

// Entries of every kind beside and below the places a bundle's identifier
// is read from.
void makeRest(const std::string& tree) {
  // Runs after the case's own set-up. Where that made Contents a link, the writes below Contents
  // go through it and land outside the tree, so the tree keeps a single entry of that name.
  writeFile(tree + "/Contents/MacOS/Foo", "x");
  writeFile(tree + "/Contents/Resources/Deep/a/b/file", "x");
  writeFile(tree + "/Contents/.DS_Store", "x");
  writeFile(tree + "/Contents/._Info.plist", "x");
  writeFile(tree + "/.DS_Store", "x");
  writeFile(tree + "/Zzz/file", "x");
  writeFile(tree + "/Aaa", "x");
  ASSERT_EQ(::symlink("MacOS/Foo", (tree + "/Contents/current").c_str()), 0);
}

// Watched while it is removed: whatever the point at which the removal
// is cut short, a reader still finds the information file it found
// before, or nothing is left but empty directories on the way to where
// those files were.
TEST_P(RemoveTreeLastPathsTest, ReaderFindsTheSameFileUntilOnlyEmptyDirectoriesAreLeft) {
  const LastCase& c = GetParam();
  TempDir tmp;
  const std::string tree = tmp / "tree";
  makeDirs(tree);
  c.make(tree, tmp / "outside");
  makeRest(tree);
  // An ASSERT that fails in make or makeRest returns from that function alone. This check keeps
  // the test from running on a half-built tree.
  if (HasFatalFailure()) return;
  std::set<std::string> present, links, directories;
  listTree(tree, present, links);
  for (const std::string& entry : present) {
    if (isDirectory(tree + "/" + entry)) directories.insert(entry);
  }
  const std::string found = firstFound(present, links);
  // With "" as the starting answer, the replay below would compare nothing with nothing and pass
  // whatever the order of removal.
  ASSERT_NE(found, "");

  // Every directory watched, each deletion recorded in the order it
  // happened, by path relative to the tree.
  const platform::core::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  std::map<int, std::string> watched;
  for (const std::string& entry : directories) {
    // A watch covers the entries directly in one directory, not those deeper down, so every
    // directory gets its own. The descriptor it returns maps to that directory's prefix:
    // "Contents/" plus the event name "Info.plist" gives the path as listed. The tree's own prefix
    // is empty.
    const int wd = ::inotify_add_watch(watch.get(), (tree + "/" + entry).c_str(), IN_DELETE);
    ASSERT_GE(wd, 0) << entry << ": " << std::strerror(errno);
    watched[wd] = entry + "/";
  }
  const int rootWatch = ::inotify_add_watch(watch.get(), tree.c_str(), IN_DELETE);
  ASSERT_GE(rootWatch, 0);
  watched[rootWatch] = "";

  const platform::core::Fd at = openDir(tmp.path());
  // The events are read after the removal has finished, because the kernel queues them in the
  // order they happened. The tree's own going is not recorded, as its parent is not watched.
  ASSERT_EQ(outcome(removeTree(at.get(), "tree", kLookup)), "0");
  EXPECT_FALSE(exists(tree));

  std::vector<std::string> deleted;
  // The buffer is aligned for the event struct because the bytes are read in place through a
  // pointer to it.
  alignas(struct inotify_event) char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
    // The watch is non-blocking, so once the queue is empty the read fails instead of waiting, and
    // that ends the loop.
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      // An event is a fixed header followed by len bytes of name, padding included, so the next
      // one starts after both. Stepping by the header alone would land in the middle of a name.
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      // Removing a watched directory also queues an IN_IGNORED event for its watch, which carries
      // no name and is no deletion of an entry.
      if ((event->mask & IN_DELETE) == 0) continue;
      deleted.push_back(watched[event->wd] + event->name);
    }
  }
  // The set shows that nothing is missing and nothing unknown was deleted, but it hides repeats.
  // The comparison of sizes that follows rules those out.
  ASSERT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), present)
      << "every entry is seen going, once";
  ASSERT_EQ(deleted.size(), present.size()) << "every entry is seen going, once";

  // Replays the deletions on the recorded listing, so that every moment between two of them is
  // examined without having to interrupt the removal. In "all_three", the root and Resources
  // copies have to go before Contents/Info.plist; otherwise they are still present when the answer
  // changes and are listed in others.
  for (const std::string& gone : deleted) {
    present.erase(gone);
    const std::string now = firstFound(present, links);
    if (now == found) continue;
    std::string others;  // what is left besides empty directories on the way
    for (const std::string& left : present) {
      // Contents and Resources may remain if they are real directories. If nothing else is left,
      // they are bound to be empty, since an entry inside them would itself be listed.
      if (directories.count(left) == 0 || (left != "Contents" && left != "Resources")) {
        others += " " + left;
      }
    }
    EXPECT_EQ(others, "") << "once " << gone << " went, " << found
                          << " was no longer found, and these were still there";
    // The first change of answer decides. Whatever goes later comes out of a remainder that has
    // just been checked.
    break;
  }
}

// The last argument turns the name of a case into part of the test's name, so names have to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RemoveTreeLastPathsTest,
    ::testing::Values(LastCase{"contents",
                               [](const std::string& tree, const std::string&) {
                                 writeFile(tree + "/Contents/Info.plist", "first");
                               }},
                      LastCase{"all_three",
                               [](const std::string& tree, const std::string&) {
                                 writeFile(tree + "/Contents/Info.plist", "first");
                                 writeFile(tree + "/Resources/Info.plist", "second");
                                 writeFile(tree + "/Resources/more", "x");
                                 writeFile(tree + "/Info.plist", "third");
                               }},
                      LastCase{"root_only",
                               [](const std::string& tree, const std::string&) {
                                 writeFile(tree + "/Info.plist", "third");
                               }},
                      LastCase{"resources_only",
                               [](const std::string& tree, const std::string&) {
                                 writeFile(tree + "/Resources/Info.plist", "second");
                                 writeFile(tree + "/Resources/more/file", "x");
                               }},
                      LastCase{"contents_a_link_to_a_directory",
                               [](const std::string& tree, const std::string& outside) {
                                 writeFile(outside + "/Info.plist", "first");
                                 writeFile(tree + "/Info.plist", "third");
                                 // Here the link itself is what leads the reader to "first", so it
                                 // has to outlast the root's Info.plist. Its target lies outside
                                 // the tree and is not among the entries expected to go.
                                 ASSERT_EQ(::symlink(outside.c_str(), (tree + "/Contents").c_str()),
                                           0);
                               }},
                      LastCase{"info_plist_a_link",
                               [](const std::string& tree, const std::string& outside) {
                                 writeFile(outside + "/Info.plist", "first");
                                 makeDirs(tree + "/Contents");
                                 ASSERT_EQ(::symlink((outside + "/Info.plist").c_str(),
                                                     (tree + "/Contents/Info.plist").c_str()),
                                           0);
                                 writeFile(tree + "/Resources/Info.plist", "second");
                               }},
                      LastCase{"info_plist_a_directory",
                               [](const std::string& tree, const std::string&) {
                                 // The reader model asks whether the path exists and not whether
                                 // it is a file, so this directory counts as found. Its contents
                                 // can go early, but the directory itself has to outlast the
                                 // root's Info.plist.
                                 writeFile(tree + "/Contents/Info.plist/inside", "x");
                                 writeFile(tree + "/Info.plist", "third");
                               }}),
    [](const auto& param) { return std::string(param.param.name); });

// What the removal leaves when it stops part way: everything beside the
// information files first, so those stay.
TEST(TreeTest, RemoveTreeStoppedPartWayKeepsTheLastPaths) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  writeFile(tree + "/Contents/Info.plist", "first");
  writeFile(tree + "/Info.plist", "third");
  makeRest(tree);
  if (HasFatalFailure()) return;
  const std::string locked = tree + "/Contents/Resources/Deep/a/b/file";
  // The helper returns a reason when the flag cannot be set here, and the test is then skipped
  // rather than failed. The locked file is one that makeRest put deep in the tree, away from the
  // last paths.
  if (const auto why = testing_support::setImmutable(locked)) GTEST_SKIP() << *why;
  const platform::core::Fd at = openDir(tmp.path());
  // Unlinking an immutable file is EPERM even for root. The removal meets it before the turn of
  // the two information files, which is why both can still be read afterwards.
  EXPECT_EQ(outcome(removeTree(at.get(), "tree", kLookup)), outcome(EPERM));
  EXPECT_EQ(readFile(tree + "/Contents/Info.plist"), "first");
  EXPECT_EQ(readFile(tree + "/Info.plist"), "third");
  EXPECT_TRUE(exists(locked));
}

// Where a removal stopped: the entry it failed at, as a path below the
// tree, whatever the depth or the phase (the information files go last).
struct FailedAtCase {
  const char* name;
  std::vector<const char*> files;  // made below the tree
  std::vector<const char*> dirs;   // made below the tree, empty
  const char* flagged;             // below the tree; "" is the tree itself
  testing_support::FileFlag flag;
  // Relative to the tree, and not always the flagged entry. With Contents/frozen immutable, the
  // first thing that cannot go is the file in it, so Contents/frozen/file is named.
  const char* failedAt;
};

std::ostream& operator<<(std::ostream& out, const FailedAtCase& c) { return out << c.name; }

class RemoveTreeFailedAtTest : public ::testing::TestWithParam<FailedAtCase> {};

TEST_P(RemoveTreeFailedAtTest, NamesTheEntryItFailedAt) {
  const FailedAtCase& c = GetParam();
  TempDir tmp;
  const std::string tree = tmp / "tree";
  makeDirs(tree);
  for (const char* file : c.files) writeFile(tree + "/" + file, "x");
  for (const char* dir : c.dirs) makeDirs(tree + "/" + dir);
  const std::string flagged = *c.flagged == '\0' ? tree : tree + "/" + c.flagged;
  // The flag is set last, because an immutable directory takes no new entries.
  if (const auto why = testing_support::setFileFlag(flagged, c.flag)) GTEST_SKIP() << *why;

  const platform::core::Fd at = openDir(tmp.path());
  // A value that the removal would not produce. With an empty string here, a removal that never
  // set it would pass where "" is the right answer.
  std::string failedAt = "not set";
  EXPECT_EQ(outcome(removeTree(at.get(), "tree", kLookup, &failedAt)), outcome(EPERM));
  EXPECT_EQ(failedAt, c.failedAt);
  EXPECT_TRUE(exists(flagged));
}

// The cases cover both phases: a failure among the rest and one at an information file, whose turn
// comes at the end. When the tree itself is flagged, the expected path is "", although it holds a
// file; for a flagged directory further down, the file inside is named.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveTreeFailedAtTest,
    ::testing::Values(
        FailedAtCase{"ImmutableFileDeepInside",
                     {"Contents/Info.plist", "Contents/Resources/Deep/a/b/locked", "Contents/x"},
                     {},
                     "Contents/Resources/Deep/a/b/locked",
                     testing_support::FileFlag::immutable,
                     "Contents/Resources/Deep/a/b/locked"},
        FailedAtCase{"AppendOnlyFileDeepInside",
                     {"Contents/Resources/Deep/a/b/locked"},
                     {},
                     "Contents/Resources/Deep/a/b/locked",
                     testing_support::FileFlag::appendOnly,
                     "Contents/Resources/Deep/a/b/locked"},
        FailedAtCase{"FileInAnImmutableDirectory",
                     {"Contents/frozen/file"},
                     {},
                     "Contents/frozen",
                     testing_support::FileFlag::immutable,
                     "Contents/frozen/file"},
        FailedAtCase{"ImmutableEmptyDirectory",
                     {"Contents/file"},
                     {"Contents/a/empty"},
                     "Contents/a/empty",
                     testing_support::FileFlag::immutable,
                     "Contents/a/empty"},
        FailedAtCase{"ImmutableInformationFileRemovedLast",
                     {"Contents/Info.plist", "Contents/MacOS/App"},
                     {},
                     "Contents/Info.plist",
                     testing_support::FileFlag::immutable,
                     "Contents/Info.plist"},
        FailedAtCase{
            "ImmutableTreeItself", {"file"}, {}, "", testing_support::FileFlag::immutable, ""}),
    [](const auto& param) { return std::string(param.param.name); });

// The tree itself a file that can't go: the failure is the tree's own.
TEST(TreeTest, RemoveTreeOfAnImmutableFileNamesTheTreeItself) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  if (const auto why = testing_support::setImmutable(tmp / "file")) GTEST_SKIP() << *why;
  const platform::core::Fd at = openDir(tmp.path());
  std::string failedAt = "not set";
  EXPECT_EQ(outcome(removeTree(at.get(), "file", {}, &failedAt)), outcome(EPERM));
  EXPECT_EQ(failedAt, "");
}

// ---- the file system the removal stays on ----

// Mounts inside the tree, or the tree itself a mount point: EXDEV at the
// mount, and nothing of the mounted tree is touched (for the tree's own
// mount, nothing at all).
TEST(TreeTest, RemoveTreeNeverLeavesItsFileSystem) {
  if (const auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  enum class Kind { tmpfs, bind };
  struct Case {
    const char* name;
    Kind kind;
    const char* at;  // below the tree; "" is the tree itself
  };
  // A bind mount within one file system has the same device number on both sides, so comparing
  // st_dev alone would miss the last two cases. The tmpfs cases do have a device of their own.
  const Case cases[] = {
      {"a tmpfs deep inside", Kind::tmpfs, "a/b/mounted"},
      {"a tmpfs on a directory on the way to a last path", Kind::tmpfs, "Contents"},
      {"a directory of the same file system bound inside", Kind::bind, "a/bound"},
      {"the tree bound onto itself", Kind::bind, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string tree = tmp / "tree";
    writeFile(tree + "/Contents/Info.plist", "first");
    writeFile(tree + "/a/b/file", "x");
    writeFile(tree + "/a/file", "x");
    const std::string at = *c.at == '\0' ? tree : tree + "/" + c.at;
    makeDirs(at);
    // For a tmpfs, and for the tree bound onto itself, the content to protect is seen at the mount
    // point. For the bind inside the tree it is the source directory, "elsewhere", which a removal
    // crossing the mount would empty.
    std::string kept = at;  // what the mount shows
    if (c.kind == Kind::bind && *c.at != '\0') {
      kept = tmp / "elsewhere";
      writeFile(kept + "/file", "not the tree's");
    }
    // Declared after tmp and so destroyed before it, while the directory it is mounted on still
    // exists.
    const auto mount = c.kind == Kind::tmpfs ? testing_support::ScratchMount::tmpfs(at, "size=1m")
                                             : testing_support::ScratchMount::bind(kept, at);
    ASSERT_TRUE(mount) << std::strerror(errno);
    // A new tmpfs is empty and covers what stood at its mount point, so its content has to be
    // written after mounting.
    if (c.kind == Kind::tmpfs) writeFile(at + "/.hidden/file", "the mount's");
    const std::string before = testing_support::treeSnapshot(kept);

    const platform::core::Fd dir = openDir(tmp.path());
    std::string failedAt = "not set";
    EXPECT_EQ(outcome(removeTree(dir.get(), "tree", kLookup, &failedAt)), outcome(EXDEV));
    EXPECT_EQ(failedAt, c.at);
    EXPECT_EQ(testing_support::treeSnapshot(kept), before);
  }
}

// ---- the directory a removal keeps ----

// The kept directory (an install's source) in the tree: the removal ends
// with kKeptDirectoryMet, names where it met it, and removes nothing at
// all, wherever it stands (the tree itself, deep inside, on the way to a
// last path). Run as root, whose file system tells that the directory
// lies inside, and as nobody, whom it does not tell (no
// open_by_handle_at): then the tree is looked through first. A kept
// directory that denies its owner everything keeps its mode.
TEST(TreeTest, RemoveTreeMeetsTheKeptDirectoryAndRemovesNothing) {
  const bool root = !testing_support::missingRootPowers();
  struct Case {
    const char* name;
    const char* kept;  // below the tree; "" is the tree itself
    mode_t mode;       // the kept directory's
  };
  const Case cases[] = {
      {"the tree itself", "", 0755},
      {"deep inside", "a/b/kept", 0755},
      {"on the way to a last path", "Contents", 0755},
      {"below the way to a last path", "Contents/Plugins/P.app", 0755},
      {"denying its owner everything", "a/closed", 0000},
  };
  for (const bool asNobody : {false, true}) {
    if (asNobody && !root) break;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asNobody ? ", as nobody" : ""));
      TempDir tmp;
      ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
      // The tree's directory is the remover's too, who may remove from it.
      const std::string parent = tmp / "owned";
      const std::string tree = parent + "/tree";
      writeFile(tree + "/Contents/Info.plist", "first");
      makeRest(tree);
      writeFile(tree + "/a/b/kept/file", "kept");
      writeFile(tree + "/a/closed/file", "kept");
      writeFile(tree + "/Contents/Plugins/P.app/Contents/Info.plist", "kept");
      if (HasFatalFailure()) return;
      const std::string kept = *c.kept == '\0' ? tree : tree + "/" + c.kept;
      if (asNobody) {
        ASSERT_EQ(testing_support::shell("chown -R 65534:65534 '" + parent + "'"), 0);
      }
      OpenedEntry keep;
      ASSERT_EQ(OpenedEntry::open(kept, keep), 0);
      ASSERT_EQ(::chmod(kept.c_str(), c.mode), 0);
      const std::string before = testing_support::treeSnapshot(tree);

      std::string failedAt = "not set";
      const auto remove = [&] {
        const platform::core::Fd at = openDir(parent);
        return removeTree(at.get(), "tree", kLookup, &failedAt, &keep);
      };
      const int error = asNobody ? testing_support::asNobody(remove) : remove();
      EXPECT_EQ(outcome(error), outcome(kKeptDirectoryMet));
      // The child's record of where it met the kept directory stays there.
      if (!asNobody) {
        EXPECT_EQ(failedAt, c.kept);
      }
      EXPECT_EQ(testing_support::treeSnapshot(tree), before);
      ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
    }
  }
}

// The kept directory lies elsewhere: the tree is removed as ever, and
// the kept one stays.
TEST(TreeTest, RemoveTreeRemovesATreeThatHoldsNotTheKeptDirectory) {
  TempDir tmp;
  writeFile(tmp / "tree/Contents/Info.plist", "first");
  makeRest(tmp / "tree");
  writeFile(tmp / "kept/file", "kept");
  if (HasFatalFailure()) return;
  OpenedEntry keep;
  ASSERT_EQ(OpenedEntry::open(tmp / "kept", keep), 0);
  const platform::core::Fd at = openDir(tmp.path());
  EXPECT_EQ(outcome(removeTree(at.get(), "tree", kLookup, nullptr, &keep)), "0");
  EXPECT_FALSE(exists(tmp / "tree"));
  EXPECT_EQ(readFile(tmp / "kept/file"), "kept");
}

// The kept directory bound inside the tree from elsewhere on its file
// system: no question to the file system can find it in there (it lies
// outside), so only the walk meets it. It ends the removal there,
// kKeptDirectoryMet before the mount's EXDEV, and nothing of it is
// touched.
TEST(TreeTest, RemoveTreeWalkMeetsTheKeptDirectoryBoundInside) {
  if (const auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  writeFile(tmp / "tree/Contents/Info.plist", "first");
  makeRest(tmp / "tree");
  writeFile(tmp / "kept/file", "kept");
  writeFile(tmp / "kept/sub/file", "kept");
  makeDirs(tmp / "tree/Zzz/bound");
  if (HasFatalFailure()) return;
  const auto mount = testing_support::ScratchMount::bind(tmp / "kept", tmp / "tree/Zzz/bound");
  ASSERT_TRUE(mount) << std::strerror(errno);
  OpenedEntry keep;
  ASSERT_EQ(OpenedEntry::open(tmp / "kept", keep), 0);
  const std::string before = testing_support::treeSnapshot(tmp / "kept");

  const platform::core::Fd at = openDir(tmp.path());
  std::string failedAt = "not set";
  EXPECT_EQ(outcome(removeTree(at.get(), "tree", kLookup, &failedAt, &keep)),
            outcome(kKeptDirectoryMet));
  EXPECT_EQ(failedAt, "Zzz/bound");
  EXPECT_EQ(testing_support::treeSnapshot(tmp / "kept"), before);
}

// An ordinary user's removal stopped by an entry of root's: the failure is
// that entry's own (the unlink's EACCES), not the EPERM of the retry that
// tried to make its directory writable; likewise for a directory of
// root's that can't be removed from a directory of root's.
TEST(TreeTest, RemoveTreeAsAnOrdinaryUserFailsWithTheEntrysOwnError) {
  if (const auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    const char* rootOwned;  // below the tree, with everything below it
    const char* failedAt;
  };
  const Case cases[] = {
      {"a file in a directory of root's", "Contents/Resources", "Contents/Resources/rootfile"},
      {"an empty directory of root's in one of root's", "Contents/Resources",
       "Contents/Resources/empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string parent = tmp / "owned";
    const std::string tree = parent + "/tree";
    writeFile(tree + "/Contents/Info.plist", "first");
    if (std::string(c.failedAt).ends_with("rootfile")) {
      writeFile(tree + "/Contents/Resources/rootfile", "root's");
    } else {
      makeDirs(tree + "/Contents/Resources/empty");
    }
    ASSERT_EQ(testing_support::shell("chown -R 65534:65534 '" + parent + "' && chown -R 0:0 '" +
                                     tree + "/" + c.rootOwned + "'"),
              0);
    const std::string before = testing_support::treeSnapshot(tree + "/" + c.rootOwned);

    // The child can't hand back a string: the exit status says whether the
    // entry named was the one expected.
    const int error = testing_support::asNobody([&] {
      const platform::core::Fd at = openDir(parent);
      std::string failedAt;
      const int removed = removeTree(at.get(), "tree", kLookup, &failedAt);
      return failedAt == c.failedAt ? removed : 119;
    });
    EXPECT_EQ(outcome(error), outcome(EACCES));
    EXPECT_EQ(testing_support::treeSnapshot(tree + "/" + c.rootOwned), before);
  }
}

// ---- descriptors ----

// The removal takes its budget from what the process has left: it works
// with platform::fs::walk::kFewestDescriptors, its directory counted, on a
// tree deeper than that, and with one fewer it is EMFILE before anything
// is removed.
TEST(TreeTest, RemoveTreeNeedsTheFewestDescriptorsAndRemovesNothingWithFewer) {
  constexpr int kDepth = 40;
  for (const std::size_t left :
       {platform::fs::walk::kFewestDescriptors - 2, platform::fs::walk::kFewestDescriptors - 1}) {
    // The directory's own descriptor is part of the minimum but not of left. With F for the
    // constant, left is F - 2 or F - 1, and the added one makes F - 1, which is too few, or F,
    // which is enough.
    const bool enough = left + 1 >= platform::fs::walk::kFewestDescriptors;
    SCOPED_TRACE(std::to_string(left) + " descriptors left");
    TempDir tmp;
    writeFile(tmp / "tree/Contents/Info.plist", "first");
    testing_support::makeChain(tmp / "tree", "level", kDepth, [](int bottom) {
      const int fd = ::openat(bottom, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    });
    const std::string before = testing_support::treeSnapshot(tmp / "tree");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close_range(3, ~0U, 0);
      const int at = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (at < 0) ::_exit(121);
      int open = 0;
      // Counts what is open up to the directory just opened. With 0, 1 and 2 open it gets 3, so
      // open is 4 and the limit becomes 4 + left, which leaves exactly left descriptors free.
      for (int fd = 0; fd <= at; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
      const rlim_t limit = static_cast<rlim_t>(open) + left;
      const struct rlimit limits = {limit, limit};
      // The limit bounds descriptor numbers, not just how many are open, so the directory's number
      // has to lie below it for the count to hold.
      if (static_cast<rlim_t>(at) >= limit || ::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
        ::_exit(120);
      }
      ::_exit(removeTree(at, "tree", kLookup));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Statuses from 120 up mean that the set-up failed in the child. They are ruled out first, so
    // that what follows can read the status as an errno.
    ASSERT_LT(WEXITSTATUS(status), 120);
    if (enough) {
      EXPECT_EQ(outcome(WEXITSTATUS(status)), "0");
      EXPECT_FALSE(exists(tmp / "tree"));
    } else {
      EXPECT_EQ(outcome(WEXITSTATUS(status)), outcome(EMFILE));
      EXPECT_EQ(testing_support::treeSnapshot(tmp / "tree"), before);
    }
  }
}

// ---- makeDirectories ----

struct MakeCase {
  const char* name;
  std::function<void(const TempDir& tmp)> before;
  const char* path;  // relative to the temporary directory
  int error;         // 0 when it succeeds
  const char* made;  // a directory there afterwards, when it succeeds
};

std::ostream& operator<<(std::ostream& out, const MakeCase& c) { return out << c.name; }

class MakeDirectoriesTest : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeDirectoriesTest, MakesWhatIsMissing) {
  const MakeCase& c = GetParam();
  TempDir tmp;
  c.before(tmp);
  const platform::core::Fd at = openDir(tmp.path());
  EXPECT_EQ(outcome(makeDirectories(at.get(), c.path, 0755)), outcome(c.error))
      << "path \"" << c.path << '"';
  if (c.error == 0) {
    // typeOf does not follow links, so the case whose path ends in a link to a directory gives
    // "link/." here. Failing cases leave made empty, and it is not looked at.
    EXPECT_EQ(typeOf(tmp / c.made), S_IFDIR) << c.made;
  }
}

void nothing(const TempDir&) {}

// Something that is no directory gives ENOTDIR on the way and EEXIST in the last place, and a
// dangling link is treated in the same way. Links that lead to a directory are followed: "link/x"
// makes real/x.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeDirectoriesTest,
    ::testing::Values(
        MakeCase{"all_missing", nothing, "a/b/c", 0, "a/b/c"},
        MakeCase{"some_there", [](const TempDir& dir) { makeDirs(dir / "a/b"); }, "a/b/c/d", 0,
                 "a/b/c/d"},
        MakeCase{"all_there", [](const TempDir& dir) { makeDirs(dir / "a/b"); }, "a/b", 0, "a/b"},
        MakeCase{"repeated_and_trailing_slashes", nothing, "a//b/./c/", 0, "a/b/c"},
        MakeCase{"link_to_a_directory_on_the_way",
                 [](const TempDir& dir) {
                   makeDirs(dir / "real");
                   ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
                 },
                 "link/x", 0, "real/x"},
        MakeCase{"link_to_a_directory_last",
                 [](const TempDir& dir) {
                   makeDirs(dir / "real");
                   ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
                 },
                 "link", 0, "link/."},
        MakeCase{"file_on_the_way", [](const TempDir& dir) { writeFile(dir / "a/file", "x"); },
                 "a/file/x", ENOTDIR, ""},
        MakeCase{"file_last", [](const TempDir& dir) { writeFile(dir / "a/file", "x"); }, "a/file",
                 EEXIST, ""},
        MakeCase{"link_to_a_file_last",
                 [](const TempDir& dir) {
                   writeFile(dir / "file", "x");
                   ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
                 },
                 "link", EEXIST, ""},
        MakeCase{
            "dangling_link_on_the_way",
            [](const TempDir& dir) { ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0); },
            "link/x", ENOTDIR, ""},
        MakeCase{
            "dangling_link_last",
            [](const TempDir& dir) { ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0); },
            "link", EEXIST, ""},
        MakeCase{"empty_path", nothing, "", ENOENT, ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TreeTest, MakeDirectoriesTakesAnAbsolutePathAndTheUmask) {
  TempDir tmp;
  // The umask belongs to the whole process, so it is put back before the first assertion. A
  // failure then cannot leave it changed for later tests.
  const mode_t old = ::umask(027);
  // An absolute path needs no starting directory, so -1 is passed for it.
  const int result = makeDirectories(-1, tmp / "abs/x", 0777);
  ::umask(old);
  ASSERT_EQ(result, 0) << std::strerror(result);
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "abs/x").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0777 without the bits of 027 is 0750: the group loses write and others lose everything.
  // Masking with 07777 drops the file type from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
