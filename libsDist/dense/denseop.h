// Dense matrix algebra on full (1-based, column-major) and packed symmetric
// arrays: the generalized Cholesky family (inverse, factor, solve,
// determinant) that zeroes dependent rows instead of failing, LU solve and
// inverse (also with a relative bound on the pivots) and the symmetric
// eigen decomposition over LAPACK, the repair of matrices that are not
// positive definite, matrix printing and small helpers. Suffix 8 works in
// double, 4 in single precision; a leading f returns a new array and leaves
// the argument alone; a trailing t (or p) takes the packed upper triangle
// (row by row, see packed_pos in matrix.h).
//
// Needs: matrix.h, runtime.h (stops), layout.h (printing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame/matrix.h"

namespace denseop {

// Settings of the module, one per process.
struct State {
  // Zero-pivot bound of the whole Cholesky family, absolute: a pivot whose
  // magnitude is below it marks its row as dependent. Callers may change it.
  double denseop_tol = 1e-10;
  // Panel width of the blocked factorization and of the blocked inverse,
  // and the order below which the inverse uses the column loop (tuning
  // only: results agree to rounding).
  i64 panel = 384;
  i64 small_inverse = 64;

  void reset();
};
State& state();

// ------------------------------------------------- generalized Cholesky inverse
// rank (when given) receives the number of independent rows.
void invcs8(Mat<double>& a, int* rank = nullptr);
void invcs4(Mat<float>& a, int* rank = nullptr);
Mat<double> finvcs8(const Mat<double>& a);
namespace detail {
struct near_pivots;
}
// finvcs8 that also counts in near the accepted pivots below near.bound.
Mat<double> finvcs8(const Mat<double>& a, detail::near_pivots& near);
Mat<float> finvcs4(const Mat<float>& a);
void invcs8t(Vec<double>& ap, int* rank = nullptr);
void invcs4t(Vec<float>& ap, int* rank = nullptr);
Vec<double> finvcs8t(const Vec<double>& ap);
Vec<float> finvcs4t(const Vec<float>& ap);
// a (n x n, n = a.rows()) receives the full symmetric matrix held in ap.
void unpackit8(const Vec<double>& ap, Mat<double>& a);
void unpackit4(const Vec<float>& ap, Mat<float>& a);

// ------------------------------------------------- factor, solve, determinant
void chols8(Mat<double>& a, int* rank = nullptr);
void chols4(Mat<float>& a, int* rank = nullptr);
Mat<double> fchols8(const Mat<double>& a);
Mat<float> fchols4(const Mat<float>& a);
void chols8t(Vec<double>& ap, int* rank = nullptr);
void chols4t(Vec<float>& ap, int* rank = nullptr);
Vec<double> fchols8t(const Vec<double>& ap);
Vec<float> fchols4t(const Vec<float>& ap);

// x: right-hand side in, solution out; a is left holding its factor.
void solvs8(Mat<double>& a, Vec<double>& x, int* rank = nullptr);
void solvs4(Mat<float>& a, Vec<float>& x, int* rank = nullptr);
void solvs8f(const Mat<double>& a, const Vec<double>& rhs, Vec<double>& sol, int* rank = nullptr);
void solvs4f(const Mat<float>& a, const Vec<float>& rhs, Vec<float>& sol, int* rank = nullptr);
Vec<double> fsolvs8(const Mat<double>& a, const Vec<double>& rhs);
Vec<float> fsolvs4(const Mat<float>& a, const Vec<float>& rhs);
void solvs8t(const Vec<double>& ap, const Vec<double>& rhs, Vec<double>& sol, int* rank = nullptr);
void solvs4t(const Vec<float>& ap, const Vec<float>& rhs, Vec<float>& sol, int* rank = nullptr);
Vec<double> fsolvs8t(const Vec<double>& ap, const Vec<double>& rhs);
Vec<float> fsolvs4t(const Vec<float>& ap, const Vec<float>& rhs);

double fdets8(const Mat<double>& a);
float fdets4(const Mat<float>& a);
// The row at which the factorization of this family (the one fdets8 and
// finvcs8 run on a, with its rule for dependent rows) meets a negative
// pivot, 0 where it meets none: a matrix it passes is one they take, one
// it fails they would stop on, naming that row. a is left as it was.
i64 first_negative_pivot(const Mat<double>& a);
double fdets8p(const Vec<double>& ap);
float fdets4p(const Vec<float>& ap);

// ------------------------------------------------- LU and eigen (LAPACK)
void gesv8(const Mat<double>& a, const Vec<double>& rhs, Vec<double>& sol);
Vec<double> fgesv8(const Mat<double>& a, const Vec<double>& rhs);
void geinv8(Mat<double>& a);
Mat<double> fgeinv8(const Mat<double>& a);
// Eigenvalues ascending, eigenvectors as columns; only the upper triangle of
// a is read. The outputs are sized n and n x n.
void syev8(const Mat<double>& a, Vec<double>& eigenvalues, Mat<double>& eigenvectors);
void gesv4(const Mat<float>& a, const Vec<float>& rhs, Vec<float>& sol);
Vec<float> fgesv4(const Mat<float>& a, const Vec<float>& rhs);
void geinv4(Mat<float>& a);
Mat<float> fgeinv4(const Mat<float>& a);
void syev4(const Mat<float>& a, Vec<float>& eigenvalues, Mat<float>& eigenvectors);

// ------------------------------------------------- LU with a singularity test
// The members above stop only on an exactly zero pivot of U. A singular
// matrix seldom leaves one: rounding leaves it a small pivot instead, and
// its "inverse" is huge. These also take as singular
// - a pivot of U at or below max(tol, n eps) times the largest one (eps the
//   machine epsilon of double), and
// - a matrix whose reciprocal condition number, as LAPACK estimates it from
//   the factors in the 1-norm, is at or below n eps: singular to within the
//   rounding of the factorization.
// The second finds what the first misses at large orders: the pivot that
// rounding leaves a dependent row grows with the order (it passes 1e-10 of
// the largest near order 10,000), while the estimated reciprocal condition
// number of a singular matrix stays near eps or below.
struct lu_pivots {
  i64 order = 0;
  i64 above = 0;      // pivots of U above the pivot bound
  i64 first = 0;      // the first pivot at or below it; 0 when there is none
  double bound = 0;   // the pivot bound: max(tol, n eps) times the largest pivot
  double limit = 0;   // n eps, the bound of rcond
  double rcond = 1;   // the estimated reciprocal condition number
  bool finite = true; // every element of the matrix a finite number
  bool singular() const { return first != 0 || !finite || !(rcond > limit); }
  // The error indicator of a stop: the first pivot at or below the bound,
  // else order + 1, the number LAPACK's expert driver dgesvx gives when
  // the reciprocal condition number is below eps (the bound here, n eps,
  // is this module's own).
  i64 info() const { return first != 0 ? first : order + 1; }
  // One line that says what was found, as
  // " order 10: pivot 8 of U at or below 2.41e-15, 9 pivots above it" or
  // " order 10000: reciprocal condition number 1.91e-16 (estimated from the
  //   LU factors) at or below 2.22e-12, all 10000 pivots of U above 1.2e-09".
  std::string detail() const;
};
// dgetrf on the leading n x n block of a (leading dimension lda) in place,
// n pivot indices into ipiv, then the tests above.
lu_pivots lu_factor(double* a, i64 n, i64 lda, int* ipiv, double tol);
// fgeinv8 with the tests: a singular matrix stops the run with the LA_GESV
// lines (INFO = info()) and the detail line. Factors by dgetrf and solves
// by dgetrs, which is what dgesv does: with the library on one thread (as
// the default build runs it), a regular matrix gets the bits fgeinv8 gives
// it.
Mat<double> fgeinv8(const Mat<double>& a, double tol);

// ------------------------------------------------- positive-definite repair
// When the smallest eigenvalue (of the rows and columns that are not all
// zero) is below eps, raises every eigenvalue below eps times the largest to
// that bound and rebuilds a; writes text (when given) and sets *changed.
// show prints the eigenvalues.
void pos_def(Mat<double>& a, std::optional<std::string_view> text, double eps,
             bool* changed = nullptr, bool show = false);

// ------------------------------------------------- printing
// One formatted write per row under fmt ("(10g12.4/)" when absent), to the
// numbered unit or to standard output.
void printm8(const Mat<double>& a, std::optional<std::string_view> text = {},
             std::optional<std::string_view> fmt = {}, std::optional<int> unit = {});
void printm4(const Mat<float>& a, std::optional<std::string_view> text = {},
             std::optional<std::string_view> fmt = {}, std::optional<int> unit = {});
void printm8p(const Vec<double>& ap, std::optional<std::string_view> text = {},
              std::optional<std::string_view> fmt = {}, std::optional<int> unit = {});
void printm4p(const Vec<float>& ap, std::optional<std::string_view> text = {},
              std::optional<std::string_view> fmt = {}, std::optional<int> unit = {});

// ------------------------------------------------- helpers
Mat<double> eye8(const Mat<double>& a);
Mat<float> eye4(const Mat<float>& a);
// ap(pos(i,j)) = a(j,i) for i <= j (the lower triangle column by column).
void packit8(const Mat<double>& a, Vec<double>& ap);
void packit4(const Mat<float>& a, Vec<float>& ap);
Vec<double> diag_mat_vec8(const Mat<double>& a);
Vec<float> diag_mat_vec4(const Mat<float>& a);
Mat<double> diag_vec_mat8(const Vec<double>& v);
Mat<float> diag_vec_mat4(const Vec<float>& v);
// Block (i, j) of the result is a scaled by b(i, j).
Mat<double> kron8(const Mat<double>& a, const Mat<double>& b);
Mat<float> kron4(const Mat<float>& a, const Mat<float>& b);
// A * v with A the symmetric matrix packed in ap (order = v.size()).
Vec<double> mat_mul_vec_symm8(const Vec<double>& ap, const Vec<double>& v);
Vec<float> mat_mul_vec_symm4(const Vec<float>& ap, const Vec<float>& v);
// Position of (i, j) in the packed triangle of order n, either order of i, j.
inline i64 pos_symm(i64 i, i64 j, i64 n) {
  i64 p = i < j ? i : j, q = i < j ? j : i;
  return (p - 1) * n + q - p * (p - 1) / 2;
}

// Order of the packed triangle held in m elements: the largest n with
// n(n+1)/2 <= m (0 for m < 1).
i64 packed_order(i64 m);

// ------------------------------------------------- building blocks
// Exposed for tests and benchmarks; the members above choose their sizes.
namespace detail {
// Factorization step on the leading n x n block of a (leading dimension
// lda), in place, lower factor, panels of nb columns (nb >= n: the plain
// column loop). Returns the rank; stops on a negative pivot.
int factor(double* a, i64 n, i64 lda, i64 nb);
int factor(float* a, i64 n, i64 lda, i64 nb);
// The accepted pivots below a watch bound: a pivot taken just above tol may
// be what rounding left of a dependent column (its inverse then has huge
// elements), so the caller can warn of it.
struct near_pivots {
  double bound = 0;  // pivots p with tol <= p < bound are counted
  i64 count = 0;
  i64 column = 0;    // the smallest of them (from 1; the first on ties), 0: none
  double pivot = 0;
  // Takes in the pivot p of column c (from 1).
  void note(i64 c, double p) {
    if (!(p < bound)) return;
    ++count;
    note_smallest(c, p);
  }
  // Takes in the record of another part of the same matrix.
  void merge(const near_pivots& o) {
    count += o.count;
    if (o.column != 0) note_smallest(o.column, o.pivot);
  }

 private:
  void note_smallest(i64 c, double p) {
    if (column == 0 || p < pivot || (p == pivot && c < column)) {
      column = c;
      pivot = p;
    }
  }
};
// The same with a zero-pivot bound and a negative-pivot stop of the
// caller's own: a pivot p with |p| < tol makes its row and column
// dependent; a negative one calls negative(row, p), which must not return.
// clear_upper = false leaves the upper triangle undefined.
struct pivot_rule {
  double tol = 1e-10;
  void (*negative)(i64 row, double p) = nullptr;
  near_pivots* near = nullptr;  // when given, the accepted pivots below near->bound
};
int factor(double* a, i64 n, i64 lda, i64 nb, const pivot_rule& rule, bool clear_upper = true);
// Inverse from the factor left by factor(): by the column-by-column
// substitution (columns = true) or by the blocked triangular inverse and
// product (tiled in double precision). Fills both triangles.
void inverse_from_factor(double* a, i64 n, i64 lda, bool columns);
void inverse_from_factor(float* a, i64 n, i64 lda, bool columns);
// The full symmetric matrix of order a.rows() from its packed rows ap;
// stops naming `who` when ap is too short.
void unpack(const Vec<double>& ap, Mat<double>& a, const char* who);
void unpack(const Vec<float>& ap, Mat<float>& a, const char* who);
}  // namespace detail

}  // namespace denseop
