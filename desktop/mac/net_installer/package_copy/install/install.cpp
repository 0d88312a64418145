#include "install/install.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "copier/package_copy.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/strings.h"
#include "foundation/bundle.h"
#include "foundation/file_manager.h"
#include "fs/entry.h"
#include "fs/overlap.h"
#include "fs/primitives.h"
#include "fs/process_lock.h"
#include "fs/tree.h"
#include "fs/walk.h"
#include "install/failure_record.h"
#include "install/install_lock.h"
#include "install/process_id.h"
#include "install/quarantine.h"
#include "install/standard_descriptors.h"
#include "install/step.h"
#include "install/tagging.h"
#include "log/log.h"

namespace package_copy {

namespace {

std::optional<std::string> argumentString(const char* argument) {
  return platform::core::stringWithCString(argument, platform::core::StringEncoding::utf8);
}

// String to file-system path: an absent or empty string gives an empty path.
std::string toPath(const std::optional<std::string>& string) {
  if (!string || string->empty()) return {};
  return platform::core::fileSystemRepresentation(*string);
}

// What the steps of one run share. Everything it holds (the source, the
// lock) is let go when the run ends, before its failure is recorded.
struct Run {
  Run(int argc, const char* const* argv)
      : sourceArgument(argv[1]),
        destinationArgument(argv[2]),
        source(argumentString(argv[1])),
        destination(argumentString(argv[2])),
        installerString(argc != 3 ? argumentString(argv[3]) : std::nullopt) {
    copier.setDelegate(std::make_shared<MyCopyDelegate>());
  }

  // The arguments as given: the records name them so, even where they are
  // not UTF-8.
  const char* sourceArgument;
  const char* destinationArgument;
  const std::optional<std::string> source;
  const std::optional<std::string> destination;
  const std::optional<std::string> installerString;
  PackageCopy copier;
  // SOURCE opened once, a link at it followed: every step works on that
  // one object, whatever becomes of the path meanwhile.
  platform::fs::OpenedEntry bundle;
  // DESTINATION's place, opened once the parent step has made it: the
  // directory that holds it, and its name there. The steps after the
  // parent step work relative to this directory, whatever becomes of the
  // path meanwhile.
  platform::core::Fd place;
  std::string name;
  platform::fs::ProcessLock lock;
  bool same = false;  // DESTINATION holds the same application
};

using platform::core::SystemError;

// A failed step's failure (the loop fills in the step), or nothing.
using Outcome = std::optional<Failure>;

Failure failed(SystemError error) { return {Step{}, std::move(error)}; }
Failure at(std::string path, int errnum) { return failed(SystemError{errnum, std::move(path)}); }

// An overlap of SOURCE and DESTINATION, how they meet.
Failure overlapping(const Run& run, platform::fs::Overlap overlap) {
  Failure failure = failed(SystemError{0, *run.destination, run.sourceArgument});
  failure.overlap = overlap;
  return failure;
}

// Whether `path` is short enough for a call that takes a path: the kernel
// refuses one of PATH_MAX bytes or more (its NUL included) with
// ENAMETOOLONG. The steps that walk a path a component at a time could go
// further; they fail where such a call would instead.
bool nameableByPath(const std::string& path) { return path.size() < PATH_MAX; }

// The errors of a place that can't be reached by DESTINATION's path: a
// name longer than NAME_MAX, a component that is no directory, a loop of
// links, a directory that may not be searched.
bool placeUnreachable(int error) {
  return error == ENAMETOOLONG || error == ENOTDIR || error == ELOOP || error == EACCES;
}

Outcome removeSourceQuarantine(Run& run) {
  int error = platform::fs::OpenedEntry::open(toPath(run.source), run.bundle);
  if (error == 0) error = removeQuarantine(run.bundle);
  if (error) return at(run.sourceArgument, error);
  return std::nullopt;
}

// An overlap found: the source and DESTINATION name the same object or
// one lies inside the other, and installing would remove or overwrite the
// source itself, or copy a tree into itself. Nothing is risked on a
// guess: a check that can't be made (`error`) fails the step too.
Outcome overlapFailure(const Run& run, int error, platform::fs::Overlap overlap) {
  if (error) return at(*run.destination, error);
  if (overlap == platform::fs::Overlap::apart) return std::nullopt;
  return overlapping(run, overlap);
}

// Asked before anything is made, so that an overlap leaves the disk as it
// was: where DESTINATION will stand once the parent step has made what is
// missing. Where its place can't be reached the check gives way: the
// parent step then fails for that reason, with nothing made.
Outcome checkOverlap(Run& run) {
  // A destination that is not UTF-8 names no place; the parent step says so.
  if (!run.destination) return std::nullopt;
  platform::fs::Overlap overlap = platform::fs::Overlap::apart;
  const int error = platform::fs::overlapOf(run.bundle, toPath(run.destination), overlap);
  if (placeUnreachable(error)) return std::nullopt;
  return overlapFailure(run, error, overlap);
}

// Asked again, to its end, of the place the parent step has opened,
// whatever the first check met: what stands there now (a link put where a
// directory was to be made) is what the later steps work on.
Outcome recheckOverlap(Run& run) {
  platform::fs::Overlap overlap = platform::fs::Overlap::apart;
  const int error = platform::fs::overlapAt(run.bundle, run.place.get(), run.name.c_str(), overlap);
  return overlapFailure(run, error, overlap);
}

// A last name "." or ".." names the directory by the way there, not by a
// name of its own: the place is then the directory that holds it and the
// name it holds it by (found by listing that directory), so that the steps
// after find an entry there as for any other spelling of DESTINATION.
// Where that can't be told (the root, a directory that may not be read),
// the place stays as it was given.
void nameTheDirectory(Run& run) {
  if (!platform::fs::isDotOrDotDot(run.name.c_str())) return;
  const platform::core::Result<platform::core::Fd> object = platform::fs::openDirectory(
      run.place.get(), run.name.c_str(), platform::core::FinalLink::follow);
  if (!object) return;
  platform::core::Result<platform::core::Fd> holder =
      platform::fs::openDirectory(object->get(), "..", platform::core::FinalLink::follow);
  struct stat self {
  }, up{};
  if (!holder || ::fstat(object->get(), &self) != 0 || ::fstat(holder->get(), &up) != 0 ||
      platform::fs::FileIdentity::of(self) == platform::fs::FileIdentity::of(up)) {
    return;
  }
  platform::fs::walk::Listing listing;
  for (;;) {
    const platform::core::Result<std::optional<platform::fs::walk::Listing::Entry>> next =
        listing.next(holder->get());
    if (!next || !*next) return;
    const platform::fs::walk::Listing::Entry& entry = **next;
    struct stat st {};
    if (platform::fs::statAt(holder->get(), entry.name, st) == 0 &&
        platform::fs::FileIdentity::of(st) == platform::fs::FileIdentity::of(self)) {
      run.name = entry.name;
      run.place = std::move(holder).value();
      return;
    }
  }
}

Outcome createParent(Run& run) {
  if (!run.destination) return at(run.destinationArgument, EILSEQ);
  const std::string parent = platform::core::stringByDeletingLastPathComponent(*run.destination);
  if (!nameableByPath(parent)) return at(parent, ENAMETOOLONG);
  // A bare name installs into the current directory, which exists.
  if (!parent.empty()) {
    platform::core::Status made = PackageCopy::createDirectoriesFor(parent);
    if (!made) return failed(std::move(made).error().at(parent));
  }
  platform::fs::SplitPath place = platform::fs::splitPath(toPath(run.destination));
  platform::core::Result<platform::core::Fd> opened =
      platform::fs::openPathDirectory(place.parent.c_str());
  if (!opened) return at(place.parent, opened.errnum());
  run.place = std::move(opened).value();
  run.name = std::move(place.name);
  nameTheDirectory(run);
  return std::nullopt;
}

// Installs that meet end as if one ran after the other: from before the
// same-application test to the end of the run, one at a time. The lock
// goes with the process.
Outcome lockPlace(Run& run) {
  std::string where;
  if (const int error = takeInstallLockAt(run.place.get(), run.name, run.lock, where))
    return at(where.empty() ? *run.destination : where, error);
  return std::nullopt;
}

// An identifier that can't be read for want of a resource is no answer:
// nothing is removed, and nothing is merged onto either.
Outcome testSameApplication(Run& run) {
  // A DESTINATION too long to be named opens as no bundle: not the same.
  if (!nameableByPath(*run.destination)) return std::nullopt;
  platform::core::Result<bool> same = run.copier.isSameApplication(
      run.place.get(), run.name, *run.destination, run.bundle, run.sourceArgument);
  // The error names the bundle it could not read: DESTINATION, or SOURCE as
  // given.
  if (!same) return failed(std::move(same).error());
  run.same = *same;
  return std::nullopt;
}

// Whatever the steps before it found, the removal never takes the source:
// just before it, the installed copy in DESTINATION's place is met against
// the source once more by identity (the same, holding it, or held by it:
// an overlap, as the check after the parent step asks it), and the
// removal itself keeps the source wherever its walk meets it (a bind
// mount of a directory inside the installed copy, say, on a file system
// that no check by path or file handle can see it on). It removes the
// entry of the place the parent step opened, not what the path names now.
Outcome removeInstalledCopy(Run& run) {
  if (!run.same) return std::nullopt;
  if (Outcome overlap = recheckOverlap(run)) return overlap;
  platform::core::Status removed = platform::foundation::file_manager::removeItemAt(
      run.place.get(), run.name, *run.destination, &run.bundle);
  if (removed) return std::nullopt;
  if (removed.errnum() == platform::fs::kKeptDirectoryMet) {
    // Met at DESTINATION itself, or below it.
    return overlapping(run, removed.error().path == *run.destination
                                ? platform::fs::Overlap::same
                                : platform::fs::Overlap::sourceInsideDestination);
  }
  // The record names the entry that stopped the removal.
  return failed(std::move(removed).error());
}

// The copy's failure is where the copier's error says it happened, or the
// destination itself when the error names no item.
Outcome copyBundle(Run& run) {
  if (!nameableByPath(*run.destination)) return at(*run.destination, ENAMETOOLONG);
  platform::core::Status copied = run.copier.copyFromEntry(run.bundle, *run.source, run.place.get(),
                                                           run.name, *run.destination);
  if (copied) return std::nullopt;
  if (copied.error().path.empty()) return at(*run.destination, copied.errnum());
  return failed(std::move(copied).error());
}

// The bundle just installed, named as it was copied to: the destination's
// parent joined with the source's name would be a sibling, another
// install or nothing, whenever the two names differ.
Outcome tagInstalled(Run& run) {
  tagInstalledBundle(*run.source, run.place.get(), run.name, *run.destination, run.installerString);
  return std::nullopt;
}

// The tags come after the copy's barrier (the copier's copy is durable):
// one more barrier (fs::durabilityBarrier: the installed bundle itself,
// which may be the mount point of another file system than its parent's;
// failing that, its parent) makes them durable too before the run reports
// success: a failed barrier means the install did not reach the disk.
Outcome syncTags(Run& run) {
  if (const int error = platform::fs::durabilityBarrier(run.place.get(), run.name.c_str()))
    return at(*run.destination, error);
  return std::nullopt;
}

// One step of the sequence: its name in the record ("<name> failed at
// ..."), the entry point's result when it fails, and what it does.
struct StepRow {
  Step step;
  std::string_view name;
  int result;
  Outcome (*run)(Run&);
};

// The install sequence after the argument test, in the order it runs:
// the one table of the steps.
constexpr StepRow kSteps[] = {
    {Step::quarantineRemoval, "quarantine removal", -2, removeSourceQuarantine},  // 254
    // 251: nothing made, the copy refused.
    {Step::overlapCheck, "overlap check", -5, checkOverlap},
    {Step::parentCreation, "parent creation", -3, createParent},                      // 253
    {Step::overlapRecheck, "overlap check", -5, recheckOverlap},                      // 251
    {Step::installLock, "install lock", -4, lockPlace},                               // 252
    {Step::sameApplicationTest, "same-application test", -4, testSameApplication},    // 252
    {Step::installedCopyRemoval, "installed copy removal", -4, removeInstalledCopy},  // 252
    {Step::copy, "copy", -5, copyBundle},                                             // 251
    // Best effort: never fails the run.
    {Step::tagging, "tagging", kInstalled, tagInstalled},
    // 251: the install did not reach the disk.
    {Step::tagsBarrier, "copy", -5, syncTags},
};

// Every step has its row, in the order of the enum.
constexpr bool oneRowPerStep() {
  std::size_t at = 0;
  for (const StepRow& row : kSteps) {
    if (row.step != static_cast<Step>(at++)) return false;
  }
  return at == static_cast<std::size_t>(Step::tagsBarrier) + 1;
}
static_assert(oneRowPerStep());

const StepRow& rowOf(Step step) { return kSteps[static_cast<std::size_t>(step)]; }

// Runs the steps in order up to the first that fails, and returns its
// failure. `current` follows the steps, for a caller that meets an
// allocation failure.
std::optional<Failure> install(int argc, const char* const* argv, Step& current) {
  Run run(argc, argv);
  for (const StepRow& step : kSteps) {
    writePendingProcessId();
    current = step.step;
    if (Outcome failure = step.run(run)) {
      // An overlap, whichever step finds it, is the overlap check's
      // failure: its status and its record.
      failure->step =
          failure->overlap == platform::fs::Overlap::apart ? step.step : Step::overlapCheck;
      return failure;
    }
  }
  return std::nullopt;
}

// The identifier the tool names itself by in the system log: its own
// bundle's (platform::log::setIdentifierSource).
std::optional<std::string> mainBundleIdentifier() {
  const std::optional<platform::foundation::Bundle> main =
      platform::foundation::Bundle::mainBundle();
  if (!main) return std::nullopt;
  return main->bundleIdentifier();
}

}  // namespace

std::string_view stepName(Step step) { return rowOf(step).name; }
int failureResult(Step step) { return rowOf(step).result; }

int runInstall(int argc, const char* const* argv) {
  platform::log::setIdentifierSource(mainBundleIdentifier);
  writeProcessId();
  if (argc < 3) return kTooFewArguments;
  occupyClosedStandardDescriptors();
  // An allocation that fails ends the run with the status of the step it
  // failed in, never with a signal.
  Step current = Step::quarantineRemoval;
  std::optional<Failure> failure;
  try {
    failure = install(argc, argv, current);
  } catch (const std::bad_alloc&) {
    failure.emplace(Failure{current, SystemError{ENOMEM}});
  }
  writePendingProcessId();
  if (!failure) return kInstalled;
  // The run has let go of everything it held: the record finds a
  // descriptor for the log even at the limit.
  reportFailure(*failure);
  return failureResult(failure->step);
}

}  // namespace package_copy
