// Test program: reads the parameter file named on standard input, as the
// analysis programs do, and lists the model description it read.
#include <string>

#include "frame/parfile.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "frame/textop.h"

int main() {
  return program::run([] {
    parfile::read_parameters();
    runtime::say("datafile", model::state().datafile, "ntrait", model::state().ntrait, "neff", model::state().neff);
    for (int k = 1; k <= model::state().neff; ++k)
      runtime::say("effect", k, "levels", model::state().nlev(k), "type", model::state().effecttype(k), "random",
                   model::state().randomtype(k), model::state().randomnumb(k));
  });
}
