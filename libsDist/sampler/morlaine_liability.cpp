// Liabilities of the categorical traits and draws of the missing traits of
// one record, the conditional residual distribution of one trait given the
// others, and the liability bounds that the threshold draw reads.
#include <algorithm>
#include <cmath>

#include "dense/denseop.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "random/prob.h"
#include "sampler/morlaine.h"

namespace Morlaine {

void prepare_record(i64 r) {
  State& st = state();
  const int nt = model::state().ntrait;
  const float mis = static_cast<float>(st.MIS);
  for (int k = 1; k <= st.NTHR; ++k) st.CAT_Y(k) = 0;
  for (int t = 1; t <= nt; ++t) {
    st.Y_ORIG(t) = st.Y(t);
    st.OBSERVED(t) = st.Y_ORIG(t) != mis;
  }
  for (int k = 1; k <= st.NTHR; ++k) {
    const int t = st.THR(k);
    if (!st.OBSERVED(t)) continue;
    st.CAT_Y(k) = static_cast<int>(std::trunc(st.Y_ORIG(t)));
    st.Y(t) = st.NEW_Y(t, r);
  }
}

void predict_missing_y(int t) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait;
  st.MEAN_E = 0;
  st.VAR_E = m.r(t, t);
  if (nt == 1) return;
  // The conditioning traits: observed, or drawn earlier in this record;
  // chosen by their flags, never by the value of their residual.
  std::uint64_t set = 0;
  int n = 0;
  for (int i = 1; i <= nt; ++i)
    if (i != t && st.KNOWN(i)) {
      ++n;
      if (nt <= 64) set |= std::uint64_t{1} << (i - 1);
    }
  if (n == 0) return;

  State::Conditioning* c = nullptr;
  if (nt <= 64) {
    for (State::Conditioning& x : st.COND[static_cast<std::size_t>(t)])
      if (x.set == set) {
        c = &x;
        break;
      }
  }
  State::Conditioning fresh;
  if (c == nullptr) {
    fresh.set = set;
    fresh.idx = Vec<int>(n);
    int k = 0;
    for (int i = 1; i <= nt; ++i)
      if (i != t && st.KNOWN(i)) fresh.idx(++k) = i;
    Mat<double> rss(n, n);
    for (int b = 1; b <= n; ++b)
      for (int a = 1; a <= n; ++a) rss(a, b) = m.r(fresh.idx(a), fresh.idx(b));
    denseop::pos_def(rss, "v22 matrix not pos def, fixed", 1e-8, &fresh.repaired);
    const Mat<double> inv = denseop::finvcs8(rss);
    fresh.b = Vec<double>(n);
    for (int b = 1; b <= n; ++b) {
      double s = 0;
      for (int a = 1; a <= n; ++a) s += m.r(t, fresh.idx(a)) * inv(a, b);
      fresh.b(b) = s;
    }
    double s = 0;
    for (int a = 1; a <= n; ++a) s += fresh.b(a) * m.r(fresh.idx(a), t);
    fresh.var = m.r(t, t) - s;
    if (nt <= 64) {
      st.COND[static_cast<std::size_t>(t)].push_back(fresh);
      c = &st.COND[static_cast<std::size_t>(t)].back();
    } else {
      c = &fresh;
    }
  } else if (c->repaired) {
    // The repair message belongs to every conditioning that meets it.
    runtime::say("v22 matrix not pos def, fixed");
  }
  double mean = 0;
  for (int a = 1; a <= n; ++a) mean += c->b(a) * st.E(c->idx(a));
  st.MEAN_E = mean;
  st.VAR_E = c->var;
}

namespace {

// A liability of categorical trait k drawn in an outer category (side -1:
// the lowest, 1: the highest) whose conditional mean lies within 3 SDs of
// the outer bound: the bound, not the data, then shapes the draw.
void check_outer_bound(int k, int side, double mean, double var) {
  State& st = state();
  if (st.BOUND_ROUND(k)) return;
  const double reach = side * mean + 3 * std::sqrt(std::max(var, 0.0));
  if (reach > st.INFTY(k)) st.BOUND_ROUND(k) = 1;
}

}  // namespace

void note_liability_bounds() {
  State& st = state();
  for (int k = 1; k <= st.NTHR; ++k) {
    if (!st.BOUND_ROUND(k)) continue;
    st.BOUND_ROUND(k) = 0;
    if (st.AT_BOUND(k)++ > 0) continue;
    st.AT_BOUND_FIRST(k) = st.ROUND;
    runtime::say("!!! round " + std::to_string(st.ROUND) + ": liabilities of trait " + std::to_string(st.THR(k)) +
                 " reach the outer bound +-" + runtime::free_line(st.INFTY(k)).substr(1) +
                 " of its categories: the chain drifts where flat priors leave the posterior improper (a "
                 "(co)variance the data hold too weakly, or a level of a fixed effect whose records are all in one "
                 "category); OPTION prior gives the (co)variances degrees of belief");
  }
}

void report_liability_bounds() {
  const State& st = state();
  for (int k = 1; k <= st.NTHR; ++k)
    if (st.AT_BOUND(k) > 0)
      runtime::say("!!! liabilities of trait " + std::to_string(st.THR(k)) + " reached the outer bound +-" +
                   runtime::free_line(st.INFTY(k)).substr(1) + " in " + std::to_string(st.AT_BOUND(k)) +
                   " rounds, the first round " + std::to_string(st.AT_BOUND_FIRST(k)) +
                   ": the samples are not estimates; see OPTION prior");
}

void liability() { draw_liabilities(true); }

void draw_liabilities(bool scale) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  for (int t = 1; t <= nt; ++t) {
    double f = 0;
    for (int e = 1; e <= ne; ++e) f += st.WEIGHT_COV(e, t) * st.SOL(st.ADDRESS(e, t));
    st.FIT(t) = f;
  }
  for (int t = 1; t <= nt; ++t) {
    st.E(t) = st.OBSERVED(t) ? static_cast<double>(st.Y(t)) - st.FIT(t) : 0.0;
    st.KNOWN(t) = st.OBSERVED(t);
  }
  int k = 0;
  for (int t = 1; t <= nt; ++t) {
    if (st.CAT(t) <= 0) {
      if (!st.OBSERVED(t)) {
        predict_missing_y(t);
        st.Y(t) = static_cast<float>(prob::gen_normal_scalar(st.MEAN_E + st.FIT(t), st.VAR_E));
      }
    } else {
      ++k;
      predict_missing_y(t);
      const double mean = st.MEAN_E + st.FIT(t);
      const int c = st.CAT_Y(k);
      if (!st.OBSERVED(t)) {
        st.Y(t) = static_cast<float>(prob::gen_normal_scalar(mean, st.VAR_E));
      } else if (c >= 1) {
        st.LBOUND = st.TI(k, c - 1);
        st.UBOUND = c == st.NCAT(k) ? st.INFTY(k) : st.TI(k, c);
        if (c == 1 || c == st.NCAT(k)) check_outer_bound(k, c == 1 ? -1 : 1, mean, st.VAR_E);
        st.Y(t) = static_cast<float>(prob::gen_trunc_normal_scalar(st.LBOUND, st.UBOUND, mean, st.VAR_E));
      } else if (c <= -1) {
        st.LBOUND = st.TI(k, -c - 1);
        st.UBOUND = st.INFTY(k);
        check_outer_bound(k, 1, mean, st.VAR_E);
        st.Y(t) = static_cast<float>(prob::gen_trunc_normal_scalar(st.LBOUND, st.UBOUND, mean, st.VAR_E));
      }
      if (scale && (st.CAT(t) == 2 || (st.RESID(t) == 1 && st.CAT(t) > 1)))
        st.Y(t) = static_cast<float>(static_cast<double>(st.Y(t)) / std::sqrt(m.r(t, t)));
    }
    st.E(t) = static_cast<double>(st.Y(t)) - st.FIT(t);
    st.KNOWN(t) = 1;
  }
}

void threshold_bounds() {
  // Each round gathers the bounds afresh (the record pass resets them to
  // the outer bounds first): for every category, the largest liability of
  // the round's records in it (LOWER_MAX, the lowest value the threshold
  // above the category may take) and the smallest (UPPER_MIN, the highest
  // value the threshold below may take). A censored record in category c
  // or above is bounded only from below, so it moves only UPPER_MIN(c), the
  // bound on the threshold under it. A category without a record in the
  // round keeps the outer bound, and a missing category adds nothing.
  State& st = state();
  for (int k = 1; k <= st.NTHR; ++k) {
    const int c = st.CAT_Y(k);
    if (c == 0) continue;
    const double y = st.Y(st.THR(k));
    const int cat = c < 0 ? -c : c;
    if (cat > st.LOWER_MAX.cols()) continue;  // a censored code above the last category
    if (c > 0) st.LOWER_MAX(k, cat) = std::max(st.LOWER_MAX(k, cat), y);
    st.UPPER_MIN(k, cat) = std::min(st.UPPER_MIN(k, cat), y);
  }
}

void draw_thresholds() {
  State& st = state();
  const bool stored = stored_round(st.ROUND);
  for (int k = 1; k <= st.NTHR; ++k) {
    const int ncat = st.NCAT(k);
    if (st.MTHR(k) >= ncat) continue;
    for (int j = 0; j <= st.MAXCAT; ++j) st.NEWTI(j + 1) = st.TI(k, j);
    for (int j = st.MTHR(k); j <= ncat - 1; ++j) {
      st.LBOUND = std::max(st.LOWER_MAX(k, j), st.NEWTI(j));
      st.UBOUND = std::min(st.UPPER_MIN(k, j + 1), st.NEWTI(j + 2));
      double v;
      if (st.UBOUND > st.LBOUND) {
        v = prob::gen_uniform_real(st.LBOUND, st.UBOUND);
        st.NEWTI(j + 1) = v;
      } else {
        runtime::say("Warning !!! lower bound > upper bound", st.LBOUND, st.UBOUND, j);
        v = st.NEWTI(j + 1);
      }
      st.TI(k, j) = v;
      if (stored) {
        st.SUMTI(k, j) += v;
        st.SSTI(k, j) += v * v;
      }
      runtime::say(k, "-th trait", j, "-th threshold =", st.TI(k, j));
    }
  }
}

}  // namespace Morlaine
