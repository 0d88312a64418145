/*
 * Turns an errno value into text and wraps it, after an optional context prefix, in a shared
 * immutable Error.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

std::string error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, in `buffer` or in static storage.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  // The text is copied out here because `text` may point into `buffer`, which ends with this call.
  return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

std::shared_ptr<const Error> Error::posix(int errnum, std::string_view context) {
  std::string description;
  if (!context.empty()) {
    description.append(context);
    description.append(": ");
  }
  description.append(error_text(errnum));
  return std::make_shared<const Error>(Error{std::string(NSPOSIXErrorDomain), errnum, std::move(description)});
}

}  // namespace platform
