// Thread controls of the threaded BLAS/LAPACK library behind the threaded
// build of the genomic kernels: set the library's number of threads, and
// query the most threads it will use, overall and for its BLAS routines.
//
// Our own layer over OpenBLAS (Debian's libopenblas). This library keeps one
// thread setting for all its routines, so the BLAS-domain query and the
// overall query give the same number. Debian's default OpenBLAS is its
// pthread variant, whose thread pool is its own, separate from the OpenMP
// team of the program.
#pragma once

namespace blasthreads {

// Sets the number of threads the library uses from its next call on. The
// value goes on unchanged; OpenBLAS takes a value below 1 as its start-up
// count and cuts a value above its compiled limit to that limit.
void set_num_threads(int n);

// The number of threads the library's next call may use.
int max_threads();

// The same for the library's BLAS routines.
int blas_domain_max_threads();

}  // namespace blasthreads
