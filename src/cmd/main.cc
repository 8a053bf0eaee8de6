#include <iostream>

#include "cmd/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = varuzozor::cmd::Dispatch(args, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  return code;
}
