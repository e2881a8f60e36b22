// Gene fractions of unknown parent groups: the share of each group in the
// genes of the animals asked for, through the pedigree with its groups.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "frame/runtime.h"
#include "pedigree/pedigree.h"

namespace pedigree {

Mat<double> group_fractions(std::span<const int> sire, std::span<const int> dam, int groups,
                            std::span<const int> animals, double w1, double w2) {
  if (sire.size() != dam.size() || sire.empty())
    runtime::stop_text("pedigree::group_fractions: sire and dam arrays of different sizes");
  const int n = static_cast<int>(sire.size()) - 1;
  const int m = static_cast<int>(animals.size());
  Mat<double> q(m, groups, 0.0);
  if (m == 0 || groups <= 0) return q;
  // The animals' own parents (groups as unknown) give the order, parents
  // first, of the animals asked for and their ancestors.
  std::vector<int> s(sire.size()), d(dam.size());
  for (std::size_t a = 0; a < sire.size(); ++a) {
    if (sire[a] < 0 || sire[a] > n + groups || dam[a] < 0 || dam[a] > n + groups)
      runtime::stop_text("pedigree::group_fractions: a parent of animal " + std::to_string(a) +
                         " outside the animals and the " + std::to_string(groups) + " groups");
    s[a] = sire[a] > n ? 0 : sire[a];
    d[a] = dam[a] > n ? 0 : dam[a];
  }
  std::vector<char> roots(sire.size(), 0);
  for (int a : animals) {
    if (a < 1 || a > n) runtime::stop_text("pedigree::group_fractions: animal " + std::to_string(a) + " outside 1.." + std::to_string(n));
    roots[static_cast<std::size_t>(a)] = 1;
  }
  std::vector<int> position;
  const int count = number_parents_first(s, d, position, roots);
  for (int a : animals)
    if (position[static_cast<std::size_t>(a)] == unnumbered)
      runtime::stop_text("pedigree::group_fractions: animal " + std::to_string(a) +
                         " is in a pedigree loop or descends from one");
  std::vector<int> order(static_cast<std::size_t>(count) + 1, 0);
  for (int a = 1; a <= n; ++a)
    if (position[static_cast<std::size_t>(a)] != unnumbered) order[static_cast<std::size_t>(position[static_cast<std::size_t>(a)])] = a;

  // Groups are taken in blocks that keep the work rows within some 32 MB;
  // every fraction is summed in the same order whatever the block.
  const int block = static_cast<int>(std::clamp<i64>((i64{1} << 22) / std::max(1, count), 1, groups));
  std::vector<double> row;
  for (int g0 = 0; g0 < groups; g0 += block) {
    const int b = std::min(block, groups - g0);
    row.assign(static_cast<std::size_t>(count + 1) * static_cast<std::size_t>(b), 0.0);
    for (int k = 1; k <= count; ++k) {
      const int a = order[static_cast<std::size_t>(k)];
      double* r = &row[static_cast<std::size_t>(k) * static_cast<std::size_t>(b)];
      const int parent[2] = {sire[static_cast<std::size_t>(a)], dam[static_cast<std::size_t>(a)]};
      const double w[2] = {w1, w2};
      for (int p = 0; p < 2; ++p) {
        const int x = parent[p];
        if (x == 0) continue;
        if (x > n) {
          const int g = x - n - 1 - g0;
          if (g >= 0 && g < b) r[g] += w[p];
          continue;
        }
        const double* rp = &row[static_cast<std::size_t>(position[static_cast<std::size_t>(x)]) * static_cast<std::size_t>(b)];
        for (int g = 0; g < b; ++g) r[g] += w[p] * rp[g];
      }
    }
    for (int i = 0; i < m; ++i) {
      const double* r = &row[static_cast<std::size_t>(position[static_cast<std::size_t>(animals[static_cast<std::size_t>(i)])]) * static_cast<std::size_t>(b)];
      for (int g = 0; g < b; ++g) q(i + 1, g0 + g + 1) = r[g];
    }
  }
  return q;
}

}  // namespace pedigree
