#include "dense/denseop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "dense/blasthreads.h"
#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "dense_reference.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"

using testsupport::capture_stdout;
using testsupport::g3;
using testsupport::run_capture;

namespace {

template <class T>
Mat<T> mat(std::initializer_list<std::initializer_list<double>> rows) {
  const i64 n = static_cast<i64>(rows.size());
  const i64 m = n ? static_cast<i64>(rows.begin()->size()) : 0;
  Mat<T> a(n, m);
  i64 i = 1;
  for (auto& r : rows) {
    i64 j = 1;
    for (double v : r) a(i, j++) = static_cast<T>(v);
    ++i;
  }
  return a;
}

std::string pivot_message(int row) {
  return runtime::free_line(" Matrix not semipositive-definite, row ", row) + "\n";
}

std::string gesv_message(int info) {
  return runtime::free_line("Program terminated in LAPACK_90 subroutine ", "LA_GESV") + "\n" +
         runtime::free_line("Error indicator, INFO = ", info) + "\n";
}

// The column loop of the generalized Cholesky inverse written out plainly
// with full row and column zeroing: the reference for the fast paths.
template <class T>
int reference_inverse(Mat<T>& a, bool factor_only = false) {
  const i64 n = a.rows();
  const double tol = denseop::state().denseop_tol;
  int rank = 0;
  for (i64 c = 1; c <= n; ++c) {
    T p = a(c, c);
    for (i64 k = 1; k < c; ++k) p -= a(c, k) * a(c, k);
    if (static_cast<double>(std::fabs(p)) < tol) {
      for (i64 k = 1; k <= n; ++k) a(c, k) = a(k, c) = 0;
      continue;
    }
    if (p < 0) runtime::stop(" Matrix not semipositive-definite, row ", c);
    a(c, c) = std::sqrt(p);
    ++rank;
    for (i64 r = c + 1; r <= n; ++r) {
      T s = a(r, c);
      for (i64 k = 1; k < c; ++k) s -= a(r, k) * a(c, k);
      a(r, c) = a(c, r) = s / a(c, c);
    }
  }
  for (i64 j = 2; j <= n; ++j)
    for (i64 i = 1; i < j; ++i) a(i, j) = 0;
  if (factor_only) return rank;
  // Inverse as L^-T L^-1 from explicit triangular solves per unit vector.
  Mat<T> l = a, inv(n, n);
  for (i64 j = 1; j <= n; ++j) {
    std::vector<T> y(static_cast<std::size_t>(n) + 1, 0);
    for (i64 r = 1; r <= n; ++r) {
      if (l(r, r) == 0) continue;
      T s = (r == j) ? T(1) : T(0);
      for (i64 k = 1; k < r; ++k) s -= l(r, k) * y[k];
      y[r] = s / l(r, r);
    }
    for (i64 r = n; r >= 1; --r) {
      if (l(r, r) == 0) { y[r] = 0; continue; }
      T s = y[r];
      for (i64 k = r + 1; k <= n; ++k) s -= l(k, r) * y[k];
      y[r] = s / l(r, r);
    }
    for (i64 r = 1; r <= n; ++r) inv(r, j) = y[r];
  }
  a = inv;
  return rank;
}

// Random symmetric positive semi-definite matrix Z Z'/k + d I, Z with
// entries 0, 1, 2; with d = 0 and k < n of rank k. dup copies row/column
// 2 onto the last row/column (an exact duplicate).
template <class T>
Mat<T> random_psd(i64 n, i64 k, double d, unsigned seed, bool dup = false) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> code(0, 2);
  Mat<double> z(n, k);
  for (i64 j = 1; j <= k; ++j)
    for (i64 i = 1; i <= n; ++i) z(i, j) = code(gen);
  if (dup && n > 2)
    for (i64 j = 1; j <= k; ++j) z(n, j) = z(2, j);
  Mat<T> a(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) {
      double s = 0;
      for (i64 l = 1; l <= k; ++l) s += z(i, l) * z(j, l);
      a(i, j) = static_cast<T>(s / static_cast<double>(k) + (i == j ? d : 0.0));
    }
  return a;
}

template <class T>
double max_abs(const Mat<T>& a) {
  double m = 0;
  for (T v : a.std()) m = std::max(m, static_cast<double>(std::fabs(v)));
  return m;
}

template <class T>
void expect_zero_row_col(const Mat<T>& a, i64 i) {
  for (i64 k = 1; k <= a.rows(); ++k) {
    EXPECT_EQ(a(i, k), 0) << "row " << i << " col " << k;
    EXPECT_EQ(a(k, i), 0) << "row " << k << " col " << i;
  }
}

}  // namespace

// ------------------------------------------------------------ inverse

TEST(Invcs, DiagonalWithZeroAndAllOnes) {
  auto a = mat<double>({{4, 0, 0}, {0, 0, 0}, {0, 0, 9}});
  int rank = -1;
  denseop::invcs8(a, &rank);
  EXPECT_EQ(rank, 2);
  EXPECT_EQ(a, mat<double>({{0.25, 0, 0}, {0, 0, 0}, {0, 0, 1.0 / 9}}));

  auto b = mat<double>({{1, 1}, {1, 1}});
  denseop::invcs8(b, &rank);
  EXPECT_EQ(rank, 1);
  EXPECT_EQ(b, mat<double>({{1, 0}, {0, 0}}));
}

TEST(Invcs, AbsoluteToleranceTable) {
  denseop::state().reset();
  struct Case { double scale; i64 n; int rank; double inv; };
  const Case cases[] = {
      {1e-11, 1, 0, 0}, {-1e-11, 1, 0, 0}, {1e-10, 1, 1, 1e10},
      {1e-12, 3, 0, 0}, {1e-9, 3, 3, 1e9},
  };
  for (const auto& c : cases) {
    Mat<double> a(c.n, c.n);
    for (i64 i = 1; i <= c.n; ++i) a(i, i) = c.scale;
    int rank = -1;
    denseop::invcs8(a, &rank);
    EXPECT_EQ(rank, c.rank) << c.scale;
    for (i64 j = 1; j <= c.n; ++j)
      for (i64 i = 1; i <= c.n; ++i)
        EXPECT_NEAR(a(i, j), i == j ? c.inv : 0.0, std::fabs(c.inv) * 1e-14) << c.scale;
  }
}

TEST(Invcs, NegativePivotStopsWithRow) {
  for (double v : {-1e-10, -1.0}) {
    auto r = run_capture([v] {
      Mat<double> a(1, 1, v);
      denseop::invcs8(a);
    });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.message, pivot_message(1));
  }
  // Rows 1 and 2 factor; the third pivot is 1 - 4 - ... < 0.
  auto r = run_capture([] {
    auto a = mat<double>({{4, 0, 4}, {0, 1, 0}, {4, 0, 1}});
    denseop::finvcs8(a);
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, pivot_message(3));
  auto f = run_capture([] {
    auto a = mat<float>({{1, 2}, {2, 1}});
    denseop::invcs4(a);
  });
  EXPECT_EQ(f.message, pivot_message(2));
}

TEST(Invcs, EmptyAndZeroMatrices) {
  Mat<double> e;
  int rank = -1;
  denseop::invcs8(e, &rank);
  EXPECT_EQ(rank, 0);
  Mat<double> z(4, 4);
  std::string out = capture_stdout([&] { denseop::invcs8(z, &rank); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(rank, 0);
  EXPECT_EQ(z, Mat<double>(4, 4));
}

TEST(Invcs, ReadsLowerTriangleOnlyAndInvertsBack) {
  // Upper triangle holds rubbish; the lower one is [[4,2],[2,2]].
  auto a = mat<double>({{4, 99}, {2, 2}});
  auto inv = denseop::finvcs8(a);
  EXPECT_EQ(a(1, 2), 99);  // argument unchanged
  const double want[2][2] = {{0.5, -0.5}, {-0.5, 1.0}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(inv(i, j), want[i - 1][j - 1], 1e-15);

  auto s = random_psd<double>(30, 40, 0.1, 7);
  auto t = s;
  denseop::invcs8(t);
  for (i64 j = 1; j <= 30; ++j)
    for (i64 i = 1; i <= 30; ++i) EXPECT_EQ(t(i, j), t(j, i));
  denseop::invcs8(t);
  for (i64 j = 1; j <= 30; ++j)
    for (i64 i = 1; i <= 30; ++i) EXPECT_NEAR(t(i, j), s(i, j), 1e-9);
}

TEST(Invcs, PackedAgreesWithFull) {
  for (bool dup : {false, true}) {
    auto a = random_psd<double>(9, dup ? 5 : 12, 0.0, 3, dup);
    Vec<double> ap(9 * 10 / 2);
    denseop::packit8(a, ap);
    int rf = -1, rp = -2;
    auto full = a;
    denseop::invcs8(full, &rf);
    denseop::invcs8t(ap, &rp);
    EXPECT_EQ(rf, rp);
    for (i64 i = 1; i <= 9; ++i)
      for (i64 j = i; j <= 9; ++j) EXPECT_DOUBLE_EQ(ap(denseop::pos_symm(i, j, 9)), full(i, j));
    Vec<double> src(9 * 10 / 2);
    denseop::packit8(a, src);
    EXPECT_EQ(denseop::finvcs8t(src), ap);
  }
  // Lengths 1, 3, 6, 10 are orders 1..4; a length that is not triangular
  // takes the largest order that fits.
  const i64 len[] = {0, 1, 2, 3, 6, 7, 10, 1250025000LL};
  const i64 ord[] = {0, 1, 1, 2, 3, 3, 4, 50000};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(denseop::packed_order(len[k]), ord[k]);
}

TEST(Invcs, SinglePrecisionAgreesWithDouble) {
  // Row and column 5 zero: dependent in both precisions.
  auto a = random_psd<double>(20, 30, 0.5, 11);
  for (i64 i = 1; i <= 20; ++i) a(5, i) = a(i, 5) = 0;
  Mat<float> af(20, 20);
  for (i64 k = 0; k < a.size(); ++k) af.data()[k] = static_cast<float>(a.data()[k]);
  for (i64 k = 0; k < a.size(); ++k) a.data()[k] = static_cast<double>(af.data()[k]);
  int r8 = 0, r4 = 0;
  denseop::invcs8(a, &r8);
  denseop::invcs4(af, &r4);
  EXPECT_EQ(r8, 19);
  EXPECT_EQ(r4, 19);
  expect_zero_row_col(af, 5);
  const double scale = max_abs(a);
  for (i64 k = 0; k < a.size(); ++k) EXPECT_NEAR(af.data()[k], a.data()[k], 1e-5 * scale);
  auto ones = mat<float>({{1, 1}, {1, 1}});
  denseop::invcs4(ones, &r4);
  EXPECT_EQ(r4, 1);
  EXPECT_EQ(ones, mat<float>({{1, 0}, {0, 0}}));
  Vec<float> dp{4, 0, 0, 0, 0, 9};
  denseop::invcs4t(dp, &r4);
  EXPECT_EQ(r4, 2);
  EXPECT_EQ(dp, (Vec<float>{0.25f, 0, 0, 0, 0, 1.0f / 9}));
}

// The panel factorization and both inverse paths against the plain column
// loop: same rank, same zero rows and columns, same values to rounding.
TEST(Invcs, BlockedMatchesColumnLoop) {
  struct Case { i64 n, k; double d; bool dup; int rank; };
  const Case cases[] = {{300, 400, 0.01, false, 300}, {300, 60, 0.0, true, 60}, {257, 257, 0.0, false, 257},
                        {120, 119, 0.0, true, 119}, {33, 10, 0.0, false, 10}};
  const i64 panels[] = {1, 7, 32, 64, 1000};
  unsigned seed = 1;
  for (const auto& c : cases) {
    auto a = random_psd<double>(c.n, c.k, c.d, seed++, c.dup);
    auto ref = a;
    int ref_rank = reference_inverse(ref);
    EXPECT_EQ(ref_rank, c.rank);
    auto lref = a;
    reference_inverse(lref, true);
    std::vector<i64> dep;
    for (i64 i = 1; i <= c.n; ++i)
      if (lref(i, i) == 0) dep.push_back(i);
    EXPECT_EQ(static_cast<i64>(dep.size()), c.n - ref_rank);
    const double scale = max_abs(ref), lscale = max_abs(lref);
    for (i64 nb : panels)
      for (bool columns : {true, false}) {
        auto b = a;  // upper triangle rubbish: only the lower one is read
        for (i64 j = 2; j <= c.n; ++j)
          for (i64 i = 1; i < j; ++i) b(i, j) = 777;
        int rank = denseop::detail::factor(b.data(), c.n, b.ld(), nb);
        EXPECT_EQ(rank, ref_rank) << "n=" << c.n << " nb=" << nb;
        for (i64 j = 1; j <= c.n; ++j)
          for (i64 i = 1; i <= c.n; ++i)
            ASSERT_NEAR(b(i, j), lref(i, j), 1e-10 * lscale) << i << "," << j << " nb=" << nb;
        denseop::detail::inverse_from_factor(b.data(), c.n, b.ld(), columns);
        for (i64 d : dep) expect_zero_row_col(b, d);
        for (i64 j = 1; j <= c.n; ++j)
          for (i64 i = 1; i <= c.n; ++i) {
            ASSERT_EQ(b(i, j), b(j, i));
            ASSERT_NEAR(b(i, j), ref(i, j), 1e-8 * scale) << i << "," << j << " nb=" << nb;
          }
      }
    // Through the public member with its own panel width.
    int rank = -1;
    auto p = a;
    denseop::invcs8(p, &rank);
    EXPECT_EQ(rank, ref_rank);
  }
  // Single precision, panels against one panel.
  auto a = random_psd<float>(150, 200, 0.2, 99);
  for (i64 d : {3, 77, 150})
    for (i64 i = 1; i <= 150; ++i) a(d, i) = a(i, d) = 0;
  auto one = a, many = a;
  int r1 = denseop::detail::factor(one.data(), 150, 150, 1000);
  int r2 = denseop::detail::factor(many.data(), 150, 150, 16);
  EXPECT_EQ(r1, 147);
  EXPECT_EQ(r2, 147);
  denseop::detail::inverse_from_factor(one.data(), 150, 150, true);
  denseop::detail::inverse_from_factor(many.data(), 150, 150, false);
  const double scale = max_abs(one);
  for (i64 k = 0; k < one.size(); ++k) ASSERT_NEAR(one.data()[k], many.data()[k], 1e-3 * scale);
}

TEST(Invcs, NegativePivotFoundInLaterPanel) {
  auto a = random_psd<double>(100, 120, 0.1, 5);
  a(70, 70) = -5;
  auto r = run_capture([&] { denseop::detail::factor(a.data(), 100, 100, 16); });
  EXPECT_EQ(r.message, pivot_message(70));
}

// ------------------------------------------------------------ threads

namespace {

Mat<double> scaled(Mat<double> a, double f) {
  for (double& v : a.std()) v *= f;
  return a;
}

}  // namespace

// The members of double precision work large orders in tiles on all usable
// processors: on 1, 2, 3 and 8 threads they give the same bits (inverse,
// factor, solution, determinant, rank), positive definite or of lower
// rank, and a negative pivot stops with the same row. Tiles of 64 and
// panels of 32 put an order of 300 into many pieces.
TEST(Invcs, MembersGiveTheSameBitsOnAnyNumberOfThreads) {
  const i64 n = 300;
  struct Result {
    Mat<double> inv, inv_in_place, chol;
    Vec<double> sol;
    double det = 0;
    int rank = -1;
  };
  auto run_on = [&](const Mat<double>& a, const Vec<double>& rhs, double c, int threads) {
    denseop::state().reset();
    denseop::state().panel = 32;
    tiled::state().tile = 64;
    tiled::state().threaded_from = 0;
    machine::state().threads = threads;
    Result x;
    x.inv = denseop::finvcs8(a);
    x.inv_in_place = a;
    denseop::invcs8(x.inv_in_place, &x.rank);
    x.chol = denseop::fchols8(a);
    x.sol = denseop::fsolvs8(a, rhs);
    x.det = denseop::fdets8(scaled(a, c));
    machine::state().threads = 0;
    tiled::state().reset();
    denseop::state().reset();
    return x;
  };
  for (bool deficient : {false, true}) {
    const auto a = deficient ? random_psd<double>(n, 70, 0.0, 41, true) : random_psd<double>(n, 100, 0.01, 40);
    Vec<double> rhs(n);
    for (i64 i = 1; i <= n; ++i) rhs(i) = std::sin(static_cast<double>(i));
    // The determinant of c a, c chosen so that it is near 1 (that of a
    // itself is below the smallest double).
    const auto l = denseop::fchols8(a);
    double logdet = 0;
    for (i64 i = 1; i <= n; ++i)
      if (l(i, i) > 0) logdet += 2 * std::log(l(i, i));
    const double c = std::exp(-logdet / static_cast<double>(n));
    const Result one = run_on(a, rhs, c, 1);
    EXPECT_EQ(one.rank, deficient ? 70 : 300);
    // The inverse itself against the reference of the test.
    auto ref = a;
    EXPECT_EQ(reference_inverse(ref), one.rank);
    const double scale = max_abs(ref);
    for (i64 k = 0; k < ref.size(); ++k) ASSERT_NEAR(one.inv.data()[k], ref.data()[k], 1e-8 * scale) << k;
    for (int threads : {2, 3, 8}) {
      const Result many = run_on(a, rhs, c, threads);
      EXPECT_EQ(many.rank, one.rank) << threads;
      EXPECT_EQ(many.inv, one.inv) << threads;
      EXPECT_EQ(many.inv_in_place, one.inv) << threads;
      EXPECT_EQ(many.chol, one.chol) << threads;
      EXPECT_EQ(many.sol, one.sol) << threads;
      EXPECT_EQ(many.det, one.det) << threads;
    }
  }
  // A negative pivot from the diagonal, and one that only the elimination
  // shows (row 250 twice row 10 off the diagonal, its diagonal 4 a(10,10)
  // less 0.5).
  auto diag = random_psd<double>(n, 100, 0.01, 42);
  diag(250, 250) = -5;
  auto hidden = random_psd<double>(n, 100, 0.01, 43);
  for (i64 i = 1; i <= n; ++i) hidden(i, 250) = hidden(250, i) = 2 * hidden(i, 10);
  hidden(250, 250) = 4 * hidden(10, 10) - 0.5;
  for (const Mat<double>* m : {&diag, &hidden})
    for (int threads : {1, 8}) {
      denseop::state().panel = 32;
      tiled::state().tile = 64;
      tiled::state().threaded_from = 0;
      machine::state().threads = threads;
      auto in_place = *m;
      EXPECT_EQ(run_capture([&] { denseop::invcs8(in_place); }).message, pivot_message(250));
      EXPECT_EQ(run_capture([&] { denseop::fchols8(*m); }).message, pivot_message(250));
    }
  machine::state().threads = 0;
  tiled::state().reset();
  denseop::state().reset();
}

// A Kac-Murdock-Szego matrix, a(i,j) = r^|i-j|, has the tridiagonal inverse
// (1 - r^2)^-1 (1, 1 + r^2, ..., 1 + r^2, 1 on the diagonal, -r beside
// it). Order 1100 takes LAPACK's factor and mirrors the result on several
// threads: both triangles hold the same bits.
TEST(FactorFast, LargeInverseAgainstTheClosedForm) {
  denseop::state().reset();
  const i64 n = 1100;
  const double r = 0.6;
  Mat<double> a(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) a(i, j) = std::pow(r, static_cast<double>(std::abs(i - j)));
  int rank = -1;
  denseop::invcs8(a, &rank);
  EXPECT_EQ(rank, n);
  const double f = 1 / (1 - r * r);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) {
      ASSERT_EQ(a(i, j), a(j, i)) << i << "," << j;
      const double want = i == j ? f * ((i == 1 || i == n) ? 1 : 1 + r * r) : (std::abs(i - j) == 1 ? -r * f : 0);
      ASSERT_NEAR(a(i, j), want, 1e-12) << i << "," << j;
    }
}

TEST(Unpack, FullSymmetricFromPacked) {
  Vec<double> ap{1, 2, 3};
  Mat<double> a(2, 2, -1);
  denseop::unpackit8(ap, a);
  EXPECT_EQ(a, mat<double>({{1, 2}, {2, 3}}));
}

// ------------------------------------------------------------ factor, solve, determinant

TEST(Chols, FactorFullAndPacked) {
  auto a = mat<double>({{4, 2}, {2, 2}});
  int rank = -1;
  denseop::chols8(a, &rank);
  EXPECT_EQ(a, mat<double>({{2, 0}, {1, 1}}));
  EXPECT_EQ(rank, 2);
  Vec<double> ap{4, 2, 2};
  denseop::chols8t(ap, &rank);
  EXPECT_EQ(ap, (Vec<double>{2, 1, 1}));
  Vec<float> apf{4, 2, 2};
  EXPECT_EQ(denseop::fchols4t(apf), (Vec<float>{2, 1, 1}));
  EXPECT_EQ(apf, (Vec<float>{4, 2, 2}));

  auto s = random_psd<double>(8, 4, 0.0, 21, true);
  auto l = denseop::fchols8(s);
  Vec<double> sp(36);
  denseop::packit8(s, sp);
  auto lp = denseop::fchols8t(sp);
  for (i64 i = 1; i <= 8; ++i)
    for (i64 j = i; j <= 8; ++j) EXPECT_EQ(lp(denseop::pos_symm(i, j, 8)), l(j, i));
}

TEST(Solvs, SolutionsAndDependentEquations) {
  auto a = mat<double>({{4, 2}, {2, 2}});
  Vec<double> x{6, 4, 7};
  denseop::solvs8(a, x);
  EXPECT_EQ(x, (Vec<double>{1, 1, 0}));
  EXPECT_EQ(a, mat<double>({{2, 0}, {1, 1}}));

  auto ones = mat<double>({{1, 1}, {1, 1}});
  Vec<double> y{2, 5};
  int rank = -1;
  denseop::solvs8(ones, y, &rank);
  EXPECT_EQ(y, (Vec<double>{2, 0}));
  EXPECT_EQ(rank, 1);

  Mat<double> tiny(1, 1, 1e-11);
  Vec<double> t{3};
  denseop::solvs8(tiny, t);
  EXPECT_EQ(t(1), 0);
  EXPECT_EQ(denseop::fdets8(Mat<double>(1, 1, 1e-11)), 1);
}

TEST(Solvs, VariantsAgreeAndLeaveArgumentsAlone) {
  auto a = random_psd<double>(12, 7, 0.0, 8, true);
  Vec<double> rhs(12);
  for (i64 i = 1; i <= 12; ++i) rhs(i) = static_cast<double>(i) - 3.5;
  auto a0 = a;
  auto rhs0 = rhs;
  Vec<double> x = rhs;
  auto w = a;
  int rank = -1;
  denseop::solvs8(w, x, &rank);
  EXPECT_EQ(rank, 7);
  EXPECT_EQ(w, denseop::fchols8(a));

  Vec<double> s1;
  int r1 = -1;
  denseop::solvs8f(a, rhs, s1, &r1);
  EXPECT_EQ(r1, 7);
  Vec<double> ap(78);
  denseop::packit8(a, ap);
  Vec<double> s3(12);
  denseop::solvs8t(ap, rhs, s3);
  for (const Vec<double>& s : {s1, denseop::fsolvs8(a, rhs), s3, denseop::fsolvs8t(ap, rhs)})
    for (i64 i = 1; i <= 12; ++i) EXPECT_NEAR(s(i), x(i), 1e-12 * (1 + std::fabs(x(i))));
  EXPECT_EQ(a, a0);
  EXPECT_EQ(rhs, rhs0);
  // The solution solves the equations of the independent rows.
  for (i64 i = 1; i <= 12; ++i) {
    if (w(i, i) == 0) {
      EXPECT_EQ(x(i), 0);
      continue;
    }
    double s = 0;
    for (i64 j = 1; j <= 12; ++j) s += a(i, j) * x(j);
    EXPECT_NEAR(s, rhs(i), 1e-9);
  }
  auto f = denseop::fsolvs4(mat<float>({{4, 2}, {2, 2}}), Vec<float>{6, 4});
  EXPECT_EQ(f, (Vec<float>{1, 1}));
}

TEST(Fdets, DeterminantTable) {
  struct Case { Mat<double> a; double det; };
  const Case cases[] = {
      {mat<double>({{4, 2}, {2, 2}}), 4},
      {mat<double>({{4, 0, 0}, {0, 0, 0}, {0, 0, 9}}), 36},
      {Mat<double>(3, 3), 1},
      {mat<double>({{1, 1}, {1, 1}}), 1},
      {Mat<double>(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(denseop::fdets8(c.a), c.det, 1e-12 * c.det);
    Vec<double> ap(c.a.rows() * (c.a.rows() + 1) / 2);
    denseop::packit8(c.a, ap);
    EXPECT_NEAR(denseop::fdets8p(ap), c.det, 1e-12 * c.det);
  }
  auto s = random_psd<double>(6, 9, 0.3, 4);
  Mat<float> sf(6, 6);
  for (i64 k = 0; k < s.size(); ++k) sf.data()[k] = static_cast<float>(s.data()[k]);
  Mat<double> back(6, 6);
  for (i64 k = 0; k < s.size(); ++k) back.data()[k] = static_cast<double>(sf.data()[k]);
  EXPECT_EQ(denseop::fdets4(sf), static_cast<float>(denseop::fdets8(back)));
  Vec<float> sp(21);
  denseop::packit4(sf, sp);
  EXPECT_EQ(denseop::fdets4p(sp), denseop::fdets4(sf));
  auto r = run_capture([] { denseop::fdets8(mat<double>({{1, 2}, {2, 1}})); });
  EXPECT_EQ(r.message, pivot_message(2));
}

// first_negative_pivot is the row the family's own factorization stops on:
// positive definite and dependent rows and the empty matrix pass, and a
// negative pivot is named by its row, in the first panel or a later one
// (panels of 32: tiles on threads), as fdets8 names it in its stop. A
// matrix whose third pivot lies within rounding of -tol is judged as
// fdets8 judges it, where a Cholesky that subtracts its terms one by one
// (reference_inverse) passes it.
TEST(Fdets, FirstNegativePivotIsTheRowFdets8StopsOn) {
  const Mat<double> edge =
      mat<double>({{0.9, 0.87, 0.72}, {0.87, 1.1300000000000001, 1.07}, {0.72, 1.07, 1.0599999999}});
  {
    Mat<double> copy = edge;
    EXPECT_FALSE(run_capture([&] { reference_inverse(copy, true); }).stopped);
  }
  Mat<double> later = random_psd<double>(100, 120, 0.1, 5);
  later(70, 70) = -5;
  struct Case {
    const char* what;
    Mat<double> a;
    i64 row;
  };
  const Case cases[] = {
      {"positive definite", mat<double>({{4, 2}, {2, 2}}), 0},
      {"a dependent row", mat<double>({{1, 1}, {1, 1}}), 0},
      {"empty", Mat<double>(), 0},
      {"one pivot of -1e-10", Mat<double>(1, 1, -1e-10), 1},
      {"row 2", mat<double>({{1, 2}, {2, 1}}), 2},
      {"row 3", mat<double>({{4, 0, 4}, {0, 1, 0}, {4, 0, 1}}), 3},
      {"within rounding of the bound", edge, 3},
      {"in a later panel", later, 70},
  };
  const i64 panel = denseop::state().panel;
  for (const i64 nb : {panel, i64{32}}) {
    denseop::state().panel = nb;
    for (const Case& c : cases) {
      EXPECT_EQ(denseop::first_negative_pivot(c.a), c.row) << c.what << ", panels of " << nb;
      const auto r = run_capture([&] { denseop::fdets8(c.a); });
      EXPECT_EQ(r.stopped, c.row != 0) << c.what << ", panels of " << nb;
      if (c.row != 0) EXPECT_EQ(r.message, pivot_message(static_cast<int>(c.row))) << c.what;
    }
  }
  denseop::state().panel = panel;
}

// ------------------------------------------------------------ LU and eigen

TEST(Lapack, SolveAndInverse) {
  auto a = mat<double>({{4, 7}, {2, 6}});
  auto inv = denseop::fgeinv8(a);
  const double want[2][2] = {{0.6, -0.7}, {-0.2, 0.4}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(inv(i, j), want[i - 1][j - 1], 1e-15);
  EXPECT_EQ(a(1, 2), 7);
  auto twice = a;
  denseop::geinv8(twice);
  denseop::geinv8(twice);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(twice(i, j), a(i, j), 1e-13);
  // 4x + 7y = 18, 2x + 6y = 14: x = 1, y = 2.
  auto x = denseop::fgesv8(a, Vec<double>{18, 14});
  EXPECT_NEAR(x(1), 1, 1e-14);
  EXPECT_NEAR(x(2), 2, 1e-14);
  // Single precision: the double result converted once.
  auto af = mat<float>({{4, 7}, {2, 6}});
  auto xf = denseop::fgesv4(af, Vec<float>{1, 1});
  auto xd = denseop::fgesv8(a, Vec<double>{1, 1});
  EXPECT_EQ(xf(1), static_cast<float>(xd(1)));
  EXPECT_EQ(xf(2), static_cast<float>(xd(2)));
  EXPECT_EQ(denseop::fgeinv4(af)(1, 2), static_cast<float>(inv(1, 2)));
  EXPECT_TRUE(denseop::fgeinv8(Mat<double>()).empty());
}

TEST(Lapack, FailuresStopWithLaGesvLines) {
  auto r = run_capture([] { denseop::fgeinv8(mat<double>({{1, 2}, {2, 4}})); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, gesv_message(2));
  r = run_capture([] { denseop::fgesv8(mat<double>({{1, 2}, {3, 4}}), Vec<double>{1, 2, 3}); });
  EXPECT_EQ(r.message, gesv_message(-2));
  r = run_capture([] {
    Mat<double> a(2, 3, 1.0);
    denseop::geinv8(a);
  });
  EXPECT_EQ(r.message, gesv_message(-1));
  r = run_capture([] { denseop::fgesv4(mat<float>({{1, 1, 1}, {1, 1, 1}, {2, 2, 3}}), Vec<float>{1, 2, 3}); });
  EXPECT_EQ(r.message, gesv_message(2));
}

// ------------------------------------------------------------ LU with a pivot bound

namespace {

// The library on one thread for the life of the object, as the programs of
// the default build run it.
struct OneBlasThread {
  OneBlasThread() : before(blasthreads::max_threads()) { blasthreads::set_num_threads(1); }
  ~OneBlasThread() { blasthreads::set_num_threads(before); }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;
  int before;
};

// The largest |U(i,i)| of LU with partial pivoting, in long double: the
// scale of the bound, found apart from LAPACK.
double largest_lu_pivot(const Mat<double>& a) {
  const i64 n = a.rows();
  std::vector<std::vector<long double>> w(static_cast<std::size_t>(n), std::vector<long double>(n));
  for (i64 i = 0; i < n; ++i)
    for (i64 j = 0; j < n; ++j) w[i][j] = a(i + 1, j + 1);
  long double largest = 0;
  for (i64 c = 0; c < n; ++c) {
    i64 piv = c;
    for (i64 r = c + 1; r < n; ++r)
      if (std::fabs(w[r][c]) > std::fabs(w[piv][c])) piv = r;
    std::swap(w[c], w[piv]);
    largest = std::max(largest, std::fabs(w[c][c]));
    if (w[c][c] == 0) continue;
    for (i64 r = c + 1; r < n; ++r) {
      const long double f = w[r][c] / w[c][c];
      for (i64 k = c; k < n; ++k) w[r][k] -= f * w[c][k];
    }
  }
  return static_cast<double>(largest);
}

// The stop of the bounded inverse on a small pivot: the LA_GESV lines with
// INFO = the first pivot taken as zero, then the order, that pivot, the
// bound and the number of pivots above it.
std::string bounded_message(int first, i64 n, i64 above, double bound) {
  return gesv_message(first) + " order " + std::to_string(n) + ": pivot " + std::to_string(first) + " of U at or below " +
         g3(bound) + ", " + std::to_string(above) + (above == 1 ? " pivot" : " pivots") + " above it\n";
}

// The stop for a raw G: its first zero pivot worked exactly from the codes,
// the scale of the bound by the LU above. How many pivots LU leaves above
// the bound after the first zero one depends on rounding (a column of
// rounding errors is pivoted on, with multipliers of order 1), so only its
// range is known: the pivots before the first zero one are all above, and
// no more than the rank can be (U has the rank of G).
void expect_raw_g_stop(const std::string& message, const std::vector<std::string>& codes, double tol) {
  const Mat<double> g = testsupport::raw_g(codes);
  const i64 n = g.rows();
  const int first = testsupport::raw_g_first_dependent(codes);
  const double bound = std::max(tol, static_cast<double>(n) * std::numeric_limits<double>::epsilon());
  const std::string head = gesv_message(first) + " order " + std::to_string(n) + ": pivot " + std::to_string(first) +
                           " of U at or below " + g3(bound * largest_lu_pivot(g)) + ", ";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  const std::string tail = " above it\n";
  ASSERT_GT(message.size(), head.size() + tail.size()) << message;
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  const int above = std::stoi(message.substr(head.size()));
  EXPECT_GE(above, first - 1) << message;
  EXPECT_LE(above, testsupport::raw_g_rank(codes)) << message;
}

// dgesv against the identity, called here directly.
Mat<double> dgesv_inverse(const Mat<double>& a) {
  const int n = static_cast<int>(a.rows());
  Mat<double> w = a, e(n, n);
  for (i64 i = 1; i <= n; ++i) e(i, i) = 1;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  int info = -1;
  dgesv_(&n, &n, w.data(), &n, ipiv.data(), e.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return e;
}

long long binomial(int n, int k) {
  long long c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

// The Hilbert matrix h(i,j) = 1/(i+j-1), and its inverse of integers:
// (-1)^(i+j) (i+j-1) C(n+i-1, n-j) C(n+j-1, n-i) C(i+j-2, i-1)^2.
Mat<double> hilbert(int n, bool inverse) {
  Mat<double> h(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      if (!inverse) {
        h(i, j) = 1.0 / (i + j - 1);
        continue;
      }
      const long long b = binomial(i + j - 2, i - 1);
      const long long v = (i + j - 1) * binomial(n + i - 1, n - j) * binomial(n + j - 1, n - i) * b * b;
      h(i, j) = static_cast<double>((i + j) % 2 ? -v : v);
    }
  return h;
}

// Raw G of eight animals: five SNPs whose centred codes have rank 5, and
// twelve SNPs with animal 8 a copy of animal 2 (rank 6, seven distinct
// animals less the centring). LAPACK leaves them pivots of some 1e-16 of
// the largest, not zero.
const std::vector<std::string> kFewSnps = {"12220", "00200", "01011", "21212", "10210", "12001", "22111", "10202"};
const std::vector<std::string> kTwins = {"221002100110", "221122110022", "212001022021", "002120202100",
                                         "010001002010", "122000001121", "110220022111", "221122110022"};

}  // namespace

// A pivot of U at or below max(tol, n eps) times the largest |U(i,i)| is
// taken as zero. The matrices with pivots of powers of 2 put each of them
// exactly where the case says against the bound; an inverse that is given
// has the bits of dgesv and is checked against one worked apart.
TEST(LapackBounded, InverseOrStopByThePivotsOfU) {
  const OneBlasThread one;
  const double e32 = std::ldexp(1.0, -32), e34 = std::ldexp(1.0, -34), e40 = std::ldexp(1.0, -40);
  const double e50 = std::ldexp(1.0, -50), e52 = std::ldexp(1.0, -52);
  struct Case {
    const char* what;
    Mat<double> a;
    double tol;
    std::string message;  // empty: inverted
    Mat<double> want;     // the inverse, to within tol_inverse times its largest element
    double tol_inverse = 0;
  };
  const Case cases[] = {
      {"regular", mat<double>({{4, 7}, {2, 6}}), 1e-10, "", mat<double>({{0.6, -0.7}, {-0.2, 0.4}}), 1e-15},
      // Hilbert of order 8: full rank, condition 1.5e10, smallest pivot
      // some 1e-9 of the largest.
      {"ill-conditioned", hilbert(8, false), 1e-10, "", hilbert(8, true), 1e-7},
      {"exactly singular", mat<double>({{1, 2}, {2, 4}}), 1e-10, bounded_message(2, 2, 1, 2e-10), {}, 0},
      {"the factorization goes on past a zero pivot", mat<double>({{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}), 1e-10,
       bounded_message(2, 3, 2, 1e-10), {}, 0},
      {"rounding leaves a tiny pivot", mat<double>({{1, 1}, {1, 1 + e40}}), 1e-10,
       bounded_message(2, 2, 1, 1e-10), {}, 0},
      {"pivot equal to the bound", mat<double>({{1, 0}, {0, e34}}), e34, bounded_message(2, 2, 1, e34), {}, 0},
      {"pivot above the bound", mat<double>({{1, 0}, {0, e32}}), e34, "", mat<double>({{1, 0}, {0, 1 / e32}}), 0},
      {"bound relative to the largest pivot", mat<double>({{1, 0, 0}, {0, 4, 0}, {0, 0, e32}}), e34,
       bounded_message(3, 3, 2, 4 * e34), {}, 0},
      {"n eps under a zero tolerance", mat<double>({{1, 0}, {0, e52}}), 0, bounded_message(2, 2, 1, 2 * e52), {}, 0},
      {"above n eps under a zero tolerance", mat<double>({{1, 0}, {0, e50}}), 0, "",
       mat<double>({{1, 0}, {0, 1 / e50}}), 0},
  };
  for (const Case& c : cases) {
    Mat<double> result;
    const auto r = run_capture([&] { result = denseop::fgeinv8(c.a, c.tol); });
    if (!c.message.empty()) {
      ASSERT_TRUE(r.stopped) << c.what;
      EXPECT_EQ(r.message, c.message) << c.what;
      EXPECT_EQ(r.output, "") << c.what;
      continue;
    }
    ASSERT_FALSE(r.stopped) << c.what << ": " << r.message;
    EXPECT_EQ(result, dgesv_inverse(c.a)) << c.what;
    const double scale = max_abs(c.want);
    for (i64 i = 1; i <= c.a.rows(); ++i)
      for (i64 j = 1; j <= c.a.rows(); ++j)
        EXPECT_NEAR(result(i, j), c.want(i, j), c.tol_inverse * scale) << c.what << " (" << i << "," << j << ")";
  }
  // Raw G (fewer SNPs than animals; two animals alike) stop at their first
  // dependent column. LU mostly leaves them a tiny pivot rather than an
  // exact zero: without the bound they then get an "inverse" and no
  // message. Whether rounding leaves exactly zero depends on the kernels of
  // the machine's BLAS; where it does, LAPACK's own test stops the run.
  for (const auto* codes : {&kFewSnps, &kTwins}) {
    const auto stop = run_capture([&] { denseop::fgeinv8(testsupport::raw_g(*codes), 1e-10); });
    ASSERT_TRUE(stop.stopped);
    expect_raw_g_stop(stop.message, *codes, 1e-10);
    Mat<double> plain;
    const auto r = run_capture([&] { plain = denseop::fgeinv8(testsupport::raw_g(*codes)); });
    if (r.stopped)
      EXPECT_NE(r.message.find("LA_GESV"), std::string::npos) << r.message;
    else
      EXPECT_GT(max_abs(plain), 1e12);
  }
}

namespace {

// G of n animals from m SNPs of random codes (fixed seed), centred by the
// allele frequencies of these animals: every row of the centred codes sums
// to zero, so G 1 = 0 and G is singular, of rank n - 1. plus is added to
// the diagonal (a regular G when above 0).
Mat<double> centred_g(int n, int m, double plus, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.05, 0.95);
  Mat<double> z(n, m);
  double k = 0;
  for (i64 j = 1; j <= m; ++j) {
    const double p = u(gen);
    double sum = 0;
    for (i64 i = 1; i <= n; ++i) {
      z(i, j) = (u(gen) < p) + (u(gen) < p);
      sum += z(i, j);
    }
    const double twop = sum / n;
    k += twop * (1 - twop / 2);
    for (i64 i = 1; i <= n; ++i) z(i, j) -= twop;
  }
  Mat<double> g(n, n);
  denseop::blas::syrk("L", "N", n, m, 1 / k, z.data(), n, 0.0, g.data(), n);
  for (i64 j = 1; j <= n; ++j) {
    g(j, j) += plus;
    for (i64 i = j + 1; i <= n; ++i) g(j, i) = g(i, j);
  }
  return g;
}

}  // namespace

// The pivot that rounding leaves the dependent column of a singular G
// grows with the order: past about 10,000 animals it is above 1e-10 of the
// largest pivot. Lowering the tolerance below that pivot shows the same at
// orders a test can afford: the pivot bound alone lets each G through
// (first == 0), and the estimated reciprocal condition number, near the
// rounding level, stops it with INFO = n + 1. The same G with 0.01 added
// to its diagonal is regular and gets the bits of dgesv (up to order 1000).
TEST(LapackBounded, SingularAtEveryOrderByTheConditionNumber) {
  const OneBlasThread one;
  struct Case {
    int n, m;
    double tol;  // below the pivot rounding leaves at this order
  };
  const double eps = std::numeric_limits<double>::epsilon();
  for (const Case& c : {Case{150, 650, 0.0}, Case{1000, 1500, 1e-13}, Case{2500, 3000, 1e-11}}) {
    const std::string what = "order " + std::to_string(c.n);
    const Mat<double> g = centred_g(c.n, c.m, 0, 7);
    Mat<double> lu = g;
    std::vector<int> ipiv(static_cast<std::size_t>(c.n));
    const denseop::lu_pivots p = denseop::lu_factor(lu.data(), c.n, c.n, ipiv.data(), c.tol);
    ASSERT_EQ(p.first, 0) << what << ": the pivot bound alone already stops this G";
    EXPECT_EQ(p.above, c.n) << what;
    EXPECT_TRUE(p.singular()) << what;
    EXPECT_LE(p.rcond, c.n * eps) << what;

    const auto r = run_capture([&] { denseop::fgeinv8(g, c.tol); });
    ASSERT_TRUE(r.stopped) << what;
    const std::string head = gesv_message(c.n + 1) + " order " + std::to_string(c.n) + ": reciprocal condition number ";
    ASSERT_EQ(r.message.substr(0, head.size()), head) << r.message;
    std::size_t used = 0;
    const double rcond = std::stod(r.message.substr(head.size()), &used);
    EXPECT_LE(rcond, c.n * eps) << r.message;
    const std::string rest = " (estimated from the LU factors) at or below " + g3(c.n * eps) + ", all " +
                             std::to_string(c.n) + " pivots of U above ";
    EXPECT_EQ(r.message.substr(head.size() + used, rest.size()), rest) << r.message;

    if (c.n > 1000) continue;  // the inverses of order 2500 take seconds
    const Mat<double> regular = centred_g(c.n, c.m, 0.01, 7);
    Mat<double> inv;
    const auto ok = run_capture([&] { inv = denseop::fgeinv8(regular, c.tol); });
    ASSERT_FALSE(ok.stopped) << what << ": " << ok.message;
    EXPECT_TRUE(inv == dgesv_inverse(regular)) << what;
  }
}

// Regular matrices of several orders (one, and past LAPACK's blocks): the
// bounded inverse has the bits of dgesv against the identity, and leaves
// its argument alone. The library runs on one thread, as in the programs
// of the default build (on several, OpenBLAS's dgetrs shares the columns
// of the identity among its threads where its dgesv solves them on one
// for an order below 100, and the last bits may differ).
TEST(LapackBounded, RegularMatricesGetTheBitsOfDgesv) {
  const OneBlasThread one;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (i64 n : {1, 3, 64, 300}) {
    Mat<double> a(n, n);
    for (double& v : a.std()) v = u(gen);
    for (i64 i = 1; i <= n; ++i) a(i, i) += 2;
    const Mat<double> before = a;
    Mat<double> inv;
    const auto r = run_capture([&] { inv = denseop::fgeinv8(a, 1e-10); });
    ASSERT_FALSE(r.stopped) << n << ": " << r.message;
    EXPECT_EQ(inv, dgesv_inverse(a)) << n;
    EXPECT_EQ(a, before) << n;
  }
  EXPECT_TRUE(denseop::fgeinv8(Mat<double>(), 1e-10).empty());
}

TEST(Lapack, EigenAscendingAndRebuildsMatrix) {
  // Upper triangle [[2,1,0],[.,2,1],[.,.,2]]; the lower one is ignored.
  auto a = mat<double>({{2, 1, 0}, {50, 2, 1}, {50, 50, 2}});
  Vec<double> d;
  Mat<double> v;
  denseop::syev8(a, d, v);
  const double s2 = std::sqrt(2.0);
  EXPECT_NEAR(d(1), 2 - s2, 1e-14);
  EXPECT_NEAR(d(2), 2, 1e-14);
  EXPECT_NEAR(d(3), 2 + s2, 1e-14);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) {
      double s = 0;
      for (i64 k = 1; k <= 3; ++k) s += v(i, k) * d(k) * v(j, k);
      EXPECT_NEAR(s, a(std::min(i, j), std::max(i, j)), 1e-14);
    }
  Vec<float> df;
  Mat<float> vf;
  Mat<float> af(3, 3);
  for (i64 k = 0; k < 9; ++k) af.data()[k] = static_cast<float>(a.data()[k]);
  denseop::syev4(af, df, vf);
  for (i64 i = 1; i <= 3; ++i) EXPECT_EQ(df(i), static_cast<float>(d(i)));
  auto r = run_capture([] {
    Vec<double> e;
    Mat<double> w;
    denseop::syev8(Mat<double>(2, 3), e, w);
  });
  EXPECT_EQ(r.message, runtime::free_line("Program terminated in LAPACK_90 subroutine ", "LA_SYEV") + "\n" +
                           runtime::free_line("Error indicator, INFO = ", -1) + "\n");
}

// ------------------------------------------------------------ repair

TEST(PosDef, RepairsSmallEigenvalues) {
  auto a = mat<double>({{1, 2}, {2, 1}});
  bool changed = false;
  std::string out = capture_stdout([&] { denseop::pos_def(a, "R fixed", 1e-18, &changed); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(out, " R fixed\n");
  for (double v : a.std()) EXPECT_NEAR(v, 1.5, 1e-14);
  auto c = mat<double>({{1, 2}, {2, 1}});
  out = capture_stdout([&] { denseop::pos_def(c, "R fixed", 1e-18, nullptr, true); });
  EXPECT_EQ(out,
            "  eigenvalues\n  -1.0000       3.0000    \n"
            " R fixed\n"
            "  eigenvalues after\n  0.30000E-17   3.0000    \n");

  // Third row and column zero: repaired on the others, which stay exact.
  auto b = mat<double>({{1, 2, 0}, {2, 1, 0}, {0, 0, 0}});
  out = capture_stdout([&] { denseop::pos_def(b, "G fixed", 1e-18, &changed, true); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(out, " G fixed\n");
  expect_zero_row_col(b, 3);
  for (i64 i = 1; i <= 2; ++i)
    for (i64 j = 1; j <= 2; ++j) EXPECT_NEAR(b(i, j), 1.5, 1e-14);
}

TEST(PosDef, LeavesPositiveDefiniteAndZeroMatricesAlone) {
  auto a = mat<double>({{1, 0}, {0, 250}});
  bool changed = true;
  std::string out = capture_stdout([&] { denseop::pos_def(a, "x", 1e-18, &changed, true); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(a, mat<double>({{1, 0}, {0, 250}}));
  EXPECT_EQ(out, "  eigenvalues\n   1.0000       250.00    \n");
  // Smallest eigenvalue equal to the threshold: no repair.
  auto e = mat<double>({{0.5, 0}, {0, 1}});
  out = capture_stdout([&] { denseop::pos_def(e, "x", 0.5, &changed); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(out, "");
  Mat<double> z(3, 3);
  out = capture_stdout([&] { denseop::pos_def(z, "x", 1e-18, &changed, true); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(z, Mat<double>(3, 3));
}

TEST(PosDef, StopsWhenNoRepairIsPossible) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { Mat<double> a; const char* why; };
  const Case cases[] = {
      {mat<double>({{1, 0}, {0, nan}}), "is not a finite number"},
      {mat<double>({{1, inf}, {inf, 1}}), "is not a finite number"},
      {mat<double>({{-1, 0}, {0, -2}}), "no eigenvalue is positive"},
      {mat<double>({{-1, 0, 0}, {0, 0, 0}, {0, 0, -3}}), "no eigenvalue is positive"},
  };
  for (const auto& c : cases) {
    auto a = c.a;
    auto r = run_capture([&] { denseop::pos_def(a, "R  Matrix not positive definite", 1e-18); });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.message.rfind(" R  Matrix not positive definite\n POS_DEF:", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
  }
}

// ------------------------------------------------------------ printing

TEST(Printm, DefaultLayoutRowsAndLines) {
  auto a = mat<double>({{1, 250, 0}, {-1, 1.234e-11, 2.5e4}, {0.1, 9999, 1e4}});
  std::string out = capture_stdout([&] { denseop::printm8(a); });
  EXPECT_EQ(out,
            "   1.000       250.0       0.000    \n"
            "  -1.000      0.1234E-10  0.2500E+05\n"
            "  0.1000       9999.      0.1000E+05\n");
  // The same values in single precision print the same.
  Mat<float> af(3, 3);
  for (i64 k = 0; k < 9; ++k) af.data()[k] = static_cast<float>(a.data()[k]);
  EXPECT_EQ(capture_stdout([&] { denseop::printm4(af); }), out);

  for (i64 n : {10, 12}) {
    Mat<double> b(n, n, 1.0);
    std::string o = capture_stdout([&] { denseop::printm8(b); });
    std::string row(120, ' ');
    for (int k = 0; k < 10; ++k) row.replace(static_cast<std::size_t>(12 * k), 12, "   1.000    ");
    std::string want_row = row + "\n\n" + (n == 12 ? std::string("   1.000       1.000    \n") : "");
    std::string want;
    for (i64 i = 0; i < n; ++i) want += want_row;
    EXPECT_EQ(o, want) << n;
  }
}

TEST(Printm, TextUnitLayoutAndPacked) {
  auto a = mat<double>({{1, 2}, {3, 4}});
  EXPECT_EQ(capture_stdout([&] { denseop::printm8(a, "head", "(2f5.1)", units::unit_stdout); }),
            "head\n  1.0  2.0\n  3.0  4.0\n");
  EXPECT_EQ(capture_stdout([&] { denseop::printm8(a, "head", "(2f5.1)"); }),
            " head\n  1.0  2.0\n  3.0  4.0\n");
  EXPECT_EQ(capture_stdout([&] { denseop::printm8(Mat<double>(), "only"); }), " only\n");
  // A layout is cut after 40 characters: here its closing parenthesis.
  auto r = run_capture([&] { denseop::printm8(a, {}, "(2f5.1" + std::string(40, ' ') + ")"); });
  EXPECT_TRUE(r.stopped);
  // Packed: 6 and 7 elements are both a 3x3 matrix.
  const std::string want = "  1.0  2.0  3.0\n  2.0  4.0  5.0\n  3.0  5.0  6.0\n";
  EXPECT_EQ(capture_stdout([] { denseop::printm8p(Vec<double>{1, 2, 3, 4, 5, 6}, {}, "(3f5.1)"); }), want);
  EXPECT_EQ(capture_stdout([] { denseop::printm4p(Vec<float>{1, 2, 3, 4, 5, 6, 7}, {}, "(3f5.1)"); }), want);
}

// ------------------------------------------------------------ helpers

TEST(Helpers, PositionsPackingAndProducts) {
  EXPECT_EQ(denseop::pos_symm(2, 3, 4), 6);
  EXPECT_EQ(denseop::pos_symm(3, 2, 4), 6);
  EXPECT_EQ(denseop::pos_symm(1, 1, 7), 1);
  EXPECT_EQ(denseop::pos_symm(7, 7, 7), 28);
  EXPECT_EQ(denseop::pos_symm(50000, 50000, 50000), 1250025000LL);

  // Not symmetric: the lower triangle column by column.
  auto a = mat<double>({{1, 9, 9}, {2, 4, 9}, {3, 5, 6}});
  Vec<double> ap(7, -1);
  denseop::packit8(a, ap);
  EXPECT_EQ(ap, (Vec<double>{1, 2, 3, 4, 5, 6, -1}));

  auto k = denseop::kron8(mat<double>({{1, 2}, {3, 4}}), mat<double>({{1, 10, -1}}));
  EXPECT_EQ(k, mat<double>({{1, 2, 10, 20, -1, -2}, {3, 4, 30, 40, -3, -4}}));
  auto k2 = denseop::kron4(mat<float>({{1}, {2}}), mat<float>({{1, 0}, {0, 3}}));
  EXPECT_EQ(k2, mat<float>({{1, 0}, {2, 0}, {0, 3}, {0, 6}}));

  // Packed product against the full product of [[1,2,3],[2,4,5],[3,5,6]].
  auto y = denseop::mat_mul_vec_symm8(Vec<double>{1, 2, 3, 4, 5, 6}, Vec<double>{1, -1, 2});
  EXPECT_EQ(y, (Vec<double>{5, 8, 10}));
  EXPECT_EQ(denseop::mat_mul_vec_symm4(Vec<float>{2}, Vec<float>{3}), (Vec<float>{6}));
  EXPECT_EQ(denseop::mat_mul_vec_symm8(Vec<double>(), Vec<double>()).size(), 0);

  EXPECT_EQ(denseop::eye8(Mat<double>(3, 2)), mat<double>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_TRUE(denseop::eye8(Mat<double>()).empty());
  EXPECT_EQ(denseop::eye4(Mat<float>(1, 1)), mat<float>({{1}}));
  EXPECT_EQ(denseop::diag_mat_vec8(a), (Vec<double>{1, 4, 6}));
  EXPECT_EQ(denseop::diag_vec_mat8(Vec<double>{2, 3}), mat<double>({{2, 0}, {0, 3}}));
  EXPECT_EQ(denseop::diag_vec_mat4(Vec<float>{5}), mat<float>({{5}}));
  EXPECT_EQ(denseop::diag_mat_vec4(mat<float>({{5, 1}, {1, 7}})), (Vec<float>{5, 7}));
}
