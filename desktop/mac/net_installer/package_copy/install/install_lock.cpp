#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/fd.h"
#include "core/strings.h"

namespace package_copy {

namespace {

// The directory that holds DESTINATION, as the key names it.
std::string parentOf(const std::string& destination) {
  const std::string parent = platform::core::stringByDeletingLastPathComponent(destination);
  return parent.empty() ? "." : parent;
}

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
  const platform::core::Fd dir(
      ::open(parentOf(destination).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return installLockKeyAt(dir.get(), platform::core::lastPathComponent(destination), key);
}

int takeInstallLockAt(int place, const std::string& name, platform::fs::ProcessLock& lock,
                      std::string& where) {
  std::string key;
  if (const int error = installLockKeyAt(place, name, key)) return error;
  return platform::fs::ProcessLock::acquire(kInstallLockName, key, lock, &where);
}

int takeInstallLock(const std::string& destination, platform::fs::ProcessLock& lock,
                    std::string& where) {
  const platform::core::Fd dir(
      ::open(parentOf(destination).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    where = parentOf(destination);
    return errno;
  }
  return takeInstallLockAt(dir.get(), platform::core::lastPathComponent(destination), lock, where);
}

}  // namespace package_copy
