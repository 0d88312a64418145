#include "install.h"

namespace package_copy {

int runInstall(int, const char* const*) { return 0; }

}  // namespace package_copy
