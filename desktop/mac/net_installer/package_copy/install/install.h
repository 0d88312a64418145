// The install sequence of package_copy: everything the entry point does.
#ifndef PACKAGE_COPY_INSTALL_INSTALL_H_
#define PACKAGE_COPY_INSTALL_INSTALL_H_

namespace package_copy {

// Runs one install with the program's arguments and returns the entry
// point's result: 0, or -1 to -5 for the step that failed (the process exit
// status is its low 8 bits: 255 to 251).
int runInstall(int argc, const char* const* argv);

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_INSTALL_H_
