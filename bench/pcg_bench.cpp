// Dense PCG on a genomic-like matrix (Z Z'/m + I from random 0/1/2
// genotypes): seconds per round against one dsymv of the same matrix.
//   pcg_bench [order] [markers]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "dense/denseop_blas.h"
#include "sparse/pcg.h"
#include "frame/runtime.h"
#include "sparse/sparsem.h"


static double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int m = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> g(0, 2);
  Mat<double> z(n, m);
  for (i64 j = 1; j <= m; ++j)
    for (i64 i = 1; i <= n; ++i) z(i, j) = g(gen) - 1.0;
  sparsem::densem a;
  sparsem::zero_densem(a, n);
  denseop::blas::syrk("U", "N", n, m, 1.0 / m, z.data(), n, 0.0, a.x.data(), n);
  for (i64 j = 1; j <= n; ++j) {
    a.x(j, j) += 1.0;
    for (i64 i = j + 1; i <= n; ++i) a.x(i, j) = a.x(j, i);
  }
  z.clear();
  Vec<double> b(n), x(n), y(n);
  for (i64 i = 1; i <= n; ++i) b(i) = std::sin(static_cast<double>(i));

  // One dsymv: mean of 50 after a warm-up call.
  denseop::blas::symv("U", n, 1.0, a.x.data(), n, b.data(), 0.0, y.data());
  double ts = now();
  for (int r = 0; r < 50; ++r)
    denseop::blas::symv("U", n, 1.0, a.x.data(), n, b.data(), 0.0, y.data());
  double best = (now() - ts) / 50.0;
  sparsem::default_iter(1e-30f, 50);  // a fixed number of rounds
  double t0 = now();
  pcg::solve_densem_pcg(a, b, x, 1, 0);
  double per_round = (now() - t0) / 50.0;
  std::printf("order %d: PCG %.4f s per round, dsymv %.4f s, ratio %.2f\n", n, per_round, best,
              per_round / best);
  return 0;
}
