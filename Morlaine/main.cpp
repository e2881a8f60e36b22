// Morlaine: threshold-model Gibbs sampler.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "sampler/morlaine.h"

int main() {
  return runtime::run_program([] {
    blasthreads::start_program();
    Morlaine::run(Morlaine::variant());
  });
}
