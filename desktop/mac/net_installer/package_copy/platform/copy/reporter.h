// The copy engine's reporter: the one place that calls the status
// callback, the one place where an answer or an errno becomes a Flow, and
// the keeper of the outcome of the whole copy (the error that stopped it,
// or the first one that the callback let pass).
#ifndef PACKAGE_COPY_PLATFORM_COPY_REPORTER_H_
#define PACKAGE_COPY_PLATFORM_COPY_REPORTER_H_

#include <cstddef>
#include <cstdint>

#include "copy/copyfile.h"
#include "copy/levels.h"
#include "copy/types.h"

namespace platform::copy {

// Where the events go: the callback of the copy's state with its context,
// and where COPYFILE_STATE_COPIED is kept. Without a callback there are
// no events, and the first error ends the copy.
struct Listener {
  copyfile_callback_t callback = nullptr;
  void* context = nullptr;
  copyfile_state_t state = nullptr;  // handed to the callback as it is
  std::int64_t* copied = nullptr;    // the state's count, when there is a state
};

class Reporter {
 public:
  // `paths`: the callback's paths, kept by the level stack, which
  // outlives this.
  Reporter(const Listener& listener, const ItemPaths& paths);

  // A non-error event. COPYFILE_CONTINUE is go, COPYFILE_SKIP skip, and
  // anything else quit (ECANCELED).
  Flow notify(int what, int stage);

  // An error event with `error` in errno. QUIT (or no callback) ends the
  // copy with that error; CONTINUE skips the item and the copy fails at
  // the end with the first such error; SKIP skips the item and forgives it.
  Flow fail(int what, int error);

  // COPYFILE_STATE_COPIED for the current file.
  void setCopied(std::int64_t bytes) {
    if (listener_.copied != nullptr) *listener_.copied = bytes;
  }

  bool quit() const { return quitError_ != 0; }
  // 0 when the copy is whole, else the errno copyfile returns.
  int result() const { return quitError_ != 0 ? quitError_ : deferredError_; }

 private:
  // The callback's answer. One that throws answers QUIT, and the copy ends
  // with ECANCELED whatever the event: the exception goes no further.
  int ask(int what, int stage);

  Listener listener_;
  const ItemPaths& paths_;
  int quitError_ = 0;      // errno of a copy that stopped
  int deferredError_ = 0;  // errno of the first failure the callback let pass
  bool thrown_ = false;    // the callback threw
};

}  // namespace platform::copy

#endif  // PACKAGE_COPY_PLATFORM_COPY_REPORTER_H_
