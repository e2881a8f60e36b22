// Export of the kept genotypes as a PLINK pedigree file "toPlink.ped" and
// map file "toPlink.map" (real values as the genotypes nearest them).
#include <cstring>

#include "genotypes/genotypes.h"
#include "frame/outfile.h"
#include "genomic/genomic_qc.h"
#include "frame/units.h"

namespace genomic {

void cpy2plink(int which, const SnpFlags& flags) {
  const State& s = state();
  const i64 nanim = s.ped.rows();
  fmt::line("");
  fmt::line(" Extract data and store in PLINK format");

  // Sex from the pedigree: the role met last decides.
  std::vector<int> sex(static_cast<std::size_t>(nanim) + 1, 0);
  for (i64 i = 1; i <= nanim; ++i) {
    const int sr = s.ped(i, 2), dm = s.ped(i, 3);
    if (sr >= 1 && sr <= nanim && sex[static_cast<std::size_t>(sr)] == 2) say("error in sex", sr, 2);
    if (dm >= 1 && dm <= nanim && sex[static_cast<std::size_t>(dm)] == 1) say("error in sex", dm, 1);
    if (sr >= 1 && sr <= nanim) sex[static_cast<std::size_t>(sr)] = 1;
    if (dm >= 1 && dm <= nanim) sex[static_cast<std::size_t>(dm)] = 2;
  }

  std::vector<i64> kept;
  for (i64 j = 1; j <= s.nsnp; ++j)
    if (flags(j) == 0) kept.push_back(j - 1);
  const i64 width = 4 * static_cast<i64>(kept.size());
  // Allele codes of each genotype code, each right-aligned in 2 columns.
  static const char pairs[6][5] = {" 1 1", " 1 2", " 2 2", " 0 0", " 0 0", " 0 0"};

  std::vector<char> written(static_cast<std::size_t>(nanim) + 1, 0);
  outfile::OutFile ped("toPlink.ped");
  auto head = [&](i64 a, int sr, int dm) {
    ped.write("1 " + std::to_string(a) + " " + std::to_string(sr) + " " + std::to_string(dm) + " " +
            std::to_string(a >= 1 && a <= nanim ? sex[static_cast<std::size_t>(a)] : 0) + " 1 ");
  };
  std::vector<std::uint8_t> calls;
  for (i64 g = 1; g <= s.ngen; ++g) {
    if (s.flaggen(g) > 0) continue;
    const int a = s.genid(g);
    const int sr = s.ped(a, 2), dm = s.ped(a, 3);
    head(a, sr, dm);
    // Real values go out as the genotypes nearest them: the file holds
    // genotypes, and a dosage such as 1.98 is a homozygote, not the
    // heterozygote that its integer part would make it.
    const std::uint8_t* c = row_codes(g, calls);
    char* o = ped.reserve(static_cast<std::size_t>(width + 1));
    char* p = o;
    for (i64 j : kept) {
      const std::uint8_t x = c[j];
      std::memcpy(p, pairs[x <= 2 ? x : 3], 4);
      p += 4;
    }
    *p++ = '\n';
    ped.add(static_cast<std::size_t>(p - o));
    written[static_cast<std::size_t>(a)] = 1;
    if (which != 2) continue;
    for (int parent : {sr, dm}) {
      if (parent < 1 || parent > nanim || s.ped(parent, 4) != 0 || written[static_cast<std::size_t>(parent)]) continue;
      head(parent, 0, 0);
      char* q = ped.reserve(static_cast<std::size_t>(width + 1));
      char* e = q;
      for (std::size_t k = 0; k < kept.size(); ++k, e += 4) std::memcpy(e, " 0 0", 4);
      *e++ = '\n';
      ped.add(static_cast<std::size_t>(e - q));
      written[static_cast<std::size_t>(parent)] = 1;
    }
  }
  ped.close();

  units::Unit& map = units::open_unit(units::unit_plink, "toPlink.map", "w");
  for (i64 j : kept) {
    const i64 k = j + 1;
    if (s.lchrinfo && k <= s.chrinfo.rows())
      map.write_line(std::to_string(s.chrinfo(k, 2)) + " " + std::to_string(s.chrinfo(k, 1)) + " 0 " +
                     std::to_string(s.chrinfo(k, 3)));
    else
      map.write_line("1 " + std::to_string(k) + " 0 " + std::to_string(k));
  }
  units::close_unit(units::unit_plink);
}

}  // namespace genomic
