// Generalized Cholesky family: the factorization step that zeroes dependent
// rows, the inverse, factor, solve and determinant members, full and packed,
// in both precisions.
//
// The factorization runs in panels of columns (right-looking): inside a
// panel the plain column loop applies the dependent-row rule pivot by pivot;
// the rows below the panel are then solved against the panel's triangle
// (trsm) and the trailing matrix is updated (syrk), both by BLAS level 3.
// Each pivot and each factor element is the same sum as in the column loop,
// only with its terms grouped differently, so the same rows are found
// dependent and the values agree to rounding. With one panel (small
// matrices) it is the column loop itself.
//
// In double precision the panels are square tiles, factored, solved and
// updated as a flow of tasks on all usable processors (module tiled), and
// so is the inverse from the factor: the results do not depend on the
// number of processors.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "dense/denseop.h"
#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "frame/runtime.h"

namespace denseop {

namespace {

// |p| < tol, with the magnitude widened to double (single-precision members
// are judged by the same double-precision bound).
template <class T>
inline bool below_tol(T p, double tol) {
  return static_cast<double>(std::fabs(p)) < tol;
}

[[noreturn]] void not_semipositive(i64 row, double) {
  runtime::stop(" Matrix not semipositive-definite, row ", row);
}

// The column loop on the diagonal block [j0, j1) of a panel, pivot by
// pivot with the dependent-row rule (tol, negative). Row c of the factor
// within the panel is mirrored above the diagonal (A(k, c) = L(c, k), j0 <=
// k < c), so every sum runs over two contiguous columns. A dependent column
// c becomes zero in rows j0 .. zero_to - 1 and row c in columns row_from ..
// j1 - 1, and c goes to `dependent`. Returns the number of pivots taken;
// near (when given) counts those below its bound.
template <class T>
int column_loop(T* a, i64 lda, i64 j0, i64 j1, i64 zero_to, i64 row_from, double tol,
                void (*negative)(i64, double), std::vector<i64>& dependent, detail::near_pivots* near) {
  auto A = [a, lda](i64 i, i64 j) -> T& { return a[i + j * lda]; };  // 0-based
  int rank = 0;
  for (i64 c = j0; c < j1; ++c) {
    const T* lc = &A(j0, c);
    T s = 0;
    for (i64 k = 0; k < c - j0; ++k) s += lc[k] * lc[k];
    const T p = A(c, c) - s;
    if (below_tol(p, tol)) {
      // Dependent: row and column c vanish, factor elements included.
      for (i64 k = row_from; k < j1; ++k) A(c, k) = 0;
      for (i64 i = j0; i < zero_to; ++i) A(i, c) = 0;
      dependent.push_back(c);
      continue;
    }
    if (p < 0) negative(c + 1, static_cast<double>(p));
    if (near) near->note(c + 1, static_cast<double>(p));
    const T d = std::sqrt(p);
    A(c, c) = d;
    ++rank;
    for (i64 r = c + 1; r < j1; ++r) {
      const T* lr = &A(j0, r);
      T t = 0;
      for (i64 k = 0; k < c - j0; ++k) t += lr[k] * lc[k];
      const T v = (A(r, c) - t) / d;
      A(r, c) = v;
      A(c, r) = v;
    }
  }
  return rank;
}

// Side of the square tiles of the Cholesky flows (the factor and the
// inverse from it) of a matrix of order n: at most nb (the panel width),
// and small enough that the matrix has some 20 tiles a side to share among
// the processors, not below 128, where the BLAS kernels run well below
// their speed (the rule of tiled::tile_side).
i64 cholesky_tile(i64 n, i64 nb) { return tiled::tile_side(n, 20, 128, nb); }

// The factorization of a double matrix of more than one panel, in square
// tiles of nb (the last row and column of tiles narrower), as a flow of
// tasks on all usable processors (tiled::flow): the column loop on each
// diagonal tile, the tiles below it solved against its triangle (trsm), and
// every tile of the trailing matrix updated by the column of tiles (syrk on
// the diagonal, gemm below), each tile's updates in the order of the
// columns. Each factor element is the same sum as in the column loop, its
// terms grouped by tiles, whatever the number of threads. The tasks that
// the next column of tiles waits for are ranked first, so that its
// diagonal tile is factored while the rest of the trailing matrix is still
// being updated.
//
// A dependent column of a diagonal tile is zeroed in the tiles below by
// their solve, which also finds a unit diagonal there that keeps it zero;
// the diagonal goes back to 0 and row c left of the diagonal tile is
// cleared at the end (those elements have fed only row and column c, which
// are zero).
int factor_tiles(double* a, i64 n, i64 lda, i64 nb, bool clear_upper, double tol, void (*negative)(i64, double),
                 detail::near_pivots* near) {
  auto A = [a, lda](i64 i, i64 j) -> double& { return a[i + j * lda]; };  // 0-based
  const i64 nt = (n + nb - 1) / nb;
  auto first = [nb](i64 k) { return k * nb; };
  auto size = [n, nb](i64 k) { return std::min(nb, n - k * nb); };
  auto id = [nt](i64 i, i64 j) { return i * nt + j; };
  // The rank of a task: the column of tiles it writes, then its step, so
  // that a column's updates come before those of the columns after it.
  auto rank_of = [nt](i64 column, i64 step) { return column * nt + step; };
  const int ld = blas::to_int(lda);
  std::vector<std::vector<i64>> dependent(static_cast<std::size_t>(nt));
  std::vector<int> ranks(static_cast<std::size_t>(nt), 0);
  // One record of near pivots a diagonal tile, merged in their order.
  std::vector<detail::near_pivots> nears(near ? static_cast<std::size_t>(nt) : 0);
  if (near)
    for (auto& r : nears) r.bound = near->bound;
  tiled::flow f(nt * nt);
  for (i64 k = 0; k < nt; ++k) {
    const i64 j0 = first(k), jb = size(k);
    const double w = static_cast<double>(jb);
    f.add({}, {id(k, k)}, [&, k, j0, jb] {
      std::vector<i64>& dep = dependent[static_cast<std::size_t>(k)];
      ranks[static_cast<std::size_t>(k)] = column_loop(a, lda, j0, j0 + jb, j0 + jb, j0, tol, negative, dep,
                                                       near ? &nears[static_cast<std::size_t>(k)] : nullptr);
      for (i64 c : dep) A(c, c) = 1;  // for the solves below
    }, w * w * w / 3, rank_of(k, k));
    for (i64 i = k + 1; i < nt; ++i) {
      const i64 r0 = first(i), mb = size(i);
      f.add({id(k, k)}, {id(i, k)}, [&, k, j0, jb, r0, mb] {
        for (i64 c : dependent[static_cast<std::size_t>(k)]) std::fill(&A(r0, c), &A(r0, c) + mb, 0.0);
        blas::trsm("R", "L", "T", "N", blas::to_int(mb), blas::to_int(jb), 1.0, &A(j0, j0), ld, &A(r0, j0), ld);
      }, static_cast<double>(mb) * w * w / 2, rank_of(k, k));
    }
    for (i64 i = k + 1; i < nt; ++i) {
      const i64 r0 = first(i), mb = size(i);
      f.add({id(i, k)}, {id(i, i)}, [=, &A] {
        blas::syrk("L", "N", blas::to_int(mb), blas::to_int(jb), -1.0, &A(r0, j0), ld, 1.0, &A(r0, r0), ld);
      }, static_cast<double>(mb) * static_cast<double>(mb) * w / 2, rank_of(i, k));
      for (i64 j = k + 1; j < i; ++j) {
        const i64 c0 = first(j), cb = size(j);
        f.add({id(i, k), id(j, k)}, {id(i, j)}, [=, &A] {
          blas::gemm("N", "T", blas::to_int(mb), blas::to_int(cb), blas::to_int(jb), -1.0, &A(r0, j0), ld,
                     &A(c0, j0), ld, 1.0, &A(r0, c0), ld);
        }, static_cast<double>(mb) * static_cast<double>(cb) * w, rank_of(j, k));
      }
    }
  }
  f.run();
  int rank = 0;
  for (i64 k = 0; k < nt; ++k) {
    rank += ranks[static_cast<std::size_t>(k)];
    if (near) near->merge(nears[static_cast<std::size_t>(k)]);
    for (i64 c : dependent[static_cast<std::size_t>(k)])
      for (i64 j = 0; j <= c; ++j) A(c, j) = 0;
  }
  if (clear_upper)
    for (i64 j = 1; j < n; ++j) std::fill(&A(0, j), &A(0, j) + j, 0.0);
  return rank;
}

// clear_upper = false leaves the upper triangle undefined (for the inverse,
// which reads only the lower one and overwrites the rest). rule: the
// zero-pivot bound and the stop on a negative pivot (by default the
// module's bound and message).
template <class T>
int factor_t(T* a, i64 n, i64 lda, i64 nb, bool clear_upper = true, const detail::pivot_rule* rule = nullptr) {
  const double tol = rule ? rule->tol : state().denseop_tol;
  void (*negative)(i64, double) = rule && rule->negative ? rule->negative : not_semipositive;
  auto A = [a, lda](i64 i, i64 j) -> T& { return a[i + j * lda]; };  // 0-based
  if (nb < 1 || nb > n) nb = n;
  // Panels narrower than a tile (a test's) run one after the other on this
  // thread.
  if constexpr (std::is_same_v<T, double>)
    if (nb >= tiled::narrowest_tile && nb < n)
      return factor_tiles(a, n, lda, cholesky_tile(n, nb), clear_upper, tol, negative, rule ? rule->near : nullptr);
  int rank = 0;
  std::vector<i64> dependent;
  for (i64 j0 = 0; j0 < n; j0 += nb) {
    const i64 j1 = std::min(n, j0 + nb);
    dependent.clear();
    // Row c beyond the panel and column c above it lie in the upper
    // triangle, which is cleared at the end and never read before.
    rank += column_loop(a, lda, j0, j1, n, 0, tol, negative, dependent, rule ? rule->near : nullptr);
    const i64 n2 = n - j1, jb = j1 - j0;
    if (n2 > 0) {
      // Rows below the panel: B := B * L11^-T. A dependent column of B is
      // already zero; a unit diagonal in its place keeps it zero and leaves
      // the other columns alone.
      for (i64 c : dependent) A(c, c) = 1;
      blas::trsm("R", "L", "T", "N", blas::to_int(n2), blas::to_int(jb), T(1), &A(j0, j0), blas::to_int(lda),
                 &A(j1, j0), blas::to_int(lda));
      for (i64 c : dependent) A(c, c) = 0;
      blas::syrk("L", "N", blas::to_int(n2), blas::to_int(jb), T(-1), &A(j1, j0), blas::to_int(lda), T(1),
                 &A(j1, j1), blas::to_int(lda));
    }
  }
  if (clear_upper)
    for (i64 j = 1; j < n; ++j) std::fill(&A(0, j), &A(0, j) + j, T(0));
  return rank;
}

// The factorization of the members: panels of state().panel columns, the
// module's bound; near (when given) counts the pivots taken below its
// bound.
template <class T>
int factor_member(T* a, i64 n, i64 lda, bool clear_upper, detail::near_pivots* near = nullptr) {
  detail::pivot_rule rule;
  rule.tol = state().denseop_tol;
  rule.near = near;
  return factor_t(a, n, lda, state().panel, clear_upper, &rule);
}

template <class T>
void inverse_t(T* a, i64 n, i64 lda, bool columns) {
  auto A = [a, lda](i64 i, i64 j) -> T& { return a[i + j * lda]; };
  if (n == 0) return;
  if (columns) {
    // Column j of the inverse: forward substitution with L and back
    // substitution with L' on the j-th unit vector, rows j..n only; it
    // replaces column j and row j of the factor, which no later column reads.
    // Small orders (the sampler's blocks, called many times a round) use a
    // work vector on the stack.
    T small[64];
    std::vector<T> big;
    if (n > 64) big.resize(static_cast<std::size_t>(n));
    T* const w = n > 64 ? big.data() : small;
    for (i64 j = 0; j < n; ++j) {
      std::fill(w + j, w + n, T(0));
      if (static_cast<double>(std::fabs(A(j, j))) > state().denseop_tol) w[j] = T(1) / A(j, j);
      for (i64 r = j + 1; r < n; ++r) {
        T s = 0;
        for (i64 c = j; c < r; ++c) s += A(r, c) * w[c];
        if (static_cast<double>(std::fabs(A(r, r))) > state().denseop_tol) w[r] = -s / A(r, r);
      }
      for (i64 c = n - 1; c >= j; --c) {
        T s = 0;
        for (i64 r = c + 1; r < n; ++r) s += A(r, c) * w[r];
        if (static_cast<double>(std::fabs(A(c, c))) > state().denseop_tol) w[c] = (w[c] - s) / A(c, c);
      }
      for (i64 r = j; r < n; ++r) {
        A(r, j) = w[r];
        A(j, r) = w[r];
      }
    }
    return;
  }
  // Blocked: inverse of L, then L^-T L^-1 (in tiles on all usable
  // processors in double precision, by LAPACK in single). A dependent index
  // has a zero row and column in L; a unit diagonal there decouples it, and
  // its row and column of the product come out zero apart from the 1 put
  // back to 0.
  std::vector<i64> dependent;
  for (i64 i = 0; i < n; ++i)
    if (A(i, i) == 0) {
      dependent.push_back(i);
      A(i, i) = 1;
    }
  int info;
  if constexpr (std::is_same_v<T, double>)
    info = tiled::potri_lower(a, n, lda, cholesky_tile(n, state().panel));
  else
    info = blas::potri("L", blas::to_int(n), a, blas::to_int(lda));
  if (info != 0) {
    runtime::stop_text(runtime::free_line("Program terminated in LAPACK_90 subroutine ", "LA_POTRI") +
                       "\n" + runtime::free_line("Error indicator, INFO = ", info));
  }
  for (i64 i : dependent) A(i, i) = 0;
  tiled::mirror_lower(a, n, lda);
}

template <class T>
void check_square(const Mat<T>& a, const char* who) {
  if (a.rows() != a.cols()) runtime::stop(who, ": matrix is not square,", a.rows(), "x", a.cols());
}

template <class T>
int factor_mat(Mat<T>& a, const char* who) {
  check_square(a, who);
  return factor_member(a.data(), a.rows(), a.ld(), true);
}

template <class T>
void invert_mat(Mat<T>& a, int* rank, const char* who, detail::near_pivots* near = nullptr) {
  check_square(a, who);
  const int r = factor_member(a.data(), a.rows(), a.ld(), false, near);
  inverse_t(a.data(), a.rows(), a.ld(), a.rows() < state().small_inverse);
  if (rank) *rank = r;
}

// Packed position (p, q), p <= q, receives the full matrix's element (q, p).
template <class T>
void pack_lower(const Mat<T>& a, Vec<T>& ap) {
  const i64 n = a.rows();
  for (i64 p = 1; p <= n; ++p) {
    const T* col = a.col(p);
    std::copy(col + (p - 1), col + n, &ap(packed_pos(p, p, n)));
  }
}

// Runs a full-matrix member on the unpacked ap and writes the result back.
template <class T, class F>
void packed_apply(Vec<T>& ap, F&& full, const char* who) {
  const i64 n = packed_order(ap.size());
  Mat<T> t(n, n);
  detail::unpack(ap, t, who);
  full(t);
  pack_lower(t, ap);
}

template <class T>
void solve_t(Mat<T>& a, T* x, i64 xlen, int* rank, const char* who) {
  check_square(a, who);
  const i64 n = a.rows();
  if (xlen < n) runtime::stop(who, ": right-hand side of", xlen, "elements for order", n);
  std::vector<T> w(static_cast<std::size_t>(n), T(0));
  const int r = factor_member(a.data(), n, a.ld(), true);
  for (i64 i = 1; i <= n; ++i) {
    if (a(i, i) > 0) {
      T s = 0;
      for (i64 k = 1; k < i; ++k) s += a(i, k) * w[k - 1];
      w[i - 1] = (x[i - 1] - s) / a(i, i);
    }
  }
  std::fill(x, x + xlen, T(0));
  for (i64 c = n; c >= 1; --c) {
    if (a(c, c) > 0) {
      const T* lc = a.col(c);
      T s = 0;
      for (i64 rr = c + 1; rr <= n; ++rr) s += lc[rr - 1] * x[rr - 1];
      x[c - 1] = (w[c - 1] - s) / a(c, c);
    }
  }
  if (rank) *rank = r;
}

double det_of_double(Mat<double>& w) {
  factor_member(w.data(), w.rows(), w.ld(), true);
  double d = 1;
  for (i64 i = 1; i <= w.rows(); ++i)
    if (w(i, i) != 0) d *= w(i, i);
  return d * d;
}

template <class T>
Mat<double> widen(const Mat<T>& a) {
  Mat<double> w(a.rows(), a.cols());
  std::transform(a.data(), a.data() + a.size(), w.data(), [](T v) { return static_cast<double>(v); });
  return w;
}

}  // namespace

// ----------------------------------------------------------------- building blocks

namespace detail {
int factor(double* a, i64 n, i64 lda, i64 nb) { return factor_t(a, n, lda, nb); }
int factor(float* a, i64 n, i64 lda, i64 nb) { return factor_t(a, n, lda, nb); }
int factor(double* a, i64 n, i64 lda, i64 nb, const pivot_rule& rule, bool clear_upper) {
  return factor_t(a, n, lda, nb, clear_upper, &rule);
}
void inverse_from_factor(double* a, i64 n, i64 lda, bool columns) { inverse_t(a, n, lda, columns); }
void inverse_from_factor(float* a, i64 n, i64 lda, bool columns) { inverse_t(a, n, lda, columns); }
}  // namespace detail

// ----------------------------------------------------------------- inverse

void invcs8(Mat<double>& a, int* rank) { invert_mat(a, rank, "INVCS8"); }
void invcs4(Mat<float>& a, int* rank) { invert_mat(a, rank, "INVCS4"); }

Mat<double> finvcs8(const Mat<double>& a) {
  Mat<double> r;
  r.assign_copy(a);
  invert_mat(r, nullptr, "FINVCS8");
  return r;
}
Mat<double> finvcs8(const Mat<double>& a, detail::near_pivots& near) {
  Mat<double> r;
  r.assign_copy(a);
  invert_mat(r, nullptr, "FINVCS8", &near);
  return r;
}
Mat<float> finvcs4(const Mat<float>& a) {
  Mat<float> r = a;
  invert_mat(r, nullptr, "FINVCS4");
  return r;
}

void invcs8t(Vec<double>& ap, int* rank) {
  packed_apply(ap, [rank](Mat<double>& t) { invert_mat(t, rank, "INVCS8T"); }, "INVCS8T");
}
void invcs4t(Vec<float>& ap, int* rank) {
  packed_apply(ap, [rank](Mat<float>& t) { invert_mat(t, rank, "INVCS4T"); }, "INVCS4T");
}
Vec<double> finvcs8t(const Vec<double>& ap) {
  Vec<double> r = ap;
  invcs8t(r);
  return r;
}
Vec<float> finvcs4t(const Vec<float>& ap) {
  Vec<float> r = ap;
  invcs4t(r);
  return r;
}

// ----------------------------------------------------------------- factor

void chols8(Mat<double>& a, int* rank) {
  const int r = factor_mat(a, "CHOLS8");
  if (rank) *rank = r;
}
void chols4(Mat<float>& a, int* rank) {
  const int r = factor_mat(a, "CHOLS4");
  if (rank) *rank = r;
}
Mat<double> fchols8(const Mat<double>& a) {
  Mat<double> r;
  r.assign_copy(a);
  factor_mat(r, "FCHOLS8");
  return r;
}
Mat<float> fchols4(const Mat<float>& a) {
  Mat<float> r = a;
  factor_mat(r, "FCHOLS4");
  return r;
}
void chols8t(Vec<double>& ap, int* rank) {
  packed_apply(ap, [rank](Mat<double>& t) { chols8(t, rank); }, "CHOLS8T");
}
void chols4t(Vec<float>& ap, int* rank) {
  packed_apply(ap, [rank](Mat<float>& t) { chols4(t, rank); }, "CHOLS4T");
}
Vec<double> fchols8t(const Vec<double>& ap) {
  Vec<double> r = ap;
  chols8t(r);
  return r;
}
Vec<float> fchols4t(const Vec<float>& ap) {
  Vec<float> r = ap;
  chols4t(r);
  return r;
}

// ----------------------------------------------------------------- solve

void solvs8(Mat<double>& a, Vec<double>& x, int* rank) { solve_t(a, x.data(), x.size(), rank, "SOLVS8"); }
void solvs4(Mat<float>& a, Vec<float>& x, int* rank) { solve_t(a, x.data(), x.size(), rank, "SOLVS4"); }

namespace {
template <class T>
void solve_copy(const Mat<T>& a, const Vec<T>& rhs, Vec<T>& sol, int* rank, const char* who) {
  check_square(a, who);
  const i64 n = a.rows();
  if (rhs.size() < n) runtime::stop(who, ": right-hand side of", rhs.size(), "elements for order", n);
  if (sol.size() < n) sol.resize(n);
  const i64 k = std::min(sol.size(), rhs.size());
  std::copy(rhs.data(), rhs.data() + k, sol.data());
  Mat<T> w = a;
  solve_t(w, sol.data(), sol.size(), rank, who);
}

template <class T>
void solve_packed(const Vec<T>& ap, const Vec<T>& rhs, Vec<T>& sol, int* rank, const char* who) {
  const i64 n = packed_order(ap.size());
  if (rhs.size() < n) runtime::stop(who, ": right-hand side of", rhs.size(), "elements for order", n);
  if (sol.size() < n) sol.resize(n);
  const i64 k = std::min(sol.size(), rhs.size());
  std::copy(rhs.data(), rhs.data() + k, sol.data());
  Mat<T> t(n, n);
  detail::unpack(ap, t, who);
  solve_t(t, sol.data(), sol.size(), rank, who);
}
}  // namespace

void solvs8f(const Mat<double>& a, const Vec<double>& rhs, Vec<double>& sol, int* rank) {
  solve_copy(a, rhs, sol, rank, "SOLVS8F");
}
void solvs4f(const Mat<float>& a, const Vec<float>& rhs, Vec<float>& sol, int* rank) {
  solve_copy(a, rhs, sol, rank, "SOLVS4F");
}
Vec<double> fsolvs8(const Mat<double>& a, const Vec<double>& rhs) {
  Vec<double> r(a.rows());
  solve_copy(a, rhs, r, nullptr, "FSOLVS8");
  return r;
}
Vec<float> fsolvs4(const Mat<float>& a, const Vec<float>& rhs) {
  Vec<float> r(a.rows());
  solve_copy(a, rhs, r, nullptr, "FSOLVS4");
  return r;
}
void solvs8t(const Vec<double>& ap, const Vec<double>& rhs, Vec<double>& sol, int* rank) {
  solve_packed(ap, rhs, sol, rank, "SOLVS8T");
}
void solvs4t(const Vec<float>& ap, const Vec<float>& rhs, Vec<float>& sol, int* rank) {
  solve_packed(ap, rhs, sol, rank, "SOLVS4T");
}
Vec<double> fsolvs8t(const Vec<double>& ap, const Vec<double>& rhs) {
  Vec<double> r(rhs.size());
  solve_packed(ap, rhs, r, nullptr, "FSOLVS8T");
  return r;
}
Vec<float> fsolvs4t(const Vec<float>& ap, const Vec<float>& rhs) {
  Vec<float> r(rhs.size());
  solve_packed(ap, rhs, r, nullptr, "FSOLVS4T");
  return r;
}

// ----------------------------------------------------------------- determinant

double fdets8(const Mat<double>& a) {
  check_square(a, "FDETS8");
  Mat<double> w = a;
  return det_of_double(w);
}
namespace {
// The row of the negative pivot that first_negative_pivot's rule met.
struct negative_row {
  i64 row;
};
[[noreturn]] void throw_negative_row(i64 row, double) { throw negative_row{row}; }
}  // namespace

i64 first_negative_pivot(const Mat<double>& a) {
  check_square(a, "FIRST_NEGATIVE_PIVOT");
  Mat<double> w = a;
  detail::pivot_rule rule;
  rule.tol = state().denseop_tol;
  rule.negative = throw_negative_row;
  try {
    factor_t(w.data(), w.rows(), w.ld(), state().panel, true, &rule);
  } catch (const negative_row& r) {
    return r.row;
  }
  return 0;
}

float fdets4(const Mat<float>& a) {
  check_square(a, "FDETS4");
  Mat<double> w = widen(a);
  return static_cast<float>(det_of_double(w));
}
double fdets8p(const Vec<double>& ap) {
  const i64 n = packed_order(ap.size());
  Mat<double> t(n, n);
  detail::unpack(ap, t, "FDETS8P");
  return det_of_double(t);
}
float fdets4p(const Vec<float>& ap) {
  const i64 n = packed_order(ap.size());
  Mat<float> t(n, n);
  detail::unpack(ap, t, "FDETS4P");
  Mat<double> w = widen(t);
  return static_cast<float>(det_of_double(w));
}

}  // namespace denseop
