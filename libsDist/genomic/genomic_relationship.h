// Pedigree relationships of the genomic part: inbreeding by recursion and
// by the method of Meuwissen and Luo, the recursive relationship of two
// animals, the product of A with vectors by Colleau's indirect method, the
// A22 block of the genotyped animals by four methods with the extraction of
// their ancestors, and the whole relationship matrix of the pedigree.
//
// Every routine reads the pedigree State::ped (column 1 the animal, 2 its
// sire, 3 its dam, 0 unknown, 4 its genotyped row) and the inbreeding
// State::f (indexed 0..nanim, f[0] = 0 for the unknown parent), or a
// reduced_pedigree. The algorithms themselves are the pedigree module's.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "frame/matrix.h"
#include "genomic/genomic.h"
#include "sparse/sparsem.h"

namespace genomic {

// ---------------------------------------------------------------- inbreeding

// Allocates f for 0..nanim with every element value (-1: not yet computed)
// and f[0] = 0.
void setup_f(double value = -1.0);
// Relationship coefficient of animals a and b by recursion; memoises the
// inbreeding of every animal whose self-relationship it meets in f.
// "CFFA: not allocated f" when f is not set up. Right only when parents
// precede their progeny (the callers below check it).
double cffa(int a, int b);
// Inbreeding of animal a (f(a) when already known; not stored).
double getinb(int a);
// Every inbreeding coefficient by recursion, with progress and mean lines.
void inbreeding();
// Inbreeding of animals 1..n by Meuwissen and Luo into f (set up for
// 0..n); s and d are the sires and dams of animals 1..n, numbered parents
// first. Afterwards s holds the larger and d the smaller parent number of
// each animal.
void meuw(Vec<int>& s, Vec<int>& d);
// The same on a reduced pedigree (its ped columns 2 and 3, its f).
void meuw2(reduced_pedigree& rec);

// ---------------------------------------------------------------- indirect product

// For each block j = 0..nblocks-1 with F = offsets(first + j): the values of
// animal a for vector v at position nvec (a + F - 1) + v of y become
// (A (x) I_nvec) times the same positions of x. A is that of State::ped and
// State::f, or of rec. When msg is given, State::msg takes it. The pedigree
// must be numbered parents first (checked); row k of the pedigree is
// animal k.
void nrm_times_w8(Vec<double>& y, const Vec<double>& x, int first, const Vec<int>& offsets, int nblocks, int nvec,
                  std::optional<int> msg = std::nullopt, const reduced_pedigree* rec = nullptr);

// ---------------------------------------------------------------- A22

// A22 into A by recursion (f set up to -1 first; leaves the inbreeding met).
void createa22recursive(sparsem::densem& a);
// A22 into A by indirect products on the whole pedigree; f must hold the
// inbreeding of every animal.
void createa22colleau(sparsem::densem& a);
// A22 into A by indirect products on the genotyped animals and their
// ancestors, extracted in pedigree order (A22 method 3) or parents first
// (otherwise).
void createa22colleau2(sparsem::densem& a);
// The genotyped animals and all their ancestors in the order of State::ped
// ("error parent not renumber" when a parent follows its progeny) or
// numbered parents first. Both stop on a pedigree loop among them.
void extped(reduced_pedigree& rec);
void extped2(reduced_pedigree& rec);

// ---------------------------------------------------------------- whole A

// A of all animals by Meuwissen and Luo and indirect products (leaves the
// inbreeding in f), by the tabular method, and by the tabular method into
// hash storage (storage "u" is refused; full storage by default or "f").
void nrm2(sparsem::densem& a);
void nrm_densem(sparsem::densem& a);
void nrm_sparse_hashm(sparsem::sparse_hashm& a, std::optional<std::string_view> storage = std::nullopt);

}  // namespace genomic
