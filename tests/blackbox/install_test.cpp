// The built tool, run in a temporary directory: exit statuses, standard
// output and error, and what lands on disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/access_times.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::accessTime;
using testing_support::ageAccessTime;
using testing_support::exists;
using testing_support::getXattr;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::readsMoveAccessTimes;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::sameTime;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::timeText;
using testing_support::writeFile;

// Every run prints exactly its process id, no newline, and nothing on
// standard error.
void expectRun(const RunResult& result, int status) {
  EXPECT_EQ(result.status, status);
  // The process id comes from the result of the same run, so the expected text differs each time.
  // The comparison is exact: for process 4711 the output must be the four characters 4711, and a
  // trailing newline or a log line would fail it.
  EXPECT_EQ(result.out, std::to_string(result.pid));
  EXPECT_EQ(result.err, "");
}

// The tests compare installed and source executables with this text, so finding it at a
// destination shows that the file came from the source and not from a bundle that stood there
// before.
constexpr char kNewExecutable[] = "#!/bin/sh\necho new\n";

// A downloaded bundle in `dir` (dl/Foo.app) with a version file, a nested
// quarantined file and a link, quarantined at its root.
std::string makeSource(const TempDir& dir, const std::string& id = "com.example.app") {
  const std::string source = dir / "dl/Foo.app";
  makeBundle(source, id);
  writeFile(source + "/Contents/MacOS/Foo", kNewExecutable, 0755);
  writeFile(source + "/Contents/Resources/inner.txt", "inner");
  // The attribute name is the same as on the root but the value differs, so a test can tell this
  // mark from the root's and see that it is carried over unchanged.
  setXattr(source + "/Contents/Resources/inner.txt", "user.com.apple.quarantine", "inner-mark");
  // The target is relative to Contents, so the link also resolves inside a copy. The check is an
  // EXPECT because an ASSERT returns without a value, which does not compile in a function that
  // returns a string.
  EXPECT_EQ(::symlink("MacOS/Foo", (source + "/Contents/current").c_str()), 0);
  setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
  return source;
}

class InstallTest : public ::testing::Test {
 protected:
  std::string makeSource(const std::string& id = "com.example.app") {
    // The leading colons are needed: inside the class the member name hides the free function, and
    // an unqualified call would look only at the member.
    return ::makeSource(dir, id);
  }

  // googletest builds a new fixture object for each test, so no test finds files that another one
  // left here.
  TempDir dir;
};

TEST_F(InstallTest, FirstInstallCreatesTheParentAndCopiesTheBundle) {
  const std::string source = makeSource();
  // Neither Applications nor Sub exists yet, so the run has to create two levels of parents before
  // it can copy.
  const std::string destination = dir / "Applications/Sub/Foo.app";
  expectRun(runTool({source, destination}), 0);

  EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), kNewExecutable);
  // readlink adds no terminating zero. The zero-filled array, together with a limit one below its
  // size, keeps the text terminated for the string comparison.
  char target[64] = {};
  ASSERT_GT(::readlink((destination + "/Contents/current").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "MacOS/Foo");
  // The mark leaves the source root only; marks inside travel with the copy.
  EXPECT_FALSE(getXattr(source, "user.com.apple.quarantine").has_value());
  EXPECT_FALSE(getXattr(destination, "user.com.apple.quarantine").has_value());
  EXPECT_EQ(getXattr(destination + "/Contents/Resources/inner.txt", "user.com.apple.quarantine"),
            "inner-mark");
  EXPECT_EQ(getXattr(source + "/Contents/Resources/inner.txt", "user.com.apple.quarantine"),
            "inner-mark");
}

// One run of the table below: a directory of its own with a fresh source,
// and how the tool is started.
struct Scene {
  TempDir dir;
  // Members are initialised in the order they are declared, so `dir` must stay above `source`,
  // whose initialiser builds the bundle inside it.
  std::string source = makeSource(dir);
  RunOptions options;
};

// A row: what the run finds (`prepare` sets the scene up and returns the
// tool's arguments), the status it must end with, and what must hold after.
struct StatusRow {
  std::string name;
  // This takes the scene by non-const reference because a row may also change how the tool is
  // started, as the bare-destination row does with the working directory. It therefore has to run
  // before the options are read.
  std::function<std::vector<std::string>(Scene&)> prepare;
  int status;
  std::function<void(const Scene&)> expectAfter;
};

// Compares the content of two files, one of them executable. Attributes, modes and the link are
// not looked at, so a row that cares about the quarantine mark needs its own check.
void expectSourceIntact(const Scene& s) {
  EXPECT_EQ(readFile(s.source + "/Contents/MacOS/Foo"), kNewExecutable);
  EXPECT_EQ(readFile(s.source + "/Contents/Resources/inner.txt"), "inner");
}

// Used by the rows with too few arguments: the run must end before it touches the mark, even when
// a valid source was given.
void expectStillQuarantined(const Scene& s) {
  EXPECT_TRUE(getXattr(s.source, "user.com.apple.quarantine").has_value());
}

// Sources that can't be unquarantined end with 254 before anything is made.
StatusRow unusableSource(const std::string& name, std::function<std::string(const Scene&)> source) {
  // The lambda captures `source` by value because the row outlives this call; a reference to the
  // parameter would dangle by the time the table is run.
  return {name,
          [source](Scene& s) -> std::vector<std::string> {
            // The bytes ff and fe never occur in UTF-8. The directory is really created, so the
            // row with that name fails over the name and not because the path is missing.
            makeDirs(s.dir / "dl/\xff\xfe.app");
            // New does not exist beforehand, and a run that got as far as making the destination's
            // parent would leave it behind. Its absence afterwards shows that the run stopped
            // earlier.
            return {source(s), s.dir / "New/Foo.app"};
          },
          254, [](const Scene& s) { EXPECT_FALSE(exists(s.dir / "New")); }};
}

// Anything at the destination that is not the same application (a bundle
// with identifier `id`) is merged into, not removed.
StatusRow mergedInto(const std::string& name, const std::optional<std::string>& id) {
  // With nullopt the installed bundle is made without an identifier, which must count as a
  // different application too.
  return {name,
          [id](Scene& s) -> std::vector<std::string> {
            makeBundle(s.dir / "Apps/Foo.app", id);
            writeFile(s.dir / "Apps/Foo.app/Contents/Resources/old-only.txt", "old");
            return {s.source, s.dir / "Apps/Foo.app"};
          },
          0,
          [](const Scene& s) {
            // The two checks belong together: the old file surviving shows that nothing was
            // removed, and the source's file arriving shows that the copy took place.
            EXPECT_EQ(readFile(s.dir / "Apps/Foo.app/Contents/Resources/old-only.txt"), "old");
            EXPECT_EQ(readFile(s.dir / "Apps/Foo.app/Contents/Resources/inner.txt"), "inner");
          }};
}

// The same application installed at Apps/Foo.app, DESTINATION a spelling
// of that place (relative to the scene's directory): replaced like
// Apps/Foo.app itself, tags and all.
StatusRow replacedThrough(const std::string& name, const std::string& spelling) {
  return {name,
          [spelling](Scene& s) -> std::vector<std::string> {
            makeBundle(s.dir / "Apps/Foo.app", "com.example.app");
            writeFile(s.dir / "Apps/Foo.app/Contents/Resources/old-only.txt", "old");
            return {s.source, s.dir / spelling, "data"};
          },
          0,
          [](const Scene& s) {
            EXPECT_FALSE(exists(s.dir / "Apps/Foo.app/Contents/Resources/old-only.txt"));
            EXPECT_EQ(readFile(s.dir / "Apps/Foo.app/Contents/MacOS/Foo"), kNewExecutable);
            EXPECT_EQ(getXattr(s.dir / "Apps/Foo.app", "user.installer-data"), "data");
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir / "Apps"), {}), 1);
            expectSourceIntact(s);
          }};
}

// Source and destination naming the same tree, or one inside the other:
// nothing removed, nothing copied, 251, the source intact.
StatusRow overlapping(const std::string& name,
                      std::function<std::string(const Scene&)> destination) {
  return {name,
          [destination](Scene& s) -> std::vector<std::string> {
            EXPECT_EQ(::symlink(s.source.c_str(), (s.dir / "link.app").c_str()), 0);
            return {s.source, destination(s)};
          },
          251,
          [](const Scene& s) {
            expectSourceIntact(s);
            EXPECT_FALSE(exists(s.source + "/Contents/Foo.app"));
            EXPECT_FALSE(exists(s.source + "/Contents/New"));  // no parent made either
            EXPECT_FALSE(exists(s.dir / "dl/Contents"));
            EXPECT_EQ(std::filesystem::directory_iterator(s.dir / "dl")->path(), s.source);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir / "dl"), {}), 1);
          }};
}

TEST(InstallStatusTest, EachRunEndsWithTheStatusOfItsOutcome) {
  using Args = std::vector<std::string>;
  const StatusRow rows[] = {
      {"no arguments", [](Scene&) { return Args{}; }, 255, expectStillQuarantined},
      {"one argument", [](Scene& s) { return Args{s.source}; }, 255, expectStillQuarantined},
      {"extra arguments are ignored",
       [](Scene& s) {
         return Args{s.source, s.dir / "A/Foo.app", "data", "extra", "more"};
       },
       0, [](const Scene& s) { EXPECT_TRUE(exists(s.dir / "A/Foo.app/Contents/Info.plist")); }},
      {"bare destination installs into the current directory",
       [](Scene& s) {
         makeDirs(s.dir / "cwd");
         s.options.cwd = s.dir / "cwd";
         return Args{s.source, "Foo.app"};
       },
       0, [](const Scene& s) { EXPECT_TRUE(exists(s.dir / "cwd/Foo.app/Contents/MacOS/Foo")); }},
      unusableSource("missing source", [](const Scene& s) { return s.dir / "dl/Missing.app"; }),
      unusableSource("empty source", [](const Scene&) { return std::string(); }),
      unusableSource("source not UTF-8", [](const Scene& s) { return s.dir / "dl/\xff\xfe.app"; }),
      {"destination not UTF-8 writes nothing",
       [](Scene& s) {
         return Args{s.source, s.dir / "Apps\xc0\xaf/Foo.app"};
       },
       253, [](const Scene& s) { EXPECT_FALSE(exists(s.dir / "Apps\xc0\xaf")); }},
      {"parent that cannot be made",
       [](Scene& s) {
         writeFile(s.dir / "file", "a plain file");
         return Args{s.source, s.dir / "file/sub/Foo.app"};
       },
       253, [](const Scene& s) { EXPECT_EQ(readFile(s.dir / "file"), "a plain file"); }},
      {"same application is removed whole first",
       [](Scene& s) {
         makeBundle(s.dir / "Apps/Foo.app", "com.example.app");
         writeFile(s.dir / "Apps/Foo.app/Contents/Resources/old-only.txt", "old");
         makeDirs(s.dir / "Apps/Foo.app/Contents/Old/Deep");
         return Args{s.source, s.dir / "Apps/Foo.app"};
       },
       0,
       [](const Scene& s) {
         EXPECT_FALSE(exists(s.dir / "Apps/Foo.app/Contents/Resources/old-only.txt"));
         EXPECT_FALSE(exists(s.dir / "Apps/Foo.app/Contents/Old"));
         EXPECT_EQ(readFile(s.dir / "Apps/Foo.app/Contents/Resources/inner.txt"), "inner");
       }},
      replacedThrough("same application spelt through itself is replaced like any other spelling",
                      "Apps/Foo.app/Contents/../../Foo.app"),
      replacedThrough("same application spelt with a trailing dot is replaced", "Apps/Foo.app/."),
      replacedThrough("same application spelt back up from inside it is replaced",
                      "Apps/Foo.app/Contents/.."),
      mergedInto("another application is merged into", "com.example.other"),
      mergedInto("identifier differing in case is merged into", "com.example.APP"),
      mergedInto("bundle without identifier is merged into", std::nullopt),
      {"copy that fails: a directory where the source has a file",
       [](Scene& s) {
         makeBundle(s.dir / "Apps/Foo.app", "com.example.other");
         makeDirs(s.dir / "Apps/Foo.app/Contents/MacOS/Foo/inside");
         return Args{s.source, s.dir / "Apps/Foo.app"};
       },
       251, expectSourceIntact},
      overlapping("overlap: same path", [](const Scene& s) { return s.source; }),
      overlapping("overlap: through a dot", [](const Scene& s) { return s.dir / "dl/./Foo.app"; }),
      overlapping("overlap: trailing slash", [](const Scene& s) { return s.source + "/"; }),
      overlapping("overlap: through a link", [](const Scene& s) { return s.dir / "link.app"; }),
      overlapping("overlap: destination inside the source",
                  [](const Scene& s) { return s.source + "/Contents/Foo.app"; }),
      overlapping("overlap: destination deep inside the source, its parents missing",
                  [](const Scene& s) { return s.source + "/Contents/New/Deep/Foo.app"; }),
      overlapping("overlap: source inside the destination",
                  [](const Scene& s) { return s.dir / "dl"; }),
      // Through directories the parent step would make, and back out of
      // them: judged where they will be.
      overlapping("overlap: through a directory not made yet and back",
                  [](const Scene& s) { return s.dir / "dl/New/../Foo.app"; }),
      overlapping("overlap: through two not made yet and back",
                  [](const Scene& s) { return s.dir / "dl/A/B/../../Foo.app"; }),
      overlapping("overlap: through one not made yet, a dot and a trailing slash",
                  [](const Scene& s) { return s.dir / "dl/New/./../Foo.app/"; }),
      overlapping("overlap: back through the source itself",
                  [](const Scene& s) { return s.dir / "dl/New/../Foo.app/../Foo.app"; }),
      overlapping("overlap: inside the source, through one not made yet",
                  [](const Scene& s) { return s.dir / "dl/New/../Foo.app/Contents"; }),
      overlapping("overlap: the source's folder, through one not made yet",
                  [](const Scene& s) { return s.dir / "dl/New/.."; }),
      {"another place through a directory not made yet and back installs",
       [](Scene& s) {
         return Args{s.source, s.dir / "Apps/New/../Foo.app"};
       },
       0,
       [](const Scene& s) {
         EXPECT_EQ(readFile(s.dir / "Apps/Foo.app/Contents/MacOS/Foo"), kNewExecutable);
         EXPECT_TRUE(exists(s.dir / "Apps/New"));
         expectSourceIntact(s);
       }},
      {"a trailing slash changes nothing: a file there is replaced",
       [](Scene& s) {
         writeFile(s.dir / "Apps/Foo.app", "a plain file");
         return Args{s.source, s.dir / "Apps/Foo.app/"};
       },
       0,
       [](const Scene& s) {
         EXPECT_EQ(readFile(s.dir / "Apps/Foo.app/Contents/MacOS/Foo"), kNewExecutable);
       }},
  };
  for (const StatusRow& row : rows) {
    SCOPED_TRACE("row: " + row.name);
    Scene scene;
    const Args args = row.prepare(scene);
    expectRun(runTool(args, scene.options), row.status);
    row.expectAfter(scene);
  }
}

TEST_F(InstallTest, InstalledCopyThatCannotBeRemovedEndsWith252) {
  const std::string source = makeSource("com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  writeFile(destination + "/Contents/locked", "locked");
  // An immutable file cannot be unlinked, not even by root, so removing the old bundle must fail.
  // Where the flag cannot be set, the helper returns the reason and the test is skipped.
  if (auto why = testing_support::setImmutable(destination + "/Contents/locked"))
    GTEST_SKIP() << *why;
  expectRun(runTool({source, destination}), 252);
  EXPECT_EQ(readFile(destination + "/Contents/locked"), "locked");
  EXPECT_FALSE(exists(destination + "/Contents/MacOS/Foo"));  // nothing copied
}

// A source on a file system that keeps no extended attributes (ramfs
// answers EOPNOTSUPP) carries no quarantine mark: the install goes on.
TEST(InstallFromFileSystemWithoutAttributes, SourceOnRamfsInstalls) {
  TempDir dir;
  if (!testing_support::enterPrivateMountNamespace())
    GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  makeDirs(dir / "ram");
  if (::mount("ramfs", (dir / "ram").c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a ramfs: " << std::strerror(errno);
  // Destructors run in reverse order of declaration, so the ramfs is unmounted before `dir` is
  // destroyed, also when an assertion leaves the test early. MNT_DETACH lets the unmount succeed
  // even if something still uses the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir / "ram"};
  const std::string source = dir / "ram/Foo.app";
  makeBundle(source, "com.example.app");
  writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\n", 0755);
  // The partner file lies beside the bundle, in the source's parent directory, and not inside it.
  writeFile(dir / "ram/custom_partner_content.json", "{}");
  const std::string destination = dir / "Applications/Foo.app";

  expectRun(runTool({source, destination, "data"}), 0);
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "#!/bin/sh\n");
  EXPECT_EQ(getXattr(destination, "user.installer-data"), "data");
  // The attribute holds the partner file's bytes in Base64: the two bytes of {} give three
  // characters and one padding sign, e30=.
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "e30=");
}

// ---- access times ----

class AccessTimeTest : public InstallTest {
 protected:
  void SetUp() override {
    // On a mount that does not record reads, for example one with noatime, the tests of this
    // fixture would pass whatever the tool did, so they are skipped.
    if (!readsMoveAccessTimes(dir.path()))
      GTEST_SKIP() << "reads move no access time on this mount";
  }
};

// The same-application test reads both Info.plist files and the tagging
// reads the partner file: none of the reads moves an access time, and the
// copy carries the source's.
TEST_F(AccessTimeTest, InstallMovesNoAccessTimeOfTheSource) {
  const std::string source = makeSource("com.example.app");
  const std::string partner = dir / "dl/custom_partner_content.json";
  writeFile(partner, "{}");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  const std::string info = source + "/Contents/Info.plist";
  // Ageing comes after all writing and before the baseline is read. An access time older than the
  // file's last change is one that even a relatime mount updates on a read, so a stray read by the
  // tool would show.
  ageAccessTime(info);
  ageAccessTime(partner);
  const timespec infoBefore = accessTime(info);
  const timespec partnerBefore = accessTime(partner);

  expectRun(runTool({source, destination}), 0);
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "e30=");
  EXPECT_TRUE(sameTime(accessTime(partner), partnerBefore))
      << "partner file: " << timeText(accessTime(partner));
  EXPECT_TRUE(sameTime(accessTime(info), infoBefore))
      << "source Info.plist: " << timeText(accessTime(info));
  // The copy is compared with the time the source had before the run, so a copy that kept the time
  // of its own creation would fail.
  const std::string copy = destination + "/Contents/Info.plist";
  EXPECT_TRUE(sameTime(accessTime(copy), infoBefore))
      << "copied Info.plist: " << timeText(accessTime(copy));
}

// A link with two names in the bundle: the copy reads its target at the
// first name, which moves the access time both names share, yet both
// copies are the link exactly as it was before the run, access time
// included.
TEST_F(AccessTimeTest, BothNamesOfALinkCopyWithTheSourcesAccessTime) {
  const std::string source = makeSource();
  const std::string first = source + "/Contents/current";
  const std::string second = source + "/Contents/Resources/also-current";
  ASSERT_EQ(::linkat(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), 0), 0)
      << std::strerror(errno);
  ageAccessTime(first);
  // Described without reading the target, which would move the time.
  testing_support::DescribeOptions status;
  status.fields = testing_support::Field::kind | testing_support::Field::mode |
                  testing_support::Field::owner | testing_support::Field::accessTime |
                  testing_support::Field::modifyTime | testing_support::Field::size;
  const std::string before = testing_support::describeEntry(first, status);
  const std::string destination = dir / "Applications/Foo.app";

  expectRun(runTool({source, destination}), 0);
  for (const char* name : {"/Contents/current", "/Contents/Resources/also-current"}) {
    EXPECT_EQ(testing_support::describeEntry(destination + name, status), before) << name;
    EXPECT_EQ(std::filesystem::read_symlink(destination + name), "MacOS/Foo") << name;
  }
}

// The same with nothing copied after the same-application test (the
// installed copy can't be removed): only the tool's own reads have run.
TEST_F(AccessTimeTest, SameApplicationTestMovesNoAccessTime) {
  const std::string source = makeSource("com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  makeBundle(destination, "com.example.app");
  const std::string sourceInfo = source + "/Contents/Info.plist";
  const std::string installedInfo = destination + "/Contents/Info.plist";
  ageAccessTime(sourceInfo);
  ageAccessTime(installedInfo);
  // The flag has to come after the ageing, because the times of an immutable file can no longer be
  // set.
  if (auto why = testing_support::setImmutable(installedInfo)) GTEST_SKIP() << *why;
  const timespec sourceBefore = accessTime(sourceInfo);
  const timespec installedBefore = accessTime(installedInfo);

  // Status 252 means that the run got as far as removing the installed copy, and so that it had
  // found the two identifiers equal. Without it, unchanged times could merely mean that nothing
  // was read.
  expectRun(runTool({source, destination}), 252);
  EXPECT_TRUE(sameTime(accessTime(sourceInfo), sourceBefore))
      << "source: " << timeText(accessTime(sourceInfo));
  EXPECT_TRUE(sameTime(accessTime(installedInfo), installedBefore))
      << "installed: " << timeText(accessTime(installedInfo));
}

}  // namespace
