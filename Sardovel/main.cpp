// Sardovel: genomic preprocessor.
//
// The threaded build (SDIST_MYMKL) runs inside GCC's OpenMP runtime, which
// starts by itself at the first parallel region (after run_program has set
// the floating-point control, so its threads inherit it) and ends with the
// process; the C and C++ streams are already safe for threads, and the
// program reads and writes files on the main thread only. OpenBLAS's
// thread pool, started before main, is started again by start_program.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "sardovel.h"

int main() {
  return runtime::run_program([] {
    blasthreads::start_program();
    Sardovel::run();
  });
}
