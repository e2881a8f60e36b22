// The genomic relationship matrix G and its comparison with A22. G is built
// from byte codes of a small fixture (4 genotyped animals, 5 SNPs with the
// allele frequencies 0.5, 0.5, 0.875, 0.375, 0.25) and compared with the
// textbook formulas evaluated here by plain loops: method 1 as
// Z Z' / sqrt(d_i d_k) with d the sum of 2pq over the SNPs an animal has,
// methods 2 and 4 as the per-SNP standardised sum divided by the
// geometric mean of the animals' SNP counts. Hand-worked values: with no
// genotype missing 2 sum pq = 2.0625, G(1,1) = 1.375 / 2.0625 = 2/3 and
// G(1,2) = -0.375 / 2.0625 = -2/11.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "dense/tiled.h"
#include "frame/layout.h"
#include "frame/matrix.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "genomic/genomic.h"
#include "genomic/genomic_kernels.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using sparsem::densem;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

using Codes = std::vector<std::vector<int>>;  // [animal][snp]

// Codes of the genotyped animals 3, 4, 5 and 6 of the pedigree
// 1 0 0 / 2 0 0 / 3 1 2 / 4 1 2 / 5 3 4 / 6 1 0.
const Codes kCodes = {{0, 1, 2, 1, 0}, {1, 0, 1, 1, 1}, {1, 1, 2, 0, 0}, {2, 2, 2, 1, 1}};
// Each frequency is the column sum of kCodes over its 8 alleles: 4, 4, 7, 3 and 2 eighths. Tests
// that blank out or replace codes keep passing this vector, so it is an input in its own right and
// is not recomputed from the codes.
const std::vector<double> kFreq = {0.5, 0.5, 0.875, 0.375, 0.25};
// Relationships that follow from the pedigree above. Animal 5 has full sibs 3 and 4 as parents,
// hence the diagonal 1 + 0.5 / 2 = 1.25, and its relationship with either parent is (1 + 0.5) / 2
// = 0.75. The mean diagonal is 4.25 / 4 and the off-diagonal elements sum to 5.5, which the tuning
// tests rely on.
const double kA22[4][4] = {{1, .5, .75, .25}, {.5, 1, .75, .25}, {.75, .75, 1.25, .25}, {.25, .25, .25, 1}};

// Code 5 marks a genotype that was not observed; the kernel tests hand the same 5 to codes_product
// as its missing code.
bool missing(int c) { return c == 5; }

// The state as the centring step leaves it for G: codes, frequencies, the
// per-SNP weights of the method and the per-animal denominators.
genomic::setup_work load(const Codes& x, const std::vector<double>& p, int method) {
  // This is the one shared state object that the genomic routines read, so load must run before
  // build, and a test that wants another scaling or verbosity has to set it after load, because
  // the reset below wipes it.
  State& s = genomic::state();
  s.reset();
  const i64 n = static_cast<i64>(x.size()), ns = static_cast<i64>(p.size());
  s.ngen = static_cast<int>(n);
  s.nsnp = static_cast<int>(ns);
  // The state holds SNPs in rows and animals in columns, the transpose of Codes, so the indices
  // swap in the copy below and also move from 0-based to 1-based.
  s.codes.resize(ns, n);
  s.genid.resize(n);
  s.flaggen.resize(n, 0);
  for (i64 i = 1; i <= n; ++i) {
    // Rows 1 to 4 get the identities 3 to 6, matching the pedigree of the fixture; the duplicates
    // test expects these numbers in its output line.
    s.genid(i) = static_cast<int>(i + 2);
    for (i64 j = 1; j <= ns; ++j) s.codes(j, i) = static_cast<std::uint8_t>(x[i - 1][j - 1]);
  }
  // build reads the method back from here, so the method that createg runs is the one the weights
  // and denominators below were prepared for.
  s.opg.which = method;
  genomic::setup_work w;
  w.pcentre.resize(ns);
  w.pscale.resize(ns);
  w.wsnp.resize(ns);
  // The start value 0 matters, since the last loop adds to the denominators.
  w.denom.resize(n, 0.0);
  for (i64 j = 1; j <= ns; ++j) {
    const double q = p[j - 1], v = 2 * q * (1 - q);
    // One frequency serves both for centring and for scaling here, so a test cannot tell the two
    // vectors apart by their values.
    w.pcentre(j) = w.pscale(j) = q;
    // Methods 2 and 3 get the square root because the factor goes onto each of the two centred
    // codes, and their product then carries 1 / v. At q = 0.5, v is 0.5 and the weight is about
    // 1.414, whose square is 2 = 1 / v. Method 4 applies its weight once, inside the product, and
    // so needs 1 / v itself.
    w.wsnp(j) = (method == 2 || method == 3) ? std::sqrt(1 / v) : 1 / v;
  }
  // Method 1 adds up 2pq over the SNPs an animal has, 0.5 + 0.5 + 0.21875 + 0.46875 + 0.375 =
  // 2.0625 when none is missing; the other methods count those SNPs, giving 5. An animal with no
  // observed SNP keeps the denominator 0.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= ns; ++j)
      if (!missing(x[i - 1][j - 1])) w.denom(i) += method == 1 ? 2 * p[j - 1] * (1 - p[j - 1]) : 1.0;
  return w;
}

// Textbook G: sum over the SNPs both animals have of the centred codes,
// each SNP divided by 2pq when standardised, over sqrt(d_i d_k).
std::vector<std::vector<double>> textbook(const Codes& x, const std::vector<double>& p, bool standardised,
                                          const std::vector<double>& snpw = {}) {
  const std::size_t n = x.size(), ns = p.size();
  // The denominators belong to single animals: an animal's own observed SNPs count here even where
  // its partner lacks the genotype.
  std::vector<double> d(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < ns; ++j)
      if (!missing(x[i][j])) d[i] += standardised ? 1.0 : 2 * p[j] * (1 - p[j]);
  std::vector<std::vector<double>> g(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      double t = 0;
      for (std::size_t j = 0; j < ns; ++j) {
        // A SNP missing in either animal leaves the numerator only. With one genotype missing in
        // animal 1 and none in animal 2, the standardised sum runs over 4 SNPs but is divided by
        // sqrt(4 * 5).
        if (missing(x[i][j]) || missing(x[k][j])) continue;
        // Animal 1 has the centred codes -1, 0, 0.25, 0.25, -0.5 and animal 2 has 0, -1, -0.75,
        // 0.25, 0.5. Their products sum to -0.1875 + 0.0625 - 0.25 = -0.375, and the squares of
        // animal 1 sum to 1.375.
        double term = (x[i][j] - 2 * p[j]) * (x[k][j] - 2 * p[j]);
        if (standardised) term /= 2 * p[j] * (1 - p[j]);
        // SNP weights act on the numerator alone; the denominators d stay unweighted.
        if (!snpw.empty()) term *= snpw[j];
        t += term;
      }
      g[i][k] = t / std::sqrt(d[i] * d[k]);
    }
  return g;
}

// Sizes g to the number of animals in the state and runs the G step with the method stored there.
// The result carries the printed output and, if the step stopped the run, its message, so a
// refusal can be tested like any other outcome. load must have been called before.
testsupport::StopResult build(densem& g, genomic::setup_work& w) {
  sparsem::zero_densem(g, genomic::state().ngen);
  return run_capture([&] { genomic::createg(g, w, genomic::state().opg.which, 1); });
}

// Compares element by element, reading the 1-based g against the 0-based want. The ASSERT on the
// order leaves this helper only, which keeps the loops from reading outside want; the calling test
// goes on with its next statement.
void expect_matrix(const densem& g, const std::vector<std::vector<double>>& want, double tol,
                   const std::string& what) {
  ASSERT_EQ(g.n, static_cast<i64>(want.size())) << what;
  for (i64 i = 1; i <= g.n; ++i)
    for (i64 k = 1; k <= g.n; ++k) EXPECT_NEAR(g.x(i, k), want[i - 1][k - 1], tol) << what << " " << i << "," << k;
}

// Copies a square table into a densem. The order comes from the number of rows, so each row must
// hold at least that many values.
densem dense(const std::vector<std::vector<double>>& v) {
  densem a;
  sparsem::zero_densem(a, static_cast<i64>(v.size()));
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) a.x(i, j) = v[i - 1][j - 1];
  return a;
}

// Returns a fresh matrix on each call, so tests can overwrite one copy as G while another stays
// intact as A22.
densem a22() {
  std::vector<std::vector<double>> v(4, std::vector<double>(4));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v[i][j] = kA22[i][j];
  return dense(v);
}

}  // namespace

// ---------------------------------------------------------------- methods

TEST(GenomicG, MethodOneIsTheCentredCrossProductOverTwiceSumPq) {
  // The G step leaves a file named sum2pq at a relative path, read back below, so the directory
  // object has to live until the checks are done.
  TempDir dir;
  genomic::setup_work w = load(kCodes, kFreq, 1);
  densem g;
  testsupport::StopResult r = build(g, w);
  // Checked before the matrix, so that a stopped run ends the test with its message and not with a
  // series of wrong elements.
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_NEAR(g.x(1, 1), 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(g.x(1, 2), -2.0 / 11.0, 1e-12);
  // The mirrored element is tested by itself because G has to be filled in both triangles, not in
  // one.
  EXPECT_NEAR(g.x(2, 1), -2.0 / 11.0, 1e-12);
  expect_matrix(g, textbook(kCodes, kFreq, false), 1e-12, "method 1");
  // 2.0625 has an exact binary form, as have the five terms it is summed from, so no loose
  // tolerance is needed.
  EXPECT_DOUBLE_EQ(genomic::state().sum2pq, 2.0625);
  EXPECT_EQ(read_file("sum2pq"), " 2.0625\n");
  // With the default verbosity the step prints only these lines.
  ASSERT_EQ(r.output.rfind("\n Calculating G Matrix \n MMP - OPTML\n Elapsed time ", 0), 0u) << r.output;
  // The four line ends are the leading empty line, the heading, the product line and the timing
  // line; a further message at this verbosity would break the count.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 4) << r.output;
}

TEST(GenomicG, StandardisedMethodsMatchThePerSnpFormula) {
  // The three missing codes fall on different animals and different SNPs: animal 3 lacks SNP 2,
  // animal 1 SNP 4 and animal 4 SNP 1. The SNP counts become 4, 5, 4 and 4, so a common divisor in
  // place of sqrt(d_i d_k) would show.
  Codes withmissing = kCodes;
  withmissing[2][1] = 5;
  withmissing[0][3] = 5;
  withmissing[3][0] = 5;
  struct Case {
    int method;
    const Codes* x;
  };
  // Methods 2 and 4 must give the same matrix by different routes. Method 1 joins with missing
  // codes because only then do its denominators differ between animals; animal 1, for instance,
  // falls to 2.0625 - 0.46875 = 1.59375.
  for (const Case& c : {Case{2, &kCodes}, Case{4, &kCodes}, Case{2, &withmissing}, Case{4, &withmissing},
                        Case{1, &withmissing}}) {
    TempDir dir;
    genomic::setup_work w = load(*c.x, kFreq, c.method);
    densem g;
    testsupport::StopResult r = build(g, w);
    ASSERT_FALSE(r.stopped) << r.message;
    // The cases hold pointers, so comparing addresses is enough to tell the complete fixture from
    // the one with missing codes.
    const std::string what = "method " + std::to_string(c.method) + (c.x == &kCodes ? "" : " with missing");
    expect_matrix(g, textbook(*c.x, kFreq, c.method != 1), 1e-12, what);
    // Method 4 weights inside the product and prints no product lines.
    EXPECT_EQ(r.output.find("MMP - OPTML") != std::string::npos, c.method != 4) << what;
  }
}

TEST(GenomicG, MethodThreeKeepsStandardisedOffDiagonalAndTakesTheUnifiedDiagonal) {
  // A heterozygote at p = 0.5 has a centred value of 0 but is observed: it
  // contributes (1 - 2 + 0.5) / 0.5 = -1 to its animal's diagonal term.
  Codes x = kCodes;
  // Animal 2 loses SNP 5, which makes its diagonal an average over 4 SNPs while the others use 5.
  // A divisor fixed at the number of SNPs would fail here.
  x[1][4] = 5;
  TempDir dir;
  genomic::setup_work w = load(x, kFreq, 3);
  densem g;
  testsupport::StopResult r = build(g, w);
  ASSERT_FALSE(r.stopped) << r.message;
  // Supplies the off-diagonal elements; its diagonal is replaced in the loop below.
  auto std2 = textbook(x, kFreq, true);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double t = 0;
    int nobs = 0;
    for (std::size_t j = 0; j < kFreq.size(); ++j) {
      if (missing(x[i][j])) continue;
      const double p = kFreq[j], c = x[i][j];
      // The term depends on the code itself and not on a centred value, so a routine that works
      // only from centred codes cannot tell an observed heterozygote from a missing genotype at p
      // = 0.5. For code 0 at p = 0.25 it gives 0.125 / 0.375 = 1/3.
      t += (c * c - (1 + 2 * p) * c + 2 * p * p) / (2 * p * (1 - p));
      ++nobs;
    }
    // The average runs over the SNPs this animal has. The method is not defined here for an animal
    // with none, as nobs would be 0.
    std2[i][i] = 1 + t / nobs;
  }
  expect_matrix(g, std2, 1e-12, "method 3");
  // Animal 1: SNPs 1 and 2 at p = 0.5 with codes 0 and 1 give +1 and -1;
  // SNP 3 (code 2, p = 7/8) 1/7; SNP 4 (code 1, p = 3/8) -1; SNP 5 (code 0,
  // p = 1/4) 1/3: the diagonal is 1 + (-11/21) / 5.
  EXPECT_NEAR(g.x(1, 1), 1 - 11.0 / 105.0, 1e-12);
  EXPECT_NE(r.output.find(" UAR\n"), std::string::npos);
}

// Each element is divided by sqrt(d_i d_k): 6 / 4 = 1.5 and 6 / 9 on the diagonal, 6 / sqrt(36) =
// 1 off it. Dividing by rows or columns alone would leave 1.5 or 2/3 off the diagonal and make G
// asymmetric.
TEST(GenomicG, ScalegDividesBothWays) {
  Mat<double> g(2, 2, 6.0);
  Vec<double> d(2);
  d(1) = 4;
  d(2) = 9;
  genomic::scaleg(g, d);
  EXPECT_DOUBLE_EQ(g(1, 1), 1.5);
  EXPECT_DOUBLE_EQ(g(1, 2), 1.0);
  EXPECT_DOUBLE_EQ(g(2, 1), 1.0);
  EXPECT_DOUBLE_EQ(g(2, 2), 6.0 / 9.0);
}

TEST(GenomicG, WeightFileWeightsEverySnpProduct) {
  TempDir dir;
  genomic::setup_work w = load(kCodes, kFreq, 1);
  // The 0 drops SNP 4 from the products while the divisor stays 2.0625. G(1,1) becomes (2 * 1 + 1
  // * 0.0625 + 3 * 0.25) / 2.0625 = 2.8125 / 2.0625 = 15/11.
  const std::vector<double> snpw = {2.0, 0.5, 1.0, 0.0, 3.0};
  // The weights must be in place before build, which hands w to the G step; in the other tests
  // wfile is left as load made it.
  w.wfile.resize(5);
  for (i64 j = 1; j <= 5; ++j) w.wfile(j) = snpw[static_cast<std::size_t>(j - 1)];
  densem g;
  ASSERT_FALSE(build(g, w).stopped);
  expect_matrix(g, textbook(kCodes, kFreq, false, snpw), 1e-12, "weighted");
}

TEST(GenomicG, TraceAndGianolaScalings) {
  // Trace: the cross-product divided by its mean diagonal.
  {
    TempDir dir;
    genomic::setup_work w = load(kCodes, kFreq, 1);
    // Has to follow load, whose reset would put the scaling back to its default.
    genomic::state().whichscale = 2;
    densem g;
    testsupport::StopResult r = build(g, w);
    ASSERT_FALSE(r.stopped) << r.message;
    auto raw = textbook(kCodes, kFreq, false);
    double md = 0;
    // Multiplying by 2.0625 undoes the division in textbook and gives back the raw cross-product.
    // This works only because no genotype is missing, so that each animal has that same
    // denominator. The raw diagonal is 1.375, 1.875, 0.875 and 2.375, with mean 1.625.
    for (int i = 0; i < 4; ++i) md += raw[i][i] * 2.0625;
    md /= 4;
    for (auto& row : raw)
      for (double& v : row) v = v * 2.0625 / md;
    expect_matrix(g, raw, 1e-12, "trace");
    double dsum = 0;
    for (i64 i = 1; i <= 4; ++i) dsum += g.x(i, i);
    EXPECT_NEAR(dsum / 4, 1.0, 1e-12);
    // Despite its name the field then holds the divisor that was used, here the mean diagonal
    // 1.625 and not the sum of 2pq.
    EXPECT_DOUBLE_EQ(genomic::state().sum2pq, md);
    EXPECT_NE(r.output.find("\n\n Scale Trace "), std::string::npos) << r.output;
  }
  // Gianola: k times x from the beta distribution fitted to the scale
  // frequencies; its lines with msg above 10.
  {
    TempDir dir;
    genomic::setup_work w = load(kCodes, kFreq, 1);
    State& s = genomic::state();
    s.whichscale = 3;
    s.whichfreqscale = 2;
    // The state keeps this verbosity after build, so the direct call of getscalegianola further
    // down prints its lines as well.
    s.msg = 11;
    // The frequencies sum to 2.5, so their mean is 0.5. The squared deviations sum to 0.21875,
    // which gives the variance 0.21875 / 4 = 0.0546875.
    const double k = 5, mean = 2.5 / 5;
    double h = 0, ss = 0;
    for (double q : kFreq) {
      h += q * (1 - q) / k;
      ss += (q - mean) * (q - mean);
    }
    // A beta distribution with mean m and parameters al and be has the variance m(1 - m) / (al +
    // be + 1). Solved for al + be this is c = 0.25 / 0.0546875 - 1 = 25/7, split by the mean into
    // 25/14 and 25/14.
    const double var = ss / (k - 1), c = mean * (1 - mean) / var - 1;
    const double al = mean * c, be = (1 - mean) * c;
    const double p0 = al / (al + be), q0 = be / (al + be);
    // With p0 = q0 the first square vanishes. What remains is 5 * 2 * 0.20625 * (39/7) / (25/7) =
    // 2.0625 * 1.56 = 3.2175.
    const double scale = k * ((p0 - q0) * (p0 - q0) + 2 * h * (2 + al + be) / (al + be));
    densem g;
    testsupport::StopResult r = build(g, w);
    ASSERT_FALSE(r.stopped) << r.message;
    auto want = textbook(kCodes, kFreq, false);
    for (auto& row : want)
      for (double& v : row) v = v * 2.0625 / scale;
    expect_matrix(g, want, 1e-12, "gianola");
    EXPECT_NEAR(genomic::state().sum2pq, scale, 1e-12);
    double again = 0;
    // Called again on the scale frequencies after the G step; the equal result shows that the step
    // used this function's value and left pscale fit for a second call.
    const std::string lines = testsupport::capture_stdout([&] { again = genomic::getscalegianola(w.pscale); });
    EXPECT_NEAR(again, scale, 1e-12);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 7);
    EXPECT_NE(r.output.find("   Scale using correction by Gianola et al 2009\n      Mean Freq:               0.5000\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\n\n Scale Gianola et al. 2009 "), std::string::npos);
  }
}

TEST(GenomicG, RefusedMethodsScalesAndDivisors) {
  // With every code missing there is nothing to sum, and each denominator from load is 0.
  Codes none(4, std::vector<int>(5, 5));
  Codes het(4, std::vector<int>(5, 1));  // every centred value 0 at p = 0.5
  const std::vector<double> half(5, 0.5);
  struct Case {
    const char* what;
    const Codes* x;
    std::vector<double> p;
    int method, scale;
    std::string message;
  };
  // Equal frequencies have no variance to speak of, and the beta fit divides by that variance.
  const std::vector<double> flat(5, 0.3);
  // Each message needs to be only a part of the one produced. The trace case without SNPs expects
  // the complaint about SNPs, not the one about a zero mean diagonal, so the SNP check has to come
  // first.
  for (const Case& c : {
           Case{"method", &kCodes, kFreq, 5, 1, " G method not implemented 5\n"},
           Case{"scaling", &kCodes, kFreq, 1, 4, " wrong whichscale 4\n"},
           Case{"no SNP", &none, kFreq, 1, 1, "no SNP left"},
           Case{"no SNP, trace", &none, kFreq, 2, 2, "no SNP left"},
           Case{"zero mean diagonal", &het, half, 1, 2, "mean diagonal is 0"},
           Case{"Gianola of equal frequencies", &kCodes, flat, 1, 3, "Gianola scale"},
       }) {
    TempDir dir;
    genomic::setup_work w = load(*c.x, c.p, c.method);
    // Set for each case after load. The whichfreqscale below is given to all cases alike, although
    // only the Gianola scaling is tested with it elsewhere in these tests.
    genomic::state().whichscale = c.scale;
    genomic::state().whichfreqscale = 2;
    densem g;
    testsupport::StopResult r = build(g, w);
    // EXPECT lets the remaining cases run when one of them is not refused.
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    // A refusal has to come before the scale is written, so that no sum2pq file is left behind by
    // a run that failed.
    EXPECT_FALSE(std::filesystem::exists("sum2pq")) << c.what;
  }
}

// ---------------------------------------------------------------- kernels

TEST(GenomicKernels, ProductsEqualPlainLoops) {
  // Sizes across the block edges: more SNPs than one block of codes, and a
  // weighted product over more than 1024 SNPs with weights of both signs.
  const i64 n = 7, m = genomic::codes_block(n) + 13;
  Mat<double> z(n, m);
  Mat<std::uint8_t> codes(m, n);
  Vec<double> shift(m), mult(m), rowf(n), w(m);
  unsigned seed = 12345;
  // A linear congruential generator with a fixed seed, so the data repeat from run to run.
  // Unsigned arithmetic wraps by definition, and the shift takes the upper bits because the lower
  // ones of such a generator have short periods.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (i64 j = 1; j <= m; ++j) {
    shift(j) = (next() % 200) / 100.0;
    mult(j) = 0.5 + (next() % 100) / 100.0;
    // The weights run from -3 to 3 and include 0, so a kernel that takes square roots of the
    // weights has to cope with negative ones.
    w(j) = (next() % 7) - 3.0;
    for (i64 i = 1; i <= n; ++i) {
      // About a quarter of the codes become the missing code 5; the others take a second draw for
      // 0, 1 or 2.
      const std::uint8_t c = static_cast<std::uint8_t>(next() % 4 == 3 ? 5 : next() % 3);
      codes(j, i) = c;
    }
  }
  // The row factors go from 1/2 to 1/8 and differ between animals, so a factor applied to one side
  // only, or to the wrong row, changes the product.
  for (i64 i = 1; i <= n; ++i) rowf(i) = 1.0 / (i + 1);
  // z is the explicit form of what codes_product works out from the codes: centred, multiplied by
  // the SNP factor and the row factor, with 0 for a missing code. A zero adds nothing to a
  // product, which is how missing genotypes drop out.
  for (i64 j = 1; j <= m; ++j)
    for (i64 i = 1; i <= n; ++i)
      z(i, j) = codes(j, i) == 5 ? 0.0 : (codes(j, i) - shift(j)) * mult(j) * rowf(i);

  Mat<double> plain(n, n, 0.0), weighted(n, n, 0.0);
  // Counts the codes that are not missing over all animals and SNPs; codes_product must return
  // this number besides filling its matrix.
  std::int64_t observed = 0;
  for (i64 j = 1; j <= m; ++j)
    for (i64 i = 1; i <= n; ++i) {
      observed += codes(j, i) != 5;
      for (i64 k = 1; k <= n; ++k) {
        plain(i, k) += z(i, j) * z(k, j);
        weighted(i, k) += z(i, j) * z(k, j) * w(j);
      }
    }
  // The tolerance is 1e-9 relative for large elements and absolute for those near 0, since blocked
  // sums add in another order than the plain loops and round differently.
  auto near = [&](const Mat<double>& a, const Mat<double>& b, const char* what) {
    ASSERT_EQ(a.rows(), n) << what;
    ASSERT_EQ(a.cols(), n) << what;
    for (i64 i = 1; i <= n; ++i)
      for (i64 k = 1; k <= n; ++k) EXPECT_NEAR(a(i, k), b(i, k), 1e-9 * (1 + std::fabs(b(i, k)))) << what;
  };
  // The same g goes through the calls below without being cleared, so each kernel must set its
  // result and not add to what the previous one left.
  Mat<double> g;
  EXPECT_EQ(genomic::codes_product(g, codes, 5, shift, mult, rowf), observed);
  near(g, plain, "codes");
  // The output is tested along with the numbers because the variants differ in it: mmp prints the
  // product line and the time, mmpoptml and mmpoptmlp their line only, mmpleutenegger nothing.
  std::string out = testsupport::capture_stdout([&] { genomic::mmp(g, z); });
  near(g, plain, "mmp");
  EXPECT_EQ(out.rfind(" MMP - OPTML\n Elapsed time ", 0), 0u) << out;
  out = testsupport::capture_stdout([&] { genomic::mmpoptml(g, z); });
  near(g, plain, "mmpoptml");
  EXPECT_EQ(out, " MMP - OPTML\n");
  out = testsupport::capture_stdout([&] { genomic::mmpoptmlp(g, z); });
  near(g, plain, "mmpoptmlp");
  EXPECT_EQ(out, " MMP - OPTMLP\n");
  out = testsupport::capture_stdout([&] { genomic::mmpleutenegger(g, z, w); });
  near(g, weighted, "mmpleutenegger");
  EXPECT_EQ(out, "");

  // No SNP: a zero matrix, and mmp still prints both lines.
  Mat<double> empty(3, 0);
  out = testsupport::capture_stdout([&] { genomic::mmp(g, empty); });
  // g was 7 by 7 before this call, so the order 3 shows that the kernel sizes the result also when
  // there is no column to work on.
  EXPECT_EQ(g.rows(), 3);
  for (double v : g.std()) EXPECT_EQ(v, 0.0);
  EXPECT_NE(out.find("Elapsed time"), std::string::npos);
}

TEST(GenomicKernels, GeneralProductAndItsWrappers) {
  Mat<double> a(2, 3), b(3, 2);
  double v = 1;
  // std() walks the storage column by column, and v runs on from a into b. The results below would
  // differ for a row-wise layout.
  for (double& x : a.std()) x = v++;  // a = [1 3 5; 2 4 6]
  for (double& x : b.std()) x = v++;  // b = [7 10; 8 11; 9 12]
  Mat<double> c = genomic::mymatmulmmr8(a, b);
  ASSERT_EQ(c.rows(), 2);
  ASSERT_EQ(c.cols(), 2);
  EXPECT_EQ(c(1, 1), 1 * 7 + 3 * 8 + 5 * 9);
  EXPECT_EQ(c(2, 1), 2 * 7 + 4 * 8 + 6 * 9);
  EXPECT_EQ(c(1, 2), 1 * 10 + 3 * 11 + 5 * 12);
  EXPECT_EQ(c(2, 2), 2 * 10 + 4 * 11 + 6 * 12);
  Vec<double> x(3, 1.0), y(2, 1.0);
  x(2) = 2;
  // With x = (1, 2, 1) the first element is 1 * 1 + 3 * 2 + 5 * 1 = 12.
  Vec<double> ax = genomic::mymatmulmvr8(a, x);
  EXPECT_EQ(ax(1), 1 + 6 + 5);
  EXPECT_EQ(ax(2), 2 + 8 + 6);
  // A vector of ones from the left gives the column sums of a, so the third element is 5 + 6.
  Vec<double> ya = genomic::mymatmulvmr8(y, a);
  ASSERT_EQ(ya.size(), 3);
  EXPECT_EQ(ya(3), 11);
}

// G's flow holds a few blocks of SNPs at a time, whatever their number: on
// one thread the most tasks it holds at once are the same for 4 blocks and
// for 20, and on eight threads no more than three times as many; G over 20
// blocks has the same bits on one thread and on eight.
TEST(GenomicKernels, TheProductHoldsAFewBlocksOfTasks) {
  const i64 n = 130, kb = genomic::codes_block(n);
  auto product = [&](i64 blocks, int threads, Mat<double>& g) {
    // The last block is 5 SNPs short of full, so the block count stays as asked while the partial
    // block is exercised too.
    const i64 m = blocks * kb - 5;
    Mat<std::uint8_t> codes(m, n);
    Vec<double> shift(m), mult(m, 1.0), rowf(n, 1.0);
    unsigned seed = 77;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (i64 j = 1; j <= m; ++j) {
      shift(j) = (next() % 200) / 100.0;
      for (i64 i = 1; i <= n; ++i) codes(j, i) = static_cast<std::uint8_t>(next() % 50 == 0 ? 5 : next() % 3);
    }
    // The thread count is global. It is set for this product only and put back to 0 afterwards, so
    // that later tests do not inherit it.
    machine::state().threads = threads;
    // The reset has to come before the product; most_held is a running maximum, and without it a
    // smaller run would report the peak of an earlier one.
    tiled::state().reset();
    genomic::codes_product(g, codes, 5, shift, mult, rowf);
    machine::state().threads = 0;
    return tiled::state().most_held;
  };
  Mat<double> g4, g20, g20_8;
  const std::int64_t four = product(4, 1, g4), twenty = product(20, 1, g20);
  // Without this check the equality below would also hold if no task had been counted at all.
  EXPECT_GT(four, 0);
  EXPECT_EQ(twenty, four);
  EXPECT_LE(product(20, 8, g20_8), 3 * four);
  // The product call in the line above fills g20_8, so the order of the two matters. The seed is
  // fixed and both runs see the same codes; the comparison has no tolerance, which demands that
  // additions happen in the same order whatever the thread count.
  EXPECT_EQ(g20_8, g20);
  tiled::state().reset();
}

TEST(GenomicKernels, MatrixVectorKernelsAndTheirTimingLines) {
  using K = void (*)(const Mat<double>&, const Vec<double>&, int, Vec<double>&, int, int);
  struct Case {
    const char* name;
    K f;
    // Tells whether a call with the last argument 0 also silences later calls that pass 1.
    bool silenced_by_flag;
  };
  Mat<double> a(3, 3);
  double v = 1;
  for (double& e : a.std()) e = v++;  // not symmetric: the whole of A is used
  Vec<double> x(3);
  x(1) = 1;
  x(2) = -1;
  x(3) = 2;
  for (const Case& c : {Case{"mymult", genomic::mymult, true}, Case{"mymultsymm", genomic::mymultsymm, true},
                        Case{"mymult_mv", genomic::mymult_mv, true},
                        Case{"mymultsymm_mv", genomic::mymultsymm_mv, true},
                        Case{"mymatmultest", genomic::mymatmultest, false}}) {
    // The reset separates the kernels: the number of timing lines printed and the silencing by an
    // earlier case must not carry over into this one.
    genomic::state().reset();
    // The start value 99 shows up in the result if a kernel adds to y instead of overwriting it,
    // and the 60 repeated calls would pile up as well.
    Vec<double> y(3, 99.0);
    std::string out = testsupport::capture_stdout([&] {
      for (int k = 0; k < 60; ++k) c.f(a, x, 3, y, 1, 1);
    });
    // A x with A = [1 4 7; 2 5 8; 3 6 9].
    EXPECT_EQ(y(1), 1 - 4 + 14) << c.name;
    EXPECT_EQ(y(2), 2 - 5 + 16) << c.name;
    EXPECT_EQ(y(3), 3 - 6 + 18) << c.name;
    // 60 calls give 51 lines, so the kernels stop reporting after a fixed number of them while
    // still computing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 51) << c.name;
    EXPECT_EQ(out.rfind(" Matmul Elapsed time: ", 0), 0u) << c.name;
    genomic::state().reset();
    out = testsupport::capture_stdout([&] {
      // The 0 has to come first. For the four flagged kernels it silences the following call
      // although that one passes 1; mymatmultest ignores it and prints both times.
      c.f(a, x, 3, y, 1, 0);
      c.f(a, x, 3, y, 1, 1);
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.silenced_by_flag ? 0 : 2) << c.name;
  }
}

// ---------------------------------------------------------------- removal

TEST(GenomicRemove, FlaggedRowsBecomeIdentityRows) {
  State& s = genomic::state();
  s.reset();
  s.ngen = 4;
  s.flaggen.resize(4, 0);
  // Any flag other than 0 is meant to be tested here with a 2; the routine takes the flags and the
  // number of animals from the state, not as arguments.
  s.flaggen(3) = 2;
  densem a = a22();
  genomic::removefromgenotyped(a);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j) {
      // Row and column 3 become 0 with a 1 on the diagonal, which cuts the animal off from the
      // others but keeps the order of the matrix and its inverse defined. The remaining elements
      // must stay exactly as they were.
      const double want = (i == 3 || j == 3) ? (i == j ? 1.0 : 0.0) : kA22[i - 1][j - 1];
      EXPECT_EQ(a.x(i, j), want) << i << "," << j;
    }
  densem small;
  // The order 3 disagrees with the 4 animals in the state; the message names the order of the
  // matrix first.
  sparsem::zero_densem(small, 3);
  testsupport::StopResult r = run_capture([&] { genomic::removefromgenotyped(small); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " RemoveFromGenotyped: Error matrices not match!!! 3 4\n");
}

// ---------------------------------------------------------------- comparison

TEST(GenomicCompare, DefaultBlendAndTuningGiveTheMeansOfA22) {
  // G of method 1, blended as the defaults ask (0.95 G + 0.05 A22), tuned by
  // method 2: its mean diagonal and mean off-diagonal become those of A22.
  TempDir dir;
  genomic::setup_work w = load(kCodes, kFreq, 1);
  densem g;
  ASSERT_FALSE(build(g, w).stopped);
  const densem a = a22();
  // Blending comes before tuning: the means are fitted on the matrix handed over, and blending
  // afterwards would move them again.
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j) g.x(i, j) = 0.95 * g.x(i, j) + 0.05 * a.x(i, j);
  State& s = genomic::state();
  // Turns the report on; with msg 0 the tuning prints nothing, as the next test checks.
  s.msg = 1;
  s.walpha = 0.95;
  s.wbeta = 0.05;
  testsupport::StopResult r = run_capture([&] { genomic::suggestvalues(g, a, 2); });
  ASSERT_FALSE(r.stopped) << r.message;
  double dg = 0, og = 0, da = 0, oa = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) (i == j ? dg : og) += g.x(i + 1, j + 1), (i == j ? da : oa) += kA22[i][j];
  EXPECT_NEAR(dg / 4, da / 4, 1e-12);  // 1.0625
  EXPECT_NEAR(og / 12, oa / 12, 1e-12);  // 5.5 / 12
  EXPECT_NE(r.output.find("\n Scale G matrix according to A22 -  Method: 2\n    Diagonal A: "),
            std::string::npos)
      << r.output;
  // The three figures are 5.5 / 12 = 0.458, 9.75 / 16 = 0.609 and the gap between the mean
  // diagonal and the mean off-diagonal, 1.0625 - 0.4583 = 0.604.
  EXPECT_NE(r.output.find("   Offdiagonal A:    0.458    All A:    0.609    Difference:   0.604 \n"),
            std::string::npos)
      << r.output;
}

TEST(GenomicCompare, TuningMethods) {
  const densem a = a22();
  double da = 0, oa = 0, aa = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) (i == j ? da : oa) += kA22[i][j], aa += kA22[i][j];
  // 4 diagonal, 12 off-diagonal and 16 elements in all, both triangles counted.
  da /= 4, oa /= 12, aa /= 16;
  struct Case {
    int method;
    double gscale, gshift;  // G = gscale A22 + gshift
  };
  // G is a linear function of A22, so the right answer is known beforehand. The method 4 cases
  // keep the scale at 1, which makes the difference of the means equal to minus the shift.
  for (const Case& c : {Case{1, 2.0, 0.1}, Case{2, 2.0, 0.0}, Case{2, 0.5, 0.3}, Case{3, 1.0, 0.2},
                        Case{4, 1.0, 0.0}, Case{4, 1.0, -0.1}}) {
    genomic::state().reset();
    densem g = a22();
    for (double& v : g.x.std()) v = c.gscale * v + c.gshift;
    testsupport::StopResult r = run_capture([&] { genomic::suggestvalues(g, a, c.method); });
    ASSERT_FALSE(r.stopped) << r.message;
    EXPECT_EQ(r.output, "") << "no report with msg 0";
    double dg = 0, og = 0, ag = 0;
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= 4; ++j) (i == j ? dg : og) += g.x(i, j), ag += g.x(i, j);
    dg /= 4, og /= 12, ag /= 16;
    const std::string what = "method " + std::to_string(c.method);
    switch (c.method) {
      case 1:
        EXPECT_NEAR(dg, da, 1e-12) << what;
        // Method 1 fixes the gap between the two means at 1, whatever it is in A22; the mean
        // off-diagonal therefore ends at 1.0625 - 1 = 0.0625 and not at the 0.458 of A22.
        EXPECT_NEAR(dg - og, 1.0, 1e-12) << what;
        break;
      case 2:
        EXPECT_NEAR(dg, da, 1e-12) << what;
        EXPECT_NEAR(og, oa, 1e-12) << what;
        // Without a shift the slope is 0.5 and the intercept 0, so single elements return to A22
        // and not just the means: G(1,2) goes from 1 to 0.5.
        if (c.gshift == 0) {
          EXPECT_NEAR(g.x(1, 2), kA22[0][1], 1e-12) << "G = 2 A22 becomes A22";
        }
        break;
      case 3:
        // Method 3 adds one constant, so only the overall mean is brought to that of A22.
        EXPECT_NEAR(ag, aa, 1e-12) << what;
        break;
      case 4: {
        // a = mean(A22) - mean(G); G := G (1 - a/2) + a.
        const double at = -c.gshift;
        // With the shift -0.1, at is 0.1 and the element becomes (0.5 - 0.1) * 0.95 + 0.1 = 0.48.
        EXPECT_NEAR(g.x(1, 2), (kA22[0][1] + c.gshift) * (1 - at / 2) + at, 1e-12) << what;
        break;
      }
    }
  }
  // A method outside 1-4.
  densem g = a22();
  testsupport::StopResult r = run_capture([&] { genomic::suggestvalues(g, a, 7); });
  EXPECT_TRUE(r.stopped);
  // The complaint goes to standard output, not into the stop message.
  EXPECT_EQ(r.output, " wrong option\n");
}

namespace {

// A matrix of order n whose every element is v.
densem constant(i64 n, double v) {
  densem m;
  sparsem::zero_densem(m, n);
  for (double& x : m.x.std()) x = v;
  return m;
}

}  // namespace

// Matrices the methods cannot tune stop the run before the report (so that
// no line shows a ratio that is no number), naming the cause; one animal
// tuned by a method that needs no off-diagonal mean is tuned.
TEST(GenomicCompare, TuningThatCannotBeDoneNamesItsCause) {
  densem with_nan = a22();
  // Only one of the two mirrored elements is spoilt, so a check that looked at the other triangle
  // alone would miss it.
  with_nan.x(2, 3) = std::nan("");
  struct Case {
    const char* what;
    densem g, a;
    int method;
    std::string message;  // empty: tuned
  };
  const Case cases[] = {
      {"one animal, method 2", constant(1, 1.1), constant(1, 1.0), 2,
       " Tuning of G by method 2 needs the mean off-diagonal elements of G and A22, so at least two genotyped "
       "animals; there is 1: tune by method 3 or 4, or not at all (tunedG 0)"},
      {"one animal, method 1", constant(1, 1.1), constant(1, 1.0), 1,
       " Tuning of G by method 1 needs the mean off-diagonal elements of G and A22, so at least two genotyped "
       "animals; there is 1: tune by method 3 or 4, or not at all (tunedG 0)"},
      {"one animal, method 3", constant(1, 1.25), constant(1, 1.0), 3, ""},
      {"G flat", constant(4, 0.5), a22(), 2,
       " Tuning of G by method 2: the mean diagonal and the mean off-diagonal element of G are equal (0.5 and 0.5), "
       "and the slope divides by their difference"},
      {"A22 flat", a22(), constant(4, 0.25), 2,
       " Tuning of G by method 2: the mean diagonal and the mean off-diagonal element of A22 are equal (0.25 and "
       "0.25), which makes the slope 0"},
      {"G not a number", with_nan, a22(), 3, " Tuning of G by method 3: G holds elements that are not finite numbers"},
  };
  for (const Case& c : cases) {
    genomic::state().reset();
    // The report is switched on so that the search for "nan" below would catch a ratio printed
    // before the stop.
    genomic::state().msg = 1;
    // Tuning changes G in place and the cases are const, so it works on a copy.
    densem g = c.g;
    testsupport::StopResult r = run_capture([&] { genomic::suggestvalues(g, c.a, c.method); });
    if (c.message.empty()) {
      ASSERT_FALSE(r.stopped) << c.what << ": " << r.message;
      // 1.25 + 1 - 1.25 is exact in binary, which allows the comparison without tolerance.
      EXPECT_EQ(g.x(1, 1), 1.0) << c.what;  // G + mean(A22) - mean(G)
    } else {
      ASSERT_TRUE(r.stopped) << c.what;
      EXPECT_EQ(r.message, c.message + "\n") << c.what;
    }
    for (const std::string& t : {r.output, r.message}) EXPECT_EQ(t.find("nan"), std::string::npos) << c.what << t;
  }
}

// The regression over all elements of one animal (one element) has
// nothing to estimate: it says so and gives 0, as the off-diagonal one
// does; asked to adjust G it stops, as it does on A22 without variance.
TEST(GenomicCompare, RegressionThatCannotBeDoneNamesItsCause) {
  genomic::state().reset();
  densem one = constant(1, 1.05);
  // The false asks for the report only, so a regression that cannot be estimated does not stop the
  // run here; the cases further down pass true and must stop.
  testsupport::StopResult r = run_capture([&] { genomic::reggona(one, constant(1, 1.0), false); });
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output,
            "\n All elements - Diagonal / Off-Diagonal\n\n    NO ELEMENTS to estimate statistics !!!\n"
            "    Estimating Regression Coefficients G = b0 11' + b1 A + e\n"
            "    Regression coefficients b0 b1 =      0.000     0.000\n\n"
            "    Correlation all elements G & A     0.000\n");
  struct Case {
    const char* what;
    densem g, a;
    std::string message;
  };
  const Case cases[] = {
      {"one animal", constant(1, 1.05), constant(1, 1.0),
       " RegGonA: the regression of G on A22 needs at least two elements (two genotyped animals) - G cannot be "
       "adjusted on A22\n"},
      {"A22 flat", a22(), constant(4, 0.5),
       " RegGonA: the slope is 0 or no number (the elements of A22 have no variance, or G none along them) - G "
       "cannot be adjusted on A22\n"},
  };
  for (const Case& c : cases) {
    densem g = c.g;
    r = run_capture([&] { genomic::reggona(g, c.a, true); });
    ASSERT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

TEST(GenomicCompare, RegressionOverAllElements) {
  genomic::state().reset();
  const densem a = a22();
  densem g = a22();
  testsupport::StopResult r = run_capture([&] { genomic::reggona(g, a, true); });
  ASSERT_FALSE(r.stopped);
  EXPECT_EQ(r.output,
            "\n All elements - Diagonal / Off-Diagonal\n"
            "    Estimating Regression Coefficients G = b0 11' + b1 A + e\n"
            "    Regression coefficients b0 b1 =      0.000     1.000\n"
            "\n    Correlation all elements G & A     1.000\n");
  // A slope of 1 and an intercept of 0 leave G as it was.
  for (i64 i = 1; i <= 4; ++i) EXPECT_NEAR(g.x(i, 1), kA22[i - 1][0], 1e-12);
  // G = 3 A22 - 0.2 is adjusted back onto A22.
  for (double& v : g.x.std()) v = 3 * v - 0.2;
  // The adjustment inverts the fitted line, (g - b0) / b1. For the element 0.5 of A22, G holds
  // 1.3, and (1.3 + 0.2) / 3 = 0.5.
  r = run_capture([&] { genomic::reggona(g, a, true); });
  EXPECT_NE(r.output.find("=     -0.200     3.000\n"), std::string::npos) << r.output;
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j) EXPECT_NEAR(g.x(i, j), kA22[i - 1][j - 1], 1e-12);
  // A constant A22 has no slope to divide by.
  densem flat;
  sparsem::zero_densem(flat, 4);
  for (double& v : flat.x.std()) v = 0.5;
  r = run_capture([&] { genomic::reggona(g, flat, true); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("slope"), std::string::npos) << r.message;
  densem small;
  sparsem::zero_densem(small, 3);
  // The orders are compared even when no adjustment is asked for; the message gives the order of
  // A22 first and that of G second.
  r = run_capture([&] { genomic::reggona(small, a, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " RegGonA: error matrix dimension not match 4 3\n");
}

TEST(GenomicCompare, OffDiagonalRegressionWarnsAndStops) {
  // G: A22 with two off-diagonal pairs disturbed, so that the correlation
  // is below 1; worked here over the ordered pairs with A22 >= threshold.
  const densem a = a22();
  densem g = a22();
  g.x(1, 2) = g.x(2, 1) = 0.1;
  g.x(3, 4) = g.x(4, 3) = 0.6;
  // Correlation from raw sums over the off-diagonal elements whose A22 value reaches the
  // threshold. Both (i,j) and (j,i) are visited, so 6 animal pairs count as 12 elements, and the
  // number used goes back through n.
  auto corr = [&](double thr, std::int64_t& n) {
    double sa = 0, sg = 0, saa = 0, sgg = 0, sga = 0;
    n = 0;
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= 4; ++j)
        if (i != j && a.x(i, j) >= thr) {
          ++n;
          sa += a.x(i, j), sg += g.x(i, j), saa += a.x(i, j) * a.x(i, j), sgg += g.x(i, j) * g.x(i, j),
              sga += g.x(i, j) * a.x(i, j);
        }
    const double dn = static_cast<double>(n);
    // The divisors of the covariance and of the variances cancel, so the corrected sums can be
    // used directly.
    return (sga - sa * sg / dn) / std::sqrt((saa - sa * sa / dn) * (sgg - sg * sg / dn));
  };
  std::int64_t n = 0;
  const double r0 = corr(0.0, n);
  // No off-diagonal element of A22 is below 0, so the threshold 0 keeps them all.
  ASSERT_EQ(n, 12);
  // The correlation is about 0.61 here; the guard keeps the limits derived from it below at
  // positive values.
  ASSERT_GT(r0, 0.05);
  // The stop line has STOP between the star and CORRELATION, so a search for the warning text
  // cannot match it by accident.
  const std::string warn = " * CORRELATION FOR OFF-DIAGONALS G & A22 IS LOW THAN ";
  const std::string stopl = " * STOP CORRELATION FOR OFF-DIAGONALS G & A22 IS LOW THAN ";
  struct Case {
    double thr, warnat, stopat;
    bool warned, stopped;
    std::string using_line;
  };
  // The limits are set 0.01 or 0.02 from the worked correlation, to give a warning alone, a
  // warning with a stop, and neither. The threshold 2.0 selects no element: the correlation is
  // then reported as 0, yet a value below the limits must neither warn nor stop.
  for (const Case& c : {Case{0.0, 0.5, 0.3, r0 < 0.5, r0 < 0.3, "    Using 12 elements from A22 >= 0.00000\n"},
                        Case{0.0, r0 + 0.01, r0 - 0.01, true, false, ""},
                        Case{0.0, r0 + 0.02, r0 + 0.01, true, true, ""},
                        Case{0.0, r0 - 0.01, r0 - 0.02, false, false, ""},
                        Case{2.0, 0.5, 0.3, false, false, "    Using 0 elements from A22 >= 2.00000\n"}}) {
    State& s = genomic::state();
    s.reset();
    s.thrcorag = c.thr;
    s.thrwarncorag = c.warnat;
    s.thrstopcorag = c.stopat;
    testsupport::StopResult r = run_capture([&] { genomic::cor_offdiag(g, a); });
    EXPECT_EQ(r.stopped, c.stopped) << c.warnat;
    EXPECT_EQ(r.output.find(warn) != std::string::npos, c.warned) << r.output;
    EXPECT_EQ(r.output.find(stopl) != std::string::npos, c.stopped) << r.output;
    if (!c.using_line.empty()) {
      EXPECT_NE(r.output.find(c.using_line), std::string::npos) << r.output;
    }
    if (c.thr > 1) {
      EXPECT_NE(r.output.find("\n    NO ELEMENTS to estimate statistics !!!\n"), std::string::npos);
      EXPECT_NE(r.output.find("=      0.000     0.000\n"), std::string::npos) << r.output;
    } else {
      std::string rline;
      // The expected number is written with the layout routine in a field of 10 with 3 decimals,
      // so that rounding and padding agree with the report.
      layout::put_f(rline, r0, 10, 3);
      EXPECT_NE(r.output.find("    Correlation Off-Diagonal elements G & A" + rline + "\n \n"), std::string::npos)
          << r.output;
    }
  }
  // The star line frames the box.
  genomic::state().reset();
  // A correlation cannot reach 2, so the warning is certain whatever the data are.
  genomic::state().thrwarncorag = 2;
  std::string out = testsupport::capture_stdout([&] { genomic::cor_offdiag(g, a); });
  const std::string stars = " " + std::string(71, '*') + "\n";
  EXPECT_NE(out.find(stars + warn + " 2.00  !!!!!  *\n * MISIDENTIFIED GENOMIC SAMPLES OR POOR QUALITY GENOMIC DATA *\n" +
                     stars),
            std::string::npos)
      << out;
}

TEST(GenomicCompare, CovarianceAndCorrelations) {
  Vec<double> x(4), y(4), k(4, 2.0);
  const double xs[] = {1, 2, 3, 4}, ys[] = {2, 1, 4, 3};
  for (i64 i = 1; i <= 4; ++i) x(i) = xs[i - 1], y(i) = ys[i - 1];
  // Means 2.5; sum of products of deviations 3; variances 5/3.
  EXPECT_NEAR(genomic::compute_covar(x, y), 1.0, 1e-15);
  // The covariance 1 over the common variance 5/3 gives 0.6.
  std::string out = testsupport::capture_stdout([&] { EXPECT_NEAR(genomic::compute_corr(x, y), 0.6, 1e-15); });
  EXPECT_EQ(out, "");
  // A constant vector would divide by 0; the result is 0 with a line for each vector without
  // variance.
  out = testsupport::capture_stdout([&] { EXPECT_EQ(genomic::compute_corr(k, y), 0.0); });
  EXPECT_EQ(out, "     Variance of 1st is Zero !!\n");
  out = testsupport::capture_stdout([&] { EXPECT_EQ(genomic::compute_corr(k, k), 0.0); });
  EXPECT_EQ(out, "     Variance of 1st is Zero !!\n     Variance of 2nd is Zero !!\n");
  out = testsupport::capture_stdout([&] { genomic::correlationinb(x, y); });
  EXPECT_EQ(out, "\n Correlation of Genomic Inbreeding and Pedigree Inbreeding\n     Correlation:     0.6000\n");
  Mat<double> c = genomic::cov2cor(a22().x);
  // Row 3 has the variance 1.25 and row 1 has 1, so the element is 0.75 / sqrt(1.25), about 0.671.
  EXPECT_NEAR(c(3, 1), 0.75 / std::sqrt(1.25), 1e-15);
  EXPECT_NEAR(c(3, 3), 1.0, 1e-15);
}

// ---------------------------------------------------------------- histogram

namespace {
std::string table_row(int k, const char* bound, int count) {
  char b[64];
  // Class number and count take 8 columns each and the bound comes as ready text of 12, so a row
  // needs 29 characters with its line end and fits the buffer.
  std::snprintf(b, sizeof b, "%8d%s%8d\n", k, bound, count);
  return b;
}
}  // namespace

TEST(GenomicHistogram, ClassesAndTheirCounts) {
  TempDir dir;
  // The number of classes persists between calls, so the reset is needed to get the default 20
  // expected below.
  genomic::state().reset();
  Vec<double> x(3);
  x(1) = 0;
  x(2) = 0.52;
  x(3) = 1;
  // The class width is (1 - 0) / 20 = 0.05. The value 0.52 lies 10.4 widths from the minimum and
  // falls into class 11; the maximum lies exactly 20 widths away and is counted in class 20, which
  // leaves row 21 as a closing bound with no count.
  std::string out = testsupport::capture_stdout([&] { genomic::histogram(x, "Diagonal of G", false); });
  EXPECT_EQ(out.rfind("\n Frequency - \n\nDiagonal of G\n    N:           3 \n    Mean:        0.507 \n"
                      "    Min:         0.000 \n    Max:         1.000 \n    Range:       0.050 \n"
                      "    Class:     20\n \n  #Class       Class   Count\n",
                      0),
            0u)
      << out;
  // 0 in class 1, 0.52 in class 11, the maximum in class 20; 21 rows.
  EXPECT_NE(out.find(table_row(1, "   0.000    ", 1)), std::string::npos) << out;
  EXPECT_NE(out.find(table_row(2, "  0.5000E-01", 0)), std::string::npos) << out;
  EXPECT_NE(out.find(table_row(11, "  0.5000    ", 1)), std::string::npos) << out;
  EXPECT_NE(out.find(table_row(20, "  0.9500    ", 1)), std::string::npos) << out;
  EXPECT_NE(out.find(table_row(21, "   1.000    ", 0) + " \n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists("histout"));
  EXPECT_FALSE(std::filesystem::exists("f1"));

  // Given range and classes; the class count stays for the next call.
  Vec<double> y(3);
  y(1) = -1;
  y(2) = 0.45;
  y(3) = 3;
  // The given range 0 to 2 replaces that of the data and the width becomes 0.1. The values -1 and
  // 3 lie outside and are counted in the first and last class, and 0.45 falls into class 5, which
  // starts at 0.4.
  genomic::histogram_args a;
  a.nclass = 20;
  a.min = 0;
  a.max = 2;
  out = testsupport::capture_stdout([&] { genomic::histogram(y, "t", false, a); });
  EXPECT_EQ(out.rfind(" max given 2 max in vector 3\n min given 0 min in vector -1\n", 0), 0u) << out;
  EXPECT_NE(out.find(table_row(1, "   0.000    ", 1)), std::string::npos) << out;
  EXPECT_NE(out.find(table_row(5, "  0.4000    ", 1)), std::string::npos) << out;
  EXPECT_NE(out.find(table_row(20, "   1.900    ", 1)), std::string::npos) << out;
  genomic::histogram_args ten;
  ten.nclass = 10;
  testsupport::capture_stdout([&] { genomic::histogram(x, "t", false, ten); });
  // No class count is given here, so the 10 of the call before must still be in force.
  out = testsupport::capture_stdout([&] { genomic::histogram(x, "t", false); });
  EXPECT_NE(out.find("    Class:     10\n"), std::string::npos);
  EXPECT_NE(out.find(table_row(11, "   1.000    ", 0)), std::string::npos) << out;
}

using testsupport::PathFor;

TEST(GenomicHistogram, PlotFilesAndTheStartedProgram) {
  TempDir dir;
  std::filesystem::create_directory("bin");
  // Stand-in plotting program: notes its arguments and what its standard
  // input holds.
  write_file("bin/gnuplot", "#!/bin/sh\n/bin/cat > stdin_seen\necho \"$@\" > args.tmp\n/bin/mv args.tmp args\n");
  chmod("bin/gnuplot", 0755);
  genomic::state().reset();
  // Ends up as the number in the pause line of the plot commands.
  genomic::state().ngraphic = 30;
  Vec<double> x(3);
  x(1) = 0;
  x(2) = 0.52;
  x(3) = 1;
  std::string out;
  {
    // The changed search path is needed only while the plotting program is looked up, so it is
    // confined to this block.
    PathFor p(dir.path() + "/bin");
    out = testsupport::capture_stdout([&] { genomic::histogram(x, "Diagonal of G", true); });
  }
  std::string rows;
  const char* bounds[] = {"   0.000    ", "  0.5000E-01", "  0.1000    ", "  0.1500    ", "  0.2000    ",
                          "  0.2500    ", "  0.3000    ", "  0.3500    ", "  0.4000    ", "  0.4500    ",
                          "  0.5000    ", "  0.5500    ", "  0.6000    ", "  0.6500    ", "  0.7000    ",
                          "  0.7500    ", "  0.8000    ", "  0.8500    ", "  0.9000    ", "  0.9500    ",
                          "   1.000    "};
  for (int k = 1; k <= 21; ++k) rows += table_row(k, bounds[k - 1], (k == 1 || k == 11 || k == 20) ? 1 : 0);
  EXPECT_EQ(read_file("histout"), rows);
  EXPECT_EQ(read_file("f1"),
            "set title 'Diagonal of G - Histogram '\n set nokey\n          plot 'histout' using 2:3 w boxes\n"
            "pause 30\n exit\n");
  EXPECT_NE(out.find(rows), std::string::npos) << "rows go to standard output too";
  // histogram may return before the started program has finished, so the test polls for its last
  // file for up to 500 * 20 ms = 10 seconds.
  for (int k = 0; k < 500 && !std::filesystem::exists("args"); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists("args"));
  EXPECT_EQ(read_file("args"), "f1\n");
  // The plotting program has to find its standard input empty and not share that of the calling
  // program.
  EXPECT_EQ(read_file("stdin_seen"), "");
}

TEST(GenomicHistogram, RunWithoutPlottingProgramEndsWell) {
  TempDir dir;
  std::filesystem::create_directory("empty");
  // The search path is set for this one command and points to an empty directory, so no plotting
  // program can be found; the tool itself is started by its full path.
  std::string cmd = "PATH=" + dir.path() + "/empty " SDIST_BINARY_DIR "/histogram_tool > out 2>&1";
  int rc = std::system(cmd.c_str());
  // The exit status has a meaning only if the process ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  const std::string out = read_file("out");
  EXPECT_NE(out.find(" Warning: gnuplot could not be started"), std::string::npos) << out;
  // The files are written although the plot could not be started, so they can still be plotted by
  // hand.
  EXPECT_TRUE(std::filesystem::exists("f1"));
  EXPECT_TRUE(std::filesystem::exists("histout"));
}

// ---------------------------------------------------------------- duplicates

TEST(GenomicDuplicates, PairsAboveTheThresholdAreListedOnce) {
  // Needed for the identities and the state only; the matrix under test is made by hand and not
  // built from the codes.
  genomic::setup_work w = load(kCodes, kFreq, 1);  // genid 3, 4, 5, 6
  densem g = a22();
  g.x(2, 2) = g.x(4, 4) = 0.8;
  g.x(2, 4) = g.x(4, 2) = 0.8;  // r = 1 for rows 2 and 4
  g.x(1, 3) = g.x(3, 1) = 0.9;  // r = 0.9 / sqrt(1.25) = 0.805: below 0.9
  std::string out = testsupport::capture_stdout([&] { genomic::chkduplsamples(g); });
  const std::string stars = " " + std::string(41, '*') + "\n";
  // The line gives the sample numbers 4 and 2, their identities 6 and 4, the two diagonal elements
  // and the shared one, and last the correlation 0.8 / sqrt(0.8 * 0.8) = 1. The mirrored pair 2
  // and 4 must not appear again.
  EXPECT_EQ(out, "\n" + stars + " *  Possible genotype samples duplicates *\n" + stars + "\n" +
                     " ** i-j sample #, i-j Id, G coeff        4       2       6       4  0.8000  0.8000  0.8000  1.0000\n");
  // The highest correlation in A22 is 0.75 / sqrt(1.25), about 0.67, and without a hit even the
  // heading is left out.
  out = testsupport::capture_stdout([&] { genomic::chkduplsamples(a22()); });
  EXPECT_EQ(out, "") << "A22 has no pair correlated above 0.9";
}

TEST(GenomicHistogram, PrincipalComponentsEndInTheEigenDecomposition) {
  TempDir dir;
  genomic::state().reset();
  testsupport::StopResult r = run_capture([&] { genomic::plotpca(a22()); });
  EXPECT_TRUE(r.stopped);
  // Output and message are joined, so the test does not depend on which of the two carries the
  // text but does fail on any additional line.
  EXPECT_EQ(r.output + r.message, " MKL Eigenvalue specified but NOT linked with library; compiles with _MYMKL = .TRUE.\n");
  // The stop comes before either plot file is written.
  EXPECT_FALSE(std::filesystem::exists("pc1vspc2"));
  EXPECT_FALSE(std::filesystem::exists("f2"));
}
