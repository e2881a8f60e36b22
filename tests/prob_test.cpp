#include "random/prob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "random/ranlib.h"

using prob::i32;
using testsupport::run_capture;

namespace {

struct Prob : ::testing::Test {
  void SetUp() override {
    ranlib::state().reset();
    prob::state().reset();
    ranlib::setall(1234567890, 123456789);
  }
};

std::pair<i32, i32> seeds() {
  i32 a = 0, b = 0;
  ranlib::getsd(a, b);
  return {a, b};
}
void restore(std::pair<i32, i32> s) { ranlib::setsd(s.first, s.second); }

Mat<double> mat(i64 n, std::initializer_list<double> by_rows) {
  Mat<double> m(n, n);
  auto it = by_rows.begin();
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) m(i, j) = *it++;
  return m;
}

Mat<double> multiply(const Mat<double>& a, const Mat<double>& b) {
  Mat<double> c(a.rows(), b.cols(), 0.0);
  for (i64 i = 1; i <= a.rows(); ++i)
    for (i64 j = 1; j <= b.cols(); ++j)
      for (i64 k = 1; k <= a.cols(); ++k) c(i, j) += a(i, k) * b(k, j);
  return c;
}

long double phi_ld(double x) { return 0.5L * std::erfc(-static_cast<long double>(x) / std::sqrt(2.0L)); }

}  // namespace

// ------------------------------------------------------------------ seeds and uniforms

TEST_F(Prob, SetSeedInstallsTheEqualPair) {
  ranlib::state().reset();
  prob::set_seed(12345);
  const std::int64_t s1 = (40014LL * 12345) % 2147483563, s2 = (40692LL * 12345) % 2147483399;
  std::int64_t zz = s1 - s2;
  if (zz < 1) zz += 2147483562;
  EXPECT_EQ(ranlib::ignlgi(), zz);
  for (i32 bad : {0, -5, 2147483399}) {
    ranlib::state().reset();
    const auto r = run_capture([&] { prob::set_seed(bad); });
    EXPECT_TRUE(r.stopped) << bad;
    EXPECT_EQ(r.message, " Seed out of range in SET_SEED\n") << bad;
    EXPECT_NE(r.output.find(std::to_string(bad)), std::string::npos) << r.output;
  }
  prob::set_seed(2147483398);
  EXPECT_EQ(seeds(), std::make_pair(2147483398, 2147483398));
}

TEST_F(Prob, UniformDraws) {
  const auto s = seeds();
  const double u = ranlib::ranf();
  restore(s);
  EXPECT_EQ(prob::gen_uniform_base(), u);
  restore(s);
  EXPECT_EQ(prob::gen_uniform_real(), u);
  restore(s);
  EXPECT_EQ(prob::gen_uniform_real(2.0, 5.0), 2.0 + u * 3.0);
  restore(s);
  EXPECT_EQ(prob::gen_uniform_real(7.25, 7.25), 7.25);
  restore(s);
  EXPECT_EQ(prob::gen_uniform_integer(1, 6), 1 + static_cast<i32>(std::floor(u * 6.0)));
  std::vector<int> count(6, 0);
  for (int k = 0; k < 6000; ++k) {
    const i32 v = prob::gen_uniform_integer(1, 6);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 6);
    ++count[static_cast<std::size_t>(v - 1)];
  }
  for (int c : count) EXPECT_GT(c, 850);
  // A range wider than 4 bytes stays inside its bounds.
  const i32 w = prob::gen_uniform_integer(-2000000000, 2000000000);
  EXPECT_GE(w, -2000000000);
  EXPECT_LE(w, 2000000000);
}

// ------------------------------------------------------------------ scalar draws

TEST_F(Prob, NormalScalar) {
  const auto s = seeds();
  EXPECT_EQ(prob::gen_normal_scalar(3.5, 0.0), 3.5);
  EXPECT_EQ(prob::gen_normal_scalar(-1.0, -1.0), -1.0);
  EXPECT_EQ(seeds(), s);  // nothing drawn
  const double z = ranlib::snorm();
  restore(s);
  EXPECT_EQ(prob::gen_normal_scalar(), z);
  restore(s);
  EXPECT_EQ(prob::gen_normal_scalar(2.0, 9.0), 2.0 + 3.0 * z);
}

TEST_F(Prob, ChiSquareAndInverse) {
  const auto s = seeds();
  const float g = ranlib::sgamma(3.5f);
  restore(s);
  const double c = prob::gen_chisq(2.0, 7);
  EXPECT_EQ(c, static_cast<double>(2.0f * g) * 2.0);
  restore(s);
  EXPECT_EQ(prob::gen_invchisq(2.0, 7), 1.0 / c);
  double sum = 0;
  const int n = 100000;
  for (int k = 0; k < n; ++k) sum += prob::gen_chisq(0.5, 6);
  EXPECT_NEAR(sum / n, 3.0, 0.03);
}

// ------------------------------------------------------------------ normal distribution

TEST_F(Prob, NormalDistributionFunction) {
  EXPECT_EQ(prob::normal(0.0), 0.3989422748506426);
  EXPECT_EQ(prob::normalcdf(0.0), 0.5);
  EXPECT_EQ(prob::normalcdf(-40.0), 0.0);
  EXPECT_EQ(prob::normalcdf(40.0), 1.0);
  EXPECT_EQ(prob::normalcdf(1.0, 1.0, 2.0), 0.5);
  EXPECT_EQ(prob::normalcdf(1.0), 0.5);  // (1, 2) remembered
  EXPECT_NEAR(prob::normalcdf(3.0), 0.8413447460685429, 1e-15);
  const auto r = run_capture([] { prob::normalcdf(1.0, 0.0, 0.0); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " Parameters for NORMALCDF incorrect\n");
}

TEST_F(Prob, NormalDistributionFunctionAgreesWithLongDoubleErfc) {
  double worst = 0.0, at = 0.0;
  for (int k = -3700; k <= 800; ++k) {
    const double x = k / 100.0 + 0.0013;  // off the branch points too
    const long double ref = phi_ld(x);
    const double got = prob::normalcdf(x, 0.0, 1.0);
    const double rel = static_cast<double>(std::fabs((got - ref) / ref));
    if (rel > worst) {
      worst = rel;
      at = x;
    }
  }
  EXPECT_LT(worst, 1e-14) << "at x = " << at;
}

TEST_F(Prob, InverseNormalDistributionFunction) {
  double p = 0.5;
  EXPECT_NEAR(prob::normal_invcdf(p), 0.0, 1e-15);
  p = 0.0;
  EXPECT_NEAR(prob::normal_invcdf(p), -6.3613409, 1e-6);
  EXPECT_EQ(p, 1.000000013351432e-10);
  p = 1.0;
  EXPECT_NEAR(prob::normal_invcdf(p), 6.3613409, 1e-6);
  EXPECT_EQ(p, 0.9999999999);
  // Round trip against the distribution function of long double erfc.
  for (double q : {1e-9, 1e-5, 0.001, 0.025, 0.3, 0.6, 0.975, 0.999999}) {
    double qq = q;
    const double x = prob::normal_invcdf(qq);
    EXPECT_NEAR(static_cast<double>(phi_ld(x)) / q, 1.0, 1e-12) << q;
  }
  // Its own pair, independent of that of normalcdf.
  prob::normalcdf(0.3, 5.0, 3.0);
  p = 0.975;
  const double z = prob::normal_invcdf(p);
  p = 0.975;
  EXPECT_EQ(prob::normal_invcdf(p, 10.0, 2.0), 10.0 + 2.0 * z);
  p = 0.975;
  EXPECT_EQ(prob::normal_invcdf(p), 10.0 + 2.0 * z);
  const auto r = run_capture([] {
    double pp = 0.2;
    prob::normal_invcdf(pp, 0.0, -1.0);
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " Parameters for NORMAL_INVCDF incorrect\n");
}

// ------------------------------------------------------------------ truncated normal draws

TEST_F(Prob, TruncatedScalarBoundsAndFailures) {
  const auto s = seeds();
  ranlib::ranf();
  const auto after_one = seeds();
  restore(s);
  EXPECT_EQ(prob::gen_trunc_normal_scalar(1.5, 1.5, 0.0, 1.0), 1.5);
  EXPECT_EQ(seeds(), after_one);  // one uniform also when a = b

  auto r = run_capture([] { prob::gen_trunc_normal_scalar(2.0, 1.0); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " GEN_TRUNC_NORMAL: bound b = 1  < bound a = 2\n");
  r = run_capture([] { prob::gen_trunc_normal_scalar(0.0, 1.0, 0.0, 0.0); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " GEN_TRUNC_NORMAL: variance = 0  <= 0\n");

  // Far out in either tail the clamp puts the draw on the near bound.
  EXPECT_EQ(prob::gen_trunc_normal_scalar(-30.0, -20.0, 0.0, 1.0), -20.0);
  EXPECT_EQ(prob::gen_trunc_normal_scalar(20.0, 30.0, 0.0, 1.0), 20.0);

  // The pair of normalcdf is left at the draw's mean and sd.
  prob::gen_trunc_normal_scalar(-1.0, 3.0, 2.0, 4.0);
  EXPECT_EQ(prob::normalcdf(2.0), 0.5);
  EXPECT_NEAR(prob::normalcdf(4.0), 0.8413447460685429, 1e-15);
  prob::gen_trunc_normal_scalar(-1.0, 3.0);
  EXPECT_NEAR(prob::normalcdf(1.0), 0.8413447460685429, 1e-15);
}

TEST_F(Prob, TruncatedScalarDistribution) {
  // Normal(1, 4) truncated to [0, 3]: mean 1 + 2 (phi(-0.5) - phi(1)) / (Phi(1) - Phi(-0.5)).
  const int n = 100000;
  double sum = 0;
  for (int k = 0; k < n; ++k) {
    const double x = prob::gen_trunc_normal_scalar(0.0, 3.0, 1.0, 4.0);
    ASSERT_GE(x, 0.0);
    ASSERT_LE(x, 3.0);
    sum += x;
  }
  const double dens = [](double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); }(-0.5) -
                      std::exp(-0.5) / std::sqrt(2 * M_PI);
  const double mass = static_cast<double>(phi_ld(1.0) - phi_ld(-0.5));
  EXPECT_NEAR(sum / n, 1.0 + 2.0 * dens / mass, 0.006);
}

TEST_F(Prob, TruncatedVectorDraws) {
  const Mat<double> v = mat(2, {4, 1, 1, 1});
  const Vec<double> mean = {1.0, -1.0};
  // mt1 with one unbounded component is a normal draw.
  auto s = seeds();
  const double z = ranlib::snorm();
  restore(s);
  const Vec<double> one = prob::gen_trunc_normal_mult_mt1(Vec<double>{0.0}, Vec<double>{0.0},
                                                          Vec<double>{2.0}, mat(1, {9.0}));
  EXPECT_EQ(one(1), 2.0 + 3.0 * z);

  // Component 1 ~ N(1, 4) truncated to [1, inf), then component 2 given
  // it: N(-1 + (x1 - 1) / 4, 0.75). E x1 = 1 + 2 phi(0) / 0.5.
  const int n = 40000;
  double s1 = 0, s2 = 0;
  const Vec<double> a = {1.0, 0.0}, b = {1e30, 0.0};
  for (int k = 0; k < n; ++k) {
    const Vec<double> x = prob::gen_trunc_normal_mult_mt(a, b, mean, v);
    ASSERT_GE(x(1), 1.0);
    s1 += x(1);
    s2 += x(2);
  }
  const double e1 = 1.0 + 2.0 * (1.0 / std::sqrt(2 * M_PI)) / 0.5;
  EXPECT_NEAR(s1 / n, e1, 0.02);
  EXPECT_NEAR(s2 / n, -1.0 + (e1 - 1.0) / 4.0, 0.015);
  EXPECT_DOUBLE_EQ(prob::state().wv, 0.75);

  // mt2 with components 2 and 4 bounded is mt1 on the order 1, 3, 4, 2.
  const Mat<double> v4 = mat(4, {4, 1, 0.5, 0.2, 1, 3, 0.3, 0.1, 0.5, 0.3, 2, 0.4, 0.2, 0.1, 0.4, 1});
  const Vec<double> m4 = {0.1, 0.2, 0.3, 0.4}, a4 = {0, -1, 0, 0}, b4 = {0, 1, 0, 2};
  s = seeds();
  const Vec<double> x4 = prob::gen_trunc_normal_mult_mt2(a4, b4, m4, v4);
  const i64 perm[4] = {1, 3, 4, 2};
  Vec<double> ap(4), bp(4), mp(4);
  Mat<double> vp(4, 4);
  for (i64 j = 1; j <= 4; ++j) {
    ap(j) = a4(perm[j - 1]);
    bp(j) = b4(perm[j - 1]);
    mp(j) = m4(perm[j - 1]);
    for (i64 l = 1; l <= 4; ++l) vp(j, l) = v4(perm[j - 1], perm[l - 1]);
  }
  restore(s);
  const Vec<double> xp = prob::gen_trunc_normal_mult_mt1(ap, bp, mp, vp);
  for (i64 j = 1; j <= 4; ++j) EXPECT_EQ(x4(perm[j - 1]), xp(j)) << j;
  EXPECT_GE(x4(2), -1.0);
  EXPECT_LE(x4(2), 1.0);
  EXPECT_GE(x4(4), 0.0);
  EXPECT_LE(x4(4), 2.0);

  // First component truncated: inside its bounds, the rest from the factor.
  const Vec<double> xm = prob::gen_trunc_normal_mult(0.5, 1.5, mean, v);
  EXPECT_GE(xm(1), 0.5);
  EXPECT_LE(xm(1), 1.5);
  const auto r = run_capture([&] { prob::gen_trunc_normal_mult_mt(a, Vec<double>{1.0}, mean, v); });
  EXPECT_TRUE(r.stopped);
}

// ------------------------------------------------------------------ multivariate normal

TEST_F(Prob, NormalMultiFromGivenDeviates) {
  const Vec<double> r = prob::detail::normal_multi_from(Vec<double>{1.0, 2.0}, mat(2, {9, 3, 3, 5}),
                                                        Vec<double>{-1.0, 0.125});
  EXPECT_EQ(r(1), -2.0);
  EXPECT_EQ(r(2), 1.25);
}

TEST_F(Prob, NormalMultiDraws) {
  auto s = seeds();
  const double z1 = ranlib::snorm(), z2 = ranlib::snorm();
  restore(s);
  Vec<double> r = prob::gen_normal_multi(Vec<double>{1.0, 2.0}, mat(2, {9, 3, 3, 5}));
  EXPECT_EQ(r(1), 1.0 + 3.0 * z1);
  EXPECT_EQ(r(2), 2.0 + (1.0 * z1 + 2.0 * z2));

  // Empty mean: empty result, nothing drawn, work arrays untouched.
  s = seeds();
  const i32 nmx = prob::state().nmx;
  EXPECT_EQ(prob::gen_normal_multi(Vec<double>(), Mat<double>()).size(), 0);
  EXPECT_EQ(seeds(), s);
  EXPECT_EQ(prob::state().nmx, nmx);

  // Order 4 then order 2: the arrays stay at 4.
  prob::gen_normal_multi(Vec<double>(4, 0.0), mat(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(prob::state().nmx, 4);
  s = seeds();
  const double y1 = ranlib::snorm(), y2 = ranlib::snorm();
  restore(s);
  r = prob::gen_normal_multi(Vec<double>{0.0, 0.0}, mat(2, {4, 2, 2, 2}));
  EXPECT_EQ(prob::state().nmx, 4);
  EXPECT_EQ(r(1), 2.0 * y1);
  EXPECT_EQ(r(2), 1.0 * y1 + 1.0 * y2);

  // A zero row and column: that element is the mean, its deviate still drawn.
  s = seeds();
  for (int k = 0; k < 3; ++k) ranlib::snorm();
  const auto after3 = seeds();
  restore(s);
  r = prob::gen_normal_multi(Vec<double>{1.0, 7.5, 2.0}, mat(3, {1, 0, 0.5, 0, 0, 0, 0.5, 0, 1}));
  EXPECT_EQ(r(2), 7.5);
  EXPECT_EQ(seeds(), after3);

  // Mismatched sizes stop instead of reading outside the arrays.
  const auto st = run_capture([] { prob::gen_normal_multi(Vec<double>{1.0, 2.0}, mat(3, {1, 0, 0, 0, 1, 0, 0, 0, 1})); });
  EXPECT_TRUE(st.stopped);
  EXPECT_NE(st.message.find("GEN_NORMAL_MULTI"), std::string::npos);
}

// The in-place form makes the allocating form's draws, bit for bit, from the
// same seeds: the 2 x 2 case by hand (factor 3, 1, 2), then a 5 x 5
// covariance with a dependent row and orders changing between calls.
TEST_F(Prob, NormalMultiInPlaceSameDraws) {
  auto s = seeds();
  const double z1 = ranlib::snorm(), z2 = ranlib::snorm();
  restore(s);
  Vec<double> d;
  prob::gen_normal_multi(Vec<double>{1.0, 2.0}, mat(2, {9, 3, 3, 5}), d);
  ASSERT_EQ(d.size(), 2);
  EXPECT_EQ(d(1), 1.0 + 3.0 * z1);
  EXPECT_EQ(d(2), 2.0 + (1.0 * z1 + 2.0 * z2));

  // Row i of the 5 x 4 matrix b holds k^(i-1) for k = 1..4 and row 5
  // repeats row 4: b b' has two equal rows (a dependent one), b b' + 0.5 I
  // none.
  Mat<double> full(5, 5), dep(5, 5);
  for (int j = 1; j <= 5; ++j)
    for (int i = 1; i <= 5; ++i) {
      double sum = 0;
      for (int k = 1; k <= 4; ++k) {
        const double bi = std::pow(k, std::min(i, 4) - 1), bj = std::pow(k, std::min(j, 4) - 1);
        sum += bi * bj;
      }
      dep(i, j) = sum;
      full(i, j) = sum + (i == j ? 0.5 : 0.0);
    }
  const Vec<double> mean{0.5, -1.0, 2.0, 0.0, 3.25};
  const Vec<double> m2{4.0, -4.0};
  const Mat<double> c2 = mat(2, {2, 0.5, 0.5, 1});
  for (const Mat<double>* c : {&full, &dep}) {
    s = seeds();
    const Vec<double> a1 = prob::gen_normal_multi(mean, *c);
    const Vec<double> a2 = prob::gen_normal_multi(m2, c2);
    const Vec<double> a3 = prob::gen_normal_multi(mean, *c);
    const auto after = seeds();
    restore(s);
    Vec<double> b1, b2, b3;
    prob::gen_normal_multi(mean, *c, b1);
    prob::gen_normal_multi(m2, c2, b2);
    prob::gen_normal_multi(mean, *c, b3);
    EXPECT_EQ(seeds(), after);
    for (const auto& [x, y] : {std::pair{&a1, &b1}, std::pair{&a2, &b2}, std::pair{&a3, &b3}}) {
      ASSERT_EQ(x->size(), y->size());
      for (i64 i = 1; i <= x->size(); ++i) EXPECT_EQ(std::memcmp(&(*x)(i), &(*y)(i), sizeof(double)), 0) << i;
    }
  }
  // A wrong order stops as the allocating form does.
  const auto st = run_capture([] {
    Vec<double> d3;
    prob::gen_normal_multi(Vec<double>{1.0, 2.0}, mat(3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), d3);
  });
  EXPECT_TRUE(st.stopped);
  EXPECT_NE(st.message.find("GEN_NORMAL_MULTI"), std::string::npos);
}

// ------------------------------------------------------------------ Wishart draws

TEST_F(Prob, WishartOrderOneAndTwo) {
  auto s = seeds();
  float g = ranlib::sgamma(3.5f);
  restore(s);
  Mat<double> w = prob::gen_wishart_multi(mat(1, {2.5}), 7);
  const double t = static_cast<double>(std::sqrt(g + g));
  EXPECT_NEAR(w(1, 1), 2.5 * t * t, 1e-13 * w(1, 1));

  // Identity S of order 2, df 9: shapes 4.5 and 4, then one normal deviate.
  s = seeds();
  const float g1 = ranlib::sgamma(4.5f), g2 = ranlib::sgamma(4.0f);
  const double z = ranlib::snorm();
  const double t11 = std::sqrt(g1 + g1), t22 = std::sqrt(g2 + g2);
  restore(s);
  const Mat<double> id2 = mat(2, {1, 0, 0, 1});
  w = prob::gen_wishart_multi(id2, 9);
  // W = T'T with T = [[t11, z], [0, t22]].
  EXPECT_EQ(w(1, 1), t11 * t11);
  EXPECT_EQ(w(1, 2), t11 * z);
  EXPECT_EQ(w(2, 1), t11 * z);
  EXPECT_EQ(w(2, 2), z * z + t22 * t22);

  // The inverse draw from the same state is the inverse of that W.
  restore(s);
  const Mat<double> wi = prob::gen_invwishart_multi(id2, 9);
  const Mat<double> prod = multiply(w, wi);
  for (i64 i = 1; i <= 2; ++i)
    for (i64 j = 1; j <= 2; ++j) EXPECT_NEAR(prod(i, j), i == j ? 1.0 : 0.0, 1e-12);
}

TEST_F(Prob, WishartMeans) {
  const Mat<double> s = mat(3, {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2});
  const i32 df = 12;
  const int n = 100000;
  Mat<double> sw(3, 3, 0.0), si(3, 3, 0.0);
  for (int k = 0; k < n; ++k) {
    const Mat<double> w = prob::gen_wishart_multi(s, df);
    const Mat<double> wi = prob::gen_invwishart_multi(s, df);
    for (i64 i = 1; i <= 3; ++i)
      for (i64 j = 1; j <= 3; ++j) {
        sw(i, j) += w(i, j);
        si(i, j) += wi(i, j);
      }
  }
  // Inverse of S by cofactors.
  const double det = s(1, 1) * (s(2, 2) * s(3, 3) - s(2, 3) * s(3, 2)) -
                     s(1, 2) * (s(2, 1) * s(3, 3) - s(2, 3) * s(3, 1)) +
                     s(1, 3) * (s(2, 1) * s(3, 2) - s(2, 2) * s(3, 1));
  Mat<double> sinv(3, 3);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) {
      const i64 r1 = j % 3 + 1, r2 = (j + 1) % 3 + 1, c1 = i % 3 + 1, c2 = (i + 1) % 3 + 1;
      sinv(i, j) = (s(r1, c1) * s(r2, c2) - s(r1, c2) * s(r2, c1)) / det;
    }
  const Mat<double> check = multiply(s, sinv);
  ASSERT_NEAR(check(1, 1), 1.0, 1e-12);
  ASSERT_NEAR(check(1, 2), 0.0, 1e-12);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) {
      const double ew = df * s(i, j), scale_w = df * std::sqrt(s(i, i) * s(j, j));
      EXPECT_NEAR(sw(i, j) / n, ew, 0.02 * scale_w) << i << "," << j;
      const double ei = sinv(i, j) / (df - 3 - 1);
      const double scale_i = std::sqrt(sinv(i, i) * sinv(j, j)) / (df - 3 - 1);
      EXPECT_NEAR(si(i, j) / n, ei, 0.02 * scale_i) << i << "," << j;
    }
  EXPECT_NEAR(sw(1, 1) / n / (df * 4.0), 1.0, 0.02);
  EXPECT_NEAR(si(2, 2) / n / (sinv(2, 2) / 8.0), 1.0, 0.02);
}

TEST_F(Prob, WishartRefusesTooFewDegreesOfFreedom) {
  const auto s = seeds();
  const Mat<double> id3 = mat(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  auto r = run_capture([&] { prob::gen_wishart_multi(id3, 2); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message,
            " GEN_WISHART_MULTI: degrees of freedom 2 too small for order 3 (gamma shape 0 not above 0)\n");
  r = run_capture([&] { prob::gen_invwishart_multi(id3, -1); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message.rfind(" GEN_INVWISHART_MULTI: degrees of freedom -1 too small for order 3", 0), 0u)
      << r.message;
  EXPECT_EQ(seeds(), s);  // refused before drawing
  // df = n is the smallest accepted: last shape 0.5.
  const Mat<double> w = prob::gen_invwishart_multi(id3, 3);
  EXPECT_GT(w(3, 3), 0.0);
}

// ------------------------------------------------------------------ restricted inverse Wishart

TEST_F(Prob, RestrictWorkedExample) {
  // Draws W1 = 2, b = 0.5, W2 = 4 for ifree = (1), ifixed = (2).
  Mat<double> w2 = mat(1, {4.0});
  Mat<double> sigma(2, 2, -9.0);
  Vec<double> sd(1, -9.0);
  prob::detail::restrict_assemble(Vec<i32>{1}, Vec<i32>{2}, mat(1, {2.0}), mat(1, {0.5}), w2, sigma,
                                  sd);
  EXPECT_EQ(sd(1), 2.0);
  EXPECT_EQ(sigma(1, 1), 2.25);
  EXPECT_EQ(sigma(1, 2), -0.5);
  EXPECT_EQ(sigma(2, 1), -0.5);
  EXPECT_EQ(sigma(2, 2), 1.0);
}

TEST_F(Prob, RestrictFollowsItsThreeDraws) {
  // S = [[2, 1], [1, 3]], ifree = (1), ifixed = (2), df = 7: W1 from [2]
  // with df 7, b with mean 0.5 and variance 2.5 W1, W2 from [2.5] with df 6.
  const Mat<double> s = mat(2, {2, 1, 1, 3});
  const auto st = seeds();
  const double w1 = prob::gen_invwishart_multi(mat(1, {2.0}), 7)(1, 1);
  const double b = prob::gen_normal_multi(Vec<double>{0.5}, mat(1, {2.5 * w1}))(1);
  const double w2 = prob::gen_invwishart_multi(mat(1, {2.5}), 6)(1, 1);
  restore(st);
  Mat<double> sigma(2, 2, -9.0);
  Vec<double> sd(1, -9.0);
  prob::gen_invwishart_restrict(Vec<i32>{1}, Vec<i32>{2}, s, 7, sigma, sd);
  const double root = std::sqrt(w2);
  EXPECT_EQ(sd(1), root);
  EXPECT_NEAR(sigma(2, 2), 1.0, 1e-15);
  EXPECT_NEAR(sigma(1, 2), -b * (w2 / root / root), 1e-15);
  EXPECT_EQ(sigma(2, 1), sigma(1, 2));
  EXPECT_NEAR(sigma(1, 1), w1 + b * b, 1e-14 * (w1 + b * b));
  // The drawn regression and conditional block are kept.
  EXPECT_NEAR(sigma(1, 2) / sigma(2, 2), -b, 1e-14);
  EXPECT_NEAR(sigma(1, 1) - sigma(1, 2) * sigma(2, 1) / sigma(2, 2), w1, 1e-13);
}

// The draw given the block of the fixed rows: that block is the given c
// exactly, and over 100,000 draws from the scale of a sums-of-squares
// matrix S (df 30) the conditional block W = sigma(U, U) - sigma(U, F)
// c^-1 sigma(F, U) and the regression B = sigma(U, F) c^-1 have the
// textbook moments of the inverse Wishart's pieces, whatever c is:
// E[W] = S_UU.F / (df - p - 1), E[B] = S_UF S_FF^-1 and
// Var(B(i, j)) = (S_FF^-1)(j, j) E[W](i, i), each within 4 standard errors
// of the sample. The scale passed is S^-1, by cofactors in the test.
TEST_F(Prob, GivenDrawHasTheConditionalMoments) {
  const Mat<double> s = mat(3, {40, 12, -6, 12, 30, 9, -6, 9, 25});
  Mat<double> sinv(3, 3);
  const double det = s(1, 1) * (s(2, 2) * s(3, 3) - s(2, 3) * s(3, 2)) -
                     s(1, 2) * (s(2, 1) * s(3, 3) - s(2, 3) * s(3, 1)) +
                     s(1, 3) * (s(2, 1) * s(3, 2) - s(2, 2) * s(3, 1));
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) {
      const i64 r1 = j % 3 + 1, r2 = (j + 1) % 3 + 1, c1 = i % 3 + 1, c2 = (i + 1) % 3 + 1;
      sinv(i, j) = (s(r1, c1) * s(r2, c2) - s(r1, c2) * s(r2, c1)) / det;
    }
  // Inverse of a matrix of order 1 or 2.
  const auto inv = [](const Mat<double>& a) {
    Mat<double> b(a.rows(), a.rows());
    if (a.rows() == 1) {
      b(1, 1) = 1 / a(1, 1);
      return b;
    }
    const double d = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    b(1, 1) = a(2, 2) / d;
    b(2, 2) = a(1, 1) / d;
    b(1, 2) = -a(1, 2) / d;
    b(2, 1) = -a(2, 1) / d;
    return b;
  };
  struct Case {
    std::vector<i32> u, f;
    std::vector<double> c;  // by rows
  };
  const int df = 30, n = 100000;
  for (const Case& k : {Case{{1, 3}, {2}, {1}}, Case{{1}, {2, 3}, {1, 0.3, 0.3, 1}}, Case{{2}, {3, 1}, {1, -0.6, -0.6, 1}}}) {
    const i64 p = static_cast<i64>(k.u.size()), q = static_cast<i64>(k.f.size());
    SCOPED_TRACE("free " + std::to_string(p) + ", fixed " + std::to_string(q));
    Vec<i32> u(p), f(q);
    for (i64 i = 1; i <= p; ++i) u(i) = k.u[static_cast<std::size_t>(i - 1)];
    for (i64 i = 1; i <= q; ++i) f(i) = k.f[static_cast<std::size_t>(i - 1)];
    Mat<double> c(q, q);
    for (i64 i = 1; i <= q; ++i)
      for (i64 j = 1; j <= q; ++j) c(i, j) = k.c[static_cast<std::size_t>((i - 1) * q + j - 1)];
    const Mat<double> ci = inv(c);
    // The blocks of S and the expected moments.
    Mat<double> suu(p, p), suf(p, q), sff(q, q);
    for (i64 i = 1; i <= p; ++i) {
      for (i64 j = 1; j <= p; ++j) suu(i, j) = s(u(i), u(j));
      for (i64 j = 1; j <= q; ++j) suf(i, j) = s(u(i), f(j));
    }
    for (i64 i = 1; i <= q; ++i)
      for (i64 j = 1; j <= q; ++j) sff(i, j) = s(f(i), f(j));
    const Mat<double> sffi = inv(sff);
    const Mat<double> eb = multiply(suf, sffi);
    Mat<double> ew(p, p);
    for (i64 i = 1; i <= p; ++i)
      for (i64 j = 1; j <= p; ++j) {
        double x = suu(i, j);
        for (i64 a = 1; a <= q; ++a) x -= eb(i, a) * suf(j, a);
        ew(i, j) = x / (df - p - 1);
      }
    // Sums of the draws' W, B and B squared.
    std::vector<double> w1(static_cast<std::size_t>(p * p)), w2(w1.size()), b1(static_cast<std::size_t>(p * q)),
        b2(b1.size()), b3(b1.size()), b4(b1.size());
    Mat<double> sigma(3, 3);
    for (int it = 0; it < n; ++it) {
      prob::gen_invwishart_given(u, f, sinv, df, c, sigma);
      for (i64 i = 1; i <= q; ++i)
        for (i64 j = 1; j <= q; ++j) ASSERT_EQ(sigma(f(i), f(j)), c(i, j));
      Mat<double> b(p, q);
      for (i64 i = 1; i <= p; ++i)
        for (i64 j = 1; j <= q; ++j) {
          double x = 0;
          for (i64 a = 1; a <= q; ++a) x += sigma(u(i), f(a)) * ci(a, j);
          b(i, j) = x;
          b1[static_cast<std::size_t>((i - 1) * q + j - 1)] += x;
          b2[static_cast<std::size_t>((i - 1) * q + j - 1)] += x * x;
          b3[static_cast<std::size_t>((i - 1) * q + j - 1)] += x * x * x;
          b4[static_cast<std::size_t>((i - 1) * q + j - 1)] += x * x * x * x;
        }
      for (i64 i = 1; i <= p; ++i)
        for (i64 j = 1; j <= p; ++j) {
          double x = sigma(u(i), u(j));
          for (i64 a = 1; a <= q; ++a) x -= b(i, a) * sigma(f(a), u(j));
          w1[static_cast<std::size_t>((i - 1) * p + j - 1)] += x;
          w2[static_cast<std::size_t>((i - 1) * p + j - 1)] += x * x;
        }
    }
    const auto check = [&](double sum, double sq, double want, const std::string& what) {
      const double mean = sum / n, sd = std::sqrt(std::max(0.0, sq / n - mean * mean));
      EXPECT_NEAR(mean, want, 4 * sd / std::sqrt(static_cast<double>(n))) << what;
      return sd;
    };
    for (i64 i = 1; i <= p; ++i)
      for (i64 j = 1; j <= p; ++j) {
        const std::size_t x = static_cast<std::size_t>((i - 1) * p + j - 1);
        check(w1[x], w2[x], ew(i, j), "W(" + std::to_string(i) + "," + std::to_string(j) + ")");
      }
    for (i64 i = 1; i <= p; ++i)
      for (i64 j = 1; j <= q; ++j) {
        const std::size_t x = static_cast<std::size_t>((i - 1) * q + j - 1);
        const std::string what = "B(" + std::to_string(i) + "," + std::to_string(j) + ")";
        const double sd = check(b1[x], b2[x], eb(i, j), what);
        // The variance, within 4 standard errors: sqrt((m4 - m2^2) / n)
        // from the sample's central moments.
        const double mu = b1[x] / n, e2 = b2[x] / n, e3 = b3[x] / n, e4 = b4[x] / n;
        const double m4 = e4 - 4 * mu * e3 + 6 * mu * mu * e2 - 3 * mu * mu * mu * mu;
        const double var = sffi(j, j) * ew(i, i);
        EXPECT_NEAR(sd * sd, var, 4 * std::sqrt((m4 - sd * sd * sd * sd) / n)) << what << " variance";
      }
  }
}

TEST_F(Prob, RestrictListsAndUntouchedRows) {
  const Mat<double> s6 = mat(6, {5, 1, 0.5, 0.2, 0.1, 0.3, 1, 4, 0.3, 0.6, 0.2, 0.1, 0.5, 0.3, 3, 0.2,
                                 0.4, 0.2, 0.2, 0.6, 0.2, 6, 0.5, 0.1, 0.1, 0.2, 0.4, 0.5, 2, 0.3,
                                 0.3, 0.1, 0.2, 0.1, 0.3, 7});
  Mat<double> sigma(6, 6, -9.0);
  Vec<double> sd(2, -9.0);
  prob::gen_invwishart_restrict(Vec<i32>{2, 5}, Vec<i32>{1, 4}, s6, 20, sigma, sd);
  for (i64 k = 1; k <= 6; ++k) {
    for (i64 r : {3, 6}) {
      EXPECT_EQ(sigma(r, k), -9.0);
      EXPECT_EQ(sigma(k, r), -9.0);
    }
  }
  EXPECT_NEAR(sigma(1, 1), 1.0, 1e-14);
  EXPECT_NEAR(sigma(4, 4), 1.0, 1e-14);
  EXPECT_GT(sd(1), 0.0);
  EXPECT_GT(sd(2), 0.0);

  // Empty ifree: the correlation matrix of a draw from D with df; empty
  // ifixed: the draw W1 alone, sd untouched; both empty: nothing written.
  auto st = seeds();
  const Mat<double> d = mat(2, {5, 0.2, 0.2, 6});
  const Mat<double> wd = prob::gen_invwishart_multi(d, 20);
  restore(st);
  sigma.fill(-9.0);
  prob::gen_invwishart_restrict(Vec<i32>(), Vec<i32>{1, 4}, s6, 20, sigma, sd);
  EXPECT_EQ(sd(1), std::sqrt(wd(1, 1)));
  EXPECT_EQ(sd(2), std::sqrt(wd(2, 2)));
  EXPECT_NEAR(sigma(1, 4), wd(1, 2) / std::sqrt(wd(1, 1) * wd(2, 2)), 1e-15);

  st = seeds();
  const Mat<double> a = mat(2, {4, 0.2, 0.2, 2});
  const Mat<double> wa = prob::gen_invwishart_multi(a, 20);
  restore(st);
  sigma.fill(-9.0);
  sd.fill(-9.0);
  prob::gen_invwishart_restrict(Vec<i32>{2, 5}, Vec<i32>(), s6, 20, sigma, sd);
  EXPECT_EQ(sigma(2, 2), wa(1, 1));
  EXPECT_EQ(sigma(2, 5), wa(1, 2));
  EXPECT_EQ(sigma(5, 5), wa(2, 2));
  EXPECT_EQ(sd(1), -9.0);

  st = seeds();
  sigma.fill(-9.0);
  prob::gen_invwishart_restrict(Vec<i32>(), Vec<i32>(), s6, 20, sigma, sd);
  EXPECT_EQ(seeds(), st);
  for (double x : sigma.std()) EXPECT_EQ(x, -9.0);

  // With ifixed = (5, 2), sd(1) belongs to row 5.
  sd.fill(0.0);
  prob::gen_invwishart_restrict(Vec<i32>{1}, Vec<i32>{5, 2}, s6, 20, sigma, sd);
  EXPECT_NEAR(sigma(5, 5), 1.0, 1e-14);
  EXPECT_NEAR(sigma(2, 2), 1.0, 1e-14);

  // A row number outside 1..n stops.
  const auto r = run_capture([&] { prob::gen_invwishart_restrict(Vec<i32>{7}, Vec<i32>{1}, s6, 20, sigma, sd); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("GEN_INVWISHART_RESTRICT"), std::string::npos);
}

TEST_F(Prob, Restrict1Rescaling) {
  const Mat<double> w = mat(3, {4, 2, 1, 2, 9, 3, 1, 3, 16});
  struct Case {
    Vec<i32> ifixed;
    Vec<double> sd;
    Mat<double> sigma;
  };
  const std::vector<Case> cases = {
      {{3}, {1, 1, 4}, mat(3, {4, 2, 0.25, 2, 9, 0.75, 0.25, 0.75, 1})},
      {{1, 3}, {2, 1, 4}, mat(3, {1, 1, 0.125, 1, 9, 0.75, 0.125, 0.75, 1})},
      {{3, 3}, {1, 1, 4}, mat(3, {4, 2, 0.25, 2, 9, 0.75, 0.25, 0.75, 1})},
      {{}, {1, 1, 1}, w},
  };
  for (const Case& c : cases) {
    Mat<double> sigma(3, 3, -9.0);
    Vec<double> sd(3, -9.0);
    prob::detail::restrict1_rescale(c.ifixed, w, sigma, sd);
    EXPECT_EQ(sd, c.sd);
    EXPECT_EQ(sigma, c.sigma);
  }
  // The whole operation is the inverse Wishart draw rescaled.
  const Mat<double> s = mat(3, {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2});
  const auto st = seeds();
  const Mat<double> draw = prob::gen_invwishart_multi(s, 9);
  restore(st);
  Mat<double> sigma(3, 3), expect_sigma(3, 3);
  Vec<double> sd(3), expect_sd(3);
  prob::gen_invwishart_restrict1(Vec<i32>(), Vec<i32>{2}, s, 9, sigma, sd);
  prob::detail::restrict1_rescale(Vec<i32>{2}, draw, expect_sigma, expect_sd);
  EXPECT_EQ(sigma, expect_sigma);
  EXPECT_EQ(sd, expect_sd);
}

namespace {

// The truncated draw with both bounds' probabilities computed in full, by
// the distribution function and its inverse.
double full_trunc(double a, double b, double m, double var) {
  const double sd = std::sqrt(var);
  const double fa = prob::normalcdf(a, m, sd), fb = prob::normalcdf(b, m, sd);
  const double u = static_cast<double>(ranlib::ranf());
  double p = fa + (fb - fa) * u;
  return std::max(a, std::min(b, m + sd * prob::normal_invcdf(p)));
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

double cumnor_of(double z) {
  double p = 0, q = 0;
  ranlib::cumnor(z, p, q);
  return p;
}

}  // namespace

TEST_F(Prob, TruncatedScalarFarBoundsAsTheFullComputation) {
  // A bound far out in its tail: Phi is exactly 1 above (z in [9, 1e9])
  // and at most 2^-90 below (z in [-1e9, -12]), where the draw takes 1 and
  // 0; everywhere else, also just past those ranges, cumnor's own value.
  for (double z : {9.0, std::nextafter(9.0, 10.0), 11.7, 14.2, 38.0, 40.0, 1e5, 1e9}) {
    EXPECT_EQ(cumnor_of(z), 1.0) << z;
    EXPECT_EQ(prob::trunc_upper_cdf(z), 1.0) << z;
  }
  for (double z : {-12.0, -12.3, -14.2, -38.5, -40.0, -1e5, -1e9}) {
    EXPECT_LE(cumnor_of(z), 0x1p-90) << z;
    EXPECT_EQ(prob::trunc_lower_cdf(z), 0.0) << z;
  }
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (double z : {std::nextafter(9.0, 0.0), 8.0, 1.5, -0.3, std::nextafter(-12.0, 0.0), -11.0, 2e9, -2e9, 1e300,
                   -1e300, inf, -inf, nan}) {
    EXPECT_TRUE(same_bits(prob::trunc_upper_cdf(z), cumnor_of(z))) << z;
    EXPECT_TRUE(same_bits(prob::trunc_lower_cdf(z), cumnor_of(z))) << z;
  }

  // The draws, a run of them from one seed, against the full computation:
  // the outer bounds of a binary liability (12 away); each edge of the
  // ranges; an upper bound whose Phi is near 2^-34, where Phi(b) u lies on
  // either side of the lower clamp, and one below it; a lower bound that
  // is not far and one past 1e9 SDs.
  struct Case {
    double a, b, m, var;
  };
  const Case cases[] = {{-12, 0, 0.3, 0.74},  {0, 12, 0.3, 0.74}, {0, 12, 0.3, 1.0},  {-12, 0, 0, 1},
                        {std::nextafter(-12.0, 0.0), 0, 0, 1}, {0, 9, 0, 1}, {0, std::nextafter(9.0, 0.0), 0, 1},
                        {-12, 12, 0, 1},     {-20, -6, 0, 1},    {-20, -6.4, 0, 1},  {-20, -7, 0, 1},
                        {-12, -11.9, 0, 1},  {6, 20, 0, 1},      {-12, 0, 2, 100},   {-1e10, 0, 0, 1},
                        {-3, 1e10, 0, 1},    {-12, 0, 1e5, 1e-6}};
  const int draws = 400;
  for (const Case& c : cases) {
    const auto start = seeds();
    std::vector<double> want(draws);
    for (double& x : want) x = full_trunc(c.a, c.b, c.m, c.var);
    const auto end = seeds();
    restore(start);
    for (int k = 0; k < draws; ++k) {
      const double got = prob::gen_trunc_normal_scalar(c.a, c.b, c.m, c.var);
      ASSERT_TRUE(same_bits(got, want[static_cast<std::size_t>(k)]))
          << "a " << c.a << " b " << c.b << " mean " << c.m << " var " << c.var << " draw " << k << ": " << got
          << " against " << want[static_cast<std::size_t>(k)];
    }
    EXPECT_EQ(seeds(), end);
    EXPECT_EQ(prob::normalcdf(c.m), 0.5);  // the pair of normalcdf left at the draw's mean and sd
  }
}
