#include "foundation/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "foundation/strings.h"

namespace platform {

namespace {

constexpr const char* kInfoPlistLocations[] = {"Contents/Info.plist", "Resources/Info.plist",
                                               "Info.plist"};

// Whether anything stands at `path`, links followed. A failure other than
// "no such entry" (a loop of links, a denied search) counts as present:
// the entry is there, only unusable.
bool entryExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

PropertyDictionary readInfoDictionary(const std::string& bundlePath) {
  for (const char* location : kInfoPlistLocations) {
    const std::string path = stringByAppendingPathComponent(bundlePath, location);
    if (!entryExists(path)) continue;
    std::optional<PropertyValue> root = readPropertyListFile(path);
    if (!root) return {};
    auto* dictionary = std::get_if<std::shared_ptr<PropertyDictionary>>(&root->value);
    if (dictionary == nullptr || !*dictionary) return {};
    // The parser's tree is ours alone: take the dictionary rather than copy it.
    return std::move(**dictionary);
  }
  return {};
}

// The target of /proc/self/exe.
std::optional<std::string> executablePath() {
  std::string buffer(256, '\0');
  while (buffer.size() <= 64 * 1024) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: try a larger buffer
  }
  return std::nullopt;
}

}  // namespace

Bundle::Bundle(std::string path, PropertyDictionary info)
    : path_(std::move(path)), info_(std::move(info)) {}

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Bundle(path, readInfoDictionary(path));
}

std::optional<Bundle> Bundle::mainBundle() {
  const auto executable = executablePath();
  if (!executable) return std::nullopt;
  return bundleWithPath(mainBundlePathForExecutable(*executable));
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const auto it = info_.find("CFBundleIdentifier");
  if (it == info_.end() || it->second.asString() == nullptr) return std::nullopt;
  return *it->second.asString();
}

std::optional<PropertyValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string mainBundlePathForExecutable(std::string_view executablePath) {
  const std::string directory = stringByDeletingLastPathComponent(executablePath);
  if (lastPathComponent(directory) != "MacOS") return directory;
  const std::string contents = stringByDeletingLastPathComponent(directory);
  if (lastPathComponent(contents) != "Contents") return directory;
  return stringByDeletingLastPathComponent(contents);
}

}  // namespace platform
