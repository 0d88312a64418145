// Bundles: a directory with an information dictionary.
#ifndef PACKAGE_COPY_PLATFORM_FOUNDATION_BUNDLE_H_
#define PACKAGE_COPY_PLATFORM_FOUNDATION_BUNDLE_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "plist/property_list.h"

struct stat;

namespace platform::foundation {

class Bundle;

// What a lookup of a bundle tells: the bundle, none (nothing there, or no
// directory), or the error that kept it from being told.
using BundleLookup = core::Result<std::optional<Bundle>>;

// Where a bundle's information dictionary is looked for, relative to the
// bundle, in the order of the lookup.
inline constexpr const char* kInfoPlistLocations[] = {"Contents/Info.plist", "Resources/Info.plist",
                                                      "Info.plist"};

class Bundle {
 public:
  // The bundle at `path`: present when `path` is an existing directory (a
  // link to one is followed), absent otherwise. Its information dictionary
  // is read once, from the first of Contents/Info.plist,
  // Resources/Info.plist and Info.plist that exists; a missing, unreadable,
  // malformed or non-dictionary file gives an empty dictionary. A file
  // "exists" when something stands at its path, links followed (a dangling
  // link does not); one that exists but can't be used does not pass the
  // lookup on to the next. bundlePath() is `path` as given.
  static std::optional<Bundle> bundleWithPath(const std::string& path);

  // bundleWithPath's answer, or why it could not be told: when `path`
  // could not be examined, or an information dictionary that exists could
  // not be read, for want of a resource (memory, descriptors, an I/O
  // error: SystemError::isResourceShortage), the lookup is that error (naming no
  // path). Never throws: a failed allocation is ENOMEM.
  static BundleLookup lookUp(const std::string& path);

  // lookUp's answer for the directory open at `dir` (any descriptor of it,
  // O_PATH will do): that very directory, whatever its path leads to now,
  // its information dictionary read relative to the descriptor, so no path
  // of it is looked up (nor /proc needed). bundlePath() is `path`, which
  // only names it. A descriptor of anything else opens no bundle.
  static BundleLookup lookUpAt(int dir, const std::string& path);

  // The running executable's own bundle: the bundle at
  // mainBundlePathForExecutable of /proc/self/exe's target (the kernel's
  // path of the executable, every link resolved); where that can't be read
  // (no /proc), of the path the program was started by (getauxval's
  // AT_EXECFN: what execve(2) was given, the caller's word as argv[0] is)
  // made absolute against the working directory and resolved. Absent when
  // neither gives a path or that directory no longer exists. Not cached:
  // each call looks again.
  static std::optional<Bundle> mainBundle();

  const std::string& bundlePath() const { return path_; }

  // The information dictionary as read; empty when there is none.
  const plist::PropertyDictionary& infoDictionary() const { return info_; }

  // CFBundleIdentifier when it is a string; absent otherwise.
  std::optional<std::string> bundleIdentifier() const;

  // The information dictionary's value under `key`, whatever its type;
  // absent when the key is missing.
  std::optional<plist::PropertyValue> objectForInfoDictionaryKey(std::string_view key) const;

 private:
  Bundle(std::string path, plist::PropertyDictionary info);
  static BundleLookup lookUpWith(core::Status status, const struct stat& st, int dir,
                                 const std::string& relative, const std::string& path);
  std::string path_;
  plist::PropertyDictionary info_;
};

// The bundle directory of the executable at `executablePath` (an absolute
// path): the directory that holds it, or <X> when that directory is
// <X>/Contents/MacOS, the layout of an application bundle.
//   "/opt/tool/bin/package_copy" -> "/opt/tool/bin"
//   "/Applications/A.app/Contents/MacOS/package_copy" -> "/Applications/A.app"
std::string mainBundlePathForExecutable(std::string_view executablePath);

}  // namespace platform::foundation

#endif  // PACKAGE_COPY_PLATFORM_FOUNDATION_BUNDLE_H_
