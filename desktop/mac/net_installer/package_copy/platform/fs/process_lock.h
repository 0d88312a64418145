// Exclusive locks that order runs of a program, one after the other, for
// the effective user that runs them: a family of locks under one name,
// each lock of it told by a key.
#ifndef PACKAGE_COPY_PLATFORM_FS_PROCESS_LOCK_H_
#define PACKAGE_COPY_PLATFORM_FS_PROCESS_LOCK_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/fd.h"
#include "fs/entry.h"

namespace platform::fs {

// Held from acquire() until the object goes away; the kernel drops it
// when the process ends, however it ends (SIGKILL included), since it is
// a property of an open descriptor. It leaves nothing on persistent
// storage. Where it lives depends on the effective user:
//
//   root      flock(2) on /run/NAME/KEY.lock. /run is a tmpfs that only root
//             may write, and /run/NAME is made root's, mode 0700: nobody
//             else can open the file, so nobody else can take the lock or
//             hold it to stall root's runs. (A lock on anything another
//             user can open, a directory they may read included, is one
//             they can take: flock needs nothing but a descriptor.)
//   others    flock(2) on /run/user/UID/NAME.KEY.lock when that directory is
//             the user's own and closed to everyone else (the runtime
//             directory a login session gets), for the same reason. Without
//             one (no session), a Unix socket bound to the abstract name
//             "NAME.UID.KEY.lock": binding a name twice fails, and the kernel
//             unbinds it when its socket closes. Any local user can bind
//             an abstract name, so there another user could hold this
//             user's lock and stall this user's runs; never root's, which
//             is never an abstract name.
//
// A lock file lives as long as its lock is held: the holder removes it
// before it lets go, so files don't pile up, one per key ever used. A
// waiter may have the removed file open already; when its flock returns,
// it checks that the name still leads to the file it locked, and starts
// again on whatever stands there now when it doesn't, so two processes
// never hold "the same" lock through two files. A holder killed before it
// could remove its file leaves it; the next holder takes it over and
// removes it in its turn. The runtime directory is found from the uid, not
// from XDG_RUNTIME_DIR: the program reads no environment variable.
class ProcessLock {
 public:
  // Waits, without end and without a word, until the lock `key` of the
  // family `name` is free, and takes it. Both are parts of a file name (no
  // '/'; together at most 90 bytes, so that the abstract name fits). 0
  // with the lock in `lock`, or the errno why it can't be had (/run/NAME
  // can't be made, no descriptor or memory is left); `lock` is then left
  // as it was. `where`, when given, is set to where the lock lives, also
  // when it can't be had: its file, or "@" and the abstract socket name.
  static int acquire(std::string_view name, std::string_view key, ProcessLock& lock,
                     std::string* where = nullptr);

  ProcessLock() = default;
  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ~ProcessLock() { release(); }

  bool held() const { return fd_.valid(); }
  // Gives the lock up (also when the object goes away): removes its file,
  // while the name still leads to it, then lets go. Only the process that
  // took the lock removes the file: a child that shares the descriptor
  // shares the lock, which its parent still holds.
  void release() noexcept;

  // The file whose flock the lock is, for the effective user `uid`; empty
  // when that user's lock is the abstract socket name.
  static std::string lockFile(std::string_view name, std::string_view key, uid_t uid);

 private:
  core::Fd fd_;
  std::string file_;       // the lock's file; empty for an abstract socket name
  FileIdentity identity_;  // the file's, as it was locked
  pid_t owner_ = -1;       // the process that took the lock
};

}  // namespace platform::fs

#endif  // PACKAGE_COPY_PLATFORM_FS_PROCESS_LOCK_H_
