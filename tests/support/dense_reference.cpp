#include "dense_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "pedigree_reference.h"

namespace testsupport {

Mat<double> gauss_jordan_inverse(const Mat<double>& a) {
  const i64 n = a.rows();
  std::vector<std::vector<long double>> w(static_cast<std::size_t>(n),
                                          std::vector<long double>(static_cast<std::size_t>(2 * n), 0.0L));
  for (i64 i = 0; i < n; ++i) {
    for (i64 j = 0; j < n; ++j) w[i][j] = a(i + 1, j + 1);
    w[i][n + i] = 1.0L;
  }
  for (i64 c = 0; c < n; ++c) {
    i64 piv = c;
    for (i64 r = c + 1; r < n; ++r)
      if (std::fabs(w[r][c]) > std::fabs(w[piv][c])) piv = r;
    // Only an exact zero counts as singular; a tiny pivot left by rounding passes and gives very
    // large elements.
    if (w[piv][c] == 0) throw std::runtime_error("singular matrix");
    std::swap(w[c], w[piv]);
    // A copy, because the loop below overwrites w[c][c] with 1 before it reaches the right half.
    const long double p = w[c][c];
    for (auto& v : w[c]) v /= p;
    for (i64 r = 0; r < n; ++r) {
      if (r == c || w[r][c] == 0) continue;
      const long double f = w[r][c];
      for (i64 k = 0; k < 2 * n; ++k) w[r][k] -= f * w[c][k];
    }
  }
  Mat<double> inv(n, n);
  for (i64 i = 0; i < n; ++i)
    for (i64 j = 0; j < n; ++j) inv(i + 1, j + 1) = static_cast<double>(w[i][n + j]);
  return inv;
}

namespace {
// Keeps the denominator positive and the fraction in lowest terms: 6/-8 becomes -6/8, the gcd is
// 2, and -3/4 is returned. Zero comes out as 0/1, since gcd(0, den) is den.
fraction norm(long long num, long long den) {
  if (den < 0) {
    num = -num;
    den = -den;
  }
  const long long g = std::gcd(num < 0 ? -num : num, den);
  return {num / (g ? g : 1), den / (g ? g : 1)};
}
// The cross products are formed before norm reduces them, so they, not just the result, must fit
// 64 bits: 1/6 - 1/4 passes through -2/24 to reach -1/12.
fraction sub(fraction a, fraction b) { return norm(a.num * b.den - b.num * a.den, a.den * b.den); }
fraction mul(fraction a, fraction b) { return norm(a.num * b.num, a.den * b.den); }
// A negative b puts the minus sign in the denominator, and norm moves it back to the numerator.
fraction divide(fraction a, fraction b) { return norm(a.num * b.den, a.den * b.num); }
}  // namespace

std::vector<std::vector<fraction>> exact_inverse(const std::vector<std::vector<long long>>& num, long long den) {
  const std::size_t n = num.size();
  std::vector<std::vector<fraction>> w(n, std::vector<fraction>(2 * n, fraction{0, 1}));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) w[i][j] = norm(num[i][j], den);
    w[i][n + i] = {1, 1};
  }
  for (std::size_t c = 0; c < n; ++c) {
    // The first nonzero element serves as pivot; its size does not matter because fractions carry
    // no rounding.
    std::size_t piv = c;
    while (w[piv][c].num == 0) ++piv;
    std::swap(w[c], w[piv]);
    const fraction p = w[c][c];
    for (auto& v : w[c]) v = divide(v, p);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || w[r][c].num == 0) continue;
      const fraction f = w[r][c];
      for (std::size_t k = 0; k < 2 * n; ++k) w[r][k] = sub(w[r][k], mul(f, w[c][k]));
    }
  }
  std::vector<std::vector<fraction>> inv(n, std::vector<fraction>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) inv[i][j] = w[i][n + j];
  return inv;
}

Mat<double> raw_g(const std::vector<std::string>& codes) {
  const std::size_t n = codes.size(), m = n ? codes[0].size() : 0;
  std::vector<double> twop(m, 0.0);
  double k = 0;
  for (std::size_t j = 0; j < m; ++j) {
    // The mean code of a SNP is 2p, so twop * (1 - twop / 2) below is 2p(1 - p). Codes 0, 1, 2, 1
    // give twop = 1 and add 0.5 to k.
    for (const std::string& c : codes) twop[j] += c.at(j) - '0';
    twop[j] /= static_cast<double>(n);
    k += twop[j] * (1 - twop[j] / 2);
  }
  Mat<double> g(static_cast<i64>(n), static_cast<i64>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      double s = 0;
      for (std::size_t j = 0; j < m; ++j) s += (codes[r].at(j) - '0' - twop[j]) * (codes[c].at(j) - '0' - twop[j]);
      g(static_cast<i64>(r + 1), static_cast<i64>(c + 1)) = s / k;
    }
  return g;
}

int raw_g_rank(const std::vector<std::string>& codes, std::size_t animals) {
  // The default for animals is the largest size_t, which the minimum turns into all of them.
  const std::size_t all = codes.size(), m = all ? codes[0].size() : 0, n = std::min(animals, all);
  // n Z: n code - (the sum of the codes of the SNP over all animals).
  std::vector<std::vector<__int128>> a(n, std::vector<__int128>(m, 0));
  for (std::size_t j = 0; j < m; ++j) {
    // The sum runs over all animals even when only the first n rows are ranked, so a row is the
    // same whatever n is. Codes 0, 1, 2, 1 give -4, 0, 4, 0.
    long long sum = 0;
    for (const std::string& c : codes) sum += c.at(j) - '0';
    for (std::size_t i = 0; i < n; ++i) a[i][j] = static_cast<long long>(all) * (codes[i].at(j) - '0') - sum;
  }
  // Bareiss: each element stays a minor of n Z, and the division by the
  // previous pivot is exact.
  int rank = 0;
  __int128 previous = 1;
  for (std::size_t col = 0; col < m && static_cast<std::size_t>(rank) < n; ++col) {
    const std::size_t k = static_cast<std::size_t>(rank);
    std::size_t piv = k;
    while (piv < n && a[piv][col] == 0) ++piv;
    // A column without a pivot uses up no row, and previous keeps the last pivot really used.
    if (piv == n) continue;
    std::swap(a[k], a[piv]);
    for (std::size_t i = k + 1; i < n; ++i) {
      // Starts past col because a[i][col] is still needed as the factor; it is cleared only
      // afterwards.
      for (std::size_t j = col + 1; j < m; ++j) a[i][j] = (a[i][j] * a[k][col] - a[i][col] * a[k][j]) / previous;
      a[i][col] = 0;
    }
    previous = a[k][col];
    ++rank;
  }
  return rank;
}

// Ranks ever longer leading blocks. For codes "02" and "20" the rows are (-2, 2) and (2, -2), so k
// = 2 has rank 1 and 2 is returned. The centred rows sum to zero, so a table with animals in it
// gives at the latest its last one.
int raw_g_first_dependent(const std::vector<std::string>& codes) {
  for (std::size_t k = 1; k <= codes.size(); ++k)
    if (raw_g_rank(codes, k) < static_cast<int>(k)) return static_cast<int>(k);
  return 0;
}

Mat<double> fixture_a() {
  // Indexes count from 0 here: {2, 3} makes animal 5 the offspring of the full sibs 3 and 4, which
  // gives it the diagonal 1.25.
  const ParentList par = {{-1, -1}, {-1, -1}, {0, 1}, {0, 1}, {2, 3}, {0, -1}};
  const std::vector<double> t = tabular_matrix(par);
  Mat<double> a(6, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) a(i + 1, j + 1) = t[static_cast<std::size_t>(i * 6 + j)];
  return a;
}

sparsem::densem fixture_a22() {
  const Mat<double> a = fixture_a();
  sparsem::densem d;
  sparsem::zero_densem(d, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) d.x(i + 1, j + 1) = a(kFixtureGenid[i], kFixtureGenid[j]);
  return d;
}

sparsem::densem fixture_tuned_g() {
  const int geno[4][5] = {{0, 1, 2, 1, 0}, {2, 2, 1, 0, 1}, {1, 0, 1, 0, 1}, {0, 0, 0, 1, 2}};
  double p[5], k = 0;
  for (int j = 0; j < 5; ++j) {
    // Four animals carry eight alleles, hence the 8: the first SNP sums to 3, so p = 0.375.
    p[j] = (geno[0][j] + geno[1][j] + geno[2][j] + geno[3][j]) / 8.0;
    k += 2 * p[j] * (1 - p[j]);
  }
  const sparsem::densem a22 = fixture_a22();
  sparsem::densem g;
  sparsem::zero_densem(g, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0;
      for (int j = 0; j < 5; ++j) s += (geno[r][j] - 2 * p[j]) * (geno[c][j] - 2 * p[j]);
      // Centring leaves Z Z' with rank 3 at most for four animals; the A22 share is what makes the
      // sum invertible.
      g.x(r + 1, c + 1) = 0.95 * s / k + 0.05 * a22.x(r + 1, c + 1);
    }
  return g;
}

sparsem::densem dense_of(const Mat<double>& m) {
  sparsem::densem d;
  d.n = m.rows();
  d.x = m;
  return d;
}

std::string g3(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3g", v);
  return b;
}

}  // namespace testsupport
