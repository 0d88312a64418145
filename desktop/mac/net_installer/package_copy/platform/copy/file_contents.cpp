#include "copy/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::copy {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Errors with which copy_file_range says it won't copy between two files
// (other file systems, file kinds it can't handle, an old kernel), rather
// than that the copy failed. A real failure shows again in read or write.
bool kernelCopyRefused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

}  // namespace

// One data region of the file being copied.
struct DataCopier::Range {
  int in;
  int out;
  off_t offset;
  off_t length;
  bool kernelCopy;  // for this file: copy_file_range has not refused it
  bool eof = false;
};

DataResult DataCopier::copy(int in, int out, const struct stat& st, Allocation allocation,
                            const Progress& progress) {
  const off_t size = st.st_size;
  if (size <= 0) return DataResult::done();
  // A file with fewer blocks than its size may have holes: only its data
  // regions are copied. One whose blocks may count its attributes may hide
  // holes whatever their count: its first hole is asked, and one at its end
  // means it has none (one call, where the data regions' take two).
  bool sparse = static_cast<off_t>(st.st_blocks) * 512 < size;
  if (!sparse && allocation == Allocation::withAttributes) {
    const off_t hole = ::lseek(in, 0, SEEK_HOLE);
    const int error = hole < 0 ? errno : 0;
    // EINVAL, EOPNOTSUPP: no hole support; ENXIO: shrunk to nothing meanwhile.
    if (error != 0 && error != EINVAL && error != EOPNOTSUPP && error != ENXIO) {
      return DataResult::failed(error);
    }
    sparse = error == 0 && hole < size;
  }
  bool kernelCopy = kernelCopy_;
  std::int64_t copied = 0;
  off_t pos = 0;
  off_t written = 0;  // end of the last data region copied
  bool eof = false;
  while (pos < size && !eof) {
    off_t begin = pos;
    off_t end = size;
    if (sparse) {
      begin = ::lseek(in, pos, SEEK_DATA);
      if (begin < 0) {
        const int error = errno;
        if (error == ENXIO) break;  // nothing but a hole from `pos` on
        if (error != EINVAL && error != EOPNOTSUPP) return DataResult::failed(error);
        sparse = false;  // no hole support: the rest is data
        begin = pos;
      } else if (begin >= size) {
        break;
      } else {
        const off_t hole = ::lseek(in, begin, SEEK_HOLE);
        if (hole < 0) return DataResult::failed(errno);
        end = std::min(hole, size);
      }
    }
    Range range{in, out, begin, end - begin, kernelCopy};
    const DataResult result = copyRange(range, copied, progress);
    if (result.ended() != DataResult::Ended::done) return result;
    kernelCopy = range.kernelCopy;
    eof = range.eof;
    written = end;
    pos = end;
  }
  if (!eof && written < size) {
    // A hole at the end, which ends where the file does now if it has
    // shrunk meanwhile.
    struct stat now;
    const off_t end = ::fstat(in, &now) == 0 ? std::min(size, now.st_size) : size;
    if (end > written && ::ftruncate(out, end) != 0) return DataResult::failed(errno);
  }
  return DataResult::done();
}

// Copies one region in chunks, with a progress call after each.
DataResult DataCopier::copyRange(Range& range, std::int64_t& copied, const Progress& progress) {
  while (range.length > 0 && !range.eof) {
    const auto chunk =
        static_cast<std::size_t>(std::min<off_t>(range.length, static_cast<off_t>(kChunk)));
    std::size_t done = 0;
    while (done < chunk) {
      const Moved moved = transfer(range, range.offset, chunk - done);
      if (moved.errnum() == EINTR) continue;
      if (!moved) return DataResult::failed(moved.errnum());
      if (*moved == 0) {
        range.eof = true;
        break;
      }
      range.offset += static_cast<off_t>(*moved);
      done += *moved;
    }
    copied += static_cast<std::int64_t>(done);
    if (done > 0) {
      const Flow answer = progress(copied);
      if (answer != Flow::go) return DataResult::stopped(answer);
    }
    range.length -= static_cast<off_t>(chunk);
  }
  return DataResult::done();
}

// Moves up to `length` bytes at `offset`: in the kernel where it will,
// else through the buffer.
DataCopier::Moved DataCopier::transfer(Range& range, off_t offset, std::size_t length) {
  if (range.kernelCopy) {
    loff_t inOffset = offset;
    loff_t outOffset = offset;
    const ssize_t n = ::copy_file_range(range.in, &inOffset, range.out, &outOffset, length, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = n < 0 ? errno : 0;
    if (error != 0 && !kernelCopyRefused(error)) return core::SystemError{error};
    if (error == ENOSYS) kernelCopy_ = false;
    // Refused, or an end of file that some file systems report for data
    // they generate: let read and write decide.
    range.kernelCopy = false;
  }
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  const ssize_t n = ::pread(range.in, buffer_.data(), std::min(length, buffer_.size()), offset);
  if (n < 0) return core::SystemError::last();
  const auto got = static_cast<std::size_t>(n);
  std::size_t written = 0;
  while (written < got) {
    const ssize_t w = ::pwrite(range.out, buffer_.data() + written, got - written,
                               offset + static_cast<off_t>(written));
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::SystemError::last();
    }
    if (w == 0) return core::SystemError{EIO};
    written += static_cast<std::size_t>(w);
  }
  return got;
}

}  // namespace platform::copy
