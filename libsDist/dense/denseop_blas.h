// The Fortran BLAS/LAPACK routines the suite calls, with the hidden lengths
// of their character arguments, and the one checked narrowing of 64-bit
// sizes to the library's 32-bit integers. Every caller (the dense algebra,
// the iterative solvers, tests and benchmarks) declares them here only,
// and the suite's own code calls each through its routine below, which
// counts the call while the library runs it (blasthreads::InCall) and
// makes every work array it needs before that.
#pragma once

#include <climits>
#include <cstddef>
#include <vector>

#include "frame/matrix.h"
#include "dense/blasthreads.h"
#include "frame/runtime.h"

extern "C" {
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t, std::size_t);
void ssyrk_(const char* uplo, const char* trans, const int* n, const int* k, const float* alpha,
            const float* a, const int* lda, const float* beta, float* c, const int* ldc,
            std::size_t, std::size_t);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void strsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const float* alpha, const float* a, const int* lda, float* b,
            const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
            const float* beta, float* c, const int* ldc, std::size_t, std::size_t);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, std::size_t, std::size_t);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void spotri_(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy,
            std::size_t);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t, std::size_t);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);
void dgecon_(const char* norm, const int* n, const double* a, const int* lda, const double* anorm, double* rcond,
             double* work, int* iwork, int* info, std::size_t);
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda, double* work,
               std::size_t);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info, std::size_t);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info,
             std::size_t, std::size_t);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, std::size_t);
void dpptri_(const char* uplo, const int* n, double* ap, int* info, std::size_t);
}

namespace denseop::blas {

// Sizes handed to BLAS/LAPACK, which count in 32-bit integers.
inline int to_int(i64 v) {
  if (v < 0 || v > INT_MAX) runtime::stop("DENSEOP: size", v, "beyond the range of BLAS/LAPACK");
  return static_cast<int>(v);
}

inline void syrk(const char* uplo, const char* trans, int n, int k, double alpha, const double* a,
                 int lda, double beta, double* c, int ldc) {
  const blasthreads::InCall in_call;
  dsyrk_(uplo, trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}
inline void syrk(const char* uplo, const char* trans, int n, int k, float alpha, const float* a,
                 int lda, float beta, float* c, int ldc) {
  const blasthreads::InCall in_call;
  ssyrk_(uplo, trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}
inline void trsm(const char* side, const char* uplo, const char* transa, const char* diag, int m,
                 int n, double alpha, const double* a, int lda, double* b, int ldb) {
  const blasthreads::InCall in_call;
  dtrsm_(side, uplo, transa, diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
inline void trsm(const char* side, const char* uplo, const char* transa, const char* diag, int m,
                 int n, float alpha, const float* a, int lda, float* b, int ldb) {
  const blasthreads::InCall in_call;
  strsm_(side, uplo, transa, diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
// B := alpha op(A) B (side "L") or alpha B op(A) ("R"), A triangular.
inline void trmm(const char* side, const char* uplo, const char* transa, const char* diag, int m,
                 int n, double alpha, const double* a, int lda, double* b, int ldb) {
  const blasthreads::InCall in_call;
  dtrmm_(side, uplo, transa, diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
inline void gemm(const char* transa, const char* transb, int m, int n, int k, double alpha,
                 const double* a, int lda, const double* b, int ldb, double beta, double* c,
                 int ldc) {
  const blasthreads::InCall in_call;
  dgemm_(transa, transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemm(const char* transa, const char* transb, int m, int n, int k, float alpha,
                 const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  const blasthreads::InCall in_call;
  sgemm_(transa, transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
// C := alpha A B + beta C (side "L") or alpha B A + beta C (side "R"), A
// symmetric, the triangle uplo read.
inline void symm(const char* side, const char* uplo, int m, int n, double alpha, const double* a,
                 int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  const blasthreads::InCall in_call;
  dsymm_(side, uplo, &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
// y := alpha A x + beta y, A symmetric (the triangle uplo is read).
inline void symv(const char* uplo, int n, double alpha, const double* a, int lda, const double* x,
                 double beta, double* y) {
  const blasthreads::InCall in_call;
  const int one = 1;
  dsymv_(uplo, &n, &alpha, a, &lda, x, &one, &beta, y, &one, 1);
}
// y := alpha op(A) x + beta y, A of m rows and n columns.
inline void gemv(const char* trans, int m, int n, double alpha, const double* a, int lda,
                 const double* x, double beta, double* y) {
  const blasthreads::InCall in_call;
  const int one = 1;
  dgemv_(trans, &m, &n, &alpha, a, &lda, x, &one, &beta, y, &one, 1);
}
inline int potrf(const char* uplo, int n, double* a, int lda) {
  const blasthreads::InCall in_call;
  int info = 0;
  dpotrf_(uplo, &n, a, &lda, &info, 1);
  return info;
}
inline int potri(const char* uplo, int n, double* a, int lda) {
  const blasthreads::InCall in_call;
  int info = 0;
  dpotri_(uplo, &n, a, &lda, &info, 1);
  return info;
}
inline int potri(const char* uplo, int n, float* a, int lda) {
  const blasthreads::InCall in_call;
  int info = 0;
  spotri_(uplo, &n, a, &lda, &info, 1);
  return info;
}
// Inverse of a triangular matrix in place; info > 0: a zero diagonal.
inline int trtri(const char* uplo, const char* diag, int n, double* a, int lda) {
  const blasthreads::InCall in_call;
  int info = 0;
  dtrtri_(uplo, diag, &n, a, &lda, &info, 1, 1);
  return info;
}
// L' L (uplo "L") or U U' ("U") in place of the triangle.
inline int lauum(const char* uplo, int n, double* a, int lda) {
  const blasthreads::InCall in_call;
  int info = 0;
  dlauum_(uplo, &n, a, &lda, &info, 1);
  return info;
}
inline int getrf(int m, int n, double* a, int lda, int* ipiv) {
  const blasthreads::InCall in_call;
  int info = 0;
  dgetrf_(&m, &n, a, &lda, ipiv, &info);
  return info;
}
// Solves op(A) X = B with the factors and pivots of getrf; B is replaced by X.
inline int getrs(const char* trans, int n, int nrhs, const double* a, int lda, const int* ipiv, double* b,
                 int ldb) {
  const blasthreads::InCall in_call;
  int info = 0;
  dgetrs_(trans, &n, &nrhs, a, &lda, ipiv, b, &ldb, &info, 1);
  return info;
}
// The largest column sum of |a(i, j)| (the 1-norm) of an m x n matrix.
inline double norm1(int m, int n, const double* a, int lda) {
  const blasthreads::InCall in_call;
  return dlange_("1", &m, &n, a, &lda, nullptr, 1);
}
// LAPACK's estimate of the reciprocal condition number in the 1-norm,
// 1 / (norm1(A) norm1(A^-1)), from the factors of getrf and norm1 of A.
inline int gecon1(int n, const double* a, int lda, double anorm, double& rcond) {
  // The work arrays made before the call is counted: a request refused
  // here waits for the calls of other threads, not for this one.
  std::vector<double> work(4 * static_cast<std::size_t>(n > 0 ? n : 1));
  std::vector<int> iwork(static_cast<std::size_t>(n > 0 ? n : 1));
  const blasthreads::InCall in_call;
  int info = 0;
  dgecon_("1", &n, a, &lda, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
  return info;
}
// Solves A X = B (A n x n, B n x nrhs, both in place) by LU with partial
// pivoting; ipiv receives the n pivots. info > 0: U(info, info) is exactly
// zero.
inline int gesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb) {
  const blasthreads::InCall in_call;
  int info = 0;
  dgesv_(&n, &nrhs, a, &lda, ipiv, b, &ldb, &info);
  return info;
}
// The eigenvalues (ascending, into w) and, for jobz "V", the eigenvectors
// (into a) of the symmetric matrix in the triangle uplo of a; lwork -1:
// the optimal work length goes to work[0].
inline int syev(const char* jobz, const char* uplo, int n, double* a, int lda, double* w, double* work, int lwork) {
  const blasthreads::InCall in_call;
  int info = 0;
  dsyev_(jobz, uplo, &n, a, &lda, w, work, &lwork, &info, 1, 1);
  return info;
}
// lwork -1: the optimal work length goes to work[0].
inline int getri(int n, double* a, int lda, const int* ipiv, double* work, int lwork) {
  const blasthreads::InCall in_call;
  int info = 0;
  dgetri_(&n, a, &lda, ipiv, work, &lwork, &info);
  return info;
}
inline int pptrf(const char* uplo, int n, double* ap) {
  const blasthreads::InCall in_call;
  int info = 0;
  dpptrf_(uplo, &n, ap, &info, 1);
  return info;
}
inline int pptri(const char* uplo, int n, double* ap) {
  const blasthreads::InCall in_call;
  int info = 0;
  dpptri_(uplo, &n, ap, &info, 1);
  return info;
}

}  // namespace denseop::blas
