// Calistrom: inbreeding coefficients and mating lists of a pedigree.
#include <string>
#include <vector>

#include "calistrom.h"
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "frame/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return program::run([&] {
    blasthreads::start_program();
    Calistrom::run(args);
  });
}
