/*
 * Builds a stack in RecordedDevice::make(): an image file, a child process serving it through
 * FUSE, a loop device on the served file, and an ext4 mount on top. Each layer needs the one
 * below, so stop() takes them down in the opposite order, and a failed make() goes through the
 * same path. Once the stack is down, readLog() indexes the log, findMark() picks a position in it,
 * and replay() rebuilds the image up to there.
 */
#include "support/recorder/recorded_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/descriptor.h"
#include "support/support.h"

#ifndef PACKAGE_COPY_RECORDER
// An empty path makes RecordedDevice::make() report that the recorder was not built, instead of
// breaking the build.
#define PACKAGE_COPY_RECORDER ""
#endif

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Reads errno itself, so call it straight after the step that failed, before another call can
// change it.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool readAllAt(int fd, void* buffer, std::size_t length, off_t offset) {
  char* at = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = ::pread(fd, at, length, offset);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes were read, which counts as failure: callers
    // get the whole range or false.
    if (got <= 0) return false;
    at += got;
    offset += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAllAt(int fd, const void* buffer, std::size_t length, off_t offset) {
  const char* at = static_cast<const char*>(buffer);
  while (length > 0) {
    const ssize_t put = ::pwrite(fd, at, length, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    offset += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

// Waits up to `limit` for `pid` to end; whether it did.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for instance because it was already
    // reaped, so it counts as ended.
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Unmounts `path`, retrying while it is busy (a loop device lets go of
// its backing file a moment after it is detached), and detaches it lazily
// when that does not end.
void unmount(const std::string& path) {
  for (int tries = 0; tries < 200; ++tries) {
    // EINVAL (not a mount point) and ENOENT leave nothing to unmount. Only EBUSY is worth waiting
    // for, up to 200 tries of 25 ms, about 5 s; other errors go straight to the lazy detach.
    if (::umount2(path.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) return;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(25ms);
  }
  ::umount2(path.c_str(), MNT_DETACH);
}

}  // namespace

std::optional<std::vector<LogRecord>> readLog(const std::string& path, std::string& why) {
  Descriptor log(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!log || ::fstat(log.get(), &st) != 0) {
    why = failure("cannot read the log " + path);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<LogRecord> records;
  for (std::uint64_t at = 0; at < size;) {
    recorder_log::Header header{};
    // Compares with what is left instead of adding to `at`: `at` never exceeds `size`, so the
    // subtraction can't wrap, while a sum with a corrupt 64-bit length could.
    if (size - at < sizeof header ||
        !readAllAt(log.get(), &header, sizeof header, static_cast<off_t>(at))) {
      why = "the log ends inside a record header at byte " + std::to_string(at);
      return std::nullopt;
    }
    at += sizeof header;
    // `at` is already past the header here, so it is the payload's position: 24 for the first
    // record. If that is a write of 4096 bytes, the next header is at 4120.
    LogRecord record{
        static_cast<recorder_log::Kind>(header.kind), header.offset, header.length, at, {}};
    switch (record.kind) {
      case recorder_log::Kind::write:
      case recorder_log::Kind::zero:
      case recorder_log::Kind::flush:
      case recorder_log::Kind::mark:
        break;
      default:
        why =
            "unknown record kind " + std::to_string(header.kind) + " at byte " + std::to_string(at);
        return std::nullopt;
    }
    // A zeroed range has a length but no bytes in the log; skipping by its length would lose the
    // start of the next header.
    if (recorder_log::hasPayload(record.kind)) {
      if (size - at < header.length) {
        why = "the log ends inside a record's payload at byte " + std::to_string(at);
        return std::nullopt;
      }
      // Only labels are loaded. A write's data stays in the file, and replay() fetches it through
      // payloadAt, so the log must be kept as long as its records are used.
      if (record.kind == recorder_log::Kind::mark) {
        record.label.resize(header.length);
        readAllAt(log.get(), record.label.data(), record.label.size(), static_cast<off_t>(at));
      }
      at += header.length;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<std::size_t> findMark(const std::vector<LogRecord>& records,
                                    const std::string& label) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The index can be passed to replay() as `end`: the mark itself is then left out, which
    // changes nothing, as marks touch no image bytes.
    if (records[i].kind == recorder_log::Kind::mark && records[i].label == label) return i;
  }
  return std::nullopt;
}

std::optional<std::string> replay(const std::string& base, const std::string& logPath,
                                  const std::vector<LogRecord>& records, std::size_t end,
                                  const std::string& out) {
  std::error_code error;
  // Starts from a fresh copy each time, so `base` is untouched and calls with different ends don't
  // affect each other.
  std::filesystem::copy_file(base, out, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return "cannot copy " + base + " to " + out + ": " + error.message();
  Descriptor log(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  Descriptor image(::open(out.c_str(), O_RDWR | O_CLOEXEC));
  if (!log || !image) return failure("cannot open " + logPath + " or " + out);
  std::vector<char> buffer;
  // Records go in log order because a later write may overlap an earlier one. With write, flush,
  // write, mark, an end of 1 applies the first write and an end of 3 both; an end past the log
  // means all of it.
  for (std::size_t i = 0; i < std::min(end, records.size()); ++i) {
    const LogRecord& record = records[i];
    if (record.kind == recorder_log::Kind::write) {
      buffer.resize(record.length);
      if (!readAllAt(log.get(), buffer.data(), buffer.size(),
                     static_cast<off_t>(record.payloadAt))) {
        return failure("cannot read record " + std::to_string(i) + " of the log");
      }
    } else if (record.kind == recorder_log::Kind::zero) {
      buffer.assign(record.length, '\0');
    } else {
      continue;
    }
    if (!writeAllAt(image.get(), buffer.data(), buffer.size(), static_cast<off_t>(record.offset))) {
      return failure("cannot apply record " + std::to_string(i) + " to " + out);
    }
  }
  return std::nullopt;
}

std::unique_ptr<LoopDevice> LoopDevice::attach(const std::string& image, std::string& why) {
  Descriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    why = failure("no loop device can be had: /dev/loop-control");
    return nullptr;
  }
  Descriptor backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) {
    why = failure("cannot open " + image);
    return nullptr;
  }
  // Another process may take the free device between the question and the
  // configuration; then the next free one is tried.
  for (int tries = 0; tries < 16; ++tries) {
    // This only names a free device (3 for /dev/loop3) and reserves nothing.
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = failure("no free loop device");
      return nullptr;
    }
    std::string name = "/dev/loop" + std::to_string(number);
    Descriptor device(::open(name.c_str(), O_RDWR | O_CLOEXEC));
    if (!device) {
      why = failure("no loop device can be had: " + name);
      return nullptr;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    // With autoclear the kernel detaches the device after its last user is gone, even if the test
    // dies without running the destructor.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
      // The new object owns the device descriptor from here. The kernel holds its own reference to
      // the image, so `backing` need not stay open.
      return std::unique_ptr<LoopDevice>(new LoopDevice(device.release(), std::move(name)));
    }
    // EBUSY means somebody else has configured this device meanwhile; only then is another one
    // asked for.
    if (errno != EBUSY) {
      why = failure("cannot attach " + image + " to " + name);
      return nullptr;
    }
  }
  why = "every free loop device was taken before it could be attached";
  return nullptr;
}

// The file system on the device has to be unmounted first; RecordedDevice::stop() sees to that
// order.
LoopDevice::~LoopDevice() {
  ::ioctl(fd_, LOOP_CLR_FD, 0);
  ::close(fd_);
}

std::unique_ptr<Mounted> Mounted::mount(const std::string& device, const std::string& path,
                                        const char* type, unsigned long flags, std::string& why) {
  makeDirs(path);
  if (::mount(device.c_str(), path.c_str(), type, flags, nullptr) != 0) {
    why = failure(std::string("cannot mount ") + type + " from " + device + " on " + path);
    return nullptr;
  }
  // The object exists only after a successful mount, so the destructor never unmounts something
  // this call did not mount.
  return std::unique_ptr<Mounted>(new Mounted(path));
}

Mounted::~Mounted() { unmount(path_); }

std::unique_ptr<RecordedDevice> RecordedDevice::make(const std::string& directory,
                                                     const std::string& mountPoint, int megabytes,
                                                     std::string& why) {
  const std::string recorder = PACKAGE_COPY_RECORDER;
  if (recorder.empty() || ::access(recorder.c_str(), X_OK) != 0) {
    why = "the recording file system was not built (libfuse3 missing when it was configured)";
    return nullptr;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why = failure("FUSE is not available: /dev/fuse");
    return nullptr;
  }
  const auto mkfs = systemProgram("mkfs.ext4");
  if (!mkfs) {
    why = "mkfs.ext4 is not installed";
    return nullptr;
  }
  // Made before anything is started: each return below destroys it, and stop() then undoes just
  // the steps that were reached.
  std::unique_ptr<RecordedDevice> device(new RecordedDevice(directory, mountPoint));
  makeDirs(directory);
  {
    Descriptor base(
        ::open(device->baseImage().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The cast to off_t comes before the shift, as 2048 << 20 would overflow an int. The file is
    // closed at the end of this block, before mkfs opens it.
    if (!base || ::ftruncate(base.get(), off_t{megabytes} << 20) != 0) {
      why = failure("cannot make " + device->baseImage());
      return nullptr;
    }
  }
  // Inode tables and journal written now, so that the mounted file system
  // has no initialisation of its own to do in the background.
  const RunResult formatted =
      run({*mkfs, "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", device->baseImage()});
  if (formatted.status != 0) {
    why = "mkfs.ext4 failed with status " + std::to_string(formatted.status) + ": " + formatted.err;
    return nullptr;
  }
  std::error_code error;
  // The recorder changes only the copy. The base image stays as mkfs left it, which is the state
  // replay() has to start from.
  std::filesystem::copy_file(device->baseImage(), device->liveImage(),
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    why = "cannot copy the image: " + error.message();
    return nullptr;
  }

  makeDirs(device->servedPath());
  const pid_t child = ::fork();
  if (child < 0) {
    why = failure("fork");
    return nullptr;
  }
  if (child == 0) {
    // Ends with the test: a recorder left behind would keep the mount.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Standard error goes to a file so that the parent can quote it when the recorder fails to
    // start; without that file it goes to /dev/null.
    const int null = ::open("/dev/null", O_RDWR);
    const int err =
        ::open((directory + "/recorder.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    const std::string served = device->servedPath();
    const std::string live = device->liveImage();
    const std::string log = device->logPath();
    ::execl(recorder.c_str(), recorder.c_str(), served.c_str(), live.c_str(), log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Set at once, so that any later failure makes stop() end the child.
  device->recorder_ = child;

  // Served once the image shows through the mount with its size.
  struct stat image {};
  ::stat(device->liveImage().c_str(), &image);
  const std::string served = device->servedPath() + "/disk.img";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    struct stat st {};
    // Until the mount is up, the path leads into the bare directory and stat fails. Attaching the
    // loop device sooner would find no image.
    if (::stat(served.c_str(), &st) == 0 && st.st_size == image.st_size) break;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // waitpid has reaped the child, and its number may be reused, so stop() must not signal it.
      // The status reported is the raw one: a failed exec, exit code 127, shows as 32512.
      device->recorder_ = -1;
      why = "the recording file system did not start (status " + std::to_string(status) +
            "): " + readFile(directory + "/recorder.err");
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "the recording file system did not show the image within 10 s";
      return nullptr;
    }
    std::this_thread::sleep_for(10ms);
  }
  device->served_ = true;

  // Attached to the served file and not to disk.img directly, since writes that went around the
  // recorder would be missing from the log.
  device->loop_ = LoopDevice::attach(served, why);
  if (!device->loop_) return nullptr;
  device->mounted_ = Mounted::mount(device->loop_->name(), mountPoint, "ext4", 0, why);
  if (!device->mounted_) return nullptr;
  return device;
}

bool RecordedDevice::mark(const std::string& label) const {
  Descriptor file(::open((servedPath() + "/mark").c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) return false;
  // A single write without a retry loop, because each write to this file becomes a mark of its
  // own. The mark follows only what has reached the device: data still in the ext4's page cache is
  // not in the log before it, so sync first if it should be.
  const ssize_t written = ::write(file.get(), label.data(), label.size());
  return written == static_cast<ssize_t>(label.size());
}

void RecordedDevice::stop() {
  // Unmounting makes the ext4 write out what it still holds, through the loop device into the log,
  // so the recorder must still be running. The loop device goes next, as it keeps the served file
  // open and the FUSE mount busy.
  mounted_.reset();
  loop_.reset();
  // A live recorder is enough reason to unmount: it may have mounted without showing the image in
  // time, in which case served_ is still false.
  if (served_ || recorder_ > 0) {
    unmount(servedPath());
    served_ = false;
  }
  if (recorder_ > 0) {
    // Unmounted, it ends by itself; one that doesn't is made to.
    if (!reap(recorder_, 5s)) {
      ::kill(recorder_, SIGTERM);
      // SIGTERM gets 5 s to work before SIGKILL, so a stuck recorder holds the test up for about
      // 15 s at most in these waits.
      if (!reap(recorder_, 5s)) {
        ::kill(recorder_, SIGKILL);
        reap(recorder_, 5s);
      }
    }
    // With the pointers empty, served_ false and this at -1, a second call finds nothing to do.
    recorder_ = -1;
  }
}

}  // namespace testing_support
