// Thread controls of the threaded BLAS/LAPACK library over OpenBLAS, and
// the program's wraps of the library's thread count at load and of its
// work buffers (the linker's --wrap options: CMakeLists.txt).
#include "dense/blasthreads.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/runtime.h"
#include "frame/signals.h"

extern "C" {
// OpenBLAS's own calls (declared here; its headers are not needed).
void openblas_set_num_threads(int num_threads);
int openblas_get_num_threads(void);
// The pthread variant's pool: ended (every worker joined), then started
// again from the calling thread with the library's count of threads.
int blas_thread_shutdown_(void);
int blas_thread_init(void);
// The processors the library finds, and the counts it read from
// GOTO_NUM_THREADS and OMP_NUM_THREADS when it was loaded (0: none).
int get_num_procs(void);
int openblas_goto_num_threads_env(void);
int openblas_omp_num_threads_env(void);
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);

// The wrapped functions, as the linker names them: __real_X is the
// library's X; the library's calls of X reach __wrap_X.
int __real_openblas_num_threads_env(void);
void* __real_blas_memory_alloc(int procpos);
void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int __wrap_openblas_num_threads_env(void);
void* __wrap_blas_memory_alloc(int procpos);
void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
}

namespace {

// Calls of the library's buffer allocator under way on this thread.
constinit thread_local int in_buffer_alloc = 0;

long long kib(std::int64_t bytes) { return static_cast<long long>((bytes + 1023) / 1024); }

// The library's buffer of `length` bytes refused (errno err): the line that
// names the limit and the room, and the end of the process. Called inside
// the library (its locks held, on any thread): nothing is allocated here
// and no lock of ours is taken.
[[noreturn]] void buffer_refused(std::size_t length, int err) {
  char text[512];  // on this thread's stack: two threads refused at once write their own
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(length) / 1048576.0);
  runtime::Usage now;
  const bool known = runtime::process_usage(now);
  const auto len = static_cast<std::int64_t>(length);
  struct rlimit as {}, data {};
  const bool as_set = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  const bool data_set = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  const auto over = [&](const struct rlimit& l, std::int64_t used) {
    return static_cast<std::int64_t>(std::min<rlim_t>(l.rlim_cur, INT64_MAX)) < used + len;
  };
  int n = 0;
  const char* which = nullptr;
  const char* flag = nullptr;
  std::int64_t limit = 0, needed = 0;
  if (known && as_set && (over(as, now.size) || !data_set || !over(data, now.data))) {
    which = "address-space", flag = "-v", limit = static_cast<std::int64_t>(std::min<rlim_t>(as.rlim_cur, INT64_MAX));
    needed = now.size + len;
  } else if (known && data_set) {
    which = "data", flag = "-d", limit = static_cast<std::int64_t>(std::min<rlim_t>(data.rlim_cur, INT64_MAX));
    needed = now.data + len;
  }
  if (which)
    n = std::snprintf(text, sizeof text,
                      " out of memory: the %s limit (ulimit %s %lld kB) leaves no room for a work buffer of the "
                      "BLAS library (%s); the run needs more than %lld kB\n",
                      which, flag, static_cast<long long>(limit / 1024), size, kib(needed));
  else
    n = std::snprintf(text, sizeof text, " out of memory: the system refused a work buffer of the BLAS library (%s): %s\n",
                      size, std::strerror(err));
  const int threads = openblas_get_num_threads();
  if (n > 0 && static_cast<std::size_t>(n) < sizeof text && threads > 1)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                  " The BLAS library runs on %d threads, each with a buffer: a lower OPENBLAS_NUM_THREADS needs "
                  "less room\n",
                  threads);
  signals::stop_process(text, 1);
}

// One product large enough that the library takes its work buffer for it
// (smaller ones may be computed without one), on the calling thread.
void map_a_buffer() {
  static double a[256 * 256], c[256 * 256];
  const int n = 256;
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &n, &n, &one, a, &n, a, &n, &zero, c, &n);
}

const bool probe_registered = [] {
  runtime::state().library_probe = &map_a_buffer;
  return true;
}();

}  // namespace

extern "C" {

// The library's thread count at load: 1, so that no pool starts before
// main. It reads the count once, when it is loaded.
int __wrap_openblas_num_threads_env(void) { return 1; }

void* __wrap_blas_memory_alloc(int procpos) {
  ++in_buffer_alloc;
  void* p = __real_blas_memory_alloc(procpos);
  --in_buffer_alloc;
  return p;
}

void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = __real_mmap(addr, length, prot, flags, fd, offset);
  if (in_buffer_alloc > 0) {
    if (p == MAP_FAILED) buffer_refused(length, errno);
    runtime::note_library_buffer(static_cast<std::int64_t>(length));
  }
  return p;
}

}  // extern "C"

namespace blasthreads {

void set_num_threads(int n) {
  // OpenBLAS starts the workers a larger count needs without looking
  // whether they started, and a worker that did not leaves its share of
  // every later call undone: the program would wait for ever. So a count
  // above the present one (the library's workers and the calling thread)
  // is cut to the threads the system lets the process start, and that fit
  // in the memory left.
  const int now = max_threads();
  if (n > now) n = now + runtime::spare_threads(n - now);
  openblas_set_num_threads(n);
  runtime::note_library_workers(max_threads() - 1);
}

int max_threads() { return openblas_get_num_threads(); }

// OpenBLAS has no per-domain setting: its BLAS routines run with the one
// thread count of the library.
int blas_domain_max_threads() { return max_threads(); }

int requested_threads() {
  int n = __real_openblas_num_threads_env();
  if (n <= 0) n = openblas_goto_num_threads_env();
  if (n <= 0) n = openblas_omp_num_threads_env();
  const int procs = std::max(get_num_procs(), 1);
  return n <= 0 || n > procs ? procs : n;
}

void restart_pool() {
  runtime::set_fp_mode();
  // Once shut down, the pool is not started again by the next call that
  // wants threads (that call runs on the calling thread alone) but by
  // blas_thread_init, or by a change of the thread count.
  blas_thread_shutdown_();
  blas_thread_init();
}

}  // namespace blasthreads
