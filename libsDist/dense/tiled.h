// Module tiled: the large dense products and the triangular inverse of the
// default build, split into tiles whose size depends on the sizes of the
// matrices alone and run on the library's own threads, each tile one
// single-threaded BLAS/LAPACK call; the flows of tile tasks (flow) that
// run the algorithms whose tiles depend on one another; the one rule for
// the side of their tiles (tile_side); and the mirror of a lower triangle
// onto the upper one, whole or a tile at a time.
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
// Needs: matrix.h, denseop_blas.h, blasthreads.h, threads.h (the threads).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "frame/matrix.h"

namespace tiled {

struct State {
  // Side of the square tiles of the general products, width of the column
  // panels of the symmetric ones, and the widest of G's tiles (tuning
  // only: results depend on it, never on the thread count).
  i64 tile = 512;
  // Products of fewer multiply-adds than this run on the calling thread
  // (the same tiles, so the same result).
  double threaded_from = 4e6;
  // The window of a flow (read when the flow is made): the most tasks it
  // holds while tasks are added from outside run(). Tuning only: results
  // never depend on it.
  std::int64_t window = std::int64_t{1} << 16;
  // The most tasks that one flow has held at once, over the flows run since
  // the last reset (a figure for the benchmarks and the tests).
  std::int64_t most_held = 0;
  // The most threads that one flow or team has run on, the calling one
  // among them, over those run since the last reset (a figure for the
  // tests).
  int most_threads = 0;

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
// program's, to the bit, on any number of threads.
//
// Of the tasks ready the one of the lowest rank runs first, and of equal
// ranks the one added first (the rank changes only which of the ready tasks
// goes first, never a result: a caller ranks the tasks that later ones wait
// for first). On one thread the order is therefore fixed: each time, the
// ready task of the lowest rank, then the earliest added.
//
// What a flow holds. A task is held from its add() until it and every
// task added before it are done: once it has run, its function (and so
// its captures) and its list of successors are let go at once, but its
// slot (some 70 bytes) stays until the tasks before it end. A task not yet
// run holds its function, its captures and its links besides (a few
// hundred bytes in the Cholesky flows). most_held() counts the slots.
//
// The window bounds what every flow holds. While tasks are added from
// outside run() and the flow already holds state().window tasks, add()
// first runs tasks held (on the calling thread and the usable processors,
// as run() does) until it holds half the window, and then adds its task:
// so a flow of millions of tasks, such as the Cholesky factor and the
// inverse from it at an order of 100,000, holds at most window + 1 at
// once, whatever the order. Tasks may therefore run before run() is
// called; the values are the same to the bit, since each tile still goes
// through the operations of the sequential program in its order (a task
// added later comes after every earlier one on its tiles, done or not),
// and on one thread the order in which tasks start is again fixed.
//
// A running task may add tasks too (these never wait for the window): a
// caller with much work adds a window of it, and a task of the window adds
// the next, so that the flow holds a few windows of tasks at a time
// however long the work; G's flow does so, to keep its blocks of SNPs in
// step with their buffers. The tasks that add must come one after the
// other in the flow (all write one tile, say), so that the order of the
// adds, and so the sequential program, does not depend on the threads.
// Tasks are numbered in 64 bits: a flow never runs out of numbers.
//
// A task that throws (a stop) ends the flow once the tasks running have
// ended; the tasks not run are dropped and the exception reaches the
// caller of run(), or of the add() that was running tasks for the window
// (the task being added is dropped too, and the flow is empty after it).
// The flow's own bookkeeping does not allocate once a task is in: an
// allocation that fails while a task is added throws from add(), which
// leaves the flow as it was apart from the tasks run for the window (and,
// inside a task, stops the flow as that task's failure).
class flow {
 public:
  explicit flow(std::int64_t tiles);
  ~flow();
  flow(const flow&) = delete;
  flow& operator=(const flow&) = delete;
  // A task reading the tiles `reads` and reading and writing the tiles
  // `writes` (a tile in both counts as written); work is its multiply-adds,
  // for the choice of threads only; rank as above (0 for all: the order
  // added). Called from outside run() on a flow that holds a full window,
  // it first runs tasks held until half the window is left.
  void add(std::initializer_list<std::int64_t> reads, std::initializer_list<std::int64_t> writes,
           std::function<void()> f, double work, std::int64_t rank = 0);
  // Work (multiply-adds) that tasks will add while the flow runs, for the
  // choice of threads of the next run() only.
  void expect(double work);
  // Runs every task added (and not yet run for the window), and every task
  // they add, on the usable processors (the BLAS library held to one thread
  // meanwhile, and from the first window run by add() on), on the
  // calling thread alone when the work of all is below
  // state().threaded_from. However it ends (the last task done, a stop, an
  // allocation refused), the flow is empty after it: a later run() runs
  // only the tasks added after this one. Not to be called from a task.
  void run();
  // The most tasks the flow has held at once (added and not yet let go)
  // since it was made.
  std::int64_t most_held() const { return most_held_; }
  // The window it was made with (state().window, at least 1).
  std::int64_t window() const { return window_; }

 private:
  struct task {
    std::function<void()> f;
    std::vector<std::int64_t> next;  // tasks that wait for this one
    std::int64_t waiting = 0;        // tasks this one still waits for; -1 once done
    std::int64_t rank = 0;
  };
  struct ready_task {
    std::int64_t rank, id;
  };
  // Whether ready task x goes after y: the order of the heap of ready tasks.
  static bool later(const ready_task& x, const ready_task& y) {
    return x.rank != y.rank ? x.rank > y.rank : x.id > y.id;
  }
  task& at(std::int64_t id) { return held_[static_cast<std::size_t>(id - first_)]; }
  bool done(std::int64_t id) { return id < first_ || at(id).waiting < 0; }
  std::int64_t held() const { return static_cast<std::int64_t>(held_.size()); }
  void finish(std::int64_t id);
  // Runs tasks on the usable processors until the flow holds `keep` tasks
  // or fewer (0: all run); throws a task's failure.
  void drive(std::int64_t keep);
  // The BLAS library held to one thread from the first drive() to the end
  // of run() (not set again at every window), and its count put back.
  void hold_blas();
  void release_blas();
  void release_blas_quietly() noexcept;
  void clear();

  std::mutex m_;                        // guards all below while the flow runs
  std::condition_variable wake_;        // a task ready, the flow done or stopped
  std::deque<task> held_;               // tasks first_ .. first_ + held_.size() - 1
  std::int64_t first_ = 0;              // number of the oldest task held
  std::int64_t left_ = 0;               // tasks held and not done
  std::vector<ready_task> ready_;       // a heap, its room kept for every task held
  std::vector<std::int64_t> writer_;    // per tile: last task writing it, -1 none
  std::vector<std::vector<std::int64_t>> readers_;  // per tile: tasks reading it since
  double work_ = 0, expected_ = 0;
  bool running_ = false, failed_ = false;
  bool solo_ = false;  // the calling thread alone, until the library's buffers are measured
  std::int64_t keep_ = 0;               // drive()'s bound while it runs
  int blas_before_ = -1;                // the BLAS library's threads while held, -1 not held
  std::int64_t window_;
  std::int64_t most_held_ = 0;
  State* state_;                        // the module's, reached without allocating
};

// The side of the square tiles of a flow on a matrix of order n, the one
// rule for every flow of the library: about n / per_side (so that the
// matrix has some per_side tiles a side to share among the processors),
// rounded up to a multiple of 64, no narrower than `least` and no wider
// than `most` (which wins over `least`), and then fit_tile. A function of
// its arguments alone, never of the number of processors.
i64 tile_side(i64 n, i64 per_side, i64 least, i64 most);
// Tiles narrower than this cost more in handling the tasks than they gain.
constexpr i64 narrowest_tile = 32;
// The side `side` brought within the bounds of every tile of a matrix of
// order n: no narrower than narrowest_tile, no wider than n (from 1).
i64 fit_tile(i64 n, i64 side);

// The upper triangle of the n x n matrix a (leading dimension lda) := its
// lower triangle, by tiles so that both sides are walked in short runs; a
// large matrix on the usable processors.
void mirror_lower(double* a, i64 n, i64 lda);
void mirror_lower(float* a, i64 n, i64 lda);
// The part of that mirror for the rows r0 .. r1 - 1 and the columns
// c0 .. c1 - 1 (0-based, r0 >= c0): every element of them below the
// diagonal copied to its place above it. For a flow's mirror tasks.
void mirror_tile(double* a, i64 lda, i64 r0, i64 r1, i64 c0, i64 c1);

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
// place (the upper triangle is not touched), in square tiles of
// fit_tile(n, nb) as one flow (the triangular inverse, then the product). L must
// have no zero on its diagonal; returns the first zero diagonal's row
// (1-based) or 0.
int potri_lower(double* a, i64 n, i64 lda, i64 nb);

}  // namespace tiled
