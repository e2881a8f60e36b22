// Operations of the sampler on mixed-model equations held in compressed
// rows: conversion of an upper-stored hash matrix to rows holding both
// triangles, the adjustment of one level's right-hand sides by its row
// (with or without collecting the level's diagonal block), one block of a
// block-iterative solver, and a compressed-row copy of a hash matrix kept
// up to date through saved slot numbers.
//
// Level blocks: with nt the order of v, level b owns equations
// (b-1)*nt+1 .. b*nt. Row ri of a matrix belongs to level ri + q and its
// column c to level c + r.
#pragma once

#include <string_view>

#include "frame/matrix.h"
#include "sparse/sparsem.h"

namespace gibbs {

struct State {
  Vec<i64> linkhi;        // slot of every stored element of the linked rows
  bool linked = false;    // linkhi exists
  void reset();
};
State& state();

// ija := hash with both triangles (every row diagonal first).
void convert_hash_ija_full(sparsem::sparse_ija& ija, const sparsem::sparse_hashm& hash);

// rhs of level i -= row (i - q) of xx times v times the solutions of the
// column levels; elements that are exactly 0 are skipped.
void adjust_rhs_block_nd(i64 i, const sparsem::sparse_ija& xx, const Mat<double>& v,
                         Vec<double>& rhs, const Vec<double>& sol, i64 q, i64 r);
// The same without skipping zeros, adding a * v to diag for the element of
// level i itself.
void adjust_rhs_block(i64 i, const sparsem::sparse_ija& xx, const Mat<double>& v,
                      Vec<double>& rhs, const Vec<double>& sol, Mat<double>& diag, i64 q, i64 r);
// op "solve": solves equations i1..i2 with the rest taken to the right;
// "update": carries the block's solutions into later right-hand sides.
void solve_iterm_block(const sparsem::sparse_ija& xx, Vec<double>& rhs, Vec<double>& sol, i64 i1,
                       i64 i2, Mat<double>& diag, std::string_view op);
// Keeps ija a compressed-row copy of hash through saved slots.
void link_hash_ija(sparsem::sparse_hashm& hash, sparsem::sparse_ija& ija);

}  // namespace gibbs
