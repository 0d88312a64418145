// The system-log record of a failed step, read from a real syslog socket:
// the tool runs in a private mount namespace whose /dev/log leads to the
// test. A run that ends with 251 to 254 sends exactly one record, naming the
// step, the path and the error, and leaves its standard output and error as
// they always were; a run that ends with 0 or 255 sends nothing new.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_lock.h"
#include "support/diagnostics.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/system_log.h"

namespace {

using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::parseSystemLogRecord;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchMount;
using testing_support::SystemLog;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr int kUserError = 8 + 3;  // LOG_USER | LOG_ERR
// The most bytes of a record's message.
constexpr std::size_t kMaxMessage = 900;

struct LoggedRun {
  RunResult result;
  std::vector<std::string> records;
};

class FailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = SystemLog::unavailable()) GTEST_SKIP() << *reason;
    makeBundle(source, "com.example.app");
    writeFile(source + "/Contents/MacOS/App", "app", 0755);
  }

  LoggedRun install(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv = {testing_support::toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    LoggedRun run;
    run.result = testing_support::run(log.wrap(argv), options);
    run.records = log.takeRecords();
    return run;
  }

  // The run ended with `status` and left one record, `message`, under the
  // tool's name and pid; its standard streams are what they always are.
  static void expectOneRecord(const LoggedRun& run, int status, const std::string& message) {
    EXPECT_EQ(run.result.status, status);
    EXPECT_EQ(run.result.out, std::to_string(run.result.pid));
    EXPECT_EQ(run.result.err, "");
    ASSERT_EQ(run.records.size(), 1u);
    const auto record = parseSystemLogRecord(run.records[0]);
    ASSERT_TRUE(record) << run.records[0];
    EXPECT_EQ(record->priority, kUserError);
    EXPECT_EQ(record->ident, "package_copy");
    EXPECT_EQ(record->pid, run.result.pid);
    EXPECT_EQ(record->message, message);
  }

  TempDir dir;
  std::optional<ScratchMount> disk;  // detached before dir goes
  SystemLog log;
  const std::string source = dir / "dl/App.app";
  const std::string destination = dir / "Applications/App.app";
};

// One failing step per row: how to make the fault (nothing, or why this
// machine can't; a scratch disk goes into `disk`), the arguments, the
// status and the record.
struct FailureCase {
  const char* name;
  std::function<std::optional<std::string>(const TempDir&, std::optional<ScratchMount>& disk)>
      fault;
  std::function<std::vector<std::string>(const TempDir&)> arguments;
  int status;
  std::function<std::string(const TempDir&)> message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureRecord : public FailureLogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureRecord, NamesTheStepThePathAndTheError) {
  const FailureCase& c = GetParam();
  if (auto reason = c.fault(dir, disk)) GTEST_SKIP() << *reason;

  const LoggedRun run = install(c.arguments(dir));

  expectOneRecord(run, c.status, c.message(dir));
}

std::optional<std::string> noFault(const TempDir&, std::optional<ScratchMount>&) {
  return std::nullopt;
}

std::vector<std::string> sourceTo(const std::string& destination, const TempDir& dir) {
  return {dir / "dl/App.app", destination};
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureRecord,
    ::testing::Values(
        FailureCase{"MissingSource", noFault,
                    [](const TempDir& dir) {
                      return std::vector<std::string>{dir / "dl/Missing.app", dir / "A/App.app"};
                    },
                    254,
                    [](const TempDir& dir) {
                      return "quarantine removal failed at " + dir / "dl/Missing.app" +
                             ": No such file or directory (2)";
                    }},
        FailureCase{"SourceNotUtf8", noFault,
                    [](const TempDir& dir) {
                      return std::vector<std::string>{dir / "dl/\xff\n.app", dir / "A/App.app"};
                    },
                    254,
                    [](const TempDir& dir) {
                      return "quarantine removal failed at " + dir / "dl/\\377\\012.app" +
                             ": No such file or directory (2)";
                    }},
        FailureCase{"MarkOnAnImmutableSource",
                    [](const TempDir& dir, std::optional<ScratchMount>&) {
                      testing_support::setXattr(dir / "dl/App.app", "user.com.apple.quarantine",
                                                "0083;0;Browser;");
                      return testing_support::setImmutable(dir / "dl/App.app");
                    },
                    [](const TempDir& dir) { return sourceTo(dir / "A/App.app", dir); }, 254,
                    [](const TempDir& dir) {
                      return "quarantine removal failed at " + dir / "dl/App.app" +
                             ": Operation not permitted (1)";
                    }},
        FailureCase{
            "FileWhereTheParentGoes",
            [](const TempDir& dir, std::optional<ScratchMount>&) -> std::optional<std::string> {
              writeFile(dir / "Applications", "in the way");
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 253,
            [](const TempDir& dir) {
              return "parent creation failed at " + dir / "Applications" + ": File exists (17)";
            }},
        FailureCase{"DestinationNotUtf8", noFault,
                    [](const TempDir& dir) { return sourceTo(dir / "A\xfe/App.app", dir); }, 253,
                    [](const TempDir& dir) {
                      return "parent creation failed at " + dir / "A\\376/App.app" +
                             ": Invalid or incomplete multibyte or wide character (84)";
                    }},
        FailureCase{
            "DestinationInsideTheSource", noFault,
            [](const TempDir& dir) { return sourceTo(dir / "dl/App.app/Contents/Inner.app", dir); },
            251,
            [](const TempDir& dir) {
              return "overlap check failed at " + dir / "dl/App.app/Contents/Inner.app" +
                     ": Invalid argument (22)";
            }},
        FailureCase{
            "InstalledCopyThatCantBeRemoved",
            [](const TempDir& dir, std::optional<ScratchMount>&) {
              makeBundle(dir / "Applications/App.app", "com.example.app");
              writeFile(dir / "Applications/App.app/Contents/locked", "x");
              return testing_support::setImmutable(dir / "Applications/App.app/Contents/locked");
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 252,
            [](const TempDir& dir) {
              return "installed copy removal failed at " +
                     dir / "Applications/App.app/Contents/locked" + ": Operation not permitted (1)";
            }},
        FailureCase{
            "ImmutableEntryDeepInsideTheInstalledCopy",
            [](const TempDir& dir, std::optional<ScratchMount>&) {
              const std::string deep = dir / "Applications/App.app/Contents/Resources/Base.lproj";
              makeBundle(dir / "Applications/App.app", "com.example.app");
              for (const char* name : {"a.nib", "b.nib", "locked.nib", "c.nib"})
                writeFile(deep + "/Main.storyboardc/" + name, "x");
              writeFile(dir / "Applications/App.app/Contents/MacOS/App", "old", 0755);
              return testing_support::setImmutable(deep + "/Main.storyboardc/locked.nib");
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 252,
            [](const TempDir& dir) {
              return "installed copy removal failed at " +
                     dir /
                         "Applications/App.app/Contents/Resources/Base.lproj/Main.storyboardc/"
                         "locked.nib" +
                     ": Operation not permitted (1)";
            }},
        FailureCase{
            "InstallLockThatCantBeHad",
            [](const TempDir& dir,
               std::optional<ScratchMount>& disk) -> std::optional<std::string> {
              if (::geteuid() != 0) return "only root's lock lives where a test can spoil it";
              if (auto why = testing_support::privateMountsUnavailable()) return why;
              makeDirs(dir / "Applications");
              // /run of the test's own mount namespace, which the tool's is
              // made from, with a file where the lock's directory goes.
              auto made = ScratchMount::tmpfs("/run", "size=1m,mode=0755");
              if (!made) return "can't mount a tmpfs on /run: " + std::string(strerror(errno));
              disk.emplace(std::move(*made));
              writeFile(std::string("/run/") + package_copy::kInstallLockName, "");
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 252,
            [](const TempDir& dir) {
              std::string key;
              EXPECT_EQ(package_copy::installLockKey(dir / "Applications/App.app", key), 0);
              return std::string("install lock failed at /run/") + package_copy::kInstallLockName +
                     "/" + key + ".lock: Not a directory (20)";
            }},
        FailureCase{
            "DirectoryWhereTheBundleHasAFile",
            [](const TempDir& dir, std::optional<ScratchMount>&) -> std::optional<std::string> {
              makeBundle(dir / "Applications/App.app", "com.example.other");
              makeDirs(dir / "Applications/App.app/Contents/MacOS/App/kept");
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 251,
            [](const TempDir& dir) {
              return "copy failed at " + dir / "Applications/App.app/Contents/MacOS/App" +
                     " (from " + dir / "dl/App.app/Contents/MacOS/App" + "): Is a directory (21)";
            }},
        FailureCase{"FullDisk",
                    [](const TempDir& dir,
                       std::optional<ScratchMount>& disk) -> std::optional<std::string> {
                      if (auto reason = testing_support::privateMountsUnavailable()) return reason;
                      writeFile(dir / "dl/App.app/Contents/Resources/big.bin",
                                std::string(1 << 20, 'b'));
                      auto made = ScratchMount::tmpfs(dir / "disk", "size=256k");
                      if (!made)
                        return "can't mount a small tmpfs: " + std::string(strerror(errno));
                      disk.emplace(std::move(*made));
                      return std::nullopt;
                    },
                    [](const TempDir& dir) { return sourceTo(dir / "disk/App.app", dir); }, 251,
                    [](const TempDir& dir) {
                      return "copy failed at " + dir / "disk/App.app/Contents/Resources/big.bin" +
                             " (from " + dir / "dl/App.app/Contents/Resources/big.bin" +
                             "): No space left on device (28)";
                    }}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

TEST_F(FailureLogTest, APathLongerThanARecordIsCutAndSaysSo) {
  std::string missing = dir / "dl";
  while (missing.size() < 3000) missing += "/" + std::string(100, 'd');
  missing += "/Missing.app";

  const LoggedRun run = install({missing, destination});

  ASSERT_EQ(run.records.size(), 1u);
  const auto record = parseSystemLogRecord(run.records[0]);
  ASSERT_TRUE(record) << run.records[0];
  EXPECT_EQ(run.result.status, 254);
  EXPECT_LE(record->message.size(), kMaxMessage);
  EXPECT_TRUE(record->message.starts_with("quarantine removal failed at " + dir / "dl/ddd"))
      << record->message;
  EXPECT_NE(record->message.find(" bytes cut...]"), std::string::npos) << record->message;
  EXPECT_TRUE(record->message.ends_with("ddd/Missing.app: No such file or directory (2)"))
      << record->message;
}

TEST_F(FailureLogTest, RunsThatEndWith0Or255SendNothing) {
  const std::string partner = dir / "dl/custom_partner_content.json";
  writeFile(partner, "{}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"installed", {source, destination, "data"}, 0},
      {"installed again over the same application", {source, destination, "data"}, 0},
      {"too few arguments", {source}, 255},
      {"no arguments", {}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoggedRun run = install(c.args);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_EQ(run.result.out, std::to_string(run.result.pid));
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.records.empty()) << run.records[0];
  }
}

// A failed tag is not a failed step: its diagnostic line stays the only
// thing it leaves, in the system log too when standard error leads nowhere.
TEST_F(FailureLogTest, AFailedTagLeavesItsLineAndNoRecordOfItsOwn) {
  // Partner content whose Base64 text no attribute can hold: the write is
  // refused (E2BIG).
  writeFile(dir / "dl/custom_partner_content.json", std::string(49153, 'x'));
  const std::string target = destination;
  RunOptions toNull;
  toNull.stderr_to_devnull = true;

  const LoggedRun piped = install({source, target, "data"});
  EXPECT_EQ(piped.result.status, 0);
  EXPECT_TRUE(testing_support::isDiagnosticLines(
      piped.result.err, {testing_support::setxattrMessage("partner-content", target, E2BIG)}));
  EXPECT_TRUE(piped.records.empty()) << piped.records[0];

  const LoggedRun nowhere = install({source, target, "data"}, toNull);
  EXPECT_EQ(nowhere.result.status, 0);
  ASSERT_EQ(nowhere.records.size(), 1u);
  const auto record = parseSystemLogRecord(nowhere.records[0]);
  ASSERT_TRUE(record) << nowhere.records[0];
  EXPECT_EQ(record->priority, kUserError);
  EXPECT_EQ(record->ident, "com.apple.console");
  EXPECT_EQ(record->pid, nowhere.result.pid) << "the run's own pid";
  EXPECT_TRUE(testing_support::isDiagnosticLines(
      record->message, {testing_support::setxattrMessage("partner-content", target, E2BIG)}));
}

}  // namespace
