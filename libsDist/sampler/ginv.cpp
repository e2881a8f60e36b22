// Generalized inverse of a small symmetric positive semi-definite matrix.
#include "sampler/ginv.h"

#include <cmath>
#include <vector>

#include "frame/runtime.h"

namespace ginv {

void ginv1(double* a, int n, int lda, double tol, int& rank) {
  // A tolerance of 0 or less would keep a zero pivot and divide by it.
  if (!(tol > 0)) runtime::stop("ginv1: the pivot tolerance must be positive; given", tol);
  if (n < 1) {
    rank = n;
    return;
  }
  if (lda < n) runtime::stop("ginv1: leading dimension", lda, "below the order", n);
  auto A = [&](int i, int j) -> double& {
    return a[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(lda)];
  };
  std::vector<double> w(static_cast<std::size_t>(lda) + 1);
  rank = n;

  // Cholesky factor in the lower triangle; a pivot below tol gives a zero
  // column and lowers the rank.
  for (int k = 1; k <= n; ++k) {
    for (int j = 1; j < k; ++j) {
      const double akj = A(k, j);
      for (int i = k; i <= n; ++i) A(i, k) -= akj * A(i, j);
    }
    const double p = A(k, k);
    if (tol <= p) {
      A(k, k) = std::sqrt(p);
      for (int i = k + 1; i <= n; ++i) A(i, k) /= A(k, k);
    } else {
      for (int i = k; i <= n; ++i) A(i, k) = 0;
      --rank;
    }
  }

  // Inverse of the factor, column by column; the columns to the right of k
  // still hold the factor.
  for (int k = 1; k <= n; ++k) {
    if (A(k, k) == 0) {
      for (int i = k + 1; i <= n; ++i) A(i, k) = 0;
      continue;
    }
    A(k, k) = 1 / A(k, k);
    for (int i = k + 1; i <= n; ++i) w[static_cast<std::size_t>(i)] = 0;
    for (int m = k; m <= n - 1; ++m) {
      const double amk = A(m, k);
      for (int i = m + 1; i <= n; ++i) w[static_cast<std::size_t>(i)] -= amk * A(i, m);
      const double d = A(m + 1, m + 1);
      A(m + 1, k) = d == 0 ? 0 : w[static_cast<std::size_t>(m + 1)] / d;
    }
  }

  // inverse(L)' inverse(L) in the lower triangle.
  for (int k = 1; k <= n; ++k)
    for (int i = k; i <= n; ++i) {
      double s = 0;
      for (int l = i; l <= n; ++l) s += A(l, k) * A(l, i);
      A(i, k) = s;
    }
  for (int k = 1; k <= n; ++k)
    for (int i = k + 1; i <= n; ++i) A(k, i) = A(i, k);
}

}  // namespace ginv
