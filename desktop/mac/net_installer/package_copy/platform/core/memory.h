// Small helpers for raw memory and sizes, shared by the platform layer.
#ifndef PACKAGE_COPY_PLATFORM_CORE_MEMORY_H_
#define PACKAGE_COPY_PLATFORM_CORE_MEMORY_H_

#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

namespace platform::core {

// Frees a block that came from malloc (or realloc, realpath, ...).
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// A malloc'ed block owned like any other pointer.
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// a + b, but never more than `cap` (and never wrapping around).
template <class T>
constexpr T saturatingAdd(T a, T b, T cap = std::numeric_limits<T>::max()) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if (a >= cap || b >= cap - a) return cap;
  return a + b;
}

}  // namespace platform::core

#endif  // PACKAGE_COPY_PLATFORM_CORE_MEMORY_H_
