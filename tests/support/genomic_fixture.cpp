// A genomic state loaded straight from a small pedigree and code strings.
#include "genomic_fixture.h"

#include <cstdint>

#include "genomic/genomic.h"

namespace testsupport {

const char* const kGenomicOptionsEcho =
    "\n\nOptions read from parameter file:\n\n * SNP file: geno.txt\n * SNP Xref file: geno.txt_XrefID\n";

void load_genomic_codes(const std::vector<std::vector<int>>& ped, const std::vector<int>& genotyped,
                        const std::vector<std::string>& codes) {
  genomic::State& s = genomic::state();
  // Clears what an earlier test loaded, so that only the fields set below differ from the start
  // values.
  s.reset();
  const i64 nanim = static_cast<i64>(ped.size());
  s.ped.resize(nanim, 4, 0);
  for (i64 i = 1; i <= nanim; ++i)
    for (int c = 0; c < 3; ++c) s.ped(i, c + 1) = ped[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(c)];
  s.ngen = static_cast<int>(genotyped.size());
  // The first string sets the number of SNPs for every animal.
  s.nsnp = static_cast<int>(codes[0].size());
  s.genid.resize(s.ngen, 0);
  s.flaggen.resize(s.ngen, 0);
  s.codes.resize(s.nsnp, s.ngen, 0);
  for (i64 r = 1; r <= s.ngen; ++r) {
    const int a = genotyped[static_cast<std::size_t>(r - 1)];
    s.genid(r) = a;
    // Column 4 links an animal back to its genotype row, the inverse of genid, and stays 0 for one
    // without a genotype. With genotyped = {3, 5}, genid(2) is 5 and ped(5, 4) is 2.
    s.ped(a, 4) = static_cast<int>(r);
    for (i64 j = 1; j <= s.nsnp; ++j)
      s.codes(j, r) =
          static_cast<std::uint8_t>(codes[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(j - 1)] - '0');
  }
}

}  // namespace testsupport
