// Benchmark of the MAF filter on a generated genotype file, next to plain
// copies of the same file (reading and writing the same bytes is the floor
// for this job): `cat geno > copy`, and dd with 1 MB blocks.
//
//   drensill_bench [nanim nsnp [folder [path/to/Drensill]]]
//
// Defaults: 20000 animals by 50000 SNPs (about 1 GB) in a fresh folder under
// the system's temporary folder, and the Drensill built next to this
// program. Each run is timed on the wall clock; peak memory is the largest
// resident size of the child process (wait4). The files are removed at the
// end.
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

}  // namespace

int main(int argc, char** argv) {
  std::int64_t nanim = argc > 2 ? std::atoll(argv[1]) : 20000;
  std::int64_t nsnp = argc > 2 ? std::atoll(argv[2]) : 50000;
  const fs::path dir = benchsupport::scratch_folder(argc > 3 ? argv[3] : nullptr, "drensill_bench");
  std::string drensill = argc > 4 ? argv[4]
                                  : (fs::canonical("/proc/self/exe").parent_path() / "Drensill" /
                                     "Drensill").string();
  fs::current_path(dir);

  double genotypes = static_cast<double>(nanim) * static_cast<double>(nsnp);
  std::printf("genotype file: %lld animals x %lld SNPs in %s\n", static_cast<long long>(nanim),
              static_cast<long long>(nsnp), dir.c_str());
  auto g0 = std::chrono::steady_clock::now();
  benchsupport::write_genotypes("geno.txt", nanim, nsnp);
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  double mb = static_cast<double>(fs::file_size("geno.txt")) / 1e6;
  std::printf("generated %.0f MB in %.2f s\n", mb, gen_s);

  {
    std::FILE* a = std::fopen("answers.txt", "w");
    std::fputs("geno.txt\n0.05\n", a);
    std::fclose(a);
  }
  double best_cat = 1e300, best_dd = 1e300, best_run = 1e300;
  for (int round = 1; round <= 3; ++round) {
    // cat copies inside the kernel (copy_file_range) when it can; dd with
    // 1 MB blocks passes the bytes through user space, as Drensill must.
    Timing copy = run_child({"/bin/cat", "geno.txt"}, "", "copy.txt");
    fs::remove("copy.txt");
    Timing dd = run_child({"/bin/dd", "if=geno.txt", "of=copy.txt", "bs=1M", "status=none"}, "", "");
    fs::remove("copy.txt");
    // Outputs of the round before are removed first, as the copies are.
    for (const char* f : {"geno.txt_freq", "geno.txt_MAF05", "geno.txt_MAF05_freq"}) fs::remove(f);
    Timing run = run_child({drensill}, "answers.txt", "drensill.log");
    if (run.status != 0) {
      std::printf("Drensill failed (status %d); see %s/drensill.log\n", run.status, dir.c_str());
      return 1;
    }
    best_cat = std::min(best_cat, copy.seconds);
    best_dd = std::min(best_dd, dd.seconds);
    best_run = std::min(best_run, run.seconds);
    double out_mb = static_cast<double>(fs::file_size("geno.txt_MAF05")) / 1e6;
    std::printf(
        "round %d: wall (cpu) seconds: cat copy %.2f (%.2f), dd copy %.2f (%.2f), "
        "Drensill %.2f (%.2f); peak %.1f MB = %.4f bytes/genotype; filtered file %.0f MB\n",
        round, copy.seconds, copy.cpu, dd.seconds, dd.cpu, run.seconds, run.cpu, run.peak_mb,
        run.peak_mb * 1048576.0 / genotypes, out_mb);
  }
  std::printf("best of 3: cat copy %.2f s, dd copy %.2f s, Drensill %.2f s = %.2f x cat, %.2f x dd\n",
              best_cat, best_dd, best_run, best_run / best_cat, best_run / best_dd);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
