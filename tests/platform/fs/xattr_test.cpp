/*
 * Checks that extended attributes and modes land on the intended object and fail with the intended
 * errno. The first group calls the path-based functions, which return -1 and set errno, and reads
 * the results back through helpers that take full Linux names. The second group calls the *at
 * functions, which return the error itself with 0 for success, and repeats each test by three
 * routes that the fixture sets up before the body and undoes after it. The last test lets a
 * syscall filter refuse the kernel calls in a child process and compares the outcomes with and
 * without /proc.
 */
#include "fs/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/fd.h"
#include "core/proc.h"
#include "support/support.h"
#include "support/syscall_filter.h"

namespace {

using testing_support::getXattr;
using testing_support::setXattr;
using testing_support::TempDir;
using testing_support::writeFile;

// Turns an error value into text, so that a failed comparison shows two readable outcomes instead
// of two numbers. The table in the filter test prints its mismatches through it as well.
std::string outcome(int error) { return testing_support::errorOutcome(error); }

// Each row pairs a name with the Linux name it must become. A recognised namespace counts only
// together with its dot: "user.already" is kept as it is, while "usermode.x" merely starts with
// the same letters and becomes "user.usermode.x". The empty name gets the bare prefix.
TEST(XattrTest, NamesWithoutALinuxNamespaceGoToTheUserNamespace) {
  const struct {
    const char* name;
    const char* linux;
  } cases[] = {
      {"com.apple.quarantine", "user.com.apple.quarantine"},
      {"installer-data", "user.installer-data"},
      {"netinstaller_blob", "user.netinstaller_blob"},
      {"user.already", "user.already"},
      {"trusted.kept", "trusted.kept"},
      {"security.kept", "security.kept"},
      {"system.posix_acl_access", "system.posix_acl_access"},
      {"user", "user.user"},  // a namespace needs its dot
      {"usermode.x", "user.usermode.x"},
      {"", "user."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::fs::linuxAttributeName(c.name), c.linux) << "name \"" << c.name << '"';
  }
}

TEST(XattrTest, RoundTripWithBinaryValues) {
  TempDir tmp;
  const std::string path = tmp / "file";
  writeFile(path, "x");
  // The explicit length of 8 matters: built from the literal alone, the string would stop at the
  // embedded NUL and hold only "bin".
  const std::string value("bin\0ary\xff", 8);
  ASSERT_EQ(
      platform::fs::setxattr(path.c_str(), "installer-data", value.data(), value.size(), 0, 0), 0);
  // Reading by the full Linux name shows where the value was stored, which a read through the same
  // name mapping could not.
  EXPECT_EQ(getXattr(path, "user.installer-data"), value);

  // A null buffer of size 0 asks for the length only, here 8, which then sizes the buffer for the
  // real read.
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "installer-data", nullptr, 0, 0, 0),
            static_cast<ssize_t>(value.size()));
  std::string read(value.size(), '\0');
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "installer-data", read.data(), read.size(), 0, 0),
            static_cast<ssize_t>(value.size()));
  EXPECT_EQ(read, value);
  // Three bytes can't hold the eight of the value, so the call must fail with ERANGE instead of
  // returning a shortened value.
  char small[3];
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "installer-data", small, sizeof small, 0, 0), -1);
  EXPECT_EQ(errno, ERANGE);

  // An empty value is a value.
  ASSERT_EQ(platform::fs::setxattr(path.c_str(), "empty", "", 0, 0, 0), 0);
  // The 0 here is a length, which tells an empty attribute apart from a missing one, where the
  // result is -1.
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "empty", nullptr, 0, 0, 0), 0);

  ASSERT_EQ(platform::fs::removexattr(path.c_str(), "installer-data", 0), 0);
  EXPECT_EQ(getXattr(path, "user.installer-data"), std::nullopt);
}

// A missing attribute and a missing file must stay distinguishable: the first is ENOATTR, the
// second ENOENT. errno is compared directly after each call, before another call can overwrite it.
TEST(XattrTest, MissingAttributeIsEnoattr) {
  TempDir tmp;
  const std::string path = tmp / "file";
  writeFile(path, "x");
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "com.apple.quarantine", nullptr, 0, 0, 0), -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
  EXPECT_EQ(platform::fs::removexattr(path.c_str(), "com.apple.quarantine", 0), -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
  // XATTR_REPLACE needs the attribute to exist already and XATTR_CREATE needs it to be absent, so
  // the same create call succeeds once and then gives EEXIST.
  EXPECT_EQ(platform::fs::setxattr(path.c_str(), "absent", "v", 1, 0, platform::fs::XATTR_REPLACE),
            -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
  ASSERT_EQ(platform::fs::setxattr(path.c_str(), "present", "v", 1, 0, platform::fs::XATTR_CREATE),
            0);
  EXPECT_EQ(platform::fs::setxattr(path.c_str(), "present", "w", 1, 0, platform::fs::XATTR_CREATE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(platform::fs::getxattr((tmp / "missing").c_str(), "a", nullptr, 0, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(XattrTest, PositionAndUnknownOptionsAreInvalid) {
  TempDir tmp;
  const std::string path = tmp / "file";
  writeFile(path, "x");
  char buffer[4];
  // The argument before the options is the position. Anything but 0 is refused, for reads and for
  // writes alike.
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "a", buffer, sizeof buffer, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::fs::setxattr(path.c_str(), "a", "v", 1, 4096, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::fs::setxattr(path.c_str(), "a", "v", 1, 0, 0x0100), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::fs::removexattr(path.c_str(), "a", 0x0100), -1);
  EXPECT_EQ(errno, EINVAL);
  // The two refused sets must have failed before writing: neither may leave the attribute behind.
  EXPECT_EQ(getXattr(path, "user.a"), std::nullopt);
}

TEST(XattrTest, OptionsZeroFollowALinkAndNofollowDoesNot) {
  TempDir tmp;
  const std::string target = tmp / "target";
  const std::string link = tmp / "link";
  writeFile(target, "x");
  ASSERT_EQ(::symlink("target", link.c_str()), 0);

  ASSERT_EQ(platform::fs::setxattr(link.c_str(), "via-link", "t", 1, 0, 0), 0);
  EXPECT_EQ(getXattr(target, "user.via-link"), "t");
  // The result 1 is the length of "t", read from the target through the link.
  EXPECT_EQ(platform::fs::getxattr(link.c_str(), "via-link", nullptr, 0, 0, 0), 1);

  // On the link itself: Linux keeps no user attributes on links.
  EXPECT_EQ(
      platform::fs::getxattr(link.c_str(), "via-link", nullptr, 0, 0, platform::fs::XATTR_NOFOLLOW),
      -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
  EXPECT_EQ(
      platform::fs::setxattr(link.c_str(), "on-link", "l", 1, 0, platform::fs::XATTR_NOFOLLOW), -1);
  EXPECT_EQ(errno, EPERM);
  // The target does carry this attribute, so a removal that followed the link would succeed and
  // the next check would find it gone.
  EXPECT_EQ(platform::fs::removexattr(link.c_str(), "via-link", platform::fs::XATTR_NOFOLLOW), -1);
  EXPECT_EQ(getXattr(target, "user.via-link"), "t");
  ASSERT_EQ(platform::fs::removexattr(link.c_str(), "via-link", 0), 0);
  EXPECT_EQ(getXattr(target, "user.via-link"), std::nullopt);

  // A name with a namespace reaches the link itself (trusted.* needs root).
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  // Only a run with root powers gets here. The skip above leaves the test at that point, but the
  // checks before it have already counted.
  ASSERT_EQ(
      platform::fs::setxattr(link.c_str(), "trusted.mark", "m", 1, 0, platform::fs::XATTR_NOFOLLOW),
      0);
  EXPECT_EQ(getXattr(link, "trusted.mark"), "m");
  EXPECT_EQ(platform::fs::getxattr(link.c_str(), "trusted.mark", nullptr, 0, 0, 0), -1)
      << "options 0 read the target";
}

// ---- the *at calls ----

// The ways the *at calls may take, each as a test makes it.
enum class Route { kernelCalls, procFallback, neither };

// Each route's name in a test's name, and what it is, by the route's value.
constexpr struct {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores; that is why it is kept apart from the free-form description.
  const char* test;
  const char* description;
} kRouteNames[] = {
    {"KernelCalls", "the *xattrat calls"},
    {"ProcFallback", "/proc (the calls missing)"},
    {"Neither", "neither (no calls, no /proc)"},
};

// The enumerator's value is the index, so the table must keep the order of the enumerators:
// Route::procFallback is 1 and gives the second row.
const char* nameOf(Route route) { return kRouteNames[static_cast<int>(route)].description; }

// Makes `route` the one the calls take while it lives: nothing when it
// can, else why not (a test skips with it).
class RouteScope {
 public:
  // The overrides add up: kernelCalls sets none, procFallback takes away the calls, and neither
  // also points the /proc root at `noProc`, a path at which the tests create nothing.
  RouteScope(Route route, const std::string& noProc) {
    if (route != Route::kernelCalls) calls_.emplace();
    if (route == Route::neither) proc_.emplace(noProc);
  }

 private:
  // Optional, so that an override exists only on the routes that need it; each one ends with this
  // object.
  std::optional<platform::fs::NoAttributeAtCallsForTesting> calls_;
  std::optional<platform::core::ProcRootForTesting> proc_;
};

// Runs each test once per route, on a directory holding a regular file and a link to it.
class AttributeAtTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (GetParam() == Route::kernelCalls) {
      // Skipping in SetUp also keeps the test body from running. `route` is still null then, which
      // TearDown copes with.
      if (const auto why = testing_support::attributeAtCallsMissing()) GTEST_SKIP() << *why;
    }
    writeFile(tmp / "file", "x");
    ASSERT_EQ(::symlink("file", (tmp / "link").c_str()), 0);
    // O_PATH gives a descriptor that serves only to locate entries, so the *at calls must work
    // without a directory opened for reading.
    dir = platform::core::Fd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    route = std::make_unique<RouteScope>(GetParam(), tmp / "no-proc");
  }
  // Ends the overrides before the members are destroyed, so the directory is closed and the
  // temporary tree goes away under the normal settings.
  void TearDown() override { route.reset(); }

  // The error every call gives by this route where it has no way.
  int expected(int error) const {
    // With no route, kNeedsProc takes the place of success as well as of errors: both expected(0)
    // and expected(EPERM) give it.
    return GetParam() == Route::neither ? platform::core::kNeedsProc : error;
  }

  // Declared first and so destroyed last, after the descriptor that is open on it.
  TempDir tmp;
  platform::core::Fd dir;
  std::unique_ptr<RouteScope> route;
};

TEST_P(AttributeAtTest, AnEntryOfTheDirectoryGetsSetListedAndRemoved) {
  using namespace platform::fs;
  SCOPED_TRACE(nameOf(GetParam()));
  const std::string value("v\0w", 3);
  EXPECT_EQ(outcome(setAttributeAt(dir.get(), "file", "user.a", value.data(), value.size(), 0)),
            outcome(expected(0)));
  // Without a route nothing was stored, so the remaining calls are checked for the same error here
  // and the rest of the test, which needs the value, is left out.
  if (GetParam() == Route::neither) {
    std::size_t length = 0;
    EXPECT_EQ(outcome(getAttributeAt(dir.get(), "file", "user.a", nullptr, 0, length)),
              outcome(platform::core::kNeedsProc));
    EXPECT_EQ(outcome(listAttributesAt(dir.get(), "file", nullptr, 0, length)),
              outcome(platform::core::kNeedsProc));
    EXPECT_EQ(outcome(removeAttributeAt(dir.get(), "file", "user.a")),
              outcome(platform::core::kNeedsProc));
    EXPECT_EQ(getXattr(tmp / "file", "user.a"), std::nullopt);
    return;
  }
  EXPECT_EQ(getXattr(tmp / "file", "user.a"), value);

  // The length comes back through this argument because the return value is taken by the error.
  std::size_t length = 0;
  ASSERT_EQ(outcome(getAttributeAt(dir.get(), "file", "user.a", nullptr, 0, length)), outcome(0));
  EXPECT_EQ(length, value.size());
  char small[2];
  EXPECT_EQ(outcome(getAttributeAt(dir.get(), "file", "user.a", small, sizeof small, length)),
            outcome(ERANGE));
  char read[8];
  ASSERT_EQ(outcome(getAttributeAt(dir.get(), "file", "user.a", read, sizeof read, length)),
            outcome(0));
  EXPECT_EQ(std::string(read, length), value);

  ASSERT_EQ(outcome(listAttributesAt(dir.get(), "file", nullptr, 0, length)), outcome(0));
  // sizeof counts the closing NUL, so the list needs at least 7 bytes. It may be longer, as the
  // system can put attributes of its own on a new file.
  EXPECT_GE(length, sizeof "user.a");
  std::string list(length, '\0');
  ASSERT_EQ(outcome(listAttributesAt(dir.get(), "file", list.data(), list.size(), length)),
            outcome(0));
  // The NUL is part of what is searched for: without it, a longer name such as "user.ab" would
  // match too.
  EXPECT_NE(list.substr(0, length).find(std::string("user.a\0", 7)), std::string::npos);

  // The leading :: picks the constant from sys/xattr.h, because the using directive above also
  // makes platform::fs::XATTR_CREATE visible.
  EXPECT_EQ(outcome(setAttributeAt(dir.get(), "file", "user.a", "n", 1, ::XATTR_CREATE)),
            outcome(EEXIST));
  ASSERT_EQ(outcome(removeAttributeAt(dir.get(), "file", "user.a")), outcome(0));
  EXPECT_EQ(getXattr(tmp / "file", "user.a"), std::nullopt);
  EXPECT_EQ(outcome(removeAttributeAt(dir.get(), "file", "user.a")), outcome(ENOATTR));
  EXPECT_EQ(outcome(getAttributeAt(dir.get(), "file", "user.a", nullptr, 0, length)),
            outcome(ENOATTR));
  EXPECT_EQ(outcome(getAttributeAt(dir.get(), "missing", "user.a", nullptr, 0, length)),
            outcome(ENOENT));
}

// A link is the entry itself: its target is neither read nor written.
TEST_P(AttributeAtTest, ALinkIsNeverFollowed) {
  using namespace platform::fs;
  SCOPED_TRACE(nameOf(GetParam()));
  // Gives the target an attribute that the link lacks, so following the link would show up as a
  // successful read or removal below.
  setXattr(tmp / "file", "user.target", "t");
  std::size_t length = 0;
  EXPECT_EQ(outcome(getAttributeAt(dir.get(), "link", "user.target", nullptr, 0, length)),
            outcome(expected(ENOATTR)));
  // Linux keeps no user attributes on links.
  EXPECT_EQ(outcome(setAttributeAt(dir.get(), "link", "user.on-link", "l", 1, 0)),
            outcome(expected(EPERM)));
  EXPECT_EQ(outcome(removeAttributeAt(dir.get(), "link", "user.target")), outcome(expected(EPERM)));
  EXPECT_EQ(getXattr(tmp / "file", "user.target"), "t");

  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  // User attributes can't exist on a link, so a successful write to the link itself can only be
  // shown with a trusted one.
  ASSERT_EQ(outcome(setAttributeAt(dir.get(), "link", "trusted.mark", "m", 1, 0)),
            outcome(expected(0)));
  if (GetParam() == Route::neither) return;
  EXPECT_EQ(getXattr(tmp / "link", "trusted.mark"), "m");
  EXPECT_EQ(getXattr(tmp / "file", "trusted.mark"), std::nullopt);
  std::string list(64, '\0');
  ASSERT_EQ(outcome(listAttributesAt(dir.get(), "link", list.data(), list.size(), length)),
            outcome(0));
  // The buffer is larger than the list, so only the first `length` bytes are searched.
  EXPECT_NE(list.substr(0, length).find("trusted.mark"), std::string::npos);
  ASSERT_EQ(outcome(removeAttributeAt(dir.get(), "link", "trusted.mark")), outcome(0));
  EXPECT_EQ(getXattr(tmp / "link", "trusted.mark"), std::nullopt);
}

// With an empty name: the object open at the descriptor itself, which an
// O_PATH descriptor is (the f*xattr calls refuse it), reached through /proc
// by every route.
TEST_P(AttributeAtTest, AnEmptyNameIsTheObjectOpenAtTheDescriptor) {
  using namespace platform::fs;
  SCOPED_TRACE(nameOf(GetParam()));
  const platform::core::Fd file(::open((tmp / "file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(file);
  // The descriptor was opened before the rename and stays with the moved file, while a new file
  // takes over the old name. An implementation that went back to the path would write to the wrong
  // one.
  ASSERT_EQ(::rename((tmp / "file").c_str(), (tmp / "moved").c_str()), 0);
  writeFile(tmp / "file", "the path's");  // what the old path names now
  const int error = setAttributeAt(file.get(), "", "user.self", "s", 1, 0);
  if (GetParam() == Route::neither) {
    EXPECT_EQ(outcome(error), outcome(platform::core::kNeedsProc));
    return;
  }
  ASSERT_EQ(outcome(error), outcome(0));
  EXPECT_EQ(getXattr(tmp / "moved", "user.self"), "s");
  EXPECT_EQ(getXattr(tmp / "file", "user.self"), std::nullopt);
  std::size_t length = 0;
  EXPECT_EQ(outcome(getAttributeAt(file.get(), "", "user.self", nullptr, 0, length)), outcome(0));
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(outcome(removeAttributeAt(file.get(), "", "user.self")), outcome(0));
  EXPECT_EQ(getXattr(tmp / "moved", "user.self"), std::nullopt);
}

// The mode of an entry that can't be opened (a FIFO here), and of the
// object open at an O_PATH descriptor: set by every route that has a way;
// a link has none of its own and is refused before any route is asked.
TEST_P(AttributeAtTest, TheModeOfAnEntryOrOfTheObjectIsSetAndALinkRefused) {
  using namespace platform::fs;
  SCOPED_TRACE(nameOf(GetParam()));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  // Sets a known starting mode whatever the umask was, since the route without a way must leave
  // exactly 0644 behind.
  ASSERT_EQ(::chmod((tmp / "file").c_str(), 0644), 0);
  const platform::core::Fd file(::open((tmp / "file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(file);
  // Uses lstat, so the mode is that of the entry itself, and keeps the set-user-ID, set-group-ID
  // and sticky bits, which the 04710 below needs.
  const auto modeOf = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp / name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(outcome(changeModeAt(dir.get(), "fifo", 04710)), outcome(expected(0)));
  EXPECT_EQ(modeOf("fifo"), GetParam() == Route::neither ? 0644u : 04710u);
  EXPECT_EQ(outcome(changeModeAt(file.get(), "", 0600)), outcome(expected(0)));
  EXPECT_EQ(modeOf("file"), GetParam() == Route::neither ? 0644u : 0600u);
  // Not wrapped in expected(): the refusal of a link, like the ENOENT for a missing entry further
  // down, is the same even where no route is left.
  EXPECT_EQ(outcome(changeModeAt(dir.get(), "link", 0700)), outcome(EOPNOTSUPP));
  // O_PATH together with O_NOFOLLOW opens the link itself; without O_NOFOLLOW this would be a
  // descriptor of the file.
  const platform::core::Fd link(::open((tmp / "link").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(link);
  EXPECT_EQ(outcome(changeModeAt(link.get(), "", 0700)), outcome(EOPNOTSUPP));
  EXPECT_EQ(outcome(changeModeAt(dir.get(), "missing", 0700)), outcome(ENOENT));
  // Had either change to the link reached its target, the file would now have mode 0700.
  EXPECT_EQ(modeOf("file"), GetParam() == Route::neither ? 0644u : 0600u);
}

INSTANTIATE_TEST_SUITE_P(Routes, AttributeAtTest,
                         ::testing::Values(Route::kernelCalls, Route::procFallback, Route::neither),
                         [](const ::testing::TestParamInfo<Route>& param) {
                           return std::string(kRouteNames[static_cast<int>(param.param)].test);
                         });

// Under a filter that answers the *xattrat calls and fchmodat2 with EPERM
// (as a container profile may answer calls newer than its list), each is
// asked once more through /proc, whose answer stands: the kernel's own
// refusal (a user attribute on a link) comes back the same. Without /proc
// the EPERM stands.
TEST(AttributeAtFilterTest, AnEpermIsAskedAgainThroughProcWhoseAnswerStands) {
  if (const auto why = testing_support::attributeAtCallsMissing()) GTEST_SKIP() << *why;
  if (const auto why = testing_support::syscallFilterUnavailable()) GTEST_SKIP() << *why;
  using namespace platform::fs;
  TempDir tmp;
  writeFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("file", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    // The pass with /proc leaves the FIFO at 0600, so it is set back; otherwise the second pass
    // could not show that its mode stayed unchanged.
    ASSERT_EQ(::chmod((tmp / "fifo").c_str(), 0644), 0);
    // The body returns its number of failed rows, which arrives here as the status. It reports on
    // standard error because GoogleTest failures recorded in a child process would not reach the
    // parent.
    const int status = testing_support::inChildUnderSyscallFilter(EPERM, [&] {
      std::optional<platform::core::ProcRootForTesting> noProc;
      // Held outside the condition so that the override lasts for all the calls in the table.
      if (!proc) noProc.emplace(tmp / "no-proc");
      const platform::core::Fd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      std::size_t length = 0;
      // The calls run while the table is being initialised, in the order of its rows, as a braced
      // list guarantees. The attribute is thus set before it is read and listed, and removed last.
      const struct {
        const char* call;
        int error;
        int expected;
      } rows[] = {
          {"setxattrat on a file", setAttributeAt(dir.get(), "file", "user.a", "v", 1, 0), 0},
          {"getxattrat on a file", getAttributeAt(dir.get(), "file", "user.a", nullptr, 0, length),
           0},
          {"listxattrat on a file", listAttributesAt(dir.get(), "file", nullptr, 0, length), 0},
          {"removexattrat on a file", removeAttributeAt(dir.get(), "file", "user.a"), 0},
          {"setxattrat on a link", setAttributeAt(dir.get(), "link", "user.a", "v", 1, 0), EPERM},
          {"fchmodat2 on a FIFO", changeModeAt(dir.get(), "fifo", 0600), 0},
      };
      int failed = 0;
      for (const auto& row : rows) {
        // `row.expected` is the answer with /proc. Without it, a row that expects 0 gets the
        // filter's EPERM instead, while the link's row expects EPERM either way.
        const int expected = proc || row.expected != 0 ? row.expected : EPERM;
        if (row.error != expected) {
          std::fprintf(stderr, "%s: %s, expected %s\n", row.call, outcome(row.error).c_str(),
                       outcome(expected).c_str());
          ++failed;
        }
      }
      return failed;
    });
    EXPECT_EQ(status, 0) << "rows that failed (see standard error)";
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "fifo").c_str(), &st), 0);
    // Checked from the parent on the file system itself: the mode changed only in the pass that
    // had /proc to fall back on.
    EXPECT_EQ(st.st_mode & 0777, proc ? 0600u : 0644u);
  }
}

}  // namespace
