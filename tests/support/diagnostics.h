// Matching the tool's diagnostic lines.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_DIAGNOSTICS_H_
#define PACKAGE_COPY_TESTS_SUPPORT_DIAGNOSTICS_H_

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// Whether `text` is exactly one diagnostic line per entry of `messages`,
// in order: each the prefix "[MMDD/hhmmss.uuuuuu:ERROR:FILE(N)] " followed
// by its message, which ends in its own newline. FILE is `file` where one
// is given, else any name ending in ".cpp"; N is one or more digits. A
// failure tells which line does not fit, at which byte.
::testing::AssertionResult isDiagnosticLines(std::string_view text,
                                             const std::vector<std::string>& messages,
                                             std::string_view file = {});

// The message of the diagnostic for a refused write of attribute `name` on
// `target` with `errnum`: "setxattr NAME on file TARGET: TEXT (ERRNUM)\n",
// TEXT being strerror's.
std::string setxattrMessage(const std::string& name, const std::string& target, int errnum);

// A file name that holds a diagnostic line of its own between two line
// feeds, as an attacker would choose it to forge a line, and the same name
// as a diagnostic line writes it (each line feed "\012").
struct ForgedLineName {
  std::string name;
  std::string written;
};
ForgedLineName forgedLineName();

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_DIAGNOSTICS_H_
