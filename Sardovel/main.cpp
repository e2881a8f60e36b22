// Sardovel: genomic preprocessor.
//
// Files are opened, finished and closed on the main thread, but their
// bytes do not all pass through it: a genotype file of records of one
// length is read by several threads at once, each its own records; the
// text of the A- and H-inverse files is formatted on threads while the
// main thread writes the round before; the binary GimA22i file is written
// behind, on a thread of its own, while the H-inverse is built (the main
// thread waits for it before it writes "Hinv.txt"); and a large result file
// goes on past the page cache in blocks written by a thread of its own.
// Every one of these threads is started by the run-time frame, with the
// floating-point control of the main thread.
//
// The threaded build (SDIST_MYMKL) runs inside GCC's OpenMP runtime, which
// starts by itself at the first parallel region (after run_program has set
// the floating-point control, so its threads inherit it) and ends with the
// process; the C and C++ streams are already safe for threads. OpenBLAS
// starts no thread before main; start_program gives it the threads the
// user asks for, from the main thread.
#include "dense/blasthreads.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "sardovel.h"

int main() {
  return program::run([] {
    blasthreads::start_program();
    Sardovel::run();
  });
}
