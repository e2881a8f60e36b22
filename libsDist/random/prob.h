// Model-facing draws in double precision, built on the single-precision
// generator and deviates of ranlib (each deviate is widened without further
// rounding): seeds, uniform, normal, chi-square and inverse chi-square
// draws, the normal density, distribution function and inverse with their
// remembered mean and standard deviation, truncated normal draws, and the
// multivariate normal, Wishart, inverse Wishart and restricted inverse
// Wishart draws.
//
// Needs: ranlib, denseop (fchols8, finvcs8), runtime, matrix.
#pragma once

#include <cstdint>
#include <optional>

#include "frame/matrix.h"

namespace prob {

using i32 = std::int32_t;

// Process-wide state of the module.
struct State {
  double cdf_mean = 0.0, cdf_sd = 1.0;  // remembered pair of normalcdf
  double inv_mean = 0.0, inv_sd = 1.0;  // remembered pair of normal_invcdf
  double wm = 0.0, wv = 0.0;    // last conditional mean / variance of gen_trunc_normal_mult_mt
  double wm1 = 0.0, wv1 = 0.0;  // the same of gen_trunc_normal_mult_mt1
  i32 nmx = 0;        // order the work arrays of gen_normal_multi are allocated for
  Mat<double> v;      // nmx x nmx: Cholesky factor of the current call (leading block)
  Vec<double> u;      // nmx: standard normal deviates of the current call
  Mat<double> l;      // the factor of the last call of the in-place draw, of its exact order

  void reset();  // back to the program-start state
};
State& state();

// ---------------------------------------------------------------- seeds and uniforms

// Sets the generator up, draws once, then installs the pair (s, s) on the
// current generator; s must lie in 1 .. 2147483398.
void set_seed(i32 s);
double gen_uniform_base();  // one uniform widened to double
double gen_uniform_real(std::optional<double> a = {}, std::optional<double> b = {});
i32 gen_uniform_integer(i32 a, i32 b);  // a + floor(u (b - a + 1))

// ---------------------------------------------------------------- scalar draws

// mean + sqrt(variance) * snorm(); the mean without a draw when variance <= 0.
double gen_normal_scalar(std::optional<double> mean = {}, std::optional<double> variance = {});
double gen_normal_scalar(double mean, double variance);  // the same with both given
double gen_chisq(double s, i32 df);     // s times a chi-square(df) draw
double gen_invchisq(double s, i32 df);  // 1 / (s times a chi-square(df) draw)

// ---------------------------------------------------------------- normal distribution

double normal(double x);  // density with the constant of single-precision pi
// Phi((x - mean) / sd); a given mean or sd replaces the remembered one.
double normalcdf(double x, std::optional<double> mean = {}, std::optional<double> sd = {});
// mean + sd Phi^-1(p) after clamping p into [1e-10 (single), 0.9999999999];
// the clamped value is written back into p.
double normal_invcdf(double& p, std::optional<double> mean = {}, std::optional<double> sd = {});

// ---------------------------------------------------------------- truncated normal draws

// Normal(mean, variance) truncated to [a, b], by inversion with one uniform.
double gen_trunc_normal_scalar(double a, double b, std::optional<double> mean = {},
                               std::optional<double> variance = {});
// The same draw with mean and variance given.
double gen_trunc_normal_scalar(double a, double b, double mean, double variance);
// The draw with mean and variance given in two steps that together are
// that function: the set-up, which draws nothing and changes no state (the
// root of the variance and the distribution values of the two standardized
// bounds, as the draw forms them; a <= b and variance > 0, which the draw
// checks first, are the caller's to check), and the finish, which leaves the
// remembered pair of normalcdf as the draw does and takes the uniform, the
// inverse and the clamp. A thread may make the set-up of a later draw while
// another runs the generator.
struct TruncSetup {
  double mean = 0, sd = 1, fa = 0, fb = 1;
};
TruncSetup trunc_normal_setup(double a, double b, double mean, double variance);
double trunc_normal_finish(double a, double b, const TruncSetup& s);
// Phi(z) for the bounds of the draw, below and above: cumnor's value, or
// where z lies so far out in the tail that the draw is the same with it, 0
// below (z in [-1e9, -12]) and 1 above (z in [9, 1e9], where it is 1).
double trunc_lower_cdf(double z);
double trunc_upper_cdf(double z);
// Multivariate normal with the first component truncated to [a, b].
Vec<double> gen_trunc_normal_mult(double a, double b, const Vec<double>& mean,
                                  const Mat<double>& cov);
// Per-component bounds (component i bounded when b(i) > a(i)), drawn by
// successive conditional draws; mt1 draws the leading unbounded components
// jointly; mt2 draws all unbounded components jointly first.
Vec<double> gen_trunc_normal_mult_mt(const Vec<double>& a, const Vec<double>& b,
                                     const Vec<double>& mean, const Mat<double>& cov);
Vec<double> gen_trunc_normal_mult_mt1(const Vec<double>& a, const Vec<double>& b,
                                      const Vec<double>& mean, const Mat<double>& cov);
Vec<double> gen_trunc_normal_mult_mt2(const Vec<double>& a, const Vec<double>& b,
                                      const Vec<double>& mean, const Mat<double>& cov);

// ---------------------------------------------------------------- multivariate draws

// mean + L z, L the lower Cholesky factor of cov, z n standard normal deviates.
Vec<double> gen_normal_multi(const Vec<double>& mean, const Mat<double>& cov);
// The same draw, the same deviates and the same factor, into draw (sized to
// the order); the factor is made in work storage kept between calls, so a
// caller drawing many small vectors of one order allocates nothing.
void gen_normal_multi(const Vec<double>& mean, const Mat<double>& cov, Vec<double>& draw);
// L T T' L' with L the lower Cholesky factor of s (n x n); needs df >= n.
Mat<double> gen_wishart_multi(const Mat<double>& s, i32 df);
// Generalized inverse of the draw gen_wishart_multi makes from the same state.
Mat<double> gen_invwishart_multi(const Mat<double>& s, i32 df);

// Inverse Wishart draw from s with the variances of the rows in ifixed held
// at 1, drawn block by block (marginal block of ifixed, conditional block of
// ifree, regression). Writes sigma at the rows and columns of both lists and
// sd(1..q), sd(k) belonging to row ifixed(k).
void gen_invwishart_restrict(const Vec<i32>& ifree, const Vec<i32>& ifixed,
                             const Mat<double>& s, i32 df, Mat<double>& sigma,
                             Vec<double>& sd);
// The inverse Wishart draw from s conditional on its block at the rows and
// columns of ifixed being c (q x q): sigma(ifixed, ifixed) = c exactly, and
// the conditional block of the rows of ifree and their regression on the
// rows of ifixed drawn as gen_invwishart_restrict draws them (the same
// deviates in the same order: p gamma and p(p-1)/2 normal deviates, then
// p q normal deviates). Under an inverse Wishart the block of ifixed is
// independent of the other two, so this is the exact conditional
// distribution. Writes sigma at the rows and columns of both lists.
void gen_invwishart_given(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& s, i32 df,
                          const Mat<double>& c, Mat<double>& sigma);
// The whole inverse Wishart draw, rows and columns of ifixed rescaled to
// unit variance; the first argument is not read. Writes all of sigma and
// sd(1..n) (1 for unlisted rows).
void gen_invwishart_restrict1(const Vec<i32>& unused, const Vec<i32>& ifixed,
                              const Mat<double>& s, i32 df, Mat<double>& sigma,
                              Vec<double>& sd);

// The deterministic steps behind the draws, for checking them on given
// deviates.
namespace detail {
// mean + L u with L = fchols8(cov).
Vec<double> normal_multi_from(const Vec<double>& mean, const Mat<double>& cov,
                              const Vec<double>& u);
// Steps after the three draws of gen_invwishart_restrict: w1 (p x p), g
// (p x q regression draw), w2 (q x q, overwritten by its correlation matrix).
void restrict_assemble(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& w1,
                       const Mat<double>& g, Mat<double>& w2, Mat<double>& sigma,
                       Vec<double>& sd);
// The last step of gen_invwishart_restrict and gen_invwishart_given: sigma
// from w1, g and the block c of the rows of ifixed.
void assemble_given(const Vec<i32>& ifree, const Vec<i32>& ifixed, const Mat<double>& w1,
                    const Mat<double>& g, const Mat<double>& c, Mat<double>& sigma);
// Steps after the draw w of gen_invwishart_restrict1.
void restrict1_rescale(const Vec<i32>& ifixed, const Mat<double>& w, Mat<double>& sigma,
                       Vec<double>& sd);
}  // namespace detail

}  // namespace prob
