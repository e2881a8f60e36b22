// Quenrik: basic statistics of the numeric columns of the data, their
// correlations and counts of common records, and the residual adjustment
// for traits without records in common.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "quenrik.h"

namespace Quenrik {

namespace {

// Number in a field of w characters, or in as many as it needs when wider.
void put_fit(std::string& s, long v, int w) {
  std::string t = std::to_string(v);
  if (static_cast<int>(t.size()) >= w) {
    s += ' ';
    s += t;
  } else {
    layout::put_i(s, v, w);
  }
}

}  // namespace

void data_statistics() {
  State& st = state();
  const int nt = st.ntraits;

  // Listed columns in ascending order.
  std::set<int> cols;
  for (int t = 1; t <= nt; ++t) cols.insert(st.trait_pos(t));
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    for (int t = 1; t <= nt; ++t) {
      if (g.kind == "cross" && g.form == "num" && g.pos(t) > 0) cols.insert(g.pos(t));
      if (g.kind == "cov" && g.cpos(t) > 0) cols.insert(g.cpos(t));
    }
  }
  const std::vector<int> list(cols.begin(), cols.end());
  const std::size_t nl = list.size();
  auto at = [nl](std::size_t i, std::size_t j) { return i * nl + j; };

  // Per column (pair i, i) and per pair: count, the sums and sums of squares
  // of column i over the records where both are present, and the products.
  std::vector<long> npair(nl * nl, 0);
  std::vector<double> sum(nl * nl, 0), sumsq(nl * nl, 0), prod(nl * nl, 0);
  std::vector<double> vmin(nl, 1e10), vmax(nl, -1e10);
  std::vector<double> x(nl);
  std::vector<std::size_t> present;

  // Each line split as textop::readlinef splits it, into its words' values
  // alone: the statistics read no word as text. A column past the line's
  // last word is 0, as in a value table cleared before each line.
  units::Unit& data = units::unit(unit_data);
  data.rewind();
  Vec<float> values(st.max_field_readline);
  std::string text;
  int words = 0;
  while (data.read_line(text)) {
    textop::nums2(textutil::ltrim(text), words, &values, nullptr);
    present.clear();
    for (std::size_t i = 0; i < nl; ++i) {
      const int c = list[i];
      const float v = c <= words ? values(c) : 0.0f;
      if (v == 0.0f) continue;
      x[i] = static_cast<double>(v);
      present.push_back(i);
      vmin[i] = std::min(vmin[i], x[i]);
      vmax[i] = std::max(vmax[i], x[i]);
    }
    for (std::size_t i : present)
      for (std::size_t j : present) {
        ++npair[at(i, j)];
        sum[at(i, j)] += x[i];
        sumsq[at(i, j)] += x[i] * x[i];
        prod[at(i, j)] += x[i] * x[j];
      }
  }

  runtime::say();
  runtime::say("Basic statistics for input data  (missing value code is 0)");
  runtime::out_line(" Pos  Min         Max         Mean        SD                 N");
  for (std::size_t i = 0; i < nl; ++i) {
    const long n = npair[at(i, i)];
    const double s = sum[at(i, i)], q = sumsq[at(i, i)];
    const double mean = n > 0 ? s / static_cast<double>(n) : 0.0;
    double sd = 0;
    if (n > 1)
      sd = std::sqrt(std::max(0.0, (q - static_cast<double>(n) * mean * mean) / static_cast<double>(n - 1)));
    std::string line = " ";
    put_fit(line, list[i], 3);
    line += "  ";
    // A column without a non-zero value has no minimum or maximum: 0 is
    // printed for both.
    layout::put_g(line, n > 0 ? vmin[i] : 0.0, 12, 5);
    layout::put_g(line, n > 0 ? vmax[i] : 0.0, 12, 5);
    layout::put_g(line, mean, 12, 5);
    layout::put_g(line, sd, 12, 5);
    put_fit(line, n, 8);
    runtime::out_line(line);
  }

  if (nl > 1) {
    runtime::say();
    runtime::say("Correlation matrix");
    std::string head = "   ";
    for (int c : list) put_fit(head, c, 6);
    runtime::out_line(head);
    for (std::size_t i = 0; i < nl; ++i) {
      std::string line = " ";
      put_fit(line, list[i], 2);
      line += ' ';
      for (std::size_t j = 0; j < nl; ++j) {
        const long n = npair[at(i, j)];
        double r = 0;
        if (n >= 2) {
          const double dn = static_cast<double>(n);
          const double si = sum[at(i, j)], sj = sum[at(j, i)];
          const double vi = sumsq[at(i, j)] - si * si / dn, vj = sumsq[at(j, i)] - sj * sj / dn;
          // A column that is constant where both are present has no
          // variance: its correlation is 0.
          if (vi > 0 && vj > 0) r = (prod[at(i, j)] - si * sj / dn) / std::sqrt(vi * vj);
        }
        layout::put_f(line, r, 6, 2);
      }
      runtime::out_line(line);
    }
  }

  bool gaps = false;
  for (long n : npair)
    if (n < st.nrec) gaps = true;
  if (gaps) {
    runtime::say();
    runtime::say("Counts of nonzero values (order as above)");
    const layout::Layout lay("(1x,10i10)");
    for (std::size_t i = 0; i < nl; ++i) {
      std::vector<layout::Item> items;
      for (std::size_t j = 0; j < nl; ++j) items.emplace_back(npair[at(i, j)]);
      runtime::out(lay.format(items));
    }
  }

  // Residual (co)variances of traits that share no record.
  auto index_of = [&list](int c) {
    return static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), c) - list.begin());
  };
  double empty_sum = 0;
  for (int i = 1; i <= nt; ++i)
    for (int j = 1; j <= nt; ++j)
      if (npair[at(index_of(st.trait_pos(i)), index_of(st.trait_pos(j)))] == 0)
        empty_sum += static_cast<double>(st.resid(i, j));
  if (empty_sum != 0) {
    runtime::say("Adjusting residuals for empty subclasses");
    for (int i = 1; i <= nt; ++i)
      for (int j = 1; j <= nt; ++j)
        if (npair[at(index_of(st.trait_pos(i)), index_of(st.trait_pos(j)))] == 0) st.resid(i, j) = 0;
    for (int t = 1; t <= nt; ++t)
      if (st.resid(t, t) == 0) {
        runtime::say("*** Warning *** no records for", t, "-th trait!!!");
        runtime::say("*** The variance component is not estimable!!!");
      }
  }
}

}  // namespace Quenrik
