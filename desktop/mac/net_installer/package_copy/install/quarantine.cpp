#include "install/quarantine.h"

#include <cerrno>
#include <cstddef>

#include "fs/xattr.h"

namespace package_copy {

namespace {

constexpr char kQuarantineAttribute[] = "com.apple.quarantine";

// Whether the opened source carries no quarantine mark: asked of the mark
// itself, which a file system without extended attributes can't hold.
bool hasNoMark(const platform::fs::OpenedEntry& source) {
  std::size_t size = 0;
  const int error = source.attributeSize(kQuarantineAttribute, size);
  return error == platform::fs::ENOATTR || error == EOPNOTSUPP;
}

}  // namespace

// Clears the quarantine mark from the source (the opened object, so a
// link at SOURCE is followed; a bundle directory through a descriptor of
// it opened for reading, so no /proc is needed); an entry without one is
// fine. So is one on a file system that keeps no extended attributes
// (ramfs, some FUSE mounts answer EOPNOTSUPP, which is also ENOTSUP here):
// it can carry no mark. A removal that is refused (a read-only mount:
// EROFS; an immutable bundle directory: EPERM) where the bundle has no mark
// had nothing to remove either; a mark that is there and stays is a
// failure. 0 when the mark is gone or was never there, else the errno of
// the refusal.
int removeQuarantine(const platform::fs::OpenedEntry& source) {
  const int error = source.removeAttribute(kQuarantineAttribute);
  if (error == 0 || error == platform::fs::ENOATTR || error == EOPNOTSUPP) return 0;
  return hasNoMark(source) ? 0 : error;
}

}  // namespace package_copy
