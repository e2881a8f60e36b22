// Module tiled: the large dense products and the triangular inverse of the
// default build, split into tiles whose size depends on the sizes of the
// matrices alone and run on the library's own threads, each tile one
// single-threaded BLAS/LAPACK call; and the flows of tile tasks (flow)
// that run the algorithms whose tiles depend on one another.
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
#include <initializer_list>
#include <vector>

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

// A flow of tasks over numbered tiles (parts of one or more matrices or
// buffers, numbered by the caller from 0), added in the order of a
// sequential program and run on the usable processors as soon as the tasks
// they depend on are done. A task comes after every earlier task that
// writes a tile it reads or writes, and after every earlier task that
// reads a tile it writes: each tile goes through the same operations in
// the same order as in the sequential program, so the results are that
// program's, to the bit, on any number of threads. Of the tasks ready the
// one of the lowest rank runs first, and of equal ranks the one added
// first (the rank changes only which of the ready tasks goes first, never
// a result: a caller ranks the tasks that later ones wait for first). A
// task that throws (a stop) ends the flow once the tasks running have
// ended; the exception reaches run()'s caller.
class flow {
 public:
  explicit flow(std::int64_t tiles);
  // A task reading the tiles `reads` and reading and writing the tiles
  // `writes` (a tile in both counts as written); work is its multiply-adds,
  // for the choice of threads only; rank as above (0 for all: the order
  // added).
  void add(std::initializer_list<std::int64_t> reads, std::initializer_list<std::int64_t> writes,
           std::function<void()> f, double work, std::int64_t rank = 0);
  // Runs every task added, on the usable processors (the BLAS library held
  // to one thread meanwhile), on the calling thread alone when the work of
  // all is below state().threaded_from; then the flow is empty.
  void run();

 private:
  struct task {
    std::function<void()> f;
    std::vector<std::int32_t> next;  // tasks that wait for this one
    std::int32_t waiting = 0;        // tasks this one still waits for
    std::int64_t rank = 0;
  };
  std::vector<task> tasks_;
  std::vector<std::int32_t> writer_;                // per tile: last task writing it, -1 none
  std::vector<std::vector<std::int32_t>> readers_;  // per tile: tasks reading it since
  double work_ = 0;
};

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
// place (the upper triangle is not touched), in square tiles of nb (at
// least 32) as one flow (the triangular inverse, then the product). L must
// have no zero on its diagonal; returns the first zero diagonal's row
// (1-based) or 0.
int potri_lower(double* a, i64 n, i64 lda, i64 nb);

}  // namespace tiled
