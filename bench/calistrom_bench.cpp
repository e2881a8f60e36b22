// Benchmark of Calistrom on a simulated pedigree: 34 periods of births with
// overlapping generations (parents born one to three periods earlier, about
// 20 generations deep), sires drawn from a small pool of active bulls with
// skewed use, dams from the cows of the earlier periods, 5 % unknown
// parents besides the founders of the first period. Runs the built program (next to this executable, in
// Calistrom/Calistrom) and reports wall seconds and peak resident memory
// of each run, and how far the methods' coefficients lie apart.
//
//   calistrom_bench [animals=1000000] [periods=34] [method1_animals=20000]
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

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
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
