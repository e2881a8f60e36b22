// Summary statistics of a dense matrix of the genotyped animals: the
// diagonal and the off-diagonal elements apart.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "genomic/genomic.h"
#include "genomic/genomic_passes.h"
#include "genomic/genomic_steps.h"

namespace genomic {

namespace {

struct Stats {
  std::int64_t n = 0;
  double mean = 0, min = 0, max = 0, var = 0;
};

std::string row(const char* label, const Stats& st) {
  std::string t = label;
  layout::put_i(t, st.n, 10);
  for (double v : {st.mean, st.min, st.max, st.var}) layout::put_f(t, v, 10, 3);
  return t;
}

}  // namespace

// A matrix of order 1 has no off-diagonal elements and a single diagonal
// one: the rows show a count of 0 or 1 and zeros where a mean or a
// variance would divide by 0 (or by -1).
void statmat(const sparsem::densem& a, const matrix_option& op) {
  const i64 n = a.x.rows();
  Stats d, o;
  const Vec<double> diag = denseop::diag_mat_vec8(a.x);
  d.n = n;
  if (n > 0) {
    double sum = 0;
    for (double v : diag) sum += v;
    d.mean = sum / static_cast<double>(n);
    d.min = *std::min_element(diag.begin(), diag.end());
    d.max = *std::max_element(diag.begin(), diag.end());
    double ss = 0;
    for (double v : diag) ss += (v - d.mean) * (v - d.mean);
    d.var = n > 1 ? ss / static_cast<double>(n - 1) : 0.0;
  }
  // n * n - n in 64 bits: above 46340 animals it passes the range of a
  // 4-byte integer.
  o.n = static_cast<std::int64_t>(n) * n - n;
  if (o.n > 0) {
    // Two passes over the off-diagonal elements by blocks of columns (the
    // sum, the least and the largest; then the squared deviations), each
    // block down its columns as the serial loop goes, the block partials
    // added in block order.
    const double* x = a.x.data();
    auto each_off = [&](i64 j, auto&& use) {
      const double* col = x + (j - 1) * n;
      for (i64 i = 0; i < j - 1; ++i) use(col[i]);
      for (i64 i = j; i < n; ++i) use(col[i]);
    };
    struct Part {
      double sum = 0, lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    };
    const std::vector<Part> parts = dense_block_partials<Part>(n, [&](i64 j0, i64 j1) {
      Part p;
      for (i64 j = j0; j <= j1; ++j)
        each_off(j, [&p](double v) {
          p.sum += v;
          p.lo = std::min(p.lo, v);
          p.hi = std::max(p.hi, v);
        });
      return p;
    });
    Part all;
    for (const Part& p : parts) {
      all.sum += p.sum;
      all.lo = std::min(all.lo, p.lo);
      all.hi = std::max(all.hi, p.hi);
    }
    o.mean = all.sum / static_cast<double>(o.n);
    o.min = all.lo;
    o.max = all.hi;
    if (o.n > 1) {
      const double mean = o.mean;
      const std::vector<double> sq = dense_block_partials<double>(n, [&](i64 j0, i64 j1) {
        double ss = 0;
        for (i64 j = j0; j <= j1; ++j) each_off(j, [&ss, mean](double v) { ss += (v - mean) * (v - mean); });
        return ss;
      });
      double ss = 0;
      for (double v : sq) ss += v;
      o.var = ss / static_cast<double>(o.n - 1);
    }
  }
  std::string desc = op.description;
  desc.erase(desc.find_last_not_of(' ') + 1);
  std::string head(19, ' ');
  for (const char* h : {"N", "Mean", "Min", "Max", "Var"}) layout::put_a(head, h, 10);
  runtime::out_line("");
  runtime::out_line(" Statistic of " + desc);
  runtime::out_line(head);
  runtime::out_line(row("     Diagonal      ", d));
  runtime::out_line(row("     Off-diagonal  ", o));
  runtime::out_line("");
}

}  // namespace genomic
