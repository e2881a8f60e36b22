// Thread controls of the threaded BLAS/LAPACK library over OpenBLAS.
#include "dense/blasthreads.h"

#include "frame/runtime.h"

// OpenBLAS's own thread calls (declared here; its headers are not needed).
// Weak: a program linked with another BLAS library (the reference BLAS, or
// OpenBLAS's serial variant, which has no thread pool) finds them null.
extern "C" {
__attribute__((weak)) void openblas_set_num_threads(int num_threads);
__attribute__((weak)) int openblas_get_num_threads(void);
// The pthread variant's pool: ended (every worker joined), then started
// again from the calling thread with the library's count of threads.
__attribute__((weak)) int blas_thread_shutdown_(void);
__attribute__((weak)) int blas_thread_init(void);
}

namespace blasthreads {

void set_num_threads(int n) {
  if (!openblas_set_num_threads) return;
  // OpenBLAS starts the workers a larger count needs without looking
  // whether they started, and a worker that did not leaves its share of
  // every later call undone: the program would wait for ever. So a count
  // above the present one (the library's workers and the calling thread)
  // is cut to the threads the system lets the process start.
  const int now = max_threads();
  if (n > now) n = now + runtime::spare_threads(n - now);
  openblas_set_num_threads(n);
}

int max_threads() { return openblas_get_num_threads ? openblas_get_num_threads() : 1; }

// OpenBLAS has no per-domain setting: its BLAS routines run with the one
// thread count of the library.
int blas_domain_max_threads() { return max_threads(); }

void restart_pool() {
  runtime::set_fp_mode();
  // Once shut down, the pool is not started again by the next call that
  // wants threads (that call runs on the calling thread alone) but by
  // blas_thread_init, or by a change of the thread count.
  if (blas_thread_shutdown_ && blas_thread_init) {
    blas_thread_shutdown_();
    blas_thread_init();
  }
}

}  // namespace blasthreads
