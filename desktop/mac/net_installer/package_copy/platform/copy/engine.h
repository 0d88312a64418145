// The copy engine behind copyfile (see copyfile.h for the contract): the
// walk of the source tree with an explicit stack of directories, and the
// copy of each kind of item. The pieces it is made of:
//   fs/walk.h         the directory stack with its descriptor budget
//   copy/place.h      making a directory or putting a non-directory in place
//   copy/metadata.h   owner, ACLs, mode and times of a new item
//   copy/attributes.h the extended attributes
//   copy/data.h       the data of a regular file
//   copy/reporter.h   the events, the answers and the outcome
#ifndef PACKAGE_COPY_PLATFORM_COPY_ENGINE_H_
#define PACKAGE_COPY_PLATFORM_COPY_ENGINE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "copy/attributes.h"
#include "copy/copyfile.h"
#include "copy/data.h"
#include "copy/metadata.h"
#include "copy/place.h"
#include "copy/reporter.h"
#include "fs/walk.h"

namespace platform::copy {

class Engine {
 public:
  // Directory levels each side of the copy keeps open at once, whatever
  // the depth of the tree.
  static constexpr std::size_t kDirectoryBudget = 12;

  Engine(copyfile_state* state, copyfile_flags_t flags, const char* from, const char* to);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Copies `from` to `to`: 0, or the errno copyfile fails with.
  int run();

 private:
  // Where an item is made: an open destination directory (or why there is
  // none), and whose it is.
  struct Into {
    int fd = -1;
    int error = 0;  // why `fd` is missing: the root's parent could not be opened
    Parent where = Parent::own;
  };

  // A directory whose entries are being copied: what its clean-up needs.
  struct DirectoryFrame {
    struct stat source;
    AttributeList acls;  // which ACLs the source has (no data names)
    Made made;
    std::size_t srcPath = 0;  // sizes of the callback paths at this directory
    std::size_t dstPath = 0;
    bool entries = false;  // its entries are still to be copied
  };

  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }
  Flow notify(int what, int stage) { return reporter_.notify(what, stage); }
  Flow fail(int what, int error) { return reporter_.fail(what, error); }

  void walk();
  Flow copyNextEntry(DirectoryFrame& frame);
  void leaveDirectory();
  void verifyRoot(int parent, const char* name);
  int barrier(int parent, const char* name) const;

  Flow copyItem(int srcDir, const char* srcName, unsigned char type, const Into& into,
                const char* dstName, bool root);
  Flow enterDirectory(int srcDir, const char* srcName, const Into& into, const char* dstName,
                      bool root);
  Flow copyRegular(int srcDir, const char* srcName, const Into& into, const char* dstName,
                   bool root);
  Flow copyLink(int srcDir, const char* srcName, const struct stat& st, const Into& into,
                const char* dstName);
  Flow copySpecial(int srcDir, const char* srcName, const struct stat& st, const Into& into,
                   const char* dstName);
  Flow finishEntry(MetadataWriter& metadata, const Node& src, const Node& dst,
                   const AttributeList& attributes, const Into& into, const std::string& temp,
                   const char* dstName);
  Flow discard(const Into& into, const std::string& temp, const char* dstName, Flow result);
  int listSource(const Node& src, AttributeList& attributes);

  copyfile_flags_t flags_;
  std::string from_;
  std::string to_;
  Reporter reporter_;
  Identity identity_;
  Prediction prediction_;
  Placer placer_;
  AttributeCopier attributes_;
  DataCopier data_;
  walk::DirectoryChain source_;
  walk::DirectoryChain destination_;
  std::vector<DirectoryFrame> frames_;  // one per level of both chains

  bool rootKnown_ = false;  // the destination root is a directory with this identity
  dev_t rootDev_ = 0;
  ino_t rootIno_ = 0;
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_ENGINE_H_
