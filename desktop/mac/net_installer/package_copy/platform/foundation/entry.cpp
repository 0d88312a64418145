#include "foundation/entry.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace platform {

namespace {

constexpr int kPathFlags = O_PATH | O_CLOEXEC;

// Whether `error` from resolving a component means that nothing at or
// beneath it can be reached by the path.
bool unreachable(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP;
}

// The non-empty components of `path`, "." left out.
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> components;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view component(path.data() + at, end - at);
    if (!component.empty() && component != ".") components.emplace_back(component);
    at = end + 1;
  }
  return components;
}

}  // namespace

int OpenedEntry::open(const std::string& path, OpenedEntry& entry) {
  if (path.empty()) return ENOENT;
  Fd fd(::open(path.c_str(), kPathFlags));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  entry.path_ = "/proc/self/fd/" + std::to_string(fd.get());
  entry.status_ = st;
  entry.fd_ = std::move(fd);
  return 0;
}

int directoryAncestry(int dir, std::vector<FileIdentity>& identities) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return errno;
  identities.push_back(FileIdentity::of(st));
  Fd current;
  int at = dir;
  for (;;) {
    Fd parent(::openat(at, "..", kPathFlags | O_DIRECTORY));
    if (!parent) return errno;
    if (::fstat(parent.get(), &st) != 0) return errno;
    // The root is its own "..".
    if (FileIdentity::of(st) == identities.back()) return 0;
    identities.push_back(FileIdentity::of(st));
    current = std::move(parent);
    at = current.get();
  }
}

int pathAncestry(const std::string& path, PathAncestry& out) {
  out = PathAncestry{};
  const std::vector<std::string> components = componentsOf(path);
  Fd dir(::open(!path.empty() && path.front() == '/' ? "/" : ".", kPathFlags | O_DIRECTORY));
  if (!dir) return errno;
  // Every component but the last must be a directory on the way; the
  // last is the object itself.
  bool reached = true;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    Fd next(::openat(dir.get(), components[i].c_str(), kPathFlags | O_DIRECTORY));
    if (!next) {
      if (!unreachable(errno)) return errno;
      reached = false;
      break;
    }
    dir = std::move(next);
  }
  if (reached && !components.empty()) {
    Fd self(::openat(dir.get(), components.back().c_str(), kPathFlags));
    struct stat st {};
    if (self && ::fstat(self.get(), &st) == 0) {
      out.self = FileIdentity::of(st);
    } else if (!unreachable(errno)) {
      return errno;
    }
  } else if (reached) {
    // "/" or ".": the directory is the object itself.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return errno;
    out.self = FileIdentity::of(st);
  }
  return directoryAncestry(dir.get(), out.ancestors);
}

}  // namespace platform
