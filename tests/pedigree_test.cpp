// Tests of the pedigree module: parents-first numbering (hand-worked
// orders, loops, the walk restricted to some animals, and the order property
// on random pedigrees checked against an independent search for the animals
// that reach a cycle), the loops themselves (hand-worked, and on random
// pedigrees against the same search), the method of Meuwissen and Luo (hand-worked
// coefficients, the tabular method and the published walk one animal at a
// time), the A-inverse by Henderson's rules (line by line, and from a
// pedigree file against whole matrices worked by hand for each random type,
// with the stops on bad lines), and the coefficients of the
// parental-dominance inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "dense_reference.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame_state.h"
#include "pedigree/pedigree.h"
#include "pedigree_reference.h"
#include "sparse/sparsem.h"

namespace {

using testsupport::capture_stdout;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// Parents of animals 1..n as arrays 0..n from (sire, dam) pairs of animals 1..n.
struct Arrays {
  std::vector<int> sire{0}, dam{0};
};
Arrays arrays(const std::vector<std::pair<int, int>>& p) {
  Arrays a;
  for (auto [s, d] : p) {
    a.sire.push_back(s);
    a.dam.push_back(d);
  }
  return a;
}

// Animals (1..n) whose ancestry reaches a cycle, found without any walk
// order: an animal is sound once all its known parents are sound; repeated
// until nothing changes, what is left is in or below a loop.
std::vector<char> reaches_cycle(const Arrays& a) {
  const std::size_t n = a.sire.size() - 1;
  std::vector<char> sound(n + 1, 0);
  sound[0] = 1;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 1; i <= n; ++i)
      if (!sound[i] && sound[static_cast<std::size_t>(a.sire[i])] && sound[static_cast<std::size_t>(a.dam[i])]) {
        sound[i] = 1;
        changed = true;
      }
  }
  std::vector<char> bad(n + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) bad[i] = !sound[i];
  return bad;
}

// A random pedigree of n animals built in birth order (the first 100
// founders, each later parent known 9 times in 10 and older than its
// progeny), then numbered at random: label[i] is the number of the i-th
// animal born.
Arrays random_pedigree(int n, std::mt19937& rng, std::vector<int>& label) {
  label.assign(static_cast<std::size_t>(n) + 1, 0);
  std::iota(label.begin(), label.end(), 0);
  std::shuffle(label.begin() + 1, label.end(), rng);
  Arrays a;
  a.sire.assign(static_cast<std::size_t>(n) + 1, 0);
  a.dam.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 101; i <= n; ++i) {
    a.sire[static_cast<std::size_t>(label[i])] = rng() % 10 ? label[1 + rng() % static_cast<unsigned>(i - 1)] : 0;
    a.dam[static_cast<std::size_t>(label[i])] = rng() % 10 ? label[1 + rng() % static_cast<unsigned>(i - 1)] : 0;
  }
  return a;
}

// The oldest ancestor of x along one parent line (the animal where the line
// ends, or where it comes back on itself).
int top_of_line(const std::vector<int>& parent, int x) {
  int top = x;
  std::vector<char> seen(parent.size(), 0);
  while (parent[static_cast<std::size_t>(top)] != 0 && !seen[static_cast<std::size_t>(top)]) {
    seen[static_cast<std::size_t>(top)] = 1;
    top = parent[static_cast<std::size_t>(top)];
  }
  return top;
}

// ---------------------------------------------------------------- parents-first numbering

struct OrderCase {
  std::string what;
  std::vector<std::pair<int, int>> parents;  // animals 1..n
  std::vector<char> roots;                   // empty: all animals
  std::vector<int> want;                     // positions of animals 1..n
};

TEST(PedigreeOrder, HandWorkedOrders) {
  const int u = pedigree::unnumbered;
  const std::vector<OrderCase> cases = {
      // 1 = 3 x 2, 3 = 4 x 5, 2 = 4 x ?: the sire's line of 1 first (4, 5,
      // 3), then its dam's (2), then 1.
      {"youngest first", {{3, 2}, {4, 0}, {4, 5}, {0, 0}, {0, 0}}, {}, {5, 4, 3, 1, 2}},
      {"already parents first", {{0, 0}, {0, 0}, {1, 2}, {3, 2}}, {}, {1, 2, 3, 4}},
      // 1 -> 2 -> 3 -> 1 through sires; 4 has 3 as dam; 5 and its progeny 6
      // are outside the loop.
      {"loop and its descendants", {{2, 0}, {3, 0}, {1, 0}, {5, 3}, {0, 0}, {5, 5}}, {}, {u, u, u, u, 1, 2}},
      {"own parent", {{1, 0}, {0, 0}, {2, 1}}, {}, {u, 1, u}},
      // Only 5 and its ancestors: 5 = 3 x 4, 3 = 1 x ?; 2 is left out.
      {"roots", {{0, 0}, {0, 0}, {1, 0}, {0, 0}, {3, 4}}, {0, 0, 0, 0, 0, 1}, {1, u, 2, 3, 4}},
      {"no animals", {}, {}, {}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Arrays a = arrays(c.parents);
    std::vector<int> pos = {99};
    const int count = pedigree::number_parents_first(a.sire, a.dam, pos, c.roots);
    ASSERT_EQ(pos.size(), c.parents.size() + 1);
    EXPECT_EQ(std::vector<int>(pos.begin() + 1, pos.end()), c.want);
    EXPECT_EQ(count, static_cast<int>(std::count_if(c.want.begin(), c.want.end(), [](int p) { return p > 0; })));
  }
}

// Random pedigrees of 3,000 animals numbered at random, some with a few
// parent links turned into cycles: exactly the animals that reach a cycle
// stay unnumbered, the others get 1..count once each, every known parent
// before its progeny.
TEST(PedigreeOrder, RandomPedigreesParentsBeforeProgeny) {
  const int n = 3000;
  std::mt19937 rng(31);
  for (int loops : {0, 1, 4}) {
    SCOPED_TRACE(loops);
    std::vector<int> label;
    Arrays a = random_pedigree(n, rng, label);
    // The oldest ancestor on the sire line of an animal made its progeny
    // closes a cycle.
    for (int k = 0; k < loops; ++k) {
      const int x = label[n - k * 7];
      const int top = top_of_line(a.sire, x);
      if (a.sire[static_cast<std::size_t>(top)] == 0) a.sire[static_cast<std::size_t>(top)] = x;
    }
    const std::vector<char> bad = reaches_cycle(a);
    std::vector<int> pos;
    const int count = pedigree::number_parents_first(a.sire, a.dam, pos);
    const int nbad = static_cast<int>(std::count(bad.begin(), bad.end(), 1));
    if (loops > 0) {
      EXPECT_GT(nbad, 0);
    }
    EXPECT_EQ(count, n - nbad);
    std::vector<char> used(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
      if (bad[i]) {
        EXPECT_EQ(pos[i], pedigree::unnumbered) << i;
        continue;
      }
      ASSERT_GE(pos[i], 1);
      ASSERT_LE(pos[i], count);
      EXPECT_FALSE(used[static_cast<std::size_t>(pos[i])]) << i;
      used[static_cast<std::size_t>(pos[i])] = 1;
      for (int p : {a.sire[i], a.dam[i]}) {
        if (p > 0) {
          EXPECT_LT(pos[static_cast<std::size_t>(p)], pos[i]) << i;
        }
      }
    }
  }
}

// A chain of 300,000 generations, youngest first: numbered in full, oldest
// first (no depth of ancestry is too deep for the walk).
TEST(PedigreeOrder, DeepChainNumberedInFull) {
  const int n = 300000;
  Arrays a;
  a.sire.assign(n + 1, 0);
  a.dam.assign(n + 1, 0);
  for (int i = 1; i < n; ++i) a.sire[static_cast<std::size_t>(i)] = i + 1;
  std::vector<int> pos;
  ASSERT_EQ(pedigree::number_parents_first(a.sire, a.dam, pos), n);
  for (int i = 1; i <= n; ++i) ASSERT_EQ(pos[static_cast<std::size_t>(i)], n + 1 - i);
}

TEST(PedigreeOrder, FaultyArraysStop) {
  std::vector<int> pos;
  Arrays a = arrays({{0, 0}, {3, 1}});
  auto r = run_capture([&] { pedigree::number_parents_first(a.sire, a.dam, pos); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, "pedigree::number_parents_first: a parent of animal 2 is outside 1 to 2\n");
  std::vector<int> short_dam = {0, 0};
  r = run_capture([&] { pedigree::number_parents_first(a.sire, short_dam, pos); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("different sizes"), std::string::npos);
}

// ---------------------------------------------------------------- pedigree loops

struct LoopCase {
  std::string what;
  std::vector<std::pair<int, int>> parents;  // animals 1..n
  std::vector<char> roots;                   // empty: all animals
  std::size_t most;
  std::vector<std::vector<int>> want;
  bool more;
};

// Loops worked by hand, each listed from its smallest animal on, each
// animal a parent of the next and the last a parent of the first; the
// animals below a loop are not in it.
TEST(PedigreeLoops, HandWorkedLoops) {
  const std::vector<LoopCase> cases = {
      // 1's sire is 2 and 2's sire is 1; 3 = 1 x 4 descends from the loop.
      {"two animals and a descendant", {{2, 0}, {1, 0}, {1, 4}, {0, 0}}, {}, 10, {{1, 2}}, false},
      // 3 is the dam of 1, 1 the dam of 2, 2 the sire of 3: 1 -> 2 -> 3;
      // 4 = 3 x 2 below it.
      {"three animals by sires and dams", {{0, 3}, {0, 1}, {2, 0}, {3, 2}}, {}, 10, {{1, 2, 3}}, false},
      {"own parent", {{0, 0}, {2, 1}}, {}, 10, {{2}}, false},
      // 2 is both sire and dam of 1: the one loop once.
      {"parent as sire and dam", {{2, 2}, {1, 0}}, {}, 10, {{1, 2}}, false},
      // Two knots: 1 <-> 2, and 3's dam 4, 4's dam 5, 5's sire 3: 3 -> 5 -> 4.
      {"two knots", {{2, 0}, {1, 0}, {0, 4}, {0, 5}, {3, 0}}, {}, 10, {{1, 2}, {3, 5, 4}}, false},
      {"two knots, one shown", {{2, 0}, {1, 0}, {0, 4}, {0, 5}, {3, 0}}, {}, 1, {{1, 2}}, true},
      // Only the ancestors of 3 are sought: the knot of 1 and 2 is outside.
      {"roots", {{2, 0}, {1, 0}, {0, 4}, {0, 5}, {3, 0}}, {0, 0, 0, 1, 0, 0}, 10, {{3, 5, 4}}, false},
      {"no loop", {{0, 0}, {0, 0}, {1, 2}, {3, 2}}, {}, 10, {}, false},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Arrays a = arrays(c.parents);
    const pedigree::Loops found = pedigree::find_loops(a.sire, a.dam, c.most, c.roots);
    EXPECT_EQ(found.loops, c.want);
    EXPECT_EQ(found.more, c.more);
  }
}

// Random pedigrees of 3,000 animals numbered at random, with sire lines
// closed into cycles: every loop found is a cycle of distinct animals, each
// a parent of the next, among the animals that reach a cycle (found by the
// independent search above); and every cycle holds an animal of the loops
// found, so that with the parents of those animals made unknown no animal
// reaches a cycle any more.
TEST(PedigreeLoops, RandomPedigreesEveryCycleMet) {
  const int n = 3000;
  std::mt19937 rng(47);
  for (int loops : {0, 1, 6}) {
    SCOPED_TRACE(loops);
    std::vector<int> label;
    Arrays a = random_pedigree(n, rng, label);
    for (int k = 0; k < loops; ++k) {
      // The founder at the top of the dam line of a young animal gets it as
      // its dam, the next as its sire: loops that share animals.
      const int x = label[n - k * 11];
      const int top = top_of_line(a.dam, x);
      if (a.dam[static_cast<std::size_t>(top)] == 0) a.dam[static_cast<std::size_t>(top)] = x;
      if (k % 2 == 1 && a.sire[static_cast<std::size_t>(top)] == 0)
        a.sire[static_cast<std::size_t>(top)] = label[n - k * 11 - 1];
    }
    const std::vector<char> bad = reaches_cycle(a);
    const pedigree::Loops found = pedigree::find_loops(a.sire, a.dam, std::size_t{1} << 20);
    EXPECT_FALSE(found.more);
    EXPECT_EQ(found.loops.empty(), loops == 0);
    Arrays cut = a;
    for (const std::vector<int>& loop : found.loops) {
      ASSERT_FALSE(loop.empty());
      EXPECT_EQ(loop.front(), *std::min_element(loop.begin(), loop.end()));
      std::vector<int> sorted = loop;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
      for (std::size_t i = 0; i < loop.size(); ++i) {
        const auto parent = static_cast<std::size_t>(loop[i]);
        const auto child = static_cast<std::size_t>(loop[(i + 1) % loop.size()]);
        EXPECT_TRUE(bad[parent]) << parent;
        EXPECT_TRUE(a.sire[child] == loop[i] || a.dam[child] == loop[i]) << parent << " -> " << child;
        cut.sire[parent] = cut.dam[parent] = 0;
      }
    }
    const std::vector<char> left = reaches_cycle(cut);
    EXPECT_EQ(std::count(left.begin(), left.end(), 1), 0);
  }
}

// A ring of 200,000 animals, each the sire of the one before it and the
// first the sire of the last: one loop of all of them (1 is the sire of n,
// n of n - 1, ...), found without deep recursion.
TEST(PedigreeLoops, RingOfAllAnimals) {
  const int n = 200000;
  Arrays a;
  a.sire.assign(n + 1, 0);
  a.dam.assign(n + 1, 0);
  for (int i = 1; i <= n; ++i) a.sire[static_cast<std::size_t>(i)] = i == n ? 1 : i + 1;
  const pedigree::Loops found = pedigree::find_loops(a.sire, a.dam);
  ASSERT_EQ(found.loops.size(), 1u);
  std::vector<int> want = {1};
  for (int i = n; i >= 2; --i) want.push_back(i);
  EXPECT_EQ(found.loops[0], want);
}

// The lines that name the loops: each animal by the name given, the first
// again at the end; a loop of 60 shows its first 50; more loops are told.
TEST(PedigreeLoops, LinesNameTheAnimals) {
  auto name = [](int a) { return "A" + std::to_string(a); };
  pedigree::Loops found;
  found.loops = {{3, 7}, {5}};
  EXPECT_EQ(pedigree::loop_lines(found, name),
            " pedigree loop of 2 animals, each a parent of the next: A3 -> A7 -> A3\n"
            " pedigree loop of 1 animal, its own parent: A5 -> A5\n");
  std::vector<int> ring(60);
  std::iota(ring.begin(), ring.end(), 1);
  found.loops = {ring};
  found.more = true;
  std::string want = " pedigree loop of 60 animals, each a parent of the next: ";
  for (int a = 1; a <= 50; ++a) want += "A" + std::to_string(a) + " -> ";
  want += "... (10 more animals of the loop) -> A1\n and more pedigree loops than the 1 shown\n";
  EXPECT_EQ(pedigree::loop_lines(found, name), want);
}

// ---------------------------------------------------------------- Meuwissen and Luo

// Worked by hand: 3 = 1 x 2 and 4 = 1 x 2 full sibs, 5 = 3 x 4 (full-sib
// mating, 1/4), 6 = 1 x 3 (parent and offspring, 1/4), 7 = 5 x 5 (sire and
// dam the same animal: (1 + 1/4) / 2), 8 = 6 x ? (one parent unknown),
// 9 = 5 x 6: a(5, 6) = (a(3, 6) + a(4, 6)) / 2 with a(3, 6) = (a(3, 1) +
// a(3, 3)) / 2 = (1/2 + 1) / 2 = 3/4 and a(4, 6) = (a(4, 1) + a(4, 3)) / 2
// = (1/2 + 1/2) / 2 = 1/2, so f(9) = 5/16.
TEST(PedigreeMeuwissenLuo, HandWorkedCoefficients) {
  Arrays a = arrays({{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {1, 3}, {5, 5}, {6, 0}, {5, 6}});
  std::vector<double> f = pedigree::meuwissen_luo(a.sire, a.dam);
  const std::vector<double> want = {0.0, 0.0, 0.0, 0.0, 0.0, 0.25, 0.25, 0.625, 0.0, 0.3125};
  EXPECT_EQ(f, want);
}

// Random pedigrees of a few overlapping generations with few sires: every
// coefficient as the tabular method gives it (to rounding in the last
// places), and each one, rounded to single precision, that of the walk of
// the published method one animal at a time, to the last bit.
TEST(PedigreeMeuwissenLuo, RandomPedigreesAgreeWithTabularAndTheWalk) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> u(0, 1);
  for (int per_gen : {40, 150}) {
    SCOPED_TRACE(per_gen);
    const int gens = 10, n = per_gen * gens;
    testsupport::ParentList par(static_cast<std::size_t>(n), {-1, -1});
    for (int i = per_gen; i < n; ++i) {
      int g = i / per_gen - (i >= 2 * per_gen && u(rng) < 0.3 ? 2 : 1);
      int s = g * per_gen + static_cast<int>(u(rng) * 4);
      int d = g * per_gen + 4 + static_cast<int>(u(rng) * (per_gen - 4));
      par[static_cast<std::size_t>(i)] = {u(rng) < 0.05 ? -1 : s, u(rng) < 0.05 ? -1 : d};
    }
    const std::vector<double> tab = testsupport::tabular(par);
    const std::vector<float> walk = testsupport::meuwissen_luo_one_by_one(par);
    EXPECT_GT(*std::max_element(tab.begin(), tab.end()), 0.2);  // inbred enough to test something
    std::vector<std::pair<int, int>> p1;
    for (auto [s, d] : par) p1.push_back({s + 1, d + 1});  // list index -> animal number, -1 -> 0
    Arrays a = arrays(p1);
    std::vector<double> f = pedigree::meuwissen_luo(a.sire, a.dam);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(n) + 1);
    EXPECT_EQ(f[0], 0.0);
    for (std::size_t i = 0; i < par.size(); ++i) {
      EXPECT_NEAR(f[i + 1], tab[i], 1e-12) << i;
      EXPECT_EQ(static_cast<float>(f[i + 1]), walk[i]) << i;
    }
  }
}

struct ProgressCase {
  int n;
  bool progress;
  std::string want;
};

TEST(PedigreeMeuwissenLuo, ProgressLines) {
  std::string twenty;
  for (int k = 1; k <= 10; ++k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " at%5d%% - %10d animals\n", 10 * k, 2 * k);
    twenty += buf;
  }
  const std::vector<ProgressCase> cases = {{20, true, twenty}, {20, false, ""}, {9, true, ""}};
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.n);
    // A chain: every animal the offspring of the two before it.
    Arrays a;
    a.sire.assign(static_cast<std::size_t>(c.n) + 1, 0);
    a.dam.assign(static_cast<std::size_t>(c.n) + 1, 0);
    for (int i = 3; i <= c.n; ++i) {
      a.sire[static_cast<std::size_t>(i)] = i - 1;
      a.dam[static_cast<std::size_t>(i)] = i - 2;
    }
    std::string out = capture_stdout([&] { pedigree::meuwissen_luo(a.sire, a.dam, c.progress); });
    EXPECT_EQ(out, c.want);
  }
}

TEST(PedigreeMeuwissenLuo, ParentNotBeforeProgenyStops) {
  struct Bad {
    std::vector<std::pair<int, int>> parents;
    std::string message;
  };
  const std::vector<Bad> cases = {
      {{{0, 0}, {3, 1}, {0, 0}},
       "pedigree::meuwissen_luo: a parent of animal 2 is not numbered before it (sire 3, dam 1); the "
       "pedigree must be numbered parents first\n"},
      {{{0, 0}, {1, 2}},
       "pedigree::meuwissen_luo: a parent of animal 2 is not numbered before it (sire 1, dam 2); the "
       "pedigree must be numbered parents first\n"},
      {{{0, -4}},
       "pedigree::meuwissen_luo: a parent of animal 1 is not numbered before it (sire 0, dam -4); the "
       "pedigree must be numbered parents first\n"},
  };
  for (const Bad& c : cases) {
    Arrays a = arrays(c.parents);
    auto r = run_capture([&] { pedigree::meuwissen_luo(a.sire, a.dam); });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.message, c.message);
  }
}

// ---------------------------------------------------------------- Henderson's rules

// Henderson's rules with known parents counted are exact when no parent is
// inbred: the sum of the lines must be the inverse of A from the tabular
// method, up to the single-precision 4/3 of a line with one known parent.
TEST(PedigreeHenderson, AnimalLinesGiveTheInverseOfA) {
  // Animal 6 is inbred (parents 3 and 4 share sire 1); no parent is.
  const std::vector<std::pair<int, int>> parents = {{0, 0}, {0, 0}, {1, 2}, {1, 0}, {0, 2}, {3, 4}, {5, 0}, {0, 0}};
  const int n = static_cast<int>(parents.size());
  testsupport::ParentList par;
  for (auto [s, d] : parents) par.emplace_back(s - 1, d - 1);
  const std::vector<double> a = testsupport::tabular_matrix(par);
  Mat<double> am(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) am(i, j) = a[static_cast<std::size_t>((i - 1) * n + j - 1)];
  const Mat<double> want = testsupport::gauss_jordan_inverse(am);

  sparsem::sparse_hashm h;
  sparsem::init_sparse_hashm(h);
  sparsem::zero_sparse_hashm(h, n);
  for (int k = 1; k <= n; ++k) {
    const auto [s, d] = parents[static_cast<std::size_t>(k - 1)];
    const std::optional<double> f = pedigree::henderson_factor(3, s, d, 0);
    ASSERT_TRUE(f.has_value());
    pedigree::add_henderson_line(3, k, s, d, *f, h);
  }
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j)
      EXPECT_NEAR(sparsem::get_sparse_hashm(i, j, h), want(i, j), 1e-6) << "element " << i << ", " << j;
}

// The factors by type: the fractions are the single-precision values
// widened (4/3 = 1.3333333730697632, 16/11 = 1.454545497894287, 16/15 =
// 1.0666667222976685); a code of type 4 outside 1..4 has no factor.
TEST(PedigreeHenderson, FactorsByType) {
  struct Case {
    int type;
    long long p1, p2, code;
    std::optional<double> want;
  };
  const Case cases[] = {
      {3, 2, 5, 0, 2.0},  {3, 0, 5, 0, 1.3333333730697632}, {3, 0, 0, 0, 1.0},
      {4, 0, 0, 1, 2.0},  {4, 1, 2, 2, 1.3333333730697632}, {4, 1, 2, 3, 1.0},
      {4, 1, 2, 4, 0.0},  {4, 1, 2, 5, std::nullopt},       {4, 1, 2, 0, std::nullopt},
      {5, 1, 2, 1500, 1.5}, {5, 1, 2, 1100, static_cast<double>(1.1f)},
      {6, 3, 4, 0, 1.454545497894287}, {6, 3, 0, 0, 1.3333333730697632},
      {6, 0, 4, 0, 1.0666667222976685}, {6, 0, 0, 0, 1.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> f = pedigree::henderson_factor(c.type, c.p1, c.p2, c.code);
    ASSERT_EQ(f.has_value(), c.want.has_value()) << "type " << c.type << " code " << c.code;
    if (f) {
      EXPECT_EQ(*f, *c.want) << "type " << c.type << " parents " << c.p1 << " " << c.p2 << " code " << c.code;
    }
  }
  EXPECT_EQ(pedigree::henderson_ints(3), 3);
  EXPECT_EQ(pedigree::henderson_ints(4), 4);
  EXPECT_EQ(pedigree::henderson_ints(5), 4);
  EXPECT_EQ(pedigree::henderson_ints(6), 3);
}

// A sire-model line weighs the maternal grandsire by -1/4: sire 3 with
// sire 1 and maternal grandsire 2, d = 16/11.
TEST(PedigreeHenderson, SireLineWeights) {
  sparsem::sparse_hashm h;
  sparsem::init_sparse_hashm(h);
  sparsem::zero_sparse_hashm(h, 3);
  const double d = static_cast<double>(16.0f / 11.0f);
  pedigree::add_henderson_line(6, 3, 1, 2, d, h);
  const double w[4] = {0.0, -0.5, -0.25, 1.0};  // by number
  for (int i = 1; i <= 3; ++i)
    for (int j = i; j <= 3; ++j) EXPECT_DOUBLE_EQ(sparsem::get_sparse_hashm(i, j, h), d * w[i] * w[j]);
}

// ---------------------------------------------------------------- A-inverse from a file

// A model whose effects have the given levels, effect 1 starting a random
// group of `group` effects, and the pedigree text open as its file.
units::Unit& pedigree_file(std::vector<int> levels, int group, const std::string& text) {
  testsupport::reset_frame();
  model::State& m = model::state();
  m.reset();
  m.neff = static_cast<int>(levels.size());
  m.nlev = Vec<int>(m.neff);
  m.randomnumb = Vec<int>(m.neff);
  for (int e = 1; e <= m.neff; ++e) m.nlev(e) = levels[static_cast<std::size_t>(e - 1)];
  m.randomnumb(1) = group;
  write_file("ped.txt", text);
  return units::open_unit(units::unit_relationship(1), "ped.txt", "r");
}

using Elements = std::map<std::pair<int, int>, double>;

// Single-precision 16/11 and 16/15 widened to double.
constexpr double r1611 = 1.454545497894287, s1615 = 1.0666667222976685;

// The whole A-inverse of small pedigrees of every random type, summed by
// hand line by line (d w w' at the known numbers, w = 1, -1/2, -1/2, or
// -1/4 for the maternal grandsire of the sire model): every element of the
// upper triangle, nothing else stored.
TEST(PedigreeAinvFile, WholeMatricesByHand) {
  struct Case {
    const char* what;
    int type, levels;
    std::string ped;
    int lines;
    Elements want;
  };
  const Case cases[] = {
      // 3 = 1 x 2, 4 with sire 1 only (d = 4/3), 5 = 3 x 4. (1,1): 1 as a
      // founder, 1/2 from 3, (4/3)/4 from 4; (4,4): 4/3 + 1/2 from 5.
      {"add_animal, unknown parents",
       3,
       5,
       "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n",
       5,
       {{{1, 1}, 1.8333333432674408}, {{1, 2}, 0.5}, {{1, 3}, -1.0}, {{1, 4}, -0.6666666865348816},
        {{2, 2}, 1.5}, {{2, 3}, -1.0}, {{3, 3}, 2.5}, {{3, 4}, 0.5}, {{3, 5}, -1.0},
        {{4, 4}, 1.8333333730697632}, {{4, 5}, -1.0}, {{5, 5}, 2.0}}},
      // Groups 5 and 6 stand for the unknown parents; the code gives d: 3
      // (no parent an animal) 1, 1 (both) 2, 2 (one) 4/3. The groups take
      // their terms as levels: (6,6) = 1/4 + 1/4 + (4/3)/4, (1,6) = -1/2 +
      // (4/3)/4.
      {"add_an_upg, unknown-parent groups",
       4,
       6,
       "1 5 6 3\n2 5 6 3\n3 1 2 1\n4 1 6 2\n",
       4,
       {{{1, 1}, 1.8333333432674408}, {{1, 2}, 0.5}, {{1, 3}, -1.0}, {{1, 4}, -0.6666666865348816},
        {{1, 5}, -0.5}, {{1, 6}, -0.1666666567325592}, {{2, 2}, 1.5}, {{2, 3}, -1.0}, {{2, 5}, -0.5},
        {{2, 6}, -0.5}, {{3, 3}, 2.0}, {{4, 4}, 1.3333333730697632}, {{4, 6}, -0.6666666865348816},
        {{5, 5}, 0.5}, {{5, 6}, 0.5}, {{6, 6}, 0.8333333432674408}}},
      // d from column 4 in thousandths: 1, 1, 2, 1.75. Line 4 (4 3 2):
      // (4,4) 1.75, (3,4) and (2,4) -0.875, (2,2), (3,3) and (2,3) 0.4375.
      {"add_an_upginb, inbreeding in column 4",
       5,
       4,
       "1 0 0 1000\n2 0 0 1000\n3 1 2 2000\n4 3 2 1750\n",
       4,
       {{{1, 1}, 1.5}, {{1, 2}, 0.5}, {{1, 3}, -1.0}, {{2, 2}, 1.9375}, {{2, 3}, -0.5625},
        {{2, 4}, -0.875}, {{3, 3}, 2.4375}, {{3, 4}, -0.875}, {{4, 4}, 1.75}}},
      // Sire 3 with sire 1 and maternal grandsire 2 (d = 16/11), sire 4
      // with maternal grandsire 2 only (d = 16/15).
      {"add_sire",
       6,
       4,
       "1 0 0\n2 0 0\n3 1 2\n4 0 2\n",
       4,
       {{{1, 1}, 1 + r1611 / 4}, {{1, 2}, r1611 / 8}, {{1, 3}, -r1611 / 2}, {{2, 2}, 1 + r1611 / 16 + s1615 / 16},
        {{2, 3}, -r1611 / 4}, {{2, 4}, -s1615 / 4}, {{3, 3}, r1611}, {{4, 4}, s1615}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    units::Unit& u = pedigree_file({c.levels}, 1, c.ped);
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    EXPECT_EQ(pedigree::ainv_from_file(u, 1, c.type, h), c.lines) << c.what;
    EXPECT_EQ(h.n, c.levels) << c.what;
    EXPECT_EQ(h.filled(), static_cast<i64>(c.want.size())) << c.what;
    for (int i = 1; i <= c.levels; ++i)
      for (int j = i; j <= c.levels; ++j) {
        const auto w = c.want.find({i, j});
        EXPECT_EQ(sparsem::get_sparse_hashm(i, j, h), w == c.want.end() ? 0.0 : w->second)
            << c.what << ": element " << i << ", " << j;
      }
  }
}

// Free format: commas, tabs and carriage returns separate fields, lines
// without fields are passed over (and not counted), fields after the
// integers are not read, and a '+' may lead a number. The matrix is that
// of the plain pedigree.
TEST(PedigreeAinvFile, FreeFormatLinesReadAsThePlainPedigree) {
  const std::string plain = "1 0 0\n2 0 0\n3 1 2\n4 1 0\n";
  const std::string free = "\n1,0,0\n  \t\n2\t0 0 extra 9\n\n+3 , 1,+2\r\n4 1 0,x\n,\n";
  std::vector<double> got[2];
  int k = 0;
  for (const std::string& text : {plain, free}) {
    TempDir dir;
    units::Unit& u = pedigree_file({4}, 1, text);
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    EXPECT_EQ(pedigree::ainv_from_file(u, 1, 3, h), 4);
    for (int i = 1; i <= 4; ++i)
      for (int j = i; j <= 4; ++j) got[k].push_back(sparsem::get_sparse_hashm(i, j, h));
    ++k;
  }
  EXPECT_EQ(got[0], got[1]);
}

// What a line is checked for, with the levels of effect 1 (4) and, in a
// group of two, those of effect 2. An empty message: the file is taken.
TEST(PedigreeAinvFile, LinesCheckedAndTheirStops) {
  struct Case {
    const char* what;
    int type;
    std::vector<int> levels;  // effect 1, and effect 2 of the group
    bool group_levels;
    std::string ped, message;
  };
  const std::string at = "\n in file ped.txt, line ";
  const std::vector<Case> cases = {
      {"short line", 3, {4}, false, "1 0 0\n3 1\n", " line holds 2 fields; 3 integers expected" + at + "2\n"},
      {"code missing", 4, {4}, false, "3 1 2\n", " line holds 3 fields; 4 integers expected" + at + "1\n"},
      {"word", 3, {4}, false, "1 0 x\n", " field 3: \"x\" is not an integer" + at + "1\n"},
      {"two signs", 3, {4}, false, "1 0 +-2\n", " field 3: \"+-2\" is not an integer" + at + "1\n"},
      {"real", 3, {4}, false, "1.0 0 0\n", " field 1: \"1.0\" is not an integer" + at + "1\n"},
      {"blank lines count as lines", 3, {4}, false, "\n1 0 0\n\n3 x 0\n",
       " field 2: \"x\" is not an integer" + at + "4\n"},
      {"negative", 3, {4}, false, "3 0 -2\n", " -2  < 0 in column 3  : effect= 1" + at + "1\n"},
      {"above the levels", 3, {4}, false, "3 5 0\n", " 5  > # animals 2  : effect= 1" + at + "1\n"},
      {"animal 0", 3, {4}, false, "0 1 2\n", " animal 0 in pedigree line of effect 1" + at + "1\n"},
      {"code 5", 4, {4}, false, "3 1 2 5\n", " parent code 5 outside 1 .. 4 : effect= 1" + at + "1\n"},
      {"code 0", 4, {4}, false, "3 1 2 0\n", " parent code 0 outside 1 .. 4 : effect= 1" + at + "1\n"},
      {"code of upginb not checked", 5, {4}, false, "3 1 2 -7\n", ""},
      {"fields after the integers", 3, {4}, false, "3 1 2 -7 x\n", ""},
      // The group's rule: the levels of every effect of the group.
      {"group, own levels only", 3, {4, 3}, false, "4 1 2\n", ""},
      {"group levels", 3, {4, 3}, true, "4 1 2\n", " 4  > # animals 1  : effect= 2" + at + "1\n"},
      {"group levels, parent", 3, {4, 3}, true, "3 1 4\n", " 4  > # animals 3  : effect= 2" + at + "1\n"},
      {"group effect of 0 levels", 3, {4, 0}, true, "4 1 2\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    units::Unit& u = pedigree_file(c.levels, static_cast<int>(c.levels.size()), c.ped);
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    auto r = run_capture([&] { pedigree::ainv_from_file(u, 1, c.type, h, {.group_levels = c.group_levels}); });
    EXPECT_EQ(r.stopped, !c.message.empty()) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

// A pedigree loop stops the reading, naming the file, the effect and the
// animals of each loop by column 10 of their lines and number, or by number
// alone for a line without that column; loops lie in columns 2 and 3 of
// every pedigree type, and groups (ids above the animals, without lines)
// and parents numbered after their progeny without a loop are taken. The
// loops here are worked out by hand from the lines. An empty message: the
// file is taken.
TEST(PedigreeAinvFile, LoopStopsNamingItsAnimals) {
  struct Case {
    const char* what;
    int type, levels;
    std::string ped, loops;  // loops: the lines after the first one
    bool ids = true;         // the first line says "original identifier and number"
  };
  // Fields 4 to 9 of a renumbered pedigree line, then the identifier.
  auto line = [](const std::string& ints, const std::string& id) { return ints + " 0 0 0 0 0 0 " + id + "\n"; };
  auto line4 = [](const std::string& ints, const std::string& id) { return ints + " 0 0 0 0 0 " + id + "\n"; };
  const std::vector<Case> cases = {
      // 2 is the sire of 3 and 3 the sire of 2; 4 descends from them.
      {"two animals, with a descendant", 3, 4,
       line("1 0 0", "COW_A") + line("2 3 1", "BULL_B") + line("3 2 0", "CALF_C") + line("4 2 3", "CALF_D"),
       " pedigree loop of 2 animals, each a parent of the next: BULL_B (2) -> CALF_C (3) -> BULL_B (2)\n"},
      // 2 sire of 3, 3 sire of 4, 4 sire of 2; 5 and 6 below; no column 10.
      {"three animals, by number", 3, 6, "1 0 0\n2 4 1\n3 2 1\n4 3 0\n5 4 1\n6 5 3\n",
       " pedigree loop of 3 animals, each a parent of the next: 2 -> 3 -> 4 -> 2\n", false},
      // The same loop through the dams, one animal of it without column 10.
      {"three animals through the dams, one without an identifier", 3, 5,
       line("1 0 0", "B1") + line("2 1 4", "C2") + "3 1 2\n" + line("4 1 3", "C4") + line("5 1 4", "C5"),
       " pedigree loop of 3 animals, each a parent of the next: C2 (2) -> 3 -> C4 (4) -> C2 (2)\n"},
      {"an animal its own sire", 3, 3, line("1 0 0", "A1") + line("2 1 0", "A2") + line("3 3 2", "A3"),
       " pedigree loop of 1 animal, its own parent: A3 (3) -> A3 (3)\n"},
      // Two loops: 1 and 2 parents of each other, and 3, 4 likewise.
      {"two loops", 3, 5, line("1 2 0", "P1") + line("2 1 0", "P2") + line("3 0 4", "P3") + line("4 3 0", "P4") +
                               line("5 1 3", "P5"),
       " pedigree loop of 2 animals, each a parent of the next: P1 (1) -> P2 (2) -> P1 (1)\n"
       " pedigree loop of 2 animals, each a parent of the next: P3 (3) -> P4 (4) -> P3 (3)\n"},
      // Groups 5 and 6 (no lines); 2 and 3 dams of each other.
      {"unknown parent groups, loop through the dams", 4, 6,
       line4("1 5 6 3", "G1") + line4("2 5 3 2", "G2") + line4("3 1 2 1", "G3") + line4("4 3 6 2", "G4"),
       " pedigree loop of 2 animals, each a parent of the next: G2 (2) -> G3 (3) -> G2 (2)\n"},
      {"inbreeding in column 4, a loop", 5, 3, "1 0 0 1000\n2 3 1 2000\n3 2 0 1333\n",
       " pedigree loop of 2 animals, each a parent of the next: 2 -> 3 -> 2\n", false},
      // Sire 2 has sire 3, whose maternal grandsire is 2.
      {"sire model", 6, 3, "1 0 0\n2 3 0\n3 0 2\n",
       " pedigree loop of 2 animals, each a sire or maternal grandsire of the next: 2 -> 3 -> 2\n", false},
      // No loop: parents numbered after their progeny, groups above the
      // animals, an animal sire and dam of the same progeny.
      {"parents after their progeny", 3, 4, "1 3 4\n2 3 0\n3 0 0\n4 0 0\n", ""},
      {"groups, no loop", 4, 5, "1 4 5 3\n2 1 5 2\n3 2 2 1\n", ""},
      {"sire model, no loop", 6, 3, "1 2 3\n2 0 3\n3 0 0\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    units::Unit& u = pedigree_file({c.levels}, 1, c.ped);
    sparsem::sparse_hashm h;
    sparsem::init_sparse_hashm(h);
    auto r = run_capture([&] { pedigree::ainv_from_file(u, 1, c.type, h, {.group_levels = true}); });
    EXPECT_EQ(r.stopped, !c.loops.empty()) << c.what;
    if (c.loops.empty()) {
      EXPECT_EQ(r.message, "") << c.what;
      continue;
    }
    EXPECT_EQ(r.message, std::string(" Pedigree file \"ped.txt\" of effect 1 holds a pedigree loop, an animal that is "
                                     "its own ancestor") +
                             (c.ids ? " (original identifier and number)" : "") + ":\n" + c.loops)
        << c.what;
  }
}

// ---------------------------------------------------------------- parental dominance

// The coefficients worked by hand: nothing known (m = 0) 1; subclass 1
// (m = 1/4) 4/3; subclasses 1 and 2 (m = 1/2) 2; subclasses 1 and 5
// (m = 3/16) 16/13; all known (m = 3/4) 4; subclasses 1 to 4 (m = 3/2) 0;
// fifteen patterns reach the bound.
TEST(PedigreeDominance, CoefficientsOfKnownSubclasses) {
  Vec<double> t;
  pedigree::creatres(t);
  EXPECT_EQ(t(1), 1.0);
  EXPECT_DOUBLE_EQ(t(2), 4.0 / 3.0);
  EXPECT_EQ(t(4), 2.0);
  EXPECT_DOUBLE_EQ(t(18), 16.0 / 13.0);
  EXPECT_EQ(t(256), 4.0);
  EXPECT_EQ(t(16), 0.0);
  int zeros = 0;
  for (double v : t) zeros += v == 0.0;
  EXPECT_EQ(zeros, 15);
}

}  // namespace

// ---------------------------------------------------------------- unknown parent groups

// Gene fractions of the groups worked by hand: four animals and two groups
// (numbers 5 and 6). Animal 1 has both groups as parents (1/2, 1/2),
// animal 2 group 5 twice (1, 0), animal 3 is 1 x 2 (3/4, 1/4), animal 4
// has sire 3 and an unknown dam (3/8, 1/8). The pedigree given in another
// order (progeny before parents) gives the same rows; a sire model weighs
// the maternal grandsire by 1/4.
TEST(PedigreeGroups, HandWorkedFractions) {
  struct Case {
    const char* what;
    std::vector<int> sire, dam;  // n + 1 elements
    std::vector<int> animals;
    double w2;
    std::vector<std::vector<double>> want;  // one row per animal asked for
  } cases[] = {
      {"parents first", {0, 5, 5, 1, 3}, {0, 6, 5, 2, 0}, {1, 2, 3, 4}, 0.5,
       {{0.5, 0.5}, {1, 0}, {0.75, 0.25}, {0.375, 0.125}}},
      {"progeny first, rows in the order asked", {0, 2, 4, 5, 5}, {0, 0, 3, 5, 6}, {1, 4, 2}, 0.5,
       {{0.375, 0.125}, {0.5, 0.5}, {0.75, 0.25}}},
      // Sire model of three sires and groups 4 and 5: sire 1 has group 4
      // as sire and group 5 as maternal grandsire (1/2, 1/4), sire 2 group 4
      // and an unknown grandsire (1/2, 0), sire 3 sire 1 and grandsire 2.
      {"sire model", {0, 4, 4, 1}, {0, 5, 0, 2}, {3, 1, 2}, 0.25,
       {{0.5 * 0.5 + 0.25 * 0.5, 0.5 * 0.25}, {0.5, 0.25}, {0.5, 0}}},
  };
  for (const Case& c : cases) {
    const Mat<double> q = pedigree::group_fractions(c.sire, c.dam, 2, c.animals, 0.5, c.w2);
    ASSERT_EQ(q.rows(), static_cast<i64>(c.animals.size())) << c.what;
    ASSERT_EQ(q.cols(), 2) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i)
      for (int g = 0; g < 2; ++g) EXPECT_EQ(q(static_cast<i64>(i) + 1, g + 1), c.want[i][g]) << c.what << " row " << i;
  }
}
