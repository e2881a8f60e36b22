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

// ---------------------------------------------------------------- small blocks
// The draw of a location block of a few equations, made every round for
// every level: its inverse and its normal draw as denseop::invcs8 and
// prob::gen_normal_multi make them, the same operations in the same order
// (so the same values to the last bit), without their checks, work arrays
// and calls per element. Both take a shortcut only where every pivot of the
// factor is at least tol (the dense module's zero-pivot bound) and hand
// every other block to the general routines.
//
// Orders up to small_order are held on the stack.
inline constexpr int small_order = 16;
// Whether blocks of order n take the forms below: n <= small_order, and the
// dense module factors and inverts them in one panel, column by column (its
// panel and small_inverse settings).
bool small_block(i64 n);
// a (n x n, column-major, leading dimension n, n <= small_order, lower
// triangle read) := its inverse in both triangles, as denseop::invcs8
// leaves it; false where some pivot is below tol, a then undefined (the
// caller inverts a copy of the block with invcs8 instead).
bool small_inverse(double* a, int n, double tol);
// draw(1..n) := mean + L u, L the Cholesky factor of v (n x n, lower
// triangle read) and u n standard normal deviates drawn first, as
// prob::gen_normal_multi (mean, v, draw) draws it; a factor with a pivot
// below tol is made by denseop::chols8 as there.
void small_draw(const double* mean, const double* v, int n, double tol, double* draw);

}  // namespace gibbs
