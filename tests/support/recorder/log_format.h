// The log of the recording file system (recorder_main.cpp): records one
// after the other, each a Header followed by its payload. A write's payload
// is its data (`length` bytes written at `offset`), a mark's its label
// (`length` bytes); a zeroed range and a flush have none.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_RECORDER_LOG_FORMAT_H_
#define PACKAGE_COPY_TESTS_SUPPORT_RECORDER_LOG_FORMAT_H_

#include <cstdint>

namespace recorder_log {

enum class Kind : std::uint32_t {
  write = 1,  // `length` bytes at `offset`, the payload
  zero = 2,   // `length` bytes at `offset` became zeros
  flush = 3,  // an fsync of the image: everything answered before is durable
  mark = 4,   // a moment the test marked; the payload is its label
};

struct Header {
  std::uint32_t kind;
  std::uint32_t reserved;
  std::uint64_t offset;
  std::uint64_t length;
};
static_assert(sizeof(Header) == 24);

constexpr bool hasPayload(Kind kind) { return kind == Kind::write || kind == Kind::mark; }

}  // namespace recorder_log

#endif  // PACKAGE_COPY_TESTS_SUPPORT_RECORDER_LOG_FORMAT_H_
