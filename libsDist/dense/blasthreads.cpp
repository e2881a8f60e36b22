// Thread controls of the threaded BLAS/LAPACK library over OpenBLAS.
#include "dense/blasthreads.h"

// OpenBLAS's own thread calls (declared here; its headers are not needed).
extern "C" {
void openblas_set_num_threads(int num_threads);
int openblas_get_num_threads(void);
}

namespace blasthreads {

void set_num_threads(int n) { openblas_set_num_threads(n); }

int max_threads() { return openblas_get_num_threads(); }

// OpenBLAS has no per-domain setting: its BLAS routines run with the one
// thread count of the library.
int blas_domain_max_threads() { return openblas_get_num_threads(); }

}  // namespace blasthreads
