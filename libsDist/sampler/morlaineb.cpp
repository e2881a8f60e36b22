// Morlaineb's option reader, its checks of the held traits and its draw of
// the residual matrix given the held variances; the rest of the run is
// Morlaine's.
#include "sampler/morlaineb.h"

#include <cmath>
#include <limits>

#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "random/prob.h"

namespace Morlaineb {

const Morlaine::Variant& variant() {
  static const Morlaine::Variant v{"MORLAINEB ver. 2.104", defaults_and_checks, liability, gibbssub,
                                   "* Start Morlaine........", flag_traits,
                                   0};  // its liability step: draw_liabilities(false)
  return v;
}

void defaults_and_checks() { Morlaine::read_options(residual_option); }

void residual_option() {
  Morlaine::State& st = Morlaine::state();
  const int nt = model::state().ntrait;
  const Morlaine::OptionValues o = Morlaine::option_texts("residual");
  const int n = o.n;
  if (n < 1) return;
  // Traits without a value would be left free without a word: refused.
  if (n < nt)
    runtime::stop("!!! OPTION residual needs one value per trait:", n, "values for", nt, "traits !!!");
  for (int t = 1; t <= nt; ++t) {
    st.RESID(t) = o.whole(t);
    runtime::say(t, "-th trait residual variance =", st.RESID(t));
  }
}

void flag_traits() {
  Morlaine::State& st = Morlaine::state();
  const int nt = model::state().ntrait;
  for (int t = 1; t <= nt; ++t)
    if (st.CAT(t) == 2) st.RESID(t) = 1;
  for (int t = 1; t <= nt; ++t) {
    if (st.RESID(t) != 1) continue;
    runtime::say(t, " th trait : residual variance =", st.RESID(t));
    st.BINARY = true;
    if (st.CAT(t) == 0) runtime::stop("!!! this trait must be categorical !!!");
  }
}

void liability() { Morlaine::draw_liabilities(false); }

void gibbssub() { Morlaine::gibbssub_with(residual_draw); }

Mat<double> residual_draw(const Mat<double>& s, int df, const Vec<int>& rows) {
  const Morlaine::State& st = Morlaine::state();
  const model::State& m = model::state();
  const i64 n = s.rows();
  i64 p = 0, q = 0;
  for (i64 i = 1; i <= n; ++i) (st.RESID(rows(i)) == 1 ? q : p) += 1;
  // A block without held traits (all of R where none is held) is drawn as
  // Morlaine draws it.
  if (q == 0) return Morlaine::invwishart_draw(s, df, rows);
  Vec<prob::i32> free(p), held(q);
  p = q = 0;
  for (i64 i = 1; i <= n; ++i) {
    if (st.RESID(rows(i)) == 1) held(++q) = static_cast<prob::i32>(i);
    else free(++p) = static_cast<prob::i32>(i);
  }
  // The held traits' block: the correlations of the round's R (a unit
  // diagonal from the first residual draw on; the parameter file's matrix
  // before it).
  Mat<double> c(q, q), sff(q, q), mask(q, q);
  for (i64 l = 1; l <= q; ++l)
    for (i64 k = 1; k <= q; ++k) {
      const i64 a = rows(held(k)), b = rows(held(l));
      c(k, l) = k == l ? 1.0 : m.r(a, b) / std::sqrt(m.r(a, a) * m.r(b, b));
      sff(k, l) = s(held(k), held(l));
      mask(k, l) = st.ORIG_R(a, b);
    }
  if (q >= 2) held_correlations(c, sff, df, static_cast<int>(p), mask);
  Mat<double> r(n, n, 0.0);
  prob::gen_invwishart_given(free, held, denseop::finvcs8(s), df, c, r);
  return r;
}

bool held_log_terms(const Mat<double>& c, const Mat<double>& sff, double& logdet, double& trace) {
  const i64 q = c.rows();
  const int n = denseop::blas::to_int(q);
  // c = L L' (lower L), log |c| from its diagonal; then c^-1 from L, in
  // the lower triangle.
  Mat<double> w = c;
  if (denseop::blas::potrf("L", n, w.data(), n) != 0) return false;
  logdet = 0;
  for (i64 j = 1; j <= q; ++j) logdet += 2 * std::log(w(j, j));
  if (denseop::blas::potri("L", n, w.data(), n) != 0) return false;
  trace = 0;
  for (i64 j = 1; j <= q; ++j) {
    trace += sff(j, j) * w(j, j);
    for (i64 i = j + 1; i <= q; ++i) trace += (sff(i, j) + sff(j, i)) * w(i, j);
  }
  return true;
}

void held_correlations(Mat<double>& c, const Mat<double>& sff, int df, int p, const Mat<double>& mask) {
  const i64 q = c.rows();
  const double power = 0.5 * (static_cast<double>(df) + static_cast<double>(q) - p + 1);
  // The log density, -inf where c is not positive definite.
  const auto logd = [&] {
    double ld = 0, tr = 0;
    if (!held_log_terms(c, sff, ld, tr)) return -std::numeric_limits<double>::infinity();
    return -power * ld - 0.5 * tr;
  };
  for (i64 j = 2; j <= q; ++j)
    for (i64 i = 1; i < j; ++i) {
      if (mask(i, j) == 0) continue;
      const double r0 = c(i, j);
      // The slice: the points whose density is above u times the density at
      // r0. Points are tried uniformly on an interval that starts as (-1, 1)
      // and shrinks towards r0 at every point outside the slice.
      const double level = logd() + std::log(prob::gen_uniform_base());
      double lo = -1, hi = 1;
      for (;;) {
        const double r = lo + (hi - lo) * prob::gen_uniform_base();
        c(i, j) = c(j, i) = r;
        if (logd() > level) break;
        if (r < r0) lo = r;
        else hi = r;
        if (!(hi - lo > 1e-12)) {
          // Shrunk onto r0 itself, which is in the slice.
          c(i, j) = c(j, i) = r0;
          break;
        }
      }
    }
}

}  // namespace Morlaineb
