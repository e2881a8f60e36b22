// precreateg: frequencies, quality control, then the per-SNP weights, the
// per-animal scale denominators, the centring frequencies by which G centres
// the byte codes, and the optional SNP weights of a weight file. Real values
// (gene contents) are centred in place in m instead, where they stand.
#include <algorithm>
#include <cmath>

#include "genomic/genomic_passes.h"
#include "genomic/genomic_qc.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "frame/units.h"

namespace genomic {

namespace {


// SNP weights of the weight file: one value per line, one per SNP, none
// negative.
Vec<double> read_weights() {
  const State& s = state();
  const std::string name = fmt::trim(s.weightgfile);
  exfile(name);
  units::Unit& u = units::open_unit(units::unit_readfile, name, "r");
  Vec<double> wt(s.nsnp, 0.0);
  std::string t;
  i64 k = 0;
  while (u.read_line(t)) {
    const auto words = fmt::words(t);
    if (words.empty()) continue;
    // The first field, a decimal comma kept with it ("0,05" is no weight
    // of 0).
    const std::string w(fmt::with_decimal_comma(t, words[0]));
    double v = 0;
    if (!fmt::parse_real(w, v)) {
      units::close_unit(units::unit_readfile);
      runtime::stop_text(" " + numtext::field_fault({"weight file \"" + name + "\"", u.line_number(), 1, "the weight"},
                                                    w, numtext::real_text(w) ? "is out of the double-precision range"
                                                                             : "is not a number"));
    }
    if (++k > s.nsnp) {
      units::close_unit(units::unit_readfile);
      say("More rows in weigth file than the number of SNP");
      stop(" multiple trait analysis with weights not yet implemented");
    }
    // A negative weight has no square root: refused.
    if (!(v >= 0.0)) {
      units::close_unit(units::unit_readfile);
      runtime::stop_text(" Error in weight file " + name + " line " + std::to_string(u.line_number()) +
                         ": negative weight " + w);
    }
    wt(k) = v;
  }
  units::close_unit(units::unit_readfile);
  // A short file would silently give the remaining SNPs weight 0.
  if (k < s.nsnp)
    runtime::stop_text(" Error in weight file " + name + ": " + std::to_string(k) + " weights for " +
                       std::to_string(s.nsnp) + " SNPs");
  say("Read", k, "weights (D) from file: ", name);
  return wt;
}

// x[j] := x[j] - shift[j], the missing value 0, for j in [0, n); returns
// the number of missing values, and in kept_missing those where kept[j] is
// 1. Left to the compiler's vectoriser, in a plain build and a wide one
// (machine.h).
[[gnu::always_inline]] inline SDIST_VECTORISE std::int64_t centre_row_body(double* __restrict x,
                                                                           const double* __restrict shift,
                                                                           const std::uint8_t* __restrict kept,
                                                                           i64 n, double miss,
                                                                           std::int64_t& kept_missing) {
  std::int64_t all = 0, in_kept = 0;
  for (i64 j = 0; j < n; ++j) {
    const double v = x[j];
    const bool missing = v == miss;
    all += missing;
    in_kept += missing & (kept[j] != 0);
    x[j] = missing ? 0.0 : v - shift[j];
  }
  kept_missing = in_kept;
  return all;
}
namespace base {
SDIST_VECTORISE std::int64_t centre_row(double* __restrict x, const double* __restrict shift,
                                        const std::uint8_t* __restrict kept, i64 n, double miss,
                                        std::int64_t& kept_missing) {
  return centre_row_body(x, shift, kept, n, miss, kept_missing);
}
}  // namespace base
#ifdef SDIST_WIDE_KERNELS
SDIST_WIDE_BEGIN
namespace wide {
SDIST_VECTORISE std::int64_t centre_row(double* __restrict x, const double* __restrict shift,
                                        const std::uint8_t* __restrict kept, i64 n, double miss,
                                        std::int64_t& kept_missing) {
  return centre_row_body(x, shift, kept, n, miss, kept_missing);
}
}  // namespace wide
SDIST_WIDE_END
#endif

std::int64_t centre_row(double* x, const double* shift, const std::uint8_t* kept, i64 n, double miss,
                        std::int64_t& kept_missing) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::centre_row(x, shift, kept, n, miss, kept_missing);
#endif
  return base::centre_row(x, shift, kept, n, miss, kept_missing);
}

// Steps 7 and 8 for real values, in one pass over the animals: the scale
// denominators (v2q(j) = 2q(1-q) summed, or the present values counted),
// the missing values (all, and those of kept SNPs and animals), the
// centring in place (x - 2p, the missing value 0) and, for method 3, the
// per-animal sums of the unified-diagonal terms, which need the values
// before they are centred. Animals in chunks of a fixed size, each animal's
// sums over its SNPs in order, so nothing depends on the number of threads;
// for whole values every number is the one the byte codes give.
void centre_values(setup_work& w, const precreate_locals& l, int whichg, const std::vector<double>& v2q,
                   std::int64_t& allmiss, std::int64_t& cleanmiss) {
  State& s = state();
  const i64 ngen = s.ngen, nsnp = s.nsnp;
  const double miss = s.missingsnp;
  const bool unified = whichg == 3;
  const auto n = static_cast<std::size_t>(nsnp);
  std::vector<double> shift(n), a(unified ? n : 0), b(unified ? n : 0), v(unified ? n : 0);
  std::vector<std::uint8_t> kept(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double p = w.pcentre(static_cast<i64>(j) + 1);
    shift[j] = 2 * p;
    kept[j] = l.flags(static_cast<i64>(j) + 1) == 0;
    if (unified) {
      // The terms of uar: (x^2 - (1 + 2p)x + 2p^2) / v, v the SNP's
      // variance as step 6 left it in wsnp.
      a[j] = 1 + 2 * p;
      b[j] = 2 * p * p;
      v[j] = w.wsnp(static_cast<i64>(j) + 1);
    }
  }
  w.uar = unified ? Vec<double>(ngen, 0.0) : Vec<double>();
  constexpr i64 chunk = 8;
  const i64 chunks = (ngen + chunk - 1) / chunk;
  std::vector<std::int64_t> all_of(static_cast<std::size_t>(chunks), 0), clean_of(all_of.size(), 0);
  const int threads = ngen * nsnp >= (i64{1} << 20) ? qc_threads() : 1;
  threads::run_shared(threads, chunks, [&](std::int64_t c) {
    std::int64_t all = 0, clean = 0;
    for (i64 i = c * chunk + 1; i <= std::min(ngen, (c + 1) * chunk); ++i) {
      double* x = s.m.col(i);
      // The sums over the SNPs in their order, as the codes give them; an
      // added 0 changes no sum.
      double d = 0, t = 0;
      std::int64_t present = 0;
      if (whichg == 1) {
        for (std::size_t j = 0; j < n; ++j) d += x[j] == miss ? 0.0 : v2q[j];
      } else {
        for (std::size_t j = 0; j < n; ++j) present += x[j] != miss;
      }
      if (unified)
        for (std::size_t j = 0; j < n; ++j) {
          const double xj = x[j];
          if (xj != miss) t += (xj * xj - a[j] * xj + b[j]) / v[j];
        }
      w.denom(i) = whichg == 1 ? d : static_cast<double>(present);
      if (unified) w.uar(i) = t;
      std::int64_t kept_missing = 0;
      all += centre_row(x, shift.data(), kept.data(), nsnp, miss, kept_missing);
      if (s.flaggen(i) == 0) clean += kept_missing;
    }
    all_of[static_cast<std::size_t>(c)] = all;
    clean_of[static_cast<std::size_t>(c)] = clean;
  });
  allmiss = cleanmiss = 0;
  for (std::size_t c = 0; c < all_of.size(); ++c) {
    allmiss += all_of[c];
    cleanmiss += clean_of[c];
  }
  w.observed = ngen * nsnp - allmiss;
}

}  // namespace

void precreateg(setup_work& w, int whichg, int whichfreq) {
  State& s = state();
  // 1-3.
  if (whichg < 1 || whichg > 4) stop("G method not implemented", whichg);
  const i64 ngen = s.ngen, nsnp = s.nsnp;
  if (s.msg >= 1) say("dimension of M:", ngen, nsnp);
  precreate_locals l;
  l.pcur.resize(nsnp, 0.0);
  l.pfile.resize(nsnp, 0.0);
  l.pqc.resize(nsnp, 0.0);
  l.flags.resize(nsnp, 0);
  if (s.flaggen.size() != ngen) s.flaggen.resize(ngen, 0);

  // 4-5.
  frequency_stage(w, l, whichfreq);
  quality_control(l);

  // 6: centring table and SNP variances.
  w.wsnp.resize(nsnp, 0.0);
  if (s.msg >= 1) {
    fmt::line("");
    std::string t;
    for (const char* h : {"Locus", "Freq", "0-2p", "1-2p", "2-2p"}) t += std::string(10 - std::string(h).size(), ' ') + h;
    fmt::line(t);
  }
  std::int64_t novar = 0;
  for (i64 j = 1; j <= nsnp; ++j) {
    const double p = w.pcentre(j);
    if (j <= 10 && s.msg >= 1)
      fmt::line(fmt::ifield(j, 10) + fmt::fixed(p, 10, 6) + fmt::fixed(-2 * p, 10, 6) +
                  fmt::fixed(1 - 2 * p, 10, 6) + fmt::fixed(2 - 2 * p, 10, 6) + " " + flgcode(l.flags(j)));
    w.wsnp(j) = 2 * p * (1 - p);
    if (w.wsnp(j) == 0.0) {
      w.wsnp(j) = static_cast<double>(1e-5f);
      ++novar;
    }
  }
  if (novar >= 1 && s.msg >= 1) say("!!! Locus with 0. variance,  total=", novar);

  // 7: scale denominators and the shares of missing codes.
  w.denom.resize(ngen, 0.0);
  const auto miss = static_cast<std::uint8_t>(s.missingsnp);
  std::vector<double> v2q(static_cast<std::size_t>(nsnp));
  for (i64 j = 1; j <= nsnp; ++j) v2q[static_cast<std::size_t>(j - 1)] = 2 * w.pscale(j) * (1 - w.pscale(j));
  std::int64_t allmiss = 0, cleanmiss = 0, keptsnp = 0, keptanim = 0;
  for (i64 j = 1; j <= nsnp; ++j) keptsnp += l.flags(j) == 0;
  for (i64 i = 1; i <= ngen; ++i) keptanim += s.flaggen(i) == 0;
  // Real values are centred in the same pass (step 8), whose time counts as
  // centring time.
  float centring = 0;
  if (s.lrealsnp) {
    const float c0 = seconds();
    centre_values(w, l, whichg, v2q, allmiss, cleanmiss);
    centring = seconds() - c0;
  }
  // Animals are shared among threads, each one's denominator summed over
  // its SNPs in order as on one thread; the counts are whole numbers.
  const int nt =
      s.lrealsnp ? 0 : static_cast<int>(std::clamp<i64>(ngen * nsnp / (i64{1} << 22), 1, qc_threads()));
  std::vector<std::int64_t> allmiss_of(static_cast<std::size_t>(nt), 0), cleanmiss_of(static_cast<std::size_t>(nt), 0);
  if (nt > 0) run_threads(nt, [&](int t) {
    const i64 i0 = ngen * t / nt + 1, i1 = ngen * (t + 1) / nt;
    std::int64_t all = 0, clean = 0;
    for (i64 i = i0; i <= i1; ++i) {
      const std::uint8_t* c = s.codes.col(i);
      const bool kept = s.flaggen(i) == 0;
      double d = 0;
      std::int64_t present = 0;
      for (i64 j = 0; j < nsnp; ++j) {
        if (c[j] == miss) {
          ++all;
          if (kept && l.flags(j + 1) == 0) ++clean;
        } else if (whichg == 1) {
          d += v2q[static_cast<std::size_t>(j)];
        } else {
          ++present;
        }
      }
      if (whichg != 1) d = static_cast<double>(present);
      w.denom(i) = d;
    }
    allmiss_of[static_cast<std::size_t>(t)] = all;
    cleanmiss_of[static_cast<std::size_t>(t)] = clean;
  });
  for (int t = 0; t < nt; ++t) {
    allmiss += allmiss_of[static_cast<std::size_t>(t)];
    cleanmiss += cleanmiss_of[static_cast<std::size_t>(t)];
  }
  for (i64 i = 1; i <= ngen; ++i)
    if (w.denom(i) == 0.0) {
      w.denom(i) = static_cast<double>(1e-8f);
      say("All missing SNP for genotyped animal ", i, s.genid(i));
    }
  fmt::line("");
  fmt::line(" Genotypes missings (%): " +
              fmt::fixed(static_cast<double>(100.0f * static_cast<float>(allmiss) / static_cast<float>(ngen) /
                                               static_cast<float>(nsnp)),
                           6, 3));
  if (keptsnp != nsnp) {
    fmt::line("");
    fmt::line(" Genotypes missings after cleannig (%): " +
                fmt::fixed(static_cast<double>(100.0f * static_cast<float>(cleanmiss) /
                                                 static_cast<float>(keptanim) / static_cast<float>(keptsnp)),
                             6, 3));
  }
  if (s.msg >= 1) {
    double sum = 0;
    for (double d : w.denom) sum += d;
    fmt::line("");
    fmt::line("Average denom. (scale): " + fmt::fixed(sum / static_cast<double>(ngen), 0, 5));
  }

  // 8: centring. For byte codes the centred matrix is never made as
  // doubles: G is built from the codes a block of SNPs at a time, each code
  // taken as its value minus twice the centring frequency (0 when missing),
  // so the codes stay and m stays empty. Real values were centred in m above.
  const float t0 = seconds();
  if (s.msg >= 151) {
    for (i64 i = 1; i <= ngen; ++i) {
      const std::uint8_t* c = s.lrealsnp ? nullptr : s.codes.col(i);
      const double* x = s.lrealsnp ? s.m.col(i) : nullptr;
      std::string t;
      for (i64 j = 1; j <= nsnp; ++j) {
        const double v = x ? x[j - 1]
                           : (c[j - 1] == miss ? 0.0 : static_cast<double>(c[j - 1]) - 2 * w.pcentre(j));
        layout::put_f(t, v, 7, 2);
        if (j % 100 == 0 || j == nsnp) {
          fmt::line(t);
          t.clear();
        }
      }
    }
  }
  if (s.msg >= 1) say("Center Matrix elapsed: ", centring + (seconds() - t0));

  // 9: weights per SNP, 1/(2pq); methods 2 and 3 scale each centred code by
  // its square root.
  for (double& v : w.wsnp) v = 1.0 / v;
  if (whichg == 2 || whichg == 3)
    for (i64 j = 1; j <= nsnp; ++j) w.wsnp(j) = std::sqrt(w.wsnp(j));

  // 10: weights of a weight file, applied by G as the square root of each
  // SNP's weight on its centred codes (G = Z D Z').
  w.wfile = Vec<double>();
  if (s.lweightg) {
    say("Weighting Z*= Z sqrt(D) => G = Z*Z*' = ZDZ'");
    w.wfile = read_weights();
  }
}

}  // namespace genomic
