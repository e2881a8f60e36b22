// Quenrik: renumbering of raw data and the generated parameter file.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "quenrik.h"

int main() {
  return runtime::run_program([] {
    blasthreads::start_program();
    Quenrik::run();
  });
}
