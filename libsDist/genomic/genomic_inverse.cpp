// Inverses of the dense matrices of the genotyped animals: create_inverse
// with its nine methods, the check of an inverse, and the kernels behind
// the methods (generalized Cholesky inverse, Gauss-Jordan, symmetric sweep
// with rank and log-determinant, inverse through the sparse package).
#include <cmath>
#include <cstdio>
#include <string>

#include "dense/denseop.h"
#include "dense/tiled.h"
#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_steps.h"
#include "sparse/sparseop.h"

namespace genomic {

namespace {

using sparsem::densem;

std::string f3(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

[[noreturn]] void ginv2_negative(i64 col, double p) { stop("ginv2: Negative pivot:", col, p); }

// A pivot accepted below this many times the zero-pivot bound is reported:
// rounding leaves the pivot of a dependent column at some n eps of the
// matrix's scale, which near the bound may pass it; the column is then
// taken as independent and the inverse gets elements of the order of
// 1 / pivot. The pivots of a G of full rank lie far above (blended with
// A22, near 0.01 and more).
constexpr double kNearBound = 100;

std::string g3(double v) { return layout::digits(v, 3); }

// The line of a factorization that accepted pivots near its bound tol.
// who names the routine and bound_name its bound; advice says what to do.
void warn_near(const denseop::detail::near_pivots& near, const char* who, const std::string& bound_name, double tol,
               const char* advice) {
  if (near.count == 0) return;
  const std::string count = std::to_string(near.count) + (near.count == 1 ? " such pivot" : " such pivots");
  runtime::out_line(std::string(" ") + who + ": pivot " + g3(near.pivot) + " of column " +
                    std::to_string(near.column) + " is accepted within " + g3(kNearBound) + " times " + bound_name +
                    " " + g3(tol) + " (" + count +
                    "): a dependent column may have been taken for an independent one, and the inverse then holds "
                    "huge values; " + advice);
}

// The generalized Cholesky inverse shared by ginv2 and getinverse: the
// blocked factorization with the caller's bound and the dependent-row
// rule, then the inverse of the factor and its product (all in tiles of a
// fixed size on all usable processors). A dependent index has a zero row
// and column in the factor and ends with a zero row and column.
void cholesky_ginv(Mat<double>& a, i64 n, double tol, int& rank) {
  const float t0 = seconds();
  if (n > 0) {
    if (a.rows() < n || a.cols() < n) runtime::stop("ginv2: array smaller than the order", n);
    denseop::detail::near_pivots near;
    near.bound = kNearBound * tol;
    denseop::detail::pivot_rule rule;
    rule.tol = tol;
    rule.negative = ginv2_negative;
    rule.near = &near;
    rank = denseop::detail::factor(a.data(), n, a.ld(), denseop::state().panel, rule, false);
    denseop::detail::inverse_from_factor(a.data(), n, a.ld(), false);
    warn_near(near, "ginv2", "tol_ginv", tol,
              "to be sure, use method 4 (pivot search), a larger tol_ginv, or G blended with A22");
  } else {
    rank = 0;
  }
  runtime::out_line("    Inverse by ginv2 elapsed time: " + f3(seconds() - t0));
}

#ifndef SDIST_MYMKL
[[noreturn]] void no_threaded_library() {
  stop("MKL inverse specified but Not linked with library compile with _MYMKL = .TRUE. ");
}
#endif

// General numeric form 11 wide with 4 significant digits; zero takes the
// exponent form like every value outside [0.1, 10^4).
std::string gfield(double v) {
  if (v == 0) return " 0.0000E+00";
  std::string s;
  layout::put_g(s, v, 11, 4);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- Cholesky

void ginv2(Mat<double>& a, i64 n, double tol, int& rank) { cholesky_ginv(a, n, tol, rank); }
#ifndef SDIST_MYMKL
void getinverse(Mat<double>& a, i64 n, double tol, int& rank) { cholesky_ginv(a, n, tol, rank); }
#endif

// ---------------------------------------------------------------- Gauss-Jordan

int invrt(double* a, i64 m, i64 n, double tol, denseop::detail::near_pivots* near) {
  if (m < n) stop("MATRIX DIMENSION IN INVRT LARGER THAN DECLARED");
  auto A = [a, m](i64 i, i64 j) -> double& { return a[(i - 1) + (j - 1) * m]; };
  // Without pivot search the pivot of row i is what the sweeps on the rows
  // before leave on its diagonal: for a symmetric matrix, the pivot that
  // the Cholesky factorization meets in column i. So the rule of the
  // Cholesky methods applies as it stands: a pivot below tol in magnitude
  // is what rounding left of a dependent row, and its row and column
  // become zero. Sweeping the other pivots never reads them (their
  // elements in row i are zero, so column i is skipped), so the rest is the
  // inverse of the matrix without that row and column: the generalized
  // inverse the Cholesky methods give. A negative pivot at or above tol is
  // taken: Gauss-Jordan needs no positive definiteness.
  int rank = 0;
  double near_pivot = 0;  // the smallest accepted near pivot, with its sign
  for (i64 i = 1; i <= n; ++i) {
    const double f = A(i, i);
    if (std::fabs(f) < tol) {
      say("Matrix not positive definite (diagonal=0) in subr invrt");
      for (i64 k = 1; k <= n; ++k) {
        A(i, k) = 0;
        A(k, i) = 0;
      }
      continue;
    }
    ++rank;
    if (near) {
      near->note(i, std::fabs(f));
      if (near->column == i) near_pivot = f;
    }
    const double g = 1.0 / f;
    double* ci = &A(1, i);
    for (i64 r = 0; r < n; ++r) ci[r] *= g;
    A(i, i) = g;
    for (i64 k = 1; k <= n; ++k) {
      if (k == i) continue;
      const double t = A(i, k);
      if (t == 0) continue;
      double* ck = &A(1, k);
      for (i64 r = 0; r < n; ++r) ck[r] -= t * ci[r];
      A(i, k) = -t * g;
    }
  }
  if (near && near->column != 0) near->pivot = near_pivot;
  return rank;
}

// ---------------------------------------------------------------- symmetric sweep

i64 ihmssf(i64 i, i64 j, i64 n) {
  if (j < i) std::swap(i, j);
  return j + n * (i - 1) - i * (i - 1) / 2;
}

void dkmxhf(Vec<double>& h, double& logdet, double tol, int& rank, i64 n, int flag) {
  const bool talk = (flag & 1) != 0;
  if (n == 1) {
    if (h(1) <= tol) {
      h(1) = 0;
      rank = 0;
      logdet = 0;
    } else {
      logdet = std::log(h(1));
      h(1) = 1.0 / h(1);
      rank = 1;
    }
    return;
  }
  logdet = 0;
  rank = 0;
  if (n < 1) return;
  std::vector<i64> flags(static_cast<std::size_t>(n + 1), 0);
  std::vector<double> d(static_cast<std::size_t>(n + 1)), w(static_cast<std::size_t>(n + 1));
  // Row i starts at position rowpos[i] - i, so element (i, j), j >= i, is
  // h(rowpos[i] + j - i).
  std::vector<i64> rowpos(static_cast<std::size_t>(n + 1));
  for (i64 i = 1; i <= n; ++i) {
    rowpos[static_cast<std::size_t>(i)] = ihmssf(i, i, n);
    d[static_cast<std::size_t>(i)] = h(rowpos[static_cast<std::size_t>(i)]);
  }
  auto H = [&](i64 i, i64 j) -> double& { return h(rowpos[static_cast<std::size_t>(i)] + j - i); };
  int negative = 0;
  bool full = true;
  for (i64 s = 1; s <= n; ++s) {
    i64 k = 0;
    double big = 0;
    for (i64 i = 1; i <= n; ++i)
      if (flags[static_cast<std::size_t>(i)] == 0 && std::fabs(d[static_cast<std::size_t>(i)]) > big) {
        big = std::fabs(d[static_cast<std::size_t>(i)]);
        k = i;
      }
    if (big <= tol) {
      rank = static_cast<int>(s - 1);
      full = false;
      break;
    }
    const double p = d[static_cast<std::size_t>(k)];
    if (talk && std::fabs(p) < 1e-5) say("small pivot ", s, p);
    flags[static_cast<std::size_t>(k)] = s;
    logdet += std::log(std::fabs(p));
    if (p < 0) {
      ++negative;
      if (talk) say("negative pivot, ignore sign for log det", s, k, p);
    }
    const double q = 1.0 / p;
    for (i64 i = 1; i < k; ++i) w[static_cast<std::size_t>(i)] = H(i, k);
    w[static_cast<std::size_t>(k)] = 0;
    for (i64 i = k + 1; i <= n; ++i) w[static_cast<std::size_t>(i)] = H(k, i);
    for (i64 i = 1; i < k; ++i) {
      const double wi = w[static_cast<std::size_t>(i)];
      if (wi == 0) continue;
      const double t = q * wi;
      d[static_cast<std::size_t>(i)] -= wi * t;
      double* row = &H(i, i);
      for (i64 j = i + 1; j <= n; ++j) {
        const double wj = w[static_cast<std::size_t>(j)];
        if (j != k && wj != 0) row[j - i] -= wj * t;
      }
      H(i, k) = t;
    }
    for (i64 j = k + 1; j <= n; ++j) H(k, j) = w[static_cast<std::size_t>(j)] * q;
    d[static_cast<std::size_t>(k)] = -q;
    for (i64 i = k + 1; i <= n; ++i) {
      const double wi = w[static_cast<std::size_t>(i)];
      if (wi == 0) continue;
      const double t = q * wi;
      d[static_cast<std::size_t>(i)] -= wi * t;
      double* row = &H(i, i);
      for (i64 j = i + 1; j <= n; ++j) row[j - i] -= w[static_cast<std::size_t>(j)] * t;
    }
  }
  if (full) {
    rank = static_cast<int>(n);
    for (i64 i = 1; i <= n; ++i) {
      d[static_cast<std::size_t>(i)] = -d[static_cast<std::size_t>(i)];
      H(i, i) = d[static_cast<std::size_t>(i)];
      for (i64 j = i + 1; j <= n; ++j) H(i, j) = -H(i, j);
    }
  } else {
    for (i64 i = 1; i <= n; ++i) {
      if (flags[static_cast<std::size_t>(i)] == 0) {
        d[static_cast<std::size_t>(i)] = 0;
        for (i64 j = i; j <= n; ++j) H(i, j) = 0;
      } else {
        d[static_cast<std::size_t>(i)] = -d[static_cast<std::size_t>(i)];
        H(i, i) = d[static_cast<std::size_t>(i)];
        for (i64 j = i + 1; j <= n; ++j) H(i, j) = flags[static_cast<std::size_t>(j)] == 0 ? 0.0 : -H(i, j);
      }
    }
    if (talk) {
      std::string t = "Generalised inverse of matrix with order =";
      layout::put_i(t, n, 5);
      t += "   and rank =";
      layout::put_i(t, rank, 5);
      runtime::out_line(t);
    }
  }
  if (talk) {
    if (negative > 0) say("no. of negative pivots =", negative);
    if (negative % 2 == 1) say("dkmxhf : uneven no. of negative pivots", " - log determinant not correct !");
  }
}

void ginvkm(Mat<double>& a, i64 n, int& rank, double& logdet, double tol) {
  const i64 nel = n * (n + 1) / 2;
  Vec<double> h(nel);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i; j <= n; ++j) h(ihmssf(i, j, n)) = a(i, j);
  say(nel, "elements in matrix");
  dkmxhf(h, logdet, tol, rank, n, 1);
  i64 nonzero = 0;
  for (i64 p = 1; p <= nel; ++p)
    if (h(p) != 0) ++nonzero;
  say("Inversion done");
  say("Rank of matrix                  =", rank);
  say("Log determinant                 =", logdet);
  say("No. of non-zero elements        =", nonzero);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= j; ++i) {
      const double v = h(ihmssf(i, j, n));
      a(i, j) = v;
      a(j, i) = v;
    }
}

// ---------------------------------------------------------------- sparse package

void wexlorinv(densem& x) {
  const i64 n = x.n;
  Vec<double> rhs(n), sol(n);
  say("Wexlor inverse");
  sparsem::sparse_ija ija;
  sparsem::convert_densem_ija(ija, x);
  for (i64 j = 1; j <= n; ++j) {
    rhs.fill(0.0);
    rhs(j) = 1.0;
    sparseop::wexlor90r8("solve", ija, &rhs, &sol);
    std::copy(sol.data(), sol.data() + n, x.x.col(j));
  }
  sparseop::wexlor90r4("reset", ija);
}

// ---------------------------------------------------------------- not in this build

// The threaded build has these inverses (genomic_threaded.cpp).
#ifndef SDIST_MYMKL
void blasinversesym(Mat<double>&, i64) { no_threaded_library(); }
void blasinverse(Mat<double>&, i64) { no_threaded_library(); }
void blasinversesymp(Vec<double>&, i64) { no_threaded_library(); }
#endif
void myeigen(Mat<double>&, Vec<double>&) {
  stop("MKL Eigenvalue specified but NOT linked with library; compiles with _MYMKL = .TRUE.");
}

// ---------------------------------------------------------------- create_inverse

void create_inverse(const densem& a, densem& ainv, int which) {
  const State& s = state();
  const double tol = s.tol_ginv;
  const i64 n = a.n;
  // The methods that work in place start from a copy of a, taken in one
  // pass into fresh storage; methods 1 and 2 return a new matrix.
  const bool own = &ainv != &a;
  if (own) {
    if (which != 1 && which != 2) ainv.x.assign_copy(a.x);
    ainv.n = n;
  }
  if (s.msg > 0) mywalltime();
  int rank = 0;
  double logdet = 0;
  switch (which) {
    case 1: {
      denseop::detail::near_pivots near;
      const double bound = denseop::state().denseop_tol;
      near.bound = kNearBound * bound;
      ainv.x = denseop::finvcs8(a.x, near);
      warn_near(near, "finvcs8", "its bound", bound,
                "to be sure, use method 4 (pivot search), method 3 or 9 with a larger tol_ginv, or G blended with A22");
      break;
    }
    // A G of lower rank than its order seldom leaves LU an exactly zero
    // pivot, rather a tiny one: the bound stops the run on it as well.
    case 2: ainv.x = denseop::fgeinv8(a.x, tol); break;
    case 3:
      cholesky_ginv(ainv.x, n, tol, rank);
      say("   rank: ", rank);
      break;
    case 4:
      ginvkm(ainv.x, n, rank, logdet, tol);
      say("   rank: ", rank);
      break;
    case 5: {
      denseop::detail::near_pivots near;
      near.bound = kNearBound * tol;
      invrt(ainv.x.data(), n, n, tol, &near);
      warn_near(near, "invrt", "tol_ginv", tol,
                "to be sure, use method 4 (pivot search), a larger tol_ginv, or G blended with A22");
      break;
    }
    case 6: blasinversesym(ainv.x, n); break;
    case 7: blasinverse(ainv.x, n); break;
    case 8: wexlorinv(ainv); break;
#ifdef SDIST_MYMKL
    case 9: getinverse(ainv.x, n, tol, rank); break;
#else
    case 9: cholesky_ginv(ainv.x, n, tol, rank); break;
#endif
    default: stop("Wrong option Create Inverse");
  }
  if (s.msg > 0) mywalltime();
}

// ---------------------------------------------------------------- check

void testinverse(const densem& a, const densem& ainv, const matrix_option& op) {
  const i64 n = a.n;
  Mat<double> p(n, n);
  if (n > 0) {
    tiled::gemm("N", "N", n, n, n, 1.0, ainv.x.data(), ainv.x.ld(), a.x.data(), a.x.ld(), 0.0, p.data(), p.ld());
  }
  double mx = -HUGE_VAL, mn = HUGE_VAL, trace = 0, total = 0, dev = 0;
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) {
      const double v = p(i, j);
      mx = std::max(mx, v);
      mn = std::min(mn, v);
      total += v;
      if (i == j) trace += v;
      dev = std::max(dev, std::fabs(v - (i == j ? 1.0 : 0.0)));
    }
  runtime::out_line(" Check Inverse as Xinv*X=I of " + op.description);
  runtime::out_line("              maxval: " + gfield(mx));
  runtime::out_line("              minval: " + gfield(mn));
  runtime::out_line("               trace: " + gfield(trace));
  runtime::out_line("    sum off-diagonal: " + gfield(total - trace));
  runtime::out_line("  max[abs(Xinv*X-I)]: " + gfield(dev));
}

}  // namespace genomic
