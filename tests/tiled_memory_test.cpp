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
#include <string>
#include <vector>

#include "dense/tiled.h"
#include "frame/runtime.h"
#include "frame/machine.h"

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

// Every allocation refused in turn, on one thread and on four, in two
// flows:
// - the default window: the allocations of the run only (the adds before
//   it run no task); a failure leaves the flow empty, so that the next run
//   runs only the task added after it;
// - a window of 4, where add() runs tasks before run() is called: every
//   allocation from the first add on; bad_alloc reaches the caller of add()
//   or run(), and a run after it ends (a failure in a task or a thread
//   leaves the flow empty, one in the bookkeeping of an add leaves the
//   tasks held, which that run then runs) before the task added after it
//   runs alone.
// Otherwise the values are the sequential program's.
TEST(TiledFlowMemory, EveryRefusedAllocationEndsTheRunAndEmptiesTheFlow) {
  struct Case {
    const char* what;
    std::int64_t window;  // 0: the default
    bool adds_counted;    // the allocations of the adds are refused too
    bool run_again;       // a run ends before the task added after the failure
  };
  const Case cases[] = {
      {"default window", 0, false, false},
      {"window of 4", 4, true, true},
  };
  const std::vector<std::uint64_t> want = sequential();
  for (const Case& c : cases)
    for (int threads : {1, 4}) {
      tiled::state().reset();
      tiled::state().threaded_from = 0;
      if (c.window > 0) tiled::state().window = c.window;
      machine::state().threads = threads;
      // Builds the flow and runs it, allocation number r refused (0: none).
      auto build_and_run = [&c](tiled::flow& f, std::vector<std::uint64_t>& v, long r) {
        counted = 0;
        refused = r;
        if (!c.adds_counted) build(f, v);
        counting = true;
        try {
          if (c.adds_counted) build(f, v);
          f.run();
        } catch (const std::bad_alloc&) {
          counting = false;
          return false;
        }
        counting = false;
        return true;
      };
      // The allocations of a run in which none is refused.
      long total = 0;
      {
        tiled::flow f(5);
        std::vector<std::uint64_t> v(4, 0);
        ASSERT_TRUE(build_and_run(f, v, 0)) << c.what;
        total = counted.load();
        ASSERT_EQ(v, want) << c.what << ", " << threads << " threads";
      }
      ASSERT_GT(total, steps) << c.what << ", " << threads << " threads";
      int failed_runs = 0;
      for (long r = 1; r <= total; ++r) {
        const std::string at =
            std::string(c.what) + ", " + std::to_string(threads) + " threads, allocation " + std::to_string(r);
        tiled::flow f(5);
        std::vector<std::uint64_t> v(4, 0);
        if (build_and_run(f, v, r)) {
          EXPECT_EQ(v, want) << at;
        } else {
          ++failed_runs;
        }
        if (c.run_again) {
          EXPECT_NO_THROW(f.run()) << at;
        }
        // Empty: the next run runs the one task added, and no step.
        const std::vector<std::uint64_t> before = v;
        int later = 0;
        f.add({0}, {1}, [&later] { ++later; }, 1.0);
        f.run();
        EXPECT_EQ(later, 1) << at;
        EXPECT_EQ(v, before) << at;
      }
      // The steps' own allocations at least end their runs.
      EXPECT_GE(failed_runs, steps) << c.what << ", " << threads << " threads";
    }
  machine::state().threads = 0;
  tiled::state().reset();
}
