// Test program: takes memory step by step as the arguments say, under
// program::run (a refused request stops the run with " out of memory" and
// the line of the limit it ran into, status 1), so that tests can run it in
// a control group of their own. Steps:
//   room                prints " limit L room R": the memory limit of its
//                       groups and the room they leave now (the pages the
//                       kernel can take back left out), in bytes
//   ints N              a vector of N ints, each written, kept to the end
//   doubles N           a vector of N doubles of 0.5, filled at once;
//                       prints " doubles S", their sum
//   threads T           the usable processors taken as T
//   potrf N             the Cholesky factor of order N of 2 I
//   product M N K R W   C (M x N) := A B, A (M x K) all 1 and B (K x N) all
//                       2, by tiles of R rows and W columns on a team of the usable
//                       processors (the team's threads wait, before their
//                       first tile, until the calling thread has started
//                       them all); prints " product threads T value V
//                       before R0 after R1": the threads of the team, the
//                       caller among them, the value of every element of C
//                       (-1 when one differs), and the room of its groups
//                       before A, B and C are made and after the product
//                       (before they go)
//   text NAME BYTES FROM BLOCK
//                       writes BYTES bytes of lines of 100 characters to
//                       the result file NAME (completed at the run's end),
//                       in direct blocks of BLOCK bytes from byte FROM on
//                       (0 0: the default sizes)
//   dirty               prints " dirty D": the bytes of files not yet on
//                       disk (dirty or under writeback) that its memory
//                       group holds now
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "frame/limits.h"
#include "frame/machine.h"
#include "frame/matrix.h"
#include "frame/memory.h"
#include "frame/outfile.h"
#include "frame/program.h"
#include "frame/runtime.h"

namespace {

// The folder of this process's v1 memory group ("" when none is named).
std::string memory_group() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b != std::string::npos && line.substr(a + 1, b - a - 1) == "memory")
      return "/sys/fs/cgroup/memory" + line.substr(b + 1);
  }
  return "";
}

// A value of the group's memory.stat (0 when not found).
long long stat_of(const std::string& key) {
  std::ifstream in(memory_group() + "/memory.stat");
  std::string k;
  long long v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  static std::vector<std::vector<int>> kept;
  static std::vector<outfile::OutFile*> files;  // completed by the run's end
  return program::run([&] {
    auto num = [&](std::size_t i) -> long long {
      if (i >= a.size()) runtime::stop("missing argument");
      return std::stoll(a[i]);
    };
    for (std::size_t i = 0; i < a.size();) {
      const std::string& step = a[i];
      if (step == "room") {
        const limits::Groups g = machine::groups();
        std::printf(" limit %lld room %lld\n", static_cast<long long>(limits::memory_limit(g).value_or(-1)),
                    static_cast<long long>(limits::memory_room(g, limits::Cache::all).value_or(-1)));
        i += 1;
      } else if (step == "ints") {
        std::vector<int> v(static_cast<std::size_t>(num(i + 1)));
        std::iota(v.begin(), v.end(), 0);
        kept.push_back(std::move(v));
        i += 2;
      } else if (step == "doubles") {
        const std::vector<double> v(static_cast<std::size_t>(num(i + 1)), 0.5);
        std::printf(" doubles %.1f\n", std::accumulate(v.begin(), v.end(), 0.0));
        i += 2;
      } else if (step == "threads") {
        machine::state().threads = static_cast<int>(num(i + 1));
        i += 2;
      } else if (step == "potrf") {
        const int n = static_cast<int>(num(i + 1));
        std::vector<double> m(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
        for (int k = 0; k < n; ++k) m[static_cast<std::size_t>(k) * static_cast<std::size_t>(n + 1)] = 2;
        if (denseop::blas::potrf("L", n, m.data(), n) != 0) runtime::stop("potrf failed");
        i += 2;
      } else if (step == "product") {
        const int m = static_cast<int>(num(i + 1)), n = static_cast<int>(num(i + 2)), k = static_cast<int>(num(i + 3));
        const int tr = static_cast<int>(num(i + 4)), tw = static_cast<int>(num(i + 5));
        const int mt = (m + tr - 1) / tr, nt = (n + tw - 1) / tw;
        const limits::Groups g = machine::groups();
        const long long before = limits::memory_room(g, limits::Cache::all).value_or(-1);
        std::vector<double> A(static_cast<std::size_t>(m) * static_cast<std::size_t>(k), 1.0),
            B(static_cast<std::size_t>(k) * static_cast<std::size_t>(n), 2.0),
            C(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0);
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> caller_parts{0};
        std::atomic<bool> all_started{false};
        tiled::state().reset();
        tiled::team(std::int64_t{mt} * nt, double(m) * n * k, [&](std::int64_t q) {
          // The calling thread's first part is the one it runs alone; at its
          // second every thread of the team has been started.
          if (std::this_thread::get_id() == caller) {
            if (caller_parts.fetch_add(1) == 1) all_started.store(true);
          } else {
            while (!all_started.load()) std::this_thread::yield();
          }
          const int i0 = static_cast<int>(q % mt) * tr, j0 = static_cast<int>(q / mt) * tw;
          const int mi = std::min(tr, m - i0), nj = std::min(tw, n - j0);
          denseop::blas::gemm("N", "N", mi, nj, k, 1.0, A.data() + i0, m, B.data() + static_cast<std::size_t>(j0) * k,
                              k, 0.0, C.data() + i0 + static_cast<std::size_t>(j0) * m, m);
        });
        all_started.store(true);
        const long long after = limits::memory_room(g, limits::Cache::all).value_or(-1);
        double value = C[0];
        for (const double c : C)
          if (c != value) value = -1;
        std::printf(" product threads %d value %.1f before %lld after %lld\n", tiled::state().most_threads, value,
                    before, after);
        i += 6;
      } else if (step == "text") {
        if (i + 4 >= a.size()) runtime::stop("missing argument");
        const long long bytes = num(i + 2), from = num(i + 3), block = num(i + 4);
        if (from > 0) outfile::state().direct_from = static_cast<unsigned long long>(from);
        if (block > 0) outfile::state().direct_block = static_cast<std::size_t>(block);
        auto* f = new outfile::OutFile(a[i + 1], outfile::Mode::replace);
        files.push_back(f);
        std::string line(99, 'x');
        line += '\n';
        for (long long written = 0; written < bytes; written += 100) f->write(line);
        f->flush();
        i += 5;
      } else if (step == "dirty") {
        std::printf(" dirty %lld\n", stat_of("total_dirty") + stat_of("total_writeback"));
        i += 1;
      } else {
        runtime::stop("unknown step " + step);
      }
      std::fflush(stdout);
    }
  });
}
