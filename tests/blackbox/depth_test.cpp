// The built tool on a bundle far deeper than PATH_MAX, under a small stack
// and a small descriptor limit: the install and the replacement of the
// same application must neither recurse nor hold a descriptor per level.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/deep.h"
#include "support/support.h"

namespace {

using testing_support::makeBundle;
using testing_support::makeChain;
using testing_support::ProcessLimits;
using testing_support::removeDeepTree;
using testing_support::TempDir;
using testing_support::toolPath;
using testing_support::treeDifference;
using testing_support::writeFile;

constexpr int kDepth = 20000;
constexpr rlim_t kStack = rlim_t{2} << 20;  // ulimit -s 2048
constexpr rlim_t kOpenFiles = 64;           // ulimit -n 64

// Removes the deep trees before the temporary directory goes (its removal
// is not made for this depth).
class DeepTrees {
 public:
  explicit DeepTrees(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~DeepTrees() {
    for (const std::string& path : paths_) removeDeepTree(path);
  }
  DeepTrees(const DeepTrees&) = delete;
  DeepTrees& operator=(const DeepTrees&) = delete;

 private:
  std::vector<std::string> paths_;
};

void writeAt(int dir, const char* name, const std::string& contents, mode_t mode) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(::fsetxattr(fd, "user.com.example.depth", "bottom", 6, 0), 0) << std::strerror(errno);
  ::close(fd);
}

// A bundle of the application com.example.deep whose resources hold a
// chain of kDepth directories with the file `bottom` at its end, and some
// metadata on the way.
void makeDeepBundle(const std::string& bundle, const char* bottom) {
  makeBundle(bundle, "com.example.deep");
  writeFile(bundle + "/Contents/MacOS/Deep", "#!/bin/sh\n", 0755);
  const std::string resources = bundle + "/Contents/Resources";
  testing_support::makeDirs(resources);
  makeChain(resources, "d", kDepth, [&](int deepest) {
    writeAt(deepest, bottom, std::string("at the bottom: ") + bottom, 0640);
    ASSERT_EQ(::fchmod(deepest, 0750), 0);
    ASSERT_EQ(::fsetxattr(deepest, "user.com.example.level", "last", 4, 0), 0);
  });
  ASSERT_EQ(::chmod(resources.c_str(), 0711), 0);
}

// Calls `atBottom` with the deepest directory of the chain in `bundle`.
void atChainBottom(const std::string& bundle, const std::function<void(int bottom)>& atBottom) {
  int dir = ::open((bundle + "/Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < kDepth && dir >= 0; ++level) {
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  ASSERT_GE(dir, 0) << "the chain is broken: " << std::strerror(errno);
  atBottom(dir);
  ::close(dir);
}

std::string shown(const testing_support::LimitedRun& run) {
  return "status " + std::to_string(run.status) + ", stderr: " + run.err;
}

TEST(DepthTest, DeepBundleInstallsAndIsReplacedExactlyUnderSmallLimits) {
  TempDir dir;
  const std::string source = dir / "dl/Foo.app";
  const std::string destination = dir / "Apps/Foo.app";
  const DeepTrees cleanup({dir / "dl", dir / "Apps"});
  makeDeepBundle(source, "bottom-1.txt");
  if (HasFatalFailure()) return;
  const ProcessLimits limits{kStack, kOpenFiles};

  const auto installed = testing_support::runLimited({toolPath(), source, destination}, limits);
  ASSERT_EQ(installed.status, 0) << shown(installed);
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(treeDifference(source, destination), std::nullopt);

  // A second version of the same application, whose bottom file has
  // another name: the installed copy is removed and copied anew, so the
  // first version's bottom file is gone.
  atChainBottom(source, [](int bottom) {
    ASSERT_EQ(::renameat(bottom, "bottom-1.txt", bottom, "bottom-2.txt"), 0)
        << std::strerror(errno);
  });
  if (HasFatalFailure()) return;
  const auto replaced = testing_support::runLimited({toolPath(), source, destination}, limits);
  ASSERT_EQ(replaced.status, 0) << shown(replaced);
  EXPECT_EQ(replaced.err, "");
  EXPECT_EQ(treeDifference(source, destination), std::nullopt);
}

}  // namespace
