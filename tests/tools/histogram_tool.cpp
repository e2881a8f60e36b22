// Test program: a run that draws the histogram of a few values with the
// plot switch on (30 seconds of pause in the script), as the genomic setup
// does for the diagonal of G; its exit status tells whether the run went
// through whatever became of the plotting program.
#include "frame/runtime.h"
#include "frame/program.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"

int main() {
  return program::run([] {
    genomic::state().ngraphic = 30;
    Vec<double> x(3);
    x(1) = 0.9;
    x(2) = 1.0;
    x(3) = 1.2;
    genomic::histogram(x, "Diagonal of G", true);
  });
}
