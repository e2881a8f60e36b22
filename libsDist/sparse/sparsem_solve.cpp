// Module sparsem, second unit: printing, quadratic forms, traces, the
// Gauss-Seidel / SOR solvers and the table compaction and sort behind the
// hash-matrix solver.
#include <algorithm>
#include <cmath>
#include <string>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "sparse/sparsem.h"

namespace sparsem {

// ================================================================ printing

namespace {

// Writes `count` values as one record: `per_line` values to a line, each
// in Fw.d; an empty record writes an empty line.
template <class T>
void write_record(const T* v, i64 count, i64 stride, int per_line, int w, int d) {
  // Values are collected in one line buffer that is flushed after every per_line values and again
  // after the last, so 45 values at 20 per line give lines of 20, 20 and 5.
  std::string line;
  if (count == 0) {
    runtime::out_line(line);
    return;
  }
  for (i64 k = 0; k < count; ++k) {
    layout::put_f(line, static_cast<double>(v[k * stride]), w, d);
    if ((k + 1) % per_line == 0 || k + 1 == count) {
      runtime::out_line(line);
      line.clear();
    }
  }
}

// The test is a case-sensitive prefix match, so "int" and "internal" both select the listing of
// stored elements, while other text falls through to the full matrix printout.
bool is_int_mode(std::string_view mode) { return mode.size() >= 3 && mode.substr(0, 3) == "int"; }

}  // namespace

void print_x(const Mat<float>& x) {
  // Each column becomes its own record, so a long column wraps after 20 values and the next column
  // starts on a fresh line.
  for (i64 k = 1; k <= x.cols(); ++k) write_record(x.col(k), x.rows(), 1, 20, 8, 2);
}

void print_densem(const densem& m) {
  // Storage is by column, so row i starts at offset i - 1 and its next element lies ld() values
  // further on. Using n as the stride instead would go wrong wherever the two differ.
  for (i64 i = 1; i <= m.n; ++i) write_record(m.x.data() + (i - 1), m.n, m.x.ld(), 20, 12, 4);
}

void print_dense_symm(const dense_symm& m) {
  // The half-stored form is expanded into a temporary full matrix, so printing needs room for n *
  // n values on top of m.
  densem t;
  convert_half_dense(t, m);
  print_densem(t);
}

void print_sparse_hashm(const sparse_hashm& m, std::string_view mode) {
  if (is_int_mode(mode)) {
    std::string line;
    for (const hash::slot& s : m.x()) {
      // Row 0 marks an empty slot. The elements that remain come out in table order, which need
      // not be sorted by row or column.
      if (s.row == 0) continue;
      line.clear();
      layout::put_i(line, s.row, 8);
      layout::put_i(line, s.col, 8);
      layout::put_f(line, s.value, 30, 18);
      runtime::out_line(line);
    }
    return;
  }
  densem t;
  convert_hash_densem(t, m);
  print_densem(t);
}

void print_sparse_ija(const sparse_ija& m, std::string_view mode) {
  if (is_int_mode(mode)) {
    std::string line;
    // Row i occupies positions ia(i) to ia(i + 1) - 1, so ia must be readable up to n + 1. A row
    // whose two bounds are equal prints nothing.
    for (i64 i = 1; i <= m.n; ++i)
      for (i64 k = m.ia(i); k < m.ia(i + 1); ++k) {
        line.clear();
        layout::put_i(line, i, 8);
        layout::put_i(line, m.ja(k), 8);
        layout::put_f(line, m.a(k), 12, 4);
        runtime::out_line(line);
      }
    return;
  }
  densem t;
  convert_ija_densem(t, m);
  print_densem(t);
}

// ================================================================ quadratic forms

double quadr_densem(const Vec<double>& x, const densem& a, const Vec<double>& y) {
  if (x.size() != a.n || y.size() != a.n) runtime::stop("QUADR_DENSEM: incompatible dimensions");
  double sum = 0.0;
  for (i64 j = 1; j <= a.n; ++j) {
    const double* col = a.x.col(j);
    // Every element is used as stored, with no symmetry assumed, so the matrix must have both
    // triangles filled in to give the full x'Ay.
    for (i64 i = 1; i <= a.n; ++i) sum += x(i) * col[i - 1] * y(j);
  }
  return sum;
}

double quadr_hashm(const Vec<double>& x, const sparse_hashm& a, const Vec<double>& y) {
  if (a.storage == 'f') runtime::stop("QUADR_HASHM: not yet implemented for full-stored matrix");
  if (x.size() != a.n || y.size() != a.n) runtime::stop("QUADR_HASHM: incompatible dimensions");
  // One pass over the slots suffices because an upper element (i, j) stands for (j, i) too. With
  // value 3 at (1, 2), x = (1, 2) and y = (4, 5), it adds (1 * 5 + 4 * 2) * 3 = 39. Elements below
  // the diagonal are passed over, and diagonal ones count once.
  double sum = 0.0;
  for (const hash::slot& s : a.x()) {
    if (s.row == 0) continue;
    const i64 i = s.row, j = s.col;
    if (i == j)
      sum += s.value * x(i) * y(j);
    else if (i < j)
      sum += (x(i) * y(j) + y(i) * x(j)) * s.value;
  }
  return sum;
}

double quadr_ija(const Vec<double>& x, const sparse_ija& a, const Vec<double>& y) {
  if (x.size() != a.n || y.size() != a.n) runtime::stop("QUADR_IJA: incompatible dimensions");
  double sum = 0.0;
  // This follows the same rule as quadr_hashm: the diagonal counts once, an upper element counts
  // for both triangles and a lower one is ignored. A matrix that stores both triangles therefore
  // gives the same result as its upper half alone.
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 k = a.ia(i); k < a.ia(i + 1); ++k) {
      const i64 j = a.ja(k);
      if (i == j)
        sum += x(i) * a.a(k) * y(j);
      else if (i < j)
        sum += (x(i) * y(j) + y(i) * x(j)) * a.a(k);
    }
  return sum;
}

// ================================================================ traces

double trace_densem(const densem& a, const densem& b) {
  if (a.n != b.n) runtime::stop("TRACE_DENSEM: Matrices of different size");
  double sum = 0.0;
  // The sum of elementwise products equals the trace of A times B transposed, which is tr(AB) when
  // B is symmetric. Both arrays are read as n * n consecutive values, so their columns must follow
  // each other without gaps.
  const i64 len = a.n > 0 ? a.n * a.n : 0;
  for (i64 k = 0; k < len; ++k) sum += a.x.data()[k] * b.x.data()[k];
  return sum;
}

double trace_hashm(const sparse_hashm& a, const sparse_hashm& b) {
  if (a.storage == 'f' || b.storage == 'f')
    runtime::stop("TRACE_HASHM: not yet implemented for full-stored matrix");
  if (a.n != b.n) runtime::stop("TRACE_HASHM: Matrices of different size");
  // The table with fewer filled slots is walked and the other is searched, which keeps the number
  // of lookups down. Both lines use the same comparison, so they pick different operands even on a
  // tie, where b is walked and a is searched.
  const sparse_hashm& walked = a.filled() < b.filled() ? a : b;
  const sparse_hashm& other = a.filled() < b.filled() ? b : a;
  double diag = 0.0, upper = 0.0;
  for (const hash::slot& s : walked.x()) {
    if (s.row == 0) continue;
    // The lookup uses the walked element's own (row, column) order, so both matrices must keep
    // their off-diagonal elements in the upper triangle. Those products are doubled at the end for
    // the mirrored half.
    const double w = get_sparse_hashm(s.row, s.col, other) * s.value;
    if (s.row == s.col)
      diag += w;
    else if (s.row < s.col)
      upper += w;
  }
  return diag + 2.0 * upper;
}

double trace_ija(const sparse_ija& a, const sparse_ija& b) {
  if (a.n != b.n) runtime::stop("TRACE_IJA: Matrices of different size");
  // Row i of A is spread into this dense work row, so each element of B's row finds its partner by
  // column index without a search. It must be all zero when a row starts, otherwise values of an
  // earlier row would enter the products.
  Vec<double> work(a.n, 0.0);
  double total = 0.0, diag = 0.0, upper = 0.0, lower = 0.0;
  for (i64 i = 1; i <= a.n; ++i) {
    for (i64 k = a.ia(i); k < a.ia(i + 1); ++k) work(a.ja(k)) = a.a(k);
    for (i64 k = b.ia(i); k < b.ia(i + 1); ++k) {
      const i64 j = b.ja(k);
      const double w = work(j) * b.a(k);
      total += w;
      if (j == i)
        diag += w;
      else if (i < j)
        upper += w;
      else
        lower += w;
    }
    // Clearing just the columns that row i of A touched keeps the cost proportional to the stored
    // elements instead of n per row.
    for (i64 k = a.ia(i); k < a.ia(i + 1); ++k) work(a.ja(k)) = 0.0;
  }
  // No lower contribution means at least one operand is taken as upper-stored, so the upper sum is
  // doubled. A half-stored A with a full B also ends here, since work is zero at B's lower
  // columns.
  if (lower == 0.0) return diag + 2.0 * upper;
  // lower is nonzero here, so the divisor cannot be zero. Sums of 2 and 2.000001 differ by about
  // 5e-7 relative to the larger and pass as symmetric, so both triangles are added as they are. A
  // larger gap is reported and the plain sum of all products is returned.
  const double r = std::fabs(lower - upper) / std::max(std::fabs(lower), std::fabs(upper));
  if (r < 1e-6) return diag + (upper + lower);
  runtime::say("TRACE_IJA: inconsistent trace value: tr[lower,diag,upper]= ", lower, diag, upper);
  return total;
}

double traceblock_densem(const densem& a, const densem& b, i64 i1, i64 i2, i64 j1, i64 j2,
                         i64 step) {
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCKTRACE_DENSEM: ranges not equal");
  // The range i1 to i2 must pick exactly n rows: i1 = 3, i2 = 7 and step = 2 give rows 3, 5 and 7,
  // so n must be 3. step must not be zero, as it is the divisor.
  if ((i2 - i1) / step + 1 != a.n) runtime::stop("BLOCKTRACE_DENSEM: Matrices of different size");
  double sum = 0.0;
  for (i64 l = 1; l <= a.n; ++l)
    for (i64 k = 1; k <= a.n; ++k) sum += a.x(k, l) * b.x(i1 + (k - 1) * step, j1 + (l - 1) * step);
  return sum;
}

namespace {

// Terms of a block trace for one stored element (i, j, v) of A; bget(p, q)
// reads B.
template <class Get>
double block_term(i64 i, i64 j, double v, i64 i1, i64 j1, i64 step, const Get& bget) {
  // r and c map a 1-based index of A to the row and column of B that it meets inside the chosen
  // block.
  auto r = [&](i64 k) { return i1 + (k - 1) * step; };
  auto c = [&](i64 k) { return j1 + (k - 1) * step; };
  if (i == j) return v * bget(r(i), c(i));
  // The second term stands for the mirrored element (j, i) of A, which meets B at (r(j), c(i)).
  // That position can fall below B's diagonal, so it is reflected into the upper triangle: with i1
  // = j1 = 1, step 1 and element (1, 3), it is (3, 1) and is read as (1, 3).
  const i64 p = std::min(c(i), r(j)), q = std::max(c(i), r(j));
  return (bget(r(i), c(j)) + bget(p, q)) * v;
}

}  // namespace

double traceblock_hashm(const sparse_hashm& a, const sparse_hashm& b, i64 i1, i64 i2, i64 j1,
                        i64 j2, i64 step) {
  if (a.storage == 'f' || b.storage == 'f')
    runtime::stop("BLOCKTRACE_HASHM: not yet implemented for full-stored matrix");
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCKTRACE_HASHM: ranges not equal");
  auto bget = [&](i64 p, i64 q) { return get_sparse_hashm(p, q, b); };
  double sum = 0.0;
  // A's stored elements drive the sum and B is only looked up. Each off-diagonal element of A is
  // counted for both triangles by block_term, so A must hold just one of the two.
  for (const hash::slot& s : a.x())
    if (s.row != 0) sum += block_term(s.row, s.col, s.value, i1, j1, step, bget);
  return sum;
}

double traceblock_ija(const sparse_ija& a, const sparse_ija& b, i64 i1, i64 i2, i64 j1, i64 j2,
                      i64 step) {
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCKTRACE_HASHM: ranges not equal");
  auto bget = [&](i64 p, i64 q) { return get_sparse_ija(p, q, b); };
  double sum = 0.0;
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 k = a.ia(i); k < a.ia(i + 1); ++k)
      sum += block_term(i, a.ja(k), a.a(k), i1, j1, step, bget);
  return sum;
}

// ================================================================ iterative solvers

namespace {

// The settings are copied out of the module state when a solver starts, so one solve runs with the
// same values from its first round to its last.
struct SolverSettings {
  double conv;
  int rounds;
  double relax;
  SolverSettings()
      : conv(static_cast<double>(state().default_conv)),
        rounds(state().default_rounds),
        relax(static_cast<double>(state().default_relax)) {}
};

void closing_lines(i64 k, double c) {
  if (state().sparsem_msg > 1) {
    runtime::say("solutions computed in ", k, " rounds of iteration");
    runtime::say("reached convergence criterion ", c);
  }
}

void round_line(i64 k, double c) {
  std::string line(" round ");
  layout::put_i(line, k, 6);
  line += "  convergence=";
  layout::put_g(line, c, 12, 4);
  runtime::out_line(line);
}

// Rounds of the sparse kernels over rows given as ranges of (column, value)
// pairs. row(i, f) calls f(col, value) for every stored element of row i.
template <class RowWalk>
void sparse_rounds(i64 n, const Vec<double>& diag, const RowWalk& row, const Vec<double>& rhs,
                   Vec<double>& sol, bool round_lines) {
  // Each off-diagonal pair must be stored once, in the upper triangle. Row i's stored elements
  // cover columns from i on, and the part left of the diagonal reaches row i through w, already
  // reduced by the rows solved before it.
  const SolverSettings st;
  Vec<double> w(n, 0.0);
  i64 k = 1;
  double c;
  for (;;) {
    double d = 0.0, s = 0.0;
    // w is rebuilt from rhs every round because the previous round has subtracted its solutions
    // from it.
    for (i64 i = 1; i <= n; ++i) w(i) = rhs(i);
    for (i64 i = 1; i <= n; ++i) {
      const double aii = diag(i);
      if (aii == 0.0) continue;
      double t = 0.0;
      row(i, [&](i64 j, double v) { t += v * sol(j); });
      // t includes the diagonal term, so w(i) - t is the full residual of equation i and relax
      // scales the correction: 1 gives Gauss-Seidel, other values over- or under-relax.
      const double nv = sol(i) + st.relax * (w(i) - t) / aii;
      d += (sol(i) - nv) * (sol(i) - nv);
      s += nv * nv;
      sol(i) = nv;
      // The new value is moved to the right-hand side of the later rows, standing in for the lower
      // triangle. For elements 4 at (1, 1), 1 at (1, 2) and 3 at (2, 2), rhs (1, 2), a zero start
      // and relax 1, row 1 gives 0.25, w(2) drops to 1.75 and row 2 gives 0.5833.
      row(i, [&](i64 j, double v) { w(j) -= v * nv; });
    }
    // The criterion is the squared change relative to the squared solution, without a root: a
    // limit of 1e-12 corresponds to a relative change of 1e-6.
    c = d / s;
    // The test follows the work, so at least one round runs even with a limit of 0, and k equals
    // the number of rounds done on exit.
    if (st.conv > c || k >= st.rounds) break;
    if (round_lines) round_line(k, c);
    ++k;
  }
  closing_lines(k, c);
}

}  // namespace

void solve_dense_gs(i64 n, const double* a, const Vec<double>& rhs, Vec<double>& sol) {
  const SolverSettings st;
  i64 k = 1;
  double c;
  for (;;) {
    double d = 0.0, s = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      // The matrix is read as n * n consecutive values by column. An equation with a zero diagonal
      // is skipped, which avoids the division and leaves its solution at the starting value.
      const double aii = a[(i - 1) + (i - 1) * n];
      if (aii == 0.0) continue;
      double t = 0.0;
      // Columns before i already hold this round's values and later ones still hold the previous
      // round's, because sol is updated in place.
      for (i64 j = 1; j <= n; ++j) t += a[(i - 1) + (j - 1) * n] * sol(j);
      const double nv = sol(i) + st.relax * (rhs(i) - t) / aii;
      // The change must be summed before sol(i) is overwritten, since it needs the old value.
      d += (sol(i) - nv) * (sol(i) - nv);
      s += nv * nv;
      sol(i) = nv;
    }
    c = d / s;
    if (st.conv > c || k >= st.rounds) break;
    ++k;
  }
  closing_lines(k, c);
}

void solve_dense_symm_gs(i64 n, const double* ap, const Vec<double>& rhs, Vec<double>& sol) {
  const SolverSettings st;
  i64 k = 1;
  double c;
  for (;;) {
    double d = 0.0, s = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      const double aii = ap[pos_symm_sp(i, i, n) - 1];
      if (aii == 0.0) continue;
      double t = 0.0;
      // pos_symm_sp is asked for both (i, j) and (j, i) orders, so the loop reads a complete row
      // from the half-stored array and, unlike sparse_rounds, needs no adjusted right-hand side.
      // Its positions count from 1, hence the - 1.
      for (i64 j = 1; j <= n; ++j) t += ap[pos_symm_sp(i, j, n) - 1] * sol(j);
      const double nv = sol(i) + st.relax * (rhs(i) - t) / aii;
      d += (sol(i) - nv) * (sol(i) - nv);
      s += nv * nv;
      sol(i) = nv;
    }
    c = d / s;
    if (st.conv > c || k >= st.rounds) break;
    ++k;
  }
  closing_lines(k, c);
}

void solve_sparse_ija_gs(i64 n, const Vec<i64>& ia, const Vec<int>& ja, const Vec<double>& a,
                         const Vec<double>& rhs, Vec<double>& sol) {
  // Diagonals are gathered once so that the rounds need not search for them. A row without a
  // stored diagonal keeps 0 here and is skipped by sparse_rounds.
  Vec<double> diag(n, 0.0);
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = ia(i); k < ia(i + 1); ++k)
      if (ja(k) == i) diag(i) = a(k);
  auto row = [&](i64 i, auto&& f) {
    for (i64 k = ia(i); k < ia(i + 1); ++k) f(ja(k), a(k));
  };
  sparse_rounds(n, diag, row, rhs, sol, false);
}

void solve_sparse_hashm_gs(i64 n, const hash::slot* x, const Vec<double>& rhs, Vec<double>& sol,
                           i64 filled) {
  Vec<double> diag(n, 0.0);
  // start(i) will be the first slot of row i and start(i + 1) the end of its run. This requires
  // the first `filled` slots to be packed and sorted by row, as solve_sparse_hashm arranges.
  Vec<i64> start(n + 1, 0);
  start(1) = 1;
  i64 prev = 1;
  for (i64 k = 1; k <= filled; ++k) {
    const hash::slot& s = x[k - 1];
    const i64 r = s.row;
    if (s.col == r) diag(r) = s.value;
    // A start is recorded only where the row number changes. Row 1 needs none, as start(1) is
    // preset to 1, which also holds when row 1 is empty.
    if (r != prev) start(r) = k;
    prev = r;
  }
  if (filled > 0) {
    const i64 b = x[filled - 1].row;
    // One entry past the last stored row closes its run. Empty rows in between then take the start
    // of the next row, going downwards so that gaps of several rows fill too. Slots in rows 1, 1,
    // 3 give starts 1, 3, 3, 4, and row 2 spans nothing.
    start(b + 1) = filled + 1;
    for (i64 i = b; i >= 2; --i)
      if (start(i) == 0) start(i) = start(i + 1);
  }
  auto row = [&](i64 i, auto&& f) {
    for (i64 k = start(i); k < start(i + 1); ++k) f(x[k - 1].col, x[k - 1].value);
  };
  sparse_rounds(n, diag, row, rhs, sol, true);
}

void solve_dense_iter(const densem& a, const Vec<double>& rhs, Vec<double>& sol) {
  // Without default_zerosol the incoming contents of sol are the starting values, so the caller
  // must have set them.
  if (state().default_zerosol) sol.fill(0.0);
  solve_dense_gs(a.n, a.x.data(), rhs, sol);
}

void solve_dense_symm_iter(const dense_symm& a, const Vec<double>& rhs, Vec<double>& sol) {
  if (state().default_zerosol) sol.fill(0.0);
  solve_dense_symm_gs(a.n, a.x.data(), rhs, sol);
}

void solve_sparse_ija(const sparse_ija& a, const Vec<double>& rhs, Vec<double>& sol) {
  if (state().default_zerosol) sol.fill(0.0);
  solve_sparse_ija_gs(a.n, a.ia, a.ja, a.a, rhs, sol);
}

void solve_sparse_hashm(sparse_hashm& a, const Vec<double>& rhs, Vec<double>& sol) {
  if (a.storage == 'f') runtime::stop("SOLVE_SPARSE_HASHM: not yet implemented for full-stored matrix");
  if (state().default_zerosol) sol.fill(0.0);
  // Status 1 is a table still in its hashed layout. It is packed first, because the sort covers
  // only the first filled() slots, and then marked 2 so that a later solve skips both steps. The
  // caller's matrix is changed by this.
  if (a.status == 1) {
    clusterr(a.x().data(), a.nel(), a.filled());
    sortqr(a.x().data(), a.filled());
    a.status = 2;
  } else if (a.status != 2) {
    runtime::say("Unknown status of hash matrix");
  }
  solve_sparse_hashm_gs(a.n, a.x().data(), rhs, sol, a.filled());
}

double rel_diff(double x1, double x2) {
  const double m = std::max(std::fabs(x1), std::fabs(x2));
  // Two zeros count as equal, which avoids 0 / 0. Otherwise the result runs from 0 to 2: 4 and 5
  // give 0.2, while 1 and -1 give 2.
  if (m == 0.0) return 0.0;
  return std::fabs(x1 - x2) / m;
}

}  // namespace sparsem

// ================================================================ compaction and sort

namespace {

// The cursor walk shared by both table forms: used(k) tells whether slot k
// (1-based) is used, move(from, to) moves a slot into a hole.
template <class Used, class Move>
void cluster_walk(i64 nel, i64 filled, const Used& used, const Move& move) {
  // h seeks the next hole and u the next used slot, and neither goes back, so the walk is linear
  // and keeps the order of the used slots. With slots (empty, A, empty, B) and filled = 2, A moves
  // from 2 to 1, then B from 4 to 2.
  i64 h = 1, u = 1;
  for (i64 t = 0; t < filled; ++t) {
    while (h <= nel && used(h)) ++h;
    while (u <= nel && !used(u)) ++u;
    if (u > nel) return;  // fewer used slots than announced
    // A used slot in front of the first hole is already in place, so it is only stepped over.
    if (h >= u)
      ++u;
    else
      move(u, h);
  }
}

}  // namespace

void clusterr(double* x, i64 nel, int ncol, i64 filled) {
  // A slot counts as used when its first value is nonzero, so that column must never be 0 in a
  // real entry.
  auto used = [&](i64 k) { return !(x[(k - 1) * ncol] == 0.0); };
  auto move = [&](i64 from, i64 to) {
    for (int c = 0; c < ncol; ++c) {
      x[(to - 1) * ncol + c] = x[(from - 1) * ncol + c];
      // The source has to read as unused afterwards, because it may become the next hole.
      // cluster_walk moves only from a higher slot to a lower one, so this does not wipe the value
      // just copied.
      x[(from - 1) * ncol + c] = 0.0;
    }
  };
  cluster_walk(nel, filled, used, move);
}

void clusterr(hash::slot* x, i64 nel, i64 filled) {
  auto used = [&](i64 k) { return x[k - 1].row != 0; };
  auto move = [&](i64 from, i64 to) {
    x[to - 1] = x[from - 1];
    x[from - 1] = hash::slot{};
  };
  cluster_walk(nel, filled, used, move);
}

void sortqr(double* x, i64 /*nel*/, int ncol, i64 n, int ncomp, const int* keys, int nkeys) {
  if (n < 2) return;
  std::vector<std::int64_t> pivot(static_cast<std::size_t>(nkeys));
  auto key = [&](i64 k, int t) {
    // Keys compare as 32-bit integers: the fraction is dropped, so 3.7 and 3.2 are equal keys. The
    // entries of keys are column numbers counted from 1.
    return static_cast<std::int64_t>(
        static_cast<std::int32_t>(static_cast<std::int64_t>(x[(k - 1) * ncol + keys[t] - 1])));
  };
  // Slot k less than the pivot / the pivot less than slot k.
  auto less_pivot = [&](i64 k) {
    for (int t = 0; t < nkeys; ++t) {
      const std::int64_t v = key(k, t);
      if (v != pivot[static_cast<std::size_t>(t)]) return v < pivot[static_cast<std::size_t>(t)];
    }
    return false;
  };
  auto pivot_less = [&](i64 k) {
    for (int t = 0; t < nkeys; ++t) {
      const std::int64_t v = key(k, t);
      if (v != pivot[static_cast<std::size_t>(t)]) return pivot[static_cast<std::size_t>(t)] < v;
    }
    return false;
  };
  auto swap_slots = [&](i64 p, i64 q) {
    // Slots are ncol values apart but only the first ncomp values travel, so any further columns
    // stay where they are.
    for (int c = 0; c < ncomp; ++c) std::swap(x[(p - 1) * ncol + c], x[(q - 1) * ncol + c]);
  };
  // Pending ranges: the larger part of each partition waits here while the
  // smaller one is done, so the stack never holds more than log2(n) ranges.
  std::vector<std::pair<i64, i64>> stack;
  stack.emplace_back(1, n);
  while (!stack.empty()) {
    auto [f, g] = stack.back();
    stack.pop_back();
    while (g > f) {
      const i64 mid = (f + g) / 2;
      // The pivot's keys are copied, not referenced by position, because a swap may move the
      // middle slot during the partition.
      for (int t = 0; t < nkeys; ++t) pivot[static_cast<std::size_t>(t)] = key(mid, t);
      i64 p = f, q = g;
      // Both scans stop on keys equal to the pivot, which keeps them inside the range. Afterwards
      // slots f to q are not above the pivot, slots p to g are not below it, and a slot left
      // between them equals it. Equal keys may change their relative order.
      while (p <= q) {
        while (less_pivot(p)) ++p;
        while (pivot_less(q)) --q;
        if (p <= q) {
          swap_slots(p, q);
          ++p;
          --q;
        }
      }
      // Parts (f, q) and (p, g) are independent: their order of work does
      // not change the result.
      if (q - f < g - p) {
        // Ranges of fewer than two slots are already sorted and are not stacked.
        if (p < g) stack.emplace_back(p, g);
        g = q;
      } else {
        if (q > f) stack.emplace_back(f, q);
        f = p;
      }
    }
  }
}

void sortqr(hash::slot* x, i64 n) {
  // The (row, column) keys of a hash matrix are unique, so any sort by
  // them gives the one order.
  std::sort(x, x + n, [](const hash::slot& a, const hash::slot& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
}
