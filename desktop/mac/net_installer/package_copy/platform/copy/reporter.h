// The copy engine's reporter: the one place that calls the status
// callback, turns its answers into what the walk does next, and keeps the
// outcome of the whole copy (the error that stopped it, or the first one
// that the callback let pass).
#ifndef PACKAGE_COPY_PLATFORM_COPY_REPORTER_H_
#define PACKAGE_COPY_PLATFORM_COPY_REPORTER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "copy/copyfile.h"

namespace platform {

// What copyfile_state_alloc hands out: the callback, its context, and the
// data bytes of the current file copied so far.
struct copyfile_state {
  copyfile_callback_t callback = nullptr;
  void* context = nullptr;
  std::int64_t copied = 0;
};

namespace copy {

// What an answer, or the outcome of a step, means for the walk: go on with
// the item; stop the item (skipped, or failed and the failure answered) and
// go on with the next one; stop the whole copy.
enum class Flow { go, stop, quit };

// A path built up one component at a time, for the callback. Callers keep
// the size before a push and truncate back to it when the item is done.
class ItemPath {
 public:
  explicit ItemPath(std::string root) : path_(std::move(root)) {}
  // Appends "/name"; returns the size to truncate back to.
  std::size_t push(const char* name);
  void truncate(std::size_t size) { path_.resize(size); }
  std::size_t size() const { return path_.size(); }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

class Reporter {
 public:
  Reporter(copyfile_state* state, const char* from, const char* to);

  // The paths the callback is given: the current item's.
  ItemPath& source() { return source_; }
  ItemPath& destination() { return destination_; }

  // A non-error event. COPYFILE_CONTINUE is go, COPYFILE_SKIP stop, and
  // anything else quit (ECANCELED).
  Flow notify(int what, int stage);

  // An error event with `error` in errno. QUIT (or no callback) ends the
  // copy with that error; CONTINUE stops the item and the copy fails at the
  // end with the first such error; SKIP stops the item and forgives it.
  Flow fail(int what, int error);

  // COPYFILE_STATE_COPIED for the current file.
  void setCopied(std::int64_t bytes) {
    if (state_ != nullptr) state_->copied = bytes;
  }

  bool quit() const { return quitError_ != 0; }
  // 0 when the copy is whole, else the errno copyfile returns.
  int result() const { return quitError_ != 0 ? quitError_ : deferredError_; }

 private:
  copyfile_state* state_;
  copyfile_callback_t callback_;
  void* context_;
  ItemPath source_;
  ItemPath destination_;
  int quitError_ = 0;      // errno of a copy that stopped
  int deferredError_ = 0;  // errno of the first failure the callback let pass
};

}  // namespace copy
}  // namespace platform

#endif  // PACKAGE_COPY_PLATFORM_COPY_REPORTER_H_
