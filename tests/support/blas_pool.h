// Test helpers for the BLAS library's own threads: the floating-point
// control in them, and what a program shows of its threads as it starts.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// The number of elements that are not zero in C = A B (m x n, inner
// dimension k), one dgemm of the BLAS library, with A all 1e-310 (a
// subnormal number) and B all ones. On a thread that reads subnormal
// inputs as zero, or flushes subnormal products to zero, the elements it
// computes are 0; elsewhere they are k * 1e-310.
std::int64_t nonzero_in_subnormal_product(int m, int n, int k);

// The value of every element of the same product with A all 0.5: k / 2.
// -1 when some element differs.
double uniform_value_of_product(int m, int n, int k);

// The threads of the process (the entries of /proc/self/task).
int process_threads();

// The default floating-point control on the calling thread (subnormal
// numbers kept), as before set_fp_mode.
void clear_fp_mode();

// Whether flush-to-zero and denormals-are-zero are both on for the calling
// thread (false where the processor has neither).
bool fp_mode_set();

// What a program shows of itself as it writes its first bytes: its threads,
// its address space (VmSize, bytes; once both hold still while the first
// write waits) and the value of OPENBLAS_NUM_THREADS in its environment
// ("-" unset). threads is -1 when the program did not
// come to write within 20 seconds.
struct Seen {
  int threads = -1;
  std::int64_t address_space = -1;
  std::string blas_threads;
};

// Starts the program with its standard output a pipe filled up beforehand,
// so that its first write waits (after the libraries were loaded and main
// was reached), reads what it shows while it waits, and kills it. The
// child sets OPENBLAS_NUM_THREADS to `blas` (nullptr: unset), when as_kib >
// 0 an address-space limit of as_kib kB, and when all_processors is set
// the affinity of every processor that is online.
Seen seen_at_first_write(const std::string& program, const char* blas, long as_kib, bool all_processors = false);

}  // namespace testsupport
