// The process entry of `vantu`.
#include <string>
#include <vector>

#include "server/src/main_linux.hpp"

int main(int argc, char** argv) {
  vantu::main_linux::prepare_process();
  // The range starts at argv[0], so the program name is passed on with the arguments.
  std::vector<std::string> args(argv, argv + argc);
  return vantu::main_linux::report(vantu::main_linux::main(std::move(args)));
}
