// Byte buffers, file contents and Base64.
#ifndef PACKAGE_COPY_PLATFORM_CORE_DATA_H_
#define PACKAGE_COPY_PLATFORM_CORE_DATA_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/memory.h"
#include "core/result.h"

namespace platform::core {

class Data;

// An immutable run of bytes. Move-only: the bytes have one owner.
class Data {
 public:
  Data() = default;  // empty: length 0

  // Copies `bytes` (dataUsingEncoding: for text already in UTF-8). Like
  // the standard containers, throws std::bad_alloc when memory runs out.
  static Data withBytes(std::string_view bytes);

  // Adopts `block`, a malloc'ed block of `length` bytes, without copying;
  // the Data frees it with free(). `block` may be null when `length` is 0.
  static Data dataWithBytesNoCopy(void* block, std::size_t length);

  // The whole contents of the file at `path` (a link is followed); absent
  // when it can't be opened or read, or is not a regular file (a directory,
  // a FIFO, a device: nothing is ever opened that could block). The file is
  // read until end of file, so one that grows or shrinks meanwhile gives
  // what was read, not what its size said at open. No access time moves
  // (see contentsOfFile).
  static std::optional<Data> dataWithContentsOfFile(const std::string& path);

  // As above, but also absent when the file holds more than `maxLength`
  // bytes; nothing beyond that is ever read or allocated.
  static std::optional<Data> dataWithContentsOfFile(const std::string& path, std::size_t maxLength);

  // The read behind both: the contents of the regular file at `path`, or
  // the error that kept them: the errno of a step that failed (the file
  // can't be opened or read; a shortage of memory, for which ENOMEM, or of
  // descriptors, or an I/O error, says nothing of the file:
  // SystemError::isResourceShortage), EFBIG when it holds more than
  // `maxLength` bytes (its size said so before any byte was read, or it
  // grew past that while read), or, for what is not a regular file, ELOOP
  // (with FinalLink::refuse, a link at the last component, whatever it
  // points to), EISDIR (a directory) or EINVAL (anything else). The error
  // names no path.
  // Only `maxLength` + 1 bytes are ever allocated. A file that can't be
  // opened fails so whatever its size. The file is opened with O_NOATIME
  // where the kernel allows it (the process owns the file or has
  // CAP_FOWNER), so the read moves no access time; where it doesn't, it is
  // read all the same.
  // The file is opened for reading through /proc/self/fd, as the very
  // inode its O_PATH descriptor proved a regular file; where /proc is not
  // mounted, by its path once more, and it must then still be that file
  // (ESTALE otherwise).
  static Result<Data> contentsOfFile(const std::string& path, std::size_t maxLength,
                                     FinalLink link);

  // The same for `path` relative to the directory open at `dir` (any
  // descriptor of it, O_PATH will do; AT_FDCWD for the working directory).
  static Result<Data> contentsOfFileAt(int dir, const std::string& path, std::size_t maxLength,
                                       FinalLink link);

  // Never null, even for empty data, so it can go to memcpy and the
  // system calls as it is.
  const void* bytes() const { return block_ ? block_.get() : &kEmpty; }
  std::size_t length() const { return length_; }
  std::string_view view() const;

  // RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
  std::string base64EncodedString() const;

 private:
  static constexpr unsigned char kEmpty = 0;
  std::unique_ptr<void, FreeDeleter> block_;
  std::size_t length_ = 0;
};

// Base64 of `bytes` as above; the pure function behind Data.
std::string base64Encode(std::string_view bytes);

// The length of the Base64 text of `length` bytes: 4 characters for every
// 3 bytes begun. Exact for every `length` whose text fits in a size_t.
constexpr std::size_t base64EncodedLength(std::size_t length) {
  return length / 3 * 4 + (length % 3 != 0 ? 4 : 0);
}

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_DATA_H_
