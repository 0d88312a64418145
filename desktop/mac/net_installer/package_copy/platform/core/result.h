// The one value-or-error type of everything below the copier: what a call
// that can fail gives back is its value or the error it failed with, never
// a value with an errno beside it, and nobody reads errno later.
//
// std::expected (C++23) would serve, but GCC 12's libstdc++, which the
// build and CI use, has none; this is a small type of its own with the few
// members the tool needs.
#ifndef PACKAGE_COPY_PLATFORM_CORE_RESULT_H_
#define PACKAGE_COPY_PLATFORM_CORE_RESULT_H_

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace platform::core {

// Why a call failed: the errno it failed with and, where the
// caller that knows it says so, where: the item it was working on (for a
// copy, on the destination side) and, for a copy, the same item on the
// source side. A call that knows no path leaves them empty; making an
// error without one allocates nothing.
struct SystemError {
  int errnum = 0;
  std::string path = {};
  std::string sourcePath = {};

  // The error an open(2)-like call just failed with: errno, read at once.
  static SystemError last() noexcept { return SystemError{errno}; }

  // Whether the failure says only that the call could not be made for want
  // of a resource (isResourceShortage in error.h): nothing is known of its
  // object, and the same call may succeed another time.
  bool isResourceShortage() const noexcept { return core::isResourceShortage(errnum); }

  // The same error, placed at `where` (the source side kept).
  SystemError at(std::string where) && {
    path = std::move(where);
    return std::move(*this);
  }
};

// The value of a call, or the error it failed with.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : state_(std::in_place_index<0>, std::move(value)) {}
  Result(SystemError error) noexcept : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  T& value() & noexcept { return *std::get_if<0>(&state_); }
  const T& value() const& noexcept { return *std::get_if<0>(&state_); }
  T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  T& operator*() & noexcept { return value(); }
  const T& operator*() const& noexcept { return value(); }
  T* operator->() noexcept { return &value(); }
  const T* operator->() const noexcept { return &value(); }

  // The error; only when !ok().
  const SystemError& error() const& noexcept { return *std::get_if<1>(&state_); }
  SystemError&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }
  // The error's errno, 0 when there is a value.
  int errnum() const noexcept { return ok() ? 0 : error().errnum; }

 private:
  std::variant<T, SystemError> state_;
};

// A call that gives nothing back but whether it succeeded.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept = default;  // success
  Result(SystemError error) noexcept : error_(std::move(error)) {}

  // 0: success; an errno: that error.
  static Result of(int errnum) noexcept {
    return errnum == 0 ? Result() : Result(SystemError{errnum});
  }

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }
  const SystemError& error() const& noexcept { return *error_; }
  SystemError&& error() && noexcept { return std::move(*error_); }
  int errnum() const noexcept { return ok() ? 0 : error_->errnum; }

 private:
  std::optional<SystemError> error_;
};

using Status = Result<void>;

// The Foundation shape of a call's outcome, for the operations that keep
// it (an error slot): true, or false with the error in `slot` as
// Error::posix makes it, paths and all.
inline bool reported(const Status& status, ErrorSlot& slot) {
  if (status) return true;
  slot = Error::posix(status.error());
  return false;
}

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_RESULT_H_
