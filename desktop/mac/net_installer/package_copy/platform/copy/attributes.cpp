#include "copy/attributes.h"

#include <attr/libattr.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/primitives.h"

namespace platform::copy {

ssize_t listAttributes(const Node& node, char* list, std::size_t size) {
  if (node.opened()) return ::flistxattr(node.fd, list, size);
  return ::llistxattr(tree::entryPath(node.dir, node.name).c_str(), list, size);
}

ssize_t getAttribute(const Node& node, const char* name, void* value, std::size_t size) {
  if (node.opened()) return ::fgetxattr(node.fd, name, value, size);
  return ::lgetxattr(tree::entryPath(node.dir, node.name).c_str(), name, value, size);
}

int setAttribute(const Node& node, const char* name, const void* value, std::size_t size) {
  if (node.opened()) return ::fsetxattr(node.fd, name, value, size, 0);
  return ::lsetxattr(tree::entryPath(node.dir, node.name).c_str(), name, value, size, 0);
}

int removeAttribute(const Node& node, const char* name) {
  if (node.opened()) return ::fremovexattr(node.fd, name);
  return ::lremovexattr(tree::entryPath(node.dir, node.name).c_str(), name);
}

int AttributeCopier::list(const Node& src, AttributeList& out) {
  out = AttributeList{};
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = listAttributes(src, list_.data(), list_.size());
    if (n >= 0) {
      size = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EOPNOTSUPP) return 0;
    if (errno != ERANGE) return errno;
    const ssize_t needed = listAttributes(src, nullptr, 0);
    if (needed < 0) return errno;
    list_.resize(std::max(static_cast<std::size_t>(needed), list_.size() * 2));
  }
  for (std::size_t at = 0; at < size;) {
    const char* name = list_.data() + at;
    const std::size_t length = ::strnlen(name, size - at);
    at += length + 1;
    if (length == 0) continue;
    std::string entry(name, length);
    if (entry == kAclAccess) {
      out.accessAcl = true;
    } else if (entry == kAclDefault) {
      out.defaultAcl = true;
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

ssize_t AttributeCopier::read(const Node& src, const char* name) {
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = getAttribute(src, name, value_.data(), value_.size());
    if (n >= 0 || errno != ERANGE) return n;
    const ssize_t needed = getAttribute(src, name, nullptr, 0);
    if (needed < 0) return -1;
    value_.resize(std::max(static_cast<std::size_t>(needed), value_.size() * 2));
  }
  errno = ERANGE;
  return -1;
}

Flow AttributeCopier::copy(const Node& src, const Node& dst, const std::vector<std::string>& names,
                           Reporter& reporter) {
  for (const std::string& name : names) {
    Flow flow = reporter.notify(COPYFILE_COPY_XATTR, COPYFILE_START);
    if (flow == Flow::quit) return flow;
    if (flow == Flow::stop) continue;
    int error = 0;
    const ssize_t size = read(src, name.c_str());
    if (size < 0) {
      if (errno != ENODATA) error = errno;  // ENODATA: removed meanwhile
    } else if (setAttribute(dst, name.c_str(), value_.data(), static_cast<std::size_t>(size)) !=
               0) {
      const bool userOnLink = !dst.opened() && errno == EPERM && name.starts_with("user.");
      if (!userOnLink) error = errno;
    }
    flow = error != 0 ? reporter.fail(COPYFILE_COPY_XATTR, error)
                      : reporter.notify(COPYFILE_COPY_XATTR, COPYFILE_FINISH);
    if (flow == Flow::quit) return flow;
  }
  return Flow::go;
}

}  // namespace platform::copy
