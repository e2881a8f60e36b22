// Test helpers for the floating-point control in the BLAS library's own
// threads.
#pragma once

#include <cstdint>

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

}  // namespace testsupport
