#include "fs/xattr.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/support.h"

namespace {

using testing_support::getXattr;
using testing_support::TempDir;
using testing_support::writeFile;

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
  const std::string value("bin\0ary\xff", 8);
  ASSERT_EQ(
      platform::fs::setxattr(path.c_str(), "installer-data", value.data(), value.size(), 0, 0), 0);
  EXPECT_EQ(getXattr(path, "user.installer-data"), value);

  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "installer-data", nullptr, 0, 0, 0),
            static_cast<ssize_t>(value.size()));
  std::string read(value.size(), '\0');
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "installer-data", read.data(), read.size(), 0, 0),
            static_cast<ssize_t>(value.size()));
  EXPECT_EQ(read, value);
  char small[3];
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "installer-data", small, sizeof small, 0, 0), -1);
  EXPECT_EQ(errno, ERANGE);

  // An empty value is a value.
  ASSERT_EQ(platform::fs::setxattr(path.c_str(), "empty", "", 0, 0, 0), 0);
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "empty", nullptr, 0, 0, 0), 0);

  ASSERT_EQ(platform::fs::removexattr(path.c_str(), "installer-data", 0), 0);
  EXPECT_EQ(getXattr(path, "user.installer-data"), std::nullopt);
}

TEST(XattrTest, MissingAttributeIsEnoattr) {
  TempDir tmp;
  const std::string path = tmp / "file";
  writeFile(path, "x");
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "com.apple.quarantine", nullptr, 0, 0, 0), -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
  EXPECT_EQ(platform::fs::removexattr(path.c_str(), "com.apple.quarantine", 0), -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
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
  EXPECT_EQ(platform::fs::getxattr(path.c_str(), "a", buffer, sizeof buffer, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::fs::setxattr(path.c_str(), "a", "v", 1, 4096, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::fs::setxattr(path.c_str(), "a", "v", 1, 0, 0x0100), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::fs::removexattr(path.c_str(), "a", 0x0100), -1);
  EXPECT_EQ(errno, EINVAL);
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
  EXPECT_EQ(platform::fs::getxattr(link.c_str(), "via-link", nullptr, 0, 0, 0), 1);

  // On the link itself: Linux keeps no user attributes on links.
  EXPECT_EQ(
      platform::fs::getxattr(link.c_str(), "via-link", nullptr, 0, 0, platform::fs::XATTR_NOFOLLOW),
      -1);
  EXPECT_EQ(errno, platform::fs::ENOATTR);
  EXPECT_EQ(
      platform::fs::setxattr(link.c_str(), "on-link", "l", 1, 0, platform::fs::XATTR_NOFOLLOW), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(platform::fs::removexattr(link.c_str(), "via-link", platform::fs::XATTR_NOFOLLOW), -1);
  EXPECT_EQ(getXattr(target, "user.via-link"), "t");
  ASSERT_EQ(platform::fs::removexattr(link.c_str(), "via-link", 0), 0);
  EXPECT_EQ(getXattr(target, "user.via-link"), std::nullopt);

  // A name with a namespace reaches the link itself (trusted.* needs root).
  if (auto why = testing_support::missingRootPowers()) GTEST_SKIP() << *why;
  ASSERT_EQ(
      platform::fs::setxattr(link.c_str(), "trusted.mark", "m", 1, 0, platform::fs::XATTR_NOFOLLOW),
      0);
  EXPECT_EQ(getXattr(link, "trusted.mark"), "m");
  EXPECT_EQ(platform::fs::getxattr(link.c_str(), "trusted.mark", nullptr, 0, 0, 0), -1)
      << "options 0 read the target";
}

}  // namespace
