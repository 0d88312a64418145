/*
 * Reads, writes, lists and removes extended attributes, through the descriptor of an opened item
 * or else through its directory and name. AttributeCopier::list sorts a source's names into data
 * and ACLs and returns them as strings of their own, so removeOthers can then list the destination
 * into the same list_ buffer. The data names serve as `kept` there and as `names` in copy. Both
 * buffers only grow and are shared by all calls, as are the cached libattr answers, so one copier
 * can't serve two threads at once.
 */
#include "copy/attributes.h"

#include <attr/libattr.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/xattr.h"

namespace platform::copy {

namespace {

// A value read first takes this much room; larger ones grow it.
constexpr std::size_t kFirstValueSize = 4096;

Sized sized(ssize_t n) { return n >= 0 ? Sized{static_cast<std::size_t>(n), 0} : Sized{0, errno}; }

}  // namespace

// An item that is not open (a link, a special file) is reached by its
// entry, through fs's *at calls.
Sized listAttributes(const ItemRef& item, char* list, std::size_t size) {
  if (item.opened()) return sized(::flistxattr(item.fd, list, size));
  std::size_t length = 0;
  const int error = fs::listAttributesAt(item.dir, item.name, list, size, length);
  return {error == 0 ? length : 0, error};
}

Sized getAttribute(const ItemRef& item, const char* name, void* value, std::size_t size) {
  if (item.opened()) return sized(::fgetxattr(item.fd, name, value, size));
  std::size_t length = 0;
  const int error = fs::getAttributeAt(item.dir, item.name, name, value, size, length);
  return {error == 0 ? length : 0, error};
}

int setAttribute(const ItemRef& item, const char* name, const void* value, std::size_t size) {
  // Flags 0 create the attribute or replace an existing one.
  if (item.opened()) return ::fsetxattr(item.fd, name, value, size, 0) == 0 ? 0 : errno;
  return fs::setAttributeAt(item.dir, item.name, name, value, size, 0);
}

int removeAttribute(const ItemRef& item, const char* name) {
  if (item.opened()) return ::fremovexattr(item.fd, name) == 0 ? 0 : errno;
  return fs::removeAttributeAt(item.dir, item.name, name);
}

Sized readAttribute(const ItemRef& item, const char* name, std::vector<char>& value) {
  if (value.size() < kFirstValueSize) value.resize(kFirstValueSize);
  // The value may grow between the size query and the next read, hence the loop. A 5000-byte value
  // fails at 4096 with ERANGE, the buffer becomes max(5000, 8192) = 8192, and the second read
  // returns 5000. The length is the returned size, not value.size().
  for (int tries = 0; tries < 8; ++tries) {
    const Sized read = getAttribute(item, name, value.data(), value.size());
    if (read.error != ERANGE) return read;
    const Sized needed = getAttribute(item, name, nullptr, 0);
    if (needed.error != 0) return needed;
    value.resize(std::max(needed.size, value.size() * 2));
  }
  return {0, ERANGE};
}

Sized AttributeCopier::listNames(const ItemRef& item) {
  // No limit on tries is needed, as each ERANGE at least doubles list_. Its size is never 0, which
  // would ask for the length alone.
  for (;;) {
    const Sized listed = listAttributes(item, list_.data(), list_.size());
    if (listed.error != ERANGE) return listed;
    const Sized needed = listAttributes(item, nullptr, 0);
    if (needed.error != 0) return needed;
    list_.resize(std::max(needed.size, list_.size() * 2));
  }
}

namespace {

// Calls `visit` with each name of the list `list` of `size` bytes, until
// it returns false.
template <class Visit>
void forEachName(const char* list, std::size_t size, Visit&& visit) {
  // Names end in NUL: "user.a" and "user.bc" take 15 bytes and start at 0 and 7. strnlen keeps the
  // scan inside the list even if the last NUL is missing.
  for (std::size_t at = 0; at < size;) {
    const char* name = list + at;
    const std::size_t length = ::strnlen(name, size - at);
    at += length + 1;
    if (length != 0 && !visit(std::string(name, length))) return;
  }
}

}  // namespace

int AttributeCopier::list(const ItemRef& src, AttributeList& out) {
  out = AttributeList{};
  const Sized listed = listNames(src);
  // Not the same as empty `data`: a list holding just ACLs or skipped names leaves `none` false.
  out.none = listed.error == EOPNOTSUPP || (listed.error == 0 && listed.size == 0);
  if (listed.error == EOPNOTSUPP) return 0;
  if (listed.error != 0) return listed.error;
  forEachName(list_.data(), listed.size, [&](std::string entry) {
    if (entry == kAclAccess) {
      out.acls.access = true;
    } else if (entry == kAclDefault) {
      out.acls.defaults = true;
    } else if (isData(entry)) {
      out.data.push_back(std::move(entry));
    }
    return true;
  });
  return 0;
}

Flow AttributeCopier::removeOthers(const ItemRef& dst, const std::vector<std::string>& kept,
                                   Reporter& reporter) {
  const Sized listed = listNames(dst);
  if (listed.error == EOPNOTSUPP) return Flow::go;
  if (listed.error != 0) return reporter.fail(COPYFILE_COPY_XATTR, listed.error);
  Flow flow = Flow::go;
  forEachName(list_.data(), listed.size, [&](const std::string& name) {
    // The destination's ACLs are left alone here, even when the source has none.
    if (name == kAclAccess || name == kAclDefault || !isData(name) ||
        std::find(kept.begin(), kept.end(), name) != kept.end()) {
      return true;
    }
    const int error = removeAttribute(dst, name.c_str());
    if (error == 0 || error == ENODATA) return true;  // ENODATA: removed meanwhile
    flow = reporter.fail(COPYFILE_COPY_XATTR, error);
    // A failed removal doesn't end the loop unless the reporter answers quit; the names after it
    // are still tried.
    return flow != Flow::quit;
  });
  return flow == Flow::quit ? Flow::quit : Flow::go;
}

// libattr reads /etc/xattr.conf once; its answer for a name never changes
// during a run, so it is asked once per name.
bool AttributeCopier::isData(const std::string& name) {
  const auto known = decided_.find(name);
  if (known != decided_.end()) return known->second;
  // Skipped names are not data; "permissions" names are the ACLs of one
  // kind or another, which travel as the POSIX ones or not at all.
  const bool data = ::attr_copy_action(name.c_str(), nullptr) == 0;
  // Kept for the copier's lifetime, so source and destination names are judged alike.
  decided_.emplace(name, data);
  return data;
}

Flow AttributeCopier::copy(const ItemRef& src, const ItemRef& dst,
                           const std::vector<std::string>& names, Reporter& reporter) {
  for (const std::string& name : names) {
    Flow flow = reporter.notify(COPYFILE_COPY_XATTR, COPYFILE_START);
    if (flow == Flow::quit) return flow;
    // A skipped attribute is neither read nor written, and gets no FINISH event.
    if (flow == Flow::skip) continue;
    int error = 0;
    const Sized read = readAttribute(src, name.c_str(), value_);
    if (read.error != 0) {
      // The error stays 0 here, so an attribute that vanished still ends with FINISH, as does a
      // refused user.* one on an unopened item.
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
