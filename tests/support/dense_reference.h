// Reference computations on small dense matrices for the tests: the inverse
// by Gauss-Jordan elimination with row pivoting in long double, the exact
// inverse of a matrix of fractions, G without blend of a table of codes and
// its exact rank, and the six-animal genomic fixture (pedigree, genotyped
// animals, A22 by the tabular method and a G blended with A22 so that it is
// positive definite).
#pragma once

#include <string>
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

// G without blend or tuning of a genotype table, one string of codes 0, 1,
// 2 per animal (all of one length): Z Z' / (2 sum p(1 - p)), Z the codes
// less twice the allele frequency p of each SNP over these animals. Its
// order is the number of animals and its rank that of Z, at most the
// number of SNPs and, Z being centred, one less than the number of
// distinct rows.
Mat<double> raw_g(const std::vector<std::string>& codes);
// The rank of Z, or of its first rows (animals), exactly: fraction-free
// elimination of the integers n Z (n animals) in 128-bit integers. For
// tables of some ten animals.
int raw_g_rank(const std::vector<std::string>& codes, std::size_t animals = static_cast<std::size_t>(-1));
// The first animal k (from 1) whose row of Z depends on the rows before it,
// 0 when there is none. Column k of G then depends on the columns before
// it (G(:, 1..k) = Z Z(1..k, :)', of the rank of Z(1..k, :)), so LU with
// partial pivoting meets its first zero pivot, in exact arithmetic, at k.
int raw_g_first_dependent(const std::vector<std::string>& codes);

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

// v with three significant digits ("%.3g"), as the inverses' messages give
// their bounds and pivots.
std::string g3(double v);

}  // namespace testsupport
