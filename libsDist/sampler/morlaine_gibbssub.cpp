// The second half of a Gibbs round: the location effects drawn block by
// block, the (co)variances of every random group and of the residual drawn
// from inverse Wishart distributions, the round's log-likelihood and the
// sums and samples of a stored round.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/machine.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"
#include "sampler/morlaine_files.h"
#include "sparse/sparsem.h"

namespace Morlaine {

namespace {

// Whether pos_def would leave a unchanged, seen without its eigen
// decomposition where the matrix is plainly positive definite: a Cholesky
// factorization of a - s I with s a little above eps succeeds only when the
// smallest eigenvalue is above eps by far more than the rounding of the
// decomposition, and then pos_def leaves a unchanged. False says only that
// pos_def must look.
//
// BS > 0 is the order of a known when compiled (the loops unrolled), 0
// any: the same operations in the same order either way.
//
// Orders 1 and 2 are decided without the factorization's roots and
// division. Order 1: the one pivot a - s, as the factorization tests it.
// Order 2: p = a11 - s > 0 and D = p q - b^2 > 0 and finite (q = a22 - s,
// b = a21, each rounded), which gives the factorization's certainty: with
// every rounding within u = 2^-53, the exact P Q - b^2 of A - s I exceeds
// -5 u (P Q + b^2) >= -10.1 u lmax^2 (P Q <= lmax^2, b^2 < P Q (1 + 5 u)),
// so its smallest eigenvalue, (P Q - b^2) / lmax, is above -10.1 u lmax
// >= -21 u big, and that of A above s - 21 u big = 1e-8 + (2e-10 - 21 u)
// big > 1e-8, the margin by which the factorization's test holds too. A
// value that is not finite fails the test (p, D or b^2 not a number, or
// D infinite).
template <int BS>
bool plain_definite(const Mat<double>& a) {
  const i64 n = BS > 0 ? BS : a.rows();
  const double* const x = a.data();
  const i64 ld = a.ld();
  double big = 0;
  for (i64 i = 0; i < n; ++i) big = std::max(big, std::fabs(x[i + i * ld]));
  const double s = 1e-8 + 1e-10 * big * static_cast<double>(n);
  if constexpr (BS == 1) {
    const double v = x[0] - s;
    return v > 0 && std::isfinite(v);
  } else if constexpr (BS == 2) {
    const double p = x[0] - s, q = x[1 + ld] - s, b = x[1];
    const double det = p * q - b * b;
    return p > 0 && det > 0 && std::isfinite(det);
  }
  double l[50 * 50];
  if (n > 50) return false;
  for (i64 j = 0; j < n; ++j) {
    for (i64 i = j; i < n; ++i) {
      double v = x[i + j * ld] - (i == j ? s : 0.0);
      for (i64 k = 0; k < j; ++k) v -= l[i + 50 * k] * l[j + 50 * k];
      if (i == j) {
        if (!(v > 0) || !std::isfinite(v)) return false;
        l[j * 51] = std::sqrt(v);
      } else {
        l[i + 50 * j] = v / l[j * 51];
      }
    }
  }
  return true;
}

// pos_def where the matrix is not plainly positive definite.
template <int BS>
void repair(Mat<double>& a, const char* text) {
  if (!plain_definite<BS>(a)) denseop::pos_def(a, text, 1e-8);
}

}  // namespace

bool plainly_definite(const Mat<double>& a) {
  switch (a.rows()) {
    case 1: return plain_definite<1>(a);
    case 2: return plain_definite<2>(a);
    default: return plain_definite<0>(a);
  }
}

namespace {

bool store_all() {
  std::string s = state().STORE;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s == "all";
}

// Sums of the stored rounds that every run keeps.
void add_sums() {
  State& st = state();
  const model::State& m = model::state();
  for (int j = 1; j <= m.ntrait; ++j)
    for (int i = 1; i <= m.ntrait; ++i) {
      st.SUMR(i, j) += m.r(i, j);
      st.SSR(i, j) += m.r(i, j) * m.r(i, j);
    }
  for (i64 i = 1; i <= st.NEQ; ++i) {
    st.SOLS(i) += st.SOL(i);
    st.SOL2(i) += st.SOL(i) * st.SOL(i);
  }
}

}  // namespace

// The quadratic forms u_i' A^-1 u_j of a random group for every pair i <= j
// whose starting (co)variance is not 0 (u_i: the solutions of effect
// e + k - 1, trait t at all levels, i = ntrait (k - 1) + t), all in one pass
// over the upper triangle of A^-1. Each form is summed over the same
// elements in the same order and with the same operations as
// sparsem::quadr_ija, so the sums are the same to the last bit.
//
// scale(i), for every i whose starting variance is not 0, gets the sum of
// |a_rr| u_i(r)^2 over the diagonal of A^-1: the size against which a
// negative u_i' A^-1 u_i is told from rounding (a matrix that is positive
// semi-definite never gives one beyond it).
void quadratic_forms(int e, int d, const Mat<double>& og, Mat<double>& q, std::vector<double>& scale) {
  const State& st = state();
  const int nt = model::state().ntrait;
  const sparsem::sparse_ija& ai = st.AINV_IJA(e);
  const i64 nl = model::state().nlev(e);
  if (ai.n != nl) runtime::stop("QUADR_IJA: incompatible dimensions");
  std::vector<int> pi, pj;
  for (int i = 1; i <= d; ++i)
    for (int j = i; j <= d; ++j)
      if (og(i, j) != 0) {
        pi.push_back(i - 1);
        pj.push_back(j - 1);
      }
  const std::size_t np = pi.size();
  if (np == 0) return;
  // The solutions level by level: the d values of level l side by side.
  std::vector<double> u(static_cast<std::size_t>(d) * static_cast<std::size_t>(nl));
  for (int i = 1; i <= d; ++i) {
    const int k = (i - 1) / nt + 1, t = (i - 1) % nt + 1;
    // Level l of effect e + k - 1, trait t: address1 (e + k - 1, l, t).
    const double* const s = st.SOL.data() + st.SUMNLEV(e + k - 1) * nt + (t - 1);
    for (i64 l = 1; l <= nl; ++l) u[static_cast<std::size_t>(l - 1) * d + (i - 1)] = s[(l - 1) * nt];
  }
  std::vector<double> sum(np, 0.0);
  std::vector<int> own;
  for (int i = 1; i <= d; ++i)
    if (og(i, i) != 0) own.push_back(i - 1);
  scale.assign(static_cast<std::size_t>(d), 0.0);
  for (i64 r = 1; r <= nl; ++r) {
    const double* ur = &u[static_cast<std::size_t>(r - 1) * d];
    for (i64 p = ai.ia(r); p < ai.ia(r + 1); ++p) {
      const i64 c = ai.ja(p);
      if (c < r) continue;
      const double a = ai.a(p);
      const double* uc = &u[static_cast<std::size_t>(c - 1) * d];
      if (c == r) {
        for (std::size_t k = 0; k < np; ++k) sum[k] += ur[pi[k]] * a * uc[pj[k]];
        for (int i : own) scale[static_cast<std::size_t>(i)] += std::fabs(a) * ur[i] * ur[i];
      } else {
        for (std::size_t k = 0; k < np; ++k) sum[k] += (ur[pi[k]] * uc[pj[k]] + ur[pj[k]] * uc[pi[k]]) * a;
      }
    }
  }
  for (std::size_t k = 0; k < np; ++k) {
    q(pi[k] + 1, pj[k] + 1) = sum[k];
    q(pj[k] + 1, pi[k] + 1) = sum[k];
  }
}

namespace {

// A prior precision that is positive semi-definite gives u' A^-1 u >= 0
// for every u; a negative one (beyond rounding) means the relationship
// inverse of the group is indefinite, and the (co)variance draw from it
// has no proper posterior: the chain would shrink the variance to 0 round
// by round. The run stops naming the effect, the trait, the round and the
// file of the matrix.
void negative_forms_stop(int e, int d, const Mat<double>& og, const Mat<double>& q, const std::vector<double>& scale) {
  const int nt = model::state().ntrait;
  for (int i = 1; i <= d; ++i) {
    if (og(i, i) == 0) continue;
    const double v = q(i, i), sz = scale[static_cast<std::size_t>(i - 1)];
    if (!(v < -1e-9 * sz)) continue;
    const int k = (i - 1) / nt + 1, t = (i - 1) % nt + 1;
    const units::Unit& u = units::unit(units::unit_relationship(e));
    runtime::stop_text(
        runtime::free_line("Round", state().ROUND, ": effect", e + k - 1, "trait", t, ": u' A-inverse u =", v,
                           "< 0, its diagonal terms alone", sz) +
        "\n the inverse relationship matrix of the random group of effect " + std::to_string(e) +
        (u.is_open() ? " (file " + u.name() + ")" : std::string()) +
        " is not positive semi-definite, so its (co)variances have no proper draw");
  }
}

// The draws of the location effects of the group at effect e (n effects of
// nt traits: bs = nt n equations a level), level after level. NT and N > 0
// are nt and n known when compiled (the loops over the small blocks
// unrolled), 0 any: the same operations in the same order either way.
template <int NT, int N>
void draw_group(int e, int nt, int n) {
  if constexpr (NT > 0) nt = NT;
  if constexpr (N > 0) n = N;
  State& st = state();
  const model::State& m = model::state();
  const bool random = m.randomnumb(e) > 0;
  const int bs = nt * n;
  Vec<i64> eq(bs);
  for (int k = 1; k <= n; ++k)
    for (int t = 1; t <= nt; ++t) eq(nt * (k - 1) + t) = address1(e + k - 1, 1, t);
  // Blocks of the group's inverse between its effects.
  Mat<Mat<double>> gb;
  if (random) {
    gb.resize(n, n);
    for (int k2 = 1; k2 <= n; ++k2)
      for (int k1 = 1; k1 <= n; ++k1) {
        Mat<double> b(nt, nt);
        for (int t2 = 1; t2 <= nt; ++t2)
          for (int t1 = 1; t1 <= nt; ++t1) b(t1, t2) = st.GINV(e)(nt * (k1 - 1) + t1, nt * (k2 - 1) + t2);
        gb(k1, k2) = b;
      }
  }
  const Mat<i64>& pd = st.POINT_DIAG(e);
  const i64* const pos = pd.data();
  const i64 ldp = pd.ld();
  const double* const xx = st.XX_IJA.a.data();
  const double* const rinv = m.rinv.data();
  const i64 ldr = m.rinv.ld();
  const double* const g = random ? st.GINV(e).data() : nullptr;
  const i64 ldg = random ? st.GINV(e).ld() : 0;
  double* const xy = st.XY.data();
  double* const sol = st.SOL.data();
  i64* const eqs = eq.data();
  // Work storage of the group's blocks, reused level after level.
  Mat<double> p(n, n), cm(bs, bs), vm(bs, bs);
  double* const c = cm.data();
  double* const v = vm.data();
  Vec<double> mean(bs), draw(bs);
  const bool small = gibbs::small_block(bs);
  const double tol = denseop::state().denseop_tol;
  // The single-trait row of level l of effect e + k - 1 is before[k] + l
  // (address2).
  std::vector<i64> before(static_cast<std::size_t>(n) + 1);
  for (int k = 1; k <= n; ++k) before[static_cast<std::size_t>(k)] = st.SUMNLEV(e + k - 1);
  for (int l = 1; l <= m.nlev(e); ++l) {
    for (int a = 1; a <= n; ++a)
      for (int b = a; b <= n; ++b) {
        const i64 at = pos[(l - 1) + ((a - 1) * n + b - a * (a - 1) / 2 - 1) * ldp];
        const double x = at == 0 ? 0.0 : xx[at - 1];
        p(a, b) = x;
        p(b, a) = x;
      }
    for (int k2 = 0; k2 < n; ++k2)
      for (int t2 = 0; t2 < nt; ++t2)
        for (int k1 = 0; k1 < n; ++k1)
          for (int t1 = 0; t1 < nt; ++t1)
            c[(nt * k1 + t1) + (nt * k2 + t2) * bs] = p(k1 + 1, k2 + 1) * rinv[t1 + t2 * ldr];
    for (int k = 1; k <= n; ++k)
      gibbs::adjust_rhs_block_nd(before[static_cast<std::size_t>(k)] + l, st.XX_IJA, m.rinv, st.XY, st.SOL, 0, 0);
    if (random) {
      const sparsem::sparse_ija& ai = st.AINV_IJA(e);
      for (int k1 = 1; k1 <= n; ++k1) {
        const i64 i = before[static_cast<std::size_t>(k1)] + l;
        for (int k2 = 1; k2 <= n; ++k2)
          gibbs::adjust_rhs_block_nd(i, ai, gb(k1, k2), st.XY, st.SOL, i - l, before[static_cast<std::size_t>(k2)]);
      }
      double diag = 0;
      for (i64 q = ai.ia(l); q < ai.ia(l + 1); ++q)
        if (ai.ja(q) == l) {
          diag = ai.a(q);
          break;
        }
      for (int j = 0; j < bs; ++j)
        for (int i = 0; i < bs; ++i) c[i + j * bs] += diag * g[i + j * ldg];
    }
    repair<NT * N>(cm, "diag matrix not pos def, fixed");
    // The inverse in place on a copy: the steps of finvcs8 without its
    // allocations (a small block's by gibbs::small_inverse, the same
    // values).
    std::copy(c, c + bs * bs, v);
    if (!small || !gibbs::small_inverse(v, bs, tol)) {
      std::copy(c, c + bs * bs, v);
      denseop::invcs8(vm);
    }
    for (int i = 0; i < bs; ++i) {
      double s = 0;
      for (int j = 0; j < bs; ++j) s += v[i + j * bs] * xy[eqs[j] - 1];
      mean(i + 1) = sol[eqs[i] - 1] + s;
    }
    if (small) gibbs::small_draw(mean.data(), v, bs, tol, draw.data());
    else prob::gen_normal_multi(mean, vm, draw);
    for (int i = 0; i < bs; ++i) {
      sol[eqs[i] - 1] = draw(i + 1);
      eqs[i] += nt;
    }
  }
}

constexpr i64 ahead_most = i64{1} << 18;

void location_effects() {
  const State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  // Every random number drawn here is a normal deviate of snorm, one an
  // equation (NEQ), level after level, whatever the data: on a second
  // processor, and in a run of records enough to be worth a thread, they
  // are made ahead on a thread of their own from a copy of the generator's
  // seeds, which the close leaves as the draws here would have. No more
  // than ahead_most of them (12 bytes each, kept from round to round):
  // snorm draws those past it itself.
  std::optional<ranlib::NormalsAhead> ahead;
  if (st.NREC >= st.BESIDE_NREC && machine::usable_cpus() >= 2) {
    threads::Companion* const beside = companion();
    if (beside != nullptr) ahead.emplace(std::min(st.NEQ, ahead_most), beside);
  }
  int e = 1;
  while (e <= ne) {
    const int n = std::max(1, m.randomnumb(e));
    switch (n == 1 || n == 2 ? 10 * n + nt : 0) {
      case 11: draw_group<1, 1>(e, nt, n); break;
      case 12: draw_group<2, 1>(e, nt, n); break;
      case 13: draw_group<3, 1>(e, nt, n); break;
      case 14: draw_group<4, 1>(e, nt, n); break;
      case 21: draw_group<1, 2>(e, nt, n); break;
      case 22: draw_group<2, 2>(e, nt, n); break;
      default: draw_group<0, 0>(e, nt, n); break;
    }
    e += n;
  }
}

}  // namespace

double gaussian_constant(int nt, double det) { return nt * std::log(6.2831854820251465) + std::log(det); }

void weighted_residuals(i64 r, Vec<double>& res) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  // The root of the weight, taken again only for a weight that differs in
  // a bit from the last record's (every record's 1 without a weight column).
  if (std::bit_cast<std::uint64_t>(st.WEIGHT) != std::bit_cast<std::uint64_t>(st.ROOT_OF)) {
    st.ROOT_OF = st.WEIGHT;
    st.ROOT_W = std::sqrt(st.WEIGHT);
  }
  const double sw = st.ROOT_W;
  const i64* const address = st.ADDRESS.data();
  const double* const weight = st.WEIGHT_COV.data();
  const i64 lda = st.ADDRESS.ld(), ldw = st.WEIGHT_COV.ld();
  const double* const sol = st.SOL.data();
  const float* const kept = st.NEW_Y.col(r);
  double* const out = res.data();
  for (int t = 0; t < nt; ++t) {
    double f = 0;
    for (int j = 0; j < ne; ++j) f += weight[j + t * ldw] * sol[address[j + t * lda] - 1];
    out[t] = (static_cast<double>(kept[t]) - f) * sw;
  }
}

double residual_form(const Vec<double>& res, const Mat<double>& rinv) {
  const i64 nt = res.size();
  double q = 0;
  for (i64 j = 1; j <= nt; ++j)
    for (i64 i = 1; i <= nt; ++i) {
      const double a = rinv(i, j);
      if (a != 0) q += res(i) * a * res(j);
    }
  return q;
}

namespace {

// The residuals of every record with R of the round start: the sums of
// squares and products of the pairs whose starting R is not 0 into the
// upper triangle of ee, and the log-likelihood (c: the Gaussian constant of
// R) subtracted from logl record by record. A record of nt traits has the
// Gaussian density: its constant is nt ln(2 pi) + ln det R (2 pi held in
// single precision), its quadratic form e' R^-1 e over every element of
// R^-1 that is not 0 (residual_form).
void residual_pass(double c, Mat<double>& ee, double& logl) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait;
  const Mat<double>& orr = st.ORIG_R;
  Vec<double> res(nt);
  const RecordPrefetch ahead;
  const RecordDecoder decode;
  for (i64 r = 1; r <= st.NREC; ++r) {
    ahead.touch(r + RecordPrefetch::distance, st.SOL, nullptr);
    decode(r);
    weighted_residuals(r, res);
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i <= j; ++i)
        if (orr(i, j) != 0) ee(i, j) += res(i) * res(j);
    logl -= 0.5 * (residual_form(res, m.rinv) + c);
  }
}

}  // namespace

void gibbssub() { gibbssub_with(invwishart_draw); }

Mat<double> invwishart_draw(const Mat<double>& s, int df, const Vec<int>& /*rows*/) {
  return prob::gen_invwishart_multi(denseop::finvcs8(s), df);
}

std::vector<std::vector<int>> zero_blocks(const Mat<double>& start, int d) {
  // Each row's block by a walk from its first unvisited row.
  std::vector<int> block(static_cast<std::size_t>(d) + 1, 0);
  std::vector<std::vector<int>> out;
  for (int first = 1; first <= d; ++first) {
    if (block[static_cast<std::size_t>(first)] != 0) continue;
    out.emplace_back();
    const int id = static_cast<int>(out.size());
    std::vector<int> todo = {first};
    block[static_cast<std::size_t>(first)] = id;
    while (!todo.empty()) {
      const int i = todo.back();
      todo.pop_back();
      out.back().push_back(i);
      for (int j = 1; j <= d; ++j)
        if (block[static_cast<std::size_t>(j)] == 0 && (start(i, j) != 0 || start(j, i) != 0)) {
          block[static_cast<std::size_t>(j)] = id;
          todo.push_back(j);
        }
    }
    std::sort(out.back().begin(), out.back().end());
  }
  return out;
}

int covariance_df(int e, int order) {
  const State& st = state();
  if (e == 0) {
    const int ndb = st.NDB(model::state().neff + 1);
    return static_cast<int>(ndb == 0 ? st.NREC - order - 1 : st.NREC + ndb);
  }
  return st.NDB(e) == 0 ? st.DF_RANDOM(e) - order - 1 : st.DF_RANDOM(e) + st.NDB(e);
}

Mat<double> blockwise_draw(const Mat<double>& s, const Mat<double>& start, int d, int (*df)(int e, int order), int e,
                           BlockDraw draw) {
  Mat<double> x(d, d, 0.0);
  // A matrix without zeros is one block, drawn whole from s itself.
  for (const std::vector<int>& b : zero_blocks(start, d)) {
    const int n = static_cast<int>(b.size());
    Vec<int> rows(n);
    for (int k = 1; k <= n; ++k) rows(k) = b[static_cast<std::size_t>(k - 1)];
    Mat<double> sb(n, n);
    for (int l = 1; l <= n; ++l)
      for (int k = 1; k <= n; ++k) sb(k, l) = s(rows(k), rows(l));
    const Mat<double> w = draw(sb, df(e, n), rows);
    for (int l = 1; l <= n; ++l)
      for (int k = 1; k <= n; ++k) x(rows(k), rows(l)) = w(k, l);
  }
  for (int j = 1; j <= d; ++j)
    for (int i = 1; i <= d; ++i)
      if (start(i, j) == 0) x(i, j) = 0;
  return x;
}

void gibbssub_with(BlockDraw draw_residual) {
  State& st = state();
  model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  const bool stored = stored_round(st.ROUND);

  denseop::state().denseop_tol = 1e-9;
  for (int e = 1; e <= ne; ++e) {
    if (m.randomnumb(e) <= 0) continue;
    for (int j = 1; j <= model::maxcorr; ++j)
      for (int i = 1; i <= model::maxcorr; ++i) st.GINV(e)(i, j) += st.G_EXTRA(e)(i, j);
  }
  location_effects();

  if (st.FIXED_VAR) {
    if (!st.ORIG_G.empty()) m.g = st.ORIG_G;
    m.r = st.ORIG_R;
    if (stored) {
      if (store_all()) store_all_solutions();
      add_sums();
    }
    return;
  }

  // (Co)variances of the random groups; a group keeps its matrix unless
  // it is drawn here.
  Vec<Mat<double>> drawn(ne);
  bool any_drawn = false;
  for (int e = 1; e <= ne; ++e) any_drawn = any_drawn || (m.randomnumb(e) > 0 && st.ESTIMATED(e));
  auto draw_groups = [&] {
    for (int e = 1; e <= ne; ++e) {
      const int n = m.randomnumb(e);
      if (n <= 0 || !st.ESTIMATED(e)) continue;
      const int d = nt * n;
      const Mat<double>& og = st.ORIG_G(e);
      Mat<double> q(d, d);
      std::vector<double> scale;
      quadratic_forms(e, d, og, q, scale);
      negative_forms_stop(e, d, og, q, scale);
      denseop::pos_def(q, "qform not pos def, fixed", 1e-8);
      Mat<double> s(d, d);
      for (int j = 1; j <= d; ++j)
        for (int i = 1; i <= d; ++i) s(i, j) = q(i, j) + st.NDB(e) * og(i, j);
      const Mat<double> g = blockwise_draw(s, og, d, covariance_df, e, invwishart_draw);
      Mat<double>& x = drawn(e);
      x.resize(model::maxcorr, model::maxcorr);
      for (int j = 1; j <= d; ++j)
        for (int i = 1; i <= d; ++i) x(i, j) = g(i, j);
      Mat<double> shown(d, d);
      for (int j = 1; j <= d; ++j)
        for (int i = 1; i <= d; ++i) shown(i, j) = x(i, j);
      denseop::printm8(shown, "G", "(10g12.4)");
      if (stored)
        for (int j = 1; j <= model::maxcorr; ++j)
          for (int i = 1; i <= model::maxcorr; ++i) {
            st.SUMG(e)(i, j) += x(i, j);
            st.SSG(e)(i, j) += x(i, j) * x(i, j);
          }
    }
  };

  // Residuals and the log-likelihood, with R of the round start (residual
  // pass). It reads SOL, the records and R and R-inverse of the round start,
  // none of which the groups' draws change, and the draws read nothing it
  // writes (its sums, and the current record's Y, WEIGHT, ADDRESS,
  // WEIGHT_COV and the root of its weight), nor does it print or draw. On
  // a second processor, and in a run of records enough to be worth a
  // thread, the draws run on a thread of their own beside it (the pass
  // stays on the calling thread, whose caches hold the solutions and the
  // records: there it is the faster of the two): their lines come out as
  // the serial order gives them, since the pass prints nothing, and a stop
  // of the draws is raised after the join ahead of one of the pass, the
  // order in which the serial run meets them. The same operations in the
  // same order on either side: the same values.
  const double c = gaussian_constant(nt, denseop::fdets8(m.r));
  const Mat<double>& orr = st.ORIG_R;
  Mat<double> ee(nt, nt);
  double logl = 0;
  // The draws go to the run's second thread (fitted with the BLAS layer's
  // charge, as they call LAPACK: pos_def); its wait raises their stop.
  threads::Companion* beside = nullptr;
  if (any_drawn && st.NREC >= st.BESIDE_NREC && machine::usable_cpus() >= 2) {
    beside = companion();
    try {
      if (beside != nullptr && !beside->post([&] { draw_groups(); })) beside = nullptr;
    } catch (...) {  // no memory for the job: as refused
      beside = nullptr;
    }
  }
  if (beside != nullptr) {
    try {
      residual_pass(c, ee, logl);
    } catch (...) {
      beside->wait();  // the draws' stop, where they stopped, comes first
      throw;
    }
    beside->wait();
  } else {
    draw_groups();
    residual_pass(c, ee, logl);
  }
  st.LOGL = logl;
  for (int j = 1; j <= nt; ++j)
    for (int i = j + 1; i <= nt; ++i) ee(i, j) = ee(j, i);

  denseop::pos_def(ee, "ee not pos def, fixed", 1e-8);
  const int ndb = st.NDB(ne + 1);
  Mat<double> s(nt, nt);
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) s(i, j) = ee(i, j) + ndb * orr(i, j);
  const Mat<double> rnew = blockwise_draw(s, orr, nt, covariance_df, 0, draw_residual);
  denseop::printm8(rnew, "R", "(10g12.4)");

  // Only the drawn blocks are installed.
  for (int e = 1; e <= ne; ++e)
    if (!drawn(e).empty()) m.g(e) = drawn(e);
  m.r = rnew;

  if (stored) {
    store_loglik(state().LOGL);
    st.DBAR += -2.0 * st.LOGL;
    store_samples();
    if (store_all()) store_all_solutions();
    add_sums();
  }
}

}  // namespace Morlaine
