#include "install/install.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bundle/attribute_writer.h"
#include "bundle/installer_additions.h"
#include "copier/package_copy.h"
#include "core/data.h"
#include "core/fd.h"
#include "core/memory.h"
#include "core/strings.h"
#include "foundation/file_manager.h"
#include "fs/entry.h"
#include "fs/overlap.h"
#include "fs/process_lock.h"
#include "fs/xattr.h"
#include "install/failure_record.h"
#include "install/install_lock.h"

namespace package_copy {

namespace {

// The run's exit results; the process status is their low 8 bits.
enum InstallResult : int {
  kInstalled = 0,
  kTooFewArguments = -1,   // 255
  kQuarantineFailed = -2,  // 254
  kParentFailed = -3,      // 253
  kRemovalFailed = -4,     // 252
  kCopyFailed = -5,        // 251
};

constexpr char kQuarantineAttribute[] = "com.apple.quarantine";
constexpr char kInstallerBlobAttribute[] = "netinstaller_blob";
constexpr char kPartnerContentFile[] = "custom_partner_content.json";
// Names written with their lengths, as the writer takes them.
constexpr std::string_view kInstallerDataName = "installer-data";
constexpr std::string_view kPartnerContentName = "partner-content";

// The most partner content whose Base64 text the system still takes as an
// attribute value.
constexpr std::size_t kMaxPartnerContentBytes = platform::fs::kMaxAttributeValueSize / 4 * 3;
static_assert(platform::core::base64EncodedLength(kMaxPartnerContentBytes) <=
              platform::fs::kMaxAttributeValueSize);
static_assert(platform::core::base64EncodedLength(kMaxPartnerContentBytes + 1) >
              platform::fs::kMaxAttributeValueSize);

void tag(const std::string& target, std::string_view name, const void* value, std::size_t length) {
  writeAttribute(target.c_str(), name.data(), name.size(), value, length);
}

std::optional<std::string> argumentString(const char* argument) {
  return platform::core::stringWithCString(argument, platform::core::StringEncoding::UTF8);
}

// String to file-system path: an absent or empty string gives an empty path.
std::string toPath(const std::optional<std::string>& string) {
  if (!string || string->empty()) return {};
  return platform::core::fileSystemRepresentation(*string);
}

// Whether the entry at `path` carries no quarantine mark: asked of the
// mark itself, which a file system without extended attributes can't hold.
bool hasNoMark(const std::string& path) {
  if (platform::fs::getxattr(path.c_str(), kQuarantineAttribute, nullptr, 0, 0, 0) >= 0)
    return false;
  return errno == platform::fs::ENOATTR || errno == EOPNOTSUPP;
}

// Clears the quarantine mark from the source (the opened object, so a
// link at SOURCE is followed); an entry without one is fine. So is one on
// a file system that keeps no extended attributes (ramfs, some FUSE mounts
// answer EOPNOTSUPP, which is also ENOTSUP here): it can carry no mark.
// A removal that is refused (a read-only mount: EROFS; an immutable
// bundle directory: EPERM) where the bundle has no mark had nothing to
// remove either; a mark that is there and stays is a failure.
// 0 when the mark is gone or was never there, else the errno of the
// refusal.
int removeQuarantine(const platform::fs::OpenedEntry& source) {
  const std::string& path = source.path();
  if (platform::fs::removexattr(path.c_str(), kQuarantineAttribute, 0) == 0) return 0;
  const int error = errno;
  if (error == platform::fs::ENOATTR || error == EOPNOTSUPP) return 0;
  return hasNoMark(path) ? 0 : error;
}

// Whether the source and DESTINATION name the same object or one lies
// inside the other (fs/overlap.h): installing then would remove or
// overwrite the source itself, or copy a tree into itself. 0 when they are
// apart, EINVAL when they overlap, or the errno that kept it from being
// told: nothing is risked on a guess.
int overlapOf(const platform::fs::OpenedEntry& source, const std::string& destination) {
  platform::fs::Overlap overlap = platform::fs::Overlap::apart;
  if (const int error = platform::fs::overlapOf(source, destination, overlap)) return error;
  return overlap == platform::fs::Overlap::apart ? 0 : EINVAL;
}

// Writes "partner-content" from the file at `partnerPath`, which exists.
// It is read only when it is a regular file not reached through a link at
// its last component: the tool runs as root, and a link there to a file
// only root may read (a key, /proc/self/environ) would otherwise publish
// that file in an attribute every local user can read. Anything else is an
// entry that can't be read, and the attribute is written empty. A file
// whose Base64 text the system would refuse (E2BIG) is not read at all:
// the refused write's line is left instead, however large the file.
void tagPartnerContent(const std::string& target, const std::string& partnerPath) {
  platform::core::FileContents contents = platform::core::Data::contentsOfFile(
      partnerPath, kMaxPartnerContentBytes, platform::core::FinalLink::Refuse);
  if (const auto* content = std::get_if<platform::core::Data>(&contents)) {
    const std::string text = content->base64EncodedString();
    tag(target, kPartnerContentName, text.data(), text.size());
  } else if (std::get<platform::core::ReadFailure>(contents) ==
             platform::core::ReadFailure::TooLarge) {
    reportRefusedWrite(target.c_str(), kPartnerContentName.data(), kPartnerContentName.size(),
                       E2BIG);
  } else {
    tag(target, kPartnerContentName, nullptr, 0);
  }
}

// Tags the installed bundle, `target`: "installer-data" from the third
// argument or from the tool's own bundle, then "partner-content" from the
// file beside the downloaded bundle. Best effort: each failed write leaves
// its diagnostic line and nothing else.
void tagInstalledBundle(const std::string& source, const std::string& target,
                        const std::optional<std::string>& installerString) {
  std::optional<platform::core::Data> installerData;
  if (installerString) {
    installerData = platform::core::Data::withBytes(*installerString);
  } else {
    installerData = TalvoInstallerAdditions::readExtendedAttribute(kInstallerBlobAttribute);
  }

  if (installerData) {
    tag(target, kInstallerDataName, installerData->bytes(), installerData->length());
  }

  const std::string partnerPath = platform::core::stringByAppendingPathComponent(
      platform::core::stringByDeletingLastPathComponent(source), kPartnerContentFile);
  // Whether the entry exists is asked with links followed: a dangling link
  // is no partner file, a link to anything is one that can't be read.
  if (platform::foundation::file_manager::fileExistsAtPath(partnerPath))
    tagPartnerContent(target, partnerPath);
}

// Writes the process id to standard output (decimal, no newline) at once,
// with write(2) rather than a stream flushed at exit: a caller reading a
// pipe gets it while the run goes on, and a run killed later has still
// delivered it. A write that can't be made (a pipe without a reader, a
// full disk, a closed descriptor) changes nothing else in the run: SIGPIPE
// is blocked for the write, and one that the write raised is taken back
// before the signal mask is restored, so it is never delivered. A
// non-blocking descriptor that is full is waited for, as a blocking one
// would be.
void writeProcessId() {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
  sigset_t pipeSignal, saved, pending;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  const bool pendingBefore = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  for (int written = 0; written < length;) {
    const ssize_t n =
        ::write(STDOUT_FILENO, text + written, static_cast<std::size_t>(length - written));
    if (n > 0) {
      written += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (!pendingBefore) {
    const timespec now{};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Ends the run with `result` once the failed step's record is sent.
int failed(InstallResult result, const Failure& failure) {
  reportFailure(failure);
  return result;
}

// The failure of the copy: where the copier's error says it happened, or
// the destination itself when the error names no item.
Failure copyFailure(const platform::core::Error& error, const std::string& destination) {
  const int errnum = static_cast<int>(error.code);
  if (error.path.empty()) return {FailedStep::Copy, destination, "", errnum};
  return {FailedStep::Copy, error.path, error.sourcePath, errnum};
}

// The tags come after the copy's barrier (the copier's copy is durable):
// one more syncfs makes them durable too before the run reports success.
// The installed bundle is asked itself, since it may be the mount point of
// another file system than its parent's; failing that, its parent. An
// errno value: a failed barrier means the install did not reach the disk.
int syncInstalled(const std::string& destination, const std::string& parent) {
  platform::core::Opened opened = platform::core::Opened::of(
      ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    opened = platform::core::Opened::of(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!opened) return opened.error;
  return ::syncfs(opened.fd.get()) == 0 ? 0 : errno;
}

// The step the run is in: the status it ends with should it fail, and the
// step its record names.
struct Step {
  InstallResult result;
  FailedStep failed;
};

// Tags the installed bundle, best effort to the end: memory that runs out
// while the tags are made leaves those not yet written unwritten, and the
// install stands.
void tagBestEffort(const std::string& source, const std::string& target,
                   const std::optional<std::string>& installerString) {
  try {
    tagInstalledBundle(source, target, installerString);
  } catch (const std::bad_alloc&) {
  }
}

// The install sequence after the argument test. `step` follows it, for a
// caller that meets an allocation failure.
int install(int argc, const char* const* argv, Step& step) {
  PackageCopy copier;
  copier.setDelegate(std::make_shared<MyCopyDelegate>());

  const std::optional<std::string> source = argumentString(argv[1]);
  const std::optional<std::string> destination = argumentString(argv[2]);
  const std::optional<std::string> installerString =
      argc != 3 ? argumentString(argv[3]) : std::nullopt;

  // SOURCE is opened once, a link at it followed, and every step works on
  // that one object: the quarantine removal, the overlap check, the
  // same-application test and the copy see the same bundle, whatever
  // becomes of the path meanwhile.
  platform::fs::OpenedEntry bundle;
  {
    // The records name the arguments as given, even where they are not UTF-8.
    int error = platform::fs::OpenedEntry::open(toPath(source), bundle);
    if (error == 0) error = removeQuarantine(bundle);
    if (error)
      return failed(kQuarantineFailed, {FailedStep::QuarantineRemoval, argv[1], "", error});
  }

  // A destination that is not UTF-8 names no place to install to.
  if (!destination) return failed(kParentFailed, {FailedStep::ParentCreation, argv[2], "", EILSEQ});

  // Before anything is made: an overlap leaves the disk as it was.
  step = {kCopyFailed, FailedStep::OverlapCheck};
  if (const int error = overlapOf(bundle, toPath(destination)))
    return failed(kCopyFailed, {FailedStep::OverlapCheck, *destination, "", error});

  step = {kParentFailed, FailedStep::ParentCreation};
  const std::string parent = platform::core::stringByDeletingLastPathComponent(*destination);
  {
    ErrorRef error;
    // A bare name installs into the current directory, which exists.
    if (!parent.empty()) PackageCopy::createDirectoriesFor(parent, error);
    if (error)
      return failed(kParentFailed,
                    {FailedStep::ParentCreation, parent, "", static_cast<int>(error->code)});
  }

  // Installs that meet end as if one ran after the other: from before the
  // same-application test to the end of the run, one at a time. The lock
  // goes with the process.
  step = {kRemovalFailed, FailedStep::InstallLock};
  platform::fs::ProcessLock lock;
  {
    std::string where;
    if (const int error = takeInstallLock(toPath(destination), lock, where))
      return failed(kRemovalFailed,
                    {FailedStep::InstallLock, where.empty() ? *destination : where, "", error});
  }

  step = {kRemovalFailed, FailedStep::SameApplicationTest};
  bool same = false;
  {
    // An identifier that can't be read for want of a resource is no
    // answer: nothing is removed, and nothing is merged onto either.
    ErrorRef error;
    same = copier.isSameApplication(destination, bundle.path(), error);
    if (error) {
      const bool installedSide = error->path == *destination;
      return failed(kRemovalFailed, {FailedStep::SameApplicationTest,
                                     installedSide ? *destination : std::string(argv[1]), "",
                                     static_cast<int>(error->code)});
    }
  }
  if (same) {
    step = {kRemovalFailed, FailedStep::InstalledCopyRemoval};
    ErrorRef error;
    platform::foundation::file_manager::removeItemAtPath(*destination, error);
    if (error)
      return failed(kRemovalFailed, {FailedStep::InstalledCopyRemoval, error->path, "",
                                     static_cast<int>(error->code)});
  }

  step = {kCopyFailed, FailedStep::Copy};
  {
    ErrorRef error;
    copier.copyFromEntry(bundle, *source, destination, error);
    if (error) return failed(kCopyFailed, copyFailure(*error, *destination));
  }

  // The bundle just installed, named as it was copied to: the destination's
  // parent joined with the source's name would be a sibling, another
  // install or nothing, whenever the two names differ.
  tagBestEffort(*source, *destination, installerString);
  if (const int error = syncInstalled(toPath(destination), toPath(parent))) {
    return failed(kCopyFailed, {FailedStep::Copy, *destination, "", error});
  }
  return kInstalled;
}

}  // namespace

int runInstall(int argc, const char* const* argv) {
  writeProcessId();
  if (argc < 3) return kTooFewArguments;
  // An allocation that fails ends the run with the status of the step it
  // failed in, never with a signal: each step says where the run is.
  Step step{kQuarantineFailed, FailedStep::QuarantineRemoval};
  try {
    return install(argc, argv, step);
  } catch (const std::bad_alloc&) {
    return failed(step.result, {step.failed, {}, {}, ENOMEM});
  }
}

}  // namespace package_copy
