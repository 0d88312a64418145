/*
 * Reads, compares and sets file access times to the nanosecond, with system call failures thrown
 * as errors that name the path. The mount check builds on the rest: it ages a new file, reads it
 * and looks whether the time moved.
 */
#include "support/access_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/support.h"

namespace testing_support {

timespec accessTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
  }
  return st.st_atim;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string timeText(const timespec& time) {
  return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

void ageAccessTime(const std::string& path) {
  // UTIME_OMIT leaves the modification time as it is.
  const timespec times[2] = {kOldAccessTime, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
  }
}

bool readsMoveAccessTimes(const std::string& directory) {
  const std::string probe = directory + "/atime-probe";
  writeFile(probe, "probe");
  ageAccessTime(probe);
  // The read comes after the ageing, as relatime may skip a recent access time.
  readFile(probe);
  return !sameTime(accessTime(probe), kOldAccessTime);
}

}  // namespace testing_support
