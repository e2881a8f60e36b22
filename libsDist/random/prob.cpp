// Double-precision draws of module prob. See prob.h.
#include "random/prob.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dense/denseop.h"
#include "random/ranlib.h"
#include "frame/runtime.h"

namespace prob {

namespace {

// Smallest probability normal_invcdf accepts: 1e-10 in single precision,
// widened (1.000000013351432e-10).
const double p_low = static_cast<double>(1.0e-10f);
constexpr double p_high = 0.9999999999;

double clamp_probability(double p) {
  if (p > p_high) return p_high;
  if (p < p_low) return p_low;
  return p;
}

// Size checks of the matrix draws. The draws index their arguments by the
// order of the mean or of S, so a mismatch would read or write outside the
// arrays; it stops instead.
void check_square(const char* who, const char* what, const Mat<double>& m) {
  if (m.rows() != m.cols()) {
    runtime::stop(std::string(who) + ":", what, "is", m.rows(), "x", m.cols(),
                  ", not square");
  }
}

void check_order(const char* who, const char* what, const Mat<double>& m, i64 n) {
  if (m.rows() != n || m.cols() != n) {
    runtime::stop(std::string(who) + ":", what, "is", m.rows(), "x", m.cols(), ", expected", n,
                  "x", n);
  }
}

void check_length(const char* who, const char* what, i64 len, i64 n) {
  if (len != n) runtime::stop(std::string(who) + ":", what, "has", len, "elements, expected", n);
}

// A Wishart draw of order n takes gamma deviates of shapes (df - i + 1)/2,
// i = 1..n; a shape of 0 or below has no gamma distribution, so df below
// n is refused before anything is drawn.
void check_df(const char* who, i32 df, i64 n) {
  if (n > 0 && static_cast<i64>(df) < n) {
    runtime::stop(std::string(who) + ": degrees of freedom", df, "too small for order", n,
                  "(gamma shape", (static_cast<float>(df - n + 1) * 0.5f), "not above 0)");
  }
}

// c = a b, plain sums in the order of k (no fused operations, so the result
// does not depend on a library kernel).
Mat<double> product(const Mat<double>& a, const Mat<double>& b) {
  Mat<double> c(a.rows(), b.cols(), 0.0);
  for (i64 j = 1; j <= b.cols(); ++j) {
    for (i64 i = 1; i <= a.rows(); ++i) {
      double sum = 0.0;
      for (i64 k = 1; k <= a.cols(); ++k) sum += a(i, k) * b(k, j);
      c(i, j) = sum;
    }
  }
  return c;
}

// c = a b'.
Mat<double> product_bt(const Mat<double>& a, const Mat<double>& b) {
  Mat<double> c(a.rows(), b.rows(), 0.0);
  for (i64 j = 1; j <= b.rows(); ++j) {
    for (i64 i = 1; i <= a.rows(); ++i) {
      double sum = 0.0;
      for (i64 k = 1; k <= a.cols(); ++k) sum += a(i, k) * b(j, k);
      c(i, j) = sum;
    }
  }
  return c;
}

// c = a' b.
Mat<double> product_at(const Mat<double>& a, const Mat<double>& b) {
  Mat<double> c(a.cols(), b.cols(), 0.0);
  for (i64 j = 1; j <= b.cols(); ++j) {
    for (i64 i = 1; i <= a.cols(); ++i) {
      double sum = 0.0;
      for (i64 k = 1; k <= a.rows(); ++k) sum += a(k, i) * b(k, j);
      c(i, j) = sum;
    }
  }
  return c;
}

// result(i) = mean(i) + sum over j <= i of l(i, j) u(j); l lower triangular
// (ld its leading dimension).
Vec<double> add_factor_times(const Vec<double>& mean, const double* l, i64 ld,
                             const double* u) {
  const i64 n = mean.size();
  Vec<double> r(n);
  for (i64 i = 1; i <= n; ++i) {
    double sum = 0.0;
    for (i64 j = 1; j <= i; ++j) sum += l[(i - 1) + (j - 1) * ld] * u[j - 1];
    r(i) = mean(i) + sum;
  }
  return r;
}

// The draw W = L T T' L' of the Wishart operations.
Mat<double> wishart_draw(const char* who, const Mat<double>& s, i32 df) {
  check_square(who, "S", s);
  const i64 n = s.rows();
  check_df(who, df, n);
  if (n == 0) return Mat<double>();
  Mat<double> t(n, n, 0.0);
  for (i64 i = 1; i <= n; ++i) {
    const float shape = static_cast<float>(df - static_cast<i32>(i) + 1) * 0.5f;
    const float g = ranlib::sgamma(shape);
    t(i, i) = static_cast<double>(std::sqrt(g + g));
    for (i64 j = 1; j <= i - 1; ++j) {
      t(i, j) = 0.0;
      t(j, i) = static_cast<double>(ranlib::snorm());
    }
  }
  // T'T, not T T': with T upper triangular, T(i,i)^2 chi-square with
  // df - i + 1 degrees of freedom and standard normals above the diagonal,
  // T'T is Wishart(I, df) (Bartlett), with mean df I. T T' would add
  // n - i squared normals to diagonal element i instead of i - 1, and its
  // mean would be (df + n + 1 - 2i) on the diagonal, not df.
  const Mat<double> a = product_at(t, t);
  const Mat<double> l = denseop::fchols8(s);
  const Mat<double> la = product(l, a);
  return product_bt(la, l);
}

// Leading k x k block of m.
Mat<double> leading(const Mat<double>& m, i64 k) {
  Mat<double> r(k, k);
  for (i64 j = 1; j <= k; ++j)
    for (i64 i = 1; i <= k; ++i) r(i, j) = m(i, j);
  return r;
}

void check_vector_draw(const char* who, const Vec<double>& a, const Vec<double>& b,
                       const Vec<double>& mean, const Mat<double>& cov) {
  const i64 n = mean.size();
  check_length(who, "lower bounds", a.size(), n);
  check_length(who, "upper bounds", b.size(), n);
  check_order(who, "covariance", cov, n);
}

// Conditional draws of components start .. n given the components before
// them (already in x); wm and wv receive each component's conditional mean
// and variance.
void conditional_draws(const Vec<double>& a, const Vec<double>& b, const Vec<double>& mean,
                       const Mat<double>& v, i64 start, Vec<double>& x, double& wm,
                       double& wv) {
  const i64 n = mean.size();
  for (i64 i = start; i <= n; ++i) {
    const i64 k = i - 1;
    const Mat<double> w = denseop::finvcs8(leading(v, k));
    Vec<double> c(k);
    for (i64 j = 1; j <= k; ++j) {
      double sum = 0.0;
      for (i64 l = 1; l <= k; ++l) sum += v(i, l) * w(l, j);
      c(j) = sum;
    }
    double m = mean(i);
    for (i64 j = 1; j <= k; ++j) m += c(j) * (x(j) - mean(j));
    double var = v(i, i);
    for (i64 j = 1; j <= k; ++j) var -= c(j) * v(j, i);
    wm = m;
    wv = var;
    if (b(i) > a(i)) {
      x(i) = gen_trunc_normal_scalar(a(i), b(i), wm, wv);
    } else if (wv <= 0.0) {
      x(i) = wm;
    } else {
      x(i) = wm + std::sqrt(wv) * static_cast<double>(ranlib::snorm());
    }
  }
}

// First component of the conditional draws.
double first_component(const Vec<double>& a, const Vec<double>& b, const Vec<double>& mean,
                       const Mat<double>& v) {
  if (b(1) > a(1)) return gen_trunc_normal_scalar(a(1), b(1), mean(1), v(1, 1));
  if (v(1, 1) <= 0.0) return mean(1);
  return mean(1) + std::sqrt(v(1, 1)) * static_cast<double>(ranlib::snorm());
}

void check_list(const char* who, const char* what, const Vec<i32>& list, i64 n) {
  for (i64 k = 1; k <= list.size(); ++k) {
    if (list(k) < 1 || list(k) > n) {
      runtime::stop(std::string(who) + ":", what, "element", k, "=", list(k),
                    "is not a row number from 1 to", n);
    }
  }
}

void check_restrict_outputs(const char* who, i64 n, const Mat<double>& sigma, const Vec<double>& sd,
                            i64 sd_needed) {
  check_order(who, "sigma", sigma, n);
  if (sd.size() < sd_needed) {
    runtime::stop(std::string(who) + ": sd has", sd.size(), "elements, needs", sd_needed);
  }
}

}  // namespace

State& state() { return runtime::instance<State>(); }
void State::reset() { *this = State{}; }

// ---------------------------------------------------------------- seeds and uniforms

void set_seed(i32 s) {
  // Both seeds of the pair are s, so it must suit the smaller modulus.
  if (s < 1 || s > ranlib::seed2_max) {
    runtime::out_line(runtime::free_line("Seed out of range in SET_SEED:", s));
    runtime::out_line(runtime::free_line("Legal range is 1 to", ranlib::seed2_max, "-- ABORT!"));
    runtime::stop_text(" Seed out of range in SET_SEED");
  }
  ranlib::inrgcm();
  (void)ranlib::ranf();
  ranlib::setsd(s, s);
}

double gen_uniform_base() { return static_cast<double>(ranlib::ranf()); }

double gen_uniform_real(std::optional<double> a, std::optional<double> b) {
  const double lo = a.value_or(0.0);
  const double hi = b.value_or(1.0);
  const double u = static_cast<double>(ranlib::ranf());
  return lo + u * (hi - lo);
}

i32 gen_uniform_integer(i32 a, i32 b) {
  const double u = static_cast<double>(ranlib::ranf());
  // The width is formed in 64 bits so that no range overflows.
  const i64 width = static_cast<i64>(b) - a + 1;
  return static_cast<i32>(a + static_cast<i64>(std::floor(u * static_cast<double>(width))));
}

// ---------------------------------------------------------------- scalar draws

double gen_normal_scalar(double mean, double variance) {
  if (variance <= 0.0) return mean;
  return mean + std::sqrt(variance) * static_cast<double>(ranlib::snorm());
}

double gen_normal_scalar(std::optional<double> mean, std::optional<double> variance) {
  return gen_normal_scalar(mean.value_or(0.0), variance.value_or(1.0));
}

double gen_chisq(double s, i32 df) {
  const float g = ranlib::sgamma(static_cast<float>(df) * 0.5f);
  return static_cast<double>(2.0f * g) * s;
}

double gen_invchisq(double s, i32 df) {
  const float g = ranlib::sgamma(static_cast<float>(df) * 0.5f);
  return 1.0 / (static_cast<double>(2.0f * g) * s);
}

// ---------------------------------------------------------------- normal distribution

double normal(double x) { return 0.3989422748506426 * std::exp(-0.5 * x * x); }

double normalcdf(double x, std::optional<double> mean, std::optional<double> sd) {
  State& st = state();
  if (mean) st.cdf_mean = *mean;
  if (sd) st.cdf_sd = *sd;
  double p = 0.0, q = 0.0, xx = x, m = st.cdf_mean, s = st.cdf_sd, bound = 0.0;
  int status = 0;
  ranlib::cdfnor(1, p, q, xx, m, s, status, bound);
  if (status != 0) runtime::stop("Parameters for NORMALCDF incorrect");
  return p;
}

namespace {

// normal_invcdf with the remembered pair as it stands.
double invcdf_remembered(double& p) {
  const State& st = state();
  p = clamp_probability(p);
  double pp = p, q = 1.0 - p, x = 0.0, m = st.inv_mean, s = st.inv_sd, bound = 0.0;
  int status = 0;
  ranlib::cdfnor(2, pp, q, x, m, s, status, bound);
  if (status != 0) runtime::stop("Parameters for NORMAL_INVCDF incorrect");
  return x;
}

}  // namespace

double normal_invcdf(double& p, std::optional<double> mean, std::optional<double> sd) {
  State& st = state();
  if (mean) st.inv_mean = *mean;
  if (sd) st.inv_sd = *sd;
  return invcdf_remembered(p);
}

// ---------------------------------------------------------------- truncated normal draws

double trunc_lower_cdf(double z) {
  // A bound 12 SDs or more below the mean (up to 1e9 SDs, where cumnor's
  // two factors are still a number) has Phi(z) <= 2^-90 by cumnor's own
  // tail: (sqrpi - R) / |z| <= 0.4 / 12 (R >= 0, its coefficients all
  // positive) times exp(-zt^2 / 2) exp(-del / 2), zt = z to 1/1.6 toward 0,
  // |zt| >= 11.37, del >= 0 up to rounding: below 3e-30. Such a Phi(a) is
  // lost in the draw's p = Phi(a) + (Phi(b) - Phi(a)) u (u in (0, 1]) once
  // clamped to [p_low, ...], p_low > 2^-34: for Phi(b) < 2^-34 both p are
  // below p_low; otherwise Phi(a) is below half an ulp of Phi(b), so
  // Phi(b) - Phi(a) rounds to Phi(b), and of v = Phi(b) u where v >= 2^-34
  // (below, both p clamp), so Phi(a) + v rounds to v. The draw is the same
  // to the last bit with 0.
  if (z <= -12 && z >= -1e9) return 0;
  double p = 0, q = 0;
  ranlib::cumnor(z, p, q);
  return p;
}

double trunc_upper_cdf(double z) {
  // A bound 9 SDs or more above the mean (up to 1e9 SDs) has Phi(z) = 1
  // exactly as cumnor computes it: 1 - t rounds to 1 for its tail t <=
  // 2^-54, and t <= 0.4 / 9 exp(-zt^2 / 2) exp(-del / 2) with zt >= 8.75
  // (z to 1/1.6 toward 0), below 2e-18; from 1e5 SDs on exp(-zt^2 / 2) is
  // 0 and exp(-del / 2), del >= -2^-50 z^2 by rounding, is finite up to
  // 1e9 SDs (past that their product may be 0 times infinity).
  if (z >= 9 && z <= 1e9) return 1;
  double p = 0, q = 0;
  ranlib::cumnor(z, p, q);
  return p;
}

TruncSetup trunc_normal_setup(double a, double b, double mean, double variance) {
  TruncSetup s;
  s.mean = mean;
  s.sd = std::sqrt(variance);
  // Phi((x - m) / sd) as cdfnor forms it for normalcdf(a, m, sd) and
  // normalcdf(b, m, sd); its one check, sd <= 0, cannot fail for the root
  // of a variance above 0 (or a NaN).
  s.fa = trunc_lower_cdf((a - s.mean) / s.sd);
  s.fb = trunc_upper_cdf((b - s.mean) / s.sd);
  return s;
}

double trunc_normal_finish(double a, double b, const TruncSetup& s) {
  // The pair that normalcdf(x, m, sd) remembers.
  State& st = state();
  st.cdf_mean = s.mean;
  st.cdf_sd = s.sd;
  const double u = static_cast<double>(ranlib::ranf());
  double p = s.fa + (s.fb - s.fa) * u;
  const double z = invcdf_remembered(p);  // p is a local copy; it is clamped there
  const double x = s.mean + s.sd * z;
  return std::max(a, std::min(b, x));
}

double gen_trunc_normal_scalar(double a, double b, double mean, double variance) {
  if (a > b) runtime::stop("GEN_TRUNC_NORMAL: bound b =", b, " < bound a =", a);
  if (variance <= 0.0) runtime::stop("GEN_TRUNC_NORMAL: variance =", variance, " <= 0");
  return trunc_normal_finish(a, b, trunc_normal_setup(a, b, mean, variance));
}

double gen_trunc_normal_scalar(double a, double b, std::optional<double> mean,
                               std::optional<double> variance) {
  return gen_trunc_normal_scalar(a, b, mean.value_or(0.0), variance.value_or(1.0));
}

Vec<double> gen_trunc_normal_mult(double a, double b, const Vec<double>& mean,
                                  const Mat<double>& cov) {
  const char* who = "GEN_TRUNC_NORMAL_MULT";
  const i64 n = cov.rows();
  check_order(who, "covariance", cov, mean.size());
  if (n < 1) runtime::stop(std::string(who) + ": empty mean vector");
  const Mat<double> l = denseop::fchols8(cov);
  Vec<double> z(n);
  const double root = std::sqrt(cov(1, 1));
  z(1) = gen_trunc_normal_scalar((a - mean(1)) / root, (b - mean(1)) / root);
  for (i64 i = 2; i <= n; ++i) z(i) = static_cast<double>(ranlib::snorm());
  Vec<double> r(n);
  for (i64 i = 1; i <= n; ++i) {
    double sum = 0.0;
    for (i64 j = 1; j <= n; ++j) sum += l(i, j) * z(j);
    r(i) = sum + mean(i);
  }
  return r;
}

Vec<double> gen_trunc_normal_mult_mt(const Vec<double>& a, const Vec<double>& b,
                                     const Vec<double>& mean, const Mat<double>& cov) {
  check_vector_draw("GEN_TRUNC_NORMAL_MULT_MT", a, b, mean, cov);
  const i64 n = mean.size();
  Vec<double> x(n);
  if (n == 0) return x;
  x(1) = first_component(a, b, mean, cov);
  State& st = state();
  conditional_draws(a, b, mean, cov, 2, x, st.wm, st.wv);
  return x;
}

Vec<double> gen_trunc_normal_mult_mt1(const Vec<double>& a, const Vec<double>& b,
                                      const Vec<double>& mean, const Mat<double>& cov) {
  check_vector_draw("GEN_TRUNC_NORMAL_MULT_MT1", a, b, mean, cov);
  const i64 n = mean.size();
  Vec<double> x(n);
  if (n == 0) return x;
  i64 start = 2;
  if (b(1) > a(1)) {
    x(1) = first_component(a, b, mean, cov);
  } else {
    i64 k0 = 0;
    while (k0 < n && !(b(k0 + 1) > a(k0 + 1))) ++k0;
    Vec<double> m0(k0);
    for (i64 i = 1; i <= k0; ++i) m0(i) = mean(i);
    const Vec<double> x0 = gen_normal_multi(m0, leading(cov, k0));
    for (i64 i = 1; i <= k0; ++i) x(i) = x0(i);
    start = k0 + 1;
  }
  State& st = state();
  conditional_draws(a, b, mean, cov, start, x, st.wm1, st.wv1);
  return x;
}

Vec<double> gen_trunc_normal_mult_mt2(const Vec<double>& a, const Vec<double>& b,
                                      const Vec<double>& mean, const Mat<double>& cov) {
  check_vector_draw("GEN_TRUNC_NORMAL_MULT_MT2", a, b, mean, cov);
  const i64 n = mean.size();
  Vec<i64> perm(n);
  i64 front = 1, back = n;
  for (i64 i = 1; i <= n; ++i) {
    if (b(i) > a(i)) {
      perm(back--) = i;
    } else {
      perm(front++) = i;
    }
  }
  Vec<double> ap(n), bp(n), mp(n);
  Mat<double> vp(n, n);
  for (i64 j = 1; j <= n; ++j) {
    ap(j) = a(perm(j));
    bp(j) = b(perm(j));
    mp(j) = mean(perm(j));
    for (i64 l = 1; l <= n; ++l) vp(j, l) = cov(perm(j), perm(l));
  }
  const Vec<double> xp = gen_trunc_normal_mult_mt1(ap, bp, mp, vp);
  Vec<double> x(n);
  for (i64 j = 1; j <= n; ++j) x(perm(j)) = xp(j);
  return x;
}

// ---------------------------------------------------------------- multivariate draws

Vec<double> gen_normal_multi(const Vec<double>& mean, const Mat<double>& cov) {
  const i64 n = mean.size();
  check_order("GEN_NORMAL_MULTI", "covariance", cov, n);
  if (n == 0) return Vec<double>();
  State& st = state();
  if (n > st.nmx) {
    st.v.resize(n, n);
    st.u.resize(n);
    st.nmx = static_cast<i32>(n);
  }
  for (i64 k = 1; k <= n; ++k) st.u(k) = static_cast<double>(ranlib::snorm());
  const Mat<double> l = denseop::fchols8(cov);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) st.v(i, j) = l(i, j);
  return add_factor_times(mean, st.v.data(), st.v.ld(), st.u.data());
}

void gen_normal_multi(const Vec<double>& mean, const Mat<double>& cov, Vec<double>& draw) {
  const i64 n = mean.size();
  check_order("GEN_NORMAL_MULTI", "covariance", cov, n);
  if (draw.size() != n) draw.resize(n);
  if (n == 0) return;
  State& st = state();
  if (n > st.nmx) {
    st.v.resize(n, n);
    st.u.resize(n);
    st.nmx = static_cast<i32>(n);
  }
  for (i64 k = 1; k <= n; ++k) st.u(k) = static_cast<double>(ranlib::snorm());
  // The factor of a copy of cov, of cov's own order and leading dimension
  // as the allocating form makes it.
  if (st.l.rows() != n) st.l.resize(n, n);
  std::copy(cov.data(), cov.data() + n * n, st.l.data());
  denseop::chols8(st.l);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) st.v(i, j) = st.l(i, j);
  const double* l = st.v.data();
  const i64 ld = st.v.ld();
  for (i64 i = 1; i <= n; ++i) {
    double sum = 0.0;
    for (i64 j = 1; j <= i; ++j) sum += l[(i - 1) + (j - 1) * ld] * st.u(j);
    draw(i) = mean(i) + sum;
  }
}

Mat<double> gen_wishart_multi(const Mat<double>& s, i32 df) {
  return wishart_draw("GEN_WISHART_MULTI", s, df);
}

Mat<double> gen_invwishart_multi(const Mat<double>& s, i32 df) {
  const Mat<double> w = wishart_draw("GEN_INVWISHART_MULTI", s, df);
  if (w.rows() == 0) return w;
  return denseop::finvcs8(w);
}

namespace {

// The draws of gen_invwishart_restrict that do not touch the marginal block
// of the rows of ifixed: w1, the conditional block of the rows of ifree
// given those of ifixed, from A = s(ifree, ifree) with df degrees of
// freedom; g, minus the regression of the ifree rows on the ifixed rows,
// from its matrix normal (mean A^-1 K, covariance R for the columns and w1
// for the rows); and r = D - K' A^-1 K, the scale of the marginal block.
// Under an inverse Wishart the marginal block is independent of the other
// two, so w1 and g are also the conditional draw given any value of it.
struct FreeRowsDraw {
  Mat<double> w1, g, r;
};

FreeRowsDraw free_rows_draw(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& s, i32 df) {
  const i64 p = ifree.size(), q = ifixed.size();
  // Blocks of S.
  Mat<double> a(p, p), k(p, q), d(q, q);
  for (i64 j = 1; j <= p; ++j)
    for (i64 i = 1; i <= p; ++i) a(i, j) = s(ifree(i), ifree(j));
  for (i64 j = 1; j <= q; ++j)
    for (i64 i = 1; i <= p; ++i) k(i, j) = s(ifree(i), ifixed(j));
  for (i64 j = 1; j <= q; ++j)
    for (i64 i = 1; i <= q; ++i) d(i, j) = s(ifixed(i), ifixed(j));

  FreeRowsDraw f;
  // Conditional block of the free rows.
  f.w1 = gen_invwishart_multi(a, df);
  const Mat<double> ainv = (p > 0) ? denseop::finvcs8(a) : Mat<double>();
  const Mat<double> m = product(ainv, k);
  const Mat<double> ktainv = product_at(k, ainv);
  const Mat<double> ktainvk = product(ktainv, k);
  f.r = Mat<double>(q, q);
  for (i64 j = 1; j <= q; ++j)
    for (i64 i = 1; i <= q; ++i) f.r(i, j) = d(i, j) - ktainvk(i, j);

  // Regression draw: mean M by columns, covariance R (outer) x W1 (inner).
  const i64 pq = p * q;
  Vec<double> mv(pq);
  Mat<double> v(pq, pq);
  for (i64 j = 1; j <= q; ++j)
    for (i64 i = 1; i <= p; ++i) mv((j - 1) * p + i) = m(i, j);
  for (i64 l = 1; l <= q; ++l)
    for (i64 kk = 1; kk <= p; ++kk)
      for (i64 j = 1; j <= q; ++j)
        for (i64 i = 1; i <= p; ++i) v((j - 1) * p + i, (l - 1) * p + kk) = f.r(j, l) * f.w1(i, kk);
  const Vec<double> bdraw = gen_normal_multi(mv, v);
  f.g = Mat<double>(p, q);
  for (i64 j = 1; j <= q; ++j)
    for (i64 i = 1; i <= p; ++i) f.g(i, j) = bdraw((j - 1) * p + i);
  return f;
}

}  // namespace

void gen_invwishart_restrict(const Vec<i32>& ifree, const Vec<i32>& ifixed,
                             const Mat<double>& s, i32 df, Mat<double>& sigma,
                             Vec<double>& sd) {
  const char* who = "GEN_INVWISHART_RESTRICT";
  check_square(who, "S", s);
  const i64 n = s.rows();
  const i64 p = ifree.size(), q = ifixed.size();
  check_list(who, "ifree", ifree, n);
  check_list(who, "ifixed", ifixed, n);
  check_restrict_outputs(who, n, sigma, sd, q);
  const FreeRowsDraw f = free_rows_draw(ifree, ifixed, s, df);
  // Marginal block of the fixed rows.
  Mat<double> w2 = gen_invwishart_multi(f.r, df - static_cast<i32>(p));
  detail::restrict_assemble(ifree, ifixed, f.w1, f.g, w2, sigma, sd);
}

void gen_invwishart_given(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& s, i32 df,
                          const Mat<double>& c, Mat<double>& sigma) {
  const char* who = "GEN_INVWISHART_GIVEN";
  check_square(who, "S", s);
  const i64 n = s.rows();
  check_list(who, "ifree", ifree, n);
  check_list(who, "ifixed", ifixed, n);
  check_order(who, "sigma", sigma, n);
  check_order(who, "the given block", c, ifixed.size());
  const FreeRowsDraw f = free_rows_draw(ifree, ifixed, s, df);
  detail::assemble_given(ifree, ifixed, f.w1, f.g, c, sigma);
}

void gen_invwishart_restrict1(const Vec<i32>& /*unused*/, const Vec<i32>& ifixed,
                              const Mat<double>& s, i32 df, Mat<double>& sigma,
                              Vec<double>& sd) {
  const char* who = "GEN_INVWISHART_RESTRICT1";
  check_square(who, "S", s);
  const i64 n = s.rows();
  check_list(who, "ifixed", ifixed, n);
  check_restrict_outputs(who, n, sigma, sd, n);
  const Mat<double> w = gen_invwishart_multi(s, df);
  detail::restrict1_rescale(ifixed, w, sigma, sd);
}

namespace detail {

Vec<double> normal_multi_from(const Vec<double>& mean, const Mat<double>& cov,
                              const Vec<double>& u) {
  const i64 n = mean.size();
  check_order("GEN_NORMAL_MULTI", "covariance", cov, n);
  check_length("GEN_NORMAL_MULTI", "deviates", u.size(), n);
  if (n == 0) return Vec<double>();
  const Mat<double> l = denseop::fchols8(cov);
  return add_factor_times(mean, l.data(), l.ld(), u.data());
}

void restrict_assemble(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& w1,
                       const Mat<double>& g, Mat<double>& w2, Mat<double>& sigma,
                       Vec<double>& sd) {
  const i64 q = ifixed.size();
  // W2 becomes its correlation matrix C; each diagonal element is read
  // before any division touches it.
  for (i64 k = 1; k <= q; ++k) {
    sd(k) = std::sqrt(w2(k, k));
    for (i64 j = 1; j <= q; ++j) w2(k, j) = w2(k, j) / sd(k);
    for (i64 i = 1; i <= q; ++i) w2(i, k) = w2(i, k) / sd(k);
  }
  assemble_given(ifree, ifixed, w1, g, w2, sigma);
}

void assemble_given(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& w1,
                    const Mat<double>& g, const Mat<double>& c, Mat<double>& sigma) {
  const i64 p = ifree.size(), q = ifixed.size();
  const Mat<double> h = product(g, c);
  const Mat<double> hg = product_bt(h, g);
  for (i64 l = 1; l <= q; ++l)
    for (i64 k = 1; k <= q; ++k) sigma(ifixed(k), ifixed(l)) = c(k, l);
  for (i64 k = 1; k <= q; ++k) {
    for (i64 i = 1; i <= p; ++i) {
      sigma(ifree(i), ifixed(k)) = -h(i, k);
      sigma(ifixed(k), ifree(i)) = -h(i, k);
    }
  }
  for (i64 j = 1; j <= p; ++j)
    for (i64 i = 1; i <= p; ++i) sigma(ifree(i), ifree(j)) = w1(i, j) + hg(i, j);
}

void restrict1_rescale(const Vec<i32>& ifixed, const Mat<double>& w, Mat<double>& sigma,
                       Vec<double>& sd) {
  const i64 n = w.rows();
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) sigma(i, j) = w(i, j);
  for (i64 i = 1; i <= n; ++i) sd(i) = 1.0;
  for (i64 k = 1; k <= ifixed.size(); ++k) sd(ifixed(k)) = std::sqrt(sigma(ifixed(k), ifixed(k)));
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) sigma(i, j) = (sigma(i, j) / sd(i)) / sd(j);
}

}  // namespace detail

}  // namespace prob
