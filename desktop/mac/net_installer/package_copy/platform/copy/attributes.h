// Extended attributes in the copy engine: listing an item's attributes,
// reading one, copying those that are data, and removing from a directory
// found at the destination the data the source lacks. Which names are data
// is libattr's decision (/etc/xattr.conf, as for GNU cp): names it skips
// (XFS's own ACL copies, IMA and EVM signatures, ...) are never copied nor
// removed, and the POSIX ACLs travel apart, as system.posix_acl_access and
// system.posix_acl_default (see copy/metadata.h).
#ifndef PACKAGE_COPY_PLATFORM_COPY_ATTRIBUTES_H_
#define PACKAGE_COPY_PLATFORM_COPY_ATTRIBUTES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "copy/reporter.h"
#include "copy/types.h"

namespace platform::copy {

// A size, or the errno of why there is none. `error` 0 means `size` holds.
struct Sized {
  std::size_t size = 0;
  int error = 0;
};

// The system's attribute calls on an item, with its errors returned: a
// size (of the list, of the value) or an errno; 0 or an errno.
Sized listAttributes(const ItemRef& item, char* list, std::size_t size);
Sized getAttribute(const ItemRef& item, const char* name, void* value, std::size_t size);
int setAttribute(const ItemRef& item, const char* name, const void* value, std::size_t size);
int removeAttribute(const ItemRef& item, const char* name);

// Reads the attribute `name` of `item` into `value`, which grows as the
// value needs: its size, or the errno (ENODATA: the item has none).
Sized readAttribute(const ItemRef& item, const char* name, std::vector<char>& value);

// What the listing of a source item found: the names of the attributes
// that are data, which POSIX ACLs it has, and whether it has no attribute
// of any kind (false too when it was not listed).
struct AttributeList {
  std::vector<std::string> data;
  Acls acls;
  bool none = false;
};

class AttributeCopier {
 public:
  // Lists `src`. A file system without attributes has none. 0 or an errno.
  int list(const ItemRef& src, AttributeList& out);

  // Copies each of `names` from `src` to `dst`, between a
  // (COPYFILE_COPY_XATTR, COPYFILE_START) and a COPYFILE_FINISH event, or a
  // COPYFILE_ERR event on failure. An attribute gone from the source
  // meanwhile is passed over. `dst` not opened: a link or special file,
  // on which Linux allows no user.* attribute, so one of those refused is
  // passed over too. Returns quit when the copy is to stop.
  Flow copy(const ItemRef& src, const ItemRef& dst, const std::vector<std::string>& names,
            Reporter& reporter);

  // Removes from `dst`, an existing item the source is copied onto, every
  // attribute that is data and not among `kept` (the source's data
  // names), so that after the copy of those it carries exactly the
  // source's. A failure to list `dst` or to remove one is a
  // (COPYFILE_COPY_XATTR, COPYFILE_ERR) event; a file system without
  // attributes has none to remove. Returns quit when the copy is to stop.
  Flow removeOthers(const ItemRef& dst, const std::vector<std::string>& kept, Reporter& reporter);

 private:
  // Lists `item` into list_: the list's size, or the errno.
  Sized listNames(const ItemRef& item);
  bool isData(const std::string& name);

  std::vector<char> list_ = std::vector<char>(4096);
  std::vector<char> value_;
  std::unordered_map<std::string, bool> decided_;  // libattr's answers, by name
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_ATTRIBUTES_H_
