/*
 * Answers questions about clocks, processors and vector width by asking the system, and keeps the
 * costly answers in one shared State. The quota and the vector check are each looked up on first
 * use and then reused, so a changed path takes effect only once cgroup_cpus is -1 again, as
 * reset() leaves it. The clock functions touch no shared state.
 */
#include "frame/machine.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "frame/runtime.h"

namespace machine {

float second() {
  // clock() adds up the time of all threads, so four busy threads advance it about four seconds
  // per wall second.
  return static_cast<float>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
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
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.cgroup_cpus < 0) {
      // The paths are passed directly: groups() takes this same non-recursive lock and would
      // deadlock here.
      const limits::Limit l = limits::cpu_quota({s.proc_cgroup, s.cgroup_root});
      s.cgroup_cpus = l ? static_cast<int>(*l) : 0;
    }
    quota = s.cgroup_cpus;
  }
  // Affinity is asked afresh on each call, unlike the quota: 16 processors under a quota of 3 give
  // 3.
  const int n = affinity_cpus();
  return quota > 0 ? std::min(n, quota) : n;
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

State& state() { return runtime::instance<State>(); }

void State::reset() {
  // Copied field by field, since the mutex and the atomic make State unassignable; a new setting
  // needs its own line here.
  const State start;
  std::lock_guard<std::mutex> guard(lock);
  threads = start.threads;
  proc_cgroup = start.proc_cgroup;
  cgroup_root = start.cgroup_root;
  cgroup_cpus = start.cgroup_cpus;
  wide_vectors.store(-1, std::memory_order_relaxed);
}

limits::Groups groups() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  return {s.proc_cgroup, s.cgroup_root};
}

}  // namespace machine
