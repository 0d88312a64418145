#include "copy/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "fs/primitives.h"

namespace platform::copy {

ItemState Prediction::predict(Parent parent, mode_t requested) const {
  ItemState state;
  state.uid = identity_.uid;
  state.gid = identity_.gid;
  // With a umask of 027, a requested 0666 is predicted as 0640.
  state.mode = requested & ~identity_.umask & kModeBits;
  state.ownerKnown = state.modeKnown = parent == Parent::own && predictionsHold_;
  return state;
}

void Prediction::check(int fd, ItemState& state) {
  if (checked_) return;
  // Set before fstat, so a failed fstat uses up the one check too, and every later prediction is
  // then marked unknown.
  checked_ = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    predictionsHold_ = false;
    state.ownerKnown = state.modeKnown = false;
    return;
  }
  if (st.st_uid != state.uid || st.st_gid != state.gid ||
      (state.modeKnown && (st.st_mode & kModeBits) != state.mode)) {
    predictionsHold_ = false;
  }
  state = ItemState::of(st);
}

int Placer::makeDirectory(const DestinationDir& into, const char* name, Directory& out) {
  out = Directory{};
  for (int attempt = 0; attempt < 2 && !out.created; ++attempt) {
    if (::mkdirat(*into.fd, name, kPrivateDirectory) == 0) {
      out.created = true;
      break;
    }
    if (errno != EEXIST) return errno;
    core::Result<core::Fd> found = fs::openDirectory(*into.fd, name);
    if (found) {
      out.fd = std::move(found).value();
      if (const int error = placeFound(into, out)) return error;
      return takeOver(out.fd.get(), out.state);
    }
    if (found.errnum() != ELOOP && found.errnum() != ENOTDIR) return found.errnum();
    if (::unlinkat(*into.fd, name, 0) != 0 && errno != ENOENT) return errno;
  }
  if (!out.created) return EEXIST;
  core::Result<core::Fd> made = fs::openDirectory(*into.fd, name);
  if (!made) return made.errnum();
  out.fd = std::move(made).value();
  out.place = into.place;  // a new directory lies where its parent does
  out.state = prediction_.predict(into.parent, kPrivateDirectory);
  if (into.parent == Parent::own) prediction_.check(out.fd.get(), out.state);
  // Made in one of our own directories, it is ours as predicted; made in
  // the caller's, it may have inherited an ACL, a group and setgid.
  if (into.parent == Parent::own && out.state.ownerKnown && out.state.modeKnown) return 0;
  return takeOver(out.fd.get(), out.state);
}

int Placer::makeEntry(int parent, const char* name, const SourceEntry& item, mode_t mode,
                      core::Fd& out, std::string& temp) {
  temp.clear();
  // Goes round again only if the item in the way vanished before fstatat; every other outcome
  // returns.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int error = item.makeAt(parent, name, mode, out);
    if (error != EEXIST) return error;
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: try the name again
      return errno;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Each try takes a new number, so a name left by an earlier run costs one try. On failure
    // `temp` is emptied, so it never names an item that wasn't made.
    for (int tries = 0; tries < 64; ++tries) {
      temp = tempName();
      const int tempError = item.makeAt(parent, temp.c_str(), mode, out);
      if (tempError == 0) return 0;
      if (tempError != EEXIST) {
        temp.clear();
        return tempError;
      }
    }
    temp.clear();
    return EEXIST;
  }
  return EEXIST;
}

ItemState Placer::stateOfNew(Parent parent, mode_t mode, int fd) {
  ItemState state = prediction_.predict(parent, mode);
  if (parent != Parent::own) return state;  // nothing known: set whatever it is
  if (fd >= 0) {
    prediction_.check(fd, state);
  } else if (!prediction_.checked()) {
    // A link or special file has no descriptor to compare, so until some opened item has been
    // checked its prediction isn't relied on.
    state.ownerKnown = state.modeKnown = false;  // unchecked: nothing to check it by
  }
  return state;
}

// Where the directory `out` found in `into` lies; in one of our own
// directories, EXDEV when that is another mount than its parent's (the
// root itself, in the caller's directory, may be a mount of its own). The
// parent's place is known unless the copy made it, and then something
// found in it was put there meanwhile: it is asked of the parent then.
int Placer::placeFound(const DestinationDir& into, Directory& out) const {
  fs::Place place;
  if (const int error = fs::placeOf(out.fd.get(), place)) return error;
  out.place = place;
  if (into.parent != Parent::own) return 0;
  fs::Place parent;
  if (into.place) {
    parent = *into.place;
  } else if (const int error = fs::placeOf(*into.fd, parent)) {
    return error;
  }
  return fs::otherMount(place, parent) ? EXDEV : 0;
}

// The owner first: once the directory is ours, its former owner can change
// nothing of it any more, so what is removed next stays removed.
int Placer::takeOver(int fd, ItemState& state) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != identity_.uid || st.st_gid != identity_.gid) &&
      ::fchown(fd, identity_.uid, identity_.gid) != 0) {
    return errno;
  }
  // ENODATA (no such ACL) and EOPNOTSUPP (no ACLs on this file system) both mean there is nothing
  // to remove.
  for (const char* acl : {kAclAccess, kAclDefault}) {
    if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != EOPNOTSUPP) return errno;
  }
  if ((st.st_mode & kModeBits) != kPrivateDirectory && ::fchmod(fd, kPrivateDirectory) != 0) {
    return errno;
  }
  state = ItemState{identity_.uid, identity_.gid, kPrivateDirectory, true, true};
  return 0;
}

int Placer::putInPlace(int parent, const std::string& temp, const char* name) {
  if (temp.empty()) return 0;
  if (::renameat(parent, temp.c_str(), parent, name) == 0) return 0;
  // Saved first, since unlinkat may overwrite errno.
  const int error = errno;
  ::unlinkat(parent, temp.c_str(), 0);
  return error;
}

std::string Placer::tempName() {
  std::string name = ".copyfile.";
  name += std::to_string(::getpid());
  name += '.';
  // The counter is never reset, so one Placer doesn't repeat a name: process 1234 gets
  // .copyfile.1234.1, then .copyfile.1234.2.
  name += std::to_string(++tempCounter_);
  return name;
}

}  // namespace platform::copy
