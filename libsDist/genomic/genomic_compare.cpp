// Comparison and alignment of G with A22: tuning of G to the means of A22,
// the regressions of G on A22 over the off-diagonal and over all elements
// with their correlations, the correlation of the two diagonals, and the
// covariance, correlation and correlation-matrix routines.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_passes.h"
#include "genomic/genomic_steps.h"

namespace genomic {

namespace {

using fmt::fixed;
using fmt::line;

using sparsem::densem;


// Sums of one regression of G on A22 over a set of positions.
struct reg_sums {
  std::int64_t n = 0;
  double sa = 0, saa = 0, sg = 0, sgg = 0, sga = 0;
  void add(double g, double a) {
    ++n;
    sa += a;
    saa += a * a;
    sg += g;
    sgg += g * g;
    sga += g * a;
  }
  // The sums of the next block of positions.
  void add(const reg_sums& o) {
    n += o.n;
    sa += o.sa;
    saa += o.saa;
    sg += o.sg;
    sgg += o.sgg;
    sga += o.sga;
  }
};

// The sums over the columns of n x n matrices, block by block (see
// genomic_passes.h), added in block order; take(g, a, i, j) tells whether
// the position counts.
template <class Take>
reg_sums sums_by_blocks(const densem& g, const densem& a22, Take&& take) {
  const i64 n = g.n;
  const std::vector<reg_sums> parts = dense_block_partials<reg_sums>(n, [&](i64 j0, i64 j1) {
    reg_sums p;
    for (i64 j = j0; j <= j1; ++j) {
      const double* gc = g.x.col(j);
      const double* ac = a22.x.col(j);
      for (i64 i = 1; i <= n; ++i)
        if (take(ac[i - 1], i, j)) p.add(gc[i - 1], ac[i - 1]);
    }
    return p;
  });
  reg_sums all;
  for (const reg_sums& p : parts) all.add(p);
  return all;
}

struct reg_result {
  double b0 = 0, b1 = 0, r = 0;
};

reg_result regress(const reg_sums& s) {
  const double n = static_cast<double>(s.n);
  const double cov = (s.sga - s.sa * s.sg / n) / (n - 1);
  const double vara = (s.saa - s.sa * s.sa / n) / (n - 1);
  const double varg = (s.sgg - s.sg * s.sg / n) / (n - 1);
  reg_result r;
  r.b1 = cov / vara;
  r.b0 = (s.sg - r.b1 * s.sa) / n;
  r.r = cov / std::sqrt(varg * vara);
  return r;
}

// The regression over the sums, or, with fewer than two elements, the
// lines that say there is none and coefficients of 0.
reg_result regress_if_any(const reg_sums& s) {
  if (s.n >= 2) return regress(s);
  line("");
  line("    NO ELEMENTS to estimate statistics !!!");
  return {};
}

void check_order(const densem& g, const densem& a22) {
  if (g.n != a22.n) stop("RegGonA: error matrix dimension not match", a22.n, g.n);
}

void coefficient_lines(const reg_result& r) {
  line("");
  line("    Estimating Regression Coefficients G = b0 11' + b1 A + e");
  line("    Regression coefficients b0 b1 = " + fixed(r.b0, 10, 3) + fixed(r.b1, 10, 3));
}

// The four-line box of a low correlation.
void low_box(const std::string& head, double thr, bool last_as_stop) {
  const std::string stars = " " + std::string(71, '*');
  line(stars);
  line(head + fixed(thr, 5, 2) + "  !!!!!  *");
  line(" * MISIDENTIFIED GENOMIC SAMPLES OR POOR QUALITY GENOMIC DATA *");
  if (last_as_stop) runtime::stop_text(stars);
  line(stars);
}

// Mean of the diagonal, of the off-diagonal and of all elements.
struct means {
  double d = 0, o = 0, a = 0;
};
means matrix_means(const densem& x) {
  const i64 n = x.n;
  const Vec<double> diag = denseop::diag_mat_vec8(x.x);
  double sd = 0, sa = 0;
  for (double v : diag.std()) sd += v;
  const std::vector<double> parts = dense_block_partials<double>(n, [&](i64 j0, i64 j1) {
    double p = 0;
    for (i64 k = (j0 - 1) * n; k < j1 * n; ++k) p += x.x.data()[k];
    return p;
  });
  for (double v : parts) sa += v;
  const double nn = static_cast<double>(n) * static_cast<double>(n);
  means m;
  m.d = sd / static_cast<double>(n);
  m.o = (sa - sd) / (nn - static_cast<double>(n));
  m.a = sa / nn;
  return m;
}

double variance(const Vec<double>& x) {
  const i64 n = x.size();
  if (n < 2) return 0;
  double s = 0;
  for (double v : x.std()) s += v;
  const double mean = s / static_cast<double>(n);
  double ss = 0;
  for (double v : x.std()) ss += (v - mean) * (v - mean);
  return ss / static_cast<double>(n - 1);
}

// Correlation with the messages of a zero variance.
double correlation(const Vec<double>& x, const Vec<double>& y) {
  const double vx = variance(x), vy = variance(y);
  const double cov = compute_covar(x, y);
  if (vx == 0.0) say("    Variance of 1st is Zero !!");
  if (vy == 0.0) say("    Variance of 2nd is Zero !!");
  if (vx == 0.0 || vy == 0.0) return 0;
  return cov / std::sqrt(vx * vy);
}

// Why G cannot be tuned by the method with these means, slope b and
// intercept a; empty when it can. A slope of 0 would make G a constant
// matrix, and a slope or intercept that is not a finite number a matrix of
// no numbers: the run stops on either, naming the cause.
std::string untunable(const means& mg, const means& ma, i64 n, int which, double b, double a) {
  if (n == 0 || (std::isfinite(b) && b != 0.0 && std::isfinite(a))) return {};
  const std::string by = "Tuning of G by method " + std::to_string(which);
  auto values = [](double d, double o) { return " (" + layout::digits(d, 6) + " and " + layout::digits(o, 6) + ")"; };
  if (which == 1 || which == 2) {
    if (n < 2)
      return by + " needs the mean off-diagonal elements of G and A22, so at least two genotyped animals; there is " +
             std::to_string(n) + ": tune by method 3 or 4, or not at all (tunedG 0)";
    if (mg.d == mg.o)
      return by + ": the mean diagonal and the mean off-diagonal element of G are equal" + values(mg.d, mg.o) +
             ", and the slope divides by their difference";
    if (which == 2 && ma.d == ma.o)
      return by + ": the mean diagonal and the mean off-diagonal element of A22 are equal" + values(ma.d, ma.o) +
             ", which makes the slope 0";
  }
  if (!std::isfinite(mg.a) || !std::isfinite(ma.a))
    return by + ": " + (std::isfinite(mg.a) ? "A22" : "G") + " holds elements that are not finite numbers";
  return by + ": the means of G" + values(mg.d, mg.o) + " and A22" + values(ma.d, ma.o) +
         " (diagonal and off-diagonal) give no finite slope and intercept";
}

}  // namespace

void suggestvalues(densem& g, const densem& a22, int which) {
  const State& s = state();
  const means mg = matrix_means(g), ma = matrix_means(a22);
  double b = 0, a = 0;
  switch (which) {
    case 1:
      b = 1 / (mg.d - mg.o);
      a = ma.d - mg.d * b;
      break;
    case 2:
      b = (ma.d - ma.o) / (mg.d - mg.o);
      a = ma.d - mg.d * b;
      break;
    case 3:
    case 4:
      b = 1;
      a = ma.a - mg.a;
      break;
    default:
      say("wrong option");
      runtime::stop_text("");
  }
  // Stopped before the report, whose ratio would show no number.
  if (const std::string why = untunable(mg, ma, g.n, which, b, a); !why.empty()) runtime::stop_text(" " + why);
  if (s.msg > 0) {
    auto pair = [](const std::string& t, double v) { return t + " " + fixed(v, 7, 3) + " "; };
    line("");
    line(" Scale G matrix according to A22 -  Method: " + std::to_string(which));
    line(pair("    Diagonal A: ", ma.d) + pair("   Offdiagonal A: ", ma.o) + pair("   All A: ", ma.a) +
         pair("   Difference:", ma.d - ma.o));
    line(pair("    Diagonal G: ", mg.d) + pair("   Offdiagonal G: ", mg.o) + pair("   All G: ", mg.a) +
         pair("   Difference:", mg.d - mg.o));
    line(pair("    Diff G Diag - G OffDiag: ", mg.d - mg.o) +
         pair("   (da-oa)/(dg-og): ", (ma.d - ma.o) / (mg.d - mg.o)));
    line(pair("    Diff A OffDiag - G OffDiag: ", ma.o - mg.o));
    line(pair("    Diff A all - G all: ", ma.a - mg.a));
    line("    New Alpha: " + fixed(b * s.walpha, 7, 3) + "   New Beta: " + fixed(b * s.wbeta, 7, 3) +
         "   :New Delta " + fixed(a, 7, 3) + "   ");
  }
  for_dense_elements(g.x, [which, a, b](double v, i64) { return which == 4 ? v * (1 - a / 2) + a : b * v + a; });
}

void cor_offdiag(const densem& g, const densem& a22) {
  const State& s = state();
  check_order(g, a22);
  const double thr = s.thrcorag;
  const reg_sums sum = sums_by_blocks(g, a22, [thr](double a, i64 i, i64 j) { return i != j && a >= thr; });
  line("");
  line(" Off-Diagonal");
  line("    Using " + std::to_string(sum.n) + " elements from A22 >= " + fixed(s.thrcorag, 0, 5));
  const reg_result r = regress_if_any(sum);
  coefficient_lines(r);
  line("");
  line("    Correlation Off-Diagonal elements G & A" + fixed(r.r, 10, 3));
  runtime::out_line(" ");
  if (sum.n > 1 && r.r < s.thrwarncorag)
    low_box(" * CORRELATION FOR OFF-DIAGONALS G & A22 IS LOW THAN ", s.thrwarncorag, false);
  if (sum.n > 1 && r.r < s.thrstopcorag)
    low_box(" * STOP CORRELATION FOR OFF-DIAGONALS G & A22 IS LOW THAN ", s.thrstopcorag, true);
}

void reggona(densem& g, const densem& a22, bool adjust) {
  check_order(g, a22);
  const reg_sums sum = sums_by_blocks(g, a22, [](double, i64, i64) { return true; });
  line("");
  line(" All elements - Diagonal / Off-Diagonal");
  // One element (one genotyped animal) has no variance to regress on: the
  // statistics are given as 0, as the off-diagonal regression does.
  const reg_result r = regress_if_any(sum);
  line("    Estimating Regression Coefficients G = b0 11' + b1 A + e");
  line("    Regression coefficients b0 b1 = " + fixed(r.b0, 10, 3) + fixed(r.b1, 10, 3));
  line("");
  line("    Correlation all elements G & A" + fixed(r.r, 10, 3));
  if (!adjust || g.n == 0) return;
  // G is divided by the slope: a zero or non-finite slope leaves no usable G.
  if (sum.n < 2)
    runtime::stop_text(" RegGonA: the regression of G on A22 needs at least two elements (two genotyped animals) "
                       "- G cannot be adjusted on A22");
  if (!(std::isfinite(r.b1) && r.b1 != 0.0 && std::isfinite(r.b0))) {
    const std::string why = !std::isfinite(sum.sgg) ? "G holds elements that are not finite numbers"
                            : !std::isfinite(sum.saa)
                                ? "A22 holds elements that are not finite numbers"
                                : "the slope is 0 or no number (the elements of A22 have no variance, or G none "
                                  "along them)";
    runtime::stop_text(" RegGonA: " + why + " - G cannot be adjusted on A22");
  }
  for_dense_elements(g.x, [&r](double v, i64) { return (v - r.b0) / r.b1; });
}

double compute_covar(const Vec<double>& x, const Vec<double>& y) {
  if (x.size() != y.size()) say("lengths of x and y differ, covar");
  const i64 n = x.size(), np = std::min(x.size(), y.size());
  double sxy = 0, sx = 0, sy = 0;
  for (i64 i = 1; i <= np; ++i) sxy += x(i) * y(i);
  for (double v : x.std()) sx += v;
  for (double v : y.std()) sy += v;
  const double dn = static_cast<double>(n);
  return (sxy - sx * sy / dn) / (dn - 1);
}

double compute_corr(const Vec<double>& x, const Vec<double>& y) {
  if (x.size() != y.size()) say("lengths of x and y differ, corr");
  return correlation(x, y);
}

void correlationinb(const Vec<double>& x, const Vec<double>& y) {
  line("");
  line(" Correlation of Genomic Inbreeding and Pedigree Inbreeding");
  if (x.size() != y.size()) say("lengths of x and y differ, corr");
  line("     Correlation: " + fixed(correlation(x, y), 10, 4));
}

Mat<double> cov2cor(const Mat<double>& c) {
  const i64 n = c.rows();
  Mat<double> r(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) r(i, j) = c(i, j) / std::sqrt(c(i, i) * c(j, j));
  return r;
}

}  // namespace genomic
