// Categorical traits and their starting thresholds.
#include <algorithm>
#include <cmath>

#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "sampler/morlaine.h"

namespace Morlaine {

void setup_thresholds() {
  State& st = state();
  const model::State& m = model::state();
  if (st.NTHR < 1) return;
  st.THR = Vec<int>(st.NTHR);
  st.NCAT = Vec<int>(st.NTHR);
  st.INFTY = Vec<double>(st.NTHR);
  st.MTHR = Vec<int>(st.NTHR, 3);
  st.CAT_Y = Vec<int>(st.NTHR);
  st.AT_BOUND = Vec<int>(st.NTHR, 0);
  st.AT_BOUND_FIRST = Vec<int>(st.NTHR, 0);
  st.BOUND_ROUND = Vec<char>(st.NTHR, 0);
  st.BOUND_TOLD = Vec<int>(st.NTHR, 0);
  st.BOUND_MEAN = Vec<double>(st.NTHR, 0.0);
  st.BOUND_SD = Vec<double>(st.NTHR, 0.0);
  st.CUT_SUM = Vec<double>(st.NTHR, 0.0);
  st.CUT_SHARE = Vec<double>(st.NTHR, 0.0);
  st.CUT_SD = Vec<double>(st.NTHR, 0.0);
  st.CUT_N = Vec<i64>(st.NTHR, 0);
  st.CUT_ROUNDS = Vec<int>(st.NTHR, 0);
  st.CUT_FIRST = Vec<int>(st.NTHR, 0);
  st.CUT_TOLD = Vec<int>(st.NTHR, 0);
  int k = 0;
  for (int i = 1; i <= m.ntrait; ++i)
    if (st.CAT(i) >= 1) {
      ++k;
      st.THR(k) = i;
      st.NCAT(k) = st.CAT(i);
      st.INFTY(k) = st.CAT(i) + st.NCENSOR(k);
      // Two held thresholds (0 and 1) fix a liability's origin and scale.
      // Where Morlaineb holds the trait's residual variance at 1 that sets
      // the scale, so only threshold 1 is held (at 0) and threshold 2 on
      // are drawn; holding threshold 2 as well would over-constrain the
      // trait (a binary trait has no threshold 2 and is not changed).
      if (st.BINARY && st.RESID(i) == 1) st.MTHR(k) = 2;
    }
  st.MAXCAT = 0;
  for (int j = 1; j <= st.NTHR; ++j) st.MAXCAT = std::max(st.MAXCAT, st.NCAT(j));

  st.TI.resize(st.NTHR, st.MAXCAT);
  st.FIXED_TI.resize(st.NTHR, st.MAXCAT);
  st.SUMTI.resize(st.NTHR, st.MAXCAT);
  st.SSTI.resize(st.NTHR, st.MAXCAT);
  st.NEWTI = Vec<double>(st.MAXCAT + 1);
  st.LOWER_MAX.resize(st.NTHR, std::max(st.MAXCAT, 1));
  st.UPPER_MIN.resize(st.NTHR, std::max(st.MAXCAT, 1));

  for (k = 1; k <= st.NTHR; ++k) {
    st.TI(k, 0) = -st.INFTY(k);
    st.TI(k, st.NCAT(k)) = st.INFTY(k);
    for (int j = 1; j <= st.NCAT(k) - 1; ++j) st.TI(k, j) = j - 1;
  }

  for (k = 1; k <= st.NTHR; ++k) {
    const OptionValues o = option_texts("thresholds");
    const int n = o.n;
    if (n < 1) continue;
    if (n >= st.NCAT(k))
      runtime::stop("*** Check the option for thresholds:", k, "-th category", n, " >", st.NCAT(k) - 1);
    st.MTHR(k) = n + 1;
    runtime::say(k, st.MTHR(k));
    for (int j = 1; j <= n; ++j) {
      // The value as a double-precision number read from its text, so the
      // digits written are kept.
      st.FIXED_TI(k, j) = o.real(j);
      runtime::say(k, "-th category", j, "-th threshold :", st.FIXED_TI(k, j));
      st.TI(k, j) = st.FIXED_TI(k, j);
    }
    // The fixed thresholds must increase, and the drawn ones start above
    // the last fixed one in unit steps, so every category starts with an
    // interval that is not empty.
    for (int j = 2; j <= n; ++j)
      if (!(st.TI(k, j) > st.TI(k, j - 1)))
        runtime::stop("*** Check the option for thresholds: threshold", j, "(", st.TI(k, j),
                      ") not above threshold", j - 1, "(", st.TI(k, j - 1), ")");
    for (int j = n + 1; j <= st.NCAT(k) - 1; ++j) st.TI(k, j) = st.TI(k, n) + (j - n);
    if (!(st.TI(k, 1) > -st.INFTY(k)) || !(st.TI(k, st.NCAT(k) - 1) < st.INFTY(k)))
      runtime::stop("*** Check the option for thresholds: thresholds of categorical trait", k,
                    "must lie between", -st.INFTY(k), "and", st.INFTY(k));
  }

  for (k = 1; k <= st.NTHR; ++k)
    for (int j = 1; j <= st.NCAT(k) - 1; ++j)
      runtime::say("* initial threshold for trait", k, "  category", j, st.TI(k, j));
}

}  // namespace Morlaine
