// Morlaineb's option reader, its checks of the held traits and its
// rescaling of the residual draw; the rest of the run is Morlaine's.
#include "sampler/morlaineb.h"

#include <cmath>

#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "frame/model.h"
#include "frame/runtime.h"

namespace Morlaineb {

const Morlaine::Variant& variant() {
  static const Morlaine::Variant v{"MORLAINEB ver. 2.104", defaults_and_checks, liability, gibbssub,
                                   "* Start Morlaine........", flag_traits};
  return v;
}

void defaults_and_checks() { Morlaine::read_options(residual_option); }

void residual_option() {
  Morlaine::State& st = Morlaine::state();
  const int nt = model::state().ntrait;
  int n = 0;
  Vec<std::string> xc;
  Morlaine::option_texts("residual", n, xc);
  if (n < 1) return;
  // Traits without a value would be left free without a word: refused.
  if (n < nt)
    runtime::stop("!!! OPTION residual needs one value per trait:", n, "values for", nt, "traits !!!");
  for (int t = 1; t <= nt; ++t) {
    st.RESID(t) = Morlaine::option_int("residual", xc, t);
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

void gibbssub() { Morlaine::gibbssub_with(rescale_residual); }

void rescale_residual(Mat<double>& w) {
  Morlaine::State& st = Morlaine::state();
  if (!st.BINARY) return;
  const i64 n = w.rows();
  Mat<double> d(n, n, 0.0);
  for (i64 i = 1; i <= n; ++i) {
    if (st.RESID(i) != 1) {
      d(i, i) = 1.0;
      continue;
    }
    const double di = std::sqrt(w(i, i));
    d(i, i) = di;
    // The solutions of trait i: equations i, i + n, i + 2n, ...
    for (i64 k = i; k <= st.NEQ; k += n) st.SOL(k) /= di;
  }
  const Mat<double> q = denseop::finvcs8(d);
  Mat<double> p(n, n), r(n, n);
  const int nn = denseop::blas::to_int(n);
  denseop::blas::gemm("N", "N", nn, nn, nn, 1.0, w.data(), nn, q.data(), nn, 0.0, p.data(), nn);
  denseop::blas::gemm("N", "N", nn, nn, nn, 1.0, q.data(), nn, p.data(), nn, 0.0, r.data(), nn);
  w = r;
}

}  // namespace Morlaineb
