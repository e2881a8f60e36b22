// Speed and memory of add_sparse_hashm against std::unordered_map keyed by
// (i, j): random elements of a matrix of dimension 1,000,000, and the
// pattern of an A-inverse built by Henderson's rules over a simulated
// pedigree. Plain main; figures on standard output. Each measurement runs
// in a child process of its own, so that neither contender inherits the
// other's freed memory and each peak resident size is its own.
//
//   sparsem_bench [calls] [animals]    (defaults 10,000,000 and 1,000,000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "sparse/sparsem.h"

namespace {

using clk = std::chrono::steady_clock;

// Resets the peak resident size of the process (Linux: clear_refs 5).
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
// Peak and current resident size in bytes.
long long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
  return -1;
}

struct Element {
  std::int32_t i, j;
  double v;
};

// Random (i, j) in 1..n, stored as i <= j.
std::vector<Element> random_elements(std::int64_t calls, std::int32_t n) {
  std::mt19937_64 g(12345);
  std::uniform_int_distribution<std::int32_t> u(1, n);
  std::vector<Element> e(static_cast<std::size_t>(calls));
  for (auto& x : e) {
    std::int32_t a = u(g), b = u(g);
    x = {a < b ? a : b, a < b ? b : a, 1.0};
  }
  return e;
}

// Henderson's rules for a pedigree of `animals` animals: parents drawn from
// the animals born in the previous 50,000, each unknown with probability
// 0.15; the additions of one animal in the order the rules give them.
std::vector<Element> ainverse_elements(std::int32_t animals) {
  std::mt19937_64 g(777);
  std::uniform_real_distribution<double> p(0.0, 1.0);
  std::vector<Element> e;
  e.reserve(static_cast<std::size_t>(animals) * 6);
  auto add = [&](std::int32_t a, std::int32_t b, double v) {
    if (a > b) std::swap(a, b);
    e.push_back({a, b, v});
  };
  for (std::int32_t k = 1; k <= animals; ++k) {
    std::int32_t s = 0, d = 0;
    if (k > 1000) {
      std::int32_t lo = k > 50000 ? k - 50000 : 1;
      std::uniform_int_distribution<std::int32_t> u(lo, k - 1);
      if (p(g) > 0.15) s = u(g);
      if (p(g) > 0.15) d = u(g);
      if (s == d) d = 0;
    }
    const int known = (s > 0) + (d > 0);
    const double w = known == 2 ? 2.0 : known == 1 ? 4.0 / 3.0 : 1.0;
    add(k, k, w);
    for (std::int32_t q : {s, d})
      if (q > 0) add(k, q, -w / 2);
    for (std::int32_t q : {s, d})
      if (q > 0) add(q, q, w / 4);
    if (s > 0 && d > 0) add(s, d, w / 4);
  }
  return e;
}

struct Figures {
  double seconds;
  long long peak_bytes;
  long long slot_bytes;
  std::int64_t elements;
  int growths;
};

Figures run_hash(const std::vector<Element>& e, std::int32_t n) {
  sparsem::sparse_hashm m;
  sparsem::zero_sparse_hashm(m, n);
  const long long base = status_kb("VmRSS:");
  reset_peak();
  const std::int64_t nel0 = m.nel();
  auto t0 = clk::now();
  for (const Element& x : e) sparsem::add_sparse_hashm(x.v, x.i, x.j, m);
  const std::int64_t elements = m.filled();  // applies the additions still waiting
  auto t1 = clk::now();
  Figures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.peak_bytes = status_kb("VmHWM:") - base;
  f.slot_bytes = static_cast<long long>(m.nel()) * static_cast<long long>(sizeof(hash::slot));
  f.elements = elements;
  f.growths = 0;
  for (std::int64_t k = nel0; k < m.nel(); k *= 2) ++f.growths;
  return f;
}

Figures run_map(const std::vector<Element>& e) {
  const long long base = status_kb("VmRSS:");
  reset_peak();
  Figures f;
  {
    std::unordered_map<std::uint64_t, double> m;
    auto t0 = clk::now();
    for (const Element& x : e)
      m[(static_cast<std::uint64_t>(x.i) << 32) | static_cast<std::uint32_t>(x.j)] += x.v;
    auto t1 = clk::now();
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.peak_bytes = status_kb("VmHWM:") - base;
    f.elements = static_cast<std::int64_t>(m.size());
  }
  f.slot_bytes = 0;
  f.growths = 0;
  return f;
}

// Runs f in a child process and returns its figures.
template <class F>
Figures in_child(const F& f) {
  int fd[2];
  if (pipe(fd) != 0) std::abort();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    Figures r = f();
    if (write(fd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fd[1]);
  Figures r{};
  if (read(fd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::abort();
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

// The machine is shared: the contenders take turns, three times each, and
// each keeps its fastest run.
template <class F, class G>
void best_of(Figures& h, Figures& u, const F& fh, const G& fu) {
  for (int r = 0; r < 3; ++r) {
    Figures a = in_child(fh), b = in_child(fu);
    if (r == 0 || a.seconds < h.seconds) h = a;
    if (r == 0 || b.seconds < u.seconds) u = b;
  }
}

void report(const char* what, std::size_t calls, const Figures& h, const Figures& u) {
  std::printf("%s: %zu calls (fastest of 3 runs each), %lld distinct elements\n", what, calls, static_cast<long long>(h.elements));
  std::printf("  add_sparse_hashm   %7.3f s  %6.1f ns/call  growth steps %d  slots %lld MB  peak +%lld MB (%.2fx slots)\n",
              h.seconds, 1e9 * h.seconds / double(calls), h.growths, h.slot_bytes >> 20, h.peak_bytes >> 20,
              double(h.peak_bytes) / double(h.slot_bytes));
  std::printf("  std::unordered_map %7.3f s  %6.1f ns/call  elements %lld  peak +%lld MB\n", u.seconds,
              1e9 * u.seconds / double(calls), static_cast<long long>(u.elements), u.peak_bytes >> 20);
  std::printf("  speed-up %.2fx\n", u.seconds / h.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t calls = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const std::int32_t animals = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const std::int32_t n = 1000000;
  {
    auto e = random_elements(calls, n);
    Figures h, u;
    best_of(h, u, [&] { return run_hash(e, n); }, [&] { return run_map(e); });
    report("random (i, j), n = 1,000,000", e.size(), h, u);
  }
  {
    auto e = ainverse_elements(animals);
    Figures h, u;
    best_of(h, u, [&] { return run_hash(e, animals); }, [&] { return run_map(e); });
    report("A-inverse pattern", e.size(), h, u);
  }
  return 0;
}
