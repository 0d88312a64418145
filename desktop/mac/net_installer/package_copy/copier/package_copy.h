// The package copier: copies a file tree with all of its metadata in one
// synchronous call, tells an optional delegate about each item and data
// block, and hands a failure back through an error slot.
#ifndef PACKAGE_COPY_COPIER_PACKAGE_COPY_H_
#define PACKAGE_COPY_COPIER_PACKAGE_COPY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "copy/copyfile.h"
#include "core/error.h"
#include "fs/entry.h"

namespace package_copy {

using platform::core::ErrorRef;
using platform::core::ErrorSlot;

// The common root of the copier's objects, so that the copy engine's
// untyped callback context can be asked whether it is a copier (the
// context is always null or an Object*).
class Object {
 public:
  virtual ~Object() = default;
};

// Receives the copy's notifications. Every notification is optional: a
// delegate says which it implements through implements(); the copier asks
// before each one and neither prepares (no path string, no stat, no byte
// count) nor calls a notification the delegate doesn't implement.
// All paths name the item on the source side.
class CopyDelegate : public Object {
 public:
  enum class Notification {
    didEnterDirectory,
    copyDidFinishForFile,
    onProgress,
    copyWillStartForFile,
  };

  virtual ~CopyDelegate() = default;

  // Whether the delegate implements `notification`. None by default.
  virtual bool implements(Notification notification) const;

  // The copy of a directory begins.
  virtual void didEnterDirectory(const std::string& path);
  // The copy of a non-directory item has finished.
  virtual void copyDidFinishForFile(const std::string& path);
  // A block of file data has been copied: the bytes of the current file
  // copied so far.
  virtual void onProgress(std::uint64_t bytesCopied);
  // The copy of a non-directory item is about to begin; `size` is the
  // st_size of stat(path) (a link is followed), 0 when stat fails (e.g. a
  // dangling link).
  virtual void copyWillStartForFile(const std::string& path, std::uint64_t size);
};

// The tool's own delegate: implements none of the notifications.
class MyCopyDelegate : public CopyDelegate {};

class PackageCopy : public Object {
 public:
  PackageCopy() = default;
  PackageCopy(const PackageCopy&) = delete;
  PackageCopy& operator=(const PackageCopy&) = delete;

  // Captures the error of the current errno as the copier's last error
  // (NSPOSIXErrorDomain, code `errorNumber`, description strerror(errno)),
  // replacing any earlier one.
  void onError(int errorNumber);
  // The same, for an error event of the copy: the error also carries the
  // event's item, `destination` as its path and `source` as its source
  // path (either may be null).
  void onError(int errorNumber, const char* source, const char* destination);

  // Copies `from` to `to` with COPYFILE_ALL | COPYFILE_RECURSIVE |
  // COPYFILE_NOFOLLOW, and COPYFILE_DURABLE: a copy that succeeds is on
  // the disk, and a write-back that failed is the copy's error. Always
  // writes the copier's last error, empty or not, into `error`; a failure
  // of the copy without an error event captures errno first. An absent
  // string is a null path (ENOENT). The last error is never cleared: a
  // later copy on the same copier hands it back until an error event
  // replaces it.
  void copyFromPath(const std::optional<std::string>& from, const std::optional<std::string>& to,
                    ErrorSlot& error);

  // Copies the object `from` holds to `to`, as copyFromPath does, except
  // that the object itself is copied, never a link: a link at the path it
  // was opened by was followed then (links inside a directory stay links).
  // Every source-side path that the delegate and a captured error see
  // names the item under `reportedAs` (the path the caller opened). A
  // directory is copied from its descriptor; anything else through its
  // /proc/self/fd path, and where /proc is not mounted from the entry it
  // stands at now (fs::OpenedEntry::locate), which must still be it: ESTALE
  // otherwise, or the error of finding it, without a copy.
  void copyFromEntry(const platform::fs::OpenedEntry& from, const std::string& reportedAs,
                     const std::optional<std::string>& to, ErrorSlot& error);

  // The same, into the entry `toName` of the directory open at
  // `toDirectory` (which stays the caller's), made, merged into or
  // replaced there whatever the path `to` leads to now: `to` names it in
  // the delegate's paths and a captured error alone (copy/copyfile.h,
  // copyfile_into).
  void copyFromEntry(const platform::fs::OpenedEntry& from, const std::string& reportedAs,
                     int toDirectory, const std::string& toName, const std::string& to,
                     ErrorSlot& error);
  // The same, for a caller below the error slots' shape: the copier's last
  // error as the call's error itself (its errno, `path` and `sourcePath`
  // those of the captured error).
  platform::core::Status copyFromEntry(const platform::fs::OpenedEntry& from,
                                       const std::string& reportedAs, int toDirectory,
                                       const std::string& toName, const std::string& to);

  // Whether the bundle at `installed` may be replaced by the one at
  // `withContentFrom`: both open as bundles and their identifiers are
  // present and equal, exactly.
  bool canOverwrite(const std::optional<std::string>& installed,
                    const std::optional<std::string>& withContentFrom) const;

  // canOverwrite's answer, for a caller that must know when it can't be
  // told: when a bundle could not be opened or its information dictionary
  // not read for want of a resource (memory, descriptors, an I/O error),
  // the answer is false and `error` receives that errno with the bundle's
  // path (Error::path), so that "can't tell" never passes for "not the
  // same application". Otherwise `error` is left as it was.
  bool isSameApplication(const std::optional<std::string>& installed,
                         const std::optional<std::string>& withContentFrom, ErrorSlot& error) const;

  // The same for the bundle `withContentFrom` holds, read relative to its
  // descriptor (the very directory it holds, no path of it looked up), and
  // named `reportedAs` in an error.
  bool isSameApplication(const std::optional<std::string>& installed,
                         const platform::fs::OpenedEntry& withContentFrom,
                         const std::string& reportedAs, ErrorSlot& error) const;

  // The same for the bundle at the entry `installedName` of the directory
  // open at `installedDirectory` (a link there followed, no path of it
  // looked up), named `installedAs` in an error.
  bool isSameApplication(int installedDirectory, const std::string& installedName,
                         const std::string& installedAs,
                         const platform::fs::OpenedEntry& withContentFrom,
                         const std::string& reportedAs, ErrorSlot& error) const;
  // The same answer, or the error that kept it from being told (its path
  // the bundle's name), for a caller below the error slots' shape.
  platform::core::Result<bool> isSameApplication(int installedDirectory,
                                                 const std::string& installedName,
                                                 const std::string& installedAs,
                                                 const platform::fs::OpenedEntry& withContentFrom,
                                                 const std::string& reportedAs) const;

  // The path the delegate and a captured error get for the engine's
  // source-side path `src`: `src` itself, but during copyFromEntry the
  // entry's descriptor path at its start is put back as the caller's path.
  std::string reportedSourcePath(const char* src) const;

  // The delegate, read atomically; the caller gets its own hold on it.
  std::shared_ptr<CopyDelegate> delegate() const;
  // Replaces the delegate atomically; the copier owns the new one.
  void setDelegate(std::shared_ptr<CopyDelegate> delegate);

  // Creates `path` with its missing intermediates; an existing directory is
  // no error. An error lands in `error`; otherwise it is left as it was. An
  // absent path is ENOENT.
  static void createDirectoriesFor(const std::optional<std::string>& path, ErrorSlot& error);
  // The same, the error as the call's own (naming no path).
  static platform::core::Status createDirectoriesFor(const std::optional<std::string>& path);

  // Copies the plain file `from` to `to` only when `from` exists, is not a
  // directory, and nothing stands at `to`. An error lands in `error`;
  // otherwise it is left as it was. An absent `from` is a missing source; an
  // absent `to` for a source that would be copied is ENOENT.
  static void copyIfExistsFrom(const std::optional<std::string>& from,
                               const std::optional<std::string>& to, ErrorSlot& error);

 private:
  // Where a copy goes when its root is an entry of an open directory.
  struct Into {
    int directory;
    const char* name;
  };

  // Copies `from` (or, given, the directory open at `fromDirectory`, which
  // `from` then names) to `to` (or, given, to `into`, which `to` then
  // names).
  void copy(const char* from, std::optional<int> fromDirectory, const char* to,
            platform::copy::copyfile_flags_t flags, ErrorSlot& error,
            std::optional<Into> into = std::nullopt);
  void copyEntry(const platform::fs::OpenedEntry& from, const std::string& reportedAs,
                 const char* to, std::optional<Into> into, ErrorSlot& error);

  std::atomic<std::shared_ptr<CopyDelegate>> delegate_;
  ErrorRef lastError_;
  // During copyFromEntry of a non-directory: the entry's descriptor path,
  // and the caller's.
  std::string entryPath_;
  std::string reportedAs_;
};

// The copier's status callback for the copy engine. `ctx` is null or an
// Object*: when it is a PackageCopy (or derived) that copier's delegate is
// notified and its errors captured; otherwise nothing is delivered or
// captured and the answers stay the same. Answers: COPYFILE_QUIT for an
// error event of a file, a directory, data or an extended attribute (its
// errno captured, with the event's item: `dst` and `src`), for
// COPYFILE_RECURSE_ERROR and for an unknown event kind (nothing captured);
// COPYFILE_CONTINUE for everything else, directory clean-up errors
// included. Every non-error data event is progress. Exposed for tests.
int copyStatusCallback(int what, int stage, platform::copy::copyfile_state_t state, const char* src,
                       const char* dst, void* ctx);

}  // namespace package_copy

#endif  // PACKAGE_COPY_COPIER_PACKAGE_COPY_H_
