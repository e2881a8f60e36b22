// Equation helpers of the sampler on compressed-row matrices.
#include "sampler/gibbs.h"

#include "dense/denseop.h"
#include "frame/runtime.h"
#include "frame/textutil.h"

namespace gibbs {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

void convert_hash_ija_full(sparsem::sparse_ija& ija, const sparsem::sparse_hashm& hash) {
  ija = sparsem::sparse_ija{};
  sparsem::convert_hash_ija_general(ija, hash, 1);
}

namespace {

[[noreturn]] void offsets_stop() { runtime::stop("ADJUST_RHS_BLOCK: matrix with offsets too large"); }

// The coarse test shared by both adjustments: the solutions cover the
// matrix's dimension plus each offset. The callers below also check the
// row and every level they touch, so wrong offsets stop the run instead of
// reading or writing past the vectors.
void check_sizes(const sparsem::sparse_ija& xx, const Vec<double>& sol, i64 q, i64 r) {
  if (sol.size() < xx.n + q || sol.size() < xx.n + r) offsets_stop();
}

}  // namespace

void adjust_rhs_block_nd(i64 i, const sparsem::sparse_ija& xx, const Mat<double>& v,
                         Vec<double>& rhs, const Vec<double>& sol, i64 q, i64 r) {
  if (q >= i) return;
  check_sizes(xx, sol, q, r);
  const i64 ri = i - q;
  const i64 nt = v.rows();
  if (ri > xx.n || !xx.allocated()) offsets_stop();
  if (i * nt > rhs.size()) offsets_stop();
  const i64 base = (i - 1) * nt;
  for (i64 e = xx.ia(ri); e < xx.ia(ri + 1); ++e) {
    const double a = xx.a(e);
    if (a == 0.0) continue;
    const i64 l = xx.ja(e) + r;
    if (l < 1 || l * nt > sol.size()) offsets_stop();
    const i64 lb = (l - 1) * nt;
    for (i64 jj = 1; jj <= nt; ++jj) {
      double s = 0;
      for (i64 k = 1; k <= nt; ++k) s += v(jj, k) * sol(lb + k);
      rhs(base + jj) -= a * s;
    }
  }
}

void adjust_rhs_block(i64 i, const sparsem::sparse_ija& xx, const Mat<double>& v,
                      Vec<double>& rhs, const Vec<double>& sol, Mat<double>& diag, i64 q, i64 r) {
  if (q >= i) return;
  check_sizes(xx, sol, q, r);
  if (v.rows() != diag.rows()) runtime::stop("ADJUST_RHS_BLOCK: v and diag have different dimensions");
  const i64 ri = i - q;
  const i64 nt = v.rows();
  if (ri > xx.n || !xx.allocated()) offsets_stop();
  if (i * nt > rhs.size() || diag.cols() < nt) offsets_stop();
  const i64 base = (i - 1) * nt;
  Vec<double> t(nt);
  for (i64 e = xx.ia(ri); e < xx.ia(ri + 1); ++e) {
    const double a = xx.a(e);
    const i64 l = xx.ja(e) + r;
    if (l < 1 || l * nt > sol.size()) offsets_stop();
    const i64 lb = (l - 1) * nt;
    for (i64 jj = 1; jj <= nt; ++jj) {
      double s = 0;
      for (i64 k = 1; k <= nt; ++k) s += v(jj, k) * sol(lb + k);
      t(jj) = s;
    }
    for (i64 jj = 1; jj <= nt; ++jj) rhs(base + jj) -= a * t(jj);
    if (l == i)
      for (i64 kk = 1; kk <= nt; ++kk)
        for (i64 jj = 1; jj <= nt; ++jj) diag(jj, kk) += a * v(jj, kk);
  }
}

void solve_iterm_block(const sparsem::sparse_ija& xx, Vec<double>& rhs, Vec<double>& sol, i64 i1,
                       i64 i2, Mat<double>& diag, std::string_view op) {
  const std::string_view word = textutil::rtrim(op);
  if (word == "solve") {
    const i64 m = i2 - i1 + 1;
    if (m < 1) return;
    if (i1 < 1 || i2 > xx.n || i2 > rhs.size() || i2 > sol.size() || diag.rows() < m || diag.cols() < m)
      runtime::stop("SOLVE_ITERM_BLOCK: block", i1, i2, "outside the equations");
    diag.fill(0);
    for (i64 e = i1; e <= i2; ++e)
      for (i64 p = xx.ia(e); p < xx.ia(e + 1); ++p) {
        const i64 c = xx.ja(p);
        const double a = xx.a(p);
        if (c < i1 || c > i2) {
          rhs(e) -= a * sol(c);
        } else {
          diag(e - i1 + 1, c - i1 + 1) = a;
          diag(c - i1 + 1, e - i1 + 1) = a;
        }
      }
    Mat<double> block(m, m);
    Vec<double> b(m);
    for (i64 j = 1; j <= m; ++j) {
      b(j) = rhs(i1 + j - 1);
      for (i64 k = 1; k <= m; ++k) block(k, j) = diag(k, j);
    }
    Vec<double> x = denseop::fsolvs8(block, b);
    for (i64 j = 1; j <= m; ++j) sol(i1 + j - 1) = x(j);
  } else if (word == "update") {
    if (i2 < i1) return;
    if (i1 < 1 || i2 > xx.n || i2 > sol.size())
      runtime::stop("SOLVE_ITERM_BLOCK: block", i1, i2, "outside the equations");
    for (i64 e = i1; e <= i2; ++e)
      for (i64 p = xx.ia(e); p < xx.ia(e + 1); ++p) {
        const i64 c = xx.ja(p);
        if (c > i2) rhs(c) -= sol(e) * xx.a(p);
      }
  }
}

void link_hash_ija(sparsem::sparse_hashm& hash, sparsem::sparse_ija& ija) {
  State& st = state();
  if (st.linked && st.linkhi.size() == hash.filled()) {
    for (i64 e = 1; e <= ija.nel; ++e) ija.a(e) = hash.slot(st.linkhi(e)).value;
    return;
  }
  if (st.linked) {
    runtime::out_line(" link_hash_ija: reinitialized");
    st.linkhi.clear();
    st.linked = false;
  }
  sparsem::convert_hash_ija(ija, hash);
  sparsem::convert_ija_hash(hash, ija);
  st.linkhi.resize(hash.filled());
  for (i64 i = 1; i <= ija.n; ++i)
    for (i64 e = ija.ia(i); e < ija.ia(i + 1); ++e) {
      const i64 k = sparsem::find_slot(i, ija.ja(e), hash);
      if (k <= 0 || e > st.linkhi.size()) runtime::stop("link_hash_ija: hash conversion problem");
      st.linkhi(e) = k;
    }
  st.linked = true;
}

}  // namespace gibbs
