/*
 * Turns a file tree into a sorted map from relative path to one line of text, and compares two
 * such maps. describeTree() walks the tree through describeInto(), which calls describeEntry() for
 * each entry; that reads the fields chosen in DescribeOptions, with helpers for content hashes and
 * extended attributes. treeDifferences() then needs only string comparison, so both sides must be
 * described with the same options. Failures to read mostly become words in the text, such as
 * "missing" or "unlistable", rather than errors.
 */
#include "support/trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.h"

namespace testing_support {

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// Takes the running hash and returns the next, so a file read in chunks hashes the same as one
// read whole. The cast keeps bytes above 127 from being sign-extended before the XOR.
std::uint64_t fnv1a(std::uint64_t hash, const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// A hash of the file's bytes; FIFOs, sockets and devices are never opened
// (O_NOFOLLOW, and only regular files get here).
std::string contentHash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // The error text takes the place of the hash, so an unreadable file still gets a line and
  // differs from a readable one.
  if (fd < 0) return std::string("unreadable(") + std::strerror(errno) + ")";
  std::uint64_t hash = kFnvBasis;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    hash = fnv1a(hash, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::to_string(hash);
}

std::vector<std::string> attributeNames(const std::string& path) {
  std::string names(64 * 1024, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  std::vector<std::string> sorted;
  // The kernel returns names one after another, each ended by a NUL. "user.a" and "user.b" give a
  // size of 14, with at going 0, 7, 14. On failure size is -1, so the loop doesn't run and the
  // list is empty.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    if (names[static_cast<std::size_t>(at)] != '\0') sorted.emplace_back(names.data() + at);
  }
  // The kernel promises no order, and two equal entries must give equal text.
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::string attributeText(const std::string& path, const std::string& name) {
  const auto value = getXattr(path, name);
  return value ? hexText(*value) : "none";
}

std::string timeText(const struct timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// Adds the entry at relative, then everything below it, depth first. Keys never contain root, so
// trees at different places can be compared.
void describeInto(const std::string& root, const std::string& relative,
                  const DescribeOptions& options, TreeDescription& tree) {
  const std::string path = relative == "." ? root : root + "/" + relative;
  // Described before the directory is opened, so that listing it here can't change the access time
  // just recorded.
  tree[relative] = describeEntry(path, options);
  struct stat st {};
  // lstat keeps a link to a directory from being followed, which also rules out link cycles.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    tree[relative] += " unlistable";
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Children of the root get their bare name, not "./name": "a", then "a/b".
    describeInto(root, relative == "." ? name : relative + "/" + name, options, tree);
  }
}

}  // namespace

std::string describeEntry(const std::string& path, const DescribeOptions& options) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const Fields f = options.fields;
  std::ostringstream out;
  if (f.has(Field::kind)) out << " kind=" << std::oct << (st.st_mode & S_IFMT) << std::dec;
  if (f.has(Field::mode)) out << " mode=" << std::oct << (st.st_mode & 07777) << std::dec;
  if (f.has(Field::owner)) out << " owner=" << st.st_uid << ':' << st.st_gid;
  if (f.has(Field::accessTime)) out << " atime=" << timeText(st.st_atim);
  if (f.has(Field::modifyTime)) out << " mtime=" << timeText(st.st_mtim);
  // A directory's size depends on the filesystem and its history, so it would differ between equal
  // trees.
  if (f.has(Field::size) && !S_ISDIR(st.st_mode)) out << " size=" << st.st_size;
  if (f.has(Field::contents) && S_ISREG(st.st_mode)) out << " data=" << contentHash(path);
  if (f.has(Field::linkTarget) && S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // readlink adds no NUL and returns the length, so the buffer is cut to it; a failure leaves an
    // empty target.
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out << " target=" << target;
  }
  if (f.has(Field::device) && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    out << " rdev=" << st.st_rdev;
  }
  // attributes takes precedence: acls is looked at only when attributes isn't asked for. The two
  // also differ for a missing ACL, which is left out here but shown as "none" below.
  if (f.has(Field::attributes)) {
    for (const std::string& name : attributeNames(path)) {
      if (options.skipAttribute && options.skipAttribute(name)) continue;
      out << ' ' << name << '=' << attributeText(path, name);
    }
  } else if (f.has(Field::acls)) {
    out << " access=" << attributeText(path, kAccessAcl)
        << " default=" << attributeText(path, kDefaultAcl);
  }
  std::string text = out.str();
  // Each field writes a leading space, and the first is dropped. The text is empty when no chosen
  // field applies, as with only size asked of a directory.
  return text.empty() ? "present" : text.substr(1);
}

DescribeOptions installedCopyFields() {
  DescribeOptions options;
  options.fields = Field::kind | Field::mode | Field::owner | Field::modifyTime | Field::size |
                   Field::contents | Field::linkTarget | Field::attributes;
  // describeEntry() asks this before reading the value, so a skipped attribute leaves neither name
  // nor value in the line.
  options.skipAttribute = [](const std::string& name) {
    return name == "user.installer-data" || name == "user.partner-content";
  };
  return options;
}

TreeDescription describeTree(const std::string& root, const DescribeOptions& options) {
  TreeDescription tree;
  describeInto(root, ".", options, tree);
  return tree;
}

std::vector<std::string> treeDifferences(const TreeDescription& expected,
                                         const TreeDescription& actual, Scope scope,
                                         std::size_t limit) {
  // The names to compare, without duplicates and in order. With expected {a} and actual {a, b},
  // Scope::both reports b as expected "absent", while expectedOnly never looks at b.
  std::set<std::string> names;
  for (const auto& [name, line] : expected) names.insert(name);
  if (scope == Scope::both) {
    for (const auto& [name, line] : actual) names.insert(name);
  }
  std::vector<std::string> found;
  for (const std::string& name : names) {
    // Checked before each comparison, so a limit of 0 gives an empty result.
    if (found.size() >= limit) break;
    const auto e = expected.find(name);
    const auto a = actual.find(name);
    const std::string want = e == expected.end() ? "absent" : e->second;
    const std::string got = a == actual.end() ? "absent" : a->second;
    if (want != got) found.push_back(name + "\n  expected: " + want + "\n  actual:   " + got);
  }
  return found;
}

void expectSameTree(const TreeDescription& expected, const TreeDescription& actual, Scope scope) {
  for (const std::string& difference : treeDifferences(expected, actual, scope)) {
    // ADD_FAILURE doesn't end the test, so one run shows every difference.
    ADD_FAILURE() << difference;
  }
}

std::string treeSnapshot(const std::string& root) {
  // Access times are left out: a run may read what it must leave alone.
  DescribeOptions options;
  options.fields = Field::kind | Field::mode | Field::owner | Field::modifyTime | Field::size |
                   Field::contents | Field::linkTarget | Field::device | Field::attributes;
  std::string out;
  // The map iterates in path order, so two snapshots of an unchanged tree are equal as plain
  // strings.
  for (const auto& [name, line] : describeTree(root, options)) out += name + " " + line + "\n";
  return out;
}

}  // namespace testing_support
