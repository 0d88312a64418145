#include "bundle/installer_additions.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "foundation/bundle.h"
#include "foundation/strings.h"
#include "fs/xattr.h"

namespace package_copy::TalvoInstallerAdditions {

std::optional<std::string> bundleIdentifierForPath(const std::string& path) {
  const auto bundle = platform::Bundle::bundleWithPath(path);
  if (!bundle) return std::nullopt;
  return bundle->bundleIdentifier();
}

std::optional<platform::PropertyValue> bundleShortVersionForPath(const std::string& path) {
  const auto bundle = platform::Bundle::bundleWithPath(path);
  if (!bundle) return std::nullopt;
  return bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
}

std::optional<platform::Data> readExtendedAttribute(const std::string& name) {
  const auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  const std::string path = platform::fileSystemRepresentation(bundle->bundlePath());

  const ssize_t size = platform::getxattr(path.c_str(), name.c_str(), nullptr, 0, 0, 0);
  // The value's size is carried as a signed 32-bit count.
  if (size < 0 || size > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  const auto count = static_cast<std::size_t>(size);

  // malloc(0) may give null or a unique pointer; either is a valid empty block.
  void* block = std::malloc(count);
  if (block == nullptr && count != 0) return std::nullopt;

  const ssize_t read = platform::getxattr(path.c_str(), name.c_str(), block, count, 0, 0);
  if (read != size) {
    std::free(block);
    return std::nullopt;
  }
  return platform::Data::dataWithBytesNoCopy(block, count);
}

}  // namespace package_copy::TalvoInstallerAdditions
