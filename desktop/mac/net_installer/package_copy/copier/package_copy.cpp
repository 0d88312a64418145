// The package copier.
#include "copier/package_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/proc.h"
#include "core/strings.h"
#include "foundation/bundle.h"
#include "foundation/file_manager.h"

namespace package_copy {

namespace {

using platform::copy::copyfile_state_t;
using Notification = CopyDelegate::Notification;

// The engine's flags for a bundle: every piece of metadata, the whole tree,
// links copied as links and never followed at the destination. Nothing that
// removes or refuses an existing destination.
constexpr platform::copy::copyfile_flags_t kBundleFlags = platform::copy::COPYFILE_ALL |
                                                          platform::copy::COPYFILE_RECURSIVE |
                                                          platform::copy::COPYFILE_NOFOLLOW;
static_assert(kBundleFlags == 0xC800F);
// And durable: an installer tells its user that the application is
// installed, so the copy must be on the disk, not in the page cache, when
// the copy succeeds.
constexpr platform::copy::copyfile_flags_t kCopyFlags =
    kBundleFlags | platform::copy::COPYFILE_DURABLE;

// Owns a copy state; frees it (leaving errno alone) when it goes.
class CopyState {
 public:
  CopyState() : state_(platform::copy::copyfile_state_alloc()) {}
  ~CopyState() { reset(); }
  CopyState(const CopyState&) = delete;
  CopyState& operator=(const CopyState&) = delete;

  copyfile_state_t get() const { return state_; }
  void reset() {
    platform::copy::copyfile_state_free(state_);
    state_ = nullptr;
  }

 private:
  copyfile_state_t state_;
};

// The copier behind an engine context: the context is null or an Object*.
PackageCopy* copierOf(void* ctx) {
  if (ctx == nullptr) return nullptr;
  return dynamic_cast<PackageCopy*>(static_cast<Object*>(ctx));
}

// The capability question, asked of the delegate as it is now.
bool implemented(const PackageCopy* copier, Notification notification) {
  if (copier == nullptr) return false;
  const std::shared_ptr<CopyDelegate> delegate = copier->delegate();
  return delegate != nullptr && delegate->implements(notification);
}

// Calls `notify` on the delegate as it is now (read again after the
// capability question); the local hold keeps it alive for the call even if
// it is replaced meanwhile.
template <typename Notify>
void deliver(const PackageCopy* copier, Notify&& notify) {
  if (const std::shared_ptr<CopyDelegate> delegate = copier->delegate()) notify(*delegate);
}

// The delegate's path string: the source path's bytes up to its NUL.
std::string pathString(const char* src) {
  return src != nullptr ? std::string(src, std::strlen(src)) : std::string();
}

// The size handed to copyWillStartForFile: st_size of stat(src), a link
// followed. When stat fails (a dangling link, a vanished file) the size is
// 0: the item is still copied and reported, it just announces no data.
std::uint64_t sizeOf(const char* src) {
  struct stat st {};
  if (src == nullptr || ::stat(src, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The bytes of the current file copied so far, as the state reports them;
// 0 when the state can't tell.
std::uint64_t copiedOf(copyfile_state_t state) {
  std::int64_t copied = 0;
  if (platform::copy::copyfile_state_get(state, platform::copy::COPYFILE_STATE_COPIED, &copied) !=
          0 ||
      copied < 0)
    return 0;
  return static_cast<std::uint64_t>(copied);
}

// Captures the errno of the error event, with the event's item, on the
// copier, if there is one.
void capture(PackageCopy* copier, const char* src, const char* dst) {
  const int errorNumber = errno;
  if (copier == nullptr) return;
  const std::string source = copier->reportedSourcePath(src);
  errno = errorNumber;  // the error's text is that of errno
  copier->onError(errorNumber, src != nullptr ? source.c_str() : nullptr, dst);
}

// What the same-application test needs of one bundle: its identifier, or
// none (no bundle, or one without an identifier), or the error that kept
// it from being read. The bundle itself is let go at once, so that its
// dictionary takes no memory while the other bundle is read.
using IdentifierLookup = platform::core::Result<std::optional<std::string>>;

// What one lookup tells the test.
IdentifierLookup identifierOf(platform::foundation::BundleLookup lookup) {
  if (!lookup) return std::move(lookup).error();
  if (!*lookup) return std::optional<std::string>();
  return (*lookup)->bundleIdentifier();
}

IdentifierLookup identifierAt(const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>();
  return identifierOf(platform::foundation::Bundle::lookUp(*path));
}

// The same for the bundle `entry` holds, `reportedAs` naming it.
IdentifierLookup identifierAt(const platform::fs::OpenedEntry& entry,
                              const std::string& reportedAs) {
  return identifierOf(platform::foundation::Bundle::lookUpAt(entry.fd(), reportedAs));
}

// The same for the bundle at the entry `name` of the directory `dir`, a
// link there followed. Nothing there, or nothing that can be reached, is
// no bundle; a shortage of a resource is no answer.
IdentifierLookup identifierAt(int dir, const std::string& name, const std::string& reportedAs) {
  const platform::core::Fd bundle(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
  if (!bundle) {
    const platform::core::SystemError error = platform::core::SystemError::last();
    if (error.isResourceShortage()) return error;
    return std::optional<std::string>();
  }
  return identifierOf(platform::foundation::Bundle::lookUpAt(bundle.get(), reportedAs));
}

// Whether the lookup settles the question on its own: no bundle, or one
// without an identifier, is never the same application.
bool settlesNo(const IdentifierLookup& lookup) { return lookup && !*lookup; }

// The same-application answer from both lookups, or the error of the
// first that can't tell, with the path that names its bundle.
platform::core::Result<bool> sameIdentifier(const IdentifierLookup& installedBundle,
                                            const std::optional<std::string>& installed,
                                            const IdentifierLookup& newBundle,
                                            const std::optional<std::string>& withContentFrom) {
  // Two bundles without an identifier are not the same application.
  if (settlesNo(newBundle) || settlesNo(installedBundle)) return false;
  for (const auto& [side, path] :
       {std::pair{&installedBundle, &installed}, std::pair{&newBundle, &withContentFrom}}) {
    if (!*side) return platform::core::SystemError(side->error()).at(**path);
  }
  return **newBundle == **installedBundle;
}

// The answer in the error slots' shape: false with the error in `error`.
bool answered(const platform::core::Result<bool>& same, ErrorSlot& error) {
  if (same) return *same;
  return platform::core::reported(same.error(), error);
}

}  // namespace

bool CopyDelegate::implements(Notification) const { return false; }
void CopyDelegate::didEnterDirectory(const std::string&) {}
void CopyDelegate::copyDidFinishForFile(const std::string&) {}
void CopyDelegate::onProgress(std::uint64_t) {}
void CopyDelegate::copyWillStartForFile(const std::string&, std::uint64_t) {}

void PackageCopy::onError(int errorNumber) { onError(errorNumber, nullptr, nullptr); }

void PackageCopy::onError(int errorNumber, const char* source, const char* destination) {
  // The text is that of errno as it is now; the code is the argument. Every
  // caller passes the errno it has just read, so the two agree in practice.
  platform::core::Error error = *platform::core::Error::posix(errno);
  error.code = errorNumber;
  if (destination != nullptr) error.path = destination;
  if (source != nullptr) error.sourcePath = source;
  lastError_ = std::make_shared<const platform::core::Error>(std::move(error));
}

void PackageCopy::copyFromPath(const std::optional<std::string>& from,
                               const std::optional<std::string>& to, ErrorSlot& error) {
  // An absent string is an absent path; the engine answers ENOENT.
  const std::optional<std::string> source =
      from ? std::optional(platform::core::fileSystemRepresentation(*from)) : std::nullopt;
  const std::optional<std::string> destination =
      to ? std::optional(platform::core::fileSystemRepresentation(*to)) : std::nullopt;
  copy(source ? source->c_str() : nullptr, std::nullopt,
       destination ? destination->c_str() : nullptr, kCopyFlags, error);
}

void PackageCopy::copyFromEntry(const platform::fs::OpenedEntry& from,
                                const std::string& reportedAs, const std::optional<std::string>& to,
                                ErrorSlot& error) {
  const std::optional<std::string> destination =
      to ? std::optional(platform::core::fileSystemRepresentation(*to)) : std::nullopt;
  copyEntry(from, reportedAs, destination ? destination->c_str() : nullptr, std::nullopt, error);
}

void PackageCopy::copyFromEntry(const platform::fs::OpenedEntry& from,
                                const std::string& reportedAs, int toDirectory,
                                const std::string& toName, const std::string& to,
                                ErrorSlot& error) {
  const std::string destination = platform::core::fileSystemRepresentation(to);
  const std::string name = platform::core::fileSystemRepresentation(toName);
  copyEntry(from, reportedAs, destination.c_str(), Into{toDirectory, name.c_str()}, error);
}

platform::core::Status PackageCopy::copyFromEntry(const platform::fs::OpenedEntry& from,
                                                  const std::string& reportedAs, int toDirectory,
                                                  const std::string& toName,
                                                  const std::string& to) {
  ErrorRef captured;
  copyFromEntry(from, reportedAs, toDirectory, toName, to, captured);
  if (!captured) return {};
  return platform::core::SystemError{static_cast<int>(captured->code), captured->path,
                                     captured->sourcePath};
}

void PackageCopy::copyEntry(const platform::fs::OpenedEntry& from, const std::string& reportedAs,
                            const char* dst, std::optional<Into> into, ErrorSlot& error) {
  std::string name = platform::core::fileSystemRepresentation(reportedAs);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // A directory, the bundle: the engine starts from its descriptor, and
  // its paths are the caller's already.
  if (from.isDirectory()) {
    copy(name.c_str(), from.fd(), dst, kCopyFlags, error, into);
    return;
  }
  // Anything else is reached through its descriptor's path, a link to the
  // object: followed at the root only, so the object itself is copied.
  // Where /proc is not mounted, through the path it stands at now, which
  // must lead to it (OpenedEntry::locate): that entry is copied, not
  // followed.
  std::string path;
  platform::copy::copyfile_flags_t flags = kCopyFlags;
  if (platform::core::procMounted()) {
    path = platform::core::descriptorPath(from.fd());
    flags &= ~platform::copy::COPYFILE_NOFOLLOW_SRC;
  } else {
    platform::fs::OpenedEntry::Place place;
    if (const int located = from.locate(place)) {
      if (lastError_ == nullptr) {
        errno = located;
        onError(errno);
      }
      error = lastError_;
      return;
    }
    path = std::move(place.path);
  }
  // The names hold for this copy alone, however it ends.
  struct Forget {
    std::string& entryPath;
    std::string& reportedAs;
    ~Forget() {
      entryPath.clear();
      reportedAs.clear();
    }
  } forget{entryPath_, reportedAs_};
  entryPath_ = std::move(path);
  reportedAs_ = std::move(name);
  copy(entryPath_.c_str(), std::nullopt, dst, flags, error, into);
}

void PackageCopy::copy(const char* from, std::optional<int> fromDirectory, const char* to,
                       platform::copy::copyfile_flags_t flags, ErrorSlot& error,
                       std::optional<Into> into) {
  int result = -1;
  {
    CopyState state;
    if (state.get() == nullptr) {
      // Without a state there is no callback: no notifications and no error
      // events. Copying blind would hide failures, so nothing is copied.
      errno = ENOMEM;
    } else {
      platform::copy::copyfile_state_set(state.get(), platform::copy::COPYFILE_STATE_STATUS_CB,
                                         &copyStatusCallback);
      platform::copy::copyfile_state_set(state.get(), platform::copy::COPYFILE_STATE_STATUS_CTX,
                                         static_cast<const void*>(static_cast<Object*>(this)));
      if (into) {
        result = platform::copy::copyfile_into(fromDirectory.value_or(-1), from, into->directory,
                                               into->name, to, state.get(), flags);
      } else if (fromDirectory) {
        result =
            platform::copy::copyfile_from_directory(*fromDirectory, from, to, state.get(), flags);
      } else {
        result = platform::copy::copyfile(from, to, state.get(), flags);
      }
    }
    state.reset();  // errno survives: it is read below
  }
  if (result != 0 && lastError_ == nullptr) onError(errno);
  error = lastError_;
}

std::string PackageCopy::reportedSourcePath(const char* src) const {
  const std::string path = pathString(src);
  if (entryPath_.empty() || path.compare(0, entryPath_.size(), entryPath_) != 0 ||
      (path.size() > entryPath_.size() && path[entryPath_.size()] != '/')) {
    return path;
  }
  return reportedAs_ + path.substr(entryPath_.size());
}

bool PackageCopy::canOverwrite(const std::optional<std::string>& installed,
                               const std::optional<std::string>& withContentFrom) const {
  ErrorRef unknown;
  return isSameApplication(installed, withContentFrom, unknown);
}

bool PackageCopy::isSameApplication(const std::optional<std::string>& installed,
                                    const std::optional<std::string>& withContentFrom,
                                    ErrorSlot& error) const {
  const IdentifierLookup newBundle = identifierAt(withContentFrom);
  return answered(sameIdentifier(identifierAt(installed), installed, newBundle, withContentFrom),
                  error);
}

bool PackageCopy::isSameApplication(const std::optional<std::string>& installed,
                                    const platform::fs::OpenedEntry& withContentFrom,
                                    const std::string& reportedAs, ErrorSlot& error) const {
  const IdentifierLookup newBundle = identifierAt(withContentFrom, reportedAs);
  return answered(sameIdentifier(identifierAt(installed), installed, newBundle, reportedAs), error);
}

bool PackageCopy::isSameApplication(int installedDirectory, const std::string& installedName,
                                    const std::string& installedAs,
                                    const platform::fs::OpenedEntry& withContentFrom,
                                    const std::string& reportedAs, ErrorSlot& error) const {
  return answered(isSameApplication(installedDirectory, installedName, installedAs, withContentFrom,
                                    reportedAs),
                  error);
}

platform::core::Result<bool> PackageCopy::isSameApplication(
    int installedDirectory, const std::string& installedName, const std::string& installedAs,
    const platform::fs::OpenedEntry& withContentFrom, const std::string& reportedAs) const {
  const IdentifierLookup newBundle = identifierAt(withContentFrom, reportedAs);
  return sameIdentifier(identifierAt(installedDirectory, installedName, installedAs), installedAs,
                        newBundle, reportedAs);
}

std::shared_ptr<CopyDelegate> PackageCopy::delegate() const { return delegate_.load(); }

void PackageCopy::setDelegate(std::shared_ptr<CopyDelegate> delegate) {
  delegate_.store(std::move(delegate));
}

void PackageCopy::createDirectoriesFor(const std::optional<std::string>& path, ErrorSlot& error) {
  platform::core::reported(createDirectoriesFor(path), error);
}

platform::core::Status PackageCopy::createDirectoriesFor(const std::optional<std::string>& path) {
  // No path names no directory: the same error as an empty one.
  if (!path) return platform::core::SystemError{ENOENT};
  return platform::foundation::file_manager::createDirectoryAtPath(*path, true);
}

void PackageCopy::copyIfExistsFrom(const std::optional<std::string>& from,
                                   const std::optional<std::string>& to, ErrorSlot& error) {
  // No source is a missing source: nothing to do.
  if (!from) return;
  bool isDirectory = true;
  if (!platform::foundation::file_manager::fileExistsAtPath(*from, isDirectory) || isDirectory)
    return;
  // No destination names no place to copy to.
  if (!to) {
    error = platform::core::Error::posix(ENOENT);
    return;
  }
  if (platform::foundation::file_manager::fileExistsAtPath(*to)) return;
  platform::foundation::file_manager::copyItemAtPath(*from, *to, error);
}

int copyStatusCallback(int what, int stage, copyfile_state_t state, const char* src,
                       const char* dst, void* ctx) {
  using namespace platform::copy;
  PackageCopy* const copier = copierOf(ctx);

  switch (what) {
    case COPYFILE_RECURSE_FILE:
      switch (stage) {
        case COPYFILE_START:
          if (implemented(copier, Notification::copyWillStartForFile)) {
            const std::uint64_t size = sizeOf(src);
            const std::string path = copier->reportedSourcePath(src);
            deliver(copier, [&](CopyDelegate& d) { d.copyWillStartForFile(path, size); });
          }
          return COPYFILE_CONTINUE;
        case COPYFILE_FINISH:
          if (implemented(copier, Notification::copyDidFinishForFile)) {
            const std::string path = copier->reportedSourcePath(src);
            deliver(copier, [&](CopyDelegate& d) { d.copyDidFinishForFile(path); });
          }
          return COPYFILE_CONTINUE;
        case COPYFILE_ERR:
          capture(copier, src, dst);
          return COPYFILE_QUIT;
        default:
          return COPYFILE_CONTINUE;
      }

    case COPYFILE_RECURSE_DIR:
      switch (stage) {
        case COPYFILE_START:
          if (implemented(copier, Notification::didEnterDirectory)) {
            const std::string path = copier->reportedSourcePath(src);
            deliver(copier, [&](CopyDelegate& d) { d.didEnterDirectory(path); });
          }
          return COPYFILE_CONTINUE;
        case COPYFILE_ERR:
          capture(copier, src, dst);
          return COPYFILE_QUIT;
        default:  // COPYFILE_FINISH included: the entry was announced at START
          return COPYFILE_CONTINUE;
      }

    case COPYFILE_RECURSE_DIR_CLEANUP:
      // A failure to apply a directory's final metadata doesn't stop the copy.
      return COPYFILE_CONTINUE;

    case COPYFILE_COPY_DATA:
      if (stage == COPYFILE_ERR) {
        capture(copier, src, dst);
        return COPYFILE_QUIT;
      }
      // Every other data event is progress, whatever its stage.
      if (implemented(copier, Notification::onProgress)) {
        const std::uint64_t copied = copiedOf(state);
        deliver(copier, [&](CopyDelegate& d) { d.onProgress(copied); });
      }
      return COPYFILE_CONTINUE;

    case COPYFILE_COPY_XATTR:
      // Extended attributes are part of what a bundle is: their events go
      // on (every stage that is not an error), and a failure to copy one is
      // a failure of the copy, like a data error.
      if (stage == COPYFILE_ERR) {
        capture(copier, src, dst);
        return COPYFILE_QUIT;
      }
      return COPYFILE_CONTINUE;

    case COPYFILE_RECURSE_ERROR:  // the engine could not walk the tree
    default:                      // an event kind the copier doesn't know
      return COPYFILE_QUIT;
  }
}

}  // namespace package_copy
