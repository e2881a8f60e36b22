// Allele frequencies: the streaming count of codes per SNP, the statistics
// routines, "freqdata.count", the frequency file and the choice of the
// centring, check and scale frequencies.
#include <algorithm>
#include <cstring>
#include <sched.h>
#include <sys/stat.h>

#include "genomic/genomic_qc.h"

namespace genomic {

namespace {

using v16 = std::uint8_t __attribute__((vector_size(16)));

inline v16 load16(const std::uint8_t* p) {
  v16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void store16(std::uint8_t* p, v16 v) { std::memcpy(p, &v, 16); }

constexpr std::uint8_t kMissing = 5;

// Byte counters of up to 255 animals, added into 64-bit totals before they
// can wrap.
struct ByteCounters {
  std::vector<std::uint8_t> b1, b2, b5;
  int in_block = 0;
  explicit ByteCounters(i64 n)
      : b1(static_cast<std::size_t>(n) + 16), b2(b1.size()), b5(b1.size()) {}

  // Adds m animals (m at most 8) at once, so that each counter is loaded
  // and stored once for all of them.
  void add_many(const std::uint8_t* const* cols, int m, i64 n) {
    std::uint8_t* __restrict p1 = b1.data();
    std::uint8_t* __restrict p2 = b2.data();
    std::uint8_t* __restrict p5 = b5.data();
    i64 k = 0;
    for (; k + 16 <= n; k += 16) {
      v16 a1 = load16(p1 + k), a2 = load16(p2 + k), a5 = load16(p5 + k);
      for (int t = 0; t < m; ++t) {
        const v16 x = load16(cols[t] + k);
        a1 -= reinterpret_cast<v16>(x == 1);
        a2 -= reinterpret_cast<v16>(x == 2);
        a5 -= reinterpret_cast<v16>(x == kMissing);
      }
      store16(p1 + k, a1);
      store16(p2 + k, a2);
      store16(p5 + k, a5);
    }
    for (; k < n; ++k)
      for (int t = 0; t < m; ++t) {
        const std::uint8_t c = cols[t][k];
        p1[k] = static_cast<std::uint8_t>(p1[k] + (c == 1));
        p2[k] = static_cast<std::uint8_t>(p2[k] + (c == 2));
        p5[k] = static_cast<std::uint8_t>(p5[k] + (c == kMissing));
      }
  }
  void flush(SnpCodeCounts& t) {
    for (std::size_t j = 0; j < t.n1.size(); ++j) {
      t.n1[j] += b1[j];
      t.n2[j] += b2[j];
      t.nmiss[j] += b5[j];
    }
    std::fill(b1.begin(), b1.end(), 0);
    std::fill(b2.begin(), b2.end(), 0);
    std::fill(b5.begin(), b5.end(), 0);
    in_block = 0;
  }
};

std::string stats_line(const char* label, double v) { return label + std::string(" ") + fmt::fixed(v, 10, 3) + " "; }

// Reads the frequency file into pfile; its records must be numbered 1, 2,
// ... and hold frequencies within [0, 1].
void read_frequency_file(precreate_locals& l) {
  const State& s = state();
  const std::string name = fmt::trim(s.freqfile);
  fmt::line("");
  say("Reading alleles frequencies from file:", name);
  exfile(name);
  runtime::Unit& u = runtime::open_unit(runtime::unit_readfile, name, "r");
  std::string text;
  i64 k = 0;
  while (u.read_line(text)) {
    auto w = fmt::words(text);
    if (w.empty()) continue;  // a free-format read passes over empty lines
    long long snp = 0;
    double f = 0;
    if (w.size() < 2 || !fmt::parse_int(w[0], snp) || !fmt::parse_real(w[1], f)) break;
    ++k;
    if (snp != k) {
      runtime::close_unit(runtime::unit_readfile);
      stop("frequency file not in order");
    }
    if (k <= 10) fmt::line(fmt::ifield(snp, 10) + fmt::fixed(f, 10, 6));
    // A frequency outside [0, 1] would centre and scale G with a negative
    // variance: refused with the file and line.
    if (!(f >= 0.0 && f <= 1.0)) {
      runtime::close_unit(runtime::unit_readfile);
      runtime::stop_text(" Allele frequency outside [0, 1] in file " + name + " line " +
                         std::to_string(u.line_number()) + ": " + std::string(w[1]));
    }
    if (k <= s.nsnp) l.pfile(k) = f;
  }
  runtime::close_unit(runtime::unit_readfile);
  if (k != s.nsnp) stop("Error reading alle frequencies", k, s.nsnp);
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
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

double SnpCodeCounts::freq(i64 j) const {
  const std::size_t k = static_cast<std::size_t>(j);
  const std::int64_t n = animals - nmiss[k];
  if (n <= 0) return 0.0;
  const double sum = static_cast<double>(n1[k] + 2 * n2[k]);
  return sum / static_cast<double>(n) / 2.0;
}

SnpCodeCounts count_snp_codes(bool only_kept) {
  const State& s = state();
  const i64 nsnp = s.codes.rows();
  const i64 ngen = s.codes.cols();
  SnpCodeCounts t;
  t.n1.assign(static_cast<std::size_t>(nsnp), 0);
  t.n2 = t.n1;
  t.nmiss = t.n1;
  ByteCounters b(nsnp);
  const std::uint8_t* batch[8];
  int m = 0;
  auto add_batch = [&] {
    if (m == 0) return;
    if (b.in_block + m > 255) b.flush(t);
    b.add_many(batch, m, nsnp);
    b.in_block += m;
    m = 0;
  };
  for (i64 g = 1; g <= ngen; ++g) {
    if (only_kept && g <= s.flaggen.size() && s.flaggen(g) != 0) continue;
    batch[m++] = s.codes.col(g);
    ++t.animals;
    if (m == 8) add_batch();
  }
  add_batch();
  b.flush(t);
  return t;
}

void remove_snp_columns(const std::vector<i64>& snps) {
  if (snps.empty()) return;
  State& s = state();
  std::vector<i64> sorted(snps);
  std::sort(sorted.begin(), sorted.end());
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
  const v16 mv = v16{} + miss;
  for (i64 g = 1; g <= s.codes.cols(); ++g) {
    std::uint8_t* c = s.codes.col(g);
    i64 k = 0;
    for (; k + 16 <= nsnp; k += 16) {
      const v16 m = load16(keep.data() + k);
      store16(c + k, (load16(c + k) & m) | (mv & ~m));
    }
    for (; k < nsnp; ++k)
      if (!keep[static_cast<std::size_t>(k)]) c[k] = miss;
  }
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
    runtime::Unit& u = runtime::open_unit(runtime::unit_freqcount, "freqdata.count", "w");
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
    runtime::close_unit(runtime::unit_freqcount);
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
