// Allele frequencies: the streaming count of codes (by the one code
// counter, genotypes::CodeCounter) or of real values per SNP, the statistics
// routines, "freqdata.count", the frequency file and the choice of the
// centring, check and scale frequencies.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/numtext.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "genomic/genomic_qc.h"
#include "genotypes/genotypes.h"

namespace genomic {

namespace {

using v16 = std::uint8_t __attribute__((vector_size(16)));

inline v16 load16(const std::uint8_t* p) {
  v16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void store16(std::uint8_t* p, v16 v) { std::memcpy(p, &v, 16); }

// Adds the codes [off, off + n) of the columns cols to the totals of t
// (0-based from off), a group of columns at a time.
void count_range(const std::vector<const std::uint8_t*>& cols, i64 off, i64 n, SnpCodeCounts& t) {
  constexpr std::size_t group = genotypes::CodeCounter::group;
  const auto at = static_cast<std::size_t>(off);
  genotypes::CodeCounter counter(n, {t.n1.data() + at, t.n2.data() + at, t.nmiss.data() + at});
  for (std::size_t g = 0; g < cols.size(); g += group)
    counter.add_columns(cols.data() + g, static_cast<int>(std::min(group, cols.size() - g)), off);
  counter.finish();
}

// Adds the values [0, n) of the m columns cols (m at most 8), in this
// order, to the per-SNP sums of the present values and counts of missing
// values and of heterozygotes (nearest genotype 1): each SNP's totals are
// loaded and stored once for all m columns, and its sum takes the columns
// one after the other. The loop over the SNPs is left to the compiler's
// vectoriser (on for these functions: a SNP per lane, so the sums are those
// of the plain loop), in a plain build and a wide one (machine.h).
[[gnu::always_inline]] inline SDIST_VECTORISE void add_values_body(double* __restrict sum,
                                                                    std::int64_t* __restrict nmiss,
                                                                    std::int64_t* __restrict het,
                                                                    const double* const* cols, int m, i64 n,
                                                                    double miss) {
  for (i64 k = 0; k < n; ++k) {
    double s = sum[k];
    std::int64_t a = nmiss[k], h = het[k];
    for (int t = 0; t < m; ++t) {
      const double v = cols[t][k];
      const bool missing = v == miss;
      s += missing ? 0.0 : v;
      a += missing;
      h += !missing & (v >= 0.5) & (v <= 1.5);
    }
    sum[k] = s;
    nmiss[k] = a;
    het[k] = h;
  }
}
namespace base {
SDIST_VECTORISE void add_values(double* __restrict sum, std::int64_t* __restrict nmiss, std::int64_t* __restrict het,
                                const double* const* cols, int m, i64 n, double miss) {
  add_values_body(sum, nmiss, het, cols, m, n, miss);
}
}  // namespace base
#ifdef SDIST_WIDE_KERNELS
SDIST_WIDE_BEGIN
namespace wide {
SDIST_VECTORISE void add_values(double* __restrict sum, std::int64_t* __restrict nmiss, std::int64_t* __restrict het,
                                const double* const* cols, int m, i64 n, double miss) {
  add_values_body(sum, nmiss, het, cols, m, n, miss);
}
}  // namespace wide
SDIST_WIDE_END
#endif

void add_values(double* sum, std::int64_t* nmiss, std::int64_t* het, const double* const* cols, int m, i64 n,
                double miss) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::add_values(sum, nmiss, het, cols, m, n, miss);
#endif
  base::add_values(sum, nmiss, het, cols, m, n, miss);
}

// Per-SNP totals of the real values: the sum of the present values, the
// number of missing ones and of those whose nearest genotype is the
// heterozygote. The SNPs are taken in chunks of a fixed size, each chunk by
// one thread over the animals in order, so each SNP's sum is added in the
// same order whatever the number of threads.
SnpCodeCounts count_snp_values(bool only_kept) {
  const State& s = state();
  const i64 nsnp = s.m.rows(), ngen = s.m.cols();
  SnpCodeCounts t;
  t.n1.assign(static_cast<std::size_t>(nsnp), 0);
  t.n2 = t.n1;
  t.nmiss = t.n1;
  t.sum.assign(static_cast<std::size_t>(nsnp), 0.0);
  std::vector<const double*> cols;
  cols.reserve(static_cast<std::size_t>(ngen));
  for (i64 g = 1; g <= ngen; ++g) {
    if (only_kept && g <= s.flaggen.size() && s.flaggen(g) != 0) continue;
    cols.push_back(s.m.col(g));
  }
  t.animals = static_cast<std::int64_t>(cols.size());
  const double miss = s.missingsnp;
  constexpr i64 chunk = 1024;
  const i64 chunks = (nsnp + chunk - 1) / chunk;
  const int threads = nsnp * ngen >= (i64{1} << 20) ? qc_threads() : 1;
  threads::run_shared(threads, chunks, [&](std::int64_t c) {
    const i64 a = c * chunk, n = std::min(nsnp, a + chunk) - a;
    const auto off = static_cast<std::size_t>(a);
    const double* group[8];
    for (std::size_t g = 0; g < cols.size(); g += 8) {
      const int m = static_cast<int>(std::min<std::size_t>(8, cols.size() - g));
      for (int q = 0; q < m; ++q) group[q] = cols[g + static_cast<std::size_t>(q)] + a;
      add_values(t.sum.data() + off, t.nmiss.data() + off, t.n1.data() + off, group, m, n, miss);
    }
  });
  return t;
}

std::string stats_line(const char* label, double v) { return label + std::string(" ") + fmt::fixed(v, 10, 3) + " "; }

// Reads the frequency file into pfile; its records must be numbered 1, 2,
// ... and hold frequencies within [0, 1]. Every record is read on its own
// line: a SNP number that is not a whole number, a frequency that is not a
// number (a decimal comma "0,05" included) and a line of one field stop the
// run naming the file, the line, the field and its text, where a reading
// that ended at such a record would be taken for a file of fewer records.
void read_frequency_file(precreate_locals& l) {
  const State& s = state();
  const std::string name = fmt::trim(s.freqfile);
  fmt::line("");
  say("Reading alleles frequencies from file:", name);
  // This run's "freqdata.count", not yet under its name, is read from its
  // temporary; the lines name it by its name all the same.
  bool own = false;
  if (!l.count_temp.empty()) {
    std::error_code e1, e2;
    const auto named = std::filesystem::weakly_canonical(std::filesystem::absolute(name, e1), e1);
    const auto count = std::filesystem::weakly_canonical(std::filesystem::absolute("freqdata.count", e2), e2);
    own = !e1 && !e2 && named == count;
  }
  if (!own) exfile(name);
  units::Unit& u = units::open_unit(units::unit_readfile, own ? l.count_temp : name, "r");
  // Closed however the reading ends, a stop included.
  struct Closer {
    ~Closer() { units::close_unit(units::unit_readfile); }
  } closer;
  const std::string file = "frequency file \"" + name + "\"";
  std::string text;
  i64 k = 0;
  while (u.read_line(text)) {
    auto w = fmt::words(text);
    if (w.empty()) continue;  // a free-format read passes over empty lines
    const long long ln = u.line_number();
    if (w.size() < 2)
      runtime::stop_text(" " + file + ", line " + std::to_string(ln) +
                         ": one field where the SNP number and its frequency are expected");
    const long long snp = numtext::whole_field(w[0], {file, ln, 1, "the SNP number"},
                                               std::numeric_limits<long long>::min(),
                                               std::numeric_limits<long long>::max());
    const std::string_view ftext = fmt::with_decimal_comma(text, w[1]);
    const double f = numtext::real_field(ftext, {file, ln, 2, "the frequency"});
    ++k;
    if (snp != k)
      runtime::stop_text(" frequency file not in order: " + file + ", line " + std::to_string(ln) + " holds SNP " +
                         std::to_string(snp) + " where SNP " + std::to_string(k) + " is expected");
    if (k <= 10) fmt::line(fmt::ifield(snp, 10) + fmt::fixed(f, 10, 6));
    // A frequency outside [0, 1] would centre and scale G with a negative
    // variance: refused with the file and line.
    if (!(f >= 0.0 && f <= 1.0))
      runtime::stop_text(" " + numtext::field_fault({file, ln, 2, "the frequency"}, ftext, "is outside [0, 1]"));
    if (k <= s.nsnp) l.pfile(k) = f;
  }
  if (k != s.nsnp)
    runtime::stop_text(runtime::free_line("Error reading alle frequencies", k, s.nsnp) + ": " + file + " holds " +
                       std::to_string(k) + (k == 1 ? " record" : " records") + " for " + std::to_string(s.nsnp) +
                       " SNPs");
  say(k, " records of allele frequencies read");
}

void fill(Vec<double>& v, double x) { v.fill(x); }

}  // namespace

std::string flgcode(int code) {
  static const char* const texts[8] = {" ",   "Call Rate", "MAF", "Monomorphic", "Excluded by user", "Mendelian error",
                                       "HWE", "High Correlation"};
  std::string t = code >= 0 && code < 8 ? texts[code] : "";
  t.resize(20, ' ');
  return t;
}

double mean(const Vec<double>& x) {
  if (x.empty()) return 0.0;
  double sum = 0;
  for (double v : x) sum += v;
  return sum / static_cast<double>(x.size());
}

double compute_var(const Vec<double>& x) {
  // One element has no spread to estimate (divisor 0): 0, as for none.
  if (x.size() < 2) return 0.0;
  const double mu = mean(x);
  double ss = 0;
  for (double v : x) ss += (v - mu) * (v - mu);
  return ss / static_cast<double>(x.size() - 1);
}

int qc_threads() {
  if (state().qcthreads > 0) return state().qcthreads;
  return machine::usable_cpus();
}

double SnpCodeCounts::freq(i64 j) const {
  const std::size_t k = static_cast<std::size_t>(j);
  const std::int64_t n = animals - nmiss[k];
  if (n <= 0) return 0.0;
  // Whole values sum exactly: a file of real values 0, 1 and 2 gives the
  // frequencies of the same codes, to the last bit.
  const double total = sum.empty() ? static_cast<double>(n1[k] + 2 * n2[k]) : sum[k];
  return total / static_cast<double>(n) / 2.0;
}

void SnpCodeCounts::clear_snp(i64 j) {
  const std::size_t k = static_cast<std::size_t>(j);
  n1[k] = n2[k] = 0;
  nmiss[k] = animals;
  if (!sum.empty()) sum[k] = 0.0;
}

const std::uint8_t* row_codes(i64 r, std::vector<std::uint8_t>& buf) {
  const State& s = state();
  if (!s.lrealsnp) return s.codes.col(r);
  const i64 n = s.m.rows();
  buf.resize(static_cast<std::size_t>(n));
  const double* x = s.m.col(r);
  const double miss = s.missingsnp;
  const auto code = static_cast<std::uint8_t>(s.missingsnp);
  for (i64 k = 0; k < n; ++k) buf[static_cast<std::size_t>(k)] = genotype_call(x[k], miss, code);
  return buf.data();
}

SnpCodeCounts count_snp_codes(bool only_kept) {
  const State& s = state();
  if (s.lrealsnp) return count_snp_values(only_kept);
  const i64 nsnp = s.codes.rows();
  const i64 ngen = s.codes.cols();
  SnpCodeCounts t;
  t.n1.assign(static_cast<std::size_t>(nsnp), 0);
  t.n2 = t.n1;
  t.nmiss = t.n1;
  std::vector<const std::uint8_t*> cols;
  cols.reserve(static_cast<std::size_t>(ngen));
  for (i64 g = 1; g <= ngen; ++g) {
    if (only_kept && g <= s.flaggen.size() && s.flaggen(g) != 0) continue;
    cols.push_back(s.codes.col(g));
  }
  t.animals = static_cast<std::int64_t>(cols.size());
  // Threads take ranges of SNPs (whole cache lines): each counts its own
  // SNPs over every animal, so the counts do not depend on the threads.
  const int nt = static_cast<int>(std::clamp<i64>(nsnp / 4096, 1, qc_threads()));
  run_threads(nt, [&](int th) {
    const i64 a = nsnp * th / nt / 64 * 64, b = th + 1 == nt ? nsnp : nsnp * (th + 1) / nt / 64 * 64;
    if (b > a) count_range(cols, a, b - a, t);
  });
  return t;
}

void remove_snp_columns(const std::vector<i64>& snps) {
  if (snps.empty()) return;
  State& s = state();
  std::vector<i64> sorted(snps);
  std::sort(sorted.begin(), sorted.end());
  if (s.lrealsnp) {
    // Animals in chunks of a fixed size, each writing its own columns.
    const double miss = s.missingsnp;
    const i64 ngen = s.m.cols();
    constexpr i64 chunk = 64;
    const int threads = ngen * static_cast<i64>(sorted.size()) >= (i64{1} << 20) ? qc_threads() : 1;
    threads::run_shared(threads, (ngen + chunk - 1) / chunk, [&](std::int64_t c) {
      for (i64 g = c * chunk + 1; g <= std::min(ngen, (c + 1) * chunk); ++g) {
        double* x = s.m.col(g);
        for (i64 j : sorted) x[j - 1] = miss;
      }
    });
    return;
  }
  const auto miss = static_cast<std::uint8_t>(s.missingsnp);
  const i64 nsnp = s.codes.rows();
  if (static_cast<i64>(sorted.size()) * 16 < nsnp) {
    for (i64 g = 1; g <= s.codes.cols(); ++g) {
      std::uint8_t* c = s.codes.col(g);
      for (i64 j : sorted) c[j - 1] = miss;
    }
    return;
  }
  // Many SNPs: every code is blended with the missing code under a mask,
  // sixteen at a time, which costs less than scattered single writes.
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(nsnp), 0xFF);
  for (i64 j : sorted) keep[static_cast<std::size_t>(j - 1)] = 0;
  // Animals are shared among threads (each writes only its own columns).
  const v16 mv = v16{} + miss;
  const i64 ngen = s.codes.cols();
  const int nt = static_cast<int>(std::clamp<i64>(ngen * nsnp / (i64{1} << 22), 1, qc_threads()));
  run_threads(nt, [&](int t) {
    for (i64 g = 1 + ngen * t / nt; g <= ngen * (t + 1) / nt; ++g) {
      std::uint8_t* c = s.codes.col(g);
      i64 k = 0;
      for (; k + 16 <= nsnp; k += 16) {
        const v16 m = load16(keep.data() + k);
        store16(c + k, (load16(c + k) & m) | (mv & ~m));
      }
      for (; k < nsnp; ++k)
        if (!keep[static_cast<std::size_t>(k)]) c[k] = miss;
    }
  });
}

void frequency_statistics(const Vec<double>& p, const std::vector<std::string>& titles) {
  double lo = 0, hi = 0;
  if (!p.empty()) {
    lo = *std::min_element(p.begin(), p.end());
    hi = *std::max_element(p.begin(), p.end());
  }
  fmt::line("");
  for (const std::string& t : titles) fmt::line(t);
  fmt::line("    N:     " + fmt::ifield(p.size(), 10) + " ");
  fmt::line(stats_line("    Mean: ", mean(p)));
  fmt::line(stats_line("    Min:  ", lo));
  fmt::line(stats_line("    Max:  ", hi));
  fmt::line(stats_line("    Var:  ", compute_var(p)));
}

void frequency_stage(setup_work& w, precreate_locals& l, int whichfreq) {
  State& s = state();
  const i64 nsnp = s.nsnp;

  // 1: one pass over the codes gives frequencies, call rates and the
  // heterozygote counts of the Hardy-Weinberg check.
  l.counts = count_snp_codes(false);
  {
    units::Unit& u = units::open_unit(units::unit_freqcount, "freqdata.count", "w");
    std::string buf;
    for (i64 j = 1; j <= nsnp; ++j) {
      const double p = l.counts.freq(j - 1);
      l.pcur(j) = p;
      buf.clear();
      layout::put_i(buf, j, 10);
      layout::put_f(buf, p, 10, 6);
      u.write_line(buf);
      if (s.msg >= 500)
        fmt::line("@ snp " + std::to_string(j) + " errors in file (5): " +
                    fmt::ifield(l.counts.nmiss[static_cast<std::size_t>(j - 1)], 6) + " mu: " +
                    fmt::fixed(p, 10, 4));
    }
    // Where the run's files take their names together, the file waits for
    // them under its temporary name, which the frequency file is read from
    // when it names this file (OPTION FreqFile freqdata.count).
    const std::string temp = u.output() ? u.output()->temp_name() : std::string();
    units::close_unit(units::unit_freqcount);
    l.count_temp.clear();
    if (const outfile::Group* g = outfile::state().group; g && !temp.empty()) {
      const std::vector<std::string> pending = g->pending();
      if (!pending.empty() && pending.back() == "freqdata.count") l.count_temp = temp;
    }
  }

  // 2: current-population frequencies and their statistics.
  s.allelefreq = l.pcur;
  frequency_statistics(l.pcur, {" Statistics of alleles frequencies in the current population"});

  // 3: frequency file.
  if (s.whichfreq == 0 || s.whichfreqscale == 0) read_frequency_file(l);

  // 4: sources of the centring, check and scale frequencies.
  if (whichfreq < 0 || whichfreq > 4) stop("Wrong value estfreq", whichfreq);
  w.pcentre.resize(nsnp);
  switch (whichfreq) {
    case 0: w.pcentre = l.pfile; break;
    case 1: fill(w.pcentre, 0.5); break;
    case 2: w.pcentre = l.pcur; break;
    case 3: fill(w.pcentre, mean(l.pcur)); break;
    case 4: fill(w.pcentre, s.customfreq); break;
  }
  l.pqc = whichfreq == 0 ? l.pfile : l.pcur;
  const int ws = s.whichfreqscale;
  if (ws < 0 || ws > 4) stop("Wrong value estfreq", ws);
  w.pscale.resize(nsnp);
  switch (ws) {
    case 0: w.pscale = l.pfile; break;
    case 1: fill(w.pscale, 0.5); break;
    case 2: w.pscale = l.pcur; break;
    case 3: fill(w.pscale, mean(l.pcur)); break;
    case 4: fill(w.pscale, s.customfreqscale); break;
  }
}

}  // namespace genomic
