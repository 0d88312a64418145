// package_copy SOURCE DESTINATION [INSTALLER-DATA]
#include "install/install.h"

int main(int argc, char** argv) { return package_copy::runInstall(argc, argv); }
