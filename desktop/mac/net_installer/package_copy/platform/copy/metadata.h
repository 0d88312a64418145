// Metadata of the items the copy engine makes: what a new item is when it
// is made (so that calls that would change nothing are spared), and giving
// it the source's owner, ACLs, mode and times at the end.
#ifndef PACKAGE_COPY_PLATFORM_COPY_METADATA_H_
#define PACKAGE_COPY_PLATFORM_COPY_METADATA_H_

#include <sys/stat.h>
#include <sys/types.h>

#include "copy/attributes.h"
#include "copy/copyfile.h"

namespace platform::copy {

inline constexpr mode_t kModeBits = 07777;  // permissions with setuid, setgid, sticky
inline constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;
inline constexpr mode_t kPrivateDirectory = S_IRWXU;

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

// A new item's owner, group and mode as it stands; `*Known` false when
// they cannot be predicted and must be set whatever they are.
struct Made {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool ownerKnown = false;
  bool modeKnown = false;

  static Made of(const struct stat& st) {
    return Made{st.st_uid, st.st_gid, st.st_mode & kModeBits, true, true};
  }
};

// Where an item is made. Every directory the engine fills is its own (see
// copy/place.h): a new entry there is ours, of our group, with its mode
// less the umask, and inherits no ACL. The one exception is the root of
// the copy, made in the caller's directory, whose default ACL or setgid
// bit can give it anything.
enum class Parent { own, callers };

// Predicts what a new item is. The first item made in one of our own
// directories is compared with the prediction: a file system that gives
// new items other owners, groups or modes (ids of a mount option, say)
// makes every later owner and mode be set explicitly.
class Prediction {
 public:
  explicit Prediction(const Identity& identity) : identity_(identity) {}

  Made predict(Parent parent, mode_t requested) const;
  // Checks `made`, just predicted for the item open at `fd`, the first
  // time; afterwards `made` is what fstat says of it.
  void check(int fd, Made& made);
  // Whether predictions have been checked at all yet.
  bool checked() const { return checked_; }

 private:
  Identity identity_;
  bool checked_ = false;
  bool sound_ = true;
};

enum class Kind { directory, regular, link, special };

// One new item's metadata, as the flags ask: the owner first (before the
// extended attributes, since a change of owner clears
// security.capability), then, once those are copied, the ACLs, the mode
// and the times (the mode after the owner, since chown clears setuid and
// setgid, and after the ACL, since setting one rewrites the permission
// bits). Where the owner or group can't be kept, setuid and setgid are
// dropped rather than granted to another owner.
class MetadataWriter {
 public:
  // `src` and `dst` reach the source and the new item (by descriptor, or
  // by their entries for links and special files); `made` is what the new
  // item is now; `mayHaveAcls`, that it may carry an ACL the source lacks.
  MetadataWriter(copyfile_flags_t flags, const Identity& identity, Kind kind,
                 const struct stat& source, const Node& src, const Node& dst, const Made& made,
                 bool mayHaveAcls);

  // The source's owner and group. 0 or an errno.
  int applyOwner();
  // The source's ACLs (listed in `attributes`), mode and times. 0 or an
  // errno.
  int applyRest(const AttributeList& attributes, AttributeCopier& copier);

 private:
  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }
  int applyAcls(const AttributeList& attributes, AttributeCopier& copier);
  int chown(uid_t uid, gid_t gid) const;
  int chmod(mode_t mode) const;
  int setTimes() const;

  copyfile_flags_t flags_;
  Kind kind_;
  const struct stat& source_;
  Node src_;
  Node dst_;
  Made made_;
  bool mayHaveAcls_;
  mode_t mode_;  // the mode to end with
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_METADATA_H_
