// Running copyfile() in a test with a callback that records every event
// and answers as the test says; shared by the copy engine's tests.
#ifndef PACKAGE_COPY_TESTS_PLATFORM_COPY_EVENTS_H_
#define PACKAGE_COPY_TESTS_PLATFORM_COPY_EVENTS_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "copy/copyfile.h"

namespace copy_events {

using namespace platform::copy;

// A whole tree, metadata and all, links not followed.
inline constexpr copyfile_flags_t kAll = COPYFILE_ALL | COPYFILE_RECURSIVE | COPYFILE_NOFOLLOW;

struct Event {
  int what;
  int stage;
  std::string src;
  std::string dst;
  int error;            // errno at an error event, else 0
  std::int64_t copied;  // COPYFILE_STATE_COPIED at the event
};

// The short name of an event kind, "?" for a value that is none.
inline const char* kindName(int what) {
  switch (what) {
    case COPYFILE_RECURSE_ERROR:
      return "ERROR";
    case COPYFILE_RECURSE_FILE:
      return "FILE";
    case COPYFILE_RECURSE_DIR:
      return "DIR";
    case COPYFILE_RECURSE_DIR_CLEANUP:
      return "CLEANUP";
    case COPYFILE_COPY_DATA:
      return "DATA";
    case COPYFILE_COPY_XATTR:
      return "XATTR";
    default:
      return "?";
  }
}

// The short name of a stage, "?" for a value that is none.
inline const char* stageName(int stage) {
  switch (stage) {
    case COPYFILE_START:
      return "START";
    case COPYFILE_FINISH:
      return "FINISH";
    case COPYFILE_ERR:
      return "ERR";
    case COPYFILE_PROGRESS:
      return "PROGRESS";
    default:
      return "?";
  }
}

// One line: kind, stage, source, the bytes copied at data and file events,
// errno at an error event.
inline std::string show(const Event& e) {
  std::ostringstream out;
  out << kindName(e.what) << ' ' << stageName(e.stage) << ' ' << e.src;
  if (e.what == COPYFILE_COPY_DATA ||
      (e.what == COPYFILE_RECURSE_FILE && e.stage != COPYFILE_ERR)) {
    out << " copied=" << e.copied;
  }
  if (e.stage == COPYFILE_ERR) out << " errno=" << e.error;
  return out.str();
}

// show() of each event, a line each.
inline std::string shown(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) out += show(e) + "\n";
  return out;
}

// Records every event and answers with `answer` (COPYFILE_CONTINUE when
// there is none).
struct Recorder {
  std::vector<Event> events;
  std::function<int(const Event&)> answer;

  static int callback(int what, int stage, copyfile_state_t state, const char* src, const char* dst,
                      void* context) {
    const int error = errno;
    auto* self = static_cast<Recorder*>(context);
    std::int64_t copied = -1;
    copyfile_state_get(state, COPYFILE_STATE_COPIED, &copied);
    self->events.push_back(Event{what, stage, src != nullptr ? src : "", dst != nullptr ? dst : "",
                                 stage == COPYFILE_ERR ? error : 0, copied});
    return self->answer ? self->answer(self->events.back()) : COPYFILE_CONTINUE;
  }

  std::vector<Event> errors() const {
    std::vector<Event> found;
    for (const Event& e : events) {
      if (e.stage == COPYFILE_ERR) found.push_back(e);
    }
    return found;
  }
};

struct Result {
  int status;
  int error;  // errno after a failed copy
};

// copyfile(from, to) with `flags`, through `recorder` when there is one.
inline Result runCopy(const std::string& from, const std::string& to, Recorder* recorder = nullptr,
                      copyfile_flags_t flags = kAll) {
  copyfile_state_t state = nullptr;
  if (recorder != nullptr) {
    state = copyfile_state_alloc();
    copyfile_state_set(state, COPYFILE_STATE_STATUS_CB, &Recorder::callback);
    copyfile_state_set(state, COPYFILE_STATE_STATUS_CTX, static_cast<const void*>(recorder));
  }
  errno = 0;
  const int status = copyfile(from.c_str(), to.c_str(), state, flags);
  const int error = errno;
  copyfile_state_free(state);
  return {status, status == 0 ? 0 : error};
}

// `answer` at the event of kind `what` and `stage` whose source ends in
// `srcSuffix`, else COPYFILE_CONTINUE.
inline int answerAt(const Event& e, int what, int stage, const std::string& srcSuffix, int answer) {
  const bool match =
      e.what == what && e.stage == stage && e.src.size() >= srcSuffix.size() &&
      e.src.compare(e.src.size() - srcSuffix.size(), srcSuffix.size(), srcSuffix) == 0;
  return match ? answer : COPYFILE_CONTINUE;
}

// A set-up step that returns 0 on success, else fails the test with errno.
inline void must(int result, const std::string& what) {
  ASSERT_EQ(result, 0) << what << ": " << std::strerror(errno);
}

// The names in `dir`.
inline std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename());
  return names;
}

}  // namespace copy_events

#endif  // PACKAGE_COPY_TESTS_PLATFORM_COPY_EVENTS_H_
