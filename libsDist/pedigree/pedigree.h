// Pedigree module: the order and the inbreeding of a pedigree held in plain
// arrays. Animals are numbered 1..n; sire[a] and dam[a] are the numbers of
// the parents of animal a, 0 for an unknown parent; element 0 of every array
// stands for the unknown parent and is not read as an animal.
//
// Units: pedigree.cpp (parents-first numbering with loop detection),
// pedigree_inbreeding.cpp (the method of Meuwissen and Luo).
#pragma once

#include <span>
#include <vector>

namespace pedigree {

// Position of an animal that parents-first numbering could not place: it
// is in a pedigree loop or descends from one.
constexpr int unnumbered = -1;

// Numbers the animals parents first. position (resized to n + 1, n =
// sire.size() - 1) receives 1, 2, ... in the order of a depth-first walk:
// the roots are taken in increasing number, and an animal is numbered
// after the ancestry of its sire and then that of its dam, each not yet
// numbered ancestor right before its progeny. Every animal whose ancestry
// reaches a cycle keeps `unnumbered`. A parent number of 0 or below is an
// unknown parent.
//
// roots, when given (n + 1 flags), restricts the walk to the animals
// flagged and their ancestors: the others keep `unnumbered`. Returns the
// number of animals numbered.
//
// The walk keeps its own stack, so no depth of ancestry is too deep.
int number_parents_first(std::span<const int> sire, std::span<const int> dam, std::vector<int>& position,
                         std::span<const char> roots = {});

// Inbreeding coefficients by the method of Meuwissen and Luo (1992) of a
// pedigree numbered parents first: every known parent has a smaller number
// than its progeny (the run stops naming the first animal for which this
// does not hold, or whose parent lies outside 0..n). sire and dam hold
// n + 1 elements. Returns f by animal number over 0..n, f[0] = 0.
//
// The coefficients are carried in double precision throughout; a caller
// that keeps single precision rounds each value once. With progress and at
// least 10 animals, a line " at", the percentage in 5 columns, "% - ", the
// count of finished animals in 10 columns and " animals" is printed each
// time another tenth (n / 10 animals) is finished.
std::vector<double> meuwissen_luo(std::span<const int> sire, std::span<const int> dam, bool progress = false);

}  // namespace pedigree
