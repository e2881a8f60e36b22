// Parent-progeny Mendelian conflicts (a parent and its offspring can never
// be opposite homozygotes) and the search for a fitting parent. Real values
// are compared as the genotypes nearest them (genotype_call), a row at a
// time.
//
// A pair is compared straight on the byte codes, 64 at a time into a bit
// mask (AVX-512 where machine::wide_vectors() says the processor has it,
// else SSE2): a conflict is a
// position where the two codes differ by an exclusive-or of exactly 2 (0
// against 2), which no other pair of the codes 0, 1, 2 and 5 gives. The
// parent search, which compares one progeny with every genotyped animal,
// packs the animals once into two bit planes (homozygote 0 and homozygote
// 2, 64 SNPs to a word).
#include <algorithm>
#include <atomic>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/bigblock.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "genomic/genomic_qc.h"

namespace genomic {

namespace {

using u64 = std::uint64_t;

}  // namespace

// The genotyped rows packed into bit planes for the parent search. The
// words are a large block (whole 2 MB pages when large), left
// uninitialised: every word is written before it is read, and the first
// touch of a quarter of a byte per genotype would otherwise cost one page
// fault per 4 kB.
struct PackedRows {
  i64 words = 0;
  std::vector<i64> slot;          // genotyped row -> packed animal, -1 when not packed
  bigblock::block<std::uint64_t> bits;  // (animal, word, {hom0, hom2})
  const std::uint64_t* of(i64 row) const { return bits.get() + slot[static_cast<std::size_t>(row)] * words * 2; }
};

namespace {

using Packed = PackedRows;

// Bytes ahead of use at which the rows of a trio are requested: the rows
// of a progeny and its parents lie anywhere, and three such streams at
// once keep the hardware prefetcher from running far enough ahead.
constexpr i64 kAheadBytes = 2048;
// A progeny with the parents it is compared with: rows of byte codes, and
// the genotyped rows they belong to (for real values the byte codes are
// made from the rows when the trio is compared).
struct Trio {
  const std::uint8_t* child;
  const std::uint8_t* parent[2];  // sire, dam; null when not compared
  std::uint32_t pair[2];          // numbers of the two pairs
  i64 row[3];                     // genotyped rows of progeny, sire and dam; 0: not compared
};

// The kernels are built twice: with SSE2, and with AVX-512 for processors
// that have it (one comparison gives the mask of 64 codes), chosen by
// machine::wide_vectors().
namespace base {
inline u64 eq64(const std::uint8_t* c, std::uint8_t v) { return bits::eq_mask64(c, v); }
inline u64 conflict64(const std::uint8_t* a, const std::uint8_t* b) {
#ifdef __SSE2__
  const __m128i two = _mm_set1_epi8(2);
  u64 m = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * q));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * q));
    m |= static_cast<u64>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_xor_si128(x, y), two))))
         << (16 * q);
  }
  return m;
#else
  u64 m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<u64>((a[k] ^ b[k]) == 2) << k;
  return m;
#endif
}
#include "genomic/genomic_conflict_kernel.h"
}  // namespace base

#ifdef SDIST_WIDE_KERNELS
SDIST_WIDE_BEGIN
namespace wide {
inline u64 eq64(const std::uint8_t* c, std::uint8_t v) {
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(c), _mm512_set1_epi8(static_cast<char>(v)));
}
inline u64 conflict64(const std::uint8_t* a, const std::uint8_t* b) {
  return _mm512_cmpeq_epi8_mask(_mm512_xor_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(b)), _mm512_set1_epi8(2));
}
#include "genomic/genomic_conflict_kernel.h"
}  // namespace wide
SDIST_WIDE_END
#endif

void pack_row(const std::uint8_t* c, i64 n, u64* o) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::pack_row(c, n, o);
#endif
  base::pack_row(c, n, o);
}

void trio_counts(const Trio* trios, std::size_t t0, std::size_t t1, i64 n, const u64* keep, std::uint32_t* snp,
                 std::int64_t* count) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::trio_counts(trios, t0, t1, n, keep, snp, count);
#endif
  base::trio_counts(trios, t0, t1, n, keep, snp, count);
}

// trio_counts over the trios [t0, t1) on the genotypes of the state: the
// byte codes themselves, or for real values the genotypes nearest the
// values of each trio's rows, made in three rows of bytes of the calling
// thread's own (never a copy of the whole matrix).
void count_trios(const std::vector<Trio>& trios, std::size_t t0, std::size_t t1, i64 n, const u64* keep,
                 std::uint32_t* snp, std::int64_t* count) {
  if (!state().lrealsnp) return trio_counts(trios.data(), t0, t1, n, keep, snp, count);
  std::vector<std::uint8_t> buf[3];
  for (std::size_t t = t0; t < t1; ++t) {
    Trio one = trios[t];
    one.child = row_codes(one.row[0], buf[0]);
    for (int c = 0; c < 2; ++c) one.parent[c] = one.row[c + 1] != 0 ? row_codes(one.row[c + 1], buf[c + 1]) : nullptr;
    trio_counts(&one, 0, 1, n, keep, snp, count);
  }
}

// Packs the genotyped rows r with need[r] set, the rows shared among the
// threads.
Packed pack_rows(const std::vector<char>& need) {
  const State& s = state();
  const i64 nsnp = s.nsnp;
  Packed p;
  p.words = (nsnp + 63) / 64;
  p.slot.assign(need.size(), -1);
  std::vector<i64> rows;
  for (std::size_t r = 1; r < need.size(); ++r)
    if (need[r]) {
      p.slot[r] = static_cast<i64>(rows.size());
      rows.push_back(static_cast<i64>(r));
    }
  const i64 count = static_cast<i64>(rows.size());
  p.bits.allocate(static_cast<std::size_t>(count * p.words * 2));
  const int nt = static_cast<int>(std::clamp<i64>(count / 64, 1, qc_threads()));
  run_threads(nt, [&](int t) {
    std::vector<std::uint8_t> buf;
    for (i64 k = count * t / nt; k < count * (t + 1) / nt; ++k)
      pack_row(row_codes(rows[static_cast<std::size_t>(k)], buf), nsnp, p.bits.get() + k * p.words * 2);
  });
  return p;
}

// Every genotyped row packed.
Packed pack_all_rows() {
  std::vector<char> all(static_cast<std::size_t>(state().ngen) + 1, 1);
  all[0] = 0;
  return pack_rows(all);
}

// SNPs whose flag is 0 (in use).
std::int64_t snps_in_use(const SnpFlags& flags) {
  std::int64_t n = 0;
  for (std::int8_t f : flags) n += f == 0;
  return n;
}

// Bits of the SNPs whose flag is 0.
std::vector<u64> kept_mask(const SnpFlags& flags, i64 words) {
  std::vector<u64> m(static_cast<std::size_t>(words), 0);
  for (i64 j = 1; j <= flags.size(); ++j)
    if (flags(j) == 0) m[static_cast<std::size_t>((j - 1) / 64)] |= u64{1} << ((j - 1) % 64);
  return m;
}

std::int64_t conflicts(const u64* a, const u64* b, const std::vector<u64>& mask) {
  std::int64_t n = 0;
  for (std::size_t w = 0; w < mask.size(); ++w)
    n += std::popcount(((a[2 * w] & b[2 * w + 1]) | (a[2 * w + 1] & b[2 * w])) & mask[w]);
  return n;
}

std::string pad_left(const std::string& t, std::size_t w) {
  std::string c = t.substr(0, w);
  return std::string(w - c.size(), ' ') + c;
}

// Original identifier of an animal, trimmed; "0" for an unknown parent (or
// a number without an identifier), never an empty field.
std::string orig(int a) {
  const State& s = state();
  if (a < 1 || a > s.origid.size()) return "0";
  std::string t = fmt::trim(s.origid(a));
  return t.empty() ? "0" : t;
}

[[maybe_unused]] int yob(int a) {  // release 1.109 only
  const State& s = state();
  return a >= 1 && a <= s.yobid.size() ? s.yobid(a) : 0;
}

}  // namespace

int countconflict(const Vec<std::int8_t>& g1, const Vec<std::int8_t>& g2) {
  int n = 0;
  for (i64 k = 1; k <= g1.size(); ++k) {
    const int a = g1(k), b = g2(k);
    n += (a == 0 && b == 2) || (a == 2 && b == 0);
  }
  return n;
}

void countconflict_snp(const Vec<std::int8_t>& g1, const Vec<std::int8_t>& g2, int& n, Vec<int>* conf,
                       const SnpFlags* flags) {
  n = 0;
  if (conf) conf->fill(0);
  for (i64 k = 1; k <= g1.size(); ++k) {
    if (flags && (*flags)(k) != 0) continue;
    const int a = g1(k), b = g2(k);
    if ((a == 0 && b == 2) || (a == 2 && b == 0)) {
      ++n;
      if (conf) (*conf)(k) = 1;
    }
  }
}

std::vector<std::int64_t> conflicts_with_rows(i64 row, const SnpFlags& flags, const PackedRows* packed) {
  const State& s = state();
  Packed own;
  const Packed* p = packed;
  if (!p || static_cast<i64>(p->slot.size()) <= s.ngen) {
    own = pack_all_rows();
    p = &own;
  }
  const std::vector<u64> mask = kept_mask(flags, p->words);
  std::vector<std::int64_t> n(static_cast<std::size_t>(s.ngen) + 1, 0);
  for (i64 r = 1; r <= s.ngen; ++r)
    if (p->slot[static_cast<std::size_t>(r)] >= 0)
      n[static_cast<std::size_t>(r)] = conflicts(p->of(row), p->of(r), mask);
  return n;
}

#if SDIST_GENOMIC_RELEASE != 105
void findparent(int animal, const SnpFlags& flags, int code, const PackedRows* packed) {
  const State& s = state();
  const i64 nanim = s.ped.rows();
  units::Unit& u = units::unit(units::unit_ostervand);
  const std::int64_t K = snps_in_use(flags);
  const int sire = s.ped(animal, 2), dam = s.ped(animal, 3);
  std::string seek;
  if (s.lorigid)
    seek = "Seek for parent: " + std::to_string(code) + " " + orig(animal) + " " + orig(sire) + " " + orig(dam) +
           " " + std::to_string(yob(animal));
  else
    seek = free_line("Seek for parent: ", code, animal, sire, dam);
  u.write_line(seek);
  if (s.msg > 0) runtime::out_line(seek);

  const i64 prow = s.ped(animal, 4);
  const std::vector<std::int64_t> conf = conflicts_with_rows(prow, flags, packed);
  for (i64 k = 1; k <= nanim; ++k) {
    const i64 row = s.ped(k, 4);
    if (row == 0 || s.flaggen(row) > 0 || row == prow) continue;
    if (s.ped(k, code) == animal) continue;
    if (s.lorigid) {
      const int sx = k <= s.sex.size() ? s.sex(k) : 0;
      if (sx != (code == 2 ? 1 : 2)) continue;
      if (yob(animal) != 0 && yob(static_cast<int>(k)) != 0 && !(yob(static_cast<int>(k)) < yob(animal))) continue;
    }
    const std::int64_t n = conf[static_cast<std::size_t>(row)];
    if (K == 0) continue;  // nothing to compare: no candidate fits
    const float q = static_cast<float>(n) / static_cast<float>(K);
    if (!(static_cast<double>(q) < s.excl_thr)) continue;
    const int ks = s.ped(k, 2), kd = s.ped(k, 3);
    if (s.lorigid) {
      const std::string rest = orig(static_cast<int>(k)) + " " + orig(ks) + " " + orig(kd) + " " + std::to_string(n) +
                               fmt::fixed(static_cast<double>(q), 10, 4) + " " + std::to_string(yob(static_cast<int>(k)));
      u.write_line("    Match:" + rest);
      if (s.msg > 0) runtime::out_line("   Match: " + rest);
    } else {
      const std::string t = free_line("   Match: ", k, ks, kd, n, q);
      u.write_line(t);
      if (s.msg > 0) runtime::out_line(t);
    }
  }
}
#endif

// ------------------------------------------------------------ the check
//
// check_parent_progeny_conflict runs in stages, each a function below and
// each handing its outcome to the next:
//   open_reports, report_counts  the report files; the animals, pairs and
//                                trios that take part
//   snp_stage                    every pair compared once: conflicting
//                                pairs per SNP, the SNPs judged on them
//                                (removed at level 3), conflicts per pair
//                                kept for the animal stage
//   animal_stage                 every pair judged on its share of
//                                conflicting SNPs, the reports of each
//   report_summary               the tallies of the rows in conflict, and
//                                what the level does
//   close_reports                the reports closed, the sex chromosome
//                                unmasked
// The sex chromosome is masked between the counts and the SNP stage, so
// that neither stage compares it.

namespace {

// The pedigree and the genotyped rows as the check reads them, its level,
// the SNP flags it changes and the open report "Gen_conflicts". A row takes
// part while its flaggen is not positive: the animal stage removes
// progenies at level 3, and the pairs after see it at once.
struct Check {
  State& s;
  int level;
  SnpFlags& flags;
  units::Unit& gc;
  const i64 nanim = s.ped.rows();
  // Genotyped row of animal a; 0 when a is unknown or not genotyped.
  i64 row_of(int a) const { return a >= 1 && a <= nanim ? s.ped(a, 4) : 0; }
  bool active(i64 row) const { return row != 0 && s.flaggen(row) <= 0; }
  bool has_parent(i64 i) const { return row_of(s.ped(i, 2)) != 0 || row_of(s.ped(i, 3)) != 0; }
  // Rows of byte codes held whole; for real values count_trios makes them.
  const std::uint8_t* codes_of(i64 row) const { return s.lrealsnp ? nullptr : s.codes.col(row); }
};

// ------------------------------------------------ setup and counts, close

// The reports, created empty: "Gen_conflicts", "Gen_conflicts_all" when
// every pair is to be listed, and at level 2 "Ostervand", which the parent
// search writes (release 1.105 searches on standard output only).
units::Unit& open_reports(int level) {
  units::Unit& gc = units::open_unit(units::unit_conflicts, "Gen_conflicts", "w");
  if (state().loutallparentprog) units::open_unit(units::unit_conflicts_all, "Gen_conflicts_all", "w");
  if (level == 2 && !release_105) units::open_unit(units::unit_ostervand, "Ostervand", "w");
  return gc;
}

void close_reports(const Check& ck) {
  units::close_unit(units::unit_conflicts);
  if (ck.s.loutallparentprog) units::close_unit(units::unit_conflicts_all);
  if (ck.level == 2 && !release_105) units::close_unit(units::unit_ostervand);
  set_flg_sex_chr(ck.flags, 'u');
}

// The animals that take part and, among them, the pairs with a sire and
// with a dam whose rows have flaggen 0, and the trios with both: on
// standard output and at the head of "Gen_conflicts".
void report_counts(const Check& ck) {
  const State& s = ck.s;
  std::int64_t eff = 0, nsire = 0, ndam = 0, ntrio = 0;
  for (i64 i = 1; i <= ck.nanim; ++i) {
    if (!ck.active(s.ped(i, 4))) continue;
    ++eff;
    const i64 rs = ck.row_of(s.ped(i, 2)), rd = ck.row_of(s.ped(i, 3));
    const bool ps = rs != 0 && s.flaggen(rs) == 0, pd = rd != 0 && s.flaggen(rd) == 0;
    nsire += ps;
    ndam += pd;
    ntrio += ps && pd;
  }
  const std::string totals = "    Total animals: " + std::to_string(ck.nanim) + " - Genotyped animals: " +
                             std::to_string(s.ngen) + " - Effective: " + std::to_string(eff);
  fmt::line("");
  fmt::line(" Quality Control - Check Parent-Progeny Mendelian conflicts");
  fmt::line("");
  fmt::line(totals);
  ck.gc.write_line(" Quality Control - Check Parent-Progeny Mendelian  conflicts");
  ck.gc.write_line("");
  ck.gc.write_line(totals);
  const std::string l1 = "Number of Individual - Sire pairs: " + std::to_string(nsire);
  const std::string l2 = "Number of Individual - Dams pairs: " + std::to_string(ndam);
  const std::string l3 = "Number of Individual - Sire - Dam trios: " + std::to_string(ntrio);
  fmt::line("");
  for (const std::string* t : {&l1, &l2, &l3}) fmt::line("    " + *t);
  ck.gc.write_line("");
  for (const std::string* t : {&l1, &l2, &l3}) ck.gc.write_line(*t);
}

// ------------------------------------------------------------ SNP stage

// A pair: a progeny and the column of its parent in ped (2 sire, 3 dam).
struct PairId {
  i64 animal;
  int role;
};

// What the SNP stage hands to the animal stage: its pairs in the order of
// the animals, sire before dam, and the conflicts of each over the SNPs in
// use after the stage.
struct StagePairs {
  std::vector<PairId> pairs;
  std::vector<std::int64_t> conflicts;
};

// The trios of the SNP stage, shared among threads: thread t of `threads`
// takes the trios [t0, t1) of a range of its own.
struct TrioShare {
  std::vector<Trio> trios;
  int threads = 1;
  explicit TrioShare(std::vector<Trio> t)
      : trios(std::move(t)),
        threads(static_cast<int>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(trios.size()) / 16, 1, qc_threads()))) {}
  // f(t, t0, t1) on each thread.
  template <class F>
  void run(const F& f) const {
    run_threads(threads, [&](int t) {
      const std::size_t n = trios.size(), u = static_cast<std::size_t>(t), v = static_cast<std::size_t>(threads);
      f(t, n * u / v, n * (u + 1) / v);
    });
  }
};

// One trio for each animal, in order, that takes part and has a genotyped
// parent, holding the rows of the parents that take part; each such parent
// makes a pair, appended to pairs.
std::vector<Trio> list_trios(const Check& ck, std::vector<PairId>& pairs) {
  const State& s = ck.s;
  std::vector<Trio> trios;
  for (i64 i = 1; i <= ck.nanim; ++i) {
    const i64 r = s.ped(i, 4);
    if (!ck.active(r) || !ck.has_parent(i)) continue;
    Trio t{ck.codes_of(r), {nullptr, nullptr}, {0, 0}, {r, 0, 0}};
    for (int c = 2; c <= 3; ++c) {
      const i64 pr = ck.row_of(s.ped(i, c));
      if (!ck.active(pr)) continue;
      t.parent[c - 2] = ck.codes_of(pr);
      t.row[c - 1] = pr;
      t.pair[c - 2] = static_cast<std::uint32_t>(pairs.size());
      pairs.push_back({i, c});
    }
    if (t.row[1] != 0 || t.row[2] != 0) trios.push_back(t);
  }
  return trios;
}

// Every trio compared over the SNPs in keep: the conflicts of each pair to
// pairconf, and the conflicting pairs per SNP (0-based), returned. A
// progeny's row is compared with both parents' rows while it is in cache;
// each thread has per-SNP counters of its own (integer counts, so the sums
// do not depend on the threads). Nothing is copied or packed: a large new
// array costs more in first-touch page faults than the comparisons
// themselves.
std::vector<std::int64_t> count_conflicts(const TrioShare& ts, const std::vector<u64>& keep,
                                          std::vector<std::int64_t>& pairconf) {
  const i64 nsnp = state().nsnp;
  std::vector<std::int64_t> snpconf(static_cast<std::size_t>(nsnp), 0);
  std::vector<std::vector<std::uint32_t>> part(static_cast<std::size_t>(ts.threads));
  ts.run([&](int t, std::size_t t0, std::size_t t1) {
    std::vector<std::uint32_t>& snp = part[static_cast<std::size_t>(t)];
    snp.assign(static_cast<std::size_t>(nsnp), 0);
    count_trios(ts.trios, t0, t1, nsnp, keep.data(), snp.data(), pairconf.data());
  });
  for (const std::vector<std::uint32_t>& snp : part)
    for (i64 j = 0; j < nsnp; ++j) snpconf[static_cast<std::size_t>(j)] += snp[static_cast<std::size_t>(j)];
  return snpconf;
}

// The SNPs judged on the share of the P pairs that conflict at them: at
// level 3 a SNP in use whose share reaches excl_thr_snp gets flag 5.
// Returns them, in order.
std::vector<i64> judge_snps(const Check& ck, const std::vector<std::int64_t>& snpconf, std::int64_t P) {
  const State& s = ck.s;
  const std::string t = "    Total number of effective SNP: " + std::to_string(snps_in_use(ck.flags));
  fmt::line("");
  fmt::line(t);
  ck.gc.write_line(t);
  fmt::line("    Total number of parent-progeny evaluations: " + std::to_string(P));
  std::vector<i64> removed;
  for (i64 j = 1; j <= s.nsnp; ++j) {
    const std::int64_t c = snpconf[static_cast<std::size_t>(j - 1)];
    if (c <= 0) continue;
    const float share = static_cast<float>(c) / static_cast<float>(P);
    if (static_cast<double>(share) >= s.excl_thr_snp && ck.level == 3 && ck.flags(j) == 0) {
      ck.flags(j) = 5;
      removed.push_back(j);
    }
  }
  return removed;
}

// The conflicts at the removed SNPs taken off the pair counts (counted
// again on the same trios, before the SNPs' columns become missing).
void uncount_snps(const TrioShare& ts, const std::vector<i64>& removed, std::vector<std::int64_t>& pairconf) {
  const i64 nsnp = state().nsnp;
  std::vector<u64> gone(static_cast<std::size_t>((nsnp + 63) / 64), 0);
  for (i64 j : removed) gone[static_cast<std::size_t>((j - 1) / 64)] |= u64{1} << ((j - 1) % 64);
  std::vector<std::int64_t> less(pairconf.size(), 0);
  ts.run([&](int, std::size_t t0, std::size_t t1) {
    count_trios(ts.trios, t0, t1, nsnp, gone.data(), nullptr, less.data());
  });
  for (std::size_t p = 0; p < pairconf.size(); ++p) pairconf[p] -= less[p];
}

// Every pair compared once, here: per SNP over all pairs, and per pair over
// the SNPs still in use after this stage, for the animal stage. With fewer
// pairs than numparprogev no SNP is judged.
StagePairs snp_stage(const Check& ck) {
  fmt::line("");
  fmt::line(" Checking SNPs for Mendelian conflicts");
  StagePairs sp;
  const TrioShare ts(list_trios(ck, sp.pairs));
  sp.conflicts.assign(sp.pairs.size(), 0);
  const std::vector<std::int64_t> snpconf =
      count_conflicts(ts, kept_mask(ck.flags, (ck.s.nsnp + 63) / 64), sp.conflicts);
  const std::int64_t P = static_cast<std::int64_t>(sp.pairs.size());
  if (P < ck.s.numparprogev) {
    fmt::line("    SNPs not masked, low # parent-progeny evaluations: " + std::to_string(P));
    return sp;
  }
  const std::vector<i64> removed = judge_snps(ck, snpconf, P);
  if (!removed.empty()) uncount_snps(ts, removed, sp.conflicts);
  remove_snp_columns(removed);
  fmt::line("    Number of SNPs with Mendelian conflicts: " + std::to_string(removed.size()));
  return sp;
}

// ------------------------------------------------------------ animal stage

// A pair as the animal stage judges it: progeny `animal` (genotyped row
// `row`), its parent (role 2 sire, 3 dam; genotyped row parent_row), the
// conflicts n at the SNPs in use and their share q.
struct Pair {
  i64 animal;
  int role;
  int parent;
  i64 row, parent_row;
  std::int64_t n;
  float q;
};

// Per genotyped row: conflicts (_c) and pairs evaluated (_n) as sire, as
// dam and as progeny.
struct Tally {
  std::int64_t sire_c = 0, sire_n = 0, dam_c = 0, dam_n = 0, prog_c = 0, prog_n = 0;
};

// What the animal stage finds: the conflicting pairs, and the tallies of
// the genotyped rows ([0] unused).
struct AnimalTallies {
  std::int64_t conflicts = 0;
  std::vector<Tally> rows;
};

// The conflicts of the animal stage's pairs, taken from the SNP stage. The
// animal stage meets its pairs in the same order, and each was a pair of
// the SNP stage (animals only leave), so a cursor moving forward finds it;
// were one not found, it would be counted here over the SNPs in use.
class PairConflicts {
 public:
  explicit PairConflicts(const StagePairs& sp) : sp_(sp) {}
  std::int64_t of(i64 animal, int role, i64 r, i64 pr, const SnpFlags& flags) {
    const std::size_t from = cursor_, end = sp_.pairs.size();
    while (cursor_ < end && !(sp_.pairs[cursor_].animal == animal && sp_.pairs[cursor_].role == role)) ++cursor_;
    if (cursor_ < end) return sp_.conflicts[cursor_];
    cursor_ = from;
    const i64 nsnp = state().nsnp;
    const std::vector<u64> keep = kept_mask(flags, (nsnp + 63) / 64);
    std::vector<std::uint8_t> ra, rb;
    const Trio one{row_codes(r, ra), {row_codes(pr, rb), nullptr}, {0, 0}, {r, pr, 0}};
    std::int64_t n = 0;
    trio_counts(&one, 0, 1, nsnp, keep.data(), nullptr, &n);
    return n;
  }

 private:
  const StagePairs& sp_;
  std::size_t cursor_ = 0;
};

// The line of a pair in "Gen_conflicts_all".
std::string all_pairs_line(const Pair& p, bool conflict) {
  if constexpr (release_105) {
    return pair_line_r105(p.role, p.animal, p.parent, p.n, p.q);
  } else {
    std::string t = p.role == 2 ? "Animal - Sire " : "Animal - Dam  ";
    if (state().lorigid)
      t += pad_left(orig(static_cast<int>(p.animal)), 20) + " " + pad_left(orig(p.parent), 20) + " ";
    else
      t += fmt::ifield(p.animal, 10) + fmt::ifield(p.parent, 10);
    return t + fmt::ifield(p.n, 10) + fmt::fixed(static_cast<double>(p.q), 10, 4) + " " +
           (conflict ? "No_Match  " : "Match     ");
  }
}

// A pair judged: a share above excl_thr is a conflict. The pair is counted
// in the tallies of both rows and listed in "Gen_conflicts_all" when asked;
// a conflict goes to "Gen_conflicts" and, at level 3, removes the progeny,
// or at level 2 starts the search for a fitting parent.
void judge_pair(const Check& ck, const Pair& p, const Packed& packed, AnimalTallies& out) {
  const State& s = ck.s;
  Tally& tp = out.rows[static_cast<std::size_t>(p.parent_row)];
  Tally& tr = out.rows[static_cast<std::size_t>(p.row)];
  (p.role == 2 ? tp.sire_n : tp.dam_n) += 1;
  tr.prog_n += 1;
  const bool conflict = static_cast<double>(p.q) > s.excl_thr;
  if (s.loutallparentprog) units::unit(units::unit_conflicts_all).write_line(all_pairs_line(p, conflict));
  if (!conflict) return;
  ++out.conflicts;
  (p.role == 2 ? tp.sire_c : tp.dam_c) += 1;
  tr.prog_c += 1;
  if (ck.level == 3) ck.s.flaggen(p.row) = 2;
  if (ck.level == 2) findparent(static_cast<int>(p.animal), ck.flags, p.role, &packed);
  ck.gc.write_line(std::string(p.role == 2 ? "Animal - Sire Conflict" : "Animal - Dam Conflict ") +
                   fmt::ifield(p.animal, 10) + fmt::ifield(p.parent, 10) + fmt::ifield(p.n, 10) +
                   fmt::fixed(static_cast<double>(p.q), 10, 4));
}

// Every pair of a progeny and a parent that both take part at that moment,
// in the order of the animals, sire before dam, judged on its conflicts at
// the SNPs in use divided by the total number of SNPs (whichsnpdiv 2) or
// by the number in use.
AnimalTallies animal_stage(const Check& ck, const StagePairs& sp) {
  const State& s = ck.s;
  fmt::line("");
  fmt::line(" Checking Animals for Mendelian conflicts");
  const std::int64_t E = snps_in_use(ck.flags);
  const std::string t = "    Total number of effective SNP for checks on Animals: " + std::to_string(E);
  fmt::line("");
  fmt::line(t);
  ck.gc.write_line(t);
  const float D = s.whichsnpdiv == 2 ? static_cast<float>(s.nsnp) : static_cast<float>(E);
  // The parent search compares with every genotyped animal: packed once.
  const Packed packed = ck.level == 2 ? pack_all_rows() : Packed{};
  AnimalTallies out;
  out.rows.resize(static_cast<std::size_t>(s.ngen) + 1);
  PairConflicts conflicts(sp);
  for (i64 i = 1; i <= ck.nanim; ++i) {
    const i64 r = s.ped(i, 4);
    if (r == 0 || !ck.has_parent(i) || s.flaggen(r) > 0) continue;
    for (int c = 2; c <= 3; ++c) {
      const int parent = s.ped(i, c);
      const i64 pr = ck.row_of(parent);
      if (!ck.active(pr)) continue;
      const std::int64_t n = conflicts.of(i, c, r, pr, ck.flags);
      judge_pair(ck, {i, c, parent, r, pr, n, static_cast<float>(n) / D}, packed, out);
    }
  }
  return out;
}

// ------------------------------------------------------------ summary

// The box that closes the report of a level (none above 3).
std::vector<std::string> level_box(int level) {
  if (level == 1)
    return {std::string(63, '*'), "** OPTION 1 - Conflicts were only detected - No changes !!!! **",
            std::string(63, '*')};
  if (level == 2)
    return {std::string(50, '*'), "** OPTION 2 - Detect and search for parent      **",
            "**            not implemented - No changes !!!! **", std::string(50, '*')};
  if (level == 3)
    return {std::string(64, '*'), "** OPTION 3 - ALL PROGENY with conflicts will be removed !!!! **",
            "**            Use OPTION 1 for detect only !!                 **", std::string(64, '*')};
  return {};
}

// When pairs conflict: their number, the tallies of every genotyped row in
// a conflict (in "Gen_conflicts"), where the reports are, and the box of
// the level.
void report_summary(const Check& ck, const AnimalTallies& at) {
  const State& s = ck.s;
  if (at.conflicts <= 0) return;
  const std::string C = std::to_string(at.conflicts);
  fmt::line("");
  fmt::line("    Parent-Progeny Mendelian Conflicts present for " + C + " animals");
  ck.gc.write_line("");
  ck.gc.write_line("   Parent-Progeny Mendelian Conflicts present for " + C + " animals");
  ck.gc.write_line(" ");
  std::string title;
  for (const char* h : {"#_Gen", "Quenr_Id", "#_sire", "tot_#_sire", "#_dam", "tot_#_dam", "#_ind", "tot_#_ind"})
    title += pad_left(h, 12);
  ck.gc.write_line(title);
  for (i64 g = 1; g <= s.ngen; ++g) {
    const Tally& t = at.rows[static_cast<std::size_t>(g)];
    if (t.sire_c + t.dam_c + t.prog_c == 0) continue;
    std::string l;
    for (std::int64_t v : {static_cast<std::int64_t>(g), static_cast<std::int64_t>(s.genid(g)), t.sire_c, t.sire_n,
                           t.dam_c, t.dam_n, t.prog_c, t.prog_n})
      l += fmt::ifield(v, 12);
    ck.gc.write_line(l);
  }
  say("   Output stored in ", "\"Gen_conflicts\"");
  if (s.loutallparentprog) say("   Output stored in ", "\"Gen_conflicts_all\"");
  const std::vector<std::string> box = level_box(ck.level);
  if (!box.empty()) {
    say(" ");
    for (const std::string& b : box) say(b);
  }
}

}  // namespace

void check_parent_progeny_conflict(int level, SnpFlags& flags) {
  const Check ck{state(), level, flags, open_reports(level)};
  report_counts(ck);
  set_flg_sex_chr(flags, 's');
  const StagePairs pairs = snp_stage(ck);
  const AnimalTallies tallies = animal_stage(ck, pairs);
  report_summary(ck, tallies);
  close_reports(ck);
}

}  // namespace genomic
