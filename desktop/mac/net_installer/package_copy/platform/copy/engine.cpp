#include "copy/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "foundation/memory.h"
#include "fs/primitives.h"

namespace platform::copy {

namespace {

// Opens an entry of the source side without moving its access time where
// the kernel allows that.
Opened openSource(int dir, const char* name, int flags) {
  return tree::openAt(dir, name, flags | O_NOATIME);
}

bool sameFile(const struct stat& a, dev_t dev, ino_t ino) {
  return a.st_dev == dev && a.st_ino == ino;
}

}  // namespace

Engine::Engine(copyfile_state* state, copyfile_flags_t flags, const char* from, const char* to)
    : flags_(flags),
      from_(from != nullptr ? from : ""),
      to_(to != nullptr ? to : ""),
      reporter_(state, from_.c_str(), to_.c_str()),
      identity_(Identity::current()),
      prediction_(identity_),
      placer_(identity_, prediction_),
      source_(kDirectoryBudget, O_NOATIME),
      destination_(kDirectoryBudget, 0) {}

int Engine::run() {
  if (from_.empty() || to_.empty()) return ENOENT;

  // Without COPYFILE_NOFOLLOW_DST a link at the destination is followed:
  // its target becomes the destination. A dangling link is replaced.
  std::string target = to_;
  if (!has(COPYFILE_NOFOLLOW_DST)) {
    struct stat st;
    if (::lstat(to_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (const MallocPtr<char> resolved{::realpath(to_.c_str(), nullptr)}) target = resolved.get();
    }
  }
  const tree::SplitPath source = tree::splitPath(from_);
  const tree::SplitPath destination = tree::splitPath(target);

  const Opened srcParent = tree::openPathDirectory(source.parent.c_str());
  if (!srcParent) {
    fail(COPYFILE_RECURSE_ERROR, srcParent.error);
    return reporter_.result();
  }
  const Opened dstParent = tree::openPathDirectory(destination.parent.c_str());
  const Into into{dstParent.fd.get(), dstParent.error, Parent::callers};
  source_.anchor(srcParent.fd.get());
  destination_.anchor(dstParent.fd.get());

  const Flow flow = copyItem(srcParent.fd.get(), source.name.c_str(), DT_UNKNOWN, into,
                             destination.name.c_str(), true);
  if (flow != Flow::quit) walk();
  if (!reporter_.quit() && rootKnown_) verifyRoot(dstParent.fd.get(), destination.name.c_str());
  if (reporter_.result() == 0 && has(COPYFILE_DURABLE)) {
    return barrier(dstParent.fd.get(), destination.name.c_str());
  }
  return reporter_.result();
}

// The barrier of a durable copy: one syncfs, which waits for the
// write-back of everything written to the file system and reports one
// that failed. A directory root is asked itself, since it may be the mount
// point of another file system than its parent's; it must still be the
// one copied into. Any other root is asked through its parent, opened for
// reading (`parent` is a path descriptor, which syncfs refuses).
int Engine::barrier(int parent, const char* name) const {
  const Opened target =
      rootKnown_ ? tree::openAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                 : tree::openAt(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!target) return target.error;
  struct stat st;
  if (rootKnown_ && (::fstat(target.fd.get(), &st) != 0 || !sameFile(st, rootDev_, rootIno_))) {
    return ESTALE;
  }
  return ::syncfs(target.fd.get()) == 0 ? 0 : errno;
}

// ---- the walk ----

// Copies the entries of the directory on top of the stack, one at a time;
// an entry that is a directory goes on the stack and is walked first. A
// directory is left (its clean-up done) once its entries are.
void Engine::walk() {
  while (!frames_.empty() && !reporter_.quit()) {
    DirectoryFrame& frame = frames_.back();
    reporter_.source().truncate(frame.srcPath);
    reporter_.destination().truncate(frame.dstPath);
    if (frame.entries) {
      if (copyNextEntry(frame) == Flow::quit) return;
      continue;
    }
    leaveDirectory();
  }
}

// Copies the next entry of `frame`, or marks its entries done.
Flow Engine::copyNextEntry(DirectoryFrame& frame) {
  const walk::Borrowed srcDir = source_.deepest();
  const walk::Borrowed dstDir = srcDir ? destination_.deepest() : walk::Borrowed{};
  if (!srcDir || !dstDir) {
    // Moved or swapped while its descriptor was closed: nothing more is
    // done in it, and it gets no clean-up.
    const Flow flow = fail(COPYFILE_RECURSE_ERROR, srcDir ? dstDir.error : srcDir.error);
    frames_.pop_back();
    source_.pop();
    destination_.pop();
    return flow;
  }
  walk::Listing& listing = source_.deepestListing();
  const auto entry = listing.next(srcDir.fd);
  if (!entry) {
    frame.entries = false;
    return listing.error() != 0 ? fail(COPYFILE_RECURSE_ERROR, listing.error()) : Flow::go;
  }
  // The name outlives the listing's buffer, which entering a directory
  // may drain.
  const std::string name = entry->name;
  const unsigned char type = entry->type;
  reporter_.source().push(name.c_str());
  reporter_.destination().push(name.c_str());
  return copyItem(srcDir.fd, name.c_str(), type, Into{dstDir.fd, 0, Parent::own}, name.c_str(),
                  false);
}

// The final metadata comes after the entries: making them changes the
// directory's times, and a read-only mode would keep them out.
void Engine::leaveDirectory() {
  const DirectoryFrame frame = std::move(frames_.back());
  const auto drop = [&] {
    frames_.pop_back();
    source_.pop();
    destination_.pop();
  };
  if (notify(COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_START) != Flow::go) return drop();
  const walk::Borrowed srcDir = source_.deepest();
  const walk::Borrowed dstDir = srcDir ? destination_.deepest() : walk::Borrowed{};
  if (!srcDir || !dstDir) {
    fail(COPYFILE_RECURSE_DIR_CLEANUP, srcDir ? dstDir.error : srcDir.error);
    return drop();
  }
  MetadataWriter metadata(flags_, identity_, Kind::directory, frame.source, Node::open(srcDir.fd),
                          Node::open(dstDir.fd), frame.made, false);
  int error = metadata.applyOwner();
  if (error == 0) error = metadata.applyRest(frame.acls, attributes_);
  drop();
  if (error != 0) {
    fail(COPYFILE_RECURSE_DIR_CLEANUP, error);
  } else {
    notify(COPYFILE_RECURSE_DIR_CLEANUP, COPYFILE_FINISH);
  }
}

// The destination root lies in the caller's directory, where whoever may
// write there can move it away during the copy. The copy is whole only if
// the root still stands where it was made.
void Engine::verifyRoot(int parent, const char* name) {
  reporter_.source().truncate(from_.size());
  reporter_.destination().truncate(to_.size());
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, rootDev_, rootIno_)) {
    fail(COPYFILE_RECURSE_ERROR, ESTALE);
  }
}

// ---- items ----

Flow Engine::copyItem(int srcDir, const char* srcName, unsigned char type, const Into& into,
                      const char* dstName, bool root) {
  if (type == DT_DIR) return enterDirectory(srcDir, srcName, into, dstName, root);
  if (type == DT_REG) return copyRegular(srcDir, srcName, into, dstName, root);
  struct stat st;
  const auto follow = root && !has(COPYFILE_NOFOLLOW_SRC) ? tree::Follow::yes : tree::Follow::no;
  if (const int error = tree::statAt(srcDir, srcName, st, follow)) {
    return fail(COPYFILE_RECURSE_ERROR, error);
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return enterDirectory(srcDir, srcName, into, dstName, root);
    case S_IFREG:
      return copyRegular(srcDir, srcName, into, dstName, root);
    case S_IFLNK:
      return copyLink(srcDir, srcName, st, into, dstName);
    default:
      return copySpecial(srcDir, srcName, st, into, dstName);
  }
}

int Engine::listSource(const Node& src, AttributeList& attributes) {
  attributes = AttributeList{};
  if (!has(COPYFILE_XATTR | COPYFILE_ACL)) return 0;
  const int error = attributes_.list(src, attributes);
  if (!has(COPYFILE_XATTR)) attributes.data.clear();
  return error;
}

// A directory: made (or found) and taken over, given its extended
// attributes, and put on the stack with its entries to come.
Flow Engine::enterDirectory(int srcDir, const char* srcName, const Into& into, const char* dstName,
                            bool root) {
  Flow flow = notify(COPYFILE_RECURSE_DIR, COPYFILE_START);
  if (flow != Flow::go) return flow;

  const bool follow = root && !has(COPYFILE_NOFOLLOW_SRC);
  Opened opened =
      openSource(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (!opened) return fail(COPYFILE_RECURSE_DIR, opened.error);
  Fd source = std::move(opened.fd);
  DirectoryFrame frame;
  if (::fstat(source.get(), &frame.source) != 0) return fail(COPYFILE_RECURSE_DIR, errno);
  // The destination root met again inside the source: copying it would
  // copy the copy, without end.
  if (rootKnown_ && sameFile(frame.source, rootDev_, rootIno_)) {
    return fail(COPYFILE_RECURSE_DIR, EINVAL);
  }
  AttributeList attributes;
  if (const int error = listSource(Node::open(source.get()), attributes)) {
    return fail(COPYFILE_RECURSE_DIR, error);
  }
  if (into.fd < 0) return fail(COPYFILE_RECURSE_DIR, into.error);
  Placer::Directory dest;
  if (const int error = placer_.makeDirectory(into.fd, into.where, dstName, dest)) {
    return fail(COPYFILE_RECURSE_DIR, error);
  }
  if (root) {
    struct stat st;
    if (::fstat(dest.fd.get(), &st) != 0) return fail(COPYFILE_RECURSE_DIR, errno);
    if (sameFile(st, frame.source.st_dev, frame.source.st_ino)) {
      return fail(COPYFILE_RECURSE_DIR, EINVAL);  // a directory onto itself
    }
    rootKnown_ = true;
    rootDev_ = st.st_dev;
    rootIno_ = st.st_ino;
  }

  if (has(COPYFILE_XATTR)) {
    flow = attributes_.copy(Node::open(source.get()), Node::open(dest.fd.get()), attributes.data,
                            reporter_);
    if (flow == Flow::quit) return flow;
  }
  flow = notify(COPYFILE_RECURSE_DIR, COPYFILE_FINISH);
  if (flow == Flow::quit) return flow;

  // Without COPYFILE_RECURSIVE, or skipped at its finish event, only the
  // directory's clean-up is left to do.
  frame.entries = has(COPYFILE_RECURSIVE) && flow == Flow::go;
  frame.acls.accessAcl = attributes.accessAcl;
  frame.acls.defaultAcl = attributes.defaultAcl;
  frame.made = dest.made;
  frame.srcPath = reporter_.source().size();
  frame.dstPath = reporter_.destination().size();
  frames_.push_back(std::move(frame));
  source_.push(srcName, std::move(source));
  destination_.push(dstName, std::move(dest.fd));
  return Flow::go;
}

Flow Engine::copyRegular(int srcDir, const char* srcName, const Into& into, const char* dstName,
                         bool root) {
  reporter_.setCopied(0);
  Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  // O_NONBLOCK: should the entry have become a FIFO, opening it must not
  // wait for a writer. The metadata comes from the open file itself, so it
  // always belongs to the data that is copied.
  const bool follow = root && !has(COPYFILE_NOFOLLOW_SRC);
  const Opened opened = openSource(
      srcDir, srcName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (!opened) return fail(COPYFILE_RECURSE_FILE, opened.error);
  const Fd& in = opened.fd;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(COPYFILE_RECURSE_FILE, errno);
  if (!S_ISREG(st.st_mode)) return fail(COPYFILE_RECURSE_FILE, EAGAIN);  // changed since listed
  AttributeList attributes;
  if (const int error = listSource(Node::open(in.get()), attributes)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }
  if (into.fd < 0) return fail(COPYFILE_RECURSE_FILE, into.error);

  // In one of our own directories nobody else can reach the new file
  // before the directory's clean-up, so it is made with its final
  // permissions; in the caller's directory it is made private until its
  // owner and mode are final. Writable for its owner while attributes are
  // set on it.
  Made made = prediction_.predict(into.where, 0);
  mode_t createMode = st.st_mode & 0777;
  if (has(COPYFILE_STAT) && into.where == Parent::callers) createMode = kPrivateFile;
  if (!attributes.data.empty()) createMode |= S_IWUSR;
  made.mode = createMode & ~identity_.umask;

  Fd out;
  std::string temp;
  const int error = placer_.makeEntry(
      into.fd, dstName,
      [&](const char* name) {
        out.reset(::openat(into.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           createMode));
        return out ? 0 : -1;
      },
      temp);
  if (error != 0) return fail(COPYFILE_RECURSE_FILE, error);
  if (into.where == Parent::own) prediction_.check(out.get(), made);
  if (has(COPYFILE_DATA)) {
    const auto progress = [&](std::int64_t copied) {
      reporter_.setCopied(copied);
      return notify(COPYFILE_COPY_DATA, COPYFILE_PROGRESS);
    };
    const DataCopier::Result result = data_.copy(in.get(), out.get(), st, progress);
    if (result.error != 0) {
      return discard(into, temp, dstName, fail(COPYFILE_COPY_DATA, result.error));
    }
    if (result.flow != Flow::go) return discard(into, temp, dstName, result.flow);
    // Write-back starts now and runs while the copy goes on; whether it
    // reached the disk is the barrier's to tell.
    if (has(COPYFILE_DURABLE)) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  MetadataWriter metadata(flags_, identity_, Kind::regular, st, Node::open(in.get()),
                          Node::open(out.get()), made, into.where == Parent::callers);
  return finishEntry(metadata, Node::open(in.get()), Node::open(out.get()), attributes, into, temp,
                     dstName);
}

Flow Engine::copyLink(int srcDir, const char* srcName, const struct stat& st, const Into& into,
                      const char* dstName) {
  reporter_.setCopied(0);
  Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  // The link's size is its target's length, unless the file system says 0
  // or the link changed meanwhile: grow the buffer until the target fits.
  std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
    if (n < 0) return fail(COPYFILE_RECURSE_FILE, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() > (std::size_t{1} << 20)) return fail(COPYFILE_RECURSE_FILE, ENAMETOOLONG);
    target.resize(std::max<std::size_t>(target.size() * 2, PATH_MAX));
  }
  const Node source = Node::entry(srcDir, srcName);
  AttributeList attributes;
  if (const int error = listSource(source, attributes)) return fail(COPYFILE_RECURSE_FILE, error);
  if (into.fd < 0) return fail(COPYFILE_RECURSE_FILE, into.error);

  std::string temp;
  const int error = placer_.makeEntry(
      into.fd, dstName,
      [&](const char* name) { return ::symlinkat(target.c_str(), into.fd, name); }, temp);
  if (error != 0) return fail(COPYFILE_RECURSE_FILE, error);
  // A link can't be opened to check what it was made as.
  Made made = prediction_.predict(into.where, 0777);
  if (!prediction_.checked()) made.ownerKnown = made.modeKnown = false;
  const Node dest = Node::entry(into.fd, temp.empty() ? dstName : temp.c_str());
  MetadataWriter metadata(flags_, identity_, Kind::link, st, source, dest, made, false);
  return finishEntry(metadata, source, dest, attributes, into, temp, dstName);
}

// FIFOs, sockets and device nodes: made anew with mknodat, never opened
// (opening a FIFO waits for a writer; opening a device can act on it).
// Device nodes need CAP_MKNOD; without it they fail with EPERM.
Flow Engine::copySpecial(int srcDir, const char* srcName, const struct stat& st, const Into& into,
                         const char* dstName) {
  reporter_.setCopied(0);
  Flow flow = notify(COPYFILE_RECURSE_FILE, COPYFILE_START);
  if (flow != Flow::go) return flow;

  const Node source = Node::entry(srcDir, srcName);
  AttributeList attributes;
  if (const int error = listSource(source, attributes)) return fail(COPYFILE_RECURSE_FILE, error);
  if (into.fd < 0) return fail(COPYFILE_RECURSE_FILE, into.error);
  const mode_t createMode = has(COPYFILE_STAT) ? kPrivateFile : st.st_mode & 0777;
  std::string temp;
  const int error = placer_.makeEntry(
      into.fd, dstName,
      [&](const char* name) {
        return ::mknodat(into.fd, name, (st.st_mode & S_IFMT) | createMode, st.st_rdev);
      },
      temp);
  if (error != 0) return fail(COPYFILE_RECURSE_FILE, error);
  Made made = prediction_.predict(into.where, createMode);
  if (!prediction_.checked()) made.ownerKnown = made.modeKnown = false;
  const Node dest = Node::entry(into.fd, temp.empty() ? dstName : temp.c_str());
  MetadataWriter metadata(flags_, identity_, Kind::special, st, source, dest, made,
                          into.where == Parent::callers);
  return finishEntry(metadata, source, dest, attributes, into, temp, dstName);
}

// The end of every non-directory: its owner, its extended attributes, the
// rest of its metadata, then into place and its finish event. One that
// can't be finished is removed: a non-directory is either copied whole or
// not there.
Flow Engine::finishEntry(MetadataWriter& metadata, const Node& src, const Node& dst,
                         const AttributeList& attributes, const Into& into, const std::string& temp,
                         const char* dstName) {
  if (const int error = metadata.applyOwner()) {
    return discard(into, temp, dstName, fail(COPYFILE_RECURSE_FILE, error));
  }
  const Flow flow = attributes_.copy(src, dst, attributes.data, reporter_);
  if (flow == Flow::quit) return discard(into, temp, dstName, flow);
  if (const int error = metadata.applyRest(attributes, attributes_)) {
    return discard(into, temp, dstName, fail(COPYFILE_RECURSE_FILE, error));
  }
  if (const int error = placer_.putInPlace(into.fd, temp, dstName)) {
    return fail(COPYFILE_RECURSE_FILE, error);
  }
  return notify(COPYFILE_RECURSE_FILE, COPYFILE_FINISH);
}

// Removes a non-directory that was made but can't be completed; `result`
// passes through.
Flow Engine::discard(const Into& into, const std::string& temp, const char* dstName, Flow result) {
  ::unlinkat(into.fd, temp.empty() ? dstName : temp.c_str(), 0);
  return result;
}

}  // namespace platform::copy
