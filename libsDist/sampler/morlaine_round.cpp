// The frame of one Gibbs round: the checks before the first round, the
// round start (R and the group matrices inverted), the pass over the
// records in memory and the order of the round's steps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "sampler/gibbs.h"
#include "sampler/ginv.h"
#include "sampler/morlaine.h"
#include "sparse/sparsem.h"

namespace Morlaine {

namespace {

// Order of the largest of the blocks that the zeros of a starting matrix
// split it into (the order of the matrix where it is one block).
int largest_block(const Mat<double>& start, int d) {
  std::size_t n = 0;
  for (const std::vector<int>& b : zero_blocks(start, d)) n = std::max(n, b.size());
  return static_cast<int>(n);
}

// The order of a matrix's draw as the stops name it: "d of" the matrix, or,
// where its zeros split it into blocks drawn apart, "n of the largest
// block that the zeros of" the matrix "leave".
std::string order_of(int order, int d, const char* matrix) {
  return std::to_string(order) + (order == d ? std::string(" of ") + matrix
                                             : std::string(" of the largest block that the zeros of ") + matrix +
                                                   " leave");
}

}  // namespace

RecordPrefetch::RecordPrefetch() {
  const State& st = state();
  const model::State& m = model::state();
  for (int e = 1; e <= m.neff; ++e) {
    if (m.effecttype(e) != 0) continue;
    const int p = m.pos_eff(e, 1);
    if (p <= 0 || p > st.LEVEL_COL.size() || st.LEVEL_COL(p) <= 0) continue;
    effects.push_back({st.LEVEL_COL(p), st.SUMNLEV(e), m.nlev(e)});
  }
  if (!st.MEM_LEVEL.empty()) levels = st.MEM_LEVEL.data();
  rows = st.MEM_LEVEL.rows();
  nrec = st.NREC;
  ntrait = m.ntrait;
}

void RecordPrefetch::touch(i64 r, const Vec<double>& sol, Vec<double>* rhs) const {
  if (r > nrec || levels == nullptr) return;
  const std::int32_t* const level = levels + (r - 1) * rows;
  const double* const s = sol.data();
  double* const y = rhs ? rhs->data() : nullptr;
  for (const Effect& x : effects) {
    const i64 l = level[x.column - 1];
    if (l < 1 || l > x.nlev) continue;
    const i64 i = (x.before + l - 1) * ntrait;
    __builtin_prefetch(s + i, 0);
    if (y) __builtin_prefetch(y + i, 1);
  }
}

void prepare_rounds() {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  if (st.AINV.size() < ne) st.AINV.resize(ne);
  if (st.AINV_IJA.size() < ne) st.AINV_IJA.resize(ne);
  if (st.DF_RANDOM.size() < ne) st.DF_RANDOM = Vec<int>(ne, 0);
  for (int e = 1; e <= ne; ++e) {
    if (m.randomnumb(e) <= 0) continue;
    if (!st.AINV_IJA(e).allocated()) {
      if (m.randomtype(e) == 2) {
        // A diagonal group: the identity, one level per row.
        sparsem::sparse_hashm& a = st.AINV(e);
        sparsem::init_sparse_hashm(a);
        sparsem::zero_sparse_hashm(a, m.nlev(e));
        for (int l = 1; l <= m.nlev(e); ++l) sparsem::add_sparse_hashm(1.0, l, l, a);
        gibbs::convert_hash_ija_full(st.AINV_IJA(e), a);
        st.DF_RANDOM(e) = m.nlev(e);
      } else {
        // The rounds read the inverse of every group.
        runtime::stop("no relationship inverse for the random group at effect", e, "(random type",
                      m.randomtype(e), "): it cannot be sampled");
      }
    }
  }
  // Each inverse Wishart draw needs degrees of freedom of at least its
  // order (a gamma deviate of shape (df - i + 1) / 2 for rows i = 1..d).
  if (!st.FIXED_VAR) {
    for (int e = 1; e <= ne; ++e) {
      const int n = m.randomnumb(e);
      if (n <= 0 || !st.ESTIMATED(e)) continue;
      const int d = nt * n;
      // Each block is drawn with the degrees of freedom of its own order.
      const int order = largest_block(st.ORIG_G(e), d);
      const int df = covariance_df(e, order);
      if (df < order)
        runtime::stop("random group at effect", e, ": degrees of freedom", df, "below the order",
                      order_of(order, d, "its (co)variance matrix"), "(", st.DF_RANDOM(e), "levels,", st.NDB(e),
                      "degrees of belief); more levels or OPTION prior are needed");
    }
    const int ndb = st.NDB(ne + 1);
    const int order = largest_block(st.ORIG_R, nt);
    const i64 dfr = ndb == 0 ? st.NREC - order - 1 : st.NREC + ndb;
    if (dfr < order)
      runtime::stop("residual: degrees of freedom", dfr, "below the order", order_of(order, nt, "R"), "(", st.NREC,
                    "records,", ndb, "degrees of belief); more records or OPTION prior are needed");
  }
  st.GINV = Vec<Mat<double>>(ne);
  for (int e = 1; e <= ne; ++e)
    if (m.randomnumb(e) > 0) st.GINV(e).resize(model::maxcorr, model::maxcorr);
  st.OBSERVED = Vec<char>(nt);
  st.KNOWN = Vec<char>(nt);
  st.FIT = Vec<double>(nt);
  st.COND.assign(static_cast<std::size_t>(nt) + 1, {});
}

void round_start() {
  State& st = state();
  model::State& m = model::state();
  denseop::pos_def(m.r, "R matrix not pos def, fixed", 1e-8);
  m.rinv = denseop::finvcs8(m.r);
  for (auto& c : st.COND) c.clear();
  // The group matrices keep their values; their inverses are work tables
  // of the round, so a group that is not drawn keeps its matrix as it was.
  for (int e = 1; e <= m.neff; ++e) {
    const int n = m.randomnumb(e);
    if (n <= 0) continue;
    // A fixed effect made random has no matrix of its own: zero, so only
    // its extra diagonal terms remain.
    if (e <= m.g.size() && !m.g(e).empty()) st.GINV(e) = m.g(e);
    else st.GINV(e) = Mat<double>(model::maxcorr, model::maxcorr, 0.0);
    int rank = 0;
    ginv::ginv1(st.GINV(e), m.ntrait * n, 1e-18, rank);
  }
}

void record_pass(const Variant& v) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  st.XY.fill(0);
  for (int k = 1; k <= st.NTHR; ++k)
    for (int c = 1; c <= st.LOWER_MAX.cols(); ++c) {
      st.LOWER_MAX(k, c) = -st.INFTY(k);
      st.UPPER_MIN(k, c) = st.INFTY(k);
    }
  Vec<double> ry(nt);
  const RecordPrefetch ahead;
  const RecordDecoder decode;
  double* const xy = st.XY.data();
  const double* const rinv = m.rinv.data();
  const i64 ldr = m.rinv.ld();
  const i64* const address = st.ADDRESS.data();
  const double* const weight = st.WEIGHT_COV.data();
  const i64 lda = st.ADDRESS.ld(), ldw = st.WEIGHT_COV.ld();
  for (i64 r = 1; r <= st.NREC; ++r) {
    ahead.touch(r + RecordPrefetch::distance, st.SOL, &st.XY);
    decode(r);
    prepare_record(r);
    v.liability();
    const float* const y = st.Y.data();
    float* const kept = st.NEW_Y.col(r);
    for (int t = 0; t < nt; ++t) kept[t] = y[t];
    threshold_bounds();
    for (int t = 1; t <= nt; ++t) {
      double s = 0;
      for (int u = 1; u <= nt; ++u) s += rinv[(u - 1) + (t - 1) * ldr] * static_cast<double>(y[u - 1]);
      ry(t) = s;
    }
    const double w = st.WEIGHT;
    for (int j = 1; j <= ne; ++j)
      for (int t = 1; t <= nt; ++t) xy[address[(j - 1) + (t - 1) * lda] - 1] += w * weight[(j - 1) + (t - 1) * ldw] * ry(t);
  }
}

namespace {

void print_rhs() {
  const State& st = state();
  runtime::out_line(" right hand side:");
  std::string line;
  for (i64 i = 1; i <= st.NEQ; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%8.2f", st.XY(i));
    line += std::string(buf).size() > 8 ? std::string(8, '*') : std::string(buf);
    if (i % 10 == 0 || i == st.NEQ) {
      runtime::out_line(line);
      line.clear();
    }
  }
}

}  // namespace

void one_round(const Variant& v) {
  State& st = state();
  round_start();
  record_pass(v);
  note_liability_bounds();
  runtime::say(st.ROUND, " rounds");
  if (st.NTHR > 0) draw_thresholds();
  if (st.ROUND == 1 && st.NEQ <= 10) print_rhs();
  v.gibbssub();
  if (stored_round(st.ROUND)) ++st.NKEPT;
}

}  // namespace Morlaine
