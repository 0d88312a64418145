/*
 * Wraps openat, open, fstatat and syncfs so that each failure comes back as a value, and adds two
 * helpers that work on names alone; no state is kept between calls.
 */
#include "fs/primitives.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/strings.h"

namespace platform::fs {

core::Result<core::Fd> openDirectory(int dir, const char* name, core::FinalLink link) noexcept {
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == core::FinalLink::follow ? 0 : O_NOFOLLOW);
  return core::adopted(::openat(dir, name, flags));
}

core::Result<core::Fd> openPathDirectory(const char* path) noexcept {
  return core::adopted(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int statAt(int dir, const char* name, struct stat& st, core::FinalLink link) noexcept {
  return ::fstatat(dir, name, &st, link == core::FinalLink::follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : errno;
}

int durabilityBarrier(int dir, const char* name, const std::optional<FileIdentity>& expected) {
  core::Result<core::Fd> target = openDirectory(dir, name, core::FinalLink::refuse);
  // Whatever the first error was, "." reopens `dir` itself for reading; for a regular file at
  // `name`, that syncs the directory holding it.
  if (!target && !expected) target = openDirectory(dir, ".", core::FinalLink::refuse);
  if (!target) return target.errnum();
  if (expected) {
    struct stat st {};
    if (::fstat(target->get(), &st) != 0) return errno;
    // The identity comes from the open descriptor, so the object compared is the one synced, even
    // if `name` is rebound meanwhile.
    if (FileIdentity::of(st) != *expected) return ESTALE;
  }
  return ::syncfs(target->get()) == 0 ? 0 : errno;
}

SplitPath splitPath(std::string_view path) {
  if (path.empty()) return {".", ""};
  std::string parent = core::stringByDeletingLastPathComponent(path);
  std::string name = core::lastPathComponent(path);
  return {parent.empty() ? std::string(".") : std::move(parent),
          name == "/" ? std::string(".") : std::move(name)};
}

bool isDotOrDotDot(const char* name) noexcept {
  // Each test guards the next read: "" stops at name[0], and "..a" fails at name[2].
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace platform::fs
