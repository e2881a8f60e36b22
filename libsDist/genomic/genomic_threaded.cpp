// The threaded build of the genomic part (compile definition SDIST_MYMKL):
// the product that forms G, the general product, the matrix-vector kernels
// and the LAPACK inverses run as single calls of the threaded BLAS/LAPACK
// library and report the threads that served them; the thread-count
// setters of the options "nthreads" and "nthreadsiod". The default build
// has its own bodies of the same procedures in genomic_kernels.cpp,
// genomic_inverse.cpp and genomic_options.cpp, which run the large products
// in tiles on the library's own threads (dense/tiled.h).
//
// Threads: those of the BLAS library inside each call made here, and an
// OpenMP team that is formed only to record its size; neither is ever made
// larger than the system lets the process start. The procedures here run
// on the calling (main) thread, which alone reads and writes the saved
// counters in the module state. The rest of the genomic part runs in this
// build as in the default one: G of method 4 (mmpleutenegger), inversion
// methods 1 and 3 (the generalized Cholesky inverse) and the check of an
// inverse in tiles on the library's own threads (dense/tiled.h), the
// genotype reading and the quality control on threads::run_threads.
#ifdef SDIST_MYMKL

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_kernels.h"
#include "frame/threads.h"

namespace genomic {

namespace {

namespace blas = denseop::blas;

// A leading dimension for BLAS: at least 1 even for an empty matrix.
int lead(i64 ld) { return blas::to_int(std::max<i64>(ld, 1)); }

// The OpenMP runtime ends the program when the system refuses a thread of a
// team (GCC's libgomp: "Thread creation failed", at a process limit, say).
// So before a region the default team is cut to the threads the runtime
// keeps from the last team and those the system lets the process start;
// the report lines show the team that ran.
void fit_openmp_team() {
  const int want = omp_get_max_threads();
  const int have = std::max(state().omp_team, 1);
  if (want <= have) return;
  const int can = have + threads::spare_threads(want - have);
  if (can < want) omp_set_num_threads(can);
}

// The size of the OpenMP team of a parallel region with the default number
// of threads, as its master thread sees it.
int team_size() {
  fit_openmp_team();
  int size = 1;
#pragma omp parallel
  {
#pragma omp master
    size = omp_get_num_threads();
  }
  state().omp_team = size;
  return size;
}

// "<label><max threads (I5)><team size (I5)> Elapsed omp_get_time: <F10.4>".
void report(std::string_view label, int maxthreads, int team, double elapsed) {
  runtime::out_line(std::string(label) + fmt::ifield(maxthreads, 5) + fmt::ifield(team, 5) +
                    " Elapsed omp_get_time: " + fmt::fixed(elapsed, 10, 4));
}

// Sets the BLAS library's and the OpenMP default number of threads (each
// no more than the system lets the process start: blasthreads::
// set_num_threads, fit_openmp_team).
void set_threads(int n) {
  blasthreads::set_num_threads(n);
  omp_set_num_threads(n);
}

// The course of every matrix-vector kernel around its product: the first
// call fixes the thread counts for the whole run and records them; a call
// with msg 0 ends the reports for good; reports on calls 1 to 51 only.
template <class P>
void threaded_matvec(State::kernel_print& pr, std::string_view label, int nthr, int msg, P&& product) {
  if (pr.calls == 1) {
    set_threads(nthr == -1 ? blasthreads::max_threads() : nthr);
    pr.team = team_size();
    pr.maxthreads = blasthreads::max_threads();
  }
  if (msg == 0) pr.on = false;
  const double t0 = pr.on ? omp_get_wtime() : 0.0;
  product();
  if (pr.on) report(label, pr.maxthreads, pr.team, omp_get_wtime() - t0);
  if (pr.calls > 50) pr.on = false;
  ++pr.calls;
}

// y := 0 with n elements (x must hold n, a n x n at least).
void clear_result(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, const char* who) {
  if (a.rows() < n || a.cols() < n || x.size() < n)
    stop(std::string(who) + ": matrix or vector smaller than the order", n);
  if (y.size() != n) y.resize(n);
  std::fill(y.std().begin(), y.std().end(), 0.0);
}

// y := A x by one dgemm or dsymm with one column, on copies of x and y.
void one_column(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, bool symmetric) {
  Vec<double> u(n), v(n, 0.0);
  std::copy(x.data(), x.data() + n, u.data());
  if (n > 0) {
    // Each threaded call of the library is fitted to the room at its start
    // (blasthreads::fit_call), as below.
    blasthreads::fit_call();
    if (symmetric)
      blas::symm("L", "U", n, 1, 1.0, a.data(), lead(a.ld()), u.data(), n, 1.0, v.data(), n);
    else
      blas::gemm("N", "N", n, 1, n, 1.0, a.data(), lead(a.ld()), u.data(), n, 1.0, v.data(), n);
  }
  std::copy(v.data(), v.data() + n, y.data());
}

}  // namespace

// ---------------------------------------------------------------- products

namespace {

// G := op(Z) op(Z)' + G by one dgemm, with op(Z) = Z (Z of n rows, one per
// animal) or Z' (columns: Z of n columns), and the report line.
void gram_product(Mat<double>& g, const Mat<double>& z, bool columns) {
  const i64 n = columns ? z.cols() : z.rows(), k = columns ? z.rows() : z.cols();
  if (g.rows() != n || g.cols() != n) g.resize(n, n, 0.0);
  const int team = team_size();
  const int maxthreads = blasthreads::max_threads();
  const double t0 = omp_get_wtime();
  if (n > 0 && k > 0) {
    const int nn = blas::to_int(n);
    blasthreads::fit_call();
    blas::gemm(columns ? "T" : "N", columns ? "N" : "T", nn, nn, blas::to_int(k), 1.0, z.data(), lead(z.ld()),
               z.data(), lead(z.ld()), 1.0, g.data(), lead(g.ld()));
  }
  report("    Dgemm MKL #threads= ", maxthreads, team, omp_get_wtime() - t0);
}

}  // namespace

void mmp(Mat<double>& g, const Mat<double>& z) { gram_product(g, z, false); }

void mmp_columns(Mat<double>& g, const Mat<double>& m) { gram_product(g, m, true); }

void mymatmulsubr8(i64 m, i64 n, i64 k, const double* a, const double* b, double* c) {
  if (m < 1 || n < 1) return;
  // With no inner dimension the product is zero (BLAS refuses a leading
  // dimension of 0 for B).
  if (k < 1) {
    std::fill(c, c + m * n, 0.0);
    return;
  }
  blasthreads::fit_call();
  blas::gemm("N", "N", blas::to_int(m), blas::to_int(n), blas::to_int(k), 1.0, a, blas::to_int(m), b,
             blas::to_int(k), 0.0, c, blas::to_int(m));
}

void mymult(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int msg) {
  threaded_matvec(state().pr_mymult, " Dgemv MKL #threads=", nthr, msg, [&] {
    clear_result(a, x, n, y, "mymult");
    blasthreads::fit_call();
    if (n > 0) blas::gemv("N", n, n, 1.0, a.data(), lead(a.ld()), x.data(), 1.0, y.data());
  });
}

void mymultsymm(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int msg) {
  threaded_matvec(state().pr_mymultsymm, " Dsymv MKL #threads=", nthr, msg, [&] {
    clear_result(a, x, n, y, "mymultsymm");
    blasthreads::fit_call();
    if (n > 0) blas::symv("U", n, 1.0, a.data(), lead(a.ld()), x.data(), 1.0, y.data());
  });
}

void mymult_mv(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int msg) {
  threaded_matvec(state().pr_mymult_mv, " Dgemm MKL #threads=", nthr, msg, [&] {
    clear_result(a, x, n, y, "mymult_mv");
    one_column(a, x, n, y, false);
  });
}

void mymultsymm_mv(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int msg) {
  threaded_matvec(state().pr_mymultsymm_mv, " Dsymm MKL #threads=", nthr, msg, [&] {
    clear_result(a, x, n, y, "mymultsymm_mv");
    one_column(a, x, n, y, true);
  });
}

// ---------------------------------------------------------------- inverses

namespace {

// The bound at or below which a squared pivot L(j,j)^2 of the Cholesky
// factor counts as zero: max(tol, n eps) times the largest diagonal element
// of the matrix. tol is the zero-pivot tolerance "tol_ginv" (1e-10), which
// the generalized inverses of the default build (methods 3 and 9) apply to
// the same pivots; G and A22 have diagonals near 1, so both builds take the
// same columns as dependent, and the bound scales with the matrix. Without
// pivoting, rounding leaves a dependent column a pivot of n eps times the
// largest diagonal and, behind a nearly dependent leading block, up to 1e4
// times more (raw G of fewer SNPs than animals): n eps alone lets about one
// such G in a hundred through, with an inverse of elements near 1e15. n eps
// is the floor for a tolerance set smaller (LAPACK's own for dpstrf).
double zero_pivot_bound(const Mat<double>& a, i64 n, double tol) {
  double dmax = 0;
  for (i64 j = 1; j <= n; ++j) dmax = std::max(dmax, a(j, j));
  return std::max(tol, static_cast<double>(n) * DBL_EPSILON) * dmax;
}

// After dpotrf (return code info) on a of order n: stops when a pivot is not
// above the bound or dpotrf found one not positive, with the first such
// column, the order and the rank (the pivots above the bound; when dpotrf
// stopped, those of the columns it factored).
void check_pivots(const Mat<double>& a, i64 n, int info, double bound) {
  const i64 factored = info > 0 ? info - 1 : n;
  i64 rank = 0, first = 0;
  for (i64 j = 1; j <= factored; ++j) {
    const double p = a(j, j) * a(j, j);
    if (p > bound)
      ++rank;
    else if (first == 0)
      first = j;
  }
  if (first == 0 && info > 0) first = info;
  if (first == 0) return;
  const std::string shown = layout::digits(bound, 3);
  std::string detail = " order " + std::to_string(n) + ", rank " + std::to_string(rank);
  if (info > 0)
    detail += " in the " + std::to_string(factored) + " columns before pivot " + std::to_string(info) +
              ", which is not positive";
  detail += " (pivots above " + shown + ")";
  runtime::stop_text(free_line("Matrix not positive-definte - info", first) + "\n" + detail);
}

// The Cholesky inverse of methods 6 and 9, tol the zero-pivot tolerance of
// zero_pivot_bound.
void cholesky_inverse(Mat<double>& a, i64 n, double tol) {
  State::kernel_print& pr = state().pr_blasinversesym;
  if (pr.calls == 1) {
    pr.team = team_size();
    pr.maxthreads = blasthreads::max_threads();
  }
  if (a.rows() < n || a.cols() < n) stop("blasinversesym: matrix smaller than the order", n);
  const double t0 = pr.on ? omp_get_wtime() : 0.0;
  if (n > 0) {
    const int nn = blas::to_int(n), lda = lead(a.ld());
    // dpotrf takes a singular matrix for positive definite when rounding
    // leaves its zero pivots a little above 0, and dpotri then returns an
    // "inverse" of elements near 1e15: such pivots stop the run as well.
    const double bound = zero_pivot_bound(a, n, tol);
    blasthreads::fit_call();
    int info = blas::potrf("L", nn, a.data(), lda);
    if (info < 0) stop("Matrix not positive-definte - info", info);
    check_pivots(a, n, info, bound);
    blasthreads::fit_call();
    info = blas::potri("L", nn, a.data(), lda);
    if (info != 0) stop("Matrix not positive-definte - info", info);
    for (i64 j = 1; j <= n; ++j)
      for (i64 i = j + 1; i <= n; ++i) a(j, i) = a(i, j);
  }
  const double t1 = omp_get_wtime();
  if (pr.on) report("    Inverse LAPACK MKL dpotrf/i  #threads=", pr.maxthreads, pr.team, t1 - t0);
  if (pr.calls > 2) pr.on = false;
  ++pr.calls;
}

}  // namespace

void blasinversesym(Mat<double>& a, i64 n) { cholesky_inverse(a, n, state().tol_ginv); }

void getinverse(Mat<double>& a, i64 n, double tol, int& rank) {
  cholesky_inverse(a, n, tol);
  rank = 0;
}

void blasinverse(Mat<double>& a, i64 n) {
  const float t0 = seconds();
  const int team = team_size();
  const int maxthreads = blasthreads::max_threads();
  say("   Inverse LAPACK MKL #threads=", maxthreads, team);
  if (a.rows() < n || a.cols() < n) stop("blasinverse: matrix smaller than the order", n);
  const int nn = blas::to_int(n), lda = lead(a.ld());
  std::vector<int> ipiv(static_cast<std::size_t>(std::max(nn, 1)));
  std::vector<double> work(static_cast<std::size_t>(std::max(nn, 1)));
  // dgetrf seldom leaves a singular matrix an exactly zero pivot, rather a
  // small one, and dgetri would return an "inverse" of elements near 1e16:
  // the tests of method 2 (a small pivot, a reciprocal condition number at
  // the rounding level) stop the run as well.
  blasthreads::fit_call();
  const denseop::lu_pivots p = denseop::lu_factor(a.data(), n, lda, ipiv.data(), state().tol_ginv);
  if (p.singular()) runtime::stop_text(free_line("wrong inverse from blas") + "\n" + p.detail());
  blasthreads::fit_call();
  if (blas::getri(nn, a.data(), lda, ipiv.data(), work.data(), -1) != 0) stop("wrong inverse from blas");
  const int lwork = std::max(static_cast<int>(work[0]), 1);
  work.assign(static_cast<std::size_t>(lwork), 0.0);
  blasthreads::fit_call();
  if (blas::getri(nn, a.data(), lda, ipiv.data(), work.data(), lwork) != 0) stop("wrong inverse from blas");
  say("Elapsed time", (seconds() - t0) / static_cast<float>(maxthreads));
}

void blasinversesymp(Vec<double>& ap, i64 n) {
  const float t0 = seconds();
  const int team = team_size();
  say("Inverse LAPACK MKL #threads=", team, blasthreads::blas_domain_max_threads(), blasthreads::max_threads());
  if (n < 0 || ap.size() < n * (n + 1) / 2)
    stop("blasinversesymp: packed array shorter than n(n+1)/2 for the order", n);
  const int nn = blas::to_int(n);
  blasthreads::fit_call();
  if (blas::pptrf("L", nn, ap.data()) != 0) stop("error in inverse");
  blasthreads::fit_call();
  if (blas::pptri("L", nn, ap.data()) != 0) stop("error in inverse");
  say("Elapsed time", (seconds() - t0) / static_cast<float>(team));
}

// ---------------------------------------------------------------- thread counts

void setnumber_of_threads(int n) { set_threads(n); }

void setnumber_of_threads_iod(int n) { set_threads(n == -1 ? blasthreads::max_threads() : n); }

}  // namespace genomic

#endif  // SDIST_MYMKL
