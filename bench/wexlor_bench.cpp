// Phases of the sparse Cholesky package on simulated relationship
// matrices, compared with SuiteSparse CHOLMOD on the same matrix in the same
// run when its header is present (the library is loaded at run time with
// dlopen; nothing of the suite's library links it).
//
//   wexlor_bench switch   times both numeric kernels on small systems
//   wexlor_bench [animals] [ss_animals] [ss_block] [dense_n] [skip-column|-] [ordering]
//     animals     A-inverse of this many animals (default 200,000; 0 skips
//                 it; the exact-degree minimum-degree ordering grows about
//                 as n^2.5 on these pedigrees: 71 s at 200,000, 700 s at
//                 500,000, 44 minutes at 1,000,000)
//     ss_animals  single-step-like system: A-inverse of this many animals
//                 (default 200,000; 0 skips it) ...
//     ss_block    ... plus a dense block among this many of them (default
//                 3,000; the factor of a dense block of k takes k^3/3
//                 multiply-adds in the column-by-column kernel)
//     dense_n     a dense matrix of this order through the package and
//                 through LAPACK dpotrf + dpotri (default 5,000; 0 skips it)
//     skip-column leaves out the column-by-column kernel
//     ordering    an ordering file "wexlor90.ord" written by an earlier run
//                 of the one system asked for (the other size 0): read
//                 instead of ordering again
//
// Plain main printing its figures.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/denseop_blas.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "frame/program.h"
#include "sparse/sparsem.h"
#include "sparse/wexlor.h"

#if __has_include(<suitesparse/cholmod.h>)
#include <suitesparse/cholmod.h>
#define HAVE_CHOLMOD_HEADER 1
#endif

using wexlor::wint;

namespace {

double wall() { return machine::wall_seconds(); }

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Animal {
  wint sire = 0, dam = 0;
};

// Overlapping generations in herds of about 25 animals a generation: dams
// come from the own herd's three previous generations; sires are AI bulls
// (a pool of 100 animals of the previous generation) for 60 % of matings
// and one of two own-herd bulls of the previous generation otherwise; 5 %
// of sires and of dams are unknown.
std::vector<Animal> simulate_pedigree(i64 n, int generations, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<Animal> ped(static_cast<std::size_t>(n + 1));
  const i64 per = n / generations;
  const i64 herds = std::max<i64>(1, per / 25);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::uniform_int_distribution<i64> herd_of(0, herds - 1);
  // members[g][h]: animals of generation g in herd h.
  std::vector<std::vector<std::vector<wint>>> members(
      static_cast<std::size_t>(generations + 1), std::vector<std::vector<wint>>(static_cast<std::size_t>(herds)));
  std::vector<wint> ai;
  std::vector<std::vector<wint>> herd_bulls(static_cast<std::size_t>(herds));
  for (i64 i = 1; i <= n; ++i) {
    const i64 g = std::min<i64>((i - 1) / per, generations - 1);
    const i64 h = herd_of(gen);
    if ((i - 1) % per == 0 && g > 0) {
      ai.clear();
      std::uniform_int_distribution<i64> prev((g - 1) * per + 1, g * per);
      for (int k = 0; k < 100; ++k) ai.push_back(static_cast<wint>(prev(gen)));
      for (i64 hh = 0; hh < herds; ++hh) {
        auto& pool = members[static_cast<std::size_t>(g - 1)][static_cast<std::size_t>(hh)];
        auto& bulls = herd_bulls[static_cast<std::size_t>(hh)];
        bulls.clear();
        for (int k = 0; k < 2 && !pool.empty(); ++k)
          bulls.push_back(pool[static_cast<std::size_t>(gen() % pool.size())]);
      }
    }
    members[static_cast<std::size_t>(g)][static_cast<std::size_t>(h)].push_back(static_cast<wint>(i));
    if (g == 0) continue;
    Animal& an = ped[static_cast<std::size_t>(i)];
    if (coin(gen) >= 0.05) {
      auto& bulls = herd_bulls[static_cast<std::size_t>(h)];
      if (coin(gen) < 0.6 || bulls.empty()) an.sire = ai[static_cast<std::size_t>(gen() % ai.size())];
      else an.sire = bulls[static_cast<std::size_t>(gen() % bulls.size())];
    }
    if (coin(gen) >= 0.05) {
      std::size_t total = 0;
      for (i64 b = std::max<i64>(0, g - 3); b < g; ++b)
        total += members[static_cast<std::size_t>(b)][static_cast<std::size_t>(h)].size();
      if (total > 0) {
        std::size_t k = static_cast<std::size_t>(gen() % total);
        for (i64 b = std::max<i64>(0, g - 3); b < g; ++b) {
          auto& pool = members[static_cast<std::size_t>(b)][static_cast<std::size_t>(h)];
          if (k < pool.size()) {
            an.dam = pool[k];
            break;
          }
          k -= pool.size();
        }
      }
    }
    if (an.dam == an.sire) an.dam = 0;  // a bull drawn also as dam
  }
  return ped;
}

// Henderson's rules without inbreeding into an upper-stored hash matrix.
void ainverse(const std::vector<Animal>& ped, sparsem::sparse_hashm& h) {
  auto add = [&](double v, i64 i, i64 j) {
    if (i > j) std::swap(i, j);
    sparsem::add_sparse_hashm(v, i, j, h);
  };
  for (std::size_t k = 1; k < ped.size(); ++k) {
    const i64 i = static_cast<i64>(k);
    const i64 s = ped[k].sire, d = ped[k].dam;
    if (s && d) {
      add(2.0, i, i);
      add(-1.0, i, s);
      add(-1.0, i, d);
      add(0.5, s, s);
      add(0.5, d, d);
      add(0.5, s, d);
    } else if (s || d) {
      const i64 p = s ? s : d;
      add(4.0 / 3.0, i, i);
      add(-2.0 / 3.0, i, p);
      add(1.0 / 3.0, p, p);
    } else {
      add(1.0, i, i);
    }
  }
}

const wexlor::sparse_statistics& st0() { return wexlor::state().stats; }

// Runs driver steps, growing the work array to each step's need.
struct Run {
  i64 n = 0;
  std::vector<wint> ia;
  wint* ja = nullptr;
  double* a = nullptr;
  std::vector<double> work;
  i64 avail = 100;
  i64 rank = 0;
  double value = 0;
  int step(int option, double* rhs = nullptr) {
    double sc[2] = {0, 0};
    for (;;) {
      int flag = 0;
      i64 need = 0;
      if (work.empty()) work.assign(static_cast<std::size_t>(avail / 2 + 1), 0.0);
      wexlor::wexlor(option, n, ia.data(), ja, a, rhs ? rhs : sc, flag, units::unit_stdout, units::unit_ordering, avail, need,
                     reinterpret_cast<wint*>(work.data()), nullptr, nullptr, 0, 0, nullptr, 0,
                     rank);
      value = sc[0];
      if (flag < 101) return flag;
      work.resize(static_cast<std::size_t>(need / 2 + 1), 0.0);
      avail = need;
    }
  }
};

// An ordering file written by an earlier run on the same matrix, read
// instead of ordering again (the ordering of a large pedigree takes long).
std::string saved_ordering;
// Leaves out the column kernel (it takes minutes on the large systems).
bool skip_column = false;

struct Phase {
  double wall = 0, cpu = 0;
};
template <class F>
Phase timed(F f) {
  const double w0 = wall();
  const float c0 = machine::second();
  f();
  return {wall() - w0, static_cast<double>(machine::second()) - static_cast<double>(c0)};
}

// A step that can be repeated on the same data, timed three times; the
// fastest run is kept, since the machine may be shared.
template <class F>
Phase fastest_of_3(F f) {
  Phase best = timed(f);
  for (int rep = 0; rep < 2; ++rep) {
    const Phase t = timed(f);
    if (t.wall < best.wall) best = t;
  }
  return best;
}

#ifdef HAVE_CHOLMOD_HEADER
struct Cholmod {
  void* lib = nullptr;
  int (*start)(cholmod_common*) = nullptr;
  int (*finish)(cholmod_common*) = nullptr;
  cholmod_factor* (*analyze)(cholmod_sparse*, cholmod_common*) = nullptr;
  int (*factorize)(cholmod_sparse*, cholmod_factor*, cholmod_common*) = nullptr;
  int (*free_factor)(cholmod_factor**, cholmod_common*) = nullptr;
  cholmod_dense* (*solve)(int, cholmod_factor*, cholmod_dense*, cholmod_common*) = nullptr;
  int (*free_dense)(cholmod_dense**, cholmod_common*) = nullptr;
  bool load() {
    lib = dlopen("libcholmod.so.3", RTLD_NOW);
    if (!lib) return false;
    start = reinterpret_cast<decltype(start)>(dlsym(lib, "cholmod_start"));
    finish = reinterpret_cast<decltype(finish)>(dlsym(lib, "cholmod_finish"));
    analyze = reinterpret_cast<decltype(analyze)>(dlsym(lib, "cholmod_analyze"));
    factorize = reinterpret_cast<decltype(factorize)>(dlsym(lib, "cholmod_factorize"));
    free_factor = reinterpret_cast<decltype(free_factor)>(dlsym(lib, "cholmod_free_factor"));
    solve = reinterpret_cast<decltype(solve)>(dlsym(lib, "cholmod_solve"));
    free_dense = reinterpret_cast<decltype(free_dense)>(dlsym(lib, "cholmod_free_dense"));
    return start && finish && analyze && factorize && free_factor && solve && free_dense;
  }
};
#endif

void compare(const char* title, const sparsem::sparse_ija& m) {
  std::printf("\n== %s: n = %lld, stored upper elements = %lld\n", title,
              static_cast<long long>(m.n), static_cast<long long>(m.nel));
  // CHOLMOD first, on the untouched matrix (the sparse inverse overwrites it).
#ifdef HAVE_CHOLMOD_HEADER
  Cholmod ch;
  if (ch.load()) {
    cholmod_common cm;
    ch.start(&cm);
    std::vector<int> p(static_cast<std::size_t>(m.n + 1));
    for (i64 i = 1; i <= m.n + 1; ++i) p[static_cast<std::size_t>(i - 1)] = static_cast<int>(m.ia(i) - 1);
    std::vector<int> rows(static_cast<std::size_t>(m.nel));
    for (i64 k = 1; k <= m.nel; ++k) rows[static_cast<std::size_t>(k - 1)] = m.ja(k) - 1;
    std::vector<double> x(m.a.data(), m.a.data() + m.nel);
    // Rows of the upper triangle are the columns of the lower triangle.
    cholmod_sparse A{};
    A.nrow = A.ncol = static_cast<std::size_t>(m.n);
    A.nzmax = static_cast<std::size_t>(m.nel);
    A.p = p.data();
    A.i = rows.data();
    A.x = x.data();
    A.stype = -1;
    A.itype = CHOLMOD_INT;
    A.xtype = CHOLMOD_REAL;
    A.dtype = CHOLMOD_DOUBLE;
    A.sorted = 0;
    A.packed = 1;
    cholmod_factor* L = nullptr;
    auto ta = timed([&] { L = ch.analyze(&A, &cm); });
    const double lnz = cm.lnz;
    const Phase tf = fastest_of_3([&] { ch.factorize(&A, L, &cm); });
    double ld = 0;
    auto tl = timed([&] {
      if (L->is_super) {
        const int* super = static_cast<const int*>(L->super);
        const int* pi = static_cast<const int*>(L->pi);
        const int* px = static_cast<const int*>(L->px);
        const double* lx = static_cast<const double*>(L->x);
        for (std::size_t s = 0; s < L->nsuper; ++s) {
          const int k1 = super[s], k2 = super[s + 1], nr = pi[s + 1] - pi[s];
          for (int j = k1; j < k2; ++j) ld += 2.0 * std::log(lx[px[s] + (j - k1) + (j - k1) * nr]);
        }
      } else {
        const int* lp = static_cast<const int*>(L->p);
        const double* lx = static_cast<const double*>(L->x);
        for (i64 j = 0; j < m.n; ++j) ld += std::log(lx[lp[j]]);
      }
    });
    // Solves with one and with 100 right-hand sides at once.
    Phase ts[2];
    for (int w = 0; w < 2; ++w) {
      const int nrhs = w == 0 ? 1 : 100;
      std::vector<double> bx(static_cast<std::size_t>(m.n) * static_cast<std::size_t>(nrhs));
      for (std::size_t i = 0; i < bx.size(); ++i) bx[i] = std::cos(static_cast<double>(i));
      cholmod_dense B{};
      B.nrow = static_cast<std::size_t>(m.n);
      B.ncol = static_cast<std::size_t>(nrhs);
      B.nzmax = bx.size();
      B.d = B.nrow;
      B.x = bx.data();
      B.xtype = CHOLMOD_REAL;
      B.dtype = CHOLMOD_DOUBLE;
      ts[w] = fastest_of_3([&] {
        cholmod_dense* X = ch.solve(CHOLMOD_A, L, &B, &cm);
        ch.free_dense(&X, &cm);
      });
    }
    std::printf("CHOLMOD  analyze (ordering %d) wall %.3f s cpu %.3f s\n", cm.selected, ta.wall,
                ta.cpu);
    std::printf("CHOLMOD  factorize               wall %.3f s cpu %.3f s  (%s, status %d; fastest of 3)\n",
                tf.wall, tf.cpu, L->is_super ? "supernodal" : "simplicial", cm.status);
 std::printf("CHOLMOD  solve, 1 rhs               wall %.3f s\n", ts[0].wall);
    std::printf("CHOLMOD  solve, 100 rhs at once   wall %.3f s\n", ts[1].wall);
    std::printf("CHOLMOD  log-det from factor     wall %.3f s  ldet %.10g\n", tl.wall, ld);
    std::printf("CHOLMOD  nonzeros in L (with diagonal) %.0f, flops %.3g, peak memory %.1f MB\n",
                lnz, cm.fl, static_cast<double>(cm.memory_usage) / 1e6);
    ch.free_factor(&L, &cm);
    ch.finish(&cm);
  } else {
    std::printf("CHOLMOD library not found\n");
  }
#else
  std::printf("CHOLMOD header not present: comparison skipped\n");
#endif

  Run r;
  r.n = m.n;
  r.ia.resize(static_cast<std::size_t>(m.n + 1));
  for (i64 i = 1; i <= m.n + 1; ++i) r.ia[static_cast<std::size_t>(i - 1)] = static_cast<wint>(m.ia(i));
  std::vector<int> ja(m.ja.data(), m.ja.data() + m.nel);
  std::vector<double> a(m.a.data(), m.a.data() + m.nel);
  r.ja = ja.data();
  r.a = a.data();
  Phase t10;
  if (saved_ordering.empty()) {
    units::open_unit(units::unit_ordering, "wexlor90.ord", "w");
    t10 = timed([&] { r.step(10); });
  } else {
    units::open_unit(units::unit_ordering, saved_ordering, "r");
    if (r.step(70) != 0) runtime::stop("wexlor_bench: cannot read the ordering " + saved_ordering);
  }
  units::close_unit(units::unit_ordering);
  auto t20 = timed([&] { r.step(20); });
  // Each factorization starts again from the loaded matrix. The column
  // kernel once (it is the slow one), the supernodal kernel fastest of 3.
  wexlor::state().super_from = std::numeric_limits<i64>::max();
  const Phase t40c = skip_column ? Phase{} : timed([&] { r.step(40); });
  const i64 rank_col = r.rank;
  r.step(55);
  const double ldet_col = r.value;
  wexlor::state().super_from = 0;
  const Phase t40 = fastest_of_3([&] { r.step(40); });
  wexlor::state().super_from = wexlor::kSuperFrom;
  auto t55 = timed([&] { r.step(55); });
  const double ldet = r.value;
  // Solves: one right-hand side through the driver with either kernel, and
  // 100 at once by supernodes against 100 one after the other.
  std::vector<double> b(static_cast<std::size_t>(m.n)), bc(b.size());
  auto fill = [&](std::vector<double>& v, int k) {
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(static_cast<double>(i) + k);
  };
  const Phase t50 = fastest_of_3([&] {
    fill(b, 0);
    r.step(50, b.data());
  });
  wexlor::state().super_from = std::numeric_limits<i64>::max();
  const Phase t50c = fastest_of_3([&] {
    fill(bc, 0);
    r.step(50, bc.data());
  });
  double dsol = 0, bsol = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    dsol = std::max(dsol, std::fabs(b[i] - bc[i]));
    bsol = std::max(bsol, std::fabs(bc[i]));
  }
  const Phase t50x100c = timed([&] {
    for (int k = 0; k < 100; ++k) {
      fill(bc, k);
      r.step(50, bc.data());
    }
  });
  wexlor::state().super_from = wexlor::kSuperFrom;
  // 100 at once: the kernel on the factor in the work array, the
  // right-hand sides brought into the new order and back as the driver does.
  const i64 n = m.n, nsub = st0().nsub;
  const i64 P = 2 * ((4 * n + 3 + nsub) / 2) + 1, L = 2 * ((P + 2 * n) / 2) + 1;
  wint* iw = reinterpret_cast<wint*>(r.work.data());
  wexlor::IA perm(iw), invp(iw + n), xlnz(iw + 2 * n), xnzsub(iw + 3 * n + 1), nzsub(iw + 4 * n + 2);
  wexlor::DA diag(reinterpret_cast<double*>(iw + (P - 1))), lnz(reinterpret_cast<double*>(iw + (L - 1)));
  std::vector<double> bb(static_cast<std::size_t>(n * 100)), vv(bb.size());
  for (std::size_t i = 0; i < bb.size(); ++i) bb[i] = std::cos(static_cast<double>(i));
  const Phase t50x100 = fastest_of_3([&] {
    for (i64 k = 0; k < 100; ++k)
      wexlor::permute(n, bb.data() + k * n, vv.data() + k * n, invp);
    wexlor::fullfb_super(n, xlnz, nzsub, xnzsub, lnz, diag, vv.data(), 100, n);
    for (i64 k = 0; k < 100; ++k)
      wexlor::permute(n, vv.data() + k * n, bb.data() + k * n, perm);
  });
  std::vector<double> a_saved = a;
  std::vector<int> ja_saved = ja;
  wexlor::state().super_from = 0;
  auto t61 = timed([&] { r.step(61); });
  Phase t61c;
  if (!skip_column) {
    a = a_saved;
    ja = ja_saved;
    wexlor::state().super_from = std::numeric_limits<i64>::max();
    r.step(40);
    t61c = timed([&] { r.step(61); });
  }
  wexlor::state().super_from = wexlor::kSuperFrom;
  const auto& st = wexlor::state().stats;
  if (saved_ordering.empty())
    std::printf("Wexlor   ordering (mmd)          wall %.3f s cpu %.3f s\n", t10.wall, t10.cpu);
  else
    std::printf("Wexlor   ordering read from %s\n", saved_ordering.c_str());
  std::printf("Wexlor   symbolic                wall %.3f s cpu %.3f s\n", t20.wall, t20.cpu);
  if (!skip_column)
    std::printf("Wexlor   column kernel           wall %.3f s cpu %.3f s  (rank %lld, ldet %.10g; once)\n",
                t40c.wall, t40c.cpu, static_cast<long long>(rank_col), ldet_col);
  std::printf("Wexlor   supernodal factorization wall %.3f s cpu %.3f s  (rank %lld; fastest of 3)\n", t40.wall,
              t40.cpu, static_cast<long long>(r.rank));
  std::printf("Wexlor   solve, 1 rhs            wall %.3f s supernodal, %.3f s column kernel (max difference %.3g of %.3g)\n",
              t50.wall, t50c.wall, dsol, bsol);
  std::printf("Wexlor   solve, 100 rhs          wall %.3f s at once by supernodes, %.3f s one by one column kernel\n",
              t50x100.wall, t50x100c.wall);
  std::printf("Wexlor   log-det                 wall %.3f s  ldet %.10g\n", t55.wall, ldet);
  std::printf("Wexlor   sparse inverse          wall %.3f s cpu %.3f s supernodal (%.2f x factorization)\n", t61.wall,
              t61.cpu, t61.wall / t40.wall);
  if (!skip_column)
    std::printf("Wexlor   sparse inverse          wall %.3f s cpu %.3f s column kernel\n", t61c.wall, t61c.cpu);
  std::printf("Wexlor   nonzeros in L (with diagonal) %lld, compressed subscripts %lld, "
              "work array %.1f MB\n",
              static_cast<long long>(st.nzfactor + m.n), static_cast<long long>(st.nsub),
              static_cast<double>(r.avail) * 4.0 / 1e6);
  std::printf("process peak resident memory so far %.1f MB\n", peak_rss_mb());
}

}  // namespace

// The switch point between the kernels: both kernels on small A-inverses
// and small dense matrices, the factorization and a solve with one
// right-hand side, each repeated until about 0.2 s have passed.
void switch_point() {
  std::printf("%-10s %8s %10s %14s %14s %14s %14s\n", "matrix", "n", "nzfactor", "column us", "supernodal us",
              "solve col us", "solve sup us");
  auto one = [](const char* kind, const sparsem::sparse_ija& m) {
    Run r;
    r.n = m.n;
    r.ia.resize(static_cast<std::size_t>(m.n + 1));
    for (i64 i = 1; i <= m.n + 1; ++i) r.ia[static_cast<std::size_t>(i - 1)] = static_cast<wint>(m.ia(i));
    std::vector<int> ja(m.ja.data(), m.ja.data() + m.nel);
    std::vector<double> a(m.a.data(), m.a.data() + m.nel);
    r.ja = ja.data();
    r.a = a.data();
    units::open_unit(units::unit_ordering, "wexlor90.ord", "w");
    r.step(10);
    units::close_unit(units::unit_ordering);
    r.step(20);
    double us[2], sus[2];
    std::vector<double> b(static_cast<std::size_t>(m.n), 1.0);
    for (int k = 0; k < 2; ++k) {
      wexlor::state().super_from = k == 0 ? std::numeric_limits<i64>::max() : 0;
      i64 reps = 0;
      double w0 = wall();
      double t = 0;
      do {
        r.step(40);
        ++reps;
        t = wall() - w0;
      } while (t < 0.2);
      us[k] = 1e6 * t / static_cast<double>(reps);
      reps = 0;
      w0 = wall();
      do {
        std::fill(b.begin(), b.end(), 1.0);
        r.step(50, b.data());
        ++reps;
        t = wall() - w0;
      } while (t < 0.2);
      sus[k] = 1e6 * t / static_cast<double>(reps);
    }
    wexlor::state().super_from = wexlor::kSuperFrom;
    std::printf("%-10s %8lld %10lld %14.2f %14.2f %14.2f %14.2f\n", kind, static_cast<long long>(m.n),
                static_cast<long long>(wexlor::state().stats.nzfactor), us[0], us[1], sus[0], sus[1]);
  };
  for (i64 n : {10, 20, 50, 100, 200, 500, 1000, 2000, 5000}) {
    auto ped = simulate_pedigree(n, 5, 3);
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    sparsem::zero_sparse_hashm(h, n, 8 * n + 8);
    ainverse(ped, h);
    sparsem::sparse_ija m;
    sparsem::init_sparse_ija(m);
    sparsem::convert_hash_ija(m, h);
    sparsem::deall_sparse_hashm(h);
    one("A-inverse", m);
  }
  for (i64 n : {3, 5, 8, 12, 16, 24, 32, 48, 64, 100}) {
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    sparsem::zero_sparse_hashm(h, n, n * (n + 1) + 8);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = i; j <= n; ++j) sparsem::add_sparse_hashm(i == j ? 2.0 * static_cast<double>(n) : 1.0 / static_cast<double>(i + j), i, j, h);
    sparsem::sparse_ija m;
    sparsem::init_sparse_ija(m);
    sparsem::convert_hash_ija(m, h);
    sparsem::deall_sparse_hashm(h);
    one("dense", m);
  }
}

int main(int argc, char** argv) {
  // The BLAS library starts on one thread: its own threads as the user asks
  // for them (OPENBLAS_NUM_THREADS, all cores when unset).
  blasthreads::set_num_threads(blasthreads::requested_threads());
  if (argc > 1 && std::string(argv[1]) == "switch") return program::run([] { switch_point(); });
  const i64 animals = argc > 1 ? std::atoll(argv[1]) : 200000;
  const i64 ss_animals = argc > 2 ? std::atoll(argv[2]) : 200000;
  const i64 ss_block = argc > 3 ? std::atoll(argv[3]) : 3000;
  const i64 dense_n = argc > 4 ? std::atoll(argv[4]) : 5000;
  if (argc > 5) skip_column = std::string(argv[5]) == "skip-column";
  if (argc > 6) saved_ordering = argv[6];
  const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
  std::printf("BLAS threads: %s\n", threads ? threads : "all cores (OPENBLAS_NUM_THREADS unset)");
  return program::run([&] {
    if (animals > 0) {
      auto ped = simulate_pedigree(animals, 20, 11);
      sparsem::sparse_hashm h;
      sparsem::init_sparse_hashm(h);
      auto tb = timed([&] { sparsem::zero_sparse_hashm(h, animals, 8 * animals); ainverse(ped, h); });
      sparsem::sparse_ija m;
      sparsem::init_sparse_ija(m);
      auto tc = timed([&] { sparsem::convert_hash_ija(m, h); });
      std::printf("A-inverse of %lld animals: built in a hash matrix in %.3f s, converted in %.3f s\n",
                  static_cast<long long>(animals), tb.wall, tc.wall);
      sparsem::deall_sparse_hashm(h);
      compare("A-inverse", m);
    }
    if (ss_animals > 0) {
      auto ped = simulate_pedigree(ss_animals, 10, 12);
      sparsem::sparse_hashm h;
      sparsem::init_sparse_hashm(h);
      sparsem::zero_sparse_hashm(h, ss_animals, 8 * ss_animals + 2 * ss_block * ss_block);
      ainverse(ped, h);
      // A dense, diagonally dominant block among the youngest animals.
      std::mt19937_64 gen(5);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      const i64 first = ss_animals - ss_block + 1;
      const double off = 0.5 / static_cast<double>(ss_block);
      for (i64 i = first; i <= ss_animals; ++i) {
        sparsem::add_sparse_hashm(1.0, i, i, h);
        for (i64 j = i + 1; j <= ss_animals; ++j) sparsem::add_sparse_hashm(off * u(gen), i, j, h);
      }
      sparsem::sparse_ija m;
      sparsem::init_sparse_ija(m);
      sparsem::convert_hash_ija(m, h);
      sparsem::deall_sparse_hashm(h);
      compare(("single-step-like, dense block of " + std::to_string(ss_block)).c_str(), m);
    }
    if (dense_n > 0) {
      // A dense, diagonally dominant matrix through the package, and the
      // same through LAPACK dpotrf + dpotri.
      const i64 nd = dense_n;
      std::vector<double> full(static_cast<std::size_t>(nd * nd));
      std::mt19937_64 gen(7);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      for (i64 j = 0; j < nd; ++j)
        for (i64 i = 0; i <= j; ++i) {
          const double v = i == j ? 1.0 + 0.5 * static_cast<double>(nd) : u(gen);
          full[static_cast<std::size_t>(i + j * nd)] = full[static_cast<std::size_t>(j + i * nd)] = v;
        }
      sparsem::sparse_ija m;
      sparsem::init_sparse_ija(m);
      sparsem::sparse_hashm h;
      sparsem::init_sparse_hashm(h);
      sparsem::zero_sparse_hashm(h, nd, nd * (nd + 1));
      for (i64 i = 1; i <= nd; ++i)
        for (i64 j = i; j <= nd; ++j)
          sparsem::add_sparse_hashm(full[static_cast<std::size_t>(i - 1 + (j - 1) * nd)], i, j, h);
      sparsem::convert_hash_ija(m, h);
      sparsem::deall_sparse_hashm(h);
      compare(("dense of order " + std::to_string(nd)).c_str(), m);
      std::vector<double> c = full;
      const int ni = denseop::blas::to_int(nd);
      const Phase tf = timed([&] { denseop::blas::potrf("L", ni, c.data(), ni); });
      const Phase ti = timed([&] { denseop::blas::potri("L", ni, c.data(), ni); });
      std::printf("LAPACK   dpotrf wall %.3f s cpu %.3f s; dpotri wall %.3f s cpu %.3f s\n", tf.wall, tf.cpu,
                  ti.wall, ti.cpu);
    }
  });
}
