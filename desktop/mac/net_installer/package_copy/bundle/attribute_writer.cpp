#include "bundle/attribute_writer.h"

#include <cerrno>
#include <string_view>

#include "fs/xattr.h"
#include "log/log.h"

namespace package_copy {

namespace {

// The one statement that issues the writer's diagnostic, so every refused
// write names the same source location.
void diagnose(const char* target, const char* name, std::size_t nameLength, int errnum) {
  PC_LOG_ERROR(errnum) << "setxattr " << std::string_view(name, nameLength) << " on file "
                       << target;
}

}  // namespace

void writeAttribute(const char* target, const char* name, std::size_t nameLength, const void* value,
                    std::size_t length) {
  // A link at the target is not followed: the tool runs as root, and a link
  // planted beside the destination must not carry the tags to a file
  // elsewhere. Linux keeps no user attributes on links, so one is refused.
  if (platform::fs::setxattr(target, name, value, length, 0, platform::fs::XATTR_NOFOLLOW) == 0)
    return;
  // Nothing may run between the failed call and this read.
  const int errnum = errno;
  diagnose(target, name, nameLength, errnum);
}

void writeAttribute(const platform::fs::OpenedEntry& target, const char* shownAs, const char* name,
                    std::size_t nameLength, const void* value, std::size_t length) {
  const int errnum = target.setAttribute(name, value, length);
  if (errnum == 0) return;
  diagnose(shownAs, name, nameLength, errnum);
}

void reportRefusedWrite(const char* target, const char* name, std::size_t nameLength, int errnum) {
  diagnose(target, name, nameLength, errnum);
}

}  // namespace package_copy
