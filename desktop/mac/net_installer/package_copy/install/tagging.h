// The tagging of the installed bundle: "installer-data" and
// "partner-content", best effort.
#ifndef PACKAGE_COPY_INSTALL_TAGGING_H_
#define PACKAGE_COPY_INSTALL_TAGGING_H_

#include <optional>
#include <string>

namespace package_copy {

// Tags the installed bundle, the entry `name` of the directory open at
// `place` (a link there is not followed: a write on it is refused), which
// the diagnostic lines name `target`: "installer-data" from the third
// argument or from the tool's own bundle, then "partner-content" from the
// file beside the downloaded bundle `source`. Best effort to the end: each
// failed write leaves its diagnostic line and nothing else, and memory that
// runs out while the tags are made leaves those not yet written unwritten.
void tagInstalledBundle(const std::string& source, int place, const std::string& name,
                        const std::string& target,
                        const std::optional<std::string>& installerString) noexcept;

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_TAGGING_H_
