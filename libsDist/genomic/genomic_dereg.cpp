// Deregression of one animal's proof after Garrick, Taylor and Fernando
// (2009): the parent-average information is taken out of the proof, which
// becomes a deregressed observation with its own reliability and a weight
// for later genomic analyses.
#include <cmath>
#include <string>

#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"

namespace genomic {

namespace {
void report_line(const char* label, double v) {
  std::string t = label;
  layout::put_f(t, v, 10, 3);
  runtime::out_line(t);
}
}  // namespace

void dpdg(const Vec<double>& ebv, const Vec<double>& rel, double h2, double& dp, double* reldp, double* w,
          std::optional<double> c, bool report) {
  State& s = state();
  if (c) s.dpdg_c = *c;
  const double r1 = rel(1), r2 = rel(2), r3 = rel(3);
  const double lambda = (1 - h2) / h2;
  const double relpa = (r2 + r3) / 4;
  const double pa = (ebv(2) + ebv(3)) / 2;
  const double alpha = 1 / (0.5 - relpa);
  const double delta = (0.5 - relpa) / (1 - r1);
  const double zpa = lambda * (0.5 * alpha - 4 + 0.5 * std::sqrt(alpha * alpha + 16 / delta));
  const double zi = delta * zpa + 2 * lambda * (2 * delta - 1);
  const double ystar = (zi + 2 * lambda) * ebv(1) - 2 * lambda * pa;
  dp = zi == 0 ? 0.0 : ystar / zi;
  const double rdp = 1 - lambda / (lambda + zi);
  const double weight = (1 - h2) / ((s.dpdg_c + (1 - rdp) / rdp) * h2);
  if (reldp) *reldp = rdp;
  if (w) *w = weight;
  if (!report) return;
  runtime::out_line("Deregression Garrick et al 2009 GSE");
  report_line("lambda (1-h2)/h2", lambda);
  report_line("pa", pa);
  report_line("relpa", relpa);
  report_line("alpha", alpha);
  report_line("delta", delta);
  report_line("Z'paZpa", zpa);
  report_line("Zi'Zi", zi);
  report_line("ystar", ystar);
  report_line("Deregress proof", dp);
  if (reldp) report_line("Rel Deregress proof", rdp);
  if (w) report_line("Weight", weight);
}

}  // namespace genomic
