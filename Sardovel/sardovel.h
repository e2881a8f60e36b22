// Sardovel: the genomic preprocessor. Reads the parameter file, requires a
// genotype file, reads the genomic options and runs the genomic setup for
// the first pedigree effect.
#pragma once

#include <vector>

#include "sparse/sparsem.h"

namespace Sardovel {

// Program-level state: one A-inverse (later H-inverse) hash matrix and one
// pedigree-record count per model effect.
struct State {
  std::vector<sparsem::sparse_hashm> ainv;  // [effect - 1]
  std::vector<int> nped;                    // [effect - 1]
  void reset();
};
State& state();

// The whole program.
void run();

// Writes the A-inverse and H-inverse text files that the options ask for.
void createhinv();

}  // namespace Sardovel
