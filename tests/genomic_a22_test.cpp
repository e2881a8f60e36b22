// Pedigree relationships of the genomic part: A22 by its four methods,
// inbreeding by recursion and by Meuwissen and Luo, Colleau's product, the
// extraction of the genotyped animals' ancestors, the whole relationship
// matrix and the matrix statistics. Expected values are worked by hand on
// a six-animal pedigree or come from the tabular method of the test support
// (an independent construction of the whole matrix A).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "genomic/genomic.h"
#include "genomic/genomic_relationship.h"
#include "genomic/genomic_steps.h"
#include "pedigree_reference.h"

namespace {

using genomic::State;
using testsupport::capture_stdout;
using testsupport::run_capture;

// Fills the state with a pedigree of (sire, dam) pairs of animals 1..n and
// the genotyped animals in row order (ped column 4 their row).
void load(const std::vector<std::pair<int, int>>& par, const std::vector<int>& genotyped) {
  State& s = genomic::state();
  s.reset();
  const int n = static_cast<int>(par.size());
  s.ped.resize(n, 4, 0);
  for (int a = 1; a <= n; ++a) {
    s.ped(a, 1) = a;
    s.ped(a, 2) = par[static_cast<std::size_t>(a - 1)].first;
    s.ped(a, 3) = par[static_cast<std::size_t>(a - 1)].second;
  }
  s.ngen = static_cast<int>(genotyped.size());
  s.genid.resize(s.ngen);
  for (int i = 1; i <= s.ngen; ++i) {
    s.genid(i) = genotyped[static_cast<std::size_t>(i - 1)];
    s.ped(s.genid(i), 4) = i;
  }
  s.f.assign(static_cast<std::size_t>(n) + 1, 0.0);
}

// The six-animal pedigree: 3 and 4 full sibs of founders 1 and 2, 5 their
// inbred offspring, 6 a half sib of 3 and 4 by sire 1.
const std::vector<std::pair<int, int>> kSix = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {1, 0}};
// A among 3, 4, 5, 6 by hand: A(3,4) = 1/2, A(3,5) = (1 + 1/2) / 2,
// A(5,5) = 1 + A(3,4) / 2, A(3,6) = A(1,3) / 2 = 1/4, A(5,6) = (1/4 + 1/4) / 2.
const double kA22[4][4] = {{1, .5, .75, .25}, {.5, 1, .75, .25}, {.75, .75, 1.25, .25}, {.25, .25, .25, 1}};

void expect_a22(const sparsem::densem& a, const double want[4][4], const std::string& what) {
  ASSERT_EQ(a.x.rows(), 4) << what;
  ASSERT_EQ(a.x.cols(), 4) << what;
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) EXPECT_DOUBLE_EQ(a.x(i, j), want[i - 1][j - 1]) << what << " " << i << "," << j;
}

TEST(GenomicA22, SixAnimalsByEveryMethod) {
  for (int method = 1; method <= 4; ++method) {
    load(kSix, {3, 4, 5, 6});
    State& s = genomic::state();
    s.opa22.which = method;
    const Mat<int> ped = s.ped;
    auto r = run_capture([&] { genomic::createa22(method); });
    ASSERT_FALSE(r.stopped) << method << r.message;
    expect_a22(s.a22, kA22, "method " + std::to_string(method));
    // The pedigree keeps its sires and dams, and f is left all 0.
    EXPECT_TRUE(s.ped.std() == ped.std()) << method;
    EXPECT_EQ(s.f, std::vector<double>(7, 0.0)) << method;
  }
  genomic::state().reset();
}

TEST(GenomicA22, OtherMethodNumbersBuildNothing) {
  load(kSix, {3, 4, 5, 6});
  for (int method : {0, 5}) {
    genomic::createa22(method);
    EXPECT_EQ(genomic::state().a22.n, 0);
  }
  genomic::state().reset();
}

// The lines each method prints around the product, with msg 0.
TEST(GenomicA22, ReportLines) {
  load(kSix, {3, 4, 5, 6});
  std::string out = capture_stdout([] { genomic::createa22(2); });
  EXPECT_NE(out.find("** Setting MSG - old msg: 0 new msg: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("   Calculating A22 Matrix by Colleau ...elapsed time"), std::string::npos) << out;
  EXPECT_EQ(out.find(" at"), std::string::npos) << "no progress lines for 4 animals\n" << out;
  out = capture_stdout([] { genomic::createa22(3); });
  EXPECT_EQ(out.find("    Extracting subset of: 6 pedigrees from: 6 ...elapsed time: "), 0u) << out;
  out = capture_stdout([] { genomic::createa22(4); });
  EXPECT_EQ(out.find("    Extracting subset of: 6 pedigrees from: 6 elapsed time: "), 0u) << out;
  out = capture_stdout([] { genomic::createa22(1); });
  EXPECT_NE(out.find("   Calculating A22 recursive Matrix...elapsed time"), std::string::npos) << out;
  genomic::state().reset();
}

TEST(GenomicStatmat, SixAnimalA22Block) {
  load(kSix, {3, 4, 5, 6});
  capture_stdout([] { genomic::createa22(3); });
  State& s = genomic::state();
  // The mean 1.0625 is an exact tie at 3 decimals, written as the layout
  // module rounds ties (to even).
  // Diagonal 1, 1, 1.25, 1: mean 1.0625, variance (3 * 0.0625^2 +
  // 0.1875^2) / 3 = 0.015625. Off-diagonal, each of the six pairs twice:
  // mean 5.5 / 12 = 0.458333, variance 0.604167 / 11 = 0.054924.
  const std::string out = capture_stdout([&] { genomic::statmat(s.a22, s.opa22); });
  EXPECT_EQ(out,
            "\n"
            " Statistic of Rel. Matrix A22\n"
            "                            N      Mean       Min       Max       Var\n"
            "     Diagonal               4     1.062     1.000     1.250     0.016\n"
            "     Off-diagonal          12     0.458     0.250     0.750     0.055\n"
            "\n");
  s.reset();
}

TEST(GenomicStatmat, SmallMatrices) {
  struct Case {
    std::vector<std::vector<double>> rows;
    std::string diagonal, off;
  };
  const std::vector<Case> cases = {
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       "     Diagonal               3     1.000     1.000     1.000     0.000",
       "     Off-diagonal           6     0.000     0.000     0.000     0.000"},
      {{{1, .5}, {.5, 3}},
       "     Diagonal               2     2.000     1.000     3.000     2.000",
       "     Off-diagonal           2     0.500     0.500     0.500     0.000"},
      {{{1, -2}, {-2, 1}},
       "     Diagonal               2     1.000     1.000     1.000     0.000",
       "     Off-diagonal           2    -2.000    -2.000    -2.000     0.000"},
      // Too wide for 10 columns with 3 decimals.
      {{{123456789, 0}, {0, 1}},
       "     Diagonal               2**********     1.000********************",
       "     Off-diagonal           2     0.000     0.000     0.000     0.000"},
      // Order 1: no off-diagonal elements, no variance.
      {{{2}},
       "     Diagonal               1     2.000     2.000     2.000     0.000",
       "     Off-diagonal           0     0.000     0.000     0.000     0.000"},
  };
  genomic::matrix_option op{"X", "densem", "Some Matrix  ", 0};
  for (const Case& c : cases) {
    sparsem::densem a;
    const auto n = static_cast<i64>(c.rows.size());
    sparsem::zero_densem(a, n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) a.x(i, j) = c.rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    const std::string out = capture_stdout([&] { genomic::statmat(a, op); });
    EXPECT_EQ(out, "\n Statistic of Some Matrix\n"
                   "                            N      Mean       Min       Max       Var\n" +
                       c.diagonal + "\n" + c.off + "\n\n");
  }
}

// ---------------------------------------------------------------- random pedigrees

struct RandomPedigree {
  testsupport::ParentList list;          // parents first, -1 unknown (for the reference)
  std::vector<std::pair<int, int>> par;  // animals 1..n, 0 unknown
};

// Generations of 500 animals; each parent, when known, comes from one of
// the two generations before, so that relatives mate and many animals are
// inbred. A known sire and dam may be the same animal (selfing).
RandomPedigree random_pedigree(int n, unsigned seed) {
  std::mt19937 rng(seed);
  RandomPedigree p;
  const int gen = 500;
  for (int a = 0; a < n; ++a) {
    const int g = a / gen;
    auto parent = [&]() {
      if (g == 0 || rng() % 10 == 0) return -1;
      const int lo = std::max(0, (g - 2) * gen), hi = g * gen - 1;
      return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    int s = parent(), d = parent();
    if (s >= 0 && rng() % 200 == 0) d = s;
    p.list.emplace_back(s, d);
    p.par.emplace_back(s + 1, d + 1);
  }
  return p;
}

// Methods 1 to 4 against the tabular method on 5000 animals, then the same
// pedigree listed in a random order (progeny before parents), where only
// the parents-first extraction applies.
TEST(GenomicA22, RandomPedigreesAllMethodsEqualTheTabularMethod) {
  const int n = 5000;
  const RandomPedigree p = random_pedigree(n, 7u);
  const std::vector<double> A = testsupport::tabular_matrix(p.list);
  std::mt19937 rng(11u);
  std::vector<int> genotyped;
  // Late animals and some of their ancestors, in no particular order.
  for (int k = 0; k < 30; ++k) genotyped.push_back(n - 1500 + static_cast<int>(rng() % 1500u) + 1);
  for (int k = 0; k < 10; ++k) genotyped.push_back(500 + static_cast<int>(rng() % 3000u) + 1);
  std::sort(genotyped.begin(), genotyped.end());
  genotyped.erase(std::unique(genotyped.begin(), genotyped.end()), genotyped.end());
  std::shuffle(genotyped.begin(), genotyped.end(), rng);
  const int m = static_cast<int>(genotyped.size());
  auto want = [&](int i, int j) {
    return A[static_cast<std::size_t>(genotyped[static_cast<std::size_t>(i - 1)] - 1) * n +
             static_cast<std::size_t>(genotyped[static_cast<std::size_t>(j - 1)] - 1)];
  };
  for (int method = 1; method <= 4; ++method) {
    load(p.par, genotyped);
    auto r = run_capture([&] { genomic::createa22(method); });
    ASSERT_FALSE(r.stopped) << r.message;
    const sparsem::densem& a22 = genomic::state().a22;
    double worst = 0;
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j) worst = std::max(worst, std::abs(a22.x(i, j) - want(i, j)));
    EXPECT_LT(worst, 1e-12) << "method " << method;
  }

  // The same animals under new numbers in a random order.
  std::vector<int> number(static_cast<std::size_t>(n) + 1, 0);  // old -> new
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), rng);
  for (int k = 0; k < n; ++k) number[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = k + 1;
  std::vector<std::pair<int, int>> shuffled(static_cast<std::size_t>(n));
  for (int a = 1; a <= n; ++a) {
    auto [s, d] = p.par[static_cast<std::size_t>(a - 1)];
    shuffled[static_cast<std::size_t>(number[static_cast<std::size_t>(a)] - 1)] = {
        number[static_cast<std::size_t>(s)], number[static_cast<std::size_t>(d)]};
  }
  std::vector<int> renumbered;
  for (int a : genotyped) renumbered.push_back(number[static_cast<std::size_t>(a)]);
  load(shuffled, renumbered);
  auto r = run_capture([] { genomic::createa22(4); });
  ASSERT_FALSE(r.stopped) << r.message;
  double worst = 0;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) worst = std::max(worst, std::abs(genomic::state().a22.x(i, j) - want(i, j)));
  EXPECT_LT(worst, 1e-12);
  // The extraction in pedigree order and the whole-pedigree methods refuse
  // such an order instead of giving wrong values.
  for (int method = 1; method <= 3; ++method) {
    load(shuffled, renumbered);
    r = run_capture([&] { genomic::createa22(method); });
    EXPECT_TRUE(r.stopped) << method;
    if (method == 3) EXPECT_NE(r.message.find("error parent not renumber"), std::string::npos) << r.message;
    else EXPECT_NE(r.message.find("parents first"), std::string::npos) << r.message;
  }
  genomic::state().reset();
}

TEST(GenomicInbreeding, RecursionAndMeuwissenLuoEqualTheTabularMethod) {
  const RandomPedigree p = random_pedigree(3000, 5u);
  const std::vector<double> want = testsupport::tabular(p.list);
  load(p.par, {});
  State& s = genomic::state();
  Vec<int> sv(3000), dv(3000);
  for (int a = 1; a <= 3000; ++a) {
    sv(a) = p.par[static_cast<std::size_t>(a - 1)].first;
    dv(a) = p.par[static_cast<std::size_t>(a - 1)].second;
  }
  s.msg = 1;
  const std::string out = capture_stdout([&] { genomic::meuw(sv, dv); });
  ASSERT_EQ(s.f.size(), 3001u);
  int inbred = 0;
  for (int a = 1; a <= 3000; ++a) {
    EXPECT_NEAR(s.f[static_cast<std::size_t>(a)], want[static_cast<std::size_t>(a - 1)], 1e-12) << a;
    inbred += want[static_cast<std::size_t>(a - 1)] > 0;
    // The larger parent number comes first afterwards.
    auto [sa, da] = p.par[static_cast<std::size_t>(a - 1)];
    EXPECT_EQ(sv(a), std::max(sa, da));
    EXPECT_EQ(dv(a), std::min(sa, da));
  }
  EXPECT_GT(inbred, 30);
  EXPECT_NE(out.find(" at   10% -        300 animals"), std::string::npos) << out.substr(0, 400);
  EXPECT_NE(out.find("   Calculating Inbreeding by M&L, elapsed time"), std::string::npos);

  s.msg = 0;
  const std::string rec = capture_stdout([] { genomic::inbreeding(); });
  for (int a = 1; a <= 3000; ++a)
    EXPECT_NEAR(s.f[static_cast<std::size_t>(a)], want[static_cast<std::size_t>(a - 1)], 1e-12) << a;
  EXPECT_NE(rec.find(" about  100% -       3000 animals"), std::string::npos);
  EXPECT_NE(rec.find("   Mean inbreeding: "), std::string::npos);
  s.reset();
}

TEST(GenomicInbreeding, HandWorkedCoefficients) {
  // 7 = 5 x 5 (selfing): f = (1 + f5) / 2 = 0.625 with f5 = 1/4; 8 by sire 3
  // and dam 5 has f = A(3,5) / 2 = 0.375.
  std::vector<std::pair<int, int>> par = kSix;
  par.push_back({5, 5});
  par.push_back({3, 5});
  load(par, {});
  State& s = genomic::state();
  genomic::setup_f();
  EXPECT_EQ(s.f[0], 0.0);
  EXPECT_EQ(s.f[1], -1.0);
  EXPECT_EQ(genomic::cffa(3, 0), 0.0);
  EXPECT_EQ(genomic::cffa(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(genomic::cffa(5, 5), 1.25);
  EXPECT_DOUBLE_EQ(s.f[5], 0.25);
  EXPECT_DOUBLE_EQ(genomic::cffa(6, 5), 0.25);
  EXPECT_DOUBLE_EQ(genomic::getinb(7), 0.625);
  EXPECT_EQ(s.f[7], -1.0);  // not stored
  EXPECT_DOUBLE_EQ(genomic::getinb(8), 0.375);
  EXPECT_EQ(genomic::getinb(6), 0.0);

  Vec<int> sv(8), dv(8);
  for (int a = 1; a <= 8; ++a) {
    sv(a) = par[static_cast<std::size_t>(a - 1)].first;
    dv(a) = par[static_cast<std::size_t>(a - 1)].second;
  }
  genomic::meuw(sv, dv);
  const std::vector<double> f = {0, 0, 0, 0, 0, 0.25, 0, 0.625, 0.375};
  for (int a = 0; a <= 8; ++a) EXPECT_DOUBLE_EQ(s.f[static_cast<std::size_t>(a)], f[static_cast<std::size_t>(a)]) << a;
  EXPECT_EQ(sv(8), 5);
  EXPECT_EQ(dv(8), 3);

  s.f.clear();
  auto r = run_capture([] { genomic::cffa(1, 2); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " CFFA: not allocated f\n");
  s.reset();
}

// The recursion of the relationship coefficient goes as deep as the line
// of ancestors is long: a line of 200,000 generations, each animal by the
// one before it out of the founder 1 (a backcross to the same dam at every
// generation), would overflow the program's stack. r(k, 1) = (r(k-1, 1) +
// 1) / 2 from r(2, 1) = 0 (2 a founder) is 1 - 2^-(k-2), which doubles hold
// exactly up to k = 55 and round to 1 beyond; f(k) = r(k-1, 1) / 2, and
// r(k, k-1) = (1 + f(k-1) + r(k-1, 1)) / 2 is 1.25 for a deep k.
TEST(GenomicInbreeding, DeepLineOfAncestors) {
  const int n = 200000;
  std::vector<std::pair<int, int>> par = {{0, 0}, {0, 0}};
  for (int k = 3; k <= n; ++k) par.push_back({k - 1, 1});
  load(par, {});
  State& s = genomic::state();
  genomic::setup_f();
  EXPECT_EQ(genomic::cffa(40, 1), 1 - std::ldexp(1.0, -38));
  EXPECT_EQ(genomic::cffa(55, 1), 1 - std::ldexp(1.0, -53));
  EXPECT_EQ(genomic::cffa(n, 1), 1.0);
  EXPECT_EQ(genomic::cffa(n, n - 1), 1.25);
  EXPECT_EQ(s.f[static_cast<std::size_t>(n - 1)], 0.5);
  EXPECT_EQ(genomic::cffa(1, n), 1.0);  // either order
  s.reset();
}

// ---------------------------------------------------------------- indirect product

TEST(GenomicNrmTimes, UnitVectorsOffsetsAndBlocks) {
  std::vector<std::pair<int, int>> par = kSix;
  load(par, {});
  State& s = genomic::state();
  genomic::setup_f(0.0);
  s.f[5] = 0.25;
  // Column 5 of A: A(1,5) = 1/2, A(2,5) = 1/2, A(3,5) = A(4,5) = 3/4,
  // A(5,5) = 5/4, A(6,5) = 1/4.
  const std::vector<double> col5 = {.5, .5, .75, .75, 1.25, .25};
  Vec<double> x(8, 0.0), y(8, -9.0);
  x(5) = 1;
  genomic::nrm_times_w8(y, x, 1, Vec<int>{0}, 1, 1);
  for (int a = 1; a <= 6; ++a) EXPECT_DOUBLE_EQ(y(a), col5[static_cast<std::size_t>(a - 1)]) << a;
  EXPECT_EQ(y(7), -9.0);
  // Offset 2: the same values two animals further on; what lies before
  // them keeps its value.
  x.fill(0);
  x(7) = 1;
  y.fill(-9.0);
  genomic::nrm_times_w8(y, x, 2, Vec<int>{0, 2}, 1, 1, 3);
  EXPECT_EQ(s.msg, 3);
  EXPECT_EQ(y(1), -9.0);
  EXPECT_EQ(y(2), -9.0);
  for (int a = 1; a <= 6; ++a) EXPECT_DOUBLE_EQ(y(a + 2), col5[static_cast<std::size_t>(a - 1)]) << a;

  // Three vectors side by side give bit for bit what each gives alone.
  Vec<double> x3(18), y3(18);
  std::mt19937 rng(3u);
  for (double& v : x3) v = static_cast<double>(rng() % 1000u) / 7.0;
  genomic::nrm_times_w8(y3, x3, 1, Vec<int>{0}, 1, 3);
  for (int v = 1; v <= 3; ++v) {
    Vec<double> x1(6), y1(6);
    for (int a = 1; a <= 6; ++a) x1(a) = x3(3 * (a - 1) + v);
    genomic::nrm_times_w8(y1, x1, 1, Vec<int>{0}, 1, 1);
    for (int a = 1; a <= 6; ++a) EXPECT_EQ(y1(a), y3(3 * (a - 1) + v));
  }

  // Wrong sizes of f and f not set up.
  s.f.resize(5);
  auto r = run_capture([&] { genomic::nrm_times_w8(y, x, 1, Vec<int>{0}, 1, 1); });
  EXPECT_EQ(r.message, " NRM_times_w8: size of F not match pedigree 5 6\n");
  s.f.clear();
  r = run_capture([&] { genomic::nrm_times_w8(y, x, 1, Vec<int>{0}, 1, 1); });
  EXPECT_EQ(r.message, " NRM_times_w8: not allocated f\n");
  s.reset();
}

// ---------------------------------------------------------------- extraction

TEST(GenomicExtraction, CalfBeforeItsSire) {
  // Animal 1 is by sire 3, itself by sire 2; 4 is unrelated; 1 is genotyped.
  load({{3, 0}, {0, 0}, {2, 0}, {0, 0}}, {1});
  genomic::reduced_pedigree rec;
  auto r = run_capture([&] { genomic::extped(rec); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message.find(" error parent not renumber"), 0u) << r.message;
  genomic::reduced_pedigree rec2;
  r = run_capture([&] { genomic::extped2(rec2); });
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(rec2.n, 3);
  EXPECT_EQ(rec2.oldid, (Vec<int>{2, 3, 1}));
  EXPECT_EQ(rec2.ped.std(), (matrix_storage::storage<int>{1, 2, 3, 0, 1, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rec2.genid, (Vec<int>{3}));
  EXPECT_EQ(rec2.f.size(), 4u);
  genomic::state().reset();
}

TEST(GenomicExtraction, AncestorsCountedOnce) {
  // Genotyped 5 and its parent 3: the reduced pedigree holds 1, 2, 3, 4, 5.
  load(kSix, {5, 3});
  genomic::reduced_pedigree rec;
  const std::string out = capture_stdout([&] { genomic::extped(rec); });
  EXPECT_EQ(out.find("    Extracting subset of: 5 pedigrees from: 6"), 0u) << out;
  EXPECT_EQ(rec.n, 5);
  EXPECT_EQ(rec.oldid, (Vec<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rec.genid, (Vec<int>{5, 3}));
  genomic::state().reset();
}

// A loop among the ancestors of a genotyped animal: 2 by 4, 4 by 3, 3 by 2.
// Both extractions stop with the animal, its pedigree row and the loop
// message, then the loop itself: 2 is the sire of 3, 3 of 4, 4 of 2 (5 =
// 2 x 3 below it is not named). Without original identifiers the animals
// are named by their numbers. A descendant of a loop, first in number, is
// told as such, and the loop (3 <-> 4) by the identifiers read; a loop of
// 200000 animals needs no deep recursion.
TEST(GenomicExtraction, PedigreeLoopStops) {
  const std::vector<std::pair<int, int>> loop = {{0, 0}, {4, 1}, {2, 1}, {3, 1}, {2, 3}, {0, 0}};
  for (int method : {3, 4}) {
    load(loop, {6, 5});
    auto r = run_capture([&] { genomic::createa22(method); });
    EXPECT_TRUE(r.stopped);
    // Free-format items: a blank before every number.
    EXPECT_EQ(r.message,
              "  2 2 4 1 0 Animal not renumber, possible loop,Check pedigree!!\n"
              " Animal 2 is in a pedigree loop, an animal that is its own ancestor:\n"
              " pedigree loop of 3 animals, each a parent of the next: 2 -> 3 -> 4 -> 2\n")
        << method;
  }
  for (int method : {3, 4}) {
    load({{3, 0}, {0, 0}, {4, 2}, {3, 0}}, {1});
    State& s = genomic::state();
    s.origid = Vec<std::string>{"ANIM1", "ANIM2", "ANIM3", "ANIM4"};
    for (std::string& id : s.origid) id.resize(25, ' ');
    auto r = run_capture([&] { genomic::createa22(method); });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.message,
              "  1 1 3 0 1 Animal not renumber, possible loop,Check pedigree!!\n"
              " Animal ANIM1 (1) descends from a pedigree loop, an animal that is its own ancestor (original "
              "identifier and number):\n"
              " pedigree loop of 2 animals, each a parent of the next: ANIM3 (3) -> ANIM4 (4) -> ANIM3 (3)\n")
        << method;
  }
  const int n = 200000;
  std::vector<std::pair<int, int>> ring(static_cast<std::size_t>(n));
  for (int a = 1; a <= n; ++a) ring[static_cast<std::size_t>(a - 1)] = {a == n ? 1 : a + 1, 0};
  for (int method : {3, 4}) {
    load(ring, {n});
    auto r = run_capture([&] { genomic::createa22(method); });
    EXPECT_TRUE(r.stopped);
    EXPECT_NE(r.message.find("Animal not renumber, possible loop,Check pedigree!!"), std::string::npos);
  }
  genomic::state().reset();
}

// ---------------------------------------------------------------- whole matrix

TEST(GenomicNrm, ThreeBuildersEqualTheTabularReference) {
  const RandomPedigree p = random_pedigree(1200, 9u);
  const std::vector<double> want = testsupport::tabular_matrix(p.list);
  load(p.par, {});
  sparsem::densem a2, ad;
  sparsem::sparse_hashm ah;
  std::string out = capture_stdout([&] { genomic::nrm2(a2); });
  EXPECT_NE(out.find(" at   10% -        120 animals"), std::string::npos);
  capture_stdout([&] { genomic::nrm_densem(ad); });
  capture_stdout([&] { genomic::nrm_sparse_hashm(ah); });
  EXPECT_EQ(ah.storage, 'f');
  double worst = 0;
  for (int i = 1; i <= 1200; ++i)
    for (int j = 1; j <= 1200; ++j) {
      const double w = want[static_cast<std::size_t>(i - 1) * 1200 + static_cast<std::size_t>(j - 1)];
      worst = std::max({worst, std::abs(a2.x(i, j) - w), std::abs(ad.x(i, j) - w),
                        std::abs(sparsem::get_sparse_hashm(i, j, ah) - w)});
    }
  EXPECT_LT(worst, 1e-12);
  auto r = run_capture([&] { genomic::nrm_sparse_hashm(ah, "u"); });
  EXPECT_EQ(r.message, " NRM_SPARSE_HASHM: not yet implemented upper storage\n");
  genomic::state().reset();
}

TEST(GenomicNrm, TwoFoundersAndTheirOffspring) {
  load({{0, 0}, {0, 0}, {1, 2}}, {});
  sparsem::densem a;
  const std::string out = capture_stdout([&] { genomic::nrm_densem(a); });
  EXPECT_EQ(out.find(" " + std::string("   Calculating A Matrix...\n")), 0u) << out;
  const matrix_storage::storage<double> want = {1, 0, .5, 0, 1, .5, .5, .5, 1};
  EXPECT_EQ(a.x.std(), want);
  genomic::state().reset();
}

}  // namespace
