#include "frame/threads.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "frame/limits.h"
#include "frame/memory.h"
#include "frame/runtime.h"

namespace threads {

namespace {

void enlist_reaper();

// How many more threads whose tasks make the given calls, each with `own`
// bytes of data of its own, fit now, at most want (0 when want < 1): the
// fitting of threads.h, with the state's lock held. It only counts;
// *limited says whether a memory limit is in force (for the caller that
// then starts threads).
int threads_that_fit(State& s, int want, Calls calls, std::int64_t own = 0, bool* limited = nullptr) {
  if (limited != nullptr) *limited = false;
  if (want < 1) return 0;
  const memory::Limits l = memory::limits_now();
  if (!l.any()) return want;
  if (limited != nullptr) *limited = true;
  // The library's memory read before and after the process's figures: what
  // it maps meanwhile is in the figures or owed, never neither.
  const int callers = s.charge == nullptr ? 0 : s.charge->alive + (calls == s.charge || s.charge->alive > 0 ? 1 : 0);
  const Charge::Now before = s.charge ? s.charge->now(callers) : Charge::Now{};
  limits::Usage now;
  if (!limits::process_usage(now, l.proc_status.c_str())) return 0;  // no figures: no thread is known to fit
  const Charge::Now after = s.charge ? s.charge->now(callers) : Charge::Now{};
  const std::int64_t owed = std::max(before.owed, after.owed);
  const std::int64_t touched = std::max(before.touched, after.touched);
  const std::int64_t stack = thread_stack_bytes();
  const std::int64_t own_data = std::max<std::int64_t>(own, 0);
  const std::int64_t each_data = stack + (calls != nullptr ? calls->each() : 0) + own_data;
  const std::int64_t each_size = each_data + memory::page_bytes();
  // A group counts only the pages touched: of the library's buffer, those
  // its layer measured a thread to touch.
  const std::int64_t each_group = stack + (calls != nullptr ? calls->each_touched() : 0) + own_data;
  int fit = want;
  fit = memory::fit_under(fit, l.address, now.size + owed, each_size);
  fit = memory::fit_under(fit, l.data, now.data + owed, each_data);
  if (l.group >= 0) {
    // The room of the groups is the limit less the pages they hold that
    // the kernel cannot take back; what the threads alive and the library
    // may still touch is counted as used.
    const limits::Limit room = limits::memory_room(l.groups, limits::Cache::all);
    const std::int64_t untouched = s.alive * stack + touched;
    fit = memory::fit_under(fit, l.group, l.group - room.value_or(0) + untouched, each_group);
  }
  return std::max(fit, 0);
}

// A start taken by thread_start_allowed, given back: the thread was not
// started.
void start_not_taken(Calls calls) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.thread_starts >= 0) ++s.thread_starts;
  --s.alive;
  if (calls != nullptr) --calls->alive;
}

// Takes one start from the limit state().thread_starts and from the
// fitting: false when the limit is spent or one more thread does not fit.
// Under a limit the malloc arenas are bounded before the thread starts.
bool thread_start_allowed(Calls calls) {
  State& s = state();
  bool limited = false;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    int& left = s.thread_starts;
    if (left == 0) return false;
    if (threads_that_fit(s, 1, calls, 0, &limited) < 1) return false;
    if (left > 0) --left;
    ++s.alive;
    if (calls != nullptr) ++calls->alive;
  }
  if (limited) memory::bound_arenas();
  return true;
}

}  // namespace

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
  // Counted among the listed threads that wait for room (Reaper::waits).
  bool waits_for_room = false;
  // A companion between its jobs (set_at_work): not at work, since its end
  // does not come with the end of some work.
  bool idle = false;
};

namespace {

// The threads started by start_thread that are not joined yet, so that a
// thread whose request for memory is refused can wait for another to end
// its work and take its stack back at once (its owner joins it later): a
// thread beside the program (a writer behind it) holds its stack while
// the program's data grows, and would otherwise stop a run that ends with
// less room, where that thread did not fit and its work ran in line.
// It is the threads' holder of room (memory::Holder): it gives back the
// stacks of ended threads, and waits for a thread at work to end.
struct Reaper final : memory::Holder {
  Reaper() : memory::Holder(memory::Holder::unused) {}
  bool give_back() noexcept override;
  bool gives_later() noexcept override;
  void waits(bool begins) noexcept override;
  std::mutex lock;
  std::condition_variable changed;  // a thread reaped (for the owner's join)
  Thread::Started* head = nullptr;
  int at_work = 0;   // listed threads whose work has not ended
  int waiting = 0;   // of them, those waiting for room
};
// In static storage (runtime::instance): a refused request asks it for room.
Reaper& reaper() { return runtime::instance<Reaper>(); }
thread_local Thread::Started* this_started = nullptr;

void unlist(Reaper& r, Thread::Started* s) {
  if (!s->listed) return;
  if (s->prev) s->prev->next = s->next; else r.head = s->next;
  if (s->next) s->next->prev = s->prev;
  s->listed = false;
  if (!s->done && !s->idle) --r.at_work;
  // Its owner joins it (a thread waiting for room is no longer at work for
  // the others to wait for, nor counted among the waiting).
  if (s->waits_for_room) {
    s->waits_for_room = false;
    --r.waiting;
  }
}

// The calling thread (one started by start_thread) goes to work or idles
// between jobs: counted at work or not.
void set_at_work(bool working) noexcept {
  Thread::Started* me = this_started;
  if (me == nullptr) return;
  Reaper& r = reaper();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    if (!me->listed || me->done || me->idle != working) return;
    me->idle = !working;
    r.at_work += working ? 1 : -1;
  }
  // A request waiting for room looks again whether anyone is at work.
  if (!working) memory::room_may_come();
}

extern "C" void* run_started(void* arg) {
  auto* s = static_cast<Thread::Started*>(arg);
  this_started = s;
  runtime::set_fp_mode();
  try {
    s->work();
    s->work = nullptr;  // its captures go on this thread, as std::thread's do
  } catch (...) {
    std::terminate();  // as on a std::thread
  }
  Reaper& r = reaper();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    if (s->listed && !s->done && !s->idle) --r.at_work;
    s->done = true;
  }
  r.changed.notify_all();
  // A request waiting for room may take its stack back now.
  memory::room_may_come();
  return nullptr;
}

// Starts s's thread on a stack mapped for it; false when the system
// refuses the stack or the thread.
bool launch(Thread::Started& s) {
  const auto guard = static_cast<std::size_t>(memory::page_bytes());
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
    std::lock_guard<std::mutex> lock(s.lock);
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
  // From now on a refused request may take back the room of ended threads.
  enlist_reaper();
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
    runtime::set_fp_mode();
    try {
      (*own)();
    } catch (...) {
      std::terminate();
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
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
    const std::int64_t page = memory::page_bytes();
    return (static_cast<std::int64_t>(size) + page - 1) / page * page;
  }();
  return bytes;
}

void register_charge(Charge* charge) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  s.charge = charge;
}

int team_fit(int want, std::int64_t own, Calls calls) {
  if (want <= 1) return 1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  int more = want - 1;
  if (s.thread_starts >= 0) more = std::min(more, s.thread_starts);
  return 1 + threads_that_fit(s, more, calls, own);
}

std::int64_t stacks_alive() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.alive * thread_stack_bytes();
}

int spare_threads(int want, Calls calls) {
  bool limited = false;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.thread_starts >= 0) want = std::min(want, s.thread_starts);
    want = threads_that_fit(s, want, calls, 0, &limited);
  }
  if (want < 1) return 0;
  if (limited) memory::bound_arenas();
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

namespace {

void enlist_reaper() {
  static std::once_flag once;
  std::call_once(once, [] { memory::add_holder(reaper()); });
}

// The threads whose work has ended and that no one has joined: joined here
// and their stacks unmapped (their owners' joins then find them done).
bool Reaper::give_back() noexcept {
  std::unique_lock<std::mutex> guard(lock);
  Thread::Started* ended[64];
  int n = 0;
  for (Thread::Started* t = head; t != nullptr && n < 64; t = t->next)
    if (t->done && !t->claimed) ended[n++] = t;
  if (n == 0) return false;
  for (int i = 0; i < n; ++i) {
    ended[i]->claimed = true;
    unlist(*this, ended[i]);
  }
  guard.unlock();
  for (int i = 0; i < n; ++i) {
    ::pthread_join(ended[i]->id, nullptr);
    ::munmap(ended[i]->mapping, ended[i]->bytes);
  }
  guard.lock();
  for (int i = 0; i < n; ++i) ended[i]->reaped = true;
  guard.unlock();
  changed.notify_all();
  return true;
}

// Whether a thread at work that is not itself waiting for room may end and
// give its stack back (a thread may wait for one that waits for room,
// through a lock it holds: those do not count), or one has ended since.
// The calling thread is one of those at work only while it is listed (its
// owner's join takes it off the list).
bool Reaper::gives_later() noexcept {
  std::lock_guard<std::mutex> guard(lock);
  for (Thread::Started* t = head; t != nullptr; t = t->next)
    if (t->done && !t->claimed) return true;
  const Thread::Started* me = this_started;
  const bool here = me != nullptr && me->listed && !me->done && !me->idle;
  const int others = at_work - (here ? 1 : 0) - (waiting - (here && me->waits_for_room ? 1 : 0));
  return others > 0;
}

// A listed thread counts itself among the waiting while it waits (the
// others that wait then look again whether anyone is left at work).
void Reaper::waits(bool begins) noexcept {
  Thread::Started* me = this_started;
  if (me == nullptr) return;
  std::lock_guard<std::mutex> guard(lock);
  if (begins == me->waits_for_room || (begins && (!me->listed || me->done))) return;
  me->waits_for_room = begins;
  waiting += begins ? 1 : -1;
}

}  // namespace

// ---------------------------------------------------------------- companion

namespace {

// The spins before a sleep: the companion's, for a job that follows another
// soon in a round; the owner's, for a job near its end.
constexpr std::int64_t companion_spin_ns = 50'000;
constexpr std::int64_t owner_spin_ns = 200'000;

}  // namespace

bool Companion::start(Calls calls) {
  if (started()) return true;
  if (tried_) return false;
  tried_ = true;
  try {
    thread_ = start_thread([this] { serve(); }, calls);
  } catch (...) {  // no memory for the thread: as refused
  }
  return started();
}

void Companion::serve() {
  set_at_work(false);
  std::uint32_t seen = 0;
  for (;;) {
    seen = await_count(posted_, companion_spin_ns, [seen](std::uint32_t v) { return v != seen; });
    if (quit_.load(std::memory_order_acquire)) return;
    set_at_work(true);
    try {
      job_();
    } catch (...) {
      failed_ = std::current_exception();
    }
    job_ = nullptr;  // its captures go on this thread
    set_at_work(false);
    finished_.store(seen, std::memory_order_release);
    finished_.notify_one();
  }
}

bool Companion::post(std::function<void()> job) {
  if (!started() || held_ || !job) return false;
  job_ = std::move(job);
  failed_ = nullptr;
  held_ = true;
  ++jobs_;
  posted_.fetch_add(1, std::memory_order_acq_rel);
  posted_.notify_one();
  return true;
}

void Companion::wait() {
  if (!held_) return;
  const std::uint32_t want = posted_.load(std::memory_order_relaxed);
  await_count(finished_, owner_spin_ns, [want](std::uint32_t v) { return v == want; });
  held_ = false;
  if (failed_) {
    std::exception_ptr f = std::move(failed_);
    failed_ = nullptr;
    std::rethrow_exception(f);
  }
}

void Companion::end() noexcept {
  tried_ = true;
  if (!started()) return;
  try {
    wait();
  } catch (...) {  // the owner no longer asks for it
  }
  quit_.store(true, std::memory_order_release);
  posted_.fetch_add(1, std::memory_order_acq_rel);
  posted_.notify_one();
  thread_.join();
}

State& state() { return runtime::instance<State>(); }

void State::reset() {
  const State start;
  std::lock_guard<std::mutex> guard(lock);
  thread_starts = start.thread_starts;
}

}  // namespace threads
