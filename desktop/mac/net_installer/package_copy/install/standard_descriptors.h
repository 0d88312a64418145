// The standard descriptors 0, 1 and 2 of a run, kept taken.
#ifndef PACKAGE_COPY_INSTALL_STANDARD_DESCRIPTORS_H_
#define PACKAGE_COPY_INSTALL_STANDARD_DESCRIPTORS_H_

namespace package_copy {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// nothing the run opens later lands there: the source or the lock as
// standard error would take the diagnostic line, and a closed standard
// error is then the null device, whose line also goes to the system log.
// Called before anything is opened. Where /dev/null can't be opened the
// descriptor stays closed.
void occupyClosedStandardDescriptors();

}  // namespace package_copy

#endif  // PACKAGE_COPY_INSTALL_STANDARD_DESCRIPTORS_H_
