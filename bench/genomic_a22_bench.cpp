// Time and memory of A22 by its methods on a simulated pedigree. Set
// A22_BENCH_MSG to a verbosity to see the routines' own timing lines. Each
// method runs in a child process of its own, so that each peak resident
// size is its own; the figure beyond A22 is the peak less the resident size
// before the method less the n x n doubles of A22.
//
//   genomic_a22_bench [animals] [genotyped] [methods] [recursive-animals]
//   (defaults 1,000,000, 10,000, "342" and 1,000: methods 3, 4 and 2 on
//   the large pedigree, and method 1 on a pedigree of 1,000 animals that
//   are all genotyped)
//
// The pedigree: generations of 50,000 animals (or a twentieth of the
// animals when fewer; a quarter for the recursive method); each animal's sire is one of 1,000 males of the
// generation before, its dam any animal of the two generations before,
// and 5% of parents unknown. The genotyped animals are drawn from the last
// three generations and from the sires (all animals when as many are asked
// for as there are).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frame/runtime.h"
#include "frame/program.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"

namespace {

using clk = std::chrono::steady_clock;

void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
long long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
  return -1;
}

// CPU seconds of the process, all threads.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void simulate(int n, int ngen, int generations, unsigned seed) {
  genomic::State& s = genomic::state();
  s.reset();
  std::mt19937_64 rng(seed);
  const int gsize = std::max(50, std::min(50000, n / generations));
  const int sires_per_gen = std::max(5, std::min(1000, gsize / 50));
  s.ped.resize(n, 4, 0);
  std::vector<int> sires;  // sires of the current generation's parents
  for (int a = 1; a <= n; ++a) {
    const int g = (a - 1) / gsize;
    s.ped(a, 1) = a;
    if (g == 0) continue;
    const int prev_lo = (g - 1) * gsize + 1;
    const int lo = std::max(1, (g - 2) * gsize + 1), hi = g * gsize;
    if (rng() % 20 != 0) s.ped(a, 2) = prev_lo + static_cast<int>(rng() % static_cast<unsigned>(sires_per_gen));
    if (rng() % 20 != 0) s.ped(a, 3) = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    if (s.ped(a, 3) == s.ped(a, 2)) s.ped(a, 3) = 0;
  }
  std::vector<int> pool;
  const int ngens = (n - 1) / gsize + 1;
  for (int a = std::max(1, (ngens - 3) * gsize + 1); a <= n; ++a) pool.push_back(a);
  for (int g = 0; g + 1 < ngens; ++g)
    for (int k = 0; k < sires_per_gen; ++k) pool.push_back(g * gsize + 1 + k);
  if (ngen >= n)  // every animal genotyped
    for (int a = 1; a <= n; ++a) pool.push_back(a);
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  std::shuffle(pool.begin(), pool.end(), rng);
  pool.resize(static_cast<std::size_t>(std::min<int>(ngen, static_cast<int>(pool.size()))));
  s.ngen = static_cast<int>(pool.size());
  s.genid.resize(s.ngen);
  for (int i = 1; i <= s.ngen; ++i) {
    s.genid(i) = pool[static_cast<std::size_t>(i - 1)];
    s.ped(s.genid(i), 4) = i;
  }
  s.f.assign(static_cast<std::size_t>(n) + 1, 0.0);
}

// Runs one method in a child; prints one line of figures.
void measure(int method, int n, int ngen) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // The recursive method costs time exponential in the depth of the
    // pedigree: its pedigree has 4 generations.
    simulate(n, ngen, method == 1 ? 4 : 20, 20261217u);
    genomic::State& s = genomic::state();
    s.opa22.which = method;
    if (std::getenv("A22_BENCH_MSG")) s.msg = std::atoi(std::getenv("A22_BENCH_MSG"));
    const long long before = status_kb("VmRSS:");
    const double cpu0 = cpu_seconds();
    reset_peak();
    const auto t0 = clk::now();
    const int rc = program::run([&] { genomic::createa22(method); });
    const double secs = std::chrono::duration<double>(clk::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const long long peak = status_kb("VmHWM:");
    const double a22 = static_cast<double>(s.a22.n) * static_cast<double>(s.a22.n) * 8.0;
    double sum = 0;
    for (double v : s.a22.x.std()) sum += v;
    std::printf("RESULT method %d: animals %d, genotyped %d: %.2f s (CPU %.2f s), peak %.0f MB, beyond A22 %.0f MB "
                "(A22 %.0f MB), sum of A22 %.6f, status %d\n",
                method, n, s.ngen, secs, cpu, static_cast<double>(peak) / 1e6,
                (static_cast<double>(peak - before) - a22) / 1e6, a22 / 1e6, sum, rc);
    std::fflush(stdout);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int ngen = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::string methods = argc > 3 ? argv[3] : "342";
  const int nrec = argc > 4 ? std::atoi(argv[4]) : 1000;
  for (char c : methods) {
    const int m = c - '0';
    if (m == 1)
      measure(1, nrec, nrec);
    else
      measure(m, n, ngen);
  }
  return 0;
}
