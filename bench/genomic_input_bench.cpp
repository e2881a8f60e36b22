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
// started again with the argument "--read", or "--read1" to keep it on one
// core); each child is timed on the wall clock and its peak memory is the
// largest resident size that wait4 reports.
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
#include "frame/program.h"
#include "genomic/genomic.h"
#include "genomic/genomic_input.h"
#include "genomic/genomic_steps.h"

#include "bench_support.h"

namespace {

using benchsupport::run_child;
using benchsupport::Timing;

namespace fs = std::filesystem;

// The child: a pedigree of nanim founders in the state, then the two steps;
// with one_core, on the first core it may use only.
int read_steps(std::int64_t nanim, bool one_core) {
  if (one_core && !benchsupport::pin_to_first_core()) return 2;
  return program::run([nanim] {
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
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_steps(std::atoll(argv[2]), false);
  if (argc == 3 && std::strcmp(argv[1], "--read1") == 0) return read_steps(std::atoll(argv[2]), true);
  if (argc == 3 && std::strcmp(argv[1], "--alloc") == 0) return allocate_only(std::atoll(argv[2]));

  std::int64_t nanim = argc > 2 ? std::atoll(argv[1]) : 20000;
  std::int64_t nsnp = argc > 2 ? std::atoll(argv[2]) : 50000;
  const fs::path dir = benchsupport::scratch_folder(argc > 3 ? argv[3] : nullptr, "genomic_input_bench");
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::current_path(dir);

  const double genotypes = static_cast<double>(nanim) * static_cast<double>(nsnp);
  std::printf("genotype file: %lld animals x %lld SNPs in %s\n", static_cast<long long>(nanim),
              static_cast<long long>(nsnp), dir.c_str());
  auto g0 = std::chrono::steady_clock::now();
  benchsupport::write_genotypes("geno.txt", nanim, nsnp, "geno.txt_XrefID");
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  std::printf("generated %.0f MB in %.2f s\n", static_cast<double>(fs::file_size("geno.txt")) / 1e6, gen_s);

  const int threads = genomic::genotype_reading_threads(static_cast<std::int64_t>(fs::file_size("geno.txt")));
  std::printf("reading threads: %d (and 1 on one core)\n", threads);
  double best_cat = 1e300, best_run = 1e300, best_one = 1e300, best_alloc = 1e300, peak = 0;
  for (int round = 1; round <= 3; ++round) {
    Timing cat = run_child({"/bin/cat", "geno.txt"}, "", "/dev/null");
    Timing alloc = run_child({self, "--alloc", std::to_string(nanim * nsnp)}, "", "/dev/null");
    Timing run = run_child({self, "--read", std::to_string(nanim)}, "", "steps.log");
    Timing one = run_child({self, "--read1", std::to_string(nanim)}, "", "steps1.log");
    if (run.status != 0 || one.status != 0) {
      std::printf("the reading steps failed (status %d, on one core %d); see %s/steps.log and steps1.log\n",
                  run.status, one.status, dir.c_str());
      return 1;
    }
    best_cat = std::min(best_cat, cat.seconds);
    best_run = std::min(best_run, run.seconds);
    best_one = std::min(best_one, one.seconds);
    best_alloc = std::min(best_alloc, alloc.seconds);
    peak = std::max({peak, run.peak_mb, one.peak_mb});
    std::printf(
        "round %d: wall (cpu) seconds: cat %.2f (%.2f), matrix memory alone %.2f (%.2f), "
        "identification and reading %.2f (%.2f), on one core %.2f (%.2f); peak %.1f MB = %.4f bytes/genotype\n",
        round, cat.seconds, cat.cpu, alloc.seconds, alloc.cpu, run.seconds, run.cpu, one.seconds, one.cpu,
        std::max(run.peak_mb, one.peak_mb), std::max(run.peak_mb, one.peak_mb) * 1048576.0 / genotypes);
  }
  std::printf(
      "best of 3: cat %.2f s, matrix memory alone %.2f s, identification and reading %.2f s = %.2f x cat "
      "(%.2f x cat plus the matrix memory) on %d threads, %.2f s = %.2f x cat (%.2f x) on one core; "
      "peak %.4f bytes/genotype\n",
      best_cat, best_alloc, best_run, best_run / best_cat, best_run / (best_cat + best_alloc), threads, best_one,
      best_one / best_cat, best_one / (best_cat + best_alloc), peak * 1048576.0 / genotypes);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
