// One non-directory of the source: what it is, examined before anything
// is made of it, and the one step of its copy that differs by kind, making
// it at the destination. Below both the engine, which examines the entry
// and copies its data and metadata, and the placer, which has it made
// under its own name or a temporary one (copy/place.h).
#ifndef PACKAGE_COPY_PLATFORM_COPY_SOURCE_ENTRY_H_
#define PACKAGE_COPY_PLATFORM_COPY_SOURCE_ENTRY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "copy/types.h"
#include "core/fd.h"

namespace platform::copy {

// Opens the entry `name` of the source directory `dir` with `flags`,
// without moving its access time where the kernel allows that (O_NOATIME:
// its owner, or CAP_FOWNER).
core::Result<core::Fd> openSource(int dir, const char* name, int flags);

struct SourceEntry {
  Kind kind = Kind::regular;
  struct stat st {};   // a regular file's from the open file; else what the listing found
  core::Fd fd;         // a regular file, open: its data and metadata come from here
  std::string target;  // a link's target
  ItemRef ref;         // how the attribute and metadata calls reach it

  // What the entry `name` of `dir` is, by its kind: a regular file opened
  // (O_NONBLOCK: should the entry have become a FIFO, opening it must not
  // wait for a writer; a link at `name` followed only when `follow`) and
  // described by the open file, EAGAIN when it is no regular file any
  // more; a link's target read; a special file only named. 0 or an errno.
  int examine(int dir, const char* name, bool follow);

  // Makes the item at `name` in `dir`, with `mode`: a regular file created
  // (never over anything) and left open in `out` for its data, a link with
  // the source's target, a special file with the source's type and
  // device. EEXIST when something stands at `name`. 0 or an errno.
  int makeAt(int dir, const char* name, mode_t mode, core::Fd& out) const;
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_SOURCE_ENTRY_H_
