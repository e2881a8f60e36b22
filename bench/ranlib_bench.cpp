// Speed of the standard normal deviate and of the multivariate normal draw
// of order 3, each against the standard library's normal draw
// (std::normal_distribution with std::mt19937) in the same run.
//   ranlib_bench [normal draws] [multivariate draws]
// Defaults: 100 million and 10 million.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "frame/matrix.h"
#include "random/prob.h"
#include "random/ranlib.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

volatile double sink = 0.0;

}  // namespace

int main(int argc, char** argv) {
  const long n_norm = argc > 1 ? std::atol(argv[1]) : 100000000L;
  const long n_multi = argc > 2 ? std::atol(argv[2]) : 10000000L;

  ranlib::setall(1234567890, 123456789);
  std::mt19937 mt(12345);
  std::normal_distribution<double> stdnorm(0.0, 1.0);
  std::normal_distribution<float> stdnorm_f(0.0f, 1.0f);

  // Standard normal deviates.
  double t0 = now();
  float fs = 0.0f;
  for (long k = 0; k < n_norm; ++k) fs += ranlib::snorm();
  const double t_snorm = now() - t0;
  sink = fs;

  t0 = now();
  double ds = 0.0;
  for (long k = 0; k < n_norm; ++k) ds += stdnorm(mt);
  const double t_std = now() - t0;
  sink = ds;

  t0 = now();
  fs = 0.0f;
  for (long k = 0; k < n_norm; ++k) fs += stdnorm_f(mt);
  const double t_std_f = now() - t0;
  sink = fs;

  // Multivariate normal draws of order 3.
  Mat<double> cov(3, 3);
  const double c[9] = {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2};
  for (int i = 0; i < 9; ++i) cov.data()[i] = c[i];
  const Vec<double> mean = {1.0, -1.0, 0.5};
  t0 = now();
  ds = 0.0;
  for (long k = 0; k < n_multi; ++k) ds += prob::gen_normal_multi(mean, cov)(3);
  const double t_multi = now() - t0;
  sink = ds;

  // The same work with the standard library's deviates: three deviates,
  // a Cholesky factor of the 3 x 3 covariance and the product, per draw.
  t0 = now();
  ds = 0.0;
  for (long k = 0; k < n_multi; ++k) {
    double u[3] = {stdnorm(mt), stdnorm(mt), stdnorm(mt)};
    double l[3][3] = {};
    for (int j = 0; j < 3; ++j) {
      double piv = c[j * 3 + j];
      for (int q = 0; q < j; ++q) piv -= l[j][q] * l[j][q];
      l[j][j] = std::sqrt(piv);
      for (int i = j + 1; i < 3; ++i) {
        double s = c[j * 3 + i];
        for (int q = 0; q < j; ++q) s -= l[i][q] * l[j][q];
        l[i][j] = s / l[j][j];
      }
    }
    double x[3];
    for (int i = 0; i < 3; ++i) {
      double s = 0.0;
      for (int j = 0; j <= i; ++j) s += l[i][j] * u[j];
      x[i] = mean.data()[i] + s;
    }
    ds += x[2];
  }
  const double t_multi_std = now() - t0;
  sink = ds;

  std::printf("normal deviates: %ld draws\n", n_norm);
  std::printf("  ranlib::snorm                          %8.3f s  %6.2f ns/draw\n", t_snorm,
              1e9 * t_snorm / static_cast<double>(n_norm));
  std::printf("  std::normal_distribution<double>, mt   %8.3f s  %6.2f ns/draw\n", t_std,
              1e9 * t_std / static_cast<double>(n_norm));
  std::printf("  std::normal_distribution<float>, mt    %8.3f s  %6.2f ns/draw\n", t_std_f,
              1e9 * t_std_f / static_cast<double>(n_norm));
  std::printf("  ratio snorm / std (double)             %8.3f\n", t_snorm / t_std);
  std::printf("multivariate normal, order 3: %ld draws\n", n_multi);
  std::printf("  prob::gen_normal_multi                 %8.3f s  %6.2f ns/draw\n", t_multi,
              1e9 * t_multi / static_cast<double>(n_multi));
  std::printf("  std deviates + inline 3x3 factor       %8.3f s  %6.2f ns/draw\n", t_multi_std,
              1e9 * t_multi_std / static_cast<double>(n_multi));
  std::printf("  ratio                                  %8.3f\n", t_multi / t_multi_std);
  return 0;
}
