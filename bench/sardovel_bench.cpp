// Benchmark of the whole genomic preprocessor on generated data, next to
// the dense kernels it is bound by, in one run:
//
//   sardovel_bench [ngen nsnp nanim [folder [path/to/Sardovel]]]
//
// Defaults: 10000 genotyped animals, 50000 SNPs, a pedigree of 300000
// animals, a fresh folder under the system's temporary folder (removed at
// the end unless named), and the Sardovel built next to this program.
//
// Data. The pedigree lists parents first: 5 % founders, then animals whose
// parents are drawn among the animals before them (one dam in ten unknown);
// the genotyped animals are the last ngen, each with a sire among 200 and a
// dam among 5000 animals just before them. Parents carry two haplotypes
// drawn with a frequency of their own per SNP; a genotyped animal receives
// one allele of each parent, so that G follows the pedigree (the setup stops
// when G and A22 do not agree). About 1 genotype in 128 is missing (code 5).
// The parameter file has one animal effect and asks for the defaults plus
// "saveHinv": A22, QC, G, both inverses, GimA22i saved, "Hinv.txt".
//
// The run. Sardovel runs as a child process with its standard output
// line-buffered (stdbuf -oL) into a pipe; each line is stamped as it arrives
// with the wall clock, the child's CPU seconds (all threads) and its peak
// resident size so far (/proc/<pid>/stat and status), and the progress
// lines of the program mark the steps. The whole run's figures come from
// wait4. The log with the stamps is kept as "sardovel.log" in the folder,
// and the program's standard error as "sardovel.err": a run that ends with
// a non-zero status or writes to standard error fails the benchmark.
//
// The kernels, timed alone in this process after the run: dsyrk of the
// centred genotypes (blocks of 2000 SNPs, the product the program's G is),
// and dpotrf + dpotri of order ngen twice (one per inverse). Threads:
// OPENBLAS_NUM_THREADS for both (all cores when unset); run the whole bench
// under `taskset -c 0` with OPENBLAS_NUM_THREADS=1 for the one-core figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dense/blasthreads.h"
#include "bench_support.h"
#include "dense/denseop_blas.h"
#include "frame/matrix.h"

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 32;
  return h;
}
double uniform(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const std::uint64_t h = mix(a * 0x9E3779B97F4A7C15ull ^ mix(b * 0xC2B2AE3D27D4EB4Full ^ mix(c + 0x165667B19E3779F9ull)));
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Allele (0 or 1) of haplotype h of parent p at SNP j.
int allele(long p, long j, int h, double freq) { return uniform(static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(h)) < freq ? 1 : 0; }

struct Data {
  long ngen, nsnp, nanim;
  std::vector<double> p;                 // frequency per SNP
  std::vector<long> sire, dam;           // of each genotyped animal (index 0 .. ngen-1)
};

// Genotype code of genotyped row i (0-based) at SNP j: one allele of each
// parent, 5 for about 1 in 128 missing.
int code(const Data& d, long i, long j) {
  const long a = d.nanim - d.ngen + 1 + i;
  const std::uint64_t h = mix(static_cast<std::uint64_t>(a) * 0xD6E8FEB86659FD93ull ^ static_cast<std::uint64_t>(j));
  if ((h & 0x7F) == 0) return 5;
  const double f = d.p[static_cast<std::size_t>(j)];
  return allele(d.sire[static_cast<std::size_t>(i)], j, static_cast<int>((h >> 8) & 1), f) +
         allele(d.dam[static_cast<std::size_t>(i)], j, static_cast<int>((h >> 9) & 1), f);
}

void write_files(Data& d) {
  std::mt19937_64 rng(7);
  d.p.resize(static_cast<std::size_t>(d.nsnp));
  for (double& v : d.p) v = 0.05 + 0.9 * std::uniform_real_distribution<double>()(rng);
  const long first_gen = d.nanim - d.ngen + 1;
  const long nsires = std::min<long>(200, first_gen - 1), ndams = std::min<long>(5000, first_gen - 1 - nsires);
  if (nsires < 1 || ndams < 1) {
    std::fprintf(stderr, "the pedigree needs more animals than the genotyped ones\n");
    std::exit(1);
  }
  std::FILE* f = std::fopen("ped.txt", "w");
  const long founders = std::max<long>(1, (first_gen - 1) / 20);
  for (long a = 1; a < first_gen; ++a) {
    long s = 0, m = 0;
    if (a > founders) {
      s = 1 + static_cast<long>(rng() % static_cast<std::uint64_t>(a - 1));
      m = 1 + static_cast<long>(rng() % static_cast<std::uint64_t>(a - 1));
      if (rng() % 10 == 0) m = 0;
    }
    std::fprintf(f, "%ld %ld %ld\n", a, s, m);
  }
  d.sire.resize(static_cast<std::size_t>(d.ngen));
  d.dam.resize(static_cast<std::size_t>(d.ngen));
  for (long i = 0; i < d.ngen; ++i) {
    d.sire[static_cast<std::size_t>(i)] = first_gen - 1 - static_cast<long>(rng() % static_cast<std::uint64_t>(nsires));
    d.dam[static_cast<std::size_t>(i)] = first_gen - 1 - nsires - static_cast<long>(rng() % static_cast<std::uint64_t>(ndams));
    std::fprintf(f, "%ld %ld %ld\n", first_gen + i, d.sire[static_cast<std::size_t>(i)], d.dam[static_cast<std::size_t>(i)]);
  }
  std::fclose(f);

  std::FILE* x = std::fopen("geno.txt_XrefID", "w");
  std::FILE* g = std::fopen("geno.txt", "w");
  std::string line;
  for (long i = 0; i < d.ngen; ++i) {
    std::fprintf(x, "%ld ID%08ld\n", first_gen + i, first_gen + i);
    char id[32];
    std::snprintf(id, sizeof id, "ID%08ld  ", first_gen + i);
    line = id;
    for (long j = 0; j < d.nsnp; ++j) line.push_back(static_cast<char>('0' + code(d, i, j)));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), g);
  }
  std::fclose(x);
  std::fclose(g);

  std::FILE* par = std::fopen("sardovel.par", "w");
  std::fprintf(par,
               "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n2\nWEIGHT(S)\n\n"
               "EFFECTS:\n1 %ld cross\nRANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n1\nRANDOM_TYPE\nadd_animal\n"
               "FILE\nped.txt\n(CO)VARIANCES\n0.5\nOPTION SNP_file geno.txt\nOPTION saveHinv\n",
               d.nanim);
  std::fclose(par);
  std::FILE* data = std::fopen("data.txt", "w");
  std::fprintf(data, "%ld 1.0\n", d.nanim);
  std::fclose(data);
  std::FILE* ans = std::fopen("answers.txt", "w");
  std::fputs("sardovel.par\n", ans);
  std::fclose(ans);
}

// ------------------------------------------------------------ the child

struct Stamp {
  double wall, cpu, hwm_mb, rss_mb;
  std::string line;
};

// CPU seconds (user + system, all threads) of a running process.
double proc_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int k = 3; in >> field; ++k) {
    if (k == 14) ut = std::atof(field.c_str());
    if (k == 15) {
      st = std::atof(field.c_str());
      break;
    }
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak and current resident size (MB) of a running process.
void proc_mem(pid_t pid, double& hwm, double& rss) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string s;
  while (std::getline(f, s)) {
    if (s.rfind("VmHWM:", 0) == 0) hwm = std::atof(s.c_str() + 6) / 1024.0;
    if (s.rfind("VmRSS:", 0) == 0) rss = std::atof(s.c_str() + 6) / 1024.0;
  }
}

struct RunResult {
  benchsupport::Timing whole;
  std::vector<Stamp> stamps;
};

RunResult run_sardovel(const std::string& program) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const auto t0 = clk::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("answers.txt", O_RDONLY);
    const int err = open("sardovel.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0) _exit(126);
    dup2(in, 0);
    close(in);
    dup2(err, 2);
    close(err);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // Line-buffered output, so that each progress line arrives when it is
    // printed; without stdbuf the lines come in blocks.
    if (access("/usr/bin/stdbuf", X_OK) == 0)
      execl("/usr/bin/stdbuf", "stdbuf", "-oL", program.c_str(), static_cast<char*>(nullptr));
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  RunResult r;
  std::FILE* out = fdopen(fds[0], "r");
  std::string line;
  int c;
  double hwm = 0, rss = 0;
  while ((c = std::fgetc(out)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    const double w = since(t0), cpu = proc_cpu(pid);
    proc_mem(pid, hwm, rss);
    r.stamps.push_back({w, cpu, hwm, rss, line});
    line.clear();
  }
  std::fclose(out);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.whole.seconds = since(t0);
  r.whole.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  r.whole.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.whole.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::FILE* log = std::fopen("sardovel.log", "w");
  for (const Stamp& s : r.stamps)
    std::fprintf(log, "%9.3f %9.2f %8.0f %8.0f | %s\n", s.wall, s.cpu, s.hwm_mb, s.rss_mb, s.line.c_str());
  std::fclose(log);
  return r;
}

// The steps of the run, each begun by the first line (after the step
// before) that starts with one of its markers. G's product ends with its
// time: " Elapsed time" in the default build, the line of the threaded
// BLAS call in the threaded one (Sardovel_mkl prints no " Elapsed time"
// there).
struct Step {
  const char* name;
  std::vector<const char*> markers;
};
const Step kSteps[] = {
    {"parameters, pedigree, genotyped", {""}},
    {"A22 (Colleau, ancestors)", {" Creating A22"}},
    {"genotype file", {" Reading SNP file"}},
    {"frequencies, QC, centring", {" Statistics of alleles frequencies"}},
    {"G (the product)", {" Calculating G Matrix"}},
    {"G scaled and compared with A22", {" Elapsed time", "    Dgemm MKL #threads="}},
    {"A22-inverse", {" Creating A22-inverse"}},
    {"G-inverse", {" Creating G-inverse"}},
    {"GimA22i and its file", {"  Final Genomic Inv Matrix"}},
    {"A-inverse", {"* Setup Genomic Done"}},
    {"H block and Hinv.txt", {" wGimA22i"}},
};

bool begins(const std::string& line, const Step& s) {
  for (const char* m : s.markers)
    if (line.rfind(m, 0) == 0) return true;
  return false;
}

void report_steps(const RunResult& r) {
  const std::size_t ns = std::size(kSteps);
  std::vector<std::size_t> at(ns + 1, r.stamps.size());
  at[0] = 0;
  std::size_t k = 0;
  for (std::size_t s = 1; s < ns; ++s) {
    std::size_t m = k;
    while (m < r.stamps.size() && !begins(r.stamps[m].line, kSteps[s])) ++m;
    if (m == r.stamps.size()) {
      std::printf("  (no line begins with \"%s\": see sardovel.log)\n", kSteps[s].markers.front());
      at[s] = k;
      continue;
    }
    at[s] = k = m;
  }
  std::printf("  %-34s %9s %9s %9s %9s\n", "step", "wall s", "cpu s", "peak MB", "rss MB");
  double w0 = 0, c0 = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    double w1 = r.whole.seconds, c1 = r.whole.cpu, hwm = r.whole.peak_mb, rss = 0;
    if (at[s + 1] < r.stamps.size()) {
      const Stamp& e = r.stamps[at[s + 1]];
      w1 = e.wall;
      c1 = e.cpu;
      hwm = e.hwm_mb;
      rss = e.rss_mb;
    }
    std::printf("  %-34s %9.2f %9.2f %9.0f", kSteps[s].name, w1 - w0, c1 - c0, hwm);
    if (rss > 0) std::printf(" %9.0f", rss);  // the resident size as the next step begins
    std::printf("\n");
    w0 = w1;
    c0 = c1;
  }
}

// ------------------------------------------------------------ the kernels

struct Kernels {
  double syrk = 0, chol = 0, syrk_cpu = 0, chol_cpu = 0;
};

double own_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

Kernels run_kernels(const Data& d) {
  Kernels k;
  const long n = d.ngen, blk = 2000;
  Mat<double> g(n, n);
  {
    Mat<double> z(n, blk);
    double k2pq = 0;
    for (long j0 = 0; j0 < d.nsnp; j0 += blk) {
      const long nb = std::min(blk, d.nsnp - j0);
      for (long j = 0; j < nb; ++j) {
        const double pj = d.p[static_cast<std::size_t>(j0 + j)];
        k2pq += 2 * pj * (1 - pj);
        double* col = z.col(j + 1);
        for (long i = 0; i < n; ++i) {
          const int c = code(d, i, j0 + j);
          col[i] = c == 5 ? 0.0 : c - 2 * pj;
        }
      }
      const double c0 = own_cpu();
      const auto t0 = clk::now();
      denseop::blas::syrk("L", "N", static_cast<int>(n), static_cast<int>(nb), 1.0, z.data(), static_cast<int>(n), 1.0,
                          g.data(), static_cast<int>(n));
      k.syrk += since(t0);
      k.syrk_cpu += own_cpu() - c0;
    }
    // A positive definite matrix of G's values for the factorizations.
    for (long j = 1; j <= n; ++j)
      for (long i = j; i <= n; ++i) {
        const double v = g(i, j) / k2pq * 0.95 + (i == j ? 0.05 : 0.0);
        g(i, j) = v;
        g(j, i) = v;
      }
  }
  for (int r = 0; r < 2; ++r) {
    Mat<double> a = g;
    const double c0 = own_cpu();
    const auto t0 = clk::now();
    denseop::blas::potrf("L", static_cast<int>(n), a.data(), static_cast<int>(n));
    denseop::blas::potri("L", static_cast<int>(n), a.data(), static_cast<int>(n));
    k.chol += since(t0);
    k.chol_cpu += own_cpu() - c0;
  }
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  // The BLAS library starts on one thread: its own threads as the user asks
  // for them (OPENBLAS_NUM_THREADS, all cores when unset).
  blasthreads::set_num_threads(blasthreads::requested_threads());
  Data d;
  d.ngen = argc > 1 ? std::atol(argv[1]) : 10000;
  d.nsnp = argc > 2 ? std::atol(argv[2]) : 50000;
  d.nanim = argc > 3 ? std::atol(argv[3]) : 300000;
  const bool keep = argc > 4;
  const fs::path dir = benchsupport::scratch_folder(keep ? argv[4] : nullptr, "sardovel_bench");
  const std::string program =
      argc > 5 ? argv[5] : (fs::canonical("/proc/self/exe").parent_path() / "Sardovel" / "Sardovel").string();
  fs::current_path(dir);
  const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
  std::printf("genotyped %ld  SNPs %ld  pedigree %ld  threads %s  folder %s\n", d.ngen, d.nsnp, d.nanim,
              threads ? threads : "all", dir.c_str());

  // Results of an earlier run in a named folder go first: replacing a file
  // of gigabytes costs the system its removal, which is no part of the run.
  for (const char* f : {"Hinv.txt", "GimA22i", "sardovel.log"}) fs::remove(dir / f);

  const auto g0 = clk::now();
  write_files(d);
  std::printf("files written in %.1f s\n", since(g0));
  std::fflush(stdout);

  const RunResult r = run_sardovel(program);
  if (r.whole.status != 0) {
    std::fprintf(stderr, "Sardovel failed (status %d); see %s/sardovel.log\n", r.whole.status, dir.c_str());
    return 1;
  }
  {
    std::ifstream err("sardovel.err");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    if (!text.empty()) {
      std::fprintf(stderr, "Sardovel wrote to standard error (%s/sardovel.err):\n%s", dir.c_str(), text.c_str());
      return 1;
    }
  }
  std::printf("Sardovel, per step (peak: largest resident size so far):\n");
  report_steps(r);
  std::printf("  %-34s %9.2f %9.2f %9.0f\n", "whole run", r.whole.seconds, r.whole.cpu, r.whole.peak_mb);
  std::fflush(stdout);

  const Kernels k = run_kernels(d);
  const double sum = k.syrk + k.chol;
  std::printf("kernels alone: dsyrk %.2f s (cpu %.2f), 2 x (dpotrf + dpotri) %.2f s (cpu %.2f), sum %.2f s\n",
              k.syrk, k.syrk_cpu, k.chol, k.chol_cpu, sum);
  std::printf("whole run / sum of kernels: %.2f (wall)\n", r.whole.seconds / sum);
  fs::current_path("/");
  if (!keep) fs::remove_all(dir);
  return 0;
}
