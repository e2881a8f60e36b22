// Benchmark of the genomic setup's inverse steps and the H-inverse writer
// on generated data, next to the dense kernels they are bound by, in one
// process:
//
//   sardovel_bench [ngen nsnp nanim [folder]]
//
// Defaults: 10000 genotyped animals, 50000 SNPs, a pedigree of 300000
// animals (parents first, 5 % founders, the genotyped animals the last
// ngen). The steps run as the setup runs them: the pedigree, the
// cross-reference and genotype files, then G and A22 (until the steps that
// build them are in the library, G is made here by dsyrk of the centred
// genotypes, blocks of 2000 SNPs at a time, scaled by 2 sum pq and blended
// with 5 % of the identity, and A22 is the dense positive definite
// 0.5 G + 0.5 I), the two inverses and GimA22i (method 9 each), and the
// writer of "Ainv.txt" and "Hinv.txt". Each step prints its wall-clock
// seconds and the peak resident memory so far. The kernels are then timed
// alone: the dsyrk of the centred genotypes, and dpotrf + dpotri of order
// ngen twice. Thread count: OPENBLAS_NUM_THREADS (all cores when unset).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dense/denseop_blas.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"
#include "sardovel.h"

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

double peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// CPU seconds of the process (all threads): on a machine shared with other
// work the wall clock of a step also counts the time it waited.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}
double cpu_mark = 0;

void report(const char* step, double s) {
  const double c = cpu_seconds();
  std::fprintf(stderr, "%-34s %9.2f s wall %9.2f s cpu  peak %8.0f MB\n", step, s, c - cpu_mark, peak_mb());
  cpu_mark = c;
}

// Genotype codes of animal a at SNP j: a fixed frequency per SNP and a
// hash of (a, j) as the draw, so that the file and the kernel agree.
int code(long a, long j, const std::vector<double>& p) {
  std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  const double u1 = static_cast<double>(h & 0xffffffffu) / 4294967296.0, u2 = static_cast<double>(h >> 32) / 4294967296.0;
  return (u1 < p[static_cast<std::size_t>(j)]) + (u2 < p[static_cast<std::size_t>(j)]);
}

}  // namespace

int main(int argc, char** argv) {
  const long ngen = argc > 1 ? std::atol(argv[1]) : 10000;
  const long nsnp = argc > 2 ? std::atol(argv[2]) : 50000;
  const long nanim = argc > 3 ? std::atol(argv[3]) : 300000;
  const fs::path dir = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "sardovel_bench";
  fs::create_directories(dir);
  fs::current_path(dir);
  std::fprintf(stderr, "genotyped %ld  SNPs %ld  pedigree %ld  threads %s\n", ngen, nsnp, nanim,
               std::getenv("OPENBLAS_NUM_THREADS") ? std::getenv("OPENBLAS_NUM_THREADS") : "all");

  // ------------------------------------------------------------ files
  std::mt19937_64 rng(7);
  std::vector<double> p(static_cast<std::size_t>(nsnp));
  for (double& v : p) v = 0.05 + 0.9 * std::uniform_real_distribution<double>()(rng);
  {
    std::FILE* f = std::fopen("ped.txt", "w");
    const long founders = nanim / 20;
    for (long a = 1; a <= nanim; ++a) {
      long s = 0, d = 0;
      if (a > founders) {
        s = 1 + static_cast<long>(rng() % static_cast<std::uint64_t>(a - 1));
        d = 1 + static_cast<long>(rng() % static_cast<std::uint64_t>(a - 1));
        if (rng() % 10 == 0) d = 0;
      }
      std::fprintf(f, "%ld %ld %ld\n", a, s, d);
    }
    std::fclose(f);
    std::FILE* x = std::fopen("geno.txt_XrefID", "w");
    std::FILE* g = std::fopen("geno.txt", "w");
    std::string line;
    for (long i = 1; i <= ngen; ++i) {
      const long a = nanim - ngen + i;
      std::fprintf(x, "%ld ID%08ld\n", a, a);
      char id[32];
      std::snprintf(id, sizeof id, "ID%08ld  ", a);
      line = id;
      for (long j = 0; j < nsnp; ++j) line.push_back(static_cast<char>('0' + code(a, j, p)));
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), g);
    }
    std::fclose(x);
    std::fclose(g);
  }

  // ------------------------------------------------------------ the setup
  model::State& md = model::state();
  md.neff = 1;
  md.ntrait = 1;
  md.randomtype = Vec<int>{3};
  md.nlev = Vec<int>{static_cast<int>(nanim)};
  genomic::State& s = genomic::state();
  s.snpfile = "geno.txt";
  s.snpfileid = "geno.txt_XrefID";
  s.lreadsnp = true;
  s.opa22i.make = s.opgi.make = s.opgima22i.make = true;
  s.whichh = 3;
  s.saveainv = s.savehinv = true;
  runtime::open_unit(51, "ped.txt", "r");
  const auto whole = clk::now();

  auto t = clk::now();
  cpu_mark = cpu_seconds();
  const double cpu_whole = cpu_mark;
  runtime::out_line("");
  genomic::get_ped(51);
  report("pedigree", since(t));
  t = clk::now();
  genomic::identify_genotyped();
  report("cross-reference", since(t));
  t = clk::now();
  genomic::setup_work w;
  genomic::read_genotypes(w);
  report("genotype file", since(t));

  // G = Z Z' / (2 sum pq) with Z centred by 2p, blocks of SNPs.
  const long n = s.ngen;
  t = clk::now();
  sparsem::densem g;
  sparsem::zero_densem(g, n);
  double k2pq = 0;
  double kernel_syrk = 0;
  {
    const long blk = 2000;
    Mat<double> z(n, blk);
    for (long j0 = 0; j0 < nsnp; j0 += blk) {
      const long nb = std::min(blk, nsnp - j0);
      for (long j = 0; j < nb; ++j) {
        const double pj = p[static_cast<std::size_t>(j0 + j)];
        k2pq += 2 * pj * (1 - pj);
        for (long i = 1; i <= n; ++i)
          z(i, j + 1) = static_cast<double>(s.codes(j0 + j + 1, i)) - 2 * pj;
      }
      const auto k0 = clk::now();
      denseop::blas::syrk("L", "N", static_cast<int>(n), static_cast<int>(nb), 1.0, z.data(), static_cast<int>(n), 1.0,
                          g.x.data(), static_cast<int>(n));
      kernel_syrk += since(k0);
    }
    for (long j = 1; j <= n; ++j)
      for (long i = j; i <= n; ++i) {
        double v = g.x(i, j) / k2pq * 0.95 + (i == j ? 0.05 : 0.0);
        g.x(i, j) = v;
        g.x(j, i) = v;
      }
  }
  report("G (dsyrk in blocks)", since(t));
  sparsem::zero_densem(s.a22, n);
  for (long j = 1; j <= n; ++j)
    for (long i = 1; i <= n; ++i) s.a22.x(i, j) = 0.5 * g.x(i, j) + (i == j ? 0.5 : 0.0);

  t = clk::now();
  genomic::derived_matrices(g);
  report("inverses and GimA22i", since(t));

  Sardovel::state().ainv.assign(1, sparsem::sparse_hashm{});
  sparsem::init_sparse_hashm(Sardovel::state().ainv[0]);
  Sardovel::state().nped.assign(1, 0);
  // The A-inverse alone first (its build and file), then the whole writer.
  s.whichh = 0;
  s.savehinv = false;
  t = clk::now();
  Sardovel::createhinv();
  const double ainv_s = since(t);
  const double ainv_cpu0 = cpu_mark;
  report("  (Ainv.txt alone)", ainv_s);
  const double ainv_cpu = cpu_mark - ainv_cpu0;
  s.whichh = 3;
  s.savehinv = true;
  t = clk::now();
  Sardovel::createhinv();
  report("Ainv.txt and Hinv.txt", since(t));
  const double whole_s = since(whole) - ainv_s;
  const double whole_cpu = cpu_seconds() - cpu_whole - ainv_cpu;
  std::fprintf(stderr, "%-34s %9.2f s wall %9.2f s cpu  peak %8.0f MB\n", "whole run", whole_s, whole_cpu, peak_mb());

  // ------------------------------------------------------------ kernels alone
  double kernel_chol = 0;
  const double kc0 = cpu_seconds();
  for (int r = 0; r < 2; ++r) {
    Mat<double> a = s.a22.x;
    const auto k0 = clk::now();
    denseop::blas::potrf("L", static_cast<int>(n), a.data(), static_cast<int>(n));
    denseop::blas::potri("L", static_cast<int>(n), a.data(), static_cast<int>(n));
    kernel_chol += since(k0);
  }
  const double kchol_cpu = cpu_seconds() - kc0;
  std::fprintf(stderr, "kernel dsyrk %.2f s wall, 2 x (dpotrf + dpotri) %.2f s wall %.2f s cpu, sum %.2f s wall; "
               "whole / sum %.2f (wall)\n",
               kernel_syrk, kernel_chol, kchol_cpu, kernel_syrk + kernel_chol, whole_s / (kernel_syrk + kernel_chol));
  runtime::close_all_units();
  fs::current_path(fs::temp_directory_path());
  if (argc <= 4) fs::remove_all(dir);
  return 0;
}
