// Services that combine or patch the dense matrices of the genotyped
// animals: identity rows for removed animals, weighted sums (G minus A22,
// G-inverse minus A22-inverse), the genomic block added to an inverse
// relationship matrix of all animals, the block times the (co)variances
// added to mixed-model equations, single-element adds and storage checks.
#include <algorithm>
#include <string>
#include <vector>

#include "frame/model.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_passes.h"
#include "genomic/genomic_steps.h"
#include "pedigree/pedigree.h"

namespace genomic {

namespace {

using sparsem::densem;
using sparsem::dense_symm;
using sparsem::sparse_hashm;

// Opening line and order check of the creategma22 family; returns the CPU
// time of the start.
float start_combination(const densem& x, const densem& y, const char* storage) {
  const float t0 = seconds();
  if (state().msg > 0) say("Calculating GmA22/GimA22i Matrix ", storage, " storage");
  if (x.n != y.n) {
    runtime::out_line("");
    say("Dimension of G(i) and A22(i) not match !!!! ");
    say(" G(i)   N=", x.n);
    stop(" A22(i) N=", y.n);
  }
  return t0;
}

void end_combination(float t0) {
  if (state().msg > 0) say("Calculating GmA22/GimA22i Matrix...elapsed time", seconds() - t0);
}

i64 animal(i64 row) { return state().genid(row); }

double group_value(int e, i64 r, i64 c) { return model::state().g(e)(r, c); }

template <class C, class Add>
void add_g_usr_gs(C& c, int e, const Vec<int>& offset, int ncorr, int nt, const densem& x, double w, Add add) {
  const model::State& md = model::state();
  for (int j = 0; j < ncorr; ++j)
    for (int k = 0; k < ncorr; ++k)
      for (int m = 1; m <= nt; ++m)
        for (int cc = 1; cc <= nt; ++cc) {
          if (md.pos_eff(e + j, m) == 0 || md.pos_eff(e + k, cc) == 0) continue;
          const double g = group_value(e, m + md.ntrait * j, cc + md.ntrait * k);
          for (i64 t = 1; t <= x.n; ++t)
            for (i64 u = 1; u <= x.n; ++u)
              add(w * x.x(t, u) * g, (animal(t) + offset(e + j) - 1) * nt + m,
                  (animal(u) + offset(e + k) - 1) * nt + cc, c);
        }
}

void wrong_type(const matrix_option& op, const char* wanted) {
  if (op.storage != wanted) stop("Wrong Type: ", op.description, " ", op.file, " ", op.storage);
}

}  // namespace

// ---------------------------------------------------------------- removal

void removefromgenotyped(densem& x) {
  const State& s = state();
  if (x.n != s.ngen) stop("RemoveFromGenotyped: Error matrices not match!!!", x.n, s.ngen);
  // Row and column of every removed animal set to 0, its diagonal to 1:
  // one pass down the columns (a row is spread over the whole matrix),
  // a column of a removed animal cleared whole, another cleared at the
  // rows of the removed animals.
  std::vector<i64> gone;
  std::vector<bool> removed(static_cast<std::size_t>(std::max<i64>(x.n, 0)) + 1, false);
  for (i64 i = 1; i <= s.ngen; ++i)
    if (i <= s.flaggen.size() && s.flaggen(i) > 0) {
      gone.push_back(i);
      removed[static_cast<std::size_t>(i)] = true;
    }
  if (gone.empty()) return;
  const i64 n = x.n;
  for_dense_blocks(n, [&](i64, i64 j0, i64 j1) {
    for (i64 j = j0; j <= j1; ++j) {
      double* col = x.x.col(j) - 1;
      if (removed[static_cast<std::size_t>(j)]) {
        std::fill(col + 1, col + n + 1, 0.0);
        col[j] = 1;
      } else {
        for (i64 i : gone) col[i] = 0;
      }
    }
  });
}

// ---------------------------------------------------------------- weighted sums

void creategma22_densem(const densem& x, const densem& y, densem& r, double w, double wx, double wy) {
  const float t0 = start_combination(x, y, "Densem");
  // A matrix of the right order is overwritten as it is; another is
  // allocated once (zeroed, its pages faulted in on all processors). Each
  // element is 0 + value, as added to a zeroed matrix.
  if (r.x.rows() == x.n && r.x.cols() == x.n)
    r.n = x.n;
  else
    sparsem::zero_densem(r, x.n);
  const double* px = x.x.data();
  const double* py = y.x.data();
  for_dense_elements(r.x, [=](double, i64 k) { return 0.0 + (wx * px[k] + wy * py[k]) * w; });
  end_combination(t0);
}

void creategma22_dense_symm(const densem& x, const densem& y, dense_symm& r, double w, double wx, double wy) {
  const float t0 = start_combination(x, y, "Dense_symm");
  sparsem::zero_dense_symm(r, x.n);
  for (i64 i = 1; i <= x.n; ++i)
    for (i64 j = i; j <= x.n; ++j) sparsem::add_dense_symm((wx * x.x(i, j) + wy * y.x(i, j)) * w, i, j, r);
  end_combination(t0);
}

// Every pair is visited in both orders, like addgima22i_ainv_densem, so the
// upper-stored result keeps the element of the order whose first animal
// number is the smaller, whatever the order of the rows.
void creategma22_sparse_hashm(const densem& x, const densem& y, sparse_hashm& r, double w, double wx,
                              double wy) {
  const float t0 = start_combination(x, y, "Sparse_hashm");
  sparsem::zero_sparse_hashm(r, x.n);
  for (i64 i = 1; i <= x.n; ++i)
    for (i64 j = 1; j <= x.n; ++j)
      sparsem::add_sparse_hashm((wx * x.x(i, j) + wy * y.x(i, j)) * w, animal(i), animal(j), r);
  end_combination(t0);
}

// ---------------------------------------------------------------- H-inverse block

// The additions go row by row, column by column, as the order of insertion
// decides the slots: w * x(i, j) at the animal numbers (genid(i),
// genid(j)); an upper-stored h drops those below its diagonal. With
// distinct animal numbers every position comes once and the block goes in
// as one batch, placed on all threads with the slots of that order;
// otherwise one by one. A range of additions spans a few rows of the
// column-major x, read column by column (short contiguous runs), not one
// element per column of a matrix far larger than the caches.
namespace {

// The block into an upper-stored h with distinct animal numbers: an
// addition below the diagonal (a first animal number above the second)
// leaves h as it was, so the batch holds only the others, in their order,
// half as many. Row i keeps the columns j whose animal numbers are not
// below its own: by the rank of its number among the genotyped animals', n
// minus that rank of them, so that the additions kept before row i are
// known in advance, and a range of them is filled as the one of all
// additions is, column by column over the few rows it spans.
void add_upper_batch(const densem& x, double w, sparse_hashm& h) {
  const Vec<int>& id = state().genid;
  const i64 n = x.n;
  std::vector<i64> rank(static_cast<std::size_t>(n)), order(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [&](i64 a, i64 b) { return id(a + 1) < id(b + 1); });
  for (i64 q = 0; q < n; ++q) rank[static_cast<std::size_t>(order[static_cast<std::size_t>(q)])] = q;
  // start[i]: the kept additions of the rows before row i (0-based).
  std::vector<i64> start(static_cast<std::size_t>(n) + 1, 0);
  for (i64 i = 0; i < n; ++i)
    start[static_cast<std::size_t>(i) + 1] = start[static_cast<std::size_t>(i)] + n - rank[static_cast<std::size_t>(i)];
  auto fill = [&](i64 k0, i64 k1, sparsem::hashm_addition* out) {
    const auto row_of = [&](i64 k) {
      return static_cast<i64>(std::upper_bound(start.begin(), start.end(), k) - start.begin()) - 1;
    };
    const i64 i0 = row_of(k0), i1 = row_of(k1 - 1);
    std::vector<i64> next(start.begin() + i0, start.begin() + i1 + 1);  // each row's next addition
    for (i64 j = 0; j < n; ++j) {
      const double* col = &x.x(1, j + 1);
      const i64 rj = rank[static_cast<std::size_t>(j)];
      const auto aj = static_cast<std::int32_t>(id(j + 1));
      for (i64 i = i0; i <= i1; ++i) {
        if (rank[static_cast<std::size_t>(i)] > rj) continue;
        const i64 k = next[static_cast<std::size_t>(i - i0)]++;
        if (k < k0 || k >= k1) continue;
        out[k - k0] = {w * col[i], static_cast<std::int32_t>(id(i + 1)), aj};
      }
    }
  };
  sparsem::add_sparse_hashm_batch(start.back(), fill, h);
}

}  // namespace

void addgima22i_ainv_densem(const densem& x, double w, sparse_hashm& h) {
  const Vec<int>& id = state().genid;
  const i64 n = x.n;
  if (n <= 0) return;
  bool distinct = true;
  {
    int top = 0;
    for (i64 i = 1; i <= n; ++i) {
      if (id(i) < 1) distinct = false;
      top = std::max(top, id(i));
    }
    std::vector<bool> seen(distinct ? static_cast<std::size_t>(top) + 1 : 0, false);
    for (i64 i = 1; i <= n && distinct; ++i) {
      if (seen[static_cast<std::size_t>(id(i))]) distinct = false;
      seen[static_cast<std::size_t>(id(i))] = true;
    }
  }
  auto fill = [&](i64 k0, i64 k1, sparsem::hashm_addition* out) {
    const i64 i0 = k0 / n + 1, i1 = (k1 - 1) / n + 1;
    // Within one row only the columns of the range are visited (the batch
    // asks for single additions too).
    const i64 j0 = i0 == i1 ? k0 % n + 1 : 1, j1 = i0 == i1 ? (k1 - 1) % n + 1 : n;
    for (i64 j = j0; j <= j1; ++j) {
      const double* col = &x.x(1, j);
      const auto aj = static_cast<std::int32_t>(id(j));
      for (i64 i = i0; i <= i1; ++i) {
        const i64 k = (i - 1) * n + j - 1;
        if (k < k0 || k >= k1) continue;
        out[k - k0] = {w * col[i - 1], static_cast<std::int32_t>(id(i)), aj};
      }
    }
  };
  const bool upper = h.storage != 'f';
  if (distinct && upper) {
    add_upper_batch(x, w, h);
    return;
  }
  if (distinct) {
    sparsem::add_sparse_hashm_batch(n * n, fill, h);
    return;
  }
  constexpr i64 band = 64;
  std::vector<sparsem::hashm_addition> rows(static_cast<std::size_t>(band * n));
  for (i64 k0 = 0; k0 < n * n; k0 += band * n) {
    const i64 k1 = std::min(n * n, k0 + band * n);
    fill(k0, k1, rows.data());
    for (i64 k = k0; k < k1; ++k) {
      const sparsem::hashm_addition& a = rows[static_cast<std::size_t>(k - k0)];
      if (upper && a.j < a.i) continue;
      sparsem::add_sparse_hashm(a.value, a.i, a.j, h);
    }
  }
}

void addgima22i_ainv_dense_symm(const dense_symm&, double, sparse_hashm&) {
  stop("AddGimA22i_ainv_dense_symm: not implemented");
}

// ---------------------------------------------------------------- mixed-model equations

void add_g_usr_gs_densem_densem(densem& c, int e, const Vec<int>& offset, int ncorr, int nt, const densem& x,
                                double w) {
  add_g_usr_gs(c, e, offset, ncorr, nt, x, w,
               [](double v, i64 i, i64 j, densem& m) { sparsem::add_densem(v, i, j, m); });
}

void add_g_usr_gs_hash_densem(sparse_hashm& c, int e, const Vec<int>& offset, int ncorr, int nt,
                              const densem& x, double w) {
  add_g_usr_gs(c, e, offset, ncorr, nt, x, w,
               [](double v, i64 i, i64 j, sparse_hashm& m) { sparsem::add_sparse_hashm(v, i, j, m); });
}

void add_g_usr_gs_densem_dense_symm(densem&, int, const Vec<int>&, int, int, const dense_symm&, double) {
  stop("add_g_usr_gs_densem_dense_symm: not implemented");
}

void add_g_usr_gs_hash_dense_symm(sparse_hashm&, int, const Vec<int>&, int, int, const dense_symm&, double) {
  stop("add_g_usr_gs_hash_dense_symm: not implemented");
}

// ---------------------------------------------------------------- single elements

void addgma22_densem(double v, i64 i, i64 j, densem& x) { sparsem::add_densem(v, i, j, x); }

void addgma22_dense_symm(double v, i64 i, i64 j, dense_symm& x) {
  if (j < i) return;
  sparsem::add_dense_symm(v, i, j, x);
}

void addgma22_sparse_hashm(double v, i64 i, i64 j, sparse_hashm& x) {
  sparsem::add_sparse_hashm(v, animal(i), animal(j), x);
}

// ---------------------------------------------------------------- storage checks

void check_type_densem(const densem&, const matrix_option& op) { wrong_type(op, "densem"); }
void check_type_dense_symm(const dense_symm&, const matrix_option& op) { wrong_type(op, "dense_symm"); }
void check_type_sparse_hashm(const sparse_hashm&, const matrix_option& op) { wrong_type(op, "sparse_hashm"); }

// ---------------------------------------------------------------- unknown parent groups

// With unknown parent groups the A-inverse h holds the groups as levels:
// it is the inverse of the model with groups, whose animals' values are
// u = Q g + a, Q the animals' gene fractions of the groups and a the
// values with the groups' parts taken out, a ~ N(0, A sigma2) with A the
// relationship matrix of the animals with the groups as unknown parents
// (the A22 of the genomic block is built from it). D, the block just added
// on the genotyped animals (tau G-inverse - omega A22-inverse), belongs to
// a2 = u2 - Q2 g, not to u2: the block of the model with groups is
//   [ D        -D Q2    ]  (genotyped animals)
//   [ -Q2' D   Q2' D Q2 ]  (groups),
// so that x' H-inverse x = a' (A-inverse + D on a2) a, which is positive
// semi-definite with G and A22 positive definite. D alone, on u2, gives
// the directions of the groups (where the A-inverse is 0) the form
// g' Q2' D Q2 g, negative where the genotyped animals' G-inverse is below
// their A22-inverse. Groups no genotyped animal descends from get
// nothing. D Q2 is summed in a fixed order, so the matrix has the same
// bytes on any number of processors.
namespace {

void add_group_block(int e, sparsem::sparse_hashm& h) {
  const State& g = state();
  const i64 n = g.ngen;
  const int nanim = static_cast<int>(g.upg_sire.size()) - 1;
  if (n <= 0 || nanim < 1) return;
  const int type = model::state().randomtype(e);
  std::vector<int> rows(static_cast<std::size_t>(n));
  for (i64 i = 1; i <= n; ++i) rows[static_cast<std::size_t>(i - 1)] = g.genid(i);
  const Mat<double> q2 = pedigree::group_fractions(g.upg_sire, g.upg_dam, g.upg, rows, 0.5, type == 6 ? 0.25 : 0.5);
  // The groups some genotyped animal descends from.
  std::vector<int> used;
  for (int c = 1; c <= g.upg; ++c)
    for (i64 i = 1; i <= n; ++i)
      if (q2(i, c) != 0) {
        used.push_back(c);
        break;
      }
  say("Unknown parent groups:", static_cast<int>(used.size()), "of", g.upg,
      "in the genotyped animals' pedigree - genomic block of the model with groups");
  if (used.empty()) return;
  const i64 m = static_cast<i64>(used.size());
  // dq = D Q2 over the used groups, by blocks of rows, each element
  // summed over the genotyped animals in their order.
  const densem& x1 = g.sameweights ? g.gima22i : g.gi;
  const double w1 = g.sameweights ? g.wgima22i : g.wgi;
  const densem* x2 = g.sameweights ? nullptr : &g.a22i;
  const double w2 = g.wa22i;
  Mat<double> dq(n, m, 0.0);
  // Blocks of rows on the threads of the dense passes: each block writes
  // its own rows, each element summed in the same order on any number of
  // threads.
  for_dense_blocks(n, [&](i64, i64 r0, i64 r1) {
    const i64 len = r1 - r0 + 1;
    std::vector<double> col(static_cast<std::size_t>(len));
    for (i64 j = 1; j <= n; ++j) {
      const double* a = &x1.x(r0, j);
      if (x2) {
        const double* b = &x2->x(r0, j);
        for (i64 k = 0; k < len; ++k) col[static_cast<std::size_t>(k)] = w1 * a[k] + w2 * b[k];
      } else {
        for (i64 k = 0; k < len; ++k) col[static_cast<std::size_t>(k)] = w1 * a[k];
      }
      for (i64 c = 1; c <= m; ++c) {
        const double f = q2(j, used[static_cast<std::size_t>(c - 1)]);
        if (f == 0) continue;
        double* out = &dq(r0, c);
        for (i64 k = 0; k < len; ++k) out[k] += col[static_cast<std::size_t>(k)] * f;
      }
    }
  });
  // Q2' D Q2, made symmetric.
  Mat<double> p(m, m, 0.0);
  for (i64 c = 1; c <= m; ++c)
    for (i64 d = 1; d <= m; ++d) {
      double sum = 0;
      const int gd = used[static_cast<std::size_t>(d - 1)];
      for (i64 i = 1; i <= n; ++i) sum += q2(i, gd) * dq(i, c);
      p(c, d) = sum;
    }
  for (i64 c = 1; c <= m; ++c)
    for (i64 d = c + 1; d <= m; ++d) p(c, d) = p(d, c) = 0.5 * (p(c, d) + p(d, c));
  // Groups are numbered after the animals: (animal, group) is above the
  // diagonal. Both orders are offered, as for the block of the animals.
  for (i64 c = 1; c <= m; ++c) {
    const i64 gc = nanim + used[static_cast<std::size_t>(c - 1)];
    if (gc > h.n) stop("Unknown parent group", gc, "outside the", h.n, "levels of effect", e);
    for (i64 i = 1; i <= n; ++i) {
      sparsem::add_sparse_hashm(-dq(i, c), g.genid(i), gc, h);
      sparsem::add_sparse_hashm(-dq(i, c), gc, g.genid(i), h);
    }
  }
  for (i64 c = 1; c <= m; ++c)
    for (i64 d = 1; d <= m; ++d)
      sparsem::add_sparse_hashm(p(c, d), nanim + used[static_cast<std::size_t>(c - 1)],
                                nanim + used[static_cast<std::size_t>(d - 1)], h);
}

}  // namespace

void add_genomic_block(int e, sparsem::sparse_hashm& h) {
  const State& g = state();
  // The block lands at the animal numbers of the genotyped rows, which must
  // lie within this effect's levels.
  for (i64 i = 1; i <= g.genid.size(); ++i)
    if (g.genid(i) < 1 || g.genid(i) > h.n) stop("Genotyped animal", g.genid(i), "outside the", h.n, "levels of effect", e);
  if (g.sameweights) {
    say("wGimA22i", g.wgima22i);
    addgima22i_ainv_densem(g.gima22i, g.wgima22i, h);
  } else {
    say("wGi,wA22i", g.wgi, g.wa22i);
    addgima22i_ainv_densem(g.gi, g.wgi, h);
    addgima22i_ainv_densem(g.a22i, g.wa22i, h);
  }
  if (g.upg > 0) add_group_block(e, h);
}

}  // namespace genomic
