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
// team of the program.
#pragma once

#include <cstdint>

#include "frame/memory.h"
#include "frame/runtime.h"
#include "frame/threads.h"

namespace blasthreads {

// Sets the number of threads the library uses from its next call on. The
// library keeps the workers of a larger count when the count is lowered
// (idle, each with its work buffer) and takes them again when it is
// raised; a value above the threads it has (its live workers and the
// calling thread) is cut to those and the threads the system lets the
// process start and that fit in the memory left, each with a work buffer
// (threads::spare_threads): so a count lowered and raised again under a
// limit comes back to what it was. Any other value goes on unchanged:
// OpenBLAS takes a value below 1 as the largest count set so far (1 until
// a larger one was set) and cuts a value above its compiled limit (64) to
// that limit.
void set_num_threads(int n);

// What a thread whose tasks call the library takes beside its stack, for
// the fitting of threads to the memory limits (frame/threads): its work
// buffer; and what the library holds and owes for its live workers and its
// callers. The `calls` of the teams whose tasks call it.
threads::Charge* calls();

// What the library gives back where a request of the program is refused
// (its free work buffers, else its idle pool of workers), as the allocation
// path asks it (frame/memory).
memory::Holder& room();

// The layer registers its charge with the fitting of threads and its
// holder with the allocation path as it is first used: a call of the
// library (InCall), a buffer it takes, a count set, its charge named. A
// program that links the library and has not used it holds nothing of it.

// A team of threads whose tasks call the library, fitted on the calling
// thread while the object lives (the tiled products and flows). Under a
// control group's limit a thread of the team is charged what the team's
// own calls touch of its work buffer: the pages of the buffer that its
// first call on the calling thread gave back (a buffer keeps the pages of
// earlier calls: at least what this call touched), the whole buffer until
// then. So a team runs its first part on the calling thread alone, until
// measured(): one measured call does not decide the charge of later teams
// of larger calls. Without such a limit measured() at once.
class Team {
 public:
  Team();
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  bool measured() const noexcept;
  // For the layer: the team this one is inside of on its thread, and the
  // bytes its first call touched (-1: not yet measured).
  Team* const outer;
  std::int64_t touched = -1;
};

// The library's live workers (idle ones included), and the work buffers
// mapped for it now.
int workers();
int mapped();

// The number of threads the library's calls may use: the count set (under
// a memory limit each call may run on fewer, fit_call).
int max_threads();

// Fits the library's threads to the room now, before a call that may run
// on more than one (the threaded build's genomic kernels call it; with a
// count of one it does nothing). The library's workers took their buffers
// from the room there was when they started, before the run's data grew;
// the calling thread maps one in the call where none is free, as it does on
// one thread. Under a memory limit: where that buffer no longer fits beside
// the idle workers' buffers and stacks, the workers are ended (as where a
// request of the program is refused) and the call runs on the calling
// thread, as a run on one processor does; else the call gets, up to the
// count set and the workers the library has, those that hold a buffer,
// take a free one, or whose buffer, mapped here, fits now with a quarter of
// each limit left free. A call not fitted so uses only the workers that
// hold a buffer or may take a free one (the count is held to those as
// buffers are given back). Without a limit, the count set.
void fit_call();

// The same for the library's BLAS routines.
int blas_domain_max_threads();

// A call of the library under way on this thread, counted while the object
// lives (each routine of denseop::blas makes one, around the library's
// call alone). The library's pool of workers is ended where a request for
// memory is refused only while no call is under way on another thread: a
// threaded call that takes no work buffer (a small dgemv keeps its buffer
// on its stack) is not seen among the buffers in use, and its caller would
// wait for ever on workers ended under it. The calls of the refused thread
// itself are not waited for: its request is made between the library's
// calls. A call that starts while the pool is being ended waits for it.
class InCall {
 public:
  InCall();
  ~InCall();
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
};
// The calls under way now (InCall).
int calls_under_way();

// Sets the floating-point control of the calling thread (runtime::set_fp_mode)
// and starts the library's pool of worker threads again from
// it, with the same number of threads, so that every worker computes with
// the program's control (a thread inherits the control of the thread that
// creates it): workers started from a thread with another control would
// compute their part of a product differently. The program links the
// library so that it starts no worker when it is loaded (see below); the
// workers a larger count adds later are started from the thread that sets
// the count. Call it on the main thread while no other thread uses the
// library.
void restart_pool();

// The library's number of threads as the user asks for it: the first of
// OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS and OMP_NUM_THREADS that holds a
// number above 0, as the library read them when it was loaded, else the
// processors the library finds; no more than those processors (the
// library's own rule).
int requested_threads();

// How the programs link the library (every form: a private copy of the
// static archive of Debian's pthread OpenBLAS whose own calls reach hooks
// in this layer; see CMakeLists.txt), and only a program that calls a BLAS
// routine links it:
// - the library reads a thread count of 1 when it is loaded, whatever the
//   environment says, so it starts no pool of threads before main (a pool
//   of one thread per processor, each with its work buffer, did not fit
//   under small limits). The environment is left as the user had it, so
//   the programs a run starts see the user's OPENBLAS_NUM_THREADS.
// - the library's work buffers (calls()->each() bytes each) are mapped
//   here: a thread that calls the library takes a free one or maps one, and
//   the buffers free when a thread ends are unmapped but one, so that a
//   team of threads gives its buffers back as it ends (frame/threads, the
//   fitting of threads to the memory limits). A buffer the system refuses,
//   and any other request of the library for memory that it refuses (its
//   malloc: LAPACK's work arrays, the tables of its threads, taken on the
//   frame's allocation path without room made, so that a control group
//   that cannot hold it refuses it too), stops the program at once, from
//   whatever thread, with the lines
//     " out of memory: a work buffer of the BLAS library (128.0 MiB)"
//     " the address-space limit (ulimit -v 60000 kB) was reached: the run holds 33476 kB and needs more than 164548 kB"
//   (the limit named and worded as every refusal names it, frame/limits;
//   without a limit in force, the system's reason), in the threaded build
//   followed by the advice to lower OPENBLAS_NUM_THREADS; the temporaries
//   of the output files are removed as a stopping signal removes them
//   (signals::stop_process), status 1. Beside these the library takes
//   memory on the stacks of the threads that call it and on those of its
//   own workers, which the C library gives its default size (no more than
//   the program's threads take: threads::thread_stack_bytes).

// The start-up call of the library (restart_pool, then the library's
// threads), defined where the program links the library (blasthreads.cpp)
// and reached through a weak reference: null in a program that does not,
// so that a program that calls no BLAS routine does not link the library
// for it.
extern "C" void sdist_blas_layer_start(int threaded) __attribute__((weak));

// The call each program makes first in its body (program::run):
// when the program links the library (sdist_blas_layer_start is then there),
// restart_pool (a program has no worker yet: it sets the
// floating-point control of the calling thread; a test may have started
// workers), then, in the default build, one thread for the library: the
// default build runs its parallel work on threads of its own, each calling
// the library single-threaded, so that its results do not depend on the
// number of processors. The threaded build (SDIST_MYMKL) gives the library
// the threads the user asks for (requested_threads), as many as fit
// (set_num_threads), or those the option "nthreads" sets later. A program
// that calls no BLAS routine does nothing here. Inline so that each unit
// takes the form it is compiled for (the library's units are shared by
// both forms); the two forms have distinct names.
#ifdef SDIST_MYMKL
inline namespace threaded_form {
#else
inline namespace default_form {
#endif
inline void start_program() {
  if (sdist_blas_layer_start == nullptr) return;
#ifdef SDIST_MYMKL
  sdist_blas_layer_start(1);
#else
  sdist_blas_layer_start(0);
#endif
}
}  // namespace threaded_form / default_form

}  // namespace blasthreads
