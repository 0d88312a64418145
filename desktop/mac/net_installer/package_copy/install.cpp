#include "install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bundle/attribute_writer.h"
#include "bundle/installer_additions.h"
#include "copier/package_copy.h"
#include "failure_record.h"
#include "foundation/data.h"
#include "foundation/fd.h"
#include "foundation/file_manager.h"
#include "foundation/memory.h"
#include "foundation/strings.h"
#include "fs/xattr.h"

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
constexpr std::size_t kMaxPartnerContentBytes = platform::kMaxAttributeValueSize / 4 * 3;
static_assert(platform::base64EncodedLength(kMaxPartnerContentBytes) <=
              platform::kMaxAttributeValueSize);
static_assert(platform::base64EncodedLength(kMaxPartnerContentBytes + 1) >
              platform::kMaxAttributeValueSize);

void tag(const std::string& target, std::string_view name, const void* value, std::size_t length) {
  writeAttribute(target.c_str(), name.data(), name.size(), value, length);
}

std::optional<std::string> argumentString(const char* argument) {
  return platform::stringWithCString(argument, platform::StringEncoding::UTF8);
}

// String to file-system path: an absent or empty string gives an empty path.
std::string toPath(const std::optional<std::string>& string) {
  if (!string || string->empty()) return {};
  return platform::fileSystemRepresentation(*string);
}

// Clears the quarantine mark from the entry itself (a link is followed);
// an entry without one is fine. So is one on a file system that keeps no
// extended attributes (ramfs, some FUSE mounts answer EOPNOTSUPP, which is
// also ENOTSUP here): it can carry no mark.
// 0 when the mark is gone or was never there, else the errno of the
// refusal.
int removeQuarantine(const std::string& path) {
  if (platform::removexattr(path.c_str(), kQuarantineAttribute, 0) == 0) return 0;
  const int error = errno;
  return error == platform::ENOATTR || error == EOPNOTSUPP ? 0 : error;
}

// The path with every link resolved. For a path where nothing stands yet,
// its parent resolved and its last component appended.
std::optional<std::string> resolvedPath(const std::string& path) {
  if (platform::MallocPtr<char> full{::realpath(path.c_str(), nullptr)})
    return std::string(full.get());
  if (errno != ENOENT) return std::nullopt;
  const std::string parent = platform::stringByDeletingLastPathComponent(path);
  platform::MallocPtr<char> full{::realpath(parent.empty() ? "." : parent.c_str(), nullptr)};
  if (!full) return std::nullopt;
  return platform::stringByAppendingPathComponent(full.get(), platform::lastPathComponent(path));
}

bool isWithin(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

// Whether source and destination name the same object, or one lies inside
// the other. Installing then would remove or overwrite the source itself, or
// copy a tree into itself without end. A destination that can't be
// resolved counts as overlapping: nothing is risked on a guess.
bool overlaps(const std::string& source, const std::string& destination) {
  const auto from = resolvedPath(source);
  const auto to = resolvedPath(destination);
  if (!from || !to) return true;
  if (*from == *to || isWithin(*to, *from) || isWithin(*from, *to)) return true;
  struct stat a {
  }, b{};
  return ::stat(from->c_str(), &a) == 0 && ::stat(to->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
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
  platform::FileContents contents = platform::Data::contentsOfFile(
      partnerPath, kMaxPartnerContentBytes, platform::FinalLink::Refuse);
  if (const auto* content = std::get_if<platform::Data>(&contents)) {
    const std::string text = content->base64EncodedString();
    tag(target, kPartnerContentName, text.data(), text.size());
  } else if (std::get<platform::ReadFailure>(contents) == platform::ReadFailure::TooLarge) {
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
  std::optional<platform::Data> installerData;
  if (installerString) {
    installerData = platform::Data::withBytes(*installerString);
  } else {
    installerData = TalvoInstallerAdditions::readExtendedAttribute(kInstallerBlobAttribute);
  }

  if (installerData) {
    tag(target, kInstallerDataName, installerData->bytes(), installerData->length());
  }

  const std::string partnerPath = platform::stringByAppendingPathComponent(
      platform::stringByDeletingLastPathComponent(source), kPartnerContentFile);
  // Whether the entry exists is asked with links followed: a dangling link
  // is no partner file, a link to anything is one that can't be read.
  if (platform::file_manager::fileExistsAtPath(partnerPath)) tagPartnerContent(target, partnerPath);
}

// Ends the run with `result` once the failed step's record is sent.
int failed(InstallResult result, const Failure& failure) {
  reportFailure(failure);
  return result;
}

// The failure of the copy: where the copier's error says it happened, or
// the destination itself when the error names no item.
Failure copyFailure(const platform::Error& error, const std::string& destination) {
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
  platform::Opened opened = platform::Opened::of(
      ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    opened = platform::Opened::of(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!opened) return opened.error;
  return ::syncfs(opened.fd.get()) == 0 ? 0 : errno;
}

}  // namespace

int runInstall(int argc, const char* const* argv) {
  // Delivered by the normal flush of standard output when the process ends.
  std::printf("%d", static_cast<int>(::getpid()));
  if (argc < 3) return kTooFewArguments;

  PackageCopy copier;
  copier.setDelegate(std::make_shared<MyCopyDelegate>());

  const std::optional<std::string> source = argumentString(argv[1]);
  const std::optional<std::string> destination = argumentString(argv[2]);
  const std::optional<std::string> installerString =
      argc != 3 ? argumentString(argv[3]) : std::nullopt;

  // The records name the arguments as given, even where they are not UTF-8.
  if (const int error = removeQuarantine(toPath(source)))
    return failed(kQuarantineFailed, {FailedStep::QuarantineRemoval, argv[1], "", error});

  // A destination that is not UTF-8 names no place to install to.
  if (!destination) return failed(kParentFailed, {FailedStep::ParentCreation, argv[2], "", EILSEQ});
  const std::string parent = platform::stringByDeletingLastPathComponent(*destination);
  {
    ErrorRef error;
    // A bare name installs into the current directory, which exists.
    if (!parent.empty()) PackageCopy::createDirectoriesFor(parent, error);
    if (error)
      return failed(kParentFailed,
                    {FailedStep::ParentCreation, parent, "", static_cast<int>(error->code)});
  }

  if (overlaps(toPath(source), toPath(destination)))
    return failed(kCopyFailed, {FailedStep::OverlapCheck, *destination, "", EINVAL});

  if (copier.canOverwrite(destination, source)) {
    ErrorRef error;
    platform::file_manager::removeItemAtPath(*destination, error);
    if (error)
      return failed(kRemovalFailed, {FailedStep::InstalledCopyRemoval, *destination, "",
                                     static_cast<int>(error->code)});
  }

  {
    ErrorRef error;
    copier.copyFromPath(source, destination, error);
    if (error) return failed(kCopyFailed, copyFailure(*error, *destination));
  }

  // The bundle just installed, named as it was copied to: the destination's
  // parent joined with the source's name would be a sibling, another
  // install or nothing, whenever the two names differ.
  tagInstalledBundle(*source, *destination, installerString);
  if (const int error = syncInstalled(toPath(destination), toPath(parent))) {
    return failed(kCopyFailed, {FailedStep::Copy, *destination, "", error});
  }
  return kInstalled;
}

}  // namespace package_copy
