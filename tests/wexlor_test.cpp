// Tests of the Wexlor kernels and of the driver by option code, against
// hand-worked examples, brute-force symbolic elimination and dense LAPACK
// results on random sparse SPD matrices.
#include "sparse/wexlor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "dense/denseop_blas.h"
#include "frame/runtime.h"
#include "frame/units.h"

using namespace wexlor;
using testsupport::capture_stdout;

namespace {

// Upper triangle in compressed rows, diagonal first.
struct Upper {
  i64 n = 0;
  std::vector<wint> ia, ja;
  std::vector<double> a;
};

Upper from_dense(const std::vector<double>& d, i64 n) {
  Upper m;
  m.n = n;
  m.ia.push_back(1);
  for (i64 i = 0; i < n; ++i) {
    m.ja.push_back(static_cast<wint>(i + 1));
    m.a.push_back(d[i + i * n]);
    for (i64 j = i + 1; j < n; ++j)
      if (d[i + j * n] != 0.0) {
        m.ja.push_back(static_cast<wint>(j + 1));
        m.a.push_back(d[i + j * n]);
      }
    m.ia.push_back(static_cast<wint>(m.ja.size() + 1));
  }
  return m;
}

// Random sparse SPD matrix (diagonally dominant), dense column-major.
std::vector<double> random_spd(i64 n, double density, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), coin(0.0, 1.0);
  std::vector<double> d(static_cast<std::size_t>(n * n), 0.0);
  for (i64 i = 0; i < n; ++i)
    for (i64 j = i + 1; j < n; ++j)
      if (coin(gen) < density) d[i + j * n] = d[j + i * n] = u(gen);
  for (i64 i = 0; i < n; ++i) {
    double s = 1.0;
    for (i64 j = 0; j < n; ++j)
      if (j != i) s += std::fabs(d[i + j * n]);
    d[i + i * n] = s;
  }
  return d;
}

// Runs the driver steps with a work array that grows on demand.
struct Driver {
  Upper m;
  std::vector<double> work;
  i64 avail = 100;
  i64 rank = 0;
  int iout = units::unit_stdout;
  Driver() { work.assign(static_cast<std::size_t>(avail / 2 + 1), 0.0); }
  int run(int option, double* rhs = nullptr, const std::vector<wint>* rn = nullptr,
          const std::vector<wint>* sn = nullptr, const std::vector<double>* rv = nullptr,
          int same = 0) {
    double sc[2] = {0, 0};
    for (;;) {
      int flag = 0;
      i64 need = 0;
      wexlor::wexlor(option, m.n, m.ia.data(), m.ja.data(), m.a.data(), rhs ? rhs : sc, flag,
                     iout, units::unit_ordering, avail, need, reinterpret_cast<wint*>(work.data()),
                     rn ? rn->data() : nullptr, sn ? sn->data() : nullptr,
                     rn ? static_cast<i64>(rn->size()) : 0,
                     sn ? static_cast<i64>(sn->size()) : 0, rv ? rv->data() : nullptr, same, rank);
      if (option == 54 || option == 55) last = sc[0];
      if (flag < 101) return flag;
      const i64 grow = (option == 51 || option == 52) ? need + 200 : need;
      work.resize(static_cast<std::size_t>(grow / 2 + 1), 0.0);
      avail = grow;
    }
  }
  double last = 0;
  void factor() {
    units::unit(units::unit_ordering).open("wexlor90.ord", "w");
    ASSERT_EQ(run(10), 0);
    units::unit(units::unit_ordering).close();
    ASSERT_EQ(run(20), 0);
    ASSERT_EQ(run(40), 0);
  }
  wint* iw() { return reinterpret_cast<wint*>(work.data()); }
  std::vector<wint> perm() const {
    auto p = reinterpret_cast<const wint*>(work.data());
    return std::vector<wint>(p, p + m.n);
  }
};

struct Fresh : ::testing::Test {
  testsupport::TempDir dir;
  void SetUp() override { state().reset(); }
};

std::vector<double> dense_inverse(std::vector<double> d, int n) {
  EXPECT_EQ(denseop::blas::potrf("U", n, d.data(), n), 0);
  denseop::blas::potri("U", n, d.data(), n);
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) d[i + j * n] = d[j + i * n];
  return d;
}

double dense_logdet(std::vector<double> d, int n) {
  denseop::blas::potrf("U", n, d.data(), n);
  double s = 0;
  for (int i = 0; i < n; ++i) s += 2.0 * std::log(d[i + i * n]);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- structure

TEST(Unfold, NeighbourOrderFollowsRowsThenStoredColumns) {
  // Rows 1 and 2 store column 3; row 3 stores 3, 5, 4. A duplicate, a
  // column 0 and a column above n give nothing or a duplicate neighbour.
  std::vector<wint> ia{1, 3, 6, 9, 9, 9};
  std::vector<wint> ja{1, 3, 2, 3, 0, 3, 5, 4};
  std::vector<wint> xadj(6), adj(16), counts(5);
  unfold(5, ia.data(), ja.data(), xadj.data(), adj.data(), counts.data());
  std::vector<wint> node3(adj.begin() + xadj[2] - 1, adj.begin() + xadj[3] - 1);
  EXPECT_EQ(node3, (std::vector<wint>{1, 2, 5, 4}));
  EXPECT_EQ(xadj[5] - 1, 8);  // four stored off-diagonals, twice
  ja[1] = 6;                  // column above n: left out
  unfold(5, ia.data(), ja.data(), xadj.data(), adj.data(), counts.data());
  EXPECT_EQ(xadj[5] - 1, 6);
}

TEST(Genmmd, DiagonalMatrixOrdersInReverse) {
  const i64 n = 6;
  std::vector<wint> xadj(n + 1, 1), adj(1), invp(n), perm(n), w1(n), w2(n), w3(n), w4(n);
  i64 nsub = 77;
  genmmd(n, xadj.data(), adj.data(), invp.data(), perm.data(), 0, w1.data(), w2.data(),
         w3.data(), w4.data(), 9999999, nsub);
  EXPECT_EQ(perm, (std::vector<wint>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(invp, (std::vector<wint>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(nsub, 0);
}

TEST_F(Fresh, StarGraphByHand) {
  // Centre 1 joined to 2..5: the leaves (degree 1) are eliminated in one
  // sweep from the head of their list (highest number first), the centre
  // last. nsub bound 4; the four one-element columns share one subscript.
  Driver d;
  std::vector<double> dense(25, 0.0);
  for (int i = 0; i < 5; ++i) dense[i + i * 5] = 10;
  for (int j = 1; j < 5; ++j) dense[0 + j * 5] = dense[j] = 1;
  d.m = from_dense(dense, 5);
  units::unit(units::unit_ordering).open("wexlor90.ord", "w");
  ASSERT_EQ(d.run(10), 0);
  units::unit(units::unit_ordering).close();
  EXPECT_EQ(d.perm(), (std::vector<wint>{5, 4, 3, 2, 1}));
  EXPECT_EQ(state().stats.nsub, 4);
  ASSERT_EQ(d.run(20), 0);
  EXPECT_EQ(state().stats.nzfactor, 4);
  EXPECT_EQ(state().stats.nsub, 1);
}

TEST(Genmmd, PathEliminatesIndependentEndsPerSweep) {
  // Path 1-2-3-4-5. First sweep (degree 1): 5, then 1 (list order); the
  // update gives 4 and 2 degree 1 again, 4 at the head; second sweep: 4,
  // then 2 (independent of 4); 3 last.
  std::vector<wint> ia{1, 3, 5, 7, 9, 10}, ja{1, 2, 2, 3, 3, 4, 4, 5, 5};
  std::vector<wint> xadj(6), adj(8), invp(5), perm(5), w(20);
  unfold(5, ia.data(), ja.data(), xadj.data(), adj.data(), w.data());
  i64 nsub = 0;
  genmmd(5, xadj.data(), adj.data(), invp.data(), perm.data(), 0, w.data(), w.data() + 5,
         w.data() + 10, w.data() + 15, 9999999, nsub);
  EXPECT_EQ(perm, (std::vector<wint>{5, 1, 4, 2, 3}));
  EXPECT_EQ(nsub, 4);
}

// Brute-force symbolic elimination of the reordered pattern.
static std::vector<std::set<int>> brute_symbolic(const Upper& m, const std::vector<wint>& invp) {
  const int n = static_cast<int>(m.n);
  std::vector<std::set<int>> col(n + 1);
  for (int i = 1; i <= n; ++i)
    for (int p = m.ia[i - 1]; p < m.ia[i]; ++p) {
      int r = invp[i - 1], c = invp[m.ja[p - 1] - 1];
      if (r != c) col[std::min(r, c)].insert(std::max(r, c));
    }
  for (int j = 1; j <= n; ++j)
    for (int r : col[j])
      for (int s : col[j])
        if (s > r) col[r].insert(s);
  return col;
}

class RandomPatterns : public ::testing::TestWithParam<int> {
 protected:
  testsupport::TempDir dir;
  void SetUp() override { state().reset(); }
};

TEST_P(RandomPatterns, StructureSolveDeterminantAndInverse) {
  const int seed = GetParam();
  const int n = 20 + seed * 45;  // up to 200
  const double density = seed % 2 ? 0.02 : 0.08;
  auto dense = random_spd(n, density, static_cast<unsigned>(seed));
  Driver d;
  d.m = from_dense(dense, n);
  d.factor();
  const auto& st = state().stats;
  // Symbolic structure against brute force.
  wint* iw = d.iw();
  IA xlnz(iw + 2 * n), xnzsub(iw + 3 * n + 1), nzsub(iw + 4 * n + 2);
  std::vector<wint> invp(iw + n, iw + 2 * n);
  auto brute = brute_symbolic(d.m, invp);
  i64 total = 0;
  for (int j = 1; j <= n; ++j) {
    std::set<int> got;
    for (i64 p = xlnz(j), s = xnzsub(j); p < xlnz(j + 1); ++p, ++s) got.insert(nzsub(s));
    EXPECT_EQ(got, brute[j]) << "column " << j;
    EXPECT_EQ(static_cast<i64>(got.size()), xlnz(j + 1) - xlnz(j));
    total += static_cast<i64>(brute[j].size());
  }
  EXPECT_EQ(st.nzfactor, total);
  EXPECT_EQ(d.rank, n);
  // Solve.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> b(n), x(n);
  for (auto& v : b) v = u(gen);
  x = b;
  ASSERT_EQ(d.run(50, x.data()), 0);
  double rn = 0, bn = 0;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += dense[i + j * n] * x[j];
    rn += (s - b[i]) * (s - b[i]);
    bn += b[i] * b[i];
  }
  EXPECT_LT(std::sqrt(rn / bn), 1e-10);
  // Log-determinant and determinant.
  ASSERT_EQ(d.run(55), 0);
  const double ld = dense_logdet(dense, n);
  EXPECT_NEAR(d.last, ld, 1e-10 * std::fabs(ld));
  ASSERT_EQ(d.run(54), 0);
  EXPECT_NEAR(std::log(d.last), ld, 1e-10 * std::fabs(ld));
  // Sparse solves at a few positions agree with the full solve.
  std::vector<wint> nodes{static_cast<wint>(n), 1, static_cast<wint>(n / 2)};
  std::vector<double> vals{1.5, -2.0, 0.25};
  std::vector<double> full(n, 0.0);
  for (int k = 0; k < 3; ++k) full[nodes[k] - 1] = vals[k];
  ASSERT_EQ(d.run(50, full.data()), 0);
  ASSERT_EQ(d.run(51), 0);
  std::vector<double> out(3);
  ASSERT_EQ(d.run(52, out.data(), &nodes, nullptr, &vals, 1), 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], full[nodes[k] - 1], 1e-12);
  std::vector<wint> want{2, static_cast<wint>(n - 1)};
  ASSERT_EQ(d.run(52, out.data(), &nodes, &want, &vals, 0), 0);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(out[k], full[want[k] - 1], 1e-12);
  // The statistics now carry the sparse-solve lines: 3 right-hand-side
  // nodes in both solves, 0 and 2 solution nodes.
  auto stats = capture_stdout([&] { d.run(80); });
  EXPECT_NE(stats.find("      MAX NO. NODES           =                        3\n"),
            std::string::npos);
  EXPECT_NE(stats.find("      AVG NO. NODES FPATH     =                    3.000\n"),
            std::string::npos);
  EXPECT_NE(stats.find("      AVG NO. NODES BPATH     =                    1.000\n"),
            std::string::npos);
  // Sparse inverse onto both triangles (factor kept), then onto the upper
  // pattern in place.
  auto inv = dense_inverse(dense, n);
  Upper keep = d.m;
  Upper both = d.m;
  const i64 nze = both.ia[n] - 1;
  both.ja.resize(static_cast<std::size_t>(2 * nze - n));
  both.a.resize(static_cast<std::size_t>(2 * nze - n));
  std::swap(d.m, both);
  ASSERT_EQ(d.run(60), 0);
  std::swap(d.m, both);
  EXPECT_EQ(both.ia[n] - 1, 2 * nze - n);
  for (int i = 1; i <= n; ++i)
    for (int p = both.ia[i - 1]; p < both.ia[i]; ++p) {
      const int j = both.ja[p - 1];
      EXPECT_NEAR(both.a[p - 1], inv[(i - 1) + (j - 1) * n], 1e-10);
    }
  ASSERT_EQ(d.run(61), 0);
  EXPECT_EQ(d.m.ia, keep.ia);
  for (int i = 1; i <= n; ++i) {
    std::multiset<int> a(keep.ja.begin() + keep.ia[i - 1] - 1, keep.ja.begin() + keep.ia[i] - 1);
    std::multiset<int> g(d.m.ja.begin() + d.m.ia[i - 1] - 1, d.m.ja.begin() + d.m.ia[i] - 1);
    EXPECT_EQ(a, g);
    for (int p = d.m.ia[i - 1]; p < d.m.ia[i]; ++p) {
      const int j = d.m.ja[p - 1];
      EXPECT_NEAR(d.m.a[p - 1], inv[(i - 1) + (j - 1) * n], 1e-10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPatterns, ::testing::Range(0, 5));

TEST(Smbfct, RoomOneShortFailsExactRoomPasses) {
  auto dense = random_spd(40, 0.1, 7);
  Upper m = from_dense(dense, 40);
  const i64 n = 40, nze = m.ia[n] - 1;
  std::vector<wint> xadj(n + 1), adj(2 * nze), invp(n), perm(n), w1(n), w2(n), w3(n), w4(n);
  unfold(n, m.ia.data(), m.ja.data(), xadj.data(), adj.data(), w1.data());
  i64 bound = 0;
  genmmd(n, xadj.data(), adj.data(), invp.data(), perm.data(), 0, w1.data(), w2.data(),
         w3.data(), w4.data(), 9999999, bound);
  std::vector<wint> xlnz(n + 1), xnzsub(n + 1), nzsub(bound + 1);
  auto symbolic = [&](i64 room, i64& nz, int& flag) {
    unfold(n, m.ia.data(), m.ja.data(), xadj.data(), adj.data(), w1.data());
    smbfct(n, xadj.data(), adj.data(), perm.data(), invp.data(), xlnz.data(), nz, xnzsub.data(),
           nzsub.data(), room, w1.data(), w2.data(), w3.data(), flag);
    return room;
  };
  i64 nz = 0;
  int flag = -1;
  const i64 used = symbolic(bound, nz, flag);
  ASSERT_EQ(flag, 0);
  ASSERT_LE(used, bound);
  EXPECT_EQ(symbolic(used, nz, flag), used);
  EXPECT_EQ(flag, 0);
  symbolic(used - 1, nz, flag);
  EXPECT_EQ(flag, 1);
}

TEST(Genqmd, GivesAPermutationWithFillLikeMmd) {
  for (unsigned seed : {1u, 2u, 3u}) {
    auto dense = random_spd(80, 0.05, seed);
    Upper m = from_dense(dense, 80);
    const i64 n = 80, nze = m.ia[n] - 1;
    std::vector<wint> xadj(n + 1), adj(2 * nze), invp(n), perm(n), w(6 * n);
    unfold(n, m.ia.data(), m.ja.data(), xadj.data(), adj.data(), w.data());
    i64 nsub = 0;
    genqmd(n, xadj.data(), adj.data(), perm.data(), invp.data(), w.data(), w.data() + n,
           w.data() + 2 * n, w.data() + 3 * n, w.data() + 4 * n, w.data() + 5 * n, nsub);
    std::vector<wint> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(sorted[k], k + 1);
      EXPECT_EQ(invp[perm[k] - 1], k + 1);
    }
    auto qmd = brute_symbolic(m, invp);
    i64 fill_qmd = 0;
    for (auto& c : qmd) fill_qmd += static_cast<i64>(c.size());
    // nsub sums the degrees of the nodes found by the search (not of the
    // nodes merged with them), so it bounds the fill from below; the fill
    // stays near that of the multiple minimum-degree ordering.
    EXPECT_LE(nsub, fill_qmd);
    std::vector<wint> invp2(n), perm2(n);
    unfold(n, m.ia.data(), m.ja.data(), xadj.data(), adj.data(), w.data());
    i64 nsub2 = 0;
    genmmd(n, xadj.data(), adj.data(), invp2.data(), perm2.data(), 0, w.data(), w.data() + n,
           w.data() + 2 * n, w.data() + 3 * n, 9999999, nsub2);
    auto mmd = brute_symbolic(m, invp2);
    i64 fill_mmd = 0;
    for (auto& c : mmd) fill_mmd += static_cast<i64>(c.size());
    EXPECT_LT(fill_qmd, 2 * fill_mmd);
    EXPECT_LT(fill_mmd, 2 * fill_qmd);
  }
}

TEST(Pperm, IdentityKeepsReverseKeyMovesToColumnRows) {
  // Upper pattern of a 3x3: rows (1: 1,2,3) (2: 2,3) (3: 3).
  std::vector<wint> ia{1, 4, 6, 7}, ja{1, 2, 3, 2, 3, 3};
  std::vector<double> a{11, 12, 13, 22, 23, 33};
  std::vector<wint> key{1, 2, 3}, counts(3), dest(6);
  auto ia0 = ia, ja0 = ja;
  auto a0 = a;
  pperm(3, key.data(), ia.data(), ja.data(), a.data(), counts.data(), dest.data());
  EXPECT_EQ(ia, ia0);
  EXPECT_EQ(ja, ja0);
  EXPECT_EQ(a, a0);
  std::vector<wint> rev{3, 2, 1};
  pperm(3, rev.data(), ia.data(), ja.data(), a.data(), counts.data(), dest.data());
  EXPECT_EQ(ia, (std::vector<wint>{1, 2, 4, 7}));
  EXPECT_EQ(ja, (std::vector<wint>{1, 1, 2, 1, 2, 3}));
  EXPECT_EQ(a, (std::vector<double>{11, 12, 22, 13, 23, 33}));
}

TEST(Conversions, RowsToColumnsAndFactorToRows) {
  // Upper pattern of a 3x3 by rows; by columns each column lists its rows.
  std::vector<wint> ia{1, 4, 6, 7}, ja{1, 3, 2, 2, 3, 3};
  std::vector<double> a{11, 13, 12, 22, 23, 33};
  std::vector<wint> jc(4), ic(6), counts(3);
  std::vector<double> ac(6);
  rowtocol(ia.data(), ja.data(), a.data(), jc.data(), ic.data(), ac.data(), counts.data(), 3);
  EXPECT_EQ(jc, (std::vector<wint>{1, 2, 4, 7}));
  EXPECT_EQ(ic, (std::vector<wint>{1, 1, 2, 1, 2, 3}));
  EXPECT_EQ(ac, (std::vector<double>{11, 12, 22, 13, 23, 33}));
  // Factor with column 1 rows {2, 3}, column 2 row {3}, sharing subscripts.
  std::vector<wint> xlnz{1, 3, 4, 4}, xnzsub{1, 2, 2, 2}, nzsub{2, 3};
  std::vector<double> lnz{21, 31, 32};
  std::vector<wint> ir(4), jr(3);
  std::vector<double> ar(3);
  rowtocolu(xlnz.data(), nzsub.data(), xnzsub.data(), lnz.data(), ir.data(), jr.data(),
            ar.data(), counts.data(), 3);
  EXPECT_EQ(ir, (std::vector<wint>{1, 1, 2, 4}));
  EXPECT_EQ(jr, (std::vector<wint>{1, 1, 2}));
  EXPECT_EQ(ar, (std::vector<double>{21, 31, 32}));
}

// ---------------------------------------------------------------- numeric

TEST_F(Fresh, DiagonalFourNine) {
  Driver d;
  d.m.n = 2;
  d.m.ia = {1, 2, 3};
  d.m.ja = {1, 2};
  d.m.a = {4, 9};
  d.factor();
  EXPECT_EQ(d.perm(), (std::vector<wint>{2, 1}));
  auto st = state().stats;
  const i64 P = 2 * ((4 * 2 + 3 + st.nsub) / 2) + 1;
  double piv[2];
  std::memcpy(piv, d.iw() + P - 1, sizeof piv);
  EXPECT_DOUBLE_EQ(piv[0], 1.0 / 9.0);
  EXPECT_DOUBLE_EQ(piv[1], 1.0 / 4.0);
  EXPECT_EQ(d.rank, 2);
  d.run(54);
  EXPECT_DOUBLE_EQ(d.last, 36.0);
  d.run(55);
  EXPECT_NEAR(d.last, std::log(36.0), 1e-15);
  std::vector<double> b{2, 3};
  d.run(50, b.data());
  EXPECT_DOUBLE_EQ(b[0], 0.5);
  EXPECT_DOUBLE_EQ(b[1], 1.0 / 3.0);
}

TEST_F(Fresh, AllOnesIsRankOne) {
  Driver d;
  d.m.n = 2;
  d.m.ia = {1, 3, 4};
  d.m.ja = {1, 2, 2};
  d.m.a = {1, 1, 1};
  d.factor();
  EXPECT_EQ(d.rank, 1);
  d.run(54);
  EXPECT_DOUBLE_EQ(d.last, 1.0);
  d.run(55);
  EXPECT_DOUBLE_EQ(d.last, 0.0);
  // The row second in the new order is dependent: solution 0 there.
  const wint dep = d.perm()[1];
  std::vector<double> b{5, 5};
  d.run(50, b.data());
  EXPECT_DOUBLE_EQ(b[dep - 1], 0.0);
  EXPECT_DOUBLE_EQ(b[2 - dep], 5.0);
  // Its row and column of the inverse are zero.
  d.run(61);
  for (int i = 1; i <= 2; ++i)
    for (int p = d.m.ia[i - 1]; p < d.m.ia[i]; ++p) {
      const int j = d.m.ja[p - 1];
      EXPECT_DOUBLE_EQ(d.m.a[p - 1], (i == dep || j == dep) ? 0.0 : 1.0);
    }
}

TEST_F(Fresh, ElementStoredTwiceTakesTheLastValue) {
  // (1,2) stored twice, 0.5 then 0.25: the matrix is [[1, .25], [.25, 1]].
  Driver d;
  d.m.n = 2;
  d.m.ia = {1, 4, 5};
  d.m.ja = {1, 2, 2, 2};
  d.m.a = {1.0, 0.5, 0.25, 1.0};
  d.factor();
  EXPECT_EQ(state().stats.nzfactor, 1);
  d.run(54);
  EXPECT_DOUBLE_EQ(d.last, 1.0 - 0.0625);
  std::vector<double> b{1.25, 1.25};
  d.run(50, b.data());
  EXPECT_NEAR(b[0], 1.0, 1e-15);
  EXPECT_NEAR(b[1], 1.0, 1e-15);
}

TEST_F(Fresh, DiagonalBoundAndPivotRatio) {
  struct Case {
    double diag;
    double off;  // element (1,2) with a(1,1) = 1
    i64 rank;
  };
  // 9.9e-9 is below the bound; 1e-8 passes it. With a(1,1) = 1 and
  // a(2,2) = a, the pivot of the row eliminated second is a - off^2.
  const Case cases[] = {{9.9e-9, 0.0, 1}, {1e-8, 0.0, 2}, {1.0, std::sqrt(1.0 - 0.9e-8), 1},
                        {1.0, std::sqrt(1.0 - 1.1e-8), 2}};
  for (const auto& c : cases) {
    state().reset();
    Driver d;
    d.m.n = 2;
    if (c.off == 0.0) {
      d.m.ia = {1, 2, 3};
      d.m.ja = {1, 2};
      d.m.a = {1.0, c.diag};
    } else {
      d.m.ia = {1, 3, 4};
      d.m.ja = {1, 2, 2};
      d.m.a = {1.0, c.off, c.diag};
    }
    d.factor();
    EXPECT_EQ(d.rank, c.rank) << c.diag << " " << c.off;
  }
}

TEST_F(Fresh, MerlinConvertsEveryAcceptedPivot) {
  // A pivot accepted by the factorization whose square root is below tol
  // (d = 5e-9) is converted like any other; a dependent one (0) is not.
  std::vector<wint> xlnz{1, 2, 2, 2}, xnzsub{1, 1, 1, 1}, nzsub{2};
  std::vector<double> lnz{3e-9}, diag{5e-9, 2.0, 0.0};
  merlin(3, xlnz.data(), lnz.data(), diag.data(), 1e-8);
  EXPECT_DOUBLE_EQ(diag[0], 1.0 / (5e-9 * 5e-9));
  EXPECT_DOUBLE_EQ(lnz[0], 3e-9 / -5e-9);
  EXPECT_DOUBLE_EQ(diag[1], 0.25);
  EXPECT_EQ(diag[2], 0.0);
}

TEST_F(Fresh, ProductAndTriangularSolveWithFactor) {
  // With G the factor in the given order (A = G G'), option 100 gives G v
  // and option 90 gives s = G'^-1 v, so A s = G v. Pivots above 1e8 (whose
  // working-form values 1/D lie below tol) must take part in the product.
  const int n = 30;
  auto dense = random_spd(n, 0.1, 11);
  for (int i = 0; i < n; ++i) dense[i + i * n] *= 1e9;
  Driver d;
  d.m = from_dense(dense, n);
  d.factor();
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = std::sin(i + 1.0);
  std::vector<double> s = v, gv = v;
  ASSERT_EQ(d.run(90, s.data()), 0);
  ASSERT_EQ(d.run(100, gv.data()), 0);
  double scale = 0;
  for (double x : gv) scale = std::max(scale, std::fabs(x));
  ASSERT_GT(scale, 1e3);
  for (int i = 0; i < n; ++i) {
    double as = 0;
    for (int j = 0; j < n; ++j) as += dense[i + j * n] * s[j];
    EXPECT_NEAR(as, gv[i], 1e-10 * scale);
  }
}

TEST(Gsfct, SinglePrecisionFactorStopsAtNonPositivePivot) {
  // [[4, 1], [1, 2]]: L = [[2, 0], [0.5, sqrt(1.75)]].
  std::vector<wint> xlnz{1, 2, 2}, xnzsub{1, 1, 1}, nzsub{2}, link(2), first(2);
  std::vector<float> lnz{1.0f}, diag{4.0f, 2.0f}, temp(2);
  int flag = 0;
  gsfct(2, xlnz.data(), lnz.data(), xnzsub.data(), nzsub.data(), diag.data(), link.data(),
        first.data(), temp.data(), flag);
  EXPECT_EQ(flag, 0);
  EXPECT_FLOAT_EQ(diag[0], 2.0f);
  EXPECT_FLOAT_EQ(lnz[0], 0.5f);
  EXPECT_FLOAT_EQ(diag[1], std::sqrt(1.75f));
  // [[1, 1], [1, 0.5]]: the second pivot is -0.5.
  lnz = {1.0f};
  diag = {1.0f, 0.5f};
  gsfct(2, xlnz.data(), lnz.data(), xnzsub.data(), nzsub.data(), diag.data(), link.data(),
        first.data(), temp.data(), flag);
  EXPECT_EQ(flag, 1);
}

TEST(Checkb, LinesAndDeviation) {
  std::vector<wint> ia{1, 3, 4, 4}, ja{1, 2, 2};
  std::vector<double> a{2, 1, 3}, diag(3), x{1, 1, 0}, b{3, 4, 0}, prod(3);
  std::vector<wint> invp(3);
  int flag = 0;
  auto out = capture_stdout([&] {
    checkb(3, ia.data(), ja.data(), a.data(), diag.data(), x.data(), b.data(), 1e-8, prod.data(),
           invp.data(), 6, flag);
  });
  EXPECT_EQ(out, " 1 3 3\n 2 4 4\n 3 0 0\n");
  EXPECT_EQ(flag, 0);
  b = {3, 4.5, 7};  // row 3 is empty and does not count
  out = capture_stdout([&] {
    checkb(3, ia.data(), ja.data(), a.data(), diag.data(), x.data(), b.data(), 1e-8, prod.data(),
           invp.data(), 6, flag);
  });
  EXPECT_EQ(flag, 1);
  EXPECT_NE(out.find(" ERROR in CHECKB: not accurate solution\n"), std::string::npos);
  EXPECT_NE(out.find(" observed deviation =  0.16666666666666666\n"), std::string::npos);
  EXPECT_NE(out.find(" maximum allowed    =  1e-08\n"), std::string::npos);
}

TEST(CountNza, WarnsAboutEmptyRows) {
  std::vector<wint> ia{1, 3, 3, 3, 4}, ja{1, 4, 4};
  i64 nza = 0;
  auto out = capture_stdout([&] { nza = count_nza(4, ia.data(), ja.data(), units::unit_stdout); });
  EXPECT_EQ(nza, 1);
  EXPECT_EQ(out, " WARNING!  2  empty rows\n");
  std::vector<wint> ia2{1, 2, 3}, ja2{1, 2};
  out = capture_stdout([&] { count_nza(2, ia2.data(), ja2.data(), units::unit_stdout); });
  EXPECT_EQ(out, "");
}

TEST(Determinants, AllDependentGiveOneAndZero) {
  std::vector<double> diag{0, 0, 0};
  double det = 5, ldet = 5;
  int flag = 0;
  mkdet(3, diag.data(), det, 0, 1e-8, units::unit_stdout, flag);
  mkldet(3, diag.data(), ldet, 0, 1e-8, units::unit_stdout, flag);
  EXPECT_EQ(det, 1.0);
  EXPECT_EQ(ldet, 0.0);
}

TEST(Segpath, OnePathUpAndSegmentsDown) {
  // A chain 1 -> 2 -> 3 -> 4 (parent of j is j+1).
  std::vector<wint> parent{2, 3, 4, 0}, marks(4, 0), segs(4), path(4);
  std::vector<wint> up{1, 2, 3};
  segpath(4, up.data(), 3, segs.data(), path.data(), parent.data(), marks.data());
  EXPECT_EQ(segs, (std::vector<wint>{1, 5, 5, 5}));
  EXPECT_EQ(path, (std::vector<wint>{1, 2, 3, 4}));
  std::vector<wint> down{3, 2, 1};
  segpath(4, down.data(), 3, segs.data(), path.data(), parent.data(), marks.data());
  EXPECT_EQ(segs, (std::vector<wint>{1, 3, 4, 5}));
  EXPECT_EQ(path, (std::vector<wint>{3, 4, 2, 1}));
  EXPECT_EQ(marks, (std::vector<wint>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------- driver

TEST_F(Fresh, OrderingFileLayoutForTwelve) {
  Driver d;
  std::vector<double> dense(144, 0.0);
  for (int i = 0; i < 12; ++i) dense[i + i * 12] = 1.0 + i;
  d.m = from_dense(dense, 12);
  units::unit(units::unit_ordering).open("wexlor90.ord", "w");
  ASSERT_EQ(d.run(10), 0);
  units::unit(units::unit_ordering).close();
  EXPECT_EQ(testsupport::read_file("wexlor90.ord"),
            " 12 0\n"
            "     12     11     10      9      8      7      6      5      4      3\n"
            "      2      1     12     11     10      9      8      7      6      5\n"
            "      4      3      2      1\n");
  // Read back by option 70.
  std::vector<wint> before = d.perm();
  std::fill(d.work.begin(), d.work.end(), 0.0);
  units::unit(units::unit_ordering).open("wexlor90.ord", "r");
  EXPECT_EQ(d.run(70), 0);
  EXPECT_EQ(d.perm(), before);
  units::unit(units::unit_ordering).close();
}

TEST_F(Fresh, ReadingOrderingFailures) {
  Driver d;
  std::vector<double> dense(9, 0.0);
  for (int i = 0; i < 3; ++i) dense[i + i * 3] = 1.0;
  d.m = from_dense(dense, 3);
  struct Case {
    const char* text;
    int flag;
    const char* out;
  };
  const Case cases[] = {
      {"", -1, ""},
      {" 4 0\n      1      2      3      4      1      2      3      4\n", -1,
       " incorrect size of permutation vector\n size  4  found; size  3  required\n"},
      {" 3 0\n      3      2      1      3\n", -3,
       " incomplete or invalid permutation in unit IOOR \n"},
      {" 3 0\n      3      2      1      1      2      3\n", -3,
       " incomplete or invalid permutation in unit IOOR \n"},
      {" 3 5\n      3      2      1      3      2      1\n", 0, ""},
  };
  for (const auto& c : cases) {
    testsupport::write_file("wexlor90.ord", c.text);
    units::unit(units::unit_ordering).open("wexlor90.ord", "r");
    int flag = 0;
    auto out = capture_stdout([&] { flag = d.run(70); });
    units::unit(units::unit_ordering).close();
    EXPECT_EQ(flag, c.flag) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  EXPECT_EQ(state().stats.nsub, 5);
}

TEST_F(Fresh, ShortStorageReturnsFlagAndNeed) {
  auto dense = random_spd(30, 0.1, 3);
  Upper m = from_dense(dense, 30);
  const i64 n = 30, nze = m.ia[n] - 1;
  std::vector<double> work(1000, 0.0);
  double sc[2];
  i64 need = 0, rank = 0;
  int flag = 0;
  units::unit(units::unit_ordering).open("wexlor90.ord", "w");
  auto call = [&](int option, i64 avail) {
    wexlor::wexlor(option, n, m.ia.data(), m.ja.data(), m.a.data(), sc, flag, units::unit_stdout, units::unit_ordering, avail,
                   need, reinterpret_cast<wint*>(work.data()), nullptr, nullptr, 0, 0, nullptr, 0,
                   rank);
  };
  const i64 need10 = 2 * nze + 7 * n + 2;
  call(10, need10 - 1);
  EXPECT_EQ(flag, 1001);
  EXPECT_EQ(need, need10);
  EXPECT_EQ(state().stats.maxneed, need10);
  EXPECT_EQ(state().stats.time_total, 0.0);
  call(10, need10);
  EXPECT_EQ(flag, 0);
  units::unit(units::unit_ordering).close();
  const i64 nsub = state().stats.nsub;
  const i64 need20 = 2 * nze + nsub + 8 * n + 4;
  call(20, need20 - 1);
  EXPECT_EQ(flag, 2001);
  EXPECT_EQ(need, need20);
  call(20, need20);
  ASSERT_EQ(flag, 0);
  // Option 51 asks 200 words beyond the need it returns.
  call(40, 1999);
  ASSERT_EQ(flag, 0);
  call(51, 1999);
  const i64 need51 = need;
  call(51, need51 + 199);
  EXPECT_EQ(flag, 5101);
  call(51, need51 + 200);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(state().stats.calls_numfact, 1.0);
}

TEST_F(Fresh, UnknownOptionsAreReported) {
  Driver d;
  d.m.n = 1;
  d.m.ia = {1, 2};
  d.m.ja = {1};
  d.m.a = {2};
  for (int code : {0, 41, 53}) {
    int flag = 0;
    auto out = capture_stdout([&] { flag = d.run(code); });
    EXPECT_EQ(flag, -99);
    EXPECT_EQ(out, " option no.  " + std::to_string(code) + "  not implemented\n");
  }
}

TEST_F(Fresh, DiagonalInverseAndBothTriangles) {
  Driver d;
  d.m.n = 3;
  d.m.ia = {1, 2, 3, 4};
  d.m.ja = {1, 2, 3};
  d.m.a = {2, 1e-9, 4};
  d.factor();
  EXPECT_EQ(d.rank, 2);
  d.run(60);
  EXPECT_EQ(d.m.ia, (std::vector<wint>{1, 2, 3, 4}));
  auto expect = [&] {
    EXPECT_NEAR(d.m.a[0], 0.5, 1e-15);
    EXPECT_EQ(d.m.a[1], 0.0);
    EXPECT_NEAR(d.m.a[2], 0.25, 1e-15);
  };
  expect();
  d.m.a = {2, 1e-9, 4};
  d.run(40);
  d.run(61);
  expect();
}

// ---------------------------------------------------------------- supernodal factorization

namespace {

// A-inverse of a random pedigree (Henderson's rules, no inbreeding),
// upper-stored in a dense array; parents are earlier animals, some unknown.
std::vector<double> pedigree_inverse(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<double> d(static_cast<std::size_t>(n) * n, 0.0);
  auto add = [&](int i, int j, double v) {
    d[i + static_cast<std::size_t>(j) * n] += v;
    if (i != j) d[j + static_cast<std::size_t>(i) * n] += v;
  };
  for (int i = 0; i < n; ++i) {
    int s = -1, m = -1;
    if (i >= 20) {
      s = static_cast<int>(gen() % static_cast<unsigned>(std::min(i, 40 + i / 4)));
      m = static_cast<int>(gen() % static_cast<unsigned>(i));
      if (gen() % 10 == 0) s = -1;
      if (gen() % 10 == 0 || m == s) m = -1;
    }
    if (s >= 0 && m >= 0) {
      add(i, i, 2.0);
      add(i, s, -1.0);
      add(i, m, -1.0);
      add(s, s, 0.5);
      add(m, m, 0.5);
      add(s, m, 0.5);
    } else if (s >= 0 || m >= 0) {
      const int p = s >= 0 ? s : m;
      add(i, i, 4.0 / 3.0);
      add(i, p, -2.0 / 3.0);
      add(p, p, 1.0 / 3.0);
    } else {
      add(i, i, 1.0);
    }
  }
  return d;
}

// Adds a dense, diagonally dominant block on the last k rows.
void add_dense_block(std::vector<double>& d, int n, int k, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = n - k; i < n; ++i) {
    d[i + static_cast<std::size_t>(i) * n] += 1.0;
    for (int j = i + 1; j < n; ++j) {
      const double v = 0.5 / k * u(gen);
      d[i + static_cast<std::size_t>(j) * n] += v;
      d[j + static_cast<std::size_t>(i) * n] += v;
    }
  }
}

// E S E' for a well-conditioned sparse SPD S of order r (entries in
// eighths, so every sum below is exact) and E of n rows: r unit rows and
// n - r rows that repeat one row of S or add two, all rows shuffled. Its
// rank is r, and the independent rows found by any elimination order span
// a matrix as well-conditioned as S.
std::vector<double> rank_deficient(int n, int r, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<double> sm(static_cast<std::size_t>(r) * r, 0.0);
  for (int i = 0; i < r; ++i)
    for (int j = i + 1; j < r; ++j)
      if (gen() % 100 < 6) sm[i + static_cast<std::size_t>(j) * r] = sm[j + static_cast<std::size_t>(i) * r] =
                                 static_cast<double>(static_cast<int>(gen() % 17) - 8) / 8.0;
  for (int i = 0; i < r; ++i) {
    double t = 1.0;
    for (int j = 0; j < r; ++j)
      if (j != i) t += std::fabs(sm[i + static_cast<std::size_t>(j) * r]);
    sm[i + static_cast<std::size_t>(i) * r] = t;
  }
  std::vector<std::vector<int>> e(static_cast<std::size_t>(n));
  for (int i = 0; i < r; ++i) e[static_cast<std::size_t>(i)] = {i};
  for (int i = r; i < n; ++i) {
    const int p = static_cast<int>(gen() % static_cast<unsigned>(r));
    const int q = static_cast<int>(gen() % static_cast<unsigned>(r));
    e[static_cast<std::size_t>(i)] = (i % 2 == 0 || p == q) ? std::vector<int>{p} : std::vector<int>{p, q};
  }
  std::shuffle(e.begin(), e.end(), gen);
  std::vector<double> d(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double v = 0.0;
      for (int p : e[static_cast<std::size_t>(i)])
        for (int q : e[static_cast<std::size_t>(j)]) v += sm[p + static_cast<std::size_t>(q) * r];
      d[i + static_cast<std::size_t>(j) * n] = v;
    }
  return d;
}

struct Factored {
  i64 rank = 0;
  double det = 0, ldet = 0;
  std::vector<double> diag, lnz, x, inv;
  std::vector<double> multi;  // three right-hand sides solved at once
  Upper both;                 // the inverse onto both triangles
};

// Orders, factors (with the kernels chosen by the switch point), and takes
// the determinant, log-determinant, a solve and the sparse inverse on the
// stored pattern.
Factored factor_with(const Upper& m, i64 super_from, i64 super_width = State{}.super_width) {
  state().reset();
  state().super_from = super_from;
  state().super_width = super_width;
  Driver d;
  d.m = m;
  d.factor();
  Factored f;
  f.rank = d.rank;
  const i64 n = m.n, nsub = state().stats.nsub, nzf = state().stats.nzfactor;
  const i64 P = 2 * ((4 * n + 3 + nsub) / 2) + 1;
  const i64 L = 2 * ((P + 2 * n) / 2) + 1;
  const double* pd = reinterpret_cast<const double*>(d.iw() + (P - 1));
  const double* pl = reinterpret_cast<const double*>(d.iw() + (L - 1));
  f.diag.assign(pd, pd + n);
  f.lnz.assign(pl, pl + nzf);
  EXPECT_EQ(d.run(54), 0);
  f.det = d.last;
  EXPECT_EQ(d.run(55), 0);
  f.ldet = d.last;
  f.x.resize(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) f.x[static_cast<std::size_t>(i)] = std::cos(1.0 + static_cast<double>(i));
  EXPECT_EQ(d.run(50, f.x.data()), 0);
  // Three right-hand sides in the new order: by supernodes all at once,
  // or column by column one after the other.
  {
    wint* iw = d.iw();
    IA xlnz(iw + 2 * n), xnzsub(iw + 3 * n + 1), nzsub(iw + 4 * n + 2);
    DA diag(const_cast<double*>(pd)), lnz(const_cast<double*>(pl));
    f.multi.resize(static_cast<std::size_t>(3 * n));
    for (i64 i = 0; i < 3 * n; ++i) f.multi[static_cast<std::size_t>(i)] = std::sin(0.5 + static_cast<double>(i));
    if (super_from == 0) {
      fullfb_super(n, xlnz, nzsub, xnzsub, lnz, diag, f.multi.data(), 3, n);
    } else {
      for (i64 r = 0; r < 3; ++r) fullfb(n, xlnz, nzsub, xnzsub, lnz, diag, DA(f.multi.data() + r * n));
    }
  }
  {
    // Onto both triangles; the factor stays for the next step.
    const Upper keep = d.m;
    const i64 nze = d.m.ia[static_cast<std::size_t>(n)] - 1;
    d.m.ja.resize(static_cast<std::size_t>(2 * nze - n));
    d.m.a.resize(static_cast<std::size_t>(2 * nze - n));
    EXPECT_EQ(d.run(60), 0);
    f.both = d.m;
    d.m = keep;
  }
  EXPECT_EQ(d.run(61), 0);
  f.inv = d.m.a;
  return f;
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b, const char* what,
                  const std::string& name) {
  ASSERT_EQ(a.size(), b.size()) << what << " " << name;
  double scale = 0;
  for (double v : a) scale = std::max(scale, std::fabs(v));
  int bad = 0;
  for (std::size_t i = 0; i < a.size() && bad < 5; ++i)
    if (!(std::fabs(a[i] - b[i]) <= 1e-10 * std::max(std::fabs(a[i]), 1e-3 * scale))) {
      ADD_FAILURE() << name << " " << what << " " << i << ": " << a[i] << " vs " << b[i];
      ++bad;
    }
}

}  // namespace

TEST_F(Fresh, SupernodalAndColumnKernelsAgree) {
  struct Case {
    std::string name;
    int n;
    std::vector<double> dense;
    i64 dependent;  // rows known to be dependent (-1: not checked)
    i64 width = State{}.super_width;  // widest supernode of the factorization
  };
  std::vector<Case> cases;
  cases.push_back({"random n=60", 60, random_spd(60, 0.15, 3), 0});
  cases.push_back({"random n=500", 500, random_spd(500, 0.01, 4), 0});
  cases.push_back({"random n=2000", 2000, random_spd(2000, 0.0015, 5), 0});
  cases.push_back({"pedigree n=1500", 1500, pedigree_inverse(1500, 6), 0});
  // Dense: one supernode wider than a panel.
  cases.push_back({"dense n=450", 450, random_spd(450, 1.0, 12), 0});
  cases.push_back({"dense n=450 of rank 300", 450, rank_deficient(450, 300, 13), 150});
  {
    auto d = pedigree_inverse(1200, 7);
    add_dense_block(d, 1200, 150, 8);
    cases.push_back({"pedigree n=1200 with dense block 150", 1200, std::move(d), 0});
  }
  // Dense, cut into supernodes of 200 columns: each factored in two panels
  // (192 + 8), the later ones updated by whole earlier supernodes.
  cases.push_back({"dense n=450 in supernodes of 200", 450, random_spd(450, 1.0, 12), 0, 200});
  cases.push_back({"dense n=450 of rank 300 in supernodes of 200", 450, rank_deficient(450, 300, 13), 150, 200});
  {
    // A dense block of 400 and 20 nodes each joined to 250 of its rows,
    // eliminated first: each updates more block columns than one work
    // panel holds, while the block has rows that it does not reach.
    const int nb = 400, ne = 20, n = nb + ne;
    std::mt19937 gen(14);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> d(static_cast<std::size_t>(n) * n, 0.0);
    auto at = [&](int i, int j) -> double& { return d[i + static_cast<std::size_t>(j) * n]; };
    for (int i = 0; i < nb; ++i)
      for (int j = i + 1; j < nb; ++j) at(i, j) = at(j, i) = u(gen);
    std::vector<int> rows(nb);
    for (int i = 0; i < nb; ++i) rows[static_cast<std::size_t>(i)] = i;
    for (int e = nb; e < n; ++e) {
      std::shuffle(rows.begin(), rows.end(), gen);
      for (int t = 0; t < 250; ++t) at(e, rows[static_cast<std::size_t>(t)]) = at(rows[static_cast<std::size_t>(t)], e) = u(gen);
    }
    for (int i = 0; i < n; ++i) {
      double t = 1.0;
      for (int j = 0; j < n; ++j)
        if (j != i) t += std::fabs(at(i, j));
      at(i, i) = t;
    }
    cases.push_back({"dense block of 400 with 20 nodes joined to 250 of its rows", n, std::move(d), 0});
  }
  cases.push_back({"rank 180 of 300", 300, rank_deficient(300, 180, 9), 120});
  {
    // A dense block of rank 40 of 120 inside a sparse matrix, and two empty
    // rows: dependent rows inside wide supernodes.
    auto d = random_spd(400, 0.01, 10);
    auto r = rank_deficient(120, 40, 11);
    for (int i = 0; i < 120; ++i)
      for (int j = 0; j < 120; ++j) {
        d[(280 + i) + static_cast<std::size_t>(280 + j) * 400] = r[i + static_cast<std::size_t>(j) * 120];
      }
    for (int i = 280; i < 400; ++i)
      for (int j = 0; j < 280; ++j) d[i + static_cast<std::size_t>(j) * 400] = d[j + static_cast<std::size_t>(i) * 400] = 0;
    for (int j = 0; j < 400; ++j) d[10 + static_cast<std::size_t>(j) * 400] = d[j + 10 * 400] = 0;
    cases.push_back({"sparse with a rank 40 block of 120 and an empty row", 400, std::move(d), 81});
  }
  for (const auto& c : cases) {
    const Upper m = from_dense(c.dense, c.n);
    const Factored col = factor_with(m, std::numeric_limits<i64>::max());
    const Factored sup = factor_with(m, 0, c.width);
    EXPECT_EQ(sup.rank, col.rank) << c.name;
    if (c.dependent >= 0) {
      EXPECT_EQ(col.rank, c.n - c.dependent) << c.name;
    }
    for (int j = 0; j < c.n; ++j)
      EXPECT_EQ(sup.diag[static_cast<std::size_t>(j)] == 0.0, col.diag[static_cast<std::size_t>(j)] == 0.0)
          << c.name << " dependent row at new position " << j + 1;
    expect_close(col.diag, sup.diag, "pivot", c.name);
    expect_close(col.lnz, sup.lnz, "factor value", c.name);
    expect_close(col.x, sup.x, "solution", c.name);
    expect_close(col.inv, sup.inv, "inverse element", c.name);
    expect_close(col.multi, sup.multi, "solution of three at once", c.name);
    EXPECT_EQ(sup.both.ia, col.both.ia) << c.name;
    EXPECT_EQ(sup.both.ja, col.both.ja) << c.name;
    expect_close(col.both.a, sup.both.a, "inverse element on both triangles", c.name);
    EXPECT_NEAR(sup.ldet, col.ldet, 1e-10 * std::max(1.0, std::fabs(col.ldet))) << c.name;
    if (std::isfinite(col.det) && col.det != 0.0) {
      EXPECT_NEAR(sup.det / col.det, 1.0, 1e-9) << c.name;
    } else {
      EXPECT_EQ(sup.det, col.det) << c.name;
    }
    if (c.dependent == 0) {
      // Nonsingular: the log-determinant is the dense one.
      EXPECT_NEAR(sup.ldet, dense_logdet(c.dense, c.n), 1e-9 * std::max(1.0, std::fabs(col.ldet))) << c.name;
    }
  }
  state().reset();
}

TEST(SupernodalPivot, AtAndJustBelowTheToleranceAsTheColumnKernel) {
  // Exact arithmetic throughout, so both kernels see the very same pivot.
  // "dense3": [[4, 2, 2], [2, a, 1], [2, 1, 5]] in one supernode; the
  // pivot of row 2 is a - 1, compared with a * tol (tol 0.5).
  // "split3": [[4, 0, 2], [0, 1, 1], [2, 1, a]], columns 2 and 3 one
  // supernode updated by column 1; the pivot of row 3 is a - 2.
  // "bound2": [[1, 0], [0, a]], a against the absolute diagonal bound.
  struct Case {
    const char* shape;
    double a, tol;
    int dependent;  // 1-based row, 0 for none
    double d;       // square root of the tested pivot when accepted
  };
  const double below2 = std::nextafter(2.0, 0.0), below4 = std::nextafter(4.0, 0.0);
  const Case cases[] = {
      {"dense3", 2.0, 0.5, 0, 1.0},
      {"dense3", below2, 0.5, 2, 0.0},
      {"split3", 4.0, 0.5, 0, std::sqrt(2.0)},
      {"split3", below4, 0.5, 3, 0.0},
      {"bound2", kDiagonalBound, 1e-8, 0, std::sqrt(kDiagonalBound)},
      {"bound2", std::nextafter(kDiagonalBound, 0.0), 1e-8, 2, 0.0},
  };
  for (const auto& c : cases) {
    const std::string shape = c.shape;
    std::vector<wint> xlnz, xnzsub, nzsub;
    std::vector<double> lnz, diag;
    int tested = 0;
    if (shape == "dense3") {
      xlnz = {1, 3, 4, 4};
      xnzsub = {1, 2, 3};
      nzsub = {2, 3};
      lnz = {2, 2, 1};
      diag = {4, c.a, 5};
      tested = 2;
    } else if (shape == "split3") {
      xlnz = {1, 2, 3, 3};
      xnzsub = {1, 2, 3};
      nzsub = {3, 3};
      lnz = {2, 1};
      diag = {4, 1, c.a};
      tested = 3;
    } else {
      xlnz = {1, 2, 2};
      xnzsub = {1, 2};
      nzsub = {2};
      lnz = {0};
      diag = {1, c.a};
      tested = 2;
    }
    const int n = static_cast<int>(diag.size());
    std::vector<double> lnz2 = lnz, diag2 = diag, temp(static_cast<std::size_t>(n));
    std::vector<wint> link(static_cast<std::size_t>(n)), first(static_cast<std::size_t>(n));
    int flag = 0;
    i64 rank_col = -1, rank_sup = -1;
    fgsfct(n, xlnz.data(), lnz.data(), xnzsub.data(), nzsub.data(), diag.data(), link.data(),
           first.data(), temp.data(), flag, c.tol, rank_col);
    fgsfct_super(n, xlnz.data(), lnz2.data(), xnzsub.data(), nzsub.data(), diag2.data(), c.tol,
                 rank_sup);
    const std::string label = shape + " a=" + std::to_string(c.a);
    EXPECT_EQ(rank_col, c.dependent ? n - 1 : n) << label;
    EXPECT_EQ(rank_sup, rank_col) << label;
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(diag[static_cast<std::size_t>(j)] == 0.0, j + 1 == c.dependent) << label << " row " << j + 1;
      EXPECT_EQ(diag2[static_cast<std::size_t>(j)], diag[static_cast<std::size_t>(j)]) << label << " row " << j + 1;
    }
    EXPECT_EQ(diag[static_cast<std::size_t>(tested - 1)], c.d) << label;
    EXPECT_EQ(lnz2, lnz) << label;
  }
}

TEST(SupernodalSingle, AgreesWithColumnKernelAndStopsAtTheSameColumn) {
  // Dense 4x4 in one supernode: [[4, 2, 2, 0], [2, 5, 1, 1], [2, 1, 6, 2],
  // [0, 1, 2, x]]; x = 7 is positive definite; x = 0.5 makes the fourth
  // pivot non-positive, so both stop there with the column left as loaded.
  for (const float x : {7.0f, 0.5f}) {
    std::vector<wint> xlnz{1, 4, 6, 7, 7}, xnzsub{1, 2, 3, 4}, nzsub{2, 3, 4};
    std::vector<float> lnz{2, 2, 0, 1, 1, 2}, diag{4, 5, 6, x};
    std::vector<float> lnz2 = lnz, diag2 = diag, temp(4);
    std::vector<wint> link(4), first(4);
    int flag = 0, flag2 = 0;
    gsfct(4, xlnz.data(), lnz.data(), xnzsub.data(), nzsub.data(), diag.data(), link.data(),
          first.data(), temp.data(), flag);
    gsfct_super(4, xlnz.data(), lnz2.data(), xnzsub.data(), nzsub.data(), diag2.data(), flag2);
    EXPECT_EQ(flag, x > 1.0f ? 0 : 1);
    EXPECT_EQ(flag2, flag);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(diag2[static_cast<std::size_t>(i)], diag[static_cast<std::size_t>(i)], 1e-6f) << x << " " << i;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(lnz2[static_cast<std::size_t>(i)], lnz[static_cast<std::size_t>(i)], 1e-6f) << x << " " << i;
    // L11 = 2, L21 = L31 = 1: the second pivot is 5 - 1 = 4.
    EXPECT_FLOAT_EQ(diag2[1], 2.0f);
  }
}

// Symbolic structure of a dense matrix of order n in its own order:
// column j holds rows j+1..n, all columns sharing one run of subscripts.
struct DenseStructure {
  std::vector<wint> xlnz, xnzsub, nzsub;
  explicit DenseStructure(int n) : xlnz(static_cast<std::size_t>(n) + 1), xnzsub(static_cast<std::size_t>(n)), nzsub(static_cast<std::size_t>(n) - 1) {
    xlnz[0] = 1;
    for (int j = 1; j <= n; ++j) xlnz[static_cast<std::size_t>(j)] = xlnz[static_cast<std::size_t>(j - 1)] + (n - j);
    for (int j = 1; j <= n; ++j) xnzsub[static_cast<std::size_t>(j - 1)] = j;
    for (int r = 2; r <= n; ++r) nzsub[static_cast<std::size_t>(r - 2)] = r;
  }
};

TEST(SupernodalSingle, WideSupernodeStopsAtTheSameColumnInEitherPanel) {
  // A dense matrix of order 300 in its own order: one supernode, factored
  // in two panels (192 + 108). A zero diagonal at row `stop` makes that
  // pivot negative after the earlier columns' updates; both kernels stop
  // there, with the same columns before it and the rest as loaded.
  const int n = 300;
  DenseStructure ds(n);
  auto& [xlnz, xnzsub, nzsub] = ds;
  const auto dense = random_spd(n, 1.0, 31);
  for (const int stop : {100, 250, 0}) {
    std::vector<float> lnz, diag;
    for (int j = 0; j < n; ++j) {
      diag.push_back(j + 1 == stop ? 0.0f : static_cast<float>(dense[j + static_cast<std::size_t>(j) * n]));
      for (int r = j + 1; r < n; ++r) lnz.push_back(static_cast<float>(dense[r + static_cast<std::size_t>(j) * n]));
    }
    const std::vector<float> loaded = lnz;
    std::vector<float> lnz2 = lnz, diag2 = diag, temp(n);
    std::vector<wint> link(n), first(n);
    int flag = 0, flag2 = 0;
    gsfct(n, xlnz.data(), lnz.data(), xnzsub.data(), nzsub.data(), diag.data(), link.data(), first.data(),
          temp.data(), flag);
    gsfct_super(n, xlnz.data(), lnz2.data(), xnzsub.data(), nzsub.data(), diag2.data(), flag2);
    EXPECT_EQ(flag, stop == 0 ? 0 : 1) << stop;
    EXPECT_EQ(flag2, flag) << stop;
    int bad = 0;
    for (std::size_t i = 0; i < diag.size() && bad < 5; ++i)
      if (!(std::fabs(diag2[i] - diag[i]) <= 1e-5f * std::fabs(diag[i]))) {
        ADD_FAILURE() << "stop " << stop << " pivot " << i + 1 << ": " << diag2[i] << " vs " << diag[i];
        ++bad;
      }
    for (std::size_t i = 0; i < lnz.size() && bad < 5; ++i)
      if (!(std::fabs(lnz2[i] - lnz[i]) <= 1e-5f * std::max(std::fabs(lnz[i]), 1e-3f))) {
        ADD_FAILURE() << "stop " << stop << " factor value " << i << ": " << lnz2[i] << " vs " << lnz[i];
        ++bad;
      }
    if (stop > 0) {
      // The column of the stop and every later one as loaded.
      EXPECT_EQ(diag2[static_cast<std::size_t>(stop - 1)], 0.0f);
      const std::size_t from = static_cast<std::size_t>(xlnz[static_cast<std::size_t>(stop - 1)] - 1);
      for (std::size_t i = from; i < lnz2.size(); i += 997) {
        EXPECT_EQ(lnz2[i], loaded[i]) << stop << " " << i;
        EXPECT_EQ(lnz[i], loaded[i]) << stop << " " << i;
      }
    }
  }
}

TEST(SupernodalWorking, OnePassEqualsLoadFactorConvertBitForBit) {
  // Dense matrices of order 300 in their own order (one supernode wider
  // than a panel), given by upper columns with one element stored twice:
  // loading, factoring and converting in one pass must give the very bits
  // of loadu, fgsfct_super and merlin one after the other, dependent rows
  // included.
  const int n = 300;
  DenseStructure ds(n);
  auto& [xlnz, xnzsub, nzsub] = ds;
  const std::pair<std::vector<double>, i64> cases[] = {{random_spd(n, 1.0, 41), n}, {rank_deficient(n, 200, 42), 200}};
  for (const auto& [dense, rank] : cases) {
    std::vector<wint> iu{1}, ju;
    std::vector<double> au, diag;
    for (int j = 0; j < n; ++j) {
      diag.push_back(dense[j + static_cast<std::size_t>(j) * n]);
      for (int r = j + 1; r < n; ++r) {
        ju.push_back(r + 1);
        au.push_back(dense[r + static_cast<std::size_t>(j) * n]);
      }
      if (j == 5) {  // row 9 of column 6 again: the later value counts
        ju.push_back(9);
        au.push_back(dense[8 + 5 * static_cast<std::size_t>(n)]);
        ju[static_cast<std::size_t>(iu.back() - 1 + 2)] = 9;
        au[static_cast<std::size_t>(iu.back() - 1 + 2)] = 1e6;
      }
      iu.push_back(static_cast<wint>(ju.size() + 1));
    }
    std::vector<double> lnz(static_cast<std::size_t>(xlnz[n] - 1)), d1 = diag, work(n);
    loadu(n, iu.data(), ju.data(), au.data(), xlnz.data(), nzsub.data(), xnzsub.data(), lnz.data(), work.data());
    i64 rank1 = 0, rank2 = 0;
    fgsfct_super(n, xlnz.data(), lnz.data(), xnzsub.data(), nzsub.data(), d1.data(), 1e-8, rank1);
    merlin(n, xlnz.data(), lnz.data(), d1.data(), 1e-8);
    std::vector<double> lnz2(lnz.size(), -7.0), d2 = diag;
    fgsfct_super_working(n, iu.data(), ju.data(), au.data(), xlnz.data(), lnz2.data(), xnzsub.data(),
                         nzsub.data(), d2.data(), 1e-8, rank2);
    EXPECT_EQ(rank1, rank);
    EXPECT_EQ(rank2, rank);
    EXPECT_EQ(std::memcmp(d1.data(), d2.data(), d1.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(lnz.data(), lnz2.data(), lnz.size() * sizeof(double)), 0);
  }
}

TEST_F(Fresh, InverseOntoUpperPatternAsRegroupingByOwnerAndBack) {
  // Option 61 fetches the values of an upper-stored pattern in place; the
  // result must be that of the regrouping by owner (pperm with the inverse
  // permutation), the fetch per owner, and the regrouping back, element
  // for element and in the same order within each row.
  const std::vector<std::vector<double>> mats = {random_spd(150, 0.05, 21), pedigree_inverse(400, 22)};
  for (std::size_t t = 0; t < mats.size(); ++t) {
    state().reset();
    const i64 n = t == 0 ? 150 : 400;
    Driver d;
    d.m = from_dense(mats[t], n);
    const Upper given = d.m;
    d.factor();
    ASSERT_EQ(d.run(61), 0);
    // The inverse on the factor's pattern, left in the work array.
    const i64 nsub = state().stats.nsub;
    const i64 P = 2 * ((4 * n + 3 + nsub) / 2) + 1;
    const i64 L = 2 * ((P + 2 * n) / 2) + 1;
    wint* iw = d.iw();
    IA perm(iw), invp(iw + n), xlnz(iw + 2 * n), xnzsub(iw + 3 * n + 1), nzsub(iw + 4 * n + 2);
    DA zdiag(reinterpret_cast<double*>(iw + (P - 1))), z(reinterpret_cast<double*>(iw + (L - 1)));
    Upper ref = given;
    const i64 nze = ref.ia[static_cast<std::size_t>(n)] - 1;
    std::vector<wint> counts(static_cast<std::size_t>(n)), dest(static_cast<std::size_t>(nze));
    std::vector<double> acc(static_cast<std::size_t>(n), 0.0);
    pperm(n, invp, ref.ia.data(), ref.ja.data(), ref.a.data(), counts.data(), dest.data());
    bool moved = false;
    for (i64 k = 1; k <= n; ++k) {
      const wint jn = invp(k);
      for (i64 p = xlnz(jn), s = xnzsub(jn); p < xlnz(jn + 1); ++p, ++s)
        acc[static_cast<std::size_t>(perm(nzsub(s)) - 1)] = z(p);
      acc[static_cast<std::size_t>(k - 1)] = zdiag(jn);
      for (i64 p = ref.ia[static_cast<std::size_t>(k - 1)]; p < ref.ia[static_cast<std::size_t>(k)]; ++p)
        ref.a[static_cast<std::size_t>(p - 1)] = acc[static_cast<std::size_t>(ref.ja[static_cast<std::size_t>(p - 1)] - 1)];
    }
    regroup_by_number(n, ref.ia.data(), ref.ja.data(), ref.a.data(), counts.data(), dest.data());
    for (std::size_t p = 0; p < given.ja.size(); ++p) moved = moved || ref.ja[p] != given.ja[p];
    EXPECT_TRUE(moved) << "the case must reorder some row";
    EXPECT_EQ(d.m.ia, ref.ia) << t;
    EXPECT_EQ(d.m.ja, ref.ja) << t;
    EXPECT_EQ(d.m.a, ref.a) << t;
  }
}
