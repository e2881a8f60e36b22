// Quenrik: renumbering of raw data and the generated parameter file.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "quenrik.h"

int main() {
  return program::run([] {
    blasthreads::start_program();
    Quenrik::run();
  });
}
