// Summary statistics of a dense matrix of the genotyped animals: the
// diagonal and the off-diagonal elements apart.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "genomic/genomic.h"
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
    double sum = 0, lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    for (i64 j = 1; j <= n; ++j)
      for (i64 i = 1; i <= n; ++i) {
        if (i == j) continue;
        const double v = a.x(i, j);
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    o.mean = sum / static_cast<double>(o.n);
    o.min = lo;
    o.max = hi;
    if (o.n > 1) {
      double ss = 0;
      for (i64 j = 1; j <= n; ++j)
        for (i64 i = 1; i <= n; ++i)
          if (i != j) ss += (a.x(i, j) - o.mean) * (a.x(i, j) - o.mean);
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
