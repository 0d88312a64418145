// Putting new entries in place at the destination.
//
// Directories: made with mode 0700, or found, and in both cases taken over
// before anything is made in them: owned by the copy's user and group,
// mode 0700, no ACL, no setgid bit. From then until its final metadata
// nobody but root can change what a new entry inherits, rename what lies
// inside, or squat a temporary name, and what a new entry gets is known.
//
// Non-directories: made under their own name, or, when something stands
// there, under a temporary name in the same directory and renamed over it
// once complete, so the old item stays until then.
//
// Nothing here follows a link: everything is relative to the directory's
// descriptor, and a link where a directory goes is replaced.
#ifndef PACKAGE_COPY_PLATFORM_COPY_PLACE_H_
#define PACKAGE_COPY_PLATFORM_COPY_PLACE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <string>

#include "copy/metadata.h"
#include "foundation/fd.h"

namespace platform::copy {

class Placer {
 public:
  Placer(const Identity& identity, Prediction& prediction)
      : identity_(identity), prediction_(prediction) {}

  struct Directory {
    Fd fd;
    Made made;             // what it is now: ours, 0700
    bool created = false;  // made by this call, not found
  };

  // Makes the directory `name` in `parent` (of kind `where`), or opens the
  // one there, and takes it over. A link or other non-directory at `name`
  // is removed and replaced. One that can't be taken over (not permitted,
  // a read-only file system) is an error. 0 or an errno.
  int makeDirectory(int parent, Parent where, const char* name, Directory& out);

  // Makes a non-directory for `name` in `parent` with `make(name)`, which
  // returns 0 or -1 with errno. When something stands at `name`, a
  // directory is EISDIR; anything else (a link included) stays, and the
  // item is made under a temporary name, left in `temp`, to be put in
  // place with putInPlace. 0 or an errno.
  template <class Make>
  int makeEntry(int parent, const char* name, Make&& make, std::string& temp);

  // Renames a finished item made under `temp` over `name` (nothing to do
  // for an empty `temp`); on failure the temporary item is removed. 0 or
  // an errno.
  int putInPlace(int parent, const std::string& temp, const char* name);

 private:
  int takeOver(int fd, Made& made);
  std::string tempName();

  Identity identity_;
  Prediction& prediction_;
  unsigned tempCounter_ = 0;
};

template <class Make>
int Placer::makeEntry(int parent, const char* name, Make&& make, std::string& temp) {
  temp.clear();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (make(name) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: try the name again
      return errno;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    for (int tries = 0; tries < 64; ++tries) {
      temp = tempName();
      if (make(temp.c_str()) == 0) return 0;
      if (errno != EEXIST) {
        temp.clear();
        return errno;
      }
    }
    temp.clear();
    return EEXIST;
  }
  return EEXIST;
}

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_PLACE_H_
