// Benchmark of Quenrik on a generated data file, next to one mawk pass over
// the same file that counts the levels of the same four columns in
// associative arrays (the least any renumbering has to do: read every
// record once and look every level up once).
//
//   quenrik_bench [nrec [folder [path/to/Quenrik [path/to/mawk]]]]
//
// Defaults: 10,000,000 records in a fresh folder under the system's
// temporary folder, the Quenrik built next to this program and mawk from
// the PATH. Each record: two traits (one of them missing on about 1 record
// in 8), a herd-year code of 20,000 alphanumeric levels, a numeric
// management group of 500 levels, a numeric level of 1,000,000 levels
// (every level in the data) and a sire code of 5,000 alphanumeric levels.
// Quenrik runs its whole job (three passes over the file, "quenr.tables",
// "quenr.par", "quenr.dat"). Each run is timed on the wall clock; peak memory
// is the largest resident size of the child process (wait4). The folder is
// removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using benchsupport::run_child;
using benchsupport::Timing;

namespace fs = std::filesystem;

void generate(const std::string& name, std::int64_t nrec) {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) {
    std::perror(name.c_str());
    std::exit(1);
  }
  const std::int64_t big = std::min<std::int64_t>(1000000, nrec);
  for (std::int64_t i = 0; i < nrec; ++i) {
    std::uint64_t r = next();
    const int w1 = 150 + static_cast<int>(r % 200);
    const int w2 = (r >> 8) % 8 == 0 ? 0 : 300 + static_cast<int>((r >> 12) % 400);
    const int hy = static_cast<int>((r >> 24) % 20000);
    const int mg = 1 + static_cast<int>((r >> 40) % 500);
    // Every one of the big effect's levels occurs; the rest at random.
    const std::int64_t lev = i < big ? 1 + (i * 7919) % big : 1 + static_cast<std::int64_t>(next() % big);
    const int sire = static_cast<int>((r >> 50) % 5000);
    std::fprintf(f, "%d.%d %d HY%05d %d %lld S%04d\n", w1, static_cast<int>(r >> 60), w2, hy, mg,
                 static_cast<long long>(lev), sire);
  }
  if (std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
}

std::string first_line(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  char buf[256] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t nrec = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const fs::path dir = benchsupport::scratch_folder(argc > 2 ? argv[2] : nullptr, "quenrik_bench");
  std::string quenrik =
      argc > 3 ? argv[3] : (fs::canonical("/proc/self/exe").parent_path() / "Quenrik" / "Quenrik").string();
  std::string mawk = argc > 4 ? argv[4] : "/usr/bin/mawk";
  if (!fs::exists(mawk)) {
    std::printf("mawk not found at %s (apt-get install mawk)\n", mawk.c_str());
    return 1;
  }
  fs::current_path(dir);

  std::printf("data file: %lld records in %s\n", static_cast<long long>(nrec), dir.c_str());
  auto g0 = std::chrono::steady_clock::now();
  generate("data.txt", nrec);
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  std::printf("generated %.0f MB in %.2f s\n", static_cast<double>(fs::file_size("data.txt")) / 1e6, gen_s);
  {
    std::FILE* p = std::fopen("par.txt", "w");
    std::fputs(
        "DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL_VARIANCE\n100 20\n20 300\n"
        "EFFECT\n3 3 cross alpha\nEFFECT\n4 4 cross numer\nEFFECT\n5 5 cross numer\n"
        "EFFECT\n6 6 cross alpha\n",
        p);
    std::fclose(p);
    std::FILE* a = std::fopen("answer.txt", "w");
    std::fputs("par.txt\n", a);
    std::fclose(a);
    std::FILE* k = std::fopen("count.awk", "w");
    std::fputs(
        "{ a[$3]++; b[$4]++; c[$5]++; d[$6]++ }\n"
        "END { for (k in a) na++; for (k in b) nb++; for (k in c) nc++; for (k in d) nd++;\n"
        "      print na, nb, nc, nd }\n",
        k);
    std::fclose(k);
  }

  double best_awk = 1e300, best_run = 1e300;
  for (int round = 1; round <= 2; ++round) {
    Timing awk = run_child({mawk, "-f", "count.awk", "data.txt"}, "", "awk.out");
    if (awk.status != 0) {
      std::printf("mawk failed (status %d)\n", awk.status);
      return 1;
    }
    for (const char* f : {"quenr.tables", "quenr.par", "quenr.dat"}) fs::remove(f);
    Timing run = run_child({quenrik}, "answer.txt", "quenrik.log");
    if (run.status != 0) {
      std::printf("Quenrik failed (status %d); see %s/quenrik.log\n", run.status, dir.c_str());
      return 1;
    }
    best_awk = std::min(best_awk, awk.seconds);
    best_run = std::min(best_run, run.seconds);
    std::printf(
        "round %d: wall (cpu) seconds: mawk one pass %.2f (%.2f), peak %.1f MB, levels %s; "
        "Quenrik three passes %.2f (%.2f), peak %.1f MB; ratio Quenrik/mawk %.2f\n",
        round, awk.seconds, awk.cpu, awk.peak_mb, first_line("awk.out").c_str(), run.seconds, run.cpu,
        run.peak_mb, run.seconds / awk.seconds);
  }
  std::printf("best of 2: mawk %.2f s, Quenrik %.2f s, ratio %.2f\n", best_awk, best_run,
              best_run / best_awk);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
