// The BLAS library's threads after the start-up call of the programs: the
// default build runs the library on one thread; a pool started again from
// a thread with the floating-point control set computes with that control
// in every worker (subnormal numbers flushed to zero, as on the main
// thread); a thread inherits the control of the thread that creates it.
// How the programs link the library: only those that call it, through a
// copy of its archive whose own calls alone reach the BLAS layer's hooks,
// which stop the run with the limit's line when a request of the library
// is refused.
#include "dense/blasthreads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "blas_pool.h"
#include "frame/limits.h"
#include "frame/runtime.h"
#include "frame/program.h"

namespace {

using testsupport::nonzero_in_subnormal_product;
using testsupport::uniform_value_of_product;

// Large enough that the library splits the product among its threads.
constexpr int kM = 1024, kN = 1024, kK = 256;

// The six programs.
const char* const kPrograms[] = {"Quenrik", "Sardovel", "Morlaine", "Morlaineb", "Calistrom", "Drensill"};

std::string program_path(const std::string& name) { return std::string(SDIST_BINARY_DIR "/") + name + "/" + name; }

// What a command prints on its standard output.
std::string command_output(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return text;
}

}  // namespace

extern "C" {
// The BLAS layer's hook that the library's callers of its buffer allocator
// reach, and one routine of the library that asks malloc for memory of its
// own (a transposed copy of the matrix, column-major 102, transposed 112).
void* sdist_blas_buffer_take(int procpos);
void cblas_dimatcopy(int order, int trans, int rows, int cols, double alpha, double* a, int lda, int ldb);
}

// As a program starts: the control set by program::run, then the start-up
// call as the first thing of the body.
TEST(BlasThreads, StartProgramLeavesTheDefaultBuildOneThreadThatFlushes) {
  EXPECT_EQ(blasthreads::max_threads(), 1) << "the library started with more than one thread";
  testsupport::clear_fp_mode();
  blasthreads::set_num_threads(4);
  int status = program::run([] {
    blasthreads::start_program();
    EXPECT_EQ(blasthreads::max_threads(), 1);
    EXPECT_EQ(blasthreads::blas_domain_max_threads(), 1);
    EXPECT_EQ(nonzero_in_subnormal_product(kM, kN, kK), 0);
    EXPECT_EQ(uniform_value_of_product(kM, kN, kK), kK / 2);
  });
  EXPECT_EQ(status, 0);
}

// Workers started while the control was the default one (four threads set
// before the control), then the pool started again: every worker flushes,
// the count stays, and the workers are there again.
TEST(BlasThreads, RestartedPoolFlushesSubnormalsInEveryWorker) {
  testsupport::clear_fp_mode();
  blasthreads::set_num_threads(4);
  blasthreads::restart_pool();
  EXPECT_TRUE(testsupport::fp_mode_set());
  EXPECT_EQ(blasthreads::max_threads(), 4);
  EXPECT_GE(testsupport::process_threads(), 4);
  EXPECT_EQ(nonzero_in_subnormal_product(kM, kN, kK), 0);
  EXPECT_EQ(uniform_value_of_product(kM, kN, kK), kK / 2);
  // A larger count later adds workers from the calling thread, which has
  // the control.
  blasthreads::set_num_threads(8);
  EXPECT_EQ(nonzero_in_subnormal_product(kM, kN, kK), 0);
}

#if defined(__x86_64__)
// What restart_pool relies on: a new thread starts with the control of the
// thread that creates it.
TEST(BlasThreads, NewThreadInheritsTheControl) {
  for (bool set : {true, false}) {
    if (set)
      runtime::set_fp_mode();
    else
      testsupport::clear_fp_mode();
    bool seen = !set;
    std::thread([&] { seen = testsupport::fp_mode_set(); }).join();
    EXPECT_EQ(seen, set);
  }
}
#endif

// No program of the default build starts a thread of the BLAS library's
// pool (one thread when it writes its first line, with and without the
// user's OPENBLAS_NUM_THREADS and under an address-space limit), and each
// keeps the user's OPENBLAS_NUM_THREADS (or its absence) in its
// environment, which the programs it starts inherit. Each runs on every
// processor that is online, so that the library, which takes no more
// threads than it finds processors, would start a pool of the user's count
// were it not held to one thread.
TEST(BlasThreadsPrograms, NoPoolAndTheUsersEnvironment) {
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: the library would start no pool anyway";
  struct Case {
    const char* blas;  // nullptr: unset
    long as_kib;
  };
  std::vector<Case> cases = {{nullptr, 0}, {"7", 0}, {"1", 0}};
#if !defined(__SANITIZE_ADDRESS__)
  cases.push_back({"15", 1000000});
  cases.push_back({nullptr, 600000});
#endif
  for (const char* name : kPrograms) {
    for (const Case& c : cases) {
      const std::string what = std::string(name) + " OPENBLAS_NUM_THREADS=" + (c.blas ? c.blas : "(unset)") +
                               " ulimit -v " + std::to_string(c.as_kib);
      const testsupport::Seen seen = testsupport::seen_at_first_write(program_path(name), c.blas, c.as_kib, true);
      EXPECT_EQ(seen.threads, 1) << what;
      EXPECT_EQ(seen.blas_threads, c.blas ? c.blas : "-") << what;
    }
  }
}

// A program that calls no BLAS routine links none of the library: Quenrik,
// Calistrom and Drensill hold no symbol of OpenBLAS nor of its threads and
// need no GNU Fortran runtime; Sardovel, Morlaine and Morlaineb, which
// call it, hold them.
TEST(BlasThreadsPrograms, OnlyTheProgramsThatCallTheLibraryLinkIt) {
  for (const char* name : kPrograms) {
    const std::string program = program_path(name);
    const std::string symbols = command_output("nm " + program);
    const std::string needed = command_output("readelf -d " + program);
    ASSERT_NE(symbols.find(" T main"), std::string::npos) << name << ": no symbol read";
    const bool calls = std::string(name) == "Sardovel" || std::string(name).rfind("Morlaine", 0) == 0;
    for (const char* symbol : {" gotoblas\n", " dgemm_\n", " openblas_get_num_threads\n", " blas_thread_init\n",
                               " sdist_blas_buffer_take\n"})
      EXPECT_EQ(symbols.find(symbol) != std::string::npos, calls) << name << ":" << symbol;
    EXPECT_EQ(needed.find("libgfortran"), std::string::npos) << name;
    EXPECT_EQ(needed.find("openblas"), std::string::npos) << name;
  }
}

// The hooks take only the library's calls: the mmap and malloc that the
// program (and this test) calls are the C library's, and no program holds
// a wrap of either.
TEST(BlasThreadsPrograms, TheProgramsOwnMmapAndMallocAreTheCLibrarys) {
  void* (*const own_mmap)(void*, size_t, int, int, int, off_t) = &::mmap;
  void* (*const own_malloc)(size_t) = &std::malloc;
  EXPECT_EQ(reinterpret_cast<void*>(own_mmap), ::dlsym(RTLD_NEXT, "mmap"));
  EXPECT_EQ(reinterpret_cast<void*>(own_malloc), ::dlsym(RTLD_NEXT, "malloc"));
  for (const char* name : kPrograms) {
    const std::string symbols = command_output("nm " + program_path(name));
    ASSERT_NE(symbols.find(" T main"), std::string::npos) << name << ": no symbol read";
    EXPECT_EQ(symbols.find("__wrap_"), std::string::npos) << name;
    EXPECT_EQ(symbols.find("__real_"), std::string::npos) << name;
  }
}

// Every road the library takes to memory of its own ends, when the system
// refuses it, in the limit's line and status 1 at once: its work buffers
// (what its callers of blas_memory_alloc reach; one more is taken than the
// process has mapped, so that one is mapped afresh) and its malloc (the transposed
// copy of a matrix), under a data limit and under an address-space limit
// with 8 MiB of room left, each in a child process of its own.
TEST(BlasThreadsLimits, EveryRefusedRequestOfTheLibraryStopsWithTheLimitsLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space and data than the limits";
#endif
  const int rows = 2000, cols = 4000;
  struct Road {
    const char* what;
    const char* text;  // what the first line says was refused
    double bytes;      // its size
    void (*take)(double* a);
  };
  const Road roads[] = {
      {"a work buffer", "a work buffer of the BLAS library (128.0 MiB)", 128.0 * 1048576,
       [](double*) {
         for (int k = blasthreads::mapped(); k >= 0; --k) (void)sdist_blas_buffer_take(0);
       }},
      {"malloc", "memory that the BLAS library asked for (122.1 MiB)", 4000.0 * 4000 * 8,
       [](double* a) { cblas_dimatcopy(102, 112, rows, cols, 1.0, a, rows, cols); }},
  };
  for (const Road& road : roads)
    for (const bool address_space : {false, true}) {
      const std::string what = std::string(road.what) + (address_space ? ", address space" : ", data");
      std::FILE* out = std::tmpfile();
      ASSERT_NE(out, nullptr);
      std::vector<double> a(static_cast<std::size_t>(cols) * cols, 1.0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        limits::Usage now;
        if (!limits::process_usage(now)) ::_exit(120);
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>((address_space ? now.size : now.data) + (8 << 20));
        if (::setrlimit(address_space ? RLIMIT_AS : RLIMIT_DATA, &lim) != 0 || ::dup2(::fileno(out), 1) < 0) ::_exit(121);
        road.take(a.data());
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      std::rewind(out);
      std::string text;
      char buf[1024];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
      std::fclose(out);
      ASSERT_TRUE(WIFEXITED(status)) << what;
      EXPECT_EQ(WEXITSTATUS(status), 1) << what << "\n" << text;
      // " out of memory: <what>", then the limit's line as every refusal
      // words it: " the data limit (ulimit -d L kB) was reached: the run
      // holds H kB and needs more than N kB", N above L, N - H the request.
      const std::string head = " out of memory: " + std::string(road.text) + "\n the " +
                               (address_space ? "address-space" : "data") + " limit (ulimit " +
                               (address_space ? "-v " : "-d ");
      ASSERT_EQ(text.rfind(head, 0), 0u) << what << "\n" << text;
      long long limit = 0, held = 0, needed = 0;
      ASSERT_EQ(std::sscanf(text.c_str() + head.size(), "%lld kB) was reached: the run holds %lld kB and needs more than %lld kB\n",
                            &limit, &held, &needed),
                3)
          << what << "\n" << text;
      EXPECT_GT(needed, limit) << what;
      EXPECT_LE(held, limit) << what;
      EXPECT_NEAR(static_cast<double>(needed - held), road.bytes / 1024.0, 1.0) << what;
      EXPECT_EQ(text.back(), '\n') << what;
    }
}

// No program calls exec on itself (nor on anything: the programs they
// start are started by posix_spawn): none imports a function of the exec
// family.
TEST(BlasThreadsPrograms, NoProgramImportsExec) {
  for (const char* name : kPrograms) {
    const std::string cmd = "nm -D --undefined-only " + program_path(name);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << cmd;
    std::string symbols;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) symbols.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << cmd;
    EXPECT_NE(symbols.find(" U "), std::string::npos) << name << ": no symbol read";
    for (const char* exec : {" exec", " fexecve"}) EXPECT_EQ(symbols.find(std::string(" U") + exec), std::string::npos) << name << ": " << exec;
  }
}
