// Tiled products and the tiled inverse from a Cholesky factor, on the
// library's own threads with single-threaded BLAS calls.
#include "dense/tiled.h"

#include <algorithm>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/denseop_blas.h"
#include "frame/runtime.h"

namespace tiled {

namespace blas = denseop::blas;

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

namespace {

i64 count_of(i64 n, i64 t) { return (n + t - 1) / t; }

bool plain(const char* trans) { return trans[0] == 'N' || trans[0] == 'n'; }

// The BLAS library held to one thread of its own for the life of the
// object, its earlier setting put back after.
class one_blas_thread {
 public:
  one_blas_thread() : held_(blasthreads::max_threads()) {
    if (held_ > 1) blasthreads::set_num_threads(1);
  }
  ~one_blas_thread() {
    if (held_ > 1) blasthreads::set_num_threads(held_);
  }
  one_blas_thread(const one_blas_thread&) = delete;
  one_blas_thread& operator=(const one_blas_thread&) = delete;

 private:
  int held_;
};

}  // namespace

void team(std::int64_t count, double work, const std::function<void(std::int64_t)>& f) {
  if (count <= 0) return;
  one_blas_thread hold;
  const int threads = work < state().threaded_from ? 1 : runtime::usable_cpus();
  runtime::run_shared(threads, count, f);
}

void gemm(const char* transa, const char* transb, i64 m, i64 n, i64 k, double alpha, const double* a,
          i64 lda, const double* b, i64 ldb, double beta, double* c, i64 ldc) {
  if (m <= 0 || n <= 0) return;
  const i64 t = std::max<i64>(1, state().tile);
  const i64 mt = count_of(m, t), nt = count_of(n, t);
  const bool an = plain(transa), bn = plain(transb);
  const int ila = blas::to_int(std::max<i64>(lda, 1)), ildb = blas::to_int(std::max<i64>(ldb, 1)),
            ildc = blas::to_int(std::max<i64>(ldc, 1)), ik = blas::to_int(std::max<i64>(k, 0));
  team(mt * nt, static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k), [&](std::int64_t q) {
    const i64 i0 = (q % mt) * t, j0 = (q / mt) * t;
    const i64 mi = std::min(t, m - i0), nj = std::min(t, n - j0);
    const double* ap = an ? a + i0 : a + i0 * lda;
    const double* bp = bn ? b + j0 * ldb : b + j0;
    blas::gemm(transa, transb, blas::to_int(mi), blas::to_int(nj), ik, alpha, ap, ila, bp, ildb, beta,
               c + i0 + j0 * ldc, ildc);
  });
}

void syrk_lower(const char* trans, i64 n, i64 k, double alpha, const double* a, i64 lda, double beta,
                double* c, i64 ldc) {
  if (n <= 0) return;
  // Column panels of tile columns: the triangle of the panel's diagonal
  // block by syrk, the rows below it by one gemm. A panel is one long
  // product, which the BLAS kernels run faster than square tiles; the
  // panels on the left are the largest and are handed out first.
  const i64 t = std::max<i64>(1, state().tile);
  const i64 np = count_of(n, t);
  const bool an = plain(trans);
  const int ila = blas::to_int(std::max<i64>(lda, 1)), ildc = blas::to_int(std::max<i64>(ldc, 1)),
            ik = blas::to_int(std::max<i64>(k, 0));
  const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(k) / 2;
  team(np, work, [&](std::int64_t q) {
    const i64 j0 = q * t, nj = std::min(t, n - j0), below = n - j0 - nj;
    const double* aj = an ? a + j0 : a + j0 * lda;
    double* cj = c + j0 + j0 * ldc;
    blas::syrk("L", trans, blas::to_int(nj), ik, alpha, aj, ila, beta, cj, ildc);
    if (below == 0) return;
    const double* ab = an ? a + j0 + nj : a + (j0 + nj) * lda;
    if (an)
      blas::gemm("N", "T", blas::to_int(below), blas::to_int(nj), ik, alpha, ab, ila, aj, ila, beta, cj + nj, ildc);
    else
      blas::gemm("T", "N", blas::to_int(below), blas::to_int(nj), ik, alpha, ab, ila, aj, ila, beta, cj + nj, ildc);
  });
}

int potri_lower(double* a, i64 n, i64 lda, i64 nb) {
  if (n <= 0) return 0;
  auto A = [a, lda](i64 i, i64 j) -> double& { return a[i + j * lda]; };  // 0-based
  for (i64 i = 0; i < n; ++i)
    if (A(i, i) == 0) return static_cast<int>(i + 1);
  nb = std::clamp<i64>(nb, 1, n);
  const int ld = blas::to_int(lda);
  // The diagonal blocks are inverted between the teams: on one thread of
  // the library too.
  one_blas_thread hold;

  // L := L^-1 by blocks of nb columns from the last. With L22 (the rows and
  // columns after block j) already inverted, the block's rows below its
  // diagonal block become -L22^-1 L21 L11^-1, worked out in row tiles of
  // nb rows (each from a copy of L21, so that no tile reads another's
  // result); then the diagonal block L11 is inverted.
  std::vector<double> w;
  for (i64 j = (n - 1) / nb * nb; j >= 0; j -= nb) {
    const i64 jb = std::min(nb, n - j), r0 = j + jb, m = n - r0;
    const int ijb = blas::to_int(jb);
    if (m > 0) {
      w.resize(static_cast<std::size_t>(m * jb));
      for (i64 c = 0; c < jb; ++c) std::copy(&A(r0, j + c), &A(r0, j + c) + m, w.data() + c * m);
      const i64 rt = count_of(m, nb);
      const double work = static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(jb);
      // The lowest tiles have the longest sums: they are handed out first.
      team(rt, work, [&](std::int64_t q) {
        const i64 s0 = r0 + (rt - 1 - q) * nb;
        const int ms = blas::to_int(std::min(nb, n - s0));
        double* out = &A(s0, j);
        blas::trmm("L", "L", "N", "N", ms, ijb, 1.0, &A(s0, s0), ld, out, ld);
        if (s0 > r0)
          blas::gemm("N", "N", ms, ijb, blas::to_int(s0 - r0), 1.0, &A(s0, r0), ld, w.data(),
                     blas::to_int(m), 1.0, out, ld);
        blas::trsm("R", "L", "N", "N", ms, ijb, -1.0, &A(j, j), ld, out, ld);
      });
    }
    const int info = blas::trtri("L", "N", ijb, &A(j, j), ld);
    if (info != 0) return static_cast<int>(j + info);
  }

  // A := L' L with L = the inverse above, by row blocks of nb rows: block i
  // of the rows left of its diagonal block is L(i,i)' L(i, c) plus the sum
  // over the rows below it, in column tiles of nb, and the diagonal block
  // is L(i,i)' L(i,i) plus the same sum. The column tiles read a copy of
  // L(i,i), which the diagonal task overwrites meanwhile; later blocks read
  // only rows below this one.
  std::vector<double> d;
  for (i64 i = 0; i < n; i += nb) {
    const i64 ib = std::min(nb, n - i), below = n - i - ib;
    const int iib = blas::to_int(ib), ibelow = blas::to_int(below);
    d.assign(static_cast<std::size_t>(ib * ib), 0.0);
    for (i64 c = 0; c < ib; ++c) std::copy(&A(i + c, i + c), &A(i, i + c) + ib, d.data() + c * ib + c);
    const i64 ct = count_of(i, nb);
    const double work = static_cast<double>(ib) * static_cast<double>(i + ib) * static_cast<double>(below + ib);
    team(ct + 1, work, [&](std::int64_t q) {
      if (q == ct) {
        blas::lauum("L", iib, &A(i, i), ld);
        if (below > 0) blas::syrk("L", "T", iib, ibelow, 1.0, &A(i + ib, i), ld, 1.0, &A(i, i), ld);
        return;
      }
      const i64 c0 = q * nb;
      const int cw = blas::to_int(std::min(nb, i - c0));
      blas::trmm("L", "L", "T", "N", iib, cw, 1.0, d.data(), iib, &A(i, c0), ld);
      if (below > 0)
        blas::gemm("T", "N", iib, cw, ibelow, 1.0, &A(i + ib, i), ld, &A(i + ib, c0), ld, 1.0, &A(i, c0), ld);
    });
  }
  return 0;
}

}  // namespace tiled
