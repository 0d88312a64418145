// The copy engine's interface, shaped like macOS's copyfile(3): copyfile
// copies a file or a whole tree with its metadata, as its flags say, and
// reports each step to a status callback on the calling thread before it
// returns. The constants carry the names and values of macOS's copyfile.h.
// Single-threaded and synchronous. How the engine keeps a copy safe while
// others change either tree is told in copy/engine.h.
#ifndef PACKAGE_COPY_PLATFORM_COPY_COPYFILE_H_
#define PACKAGE_COPY_PLATFORM_COPY_COPYFILE_H_

#include <cstdint>

namespace platform::copy {

// ---- flags: what is copied, and how links are treated ----

using copyfile_flags_t = std::uint32_t;

// The POSIX access ACL and, on directories, the default ACL, copied as the
// raw values of system.posix_acl_access and system.posix_acl_default. An
// ACL the new item may have inherited and the source lacks is removed.
inline constexpr copyfile_flags_t COPYFILE_ACL = 1u << 0;

// The mode with setuid, setgid and sticky bits; the owner and group where
// permitted (where they can't be kept, setuid and setgid are dropped:
// setuid when the owner is not kept, setgid when the group is not); access
// and modification times to the nanosecond. The final mode comes after
// the owner. Without it a new item gets the source's permissions less the
// umask, and a directory found at the destination ends like a new one:
// the caller's, with the source's permissions less the umask.
inline constexpr copyfile_flags_t COPYFILE_STAT = 1u << 1;

// Every extended attribute that libattr counts as data (/etc/xattr.conf,
// as for GNU cp: names it skips, such as XFS's own copies of the ACLs or
// IMA and EVM signatures, are not copied). user.* attributes, which Linux
// refuses on links and special files, are passed over there. A directory
// found at the destination ends with exactly the source's: its attributes
// that libattr counts as data and the source lacks are removed first
// (names libattr skips stay), a failure to remove one being a
// (COPYFILE_COPY_XATTR, COPYFILE_ERR) event. Every other item is made anew.
inline constexpr copyfile_flags_t COPYFILE_XATTR = 1u << 2;

// A regular file's contents, holes kept (SEEK_DATA and SEEK_HOLE): moved
// in the kernel (copy_file_range) where it will, else read and written.
inline constexpr copyfile_flags_t COPYFILE_DATA = 1u << 3;

inline constexpr copyfile_flags_t COPYFILE_ALL =
    COPYFILE_ACL | COPYFILE_STAT | COPYFILE_XATTR | COPYFILE_DATA;

// A directory is copied with everything beneath it. Without it a directory
// source gets only its own directory, not its entries.
inline constexpr copyfile_flags_t COPYFILE_RECURSIVE = 1u << 15;

// A link at the source root is copied as a link; without it the root is
// followed. Links inside the tree are always copied as links.
inline constexpr copyfile_flags_t COPYFILE_NOFOLLOW_SRC = 1u << 18;

// A link at the destination root is replaced like any other
// non-directory; without it a link there is followed (its resolved target
// becomes the destination). Links beneath the destination root are never
// followed, whatever the flags.
inline constexpr copyfile_flags_t COPYFILE_NOFOLLOW_DST = 1u << 19;

inline constexpr copyfile_flags_t COPYFILE_NOFOLLOW = COPYFILE_NOFOLLOW_SRC | COPYFILE_NOFOLLOW_DST;

// The engine's own, outside the bits above: the copy is on the disk when
// copyfile returns 0, so that a power cut after that loses none of it.
// The write-back of a regular file of 1 MiB or more is started after each
// chunk of its data is written (sync_file_range with SYNC_FILE_RANGE_WRITE,
// which does not wait), so the disk works while the copy goes on; smaller
// files are left to the barrier, which writes many of them together far
// more cheaply than a call (and a device request) each. At the end of a
// copy that succeeded, one syncfs of the destination's file system is the
// barrier that waits for everything the copy wrote (data, names,
// directories, metadata). A barrier that fails (EIO, ENOSPC: write-back
// failed) makes copyfile return -1 with its errno; it has no event.
// Without the flag the copy makes neither call.
inline constexpr copyfile_flags_t COPYFILE_DURABLE = 1u << 29;

// ---- events: the callback's (what, stage) ----
//
// In order. A directory: (COPYFILE_RECURSE_DIR, COPYFILE_START) before
// anything is made, (COPYFILE_RECURSE_DIR, COPYFILE_FINISH) once it exists
// (with its extended attributes), then its entries, then
// (COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START / COPYFILE_FINISH) around
// applying its final mode, owner, ACL and times. Any other item:
// (COPYFILE_RECURSE_FILE, COPYFILE_START), its data events
// (COPYFILE_COPY_DATA, COPYFILE_PROGRESS) as data is copied, one
// (COPYFILE_COPY_XATTR, COPYFILE_START / COPYFILE_FINISH) pair per
// extended attribute, then (COPYFILE_RECURSE_FILE, COPYFILE_FINISH). A
// file with data gets at least one progress event, and one per chunk of a
// few MiB.
//
// A failure is the event's kind with COPYFILE_ERR and errno set; an entry
// that cannot even be examined (it vanished, or a directory cannot be
// read) is (COPYFILE_RECURSE_ERROR, COPYFILE_ERR).
//
// The source root is reported like any other item. Siblings come in the
// directory's own order. The callback's paths are the current item's,
// built from copyfile's arguments; the destination path names the final
// place even while the item is made under a temporary name.

// Event kinds ("what").
inline constexpr int COPYFILE_RECURSE_ERROR = 0;
inline constexpr int COPYFILE_RECURSE_FILE = 1;
inline constexpr int COPYFILE_RECURSE_DIR = 2;
inline constexpr int COPYFILE_RECURSE_DIR_CLEANUP = 3;
inline constexpr int COPYFILE_COPY_DATA = 4;
inline constexpr int COPYFILE_COPY_XATTR = 5;

// Stages.
inline constexpr int COPYFILE_START = 1;
inline constexpr int COPYFILE_FINISH = 2;
inline constexpr int COPYFILE_ERR = 3;
inline constexpr int COPYFILE_PROGRESS = 4;

// ---- answers of the status callback ----
//
// To an event that is not an error: COPYFILE_CONTINUE goes on;
// COPYFILE_SKIP skips the item (a directory's whole subtree; at a
// directory's finish event its entries; at an attribute's start that
// attribute; at a progress event the rest of the file, which is then
// removed); COPYFILE_QUIT stops the copy, and copyfile returns -1 with
// errno ECANCELED. Any other answer counts as COPYFILE_QUIT.
//
// To an error event: COPYFILE_QUIT stops the copy, and copyfile returns -1
// with the error's errno. COPYFILE_CONTINUE abandons what the event was
// about (the item, the attribute, the rest of a directory's clean-up) and
// goes on with the next one; the copy then is not whole, so copyfile still
// returns -1 at the end, with the errno of the first such error.
// COPYFILE_SKIP abandons it the same way but forgives it: it does not make
// the result fail. Without a callback the first error ends the copy: -1
// with its errno.
//
// A callback that throws has answered COPYFILE_QUIT, to any event, and
// copyfile returns -1 with errno ECANCELED; the exception goes no further.
//
// What was copied before a copy stops stays, but a non-directory is never
// left half made: one whose copy stops before it is complete is removed.
// Every directory on the copy's way when it stops, made or merged onto,
// still gets its final mode, owner, ACL and times, as its clean-up would
// have given them, without events: none is left as the copy held it.
inline constexpr int COPYFILE_CONTINUE = 0;
inline constexpr int COPYFILE_SKIP = 1;
inline constexpr int COPYFILE_QUIT = 2;

// ---- the state ----

// State keys.
inline constexpr std::uint32_t COPYFILE_STATE_STATUS_CB = 6;
inline constexpr std::uint32_t COPYFILE_STATE_STATUS_CTX = 7;
inline constexpr std::uint32_t COPYFILE_STATE_COPIED = 8;

struct copyfile_state;
using copyfile_state_t = copyfile_state*;

// The status callback: (what, stage, state, source path, destination path,
// context), answered with COPYFILE_CONTINUE, COPYFILE_SKIP or
// COPYFILE_QUIT. The paths are those of the current item.
using copyfile_callback_t = int (*)(int what, int stage, copyfile_state_t state, const char* src,
                                    const char* dst, void* ctx);

// A fresh state: no callback, no context, nothing copied. Null only when
// memory is exhausted.
copyfile_state_t copyfile_state_alloc();

// Frees the state (null is fine). Leaves errno as it found it. 0.
int copyfile_state_free(copyfile_state_t state);

// COPYFILE_STATE_STATUS_CB takes the callback (first form);
// COPYFILE_STATE_STATUS_CTX takes the context pointer itself (second form).
// 0, or -1 with EINVAL for another key or a null state.
int copyfile_state_set(copyfile_state_t state, std::uint32_t key, copyfile_callback_t callback);
int copyfile_state_set(copyfile_state_t state, std::uint32_t key, const void* value);

// COPYFILE_STATE_COPIED writes the data bytes of the current file copied
// so far into the std::int64_t at `value`; COPYFILE_STATE_STATUS_CB a
// copyfile_callback_t; COPYFILE_STATE_STATUS_CTX a void*. 0, or -1 with
// EINVAL.
int copyfile_state_get(copyfile_state_t state, std::uint32_t key, void* value);

// ---- the copy ----

// Copies `from` to `to` as the flags say. `state` may be null (no
// callback). 0 on success; -1 with errno on failure: ECANCELED when the
// callback answered COPYFILE_QUIT to an event that was not an error, the
// error's errno otherwise (see the answers above); ENOMEM when memory ran
// out. A null or empty path is ENOENT, without events. Nothing is thrown.
//
// An existing destination: a directory is merged into (entries the source
// lacks stay; its mode, owner, ACL and times become the source's); a
// non-directory is replaced by the source's item, and the old item stays
// until the new one is complete. A directory where the source has a
// non-directory is an error event (EISDIR). A directory found beneath the
// destination root that is the root of another mount (another file
// system, or a bind mount on the same one; the root itself may be one) is
// an error event of that directory (COPYFILE_RECURSE_DIR, EXDEV), and
// nothing in it or of it is changed: what it shows lies elsewhere. A source directory that is
// the destination root or holds it (a directory copied onto or into
// itself, under any path: decided by device and inode) is an error event
// of the root (COPYFILE_RECURSE_DIR, EINVAL) before anything is written.
//
// The source: FIFOs, sockets and devices are recreated, never opened;
// device nodes need privilege (EPERM otherwise). Hard links are copied as
// separate files, each name with the access time its item had before the
// copy read any of them. Reading the source moves no access time where
// the kernel allows that (the files' owner, or CAP_FOWNER); reading a
// link's target may.
int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags);

// Copies the directory open at `from_fd` to `to` as copyfile copies a
// source directory, with everything copyfile says, except that the root
// is that very directory whatever its path leads to now, and no path is
// looked up on the source side (so none needs /proc). `from_fd` may be any
// descriptor of the directory (O_PATH will do) and stays the caller's;
// `from` names the root in the callback's source paths only (the paths
// beneath it are built from it). COPYFILE_NOFOLLOW_SRC changes nothing. A
// descriptor of anything but a directory is an error event of the root
// (COPYFILE_RECURSE_ERROR, ENOTDIR). A null or empty `from` or `to` is
// ENOENT, without events.
int copyfile_from_directory(int from_fd, const char* from, const char* to, copyfile_state_t state,
                            copyfile_flags_t flags);

// Copies as copyfile_from_directory does (or, with `from_fd` -1, as
// copyfile copies the object at `from`), with everything they say, except
// that the destination root is the entry `to_name` of the directory open
// at `to_dir` (any descriptor of it, O_PATH will do; it stays the
// caller's), made, merged into or replaced there whatever the path `to`
// leads to now: `to` names the root in the callback's destination paths
// only, and no path is looked up on the destination side. A link at
// `to_name` is replaced like any other non-directory, whatever the flags.
// A null or empty `to_name` is ENOENT, without events.
int copyfile_into(int from_fd, const char* from, int to_dir, const char* to_name, const char* to,
                  copyfile_state_t state, copyfile_flags_t flags);

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_COPYFILE_H_
