// progress_copy: how the package copier is meant to be used. It copies a
// tree with PackageCopy and draws a one-line progress bar from the copy's
// notifications.
//
//   progress_copy SOURCE DESTINATION
//
// The copier calls a delegate on the copying thread, before copyFromPath
// returns: once per directory entered, and for each other item a start
// (with the item's size), data progress (bytes of that item copied so far)
// and a finish. Every path names the item on the source side.
#ifndef PACKAGE_COPY_EXAMPLES_PROGRESS_COPY_H_
#define PACKAGE_COPY_EXAMPLES_PROGRESS_COPY_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "copier/package_copy.h"

namespace progress_copy {

// What the copy of a tree will report: the items that are not directories
// (files, links, special files) and the data bytes of the regular files
// among them. Links are not followed, as the copier doesn't follow them.
// Entries the walk cannot read are left out: the totals are for the bar
// only.
struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
Totals measureTree(const std::string& root);

// A delegate that implements all four notifications and redraws a bar like
//   [##########..........]  50%  3/6 files  Info.plist
// on `out` after each of them, with carriage returns.
class ProgressBar : public package_copy::CopyDelegate {
 public:
  ProgressBar(Totals totals, std::ostream& out);

  bool implements(Notification) const override { return true; }
  void didEnterDirectory(const std::string& path) override;
  void copyWillStartForFile(const std::string& path, std::uint64_t size) override;
  void onProgress(std::uint64_t bytesCopied) override;
  void copyDidFinishForFile(const std::string& path) override;

  // Draws the bar one last time and ends its line.
  void finish();

  std::uint64_t filesDone() const { return filesDone_; }
  // Data bytes copied so far, over all files.
  std::uint64_t bytesDone() const { return bytesOfFinishedFiles_ + currentCopied_; }

 private:
  void draw();

  Totals totals_;
  std::ostream& out_;
  std::uint64_t filesDone_ = 0;
  std::uint64_t bytesOfFinishedFiles_ = 0;
  std::uint64_t currentCopied_ = 0;  // of the file being copied
  std::string current_;              // its name
};

// The program: `args` are the arguments after the program name. The bar
// goes to `out`, the usage and a failure to `err`. Returns 0 after a
// complete copy, 1 when the copy failed (what was copied stays), 2 for
// wrong usage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace progress_copy

#endif  // PACKAGE_COPY_EXAMPLES_PROGRESS_COPY_H_
