// The data copy of one regular file, apart from the walk: the bytes move in
// the kernel where it will (copy_file_range), else through a buffer (pread
// and pwrite); holes stay holes (SEEK_DATA and SEEK_HOLE); a hole at the
// end is made by setting the size.
#ifndef PACKAGE_COPY_PLATFORM_COPY_DATA_H_
#define PACKAGE_COPY_PLATFORM_COPY_DATA_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "copy/reporter.h"

namespace platform::copy {

class DataCopier {
 public:
  // Data moves in chunks of this size; each chunk that moved bytes is one
  // call of the progress function.
  static constexpr std::size_t kChunk = std::size_t{8} << 20;

  // Told the bytes copied so far after each chunk; its answer goes on
  // (go) or ends the copy of the file (stop, quit), which copy() returns.
  using Progress = std::function<Flow(std::int64_t copied)>;

  struct Result {
    Flow flow = Flow::go;  // go: the data is complete
    int error = 0;         // non-zero: the copy failed with this errno
  };

  // Copies the data of `in` (a regular file described by `st`) to `out`, a
  // new empty file, at the same offsets. A file that shrinks meanwhile is
  // copied up to its new end; one that grows, up to the size in `st`.
  Result copy(int in, int out, const struct stat& st, const Progress& progress);

 private:
  struct Range;
  Result copyRange(Range& range, std::int64_t& copied, const Progress& progress);
  ssize_t transfer(Range& range, off_t offset, std::size_t length);

  bool kernelCopy_ = true;    // copy_file_range exists on this kernel
  std::vector<char> buffer_;  // the read/write fallback's, made on first use
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_DATA_H_
