// The BLAS library's threads after the start-up call of the programs: the
// default build runs the library on one thread; a pool started again from
// a thread with the floating-point control set computes with that control
// in every worker (subnormal numbers flushed to zero, as on the main
// thread); a thread inherits the control of the thread that creates it.
#include "dense/blasthreads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include "frame/runtime.h"

namespace {

using testsupport::nonzero_in_subnormal_product;
using testsupport::uniform_value_of_product;

// Large enough that the library splits the product among its threads.
constexpr int kM = 1024, kN = 1024, kK = 256;

// The six programs.
const char* const kPrograms[] = {"Quenrik", "Sardovel", "Morlaine", "Morlaineb", "Calistrom", "Drensill"};

std::string program_path(const std::string& name) { return std::string(SDIST_BINARY_DIR "/") + name + "/" + name; }

// What a program shows of itself as it writes its first bytes: its threads
// and the value of OPENBLAS_NUM_THREADS in its environment ("-" unset).
struct Seen {
  int threads = -1;
  std::string blas_threads;
};

// Starts the program with its standard output a pipe filled up beforehand,
// so that its first write waits (after the libraries were loaded and main
// was reached), reads what it shows while it waits, and kills it. The
// child sets OPENBLAS_NUM_THREADS to `blas` (nullptr: unset) and, when
// as_kib > 0, an address-space limit of as_kib kB.
Seen seen_at_first_write(const std::string& program, const char* blas, long as_kib) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  while (::write(out[1], fill.data(), fill.size()) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (blas)
      ::setenv("OPENBLAS_NUM_THREADS", blas, 1);
    else
      ::unsetenv("OPENBLAS_NUM_THREADS");
    if (as_kib > 0) {
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(as_kib) * 1024;
      ::setrlimit(RLIMIT_AS, &lim);
    }
    ::dup2(out[1], STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  Seen seen;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream wchan(proc + "/wchan");
    std::string w;
    std::getline(wchan, w);
    if (w.find("pipe_write") != std::string::npos) {
      std::ifstream status(proc + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) seen.threads = std::atoi(line.c_str() + 8);
      // The variables, each ended by a NUL; one more in front, so that
      // every name follows one.
      std::ifstream env(proc + "/environ", std::ios::binary);
      const std::string all = std::string(1, '\0') + std::string((std::istreambuf_iterator<char>(env)),
                                                                 std::istreambuf_iterator<char>());
      const std::string key = std::string(1, '\0') + "OPENBLAS_NUM_THREADS=";
      const std::size_t at = all.find(key);
      if (at == std::string::npos) {
        seen.blas_threads = "-";
      } else {
        const std::size_t from = at + key.size();
        seen.blas_threads = all.substr(from, all.find('\0', from) - from);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
  return seen;
}

}  // namespace

// As a program starts: the control set by run_program, then the start-up
// call as the first thing of the body.
TEST(BlasThreads, StartProgramLeavesTheDefaultBuildOneThreadThatFlushes) {
  EXPECT_EQ(blasthreads::max_threads(), 1) << "the library started with more than one thread";
  testsupport::clear_fp_mode();
  blasthreads::set_num_threads(4);
  int status = runtime::run_program([] {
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
// environment, which the programs it starts inherit.
TEST(BlasThreadsPrograms, NoPoolAndTheUsersEnvironment) {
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
      const Seen seen = seen_at_first_write(program_path(name), c.blas, c.as_kib);
      EXPECT_EQ(seen.threads, 1) << what;
      EXPECT_EQ(seen.blas_threads, c.blas ? c.blas : "-") << what;
    }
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
