// The built tool under small descriptor limits (ulimit -n), started with
// only the standard descriptors open: a first install and the replacement
// of the same application either work exactly or change nothing. Above a
// dozen descriptors they work.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/deep.h"
#include "support/support.h"
#include "support/trees.h"

namespace {

using testing_support::exists;
using testing_support::makeBundle;
using testing_support::ProcessLimits;
using testing_support::setXattr;
using testing_support::TempDir;
using testing_support::toolPath;
using testing_support::treeSnapshot;
using testing_support::writeFile;

constexpr rlim_t kStack = rlim_t{8} << 20;
// From this limit up, both runs must succeed: the standard descriptors,
// the three the tool holds throughout (the source, DESTINATION's place
// and the install lock) and the seven more the removal needs (the copy,
// which counts the source and the place among its own, needs six).
constexpr rlim_t kEnough = 13;

// A bundle two directories deep, with a link, attributes and hidden
// entries, and a chain of resources deeper than the fewest directories a
// walk keeps open.
void makeApplication(const std::string& bundle, const std::string& version) {
  makeBundle(bundle, "com.example.app");
  writeFile(bundle + "/Contents/Resources/Deep/a/b/c/d/e/" + version + ".txt", version);
  writeFile(bundle + "/Contents/MacOS/Foo", "#!/bin/sh\necho " + version + "\n", 0755);
  writeFile(bundle + "/Contents/Resources/shared.txt", "shared, " + version);
  writeFile(bundle + "/Contents/Resources/" + version + "-only.txt", version);
  writeFile(bundle + "/Contents/Resources/.DS_Store", "finder");
  writeFile(bundle + "/Contents/._Info.plist", "appledouble");
  setXattr(bundle + "/Contents/Resources/shared.txt", "user.com.example.version", version);
  ASSERT_EQ(::symlink("MacOS/Foo", (bundle + "/Contents/current").c_str()), 0);
}

std::string shown(const testing_support::LimitedRun& run) {
  return "status " + std::to_string(run.status) + ", stderr: " + run.err;
}

TEST(DescriptorsTest, EachLimitInstallsExactlyOrChangesNothing) {
  TempDir dir;
  const std::string source = dir / "dl/Foo.app";
  makeApplication(source, "new");
  if (HasFatalFailure()) return;
  const auto options = testing_support::installedCopyFields();
  const auto expected = testing_support::describeTree(source, options);
  const std::vector<rlim_t> openFiles = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 20, 32};
  for (const rlim_t limit : openFiles) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const ProcessLimits limits{kStack, limit, 60};
    const std::string apps = dir / ("Apps" + std::to_string(limit));

    // A first install: the bundle whole, or no bundle at all.
    const std::string fresh = apps + "/fresh/Foo.app";
    const auto first = testing_support::runLimited({toolPath(), source, fresh}, limits);
    if (first.status == 0) {
      testing_support::expectSameTree(expected, testing_support::describeTree(fresh, options));
    } else {
      EXPECT_FALSE(exists(fresh)) << "a failed first install left something: " << shown(first);
    }
    EXPECT_TRUE(limit < kEnough || first.status == 0) << shown(first);

    // Over the same application: replaced exactly, or left as it was.
    const std::string installed = apps + "/same/Foo.app";
    makeApplication(installed, "old");
    if (HasFatalFailure()) return;
    const std::string before = treeSnapshot(installed);
    const auto over = testing_support::runLimited({toolPath(), source, installed}, limits);
    if (over.status == 0) {
      testing_support::expectSameTree(expected, testing_support::describeTree(installed, options));
    } else {
      EXPECT_EQ(treeSnapshot(installed), before) << "a failed replacement changed the installed "
                                                    "copy: "
                                                 << shown(over);
    }
    EXPECT_TRUE(limit < kEnough || over.status == 0) << shown(over);
  }
}

}  // namespace
