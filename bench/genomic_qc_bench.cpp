// Frequencies and the genotype quality control on a simulated population.
//
//   genomic_qc_bench [animals] [snps]     (default 20000 x 50000)
//
// Genotypes are simulated by Mendelian sampling down a pedigree: 500
// founders drawn from per-SNP allele frequencies (some rare, some fixed),
// every later animal from a sire and a dam among the earlier ones. Then a
// few things are planted: 20 animals get a wrong sire in the pedigree, 25
// SNPs are copies of their neighbour, 20 SNPs lose half their codes, 10
// animals lose 30 % of theirs, and 0.5 % of all codes are missing.
//
// Each step of the frequency stage and the quality control runs with the
// default options (high correlation and Hardy-Weinberg switched on as
// well), timed on its own, with the peak resident memory during the step
// (the peak is reset before each step). For scale, one streaming pass over
// the genotype bytes (all bytes folded by exclusive-or) is timed in the
// same run.
// Reports go to standard output of the steps; this program's table goes to
// standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "genomic/genomic.h"
#include "genomic/genomic_qc.h"
#include "frame/program.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return 0;
}

// Resets the peak resident size to the current size (Linux 4.0 on).
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
};

void simulate(long nanim, long nsnp) {
  genomic::State& s = genomic::state();
  Rng rng{0x9E3779B97F4A7C15ULL};
  s.ped.resize(nanim, 4, 0);
  s.ngen = static_cast<int>(nanim);
  s.nsnp = static_cast<int>(nsnp);
  s.genid.resize(nanim);
  s.flaggen.resize(nanim, 0);
  s.codes.resize(nsnp, nanim, 0);
  const long founders = 500;
  std::vector<double> p(static_cast<std::size_t>(nsnp));
  for (long j = 0; j < nsnp; ++j) {
    double u = rng.uniform();
    p[static_cast<std::size_t>(j)] = j % 200 == 7 ? 0.0 : u;  // some fixed SNPs
  }
  for (long a = 1; a <= nanim; ++a) {
    s.ped(a, 1) = static_cast<int>(a);
    s.ped(a, 4) = static_cast<int>(a);
    s.genid(a) = static_cast<int>(a);
    std::uint8_t* c = s.codes.col(a);
    if (a <= founders) {
      for (long j = 0; j < nsnp; ++j) {
        const double q = p[static_cast<std::size_t>(j)];
        c[j] = static_cast<std::uint8_t>((rng.uniform() < q) + (rng.uniform() < q));
      }
      continue;
    }
    // Sires are odd, dams even animals born before a.
    long sire = 1 + 2 * rng.below((a - 1) / 2), dam = 2 + 2 * rng.below((a - 2) / 2 > 0 ? (a - 2) / 2 : 1);
    if (dam >= a) dam = 2;
    s.ped(a, 2) = static_cast<int>(sire);
    s.ped(a, 3) = static_cast<int>(dam);
    const std::uint8_t* cs = s.codes.col(sire);
    const std::uint8_t* cd = s.codes.col(dam);
    std::uint64_t bits = 0;
    int left = 0;
    auto bit = [&]() -> std::uint8_t {
      if (left == 0) {
        bits = rng.next();
        left = 64;
      }
      --left;
      std::uint8_t b = bits & 1;
      bits >>= 1;
      return b;
    };
    for (long j = 0; j < nsnp; ++j) {
      const std::uint8_t x = cs[j], y = cd[j];
      const std::uint8_t from_s = x == 5 ? bit() : (x == 1 ? bit() : static_cast<std::uint8_t>(x / 2));
      const std::uint8_t from_d = y == 5 ? bit() : (y == 1 ? bit() : static_cast<std::uint8_t>(y / 2));
      c[j] = static_cast<std::uint8_t>(from_s + from_d);
    }
  }
  // Planted faults.
  for (long j = 100; j < 100 + 25 * 400 && j + 1 < nsnp; j += 400)
    for (long a = 1; a <= nanim; ++a) s.codes(j + 2, a) = s.codes(j + 1, a);  // copies of the neighbour
  for (int k = 0; k < 20; ++k) {
    const long a = nanim - 1 - 37 * k;
    if (a > founders) s.ped(a, 2) = static_cast<int>(1 + 2 * rng.below(founders / 2));  // wrong sire
  }
  for (int k = 0; k < 20; ++k) {
    const long j = 1 + 997 * k % nsnp;
    for (long a = 1; a <= nanim; a += 2) s.codes(j, a) = 5;
  }
  for (int k = 0; k < 10; ++k) {
    const long a = 3 + 1901 * k % nanim;
    for (long j = 1; j <= nsnp; ++j)
      if (rng.below(10) < 3) s.codes(j, a) = 5;
  }
  const std::uint64_t total = static_cast<std::uint64_t>(nanim) * static_cast<std::uint64_t>(nsnp);
  for (std::uint64_t k = 0; k < total / 200; ++k) s.codes.data()[rng.next() % total] = 5;
}

// One pass over every genotype byte, as little work per byte as possible:
// the bytes folded by exclusive-or, eight at a time into four words.
std::uint64_t streaming_pass() {
  const genomic::State& s = genomic::state();
  const std::uint8_t* d = s.codes.data();
  const std::size_t n = static_cast<std::size_t>(s.codes.size());
  std::uint64_t a[4] = {0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32)
    for (int t = 0; t < 4; ++t) {
      std::uint64_t w;
      std::memcpy(&w, d + k + 8 * t, 8);
      a[t] ^= w;
    }
  std::uint64_t total = a[0] ^ a[1] ^ a[2] ^ a[3];
  for (; k < n; ++k) total ^= d[k];
  return total;
}

struct Step {
  const char* name;
  double seconds;
  long peak_mb;
};
std::vector<Step> steps;

void timed(const char* name, const std::function<void()>& f) {
  reset_peak();
  const double t0 = now();
  f();
  steps.push_back({name, now() - t0, status_kb("VmHWM:") / 1024});
}

}  // namespace

int main(int argc, char** argv) {
  const long nanim = argc > 1 ? std::atol(argv[1]) : 20000;
  const long nsnp = argc > 2 ? std::atol(argv[2]) : 50000;
  const std::string dir = std::filesystem::temp_directory_path() / ("genomic_qc_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const int status = program::run([&] {
    genomic::State& s = genomic::state();
    s.reset();
    const double t0 = now();
    simulate(nanim, nsnp);
    std::fprintf(stderr, "simulated %ld animals x %ld SNPs in %.1f s\n", nanim, nsnp, now() - t0);
    // Defaults of the option reader, with high correlation and
    // Hardy-Weinberg switched on.
    s.whichfreq = 2;
    s.whichfreqscale = 2;
    s.minfreq = 0.05;
    s.lmono = true;
    s.lcallrate = true;
    s.callrate = 0.9;
    s.lcallrate_a = true;
    s.callrate_a = 0.9;
    s.verify_parent = 3;
    s.lhigh_corr = true;
    s.lhwe = true;

    std::uint64_t sum = 0;
    timed("one streaming pass (xor of bytes)", [&] { sum = streaming_pass(); });
    genomic::setup_work w;
    genomic::precreate_locals l;
    l.pcur.resize(nsnp);
    l.pfile.resize(nsnp);
    l.pqc.resize(nsnp);
    l.flags.resize(nsnp, 0);
    timed("code counts alone (part of the next)", [&] { (void)genomic::count_snp_codes(false); });
    timed("frequencies + freqdata.count", [&] { genomic::frequency_stage(w, l, s.whichfreq); });
    timed("map and exclusion (none)", [&] { genomic::qc_exclusion(l); });
    timed("SNP call rate", [&] { genomic::qc_snp_callrate(l); });
    timed("minor-allele frequency", [&] { genomic::qc_maf(l); });
    timed("monomorphic", [&] { genomic::qc_monomorphic(l); });
    timed("high correlation", [&] { genomic::high_corr(l.pqc, l.flags); });
    timed("Hardy-Weinberg", [&] { genomic::hwe(l.pqc, l.flags, &l.counts.n1); });
    timed("animal call rate", [&] { genomic::qc_animal_callrate(l); });
    timed("parent-progeny conflicts", [&] { genomic::check_parent_progeny_conflict(s.verify_parent, l.flags); });
    timed("recount after cleaning", [&] { genomic::qc_recount(l); });
    std::int64_t removed_snps = 0, removed_animals = 0;
    for (std::int8_t f : l.flags) removed_snps += f != 0;
    for (int f : s.flaggen) removed_animals += f != 0;
    std::fprintf(stderr, "checksum %llu; SNPs removed %lld, animals removed %lld\n",
                 static_cast<unsigned long long>(sum), static_cast<long long>(removed_snps),
                 static_cast<long long>(removed_animals));
    const double pass = steps[0].seconds;
    std::fprintf(stderr, "%-36s %9s %9s %9s\n", "step", "seconds", "x pass", "peak MB");
    for (const Step& st : steps)
      std::fprintf(stderr, "%-36s %9.3f %9.2f %9ld\n", st.name, st.seconds, st.seconds / pass, st.peak_mb);
  });
  // The generated files and the reports go with the folder.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
