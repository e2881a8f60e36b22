// Speed and memory of add_sparse_hashm against std::unordered_map keyed by
// (i, j): random elements of a matrix of dimension 1,000,000, and the
// pattern of an A-inverse built by Henderson's rules over a simulated
// pedigree; then a batch of additions (add_sparse_hashm_batch, on the
// usable processors) against the same additions into the map: the dense
// block of the last `genotyped` animals added onto that A-inverse, as the
// genomic block of an H-inverse is. Plain main; figures on standard output.
// Each measurement runs in a child process of its own, so that neither
// contender inherits the other's freed memory and each peak resident size
// is its own.
//
//   sparsem_bench [calls] [animals] [genotyped]    (defaults 10,000,000,
//                                                   1,000,000 and 5,000)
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

#include "frame/runtime.h"
#include "frame/machine.h"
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

// Times add(m) on the hash matrix m: the seconds (the additions still
// waiting applied), the peak resident size it added, the slots and the
// growth steps.
template <class Add>
Figures timed_hash(sparsem::sparse_hashm& m, const Add& add) {
  const std::int64_t nel0 = m.nel();
  const long long base = status_kb("VmRSS:");
  reset_peak();
  auto t0 = clk::now();
  add(m);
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

Figures run_hash(const std::vector<Element>& e, std::int32_t n) {
  sparsem::sparse_hashm m;
  sparsem::zero_sparse_hashm(m, n);
  return timed_hash(m, [&](sparsem::sparse_hashm& h) {
    for (const Element& x : e) sparsem::add_sparse_hashm(x.v, x.i, x.j, h);
  });
}

using Map = std::unordered_map<std::uint64_t, double>;

void add_to_map(Map& m, const std::vector<Element>& e) {
  for (const Element& x : e) m[(static_cast<std::uint64_t>(x.i) << 32) | static_cast<std::uint32_t>(x.j)] += x.v;
}

// Times the additions e into the map m: the seconds and the peak resident
// size they added.
Figures timed_map(Map& m, const std::vector<Element>& e) {
  const long long base = status_kb("VmRSS:");
  reset_peak();
  Figures f;
  auto t0 = clk::now();
  add_to_map(m, e);
  auto t1 = clk::now();
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.peak_bytes = status_kb("VmHWM:") - base;
  f.elements = static_cast<std::int64_t>(m.size());
  f.slot_bytes = 0;
  f.growths = 0;
  return f;
}

Figures run_map(const std::vector<Element>& e) {
  Map m;
  return timed_map(m, e);
}

// The upper triangle of the block of the last g animals of n, each element
// 0.001 i + j, as (i, j) pairs in row order.
std::vector<Element> block_elements(std::int32_t n, std::int32_t g) {
  std::vector<Element> e;
  e.reserve(static_cast<std::size_t>(g) * static_cast<std::size_t>(g + 1) / 2);
  for (std::int32_t i = n - g + 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) e.push_back({i, j, 0.001 * i + j});
  return e;
}

// The A-inverse elements a are set up first (not timed), then the block b
// goes in: by one batch into the hash matrix, or one by one into the map.
Figures run_batch(const std::vector<Element>& a, const std::vector<Element>& b, std::int32_t n) {
  sparsem::sparse_hashm m;
  sparsem::zero_sparse_hashm(m, n);
  for (const Element& x : a) sparsem::add_sparse_hashm(x.v, x.i, x.j, m);
  return timed_hash(m, [&](sparsem::sparse_hashm& h) {
    sparsem::add_sparse_hashm_batch(static_cast<i64>(b.size()), [&](i64 k0, i64 k1, sparsem::hashm_addition* out) {
      for (i64 k = k0; k < k1; ++k) {
        const Element& x = b[static_cast<std::size_t>(k)];
        out[k - k0] = {x.v, x.i, x.j};
      }
    }, h);
  });
}

Figures run_batch_map(const std::vector<Element>& a, const std::vector<Element>& b) {
  Map m;
  add_to_map(m, a);
  return timed_map(m, b);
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

void report(const char* what, std::size_t calls, const Figures& h, const Figures& u,
            const char* ours = "add_sparse_hashm  ") {
  std::printf("%s: %zu calls (fastest of 3 runs each), %lld distinct elements\n", what, calls, static_cast<long long>(h.elements));
  std::printf("  %s %7.3f s  %6.1f ns/call  growth steps %d  slots %lld MB  peak +%lld MB (%.2fx slots)\n", ours,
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
  {
    const std::int32_t genotyped = std::min(argc > 3 ? std::atoi(argv[3]) : 5000, animals);
    auto a = ainverse_elements(animals);
    auto b = block_elements(animals, genotyped);
    Figures h, u;
    best_of(h, u, [&] { return run_batch(a, b, animals); }, [&] { return run_batch_map(a, b); });
    const std::string what = "genomic block of " + std::to_string(genotyped) + " onto the A-inverse, batch on " +
                             std::to_string(sparsem::state().batch_threads > 0 ? sparsem::state().batch_threads
                                                                                : machine::usable_cpus()) +
                             " processors";
    report(what.c_str(), b.size(), h, u, "batch             ");
  }
  return 0;
}
