// Thread controls of the threaded BLAS/LAPACK library over OpenBLAS, and the
// hooks that the library's own calls reach in the program's private copy of
// its archive (CMakeLists.txt): its work buffers, its other requests for
// memory and its thread count at load. This unit is a member of that copy,
// linked with the library or not at all.
#include "dense/blasthreads.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
// OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS and OMP_NUM_THREADS when it was
// loaded (0: none).
int get_num_procs(void);
int openblas_num_threads_env(void);
int openblas_goto_num_threads_env(void);
int openblas_omp_num_threads_env(void);

// The hooks, under the names the copy of the archive gives the library's
// calls: its callers' blas_memory_alloc and blas_memory_free, every
// member's malloc, and memory.o's mmap and openblas_num_threads_env.
void* sdist_blas_buffer_take(int procpos);
void sdist_blas_buffer_give(void* buffer);
void* sdist_blas_malloc(size_t bytes);
void* sdist_blas_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int sdist_blas_threads_at_load(void);
}

namespace {

// The size of a work buffer, as the library's own allocator maps it (read
// from the archive by configure: cmake/openblas_buffer.cpp).
constexpr std::size_t buffer_bytes = SDIST_BLAS_BUFFER_BYTES;

constexpr const char* work_buffer = "a work buffer of the BLAS library";

long long kib(std::int64_t bytes) { return static_cast<long long>((bytes + 1023) / 1024); }

// A request of the library for `length` bytes refused (errno err): `what`
// is "a work buffer of the BLAS library" or "memory that the BLAS library
// asked for". The line that names the limit and the room, and the end of
// the process. Called inside the library (on any
// thread, its locks perhaps held): nothing is allocated here and no lock of
// ours is taken.
[[noreturn]] void refused(const char* what, std::size_t length, int err) {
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
                      " out of memory: the %s limit (ulimit %s %lld kB) leaves no room for %s (%s); the run needs "
                      "more than %lld kB\n",
                      which, flag, static_cast<long long>(limit / 1024), what, size, kib(needed));
  else
    n = std::snprintf(text, sizeof text, " out of memory: the system refused %s (%s): %s\n", what, size,
                      std::strerror(err));
  const int threads = openblas_get_num_threads();
  if (n > 0 && static_cast<std::size_t>(n) < sizeof text && threads > 1)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                  " The BLAS library runs on %d threads, each with a buffer: a lower OPENBLAS_NUM_THREADS needs "
                  "less room\n",
                  threads);
  signals::stop_process(text, 1);
}

// The work buffers mapped for the library: each thread that calls it takes
// a free one or maps one of its own, and gives it back when its call ends
// (the library's workers, procpos 2, hold theirs while they live). A thread
// that took one unmaps, as it ends, every free buffer but one, and that one
// too while another is in use: so a run holds one buffer between its
// teams, as a run on one thread does.
struct Pool {
  struct Entry {
    void* p;
    bool used;
  };
  static constexpr int most = 4096;
  std::mutex lock;
  Entry entries[most] = {};
  int count = 0;
};
constinit Pool pool;

void publish_count() { runtime::state().library_buffers.store(pool.count); }

// The free buffers handed back as a thread that took one ends.
void trim() {
  std::lock_guard<std::mutex> lock(pool.lock);
  int used = 0;
  for (int i = 0; i < pool.count; ++i) used += pool.entries[i].used;
  bool keep = used == 0;
  int kept = 0;
  for (int i = 0; i < pool.count; ++i) {
    const Pool::Entry e = pool.entries[i];
    if (!e.used && !keep) {
      ::munmap(e.p, buffer_bytes);
      continue;
    }
    if (!e.used) keep = false;
    pool.entries[kept++] = e;
  }
  pool.count = kept;
  publish_count();
}

struct Trim {
  ~Trim() { trim(); }
};

void* take() {
  {
    std::lock_guard<std::mutex> lock(pool.lock);
    for (int i = 0; i < pool.count; ++i) {
      Pool::Entry& e = pool.entries[i];
      if (!e.used) {
        e.used = true;
        return e.p;
      }
    }
  }
  void* p = ::mmap(nullptr, buffer_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) refused(work_buffer, buffer_bytes, errno);
  std::lock_guard<std::mutex> lock(pool.lock);
  if (pool.count == Pool::most) signals::stop_process(" internal error: more than 4096 work buffers of the BLAS library\n", 1);
  pool.entries[pool.count++] = {p, true};
  publish_count();
  return p;
}

void start_library(bool threaded) {
  blasthreads::restart_pool();
  blasthreads::set_num_threads(threaded ? blasthreads::requested_threads() : 1);
}

const bool registered = [] {
  runtime::State& s = runtime::state();
  s.library_buffer = static_cast<std::int64_t>(buffer_bytes);
  s.library_start = &start_library;
  return true;
}();

}  // namespace

extern "C" {

void* sdist_blas_buffer_take(int /*procpos*/) {
  static thread_local Trim trim_at_end;
  (void)&trim_at_end;
  return take();
}

void sdist_blas_buffer_give(void* buffer) {
  std::lock_guard<std::mutex> lock(pool.lock);
  for (int i = 0; i < pool.count; ++i) {
    Pool::Entry& e = pool.entries[i];
    if (e.p != buffer) continue;
    e.used = false;
    return;
  }
}

void* sdist_blas_malloc(size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes > 0) refused("memory that the BLAS library asked for", bytes, errno);
  return p;
}

void* sdist_blas_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = ::mmap(addr, length, prot, flags, fd, offset);
  if (p == MAP_FAILED) refused(work_buffer, length, errno);
  return p;
}

// The library's thread count at load: 1, so that no pool starts before
// main. It reads the count once, when it is loaded.
int sdist_blas_threads_at_load(void) { return 1; }

}  // extern "C"

namespace blasthreads {

void set_num_threads(int n) {
  // OpenBLAS starts the workers a larger count needs without looking
  // whether they started, and a worker that did not leaves its share of
  // every later call undone: the program would wait for ever. So a count
  // above the present one (the library's workers and the calling thread)
  // is cut to the threads the system lets the process start, and that fit
  // in the memory left, each with its buffer of the library.
  const int now = max_threads();
  if (n > now) n = now + runtime::spare_threads(n - now, runtime::Calls::library);
  openblas_set_num_threads(n);
  runtime::note_library_workers(max_threads() - 1);
}

int max_threads() { return openblas_get_num_threads(); }

// OpenBLAS has no per-domain setting: its BLAS routines run with the one
// thread count of the library.
int blas_domain_max_threads() { return max_threads(); }

int requested_threads() {
  int n = openblas_num_threads_env();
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
