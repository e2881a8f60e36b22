// The end block of a sampler run: the solution files, the posterior means
// and standard deviations of the (co)variance matrices and thresholds, the
// continuation state and the deviance information criterion.
#include <cmath>
#include <string>

#include "dense/denseop.h"
#include "frame/framed.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "sampler/morlaine.h"
#include "sampler/morlaine_files.h"

namespace Morlaine {

namespace {

// Means and standard deviations of the leading d x d block of a sum and a
// sum of squares over n samples.
Mat<double> block_mean(const Mat<double>& s, i64 d, int n) {
  Mat<double> a(d, d);
  for (i64 j = 1; j <= d; ++j)
    for (i64 i = 1; i <= d; ++i) a(i, j) = posterior_mean(s(i, j), n);
  return a;
}

Mat<double> block_sd(const Mat<double>& s, const Mat<double>& q, i64 d, int n) {
  Mat<double> a(d, d);
  for (i64 j = 1; j <= d; ++j)
    for (i64 i = 1; i <= d; ++i) a(i, j) = posterior_sd(s(i, j), q(i, j), n);
  return a;
}

// Prints the mean, and the standard deviation when there are two samples
// or more (otherwise a line saying there is none).
void print_summary(const Mat<double>& s, const Mat<double>& q, i64 d, int n, const char* mean_title,
                   const char* sd_title) {
  denseop::printm8(block_mean(s, d, n), mean_title, "(10g12.4)");
  if (n >= 2) denseop::printm8(block_sd(s, q, d, n), sd_title, "(10g12.4)");
  else runtime::say(sd_title, ": one stored sample, no SD");
}

}  // namespace

void summaries() {
  const State& st = state();
  const model::State& m = model::state();
  const int n = nkept();
  if (n < 1) {
    runtime::say("no stored samples: no ave G, SD G, ave R, SD R or threshold means");
    return;
  }
  for (int e = 1; e <= m.neff; ++e) {
    if (!st.ESTIMATED(e) || m.randomnumb(e) < 1) continue;
    const i64 d = static_cast<i64>(m.randomnumb(e)) * m.ntrait;
    print_summary(st.SUMG(e), st.SSG(e), d, n, "ave G", "SD G");
  }
  print_summary(st.SUMR, st.SSR, m.ntrait, n, "ave R", "SD R");
  for (int k = 1; k <= st.NTHR; ++k)
    for (int j = st.MTHR(k); j <= st.NCAT(k) - 1; ++j) {
      const double mean = posterior_mean(st.SUMTI(k, j), n);
      if (n >= 2)
        runtime::say(k, "-th trait", j, "-th threshold (mean and SD)", mean,
                     posterior_sd(st.SUMTI(k, j), st.SSTI(k, j), n));
      else
        runtime::say(k, "-th trait", j, "-th threshold (mean and SD)", mean, "(one stored sample, no SD)");
    }
}

void dic() {
  State& st = state();
  model::State& m = model::state();
  const int nt = m.ntrait;
  const int n = nkept();
  const std::string stars(40, '*');
  runtime::say(stars);
  runtime::say("***************** DIC ******************");
  if (st.BURNIN == 0) runtime::say("**  CAUTION! # burn-in should be > 0  **");
  runtime::say(stars);
  if (n < 1) {
    runtime::say("no stored samples: no DIC");
    return;
  }
  // Posterior means of the deviance, the solutions and R. With "fixed_var"
  // the rounds add no deviance, and R is the starting matrix.
  if (!st.FIXED_VAR) st.DBAR /= static_cast<double>(n);
  for (i64 i = 1; i <= st.NEQ; ++i) st.SOL(i) = posterior_mean(st.SOLS(i), n);
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) m.r(i, j) = posterior_mean(st.SUMR(i, j), n);
  // A mean R that is not positive semi-definite (a zero held inside a block
  // of R, whose draws are made whole and the zero set afterwards) gives the
  // records no Gaussian density: the DIC is left out, and the run ends with
  // its files.
  if (const i64 row = denseop::first_negative_pivot(m.r)) {
    runtime::say("# stored samples", n);
    if (!st.FIXED_VAR) runtime::say("D-bar", st.DBAR);
    runtime::say("no DIC: the posterior mean of R is not positive semi-definite (row " + std::to_string(row) +
                 "), so the deviance at the posterior means is not defined");
    return;
  }
  const double det = denseop::fdets8(m.r);
  m.rinv = denseop::finvcs8(m.r);

  // The Gaussian density of a record of nt traits, as in the rounds, so
  // that D-bar and D(theta-bar) are on one scale (2 pi in single precision).
  const double c = gaussian_constant(nt, det);
  st.LOGL = 0;
  Vec<double> res(nt);
  for (i64 r = 1; r <= st.NREC; ++r) {
    take_record(r);
    decode_record();
    find_addresses();
    weighted_residuals(r, res);
    st.LOGL -= 0.5 * (residual_form(res, m.rinv) + c);
  }
  st.LOGL = -2.0 * st.LOGL;  // D(theta-bar)

  runtime::say("detR", det);
  runtime::say("# stored samples", n);
  if (st.FIXED_VAR) {
    runtime::say("D(theta-bar)", st.LOGL);
    runtime::say("(co)variances held fixed: no D-bar, DIC or effective number of parameters");
    return;
  }
  runtime::say("D-bar", st.DBAR);
  runtime::say("D(theta-bar)", st.LOGL);
  runtime::say("DIC = 2*D-bar - D(theta-bar) =", 2 * st.DBAR - st.LOGL);
  runtime::say("Effective number of parameters =", st.DBAR - st.LOGL);
}

void end_block() {
  const State& st = state();
  const int n = nkept();
  if (n < 1)
    runtime::say("no stored samples: no posterior means; \"final_solutions\" and \"binary_final_solutions\" are not "
                 "written (an earlier run's are removed)");
  else if (n < 2)
    runtime::say("one stored sample: no posterior SDs (0 in the solution files)");
  if ((st.KEEP_SOL || st.FIXED_VAR) && n >= 1) store_final_solutions();
  // "last_solutions" is written here and completed after the others: under
  // the run's group of files it is the last one renamed (morlaine_run). Its
  // last record, the digests of the files a continuation reads back beside
  // it, follows "binary_final_solutions" (none where no round was stored).
  framed::Writer last;
  if (!st.FIXED_VAR) {
    summaries();
    last.create("last_solutions");
    store_last_solutions(last);
  }
  dic();
  state().FINAL_DIGEST = State::FileDigest{};
  if (n >= 1) store_final_solutions_binary();
  if (!st.FIXED_VAR) store_file_digests(last);
  last.close();
}

}  // namespace Morlaine
