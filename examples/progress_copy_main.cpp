/*
 * Makes run's result the process's exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "progress_copy.h"

int main(int argc, char** argv) {
  // With argc 0 there is no name to skip.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return progress_copy::run(args, std::cout, std::cerr);
}
