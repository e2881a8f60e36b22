// Inverses of the genotyped animals' matrices: every method of
// create_inverse against an exact inverse (fractions) or a long-double
// Gauss-Jordan inverse written in the test support, the generalized
// inverses of singular and indefinite matrices worked by hand, the sweep's
// rank and log-determinant, the refused methods and the inverse check; the
// LU inverse's stop on a singular matrix, in process and in a whole run
// of Sardovel that would otherwise write the inverse and the H-inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "sardovel_fixture.h"
#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "dense_reference.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_steps.h"
#include "sparse/sparseop.h"
#include "frame/machine.h"

namespace {

using sparsem::densem;
using testsupport::g3;
using testsupport::run_capture;

densem matrix(std::initializer_list<std::initializer_list<double>> rows) {
  const i64 n = static_cast<i64>(rows.size());
  densem d;
  sparsem::zero_densem(d, n);
  i64 i = 1;
  for (auto r : rows) {
    i64 j = 1;
    for (double v : r) d.x(i, j++) = v;
    ++i;
  }
  return d;
}

void fresh(i64 ngen) {
  genomic::state().reset();
  genomic::state().ngen = static_cast<int>(ngen);
  sparseop::state().reset();
}

// Inverts by the method, capturing the output; fails the test on a stop.
densem invert(const densem& a, int method, std::string* out = nullptr) {
  fresh(a.n);
  densem inv;
  auto r = run_capture([&] { genomic::create_inverse(a, inv, method); });
  EXPECT_FALSE(r.stopped) << "method " << method << ": " << r.message;
  if (out) *out = r.output;
  return inv;
}

void expect_near(const densem& got, const Mat<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.n, want.rows()) << what;
  for (i64 i = 1; i <= got.n; ++i)
    for (i64 j = 1; j <= got.n; ++j) EXPECT_NEAR(got.x(i, j), want(i, j), tol) << what << " (" << i << "," << j << ")";
}

const int kMethods[] = {1, 2, 3, 4, 5, 8, 9};

}  // namespace

TEST(GenomicInverse, FixtureA22IsTheOneOfThePedigree) {
  const densem a22 = testsupport::fixture_a22();
  const double want[4][4] = {{1, .5, .75, .25}, {.5, 1, .75, .25}, {.75, .75, 1.25, .25}, {.25, .25, .25, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(a22.x(i + 1, j + 1), want[i][j]);
}

TEST(GenomicInverse, EveryMethodGivesTheExactInverseOfA22) {
  testsupport::TempDir dir;  // the sparse package writes its ordering file
  // A22 in quarters, inverted over fractions.
  const auto exact = testsupport::exact_inverse({{4, 2, 3, 1}, {2, 4, 3, 1}, {3, 3, 5, 1}, {1, 1, 1, 4}}, 4);
  EXPECT_EQ(exact[0][0].num, 41);
  EXPECT_EQ(exact[0][0].den, 22);
  Mat<double> want(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) want(i + 1, j + 1) = exact[i][j].value();
  const densem a22 = testsupport::fixture_a22();
  for (int m : kMethods) expect_near(invert(a22, m), want, 1e-12, "A22i method " + std::to_string(m));
}

TEST(GenomicInverse, EveryMethodGivesTheSameInverseOfTunedG) {
  testsupport::TempDir dir;
  const densem g = testsupport::fixture_tuned_g();
  const Mat<double> want = testsupport::gauss_jordan_inverse(g.x);
  for (int m : kMethods) {
    std::string out;
    const densem gi = invert(g, m, &out);
    expect_near(gi, want, 1e-8, "G method " + std::to_string(m));
    // The input stays as it was.
    EXPECT_EQ(g.x(1, 1), testsupport::fixture_tuned_g().x(1, 1));
    if (m == 3) {
      EXPECT_NE(out.find("   rank:  4\n"), std::string::npos) << out;
    }
    if (m == 9) {
      EXPECT_EQ(out.find("rank"), std::string::npos) << out;
    }
    if (m == 3 || m == 9) {
      EXPECT_NE(out.find("    Inverse by ginv2 elapsed time: "), std::string::npos) << out;
    }
    if (m == 8) {
      EXPECT_NE(out.find(" Wexlor inverse\n"), std::string::npos) << out;
      EXPECT_LT(sparseop::state().status, 1);  // no factorization held on return
    }
  }
}

// A singular matrix: the second index is a copy of the first. The
// generalized inverse is the inverse of the rest, with a zero row and
// column; Gauss-Jordan meets the zero pivot after the first sweep.
TEST(GenomicInverse, DependentRowsBecomeZeroInEveryGeneralizedMethod) {
  const densem a = matrix({{1, 1, 0}, {1, 1, 0}, {0, 0, 2}});
  Mat<double> want(3, 3);
  want(1, 1) = 1;
  want(3, 3) = 0.5;
  for (int m : {1, 3, 4, 5, 9}) {
    std::string out;
    expect_near(invert(a, m, &out), want, 1e-14, "method " + std::to_string(m));
    if (m == 5) {
      EXPECT_NE(out.find(" Matrix not positive definite (diagonal=0) in subr invrt\n"), std::string::npos);
    }
    if (m == 3 || m == 4) {
      EXPECT_NE(out.find("   rank:  2\n"), std::string::npos) << out;
    }
  }
}

TEST(GenomicInverse, RankOneMatrixByTheCholeskyAndTheSweep) {
  const densem a = matrix({{4, 2}, {2, 1}});
  Mat<double> want(2, 2);
  want(1, 1) = 0.25;
  std::string out3, out4;
  expect_near(invert(a, 3, &out3), want, 0, "method 3");
  EXPECT_NE(out3.find("   rank:  1\n"), std::string::npos) << out3;
  expect_near(invert(a, 4, &out4), want, 0, "method 4");
  EXPECT_NE(out4.find("\nGeneralised inverse of matrix with order =    2   and rank =    1\n"), std::string::npos)
      << out4;
  EXPECT_NE(out4.find(" 3 elements in matrix\n"), std::string::npos) << out4;
  EXPECT_NE(out4.find(" No. of non-zero elements        = 1\n"), std::string::npos) << out4;
  EXPECT_NE(out4.find("   rank:  1\n"), std::string::npos) << out4;
  // The log-determinant of the pivoted part is ln 4.
  Mat<double> b = a.x;
  int rank = 0;
  double logdet = 0;
  run_capture([&] { genomic::ginvkm(b, 2, rank, logdet, 1e-10); });
  EXPECT_EQ(rank, 1);
  EXPECT_DOUBLE_EQ(logdet, std::log(4.0));
}

TEST(GenomicInverse, NegativeDiagonalStopsTheCholeskyButNotTheSweep) {
  const densem a = matrix({{-2, 0}, {0, 1}});
  fresh(2);
  densem inv;
  auto r = run_capture([&] { genomic::create_inverse(a, inv, 3); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " ginv2: Negative pivot: 1 -2\n");
  for (int m : {9}) {
    auto r9 = run_capture([&] { genomic::create_inverse(a, inv, m); });
    EXPECT_EQ(r9.message, " ginv2: Negative pivot: 1 -2\n");
  }
  std::string out;
  Mat<double> want(2, 2);
  want(1, 1) = -0.5;
  want(2, 2) = 1;
  expect_near(invert(a, 4, &out), want, 0, "method 4");
  EXPECT_NE(out.find(" negative pivot, ignore sign for log det 1 1 -2\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" no. of negative pivots = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" dkmxhf : uneven no. of negative pivots - log determinant not correct !\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" Log determinant                 = " + std::to_string(std::log(2.0)).substr(0, 6)),
            std::string::npos)
      << out;
}

TEST(GenomicInverse, PivotEqualToTheToleranceIsUsedByCholeskyNotBySweep) {
  const densem a = matrix({{1e-10, 0}, {0, 1}});
  Mat<double> chol(2, 2), sweep(2, 2);
  chol(1, 1) = 1e10;
  chol(2, 2) = 1;
  sweep(2, 2) = 1;
  expect_near(invert(a, 3, nullptr), chol, 1e-3, "method 3");
  expect_near(invert(a, 9, nullptr), chol, 1e-3, "method 9");
  std::string out;
  expect_near(invert(a, 4, &out), sweep, 0, "method 4");
  EXPECT_NE(out.find("   rank:  1\n"), std::string::npos) << out;
}

TEST(GenomicInverse, SweepOfOrderOneAndOfZeros) {
  struct Case {
    double v, inv;
    int rank;
    double logdet;
  };
  for (const Case& c : {Case{4, 0.25, 1, std::log(4.0)}, Case{-4, 0, 0, 0}, Case{0, 0, 0, 0}}) {
    Vec<double> h(1, c.v);
    int rank = -1;
    double logdet = -1;
    std::string out = testsupport::capture_stdout([&] { genomic::dkmxhf(h, logdet, 1e-10, rank, 1, 1); });
    EXPECT_EQ(h(1), c.inv) << c.v;
    EXPECT_EQ(rank, c.rank) << c.v;
    EXPECT_DOUBLE_EQ(logdet, c.logdet) << c.v;
    EXPECT_EQ(out, "") << c.v;
  }
  Mat<double> z(3, 3, 0.0);
  int rank = -1;
  double logdet = -1;
  std::string out = testsupport::capture_stdout([&] { genomic::ginvkm(z, 3, rank, logdet, 1e-10); });
  EXPECT_EQ(rank, 0);
  EXPECT_EQ(logdet, 0);
  EXPECT_NE(out.find("Generalised inverse of matrix with order =    3   and rank =    0\n"), std::string::npos);
  for (double v : z.std()) EXPECT_EQ(v, 0);
}

TEST(GenomicInverse, SweepLogDeterminantOfTunedG) {
  const densem g = testsupport::fixture_tuned_g();
  Mat<double> b = g.x;
  int rank = 0;
  double logdet = 0;
  run_capture([&] { genomic::ginvkm(b, 4, rank, logdet, 1e-10); });
  EXPECT_EQ(rank, 4);
  // The determinant as the product of the pivots of a plain elimination.
  Mat<double> w = g.x;
  double det = 1;
  for (int c = 1; c <= 4; ++c) {
    det *= w(c, c);
    for (int r = c + 1; r <= 4; ++r) {
      const double f = w(r, c) / w(c, c);
      for (int k = c; k <= 4; ++k) w(r, k) -= f * w(c, k);
    }
  }
  EXPECT_NEAR(logdet, std::log(det), 1e-12);
  EXPECT_EQ(genomic::ihmssf(2, 3, 4), 6);
  EXPECT_EQ(genomic::ihmssf(3, 2, 4), 6);
  EXPECT_EQ(genomic::ihmssf(4, 4, 4), 10);
  // Positions of a matrix too large for 4-byte products.
  EXPECT_EQ(genomic::ihmssf(70000, 70000, 70000), 70000LL * 70001 / 2);
}

TEST(GenomicInverse, RefusedMethodsStopWithTheirMessages) {
  const densem a = matrix({{2, 0}, {0, 1}});
  struct Case {
    int method, msg;
    const char* message;
    bool wall_line;
  };
  const Case cases[] = {
      {0, 0, " Wrong option Create Inverse", false},
      {10, 1, " Wrong option Create Inverse", true},
      {6, 0, " MKL inverse specified but Not linked with library compile with _MYMKL = .TRUE. ", false},
      {7, 0, " MKL inverse specified but Not linked with library compile with _MYMKL = .TRUE. ", false},
  };
  for (const Case& c : cases) {
    fresh(2);
    genomic::state().msg = c.msg;
    densem inv;
    auto r = run_capture([&] { genomic::create_inverse(a, inv, c.method); });
    EXPECT_TRUE(r.stopped) << c.method;
    EXPECT_EQ(r.message, std::string(c.message) + "\n") << c.method;
    EXPECT_EQ(r.output.find("Wall time") != std::string::npos, c.wall_line) << r.output;
  }
  Mat<double> m(2, 2);
  Vec<double> ev;
  auto e = run_capture([&] { genomic::myeigen(m, ev); });
  EXPECT_EQ(e.message, " MKL Eigenvalue specified but NOT linked with library; compiles with _MYMKL = .TRUE.\n");
  double x[4] = {1, 0, 0, 1};
  auto d = run_capture([&] { genomic::invrt(x, 1, 2, 1e-10); });
  EXPECT_EQ(d.message, " MATRIX DIMENSION IN INVRT LARGER THAN DECLARED\n");
}

// The Gauss-Jordan kernel inverts the leading block of a larger array.
TEST(GenomicInverse, GaussJordanOnTheLeadingBlock) {
  const densem a22 = testsupport::fixture_a22();
  const i64 m = 6;
  std::vector<double> arr(static_cast<std::size_t>(m * 4), -7.0);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i) arr[static_cast<std::size_t>((i - 1) + (j - 1) * m)] = a22.x(i, j);
  genomic::invrt(arr.data(), m, 4, 1e-10);
  const Mat<double> want = testsupport::gauss_jordan_inverse(a22.x);
  for (int j = 1; j <= 4; ++j) {
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(arr[static_cast<std::size_t>((i - 1) + (j - 1) * m)], want(i, j), 1e-13);
    for (int i = 5; i <= 6; ++i) EXPECT_EQ(arr[static_cast<std::size_t>((i - 1) + (j - 1) * m)], -7.0);
  }
}

// A large order goes through the blocked factorization: the panels cross
// a dependent column, which must still vanish from the result.
TEST(GenomicInverse, BlockedCholeskyAcrossPanelsWithADependentColumn) {
  const i64 n = 300;
  Mat<double> b(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) b(i, j) = std::sin(static_cast<double>(i * 7 + j * 3)) + (i == j ? n : 0);
  // a = b b' with column 250 of a a copy of column 20 (row too).
  Mat<double> a(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) {
      double s = 0;
      for (i64 k = 1; k <= n; ++k) s += b(i, k) * b(j, k);
      a(i, j) = s;
    }
  for (i64 i = 1; i <= n; ++i) a(i, 250) = a(i, 20);
  for (i64 j = 1; j <= n; ++j) a(250, j) = a(20, j);
  a(250, 250) = a(20, 20);
  // The reference: the inverse of a without index 250, put back with a
  // zero row and column.
  Mat<double> sub(n - 1, n - 1);
  for (i64 j = 1, jj = 1; j <= n; ++j) {
    if (j == 250) continue;
    for (i64 i = 1, ii = 1; i <= n; ++i) {
      if (i == 250) continue;
      sub(ii++, jj) = a(i, j);
    }
    ++jj;
  }
  const Mat<double> si = testsupport::gauss_jordan_inverse(sub);
  denseop::state().panel = 64;
  Mat<double> g = a;
  int rank = 0;
  run_capture([&] { genomic::ginv2(g, n, 1e-6, rank); });
  denseop::state().reset();
  EXPECT_EQ(rank, n - 1);
  double worst = 0, scale = 0;
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) {
      if (i == 250 || j == 250) {
        EXPECT_EQ(g(i, j), 0.0) << i << " " << j;
        continue;
      }
      const i64 ii = i < 250 ? i : i - 1, jj = j < 250 ? j : j - 1;
      worst = std::max(worst, std::fabs(g(i, j) - si(ii, jj)));
      scale = std::max(scale, std::fabs(si(ii, jj)));
    }
  EXPECT_LT(worst, 1e-10 * scale);
}

namespace {

// Z of n animals and m markers coded 0, 1, 2 (seeded).
Mat<double> few_snp_z(i64 n, i64 m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> code(0, 2);
  Mat<double> z(n, m);
  for (double& v : z.std()) v = code(gen);
  return z;
}

// G = Z Z'/m of few_snp_z, plus d on the diagonal: of rank m when d = 0
// and m < n (exact in binary when m is a power of 2).
densem few_snp_g(i64 n, i64 m, double d, unsigned seed) {
  const Mat<double> z = few_snp_z(n, m, seed);
  densem g;
  sparsem::zero_densem(g, n);
  const int ni = static_cast<int>(n), mi = static_cast<int>(m);
  denseop::blas::gemm("N", "T", ni, ni, mi, 1.0 / static_cast<double>(m), z.data(), ni, z.data(), ni, 0.0,
                      g.x.data(), ni);
  for (i64 i = 1; i <= n; ++i) g.x(i, i) += d;
  return g;
}

// The inverse by a method on the given number of threads, with tiles of
// 64 so that an order of 300 is worked in many; the rank line when the
// method prints one.
densem invert_on(const densem& a, int method, int threads, std::string* out = nullptr) {
  denseop::state().reset();
  tiled::state().tile = 64;
  tiled::state().threaded_from = 0;
  machine::state().threads = threads;
  densem inv = invert(a, method, out);
  machine::state().threads = 0;
  tiled::state().reset();
  return inv;
}

// max |A(I,I) X(I,I) - I| over the indices I whose row of X is not zero.
double identity_error(const densem& a, const densem& x) {
  std::vector<i64> idx;
  for (i64 i = 1; i <= a.n; ++i)
    if (x.x(i, i) != 0) idx.push_back(i);
  const i64 k = static_cast<i64>(idx.size());
  Mat<double> ai(k, k), xi(k, k), p(k, k);
  for (i64 j = 0; j < k; ++j)
    for (i64 i = 0; i < k; ++i) {
      ai(i + 1, j + 1) = a.x(idx[i], idx[j]);
      xi(i + 1, j + 1) = x.x(idx[i], idx[j]);
    }
  const int ki = static_cast<int>(k);
  denseop::blas::gemm("N", "N", ki, ki, ki, 1.0, ai.data(), ki, xi.data(), ki, 0.0, p.data(), ki);
  double worst = 0;
  for (i64 j = 1; j <= k; ++j)
    for (i64 i = 1; i <= k; ++i) worst = std::max(worst, std::fabs(p(i, j) - (i == j ? 1.0 : 0.0)));
  return worst;
}

}  // namespace

// G of order 300 by methods 3 and 9 on 1, 2, 3 and 8 threads: the same
// inverse bit for bit, positive definite (500 markers, rank 300) or of
// rank 40 (40 markers). The inverse times G is the identity on the
// independent rows, the zero rows are the dependent ones, and ginv2 on the
// caller's only copy gives the same bits as create_inverse on a copy.
TEST(GenomicInverse, CholeskyInverseIsTheSameOnAnyNumberOfThreads) {
  struct Case {
    int markers;
    double noise;
    std::uint64_t seed;
    int rank;
    double identity;  // bound on the error of the inverse times G
  };
  for (const Case& c : {Case{500, 0.05, 7, 300, 1e-9}, Case{40, 0.0, 11, 40, 1e-8}}) {
    const densem g = few_snp_g(300, c.markers, c.noise, c.seed);
    const std::string rank_line = "   rank:  " + std::to_string(c.rank) + "\n";
    for (int m : {3, 9}) {
      std::string out_one;
      const densem one = invert_on(g, m, 1, &out_one);
      ASSERT_EQ(one.n, 300);
      for (int threads : {2, 3, 8}) {
        std::string out;
        const densem many = invert_on(g, m, threads, &out);
        EXPECT_EQ(many.x, one.x) << m << " " << threads;
        if (m == 3) {
          EXPECT_NE(out.find(rank_line), std::string::npos) << out;
        }
      }
      i64 independent = 0;
      for (i64 i = 1; i <= 300; ++i) independent += one.x(i, i) != 0;
      EXPECT_EQ(independent, c.rank) << m;
      EXPECT_LT(identity_error(g, one), c.identity) << m;
      if (m == 3) {
        EXPECT_NE(out_one.find(rank_line), std::string::npos) << out_one;
      }
    }
    tiled::state().tile = 64;
    tiled::state().threaded_from = 0;
    machine::state().threads = 8;
    Mat<double> a = g.x;
    int rank = 0;
    run_capture([&] { genomic::ginv2(a, 300, 1e-10, rank); });
    machine::state().threads = 0;
    tiled::state().reset();
    EXPECT_EQ(rank, c.rank);
    EXPECT_EQ(a, invert_on(g, 3, 1).x);
  }
}

// A negative pivot inside a large matrix (row 250 twice row 10 off the
// diagonal, its diagonal 4 g(10,10) - 0.5) stops with the same row and
// pivot on one thread and on eight.
TEST(GenomicInverse, NegativePivotStopsTheSameOnAnyNumberOfThreads) {
  densem g = few_snp_g(300, 500, 0.05, 13);
  for (i64 i = 1; i <= 300; ++i) g.x(i, 250) = g.x(250, i) = 2 * g.x(i, 10);
  g.x(250, 250) = 4 * g.x(10, 10) - 0.5;
  std::string messages[2];
  for (int k : {0, 1}) {
    denseop::state().reset();
    tiled::state().tile = 64;
    tiled::state().threaded_from = 0;
    machine::state().threads = k ? 8 : 1;
    fresh(300);
    densem inv;
    auto r = run_capture([&] { genomic::create_inverse(g, inv, 9); });
    EXPECT_TRUE(r.stopped);
    messages[k] = r.message;
  }
  machine::state().threads = 0;
  tiled::state().reset();
  EXPECT_EQ(messages[0].rfind(" ginv2: Negative pivot: 250 -0.", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], messages[0]);
}

TEST(GenomicInverse, CheckOfAnInverse) {
  // The generalized inverse of the rank-1 matrix times the matrix is
  // (1, 0.5; 0, 0): every line of the report is exact.
  const densem a = matrix({{4, 2}, {2, 1}});
  const densem ai = matrix({{0.25, 0}, {0, 0}});
  genomic::matrix_option op;
  op.description = "Inv. Genomic Matrix";
  const std::string out = testsupport::capture_stdout([&] { genomic::testinverse(a, ai, op); });
  EXPECT_EQ(out,
            " Check Inverse as Xinv*X=I of Inv. Genomic Matrix\n"
            "              maxval:   1.000    \n"
            "              minval:  0.0000E+00\n"
            "               trace:   1.000    \n"
            "    sum off-diagonal:  0.5000    \n"
            "  max[abs(Xinv*X-I)]:   1.000    \n");
  // An exact inverse: trace the order, off-diagonal sum near 0.
  const densem a22 = testsupport::fixture_a22();
  const densem a22i = invert(a22, 9);
  const std::string o2 = testsupport::capture_stdout([&] { genomic::testinverse(a22, a22i, op); });
  EXPECT_NE(o2.find("               trace:   4.000    \n"), std::string::npos) << o2;
  EXPECT_NE(o2.find("              maxval:   1.000    \n"), std::string::npos) << o2;
}

// ---------------------------------------------------------------- the LU inverse of a singular matrix

// Method 2 takes a pivot of U at or below max("tol_ginv", n eps) times the
// largest as zero and stops with the LAPACK lines, INFO being the first
// such pivot, then the order, that pivot, the bound and the number of
// pivots above it. The pivots here are powers of 2:
// 2^-32 is above the bound of a tolerance of 2^-34, not above that of
// 2^-30 (9.31e-10).
TEST(GenomicInverse, LuInverseStopsOnAPivotAtOrBelowTheBound) {
  const double e30 = std::ldexp(1.0, -30), e32 = std::ldexp(1.0, -32), e34 = std::ldexp(1.0, -34);
  struct Case {
    const char* what;
    densem a;
    double tol;
    std::string message;  // empty: inverted
  };
  const Case cases[] = {
      {"above the bound", matrix({{1, 0}, {0, e32}}), e34, ""},
      {"at or below the bound", matrix({{1, 0}, {0, e32}}), e30,
       " Program terminated in LAPACK_90 subroutine  LA_GESV\n Error indicator, INFO =  2\n"
       " order 2: pivot 2 of U at or below 9.31e-10, 1 pivot above it\n"},
      {"an exact zero, the pivots after it counted", matrix({{2, 2, 0}, {2, 2, 0}, {0, 0, 1}}), 1e-10,
       " Program terminated in LAPACK_90 subroutine  LA_GESV\n Error indicator, INFO =  2\n"
       " order 3: pivot 2 of U at or below 2e-10, 2 pivots above it\n"},
  };
  for (const Case& c : cases) {
    fresh(c.a.n);
    genomic::state().tol_ginv = c.tol;
    densem inv;
    auto r = run_capture([&] { genomic::create_inverse(c.a, inv, 2); });
    if (!c.message.empty()) {
      ASSERT_TRUE(r.stopped) << c.what;
      EXPECT_EQ(r.message, c.message) << c.what;
      continue;
    }
    ASSERT_FALSE(r.stopped) << c.what << ": " << r.message;
    Mat<double> want(2, 2);
    want(1, 1) = 1;
    want(2, 2) = 1 / e32;
    expect_near(inv, want, 0, c.what);
  }
}

namespace {

// Genotype tables of the six animals of the pedigree (in its order) whose
// G without blend or tuning is of lower rank than 6: three SNPs; eight
// SNPs, ANIM3 and ANIM4 alike; and three SNPs whose G gave LU an exact
// zero pivot. Before the bound, method 2 wrote an "inverse" of the first
// two with elements near 1e16 and a "Hinv.txt" of asterisks.
const std::vector<std::vector<std::string>> kSingularTables = {
    {"011", "222", "112", "021", "110", "002"},
    {"01211211", "02022210", "00211020", "00211020", "22001000", "12000020"},
    {"202", "010", "120", "012", "011", "102"},
};

// Files a run writes after the G-inverse, planted beforehand.
const char* const kLaterFiles[] = {"Gi", "GimA22i", "Hinv.txt"};

testsupport::ProgramRun run_lu_inverse(const std::vector<std::string>& codes, const std::string& options) {
  testsupport::write_six_genotyped(codes);
  for (const char* f : kLaterFiles) testsupport::write_file(f, std::string("earlier ") + f + "\n");
  return testsupport::run_sardovel(SDIST_BINARY_DIR "/Sardovel/Sardovel",
                                   "OPTION SaveG\nOPTION SaveGInverse\nOPTION SaveGmA22Inverse\nOPTION saveHinv\n"
                                   "OPTION saveAscii\nOPTION no_quality_control\nOPTION thrStopCorAG -1.0\n"
                                   "OPTION whichGi 2\n" +
                                       options);
}

}  // namespace

// The raw G of each table stops the run at the G-inverse with exit status
// 1, naming the first zero pivot (worked exactly from the centred codes); the files planted under the names of the
// G-inverse, GimA22i and the H-inverse stay as they were. The blended G of
// the same genotypes is inverted and all three are written.
TEST(GenomicInverseProgram, LuInverseOfASingularGStopsBeforeAnyInverseFile) {
  for (const auto& codes : kSingularTables) {
    const std::string what = codes[0] + "...";
    const int rank = testsupport::raw_g_rank(codes);
    ASSERT_LT(rank, 6) << what;
    testsupport::TempDir dir;
    const testsupport::ProgramRun r = run_lu_inverse(codes, "OPTION AlphaBeta 1.0 0.0\nOPTION tunedG 0\n");
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    const std::vector<std::string> l = testsupport::lines_of(r.out);
    ASSERT_GE(l.size(), 3u) << r.out;
    EXPECT_EQ(l[l.size() - 3], " Program terminated in LAPACK_90 subroutine  LA_GESV") << what;
    EXPECT_EQ(l[l.size() - 2], " Error indicator, INFO =  " + std::to_string(testsupport::raw_g_first_dependent(codes)))
        << what;
    const int first = testsupport::raw_g_first_dependent(codes);
    const std::string detail = " order 6: pivot " + std::to_string(first) + " of U at or below ";
    EXPECT_EQ(l.back().substr(0, detail.size()), detail) << what;
    // The pivots before the first zero one are above the bound; U has the
    // rank of G, so no more than that can be.
    const std::size_t comma = l.back().find(", ");
    ASSERT_NE(comma, std::string::npos) << l.back();
    const int above = std::stoi(l.back().substr(comma + 2));
    EXPECT_GE(above, first - 1) << what;
    EXPECT_LE(above, rank) << what;
    EXPECT_EQ(l.back().substr(l.back().size() - 9), " above it") << what;
    for (const char* f : kLaterFiles) EXPECT_EQ(testsupport::read_file(f), std::string("earlier ") + f + "\n") << what;
    EXPECT_NE(r.out.find(" Saving G in file: \"G\""), std::string::npos) << what;

    const testsupport::ProgramRun blended = run_lu_inverse(codes, "");
    ASSERT_EQ(blended.status, 0) << what << "\n" << blended.out;
    for (const char* f : kLaterFiles) {
      const std::string text = testsupport::read_file(f);
      EXPECT_NE(text, std::string("earlier ") + f + "\n") << what << " " << f;
      EXPECT_EQ(text.find('*'), std::string::npos) << what << " " << f;
    }
  }
}

// ---------------------------------------------------------------- pivots accepted near the bound

namespace {

// A random positive-definite matrix of order n (diagonal 2 + |row sum| of
// small off-diagonals), except that the row and column of each listed
// column c (from 1) are zero but for the diagonal p: the factorization
// meets exactly p as the pivot of c.
densem with_pivots(i64 n, const std::vector<std::pair<i64, double>>& pivots) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  densem d;
  sparsem::zero_densem(d, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = j + 1; i <= n; ++i) d.x(i, j) = d.x(j, i) = u(gen);
  for (i64 i = 1; i <= n; ++i) d.x(i, i) = 2 + 0.01 * static_cast<double>(n);
  for (const auto& [c, p] : pivots) {
    for (i64 k = 1; k <= n; ++k) d.x(c, k) = d.x(k, c) = 0;
    d.x(c, c) = p;
  }
  return d;
}

}  // namespace

// Methods 1, 3, 5 and 9 keep their bound (a pivot below it is dependent,
// one at it or above is taken) and print one line when they take pivots
// below 100 times it: the smallest, its column, the bound and how many.
// Pivots of powers of 2 lie exactly where each case says (their rows and
// columns are zero off the diagonal, so Gauss-Jordan meets them as they
// stand too); order 1000 runs the factorization in tiles, with the near
// pivots in different tiles, order 50 in one panel (Gauss-Jordan, which
// has no tiles, takes only these). Method 1's bound is the dense algebra's
// 1e-10, which "tol_ginv" does not reach.
TEST(GenomicInverse, PivotsAcceptedNearTheBoundAreReported) {
  const double tol = std::ldexp(1.0, -34);  // 5.82e-11; 100 tol = 5.82e-9
  const double near = std::ldexp(1.0, -28), far = std::ldexp(1.0, -27), below = std::ldexp(1.0, -35);
  struct Case {
    const char* what;
    i64 n;
    std::vector<std::pair<i64, double>> pivots;
    i64 count, column;  // count 0: no line
    double pivot;
  };
  const Case cases[] = {
      {"one near pivot", 50, {{20, near}}, 1, 20, near},
      {"above 100 times the bound", 50, {{20, far}}, 0, 0, 0},
      {"below the bound: dependent, not reported", 50, {{20, below}}, 0, 0, 0},
      {"the smallest of two, tiles", 1000, {{900, near}, {100, near / 2}, {500, far}}, 2, 100, near / 2},
      {"ties go to the first column, tiles", 1000, {{700, near}, {450, near}}, 2, 450, near},
  };
  for (const Case& c : cases) {
    const densem a = with_pivots(c.n, c.pivots);
    for (int method : {1, 3, 5, 9}) {
      if (method == 5 && c.n > 50) continue;
      const std::string what = std::string(c.what) + ", method " + std::to_string(method);
      fresh(a.n);
      genomic::state().tol_ginv = tol;
      densem inv;
      const auto r = run_capture([&] { genomic::create_inverse(a, inv, method); });
      ASSERT_FALSE(r.stopped) << what << ": " << r.message;
      const bool one = method == 1;
      const double bound = one ? 1e-10 : tol;
      // Method 1's own bound puts 2^-28 and 2^-27 both within 100 times it.
      i64 count = c.count, column = c.column;
      double pivot = c.pivot;
      if (one) {
        count = 0;
        column = 0;
        for (const auto& [col, p] : c.pivots)
          if (p >= bound && p < 100 * bound) {
            ++count;
            if (column == 0 || p < pivot || (p == pivot && col < column)) {
              column = col;
              pivot = p;
            }
          }
      }
      const std::string head = std::string(" ") + (one ? "finvcs8" : method == 5 ? "invrt" : "ginv2") + ": pivot ";
      const std::size_t at = r.output.find(head);
      if (count == 0) {
        EXPECT_EQ(at, std::string::npos) << what << "\n" << r.output;
      } else {
        ASSERT_NE(at, std::string::npos) << what << "\n" << r.output;
        const std::string want = head + g3(pivot) + " of column " + std::to_string(column) + " is accepted within 100 times " +
                                 (one ? "its bound " : "tol_ginv ") + g3(bound) + " (" + std::to_string(count) +
                                 (count == 1 ? " such pivot)" : " such pivots)");
        EXPECT_EQ(r.output.substr(at, want.size()), want) << what;
        EXPECT_NE(r.output.find("use method 4 (pivot search)", at), std::string::npos) << what;
      }
      // The rule itself is unchanged: the near pivot is inverted, the one
      // below the bound gives a zero row and column.
      for (const auto& [col, p] : c.pivots) {
        const bool dependent = p < bound;
        if (dependent)
          EXPECT_EQ(inv.x(col, col), 0.0) << what << " column " << col;
        else
          EXPECT_NEAR(inv.x(col, col), 1 / p, 1e-14 / p) << what << " column " << col;
      }
    }
  }
}

// ---------------------------------------------------------------- Gauss-Jordan on a G of lower rank

namespace {

// The animals whose row of Z is independent of the rows before it, in
// exact arithmetic: greedy elimination of the integer codes modulo the
// prime 2^31 - 1 (a row of small integers that depends on others modulo
// such a prime does so over the rationals but for a vanishing chance).
// Row i of G = Z Z'/m depends on the rows before it exactly when row i of
// Z does, so these are the indices whose pivot is not zero in exact
// arithmetic, in the diagonal order of Cholesky and Gauss-Jordan alike.
std::vector<i64> independent_rows(const Mat<double>& z) {
  const std::uint64_t p = 2147483647;
  auto inverse = [p](std::uint64_t a) {
    std::uint64_t r = 1, e = p - 2;
    for (; e; e >>= 1, a = a * a % p)
      if (e & 1) r = r * a % p;
    return r;
  };
  const i64 m = z.cols();
  std::vector<std::vector<std::uint64_t>> basis;  // each 1 at its lead, 0 at the leads before
  std::vector<i64> lead, rows;
  for (i64 i = 1; i <= z.rows(); ++i) {
    std::vector<std::uint64_t> r(static_cast<std::size_t>(m));
    for (i64 j = 0; j < m; ++j) r[static_cast<std::size_t>(j)] = static_cast<std::uint64_t>(z(i, j + 1));
    for (std::size_t b = 0; b < basis.size(); ++b) {
      const std::uint64_t c = r[static_cast<std::size_t>(lead[b])];
      if (c == 0) continue;
      for (i64 j = 0; j < m; ++j)
        r[static_cast<std::size_t>(j)] = (r[static_cast<std::size_t>(j)] + (p - c) * basis[b][static_cast<std::size_t>(j)]) % p;
    }
    i64 k = 0;
    while (k < m && r[static_cast<std::size_t>(k)] == 0) ++k;
    if (k == m) continue;
    const std::uint64_t q = inverse(r[static_cast<std::size_t>(k)]);
    for (auto& v : r) v = v * q % p;
    basis.push_back(std::move(r));
    lead.push_back(k);
    rows.push_back(i);
  }
  return rows;
}

// The generalized inverse with the rows and columns of idx independent:
// the inverse of a(idx, idx) (long double Gauss-Jordan with row pivoting),
// zero elsewhere.
Mat<double> inverse_on(const Mat<double>& a, const std::vector<i64>& idx) {
  const i64 k = static_cast<i64>(idx.size());
  Mat<double> sub(k, k);
  for (i64 j = 0; j < k; ++j)
    for (i64 i = 0; i < k; ++i) sub(i + 1, j + 1) = a(idx[i], idx[j]);
  const Mat<double> si = testsupport::gauss_jordan_inverse(sub);
  Mat<double> r(a.rows(), a.rows());
  for (i64 j = 0; j < k; ++j)
    for (i64 i = 0; i < k; ++i) r(idx[i], idx[j]) = si(i + 1, j + 1);
  return r;
}

// The inverse by LAPACK's Cholesky (dpotrf, dpotri), both triangles.
Mat<double> lapack_inverse(const Mat<double>& a) {
  Mat<double> r = a;
  const int n = static_cast<int>(a.rows());
  EXPECT_EQ(denseop::blas::potrf("L", n, r.data(), n), 0);
  EXPECT_EQ(denseop::blas::potri("L", n, r.data(), n), 0);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i < j; ++i) r(i, j) = r(j, i);
  return r;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t k = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
  return k;
}

}  // namespace

// Method 5 on G = Z Z'/m of fewer markers m (a power of 2, so G is exact)
// than animals n, and on the same G made regular. The pivot of each row
// that depends on those before is what rounding leaves (some 1e-14 here)
// or, where a case adds delta to the diagonal of one such row, delta
// itself: 2^-42 lies below the former bound 1e-12 and tol_ginv, 2^-37
// (7.3e-12) between them, where the former bound took it as a pivot and
// put some 1e11 into the inverse; 2^-32 (2.3e-10) lies above tol_ginv and
// is taken, with the near-bound line; a negative delta alike. The
// reference is the inverse of G on the rows independent in exact
// arithmetic (found on the integer codes, and delta's row when taken),
// zero elsewhere; a regular G's is LAPACK's Cholesky inverse, and the
// former bound gives it the same bits.
TEST(GenomicInverse, GaussJordanFindsDependentRowsAsTheCholeskyMethods) {
  const double below = std::ldexp(1.0, -42), between = std::ldexp(1.0, -37), above = std::ldexp(1.0, -32);
  struct Case {
    const char* what;
    i64 n, m;
    unsigned seed;
    double d;      // added to every diagonal element: regular when > 0
    double delta;  // added to the diagonal of the fourth dependent row
    bool taken;    // that row is independent by the rule
    double rel;    // bound on the error relative to the largest element
  };
  const Case cases[] = {
      {"rank 8 of 30", 30, 8, 5, 0, 0, false, 1e-10},
      {"a dependent pivot below both bounds", 30, 8, 5, 0, below, false, 1e-10},
      {"a dependent pivot between 1e-12 and tol_ginv", 30, 8, 5, 0, between, false, 1e-10},
      {"a negative one between them", 30, 8, 5, 0, -between, false, 1e-10},
      {"a pivot just above tol_ginv", 30, 8, 5, 0, above, true, 1e-3},
      {"a negative one just above", 30, 8, 5, 0, -above, true, 1e-3},
      {"rank 8 of 30 plus 1e-5 I", 30, 8, 5, 1e-5, 0, true, 1e-9},
      {"rank 8 of 30 plus 0.05 I", 30, 8, 5, 0.05, 0, true, 1e-12},
      {"rank 128 of 1100", 1100, 128, 9, 0, 0, false, 1e-9},
  };
  for (const Case& c : cases) {
    densem g = few_snp_g(c.n, c.m, c.d, c.seed);
    std::vector<i64> idx = independent_rows(few_snp_z(c.n, c.m, c.seed));
    ASSERT_EQ(static_cast<i64>(idx.size()), c.m) << c.what;
    i64 bumped = 0;
    if (c.delta != 0) {
      for (i64 i = 1, seen = 0; i <= c.n && bumped == 0; ++i)
        if (!std::binary_search(idx.begin(), idx.end(), i) && ++seen == 4) bumped = i;
      g.x(bumped, bumped) += c.delta;
      if (c.taken) idx.insert(std::upper_bound(idx.begin(), idx.end(), bumped), bumped);
    }
    const bool regular = c.d > 0;
    const Mat<double> want = regular ? lapack_inverse(g.x) : inverse_on(g.x, idx);
    std::string out;
    const densem gi = invert(g, 5, &out);
    double scale = 0, worst = 0, largest = 0;
    i64 not_zero = 0;  // elements of dependent rows and columns that are not 0 to the bit
    for (i64 j = 1; j <= c.n; ++j)
      for (i64 i = 1; i <= c.n; ++i) {
        scale = std::max(scale, std::fabs(want(i, j)));
        largest = std::max(largest, std::fabs(gi.x(i, j)));
        worst = std::max(worst, std::fabs(gi.x(i, j) - want(i, j)));
        not_zero += want(i, j) == 0 && gi.x(i, j) != 0;
      }
    EXPECT_EQ(not_zero, 0) << c.what;
    EXPECT_LE(worst, c.rel * scale) << c.what << ": largest " << scale << ", got " << largest;
    const std::size_t rank = regular ? static_cast<std::size_t>(c.n) : idx.size();
    EXPECT_EQ(count_of(out, " Matrix not positive definite (diagonal=0) in subr invrt\n"),
              static_cast<std::size_t>(c.n) - rank)
        << c.what;
    const std::size_t at = out.find(" invrt: pivot ");
    if (c.delta != 0 && c.taken) {
      ASSERT_NE(at, std::string::npos) << c.what << "\n" << out;
      EXPECT_EQ(out.substr(at, out.find('\n', at) - at).rfind(
                    " invrt: pivot " + g3(c.delta) + " of column " + std::to_string(bumped) +
                        " is accepted within 100 times tol_ginv 1e-10 (1 such pivot): ",
                    0),
                0u)
          << c.what << "\n" << out.substr(at, 200);
    } else {
      EXPECT_EQ(at, std::string::npos) << c.what << "\n" << out.substr(at == std::string::npos ? 0 : at, 200);
    }
    if (regular) {
      // The former bound 1e-12 changes nothing for a regular G.
      Mat<double> former = g.x;
      testsupport::capture_stdout([&] { EXPECT_EQ(genomic::invrt(former.data(), c.n, c.n, 1e-12), c.n); });
      EXPECT_EQ(former, gi.x) << c.what;
    }
  }
}
