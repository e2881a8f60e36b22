// Morlaineb: threshold-model Gibbs sampler holding the residual variance of
// chosen categorical traits at 1.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "sampler/morlaine.h"
#include "sampler/morlaineb.h"

int main() {
  return program::run([] {
    blasthreads::start_program();
    Morlaine::run(Morlaineb::variant());
  });
}
