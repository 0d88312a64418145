// The small types the copy engine's units share: what the walk does next,
// who the copy runs as, how an item is reached, where a new item is made
// and what it is once made.
#ifndef PACKAGE_COPY_PLATFORM_COPY_TYPES_H_
#define PACKAGE_COPY_PLATFORM_COPY_TYPES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "core/result.h"
#include "fs/entry.h"

namespace platform::copy {

inline constexpr mode_t kModeBits = 07777;  // permissions with setuid, setgid, sticky
inline constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;
inline constexpr mode_t kPrivateDirectory = S_IRWXU;

// The POSIX ACLs, as Linux keeps them: in two extended attributes.
inline constexpr char kAclAccess[] = "system.posix_acl_access";
inline constexpr char kAclDefault[] = "system.posix_acl_default";

// What the walk does next, after an answer or a step: go on with the item;
// skip it (skipped, or failed and the failure answered) and go on with the
// next one; stop the whole copy.
enum class Flow { go, skip, quit };

// The kinds of item, each made its own way.
enum class Kind { directory, regular, link, special };

// Which POSIX ACLs an item has.
struct Acls {
  bool access = false;
  bool defaults = false;  // directories only
};

// Who the copy runs as: what a new item's owner and group are, and the
// umask its mode is made with.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 0;

  // The effective ids, and the umask (read with umask(2) and set back at
  // once: single-threaded only).
  static Identity current();
};

// Whose directory a new item is made in. Every directory the engine fills
// is its own (see copy/place.h): a new entry there is ours, of our group,
// with its mode less the umask, and inherits no ACL. The one exception is
// the root of the copy, made in the caller's directory, whose default ACL
// or setgid bit can give it anything.
enum class Parent { own, callers };

// The destination directory a new item is made in: its descriptor, or
// why there is none (the root's parent could not be opened), whose it
// is, and, once known, where it lies.
struct DestinationDir {
  core::Result<int> fd;
  Parent parent = Parent::own;
  std::optional<fs::Place>
      place;  // one of our own's: its mount, a directory found in it must lie there
};

// How the attribute and metadata calls reach an item: by its open
// descriptor, or, for links and special files (which are never opened), by
// its entry in an open directory, without following. The attribute calls
// reach such an entry as fs/xattr.h tells (the *xattrat calls, else
// /proc/self/fd), so nothing above the directory can be swapped in.
struct ItemRef {
  int fd = -1;
  int dir = -1;
  const char* name = nullptr;

  static ItemRef open(int fd) { return ItemRef{fd, -1, nullptr}; }
  static ItemRef entry(int dir, const char* name) { return ItemRef{-1, dir, name}; }
  bool opened() const { return fd >= 0; }
};

// The owner, group and mode a new item has now; `*Known` false when they
// cannot be predicted and must be set whatever they are.
struct ItemState {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool ownerKnown = false;
  bool modeKnown = false;

  static ItemState of(const struct stat& st) {
    return ItemState{st.st_uid, st.st_gid, st.st_mode & kModeBits, true, true};
  }
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_TYPES_H_
