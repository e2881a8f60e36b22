// Benchmark of the genomic input steps: the identification of the genotyped
// animals (cross-reference file) and the reading of the genotype file into
// one byte per code, on a generated file, next to `cat file > /dev/null` of
// the same file in the same run (reading the bytes once is the floor for
// this job).
//
//   genomic_input_bench [nanim nsnp [folder]]
//
// Defaults: 20000 animals by 50000 SNPs (1 GB of text: a 10-column
// identifier, a blank and one digit per SNP) in a fresh folder under the
// system's temporary folder. The steps run in a child process (this program
// started again with the argument "--read"); each child is timed on the wall
// clock and its peak memory is the largest resident size that wait4 reports.
// The files are removed at the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/runtime.h"
#include "genomic/genomic.h"
#include "genomic/genomic_steps.h"

namespace {

namespace fs = std::filesystem;

struct Timing {
  double seconds = 0;  // wall clock
  double cpu = 0;      // user + system
  double peak_mb = 0;
  int status = -1;
};

// Runs argv with stdout to out_file.
Timing run_child(const std::vector<std::string>& args, const std::string& out_file) {
  sync();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Timing t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  t.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

// Genotype file with a 10-column identifier, and its cross-reference file
// naming animals 1 to nanim in order. Each SNP has its own allele
// frequency; about 1 % of the codes are missing.
void generate(std::int64_t nanim, std::int64_t nsnp) {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<std::uint32_t> p16(static_cast<std::size_t>(nsnp));
  for (auto& p : p16) p = static_cast<std::uint32_t>(next() >> 48);
  std::FILE* f = std::fopen("geno.txt", "wb");
  std::FILE* x = std::fopen("geno.txt_XrefID", "wb");
  if (!f || !x) {
    std::perror("geno.txt");
    std::exit(1);
  }
  std::vector<char> line(static_cast<std::size_t>(nsnp + 12));
  for (std::int64_t i = 1; i <= nanim; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%10lld ", static_cast<long long>(i));
    std::copy(id, id + 11, line.data());
    char* m = line.data() + 11;
    for (std::int64_t j = 0; j < nsnp; ++j) {
      std::uint64_t r = next();
      std::uint32_t p = p16[static_cast<std::size_t>(j)];
      char c = static_cast<char>('0' + ((r & 0xFFFF) < p) + (((r >> 16) & 0xFFFF) < p));
      if (((r >> 32) & 0x7F) == 0) c = '5';
      m[j] = c;
    }
    m[nsnp] = '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    std::fprintf(x, "%lld %lld\n", static_cast<long long>(i), static_cast<long long>(i));
  }
  if (std::fclose(f) != 0 || std::fclose(x) != 0) {
    std::perror("geno.txt");
    std::exit(1);
  }
}

// The child: a pedigree of nanim founders in the state, then the two steps.
int read_steps(std::int64_t nanim) {
  return runtime::run_program([nanim] {
    genomic::State& s = genomic::state();
    s.reset();
    s.snpfile = "geno.txt";
    s.snpfileid = "geno.txt_XrefID";
    s.lreadsnp = true;
    s.ped.resize(nanim, 4, 0);
    for (std::int64_t a = 1; a <= nanim; ++a) s.ped(a, 1) = static_cast<int>(a);
    genomic::identify_genotyped();
    genomic::setup_work w;
    genomic::read_genotypes(w);
    runtime::say("codes held:", static_cast<long long>(s.codes.std().size()), "bytes");
  });
}

// The child that only takes and zeroes the memory of the code matrix, as
// the reader does (huge pages advised): the part of the reading time that
// goes to fresh memory, which cat never needs.
int allocate_only(std::int64_t bytes) {
  std::vector<std::uint8_t> v;
  v.reserve(static_cast<std::size_t>(bytes));
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  const auto from = (reinterpret_cast<std::uintptr_t>(v.data()) + huge - 1) & ~(huge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(v.data()) + static_cast<std::uintptr_t>(bytes)) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  v.resize(static_cast<std::size_t>(bytes));
  std::printf("%d\n", static_cast<int>(v[static_cast<std::size_t>(bytes) / 2]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_steps(std::atoll(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--alloc") == 0) return allocate_only(std::atoll(argv[2]));

  std::int64_t nanim = argc > 2 ? std::atoll(argv[1]) : 20000;
  std::int64_t nsnp = argc > 2 ? std::atoll(argv[2]) : 50000;
  fs::path dir;
  if (argc > 3) {
    dir = argv[3];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "genomic_input_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::current_path(dir);

  const double genotypes = static_cast<double>(nanim) * static_cast<double>(nsnp);
  std::printf("genotype file: %lld animals x %lld SNPs in %s\n", static_cast<long long>(nanim),
              static_cast<long long>(nsnp), dir.c_str());
  auto g0 = std::chrono::steady_clock::now();
  generate(nanim, nsnp);
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  std::printf("generated %.0f MB in %.2f s\n", static_cast<double>(fs::file_size("geno.txt")) / 1e6, gen_s);

  double best_cat = 1e300, best_run = 1e300, best_alloc = 1e300, peak = 0;
  for (int round = 1; round <= 3; ++round) {
    Timing cat = run_child({"/bin/cat", "geno.txt"}, "/dev/null");
    Timing alloc = run_child({self, "--alloc", std::to_string(nanim * nsnp)}, "/dev/null");
    Timing run = run_child({self, "--read", std::to_string(nanim)}, "steps.log");
    if (run.status != 0) {
      std::printf("the reading steps failed (status %d); see %s/steps.log\n", run.status, dir.c_str());
      return 1;
    }
    best_cat = std::min(best_cat, cat.seconds);
    best_run = std::min(best_run, run.seconds);
    best_alloc = std::min(best_alloc, alloc.seconds);
    peak = std::max(peak, run.peak_mb);
    std::printf(
        "round %d: wall (cpu) seconds: cat %.2f (%.2f), matrix memory alone %.2f (%.2f), "
        "identification and reading %.2f (%.2f); peak %.1f MB = %.4f bytes/genotype\n",
        round, cat.seconds, cat.cpu, alloc.seconds, alloc.cpu, run.seconds, run.cpu, run.peak_mb,
        run.peak_mb * 1048576.0 / genotypes);
  }
  std::printf(
      "best of 3: cat %.2f s, matrix memory alone %.2f s, identification and reading %.2f s = %.2f x cat "
      "(%.2f x cat plus the matrix memory); peak %.4f bytes/genotype\n",
      best_cat, best_alloc, best_run, best_run / best_cat, best_run / (best_cat + best_alloc),
      peak * 1048576.0 / genotypes);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
