/*
 * Builds descriptor paths and checks for a real proc file system, both from one replaceable root,
 * so a test's override reaches them together.
 */
#include "core/proc.h"

#include <linux/magic.h>
#include <sys/statfs.h>

namespace platform::core {

namespace {

// Where /proc is looked for: "/proc" but in tests.
std::string& procRoot() {
  static std::string root = "/proc";
  return root;
}

}  // namespace

std::string descriptorPath(int fd, std::string_view name) {
  std::string path = procRoot();
  path += "/self/fd/";
  path += std::to_string(fd);
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

bool procMounted() noexcept {
  struct statfs fs {};
  // A directory that merely exists at the root is not enough: its file system must also be proc.
  return ::statfs(procRoot().c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

ProcRootForTesting::ProcRootForTesting(const std::string& root) { procRoot() = root; }

ProcRootForTesting::~ProcRootForTesting() { procRoot() = "/proc"; }

}  // namespace platform::core
