// One describer of trees for the tests that compare a copy with its source,
// or a tree before and after something that must leave it alone. A
// description holds, per entry, the fields a test asks for as one line of
// text, so that a mismatch shows exactly what differs.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_TREES_H_
#define PACKAGE_COPY_TESTS_SUPPORT_TREES_H_

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// The fields of an entry that a description holds. Links are never
// followed: a link is described as itself.
enum class Field : unsigned {
  kind = 1u << 0,        // the file type
  mode = 1u << 1,        // permission bits with setuid, setgid and sticky
  owner = 1u << 2,       // user and group
  accessTime = 1u << 3,  // to the nanosecond
  modifyTime = 1u << 4,  // to the nanosecond
  size = 1u << 5,        // of a non-directory
  contents = 1u << 6,    // a 64-bit hash of a regular file's bytes
  linkTarget = 1u << 7,  // what a symbolic link holds
  device = 1u << 8,      // a device node's number
  attributes = 1u << 9,  // every extended attribute, name and value (ACLs among them)
  acls = 1u << 10,       // only the access and default ACLs (none when absent)
};

class Fields {
 public:
  constexpr Fields(Field f) : bits_(static_cast<unsigned>(f)) {}
  constexpr Fields operator|(Fields other) const { return Fields(bits_ | other.bits_); }
  constexpr bool has(Field f) const { return (bits_ & static_cast<unsigned>(f)) != 0; }

 private:
  constexpr explicit Fields(unsigned bits) : bits_(bits) {}
  unsigned bits_;
};
constexpr Fields operator|(Field a, Field b) { return Fields(a) | b; }

// Everything a faithful copy keeps.
inline constexpr Fields kEveryField = Field::kind | Field::mode | Field::owner | Field::accessTime |
                                      Field::modifyTime | Field::size | Field::contents |
                                      Field::linkTarget | Field::device | Field::attributes;

struct DescribeOptions {
  Fields fields = kEveryField;
  // Attribute names left out of Field::attributes (null: none).
  std::function<bool(const std::string& name)> skipAttribute;
};

// What an install carries over from its source: every field but the access
// time (and a device number), every attribute but the two tags the run
// writes on the installed root.
DescribeOptions installedCopyFields();

// One line for the entry at `path`: "missing" when nothing stands there.
std::string describeEntry(const std::string& path, const DescribeOptions& options = {});

// Every entry of the tree at `root` by its path relative to it ("." for
// the root), in name order.
using TreeDescription = std::map<std::string, std::string>;
TreeDescription describeTree(const std::string& root, const DescribeOptions& options = {});

enum class Scope {
  both,          // an entry on either side only is a difference
  expectedOnly,  // entries only `actual` has are left alone (a merge keeps them)
};

// The entries that differ, each as "<path>\n  expected: ...\n  actual:   ...",
// at most `limit` of them.
std::vector<std::string> treeDifferences(
    const TreeDescription& expected, const TreeDescription& actual, Scope scope = Scope::both,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// One test failure per differing entry.
void expectSameTree(const TreeDescription& expected, const TreeDescription& actual,
                    Scope scope = Scope::both);

// The whole tree at `root` with every field as one text, a line per entry:
// for a tree that must be left exactly as it was.
std::string treeSnapshot(const std::string& root);

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_TREES_H_
