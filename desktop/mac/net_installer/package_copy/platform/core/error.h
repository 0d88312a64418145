// The error type of the platform layer and the one place where an errno
// value becomes one.
#ifndef PACKAGE_COPY_PLATFORM_CORE_ERROR_H_
#define PACKAGE_COPY_PLATFORM_CORE_ERROR_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::core {

struct SystemError;

inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error: a domain, an integer code within it, and a human-readable text
// (what Foundation keeps under NSLocalizedDescriptionKey). Errors are
// immutable and shared: whoever receives one holds the same object as the
// one who made it.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  // Where it happened, when the operation that made it can tell: the item
  // it was working on (for a copy, on the destination side) and, for a
  // copy, the same item on the source side. Empty otherwise.
  std::string path = {};
  std::string sourcePath = {};

  // An error of NSPOSIXErrorDomain for `errnum`. Its description is the
  // text of the number (errorText below), prefixed by "`context`: " when
  // a context is given. Every errno that leaves the platform layer as an
  // Error goes through here.
  static std::shared_ptr<const Error> posix(int errnum, std::string_view context = {});
  // The same for a call's error (core/result.h), with the paths it names.
  static std::shared_ptr<const Error> posix(const SystemError& error);
};

using ErrorRef = std::shared_ptr<const Error>;

// Whether `errnum` says that an operation could not be done for want of a
// resource, not what its object is: memory or buffers (ENOMEM, ENOBUFS),
// descriptors (EMFILE, ENFILE), or an I/O error (EIO). The same operation
// may succeed another time; its failure tells nothing about the object.
constexpr bool isResourceShortage(int errnum) {
  return errnum == ENOMEM || errnum == ENOBUFS || errnum == EMFILE || errnum == ENFILE ||
         errnum == EIO;
}

// A caller-owned place for one error. An operation that can fail takes one
// as its last argument, leaves it untouched on success and stores its error
// there on failure; the caller empties it beforehand and judges success by
// whether it holds an error afterwards.
using ErrorSlot = ErrorRef;

// Looks up the text of an error number with XSI strerror_r's contract:
// 0 with the text in `buffer`, or nonzero (and possibly errno set) when
// there is none.
using ErrorTextLookup = int (*)(int errnum, char* buffer, std::size_t size);

// The text of an error number, the one form every text of the tool takes
// (Error descriptions and the diagnostic line alike): the system's text
// (XSI strerror_r into 256 bytes, at most 255 kept), or, when the lookup
// fails (a number the system doesn't know), "Error F while retrieving
// error N", F being the errno the lookup set or else its result. errno is
// left as found. `lookup` replaces strerror_r when given (a seam for
// tests).
std::string errorText(int errnum, ErrorTextLookup lookup = nullptr);

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_ERROR_H_
