/*
 * Turns each answer of the callback into a Flow for the walk. Both notify and fail go through ask,
 * and what they store in quitError_ or deferredError_ decides the value of result().
 */
#include "copy/reporter.h"

#include <cerrno>

namespace platform::copy {

Reporter::Reporter(const Listener& listener, const ItemPaths& paths)
    : listener_(listener), paths_(paths) {}

int Reporter::ask(int what, int stage) {
  try {
    return listener_.callback(what, stage, listener_.state, paths_.source(), paths_.destination(),
                              listener_.context);
  } catch (...) {
    thrown_ = true;
    return COPYFILE_QUIT;
  }
}

Flow Reporter::notify(int what, int stage) {
  if (listener_.callback == nullptr) return Flow::go;
  const int answer = ask(what, stage);
  if (answer == COPYFILE_CONTINUE) return Flow::go;
  if (answer == COPYFILE_SKIP) return Flow::skip;
  quitError_ = ECANCELED;  // COPYFILE_QUIT, and any answer not known here
  return Flow::quit;
}

Flow Reporter::fail(int what, int error) {
  if (error == 0) error = EIO;  // a failure always carries an error
  if (listener_.callback == nullptr) {
    quitError_ = error;
    return Flow::quit;
  }
  // The callback has no parameter for the error, so it finds it in errno.
  errno = error;
  const int answer = ask(what, COPYFILE_ERR);
  if (answer == COPYFILE_SKIP) return Flow::skip;
  if (answer == COPYFILE_CONTINUE) {
    // If EACCES and later ENOSPC are let pass, EACCES stays.
    if (deferredError_ == 0) deferredError_ = error;
    return Flow::skip;
  }
  // thrown_ tells a QUIT made by ask from one the callback returned.
  quitError_ = thrown_ ? ECANCELED : error;
  return Flow::quit;
}

}  // namespace platform::copy
