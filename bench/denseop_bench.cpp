// Generalized Cholesky inverse (finvcs8) on genomic-like matrices against
// LAPACK dpotrf + dpotri on the same matrix in the same run.
//   denseop_bench [--panel=w] [n ...]      (default: 2000 5000)
// Matrices: Z Z'/m + 0.01 I from random 0/1/2 genotypes (n animals, m = n
// markers), and a rank-deficient Z Z'/m with m = n/2 (rank n/2), which
// dpotrf refuses. Times are wall-clock seconds, best of three.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "frame/runtime.h"

namespace {

Mat<double> genomic_like(i64 n, i64 m, double ridge, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> code(0, 2);
  Mat<double> z(n, m);
  for (double& v : z.std()) v = code(gen);
  Mat<double> g(n, n);
  namespace blas = denseop::blas;
  const int nn = blas::to_int(n);
  blas::gemm("N", "T", nn, nn, blas::to_int(m), 1.0 / static_cast<double>(m), z.data(), nn, z.data(), nn,
             0.0, g.data(), nn);
  for (i64 i = 1; i <= n; ++i) g(i, i) += ridge;
  return g;
}

template <class F>
double timed(F&& f) {
  const double t0 = runtime::wall_seconds();
  f();
  return runtime::wall_seconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<i64> sizes;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.rfind("--panel=", 0) == 0)
      denseop::state().panel = std::atoll(arg.c_str() + 8);
    else
      sizes.push_back(std::atoll(argv[k]));
  }
  std::printf("panel width %lld\n", static_cast<long long>(denseop::state().panel));
  if (sizes.empty()) sizes = {2000, 5000};
  std::printf("%8s %-22s %12s %12s %8s %7s\n", "n", "matrix", "finvcs8 s", "potrf+potri", "ratio", "rank");
  for (i64 n : sizes) {
    for (int deficient = 0; deficient < 2; ++deficient) {
      const i64 m = deficient ? n / 2 : n;
      const Mat<double> g = genomic_like(n, m, deficient ? 0.0 : 0.01, 17);
      int rank = 0;
      // The two methods alternate, so that a change of machine load touches
      // both alike; the best of three runs counts.
      double t_ours = 1e300, t_lapack = 1e300;
      for (int rep = 0; rep < 3; ++rep) {
        t_ours = std::min(t_ours, timed([&] {
          Mat<double> a = g;
          denseop::invcs8(a, &rank);
        }));
        if (deficient) continue;
        t_lapack = std::min(t_lapack, timed([&] {
          Mat<double> a = g;
          const int nn = denseop::blas::to_int(n);
          int info = denseop::blas::potrf("L", nn, a.data(), nn);
          if (info == 0) info = denseop::blas::potri("L", nn, a.data(), nn);
          if (info != 0) std::printf("dpotrf/dpotri info %d\n", info);
        }));
      }
      // Both sides copy the matrix first; the copy is part of either time.
      if (deficient)
        std::printf("%8lld %-22s %12.3f %12s %8s %7d\n", static_cast<long long>(n), "ZZ'/m, m=n/2", t_ours,
                    "-", "-", rank);
      else
        std::printf("%8lld %-22s %12.3f %12.3f %8.2f %7d\n", static_cast<long long>(n), "ZZ'/m+0.01I", t_ours,
                    t_lapack, t_ours / t_lapack, rank);
      std::fflush(stdout);
    }
  }
  return 0;
}
