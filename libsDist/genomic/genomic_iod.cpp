// The genomic block of mixed-model solvers that iterate on data: products
// (or solves) of a dense matrix of the genotyped animals, combined with the
// (co)variances of the random group, at the genotyped animals' equations,
// and the genomic correction of the H-inverse moved to the right-hand side.
#include <vector>

#include "frame/model.h"
#include "genomic/genomic.h"
#include "genomic/genomic_kernels.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_steps.h"
#include "sparse/pcg.h"
#include "sparse/sparseop.h"

namespace genomic {

namespace {

using sparsem::densem;

// Equation of trait k of the genotyped row i of effect f.
std::vector<i64> positions(int f, int k, const Vec<int>& offsets, int ntr, i64 n) {
  // Equations are numbered from 1 with the traits of one level side by side. With ntr = 2,
  // offsets(f) = 10, genid(i) = 3 and k = 1 the result is 2 * (10 + 3 - 1) + 1 = 25, and trait 2
  // of the same animal is at 26.
  const Vec<int>& genid = state().genid;
  std::vector<i64> p(static_cast<std::size_t>(n));
  for (i64 i = 1; i <= n; ++i)
    p[static_cast<std::size_t>(i - 1)] = static_cast<i64>(ntr) * (offsets(f) + genid(i) - 1) + k;
  return p;
}

// Packs the scattered equations into elements 1 to p.size() of to, which must already be that
// long.
void gather(Vec<double>& to, const Vec<double>& from, const std::vector<i64>& p) {
  for (std::size_t i = 0; i < p.size(); ++i) to(static_cast<i64>(i) + 1) = from(p[i]);
}

// Adds instead of assigning, because several trait and effect combinations contribute to the same
// equations.
void scatter_add(Vec<double>& to, const Vec<double>& from, const std::vector<i64>& p) {
  for (std::size_t i = 0; i < p.size(); ++i) to(p[i]) += from(static_cast<i64>(i) + 1);
}

// Rows and columns run over traits within correlated effects, so trait k of effect e + l is at ntr
// * l + k.
double group(int e, int r, int c) { return model::state().g(e)(r, c); }

// y := M w by the kernel that whichmatvec names.
void product(const densem& m, const Vec<double>& w, Vec<double>& y) {
  // w and y must be different vectors: the default build's row kernels clear y before they read w.
  const State& s = state();
  // In the default build, a zero msg switches off the timing line of kernels 2 to 5; kernel 6
  // ignores it.
  switch (s.whichmatvec) {
    case 1: y = sparseop::mult_densem_vec(m, w); break;
    case 2: mymultsymm(m.x, w, m.n, y, s.nthriod, s.msg); break;
    case 3: mymult(m.x, w, m.n, y, s.nthriod, s.msg); break;
    case 4: mymultsymm_mv(m.x, w, m.n, y, s.nthriod, s.msg); break;
    case 5: mymult_mv(m.x, w, m.n, y, s.nthriod, s.msg); break;
    case 6: mymatmultest(m.x, w, m.n, y, s.nthriod, s.msg); break;
    default: stop("Matrix- Vector multiplication option not available (1-5)", s.whichmatvec);
  }
}

}  // namespace

// Each nonzero covariance g takes x at trait k of effect e + l, applies M or its inverse, and adds
// the result to y at trait j of effect e + mm.
void ax_g_usr_add_mt_densem(const densem& m, Vec<double>& y, const Vec<double>& x, int e, const Vec<int>& offsets,
                            int nq, int ntr, double s, bool solve, std::optional<int> msg) {
  State& st = state();
  // The new level stays in the shared state and so also holds for later calls.
  if (msg) st.msg = *msg;
  if (st.msg >= 3) say("Ax_g_usr_add_densem_mt", m.n);
  if (m.n == 0) stop("Ax_g_usr_add_densem_mt: n=0");
  const i64 n = m.n;
  Vec<double> xg(n), yg(n), w(n);
  for (int l = 0; l < nq; ++l)
    for (int mm = 0; mm < nq; ++mm)
      for (int k = 1; k <= ntr; ++k)
        for (int j = 1; j <= ntr; ++j) {
          const double g = group(e, ntr * l + k, ntr * mm + j);
          // A zero covariance contributes nothing, so a whole dense product or solve is saved.
          if (g == 0) continue;
          const std::vector<i64> pa = positions(e + l, k, offsets, ntr, n);
          const std::vector<i64> pb = positions(e + mm, j, offsets, ntr, n);
          gather(xg, x, pa);
          if (solve) {
            i64 zeros = 0;
            for (i64 i = 1; i <= n; ++i)
              if (xg(i) == 0) ++zeros;
            if (zeros == n) {
              say(n, zeros);
              return;
            }
            yg.fill(0.0);
            pcg::solve_densem_pcg(m, xg, yg, 1, 0);
            // The system is solved for the unscaled xg and the factor s g is applied afterwards.
            for (i64 i = 1; i <= n; ++i) yg(i) *= s * g;
          } else {
            // Here the factor goes in before the product, so yg needs no second pass.
            const double sg = s * g;
            for (i64 i = 1; i <= n; ++i) w(i) = sg * xg(i);
            product(m, w, yg);
          }
          scatter_add(y, yg, pb);
        }
}

// Uses only the diagonal variances g(t, t), with one pair of solves, or one product with d, per
// trait and effect.
void solverhsld(Vec<double>& rhs, const Vec<double>& sol, int e, const Vec<int>& offsets, int nq, int ntr,
                const densem& a, const densem& b, Vec<double>& q, const densem* d) {
  // Cleared before the early return, so that a zero solution leaves q zero and rhs unchanged.
  q.fill(0.0);
  bool all_zero = true;
  for (i64 i = 1; i <= sol.size() && all_zero; ++i)
    if (sol(i) != 0) all_zero = false;
  if (all_zero) {
    say("all solutions zero, quick return");
    return;
  }
  sparsem::default_iter(1e-20f);
  const State& st = state();
  const i64 n = st.ngen;
  Vec<double> xg(n), y1(n), y2(n);
  for (int l = 0; l < nq; ++l)
    for (int k = 1; k <= ntr; ++k) {
      const int t = ntr * l + k;
      const double g = group(e, t, t);
      if (g == 0) continue;
      const std::vector<i64> p = positions(e + l, k, offsets, ntr, n);
      gather(xg, sol, p);
      if (!d) {
        y1.fill(0.0);
        y2.fill(0.0);
        pcg::solve_densem_pcg(a, xg, y2, 1, 0);
        pcg::solve_densem_pcg(b, xg, y1, 1, 0);
        // The order of the difference carries the minus sign: with g = 2, A^-1 sol = 5 and B^-1
        // sol = 3, q is (3 - 5) * 2 = -4.
        for (i64 i = 1; i <= n; ++i) q(p[static_cast<std::size_t>(i - 1)]) = (y1(i) - y2(i)) * g;
      } else {
        say("doing update rhs by GimA22i");
        // The sign is put into a copy because d is the caller's matrix; y1 is then -D sol and
        // needs only the factor g.
        Mat<double> negd = d->x;
        for (double& v : negd.std()) v = -v;
        mymultsymm(negd, xg, n, y1, st.nthriod, st.msg);
        for (i64 i = 1; i <= n; ++i) q(p[static_cast<std::size_t>(i - 1)]) = y1(i) * g;
      }
    }
  // q must be at least as long as rhs; equations of other effects add the zeros set at the start.
  for (i64 i = 1; i <= rhs.size(); ++i) rhs(i) += q(i);
}

void ax_g_usr_add_mt_dense_symm(const sparsem::dense_symm&, Vec<double>&, const Vec<double>&, int,
                                const Vec<int>&, int, int, double) {
  stop("Ax_g_usr_add_mt_dense_symm  NOT implemeted");
}

}  // namespace genomic
