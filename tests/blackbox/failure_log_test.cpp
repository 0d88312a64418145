// The system-log record of a failed step, read from a real syslog socket:
// the tool runs in a private mount namespace whose /dev/log leads to the
// test. A run that ends with 251 to 254 sends exactly one record, naming the
// step, the path and the error, and leaves its standard output and error as
// they always were; a run that ends with 0 or 255 sends nothing new. One
// table holds a fault for every step, with its status, its record and what
// it leaves on disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_lock.h"
#include "support/deep.h"
#include "support/diagnostics.h"
#include "support/loop_image.h"
#include "support/mounts.h"
#include "support/spawn.h"
#include "support/support.h"
#include "support/system_log.h"
#include "support/trace.h"
#include "support/trees.h"

namespace {

using testing_support::exists;
using testing_support::FileSystemKind;
using testing_support::kAsNobody;
using testing_support::LoopImage;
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

// The file systems a fault is made on; detached before the directory goes.
struct Scratch {
  std::optional<ScratchMount> disk;
  std::optional<LoopImage> image;
};

// Where an expected record holds this token, the record cuts a long path
// there: it starts with what comes before, ends with what comes after, and
// says how many bytes it left out.
constexpr std::string_view kCut = "[...]";
// Between the records a row takes, where the machine decides which it is.
constexpr std::string_view kOr = "\n or \n";

class FailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = SystemLog::unavailable()) GTEST_SKIP() << *reason;
    makeBundle(source, "com.example.app");
    writeFile(source + "/Contents/MacOS/App", "app", 0755);
  }

  LoggedRun install(const std::vector<std::string>& args, const RunOptions& options = {},
                    const std::vector<std::string>& runAs = {}) {
    std::vector<std::string> argv = runAs;
    argv.push_back(testing_support::toolPath());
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
    if (message.find(kOr) != std::string::npos) {
      bool matched = false;
      for (std::size_t at = 0;;) {
        const std::size_t end = message.find(kOr, at);
        matched = matched || record->message == message.substr(at, end - at);
        if (end == std::string::npos) break;
        at = end + kOr.size();
      }
      EXPECT_TRUE(matched) << record->message;
      return;
    }
    const std::size_t cut = message.find(kCut);
    if (cut == std::string::npos) {
      EXPECT_EQ(record->message, message);
      return;
    }
    EXPECT_TRUE(record->message.starts_with(message.substr(0, cut))) << record->message;
    EXPECT_TRUE(record->message.ends_with(message.substr(cut + kCut.size()))) << record->message;
    EXPECT_NE(record->message.find(" bytes cut...]"), std::string::npos) << record->message;
    EXPECT_LE(record->message.size(), kMaxMessage);
  }

  TempDir dir;
  Scratch scratch;  // detached before dir goes
  SystemLog log;
  const std::string source = dir / "dl/App.app";
  const std::string destination = dir / "Applications/App.app";
};

// One failing step per row: how to make the fault (nothing, or why this
// machine can't; a scratch file system goes into `scratch`), the
// arguments, the status, the record, what the run leaves (checked after
// it, when given) and whom it runs as (root, or kAsNobody).
struct FailureCase {
  const char* name;
  std::function<std::optional<std::string>(const TempDir&, Scratch& scratch)> fault;
  std::function<std::vector<std::string>(const TempDir&)> arguments;
  int status;
  std::function<std::string(const TempDir&)> message;
  std::function<void(const TempDir&)> left = {};
  std::vector<std::string> runAs = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureRecord : public FailureLogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureRecord, NamesTheStepThePathAndTheError) {
  const FailureCase& c = GetParam();
  if (auto reason = c.fault(dir, scratch)) GTEST_SKIP() << *reason;

  const LoggedRun run = install(c.arguments(dir), {}, c.runAs);

  expectOneRecord(run, c.status, c.message(dir));
  if (c.left) c.left(dir);
}

std::optional<std::string> noFault(const TempDir&, Scratch&) { return std::nullopt; }

// Nothing stands at `path` after the run.
std::function<void(const TempDir&)> nothingAt(const std::string& relative) {
  return [relative](const TempDir& dir) { EXPECT_FALSE(exists(dir / relative)) << relative; };
}

// `relative` holds exactly `names` after the run.
std::function<void(const TempDir&)> holdsOnly(const std::string& relative,
                                              std::vector<std::string> names) {
  return [relative, names](const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir / relative))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names) << relative;
  };
}

// A name longer than NAME_MAX (255).
const std::string kLongName(300, 'y');

// DESTINATION's parent past PATH_MAX: twenty-two 200-byte components.
std::string pastPathMax() {
  std::string path = "Applications";
  for (int i = 0; i < 22; ++i) path += "/" + std::string(200, 'c');
  return path;
}

// A path of exactly PATH_MAX (4096) bytes in `dir`, relative to it:
// 200-byte components of 'c' under "Applications", then one of `last`
// that makes up the length, each of its names within NAME_MAX.
std::string pathOfPathMax(const TempDir& dir, char last) {
  constexpr std::size_t kLength = 4096;
  std::string path = "Applications";
  const std::size_t base = dir.path().size() + 1;
  while (base + path.size() + 201 <= kLength - 56) path.append(1, '/').append(200, 'c');
  const std::size_t rest = kLength - base - path.size() - 1;
  return path.append(1, '/').append(rest, last);
}

// A DESTINATION of exactly PATH_MAX bytes, whose parent is shorter.
std::string destinationOfPathMax(const TempDir& dir) { return pathOfPathMax(dir, 'z'); }

// The parent of that DESTINATION, relative to `dir`.
std::string parentOfPathMax(const TempDir& dir) {
  const std::string destination = destinationOfPathMax(dir);
  return destination.substr(0, destination.rfind('/'));
}

// A parent of exactly PATH_MAX bytes: one byte too long for a call that
// takes a path.
std::string parentOfExactlyPathMax(const TempDir& dir) { return pathOfPathMax(dir, 'p'); }

// The tool run under strace (strace -D: with the pid it was started in),
// `action` done at the `when`-th call of `call` (strace's inject=:
// "error=EIO" fails it without making it, "signal=STOP" stops the tool
// as the call returns): a point in a run that no other fault can reach.
// strace writes what it sees to `log`.
std::vector<std::string> tracedWith(const std::string& call, int when, const std::string& action,
                                    const std::string& log = "/dev/null") {
  // LeakSanitizer refuses to run under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"/usr/bin/strace",
          "-D",
          "-qq",
          "-o",
          log,
          "-e",
          "trace=" + call,
          "-e",
          "inject=" + call + ":" + action + ":when=" + std::to_string(when),
          "-E",
          "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"};
}

// The Info.plist of SOURCE, or of the installed copy of the same
// application at Applications/App.app, reads with an I/O error (a link
// to /proc/self/mem, which reads with EIO where nothing is mapped).
std::function<std::optional<std::string>(const TempDir&, Scratch&)> infoPlistReadsWithEio(
    const std::string& bundle) {
  return [bundle](const TempDir& dir, Scratch&) -> std::optional<std::string> {
    if (auto why = testing_support::memoryReadsWithoutEio()) return why;
    makeBundle(dir / "Applications/App.app", "com.example.app");
    const std::string plist = dir / (bundle + "/Contents/Info.plist");
    if (::unlink(plist.c_str()) != 0 || ::symlink("/proc/self/mem", plist.c_str()) != 0)
      return "can't link " + plist + ": " + std::strerror(errno);
    return std::nullopt;
  };
}

std::vector<std::string> sourceTo(const std::string& destination, const TempDir& dir) {
  return {dir / "dl/App.app", destination};
}

// A directory of the bundle in dl/App.app ("" for the bundle itself) and
// the mode it is given.
struct BundleDirectory {
  const char* path;
  mode_t mode;
};

// Gives each directory its mode and times of its own, the deepest first:
// access times in the future, which reading the source leaves alone.
void stampDirectories(const TempDir& dir, std::initializer_list<BundleDirectory> directories) {
  long i = 0;
  for (auto it = std::rbegin(directories); it != std::rend(directories); ++it, ++i) {
    const std::string path = dir / "dl/App.app" + (*it->path != '\0' ? "/" : "") + it->path;
    ASSERT_EQ(::chmod(path.c_str(), it->mode), 0) << path;
    const struct timespec times[2] = {{::time(nullptr) + 86400 + i, 100 + i},
                                      {1000000000 + i, 999999 - i}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

// Each directory of the failed copy at `destination` (relative to the
// temporary directory) that the copy made or merged onto carries its
// source's mode, owner and times, as a copy that went to its end would
// have left it, none the 0700 the copy fills a directory at.
std::function<void(const TempDir&)> finishedLikeTheSource(const std::string& destination,
                                                          std::vector<std::string> directories) {
  return [destination, directories](const TempDir& dir) {
    testing_support::DescribeOptions fields;
    fields.fields = testing_support::Field::mode | testing_support::Field::owner |
                    testing_support::Field::accessTime | testing_support::Field::modifyTime;
    for (const std::string& relative : directories) {
      const std::string suffix = relative.empty() ? "" : "/" + relative;
      EXPECT_EQ(testing_support::describeEntry(dir / destination + suffix, fields),
                testing_support::describeEntry(dir / "dl/App.app" + suffix, fields))
          << destination + suffix;
    }
  };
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
                    },
                    nothingAt("A")},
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
                    [](const TempDir& dir, Scratch&) {
                      testing_support::setXattr(dir / "dl/App.app", "user.com.apple.quarantine",
                                                "0083;0;Browser;");
                      return testing_support::setImmutable(dir / "dl/App.app");
                    },
                    [](const TempDir& dir) { return sourceTo(dir / "A/App.app", dir); }, 254,
                    [](const TempDir& dir) {
                      return "quarantine removal failed at " + dir / "dl/App.app" +
                             ": Operation not permitted (1)";
                    }},
        FailureCase{// A mark with an empty value is a mark all the same.
                    "EmptyMarkOnAnImmutableSource",
                    [](const TempDir& dir, Scratch&) {
                      testing_support::setXattr(dir / "dl/App.app", "user.com.apple.quarantine",
                                                "");
                      return testing_support::setImmutable(dir / "dl/App.app");
                    },
                    [](const TempDir& dir) { return sourceTo(dir / "A/App.app", dir); }, 254,
                    [](const TempDir& dir) {
                      return "quarantine removal failed at " + dir / "dl/App.app" +
                             ": Operation not permitted (1)";
                    },
                    nothingAt("A")},
        FailureCase{
            "FileWhereTheParentGoes",
            [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
              writeFile(dir / "Applications", "in the way");
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 253,
            [](const TempDir& dir) {
              return "parent creation failed at " + dir / "Applications" + ": File exists (17)";
            }},
        FailureCase{
            "DestinationUnderAFile",
            [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
              writeFile(dir / "Applications", "in the way");
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/sub/App.app", dir); }, 253,
            [](const TempDir& dir) {
              return "parent creation failed at " + dir / "Applications/sub" +
                     ": Not a directory (20)";
            },
            [](const TempDir& dir) {
              EXPECT_EQ(testing_support::readFile(dir / "Applications"), "in the way");
            }},
        FailureCase{"NameOverNameMax",
                    [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
                      makeDirs(dir / "Applications");
                      return std::nullopt;
                    },
                    [](const TempDir& dir) {
                      return sourceTo(dir / ("Applications/" + kLongName + "/App.app"), dir);
                    },
                    253,
                    [](const TempDir& dir) {
                      return "parent creation failed at " + dir / ("Applications/" + kLongName) +
                             ": File name too long (36)";
                    },
                    holdsOnly("Applications", {})},
        FailureCase{
            "ParentPastPathMax", noFault,
            [](const TempDir& dir) { return sourceTo(dir / (pastPathMax() + "/App.app"), dir); },
            253,
            [](const TempDir& dir) {
              return "parent creation failed at " + dir / "Applications/ccc" + std::string(kCut) +
                     "ccc: File name too long (36)";
            },
            nothingAt("Applications")},
        FailureCase{"ParentOfExactlyPathMax", noFault,
                    [](const TempDir& dir) {
                      return sourceTo(dir / (parentOfExactlyPathMax(dir) + "/App.app"), dir);
                    },
                    253,
                    [](const TempDir& dir) {
                      return "parent creation failed at " + dir / "Applications/ccc" +
                             std::string(kCut) + "ppp: File name too long (36)";
                    },
                    nothingAt("Applications")},
        FailureCase{
            "UnsearchableDirectoryAsAnOrdinaryUser",
            [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
              if (auto reason = testing_support::missingRootPowers()) return reason;
              ::chmod(dir.path().c_str(), 0755);
              makeDirs(dir / "closed", 0700);
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "closed/sub/App.app", dir); }, 253,
            [](const TempDir& dir) {
              return "parent creation failed at " + dir / "closed/sub" + ": Permission denied (13)";
            },
            holdsOnly("closed", {}), kAsNobody},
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
              return "overlap check failed: DESTINATION " + dir / "dl/App.app/Contents/Inner.app" +
                     " lies inside SOURCE " + dir / "dl/App.app";
            },
            nothingAt("dl/App.app/Contents/Inner.app")},
        FailureCase{"SourceInsideTheDestination", noFault,
                    [](const TempDir& dir) { return sourceTo(dir / "dl", dir); }, 251,
                    [](const TempDir& dir) {
                      return "overlap check failed: SOURCE " + dir / "dl/App.app" +
                             " lies inside DESTINATION " + dir / "dl";
                    },
                    holdsOnly("dl", {"App.app"})},
        FailureCase{
            "InstalledCopyThatCantBeRemoved",
            [](const TempDir& dir, Scratch&) {
              makeBundle(dir / "Applications/App.app", "com.example.app");
              writeFile(dir / "Applications/App.app/Contents/locked", "x");
              return testing_support::setImmutable(dir / "Applications/App.app/Contents/locked");
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 252,
            [](const TempDir& dir) {
              return "installed copy removal failed at " +
                     dir / "Applications/App.app/Contents/locked" + ": Operation not permitted (1)";
            },
            [](const TempDir& dir) {
              EXPECT_EQ(testing_support::readFile(dir / "Applications/App.app/Contents/locked"),
                        "x");
            }},
        FailureCase{
            "ImmutableEntryDeepInsideTheInstalledCopy",
            [](const TempDir& dir, Scratch&) {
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
            "InstalledInfoPlistReadsWithAnIoError", infoPlistReadsWithEio("Applications/App.app"),
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 252,
            [](const TempDir& dir) {
              return "same-application test failed at " + dir / "Applications/App.app" +
                     ": Input/output error (5)";
            },
            holdsOnly("Applications/App.app/Contents", {"Info.plist"})},
        FailureCase{"DownloadedInfoPlistReadsWithAnIoError", infoPlistReadsWithEio("dl/App.app"),
                    [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); },
                    252,
                    [](const TempDir& dir) {
                      return "same-application test failed at " + dir / "dl/App.app" +
                             ": Input/output error (5)";
                    },
                    holdsOnly("Applications/App.app/Contents", {"Info.plist"})},
        FailureCase{
            "InstallLockThatCantBeHad",
            [](const TempDir& dir, Scratch& scratch) -> std::optional<std::string> {
              if (::geteuid() != 0) return "only root's lock lives where a test can spoil it";
              if (auto why = testing_support::privateMountsUnavailable()) return why;
              makeDirs(dir / "Applications");
              // /run of the test's own mount namespace, which the tool's is
              // made from, with a file where the lock's directory goes.
              auto made = ScratchMount::tmpfs("/run", "size=1m,mode=0755");
              if (!made) return "can't mount a tmpfs on /run: " + std::string(strerror(errno));
              scratch.disk.emplace(std::move(*made));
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
            [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
              makeBundle(dir / "Applications/App.app", "com.example.other");
              makeDirs(dir / "Applications/App.app/Contents/MacOS/App/kept");
              stampDirectories(dir, {{"", 0755}, {"Contents", 0751}, {"Contents/MacOS", 0555}});
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 251,
            [](const TempDir& dir) {
              return "copy failed at " + dir / "Applications/App.app/Contents/MacOS/App" +
                     " (from " + dir / "dl/App.app/Contents/MacOS/App" + "): Is a directory (21)";
            },
            finishedLikeTheSource("Applications/App.app", {"", "Contents", "Contents/MacOS"})},
        FailureCase{
            "UnreadableFileAsAnOrdinaryUser",
            [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
              if (auto reason = testing_support::missingRootPowers()) return reason;
              ::chmod(dir.path().c_str(), 0755);
              writeFile(dir / "dl/App.app/Contents/D/readable", "readable");
              writeFile(dir / "dl/App.app/Contents/D/secret", "secret", 0000);
              makeDirs(dir / "Applications");
              if (testing_support::shell("chown -R 65534:65534 '" + dir / "dl" + "' '" +
                                         dir / "Applications" + "'") != 0) {
                return std::string("can't give the tree to nobody");
              }
              stampDirectories(dir, {{"", 0755}, {"Contents", 0751}, {"Contents/D", 0500}});
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); }, 251,
            [](const TempDir& dir) {
              return "copy failed at " + dir / "Applications/App.app/Contents/D/secret" +
                     " (from " + dir / "dl/App.app/Contents/D/secret" + "): Permission denied (13)";
            },
            finishedLikeTheSource("Applications/App.app", {"", "Contents", "Contents/D"}),
            kAsNobody},
        FailureCase{"FullDisk",
                    [](const TempDir& dir, Scratch& scratch) -> std::optional<std::string> {
                      if (auto reason = testing_support::privateMountsUnavailable()) return reason;
                      writeFile(dir / "dl/App.app/Contents/Resources/big.bin",
                                std::string(1 << 20, 'b'));
                      auto made = ScratchMount::tmpfs(dir / "disk", "size=256k");
                      if (!made)
                        return "can't mount a small tmpfs: " + std::string(strerror(errno));
                      scratch.disk.emplace(std::move(*made));
                      return std::nullopt;
                    },
                    [](const TempDir& dir) { return sourceTo(dir / "disk/App.app", dir); }, 251,
                    [](const TempDir& dir) {
                      return "copy failed at " + dir / "disk/App.app/Contents/Resources/big.bin" +
                             " (from " + dir / "dl/App.app/Contents/Resources/big.bin" +
                             "): No space left on device (28)";
                    }},
        FailureCase{// The bundle's attributes are part of what it needs: a
                    // destination whose file system keeps none fails the copy.
                    "AttributeTheDestinationCantKeep",
                    [](const TempDir& dir, Scratch& scratch) -> std::optional<std::string> {
                      if (auto reason = testing_support::privateMountsUnavailable()) return reason;
                      testing_support::setXattr(dir / "dl/App.app/Contents/MacOS/App",
                                                "user.com.example.note", "kept");
                      auto made = ScratchMount::ramfs(dir / "ram");
                      if (!made) return "can't mount a ramfs: " + std::string(strerror(errno));
                      scratch.disk.emplace(std::move(*made));
                      return std::nullopt;
                    },
                    [](const TempDir& dir) { return sourceTo(dir / "ram/App.app", dir); }, 251,
                    [](const TempDir& dir) {
                      return "copy failed at " + dir / "ram/App.app/Contents/MacOS/App" +
                             " (from " + dir / "dl/App.app/Contents/MacOS/App" +
                             "): Operation not supported (95)";
                    }},
        FailureCase{// The barrier after the tags fails: the install did not
                    // reach the disk, whatever the tags met.
                    "FailedBarrierAfterTheTags",
                    [](const TempDir&, Scratch&) { return testing_support::traceUnavailable(); },
                    [](const TempDir& dir) { return sourceTo(dir / "Applications/App.app", dir); },
                    251,
                    [](const TempDir& dir) {
                      return "copy failed at " + dir / "Applications/App.app" +
                             ": Input/output error (5)";
                    },
                    {},
                    tracedWith("syncfs", 2, "error=EIO")},
        FailureCase{// Too long for a call that takes a path, and told all the
                    // same, nothing made.
                    "DestinationOfPathMaxNamingTheSourcesFolder", noFault,
                    [](const TempDir& dir) {
                      std::string folder = dir / "dl";
                      // An odd length left over: one slash more after "dl".
                      if ((4096 - folder.size()) % 2 != 0) folder += '/';
                      while (folder.size() + 2 <= 4096) folder += "/.";
                      return sourceTo(folder, dir);
                    },
                    251,
                    [](const TempDir& dir) {
                      return "overlap check failed: SOURCE " + dir / "dl/App.app" +
                             " lies inside DESTINATION " + dir / "dl/" + std::string(kCut) + "/./.";
                    },
                    holdsOnly("dl", {"App.app"})},
        FailureCase{
            "DestinationOfPathMax",
            [](const TempDir& dir, Scratch&) -> std::optional<std::string> {
              makeDirs(dir / parentOfPathMax(dir));
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / destinationOfPathMax(dir), dir); }, 251,
            [](const TempDir& dir) {
              return "copy failed at " + dir / "Applications/ccc" + std::string(kCut) +
                     "zzz: File name too long (36)";
            },
            [](const TempDir& dir) {
              const std::string parent = parentOfPathMax(dir);
              holdsOnly(parent, {})(dir);
            }},
        FailureCase{
            // The disk under the file system fills: ext4 on an image on a
            // tmpfs smaller than the copy takes it into its cache, and the
            // barrier's write-back fails. Each file is smaller than the
            // copy starts a write-back of itself, so none is written back
            // before the barrier.
            "FailedBarrier",
            [](const TempDir& dir, Scratch& scratch) -> std::optional<std::string> {
              if (auto reason = testing_support::missingRootPowers()) return reason;
              if (auto reason = testing_support::privateMountsUnavailable()) return reason;
              auto small = ScratchMount::tmpfs(dir / "small", "size=12m");
              if (!small) return "can't mount a small tmpfs: " + std::string(strerror(errno));
              scratch.disk.emplace(std::move(*small));
              std::string why;
              auto image =
                  LoopImage::make(FileSystemKind::ext4, dir / "small/ext4.img", dir / "ext4", why);
              if (!image) return "no ext4 image: " + why;
              scratch.image.emplace(std::move(*image));
              std::mt19937 random(7);
              for (int i = 0; i < 24; ++i) {
                std::string contents(768u << 10, '\0');
                for (auto& byte : contents) byte = static_cast<char>(random());
                writeFile(dir / ("dl/App.app/Contents/Resources/blob" + std::to_string(i)),
                          contents);
              }
              return std::nullopt;
            },
            [](const TempDir& dir) { return sourceTo(dir / "ext4/Applications/App.app", dir); },
            251,
            [](const TempDir& dir) {
              const std::string failedAt = "copy failed at " + dir / "ext4/Applications/App.app";
              // The write-back's error, or a file system that gave up its
              // journal over it.
              const std::string orElse(kOr);
              return failedAt + ": No space left on device (28)" + orElse + failedAt +
                     ": Input/output error (5)" + orElse + failedAt +
                     ": Read-only file system (30)";
            }}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

// Every spelling of DESTINATION against one SOURCE: through directories
// that don't exist yet and back with ".." or ".", through links to
// SOURCE, to its parent and to inside it, with trailing slashes, relative
// and absolute. Every overlap ends 251 with its one record and nothing
// made or removed anywhere; every other place installs (0, no record).
// SOURCE stays byte for byte as it was, every attribute but its
// quarantine mark included.
TEST_F(FailureLogTest, EverySpellingOfAnOverlapIsRefusedAndEveryOtherPlaceInstalls) {
  testing_support::setXattr(source, "user.com.apple.quarantine", "0083;5f00;Browser;");
  testing_support::setXattr(source + "/Contents/MacOS/App", "user.com.example.note", "kept");
  writeFile(source + "/Contents/Resources/inner.txt", "inner");
  ASSERT_EQ(::symlink("MacOS/App", (source + "/Contents/current").c_str()), 0);
  makeDirs(dir / "links");
  ASSERT_EQ(::symlink(source.c_str(), (dir / "links/ToSource.app").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "dl").c_str(), (dir / "links/ToParent").c_str()), 0);
  ASSERT_EQ(::symlink((source + "/Contents").c_str(), (dir / "links/ToInside").c_str()), 0);

  testing_support::DescribeOptions exact = testing_support::installedCopyFields();
  exact.skipAttribute = [](const std::string& name) { return name == "user.com.apple.quarantine"; };
  const testing_support::TreeDescription sourceBefore =
      testing_support::describeTree(source, exact);

  const auto same = [&](const std::string& d) {
    return "overlap check failed: DESTINATION " + d + " is SOURCE " + source;
  };
  const auto inside = [&](const std::string& d) {
    return "overlap check failed: DESTINATION " + d + " lies inside SOURCE " + source;
  };
  const auto holds = [&](const std::string& d) {
    return "overlap check failed: SOURCE " + source + " lies inside DESTINATION " + d;
  };
  struct Spelling {
    std::string destination;  // as passed, from `dir`
    std::string record;       // an overlap's; empty: the bundle installs
    std::string installed;    // where it lands then, relative to `dir`
  };
  std::vector<Spelling> rows;
  const auto overlap = [&](const std::string& d, const std::string& record) {
    rows.push_back({d, record, ""});
  };
  const auto installs = [&](const std::string& d, const std::string& at) {
    rows.push_back({d, "", at});
  };
  // SOURCE itself, however spelt.
  for (const std::string& d : {std::string("dl/App.app"),
                               source,
                               std::string("dl/App.app/"),
                               std::string("dl/./App.app"),
                               std::string("dl/App.app/."),
                               std::string("./dl//App.app//"),
                               std::string("dl/App.app/../App.app"),
                               std::string("dl/App.app/Contents/../../App.app"),
                               std::string("dl/New/../App.app"),
                               dir / "dl/New/../App.app",
                               std::string("dl/A/B/../../App.app"),
                               std::string("dl/New/./../App.app/"),
                               std::string("dl/New/../App.app/../App.app"),
                               std::string("New/../dl/App.app"),
                               std::string("dl/New/Deeper/./../../App.app"),
                               std::string("links/ToSource.app"),
                               std::string("links/ToSource.app/"),
                               dir / "links/ToSource.app",
                               std::string("links/ToParent/App.app"),
                               std::string("links/ToParent/New/../App.app"),
                               std::string("links/New/../ToSource.app"),
                               std::string("links/ToInside/..")}) {
    overlap(d, same(d));
  }
  // Inside SOURCE.
  for (const std::string& d :
       {std::string("dl/App.app/Contents"), std::string("dl/New/../App.app/Contents"),
        std::string("dl/App.app/Contents/New.app"), source + "/Contents/MacOS/New/Deep.app",
        std::string("dl/New/../App.app/New/Deep.app/"), std::string("links/ToInside"),
        std::string("links/ToInside/New.app"), std::string("links/ToInside/New/../MacOS"),
        std::string("links/ToSource.app/Contents/New.app"),
        // Out again through directories that would be made inside SOURCE.
        std::string("dl/App.app/New/../../Other.app"),
        std::string("dl/App.app/Contents/New/../../../Apps/App.app")}) {
    overlap(d, inside(d));
  }
  // Holding SOURCE: its parent and above.
  for (const std::string& d :
       {std::string("dl"), std::string("dl/"), dir / "dl", std::string("dl/New/.."),
        std::string("dl/New/../"), std::string("dl/A/B/../.."), std::string("dl/App.app/.."),
        std::string("."), dir.path(), std::string("New/.."), std::string("links/ToParent"),
        std::string("links/ToParent/"), std::string("links/ToInside/../..")}) {
    overlap(d, holds(d));
  }
  // Every other place.
  installs("Apps1/New/../App.app", "Apps1/App.app");
  installs("Apps2/A/B/../../Other.app/", "Apps2/Other.app");
  installs(dir / "Apps3/./App.app", "Apps3/App.app");
  installs("dl/New/../Other.app", "dl/Other.app");
  installs("dl/App.app.copy", "dl/App.app.copy");
  installs("links/ToParent/Sibling.app", "dl/Sibling.app");
  installs("dl/New/../../Apps4/App.app", "Apps4/App.app");
  installs("links/ToSource.app/../Beside.app", "dl/Beside.app");

  RunOptions fromDir;
  fromDir.cwd = dir.path();
  for (const Spelling& row : rows) {
    SCOPED_TRACE("DESTINATION " + row.destination);
    const testing_support::TreeDescription everything =
        testing_support::describeTree(dir.path(), exact);
    const LoggedRun run = install({source, row.destination}, fromDir);
    if (!row.record.empty()) {
      expectOneRecord(run, 251, row.record);
      testing_support::expectSameTree(everything, testing_support::describeTree(dir.path(), exact));
    } else {
      EXPECT_EQ(run.result.status, 0);
      EXPECT_EQ(run.records.size(), 0u);
      testing_support::expectSameTree(
          testing_support::describeTree(source, testing_support::installedCopyFields()),
          testing_support::describeTree(dir / row.installed,
                                        testing_support::installedCopyFields()));
    }
    testing_support::expectSameTree(sourceBefore, testing_support::describeTree(source, exact));
  }
}

// A link put where the parent step was to make a directory, after the
// first check found nothing there: the check runs again where the place
// was opened, and DESTINATION, which now lies inside SOURCE through the
// link, is refused there before anything else. The run is stopped by
// strace as its parent step returns from its first mkdirat (of the
// directory that exists), the link is put in, and the run goes on.
TEST_F(FailureLogTest, ALinkPutWhereADirectoryWasToBeMadeIsCaughtOnceThePlaceIsOpened) {
  if (auto why = testing_support::traceUnavailable()) GTEST_SKIP() << *why;
  makeDirs(dir / "Applications");
  const std::string trace = dir / "strace.log";
  writeFile(trace, "");
  testing_support::StartOptions options;
  options.cwd = dir.path();
  options.wrapper = log.wrap(tracedWith("mkdirat", 1, "signal=STOP", trace));
  testing_support::StartedTool tool({source, "Applications/New/Other.app"}, std::move(options));
  // Stopped by the signal, not at any other of its tracer's stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing_support::readFile(trace).find("--- stopped by SIGSTOP ---") == std::string::npos) {
    ASSERT_TRUE(tool.running() && std::chrono::steady_clock::now() < deadline)
        << "the run did not stop at its first mkdirat:\n"
        << testing_support::readFile(trace);
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(tool.waitUntilStopped(30));
  EXPECT_FALSE(exists(dir / "Applications/New"));
  ASSERT_EQ(::symlink((source + "/Contents").c_str(), (dir / "Applications/New").c_str()), 0);
  ASSERT_EQ(::kill(tool.pid(), SIGCONT), 0);
  LoggedRun run;
  run.result = tool.wait();
  run.records = log.takeRecords();

  expectOneRecord(
      run, 251,
      "overlap check failed: DESTINATION Applications/New/Other.app lies inside SOURCE " + source);
  EXPECT_EQ(testing_support::readFile(source + "/Contents/MacOS/App"), "app");
  holdsOnly("dl/App.app/Contents", {"Info.plist", "MacOS"})(dir);
}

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

// The tool inside an application bundle names itself in the system log by
// that bundle's identifier, which the install hands the logger at start.
TEST_F(FailureLogTest, AFailedTagsLineInTheSystemLogIsUnderTheToolsOwnBundle) {
  writeFile(dir / "dl/custom_partner_content.json", std::string(49153, 'x'));
  const std::string installer = dir / "Installer.app";
  makeBundle(installer, "com.talvo.NetInstaller");
  const std::string tool = installer + "/Contents/MacOS/package_copy";
  writeFile(tool, testing_support::readFile(testing_support::toolPath()), 0755);
  RunOptions toNull;
  toNull.stderr_to_devnull = true;

  const testing_support::RunResult result =
      testing_support::run(log.wrap({tool, source, destination, "data"}), toNull);
  const std::vector<std::string> records = log.takeRecords();
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(records.size(), 1u);
  const auto record = parseSystemLogRecord(records[0]);
  ASSERT_TRUE(record) << records[0];
  EXPECT_EQ(record->ident, "com.talvo.NetInstaller");
  EXPECT_EQ(record->pid, result.pid);
  EXPECT_TRUE(testing_support::isDiagnosticLines(
      record->message, {testing_support::setxattrMessage("partner-content", destination, E2BIG)}));
}

// A DESTINATION whose name holds line feeds, a tag that fails and standard
// error closed: the system log gets one record, one line, the line feeds
// escaped.
TEST_F(FailureLogTest, AFailedTagsRecordIsOneLineWhateverTheDestinationHolds) {
  const testing_support::ForgedLineName forged = testing_support::forgedLineName();
  const std::string target = dir / ("i/" + forged.name);
  RunOptions closed;
  closed.close_stderr = true;

  const LoggedRun run = install({source, target, std::string(70000, 'v')}, closed);

  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(exists(target + "/Contents/Info.plist"));
  ASSERT_EQ(run.records.size(), 1u);
  const auto record = parseSystemLogRecord(run.records[0]);
  ASSERT_TRUE(record) << run.records[0];
  EXPECT_EQ(record->priority, kUserError);
  EXPECT_EQ(record->pid, run.result.pid);
  EXPECT_TRUE(testing_support::isDiagnosticLines(
      record->message,
      {testing_support::setxattrMessage("installer-data", dir / ("i/" + forged.written), E2BIG)}));
}

// The diagnostic line with any of descriptors 0, 1 and 2 closed, as root
// and as an ordinary user: a closed standard error is the null device, so
// the line goes to the system log; an open one (a pipe) takes the line and
// the log gets nothing. Nothing the tool opens takes a closed descriptor's
// place, and the install is made as always.
TEST_F(FailureLogTest, TheDiagnosticLineFindsItsWayWithAnyStandardDescriptorClosed) {
  // An attribute value larger than any the system takes (E2BIG).
  const std::string installerData(70000, 'y');
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct User {
    const char* name;
    std::vector<std::string> runAs;
  };
  std::vector<User> users = {{"root", {}}};
  if (auto reason = testing_support::missingRootPowers()) {
    std::cout << "not as an ordinary user: " << *reason << "\n";
  } else {
    users.push_back({"nobody", kAsNobody});
  }
  for (const User& user : users) {
    const std::string apps = dir / (std::string("Apps-") + user.name);
    makeDirs(apps);
    ASSERT_EQ(::chown(apps.c_str(), user.runAs.empty() ? 0 : 65534, user.runAs.empty() ? 0 : 65534),
              0);
    for (int closed = 0; closed < 8; ++closed) {
      std::string closes, shown;
      for (int fd = 0; fd < 3; ++fd) {
        if ((closed & (1 << fd)) == 0) continue;
        closes += " " + std::to_string(fd) + ">&-";
        shown += " " + std::to_string(fd);
      }
      SCOPED_TRACE(std::string("as ") + user.name +
                   ", closed:" + (shown.empty() ? " none" : shown));
      const std::string target = apps + "/" + std::to_string(closed) + "/App.app";
      std::vector<std::string> runAs = {"/bin/sh", "-c", "exec \"$@\"" + closes, "sh"};
      runAs.insert(runAs.end(), user.runAs.begin(), user.runAs.end());

      const LoggedRun run = install({source, target, installerData}, {}, runAs);

      EXPECT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_TRUE(exists(target + "/Contents/Info.plist"));
      const bool outOpen = (closed & 2) == 0, errOpen = (closed & 4) == 0;
      EXPECT_EQ(run.result.out, outOpen ? std::to_string(run.result.pid) : "");
      const std::string message = testing_support::setxattrMessage("installer-data", target, E2BIG);
      if (errOpen) {
        EXPECT_TRUE(testing_support::isDiagnosticLines(run.result.err, {message}));
        EXPECT_TRUE(run.records.empty()) << run.records[0];
        continue;
      }
      EXPECT_EQ(run.result.err, "");
      ASSERT_EQ(run.records.size(), 1u);
      const auto record = parseSystemLogRecord(run.records[0]);
      ASSERT_TRUE(record) << run.records[0];
      EXPECT_EQ(record->ident, "com.apple.console");
      EXPECT_EQ(record->pid, run.result.pid);
      EXPECT_TRUE(testing_support::isDiagnosticLines(record->message, {message}));
    }
  }
}

// At the descriptor limit the run fails, and once it has let go of what it
// held its record still finds a descriptor for the log. The run starts
// with only the standard descriptors open.
TEST_F(FailureLogTest, ARecordReachesTheLogAtTheDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe to probe memory) "
                  "under a limit of 4";
#endif
  const testing_support::ProcessLimits limits{rlim_t{8} << 20, 4};

  const auto run = testing_support::runLimited(
      log.wrap({testing_support::toolPath(), source, destination}), limits);
  const std::vector<std::string> records = log.takeRecords();

  EXPECT_GE(run.status, 251) << run.err;
  EXPECT_LE(run.status, 254) << run.err;
  ASSERT_EQ(records.size(), 1u);
  const auto record = parseSystemLogRecord(records[0]);
  ASSERT_TRUE(record) << records[0];
  EXPECT_EQ(record->ident, "package_copy");
  EXPECT_TRUE(record->message.ends_with(": Too many open files (24)")) << record->message;
}

}  // namespace
