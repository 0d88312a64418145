// Whether two trees overlap: the same object, or one lying inside the
// other, decided by device and inode so that links and bind mounts count
// (the file system's own parent links are asked where it can say so).
// Copying a tree into itself, or removing or overwriting the source as the
// destination, starts here.
#ifndef PACKAGE_COPY_PLATFORM_FS_OVERLAP_H_
#define PACKAGE_COPY_PLATFORM_FS_OVERLAP_H_

#include <string>

#include "fs/entry.h"

namespace platform::fs {

enum class Overlap {
  apart,
  same,                     // the destination is the source itself
  destinationInsideSource,  // the destination lies inside the source directory
  sourceInsideDestination,  // the source lies inside the destination directory
};

// Where the path `destination` stands, or will stand once its missing
// directories are made (fs::pathAncestry: what exists is resolved, what
// is still to be made judged by its names), against the tree `source`.
// The destination, when it exists (a link there followed), and every
// existing directory above it are met against the source; then, when
// both are directories, the source and every directory above it against
// the destination. A directory meets a tree when it is that directory or
// lies inside it, through the mounts it was reached by, or on its file
// system itself (fs::liesWithinOnItsFileSystem) where that can be asked
// (not where the file system gives no file handles, nor without
// CAP_DAC_READ_SEARCH). 0 with `overlap` set, or the errno that kept it
// from being told, first of all that of fs::pathAncestry on `destination`
// (a way that can't be gone: ENOTDIR, ELOOP, EACCES, ENAMETOOLONG).
int overlapOf(const OpenedEntry& source, const std::string& destination, Overlap& overlap);

// The same question, both ways, of the destination `name` in the open
// directory `parent`, a link there followed: for a place that exists.
// 0 with `overlap` set, or the errno that kept it from being told.
int overlapAt(const OpenedEntry& source, int parent, const char* name, Overlap& overlap);

// The same question, asked one way only, of the destination `name` in the
// directory `parent` (a link there not followed, as it is to be replaced)
// against the directory `source`: `same` or `destinationInsideSource`, or
// `apart`. The root itself, when it is a directory, `parent` and every
// directory above are met against the source. 0 with `overlap` set, or
// the errno that kept it from being told (EACCES: a directory on the way
// up can't be searched).
int destinationOverlap(int source, int parent, const char* name, Overlap& overlap);

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_OVERLAP_H_
