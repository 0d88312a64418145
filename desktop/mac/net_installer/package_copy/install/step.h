// The steps of an install, in the order they run, each with the entry
// point's result when it fails and the name its failure record gives.
#ifndef PACKAGE_COPY_INSTALL_STEP_H_
#define PACKAGE_COPY_INSTALL_STEP_H_

#include <cstddef>
#include <iterator>
#include <string_view>

namespace package_copy {

// The entry point's results outside the steps; the process status is the
// low 8 bits of a result (255 to 251 for -1 to -5).
inline constexpr int kInstalled = 0;
inline constexpr int kTooFewArguments = -1;

enum class Step {
  QuarantineRemoval,
  OverlapCheck,
  ParentCreation,
  InstallLock,
  SameApplicationTest,
  InstalledCopyRemoval,
  Copy,
  Tagging,
};

struct StepTraits {
  std::string_view name;  // in the record: "<name> failed at ..."
  int result;             // the entry point's result when the step fails
};

// One row per step, in the order of the enum.
inline constexpr StepTraits kStepTraits[] = {
    {"quarantine removal", -2},      // 254
    {"overlap check", -5},           // 251: nothing made, the copy refused
    {"parent creation", -3},         // 253
    {"install lock", -4},            // 252
    {"same-application test", -4},   // 252
    {"installed copy removal", -4},  // 252
    {"copy", -5},                    // 251
    {"tagging", kInstalled},         // best effort: never fails the run
};
static_assert(std::size(kStepTraits) == static_cast<std::size_t>(Step::Tagging) + 1);

constexpr std::string_view stepName(Step step) {
  return kStepTraits[static_cast<std::size_t>(step)].name;
}
constexpr int failureResult(Step step) {
  return kStepTraits[static_cast<std::size_t>(step)].result;
}

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_STEP_H_
