// The passes over the dense matrices of the genotyped animals on several
// threads. The comparison of G with A22, its adjustments and the inverse
// steps run on one fixture four ways: in order on one thread or on all
// threads (threshold forced to 0), with blocks of 256 columns or of 3. The
// printed report is the same all four ways; with the same blocks every
// matrix is the same to the bit on one thread and on many, because the
// blocks do not depend on the number of threads. Cases: 1, 7 and 300
// animals, with and without removed animals; the fixture of 7 and more
// holds a duplicate sample, so that the search finds it on every path. The
// statistics of the threaded path are also checked against sums taken
// here in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/matrix.h"
#include "genomic/genomic.h"
#include "genomic/genomic_passes.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using sparsem::densem;
using testsupport::capture_stdout;
using testsupport::lines_of;
using testsupport::TempDir;

struct Mode {
  const char* name;
  std::int64_t threads_from;  // elements from which the passes use threads
  int block;                  // columns of a block
};
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
const Mode kModes[] = {{"one thread, blocks of 256", kNever, 256},
                       {"all threads, blocks of 256", 0, 256},
                       {"one thread, blocks of 3", kNever, 3},
                       {"all threads, blocks of 3", 0, 3}};

double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53; }

// A22 = B B' / m + 0.3 I with B uniform on (0, 1), G = A22 plus a small
// symmetric disturbance: both positive definite, correlations of pairs in
// G near 0.4. With dup, animal 5 repeats animal 1 in G but for 0.002 more
// on its diagonal (a correlation of the pair near 0.998, above the
// duplicate threshold 0.9).
void fixture(i64 n, bool dup, densem& g, densem& a22) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 7919 + (dup ? 1 : 0));
  constexpr i64 m = 20;
  Mat<double> b(n, m);
  for (i64 k = 1; k <= m; ++k)
    for (i64 i = 1; i <= n; ++i) b(i, k) = uniform(rng);
  sparsem::zero_densem(a22, n);
  sparsem::zero_densem(g, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = j; i <= n; ++i) {
      double s = 0;
      for (i64 k = 1; k <= m; ++k) s += b(i, k) * b(j, k);
      s /= static_cast<double>(m);
      if (i == j) s += 0.3;
      a22.x(i, j) = a22.x(j, i) = s;
      g.x(i, j) = g.x(j, i) = s + 0.01 * (uniform(rng) - 0.5);
    }
  if (dup) {
    for (i64 k = 1; k <= n; ++k) g.x(5, k) = g.x(k, 5) = g.x(1, k);
    g.x(1, 5) = g.x(5, 1) = g.x(1, 1);
    g.x(5, 5) = g.x(1, 1) + 0.002;
  }
}

struct Result {
  std::vector<std::string> lines;  // the report without its lines of times
  std::vector<Mat<double>> mats;   // G, A22, A22-inverse, G-inverse, GimA22i
};

// Step 8 and steps 9 to 12 of the setup with every adjustment of G on,
// msg 1 (statistics, regressions and correlations printed).
Result run_setup(i64 n, bool removed, const Mode& mode) {
  State& s = genomic::state();
  s.reset();
  s.densethreadsfrom = mode.threads_from;
  s.denseblock = mode.block;
  s.msg = 1;
  s.ngen = static_cast<int>(n);
  s.genid.resize(n);
  for (i64 i = 1; i <= n; ++i) s.genid(i) = static_cast<int>(i);
  s.flaggen.resize(n, 0);
  if (removed) {
    s.flaggen(n) = 3;
    if (n > 2) s.flaggen(2) = 1;
  }
  densem g;
  fixture(n, n >= 7, g, s.a22);
  s.opg.make = s.opa22.make = true;
  // One animal has no off-diagonal to regress on or to tune by.
  s.lreggona = s.lsuggest = n > 1;
  s.whichtunedg = 2;
  s.thrstopcorag = -2;  // the duplicate of 7 animals lowers the correlation
  s.walpha = 0.95;
  s.wbeta = 0.05;
  s.wgamma = 0.05;
  s.wdelta = 0.01;
  s.opa22i.make = s.opgi.make = s.opgima22i.make = true;
  s.wtau = 1.1;
  s.womega = 0.9;
  Result r;
  Mat<double> adjusted;  // G as step 8 leaves it: its inverse then takes its storage
  const std::string out = capture_stdout([&] {
    genomic::adjust_g(g, s);
    adjusted = g.x;
    genomic::derived_matrices(g);
  });
  for (const std::string& l : lines_of(out))
    if (l.find("time") == std::string::npos) r.lines.push_back(l);
  r.mats = {adjusted, s.a22.x, s.a22i.x, s.gi.x, s.gima22i.x};
  return r;
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(GenomicPasses, ThreadedAndSerialPathsGiveTheSameReportAndMatrices) {
  TempDir dir;
  for (i64 n : {1, 7, 300})
    for (bool removed : {false, true}) {
      const std::string what = "n " + std::to_string(n) + (removed ? " with removed animals" : "");
      std::vector<Result> runs;
      for (const Mode& m : kModes) runs.push_back(run_setup(n, removed, m));
      const Result& first = runs[0];
      // The report holds what the passes print.
      for (const char* part : {" Statistic of Genomic Matrix", " Statistic of Inv. Genomic- A22 Matrix",
                               "     Off-diagonal  ", " Off-Diagonal", "    Correlation Off-Diagonal elements G & A",
                               " Blend G as alpha*G + beta*A22", "Adjust G as G + delta ",
                               " Adjusting G-inverse : Tau * G-inverse "})
        EXPECT_TRUE(contains(first.lines, part)) << what << ": " << part;
      if (n > 1) {
        EXPECT_TRUE(contains(first.lines, "    Correlation all elements G & A")) << what;
        EXPECT_TRUE(contains(first.lines, " Scale G matrix according to A22 -  Method: 2")) << what;
      }
      EXPECT_EQ(contains(first.lines, " *  Possible genotype samples duplicates *"), n >= 7) << what;
      for (std::size_t k = 1; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k].lines, first.lines) << what << ": " << kModes[k].name;
        // Same blocks: the same bits on one thread and on all.
        if (kModes[k].block == kModes[k - 1].block) {
          ASSERT_EQ(runs[k].mats.size(), runs[k - 1].mats.size());
          for (std::size_t q = 0; q < runs[k].mats.size(); ++q)
            EXPECT_TRUE(runs[k].mats[q] == runs[k - 1].mats[q]) << what << ": " << kModes[k].name << ", matrix " << q;
        }
      }
      // A removed animal has identity rows and columns in G, A22 and both
      // inverses, and so none in GimA22i.
      if (removed)
        for (std::size_t q = 0; q < first.mats.size(); ++q)
          for (i64 j = 1; j <= n; ++j) {
            const double want = q < 4 && n == j ? 1.0 : 0.0;
            EXPECT_EQ(first.mats[q](n, j), want) << what << ", matrix " << q;
            EXPECT_EQ(first.mats[q](j, n), want) << what << ", matrix " << q;
          }
    }
}

TEST(GenomicPasses, ThreadedStatisticsEqualSumsTakenHere) {
  // Off-diagonal count, mean, least, largest and variance of a matrix of
  // 300 (the fixture's G times 100, so that the variance shows in three
  // decimals), taken here in long double, against the threaded path with
  // blocks of 3 columns.
  densem g, a22;
  fixture(300, false, g, a22);
  for (double& v : g.x.std()) v *= 100;
  State& s = genomic::state();
  s.reset();
  s.densethreadsfrom = 0;
  s.denseblock = 3;
  long double sum = 0, ss = 0;
  double lo = g.x(2, 1), hi = lo;
  const i64 n = g.n, count = n * n - n;
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i)
      if (i != j) {
        sum += g.x(i, j);
        lo = std::min(lo, g.x(i, j));
        hi = std::max(hi, g.x(i, j));
      }
  const long double mean = sum / count;
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i)
      if (i != j) ss += (g.x(i, j) - mean) * (g.x(i, j) - mean);
  char want[128];
  std::snprintf(want, sizeof want, "     Off-diagonal  %10lld%10.3f%10.3f%10.3f%10.3f", static_cast<long long>(count),
                static_cast<double>(mean), lo, hi, static_cast<double>(ss / (count - 1)));
  const std::vector<std::string> lines = lines_of(capture_stdout([&] { genomic::statmat(g, s.opg); }));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], want);
  EXPECT_NEAR(static_cast<double>(ss / (count - 1)), 25.0, 20.0) << "a variance that shows in the line";
}

TEST(GenomicPasses, BlocksCoverEveryColumnOnce) {
  // Every column in exactly one block, blocks of the set width in order,
  // on one thread and on all.
  State& s = genomic::state();
  for (const Mode& m : kModes)
    for (i64 n : {0, 1, 7, 300}) {
      s.reset();
      s.densethreadsfrom = m.threads_from;
      s.denseblock = m.block;
      std::vector<int> seen(static_cast<std::size_t>(n) + 1, 0);
      const std::vector<i64> firsts =
          genomic::dense_block_partials<i64>(n, [&](i64 j0, i64 j1) {
            for (i64 j = j0; j <= j1; ++j) ++seen[static_cast<std::size_t>(j)];
            return j0;
          });
      const i64 blocks = n == 0 ? 0 : (n + m.block - 1) / m.block;
      ASSERT_EQ(static_cast<i64>(firsts.size()), blocks) << m.name << " n " << n;
      for (i64 b = 0; b < blocks; ++b) EXPECT_EQ(firsts[static_cast<std::size_t>(b)], b * m.block + 1);
      for (i64 j = 1; j <= n; ++j) EXPECT_EQ(seen[static_cast<std::size_t>(j)], 1) << m.name << " column " << j;
    }
}

// Without the inverse test (which reads G again) the G-inverse is made in
// G's own storage; with it, from a copy of G. Both give the same inverse to
// the bit, and the in-place one is the inverse of the G that went in.
TEST(GenomicPasses, GInverseMadeWhereGStandsEqualsTheOneFromACopy) {
  TempDir dir;
  const i64 n = 40;
  Mat<double> inverse[2];
  densem kept_g;
  for (int test : {0, 1}) {
    State& s = genomic::state();
    s.reset();
    densem g;
    fixture(n, false, g, s.a22);
    kept_g = g;
    s.opgi.make = true;
    s.opgi.which = 3;
    s.opgi.test = test == 1;
    s.opgima22i.make = false;
    capture_stdout([&] { genomic::derived_matrices(g); });
    EXPECT_EQ(g.n == 0, test == 0) << test;  // G taken over only without the test
    inverse[test] = s.gi.x;
  }
  EXPECT_EQ(inverse[0], inverse[1]);
  double worst = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      double p = 0;
      for (i64 k = 1; k <= n; ++k) p += kept_g.x(i, k) * inverse[0](k, j);
      worst = std::max(worst, std::fabs(p - (i == j ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-9);
  genomic::state().reset();
}
