#include "copy/attributes.h"

#include <attr/libattr.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/primitives.h"

namespace platform::copy {

namespace {

// A value read first takes this much room; larger ones grow it.
constexpr std::size_t kFirstValueSize = 4096;

Sized sized(ssize_t n) { return n >= 0 ? Sized{static_cast<std::size_t>(n), 0} : Sized{0, errno}; }

}  // namespace

Sized listAttributes(const ItemRef& item, char* list, std::size_t size) {
  if (item.opened()) return sized(::flistxattr(item.fd, list, size));
  const std::string path = fs::entryPath(item.dir, item.name);
  return sized(::llistxattr(path.c_str(), list, size));
}

Sized getAttribute(const ItemRef& item, const char* name, void* value, std::size_t size) {
  if (item.opened()) return sized(::fgetxattr(item.fd, name, value, size));
  const std::string path = fs::entryPath(item.dir, item.name);
  return sized(::lgetxattr(path.c_str(), name, value, size));
}

int setAttribute(const ItemRef& item, const char* name, const void* value, std::size_t size) {
  if (item.opened()) return ::fsetxattr(item.fd, name, value, size, 0) == 0 ? 0 : errno;
  const std::string path = fs::entryPath(item.dir, item.name);
  return ::lsetxattr(path.c_str(), name, value, size, 0) == 0 ? 0 : errno;
}

int removeAttribute(const ItemRef& item, const char* name) {
  if (item.opened()) return ::fremovexattr(item.fd, name) == 0 ? 0 : errno;
  const std::string path = fs::entryPath(item.dir, item.name);
  return ::lremovexattr(path.c_str(), name) == 0 ? 0 : errno;
}

Sized readAttribute(const ItemRef& item, const char* name, std::vector<char>& value) {
  if (value.size() < kFirstValueSize) value.resize(kFirstValueSize);
  for (int tries = 0; tries < 8; ++tries) {
    const Sized read = getAttribute(item, name, value.data(), value.size());
    if (read.error != ERANGE) return read;
    const Sized needed = getAttribute(item, name, nullptr, 0);
    if (needed.error != 0) return needed;
    value.resize(std::max(needed.size, value.size() * 2));
  }
  return {0, ERANGE};
}

int AttributeCopier::list(const ItemRef& src, AttributeList& out) {
  out = AttributeList{};
  std::size_t size = 0;
  for (;;) {
    const Sized listed = listAttributes(src, list_.data(), list_.size());
    if (listed.error == 0) {
      size = listed.size;
      break;
    }
    if (listed.error == EOPNOTSUPP) return 0;
    if (listed.error != ERANGE) return listed.error;
    const Sized needed = listAttributes(src, nullptr, 0);
    if (needed.error != 0) return needed.error;
    list_.resize(std::max(needed.size, list_.size() * 2));
  }
  for (std::size_t at = 0; at < size;) {
    const char* name = list_.data() + at;
    const std::size_t length = ::strnlen(name, size - at);
    at += length + 1;
    if (length == 0) continue;
    std::string entry(name, length);
    if (entry == kAclAccess) {
      out.acls.access = true;
    } else if (entry == kAclDefault) {
      out.acls.defaults = true;
    } else if (isData(entry)) {
      out.data.push_back(std::move(entry));
    }
  }
  return 0;
}

// libattr reads /etc/xattr.conf once; its answer for a name never changes
// during a run, so it is asked once per name.
bool AttributeCopier::isData(const std::string& name) {
  const auto known = decided_.find(name);
  if (known != decided_.end()) return known->second;
  // Skipped names are not data; "permissions" names are the ACLs of one
  // kind or another, which travel as the POSIX ones or not at all.
  const bool data = ::attr_copy_action(name.c_str(), nullptr) == 0;
  decided_.emplace(name, data);
  return data;
}

Flow AttributeCopier::copy(const ItemRef& src, const ItemRef& dst,
                           const std::vector<std::string>& names, Reporter& reporter) {
  for (const std::string& name : names) {
    Flow flow = reporter.notify(COPYFILE_COPY_XATTR, COPYFILE_START);
    if (flow == Flow::quit) return flow;
    if (flow == Flow::skip) continue;
    int error = 0;
    const Sized read = readAttribute(src, name.c_str(), value_);
    if (read.error != 0) {
      if (read.error != ENODATA) error = read.error;  // ENODATA: removed meanwhile
    } else if (const int set = setAttribute(dst, name.c_str(), value_.data(), read.size)) {
      const bool userOnLink = !dst.opened() && set == EPERM && name.starts_with("user.");
      if (!userOnLink) error = set;
    }
    flow = error != 0 ? reporter.fail(COPYFILE_COPY_XATTR, error)
                      : reporter.notify(COPYFILE_COPY_XATTR, COPYFILE_FINISH);
    if (flow == Flow::quit) return flow;
  }
  return Flow::go;
}

}  // namespace platform::copy
