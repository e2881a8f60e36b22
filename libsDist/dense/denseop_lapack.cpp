// LU solve and inverse and the symmetric eigen decomposition over LAPACK,
// and the positive-definite repair built on the eigen decomposition.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "frame/layout.h"
#include "frame/runtime.h"

namespace denseop {

namespace {

// The LAPACK failure lines, then the caller's detail line when given.
[[noreturn]] void lapack_failure(const char* routine, i64 info, const std::string& detail = {}) {
  runtime::stop_text(runtime::free_line("Program terminated in LAPACK_90 subroutine ", routine) + "\n" +
                     runtime::free_line("Error indicator, INFO = ", info) + (detail.empty() ? "" : "\n" + detail));
}

// Solves a x = b in place of both (a: rows x cols, b: brows x nrhs, both
// column-major with leading dimension = rows). Shape faults and exactly
// singular factors stop the run with the LA_GESV lines: -1 matrix not
// square, -2 right-hand side not of n rows, i > 0 zero pivot in U(i, i).
void la_gesv(double* a, i64 rows, i64 cols, double* b, i64 brows, i64 nrhs) {
  int info = 0;
  if (rows != cols) {
    info = -1;
  } else if (brows != rows) {
    info = -2;
  } else if (rows > 0) {
    const int n = blas::to_int(rows), m = blas::to_int(nrhs);
    std::vector<int> ipiv(static_cast<std::size_t>(n));
    info = blas::gesv(n, m, a, n, ipiv.data(), b, n);
  }
  if (info != 0) lapack_failure("LA_GESV", info);
}

// Eigen decomposition of the symmetric matrix held in the upper triangle of
// v (n x n), in place: v receives the eigenvectors, w the eigenvalues in
// ascending order. A failure to converge stops the run.
void la_syev(double* v, i64 n, double* w) {
  if (n == 0) return;
  const int nn = blas::to_int(n);
  double query = 0;
  int info = blas::syev("V", "U", nn, v, nn, w, &query, -1);
  if (info == 0) {
    const int lwork = std::max(static_cast<int>(query), std::max(1, 3 * nn - 1));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    info = blas::syev("V", "U", nn, v, nn, w, work.data(), lwork);
  }
  if (info != 0) lapack_failure("LA_SYEV", info);
}

template <class T>
Mat<double> to_double(const Mat<T>& a) {
  Mat<double> w(a.rows(), a.cols());
  for (i64 k = 0; k < a.size(); ++k) w.data()[k] = static_cast<double>(a.data()[k]);
  return w;
}

template <class T>
Vec<double> to_double(const Vec<T>& a) {
  Vec<double> w(a.size());
  for (i64 k = 1; k <= a.size(); ++k) w(k) = static_cast<double>(a(k));
  return w;
}

Mat<float> to_float(const Mat<double>& a) {
  Mat<float> w(a.rows(), a.cols());
  for (i64 k = 0; k < a.size(); ++k) w.data()[k] = static_cast<float>(a.data()[k]);
  return w;
}

Vec<float> to_float(const Vec<double>& a) {
  Vec<float> w(a.size());
  for (i64 k = 1; k <= a.size(); ++k) w(k) = static_cast<float>(a(k));
  return w;
}

Mat<double> identity(i64 n) {
  Mat<double> e(n, n);
  for (i64 i = 1; i <= n; ++i) e(i, i) = 1;
  return e;
}

}  // namespace

// ----------------------------------------------------------------- LU

void gesv8(const Mat<double>& a, const Vec<double>& rhs, Vec<double>& sol) {
  const i64 n = a.rows();
  if (n == 0) {
    sol.resize(0);
    return;
  }
  Mat<double> w = a;
  Vec<double> b = rhs;
  la_gesv(w.data(), w.rows(), w.cols(), b.data(), b.size(), 1);
  sol = std::move(b);
}

Vec<double> fgesv8(const Mat<double>& a, const Vec<double>& rhs) {
  Vec<double> r;
  gesv8(a, rhs, r);
  return r;
}

void geinv8(Mat<double>& a) {
  const i64 n = a.rows();
  if (n == 0) return;
  Mat<double> e = identity(n);
  la_gesv(a.data(), a.rows(), a.cols(), e.data(), e.rows(), e.cols());
  a = std::move(e);
}

Mat<double> fgeinv8(const Mat<double>& a) {
  Mat<double> r = a;
  geinv8(r);
  return r;
}

void syev8(const Mat<double>& a, Vec<double>& eigenvalues, Mat<double>& eigenvectors) {
  const i64 n = a.rows();
  if (a.cols() != n) lapack_failure("LA_SYEV", -1);
  eigenvectors = a;
  eigenvalues.resize(n);
  la_syev(eigenvectors.data(), n, eigenvalues.data());
}

void gesv4(const Mat<float>& a, const Vec<float>& rhs, Vec<float>& sol) {
  Vec<double> s;
  gesv8(to_double(a), to_double(rhs), s);
  sol = to_float(s);
}

Vec<float> fgesv4(const Mat<float>& a, const Vec<float>& rhs) {
  Vec<float> r;
  gesv4(a, rhs, r);
  return r;
}

void geinv4(Mat<float>& a) {
  if (a.rows() == 0) return;
  Mat<double> w = to_double(a);
  geinv8(w);
  a = to_float(w);
}

Mat<float> fgeinv4(const Mat<float>& a) {
  Mat<float> r = a;
  geinv4(r);
  return r;
}

void syev4(const Mat<float>& a, Vec<float>& eigenvalues, Mat<float>& eigenvectors) {
  Vec<double> d;
  Mat<double> v;
  syev8(to_double(a), d, v);
  eigenvalues = to_float(d);
  eigenvectors = to_float(v);
}

// ----------------------------------------------------------------- LU with a singularity test

std::string lu_pivots::detail() const {
  auto g3 = [](double v) { return layout::digits(v, 3); };
  const std::string head = " order " + std::to_string(order) + ": ";
  if (!finite) return head + "the matrix holds elements that are not finite numbers";
  if (first != 0)
    return head + "pivot " + std::to_string(first) + " of U at or below " + g3(bound) + ", " + std::to_string(above) +
           (above == 1 ? " pivot" : " pivots") + " above it";
  return head + "reciprocal condition number " + g3(rcond) + " (estimated from the LU factors) at or below " +
         g3(limit) + ", all " + std::to_string(above) + " pivots of U above " + g3(bound);
}

// Both bounds are relative, so that they scale with the matrix. n eps is
// the least that rounding leaves in the pivot of a dependent row, and not
// enough by itself: over 3000 random raw G of fewer SNPs than animals, such
// pivots reached some 3000 n eps of the largest one, and n eps alone let
// about 13% of these singular G through. tol ("tol_ginv", 1e-10, for the
// genomic inverses) caught them all up to some thousands of animals, but
// that pivot grows with the order: a centred G of rank n - 1 left 9e-14 of
// the largest pivot at order 150, 2.4e-11 at 2,500 and 1.7e-10 at 10,000.
// The estimated reciprocal condition number of the same matrices stayed
// near 1e-16, and below 1e-17 for raw G and G with two animals alike, while
// n eps is 3e-14 at order 150 and 2e-12 at 10,000; G of full rank gave
// 1e-3 to 1e-6. The Hilbert matrix of order 8 (condition 3e10, regular) is
// still inverted. dgecon costs a few triangular solves, nothing beside the
// factorization. dgetrf's own code adds nothing: an exactly zero pivot
// (info > 0, the factorization goes on past it) is at or below any bound,
// and its argument checks hold for lda >= n.
lu_pivots lu_factor(double* a, i64 n, i64 lda, int* ipiv, double tol) {
  lu_pivots p;
  p.order = n;
  if (n == 0) return p;
  if (lda < n) runtime::stop("DENSEOP: leading dimension", lda, "below the order", n);
  const int nn = blas::to_int(n), ld = blas::to_int(lda);
  const double anorm = blas::norm1(nn, nn, a, ld);
  p.finite = std::isfinite(anorm);
  blas::getrf(nn, nn, a, ld, ipiv);
  auto pivot = [&](i64 i) { return std::fabs(a[(i - 1) * (lda + 1)]); };
  double largest = 0;
  for (i64 i = 1; i <= n; ++i) largest = std::max(largest, pivot(i));
  p.limit = static_cast<double>(n) * DBL_EPSILON;
  p.bound = std::max(tol, p.limit) * largest;
  for (i64 i = 1; i <= n; ++i) {
    if (pivot(i) > p.bound)
      ++p.above;
    else if (p.first == 0)
      p.first = i;
  }
  if (p.finite && p.first == 0 && blas::gecon1(nn, a, ld, anorm, p.rcond) != 0) p.rcond = 0;
  return p;
}

Mat<double> fgeinv8(const Mat<double>& a, double tol) {
  const i64 n = a.rows();
  if (n == 0) return a;
  if (a.cols() != n) lapack_failure("LA_GESV", -1);
  Mat<double> lu = a;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  const lu_pivots p = lu_factor(lu.data(), n, n, ipiv.data(), tol);
  if (p.singular()) lapack_failure("LA_GESV", p.info(), p.detail());
  Mat<double> e = identity(n);
  const int nn = blas::to_int(n);
  blas::getrs("N", nn, nn, lu.data(), nn, ipiv.data(), e.data(), nn);
  return e;
}

// ----------------------------------------------------------------- repair

namespace {

void print_eigenvalues(const char* heading, const Vec<double>& d) {
  static const layout::Layout fmt("(100(9g13.5))");
  std::string s(heading);
  s.push_back('\n');
  if (d.size() > 0) fmt.format_reals(d.std(), s);
  runtime::out(s);
}

// Stops the run: the caller's text (when given), then why.
template <class... A>
[[noreturn]] void cannot_repair(const std::optional<std::string_view>& text, const A&... why) {
  std::string s;
  if (text) s = runtime::free_line(*text) + "\n";
  runtime::stop_text(s + runtime::free_line("POS_DEF:", why...));
}

}  // namespace

void pos_def(Mat<double>& a, std::optional<std::string_view> text, double eps, bool* changed, bool show) {
  const i64 n = a.rows();
  if (changed) *changed = false;
  if (a.cols() != n) runtime::stop("POS_DEF: matrix is not square,", a.rows(), "x", a.cols());
  // A value that is not a finite number leaves nothing to decompose: such
  // a matrix is never taken as positive definite, nor repaired.
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i)
      if (!std::isfinite(a(i, j)))
        cannot_repair(text, "matrix not positive definite: element", i, j, "is not a finite number");

  // Rows and columns in use: not entirely zero.
  std::vector<i64> kept;
  for (i64 i = 1; i <= n; ++i) {
    double s = 0;
    for (i64 j = 1; j <= n; ++j) s += a(i, j) * a(i, j);
    for (i64 j = 1; j <= n; ++j) s += a(j, i) * a(j, i);
    if (s != 0 || std::isnan(s)) kept.push_back(i);
  }
  const i64 m = static_cast<i64>(kept.size());
  if (m < n) {
    if (m == 0) return;
    Mat<double> w(m, m);
    for (i64 l = 1; l <= m; ++l)
      for (i64 k = 1; k <= m; ++k) w(k, l) = a(kept[k - 1], kept[l - 1]);
    pos_def(w, text, eps, changed, false);
    for (i64 l = 1; l <= m; ++l)
      for (i64 k = 1; k <= m; ++k) a(kept[k - 1], kept[l - 1]) = w(k, l);
    return;
  }

  Vec<double> d;
  Mat<double> v;
  syev8(a, d, v);
  const double dmin = n > 0 ? d(1) : std::numeric_limits<double>::max();
  if (show) print_eigenvalues("  eigenvalues", d);
  if (!(eps > dmin)) return;

  if (changed) *changed = true;
  const double dmax = d(n);
  // Raising eigenvalues to a fraction of the largest one needs a positive
  // largest one; otherwise the result would be no better than the input.
  if (!(dmax > 0))
    cannot_repair(text, "matrix not positive definite and no eigenvalue is positive; largest eigenvalue",
                  dmax);
  for (i64 i = 1; i <= n; ++i)
    if (d(i) / dmax < eps) d(i) = eps * dmax;
  if (text) runtime::say(*text);
  if (show) print_eigenvalues("  eigenvalues after", d);

  // a = (V D) V'
  const Mat<double> dm = diag_vec_mat8(d);
  Mat<double> vd(n, n);
  const int nn = blas::to_int(n);
  blas::gemm("N", "N", nn, nn, nn, 1.0, v.data(), nn, dm.data(), nn, 0.0, vd.data(), nn);
  blas::gemm("N", "T", nn, nn, nn, 1.0, vd.data(), nn, v.data(), nn, 0.0, a.data(), nn);
}

}  // namespace denseop
