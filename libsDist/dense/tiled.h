// Module tiled: the large dense products and the triangular inverse of the
// default build, split into tiles of a fixed size and run on the
// library's own threads, each tile one single-threaded BLAS/LAPACK call.
//
// Why tiles of our own. The BLAS library's own threads split a call by the
// number of threads it has, and they start before the program sets its
// floating-point control; results then change in their last digits with
// the processor count, and subnormal operands are treated one way on the
// main thread and another in the library's workers. Here the split depends
// only on the sizes: every element of a result is the same sum of the same
// terms in the same order whatever the number of threads (one included),
// and every thread is started by runtime's starter, which sets the control.
// While a team runs, the BLAS library is held to one thread of its own.
//
// Needs: matrix.h, denseop_blas.h, blasthreads.h, runtime.h (the threads).
#pragma once

#include <cstdint>
#include <functional>

#include "frame/matrix.h"

namespace tiled {

struct State {
  // Side of the square tiles of the general products and width of the
  // column panels of the symmetric ones (tuning only: results depend on
  // it, never on the thread count).
  i64 tile = 512;
  // Products of fewer multiply-adds than this run on the calling thread
  // (the same tiles, so the same result).
  double threaded_from = 4e6;

  void reset();
};
State& state();

// Runs f(k) for k = 0 .. count - 1, each on one of the usable processors,
// the BLAS library held to one thread meanwhile; on the calling thread
// alone when `work` (multiply-adds, for the choice only) is below
// state().threaded_from or one processor is usable. f must not depend on
// which thread runs it.
void team(std::int64_t count, double work, const std::function<void(std::int64_t)>& f);

// C := alpha op(A) op(B) + beta C, C of m rows and n columns, op(X) = X
// (trans "N") or X' ("T"); pointers to the first elements, leading
// dimensions as BLAS takes them. C's tiles are independent calls.
void gemm(const char* transa, const char* transb, i64 m, i64 n, i64 k, double alpha, const double* a,
          i64 lda, const double* b, i64 ldb, double beta, double* c, i64 ldc);

// The lower triangle of C (n x n) := alpha op(A) op(A)' + beta C, with
// op(A) of n rows and k columns: A itself (trans "N", A n x k) or A' ("T",
// A k x n), by column panels of state().tile columns. The upper triangle is
// not touched.
void syrk_lower(const char* trans, i64 n, i64 k, double alpha, const double* a, i64 lda, double beta,
                double* c, i64 ldc);

// The inverse of the symmetric matrix whose lower Cholesky factor L is in
// the lower triangle of a (n x n): L^-T L^-1 into the lower triangle, in
// place (the upper triangle is not touched), blocks of nb columns. L must
// have no zero on its diagonal; returns the first zero diagonal's row
// (1-based) or 0.
int potri_lower(double* a, i64 n, i64 lda, i64 nb);

}  // namespace tiled
