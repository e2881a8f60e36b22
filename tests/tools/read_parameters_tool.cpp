// Test program: reads the parameter file named on standard input, as the
// analysis programs do, and lists the model description it read.
#include <string>

#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/textop.h"

int main() {
  return runtime::run_program([] {
    textop::read_parameters();
    runtime::say("datafile", model::datafile, "ntrait", model::ntrait, "neff", model::neff);
    for (int k = 1; k <= model::neff; ++k)
      runtime::say("effect", k, "levels", model::nlev(k), "type", model::effecttype(k), "random",
                   model::randomtype(k), model::randomnumb(k));
  });
}
