#include "core/error.h"

#include <cerrno>
#include <cstdio>

#include "core/result.h"

// g++ on glibc always defines _GNU_SOURCE, which makes ::strerror_r the GNU
// variant (returns a char*, never fails). The XSI one, which reports an
// unknown number as a failure, is exported by glibc under this name.
extern "C" int __xpg_strerror_r(int errnum, char* buffer, std::size_t size) noexcept;

namespace platform::core {

namespace {

constexpr std::size_t kErrorTextSize = 256;

int systemErrorLookup(int errnum, char* buffer, std::size_t size) {
  return ::__xpg_strerror_r(errnum, buffer, size);
}

}  // namespace

std::string errorText(int errnum, ErrorTextLookup lookup) {
  if (lookup == nullptr) lookup = systemErrorLookup;
  const int saved_errno = errno;
  char buffer[kErrorTextSize];
  buffer[0] = '\0';
  const int result = lookup(errnum, buffer, sizeof buffer);
  if (result == 0) {
    buffer[sizeof buffer - 1] = '\0';
  } else {
    const int failure = errno != saved_errno ? errno : result;
    std::snprintf(buffer, sizeof buffer, "Error %d while retrieving error %d", failure, errnum);
  }
  errno = saved_errno;
  return std::string(buffer);
}

std::shared_ptr<const Error> Error::posix(int errnum, std::string_view context) {
  std::string description;
  if (!context.empty()) {
    description.append(context);
    description.append(": ");
  }
  description.append(errorText(errnum));
  return std::make_shared<const Error>(
      Error{std::string(NSPOSIXErrorDomain), errnum, std::move(description)});
}

std::shared_ptr<const Error> Error::posix(const SystemError& error) {
  return std::make_shared<const Error>(Error{std::string(NSPOSIXErrorDomain), error.errnum,
                                             errorText(error.errnum), error.path,
                                             error.sourcePath});
}

}  // namespace platform::core
