// Bundles: a directory with an information dictionary.
#ifndef PACKAGE_COPY_PLATFORM_BUNDLE_H_
#define PACKAGE_COPY_PLATFORM_BUNDLE_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/property_list.h"

namespace platform {

class Bundle {
 public:
  // The bundle at `path`: present when `path` is an existing directory (a
  // link to one is followed), absent otherwise. Its information dictionary
  // is read once, from the first of Contents/Info.plist,
  // Resources/Info.plist and Info.plist that exists; a missing, unreadable,
  // malformed or non-dictionary file gives an empty dictionary.
  static std::optional<Bundle> bundleWithPath(const std::string& path);

  // The running executable's own bundle: the directory holding
  // /proc/self/exe (links resolved), or <X> when that directory is
  // <X>/Contents/MacOS. Absent only when /proc/self/exe can't be read.
  static std::optional<Bundle> mainBundle();

  const std::string& bundlePath() const { return path_; }

  // CFBundleIdentifier when it is a string; absent otherwise.
  std::optional<std::string> bundleIdentifier() const;

  // The information dictionary's value under `key`, whatever its type;
  // absent when the key is missing.
  std::optional<PropertyValue> objectForInfoDictionaryKey(std::string_view key) const;

 private:
  Bundle(std::string path, PropertyDictionary info);
  std::string path_;
  PropertyDictionary info_;
};

}  // namespace platform

#endif  // PACKAGE_COPY_PLATFORM_BUNDLE_H_
