// Benchmark of Calistrom on a simulated pedigree: 34 periods of births with
// overlapping generations (parents born one to three periods earlier, about
// 20 generations deep), sires drawn from a small pool of active bulls with
// skewed use, dams from the cows of the earlier periods, 5 % unknown
// parents besides the founders of the first period. Runs the built program (next to this executable, in
// Calistrom/Calistrom) and reports wall seconds and peak resident memory
// of each run, and how far the methods' coefficients lie apart.
//
//   calistrom_bench [animals=1000000] [periods=34] [method1_animals=20000]
//
// With "advice" it runs method 1 instead on pedigrees of the shapes its
// line that advises the other methods is for: deepening pedigrees, lines
// of full sibs and sire lines on founder dams after a shallow mass, closed
// herds, shallow pedigrees. For each it reports when the program prints
// the line (after its start and after the line of the method) and whether
// from its count before the rounds or from the round's clock, the
// seconds of the first round as the program prints them (a run still in
// its round at the timeout is killed), and what the estimate of method
// 1's pairs costs in this process. Cases whose names hold the filter only:
//
//   calistrom_bench advice [timeout_seconds=60] [filter]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <signal.h>

#include "calistrom.h"

namespace {

std::string program;

struct Animal {
  int sire = -1, dam = -1, year = 0;
  bool male = false;
};

// Births spread evenly over the periods; the first period are founders.
std::vector<Animal> simulate(int n, int years, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Animal> a(static_cast<std::size_t>(n));
  const int per_year = n / years;
  std::vector<int> active_sires;
  for (int y = 0; y < years; ++y) {
    int first = y * per_year, last = y == years - 1 ? n : first + per_year;
    // Sires: 40 young bulls enter each period from the males born one or
    // two periods earlier and stay active three periods.
    if (y >= 1) {
      int lo = std::max(0, (y - 2) * per_year), hi = y * per_year;
      for (int k = 0; k < 40; ++k) {
        int c = lo + static_cast<int>(u(rng) * (hi - lo));
        while (!a[static_cast<std::size_t>(c)].male) c = lo + static_cast<int>(u(rng) * (hi - lo));
        active_sires.push_back(c);
      }
      if (active_sires.size() > 120) active_sires.erase(active_sires.begin(), active_sires.begin() + 40);
    }
    for (int i = first; i < last; ++i) {
      Animal& x = a[static_cast<std::size_t>(i)];
      x.year = 2000 + y;
      x.male = u(rng) < 0.5;
      if (y < 1) continue;
      // Skewed use: the square of a uniform draw favours the first bulls.
      double r = u(rng);
      x.sire = active_sires[static_cast<std::size_t>(r * r * static_cast<double>(active_sires.size()))];
      // Dams: a cow born one to three periods earlier.
      int lo = std::max(0, (y - 3) * per_year), hi = y * per_year;
      int d = lo + static_cast<int>(u(rng) * (hi - lo));
      while (a[static_cast<std::size_t>(d)].male) d = lo + static_cast<int>(u(rng) * (hi - lo));
      x.dam = d;
      if (u(rng) < 0.05) x.sire = -1;
      if (u(rng) < 0.05) x.dam = -1;
    }
  }
  return a;
}

std::string id(int i) { return i < 0 ? "0" : "A" + std::to_string(i + 1); }

void write_pedigree(const std::vector<Animal>& a, const std::string& file) {
  std::string out;
  out.reserve(a.size() * 30);
  for (std::size_t i = 0; i < a.size(); ++i)
    out += id(static_cast<int>(i)) + " " + id(a[i].sire) + " " + id(a[i].dam) + " " + std::to_string(a[i].year) + "\n";
  std::ofstream(file) << out;
}

struct RunFigures {
  double seconds = 0;
  double peak_mb = 0;
  int status = 0;
};

// Runs the program with the arguments; standard output to a log file.
RunFigures run(const std::vector<std::string>& args, const std::string& log) {
  auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE* f = std::freopen(log.c_str(), "w", stdout);
    (void)f;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  RunFigures r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::unordered_map<std::string, double> read_solinb(const std::string& file) {
  std::unordered_map<std::string, double> m;
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) {
    std::string k = l.substr(0, 20);
    k.erase(k.find_last_not_of(' ') + 1);
    m[k] = std::stod(l.substr(21));
  }
  return m;
}

double max_diff(const std::unordered_map<std::string, double>& a, const std::unordered_map<std::string, double>& b) {
  double d = 0;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    d = std::max(d, it == b.end() ? 1e9 : std::fabs(it->second - v));
  }
  return d;
}

void report(const char* what, const RunFigures& r) {
  std::printf("%-58s %10.2f s %10.1f MB  (exit %d)\n", what, r.seconds, r.peak_mb, r.status);
  std::fflush(stdout);
}

// Discrete generations: founders, then gens - 1 generations whose sires
// are drawn from `sires` males of the generation before and the dams from
// its females.
std::vector<Animal> generations(int gens, int per_gen, int sires, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Animal> a(static_cast<std::size_t>(gens) * per_gen);
  for (int g = 0; g < gens; ++g) {
    std::vector<int> males, females;
    for (int k = (g - 1) * per_gen; g > 0 && k < g * per_gen; ++k)
      (a[static_cast<std::size_t>(k)].male ? males : females).push_back(k);
    std::shuffle(males.begin(), males.end(), rng);
    if (static_cast<int>(males.size()) > sires) males.resize(static_cast<std::size_t>(sires));
    for (int k = g * per_gen; k < (g + 1) * per_gen; ++k) {
      Animal& x = a[static_cast<std::size_t>(k)];
      x.male = rng() % 2 == 0;
      x.year = 2000 + g;
      if (g == 0) continue;
      x.sire = males[rng() % males.size()];
      x.dam = females[rng() % females.size()];
    }
  }
  return a;
}

// A line of full-sib matings of `gens` generations from two new founders,
// after the animals of a; the index of its last male.
int add_full_sib_line(std::vector<Animal>& a, int gens) {
  int x = -1, y = -1;
  for (int t = 0; t <= gens; ++t) {
    Animal m, f;
    m.male = true;
    m.sire = f.sire = x;
    m.dam = f.dam = y;
    a.push_back(m);
    a.push_back(f);
    x = static_cast<int>(a.size()) - 2;
    y = static_cast<int>(a.size()) - 1;
  }
  return x;
}

// The animals of b after those of a (their parents shifted).
void append(std::vector<Animal>& a, std::vector<Animal> b) {
  const int shift = static_cast<int>(a.size());
  for (Animal& x : b) {
    if (x.sire >= 0) x.sire += shift;
    if (x.dam >= 0) x.dam += shift;
    a.push_back(x);
  }
}

// A mass of n animals in `periods` periods of random mating: the first
// founders, the parents of the others any male and female of the two
// periods before (in 3 periods the pairs of their recursions fill the
// count's table before it reaches the animals listed after them).
std::vector<Animal> random_mating(int n, int periods, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Animal> a(static_cast<std::size_t>(n));
  const int per = n / periods;
  for (int i = 0; i < n; ++i) {
    Animal& x = a[static_cast<std::size_t>(i)];
    const int y = std::min(i / per, periods - 1);
    x.male = rng() % 2 == 0;
    x.year = 2000 + y;
    if (y == 0) continue;
    auto pick = [&](bool male) {
      const int lo = std::max(0, y - 2) * per;
      for (;;) {
        const int k = lo + static_cast<int>(rng() % static_cast<unsigned>(y * per - lo));
        if (a[static_cast<std::size_t>(k)].male == male) return k;
      }
    };
    x.sire = pick(true);
    x.dam = pick(false);
  }
  return a;
}

// `sires` founder dams listed first (so that they come before every other
// animal of the order), a shallow mass of `mass` animals in 3 periods, a
// line of full sibs of `gens` generations, and a sire line of `sires`
// generations from the line's last male, each sire on one of the founder
// dams. Method 1 opens, for each sire of the line, the pairs of its dam
// with every node of the tree of the full sibs (2^(gens+2) - 1).
std::vector<Animal> lines_after_mass(int mass, int gens, int sires) {
  std::vector<Animal> a(static_cast<std::size_t>(sires));
  append(a, random_mating(mass, 3, 2026));
  int sire = gens >= 0 ? add_full_sib_line(a, gens) : -1;
  for (int k = 0; k < sires; ++k) {
    Animal s;
    s.male = true;
    s.sire = sire;
    s.dam = k;
    a.push_back(s);
    sire = static_cast<int>(a.size()) - 1;
  }
  return a;
}

// A closed herd of `per` animals a period over `periods` periods: the
// sires of a period `sires` males of the three periods before, its dams
// the females of the six before.
std::vector<Animal> closed_herd(int periods, int per, int sires, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Animal> a;
  for (int y = 0; y < periods; ++y) {
    std::vector<int> bulls;
    auto among = [&](int back, bool male) {
      const int lo = std::max(0, y - back) * per, hi = y * per;
      for (;;) {
        const int k = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo));
        if (a[static_cast<std::size_t>(k)].male == male) return k;
      }
    };
    for (int k = 0; y > 0 && k < sires; ++k) bulls.push_back(among(3, true));
    for (int k = 0; k < per; ++k) {
      Animal x;
      x.male = rng() % 2 == 0;
      x.year = 2000 + y;
      if (y > 0) {
        x.sire = bulls[rng() % bulls.size()];
        x.dam = among(6, false);
      }
      a.push_back(x);
    }
  }
  return a;
}

// What the program printed, each line with the seconds since its start.
struct Timed {
  std::vector<std::pair<double, std::string>> lines;
  bool killed = false;
};

// Runs Calistrom on the pedigree with method 1, reading its output as it
// comes, until it ends or the timeout has passed (it is killed then).
Timed run_method1(const std::string& file, double timeout) {
  int fd[2];
  if (pipe(fd) != 0) std::exit(1);
  auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    execl(program.c_str(), program.c_str(), "--pedfile", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[1]);
  Timed t;
  std::string part;
  auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  for (;;) {
    const double left = timeout - now();
    if (left <= 0) {
      kill(pid, SIGKILL);
      t.killed = true;
      break;
    }
    pollfd p{fd[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t got = read(fd[0], buf, sizeof buf);
    if (got <= 0) break;
    part.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1))
      t.lines.push_back({now(), part.substr(0, nl)});
  }
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return t;
}

// The estimate in this process on the pedigree array of the animals as
// listed (parents first).
void time_estimate(const std::vector<Animal>& a) {
  Calistrom::State st;
  st.nanim = static_cast<int>(a.size());
  st.ped.assign(a.size() + 1, Calistrom::PedEntry{});
  for (std::size_t k = 0; k < a.size(); ++k) {
    Calistrom::PedEntry& e = st.ped[k + 1];
    e.s = a[k].sire + 1;
    e.d = a[k].dam + 1;
    e.ord = static_cast<int>(k) + 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  const Calistrom::Method1Cost c = Calistrom::method1_cost(st);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  estimate in process: %.3g pairs (%s; %d counted exactly, %d left: %d of %d probes made, %lld pairs on their paths) in %.3f s\n",
              c.pairs, c.complete ? "exact" : "estimated", c.counted, c.left, c.probed, c.sampled,
              static_cast<long long>(c.descended), sec);
}

int advice(double timeout, const std::string& filter) {
  struct Case {
    std::string what;
    std::vector<Animal> animals;
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& what, auto make) {
    if (what.find(filter) != std::string::npos) cases.push_back({what, make()});
  };
  add("20 generations of 2,500 animals, 500 sires a generation", [] { return generations(20, 2500, 500, 7); });
  add("1,000,000 animals in 160 periods", [] { return simulate(1000000, 160, 2026); });
  add("closed herd: 40 periods of 1,000 animals, 20 sires a period", [] { return closed_herd(40, 1000, 20, 5); });
  add("closed herd: 30 periods of 30 animals, 2 sires a period", [] { return closed_herd(30, 30, 2, 5); });
  add("1,000,000 animals in 3 periods, then 30 generations of full sibs", [] {
    std::vector<Animal> a = simulate(1000000, 3, 2026);
    add_full_sib_line(a, 30);
    return a;
  });
  for (const int sires : {100, 1000, 2000, 3000})
    add("300,000 animals in 3 periods, 24 generations of full sibs, a sire line of " + std::to_string(sires),
        [sires] { return lines_after_mass(300000, 24, sires); });
  add("300,000 animals in 3 periods, 22 generations of full sibs, a sire line of 15000",
      [] { return lines_after_mass(300000, 22, 15000); });
  for (const int gens : {26, 27, 28})
    add("300,000 animals in 3 periods, " + std::to_string(gens) + " generations of full sibs",
        [gens] { return lines_after_mass(300000, gens, 0); });
  // Pairs dearer than the bound assumes (the recursion wanders over
  // millions of animals): the round's clock says it.
  add("6,000,000 animals in 9 periods of random mating", [] { return random_mating(6000000, 9, 2026); });
  add("1,000,000 animals in 3 periods", [] { return simulate(1000000, 3, 2026); });
  add("500,000 animals in 6 periods", [] { return simulate(500000, 6, 2026); });
  for (const Case& c : cases) {
    write_pedigree(c.animals, "case.txt");
    std::printf("%s (%zu animals)\n", c.what.c_str(), c.animals.size());
    const Timed t = run_method1("case.txt", timeout);
    double method_line = -1;
    bool told = false;
    for (const auto& [sec, line] : t.lines) {
      if (line.find("Calculating Inbreeding") != std::string::npos) method_line = sec;
      if (line.find("Method 1 keeps") != std::string::npos) {
        told = true;
        std::printf("  advice after %.2f s (%.2f s after the line of the method), %s:\n  %s\n", sec, sec - method_line,
                    line.find(" has run ") != std::string::npos ? "from the round's clock" : "from the count",
                    line.c_str());
      }
      if (line.find(" Round:") == 0) std::printf("  round 1 ended after %.2f s: %s\n", sec, line.c_str());
    }
    if (!told) std::printf("  no advice\n");
    if (t.killed) std::printf("  killed after %.0f s, in its round\n", timeout);
    time_estimate(c.animals);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool advice_mode = argc > 1 && std::string(argv[1]) == "advice";
  int n = argc > 1 && !advice_mode ? std::atoi(argv[1]) : 1000000;
  int years = argc > 2 ? std::atoi(argv[2]) : 34;
  int n1 = argc > 3 ? std::atoi(argv[3]) : 20000;
  program = (std::filesystem::canonical("/proc/self/exe").parent_path() / "Calistrom" / "Calistrom").string();
  if (!std::filesystem::exists(program)) {
    std::printf("Calistrom not found at %s\n", program.c_str());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("calistrom_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  if (advice_mode) {
    const int rc = advice(argc > 2 ? std::atof(argv[2]) : 60.0, argc > 3 ? argv[3] : "");
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return rc;
  }

  // The pedigrees and lists are written by a child process, so that the
  // peak memory measured for each run is the program's own.
  std::fflush(stdout);
  if (pid_t pid = fork(); pid == 0) {
    std::vector<Animal> a = simulate(n, years, 2026);
    write_pedigree(a, "big.txt");
    long unknown = 0;
    for (const Animal& x : a) unknown += (x.sire < 0) + (x.dam < 0);
    std::printf("pedigree: %d animals, %d periods, %.1f %% unknown parents\n", n, years,
                100.0 * static_cast<double>(unknown) / (2.0 * n));
    // Mating lists: the 100 most used sires of the younger half, the
    // 10,000 youngest cows.
    std::map<int, int> use;
    for (std::size_t i = a.size() / 2; i < a.size(); ++i)
      if (a[i].sire >= 0) ++use[a[i].sire];
    std::vector<std::pair<int, int>> by_use;
    for (auto [sire, c] : use) by_use.push_back({-c, sire});
    std::sort(by_use.begin(), by_use.end());
    {
      std::ofstream sf("sires.txt"), df("dams.txt");
      for (std::size_t k = 0; k < by_use.size() && k < 100; ++k) sf << id(by_use[k].second) << "\n";
      int nd = 0;
      for (std::size_t i = a.size(); i-- > 0 && nd < 10000;)
        if (!a[i].male) {
          df << id(static_cast<int>(i)) << "\n";
          ++nd;
        }
    }
    write_pedigree(simulate(n1, years, 2026), "small.txt");
    std::fflush(stdout);
    _exit(0);
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
  }

  RunFigures m3 = run({"--pedfile", "big.txt", "--method", "3"}, "m3.log");
  report("method 3 (Meuwissen and Luo), whole pedigree", m3);
  std::filesystem::rename("big.txt.solinb", "big3.solinb");
  RunFigures mt = run({"--pedfile", "big.txt", "--method", "3", "--allped", "--sfile", "sires.txt", "--dfile", "dams.txt"},
                      "mating.log");
  report("method 3 + mating lists 100 sires x 10,000 dams", mt);

  // The recursive methods on a smaller pedigree of the same depth: method 1
  // recomputes every relationship and grows exponentially with the depth.
  char what[128];
  for (int method : {3, 2, 1}) {
    RunFigures r = run({"--pedfile", "small.txt", "--method", std::to_string(method)}, "s.log");
    std::snprintf(what, sizeof what, "method %d, %d animals", method, n1);
    report(what, r);
    std::filesystem::rename("small.txt.solinb", "small" + std::to_string(method) + ".solinb");
  }
  {
    auto f3 = read_solinb("big3.solinb");
    double mx = 0, sum = 0;
    for (const auto& [k, v] : f3) {
      mx = std::max(mx, v);
      sum += v;
    }
    std::printf("whole pedigree: mean inbreeding %.5f, largest %.5f\n", sum / static_cast<double>(f3.size()), mx);
  }
  auto g3 = read_solinb("small3.solinb");
  for (int method : {2, 1})
    std::printf("small pedigree: largest difference of method %d to method 3: %.3g\n", method,
                max_diff(g3, read_solinb("small" + std::to_string(method) + ".solinb")));
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
