// Access times for the tests: reading them, making them old, and whether
// reads on a mount move them at all.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_ACCESS_TIMES_H_
#define PACKAGE_COPY_TESTS_SUPPORT_ACCESS_TIMES_H_

#include <time.h>

#include <string>

namespace testing_support {

// The access time of `path` (a link is not followed). Throws on a failure.
timespec accessTime(const std::string& path);

bool sameTime(const timespec& a, const timespec& b);

// "seconds.nanoseconds", for messages.
std::string timeText(const timespec& time);

// The access time every entry gets from ageAccessTime: in 2001, with
// nanoseconds.
inline constexpr timespec kOldAccessTime{1000000000, 123456789};

// Gives `path` (a link is not followed) kOldAccessTime, older than its
// modification time and by more than a day, so that a read on a relatime
// mount would move it. Throws on a failure.
void ageAccessTime(const std::string& path);

// Whether a read of a file made in `directory` moves its old access time
// (false on a noatime mount). The probe file stays.
bool readsMoveAccessTimes(const std::string& directory);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_ACCESS_TIMES_H_
