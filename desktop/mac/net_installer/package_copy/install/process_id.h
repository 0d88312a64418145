// The process id a run writes first of all to standard output.
#ifndef PACKAGE_COPY_INSTALL_PROCESS_ID_H_
#define PACKAGE_COPY_INSTALL_PROCESS_ID_H_

namespace package_copy {

// Writes the process id to standard output (decimal, no newline) at once.
// When standard output is non-blocking and would block (EAGAIN), what is
// left of the id stays pending and the run goes on: the run never waits on
// its caller's pipe. A blocking descriptor blocks as any writer's does. A
// write that can't be made changes nothing else in the run.
void writeProcessId();

// Writes what is pending of the id, without waiting; nothing when nothing
// is. Called between the steps and once at the end of the run: what is
// still pending then is lost, as a flush at exit would lose it.
void writePendingProcessId();

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_PROCESS_ID_H_
