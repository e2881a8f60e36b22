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
// "quenr.par", "quenr.dat"). Each run is timed on the wall clock and in CPU
// seconds (user + system, the steadier figure on a busy machine); peak
// memory is the largest resident size of the child process (wait4). Every
// round prints both runs and the ratio of Quenrik to one mawk pass, and the
// end the best of the rounds. A program that exits with a status other
// than 0, ends on a signal or writes to its standard error stops the
// benchmark at once with status 1, its status and what it wrote on the
// benchmark's standard error, the folder kept; otherwise the folder is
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

void write_text(const std::string& name, const char* text) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f || std::fputs(text, f) < 0 || std::fclose(f) != 0) {
    std::fprintf(stderr, "quenrik_bench: FAILED: cannot write %s\n", name.c_str());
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

// Stops the benchmark loudly: what went wrong with which program, what it
// wrote on its standard error, and the folder kept for a look.
[[noreturn]] void fail(const char* program, const std::string& what, const std::string& err_file,
                       const fs::path& dir) {
  std::fflush(stdout);
  std::fprintf(stderr, "quenrik_bench: FAILED: %s %s (files kept in %s)\n", program, what.c_str(), dir.c_str());
  std::error_code ec;
  if (!err_file.empty() && fs::file_size(err_file, ec) > 0 && !ec) {
    std::FILE* f = std::fopen(err_file.c_str(), "r");
    if (f) {
      std::fprintf(stderr, "--- standard error of %s:\n", program);
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stderr);
      std::fclose(f);
      std::fprintf(stderr, "---\n");
    }
  }
  std::exit(1);
}

// A run counts only when its program exited with status 0 and wrote
// nothing on its standard error.
void check_run(const char* program, const Timing& t, const std::string& err_file, const fs::path& dir) {
  if (t.status != 0)
    fail(program, t.status < 0 ? "ended on a signal" : "exited with status " + std::to_string(t.status), err_file,
         dir);
  std::error_code ec;
  const auto size = fs::file_size(err_file, ec);
  if (ec) fail(program, "left no file of its standard error", "", dir);
  if (size != 0) fail(program, "wrote " + std::to_string(size) + " bytes to its standard error", err_file, dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t nrec = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const fs::path dir = benchsupport::scratch_folder(argc > 2 ? argv[2] : nullptr, "quenrik_bench");
  std::string quenrik =
      argc > 3 ? argv[3] : (fs::canonical("/proc/self/exe").parent_path() / "Quenrik" / "Quenrik").string();
  std::string mawk = argc > 4 ? argv[4] : "/usr/bin/mawk";
  if (!fs::exists(mawk)) {
    std::fprintf(stderr, "quenrik_bench: FAILED: mawk not found at %s (apt-get install mawk)\n", mawk.c_str());
    return 1;
  }
  if (!fs::exists(quenrik)) {
    std::fprintf(stderr, "quenrik_bench: FAILED: Quenrik not found at %s\n", quenrik.c_str());
    return 1;
  }
  fs::current_path(dir);

  std::printf("data file: %lld records in %s\n", static_cast<long long>(nrec), dir.c_str());
  auto g0 = std::chrono::steady_clock::now();
  generate("data.txt", nrec);
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  std::printf("generated %.0f MB in %.2f s\n", static_cast<double>(fs::file_size("data.txt")) / 1e6, gen_s);
  write_text("par.txt",
             "DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL_VARIANCE\n100 20\n20 300\n"
             "EFFECT\n3 3 cross alpha\nEFFECT\n4 4 cross numer\nEFFECT\n5 5 cross numer\n"
             "EFFECT\n6 6 cross alpha\n");
  write_text("answer.txt", "par.txt\n");
  write_text("count.awk",
             "{ a[$3]++; b[$4]++; c[$5]++; d[$6]++ }\n"
             "END { for (k in a) na++; for (k in b) nb++; for (k in c) nc++; for (k in d) nd++;\n"
             "      print na, nb, nc, nd }\n");

  double best_awk = 1e300, best_run = 1e300, best_awk_cpu = 1e300, best_run_cpu = 1e300;
  for (int round = 1; round <= 2; ++round) {
    Timing awk = run_child({mawk, "-f", "count.awk", "data.txt"}, "", "awk.out", "awk.err");
    check_run("mawk", awk, "awk.err", dir);
    for (const char* f : {"quenr.tables", "quenr.par", "quenr.dat"}) fs::remove(f);
    Timing run = run_child({quenrik}, "answer.txt", "quenrik.log", "quenrik.err");
    check_run("Quenrik", run, "quenrik.err", dir);
    if (!fs::exists("quenr.dat")) fail("Quenrik", "ended with status 0 but wrote no quenr.dat", "", dir);
    best_awk = std::min(best_awk, awk.seconds);
    best_run = std::min(best_run, run.seconds);
    best_awk_cpu = std::min(best_awk_cpu, awk.cpu);
    best_run_cpu = std::min(best_run_cpu, run.cpu);
    std::printf(
        "round %d: wall (cpu) seconds: mawk one pass %.2f (%.2f), peak %.1f MB, levels %s; "
        "Quenrik three passes %.2f (%.2f), peak %.1f MB; ratio Quenrik/mawk %.2f (cpu %.2f)\n",
        round, awk.seconds, awk.cpu, awk.peak_mb, first_line("awk.out").c_str(), run.seconds, run.cpu,
        run.peak_mb, run.seconds / awk.seconds, run.cpu / awk.cpu);
    std::fflush(stdout);
  }
  std::printf("best of 2: mawk %.2f s (cpu %.2f), Quenrik %.2f s (cpu %.2f), ratio %.2f (cpu %.2f)\n", best_awk,
              best_awk_cpu, best_run, best_run_cpu, best_run / best_awk, best_run_cpu / best_awk_cpu);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
