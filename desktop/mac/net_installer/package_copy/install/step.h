// The steps of an install. The sequence itself is one table, in
// install.cpp: a row per step, in the order the steps run, with the step's
// record name, the entry point's result when it fails, and what it does.
#ifndef PACKAGE_COPY_INSTALL_STEP_H_
#define PACKAGE_COPY_INSTALL_STEP_H_

#include <string_view>

namespace package_copy {

// The entry point's results outside the steps; the process status is the
// low 8 bits of a result (255 to 251 for -1 to -5).
inline constexpr int kInstalled = 0;
inline constexpr int kTooFewArguments = -1;

enum class Step {
  quarantineRemoval,
  overlapCheck,
  parentCreation,
  overlapRecheck,  // the overlap check once more, where the parent step made the place
  installLock,
  sameApplicationTest,
  installedCopyRemoval,
  copy,
  tagging,
  tagsBarrier,  // the durability barrier after the tags
};

// The step's row in the sequence: the name its failure record gives
// ("<name> failed at ..."), and the entry point's result when it fails.
std::string_view stepName(Step step);
int failureResult(Step step);

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_STEP_H_
