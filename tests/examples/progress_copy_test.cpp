/*
 * Copies a small generated tree through the real copier and checks both the copied data and the
 * notifications sent along the way. A bar subclass logs each callback before passing it to its
 * base, so one copy exercises the log and the drawn output together. The tree builder returns the
 * file contents it wrote, which serve as the expected result for counts, sizes and bytes. The
 * remaining tests drive the command entry point and check its exit status and text.
 */
#include "progress_copy.h"

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using testing_support::TempDir;

// The example's bar, with a log of every notification it receives.
class LoggingBar : public progress_copy::ProgressBar {
 public:
  using ProgressBar::ProgressBar;

  void didEnterDirectory(const std::string& path) override {
    entered.push_back(path);
    ProgressBar::didEnterDirectory(path);
  }
  void copyWillStartForFile(const std::string& path, std::uint64_t size) override {
    // Files must not overlap: the previous finish has to clear the current path before another
    // start arrives.
    EXPECT_TRUE(current.empty()) << path << " starts inside " << current;
    current = path;
    File& file = files[path];
    ++file.starts;
    file.size = size;
    ProgressBar::copyWillStartForFile(path, size);
  }
  void onProgress(std::uint64_t bytes) override {
    EXPECT_FALSE(current.empty()) << "progress outside a file";
    // Outside a file this would add an entry under the empty path, which the later comparison of
    // file counts would also catch.
    std::vector<std::uint64_t>& progress = files[current].progress;
    if (!progress.empty()) {
      // Values are running totals within one file, not increments; a repeated value is accepted.
      EXPECT_GE(bytes, progress.back()) << current;
    }
    progress.push_back(bytes);
    ProgressBar::onProgress(bytes);
  }
  void copyDidFinishForFile(const std::string& path) override {
    EXPECT_EQ(path, current);
    ++files[path].finishes;
    current.clear();
    ProgressBar::copyDidFinishForFile(path);
  }

  struct File {
    int starts = 0;
    int finishes = 0;
    std::uint64_t size = 0;
    std::vector<std::uint64_t> progress;
  };
  std::vector<std::string> entered;
  std::map<std::string, File> files;
  // Source path of the file being copied, set at start and emptied at finish; empty means no file
  // is open.
  std::string current;
};

// A small tree: files of several sizes (one of them larger than a copy
// chunk, one empty) in nested directories, and an empty directory.
std::map<std::string, std::string> makeTree(const std::string& root) {
  const std::map<std::string, std::string> files = {
      {"Contents/Info.plist", std::string(1000, 'p')},
      {"Contents/MacOS/big", std::string(9 * 1024 * 1024 + 123, 'b')},
      {"Contents/Resources/empty", ""},
      {"Contents/Resources/en.lproj/strings", "hello"},
  };
  for (const auto& [name, contents] : files)
    testing_support::writeFile(root + "/" + name, contents);
  // This directory is absent from the returned map, so only the log of entered directories can
  // show that it was visited.
  testing_support::makeDirs(root + "/Contents/Plugins");
  return files;
}

TEST(ProgressCopy, NotificationsCoverTheWholeTreeFromTheSourceSide) {
  TempDir dir;
  const std::string src = dir / "App.app";
  const std::string dst = dir / "Copy.app";
  const auto contents = makeTree(src);

  const progress_copy::Totals totals = progress_copy::measureTree(src);
  EXPECT_EQ(totals.files, contents.size());
  // 1000 + 9437184 + 123 + 5 = 9438312 bytes; the empty file adds to the file count but not here.
  EXPECT_EQ(totals.bytes, 1000u + 9 * 1024 * 1024 + 123 + 5);

  std::ostringstream out;
  auto bar = std::make_shared<LoggingBar>(totals, out);
  package_copy::PackageCopy copier;
  copier.setDelegate(bar);
  package_copy::ErrorSlot error;
  copier.copyFromPath(src, dst, error);
  // Stops the test on failure, since the checks below need a finished copy. The description is
  // read only when the error is non-null.
  ASSERT_EQ(error, nullptr) << error->description;
  for (const auto& [name, data] : contents)
    EXPECT_EQ(testing_support::readFile(dst + "/" + name), data);

  const std::set<std::string> entered(bar->entered.begin(), bar->entered.end());
  // The set drops duplicates, so a smaller size than the log reveals a repeated visit. Visiting
  // order is left open.
  EXPECT_EQ(entered.size(), bar->entered.size()) << "a directory entered twice";
  EXPECT_EQ(entered,
            (std::set<std::string>{
                src, src + "/Contents", src + "/Contents/MacOS", src + "/Contents/Resources",
                src + "/Contents/Resources/en.lproj", src + "/Contents/Plugins"}));

  // Equal counts, together with finding each expected path below, rule out extra reports such as
  // destination paths.
  ASSERT_EQ(bar->files.size(), contents.size());
  for (const auto& [name, data] : contents) {
    SCOPED_TRACE(name);
    const auto found = bar->files.find(src + "/" + name);
    ASSERT_NE(found, bar->files.end()) << "not reported on the source side";
    const LoggingBar::File& file = found->second;
    EXPECT_EQ(file.starts, 1);
    EXPECT_EQ(file.finishes, 1);
    EXPECT_EQ(file.size, data.size());
    // An empty file may report no progress at all, but whatever it reports must be zero.
    if (data.empty()) {
      for (std::uint64_t p : file.progress) EXPECT_EQ(p, 0u);
    } else {
      // Must be fatal, because calling back() on an empty vector is undefined.
      ASSERT_FALSE(file.progress.empty());
      EXPECT_EQ(file.progress.back(), data.size());
    }
  }
  EXPECT_GT(bar->files[src + "/Contents/MacOS/big"].progress.size(), 1u)
      << "a large file reports progress as it goes";

  EXPECT_EQ(bar->filesDone(), totals.files);
  EXPECT_EQ(bar->bytesDone(), totals.bytes);
  // Called before the stream is read so that anything it writes is part of the checked text.
  bar->finish();
  const std::string drawn = out.str();
  EXPECT_NE(drawn.find("100%  4/4 files"), std::string::npos) << drawn.substr(drawn.size() - 200);
  EXPECT_EQ(drawn.find("Copy.app"), std::string::npos) << "the bar names source items only";
}

TEST(ProgressCopy, RunCopiesAndEndsOnAFullBar) {
  TempDir dir;
  const auto contents = makeTree(dir / "App.app");
  std::ostringstream out, err;
  EXPECT_EQ(progress_copy::run({dir / "App.app", dir / "Copy.app"}, out, err), 0);
  EXPECT_EQ(err.str(), "");
  for (const auto& [name, data] : contents)
    EXPECT_EQ(testing_support::readFile(dir / "Copy.app/" + name), data);
  const std::string text = out.str();
  EXPECT_NE(text.find("100%  4/4 files"), std::string::npos);
  // The leading newline requires the summary to start on its own line, apart from the bar; the
  // byte count is 9438312.
  EXPECT_NE(text.find("\ncopied 4 files, " + std::to_string(1000 + 9 * 1024 * 1024 + 123 + 5) +
                      " bytes\n"),
            std::string::npos)
      << text.substr(text.size() - 200);
}

TEST(ProgressCopy, RunReportsUsageAndFailure) {
  TempDir dir;
  // Zero, one and three arguments surround the accepted count of two; each must give status 2 and
  // the exact usage text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {dir / "a"}, {dir / "a", dir / "b", dir / "c"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(progress_copy::run(args, out, err), 2);
    EXPECT_EQ(err.str(), "usage: progress_copy SOURCE DESTINATION\n");
  }
  std::ostringstream out, err;
  EXPECT_EQ(progress_copy::run({dir / "missing", dir / "b"}, out, err), 1);
  EXPECT_NE(err.str().find("failed: No such file or directory (error 2)"), std::string::npos)
      << err.str();
  // A nonzero status from the shell test means the path does not exist, so the failed copy left no
  // destination behind.
  EXPECT_NE(testing_support::shell("test -e '" + dir / "b" + "'"), 0);
}

}  // namespace
