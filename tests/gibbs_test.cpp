// Equation helpers of the sampler and the small generalized inverse. The
// expected numbers are worked by hand on matrices of two and three levels;
// the generalized inverse of a positive definite matrix is compared with
// the dense Cholesky inverse and with the identity its product gives.
#include "sampler/gibbs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "dense/denseop.h"
#include "frame/runtime.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/ginv.h"
#include "sparse/sparsem.h"

using testsupport::capture_stdout;
using testsupport::run_capture;

namespace {

class Gibbs : public ::testing::Test {
 protected:
  void SetUp() override {
    gibbs::state().reset();
    sparsem::state().reset();
  }
  void TearDown() override { gibbs::state().reset(); }
};

// Upper-stored hash matrix of dimension n from (i, j, value) entries.
sparsem::sparse_hashm hash_of(i64 n, std::initializer_list<std::tuple<int, int, double>> el) {
  sparsem::sparse_hashm h;
  sparsem::zero_sparse_hashm(h, n);
  for (auto [i, j, v] : el) sparsem::add_sparse_hashm(v, i, j, h);
  return h;
}

Vec<double> iota(i64 n, double start) {
  Vec<double> v(n);
  for (i64 k = 1; k <= n; ++k) v(k) = start + static_cast<double>(k);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- conversion

TEST_F(Gibbs, ConvertHoldsBothTrianglesDiagonalFirst) {
  auto h = hash_of(3, {{1, 3, 5.0}, {2, 2, 7.0}, {1, 1, 2.0}});
  sparsem::sparse_ija x;
  x.n = 9;  // whatever it held before goes
  gibbs::convert_hash_ija_full(x, h);
  ASSERT_EQ(x.n, 3);
  // Row 1: diagonal 2, then (1,3)=5; row 2: diagonal 7; row 3: diagonal 0
  // (absent), then (3,1)=5.
  EXPECT_EQ(x.nel, 5);
  EXPECT_EQ(x.ja(x.ia(1)), 1);
  EXPECT_EQ(x.a(x.ia(1)), 2.0);
  EXPECT_EQ(x.ia(3) - x.ia(2), 1);
  EXPECT_EQ(x.ja(x.ia(3)), 3);
  EXPECT_EQ(x.a(x.ia(3)), 0.0);
  EXPECT_EQ(x.ja(x.ia(3) + 1), 1);
  EXPECT_EQ(x.a(x.ia(3) + 1), 5.0);
}

// ---------------------------------------------------------------- level adjustment

TEST_F(Gibbs, AdjustWithOffsetsReadsTheShiftedRowAndLevel) {
  // xx of 3 levels with one element at (2, 3) = 2 (and (3, 2) mirrored).
  sparsem::sparse_ija xx;
  gibbs::convert_hash_ija_full(xx, hash_of(3, {{2, 3, 2.0}}));
  Mat<double> v(2, 2);
  v(1, 1) = 1; v(1, 2) = 2; v(2, 1) = 3; v(2, 2) = 4;
  Vec<double> sol = iota(46, 0.0);  // sol(k) = k
  sol(45) = 5;
  sol(46) = 7;
  Vec<double> rhs(46, 0.0);
  rhs(23) = 100;
  rhs(24) = 200;
  Vec<double> before = rhs;
  // q = 10, r = 20, level i = 12: row 2, column 3 -> level 23 (equations
  // 45, 46). v * (5, 7) = (19, 43); rhs(23..24) -= 2 * (19, 43).
  gibbs::adjust_rhs_block_nd(12, xx, v, rhs, sol, 10, 20);
  EXPECT_EQ(rhs(23), 62.0);
  EXPECT_EQ(rhs(24), 114.0);
  for (i64 k = 1; k <= 46; ++k)
    if (k != 23 && k != 24) {
      EXPECT_EQ(rhs(k), before(k)) << k;
    }
}

TEST_F(Gibbs, AdjustLeavesEverythingWhenOffsetReachesTheLevelOrTheRowIsEmpty) {
  sparsem::sparse_ija xx;
  gibbs::convert_hash_ija_full(xx, hash_of(3, {{1, 1, 4.0}, {1, 2, 1.0}}));
  Mat<double> v(1, 1, 1.0);
  Vec<double> sol = iota(3, 0.0), rhs(3, 9.0);
  gibbs::adjust_rhs_block_nd(2, xx, v, rhs, sol, 2, 0);  // q >= i
  gibbs::adjust_rhs_block_nd(3, xx, v, rhs, sol, 0, 0);  // row 3: only a zero diagonal
  for (i64 k = 1; k <= 3; ++k) EXPECT_EQ(rhs(k), 9.0);
  // Row 1 with v = 1: rhs(1) -= 4 * 1 + 1 * 2.
  gibbs::adjust_rhs_block_nd(1, xx, v, rhs, sol, 0, 0);
  EXPECT_EQ(rhs(1), 3.0);
}

TEST_F(Gibbs, UnitDiagonalRowTakesAwayTheLevelsOwnSolutions) {
  sparsem::sparse_ija xx;
  gibbs::convert_hash_ija_full(xx, hash_of(2, {{1, 1, 1.0}, {2, 2, 1.0}, {1, 2, 0.0}}));
  Mat<double> v(2, 2, 0.0);
  v(1, 1) = v(2, 2) = 1;
  Vec<double> sol{3, 4, 5, 6}, rhs{10, 10, 10, 10};
  gibbs::adjust_rhs_block_nd(2, xx, v, rhs, sol, 0, 0);
  EXPECT_EQ(rhs(3), 5.0);
  EXPECT_EQ(rhs(4), 4.0);
  EXPECT_EQ(rhs(1), 10.0);
}

TEST_F(Gibbs, AdjustWithDiagonalCollectsOnlyTheOwnLevel) {
  // [[2, 1], [1, 3]], one trait, v = 2, sol = (1, 10).
  sparsem::sparse_ija xx;
  gibbs::convert_hash_ija_full(xx, hash_of(2, {{1, 1, 2.0}, {1, 2, 1.0}, {2, 2, 3.0}}));
  Mat<double> v(1, 1, 2.0), diag(1, 1, 0.5);
  Vec<double> sol{1, 10}, rhs{0, 0};
  gibbs::adjust_rhs_block(1, xx, v, rhs, sol, diag, 0, 0);
  // rhs(1) -= 2*2*1 + 1*2*10; diag += 2*2.
  EXPECT_EQ(rhs(1), -24.0);
  EXPECT_EQ(diag(1, 1), 4.5);
  EXPECT_EQ(rhs(2), 0.0);
}

TEST_F(Gibbs, AdjustRefusesOffsetsAndBlocksThatDoNotFit) {
  sparsem::sparse_ija xx;
  gibbs::convert_hash_ija_full(xx, hash_of(3, {{1, 3, 1.0}}));
  Mat<double> v(2, 2, 1.0), d3(3, 3);
  Vec<double> sol(6), rhs(6);
  struct Case {
    const char* what;
    std::function<void()> f;
    std::string message;
  };
  const std::string big = " ADJUST_RHS_BLOCK: matrix with offsets too large\n";
  Case cases[] = {
      {"solutions shorter than dimension + r", [&] { gibbs::adjust_rhs_block_nd(1, xx, v, rhs, sol, 0, 4); }, big},
      {"solutions shorter than dimension + q", [&] { gibbs::adjust_rhs_block_nd(5, xx, v, rhs, sol, 4, 0); }, big},
      // Passes the coarse test but column 3 + 1 is level 4: equations 7, 8.
      {"a column level beyond the solutions", [&] { gibbs::adjust_rhs_block_nd(1, xx, v, rhs, sol, 0, 1); }, big},
      {"diagonal of another order", [&] { gibbs::adjust_rhs_block(1, xx, v, rhs, sol, d3, 0, 0); },
       " ADJUST_RHS_BLOCK: v and diag have different dimensions\n"},
  };
  for (const Case& c : cases) {
    auto r = run_capture(c.f);
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

// ---------------------------------------------------------------- block solver

TEST_F(Gibbs, SolveAndUpdateOneBlock) {
  // Upper-stored [[4,1,0],[1,3,1],[0,1,2]].
  sparsem::sparse_ija xx;
  sparsem::convert_hash_ija(xx, hash_of(3, {{1, 1, 4.0}, {1, 2, 1.0}, {2, 2, 3.0}, {2, 3, 1.0}, {3, 3, 2.0}}));
  Mat<double> diag(2, 2, 99.0);
  Vec<double> rhs{5, 6, 8}, sol{0, 0, 2};
  // Block 1..2: rhs(2) -= 1 * sol(3) = 4; [[4,1],[1,3]] x = (5, 4): x = (1, 1).
  gibbs::solve_iterm_block(xx, rhs, sol, 1, 2, diag, "solve   ");
  EXPECT_NEAR(sol(1), 1.0, 1e-14);
  EXPECT_NEAR(sol(2), 1.0, 1e-14);
  EXPECT_EQ(rhs(2), 4.0);
  EXPECT_EQ(diag(1, 2), 1.0);
  EXPECT_EQ(diag(2, 1), 1.0);
  // update: rhs(3) -= sol(2) * a(2,3).
  gibbs::solve_iterm_block(xx, rhs, sol, 1, 2, diag, "update");
  EXPECT_NEAR(rhs(3), 7.0, 1e-14);
  // Another word, or the word capitalised, does nothing.
  Vec<double> r0 = rhs, s0 = sol;
  gibbs::solve_iterm_block(xx, rhs, sol, 1, 2, diag, "Solve");
  gibbs::solve_iterm_block(xx, rhs, sol, 1, 2, diag, "UPDATE");
  EXPECT_EQ(rhs, r0);
  EXPECT_EQ(sol, s0);
}

// ---------------------------------------------------------------- links

TEST_F(Gibbs, LinkCopiesValuesThenRebuildsWhenTheHashGrows) {
  auto h = hash_of(3, {{1, 1, 1.0}, {1, 2, 2.0}, {3, 3, 3.0}});
  sparsem::sparse_ija x;
  std::string out = capture_stdout([&] { gibbs::link_hash_ija(h, x); });
  EXPECT_EQ(out, "");
  // Rows hold the diagonal first: 1 (1,1) (1,2); 2 (2,2)=0; 3 (3,3).
  ASSERT_EQ(x.nel, 4);
  EXPECT_EQ(sparsem::get_sparse_ija(1, 2, x), 2.0);
  // Same elements, new values: copied through the links.
  sparsem::add_sparse_hashm(10.0, 1, 2, h);
  sparsem::add_sparse_hashm(-1.0, 2, 2, h);
  out = capture_stdout([&] { gibbs::link_hash_ija(h, x); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(sparsem::get_sparse_ija(1, 2, x), 12.0);
  EXPECT_EQ(sparsem::get_sparse_ija(2, 2, x), -1.0);
  // A new element: the links are rebuilt.
  sparsem::add_sparse_hashm(4.0, 2, 3, h);
  out = capture_stdout([&] { gibbs::link_hash_ija(h, x); });
  EXPECT_EQ(out, " link_hash_ija: reinitialized\n");
  EXPECT_EQ(x.nel, 5);
  EXPECT_EQ(sparsem::get_sparse_ija(2, 3, x), 4.0);
  EXPECT_EQ(sparsem::get_sparse_ija(1, 2, x), 12.0);
}

// ---------------------------------------------------------------- ginv1

TEST(Ginv, SingularTwoByTwoHasRankOne) {
  Mat<double> a(2, 2);
  a(1, 1) = 1; a(2, 1) = 1; a(2, 2) = 1;
  a(1, 2) = 12345;  // never read
  int rank = -1;
  ginv::ginv1(a, 2, 1e-18, rank);
  EXPECT_EQ(rank, 1);
  EXPECT_EQ(a(1, 1), 1.0);
  EXPECT_EQ(a(1, 2), 0.0);
  EXPECT_EQ(a(2, 1), 0.0);
  EXPECT_EQ(a(2, 2), 0.0);
}

TEST(Ginv, PositiveDefiniteEqualsTheCholeskyInverseWhateverTheUpperTriangle) {
  const double s[4][4] = {{4, 1, 0.5, 0.2}, {1, 3, 0.3, 0.1}, {0.5, 0.3, 2, 0.4}, {0.2, 0.1, 0.4, 5}};
  Mat<double> sym(4, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) sym(i, j) = s[i - 1][j - 1];
  Mat<double> ref = denseop::finvcs8(sym);
  for (double garbage : {0.0, -7.5, std::numeric_limits<double>::quiet_NaN()}) {
    // Inside a larger leading dimension, as the sampler's blocks of 50.
    Mat<double> a(6, 6, 0.0);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) a(i, j) = i >= j ? sym(i, j) : garbage;
    int rank = 0;
    ginv::ginv1(a, 4, 1e-18, rank);
    EXPECT_EQ(rank, 4);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) {
        EXPECT_NEAR(a(i, j), ref(i, j), 1e-12) << i << "," << j;
        double p = 0;
        for (int k = 1; k <= 4; ++k) p += sym(i, k) * a(k, j);
        EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-12);
      }
  }
}

TEST(Ginv, NegativePivotGivesZeroRowAndColumnAndEmptyMatrixRankZero) {
  Mat<double> a(3, 3, 0.0);
  a(1, 1) = 4; a(2, 2) = -1; a(3, 3) = 9;
  int rank = 0;
  ginv::ginv1(a, 3, 1e-18, rank);
  EXPECT_EQ(rank, 2);
  EXPECT_EQ(a(1, 1), 0.25);
  EXPECT_EQ(a(2, 2), 0.0);
  EXPECT_NEAR(a(3, 3), 1.0 / 9, 1e-16);
  EXPECT_EQ(a(2, 1), 0.0);
  EXPECT_EQ(a(3, 2), 0.0);
  Mat<double> e(1, 1, 5.0);
  ginv::ginv1(e, 0, 1e-18, rank);
  EXPECT_EQ(rank, 0);
  EXPECT_EQ(e(1, 1), 5.0);
}

TEST(Ginv, RefusesAToleranceThatIsNotPositive) {
  Mat<double> a(1, 1, 0.0);
  int rank = 0;
  auto r = run_capture([&] { ginv::ginv1(a, 1, 0.0, rank); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("tolerance must be positive"), std::string::npos);
}

// ---------------------------------------------------------------- small blocks

namespace {

// Symmetric matrices of order n for the small forms: a random positive
// definite one of the given spread of eigenvalues (Q diag Q' with Q from a
// seeded Gram-Schmidt), or one of the named shapes.
Mat<double> spread(int n, double cond, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::vector<std::vector<double>> q(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
  for (int k = 0; k < n; ++k) {
    for (double& x : q[static_cast<std::size_t>(k)]) x = z(gen);
    for (int j = 0; j < k; ++j) {
      double d = 0;
      for (int i = 0; i < n; ++i) d += q[k][i] * q[j][i];
      for (int i = 0; i < n; ++i) q[k][i] -= d * q[j][i];
    }
    double len = 0;
    for (double x : q[static_cast<std::size_t>(k)]) len += x * x;
    for (double& x : q[static_cast<std::size_t>(k)]) x /= std::sqrt(len);
  }
  Mat<double> a(n, n, 0.0);
  for (int k = 0; k < n; ++k) {
    const double lambda = n == 1 ? 3.0 : std::pow(cond, -static_cast<double>(k) / (n - 1)) * 2.5;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a(i + 1, j + 1) += lambda * q[k][i] * q[k][j];
  }
  // Exactly symmetric.
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= n; ++i) a(j, i) = a(i, j);
  return a;
}

bool same_bits(const double* a, const double* b, i64 n) { return std::memcmp(a, b, sizeof(double) * n) == 0; }

}  // namespace

// A small block's inverse is the dense module's inverse to the last bit
// (both triangles), for orders 1 to the largest small order, and spreads of
// eigenvalues from 1 to 1e8 (the smallest 2.5e-8, its pivots above the
// bound 1e-9); one of 1e14 (the smallest eigenvalue 2.5e-14) is inverted
// the same where its pivots stay above the bound, and handed back where one
// falls below it, as is a block with a pivot of 0 (dependent rows), a
// negative pivot or no number.
TEST(GibbsSmallBlocks, InverseIsTheDenseModulesToTheBit) {
  denseop::state().reset();
  const double tol = 1e-9;
  denseop::state().denseop_tol = tol;
  int n_cases = 0;
  for (int n = 1; n <= gibbs::small_order; ++n)
    for (const double cond : {1.0, 10.0, 1e4, 1e8, 1e14})
      for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(testing::Message() << "order " << n << " spread " << cond << " seed " << seed);
        ASSERT_TRUE(gibbs::small_block(n));
        const Mat<double> a = spread(n, cond, seed * 100 + static_cast<unsigned>(n));
        Mat<double> ref = a;
        denseop::invcs8(ref);
        Mat<double> got = a;
        const bool taken = gibbs::small_inverse(got.data(), n, tol);
        if (cond <= 1e8) {
          EXPECT_TRUE(taken);
        }
        if (taken) {
          EXPECT_TRUE(same_bits(got.data(), ref.data(), a.size()));
          ++n_cases;
        }
      }
  EXPECT_GE(n_cases, gibbs::small_order * 12);
  // Handed back: rows that are dependent (a pivot of 0, or one below the
  // bound), a negative pivot, not a number.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> back = {
      {1, 1, 1, 1}, {1, 1, 1, 1 + 1e-12}, {1, 2, 2, 1}, {-4, 0, 0, 1}, {1e-10, 0, 0, 1}, {nan, 0, 0, 1}, {1, 0, 0, nan}};
  for (const std::vector<double>& b : back) {
    Mat<double> a(2, 2);
    std::copy(b.begin(), b.end(), a.data());
    EXPECT_FALSE(gibbs::small_inverse(a.data(), 2, tol)) << b[0] << " " << b[1] << " " << b[3];
  }
  denseop::state().reset();
}

// A small block's normal draw is the multivariate normal draw of the random
// module to the last bit, from the same deviates and leaving the generator
// where that draw leaves it, also for a covariance matrix whose factor has
// a dependent row (made by the dense module's factor, as there).
TEST(GibbsSmallBlocks, DrawIsTheMultivariateNormalDrawToTheBit) {
  denseop::state().reset();
  ranlib::state().reset();
  prob::state().reset();
  ranlib::setall(1234567890, 123456789);
  const double tol = 1e-9;
  denseop::state().denseop_tol = tol;
  std::vector<Mat<double>> covs;
  for (int n = 1; n <= gibbs::small_order; ++n)
    for (const double cond : {1.0, 1e6, 1e12}) covs.push_back(spread(n, cond, 7 + static_cast<unsigned>(n)));
  Mat<double> dependent(3, 3, 1.0);  // rank 1: the second and third pivots are 0
  dependent(3, 3) = 2;
  covs.push_back(dependent);
  for (const Mat<double>& v : covs) {
    const i64 n = v.rows();
    SCOPED_TRACE(testing::Message() << "order " << n);
    Vec<double> mean(n);
    for (i64 i = 1; i <= n; ++i) mean(i) = 0.5 * static_cast<double>(i) - 1;
    ranlib::i32 s1 = 0, s2 = 0;
    ranlib::getsd(s1, s2);
    Vec<double> ref(n);
    prob::gen_normal_multi(mean, v, ref);
    const float after_ref = ranlib::snorm();
    ranlib::setsd(s1, s2);
    Vec<double> got(n);
    gibbs::small_draw(mean.data(), v.data(), static_cast<int>(n), tol, got.data());
    EXPECT_TRUE(same_bits(got.data(), ref.data(), n));
    EXPECT_EQ(ranlib::snorm(), after_ref);
  }
  denseop::state().reset();
}

// The small forms are taken only where the dense module would factor and
// invert the block in one panel, column by column, and up to the largest
// small order.
TEST(GibbsSmallBlocks, TakenOnlyWhereTheDenseModuleWorksByColumns) {
  denseop::state().reset();
  EXPECT_TRUE(gibbs::small_block(1));
  EXPECT_TRUE(gibbs::small_block(gibbs::small_order));
  EXPECT_FALSE(gibbs::small_block(gibbs::small_order + 1));
  EXPECT_FALSE(gibbs::small_block(0));
  denseop::state().panel = 3;
  EXPECT_TRUE(gibbs::small_block(3));
  EXPECT_FALSE(gibbs::small_block(4));
  denseop::state().reset();
  denseop::state().small_inverse = 4;
  EXPECT_TRUE(gibbs::small_block(3));
  EXPECT_FALSE(gibbs::small_block(4));
  denseop::state().reset();
}
