// Numeric kernels of the Wexlor package: loading of the reordered matrix,
// the Cholesky factorization that turns small pivots into dependent rows,
// the working form of the factor, solves, products with the factor,
// determinants, the check of a solution, the statistics print, the sparse
// solves along the elimination tree and the sparse inverses.
//
// Working form of the factor (after merlin): diag(j) = 1/D(j) (0 for a
// dependent row) and lnz holds -l(r, j), l the unit lower factor of the
// reordered matrix, so that solves and the inverse need no division.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "frame/runtime.h"
#include "frame/units.h"
#include "sparse/wexlor.h"

namespace wexlor {

namespace {

// Keeps the compiler from moving loads and stores across the point where a
// work area changes from double to integer use.
inline void memory_barrier() { asm volatile("" ::: "memory"); }

void write_line(int unit, const std::string& line) { units::unit(unit).write_line(line); }

}  // namespace

// ------------------------------------------------------------------ loading

void loadap(i64 n, IA ia, IA ja, DA a, IA iu, IA ju, DA au, DA diag, IA invp, IA counts) {
  for (i64 k = 1; k <= n; ++k) counts(k) = 0;
  for (i64 i = 1; i <= n; ++i) {
    const wint r = invp(i);
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint c = invp(ja(p));
      if (r == c) diag(r) = a(p);
      else ++counts(std::min(r, c));
    }
  }
  iu(1) = 1;
  for (i64 k = 1; k <= n; ++k) {
    iu(k + 1) = iu(k) + counts(k);
    counts(k) = 0;
  }
  for (i64 i = 1; i <= n; ++i) {
    const wint r = invp(i);
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint c = invp(ja(p));
      if (r == c) continue;
      const wint lo = std::min(r, c);
      const i64 q = static_cast<i64>(iu(lo)) + counts(lo);
      ju(q) = std::max(r, c);
      au(q) = a(p);
      ++counts(lo);
    }
  }
}

void loadu(i64 n, IA iu, IA ju, DA au, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA dense) {
  for (i64 k = 1; k <= n; ++k) dense(k) = 0.0;
  for (i64 j = 1; j <= n; ++j) {
    for (i64 p = iu(j); p < iu(j + 1); ++p) dense(ju(p)) = au(p);
    i64 s = xnzsub(j);
    for (i64 p = xlnz(j); p < xlnz(j + 1); ++p, ++s) {
      const wint r = nzsub(s);
      lnz(p) = dense(r);
      dense(r) = 0.0;
    }
  }
}

// ------------------------------------------------------------------ factorization

// The columns waiting in a row's list lie anywhere in the factor: while one
// is applied, ask for the next one's values and subscripts, and for the
// positions of the one after it. Without this the factorization of a large
// pedigree spends most of its time waiting for memory.
namespace {
template <class Values>
[[gnu::always_inline]] inline void prefetch_next(wint newk, IA xlnz, Values lnz, IA xnzsub,
                                                 IA nzsub, IA link, IA first) {
  if (newk == 0) return;
  const i64 nfirst = first(newk);
  __builtin_prefetch(lnz.at(nfirst));
  __builtin_prefetch(nzsub.at(static_cast<i64>(xnzsub(newk)) + (nfirst - xlnz(newk)) + 1));
  const wint after = link(newk);
  if (after != 0) {
    __builtin_prefetch(first.at(after));
    __builtin_prefetch(xlnz.at(after));
    __builtin_prefetch(xnzsub.at(after));
  }
}
}  // namespace

void fgsfct(i64 n, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag, IA link, IA first, DA temp,
            int& /*flag*/, double tol, i64& rank) {
  rank = 0;
  for (i64 i = 1; i <= n; ++i) {
    link(i) = 0;
    temp(i) = 0.0;
  }
  for (wint j = 1; j <= n; ++j) {
    // Columns k < j with an element in row j wait in the list of row j.
    double s = 0.0;
    wint newk = link(j);
    while (newk != 0) {
      const wint k = newk;
      newk = link(k);
      prefetch_next(newk, xlnz, lnz, xnzsub, nzsub, link, first);
      const i64 kfirst = first(k);
      const double ljk = lnz(kfirst);
      s += ljk * ljk;
      const i64 istrt = kfirst + 1;
      const i64 istop = static_cast<i64>(xlnz(k + 1)) - 1;
      if (istop < istrt) continue;
      first(k) = static_cast<wint>(istrt);
      i64 i = static_cast<i64>(xnzsub(k)) + (kfirst - xlnz(k)) + 1;
      const wint newi = nzsub(i);
      link(k) = link(newi);
      link(newi) = k;
      const wint* sub = nzsub.at(i);
      const double* col = lnz.at(istrt);
      double* t = temp.at(1);
      const i64 len = istop - istrt + 1;
      for (i64 q = 0; q < len; ++q) t[sub[q] - 1] += col[q] * ljk;
    }
    // Pivot rule: a diagonal below the absolute bound, or a pivot below
    // tol times the diagonal (or not a number), makes the row dependent.
    const double a = diag(j);
    const double p = a - s;
    double e = 0.0;
    if (a >= kDiagonalBound && p >= a * tol) {
      const double d = std::sqrt(p);
      diag(j) = d;
      e = 1.0 / d;
      ++rank;
    } else {
      diag(j) = 0.0;
    }
    const i64 istrt = xlnz(j);
    const i64 istop = static_cast<i64>(xlnz(j + 1)) - 1;
    if (istop < istrt) continue;
    first(j) = static_cast<wint>(istrt);
    i64 i = xnzsub(j);
    const wint isub = nzsub(i);
    link(j) = link(isub);
    link(isub) = j;
    for (i64 ii = istrt; ii <= istop; ++ii, ++i) {
      const wint r = nzsub(i);
      // A dependent row leaves an all-zero column (also when its loaded
      // values are not finite).
      lnz(ii) = e != 0.0 ? (lnz(ii) - temp(r)) * e : 0.0;
      temp(r) = 0.0;
    }
  }
}

void gsfct(i64 n, IA xlnz, FA lnz, IA xnzsub, IA nzsub, FA diag, IA link, IA first, FA temp,
           int& flag) {
  for (i64 i = 1; i <= n; ++i) {
    link(i) = 0;
    temp(i) = 0.0f;
  }
  for (wint j = 1; j <= n; ++j) {
    float diagj = 0.0f;
    wint newk = link(j);
    while (newk != 0) {
      const wint k = newk;
      newk = link(k);
      prefetch_next(newk, xlnz, lnz, xnzsub, nzsub, link, first);
      const i64 kfirst = first(k);
      const float ljk = lnz(kfirst);
      diagj += ljk * ljk;
      const i64 istrt = kfirst + 1;
      const i64 istop = static_cast<i64>(xlnz(k + 1)) - 1;
      if (istop < istrt) continue;
      first(k) = static_cast<wint>(istrt);
      i64 i = static_cast<i64>(xnzsub(k)) + (kfirst - xlnz(k)) + 1;
      const wint newi = nzsub(i);
      link(k) = link(newi);
      link(newi) = k;
      for (i64 ii = istrt; ii <= istop; ++ii, ++i) temp(nzsub(i)) += lnz(ii) * ljk;
    }
    diagj = diag(j) - diagj;
    if (diagj <= 0.0f) {
      flag = 1;
      return;
    }
    diagj = std::sqrt(diagj);
    diag(j) = diagj;
    const i64 istrt = xlnz(j);
    const i64 istop = static_cast<i64>(xlnz(j + 1)) - 1;
    if (istop < istrt) continue;
    first(j) = static_cast<wint>(istrt);
    i64 i = xnzsub(j);
    const wint isub = nzsub(i);
    link(j) = link(isub);
    link(isub) = j;
    for (i64 ii = istrt; ii <= istop; ++ii, ++i) {
      const wint r = nzsub(i);
      lnz(ii) = (lnz(ii) - temp(r)) / diagj;
      temp(r) = 0.0f;
    }
  }
}

// Every pivot that the factorization accepted (d > 0) is brought into the
// working form; dependent rows (d = 0) stay zero. Converting by the sign of
// d rather than by d > tol keeps the working form and the rank consistent
// for accepted pivots whose square root is tiny.
void merlin(i64 n, IA xlnz, DA lnz, DA diag, double /*tol*/) {
  for (i64 j = 1; j <= n; ++j) {
    const double d = diag(j);
    if (!(d > 0.0)) continue;
    for (i64 p = xlnz(j); p < xlnz(j + 1); ++p) lnz(p) = lnz(p) / -d;
    diag(j) = 1.0 / (d * d);
  }
}

// ------------------------------------------------------------------ solves

void permute(i64 n, DA v, DA w, IA index) {
  for (i64 i = 1; i <= n; ++i) w(index(i)) = v(i);
}

void fullfb(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, DA v) {
  double* x = v.at(1);
  for (i64 j = 1; j <= n; ++j) {
    const double t = x[j - 1];
    if (t == 0.0) continue;
    const i64 p0 = xlnz(j);
    const i64 len = static_cast<i64>(xlnz(j + 1)) - p0;
    const wint* sub = nzsub.at(xnzsub(j));
    const double* f = lnz.at(p0);
    for (i64 q = 0; q < len; ++q) x[sub[q] - 1] += f[q] * t;
  }
  for (i64 j = 1; j <= n; ++j) x[j - 1] *= diag(j);
  for (i64 j = n; j >= 1; --j) {
    const i64 p0 = xlnz(j);
    const i64 len = static_cast<i64>(xlnz(j + 1)) - p0;
    const wint* sub = nzsub.at(xnzsub(j));
    const double* f = lnz.at(p0);
    double s = x[j - 1];
    for (i64 q = 0; q < len; ++q) s += f[q] * x[sub[q] - 1];
    x[j - 1] = s;
  }
}

void s_inv(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, DA v, double /*tol*/) {
  for (i64 j = n; j >= 1; --j) {
    double s = std::sqrt(diag(j)) * v(j);
    i64 k = xnzsub(j);
    for (i64 p = xlnz(j); p < xlnz(j + 1); ++p, ++k) s += lnz(p) * v(nzsub(k));
    v(j) = s;
  }
}

// Product with the Cholesky factor L = l D^(1/2). A column adds nothing only
// when its row is dependent (diag 0); the test is not against tol, because
// the working form holds 1/D, which is small for large pivots.
void s_ori(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, DA x, DA y, double /*tol*/) {
  for (i64 j = 1; j <= n; ++j) y(j) = 0.0;
  for (i64 j = 1; j <= n; ++j) {
    if (!(diag(j) > 0.0)) continue;
    const double sq = std::sqrt(diag(j));
    const double c = -1.0 / sq;
    i64 k = xnzsub(j);
    for (i64 p = xlnz(j); p < xlnz(j + 1); ++p, ++k) y(nzsub(k)) += c * lnz(p) * x(j);
    y(j) += x(j) / sq;
  }
}

// ------------------------------------------------------------------ determinants, checks

void mkdet(i64 n, DA diag, double& det, i64 /*rank*/, double /*tol*/, int /*iout*/,
           int& /*flag*/) {
  det = 1.0;
  for (i64 j = 1; j <= n; ++j)
    if (diag(j) != 0.0) det = det / diag(j);
}

void mkldet(i64 n, DA diag, double& ldet, i64 /*rank*/, double /*tol*/, int /*iout*/,
            int& /*flag*/) {
  ldet = 0.0;
  for (i64 j = 1; j <= n; ++j)
    if (diag(j) != 0.0) ldet = ldet - std::log(diag(j));
}

void checkb(i64 n, IA ia, IA ja, DA a, DA /*diag*/, DA x, DA b, double tol, DA prod,
            IA /*invp*/, int iout, int& flag) {
  for (i64 i = 1; i <= n; ++i) prod(i) = 0.0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint j = ja(p);
      prod(i) += a(p) * x(j);
      if (j > i) prod(j) += a(p) * x(i);
    }
  double dev = 0.0;
  const double dn = static_cast<double>(n);
  for (i64 i = 1; i <= n; ++i) {
    write_line(iout, runtime::free_line(i, prod(i), b(i)));
    if (ia(i) < ia(i + 1)) dev += std::fabs(prod(i) - b(i)) / dn;
  }
  if (dev > tol) {
    flag = 1;
    write_line(iout, runtime::free_line("ERROR in CHECKB: not accurate solution"));
    write_line(iout, runtime::free_line("observed deviation = ", dev));
    write_line(iout, runtime::free_line("maximum allowed    = ", tol));
  }
}

void figureout(i64 n, i64 avail, int iout, const sparse_statistics& st, i64 rank) {
  auto text = [&](const char* t) { write_line(iout, t); };
  auto fit = [](std::string s) { return s.size() > 25 ? std::string(25, '*') : s; };
  auto ival_line = [&](const char* label, i64 v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%25lld", static_cast<long long>(v));
    write_line(iout, std::string(label) + fit(buf));
  };
  auto count_line = [&](const char* label, double v) {
    ival_line(label, static_cast<i64>(std::trunc(v)));
  };
  auto fix_line = [&](const char* label, double v, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%25.*f", decimals, v);
    write_line(iout, std::string(label) + fit(buf));
  };
  text("               **************");
  text("               **** WEXLOR ***");
  text("               **************");
  text("");
  text("              SPARSE STATISTICS");
  ival_line("      DIMENSION OF MATRIX     =", n);
  ival_line("      RANK                    =", rank);
  ival_line("      STORAGE AVAILABLE       =", avail);
  ival_line("      MAXIMUM NEEDED          =", st.maxneed);
  ival_line("      NZE IN UPPER TRIANGULAR =", n + st.nzupper);
  ival_line("      NZE IN FACTOR           =", st.nzfactor);
  count_line("      NO. OF CALLS NUM FACT   =", st.calls_numfact);
  count_line("      NO. OF CALLS SOLVE      =", st.calls_solve);
  count_line("      NO. OF CALLS SPARS SOLV =", st.calls_sparse_solve);
  count_line("      NO. OF CALLS DET / LDET =", st.calls_det);
  count_line("      NO. OF CALLS SPARS INV  =", st.calls_inverse);
  if (st.calls_sparse_solve != 0.0) {
    count_line("      MAX NO. NODES           =", st.max_nodes);
    count_line("      MAX PATH LENGTH         =", st.max_path);
    fix_line("      AVG NO. NODES FPATH     =", st.sum_fnodes / st.calls_sparse_solve, 3);
    fix_line("      AVG NO. NODES BPATH     =", st.sum_bnodes / st.calls_sparse_solve, 3);
    fix_line("      AVG FPATH LENGTH        =", st.sum_fpath / st.calls_sparse_solve, 3);
    fix_line("      AVG BPATH LENGTH        =", st.sum_bpath / st.calls_sparse_solve, 3);
  }
  fix_line("      TOTAL CPU TIME IN WEXLOR =", st.time_total, 6);
  fix_line("      TIME FOR FINDING ORDER  =", st.time_order, 6);
  fix_line("      TIME FOR SYMBOLIC FAC   =", st.time_symbolic, 6);
  fix_line("      TIME FOR NUMERICAL FAC  =", st.time_numfact, 6);
  fix_line("      TIME FOR SOLVE          =", st.time_solve, 6);
  fix_line("      TIME FOR SPARSE SOLVE   =", st.time_sparse_solve, 6);
  fix_line("      TIME FOR SPARSE INVERSE =", st.time_inverse, 6);
}

// ------------------------------------------------------------------ small procedures

void checkst(int option, i64 need, i64& maxneed, i64 avail, int /*iout*/, int& flag) {
  maxneed = std::max(maxneed, need);
  if (avail < need) flag = option * 100 + 1;
}

i64 count_nza(i64 n, IA ia, IA ja, int iout) {
  i64 nza = 0, empty = 0;
  for (i64 i = 1; i <= n; ++i) {
    if (ia(i) >= ia(i + 1)) ++empty;
    for (i64 p = ia(i); p < ia(i + 1); ++p)
      if (ja(p) != i) ++nza;
  }
  if (empty > 0) write_line(iout, runtime::free_line("WARNING! ", empty, " empty rows"));
  return nza;
}

int fratio() { return 2; }
i64 ival(i64 k) { return k; }
void lzero(i64 n, IA v) {
  for (i64 i = 1; i <= n; ++i) v(i) = 0;
}
void zero(i64 n, IA v) { lzero(n, v); }
void rzero(i64 n, DA v) {
  for (i64 i = 1; i <= n; ++i) v(i) = 0.0;
}
void assignation(i64 n, DA from, DA to) {
  for (i64 i = 1; i <= n; ++i) to(i) = from(i);
}

// ------------------------------------------------------------------ sparse solves

void makepath(i64 n, IA parent, IA xlnz, IA nzsub, IA xnzsub) {
  for (i64 j = 1; j <= n; ++j) parent(j) = xlnz(j) < xlnz(j + 1) ? nzsub(xnzsub(j)) : 0;
}

void spermute(i64 m, IA list, IA out, IA map) {
  for (i64 k = 1; k <= m; ++k) out(k) = map(list(k));
}

void segpath(i64 /*n*/, IA start, i64 m, IA segs, IA path, IA parent, IA marks) {
  i64 pos = 1;
  for (i64 k = 1; k <= m; ++k) {
    segs(k) = static_cast<wint>(pos);
    wint node = start(k);
    while (node != 0 && marks(node) == 0) {
      marks(node) = -1;
      path(pos) = node;
      ++pos;
      node = parent(node);
    }
  }
  segs(m + 1) = static_cast<wint>(pos);
  for (i64 q = 1; q < pos; ++q) marks(path(q)) = 0;
}

void zerout(DA v, IA path, IA segs, i64 m) {
  for (i64 k = 1; k < segs(m + 1); ++k) v(path(k)) = 0.0;
}

void expand(i64 m, IA pos, DA values, DA v) {
  for (i64 k = 1; k <= m; ++k) v(pos(k)) = values(k);
}

void compress(i64 m, IA pos, DA result, DA v) {
  for (i64 k = 1; k <= m; ++k) result(k) = v(pos(k));
}

void fastfb(IA fpath, IA fsegs, i64 nf, IA bpath, IA bsegs, i64 nb, IA xlnz, IA nzsub,
            IA xnzsub, DA lnz, DA diag, DA v) {
  for (i64 k = nf; k >= 1; --k) {
    for (i64 q = fsegs(k); q < fsegs(k + 1); ++q) {
      const wint j = fpath(q);
      const double t = v(j);
      i64 s = xnzsub(j);
      for (i64 p = xlnz(j); p < xlnz(j + 1); ++p, ++s) v(nzsub(s)) += lnz(p) * t;
    }
    for (i64 q = fsegs(k); q < fsegs(k + 1); ++q) v(fpath(q)) *= diag(fpath(q));
  }
  for (i64 k = 1; k <= nb; ++k) {
    for (i64 q = static_cast<i64>(bsegs(k + 1)) - 1; q >= bsegs(k); --q) {
      const wint j = bpath(q);
      double s = v(j);
      i64 r = xnzsub(j);
      for (i64 p = xlnz(j); p < xlnz(j + 1); ++p, ++r) s += lnz(p) * v(nzsub(r));
      v(j) = s;
    }
  }
}

// ------------------------------------------------------------------ sparse inverses

namespace {

// True when every stored element lies in the upper triangle (column not
// before its row): the common case, mapped without moving the elements.
bool stored_upper(i64 n, IA ia, IA ja) {
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p)
      if (ja(p) < i) return false;
  return true;
}

// The mapping of fsinverse1 onto an upper-stored pattern, with the result
// of regrouping by owner, fetching and regrouping back, but without moving
// the elements twice. The positions of the elements of each owner (the end
// point that comes first in the new order) are listed in dest, the owner
// starts in `start` (n+1 integers); while the values are fetched, an
// element owned by its column holds its row in ja, so that ja names the
// other end point. Each column of the inverse is scattered once and every
// element fetches its value in place. Each row is then put in the order
// the regrouping gives: the elements whose column does not come before the
// row in the new order, in input order, then the others by ascending
// column (input order among equal columns).
void map_upper(i64 n, IA perm, IA invp, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz, DA acc,
               IA start, IA dest, IA ia, IA ja, DA a) {
  for (i64 k = 1; k <= n + 1; ++k) start(k) = 0;
  bool moved_any = false;
  for (i64 i = 1; i <= n; ++i) {
    const wint ki = invp(i);
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint c = ja(p);
      if (invp(c) < ki) {
        ++start(c + 1);
        moved_any = true;
      } else {
        ++start(i + 1);
      }
    }
  }
  start(1) = 1;
  for (i64 k = 1; k <= n; ++k) start(k + 1) += start(k);
  // start(k) serves as the next free place of owner k, then moves back.
  for (i64 i = 1; i <= n; ++i) {
    const wint ki = invp(i);
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint c = ja(p);
      wint owner = static_cast<wint>(i);
      if (invp(c) < ki) {
        owner = c;
        ja(p) = static_cast<wint>(i);
      }
      dest(start(owner)) = static_cast<wint>(p);
      start(owner) += 1;
    }
  }
  for (i64 k = n; k >= 1; --k) start(k + 1) = start(k);
  start(1) = 1;
  for (i64 k = 1; k <= n; ++k) {
    const i64 q0 = start(k), q1 = start(k + 1);
    if (q0 == q1) continue;
    const wint jn = invp(k);
    i64 s = xnzsub(jn);
    for (i64 p = xlnz(jn); p < xlnz(jn + 1); ++p, ++s) acc(perm(nzsub(s))) = lnz(p);
    acc(k) = diag(jn);
    const i64 own0 = ia(k), own1 = ia(k + 1);
    for (i64 q = q0; q < q1; ++q) {
      const i64 p = dest(q);
      a(p) = acc(ja(p));
      if (p < own0 || p >= own1) ja(p) = static_cast<wint>(k);  // its column again
    }
  }
  if (!moved_any) return;
  std::vector<std::pair<wint, double>> tail;
  for (i64 i = 1; i <= n; ++i) {
    const wint ki = invp(i);
    const i64 p0 = ia(i), p1 = ia(i + 1);
    i64 out = p0;
    tail.clear();
    for (i64 p = p0; p < p1; ++p) {
      const wint c = ja(p);
      if (invp(c) < ki) {
        tail.emplace_back(c, a(p));
      } else {
        ja(out) = c;
        a(out) = a(p);
        ++out;
      }
    }
    if (tail.empty()) continue;
    std::stable_sort(tail.begin(), tail.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [c, v] : tail) {
      ja(out) = c;
      a(out) = v;
      ++out;
    }
  }
}

// The inverse elements on the factor's pattern, column by column from the
// last, overwriting the working form.
void zinverse_columns(i64 n, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz, DA scatter, DA acc) {
  for (i64 k = 1; k <= n; ++k) {
    scatter(k) = 0.0;
    acc(k) = 0.0;
  }
  for (i64 j = n; j >= 1; --j) {
    const i64 p0 = xlnz(j), p1 = xlnz(j + 1);
    const i64 s0 = xnzsub(j);
    if (p0 == p1) {
      continue;  // Z(j, j) = diag(j) already
    }
    for (i64 p = p0, s = s0; p < p1; ++p, ++s) {
      const wint r = nzsub(s);
      scatter(r) = lnz(p);
      acc(r) = lnz(p) * diag(r);
    }
    for (i64 p = p0, s = s0; p < p1; ++p, ++s) {
      const wint m = nzsub(s);
      const double fm = scatter(m);
      double am = acc(m);
      i64 t = xnzsub(m);
      for (i64 q = xlnz(m); q < xlnz(m + 1); ++q, ++t) {
        const wint row = nzsub(t);
        const double z = lnz(q);
        am += scatter(row) * z;
        acc(row) += z * fm;
      }
      acc(m) = am;
    }
    double d = diag(j);
    for (i64 p = p0, s = s0; p < p1; ++p, ++s) d += lnz(p) * acc(nzsub(s));
    diag(j) = d;
    for (i64 p = p0, s = s0; p < p1; ++p, ++s) {
      const wint r = nzsub(s);
      lnz(p) = acc(r);
      scatter(r) = 0.0;
      acc(r) = 0.0;
    }
  }
}
}  // namespace

void fsinverse1(i64 n, IA perm, IA invp, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz,
                DA scatter, DA acc, IA iscatter, IA /*iacc*/, IA dest, IA ia, IA ja, DA a,
                bool by_supernodes) {
  // Inverse elements on the factor's pattern, overwriting the working form.
  if (by_supernodes)
    zinverse_super(n, xlnz, lnz, xnzsub, nzsub, diag);
  else
    zinverse_columns(n, diag, xnzsub, nzsub, xlnz, lnz, scatter, acc);
  memory_barrier();
  if (stored_upper(n, ia, ja)) {
    map_upper(n, perm, invp, diag, xnzsub, nzsub, xlnz, lnz, acc, iscatter, dest, ia, ja, a);
    memory_barrier();
    return;
  }
  // Onto the stored pattern: each element goes to the end point that comes
  // first in the new order, takes its inverse value there, and is put back
  // in the row of its smaller given-order end point.
  pperm(n, invp, ia, ja, a, iscatter, dest);
  memory_barrier();
  for (i64 k = 1; k <= n; ++k) {
    if (ia(k) == ia(k + 1)) continue;
    const wint jn = invp(k);
    i64 s = xnzsub(jn);
    for (i64 p = xlnz(jn); p < xlnz(jn + 1); ++p, ++s) acc(perm(nzsub(s))) = lnz(p);
    acc(k) = diag(jn);
    for (i64 p = ia(k); p < ia(k + 1); ++p) a(p) = acc(ja(p));
  }
  memory_barrier();
  regroup_by_number(n, ia, ja, a, iscatter, dest);
  memory_barrier();
}

namespace {
void fsinverse_columns(i64 n, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz, DA dense, DA zval,
                       DA zdiag, IA zrow, IA rstart, IA clist, IA counts, IA rcounts);
void fsinverse_place(i64 n, IA perm, IA invp, IA xlnz, DA zval, DA zdiag, IA zrow, IA rstart,
                     IA clist, IA counts, IA rcounts, IA ia, IA ja, DA a);
}  // namespace

void fsinverse(i64 n, IA perm, IA invp, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz,
               DA dense, DA zval, DA zdiag, IA zrow, IA rstart, IA clist, IA counts,
               IA rcounts, IA ia, IA ja, DA a, bool by_supernodes) {
  if (by_supernodes) {
    // Steps 1 and 2 by supernodes on a copy of the factor; each column's
    // slots then receive Z(r, j) in descending row order, as below.
    for (i64 j = 1; j <= n; ++j) zdiag(j) = diag(j);
    const i64 nzf = static_cast<i64>(xlnz(n + 1)) - 1;
    for (i64 p = 1; p <= nzf; ++p) zval(p) = lnz(p);
    zinverse_super(n, xlnz, zval, xnzsub, nzsub, zdiag);
    for (i64 k = 1; k <= n; ++k) {
      const i64 p0 = xlnz(k), p1 = xlnz(k + 1), s0 = xnzsub(k);
      std::reverse(zval.at(p0), zval.at(p0) + (p1 - p0));
      for (i64 t = 0; t < p1 - p0; ++t) zrow(p1 - 1 - t) = nzsub(s0 + t);
    }
  } else {
    fsinverse_columns(n, diag, xnzsub, nzsub, xlnz, lnz, dense, zval, zdiag, zrow, rstart, clist,
                      counts, rcounts);
  }
  fsinverse_place(n, perm, invp, xlnz, zval, zdiag, zrow, rstart, clist, counts, rcounts, ia, ja, a);
}

namespace {
// Steps 1 and 2 of fsinverse column by column.
void fsinverse_columns(i64 n, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz, DA dense, DA zval,
                       DA zdiag, IA zrow, IA rstart, IA clist, IA counts, IA rcounts) {
  // 1. Columns of the factor by rows: row r lists the columns k < r with an
  //    element in row r, ascending.
  for (i64 r = 1; r <= n; ++r) rcounts(r) = 0;
  for (i64 k = 1; k <= n; ++k) {
    i64 s = xnzsub(k);
    for (i64 p = xlnz(k); p < xlnz(k + 1); ++p, ++s) ++rcounts(nzsub(s));
  }
  rstart(1) = 1;
  for (i64 r = 1; r <= n; ++r) rstart(r + 1) = rstart(r) + rcounts(r);
  for (i64 r = 1; r <= n; ++r) rcounts(r) = 0;
  for (i64 k = 1; k <= n; ++k) {
    i64 s = xnzsub(k);
    for (i64 p = xlnz(k); p < xlnz(k + 1); ++p, ++s) {
      const wint r = nzsub(s);
      clist(static_cast<i64>(rstart(r)) + rcounts(r)) = static_cast<wint>(k);
      ++rcounts(r);
    }
  }
  // 2. Inverse elements, j from the last: column j's slots receive Z(r, j)
  //    in descending row order; counts(j) is the number filled.
  for (i64 k = 1; k <= n; ++k) {
    dense(k) = 0.0;
    counts(k) = 0;
  }
  for (wint j = static_cast<wint>(n); j >= 1; --j) {
    const i64 p0 = xlnz(j), p1 = xlnz(j + 1);
    for (i64 p = p0; p < p0 + counts(j); ++p) dense(zrow(p)) = zval(p);
    double zjj = diag(j);
    {
      i64 s = xnzsub(j);
      for (i64 p = p0; p < p1; ++p, ++s) zjj += lnz(p) * dense(nzsub(s));
    }
    dense(j) = zjj;
    zdiag(j) = zjj;
    for (i64 c = static_cast<i64>(rstart(j + 1)) - 1; c >= rstart(j); --c) {
      const wint k = clist(c);
      double z = 0.0;
      i64 s = xnzsub(k);
      for (i64 p = xlnz(k); p < xlnz(k + 1); ++p, ++s) z += lnz(p) * dense(nzsub(s));
      dense(k) = z;
      const i64 slot = static_cast<i64>(xlnz(k)) + counts(k);
      zval(slot) = z;
      zrow(slot) = j;
      ++counts(k);
    }
    dense(j) = 0.0;
    for (i64 c = rstart(j); c < rstart(j + 1); ++c) dense(clist(c)) = 0.0;
    for (i64 p = p0; p < p0 + counts(j); ++p) dense(zrow(p)) = 0.0;
  }
}

// Steps 3 to 5 of fsinverse: the inverse elements kept on the full
// symmetric pattern of the input.
void fsinverse_place(i64 n, IA perm, IA invp, IA xlnz, DA zval, DA zdiag, IA zrow, IA rstart,
                     IA clist, IA counts, IA rcounts, IA ia, IA ja, DA a) {
  // 3. Keep the inverse elements on the symmetric pattern of the input.
  //    Transposed pattern in rstart / clist; marks in counts.
  for (i64 r = 1; r <= n; ++r) rcounts(r) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) ++rcounts(ja(p));
  rstart(1) = 1;
  for (i64 r = 1; r <= n; ++r) rstart(r + 1) = rstart(r) + rcounts(r);
  for (i64 r = 1; r <= n; ++r) rcounts(r) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint c = ja(p);
      clist(static_cast<i64>(rstart(c)) + rcounts(c)) = static_cast<wint>(i);
      ++rcounts(c);
    }
  for (i64 k = 1; k <= n; ++k) counts(k) = 0;
  for (i64 r = 1; r <= n; ++r) rcounts(r) = 1;  // the diagonal
  for (i64 i = 1; i <= n; ++i) {
    for (i64 p = ia(i); p < ia(i + 1); ++p) counts(ja(p)) = static_cast<wint>(i);
    for (i64 c = rstart(i); c < rstart(i + 1); ++c) counts(clist(c)) = static_cast<wint>(i);
    const wint jn = invp(i);
    const i64 nfill = static_cast<i64>(xlnz(jn + 1)) - xlnz(jn);
    for (i64 p = xlnz(jn); p < xlnz(jn) + nfill; ++p) {
      const wint q = perm(zrow(p));
      if (q == i || counts(q) != i) {
        zrow(p) = 0;  // not on the pattern: dropped
        continue;
      }
      ++rcounts(i);
      ++rcounts(q);
    }
  }
  // 4. Row starts of the full pattern.
  ia(1) = 1;
  for (i64 r = 1; r <= n; ++r) {
    ia(r + 1) = ia(r) + rcounts(r);
    counts(r) = ia(r);  // next free place of row r
  }
  // 5. Place the elements.
  for (i64 k = 1; k <= n; ++k) {
    const wint rr = perm(k);
    i64 pos = counts(rr)++;
    ja(pos) = rr;
    a(pos) = zdiag(k);
    for (i64 p = xlnz(k); p < xlnz(k + 1); ++p) {
      if (zrow(p) == 0) continue;
      const wint q = perm(zrow(p));
      pos = counts(rr)++;
      ja(pos) = q;
      a(pos) = zval(p);
      pos = counts(q)++;
      ja(pos) = rr;
      a(pos) = zval(p);
    }
  }
}

}  // namespace

}  // namespace wexlor
