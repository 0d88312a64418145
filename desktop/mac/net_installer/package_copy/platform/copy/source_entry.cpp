/*
 * Examines one source entry, then recreates it at the destination. The caller sets kind first and,
 * for anything but a regular file, st as well; examine then fills in what makeAt and the metadata
 * calls need. makeAt leaves the entry unchanged, so Placer::makeEntry can call it again with a
 * temporary name after EEXIST.
 */
#include "copy/source_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace platform::copy {

core::Result<core::Fd> openSource(int dir, const char* name, int flags) {
  return core::openAt(dir, name, flags | O_NOATIME);
}

int SourceEntry::examine(int dir, const char* name, bool follow) {
  switch (kind) {
    case Kind::regular: {
      core::Result<core::Fd> opened = openSource(
          dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
      if (!opened) return opened.errnum();
      fd = std::move(opened).value();
      if (::fstat(fd.get(), &st) != 0) return errno;
      if (!S_ISREG(st.st_mode)) return EAGAIN;  // changed since listed
      ref = ItemRef::open(fd.get());
      return 0;
    }
    case Kind::link: {
      // The link's size is its target's length, unless the file system
      // says 0 or the link changed meanwhile: grow the buffer until the
      // target fits.
      target.assign(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
        if (n < 0) return errno;
        // readlinkat cuts a long target without an error, so a full buffer counts as too small.
        // With st_size 0 the buffer is 1 byte: a 10-byte target gives n = 1, the buffer grows to
        // PATH_MAX (4096), and the next read gives n = 10.
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        if (target.size() > (std::size_t{1} << 20)) return ENAMETOOLONG;
        target.resize(std::max<std::size_t>(target.size() * 2, PATH_MAX));
      }
      // Only the pointer is kept, so name and dir must stay valid as long as ref is used.
      ref = ItemRef::entry(dir, name);
      return 0;
    }
    case Kind::special:
    case Kind::directory:
      ref = ItemRef::entry(dir, name);
      return 0;
  }
  return EINVAL;
}

int SourceEntry::makeAt(int dir, const char* name, mode_t mode, core::Fd& out) const {
  switch (kind) {
    case Kind::regular: {
      const int made =
          ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (made < 0) return errno;
      out.reset(made);
      return 0;
    }
    case Kind::link:
      return ::symlinkat(target.c_str(), dir, name) == 0 ? 0 : errno;
    case Kind::special:
    case Kind::directory:
      break;
  }
  // Device nodes need CAP_MKNOD; without it they fail with EPERM.
  return ::mknodat(dir, name, (st.st_mode & S_IFMT) | mode, st.st_rdev) == 0 ? 0 : errno;
}

}  // namespace platform::copy
