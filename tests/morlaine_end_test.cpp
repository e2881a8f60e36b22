// The end of a sampler run and continuation runs, through the built
// Morlaine program in a scratch folder: the samples kept, the posterior
// summaries against the samples file, the DIC worked by hand, the solution
// files, and a chain continued from its files against the same chain run
// in one piece. One continuation is run in process, to stop it part-way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "sampler_fixture.h"
#include "dense/denseop.h"
#include "frame/framed.h"
#include "frame/model.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"
#include "sampler/morlaine_files.h"

using testsupport::lines_of;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using testsupport::has_line;
using testsupport::reset_sampler_modules;

// A parameter file without random-group lines.
std::string par(int ntrait, const std::string& obs, const std::vector<std::string>& effects,
                const std::string& residual, const std::vector<std::string>& options,
                const std::string& weight = "") {
  return testsupport::sampler_par(ntrait, obs, effects, residual, "", options, weight);
}

struct ProgramRun {
  int status = 0;
  std::string out;
};

// Runs the program in the current folder with the parameter file given
// (written as par.txt) and the two answers.
ProgramRun run_morlaine(const std::string& parameters, const std::string& answers,
                        const std::string& program = "Morlaine") {
  write_file("par.txt", parameters);
  write_file("answer", "par.txt\n" + answers);
  const std::string command = std::string(SDIST_BINARY_DIR) + "/" + program + "/" + program + " < answer > out 2>&1";
  const int rc = std::system(command.c_str());
  ProgramRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("out");
  return r;
}

// The number after the text of the first line that starts with it.
double value_after(const std::string& out, const std::string& text, bool* found = nullptr) {
  for (const std::string& l : lines_of(out))
    if (l.rfind(text, 0) == 0) {
      if (found) *found = true;
      return std::stod(l.substr(text.size()));
    }
  if (found) *found = false;
  return std::nan("");
}

// The samples of "gibbs_samples": round and values.
struct Sample {
  int round = 0;
  std::vector<double> x;
};
std::vector<Sample> samples_of(const std::string& text) {
  std::vector<std::string> l = lines_of(text);
  std::vector<Sample> s;
  std::size_t k = 0;
  int nv = 0, nd = 0;
  {
    std::istringstream h(l.at(k++));
    int a = 0;
    h >> a >> nv >> nd;
  }
  k += static_cast<std::size_t>(nv);  // descriptors
  while (k < l.size()) {
    std::istringstream h(l[k++]);
    Sample one;
    int m = 0;
    h >> one.round >> m;
    while (static_cast<int>(one.x.size()) < m) {
      std::istringstream v(l.at(k++));
      double x = 0;
      while (v >> x) one.x.push_back(x);
    }
    if (m % 7 == 0) ++k;
    s.push_back(one);
  }
  return s;
}


// One unit of the last of the 4 significant digits that "(10g12.4)" prints.
double last_digit(double x) { return std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 3); }

// Data of two traits, one effect of 3 levels, complete records.
std::string two_trait_data(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  char b[96];
  for (int i = 0; i < n; ++i) {
    const int l = i % 3 + 1;
    const double a = z(gen), c = z(gen);
    std::snprintf(b, sizeof b, "%.4f %.4f %d\n", l + a, -l + 0.5 * a + c, l);
    data += b;
  }
  return data;
}

const std::string kTwoTraits = "1 0.2\n0.2 1";

}  // namespace

// ---------------------------------------------------------------- samples kept

// The samples kept are counted: 12, 15, ..., 99 are 30 rounds (the formula
// (100 - 11) / 3 gives 29); 1002, 1005, ..., 9999 are 3000. "ave R" and
// "SD R" are the mean and SD of the R values in "gibbs_samples".
TEST(MorlaineEnd, SamplesKeptAreCountedAndSummariesMatchTheSamples) {
  struct Case {
    int rounds, burnin, nint, kept;
  } cases[] = {{100, 11, 3, 30}, {10000, 1001, 3, 3000}};
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", "1.5 1\n2.5 1\n0.5 1\n1.7 1\n2.9 1\n");
    ProgramRun r = run_morlaine(par(1, "1", {"2 1 cross"}, "1.0", {"seed 3 5"}),
                                std::to_string(c.rounds) + " " + std::to_string(c.burnin) + "\n" +
                                    std::to_string(c.nint) + "\n");
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_TRUE(has_line(r.out, " * Number of samples kept = " + std::to_string(c.kept))) << c.rounds;
    EXPECT_TRUE(has_line(r.out, " # stored samples " + std::to_string(c.kept))) << c.rounds;
    const std::vector<Sample> s = samples_of(read_file("gibbs_samples"));
    ASSERT_EQ(static_cast<int>(s.size()), c.kept);
    EXPECT_EQ(s.front().round, (c.burnin / c.nint + 1) * c.nint);
    double sum = 0, ss = 0;
    for (const Sample& x : s) {
      sum += x.x.at(0);
      ss += x.x.at(0) * x.x.at(0);
    }
    const double n = c.kept, mean = sum / n, sd = std::sqrt((ss - sum * sum / n) / (n - 1));
    // The lines after the titles: one value of 4 significant digits each.
    const std::vector<std::string> l = lines_of(r.out);
    for (std::size_t k = 0; k + 1 < l.size(); ++k) {
      if (l[k] == " ave R") {
        EXPECT_NEAR(std::stod(l[k + 1]), mean, last_digit(mean)) << c.rounds;
      }
      if (l[k] == " SD R") {
        EXPECT_NEAR(std::stod(l[k + 1]), sd, last_digit(sd)) << c.rounds;
      }
    }
    EXPECT_EQ(std::count(l.begin(), l.end(), " ave R"), 1);
    EXPECT_EQ(std::count(l.begin(), l.end(), " SD R"), 1);
  }
}

// One stored sample gives means without SDs, none gives neither (and an
// earlier run's solution files go), and both say so; the SD's squared term
// is clamped at 0.
TEST(MorlaineEnd, TooFewSamplesForAnSDOrAMean) {
  TempDir dir;
  write_file("data.txt", "1.5 1\n2.5 1\n0.5 1\n1.7 1\n");
  const std::string p = par(1, "1", {"2 1 cross"}, "1.0", {"seed 3 5", "solution mean"});
  ProgramRun one = run_morlaine(p, "10 9\n1\n");
  ASSERT_EQ(one.status, 0) << one.out;
  EXPECT_TRUE(has_line(one.out, " one stored sample: no posterior SDs (0 in the solution files)"));
  EXPECT_TRUE(has_line(one.out, " SD R : one stored sample, no SD"));
  EXPECT_EQ(one.out.find("nan"), std::string::npos);
  const std::vector<std::string> fs = lines_of(read_file("final_solutions"));
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[1].substr(fs[1].size() - 16), "      0.00000000");
  // The mean of one sample is that sample: the last solution.
  const std::vector<std::string> last = testsupport::framed_records("last_solutions");
  EXPECT_NEAR(std::stod(fs[1].substr(18, 16)), framed::get_f8(last.at(1).data() + 12), 5e-9);

  // No stored sample: the run writes neither solution file, and the
  // earlier run's go, so that they are not taken for this run's.
  ASSERT_TRUE(std::filesystem::exists("binary_final_solutions"));
  ProgramRun none = run_morlaine(p, "10 10\n1\n");
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_TRUE(has_line(none.out, " no stored samples: no posterior means; \"final_solutions\" and "
                                 "\"binary_final_solutions\" are not written (an earlier run's are removed)"));
  EXPECT_TRUE(has_line(none.out, " no stored samples: no DIC"));
  EXPECT_TRUE(has_line(none.out, " no stored samples: no ave G, SD G, ave R, SD R or threshold means"));
  EXPECT_FALSE(has_line(none.out, " ave R"));
  EXPECT_EQ(none.out.find("nan"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("final_solutions"));
  EXPECT_FALSE(std::filesystem::exists("binary_final_solutions"));

  // Three equal samples whose squared term rounds below 0.
  const double s = 0.1 + 0.1 + 0.1, q = 0.1 * 0.1 + 0.1 * 0.1 + 0.1 * 0.1;
  ASSERT_LT(q - s * s / 3, 0.0);
  EXPECT_EQ(Morlaine::posterior_sd(s, q, 3), 0.0);
  EXPECT_DOUBLE_EQ(Morlaine::posterior_sd(6.0, 14.0, 3), 1.0);  // samples 1, 2, 3
}

// ---------------------------------------------------------------- DIC

// The DIC block in its order; the caution line only with BURNIN 0.
TEST(MorlaineEnd, DicBlockLines) {
  for (int burnin : {0, 5}) {
    TempDir dir;
    write_file("data.txt", two_trait_data(30, 4));
    ProgramRun r = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 7 8"}),
                                "40 " + std::to_string(burnin) + "\n1\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> l = lines_of(r.out);
    std::size_t k = 0;
    while (k < l.size() && l[k] != " ***************** DIC ******************") ++k;
    ASSERT_LT(k + 9, l.size());
    const std::string stars = " " + std::string(40, '*');
    EXPECT_EQ(l[k - 1], stars);
    std::vector<std::string> starts = {"**  CAUTION! # burn-in should be > 0  **",
                                       stars,
                                       " detR ",
                                       " # stored samples 40",
                                       " D-bar ",
                                       " D(theta-bar) ",
                                       " DIC = 2*D-bar - D(theta-bar) = ",
                                       " Effective number of parameters = "};
    starts[0] = " " + starts[0];
    if (burnin != 0) {
      starts.erase(starts.begin());
      starts[2] = " # stored samples 35";
    }
    for (std::size_t j = 0; j < starts.size(); ++j)
      EXPECT_EQ(l[k + 1 + j].rfind(starts[j], 0), 0u) << burnin << ": " << l[k + 1 + j];
    const double dbar = value_after(r.out, " D-bar "), dtheta = value_after(r.out, " D(theta-bar) ");
    EXPECT_NEAR(value_after(r.out, " DIC = 2*D-bar - D(theta-bar) = "), 2 * dbar - dtheta, 1e-9 * std::fabs(dbar));
    EXPECT_NEAR(value_after(r.out, " Effective number of parameters = "), dbar - dtheta, 1e-9 * std::fabs(dbar));
    // D-bar is the mean of -2 times the lines of "fort.99".
    std::istringstream f(read_file("fort.99"));
    double x = 0, sum = 0;
    int n = 0;
    while (f >> x) {
      sum += -2 * x;
      ++n;
    }
    EXPECT_EQ(n, 40 - burnin);
    EXPECT_NEAR(dbar, sum / n, 1e-12 * std::fabs(dbar));
  }
}

// D(theta-bar) by hand: with "fixed_var" and one level, the mean solution m
// (from "binary_final_solutions") and sigma^2 = 2 give, per record of
// weight w, w (y - m)^2 / sigma^2 + ln(2 pi sigma^2): the square root of the
// weight scales the residual, the constant is counted once. No D-bar, pD
// or DIC is printed with "fixed_var".
TEST(MorlaineEnd, DevianceAtTheMeansByHand) {
  struct Case {
    const char* what;
    std::string data, weight;
    std::vector<double> y, w;
  } cases[] = {
      {"one record", "2.5 1\n", "", {2.5}, {1}},
      {"weights 1 and 4", "2.5 1 1\n1.25 1 4\n", "3", {2.5, 1.25}, {1, 4}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", c.data);
    ProgramRun r = run_morlaine(par(1, "1", {"2 1 cross"}, "2.0", {"seed 9 10", "fixed_var mean"}, c.weight),
                                "20 5\n1\n");
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out;
    const std::vector<std::string> rec = testsupport::framed_records("binary_final_solutions");
    ASSERT_EQ(rec.size(), 1u);
    const double m = framed::get_f8(rec[0].data() + 12);
    double d = 0;
    for (std::size_t i = 0; i < c.y.size(); ++i)
      d += c.w[i] * (c.y[i] - m) * (c.y[i] - m) / 2.0 + std::log(6.2831854820251465 * 2.0);
    bool found = false;
    EXPECT_NEAR(value_after(r.out, " D(theta-bar) ", &found), d, 1e-12 * std::fabs(d)) << c.what;
    EXPECT_TRUE(found) << c.what;
    EXPECT_TRUE(has_line(r.out, " # stored samples 15")) << c.what;
    EXPECT_TRUE(has_line(r.out, " (co)variances held fixed: no D-bar, DIC or effective number of parameters"));
    value_after(r.out, " D-bar ", &found);
    EXPECT_FALSE(found) << c.what;
    EXPECT_EQ(r.out.find("DIC ="), std::string::npos) << c.what;
    EXPECT_FALSE(has_line(r.out, " ave R")) << c.what;
    EXPECT_FALSE(std::filesystem::exists("last_solutions")) << c.what;
  }
}

// D(theta-bar) with a zero inside a block of R: three traits whose R holds
// only R(1,3) at 0 ("fixed_var", so R is that matrix throughout), on data
// whose residuals correlate 0.9 and records of weights 1 to 3. R-inverse is
// not 0 at (1,3), and the deviance of a record is the whole Gaussian form
// w e' R^-1 e + 3 ln(2 pi) + ln det R, worked here with R^-1 by cofactors
// and the mean solutions of "binary_final_solutions". The form that leaves
// out R^-1(1,3) (where the starting R is 0) is far from it on these data.
TEST(MorlaineEnd, DevianceAtTheMeansWithAZeroInsideABlockOfR) {
  std::mt19937 gen(21);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  char b[128];
  for (int i = 0; i < 60; ++i) {
    const int level = i % 2 + 1;
    const double c = z(gen);
    double y[3];
    for (int t = 0; t < 3; ++t) y[t] = (t + 1) * level + std::sqrt(0.9) * c + std::sqrt(0.1) * z(gen);
    std::snprintf(b, sizeof b, "%.4f %.4f %.4f %d %d\n", y[0], y[1], y[2], level, i % 3 + 1);
    data += b;
  }
  // The records as the run holds them: the observations of the text in
  // single precision.
  struct Record {
    double y[3];
    int level, weight;
  };
  std::vector<Record> recs;
  {
    std::istringstream in(data);
    float y[3];
    int l = 0, w = 0;
    while (in >> y[0] >> y[1] >> y[2] >> l >> w)
      recs.push_back({{static_cast<double>(y[0]), static_cast<double>(y[1]), static_cast<double>(y[2])}, l, w});
  }
  ASSERT_EQ(recs.size(), 60u);
  const double R[3][3] = {{1, 0.5, 0}, {0.5, 1, 0.5}, {0, 0.5, 1}};
  const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                     R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                     R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
  double inv[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cofactor of (j, i) over det: the adjugate.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (R[r0][c0] * R[r1][c1] - R[r0][c1] * R[r1][c0]) / det;
    }
  ASSERT_NEAR(inv[0][2], 0.5, 1e-15);  // (0.5 * 0.5) / 0.5: not 0
  for (const char* program : {"Morlaine", "Morlaineb"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    write_file("data.txt", data);
    ProgramRun r = run_morlaine(par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0.5 0\n0.5 1 0.5\n0 0.5 1",
                                    {"seed 7 8", "fixed_var mean"}, "5"),
                                "30 5\n1\n", program);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> rec = testsupport::framed_records("binary_final_solutions");
    ASSERT_EQ(rec.size(), 6u);
    double full = 0, without13 = 0;
    for (const Record& x : recs) {
      double e[3];
      for (int t = 0; t < 3; ++t)
        e[t] = (x.y[t] - framed::get_f8(rec[static_cast<std::size_t>(3 * (x.level - 1) + t)].data() + 12)) *
               std::sqrt(static_cast<double>(x.weight));
      double q = 0, q13 = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          q += e[i] * inv[i][j] * e[j];
          if (R[i][j] != 0) q13 += e[i] * inv[i][j] * e[j];
        }
      const double c = 3 * std::log(6.2831854820251465) + std::log(det);
      full += q + c;
      without13 += q13 + c;
    }
    bool found = false;
    const double dtheta = value_after(r.out, " D(theta-bar) ", &found);
    ASSERT_TRUE(found) << r.out;
    EXPECT_NEAR(dtheta, full, 1e-12 * std::fabs(full));
    EXPECT_GT(std::fabs(without13 - full), 0.1 * std::fabs(full));
    EXPECT_NEAR(value_after(r.out, " detR "), det, 1e-14);
  }
}

// Three traits whose starting R holds only the covariance of traits 1 and 3
// at 0 (a zero inside a block) on data whose residuals correlate 0.9: each
// draw is made whole and the zero set afterwards, so the mean R (0.9 beside
// 0) is not positive semi-definite, and it has no Gaussian density for
// D(theta-bar). The run still ends with status 0 and every file, and the
// DIC block says why it has no DIC; in both samplers (nothing is held in
// Morlaineb here). The determinant of the mean of the stored R samples,
// worked here by cofactors, shows the case.
TEST(MorlaineEnd, MeanRNotPositiveDefiniteLeavesOutTheDicOnly) {
  std::mt19937 gen(12);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  char b[128];
  for (int i = 0; i < 200; ++i) {
    const int l = i % 2 + 1;
    const double c = z(gen);
    const double e1 = std::sqrt(0.9) * c + std::sqrt(0.1) * z(gen), e2 = std::sqrt(0.9) * c + std::sqrt(0.1) * z(gen),
                 e3 = std::sqrt(0.9) * c + std::sqrt(0.1) * z(gen);
    std::snprintf(b, sizeof b, "%.4f %.4f %.4f %d\n", l + e1, 2 * l + e2, -l + e3, l);
    data += b;
  }
  for (const char* program : {"Morlaine", "Morlaineb"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    write_file("data.txt", data);
    ProgramRun r = run_morlaine(par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0.5 0\n0.5 1 0.5\n0 0.5 1",
                                    {"seed 7 8", "solution mean"}),
                                "30 5\n1\n", program);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, " no DIC: the posterior mean of R is not positive semi-definite (row 3), so the "
                                "deviance at the posterior means is not defined"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, " # stored samples 25"));
    bool found = false;
    value_after(r.out, " D-bar ", &found);
    EXPECT_TRUE(found);
    value_after(r.out, " D(theta-bar) ", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(r.out.find("DIC ="), std::string::npos);
    EXPECT_NE(r.out.find(" * End program"), std::string::npos);
    // Every file of the run, and nothing else beside the inputs.
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator("."))
      names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"answer",      "binary_final_solutions", "data.txt",
                                               "final_solutions", "fort.99",          "gibbs_samples",
                                               "last_solutions",  "out",              "par.txt"};
    EXPECT_EQ(names, expected);
    // The mean of the stored R samples (the residual elements listed in
    // "gibbs_samples" by their descriptors "index 0 0 i j").
    const std::vector<std::string> l = lines_of(read_file("gibbs_samples"));
    int nv = 0;
    {
      std::istringstream h(l.at(0));
      int a = 0;
      h >> a >> nv;
    }
    std::vector<std::pair<int, int>> at;
    for (int k = 1; k <= nv; ++k) {
      std::istringstream h(l.at(static_cast<std::size_t>(k)));
      int idx = 0, e = 0, g = 0, i = 0, j = 0;
      h >> idx >> e >> g >> i >> j;
      at.emplace_back(i, j);
    }
    const std::vector<Sample> s = samples_of(read_file("gibbs_samples"));
    ASSERT_EQ(s.size(), 25u);
    double mean[3][3] = {};
    for (const Sample& one : s)
      for (std::size_t k = 0; k < at.size(); ++k) {
        mean[at[k].first - 1][at[k].second - 1] += one.x.at(k) / 25;
        if (at[k].first != at[k].second) mean[at[k].second - 1][at[k].first - 1] += one.x.at(k) / 25;
      }
    EXPECT_EQ(mean[0][2], 0.0);
    const double det = mean[0][0] * (mean[1][1] * mean[2][2] - mean[1][2] * mean[2][1]) -
                       mean[0][1] * (mean[1][0] * mean[2][2] - mean[1][2] * mean[2][0]);
    EXPECT_LT(det, 0.0);
    EXPECT_GT(mean[0][0] * mean[1][1] - mean[0][1] * mean[1][0], 0.0);  // so the first negative pivot is row 3
  }
}

// The means of "binary_final_solutions" are those of "final_solutions".
TEST(MorlaineEnd, BinaryAndTextSolutionsAgree) {
  TempDir dir;
  write_file("data.txt", two_trait_data(30, 5));
  ProgramRun r = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 7 8", "solution mean"}), "60 10\n1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> text = lines_of(read_file("final_solutions"));
  const std::vector<std::string> bin = testsupport::framed_records("binary_final_solutions");
  ASSERT_EQ(text.size(), 7u);
  ASSERT_EQ(bin.size(), 6u);
  for (std::size_t k = 0; k < bin.size(); ++k) {
    std::istringstream in(text[k + 1]);
    int t = 0, e = 0, l = 0;
    double mean = 0, sd = 0;
    in >> t >> e >> l >> mean >> sd;
    EXPECT_EQ(framed::get_i4(bin[k].data()), t);
    EXPECT_EQ(framed::get_i4(bin[k].data() + 8), l);
    EXPECT_NEAR(framed::get_f8(bin[k].data() + 12), mean, 1e-8) << k;
    EXPECT_NEAR(framed::get_f8(bin[k].data() + 20), sd, 1e-8) << k;
    EXPECT_GT(sd, 0.0);
  }
}

// ---------------------------------------------------------------- continuation

// A chain run in one piece and the same chain run in two, the second a
// continuation: identical samples and log-likelihoods (a linear model with
// complete data restores everything its rounds use), the same final means,
// and the state file of the total (but the digest of its own final means). With NINT 7 the first part's last round
// (60) is not a stored round: its last sample is round 56.
TEST(MorlaineEnd, ContinuationGoesOnWithTheSameChain) {
  struct Case {
    int total, first, burnin, nint;
  } cases[] = {{1000, 500, 100, 1}, {100, 60, 10, 7}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = two_trait_data(40, 6);
    const std::vector<std::string> options = {"seed 17 19"};
    const std::string nint = "\n" + std::to_string(c.nint) + "\n";
    std::filesystem::create_directory("whole");
    std::filesystem::create_directory("parts");
    std::filesystem::current_path("whole");
    write_file("data.txt", data);
    ProgramRun whole = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, options),
                                    std::to_string(c.total) + " " + std::to_string(c.burnin) + nint);
    ASSERT_EQ(whole.status, 0) << whole.out;
    std::filesystem::current_path("../parts");
    write_file("data.txt", data);
    ProgramRun first = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, options),
                                    std::to_string(c.first) + " " + std::to_string(c.burnin) + nint);
    ASSERT_EQ(first.status, 0) << first.out;
    std::vector<std::string> cont = options;
    cont.push_back("cont " + std::to_string(c.first));
    ProgramRun second = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, cont),
                                     std::to_string(c.total - c.first) + " " + std::to_string(c.burnin) + nint);
    ASSERT_EQ(second.status, 0) << second.out;
    std::filesystem::current_path("..");

    EXPECT_EQ(read_file("whole/gibbs_samples"), read_file("parts/gibbs_samples")) << c.total;
    EXPECT_EQ(read_file("whole/fort.99"), read_file("parts/fort.99")) << c.total;
    // The state files agree but in the digest of each run's own
    // "binary_final_solutions" (whose means come back from a continuation
    // to the last bits only): its length and 64-bit FNV-1a hash, worked here.
    const std::vector<std::string> lw = testsupport::framed_records("whole/last_solutions");
    const std::vector<std::string> lp = testsupport::framed_records("parts/last_solutions");
    ASSERT_EQ(lw.size(), lp.size());
    for (std::size_t k = 0; k + 1 < lw.size(); ++k) EXPECT_EQ(lw[k], lp[k]) << c.total << " record " << k + 1;
    ASSERT_EQ(lw.back().size(), 48u);
    ASSERT_EQ(lp.back().size(), 48u);
    EXPECT_EQ(lw.back().substr(0, 32), lp.back().substr(0, 32)) << c.total;
    for (const char* folder : {"whole", "parts"}) {
      const std::string bytes = read_file(std::string(folder) + "/binary_final_solutions");
      std::uint64_t h = 14695981039346656037ull;
      for (const char ch : bytes) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
      const std::string& last = std::string(folder) == "whole" ? lw.back() : lp.back();
      const auto word = [&](std::size_t at) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(framed::get_i4(last.data() + at + 4))) << 32 |
               static_cast<std::uint32_t>(framed::get_i4(last.data() + at));
      };
      EXPECT_EQ(word(32), bytes.size()) << folder;
      EXPECT_EQ(word(40), h) << folder;
    }
    EXPECT_EQ(framed::get_i4(testsupport::framed_records("parts/last_solutions")[0].data()), c.total);
    const std::vector<std::string> a = testsupport::framed_records("whole/binary_final_solutions");
    const std::vector<std::string> b = testsupport::framed_records("parts/binary_final_solutions");
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      const double ma = framed::get_f8(a[k].data() + 12), mb = framed::get_f8(b[k].data() + 12);
      EXPECT_NEAR(mb, ma, 1e-10 * std::fabs(ma)) << c.total << " equation " << k + 1;
      EXPECT_NEAR(framed::get_f8(b[k].data() + 20), framed::get_f8(a[k].data() + 20), 1e-8);
    }
    // The continuation prints the first part's last seeds and rounds, and
    // counts the samples of both parts.
    std::string seeds;
    for (const std::string& l : lines_of(first.out))
      if (l.rfind(" * Last seeds = ", 0) == 0) seeds = l.substr(16);
    ASSERT_FALSE(seeds.empty());
    EXPECT_TRUE(has_line(second.out, " * Last seeds from the previous run = " + seeds)) << second.out;
    EXPECT_TRUE(has_line(second.out, " * # samples from the previous run = " + std::to_string(c.first)));
    int kept = 0;
    for (int round = 1; round <= c.total; ++round) kept += round > c.burnin && round % c.nint == 0;
    EXPECT_TRUE(has_line(second.out, " * Number of samples kept = " + std::to_string(kept))) << second.out;
    EXPECT_TRUE(has_line(whole.out, " * Number of samples kept = " + std::to_string(kept)));
    EXPECT_EQ(value_after(second.out, " D-bar "), value_after(whole.out, " D-bar "));
    EXPECT_EQ(second.out.find(" right hand side:"), std::string::npos);
    EXPECT_TRUE(has_line(second.out, " " + std::to_string(c.first + 1) + "  rounds"));
    EXPECT_FALSE(has_line(second.out, " " + std::to_string(c.first) + "  rounds"));
  }
}

// Continuations that cannot go on stop with their message, a non-zero
// status, and leave the earlier run's files as they were.
TEST(MorlaineEnd, ContinuationRefusals) {
  TempDir dir;
  write_file("data.txt", two_trait_data(30, 8));
  const std::string base = par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 5 7"});
  ProgramRun first = run_morlaine(base, "500 0\n1\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::vector<std::string> files = {"gibbs_samples", "fort.99", "last_solutions", "binary_final_solutions"};
  std::vector<std::string> saved;
  for (const std::string& f : files) saved.push_back(read_file(f));
  auto restore = [&] {
    for (std::size_t k = 0; k < files.size(); ++k) write_file(files[k], saved[k]);
  };
  auto cont = [&](int n, const std::string& residual = kTwoTraits) {
    return par(2, "1 2", {"3 3 3 cross"}, residual, {"seed 5 7", "cont " + std::to_string(n)});
  };
  struct Case {
    const char* what;
    std::string parameters, answers;
    std::function<void()> damage;
    std::string message;
  } cases[] = {
      {"cont 499", cont(499), "10 0\n1\n", [] {},
       " # may be a wrong file(last_solutions)???\n # cont must be equal to # samples run before 500 499\n"},
      {"cont 501", cont(501), "10 0\n1\n", [] {},
       " # may be a wrong file(last_solutions)???\n # cont must be equal to # samples run before 500 501\n"},
      {"another NINT", cont(500), "10 0\n2\n", [] {},
       " continuation refused: NINT of the earlier run 1 differs from this run's 2\n"},
      {"another BURNIN", cont(500), "10 3\n1\n", [] {},
       " continuation refused: BURNIN of the earlier run 0 differs from this run's 3\n"},
      {"another zero pattern", cont(500, "1 0\n0 1"), "10 0\n1\n", [] {},
       " continuation refused: number of sampled (co)variances of the earlier run 3 differs from this run's 2\n"},
      {"no gibbs_samples", cont(500), "10 0\n1\n", [] { std::filesystem::remove("gibbs_samples"); },
       " no gibbs_samples file exists \n"},
      {"no last_solutions", cont(500), "10 0\n1\n", [] { std::filesystem::remove("last_solutions"); },
       " !!! Error on last_solutions file !!!\n last_solutions: cannot be opened: No such file or directory\n"},
      {"last_solutions cut", cont(500), "10 0\n1\n",
       [] { std::filesystem::resize_file("last_solutions", 10); },
       " !!! Error on last_solutions file !!!\n last_solutions: record 1: the file ends inside the record (a partial "
       "frame)\n"},
      {"last_solutions cut in the solutions", cont(500), "10 0\n1\n",
       [] { std::filesystem::resize_file("last_solutions", 20 + 28 * 3 + 10); },
       " wrong solutions\n last_solutions: record 5: the file ends inside the record (a partial frame)\n"},
      {"fort.99 short", cont(500), "10 0\n1\n",
       [] {
         const std::string f = read_file("fort.99");
         write_file("fort.99", f.substr(0, f.size() / 2));
       },
       " error on log(p) file\n"},
      {"no binary_final_solutions", cont(500), "10 0\n1\n",
       [] { std::filesystem::remove("binary_final_solutions"); },
       " wrong final solutions\n binary_final_solutions: cannot be opened: No such file or directory\n"},
      {"binary_final_solutions cut", cont(500), "10 0\n1\n",
       [] { std::filesystem::resize_file("binary_final_solutions", 36 * 5 + 30); },
       " wrong final solutions\n binary_final_solutions: record 6: the file ends inside the record (a partial "
       "frame)\n"},
      {"no fort.99", cont(500), "10 0\n1\n", [] { std::filesystem::remove("fort.99"); },
       " error on log(p) file\n fort.99: cannot be opened: No such file or directory\n"},
      {"gibbs_samples cut", cont(500), "10 0\n1\n",
       [] {
         const std::string f = read_file("gibbs_samples");
         write_file("gibbs_samples", f.substr(0, f.size() - 20));
       },
       " gibbs_samples: line "},
  };
  for (const Case& c : cases) {
    restore();
    c.damage();
    std::vector<std::string> before;
    for (const std::string& f : files) before.push_back(std::filesystem::exists(f) ? read_file(f) : "(none)");
    ProgramRun r = run_morlaine(c.parameters, c.answers);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.out.find(c.message), std::string::npos)
        << c.what << "\n" << r.out.substr(r.out.size() > 1500 ? r.out.size() - 1500 : 0);
    EXPECT_EQ(r.out.find(" rounds\n"), std::string::npos) << c.what;
    for (std::size_t k = 0; k < files.size(); ++k)
      EXPECT_EQ(std::filesystem::exists(files[k]) ? read_file(files[k]) : "(none)", before[k]) << c.what << files[k];
  }
}

// The same number of sampled (co)variances in another zero pattern: a
// diagonal group's covariance taken out, the residual's put in.
TEST(MorlaineEnd, ContinuationWithAnotherZeroPatternIsRefused) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 60; ++i) {
    data += std::to_string(1.0 + 0.1 * (i % 7)) + " " + std::to_string(2.0 - 0.13 * (i % 5)) + " " +
            std::to_string(i % 3 + 1) + " " + std::to_string(i % 12 + 1) + "\n";
  }
  write_file("data.txt", data);
  auto model = [](const std::string& g, const std::string& r, const std::vector<std::string>& options) {
    return par(2, "1 2", {"3 3 3 cross", "4 4 12 cross"},
               r + "\nRANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n" + g, options);
  };
  ProgramRun first = run_morlaine(model("0.5 0.1\n0.1 0.5", "1 0\n0 1", {"seed 2 4"}), "30 0\n1\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string samples = read_file("gibbs_samples");
  ProgramRun r = run_morlaine(model("0.5 0\n0 0.5", "1 0.2\n0.2 1", {"seed 2 4", "cont 30"}), "10 0\n1\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(" continuation refused: the zero pattern of the starting (co)variance matrices differs from "
                       "the earlier run's (entry 2 of the header of \"gibbs_samples\")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file("gibbs_samples"), samples);
}

// Another number of drawn thresholds: the option "thresholds" fixes only
// threshold 1 of the 4-category trait in the continuation.
TEST(MorlaineEnd, ContinuationWithOtherThresholdsIsRefused) {
  TempDir dir;
  std::mt19937 gen(5);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 200; ++i) {
    const double l = 1.2 + 0.8 * z(gen);
    data += std::to_string(l < 0 ? 1 : l < 1 ? 2 : l < 2 ? 3 : 4) + " " + std::to_string(i % 2 + 1) + "\n";
  }
  write_file("data.txt", data);
  ProgramRun first = run_morlaine(par(1, "1", {"2 2 cross"}, "1.0", {"cat 4", "seed 3 4"}), "20 5\n1\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string samples = read_file("gibbs_samples");
  ProgramRun r =
      run_morlaine(par(1, "1", {"2 2 cross"}, "1.0", {"cat 4", "seed 3 4", "thresholds 0", "cont 20"}), "5 5\n1\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(" continuation refused: number of sampled thresholds of the earlier run 1 differs from this "
                       "run's 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file("gibbs_samples"), samples);
  // The same settings go on, and print the restored threshold.
  ProgramRun ok = run_morlaine(par(1, "1", {"2 2 cross"}, "1.0", {"cat 4", "seed 3 4", "cont 20"}), "5 5\n1\n");
  ASSERT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(has_line(ok.out, " The last thresholds from the previous job"));
  EXPECT_NE(ok.out.find(" categorical trait 1  :  3 -th = "), std::string::npos) << ok.out;
  EXPECT_EQ(samples_of(read_file("gibbs_samples")).size(), 20u);
}

namespace {

}  // namespace

// A continuation that stops after some of its stored rounds (here stopped
// from outside at round 520) leaves "gibbs_samples" and "fort.99" of the
// earlier run complete and unchanged, and no temporary file behind.
TEST(MorlaineEnd, StoppedContinuationLeavesTheEarlierFiles) {
  TempDir dir;
  write_file("data.txt", two_trait_data(30, 9));
  ProgramRun first = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 5 7"}), "500 0\n1\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string samples = read_file("gibbs_samples"), loglik = read_file("fort.99");

  reset_sampler_modules();
  write_file("par.txt", par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 5 7", "cont 500"}));
  write_file("answer", "par.txt\n100 0\n1\n");
  ASSERT_NE(std::freopen("answer", "r", stdin), nullptr);
  int stored = 0;
  auto r = run_capture([&] {
    runtime::set_fp_mode();
    const Morlaine::Variant& v = Morlaine::variant();
    Morlaine::State& st = Morlaine::state();
    Morlaine::start_run(v);
    for (st.ROUND = st.NCONT + 1; st.ROUND <= st.NCONT + st.NSAMPLES; ++st.ROUND) {
      Morlaine::one_round(v);
      stored = st.NKEPT;
      if (st.ROUND == 520) runtime::stop("stopped from outside");
    }
  });
  units::discard_all_units();
  ASSERT_TRUE(r.stopped) << r.output;
  EXPECT_EQ(stored, 520);
  EXPECT_EQ(read_file("gibbs_samples"), samples);
  EXPECT_EQ(read_file("fort.99"), loglik);
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
  reset_sampler_modules();
}

// A fresh run over an earlier run's files, where both store round 100 as
// their last (the case in which the rounds that a continuation compares
// agree): every file in the folder stays one run's. Stopped after it has
// stored round 100, the fresh run leaves the earlier run's files as they
// were and no temporary, and the earlier run goes on from round 100. A set
// made of the two runs' files anyway (a copy from elsewhere, renames cut
// short by a kill that cannot be caught) is refused, naming the file of the
// other run: "gibbs_samples", "fort.99" or "binary_final_solutions", every
// file the continuation reads beside "last_solutions". A run whose burn-in passes its rounds replaces the files the
// rounds add to, empty, and leaves no earlier solution file beside its new
// "last_solutions".
TEST(MorlaineEnd, FreshRunOverAnEarlierRunLeavesOneRunsSet) {
  TempDir dir;
  write_file("data.txt", two_trait_data(30, 9));
  const auto par_seed = [](const std::string& seed, int cont) {
    std::vector<std::string> o = {"seed " + seed};
    if (cont > 0) o.push_back("cont " + std::to_string(cont));
    return par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, o);
  };
  const std::vector<std::string> files = {"gibbs_samples", "fort.99", "binary_final_solutions", "last_solutions"};
  ASSERT_EQ(run_morlaine(par_seed("5 7", 0), "100 0\n10\n").status, 0);
  std::map<std::string, std::string> earlier;
  for (const std::string& f : files) earlier[f] = read_file(f);

  // The fresh run, stopped from outside after storing round 100.
  reset_sampler_modules();
  write_file("par.txt", par_seed("9 11", 0));
  write_file("answer", "par.txt\n200 0\n10\n");
  ASSERT_NE(std::freopen("answer", "r", stdin), nullptr);
  auto r = run_capture([&] {
    runtime::set_fp_mode();
    const Morlaine::Variant& v = Morlaine::variant();
    Morlaine::State& st = Morlaine::state();
    Morlaine::start_run(v);
    for (st.ROUND = 1; st.ROUND <= st.NSAMPLES; ++st.ROUND) {
      Morlaine::one_round(v);
      if (st.ROUND == 100) runtime::stop("stopped from outside");
    }
  });
  units::discard_all_units();
  reset_sampler_modules();
  ASSERT_TRUE(r.stopped) << r.output;
  for (const std::string& f : files) EXPECT_EQ(read_file(f), earlier[f]) << f;
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
  EXPECT_EQ(run_morlaine(par_seed("5 7", 100), "10 0\n10\n").status, 0);
  for (const auto& [name, text] : earlier) write_file(name, text);

  // The other run's files, of the same rounds, beside the earlier run's.
  std::map<std::string, std::string> other;
  {
    TempDir elsewhere;
    write_file("data.txt", two_trait_data(30, 9));
    ASSERT_EQ(run_morlaine(par_seed("9 11", 0), "100 0\n10\n").status, 0);
    for (const std::string& f : files) other[f] = read_file(f);
  }
  for (const char* f : {"gibbs_samples", "fort.99", "binary_final_solutions"}) {
    SCOPED_TRACE(f);
    for (const auto& [name, text] : earlier) write_file(name, text);
    write_file(f, other[f]);
    const ProgramRun mixed = run_morlaine(par_seed("5 7", 100), "10 0\n10\n");
    EXPECT_NE(mixed.status, 0);
    const std::vector<std::string> l = lines_of(mixed.out);
    ASSERT_FALSE(l.empty());
    const std::string head = " continuation refused: \"" + std::string(f) +
                             "\" is not the file of the run that wrote \"last_solutions\" (",
                      tail = "): the files are of different runs";
    EXPECT_EQ(l.back().rfind(head, 0), 0u) << l.back();
    EXPECT_EQ(l.back().substr(l.back().size() - std::min(l.back().size(), tail.size())), tail) << l.back();
  }

  // A "last_solutions" whose digests cover the two round files only (as
  // an earlier version wrote it) is still read, and those two compared.
  {
    for (const auto& [name, text] : earlier) write_file(name, text);
    std::vector<std::string> recs;
    framed::Reader rd;
    ASSERT_TRUE(rd.open("last_solutions"));
    std::string rec;
    while (rd.read(rec) == framed::Status::record) recs.push_back(rec);
    rd.close();
    ASSERT_EQ(recs.back().size(), 48u);
    recs.back().resize(32);
    framed::Writer w("last_solutions");
    for (const std::string& one : recs) w.write(one);
    w.close();
    const ProgramRun old = run_morlaine(par_seed("5 7", 100), "10 0\n10\n");
    EXPECT_EQ(old.status, 0) << old.out.substr(old.out.size() > 1500 ? old.out.size() - 1500 : 0);
    for (const auto& [name, text] : earlier) write_file(name, text);
  }

  // Burn-in past the run's rounds.
  for (const auto& [name, text] : earlier) write_file(name, text);
  write_file("final_solutions", "earlier solutions\n");
  const ProgramRun none = run_morlaine(par_seed("9 11", 0), "100 200\n10\n");
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_EQ(read_file("gibbs_samples"), "");
  EXPECT_EQ(read_file("fort.99"), "");
  EXPECT_NE(read_file("last_solutions"), earlier["last_solutions"]);
  EXPECT_FALSE(std::filesystem::exists("binary_final_solutions"));
  EXPECT_FALSE(std::filesystem::exists("final_solutions"));
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
}

namespace {

// The files a continuation completes (their names without the temporary
// suffix), in order, and the file sync that fails with EIO (counted from 1;
// 0: none); the same for the renames of the commit.
std::vector<std::string> completed, renamed;
// The commit's renames and syncs of the folder, in order.
std::vector<std::string> commit_steps;
int failing_sync = 0;
std::size_t failing_rename = 0;

int logged_sync(int fd) {
  char link[PATH_MAX + 1] = {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
  std::string name = std::filesystem::path(std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0))
                         .filename()
                         .string();
  name = name.substr(0, name.find(".tmp"));
  completed.push_back(name);
  if (static_cast<int>(completed.size()) == failing_sync) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int logged_folder_sync(int fd) {
  commit_steps.push_back("folder synced");
  return ::fsync(fd);
}

int logged_rename(const char* from, const char* to) {
  renamed.push_back(std::filesystem::path(to).filename().string());
  commit_steps.push_back(renamed.back());
  if (renamed.size() == failing_rename) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}

}  // namespace

// A continuation of round 500 by 10 rounds, stopped by a failing disk at
// each of its file completions and at its first rename, leaves the earlier
// run's four files as they were and no temporary: it can be continued
// again from round 500. Completed, it has the new set, which goes on from
// round 510. Its files are completed and renamed in one order,
// "gibbs_samples" first and "last_solutions" last, so that renames cut
// short leave those two of different rounds, and a continuation from
// either round is refused with a line that tells which file holds which.
TEST(MorlaineEnd, ContinuationStoppedAtAnyFileCompletionCanBeContinued) {
  TempDir dir;
  write_file("data.txt", two_trait_data(30, 9));
  auto par_cont = [](int cont) {
    return par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 5 7", "cont " + std::to_string(cont)});
  };
  ProgramRun first = run_morlaine(par(2, "1 2", {"3 3 3 cross"}, kTwoTraits, {"seed 5 7"}), "500 0\n1\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::vector<std::string> files = {"gibbs_samples", "fort.99", "binary_final_solutions", "last_solutions"};
  std::map<std::string, std::string> earlier;
  for (const std::string& f : files) earlier[f] = read_file(f);
  auto current = [&] {
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      if (earlier.count(name) || name.find(".tmp") != std::string::npos) m[name] = read_file(name);
    }
    return m;
  };
  // The continuation in process, with the stand-ins for the sync and the
  // rename.
  auto continue_500 = [&](int sync_fails, std::size_t rename_fails) {
    reset_sampler_modules();
    for (const auto& [name, text] : earlier) write_file(name, text);
    write_file("par.txt", par_cont(500));
    write_file("answer", "par.txt\n10 0\n1\n");
    EXPECT_NE(std::freopen("answer", "r", stdin), nullptr);
    outfile::state().sync_file = logged_sync;
    outfile::state().rename_file = logged_rename;
    outfile::state().sync_folder = logged_folder_sync;
    completed.clear();
    renamed.clear();
    commit_steps.clear();
    failing_sync = sync_fails;
    failing_rename = rename_fails;
    auto r = run_capture([] {
      runtime::set_fp_mode();
      Morlaine::run(Morlaine::variant());
    });
    if (r.stopped) units::discard_all_units();
    else units::close_all_units();
    reset_sampler_modules();
    return r;
  };
  const std::string cut = std::string(std::strerror(EIO));
  for (int k = 1; k <= 4; ++k) {
    const testsupport::StopResult r = continue_500(k, 0);
    const std::string what = "sync " + std::to_string(k) + " fails";
    ASSERT_TRUE(r.stopped) << what;
    EXPECT_EQ(r.message, " error writing file " + files[static_cast<std::size_t>(k - 1)] + ": " + cut + "\n")
        << what;
    EXPECT_EQ(completed, std::vector<std::string>(files.begin(), files.begin() + k)) << what;
    EXPECT_TRUE(renamed.empty()) << what;
    EXPECT_EQ(current(), earlier) << what;
    EXPECT_EQ(run_morlaine(par_cont(500), "5 0\n1\n").status, 0) << what;
  }
  {
    const testsupport::StopResult r = continue_500(0, 1);
    ASSERT_TRUE(r.stopped);
    EXPECT_EQ(r.message, " error writing file gibbs_samples: " + cut +
                             "; no file completed with it was renamed: \"gibbs_samples\", \"fort.99\", "
                             "\"binary_final_solutions\" and \"last_solutions\" are as they were\n");
    EXPECT_EQ(current(), earlier);
    EXPECT_EQ(run_morlaine(par_cont(500), "5 0\n1\n").status, 0);
  }
  const std::string mixed = " the files are of different rounds: \"last_solutions\" holds round 500, "
                            "\"gibbs_samples\" ends with the sample of round 510\n";
  {
    // Only "gibbs_samples" renamed (what a kill during the renames can
    // leave): neither round goes on, and both refusals say why.
    const testsupport::StopResult r = continue_500(0, 2);
    ASSERT_TRUE(r.stopped);
    EXPECT_EQ(r.message, " error writing file fort.99: " + cut +
                             "; of the files completed together, \"gibbs_samples\" has its new content, "
                             "\"fort.99\", \"binary_final_solutions\" and \"last_solutions\" are as they were\n");
    EXPECT_NE(read_file("gibbs_samples"), earlier["gibbs_samples"]);
    EXPECT_EQ(read_file("last_solutions"), earlier["last_solutions"]);
    const ProgramRun from_500 = run_morlaine(par_cont(500), "5 0\n1\n");
    EXPECT_NE(from_500.status, 0);
    EXPECT_NE(from_500.out.find(" # cont must be equal to # samples run before 510 500\n" + mixed),
              std::string::npos)
        << from_500.out;
    const ProgramRun from_510 = run_morlaine(par_cont(510), "5 0\n1\n");
    EXPECT_NE(from_510.status, 0);
    EXPECT_NE(from_510.out.find(" # cont must be equal to # samples run before 500 510\n" + mixed),
              std::string::npos)
        << from_510.out;
  }
  // Complete: the new set, renamed in the order completed.
  const testsupport::StopResult r = continue_500(0, 0);
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(completed, files);
  EXPECT_EQ(renamed, files);
  // The folder is synced after the first rename and before the last as
  // well: after a crash of the system a new "last_solutions" has every
  // other new file beside it, and any new one a new "gibbs_samples".
  EXPECT_EQ(commit_steps, (std::vector<std::string>{"gibbs_samples", "folder synced", "fort.99",
                                                    "binary_final_solutions", "folder synced", "last_solutions",
                                                    "folder synced"}));
  const std::map<std::string, std::string> after = current();
  EXPECT_EQ(after.size(), files.size());
  for (const std::string& f : files) EXPECT_NE(after.at(f), earlier[f]) << f;
  EXPECT_EQ(framed::get_i4(testsupport::framed_records("last_solutions")[0].data()), 510);
  const ProgramRun again = run_morlaine(par_cont(500), "5 0\n1\n");
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find(" # cont must be equal to # samples run before 510 500\n \"last_solutions\" holds round "
                           "510, \"gibbs_samples\" ends with the sample of round 510\n"),
            std::string::npos)
      << again.out;
  // A "fort.99" of the earlier run beside the new set: the line that ends
  // it tells how far it goes.
  write_file("fort.99", earlier["fort.99"]);
  const ProgramRun short_loglik = run_morlaine(par_cont(510), "5 0\n1\n");
  EXPECT_NE(short_loglik.status, 0);
  EXPECT_NE(short_loglik.out.find(" error on log(p) file\n fort.99: line 501: the file ends; it holds 500 stored "
                                  "rounds (up to round 500), \"last_solutions\" holds round 510 (510 stored "
                                  "rounds)\n"),
            std::string::npos)
      << short_loglik.out;
  for (const std::string& f : files) write_file(f, after.at(f));
  EXPECT_EQ(run_morlaine(par_cont(510), "5 0\n1\n").status, 0);
}
