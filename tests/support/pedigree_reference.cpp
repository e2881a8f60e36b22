// Reference computations on small pedigrees (see pedigree_reference.h).
#include "pedigree_reference.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>

namespace testsupport {

std::vector<double> tabular_matrix(const ParentList& par) {
  const std::size_t n = par.size();
  std::vector<double> a(n * n, 0.0);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)]; };
  for (int i = 0; i < static_cast<int>(n); ++i) {
    auto [s, d] = par[static_cast<std::size_t>(i)];
    // Parents stand before their offspring, so A(j, s) and A(j, d) are already filled when row i
    // is built, and each new element is mirrored at once.
    for (int j = 0; j < i; ++j) {
      double v = 0.0;
      if (s >= 0) v += 0.5 * A(j, s);
      if (d >= 0) v += 0.5 * A(j, d);
      A(i, j) = A(j, i) = v;
    }
    A(i, i) = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * A(s, d) : 0.0);
  }
  return a;
}

std::vector<double> tabular(const ParentList& par) {
  const std::size_t n = par.size();
  std::vector<double> a = tabular_matrix(par);
  std::vector<double> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = a[i * n + i] - 1.0;
  return f;
}

std::vector<float> meuwissen_luo_one_by_one(const ParentList& par) {
  const std::size_t n = par.size();
  std::vector<double> f(n, 0.0), D(n, 0.0), L(n, 0.0);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = std::max(par[i].first, par[i].second), lo = std::min(par[i].first, par[i].second);
    auto fp = [&](int p) { return p < 0 ? -1.0 : f[static_cast<std::size_t>(p)]; };
    // An unknown parent counts as -1: two unknown give 1, one unknown and one non-inbred give
    // 0.75, two non-inbred give 0.5.
    D[i] = 0.5 - 0.25 * (fp(hi) + fp(lo));
    if (lo < 0) continue;
    // Starting at -1 turns the sum, which builds A(i, i), into the inbreeding coefficient. For the
    // offspring of two full sibs with unrelated founder parents: -1 + 0.5 + 2 * 0.125 + 2 * 0.25 =
    // 0.25.
    double sum = -1.0;
    L[i] = 1.0;
    // Taking the largest index first means all descendants of j have added to L[j] before it is
    // used; the set also keeps a shared ancestor from being visited twice.
    std::set<int, std::greater<int>> todo = {static_cast<int>(i)};
    while (!todo.empty()) {
      const auto j = static_cast<std::size_t>(*todo.begin());
      todo.erase(todo.begin());
      const int s = std::max(par[j].first, par[j].second), d = std::min(par[j].first, par[j].second);
      if (s >= 0) {
        L[static_cast<std::size_t>(s)] += 0.5 * L[j];
        todo.insert(s);
        if (d >= 0) {
          L[static_cast<std::size_t>(d)] += 0.5 * L[j];
          todo.insert(d);
        }
      }
      sum += L[j] * L[j] * D[j];
      // Back to zero, so the next animal's walk starts from a clean L.
      L[j] = 0.0;
    }
    f[i] = sum;
    out[i] = static_cast<float>(sum);
  }
  return out;
}

}  // namespace testsupport
