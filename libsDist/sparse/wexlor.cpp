// The driver of the Wexlor package: one step per call, chosen by an option
// code, inside one caller-owned work array of 4-byte words. The places of
// the persistent arrays depend only on n, nsub and nzfactor, so the caller
// may enlarge the array between calls as long as its first words keep their
// contents. Every step checks its storage before it writes anything and
// returns flag option*100+1 with the words it needs when the array is short.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "frame/textutil.h"
#include "sparse/wexlor.h"

namespace wexlor {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

namespace {

constexpr i64 kIntMax = std::numeric_limits<wint>::max();
constexpr wint kMaxint = 9999999;

inline i64 odd(i64 x) { return 2 * (x / 2) + 1; }

void message(int unit, const std::string& line) { units::unit(unit).write_line(line); }

// Ten integers of seven columns to a line; a value that does not fit its
// field is written as asterisks.
void write_ordering(units::Unit& u, i64 n, i64 nsub, IA perm, IA invp) {
  u.rewind();
  u.write_line(runtime::free_line(n, nsub));
  std::string line;
  int on_line = 0;
  auto put = [&](wint v) {
    char buf[16];
    if (v > 9999999 || v < -999999) std::snprintf(buf, sizeof buf, "*******");
    else std::snprintf(buf, sizeof buf, "%7d", v);
    line += buf;
    if (++on_line == 10) {
      u.write_line(line);
      line.clear();
      on_line = 0;
    }
  };
  for (i64 k = 1; k <= n; ++k) put(perm(k));
  for (i64 k = 1; k <= n; ++k) put(invp(k));
  if (on_line > 0) u.write_line(line);
  u.flush();
}

// Reads 2n values in fields of seven columns, ten to a line (a blank field
// reads as 0). Returns the number of values read before a failure.
i64 read_ordering_values(units::Unit& u, i64 n, IA perm, IA invp) {
  std::string line;
  i64 got = 0;
  const i64 total = 2 * n;
  while (got < total) {
    if (!u.read_line(line)) return got;
    for (int f = 0; f < 10 && got < total; ++f) {
      std::string field = line.size() > static_cast<std::size_t>(7 * f)
                              ? line.substr(static_cast<std::size_t>(7 * f), 7)
                              : std::string();
      long long v = 0;
      const std::string_view t = textutil::trim(field);
      if (!t.empty() && (!numtext::read_int(t, v) || v > kIntMax || v < -kIntMax)) return got;
      ++got;
      if (got <= n) perm(got) = static_cast<wint>(v);
      else invp(got - n) = static_cast<wint>(v);
    }
  }
  return got;
}

bool is_permutation_pair(i64 n, IA perm, IA invp) {
  for (i64 k = 1; k <= n; ++k) {
    const wint p = perm(k);
    if (p < 1 || p > n || invp(p) != k) return false;
  }
  return true;
}

// Number of distinct nodes on the paths from the start nodes to the roots
// of the elimination tree; the marks are zero on entry and on exit.
template <class Start>
i64 path_length(i64 m, Start start, IA parent, IA marks) {
  i64 len = 0;
  for (i64 k = 1; k <= m; ++k) {
    wint node = start(k);
    while (node != 0 && marks(node) == 0) {
      marks(node) = -1;
      ++len;
      node = parent(node);
    }
  }
  for (i64 k = 1; k <= m; ++k) {
    wint node = start(k);
    while (node != 0 && marks(node) != 0) {
      marks(node) = 0;
      node = parent(node);
    }
  }
  return len;
}

}  // namespace

void wexlor(int option, i64 n, wint* ia_p, wint* ja_p, double* a_p, double* rhs_p, int& flag,
            int iout, int ioor, i64 avail, i64& need, wint* iwork, const wint* rhs_nodes_p,
            const wint* sol_nodes_p, i64 nrhs_nodes, i64 nsol_nodes,
            const double* rhs_values_p, int same_nodes, i64& rank) {
  State& ds = state();
  sparse_statistics& st = ds.stats;
  flag = 0;
  const float t_call = machine::second();
  if (ds.first == 0) {
    ds.ratio = fratio();
    ds.first = 1;
  }
  IA ia(ia_p), ja(ja_p);
  DA a(a_p), rhs(rhs_p);
  const i64 nze = static_cast<i64>(ia(n + 1)) - 1;
  st.nzupper = nze;
  const double tol = ds.tol;

  auto W = [&](i64 idx) { return IA(iwork + (idx - 1)); };
  auto D = [&](i64 idx) { return DA(reinterpret_cast<double*>(iwork + (idx - 1))); };
  // Persistent layout.
  const i64 nsub = st.nsub;
  const i64 nzf = st.nzfactor;
  IA perm = W(1), invp = W(n + 1), xlnz = W(2 * n + 1), xnzsub = W(3 * n + 2),
     nzsub = W(4 * n + 3);
  const i64 P = odd(4 * n + 3 + nsub);
  const i64 L = odd(P + 2 * n);
  const i64 E = L + 2 * nzf;
  DA diag = D(P), lnz = D(L);

  auto short_of = [&](i64 words) {
    need = words;
    checkst(option, need, st.maxneed, avail, iout, flag);
    return flag != 0;
  };
  auto elapsed = [](float t0) {
    return static_cast<double>(machine::second()) - static_cast<double>(t0);
  };

  switch (option) {
    case 10: {
      if (short_of(2 * nze + 7 * n + 2)) return;
      if (2 * nze + 1 > kIntMax) {  // adjacency starts must fit 4 bytes
        flag = 2;
        break;
      }
      IA xadj = W(2 * n + 1), adjncy = W(3 * n + 2);
      IA w1 = W(2 * nze + 3 * n + 2), w2 = W(2 * nze + 4 * n + 2), w3 = W(2 * nze + 5 * n + 2),
         w4 = W(2 * nze + 6 * n + 2);
      unfold(n, ia, ja, xadj, adjncy, w1);
      const float t0 = machine::second();
      i64 ns = st.nsub;
      // The ordering's tags and flags need a large integer above every
      // degree and with room for tag + degree in 4 bytes: 9999999 up to
      // that many rows, the largest such value beyond.
      const wint maxint = n + 2 < kMaxint ? kMaxint : static_cast<wint>(kIntMax - n - 2);
      genmmd(n, xadj, adjncy, invp, perm, 0, w1, w2, w3, w4, maxint, ns);
      st.nsub = ns;
      st.time_order += elapsed(t0);
      write_ordering(units::unit(ioor), n, st.nsub, perm, invp);
      break;
    }
    case 70: {
      // The two permutations take 2n words; a partly read or inconsistent
      // ordering is an error, never a partial permutation.
      if (short_of(2 * n)) return;
      units::Unit& u = units::unit(ioor);
      u.rewind();
      i64 m = 0;
      std::string line;
      // The first line: the order and the number of supernodes (further
      // words are not read); an order is taken only with both.
      if (u.read_line(line)) {
        const std::vector<std::string_view> w = textutil::fields(line);
        long long mm = 0, ns = 0;
        if (w.size() >= 2 && numtext::read_int(w[0], mm) && numtext::read_int(w[1], ns)) {
          m = mm;
          st.nsub = ns;
        }
      }
      if (m == n) {
        const i64 got = read_ordering_values(u, n, perm, invp);
        if (!u.is_open() || std::ferror(u.file())) {
          message(iout, runtime::free_line("error in unit IOOR "));
          flag = -2;
        } else if (got < 2 * n || !is_permutation_pair(n, perm, invp)) {
          message(iout, runtime::free_line("incomplete or invalid permutation in unit IOOR "));
          flag = -3;
        }
      } else {
        if (m != 0) {
          message(iout, runtime::free_line("incorrect size of permutation vector"));
          message(iout, runtime::free_line("size ", m, " found; size ", n, " required"));
        }
        flag = -1;
      }
      break;
    }
    case 20: {
      if (short_of(2 * nze + nsub + 8 * n + 4)) return;
      if (2 * nze + 1 > kIntMax) {
        flag = 2;
        break;
      }
      const float t0 = machine::second();
      IA xadj = W(nsub + 4 * n + 3), adjncy = W(nsub + 5 * n + 4);
      IA w1 = W(2 * nze + nsub + 5 * n + 4), w2 = W(2 * nze + nsub + 6 * n + 4),
         w3 = W(2 * nze + nsub + 7 * n + 4);
      unfold(n, ia, ja, xadj, adjncy, w1);
      i64 nz = st.nzfactor, ns = st.nsub;
      smbfct(n, xadj, adjncy, perm, invp, xlnz, nz, xnzsub, nzsub, ns, w1, w2, w3, flag);
      if (flag == 0) {
        st.nzfactor = nz;
        st.nsub = ns;
      }
      st.time_symbolic += elapsed(t0);
      break;
    }
    case 40: {
      const i64 U = odd(E + n + nze + 1);
      const i64 T = U + 2 * nze;
      if (short_of(T + 2 * n)) return;
      const float t0 = machine::second();
      IA iu = W(E), ju = W(E + n + 1);
      DA au = D(U);
      loadap(n, ia, ja, a, iu, ju, au, diag, invp, W(T));
      if (short_of(E + 4 * n)) return;
      if (nzf >= state().super_from) {
        fgsfct_super_working(n, iu, ju, au, xlnz, lnz, xnzsub, nzsub, diag, tol, rank);
      } else {
        loadu(n, iu, ju, au, xlnz, nzsub, xnzsub, lnz, D(T));
        fgsfct(n, xlnz, lnz, xnzsub, nzsub, diag, W(E), W(E + n), D(E + 2 * n), flag, tol, rank);
        merlin(n, xlnz, lnz, diag, tol);
      }
      st.calls_numfact += 1;
      st.time_numfact += elapsed(t0);
      break;
    }
    case 50:
    case 90:
    case 100: {
      // Option 40 needed more than these; the check only guards a caller
      // that skipped it.
      if (short_of(option == 100 ? E + 4 * n : E + 2 * n)) return;
      const float t0 = machine::second();
      DA v = D(E);
      permute(n, rhs, v, invp);
      if (option == 50) {
        if (nzf >= state().super_from) fullfb_super(n, xlnz, nzsub, xnzsub, lnz, diag, v.at(1), 1, n);
        else fullfb(n, xlnz, nzsub, xnzsub, lnz, diag, v);
        permute(n, v, rhs, perm);
        st.calls_solve += 1;
        st.time_solve += elapsed(t0);
      } else if (option == 90) {
        s_inv(n, xlnz, nzsub, xnzsub, lnz, diag, v, tol);
        permute(n, v, rhs, perm);
      } else {
        DA w = D(E + 2 * n);
        s_ori(n, xlnz, nzsub, xnzsub, lnz, diag, v, w, tol);
        permute(n, w, rhs, perm);
      }
      break;
    }
    case 51:
    case 52: {
      const i64 nr = nrhs_nodes, ns = nsol_nodes;
      IA parent = W(E), marks = W(E + n);
      const i64 S = E + 2 * n;
      DA v = D(S);
      IA fsegs = W(S + 2 * n);
      const i64 R = S + 2 * n + nr + 1;
      const i64 F = R + nr;
      need = R + nr;
      checkst(option, need + 200, st.maxneed, avail, iout, flag);
      if (flag != 0) return;
      if (option == 51) {
        rzero(n, v);
        lzero(n, marks);
        makepath(n, parent, xlnz, nzsub, xnzsub);
        break;
      }
      const float t0 = machine::second();
      IA rnodes = W(R), fpath = W(F);
      IA rhs_nodes(const_cast<wint*>(rhs_nodes_p)), sol_nodes(const_cast<wint*>(sol_nodes_p));
      DA rhs_values(const_cast<double*>(rhs_values_p));
      spermute(nr, rhs_nodes, rnodes, invp);
      // Path lengths first, so that the lists are written only when they fit.
      const i64 lf = path_length(nr, rnodes, parent, marks);
      i64 lb = lf;
      const i64 B = F + lf;
      const i64 Wp = B + 2 * ns + 1;
      if (same_nodes == 1) {
        if (short_of(F + lf)) return;
      } else {
        lb = path_length(ns, [&](i64 k) { return invp(sol_nodes(k)); }, parent, marks);
        if (short_of(Wp + lb)) return;
      }
      segpath(n, rnodes, nr, fsegs, fpath, parent, marks);
      st.sum_fpath += static_cast<double>(lf);
      if (same_nodes == 1) {
        zerout(v, fpath, fsegs, nr);
        expand(nr, rnodes, rhs_values, v);
        fastfb(fpath, fsegs, nr, fpath, fsegs, nr, xlnz, nzsub, xnzsub, lnz, diag, v);
        compress(nr, rnodes, rhs, v);
      } else {
        IA bsegs = W(B), snodes = W(B + ns + 1), bpath = W(Wp);
        spermute(ns, sol_nodes, snodes, invp);
        segpath(n, snodes, ns, bsegs, bpath, parent, marks);
        zerout(v, fpath, fsegs, nr);
        zerout(v, bpath, bsegs, ns);
        expand(nr, rnodes, rhs_values, v);
        fastfb(fpath, fsegs, nr, bpath, bsegs, ns, xlnz, nzsub, xnzsub, lnz, diag, v);
        compress(ns, snodes, rhs, v);
      }
      st.sum_bpath += static_cast<double>(lb);
      st.max_path = std::max(st.max_path, static_cast<double>(lb));
      st.calls_sparse_solve += 1;
      st.time_sparse_solve += elapsed(t0);
      st.sum_fnodes += static_cast<double>(nr);
      st.sum_bnodes += static_cast<double>(ns);
      st.max_nodes = std::max(st.max_nodes, static_cast<double>(nr));
      st.max_path = std::max(st.max_path, static_cast<double>(ns));
      break;
    }
    case 54:
    case 55: {
      double value = 0.0;
      if (option == 54) mkdet(n, diag, value, rank, tol, iout, flag);
      else mkldet(n, diag, value, rank, tol, iout, flag);
      rhs(1) = value;
      st.calls_det += 1;
      break;
    }
    case 56: {
      if (short_of(E + 2 * n)) return;
      DA rhs_values(const_cast<double*>(rhs_values_p));
      checkb(n, ia, ja, a, diag, rhs, rhs_values, tol, D(E), invp, iout, flag);
      break;
    }
    case 60: {
      const i64 m = nzf + n;
      const i64 Q1 = odd(E + m), Q2 = Q1 + 2 * m, Q3 = Q2 + 2 * n, Q4 = Q3 + n + 1,
                Q5 = Q4 + m, Q6 = Q5 + n, Q7 = odd(Q6 + n);
      if (short_of(Q7 + 2 * n)) return;
      const float t0 = machine::second();
      fsinverse(n, perm, invp, diag, xnzsub, nzsub, xlnz, lnz, D(Q7), D(Q1), D(Q2), W(E), W(Q3),
                W(Q4), W(Q5), W(Q6), ia, ja, a, nzf >= state().super_from);
      st.calls_inverse += 1;
      st.time_inverse += elapsed(t0);
      break;
    }
    case 61: {
      if (short_of(E + 5 * n + nze)) return;
      const float t0 = machine::second();
      fsinverse1(n, perm, invp, diag, xnzsub, nzsub, xlnz, lnz, D(E), D(E + 2 * n), W(E),
                 W(E + 2 * n), W(E + 4 * n), ia, ja, a, nzf >= state().super_from);
      st.calls_inverse += 1;
      st.time_inverse += elapsed(t0);
      break;
    }
    case 80:
      figureout(n, avail, iout, st, rank);
      break;
    default:
      message(iout, runtime::free_line("option no. ", option, " not implemented"));
      flag = -99;
      break;
  }
  st.time_total += elapsed(t_call);
}

}  // namespace wexlor
