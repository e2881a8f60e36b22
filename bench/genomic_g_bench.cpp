// G from genotype codes (method 1, scaling 1) against one dsyrk of the same
// centred matrix held whole as doubles, in the same run.
//   genomic_g_bench [animals [snps [rounds [tile]]]]      (default 10000 50000 1)
// G is formed in tiles of G (module tiled) on the usable processors; the
// dsyrk runs in the BLAS library's own threads (OPENBLAS_NUM_THREADS, all
// cores when unset). tile: the side of G's tiles (default the module's).
// Codes are random 0/1/2 with 1% missing. G is built first and the peak
// resident memory is read right after it (the reference matrix, 8 bytes
// per genotype, comes later). With more than one round, G and dsyrk are
// timed in turns once more per round (a shared machine's load falls on
// both) and the best of each is reported. Times are wall-clock seconds.
// The output also states the most tasks that G's flow held at once (the
// flow adds the blocks of SNPs a few at a time, so that number does not
// grow with the SNPs).
// G writes the file "sum2pq": the benchmark runs in a scratch folder of its
// own under the system's temporary folder, removed at the end.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "dense/blasthreads.h"
#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"

namespace {

// Peak resident memory of the process so far, in GB.
double peak_gb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / (1024.0 * 1024.0);
  return 0;
}

double gb(double bytes) { return bytes / (1024.0 * 1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  const i64 n = argc > 1 ? std::atoll(argv[1]) : 10000;
  const i64 m = argc > 2 ? std::atoll(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  if (argc > 4) tiled::state().tile = std::atoll(argv[4]);
  std::printf("G of %lld animals x %lld SNPs, tiles of %lld\n", static_cast<long long>(n), static_cast<long long>(m),
              static_cast<long long>(tiled::state().tile));
  const std::filesystem::path dir = benchsupport::scratch_folder(nullptr, "genomic_g_bench");
  if (chdir(dir.c_str()) != 0) {
    std::perror(dir.c_str());
    return 1;
  }
  genomic::State& s = genomic::state();
  s.ngen = static_cast<int>(n);
  s.nsnp = static_cast<int>(m);
  s.codes.resize(m, n);
  {
    std::mt19937_64 gen(20261217);
    for (std::uint8_t& c : s.codes.std()) {
      const auto r = gen() % 300;
      c = static_cast<std::uint8_t>(r < 3 ? 5 : r % 3);
    }
  }
  genomic::setup_work w;
  w.pcentre.resize(m);
  w.pscale.resize(m);
  w.wsnp.resize(m);
  w.denom.resize(n, 0.0);
  {
    std::vector<double> sum(static_cast<std::size_t>(m), 0.0), cnt(static_cast<std::size_t>(m), 0.0);
    for (i64 i = 1; i <= n; ++i) {
      const std::uint8_t* c = s.codes.col(i);
      for (i64 j = 0; j < m; ++j)
        if (c[j] != 5) sum[static_cast<std::size_t>(j)] += c[j], cnt[static_cast<std::size_t>(j)] += 1;
    }
    for (i64 j = 1; j <= m; ++j) {
      const double p = sum[static_cast<std::size_t>(j - 1)] / (2 * cnt[static_cast<std::size_t>(j - 1)]);
      w.pcentre(j) = w.pscale(j) = p;
      w.wsnp(j) = 1 / (2 * p * (1 - p));
    }
    for (i64 i = 1; i <= n; ++i) {
      const std::uint8_t* c = s.codes.col(i);
      double d = 0;
      for (i64 j = 0; j < m; ++j)
        if (c[j] != 5) d += 2 * w.pscale(j + 1) * (1 - w.pscale(j + 1));
      w.denom(i) = d;
    }
  }
  const double before = peak_gb();
  sparsem::densem g;
  sparsem::zero_densem(g, n);
  tiled::state().most_held = 0;
  double t0 = machine::wall_seconds();
  genomic::createg(g, w, 1, 2);
  double tg = machine::wall_seconds() - t0;
  const double peak = peak_gb();
  const std::int64_t held = tiled::state().most_held;
  const double g11 = g.x(1, 1), g21 = g.x(2, 1);

  // Reference: the centred and scaled matrix whole, one dsyrk.
  Mat<double> z(n, m);
  for (i64 j = 1; j <= m; ++j) {
    const double sh = 2 * w.pcentre(j);
    double* col = z.col(j);
    for (i64 i = 1; i <= n; ++i) {
      const std::uint8_t c = s.codes(j, i);
      col[i - 1] = c == 5 ? 0.0 : (c - sh) / std::sqrt(w.denom(i));
    }
  }
  Mat<double> c(n, n);
  // The library's own threads, as many as the user asks for (the program
  // starts with one).
  blasthreads::set_num_threads(blasthreads::requested_threads());
  std::printf("dsyrk on %d threads of the BLAS library\n", blasthreads::max_threads());
  namespace blas = denseop::blas;
  auto reference = [&] {
    const double t1 = machine::wall_seconds();
    blas::syrk("L", "N", blas::to_int(n), blas::to_int(m), 1.0, z.data(), blas::to_int(n), 0.0, c.data(),
               blas::to_int(n));
    return machine::wall_seconds() - t1;
  };
  double ts = reference();
  std::printf("round 1: G %.2f s, dsyrk %.2f s\n", tg, ts);
  for (int r = 2; r <= rounds; ++r) {
    t0 = machine::wall_seconds();
    genomic::createg(g, w, 1, 2);
    const double a = machine::wall_seconds() - t0;
    const double b = reference();
    std::printf("round %d: G %.2f s, dsyrk %.2f s\n", r, a, b);
    tg = std::min(tg, a);
    ts = std::min(ts, b);
  }
  std::printf("check: G(1,1) %.15g vs %.15g, G(2,1) %.15g vs %.15g\n", g11, c(1, 1), g21, c(2, 1));
  std::printf("G (createg), best:  %8.2f s\n", tg);
  std::printf("one dsyrk, best:    %8.2f s\n", ts);
  std::printf("ratio:              %8.3f\n", tg / ts);
  std::printf("G's flow: at most %lld tasks held at once\n", static_cast<long long>(held));
  std::printf("peak memory after G: %.2f GB (before G %.2f GB; G %.2f GB + codes %.2f GB + 1 GB = %.2f GB)\n", peak,
              before, gb(8.0 * n * n), gb(1.0 * n * m), gb(8.0 * n * n) + gb(1.0 * n * m) + 1);
  std::filesystem::remove_all(dir);
  return 0;
}
