// Thread controls of the threaded BLAS/LAPACK library over OpenBLAS.
#include "dense/blasthreads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

void one_thread_at_load() {
  if (!blas_thread_init) return;  // no pool in this library
  const char* set = std::getenv("OPENBLAS_NUM_THREADS");
  if (set && std::strcmp(set, "1") == 0) return;
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return;
  if (max_threads() <= 1) return;  // a pool of no worker
  // The arguments as the program was started with them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return;
  std::vector<std::string> args;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = line.find('\0', at);
    args.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) return;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::setenv("OPENBLAS_NUM_THREADS", "1", 1) != 0) return;
  std::fflush(stdout);
  ::execv("/proc/self/exe", argv.data());
  // Not started again: the pool stays as it is.
  if (set)
    ::setenv("OPENBLAS_NUM_THREADS", set, 1);
  else
    ::unsetenv("OPENBLAS_NUM_THREADS");
}

}  // namespace blasthreads
