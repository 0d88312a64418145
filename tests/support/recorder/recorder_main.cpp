// package_copy_test_recorder MOUNTPOINT IMAGE LOG
//
// A FUSE file system for crash tests. It shows two files:
//   disk.img  IMAGE itself, read and written in place;
//   mark      every write to it is a mark whose label is the written text.
// Every change of disk.img and every fsync of it is appended to LOG, in the
// order it was answered, before it is answered: a write with its data, a
// zeroed range (fallocate's hole punching or zeroing), a flush. A loop
// device attached to disk.img turns its file system's cache flushes into
// fsyncs, so a prefix of LOG applied to the image as it was at the start
// is a state the disk could hold after a power cut (recorded_device.h).
//
// Single-threaded on purpose: the log's order is the order of the answers.
// Runs in the foreground until it is unmounted or gets SIGTERM / SIGINT.
#define FUSE_USE_VERSION 35

#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/recorder/log_format.h"

namespace {

constexpr char kImageName[] = "/disk.img";
constexpr char kMarkName[] = "/mark";

struct Recorder {
  int image = -1;
  int log = -1;
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Writes all of `length` bytes at `data` to the log; an errno value.
int writeAll(int fd, const void* data, std::size_t length) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd, at, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Appends one record and its payload; an errno value.
int append(recorder_log::Kind kind, std::uint64_t offset, std::uint64_t length, const void* payload,
           std::size_t payloadLength) {
  recorder_log::Header header{};
  header.kind = static_cast<std::uint32_t>(kind);
  header.offset = offset;
  header.length = length;
  if (const int error = writeAll(recorder().log, &header, sizeof header)) return error;
  return payloadLength > 0 ? writeAll(recorder().log, payload, payloadLength) : 0;
}

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  const std::string name = path;
  if (name == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (name == kImageName) {
    struct stat image {};
    if (::fstat(recorder().image, &image) != 0) return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = image.st_size;
    st->st_blocks = image.st_blocks;
    return 0;
  }
  if (name == kMarkName) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int readdirOp(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  if (std::string(path) != "/") return -ENOTDIR;
  for (const char* name : {".", "..", kImageName + 1, kMarkName + 1}) {
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int openOp(const char* path, fuse_file_info* info) {
  const std::string name = path;
  if (name != kImageName && name != kMarkName) return -ENOENT;
  // Every read and write comes here, none is served from the page cache.
  info->direct_io = 1;
  return 0;
}

int readOp(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  if (std::string(path) != kImageName) return 0;
  const ssize_t got = ::pread(recorder().image, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int writeOp(const char* path, const char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  const std::string name = path;
  if (name == kMarkName) {
    const int error = append(recorder_log::Kind::mark, 0, size, buffer, size);
    return error != 0 ? -error : static_cast<int>(size);
  }
  if (name != kImageName) return -ENOENT;
  const ssize_t written = ::pwrite(recorder().image, buffer, size, offset);
  if (written < 0) return -errno;
  const auto length = static_cast<std::size_t>(written);
  const int error =
      append(recorder_log::Kind::write, static_cast<std::uint64_t>(offset), length, buffer, length);
  return error != 0 ? -error : static_cast<int>(length);
}

// Hole punching and zeroing (the loop device's discard and write-zeroes)
// are recorded as zeroed ranges, and zero the image by writing zeros, which
// every file system under the image can do.
int fallocateOp(const char* path, int mode, off_t offset, off_t length, fuse_file_info*) {
  if (std::string(path) != kImageName) return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) {
    return ::posix_fallocate(recorder().image, offset, length) == 0 ? 0 : -EOPNOTSUPP;
  }
  struct stat image {};
  if (::fstat(recorder().image, &image) != 0) return -errno;
  off_t end = offset + length;
  if ((mode & FALLOC_FL_KEEP_SIZE) != 0 && end > image.st_size) end = image.st_size;
  static const std::vector<char> zeros(1 << 20, '\0');
  for (off_t at = offset; at < end;) {
    const auto chunk =
        static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(zeros.size())));
    const ssize_t written = ::pwrite(recorder().image, zeros.data(), chunk, at);
    if (written < 0) return -errno;
    at += written;
  }
  if (end <= offset) return 0;
  const int error = append(recorder_log::Kind::zero, static_cast<std::uint64_t>(offset),
                           static_cast<std::uint64_t>(end - offset), nullptr, 0);
  return -error;
}

int fsyncOp(const char* path, int, fuse_file_info*) {
  if (std::string(path) != kImageName) return 0;
  return -append(recorder_log::Kind::flush, 0, 0, nullptr, 0);
}

// Opening the mark file with O_TRUNC (a shell's ">") truncates nothing.
int truncateOp(const char* path, off_t, fuse_file_info*) {
  return std::string(path) == kMarkName ? 0 : -EPERM;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT IMAGE LOG\n", argv[0]);
    return 2;
  }
  recorder().image = ::open(argv[2], O_RDWR | O_CLOEXEC);
  if (recorder().image < 0) {
    std::perror(argv[2]);
    return 1;
  }
  recorder().log = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (recorder().log < 0) {
    std::perror(argv[3]);
    return 1;
  }

  fuse_operations operations{};
  operations.getattr = getattrOp;
  operations.readdir = readdirOp;
  operations.open = openOp;
  operations.read = readOp;
  operations.write = writeOp;
  operations.fallocate = fallocateOp;
  operations.fsync = fsyncOp;
  operations.truncate = truncateOp;

  char program[] = "package_copy_test_recorder";
  char option[] = "-o";
  char options[] = "fsname=recorder,subtype=recorder";
  char* fuseArgv[] = {program, option, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (fs == nullptr) return 1;
  if (fuse_mount(fs, argv[1]) != 0) {
    fuse_destroy(fs);
    return 1;
  }
  fuse_session* session = fuse_get_session(fs);
  fuse_set_signal_handlers(session);
  const int status = fuse_loop(fs);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  return status == 0 ? 0 : 1;
}
