// The tool's exit statuses, as the black-box tests expect them: the low
// 8 bits of the results in the install's step table, one name each.
#ifndef PACKAGE_COPY_TESTS_SUPPORT_EXIT_STATUS_H_
#define PACKAGE_COPY_TESTS_SUPPORT_EXIT_STATUS_H_

namespace testing_support {

inline constexpr int kInstalled = 0;
inline constexpr int kTooFewArguments = 255;
inline constexpr int kQuarantineFailed = 254;
inline constexpr int kParentFailed = 253;
// The install lock, the same-application test and the installed copy's
// removal.
inline constexpr int kRemovalFailed = 252;
// The copy and the barrier after the tags.
inline constexpr int kCopyFailed = 251;
// An overlap of SOURCE and DESTINATION, found before anything is done.
inline constexpr int kOverlap = 251;

}  // namespace testing_support

#endif  // PACKAGE_COPY_TESTS_SUPPORT_EXIT_STATUS_H_
