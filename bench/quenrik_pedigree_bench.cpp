// Benchmark of Quenrik's pedigree and genotype steps on generated files,
// timed step by step within one run.
//
//   quenrik_pedigree_bench [nrec [nped [ngeno [nsnp [folder [path/to/Quenrik]]]]]]
//
// Defaults: 1,000,000 data records, a pedigree of 2,000,000 lines written
// in random order and traced to PED_DEPTH 3, 50,000 genotyped animals with
// 1,000 markers each (10,000 of them in neither data nor pedigree), in a
// fresh folder under the system's temporary folder, with the Quenrik built
// next to this program.
//
// Pedigree: animal i (1..nped) is born in year 1980 + 30 i / nped; the
// first 5 % are founders, every later animal has a sire (even number) and a
// dam (odd number) drawn from the 20 % of animals born before it. Data: the
// animals of the last 35 % have records (1 to 2 each), with a trait and an
// alphanumeric herd-year level. The model: herd-year fixed, animal random
// with the pedigree (year of birth in column 4, GEN_INT 0 3 30), the
// genotype file and unknown parent groups by year (1990 2000).
//
// Quenrik runs with its standard output line-buffered (stdbuf -oL) into a
// pipe; each line that ends a step is stamped with the wall clock and the
// peak resident size of the process so far (VmHWM). The steps: first data
// pass, numbering, statistics pass, genotype identifiers, each pedigree
// round, checks and the renumbered pedigree, cross-reference, quenr.par,
// second data pass. The folder is removed at the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }
};

std::FILE* create(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) {
    std::perror(name.c_str());
    std::exit(1);
  }
  return f;
}

void finish(std::FILE* f, const std::string& name) {
  if (std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
}

int year_of(std::int64_t i, std::int64_t nped) { return 1980 + static_cast<int>(30 * i / nped); }

void generate(std::int64_t nrec, std::int64_t nped, std::int64_t ngeno, int nsnp) {
  Rng r;
  const std::int64_t founders = std::max<std::int64_t>(2, nped / 20), window = std::max<std::int64_t>(4, nped / 5);
  std::vector<std::int64_t> order(static_cast<std::size_t>(nped));
  std::iota(order.begin(), order.end(), 1);
  for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[static_cast<std::size_t>(r.below(static_cast<std::int64_t>(k)))]);
  std::FILE* f = create("ped.txt");
  for (std::int64_t i : order) {
    if (i <= founders) {
      std::fprintf(f, "A%08lld 0 0 %d\n", static_cast<long long>(i), year_of(i, nped));
      continue;
    }
    const std::int64_t lo = std::max<std::int64_t>(1, i - window);
    std::int64_t s = lo + r.below(i - lo), d = lo + r.below(i - lo);
    if (s % 2) s = s > 1 ? s - 1 : 2;
    if (d % 2 == 0) d -= 1;
    if (s >= i) s = 0;
    if (d >= i || d < 1) d = 0;
    std::string sw = s ? "A" + std::to_string(100000000 + s).substr(1) : "0";
    std::string dw = d ? "A" + std::to_string(100000000 + d).substr(1) : "0";
    std::fprintf(f, "A%08lld %s %s %d\n", static_cast<long long>(i), sw.c_str(), dw.c_str(), year_of(i, nped));
  }
  finish(f, "ped.txt");

  const std::int64_t first_rec = nped - nped * 35 / 100 + 1;
  f = create("data.txt");
  for (std::int64_t k = 0; k < nrec; ++k) {
    const std::int64_t a = first_rec + (k * 7919 + r.below(2)) % (nped - first_rec + 1);
    std::fprintf(f, "A%08lld HY%05d %d.%d\n", static_cast<long long>(a), static_cast<int>(r.below(20000)),
                 200 + static_cast<int>(r.below(300)), static_cast<int>(r.below(10)));
  }
  finish(f, "data.txt");

  f = create("geno.txt");
  std::string codes(static_cast<std::size_t>(nsnp), '0');
  const std::int64_t outside = ngeno / 5;
  for (std::int64_t k = 0; k < ngeno; ++k) {
    for (char& c : codes) c = static_cast<char>('0' + r.below(3));
    if (k < outside)
      std::fprintf(f, "G%08lld    %s\n", static_cast<long long>(k + 1), codes.c_str());
    else
      std::fprintf(f, "A%08lld    %s\n", static_cast<long long>(nped - r.below(nped / 2)), codes.c_str());
  }
  finish(f, "geno.txt");
}

long vm_hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return v;
}

bool starts(const std::string& line, const char* text) { return line.rfind(text, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nrec = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::int64_t nped = argc > 2 ? std::atoll(argv[2]) : 2000000;
  const std::int64_t ngeno = argc > 3 ? std::atoll(argv[3]) : 50000;
  const int nsnp = argc > 4 ? std::atoi(argv[4]) : 1000;
  const fs::path dir = benchsupport::scratch_folder(argc > 5 ? argv[5] : nullptr, "quenrik_pedigree_bench");
  const std::string quenrik =
      argc > 6 ? argv[6] : (fs::canonical("/proc/self/exe").parent_path() / "Quenrik" / "Quenrik").string();
  fs::current_path(dir);

  auto g0 = std::chrono::steady_clock::now();
  generate(nrec, nped, ngeno, nsnp);
  std::printf("generated %lld records, %lld pedigree lines, %lld genotype lines of %d markers in %.2f s (%s)\n",
              static_cast<long long>(nrec), static_cast<long long>(nped), static_cast<long long>(ngeno), nsnp,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count(), dir.c_str());
  {
    std::FILE* p = create("par.txt");
    std::fputs(
        "DATAFILE\ndata.txt\nTRAITS\n3\nRESIDUAL_VARIANCE\n100\n"
        "EFFECT\n2 cross alpha\n"
        "EFFECT\n1 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\nFILE_POS\n1 2 3 0 4\nSNP_FILE\ngeno.txt\n"
        "PED_DEPTH\n3\nGEN_INT\n0 3 30\nUPG_TYPE\nyob\n1990 2000\n",
        p);
    finish(p, "par.txt");
    std::FILE* a = create("answer.txt");
    std::fputs("par.txt\n", a);
    finish(a, "answer.txt");
  }

  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("answer.txt", O_RDONLY);
    dup2(in, 0);
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    execl("/usr/bin/stdbuf", "stdbuf", "-oL", quenrik.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  std::FILE* out = fdopen(pipefd[0], "r");
  std::FILE* log = create("quenrik.log");
  char buf[4096];
  double last = 0;
  std::printf("%-44s %9s %9s %10s\n", "step (ended by the line)", "seconds", "at", "peak MB");
  const char* marks[] = {" hash tables for effects set up",
                         " read ",
                         " wrote statistics in file",
                         " random effect with SNPs",
                         " read SNPs",
                         " opened output pedigree file",
                         " loaded ",
                         " Pedigree checks",
                         " Total number of animals:",
                         " Wrote cross reference IDs",
                         " Wrote parameter file",
                         " Wrote renumbered data"};
  while (std::fgets(buf, sizeof buf, out)) {
    std::fputs(buf, log);
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    bool mark = false;
    for (const char* m : marks) mark = mark || starts(line, m);
    if (!mark) continue;
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long hwm = vm_hwm_kb(pid);
    std::printf("%-44.44s %9.2f %9.2f %10.1f\n", line.c_str(), now - last, now, static_cast<double>(hwm) / 1024.0);
    std::fflush(stdout);
    last = now;
  }
  std::fclose(log);
  int status = 0;
  waitpid(pid, &status, 0);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::printf("Quenrik ended with status %d after %.2f s\n", rc, total);
  if (rc != 0) {
    std::printf("see %s/quenrik.log\n", dir.c_str());
    return 1;
  }
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
