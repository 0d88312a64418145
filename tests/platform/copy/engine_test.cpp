// The copy engine where it decides: the answers to error events, what a
// new entry could inherit from the destination, an entry that can't be
// put in place, a source directory swapped while the walk is deep below
// it, and trees deeper than the descriptor limit.
#include "copy/copyfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/copy/events.h"
#include "support/attacker.h"
#include "support/deep.h"
#include "support/mounts.h"
#include "support/support.h"

namespace {

using namespace platform::copy;
namespace fs = std::filesystem;
using namespace copy_events;
using testing_support::makeDirs;
using testing_support::rawAcl;
using testing_support::readFile;
using testing_support::ScratchMount;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::treeDifference;
using testing_support::writeFile;

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr std::uint32_t kNoId = 0xffffffffu;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Why no file here can be made immutable (the privilege missing, or a
// file system without the flag), or nothing when one can.
std::optional<std::string> immutableUnavailable() {
  TempDir probe;  // clears the flag when it goes
  writeFile(probe / "probe", "");
  return testing_support::setImmutable(probe / "probe");
}

// ---- answers to error events ----

// A destination entry that fails the copy of the source's `name`.
enum class Fault {
  directoryInTheWay,  // a directory where the source has a file: EISDIR
  immutableOldFile,   // the file to be replaced is immutable: EPERM
};

int errnoOf(Fault fault) { return fault == Fault::directoryInTheWay ? EISDIR : EPERM; }

void makeFault(Fault fault, const std::string& src, const std::string& dst,
               const std::string& name) {
  writeFile(src + "/" + name, "new " + name);
  if (fault == Fault::directoryInTheWay) {
    writeFile(dst + "/" + name + "/keep", "untouched");
  } else {
    writeFile(dst + "/" + name, "old " + name);
    ASSERT_EQ(testing_support::setImmutable(dst + "/" + name), std::nullopt);
  }
}

void expectFaultUntouched(Fault fault, const std::string& dst, const std::string& name) {
  if (fault == Fault::directoryInTheWay) {
    EXPECT_EQ(readFile(dst + "/" + name + "/keep"), "untouched") << name;
  } else {
    EXPECT_EQ(readFile(dst + "/" + name), "old " + name) << name;
  }
}

// COPYFILE_SKIP forgives the error it answers; COPYFILE_CONTINUE goes on
// but the copy fails at the end with the error's errno; COPYFILE_QUIT
// stops at once with it.
TEST(CopyEngineTest, AnswerToAnErrorDecidesTheResult) {
  struct Case {
    const char* name;
    std::vector<std::pair<Fault, int>> faults;  // each with the answer to its error
    int status;
    int error;
  };
  const Case cases[] = {
      {"directory in the way, skipped", {{Fault::directoryInTheWay, COPYFILE_SKIP}}, 0, 0},
      {"directory in the way, continued",
       {{Fault::directoryInTheWay, COPYFILE_CONTINUE}},
       -1,
       EISDIR},
      {"directory in the way, quit", {{Fault::directoryInTheWay, COPYFILE_QUIT}}, -1, EISDIR},
      {"immutable file, skipped", {{Fault::immutableOldFile, COPYFILE_SKIP}}, 0, 0},
      {"immutable file, continued", {{Fault::immutableOldFile, COPYFILE_CONTINUE}}, -1, EPERM},
      {"immutable file, quit", {{Fault::immutableOldFile, COPYFILE_QUIT}}, -1, EPERM},
      {"one skipped, one continued",
       {{Fault::directoryInTheWay, COPYFILE_SKIP}, {Fault::immutableOldFile, COPYFILE_CONTINUE}},
       -1,
       EPERM},
      {"one continued, one skipped",
       {{Fault::directoryInTheWay, COPYFILE_CONTINUE}, {Fault::immutableOldFile, COPYFILE_SKIP}},
       -1,
       EISDIR},
  };
  const std::optional<std::string> noImmutable = immutableUnavailable();
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool usesImmutable = false;
    for (const auto& fault : c.faults) usesImmutable |= fault.first == Fault::immutableOldFile;
    if (usesImmutable && noImmutable) {
      skipped = true;
      continue;
    }
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    writeFile(src + "/ok/file", "copied whatever fails");
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      makeFault(c.faults[i].first, src, dst, "bad" + std::to_string(i));
    }
    Recorder recorder;
    recorder.answer = [&](const Event& e) {
      if (e.stage != COPYFILE_ERR) return COPYFILE_CONTINUE;
      for (const auto& [fault, answer] : c.faults) {
        if (e.error == errnoOf(fault)) return answer;
      }
      return COPYFILE_QUIT;
    };
    const Result result = runCopy(src, dst, &recorder);
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      if (c.faults[i].first == Fault::immutableOldFile)
        shell("chattr -i '" + dst + "/bad" + std::to_string(i) + "'");
    }
    EXPECT_EQ(result.status, c.status) << shown(recorder.events);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    const auto errors = recorder.errors();
    bool quit = false;
    for (const auto& [fault, answer] : c.faults) quit |= answer == COPYFILE_QUIT;
    if (quit) {
      ASSERT_EQ(errors.size(), 1u) << shown(recorder.events);
      EXPECT_EQ(recorder.events.back().stage, COPYFILE_ERR) << "events after the quit";
    } else {
      EXPECT_EQ(errors.size(), c.faults.size()) << shown(recorder.events);
      EXPECT_EQ(readFile(dst + "/ok/file"), "copied whatever fails");
      ASSERT_FALSE(recorder.events.empty());
      EXPECT_EQ(show(recorder.events.back()), "CLEANUP FINISH " + src) << "went on to the end";
    }
    for (const Event& e : errors) EXPECT_EQ(e.what, COPYFILE_RECURSE_FILE) << show(e);
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      expectFaultUntouched(c.faults[i].first, dst, "bad" + std::to_string(i));
    }
  }
  if (skipped) GTEST_SKIP() << "the cases with an immutable file: " << *noImmutable;
}

// ---- what a new entry could inherit ----

// A root-owned tree with every kind of entry, owners, special bits and
// ACLs of its own.
void makeSourceWithAcls(const std::string& src) {
  const std::string readable = rawAcl(
      {{0x01, 6, kNoId}, {0x02, 4, 4001}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 4, kNoId}});
  makeDirs(src);
  writeFile(src + "/plain", "plain", 0644);
  writeFile(src + "/private", "private", 0600);
  writeFile(src + "/tool", "tool", 0755);
  must(::chown((src + "/tool").c_str(), 1234, 5678), "chown");
  must(::chmod((src + "/tool").c_str(), 06755), "chmod");
  writeFile(src + "/acl_file", "with an ACL", 0644);
  setXattr(src + "/acl_file", kAccessAcl, readable);
  writeFile(src + "/sub/inner", "inner", 0644);
  must(::chmod((src + "/sub").c_str(), 0750), "chmod");
  writeFile(src + "/acl_dir/x", "x", 0644);
  setXattr(src + "/acl_dir", kDefaultAcl,
           rawAcl({{0x01, 7, kNoId},
                   {0x02, 5, 4002},
                   {0x04, 5, kNoId},
                   {0x10, 5, kNoId},
                   {0x20, 5, kNoId}}));
  writeFile(src + "/sgid/y", "y", 0644);
  must(::chown((src + "/sgid").c_str(), 0, 5678), "chown");
  must(::chmod((src + "/sgid").c_str(), 02775), "chmod");
  must(::symlink("plain", (src + "/link").c_str()), "symlink");
  must(::mkfifo((src + "/fifo").c_str(), 0640), "mkfifo");
}

// What another user left on a destination directory: group G and the
// setgid bit, a default ACL that grants him everything made inside, and
// an access ACL for him.
void makeInheritingDirectory(const std::string& dir) {
  makeDirs(dir);
  must(::chown(dir.c_str(), 0, 4321), "chown");
  setXattr(dir, kAccessAcl,
           rawAcl({{0x01, 7, kNoId},
                   {0x02, 7, 4000},
                   {0x04, 7, kNoId},
                   {0x10, 7, kNoId},
                   {0x20, 5, kNoId}}));
  setXattr(dir, kDefaultAcl, testing_support::defaultAclGranting(4000));
  must(::chmod(dir.c_str(), 02775), "chmod");
}

// Nothing a new entry would take from its parent (the group of a setgid
// directory, a default ACL) stays: every entry, and a directory merged
// into, ends with exactly the source's owner, group, mode and ACLs.
TEST(CopyEngineTest, NewEntriesInheritNothingFromTheDestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners and groups of the source need root";
  struct Case {
    const char* name;
    const char* inheriting;   // the directory that would pass things on
    const char* destination;  // the copy's root
  };
  const Case cases[] = {
      {"merged into a setgid directory with a default ACL", "dst", "dst"},
      {"new root in a setgid directory with a default ACL", "parent", "parent/dst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string src = tmp / "src";
    makeSourceWithAcls(src);
    if (HasFatalFailure()) return;
    makeInheritingDirectory(tmp / c.inheriting);
    if (HasFatalFailure()) return;
    Recorder recorder;
    const Result result = runCopy(src, tmp / c.destination, &recorder);
    ASSERT_EQ(result.status, 0) << std::strerror(result.error) << "\n" << shown(recorder.errors());
    EXPECT_EQ(treeDifference(src, tmp / c.destination), std::nullopt);
  }
}

// ---- putting an entry in place ----

// A non-directory that replaces one at the destination is made under a
// temporary name and renamed over it. When that rename fails, the item's
// error is reported, the old entry stays as it was, and the temporary
// item is gone.
TEST(CopyEngineTest, FailedRenameIntoPlaceKeepsTheOldEntryAndLeavesNoTemporary) {
  enum class Block { immutable, mountPoint };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // the source item
    Block block;
  };
  const auto regular = [](const std::string& p) { writeFile(p, "new contents", 0640); };
  const auto link = [](const std::string& p) {
    must(::symlink("somewhere", p.c_str()), "symlink");
  };
  const auto fifo = [](const std::string& p) { must(::mkfifo(p.c_str(), 0600), "mkfifo"); };
  const Case cases[] = {
      {"file over an immutable file", regular, Block::immutable},
      {"link over an immutable file", link, Block::immutable},
      {"FIFO over an immutable file", fifo, Block::immutable},
      {"file over a mount point", regular, Block::mountPoint},
      {"link over a mount point", link, Block::mountPoint},
      {"FIFO over a mount point", fifo, Block::mountPoint},
  };
  const std::optional<std::string> noImmutable = immutableUnavailable();
  std::vector<std::string> skipped;  // each case with why it wasn't made
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    makeDirs(src);
    c.make(src + "/item");
    writeFile(src + "/other", "copied all the same");
    writeFile(dst + "/item", "old contents", 0644);
    writeFile(tmp / "mounted", "old contents", 0644);
    std::optional<ScratchMount> mount;
    int expected = EPERM;
    if (c.block == Block::immutable) {
      if (noImmutable) {
        skipped.push_back(std::string(c.name) + ": " + *noImmutable);
        continue;
      }
      ASSERT_EQ(testing_support::setImmutable(dst + "/item"), std::nullopt);
    } else {
      if (auto why = testing_support::privateMountsUnavailable()) {
        skipped.push_back(std::string(c.name) + ": " + *why);
        continue;
      }
      auto bound = ScratchMount::bind(tmp / "mounted", dst + "/item");
      if (!bound) {
        skipped.push_back(std::string(c.name) +
                          ": cannot bind a file over another: " + std::strerror(errno));
        continue;
      }
      mount.emplace(std::move(*bound));
      expected = EBUSY;
    }
    const ino_t before = inodeOf(dst + "/item");

    Recorder recorder;
    const Result result = runCopy(src, dst, &recorder);
    if (c.block == Block::immutable) shell("chattr -i '" + dst + "/item'");
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, expected) << std::strerror(result.error);
    const auto errors = recorder.errors();
    ASSERT_EQ(errors.size(), 1u) << shown(recorder.events);
    EXPECT_EQ(errors[0].what, COPYFILE_RECURSE_FILE);
    EXPECT_EQ(errors[0].error, expected);
    EXPECT_EQ(errors[0].src, src + "/item");
    EXPECT_EQ(inodeOf(dst + "/item"), before);
    EXPECT_EQ(readFile(dst + "/item"), "old contents");
    EXPECT_EQ(readFile(dst + "/other"), "copied all the same");
    EXPECT_EQ(listing(dst), (std::set<std::string>{"item", "other"})) << "a temporary item stays";
  }
  if (!skipped.empty()) {
    std::string reasons;
    for (const std::string& why : skipped) reasons += "\n  " + why;
    GTEST_SKIP() << "not made here:" << reasons;
  }
}

// ---- reopening directories of a deep walk ----

// The files of level 3 and their contents.
std::string fileName(int i) { return std::string("f").append(std::to_string(10 + i)); }
std::string original(int i) { return std::string("original ").append(std::to_string(i)); }

// The names in `dir`, in the order the file system lists them.
std::vector<std::string> listingOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  return names;
}

// Builds src/l1/l2/l3 with the files f10..f49 and a chain of `chain`
// directories ending in the file "bottom", the first of them named so that
// the file system lists at least a few files after it.
void makeLevelThree(const std::string& src, int chain) {
  const std::string three = src + "/l1/l2/l3";
  makeDirs(three);
  for (int i = 0; i < 40; ++i) writeFile(three + "/" + fileName(i), original(i));
  makeDirs(three + "/sub0");
  testing_support::makeChain(three + "/sub0", "d", chain - 1, [](int bottom) {
    const int fd = ::openat(bottom, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "bottom", 6), 6);
    ::close(fd);
  });
  // Listing order is the file system's own (on ext4 a hash of the name).
  std::string name = "sub0";
  for (int k = 1; k < 64; ++k) {
    const auto order = listingOrder(three);
    const auto at = std::find(order.begin(), order.end(), name);
    if (order.end() - at > 5) return;
    const std::string next = "sub" + std::to_string(k);
    must(::rename((three + "/" + name).c_str(), (three + "/" + next).c_str()), "rename");
    name = next;
  }
}

// Deep below a directory the engine may have closed (its descriptors are
// bounded), the source's directory is moved away and another one put
// under its name, with an intruder and files of the same names. Nothing
// of the other directory may be copied: the entries left in the swapped
// directory are copied from the directory first opened, or the walk
// reports an error for it and the copy fails.
TEST(CopyEngineTest, SwappedSourceDirectoryIsNeverWalkedInto) {
  TempDir tmp;
  const std::string src = tmp / "src";
  const std::string dst = tmp / "dst";
  const std::string three = src + "/l1/l2/l3";
  makeLevelThree(src, 97);  // 100 levels with l1..l3
  if (HasFatalFailure()) return;

  std::set<std::string> startedBeforeSwap;
  bool swapped = false;
  Recorder recorder;
  recorder.answer = [&](const Event& e) {
    if (!swapped && e.src.size() > three.size() &&
        e.src.compare(0, three.size() + 1, three + "/") == 0 &&
        e.src.find('/', three.size() + 1) == std::string::npos) {
      startedBeforeSwap.insert(e.src.substr(three.size() + 1));
    }
    if (!swapped && e.what == COPYFILE_RECURSE_FILE && e.stage == COPYFILE_START &&
        e.src.size() > 7 && e.src.compare(e.src.size() - 7, 7, "/bottom") == 0) {
      swapped = true;
      if (::rename(three.c_str(), (three + ".moved").c_str()) != 0) return COPYFILE_QUIT;
      writeFile(three + "/intruder", "intruder");
      for (int i = 0; i < 40; ++i) writeFile(three + "/" + fileName(i), "intruder");
    }
    return COPYFILE_CONTINUE;
  };
  const Result result = runCopy(src, dst, &recorder);
  ASSERT_TRUE(swapped) << "the bottom file was never reached\n" << shown(recorder.errors());

  const std::string copied = dst + "/l1/l2/l3";
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/intruder")))
      << "the swapped-in directory was walked";
  bool reported = false;
  for (const Event& e : recorder.errors()) reported |= e.src == three;
  std::vector<std::string> left;
  std::string intruders;
  for (int i = 0; i < 40; ++i) {
    const std::string name = fileName(i);
    const std::string path = copied + "/" + name;
    if (fs::exists(fs::symlink_status(path)) && readFile(path) != original(i))
      intruders += " " + name;
    if (startedBeforeSwap.count(name) == 0) left.push_back(name);
  }
  EXPECT_EQ(intruders, "") << "copied from the swapped-in directory";
  if (left.empty()) {
    GTEST_SKIP() << "the file system listed the chain last: nothing was left after the swap";
  }
  // Entries the walk had still to do: the original ones, or an error.
  bool allOriginal = true;
  for (const std::string& name : left)
    allOriginal &= fs::exists(fs::symlink_status(copied + "/" + name));
  if (!allOriginal) {
    EXPECT_TRUE(reported) << "entries of " << three << " are missing without an error\n"
                          << shown(recorder.errors());
    EXPECT_EQ(result.status, -1);
  }
}

// ---- trees deeper than the descriptor limit ----

// In a child limited to 64 descriptors and a 2 MiB stack, a tree 3,000
// levels deep copies, exactly.
TEST(CopyEngineTest, DeepTreeCopiesWithinSixtyFourDescriptors) {
  TempDir tmp;
  const std::string src = tmp / "src";
  const std::string dst = tmp / "dst";
  makeDirs(src);
  testing_support::makeChain(src, "d", 3000, [](int bottom) {
    const int fd = ::openat(bottom, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "at the bottom", 13), 13);
    ASSERT_EQ(::fsetxattr(fd, "user.level", "3000", 4, 0), 0);
    ::close(fd);
    ASSERT_EQ(::fchmod(bottom, 0700), 0);
  });
  if (HasFatalFailure()) return;

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto tell = [&](const std::string& message, int code) {
      [[maybe_unused]] const ssize_t n = ::write(report[1], message.data(), message.size());
      ::_exit(code);
    };
    const rlimit files{64, 64};
    const rlimit stack{rlim_t{2} << 20, rlim_t{2} << 20};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setrlimit(RLIMIT_STACK, &stack) != 0) {
      tell("setrlimit: " + std::string(std::strerror(errno)), 3);
    }
    if (copyfile(src.c_str(), dst.c_str(), nullptr, kAll) != 0) {
      tell("copyfile: " + std::string(std::strerror(errno)), 1);
    }
    if (const auto difference = treeDifference(src, dst)) tell("not the same: " + *difference, 2);
    tell("", 0);
  }
  ::close(report[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  testing_support::removeDeepTree(src);
  testing_support::removeDeepTree(dst);
  ASSERT_TRUE(WIFEXITED(status)) << "the copy died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << message;
}

}  // namespace
