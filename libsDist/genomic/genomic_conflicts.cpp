// Parent-progeny Mendelian conflicts (a parent and its offspring can never
// be opposite homozygotes) and the search for a fitting parent. Real values
// are compared as the genotypes nearest them (genotype_call), a row at a
// time.
//
// A pair is compared straight on the byte codes, 64 at a time into a bit
// mask (AVX-512 where runtime::wide_vectors() says the processor has it,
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

#include "frame/bigblock.h"
#include "frame/runtime.h"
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
// runtime::wide_vectors().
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
  if (runtime::wide_vectors()) return wide::pack_row(c, n, o);
#endif
  base::pack_row(c, n, o);
}

void trio_counts(const Trio* trios, std::size_t t0, std::size_t t1, i64 n, const u64* keep, std::uint32_t* snp,
                 std::int64_t* count) {
#ifdef SDIST_WIDE_KERNELS
  if (runtime::wide_vectors()) return wide::trio_counts(trios, t0, t1, n, keep, snp, count);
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
    std::vector<char> all(static_cast<std::size_t>(s.ngen) + 1, 1);
    all[0] = 0;
    own = pack_rows(all);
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
  runtime::Unit& u = runtime::unit(runtime::unit_ostervand);
  std::int64_t K = 0;
  for (std::int8_t f : flags) K += f == 0;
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

void check_parent_progeny_conflict(int level, SnpFlags& flags) {
  State& s = state();
  const i64 nanim = s.ped.rows();
  const i64 ngen = s.ngen;
  auto row_of = [&](int a) -> i64 { return a >= 1 && a <= nanim ? s.ped(a, 4) : 0; };
  auto active = [&](i64 row) { return row != 0 && s.flaggen(row) <= 0; };

  runtime::Unit& gc = runtime::open_unit(runtime::unit_conflicts, "Gen_conflicts", "w");
  if (s.loutallparentprog) runtime::open_unit(runtime::unit_conflicts_all, "Gen_conflicts_all", "w");
  if (level == 2 && !release_105) runtime::open_unit(runtime::unit_ostervand, "Ostervand", "w");

  // 2-4: animals and pairs.
  std::int64_t eff = 0, nsire = 0, ndam = 0, ntrio = 0;
  for (i64 i = 1; i <= nanim; ++i) {
    const i64 r = s.ped(i, 4);
    if (!active(r)) continue;
    ++eff;
    const i64 rs = row_of(s.ped(i, 2)), rd = row_of(s.ped(i, 3));
    const bool ps = rs != 0 && s.flaggen(rs) == 0, pd = rd != 0 && s.flaggen(rd) == 0;
    nsire += ps;
    ndam += pd;
    ntrio += ps && pd;
  }
  const std::string totals = "    Total animals: " + std::to_string(nanim) + " - Genotyped animals: " +
                             std::to_string(ngen) + " - Effective: " + std::to_string(eff);
  fmt::line("");
  fmt::line(" Quality Control - Check Parent-Progeny Mendelian conflicts");
  fmt::line("");
  fmt::line(totals);
  gc.write_line(" Quality Control - Check Parent-Progeny Mendelian  conflicts");
  gc.write_line("");
  gc.write_line(totals);
  const std::string l1 = "Number of Individual - Sire pairs: " + std::to_string(nsire);
  const std::string l2 = "Number of Individual - Dams pairs: " + std::to_string(ndam);
  const std::string l3 = "Number of Individual - Sire - Dam trios: " + std::to_string(ntrio);
  fmt::line("");
  for (const std::string* t : {&l1, &l2, &l3}) fmt::line("    " + *t);
  gc.write_line("");
  for (const std::string* t : {&l1, &l2, &l3}) gc.write_line(*t);

  set_flg_sex_chr(flags, 's');

  auto has_parent = [&](i64 i) { return row_of(s.ped(i, 2)) != 0 || row_of(s.ped(i, 3)) != 0; };
  const i64 nsnp = s.nsnp;
  // Rows of byte codes held whole; for real values count_trios makes them.
  auto codes_of = [&](i64 row) -> const std::uint8_t* { return s.lrealsnp ? nullptr : s.codes.col(row); };

  // 6-9: SNP stage. Every pair is compared once, here: per SNP over all
  // pairs, and per pair over the SNPs still in use after this stage, for the
  // animal stage. A progeny's row is compared with both parents' rows while
  // it is in cache; the progenies are shared among threads, each with its
  // own per-SNP counters (integer counts, so the sums do not depend on the
  // threads). Nothing is copied or packed: a large new array costs more in
  // first-touch page faults than the comparisons themselves.
  fmt::line("");
  fmt::line(" Checking SNPs for Mendelian conflicts");
  struct PairId {
    i64 animal;
    int role;  // 2 sire, 3 dam
  };
  std::vector<PairId> pairs;
  std::vector<Trio> trios;
  for (i64 i = 1; i <= nanim; ++i) {
    const i64 r = s.ped(i, 4);
    if (!active(r) || !has_parent(i)) continue;
    Trio t{codes_of(r), {nullptr, nullptr}, {0, 0}, {r, 0, 0}};
    for (int c = 2; c <= 3; ++c) {
      const i64 pr = row_of(s.ped(i, c));
      if (!active(pr)) continue;
      t.parent[c - 2] = codes_of(pr);
      t.row[c - 1] = pr;
      t.pair[c - 2] = static_cast<std::uint32_t>(pairs.size());
      pairs.push_back({i, c});
    }
    if (t.row[1] != 0 || t.row[2] != 0) trios.push_back(t);
  }
  const std::int64_t P = static_cast<std::int64_t>(pairs.size());
  // The parent search compares with every genotyped animal: packed once.
  Packed packed;
  if (level == 2) {
    std::vector<char> all(static_cast<std::size_t>(ngen) + 1, 1);
    all[0] = 0;
    packed = pack_rows(all);
  }
  const i64 words = (nsnp + 63) / 64;
  const std::vector<u64> keepw = kept_mask(flags, words);
  std::vector<std::int64_t> snpconf(static_cast<std::size_t>(nsnp), 0);
  std::vector<std::int64_t> pairconf(pairs.size(), 0);
  const int nt = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(trios.size()) / 16, 1, qc_threads()));
  auto range_of = [&](int t, std::size_t& t0, std::size_t& t1) {
    t0 = trios.size() * static_cast<std::size_t>(t) / static_cast<std::size_t>(nt);
    t1 = trios.size() * (static_cast<std::size_t>(t) + 1) / static_cast<std::size_t>(nt);
  };
  {
    std::vector<std::vector<std::uint32_t>> part(static_cast<std::size_t>(nt));
    run_threads(nt, [&](int t) {
      std::vector<std::uint32_t>& snp = part[static_cast<std::size_t>(t)];
      snp.assign(static_cast<std::size_t>(nsnp), 0);
      std::size_t t0 = 0, t1 = 0;
      range_of(t, t0, t1);
      count_trios(trios, t0, t1, nsnp, keepw.data(), snp.data(), pairconf.data());
    });
    for (const std::vector<std::uint32_t>& snp : part)
      for (i64 j = 0; j < nsnp; ++j) snpconf[static_cast<std::size_t>(j)] += snp[static_cast<std::size_t>(j)];
  }
  if (P < s.numparprogev) {
    fmt::line("    SNPs not masked, low # parent-progeny evaluations: " + std::to_string(P));
  } else {
    std::int64_t e0 = 0;
    for (std::int8_t f : flags) e0 += f == 0;
    const std::string t = "    Total number of effective SNP: " + std::to_string(e0);
    fmt::line("");
    fmt::line(t);
    gc.write_line(t);
    fmt::line("    Total number of parent-progeny evaluations: " + std::to_string(P));
    std::vector<i64> removed;
    for (i64 j = 1; j <= s.nsnp; ++j) {
      const std::int64_t c = snpconf[static_cast<std::size_t>(j - 1)];
      if (c <= 0) continue;
      const float share = static_cast<float>(c) / static_cast<float>(P);
      if (static_cast<double>(share) >= s.excl_thr_snp && level == 3 && flags(j) == 0) {
        flags(j) = 5;
        removed.push_back(j);
      }
    }
    if (!removed.empty()) {
      // The conflicts at the removed SNPs come off the pair counts (counted
      // before their columns become missing).
      std::vector<u64> gone(static_cast<std::size_t>(words), 0);
      for (i64 j : removed) gone[static_cast<std::size_t>((j - 1) / 64)] |= u64{1} << ((j - 1) % 64);
      std::vector<std::int64_t> less(pairs.size(), 0);
      run_threads(nt, [&](int th) {
        std::size_t t0 = 0, t1 = 0;
        range_of(th, t0, t1);
        count_trios(trios, t0, t1, nsnp, gone.data(), nullptr, less.data());
      });
      for (std::size_t p = 0; p < pairs.size(); ++p) pairconf[p] -= less[p];
    }
    remove_snp_columns(removed);
    fmt::line("    Number of SNPs with Mendelian conflicts: " + std::to_string(removed.size()));
  }

  // 10-14: animal stage.
  fmt::line("");
  fmt::line(" Checking Animals for Mendelian conflicts");
  std::int64_t E = 0;
  for (std::int8_t f : flags) E += f == 0;
  {
    const std::string t = "    Total number of effective SNP for checks on Animals: " + std::to_string(E);
    fmt::line("");
    fmt::line(t);
    gc.write_line(t);
  }
  const float D = s.whichsnpdiv == 2 ? static_cast<float>(s.nsnp) : static_cast<float>(E);
  struct Tally {
    std::int64_t sire_c = 0, sire_n = 0, dam_c = 0, dam_n = 0, prog_c = 0, prog_n = 0;
  };
  std::vector<Tally> tally(static_cast<std::size_t>(ngen) + 1);
  std::int64_t C = 0;
  std::size_t cursor = 0;  // the pairs of the animal stage come in the same order
  for (i64 i = 1; i <= nanim; ++i) {
    const i64 r = s.ped(i, 4);
    if (r == 0 || !has_parent(i) || s.flaggen(r) > 0) continue;
    for (int c = 2; c <= 3; ++c) {
      const int parent = s.ped(i, c);
      const i64 pr = row_of(parent);
      if (!active(pr)) continue;
      // A pair here was a pair of the SNP stage (animals only leave), so it
      // is found; were it not, it is counted here.
      const std::size_t from = cursor;
      while (cursor < pairs.size() && !(pairs[cursor].animal == i && pairs[cursor].role == c)) ++cursor;
      std::int64_t n = 0;
      if (cursor < pairs.size()) {
        n = pairconf[cursor];
      } else {
        const std::vector<u64> keep = kept_mask(flags, words);
        std::vector<std::uint8_t> ra, rb;
        const Trio one{row_codes(r, ra), {row_codes(pr, rb), nullptr}, {0, 0}, {r, pr, 0}};
        trio_counts(&one, 0, 1, nsnp, keep.data(), nullptr, &n);
        cursor = from;
      }
      const float q = static_cast<float>(n) / D;
      Tally& tp = tally[static_cast<std::size_t>(pr)];
      Tally& tr = tally[static_cast<std::size_t>(r)];
      (c == 2 ? tp.sire_n : tp.dam_n) += 1;
      tr.prog_n += 1;
      const bool conflict = static_cast<double>(q) > s.excl_thr;
      if constexpr (release_105) {
        if (s.loutallparentprog)
          runtime::unit(runtime::unit_conflicts_all).write_line(pair_line_r105(c, i, parent, n, q));
      } else if (s.loutallparentprog) {
        std::string t = c == 2 ? "Animal - Sire " : "Animal - Dam  ";
        if (s.lorigid)
          t += pad_left(orig(static_cast<int>(i)), 20) + " " + pad_left(orig(parent), 20) + " ";
        else
          t += fmt::ifield(i, 10) + fmt::ifield(parent, 10);
        t += fmt::ifield(n, 10) + fmt::fixed(static_cast<double>(q), 10, 4) + " " +
             (conflict ? "No_Match  " : "Match     ");
        runtime::unit(runtime::unit_conflicts_all).write_line(t);
      }
      if (!conflict) continue;
      ++C;
      (c == 2 ? tp.sire_c : tp.dam_c) += 1;
      tr.prog_c += 1;
      if (level == 3) s.flaggen(r) = 2;
      if (level == 2) findparent(static_cast<int>(i), flags, c, &packed);
      gc.write_line(std::string(c == 2 ? "Animal - Sire Conflict" : "Animal - Dam Conflict ") + fmt::ifield(i, 10) +
                    fmt::ifield(parent, 10) + fmt::ifield(n, 10) + fmt::fixed(static_cast<double>(q), 10, 4));
    }
  }

  // 15: summary.
  if (C > 0) {
    fmt::line("");
    fmt::line("    Parent-Progeny Mendelian Conflicts present for " + std::to_string(C) + " animals");
    gc.write_line("");
    gc.write_line("   Parent-Progeny Mendelian Conflicts present for " + std::to_string(C) + " animals");
    gc.write_line(" ");
    std::string title;
    for (const char* h : {"#_Gen", "Quenr_Id", "#_sire", "tot_#_sire", "#_dam", "tot_#_dam", "#_ind", "tot_#_ind"})
      title += pad_left(h, 12);
    gc.write_line(title);
    for (i64 g = 1; g <= ngen; ++g) {
      const Tally& t = tally[static_cast<std::size_t>(g)];
      if (t.sire_c + t.dam_c + t.prog_c == 0) continue;
      std::string l;
      for (std::int64_t v : {static_cast<std::int64_t>(g), static_cast<std::int64_t>(s.genid(g)), t.sire_c, t.sire_n,
                             t.dam_c, t.dam_n, t.prog_c, t.prog_n})
        l += fmt::ifield(v, 12);
      gc.write_line(l);
    }
    say("   Output stored in ", "\"Gen_conflicts\"");
    if (s.loutallparentprog) say("   Output stored in ", "\"Gen_conflicts_all\"");
    std::vector<std::string> box;
    if (level == 1)
      box = {std::string(63, '*'), "** OPTION 1 - Conflicts were only detected - No changes !!!! **", std::string(63, '*')};
    else if (level == 2)
      box = {std::string(50, '*'), "** OPTION 2 - Detect and search for parent      **",
             "**            not implemented - No changes !!!! **", std::string(50, '*')};
    else if (level == 3)
      box = {std::string(64, '*'), "** OPTION 3 - ALL PROGENY with conflicts will be removed !!!! **",
             "**            Use OPTION 1 for detect only !!                 **", std::string(64, '*')};
    if (!box.empty()) {
      say(" ");
      for (const std::string& b : box) say(b);
    }
  }

  // 16: close the reports, unmask.
  runtime::close_unit(runtime::unit_conflicts);
  if (s.loutallparentprog) runtime::close_unit(runtime::unit_conflicts_all);
  if (level == 2 && !release_105) runtime::close_unit(runtime::unit_ostervand);
  set_flg_sex_chr(flags, 'u');
}

}  // namespace genomic
