// The built tool merging a bundle onto another application's copy (or a
// plain folder) whose directories carry attributes of their own: old
// user.* and trusted.* values, a quarantine mark, the other application's
// tags. Every directory merged onto ends with exactly the bundle's
// attributes, and the installed root with the two tags besides; names the
// copy skips stay where they were. On ext4, XFS and tmpfs, after a run
// killed part way, and where old and new attributes together would not
// fit one ext4 inode.
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_image.h"
#include "support/mounts.h"
#include "support/support.h"
#include "support/trace.h"
#include "support/trees.h"

namespace {

using testing_support::exists;
using testing_support::FileSystemKind;
using testing_support::getXattr;
using testing_support::LoopImage;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::missingRootPowers;
using testing_support::RunResult;
using testing_support::runTool;
using testing_support::ScratchMount;
using testing_support::setXattr;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr char kInstallerData[] = "user.installer-data";
constexpr char kPartnerContent[] = "user.partner-content";
constexpr char kQuarantine[] = "user.com.apple.quarantine";
constexpr char kPartnerFile[] = "{}";
constexpr char kPartnerBase64[] = "e30=";

// Names /etc/xattr.conf marks to skip: the copy neither copies nor removes
// them.
constexpr const char* kSkippedNames[] = {"user.Beagle.index", "trusted.SGI_MAC_FILE"};

// The bundle's directories, from the root down.
constexpr const char* kDirectories[] = {".", "Contents", "Contents/Resources",
                                        "Contents/Resources/en.lproj",
                                        "Contents/Resources/en.lproj/Nested"};

std::string at(const std::string& root, const std::string& relative) {
  return relative == "." ? root : root + "/" + relative;
}

bool isSkipped(const std::string& name) {
  for (const char* skipped : kSkippedNames) {
    if (name == skipped) return true;
  }
  return false;
}

// How deep the destination's directories go before the copy: down to
// kDirectories[depth].
struct Depth {
  const char* name;
  std::size_t deepest;
};

constexpr Depth kDepths[] = {{"at the root", 0}, {"one level down", 1}, {"deep", 4}};

// A downloaded bundle at `source`, quarantined, each directory with
// attributes of its own; a partner file beside it when `partner`.
void makeSource(const std::string& source, bool partner) {
  makeBundle(source, "com.example.new");
  for (const char* relative : kDirectories) {
    const std::string dir = at(source, relative);
    makeDirs(dir);
    setXattr(dir, "user.com.example.dir", std::string("new ") + relative);
    setXattr(dir, "trusted.com.example.dir", "new");
  }
  setXattr(source, kQuarantine, "0083;new");
  if (partner) writeFile(source + "/../custom_partner_content.json", kPartnerFile);
}

// Another application's copy at `destination`, its directories down to
// kDirectories[deepest] carrying old values of the bundle's names, names
// the bundle lacks, a quarantine mark, old tags and names the copy skips;
// with an entry the bundle lacks.
void makeOther(const std::string& destination, std::size_t deepest) {
  if (deepest > 0) {
    makeBundle(destination, "com.example.other");
  } else {
    makeDirs(destination);  // a plain folder
  }
  for (std::size_t i = 0; i <= deepest; ++i) {
    const std::string dir = at(destination, kDirectories[i]);
    makeDirs(dir);
    setXattr(dir, "user.com.example.dir", "old");
    setXattr(dir, "user.com.example.extra", "old");
    setXattr(dir, "trusted.com.example.extra", "old");
    setXattr(dir, kQuarantine, "0083;old");
    setXattr(dir, kInstallerData, "old");
    setXattr(dir, kPartnerContent, "b2xk");
    for (const char* skipped : kSkippedNames) setXattr(dir, skipped, "skipped");
  }
  writeFile(destination + "/Old.txt", "the bundle lacks it");
}

// After an install of `source` at `destination` made as makeOther made it:
// every directory has exactly the source's attributes (the quarantine
// mark gone from the source's root by then), the root the two tags
// besides. Merged onto (`merged`: down to kDirectories[*merged]), every
// directory that stood there keeps the names the copy skips, and the
// entry the bundle lacks stays; replaced as the same application (absent),
// nothing of the old copy is left.
void expectInstalledExactly(const std::string& source, const std::string& destination,
                            std::optional<std::size_t> merged, bool partner) {
  testing_support::DescribeOptions options;
  options.fields = testing_support::Field::attributes;
  options.skipAttribute = isSkipped;
  testing_support::DescribeOptions atRoot = options;
  atRoot.skipAttribute = [](const std::string& name) {
    return isSkipped(name) || name == kInstallerData || name == kPartnerContent;
  };
  EXPECT_EQ(getXattr(source, kQuarantine), std::nullopt) << "the source is still quarantined";
  for (std::size_t i = 0; i < std::size(kDirectories); ++i) {
    const char* relative = kDirectories[i];
    const auto& described = i == 0 ? atRoot : options;
    EXPECT_EQ(testing_support::describeEntry(at(destination, relative), described),
              testing_support::describeEntry(at(source, relative), described))
        << relative;
    const bool stoodThere = merged && i <= *merged;
    for (const char* skipped : kSkippedNames) {
      EXPECT_EQ(getXattr(at(destination, relative), skipped),
                stoodThere ? std::optional<std::string>("skipped") : std::nullopt)
          << skipped << " on " << relative;
    }
  }
  EXPECT_EQ(getXattr(destination, kInstallerData), "data");
  EXPECT_EQ(getXattr(destination, kPartnerContent),
            partner ? std::optional<std::string>(kPartnerBase64) : std::nullopt);
  EXPECT_EQ(exists(destination + "/Old.txt"), merged.has_value()) << "the entry the bundle lacks";
}

// A file system of each kind the machine can make, mounted in a mount
// namespace of the test's own.
class MergeAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missingRootPowers()) GTEST_SKIP() << *why;
    if (const auto why = testing_support::privateMountsUnavailable()) GTEST_SKIP() << *why;
  }

  // The mount point of a fresh file system of `kind` ("ext4", "xfs",
  // "tmpfs"), or nothing with the reason in `why`.
  std::optional<std::string> mount(const std::string& kind, std::string& why) {
    const std::string point = dir / (kind + std::to_string(images_.size() + tmpfs_.size()));
    if (kind == "tmpfs") {
      auto mounted = ScratchMount::tmpfs(point, "size=64m");
      if (!mounted) {
        why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return std::nullopt;
      }
      tmpfs_.push_back(std::move(*mounted));
      return point;
    }
    const FileSystemKind loop = kind == "xfs" ? FileSystemKind::xfs : FileSystemKind::ext4;
    auto image = LoopImage::make(loop, point + ".img", point, why);
    if (!image) return std::nullopt;
    images_.push_back(std::move(*image));
    return point;
  }

  TempDir dir;
  std::vector<LoopImage> images_;  // after `dir`: unmounted before it goes
  std::vector<ScratchMount> tmpfs_;
};

TEST_F(MergeAttributesTest, EveryMergedDirectoryTakesTheBundlesAttributesExactly) {
  for (const char* kind : {"ext4", "xfs", "tmpfs"}) {
    SCOPED_TRACE(kind);
    std::string why;
    const auto root = mount(kind, why);
    if (!root) {
      std::cout << "[ SKIPPED  ] on " << kind << ": " << why << std::endl;
      continue;
    }
    int row = 0;
    for (const Depth& depth : kDepths) {
      for (const bool partner : {false, true}) {
        SCOPED_TRACE(std::string(depth.name) +
                     (partner ? ", a partner file" : ", no partner file"));
        const std::string base = *root + "/" + std::to_string(row++);
        const std::string source = base + "/dl/App.app";
        const std::string destination = base + "/Applications/App.app";
        makeSource(source, partner);
        makeOther(destination, depth.deepest);
        const RunResult result = runTool({source, destination, "data"});
        ASSERT_EQ(result.status, 0) << result.err;
        expectInstalledExactly(source, destination, depth.deepest, partner);
        if (HasFailure()) return;
      }
    }
  }
}

// The run is killed as it enters an attribute call of the merge, in the
// first directory or deeper down; the next run ends as an uncut one does
// (or, once the bundle's Info.plist was in place, as a replacement).
TEST_F(MergeAttributesTest, AMergeKilledPartWayEndsTheSameOnceRunAgain) {
  if (const auto why = testing_support::traceUnavailable()) GTEST_SKIP() << *why;
  const testing_support::KillPoint points[] = {
      {"fremovexattr", 1}, {"fremovexattr", 4}, {"fremovexattr", 12},
      {"fsetxattr", 1},    {"fsetxattr", 5},    {"fsetxattr", 9},
  };
  const std::size_t deepest = std::size(kDirectories) - 1;
  int row = 0;
  for (const testing_support::KillPoint& point : points) {
    SCOPED_TRACE("killed entering " + point.call + " call " + std::to_string(point.when));
    const std::string base = dir / std::to_string(row++);
    const std::string source = base + "/dl/App.app";
    const std::string destination = base + "/Applications/App.app";
    makeSource(source, true);
    makeOther(destination, deepest);
    testing_support::TraceOptions options;
    options.calls = point.call;
    options.log = base + "/trace.log";
    options.killAt = point;
    const RunResult killed = testing_support::traceTool({source, destination, "data"}, options);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    // Killed after the bundle's Info.plist was put in place, the copy left
    // is the same application: the next run replaces it rather than
    // merging onto it.
    const bool sameApplication =
        testing_support::readFile(destination + "/Contents/Info.plist").find("com.example.new") !=
        std::string::npos;
    const RunResult rerun = runTool({source, destination, "data"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    expectInstalledExactly(source, destination,
                           sameApplication ? std::nullopt : std::optional<std::size_t>(deepest),
                           true);
    if (HasFailure()) return;
  }
}

// On ext4 a directory's attributes share the inode's spare room and one
// block. Old and new values that fit apart but not together: the merge
// succeeds, since what the bundle lacks goes before what it has comes.
TEST_F(MergeAttributesTest, OldAndNewAttributesThatWouldNotFitOneExt4InodeTogether) {
  std::string why;
  const auto root = mount("ext4", why);
  if (!root) GTEST_SKIP() << "no ext4 image: " << why;
  const std::string source = *root + "/dl/App.app";
  const std::string destination = *root + "/Applications/App.app";
  makeSource(source, false);
  makeOther(destination, std::size(kDirectories) - 1);
  struct stat st {};
  ASSERT_EQ(::stat(root->c_str(), &st), 0);
  // Each side takes half a block and more: two values of a quarter of one
  // each, besides its other names.
  const std::string value(static_cast<std::size_t>(st.st_blksize) / 4, 'v');
  const auto setOld = [&](const std::string& item) {
    setXattr(item, "user.com.example.old1", value);
    setXattr(item, "user.com.example.old2", value);
  };
  for (const char* relative : {".", "Contents/Resources"}) {
    setXattr(at(source, relative), "user.com.example.new1", value);
    setXattr(at(source, relative), "user.com.example.new2", value);
    setOld(at(destination, relative));
  }
  // The set-up is what the merge is judged by: a directory like the old
  // root has no room for the new values beside its own.
  const std::string probe = *root + "/probe";
  makeOther(probe, 0);
  setOld(probe);
  int refused = 0;
  for (const char* name : {"user.com.example.new1", "user.com.example.new2"}) {
    if (::setxattr(probe.c_str(), name, value.data(), value.size(), 0) != 0) refused = errno;
  }
  ASSERT_EQ(refused, ENOSPC) << "old and new values fit one inode here";

  const RunResult result = runTool({source, destination, "data"});
  ASSERT_EQ(result.status, 0) << result.err;
  expectInstalledExactly(source, destination, std::size(kDirectories) - 1, false);
}

// The destination paths among the attribute listings in strace's `log`
// (descriptors shown with their paths).
std::vector<std::string> listingsUnder(const std::string& log, const std::string& destination) {
  std::vector<std::string> found;
  for (const char* call : {"flistxattr", "listxattr", "llistxattr"}) {
    for (const std::string& line : testing_support::callsIn(log, call)) {
      if (line.find(destination) != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

// A fresh install lists no directory it made: the removal of names the
// bundle lacks costs nothing there. A merge does list the directories it
// found, which shows the trace sees such listings.
TEST_F(MergeAttributesTest, AFreshInstallListsNothingItMade) {
  if (const auto why = testing_support::traceUnavailable()) GTEST_SKIP() << *why;
  testing_support::TraceOptions options;
  options.calls = "flistxattr,listxattr,llistxattr";
  options.log = dir / "trace.log";
  options.paths = true;
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "a merge" : "a fresh install");
    const std::string base = dir / (merge ? "merge" : "fresh");
    const std::string source = base + "/dl/App.app";
    const std::string destination = base + "/Applications/App.app";
    makeSource(source, false);
    if (merge) makeOther(destination, std::size(kDirectories) - 1);
    const RunResult result = testing_support::traceTool({source, destination, "data"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> listed = listingsUnder(options.log, destination);
    if (merge) {
      EXPECT_EQ(listed.size(), std::size(kDirectories)) << "every directory found, once";
    } else {
      for (const std::string& line : listed) ADD_FAILURE() << line;
    }
  }
}

}  // namespace
