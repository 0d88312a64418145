// Metadata of the items the copy engine makes: giving a new item the
// source's owner, ACLs, mode and times at the end of its copy.
#ifndef PACKAGE_COPY_PLATFORM_COPY_METADATA_H_
#define PACKAGE_COPY_PLATFORM_COPY_METADATA_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "copy/copyfile.h"
#include "copy/types.h"

namespace platform::copy {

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
  // by their entries for links and special files); `state` is what the new
  // item is now; `mayHaveAcls`, that it may carry an ACL the source lacks.
  MetadataWriter(copyfile_flags_t flags, const Identity& identity, Kind kind,
                 const struct stat& source, const ItemRef& src, const ItemRef& dst,
                 const ItemState& state, bool mayHaveAcls);

  // The source's owner and group. 0 or an errno.
  int applyOwner();
  // The source's ACLs (those in `acls`), mode and times. 0 or an errno.
  int applyRest(const Acls& acls);

 private:
  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }
  int applyAcls(const Acls& acls);
  int chown(uid_t uid, gid_t gid) const;
  int chmod(mode_t mode) const;
  int setTimes() const;

  copyfile_flags_t flags_;
  Kind kind_;
  const struct stat& source_;
  ItemRef src_;
  ItemRef dst_;
  ItemState state_;
  bool mayHaveAcls_;
  mode_t mode_;              // the mode to end with
  std::vector<char> value_;  // an ACL's value, read on first use
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_METADATA_H_
