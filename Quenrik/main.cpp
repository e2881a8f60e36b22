// Quenrik: renumbering of raw data and the generated parameter file.
#include "frame/runtime.h"
#include "quenrik.h"

int main() {
  return runtime::run_program([] { Quenrik::run(); });
}
