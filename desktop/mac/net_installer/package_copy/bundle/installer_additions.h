// Queries on bundles and on the tool's own bundle.
#ifndef PACKAGE_COPY_BUNDLE_INSTALLER_ADDITIONS_H_
#define PACKAGE_COPY_BUNDLE_INSTALLER_ADDITIONS_H_

#include <optional>
#include <string>

#include "core/data.h"
#include "plist/property_list.h"

namespace package_copy::TalvoInstallerAdditions {

// The identifier of the bundle at `path`; absent when no bundle opens
// there or it has none.
std::optional<std::string> bundleIdentifierForPath(const std::string& path);

// The value stored under "CFBundleShortVersionString" in the information
// dictionary of the bundle at `path`, whatever its type; absent when no
// bundle opens there or the key is missing.
std::optional<platform::plist::PropertyValue> bundleShortVersionForPath(const std::string& path);

// The value of the extended attribute `name` of the tool's own bundle (a
// link at its path is followed). Absent when it can't be read, when its
// size doesn't fit a signed 32-bit count, or when its size changes between
// the size query and the read. The value is read into one block of exactly
// its size, which the returned Data adopts.
std::optional<platform::core::Data> readExtendedAttribute(const std::string& name);

}  // namespace package_copy::TalvoInstallerAdditions

#endif  // PACKAGE_COPY_BUNDLE_INSTALLER_ADDITIONS_H_
