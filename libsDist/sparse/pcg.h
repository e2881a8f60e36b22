// Iterative solvers of A x = b for a dense (densem) or hash (sparse_hashm)
// matrix: preconditioned conjugate gradients (PCG), conjugate gradients
// squared (CGS) and BiCGSTAB, each with the inverse diagonal of A or, given
// a block size above 1, the inverse of A's block diagonal as preconditioner.
// The criterion and the round limit come from the solver defaults of module
// sparsem; PCG also reads whether to start from zero.
//
// Needs: sparsem (storage, defaults), sparseop (products, and the sparse
// package that inverts the block preconditioner).
#pragma once

#include "frame/matrix.h"
#include "sparse/sparsem.h"

namespace pcg {

// PCG takes A to be symmetric: the dense form multiplies by A's upper
// triangle (BLAS dsymv), the hash form by its stored upper triangle.
// blksize 1: diagonal preconditioner; above 1: blocks of that size (the
// last one may be smaller); below 1 is refused. msglevel 2 or more: a line
// per round; 1 or more: the final line.
void solve_densem_pcg(const sparsem::densem& a, const Vec<double>& rhs, Vec<double>& sol,
                      int blksize = 1, int msglevel = 2);
void solve_sparse_hashm_pcg(const sparsem::sparse_hashm& a, const Vec<double>& rhs,
                            Vec<double>& sol, int blksize = 1, int msglevel = 2);

void solve_densem_cgsq(const sparsem::densem& a, const Vec<double>& rhs, Vec<double>& sol,
                       int blksize = 1);
void solve_sparse_hashm_cgsq(const sparsem::sparse_hashm& a, const Vec<double>& rhs,
                             Vec<double>& sol, int blksize = 1);
void solve_densem_bicgstab(const sparsem::densem& a, const Vec<double>& rhs, Vec<double>& sol,
                           int blksize = 1);
void solve_sparse_hashm_bicgstab(const sparsem::sparse_hashm& a, const Vec<double>& rhs,
                                 Vec<double>& sol, int blksize = 1);

}  // namespace pcg
