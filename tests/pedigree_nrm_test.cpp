// Products of the relationship matrix by the indirect method and blocks of
// A built from them: against the tabular method of the test support, and
// the same bits for any block size and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "capture.h"
#include "pedigree/pedigree.h"
#include "pedigree_reference.h"

namespace {

struct Ped {
  std::vector<int> sire{0}, dam{0};
  testsupport::ParentList list;
};

// Parents from the 300 animals before, a tenth unknown.
Ped random_ped(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Ped p;
  for (int a = 1; a <= n; ++a) {
    auto parent = [&]() {
      if (a <= 20 || rng() % 10 == 0) return 0;
      const int lo = std::max(1, a - 300);
      return lo + static_cast<int>(rng() % static_cast<unsigned>(a - lo));
    };
    const int s = parent(), d = parent();
    p.sire.push_back(s);
    p.dam.push_back(d);
    p.list.emplace_back(s - 1, d - 1);
  }
  return p;
}

TEST(PedigreeNrm, BlockOfAEqualsTheTabularMethodForAnyThreadCount) {
  const int n = 2000;
  const Ped p = random_ped(n, 21u);
  const std::vector<double> A = testsupport::tabular_matrix(p.list);
  const std::vector<double> f = pedigree::meuwissen_luo(p.sire, p.dam);
  std::mt19937 rng(4u);
  std::vector<int> animals;
  for (int a = 1; a <= n; ++a)
    if (rng() % 40 == 0) animals.push_back(a);
  std::shuffle(animals.begin(), animals.end(), rng);
  const auto m = static_cast<i64>(animals.size());
  ASSERT_GT(m, 33);  // more than two blocks of columns

  Mat<double> one, many;
  pedigree::relationship_block(p.sire, p.dam, f, animals, one, 1);
  std::vector<i64> reported;
  pedigree::relationship_block(p.sire, p.dam, f, animals, many, 4, [&](i64 done) { reported.push_back(done); });
  EXPECT_TRUE(one.std() == many.std());
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(reported.back(), m);

  double worst = 0;
  for (i64 i = 1; i <= m; ++i)
    for (i64 j = 1; j <= m; ++j) {
      const auto ai = static_cast<std::size_t>(animals[static_cast<std::size_t>(i - 1)] - 1);
      const auto aj = static_cast<std::size_t>(animals[static_cast<std::size_t>(j - 1)] - 1);
      worst = std::max(worst, std::abs(one(i, j) - A[ai * n + aj]));
    }
  EXPECT_LT(worst, 1e-12);

  // Row i is the product with the unit vector of animals[i], bit for bit
  // as one product at a time gives it.
  std::vector<double> x(n, 0.0), y(n), q;
  for (i64 i = 1; i <= m; i += 7) {
    std::fill(x.begin(), x.end(), 0.0);
    x[static_cast<std::size_t>(animals[static_cast<std::size_t>(i - 1)] - 1)] = 1.0;
    pedigree::nrm_times(p.sire, p.dam, f, 1, x, y, q);
    for (i64 j = 1; j <= m; ++j)
      EXPECT_EQ(one(i, j), y[static_cast<std::size_t>(animals[static_cast<std::size_t>(j - 1)] - 1)]);
  }
}

TEST(PedigreeNrm, RefusesProgenyBeforeParentsAndRepeatedAnimals) {
  std::vector<int> sire{0, 2, 0}, dam{0, 0, 0};
  std::vector<double> f(3, 0.0);
  Mat<double> out;
  std::vector<int> animals{1};
  auto r = testsupport::run_capture([&] { pedigree::relationship_block(sire, dam, f, animals, out); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("a parent of animal 1 is not numbered before it"), std::string::npos) << r.message;
  sire = {0, 0, 1};
  animals = {2, 2};
  r = testsupport::run_capture([&] { pedigree::relationship_block(sire, dam, f, animals, out); });
  EXPECT_NE(r.message.find("animal 2 is listed twice"), std::string::npos) << r.message;
}

TEST(PedigreeNrm, MarkAncestors) {
  // 5 by 3 and 4, 3 by 1, 4 by 2; 6 by 5; 7 unrelated. A loop 8 <-> 9 above 10.
  const std::vector<int> sire{0, 0, 0, 1, 2, 3, 5, 0, 9, 8, 8};
  const std::vector<int> dam{0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  const std::vector<int> animals{5, 0, 42};
  EXPECT_EQ(pedigree::mark_ancestors(sire, dam, animals), (std::vector<char>{0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  const std::vector<int> looped{10};
  EXPECT_EQ(pedigree::mark_ancestors(sire, dam, looped), (std::vector<char>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
}

}  // namespace
