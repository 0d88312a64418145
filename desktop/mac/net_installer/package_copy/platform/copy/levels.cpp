/*
 * Moves two descriptor chains, a stack of directory states and a pair of path strings in step as a
 * copy enters and leaves directories. An entry is named first and then pushed, because the push
 * records the path lengths of that moment. Popping cuts both strings back to the lengths recorded
 * one level up.
 */
#include "copy/levels.h"

#include <fcntl.h>

#include <utility>

namespace platform::copy {

void ItemPaths::push(const char* name) {
  for (std::string* path : {&source_, &destination_}) {
    // A separator goes in only where one is missing: "a" and "a/" both become "a/b", and "/"
    // becomes "/b".
    if (path->empty() || path->back() != '/') *path += '/';
    *path += name;
  }
}

Levels::Levels(std::size_t budget, std::string from, std::string to)
    : source_(budget, O_NOATIME),
      destination_(budget, 0),
      paths_(std::move(from), std::move(to)),
      roots_(paths_.mark()) {}

void Levels::setBudget(std::size_t budget) {
  // The fresh chain replaces the old one whole, an anchor included, so this has to precede anchor
  // too.
  source_ = fs::walk::DirectoryChain(budget, O_NOATIME);
  destination_ = fs::walk::DirectoryChain(budget, 0);
}

void Levels::anchor(int sourceParent, int destinationParent) {
  source_.anchor(sourceParent);
  destination_.anchor(destinationParent);
}

// All or nothing: a push that fails for want of memory leaves the levels
// as they were.
void Levels::push(Level level, const char* sourceName, core::Fd source, const char* destinationName,
                  core::Fd destination) {
  levels_.push_back({level, paths_.mark()});
  try {
    source_.push(sourceName, std::move(source));
  } catch (...) {
    levels_.pop_back();
    throw;
  }
  try {
    destination_.push(destinationName, std::move(destination));
  } catch (...) {
    source_.pop();
    levels_.pop_back();
    throw;
  }
}

void Levels::pop() noexcept {
  levels_.pop_back();
  source_.pop();
  destination_.pop();
  nameCurrent();
}

void Levels::nameEntry(const char* name) {
  nameCurrent();
  paths_.push(name);
}

void Levels::nameCurrent() noexcept {
  // Only ever shortens the strings, so it needs no memory and can be noexcept.
  paths_.restore(levels_.empty() ? roots_ : levels_.back().paths);
}

}  // namespace platform::copy
