// Release 1.105 of the parent-progeny conflict report: the shorter pair
// lines of "Gen_conflicts_all" and the search for a fitting parent, which
// reports on standard output only (there is no parent-search file) and
// tests neither sex nor birth year. The counting is that of the release
// 1.109 check (genomic_conflicts.cpp).
#include "genomic/genomic_qc.h"

#if SDIST_GENOMIC_RELEASE == 105

namespace genomic {

namespace {

using fmt::fixed;
using fmt::ifield;

// Original identifier of an animal, trimmed; "0" for an unknown parent (or
// a number without an identifier), never an empty field.
std::string orig(int a) {
  const State& s = state();
  if (a < 1 || a > s.origid.size()) return "0";
  std::string t = fmt::trim(s.origid(a));
  return t.empty() ? "0" : t;
}

}  // namespace

std::string pair_line_r105(int role, i64 animal, int parent, std::int64_t n, float rate) {
  const State& s = state();
  std::string t = role == 2 ? "Animal - Sire " : "Animal - Dam ";
  if (s.lorigid)
    t += orig(static_cast<int>(animal)) + " " + orig(parent) + " ";
  else
    t += ifield(animal, 10) + ifield(parent, 10);
  return t + ifield(n, 10) + fixed(static_cast<double>(rate), 10, 4);
}

void findparent(int animal, const SnpFlags& flags, int code, const PackedRows* packed) {
  const State& s = state();
  const i64 nanim = s.ped.rows();
  const int sire = s.ped(animal, 2), dam = s.ped(animal, 3);
  if (s.lorigid)
    fmt::line("looking for: " + std::to_string(animal) + " " + std::to_string(sire) + " " + std::to_string(dam) +
              "  " + orig(animal) + " " + orig(sire) + " " + orig(dam) + " ");
  else
    say("looking for:", animal, sire, dam);

  std::int64_t K = 0;
  for (std::int8_t f : flags) K += f == 0;
  if (K == 0) return;  // no SNP in use: no rate, nobody fits
  const i64 prow = s.ped(animal, 4);
  const std::vector<std::int64_t> conf = conflicts_with_rows(prow, flags, packed);
  for (i64 c = 1; c <= nanim; ++c) {
    const i64 row = s.ped(c, 4);
    // Genotyped, not removed, not the progeny, and not a progeny of the
    // animal in the parent's role.
    if (row == 0 || s.flaggen(row) >= 1 || row == prow || s.ped(c, code) == animal) continue;
    const std::int64_t n = conf[static_cast<std::size_t>(row)];
    const float rate = static_cast<float>(n) / static_cast<float>(K);
    if (!(s.excl_thr > static_cast<double>(rate))) continue;
    const int self = s.ped(c, 1), cs = s.ped(c, 2), cd = s.ped(c, 3);
    if (s.lorigid)
      fmt::line("   find: " + orig(self) + " " + orig(cs) + " " + orig(cd) + " " + std::to_string(n) +
                fixed(static_cast<double>(rate), 10, 4) + " " + ifield(c, 10) + ifield(self, 10) + ifield(cs, 10) +
                ifield(cd, 10));
    else
      say("   find: ", c, cs, cd, n, rate);
  }
}

}  // namespace genomic

#endif
