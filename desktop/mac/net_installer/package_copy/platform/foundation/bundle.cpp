#include "foundation/bundle.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/memory.h"
#include "core/result.h"
#include "core/strings.h"

namespace platform::foundation {

namespace {

// Whether anything stands at `path` of the directory `dir` (AT_FDCWD:
// the working directory), links followed. A failure other than "no such
// entry" (a loop of links, a denied search) counts as present: the entry
// is there, only unusable. A failure for want of a resource tells
// nothing: it is the answer's error.
core::Result<bool> entryExists(int dir, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, 0) == 0) return true;
  const core::SystemError error = core::SystemError::last();
  if (error.isResourceShortage()) return error;
  return error.errnum != ENOENT && error.errnum != ENOTDIR;
}

// The information dictionary of the bundle at `bundlePath` of the
// directory `dir` (AT_FDCWD: the working directory; an empty path: `dir`
// is the bundle); empty when there is none, or the error of a read that
// failed for want of a resource.
core::Result<plist::PropertyDictionary> readInfoDictionary(int dir, const std::string& bundlePath) {
  for (const char* location : kInfoPlistLocations) {
    const std::string path = bundlePath.empty()
                                 ? std::string(location)
                                 : core::stringByAppendingPathComponent(bundlePath, location);
    const core::Result<bool> exists = entryExists(dir, path);
    if (!exists) return exists.error();
    if (!*exists) continue;
    core::Result<plist::PropertyValue> root = plist::propertyListFromFileAt(dir, path);
    if (!root) {
      if (root.error().isResourceShortage()) return std::move(root).error();
      return plist::PropertyDictionary{};
    }
    auto* dictionary = std::get_if<std::shared_ptr<plist::PropertyDictionary>>(&root->value);
    if (dictionary == nullptr || !*dictionary) return plist::PropertyDictionary{};
    // The parser's tree is ours alone: take the dictionary rather than copy it.
    return std::move(**dictionary);
  }
  return plist::PropertyDictionary{};
}

// The target of /proc/self/exe.
std::optional<std::string> procExecutablePath() {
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

// The path execve(2) was given for this program (AT_EXECFN, which the
// kernel copies onto the new stack), made absolute against the working
// directory, which the tool never changes, so it is the one the run
// started in, and every link resolved. It is the word of whoever started
// the run, as argv[0] is: that caller chose the arguments already,
// installer data included, so the bundle it leads to tells nothing the
// caller could not have said in the third argument. Absent when there is
// none or it no longer resolves (a program run from a descriptor,
// /dev/fd/N, needs /proc for that).
std::optional<std::string> execedPath() {
  const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (given == nullptr || *given == '\0') return std::nullopt;
  const core::MallocPtr<char> resolved{::realpath(given, nullptr)};
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The running executable's path: /proc/self/exe's target, else the path
// it was started by.
std::optional<std::string> executablePath() {
  if (auto path = procExecutablePath()) return path;
  return execedPath();
}

}  // namespace

Bundle::Bundle(std::string path, plist::PropertyDictionary info)
    : path_(std::move(path)), info_(std::move(info)) {}

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
  BundleLookup lookup = lookUp(path);
  if (!lookup) return std::nullopt;
  return std::move(lookup).value();
}

// The answer for the object that `status` (of the status call) and `st`
// describe, its dictionary read at `relative` of `dir` (see
// readInfoDictionary), the bundle named `path`.
BundleLookup Bundle::lookUpWith(core::Status status, const struct stat& st, int dir,
                                const std::string& relative, const std::string& path) {
  try {
    if (!status) {
      if (!status.error().isResourceShortage()) return std::optional<Bundle>();
      return std::move(status).error();
    }
    if (!S_ISDIR(st.st_mode)) return std::optional<Bundle>();
    core::Result<plist::PropertyDictionary> info = readInfoDictionary(dir, relative);
    if (!info) return std::move(info).error();
    return std::optional(Bundle(path, std::move(info).value()));
  } catch (const std::bad_alloc&) {
    // A lookup is an answer of its own, asked of either bundle: memory that
    // runs short while it is made tells nothing of the bundle.
    return core::SystemError{ENOMEM};
  }
}

BundleLookup Bundle::lookUp(const std::string& path) {
  if (path.empty()) return std::optional<Bundle>();
  struct stat st {};
  const core::Status status =
      ::stat(path.c_str(), &st) == 0 ? core::Status() : core::SystemError::last();
  return lookUpWith(status, st, AT_FDCWD, path, path);
}

BundleLookup Bundle::lookUpAt(int dir, const std::string& path) {
  struct stat st {};
  const core::Status status = ::fstat(dir, &st) == 0 ? core::Status() : core::SystemError::last();
  return lookUpWith(status, st, dir, "", path);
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

std::optional<plist::PropertyValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string mainBundlePathForExecutable(std::string_view executablePath) {
  const std::string directory = core::stringByDeletingLastPathComponent(executablePath);
  if (core::lastPathComponent(directory) != "MacOS") return directory;
  const std::string contents = core::stringByDeletingLastPathComponent(directory);
  if (core::lastPathComponent(contents) != "Contents") return directory;
  return core::stringByDeletingLastPathComponent(contents);
}

}  // namespace platform::foundation
