#include "core/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "core/error.h"
#include "core/fd.h"
#include "core/proc.h"

namespace platform::core {

namespace {

constexpr std::size_t kMinimumGrowth = 64 * 1024;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOATIME;

// Opens the regular file behind the O_PATH descriptor `handle`, whose
// status is `st`, for reading, without moving its access time where the
// kernel allows that. Through /proc, the very inode; where /proc is not
// mounted, `path` of `dir` is opened again as `handle` was (`pathFlags`'
// O_NOFOLLOW kept), and must still be that file: anything else there now
// is ESTALE. O_NONBLOCK keeps a FIFO swapped in meanwhile from waiting;
// a device node swapped in within that window would be opened before it
// is refused, which only /proc's way rules out.
Result<Fd> openForReading(int handle, const struct stat& st, int dir, const std::string& path,
                          int pathFlags) {
  Result<Fd> opened = openAt(AT_FDCWD, descriptorPath(handle).c_str(), kReadFlags);
  if (opened || opened.errnum() != ENOENT || procMounted()) return opened;
  opened = openAt(dir, path.c_str(), kReadFlags | (pathFlags & O_NOFOLLOW));
  if (!opened) return opened;
  struct stat now {};
  if (::fstat(opened->get(), &now) != 0) return SystemError::last();
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return SystemError{ESTALE};
  return opened;
}

// Why the object `st` describes can't be read as a file: it is not a
// regular one.
SystemError notAFile(const struct stat& st) noexcept {
  if (S_ISLNK(st.st_mode)) return SystemError{ELOOP};
  if (S_ISDIR(st.st_mode)) return SystemError{EISDIR};
  return SystemError{EINVAL};
}

}  // namespace

Data Data::withBytes(std::string_view bytes) {
  if (bytes.empty()) return Data();
  void* block = std::malloc(bytes.size());
  // As with the standard containers: running out of memory is not an empty
  // result.
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, bytes.data(), bytes.size());
  return dataWithBytesNoCopy(block, bytes.size());
}

Data Data::dataWithBytesNoCopy(void* block, std::size_t length) {
  Data data;
  data.block_.reset(block);
  data.length_ = block != nullptr ? length : 0;
  return data;
}

std::string_view Data::view() const {
  return std::string_view(static_cast<const char*>(bytes()), length_);
}

std::string Data::base64EncodedString() const { return base64Encode(view()); }

std::optional<Data> Data::dataWithContentsOfFile(const std::string& path) {
  return dataWithContentsOfFile(path, std::numeric_limits<std::size_t>::max());
}

std::optional<Data> Data::dataWithContentsOfFile(const std::string& path, std::size_t maxLength) {
  Result<Data> contents = contentsOfFile(path, maxLength, FinalLink::follow);
  if (!contents) return std::nullopt;
  return std::move(contents).value();
}

Result<Data> Data::contentsOfFile(const std::string& path, std::size_t maxLength, FinalLink link) {
  return contentsOfFileAt(AT_FDCWD, path, maxLength, link);
}

Result<Data> Data::contentsOfFileAt(int dir, const std::string& path, std::size_t maxLength,
                                    FinalLink link) {
  // Only a regular file is ever opened for reading: opening a device can
  // act on it (a tape rewinds, a watchdog arms) and a FIFO can wait. The
  // path is first opened with O_PATH, which opens nothing; with O_NOFOLLOW
  // a link at the last component gives a descriptor of the link itself,
  // which fails the test below. Once that descriptor proves a regular
  // file, the same inode is opened for reading (openForReading).
  const int pathFlags = O_PATH | O_CLOEXEC | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  Fd handle(::openat(dir, path.c_str(), pathFlags));
  if (!handle) return SystemError::last();
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return SystemError::last();
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return notAFile(st);
  Result<Fd> opened = openForReading(handle.get(), st, dir, path, pathFlags);
  if (!opened) return std::move(opened).error();
  const Fd fd = std::move(opened).value();
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > maxLength) return SystemError{EFBIG};

  // Room for the size fstat reported plus one byte, so a file that kept
  // its size reaches end of file without growing the block. The file is
  // read until end of file, whatever its size does meanwhile; the block
  // never grows past maxLength + 1, the byte that proves the file too big.
  const std::size_t ceiling = saturatingAdd(maxLength, std::size_t{1});
  std::size_t capacity = saturatingAdd(static_cast<std::size_t>(size), std::size_t{1});
  if (capacity > ceiling) capacity = ceiling;
  Data data;
  data.block_.reset(std::malloc(capacity));
  if (!data.block_) return SystemError{ENOMEM};
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (capacity >= ceiling) return SystemError{EFBIG};
      std::size_t grown =
          saturatingAdd(capacity, capacity > kMinimumGrowth ? capacity : kMinimumGrowth);
      if (grown > ceiling) grown = ceiling;
      void* larger = std::realloc(data.block_.get(), grown);
      if (larger == nullptr) return SystemError{ENOMEM};
      static_cast<void>(data.block_.release());
      data.block_.reset(larger);
      capacity = grown;
    }
    char* at = static_cast<char*>(data.block_.get()) + used;
    const ssize_t n = ::read(fd.get(), at, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError::last();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxLength) return SystemError{EFBIG};
  if (used == 0) return Data();
  if (used != capacity) {
    // Give back the slack; keeping the larger block is harmless if this fails.
    if (void* fitted = std::realloc(data.block_.get(), used)) {
      static_cast<void>(data.block_.release());
      data.block_.reset(fitted);
    }
  }
  data.length_ = used;
  return data;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(base64EncodedLength(bytes.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t remaining = bytes.size();
  for (; remaining >= 3; p += 3, remaining -= 3) {
    const unsigned triple = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
    out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 6) & 0x3F]);
    out.push_back(kAlphabet[triple & 0x3F]);
  }
  if (remaining == 1) {
    const unsigned triple = unsigned{p[0]} << 16;
    out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
    out.append("==");
  } else if (remaining == 2) {
    const unsigned triple = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8);
    out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

}  // namespace platform::core
