#include "copy/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "fs/primitives.h"

namespace platform::copy {

int Placer::makeDirectory(int parent, Parent where, const char* name, Directory& out) {
  out = Directory{};
  for (int attempt = 0; attempt < 2 && !out.created; ++attempt) {
    if (::mkdirat(parent, name, kPrivateDirectory) == 0) {
      out.created = true;
      break;
    }
    if (errno != EEXIST) return errno;
    Opened found = tree::openDirectory(parent, name);
    if (found) {
      out.fd = std::move(found.fd);
      return takeOver(out.fd.get(), out.made);
    }
    if (found.error != ELOOP && found.error != ENOTDIR) return found.error;
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
  }
  if (!out.created) return EEXIST;
  Opened made = tree::openDirectory(parent, name);
  if (!made) return made.error;
  out.fd = std::move(made.fd);
  out.made = prediction_.predict(where, kPrivateDirectory);
  if (where == Parent::own) prediction_.check(out.fd.get(), out.made);
  // Made in one of our own directories, it is ours as predicted; made in
  // the caller's, it may have inherited an ACL, a group and setgid.
  if (where == Parent::own && out.made.ownerKnown && out.made.modeKnown) return 0;
  return takeOver(out.fd.get(), out.made);
}

// The owner first: once the directory is ours, its former owner can change
// nothing of it any more, so what is removed next stays removed.
int Placer::takeOver(int fd, Made& made) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != identity_.uid || st.st_gid != identity_.gid) &&
      ::fchown(fd, identity_.uid, identity_.gid) != 0) {
    return errno;
  }
  for (const char* acl : {kAclAccess, kAclDefault}) {
    if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != EOPNOTSUPP) return errno;
  }
  if ((st.st_mode & kModeBits) != kPrivateDirectory && ::fchmod(fd, kPrivateDirectory) != 0) {
    return errno;
  }
  made = Made{identity_.uid, identity_.gid, kPrivateDirectory, true, true};
  return 0;
}

int Placer::putInPlace(int parent, const std::string& temp, const char* name) {
  if (temp.empty()) return 0;
  if (::renameat(parent, temp.c_str(), parent, name) == 0) return 0;
  const int error = errno;
  ::unlinkat(parent, temp.c_str(), 0);
  return error;
}

std::string Placer::tempName() {
  std::string name = ".copyfile.";
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(++tempCounter_);
  return name;
}

}  // namespace platform::copy
