// Whole runs of the genomic program in the tests: the six-animal pedigree
// with original identifiers, its parameter file (one trait, a fixed effect
// and an add_animal effect on ped.txt, genotypes in geno.txt), and a run
// of a program built here.
#pragma once

#include <string>
#include <vector>

#include "frame/matrix.h"

namespace testsupport {

// Pedigree 1 0 0 / 2 0 0 / 3 1 2 / 4 1 2 / 5 3 4 / 6 1 0 in the renumbered
// layout, original identifiers A1, A2, ANIM3 .. ANIM6 in the tenth column.
extern const char* const kSixAnimalPedigree;

// ped.txt, and all six animals genotyped: geno.txt with one string of
// codes per animal in the pedigree's order, and geno.txt_XrefID.
void write_six_genotyped(const std::vector<std::string>& codes);

// The parameter file, ending with the given OPTION lines.
std::string sardovel_par(const std::string& options);

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Writes par.txt (sardovel_par of options) and the answer to the prompt,
// runs program (a path) with standard output and error in out_name, PATH set
// to path when one is given, and returns the exit status and the output.
ProgramRun run_sardovel(const std::string& program, const std::string& options,
                        const std::string& out_name = "out", const std::string& path = "");

// A matrix file of order n in the text layout "i j value", upper triangle:
// every line must read as such, with i <= j, and the n (n + 1) / 2
// elements must all be there (else the test fails).
Mat<double> read_text_matrix(const std::string& file, int n);

// The fixture at real size: a pedigree of 1600 animals (200 founders, then
// parents drawn among the animals before) whose last 1100 are genotyped for
// 1500 SNPs by dropping founder alleles down the pedigree (seeded), so that
// G follows A22; its matrices (1100 x 1100 doubles, 9.7 MB) are past the
// 8 MB from which large blocks come in whole pages. Writes ped.txt,
// data.txt, geno.txt, geno.txt_XrefID, par.txt (ending with the given
// OPTION lines) and the answer to the prompt.
void write_scale_fixture(const std::string& options = "");

}  // namespace testsupport
