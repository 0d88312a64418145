#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/fd.h"
#include "core/result.h"
#include "fs/primitives.h"

namespace package_copy {

namespace {

// DESTINATION's parent directory, opened as its path names it, with
// DESTINATION's place there (fs::splitPath).
struct ParentOf {
  explicit ParentOf(const std::string& destination)
      : place(platform::fs::splitPath(destination)),
        dir(platform::fs::openPathDirectory(place.parent.c_str())) {}
  platform::fs::SplitPath place;
  platform::core::Result<platform::core::Fd> dir;
};

}  // namespace

int installLockKeyAt(int place, const std::string& name, std::string& key) {
  struct stat st {};
  if (::fstat(place, &st) != 0) return errno;
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  char text[64];
  std::snprintf(text, sizeof text, "%llx-%llx-%016llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(hash));
  key = text;
  return 0;
}

int installLockKey(const std::string& destination, std::string& key) {
  const ParentOf parent(destination);
  if (!parent.dir) return parent.dir.errnum();
  return installLockKeyAt(parent.dir->get(), parent.place.name, key);
}

int takeInstallLockAt(int place, const std::string& name, platform::fs::ProcessLock& lock,
                      std::string& where) {
  std::string key;
  if (const int error = installLockKeyAt(place, name, key)) return error;
  return platform::fs::ProcessLock::acquire(kInstallLockName, key, lock, &where);
}

int takeInstallLock(const std::string& destination, platform::fs::ProcessLock& lock,
                    std::string& where) {
  const ParentOf parent(destination);
  if (!parent.dir) {
    where = parent.place.parent;
    return parent.dir.errnum();
  }
  return takeInstallLockAt(parent.dir->get(), parent.place.name, lock, where);
}

}  // namespace package_copy
