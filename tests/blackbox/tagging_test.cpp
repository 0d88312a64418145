// The tagging of the installed bundle, seen from outside: the tool runs
// from a bundle of the test's own, so its "netinstaller_blob" is under the
// test's control.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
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
using testing_support::RunResult;
using testing_support::run;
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

  void setBlob(const std::string& value) { setXattr(dir / "Installer.app", "user.netinstaller_blob", value); }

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
      {"no argument, blob with NUL bytes", std::nullopt, std::string("b\0l\0b", 5), std::string("b\0l\0b", 5)},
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
    ASSERT_EQ(shell("base64 -w0 '" + dir / "dl/custom_partner_content.json" + "' > '" + dir / "expected" + "'"), 0);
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

// The tags go on the destination's parent joined with the source's name.
TEST_F(TaggingTest, DifferentLastComponentsTagTheSibling) {
  writeFile(dir / "dl/custom_partner_content.json", "{}");
  const std::string old_destination = dir / "Applications/Old.app";

  RunResult result = install({source, old_destination, "abc"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(testing_support::readFile(old_destination + "/Contents/MacOS/App") == "app");
  EXPECT_EQ(getXattr(old_destination, "user.installer-data"), std::nullopt);
  const std::string sibling = dir / "Applications/App.app";
  // Nothing stands at the sibling: two lines, installer-data first.
  EXPECT_TRUE(isDiagnosticLines(result.err, {setxattrMessage("installer-data", sibling, ENOENT),
                                              setxattrMessage("partner-content", sibling, ENOENT)}));

  makeDirs(sibling);
  result = install({source, old_destination, "abc"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(getXattr(sibling, "user.installer-data"), "abc");
  EXPECT_EQ(getXattr(sibling, "user.partner-content"), "e30=");
}

TEST_F(TaggingTest, ValueTooLargeForTheFileSystemLeavesOneLineAndStatusZero) {
  const RunResult result = install({source, destination, std::string(70000, 'v')});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(isDiagnosticLines(result.err, {setxattrMessage("installer-data", destination, E2BIG)}));
  EXPECT_EQ(readFile(destination + "/Contents/MacOS/App"), "app");
}

}  // namespace
