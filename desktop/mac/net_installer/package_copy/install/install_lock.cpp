/*
 * Turns an install destination into a lock key and waits for the process lock under that key.
 * takeInstallLock has installLockKey build the key first and hands it to ProcessLock::acquire.
 * Both name the parent through parentOf, so the path reported after a failed open is the one that
 * was tried.
 */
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
  // An empty path would make open fail with ENOENT, so it becomes ".", the current directory.
  return parent.empty() ? "." : parent;
}

}  // namespace

int installLockKey(const std::string& destination, std::string& key) {
  // O_PATH asks for no read permission on the directory and is enough for fstat.
  const platform::core::Fd dir(
      ::open(parentOf(destination).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return errno;
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : platform::core::lastPathComponent(destination)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  }
  char text[64];
  // Three numbers of up to 16 digits, two dashes and the NUL need at most 51 bytes.
  std::snprintf(text, sizeof text, "%llx-%llx-%016llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(hash));
  key = text;
  return 0;
}

int takeInstallLock(const std::string& destination, platform::fs::ProcessLock& lock,
                    std::string& where) {
  std::string key;
  if (const int error = installLockKey(destination, key)) {
    where = parentOf(destination);
    return error;
  }
  return platform::fs::ProcessLock::acquire(kInstallLockName, key, lock, &where);
}

}  // namespace package_copy
