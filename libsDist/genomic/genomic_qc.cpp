// Genotype quality control: exclusion, SNP call rate, minor-allele
// frequency, monomorphic SNPs, high correlation, Hardy-Weinberg, animal
// call rate and parent-progeny conflicts in this fixed order, the recount
// after cleaning and the cleaned copies of the genotype, cross-reference and
// map files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "genotypes/genotypes.h"
#include "frame/outfile.h"
#include "genomic/genomic_input.h"
#include "genomic/genomic_qc.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "frame/units.h"

namespace genomic {

namespace {

std::string minimal(std::int64_t v) { return std::to_string(v); }

using v64 = std::uint8_t __attribute__((vector_size(64)));

// Number of present codes of one animal over the kept SNPs (keep[j] 0xFF
// for a kept SNP, 0 otherwise): byte lanes of 64 SNPs, summed before they
// can wrap. Built plain and wide (machine.h).
[[gnu::always_inline]] inline std::int64_t kept_present_body(const std::uint8_t* c, const std::uint8_t* keep, i64 n,
                                                             std::uint8_t miss) {
  std::int64_t total = 0;
  i64 k = 0;
  while (k + 64 <= n) {
    v64 acc{};
    const i64 end = std::min(n - 63, k + 64 * 255);
    for (; k < end; k += 64) {
      v64 x, m;
      std::memcpy(&x, c + k, 64);
      std::memcpy(&m, keep + k, 64);
      acc += reinterpret_cast<v64>(x != miss) & m & 1;
    }
    for (int t = 0; t < 64; ++t) total += acc[t];
  }
  for (; k < n; ++k) total += (c[k] != miss && keep[k]) ? 1 : 0;
  return total;
}

// The values of x[0, n) that are not the missing value where keep[j] is not
// 0. Left to the compiler's vectoriser, plain and wide.
[[gnu::always_inline]] inline SDIST_VECTORISE std::int64_t kept_values_body(const double* __restrict x,
                                                                            const std::uint8_t* __restrict keep,
                                                                            i64 n, double miss) {
  std::int64_t total = 0;
  for (i64 j = 0; j < n; ++j) total += (x[j] != miss) & (keep[j] != 0);
  return total;
}

namespace base {
std::int64_t kept_present(const std::uint8_t* c, const std::uint8_t* keep, i64 n, std::uint8_t miss) {
  return kept_present_body(c, keep, n, miss);
}
SDIST_VECTORISE std::int64_t kept_values(const double* __restrict x, const std::uint8_t* __restrict keep, i64 n,
                                         double miss) {
  return kept_values_body(x, keep, n, miss);
}
}  // namespace base
#ifdef SDIST_WIDE_KERNELS
SDIST_WIDE_BEGIN
namespace wide {
std::int64_t kept_present(const std::uint8_t* c, const std::uint8_t* keep, i64 n, std::uint8_t miss) {
  return kept_present_body(c, keep, n, miss);
}
SDIST_VECTORISE std::int64_t kept_values(const double* __restrict x, const std::uint8_t* __restrict keep, i64 n,
                                         double miss) {
  return kept_values_body(x, keep, n, miss);
}
}  // namespace wide
SDIST_WIDE_END
#endif

std::int64_t kept_present(const std::uint8_t* c, const std::uint8_t* keep, i64 n, std::uint8_t miss) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::kept_present(c, keep, n, miss);
#endif
  return base::kept_present(c, keep, n, miss);
}
std::int64_t kept_values(const double* x, const std::uint8_t* keep, i64 n, double miss) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::kept_values(x, keep, n, miss);
#endif
  return base::kept_values(x, keep, n, miss);
}

// --------------------------------------------------------------- high correlation

// The codes of one SNP over all animals as three bit planes (codes 0, 1
// and 2), 64 animals to a word: word w of plane v at 3w + v. Built on
// demand by one strided walk over the animals, and kept.
class SnpPlanes {
 public:
  SnpPlanes() : words_((state().codes.cols() + 63) / 64) {}
  i64 words() const { return words_; }
  const std::uint64_t* of(i64 j) {
    auto it = cache_.find(j);
    if (it != cache_.end()) return it->second.data();
    const State& s = state();
    std::vector<std::uint64_t> p(static_cast<std::size_t>(3 * words_), 0);
    for (i64 g = 0; g < s.codes.cols(); ++g) {
      const std::uint8_t c = s.codes(j, g + 1);
      if (c <= 2) p[static_cast<std::size_t>(3 * (g / 64) + c)] |= std::uint64_t{1} << (g % 64);
    }
    return cache_.emplace(j, std::move(p)).first->second.data();
  }

 private:
  i64 words_;
  std::unordered_map<i64, std::vector<std::uint64_t>> cache_;
};

// True when some animal has a heterozygote at one SNP and a homozygote at
// the other (the pair carries different information); stops at the first
// such word.
bool disqualified(const std::uint64_t* x, const std::uint64_t* y, i64 words) {
  for (i64 w = 0; w < words; ++w, x += 3, y += 3)
    if ((x[1] & (y[0] | y[2])) | ((x[0] | x[2]) & y[1])) return true;
  return false;
}

void pair_counts(const std::uint64_t* x, const std::uint64_t* y, i64 words, std::int64_t cnt[3][3]) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) cnt[a][b] = 0;
  for (i64 w = 0; w < words; ++w, x += 3, y += 3)
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) cnt[a][b] += std::popcount(x[a] & y[b]);
}

// The pairs of SNPs of the high-correlation check as the byte codes give
// them. Built with the SNPs of the check in frequency order: the three
// planes of the first 64 animals of each, by which most pairs that carry
// different information are told at once (a heterozygote against a
// homozygote); the pairs left are checked over all animals.
class CodeSnps {
 public:
  explicit CodeSnps(const std::vector<i64>& byfreq) : first_(3 * byfreq.size(), 0) {
    const State& s = state();
    for (i64 g = 0; g < std::min<i64>(64, s.codes.cols()); ++g) {
      const std::uint8_t* col = s.codes.col(g + 1);
      for (std::size_t k = 0; k < byfreq.size(); ++k) {
        const std::uint8_t c = col[byfreq[k] - 1];
        if (c <= 2) first_[3 * k + c] |= std::uint64_t{1} << g;
      }
    }
  }
  // The SNPs of ranks a and b differ in the first animals.
  bool first_differ(std::size_t a, std::size_t b) const {
    const std::uint64_t* x = first_.data() + 3 * a;
    const std::uint64_t* f = first_.data() + 3 * b;
    return ((x[1] & (f[0] | f[2])) | ((x[0] | x[2]) & f[1])) != 0;
  }
  // False when SNPs i and j carry different information; else the table of
  // their codes and whether they lie on one diagonal (the same genotypes,
  // or the same counted by the other allele).
  bool pair(i64 i, i64 j, std::int64_t c[3][3], bool& same) {
    const std::uint64_t* xa = planes_.of(i);
    const std::uint64_t* ya = planes_.of(j);
    if (disqualified(xa, ya, planes_.words())) return false;
    pair_counts(xa, ya, planes_.words(), c);
    std::int64_t n = 0;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) n += c[a][b];
    same = c[0][0] + c[1][1] + c[2][2] == n || c[0][2] + c[1][1] + c[2][0] == n;
    return true;
  }

 private:
  std::vector<std::uint64_t> first_;
  SnpPlanes planes_;
};

// The same pairs for real values. Two SNPs carry the same information when
// every animal that has both has the same value at both, or values that add
// up to 2 (the same dosage counted by the other allele); a pair where every
// animal is one or the other, but not all alike, is the "CHECK" case. The
// values are compared in hundredths, the precision of the file, so that a
// value and 2 minus it are told exactly. For whole values these are the
// tests of the codes: an animal |x - 1| apart at the two SNPs is a
// heterozygote against a homozygote. The table counts the genotypes nearest
// the values (genotype_call).
class ValueSnps {
 public:
  explicit ValueSnps(const std::vector<i64>& byfreq)
      : miss_(state().missingsnp), first_(64 * byfreq.size(), kNone) {
    const State& s = state();
    for (i64 g = 0; g < std::min<i64>(64, s.m.cols()); ++g) {
      const double* col = s.m.col(g + 1);
      for (std::size_t k = 0; k < byfreq.size(); ++k) {
        const int h = hundredths(col[byfreq[k] - 1]);
        if (h >= 0) first_[64 * k + static_cast<std::size_t>(g)] = static_cast<std::uint8_t>(std::abs(h - 100));
      }
    }
  }
  bool first_differ(std::size_t a, std::size_t b) const {
    const std::uint8_t* x = first_.data() + 64 * a;
    const std::uint8_t* y = first_.data() + 64 * b;
    unsigned differ = 0;
    for (int t = 0; t < 64; ++t) differ |= static_cast<unsigned>(x[t] != y[t] && x[t] != kNone && y[t] != kNone);
    return differ != 0;
  }
  bool pair(i64 i, i64 j, std::int64_t c[3][3], bool& same) {
    if (i != held_) {
      gather(i, xi_);
      held_ = i;
    }
    gather(j, xj_);
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) c[a][b] = 0;
    bool equal = true, opposite = true;
    for (std::size_t g = 0; g < xi_.size(); ++g) {
      const int a = xi_[g], b = xj_[g];
      if (a < 0 || b < 0) continue;
      if (std::abs(a - 100) != std::abs(b - 100)) return false;
      equal = equal && a == b;
      opposite = opposite && a + b == 200;
      ++c[call(a)][call(b)];
    }
    same = equal || opposite;
    return true;
  }

 private:
  static constexpr std::uint8_t kNone = 255;
  // Hundredths of a value, -1 for the missing value.
  int hundredths(double x) const { return x == miss_ ? -1 : static_cast<int>(std::lround(x * 100.0)); }
  static int call(int h) { return h < 50 ? 0 : (h > 150 ? 2 : 1); }
  // The hundredths of SNP j over all animals (a strided walk).
  void gather(i64 j, std::vector<std::int16_t>& out) const {
    const State& s = state();
    out.resize(static_cast<std::size_t>(s.m.cols()));
    for (i64 g = 1; g <= s.m.cols(); ++g) out[static_cast<std::size_t>(g - 1)] = static_cast<std::int16_t>(hundredths(s.m(j, g)));
  }

  double miss_;
  std::vector<std::uint8_t> first_;  // |hundredths - 100| of the first 64 animals, 64 per SNP
  i64 held_ = 0;                     // the SNP whose values xi_ holds
  std::vector<std::int16_t> xi_, xj_;
};

// The pairs of the active SNPs (flag 0) in order of the first SNP, then of
// the second: each pair of close frequencies that carries the same
// information is written to the report, its second SNP flagged 7 and
// listed in removed when the genotypes lie on one diagonal.
template <class Snps>
void high_corr_pairs(const Vec<double>& freq, SnpFlags& flags, const std::vector<i64>& active, double thr,
                     units::Unit& u, std::vector<i64>& removed) {
  std::vector<i64> byfreq(active);
  std::sort(byfreq.begin(), byfreq.end(), [&](i64 a, i64 b) {
    return freq(a) < freq(b) || (freq(a) == freq(b) && a < b);
  });
  std::vector<double> fsorted(byfreq.size());
  for (std::size_t k = 0; k < byfreq.size(); ++k) fsorted[k] = freq(byfreq[k]);
  std::vector<std::size_t> rank(static_cast<std::size_t>(state().nsnp) + 1, 0);
  for (std::size_t k = 0; k < byfreq.size(); ++k) rank[static_cast<std::size_t>(byfreq[k])] = k;
  // The candidates of a SNP are a contiguous run in frequency order.
  Snps snps(byfreq);
  struct Hit {
    i64 j;
    std::string text;
  };
  std::vector<Hit> hits;
  for (i64 i : active) {
    if (flags(i) != 0) continue;
    const double fi = freq(i);
    // Candidates: frequencies within the window (a slightly wider range is
    // searched; the strict tests decide).
    const double slack = 1e-9 + thr * 1e-9;
    auto lo = std::lower_bound(fsorted.begin(), fsorted.end(), fi - thr - slack);
    auto hi = std::upper_bound(fsorted.begin(), fsorted.end(), fi + thr + slack);
    const std::size_t ri = rank[static_cast<std::size_t>(i)];
    hits.clear();
    for (auto it = lo; it != hi; ++it) {
      const std::size_t k = static_cast<std::size_t>(it - fsorted.begin());
      if (snps.first_differ(ri, k)) continue;
      const i64 j = byfreq[k];
      if (j <= i || flags(j) != 0) continue;
      const double fj = freq(j);
      if (!(fi > fj - thr && fi < fj + thr)) continue;
      std::int64_t c[3][3];
      bool same = false;
      if (!snps.pair(i, j, c, same)) continue;
      std::int64_t n = 0;
      for (auto& row : c)
        for (std::int64_t v : row) n += v;
      std::string t = same ? "SNPs HIGH Correlation i,j,n allele freqs"
                           : "SNPs HIGH Correlation i,j,n allele freqs - CHECK";
      t += fmt::ifield(i, 10) + fmt::ifield(j, 10) + fmt::ifield(n, 10) + fmt::fixed(fi, 10, 5) +
           fmt::fixed(fj, 10, 5) + "\n";
      for (int a = 0; a < 3; ++a) t += free_line(c[a][0], c[a][1], c[a][2]) + "\n";
      hits.push_back({j, std::move(t)});
      if (same) {
        flags(j) = 7;
        removed.push_back(j);
      }
    }
    // Pairs of one first SNP go to the file in the order of the second.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.j < b.j; });
    for (const Hit& h : hits) u.write(h.text);
  }
}

// --------------------------------------------------------------- cleaned files

// A value of the genotype file (0 to 2, or the missing code 5: one digit
// before the point) in a field of width w (at least 4) with two decimals,
// right-aligned; returns the end of the field.
char* put_value(char* p, double x, i64 w) {
  const long h = std::lround(x * 100.0);
  std::memset(p, ' ', static_cast<std::size_t>(w - 4));
  p += w - 4;
  p[0] = static_cast<char>('0' + h / 100);
  p[1] = '.';
  p[2] = static_cast<char>('0' + h / 10 % 10);
  p[3] = static_cast<char>('0' + h % 10);
  return p + 4;
}

void write_cleaned_files(const SnpFlags& flags) {
  State& s = state();
  const std::string n = fmt::trim(s.snpfile);
  if (s.lchrinfo) save_chrinfo(flags);

  {
    units::Unit& u = units::open_unit(units::unit_removed, n + "_SNPs_removed", "w");
    for (i64 j = 1; j <= s.nsnp; ++j)
      if (flags(j) != 0) u.write_line(free_line(j, static_cast<int>(flags(j)), flgcode(flags(j))));
    units::close_unit(units::unit_removed);
  }

  // Cleaned genotypes: the identifier field of each record as read (the
  // columns before the first marker in the layout that the reader found),
  // then the codes of the kept SNPs; for real values each kept value in the
  // layout of the file read, a field of its width with two decimals, so
  // that the cleaned file reads back as the file itself does. Record r is
  // the r-th line that is not blank, as the reading of the file took it.
  std::int64_t removed = 0;
  {
    const i64 width = s.lrealsnp ? s.snpwidth : 1;
    const i64 k = s.snpcol - 1;  // width of the identifier field
    genotypes::LineReader in(n, std::max<i64>(genotypes::LineReader::default_capacity, s.nsnp * width + 1024));
    outfile::OutFile clean(n + "_clean");
    units::Unit& rem = units::open_unit(units::unit_removed, n + "_Animals_removed", "w");
    std::vector<i64> kept;
    for (i64 j = 1; j <= s.nsnp; ++j)
      if (flags(j) == 0) kept.push_back(j - 1);
    std::string_view rec;
    for (i64 r = 1; r <= s.ngen && genotypes::next_record(in, rec); ++r) {
      if (s.flaggen(r) != 0) {
        rem.write_line(free_line("Animal removed", r, s.genid(r), s.flaggen(r)));
        ++removed;
        continue;
      }
      char* o = clean.reserve(static_cast<std::size_t>(k + width * static_cast<i64>(kept.size()) + 1));
      const i64 have = std::min<i64>(k, static_cast<i64>(rec.size()));
      std::memcpy(o, rec.data(), static_cast<std::size_t>(have));
      std::memset(o + have, ' ', static_cast<std::size_t>(k - have));
      char* p = o + k;
      if (s.lrealsnp) {
        const double* x = s.m.col(r);
        for (i64 j : kept) p = put_value(p, x[j], width);
      } else {
        const std::uint8_t* c = s.codes.col(r);
        for (i64 j : kept) *p++ = static_cast<char>('0' + c[j]);
      }
      *p++ = '\n';
      clean.add(static_cast<std::size_t>(p - o));
    }
    clean.close();
    units::close_unit(units::unit_removed);
  }

  // Cleaned cross-reference: animal number and the identifier word of the
  // kept animals. Blank lines are no records, as when the file was read.
  {
    genotypes::LineReader in(fmt::trim(s.snpfileid));
    units::Unit& u = units::open_unit(units::unit_removed, n + "_clean_XrefID", "w");
    std::string_view rec;
    for (i64 r = 1; r <= s.ngen && in.next(rec);) {
      if (genotypes::is_blank(rec, free_format_blanks)) continue;
      std::size_t b = rec.find_first_not_of(" \t,\r");
      if (b == std::string_view::npos) break;
      std::size_t e = rec.find_first_of(" \t,\r", b);
      std::string_view rest = e == std::string_view::npos ? std::string_view() : rec.substr(e);
      std::size_t wb = rest.find_first_not_of(" \t,\r");
      std::string word;
      if (wb != std::string_view::npos) {
        std::size_t we = rest.find_first_of(" \t,\r", wb);
        word = std::string(rest.substr(wb, we == std::string_view::npos ? std::string_view::npos : we - wb));
        if (word.size() > 50) word.resize(50);
      }
      if (s.flaggen(r) == 0) u.write_line(free_line(s.genid(r), word));
      ++r;
    }
    units::close_unit(units::unit_removed);
  }

  if (removed > 0) {
    fmt::line("");
    fmt::line(" Number of Animals to be excluded from analysis: " + minimal(removed));
    fmt::line("");
    fmt::line("    For calulations in the current analysis number");
    fmt::line("    of genotyped animals are the same but:");
    fmt::line("");
    fmt::line("       Diagonals of G and A22 are set to 1");
    fmt::line("       Off-Diagonals of G and A22 are set to 0");
    fmt::line("");
    fmt::line(" List of Animals removed in: \"" + n + "_Animals_removed\"");
  }
  fmt::line("");
  fmt::line(" List of SNPs removed in: \"" + n + "_SNPs_removed\"");
  fmt::line("");
  fmt::line(" Clean genotype file was created: \"" + n + "_clean\"");
  fmt::line("");
  fmt::line(" Cross reference ID file was created: \"" + n + "_clean_XrefID\"");
}

}  // namespace

// ---------------------------------------------------------------- high correlation

void high_corr(const Vec<double>& freq, SnpFlags& flags) {
  State& s = state();
  const i64 nsnp = s.nsnp;
  const double thr = s.thr_high_corr;
  fmt::line("");
  fmt::line(" Quality Control - High Correlations SNPs");
  units::Unit& u = units::open_unit(units::unit_highcorr, "high_correlated_snps", "w");

  // SNPs in the check (flag 0 now).
  std::vector<i64> active;
  for (i64 j = 1; j <= nsnp; ++j)
    if (flags(j) == 0) active.push_back(j);
  std::vector<i64> removed;
  if (thr > 0 && active.size() > 1) {
    if (s.lrealsnp)
      high_corr_pairs<ValueSnps>(freq, flags, active, thr, u, removed);
    else
      high_corr_pairs<CodeSnps>(freq, flags, active, thr, u, removed);
  }
  remove_snp_columns(removed);
  say("Quality Control - High Correlations SNPs - deleted: ", static_cast<std::int64_t>(removed.size()));
  units::close_unit(units::unit_highcorr);
}

// ---------------------------------------------------------------- Hardy-Weinberg

void hwe(const Vec<double>& freq, SnpFlags& flags, const std::vector<std::int64_t>* het) {
  State& s = state();
  SnpCodeCounts own;
  if (!het) {
    own = count_snp_codes(false);
    het = &own.n1;
  }
  set_flg_sex_chr(flags, 's');
  std::vector<i64> removed;
  std::int64_t toremove = 0;
  for (i64 j = 1; j <= s.nsnp; ++j) {
    const double p = freq(j);
    const std::int64_t h = (*het)[static_cast<std::size_t>(j - 1)];
    const double o = static_cast<double>(h) / static_cast<double>(s.ngen);
    const double e = 2.0 * p * (1.0 - p);
    if (std::abs(o - e) > s.thr_hwe && flags(j) == 0) {
      if (s.lhwe) {
        flags(j) = 6;
        removed.push_back(j);
      } else {
        ++toremove;
        fmt::line("SNP " + minimal(j) + " not in HWE " + fmt::fixed(p, 10, 5) + fmt::fixed(e, 10, 5) +
                    fmt::ifield(h, 10) + fmt::fixed(o, 10, 5));
      }
    }
  }
  set_flg_sex_chr(flags, 'u');
  remove_snp_columns(removed);
  if (s.lhwe) {
    fmt::line("");
    fmt::line(" Quality control - HWE SNPs removed: " + minimal(static_cast<std::int64_t>(removed.size())));
  }
  if (toremove >= 1) {
    fmt::line("");
    fmt::line(" Quality control - HWE SNPs should be REMOVED: " + minimal(toremove));
  }
}

// ---------------------------------------------------------------- the whole control

void qc_exclusion(precreate_locals& l) {
  State& s = state();
  const i64 nsnp = s.nsnp;
  SnpFlags& flags = l.flags;
  if (s.lchrinfo) read_chrinfo();
  flags.resize(nsnp, 0);
  if (s.lexcludechr) {
    exclude_chr(flags);
    // Excluded columns are all missing now: so are their counts.
    for (i64 j = 1; j <= nsnp; ++j)
      if (flags(j) == 4) l.counts.clear_snp(j - 1);
  }
}

void qc_snp_callrate(precreate_locals& l) {
  State& s = state();
  const i64 nsnp = s.nsnp;
  const i64 ngen = s.ngen;
  SnpFlags& flags = l.flags;
  if (s.callrate == 0) return;
  std::vector<i64> removed;
  std::int64_t count = 0;
  if (s.loutcallrate) units::open_unit(units::unit_callrate, "callrate", "w");
  for (i64 j = 1; j <= nsnp; ++j) {
    const std::int64_t miss = l.counts.nmiss[static_cast<std::size_t>(j - 1)];
    const float r = static_cast<float>(ngen - miss) / static_cast<float>(ngen);
    if (s.loutcallrate) units::unit(units::unit_callrate).write_line(free_line(j, r, miss, ngen));
    if (static_cast<double>(r) < s.callrate) {
      if (s.lcallrate && flags(j) == 0) {
        flags(j) = 1;
        removed.push_back(j);
      }
      ++count;
    }
  }
  if (s.loutcallrate) units::close_unit(units::unit_callrate);
  remove_snp_columns(removed);
  fmt::line("");
  const std::string head = " Quality Control - SNPs with Call Rate < callrate (" + fmt::fixed(s.callrate, 5, 2);
  if (s.lcallrate)
    fmt::line(head + ") will removed: " + minimal(count));
  else if (count >= 1)
    fmt::line(head + ") Exist - NOT REMOVED: " + minimal(count));
}

void qc_maf(precreate_locals& l) {
  State& s = state();
  SnpFlags& flags = l.flags;
  if (s.minfreq == 0) return;
  std::vector<i64> removed;
  std::int64_t count = 0;
  for (i64 j = 1; j <= s.nsnp; ++j) {
    const double f = l.pqc(j);
    if (f < s.minfreq || 1.0 - f < s.minfreq) {
      if (flags(j) == 0) {
        flags(j) = 2;
        removed.push_back(j);
      }
      ++count;
    }
  }
  remove_snp_columns(removed);
  fmt::line("");
  fmt::line(" Quality Control - SNPs with MAF < minfreq (" + fmt::fixed(s.minfreq, 5, 2) +
              ") will removed: " + minimal(count));
}

void qc_monomorphic(precreate_locals& l) {
  State& s = state();
  SnpFlags& flags = l.flags;
  std::vector<i64> removed;
  std::int64_t count = 0;
  for (i64 j = 1; j <= s.nsnp; ++j) {
    const double f = l.pqc(j);
    if (f == 0.0 || f == 1.0) {
      if (s.lmono && flags(j) == 0) {
        flags(j) = 3;
        removed.push_back(j);
      }
      ++count;
    }
  }
  remove_snp_columns(removed);
  fmt::line("");
  if (s.lmono)
    fmt::line(" Quality Control - Monomorphic SNPs will be removed: " + minimal(count));
  else if (count >= 1)
    fmt::line(" Quality Control - Monomorphic SNPs Exist - NOT REMOVED: " + minimal(count));
}

void qc_animal_callrate(precreate_locals& l) {
  State& s = state();
  const i64 nsnp = s.nsnp;
  const i64 ngen = s.ngen;
  SnpFlags& flags = l.flags;
  if (s.callrate_a == 0) return;
  units::Unit& gcr = units::open_unit(units::unit_gen_call_rate, "Gen_call_rate", "w");
  s.flaggen.fill(0);
  std::int64_t low = 0;
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(nsnp));
  std::int64_t kept = 0;
  for (i64 j = 1; j <= nsnp; ++j) {
    keep[static_cast<std::size_t>(j - 1)] = flags(j) == 0 ? 0xFF : 0;
    kept += flags(j) == 0;
  }
  if (s.loutcallrate) units::open_unit(units::unit_callrate_a, "callrate_a", "w");
  // Present codes of every animal, animals shared among threads.
  std::vector<std::int64_t> present_of(static_cast<std::size_t>(ngen));
  if (s.lrealsnp) {
    // A value is present unless it is the missing value, whatever else it
    // is. Animals in chunks of a fixed size.
    const double miss = s.missingsnp;
    constexpr i64 chunk = 16;
    const int threads = ngen * nsnp >= (i64{1} << 20) ? qc_threads() : 1;
    threads::run_shared(threads, (ngen + chunk - 1) / chunk, [&](std::int64_t c) {
      for (i64 i = c * chunk + 1; i <= std::min(ngen, (c + 1) * chunk); ++i)
        present_of[static_cast<std::size_t>(i - 1)] = kept_values(s.m.col(i), keep.data(), nsnp, miss);
    });
  } else {
    const auto miss = static_cast<std::uint8_t>(s.missingsnp);
    const int nt = static_cast<int>(std::clamp<i64>(ngen * nsnp / (i64{1} << 22), 1, qc_threads()));
    run_threads(nt, [&](int t) {
      for (i64 i = 1 + ngen * t / nt; i <= ngen * (t + 1) / nt; ++i)
        present_of[static_cast<std::size_t>(i - 1)] = kept_present(s.codes.col(i), keep.data(), nsnp, miss);
    });
  }
  for (i64 i = 1; i <= ngen; ++i) {
    const std::int64_t present = present_of[static_cast<std::size_t>(i - 1)];
    // Without any kept SNP an animal has no genotype left: call rate 0.
    const float a = kept > 0 ? static_cast<float>(present) / static_cast<float>(kept) : 0.0f;
    if (s.loutcallrate) units::unit(units::unit_callrate_a).write_line(free_line(i, a));
    if (static_cast<double>(a) < s.callrate_a) {
      if (s.lcallrate_a) {
        gcr.write_line(" Genotyped Animal with low call rate REMOVED" + fmt::ifield(s.genid(i), 10) +
                       fmt::fixed(static_cast<double>(a), 5, 2));
        s.flaggen(i) = 1;
      }
      ++low;
    }
  }
  units::close_unit(units::unit_gen_call_rate);
  if (s.loutcallrate) units::close_unit(units::unit_callrate_a);
  fmt::line("");
  const std::string thr = fmt::fixed(s.callrate_a, 5, 2) + "): " + minimal(low);
  if (s.lcallrate_a)
    fmt::line(" Quality Control - Removed Animals with Call rate < callrate (" + thr);
  else if (low >= 1)
    fmt::line(" Quality Control - Animals that should be REMOVED for Call rate < callrate (" + thr);
}

void qc_recount(precreate_locals& l) {
  State& s = state();
  const i64 nsnp = s.nsnp;
  const i64 ngen = s.ngen;
  SnpFlags& flags = l.flags;
  if (!(s.lhwe || s.lmono || s.minfreq != 0 || s.lcallrate || s.lcallrate_a || s.verify_parent > 0)) return;
  const SnpCodeCounts after = count_snp_codes(true);
  units::Unit& u = units::open_unit(units::unit_freqcount, "freqdata.count.after.clean", "w");
  std::string buf;
  std::int64_t keptsnp = 0;
  for (i64 j = 1; j <= nsnp; ++j) {
    const double p = after.freq(j - 1);
    l.pcur(j) = p;
    buf.clear();
    layout::put_i(buf, j, 10);
    layout::put_f(buf, p, 10, 6);
    layout::put_i(buf, flags(j), 10);
    u.write_line(buf);
    keptsnp += flags(j) == 0;
  }
  units::close_unit(units::unit_freqcount);
  std::int64_t keptanim = 0;
  for (i64 i = 1; i <= ngen; ++i) keptanim += s.flaggen(i) == 0;
  fmt::line("");
  fmt::line(" Number of effective SNPs (after QC): " + minimal(keptsnp));
  fmt::line("");
  fmt::line(" Number of effective Indiviuals (after QC): " + minimal(keptanim));
  Vec<double> pk(keptsnp);
  for (i64 j = 1, k = 0; j <= nsnp; ++j)
    if (flags(j) == 0) pk(++k) = l.pcur(j);
  fmt::line("");
  frequency_statistics(pk, {" Statistics of alleles frequencies in the current population after",
                            "     Quality Control (MAF, monomorphic, call rate, HWE, Mendelian conflicts)"});
  if (s.lsaveclean) write_cleaned_files(flags);
}

void quality_control(precreate_locals& l) {
  State& s = state();
  qc_exclusion(l);                                   // 1-3
  qc_snp_callrate(l);                                // 4
  qc_maf(l);                                         // 5
  qc_monomorphic(l);                                 // 6
  // 7-8. The columns of SNPs still in use are unchanged since the
  // frequency pass, so its heterozygote counts serve the Hardy-Weinberg
  // check.
  if (s.lhigh_corr) high_corr(l.pqc, l.flags);
  if (s.lhwe) hwe(l.pqc, l.flags, &l.counts.n1);
  qc_animal_callrate(l);                             // 9
  if (s.verify_parent > 0) check_parent_progeny_conflict(s.verify_parent, l.flags);  // 10
  qc_recount(l);                                     // 11
  if (s.saveplink) cpy2plink(s.whichplink, l.flags);  // 12
}

}  // namespace genomic
