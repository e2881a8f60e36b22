// Calistrom: inbreeding coefficients and mating lists of a pedigree.
#include <string>
#include <vector>

#include "calistrom.h"
#include "frame/runtime.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return runtime::run_program([&] { Calistrom::run(args); });
}
