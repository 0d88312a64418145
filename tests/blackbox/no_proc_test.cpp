// The built tool where /proc is not mounted (a chroot, an early-boot
// system, a minimal container), and under a system-call filter that
// answers the *xattrat calls and fchmodat2 with EPERM or ENOSYS, as some
// container profiles answer calls newer than their list. Run in a private
// mount namespace whose /proc is an empty tmpfs, or under the filter with
// /proc mounted, it installs and updates a bundle exactly as it does with
// /proc and no filter; only where neither the kernel's calls nor /proc are
// there does a step fail, and its record says that /proc is needed.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/syscall_filter.h"
#include "support/system_log.h"
#include "support/trees.h"

namespace {

using testing_support::describeEntry;
using testing_support::DescribeOptions;
using testing_support::describeTree;
using testing_support::exists;
using testing_support::expectSameTree;
using testing_support::Field;
using testing_support::getXattr;
using testing_support::kAsNobody;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::parseSystemLogRecord;
using testing_support::RunResult;
using testing_support::setXattr;
using testing_support::shell;
using testing_support::SystemLog;
using testing_support::TempDir;
using testing_support::TreeDescription;
using testing_support::writeFile;

// Covers /proc with an empty tmpfs, then runs the program in the same
// process.
constexpr const char* kHideProc =
    "mount -t tmpfs -o mode=0555,size=16k no-proc /proc && exec \"$0\" \"$@\"";

// Where a run is made: with /proc and no filter, the run every other one
// must equal; without /proc; under the filter answering EPERM or ENOSYS,
// /proc mounted.
enum class Setting { proc, noProc, filterEperm, filterEnosys };

const char* nameOf(Setting setting) {
  switch (setting) {
    case Setting::proc:
      return "with /proc";
    case Setting::noProc:
      return "without /proc";
    case Setting::filterEperm:
      return "under a filter answering EPERM";
    case Setting::filterEnosys:
      return "under a filter answering ENOSYS";
  }
  return "";
}

// A directory name for the setting's runs.
std::string folderOf(Setting setting) { return "in-" + std::to_string(static_cast<int>(setting)); }

// How a run is made beyond its setting.
struct RunHow {
  std::string tool = testing_support::toolPath();
  bool asNobody = false;
  bool hideProc = false;  // also without /proc (a filter's setting)
};

// What a run did: its status, its diagnostic lines (each without its time
// and place prefix) and its system-log records.
struct ToolRun {
  RunResult result;
  std::vector<std::string> diagnostics;
  std::vector<std::string> records;
};

// The lines of `err`, each from its "] " on, and `destination` in them as
// DESTINATION, so that two runs to two places compare.
std::vector<std::string> diagnosticLines(const std::string& err, const std::string& destination) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    std::string line = err.substr(at, end - at);
    if (const std::size_t cut = line.find("] "); cut != std::string::npos) line.erase(0, cut + 2);
    for (std::size_t found; (found = line.find(destination)) != std::string::npos;)
      line.replace(found, destination.size(), "DESTINATION");
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Every field an install keeps, device numbers too.
DescribeOptions copyFields() {
  DescribeOptions options = testing_support::installedCopyFields();
  options.fields = options.fields | Field::device;
  return options;
}

class NoProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SystemLog::unavailable()) GTEST_SKIP() << *why;
    if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    settings = {Setting::proc};
#if defined(__SANITIZE_ADDRESS__)
    notHere =
        "the address sanitizer's runtime needs /proc itself (the program's maps, its "
        "threads at exit)";
#else
    const RunResult probe =
        testing_support::run(log.wrap({"/bin/sh", "-c", kHideProc, "/bin/sh", "-c",
                                       "test ! -e /proc/self && test ! -e /proc/mounts"}));
    if (probe.status == 0) {
      settings.push_back(Setting::noProc);
    } else {
      notHere = "can't hide /proc in a mount namespace: " + probe.err;
    }
#endif
    if (auto why = testing_support::syscallFilterUnavailable()) {
      notHere += (notHere.empty() ? "" : "; ") + *why;
    } else {
      settings.push_back(Setting::filterEperm);
      settings.push_back(Setting::filterEnosys);
    }
    if (!notHere.empty()) std::cout << "not every setting here: " << notHere << "\n";
    if (settings.size() == 1) GTEST_SKIP() << notHere;
  }

  bool has(Setting setting) const {
    return std::find(settings.begin(), settings.end(), setting) != settings.end();
  }

  // The tool with `args` in `setting`.
  ToolRun install(const std::vector<std::string>& args, Setting setting, const RunHow& how = {}) {
    std::vector<std::string> argv;
    if (how.asNobody) argv = kAsNobody;
    argv.push_back(how.tool);
    argv.insert(argv.end(), args.begin(), args.end());
    if (setting == Setting::filterEperm || setting == Setting::filterEnosys) {
      argv = testing_support::underSyscallFilter(setting == Setting::filterEperm ? EPERM : ENOSYS,
                                                 argv);
    }
    if (setting == Setting::noProc || how.hideProc) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", kHideProc});
    }
    ToolRun run{testing_support::run(log.wrap(argv)), {}, {}};
    run.records = log.takeRecords();
    EXPECT_EQ(run.result.out, std::to_string(run.result.pid)) << run.result.err;
    run.diagnostics = diagnosticLines(run.result.err, args.size() > 1 ? args[1] : "");
    return run;
  }

  // A downloaded bundle with directories, files and links, a FIFO, a
  // socket and a device node, attributes on each kind (trusted.* where
  // user.* can't be), modes of their own, and the quarantine mark.
  std::string makeSource(const std::string& id) {
    const std::string source = dir / "dl/Foo.app";
    makeBundle(source, id);
    const std::string resources = source + "/Contents/Resources";
    writeFile(source + "/Contents/MacOS/Foo", "#!/bin/sh\necho new\n", 0755);
    writeFile(resources + "/en.lproj/strings", "strings", 0644);
    writeFile(resources + "/private", "private", 0600);
    setXattr(resources + "/en.lproj/strings", "user.file", "on a file");
    setXattr(resources, "user.dir", "on a directory");
    setXattr(resources + "/private", "user.com.apple.quarantine", "inner-mark");
    EXPECT_EQ(::symlink("MacOS/Foo", (source + "/Contents/current").c_str()), 0);
    EXPECT_EQ(::symlink("../no/such", (source + "/Contents/dangling").c_str()), 0);
    EXPECT_EQ(::mkfifo((resources + "/fifo").c_str(), 0600), 0);
    EXPECT_TRUE(testing_support::makeSocket(resources + "/socket")) << std::strerror(errno);
    EXPECT_EQ(::mknod((resources + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    for (const auto& [name, mode] : {std::pair{"fifo", 04751}, {"socket", 0705}, {"null", 0640}}) {
      EXPECT_EQ(::chmod((resources + "/" + name).c_str(), mode), 0) << name;
      EXPECT_EQ(shell("setfattr -h -n trusted.kind -v '" + std::string(name) + "' '" + resources +
                      "/" + name + "'"),
                0);
    }
    EXPECT_EQ(shell("setfattr -h -n trusted.link -v on-a-link '" + source + "/Contents/current'"),
              0);
    EXPECT_EQ(::chmod((resources + "/en.lproj").c_str(), 0555), 0);
    setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
    return source;
  }

  // Expects `run` to have ended as `expected` did: the same status,
  // diagnostic lines and records.
  static void expectSameRun(const ToolRun& expected, const ToolRun& run) {
    EXPECT_EQ(run.result.status, expected.result.status) << run.result.err;
    EXPECT_EQ(run.diagnostics, expected.diagnostics);
    EXPECT_EQ(run.records, expected.records);
  }

  TempDir dir;
  SystemLog log;
  std::vector<Setting> settings;
  std::string notHere;  // why a setting is left out here
};

// A bundle with every kind of entry is installed in every setting exactly
// as with /proc: every entry the same, the tags the same, no record.
TEST_F(NoProcTest, AnInstallIsExactlyAsWithProc) {
  const std::string source = makeSource("com.example.app");
  std::optional<ToolRun> withProc;
  for (const Setting setting : settings) {
    SCOPED_TRACE(nameOf(setting));
    setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
    const std::string destination = dir / folderOf(setting) + "/Sub/Foo.app";
    const ToolRun run = install({source, destination, "data"}, setting);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(run.records.empty()) << run.records.front();
    EXPECT_EQ(run.result.err, "");
    if (!withProc) withProc = run;
    expectSameRun(*withProc, run);
    EXPECT_EQ(getXattr(source, "user.com.apple.quarantine"), std::nullopt);
    expectSameTree(describeTree(source, copyFields()), describeTree(destination, copyFields()));
    for (const char* tag : {"user.installer-data", "user.partner-content"}) {
      EXPECT_EQ(getXattr(destination, tag),
                getXattr(dir / folderOf(Setting::proc) + "/Sub/Foo.app", tag))
          << tag;
    }
    EXPECT_EQ(getXattr(destination, "user.installer-data"), "data");
  }
}

// A SOURCE that is no directory (a plain file with the mark, a link to
// one, a FIFO) is cleared of its mark and installed in every setting as
// with /proc: the same status, entry, diagnostic lines and records.
TEST_F(NoProcTest, ASourceThatIsNoDirectoryIsInstalledAsWithProc) {
  const struct {
    const char* name;
    std::function<std::string()> make;  // makes the SOURCE
    const char* marked;                 // the object that carries the mark, or null
  } rows[] = {
      {"a plain file",
       [&] {
         writeFile(dir / "dl/app.bin", "a plain file", 0640);
         setXattr(dir / "dl/app.bin", "user.note", "kept");
         return dir / "dl/app.bin";
       },
       "dl/app.bin"},
      {"a link to one",
       [&] {
         writeFile(dir / "dl/target.bin", "the link's target", 0604);
         EXPECT_EQ(::symlink("target.bin", (dir / "dl/link.bin").c_str()), 0);
         return dir / "dl/link.bin";
       },
       "dl/target.bin"},
      {"a FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((dir / "dl/fifo").c_str(), 0640), 0);
         return dir / "dl/fifo";
       },
       nullptr},
  };
  makeDirs(dir / "dl");
  for (const auto& row : rows) {
    std::optional<ToolRun> withProc;
    std::string expected;
    const std::string source = row.make();
    for (const Setting setting : settings) {
      SCOPED_TRACE(std::string(row.name) + ", " + nameOf(setting));
      if (row.marked != nullptr) setXattr(dir / row.marked, "user.com.apple.quarantine", "mark");
      const std::string destination = dir / folderOf(setting) + "/" + row.name;
      const ToolRun run = install({source, destination}, setting);
      if (!withProc) {
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        withProc = run;
        expected = describeEntry(destination, copyFields());
      }
      expectSameRun(*withProc, run);
      EXPECT_EQ(describeEntry(destination, copyFields()), expected);
      if (row.marked != nullptr) {
        EXPECT_EQ(getXattr(dir / row.marked, "user.com.apple.quarantine"), std::nullopt);
        EXPECT_EQ(getXattr(destination, "user.note"), getXattr(dir / row.marked, "user.note"));
      }
    }
  }
}

// An update: the installed copy of the same application is told apart by
// both Info.plist files and replaced, one of another application merged
// onto, in every setting as with /proc.
TEST_F(NoProcTest, AnUpdateReplacesTheSameApplicationOnly) {
  const struct {
    const char* name;
    const char* installedId;
    bool replaced;
  } cases[] = {
      {"the same application", "com.example.app", true},
      {"another application", "com.example.other", false},
  };
  const std::string source = makeSource("com.example.app");
  const auto fields = copyFields();
  for (const auto& c : cases) {
    for (const Setting setting : settings) {
      SCOPED_TRACE(std::string(c.name) + ", " + nameOf(setting));
      const std::string destination = dir / "Applications/Foo.app";
      makeBundle(destination, c.installedId);
      writeFile(destination + "/Contents/old.txt", "from the installed copy");
      const ToolRun run = install({source, destination, "data"}, setting);
      ASSERT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_TRUE(run.records.empty());
      EXPECT_EQ(exists(destination + "/Contents/old.txt"), !c.replaced);
      TreeDescription installed = describeTree(destination, fields);
      installed.erase("Contents/old.txt");
      expectSameTree(describeTree(source, fields), installed);
      ASSERT_EQ(shell("rm -rf '" + destination + "'"), 0);
    }
  }
}

// An ordinary user replaces his own installed copy, which holds a
// directory of mode 0000 that the removal must make searchable first: in
// every setting as with /proc.
TEST_F(NoProcTest, AUsersUpdateOfHisOwnBundleRemovesADirectoryOfMode0000) {
  const std::string source = dir / "dl/Foo.app";
  makeBundle(source, "com.example.app");
  writeFile(source + "/Contents/MacOS/Foo", "new", 0755);
  const std::string apps = dir / "Applications";
  makeDirs(apps);
  const auto fields = copyFields();
  std::optional<ToolRun> withProc;
  for (const Setting setting : settings) {
    SCOPED_TRACE(nameOf(setting));
    const std::string destination = apps + "/Foo.app";
    makeBundle(destination, "com.example.app");
    writeFile(destination + "/Contents/Locked/inner/old.txt", "from the installed copy");
    ASSERT_EQ(shell("chown -R 65534:65534 '" + apps + "' '" + dir / "dl" + "'"), 0);
    ASSERT_EQ(::chmod((destination + "/Contents/Locked").c_str(), 0), 0);
    const ToolRun run = install({source, destination, "data"}, setting, {.asNobody = true});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    if (!withProc) withProc = run;
    expectSameRun(*withProc, run);
    EXPECT_FALSE(exists(destination + "/Contents/Locked"));
    expectSameTree(describeTree(source, fields), describeTree(destination, fields));
    ASSERT_EQ(shell("rm -rf '" + destination + "'"), 0);
  }
}

// With no third argument the installer data is the netinstaller_blob
// attribute of the tool's own bundle, which the tool finds in every
// setting: through /proc/self/exe, or the path it was started by.
TEST_F(NoProcTest, TheToolsOwnBundleGivesTheInstallerData) {
  makeBundle(dir / "Installer.app", "com.example.installer");
  makeDirs(dir / "Installer.app/Contents/MacOS");
  const std::string tool = dir / "Installer.app/Contents/MacOS/package_copy";
  ASSERT_EQ(shell("cp '" + testing_support::toolPath() + "' '" + tool + "'"), 0);
  setXattr(dir / "Installer.app", "user.netinstaller_blob", "blob");
  const std::string source = makeSource("com.example.app");
  for (const Setting setting : settings) {
    SCOPED_TRACE(nameOf(setting));
    const std::string destination = dir / folderOf(setting) + "/Foo.app";
    const ToolRun run = install({source, destination}, setting, {.tool = tool});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(getXattr(destination, "user.installer-data"), "blob");
  }
}

// What only the kernel's calls or /proc give, under a filter that answers
// ENOSYS where /proc is not mounted: the attributes of a link in the
// bundle, so the copy fails with 251 and its record says /proc is needed;
// and the mode of an ordinary user's directory of mode 0000 in his
// installed copy, so its removal fails with 252, the directory's search
// denied.
TEST_F(NoProcTest, WithNeitherTheCallsNorProcWhatNeedsThemFailsAndSaysSo) {
  if (!has(Setting::noProc) || !has(Setting::filterEnosys)) GTEST_SKIP() << notHere;
  const std::string source = dir / "dl/Foo.app";
  makeBundle(source, "com.example.app");
  const std::string destination = dir / "Applications/Foo.app";
  const struct {
    const char* name;
    std::function<void()> make;
    bool asNobody;
    int status;
    std::string message;
  } rows[] = {
      {"a bundle holding a link",
       [&] { ASSERT_EQ(::symlink("Info.plist", (source + "/Contents/link").c_str()), 0); }, false,
       251,
       "copy failed at " + destination + "/Contents/link (from " + source +
           "/Contents/link): Function not implemented, /proc is needed (38)"},
      {"a user's update of his own bundle holding a directory of mode 0000",
       [&] {
         ASSERT_EQ(::unlink((source + "/Contents/link").c_str()), 0);
         makeBundle(destination, "com.example.app");
         makeDirs(destination + "/Contents/Locked");
         ASSERT_EQ(
             shell("chown -R 65534:65534 '" + dir / "Applications" + "' '" + dir / "dl" + "'"), 0);
         ASSERT_EQ(::chmod((destination + "/Contents/Locked").c_str(), 0), 0);
       },
       true, 252,
       "installed copy removal failed at " + destination + "/Contents/Locked" +
           ": Permission denied (13)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(row.make());
    const ToolRun run = install({source, destination, "data"}, Setting::filterEnosys,
                                {.asNobody = row.asNobody, .hideProc = true});
    EXPECT_EQ(run.result.status, row.status);
    ASSERT_EQ(run.records.size(), 1u);
    const auto record = parseSystemLogRecord(run.records[0]);
    ASSERT_TRUE(record.has_value()) << run.records[0];
    EXPECT_EQ(record->message, row.message);
  }
}

}  // namespace
