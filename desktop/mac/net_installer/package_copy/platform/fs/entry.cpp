#include "fs/entry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/memory.h"
#include "core/proc.h"
#include "fs/primitives.h"
#include "fs/xattr.h"

namespace platform::fs {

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

int placeOf(int fd, Place& place) noexcept {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID | STATX_INO, &stx) != 0)
    return errno;
  place.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  place.mountKnown = (stx.stx_mask & STATX_MNT_ID) != 0;
  place.mount = stx.stx_mnt_id;
  place.identity = {place.dev, static_cast<ino_t>(stx.stx_ino)};
  return 0;
}

bool otherMount(const Place& a, const Place& b) noexcept {
  return a.mountKnown && b.mountKnown ? a.mount != b.mount : a.dev != b.dev;
}

int OpenedEntry::adopt(int opened, std::string_view path, OpenedEntry& entry) {
  core::Fd fd(opened);
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  entry.status_ = st;
  entry.fd_ = std::move(fd);
  entry.path_ = path;
  return 0;
}

int OpenedEntry::open(const std::string& path, OpenedEntry& entry) {
  if (path.empty()) return ENOENT;
  return adopt(::open(path.c_str(), kPathFlags), path, entry);
}

int OpenedEntry::locate(Place& place) const {
  const core::MallocPtr<char> resolved{::realpath(path_.c_str(), nullptr)};
  if (!resolved) return errno;
  const SplitPath split = splitPath(resolved.get());
  core::Result<core::Fd> dir = openPathDirectory(split.parent.c_str());
  if (!dir) return dir.errnum();
  struct stat st {};
  if (const int error = statAt(dir->get(), split.name.c_str(), st)) return error;
  if (FileIdentity::of(st) != identity()) return ESTALE;
  place = Place{std::move(dir).value(), split.name, resolved.get()};
  return 0;
}

int OpenedEntry::openAt(int dir, const char* name, OpenedEntry& entry) {
  return adopt(::openat(dir, name, kPathFlags | O_NOFOLLOW), {}, entry);
}

namespace {

// A descriptor of the opened directory `entry` that the f*xattr calls
// take, or why there is none: EACCES for one that may not be read, EMFILE
// or ENFILE with no descriptor left, ENOTDIR for anything but a directory
// (all reached by the *at calls instead, which need none).
core::Result<core::Fd> readableDirectory(const OpenedEntry& entry) {
  if (!entry.isDirectory()) return core::SystemError{ENOTDIR};
  return core::adopted(::openat(entry.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool reachedByName(int error) {
  return error == EACCES || error == EMFILE || error == ENFILE || error == ENOTDIR;
}

// `call` (an fs/xattr.h *at call, with a directory and a name) on the
// object itself, an empty name of its descriptor; where that needs /proc
// and /proc is not mounted, on the entry it stands at now.
template <typename Call>
int reachObject(const OpenedEntry& entry, Call&& call) {
  const int error = call(entry.fd(), "");
  if (error != core::kNeedsProc) return error;
  OpenedEntry::Place place;
  if (const int located = entry.locate(place)) return located;
  return call(place.dir.get(), place.name.c_str());
}

}  // namespace

int OpenedEntry::attributeSize(const char* name, std::size_t& size) const {
  const std::string linuxName = linuxAttributeName(name);
  const core::Result<core::Fd> dir = readableDirectory(*this);
  if (!dir && !reachedByName(dir.errnum())) return dir.errnum();
  if (!dir) {
    return reachObject(*this, [&](int at, const char* entry) {
      return getAttributeAt(at, entry, linuxName.c_str(), nullptr, 0, size);
    });
  }
  const ssize_t n = ::fgetxattr(dir->get(), linuxName.c_str(), nullptr, 0);
  if (n < 0) return errno;
  size = static_cast<std::size_t>(n);
  return 0;
}

int OpenedEntry::removeAttribute(const char* name) const {
  const std::string linuxName = linuxAttributeName(name);
  const core::Result<core::Fd> dir = readableDirectory(*this);
  if (!dir && !reachedByName(dir.errnum())) return dir.errnum();
  if (!dir) {
    return reachObject(*this, [&](int at, const char* entry) {
      return removeAttributeAt(at, entry, linuxName.c_str());
    });
  }
  return ::fremovexattr(dir->get(), linuxName.c_str()) == 0 ? 0 : errno;
}

int OpenedEntry::setAttribute(const char* name, const void* value, std::size_t size) const {
  const std::string linuxName = linuxAttributeName(name);
  const core::Result<core::Fd> dir = readableDirectory(*this);
  if (!dir && !reachedByName(dir.errnum())) return dir.errnum();
  if (!dir) return setAttributeAt(fd(), "", linuxName.c_str(), value, size, 0);
  return ::fsetxattr(dir->get(), linuxName.c_str(), value, size, 0) == 0 ? 0 : errno;
}

int directoryAncestry(int dir, std::vector<FileIdentity>& identities, const DirectoryVisit& visit) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return errno;
  identities.push_back(FileIdentity::of(st));
  if (visit) {
    if (const int stop = visit(dir, identities.back())) return stop;
  }
  core::Fd current;
  int at = dir;
  for (;;) {
    core::Fd parent(::openat(at, "..", kPathFlags | O_DIRECTORY));
    if (!parent) return errno;
    if (::fstat(parent.get(), &st) != 0) return errno;
    // The root is its own "..".
    if (FileIdentity::of(st) == identities.back()) return 0;
    identities.push_back(FileIdentity::of(st));
    current = std::move(parent);
    at = current.get();
    if (visit) {
      if (const int stop = visit(at, identities.back())) return stop;
    }
  }
}

int liesWithinOnItsFileSystem(int inner, int outer, bool& within) {
  within = false;
  struct stat in {
  }, out{};
  if (::fstat(inner, &in) != 0 || ::fstat(outer, &out) != 0) return errno;
  if (in.st_dev != out.st_dev) return 0;
  const FileIdentity target = FileIdentity::of(out);
  if (FileIdentity::of(in) == target) {
    within = true;
    return 0;
  }
  // A handle holds at most MAX_HANDLE_SZ (128) bytes.
  union {
    file_handle handle;
    unsigned char bytes[sizeof(file_handle) + 128];
  } buffer{};
  buffer.handle.handle_bytes = 128;
  int mountId = 0;
  if (::name_to_handle_at(inner, "", &buffer.handle, &mountId, AT_EMPTY_PATH) != 0) return errno;
  // The mount is named by a descriptor that is more than O_PATH.
  const core::Fd mount(::openat(outer, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mount) return errno;
  core::Fd at(::open_by_handle_at(mount.get(), &buffer.handle, kPathFlags | O_DIRECTORY));
  if (!at) return errno;
  for (;;) {
    core::Fd parent(::openat(at.get(), "..", kPathFlags | O_DIRECTORY));
    // Climbing out of the part of the file system that outer's mount shows
    // (ENOENT): inner lies elsewhere, and so not inside outer, which that
    // part holds.
    if (!parent) return errno == ENOENT ? 0 : errno;
    struct stat st {};
    if (::fstat(parent.get(), &st) != 0) return errno;
    const FileIdentity up = FileIdentity::of(st);
    if (up == target) {
      within = true;
      return 0;
    }
    struct stat here {};
    if (::fstat(at.get(), &here) != 0) return errno;
    if (FileIdentity::of(here) == up) return 0;  // the file system's root
    at = std::move(parent);
  }
}

int pathAncestry(const std::string& path, PathAncestry& out, const DirectoryVisit& visit) {
  out = PathAncestry{};
  const std::vector<std::string> components = componentsOf(path);
  core::Fd dir(::open(!path.empty() && path.front() == '/' ? "/" : ".", kPathFlags | O_DIRECTORY));
  if (!dir) return errno;
  // The object is the last component, unless that is ".." (or there is
  // none): then it is the directory the walk ends in.
  const bool named = !components.empty() && components.back() != "..";
  const std::size_t way = named ? components.size() - 1 : components.size();
  // Directories still to be made below `dir` that the path has not
  // climbed out of again: a missing component will be a directory of its
  // own, so its ".." stands where it will be made.
  std::size_t toMake = 0;
  for (std::size_t i = 0; i < way; ++i) {
    const std::string& component = components[i];
    if (toMake > 0) {
      if (component == "..") {
        // Back in the directory the missing ones are to be made in: it and
        // those above are shown now, as the walk may go on above it.
        if (--toMake == 0 && visit && (named || i + 1 < way)) {
          std::vector<FileIdentity> maker;
          if (const int stop = directoryAncestry(dir.get(), maker, visit)) return stop;
        }
      } else if (component.size() > NAME_MAX) {
        return ENAMETOOLONG;
      } else {
        ++toMake;
      }
      continue;
    }
    core::Fd next(::openat(dir.get(), component.c_str(), kPathFlags | O_DIRECTORY));
    if (!next) {
      if (errno != ENOENT) return errno;
      toMake = 1;
      continue;
    }
    dir = std::move(next);
  }
  if (toMake == 0) {
    core::Fd self(named ? ::openat(dir.get(), components.back().c_str(), kPathFlags)
                        : ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (self && ::fstat(self.get(), &st) == 0) {
      out.self = FileIdentity::of(st);
      out.directory = S_ISDIR(st.st_mode);
      out.object = std::move(self);
      if (visit && out.directory) {
        if (const int stop = visit(out.object.get(), *out.self)) return stop;
      }
    } else if (!named || !unreachable(errno)) {
      return errno;
    }
  } else if (named && components.back().size() > NAME_MAX) {
    return ENAMETOOLONG;
  }
  return directoryAncestry(dir.get(), out.ancestors, visit);
}

}  // namespace platform::fs
