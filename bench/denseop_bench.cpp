// Generalized Cholesky inverses on genomic-like matrices against LAPACK
// dpotrf + dpotri on the same matrix in the same run.
//   denseop_bench [--panel=w] [--tile=t] [--window=k] [n ...]   (default: 2000 5000)
// Matrices: Z Z'/m + 0.01 I from random 0/1/2 genotypes (n animals, m = n
// markers), and a rank-deficient Z Z'/m with m = n/2 (rank n/2), which
// dpotrf refuses. Columns: finvcs8; the genomic inverse as the setup runs it
// (create_inverse method 9, copy included), both in tiles on the usable
// processors; dpotrf + dpotri on a copy in the BLAS library's own threads
// (OPENBLAS_NUM_THREADS, all cores when unset); the genomic inverse over
// LAPACK's time; held: the most tasks one flow held at once (within the
// flows' window, --window). Times are wall-clock seconds, best of three.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "dense/blasthreads.h"
#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"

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
  const double t0 = machine::wall_seconds();
  f();
  return machine::wall_seconds() - t0;
}

// Runs f with standard output sent to /dev/null (the inverse's own lines).
template <class F>
void quiet(F&& f) {
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  f();
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
}

}  // namespace

int main(int argc, char** argv) {
  // The BLAS library starts on one thread: its own threads as the user asks
  // for them (OPENBLAS_NUM_THREADS, all cores when unset).
  blasthreads::set_num_threads(blasthreads::requested_threads());
  std::vector<i64> sizes;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.rfind("--panel=", 0) == 0)
      denseop::state().panel = std::atoll(arg.c_str() + 8);
    else if (arg.rfind("--tile=", 0) == 0)
      tiled::state().tile = std::atoll(arg.c_str() + 7);
    else if (arg.rfind("--window=", 0) == 0)
      tiled::state().window = std::atoll(arg.c_str() + 9);
    else
      sizes.push_back(std::atoll(argv[k]));
  }
  std::printf("panel width %lld, tiles of %lld, window of %lld tasks\n",
              static_cast<long long>(denseop::state().panel), static_cast<long long>(tiled::state().tile),
              static_cast<long long>(tiled::state().window));
  if (sizes.empty()) sizes = {2000, 5000};
  std::printf("%8s %-14s %10s %10s %12s %8s %7s %8s\n", "n", "matrix", "finvcs8", "ginv", "potrf+potri", "ginv/lp",
              "rank", "held");
  genomic::state().reset();
  for (i64 n : sizes) {
    for (int deficient = 0; deficient < 2; ++deficient) {
      const i64 m = deficient ? n / 2 : n;
      sparsem::densem g;
      g.n = n;
      g.x = genomic_like(n, m, deficient ? 0.0 : 0.01, 17);
      int rank = 0;
      // The methods alternate, so that a change of machine load touches
      // them alike; the best of three runs counts.
      double t_fin = 1e300, t_ginv = 1e300, t_lapack = 1e300;
      tiled::state().most_held = 0;
      // A rank-deficient matrix of large order may hold a pivot that
      // rounding takes below zero by more than the bound: the run stops
      // there, and the row says so.
      try {
        for (int rep = 0; rep < 3; ++rep) {
          t_fin = std::min(t_fin, timed([&] {
            int r = 0;
            const Mat<double> a = denseop::finvcs8(g.x);
            for (i64 i = 1; i <= n; ++i) r += a(i, i) != 0;
            rank = r;
          }));
          t_ginv = std::min(t_ginv, timed([&] {
            sparsem::densem gi;
            quiet([&] { genomic::create_inverse(g, gi, 9); });
          }));
          if (deficient) continue;
          t_lapack = std::min(t_lapack, timed([&] {
            Mat<double> a;
            a.assign_copy(g.x);  // storage prepared as the inverses' own
            const int nn = denseop::blas::to_int(n);
            int info = denseop::blas::potrf("L", nn, a.data(), nn);
            if (info == 0) info = denseop::blas::potri("L", nn, a.data(), nn);
            if (info != 0) std::printf("dpotrf/dpotri info %d\n", info);
          }));
        }
      } catch (const runtime::Stop& stop) {
        std::printf("%8lld %-14s stopped:%s", static_cast<long long>(n), deficient ? "ZZ'/m, m=n/2" : "ZZ'/m+0.01I",
                    stop.text.c_str());
        continue;
      }
      // Every column copies the matrix first, into storage prepared alike
      // (2 MB pages, faulted in on all processors); the copy is part of its
      // time. rank: the independent rows of finvcs8's inverse.
      if (deficient)
        std::printf("%8lld %-14s %10.3f %10.3f %12s %8s %7d %8lld\n", static_cast<long long>(n), "ZZ'/m, m=n/2",
                    t_fin, t_ginv, "-", "-", rank, static_cast<long long>(tiled::state().most_held));
      else
        std::printf("%8lld %-14s %10.3f %10.3f %12.3f %8.2f %7d %8lld\n", static_cast<long long>(n), "ZZ'/m+0.01I",
                    t_fin, t_ginv, t_lapack, t_ginv / t_lapack, rank,
                    static_cast<long long>(tiled::state().most_held));
      std::fflush(stdout);
    }
  }
  return 0;
}
