// The process id a run writes first of all to standard output.
#ifndef PACKAGE_COPY_INSTALL_PROCESS_ID_H_
#define PACKAGE_COPY_INSTALL_PROCESS_ID_H_

namespace package_copy {

// Writes the process id to standard output (decimal, no newline) at once.
// A write that can't be made changes nothing else in the run.
void writeProcessId();

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_PROCESS_ID_H_
