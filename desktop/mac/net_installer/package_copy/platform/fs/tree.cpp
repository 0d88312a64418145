#include "fs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/walk.h"
#include "fs/xattr.h"

namespace platform::fs {

namespace {

// Directory levels the removal keeps open at once at the most, whatever
// the depth.
constexpr std::size_t kRemovalBudget = 16;

// The directory a removal keeps (tree.h), if any.
using Kept = std::optional<FileIdentity>;

// Opens the directory `name` for emptying; one the caller may not read or
// search is made u+rwx first, unless it is the kept one
// (kKeptDirectoryMet) or the removal only looks (EACCES). A link or
// non-directory at `name` fails with ELOOP or ENOTDIR, as openDirectory
// does.
core::Result<core::Fd> openForRemoval(int dir, const char* name, const Kept& kept,
                                      bool looking) noexcept {
  core::Result<core::Fd> opened = openDirectory(dir, name);
  if (opened.errnum() != EACCES) return opened;
  if (kept) {
    // What can't be looked at can't be searched for either: not changed.
    struct stat st {};
    if (statAt(dir, name, st) != 0) return opened;
    if (FileIdentity::of(st) == *kept) return core::SystemError{kKeptDirectoryMet};
  }
  if (looking) return opened;
  // changeModeAt refuses a link, so this can only change the directory
  // itself.
  if (changeModeAt(dir, name, S_IRWXU) != 0) return core::SystemError{EACCES};
  return openDirectory(dir, name);
}

bool isNothingThere(int error) noexcept {
  return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// The paths removed last (tree.h), as a small tree of their components,
// and the order of the second phase: each path from the last to the
// first, then the directories on its way that no earlier path lies in.
class LastPaths {
 public:
  static constexpr int kRoot = 0;

  // EINVAL for a path with ".." or none at all; ENOMEM, caught here, so
  // that the removal's caller names it at the removal's path like any
  // failure of the removal.
  int build(std::span<const char* const> paths) noexcept;

  // The node under `node` named `name`, or -1.
  int child(int node, const char* name) const noexcept;
  // Whether `node` is one of the paths, rather than only on the way to one.
  bool isPath(int node) const noexcept { return nodes_[node].path; }
  bool empty() const noexcept { return nodes_.size() <= 1; }

  // The second phase, step by step: the components of what is removed.
  const std::vector<std::vector<std::string>>& steps() const noexcept { return steps_; }

 private:
  struct Node {
    std::string name;
    int parent = -1;
    bool path = false;
  };

  std::vector<Node> nodes_;  // the first is the tree's root
  std::vector<std::vector<std::string>> steps_;
};

int LastPaths::child(int node, const char* name) const noexcept {
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].parent == node && nodes_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int LastPaths::build(std::span<const char* const> paths) noexcept {
  try {
    nodes_.emplace_back();
    std::vector<std::vector<std::string>> split;
    for (const char* path : paths) {
      std::vector<std::string> components;
      const std::string_view text(path);
      std::size_t at = 0;
      while (at <= text.size()) {
        const std::size_t slash = std::min(text.find('/', at), text.size());
        const std::string_view component = text.substr(at, slash - at);
        at = slash + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") return EINVAL;
        components.emplace_back(component);
      }
      if (components.empty()) return EINVAL;
      int node = kRoot;
      for (const std::string& component : components) {
        int next = child(node, component.c_str());
        if (next < 0) {
          nodes_.push_back(Node{component, node, false});
          next = static_cast<int>(nodes_.size() - 1);
        }
        node = next;
      }
      nodes_[node].path = true;
      split.push_back(std::move(components));
    }
    // Path k, then each directory on its way (deepest first) that none of
    // the paths before k lies in, and that no later step has taken.
    const auto within = [](const std::vector<std::string>& path, std::size_t depth,
                           const std::vector<std::string>& other) {
      return other.size() > depth && std::equal(path.begin(), path.begin() + depth, other.begin());
    };
    for (std::size_t k = split.size(); k-- > 0;) {
      steps_.push_back(split[k]);
      for (std::size_t depth = split[k].size() - 1; depth > 0; --depth) {
        bool later = false;
        for (std::size_t j = 0; j < k && !later; ++j) later = within(split[k], depth, split[j]);
        if (later) break;  // so are the directories above it
        steps_.emplace_back(split[k].begin(), split[k].begin() + depth);
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The removal of one tree: a chain of the directories being emptied, each
// with its part in the removal and how far it has got. Every step returns
// 0 or an errno; the step that meets a failure first says where, in
// `failedAt` (tree.h). Memory that runs out is such a failure too
// (ENOMEM, caught where it ran out), so that it is named where it
// happened like any other.
//
// Looking, the same walk enters every directory it can and changes
// nothing: it meets each against the kept directory and the removal's
// file system as the removal would, so that the removal's own failures
// at those are found before anything is removed.
class Removal {
 public:
  Removal(int dir, std::size_t budget, const LastPaths& last, std::string* failedAt,
          const Kept& kept, bool looking = false)
      : chain_(budget, 0), last_(last), failedAt_(failedAt), kept_(kept), looking_(looking) {
    chain_.anchor(dir);
  }

  // Empties and removes the directory `name` of the anchor (looking: enters
  // it and everything below it).
  int run(const char* name) noexcept;

 private:
  enum class Part : unsigned char {
    whole,     // emptied, then removed
    onTheWay,  // on the way to a last path: emptied of everything else, then left for later
    passage,   // opened in the second phase only to reach what it holds
  };

  struct Progress {
    Part part = Part::whole;
    int node = -1;              // onTheWay: its node among the last paths
    bool madeWritable = false;  // u+rwx given, once
    int passes = 0;             // listings read again after ENOTEMPTY
  };

  int failure(int error, std::size_t level, const char* entry = nullptr) noexcept;
  int failure(core::SystemError&& error) noexcept;
  int enter(int parent, const char* name, Part part = Part::whole, int node = -1) noexcept;
  int removeEntry(int dir, const char* name, unsigned char type) noexcept;
  int look(int dir, const walk::Listing::Entry& entry) noexcept;
  int makeWritable(int dir, Progress& progress) noexcept;
  int leave() noexcept;
  int nextStep() noexcept;

  walk::DirectoryChain chain_;
  const LastPaths& last_;
  std::string* failedAt_;
  const Kept kept_;
  const bool looking_;
  Place place_;                     // the file system the removal stays on
  std::vector<Progress> progress_;  // per level below the anchor
  std::size_t step_ = 0;            // the next step of the second phase
};

// Returns `error`; when it is one, records where it was met first: the
// entry `entry` of the directory at `level`, or that directory itself.
int Removal::failure(int error, std::size_t level, const char* entry) noexcept {
  if (error == 0 || failedAt_ == nullptr) return error;
  try {
    std::string path = chain_.relativePath(level);
    if (entry != nullptr) {
      if (!path.empty()) path += '/';
      path += entry;
    }
    *failedAt_ = std::move(path);
  } catch (const std::bad_alloc&) {
    // The error met stays the removal's; only where it was can't be told.
    failedAt_->clear();
  }
  return error;
}

// The same for a level of the chain that could not be reopened: the error
// names the level, as its path below the root.
int Removal::failure(core::SystemError&& error) noexcept {
  if (failedAt_ != nullptr) *failedAt_ = std::move(error.path);
  return error.errnum;
}

// Enters the directory `name` of `parent`, which must lie on the removal's
// file system. On a failure the chain is as it was.
int Removal::enter(int parent, const char* name, Part part, int node) noexcept {
  core::Result<core::Fd> opened = openForRemoval(parent, name, kept_, looking_);
  if (!opened) return opened.errnum();
  Place place;
  if (const int error = placeOf(opened->get(), place)) return error;
  if (kept_ && place.identity == *kept_) return kKeptDirectoryMet;
  if (place.dev != place_.dev || otherMount(place, place_)) return EXDEV;
  try {
    progress_.push_back(Progress{part, node});
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  try {
    chain_.push(name, std::move(opened).value());
  } catch (const std::bad_alloc&) {
    progress_.pop_back();
    return ENOMEM;
  }
  return 0;
}

// A directory that denies us writing or searching gets u+rwx (it is going
// away), once. 0 when it got it now; fchmod's errno, or EACCES when it got
// it before and still denies us.
int Removal::makeWritable(int dir, Progress& progress) noexcept {
  if (progress.madeWritable) return EACCES;
  progress.madeWritable = true;
  return ::fchmod(dir, S_IRWXU) == 0 ? 0 : errno;
}

// Removes the entry, or enters it when it is a directory (emptied first).
int Removal::removeEntry(int dir, const char* name, unsigned char type) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int error = 0;
    if (type != DT_DIR) {
      if (::unlinkat(dir, name, 0) == 0) return 0;
      error = errno;
      // An unknown kind that turns out a directory; or one that replaced
      // the entry meanwhile.
      if (error != EISDIR && error != EACCES) return error;
    }
    if (type == DT_DIR || error == EISDIR) {
      error = enter(dir, name);
      if (error == 0) return 0;
      // Not a directory (any more): remove the entry itself.
      if (error == ELOOP || error == ENOTDIR) {
        type = DT_UNKNOWN;
        continue;
      }
    }
    // The entry's own error stands, whatever the retry meets.
    if (error != EACCES || makeWritable(dir, progress_.back()) != 0) return error;
  }
  return EACCES;
}

// Looking: enters the entry when it is a directory; what can't be entered
// is passed over.
int Removal::look(int dir, const walk::Listing::Entry& entry) noexcept {
  if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) return 0;
  const int error = enter(dir, entry.name);
  return isNothingThere(error) || error == EACCES ? 0 : error;
}

// Done with the deepest directory. A directory on the way to a last path
// is left as it is, for the second phase. Any other, now empty, is removed
// from its parent; one still not empty (entries that shifted while it was
// read) is read again, all of it.
int Removal::leave() noexcept {
  const std::size_t level = chain_.depth();
  if (looking_ || (level > 1 && progress_.back().part != Part::whole)) {
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  core::Result<int> parent = chain_.fd(level - 1);
  if (!parent) return failure(std::move(parent).error());
  if (::unlinkat(*parent, chain_.name(level).c_str(), AT_REMOVEDIR) == 0) {
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  const int error = errno;
  if (error == ENOTEMPTY && progress_.back().passes < 2) {
    Progress& progress = progress_.back();
    ++progress.passes;
    progress.part = Part::whole;
    core::Result<int> dir = chain_.deepest();
    if (!dir) return failure(std::move(dir).error());
    chain_.deepestListing().restart(*dir);
    return 0;
  }
  // The parent denies us writing: it is going away too, unless it is the
  // anchor, which is the caller's.
  if (error == EACCES && level > 1) {
    if (makeWritable(*parent, progress_[level - 2]) != 0) return failure(error, level);
    if (::unlinkat(*parent, chain_.name(level).c_str(), AT_REMOVEDIR) != 0)
      return failure(errno, level);
    chain_.pop();
    progress_.pop_back();
    return 0;
  }
  return failure(error, level);
}

// One step of the second phase, from the root: the directories on the way
// are entered as passages, and the step's last component is removed like
// any entry. What is not there (any more) is passed over.
int Removal::nextStep() noexcept {
  const std::vector<std::string>& components = last_.steps()[step_++];
  for (std::size_t i = 0;; ++i) {
    core::Result<int> dir = chain_.deepest();
    if (!dir) return failure(std::move(dir).error());
    const std::size_t level = chain_.depth();
    const char* name = components[i].c_str();
    if (i + 1 == components.size()) {
      const int error = removeEntry(*dir, name, DT_UNKNOWN);
      return error == ENOENT ? 0 : failure(error, level, name);
    }
    const int error = enter(*dir, name, Part::passage);
    if (error != 0) return isNothingThere(error) ? 0 : failure(error, level, name);
  }
}

int Removal::run(const char* name) noexcept {
  const core::Result<int> anchor = chain_.fd(0);  // the anchor is always open
  Place parent;
  if (const int error = placeOf(*anchor, parent)) return error;
  {
    core::Result<core::Fd> root = openForRemoval(*anchor, name, kept_, looking_);
    if (!root) return root.errnum();
    if (const int error = placeOf(root->get(), place_)) return error;
    if (kept_ && place_.identity == *kept_) return kKeptDirectoryMet;
    // A mount point: its entry can't be removed, and what it holds is
    // another file system's.
    if (otherMount(place_, parent)) return EXDEV;
    try {
      chain_.push(name, std::move(root).value());
      const bool whole = last_.empty() || looking_;
      progress_.push_back(Progress{whole ? Part::whole : Part::onTheWay, LastPaths::kRoot});
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  while (chain_.depth() > 0) {
    if (progress_.back().part == Part::passage) {
      chain_.pop();
      progress_.pop_back();
      continue;
    }
    core::Result<int> dir = chain_.deepest();
    if (!dir) return failure(std::move(dir).error());
    const std::size_t level = chain_.depth();
    const core::Result<std::optional<walk::Listing::Entry>> next =
        chain_.deepestListing().next(*dir);
    if (!next) return failure(next.errnum(), level);
    if (const std::optional<walk::Listing::Entry>& entry = *next) {
      if (looking_) {
        if (const int error = look(*dir, *entry)) return failure(error, level, entry->name);
        continue;
      }
      const Progress& progress = progress_.back();
      const int node =
          progress.part == Part::onTheWay ? last_.child(progress.node, entry->name) : -1;
      if (node < 0) {
        if (const int error = removeEntry(*dir, entry->name, entry->type))
          return failure(error, level, entry->name);
      } else if (!last_.isPath(node)) {
        // On the way to a last path: emptied of the rest now. Anything
        // but a directory there is removed in the second phase.
        const int error = enter(*dir, entry->name, Part::onTheWay, node);
        if (error != 0 && !isNothingThere(error)) return failure(error, level, entry->name);
      }
      continue;
    }
    if (!looking_ && chain_.depth() == 1 && step_ < last_.steps().size()) {
      if (const int error = nextStep()) return error;
      continue;
    }
    if (const int error = leave()) return error;
  }
  return 0;
}

// Whether the directory `name` of `dir` may hold the directory `keep`, for
// all its file system can tell: on its device, and said to lie within it
// or not said either way.
bool mayHold(int dir, const char* name, const OpenedEntry& keep) noexcept {
  const core::Fd root(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return true;  // the walk meets what the matter is
  bool within = false;
  return liesWithinOnItsFileSystem(keep.fd(), root.get(), within) != 0 || within;
}

}  // namespace

int removeTree(int dir, const char* name, std::span<const char* const> last, std::string* failedAt,
               const OpenedEntry* keep) noexcept {
  // Failures before the walk are the entry's own.
  if (failedAt != nullptr) failedAt->clear();
  if (name[0] == '\0') return ENOENT;
  if (isDotOrDotDot(name)) return EINVAL;
  if (::unlinkat(dir, name, 0) == 0) return 0;
  if (const int error = errno; error != EISDIR) return error;
  // `dir` is open already: it counts among what the walk needs.
  const std::size_t left = walk::descriptorsLeft(kRemovalBudget + 1);
  if (left + 1 < walk::kFewestDescriptors) return EMFILE;
  LastPaths paths;
  if (const int error = paths.build(last)) return error;
  const Kept kept = keep != nullptr && keep->isDirectory() ? Kept(keep->identity()) : std::nullopt;
  // A level being reopened holds one descriptor more for a moment: each
  // walk's budget is `left - 1`.
  if (kept && mayHold(dir, name, *keep)) {
    // A tree that can't be looked into is left to the removal's own guard.
    const int looked = Removal(dir, left - 1, paths, failedAt, kept, true).run(name);
    if (looked != 0 && looked != EACCES) return looked;
    if (failedAt != nullptr) failedAt->clear();
  }
  return Removal(dir, left - 1, paths, failedAt, kept).run(name);
}

int makeDirectories(int dir, std::string_view path, mode_t mode) noexcept {
  if (path.empty()) return ENOENT;
  core::Fd current;
  int at = dir;
  if (path.front() == '/') {
    core::Result<core::Fd> root = openPathDirectory("/");
    if (!root) return root.errnum();
    current = std::move(root).value();
    at = current.get();
  }
  std::string component;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    component.assign(path.substr(pos, end - pos));
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    const bool last = path.find_first_not_of("/", end) == std::string_view::npos;
    // Made here: entered without following, so no link can stand in for it.
    // Already there: the caller's component, entered as the kernel resolves it.
    const bool made = ::mkdirat(at, component.c_str(), mode) == 0;
    const int mkdirError = made ? 0 : errno;
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0);
    core::Result<core::Fd> next = core::adopted(::openat(at, component.c_str(), flags));
    if (!next) {
      // Could not make it, and nothing is there.
      if (!made && mkdirError != EEXIST && next.errnum() == ENOENT) return mkdirError;
      // A non-directory stands there: a file, or a link to one or to nothing.
      if (next.errnum() == ENOTDIR || (mkdirError == EEXIST && next.errnum() == ENOENT)) {
        return last ? EEXIST : ENOTDIR;
      }
      return next.errnum();
    }
    current = std::move(next).value();
    at = current.get();
  }
  return 0;
}

}  // namespace platform::fs
