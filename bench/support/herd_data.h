// The simulated herd of the samplers' benchmarks: a pedigree whose first
// tenth are founders and whose others have parents among the animals before
// them, breeding values of variance 0.3 down it, and records of a linear
// trait and a binary one (liability residuals correlated 0.5) on a herd-
// year-season of 2000 levels, a covariable and the animal; one record in
// ten has the linear trait missing (0). Drawn from one generator of a fixed
// seed, so that every benchmark that asks for a size gets the same herd.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace bench_support {

struct Herd {
  static constexpr int nhys = 2000;
  std::vector<int> sire, dam;  // 1-based, 0: unknown
};

// Draws the herd and writes its records to `data` ("trait1 trait2 hys x
// animal" a line); the pedigree is returned, for the caller to write or use.
inline Herd write_herd_data(const std::filesystem::path& data, long nrec, int nanim) {
  std::mt19937 gen(2024);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  Herd h;
  h.sire.assign(static_cast<std::size_t>(nanim) + 1, 0);
  h.dam.assign(static_cast<std::size_t>(nanim) + 1, 0);
  std::vector<double> bv(static_cast<std::size_t>(nanim) + 1, 0);
  const int founders = nanim / 10;
  for (int i = 1; i <= nanim; ++i) {
    if (i > founders) {
      h.sire[i] = static_cast<int>(gen() % static_cast<unsigned>(i - 1)) + 1;
      h.dam[i] = static_cast<int>(gen() % static_cast<unsigned>(i - 1)) + 1;
      bv[i] = 0.5 * (bv[h.sire[i]] + bv[h.dam[i]]) + std::sqrt(0.5 * 0.3) * z(gen);
    } else {
      bv[i] = std::sqrt(0.3) * z(gen);
    }
  }
  std::ofstream d(data);
  std::vector<double> hys(Herd::nhys + 1);
  for (double& x : hys) x = z(gen);
  for (long r = 0; r < nrec; ++r) {
    const int a = static_cast<int>(gen() % static_cast<unsigned>(nanim)) + 1;
    const int s = static_cast<int>(gen() % Herd::nhys) + 1;
    const double x = u(gen);
    const double e1 = z(gen), e2 = 0.5 * e1 + std::sqrt(0.75) * z(gen);
    const double y1 = 10 + hys[s] + 2 * x + bv[a] + e1;
    const int y2 = 0.3 * hys[s] + bv[a] + e2 > 0 ? 2 : 1;
    char line[128];
    if (u(gen) < 0.1)
      std::snprintf(line, sizeof line, "0 %d %d %.4f %d\n", y2, s, x, a);
    else
      std::snprintf(line, sizeof line, "%.4f %d %d %.4f %d\n", y1, y2, s, x, a);
    d << line;
  }
  return h;
}

}  // namespace bench_support
