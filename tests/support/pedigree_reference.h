// Reference computations on small pedigrees for the tests: the tabular
// method (the full relationship matrix built animal by animal in double
// precision) and the walk of Meuwissen and Luo one animal at a time.
//
// A pedigree is a list of (sire, dam) pairs in parents-first order: entry
// i holds the indexes into the list of the parents of animal i, -1 for an
// unknown parent.
#pragma once

#include <utility>
#include <vector>

namespace testsupport {

using ParentList = std::vector<std::pair<int, int>>;

// The relationship matrix A, n x n, element (i, j) at i * n + j.
std::vector<double> tabular_matrix(const ParentList& par);

// The inbreeding coefficient of each animal, A(i, i) - 1.
std::vector<double> tabular(const ParentList& par);

// Meuwissen and Luo as published, one animal at a time, animals in the
// order of the list: the ancestors are taken from an ordered set, largest
// first, and the sums kept in double precision; each coefficient is
// rounded to single precision at the end.
std::vector<float> meuwissen_luo_one_by_one(const ParentList& par);

}  // namespace testsupport
