// Matrix-vector products and scalings of stored matrices.
#include "sparse/sparseop_products.h"

namespace sparseop {

using sparsem::densem;
using sparsem::sparse_hashm;
using sparsem::sparse_ija;

// Takes x(1) to x(n), so x must hold at least n elements; the result is a new vector, so x stays
// unchanged.
Vec<double> mult_densem_vec(const densem& a, const Vec<double>& x) {
  const i64 n = a.n;
  Vec<double> y(n, 0.0);
  // Column by column: each y(i) still sums its terms in ascending j.
  for (i64 j = 1; j <= n; ++j) {
    // The column pointer counts from 0 while x(j) and a.x.col(j) count from 1, so row i is col[i -
    // 1].
    const double* col = a.x.col(j);
    const double xj = x(j);
    double* yp = y.data();
    for (i64 i = 0; i < n; ++i) yp[i] += col[i] * xj;
  }
  return y;
}

// Each y(j) is the dot product of x with column j, so the inner loop runs along one column.
Vec<double> mult_vec_densem(const Vec<double>& x, const densem& a) {
  const i64 n = a.n;
  Vec<double> y(n, 0.0);
  for (i64 j = 1; j <= n; ++j) {
    const double* col = a.x.col(j);
    double s = 0.0;
    for (i64 i = 1; i <= n; ++i) s += x(i) * col[i - 1];
    y(j) = s;
  }
  return y;
}

Vec<double> mult_hashm_vec(const sparse_hashm& a, const Vec<double>& x) {
  Vec<double> y(a.n, 0.0);
  if (a.storage == 'f') {
    for (const hash::slot& s : a.x())
      if (s.row != 0) y(s.row) += s.value * x(s.col);
    return y;
  }
  // Any storage but 'f' is taken as symmetric and held by its upper triangle: a slot (2,5) with
  // value 3 adds 3*x(5) to y(2) and 3*x(2) to y(5). A diagonal slot counts once, and slots with
  // row > col are ignored.
  for (const hash::slot& s : a.x()) {
    if (s.row == 0) continue;
    if (s.row == s.col) {
      y(s.row) += s.value * x(s.col);
    } else if (s.row < s.col) {
      y(s.row) += x(s.col) * s.value;
      y(s.col) += s.value * x(s.row);
    }
  }
  return y;
}

// A symmetric matrix gives the same product from either side; only full storage needs row and
// column swapped.
Vec<double> mult_vec_hashm(const Vec<double>& x, const sparse_hashm& a) {
  if (a.storage != 'f') return mult_hashm_vec(a, x);
  Vec<double> y(a.n, 0.0);
  for (const hash::slot& s : a.x())
    if (s.row != 0) y(s.col) += x(s.row) * s.value;
  return y;
}

Vec<double> mult_ija_vec(const sparse_ija& a, const Vec<double>& x) {
  Vec<double> y(a.n, 0.0);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 k = a.ia(i); k < a.ia(i + 1); ++k) {
      // Entries left of the diagonal match neither branch and add nothing.
      const i64 j = a.ja(k);
      if (i == j) {
        y(i) += a.a(k) * x(j);
      } else if (i < j) {
        y(i) += x(j) * a.a(k);
        y(j) += x(i) * a.a(k);
      }
    }
  return y;
}

Vec<double> mult_vec_ija(const Vec<double>& x, const sparse_ija& a) { return mult_ija_vec(a, x); }

void mult_densem_scal(densem& a, double s) {
  for (double& v : a.x.std()) v *= s;
}

void mult_hashm_scal(sparse_hashm& a, double s) {
  // Empty slots are scaled too, which the products never see because they skip row 0.
  for (hash::slot& v : a.x()) v.value *= s;
}

void mult_ija_scal(sparse_ija& a, double s) {
  for (double& v : a.a) v *= s;
}

}  // namespace sparseop
