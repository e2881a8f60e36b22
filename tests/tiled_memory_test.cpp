// A flow of tile tasks when memory runs out: every allocation made while
// the flow runs is refused in turn (this program's operator new refuses
// the one asked for), on one thread and on four. Whichever fails (a task's
// own, one of a task that adds tasks, one for a thread of the team or for
// the BLAS library's threads put back at the end), the run ends, with the
// values of the sequential program when nothing it needed was refused or
// with std::bad_alloc reaching the caller, never waiting for ever; and the
// flow is empty after it, so that a later run runs only the task added
// after. Likewise with a window of 4, the allocations of the adds (and of
// the tasks they run for the window) refused in turn too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "dense/tiled.h"
#include "frame/runtime.h"

namespace {

// While `counting`, allocations are counted, and the one numbered
// `refused` (from 1) throws std::bad_alloc.
std::atomic<bool> counting{false};
std::atomic<long> counted{0}, refused{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed) && counted.fetch_add(1) + 1 == refused.load()) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The sequential program: step k (k = 0 .. 39) adds v[0] and k to 3 times
// tile 1 + k % 3; tile 0 is set to 1 first. Steps 0 to 19 are added before
// the run, with a task (step 19's successor, reading tiles 1 to 3) that
// adds steps 20 to 39; each step also fills a small vector of its own (an
// allocation of the task itself).
constexpr int steps = 40;

std::vector<std::uint64_t> sequential() {
  std::vector<std::uint64_t> v(4, 0);
  v[0] = 1;
  for (int k = 0; k < steps; ++k) v[1 + k % 3] = 3 * v[1 + k % 3] + v[0] + k;
  return v;
}

void add_step(tiled::flow& f, std::vector<std::uint64_t>& v, int k) {
  const std::int64_t t = 1 + k % 3;
  f.add({0}, {t}, [&v, k, t] {
    std::vector<int> own(16, k);
    v[static_cast<std::size_t>(t)] = 3 * v[static_cast<std::size_t>(t)] + v[0] + static_cast<std::uint64_t>(own[0]);
  }, 1.0, k % 2);
}

void build(tiled::flow& f, std::vector<std::uint64_t>& v) {
  f.add({}, {0}, [&v] { v[0] = 1; }, 1.0);
  for (int k = 0; k < steps / 2; ++k) add_step(f, v, k);
  f.add({1, 2, 3}, {4}, [&f, &v] {
    for (int k = steps / 2; k < steps; ++k) add_step(f, v, k);
  }, 1.0);
}

}  // namespace

TEST(TiledFlowMemory, EveryRefusedAllocationEndsTheRunAndEmptiesTheFlow) {
  const std::vector<std::uint64_t> want = sequential();
  tiled::state().threaded_from = 0;
  for (int threads : {1, 4}) {
    runtime::state().threads = threads;
    // The allocations of a run in which none is refused.
    long total = 0;
    {
      tiled::flow f(5);
      std::vector<std::uint64_t> v(4, 0);
      build(f, v);
      counted = 0;
      refused = 0;
      counting = true;
      f.run();
      counting = false;
      total = counted.load();
      ASSERT_EQ(v, want) << threads;
    }
    ASSERT_GT(total, steps) << threads;
    int failed_runs = 0;
    for (long r = 1; r <= total; ++r) {
      tiled::flow f(5);
      std::vector<std::uint64_t> v(4, 0);
      build(f, v);
      bool failed = false;
      counted = 0;
      refused = r;
      counting = true;
      try {
        f.run();
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      counting = false;
      if (failed)
        ++failed_runs;
      else
        EXPECT_EQ(v, want) << threads << " threads, allocation " << r << " refused";
      // Empty: the next run runs the one task added, and no step.
      const std::vector<std::uint64_t> before = v;
      int later = 0;
      f.add({0}, {1}, [&later] { ++later; }, 1.0);
      f.run();
      EXPECT_EQ(later, 1) << threads << " threads, allocation " << r << " refused";
      EXPECT_EQ(v, before) << threads << " threads, allocation " << r << " refused";
    }
    // The steps' own allocations at least end their runs.
    EXPECT_GE(failed_runs, steps) << threads;
  }
  runtime::state().threads = 0;
  tiled::state().reset();
}

// A window of 4: add() runs tasks before run() is called. Every allocation
// from the first add to the end of the run refused in turn: bad_alloc
// reaches the caller of add() or run(), or the values are the program's;
// a run after it ends (a failure in a task or a thread leaves the flow
// empty, one in the bookkeeping of an add leaves the tasks held, which the
// run then runs), and a task added after that runs alone.
TEST(TiledFlowMemory, RefusedAllocationsWhileAddRunsTheWindow) {
  const std::vector<std::uint64_t> want = sequential();
  tiled::state().threaded_from = 0;
  tiled::state().window = 4;
  for (int threads : {1, 4}) {
    runtime::state().threads = threads;
    long total = 0;
    {
      tiled::flow f(5);
      std::vector<std::uint64_t> v(4, 0);
      counted = 0;
      refused = 0;
      counting = true;
      build(f, v);
      f.run();
      counting = false;
      total = counted.load();
      ASSERT_EQ(v, want) << threads;
    }
    int failed_runs = 0;
    for (long r = 1; r <= total; ++r) {
      tiled::flow f(5);
      std::vector<std::uint64_t> v(4, 0);
      bool failed = false;
      counted = 0;
      refused = r;
      counting = true;
      try {
        build(f, v);
        f.run();
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      counting = false;
      if (failed)
        ++failed_runs;
      else
        EXPECT_EQ(v, want) << threads << " threads, allocation " << r << " refused";
      EXPECT_NO_THROW(f.run()) << threads << " threads, allocation " << r << " refused";
      const std::vector<std::uint64_t> before = v;
      int later = 0;
      f.add({0}, {1}, [&later] { ++later; }, 1.0);
      f.run();
      EXPECT_EQ(later, 1) << threads << " threads, allocation " << r << " refused";
      EXPECT_EQ(v, before) << threads << " threads, allocation " << r << " refused";
    }
    EXPECT_GE(failed_runs, steps) << threads;
  }
  runtime::state().threads = 0;
  tiled::state().reset();
}
