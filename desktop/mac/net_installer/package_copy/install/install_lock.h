// The lock that orders installs to one place: two runs that install to the
// same DESTINATION at once end as if one had run after the other.
#ifndef PACKAGE_COPY_INSTALL_INSTALL_LOCK_H_
#define PACKAGE_COPY_INSTALL_INSTALL_LOCK_H_

#include <string>

#include "fs/process_lock.h"

namespace package_copy {

// The family of install locks (platform::fs::ProcessLock).
inline constexpr char kInstallLockName[] = "package_copy";

// The key of the install lock for DESTINATION (a file-system path whose
// parent exists): the place it names, told by its parent directory's
// device and inode and its own last component (hashed, FNV-1a 64), so that
// one place reached by several paths (links, bind mounts) is one lock and
// installs to other places don't wait for each other. 0 with `key` set,
// or the errno of the parent's open.
int installLockKey(const std::string& destination, std::string& key);

// The same key for the place `name` in the directory open at `place`. 0
// with `key` set, or the errno of the directory's status.
int installLockKeyAt(int place, const std::string& name, std::string& key);

// Waits until no other install to DESTINATION's place holds its lock, and
// takes it. 0 with the lock in `lock`, or the errno why it can't be had.
// `where` names the lock, also on a failure: its file, or "@" and its
// abstract socket name (ProcessLock::acquire); or, when the place can't be
// told, DESTINATION's parent directory, whose open failed.
int takeInstallLock(const std::string& destination, platform::fs::ProcessLock& lock,
                    std::string& where);

// The same for the place `name` in the directory open at `place`: the
// install's own, as its parent step opened it. `where` is left empty when
// the directory's status can't be had.
int takeInstallLockAt(int place, const std::string& name, platform::fs::ProcessLock& lock,
                      std::string& where);

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_INSTALL_LOCK_H_
