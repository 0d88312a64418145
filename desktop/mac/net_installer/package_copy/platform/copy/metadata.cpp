#include "copy/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "copy/attributes.h"
#include "fs/xattr.h"

namespace platform::copy {

Identity Identity::current() {
  Identity identity;
  identity.uid = ::geteuid();
  identity.gid = ::getegid();
  identity.umask = ::umask(0);
  ::umask(identity.umask);
  return identity;
}

MetadataWriter::MetadataWriter(copyfile_flags_t flags, const Identity& identity, Kind kind,
                               const struct stat& source, const ItemRef& src, const ItemRef& dst,
                               const ItemState& state, bool mayHaveAcls)
    : flags_(flags),
      kind_(kind),
      source_(source),
      src_(src),
      dst_(dst),
      state_(state),
      mayHaveAcls_(mayHaveAcls),
      // Without COPYFILE_STAT: the source's permissions less the umask.
      mode_(has(COPYFILE_STAT) ? source.st_mode & kModeBits
                               : source.st_mode & 0777 & ~identity.umask) {}

int MetadataWriter::chown(uid_t uid, gid_t gid) const {
  const int result = dst_.opened() ? ::fchown(dst_.fd, uid, gid)
                                   : ::fchownat(dst_.dir, dst_.name, uid, gid, AT_SYMLINK_NOFOLLOW);
  return result == 0 ? 0 : errno;
}

int MetadataWriter::chmod(mode_t mode) const {
  if (!dst_.opened()) return fs::changeModeAt(dst_.dir, dst_.name, mode);
  return ::fchmod(dst_.fd, mode) == 0 ? 0 : errno;
}

int MetadataWriter::setTimes() const {
  const struct timespec times[2] = {source_.st_atim, source_.st_mtim};
  const int result = dst_.opened() ? ::futimens(dst_.fd, times)
                                   : ::utimensat(dst_.dir, dst_.name, times, AT_SYMLINK_NOFOLLOW);
  return result == 0 ? 0 : errno;
}

// Where chown is not permitted, the item keeps what it may (the group, if
// the caller is a member of it).
int MetadataWriter::applyOwner() {
  if (!has(COPYFILE_STAT)) return 0;
  const bool ownerSame = state_.ownerKnown && state_.uid == source_.st_uid;
  const bool groupSame = state_.ownerKnown && state_.gid == source_.st_gid;
  if (ownerSame && groupSame) return 0;
  const int error = chown(source_.st_uid, source_.st_gid);
  if (error == 0) return 0;
  if (error != EPERM && error != EINVAL) return error;
  bool groupKept = groupSame;
  if (!groupKept) {
    const int groupError = chown(static_cast<uid_t>(-1), source_.st_gid);
    if (groupError == 0) {
      groupKept = true;
    } else if (groupError != EPERM && groupError != EINVAL) {
      return groupError;
    }
  }
  if (!ownerSame) mode_ &= ~static_cast<mode_t>(S_ISUID);
  if (!groupKept) mode_ &= ~static_cast<mode_t>(S_ISGID);
  return 0;
}

int MetadataWriter::applyRest(const Acls& acls) {
  // A link has no ACL and, on Linux, no mode of its own: only its times.
  if (kind_ == Kind::link) return has(COPYFILE_STAT) ? setTimes() : 0;
  if (has(COPYFILE_ACL)) {
    if (const int error = applyAcls(acls)) return error;
  }
  if (!state_.modeKnown || state_.mode != mode_) {
    if (const int error = chmod(mode_)) return error;
  }
  return has(COPYFILE_STAT) ? setTimes() : 0;
}

// The source's POSIX ACLs, copied as the raw values of their attributes:
// the access ACL, and on directories the default ACL. One the new item
// may carry and the source lacks is removed.
int MetadataWriter::applyAcls(const Acls& acls) {
  const struct {
    const char* name;
    bool present;
    bool applies;
  } each[] = {{kAclAccess, acls.access, true},
              {kAclDefault, acls.defaults, kind_ == Kind::directory}};
  for (const auto& acl : each) {
    if (!acl.applies) continue;
    bool present = acl.present;
    if (present) {
      const Sized read = readAttribute(src_, acl.name, value_);
      if (read.error == 0) {
        if (const int error = setAttribute(dst_, acl.name, value_.data(), read.size)) return error;
      } else if (read.error == ENODATA) {
        present = false;  // removed from the source meanwhile
      } else {
        return read.error;
      }
    }
    if (!present && mayHaveAcls_) {
      const int error = removeAttribute(dst_, acl.name);
      if (error != 0 && error != ENODATA && error != EOPNOTSUPP) return error;
    }
  }
  return 0;
}

}  // namespace platform::copy
