// Equation helpers of the sampler on compressed-row matrices.
#include "sampler/gibbs.h"

#include <cmath>

#include "dense/denseop.h"
#include "frame/runtime.h"
#include "frame/textutil.h"
#include "random/ranlib.h"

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

namespace {

// The row's elements times v times the solutions of their levels, taken
// from the level's right-hand sides. NT > 0 is the order of v known when
// compiled (the loops unrolled), NT = 0 any order; the sums are the same.
template <int NT>
void take_out_row(i64 i, const sparsem::sparse_ija& xx, const Mat<double>& v, Vec<double>& rhs,
                  const Vec<double>& sol, i64 ri, i64 r, i64 nt) {
  if constexpr (NT > 0) nt = NT;
  const int* const ja = xx.ja.data();
  const double* const el = xx.a.data();
  const double* const vv = v.data();
  const double* const s0 = sol.data();
  double* const out = rhs.data() + (i - 1) * nt;
  const i64 ld = v.ld(), nsol = sol.size();
  for (i64 e = xx.ia(ri); e < xx.ia(ri + 1); ++e) {
    const double a = el[e - 1];
    if (a == 0.0) continue;
    const i64 l = ja[e - 1] + r;
    if (l < 1 || l * nt > nsol) offsets_stop();
    const double* const x = s0 + (l - 1) * nt;
    for (i64 jj = 0; jj < nt; ++jj) {
      double s = 0;
      for (i64 k = 0; k < nt; ++k) s += vv[jj + k * ld] * x[k];
      out[jj] -= a * s;
    }
  }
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
  switch (nt) {
    case 1: return take_out_row<1>(i, xx, v, rhs, sol, ri, r, nt);
    case 2: return take_out_row<2>(i, xx, v, rhs, sol, ri, r, nt);
    case 3: return take_out_row<3>(i, xx, v, rhs, sol, ri, r, nt);
    case 4: return take_out_row<4>(i, xx, v, rhs, sol, ri, r, nt);
    default: return take_out_row<0>(i, xx, v, rhs, sol, ri, r, nt);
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

bool small_block(i64 n) {
  const denseop::State& d = denseop::state();
  return n >= 1 && n <= small_order && (d.panel < 1 || d.panel >= n) && n < d.small_inverse;
}

namespace {

// The lower Cholesky factor of a (leading dimension n) in place, by the
// dense module's column loop: row c of the factor mirrored above the
// diagonal, every sum from 0 in the order of the columns, each element
// (a(r, c) - sum) / pivot. False at a pivot below tol (where that loop
// would zero a dependent row or stop at a negative pivot), or not a number.
// N > 0 is n known when compiled (the loops unrolled), N = 0 any n.
template <int N>
inline bool plain_factor(double* a, int n, double tol) {
  if constexpr (N > 0) n = N;
  for (int c = 0; c < n; ++c) {
    const double* lc = a + c * n;
    double s = 0;
    for (int k = 0; k < c; ++k) s += lc[k] * lc[k];
    const double p = a[c + c * n] - s;
    if (!(p >= tol)) return false;
    const double d = std::sqrt(p);
    a[c + c * n] = d;
    for (int r = c + 1; r < n; ++r) {
      double* lr = a + r * n;
      double t = 0;
      for (int k = 0; k < c; ++k) t += lr[k] * lc[k];
      const double v = (a[r + c * n] - t) / d;
      a[r + c * n] = v;
      lr[c] = v;
    }
  }
  return true;
}

// Column j of the inverse from the factor: forward substitution with L and
// back substitution with L' on the j-th unit vector, rows j..n, as the
// dense module's inverse by columns; it replaces column j and row j.
template <int N>
inline bool inverse_of(double* a, int n, double tol) {
  if constexpr (N > 0) n = N;
  if (!plain_factor<N>(a, n, tol)) return false;
  double w[small_order];
  for (int j = 0; j < n; ++j) {
    for (int i = j; i < n; ++i) w[i] = 0;
    if (std::fabs(a[j + j * n]) > tol) w[j] = 1.0 / a[j + j * n];
    for (int r = j + 1; r < n; ++r) {
      double s = 0;
      for (int c = j; c < r; ++c) s += a[r + c * n] * w[c];
      if (std::fabs(a[r + r * n]) > tol) w[r] = -s / a[r + r * n];
    }
    for (int c = n - 1; c >= j; --c) {
      double s = 0;
      for (int r = c + 1; r < n; ++r) s += a[r + c * n] * w[r];
      if (std::fabs(a[c + c * n]) > tol) w[c] = (w[c] - s) / a[c + c * n];
    }
    for (int r = j; r < n; ++r) {
      a[r + j * n] = w[r];
      a[j + r * n] = w[r];
    }
  }
  return true;
}

template <int N>
inline void draw_of(const double* mean, const double* v, int n, double tol, double* draw) {
  if constexpr (N > 0) n = N;
  double u[small_order], l[small_order * small_order];
  ranlib::snorms(u, n);
  std::copy(v, v + n * n, l);
  if (!plain_factor<N>(l, n, tol)) {
    Mat<double> f(n, n);
    std::copy(v, v + n * n, f.data());
    denseop::chols8(f);
    std::copy(f.data(), f.data() + n * n, l);
  }
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j <= i; ++j) sum += l[i + j * n] * u[j];
    draw[i] = mean[i] + sum;
  }
}

}  // namespace

bool small_inverse(double* a, int n, double tol) {
  switch (n) {
    case 1: return inverse_of<1>(a, n, tol);
    case 2: return inverse_of<2>(a, n, tol);
    case 3: return inverse_of<3>(a, n, tol);
    case 4: return inverse_of<4>(a, n, tol);
    default: return inverse_of<0>(a, n, tol);
  }
}

void small_draw(const double* mean, const double* v, int n, double tol, double* draw) {
  switch (n) {
    case 1: return draw_of<1>(mean, v, n, tol, draw);
    case 2: return draw_of<2>(mean, v, n, tol, draw);
    case 3: return draw_of<3>(mean, v, n, tol, draw);
    case 4: return draw_of<4>(mean, v, n, tol, draw);
    default: return draw_of<0>(mean, v, n, tol, draw);
  }
}

}  // namespace gibbs
