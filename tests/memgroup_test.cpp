// Programs run in real memory control groups (a child of this process's own
// v1 group with a limit of its own): each ends with the bytes of its free
// run or stops with the group's line, never ended by the kernel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "child_group.h"

namespace {

using testsupport::read_file;

using testsupport::GroupRun;
using testsupport::run_in_group;

// A pedigree of n animals in 10 generations of n/10 (the first founders),
// each later animal's sire drawn from the first half of the generation
// before and its dam from the second half, each
// unknown with chance 0.1; the year of birth 2000 + its generation when
// `yob`.
void write_pedigree(const std::string& name, int n, bool yob) {
  std::mt19937 rng(7);
  const int per = n / 10;
  std::string text;
  text.reserve(static_cast<std::size_t>(n) * 28);
  char line[64];
  for (int i = 1; i <= n; ++i) {
    const int g = (i - 1) / per;
    int s = 0, d = 0;
    if (g > 0) {
      std::uniform_int_distribution<int> sire((g - 1) * per + 1, (g - 1) * per + per / 2),
          dam((g - 1) * per + per / 2 + 1, g * per);
      std::uniform_real_distribution<double> u(0, 1);
      s = u(rng) < 0.9 ? sire(rng) : 0;
      d = u(rng) < 0.9 ? dam(rng) : 0;
    }
    const int len = yob ? std::snprintf(line, sizeof line, "%d %d %d %d\n", i, s, d, 2000 + g)
                        : std::snprintf(line, sizeof line, "%d %d %d\n", i, s, d);
    text.append(line, static_cast<std::size_t>(len));
  }
  testsupport::write_file(name, text);
}

struct Program {
  const char* path;
  std::vector<std::string> args;
  std::vector<std::string> files;  // its result files
};

// The program's free run (in a group without a limit), then runs in groups
// of 0.9, 0.75 and 0.5 of its peak resident size P: each ends with the free
// run's bytes, or stops with the group's line leaving no result and no
// temporary; none is ended by the kernel (the group's oom_kill, status 137).
void check_in_groups(const Program& p) {
  long peak_kb = 0;
  {
    testsupport::ChildGroup free_group("sdist_free_", 0);
    if (free_group.dir.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
    const GroupRun r = run_in_group(free_group.dir, p.path, p.args);
    ASSERT_EQ(r.status, 0) << r.out;
    peak_kb = r.peak_kb;
  }
  std::map<std::string, std::string> want;
  for (const std::string& f : p.files) {
    ASSERT_TRUE(std::filesystem::exists(f)) << f << "\n" << read_file("out");
    want[f] = read_file(f);
  }
  const std::int64_t peak = std::int64_t{peak_kb} * 1024;
  for (const int hundredths : {90, 75, 50}) {
    const std::int64_t limit = peak * hundredths / 100;
    const std::string what = std::to_string(hundredths) + "% of P = " + std::to_string(limit) + " bytes";
    for (const std::string& f : p.files) std::filesystem::remove(f);
    testsupport::ChildGroup g("sdist_limit_", limit);
    ASSERT_FALSE(g.dir.empty()) << what;
    const GroupRun r = run_in_group(g.dir, p.path, p.args);
    EXPECT_LE(g.counter("memory.oom_control", "oom_kill"), 0) << what << "\n" << r.out;
    if (r.status == 0) {
      for (const std::string& f : p.files) EXPECT_TRUE(read_file(f) == want[f]) << f << " differs: " << what;
    } else {
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      EXPECT_NE(r.out.find(" out of memory\n the memory limit of the control group ("), std::string::npos)
          << what << "\n" << r.out;
      for (const std::string& f : p.files) EXPECT_FALSE(std::filesystem::exists(f)) << f << ": " << what;
      EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
    }
  }
}

}  // namespace

// Calistrom's method 3 with groups by year of birth on 300,000 animals
// (P some 76 MB): its arrays, filled as they are made, were ended by the
// kernel in every one of these groups.
TEST(MemoryGroups, CalistromEndsOrStopsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  write_pedigree("ped.txt", 300000, true);
  check_in_groups({SDIST_BINARY_DIR "/Calistrom/Calistrom",
                   {"--pedfile", "ped.txt", "--method", "3", "--yob", "--niter", "10"},
                   {"ped.txt.solinb", "ped.txt.inbavgs"}});
}

// Quenrik on a pedigree of 2,000,000 animals, all of them kept (P some 450
// MB): its table of identifiers, cleared whole as it doubles, was ended by
// the kernel at 0.9 and 0.75 P.
TEST(MemoryGroups, QuenrikEndsOrStopsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  write_pedigree("ped.txt", 2000000, true);
  std::string data;
  for (int i = 1990001; i <= 2000000; i += 10)
    data += std::to_string(i) + " H" + std::to_string(i % 20 + 1) + " " + std::to_string(90 + i % 21) + "\n";
  testsupport::write_file("data.txt", data);
  testsupport::write_file("params.txt",
                          "DATAFILE\ndata.txt\nTRAITS\n3\nRESIDUAL_VARIANCE\n100\nEFFECT\n2 cross alpha\n"
                          "EFFECT\n1 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\nFILE_POS\n1 2 3 0 4\n"
                          "PED_DEPTH\n0\n(CO)VARIANCES\n50\n");
  testsupport::write_file("answer", "params.txt\n");
  check_in_groups({SDIST_BINARY_DIR "/Quenrik/Quenrik",
                   {},
                   {"quenr.dat", "quenr.par", "quenr.tables", "quenradd02.ped"}});
}

// Drensill on 2,000 animals x 5,000 SNPs, its answers from a file, in
// groups of 1 MiB up to 2 MiB, far less than the run needs: each stops with
// the group's line, no result and no temporary left, never ended by the
// kernel. Its genotype reader's buffer, twice the longest line of 500,000
// characters and so just under 1 MiB, was counted as growth only, and its
// first read filled it past the limit (killed after both prompts in 1 MiB
// and 1.25 MiB).
TEST(MemoryGroups, DrensillStopsCleanlyInAGroupOfOneMiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  {
    std::string text;
    text.reserve(2000 * 5012);
    unsigned seed = 11;
    char id[16];
    for (int i = 1; i <= 2000; ++i) {
      std::snprintf(id, sizeof id, "%10d ", i);
      text += id;
      for (int j = 0; j < 5000; ++j) {
        seed = seed * 1103515245u + 12345u;
        text += "0125"[(seed >> 16) % 4];
      }
      text += '\n';
    }
    testsupport::write_file("geno.txt", text);
  }
  testsupport::write_file("answer", "geno.txt\n0.05\n");
  const char* const results[] = {"geno.txt_freq", "geno.txt_MAF05", "geno.txt_MAF05_freq"};
  const std::int64_t KiB = 1024;
  for (const std::int64_t limit : {1024 * KiB, 1280 * KiB, 1536 * KiB, 2048 * KiB}) {
    const std::string what = std::to_string(limit) + " bytes";
    testsupport::ChildGroup g("sdist_drensill_", limit);
    if (g.dir.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
    const GroupRun r = run_in_group(g.dir, SDIST_BINARY_DIR "/Drensill/Drensill", {});
    EXPECT_EQ(g.counter("memory.oom_control", "oom_kill"), 0) << what << "\n" << r.out;
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(" genofile?\n minimum MAF?\n"), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(" out of memory\n the memory limit of the control group (" + std::to_string(limit / KiB) +
                         " kB) was reached: the group holds "),
              std::string::npos)
        << what << "\n" << r.out;
    for (const char* f : results) EXPECT_FALSE(std::filesystem::exists(f)) << f << ": " << what;
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
  }
}
