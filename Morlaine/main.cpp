// Morlaine: threshold-model Gibbs sampler.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "sampler/morlaine.h"

// Calls blasthreads::start_program before the sampler, both within program::run, whose result
// becomes the exit status.
int main() {
  return program::run([] {
    blasthreads::start_program();
    Morlaine::run(Morlaine::variant());
  });
}
