// package_copy SOURCE DESTINATION [INSTALLER-DATA]
#include "install.h"

int main(int argc, char** argv) { return package_copy::runInstall(argc, argv); }
