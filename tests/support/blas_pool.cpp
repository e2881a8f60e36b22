// Test helpers for the floating-point control in the BLAS library's own
// threads.
#include "blas_pool.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "dense/denseop_blas.h"

namespace testsupport {

namespace {

std::vector<double> product(int m, int n, int k, double a_value) {
  const std::vector<double> a(static_cast<std::size_t>(m) * static_cast<std::size_t>(k), a_value);
  const std::vector<double> b(static_cast<std::size_t>(k) * static_cast<std::size_t>(n), 1.0);
  std::vector<double> c(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), -1.0);
  denseop::blas::gemm("N", "N", m, n, k, 1.0, a.data(), m, b.data(), k, 0.0, c.data(), m);
  return c;
}

}  // namespace

std::int64_t nonzero_in_subnormal_product(int m, int n, int k) {
  const std::vector<double> c = product(m, n, k, 1e-310);
  return std::count_if(c.begin(), c.end(), [](double v) { return v != 0; });
}

double uniform_value_of_product(int m, int n, int k) {
  const std::vector<double> c = product(m, n, k, 0.5);
  const bool uniform = std::all_of(c.begin(), c.end(), [&](double v) { return v == c.front(); });
  return uniform ? c.front() : -1;
}

int process_threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}

void clear_fp_mode() {
#if defined(__x86_64__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_OFF);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_OFF);
#endif
}

bool fp_mode_set() {
#if defined(__x86_64__)
  return _MM_GET_FLUSH_ZERO_MODE() == _MM_FLUSH_ZERO_ON && _MM_GET_DENORMALS_ZERO_MODE() == _MM_DENORMALS_ZERO_ON;
#else
  return false;
#endif
}

}  // namespace testsupport
