#include "copy/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::copy {

Identity Identity::current() {
  Identity identity;
  identity.uid = ::geteuid();
  identity.gid = ::getegid();
  identity.umask = ::umask(0);
  ::umask(identity.umask);
  return identity;
}

Made Prediction::predict(Parent parent, mode_t requested) const {
  Made made;
  made.uid = identity_.uid;
  made.gid = identity_.gid;
  made.mode = requested & ~identity_.umask & kModeBits;
  made.ownerKnown = made.modeKnown = parent == Parent::own && sound_;
  return made;
}

void Prediction::check(int fd, Made& made) {
  if (checked_) return;
  checked_ = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    sound_ = false;
    made.ownerKnown = made.modeKnown = false;
    return;
  }
  if (st.st_uid != made.uid || st.st_gid != made.gid ||
      (made.modeKnown && (st.st_mode & kModeBits) != made.mode)) {
    sound_ = false;
  }
  made = Made::of(st);
}

MetadataWriter::MetadataWriter(copyfile_flags_t flags, const Identity& identity, Kind kind,
                               const struct stat& source, const Node& src, const Node& dst,
                               const Made& made, bool mayHaveAcls)
    : flags_(flags),
      kind_(kind),
      source_(source),
      src_(src),
      dst_(dst),
      made_(made),
      mayHaveAcls_(mayHaveAcls),
      // Without COPYFILE_STAT: the source's permissions less the umask.
      mode_(has(COPYFILE_STAT) ? source.st_mode & kModeBits
                               : source.st_mode & 0777 & ~identity.umask) {}

int MetadataWriter::chown(uid_t uid, gid_t gid) const {
  if (dst_.opened()) return ::fchown(dst_.fd, uid, gid);
  return ::fchownat(dst_.dir, dst_.name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int MetadataWriter::chmod(mode_t mode) const {
  if (dst_.opened()) return ::fchmod(dst_.fd, mode);
  return ::fchmodat(dst_.dir, dst_.name, mode, AT_SYMLINK_NOFOLLOW);
}

int MetadataWriter::setTimes() const {
  const struct timespec times[2] = {source_.st_atim, source_.st_mtim};
  if (dst_.opened()) return ::futimens(dst_.fd, times);
  return ::utimensat(dst_.dir, dst_.name, times, AT_SYMLINK_NOFOLLOW);
}

// Where chown is not permitted, the item keeps what it may (the group, if
// the caller is a member of it).
int MetadataWriter::applyOwner() {
  if (!has(COPYFILE_STAT)) return 0;
  const bool ownerSame = made_.ownerKnown && made_.uid == source_.st_uid;
  const bool groupSame = made_.ownerKnown && made_.gid == source_.st_gid;
  if (ownerSame && groupSame) return 0;
  if (chown(source_.st_uid, source_.st_gid) == 0) return 0;
  if (errno != EPERM && errno != EINVAL) return errno;
  bool groupKept = groupSame;
  if (!groupKept) {
    if (chown(static_cast<uid_t>(-1), source_.st_gid) == 0) {
      groupKept = true;
    } else if (errno != EPERM && errno != EINVAL) {
      return errno;
    }
  }
  if (!ownerSame) mode_ &= ~static_cast<mode_t>(S_ISUID);
  if (!groupKept) mode_ &= ~static_cast<mode_t>(S_ISGID);
  return 0;
}

int MetadataWriter::applyRest(const AttributeList& attributes, AttributeCopier& copier) {
  if (kind_ == Kind::link) {
    // A link has no ACL and, on Linux, no mode of its own: only its times.
    return has(COPYFILE_STAT) && setTimes() != 0 ? errno : 0;
  }
  if (has(COPYFILE_ACL)) {
    if (const int error = applyAcls(attributes, copier)) return error;
  }
  if ((!made_.modeKnown || made_.mode != mode_) && chmod(mode_) != 0) return errno;
  if (has(COPYFILE_STAT) && setTimes() != 0) return errno;
  return 0;
}

// The source's POSIX ACLs, copied as the raw values of their attributes:
// the access ACL, and on directories the default ACL. One the new item
// may carry and the source lacks is removed.
int MetadataWriter::applyAcls(const AttributeList& attributes, AttributeCopier& copier) {
  const struct {
    const char* name;
    bool present;
    bool applies;
  } acls[] = {{kAclAccess, attributes.accessAcl, true},
              {kAclDefault, attributes.defaultAcl, kind_ == Kind::directory}};
  for (const auto& acl : acls) {
    if (!acl.applies) continue;
    bool present = acl.present;
    if (present) {
      const ssize_t size = copier.read(src_, acl.name);
      if (size >= 0) {
        if (setAttribute(dst_, acl.name, copier.value(), static_cast<std::size_t>(size)) != 0) {
          return errno;
        }
      } else if (errno == ENODATA) {
        present = false;  // removed from the source meanwhile
      } else {
        return errno;
      }
    }
    if (!present && mayHaveAcls_ && removeAttribute(dst_, acl.name) != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP) {
      return errno;
    }
  }
  return 0;
}

}  // namespace platform::copy
