// Products of the additive relationship matrix with vectors by the indirect
// method of Colleau, one vector or a block of vectors per pass over the
// pedigree, and blocks of A among chosen animals built from such products
// on several threads.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "pedigree/pedigree.h"

namespace pedigree {

namespace {

// The Mendelian sampling variance of an animal with parents s and d.
inline double sampling_variance(int s, int d, std::span<const double> f) {
  const double unknown = static_cast<double>((s == 0 ? 1 : 0) + (d == 0 ? 1 : 0));
  return (2.0 + unknown - f[static_cast<std::size_t>(s)] - f[static_cast<std::size_t>(d)]) * 0.25;
}

void check_sizes(std::span<const int> sire, std::span<const int> dam, std::span<const double> f, const char* where) {
  if (sire.empty() || dam.size() != sire.size() || f.size() != sire.size())
    runtime::stop_text(std::string(where) + ": sire, dam and inbreeding arrays of different sizes");
}

// Columns handled together in one pass over the pedigree.
constexpr int lanes = 16;
struct alignas(64) Lanes {
  double v[lanes];
};

// The products with the unit vectors of up to `lanes` animals (the columns
// first .. first + count - 1 of the block), written to those columns of out
// at the rows of the animals listed. q and y hold top + 1 elements, top
// being the largest animal listed.
void unit_products(const int* sire, const int* dam, const double* dvar, std::span<const int> animals,
                   std::size_t first, int count, int top, std::vector<Lanes>& q, std::vector<Lanes>& y,
                   Mat<double>& out) {
  // The unit entries, by decreasing animal, so the backward pass meets them
  // in its order.
  std::array<std::pair<int, int>, lanes> unit{};
  for (int v = 0; v < count; ++v) unit[static_cast<std::size_t>(v)] = {animals[first + static_cast<std::size_t>(v)], v};
  std::sort(unit.begin(), unit.begin() + count, [](auto a, auto b) { return a.first > b.first; });
  const int start = unit[0].first;

  std::fill(q.begin(), q.begin() + top + 1, Lanes{});
  // q = T' x, progeny before parents: an animal's element is final when its
  // turn comes, then half of it goes to each parent.
  int next = 0;
  for (int k = start; k >= 1; --k) {
    Lanes& qk = q[static_cast<std::size_t>(k)];
    while (next < count && unit[static_cast<std::size_t>(next)].first == k)
      qk.v[unit[static_cast<std::size_t>(next++)].second] += 1.0;
    const int s = sire[k], d = dam[k];
    if (s != 0) {
      Lanes& qs = q[static_cast<std::size_t>(s)];
      for (int v = 0; v < lanes; ++v) qs.v[v] += 0.5 * qk.v[v];
    }
    if (d != 0) {
      Lanes& qd = q[static_cast<std::size_t>(d)];
      for (int v = 0; v < lanes; ++v) qd.v[v] += 0.5 * qk.v[v];
    }
  }
  // y = T D q, parents before progeny.
  static const Lanes zero{};
  for (int k = 1; k <= top; ++k) {
    const int s = sire[k], d = dam[k];
    const Lanes& ys = s != 0 ? y[static_cast<std::size_t>(s)] : zero;
    const Lanes& yd = d != 0 ? y[static_cast<std::size_t>(d)] : zero;
    const Lanes& qk = q[static_cast<std::size_t>(k)];
    const double dk = dvar[k];
    Lanes& yk = y[static_cast<std::size_t>(k)];
    for (int v = 0; v < lanes; ++v) yk.v[v] = 0.5 * (ys.v[v] + yd.v[v]) + dk * qk.v[v];
  }
  for (std::size_t i = 0; i < animals.size(); ++i) {
    const Lanes& yi = y[static_cast<std::size_t>(animals[i])];
    for (int v = 0; v < count; ++v) out(static_cast<i64>(i) + 1, static_cast<i64>(first) + v + 1) = yi.v[v];
  }
}

// Memory the threads of relationship_block may take for their work arrays.
constexpr i64 work_bytes = i64(1) << 30;

}  // namespace

std::vector<double> mendelian_variances(std::span<const int> sire, std::span<const int> dam,
                                        std::span<const double> f) {
  check_sizes(sire, dam, f, "pedigree::mendelian_variances");
  std::vector<double> d(sire.size(), 0.0);
  for (std::size_t a = 1; a < sire.size(); ++a) d[a] = sampling_variance(sire[a], dam[a], f);
  return d;
}

void nrm_times(std::span<const int> sire, std::span<const int> dam, std::span<const double> f, int nvec,
               std::span<const double> x, std::span<double> y, std::vector<double>& q) {
  check_sizes(sire, dam, f, "pedigree::nrm_times");
  if (nvec < 1) return;
  const std::size_t n = sire.size() - 1, w = static_cast<std::size_t>(nvec);
  if (x.size() < n * w || y.size() < n * w)
    runtime::stop_text("pedigree::nrm_times: vectors shorter than the pedigree");
  q.assign(n * w, 0.0);
  auto at = [w](std::size_t a) { return (a - 1) * w; };
  for (std::size_t k = n; k >= 1; --k) {
    const auto s = static_cast<std::size_t>(sire[k]), d = static_cast<std::size_t>(dam[k]);
    for (std::size_t v = 0; v < w; ++v) {
      const double qk = q[at(k) + v] + x[at(k) + v];
      q[at(k) + v] = qk;
      if (s != 0) q[at(s) + v] += 0.5 * qk;
      if (d != 0) q[at(d) + v] += 0.5 * qk;
    }
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const auto s = static_cast<std::size_t>(sire[k]), d = static_cast<std::size_t>(dam[k]);
    const double dk = sampling_variance(sire[k], dam[k], f);
    for (std::size_t v = 0; v < w; ++v) {
      const double ys = s != 0 ? y[at(s) + v] : 0.0;
      const double yd = d != 0 ? y[at(d) + v] : 0.0;
      y[at(k) + v] = 0.5 * (ys + yd) + dk * q[at(k) + v];
    }
  }
}

void relationship_block(std::span<const int> sire, std::span<const int> dam, std::span<const double> f,
                        std::span<const int> animals, Mat<double>& out, int threads,
                        const std::function<void(i64)>& progress) {
  check_sizes(sire, dam, f, "pedigree::relationship_block");
  require_parents_first(sire, dam, "pedigree::relationship_block");
  const int n = static_cast<int>(sire.size()) - 1;
  const auto m = static_cast<i64>(animals.size());
  // Every element is written below: a block of the right order is not
  // cleared first.
  if (out.rows() != m || out.cols() != m) out.resize(m, m, 0.0);
  if (m == 0) return;
  int top = 0;
  {
    std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
    for (int a : animals) {
      if (a < 1 || a > n)
        runtime::stop_text("pedigree::relationship_block: animal " + std::to_string(a) + " is outside 1 to " +
                           std::to_string(n));
      if (seen[static_cast<std::size_t>(a)]++)
        runtime::stop_text("pedigree::relationship_block: animal " + std::to_string(a) + " is listed twice");
      top = std::max(top, a);
    }
  }
  const std::vector<double> dvar = mendelian_variances(sire, dam, f);

  const i64 blocks = (m + lanes - 1) / lanes;
  if (threads <= 0) threads = machine::usable_cpus();
  // Each thread keeps two arrays of a block of columns over the animals
  // visited; their total stays within work_bytes.
  const i64 per_thread = 2 * (static_cast<i64>(top) + 1) * static_cast<i64>(sizeof(Lanes));
  threads = static_cast<int>(std::max<i64>(1, std::min<i64>({threads, blocks, work_bytes / per_thread})));
  std::atomic<i64> next{0};
  std::mutex report;
  i64 done = 0;
  auto work = [&]() {
    std::vector<Lanes> q(static_cast<std::size_t>(top) + 1), y(static_cast<std::size_t>(top) + 1);
    for (i64 b; (b = next.fetch_add(1)) < blocks;) {
      const auto first = static_cast<std::size_t>(b * lanes);
      const int count = static_cast<int>(std::min<i64>(lanes, m - b * lanes));
      unit_products(sire.data(), dam.data(), dvar.data(), animals, first, count, top, q, y, out);
      if (progress) {
        std::lock_guard<std::mutex> lock(report);
        done += count;
        progress(done);
      }
    }
  };
  // Blocks are taken from a shared count, so each is done once however
  // many threads could be started (the calling thread takes part).
  threads::run_threads(threads, [&](int) { work(); });
  // Column j holds the product with the unit vector of animals[j]; the
  // block is wanted by rows. Transposed in tiles that stay in the cache.
  constexpr i64 tile = 64;
  for (i64 j0 = 1; j0 <= m; j0 += tile)
    for (i64 i0 = j0; i0 <= m; i0 += tile) {
      const i64 j1 = std::min(m, j0 + tile - 1), i1 = std::min(m, i0 + tile - 1);
      for (i64 j = j0; j <= j1; ++j)
        for (i64 i = std::max(i0, j + 1); i <= i1; ++i) std::swap(out(i, j), out(j, i));
    }
}

}  // namespace pedigree
