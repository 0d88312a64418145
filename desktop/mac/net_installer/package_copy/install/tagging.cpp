#include "install/tagging.h"

#include <cerrno>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "bundle/attribute_writer.h"
#include "bundle/installer_additions.h"
#include "core/data.h"
#include "core/strings.h"
#include "foundation/file_manager.h"
#include "fs/entry.h"
#include "fs/xattr.h"

namespace package_copy {

namespace {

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

// The installed bundle, opened once for its tags, and the path its lines
// name it by.
struct Target {
  platform::fs::OpenedEntry entry;
  int openError = 0;  // why it could not be opened: each write is refused with it
  std::string shownAs;

  Target(int place, const std::string& name, std::string path) : shownAs(std::move(path)) {
    openError = platform::fs::OpenedEntry::openAt(place, name.c_str(), entry);
  }
  const char* c_str() const { return shownAs.c_str(); }
};

void tag(const Target& target, std::string_view name, const void* value, std::size_t length) {
  if (target.openError != 0) {
    reportRefusedWrite(target.c_str(), name.data(), name.size(), target.openError);
    return;
  }
  writeAttribute(target.entry, target.c_str(), name.data(), name.size(), value, length);
}

// Writes "partner-content" from the file at `partnerPath`, which exists.
// It is read only when it is a regular file not reached through a link at
// its last component: the tool runs as root, and a link there to a file
// only root may read (a key, /proc/self/environ) would otherwise publish
// that file in an attribute every local user can read. Anything else is an
// entry that can't be read, and the attribute is written empty. A file
// whose Base64 text the system would refuse (E2BIG) is not read at all:
// the refused write's line is left instead, however large the file.
void tagPartnerContent(const Target& target, const std::string& partnerPath) {
  const platform::core::Result<platform::core::Data> contents =
      platform::core::Data::contentsOfFile(partnerPath, kMaxPartnerContentBytes,
                                           platform::core::FinalLink::refuse);
  if (contents) {
    const std::string text = contents->base64EncodedString();
    tag(target, kPartnerContentName, text.data(), text.size());
  } else if (contents.errnum() == EFBIG) {
    reportRefusedWrite(target.c_str(), kPartnerContentName.data(), kPartnerContentName.size(),
                       E2BIG);
  } else {
    tag(target, kPartnerContentName, nullptr, 0);
  }
}

// The directory that holds the downloaded bundle, as `source` names it:
// trailing "." components name the bundle itself, so the holder of
// "dl/App.app/." is "dl", and that of "." (the working directory, the
// bundle) its "..". A source that ends in ".." names the directory it
// climbs to, held by its own "..". A link at the source is not resolved:
// the file lies beside the name given.
std::string bundleHolder(const std::string& source) {
  using platform::core::lastPathComponent;
  std::string bundle = source;
  while (lastPathComponent(bundle) == ".") {
    bundle = platform::core::stringByDeletingLastPathComponent(bundle);
  }
  if (bundle.empty()) return "..";
  if (lastPathComponent(bundle) == "..") {
    return platform::core::stringByAppendingPathComponent(bundle, "..");
  }
  return platform::core::stringByDeletingLastPathComponent(bundle);
}

void tagEach(const std::string& source, const Target& target,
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

  const std::string partnerPath =
      platform::core::stringByAppendingPathComponent(bundleHolder(source), kPartnerContentFile);
  // Whether the entry exists is asked with links followed: a dangling link
  // is no partner file, a link to anything is one that can't be read.
  if (platform::foundation::file_manager::fileExistsAtPath(partnerPath))
    tagPartnerContent(target, partnerPath);
}

}  // namespace

void tagInstalledBundle(const std::string& source, int place, const std::string& name,
                        const std::string& target,
                        const std::optional<std::string>& installerString) noexcept {
  // The tagging step's own: it never fails the run, so memory that runs
  // out leaves the tags written so far and the run goes on.
  try {
    tagEach(source, Target(place, name, target), installerString);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace package_copy
