/*
 * Solves A x = rhs iteratively for a dense or a hash-stored matrix, by preconditioned conjugate
 * gradients, CGS or BiCGSTAB. Each public function wraps its matrix in an Operator and hands it to
 * one solver, which builds a Preconditioner from single elements and from then on touches A only
 * through products. The round limit and the convergence criterion come from the shared
 * sparsem::state(). The criterion is compared with the squared residual norm over the squared norm
 * of rhs, so 1e-12 means a residual 1e-6 times the size of rhs. Results come back only in sol and
 * in printed lines, as no solver returns a status.
 */
#include "sparse/pcg.h"

#include <cmath>
#include <functional>
#include <string>

#include "dense/denseop_blas.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "sparse/sparseop.h"
#include "sparse/sparseop_products.h"

namespace pcg {

namespace {

// How a solver reads A: one element (for the preconditioner) and the
// product A v.
struct Operator {
  i64 n;
  std::function<double(i64, i64)> get;
  std::function<void(const Vec<double>&, Vec<double>&)> mult;
};

// Both closures hold a reference to the matrix, so an Operator must not outlive it; the callers
// below use it for one solve only.
Operator dense_operator(const sparsem::densem& a, bool symmetric) {
  Operator op;
  op.n = a.n;
  op.get = [&a](i64 i, i64 j) { return sparsem::get_densem(i, j, a); };
  // The product goes straight to BLAS on the caller's storage.
  op.mult = [&a, symmetric](const Vec<double>& v, Vec<double>& out) {
    namespace blas = denseop::blas;
    const int n = blas::to_int(a.n);
    // BLAS requires a leading dimension of at least 1, so an empty matrix must not reach it.
    if (n == 0) return;
    // The symmetric form reads only the upper triangle, the general form the whole matrix. The
    // factor 0.0 makes BLAS overwrite out, so its old contents do not matter, but it must already
    // have n elements.
    if (symmetric)
      blas::symv("U", n, 1.0, a.x.data(), n, v.data(), 0.0, out.data());
    else
      blas::gemv("N", n, n, 1.0, a.x.data(), n, v.data(), 0.0, out.data());
  };
  return op;
}

Operator hash_operator(const sparsem::sparse_hashm& a) {
  Operator op;
  op.n = a.n;
  op.get = [&a](i64 i, i64 j) { return sparsem::get_sparse_hashm(i, j, a); };
  op.mult = [&a](const Vec<double>& v, Vec<double>& out) { out = sparseop::mult_hashm_vec(a, v); };
  return op;
}

// The preconditioner M^-1: the inverse diagonal, or the inverses of the
// diagonal blocks held as compressed rows of their upper triangles.
class Preconditioner {
 public:
  Preconditioner(const Operator& a, int blksize, const char* who) {
    if (blksize < 1)
      runtime::stop(std::string(who) + ": block size must be at least 1; given", blksize);
    const i64 n = a.n;
    if (blksize == 1) {
      // A zero diagonal element keeps the 0 set here: apply then gives 0 for that equation instead
      // of dividing by zero.
      d_.resize(n, 0.0);
      for (i64 i = 1; i <= n; ++i) {
        double aii = a.get(i, i);
        if (aii != 0.0) d_(i) = 1.0 / aii;
      }
      return;
    }
    // Tells apply which form to use and the destructor that b_ has storage to free.
    block_ = true;
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    sparsem::zero_sparse_hashm(h, n);
    // Rounded up, so a shorter last block covers the rest: n = 10 with blksize 4 gives 3 blocks,
    // rows 1-4, 5-8 and 9-10, the last one cut by the min below. Elements outside these blocks
    // never enter the preconditioner.
    i64 nb = (n + blksize - 1) / blksize;
    for (i64 b = 1; b <= nb; ++b) {
      i64 s = 1 + (b - 1) * blksize, e = std::min(s + blksize - 1, n);
      for (i64 i = s; i <= e; ++i)
        for (i64 j = s; j <= e; ++j) sparsem::add_sparse_hashm(a.get(i, j), i, j, h);
    }
    sparsem::convert_hash_ija(b_, h);
    sparsem::deall_sparse_hashm(h);
    // The inverse comes from a factorization of its own: the one the sparse
    // interface holds for its caller stays usable after the solve.
    sparseop::State own;
    // The inverse takes the place of the blocks in b_, which is what apply multiplies by.
    sparseop::wexlor90r4(own, "invert", b_);
    sparseop::wexlor90r4(own, "reset", b_);
  }
  ~Preconditioner() {
    if (block_) sparsem::deall_sparse_ija(b_);
  }
  // In the diagonal form z must already have the length of v, since it is filled element by
  // element.
  void apply(const Vec<double>& v, Vec<double>& z) const {
    if (block_) {
      z = sparseop::mult_ija_vec(b_, v);
    } else {
      for (i64 i = 1; i <= v.size(); ++i) z(i) = v(i) * d_(i);
    }
  }

 private:
  bool block_ = false;
  Vec<double> d_;
  sparsem::sparse_ija b_;
};

double dot(const Vec<double>& x, const Vec<double>& y) {
  double s = 0;
  for (i64 i = 1; i <= x.size(); ++i) s += x(i) * y(i);
  return s;
}

// sol must have n elements on entry even where its starting values are ignored, because the
// solvers fill it in place.
void check_sizes(const Operator& a, const Vec<double>& rhs, Vec<double>& sol, const char* who) {
  if (rhs.size() != a.n || sol.size() != a.n)
    runtime::stop(std::string(who) + ": incompatible dimensions");
}

// The line that says a solution did not meet the criterion.
void not_converged(const char* who, int rounds, double conv) {
  std::string s = " ";
  s += who;
  s += ": NOT CONVERGED after ";
  layout::put_i(s, rounds, 0);
  s += " rounds; convergence criterion=";
  layout::put_g(s, conv, 11, 4);
  runtime::out_line(s);
}

// Preconditioned conjugate gradients, both forms.
void pcg_solve(const Operator& a, const Vec<double>& rhs, Vec<double>& sol, int blksize,
               int msglevel, bool dense, const char* who) {
  check_sizes(a, rhs, sol, who);
  const i64 n = a.n;
  Preconditioner m(a, blksize, who);
  Vec<double> r(n), z(n), p(n), w(n);
  const float conv_limit = sparsem::state().default_conv;
  const int rounds = sparsem::state().default_rounds;

  // From a zero start the residual is rhs itself, which saves one product. Otherwise the values
  // the caller left in sol are the starting point.
  if (sparsem::state().default_zerosol) {
    sol.fill(0.0);
    r = rhs;
  } else {
    a.mult(sol, w);
    for (i64 i = 1; i <= n; ++i) r(i) = rhs(i) - w(i);
  }
  // The clock starts after the preconditioner is built, so the reported time per round leaves out
  // that set-up.
  float t0 = dense ? machine::second() : 0.0f;
  double conv = 0;
  int count = 1;
  bool met = false;
  double rhs2 = dot(rhs, rhs);
  // Leaving here for a zero rhs also keeps rhs2 from being a zero divisor in the convergence
  // ratios below.
  if (rhs2 == 0.0 || dot(r, r) == 0.0) {
    // A zero right-hand side has the zero solution; a start with a zero
    // residual already solves the system.
    if (rhs2 == 0.0) sol.fill(0.0);
    met = true;
  } else if (rounds >= 1) {
    double tau_prev = 0;
    for (int k = 1;; ++k) {
      m.apply(r, z);
      double tau = dot(r, z);
      if (k == 1) {
        p = z;
      } else {
        // Without a usable previous tau there is no beta. The loop ends with sol as the last full
        // round left it, and conv is taken from that residual.
        if (tau_prev == 0.0) {
          conv = dot(r, r) / rhs2;
          break;
        }
        double beta = tau / tau_prev;
        for (i64 i = 1; i <= n; ++i) p(i) = p(i) * beta + z(i);
      }
      a.mult(p, w);
      double pw = dot(p, w);
      // pw divides the step length. Stopping before sol is touched keeps a zero, infinite or NaN
      // value out of the solution.
      if (pw == 0.0 || !std::isfinite(pw)) {
        conv = dot(r, r) / rhs2;
        break;
      }
      double alpha = tau / pw;
      for (i64 i = 1; i <= n; ++i) sol(i) += p(i) * alpha;
      // The cheap update lets rounding errors drift r away from the true residual, so every 100th
      // round computes it afresh from sol. w can serve as scratch there, as the next round
      // overwrites it.
      if (k % 100 != 0) {
        for (i64 i = 1; i <= n; ++i) r(i) -= w(i) * alpha;
      } else {
        a.mult(sol, w);
        for (i64 i = 1; i <= n; ++i) r(i) = rhs(i) - w(i);
      }
      conv = dot(r, r) / dot(rhs, rhs);
      if (msglevel >= 2) {
        std::string s = "round = ";
        layout::put_i(s, k, 5);
        s += "  convergence = ";
        layout::put_g(s, conv, 11, 4);
        runtime::out_line(s);
      }
      if (conv < static_cast<double>(conv_limit)) {
        count = k;
        met = true;
        break;
      }
      tau_prev = tau;
      // Counts the round about to start, so after a break count - 1 rounds are complete. With a
      // limit of 3 and no convergence count ends at 4, and the warning reports 3.
      count = k + 1;
      if (k == rounds) break;
    }
  }
  float t1 = dense ? machine::second() : 0.0f;
  if (!met && rounds >= 1) not_converged(who, count - 1, conv);
  if (msglevel >= 1) {
    std::string s;
    if (dense) {
      layout::put_i(s, count, 0);
      s += " iterations,   convergence criterion=";
      // count starts at 1 and only grows, so this division is defined even when no round was run.
      layout::put_g(s, conv, 10, 3);
      s += " sec per round=";
      layout::put_g(s, static_cast<double>((t1 - t0) / static_cast<float>(count)), 10, 3);
    } else {
      layout::put_i(s, count, 5);
      s += " iterations,   convergence criterion=";
      layout::put_g(s, conv, 11, 4);
    }
    runtime::out_line(s);
  }
}

// Final line of CGS and BiCGSTAB.
void final_line(int count, double conv, float t0) {
  float t1 = machine::second();
  runtime::say(count, " iterations,   convergence criterion=", conv, " sec/round=",
               (t1 - t0) / static_cast<float>(count));
}

// Conjugate gradients squared, which needs no symmetry and no product with the transpose. As sol
// starts at zero the first residual is rhs, and rhs stays the fixed vector that rho and den are
// measured against.
void cgs_solve(const Operator& a, const Vec<double>& rhs, Vec<double>& sol, int blksize,
               const char* banner, const char* who) {
  runtime::say(banner);
  check_sizes(a, rhs, sol, who);
  const i64 n = a.n;
  Preconditioner m(a, blksize, who);
  Vec<double> r(n), u(n), p(n), q(n), t1(n), t2(n);
  sol.fill(0.0);
  r = rhs;
  float t0 = machine::second();
  double conv = 0, rho_prev = 0;
  int count = 1;
  const int rounds = sparsem::state().default_rounds;
  bool met = false, failed = false;
  // A breakdown discards the partial solution and returns zeros; the flag suppresses the
  // not-converged line, since the failure has been reported.
  auto fail = [&] {
    runtime::say("CGS Fail ");
    sol.fill(0.0);
    failed = true;
  };
  if (rounds >= 1) {
    for (;;) {
      int k = count;
      // A zero rhs gives rho = 0 in the first round and leaves through fail, so the convergence
      // ratio below never divides by a zero norm.
      double rho = dot(rhs, r);
      if (rho == 0.0 || (k > 1 && rho_prev == 0.0)) {
        fail();
        break;
      }
      if (k == 1) {
        u = r;
        p = u;
      } else {
        double beta = rho / rho_prev;
        for (i64 j = 1; j <= n; ++j) {
          // u must be renewed before p, which uses the new u together with q from the previous
          // round.
          u(j) = q(j) * beta + r(j);
          p(j) = (p(j) * beta + q(j)) * beta + u(j);
        }
      }
      m.apply(p, t1);   // p-hat
      a.mult(t1, t2);   // v-hat
      double den = dot(rhs, t2);
      if (den == 0.0) {
        fail();
        break;
      }
      double alpha = rho / den;
      for (i64 j = 1; j <= n; ++j) q(j) = u(j) - alpha * t2(j);
      // t1 and t2 are reused from here on: p-hat is no longer needed, and v-hat has just been used
      // up in q. Moving these lines above the update of q would break it.
      for (i64 j = 1; j <= n; ++j) t1(j) = u(j) + q(j);
      m.apply(t1, t2);  // u-hat
      for (i64 j = 1; j <= n; ++j) sol(j) += t2(j) * alpha;
      a.mult(t2, t1);   // q-hat
      for (i64 j = 1; j <= n; ++j) r(j) -= t1(j) * alpha;
      conv = dot(r, r) / dot(rhs, rhs);
      runtime::say("round ", k, "   convergence=", conv);
      if (conv < static_cast<double>(sparsem::state().default_conv)) {
        met = true;
        break;
      }
      rho_prev = rho;
      ++count;
      // When the limit ends the loop, count is one more than the rounds run, which is why the
      // warning is given rounds and not count.
      if (count > rounds) break;
    }
  }
  if (!met && !failed && rounds >= 1) not_converged(who, rounds, conv);
  final_line(count, conv, t0);
}

// Each round takes two steps: alpha along the preconditioned p, leaving the intermediate residual
// s, then omega along the preconditioned s, chosen to make the remaining residual smallest. As in
// CGS, sol starts at zero and rhs is the fixed vector for rho and den.
void bicgstab_solve(const Operator& a, const Vec<double>& rhs, Vec<double>& sol, int blksize,
                    const char* banner, const char* who) {
  runtime::say(banner);
  check_sizes(a, rhs, sol, who);
  const i64 n = a.n;
  Preconditioner m(a, blksize, who);
  Vec<double> r(n), p(n), v(n), ph(n), s(n), sh(n), t(n);
  sol.fill(0.0);
  r = rhs;
  float t0 = machine::second();
  double conv = 0, rho_prev = 0, alpha = 0, omega = 0;
  int count = 1;
  const int rounds = sparsem::state().default_rounds;
  bool met = false, failed = false;
  auto fail = [&] {
    runtime::say("BiCGSAB Fail ");
    sol.fill(0.0);
    failed = true;
  };
  if (rounds >= 1) {
    for (;;) {
      int k = count;
      double rho = dot(rhs, r);
      if (rho == 0.0) {
        fail();
        break;
      }
      if (k == 1) {
        p = r;
      } else {
        // Neither divisor can be zero here: a round with rho or omega equal to 0 has already ended
        // the loop through fail.
        double beta = (alpha / omega) * (rho / rho_prev);
        // v still holds the product of the previous round, so this must come before the next
        // a.mult(ph, v).
        for (i64 j = 1; j <= n; ++j) p(j) = (p(j) - omega * v(j)) * beta + r(j);
      }
      m.apply(p, ph);
      a.mult(ph, v);
      double den = dot(rhs, v);
      if (den == 0.0) {
        fail();
        break;
      }
      alpha = rho / den;
      for (i64 j = 1; j <= n; ++j) s(j) = r(j) - alpha * v(j);
      conv = dot(s, s) / dot(rhs, rhs);
      // If the first step alone is enough, only its part is added to sol and the omega step is
      // skipped. This also avoids dividing by a vanishing t.
      if (conv < static_cast<double>(sparsem::state().default_conv)) {
        runtime::say("round ", k, "   convergence by norms=", conv);
        for (i64 j = 1; j <= n; ++j) sol(j) += ph(j) * alpha;
        met = true;
        break;
      }
      m.apply(s, sh);
      a.mult(sh, t);
      double tt = dot(t, t);
      // A zero t is turned into omega = 0, so both cases leave through the same failure test.
      omega = tt == 0.0 ? 0.0 : dot(s, t) / tt;
      if (omega == 0.0) {
        fail();
        break;
      }
      for (i64 j = 1; j <= n; ++j) sol(j) = sh(j) * omega + ph(j) * alpha + sol(j);
      // As in the conjugate gradients, the residual is recomputed from sol at intervals, here
      // every 50th round, with t as scratch.
      if (k % 50 != 0) {
        for (i64 j = 1; j <= n; ++j) r(j) = s(j) - t(j) * omega;
      } else {
        a.mult(sol, t);
        for (i64 j = 1; j <= n; ++j) r(j) = rhs(j) - t(j);
      }
      conv = dot(r, r) / dot(rhs, rhs);
      runtime::say("round ", k, "   convergence=", conv);
      if (conv < static_cast<double>(sparsem::state().default_conv)) {
        met = true;
        break;
      }
      rho_prev = rho;
      ++count;
      if (count > rounds) break;
    }
  }
  if (!met && !failed && rounds >= 1) not_converged(who, rounds, conv);
  final_line(count, conv, t0);
}

}  // namespace

void solve_densem_pcg(const sparsem::densem& a, const Vec<double>& rhs, Vec<double>& sol,
                      int blksize, int msglevel) {
  // The first true selects the product that reads the upper triangle only; the second turns on
  // timing and the dense form of the summary line.
  pcg_solve(dense_operator(a, true), rhs, sol, blksize, msglevel, true, "SOLVE_DENSEM_PCG");
}

void solve_sparse_hashm_pcg(const sparsem::sparse_hashm& a, const Vec<double>& rhs,
                            Vec<double>& sol, int blksize, int msglevel) {
  if (a.storage == 'f') runtime::say("SOLVE_SPARSE_HASHM_PCG: not work Non-Symetric full-stored matrix");
  pcg_solve(hash_operator(a), rhs, sol, blksize, msglevel, false, "SOLVE_SPARSE_HASHM_PCG");
}

void solve_densem_cgsq(const sparsem::densem& a, const Vec<double>& rhs, Vec<double>& sol,
                       int blksize) {
  // false selects the product over the whole matrix, so A need not be symmetric.
  cgs_solve(dense_operator(a, false), rhs, sol, blksize, "Solving by SOLVE_DENSEM_CGS",
            "SOLVE_DENSEM_CGS");
}

void solve_sparse_hashm_cgsq(const sparsem::sparse_hashm& a, const Vec<double>& rhs,
                             Vec<double>& sol, int blksize) {
  cgs_solve(hash_operator(a), rhs, sol, blksize, "Solving by SOLVE_SPARSE_HASHM_CGS",
            "SOLVE_SPARSE_HASHM_CGS");
}

void solve_densem_bicgstab(const sparsem::densem& a, const Vec<double>& rhs, Vec<double>& sol,
                           int blksize) {
  bicgstab_solve(dense_operator(a, false), rhs, sol, blksize, "Solving by SOLVE_DENSEM_BiCGSTAB",
                 "SOLVE_DENSEM_BiCGSTAB");
}

void solve_sparse_hashm_bicgstab(const sparsem::sparse_hashm& a, const Vec<double>& rhs,
                                 Vec<double>& sol, int blksize) {
  bicgstab_solve(hash_operator(a), rhs, sol, blksize, "Solving by SOLVE_SPARSE_HASHM_BiCGSTAB",
                 "SOLVE_SPARSE_HASHM_BiCGSTAB");
}

}  // namespace pcg
