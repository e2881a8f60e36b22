// Test program: reads a genomic matrix file of the new layout for a given
// number of genotyped animals, so that tests see the exit status of a run
// that meets a damaged file. Arguments: FILE NGEN bin|text.
#include <string>

#include "frame/runtime.h"
#include "frame/program.h"
#include "genomic/genomic.h"
#include "genomic/genomic_matfile.h"

int main(int argc, char** argv) {
  return program::run([&] {
    if (argc != 4) runtime::stop_text(" usage: read_matrix_tool FILE NGEN bin|text");
    genomic::state().ngen = std::stoi(argv[2]);
    sparsem::densem x;
    genomic::readgma22_densem_new(x, argv[1], std::string(argv[3]) == "bin");
  });
}
