// Liabilities of the categorical traits and draws of the missing traits of
// one record, the conditional residual distribution of one trait given the
// others, the liability bounds that the threshold draw reads, and the lines
// on the outer bound of the liabilities.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "random/prob.h"
#include "sampler/morlaine.h"

namespace Morlaine {

namespace {

// The record of the data file whose traits are being drawn, for a draw
// that must name it.
i64 current_record = 0;

}  // namespace

// The steps of a record below run for every record in every round: each
// reads the record's vectors through pointers taken once (a store of a
// flag, a char, could otherwise be any of their sizes or storage for the
// compiler).

namespace {

// A record's values as read (y0), which are observed (not the missing
// code mis), and the category code of each of its nthr categorical traits
// (thr, 1-based) with its liability taken from the last round (kept) in
// place of the code; a missing one has code 0. For the calling thread's
// record and for a record prepared on the second thread alike.
inline void record_codes(int nt, int nthr, float mis, const int* thr, const float* kept, float* y, float* y0,
                         char* observed, int* cat) {
  for (int t = 0; t < nt; ++t) {
    const float v = y[t];
    y0[t] = v;
    observed[t] = v != mis;
  }
  for (int k = 0; k < nthr; ++k) {
    const int t = thr[k] - 1;
    if (!observed[t]) {
      cat[k] = 0;
      continue;
    }
    cat[k] = static_cast<int>(std::trunc(y0[t]));
    y[t] = kept[t];
  }
}

}  // namespace

void prepare_record(i64 r) {
  current_record = r;
  State& st = state();
  const int nt = model::state().ntrait, nthr = st.NTHR;
  record_codes(nt, nthr, static_cast<float>(st.MIS), st.THR.data(), nthr > 0 ? st.NEW_Y.col(r) : nullptr,
               st.Y.data(), st.Y_ORIG.data(), st.OBSERVED.data(), st.CAT_Y.data());
}

namespace {

// The conditioning of trait t on the traits flagged in known (n of them,
// the bits of set): the traits, the block of R among them, its inverse, the
// regression coefficients and the conditional variance. The block is
// repaired by pos_def (its message) where plain is false; where plain is
// true it is taken only where pos_def would leave it unchanged without a
// word (plainly_definite), and otherwise c.repaired says so and nothing
// else is made.
void make_conditioning(State::Conditioning& c, int t, const char* known, std::uint64_t set, int n, bool plain) {
  const model::State& m = model::state();
  const int nt = m.ntrait;
  c.set = set;
  c.idx = Vec<int>(n);
  int k = 0;
  for (int i = 1; i <= nt; ++i)
    if (i != t && known[i - 1]) c.idx(++k) = i;
  Mat<double> rss(n, n);
  for (int b = 1; b <= n; ++b)
    for (int a = 1; a <= n; ++a) rss(a, b) = m.r(c.idx(a), c.idx(b));
  if (plain) {
    if (!plainly_definite(rss)) {
      c.repaired = true;
      return;
    }
  } else {
    denseop::pos_def(rss, "v22 matrix not pos def, fixed", 1e-8, &c.repaired);
  }
  const Mat<double> inv = denseop::finvcs8(rss);
  c.b = Vec<double>(n);
  for (int b = 1; b <= n; ++b) {
    double s = 0;
    for (int a = 1; a <= n; ++a) s += m.r(t, c.idx(a)) * inv(a, b);
    c.b(b) = s;
  }
  double s = 0;
  for (int a = 1; a <= n; ++a) s += c.b(a) * m.r(c.idx(a), t);
  c.var = m.r(t, t) - s;
}

// The traits flagged in known other than t: their count and, for up to 64
// traits, the bits of their set.
inline int conditioning_set(int nt, int t, const char* known, std::uint64_t& set) {
  set = 0;
  int n = 0;
  for (int i = 1; i <= nt; ++i)
    if (i != t && known[i - 1]) {
      ++n;
      if (nt <= 64) set |= std::uint64_t{1} << (i - 1);
    }
  return n;
}

// The conditional mean of the residual given the residuals e of the set.
inline double conditional_mean(const State::Conditioning& x, int n, const double* e) {
  double mean = 0;
  const double* const b = x.b.data();
  const int* const idx = x.idx.data();
  for (int a = 0; a < n; ++a) mean += b[a] * e[idx[a] - 1];
  return mean;
}

}  // namespace

void predict_missing_y(int t) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait;
  st.MEAN_E = 0;
  st.VAR_E = m.r(t, t);
  if (nt == 1) return;
  // The conditioning traits: observed, or drawn earlier in this record;
  // chosen by their flags, never by the value of their residual.
  const char* const known = st.KNOWN.data();
  std::uint64_t set = 0;
  const int n = conditioning_set(nt, t, known, set);
  if (n == 0) return;

  State::Conditioning* c = nullptr;
  if (nt <= 64) {
    for (State::Conditioning& x : st.COND[static_cast<std::size_t>(t)])
      if (x.set == set) {
        c = &x;
        break;
      }
  }
  const double* const e = st.E.data();
  if (c != nullptr) {
    // The repair message belongs to every conditioning that meets it.
    if (c->repaired) runtime::say("v22 matrix not pos def, fixed");
    st.MEAN_E = conditional_mean(*c, n, e);
    st.VAR_E = c->var;
    return;
  }
  State::Conditioning fresh;
  make_conditioning(fresh, t, known, set, n, false);
  st.MEAN_E = conditional_mean(fresh, n, e);
  st.VAR_E = fresh.var;
  if (nt <= 64) st.COND[static_cast<std::size_t>(t)].push_back(std::move(fresh));
}

bool near_outer_bound(int side, double bound, double mean, double rtt) {
  // The test below decides only where it agrees with the one after it,
  // which takes a root: w > 0 and w^2 > rtt (1 + 2^-40) (all three rounded)
  // give W = bound - side mean > sqrt(rtt) (1 + 2^-40 - 5 u)^(1/2) >=
  // fl(sqrt(rtt)) (u = 2^-53), so the real bound - fl(sqrt(rtt)) is >= the
  // float side mean, and so is its rounding. A rounded w or w^2 of 0, an
  // infinity or a NaN fails the test and takes the root.
  const double w = bound - side * mean;
  if (w > 0 && w * w > rtt * (1 + 0x1p-40)) return false;
  return !(side * mean <= bound - std::sqrt(std::max(rtt, 0.0)));
}

double outer_cut_share_full(int side, double inner, double bound, double mean, double var) {
  const double sd = std::sqrt(var);
  const double a = side * (inner - mean) / sd, b = (bound - side * mean) / sd;
  // Q(b) / Q(a), Q the upper tail; below 1.5e-8 it is taken as 0, without a
  // tail computed: for a >= 0 the ratio is at most exp(-(b * b - a * a) / 2)
  // <= exp(-(b - a)^2 / 2), for a < 0 at most 2 Q(b).
  if (a >= 0 ? b - a > 6 : b > 6) return 0;
  // Far out (a above 20) the tails' own asymptotic ratio: erfc underflows.
  if (a > 20) return a / b * std::exp(-0.5 * (b - a) * (b + a));
  const double qa = std::erfc(a / std::sqrt(2.0));
  return qa > 0 ? std::erfc(b / std::sqrt(2.0)) / qa : 0;
}

bool outer_cut_negligible(int side, double inner, double bound, double mean, double var) {
  // The share's own rule gives exactly 0 where b > 6 and, for a >= 0, also
  // b - a > 6 (a and b the distances of the threshold and the bound from the
  // mean in SDs, as outer_cut_share_full rounds them). This test sees the
  // same with squares, without the root and the two divisions, and only
  // with room to spare: U = bound - side mean and, for X = side (inner -
  // mean) >= 0, D = U - X above 6.01 SDs (U^2 and D^2 above 36.1201 var),
  // U below 1e6 SDs, var in [1e-250, 1e250] (every product a normal
  // number). Then every rounding (u = 2^-53 each) moves the quotients by
  // less than 4 u (|U| + |X|) / sd < 8e6 u < 1e-9, and the 0.01 SD to spare
  // holds b > 6.009 and b - a > 6.009. Where the test fails, the share is
  // computed: its value is the same to the last bit either way.
  if (!(var >= 1e-250 && var <= 1e250)) return false;
  const double u = bound - side * mean;
  if (!(u > 0)) return false;
  const double u2 = u * u, lim = 36.1201 * var;
  if (!(u2 > lim && u2 < 1e12 * var)) return false;
  const double x = side * (inner - mean);
  if (x < 0) return true;
  const double d = u - x;
  return d > 0 && d * d > lim;
}

namespace {

// A liability of categorical trait k (trait t) drawn in an outer category
// (side -1: the lowest, 1: the highest) after the burn-in, whose conditional
// mean lies within one residual SD of the trait of the outer bound, or past
// it: the bound, not the data, then shapes the draw. The mean farthest out
// of the round is kept for the line that tells of it (mark_outer_bound,
// with the trait's residual SD, once the test has found it so).
void mark_outer_bound(State& st, int k, int side, double mean, double sd) {
  if (!st.BOUND_ROUND(k) || side * mean > std::fabs(st.BOUND_MEAN(k))) {
    st.BOUND_MEAN(k) = mean;
    st.BOUND_SD(k) = sd;
  }
  st.BOUND_ROUND(k) = 1;
}

void check_outer_bound(State& st, int k, int side, double mean, double rtt) {
  if (!near_outer_bound(side, st.INFTY(k), mean, rtt)) return;
  mark_outer_bound(st, k, side, mean, std::sqrt(std::max(rtt, 0.0)));
}

// A liability of categorical trait k drawn after the burn-in in an outer
// category whose draw is bounded by inner (a threshold) and by the outer
// bound on the side side (-1 the lowest category, 1 the highest and the
// censored codes), mean and variance those of the draw: its share of the
// conditional mass in the category that lies beyond the bound is added to
// the round's sum. A share the test finds negligible is exactly 0 and adds
// nothing.
void add_cut_share(State& st, int k, int side, double inner, double mean, double var) {
  if (!(var > 0)) return;
  ++st.CUT_N(k);
  if (outer_cut_negligible(side, inner, st.INFTY(k), mean, var)) return;
  st.CUT_SUM(k) += outer_cut_share_full(side, inner, st.INFTY(k), mean, var);
}

// Whether some (co)variance of the run is drawn under a flat prior (no
// degrees of belief): the cause the lines on the bound name first.
bool flat_covariance_prior() {
  const State& st = state();
  const model::State& m = model::state();
  if (st.FIXED_VAR) return false;
  if (st.NDB(m.neff + 1) == 0) return true;
  for (int e = 1; e <= m.neff; ++e)
    if (m.randomnumb(e) > 0 && st.ESTIMATED(e) && st.NDB(e) == 0) return true;
  return false;
}

// The outer bound of categorical trait k as the lines write it.
std::string bound_text(int k) { return "+-" + runtime::free_line(state().INFTY(k)).substr(1); }

// Rounds of this run after the burn-in, up to round.
int rounds_after_burnin(int round) {
  const State& st = state();
  return std::max(0, round - std::max(st.BURNIN, st.NCONT));
}

// A chain that is at the bound, not one that passes by: at the bound in 10
// rounds after the burn-in at least, and in 1 % of them at least. (A wide
// posterior's rare draw of a large residual variance, with a large fitted
// value, can take one record's conditional mean there for a round.)
bool sits_at_bound(int k, int round) {
  const State& st = state();
  return st.AT_BOUND(k) >= 10 && 100 * st.AT_BOUND(k) >= rounds_after_burnin(round);
}

}  // namespace

namespace {

// The share as the lines write it, in per cent.
std::string percent(double share) { return runtime::free_line(100 * share).substr(1) + " %"; }

// After a round's record pass: the bound's cut of trait k's liabilities in
// the round, counted and told of once it holds in cut_rounds_min rounds after
// the burn-in and in the share cut_rounds of them. The chain need not come
// near the bound for the cut to shape the posterior: where the data want a
// residual SD near the bound (three categories of which the middle one is
// narrow between thresholds held at 0 and 1), the draws of R shrink until
// the cut mass is small, and the posterior is the bound's.
void note_cut(int k) {
  State& st = state();
  if (st.CUT_N(k) == 0) return;
  const int t = st.THR(k);
  st.CUT_SHARE(k) = st.CUT_SUM(k) / static_cast<double>(st.CUT_N(k));
  st.CUT_SUM(k) = 0;
  st.CUT_N(k) = 0;
  if (st.CUT_SHARE(k) < cut_share) return;
  if (st.CUT_ROUNDS(k)++ == 0) st.CUT_FIRST(k) = st.ROUND;
  st.CUT_SD(k) = std::sqrt(std::max(model::state().r(t, t), 0.0));
  const int after = rounds_after_burnin(st.ROUND);
  if (st.CUT_TOLD(k) || st.CUT_ROUNDS(k) < cut_rounds_min || st.CUT_ROUNDS(k) < cut_rounds * after) return;
  st.CUT_TOLD(k) = st.ROUND;
  runtime::say("!!! round " + std::to_string(st.ROUND) + ": the outer bound " + bound_text(k) + " of trait " +
               std::to_string(t) + " cuts its liabilities: in " + std::to_string(st.CUT_ROUNDS(k)) + " of the " +
               std::to_string(after) + " rounds after the burn-in, the first round " + std::to_string(st.CUT_FIRST(k)) +
               ", its liabilities in outer categories had on average " + percent(cut_share) +
               " or more of their conditional mass in the category beyond the bound (in this round " +
               percent(st.CUT_SHARE(k)) + ", the trait's residual SD" + runtime::free_line(st.CUT_SD(k)) +
               "): the bound, not the data, shapes the posterior; OPTION censored moves the bound (the number of "
               "categories plus the censoring limit, 10 by default)" +
               (flat_covariance_prior()
                    ? "; with flat priors, a chain that follows the bound as it is moved out has an improper posterior "
                      "(OPTION prior)"
                    : ""));
}

}  // namespace

void note_liability_bounds() {
  State& st = state();
  for (int k = 1; k <= st.NTHR; ++k) {
    note_cut(k);
    if (!st.BOUND_ROUND(k)) continue;
    st.BOUND_ROUND(k) = 0;
    if (st.AT_BOUND(k)++ == 0) st.AT_BOUND_FIRST(k) = st.ROUND;
    if (st.BOUND_TOLD(k) || !sits_at_bound(k, st.ROUND)) continue;
    st.BOUND_TOLD(k) = st.ROUND;
    const std::string seen = "liabilities of trait " + std::to_string(st.THR(k)) + " at the outer bound " +
                             bound_text(k) + " of its categories in " + std::to_string(st.AT_BOUND(k)) +
                             " rounds after the burn-in, the first round " + std::to_string(st.AT_BOUND_FIRST(k)) +
                             " (a record's liability had a conditional mean within one residual SD of the bound or"
                             " past it; in this round" +
                             runtime::free_line(st.BOUND_MEAN(k)) + ", the trait's residual SD" +
                             runtime::free_line(st.BOUND_SD(k)) + ")";
    const std::string cause =
        flat_covariance_prior()
            ? "the chain drifts where flat priors leave the posterior improper (a (co)variance the data hold too "
              "weakly, or a level of a fixed effect whose records are all in one category); OPTION prior gives the "
              "(co)variances degrees of belief"
            : "the (co)variances have degrees of belief, so the chain drifts where a flat prior of a fixed effect "
              "leaves the posterior improper (a level whose records are all in one category: join them to another "
              "level's) or where the data hold the (co)variances too weakly for the degrees of belief given";
    runtime::say("!!! round " + std::to_string(st.ROUND) + ": " + seen + ": " + cause);
  }
}

void report_liability_bounds() {
  const State& st = state();
  const int last = st.NCONT + st.NSAMPLES;
  for (int k = 1; k <= st.NTHR; ++k)
    if (sits_at_bound(k, last))
      runtime::say("!!! liabilities of trait " + std::to_string(st.THR(k)) + " were at the outer bound " +
                   bound_text(k) + " in " + std::to_string(st.AT_BOUND(k)) + " of the " +
                   std::to_string(rounds_after_burnin(last)) + " rounds after the burn-in, the first round " +
                   std::to_string(st.AT_BOUND_FIRST(k)) + ": the samples are not estimates; " +
                   (flat_covariance_prior() ? "see OPTION prior" : "see the line of round " +
                                                                       std::to_string(st.BOUND_TOLD(k))));
  for (int k = 1; k <= st.NTHR; ++k)
    if (st.CUT_TOLD(k))
      runtime::say("!!! the outer bound " + bound_text(k) + " of trait " + std::to_string(st.THR(k)) +
                   " cut its liabilities in " + std::to_string(st.CUT_ROUNDS(k)) + " of the " +
                   std::to_string(rounds_after_burnin(last)) +
                   " rounds after the burn-in: the samples are the bound's; see the line of round " +
                   std::to_string(st.CUT_TOLD(k)));
}

namespace {

// A conditional residual variance that is not above 0 (a residual matrix
// that has lost its rank) leaves no distribution to draw a liability from
// between the bounds of its category: the stop keeps the words of the draw
// and names the round, the trait and the record where it came.
[[noreturn]] [[gnu::noinline]] void no_variance_stop(int t) {
  const State& st = state();
  runtime::stop_text(runtime::free_line("GEN_TRUNC_NORMAL: variance =", st.VAR_E, " <= 0") + " in round " +
                     std::to_string(st.ROUND) + ", trait " + std::to_string(t) + ", record " +
                     std::to_string(current_record) + " of data file " + model::state().datafile +
                     ": the residual variance of the trait given the other traits of the record is not above 0");
}

// The liability of trait t drawn between the bounds of its category.
inline double bounded_liability(const State& st, int t, double mean) {
  if (st.VAR_E <= 0.0) no_variance_stop(t);
  return prob::gen_trunc_normal_scalar(st.LBOUND, st.UBOUND, mean, st.VAR_E);
}

// sqrt(rtt), R(t, t) of trait t, kept for the next records of the round:
// taken again where rtt differs from the kept one in any bit (so -0 and a
// NaN too have their own root); a new entry holds 0 and its root 0.
inline double residual_sd(State& st, int t, double rtt) {
  const std::size_t i = static_cast<std::size_t>(t - 1);
  if (st.SCALE_R.size() <= i) {
    st.SCALE_R.resize(i + 1, 0.0);
    st.SCALE_SD.resize(i + 1, 0.0);
  }
  if (std::bit_cast<std::uint64_t>(st.SCALE_R[i]) != std::bit_cast<std::uint64_t>(rtt)) {
    st.SCALE_R[i] = rtt;
    st.SCALE_SD[i] = std::sqrt(rtt);
  }
  return st.SCALE_SD[i];
}

}  // namespace

namespace {

// The traits t0..ntrait of the current record in their order (k the
// categorical traits before t0): a missing linear trait drawn given the
// traits known, a categorical one drawn in its category (or freely where
// it is missing) and scaled, each then known with its residual.
inline void draw_traits(State& st, const model::State& m, int t0, int k, bool scale) {
  const int nt = m.ntrait;
  float* const y = st.Y.data();
  const double* const fit = st.FIT.data();
  double* const res = st.E.data();
  char* const known = st.KNOWN.data();
  const char* const observed = st.OBSERVED.data();
  const int* const cat = st.CAT.data();
  // The lines on the outer bound look at the liabilities after the burn-in.
  const bool watch = st.ROUND > st.BURNIN;
  for (int t = t0; t <= nt; ++t) {
    if (cat[t - 1] <= 0) {
      if (!observed[t - 1]) {
        predict_missing_y(t);
        y[t - 1] = static_cast<float>(prob::gen_normal_scalar(st.MEAN_E + fit[t - 1], st.VAR_E));
      }
    } else {
      ++k;
      predict_missing_y(t);
      const double mean = st.MEAN_E + fit[t - 1];
      const int c = st.CAT_Y(k);
      if (!observed[t - 1]) {
        y[t - 1] = static_cast<float>(prob::gen_normal_scalar(mean, st.VAR_E));
      } else if (c >= 1) {
        st.LBOUND = st.TI(k, c - 1);
        st.UBOUND = c == st.NCAT(k) ? st.INFTY(k) : st.TI(k, c);
        if (watch && (c == 1 || c == st.NCAT(k))) {
          const int side = c == 1 ? -1 : 1;
          check_outer_bound(st, k, side, mean, m.r(t, t));
          add_cut_share(st, k, side, side < 0 ? st.UBOUND : st.LBOUND, mean, st.VAR_E);
        }
        y[t - 1] = static_cast<float>(bounded_liability(st, t, mean));
      } else if (c <= -1) {
        st.LBOUND = st.TI(k, -c - 1);
        st.UBOUND = st.INFTY(k);
        if (watch) {
          check_outer_bound(st, k, 1, mean, m.r(t, t));
          add_cut_share(st, k, 1, st.LBOUND, mean, st.VAR_E);
        }
        y[t - 1] = static_cast<float>(bounded_liability(st, t, mean));
      }
      if (scale && (cat[t - 1] == 2 || (st.RESID(t) == 1 && cat[t - 1] > 1)))
        y[t - 1] = static_cast<float>(static_cast<double>(y[t - 1]) / residual_sd(st, t, m.r(t, t)));
    }
    res[t - 1] = static_cast<double>(y[t - 1]) - fit[t - 1];
    known[t - 1] = 1;
  }
}

}  // namespace

void liability() { draw_liabilities(true); }

void draw_liabilities(bool scale) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  const float* const y = st.Y.data();
  double* const fit = st.FIT.data();
  double* const res = st.E.data();
  char* const known = st.KNOWN.data();
  const char* const observed = st.OBSERVED.data();
  const double* const sol = st.SOL.data();
  {
    const i64* const address = st.ADDRESS.data();
    const double* const weight = st.WEIGHT_COV.data();
    const i64 lda = st.ADDRESS.ld(), ldw = st.WEIGHT_COV.ld();
    for (int t = 0; t < nt; ++t) {
      double f = 0;
      for (int e = 0; e < ne; ++e) f += weight[e + t * ldw] * sol[address[e + t * lda] - 1];
      fit[t] = f;
    }
  }
  for (int t = 0; t < nt; ++t) {
    res[t] = observed[t] ? static_cast<double>(y[t]) - fit[t] : 0.0;
    known[t] = observed[t];
  }
  draw_traits(st, m, 1, 0, scale);
}

void PreparedChunk::resize(i64 records, int ntrait, int neff, int ncat) {
  capacity = records;
  nt = ntrait;
  ne = neff;
  nthr = ncat;
  const std::size_t n = static_cast<std::size_t>(records), t = static_cast<std::size_t>(ntrait);
  const std::size_t et = static_cast<std::size_t>(neff) * t;
  rec.assign(n, Record{});
  y.assign(n * t, 0.0f);
  y0.assign(n * t, 0.0f);
  observed.assign(n * t, 0);
  cat.assign(n * static_cast<std::size_t>(ncat), 0);
  fit.assign(n * t, 0.0);
  res.assign(n * t, 0.0);
  address.assign(n * et, 1);
  weight.assign(n * et, 0.0);
}

bool records_preparable(const RecordDecoder& decode) {
  const State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait;
  // The decoding by the plan; conditionings of up to 64 traits kept by
  // their sets, and blocks of R factored and inverted by the plain loops
  // (no library call, which another thread may make meanwhile).
  const denseop::State& d = denseop::state();
  return !decode.general() && nt >= 1 && nt <= 64 && nt - 1 < d.small_inverse && nt - 1 <= d.panel &&
         st.Y.size() >= nt && st.CAT.size() >= nt && st.CAT_Y.size() >= st.NTHR && st.THR.size() >= st.NTHR &&
         (st.NTHR == 0 || st.NEW_Y.rows() >= nt);
}

RecordPreparer::RecordPreparer(const RecordDecoder& decode, bool watch) : decode_(decode), watch_(watch) {
  const State& st = state();
  const model::State& m = model::state();
  nt_ = m.ntrait;
  ne_ = m.neff;
  nthr_ = st.NTHR;
  mis_ = static_cast<float>(st.MIS);
  cat_.assign(st.CAT.data(), st.CAT.data() + nt_);
  rtt_.resize(static_cast<std::size_t>(nt_));
  for (int t = 1; t <= nt_; ++t) rtt_[static_cast<std::size_t>(t - 1)] = m.r(t, t);
  if (nthr_ > 0) {
    thr_.assign(st.THR.data(), st.THR.data() + nthr_);
    ncat_.assign(st.NCAT.data(), st.NCAT.data() + nthr_);
    infty_.assign(st.INFTY.data(), st.INFTY.data() + nthr_);
    const int top = st.MAXCAT;
    ti_.resize(static_cast<std::size_t>(nthr_) * static_cast<std::size_t>(top + 1));
    for (int k = 1; k <= nthr_; ++k)
      for (int j = 0; j <= top; ++j)
        ti_[static_cast<std::size_t>((k - 1) + nthr_ * j)] = st.TI(k, j);
  }
  sol_ = st.SOL.data();
  kept_ = st.NEW_Y.empty() ? nullptr : st.NEW_Y.data();
  kept_ld_ = st.NEW_Y.ld();
  cond_.resize(static_cast<std::size_t>(nt_) + 1);
}

bool RecordPreparer::conditioning(int t, const char* known, const double* e, double& mean_e, double& var_e) {
  // As predict_missing_y, with the table of its own.
  mean_e = 0;
  var_e = rtt_[static_cast<std::size_t>(t - 1)];
  if (nt_ == 1) return true;
  std::uint64_t set = 0;
  const int n = conditioning_set(nt_, t, known, set);
  if (n == 0) return true;
  std::vector<State::Conditioning>& list = cond_[static_cast<std::size_t>(t)];
  const State::Conditioning* h = nullptr;
  for (const State::Conditioning& q : list)
    if (q.set == set) {
      h = &q;
      break;
    }
  if (h == nullptr) {
    State::Conditioning fresh;
    make_conditioning(fresh, t, known, set, n, true);
    list.push_back(std::move(fresh));
    h = &list.back();
  }
  // A block that pos_def must look at (and may repair, with its message):
  // the record is drawn by the serial steps.
  if (h->repaired) return false;
  mean_e = conditional_mean(*h, n, e);
  var_e = h->var;
  return true;
}

void RecordPreparer::operator()(i64 r, PreparedChunk& c, i64 i) {
  const int nt = nt_, ne = ne_, nthr = nthr_;
  const std::size_t at = static_cast<std::size_t>(i);
  PreparedChunk::Record& x = c.rec[at];
  x.prepared = false;
  x.first = x.first_k = 0;
  x.draw = x.side = 0;
  x.near = x.cut = false;
  float* const y = c.y.data() + at * nt;
  float* const y0 = c.y0.data() + at * nt;
  char* const observed = c.observed.data() + at * nt;
  int* const cat = c.cat.data() + at * nthr;
  double* const fit = c.fit.data() + at * nt;
  double* const res = c.res.data() + at * nt;
  i64* const address = c.address.data() + at * ne * nt;
  double* const weight = c.weight.data() + at * ne * nt;
  decode_.into(r, x.weight, y, address, weight);
  record_codes(nt, nthr, mis_, thr_.data(), nthr > 0 ? kept_ + (r - 1) * kept_ld_ : nullptr, y, y0, observed, cat);
  // As draw_liabilities before its first draw.
  const double* const sol = sol_;
  for (int t = 0; t < nt; ++t) {
    double f = 0;
    for (int e = 0; e < ne; ++e) f += weight[e + t * ne] * sol[address[e + t * ne] - 1];
    fit[t] = f;
  }
  for (int t = 0; t < nt; ++t) res[t] = observed[t] ? static_cast<double>(y[t]) - fit[t] : 0.0;
  // The first trait drawn: the first categorical or missing one. The traits
  // before it are observed, so its conditioning traits are all observed.
  const int* const cats = cat_.data();
  int t = 1, k = 0;
  while (t <= nt && cats[t - 1] <= 0 && observed[t - 1]) ++t;
  if (t > nt) {
    x.prepared = true;
    return;
  }
  if (cats[t - 1] > 0) k = 1 + static_cast<int>(std::count_if(cats, cats + (t - 1), [](int v) { return v > 0; }));
  x.first = t;
  x.first_k = k;
  if (!conditioning(t, observed, res, x.mean_e, x.var_e)) return;
  x.mean = x.mean_e + fit[t - 1];
  if (k == 0 || !observed[t - 1]) {
    x.draw = 1;
    x.prepared = true;
    return;
  }
  const std::size_t kk = static_cast<std::size_t>(k - 1);
  auto ti = [this, kk](int j) { return ti_[kk + static_cast<std::size_t>(nthr_) * static_cast<std::size_t>(j)]; };
  const double infty = infty_[kk];
  const int ncat = ncat_[kk];
  const int code = cat[k - 1];
  double lower, upper, inner = 0;
  int side = 0;
  if (code >= 1) {
    lower = ti(code - 1);
    upper = code == ncat ? infty : ti(code);
    if (watch_ && (code == 1 || code == ncat)) {
      side = code == 1 ? -1 : 1;
      inner = side < 0 ? upper : lower;
    }
  } else if (code <= -1) {
    lower = ti(-code - 1);
    upper = infty;
    if (watch_) {
      side = 1;
      inner = lower;
    }
  } else {
    return;  // no category: nothing the chunk carries
  }
  // The draw's stops (a variance not above 0, bounds in the wrong order)
  // and anything not a finite number are left to the serial steps.
  if (!(x.var_e > 0) || !std::isfinite(x.var_e) || !std::isfinite(x.mean) || !std::isfinite(lower) ||
      !std::isfinite(upper) || lower > upper)
    return;
  x.draw = 2;
  x.lower = lower;
  x.upper = upper;
  if (side != 0) {
    x.side = static_cast<signed char>(side);
    const double rtt = rtt_[static_cast<std::size_t>(t - 1)];
    x.near = near_outer_bound(side, infty, x.mean, rtt);
    if (x.near) x.sd = std::sqrt(std::max(rtt, 0.0));
    x.cut = !outer_cut_negligible(side, inner, infty, x.mean, x.var_e);
    if (x.cut) x.share = outer_cut_share_full(side, inner, infty, x.mean, x.var_e);
  }
  const prob::TruncSetup u = prob::trunc_normal_setup(lower, upper, x.mean, x.var_e);
  x.setup[0] = u.mean;
  x.setup[1] = u.sd;
  x.setup[2] = u.fa;
  x.setup[3] = u.fb;
  x.prepared = true;
}

void finish_prepared(const PreparedChunk& c, i64 i, i64 r, bool scale) {
  current_record = r;
  State& st = state();
  const model::State& m = model::state();
  const int nt = c.nt, nthr = c.nthr;
  const std::size_t at = static_cast<std::size_t>(i);
  const PreparedChunk::Record& x = c.rec[at];
  st.WEIGHT = x.weight;
  float* const y = st.Y.data();
  double* const res = st.E.data();
  char* const known = st.KNOWN.data();
  {
    // A few values each: plain loops (a copy of a length known only here
    // would be a call).
    const float* const cy = c.y.data() + at * nt;
    const float* const cy0 = c.y0.data() + at * nt;
    const char* const co = c.observed.data() + at * nt;
    const double* const cf = c.fit.data() + at * nt;
    const double* const cr = c.res.data() + at * nt;
    float* const y0 = st.Y_ORIG.data();
    char* const observed = st.OBSERVED.data();
    double* const fit = st.FIT.data();
    for (int u = 0; u < nt; ++u) {
      y[u] = cy[u];
      y0[u] = cy0[u];
      observed[u] = co[u];
      known[u] = co[u];
      fit[u] = cf[u];
      res[u] = cr[u];
    }
    const int* const cc = c.cat.data() + at * nthr;
    int* const cat = st.CAT_Y.data();
    for (int k = 0; k < nthr; ++k) cat[k] = cc[k];
  }
  const int t = x.first;
  if (t == 0) return;
  st.MEAN_E = x.mean_e;
  st.VAR_E = x.var_e;
  const int k = x.first_k;
  if (x.draw == 1) {
    y[t - 1] = static_cast<float>(prob::gen_normal_scalar(x.mean, x.var_e));
  } else {
    st.LBOUND = x.lower;
    st.UBOUND = x.upper;
    if (x.side != 0) {
      if (x.near) mark_outer_bound(st, k, x.side, x.mean, x.sd);
      ++st.CUT_N(k);
      if (x.cut) st.CUT_SUM(k) += x.share;
    }
    const prob::TruncSetup u{x.setup[0], x.setup[1], x.setup[2], x.setup[3]};
    y[t - 1] = static_cast<float>(prob::trunc_normal_finish(x.lower, x.upper, u));
  }
  if (k > 0) {
    const int ct = st.CAT(t);
    if (scale && (ct == 2 || (st.RESID(t) == 1 && ct > 1)))
      y[t - 1] = static_cast<float>(static_cast<double>(y[t - 1]) / residual_sd(st, t, m.r(t, t)));
  }
  res[t - 1] = static_cast<double>(y[t - 1]) - st.FIT(t);
  known[t - 1] = 1;
  draw_traits(st, m, t + 1, k, scale);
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

namespace Morlaine {

void name_one_category_levels() {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  if (st.NTHR < 1) return;
  // The effects of the random groups (each group's first effect gives their
  // count); every other effect is fixed, with a flat prior.
  std::vector<char> random(static_cast<std::size_t>(ne) + 1, 0);
  for (int e = 1; e <= ne; ++e)
    if (m.randomtype(e) != 1)
      for (int j = 0; j < std::max(1, m.randomnumb(e)) && e + j <= ne; ++j) random[static_cast<std::size_t>(e + j)] = 1;
  // Per categorical trait and fixed cross-classified effect, per level: the
  // side of its records so far (0 none, -1 all in the lowest category, 1 all
  // in the highest or censored, 2 some record bounded on both sides or
  // records on both sides), their count and whether all have one code.
  struct Level {
    signed char side = 0;
    bool one_code = true;
    int code = 0;
    i64 count = 0;
  };
  struct Table {
    int k, e;
    std::vector<Level> levels;
  };
  std::vector<Table> tables;
  for (int k = 1; k <= st.NTHR; ++k)
    for (int e = 1; e <= ne; ++e)
      if (!random[static_cast<std::size_t>(e)] && m.effecttype(e) == 0 && m.pos_eff(e, st.THR(k)) != 0)
        tables.push_back({k, e, std::vector<Level>(static_cast<std::size_t>(m.nlev(e)) + 1)});
  if (tables.empty()) return;
  const float mis = static_cast<float>(st.MIS);
  for (i64 r = 1; r <= st.NREC; ++r) {
    take_record(r);
    decode_record();
    find_addresses();
    for (Table& tb : tables) {
      const int t = st.THR(tb.k);
      if (st.Y(t) == mis || st.WEIGHT_COV(tb.e, t) == 0) continue;
      const int c = static_cast<int>(std::trunc(st.Y(t)));
      const int side = c == 1 ? -1 : (c == st.NCAT(tb.k) || c < 0 ? 1 : 2);
      const i64 l = (st.ADDRESS(tb.e, t) - t) / nt - st.SUMNLEV(tb.e) + 1;
      Level& lv = tb.levels[static_cast<std::size_t>(l)];
      if (lv.count++ == 0) {
        lv.side = static_cast<signed char>(side);
        lv.code = c;
      } else {
        if (lv.side != side) lv.side = 2;
        if (lv.code != c) lv.one_code = false;
      }
    }
  }
  // Each such level named, up to 20 of one effect and trait; the rest counted.
  constexpr int named = 20;
  for (const Table& tb : tables) {
    int n = 0;
    for (std::size_t l = 1; l < tb.levels.size(); ++l) {
      const Level& lv = tb.levels[l];
      if (lv.count == 0 || lv.side == 2) continue;
      if (++n > named) continue;
      const std::string where = lv.one_code ? "category " + std::to_string(lv.code)
                                            : "the highest category or censored";
      runtime::say("!!! level " + std::to_string(l) + " of effect " + std::to_string(tb.e) + ": its " +
                   std::to_string(lv.count) + (lv.count == 1 ? " record" : " records") + " of trait " +
                   std::to_string(st.THR(tb.k)) + (lv.count == 1 ? " is in " : " are all in ") + where +
                   ", an outer one: the data hold its solution on one side only, the outer bound " + bound_text(tb.k) +
                   " of the liabilities on the other (a fixed effect's prior is flat); join its records to another "
                   "level's");
    }
    if (n > named)
      runtime::say("!!! and " + std::to_string(n - named) + " more levels of effect " + std::to_string(tb.e) +
                   " whose records of trait " + std::to_string(st.THR(tb.k)) + " are all in one outer category");
  }
}

}  // namespace Morlaine
