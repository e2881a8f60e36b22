// The genomic relationship matrix G of the genotyped animals: the product
// of the centred genotypes by blocks of SNPs built from the byte codes (or
// from the centred real values), the scalings, the unified diagonal of
// method 3, the scale after Gianola et al. 2009 and the file "sum2pq"; the
// removal of flagged animals from a matrix of the genotyped animals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_kernels.h"
#include "genomic/genomic_steps.h"
#include "frame/units.h"

namespace genomic {

namespace {

using fmt::fixed;

using sparsem::densem;

constexpr int unit_sum2pq = 888;


// A scale or divisor that G is divided by must be a finite non-zero number.
void check_divisor(double v, const char* what) {
  if (state().ngen == 0) return;  // an empty G is divided by nothing
  if (!(std::isfinite(v) && v != 0.0)) runtime::stop("G:", what, "is", v, "- G cannot be scaled by it");
}

// The Gianola scale and, with msg above 10, its seven lines.
double gianola(const Vec<double>& q, int msg) {
  const i64 k = q.size();
  const double dk = static_cast<double>(k);
  double sum = 0, h = 0;
  for (double v : q.std()) {
    sum += v;
    h += v * (1 - v);
  }
  const double mean = sum / dk;
  h /= dk;
  double ss = 0;
  for (double v : q.std()) ss += (v - mean) * (v - mean);
  const double var = ss / (dk - 1);
  const double c = mean * (1 - mean) / var - 1;
  const double alpha = mean * c, beta = (1 - mean) * c;
  const double p0 = alpha / (alpha + beta), q0 = beta / (alpha + beta);
  const double x = (p0 - q0) * (p0 - q0) + 2 * h * (2 + alpha + beta) / (alpha + beta);
  if (msg > 10) {
    runtime::out_line("   Scale using correction by Gianola et al 2009");
    runtime::out_line("      Mean Freq:         " + fixed(mean, 12, 4));
    runtime::out_line("      Var Freq:          " + fixed(var, 12, 4));
    runtime::out_line("      Alpha & Beta:      " + fixed(alpha, 12, 4) + fixed(beta, 12, 4));
    runtime::out_line("      p0 & q0;           " + fixed(p0, 12, 4) + fixed(q0, 12, 4));
    runtime::out_line("      H: (sum(p*(1-p)/k):" + fixed(h, 12, 4) + fixed(2 * dk * h, 12, 4));
    runtime::out_line("      Scale x & x*k:     " + fixed(x, 12, 4) + fixed(dk * x, 12, 4));
  }
  return dk * x;
}

// Variance 2p(1 - p) of a SNP, with the floor that the centring step uses.
double snp_variance(double p) {
  double v = 2 * p * (1 - p);
  return v == 0.0 ? static_cast<double>(1e-5f) : v;
}

}  // namespace

double getscalegianola(const Vec<double>& p) { return gianola(p, state().msg); }

void scaleg(Mat<double>& g, const Vec<double>& d) {
  const i64 n = g.rows();
  for (i64 k = 1; k <= n; ++k) {
    double* col = g.col(k);
    for (i64 i = 1; i <= n; ++i) col[i - 1] /= std::sqrt(d(i) * d(k));
  }
}

void uar(Mat<double>& g, const Mat<std::uint8_t>& codes, int missing, const Vec<double>& pc,
         const Vec<double>& d) {
  say("UAR");
  const i64 ns = codes.rows(), n = codes.cols();
  // Term of each of the codes 0, 1 and 2 per SNP.
  std::vector<double> tab(static_cast<std::size_t>(3 * ns));
  for (i64 j = 1; j <= ns; ++j) {
    const double p = pc(j), v = snp_variance(p);
    for (int x = 0; x < 3; ++x)
      tab[static_cast<std::size_t>(3 * (j - 1) + x)] = (x * x - (1 + 2 * p) * x + 2 * p * p) / v;
  }
  for (i64 i = 1; i <= n; ++i) {
    const std::uint8_t* c = codes.col(i);
    double t = 0;
    for (i64 j = 0; j < ns; ++j) {
      const int x = c[j];
      if (x == missing) continue;  // a missing genotype is told by its code
      if (x < 3) {
        t += tab[static_cast<std::size_t>(3 * j + x)];
      } else {
        const double p = pc(j + 1);
        t += (x * x - (1 + 2 * p) * x + 2 * p * p) / snp_variance(p);
      }
    }
    g(i, i) = 1 + t / d(i);
  }
}

Vec<double> snp_factors(const setup_work& w, int whichg) {
  const i64 ns = w.wsnp.size();
  Vec<double> mult(ns, 1.0);
  for (i64 j = 1; j <= ns; ++j) {
    if (whichg == 2 || whichg == 3) mult(j) = w.wsnp(j);
    if (whichg == 4) mult(j) = std::sqrt(w.wsnp(j));
    if (w.wfile.size() != 0) mult(j) *= std::sqrt(w.wfile(j));
  }
  return mult;
}

void createg(densem& g, setup_work& w, int whichg, int /*whichfreq*/) {
  State& s = state();
  if (whichg < 1 || whichg > 4) stop("G method not implemented", whichg);
  runtime::out_line("");
  runtime::out_line(" Calculating G Matrix ");
  if (s.msg > 0) mywalltime();

  // Real values: m (nsnp, ngen), centred by precreateg.
  const bool real = s.lrealsnp;
  const i64 n = real ? s.m.cols() : s.codes.cols(), ns = real ? s.m.rows() : s.codes.rows();
  if (n != s.ngen) stop("G: genotypes of", n, "animals for", s.ngen, "genotyped animals");
  if (w.pcentre.size() != ns || w.pscale.size() != ns || w.wsnp.size() != ns || w.denom.size() != n ||
      (w.wfile.size() != 0 && w.wfile.size() != ns) || (real && whichg == 3 && w.uar.size() != n))
    stop("G: frequencies, weights or denominators do not match", ns, "SNPs and", n, "animals");

  // Per-SNP factor of the centred code and per-animal factor: the scaling
  // by the denominators is carried into the product.
  const Vec<double> mult = snp_factors(w, whichg);
  Vec<double> rowf(n, 1.0);
  const bool fold = s.whichscale == 1;
  if (fold)
    for (i64 i = 1; i <= n; ++i) rowf(i) = 1.0 / std::sqrt(w.denom(i));

  if (g.n != n || g.x.rows() != n) sparsem::zero_densem(g, n);
  Vec<double> shift(ns);
  for (i64 j = 1; j <= ns; ++j) shift(j) = 2 * w.pcentre(j);
#ifdef SDIST_MYMKL
  // Threaded build: methods 1 to 3 hand the whole product Z Z' to the
  // threaded BLAS in one call, on the whole n x nsnp matrix Z (8 bytes per
  // genotype), with a cleared G. Real values are made Z where they stand in
  // m (which G is the last step to read) and the product is taken as M' M.
  std::int64_t observed = 0;
  if (whichg != 4) {
    g.x.fill(0.0);
    if (real) {
      scale_values(s.m, mult, rowf);
      mmp_columns(g.x, s.m);
      observed = w.observed;
    } else {
      Mat<double> z;
      observed = codes_matrix(z, s.codes, s.missingsnp, shift, mult, rowf);
      mmp(g.x, z);
    }
  } else if (real) {
    values_product(g.x, s.m, mult, rowf);
    observed = w.observed;
  } else {
    observed = codes_product(g.x, s.codes, s.missingsnp, shift, mult, rowf);
  }
#else
  if (whichg != 4) say("MMP - OPTML");
  const float t0 = seconds();
  std::int64_t observed = 0;
  if (real) {
    values_product(g.x, s.m, mult, rowf);
    observed = w.observed;
  } else {
    observed = codes_product(g.x, s.codes, s.missingsnp, shift, mult, rowf);
  }
  if (whichg != 4) say("Elapsed time", seconds() - t0);
#endif
  if (s.msg > 0) mywalltime();
  // G of no animal is empty; G of animals without any genotype is nothing.
  if (n > 0 && observed == 0) stop("G: no SNP left (no genotype observed) - G cannot be built");

  double md = 0;
  for (i64 i = 1; i <= n; ++i) md += g.x(i, i);
  md /= static_cast<double>(s.ngen);

  double scale = 0;
  if (s.whichfreqscale != 1) scale = gianola(w.pscale, s.msg);

  switch (s.whichscale) {
    case 1: {
      double sum = 0;
      for (double d : w.denom.std()) sum += d;
      s.sum2pq = n > 0 ? sum / static_cast<double>(n) : 0.0;
      check_divisor(s.sum2pq, "mean scale denominator (sum2pq)");
      break;
    }
    case 2:
      runtime::out_line("");
      say("Scale Trace", md, md / static_cast<double>(s.nsnp));
      check_divisor(md, "mean diagonal");
      for (double& v : g.x.std()) v /= md;
      s.sum2pq = md;
      break;
    case 3:
      runtime::out_line("");
      say("Scale Gianola et al. 2009", scale, scale / static_cast<double>(s.nsnp));
      check_divisor(scale, "Gianola scale");
      for (double& v : g.x.std()) v /= scale;
      s.sum2pq = scale;
      break;
    default:
      stop("wrong whichscale", s.whichscale);
  }

  if (whichg == 3) {
    if (real) {
      // The sums of the terms were taken by the centring, from the values.
      say("UAR");
      for (i64 i = 1; i <= n; ++i) g.x(i, i) = 1 + w.uar(i) / w.denom(i);
    } else {
      uar(g.x, s.codes, s.missingsnp, w.pcentre, w.denom);
    }
  }

  units::Unit& u = units::open_unit(unit_sum2pq, "sum2pq", "w");
  u.write_line(runtime::free_line(s.sum2pq));
  units::close_unit(unit_sum2pq);
}

}  // namespace genomic
