// Extended attributes in the copy engine: listing an item's attributes,
// reading one, and copying those that are data. Which names are data is
// libattr's decision (/etc/xattr.conf, as for GNU cp): names it skips
// (XFS's own ACL copies, IMA and EVM signatures, ...) are never copied,
// and the POSIX ACLs travel apart, as system.posix_acl_access and
// system.posix_acl_default (see copy/metadata.h).
#ifndef PACKAGE_COPY_PLATFORM_COPY_ATTRIBUTES_H_
#define PACKAGE_COPY_PLATFORM_COPY_ATTRIBUTES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "copy/reporter.h"

namespace platform::copy {

inline constexpr char kAclAccess[] = "system.posix_acl_access";
inline constexpr char kAclDefault[] = "system.posix_acl_default";

// An item as the extended-attribute calls reach it: by its open
// descriptor, or, for links and special files (which are never opened), by
// its entry in an open directory, without following. Such an entry is
// reached through /proc/self/fd (there is no *at form of the l*xattr calls
// before Linux 6.13), so nothing above the directory can be swapped in.
struct Node {
  int fd = -1;
  int dir = -1;
  const char* name = nullptr;

  static Node open(int fd) { return Node{fd, -1, nullptr}; }
  static Node entry(int dir, const char* name) { return Node{-1, dir, name}; }
  bool opened() const { return fd >= 0; }
};

// The attribute calls on a Node: those of the system, with errno.
ssize_t listAttributes(const Node& node, char* list, std::size_t size);
ssize_t getAttribute(const Node& node, const char* name, void* value, std::size_t size);
int setAttribute(const Node& node, const char* name, const void* value, std::size_t size);
int removeAttribute(const Node& node, const char* name);

// What the listing of a source item found: the names of the attributes
// that are data, and whether it has each POSIX ACL.
struct AttributeList {
  std::vector<std::string> data;
  bool accessAcl = false;
  bool defaultAcl = false;
};

class AttributeCopier {
 public:
  // Lists `src`. A file system without attributes has none. 0 or an errno.
  int list(const Node& src, AttributeList& out);

  // Reads the attribute `name` of `src` into value(): its size, or -1 with
  // errno (ENODATA when it is gone).
  ssize_t read(const Node& src, const char* name);
  const void* value() const { return value_.data(); }

  // Copies each of `names` from `src` to `dst`, between a
  // (COPYFILE_COPY_XATTR, COPYFILE_START) and a COPYFILE_FINISH event, or a
  // COPYFILE_ERR event on failure. An attribute gone from the source
  // meanwhile is passed over. `dst` not opened: a link or special file,
  // on which Linux allows no user.* attribute, so one of those refused is
  // passed over too. Returns quit when the copy is to stop.
  Flow copy(const Node& src, const Node& dst, const std::vector<std::string>& names,
            Reporter& reporter);

 private:
  bool isData(const std::string& name);

  std::vector<char> list_ = std::vector<char>(4096);
  std::vector<char> value_ = std::vector<char>(4096);
  std::unordered_map<std::string, bool> decided_;  // libattr's answers, by name
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_ATTRIBUTES_H_
