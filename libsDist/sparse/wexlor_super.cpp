// Supernodal kernels of the Wexlor package: the numeric factorization, the
// solves and the inverse elements on the factor's pattern.
//
// Columns of the symbolic factor that share their structure below the
// diagonal block form a supernode; each supernode is factored as one dense
// block (its rows by its columns, column-major) with BLAS: the updates of
// the earlier supernodes that reach it are formed by dsyrk/dgemm into a
// dense work block and scattered in, its diagonal block is factored column
// by column with the package's own pivot rule, and the rows below it are
// solved by dtrsm. The result goes back into the compressed factor storage
// column by column, so that every later step reads the same factor as after
// the column-by-column kernel: the same dependent rows in the same order,
// the same rank, values equal to rounding.
//
// The blocks are held in a work area of this kernel (about the size of the
// factor) while the factorization or the inverse runs; the solves hold
// only vectors and blocks of the largest supernode.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "dense/denseop_blas.h"
#include "frame/bigblock.h"
#include "sparse/wexlor.h"

namespace wexlor {

namespace {

namespace blas = denseop::blas;

// Widest panel of columns worked on as one piece: the supernodes of the
// solves and of the inverse (whose work blocks are square in the width),
// the pieces of a wide supernode of the factorization (state().super_width
// columns; the upper triangle of each diagonal block is held but unused)
// factored one after the other, and the widest work block of one update.
constexpr i64 kPanel = 192;


// Widest supernode of the inverse. Each supernode gathers the inverse
// elements of the rows below it (of the order of the square of their
// number), and forms its diagonal block with two triangular solves of its
// width: wider supernodes gather less often but solve more; measured on
// dense and single-step systems.
constexpr i64 kInverseWidth = 768;

// Storage of n elements, not initialised. A large block (the work area of
// a dense part is hundreds of MB) is a large block of whole 2 MB pages,
// advised for them before its first touch: faulting it in by 4 kB pages
// would cost more than factoring it.
template <class T>
bigblock::block<T> take_block(std::size_t n) {
  return bigblock::block<T>(n);
}

// An update from a supernode of fewer columns than this is formed by plain
// loops: BLAS gains nothing on so small an inner size.
constexpr i64 kBlasRank = 16;

// Below this many multiply-adds an update is done by plain loops: a BLAS
// call costs more than the arithmetic of a tiny block.
constexpr double kBlasWork = 2048.0;

// Supernode partition of the symbolic factor: column j+1 joins the
// supernode of column j when the first subscript of column j is j+1 and
// the rest of its subscripts are those of column j+1. With compare false
// only columns whose subscripts share their storage are joined (no
// subscript is compared): a finer partition, found in time of order n.
// No supernode is wider than width.
std::vector<wint> find_supernodes(i64 n, IA xlnz, IA xnzsub, IA nzsub, bool compare = true,
                                  i64 width = kPanel) {
  std::vector<wint> start;
  start.reserve(static_cast<std::size_t>(n / 2 + 2));
  wint f = 1;
  start.push_back(1);
  for (wint j = 1; j < n; ++j) {
    const i64 len = static_cast<i64>(xlnz(j + 1)) - xlnz(j);
    const i64 len1 = static_cast<i64>(xlnz(j + 2)) - xlnz(j + 1);
    const bool shared = static_cast<i64>(xnzsub(j + 1)) == static_cast<i64>(xnzsub(j)) + 1;
    bool same = len >= 1 && len == len1 + 1 && j + 1 - f < width && (shared || compare) &&
                nzsub(xnzsub(j)) == j + 1;
    if (same && !shared) {
      const i64 s0 = static_cast<i64>(xnzsub(j)) + 1, s1 = xnzsub(j + 1);
      for (i64 t = 0; t < len1 && same; ++t) same = nzsub(s0 + t) == nzsub(s1 + t);
    }
    if (!same) {
      f = j + 1;
      start.push_back(f);
    }
  }
  start.push_back(static_cast<wint>(n + 1));
  return start;
}

// The pivot rule of each precision for the diagonal element of column j
// after every update: x the updated element, a the loaded diagonal.
// Returns 1 when accepted (x becomes the square root), 0 when the row is
// dependent (double) and -1 when the factorization stops (single).
inline int pivot(double& x, double a, double tol) {
  if (a >= kDiagonalBound && x >= a * tol) {
    x = std::sqrt(x);
    return 1;
  }
  return 0;
}
inline int pivot(float& x, float /*a*/, double /*tol*/) {
  if (x <= 0.0f) return -1;
  x = std::sqrt(x);
  return 1;
}

template <class T>
struct Supernodal {
  i64 n;
  IA xlnz, xnzsub, nzsub;
  Arr<T> lnz, diag;
  double tol;

  Supernodal(i64 n_, IA xlnz_, IA xnzsub_, IA nzsub_, Arr<T> lnz_, Arr<T> diag_, double tol_)
      : n(n_), xlnz(xlnz_), xnzsub(xnzsub_), nzsub(nzsub_), lnz(lnz_), diag(diag_), tol(tol_) {}

  // Optional source of the loaded values: the permuted upper matrix by
  // columns (iu, ju, au; the diagonal already in diag), scattered straight
  // into the blocks instead of being read from lnz. With working set, the
  // factor is stored in the working form (values -l/d, pivots 1/d^2).
  const wint* iu = nullptr;
  const wint* ju = nullptr;
  const T* au = nullptr;
  bool working = false;

  std::vector<wint> sn;       // first column of each supernode, n+1 last
  std::vector<wint> snode;    // supernode of each column (0-based)
  std::vector<i64> rptr;      // rows of each supernode in rows[rptr[s] ..]
  std::vector<wint> rows;
  std::vector<i64> xptr;      // dense block of each supernode at x[xptr[s] ..]
  bigblock::block<T> x;  // the blocks, each loaded before it is read
  std::vector<wint> head, next;  // supernodes waiting for a later supernode
  std::vector<i64> pos;          // their first row not yet applied
  std::vector<wint> rel;         // position of each row in the current block
  std::vector<T> upd;            // work block of one update
  std::vector<char> dep;         // dependent columns of the current panel

  i64 nrows(std::size_t s) const { return rptr[s + 1] - rptr[s]; }
  i64 ncols(std::size_t s) const { return static_cast<i64>(sn[s + 1]) - sn[s]; }

  // width: the widest supernode.
  void setup(i64 width) {
    sn = find_supernodes(n, xlnz, xnzsub, nzsub, true, width);
    const std::size_t ns = sn.size() - 1;
    snode.assign(static_cast<std::size_t>(n + 1), 0);
    rptr.assign(ns + 1, 0);
    xptr.assign(ns + 1, 0);
    i64 maxm = 0, maxw = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      const wint f = sn[s];
      for (wint j = f; j < sn[s + 1]; ++j) snode[static_cast<std::size_t>(j)] = static_cast<wint>(s);
      const i64 m = 1 + static_cast<i64>(xlnz(f + 1)) - xlnz(f);
      rptr[s + 1] = rptr[s] + m;
      xptr[s + 1] = xptr[s] + m * ncols(s);
      maxm = std::max(maxm, m);
      maxw = std::max(maxw, ncols(s));
    }
    rows.resize(static_cast<std::size_t>(rptr[ns]));
    for (std::size_t s = 0; s < ns; ++s) {
      const wint f = sn[s];
      wint* r = rows.data() + rptr[s];
      r[0] = f;
      const i64 s0 = xnzsub(f);
      for (i64 t = 1; t < nrows(s); ++t) r[t] = nzsub(s0 + t - 1);
    }
    x = take_block<T>(static_cast<std::size_t>(xptr[ns]));
    head.assign(ns, -1);
    next.assign(ns, -1);
    pos.assign(ns, 0);
    rel.assign(static_cast<std::size_t>(n + 1), 0);
    upd.assign(static_cast<std::size_t>(maxm * std::min(maxw, kPanel)), T(0));
  }

  // Subtracts the update of factored supernode k from block j (first
  // column f, last l, rows mapped by rel).
  void apply(std::size_t k, T* X, i64 m, wint f, wint l) {
    const i64 mk = nrows(k), wk = ncols(k);
    const wint* rk = rows.data() + rptr[k];
    const T* L = x.get() + xptr[k];
    const i64 p = pos[k];
    i64 q = 0;
    while (p + q < mk && rk[p + q] <= l) ++q;
    const i64 r = mk - p;
    auto small = [&](i64 nr, i64 nc) {
      return static_cast<double>(nr) * static_cast<double>(nc) * static_cast<double>(wk) < kBlasWork;
    };
    if (r == m && !small(r, q)) {
      // The rows of k from p are those of the block itself (a subset of
      // them, as many): the update goes straight into the block.
      const int mi = blas::to_int(m), qi = blas::to_int(q), wi = blas::to_int(wk),
                ld = blas::to_int(mk);
      blas::syrk("L", "N", qi, wi, T(-1), L + p, ld, T(1), X, mi);
      if (r > q) blas::gemm("N", "T", mi - qi, qi, wi, T(-1), L + p + q, ld, L + p, ld, T(1), X + q, mi);
      pos[k] = p + q;
      return;
    }
    // kPanel columns of the update at a time (a wide block takes many
    // small updates, each no bigger for it): a small piece by plain loops,
    // a larger one formed in the work block by BLAS and scattered.
    T* U = upd.data();
    const int wi = blas::to_int(wk), ld = blas::to_int(mk);
    for (i64 c0 = 0; c0 < q; c0 += kPanel) {
      const i64 qc = std::min(kPanel, q - c0), rc = r - c0;
      if (small(rc, qc)) {
        for (i64 c = c0; c < c0 + qc; ++c) {
          T* col = X + (rk[p + c] - f) * m;
          for (i64 kk = 0; kk < wk; ++kk) {
            const T* lk = L + kk * mk + p;
            const T ljk = lk[c];
            if (ljk == T(0)) continue;
            for (i64 i = c; i < r; ++i) col[rel[static_cast<std::size_t>(rk[p + i])]] -= lk[i] * ljk;
          }
        }
        continue;
      }
      const T* Lc = L + p + c0;
      if (wk < kBlasRank) {
        // Few columns in k: the products by plain loops down contiguous
        // columns (a BLAS call of so small an inner size costs more in
        // starting its threads than in arithmetic).
        for (i64 c = 0; c < qc; ++c) {
          T* u = U + c * rc;
          std::fill(u + c, u + rc, T(0));
          for (i64 kk = 0; kk < wk; ++kk) {
            const T* lk = Lc + kk * mk;
            const T ljk = lk[c];
            if (ljk == T(0)) continue;
            for (i64 i = c; i < rc; ++i) u[i] += lk[i] * ljk;
          }
        }
      } else {
        const int ri = blas::to_int(rc), qi = blas::to_int(qc);
        blas::syrk("L", "N", qi, wi, T(1), Lc, ld, T(0), U, ri);
        if (rc > qc) blas::gemm("N", "T", ri - qi, qi, wi, T(1), Lc + qc, ld, Lc, ld, T(0), U + qc, ri);
      }
      for (i64 c = 0; c < qc; ++c) {
        T* col = X + (rk[p + c0 + c] - f) * m;
        const T* u = U + c * rc;
        const wint* rr = rk + p + c0;
        for (i64 i = c; i < rc; ++i) col[rel[static_cast<std::size_t>(rr[i])]] -= u[i];
      }
    }
    pos[k] = p + q;
  }

  void wait(std::size_t k) {
    if (pos[k] >= nrows(k)) return;
    const std::size_t t = static_cast<std::size_t>(snode[static_cast<std::size_t>(rows[static_cast<std::size_t>(rptr[k] + pos[k])])]);
    next[k] = head[t];
    head[t] = static_cast<wint>(k);
  }

  // Factors the block X (m rows, w columns, first column f) once every
  // update of the earlier supernodes is in, by panels of kPanel columns:
  // the panel's diagonal block column by column with the pivot rule, the
  // rows below it by dtrsm, then the columns of the block after the panel
  // updated at once (dsyrk on their diagonal part, dgemm below it). A
  // dependent column is zero throughout, so it updates nothing. Returns w,
  // or the column at which the single-precision factorization stopped;
  // the columns before it are complete.
  i64 factor_block(T* X, i64 m, i64 w, wint f, i64& rank) {
    const int mi = blas::to_int(m);
    for (i64 c0 = 0; c0 < w; c0 += kPanel) {
      const i64 c1 = std::min(w, c0 + kPanel);
      i64 done = c1;
      dep.assign(static_cast<std::size_t>(c1 - c0), 0);
      bool any_dep = false;
      for (i64 c = c0; c < c1; ++c) {
        T* col = X + c * m;
        for (i64 kk = c0; kk < c; ++kk) {
          const T* ck = X + kk * m;
          const T ljk = ck[c];
          if (ljk == T(0)) continue;
          for (i64 i = c; i < c1; ++i) col[i] -= ck[i] * ljk;
        }
        const wint j = f + static_cast<wint>(c);
        const int ok = pivot(col[c], diag(j), tol);
        if (ok < 0) {
          done = c;
          break;
        }
        if (ok > 0) {
          ++rank;
          const T e = T(1) / col[c];
          for (i64 i = c + 1; i < c1; ++i) col[i] *= e;
        } else {
          any_dep = true;
          dep[static_cast<std::size_t>(c - c0)] = 1;
          std::fill(col + c, col + c1, T(0));
        }
      }
      // Rows below the panel's diagonal block: X21 := X21 L11^-T, a
      // dependent column standing in as a unit column and left zero.
      const i64 nd = done - c0;
      if (m > c1 && nd > 0) {
        auto mark = [&](T v) {
          for (i64 c = c0; c < done; ++c)
            if (dep[static_cast<std::size_t>(c - c0)]) {
              X[c + c * m] = v;
              std::fill(X + c * m + c1, X + c * m + m, T(0));
            }
        };
        if (any_dep) mark(T(1));
        blas::trsm("R", "L", "T", "N", blas::to_int(m - c1), blas::to_int(nd), T(1), X + c0 + c0 * m, mi,
                   X + c1 + c0 * m, mi);
        if (any_dep) mark(T(0));
      }
      if (done < c1) return done;
      // The block's later columns.
      if (c1 < w) {
        const int wr = blas::to_int(w - c1), pw = blas::to_int(c1 - c0);
        blas::syrk("L", "N", wr, pw, T(-1), X + c1 + c0 * m, mi, T(1), X + c1 + c1 * m, mi);
        if (m > w)
          blas::gemm("N", "T", blas::to_int(m - w), wr, pw, T(-1), X + w + c0 * m, mi, X + c1 + c0 * m, mi, T(1),
                     X + w + c1 * m, mi);
      }
    }
    return w;
  }

  // Returns 0, or the column at which the single-precision factorization
  // stopped.
  wint run(i64& rank) {
    rank = 0;
    const std::size_t ns = sn.size() - 1;
    for (std::size_t s = 0; s < ns; ++s) {
      const wint f = sn[s], l = sn[s + 1] - 1;
      const i64 m = nrows(s), w = ncols(s);
      T* X = x.get() + xptr[s];
      const wint* rs = rows.data() + rptr[s];
      for (i64 i = 0; i < m; ++i) rel[static_cast<std::size_t>(rs[i])] = static_cast<wint>(i);
      load(s);
      for (wint k = head[s]; k >= 0;) {
        const wint after = next[static_cast<std::size_t>(k)];
        apply(static_cast<std::size_t>(k), X, m, f, l);
        wait(static_cast<std::size_t>(k));
        k = after;
      }
      const i64 done = factor_block(X, m, w, f, rank);
      store(s, done);
      if (done < w) return f + static_cast<wint>(done);
      if (m > w) {
        pos[s] = w;
        wait(s);
      }
    }
    return 0;
  }

  // Inverse elements on the pattern of the factor, supernode by supernode
  // from the last, from the working form (pivots 1/D, values -l): with F
  // the block of supernode J (F11 its diagonal block, F21 the rows below,
  // l11 = I - F11), Z21 = Z_SS F21 l11^-1 and
  // Z11 = (l11^-T D11^-1 + Z21' F21) l11^-1.
  void inverse() {
    const std::size_t ns = sn.size() - 1;
    i64 maxs = 0, maxw = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      load(s);
      maxs = std::max(maxs, nrows(s) - ncols(s));
      maxw = std::max(maxw, ncols(s));
    }
    // Work blocks of the largest supernode, allocated once and not cleared:
    // every element read is written first. The two in the number of rows
    // below reach hundreds of MB on a dense part: taken on 2 MB pages, as
    // the factor's work area.
    const auto zsv = take_block<T>(static_cast<std::size_t>(maxs * maxs));
    const auto gv = take_block<T>(static_cast<std::size_t>(maxs * maxw));
    T* const zs = zsv.get();
    T* const g = gv.get();
    std::unique_ptr<T[]> lw(new T[static_cast<std::size_t>(maxw * maxw)]);
    std::unique_ptr<T[]> h(new T[static_cast<std::size_t>(maxw * maxw)]);
    std::unique_ptr<T[]> tm(new T[static_cast<std::size_t>(maxw * maxw)]);
    for (std::size_t s = ns; s-- > 0;) {
      const i64 m = nrows(s), w = ncols(s), ms = m - w;
      T* X = x.get() + xptr[s];
      const wint* rs = rows.data() + rptr[s];
      const int wi = blas::to_int(w), mi = blas::to_int(m);
      // l11 (unit lower; its diagonal and upper part are not read).
      for (i64 c = 0; c < w; ++c)
        for (i64 i = c + 1; i < w; ++i) lw[i + c * w] = -X[i + c * m];
      // Z11 = (l11^-T D11^-1 + Z21' F21) l11^-1, formed in tm.
      std::fill(tm.get(), tm.get() + w * w, T(0));
      for (i64 c = 0; c < w; ++c) tm[c + c * w] = X[c + c * m];
      if (w > 1) blas::trsm("L", "L", "T", "U", wi, wi, T(1), lw.get(), wi, tm.get(), wi);
      if (ms > 0) {
        const int msi = blas::to_int(ms);
        // Z_SS (lower triangle) gathered from the supernodes that hold its
        // columns: the rows of the supernode of each column are mapped to
        // their positions once, and its columns here read straight through.
        std::size_t mapped = ns;
        for (i64 t = 0; t < ms; ++t) {
          const wint q = rs[w + t];
          const std::size_t k = static_cast<std::size_t>(snode[static_cast<std::size_t>(q)]);
          const i64 mk = nrows(k), cq = q - sn[k];
          const wint* rk = rows.data() + rptr[k];
          if (k != mapped) {
            for (i64 i = cq; i < mk; ++i) rel[static_cast<std::size_t>(rk[i])] = static_cast<wint>(i);
            mapped = k;
          }
          const T* zk = x.get() + xptr[k] + cq * mk;
          T* col = zs + t * ms;
          // Rows that follow one another there too (a dense part) are
          // copied as one run.
          const i64 a = rel[static_cast<std::size_t>(rs[w + t])], b = rel[static_cast<std::size_t>(rs[w + ms - 1])];
          if (b - a == ms - 1 - t)
            std::copy(zk + a, zk + b + 1, col + t);
          else
            for (i64 i = t; i < ms; ++i) col[i] = zk[rel[static_cast<std::size_t>(rs[w + i])]];
        }
        // Z21 = Z_SS F21 l11^-1, then tm += Z21' F21 (the h term).
        blas::symm("L", "L", msi, wi, T(1), zs, msi, X + w, mi, T(0), g, msi);
        if (w > 1) blas::trsm("R", "L", "N", "U", msi, wi, T(1), lw.get(), wi, g, msi);
        blas::gemm("T", "N", wi, wi, msi, T(1), g, msi, X + w, mi, T(0), h.get(), wi);
        for (i64 i = 0; i < w * w; ++i) tm[i] += h[i];
        for (i64 c = 0; c < w; ++c) std::copy(g + c * ms, g + (c + 1) * ms, X + w + c * m);
      }
      if (w > 1) blas::trsm("R", "L", "N", "U", wi, wi, T(1), lw.get(), wi, tm.get(), wi);
      for (i64 c = 0; c < w; ++c)
        for (i64 i = c; i < w; ++i) X[i + c * m] = tm[i + c * w];
    }
    for (std::size_t s = 0; s < ns; ++s) store(s, ncols(s));
  }

  // Block of supernode s loaded: zero but for its column's diagonal and
  // stored elements, from lnz or (iu set) from the permuted matrix, whose
  // rows the block's positions in rel must then map. The upper triangle of
  // the diagonal block is zeroed too, though never read.
  void load(std::size_t s) {
    const wint f = sn[s];
    const i64 m = nrows(s);
    T* X = x.get() + xptr[s];
    for (i64 c = 0; c < ncols(s); ++c) {
      const wint j = f + static_cast<wint>(c);
      T* col = X + c * m;
      std::fill(col, col + c, T(0));
      col[c] = diag(j);
      if (iu != nullptr) {
        // Only the stored elements are written, the later of two at one
        // place winning.
        std::fill(col + c + 1, col + m, T(0));
        for (i64 p = iu[j - 1]; p < iu[j]; ++p) col[rel[static_cast<std::size_t>(ju[p - 1])]] = au[p - 1];
      } else {
        const T* src = lnz.at(xlnz(j));
        std::copy(src, src + (m - 1 - c), col + c + 1);
      }
    }
  }

  // The first cols columns of block s back into lnz and diag; with
  // working set in the working form (values -l/d, pivots 1/d^2 where d is
  // positive).
  void store(std::size_t s, i64 cols) {
    const wint f = sn[s];
    const i64 m = nrows(s);
    const T* X = x.get() + xptr[s];
    for (i64 c = 0; c < cols; ++c) {
      const wint j = f + static_cast<wint>(c);
      const T* col = X + c * m;
      const T d = col[c];
      T* out = lnz.at(xlnz(j));
      if (working && d > T(0)) {
        for (i64 i = c + 1; i < m; ++i) *out++ = col[i] / -d;
        diag(j) = T(1) / (d * d);
      } else {
        diag(j) = d;
        std::copy(col + c + 1, col + m, out);
      }
    }
  }
};

// Solves with the working form by supernodes. The stored factor holds the
// columns of a supernode one after the other, each shorter by one: a
// trapezoid without its diagonal, which BLAS cannot address. With one
// right-hand side the supernodes are worked on in place: the rows below
// the diagonal block are accumulated in a dense vector and scattered once
// per supernode (forward), or gathered once and read straight through
// (backward). With several right-hand sides each large supernode is copied
// into a dense block, so that dtrsm and dgemm work on all of them at once.
struct SuperSolve {
  i64 n;
  IA xlnz, xnzsub, nzsub;
  DA lnz, diag;
  std::vector<wint> sn;
  std::vector<double> tmp, blk, t2;

  SuperSolve(i64 n_, IA xlnz_, IA nzsub_, IA xnzsub_, DA lnz_, DA diag_)
      : n(n_), xlnz(xlnz_), xnzsub(xnzsub_), nzsub(nzsub_), lnz(lnz_), diag(diag_) {}

  // Rows below the diagonal block of supernode s: those of its last column.
  i64 below(std::size_t s) const { return len(sn[s + 1] - 1); }
  const wint* below_rows(std::size_t s) const { return nzsub.at(xnzsub(sn[s + 1] - 1)); }
  i64 len(wint j) const { return static_cast<i64>(xlnz(j + 1)) - xlnz(j); }
  // Column j+1 continues the supernode of column j: j+1 is the first row
  // of column j, and the other rows of column j are those of column j+1,
  // held in the same subscripts (no subscript is compared).
  bool joins(wint j) const {
    const i64 lj = len(j);
    return lj >= 1 && lj == len(j + 1) + 1 &&
           static_cast<i64>(xnzsub(j + 1)) == static_cast<i64>(xnzsub(j)) + 1 && nzsub(xnzsub(j)) == j + 1;
  }

  // One right-hand side: the supernodes are found on the way, upward for
  // the forward pass and downward for the backward one.
  void solve_one(double* x) {
    for (wint f = 1; f <= n;) {
      wint l = f;
      while (l < n && joins(l)) ++l;
      forward1(f, l, x);
      f = l + 1;
    }
    for (wint j = 1; j <= n; ++j) x[j - 1] *= diag(j);
    for (wint l = static_cast<wint>(n); l >= 1;) {
      wint f = l;
      while (f > 1 && joins(f - 1)) --f;
      backward1(f, l, x);
      l = f - 1;
    }
  }

  // Forward substitution of supernode s on one vector x (0-based).
  void forward1(wint f, wint l, double* x) {
    const i64 w = static_cast<i64>(l) - f + 1, mr = len(l);
    const wint* r = nzsub.at(xnzsub(l));
    if (w == 1) {
      const double t = x[f - 1];
      if (t == 0.0) return;
      const double* col = lnz.at(xlnz(f));
      for (i64 i = 0; i < mr; ++i) x[r[i] - 1] += col[i] * t;
      return;
    }
    if (tmp.size() < static_cast<std::size_t>(mr)) tmp.resize(static_cast<std::size_t>(mr));
    double* acc = tmp.data();
    std::fill(acc, acc + mr, 0.0);
    bool any = false;
    for (i64 c = 0; c < w; ++c) {
      const double t = x[f - 1 + c];
      if (t == 0.0) continue;
      any = true;
      const double* col = lnz.at(xlnz(f + static_cast<wint>(c)));
      double* xd = x + (f + c);
      const i64 nd = w - 1 - c;
      for (i64 i = 0; i < nd; ++i) xd[i] += col[i] * t;
      const double* cr = col + nd;
      for (i64 i = 0; i < mr; ++i) acc[i] += cr[i] * t;
    }
    if (!any || mr == 0) return;
    for (i64 i = 0; i < mr; ++i) x[r[i] - 1] += acc[i];
  }

  // Backward substitution of supernode s on one vector x (0-based).
  void backward1(wint f, wint l, double* x) {
    const i64 w = static_cast<i64>(l) - f + 1, mr = len(l);
    const wint* r = nzsub.at(xnzsub(l));
    if (w == 1) {
      const double* col = lnz.at(xlnz(f));
      double v = x[f - 1];
      for (i64 i = 0; i < mr; ++i) v += col[i] * x[r[i] - 1];
      x[f - 1] = v;
      return;
    }
    if (tmp.size() < static_cast<std::size_t>(mr)) tmp.resize(static_cast<std::size_t>(mr));
    double* g = tmp.data();
    for (i64 i = 0; i < mr; ++i) g[i] = x[r[i] - 1];
    for (i64 c = w - 1; c >= 0; --c) {
      const double* col = lnz.at(xlnz(f + static_cast<wint>(c)));
      const double* xd = x + (f + c);
      const i64 nd = w - 1 - c;
      double v = x[f - 1 + c];
      for (i64 i = 0; i < nd; ++i) v += col[i] * xd[i];
      const double* cr = col + nd;
      for (i64 i = 0; i < mr; ++i) v += cr[i] * g[i];
      x[f - 1 + c] = v;
    }
  }

  // Dense block of supernode s: the unit lower factor l (m rows by w
  // columns, diagonal and upper part unset), l = -(stored values).
  void load_block(std::size_t s, i64 m, i64 w) {
    const wint f = sn[s];
    if (blk.size() < static_cast<std::size_t>(m * w)) blk.resize(static_cast<std::size_t>(m * w));
    for (i64 c = 0; c < w; ++c) {
      const double* col = lnz.at(xlnz(f + static_cast<wint>(c)));
      double* b = blk.data() + c * m + c + 1;
      for (i64 i = 0; i < m - 1 - c; ++i) b[i] = -col[i];
    }
  }

  void solve(double* v, i64 nrhs, i64 ldv) {
    if (nrhs == 1) {
      solve_one(v);
      return;
    }
    sn = find_supernodes(n, xlnz, xnzsub, nzsub, false);
    const std::size_t ns = sn.size() - 1;
    // Below this many multiply-adds per right-hand side a supernode is
    // worked on vector by vector.
    constexpr i64 kBlockWork = 256;
    auto by_blocks = [&](std::size_t s) {
      const i64 w = static_cast<i64>(sn[s + 1]) - sn[s];
      return nrhs > 1 && w > 1 && (w + below(s)) * w >= kBlockWork;
    };
    const int k = blas::to_int(nrhs), ld = blas::to_int(ldv);
    for (std::size_t s = 0; s < ns; ++s) {
      if (!by_blocks(s)) {
        for (i64 r = 0; r < nrhs; ++r) forward1(sn[s], sn[s + 1] - 1, v + r * ldv);
        continue;
      }
      const wint f = sn[s];
      const i64 w = static_cast<i64>(sn[s + 1]) - f, mr = below(s), m = w + mr;
      load_block(s, m, w);
      double* x1 = v + (f - 1);
      blas::trsm("L", "L", "N", "U", blas::to_int(w), k, 1.0, blk.data(), blas::to_int(m), x1, ld);
      if (mr == 0) continue;
      if (t2.size() < static_cast<std::size_t>(mr * nrhs)) t2.resize(static_cast<std::size_t>(mr * nrhs));
      blas::gemm("N", "N", blas::to_int(mr), k, blas::to_int(w), 1.0, blk.data() + w, blas::to_int(m), x1, ld,
                 0.0, t2.data(), blas::to_int(mr));
      const wint* rr = below_rows(s);
      for (i64 r = 0; r < nrhs; ++r) {
        double* x = v + r * ldv;
        const double* t = t2.data() + r * mr;
        for (i64 i = 0; i < mr; ++i) x[rr[i] - 1] -= t[i];
      }
    }
    for (i64 r = 0; r < nrhs; ++r) {
      double* x = v + r * ldv;
      for (i64 j = 1; j <= n; ++j) x[j - 1] *= diag(j);
    }
    for (std::size_t s = ns; s-- > 0;) {
      if (!by_blocks(s)) {
        for (i64 r = 0; r < nrhs; ++r) backward1(sn[s], sn[s + 1] - 1, v + r * ldv);
        continue;
      }
      const wint f = sn[s];
      const i64 w = static_cast<i64>(sn[s + 1]) - f, mr = below(s), m = w + mr;
      load_block(s, m, w);
      double* x1 = v + (f - 1);
      if (mr > 0) {
        if (t2.size() < static_cast<std::size_t>(mr * nrhs)) t2.resize(static_cast<std::size_t>(mr * nrhs));
        const wint* rr = below_rows(s);
        for (i64 r = 0; r < nrhs; ++r) {
          const double* x = v + r * ldv;
          double* t = t2.data() + r * mr;
          for (i64 i = 0; i < mr; ++i) t[i] = x[rr[i] - 1];
        }
        blas::gemm("T", "N", blas::to_int(w), k, blas::to_int(mr), -1.0, blk.data() + w, blas::to_int(m),
                   t2.data(), blas::to_int(mr), 1.0, x1, ld);
      }
      blas::trsm("L", "L", "T", "U", blas::to_int(w), k, 1.0, blk.data(), blas::to_int(m), x1, ld);
    }
  }
};

}  // namespace

void zinverse_super(i64 n, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag) {
  if (n <= 0) return;
  Supernodal<double> s(n, xlnz, xnzsub, nzsub, lnz, diag, 0.0);
  s.setup(kInverseWidth);
  s.inverse();
}

i64 count_supernodes(i64 n, IA xlnz, IA xnzsub, IA nzsub) {
  if (n <= 0) return 0;
  return static_cast<i64>(find_supernodes(n, xlnz, xnzsub, nzsub).size()) - 1;
}

void fgsfct_super(i64 n, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag, double tol, i64& rank) {
  rank = 0;
  if (n <= 0) return;
  Supernodal<double> s(n, xlnz, xnzsub, nzsub, lnz, diag, tol);
  s.setup(std::max(kPanel, state().super_width));
  s.run(rank);
}

void fgsfct_super_working(i64 n, IA iu, IA ju, DA au, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag,
                          double tol, i64& rank) {
  rank = 0;
  if (n <= 0) return;
  Supernodal<double> s(n, xlnz, xnzsub, nzsub, lnz, diag, tol);
  s.iu = iu.at(1);
  s.ju = ju.at(1);
  s.au = au.at(1);
  s.working = true;
  s.setup(std::max(kPanel, state().super_width));
  s.run(rank);
}

void gsfct_super(i64 n, IA xlnz, FA lnz, IA xnzsub, IA nzsub, FA diag, int& flag) {
  if (n <= 0) return;
  Supernodal<float> s(n, xlnz, xnzsub, nzsub, lnz, diag, 0.0);
  s.setup(std::max(kPanel, state().super_width));
  i64 rank = 0;
  if (s.run(rank) != 0) flag = 1;
}

void fullfb_super(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, double* v, i64 nrhs,
                  i64 ldv) {
  if (n <= 0 || nrhs <= 0) return;
  SuperSolve ss(n, xlnz, nzsub, xnzsub, lnz, diag);
  ss.solve(v, nrhs, ldv);
}

}  // namespace wexlor
