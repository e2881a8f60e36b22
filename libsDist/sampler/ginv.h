// Generalized inverse of a small dense symmetric positive semi-definite
// matrix, in place, with its rank: Cholesky factor with dependent pivots
// set to zero, inverse of the factor, product of the inverses.
#pragma once

#include "frame/matrix.h"

namespace ginv {

// a: column-major, leading dimension lda, order n; only the lower triangle
// is read. On return the n x n square holds the symmetric generalized
// inverse; rows and columns of pivots below tol are 0. tol must be > 0.
void ginv1(double* a, int n, int lda, double tol, int& rank);
inline void ginv1(Mat<double>& a, int n, double tol, int& rank) {
  ginv1(a.data(), n, static_cast<int>(a.ld()), tol, rank);
}

}  // namespace ginv
