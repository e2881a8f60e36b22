// Morlaine: threshold-model Gibbs sampler.
#include "frame/runtime.h"
#include "sampler/morlaine.h"

int main() {
  return runtime::run_program([] { Morlaine::run(Morlaine::variant()); });
}
