#include "copy/reporter.h"

#include <cerrno>

namespace platform::copy {

std::size_t ItemPath::push(const char* name) {
  const std::size_t before = path_.size();
  if (path_.empty() || path_.back() != '/') path_ += '/';
  path_ += name;
  return before;
}

Reporter::Reporter(copyfile_state* state, const char* from, const char* to)
    : state_(state),
      callback_(state != nullptr ? state->callback : nullptr),
      context_(state != nullptr ? state->context : nullptr),
      source_(from),
      destination_(to) {}

Flow Reporter::notify(int what, int stage) {
  if (callback_ == nullptr) return Flow::go;
  const int answer =
      callback_(what, stage, state_, source_.c_str(), destination_.c_str(), context_);
  if (answer == COPYFILE_CONTINUE) return Flow::go;
  if (answer == COPYFILE_SKIP) return Flow::stop;
  quitError_ = ECANCELED;  // COPYFILE_QUIT, and any answer not known here
  return Flow::quit;
}

Flow Reporter::fail(int what, int error) {
  if (error == 0) error = EIO;  // a failure always carries an error
  if (callback_ == nullptr) {
    quitError_ = error;
    return Flow::quit;
  }
  errno = error;
  const int answer =
      callback_(what, COPYFILE_ERR, state_, source_.c_str(), destination_.c_str(), context_);
  if (answer == COPYFILE_SKIP) return Flow::stop;
  if (answer == COPYFILE_CONTINUE) {
    if (deferredError_ == 0) deferredError_ = error;
    return Flow::stop;
  }
  quitError_ = error;
  return Flow::quit;
}

}  // namespace platform::copy
