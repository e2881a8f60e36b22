#include "frame/runtime.h"

#include "frame/outfile.h"
#include "frame/signals.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#include <pmmintrin.h>
#endif

namespace runtime {

void stop_text(std::string text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  throw Stop(std::move(text));
}

void set_fp_mode() {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

namespace {
bool memory_limited();

// Held while the figures of a refusal (state().refused_*) are written or
// read.
std::mutex refusal_lock;

// The line on the limit that the last refused request (state().refused_*)
// ran into, with the figures of that moment: "" when no limit was seen. A
// bad_alloc that no_room did not note (a size no allocator takes) names
// the limit the rule names with the figures read now.
std::string memory_limits_text() {
  const State& s = state();
  char line[512];
  bool noted = false;
  {
    // limit_line allocates nothing: no request is made with the lock held.
    std::lock_guard<std::mutex> lock(refusal_lock);
    if ((noted = s.refused.load())) {
      const limits::Held h{s.refused_limit.load(), s.refused_held.load()};
      limits::limit_line(line, sizeof line, static_cast<limits::Which>(s.refused_which.load()), h, s.refused_bytes.load());
    }
  }
  if (noted) return line;
  limits::Usage now;
  if (!limits::process_usage(now)) return "";
  const limits::Held as{limits::soft_limit(RLIMIT_AS), now.size}, data{limits::soft_limit(RLIMIT_DATA), now.data};
  const limits::Which w = limits::refusing_limit(as, data, 0);
  limits::limit_line(line, sizeof line, w, w == limits::Which::data ? data : as, 0);
  return line;
}

}  // namespace

int run_program(const std::function<void()>& body) {
  set_fp_mode();
  // Standard output goes out line by line, to a file or a pipe too: a run
  // ended by a signal (whose handler cannot flush it) has written every
  // line it printed, and the handler's line starts where a line ends.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // The threads the C library starts for other libraries (the BLAS
  // library's workers, the OpenMP runtime's team) take no larger stacks
  // than the program's own (thread_stack_bytes), whatever `ulimit -s` says.
  {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attr) == 0) {
      if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > static_cast<std::size_t>(thread_stack_bytes()) &&
          ::pthread_attr_setstacksize(&attr, static_cast<std::size_t>(thread_stack_bytes())) == 0)
        (void)::pthread_setattr_default_np(&attr);
      ::pthread_attr_destroy(&attr);
    }
  }
  // A signal that ends the process removes the temporary files of the
  // results being written, prints its line and ends the run by itself; the
  // handlers stay to the process's end (frame/signals).
  signals::install();
  // What runs killed beyond any handler (SIGKILL) left in the working
  // folder: the temporaries of processes of this host that are gone.
  outfile::remove_stale_temporaries(".");
  state().refused.store(false);
  if (memory_limited()) bound_arenas();
  int status = 0;
  try {
    body();
    // Output files still open are complete: they take their names now.
    close_all_units();
    outfile::close_all();
  } catch (const Stop& s) {
    out(s.text);
    status = 1;
  } catch (const std::bad_alloc&) {
    out_line(" out of memory");
    out(memory_limits_text());
    status = 1;
  } catch (const std::length_error&) {
    out_line(" out of memory: a size read from the input is too large");
    status = 1;
  } catch (const std::exception& e) {
    out_line(std::string(" internal error: ") + e.what());
    status = 1;
  }
  if (status != 0) discard_all_units();
  {
    const signals::Printing printing;
    std::fflush(stdout);
  }
  return status;
}

float second() {
  return static_cast<float>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
}

namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

int usable_cpus() {
  State& s = state();
  if (s.threads > 0) return s.threads;
  int quota = 0;
  {
    std::lock_guard<std::mutex> lock(s.processors_lock);
    if (s.cgroup_cpus < 0) {
      const limits::Limit l = limits::cpu_quota({s.proc_cgroup, s.cgroup_root});
      s.cgroup_cpus = l ? static_cast<int>(*l) : 0;
    }
    quota = s.cgroup_cpus;
  }
  const int n = affinity_cpus();
  return quota > 0 ? std::min(n, quota) : n;
}

// ---- memory of threads

namespace {

std::int64_t page_bytes() {
  static const std::int64_t page = std::max<long>(::sysconf(_SC_PAGESIZE), 4096);
  return page;
}

// A limit set in the state (> 0 bytes; 0 none) or else the process's soft
// limit of the resource; -1 for none.
std::int64_t limit_of(std::int64_t set, int resource) {
  if (set > 0) return set;
  if (set == 0) return -1;
  return limits::soft_limit(resource);
}

// ---- the growth under a control group's limit (need_room, new_block)

// What the checks read, set with the state's lock held (read_group) and
// read under a lock of their own, which nothing else is taken under: an
// allocation made under the state's lock (the reading of the groups'
// files) may come to a check.
struct Watch {
  std::mutex lock;
  limits::Groups groups;
  std::int64_t limit = 0;  // the groups' smallest memory limit
  std::int64_t step = 0;   // the growth between checks
  // Live blocks of big_block bytes or more that operator new handed out
  // (for the requests that replace one of half their size); when the table
  // is full a block goes unrecorded, and one that replaces it is charged
  // its whole size.
  struct Block {
    void* p;
    std::size_t bytes;
  };
  static constexpr int most = 256;
  Block blocks[most] = {};
  int count = 0;
};
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}
constexpr std::size_t big_block = std::size_t{1} << 20;
// The growth counted since the last check, all threads (each adds its own
// in pieces of an eighth of a step at most).
std::atomic<std::int64_t> grown{0};
std::atomic<std::int64_t> flush_at{std::int64_t{1} << 20};
// This thread's growth not yet added to `grown`: added when the thread
// ends, so that threads that each end with less than a piece (15 threads
// just under an eighth of a step each) leave no growth uncounted.
struct GrownHere {
  std::int64_t bytes = 0;
  ~GrownHere() {
    if (bytes > 0) grown.fetch_add(bytes);
  }
};
thread_local GrownHere here;
thread_local bool checking = false;  // a check's own allocations are not checked
// Whether the last check refused: then every thread checks at its next
// piece of growth, not only once the run has grown by a step (the refusal
// fell on the thread whose growth came to the check, which may carry on).
std::atomic<bool> short_of_room{false};

// The memory limit of the groups, read once (a reset reads it again), and
// the watch of the growth set from it (the state's lock held).
void read_group(State& s) {
  if (s.group_limit >= 0) return;
  const limits::Groups g{s.proc_cgroup, s.cgroup_root};
  const limits::Limit l = s.group_memory ? limits::memory_limit(g) : std::nullopt;
  s.group_limit = l.value_or(0);
  // Swap on the system, into which the kernel moves pages instead of
  // ending the run, unless the group may not swap.
  const bool swap = limits::meminfo_bytes(s.meminfo, "SwapTotal:").value_or(0) > 0 && !limits::may_not_swap(g);
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.lock);
  w.groups = g;
  w.limit = s.group_limit;
  w.step = std::clamp<std::int64_t>(s.group_limit / 64, std::int64_t{64} << 10, std::int64_t{32} << 20);
  flush_at.store(w.step / 8);
  grown.store(0);
  short_of_room.store(false);
  growth_watched.store(s.group_limit > 0 && !swap);
}

// A refusal noted for run_program's line: every figure set afresh.
void note_refusal(limits::Which which, std::int64_t limit, std::int64_t held, std::int64_t asked) {
  State& s = state();
  // The figures of one refusal together: two threads refused at the same
  // moment leave the one or the other's, never a mix.
  std::lock_guard<std::mutex> lock(refusal_lock);
  s.refused_which.store(static_cast<int>(which));
  s.refused_limit.store(limit);
  s.refused_held.store(held);
  s.refused_bytes.store(asked);
  s.refused.store(true);
}

// The check of the groups' room for `touch` bytes the run is about to
// touch: false (the refusal noted) when the room is less than that and the
// reserve of two steps.
bool group_holds(std::int64_t touch) {
  if (checking) return true;
  checking = true;
  Watch& w = watch();
  bool fits = true;
  try {
    std::lock_guard<std::mutex> lock(w.lock);
    grown.store(0);
    const limits::Limit room = limits::memory_room(w.groups, limits::Cache::all);
    // Saturated: a request near the largest size (a size computed wrong)
    // is refused, never taken for a small one by an overflow.
    const std::int64_t reserve = 2 * w.step;
    const std::int64_t need = touch > INT64_MAX - reserve ? INT64_MAX : touch + reserve;
    if (room && *room < need) {
      note_refusal(limits::Which::group, w.limit, std::max<std::int64_t>(w.limit - *room, 0), need);
      fits = false;
    }
    short_of_room.store(!fits);
  } catch (...) {
    // no room to read the groups' files: the request goes on unchecked
  }
  checking = false;
  return fits;
}

// Growth of `bytes` on this thread, of which `touch` bytes are touched at
// once: counted, and checked once the run's growth since the last check
// passes a step (the pages touched at once: now).
bool grow(std::int64_t bytes, std::int64_t touch) {
  std::int64_t& grown_here = here.bytes;
  grown_here += bytes;
  if (grown_here < flush_at.load(std::memory_order_relaxed) && touch == 0) return true;
  const std::int64_t all = grown.fetch_add(grown_here) + grown_here;
  grown_here = 0;
  if (touch == 0 && all < 8 * flush_at.load(std::memory_order_relaxed) && !short_of_room.load()) return true;
  return group_holds(touch);
}

// ---- the fitting of threads

// The memory limits in force now (the state's lock held): -1 for none.
struct Limits {
  std::int64_t address = -1, data = -1;
  std::int64_t group = -1;  // the smallest limit of the groups
  bool any() const { return address >= 0 || data >= 0 || group >= 0; }
};

Limits limits_now(State& s) {
  Limits l;
  l.address = limit_of(s.address_limit, RLIMIT_AS);
  l.data = limit_of(s.data_limit, RLIMIT_DATA);
  if (s.group_memory) {
    read_group(s);
    if (s.group_limit > 0) l.group = s.group_limit;
  }
  return l;
}

// How many more threads whose tasks make the given calls, each with `own`
// bytes of data of its own, fit now, at most want (0 when want < 1): the
// fitting of runtime.h, with the state's lock held.
int threads_that_fit(State& s, int want, Calls calls, std::int64_t own = 0) {
  if (want < 1) return 0;
  const Limits l = limits_now(s);
  if (!l.any()) return want;
  bound_arenas();
  // The library's memory read before and after the process's figures: what
  // it maps meanwhile is in the figures or owed, never neither.
  const int callers = s.charge == nullptr ? 0 : s.charge->alive + (calls == s.charge || s.charge->alive > 0 ? 1 : 0);
  const Charge::Now before = s.charge ? s.charge->now(callers) : Charge::Now{};
  limits::Usage now;
  if (!limits::process_usage(now, s.proc_status.c_str())) return 0;  // no figures: no thread is known to fit
  const Charge::Now after = s.charge ? s.charge->now(callers) : Charge::Now{};
  const std::int64_t owed = std::max(before.owed, after.owed);
  const std::int64_t touched = std::max(before.touched, after.touched);
  const std::int64_t stack = thread_stack_bytes();
  const std::int64_t own_data = std::max<std::int64_t>(own, 0);
  const std::int64_t each_data = stack + (calls != nullptr ? calls->each() : 0) + own_data;
  const std::int64_t each_size = each_data + page_bytes();
  // A group counts only the pages touched: of the library's buffer, those
  // its layer measured a thread to touch.
  const std::int64_t each_group = stack + (calls != nullptr ? calls->each_touched() : 0) + own_data;
  int fit = want;
  auto cut = [&fit](std::int64_t limit, std::int64_t used, std::int64_t each) {
    if (limit < 0) return;
    const std::int64_t room = limit - limit / 4 - used;
    fit = static_cast<int>(std::min<std::int64_t>(fit, room >= each ? room / each : 0));
  };
  cut(l.address, now.size + owed, each_size);
  cut(l.data, now.data + owed, each_data);
  if (l.group >= 0) {
    // The room of the groups is the limit less the pages they hold that
    // the kernel cannot take back; what the threads alive and the library
    // may still touch is counted as used.
    const limits::Limit room = limits::memory_room({s.proc_cgroup, s.cgroup_root}, limits::Cache::all);
    const std::int64_t untouched = s.alive * stack + touched;
    cut(l.group, l.group - room.value_or(0) + untouched, each_group);
  }
  return std::max(fit, 0);
}

// How many blocks of `each` bytes fit now, at most want, with the state's
// lock held: the fitting of runtime.h for memory alone (no stack), what the
// registered library still owes left to the caller, which is that library;
// -1 without a limit.
int blocks_fit(State& s, int want, std::int64_t each, bool leave_quarter) {
  const Limits l = limits_now(s);
  if (!l.any()) return -1;
  if (want < 1) return 0;
  limits::Usage now;
  if (!limits::process_usage(now, s.proc_status.c_str())) return 0;
  int fit = want;
  auto cut = [&fit, each, leave_quarter](std::int64_t limit, std::int64_t used) {
    if (limit < 0) return;
    const std::int64_t room = limit - (leave_quarter ? limit / 4 : 0) - used;
    fit = static_cast<int>(std::min<std::int64_t>(fit, room >= each ? room / each : 0));
  };
  cut(l.address, now.size);
  cut(l.data, now.data);
  if (l.group >= 0) {
    const limits::Limit room = limits::memory_room({s.proc_cgroup, s.cgroup_root}, limits::Cache::all);
    cut(l.group, l.group - room.value_or(0) + s.alive * thread_stack_bytes());
  }
  return std::max(fit, 0);
}

// A start taken by thread_start_allowed, given back: the thread was not
// started.
void start_not_taken(Calls calls) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  if (s.thread_starts >= 0) ++s.thread_starts;
  --s.alive;
  if (calls != nullptr) --calls->alive;
}

// Takes one start from the limit state().thread_starts and from the
// fitting: false when the limit is spent or one more thread does not fit.
bool thread_start_allowed(Calls calls) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  int& left = s.thread_starts;
  if (left == 0) return false;
  if (threads_that_fit(s, 1, calls) < 1) return false;
  if (left > 0) --left;
  ++s.alive;
  if (calls != nullptr) ++calls->alive;
  return true;
}

}  // namespace

std::atomic<bool> growth_watched{false};

struct Thread::Started {
  pthread_t id{};
  void* mapping = nullptr;  // the guard page, then the stack
  std::size_t bytes = 0;
  std::function<void()> work;
  Calls calls = nullptr;
  bool counted = false;  // started through the fitting: counted until joined
  // On the list of threads at work (Reaper), from its start to its join:
  // its work done, and its thread joined and stack unmapped by a thread
  // that needed the room (claimed, then reaped) before its owner's join.
  Started* prev = nullptr;
  Started* next = nullptr;
  bool listed = false, done = false, claimed = false, reaped = false;
};

namespace {

// The threads started by start_thread that are not joined yet, so that a
// thread whose request for memory is refused can wait for another to end
// its work and take its stack back at once (its owner joins it later): a
// thread beside the program (a writer behind it) holds its stack while
// the program's data grows, and would otherwise stop a run that ends with
// less room, where that thread did not fit and its work ran in line.
struct Reaper {
  std::mutex lock;
  std::condition_variable changed;
  Thread::Started* head = nullptr;
  int at_work = 0;   // listed threads whose work has not ended
  int waiting = 0;   // of them, those waiting here for room
};
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}
thread_local Thread::Started* this_started = nullptr;

void unlist(Reaper& r, Thread::Started* s) {
  if (!s->listed) return;
  if (s->prev) s->prev->next = s->next; else r.head = s->next;
  if (s->next) s->next->prev = s->prev;
  s->listed = false;
  if (!s->done) --r.at_work;
}

extern "C" void* run_started(void* arg) {
  auto* s = static_cast<Thread::Started*>(arg);
  this_started = s;
  set_fp_mode();
  try {
    s->work();
    s->work = nullptr;  // its captures go on this thread, as std::thread's do
  } catch (...) {
    std::terminate();  // as on a std::thread
  }
  Reaper& r = reaper();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    if (s->listed && !s->done) --r.at_work;
    s->done = true;
  }
  r.changed.notify_all();
  return nullptr;
}

// Starts s's thread on a stack mapped for it; false when the system
// refuses the stack or the thread.
bool launch(Thread::Started& s) {
  const auto guard = static_cast<std::size_t>(page_bytes());
  const auto stack = static_cast<std::size_t>(thread_stack_bytes());
  void* m = ::mmap(nullptr, guard + stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return false;
  char* base = static_cast<char*>(m) + guard;
  pthread_attr_t attr;
  bool started = false;
  if (::mprotect(base, stack, PROT_READ | PROT_WRITE) == 0 && ::pthread_attr_init(&attr) == 0) {
    s.mapping = m;
    s.bytes = guard + stack;
    started = ::pthread_attr_setstack(&attr, base, stack) == 0 && ::pthread_create(&s.id, &attr, run_started, &s) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) ::munmap(m, guard + stack);
  return started;
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    join();
    started_ = o.started_;
    o.started_ = nullptr;
  }
  return *this;
}

void Thread::join() noexcept {
  if (started_ == nullptr) return;
  bool mine = true;
  {
    Reaper& r = reaper();
    std::unique_lock<std::mutex> lock(r.lock);
    if (started_->claimed) {
      // Joined by a thread that needed its stack's room: done once reaped.
      r.changed.wait(lock, [this] { return started_->reaped; });
      mine = false;
    } else {
      started_->claimed = true;
      unlist(r, started_);
    }
  }
  if (mine) {
    ::pthread_join(started_->id, nullptr);
    ::munmap(started_->mapping, started_->bytes);
  }
  if (started_->counted) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    --s.alive;
    if (started_->calls != nullptr) --started_->calls->alive;
  }
  delete started_;
  started_ = nullptr;
}

Thread start_thread(std::function<void()> work, Calls calls) {
  if (!thread_start_allowed(calls)) return {};
  std::unique_ptr<Thread::Started> s;
  try {
    s = std::make_unique<Thread::Started>();
  } catch (const std::bad_alloc&) {
    start_not_taken(calls);
    return {};
  }
  s->work = std::move(work);
  s->calls = calls;
  s->counted = true;
  Reaper& r = reaper();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    s->next = r.head;
    if (r.head) r.head->prev = s.get();
    r.head = s.get();
    s->listed = true;
    ++r.at_work;
  }
  if (!launch(*s)) {
    {
      std::lock_guard<std::mutex> lock(r.lock);
      unlist(r, s.get());
    }
    start_not_taken(calls);
    return {};
  }
  return Thread(s.release());
}

bool start_detached(std::function<void()> work) {
  if (!thread_start_allowed(nullptr)) return false;
  std::unique_ptr<std::function<void()>> w;
  try {
    w = std::make_unique<std::function<void()>>(std::move(work));
  } catch (const std::bad_alloc&) {
    start_not_taken(nullptr);
    return false;
  }
  auto run = [](void* arg) -> void* {
    const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
    set_fp_mode();
    try {
      (*own)();
    } catch (...) {
      std::terminate();
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    --s.alive;
    return nullptr;
  };
  pthread_t id;
  pthread_attr_t attr;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    started = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              ::pthread_create(&id, &attr, run, w.get()) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    start_not_taken(nullptr);
    return false;
  }
  (void)w.release();
  return true;
}

namespace {
constexpr std::size_t most_stack = std::size_t{8} << 20;
}

std::int64_t thread_stack_bytes() {
  static const std::int64_t bytes = [] {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN) + (std::size_t{64} << 10);
    // A larger size the user set (`ulimit -s`, a finite soft limit, which
    // the C library's default follows) is kept: a deep recursion on a
    // thread may need it. The library's own size where there is no limit
    // (`ulimit -s unlimited`) is cut to 8 MiB.
    rlimit stack{};
    const bool set = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
    if (size < least || (size > most_stack && !set)) size = most_stack;
    const std::int64_t page = page_bytes();
    return (static_cast<std::int64_t>(size) + page - 1) / page * page;
  }();
  return bytes;
}

void bound_arenas() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
}

void register_charge(Charge* charge) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  s.charge = charge;
}

int team_fit(int want, std::int64_t own, Calls calls) {
  if (want <= 1) return 1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  int more = want - 1;
  if (s.thread_starts >= 0) more = std::min(more, s.thread_starts);
  return 1 + threads_that_fit(s, more, calls, own);
}

int blocks_that_fit(int want, std::int64_t each, bool leave_quarter) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  return blocks_fit(s, want, each, leave_quarter);
}

int spare_threads(int want, Calls calls) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    if (s.thread_starts >= 0) want = std::min(want, s.thread_starts);
    want = threads_that_fit(s, want, calls);
  }
  if (want < 1) return 0;
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<pid_t> tids(static_cast<std::size_t>(want), 0);
  std::vector<Thread> started;
  try {
    started.reserve(tids.size());
    for (int t = 0; t < want; ++t) {
      // Not counted in the fitting: they end before this returns.
      auto s = std::make_unique<Thread::Started>();
      s->work = [&, t] {
        tids[static_cast<std::size_t>(t)] = ::gettid();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
      };
      if (!launch(*s)) break;  // refused: the ones started are what the system gives
      started.emplace_back(s.release());
    }
  } catch (const std::bad_alloc&) {
    // no room to start more: as refused
  }
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  for (Thread& th : started) th.join();
  // A thread is off the process's list of tasks only once the system has
  // released it, and with it its place under the process limit. Without a
  // list to look at (no /proc) there is nothing to wait for.
  if (::access("/proc/self/task", F_OK) == 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::size_t t = 0; t < started.size(); ++t) {
      const std::string task = "/proc/self/task/" + std::to_string(tids[t]);
      while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return static_cast<int>(started.size());
}

bool wide_vectors() {
#ifdef SDIST_WIDE_KERNELS
  std::atomic<int>& w = state().wide_vectors;
  int v = w.load(std::memory_order_relaxed);
  if (v < 0) {
    __builtin_cpu_init();
    v = __builtin_cpu_supports("x86-64-v4") ? 1 : 0;
    // Threads that ask at once find the same answer; a setting made
    // meanwhile stays.
    int unset = -1;
    if (!w.compare_exchange_strong(unset, v, std::memory_order_relaxed)) v = unset;
  }
  return v > 0;
#else
  return false;
#endif
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string date_time_text() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d  %02dh %02dm %02ds %03d", tm.tm_mon + 1,
                tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

namespace {
// Whether standard output is left in the middle of a line (a prompt waiting
// for its answer), so that the line of a stopping signal starts a line of
// its own.
void note_stdout(std::string_view text) {
  if (!text.empty()) signals::state().line_open.store(text.back() != '\n', std::memory_order_relaxed);
}
}  // namespace

void out(std::string_view text) {
  const signals::Printing printing;
  std::fwrite(text.data(), 1, text.size(), stdout);
  note_stdout(text);
}

void out_line(std::string_view line) {
  const signals::Printing printing;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  note_stdout("\n");
}

bool read_stdin_line(std::string& line) {
  {
    const signals::Printing printing;
    std::fflush(stdout);
  }
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

// ---------------------------------------------------------------- units

Unit::Unit() = default;
Unit::~Unit() { discard(); }

bool Unit::open(const std::string& name, const char* mode) {
  close();
  if (mode[0] == 'w' || mode[0] == 'a') {
    auto o = std::make_unique<outfile::OutFile>();
    if (!o->open(name, mode[0] == 'a' ? outfile::Mode::append : outfile::Mode::replace))
      return false;
    out_ = std::move(o);
  } else {
    f_ = std::fopen(name.c_str(), mode);
    if (!f_) return false;
    owned_ = true;
  }
  line_no_ = 0;
  name_ = name;
  return true;
}

void Unit::close() {
  if (out_) {
    // When completing the file fails, the file is discarded as the stop
    // goes through.
    std::unique_ptr<outfile::OutFile> o = std::move(out_);
    o->close();
  }
  if (f_ && owned_) std::fclose(f_);
  if (owned_) f_ = nullptr;
  owned_ = false;
}

void Unit::discard() {
  if (out_) {
    out_->discard();
    out_.reset();
  }
  close();
}

bool Unit::is_open() const { return f_ != nullptr || (out_ && out_->is_open()); }

void Unit::rewind() {
  if (out_) out_->restart();
  if (f_) std::rewind(f_);
  line_no_ = 0;
}

bool Unit::read_line(std::string& line) {
  line.clear();
  if (!f_) return false;
  char buf[4096];
  bool any = false;
  while (std::fgets(buf, sizeof buf, f_)) {
    any = true;
    std::size_t len = std::char_traits<char>::length(buf);
    if (len > 0 && buf[len - 1] == '\n') {
      line.append(buf, len - 1);
      ++line_no_;
      return true;
    }
    line.append(buf, len);
  }
  if (any && !std::ferror(f_)) {
    ++line_no_;
    return true;
  }
  return false;
}

void Unit::write(std::string_view text) {
  if (out_) {
    out_->write(text);
  } else if (f_ == stdout) {
    out(text);
  } else if (f_) {
    std::fwrite(text.data(), 1, text.size(), f_);
  }
}

void Unit::write_line(std::string_view line) {
  if (out_) {
    out_->write(line);
    out_->put('\n');
  } else if (f_ == stdout) {
    out_line(line);
  } else if (f_) {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
  }
}

void Unit::flush() {
  if (out_) {
    out_->flush();
  } else if (f_ == stdout) {
    const signals::Printing printing;
    std::fflush(f_);
  } else if (f_) {
    std::fflush(f_);
  }
}

State& state() { return instance<State>(); }

// Units still open are thrown away, not completed: a reset never renames a
// half-written file over a result.
void State::reset() {
  for (auto& [n, u] : units)
    if (u) u->discard();
  units.clear();
  const State start;
  std::lock_guard<std::mutex> lock(processors_lock);
  threads = start.threads;
  thread_starts = start.thread_starts;
  proc_cgroup = start.proc_cgroup;
  cgroup_root = start.cgroup_root;
  cgroup_cpus = start.cgroup_cpus;
  meminfo = start.meminfo;
  address_limit = start.address_limit;
  data_limit = start.data_limit;
  group_memory = start.group_memory;
  group_limit = start.group_limit;
  proc_status = start.proc_status;
  wide_vectors.store(-1, std::memory_order_relaxed);
  refused.store(false);
  refused_which.store(0);
  refused_bytes.store(0);
  growth_watched.store(false);
}

Unit& unit(int number) {
  auto& u = state().units[number];
  if (!u) {
    u = std::make_unique<Unit>();
    if (number == unit_stdout) {
      u->f_ = stdout;
      u->name_ = "stdout";
    }
  }
  return *u;
}

Unit& open_unit(int number, const std::string& name, const char* mode) {
  Unit& u = unit(number);
  if (!u.open(name, mode)) {
    if (mode[0] == 'w' || mode[0] == 'a') stop("cannot create file", name + ":", std::strerror(errno));
    stop("cannot open file", name + ":", std::strerror(errno));
  }
  return u;
}

void close_unit(int number) { unit(number).close(); }

void close_all_units() {
  for (auto& [n, u] : state().units)
    if (u) u->close();
}

void discard_all_units() {
  for (auto& [n, u] : state().units)
    if (u) u->discard();
  outfile::discard_all();
}

// ---------------------------------------------------------------- memory

std::int64_t available_memory() {
  State& s = state();
  std::string meminfo;
  limits::Groups g;
  {
    std::lock_guard<std::mutex> lock(s.processors_lock);
    meminfo = s.meminfo;
    g = {s.proc_cgroup, s.cgroup_root};
  }
  return limits::tighter(limits::meminfo_bytes(meminfo, "MemAvailable:"), limits::memory_room(g, limits::Cache::inactive))
      .value_or(-1);
}

std::string memory_text(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // A value that one decimal would round up to 1024 is shown in the next unit.
  while (v >= 1023.95 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

namespace {

// Whether a memory limit is in force now (the groups read, and their
// growth watched from now on).
bool memory_limited() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  return limits_now(s).any();
}

}  // namespace

bool room_freed() noexcept {
  Reaper& r = reaper();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock<std::mutex> lock(r.lock);
  const bool started_here = this_started != nullptr && !this_started->done;
  for (;;) {
    // The threads whose work has ended and that no one has joined: joined
    // and their stacks unmapped here.
    Thread::Started* ended[64];
    int n = 0;
    for (Thread::Started* t = r.head; t != nullptr && n < 64; t = t->next)
      if (t->done && !t->claimed) ended[n++] = t;
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        ended[i]->claimed = true;
        unlist(r, ended[i]);
      }
      lock.unlock();
      for (int i = 0; i < n; ++i) {
        ::pthread_join(ended[i]->id, nullptr);
        ::munmap(ended[i]->mapping, ended[i]->bytes);
      }
      lock.lock();
      for (int i = 0; i < n; ++i) ended[i]->reaped = true;
      lock.unlock();
      r.changed.notify_all();
      return true;
    }
    if (Charge* c = state().charge) {
      lock.unlock();
      const bool given = c->give_back();
      lock.lock();
      if (given) return true;
    }
    // Nothing to take back unless a thread at work that is not itself
    // waiting for room ends: waited for, up to 10 s all told (a thread may
    // wait for one that waits here, through a lock it holds).
    const int others = r.at_work - (started_here ? 1 : 0) - r.waiting;
    if (others <= 0) return false;
    if (started_here) ++r.waiting;
    r.changed.notify_all();
    const bool timed_out = r.changed.wait_until(lock, give_up) == std::cv_status::timeout;
    if (started_here) --r.waiting;
    if (timed_out) return false;
  }
}

void no_room(std::size_t bytes) {
  limits::Usage now;
  const std::int64_t asked = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
  if (limits::process_usage(now)) {
    const limits::Held as{limits::soft_limit(RLIMIT_AS), now.size}, data{limits::soft_limit(RLIMIT_DATA), now.data};
    const limits::Which w = limits::refusing_limit(as, data, asked);
    const limits::Held& h = w == limits::Which::data ? data : as;
    note_refusal(w, h.limit, h.held, asked);
  } else {
    note_refusal(limits::Which::none, 0, 0, asked);
  }
  throw std::bad_alloc();
}

namespace {

// The live block of about half of `bytes` (within 1/16 of it) in the table
// (its lock held): the one a growing container replaces; -1 when none.
int half_block(const Watch& w, std::size_t bytes) {
  for (int i = 0; i < w.count; ++i) {
    const std::size_t twice = 2 * w.blocks[i].bytes;
    if ((twice > bytes ? twice - bytes : bytes - twice) <= bytes / 16) return i;
  }
  return -1;
}

}  // namespace

bool group_room(std::size_t bytes) {
  return !watching_growth() || group_holds(static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)));
}

void need_room(std::size_t bytes) {
  // Refused: tried again while room is made (threads that have ended
  // joined, what the BLAS library holds and does not use given back), as a
  // request the system refuses under a limit of the process.
  while (!group_room(bytes))
    if (!room_freed()) throw std::bad_alloc();
}

namespace {

// The bytes of [p, p + bytes) not in memory now (mincore, by pages of the
// system): the pages a block of the C library's allocator brings in when
// it is filled. A block mapped afresh has none in memory; one made of heap
// pages the run used and freed before, which the group holds already,
// fewer. `bytes` when they cannot be read.
std::int64_t absent_bytes(const void* p, std::size_t bytes) {
  const auto small = static_cast<std::uintptr_t>(page_bytes());
  const auto from = reinterpret_cast<std::uintptr_t>(p) / small * small;
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes + small - 1) / small * small;
  unsigned char in[4096];
  std::int64_t absent = 0;
  for (std::uintptr_t at = from; at < to;) {
    const std::size_t n = std::min<std::size_t>((to - at) / small, sizeof in);
    if (::mincore(reinterpret_cast<void*>(at), n * small, in) != 0) return static_cast<std::int64_t>(bytes);
    for (std::size_t i = 0; i < n; ++i)
      if (!(in[i] & 1)) absent += static_cast<std::int64_t>(small);
    at += n * small;
  }
  return std::min(absent, static_cast<std::int64_t>(bytes));
}

}  // namespace

bool new_block(void* p, std::size_t bytes) {
  if (checking) return true;
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  if (bytes < big_block) {
    if (!grow(size, 0)) {
      std::free(p);
      return false;
    }
    return true;
  }
  // A large block: the pages it touches at once, checked now, and the block
  // noted for a later one that replaces it. A block that replaces one of
  // half its size (a container grown by doubling, which copies what it
  // holds into it and frees the old block) the copy of what that one
  // holds; any other may be filled at once (a vector of n copies of a
  // value), so its pages not in memory yet are checked whole: the kernel
  // would end the run as it fills them, before the next check of the
  // growth.
  std::int64_t touch = -1;
  {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.lock);
    const int half = half_block(w, bytes);
    if (half >= 0) touch = static_cast<std::int64_t>(bytes - w.blocks[half].bytes);
    if (w.count < Watch::most) w.blocks[w.count++] = {p, bytes};
  }
  if (touch < 0) touch = absent_bytes(p, bytes);
  if (!grow(size, touch)) {
    delete_block(p);
    std::free(p);
    return false;
  }
  return true;
}

void delete_block(void* p) noexcept {
  if (p == nullptr || checking) return;
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  // What is freed makes up for growth to come, up to a piece: so that
  // blocks freed in numbers (taken before the watch, or counted in a check
  // already) do not leave growth unchecked for long.
  here.bytes = std::max(here.bytes - size, -flush_at.load(std::memory_order_relaxed));
  if (static_cast<std::size_t>(size) < big_block) return;
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.lock);
  for (int i = 0; i < w.count; ++i)
    if (w.blocks[i].p == p) {
      w.blocks[i] = w.blocks[--w.count];
      break;
    }
}

}  // namespace runtime
