// Byte buffers, file contents and Base64.
#ifndef PACKAGE_COPY_PLATFORM_DATA_H_
#define PACKAGE_COPY_PLATFORM_DATA_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/memory.h"

namespace platform {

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
  // what was read, not what its size said at open.
  static std::optional<Data> dataWithContentsOfFile(const std::string& path);

  // As above, but also absent when the file holds more than `maxLength`
  // bytes; nothing beyond that is ever read or allocated.
  static std::optional<Data> dataWithContentsOfFile(const std::string& path,
                                                    std::size_t maxLength);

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

}  // namespace platform

#endif  // PACKAGE_COPY_PLATFORM_DATA_H_
