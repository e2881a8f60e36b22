// Test helpers for the BLAS library's own threads: the floating-point
// control in them, and what a program shows of its threads as it starts.
#include "blas_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "dense/denseop_blas.h"

namespace testsupport {

namespace {

// Every element of the result is the sum of k products a_value * 1.0. C starts at -1 and beta is
// 0, so an element that gemm left unwritten would still show -1. The leading dimensions m, k and m
// mean the matrices are packed with no gaps.
std::vector<double> product(int m, int n, int k, double a_value) {
  const std::vector<double> a(static_cast<std::size_t>(m) * static_cast<std::size_t>(k), a_value);
  const std::vector<double> b(static_cast<std::size_t>(k) * static_cast<std::size_t>(n), 1.0);
  std::vector<double> c(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), -1.0);
  denseop::blas::gemm("N", "N", m, n, k, 1.0, a.data(), m, b.data(), k, 0.0, c.data(), m);
  return c;
}

}  // namespace

std::int64_t nonzero_in_subnormal_product(int m, int n, int k) {
  const std::vector<double> c = product(m, n, k, 1e-310);
  // The comparison runs on the calling thread: with denormals-are-zero on there, a subnormal
  // element would itself compare equal to 0. The elements stay subnormal up to k = 222, as 222 *
  // 1e-310 is below the smallest normal double, about 2.225e-308.
  return std::count_if(c.begin(), c.end(), [](double v) { return v != 0; });
}

double uniform_value_of_product(int m, int n, int k) {
  const std::vector<double> c = product(m, n, k, 0.5);
  // Exact equality is sound here because sums of 0.5 carry no rounding at such sizes: k = 3 gives
  // 1.5 in whatever order the terms are added.
  const bool uniform = std::all_of(c.begin(), c.end(), [&](double v) { return v == c.front(); });
  return uniform ? c.front() : -1;
}

int process_threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}

void clear_fp_mode() {
#if defined(__x86_64__)
  // These modes live in a control register that each thread has for itself, so the library's
  // workers keep their own settings.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_OFF);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_OFF);
#endif
}

bool fp_mode_set() {
#if defined(__x86_64__)
  return _MM_GET_FLUSH_ZERO_MODE() == _MM_FLUSH_ZERO_ON && _MM_GET_DENORMALS_ZERO_MODE() == _MM_DENORMALS_ZERO_ON;
#else
  return false;
#endif
}

Seen seen_at_first_write(const std::string& program, const char* blas, long as_kib, bool all_processors) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  // Non-blocking, the write fails once the pipe has no room, which ends the loop. Blocking mode
  // must be back before the fork, as the child shares this flag: its first write would otherwise
  // fail at once instead of waiting.
  while (::write(out[1], fill.data(), fill.size()) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (blas)
      ::setenv("OPENBLAS_NUM_THREADS", blas, 1);
    else
      ::unsetenv("OPENBLAS_NUM_THREADS");
    // The limit, like the affinity below, survives exec, so it already holds while the program's
    // libraries are loaded.
    if (as_kib > 0) {
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(as_kib) * 1024;
      ::setrlimit(RLIMIT_AS, &lim);
    }
    if (all_processors) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (long c = 0; c < online && c < CPU_SETSIZE; ++c) CPU_SET(static_cast<int>(c), &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    ::dup2(out[1], STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The read end stays open and unread until the child is reaped: draining it would let the write
  // go on, and closing it would raise SIGPIPE in the child.
  Seen seen;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream wchan(proc + "/wchan");
    std::string w;
    std::getline(wchan, w);
    // wchan names the kernel function the main thread sleeps in. A child that exits early never
    // matches, so the loop runs its 20 s and threads stays -1.
    if (w.find("pipe_write") != std::string::npos) {
      // The library's workers may still be mapping what they map as they
      // start while the main thread waits: the figures are taken once they
      // hold still for 100 ms (2 s at most).
      const auto read_status = [&] {
        Seen now;
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("Threads:", 0) == 0) now.threads = std::atoi(line.c_str() + 8);
          // The figure is in kB: "VmSize: 2048 kB" gives 2097152 bytes.
          if (line.rfind("VmSize:", 0) == 0) now.address_space = std::atoll(line.c_str() + 7) * 1024;
        }
        return now;
      };
      Seen last = read_status();
      const auto settle_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < settle_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Seen now = read_status();
        if (now.threads == last.threads && now.address_space == last.address_space) break;
        last = now;
      }
      seen.threads = last.threads;
      seen.address_space = last.address_space;
      // The variables, each ended by a NUL; one more in front, so that
      // every name follows one.
      std::ifstream env(proc + "/environ", std::ios::binary);
      const std::string all = std::string(1, '\0') + std::string((std::istreambuf_iterator<char>(env)),
                                                                 std::istreambuf_iterator<char>());
      // The leading NUL keeps a longer name with the same ending from matching. A variable set to
      // nothing gives an empty string, distinct from "-".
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

}  // namespace testsupport
