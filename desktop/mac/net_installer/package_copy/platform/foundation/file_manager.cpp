/*
 * Creates, removes, tests and copies file system entries by path, turning each failing errno into
 * an error the caller can read. Creation and removal do their work in the forms that return a
 * Status, and the slot forms pass that Status through core::reported. Removal by path first opens
 * the parent directory, then works on a name relative to that descriptor. No state is kept between
 * calls.
 */
#include "foundation/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "copy/copyfile.h"
#include "core/strings.h"
#include "foundation/bundle.h"
#include "fs/tree.h"

namespace platform::foundation::file_manager {

namespace {

// Always returns false, so a caller can fill the slot and leave in one return statement.
bool failed(core::ErrorSlot& error, int errnum) {
  error = core::Error::posix(errnum);
  return false;
}

}  // namespace

bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                           core::ErrorSlot& error) {
  return core::reported(createDirectoryAtPath(path, withIntermediateDirectories), error);
}

core::Status createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories) {
  if (path.empty()) return core::SystemError{ENOENT};
  constexpr mode_t kMode = 0777;  // less the umask
  if (withIntermediateDirectories)
    return core::Status::of(fs::makeDirectories(AT_FDCWD, path, kMode));
  // Makes one level only: a missing parent fails with ENOENT, and an existing entry with EEXIST.
  if (::mkdirat(AT_FDCWD, path.c_str(), kMode) != 0) return core::SystemError::last();
  return {};
}

bool removeItemAtPath(const std::string& path, core::ErrorSlot& error,
                      const fs::OpenedEntry* keep) {
  if (path.empty()) return failed(error, ENOENT);
  // The components above the last one are the caller's and are resolved
  // as usual; from the last one down nothing is followed.
  const fs::SplitPath parts = fs::splitPath(path);
  const core::Result<core::Fd> parent = fs::openPathDirectory(parts.parent.c_str());
  // The error names the whole path the caller gave, not the parent that failed to open.
  if (!parent) return core::reported(core::SystemError(parent.error()).at(path), error);
  // `parent` owns the descriptor and must outlive this call, which only borrows it.
  return removeItemAt(parent->get(), parts.name, path, error, keep);
}

bool removeItemAt(int dir, const std::string& name, const std::string& path, core::ErrorSlot& error,
                  const fs::OpenedEntry* keep) {
  return core::reported(removeItemAt(dir, name, path, keep), error);
}

core::Status removeItemAt(int dir, const std::string& name, const std::string& path,
                          const fs::OpenedEntry* keep) {
  // A bundle's information files go last, so that a removal cut short
  // leaves a bundle that still identifies as itself.
  std::string below;
  // A nonzero result is the errno. `below` is relative to the removed entry and empty when that
  // entry itself failed: with path "/a/b", "Contents/x" is reported as "/a/b/Contents/x".
  if (const int removed = fs::removeTree(dir, name.c_str(), kInfoPlistLocations, &below, keep)) {
    return core::SystemError{
        removed, below.empty() ? path : core::stringByAppendingPathComponent(path, below)};
  }
  return {};
}

// Any stat failure gives false, so an entry behind an unsearchable directory also counts as
// absent.
bool fileExistsAtPath(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool fileExistsAtPath(const std::string& path, bool& isDirectory) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool copyItemAtPath(const std::string& from, const std::string& to, core::ErrorSlot& error) {
  if (from.empty() || to.empty()) return failed(error, ENOENT);
  struct stat st;
  // Anything at `to`, a dangling link included, is in the way.
  if (::fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failed(error, EEXIST);
  // Only ENOENT shows that the name is free; another errno, such as EACCES, leaves that unknown
  // and ends the copy before it starts.
  if (errno != ENOENT) return failed(error, errno);
  if (copy::copyfile(from.c_str(), to.c_str(), nullptr,
                     copy::COPYFILE_ALL | copy::COPYFILE_RECURSIVE | copy::COPYFILE_NOFOLLOW) !=
      0) {
    return failed(error, errno);
  }
  return true;
}

}  // namespace platform::foundation::file_manager
