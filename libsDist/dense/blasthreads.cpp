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
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/limits.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/memory.h"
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

// The threads the pthread server has made room for, the calling one among
// them (memory.o's count: its workers are this less one, while its pool
// runs; a lower thread count keeps them).
extern int blas_num_threads;
// The threads the library's next call may use (what its count sets).
extern int blas_cpu_number;

// The hooks, under the names the copy of the archive gives the library's
// calls: its callers' blas_memory_alloc and blas_memory_free, every
// member's malloc, and memory.o's mmap and openblas_num_threads_env.
void* sdist_blas_buffer_take(int procpos);
void sdist_blas_buffer_give(void* buffer);
void* sdist_blas_malloc(size_t bytes);
void* sdist_blas_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int sdist_blas_threads_at_load(void);
void sdist_blas_layer_start(int threaded);
}

namespace {

// The library's live workers.
int live_workers() { return std::max(blas_num_threads - 1, 0); }

// The size of a work buffer, as the library's own allocator maps it (read
// from the archive by configure: cmake/openblas_buffer.cpp).
constexpr std::size_t buffer_bytes = SDIST_BLAS_BUFFER_BYTES;

constexpr const char* work_buffer = "a work buffer of the BLAS library";

// How many work buffers of `each` bytes the library may map now for the
// workers it has already started (their stacks in the process's figures),
// at most want: the fitting of frame/threads for that memory alone, a
// quarter of each limit left free (or, leave_quarter false, the whole
// room: what must fit for the work to go on at all); what the library
// itself still owes is the caller's to count. -1 when no memory limit is
// in force; 0 where the process's figures cannot be read under one.
int buffers_that_fit(int want, std::int64_t each, bool leave_quarter = true) {
  const memory::Limits l = memory::limits_now();
  if (!l.any()) return -1;
  if (want < 1) return 0;
  limits::Usage now;
  if (!limits::process_usage(now, l.proc_status.c_str())) return 0;
  int fit = want;
  fit = memory::fit_under(fit, l.address, now.size, each, leave_quarter);
  fit = memory::fit_under(fit, l.data, now.data, each, leave_quarter);
  if (l.group >= 0) {
    const limits::Limit room = limits::memory_room(l.groups, limits::Cache::all);
    fit = memory::fit_under(fit, l.group, l.group - room.value_or(0) + threads::stacks_alive(), each, leave_quarter);
  }
  return std::max(fit, 0);
}

// The end of a refusal of the library's memory: the lines in text (n
// bytes of size), the hint of its threads' buffers where it runs on more
// than one, and the end of the process.
[[noreturn]] void stop_refused(char* text, std::size_t size, int n) {
  const int threads = std::max(openblas_get_num_threads(), live_workers() + 1);
  if (n > 0 && static_cast<std::size_t>(n) < size && threads > 1)
    std::snprintf(text + n, size - static_cast<std::size_t>(n),
                  " The BLAS library runs on %d threads, each with a buffer: a lower OPENBLAS_NUM_THREADS needs "
                  "less room\n",
                  threads);
  signals::stop_process(text, 1);
}

// A request of the library for `length` bytes refused (errno err): `what`
// is "a work buffer of the BLAS library" or "memory that the BLAS library
// asked for". The lines that say what was refused and name the limit with
// the figures of this moment (the rule and the wording of frame/limits),
// and the end of the process. Called inside the library (on any thread,
// its locks perhaps held): nothing is allocated here and no lock of ours
// is taken.
[[noreturn]] void refused(const char* what, std::size_t length, int err) {
  char text[1024];  // on this thread's stack: two threads refused at once write their own
  const auto len = static_cast<std::int64_t>(length);
  int n = std::snprintf(text, sizeof text, " out of memory: %s (%.1f MiB)\n", what, static_cast<double>(length) / 1048576.0);
  const limits::Refusing r = limits::refusing_now(len);
  if (r.which != limits::Which::none)
    n += static_cast<int>(limits::limit_line(text + n, sizeof text - static_cast<std::size_t>(n), r.which, r.held, len));
  else
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " the system refused it: %s\n", std::strerror(err));
  stop_refused(text, sizeof text, n);
}

// A request of the library's malloc refused on the one allocation path
// (memory::allocate_inside, which noted the limit it ran into): the lines
// and the end of the process, as refused's, with the line of that limit.
[[noreturn]] void refused_noted(const char* what, std::size_t length) {
  char text[1024];
  int n = std::snprintf(text, sizeof text, " out of memory: %s (%.1f MiB)\n", what, static_cast<double>(length) / 1048576.0);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof text) {
    const std::size_t line = memory::refusal_text(text + n, sizeof text - static_cast<std::size_t>(n));
    // No limit seen: the system's reason, as for a buffer.
    if (line == 0)
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " the system refused it: %s\n", std::strerror(ENOMEM));
    else
      n += static_cast<int>(line);
  }
  stop_refused(text, sizeof text, n);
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
    bool worker;  // in use by one of the library's workers
  };
  static constexpr int most = 4096;
  std::mutex lock;
  // The library's pool being ended (end_idle_pool): a call that starts waits
  // (rare, and short: no condition variable, whose construction would
  // keep the pool from being there before any constructor runs).
  bool closing = false;
  Entry entries[most] = {};
  int count = 0;
};
constinit Pool pool;

std::atomic<int> mapped_buffers{0};
void publish_count() { mapped_buffers.store(pool.count); }

// The most bytes of one work buffer found touched (its resident pages) as
// a call of the library gave it back, measured while a control group's
// limit is watched (0: none measured): what a thread that calls the
// library makes the group hold, where the address-space and data limits
// count the buffer's whole mapping. A buffer keeps the pages its calls
// touched until it is unmapped, so this is the largest set of pages the
// calls of one thread have touched so far.
std::atomic<std::int64_t> touched_most{0};

// The resident bytes of the buffer at p; -1 when the system does not say.
// Called inside the library: allocates nothing and takes no lock.
std::int64_t resident_bytes(void* p) {
  const memory::Pages pages = memory::pages_of(p, buffer_bytes);
  return pages.known ? pages.resident_bytes(buffer_bytes) : -1;
}

// The team being fitted on this thread (blasthreads::Team), innermost.
thread_local blasthreads::Team* this_team = nullptr;

// The steady clock's nanoseconds at the last measurement outside a team's
// first: after the first, one in 10 ms at most, so that the small calls of
// a sampler's rounds do not each pay for a look at 128 MiB of pages (a
// buffer keeps its pages, so a later look finds what an earlier call
// touched). A look that finds no more than the most measured doubles the
// time to the next, up to 640 ms; one that finds more brings it back to 10
// ms: the calls of a run's long products touch the same pages call after
// call, and were looked at a hundred times a second (2,351 looks at 128
// MiB in one Sardovel run under a group).
std::atomic<std::int64_t> measured_at{0};
constexpr std::int64_t look_first = 10'000'000, look_most = 640'000'000;
std::atomic<std::int64_t> look_every{look_first};

// Whether bytes are more than the most measured (then the most).
bool note_most(std::int64_t bytes) {
  std::int64_t most = touched_most.load();
  while (bytes > most)
    if (touched_most.compare_exchange_weak(most, bytes)) return true;
  return false;
}

void measure(void* p) {
  if (!memory::watching_growth()) return;
  if (this_team != nullptr && this_team->touched < 0) {
    // The team's first call given back on its calling thread: looked at
    // always, the team's threads fitted to it.
    const std::int64_t bytes = resident_bytes(p);
    if (bytes < 0) return;
    this_team->touched = bytes;
    if (note_most(bytes)) look_every.store(look_first);
    return;
  }
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = measured_at.load();
  const std::int64_t every = look_every.load();
  if (touched_most.load() > 0 && at - last < every) return;
  if (!measured_at.compare_exchange_strong(last, at)) return;  // another thread looks now
  look_every.store(note_most(resident_bytes(p)) ? look_first : std::min(2 * every, look_most));
}

// What a control group is charged for one buffer, in whole MiB (at least
// one): for the threads of a team fitted on this thread, what its first
// call touched (the whole buffer until one was measured); elsewhere the
// most measured, or else the whole buffer.
std::int64_t touched_charge() {
  const std::int64_t whole = static_cast<std::int64_t>(buffer_bytes);
  std::int64_t bytes = touched_most.load();
  if (this_team != nullptr) bytes = this_team->touched < 0 ? -1 : this_team->touched;
  if (bytes < 0 || (this_team == nullptr && bytes == 0)) return whole;
  const std::int64_t mib = std::int64_t{1} << 20;
  return std::min(whole, (bytes + mib) / mib * mib);
}

// The count last set (set_num_threads, or 1 when the pool was given back):
// what the program asked for, which each call of the library is fitted to
// (fit_call).
std::atomic<int> count_set{1};
// Whether a memory limit was in force when the count was last set or
// fitted.
std::atomic<bool> limited{false};

// The workers' buffers at hand (the pool's lock held): those they hold and
// the free ones but one, which a calling thread may take.
int workers_ready() {
  int held = 0, free = 0;
  for (int i = 0; i < pool.count; ++i) {
    held += pool.entries[i].worker;
    free += !pool.entries[i].used;
  }
  return held + std::max(free - 1, 0);
}

// Under a limit, the threads the library's next call may use held to those
// with a work buffer mapped for them: the calling thread and, beside it, as
// many workers as hold a buffer or may take a free one (the pool's lock
// held). The library hands a call's parts to its idle workers in their
// order, and a worker keeps the buffer it took while it lives, so a count
// within these maps no worker's buffer in the call. Only a count that the
// program raised above one is held (the default build's stays at one).
void hold_to_buffers() {
  if (count_set.load() <= 1 || !limited.load()) return;
  const int ready = 1 + workers_ready();
  if (blas_cpu_number > ready) blas_cpu_number = ready;
}

// The free buffers handed back as a thread that took one ends.
void trim() {
  std::lock_guard<std::mutex> lock(pool.lock);
  int used = 0;
  for (int i = 0; i < pool.count; ++i) used += pool.entries[i].used;
  bool keep = used == 0;
  int kept = 0;
  void* dropped[Pool::most];
  int drop = 0;
  for (int i = 0; i < pool.count; ++i) {
    const Pool::Entry e = pool.entries[i];
    if (!e.used && !keep) {
      dropped[drop++] = e.p;
      continue;
    }
    if (!e.used) keep = false;
    pool.entries[kept++] = e;
  }
  pool.count = kept;
  hold_to_buffers();
  // The count published goes down before the buffers are unmapped (and up
  // only after one is mapped): it never counts a buffer the process does
  // not map, so that the fitting, which reads it around the process's
  // figures, charges every buffer.
  publish_count();
  for (int i = 0; i < drop; ++i) ::munmap(dropped[i], buffer_bytes);
}

struct Trim {
  ~Trim() { trim(); }
};

// Every free buffer unmapped (a request of the program was refused): a
// thread that calls the library maps one again when it needs one.
bool give_back_free() {
  std::lock_guard<std::mutex> lock(pool.lock);
  void* dropped[Pool::most];
  int drop = 0, kept = 0;
  for (int i = 0; i < pool.count; ++i) {
    const Pool::Entry e = pool.entries[i];
    if (e.used)
      pool.entries[kept++] = e;
    else
      dropped[drop++] = e.p;
  }
  pool.count = kept;
  hold_to_buffers();
  publish_count();  // down before the unmapping, as in trim
  for (int i = 0; i < drop; ++i) ::munmap(dropped[i], buffer_bytes);
  return drop > 0;
}

void* take(bool worker) {
  {
    std::unique_lock<std::mutex> lock(pool.lock);
    while (pool.closing) {
      lock.unlock();
      ::usleep(1000);
      lock.lock();
    }
    for (int i = 0; i < pool.count; ++i) {
      Pool::Entry& e = pool.entries[i];
      if (!e.used) {
        e.used = true;
        e.worker = worker;
        return e.p;
      }
    }
  }
  void* p = ::mmap(nullptr, buffer_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Refused: once more after the free buffers are unmapped (another thread
  // may have given its own back since this one looked).
  if (p == MAP_FAILED && give_back_free())
    p = ::mmap(nullptr, buffer_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) refused(work_buffer, buffer_bytes, errno);
  std::lock_guard<std::mutex> lock(pool.lock);
  if (pool.count == Pool::most) signals::stop_process(" internal error: more than 4096 work buffers of the BLAS library\n", 1);
  pool.entries[pool.count++] = {p, true, worker};
  publish_count();
  return p;
}

// The calls of the library under way (InCall), and whether its pool of
// workers is being ended (end_idle_pool): each side sets its own and then
// reads the other's, so that a call and the end never overlap. A thread
// counts its own calls too: those it is inside of are no others' to wait
// for (a request of its own is made between the library's calls).
std::atomic<int> under_way{0};
std::atomic<bool> ending_pool{false};
thread_local int calls_here = 0;

int others_under_way() { return under_way.load() - calls_here; }

// The library's pool of workers ended, each with its buffer and stack, and
// started again without any, when it is idle: no call under way on another
// thread (a threaded call that takes no buffer is seen by its InCall only)
// and no buffer in use beyond the workers' own. false when it is not idle
// now, has no worker, or is being ended by another thread.
bool end_idle_pool() {
  const int workers = live_workers();
  if (workers == 0) return false;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(pool.lock);
    if (pool.closing) return false;
    int used = 0;
    for (int i = 0; i < pool.count; ++i) used += pool.entries[i].used;
    idle = used <= workers && others_under_way() == 0;
    if (idle) {
      // Calls that start from now on wait; one that started before this
      // was seen keeps the pool.
      ending_pool.store(true);
      idle = others_under_way() == 0;
      if (!idle) ending_pool.store(false);
    }
    if (idle) pool.closing = true;
  }
  if (!idle) return false;
  blas_thread_shutdown_();
  blas_num_threads = 1;
  openblas_set_num_threads(1);
  count_set.store(1);
  blas_thread_init();
  {
    std::lock_guard<std::mutex> lock(pool.lock);
    pool.closing = false;
  }
  ending_pool.store(false);
  (void)give_back_free();
  return true;
}

// The same, waiting up to 10 s for the calls under way on other threads to
// end (fit_call, before a call of its own).
bool end_pool_waiting() {
  for (int waited = 0; waited < 10000; ++waited) {
    if (end_idle_pool()) return true;
    if (live_workers() == 0) return false;
    ::usleep(1000);
  }
  return false;
}

// The layer's holder of room (memory::Holder): its free buffers given back,
// else its idle pool of workers ended; it may give later while calls of
// other threads are under way (their buffers come back free, its workers
// come to be idle), and tells the waiting requests as each ends.
class BufferHolder final : public memory::Holder {
 public:
  BufferHolder() : memory::Holder(memory::Holder::cached) {}
  bool give_back() noexcept override { return give_back_free() || end_idle_pool(); }
  bool gives_later() noexcept override {
    if (others_under_way() == 0) return false;
    std::lock_guard<std::mutex> lock(pool.lock);
    int used = 0;
    for (int i = 0; i < pool.count; ++i) used += pool.entries[i].used;
    return used > 0 || live_workers() > 0;
  }
};
BufferHolder holder;

// What a thread that calls the library takes beside its stack, for the
// fitting of threads: the buffer it maps; and for the library now, the
// buffers its live workers and the program's callers hold, those not yet
// mapped owed (free buffers mapped beyond those are the pool's, which a
// caller takes before it maps one).
class BufferCharge final : public threads::Charge {
 public:
  std::int64_t each() const override { return static_cast<std::int64_t>(buffer_bytes); }
  std::int64_t each_touched() const override { return touched_charge(); }
  Now now(int callers) const override {
    const std::int64_t held = std::int64_t{live_workers()} + std::max(callers, 0);
    const std::int64_t mapped = mapped_buffers.load();
    const auto bytes = static_cast<std::int64_t>(buffer_bytes);
    return {std::max<std::int64_t>(held - mapped, 0) * bytes, held * bytes, held * touched_charge()};
  }
};
constinit BufferCharge charge;

// The layer registered with the frame as it is first used (a call, a
// buffer taken, a count set, the charge named for a team): its charge with
// the fitting of threads, its holder with the allocation path. Before that
// it holds nothing.
std::atomic<bool> enlisted{false};
void enlist() {
  if (enlisted.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    threads::register_charge(&charge);
    memory::add_holder(holder);
  });
  enlisted.store(true, std::memory_order_release);
}

}  // namespace

namespace blasthreads {

// The library's count fitted to the room before a call. Its workers take
// their buffers when they start, fitted to the room of that moment, before
// the run's data has grown, and hold them while they live; the calling
// thread maps one in the call where none is free, as it does on one thread.
// So where that buffer no longer fits beside the idle workers (their
// buffers and stacks), the workers are ended as a refused request of the
// program ends them (end_pool_waiting) and the call runs on the calling
// thread, as on one processor. Else the call gets the threads the count
// set, as far as the library has workers, for which buffers are held (a
// worker's own, or free ones it will take) or, mapped here as free ones,
// fit now with a quarter of each limit left free as for the program's
// teams. Without a memory limit, the count set.
InCall::InCall() {
  enlist();
  ++calls_here;
  for (;;) {
    under_way.fetch_add(1);
    if (!ending_pool.load()) return;
    under_way.fetch_sub(1);
    while (ending_pool.load()) ::usleep(100);
  }
}
InCall::~InCall() {
  under_way.fetch_sub(1);
  --calls_here;
  // A request waiting for room may end the pool now.
  memory::room_may_come();
}
int calls_under_way() { return under_way.load(); }

Team::Team() : outer(this_team) {
  enlist();
  this_team = this;
  if (!memory::watching_growth()) (void)memory::limits_now();  // the group's limit read, once
  if (!memory::watching_growth()) touched = 0;
}
Team::~Team() { this_team = outer; }
bool Team::measured() const noexcept { return touched >= 0; }

void fit_call() {
  enlist();
  const int asked = count_set.load();
  if (asked <= 1) return;
  const auto bytes = static_cast<std::int64_t>(buffer_bytes);
  int ready = 1;
  bool caller_maps = false;
  auto count_ready = [&] {
    std::lock_guard<std::mutex> lock(pool.lock);
    ready = 1 + workers_ready();
    int free = 0;
    for (int i = 0; i < pool.count; ++i) free += !pool.entries[i].used;
    caller_maps = free == 0;
  };
  count_ready();
  // The calling thread maps a buffer in the call, as on one thread: where
  // the room cannot hold it beside the buffers and stacks of the library's
  // idle workers, those are ended (a run on one thread holds none of them)
  // and the call runs on the calling thread.
  if (caller_maps && live_workers() > 0 && buffers_that_fit(1, bytes, false) == 0) {
    (void)(give_back_free() || end_pool_waiting());
    count_ready();
  }
  const int target = std::min(count_set.load(), live_workers() + 1);
  if (target <= 1) {
    if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
    return;
  }
  int n = std::min(target, ready);
  const int fit = buffers_that_fit(target - n, bytes);
  limited.store(fit >= 0);
  if (fit < 0) {
    n = target;
  } else {
    for (int i = 0; i < fit; ++i) {
      void* p = ::mmap(nullptr, buffer_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) break;
      std::lock_guard<std::mutex> lock(pool.lock);
      if (pool.count == Pool::most) {
        ::munmap(p, buffer_bytes);
        break;
      }
      pool.entries[pool.count++] = {p, false, false};
      publish_count();
      ++n;
    }
  }
  if (n != openblas_get_num_threads()) openblas_set_num_threads(n);
}

}  // namespace blasthreads

namespace {

void start_library(bool threaded) {
  blasthreads::restart_pool();
  blasthreads::set_num_threads(threaded ? blasthreads::requested_threads() : 1);
}

}  // namespace

extern "C" {

void* sdist_blas_buffer_take(int procpos) {
  enlist();
  static thread_local Trim trim_at_end;
  (void)&trim_at_end;
  // The library's workers take theirs with procpos 2.
  return take(procpos == 2);
}

void sdist_blas_buffer_give(void* buffer) {
  // Measured while the buffer is still this call's (only free buffers are
  // unmapped).
  measure(buffer);
  {
    std::lock_guard<std::mutex> lock(pool.lock);
    for (int i = 0; i < pool.count; ++i) {
      Pool::Entry& e = pool.entries[i];
      if (e.p != buffer) continue;
      e.used = false;
      e.worker = false;
      break;
    }
  }
  // A request waiting for room may have the free buffer now.
  memory::room_may_come();
}

void* sdist_blas_malloc(size_t bytes) {
  // On the one allocation path, as the program's blocks are (a control
  // group's check included), without room made: the library's locks may
  // be held here.
  void* p = memory::allocate_inside(bytes);
  if (p == nullptr && bytes > 0) refused_noted("memory that the BLAS library asked for", bytes);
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

// The start-up call of a program that links the library
// (blasthreads::start_program reaches it through its weak reference).
void sdist_blas_layer_start(int threaded) { start_library(threaded != 0); }

}  // extern "C"

namespace blasthreads {

void set_num_threads(int n) {
  // OpenBLAS starts the workers a larger count needs without looking
  // whether they started, and a worker that did not leaves its share of
  // every later call undone: the program would wait for ever. It keeps the
  // workers of a larger count when the count is lowered, and a raise back
  // starts none. So a count above the threads it has (its live workers and
  // the calling thread) is cut to the threads the system lets the process
  // start, and that fit in the memory left, each with its buffer of the
  // library; the workers it has are charged once, as they are.
  enlist();
  const int have = live_workers() + 1;
  if (n > have) n = have + threads::spare_threads(n - have, &charge);
  openblas_set_num_threads(n);
  count_set.store(openblas_get_num_threads());
  // Under a limit, until a call is fitted (fit_call), the library uses the
  // workers that hold a buffer or may take a free one.
  limited.store(buffers_that_fit(0, static_cast<std::int64_t>(buffer_bytes)) >= 0);
  std::lock_guard<std::mutex> lock(pool.lock);
  hold_to_buffers();
}

threads::Charge* calls() {
  enlist();
  return &charge;
}

memory::Holder& room() {
  enlist();
  return holder;
}

int workers() { return live_workers(); }

int mapped() { return mapped_buffers.load(); }

int max_threads() { return count_set.load(); }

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
  enlist();
  runtime::set_fp_mode();
  // Once shut down, the pool is not started again by the next call that
  // wants threads (that call runs on the calling thread alone) but by
  // blas_thread_init, or by a change of the thread count.
  blas_thread_shutdown_();
  blas_thread_init();
}

}  // namespace blasthreads
