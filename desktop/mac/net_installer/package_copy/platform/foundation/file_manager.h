// The file manager: directory creation, removal of whole trees, existence
// tests and single-file copies. Trees are walked by the copy engine's
// primitives (fs/tree.h), never by a walk of the manager's own.
//
// Errors land in the caller's slot as Error::posix (NSPOSIXErrorDomain,
// the errno of the failing call); on success the slot is left untouched.
// The bool results repeat what the slot says, for callers that want them.
// The operations a caller below the slots' shape uses give the call's
// error itself (core/result.h), the slot forms being made from them.
#ifndef PACKAGE_COPY_PLATFORM_FOUNDATION_FILE_MANAGER_H_
#define PACKAGE_COPY_PLATFORM_FOUNDATION_FILE_MANAGER_H_

#include <string>

#include "core/error.h"
#include "core/result.h"
#include "fs/entry.h"

namespace platform::foundation::file_manager {

// Creates the directory at `path`, with mode 0777 & ~umask. With
// `withIntermediateDirectories` the missing parents are made too, and a
// directory (or a link to one) already there is success; without it an
// existing entry is EEXIST. A non-directory in the way is ENOTDIR or
// EEXIST. An empty path is ENOENT.
bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                           core::ErrorSlot& error);
core::Status createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories);

// Removes the entry at `path` and, for a directory, everything beneath it.
// A link is removed as a link: nothing it points to is touched, neither at
// `path` nor anywhere inside the tree. Read-only directories inside the tree
// are made writable so their entries can go. A missing `path` is ENOENT. On
// a failure part of the tree may already be gone, but a bundle's
// information files (kInfoPlistLocations) go last, so what is left still
// identifies as the same bundle, or is only empty directories. The removal
// never leaves the file system of `path`: a mount inside, or `path` a
// mount point, is EXDEV (and the mount untouched). With too few
// descriptors left it is EMFILE before anything is removed (fs/tree.h).
// The error's `path` is the entry the removal failed at: `path` itself
// as given (also when the directory that holds it can't be opened), or an
// entry beneath it, named from `path` down ("PATH/Contents/locked").
// With `keep` (a directory: the source of an install), nothing of it is
// removed: meeting it ends the removal with fs::kKeptDirectoryMet, the
// error's path naming it (`path` itself when that is `keep`), and where
// the file system can't rule it out the tree is looked through first, so
// that nothing is removed then (fs/tree.h).
bool removeItemAtPath(const std::string& path, core::ErrorSlot& error,
                      const fs::OpenedEntry* keep = nullptr);

// removeItemAtPath for the entry `name` of the directory open at `dir` (a
// path descriptor will do), for a caller that holds the directory open:
// nothing above the entry is looked up by its path again. `path` is how
// the caller names the entry; the error's path is made from it as above.
bool removeItemAt(int dir, const std::string& name, const std::string& path, core::ErrorSlot& error,
                  const fs::OpenedEntry* keep = nullptr);
core::Status removeItemAt(int dir, const std::string& name, const std::string& path,
                          const fs::OpenedEntry* keep = nullptr);

// Whether an entry exists at `path`, following a link at `path` (a dangling
// link does not exist). With `isDirectory`, also whether it is a directory;
// `isDirectory` is left unchanged when nothing exists.
bool fileExistsAtPath(const std::string& path);
bool fileExistsAtPath(const std::string& path, bool& isDirectory);

// Copies the item at `from` to `to`, which must not exist (EEXIST), with
// its contents and metadata; a directory is copied with its whole tree.
bool copyItemAtPath(const std::string& from, const std::string& to, core::ErrorSlot& error);

}  // namespace platform::foundation::file_manager

#endif  // PACKAGE_COPY_PLATFORM_FOUNDATION_FILE_MANAGER_H_
