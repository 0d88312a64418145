/*
 * Answers questions about bundles without keeping state between calls, turning a bundle that won't
 * open into an absent result. The attribute query works in two steps, asking for the size and then
 * reading into a block of that size.
 */
#include "bundle/installer_additions.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/strings.h"
#include "foundation/bundle.h"
#include "fs/xattr.h"

namespace package_copy::TalvoInstallerAdditions {

std::optional<std::string> bundleIdentifierForPath(const std::string& path) {
  const auto bundle = platform::foundation::Bundle::bundleWithPath(path);
  if (!bundle) return std::nullopt;
  return bundle->bundleIdentifier();
}

std::optional<platform::plist::PropertyValue> bundleShortVersionForPath(const std::string& path) {
  const auto bundle = platform::foundation::Bundle::bundleWithPath(path);
  if (!bundle) return std::nullopt;
  return bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
}

std::optional<platform::core::Data> readExtendedAttribute(const std::string& name) {
  const auto bundle = platform::foundation::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  const std::string path = platform::core::fileSystemRepresentation(bundle->bundlePath());

  const ssize_t size = platform::fs::getxattr(path.c_str(), name.c_str(), nullptr, 0, 0, 0);
  // The value's size is carried as a signed 32-bit count.
  if (size < 0 || size > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  // The range check comes first because a failed call's -1 would become a huge count here.
  const auto count = static_cast<std::size_t>(size);

  // malloc(0) may give null or a unique pointer; either is a valid empty block.
  void* block = std::malloc(count);
  if (block == nullptr && count != 0) return std::nullopt;

  const ssize_t read = platform::fs::getxattr(path.c_str(), name.c_str(), block, count, 0, 0);
  // With 12 bytes expected, a value grown to 20 fails with -1 and one shrunk to 8 returns 8, so
  // neither passes. A rewrite of equal length goes unnoticed.
  if (read != size) {
    std::free(block);
    return std::nullopt;
  }
  // Ownership of the block passes on here, so only the earlier exit frees it.
  return platform::core::Data::dataWithBytesNoCopy(block, count);
}

}  // namespace package_copy::TalvoInstallerAdditions
