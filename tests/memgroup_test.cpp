// Programs run in real memory control groups (a child of this process's own
// v1 group with a limit of its own): each ends with the bytes of its free
// run or stops with the group's line, never ended by the kernel; and the
// memory tool's steps there: a block filled at once beside a live one of
// half its size, the direct blocks of a large text file, a team of large
// tiles after a tiny factor, the pages of a file not yet on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "child_group.h"
#include "frame/threads.h"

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

namespace {

const char* const kMemoryTool = SDIST_BINARY_DIR "/memory_tool";
constexpr std::int64_t MiB = std::int64_t{1} << 20;

// The figures a run of the memory tool printed after `key` (" limit L room
// R", " product threads T value V before R0 after R1", " dirty D"): the
// numbers after each word of the line that starts with it, in order.
std::vector<double> figures(const std::string& out, const std::string& key, int which = 0) {
  std::vector<double> v;
  std::size_t at = 0;
  for (int k = 0; k <= which; ++k) {
    at = out.find(" " + key + " ", k == 0 ? 0 : at + 1);
    if (at == std::string::npos) return v;
  }
  // Every word of the line that reads as a number, in order.
  std::istringstream line(out.substr(at, out.find('\n', at) - at));
  for (std::string word; line >> word;) {
    char* end = nullptr;
    const double x = std::strtod(word.c_str(), &end);
    if (end != word.c_str() && *end == '\0') v.push_back(x);
  }
  return v;
}

// A free run of the tool in a group of 1 GiB (so that its growth is
// watched, with room to spare): its output, which must show status 0.
std::string run_in_a_large_group(const std::vector<std::string>& steps) {
  testsupport::ChildGroup g("sdist_large_", std::int64_t{1} << 30);
  if (g.dir.empty()) return "";
  const GroupRun r = run_in_group(g.dir, kMemoryTool, steps);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

}  // namespace

// A vector of doubles filled at once beside a live vector of ints of the
// same length n: in a group whose room beside the ints lies between 4n and
// 8n bytes (6n), the doubles' block is refused with the group's line,
// where it was charged 4n as the replacement of a block of half its size
// (the ints' block, which lived on) and the kernel ended the run as it
// filled 8n. In a room of 10n the doubles are made. What the group holds
// beside the ints is read from a free run (the tool's own pages, n = 8 Mi).
TEST(MemoryGroups, DoublesFilledAtOnceBesideIntsOfTheirLengthStopWithTheGroupsLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  const std::int64_t n = std::int64_t{8} << 20;
  const std::string free_out = run_in_a_large_group({"ints", std::to_string(n), "room"});
  if (free_out.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
  const std::vector<double> free_room = figures(free_out, "limit");
  ASSERT_EQ(free_room.size(), 2u) << free_out;
  const auto held = static_cast<std::int64_t>(free_room[0] - free_room[1]);  // with the ints
  for (const std::int64_t room : {6 * n, 10 * n}) {
    const std::int64_t limit = held + room;
    const std::string what = "room " + std::to_string(room / n) + "n beside the ints";
    testsupport::ChildGroup g("sdist_doubles_", limit);
    ASSERT_FALSE(g.dir.empty()) << what;
    const GroupRun r = run_in_group(g.dir, kMemoryTool, {"ints", std::to_string(n), "doubles", std::to_string(n)});
    EXPECT_EQ(g.counter("memory.oom_control", "oom_kill"), 0) << what << "\n" << r.out;
    if (room < 8 * n) {
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      const std::string head = " out of memory\n the memory limit of the control group (" +
                               std::to_string(limit / 1024) + " kB) was reached: the group holds ";
      ASSERT_NE(r.out.find(head), std::string::npos) << what << "\n" << r.out;
      // It needs the doubles' 8n bytes (all but the page of the allocator's
      // header) and the reserve beside what the group holds.
      const std::size_t at = r.out.find(head) + head.size();
      const long long holds = std::atoll(r.out.c_str() + at);
      const std::size_t more = r.out.find("needs more than ", at);
      ASSERT_NE(more, std::string::npos) << r.out;
      const long long needs = std::atoll(r.out.c_str() + more + 16);
      EXPECT_GE(needs - holds, (8 * n - 4096) / 1024) << what << "\n" << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_NE(r.out.find(" doubles " + std::to_string(n / 2) + ".0\n"), std::string::npos) << what << "\n" << r.out;
    }
  }
}

// A large text result file written in direct blocks (two of 16 MiB, past
// its first MiB; 48 MiB of lines) in groups that leave 4 to 48 MiB of
// room beside what the tool holds before it: each run ends with the whole
// file or stops with the group's line, leaving no file and no temporary,
// and is never ended by the kernel, where the blocks, from aligned_alloc,
// were seen by no check and filled past the group's limit. The room
// between holds both outcomes.
TEST(MemoryGroups, ALargeTextFileEndsOrStopsCleanlyInASmallGroup) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  const std::int64_t bytes = 48 * MiB, file_size = (bytes + 99) / 100 * 100;
  const std::vector<std::string> text = {"text", "big.txt", std::to_string(bytes), std::to_string(MiB),
                                         std::to_string(16 * MiB)};
  std::vector<std::string> steps = {"room"};
  steps.insert(steps.end(), text.begin(), text.end());
  const std::string free_out = run_in_a_large_group(steps);
  if (free_out.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
  ASSERT_EQ(std::filesystem::file_size("big.txt"), static_cast<std::uintmax_t>(file_size));
  const std::vector<double> free_room = figures(free_out, "limit");
  ASSERT_EQ(free_room.size(), 2u) << free_out;
  const auto held = static_cast<std::int64_t>(free_room[0] - free_room[1]);
  int ended = 0, stopped = 0;
  for (std::int64_t room = 4 * MiB; room <= 48 * MiB; room += 4 * MiB) {
    const std::string what = "room " + std::to_string(room / MiB) + " MiB";
    std::filesystem::remove("big.txt");
    testsupport::ChildGroup g("sdist_text_", held + room);
    ASSERT_FALSE(g.dir.empty()) << what;
    const GroupRun r = run_in_group(g.dir, kMemoryTool, text);
    EXPECT_EQ(g.counter("memory.oom_control", "oom_kill"), 0) << what << "\n" << r.out;
    if (r.status == 0) {
      ++ended;
      EXPECT_TRUE(std::filesystem::exists("big.txt") && std::filesystem::file_size("big.txt") ==
                                                             static_cast<std::uintmax_t>(file_size))
          << what;
    } else {
      ++stopped;
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      EXPECT_NE(r.out.find(" out of memory\n the memory limit of the control group ("), std::string::npos)
          << what << "\n" << r.out;
      EXPECT_FALSE(std::filesystem::exists("big.txt")) << what;
    }
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
  }
  EXPECT_GT(ended, 0);
  EXPECT_GT(stopped, 0);
}

// A tiny Cholesky factor (order 64, which touches less than a MiB of the
// BLAS library's buffer) before a product asked to run on 15 threads, by
// tiles of 1024 x 1024 x 1024 that each touch some 3 MiB of a buffer, in a
// group whose room, a quarter of its limit left free, holds the team's
// calling thread's buffer and three and a half threads (a stack and what a
// tile touches): the team is fitted to three threads beside the caller,
// where the tiny factor's measure (1 MiB a thread) fitted it to more. The
// team's threads wait until all are started, so that the fitting sees
// none of their pages. What a tile touches and what the group holds at
// the product are read from a run on one thread in a large group (the room
// before the matrices are made and after the product).
TEST(MemoryGroups, ATinyFactorBeforeATeamOfLargeTilesFitsTheTeamToWhatFits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  const std::int64_t m = 1024, n = 8192, k = 1024;
  const std::vector<std::string> product = {"product", std::to_string(m), std::to_string(n), std::to_string(k), "1024",
                                            "1024"};
  std::vector<std::string> one = {"potrf", "64", "threads", "1", "room"};
  one.insert(one.end(), product.begin(), product.end());
  const std::string free_out = run_in_a_large_group(one);
  if (free_out.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
  const std::vector<double> free_room = figures(free_out, "limit"), free_product = figures(free_out, "product");
  ASSERT_EQ(free_room.size(), 2u) << free_out;
  ASSERT_EQ(free_product.size(), 4u) << free_out;
  const std::int64_t matrices = (m * k + k * n + m * n) * 8;
  const auto touched = static_cast<std::int64_t>(free_product[2] - free_product[3]) - matrices;
  const auto held = static_cast<std::int64_t>(free_room[0] - free_product[3]);
  ASSERT_GT(touched, 2 * MiB) << free_out;
  // A thread is charged what it touches in whole MiB, and its stack.
  const std::int64_t charge = (touched + MiB) / MiB * MiB, stack = threads::thread_stack_bytes();
  const std::int64_t limit = (held + charge + 7 * (stack + charge) / 2) * 4 / 3;
  testsupport::ChildGroup g("sdist_team_", limit);
  ASSERT_FALSE(g.dir.empty());
  std::vector<std::string> team = {"threads", "15", "potrf", "64"};
  team.insert(team.end(), product.begin(), product.end());
  const GroupRun r = run_in_group(g.dir, kMemoryTool, team);
  EXPECT_EQ(g.counter("memory.oom_control", "oom_kill"), 0) << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<double> got = figures(r.out, "product");
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[1], 2.0 * k) << r.out;
  EXPECT_GE(got[0], 2) << r.out;
  EXPECT_LE(got[0], 4) << r.out;
}

// Result files written through the page cache under a group's watch push
// their pages to disk as they grow: a file of 96 MiB written in a group of
// 512 MiB (a step of growth of 8 MiB) leaves no more than two steps and a
// write (the buffer of 1 MiB) of its pages dirty or under writeback when
// its last line has been handed on, where all of them waited for the
// system's own writeback (which starts at a share of the whole machine's
// memory) and in a small group the kernel ended the run that could not
// take them back. The file is whole.
TEST(MemoryGroups, AFileWrittenUnderAGroupHoldsFewPagesNotOnDisk) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  const std::int64_t limit = 512 * MiB, bytes = 96 * MiB, step = limit / 64;
  testsupport::ChildGroup g("sdist_dirty_", limit);
  if (g.dir.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
  const GroupRun r = run_in_group(g.dir, kMemoryTool, {"text", "paged.txt", std::to_string(bytes), "0", "0", "dirty"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<double> dirty = figures(r.out, "dirty");
  ASSERT_EQ(dirty.size(), 1u) << r.out;
  EXPECT_LE(dirty[0], 2 * step + MiB) << r.out;
  EXPECT_EQ(std::filesystem::file_size("paged.txt"), static_cast<std::uintmax_t>((bytes + 99) / 100 * 100));
}

// A large file written with direct I/O sends the whole pages of its last
// block with direct I/O too: when a file of 48 MiB in blocks of 16 MiB
// (from 1 MiB on) has been flushed, no more than its buffered start and a
// part page are dirty or under writeback, where its last block of 15 MiB
// went through the page cache at once, beside both blocks, and a group
// with room for the blocks and little more could take those pages back
// only as fast as the disk wrote them (behind a busy disk the kernel
// ended the run). The file is whole.
TEST(MemoryGroups, TheLastBlockOfADirectFileLeavesFewPagesDirty) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  testsupport::TempDir dir;
  if (!testsupport::takes_direct_io(".")) GTEST_SKIP() << "this folder's file system takes no direct I/O";
  const std::int64_t bytes = 48 * MiB;
  testsupport::ChildGroup g("sdist_tail_", 256 * MiB);
  if (g.dir.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
  const GroupRun r = run_in_group(g.dir, kMemoryTool,
                                  {"text", "tail.txt", std::to_string(bytes), std::to_string(MiB),
                                   std::to_string(16 * MiB), "dirty"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<double> dirty = figures(r.out, "dirty");
  ASSERT_EQ(dirty.size(), 1u) << r.out;
  EXPECT_LE(dirty[0], MiB + 2 * 4096) << r.out;
  EXPECT_EQ(std::filesystem::file_size("tail.txt"), static_cast<std::uintmax_t>((bytes + 99) / 100 * 100));
}
