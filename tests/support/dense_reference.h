// Reference computations on small dense matrices for the tests: the inverse
// by Gauss-Jordan elimination with row pivoting in long double, the exact
// inverse of a matrix of fractions, and the six-animal genomic fixture
// (pedigree, genotyped animals, A22 by the tabular method and a G blended
// with A22 so that it is positive definite).
#pragma once

#include <vector>

#include "frame/matrix.h"
#include "sparse/sparsem.h"

namespace testsupport {

// Inverse of a nonsingular square matrix, partial pivoting, long double.
Mat<double> gauss_jordan_inverse(const Mat<double>& a);

// Exact inverse of a matrix whose elements are num(i, j) / den, by
// elimination over fractions of 64-bit integers; element (i, j) of the
// result is returned as the numerator and denominator in lowest terms.
struct fraction {
  long long num = 0;
  long long den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};
std::vector<std::vector<fraction>> exact_inverse(const std::vector<std::vector<long long>>& num, long long den);

// The six-animal fixture: pedigree 1 0 0 / 2 0 0 / 3 1 2 / 4 1 2 / 5 3 4 /
// 6 1 0, genotyped rows 1..4 = animals 3, 4, 5, 6.
inline const int kFixtureGenid[4] = {3, 4, 5, 6};
// The relationship matrix of the six animals by the tabular method.
Mat<double> fixture_a();
// A22 of the genotyped animals, taken from fixture_a().
sparsem::densem fixture_a22();
// G = 0.95 Z Z' / (2 sum p(1-p)) + 0.05 A22 from a genotype table of the
// four animals written in the source, p the allele frequencies of the four.
sparsem::densem fixture_tuned_g();

sparsem::densem dense_of(const Mat<double>& m);

}  // namespace testsupport
