// A genomic state loaded straight from a small pedigree and code strings,
// for the tests of the quality-control steps (either release of the genomic
// part: the helper is compiled with the library it is linked to).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// What the genomic option reader prints first for a parameter file whose
// options start with "OPTION SNP_file geno.txt".
extern const char* const kGenomicOptionsEcho;

// Resets the genomic state and loads pedigree rows (animal, sire, dam), the
// genotyped animals in file order and their codes (one string of digits per
// genotyped animal); the options keep their start values.
void load_genomic_codes(const std::vector<std::vector<int>>& ped, const std::vector<int>& genotyped,
                        const std::vector<std::string>& codes);

}  // namespace testsupport
