#include "copy/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "copy/metadata.h"
#include "core/memory.h"
#include "fs/overlap.h"
#include "fs/primitives.h"

namespace platform::copy {

namespace {

// EINVAL when the destination root `name` of `parent` is the source
// directory `source` or lies inside it (fs/overlap.h): copying would copy
// the copy, without end. Nothing has been made yet. A directory on the way
// up that we may not search ends the climb: a walk from above it could not
// go through it either, so a source up there can't reach the destination.
// 0 otherwise, or the errno of a directory above that can't be examined.
int refuseInsideSource(int source, int parent, const char* name) {
  fs::Overlap overlap = fs::Overlap::apart;
  const int error = fs::destinationOverlap(source, parent, name, overlap);
  if (error == EACCES) return 0;
  if (error != 0) return error;
  return overlap == fs::Overlap::apart ? 0 : EINVAL;
}

// The smallest file whose write-back a durable copy starts itself. Smaller
// ones are left to the barrier, which writes many of them together: a call
// for each costs a device request each, more than it saves.
constexpr off_t kWriteBackFrom = off_t{1} << 20;

// A non-directory made at the destination and not yet complete: removed
// when this goes, unless kept, so that however its copy ends before it is
// complete (an error, an answer, an exception) nothing half made stays.
class Unfinished {
 public:
  Unfinished(int dir, const char* name) : dir_(dir), name_(name) {}
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  ~Unfinished() {
    if (dir_ >= 0) ::unlinkat(dir_, name_, 0);
  }
  void keep() { dir_ = -1; }

 private:
  int dir_;
  const char* name_;
};

}  // namespace

Engine::Engine(const Listener& listener, copyfile_flags_t flags, std::string from, std::string to)
    : flags_(flags),
      from_(std::move(from)),
      to_(std::move(to)),
      levels_(kDirectoryBudget, from_, to_),
      reporter_(listener, levels_.paths()),
      identity_(Identity::current()),
      placer_(identity_) {}

int Engine::run() {
  if (from_.empty() || to_.empty()) return ENOENT;

  // Without COPYFILE_NOFOLLOW_DST a link at the destination is followed:
  // its target becomes the destination. A dangling link is replaced.
  std::string target = to_;
  const bool placed = destinationDir_.has_value();
  if (!placed && !has(COPYFILE_NOFOLLOW_DST)) {
    struct stat st;
    if (::lstat(to_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (const core::MallocPtr<char> resolved{::realpath(to_.c_str(), nullptr)})
        target = resolved.get();
    }
  }
  // A source given by its descriptor is that directory's own ".": nothing
  // is looked up by a path on the source side.
  const bool started = sourceDir_.has_value();
  const fs::SplitPath source = started ? fs::SplitPath{"", "."} : fs::splitPath(from_);
  const fs::SplitPath destination =
      placed ? fs::SplitPath{"", destinationName_} : fs::splitPath(target);

  // The two sides share what is left besides the two parents and the item
  // open on each side while it is made; with less than a walk's fewest,
  // nothing is done. A parent the caller holds open (the source directory,
  // the destination's directory) is one of them already.
  const std::size_t held = (started ? 1 : 0) + (placed ? 1 : 0);
  const std::size_t left = fs::walk::descriptorsLeft(2 * kDirectoryBudget + 4) + held;
  if (left < fs::walk::kFewestDescriptors) {
    fail(COPYFILE_RECURSE_ERROR, EMFILE);
    return reporter_.result();
  }
  levels_.setBudget(std::min(kDirectoryBudget, (left - 4) / 2));

  const core::Result<core::Fd> srcParent =
      started ? core::Fd() : fs::openPathDirectory(source.parent.c_str());
  if (!started && !srcParent) {
    fail(COPYFILE_RECURSE_ERROR, srcParent.errnum());
    return reporter_.result();
  }
  const int srcAt = started ? *sourceDir_ : srcParent->get();
  const core::Result<core::Fd> dstParent =
      placed ? core::Fd() : fs::openPathDirectory(destination.parent.c_str());
  const int dstAt = placed ? *destinationDir_ : dstParent ? dstParent->get() : -1;
  const DestinationDir into{
      dstParent ? core::Result<int>(dstAt) : core::Result<int>(dstParent.error()), Parent::callers,
      std::nullopt};
  levels_.anchor(srcAt, dstAt);

  try {
    copyItem(srcAt, source.name.c_str(), DT_UNKNOWN, into, destination.name.c_str(), true);
    walk();
  } catch (...) {
    unwind();  // memory that ran out ends the copy as a failure does
    throw;
  }
  if (!reporter_.quit() && root_) verifyRoot(dstAt, destination.name.c_str());
  if (reporter_.result() == 0 && has(COPYFILE_DURABLE)) {
    // A directory root must still be the one copied into; any other root
    // is asked through its parent.
    return fs::durabilityBarrier(dstAt, root_ ? destination.name.c_str() : ".", root_);
  }
  return reporter_.result();
}

// ---- the walk ----

// Copies the entries of the current directory, one at a time; an entry
// that is a directory becomes the current one and is walked first. A
// directory is left, its clean-up done, once its entries are. A copy that
// stops leaves every directory still on its way finished as well.
void Engine::walk() {
  while (!levels_.empty() && !reporter_.quit()) {
    Levels::Level& level = levels_.current();
    if (level.entriesLeft) {
      copyNextEntry(level);
      continue;
    }
    if (level.cleanUp && cleanUp(level) == Flow::quit) break;
    levels_.pop();
  }
  unwind();
}

// After the copy stopped: the directories still on its way get their final
// metadata as their clean-ups would have given them, deepest first, so that
// none is left as the copy held it (the copy's own, 0700). The callback
// has had its last event, and what stopped the copy stays its outcome:
// these are done without events, and a failure among them changes nothing
// of the result. Nothing at all on a copy that went to its end.
void Engine::unwind() {
  for (; !levels_.empty(); levels_.pop()) {
    const Levels::Level& level = levels_.current();
    if (level.cleanUp) finish(level);
  }
}

// Copies the next entry of `level`, or marks its entries done.
Flow Engine::copyNextEntry(Levels::Level& level) {
  const core::Result<int> srcDir = levels_.source();
  const core::Result<int> dstDir = srcDir ? levels_.destination() : srcDir;
  if (!srcDir || !dstDir) {
    // Moved or swapped while its descriptor was closed: nothing more is
    // done in it, and it gets no clean-up.
    level.entriesLeft = level.cleanUp = false;
    return fail(COPYFILE_RECURSE_ERROR, dstDir.errnum());
  }
  const core::Result<std::optional<fs::walk::Listing::Entry>> entry =
      levels_.listing().next(*srcDir);
  if (!entry || !*entry) {
    level.entriesLeft = false;
    return entry ? Flow::go : fail(COPYFILE_RECURSE_ERROR, entry.errnum());
  }
  // The name outlives the listing's buffer, which entering a directory
  // may drain.
  const std::string name = (*entry)->name;
  const unsigned char type = (*entry)->type;
  levels_.nameEntry(name.c_str());
  const Flow flow = copyItem(*srcDir, name.c_str(), type,
                             DestinationDir{dstDir, Parent::own, level.place}, name.c_str(), false);
  levels_.nameCurrent();
  return flow;
}

// The final metadata comes after the entries: making them changes the
// directory's times, and a read-only mode would keep them out. A quit at
// its start leaves the directory to the unwinding, which finishes it
// without events.
Flow Engine::cleanUp(Levels::Level& level) {
  const Flow flow = notify(COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START);
  if (flow != Flow::go) return flow;
  level.cleanUp = false;  // tried once: a failure that quits is not tried again as it unwinds
  if (const int error = finish(level)) return fail(COPYFILE_RECURSE_DIR_CLEANUP, error);
  return notify(COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_FINISH);
}

// The current level's directory given its final mode, owner, ACLs and
// times. 0 or an errno.
int Engine::finish(const Levels::Level& level) {
  const core::Result<int> srcDir = levels_.source();
  if (!srcDir) return srcDir.errnum();
  const core::Result<int> dstDir = levels_.destination();
  if (!dstDir) return dstDir.errnum();
  MetadataWriter metadata(flags_, identity_, Kind::directory, level.source, ItemRef::open(*srcDir),
                          ItemRef::open(*dstDir), level.state, false);
  if (const int error = metadata.applyOwner()) return error;
  return metadata.applyRest(level.acls);
}

// The destination root lies in the caller's directory, where whoever may
// write there can move it away during the copy. The copy is whole only if
// the root still stands where it was made. Every level is left by now, so
// the event names the roots.
void Engine::verifyRoot(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      fs::FileIdentity::of(st) != *root_) {
    fail(COPYFILE_RECURSE_ERROR, ESTALE);
  }
}

// ---- items ----

Flow Engine::copyItem(int srcDir, const char* srcName, unsigned char type,
                      const DestinationDir& into, const char* dstName, bool root) {
  if (type == DT_DIR) return copyDirectory(srcDir, srcName, into, dstName, root);
  if (type == DT_REG)
    return copyEntry(srcDir, srcName, Kind::regular, nullptr, into, dstName, root);
  struct stat st;
  const auto follow =
      root && !has(COPYFILE_NOFOLLOW_SRC) ? core::FinalLink::follow : core::FinalLink::refuse;
  if (const int error = fs::statAt(srcDir, srcName, st, follow)) {
    return fail(COPYFILE_RECURSE_ERROR, error);
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return copyDirectory(srcDir, srcName, into, dstName, root);
    case S_IFREG:
      return copyEntry(srcDir, srcName, Kind::regular, nullptr, into, dstName, root);
    case S_IFLNK:
      return copyEntry(srcDir, srcName, Kind::link, &st, into, dstName, root);
    default:
      return copyEntry(srcDir, srcName, Kind::special, &st, into, dstName, root);
  }
}

int Engine::listSource(const ItemRef& src, AttributeList& attributes) {
  attributes = AttributeList{};
  if (!has(COPYFILE_XATTR | COPYFILE_ACL)) return 0;
  const int error = attributes_.list(src, attributes);
  if (!has(COPYFILE_XATTR)) attributes.data.clear();
  return error;
}

// A directory: made (or found) and taken over, given its extended
// attributes, and made the current level with its entries to come.
Flow Engine::copyDirectory(int srcDir, const char* srcName, const DestinationDir& into,
                           const char* dstName, bool root) {
  Flow flow = notify(COPYFILE_RECURSE_DIR, COPYFILE_START);
  if (flow != Flow::go) return flow;

  const bool follow = root && !has(COPYFILE_NOFOLLOW_SRC);
  core::Result<core::Fd> opened =
      openSource(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (!opened) return fail(COPYFILE_RECURSE_DIR, opened.errnum());
  core::Fd source = std::move(opened).value();
  Levels::Level level;
  if (::fstat(source.get(), &level.source) != 0) return fail(COPYFILE_RECURSE_DIR, errno);
  // The destination root met again inside the source: copying it would
  // copy the copy, without end.
  if (root_ && fs::FileIdentity::of(level.source) == *root_)
    return fail(COPYFILE_RECURSE_DIR, EINVAL);
  AttributeList attributes;
  if (const int error = listSource(ItemRef::open(source.get()), attributes)) {
    return fail(COPYFILE_RECURSE_DIR, error);
  }
  if (!into.fd) return fail(COPYFILE_RECURSE_DIR, into.fd.errnum());
  if (root) {
    if (const int error = refuseInsideSource(source.get(), *into.fd, dstName)) {
      return fail(COPYFILE_RECURSE_DIR, error);
    }
  }
  Placer::Directory dest;
  if (const int error = placer_.makeDirectory(into, dstName, dest)) {
    return fail(COPYFILE_RECURSE_DIR, error);
  }
  if (root) {
    struct stat st;
    if (::fstat(dest.fd.get(), &st) != 0) return fail(COPYFILE_RECURSE_DIR, errno);
    if (fs::FileIdentity::of(st) == fs::FileIdentity::of(level.source)) {
      return fail(COPYFILE_RECURSE_DIR, EINVAL);  // a directory onto itself
    }
    root_ = fs::FileIdentity::of(st);
  }

  // The current level from here on, so that however its copy ends, it
  // gets its clean-up: its entries come only once it is complete. The
  // deepest level stays open, so its descriptors serve until then.
  const int srcFd = source.get();
  const int dstFd = dest.fd.get();
  level.entriesLeft = false;
  level.acls = attributes.acls;
  level.state = dest.state;
  level.place = dest.place;
  levels_.push(level, srcName, std::move(source), dstName, std::move(dest.fd));

  if (has(COPYFILE_XATTR)) {
    // A directory found there ends with exactly the source's attributes;
    // one just made has none to remove.
    if (!dest.created) {
      flow = attributes_.removeOthers(ItemRef::open(dstFd), attributes.data, reporter_);
      if (flow == Flow::quit) return flow;
    }
    flow = attributes_.copy(ItemRef::open(srcFd), ItemRef::open(dstFd), attributes.data, reporter_);
    if (flow == Flow::quit) return flow;
  }
  flow = notify(COPYFILE_RECURSE_DIR, COPYFILE_FINISH);
  if (flow == Flow::quit) return flow;

  // Without COPYFILE_RECURSIVE, or skipped at its finish event, only the
  // directory's clean-up is left to do.
  levels_.current().entriesLeft = has(COPYFILE_RECURSIVE) && flow == Flow::go;
  return Flow::go;
}

// Every non-directory takes one path; only how it is examined and made
// depends on its kind. `listed`: what statAt found at the entry, for the
// kinds that are never opened.
Flow Engine::copyEntry(int srcDir, const char* srcName, Kind kind, const struct stat* listed,
                       const DestinationDir& into, const char* dstName, bool root) {
  reporter_.setCopied(0);
  const Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  SourceEntry item;
  item.kind = kind;
  if (listed != nullptr) item.st = *listed;
  const bool follow = root && !has(COPYFILE_NOFOLLOW_SRC);
  if (const int error = item.examine(srcDir, srcName, follow)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }
  if (item.st.st_nlink > 1 && has(COPYFILE_STAT)) keepFirstAccessTime(item.st);
  AttributeList attributes;
  if (const int error = listSource(item.ref, attributes)) return fail(COPYFILE_RECURSE_FILE, error);
  if (!into.fd) return fail(COPYFILE_RECURSE_FILE, into.fd.errnum());

  const mode_t mode = creationMode(item, into.parent, !attributes.data.empty());
  core::Fd out;  // a regular file's, open for its data
  std::string temp;
  if (const int error = placer_.makeEntry(*into.fd, dstName, item, mode, out, temp)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }
  const char* made = temp.empty() ? dstName : temp.c_str();
  Unfinished unfinished(*into.fd, made);
  const ItemState state = placer_.stateOfNew(into.parent, mode, out.get());
  const ItemRef dst = out ? ItemRef::open(out.get()) : ItemRef::entry(*into.fd, made);

  if (kind == Kind::regular && has(COPYFILE_DATA)) {
    // A durable copy starts a large file's write-back after each chunk of
    // its data, without waiting for it, so that the disk works while the
    // copy goes on; whether it reached the disk is the barrier's to tell.
    const bool writeBack = has(COPYFILE_DURABLE) && item.st.st_size >= kWriteBackFrom;
    const auto progress = [&](std::int64_t copied) {
      if (writeBack) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      reporter_.setCopied(copied);
      return notify(COPYFILE_COPY_DATA, COPYFILE_PROGRESS);
    };
    const auto allocation =
        attributes.none ? DataCopier::Allocation::dataOnly : DataCopier::Allocation::withAttributes;
    const DataResult data = data_.copy(item.fd.get(), out.get(), item.st, allocation, progress);
    if (data.ended() == DataResult::Ended::failed) return fail(COPYFILE_COPY_DATA, data.error());
    if (data.ended() == DataResult::Ended::stopped) return data.answer();
  }

  // Its owner, its extended attributes, the rest of its metadata, then into
  // place and its finish event.
  MetadataWriter metadata(flags_, identity_, kind, item.st, item.ref, dst, state,
                          kind != Kind::link && into.parent == Parent::callers);
  if (const int error = metadata.applyOwner()) return fail(COPYFILE_RECURSE_FILE, error);
  if (attributes_.copy(item.ref, dst, attributes.data, reporter_) == Flow::quit) {
    return Flow::quit;
  }
  if (const int error = metadata.applyRest(attributes.acls)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }
  unfinished.keep();  // complete; a failed rename removes the temporary itself
  if (const int error = placer_.putInPlace(*into.fd, temp, dstName)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }
  return notify(COPYFILE_RECURSE_FILE, COPYFILE_FINISH);
}

// Reading one name of an item with several (a link's target, which
// readlinkat reads moving the access time; a file's data where O_NOATIME
// is refused) moves the access time that all its names share, so a later
// name would show the copy's own reads. Each name takes the access time
// its item showed at its first name, before anything of it was read. An
// item is forgotten once all its names are met.
void Engine::keepFirstAccessTime(struct stat& st) {
  const fs::FileIdentity identity = fs::FileIdentity::of(st);
  const auto found = severalNames_.find(identity);
  if (found == severalNames_.end()) {
    severalNames_.emplace(identity, FirstSeen{st.st_atim, st.st_nlink - 1});
    return;
  }
  st.st_atim = found->second.access;
  if (--found->second.namesLeft == 0) severalNames_.erase(found);
}

// The mode a non-directory is made with. In one of our own directories
// nobody else can reach a new regular file before the directory's
// clean-up, so it is made with its final permissions; in the caller's
// directory it is made private until its owner and mode are final, as a
// special file always is when its mode is copied. Writable for its owner
// while attributes are set on it. A link has no mode of its own.
mode_t Engine::creationMode(const SourceEntry& item, Parent parent, bool hasAttributes) const {
  switch (item.kind) {
    case Kind::regular: {
      mode_t mode = item.st.st_mode & 0777;
      if (has(COPYFILE_STAT) && parent == Parent::callers) mode = kPrivateFile;
      if (hasAttributes) mode |= S_IWUSR;
      return mode;
    }
    case Kind::link:
      return 0777;
    case Kind::special:
    case Kind::directory:
      break;
  }
  return has(COPYFILE_STAT) ? kPrivateFile : item.st.st_mode & 0777;
}

}  // namespace platform::copy
