// The one way the library starts threads: the floating-point mode on every
// thread it starts; all the work done, once, when threads are refused (the
// in-process limit threads::state().thread_starts, and a process limit of
// the system on whole runs of the programs); the processors a process may
// use under the CPU quota of its control groups.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define SDIST_TEST_X86 1
#endif

#include "blas_pool.h"
#include "capture.h"
#include "dense/blasthreads.h"
#include "dense/tiled.h"
#include "frame/bigblock.h"
#include "frame/matrix.h"
#include "frame/limits.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "frame/memory.h"
#include "frame/program.h"
#include "frame_state.h"
#include "genomic/genomic_input.h"
#include "genomic/genomic_kernels.h"
#include "pedigree/pedigree.h"
#include "pedigree_reference.h"
#include "sardovel_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A fresh runtime state for each test, and none left behind.
class RuntimeThreads : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::reset_frame(); }
  void TearDown() override { testsupport::reset_frame(); }
};

// The thread limit of a case: -1 none, else the most threads that may start.
std::string limit_text(int limit) {
  return limit < 0 ? std::string("no limit") : std::to_string(limit) + " thread(s) may start";
}

// ---------------------------------------------------------------- floating-point mode

#ifdef SDIST_TEST_X86
// A subnormal operand read as zero (1e-310 * 1 is exact: only
// denormals-are-zero makes it 0) and a product that underflows (only
// flush-to-zero makes it 0), computed where this runs.
struct Subnormals {
  double operand, product;
  bool on_caller;
};

Subnormals subnormals_here(std::thread::id caller) {
  volatile double tiny = 1e-310, one = 1.0, small = 1e-300, smaller = 1e-10;
  return {tiny * one, small * smaller, std::this_thread::get_id() == caller};
}

// The caller's MXCSR with flush-to-zero and denormals-are-zero cleared or
// set by set_fp_mode; restored when the object goes.
struct CallerMode {
  unsigned saved = _mm_getcsr();
  explicit CallerMode(bool set) {
    if (set)
      runtime::set_fp_mode();
    else
      _mm_setcsr(saved & ~0x8040u);  // FTZ (bit 15) and DAZ (bit 6) off
  }
  ~CallerMode() { _mm_setcsr(saved); }
};
#endif

// Each thread that run_threads, run_shared and start_or_run start reads a
// subnormal operand as 0 and flushes a subnormal product to 0, whether or
// not the calling thread has that mode; work left on the calling thread
// follows the caller's mode.
TEST_F(RuntimeThreads, EveryStartedThreadFlushesSubnormals) {
#ifndef SDIST_TEST_X86
  GTEST_SKIP() << "the floating-point mode is set on x86 only";
#else
  enum Starter { threads, shared, behind };
  for (const bool caller_set : {false, true})
    for (const Starter how : {threads, shared, behind}) {
      const std::string what = std::string(how == threads ? "run_threads" : how == shared ? "run_shared" : "start_or_run") +
                               (caller_set ? ", caller's mode set" : ", caller's mode clear");
      CallerMode mode(caller_set);
      const std::thread::id caller = std::this_thread::get_id();
      std::vector<Subnormals> seen;
      std::mutex lock;
      auto record = [&] {
        const Subnormals s = subnormals_here(caller);
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(s);
      };
      if (how == threads) {
        threads::run_threads(6, [&](int) { record(); });
      } else if (how == shared) {
        // The caller's first item waits until another thread has taken
        // one, so that both kinds are seen.
        std::atomic<int> elsewhere{0};
        threads::run_shared(4, 64, [&](std::int64_t) {
          if (std::this_thread::get_id() == caller)
            for (long spin = 0; elsewhere.load() == 0 && spin < 100000000; ++spin) std::this_thread::yield();
          else
            ++elsewhere;
          record();
        });
      } else {
        threads::Thread t = threads::start_or_run(record);
        ASSERT_TRUE(t.joinable()) << what;
        t.join();
      }
      int off_caller = 0;
      for (const Subnormals& s : seen) {
        const bool flushed = caller_set || !s.on_caller;
        off_caller += !s.on_caller;
        EXPECT_EQ(s.operand, flushed ? 0.0 : 1e-310) << what;
        if (flushed)
          EXPECT_EQ(s.product, 0.0) << what;
        else
          EXPECT_NE(s.product, 0.0) << what;
      }
      EXPECT_GT(off_caller, 0) << what;
      EXPECT_EQ(seen.size(), how == threads ? 6u : how == shared ? 64u : 1u) << what;
    }
#endif
}

// ---------------------------------------------------------------- refusal

// With at most `limit` threads to be had, run_threads still runs every t
// once (the rest on the calling thread), run_shared every item once, on no
// more threads than could start; the limit is spent by exactly the threads
// started.
TEST_F(RuntimeThreads, RefusedThreadsLeaveTheWorkToThoseStarted) {
  const int n = 6;
  const std::int64_t items = 1000;
  std::vector<double> want(static_cast<std::size_t>(items));
  for (std::int64_t k = 0; k < items; ++k) want[static_cast<std::size_t>(k)] = std::sqrt(static_cast<double>(k)) / 3.0;
  for (const int limit : {-1, 0, 1, 3, 5, 9}) {
    const std::string what = limit_text(limit);
    const std::thread::id caller = std::this_thread::get_id();
    // run_threads: each t once; as many threads as could start, t = 0 and
    // the refused t's on the caller.
    threads::state().thread_starts = limit;
    std::vector<int> runs(n, 0);
    std::vector<std::thread::id> where(n);
    threads::run_threads(n, [&](int t) {
      ++runs[static_cast<std::size_t>(t)];
      where[static_cast<std::size_t>(t)] = std::this_thread::get_id();
    });
    const int started = limit < 0 ? n - 1 : std::min(limit, n - 1);
    EXPECT_EQ(runs, std::vector<int>(n, 1)) << what;
    for (int t = 0; t < n; ++t)
      EXPECT_EQ(where[static_cast<std::size_t>(t)] == caller, t == 0 || t > started) << what << ", t " << t;
    EXPECT_EQ(std::set<std::thread::id>(where.begin(), where.end()).size(), static_cast<std::size_t>(started + 1)) << what;
    EXPECT_EQ(threads::state().thread_starts, limit < 0 ? -1 : limit - started) << what;

    // run_shared: every item once, the values those of a plain loop.
    threads::state().thread_starts = limit;
    std::vector<std::atomic<int>> taken(static_cast<std::size_t>(items));
    std::vector<double> got(static_cast<std::size_t>(items), -1.0);
    std::mutex lock;
    std::set<std::thread::id> team;
    threads::run_shared(n, items, [&](std::int64_t k) {
      ++taken[static_cast<std::size_t>(k)];
      got[static_cast<std::size_t>(k)] = std::sqrt(static_cast<double>(k)) / 3.0;
      std::lock_guard<std::mutex> g(lock);
      team.insert(std::this_thread::get_id());
    });
    for (std::int64_t k = 0; k < items; ++k) ASSERT_EQ(taken[static_cast<std::size_t>(k)].load(), 1) << what << ", item " << k;
    EXPECT_EQ(got, want) << what;
    EXPECT_LE(team.size(), static_cast<std::size_t>(started + 1)) << what;
    EXPECT_EQ(threads::state().thread_starts, limit < 0 ? -1 : limit - started) << what;
  }
}

// ---------------------------------------------------------------- memory limits

// What a thread is charged under a memory limit, known here before any
// thread starts: its stack (the C library's default size for a thread, in
// whole pages), one page more in the address space (its guard), and, for a
// thread whose tasks call the BLAS library, one work buffer of the library
// (128 MiB, the size of OpenBLAS's buffers on x86-64).
struct Figures {
  std::int64_t stack = 0, page = 0, buffer = 0;
  std::int64_t each(bool address_space, threads::Calls calls) const {
    return stack + (address_space ? page : 0) + (calls == blasthreads::calls() ? buffer : 0);
  }
};

Figures thread_figures() {
  Figures f;
  f.page = ::sysconf(_SC_PAGESIZE);
  std::size_t size = 0;
  pthread_attr_t attr;
  EXPECT_EQ(::pthread_getattr_default_np(&attr), 0);
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  f.stack = (static_cast<std::int64_t>(size) + f.page - 1) / f.page * f.page;
  f.buffer = blasthreads::calls()->each();
#if defined(__x86_64__)
  EXPECT_EQ(f.buffer, std::int64_t{128} << 20);
#endif
  return f;
}

// The threads of a team of n that ran its t's, each t once (f writes
// nothing else), with the same values as on one thread.
std::size_t team_threads(int n, threads::Calls calls) {
  std::vector<int> runs(static_cast<std::size_t>(n), 0);
  std::vector<std::thread::id> where(static_cast<std::size_t>(n));
  threads::run_threads(
      n,
      [&](int t) {
        ++runs[static_cast<std::size_t>(t)];
        where[static_cast<std::size_t>(t)] = std::this_thread::get_id();
      },
      calls);
  EXPECT_EQ(runs, std::vector<int>(static_cast<std::size_t>(n), 1));
  EXPECT_EQ(where[0], std::this_thread::get_id());
  return std::set<std::thread::id>(where.begin(), where.end()).size() - 1;
}

// A limit set in the state (as a limit of the process would be) that has
// room for exactly k more threads, k of 1, 3 and 8, beside what the process
// holds now and the quarter of the limit a team leaves free: a team of
// k + 4 starts k threads (the rest of it runs on the calling thread) and
// spare_threads gives k; under the address-space limit and under the data
// limit, for a team of the program's own tasks and for one whose tasks call
// the BLAS library. The process holds a buffer of the library already (a
// product was computed on this thread), which the team's calling thread
// takes; so each thread of the second team is charged its own. Room for
// half a thread more than k, so that what the process allocates meanwhile
// changes nothing. No thread is left counted once the teams have ended.
TEST_F(RuntimeThreads, ALimitWithRoomForKThreadsStartsK) {
  memory::state().group_memory = false;
  EXPECT_EQ(blasthreads::max_threads(), 1);
  ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  ASSERT_GE(blasthreads::mapped(), 1);
  const Figures fig = thread_figures();
  for (const threads::Calls calls : {threads::Calls{nullptr}, blasthreads::calls()})
    for (const bool address_space : {true, false})
      for (const int k : {1, 3, 8}) {
        const std::string what = std::string(calls == blasthreads::calls() ? "library" : "program") + ", " +
                                 (address_space ? "address space" : "data") + ", room for " + std::to_string(k);
        limits::Usage now;
        ASSERT_TRUE(limits::process_usage(now));
        const std::int64_t each = fig.each(address_space, calls);
        const std::int64_t limit = (( address_space ? now.size : now.data) + k * each + each / 2) * 4 / 3;
        memory::state().address_limit = address_space ? limit : 0;
        memory::state().data_limit = address_space ? 0 : limit;
        EXPECT_EQ(team_threads(k + 4, calls), static_cast<std::size_t>(k)) << what;
        EXPECT_EQ(threads::spare_threads(k + 4, calls), k) << what;
        EXPECT_EQ(threads::state().alive, 0) << what;
        EXPECT_EQ(blasthreads::calls()->alive, 0) << what;
      }
}

// Without a limit every thread starts; with no room left (the limit at what
// the process holds now) none does. A limit with room for three threads of
// the program's own tasks, far from room for a buffer of the library, starts
// three for such a team and none for a team that calls the library.
TEST_F(RuntimeThreads, TeamsThatCallNoLibraryAreNotChargedItsBuffer) {
  memory::state().group_memory = false;
  ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  const Figures fig = thread_figures();
  limits::Usage now;
  ASSERT_TRUE(limits::process_usage(now));
  const std::int64_t room = 3 * fig.stack + fig.stack / 2;
  ASSERT_LT(room, fig.buffer);
  struct Case {
    const char* what;
    std::int64_t address, data;
    threads::Calls calls;
    std::size_t started;
  };
  const Case cases[] = {
      {"no limit", 0, 0, blasthreads::calls(), 7},
      {"no room in the address space", now.size, 0, threads::Calls{nullptr}, 0},
      {"no room in the data", 0, now.data, threads::Calls{nullptr}, 0},
      {"room for three, the program's tasks", 0, (now.data + room) * 4 / 3, threads::Calls{nullptr}, 3},
      {"room for three, tasks that call the library", 0, (now.data + room) * 4 / 3, blasthreads::calls(), 0},
  };
  for (const Case& c : cases) {
    memory::state().address_limit = c.address;
    memory::state().data_limit = c.data;
    EXPECT_EQ(team_threads(8, c.calls), c.started) << c.what;
  }
}

// Where the process's figures cannot be read (no /proc), a limit in force
// leaves nothing to fit the threads to: none is started, the work runs on
// the calling thread with the same values; without a limit every thread
// still starts.
TEST_F(RuntimeThreads, WithoutTheProcesssFiguresNoThreadStartsUnderALimit) {
  memory::state().group_memory = false;
  memory::state().proc_status = "/nonexistent/status";
  for (const threads::Calls calls : {threads::Calls{nullptr}, blasthreads::calls()}) {
    memory::state().data_limit = std::int64_t{1} << 40;
    EXPECT_EQ(team_threads(8, calls), 0u);
    EXPECT_EQ(threads::spare_threads(8, calls), 0);
    memory::state().data_limit = 0;
    memory::state().address_limit = 0;
    EXPECT_EQ(team_threads(8, calls), limits::soft_limit(RLIMIT_AS) < 0 && limits::soft_limit(RLIMIT_DATA) < 0 ? 7u : 0u);
    memory::state().address_limit = -1;
    memory::state().data_limit = -1;
  }
}

// Under a memory limit (a stand-in with room for the whole team) the memory
// a team's threads take is given back as the team ends: a team of six that
// call the library, each computing products so that several buffers are in
// use at once, leaves the process with one buffer of the library (the one
// it keeps) and, but for that buffer, the address space and data it held
// before; so do the threads' stacks, and their allocations went to the one
// malloc arena.
TEST_F(RuntimeThreads, ATeamGivesItsStacksAndBuffersBackAsItEnds) {
  memory::state().group_memory = false;
  memory::state().address_limit = std::int64_t{1} << 40;
  const Figures fig = thread_figures();
  limits::Usage before, after;
  const int mapped_before = blasthreads::mapped();
  ASSERT_TRUE(limits::process_usage(before));
  std::atomic<int> most{0};
  threads::run_threads(
      6,
      [&](int) {
        // Products of some 1 MiB of matrices each: what the threads' own
        // allocations may leave in the malloc arena stays well within the
        // slack below, whatever the order the threads run in.
        for (int r = 0; r < 4; ++r) {
          EXPECT_EQ(testsupport::uniform_value_of_product(256, 256, 128), 64);
          most = std::max(most.load(), blasthreads::mapped());
        }
      },
      blasthreads::calls());
  ASSERT_TRUE(limits::process_usage(after));
  // Each of the six threads (five started, and the caller) holds one
  // buffer at a time, and one is mapped only when none is free: never more
  // than six, or the buffers the process mapped before, were mapped at
  // once (a buffer kept by a call that ended would make it 24).
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), std::max(mapped_before, 6));
  EXPECT_EQ(blasthreads::mapped(), 1);
#if !defined(__SANITIZE_ADDRESS__)  // its allocator keeps what is freed for a while
  const std::int64_t kept = mapped_before == 0 ? fig.buffer : 0, slack = std::int64_t{16} << 20;
  EXPECT_LE(after.size, before.size + kept + slack) << (after.size - before.size);
  EXPECT_LE(after.data, before.data + kept + slack) << (after.data - before.data);
#else
  (void)mapped_before;
  (void)fig;
#endif
}

// A control group's memory limit in a tree made for a test, in the layout
// of the unified hierarchy (v2) or in that of the memory controller's own
// (v1): its limit, its use, and the page cache of files in its use
// (inactive and active halves).
struct GroupTree {
  bool v2 = false;
  std::string dir;  // the test's folder
  void write(std::int64_t limit, std::int64_t use, std::int64_t cache) const {
    const std::string inactive = std::to_string(cache / 2), active = std::to_string(cache - cache / 2);
    if (v2) {
      testsupport::write_tree(dir + "/root", {{"a/g/memory.max", std::to_string(limit) + "\n"},
                                              {"a/g/memory.current", std::to_string(use) + "\n"},
                                              {"a/g/memory.stat", "anon 1\ninactive_file " + inactive +
                                                                      "\nactive_file " + active + "\n"},
                                              {"a/memory.max", "max\n"}});
      write_file(dir + "/cgroup", "0::/a/g\n");
    } else {
      testsupport::write_tree(dir + "/root", {{"memory/g/memory.limit_in_bytes", std::to_string(limit) + "\n"},
                                              {"memory/g/memory.usage_in_bytes", std::to_string(use) + "\n"},
                                              {"memory/g/memory.stat", "total_rss 1\ntotal_inactive_file " +
                                                                           inactive + "\ntotal_active_file " +
                                                                           active + "\n"}});
      write_file(dir + "/cgroup", "4:memory:/g\n");
    }
  }
  // A fresh state pointed at the tree, with a system without swap.
  void point() const {
    write_file(dir + "/meminfo", "MemAvailable:   16000000 kB\nSwapTotal:   0 kB\n");
    testsupport::reset_frame();
    machine::state().proc_cgroup = dir + "/cgroup";
    machine::state().cgroup_root = dir + "/root";
    memory::state().meminfo = dir + "/meminfo";
  }
  const char* name() const { return v2 ? "v2" : "v1"; }
};

// Under the memory limit of a control group (v1 and v2, in a tree made for
// the test): its room is the limit less the use, the page cache of files
// left out; a team leaves a quarter of the limit free, and counts as used
// what its threads alive may still touch (their stacks, their buffers of
// the library, and the buffer of the calling thread of a team that calls
// it). A room for exactly k threads starts k.
TEST_F(RuntimeThreads, AControlGroupsRoomForKThreadsStartsK) {
  TempDir dir;
  const Figures fig = thread_figures();
  const std::int64_t limit = std::int64_t{8} << 30, cache = std::int64_t{200} << 20;
  for (const bool v2 : {false, true})
    for (const threads::Calls calls : {threads::Calls{nullptr}, blasthreads::calls()})
      for (const int k : {1, 3, 8}) {
        const GroupTree tree{v2, dir.path()};
        const std::string what = std::string(tree.name()) + ", " + (calls != nullptr ? "library" : "program") +
                                 ", room for " + std::to_string(k);
        // The group counts what a thread touches of the library's buffer:
        // the whole buffer while none was measured (none is here).
        ASSERT_EQ(blasthreads::calls()->each_touched(), fig.buffer);
        const std::int64_t each = fig.each(false, calls);
        const std::int64_t caller = calls != nullptr ? fig.buffer : 0;
        const std::int64_t room = limit / 4 + caller + k * each + each / 2;
        tree.write(limit, limit - room + cache, cache);
        tree.point();
        memory::state().address_limit = 0;
        memory::state().data_limit = 0;
        EXPECT_EQ(team_threads(k + 4, calls), static_cast<std::size_t>(k)) << what;
      }
}

// Under a control group's limit of 1.5 times the peak P of a run on one
// thread, the group holding P (a v1 tree made here, at the scale of 2,500
// genotyped animals x 50,000 SNPs in a pedigree of 300,000: P = 600 MiB),
// G is computed on more than one thread, with the bytes of the free run.
// The team leaves a quarter of the limit free (225 MiB) and has 75 MiB for
// its threads: the group counts only the pages a thread touches, its stack
// and what its calls touch of the BLAS library's buffer of 128 MiB (a few
// MiB for G's tiles), so the room holds several threads; charged the whole
// buffer, the calling thread's alone was more than the room and G ran on
// one thread. The threads the room holds: no more than the room over a
// thread's stack, and each charged less than 16 MiB of the buffer.
TEST_F(RuntimeThreads, HalfThePeakToSpareInAGroupRunsGOnThreads) {
  TempDir dir;
  const Figures fig = thread_figures();
  const i64 n = 600, m = 3000;
  Mat<std::uint8_t> codes(m, n);
  Vec<double> shift(m), mult(m, 0.01), rowf(n, 1.0);
  unsigned seed = 4021;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (i64 j = 1; j <= m; ++j) {
    shift(j) = (next() % 200) / 100.0;
    for (i64 i = 1; i <= n; ++i) codes(j, i) = static_cast<std::uint8_t>(next() % 50 == 0 ? 5 : next() % 3);
  }
  auto product = [&](Mat<double>& g) {
    machine::state().threads = 8;
    tiled::state().reset();
    genomic::codes_product(g, codes, 5, shift, mult, rowf);
    machine::state().threads = 0;
    return tiled::state().most_threads;
  };
  memory::state().group_memory = false;
  memory::state().address_limit = 0;
  memory::state().data_limit = 0;
  Mat<double> free_g, limited_g;
  EXPECT_EQ(product(free_g), 8);

  const std::int64_t MiB = std::int64_t{1} << 20, peak = 600 * MiB, limit = peak * 3 / 2;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, peak, 0);
  tree.point();
  memory::state().address_limit = 0;
  memory::state().data_limit = 0;
  const int threads = product(limited_g);
  const std::int64_t room = limit - limit / 4 - peak;
  EXPECT_GT(threads, 1);
  EXPECT_LE(threads, 1 + room / fig.stack);
  EXPECT_LT(blasthreads::calls()->each_touched(), 16 * MiB);
  EXPECT_TRUE(limited_g == free_g);
}

// The memory limit of a control group (v1 and v2 trees made here, 512 MiB,
// so a step of growth is 8 MiB and the reserve 16 MiB): the run is refused
// only what the group cannot hold, the pages it will touch against the
// limit less what the group holds that the kernel cannot take back (its
// use less the page cache of files), where the kernel would end it:
// - a vector grown by doubling asks at each step for a block twice the
//   size of the one it holds, whose pages are charged whole (the path
//   cannot tell the block that replaces one of half its size from one
//   filled at once beside it): grown to 64 MiB (64 MiB and the reserve in
//   a room of 124 MiB) the run ends; grown to 128 MiB, or on to 256 MiB,
//   it stops with the group's line at the block of 128 MiB;
// - a large block of frame/bigblock, touched whole, of 100 MiB ends there,
//   of 120 MiB (with the reserve, more than the room) it stops;
// - with swap, into which the kernel would move pages, nothing is refused.
// The line gives the figures of that moment: the limit, what the group
// holds, and that plus the pages asked for and the reserve.
TEST_F(RuntimeThreads, AControlGroupRefusesOnlyWhatItCannotHold) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, cache = 100 * MiB, room = 124 * MiB;
  const std::int64_t held = limit - room, reserve = 2 * (limit / 64);
  struct Case {
    const char* what;
    bool vector;          // a vector grown by doubling, else a large block
    std::int64_t bytes;   // its last size
    bool swap;
    std::int64_t touched;  // the pages the refused request touches (0: it ends)
  };
  const Case cases[] = {
      {"vector to 64 MiB", true, 64 * MiB, false, 0},
      {"vector to 128 MiB", true, 128 * MiB, false, 128 * MiB},
      {"vector to 256 MiB", true, 256 * MiB, false, 128 * MiB},
      {"vector to 256 MiB, swap", true, 256 * MiB, true, 0},
      {"block of 100 MiB", false, 100 * MiB, false, 0},
      {"block of 120 MiB", false, 120 * MiB, false, 120 * MiB},
      {"block of 120 MiB, swap", false, 120 * MiB, true, 0},
  };
  for (const bool v2 : {false, true})
    for (const Case& c : cases) {
      const GroupTree tree{v2, dir.path()};
      const std::string what = std::string(tree.name()) + ", " + c.what;
      tree.write(limit, held + cache, cache);
      tree.point();
      if (c.swap) write_file(dir.path() + "/meminfo", "MemAvailable:   16000000 kB\nSwapTotal:   1000000 kB\n");
      int status = -1;
      const std::string out = testsupport::capture_stdout([&] {
        status = program::run([&] {
          if (c.vector) {
            std::vector<std::uint64_t> v;
            for (std::int64_t n = c.bytes / 8, i = 0; i < n; ++i) v.push_back(static_cast<std::uint64_t>(i));
            ASSERT_EQ(v.capacity() * 8, static_cast<std::size_t>(c.bytes)) << what;
          } else {
            void* p = bigblock::take(static_cast<std::size_t>(c.bytes));
            bigblock::give(p, static_cast<std::size_t>(c.bytes));
          }
        });
      });
      EXPECT_EQ(status, c.touched > 0 ? 1 : 0) << what << "\n" << out;
      if (c.touched > 0) {
        EXPECT_EQ(out, " out of memory\n the memory limit of the control group (" + std::to_string(limit / 1024) +
                           " kB) was reached: the group holds " + std::to_string(held / 1024) +
                           " kB and the run needs more than " + std::to_string((held + c.touched + reserve) / 1024) +
                           " kB\n")
            << what;
      } else {
        EXPECT_EQ(out, "") << what;
      }
    }
}

// Under a small limit a block of a step of the growth or more is checked at
// once against its pages, as one of 1 MiB is under any limit: filled at
// once (a read into a buffer), it would touch more than the reserve of two
// steps before the growth's next check. In a group of 1 MiB (a step of 64
// KiB, the reserve 128 KiB) that holds 512 KiB, a buffer of 1,000,002
// bytes (twice the longest genotype line of 500,001 characters, just under
// 1 MiB) and one of 400 KiB are refused, with the group's line; one of 300
// KiB and the reserve fit in the room. Under a limit of 512 MiB (a step of
// 8 MiB) the buffer just under 1 MiB is growth whose pages the reserve of
// 16 MiB stands for, in a room of 16.5 MiB that the buffer and the reserve
// together would pass.
TEST_F(RuntimeThreads, UnderASmallLimitABlockOfAStepIsCheckedAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t KiB = 1024, MiB = KiB * KiB;
  struct Case {
    std::int64_t limit, room, bytes;
    bool refused;
  };
  const Case cases[] = {
      {MiB, 512 * KiB, 1000002, true},
      {MiB, 512 * KiB, 400 * KiB, true},
      {MiB, 512 * KiB, 300 * KiB, false},
      {512 * MiB, 16 * MiB + 512 * KiB, 1000002, false},
  };
  for (const bool v2 : {false, true})
    for (const Case& c : cases) {
      const GroupTree tree{v2, dir.path()};
      const std::string what = std::string(tree.name()) + ", limit " + std::to_string(c.limit) + ", block of " +
                               std::to_string(c.bytes);
      const std::int64_t held = c.limit - c.room, reserve = 2 * std::max(c.limit / 64, 64 * KiB);
      tree.write(c.limit, held, 0);
      tree.point();
      int status = -1;
      const std::string out = testsupport::capture_stdout([&] {
        status = program::run([&] {
          std::vector<char> block(static_cast<std::size_t>(c.bytes), 'g');
          volatile char last = block.back();
          (void)last;
        });
      });
      EXPECT_EQ(status, c.refused ? 1 : 0) << what << "\n" << out;
      if (c.refused) {
        // The pages it needs are those of the block not in memory yet: all
        // but the one that holds the allocator's header, already written.
        const std::string head = " out of memory\n the memory limit of the control group (" +
                                 std::to_string(c.limit / 1024) + " kB) was reached: the group holds " +
                                 std::to_string(held / 1024) + " kB and the run needs more than ";
        EXPECT_EQ(out.substr(0, head.size()), head) << what;
        if (out.size() < head.size()) continue;
        const long long needs = std::atoll(out.c_str() + head.size());
        EXPECT_EQ(out.substr(head.size()), std::to_string(needs) + " kB\n") << what;
        EXPECT_LE(needs, (held + c.bytes + reserve + 1023) / 1024) << what;
        EXPECT_GE(needs, (held + c.bytes - 4096 + reserve) / 1024) << what;
      } else {
        EXPECT_EQ(out, "") << what;
      }
    }
}

// Swap on the system leaves the group's check off only where the group may
// swap: one that may not (v1 "memory.swappiness" 0, or memory and swap
// together limited to the memory limit; v2 "memory.swap.max" 0, in the
// group or a group above it) has the kernel end the run at its limit, so a
// large block of 120 MiB touched whole in a room of 124 MiB (with the
// reserve, more than the room) is refused there as without swap.
TEST_F(RuntimeThreads, SwapLeavesTheCheckOffOnlyWhereTheGroupMaySwap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, room = 124 * MiB;
  const std::string lim = std::to_string(limit) + "\n", more = std::to_string(limit + 1024 * MiB) + "\n";
  struct Case {
    const char* what;
    bool v2;
    bool swap;  // swap on the system
    std::map<std::string, std::string> files;  // beside the group's own, under the root
    bool refused;
  };
  const Case cases[] = {
      {"v1, no swap", false, false, {}, true},
      {"v1, swap", false, true, {}, false},
      {"v1, swap, swappiness 60", false, true, {{"memory/g/memory.swappiness", "60\n"}}, false},
      {"v1, swap, swappiness 0", false, true, {{"memory/g/memory.swappiness", "0\n"}}, true},
      {"v1, swap, memsw above the limit", false, true,
       {{"memory/g/memory.swappiness", "60\n"}, {"memory/g/memory.memsw.limit_in_bytes", more}}, false},
      {"v1, swap, memsw equal to the limit", false, true,
       {{"memory/g/memory.swappiness", "60\n"}, {"memory/g/memory.memsw.limit_in_bytes", lim}}, true},
      {"v2, swap", true, true, {}, false},
      {"v2, swap, swap.max max", true, true, {{"a/g/memory.swap.max", "max\n"}}, false},
      {"v2, swap, swap.max 0", true, true, {{"a/g/memory.swap.max", "0\n"}}, true},
      {"v2, swap, swap.max 0 above", true, true,
       {{"a/g/memory.swap.max", "max\n"}, {"a/memory.swap.max", "0\n"}}, true},
  };
  for (const Case& c : cases) {
    const GroupTree tree{c.v2, dir.path()};
    tree.write(limit, limit - room, 0);
    for (const auto& [name, text] : c.files) write_file(dir.path() + "/root/" + name, text);
    tree.point();
    if (c.swap) write_file(dir.path() + "/meminfo", "MemAvailable:   16000000 kB\nSwapTotal:   1000000 kB\n");
    int status = -1;
    const std::string out = testsupport::capture_stdout([&] {
      status = program::run([&] {
        void* p = bigblock::take(static_cast<std::size_t>(120 * MiB));
        bigblock::give(p, static_cast<std::size_t>(120 * MiB));
      });
    });
    EXPECT_EQ(status, c.refused ? 1 : 0) << c.what << "\n" << out;
    EXPECT_EQ(out.find(" the memory limit of the control group (524288 kB) was reached") != std::string::npos,
              c.refused)
        << c.what << "\n" << out;
  }
}

// A large block made of kept pages moved under it (frame/bigblock) brings
// the group only its fresh pages; where the system refuses the moves, the
// kept pages stay where they were and the block is all fresh pages, which
// are checked then. 64 MiB touched and kept, counted in the group's use,
// then a block of 96 MiB in a room of 60 MiB: with the moves, 32 MiB fresh
// and the reserve of 16 MiB fit; with the moves refused, all 96 MiB are
// fresh and do not fit beside the reserve (the line names them all).
TEST_F(RuntimeThreads, AMoveOfKeptPagesTheSystemRefusesIsChecked) {
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, reserve = 2 * (limit / 64);
  for (const bool refused : {false, true}) {
    const GroupTree tree{false, dir.path()};
    tree.write(limit, limit - 124 * MiB, 0);
    tree.point();
    int status = -1;
    const std::string out = testsupport::capture_stdout([&] {
      status = program::run([&] {
        bigblock::state().keep = true;
        const std::size_t first = static_cast<std::size_t>(64 * MiB), second = static_cast<std::size_t>(96 * MiB);
        char* p = static_cast<char*>(bigblock::take(first));
        std::fill(p, p + first, '\1');
        bigblock::give(p, first);
        tree.write(limit, limit - 60 * MiB, 0);  // the kept pages in the group's use
        bigblock::state().refuse_moves = refused;
        std::size_t recycled = 0;
        void* q = bigblock::take(second, &recycled);
        EXPECT_EQ(recycled, refused ? std::size_t{0} : first);
        bigblock::give(q, second);
      });
    });
    bigblock::state().reset();
    EXPECT_EQ(status, refused ? 1 : 0) << refused << "\n" << out;
    if (refused)
      EXPECT_EQ(out, " out of memory\n the memory limit of the control group (524288 kB) was reached: the group "
                     "holds " + std::to_string((limit - 60 * MiB) / 1024) + " kB and the run needs more than " +
                     std::to_string((limit - 60 * MiB + 96 * MiB + reserve) / 1024) + " kB\n");
    else
      EXPECT_EQ(out, "");
  }
}

// A request a control group cannot hold is tried again once room is made,
// as one the system refuses is: a thread at work (started by start_thread)
// lowers the group's use once the run has been refused (the tree rewritten,
// as the kernel's figure falls when a thread beside the run gives back its
// pages) and ends; the refused thread, which waits for a thread at work to
// end, asks again and gets the block. A vector of 100 MiB made at once
// (operator new) and a large block of frame/bigblock, in a group of 512
// MiB that leaves 300 MiB as the thread
// starts, 50 MiB at the request, then 300 MiB again: both end, with no
// line.
TEST_F(RuntimeThreads, AControlGroupsRefusalIsTriedAgainOnceRoomIsMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, cache = 100 * MiB;
  for (const bool vector : {true, false}) {
    const GroupTree tree{false, dir.path()};
    const std::string what = vector ? "a vector of 100 MiB" : "a large block of 100 MiB";
    tree.write(limit, limit - 300 * MiB + cache, cache);
    tree.point();
    int status = -1;
    const std::string out = testsupport::capture_stdout([&] {
      status = program::run([&] {
        threads::Thread beside = threads::start_thread([&] {
          while (!memory::refusal_noted()) std::this_thread::yield();
          tree.write(limit, limit - 300 * MiB + cache, cache);
        });
        ASSERT_TRUE(beside.joinable()) << what;
        tree.write(limit, limit - 50 * MiB + cache, cache);
        if (vector) {
          std::vector<char> v(static_cast<std::size_t>(100 * MiB), 1);
          EXPECT_EQ(v[static_cast<std::size_t>(100 * MiB) - 1], 1) << what;
        } else {
          void* p = bigblock::take(static_cast<std::size_t>(100 * MiB));
          bigblock::give(p, static_cast<std::size_t>(100 * MiB));
        }
        beside.join();
      });
    });
    EXPECT_EQ(status, 0) << what << "\n" << out;
    EXPECT_EQ(out, "") << what;
  }
}

// A large block the group refuses waits for room without holding the
// lock of the kept blocks: the thread at work beside the run hands a block
// back (bigblock::give, keeping on, which takes that lock) once the run has
// been refused, makes room and ends; the refused request then gets its
// block. Held across the wait, the lock kept the thread from ending until
// the wait gave up (10 s) and the run stopped.
TEST_F(RuntimeThreads, ALargeBlockWaitsForRoomWithoutTheLockOfTheKeptBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, cache = 100 * MiB;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, limit - 300 * MiB + cache, cache);
  tree.point();
  bigblock::state().reset();
  bigblock::state().keep = true;
  const auto small = static_cast<std::size_t>(4 * MiB);
  void* given = bigblock::take(small);
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([&] {
      threads::Thread beside = threads::start_thread([&] {
        while (!memory::refusal_noted()) std::this_thread::yield();
        bigblock::give(given, small);
        tree.write(limit, limit - 300 * MiB + cache, cache);
      });
      ASSERT_TRUE(beside.joinable());
      tree.write(limit, limit - 50 * MiB + cache, cache);
      void* p = bigblock::take(static_cast<std::size_t>(100 * MiB));
      bigblock::give(p, static_cast<std::size_t>(100 * MiB));
      beside.join();
    });
  });
  bigblock::state().reset();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

// A thread that ends while the library's layer gives back what it holds
// (the wait's lock let go meanwhile) is taken back, not taken for gone with
// no room made: the refused request then gets its block. The thread beside
// makes room once the layer is asked to give back (the run refused) and
// ends; the layer's give_back waits for it to end (its task gone from
// /proc/self/task) and gives back nothing. Counted as ended without its stack taken back, the
// thread left no one to wait for and the run stopped at once.
TEST_F(RuntimeThreads, AThreadThatEndsWhileTheLibraryGivesBackIsTakenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  if (::access("/proc/self/task", F_OK) != 0) GTEST_SKIP() << "no /proc/self/task";
  // A holder of room as a library's layer is one, asked after the threads'
  // own (it stays registered: it answers only while the test runs).
  struct WaitsForBeside : memory::Holder {
    WaitsForBeside() : memory::Holder(memory::Holder::cached) {}
    std::atomic<bool> active{false};
    std::atomic<pid_t> beside{0};
    std::atomic<int> calls{0};
    bool give_back() noexcept override {
      if (!active.load()) return false;
      ++calls;
      const std::string task = "/proc/self/task/" + std::to_string(beside.load());
      while (beside.load() == 0 || ::access(task.c_str(), F_OK) == 0) std::this_thread::yield();
      return false;
    }
  };
  static WaitsForBeside charge;
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, cache = 100 * MiB;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, limit - 300 * MiB + cache, cache);
  tree.point();
  memory::add_holder(charge);
  charge.active.store(true);
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([&] {
      threads::Thread beside = threads::start_thread([&] {
        while (charge.calls.load() == 0) std::this_thread::yield();
        tree.write(limit, limit - 300 * MiB + cache, cache);
        charge.beside.store(::gettid());
      });
      ASSERT_TRUE(beside.joinable());
      tree.write(limit, limit - 50 * MiB + cache, cache);
      void* p = bigblock::take(static_cast<std::size_t>(100 * MiB));
      bigblock::give(p, static_cast<std::size_t>(100 * MiB));
      beside.join();
    });
  });
  charge.active.store(false);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(charge.calls.load(), 1);
}

namespace {

// A holder of room registered as a library's layer is, asked after the
// threads' own, which gives back nothing and counts the calls made while
// the test runs (it stays registered: it answers only while active), and
// whether two threads have asked it.
struct CountingHolder : memory::Holder {
  CountingHolder() : memory::Holder(memory::Holder::cached) {}
  std::atomic<bool> active{false};
  std::atomic<int> calls{0};
  std::atomic<pid_t> first{0};
  std::atomic<bool> second{false};
  bool give_back() noexcept override {
    if (!active.load()) return false;
    ++calls;
    const pid_t me = ::gettid();
    pid_t none = 0;
    if (!first.compare_exchange_strong(none, me) && none != me) second.store(true);
    return false;
  }
  void start() {
    calls.store(0);
    first.store(0);
    second.store(false);
    memory::add_holder(*this);
    active.store(true);
  }
};
CountingHolder counting_holder;

}  // namespace

// Two threads whose requests a group refuses wait for a third at work to
// end without waking each other in turn: each asks the holders of room as
// it is refused and once more as the other begins to wait (each looks
// again whether anyone is left at work), then both wait; the third, once
// both have asked, stays at work for 200 ms, makes room (the tree
// rewritten) and ends, and both requests are granted. The holders are
// asked a few times all told, where the two woke each other, and asked
// every holder again, without end while the third was at work.
TEST_F(RuntimeThreads, TwoRequestsWaitingForRoomDoNotWakeEachOtherInTurn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, cache = 100 * MiB;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, limit - 300 * MiB + cache, cache);
  tree.point();
  CountingHolder& holder = counting_holder;
  holder.start();
  std::atomic<int> granted{0};
  std::atomic<bool> go{false};
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([&] {
      // The threads started while the group has room for them (300 MiB),
      // the requests made once it has 50.
      tree.write(limit, limit - 300 * MiB + cache, cache);
      threads::Thread third = threads::start_thread([&] {
        while (!holder.second.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tree.write(limit, limit - 300 * MiB + cache, cache);
      });
      auto ask = [&] {
        while (!go.load()) std::this_thread::yield();
        try {
          std::vector<char> v(static_cast<std::size_t>(100 * MiB), 1);
          if (v.back() == 1) ++granted;
        } catch (const std::bad_alloc&) {
          // given up: counted as not granted
        }
      };
      threads::Thread one = threads::start_thread(ask), two = threads::start_thread(ask);
      ASSERT_TRUE(third.joinable() && one.joinable() && two.joinable());
      tree.write(limit, limit - 50 * MiB + cache, cache);
      go.store(true);
      one.join();
      two.join();
      third.join();
    });
  });
  holder.active.store(false);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(granted.load(), 2);
  EXPECT_LE(holder.calls.load(), 8);
}

// A request that no room could grant is refused at once, no holder asked
// for room and no thread at work waited for: a size past the largest that
// an allocator takes and one past the system's memory and swap together
// (both refused by the system), and, under a group's limit of 512 MiB, a
// block of 600 MiB that the system grants and the group's check refuses.
// Each is refused (std::bad_alloc), the last with the group's line, while
// a thread beside is at work (it ends once they are refused).
TEST_F(RuntimeThreads, ARequestNoRoomCouldGrantIsRefusedWithoutMakingRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, 40 * MiB, 0);
  tree.point();
  CountingHolder& holder = counting_holder;
  holder.start();
  const std::size_t sizes[] = {static_cast<std::size_t>(PTRDIFF_MAX) + 1, std::size_t{1} << 50,
                               static_cast<std::size_t>(600 * MiB)};
  int refused = 0;
  std::string line;
  const std::string out = testsupport::capture_stdout([&] {
    (void)program::run([&] {
      std::atomic<bool> done{false};
      threads::Thread beside = threads::start_thread([&] {
        while (!done.load()) std::this_thread::yield();
      });
      ASSERT_TRUE(beside.joinable());
      for (const std::size_t bytes : sizes) {
        try {
          void* volatile p = ::operator new(bytes);
          ::operator delete(p);
        } catch (const std::bad_alloc&) {
          ++refused;
        }
      }
      line = memory::refusal_line();
      done.store(true);
      beside.join();
    });
  });
  holder.active.store(false);
  EXPECT_EQ(refused, 3) << out;
  EXPECT_EQ(holder.calls.load(), 0);
  EXPECT_EQ(line.rfind(" the memory limit of the control group (524288 kB) was reached: the group holds 40960 kB and "
                       "the run needs more than ",
                       0),
            0u)
      << line;
}

// The growth of threads that have ended is counted: in a group of 64 MiB
// (a step of growth 1 MiB, a thread's piece 128 KiB) that leaves 1 MiB,
// less than the reserve of two steps, 15 threads each take 120 KiB (under a
// piece: not added to the run's growth while they run) and end, holding
// 1.8 MiB between them; the piece of 130 KiB a thread then takes brings
// the run's growth past a step, to a check that refuses it with the
// group's line.
TEST_F(RuntimeThreads, GrowthOfThreadsThatEndedIsCounted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t KiB = 1024, MiB = 1024 * KiB, limit = 64 * MiB, cache = 10 * MiB;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, limit - MiB + cache, cache);
  tree.point();
  std::vector<std::unique_ptr<char[]>> kept(15);
  std::unique_ptr<char[]> last;
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([&] {
      for (auto& k : kept) std::thread([&k, KiB] { k.reset(new char[static_cast<std::size_t>(120 * KiB)]); }).join();
      // On a thread of its own, whose growth starts at 0 (the test's own
      // thread may carry frees of earlier tests).
      std::exception_ptr refused;
      std::thread([&] {
        try {
          last.reset(new char[static_cast<std::size_t>(130 * KiB)]);
        } catch (const std::bad_alloc&) {
          refused = std::current_exception();
        }
      }).join();
      if (refused) std::rethrow_exception(refused);
    });
  });
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find(" out of memory\n the memory limit of the control group (65536 kB) was reached"), std::string::npos)
      << out;
}

// The growth is checked as it accumulates, not only at large requests: a
// run that takes 256 KiB at a time (no request near a step) in a group
// whose use grows with it (the tree's use is raised by what the run holds,
// as the kernel counts the pages it touches) stops naming the group before
// the group's room is gone, within the reserve and a step of it (so that
// the kernel, which ends the process where the room is gone, never does).
TEST_F(RuntimeThreads, GrowthInSmallRequestsStopsBeforeTheGroupIsFull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB, cache = 10 * MiB, room = 60 * MiB;
  const std::int64_t step = limit / 64;
  for (const bool v2 : {false, true}) {
    const GroupTree tree{v2, dir.path()};
    tree.write(limit, limit - room + cache, cache);
    tree.point();
    // The use file rewritten in place without allocating (an allocation
    // refused in the writer of a file would be caught there).
    const std::string use_file = dir.path() + (v2 ? "/root/a/g/memory.current" : "/root/memory/g/memory.usage_in_bytes");
    auto set_use = [&use_file](std::int64_t use) {
      char text[32];
      const int n = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(use));
      const int fd = ::open(use_file.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text, static_cast<std::size_t>(n)), n);
      ::close(fd);
    };
    std::int64_t taken = 0;
    int status = -1;
    const std::string out = testsupport::capture_stdout([&] {
      status = program::run([&] {
        std::vector<std::unique_ptr<char[]>> held;
        held.reserve(1024);
        for (int i = 0; i < 1024; ++i) {
          held.emplace_back(new char[256 << 10]);
          taken += 256 << 10;
          if (taken % MiB == 0) set_use(limit - room + cache + taken);
        }
      });
    });
    EXPECT_EQ(status, 1) << tree.name() << "\n" << out;
    EXPECT_NE(out.find(" the memory limit of the control group (524288 kB) was reached: the group holds "),
              std::string::npos)
        << tree.name() << "\n" << out;
    EXPECT_LT(taken, room) << tree.name();
    EXPECT_GE(taken, room - 2 * step - step - MiB) << tree.name();
  }
}

// A size within an alignment of the largest is refused by the operator new
// of aligned blocks as by the plain one (std::bad_alloc), never rounded up
// past the largest number to a block of a few bytes.
TEST_F(RuntimeThreads, ASizeNearTheLargestIsRefusedAlignedOrNot) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has its own operator new";
#endif
  testsupport::reset_frame();
  const std::size_t sizes[] = {SIZE_MAX, SIZE_MAX - 10, SIZE_MAX - 63};
  for (const std::size_t bytes : sizes)
    for (const std::size_t align : {std::size_t{0}, std::size_t{16}, std::size_t{64}, std::size_t{4096}}) {
      bool refused = false;
      try {
        // Kept in a volatile, so that the compiler cannot leave the pair out.
        void* volatile p = align == 0 ? ::operator new(bytes) : ::operator new(bytes, std::align_val_t(align));
        align == 0 ? ::operator delete(p) : ::operator delete(p, std::align_val_t(align));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << "SIZE_MAX - " << SIZE_MAX - bytes << ", alignment " << align;
    }
}

// Each refusal sets every figure of the line afresh: a refusal by the
// group's limit, then one that no limit explains (a request the system
// refused with no limit in force), prints no line of the group for the
// second.
TEST_F(RuntimeThreads, ALaterRefusalDoesNotPrintTheGroupsLine) {
  TempDir dir;
  if (limits::soft_limit(RLIMIT_AS) >= 0 || limits::soft_limit(RLIMIT_DATA) >= 0)
    GTEST_SKIP() << "this process runs under a limit of its own";
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB;
  const GroupTree tree{false, dir.path()};
  tree.write(limit, limit - 40 * MiB, 0);
  tree.point();
  bool group_refused = false;
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([&] {
      try {
        (void)bigblock::take(static_cast<std::size_t>(64 * MiB));
      } catch (const std::bad_alloc&) {
        group_refused = true;
      }
      memory::no_room(static_cast<std::size_t>(MiB));
    });
  });
  EXPECT_TRUE(group_refused);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, " out of memory\n");
}

// A request near the largest size (a size computed wrong) that a block
// touched whole asks of a control group is refused with the group's line,
// its figure saturated at the largest number (2^53 kB), never taken for a
// small request by an overflow of the request and the reserve.
TEST_F(RuntimeThreads, ARequestOfTheLargestSizeIsRefusedByTheGroup) {
  TempDir dir;
  const std::int64_t MiB = std::int64_t{1} << 20, limit = 512 * MiB;
  const GroupTree tree{true, dir.path()};
  tree.write(limit, limit - 100 * MiB, 0);
  tree.point();
  bool refused = false;
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([&] {
      try {
        memory::need_room(SIZE_MAX);
      } catch (const std::bad_alloc&) {
        refused = true;
        throw;
      }
    });
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, " out of memory\n the memory limit of the control group (524288 kB) was reached: the group holds "
                 "421888 kB and the run needs more than 9007199254740992 kB\n");
}

// The threads of the process, from its list of tasks.
std::size_t task_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// spare_threads counts the threads that may start, no more than asked for
// nor than the limit allows, spends none of the limit, and returns with
// every thread it started gone from the process's tasks.
TEST_F(RuntimeThreads, SpareThreadsAreCountedAndGoneOnReturn) {
  const std::size_t before = task_count();
  for (const int limit : {-1, 0, 2, 9})
    for (const int want : {-1, 0, 1, 5}) {
      const std::string what = limit_text(limit) + ", " + std::to_string(want) + " wanted";
      threads::state().thread_starts = limit;
      const int expected = want < 1 ? 0 : limit < 0 ? want : std::min(want, limit);
      EXPECT_EQ(threads::spare_threads(want), expected) << what;
      EXPECT_EQ(threads::state().thread_starts, limit) << what;
      EXPECT_EQ(task_count(), before) << what;
    }
}

// try_thread hands back a thread that is not joinable, the work neither run
// nor consumed, when no thread may start; start_or_run then does the work
// on the caller before it returns.
TEST_F(RuntimeThreads, LoneWorkRunsOnTheCallerWithoutAThread) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const int limit : {-1, 0}) {
    const std::string what = limit_text(limit);
    threads::state().thread_starts = limit;
    int calls = 0;
    std::thread::id ran_on;
    auto work = [&] {
      ++calls;
      ran_on = std::this_thread::get_id();
    };
    threads::Thread t = threads::try_thread(work);
    EXPECT_EQ(t.joinable(), limit != 0) << what;
    if (t.joinable()) t.join();
    EXPECT_EQ(calls, limit != 0 ? 1 : 0) << what;

    threads::Thread u = threads::start_or_run(work);
    EXPECT_EQ(u.joinable(), limit != 0) << what;
    if (limit == 0) {
      EXPECT_EQ(calls, 1) << what;  // done by the time start_or_run returns
    }
    if (u.joinable()) u.join();
    EXPECT_EQ(calls, limit != 0 ? 2 : 1) << what;
    EXPECT_EQ(ran_on == caller, limit == 0) << what;
  }
}

// A stop raised by f(t) on any thread comes out of run_threads on the
// caller once every thread has ended (the other t's done), and out of
// run_shared, never ending the process.
TEST_F(RuntimeThreads, AStopOnAThreadReachesTheCaller) {
  for (const int limit : {-1, 0}) {
    const std::string what = limit_text(limit);
    for (const int failing : {0, 3}) {
      threads::state().thread_starts = limit;
      std::vector<std::atomic<int>> runs(5);
      auto r = testsupport::run_capture([&] {
        threads::run_threads(5, [&](int t) {
          ++runs[static_cast<std::size_t>(t)];
          if (t == failing) runtime::stop("piece", t, "failed");
        });
      });
      EXPECT_TRUE(r.stopped) << what;
      EXPECT_EQ(r.message, " piece " + std::to_string(failing) + " failed\n") << what;
      for (int t = 0; t < 5; ++t) EXPECT_EQ(runs[static_cast<std::size_t>(t)].load(), 1) << what << ", t " << t;
    }
    threads::state().thread_starts = limit;
    auto r = testsupport::run_capture([&] {
      threads::run_shared(4, 500, [&](std::int64_t k) {
        if (k == 17) runtime::stop("item 17 failed");
      });
    });
    EXPECT_TRUE(r.stopped) << what;
    EXPECT_EQ(r.message, " item 17 failed\n") << what;
  }
}

// A companion takes its owner's jobs one at a time on one thread of its
// own, started once: the jobs run in the order posted, on that thread; a
// job's stop comes out of wait() and the next job still runs; a post while
// a job is in hand takes nothing; end() joins the thread, and a post after
// it takes nothing (the caller runs the work). Refused, it never starts and
// takes no job.
TEST_F(RuntimeThreads, ACompanionTakesItsOwnersJobsInTurn) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const int limit : {-1, 1, 0}) {
    const std::string what = limit_text(limit);
    threads::state().thread_starts = limit;
    const int alive_before = threads::state().alive;
    threads::Companion c;
    const bool runs = limit != 0;
    EXPECT_EQ(c.start(), runs) << what;
    EXPECT_EQ(c.started(), runs) << what;
    EXPECT_EQ(c.start(), runs) << what;  // started once: no second thread taken
    EXPECT_EQ(threads::state().alive, alive_before + (runs ? 1 : 0)) << what;
    std::vector<int> order;
    std::set<std::thread::id> ran_on;
    for (int k = 0; k < 5; ++k) {
      const bool posted = c.post([&order, &ran_on, k] {
        order.push_back(k);
        ran_on.insert(std::this_thread::get_id());
      });
      EXPECT_EQ(posted, runs) << what << ", job " << k;
      if (k == 2) {
        // A stop: raised by wait(), the companion free again.
        EXPECT_EQ(c.post([] { throw std::runtime_error("job failed"); }), false) << what;  // one in hand
        c.wait();
        EXPECT_EQ(c.post([] { throw std::runtime_error("job failed"); }), runs) << what;
        if (runs) {
          try {
            c.wait();
            ADD_FAILURE() << what << ": no stop from wait()";
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job failed") << what;
          }
        }
      }
      c.wait();
      c.wait();  // nothing in hand: returns at once
    }
    EXPECT_EQ(order, runs ? std::vector<int>({0, 1, 2, 3, 4}) : std::vector<int>{}) << what;
    EXPECT_EQ(ran_on.size(), runs ? 1u : 0u) << what;
    EXPECT_EQ(ran_on.count(caller), 0u) << what;
    EXPECT_EQ(c.jobs(), runs ? 6 : 0) << what;
    // A job in hand at the end is waited for: its work done, its stop dropped.
    std::atomic<bool> go{false};
    int late = 0;
    if (runs) {
      EXPECT_TRUE(c.post([&] {
        while (!go.load()) std::this_thread::yield();
        ++late;
        throw std::runtime_error("dropped");
      })) << what;
      EXPECT_TRUE(c.busy()) << what;
      go.store(true);
    }
    c.end();
    EXPECT_EQ(late, runs ? 1 : 0) << what;
    EXPECT_FALSE(c.started()) << what;
    EXPECT_EQ(threads::state().alive, alive_before) << what;
    EXPECT_FALSE(c.start()) << what;  // ended: not started again
    bool after = false;
    EXPECT_FALSE(c.post([&] { after = true; })) << what;
    EXPECT_FALSE(after) << what;
    threads::state().reset();
  }
}

// A companion between its jobs is not work under way whose end would give
// room back: room asked for while it idles is answered at once, where a
// thread counted at work would hold the request for the whole 10 s of its
// wait (the answer is looked for within half of that).
TEST_F(RuntimeThreads, AnIdleCompanionHoldsNoRequestForRoom) {
  threads::Companion c;
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.post([] {}));
  c.wait();
  auto asked = std::async(std::launch::async, [] { return memory::make_room(); });
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  asked.wait();
  c.end();
}

// The stack a thread takes follows a `ulimit -s` the user raised: under
// 64 MiB stacks (the C library's default for a thread follows the limit)
// the threads the library starts take 64 MiB, and so do the threads the C
// library starts once a program runs (those of the BLAS library and the
// OpenMP runtime): a deep recursion on a thread may need them, and the
// fitting charges each thread what it takes. Only where no limit is set
// (unlimited) is the C library's own size cut to 8 MiB. This test runs
// again in a child under `ulimit -s 65536`.
TEST(RuntimeThreadsStacks, AThreadsStackFollowsARaisedStackLimit) {
  auto default_stack = [] {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    return size;
  };
  auto own_stack = [] {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    return size;
  };
  const std::size_t MiB = std::size_t{1} << 20;
  if (std::getenv("SDIST_STACK_CHILD") == nullptr) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "ulimit -s 65536 2>/dev/null || exit 77; SDIST_STACK_CHILD=1 exec '" + self +
                            "' --gtest_filter=RuntimeThreadsStacks.AThreadsStackFollowsARaisedStackLimit > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "no stack limit of 64 MiB may be set here";
    EXPECT_EQ(WEXITSTATUS(rc), 0) << "the test failed under ulimit -s 65536";
    return;
  }
  ASSERT_EQ(default_stack(), 64 * MiB) << "the C library's default does not follow ulimit -s here";
  EXPECT_EQ(threads::thread_stack_bytes(), static_cast<std::int64_t>(64 * MiB));
  const int status = program::run([&] {
    std::size_t started = 0, plain = 0;
    threads::Thread t = threads::try_thread([&] { started = own_stack(); });
    ASSERT_TRUE(t.joinable());
    t.join();
    std::thread([&] { plain = own_stack(); }).join();
    EXPECT_GE(started, 64 * MiB - MiB);
    EXPECT_LE(started, 64 * MiB);
    EXPECT_GE(plain, 64 * MiB - MiB);
    EXPECT_LE(plain, 64 * MiB);
  });
  EXPECT_EQ(status, 0);
}

// More room never stops a run that ends with less: under a data limit (the
// process's own, in a child) a thread beside the program (one that does
// some work behind it, here for 300 ms) starts where it fits and holds its
// stack; a request of the program that does not fit beside that stack, but
// fits without it, waits for the thread's work to end, takes its stack
// back and is made (exit 0), where it used to stop the run that, with less
// room, had done that work in line. The thread's owner then joins it as
// always. With no thread at work, a request that does not fit is refused
// at once.
TEST(RuntimeThreadsRefused, ARequestThatFitsOnceAThreadEndsWaitsForIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more data than the limit";
#endif
  for (const bool helper : {true, false}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      testsupport::reset_frame();
      memory::state().group_memory = false;
      limits::Usage now;
      if (!limits::process_usage(now)) ::_exit(120);
      const std::int64_t stack = threads::thread_stack_bytes(), room = now.data / 3 + 8 * stack;
      const rlimit lim{static_cast<rlim_t>(now.data + room), static_cast<rlim_t>(now.data + room)};
      if (::setrlimit(RLIMIT_DATA, &lim) != 0) ::_exit(121);
      std::atomic<bool> worked{false};
      threads::Thread behind;
      if (helper) {
        behind = threads::try_thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          worked = true;
        });
        if (!behind.joinable()) ::_exit(122);
      }
      const auto bytes = static_cast<std::size_t>(room - (helper ? stack / 2 : -stack));
      try {
        std::unique_ptr<char[]> block(new char[bytes]);
        block[bytes - 1] = 1;
      } catch (const std::bad_alloc&) {
        ::_exit(1);
      }
      if (helper) {
        behind.join();
        if (!worked) ::_exit(123);
      }
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), helper ? 0 : 1) << (helper ? "beside a thread at work" : "alone, beyond the room");
  }
}

// Under a limit the C library's allocator maps a large block alone and
// gives it back when it is freed, whatever blocks were freed before: after
// a freed block of 8 MiB, a block of 2 MiB taken and freed leaves the
// process's data where it was. The library's moving thresholds had put
// the 2 MiB in the heap and kept them there once freed (up to twice the
// 8 MiB are kept), so that what a run held at a step varied with the order
// of its threads' frees (in a child: the thresholds are the process's).
TEST(RuntimeThreadsRefused, AFreedLargeBlockIsGivenBackWhateverWasFreedBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    memory::bound_arenas();
    void* (*volatile take)(std::size_t) = std::malloc;
    void (*volatile give)(void*) = std::free;
    constexpr std::size_t mib = std::size_t{1} << 20;
    char* big = static_cast<char*>(take(8 * mib));
    if (big == nullptr) ::_exit(120);
    std::fill(big, big + 8 * mib, char{1});
    give(big);
    limits::Usage before, after;
    if (!limits::process_usage(before)) ::_exit(121);
    char* block = static_cast<char*>(take(2 * mib));
    if (block == nullptr) ::_exit(122);
    std::fill(block, block + 2 * mib, char{1});
    give(block);
    if (!limits::process_usage(after)) ::_exit(123);
    ::_exit(after.data - before.data < static_cast<std::int64_t>(mib) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Under a limit a block of 128 KiB or more that the program's thread frees
// and takes again (a round's work vector of 100,000 doubles) comes back
// with its pages: filling it again costs a handful of page faults, not the
// 196 of a mapping made afresh; a request of another size gets a block of
// at least its size; a block freed on another thread is not kept (what is
// kept depends on the program's thread alone), one freed on the program's
// thread is (in a child: the thresholds are the process's).
TEST(RuntimeThreadsRefused, ABlockFreedAndTakenAgainKeepsItsPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    testsupport::reset_frame();
    memory::state().group_memory = false;
    memory::state().data_limit = std::int64_t{1} << 30;  // a stand-in limit: spares up to 32 MiB
    memory::bound_arenas();
    if (!memory::keeping_spares()) ::_exit(120);
    constexpr std::size_t n = 800000, page = 4096;
    auto fill = [](void* p, std::size_t bytes) {
      volatile char* c = static_cast<volatile char*>(p);
      for (std::size_t i = 0; i < bytes; i += page / 2) c[i] = 1;
    };
    auto faults = [] {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      return ru.ru_minflt;
    };
    void* a = memory::allocate(n);
    fill(a, n);
    memory::release(a);
    const long before = faults();
    void* b = memory::allocate(n);
    fill(b, n);
    const long again = faults() - before;
    memory::release(b);
    if (again > 20) ::_exit(1);
    void* c = memory::allocate(n + 64 * 1024);
    if (::malloc_usable_size(c) < n + 64 * 1024) ::_exit(2);
    fill(c, n + 64 * 1024);
    memory::release(c);
    if (!memory::give_back_spares()) ::_exit(3);  // those of the program's thread
    void* d = memory::allocate(2 * n);
    fill(d, 2 * n);
    std::thread([d] { memory::release(d); }).join();
    if (memory::give_back_spares()) ::_exit(4);  // another thread's block kept
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: faults taken again, 2: a block too small, 3: nothing kept, 4: another thread's kept";
}

// Under a limit a request of the program's thread with no spare of its own
// size takes the smallest of up to four times its pages, cut to its own
// (the pages past it handed back): it comes with its pages in memory, as
// many as a fresh mapping would have, and a spare larger than that is left
// for a request of its size (in a child, as above).
TEST(RuntimeThreadsRefused, ALargerSpareCutToARequestKeepsItsPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    testsupport::reset_frame();
    memory::state().group_memory = false;
    memory::state().data_limit = std::int64_t{1} << 30;  // a stand-in limit: spares up to 32 MiB
    memory::bound_arenas();
    if (!memory::keeping_spares()) ::_exit(120);
    constexpr std::size_t page = 4096, big = 1600000;  // 391 pages
    auto fill = [](void* p, std::size_t bytes) {
      volatile char* c = static_cast<volatile char*>(p);
      for (std::size_t i = 0; i < bytes; i += page / 2) c[i] = 1;
    };
    auto faults = [] {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      return ru.ru_minflt;
    };
    struct Case {
      std::size_t bytes;
      bool served;  // by the spare of `big`
    };
    // 74 pages: the spare is more than four times that; 196 and 98 pages: it is not.
    const Case cases[] = {{300000, false}, {800000, true}, {400000, true}};
    for (const Case& c : cases) {
      void* b = memory::allocate(big);
      fill(b, big);
      memory::release(b);  // kept
      const long before = faults();
      void* r = memory::allocate(c.bytes);
      fill(r, c.bytes);
      const long taken = faults() - before;
      const std::size_t usable = ::malloc_usable_size(r);
      if (usable < c.bytes) ::_exit(1);
      if (c.served) {
        if (taken > 20) ::_exit(2);
        // Cut to the request's mapping: its pages and the header's.
        if (usable + 2 * sizeof(std::size_t) > (c.bytes + 2 * sizeof(std::size_t) + page - 1) / page * page) ::_exit(3);
      } else {
        if (taken < static_cast<long>(c.bytes / page) - 4) ::_exit(4);
        // The spare left whole for a block of its size.
        const long again = faults();
        void* b2 = memory::allocate(big);
        fill(b2, big);
        if (faults() - again > 20) ::_exit(5);
        memory::release(b2);
      }
      memory::release(r);
      (void)memory::give_back_spares();
    }
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a block too small, 2: a cut spare's pages faulted in, 3: not cut, "
                                       "4: a spare of more than four times served, 5: that spare not left whole";
}

// The spares are room: under a data limit (the process's own, in a child),
// a request that fits only once the spare kept is given back is made,
// taken on the path that throws and on the one that answers at once inside
// a library, where it used to fit and must still.
TEST(RuntimeThreadsRefused, ARequestThatFitsWithoutTheSparesHasThemGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves more data than the limit";
#endif
  for (const bool inside : {false, true}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      testsupport::reset_frame();
      memory::state().group_memory = false;
      limits::Usage now;
      if (!limits::process_usage(now)) ::_exit(120);
      const std::int64_t room = std::int64_t{64} << 20, limit = now.data + room;
      const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setrlimit(RLIMIT_DATA, &lim) != 0) ::_exit(121);
      memory::bound_arenas();
      if (!memory::keeping_spares()) ::_exit(122);
      const std::size_t spare = static_cast<std::size_t>(std::min<std::int64_t>(limit / 64, std::int64_t{8} << 20));
      void* s = memory::allocate(spare);
      std::memset(s, 1, spare);
      memory::release(s);
      const auto bytes = static_cast<std::size_t>(room) - spare / 2;
      void* p = nullptr;
      try {
        p = inside ? memory::allocate_inside(bytes) : memory::allocate(bytes);
      } catch (const std::bad_alloc&) {
        ::_exit(1);
      }
      if (p == nullptr) ::_exit(1);
      static_cast<char*>(p)[bytes - 1] = 1;
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (inside ? "inside a library" : "thrown");
  }
}

// ---------------------------------------------------------------- callers under refusal

// Genotype records of one length: an identifier in 11 columns, then codes.
TEST_F(RuntimeThreads, GenotypeRecordsReadWholeWithoutThreads) {
  TempDir dir;
  const int n = 37, nsnp = 53;
  std::mt19937 rng(5u);
  const char codes[] = {'0', '1', '2', '5'};
  std::string text;
  std::vector<std::uint8_t> want;
  for (int a = 1; a <= n; ++a) {
    std::string id = "G" + std::to_string(a);
    text += id + std::string(11 - id.size(), ' ');
    for (int j = 0; j < nsnp; ++j) {
      const char c = codes[rng() % 4];
      text += c;
      want.push_back(static_cast<std::uint8_t>(c - '0'));
    }
    text += '\n';
  }
  write_file("geno.txt", text);
  std::string bad = text;
  bad[static_cast<std::size_t>(30 * (11 + nsnp + 1) + 11 + 7)] = '7';  // record 31, a code 7
  write_file("bad.txt", bad);
  for (const int limit : {-1, 0, 1}) {
    const std::string what = limit_text(limit);
    threads::state().thread_starts = limit;
    Mat<std::uint8_t> m(nsnp, n, 0xEE);
    ASSERT_TRUE(genomic::read_fixed_codes("geno.txt", 11, nsnp, m, 4)) << what;
    EXPECT_EQ(std::vector<std::uint8_t>(m.data(), m.data() + want.size()), want) << what;
    if (limit > 0) {
      EXPECT_EQ(threads::state().thread_starts, 0) << what;  // its threads asked for through the starter
    }
    threads::state().thread_starts = limit;
    Mat<std::uint8_t> b(nsnp, n, 0xEE);
    EXPECT_FALSE(genomic::read_fixed_codes("bad.txt", 11, nsnp, b, 4)) << what;
  }
}

// A block of the relationship matrix among chosen animals: the same bits
// with 4 threads asked for, however many start, and the tabular method's
// values.
TEST_F(RuntimeThreads, RelationshipBlockAlikeWithoutThreads) {
  const int n = 300;
  std::mt19937 rng(11u);
  std::vector<int> sire{0}, dam{0};
  testsupport::ParentList list;
  for (int a = 1; a <= n; ++a) {
    auto parent = [&] { return a <= 10 || rng() % 8 == 0 ? 0 : 1 + static_cast<int>(rng() % static_cast<unsigned>(a - 1)); };
    const int s = parent(), d = parent();
    sire.push_back(s);
    dam.push_back(d);
    list.emplace_back(s - 1, d - 1);
  }
  const std::vector<double> A = testsupport::tabular_matrix(list);
  const std::vector<double> f = pedigree::meuwissen_luo(sire, dam);
  std::vector<int> animals;
  for (int a = n; a >= 1; a -= 5) animals.push_back(a);  // 60 animals: four blocks of columns
  const auto m = static_cast<i64>(animals.size());
  Mat<double> free_run;
  pedigree::relationship_block(sire, dam, f, animals, free_run, 4);
  for (i64 i = 1; i <= m; ++i)
    for (i64 j = 1; j <= m; ++j) {
      const auto ai = static_cast<std::size_t>(animals[static_cast<std::size_t>(i - 1)] - 1);
      const auto aj = static_cast<std::size_t>(animals[static_cast<std::size_t>(j - 1)] - 1);
      ASSERT_NEAR(free_run(i, j), A[ai * n + aj], 1e-12) << i << " " << j;
    }
  for (const int limit : {0, 1}) {
    threads::state().thread_starts = limit;
    Mat<double> out;
    std::vector<i64> reported;
    pedigree::relationship_block(sire, dam, f, animals, out, 4, [&](i64 done) { reported.push_back(done); });
    EXPECT_TRUE(out.std() == free_run.std()) << limit_text(limit);
    EXPECT_EQ(threads::state().thread_starts, 0) << limit_text(limit);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), m) << limit_text(limit);
  }
}

// ---------------------------------------------------------------- processors

// The processors of the affinity set, counted here.
int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return std::max(1, CPU_COUNT(&set));
}

// usable_cpus against a control-group tree made here: the quota of the
// process's group and of the groups above it, v2 ("cpu.max") and v1
// ("cpu.cfs_quota_us" over "cpu.cfs_period_us"), each limit rounded up,
// the smallest one holding, and no limit where files are missing.
TEST_F(RuntimeThreads, UsableProcessorsFollowTheGroupQuota) {
  TempDir dir;
  const int aff = affinity_count();
  struct Case {
    const char* what;
    const char* proc;                              // the process's group file
    std::map<std::string, std::string> files;      // under the root
    int quota;                                     // processors it allows (0: no limit)
  };
  const std::vector<Case> cases = {
      {"v2, no quota", "0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}}, 0},
      {"v2, two processors", "0::/a/b\n", {{"a/b/cpu.max", "200000 100000\n"}}, 2},
      {"v2, one and a half rounded up", "0::/a/b\n", {{"a/b/cpu.max", "150000 100000\n"}}, 2},
      {"v2, a tenth is still one", "0::/a/b\n", {{"a/b/cpu.max", "10000 100000\n"}}, 1},
      {"v2, a parent limits more than its child", "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "100000 100000\n"}}, 1},
      {"v2, the child limits more than its parent", "0::/a/b\n",
       {{"a/b/cpu.max", "300000 100000\n"}, {"a/cpu.max", "max 100000\n"}, {"cpu.max", "500000 100000\n"}}, 3},
      {"v2, the group's folder missing, the root's quota", "0::/elsewhere/c\n", {{"cpu.max", "300000 50000\n"}}, 6},
      {"v2, no quota files", "0::/a/b\n", {{"a/b/cgroup.procs", "1\n"}}, 0},
      {"v2, a file that does not read as a quota", "0::/a\n", {{"a/cpu.max", "lots\n"}}, 0},
      {"v1, cpu with cpuacct", "4:memory:/m\n3:cpu,cpuacct:/g\n",
       {{"cpu,cpuacct/g/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1, no quota", "1:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 and v2 both, the smaller", "1:cpu:/\n0::/\n",
       {{"cpu/cpu.cfs_quota_us", "200000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}, {"cpu.max", "400000 100000\n"}}, 2},
      {"no group file", nullptr, {}, 0},
  };
  for (const Case& c : cases) {
    const fs::path root = fs::path(dir.path()) / "root";
    testsupport::write_tree(root.string(), c.files);
    const std::string proc = (fs::path(dir.path()) / "cgroup").string();
    fs::remove(proc);
    if (c.proc) write_file(proc, c.proc);
    testsupport::reset_frame();
    machine::state().proc_cgroup = proc;
    machine::state().cgroup_root = root.string();
    EXPECT_EQ(machine::usable_cpus(), c.quota > 0 ? std::min(aff, c.quota) : aff) << c.what;
  }
}

// The quota is read once per process (a reset reads it again); the
// setting state().threads goes before everything.
TEST_F(RuntimeThreads, QuotaReadOnceAndTheSettingFirst) {
  TempDir dir;
  const int aff = affinity_count();
  fs::create_directories("root/a");
  write_file("cgroup", "0::/a\n");
  write_file("root/a/cpu.max", "100000 100000\n");
  const std::string here = dir.path();
  auto point = [&] {
    testsupport::reset_frame();
    machine::state().proc_cgroup = here + "/cgroup";
    machine::state().cgroup_root = here + "/root";
  };
  point();
  EXPECT_EQ(machine::usable_cpus(), 1);
  write_file("root/a/cpu.max", "max 100000\n");
  EXPECT_EQ(machine::usable_cpus(), 1);  // as first read
  point();
  EXPECT_EQ(machine::usable_cpus(), aff);
  machine::state().threads = 7;
  EXPECT_EQ(machine::usable_cpus(), 7);
  testsupport::reset_frame();
  EXPECT_EQ(machine::state().threads, 0);
  EXPECT_EQ(threads::state().thread_starts, -1);
  EXPECT_EQ(machine::state().cgroup_root, "/sys/fs/cgroup");
}

// ---------------------------------------------------------------- the system refuses

// An unprivileged user for the runs under a process limit: the limit on
// processes does not hold for the superuser.
constexpr uid_t nobody = 65534;

struct Outcome {
  int status = -1;  // exit status, -1 when the program ended by a signal
  int signal = 0;
  std::string out;  // standard output and standard error
};

// Runs program with args in folder, standard input from input (a file in the
// folder) and both outputs to "run.out" there. With a process limit above
// 0 the child becomes the user nobody when it is the superuser (the folder
// is handed to that user first) and sets RLIMIT_NPROC to it: at 1 no
// thread can be started, at 3 two (as long as nobody runs nothing else).
// A program still running after two minutes is ended by SIGALRM.
// The threaded BLAS is held to one thread (its own start-up threads are no
// part of this library), and the leak check of a sanitizer build, which
// needs a thread of its own, is off.
//
// The build and the scratch folder may lie under a folder that only their
// owner can enter (a home folder, a mktemp -d folder), where the user
// nobody can reach neither by name. So the child enters the folder and
// opens the program while it is still the superuser, and starts the
// program from the open file: the program then works on names relative to
// its folder, as every program of the suite does.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                const std::string& input, int process_limit) {
  const bool limited = process_limit > 0;
  const bool root = ::geteuid() == 0;
  if (limited && root) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) (void)::chown(e.path().c_str(), nobody, nobody);
    (void)::chown(folder.c_str(), nobody, nobody);
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("OPENBLAS_NUM_THREADS=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0) env_text.push_back(v);
  }
  env_text.push_back("OPENBLAS_NUM_THREADS=1");
  env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> env, argv;
  for (std::string& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string in_path = folder + "/" + input, out_path = folder + "/run.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(120);
    if (::chdir(folder.c_str()) != 0) ::_exit(121);
    const int exe = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) ::_exit(125);
    if (limited) {
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(122);
      const rlimit most{static_cast<rlim_t>(process_limit), static_cast<rlim_t>(process_limit)};
      if (::setrlimit(RLIMIT_NPROC, &most) != 0) ::_exit(123);
    }
    ::alarm(120);  // a program that waits for ever ends by SIGALRM
    ::fexecve(exe, argv.data(), env.data());
    ::_exit(124);
  }
  int rc = 0;
  Outcome r;
  if (pid < 0 || ::waitpid(pid, &rc, 0) != pid) return r;
  if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  if (WIFSIGNALED(rc)) r.signal = WTERMSIG(rc);
  r.out = read_file(out_path);
  return r;
}

// Every file of a folder but the run's output, with its contents.
std::map<std::string, std::string> files_in(const std::string& folder) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename() != "run.out")
      m[e.path().filename().string()] = read_file(e.path().string());
  return m;
}

// Sardovel on a pedigree of 40,000 animals, four of them genotyped: its
// A-inverse and H-inverse tables span several runs of slots, which are
// formatted on threads, and the binary GimA22i file is written behind.
// Under the process limit the same files come out, exit status 0.
TEST(RuntimeThreadsRefused, SardovelWritesTheSameFilesWithoutThreads) {
  TempDir dir;
  const int n = 40000;
  std::string ped = "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 0\n";
  std::mt19937 rng(3u);
  for (int a = 7; a <= n; ++a) {
    auto parent = [&] { return rng() % 10 == 0 ? 0 : 1 + static_cast<int>(rng() % static_cast<unsigned>(a - 1)); };
    const int s = parent(), d = parent();
    ped += std::to_string(a) + " " + std::to_string(s) + " " + std::to_string(d) + "\n";
  }
  std::string par = testsupport::sardovel_par("OPTION saveAinv\nOPTION saveHinv\nOPTION thrStopCorAG -1\n");
  const std::string six = "3 6 cross";
  ASSERT_NE(par.find(six), std::string::npos);
  par.replace(par.find(six), six.size(), "3 " + std::to_string(n) + " cross");
  std::map<bool, Outcome> runs;
  std::map<bool, std::map<std::string, std::string>> files;
  for (const bool limited : {false, true}) {
    const std::string folder = dir.path() + (limited ? "/limited" : "/free");
    fs::create_directory(folder);
    write_file(folder + "/ped.txt", ped);
    write_file(folder + "/geno.txt_XrefID", "3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
    write_file(folder + "/geno.txt", "ANIM3   22101\nANIM4   00012\nANIM5   01210\nANIM6   10101\n");
    write_file(folder + "/par.txt", par);
    write_file(folder + "/answer", "par.txt\n");
    runs[limited] = run_program(SDIST_BINARY_DIR "/Sardovel/Sardovel", {}, folder, "answer", limited ? 1 : 0);
    files[limited] = files_in(folder);
  }
  ASSERT_EQ(runs[false].status, 0) << runs[false].out;
  EXPECT_EQ(runs[true].signal, 0) << runs[true].out;
  ASSERT_EQ(runs[true].status, 0) << runs[true].out;
  ASSERT_GT(files[false].at("Ainv.txt").size(), std::size_t{131072} * 46);  // beyond one run of slots
  ASSERT_EQ(files[false].size(), files[true].size());
  for (const auto& [name, text] : files[false]) {
    ASSERT_TRUE(files[true].count(name)) << name;
    EXPECT_TRUE(files[true].at(name) == text) << name << " differs";
  }
}

// Calistrom computes on its main thread (its recursion keeps its pending
// pairs in the heap) and starts a thread only to write a result file past
// 256 MiB, which the main thread writes itself when the thread is refused
// (calistrom_test: LargeResultsWithAndWithoutTheWritersThread). As the user
// nobody under a limit of one process, the example's two
// runs (examples/Calistrom; whole pedigree with year groups, then method 2
// with the mating lists) write the files of the same runs without the
// limit, exit status 0.
TEST(RuntimeThreadsRefused, CalistromRunsWithoutAThread) {
  TempDir dir;
  const std::vector<std::vector<std::string>> runs = {
      {"--pedfile", "pedigree.txt", "--yob", "--niter", "10"},
      {"--pedfile", "pedigree.txt", "--method", "2", "--sfile", "sires.txt", "--dfile", "dams.txt", "--allped"}};
  std::map<int, std::map<std::string, std::string>> files;
  for (const int limit : {0, 1}) {
    const std::string folder = dir.path() + "/run" + std::to_string(limit);
    fs::create_directory(folder);
    for (const char* name : {"pedigree.txt", "sires.txt", "dams.txt"})
      fs::copy_file(std::string(SDIST_SOURCE_DIR "/examples/Calistrom/") + name, folder + "/" + name);
    write_file(folder + "/empty", "");
    for (const auto& args : runs) {
      const Outcome r = run_program(SDIST_BINARY_DIR "/Calistrom/Calistrom", args, folder, "empty", limit);
      EXPECT_EQ(r.signal, 0) << r.out;
      ASSERT_EQ(r.status, 0) << r.out;
      for (auto& [name, text] : files_in(folder)) {
        // The group averages carry the seconds of each round.
        if (name.ends_with(".inbavgs")) continue;
        files[limit][args.back() + ": " + name] = text;
      }
    }
  }
  ASSERT_TRUE(files[0].count("10: pedigree.txt.solinb"));
  ASSERT_TRUE(files[0].count("--allped: sires.txt_dams.txt.matings"));
  EXPECT_EQ(files[1], files[0]);
}

// The threaded form of Sardovel runs its OpenMP teams and its BLAS threads
// ("nthreads") on no more threads than the process may start: under a limit
// of 3 processes it writes the files of a free run, where the OpenMP
// runtime used to end it ("Thread creation failed") and OpenBLAS to wait
// for workers that never started. Its report lines show the teams that ran.
TEST(RuntimeThreadsRefused, ThreadedSardovelFitsItsTeamsToTheLimit) {
  const std::string program = SDIST_BINARY_DIR "/Sardovel/Sardovel_mkl";
  if (!fs::exists(program)) GTEST_SKIP() << "the threaded form is not built here";
  TempDir dir;
  for (const std::string threads : {"", "OPTION nthreads 6\n"}) {
    SCOPED_TRACE(threads);
    std::map<int, Outcome> runs;
    std::map<int, std::map<std::string, std::string>> files;
    for (const int limit : {0, 3}) {
      const std::string folder = dir.path() + "/run" + std::to_string(limit) + (threads.empty() ? "" : "n");
      fs::create_directory(folder);
      write_file(folder + "/ped.txt", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 0\n");
      write_file(folder + "/geno.txt_XrefID", "3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
      write_file(folder + "/geno.txt", "ANIM3   22101\nANIM4   00012\nANIM5   01210\nANIM6   10101\n");
      write_file(folder + "/par.txt", testsupport::sardovel_par("OPTION saveHinv\nOPTION thrStopCorAG -1\n" + threads));
      write_file(folder + "/answer", "par.txt\n");
      runs[limit] = run_program(program, {}, folder, "answer", limit);
      files[limit] = files_in(folder);
    }
    ASSERT_EQ(runs[0].status, 0) << runs[0].out;
    EXPECT_EQ(runs[3].signal, 0) << runs[3].out;
    ASSERT_EQ(runs[3].status, 0) << runs[3].out;
    EXPECT_EQ(runs[3].out.find("libgomp"), std::string::npos) << runs[3].out;
    // "    Dgemm MKL #threads=" and the two widths of 5: the BLAS threads,
    // then the team. Under the limit at most 3 threads in all.
    const std::string label = "    Dgemm MKL #threads= ";
    const std::size_t at = runs[3].out.find(label);
    ASSERT_NE(at, std::string::npos) << runs[3].out;
    const int blas = std::stoi(runs[3].out.substr(at + label.size(), 5));
    const int team = std::stoi(runs[3].out.substr(at + label.size() + 5, 5));
    EXPECT_GE(blas, 1);
    EXPECT_GE(team, 1);
    EXPECT_LE(team, 3);
    EXPECT_LE(blas + team - 1, 3) << "threads of the BLAS library and of the team together";
    ASSERT_TRUE(files[0].count("Hinv.txt"));
    EXPECT_EQ(files[0], files[3]);
  }
}

}  // namespace
