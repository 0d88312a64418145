// A recorded block device for crash tests. An ext4 image is served by the
// recording file system (recorder_main.cpp), which logs every write and
// flush; a loop device is attached to the served file and the ext4 on it is
// mounted. Once it is stopped, replay() builds the image a power cut would
// have left at any point of the log: the image as it was at the start with
// a prefix of the log applied. A power cut right after a flush leaves that
// flush's prefix; one at a marked moment leaves everything answered by then.
//
// Make it only in a mount namespace of the test's own (privateMountsUnavailable
// in mounts.h): the mounts are then seen by nobody else.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_RECORDER_RECORDED_DEVICE_H_
#define PACKAGE_COPY_TESTS_SUPPORT_RECORDER_RECORDED_DEVICE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/recorder/log_format.h"

namespace testing_support {

// One record of the log.
struct LogRecord {
  recorder_log::Kind kind;
  std::uint64_t offset = 0;     // in the image (writes, zeroed ranges)
  std::uint64_t length = 0;     // bytes written or zeroed; a mark's label length
  std::uint64_t payloadAt = 0;  // where the payload starts in the log file
  std::string label;            // a mark's
};

// The records of the log at `path`; absent, with why, when it can't be read
// or ends inside a record.
std::optional<std::vector<LogRecord>> readLog(const std::string& path, std::string& why);

// The index of the first mark with `label`.
std::optional<std::size_t> findMark(const std::vector<LogRecord>& records,
                                    const std::string& label);

// Writes to `out` the image `base` with records [0, end) of the log at
// `logPath` applied. Nothing when done, else why not.
std::optional<std::string> replay(const std::string& base, const std::string& logPath,
                                  const std::vector<LogRecord>& records, std::size_t end,
                                  const std::string& out);

// A loop device attached to an image file (autoclear), detached when the
// object goes away.
class LoopDevice {
 public:
  static std::unique_ptr<LoopDevice> attach(const std::string& image, std::string& why);
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();
  const std::string& name() const { return name_; }

 private:
  LoopDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// A mounted file system, unmounted when the object goes away.
class Mounted {
 public:
  // `device` with the file system `type` on `path` (made when missing).
  static std::unique_ptr<Mounted> mount(const std::string& device, const std::string& path,
                                        const char* type, unsigned long flags, std::string& why);
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted();
  const std::string& path() const { return path_; }

 private:
  explicit Mounted(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An ext4 image on a loop device on the recording file system, mounted.
class RecordedDevice {
 public:
  // In `directory`: base.img, an ext4 of `megabytes` MiB with its inode
  // tables and journal written out by mkfs; disk.img, its copy that the
  // recorder serves at directory/served; the log, directory/log. The ext4
  // (default options: data=ordered) is mounted at `mountPoint`. Absent,
  // with why, when a step fails (the recorder not built, no /dev/fuse, no
  // loop device, mkfs missing); nothing is left mounted or attached then.
  static std::unique_ptr<RecordedDevice> make(const std::string& directory,
                                              const std::string& mountPoint, int megabytes,
                                              std::string& why);
  RecordedDevice(const RecordedDevice&) = delete;
  RecordedDevice& operator=(const RecordedDevice&) = delete;
  ~RecordedDevice() { stop(); }

  // Appends a mark with `label` to the log: it comes after every write and
  // flush answered so far. False, with errno, when it can't be written.
  bool mark(const std::string& label) const;

  // Unmounts the ext4, detaches the loop device, unmounts the recorder and
  // waits for it to end. Called again, or by the destructor, it does nothing.
  void stop();

  const std::string& mountPoint() const { return mountPoint_; }
  std::string baseImage() const { return directory_ + "/base.img"; }
  std::string liveImage() const { return directory_ + "/disk.img"; }
  std::string logPath() const { return directory_ + "/log"; }

 private:
  RecordedDevice(std::string directory, std::string mountPoint)
      : directory_(std::move(directory)), mountPoint_(std::move(mountPoint)) {}
  std::string servedPath() const { return directory_ + "/served"; }

  std::string directory_;
  std::string mountPoint_;
  pid_t recorder_ = -1;
  bool served_ = false;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Mounted> mounted_;
};

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_RECORDER_RECORDED_DEVICE_H_
