// The data copy of one regular file, apart from the walk: the bytes move in
// the kernel where it will (copy_file_range), else through a buffer (pread
// and pwrite); holes stay holes (SEEK_DATA and SEEK_HOLE); a hole at the
// end is made by setting the size.
#ifndef PACKAGE_COPY_PLATFORM_COPY_FILE_CONTENTS_H_
#define PACKAGE_COPY_PLATFORM_COPY_FILE_CONTENTS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "copy/types.h"

namespace platform::copy {

// How the copy of a file's data ended, one of three: done (the data is
// complete), failed with an errno, or stopped by the answer of the
// progress function (skip or quit).
// Not a core::Result: a stop is the caller's own answer, not an error.
class DataResult {
 public:
  enum class Ended { done, failed, stopped };

  static DataResult done() noexcept { return DataResult(Ended::done, 0, Flow::go); }
  static DataResult failed(int error) noexcept {
    return DataResult(Ended::failed, error, Flow::go);
  }
  static DataResult stopped(Flow answer) noexcept { return DataResult(Ended::stopped, 0, answer); }

  Ended ended() const noexcept { return ended_; }
  int error() const noexcept { return error_; }     // failed: the errno; otherwise 0
  Flow answer() const noexcept { return answer_; }  // stopped: skip or quit; otherwise go
  bool operator==(const DataResult&) const = default;

 private:
  DataResult(Ended ended, int error, Flow answer) noexcept
      : ended_(ended), error_(error), answer_(answer) {}

  Ended ended_;
  int error_;
  Flow answer_;
};

class DataCopier {
 public:
  // Data moves in chunks of this size; each chunk that moved bytes is one
  // call of the progress function.
  static constexpr std::size_t kChunk = std::size_t{8} << 20;

  // Told the bytes copied so far after each chunk; an answer other than go
  // stops the copy of the file.
  using Progress = std::function<Flow(std::int64_t copied)>;

  // What a file's allocated size (st_blocks) may count besides its data.
  // The storage of extended attributes may count there too (on ext4 a
  // block of their own or the inodes of large values, on XFS an attribute
  // fork), as much as the holes it hides.
  enum class Allocation {
    dataOnly,        // the file has no extended attribute at all
    withAttributes,  // it has some, or may
  };

  // Copies the data of `in` (a regular file described by `st`, allocated
  // as `allocation` says) to `out`, a new empty file, at the same offsets:
  // its holes stay holes. A file that shrinks meanwhile is copied up to its
  // new end; one that grows, up to the size in `st`.
  DataResult copy(int in, int out, const struct stat& st, Allocation allocation,
                  const Progress& progress);

 private:
  struct Range;
  // What one transfer did: the bytes moved (0 at the end of the file), or
  // the error it failed with.
  using Moved = core::Result<std::size_t>;

  DataResult copyRange(Range& range, std::int64_t& copied, const Progress& progress);
  Moved transfer(Range& range, off_t offset, std::size_t length);

  bool kernelCopy_ = true;    // copy_file_range exists on this kernel
  std::vector<char> buffer_;  // the read/write fallback's, made on first use
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_FILE_CONTENTS_H_
