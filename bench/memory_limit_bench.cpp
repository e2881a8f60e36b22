// What a memory limit costs a run: the programs run free and in a child
// memory control group of their own (v1, as root), with the same input.
//
//   memory_limit_bench [records animals rounds [folder [bin-dir [sardovel-folder]]]]
//
// Morlaineb. Generated data (defaults: 100000 records of 50000 animals
// with a pedigree; a linear trait with 10 % missing and a binary trait, a
// herd-year-season effect of 2000 levels, a covariable, the animal effect
// with the pedigree inverse), run for `rounds` (default 200) and for twice
// as many: a round's minor faults and system time are the difference of
// the two runs over `rounds`, so the start and the end of a run drop out.
// Each is run free and in a group whose limit is 1.5 times the free run's
// peak resident size.
//
// Sardovel. Given a folder prepared by sardovel_bench (named there, so it
// is kept: answers.txt and the files it names), Sardovel runs there free
// and in a group of 1.5 times its peak: its minor faults, system time and
// wall clock, and, in a second run of each under strace (when there is
// one), its calls of mincore.
//
// bin-dir: the folder of the programs (default: the one of this program).
// A run that ends with a non-zero status or writes to standard error fails
// the benchmark. Figures go to standard output.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_group.h"
#include "herd_data.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  double wall = 0, user = 0, sys = 0;
  long minflt = 0, peak_kb = 0;
  long mincore = -1;  // calls, under strace; -1 not counted
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

std::string slurp(const std::string& name) {
  std::ifstream in(name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs args in `folder`, standard input from "answer", output to
// /dev/null, standard error to "err", in the group `group` ("" none);
// stops the benchmark when the program fails or writes to standard error.
Run run(const std::vector<std::string>& args, const std::string& folder, const std::string& answer,
        const std::string& group) {
  ::sync();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!group.empty()) {
      std::ofstream procs(group + "/cgroup.procs");
      procs << ::getpid() << std::flush;
      if (!procs) ::_exit(125);
    }
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    const int in = ::open(answer.c_str(), O_RDONLY), out = ::open("/dev/null", O_WRONLY),
              err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.user = seconds(ru.ru_utime);
  r.sys = seconds(ru.ru_stime);
  r.minflt = ru.ru_minflt;
  r.peak_kb = ru.ru_maxrss;
  const std::string err = slurp(folder + "/err");
  std::string what;
  for (const auto& a : args) what += a + " ";
  what += group.empty() ? "(free)" : "(in a group)";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "FAILED: %s ended with %s %d in %s\n%s", what.c_str(), WIFEXITED(status) ? "status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), folder.c_str(), err.c_str());
    std::exit(1);
  }
  // strace's own lines go to its file, not to the program's standard error.
  if (!err.empty()) {
    std::fprintf(stderr, "FAILED: %s wrote to standard error:\n%s", what.c_str(), err.c_str());
    std::exit(1);
  }
  return r;
}

// The calls of mincore in a run under strace (its summary file).
long mincore_calls(const std::string& summary) {
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" mincore") == std::string::npos) continue;
    // % time, seconds, usecs/call, calls, [errors,] syscall
    std::vector<std::string> w;
    std::string cur;
    for (char c : line + " ") {
      if (c == ' ') {
        if (!cur.empty()) w.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (w.size() >= 5) return std::atol(w[3].c_str());
  }
  return 0;
}

bool have_strace() { return ::access("/usr/bin/strace", X_OK) == 0; }

Run traced(const std::string& program, const std::string& folder, const std::string& answer, const std::string& group) {
  const std::string summary = (fs::absolute(folder) / "strace.txt").string();
  run({"/usr/bin/strace", "-f", "-c", "-e", "trace=mincore", "-o", summary, program}, folder, answer, group);
  Run r;
  r.mincore = mincore_calls(summary);
  return r;
}

void write_morlaineb(const fs::path& dir, long nrec, int nanim, int rounds) {
  const bench_support::Herd herd = bench_support::write_herd_data(dir / "data.txt", nrec, nanim);
  const int nhys = bench_support::Herd::nhys;
  {
    std::ofstream p(dir / "ped.txt");
    for (int i = 1; i <= nanim; ++i) p << i << " " << herd.sire[i] << " " << herd.dam[i] << "\n";
  }
  std::ofstream p(dir / "par.txt");
  p << "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n2\nNUMBER_OF_EFFECTS\n3\nOBSERVATION(S)\n1 2\nWEIGHT(S)\n\n"
       "EFFECTS:\n3 3 " << nhys << " cross\n4 4 1 cov\n5 5 " << nanim << " cross\n"
       "RANDOM_RESIDUAL VALUES\n1 0.3\n0.3 1\nRANDOM_GROUP\n3\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n"
       "(CO)VARIANCES\n0.3 0.1\n0.1 0.3\nOPTION cat 0 2\nOPTION seed 1357 2468\n";
  for (const int n : {rounds, 2 * rounds}) {
    std::ofstream a(dir / ("answer" + std::to_string(n)));
    a << "par.txt\n" << n << " " << n / 10 << "\n" << n << "\n";
  }
}

std::int64_t group_limit(long peak_kb) { return std::int64_t{peak_kb} * 1024 * 3 / 2; }

std::string within(double group, double free) {
  if (free <= 0) return group <= 0 ? "(alike)" : "(free: none)";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", group / free);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const long nrec = argc > 1 ? std::atol(argv[1]) : 100000L;
  const int nanim = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  const fs::path dir = benchsupport::scratch_folder(argc > 4 ? argv[4] : nullptr, "memory_limit_bench");
  const fs::path bin = argc > 5 ? fs::absolute(argv[5]) : fs::canonical("/proc/self/exe").parent_path();
  const std::string morlaineb = (bin / "Morlaineb" / "Morlaineb").string();
  if (nrec < 1 || nanim < 2 || rounds < 10) {
    std::fprintf(stderr, "usage: memory_limit_bench [records animals rounds [folder [bin-dir [sardovel-folder]]]]\n");
    return 2;
  }
  write_morlaineb(dir, nrec, nanim, rounds);

  std::printf("Morlaineb: records %ld  animals %d  rounds %d and %d  folder %s\n", nrec, nanim, rounds, 2 * rounds,
              dir.c_str());
  const std::string one = "answer" + std::to_string(rounds), two = "answer" + std::to_string(2 * rounds);
  const Run f1 = run({morlaineb}, dir, one, ""), f2 = run({morlaineb}, dir, two, "");
  const testsupport::ChildGroup g("memory_limit_bench_morlaineb", group_limit(std::max(f1.peak_kb, f2.peak_kb)));
  if (g.dir.empty()) {
    std::fprintf(stderr, "FAILED: no child memory group could be made here (cgroup v1, as root)\n");
    return 1;
  }
  const Run g1 = run({morlaineb}, dir, one, g.dir), g2 = run({morlaineb}, dir, two, g.dir);
  auto per = [rounds](double a, double b) { return (b - a) / rounds; };
  const double ff = per(f1.minflt, f2.minflt), gf = per(g1.minflt, g2.minflt);
  const double fs_ = per(f1.sys, f2.sys), gs = per(g1.sys, g2.sys);
  const double fw = per(f1.wall, f2.wall), gw = per(g1.wall, g2.wall);
  std::printf("  a round          minor faults   system ms   wall ms   (peak MB of the longer run)\n");
  std::printf("  free            %12.1f %11.3f %9.2f   %.0f\n", ff, 1e3 * fs_, 1e3 * fw, f2.peak_kb / 1024.0);
  std::printf("  group of %.0f MB %12.1f %11.3f %9.2f   %.0f\n", group_limit(std::max(f1.peak_kb, f2.peak_kb)) / 1048576.0, gf,
              1e3 * gs, 1e3 * gw, g2.peak_kb / 1024.0);
  std::printf("  group / free: minor faults %s  system time %s\n", within(gf, ff).c_str(), within(gs, fs_).c_str());
  std::printf("  whole runs of %d rounds: minor faults free %ld, group %ld; system s free %.2f, group %.2f\n", 2 * rounds,
              f2.minflt, g2.minflt, f2.sys, g2.sys);

  if (argc > 6) {
    const std::string folder = argv[6], sardovel = (bin / "Sardovel" / "Sardovel").string();
    if (!fs::exists(fs::path(folder) / "answers.txt")) {
      std::fprintf(stderr, "FAILED: %s has no answers.txt (a folder prepared by sardovel_bench)\n", folder.c_str());
      return 1;
    }
    std::printf("Sardovel in %s\n", folder.c_str());
    const Run free = run({sardovel}, folder, "answers.txt", "");
    const testsupport::ChildGroup sg("memory_limit_bench_sardovel", group_limit(free.peak_kb));
    if (sg.dir.empty()) {
      std::fprintf(stderr, "FAILED: no child memory group could be made here\n");
      return 1;
    }
    const Run in = run({sardovel}, folder, "answers.txt", sg.dir);
    long fm = -1, gm = -1;
    if (have_strace()) {
      fm = traced(sardovel, folder, "answers.txt", "").mincore;
      gm = traced(sardovel, folder, "answers.txt", sg.dir).mincore;
    }
    std::printf("  run              minor faults   system s    wall s   peak MB   mincore calls\n");
    std::printf("  free            %12ld %10.2f %9.2f %9.0f   %ld\n", free.minflt, free.sys, free.wall, free.peak_kb / 1024.0, fm);
    std::printf("  group of %.0f MB %12ld %10.2f %9.2f %9.0f   %ld\n", group_limit(free.peak_kb) / 1048576.0, in.minflt, in.sys,
                in.wall, in.peak_kb / 1024.0, gm);
    std::printf("  group / free: minor faults %s  system time %s\n", within(static_cast<double>(in.minflt), static_cast<double>(free.minflt)).c_str(),
                within(in.sys, free.sys).c_str());
    if (fm < 0) std::printf("  (mincore not counted: no /usr/bin/strace)\n");
  }
  return 0;
}
