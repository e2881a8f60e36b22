// Benchmark of a genotype file of real values (expected allele dosages):
// the reading and the centring step (identification, reading into m,
// frequencies, the default quality control, denominators and centring in
// place), next to one plain pass over the same file in the same run that
// reads it and parses every value with std::from_chars (on one thread, the
// way a plain program would).
//
//   genomic_real_bench [nanim nsnp [folder]]
//   genomic_real_bench --generate nanim nsnp     (the files alone, in the
//                                                current folder, to profile)
//
// Defaults: 5000 animals by 50000 SNPs (1.25 GB of text: a 10-column
// identifier, a blank, then one value per field of width 5, about 1 in 128
// missing, 5.00) in a fresh folder under the system's temporary folder. The
// steps and the plain pass run in child processes (this program started
// again with "--steps", "--steps1" to keep the steps on one core, or
// "--plain"), each timed on the wall clock with its peak memory, the largest
// resident size that wait4 reports. The load average is printed before
// each round: measure on a quiet machine. The files are removed at the end.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/program.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"

#include "bench_support.h"

namespace {

using benchsupport::run_child;
using benchsupport::Timing;

namespace fs = std::filesystem;

constexpr int kWidth = 5;   // columns of one value
constexpr int kFirst = 11;  // 0-based column of the first field

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The genotype file: per SNP a frequency, two alleles per animal, the
// genotype made a dosage within 0.15 of a homozygote or 0.35 of the
// heterozygote; 1 in 128 missing. The cross-reference file names animals 1
// to nanim.
void write_dosages(std::int64_t nanim, std::int64_t nsnp) {
  benchsupport::xorshift next;
  std::vector<std::uint32_t> p16(static_cast<std::size_t>(nsnp));
  for (auto& p : p16) p = static_cast<std::uint32_t>(next() >> 48);
  std::FILE* f = std::fopen("geno.txt", "wb");
  std::FILE* x = std::fopen("geno.txt_XrefID", "wb");
  if (!f || !x) {
    std::perror("geno.txt");
    std::exit(1);
  }
  std::vector<char> line(static_cast<std::size_t>(kFirst + kWidth * nsnp + 1));
  for (std::int64_t i = 1; i <= nanim; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%10lld ", static_cast<long long>(i));
    std::copy(id, id + kFirst, line.data());
    char* o = line.data() + kFirst;
    for (std::int64_t j = 0; j < nsnp; ++j, o += kWidth) {
      const std::uint64_t r = next();
      const std::uint32_t p = p16[static_cast<std::size_t>(j)];
      const int g = ((r & 0xFFFF) < p) + (((r >> 16) & 0xFFFF) < p);
      const int noise = static_cast<int>((r >> 40) % (g == 1 ? 71 : 16));
      int h = g == 0 ? noise : (g == 2 ? 200 - noise : 65 + noise);
      if (((r >> 32) & 0x7F) == 0) h = 500;
      o[0] = ' ';
      o[1] = static_cast<char>('0' + h / 100);
      o[2] = '.';
      o[3] = static_cast<char>('0' + h / 10 % 10);
      o[4] = static_cast<char>('0' + h % 10);
    }
    *o = '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    std::fprintf(x, "%lld %lld\n", static_cast<long long>(i), static_cast<long long>(i));
  }
  if (std::fclose(f) != 0 || std::fclose(x) != 0) {
    std::perror("geno.txt");
    std::exit(1);
  }
}

// The plain pass: the file in blocks of 1 MB, each line's fields of width
// kWidth from column kFirst on parsed by from_chars (leading blanks
// skipped); prints the sum of the values so that none is left unparsed.
int plain_pass() {
  std::FILE* f = std::fopen("geno.txt", "rb");
  if (!f) return 2;
  std::vector<char> buf(std::size_t{1} << 20);
  std::string carry;
  double sum = 0;
  long long values = 0, bad = 0;
  auto line = [&](const char* b, const char* e) {
    for (const char* p = b + kFirst; p + kWidth <= e; p += kWidth) {
      const char* q = p;
      while (*q == ' ') ++q;
      double v = 0;
      const auto r = std::from_chars(q, p + kWidth, v);
      if (r.ec != std::errc() || r.ptr != p + kWidth) ++bad;
      sum += v;
      ++values;
    }
  };
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
    const char* b = buf.data();
    const char* end = b + n;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<std::size_t>(end - b))));
         b = nl + 1) {
      if (!carry.empty()) {
        carry.append(b, nl);
        line(carry.data(), carry.data() + carry.size());
        carry.clear();
      } else {
        line(b, nl);
      }
    }
    carry.append(b, end);
  }
  std::fclose(f);
  std::printf("values %lld, not read %lld, sum %.2f\n", values, bad, sum);
  return bad == 0 ? 0 : 3;
}

// The child of the steps: a pedigree of nanim founders, the run-time
// defaults of the quality control, then identification, reading and
// precreateg; with one_core, on the first core it may use only.
int steps(std::int64_t nanim, bool one_core) {
  if (one_core && !benchsupport::pin_to_first_core()) return 2;
  return program::run([nanim] {
    genomic::State& s = genomic::state();
    s.reset();
    s.snpfile = "geno.txt";
    s.snpfileid = "geno.txt_XrefID";
    s.lreadsnp = true;
    s.whichfreq = s.whichfreqscale = 2;
    s.minfreq = 0.05;
    s.lmono = s.lcallrate = s.lcallrate_a = true;
    s.ped.resize(nanim, 4, 0);
    for (std::int64_t a = 1; a <= nanim; ++a) s.ped(a, 1) = static_cast<int>(a);
    genomic::setup_work w;
    const double t0 = now();
    genomic::identify_genotyped();
    genomic::read_genotypes(w);
    const double t1 = now();
    genomic::precreateg(w, 1, s.whichfreq);
    const double t2 = now();
    std::printf("bench: reading %.3f s, frequencies, quality control and centring %.3f s\n", t1 - t0, t2 - t1);
  });
}

// The two times that the steps child printed.
void step_times(const char* log, double& reading, double& centring) {
  reading = centring = 0;
  std::FILE* f = std::fopen(log, "r");
  if (!f) return;
  char l[4096];
  while (std::fgets(l, sizeof l, f))
    if (std::sscanf(l, "bench: reading %lf s, frequencies, quality control and centring %lf s", &reading,
                    &centring) == 2)
      break;
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--steps") == 0) return steps(std::atoll(argv[2]), false);
  if (argc == 3 && std::strcmp(argv[1], "--steps1") == 0) return steps(std::atoll(argv[2]), true);
  if (argc == 2 && std::strcmp(argv[1], "--plain") == 0) return plain_pass();
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
    write_dosages(std::atoll(argv[2]), std::atoll(argv[3]));
    return 0;
  }

  const std::int64_t nanim = argc > 2 ? std::atoll(argv[1]) : 5000;
  const std::int64_t nsnp = argc > 2 ? std::atoll(argv[2]) : 50000;
  const fs::path dir = benchsupport::scratch_folder(argc > 3 ? argv[3] : nullptr, "genomic_real_bench");
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::current_path(dir);

  const double genotypes = static_cast<double>(nanim) * static_cast<double>(nsnp);
  std::printf("real-valued genotype file: %lld animals x %lld SNPs in %s\n", static_cast<long long>(nanim),
              static_cast<long long>(nsnp), dir.c_str());
  const double g0 = now();
  write_dosages(nanim, nsnp);
  std::printf("generated %.0f MB in %.2f s; %d usable processors\n",
              static_cast<double>(fs::file_size("geno.txt")) / 1e6, now() - g0, machine::usable_cpus());

  double best_plain = 1e300, best_run = 1e300, best_one = 1e300, peak = 0, peak_plain = 0;
  for (int round = 1; round <= 3; ++round) {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    Timing plain = run_child({self, "--plain"}, "", "plain.log");
    Timing run = run_child({self, "--steps", std::to_string(nanim)}, "", "steps.log");
    Timing one = run_child({self, "--steps1", std::to_string(nanim)}, "", "steps1.log");
    if (plain.status != 0 || run.status != 0 || one.status != 0) {
      std::printf("a child failed (plain %d, steps %d, on one core %d); see %s\n", plain.status, run.status,
                  one.status, dir.c_str());
      return 1;
    }
    double read_s = 0, centre_s = 0, read1_s = 0, centre1_s = 0;
    step_times("steps.log", read_s, centre_s);
    step_times("steps1.log", read1_s, centre1_s);
    best_plain = std::min(best_plain, plain.seconds);
    best_run = std::min(best_run, run.seconds);
    best_one = std::min(best_one, one.seconds);
    peak = std::max({peak, run.peak_mb, one.peak_mb});
    peak_plain = std::max(peak_plain, plain.peak_mb);
    std::printf(
        "round %d (load %.2f %.2f %.2f): wall (cpu) seconds: plain pass %.2f (%.2f); reading and centring "
        "%.2f (%.2f) [reading %.2f, the rest %.2f] = %.2f x plain; on one core %.2f (%.2f) [%.2f, %.2f] = %.2f x "
        "plain; peak %.0f MB = %.2f bytes/genotype (plain pass %.0f MB)\n",
        round, load[0], load[1], load[2], plain.seconds, plain.cpu, run.seconds, run.cpu, read_s, centre_s,
        run.seconds / plain.seconds, one.seconds, one.cpu, read1_s, centre1_s, one.seconds / plain.seconds,
        std::max(run.peak_mb, one.peak_mb), std::max(run.peak_mb, one.peak_mb) * 1048576.0 / genotypes,
        plain.peak_mb);
  }
  std::printf(
      "best of 3: plain pass %.2f s; reading and centring %.2f s = %.2f x plain on %d processors, %.2f s = %.2f x "
      "plain on one core; peak %.2f bytes/genotype\n",
      best_plain, best_run, best_run / best_plain, machine::usable_cpus(), best_one, best_one / best_plain,
      peak * 1048576.0 / genotypes);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
