// Morlaineb, the sampler that holds the residual variance of chosen
// categorical traits at 1: which traits are held (option "cat" and the
// per-trait option "residual") run through the built program; the
// rescaling of a residual draw on given matrices; byte-identical samples
// with Morlaine where nothing is held; a binary trait compared with a
// probit maximum-likelihood fit worked out in the test.
#include "sampler/morlaineb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "sampler_fixture.h"
#include "dense/denseop.h"
#include "frame/framed.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"

using testsupport::lines_of;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::run_command;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using testsupport::has_line;
using testsupport::reset_sampler_modules;
using testsupport::sampler_par;
using testsupport::batch_mean;
using testsupport::McMean;

// Runs a built sampler program in the current folder.
testsupport::CommandResult run_program(const std::string& program, const std::string& parameters,
                                       const std::string& answers) {
  write_file("par.txt", parameters);
  write_file("answer", "par.txt\n" + answers);
  return run_command(std::string(SDIST_BINARY_DIR) + "/" + program + "/" + program + " < answer");
}

// The values of every round of "gibbs_samples", with the residual
// element (i, j) of each value position (0, 0 for the others).
struct Samples {
  std::vector<std::pair<int, int>> residual;  // per value position
  std::vector<std::vector<long>> desc;        // the four numbers after the index, per value position
  std::vector<std::vector<double>> rounds;
};
Samples read_samples(const std::string& path) {
  std::istringstream in(read_file(path));
  Samples s;
  long head = 0, n = 0, four = 0;
  in >> head >> n >> four;
  EXPECT_EQ(head, -1);
  for (long k = 0; k < n; ++k) {
    long idx = 0, a = 0, b = 0, c = 0, d = 0;
    in >> idx >> a >> b >> c >> d;
    s.desc.push_back({a, b, c, d});
    s.residual.emplace_back(a == 0 && b == 0 ? std::make_pair(static_cast<int>(c), static_cast<int>(d))
                                             : std::make_pair(0, 0));
  }
  long round = 0, m = 0;
  while (in >> round >> m) {
    EXPECT_EQ(m, n);
    std::vector<double> v(static_cast<std::size_t>(m));
    for (double& x : v) in >> x;
    s.rounds.push_back(v);
  }
  return s;
}

using testsupport::Driven;
using testsupport::drive_sampler;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- held traits

// Which traits are held: every two-category trait, and every trait whose
// "residual" value is 1; a held linear trait stops the run before the data
// file is opened. A held trait's variance is 1 in every stored sample.
TEST(MorlainebOptions, HeldTraitsReportLinesAndStops) {
  struct Case {
    const char* what;
    int ntrait;
    std::string cat, residual;      // option values ("" = no option line)
    std::vector<int> held;          // traits with a report line, in order
    bool stops;
  };
  const Case cases[] = {
      {"cat 2 0 4", 3, "2 0 4", "", {1}, false},
      {"cat 2 3, residual 0 0: the two-category trait is still held", 2, "2 3", "0 0", {1}, false},
      {"cat 2 3, residual 0 1", 2, "2 3", "0 1", {1, 2}, false},
      {"cat 0 2, residual 1 0: linear trait 1 held", 2, "0 2", "1 0", {1}, true},
      {"no cat, residual 1", 1, "", "1", {1}, true},
      {"cat 3 0, residual 2 0: 2 holds nothing", 2, "3 0", "2 0", {}, false},
      {"neither cat nor residual", 2, "", "", {}, false},
      {"residual without values", 2, "2 0", " ", {1}, false},
      {"residual with more values than traits", 1, "3", "1 1 1", {1}, false},
  };
  std::mt19937 gen(7);
  std::normal_distribution<double> z(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<int> cat(static_cast<std::size_t>(c.ntrait), 0);
    if (!c.cat.empty()) {
      std::istringstream in(c.cat);
      for (int& v : cat) in >> v;
    }
    // 30 records: every category of each categorical trait, a linear trait
    // with noise, one fixed effect of two levels at the last column.
    std::string data;
    for (int r = 0; r < 30; ++r) {
      for (int t = 0; t < c.ntrait; ++t) {
        if (cat[t] > 0) data += std::to_string(r % cat[t] + 1) + " ";
        else data += std::to_string(10 + 3 * z(gen)) + " ";
      }
      data += std::to_string(r % 2 + 1) + "\n";
    }
    if (!c.stops) write_file("data.txt", data);
    std::string obs, eff, res;
    for (int t = 1; t <= c.ntrait; ++t) {
      obs += std::to_string(t) + " ";
      eff += std::to_string(c.ntrait + 1) + " ";
      for (int u = 1; u <= c.ntrait; ++u) res += u == t ? "2 " : "0.5 ";
      res += "\n";
    }
    std::vector<std::string> options{"seed 11 12"};
    if (!c.cat.empty()) options.push_back("cat " + c.cat);
    if (!c.residual.empty()) options.push_back("residual " + c.residual);
    const auto r = run_program("Morlaineb", sampler_par(c.ntrait, obs, {eff + "2 cross"}, res, "", options), "4 0\n1\n");
    const std::vector<std::string> l = lines_of(r.out);
    // The report lines, in order.
    std::vector<std::string> report;
    for (const std::string& x : l)
      if (x.find(" th trait : residual variance =") != std::string::npos) report.push_back(x);
    ASSERT_EQ(report.size(), c.held.size()) << r.out;
    // The echo of "residual": one line per trait when the line has values.
    const bool values = c.residual.find_first_not_of(' ') != std::string::npos;
    EXPECT_EQ(count_of(r.out, "-th trait residual variance ="),
              values ? static_cast<std::size_t>(c.ntrait) : 0u);
    for (std::size_t k = 0; k < c.held.size(); ++k)
      EXPECT_EQ(report[k], " " + std::to_string(c.held[k]) + "  th trait : residual variance = 1");
    if (c.stops) {
      EXPECT_NE(r.status, 0);
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(l[l.size() - 2], report.back());
      EXPECT_EQ(l.back(), " !!! this trait must be categorical !!!");
      EXPECT_EQ(r.out.find("Data record length"), std::string::npos) << r.out;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    // Stored residual variances: 1 on the held traits; a draw that is not
    // rescaled is never exactly 1 at four digits here (variance 2 to start).
    const Samples s = read_samples("gibbs_samples");
    ASSERT_EQ(s.rounds.size(), 4u);
    for (int t = 1; t <= c.ntrait; ++t) {
      const bool held = std::find(c.held.begin(), c.held.end(), t) != c.held.end();
      for (const auto& round : s.rounds)
        for (std::size_t k = 0; k < round.size(); ++k)
          if (s.residual[k] == std::make_pair(t, t)) {
            if (held) EXPECT_EQ(round[k], 1.0) << "trait " << t;
            else EXPECT_NE(round[k], 1.0) << "trait " << t;
          }
    }
  }
}

// The echo of "residual": one line per trait with the value read; a line
// with fewer values than traits is refused.
TEST(MorlainebOptions, ResidualEchoAndShortLine) {
  TempDir dir;
  const std::string base = sampler_par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0 0\n0 1 0\n0 0 1", "", {"cat 2 3 4", "residual 0 1 7"});
  auto r = run_program("Morlaineb", base, "4 0\n1\n");
  EXPECT_NE(r.out.find(" 1 -th trait residual variance = 0\n 2 -th trait residual variance = 1\n"
                       " 3 -th trait residual variance = 7\n"),
            std::string::npos)
      << r.out;
  // Held: trait 1 (two categories) and trait 2; 7 leaves trait 3 free.
  EXPECT_EQ(count_of(r.out, " th trait : residual variance ="), 2u);

  const auto s = run_program("Morlaineb", sampler_par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0 0\n0 1 0\n0 0 1", "",
                                               {"cat 2 3 4", "residual 0 1"}),
                             "4 0\n1\n");
  EXPECT_NE(s.status, 0);
  EXPECT_EQ(lines_of(s.out).back(), " !!! OPTION residual needs one value per trait: 2 values for 3 traits !!!");
  EXPECT_EQ(s.out.find("-th trait residual variance ="), std::string::npos);

  // Start line and version line of the model print.
  const std::vector<std::string> l = lines_of(r.out);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0].rfind(" * Start Morlaine........", 0), 0u) << l[0];
  EXPECT_EQ(l[2], "     MORLAINEB ver. 2.104");
}

// Morlaineb's "residual" takes one whole number per trait: a value that is
// not one stops the run before the data, naming the parameter file, the
// OPTION line, the value's field and its text (the value of trait 2 is the
// line's fourth word).
TEST(MorlainebOptions, ResidualValuesThatAreNotWholeNumbers) {
  const std::pair<const char*, const char*> rows[] = {
      {"NA", "is not a whole number"},   {"x", "is not a whole number"},  {"1e39", "is not a whole number"},
      {"1.5", "is not a whole number"},  {"6x", "is not a whole number"}, {"0x10", "is not a whole number"},
      {"0,05", "is not a whole number"}, {"99999999999", "is not a whole number from -2147483648 to 2147483647"},
  };
  for (const auto& [text, fault] : rows) {
    TempDir dir;
    const std::string par = sampler_par(2, "1 2", {"3 3 2 cross"}, "1 0\n0 1", "",
                                        {"cat 2 3", std::string("residual 0 ") + text});
    const auto r = run_program("Morlaineb", par, "4 0\n1\n");
    // The model of two traits and one effect takes 15 lines, "cat" the
    // 16th, "residual" the 17th.
    EXPECT_NE(r.status, 0) << text;
    EXPECT_EQ(lines_of(r.out).back(),
              std::string(" par.txt, line 17, field 4: \"") + text + "\" of OPTION residual " + fault)
        << r.out;
    EXPECT_EQ(r.out.find(" 2 -th trait residual variance ="), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------- the held residual draw

// The statistical checks below run chains of thousands of rounds: seconds
// in the Release build, minutes each under the sanitizers, which run the
// same draws in the short chains of the other tests.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "a long chain: run in the Release build"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

namespace {

// Log of the density of the held traits' correlation matrix that
// held_correlations samples, worked from the inverse Wishart density in the
// test: -(df + q - p + 1)/2 log|c| - tr(s c^-1)/2, for q = 2 and q = 3 with
// the determinant and the inverse written out by cofactors; -inf where c is
// not positive definite.
double held_log_density(const std::vector<double>& r, const Mat<double>& s, int df, int p) {
  const int q = static_cast<int>(s.rows());
  double c[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  c[0][1] = c[1][0] = r[0];
  if (q == 3) {
    c[0][2] = c[2][0] = r[1];
    c[1][2] = c[2][1] = r[2];
  }
  double det, inv[3][3] = {};
  if (q == 2) {
    det = 1 - r[0] * r[0];
    if (!(det > 0)) return -INFINITY;
    inv[0][0] = inv[1][1] = 1 / det;
    inv[0][1] = inv[1][0] = -r[0] / det;
  } else {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
        inv[j][i] = c[i1][j1] * c[i2][j2] - c[i1][j2] * c[i2][j1];  // cofactor, transposed
      }
    det = c[0][0] * inv[0][0] + c[0][1] * inv[1][0] + c[0][2] * inv[2][0];
    // Positive definite: every leading minor positive.
    if (!(det > 0) || !(1 - r[0] * r[0] > 0)) return -INFINITY;
    for (auto& row : inv)
      for (double& v : row) v /= det;
  }
  double tr = 0;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) tr += s(i + 1, j + 1) * inv[j][i];
  return -0.5 * (df + q - p + 1) * std::log(det) - 0.5 * tr;
}

}  // namespace

// The correlations of two and of three held traits: the chain of
// held_correlations has the means of the density it samples, integrated on
// a grid in the test, within 4 Monte Carlo standard errors (batch means);
// a correlation whose starting value is 0 stays 0.
TEST(MorlainebHeld, CorrelationsFollowTheirConditionalDensity) {
  struct Case {
    const char* what;
    std::vector<double> s;  // the held traits' block of the scale, by columns
    int df, p;
    std::vector<double> start;  // r12 (r13, r23)
  };
  const std::vector<Case> cases = {
      {"two held traits, one free", {60, 25, 25, 50}, 56, 1, {0.0}},
      {"two held traits, strongly correlated", {40, 34, 34, 45}, 38, 0, {0.5}},
      {"three held traits", {50, 20, -10, 20, 60, 15, -10, 15, 40}, 46, 2, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_sampler_modules();
    prob::set_seed(20261225);
    const int q = c.start.size() == 1 ? 2 : 3;
    Mat<double> s(q, q), cm(q, q), mask(q, q, 1.0);
    for (int j = 1; j <= q; ++j)
      for (int i = 1; i <= q; ++i) s(i, j) = c.s[static_cast<std::size_t>((j - 1) * q + i - 1)];
    for (int i = 1; i <= q; ++i) cm(i, i) = 1;
    cm(1, 2) = cm(2, 1) = c.start[0];
    if (q == 3) {
      cm(1, 3) = cm(3, 1) = c.start[1];
      cm(2, 3) = cm(3, 2) = c.start[2];
    }
    const std::size_t nr = c.start.size();
    std::vector<std::vector<double>> chain(nr);
    for (int it = 0; it < 40000; ++it) {
      Morlaineb::held_correlations(cm, s, c.df, c.p, mask);
      if (it < 100) continue;
      chain[0].push_back(cm(1, 2));
      if (q == 3) {
        chain[1].push_back(cm(1, 3));
        chain[2].push_back(cm(2, 3));
      }
      ASSERT_EQ(cm(1, 2), cm(2, 1));
      ASSERT_EQ(cm(1, 1), 1.0);
    }
    // The means of the density on a grid of midpoints over (-1, 1)^k.
    const int ng = q == 2 ? 20000 : 120;
    std::vector<double> sum(nr, 0.0);
    double total = 0, top = -INFINITY;
    std::vector<double> r(nr);
    std::vector<double> logs;
    const auto point = [&](long k) {
      for (std::size_t a = 0; a < nr; ++a) {
        r[a] = -1 + (2.0 * (k % ng) + 1) / ng;
        k /= ng;
      }
    };
    long npts = 1;
    for (std::size_t a = 0; a < nr; ++a) npts *= ng;
    logs.resize(static_cast<std::size_t>(npts));
    for (long k = 0; k < npts; ++k) {
      point(k);
      logs[static_cast<std::size_t>(k)] = held_log_density(r, s, c.df, c.p);
      top = std::max(top, logs[static_cast<std::size_t>(k)]);
    }
    for (long k = 0; k < npts; ++k) {
      point(k);
      const double w = std::exp(logs[static_cast<std::size_t>(k)] - top);
      total += w;
      for (std::size_t a = 0; a < nr; ++a) sum[a] += w * r[a];
    }
    for (std::size_t a = 0; a < nr; ++a) {
      const McMean m = batch_mean(chain[a]);
      const double exact = sum[a] / total;
      EXPECT_NEAR(m.mean, exact, 4 * m.se) << "correlation " << a + 1 << ": exact " << exact;
      EXPECT_LT(m.se, 0.01);
    }
  }
  // A correlation whose starting value is 0 is not drawn.
  reset_sampler_modules();
  Mat<double> s(3, 3), cm(3, 3), mask(3, 3, 1.0);
  const double sv[9] = {50, 20, -10, 20, 60, 15, -10, 15, 40};
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) s(i, j) = sv[(j - 1) * 3 + i - 1];
  for (int i = 1; i <= 3; ++i) cm(i, i) = 1;
  mask(1, 3) = mask(3, 1) = 0;
  for (int it = 0; it < 50; ++it) {
    Morlaineb::held_correlations(cm, s, 46, 2, mask);
    EXPECT_EQ(cm(1, 3), 0.0);
    EXPECT_EQ(cm(3, 1), 0.0);
  }
  EXPECT_NE(cm(1, 2), 0.0);
  EXPECT_NE(cm(2, 3), 0.0);
}

// Zeros of the starting R that split it into blocks: a free trait whose
// covariances with two held traits start at 0, the held traits correlated.
// With flat priors the posterior of R given n records is proportional to
//   |R|^(-n/2) exp(-tr(S R^-1)/2),
// and on the matrices whose free-held covariances are 0 and whose held
// variances are 1 it splits into R11^(-n/2) exp(-S11/(2 R11)) (an inverse
// gamma of mean S11/(n - 4)) and |C|^(-n/2) exp(-tr(S_FF C^-1)/2) for the
// held traits' correlation matrix C (its mean worked on a grid here). The
// blockwise draw with Morlaineb's residual draw gives both within 4 Monte
// Carlo standard errors (batch means), keeps the covariances 0 and the held
// variances 1. Drawing the whole matrix and setting the covariances to 0
// afterwards gives R11 a mean 11 % too high here (4.64).
TEST(MorlainebHeld, BlocksThatZerosSplitOffDrawTheirOwnConditionals) {
  reset_sampler_modules();
  prob::set_seed(4711);
  const int n = 40;
  Morlaine::State& st = Morlaine::state();
  model::State& m = model::state();
  m.neff = 1;
  st.NDB = Vec<int>(2, 0);
  st.NREC = n;
  st.RESID = Vec<int>(3, 0);
  st.RESID(2) = st.RESID(3) = 1;
  st.BINARY = true;
  st.ORIG_R = Mat<double>(3, 3, 0.0);
  st.ORIG_R(1, 1) = 4;
  st.ORIG_R(2, 2) = st.ORIG_R(3, 3) = 1;
  st.ORIG_R(2, 3) = st.ORIG_R(3, 2) = 0.3;
  m.r = st.ORIG_R;
  Mat<double> s(3, 3, 0.0);
  s(1, 1) = 150;
  s(2, 2) = 38;
  s(3, 3) = 44;
  s(2, 3) = s(3, 2) = 15;
  std::vector<double> r11, r23;
  for (int it = 0; it < 40000; ++it) {
    const Mat<double> r = Morlaine::blockwise_draw(s, st.ORIG_R, 3, Morlaine::covariance_df, 0, Morlaineb::residual_draw);
    ASSERT_EQ(r(1, 2), 0.0);
    ASSERT_EQ(r(1, 3), 0.0);
    ASSERT_EQ(r(2, 2), 1.0);
    ASSERT_EQ(r(3, 3), 1.0);
    ASSERT_EQ(r(2, 3), r(3, 2));
    m.r = r;
    if (it < 100) continue;
    r11.push_back(r(1, 1));
    r23.push_back(r(2, 3));
  }
  const McMean a = batch_mean(r11);
  EXPECT_NEAR(a.mean, 150.0 / (n - 4), 4 * a.se);
  EXPECT_LT(4 * a.se, 0.02 * 150.0 / (n - 4));
  // The held correlation's mean on a grid of midpoints over (-1, 1).
  const int ng = 20000;
  std::vector<double> lg(ng);
  double top = -INFINITY;
  for (int k = 0; k < ng; ++k) {
    const double r = -1 + (2.0 * k + 1) / ng, det = 1 - r * r;
    lg[static_cast<std::size_t>(k)] = -0.5 * n * std::log(det) - 0.5 * (38 + 44 - 2 * 15 * r) / det;
    top = std::max(top, lg[static_cast<std::size_t>(k)]);
  }
  double z0 = 0, z1 = 0;
  for (int k = 0; k < ng; ++k) {
    const double w = std::exp(lg[static_cast<std::size_t>(k)] - top);
    z0 += w;
    z1 += w * (-1 + (2.0 * k + 1) / ng);
  }
  const McMean c = batch_mean(r23);
  EXPECT_NEAR(c.mean, z1 / z0, 4 * c.se);
  EXPECT_LT(c.se, 0.005);
}

namespace {

// A probit toy whose posterior of G is computed exactly in the test: herds
// (fixed) with sires nested in them (random, identity), binary progeny with
// liability herd + sire + e, e ~ N(0, 1), category 2 when it is above 0.
// Flat priors (the sampler's draws without degrees of belief): on the herd
// effects and on G > 0. Given G, the likelihood factors by herd into a
// one-dimensional integral over the herd effect h of a product over its
// sires of one-dimensional integrals over the sire effect s of
//   N(s; 0, G) Phi(h + s)^k Phi(-(h + s))^(n - k)
// (k of the sire's n progeny in category 2), each by the trapezoidal rule,
// which converges fast for such smooth, rapidly decaying integrands.
struct Toy {
  int herds = 30, sires = 4, progeny = 10;
  std::string data;
  std::vector<std::vector<int>> ones;  // per herd, per sire
};

Toy simulate_toy(double g, unsigned seed) {
  Toy t;
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(-0.6, 0.6);
  t.ones.assign(static_cast<std::size_t>(t.herds), std::vector<int>(static_cast<std::size_t>(t.sires), 0));
  for (int h = 0; h < t.herds; ++h) {
    const double herd = u(gen);
    for (int j = 0; j < t.sires; ++j) {
      const double sire = std::sqrt(g) * z(gen);
      for (int k = 0; k < t.progeny; ++k) {
        const int cat = herd + sire + z(gen) > 0 ? 2 : 1;
        if (cat == 2) ++t.ones[static_cast<std::size_t>(h)][static_cast<std::size_t>(j)];
        t.data += std::to_string(cat) + " " + std::to_string(h + 1) + " " + std::to_string(h * t.sires + j + 1) + "\n";
      }
    }
  }
  return t;
}

// Posterior mean and SD of G on a grid of G.
struct Exact {
  double mean = 0, sd = 0;
};
Exact toy_posterior(const Toy& t) {
  const auto log_cdf = [](double x) { return std::log(0.5 * std::erfc(-x / std::sqrt(2.0))); };
  const int n = t.progeny;
  std::vector<double> gs, lp;
  for (double g = 0.0025; g <= 1.0; g += 0.0025) {
    double total = 0;
    // Per herd: log of the integral over h (step dh on [-4, 4]).
    const double dh = 0.04, dz = 0.25;
    std::vector<double> lh(static_cast<std::size_t>(t.herds), 0.0);
    std::vector<std::vector<double>> terms(static_cast<std::size_t>(t.herds));
    for (double h = -4; h <= 4 + 1e-9; h += dh) {
      // log of the integral over s of each count k of n, z = s / sqrt(G).
      std::vector<double> a, b, w;
      for (double zz = -7; zz <= 7 + 1e-9; zz += dz) {
        const double x = h + std::sqrt(g) * zz;
        a.push_back(log_cdf(x));
        b.push_back(log_cdf(-x));
        w.push_back(dz * std::exp(-0.5 * zz * zz) / std::sqrt(2 * M_PI));
      }
      std::vector<double> li(static_cast<std::size_t>(n + 1));
      for (int k = 0; k <= n; ++k) {
        double sum = 0;
        for (std::size_t m = 0; m < a.size(); ++m) sum += w[m] * std::exp(k * a[m] + (n - k) * b[m]);
        li[static_cast<std::size_t>(k)] = std::log(sum);
      }
      for (int i = 0; i < t.herds; ++i) {
        double l = 0;
        for (int k : t.ones[static_cast<std::size_t>(i)]) l += li[static_cast<std::size_t>(k)];
        terms[static_cast<std::size_t>(i)].push_back(l);
      }
    }
    for (const auto& tr : terms) {
      const double top = *std::max_element(tr.begin(), tr.end());
      double sum = 0;
      for (double v : tr) sum += std::exp(v - top);
      total += top + std::log(sum * dh);
    }
    gs.push_back(g);
    lp.push_back(total);
  }
  const double top = *std::max_element(lp.begin(), lp.end());
  double z0 = 0, z1 = 0, z2 = 0;
  for (std::size_t k = 0; k < gs.size(); ++k) {
    const double w = std::exp(lp[k] - top);
    z0 += w;
    z1 += w * gs[k];
    z2 += w * gs[k] * gs[k];
  }
  Exact e;
  e.mean = z1 / z0;
  e.sd = std::sqrt(z2 / z0 - e.mean * e.mean);
  // The grid covers the posterior: its upper end carries no weight (below
  // its lower end lies less than 0.0025 times the highest density).
  EXPECT_LT(std::exp(lp.back() - top), 1e-6);
  return e;
}

}  // namespace

// The probit toy: Morlaineb's posterior mean and variance of G (the binary
// trait's residual variance held at 1) agree with the exact posterior
// within 4 Monte Carlo standard errors (batch means of G and of its squared
// deviation), and every stored residual variance is 1.
TEST(MorlainebHeld, ProbitToyMatchesTheExactPosteriorOfG) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const Toy t = simulate_toy(0.3, 4);
  // Every herd has records of both categories, so that its effect has a
  // proper posterior under the flat prior.
  for (const auto& herd : t.ones) {
    int k = 0;
    for (int v : herd) k += v;
    ASSERT_GT(k, 0);
    ASSERT_LT(k, t.sires * t.progeny);
  }
  const Exact exact = toy_posterior(t);
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.1\n";
  const int burn = 500, rounds = 8500;
  std::vector<double> g;
  Driven d = drive_sampler(Morlaineb::variant(),
                           sampler_par(1, "1", {"2 " + std::to_string(t.herds) + " cross", "3 " + std::to_string(t.herds * t.sires) + " cross"}, "1.0", group, {"cat 2", "seed 31 62"}),
                           t.data, std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
                             if (round > burn) g.push_back(model::state().g(2)(1, 1));
                           });
  ASSERT_FALSE(d.stopped) << d.out.substr(0, 2000);
  const McMean m = batch_mean(g);
  std::vector<double> dev;
  for (double v : g) dev.push_back((v - m.mean) * (v - m.mean));
  const McMean v = batch_mean(dev);
  EXPECT_NEAR(m.mean, exact.mean, 4 * m.se) << "exact mean " << exact.mean << ", sd " << exact.sd;
  EXPECT_NEAR(v.mean, exact.sd * exact.sd, 4 * v.se) << "exact sd " << exact.sd << ", chain " << std::sqrt(v.mean);
  // The standard error is small enough to tell a drift of a tenth of G.
  EXPECT_LT(4 * m.se, 0.1 * exact.mean);
  // A proper posterior: the liabilities never come near their outer bound.
  EXPECT_EQ(d.out.find("outer bound"), std::string::npos);
}

// One binary record per sire: the likelihood of G tends to a constant as G
// grows, so under its flat prior the posterior is improper, and the chain of
// G wanders up until sire effects and liabilities reach the outer bound of
// +-12, round after round. The run says so once the chain has been there
// in 10 rounds after the burn-in (and 1 % of them), and at the end, with
// what it saw and naming OPTION prior; with 20 degrees of belief on G it
// never gets there.
TEST(MorlainebHeld, LiabilitiesAtTheOuterBoundAreToldOf) {
  std::mt19937 gen(12);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int j = 1; j <= 100; ++j) data += std::string(z(gen) > 0 ? "2" : "1") + " 1 " + std::to_string(j) + "\n";
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n1.0\n";
  for (const bool prior : {false, true}) {
    SCOPED_TRACE(prior ? "with a prior" : "flat priors");
    TempDir dir;
    std::vector<std::string> options = {"cat 2", "seed 5 7"};
    if (prior) options.push_back("prior 2 20 -1 0");
    Driven d = drive_sampler(Morlaineb::variant(),
                             sampler_par(1, "1", {"2 1 cross", "3 100 cross"}, "1.0", group, options), data,
                             "2000 10\n1\n");
    ASSERT_FALSE(d.stopped) << d.out.substr(0, 3000);
    const std::size_t told = d.out.find(" !!! round ");
    if (prior) {
      EXPECT_EQ(told, std::string::npos) << d.out.substr(told == std::string::npos ? 0 : told, 600);
      EXPECT_EQ(d.out.find("outer bound"), std::string::npos);
      continue;
    }
    ASSERT_NE(told, std::string::npos);
    const std::string line = d.out.substr(told, d.out.find('\n', told) - told);
    const std::string round = line.substr(11, line.find(':') - 11);
    const std::string lead = " !!! round " + round + ": liabilities of trait 1 at the outer bound +-12 of its categories in ";
    ASSERT_EQ(line.substr(0, lead.size()), lead) << line;
    // Told once the chain has been there in 10 rounds and in 1 % of the
    // rounds after the burn-in (10) so far.
    const int n = std::stoi(line.substr(lead.size()));
    EXPECT_GE(n, 10);
    EXPECT_GE(100 * n, std::stoi(round) - 10);
    const std::string head = lead + std::to_string(n) + " rounds after the burn-in, the first round ";
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    const std::string first = line.substr(head.size(), line.find(' ', head.size()) - head.size());
    EXPECT_LT(std::stoi(first), std::stoi(round));
    EXPECT_GT(std::stoi(first), 10);
    const std::string seen = " (a record's liability had a conditional mean within one residual SD of the bound or "
                             "past it; in this round ";
    EXPECT_EQ(line.substr(head.size() + first.size(), seen.size()), seen) << line;
    // The mean seen: within one SD of the bound, or past it.
    EXPECT_GT(std::fabs(std::stod(line.substr(head.size() + first.size() + seen.size()))), 11.0) << line;
    const std::string tail = ", the trait's residual SD 1): the chain drifts where flat priors leave the posterior "
                             "improper (a (co)variance the data hold too weakly, or a level of a fixed effect whose "
                             "records are all in one category); OPTION prior gives the (co)variances degrees of belief";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_EQ(count_of(d.out, "at the outer bound +-12 of its categories"), 1u);
    const std::string end = " !!! liabilities of trait 1 were at the outer bound +-12 in ";
    const std::size_t at = d.out.find(end);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(d.out.find(" of the 1990 rounds after the burn-in, the first round " + first +
                             ": the samples are not estimates; see OPTION prior\n",
                         at),
              std::string::npos)
        << d.out.substr(at, 300);
  }
}

// Degrees of belief on both matrices, but a level of the fixed herd effect
// whose 8 records are all in category 2: that level's flat prior leaves the
// posterior improper, its solution climbs and its liabilities reach the
// bound. The line names that cause, not flat priors of the (co)variances.
TEST(MorlainebHeld, BoundLineNamesTheCauseTheRunHas) {
  std::mt19937 gen(3);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 308; ++i) {
    const int herd = i < 300 ? 1 : 2;
    data += std::string(herd == 2 || z(gen) > 0 ? "2" : "1") + " " + std::to_string(herd) + " " +
            std::to_string(i % 40 + 1) + "\n";
  }
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n1.0\n";
  TempDir dir;
  Driven d = drive_sampler(Morlaineb::variant(),
                           sampler_par(1, "1", {"2 2 cross", "3 40 cross"}, "1.0", group,
                                       {"cat 2", "seed 5 7", "prior 2 5 -1 5"}),
                           data, "1200 10\n1\n");
  ASSERT_FALSE(d.stopped) << d.out.substr(0, 3000);
  const std::size_t told = d.out.find(" !!! round ");
  ASSERT_NE(told, std::string::npos);
  const std::string line = d.out.substr(told, d.out.find('\n', told) - told);
  const std::string cause =
      "): the (co)variances have degrees of belief, so the chain drifts where a flat prior of a fixed effect leaves the "
      "posterior improper (a level whose records are all in one category: join them to another level's) or where the "
      "data hold the (co)variances too weakly for the degrees of belief given";
  ASSERT_GE(line.size(), cause.size());
  EXPECT_EQ(line.substr(line.size() - cause.size()), cause) << line;
  EXPECT_EQ(d.out.find("flat priors"), std::string::npos);
  EXPECT_EQ(d.out.find("OPTION prior"), std::string::npos);
  const std::size_t first = line.find("the first round ") + 16;
  const std::string f = line.substr(first, line.find(' ', first) - first);
  // The end line points at the round whose line gave the cause.
  const std::size_t r = line.find("round ") + 6;
  const std::string at = line.substr(r, line.find(':') - r);
  EXPECT_NE(d.out.find(" rounds after the burn-in, the first round " + f +
                       ": the samples are not estimates; see the line of round " + at + "\n"),
            std::string::npos)
      << line;
}

// A proper model whose linear trait is far from 0 (a mean of 480, not
// centred) beside a binary trait, a starting residual correlation of 0.5 and
// degrees of belief on both matrices: in the first rounds (solutions still
// near 0) the binary trait's liabilities are conditioned on residuals of
// some 480 and reach the bound, but that is the start, not the chain: after
// the burn-in no line on the bound, in either sampler and for every seed.
TEST(MorlainebHeld, ProperModelWithAnUncentredTraitIsNotToldOfTheBound) {
  std::mt19937 gen(29);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 400; ++i) {
    const int sire = i % 40 + 1;
    const double e1 = z(gen), e2 = 0.5 * e1 + std::sqrt(0.75) * z(gen);
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", 480 + 10 * e1);
    data += std::string(b) + " " + (0.3 + e2 > 0 ? "2" : "1") + " 1 " + std::to_string(sire) + "\n";
  }
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n10 0.3\n0.3 0.1\n";
  const std::string par = sampler_par(2, "1 2", {"3 3 1 cross", "4 4 40 cross"}, "100 5\n5 1", group,
                                      {"cat 0 2", "prior 2 5 -1 5"});
  for (const Morlaine::Variant* v : {&Morlaine::variant(), &Morlaineb::variant()})
    for (const char* seed : {"1 2", "3 4", "5 6", "7 8"}) {
      SCOPED_TRACE(seed);
      TempDir dir;
      Driven d = drive_sampler(*v, par + "OPTION seed " + seed + "\n", data, "150 20\n1\n");
      ASSERT_FALSE(d.stopped) << d.out.substr(0, 3000);
      EXPECT_EQ(d.out.find("outer bound"), std::string::npos)
          << d.out.substr(d.out.find("outer bound") == std::string::npos ? 0 : d.out.find("outer bound") - 100, 600);
    }
}

namespace {

// Simulated data of an animal model with a known truth: founders, then
// generations whose parents are drawn from the generation before (sires
// from its first half, dams from its second); breeding values of the traits
// drawn from the genetic covariance matrix g for founders and as the mean of
// the parents' plus Mendelian sampling of covariance g / 2 for the others;
// every animal after the founders has a record: a herd (fixed, 20 herds
// drawn at random) plus its breeding value plus a residual of covariance r;
// a categorical trait's liability is cut at its thresholds (category 1 below
// the first). Lines "trait values... herd animal"; pedigree "animal sire
// dam".
struct AnimalSim {
  int founders = 300, generations = 5, per_generation = 440, herds = 20;
  std::vector<std::vector<double>> g, r;
  std::vector<std::vector<double>> cuts;  // per trait: none for a linear trait
  std::vector<double> mean;               // per trait
};
struct AnimalData {
  std::string data, pedigree;
  int animals = 0;
};

// Lower Cholesky factor of a small matrix, then the draw L z.
std::vector<double> correlated_draw(const std::vector<std::vector<double>>& v, std::mt19937& gen) {
  const std::size_t n = v.size();
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) {
      double x = v[i][j];
      for (std::size_t k = 0; k < j; ++k) x -= l[i][k] * l[j][k];
      l[i][j] = i == j ? std::sqrt(x) : x / l[j][j];
    }
  std::normal_distribution<double> z(0, 1);
  std::vector<double> u(n), x(n, 0.0);
  for (double& e : u) e = z(gen);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k <= i; ++k) x[i] += l[i][k] * u[k];
  return x;
}

AnimalData simulate_animals(const AnimalSim& s, unsigned seed) {
  std::mt19937 gen(seed);
  const std::size_t nt = s.g.size();
  std::vector<std::vector<double>> half = s.g;
  for (auto& row : half)
    for (double& v : row) v *= 0.5;
  std::normal_distribution<double> z(0, 1);
  std::vector<double> herd(static_cast<std::size_t>(s.herds * nt));
  for (double& h : herd) h = 0.3 * z(gen);
  AnimalData d;
  d.animals = s.founders + s.generations * s.per_generation;
  std::vector<std::vector<double>> bv(static_cast<std::size_t>(d.animals) + 1);
  int first = 1, size = s.founders, next = 1;
  for (int a = 1; a <= s.founders; ++a, ++next) {
    bv[static_cast<std::size_t>(a)] = correlated_draw(s.g, gen);
    d.pedigree += std::to_string(a) + " 0 0\n";
  }
  for (int t = 1; t <= s.generations; ++t) {
    std::uniform_int_distribution<int> sire(first, first + size / 2 - 1), dam(first + size / 2, first + size - 1);
    std::uniform_int_distribution<int> pick_herd(0, s.herds - 1);
    const int begin = next;
    for (int k = 0; k < s.per_generation; ++k, ++next) {
      const int si = sire(gen), di = dam(gen);
      const std::vector<double> m = correlated_draw(half, gen);
      std::vector<double> a(nt);
      for (std::size_t i = 0; i < nt; ++i)
        a[i] = 0.5 * (bv[static_cast<std::size_t>(si)][i] + bv[static_cast<std::size_t>(di)][i]) + m[i];
      bv[static_cast<std::size_t>(next)] = a;
      d.pedigree += std::to_string(next) + " " + std::to_string(si) + " " + std::to_string(di) + "\n";
      const int h = pick_herd(gen);
      const std::vector<double> e = correlated_draw(s.r, gen);
      for (std::size_t i = 0; i < nt; ++i) {
        const double y = s.mean[i] + herd[static_cast<std::size_t>(h) * nt + i] + a[i] + e[i];
        if (s.cuts[i].empty()) {
          char b[32];
          std::snprintf(b, sizeof b, "%.3f", y);
          d.data += b;
        } else {
          int c = 1;
          for (double cut : s.cuts[i])
            if (y > cut) ++c;
          d.data += std::to_string(c);
        }
        d.data += " ";
      }
      d.data += std::to_string(h + 1) + " " + std::to_string(next) + "\n";
    }
    first = begin;
    size = s.per_generation;
  }
  return d;
}

// Runs Morlaineb on simulated data, 3,000 rounds with every 10th of the last
// 2,000 stored, and returns the stored draws of G(t, t) of trait t.
std::vector<double> held_trait_chain(const AnimalSim& s, const std::vector<std::string>& options, int t,
                                     unsigned seed) {
  const AnimalData d = simulate_animals(s, seed);
  write_file("ped.txt", d.pedigree);
  const int nt = static_cast<int>(s.g.size());
  std::string obs, herd, animal;
  for (int i = 1; i <= nt; ++i) {
    obs += std::to_string(i) + " ";
    herd += std::to_string(nt + 1) + " ";
    animal += std::to_string(nt + 2) + " ";
  }
  // Starting matrices with covariances (a 0 there would hold it at 0).
  const std::string gstart = nt == 1 ? "0.3" : "200 3\n3 0.3";
  const std::string rstart = nt == 1 ? "1.0" : "300 5\n5 1";
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n" + gstart + "\n";
  std::vector<double> chain;
  Driven r = drive_sampler(Morlaineb::variant(),
                           sampler_par(nt, obs, {herd + std::to_string(s.herds) + " cross", animal + std::to_string(d.animals) + " cross"},
                                       rstart, group, options),
                           d.data, "3000 1000\n10\n", [&](int round) {
                             if (Morlaine::stored_round(round)) chain.push_back(model::state().g(2)(t, t));
                           });
  EXPECT_FALSE(r.stopped) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  return chain;
}

}  // namespace

// Weak simulated data (2,500 animals in 6 generations, records on the 2,200
// born after the founders; the categorical trait's additive variance 0.5
// and residual 1 on the liability scale, heritability 1/3): the chain of the
// held trait's G does not collapse. A draw of the residual that rescales the
// held trait's solutions each round pulls G down by a share of each round;
// where the data pull back less, G falls to 1e-5 and below for hundreds of
// rounds. Here no stored round of G falls below a tenth of the truth, and
// the chain's mean lies within a posterior SD or two of it (a third).
TEST(MorlainebHeld, WeakDataKeepTheGeneticVariance) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  struct Case {
    const char* what;
    AnimalSim sim;
    std::vector<std::string> options;
    int trait;
  };
  AnimalSim one;
  one.g = {{0.5}};
  one.r = {{1.0}};
  one.cuts = {{0.0}};
  one.mean = {-0.3};
  AnimalSim two;
  two.g = {{250, 3.35}, {3.35, 0.5}};  // genetic correlation 0.3
  two.r = {{400, 4}, {4, 1}};          // residual correlation 0.2
  two.cuts = {{}, {0.0}};
  two.mean = {100, -0.3};
  AnimalSim three = two;
  three.cuts = {{}, {0.0, 0.8}};
  three.mean = {100, 0.2};
  const std::vector<Case> cases = {
      {"one binary trait", one, {"cat 2", "seed 101 202"}, 1},
      {"a linear and a binary trait", two, {"cat 0 2", "seed 303 404"}, 2},
      {"a linear and a held three-category trait", three, {"cat 0 3", "residual 0 1", "thresholds 0", "seed 505 606"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> g = held_trait_chain(c.sim, c.options, c.trait, 11);
    ASSERT_EQ(g.size(), 200u);
    const double lowest = *std::min_element(g.begin(), g.end());
    double mean = 0;
    for (double v : g) mean += v;
    mean /= static_cast<double>(g.size());
    EXPECT_GT(lowest, 0.05) << "mean " << mean;
    EXPECT_GT(mean, 0.25);
    EXPECT_LT(mean, 1.0);
  }
}

namespace {

// Each chain's mean within 3 of its SDs (the posterior SD) of the truth.
struct Truth {
  const char* what;
  const std::vector<double>& x;
  double truth;
};
void expect_near_truth(std::initializer_list<Truth> checks) {
  for (const Truth& c : checks) {
    double mean = 0, ss = 0;
    for (double v : c.x) mean += v;
    mean /= static_cast<double>(c.x.size());
    for (double v : c.x) ss += (v - mean) * (v - mean);
    const double sd = std::sqrt(ss / static_cast<double>(c.x.size() - 1));
    EXPECT_NEAR(mean, c.truth, 3 * sd) << c.what;
  }
}

}  // namespace

// Strong data: a sire model of a linear and a binary trait, 4,000 records
// of 200 sires in 10 herds, sire (co)variances and residual covariances
// known. The chain's means of the sire variances and of the residual
// variance and covariance of the free trait lie within 3 posterior SDs (from
// the chain) of the truth, and the binary trait's residual variance is 1 in
// every round.
TEST(MorlainebHeld, StrongDataKeepTheTruth) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const std::vector<std::vector<double>> gs = {{60, 0.98}, {0.98, 0.08}};  // correlation 0.45
  const std::vector<std::vector<double>> rs = {{400, 6}, {6, 1}};          // correlation 0.3
  std::mt19937 gen(8);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  const int herds = 10, sires = 200, progeny = 20;
  std::vector<double> herd1(herds), herd2(herds);
  for (int h = 0; h < herds; ++h) {
    herd1[h] = 100 + 10 * z(gen);
    herd2[h] = -0.4 + 0.3 * z(gen);
  }
  for (int j = 0; j < sires; ++j) {
    const std::vector<double> s = correlated_draw(gs, gen);
    for (int k = 0; k < progeny; ++k) {
      const int h = (j + k) % herds;
      const std::vector<double> e = correlated_draw(rs, gen);
      char b[32];
      std::snprintf(b, sizeof b, "%.3f", herd1[h] + s[0] + e[0]);
      data += std::string(b) + " " + (herd2[h] + s[1] + e[1] > 0 ? "2" : "1") + " " + std::to_string(h + 1) + " " +
              std::to_string(j + 1) + "\n";
    }
  }
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n30 0.5\n0.5 0.2\n";
  std::vector<double> g11, g12, g22, r11, r12;
  Driven d = drive_sampler(Morlaineb::variant(),
                           sampler_par(2, "1 2", {"3 3 10 cross", "4 4 200 cross"}, "300 5\n5 1", group,
                                       {"cat 0 2", "seed 717 818"}),
                           data, "1500 300\n1\n", [&](int round) {
                             const model::State& m = model::state();
                             ASSERT_EQ(m.r(2, 2), 1.0);
                             if (round <= 300) return;
                             g11.push_back(m.g(2)(1, 1));
                             g12.push_back(m.g(2)(1, 2));
                             g22.push_back(m.g(2)(2, 2));
                             r11.push_back(m.r(1, 1));
                             r12.push_back(m.r(1, 2));
                           });
  ASSERT_FALSE(d.stopped) << d.out.substr(d.out.size() > 3000 ? d.out.size() - 3000 : 0);
  expect_near_truth({{"G11", g11, gs[0][0]}, {"G12", g12, gs[0][1]}, {"G22", g22, gs[1][1]}, {"R11", r11, rs[0][0]},
                     {"R12", r12, rs[0][1]}});
}

// Two binary traits held and a linear one free, 3,000 records in 10 herds,
// residual correlations known: the held correlation, sampled by the slice
// updates, and the free trait's variance and covariances come within 3
// posterior SDs (from the chain) of the truth; both held variances are 1
// in every round.
TEST(MorlainebHeld, TwoHeldTraitsKeepTheirCorrelation) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  // Traits: linear (variance 100), binary, binary; correlations 0.3, 0.2, 0.5.
  const std::vector<std::vector<double>> rs = {{100, 3, 2}, {3, 1, 0.5}, {2, 0.5, 1}};
  std::mt19937 gen(21);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> h1(10), h2(10), h3(10);
  for (int h = 0; h < 10; ++h) {
    h1[h] = 50 + 5 * z(gen);
    h2[h] = 0.4 * z(gen);
    h3[h] = -0.3 + 0.4 * z(gen);
  }
  std::string data;
  for (int i = 0; i < 3000; ++i) {
    const int h = i % 10;
    const std::vector<double> e = correlated_draw(rs, gen);
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", h1[h] + e[0]);
    data += std::string(b) + " " + (h2[h] + e[1] > 0 ? "2" : "1") + " " + (h3[h] + e[2] > 0 ? "2" : "1") + " " +
            std::to_string(h + 1) + "\n";
  }
  std::vector<double> r11, r12, r13, r23;
  Driven d = drive_sampler(Morlaineb::variant(),
                           sampler_par(3, "1 2 3", {"4 4 4 10 cross"}, "80 1 1\n1 1 0.1\n1 0.1 1", "",
                                       {"cat 0 2 2", "seed 919 929"}),
                           data, "1200 200\n1\n", [&](int round) {
                             const model::State& m = model::state();
                             ASSERT_EQ(m.r(2, 2), 1.0);
                             ASSERT_EQ(m.r(3, 3), 1.0);
                             ASSERT_EQ(m.r(2, 3), m.r(3, 2));
                             if (round <= 200) return;
                             r11.push_back(m.r(1, 1));
                             r12.push_back(m.r(1, 2));
                             r13.push_back(m.r(1, 3));
                             r23.push_back(m.r(2, 3));
                           });
  ASSERT_FALSE(d.stopped) << d.out.substr(d.out.size() > 3000 ? d.out.size() - 3000 : 0);
  expect_near_truth({{"R11", r11, rs[0][0]}, {"R12", r12, rs[0][1]}, {"R13", r13, rs[0][2]}, {"R23", r23, rs[1][2]}});
}

// Through the rounds: a binary trait held and a linear one free, with a
// zero covariance in the starting R: after every round R(1,1) is 1 and the
// covariance is still 0, and R(2,2) is the free trait's own draw.
TEST(MorlainebRescale, RoundsKeepUnitVarianceAndZeroCovariance) {
  TempDir dir;
  std::mt19937 gen(3);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 200; ++i) {
    const int l = i % 2;
    data += std::to_string((l ? 0.5 : -0.5) + z(gen) > 0 ? 2 : 1) + " " + std::to_string(20 + 3 * z(gen)) + " " +
            std::to_string(l + 1) + "\n";
  }
  int rounds = 0;
  bool unit = true, zero = true, free2 = true;
  Driven d = drive_sampler(Morlaineb::variant(), sampler_par(2, "1 2", {"3 3 2 cross"}, "2 0\n0 5", "", {"cat 2 0", "seed 5 6"}),
                   data, "20 0\n1\n", [&](int) {
                     const model::State& m = model::state();
                     ++rounds;
                     unit = unit && std::fabs(m.r(1, 1) - 1.0) < 1e-13;
                     zero = zero && m.r(1, 2) == 0.0 && m.r(2, 1) == 0.0;
                     free2 = free2 && std::fabs(m.r(2, 2) - 9.0) < 4.5;  // noise variance 9
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  EXPECT_EQ(rounds, 20);
  EXPECT_TRUE(unit);
  EXPECT_TRUE(zero);
  EXPECT_TRUE(free2);
  EXPECT_TRUE(Morlaine::state().BINARY);
}

// ---------------------------------------------------------------- same as Morlaine

// Nothing held (a linear trait and a three-category trait, a random
// group, no "residual"): Morlaineb's samples are Morlaine's, byte for byte.
TEST(MorlainebRun, SameSamplesAsMorlaineWhenNothingIsHeld) {
  TempDir dir;
  std::mt19937 gen(9);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 120; ++i) {
    const int herd = i % 3 + 1, sire = i % 8 + 1;
    const double l = 0.3 * herd - 0.6 + z(gen);
    const int c = l < 0 ? 1 : l < 1 ? 2 : 3;
    data += std::to_string(50 + 2 * herd + 4 * z(gen)) + " " + std::to_string(c) + " " + std::to_string(herd) +
            " " + std::to_string(sire) + "\n";
  }
  write_file("data.txt", data);
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n2 0.1\n0.1 0.2\n";
  const std::string p =
      sampler_par(2, "1 2", {"3 3 3 cross", "4 4 8 cross"}, "16 0.5\n0.5 1", group, {"cat 0 3", "seed 123 456"});
  const auto a = run_program("Morlaine", p, "30 5\n2\n");
  ASSERT_EQ(a.status, 0) << a.out;
  const std::string sa = read_file("gibbs_samples");
  std::remove("gibbs_samples");
  const auto b = run_program("Morlaineb", p, "30 5\n2\n");
  ASSERT_EQ(b.status, 0) << b.out;
  const std::string sb = read_file("gibbs_samples");
  EXPECT_EQ(read_samples("gibbs_samples").rounds.size(), 13u);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(b.out.find(" th trait : residual variance ="), std::string::npos);
}

// ---------------------------------------------------------------- binary trait

// A probit model with one classification, worked in the test: the
// likelihood splits by level, and Newton's method on each level's
// log-likelihood sum_i log Phi((2y_i - 1) b) gives its maximum.
double probit_ml(int ones, int n) {
  const auto phi = [](double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); };
  const auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  double b = 0;
  for (int it = 0; it < 100; ++it) {
    // Score and observed information of k successes of n.
    const double p = cdf(b), q = 1 - p, f = phi(b);
    const double g1 = f / p, g0 = -f / q;  // d/db log Phi(b), d/db log Phi(-b)
    const double score = ones * g1 + (n - ones) * g0;
    const double h1 = -g1 * (b + g1), h0 = -g0 * (b + g0);  // their derivatives
    const double info = -(ones * h1 + (n - ones) * h0);
    const double step = score / info;
    b += step;
    if (std::fabs(step) < 1e-13) break;
  }
  return b;
}

// A binary trait with one fixed effect: the posterior means of the level
// solutions (sums over the stored rounds by their count) agree with the
// probit fit within 0.03, and every stored residual variance is 1.
TEST(MorlainebRun, BinaryTraitAgreesWithProbitFit) {
  TempDir dir;
  const int nl = 4;
  const testsupport::BinaryData bd = testsupport::simulate_binary(2000, {-0.7, -0.2, 0.3, 0.8}, 17);
  const std::string& data = bd.data;
  const std::vector<int>& ones = bd.ones;
  const std::vector<int>& cnt = bd.count;
  const int burn = 100, rounds = 600;
  Driven d = drive_sampler(Morlaineb::variant(), sampler_par(1, "1", {"2 4 cross"}, "1.0", "", {"cat 2", "seed 77 88"}), data,
                   std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n");
  ASSERT_FALSE(d.stopped) << d.out;
  const Morlaine::State& st = Morlaine::state();
  ASSERT_EQ(Morlaine::nkept(), rounds - burn);
  for (int l = 1; l <= nl; ++l) {
    const double ml = probit_ml(ones[l - 1], cnt[l - 1]);
    // The test's fit against the closed form of one classification.
    EXPECT_NEAR(0.5 * std::erfc(-ml / std::sqrt(2.0)), static_cast<double>(ones[l - 1]) / cnt[l - 1], 1e-12);
    EXPECT_NEAR(st.SOLS(l) / Morlaine::nkept(), ml, 0.03) << "level " << l;
  }
  const Samples s = read_samples("gibbs_samples");
  ASSERT_EQ(s.rounds.size(), static_cast<std::size_t>(rounds - burn));
  ASSERT_EQ(s.residual.size(), 1u);
  ASSERT_EQ(s.residual[0], std::make_pair(1, 1));
  for (const auto& round : s.rounds) EXPECT_EQ(round[0], 1.0);
  EXPECT_NEAR(st.SUMR(1, 1) / Morlaine::nkept(), 1.0, 1e-12);
}

// ---------------------------------------------------------------- the example

// The example pipeline (examples/pipeline): raw files through Quenrik, Sardovel and
// Morlaineb (a linear and a two-category trait, single step) to the end of
// the sampler's run; the disease trait's residual variance is 1 in every
// stored sample. Its starting matrices hold no covariance at 0, so that a
// user who copies it estimates them: the samples list the genetic and the
// residual covariance of the two traits, drawn anew in the rounds (not 0,
// and not the same in every sample), and the chain never comes to the
// liabilities' outer bound.
TEST(MorlainebRun, ExamplePipelineEndsWithTheSampler) {
  TempDir dir;
  const std::filesystem::path ex = std::filesystem::path(SDIST_SOURCE_DIR) / "examples" / "pipeline";
  for (const char* f : {"data.txt", "pedigree.txt", "genotypes.txt", "params.txt", "run.sh"})
    std::filesystem::copy_file(ex / f, f);
  const auto r = run_command(std::string("BUILD=\"") + SDIST_BINARY_DIR + "\" bash ./run.sh");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> l = lines_of(read_file("morlaineb.log"));
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back().rfind(" * End program", 0), 0u) << l.back();
  EXPECT_EQ(lines_of(r.out).back(), l.back());
  const std::string log = read_file("morlaineb.log");
  EXPECT_NE(log.find("* Setup Genomic Done !!! *"), std::string::npos);  // the single-step block
  EXPECT_NE(log.find(" 2  th trait : residual variance = 1\n"), std::string::npos);
  const Samples s = read_samples("gibbs_samples");
  EXPECT_EQ(s.rounds.size(), 30u);  // rounds 55, 60, ..., 200
  int held = 0;
  for (const auto& round : s.rounds)
    for (std::size_t k = 0; k < round.size(); ++k)
      if (s.residual[k] == std::make_pair(2, 2)) {
        EXPECT_EQ(round[k], 1.0);
        ++held;
      }
  EXPECT_EQ(held, 30);
  for (const std::vector<long>& cov : {std::vector<long>{2, 2, 1, 2}, std::vector<long>{0, 0, 1, 2}}) {
    SCOPED_TRACE(cov[0] == 0 ? "residual covariance" : "genetic covariance");
    const auto at = std::find(s.desc.begin(), s.desc.end(), cov);
    ASSERT_NE(at, s.desc.end());
    const std::size_t k = static_cast<std::size_t>(at - s.desc.begin());
    std::vector<double> x;
    for (const auto& round : s.rounds) x.push_back(round[k]);
    for (double v : x) EXPECT_NE(v, 0.0);
    EXPECT_GT(*std::max_element(x.begin(), x.end()), *std::min_element(x.begin(), x.end()));
  }
  EXPECT_EQ(log.find("outer bound"), std::string::npos);
}

// ---------------------------------------------------------------- continuation

// The pipeline example's Morlaineb run as an earlier build wrote it (kept
// in tests/data/morlaineb/binary_run, see its README.txt): that build held
// thresholds 1 and 2 of the binary trait, this one holds threshold 1; a
// binary trait has one threshold either way, so the continuation goes on.
// Its model has one categorical trait beside a linear one observed in
// every record and no drawn threshold, so nothing a round draws depends on
// what the continuation does not restore: 200 rounds from the files and
// 100 more give the samples, log-likelihoods and state of 300 rounds run
// in one piece by this build (but the digest of each run's own
// "binary_final_solutions", whose means come back through the files to the
// last bits).
TEST(MorlainebRun, BinaryRunOfAnEarlierBuildContinues) {
  TempDir dir;
  const std::filesystem::path fx = std::filesystem::path(SDIST_SOURCE_DIR) / "tests" / "data" / "morlaineb" / "binary_run";
  const std::vector<std::string> inputs = {"quenr.par", "quenr.dat", "quenradd02.ped", "genotypes.txt",
                                           "genotypes.txt_XrefID"};
  const std::vector<std::string> results = {"gibbs_samples", "fort.99", "last_solutions", "binary_final_solutions"};
  for (const char* folder : {"whole", "parts"}) {
    std::filesystem::create_directory(folder);
    for (const std::string& f : inputs) std::filesystem::copy_file(fx / f, std::filesystem::path(folder) / f);
  }
  for (const std::string& f : results) std::filesystem::copy_file(fx / f, std::filesystem::path("parts") / f);
  // The earlier build's settings: burn-in 50, interval 5, no drawn
  // threshold, one categorical trait: trait 2, 2 categories, the first
  // drawn threshold 3 (thresholds 1 and 2 held; this build's is 2).
  const std::vector<std::string> earlier = testsupport::framed_records("parts/last_solutions");
  ASSERT_GE(earlier.size(), 2u);
  const std::string& settings = earlier[earlier.size() - 2];
  ASSERT_EQ(settings.size(), 32u);
  const int want[] = {50, 5, -1, 0, 1, 2, 2, 3};  // -1: V, not compared
  for (std::size_t k = 0; k < 8; ++k) {
    if (want[k] >= 0) {
      EXPECT_EQ(framed::get_i4(settings.data() + 4 * k), want[k]) << k;
    }
  }
  const std::string earlier_samples = read_file("parts/gibbs_samples");
  const std::string program = std::string(SDIST_BINARY_DIR) + "/Morlaineb/Morlaineb";

  std::filesystem::current_path("whole");
  write_file("answer", "quenr.par\n300 50\n5\n");
  const auto whole = run_command(program + " < answer");
  ASSERT_EQ(whole.status, 0) << whole.out;
  std::filesystem::current_path("../parts");
  write_file("quenr.par", read_file("quenr.par") + "OPTION cont 200\n");
  write_file("answer", "quenr.par\n100 50\n5\n");
  const auto second = run_command(program + " < answer");
  ASSERT_EQ(second.status, 0) << second.out;
  std::filesystem::current_path("..");

  EXPECT_TRUE(has_line(second.out, " * # samples from the previous run = 200")) << second.out;
  EXPECT_TRUE(has_line(second.out, " * Number of samples kept = 50"));
  EXPECT_TRUE(has_line(second.out, " 201  rounds"));
  EXPECT_EQ(read_file("parts/gibbs_samples").rfind(earlier_samples, 0), 0u);
  EXPECT_EQ(read_file("whole/gibbs_samples"), read_file("parts/gibbs_samples"));
  EXPECT_EQ(read_file("whole/fort.99"), read_file("parts/fort.99"));
  const std::vector<std::string> lw = testsupport::framed_records("whole/last_solutions");
  const std::vector<std::string> lp = testsupport::framed_records("parts/last_solutions");
  ASSERT_EQ(lw.size(), lp.size());
  ASSERT_EQ(lw.size(), earlier.size());
  for (std::size_t k = 0; k + 1 < lw.size(); ++k) EXPECT_EQ(lw[k], lp[k]) << "record " << k + 1;
  EXPECT_EQ(framed::get_i4(lp[0].data()), 300);
  EXPECT_EQ(lw.back().substr(0, 32), lp.back().substr(0, 32));  // the digests of the two round files
  bool found = false;
  for (const std::string& l : lines_of(second.out))
    if (l.rfind(" D-bar ", 0) == 0) {
      found = true;
      EXPECT_TRUE(has_line(whole.out, l)) << l;
    }
  EXPECT_TRUE(found);
  const std::vector<std::string> a = testsupport::framed_records("whole/binary_final_solutions");
  const std::vector<std::string> b = testsupport::framed_records("parts/binary_final_solutions");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), 34u);  // 2 traits of 3 herds and 14 animals
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].substr(0, 12), b[k].substr(0, 12)) << "equation " << k + 1;
    for (std::size_t at : {12u, 20u}) {
      const double x = framed::get_f8(a[k].data() + at), y = framed::get_f8(b[k].data() + at);
      EXPECT_NEAR(y, x, 1e-10 * (1 + std::fabs(x))) << "equation " << k + 1 << (at == 12 ? " mean" : " SD");
    }
  }
}

// Continuations of another model are refused, naming what differs, and
// leave the earlier run's files as they were; the same model goes on. One
// categorical trait, one fixed effect of two levels. A held trait's
// residual variance is 1 in every round, so the earlier run's last R tells
// whether it was held: Morlaine's binary trait has its residual drawn
// (held threshold 1 and 2 of its one threshold), Morlaineb's held (held
// threshold 1), the same counts of drawn thresholds (none), other models.
TEST(MorlainebRun, ContinuationOfAnotherModelIsRefused) {
  std::mt19937 gen(8);
  std::normal_distribution<double> z(0, 1);
  std::string binary, three;
  for (int i = 0; i < 200; ++i) {
    const int l = i % 2 + 1;
    const double y = (l == 1 ? -0.3 : 0.4) + z(gen);
    binary += std::to_string(y > 0 ? 2 : 1) + " " + std::to_string(l) + "\n";
    three += std::to_string(y < 0 ? 1 : y < 1 ? 2 : 3) + " " + std::to_string(l) + "\n";
  }
  struct Case {
    const char* what;
    const std::string* data;
    std::string first, second;                          // programs
    std::vector<std::string> first_options, second_options;
    std::string refusal;                                // empty: it goes on
  };
  const std::vector<Case> cases = {
      {"binary, Morlaineb after Morlaineb", &binary, "Morlaineb", "Morlaineb", {"cat 2"}, {"cat 2"}, ""},
      {"binary, Morlaine after Morlaine", &binary, "Morlaine", "Morlaine", {"cat 2"}, {"cat 2"}, ""},
      {"binary, Morlaineb after Morlaine", &binary, "Morlaine", "Morlaineb", {"cat 2"}, {"cat 2"},
       " continuation refused: the residual variance of trait 1 is held at 1 in this run; the earlier run drew it "
       "(its last value "},
      {"binary, Morlaine after Morlaineb", &binary, "Morlaineb", "Morlaine", {"cat 2"}, {"cat 2"},
       " continuation refused: the residual variance of trait 1 is drawn in this run; the earlier run held it at 1, "
       "so its files are of the other sampler's model\n"},
      {"three categories held, Morlaineb after Morlaineb", &three, "Morlaineb", "Morlaineb",
       {"cat 3", "residual 1"}, {"cat 3", "residual 1"}, ""},
      {"three categories held, 2 fixed thresholds before, 1 now", &three, "Morlaineb", "Morlaineb",
       {"cat 3", "residual 1", "thresholds 0 1"}, {"cat 3", "residual 1"},
       " continuation refused: number of sampled thresholds of the earlier run 0 differs from this run's 1\n"},
      {"three categories, residual 1: Morlaineb after Morlaine", &three, "Morlaine", "Morlaineb",
       {"cat 3", "residual 1"}, {"cat 3", "residual 1"},
       " continuation refused: number of sampled thresholds of the earlier run 0 differs from this run's 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file("data.txt", *c.data);
    std::vector<std::string> o1 = c.first_options, o2 = c.second_options;
    o1.push_back("seed 5 6");
    o2.push_back("seed 5 6");
    o2.push_back("cont 30");
    const auto first = run_program(c.first, sampler_par(1, "1", {"2 2 cross"}, "1.0", "", o1), "30 10\n1\n");
    ASSERT_EQ(first.status, 0) << first.out;
    std::vector<std::string> before;
    for (const char* f : {"gibbs_samples", "fort.99", "last_solutions", "binary_final_solutions"})
      before.push_back(read_file(f));
    const auto second = run_program(c.second, sampler_par(1, "1", {"2 2 cross"}, "1.0", "", o2), "10 10\n1\n");
    if (c.refusal.empty()) {
      EXPECT_EQ(second.status, 0) << second.out;
      EXPECT_TRUE(has_line(second.out, " * Number of samples kept = 30")) << second.out;
      continue;
    }
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.out.find(c.refusal), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find(" rounds\n"), std::string::npos);
    std::size_t k = 0;
    for (const char* f : {"gibbs_samples", "fort.99", "last_solutions", "binary_final_solutions"})
      EXPECT_EQ(read_file(f), before[k++]) << f;
  }
}

// ---------------------------------------------------------------- thresholds of a held trait

// Which thresholds are held: where Morlaineb holds a trait's residual
// variance at 1 that fixes its scale, so only threshold 1 is held (at 0)
// and the others are drawn, unless OPTION thresholds holds more; Morlaine
// (whose "residual" divides the liabilities) and a free trait hold
// thresholds 1 and 2. Each drawn threshold has a line every round and a
// mean at the end.
TEST(MorlainebThresholds, HeldResidualHoldsThresholdOneOnly) {
  struct Case {
    const char* what;
    bool variant_b;
    int ncat;
    std::vector<std::string> options;
    std::vector<int> drawn;  // thresholds drawn
  };
  const Case cases[] = {
      {"Morlaineb, held three categories", true, 3, {"cat 3", "residual 1"}, {2}},
      {"Morlaineb, held four categories", true, 4, {"cat 4", "residual 1"}, {2, 3}},
      {"Morlaineb, held, thresholds 0 1.5 given", true, 3, {"cat 3", "residual 1", "thresholds 0 1.5"}, {}},
      {"Morlaineb, free three categories", true, 3, {"cat 3"}, {}},
      {"Morlaineb, free four categories", true, 4, {"cat 4", "residual 0"}, {3}},
      {"Morlaine, residual 1, three categories", false, 3, {"cat 3", "residual 1"}, {}},
      {"Morlaine, residual 1, four categories", false, 4, {"cat 4", "residual 1"}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string data;
    for (int r = 0; r < 40; ++r) data += std::to_string(r % c.ncat + 1) + " 1\n";
    std::vector<std::string> options = c.options;
    options.push_back("seed 3 4");
    const Driven d = drive_sampler(c.variant_b ? Morlaineb::variant() : Morlaine::variant(),
                                   sampler_par(1, "1", {"2 1 cross"}, "1.0", "", options), data, "6 2\n1\n");
    ASSERT_FALSE(d.stopped) << d.out;
    const Morlaine::State& st = Morlaine::state();
    const int first = c.drawn.empty() ? c.ncat : c.drawn.front();
    EXPECT_EQ(st.MTHR(1), first);
    for (int j = 1; j < c.ncat; ++j) {
      const bool drawn = std::find(c.drawn.begin(), c.drawn.end(), j) != c.drawn.end();
      const std::string each = " 1 -th trait " + std::to_string(j) + " -th threshold =";
      EXPECT_EQ(count_of(d.out, each), drawn ? 6u : 0u) << j;
      EXPECT_EQ(count_of(d.out, " 1 -th trait " + std::to_string(j) + " -th threshold (mean and SD)"),
                drawn ? 1u : 0u)
          << j;
    }
    // The held ones keep their values: 0 and 1 by default, 0 and 1.5 given.
    EXPECT_EQ(st.TI(1, 1), 0.0);
    if (first > 2) {
      EXPECT_EQ(st.TI(1, 2), c.options.size() == 3 ? 1.5 : 1.0);
    }
  }
}

// A simulated three-category trait: liability = 0.75 + sire + e with sire
// variance 0.1, residual variance 1 and thresholds 0 and 1.5 (categories of
// some 24, 52 and 24 %), 100 sires of 15 progeny. Morlaineb holds the
// residual at 1 and threshold 1 at 0, so the model is the generator's and
// threshold 2 and the sire variance are drawn; flat priors. The reference is
// a Gibbs sampler of that model written here (its own generator; liabilities
// by rejection from their normal, the mean, the sire effects and G from
// their full conditionals, threshold 2 uniform between the largest
// liability of category 2 and the smallest of category 3). The two chains'
// posterior means of G and of threshold 2 agree within 4 Monte Carlo
// standard errors of their difference (batch means), and the simulation's
// values lie within 3 posterior SDs of them. Holding threshold 2 at 1 (as
// earlier versions did) takes the scale twice: G then comes out near 0.04.
TEST(MorlainebThresholds, HeldResidualRecoversVarianceAndThresholdTwo) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const int sires = 100, progeny = 15;
  const double g_true = 0.1, t2_true = 1.5, mu_true = 0.75;
  std::mt19937 gen(2024);
  std::normal_distribution<double> z(0, 1);
  std::vector<int> cat, sire;
  std::string data;
  for (int j = 0; j < sires; ++j) {
    const double s = std::sqrt(g_true) * z(gen);
    for (int k = 0; k < progeny; ++k) {
      const double l = mu_true + s + z(gen);
      const int c = l < 0 ? 1 : l < t2_true ? 2 : 3;
      cat.push_back(c);
      sire.push_back(j);
      data += std::to_string(c) + " 1 " + std::to_string(j + 1) + "\n";
    }
  }
  const int n = static_cast<int>(cat.size());
  const int burn = 1000, rounds = 16000;

  // The program's chain.
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.1\n";
  std::vector<double> pg, pt;
  Driven d = drive_sampler(Morlaineb::variant(),
                           sampler_par(1, "1", {"2 1 cross", "3 " + std::to_string(sires) + " cross"}, "1.0", group,
                                       {"cat 3", "residual 1", "seed 41 42"}),
                           data, std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
                             if (round <= burn) return;
                             pg.push_back(model::state().g(2)(1, 1));
                             pt.push_back(Morlaine::state().TI(1, 2));
                           });
  ASSERT_FALSE(d.stopped) << d.out.substr(0, 2000);
  EXPECT_EQ(model::state().r(1, 1), 1.0);

  // The reference chain.
  std::mt19937 rg(77);
  std::uniform_real_distribution<double> u01(0, 1);
  const double bound = 13;  // the liabilities' outer bound of three categories
  std::vector<double> l(static_cast<std::size_t>(n)), s(static_cast<std::size_t>(sires), 0.0);
  double mu = 0, t2 = 1, g = 0.1;
  std::vector<double> rgs, rts;
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < n; ++i) {
      const double lo = cat[i] == 1 ? -bound : cat[i] == 2 ? 0 : t2;
      const double hi = cat[i] == 1 ? 0 : cat[i] == 2 ? t2 : bound;
      const double m = mu + s[static_cast<std::size_t>(sire[i])];
      double x;
      do x = m + z(rg);
      while (!(x > lo && x < hi));
      l[static_cast<std::size_t>(i)] = x;
    }
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += l[i] - s[static_cast<std::size_t>(sire[i])];
    mu = sum / n + z(rg) / std::sqrt(static_cast<double>(n));
    std::vector<double> rhs(static_cast<std::size_t>(sires), 0.0);
    for (int i = 0; i < n; ++i) rhs[static_cast<std::size_t>(sire[i])] += l[i] - mu;
    double ss = 0;
    for (int j = 0; j < sires; ++j) {
      const double prec = progeny + 1 / g;
      s[j] = rhs[j] / prec + z(rg) / std::sqrt(prec);
      ss += s[j] * s[j];
    }
    // Flat prior on G: s's over a chi-square of sires - 2 degrees of freedom.
    std::chi_squared_distribution<double> chi(sires - 2);
    g = ss / chi(rg);
    double lo = 0, hi = bound;
    for (int i = 0; i < n; ++i) {
      if (cat[i] == 2) lo = std::max(lo, l[i]);
      if (cat[i] == 3) hi = std::min(hi, l[i]);
    }
    t2 = lo + (hi - lo) * u01(rg);
    if (round > burn) {
      rgs.push_back(g);
      rts.push_back(t2);
    }
  }

  const auto sd = [](const std::vector<double>& x, double mean) {
    double q = 0;
    for (double v : x) q += (v - mean) * (v - mean);
    return std::sqrt(q / static_cast<double>(x.size() - 1));
  };
  // 10 batches of 1,500 rounds: the threshold's chain mixes slowly (its
  // draw moves within the gap between two categories' liabilities), and
  // batches of this length give standard errors that longer ones no longer
  // raise.
  const McMean mg = batch_mean(pg, 10), mt = batch_mean(pt, 10), rgm = batch_mean(rgs, 10), rtm = batch_mean(rts, 10);
  const double sg = sd(pg, mg.mean), st2 = sd(pt, mt.mean);
  std::cout << "G program " << mg.mean << " +- " << sg << " (MC " << mg.se << "), reference " << rgm.mean << " (MC "
            << rgm.se << ")\nthreshold 2 program " << mt.mean << " +- " << st2 << " (MC " << mt.se
            << "), reference " << rtm.mean << " (MC " << rtm.se << ")\n";
  EXPECT_NEAR(mg.mean, rgm.mean, 4 * std::hypot(mg.se, rgm.se));
  EXPECT_NEAR(mt.mean, rtm.mean, 4 * std::hypot(mt.se, rtm.se));
  EXPECT_NEAR(mg.mean, g_true, 3 * sg);
  EXPECT_NEAR(mt.mean, t2_true, 3 * st2);
  // The standard errors are small enough to tell a fifth of G and a tenth
  // of threshold 2 apart.
  EXPECT_LT(4 * std::hypot(mg.se, rgm.se), 0.2 * g_true);
  EXPECT_LT(4 * std::hypot(mt.se, rtm.se), 0.1 * t2_true);
}
