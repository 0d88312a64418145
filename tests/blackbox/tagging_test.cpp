// The tagging of the installed bundle, seen from outside: the tool runs
// from a bundle of the test's own, so its "netinstaller_blob" is under the
// test's control.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/diagnostics.h"
#include "support/support.h"

namespace {

using testing_support::getXattr;
using testing_support::isDiagnosticLines;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::run;
using testing_support::RunResult;
using testing_support::setXattr;
using testing_support::setxattrMessage;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::writeFile;

class TaggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeBundle(dir / "Installer.app", "com.example.installer");
    makeDirs(dir / "Installer.app/Contents/MacOS");
    tool = dir / "Installer.app/Contents/MacOS/package_copy";
    ASSERT_EQ(shell("cp '" + testing_support::toolPath() + "' '" + tool + "'"), 0);
    makeBundle(source, "com.example.app");
    writeFile(source + "/Contents/MacOS/App", "app", 0755);
  }

  RunResult install(std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    RunResult result = run(args);
    EXPECT_EQ(result.out, std::to_string(result.pid));
    return result;
  }

  void setBlob(const std::string& value) {
    setXattr(dir / "Installer.app", "user.netinstaller_blob", value);
  }

  TempDir dir;
  std::string tool;
  const std::string source = dir / "dl/App.app";
  const std::string destination = dir / "Applications/App.app";
};

TEST_F(TaggingTest, InstallerDataComesFromTheArgumentOrTheBlob) {
  struct Case {
    const char* name;
    std::optional<std::string> argument;
    std::optional<std::string> blob;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"three letters", "abc", "blob", "abc"},
      {"empty argument, blob not consulted", "", "blob", ""},
      {"argument not UTF-8, blob used", "\xff\xfe", "blob", "blob"},
      {"no argument, blob with NUL bytes", std::nullopt, std::string("b\0l\0b", 5),
       std::string("b\0l\0b", 5)},
      {"no argument, no blob", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::removexattr((dir / "Installer.app").c_str(), "user.netinstaller_blob");
    if (c.blob) setBlob(*c.blob);
    std::vector<std::string> args{source, destination};
    if (c.argument) args.push_back(*c.argument);
    const RunResult result = install(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(getXattr(destination, "user.installer-data"), c.expected);
    EXPECT_EQ(getXattr(destination, "user.partner-content"), std::nullopt);
    shell("rm -rf '" + destination + "'");
  }
}

TEST_F(TaggingTest, PartnerContentIsOneLineOfBase64) {
  for (const std::size_t size : {0, 3, 2400}) {
    SCOPED_TRACE(size);
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 7 % 256));
    writeFile(dir / "dl/custom_partner_content.json", content);
    ASSERT_EQ(shell("base64 -w0 '" + dir / "dl/custom_partner_content.json" + "' > '" +
                    dir / "expected" + "'"),
              0);
    const RunResult result = install({source, destination, "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const auto text = getXattr(destination, "user.partner-content");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, readFile(dir / "expected"));
    EXPECT_EQ(text->size() % 4, 0u);
    EXPECT_EQ(text->find('\n'), std::string::npos);
  }
}

TEST_F(TaggingTest, PartnerEntryThatIsADirectoryWritesAnEmptyValue) {
  makeDirs(dir / "dl/custom_partner_content.json");
  const RunResult result = install({source, destination, "x"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "");
}

// The tags go on DESTINATION itself, named as it was copied to, whatever
// its name: a neighbour that bears the source's name, another install, is
// left as it is.
TEST_F(TaggingTest, TheDestinationIsTheBundleTaggedWhateverItsName) {
  writeFile(dir / "dl/custom_partner_content.json", "{}");
  struct Case {
    const char* name;
    std::string destination;  // as passed
    std::string installed;    // where the bundle lands
  };
  const Case cases[] = {
      {"the source's name", dir / "Applications/App.app", dir / "Applications/App.app"},
      {"another name", dir / "Applications/My Renamed.app", dir / "Applications/My Renamed.app"},
      {"a trailing slash", dir / "Applications/Other.app/", dir / "Applications/Other.app"},
      {"a bare name", "Bare.app", dir / "Bare.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string neighbour = dir / "Applications/App.app";
    makeBundle(neighbour, "com.example.neighbour");
    setXattr(neighbour, "user.installer-data", "theirs");

    testing_support::RunOptions options;
    options.cwd = dir.path();
    RunResult result = run({tool, source, c.destination, "abc"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(c.installed + "/Contents/MacOS/App"), "app");
    EXPECT_EQ(getXattr(c.installed, "user.installer-data"), "abc");
    EXPECT_EQ(getXattr(c.installed, "user.partner-content"), "e30=");
    if (c.installed != neighbour) {
      EXPECT_EQ(getXattr(neighbour, "user.installer-data"), "theirs");
      EXPECT_EQ(getXattr(neighbour, "user.partner-content"), std::nullopt);
    }
    ASSERT_EQ(shell("rm -rf '" + c.installed + "' '" + neighbour + "'"), 0);
  }
}

// The partner file lies beside the bundle however SOURCE names it:
// trailing "." components name the bundle itself, from outside it or from
// within. A SOURCE given as a link looks beside the link; a file inside
// the bundle, or beside the bundle a link leads to, is never the one.
TEST_F(TaggingTest, PartnerFileIsLookedForBesideTheBundleHoweverSourceNamesIt) {
  writeFile(dir / "dl/custom_partner_content.json", "{}");
  writeFile(source + "/custom_partner_content.json", "inside");
  makeDirs(dir / "links");
  ASSERT_EQ(::symlink(source.c_str(), (dir / "links/Link.app").c_str()), 0);
  writeFile(dir / "links/custom_partner_content.json", "[]");
  struct Case {
    const char* name;
    std::string source;  // as passed
    std::string cwd;     // where the run starts
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the bundle's path", source, dir.path(), "e30="},
      {"a trailing dot", source + "/.", dir.path(), "e30="},
      {"trailing dots and slashes", source + "/././", dir.path(), "e30="},
      {"a relative trailing dot", "dl/App.app/.", dir.path(), "e30="},
      {"the working directory, the bundle", ".", source, "e30="},
      {"the working directory with a dot", "./.", source, "e30="},
      {"a link, beside the link", dir / "links/Link.app", dir.path(), "W10="},
      {"a link with a trailing dot, beside the link", dir / "links/Link.app/.", dir.path(), "W10="},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installed = dir / ("Applications" + std::to_string(round++) + "/App.app");
    testing_support::RunOptions options;
    options.cwd = c.cwd;
    RunResult result = run({tool, c.source, installed, "abc"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(installed + "/Contents/MacOS/App"), "app");
    EXPECT_EQ(getXattr(installed, "user.partner-content"), c.expected);
  }
}

// A refused tag's line names DESTINATION as it was given.
TEST_F(TaggingTest, TheLineOfARefusedTagNamesTheDestination) {
  const std::string renamed = dir / "Applications/My Renamed.app/";
  const RunResult result = install({source, renamed, std::string(70000, 'v')});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(isDiagnosticLines(result.err, {setxattrMessage("installer-data", renamed, E2BIG)}));
  EXPECT_FALSE(testing_support::exists(dir / "Applications/App.app"));
}

// A DESTINATION whose name holds line feeds, and a tag that fails: the
// line is still one line, the line feeds escaped, so the name can't forge
// another diagnostic.
TEST_F(TaggingTest, TheLineOfARefusedTagIsOneLineWhateverTheDestinationHolds) {
  const testing_support::ForgedLineName forged = testing_support::forgedLineName();
  const std::string target = dir / ("i/" + forged.name);
  const RunResult result = install({source, target, std::string(70000, 'v')});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(isDiagnosticLines(
      result.err, {setxattrMessage("installer-data", dir / ("i/" + forged.written), E2BIG)}));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(readFile(target + "/Contents/MacOS/App"), "app");
}

TEST_F(TaggingTest, ValueTooLargeForTheFileSystemLeavesOneLineAndStatusZero) {
  const RunResult result = install({source, destination, std::string(70000, 'v')});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(
      isDiagnosticLines(result.err, {setxattrMessage("installer-data", destination, E2BIG)}));
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/App"), "app");
}

// ---- the partner file: only a plain file is read, never past the limit ----

constexpr std::size_t kAttributeLimit = 65536;      // Linux's XATTR_SIZE_MAX
constexpr std::size_t kLargestPartnerFile = 49152;  // its Base64 text: exactly the limit

// Entries that exist but are no plain file reached without a link are not
// read: the attribute is written empty. A dangling link is no entry at all.
TEST_F(TaggingTest, PartnerEntryThatIsNoPlainFileIsNotRead) {
  writeFile(dir / "elsewhere/file.json", "{\"read\": \"through a link\"}");
  makeDirs(dir / "elsewhere/directory");
  const std::string partner = dir / "dl/custom_partner_content.json";
  struct Case {
    const char* name;
    std::string make;  // shell command that makes the entry at $P
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"link to a regular file", "ln -s '" + dir / "elsewhere/file.json" + "' \"$P\"", ""},
      {"relative link to a regular file", "ln -s ../elsewhere/file.json \"$P\"", ""},
      {"link to a directory", "ln -s '" + dir / "elsewhere/directory" + "' \"$P\"", ""},
      {"FIFO", "mkfifo \"$P\"", ""},
      {"dangling link", "ln -s '" + dir / "elsewhere/missing" + "' \"$P\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        shell("rm -rf '" + destination + "' '" + partner + "' && P='" + partner + "' && " + c.make),
        0);
    const RunResult result = install({source, destination, "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(getXattr(destination, "user.partner-content"), c.expected);
  }
}

// Every extended attribute value anywhere in the tree at `root`, links not
// followed, one after the other.
std::string allAttributeValues(const std::string& root) {
  std::vector<std::string> paths{root};
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(it->path());
  }
  std::string values;
  for (const auto& path : paths) {
    std::string names(64 * 1024, '\0');
    const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size <= 0) continue;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
      if (const auto value = getXattr(path, names.c_str() + at)) values += *value + "\n";
    }
  }
  return values;
}

// A link planted as the partner file to a file only root may read must not
// publish that file in an attribute any local user can read.
TEST_F(TaggingTest, PartnerLinkToARootOnlyFilePublishesNothingOfIt) {
  const std::string secret =
      "-----BEGIN PRIVATE KEY----- 7f3c9a1e-secret-bytes-41d2 -----END PRIVATE KEY-----";
  writeFile(dir / "root-only/key.pem", secret, 0600);
  ASSERT_EQ(::symlink((dir / "root-only/key.pem").c_str(),
                      (dir / "dl/custom_partner_content.json").c_str()),
            0);
  ASSERT_EQ(shell("base64 -w0 '" + dir / "root-only/key.pem" + "' > '" + dir / "secret.b64" + "'"),
            0);
  const std::string encoded = readFile(dir / "secret.b64");
  ASSERT_FALSE(encoded.empty());

  const RunResult result = install({source, destination, "x"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "");
  const std::string values = allAttributeValues(destination);
  EXPECT_EQ(values.find(secret), std::string::npos) << "the secret is in an attribute";
  EXPECT_EQ(values.find(encoded), std::string::npos)
      << "the secret's Base64 text is in an attribute";
  EXPECT_EQ(values.find(encoded.substr(0, 24)), std::string::npos)
      << "part of the secret is in an attribute";
}

// A sparse file of `size` bytes at `path`, holding no data.
void makeSparseFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The "file.cpp(N)" part of a diagnostic line.
std::string location(const std::string& line) {
  const std::size_t begin = line.find(":ERROR:");
  const std::size_t end = line.find(")] ");
  if (begin == std::string::npos || end == std::string::npos) return "no location in: " + line;
  return line.substr(begin + 7, end + 1 - begin - 7);
}

// A partner file whose Base64 text no attribute can hold leaves the line
// a refused write with E2BIG leaves, from the same place, and the run
// still ends with 0.
TEST_F(TaggingTest, HugePartnerFileLeavesTheRefusedWriteLine) {
  makeSparseFile(dir / "dl/custom_partner_content.json", off_t{512} << 20);
  if (HasFatalFailure()) return;
  // The installer data is refused by the system itself: its line is the model.
  const RunResult result = install({source, destination, std::string(70000, 'v')});
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(
      isDiagnosticLines(result.err, {setxattrMessage("installer-data", destination, E2BIG),
                                     setxattrMessage("partner-content", destination, E2BIG)}))
      << result.err;
  const std::size_t second = result.err.find('\n') + 1;
  EXPECT_EQ(location(result.err.substr(second)), location(result.err.substr(0, second)));
  EXPECT_EQ(getXattr(destination, "user.partner-content"), std::nullopt);
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/App"), "app");
}

// The file is not read at all: a run with a partner file of half a
// gibibyte takes the memory of one with a file of a few bytes.
TEST_F(TaggingTest, HugePartnerFileKeepsMemoryFlat) {
  const std::string partner = dir / "dl/custom_partner_content.json";
  writeFile(partner, "{\"partner\": 1}");
  const auto small = testing_support::runMeasured({tool, source, destination, "x"});
  EXPECT_EQ(small.status, 0);
  EXPECT_EQ(getXattr(destination, "user.partner-content"), "eyJwYXJ0bmVyIjogMX0=");
  ASSERT_EQ(shell("rm -rf '" + destination + "'"), 0);

  makeSparseFile(partner, off_t{512} << 20);
  if (HasFatalFailure()) return;
  const auto huge = testing_support::runMeasured({tool, source, destination, "x"});
  EXPECT_EQ(huge.status, 0);
  EXPECT_EQ(getXattr(destination, "user.partner-content"), std::nullopt);
  if (small.max_rss_kib < 0 || huge.max_rss_kib < 0)
    GTEST_SKIP() << "cannot trace the tool to read its peak memory";
  RecordProperty("peak_rss_kib_small_partner", std::to_string(small.max_rss_kib));
  RecordProperty("peak_rss_kib_huge_partner", std::to_string(huge.max_rss_kib));
  EXPECT_LE(huge.max_rss_kib, small.max_rss_kib + 1024)
      << "peak RSS " << small.max_rss_kib << " KiB with a small partner file, " << huge.max_rss_kib
      << " KiB with one of 512 MiB";
}

// At the limit on a file system that holds values of that size (tmpfs): a
// file whose Base64 text is exactly 64 KiB is written whole; one byte more
// and it is not read, the E2BIG line instead.
TEST_F(TaggingTest, PartnerFileAtTheLimitIsWrittenAndOneByteMoreIsNot) {
  if (!testing_support::enterPrivateMountNamespace())
    GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  makeDirs(dir / "Applications");
  if (::mount("tmpfs", (dir / "Applications").c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir / "Applications"};

  const std::string partner = dir / "dl/custom_partner_content.json";
  std::string content;
  for (std::size_t i = 0; i < kLargestPartnerFile; ++i)
    content.push_back(static_cast<char>(i * 13 % 251));
  writeFile(partner, content);
  ASSERT_EQ(shell("base64 -w0 '" + partner + "' > '" + dir / "expected" + "'"), 0);
  RunResult result = install({source, destination, "x"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const auto text = getXattr(destination, "user.partner-content");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kAttributeLimit);
  EXPECT_TRUE(*text == readFile(dir / "expected"));

  writeFile(partner, content + "+");
  ASSERT_EQ(shell("rm -rf '" + destination + "'"), 0);
  result = install({source, destination, "x"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(
      isDiagnosticLines(result.err, {setxattrMessage("partner-content", destination, E2BIG)}))
      << result.err;
  EXPECT_EQ(getXattr(destination, "user.partner-content"), std::nullopt);
}

}  // namespace
