/*
 * Runs writeAttribute on real files in temporary directories and checks the stored attribute, the
 * text on standard error and the errno left behind. Most tests go through the local write helper,
 * which captures the text and records errno, and hand the result to isWriterLines. A successful
 * write must print nothing, while a refused one must print one line made of the name, the target
 * and the system's error. Names are passed bare and read back with the "user." prefix.
 */
#include "bundle/attribute_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/diagnostics.h"
#include "support/support.h"

namespace {

using package_copy::writeAttribute;
using testing_support::captureStderr;
using testing_support::getXattr;
using testing_support::setxattrMessage;
using testing_support::TempDir;

constexpr char kInstallerData[] = "installer-data";
constexpr char kPartnerContent[] = "partner-content";

// Writes `value` as attribute `name` (its whole text) on `target`; returns
// what reached standard error and stores errno as the writer left it.
std::string write(const std::string& target, const std::string& name, const std::string& value,
                  int* errno_after = nullptr) {
  // errno is cleared first, so that a value found afterwards comes from the writer. It is saved
  // inside the lambda because ending the capture may itself change errno.
  return captureStderr([&] {
    errno = 0;
    writeAttribute(target.c_str(), name.c_str(), name.size(), value.data(), value.size());
    if (errno_after != nullptr) *errno_after = errno;
  });
}

// `out` is exactly one line of the writer per entry of `messages`, in order.
::testing::AssertionResult isWriterLines(const std::string& out,
                                         const std::vector<std::string>& messages) {
  return testing_support::isDiagnosticLines(out, messages, "attribute_writer.cpp");
}

TEST(AttributeWriter, SuccessfulWritesAreSilent) {
  TempDir dir;
  const std::string file = dir / "Installer.app";
  testing_support::makeDirs(file);
  // The explicit length keeps both NUL bytes, where a plain C string would stop at "blob": 4 + 1 +
  // 4 + 1 + 4 + 1 = 15.
  const std::string value("blob\0with\0nuls\n", 15);

  EXPECT_EQ(write(file, kInstallerData, value), "");
  EXPECT_EQ(getXattr(file, "user.installer-data"), value);

  // An existing value is replaced, shorter or longer, without a word.
  EXPECT_EQ(write(file, kInstallerData, "x"), "");
  EXPECT_EQ(getXattr(file, "user.installer-data"), "x");
  EXPECT_EQ(write(file, kInstallerData, std::string(4000, 'y')), "");
  EXPECT_EQ(getXattr(file, "user.installer-data"), std::string(4000, 'y'));
}

TEST(AttributeWriter, AbsentValueOfLengthZeroIsHandedOn) {
  TempDir dir;
  const std::string file = dir / "f";
  testing_support::writeFile(file, "");
  std::string out = captureStderr([&] {
    // sizeof counts the closing NUL, hence the minus one, which gives 15 for "partner-content".
    // The null pointer goes with length zero, and the attribute must then exist with an empty
    // value; an absent attribute would read back as nullopt.
    writeAttribute(file.c_str(), kPartnerContent, sizeof kPartnerContent - 1, nullptr, 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(getXattr(file, "user.partner-content"), "");
}

// A link planted at the target must not carry the attribute elsewhere.
TEST(AttributeWriter, DoesNotFollowALink) {
  TempDir dir;
  const std::string file = dir / "real";
  const std::string link = dir / "link";
  testing_support::writeFile(file, "");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  int errno_after = 0;
  // Linux allows no user attributes on a symbolic link, so a write that acts on the link itself
  // fails with EPERM. A write that followed it would succeed silently and show up on "real".
  EXPECT_TRUE(isWriterLines(write(link, kInstallerData, "v", &errno_after),
                            {setxattrMessage(kInstallerData, link, EPERM)}));
  EXPECT_EQ(errno_after, EPERM);
  EXPECT_EQ(getXattr(file, "user.installer-data"), std::nullopt);
}

TEST(AttributeWriter, ReportsTheSpecimenLine) {
  // This path lies outside any temporary directory so that the expected line can be spelled out
  // whole. If it exists, the write would change something of the machine's own, so the test is
  // skipped.
  if (::access("/A/B.app", F_OK) == 0) GTEST_SKIP() << "/A/B.app exists on this machine";
  int errno_after = 0;
  std::string out = write("/A/B.app", kInstallerData, "v", &errno_after);
  EXPECT_TRUE(isWriterLines(
      out, {"setxattr installer-data on file /A/B.app: No such file or directory (2)\n"}));
  EXPECT_EQ(errno_after, ENOENT);
}

TEST(AttributeWriter, WritesTheNameByItsLength) {
  // The name's text goes on past the given length: only that many bytes
  // are written in the line (the system gets the whole text).
  TempDir dir;
  const std::string missing = dir / "missing";
  // The length 7 covers just "partner". The file is missing because a line is printed only when
  // the write fails.
  std::string out =
      captureStderr([&] { writeAttribute(missing.c_str(), "partner-content", 7, "v", 1); });
  EXPECT_TRUE(isWriterLines(out, {setxattrMessage("partner", missing, ENOENT)}));
}

TEST(AttributeWriter, EachRefusedWriteGivesOneLineWithTheSystemsError) {
  TempDir dir;
  // One plain file serves two rows below: as a path component that is no directory, and as an
  // existing target for the value that is too long.
  testing_support::writeFile(dir / "file", "");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  struct Row {
    const char* what;
    std::string target;
    std::string name;
    std::string value;
    int errnum;
  };
  // The dangling link gives EPERM and not ENOENT, since the link itself exists and is what the
  // call acts on. The long value is one byte above Linux's limit of 65536.
  const Row rows[] = {
      {"missing path", dir / "missing", kInstallerData, "v", ENOENT},
      {"dangling link", dir / "dangling", kInstallerData, "v", EPERM},
      {"path through a file", dir / "file/inner", kPartnerContent, "v", ENOTDIR},
      {"value above the system's limit", dir / "file", kPartnerContent, std::string(65537, 'v'),
       E2BIG},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int errno_after = 0;
    std::string out = write(row.target, row.name, row.value, &errno_after);
    EXPECT_TRUE(isWriterLines(out, {setxattrMessage(row.name, row.target, row.errnum)}));
    EXPECT_EQ(errno_after, row.errnum);
  }
}

// A refused write is one line whatever its name and target hold: their
// control bytes are escaped ("\ooo"), every other byte is written as it is.
TEST(AttributeWriter, EscapesControlBytesOfTheNameAndTarget) {
  TempDir dir;
  const testing_support::ForgedLineName forged = testing_support::forgedLineName();
  struct Row {
    const char* what;
    std::string target;
    std::string name;
    std::string writtenTarget;
    std::string writtenName;
  };
  // None of these targets exists, so every row fails with ENOENT and prints a line. A line feed
  // (byte 10) is written as \012 and a tab (byte 9) as \011, in octal. In the last row the
  // backslash is not doubled, so the written text equals the path.
  const Row rows[] = {
      {"spaces and line feeds", dir / "dir with spaces\nand a line feed/B.app",
       "odd name\nwith\tspaces", dir / "dir with spaces\\012and a line feed/B.app",
       "odd name\\012with\\011spaces"},
      {"a forged line in the target", dir / forged.name, kInstallerData, dir / forged.written,
       kInstallerData},
      {"a backslash and bytes not UTF-8, as they are", dir / "a\\012\xff.app", kPartnerContent,
       dir / "a\\012\xff.app", kPartnerContent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string out = write(row.target, row.name, "v");
    EXPECT_TRUE(isWriterLines(out, {setxattrMessage(row.writtenName, row.writtenTarget, ENOENT)}));
  }
}

TEST(AttributeWriter, ReportsAnImmutableFileAndLeavesItAlone) {
  TempDir dir;
  const std::string file = dir / "immutable";
  testing_support::writeFile(file, "");
  testing_support::setXattr(file, "user.installer-data", "old");
  // The old value has to be stored before this flag is set, because an immutable file refuses
  // attribute changes from then on. Where the flag can't be set, the reason returned becomes the
  // skip message.
  if (auto why = testing_support::setImmutable(file)) GTEST_SKIP() << *why;

  int errno_after = 0;
  std::string out = write(file, kInstallerData, "new", &errno_after);
  EXPECT_TRUE(isWriterLines(out, {setxattrMessage(kInstallerData, file, EPERM)}));
  EXPECT_EQ(errno_after, EPERM);
  EXPECT_EQ(getXattr(file, "user.installer-data"), "old");
}

TEST(AttributeWriter, TwoFailuresGiveTwoLinesInCallOrder) {
  TempDir dir;
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  // Both calls share one capture, so the order of the two lines can be checked as well as their
  // text.
  std::string out = captureStderr([&] {
    writeAttribute(first.c_str(), kInstallerData, sizeof kInstallerData - 1, "a", 1);
    writeAttribute(second.c_str(), kPartnerContent, sizeof kPartnerContent - 1, "b", 1);
  });
  EXPECT_TRUE(isWriterLines(out, {setxattrMessage(kInstallerData, first, ENOENT),
                                  setxattrMessage(kPartnerContent, second, ENOENT)}));
}

}  // namespace
