#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/memory.h"
#include "frame/units.h"
#include "frame/program.h"
#include "frame_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/matrix.h"

using testsupport::run_capture;

TEST(Runtime, FreeFormatLine) {
  EXPECT_EQ(runtime::free_line("number ", 2, 3, " after"), " number  2 3  after");
  EXPECT_EQ(runtime::free_line(0.8f, 0.1, -12), " 0.8 0.1 -12");
  EXPECT_EQ(runtime::free_line(), " ");
}

TEST(Runtime, StopCarriesMessageAndRunProgramFails) {
  int status = 0;
  std::string out = testsupport::capture_stdout([&] {
    status = program::run([] {
      runtime::say("before");
      runtime::stop("INPUT FILE EMPTY");
    });
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, " before\n INPUT FILE EMPTY\n");
}

TEST(Runtime, RunProgramSucceeds) {
  int status = -1;
  testsupport::capture_stdout([&] { status = program::run([] {}); });
  EXPECT_EQ(status, 0);
}

TEST(Runtime, FlushToZeroAfterStart) {
  runtime::set_fp_mode();
  volatile float tiny = std::numeric_limits<float>::min();
  volatile float half = tiny / 2.0f;
  EXPECT_EQ(half, 0.0f);
}

TEST(Runtime, UnitsReadLongLinesWholeAndRewind) {
  testsupport::TempDir dir;
  std::string long_line(10000, 'x');
  testsupport::write_file("f.txt", long_line + "\nsecond\r\n");
  units::Unit& u = units::open_unit(units::unit_parameters, "f.txt", "r");
  std::string line;
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line, long_line);
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line, "second\r");
  EXPECT_FALSE(u.read_line(line));
  u.rewind();
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line.size(), 10000u);
  units::close_unit(units::unit_parameters);
  auto r = run_capture([] { units::open_unit(units::unit_scratch, "missing.txt", "r"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("missing.txt"), std::string::npos);
}

// available_memory against files made here: "MemAvailable" of meminfo, no
// more than the room the memory limits of the process's control group and
// of the groups above it leave (v2 "memory.max" less "memory.current", v1
// "memory.limit_in_bytes" less "memory.usage_in_bytes", either use less the
// inactive file cache of "memory.stat"), the least room holding; -1 when
// nothing can be read.
TEST(RuntimeMemory, AvailableMemoryFromMeminfoAndGroups) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  const std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
  const std::string big = "MemTotal:       33554432 kB\nMemFree:         1048576 kB\nMemAvailable:   16777216 kB\n";
  struct Case {
    const char* what;
    const char* meminfo;                        // nullptr: no file
    const char* proc;                           // the process's group file; nullptr: none
    std::map<std::string, std::string> files;   // under the groups' root
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"meminfo alone", "MemTotal: 4096 kB\nMemFree: 1024 kB\nMemAvailable:     2048 kB\nBuffers: 5 kB\n", nullptr, {},
       2 * MiB},
      {"nothing readable", nullptr, nullptr, {}, -1},
      {"meminfo without the line (an old kernel)", "MemTotal: 4096 kB\nMemFree: 1024 kB\n", nullptr, {}, -1},
      {"meminfo line that is not a number of kB", "MemAvailable: lots\n", nullptr, {}, -1},
      {"v2, no limit", big.c_str(), "0::/a/b\n", {{"a/b/memory.max", "max\n"}, {"a/b/memory.current", "4096\n"}},
       16 * GiB},
      {"v2, limit less use", big.c_str(), "0::/a/b\n",
       {{"a/b/memory.max", "1048576\n"}, {"a/b/memory.current", "262144\n"}}, 768 * KiB},
      {"v2, a parent leaves less than its child", big.c_str(), "0::/a/b\n",
       {{"a/b/memory.max", "4194304\n"},
        {"a/b/memory.current", "1048576\n"},
        {"a/memory.max", "2097152\n"},
        {"a/memory.current", "1572864\n"}},
       512 * KiB},
      {"v2, the child leaves less than its parents", big.c_str(), "0::/a/b\n",
       {{"a/b/memory.max", "1048576\n"},
        {"a/b/memory.current", "0\n"},
        {"a/memory.max", "max\n"},
        {"memory.max", "8388608\n"},
        {"memory.current", "1048576\n"}},
       1 * MiB},
      {"v2, use past the limit", big.c_str(), "0::/a\n",
       {{"a/memory.max", "1048576\n"}, {"a/memory.current", "2000000\n"}}, 0},
      {"v2, the use unreadable: the limit", big.c_str(), "0::/a\n", {{"a/memory.max", "3145728\n"}}, 3 * MiB},
      {"v2, the group's folder missing, the root's limit", big.c_str(), "0::/elsewhere/c\n",
       {{"memory.max", "5242880\n"}, {"memory.current", "1048576\n"}}, 4 * MiB},
      {"v2, a limit without meminfo", nullptr, "0::/a\n", {{"a/memory.max", "1048576\n"}, {"a/memory.current", "0\n"}},
       1 * MiB},
      {"v2, meminfo less than the limit leaves", "MemAvailable: 512 kB\n", "0::/a\n",
       {{"a/memory.max", "1048576\n"}, {"a/memory.current", "0\n"}}, 512 * KiB},
      {"v2, a file that does not read as a limit", big.c_str(), "0::/a\n", {{"a/memory.max", "lots\n"}}, 16 * GiB},
      {"v1, limit less use", big.c_str(), "5:cpu:/\n4:memory:/m\n",
       {{"memory/m/memory.limit_in_bytes", "2097152\n"}, {"memory/m/memory.usage_in_bytes", "524288\n"}},
       1536 * KiB},
      {"v1, no limit (the largest page count)", big.c_str(), "4:memory:/m\n",
       {{"memory/m/memory.limit_in_bytes", "9223372036854771712\n"}, {"memory/m/memory.usage_in_bytes", "524288\n"}},
       16 * GiB},
      {"v1, a parent's limit", big.c_str(), "4:memory:/m/n\n",
       {{"memory/m/n/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/m/n/memory.usage_in_bytes", "1048576\n"},
        {"memory/m/memory.limit_in_bytes", "4194304\n"},
        {"memory/m/memory.usage_in_bytes", "3145728\n"}},
       1 * MiB},
      // The use counts the page cache of files read; its inactive part is
      // given back on demand and left out: 768 KiB used, 512 KiB of it
      // inactive file cache, leaves 768 KiB of the 1 MiB limit.
      {"v2, inactive file cache left out of the use", big.c_str(), "0::/a\n",
       {{"a/memory.max", "1048576\n"},
        {"a/memory.current", "786432\n"},
        {"a/memory.stat", "anon 262144\nfile 524288\nactive_file 0\ninactive_file 524288\nshmem 0\n"}},
       768 * KiB},
      {"v2, a statistic read after the use grew past it", big.c_str(), "0::/a\n",
       {{"a/memory.max", "1048576\n"}, {"a/memory.current", "4096\n"}, {"a/memory.stat", "inactive_file 8192\n"}},
       1 * MiB},
      {"v2, statistics without the cache line", big.c_str(), "0::/a\n",
       {{"a/memory.max", "1048576\n"}, {"a/memory.current", "262144\n"}, {"a/memory.stat", "anon 262144\n"}},
       768 * KiB},
      {"v1, the hierarchy's inactive cache, not the group's own", big.c_str(), "4:memory:/m\n",
       {{"memory/m/memory.limit_in_bytes", "2097152\n"},
        {"memory/m/memory.usage_in_bytes", "1572864\n"},
        {"memory/m/memory.stat", "cache 1048576\ninactive_file 4096\ntotal_inactive_file 1048576\n"}},
       1536 * KiB},
      {"v1 and v2 both, the smaller", big.c_str(), "4:memory:/\n0::/\n",
       {{"memory/memory.limit_in_bytes", "2097152\n"},
        {"memory/memory.usage_in_bytes", "0\n"},
        {"memory.max", "1048576\n"},
        {"memory.current", "0\n"}},
       1 * MiB},
  };
  for (const Case& c : cases) {
    const fs::path root = fs::path(dir.path()) / "root";
    testsupport::write_tree(root.string(), c.files);
    const std::string meminfo = dir.path() + "/meminfo", proc = dir.path() + "/cgroup";
    fs::remove(meminfo);
    fs::remove(proc);
    if (c.meminfo) testsupport::write_file(meminfo, c.meminfo);
    if (c.proc) testsupport::write_file(proc, c.proc);
    testsupport::reset_frame();
    memory::state().meminfo = meminfo;
    machine::state().proc_cgroup = proc;
    machine::state().cgroup_root = root.string();
    EXPECT_EQ(memory::available_memory(), c.want) << c.what;
  }
  testsupport::reset_frame();
  EXPECT_EQ(memory::state().meminfo, "/proc/meminfo");
}

TEST(RuntimeMemory, MemoryTextInTheLargestUnit) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {102400, "100.0 KiB"},
      {1048575, "1.0 MiB"},  // 1023.999 KiB shown as a whole MiB, not as 1024.0 KiB
      {std::int64_t(3) << 29, "1.5 GiB"},
      {std::int64_t(23) << 30, "23.0 GiB"},
      {std::int64_t(1) << 40, "1.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(memory::memory_text(bytes), text) << bytes;
}

TEST(Matrix, OneBasedColumnMajor) {
  Mat<double> a(2, 3);
  a(2, 1) = 5;
  a(1, 3) = 7;
  EXPECT_EQ(a.data()[1], 5);
  EXPECT_EQ(a.data()[4], 7);
  EXPECT_EQ(packed_pos(1, 1, 3), 1);
  EXPECT_EQ(packed_pos(2, 2, 3), 4);
  EXPECT_EQ(packed_pos(3, 3, 3), 6);
  EXPECT_EQ(packed_pos(50000, 50000, 50000), 1250025000LL);
}

// Under `ulimit -n 4` (standard input, output and error leave one
// descriptor), each program's first open that fails says why after its
// own words, also where the file is there ("file not found" of Quenrik,
// "cannot open file" of Morlaine, the relationship file of Sardovel): the
// examples' runs, their answers from a file.
TEST(RuntimeFiles, AnOpenThatFailsNamesItsReason) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (the vptr check makes a
  // pipe to test memory), and with none left they report false faults.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors that the limit of 4 does not leave";
#endif
  struct Case {
    const char* program;
    const char* answers;
    const char* words;  // the line's own words, before the reason
  };
  const Case cases[] = {
      {"Morlaine", "morlaine.par\n1000 100\n10\n", " cannot open file data.txt"},
      {"Quenrik", "params.txt\n", " file not found: calves.txt"},
      {"Sardovel", "sardovel.par\n", " cannot open relationship file pedigree.txt of random effect 2"},
  };
  for (const Case& c : cases) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    fs::copy(fs::path(SDIST_SOURCE_DIR) / "examples" / c.program, ".", fs::copy_options::recursive);
    testsupport::write_file("answers", c.answers);
    const std::string program = std::string(SDIST_BINARY_DIR) + "/" + c.program + "/" + c.program;
    // The program alone with its standard input, output and error, under
    // a limit of 4 descriptors.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int in = ::open("answers", O_RDONLY), out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
      const rlimit four{4, 4};
      if (::setrlimit(RLIMIT_NOFILE, &four) != 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string out = testsupport::read_file("out.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) < 126) << c.program << "\n" << out;
    const std::string line = std::string(c.words) + ": " + std::strerror(EMFILE) + "\n";
    ASSERT_GE(out.size(), line.size()) << c.program << "\n" << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << c.program << "\n" << out;
  }
}

// Just above the least address-space limit a program can be loaded under,
// its first requests are refused before the C++ library has the emergency
// room to throw the refusal in: each program then stops with the line of a
// refusal (status 1, " out of memory" and the limit's line), never ends in
// std::terminate (SIGABRT, status 134). Below the figure the system's
// loader fails (status 127, or SIGSEGV) before any of the program's code
// runs. The figure is found by bisection, then every 10 kB over 400 kB
// above it is tried: the examples' runs, their answers from a file.
TEST(RuntimeFiles, AStartUnderTheLeastAddressSpaceStopsWithTheRefusalsLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory: no address-space limit can hold them";
#endif
  struct Case {
    const char* program;
    const char* folder;
    const char* answers;
    const char* args;
  };
  const Case cases[] = {
      {"Quenrik", "Quenrik", "params.txt\n", ""},
      {"Sardovel", "Sardovel", "sardovel.par\n", ""},
      {"Morlaine", "Morlaine", "morlaine.par\n1000 100\n10\n", ""},
      {"Morlaineb", "Morlaine", "morlaine.par\n1000 100\n10\n", ""},
      {"Calistrom", "Calistrom", "", " --pedfile pedigree.txt --yob --niter 10"},
      {"Drensill", "Drensill", "genotypes.txt\n0.05\n", ""},
  };
  namespace fs = std::filesystem;
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    fs::copy(fs::path(SDIST_SOURCE_DIR) / "examples" / c.folder, ".", fs::copy_options::recursive);
    testsupport::write_file("answers", c.answers);
    const std::string program = std::string(SDIST_BINARY_DIR) + "/" + c.program + "/" + c.program;
    // The run's status (a signal as 128 + its number) and output, under
    // an address-space limit of kb kB.
    auto run = [&](long kb, std::string& out) {
      const pid_t pid = ::fork();
      if (pid < 0) return -1;
      if (pid == 0) {
        const int in = ::open("answers", O_RDONLY), o = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(126);
        const rlimit as{static_cast<rlim_t>(kb) * 1024, static_cast<rlim_t>(kb) * 1024};
        if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", ("exec \"" + program + "\"" + c.args).c_str(), static_cast<char*>(nullptr));
        ::_exit(126);
      }
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) return -1;
      out = testsupport::read_file("out.txt");
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    auto loader_failed = [](int status) { return status == 127 || status == 128 + SIGSEGV; };
    std::string out;
    long lo = 1024, hi = 1 << 20;  // the loader fails at lo, the program runs at hi
    ASSERT_FALSE(loader_failed(run(hi, out))) << c.program << "\n" << out;
    while (hi - lo > 10) {
      const long mid = (lo + hi) / 2;
      (loader_failed(run(mid, out)) ? lo : hi) = mid;
    }
    for (long kb = hi; kb <= hi + 400; kb += 10) {
      const int status = run(kb, out);
      if (loader_failed(status)) continue;  // the loader's own figure moves by a page at times
      EXPECT_TRUE(status == 0 || (status == 1 && out.find(" out of memory\n") != std::string::npos))
          << c.program << " under ulimit -v " << kb << ": status " << status << "\n" << out;
    }
  }
}
