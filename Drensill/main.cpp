// Drensill's main program: the run in the frame of every program.
#include <string>
#include <vector>

#include "dense/blasthreads.h"
#include "drensill.h"
#include "frame/runtime.h"
#include "frame/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return program::run([&] {
    blasthreads::start_program();
    Drensill::run(args);
  });
}
