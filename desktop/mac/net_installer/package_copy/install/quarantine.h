// The quarantine mark of the downloaded bundle, and its removal.
#ifndef PACKAGE_COPY_INSTALL_QUARANTINE_H_
#define PACKAGE_COPY_INSTALL_QUARANTINE_H_

#include "fs/entry.h"

namespace package_copy {

// Clears the quarantine mark from the opened source. 0 when the mark is
// gone or was never there, else the errno of the refusal.
int removeQuarantine(const platform::fs::OpenedEntry& source);

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_QUARANTINE_H_
