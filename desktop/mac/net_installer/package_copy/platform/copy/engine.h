// The copy engine behind copyfile (copy/copyfile.h gives the contract
// callers see): the walk of the source tree, level by level, and the copy
// of each kind of item. The pieces it is made of:
//   copy/levels.h         the stack of directories being copied, both sides,
//                         and the callback's paths of the current item
//   copy/place.h          making a directory or putting a non-directory in place
//   copy/source_entry.h   one non-directory of the source: examined, and made
//   copy/metadata.h       owner, ACLs, mode and times of a new item
//   copy/attributes.h     the extended attributes
//   copy/file_contents.h  a regular file's contents, holes and all
//   copy/reporter.h       the events, the answers and the outcome
//   copy/types.h          the small types they share
//
// How a copy stays safe while others change either tree:
//
// Nothing is followed under the destination root. Everything is done
// relative to directory descriptors opened with O_NOFOLLOW, a link where
// the source has a directory is replaced by a real directory, and a link
// on the way to a deeper item is never gone through. The components
// above the last one, on both sides, are the caller's and are resolved
// as usual.
//
// Nothing is written through a mount: a directory found beneath the
// destination root that lies in another mount than its parent (by mount
// id, else by device) is refused before it is taken over (fs/entry.h's
// otherMount, the rule the removal of a tree follows too).
//
// Nothing is written into the source. A destination root that is the
// source directory or lies inside it (decided by device and inode, so
// links and bind mounts count: the destination root, its parent and every
// directory above, against the source root; fs/overlap.h) is refused
// before anything is made; meeting the destination root again inside the
// source (moved there meanwhile) refuses that directory.
//
// Directories the copy writes into: every one, made or found, is taken
// over before its first entry is made: owned by the caller's effective
// user and group, mode 0700, no access or default ACL, no setgid bit. It
// gets its final mode, owner, ACL and times after its entries are written
// (its clean-up), so nobody else can change what a new entry inherits,
// slip into it or rename what lies inside while it is being filled, and a
// read-only source directory copies whole and keeps its times. One that
// can't be taken over (another owner, for a caller without privilege; a
// read-only file system) is an error event (COPYFILE_RECURSE_DIR). A copy
// that stops (a failure, a quit, memory that ran out) gives every
// directory still on its way
// its final metadata as it unwinds, without events, so that none is left
// as the copy held it.
//
// Non-directories: one made in the caller's directory (the root of the
// copy) is made private (0600) until its owner and mode are final; inside
// the tree nobody else can reach it before its directory's clean-up
// anyway. One whose copy stops before it is complete, for any reason (an
// error, an answer, an exception), is removed: a non-directory is either
// copied whole or not there. One that replaces an existing item is made
// under a temporary name in the same directory and renamed over it once
// complete.
//
// The destination root lies in the caller's directory: if it no longer
// stands there at the end of the copy (moved away meanwhile), that is an
// error event (COPYFILE_RECURSE_ERROR, ESTALE), since what was copied is
// not at the destination.
//
// The source: FIFOs, sockets and devices are recreated (mknodat), never
// opened (a FIFO would wait for a writer, a device could act). A regular
// file is opened with O_NONBLOCK and its metadata taken from the opened
// file, so it always belongs to the data copied. Files and directories
// are opened with O_NOATIME where the kernel allows it (their owner, or
// CAP_FOWNER), so that reading them moves no access time, neither in the
// source nor in a hard link's other names; a link's target is read with
// readlinkat, which may: every later name of an item with several takes
// the access time its first name showed, before anything was read.
//
// Limits: the walk is iterative. Each side keeps a bounded number of
// directory levels open (the deepest ones, and the root), whatever the
// depth: up to 12, fewer where the process has fewer descriptors left;
// with fewer than 8 left (walk::kFewestDescriptors) the copy ends at once,
// before anything is made, with (COPYFILE_RECURSE_ERROR, EMFILE). A level
// closed to stay within that budget is reopened from its nearest open
// ancestor, component by component, with O_NOFOLLOW, and must be the
// directory first opened there: one moved or swapped meanwhile is an error
// event for it (COPYFILE_RECURSE_ERROR, ESTALE, or
// COPYFILE_RECURSE_DIR_CLEANUP when its clean-up is due), and nothing more
// is done in it. The depth of a tree is bounded neither by the stack, nor
// by the descriptor limit, nor by PATH_MAX; the callback's paths name
// every item in full. Attributes of links and special files are reached
// by their entries (fs/xattr.h: the *xattrat calls of Linux 6.13, else
// /proc/self/fd; with neither, an error event with core::kNeedsProc). The
// umask is read with umask(2), set back at once.
//
// Errors: the units return 0 or an errno (or a value that carries one);
// the reporter alone turns one into an error event and a Flow.
#ifndef PACKAGE_COPY_PLATFORM_COPY_ENGINE_H_
#define PACKAGE_COPY_PLATFORM_COPY_ENGINE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <time.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "copy/attributes.h"
#include "copy/copyfile.h"
#include "copy/file_contents.h"
#include "copy/levels.h"
#include "copy/place.h"
#include "copy/reporter.h"
#include "copy/source_entry.h"
#include "copy/types.h"
#include "core/fd.h"
#include "fs/entry.h"

namespace platform::copy {

class Engine {
 public:
  // Directory levels each side of the copy keeps open at once at the
  // most, whatever the depth of the tree; fewer where the process has
  // fewer descriptors left (fs/walk.h).
  static constexpr std::size_t kDirectoryBudget = 12;

  Engine(const Listener& listener, copyfile_flags_t flags, std::string from, std::string to);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The source is the directory open at `directory` (any descriptor of
  // it; the caller keeps it open), not the object at `from`, which then
  // names it in the callback's paths alone. Before run().
  void startFrom(int directory) { sourceDir_ = directory; }

  // The destination root is the entry `name` of the directory open at
  // `directory` (any descriptor of it; the caller keeps it open), not the
  // object at `to`, which then names it in the callback's paths alone; a
  // link at `name` is replaced, whatever the flags. Before run().
  void startInto(int directory, std::string name) {
    destinationDir_ = directory;
    destinationName_ = std::move(name);
  }

  // Copies `from` to `to`: 0, or the errno copyfile fails with.
  int run();

 private:
  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }
  Flow notify(int what, int stage) { return reporter_.notify(what, stage); }
  Flow fail(int what, int error) { return reporter_.fail(what, error); }

  void walk();
  void unwind();
  Flow copyNextEntry(Levels::Level& level);
  Flow cleanUp(Levels::Level& level);
  int finish(const Levels::Level& level);
  void verifyRoot(int parent, const char* name);

  Flow copyItem(int srcDir, const char* srcName, unsigned char type, const DestinationDir& into,
                const char* dstName, bool root);
  Flow copyDirectory(int srcDir, const char* srcName, const DestinationDir& into,
                     const char* dstName, bool root);
  Flow copyEntry(int srcDir, const char* srcName, Kind kind, const struct stat* listed,
                 const DestinationDir& into, const char* dstName, bool root);
  mode_t creationMode(const SourceEntry& item, Parent parent, bool hasAttributes) const;
  void keepFirstAccessTime(struct stat& st);
  int listSource(const ItemRef& src, AttributeList& attributes);

  copyfile_flags_t flags_;
  std::string from_;
  std::string to_;
  std::optional<int> sourceDir_;       // startFrom's directory; absent: the source is `from_`
  std::optional<int> destinationDir_;  // startInto's directory; absent: the root is `to_`
  std::string destinationName_;
  Levels levels_;  // before the reporter, which reads the callback paths it keeps
  Reporter reporter_;
  const Identity identity_;  // the one the placer and the metadata writers check against
  Placer placer_;
  AttributeCopier attributes_;
  DataCopier data_;
  std::optional<fs::FileIdentity> root_;  // the destination root, once it is a directory of ours

  // A non-directory with several names met so far: the access time its
  // first name showed, and how many of its names are still to come.
  struct FirstSeen {
    struct timespec access;
    nlink_t namesLeft;
  };
  std::map<fs::FileIdentity, FirstSeen> severalNames_;
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_ENGINE_H_
