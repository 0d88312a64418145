// Bundle queries and the attribute read from the tool's own bundle.
#include "bundle/installer_additions.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <variant>

#include <string>

#include <gtest/gtest.h>

#include "foundation/bundle.h"
#include "support/support.h"

namespace {

namespace additions = package_copy::TalvoInstallerAdditions;
using testing_support::makeBundle;
using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(BundleQueries, IdentifierAndShortVersion) {
  TempDir dir;
  makeBundle(dir / "With.app", "com.example.with");
  makeDirs(dir / "Empty.app");
  // A readable plist without the version key, so that a missing key is tested apart from a missing
  // plist.
  writeFile(dir / "NoVersion.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>x</string></dict></plist>");
  writeFile(dir / "IntVersion.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><integer>7</integer></dict></plist>");

  EXPECT_EQ(additions::bundleIdentifierForPath(dir / "With.app"), "com.example.with");
  EXPECT_EQ(additions::bundleIdentifierForPath(dir / "Missing.app"), std::nullopt);
  // The directory exists but holds no Info.plist; the answer is the same as for a path that
  // doesn't exist.
  EXPECT_EQ(additions::bundleIdentifierForPath(dir / "Empty.app"), std::nullopt);

  const auto version = additions::bundleShortVersionForPath(dir / "With.app");
  ASSERT_TRUE(version);
  ASSERT_NE(version->asString(), nullptr);
  EXPECT_EQ(*version->asString(), "1.0");
  EXPECT_FALSE(additions::bundleShortVersionForPath(dir / "NoVersion.app"));
  EXPECT_FALSE(additions::bundleShortVersionForPath(dir / "Missing.app"));
  // Handed back unchanged, whatever its type.
  const auto number = additions::bundleShortVersionForPath(dir / "IntVersion.app");
  ASSERT_TRUE(number);
  // std::get throws if the value holds another type, so this line checks the type as well as the
  // number.
  EXPECT_EQ(std::get<std::int64_t>(number->value), 7);
}

// The test binary's own directory is its main bundle; each test uses an
// attribute name of its own, since other test binaries share the directory.
class OwnBundleAttribute : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bundle = platform::foundation::Bundle::mainBundle();
    ASSERT_TRUE(bundle);
    path_ = bundle->bundlePath();
    // The process id keeps test binaries that run at the same time apart. Tests within one process
    // share the name, which is why each one has to clean up.
    name_ = "package_copy_test_" + std::to_string(::getpid());
  }
  // The result is ignored: a test that set nothing has nothing to remove.
  void TearDown() override { ::removexattr(path_.c_str(), ("user." + name_).c_str()); }

  // Adds the user. prefix that readExtendedAttribute is not given: the reader takes the bare name.
  void set(const std::string& value) { testing_support::setXattr(path_, "user." + name_, value); }

  std::string path_;
  std::string name_;
};

TEST_F(OwnBundleAttribute, MissingAttributeIsAbsent) {
  EXPECT_FALSE(additions::readExtendedAttribute(name_));
}

TEST_F(OwnBundleAttribute, ValuesComeBackWhole) {
  // Lengths 0, 4 and 2000. The second value has a NUL inside and one at its end, so a reader that
  // measured it as a C string would return one byte instead of four.
  const std::string values[] = {std::string(), std::string("a\0b\0", 4), std::string(2000, 'x')};
  for (const auto& value : values) {
    SCOPED_TRACE(value.size());
    set(value);
    const auto data = additions::readExtendedAttribute(name_);
    ASSERT_TRUE(data) << "an empty value is data of length 0, not absent";
    EXPECT_EQ(data->view(), value);
  }
}

}  // namespace
