// Dense inversion kernels of the genomic part, the services that combine the
// matrices of the genotyped animals and add them to an inverse relationship
// matrix of all animals, the deregression of proofs, and the genomic block
// of solvers that iterate on data.
//
// The inversion methods of create_inverse (genomic_steps.h):
//   1 denseop::finvcs8            generalized inverse by Cholesky
//   2 denseop::fgeinv8, tol_ginv  LU inverse of a general matrix
//   3 ginv2 with tol_ginv         generalized inverse by Cholesky, rank line
//   4 ginvkm with tol_ginv        symmetric sweep with diagonal pivot search
//   5 invrt with tol_ginv         Gauss-Jordan, pivots in diagonal order
//   6 blasinversesym, 7 blasinverse: threaded library inverses, only in the
//                                 threaded build (elsewhere they stop)
//   8 the steps of wexlorinv      sparse factorization, one solve per column
//   9 getinverse with tol_ginv    as 3 without the rank line
// Methods 1, 3, 4, 5 and 9 turn a dependent row and column into zeros;
// 3, 5 and 9 take a pivot below tol_ginv in magnitude as dependent and
// report the pivots they take below 100 times it (1 the same with its own
// bound, denseop_tol); 3 and 9 stop on a negative pivot, 5 takes it.
// Methods 2 and 7 stop on a pivot of U at or below max(tol_ginv, n eps)
// times the largest one (denseop::lu_factor).
//
// Needs: frame/matrix.h, sparse/sparsem.h, genomic/genomic.h.
#pragma once

#include <optional>

#include "frame/matrix.h"
#include "genomic/genomic.h"
#include "sparse/sparsem.h"

namespace denseop::detail {
struct near_pivots;
}

namespace genomic {

// ---------------------------------------------------------------- inversion kernels

// Generalized inverse of the symmetric positive semi-definite matrix held in
// the leading n x n block of a (only its lower triangle is read), in place.
// A pivot with |pivot| < tol makes its row and column dependent (zero in the
// result, not counted in rank); a negative pivot at or above tol stops with
// "ginv2: Negative pivot:". Factors by panels with BLAS-3 updates and
// inverts the factor blockwise, in tiles of a fixed size on all usable
// processors (the result does not depend on their number).
// getinverse is the same computation; in the threaded build it is
// blasinversesym instead (tol unused, rank 0, a matrix that is not positive
// definite stops).
void ginv2(Mat<double>& a, i64 n, double tol, int& rank);
void getinverse(Mat<double>& a, i64 n, double tol, int& rank);

// Gauss-Jordan inverse of the leading n x n block of a (leading dimension
// m, at least n) in place, pivots in diagonal order; returns the rank. The
// pivot of row i is the one the Cholesky factorization of a symmetric
// matrix meets there, and the rule is that of ginv2: a pivot p with
// |p| < tol (strictly) is reported ("Matrix not positive definite
// (diagonal=0) in subr invrt") and its row and column become dependent
// (zero); one at or above tol is taken, negative ones too. When near is
// given, it counts the accepted pivots whose magnitude is below
// near->bound and keeps the smallest (with its sign).
int invrt(double* a, i64 m, i64 n, double tol, denseop::detail::near_pivots* near = nullptr);

// Generalized inverse by the symmetric sweep with diagonal pivot search;
// reads the upper triangle of a (order n, leading dimension n), writes both
// triangles; rank and natural log-determinant (signs of pivots ignored).
void ginvkm(Mat<double>& a, i64 n, int& rank, double& logdet, double tol);
// The sweep on the upper triangle in half storage (row by row, 1-based);
// messages when the lowest bit of flag is set.
void dkmxhf(Vec<double>& h, double& logdet, double tol, int& rank, i64 n, int flag);
// Half-storage position of (i, j) in a matrix of order n, either order.
i64 ihmssf(i64 i, i64 j, i64 n);

// x is replaced by its inverse through the sparse package: one
// factorization of the upper triangle, then one solve per column.
void wexlorinv(sparsem::densem& x);

// Entry points of the threaded-library inverses and eigen decomposition.
// The default build has none of them: each stops with its message. The
// threaded build (SDIST_MYMKL) has the inverses, each in place on the
// leading n x n block of a (leading dimension a.ld()):
//   blasinversesym   symmetric positive definite, dpotrf and dpotri on the
//                    lower triangle, both triangles filled; reports its
//                    threads and time on its first three calls; a nonzero
//                    LAPACK code stops with "Matrix not positive-definte - info"
//   blasinverse      general, dgetrf and dgetri; reports on every call;
//                    stops with "wrong inverse from blas" and, when a
//                    pivot of U is at or below the bound of method 2
//                    (with tol_ginv), a line naming it, the order and
//                    the rank
//   blasinversesymp  packed lower triangle (n(n+1)/2 values), dpptrf and
//                    dpptri; reports on every call; stops with
//                    "error in inverse"
// myeigen stops in both builds.
void blasinversesym(Mat<double>& a, i64 n);
void blasinverse(Mat<double>& a, i64 n);
void blasinversesymp(Vec<double>& ap, i64 n);
[[noreturn]] void myeigen(Mat<double>& a, Vec<double>& eigenvalues);

// ---------------------------------------------------------------- combined matrices

// R = (wx X + wy Y) w in the named storage (the hash form addressed by
// animal numbers genid(i), genid(j), upper storage).
void creategma22_dense_symm(const sparsem::densem& x, const sparsem::densem& y, sparsem::dense_symm& r,
                            double w = 1.0, double wx = 1.0, double wy = -1.0);
void creategma22_sparse_hashm(const sparsem::densem& x, const sparsem::densem& y, sparsem::sparse_hashm& r,
                              double w = 1.0, double wx = 1.0, double wy = -1.0);

// Adds w X(i, j) at (genid(i), genid(j)) of h for every i and j; an upper
// stored h keeps one contribution per pair.
void addgima22i_ainv_densem(const sparsem::densem& x, double w, sparsem::sparse_hashm& h);
// The single-step block of the pedigree effect e added into its A-inverse h:
// GimA22i times wGimA22i, or, when the weights differ, the G-inverse and
// the A22-inverse with their own weights, with the line naming the weights.
// A genotyped animal outside the effect's levels stops the run.
void add_genomic_block(int e, sparsem::sparse_hashm& h);
[[noreturn]] void addgima22i_ainv_dense_symm(const sparsem::dense_symm& x, double w, sparsem::sparse_hashm& h);

// Adds w X(t, u) g(e; m + ntrait j, c + ntrait k) at the equations of the
// genotyped animals of the correlated effects e + j, e + k and traits m, c.
void add_g_usr_gs_densem_densem(sparsem::densem& c, int e, const Vec<int>& offset, int ncorr, int nt,
                                const sparsem::densem& x, double w);
void add_g_usr_gs_hash_densem(sparsem::sparse_hashm& c, int e, const Vec<int>& offset, int ncorr, int nt,
                              const sparsem::densem& x, double w);
[[noreturn]] void add_g_usr_gs_densem_dense_symm(sparsem::densem& c, int e, const Vec<int>& offset, int ncorr,
                                                 int nt, const sparsem::dense_symm& x, double w);
[[noreturn]] void add_g_usr_gs_hash_dense_symm(sparsem::sparse_hashm& c, int e, const Vec<int>& offset,
                                               int ncorr, int nt, const sparsem::dense_symm& x, double w);

void addgma22_densem(double v, i64 i, i64 j, sparsem::densem& x);
void addgma22_dense_symm(double v, i64 i, i64 j, sparsem::dense_symm& x);
void addgma22_sparse_hashm(double v, i64 i, i64 j, sparsem::sparse_hashm& x);

// Stop with "Wrong Type: ..." unless the record's storage is the named one.
void check_type_densem(const sparsem::densem& x, const matrix_option& op);
void check_type_dense_symm(const sparsem::dense_symm& x, const matrix_option& op);
void check_type_sparse_hashm(const sparsem::sparse_hashm& x, const matrix_option& op);

// ---------------------------------------------------------------- deregression

// Deregressed proof of one animal from the proofs and reliabilities of
// animal, sire and dam (elements 1, 2, 3) and the heritability. c, when
// given, replaces state().dpdg_c, the fraction of genetic variance not
// explained by the markers (0 at start), for this and later calls.
void dpdg(const Vec<double>& ebv, const Vec<double>& rel, double h2, double& dp, double* reldp = nullptr,
          double* w = nullptr, std::optional<double> c = std::nullopt, bool report = false);

// ---------------------------------------------------------------- iteration on data

// y += s (G0 (x) M) x at the equations of the genotyped animals of the nq
// correlated effects from e, for ntr traits; M^-1 instead of M when solve.
void ax_g_usr_add_mt_densem(const sparsem::densem& m, Vec<double>& y, const Vec<double>& x, int e,
                            const Vec<int>& offsets, int nq, int ntr, double s, bool solve = false,
                            std::optional<int> msg = std::nullopt);
// rhs += q, q = -g(t,t) (A^-1 - B^-1) sol at the genotyped animals' equations
// (-g(t,t) D sol when D is given), 0 elsewhere.
void solverhsld(Vec<double>& rhs, const Vec<double>& sol, int e, const Vec<int>& offsets, int nq, int ntr,
                const sparsem::densem& a, const sparsem::densem& b, Vec<double>& q,
                const sparsem::densem* d = nullptr);
[[noreturn]] void ax_g_usr_add_mt_dense_symm(const sparsem::dense_symm& m, Vec<double>& y, const Vec<double>& x,
                                             int e, const Vec<int>& offsets, int nq, int ntr, double s);

}  // namespace genomic
