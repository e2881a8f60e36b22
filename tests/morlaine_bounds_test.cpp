// The lines of both samplers on the outer bound of the liabilities: the
// levels of a fixed effect whose records are all in one outer category,
// named before the first round, and the bound that cuts the liabilities of
// a trait whose data want a residual SD near it, told after the burn-in
// with priors as with flat ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "sampler_fixture.h"
#include "frame/model.h"
#include "sampler/morlaine.h"
#include "sampler/morlaineb.h"

using testsupport::Driven;
using testsupport::drive_sampler;
using testsupport::sampler_par;
using testsupport::TempDir;

// The chains of the narrow middle category run 2,400 rounds over 2,000
// records: seconds in the Release build, far longer under the sanitizers,
// which run the same draws and lines in the short chains of the level tests.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "a long chain: run in the Release build"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

namespace {

// The standard normal quantile of p, by bisection on the tail (erfc).
double normal_quantile(double p) {
  double lo = -10, hi = 10;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Three categories of shares 0.485, 0.035 and 0.48 of a liability of sire
// variance 0.2 and residual variance 0.8, records "category 1 sire".
std::string narrow_middle(int sires, int progeny, unsigned seed) {
  const double t1 = normal_quantile(0.485), t2 = normal_quantile(0.52);
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int s = 1; s <= sires; ++s) {
    const double u = std::sqrt(0.2) * z(gen);
    for (int i = 0; i < progeny; ++i) {
      const double y = u + std::sqrt(0.8) * z(gen);
      data += std::to_string(y < t1 ? 1 : y < t2 ? 2 : 3) + " 1 " + std::to_string(s) + "\n";
    }
  }
  return data;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// The narrow middle category: its thresholds held at 0 and 1 (the default
// of three categories) set the scale, on which the simulated liability has
// the residual variance 0.8 / (t2 - t1)^2 = 103.8, a residual SD of 10 against
// the outer bound of 13. With 10 degrees of belief on G and R (a proper
// posterior) as with flat priors, the draws of R shrink until the bound cuts
// little of each liability's mass (about 1 % of it in the outer categories,
// measured), and the run tells of the bound, its residual SD and OPTION
// censored. The same data with the bound moved out (OPTION censored 100)
// give no such line and an R near the simulated one, far above the one the
// bound leaves.
TEST(SamplerBounds, NarrowMiddleCategoryToldOfTheBound) {
  SKIP_UNDER_SANITIZER();
  const std::string data = narrow_middle(100, 20, 11);
  const double scale = 1 / (normal_quantile(0.52) - normal_quantile(0.485));
  const double r_true = 0.8 * scale * scale;
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n20\n";
  const int rounds = 600, burn = 100;
  struct Case {
    const char* name;
    const Morlaine::Variant* v;
    bool prior;
    const char* censored;
  };
  const Case cases[] = {
      {"Morlaine, priors", &Morlaine::variant(), true, ""},
      {"Morlaine, flat priors", &Morlaine::variant(), false, ""},
      {"Morlaineb, priors", &Morlaineb::variant(), true, ""},
      {"Morlaine, priors, the bound moved out", &Morlaine::variant(), true, "censored 100"},
  };
  testsupport::McMean bounded, moved;
  double moved_sd = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> options = {"cat 3", "seed 5 7"};
    if (c.prior) options.push_back("prior 2 10 -1 10");
    if (*c.censored) options.push_back(c.censored);
    std::vector<double> r;
    Driven d = drive_sampler(*c.v, sampler_par(1, "1", {"2 1 cross", "3 100 cross"}, "80", group, options), data,
                             std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
                               if (round > burn) r.push_back(model::state().r(1, 1));
                             });
    ASSERT_FALSE(d.stopped) << d.out.substr(0, 2000);
    const std::string lead = " !!! round ";
    const std::string what = ": the outer bound +-13 of trait 1 cuts its liabilities: in ";
    std::size_t at = d.out.find(what);
    if (*c.censored) {
      EXPECT_EQ(at, std::string::npos);
      EXPECT_EQ(d.out.find("OPTION censored"), std::string::npos);
      moved = testsupport::batch_mean(r);
      double ss = 0;
      for (double v : r) ss += (v - moved.mean) * (v - moved.mean);
      moved_sd = std::sqrt(ss / static_cast<double>(r.size()));
      continue;
    }
    if (c.prior && c.v == &Morlaine::variant()) bounded = testsupport::batch_mean(r);
    ASSERT_NE(at, std::string::npos) << d.out.substr(d.out.find(" 101 rounds"), 3000);
    const std::size_t start = d.out.rfind('\n', at) + 1;
    const std::string line = d.out.substr(start, d.out.find('\n', at) - start);
    ASSERT_EQ(line.substr(0, lead.size()), lead) << line;
    const int round = std::stoi(line.substr(lead.size()));
    std::size_t p = line.find(what) + what.size();
    const int cut = std::stoi(line.substr(p));
    const std::string of = std::to_string(cut) + " of the " + std::to_string(round - burn) +
                           " rounds after the burn-in, the first round ";
    ASSERT_EQ(line.substr(p, of.size()), of) << line;
    // Told once 50 rounds after the burn-in at least, and half of them, had
    // the cut.
    EXPECT_GE(cut, 50) << line;
    EXPECT_GE(2 * cut, round - burn) << line;
    p += of.size();
    const int first = std::stoi(line.substr(p));
    EXPECT_GT(first, burn);
    EXPECT_LT(first, round);
    const std::string seen = ", its liabilities in outer categories had on average 0.1 % or more of their conditional "
                             "mass in the category beyond the bound (in this round ";
    p = line.find(',', p);
    ASSERT_EQ(line.substr(p, seen.size()), seen) << line;
    EXPECT_GE(std::stod(line.substr(p + seen.size())), 0.1) << line;
    const std::string sd = " %, the trait's residual SD ";
    p = line.find(sd, p);
    ASSERT_NE(p, std::string::npos) << line;
    // The residual SD of the round is R(1, 1)'s root: below the simulated
    // 10.2 and far from 0.
    const double s = std::stod(line.substr(p + sd.size()));
    EXPECT_GT(s, 2) << line;
    EXPECT_LT(s, std::sqrt(r_true)) << line;
    std::string tail = "): the bound, not the data, shapes the posterior; OPTION censored moves the bound (the number "
                       "of categories plus the censoring limit, 10 by default)";
    if (!c.prior) tail += "; with flat priors, a chain that follows the bound as it is moved out has an improper "
                          "posterior (OPTION prior)";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_EQ(count_of(d.out, what), 1u);
    // And at the end of the rounds.
    const std::string end = " !!! the outer bound +-13 of trait 1 cut its liabilities in ";
    at = d.out.find(end);
    ASSERT_NE(at, std::string::npos);
    const std::string end_line = d.out.substr(at, d.out.find('\n', at) - at);
    const int all = std::stoi(end_line.substr(end.size()));
    EXPECT_GE(2 * all, rounds - burn) << end_line;
    EXPECT_EQ(end_line.substr(end.size()), std::to_string(all) + " of the " + std::to_string(rounds - burn) +
                                               " rounds after the burn-in: the samples are the bound's; see the "
                                               "line of round " + std::to_string(round));
  }
  // The bound moved out: R within three posterior SDs of the simulated
  // value; the bound's R far below it (each mean within 4 Monte Carlo SEs).
  EXPECT_NEAR(moved.mean, r_true, 3 * moved_sd + 4 * moved.se);
  EXPECT_LT(bounded.mean + 4 * bounded.se, moved.mean - 3 * moved_sd - 4 * moved.se)
      << bounded.mean << " against " << moved.mean;
}

// Before the first round, each level of a fixed effect whose records of a
// categorical trait are all in one outer category is named: the lowest or
// the highest of three categories (not the middle one), either category of
// a binary trait; never a level with records on both sides, nor a level of
// a random effect. Records "trait herd sire"; the expected lines are built
// from the counts of the records as the test writes them.
TEST(SamplerBounds, LevelsOfOneOuterCategoryAreNamed) {
  struct Herd {
    std::vector<int> codes;  // the categories of its records, in turn
    int count;
  };
  struct Case {
    const char* name;
    const Morlaine::Variant* v;
    int ncat;
    std::vector<Herd> herds;
    std::vector<std::pair<int, int>> named;  // herd and its one category
  };
  const Case cases[] = {
      {"Morlaineb, a binary trait", &Morlaineb::variant(), 2,
       {{{2}, 30}, {{1, 2}, 30}, {{1}, 12}, {{2, 1, 1}, 30}, {{1, 2, 2}, 30}},
       {{1, 2}, {3, 1}}},
      {"Morlaine, a binary trait", &Morlaine::variant(), 2,
       {{{1, 2}, 30}, {{2}, 25}, {{1, 2}, 30}},
       {{2, 2}}},
      {"Morlaine, three categories", &Morlaine::variant(), 3,
       {{{3}, 20}, {{2}, 20}, {{1}, 20}, {{1, 3}, 20}, {{3}, 1}, {{1, 2, 3}, 30}, {{2, 3}, 20}},
       {{1, 3}, {3, 1}, {5, 3}}},
      {"Morlaineb, three categories", &Morlaineb::variant(), 3,
       {{{1, 2, 3}, 30}, {{1, 2}, 20}, {{3}, 7}},
       {{3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data;
    int record = 0;
    for (std::size_t h = 0; h < c.herds.size(); ++h)
      for (int i = 0; i < c.herds[h].count; ++i, ++record)
        // Sires 1..40 in turn: sire 40's records (few) are all of one
        // category in some cases, and a random effect is never named.
        data += std::to_string(c.herds[h].codes[static_cast<std::size_t>(i) % c.herds[h].codes.size()]) + " " +
                std::to_string(h + 1) + " " + std::to_string(record % 40 + 1) + "\n";
    const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.5\n";
    const std::string herds = std::to_string(c.herds.size());
    Driven d = drive_sampler(*c.v,
                             sampler_par(1, "1", {"2 " + herds + " cross", "3 40 cross"}, "1.0", group,
                                         {"cat " + std::to_string(c.ncat), "seed 5 7", "prior 2 5 -1 5"}),
                             data, "3 1\n1\n");
    ASSERT_FALSE(d.stopped) << d.out.substr(0, 3000);
    const std::size_t rounds = d.out.find("* Start Gibbs iteration");
    ASSERT_NE(rounds, std::string::npos);
    const std::string bound = c.ncat == 2 ? "+-12" : "+-13";
    for (const auto& [h, cat] : c.named) {
      const int n = c.herds[static_cast<std::size_t>(h - 1)].count;
      const std::string line =
          " !!! level " + std::to_string(h) + " of effect 1: its " + std::to_string(n) +
          (n == 1 ? " record of trait 1 is in category " : " records of trait 1 are all in category ") +
          std::to_string(cat) + ", an outer one: the data hold its solution on one side only, the outer bound " +
          bound + " of the liabilities on the other (a fixed effect's prior is flat); join its records to another "
                  "level's\n";
      const std::size_t at = d.out.find(line);
      EXPECT_NE(at, std::string::npos) << line << d.out.substr(0, rounds);
      EXPECT_LT(at, rounds);
    }
    EXPECT_EQ(count_of(d.out, " !!! level "), c.named.size()) << d.out.substr(0, rounds);
  }
}

// Levels past the 20th of one effect and trait are counted, not named: 25
// herds of one record each, of a binary trait.
TEST(SamplerBounds, LevelsPastTwentyAreCounted) {
  TempDir dir;
  std::string data;
  for (int h = 1; h <= 25; ++h) data += std::string(h % 2 ? "1" : "2") + " " + std::to_string(h) + "\n";
  for (int i = 0; i < 10; ++i) data += std::string(i % 2 ? "1" : "2") + " 26\n";
  Driven d = drive_sampler(Morlaine::variant(), sampler_par(1, "1", {"2 26 cross"}, "1.0", "", {"cat 2", "seed 5 7"}),
                           data, "2 1\n1\n");
  ASSERT_FALSE(d.stopped) << d.out.substr(0, 3000);
  EXPECT_EQ(count_of(d.out, " !!! level "), 20u);
  EXPECT_NE(d.out.find(" !!! level 20 of effect 1: its 1 record of trait 1 is in category 2, an outer one"),
            std::string::npos);
  EXPECT_EQ(d.out.find(" !!! level 21 "), std::string::npos);
  EXPECT_NE(d.out.find("\n !!! and 5 more levels of effect 1 whose records of trait 1 are all in one outer category\n"),
            std::string::npos);
}

// ---------------------------------------------------------------- one liability

namespace {

// The share of a normal distribution's mass beyond the bound among its mass
// beyond the threshold, from the upper tails in long double: the second
// computation the samplers' share is held against.
long double tail_ratio(int side, double inner, double bound, double mean, double var) {
  const long double sd = std::sqrt(static_cast<long double>(var));
  const long double a = side * (static_cast<long double>(inner) - mean) / sd;
  const long double b = (bound - side * static_cast<long double>(mean)) / sd;
  const long double r2 = std::sqrt(2.0L);
  return std::erfc(b / r2) / std::erfc(a / r2);
}

}  // namespace

// The test that skips a liability's share, against the share itself: where
// it skips, the share's own rule gives exactly 0 (and the true share is
// below 1.5e-8), so the round's sum and the line's figures are those of the
// full computation to the last bit; it skips only with 0.01 SD to spare
// from 6 SDs, so next to that edge, past 1e6 SDs, for variances outside
// [1e-250, 1e250] and for any number that is not finite the share is
// computed. Rows: side, threshold, bound, mean, variance, whether skipped.
TEST(SamplerBounds, ShareOfALiabilitySkippedOnlyWhereItIsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Row {
    int side;
    double inner, bound, mean, var;
    bool skipped;
  };
  const Row rows[] = {
      // A binary trait some 12 SDs from its bound, either category.
      {1, 0, 12, 0.3, 1, true},
      {-1, 0, 12, 0.3, 1, true},
      {1, 0, 12, -0.3, 0.75, true},
      // The bound 6.0101 and 6.0099 SDs from a mean inside the category.
      {1, 0, 12, 12 - 6.0101, 1, true},
      {1, 0, 12, 12 - 6.0099, 1, false},
      {1, -50, 12, 12 - 2 * 6.0101, 4, true},
      {1, -50, 12, 12 - 2 * 6.0099, 4, false},
      // The mean beyond the threshold: the threshold 6.0101 and 6.0099 SDs
      // from the bound.
      {-1, -5.9899, 12, 0, 1, true},
      {-1, -5.9901, 12, 0, 1, false},
      {1, 12 - 6.0101, 12, 0, 1, true},
      {1, 12 - 6.0099, 12, 0, 1, false},
      // Where the share counts: the narrow middle category (SD 10, bound
      // 13), a mean past the bound, a threshold at the bound, one far out.
      {1, 1, 13, 0.5, 100, false},
      {-1, 0, 13, -0.5, 100, false},
      {1, 0, 12, 13, 1, false},
      {1, 12, 12, 0, 1, false},
      {1, 30, 33, 0, 1, false},
      // Past 1e6 SDs, and variances outside the range.
      {1, 0, 12, 0, 1.5e-10, true},
      {1, 0, 12, 0, 1.4e-10, false},
      {1, 0, 1e200, 0, 1e-251, false},
      {1, 0, 1e130, 0, 1e251, false},
      // Numbers that are not finite, and no variance.
      {1, 0, 12, nan, 1, false},
      {1, 0, 12, inf, 1, false},
      {1, 0, 12, -inf, 1, false},
      {1, nan, 12, 0.3, 1, false},
      {1, 0, 12, 0.3, nan, false},
      {1, 0, 12, 0.3, inf, false},
      {1, 0, 12, 0.3, 0, false},
      {1, 0, 12, 0.3, -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "side " << r.side << " threshold " << r.inner << " bound " << r.bound
                                    << " mean " << r.mean << " variance " << r.var);
    const bool skipped = Morlaine::outer_cut_negligible(r.side, r.inner, r.bound, r.mean, r.var);
    EXPECT_EQ(skipped, r.skipped);
    if (!(r.var > 0) || !std::isfinite(r.mean) || !std::isfinite(r.inner) || !std::isfinite(r.var)) continue;
    const double full = Morlaine::outer_cut_share_full(r.side, r.inner, r.bound, r.mean, r.var);
    const long double ref = tail_ratio(r.side, r.inner, r.bound, r.mean, r.var);
    if (skipped) {
      EXPECT_EQ(full, 0.0);
      EXPECT_LT(ref, 1.5e-8L);
    } else if (ref >= 1.5e-8L) {
      // Where the share is computed it is the tails' ratio (the far branch,
      // a above 20 SDs, by the tails' asymptotic ratio).
      EXPECT_NEAR(full, static_cast<double>(ref), 2e-3 * static_cast<double>(ref));
    }
  }
  // The narrow middle category's: the mean 1.25 SDs from the bound and
  // 0.05 short of the threshold, a share far above the line's 0.1 %.
  EXPECT_GT(Morlaine::outer_cut_share_full(1, 1, 13, 0.5, 100), 1e-3);
}

// The same on a fine sweep of the mean across the edge of 6 SDs, for
// variances from 1e-6 to 1e6, both sides and thresholds on either side of
// the mean: every skipped share is exactly 0 in the full computation, and
// every share whose bound (and, for a mean short of the threshold, whose
// threshold) is 6.02 SDs away or more, up to 1e5 SDs, is skipped.
TEST(SamplerBounds, ShareSkippedOnASweepAcrossSixSDs) {
  int skipped = 0, computed = 0;
  for (const double var : {1e-6, 0.01, 1.0, 7.3, 100.0, 1e6})
    for (const int side : {-1, 1})
      for (const double at : {-3.0, -0.5, 0.0, 0.5, 3.0, 7.0}) {
        const double sd = std::sqrt(var), bound = 13;
        for (int i = 0; i <= 9000; ++i) {
          // The mean from 8 SDs inside the bound to 1 SD past it; the
          // threshold at SDs from the mean (at > 0: the mean short of it,
          // outside the category).
          const double dist = (8.0 - i * 0.001) * sd;
          const double mean = side * (bound - dist);
          const double inner = mean + side * at * sd;
          const bool skip = Morlaine::outer_cut_negligible(side, inner, bound, mean, var);
          const double full = Morlaine::outer_cut_share_full(side, inner, bound, mean, var);
          if (skip) {
            ++skipped;
            ASSERT_EQ(full, 0.0) << var << " " << side << " " << at << " " << mean;
          } else {
            ++computed;
          }
          const double u = bound - side * mean, x = side * (inner - mean);
          if (u >= 6.02 * sd && u <= 1e5 * sd && (x < 0 || u - x >= 6.02 * sd)) {
            ASSERT_TRUE(skip) << var << " " << side << " " << at << " " << mean;
          }
        }
      }
  EXPECT_GT(skipped, 0);
  EXPECT_GT(computed, 0);
}

// Whether a liability's conditional mean is within one residual SD of the
// bound or past it, against the test with the root that it stands for, on
// the edges (the mean exactly one SD from the bound and one step of the
// double either side, no variance, a negative or tiny one, numbers that are
// not finite) and on a sweep around the edge.
TEST(SamplerBounds, NearTheBoundAsTheRootSays) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto root = [](int side, double bound, double mean, double rtt) {
    return !(side * mean <= bound - std::sqrt(std::max(rtt, 0.0)));
  };
  struct Row {
    int side;
    double bound, mean, rtt;
    bool near;
  };
  const Row rows[] = {
      {1, 12, 10, 4, false},
      {1, 12, std::nextafter(10.0, 11.0), 4, true},
      {1, 12, std::nextafter(10.0, 9.0), 4, false},
      {-1, 12, -10, 4, false},
      {-1, 12, std::nextafter(-10.0, -11.0), 4, true},
      {1, 12, 0.3, 1, false},
      {1, 12, 12, 0, false},
      {1, 12, std::nextafter(12.0, 13.0), 0, true},
      {1, 12, 12, -1, false},
      {1, 12, 13, 1, true},
      {1, 12, 12 - 1e-300, 1e-300, false},
      {1, 12, 11.9, 1e300, true},
      {1, 12, nan, 1, true},
      {1, 12, 0.3, nan, true},
      {1, 12, inf, 1, true},
      {1, 12, -inf, 1, false},
      {1, 12, 0.3, inf, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "side " << r.side << " bound " << r.bound << " mean " << r.mean << " R(t,t) "
                                    << r.rtt);
    EXPECT_EQ(root(r.side, r.bound, r.mean, r.rtt), r.near);
    EXPECT_EQ(Morlaine::near_outer_bound(r.side, r.bound, r.mean, r.rtt), r.near);
  }
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 200000; ++i) {
    const int side = i % 2 ? 1 : -1;
    const double rtt = std::exp(10 * u(gen)), bound = 12;
    // Means within a few parts in 1e12 of one SD from the bound, and some
    // far from it.
    double out = bound - std::sqrt(rtt) * (1 + (i % 3 ? 1e-12 : 0.5) * u(gen));
    for (int k = 0, steps = i % 7; k < steps; ++k) out = std::nextafter(out, i % 4 < 2 ? -inf : inf);
    const double mean = side * out;
    ASSERT_EQ(Morlaine::near_outer_bound(side, bound, mean, rtt), root(side, bound, mean, rtt))
        << side << " " << mean << " " << rtt;
  }
}
