// Dense products of the genomic part: the cross-product that forms G from
// the genotype codes (or real values) a block of SNPs at a time, the cross-product kernels
// on a genotype matrix of doubles, a general product with its three
// wrappers, and the matrix-vector kernels of the genomic block of the
// iteration on data. All products go to BLAS; sizes are checked on their
// way to its 32-bit integers.
#pragma once

#include <cstdint>

#include "frame/matrix.h"

namespace genomic {

// g (n x n, both triangles) := sum over SNPs j of z(., j) z(., j)' with
// z(i, j) = (codes(j, i) - shift(j)) * mult(j) * rowf(i), and 0 where
// codes(j, i) is the missing code. codes is (nsnp, n): the codes of one
// animal are contiguous. The doubles of z exist only for one block of SNPs
// at a time (at most about 256 MB); each block is one symmetric rank-k
// update of the lower triangle, which is mirrored at the end. Returns the
// number of non-missing codes.
std::int64_t codes_product(Mat<double>& g, const Mat<std::uint8_t>& codes, int missing,
                           const Vec<double>& shift, const Vec<double>& mult, const Vec<double>& rowf);
// The same product from real values: z(i, j) = m(j, i) * mult(j) * rowf(i),
// m (nsnp, n) the centred values (0 for a missing one), the values of one
// animal contiguous. The blocks, their layout and updates are those of
// codes_product, so that values equal to the codes centred (codes(j, i) -
// shift(j)) give the same G to the last bit.
void values_product(Mat<double>& g, const Mat<double>& m, const Vec<double>& mult, const Vec<double>& rowf);
// m(j, i) := m(j, i) * mult(j) * rowf(i) in place: the z of values_product
// where m stands, for the threaded build's one product (mmp_columns).
void scale_values(Mat<double>& m, const Vec<double>& mult, const Vec<double>& rowf);
// The number of SNPs per block for n animals.
i64 codes_block(i64 n);
// The whole z of codes_product as an n x nsnp matrix (one row per animal),
// for the threaded build, which forms G from it by one product (mmp).
// Returns the number of non-missing codes.
std::int64_t codes_matrix(Mat<double>& z, const Mat<std::uint8_t>& codes, int missing,
                          const Vec<double>& shift, const Vec<double>& mult, const Vec<double>& rowf);

// G := Z Z' for the n x m matrix Z; prints "MMP - OPTML" and the CPU time.
// Threaded build: G := Z Z' + G by one dgemm (G n x n; an unsized G is
// taken as zero), with the report line "    Dgemm MKL #threads= ", the BLAS
// library's maximum and the OpenMP team size (5 columns each),
// " Elapsed omp_get_time: " and the wall-clock seconds (F10.4).
void mmp(Mat<double>& g, const Mat<double>& z);
#ifdef SDIST_MYMKL
// Threaded build: G := M' M + G for the k x n matrix M (the genotypes of
// one animal in each column, as m holds real values) by one dgemm, with the
// report line of mmp.
void mmp_columns(Mat<double>& g, const Mat<double>& m);
#endif
// As mmp, without the time line.
void mmpoptml(Mat<double>& g, const Mat<double>& z);
// G := Z Z' by plain loops; prints "MMP - OPTMLP".
void mmpoptmlp(Mat<double>& g, const Mat<double>& z);
// G := Z diag(w) Z' (any sign of w); prints nothing.
void mmpleutenegger(Mat<double>& g, const Mat<double>& z, const Vec<double>& w);
// C := A B (A m x k, B k x n).
void mymatmulsubr8(i64 m, i64 n, i64 k, const double* a, const double* b, double* c);
Mat<double> mymatmulmmr8(const Mat<double>& a, const Mat<double>& b);
Vec<double> mymatmulmvr8(const Mat<double>& a, const Vec<double>& x);
Vec<double> mymatmulvmr8(const Vec<double>& x, const Mat<double>& a);

// y := A x (A n x n). Each kernel prints " Matmul Elapsed time: " with the
// CPU seconds of the product on its first 51 calls, unless a call with
// flag 0 has silenced it for good (mymatmultest ignores flag). nthr is not
// used.
// Threaded build (all but mymatmultest): dgemv, dsymv (upper triangle),
// dgemm and dsymm with one column; the first call sets the BLAS and the
// OpenMP thread counts to nthr (-1: the BLAS library's maximum) for the
// rest of the run, and the report line names the kernel ("Dgemv MKL" ...),
// the threads recorded then and the wall-clock seconds, with the same rule
// of 51 calls and of flag 0.
void mymult(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int flag);
void mymultsymm(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int flag);
void mymult_mv(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int flag);
void mymultsymm_mv(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int flag);
void mymatmultest(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int nthr, int flag);

}  // namespace genomic
