// Thread controls of the threaded BLAS/LAPACK library behind the threaded
// build of the genomic kernels: set the library's number of threads, and
// query the most threads it will use, overall and for its BLAS routines;
// and the start-up call of every program, which gives the library's own
// threads the floating-point control of the program.
//
// Our own layer over OpenBLAS (Debian's libopenblas). This library keeps one
// thread setting for all its routines, so the BLAS-domain query and the
// overall query give the same number. Debian's default OpenBLAS is its
// pthread variant, whose thread pool is its own, separate from the OpenMP
// team of the program. With a BLAS library that has none of these calls
// (one thread), setting does nothing and the queries give 1.
#pragma once

namespace blasthreads {

// Sets the number of threads the library uses from its next call on. A
// value above the present count is cut to the threads the system lets the
// process start (runtime::spare_threads); any other value goes on
// unchanged: OpenBLAS takes a value below 1 as its start-up count and cuts
// a value above its compiled limit to that limit.
void set_num_threads(int n);

// The number of threads the library's next call may use.
int max_threads();

// The same for the library's BLAS routines.
int blas_domain_max_threads();

// Sets the floating-point control of the calling thread (runtime::
// set_fp_mode) and starts the library's thread pool again from it.
// OpenBLAS starts its pool when it is loaded, before main, so its workers
// would keep the default control (subnormal numbers kept) while the main
// thread flushes them to zero: the part of a product that a worker computes
// would differ from the part computed on the main thread. A thread inherits
// the control of the thread that creates it, so the new pool has the
// program's. The pool keeps its number of threads. Call it on the main
// thread before any other thread uses the library.
void restart_pool();

// In the default build, under an address-space limit (`ulimit -v`), a
// program whose OpenBLAS started its pool of threads when it was loaded
// starts again at once (the same process, arguments and standard input,
// nothing read or written yet) with OPENBLAS_NUM_THREADS=1, so that the
// library starts no pool. OpenBLAS retries the work buffer of a call
// without end when the system refuses it: with a pool of one thread per
// processor its buffers may not fit under the limit, and the first call
// of the library would wait for ever. The default build never gives the
// library more than one thread, so the results are the same. Does nothing
// in the threaded build, without a limit, with the variable at 1 already,
// with a library that has no pool, or when the program cannot be started
// again (it then goes on as it is).
void one_thread_at_load();

// The call each program makes first in its body (runtime::run_program):
// in the default build one_thread_at_load, then restart_pool; then, in the
// default build, one thread for the library. The
// default build runs its parallel work on threads of its own, each calling
// the library single-threaded, so that its results do not depend on the
// number of processors; the threaded build (SDIST_MYMKL) keeps the
// library's count, or the one the option "nthreads" sets. Inline so that
// each unit takes the form it is compiled for (the library's units are
// shared by both forms); the two forms have distinct names.
#ifdef SDIST_MYMKL
inline namespace threaded_form {
#else
inline namespace default_form {
#endif
inline void start_program() {
#ifndef SDIST_MYMKL
  one_thread_at_load();
#endif
  restart_pool();
#ifndef SDIST_MYMKL
  set_num_threads(1);
#endif
}
}  // namespace threaded_form / default_form

}  // namespace blasthreads
