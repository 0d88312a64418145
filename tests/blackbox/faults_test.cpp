// The built tool against a destination that fails it: a full disk while
// data or attributes are written, a read-only mount, an installed copy that
// can't be removed, and the wrong kind of entry in the way. Every run must
// end with the status of the step that failed, leave the source exactly as
// it was, lose nothing that stood at the destination, and leave no
// half-made item behind.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/exit_status.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::enterPrivateMountNamespace;
using testing_support::exists;
using testing_support::FileFlag;
using testing_support::getXattr;
using testing_support::kCopyFailed;
using testing_support::kParentFailed;
using testing_support::kRemovalFailed;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::ScratchMount;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::treeSnapshot;
using testing_support::writeFile;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user.* attributes of `path` with their values, sorted by name.
std::vector<std::pair<std::string, std::string>> userAttributes(const std::string& path) {
  std::string names(65536, '\0');
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.rfind("user.", 0) == 0) out.emplace_back(name, getXattr(path, name).value_or("?"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every non-directory under `destination` that the source also has is a
// whole copy of it (contents and attributes), and no temporary entry of
// the copy is left anywhere.
void expectOnlyWholeItems(const std::string& source, const std::string& destination,
                          const std::string& relative = "") {
  const std::string dir = relative.empty() ? destination : destination + "/" + relative;
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    SCOPED_TRACE(rel);
    EXPECT_NE(name.rfind(".copyfile.", 0), 0u) << "a temporary entry was left behind";
    const std::string copied = destination + "/" + rel;
    const std::string original = source + "/" + rel;
    struct stat st {
    }, orig{};
    ASSERT_EQ(::lstat(copied.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      expectOnlyWholeItems(source, destination, rel);
    } else if (S_ISREG(st.st_mode) && ::lstat(original.c_str(), &orig) == 0 &&
               S_ISREG(orig.st_mode)) {
      EXPECT_EQ(readFile(copied), readFile(original));
      EXPECT_EQ(userAttributes(copied), userAttributes(original));
    }
  }
}

class FaultsTest : public ::testing::Test {
 protected:
  // A downloaded bundle with an executable, resources with attributes, a
  // nested quarantine mark and a link. `extra` adds to it before the
  // snapshot is taken.
  std::string makeSource(const std::string& id = "com.example.app") {
    const std::string source = dir / "dl/Foo.app";
    makeBundle(source, id);
    writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\necho new\n", 0755);
    writeFile(source + "/Contents/Resources/a.txt", "resource a");
    writeFile(source + "/Contents/Resources/b.txt", "resource b");
    writeFile(source + "/Contents/Resources/new-only.txt", "only in the new version");
    setXattr(source + "/Contents/Resources/a.txt", "user.com.apple.quarantine", "inner-mark");
    setXattr(source + "/Contents/MacOS/Foo", "user.com.example.note", "kept");
    EXPECT_EQ(::symlink("MacOS/Foo", (source + "/Contents/current").c_str()), 0);
    return source;
  }

  // The source's snapshot, taken once it is complete.
  void snapshotSource(const std::string& source) { before_ = treeSnapshot(source); }
  void expectSourceIntact(const std::string& source) { EXPECT_EQ(treeSnapshot(source), before_); }

  // Mounts need a mount namespace of the test's own; without the privilege
  // the test is skipped.
  bool privateMounts() {
    if (enterPrivateMountNamespace()) return true;
    why_ = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    return false;
  }

  TempDir dir;
  std::string before_;
  std::string why_;
};

// ---- a full disk ----

// The disk fills while a file's data is written: the copy ends with 251,
// the file that did not fit is not left half-written, and what was copied
// is whole.
TEST_F(FaultsTest, DiskFullDuringDataEndsWith251AndLeavesNoPartialFile) {
  if (!privateMounts()) GTEST_SKIP() << why_;
  const std::string source = makeSource();
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(source + "/Contents/Resources/big.bin", big);
  snapshotSource(source);

  const auto disk = ScratchMount::tmpfs(dir / "disk", "size=1m");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const std::string destination = dir / "disk/Foo.app";
  const RunResult result = runTool({source, destination});
  EXPECT_EQ(result.status, kCopyFailed);
  EXPECT_EQ(result.err, "");
  expectSourceIntact(source);
  EXPECT_FALSE(exists(destination + "/Contents/Resources/big.bin"));
  if (isDirectory(destination)) expectOnlyWholeItems(source, destination);
}

// The same while the copy replaces a file of another application's copy:
// the file that stood there is kept whole, not lost to the new one that did
// not fit.
TEST_F(FaultsTest, DiskFullWhileReplacingAFileKeepsTheOldOne) {
  if (!privateMounts()) GTEST_SKIP() << why_;
  const std::string source = makeSource();
  writeFile(source + "/Contents/MacOS/Foo", std::string(4 << 20, 'N'), 0755);
  snapshotSource(source);

  const auto disk = ScratchMount::tmpfs(dir / "disk", "size=1m");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const std::string destination = dir / "disk/Foo.app";
  makeBundle(destination, "com.example.other");
  writeFile(destination + "/Contents/MacOS/Foo", "old executable", 0755);
  const RunResult result = runTool({source, destination});
  EXPECT_EQ(result.status, kCopyFailed);
  expectSourceIntact(source);
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "old executable");
  for (const char* name : {"Contents/MacOS", "Contents"}) {
    SCOPED_TRACE(name);
    DIR* stream = ::opendir((destination + "/" + name).c_str());
    ASSERT_NE(stream, nullptr);
    while (dirent* entry = ::readdir(stream))
      EXPECT_NE(std::string(entry->d_name).rfind(".copyfile.", 0), 0u) << entry->d_name;
    ::closedir(stream);
  }
}

// The disk has room for every entry and its data but not for one file's
// extended attribute: the copy ends with 251, and that file is not left
// there without its attribute.
TEST_F(FaultsTest, DiskFullDuringAttributesEndsWith251AndLeavesNoFileWithoutThem) {
  if (!privateMounts()) GTEST_SKIP() << why_;
  // A tmpfs charges extended attributes to its inode space, 1 KiB for each
  // inode of nr_inodes, which new entries draw on too (user attributes on
  // tmpfs came with Linux 6.6). The source lies on a roomy tmpfs, which
  // holds a value larger than the one block ext4 gives a file's attributes.
  const std::string large(60000, 'x');
  const auto download = ScratchMount::tmpfs(dir / "dl", "size=16m");
  if (!download) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const std::string source = makeSource();
  const std::string tagged = "/Contents/Resources/tagged.txt";
  writeFile(source + tagged, "tagged");
  if (::lsetxattr((source + tagged).c_str(), "user.com.example.large", large.data(), large.size(),
                  0) != 0) {
    GTEST_SKIP() << "this tmpfs holds no user attributes: " << std::strerror(errno);
  }
  snapshotSource(source);

  // The destination's tmpfs: room for its root, every entry of the source
  // and two inodes more, so every entry fits wherever the copy meets the
  // large value, and the value never does.
  std::size_t entries = 0;
  for (const char c : before_) entries += c == '\n' ? 1 : 0;
  const auto disk =
      ScratchMount::tmpfs(dir / "disk", "size=16m,nr_inodes=" + std::to_string(entries + 1 + 2));
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);

  const std::string destination = dir / "disk/Foo.app";
  const RunResult result = runTool({source, destination});
  EXPECT_EQ(result.status, kCopyFailed);
  EXPECT_EQ(result.err, "");
  expectSourceIntact(source);
  EXPECT_FALSE(exists(destination + tagged));
  ASSERT_TRUE(isDirectory(destination));
  expectOnlyWholeItems(source, destination);
}

// ---- a read-only destination ----

// Each step that writes to the destination meets a read-only mount: the
// parent can't be made (253), the same application can't be removed (252),
// nothing can be copied (251). The mount's tree is unchanged.
TEST_F(FaultsTest, ReadOnlyDestinationEndsWithTheStatusOfItsStep) {
  if (!privateMounts()) GTEST_SKIP() << why_;
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // identifier of a bundle at the destination
    const char* destination;               // below the read-only directory
    int status;
  };
  const std::vector<Case> cases = {
      {"parent to be made", std::nullopt, "Sub/Foo.app", kParentFailed},
      {"same application installed", "com.example.app", "Foo.app", kRemovalFailed},
      {"another application installed", "com.example.other", "Foo.app", kCopyFailed},
      {"nothing installed yet", std::nullopt, "Foo.app", kCopyFailed},
  };
  const std::string source = makeSource("com.example.app");
  snapshotSource(source);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ro = dir / ("ro" + std::to_string(round++));
    makeDirs(ro);
    if (c.installed) {
      makeBundle(ro + "/Foo.app", *c.installed);
      writeFile(ro + "/Foo.app/Contents/MacOS/Foo", "installed", 0755);
    }
    const std::string roBefore = treeSnapshot(ro);
    const auto mount = ScratchMount::readOnly(ro);
    if (!mount) GTEST_SKIP() << "cannot make a read-only bind mount: " << std::strerror(errno);

    const RunResult result = runTool({source, ro + "/" + c.destination});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, std::to_string(result.pid));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(treeSnapshot(ro), roBefore);
    expectSourceIntact(source);
  }
}

// ---- an installed copy that can't be removed ----

// The same application is installed, and one of its entries is protected
// by a file attribute that even root must respect: the removal fails with
// 252, the protected entry stays, nothing of the new version is copied.
TEST_F(FaultsTest, InstalledCopyWithAProtectedEntryEndsWith252) {
  struct Case {
    const char* name;
    const char* entry;  // made under the installed copy
    bool directory;
    FileFlag flag;
  };
  const std::vector<Case> cases = {
      {"immutable file deep inside", "Contents/Resources/Deep/locked", false, FileFlag::immutable},
      {"append-only file", "Contents/Resources/journal", false, FileFlag::appendOnly},
      {"immutable directory", "Contents/Frameworks", true, FileFlag::immutable},
  };
  const std::string source = makeSource("com.example.app");
  snapshotSource(source);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = dir / ("Apps" + std::to_string(round++) + "/Foo.app");
    makeBundle(destination, "com.example.app");
    const std::string entry = destination + "/" + c.entry;
    if (c.directory) {
      writeFile(entry + "/kit.txt", "kit");
    } else {
      writeFile(entry, "protected");
    }
    if (auto why = testing_support::setFileFlag(entry, c.flag)) GTEST_SKIP() << *why;

    const RunResult result = runTool({source, destination});
    EXPECT_EQ(result.status, kRemovalFailed);
    EXPECT_EQ(result.err, "");
    if (c.directory) {
      EXPECT_EQ(readFile(entry + "/kit.txt"), "kit");
    } else {
      EXPECT_EQ(readFile(entry), "protected");
    }
    EXPECT_FALSE(exists(destination + "/Contents/Resources/new-only.txt"));
    expectSourceIntact(source);
    shell(std::string(c.flag == FileFlag::immutable ? "chattr -i" : "chattr -a") + " '" + entry +
          "'");
  }
}

// ---- the wrong kind of entry in the way ----

// Another application's copy stands at the destination and is merged
// into. Where it has a directory and the source a file or a link, the copy
// fails (251) and the directory is kept with what is in it. Where it has a
// file and the source a directory, the file is replaced like any other
// non-directory and the copy succeeds.
TEST_F(FaultsTest, WrongKindOfEntryInTheWay) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // on the installed copy
    int status;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"a directory where a file must go",
       [](const std::string& d) { writeFile(d + "/Contents/MacOS/Foo/inside", "kept"); },
       kCopyFailed,
       [](const std::string& d) { EXPECT_EQ(readFile(d + "/Contents/MacOS/Foo/inside"), "kept"); }},
      {"a directory where a link must go",
       [](const std::string& d) { writeFile(d + "/Contents/current/inside", "kept"); }, kCopyFailed,
       [](const std::string& d) { EXPECT_EQ(readFile(d + "/Contents/current/inside"), "kept"); }},
      {"a file where a directory must go",
       [](const std::string& d) { writeFile(d + "/Contents/Resources", "a plain file"); }, 0,
       [](const std::string& d) {
         ASSERT_TRUE(isDirectory(d + "/Contents/Resources"));
         EXPECT_EQ(readFile(d + "/Contents/Resources/a.txt"), "resource a");
         EXPECT_EQ(getXattr(d + "/Contents/Resources/a.txt", "user.com.apple.quarantine"),
                   "inner-mark");
       }},
  };
  const std::string source = makeSource("com.example.app");
  snapshotSource(source);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = dir / ("Apps" + std::to_string(round++) + "/Foo.app");
    makeBundle(destination, "com.example.other");
    writeFile(destination + "/Contents/old-only.txt", "old");
    c.prepare(destination);

    const RunResult result = runTool({source, destination});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
    c.check(destination);
    EXPECT_EQ(readFile(destination + "/Contents/old-only.txt"), "old");
    expectSourceIntact(source);
  }
}

// The destination itself is a plain file, a FIFO or a dangling link: it
// opens as no bundle, so it is not removed, and the copy replaces it.
TEST_F(FaultsTest, NonDirectoryAtTheDestinationIsReplacedByTheBundle) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"plain file", [](const std::string& d) { writeFile(d, "a plain file"); }},
      {"FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0644), 0); }},
      {"dangling link",
       [](const std::string& d) { ASSERT_EQ(::symlink("nowhere/Foo.app", d.c_str()), 0); }},
  };
  const std::string source = makeSource("com.example.app");
  snapshotSource(source);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = dir / ("Apps" + std::to_string(round++) + "/Foo.app");
    makeDirs(dir / ("Apps" + std::to_string(round - 1)));
    c.make(destination);
    testing_support::RunOptions options;
    options.timeout_seconds = 20;
    const RunResult result = runTool({source, destination}, options);
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(isDirectory(destination));
    expectOnlyWholeItems(source, destination);
    EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "#!/bin/sh\necho new\n");
    expectSourceIntact(source);
  }
}

}  // namespace
