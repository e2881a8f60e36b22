// Matrix-vector products and scalings of the stored matrices of module
// sparsem (dense, hash and compressed rows), without conversion.
// Needs: sparsem.h.
#pragma once

#include "sparse/sparsem.h"

namespace sparseop {

Vec<double> mult_densem_vec(const sparsem::densem& a, const Vec<double>& x);
Vec<double> mult_vec_densem(const Vec<double>& x, const sparsem::densem& a);
Vec<double> mult_hashm_vec(const sparsem::sparse_hashm& a, const Vec<double>& x);
Vec<double> mult_vec_hashm(const Vec<double>& x, const sparsem::sparse_hashm& a);
Vec<double> mult_ija_vec(const sparsem::sparse_ija& a, const Vec<double>& x);
Vec<double> mult_vec_ija(const Vec<double>& x, const sparsem::sparse_ija& a);
void mult_densem_scal(sparsem::densem& a, double s);
void mult_hashm_scal(sparsem::sparse_hashm& a, double s);
void mult_ija_scal(sparsem::sparse_ija& a, double s);

}  // namespace sparseop
