// The threads of a run: a thread started on a stack of its own that its
// join gives back (start_thread, Thread), threads with no one to join them
// (start_detached), teams that run the work of an index (run_threads,
// run_shared), each thread fitted to the memory left under the limits in
// force (the stack, and what a library its tasks call takes: the charge
// that the library's layer registers), and the room of ended threads given
// back where a request for memory is refused (the threads' memory::Holder,
// registered with the allocation path as the first thread starts).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace threads {

// ---------------------------------------------------------------- threads

// What a thread whose tasks call a library takes beside its stack, for the
// fitting of threads to the memory limits (below), as the layer of that
// library tells it (dense/blasthreads, for the BLAS library's work
// buffers): the frame knows no library. The layer registers its charge
// (register_charge) and names it where its calls run on threads
// (start_thread, run_threads and the others take it as their `calls`).
class Charge {
 public:
  // What the library's memory comes to now.
  struct Now {
    std::int64_t owed = 0;  // bytes it will still map, not yet in the process's figures
    std::int64_t held = 0;  // bytes it holds or will hold for them and its own threads
    // Of held, the bytes a control group counts: the pages those threads
    // touch (held where the layer has not measured them).
    std::int64_t touched = 0;
  };
  // Bytes that one more thread calling the library has it map.
  virtual std::int64_t each() const = 0;
  // Bytes of that mapping that the thread touches, which alone a control
  // group counts (the kernel charges a group the pages touched, where the
  // address-space and data limits count the whole mapping): as the layer
  // measured it for the calls of the team being fitted on the calling
  // thread, each() where it has not measured them.
  virtual std::int64_t each_touched() const { return each(); }
  // Its memory now for `callers` threads of the program that call it (the
  // threads alive started for it, and the calling thread of a team that
  // calls it), its own threads included. Called under the fitting's lock;
  // allocates nothing and takes no lock of the library's.
  virtual Now now(int callers) const = 0;
  // Threads started for it and not yet joined (the fitting's lock).
  int alive = 0;

 protected:
  ~Charge() = default;
};
// What the tasks run on a thread call: nullptr, the program's own code
// only; else the charge of the library they call too.
using Calls = Charge*;

// The charge of the library that the program links, counted in every
// fitting, whatever the team calls: its own threads map their memory too.
// One layer registers one as it is first used; kept by State::reset(). What
// the library gives back where a request is refused is the layer's own
// memory::Holder.
void register_charge(Charge* charge);

// A thread started by start_thread: as std::thread (joinable until joined),
// but one still joinable is joined when it is destroyed or assigned over;
// it runs on a stack mapped for it, which join() unmaps, so that none of
// its memory stays behind (the C library keeps the stacks of its own
// threads for later ones).
class Thread {
 public:
  struct Started;  // the thread, its stack and its work (threads.cpp)
  Thread() noexcept = default;
  explicit Thread(Started* s) noexcept : started_(s) {}
  Thread(Thread&& o) noexcept : started_(o.started_) { o.started_ = nullptr; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }
  bool joinable() const noexcept { return started_ != nullptr; }
  // Waits for the thread to end and frees its stack; nothing when not
  // joinable.
  void join() noexcept;

 private:
  Started* started_ = nullptr;
};

// Starts a thread that sets the floating-point mode (runtime::set_fp_mode, as on the
// main thread) and then runs work, when one more thread may start: no more
// than the limit state().thread_starts allows (a test's stand-in for a
// system that refuses threads), and it fits in the memory left (the fitting
// below). Otherwise, or when the system refuses the thread (a process
// limit, say) or its stack, the thread returned is not joinable and work
// was not run. Every thread of the library that runs its work starts here
// or in start_detached (which fits it the same way); spare_threads's
// probes, which end before it returns, are launched past the fitting, to
// the count it has fitted first.
Thread start_thread(std::function<void()> work, Calls calls = nullptr);

// The same with a copy of f: f itself is neither run nor touched.
template <class F>
Thread try_thread(F&& f, Calls calls = nullptr) {
  return start_thread(std::function<void()>(f), calls);
}

// Starts a thread, as start_thread does, that runs work to its end with no
// one to join it (it may outlive the run): true when it started. Its stack
// is the C library's, which keeps it for later threads when it ends.
bool start_detached(std::function<void()> work);

// ---------------------------------------------------------------- memory of threads

// The stack of a thread started by start_thread, in bytes: the size the C
// library gives its own threads by default (pthread_getattr_default_np,
// which follows `ulimit -s`), in whole pages: the size `ulimit -s` sets,
// larger ones too, and no more than 8 MiB where it sets none (unlimited,
// where the library picks its own). Its mapping has one page more, a guard page
// below it that the address space counts and the data does not.
std::int64_t thread_stack_bytes();

// The fitting of threads to the memory left (start_thread, spare_threads
// and team_fit apply it): how many more threads fit now under the
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA, or the stand-ins
// memory::state() sets) and the memory limit of the control groups. Each thread is
// charged what it takes, from figures known before it starts: its stack
// (thread_stack_bytes, and the guard page in the address space) and, for a
// thread whose tasks call a library, what that library's layer charges it
// (Charge::each, the BLAS library's work buffer, under the address-space
// and data limits, which count a mapping whole; Charge::each_touched, the
// pages of it the layer measured a thread to touch, under a group, which
// counts only those); no malloc arena: under a limit every thread allocates in the
// arenas that exist (memory::bound_arenas, which the start of a thread
// under a limit sets first; the fitting itself only counts). What is used is the process's
// figures now, plus what the registered library will still map (its
// Charge::now, read before and after the figures, the larger owed kept, so
// that memory it maps meanwhile is charged once). In a control group,
// which counts only the pages touched, the stacks of every thread alive
// and all the library's memory count as used. A team leaves a quarter of
// each limit free for the run's own data while it runs (for the groups, a
// quarter of the smallest of their limits); the threads that do not fit
// are not started. Without any limit, every thread asked for; where the
// process's figures cannot be read under a limit, none.
//
// The memory a thread takes is given back as it ends: its stack when it is
// joined, and the library's layer gives back what it mapped for it (the
// BLAS layer keeps one buffer for the process); so between its teams a run
// holds what it holds on one thread.

// How many more threads the system lets the process start now, at most
// want (0 when want < 1), and no more than state().thread_starts and the
// memory left (the fitting above, for threads whose tasks make the given
// calls) allow. For the teams of libraries that do not survive a refused
// thread (the OpenMP runtime ends the program; OpenBLAS leaves the share of
// a worker that did not start undone for good), so that they are never
// asked to be larger. The threads are started here, each waiting until all
// are, then let go and joined (on stacks mapped here, thread_stack_bytes
// each, past the fitting: the count was fitted first); the call returns
// once the system has released every one of them (a joined thread still counts against the
// process limit for a moment), so that threads started next find their
// places free.
int spare_threads(int want, Calls calls = nullptr);

// Bytes of the stacks of the threads alive (started through start_thread
// and start_detached, not yet joined or ended), which a control group
// counts as used: for a layer that fits memory of its own beside them
// (dense/blasthreads, the BLAS library's work buffers).
std::int64_t stacks_alive();

// How many threads a team of at most want may have now, the calling thread
// among them (at least 1), when each of the others takes `own` bytes of
// data of the team's own beside what the fitting charges it: for a team
// whose memory grows with its threads (a buffer for each), so that it is
// no larger than fits.
int team_fit(int want, std::int64_t own, Calls calls = nullptr);

// Runs f on a thread of its own, which the caller joins; when none can be
// started f runs on the calling thread before this returns, and the thread
// returned is not joinable. For one piece of work done beside the caller's.
template <class F>
Thread start_or_run(F&& f, Calls calls = nullptr) {
  Thread th = try_thread(f, calls);
  if (!th.joinable()) f();
  return th;
}

// Runs f(t) for t = 0 .. n - 1, each on a thread of its own (t = 0 on the
// calling one). The t for which no thread can be started run on the calling
// thread after f(0), in order: f(t) must not wait for another t. A stop (any
// exception) of some f(t) is raised on the calling thread once every thread
// has ended (the first one caught, when several stop). `calls`: what f
// calls, for the fitting of the team to the memory limits.
template <class F>
void run_threads(int n, F&& f, Calls calls = nullptr) {
  std::vector<Thread> team;
  team.reserve(static_cast<std::size_t>(n > 1 ? n - 1 : 0));
  std::exception_ptr failed;
  std::atomic<bool> any_failed{false};
  auto guarded = [&](int t) {
    try {
      f(t);
    } catch (...) {
      if (!any_failed.exchange(true)) failed = std::current_exception();
    }
  };
  int t = 1;
  for (; t < n; ++t) {
    Thread th;
    try {
      th = try_thread([&guarded, t] { guarded(t); }, calls);
    } catch (...) {  // no memory for one more thread: as refused
    }
    if (!th.joinable()) break;  // no more threads to be had: the rest run here
    team.push_back(std::move(th));
  }
  guarded(0);
  for (; t < n; ++t) guarded(t);
  for (Thread& th : team) th.join();
  if (failed) std::rethrow_exception(failed);
}

// Runs f(k) for k = 0 .. count - 1 on at most `threads` threads, each
// taking the next k not yet taken (in order on the calling thread when one
// thread is enough, or when no other can be started). After a stop of some
// f(k) no further k is taken; the stop is raised on the calling thread.
template <class F>
void run_shared(int threads, std::int64_t count, F&& f, Calls calls = nullptr) {
  if (count <= 0) return;
  const int nt = static_cast<int>(std::min<std::int64_t>(threads, count));
  if (nt <= 1) {
    for (std::int64_t k = 0; k < count; ++k) f(k);
    return;
  }
  std::atomic<std::int64_t> next{0};
  run_threads(
      nt,
      [&](int) {
        try {
          for (std::int64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) f(k);
        } catch (...) {
          next.store(count, std::memory_order_relaxed);
          throw;
        }
      },
      calls);
}

// ---------------------------------------------------------------- companion

// A second thread that stays for its owner's run and takes one job at a
// time from it: the pieces of work that a run does beside its own, round
// after round, without a thread started (its stack mapped, the thread
// fitted to the limits) for each. start() starts it once, fitted as
// start_thread fits a thread; refused, it is not started and the owner
// runs its jobs its own way (post says no). post(job) hands it a job
// while it holds none: the owner posts a job, waits for it, and only then
// posts the next, so a post while one is held (or with no thread, or
// after the end) takes nothing and returns false, and the caller runs the
// work itself. wait() waits for the job in hand to end (spinning briefly,
// then asleep on a futex): a job always ends, and what it threw is raised
// here, the companion free for the next one. end() (and the destructor)
// waits for a job in hand, its stop dropped, and joins the thread. Only
// the owner's thread posts, waits and ends. While it has no job the
// thread is not counted among those at work whose end would give a
// refused request room (it ends only with end()).
class Companion {
 public:
  Companion() = default;
  ~Companion() { end(); }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  // Starts the thread, for jobs that make the given calls: true when it
  // runs (started now or before). Once refused, or after end(), it is
  // not tried again: false.
  bool start(Calls calls = nullptr);
  // The thread runs and takes jobs.
  bool started() const noexcept { return thread_.joinable(); }
  // A job is in hand (posted and not yet waited for).
  bool busy() const noexcept { return held_; }
  // Hands job to the thread: false (job not taken, not run) with no
  // thread or with a job in hand.
  bool post(std::function<void()> job);
  // Waits for the job in hand to end and raises its stop; nothing when no
  // job is in hand.
  void wait();
  // Jobs run on the thread so far.
  std::int64_t jobs() const noexcept { return jobs_; }
  // Waits for a job in hand (its stop dropped) and joins the thread.
  void end() noexcept;

 private:
  void serve();
  Thread thread_;
  bool tried_ = false, held_ = false;
  std::int64_t jobs_ = 0;
  std::function<void()> job_;
  std::exception_ptr failed_;
  // The owner's count of jobs posted (and the end, one more), and the
  // thread's count of those it finished.
  std::atomic<std::uint32_t> posted_{0}, finished_{0};
  std::atomic<bool> quit_{false};
};

// Waits until ready(value of count) holds, and returns that value: spins up
// to spin_ns (a hand-over between two threads that work side by side comes
// sooner than a sleep and its wake-up), then sleeps on the count's futex
// (count.wait). The other side must notify after each store that can make
// ready hold.
template <class T, class Ready>
T await_count(const std::atomic<T>& count, std::int64_t spin_ns, Ready ready) {
  T v = count.load(std::memory_order_acquire);
  if (ready(v)) return v;
  const auto start = std::chrono::steady_clock::now();
  for (int spin = 1;; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    v = count.load(std::memory_order_acquire);
    if (ready(v)) return v;
    if (spin % 256 == 0 && std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(spin_ns)) break;
  }
  while (!ready(v)) {
    count.wait(v, std::memory_order_acquire);
    v = count.load(std::memory_order_acquire);
  }
  return v;
}

// ---------------------------------------------------------------- state

// The threads started, and the charge of the library the program links.
struct State {
  // The most threads that may still be started (-1: no limit): a test's
  // stand-in for a system that refuses threads.
  int thread_starts = -1;
  // Threads started through start_thread and start_detached and not yet
  // joined or ended (their stacks are mapped).
  int alive = 0;
  // The charge of the library the program links (register_charge; kept by
  // reset()).
  Charge* charge = nullptr;
  // Guards the figures above, which threads read and set; the fitting
  // holds it while it reads the memory's figures (frame/memory).
  std::mutex lock;

  // thread_starts goes back to its start value.
  void reset();
};
State& state();

}  // namespace threads
