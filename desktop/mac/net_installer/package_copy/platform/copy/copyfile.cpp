#include "copy/copyfile.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>

#include "copy/engine.h"
#include "copy/reporter.h"

namespace platform::copy {

// What copyfile_state_alloc hands out: the callback, its context, and the
// data bytes of the current file copied so far.
struct copyfile_state {
  copyfile_callback_t callback = nullptr;
  void* context = nullptr;
  std::int64_t copied = 0;
};

copyfile_state_t copyfile_state_alloc() {
  copyfile_state_t state = new (std::nothrow) copyfile_state();
  if (state == nullptr) errno = ENOMEM;
  return state;
}

int copyfile_state_free(copyfile_state_t state) {
  const int saved = errno;
  delete state;
  errno = saved;
  return 0;
}

int copyfile_state_set(copyfile_state_t state, std::uint32_t key, copyfile_callback_t callback) {
  if (state == nullptr || key != COPYFILE_STATE_STATUS_CB) {
    errno = EINVAL;
    return -1;
  }
  state->callback = callback;
  return 0;
}

int copyfile_state_set(copyfile_state_t state, std::uint32_t key, const void* value) {
  if (state == nullptr || key != COPYFILE_STATE_STATUS_CTX) {
    errno = EINVAL;
    return -1;
  }
  state->context = const_cast<void*>(value);
  return 0;
}

int copyfile_state_get(copyfile_state_t state, std::uint32_t key, void* value) {
  if (state == nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  switch (key) {
    case COPYFILE_STATE_COPIED:
      *static_cast<std::int64_t*>(value) = state->copied;
      return 0;
    case COPYFILE_STATE_STATUS_CB:
      *static_cast<copyfile_callback_t*>(value) = state->callback;
      return 0;
    case COPYFILE_STATE_STATUS_CTX:
      *static_cast<void**>(value) = state->context;
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

namespace {

// Where a copy goes when its root is given as an entry of a directory.
struct Into {
  int dir;
  const char* name;
};

// copyfile's body: from the object at `from`, or from the directory open
// at `fromDir` when there is one; to `to`, or to the entry `into` names.
int copy(std::optional<int> fromDir, const char* from, const char* to, copyfile_state_t state,
         copyfile_flags_t flags, std::optional<Into> into = std::nullopt) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0' ||
      (into && (into->name == nullptr || *into->name == '\0'))) {
    errno = ENOENT;
    return -1;
  }
  // Nothing is thrown out of here. The callback's exceptions end the copy
  // in the reporter, as COPYFILE_QUIT does; memory running out anywhere in
  // the engine ends it with ENOMEM, and whatever was half made is removed
  // on the way out.
  const int error = [&]() noexcept {
    try {
      copy::Listener listener;
      if (state != nullptr) {
        listener = copy::Listener{state->callback, state->context, state, &state->copied};
      }
      copy::Engine engine(listener, flags, from, to);
      if (fromDir) engine.startFrom(*fromDir);
      if (into) engine.startInto(into->dir, into->name);
      return engine.run();
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    } catch (...) {
      return ECANCELED;
    }
  }();
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags) {
  return copy(std::nullopt, from, to, state, flags);
}

int copyfile_from_directory(int from_fd, const char* from, const char* to, copyfile_state_t state,
                            copyfile_flags_t flags) {
  return copy(from_fd, from, to, state, flags);
}

int copyfile_into(int from_fd, const char* from, int to_dir, const char* to_name, const char* to,
                  copyfile_state_t state, copyfile_flags_t flags) {
  const std::optional<int> fromDir = from_fd >= 0 ? std::optional(from_fd) : std::nullopt;
  return copy(fromDir, from, to, state, flags, Into{to_dir, to_name});
}

}  // namespace platform::copy
