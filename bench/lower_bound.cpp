// bench_lower_bound SRC DST
//
// The least a copy of a tree can do, as a yardstick for the benchmark: a
// walk by directory descriptors (openat, fdopendir, mkdirat) that copies
// file contents with copy_file_range and recreates symbolic links as links.
// Nothing else: no modes beyond the owner's access, no owners, times,
// extended attributes or ACLs, and no holes. SRC is a directory; DST must
// not exist. Other kinds of entry (FIFOs, devices, sockets) are left out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const char* what, const std::string& path) {
  std::fprintf(stderr, "bench_lower_bound: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

void copyData(int from, int to, const std::string& path) {
  for (;;) {
    const ssize_t n =
        ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(1) << 30, 0);
    if (n < 0) die("copy_file_range", path);
    if (n == 0) return;
  }
}

void copyLink(int srcDir, int dstDir, const char* name, const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(srcDir, name, target, sizeof target - 1);
  if (n < 0) die("readlink", path);
  target[n] = '\0';
  if (::symlinkat(target, dstDir, name) != 0) die("symlink", path);
}

void copyFile(int srcDir, int dstDir, const char* name, const std::string& path) {
  const int from = ::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) die("open", path);
  const int to = ::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) die("create", path);
  copyData(from, to, path);
  if (::close(to) != 0) die("close", path);
  ::close(from);
}

// Copies the entries of the open directory `srcDir` into `dstDir`; takes
// ownership of srcDir.
void copyEntries(int srcDir, int dstDir, const std::string& path) {
  DIR* dir = ::fdopendir(srcDir);
  if (dir == nullptr) die("fdopendir", path);
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string child = path + "/" + name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("stat", child);
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (::mkdirat(dstDir, name, 0700) != 0) die("mkdir", child);
      const int sub = ::openat(srcDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) die("open", child);
      const int dstSub = ::openat(dstDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dstSub < 0) die("open", child);
      copyEntries(sub, dstSub, child);
      ::close(dstSub);
    } else if (type == DT_REG) {
      copyFile(srcDir, dstDir, name, child);
    } else if (type == DT_LNK) {
      copyLink(srcDir, dstDir, name, child);
    }
  }
  ::closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_lower_bound SRC DST\n");
    return 2;
  }
  const std::string src = argv[1];
  const std::string dst = argv[2];
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) die("stat", src);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    die("copy", src);
  }
  if (::mkdir(dst.c_str(), 0700) != 0) die("mkdir", dst);
  const int from = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0) die("open", src);
  const int to = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (to < 0) die("open", dst);
  copyEntries(from, to, src);
  ::close(to);
  return 0;
}
