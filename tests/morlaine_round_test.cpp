// The sampler's rounds, run in process: the start of the run reads a
// parameter file and the prompt answers, then the test drives the rounds
// one by one so that it can look at every draw. Statistical checks compare
// the chain with results the test works out itself (a dense solve of the
// mixed-model equations, least-squares residual cross-products, a probit
// fit), with tolerances in Monte Carlo standard errors that the test
// derives from batch means of its own chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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
#include "sampler/morlaineb.h"
#include "sparse/sparsem.h"

using testsupport::capture_stdout;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using testsupport::has_line;
using testsupport::reset_sampler_modules;
using testsupport::sampler_par;

using testsupport::batch_mean;
using testsupport::Driven;
using testsupport::McMean;

// A run of Morlaine in process (see drive_sampler).
Driven drive(const std::string& parameters, const std::string& data, const std::string& answers,
             const std::function<void(int)>& each = {}) {
  return testsupport::drive_sampler(Morlaine::variant(), parameters, data, answers, each);
}

// Dense symmetric solve and inverse by Gauss-Jordan with partial pivoting
// (0-based, row-major), independent of the library.
std::vector<double> inverse(std::vector<double> a, int n) {
  std::vector<double> inv(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    for (int k = 0; k < n; ++k) {
      std::swap(a[c * n + k], a[p * n + k]);
      std::swap(inv[c * n + k], inv[p * n + k]);
    }
    const double d = a[c * n + c];
    for (int k = 0; k < n; ++k) {
      a[c * n + k] /= d;
      inv[c * n + k] /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      for (int k = 0; k < n; ++k) {
        a[r * n + k] -= f * a[c * n + k];
        inv[r * n + k] -= f * inv[c * n + k];
      }
    }
  }
  return inv;
}

double phi_inv(double p) {
  double lo = -10, hi = 10;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

std::string fmt(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.5f", v);
  return b;
}

int count_lines_starting(const std::string& out, const std::string& start) {
  int n = 0;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(start, 0) == 0) ++n;
  return n;
}

int count_lines_equal(const std::string& out, const std::string& line) {
  int n = 0;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (l == line) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- location effects

// Known variances: the chain of the location effects is the posterior
// N(C^-1 r, C^-1 sigma_e^2) of the mixed-model equations. Herd fixed (5),
// sire random (10, identity), 500 records.
TEST(MorlaineRound, FixedVariancesGiveTheMixedModelSolution) {
  TempDir dir;
  const int nh = 5, ns = 10, n = 500;
  const double ve = 2.0, vs = 0.5;
  std::mt19937 gen(7);
  std::normal_distribution<double> z(0, 1);
  std::vector<int> herd(n), sire(n);
  std::vector<double> y(n);
  std::string data;
  for (int i = 0; i < n; ++i) {
    herd[i] = static_cast<int>(gen() % nh) + 1;
    sire[i] = static_cast<int>(gen() % ns) + 1;
    y[i] = static_cast<float>(3.0 + herd[i] * 0.5 + 0.3 * (sire[i] % 4) + std::sqrt(ve) * z(gen));
    data += fmt(y[i]) + " " + std::to_string(herd[i]) + " " + std::to_string(sire[i]) + "\n";
    y[i] = std::stod(fmt(y[i]));
    y[i] = static_cast<float>(y[i]);
  }
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.5\n";
  const std::string p = sampler_par(1, "1", {"2 5 cross", "3 10 cross"}, "2.0", group, {"seed 1234 5678", "fixed_var mean"});
  const int burn = 200, rounds = 5200, neq = nh + ns;
  std::vector<std::vector<double>> sols(neq);
  Driven d = drive(p, data, std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
    if (round <= burn) return;
    for (int i = 0; i < neq; ++i) sols[i].push_back(Morlaine::state().SOL(i + 1));
  });
  ASSERT_FALSE(d.stopped) << d.out;

  // Mixed-model equations divided by sigma_e^2: X'X, X'Z, Z'Z + I ve/vs.
  std::vector<double> c(neq * neq, 0.0), rhs(neq, 0.0);
  for (int i = 0; i < n; ++i) {
    const int a = herd[i] - 1, b = nh + sire[i] - 1;
    c[a * neq + a] += 1;
    c[b * neq + b] += 1;
    c[a * neq + b] += 1;
    c[b * neq + a] += 1;
    rhs[a] += y[i];
    rhs[b] += y[i];
  }
  for (int s = 0; s < ns; ++s) c[(nh + s) * neq + nh + s] += ve / vs;
  const std::vector<double> ci = inverse(c, neq);
  const Morlaine::State& st = Morlaine::state();
  const int kept = rounds - burn;
  // The posterior means and SDs of "final_solutions": equations in order.
  const std::vector<std::string> fs = testsupport::lines_of(read_file("final_solutions"));
  ASSERT_EQ(fs.size(), static_cast<std::size_t>(neq) + 1);
  for (int i = 0; i < neq; ++i) {
    double sol = 0;
    for (int j = 0; j < neq; ++j) sol += ci[i * neq + j] * rhs[j];
    const McMean m = batch_mean(sols[i]);
    std::istringstream line(fs[static_cast<std::size_t>(i) + 1]);
    int ft = 0, fe = 0, fl = 0;
    double fmean = 0, fsd = 0;
    line >> ft >> fe >> fl >> fmean >> fsd;
    EXPECT_EQ(fe, i < nh ? 1 : 2);
    EXPECT_NEAR(fmean, sol, 4 * m.se) << "final_solutions, equation " << i + 1;
    EXPECT_NEAR(fsd, std::sqrt(ci[i * neq + i] * ve), 0.05 * std::sqrt(ci[i * neq + i] * ve)) << i + 1;
    // The run's own sums hold the same chain.
    EXPECT_NEAR(st.SOLS(i + 1) / kept, m.mean, 1e-9 * (1 + std::fabs(m.mean)));
    EXPECT_NEAR(m.mean, sol, 4 * m.se) << "equation " << i + 1;
    const double sd_true = std::sqrt(ci[i * neq + i] * ve);
    const double mean = st.SOLS(i + 1) / kept;
    const double sd = std::sqrt(st.SOL2(i + 1) / kept - mean * mean);
    EXPECT_NEAR(sd, sd_true, 0.05 * sd_true) << "equation " << i + 1;
  }
  // Known variances: G and R are never drawn nor printed.
  EXPECT_EQ(count_lines_equal(d.out, " R"), 0);
  EXPECT_EQ(count_lines_equal(d.out, " G"), 0);
  EXPECT_EQ(model::state().r(1, 1), 2.0);
}

// ---------------------------------------------------------------- residual (co)variances

// Two traits, one fixed effect, complete data, flat priors: the marginal
// posterior of R is inverse Wishart with N - p - t - 1 degrees of freedom
// and scale E0, whose mean is E0 / (N - p - 2t - 2).
TEST(MorlaineRound, ResidualMeanOfTwoTraitsMatchesTheMarginalPosterior) {
  TempDir dir;
  const int n = 300, p = 3;
  std::mt19937 gen(11);
  std::normal_distribution<double> z(0, 1);
  std::vector<int> lev(n);
  std::vector<double> y1(n), y2(n);
  std::string data;
  for (int i = 0; i < n; ++i) {
    lev[i] = i % p + 1;
    const double a = z(gen), b = z(gen);
    y1[i] = std::stod(fmt(lev[i] + 2.0 * a));
    y2[i] = std::stod(fmt(-lev[i] + 1.0 * a + 1.5 * b));
    y1[i] = static_cast<float>(y1[i]);
    y2[i] = static_cast<float>(y2[i]);
    data += fmt(y1[i]) + " " + fmt(y2[i]) + " " + std::to_string(lev[i]) + "\n";
  }
  const int burn = 100, rounds = 2100;
  std::vector<double> r11, r12, r22;
  Driven d = drive(sampler_par(2, "1 2", {"3 3 3 cross"}, "1 0.1\n0.1 1", "", {"seed 99 77"}), data,
                   std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
                     if (round <= burn) return;
                     const Mat<double>& r = model::state().r;
                     r11.push_back(r(1, 1));
                     r12.push_back(r(1, 2));
                     r22.push_back(r(2, 2));
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  // Least-squares residual cross-products: deviations from level means.
  double s1[4] = {0}, s2[4] = {0}, cnt[4] = {0};
  for (int i = 0; i < n; ++i) {
    s1[lev[i]] += y1[i];
    s2[lev[i]] += y2[i];
    cnt[lev[i]] += 1;
  }
  double e11 = 0, e12 = 0, e22 = 0;
  for (int i = 0; i < n; ++i) {
    const double a = y1[i] - s1[lev[i]] / cnt[lev[i]], b = y2[i] - s2[lev[i]] / cnt[lev[i]];
    e11 += a * a;
    e12 += a * b;
    e22 += b * b;
  }
  const double den = n - p - 2 * 2 - 2;
  const Morlaine::State& st = Morlaine::state();
  const int kept = rounds - burn;
  struct {
    const std::vector<double>& x;
    double target;
    double sum;
  } cases[] = {{r11, e11 / den, st.SUMR(1, 1)}, {r12, e12 / den, st.SUMR(1, 2)}, {r22, e22 / den, st.SUMR(2, 2)}};
  for (const auto& c : cases) {
    const McMean m = batch_mean(c.x);
    EXPECT_NEAR(c.sum / kept, m.mean, 1e-9 * std::fabs(m.mean));
    EXPECT_NEAR(m.mean, c.target, 0.03 * std::fabs(c.target));
    EXPECT_NEAR(m.mean, c.target, 4 * m.se);
  }
}

// ---------------------------------------------------------------- log-likelihood

// One round, BURNIN 0, NINT 1: the round's log-likelihood is the Gaussian
// density of the completed records at the round's solutions and the R the
// round started with (two traits: 2 ln(2 pi) + ln det R per record). The
// value in "fort.99" is recomputed from the solutions in "last_solutions".
TEST(MorlaineRound, LogLikelihoodOfOneStoredRound) {
  TempDir dir;
  const std::string data = "1.5 2.0 1\n2.5 0.5 2\n0.7 1.1 1\n3.1 2.2 2\n1.9 0.3 1\n2.2 1.4 2\n";
  double logl_round = 0, dbar_round = 0;
  Driven d = drive(sampler_par(2, "1 2", {"3 3 2 cross"}, "2.0 0.5\n0.5 1.0", "", {"seed 5 6"}), data, "1 0\n1\n",
                   [&](int) {
                     logl_round = Morlaine::state().LOGL;
                     dbar_round = Morlaine::state().DBAR;
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  // The solutions of the last round, from the state file: records 2..5.
  framed::Reader rd;
  ASSERT_TRUE(rd.open("last_solutions"));
  std::string rec;
  ASSERT_EQ(rd.read(rec), framed::Status::record);
  double sol[5] = {0};
  for (int q = 1; q <= 4; ++q) {
    ASSERT_EQ(rd.read(rec), framed::Status::record);
    ASSERT_EQ(rec.size(), 20u);
    sol[q] = framed::get_f8(rec.data() + 12);
  }
  const double r11 = 2.0, r12 = 0.5, r22 = 1.0, det = r11 * r22 - r12 * r12;
  const double i11 = r22 / det, i12 = -r12 / det, i22 = r11 / det;
  const double y[6][3] = {{1.5, 2.0, 1}, {2.5, 0.5, 2}, {0.7, 1.1, 1}, {3.1, 2.2, 2}, {1.9, 0.3, 1}, {2.2, 1.4, 2}};
  double logl = 0;
  for (const auto& r : y) {
    const int l = static_cast<int>(r[2]);
    const double e1 = static_cast<double>(static_cast<float>(r[0])) - sol[2 * (l - 1) + 1];
    const double e2 = static_cast<double>(static_cast<float>(r[1])) - sol[2 * (l - 1) + 2];
    const double q = e1 * e1 * i11 + 2 * e1 * e2 * i12 + e2 * e2 * i22;
    logl -= 0.5 * (q + 2 * std::log(6.2831854820251465) + std::log(det));
  }
  const std::string f99 = read_file("fort.99");
  ASSERT_EQ(std::count(f99.begin(), f99.end(), '\n'), 1) << f99;
  EXPECT_NEAR(std::stod(f99), logl, 1e-12 * std::fabs(logl));
  EXPECT_EQ(std::stod(f99), logl_round);
  EXPECT_DOUBLE_EQ(dbar_round, -2 * logl_round);
}

// The log-likelihood of every stored round with a zero inside a block of
// R: three traits whose starting R holds only R(1,3) at 0, so that R is
// drawn as one block and R-inverse(1,3) is not 0. Each round's value is
// worked here from the data, that round's solutions and the R it started
// with (the previous round's draw; the starting R in round 1), inverted
// by Gauss-Jordan: -(e' R^-1 e + 3 ln(2 pi) + ln det R) / 2 per record,
// the whole quadratic form. "fort.99" holds these values and D-bar is the
// mean of -2 times them. The data's residuals have R(1,3) = 0 and
// correlations of 0.4 beside it, so every drawn R with its zero is
// positive definite and none is repaired.
TEST(MorlaineRound, LogLikelihoodWithAZeroInsideABlockOfR) {
  TempDir dir;
  std::mt19937 gen(31);
  std::normal_distribution<double> z(0, 1);
  const double a = 0.4 / std::sqrt(0.84), b = std::sqrt(1 - a * a);
  std::string data;
  for (int i = 0; i < 60; ++i) {
    const int l = i % 2 + 1;
    const double z1 = z(gen), z2 = z(gen), z3 = z(gen);
    const double e[3] = {z1, 0.4 * z1 + std::sqrt(0.84) * z2, a * z2 + b * z3};
    data += fmt(l + e[0]) + " " + fmt(2 * l + e[1]) + " " + fmt(-l + e[2]) + " " + std::to_string(l) + "\n";
  }
  // The observations as the run holds them (single precision).
  std::vector<std::array<double, 3>> y;
  std::vector<int> level;
  {
    std::istringstream in(data);
    float v[3];
    int l = 0;
    while (in >> v[0] >> v[1] >> v[2] >> l) {
      y.push_back({static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])});
      level.push_back(l);
    }
  }
  ASSERT_EQ(y.size(), 60u);
  const int burn = 10, rounds = 40;
  std::vector<double> r0 = {1, 0.3, 0, 0.3, 1, 0.3, 0, 0.3, 1};  // row-major, the starting R
  std::vector<double> own, full_minus13;
  bool r13_zero = true;
  Driven d = drive(sampler_par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0.3 0\n0.3 1 0.3\n0 0.3 1", "", {"seed 11 13"}),
                   data, std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
                     const model::State& m = model::state();
                     if (round > burn) {
                       const std::vector<double> ri = inverse(r0, 3);
                       const double det = r0[0] * (r0[4] * r0[8] - r0[5] * r0[7]) -
                                          r0[1] * (r0[3] * r0[8] - r0[5] * r0[6]) +
                                          r0[2] * (r0[3] * r0[7] - r0[4] * r0[6]);
                       double logl = 0, logl13 = 0;
                       for (std::size_t k = 0; k < y.size(); ++k) {
                         double e[3];
                         for (int t = 0; t < 3; ++t) e[t] = y[k][t] - Morlaine::state().SOL(3 * (level[k] - 1) + t + 1);
                         double q = 0, q13 = 0;
                         for (int i = 0; i < 3; ++i)
                           for (int j = 0; j < 3; ++j) {
                             q += e[i] * ri[i * 3 + j] * e[j];
                             if (r0[i * 3 + j] != 0) q13 += e[i] * ri[i * 3 + j] * e[j];
                           }
                         logl -= 0.5 * (q + 3 * std::log(6.2831854820251465) + std::log(det));
                         logl13 -= 0.5 * (q13 + 3 * std::log(6.2831854820251465) + std::log(det));
                       }
                       own.push_back(logl);
                       full_minus13.push_back(std::fabs(logl - logl13));
                     }
                     for (int j = 1; j <= 3; ++j)
                       for (int i = 1; i <= 3; ++i) r0[(i - 1) * 3 + j - 1] = m.r(i, j);
                     r13_zero = r13_zero && m.r(1, 3) == 0;
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  EXPECT_TRUE(r13_zero);
  EXPECT_EQ(d.out.find("not pos def"), std::string::npos);
  std::istringstream f(read_file("fort.99"));
  std::vector<double> lines;
  double x = 0;
  while (f >> x) lines.push_back(x);
  ASSERT_EQ(lines.size(), own.size());
  ASSERT_EQ(own.size(), static_cast<std::size_t>(rounds - burn));
  double dbar = 0;
  for (std::size_t k = 0; k < own.size(); ++k) {
    EXPECT_NEAR(lines[k], own[k], 1e-11 * std::fabs(own[k])) << "stored round " << k + 1;
    // The fixture shows the fault: R^-1(1,3) weighs on every round.
    EXPECT_GT(full_minus13[k], 1e-6 * std::fabs(own[k])) << "stored round " << k + 1;
    dbar += -2 * own[k] / static_cast<double>(own.size());
  }
  bool found = false;
  double printed = 0;
  for (const std::string& l : testsupport::lines_of(d.out))
    if (l.rfind(" D-bar ", 0) == 0) {
      printed = std::stod(l.substr(7));
      found = true;
    }
  ASSERT_TRUE(found) << d.out;
  EXPECT_NEAR(printed, dbar, 1e-11 * std::fabs(dbar));
}

// ---------------------------------------------------------------- zero patterns

// A zero covariance in the starting R and G stays exactly 0 in every draw;
// the other elements are drawn.
TEST(MorlaineRound, ZeroStartingCovariancesStayZero) {
  TempDir dir;
  std::mt19937 gen(3);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 120; ++i)
    data += fmt(z(gen) + 1) + " " + fmt(z(gen) - 1) + " " + std::to_string(i % 4 + 1) + " " +
            std::to_string(i % 12 + 1) + "\n";
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.4 0\n0 0.3\n";
  int rounds_seen = 0;
  bool zero = true, drawn = true;
  Driven d = drive(sampler_par(2, "1 2", {"3 3 4 cross", "4 4 12 cross"}, "1 0\n0 2", group, {"seed 8 9"}), data,
                   "30 0\n1\n", [&](int) {
                     ++rounds_seen;
                     const model::State& m = model::state();
                     zero = zero && m.r(1, 2) == 0 && m.r(2, 1) == 0 && m.g(2)(1, 2) == 0 && m.g(2)(2, 1) == 0;
                     drawn = drawn && m.r(1, 1) != 1 && m.g(2)(1, 1) != 0.4 && m.g(2)(2, 2) != 0.3;
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  EXPECT_EQ(rounds_seen, 30);
  EXPECT_TRUE(zero);
  EXPECT_TRUE(drawn);
  // The sums of the zero element stay 0 too.
  EXPECT_EQ(Morlaine::state().SUMR(1, 2), 0.0);
  EXPECT_EQ(Morlaine::state().SUMG(2)(1, 2), 0.0);
}

// ---------------------------------------------------------------- binary trait

// A binary trait, one fixed effect of 5 levels, 2,000 records: each level's
// posterior mean agrees with the probit maximum-likelihood estimate, which
// for one classification is Phi^-1 of the level's share of category 2, and
// R(1,1) stays near 1.
TEST(MorlaineRound, BinaryTraitAgreesWithProbitFit) {
  TempDir dir;
  const int nl = 5;
  const testsupport::BinaryData bd = testsupport::simulate_binary(2000, {-0.8, -0.3, 0.0, 0.4, 0.9}, 21);
  const std::string& data = bd.data;
  const std::vector<int>& ones = bd.ones;
  const std::vector<int>& cnt = bd.count;
  const int burn = 100, rounds = 500;
  std::vector<std::vector<double>> sol(nl);
  Driven d = drive(sampler_par(1, "1", {"2 5 cross"}, "1.0", "", {"cat 2", "seed 31 41"}), data,
                   std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
                     if (round <= burn) return;
                     for (int l = 0; l < nl; ++l) sol[l].push_back(Morlaine::state().SOL(l + 1));
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  for (int l = 0; l < nl; ++l) {
    const double ml = phi_inv(static_cast<double>(ones[l]) / cnt[l]);
    const McMean m = batch_mean(sol[l]);
    EXPECT_NEAR(m.mean, ml, 0.03) << "level " << l + 1 << " se " << m.se;
  }
  EXPECT_NEAR(Morlaine::state().SUMR(1, 1) / (rounds - burn), 1.0, 0.1);
  // Binary: threshold 1 is fixed, nothing is drawn, no threshold line.
  EXPECT_EQ(d.out.find("-th threshold ="), std::string::npos);
}

// ---------------------------------------------------------------- thresholds

// A 4-category trait draws its third threshold every round, between the
// largest liability of category 3 and the smallest of category 4; a model
// without categorical traits prints no threshold line.
TEST(MorlaineRound, ThresholdLinesAndBounds) {
  TempDir dir;
  std::mt19937 gen(5);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 400; ++i) {
    const double l = 1.2 + 0.8 * z(gen);
    const int c = l < 0 ? 1 : l < 1 ? 2 : l < 2 ? 3 : 4;
    data += std::to_string(c) + " " + std::to_string(i % 2 + 1) + "\n";
  }
  bool ordered = true;
  Driven d = drive(sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"cat 4", "seed 3 4"}), data, "40 10\n1\n", [&](int) {
    const Morlaine::State& st = Morlaine::state();
    double hi3 = -1e300, lo4 = 1e300;
    for (i64 r = 1; r <= st.NREC; ++r) {
      const float c = st.MEM_DATA(1, r);
      if (c == 3) hi3 = std::max(hi3, static_cast<double>(st.NEW_Y(1, r)));
      if (c == 4) lo4 = std::min(lo4, static_cast<double>(st.NEW_Y(1, r)));
    }
    // The new threshold 3 lies above every liability of category 3 that
    // it was drawn from; the liabilities of this round are those after the
    // draw of the threshold, so only the record pass's own bounds are
    // checked: the threshold lies between threshold 2 and the outer bound.
    ordered = ordered && st.TI(1, 3) > st.TI(1, 2) && st.TI(1, 3) < st.INFTY(1) && hi3 <= lo4;
  });
  ASSERT_FALSE(d.stopped) << d.out;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(count_lines_starting(d.out, " 1 -th trait 3 -th threshold ="), 40);
  EXPECT_EQ(count_lines_starting(d.out, " 1 -th trait 2 -th threshold ="), 0);
  const Morlaine::State& st = Morlaine::state();
  EXPECT_GT(st.SUMTI(1, 3) / 30, 1.0);
  EXPECT_EQ(st.SUMTI(1, 2), 0.0);
  // At the end: the mean and SD of the drawn threshold over the 30 stored
  // rounds, from the thresholds printed in those rounds.
  std::vector<double> drawn;
  {
    std::istringstream in(d.out);
    std::string l;
    int round = 0;
    while (std::getline(in, l)) {
      if (l.size() > 7 && l.compare(l.size() - 7, 7, " rounds") == 0) round = std::stoi(l);
      const std::string t = " 1 -th trait 3 -th threshold = ";
      if (l.rfind(t, 0) == 0 && round > 10) drawn.push_back(std::stod(l.substr(t.size())));
    }
  }
  ASSERT_EQ(drawn.size(), 30u);
  double sum = 0, ss = 0;
  for (double x : drawn) {
    sum += x;
    ss += x * x;
  }
  const double tmean = sum / 30, tsd = std::sqrt((ss - sum * sum / 30) / 29);
  const std::string summary = " 1 -th trait 3 -th threshold (mean and SD) ";
  ASSERT_EQ(count_lines_starting(d.out, summary), 1);
  {
    std::istringstream in(d.out.substr(d.out.find(summary) + summary.size()));
    double pm = 0, psd = 0;
    in >> pm >> psd;
    EXPECT_NEAR(pm, tmean, 1e-12 * tmean);
    EXPECT_NEAR(psd, tsd, 1e-9 * tsd);
  }

  Driven lin = drive(sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"seed 3 4"}), "1.5 1\n2.5 2\n0.5 1\n1.1 2\n", "5 0\n1\n");
  ASSERT_FALSE(lin.stopped) << lin.out;
  EXPECT_EQ(lin.out.find("threshold"), std::string::npos);
  EXPECT_EQ(count_lines_starting(lin.out, " 5  rounds"), 1);
}

// The threshold draw reads the bounds of the round's records: a record in
// category c raises the lower bound of threshold c and lowers the upper
// bound of threshold c-1; a censored record moves only the latter; a
// category without records keeps the outer bounds.
TEST(MorlaineRound, ThresholdBoundsOfOneRecord) {
  reset_sampler_modules();
  Morlaine::State& st = Morlaine::state();
  st.NTHR = 1;
  st.THR = Vec<int>{1};
  st.INFTY = Vec<double>{14};
  st.CAT_Y = Vec<int>(1);
  st.Y = Vec<float>{0.0f};
  st.LOWER_MAX = Mat<double>(1, 4, -14);
  st.UPPER_MIN = Mat<double>(1, 4, 14);
  st.CAT_Y(1) = 3;
  st.Y(1) = 1.5f;
  Morlaine::threshold_bounds();
  st.CAT_Y(1) = -2;
  st.Y(1) = 2.5f;
  Morlaine::threshold_bounds();
  st.CAT_Y(1) = 2;
  st.Y(1) = 0.25f;
  Morlaine::threshold_bounds();
  EXPECT_EQ(st.LOWER_MAX(1, 3), 1.5);
  EXPECT_EQ(st.UPPER_MIN(1, 3), 1.5);
  EXPECT_EQ(st.LOWER_MAX(1, 2), 0.25);  // the censored record did not move it
  EXPECT_EQ(st.UPPER_MIN(1, 2), 0.25);
  EXPECT_EQ(st.LOWER_MAX(1, 4), -14);
  EXPECT_EQ(st.UPPER_MIN(1, 4), 14);
  EXPECT_EQ(st.LOWER_MAX(1, 1), -14);
}

// ---------------------------------------------------------------- censored records

// Code -2 on a censored 3-category trait: the record lies in category 2 or
// above, so its liability is at or above threshold 1 (0) in every round.
TEST(MorlaineRound, CensoredCodeKeepsLiabilityAboveItsThreshold) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 60; ++i) data += std::to_string(i % 5 == 0 ? -2 : i % 3 + 1) + " " + std::to_string(i % 2 + 1) + "\n";
  bool above = true;
  int censored = 0;
  Driven d = drive(sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"cat 3", "censored 1", "seed 1 2"}), data, "50 0\n1\n",
                   [&](int) {
                     const Morlaine::State& st = Morlaine::state();
                     censored = 0;
                     for (i64 r = 1; r <= st.NREC; ++r)
                       if (st.MEM_DATA(1, r) == -2) {
                         ++censored;
                         above = above && static_cast<double>(st.NEW_Y(1, r)) >= st.TI(1, 1);
                       }
                   });
  ASSERT_FALSE(d.stopped) << d.out;
  EXPECT_EQ(censored, 12);
  EXPECT_TRUE(above);

  Driven bad = drive(sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"cat 3", "seed 1 2"}), data, "5 0\n1\n");
  EXPECT_TRUE(bad.stopped);
  EXPECT_NE(bad.out.find("!!!Check the negative categorical data!!!"), std::string::npos) << bad.out;
}

// ---------------------------------------------------------------- missing traits

// Two traits, trait 2 missing: it is drawn from its conditional
// distribution given trait 1's residual, MEAN_E = R21/R11 e1 and VAR_E =
// R22 - R21^2/R11; an observed trait whose residual is exactly 0 still
// conditions the draw.
TEST(MorlaineRound, MissingTraitConditionedOnTheObservedOne) {
  reset_sampler_modules();
  model::State& m = model::state();
  m.ntrait = 2;
  m.r = Mat<double>(2, 2);
  m.r(1, 1) = 2;
  m.r(1, 2) = m.r(2, 1) = 0.6;
  m.r(2, 2) = 1.5;
  Morlaine::State& st = Morlaine::state();
  st.E = Vec<double>{0.8, 0};
  st.KNOWN = Vec<char>{1, 0};
  st.COND.assign(3, {});
  Morlaine::predict_missing_y(2);
  EXPECT_DOUBLE_EQ(st.MEAN_E, 0.6 / 2 * 0.8);
  EXPECT_DOUBLE_EQ(st.VAR_E, 1.5 - 0.36 / 2);
  st.E(1) = 0.0;
  Morlaine::predict_missing_y(2);
  EXPECT_EQ(st.MEAN_E, 0.0);
  EXPECT_DOUBLE_EQ(st.VAR_E, 1.5 - 0.36 / 2);
  // Neither known: the marginal.
  st.KNOWN(1) = 0;
  Morlaine::predict_missing_y(2);
  EXPECT_EQ(st.VAR_E, 1.5);
}

// A conditional residual variance of 0 (here trait 2 given trait 1 where R
// is [1 1; 1 1]) leaves no distribution for a liability within its
// category: the stop keeps the draw's words and names the round, the trait
// and the record.
TEST(MorlaineRound, LiabilityOfZeroVarianceNamesRoundTraitAndRecord) {
  reset_sampler_modules();
  model::State& m = model::state();
  m.ntrait = 2;
  m.neff = 0;
  m.datafile = "quenr.dat";
  m.r = Mat<double>(2, 2, 1.0);
  Morlaine::State& st = Morlaine::state();
  st.NTHR = 1;
  st.THR = Vec<int>{2};
  st.NCAT = Vec<int>{2};
  st.INFTY = Vec<double>{12};
  st.CAT = Vec<int>{0, 2};
  st.RESID = Vec<int>{0, 0};
  st.CAT_Y = Vec<int>(1);
  st.TI.resize(1, 2);
  st.TI(1, 0) = -12;
  st.TI(1, 1) = 0;
  st.TI(1, 2) = 12;
  st.ROUND = 57;
  st.BURNIN = 100;
  st.Y = Vec<float>{0.4f, 1.0f};
  st.Y_ORIG = Vec<float>(2);
  st.E = Vec<double>(2);
  st.KNOWN = Vec<char>(2);
  st.OBSERVED = Vec<char>(2);
  st.FIT = Vec<double>(2);
  st.COND.assign(3, {});
  st.NEW_Y = Mat<float>(2, 13, -0.5f);
  const testsupport::StopResult r = run_capture([] {
    Morlaine::prepare_record(13);
    Morlaine::draw_liabilities(true);
  });
  ASSERT_TRUE(r.stopped) << r.output;
  EXPECT_NE(r.message.find("GEN_TRUNC_NORMAL: variance = 0  <= 0 in round 57, trait 2, record 13 of data file "
                           "quenr.dat: the residual variance of the trait given the other traits of the record "
                           "is not above 0"),
            std::string::npos)
      << r.message;
}

// ---------------------------------------------------------------- degrees of freedom

TEST(MorlaineRound, DegreesOfFreedomTooSmallStopBeforeTheRounds) {
  TempDir dir;
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.5\n";
  struct Case {
    const char* what;
    std::string parameters, data, message;
  } cases[] = {
      {"group of 2 levels, no belief", sampler_par(1, "1", {"2 2 cross", "3 2 cross"}, "1.0", group, {}),
       "1 1 1\n2 2 2\n3 1 2\n4 2 1\n", "random group at effect 2 : degrees of freedom -0 below the order 1"},
      {"two records", sampler_par(1, "1", {"2 1 cross"}, "1.0", "", {}), "1 1\n2 1\n",
       "residual: degrees of freedom 0 below the order 1"},
  };
  for (const Case& c : cases) {
    Driven d = drive(c.parameters, c.data, "5 0\n1\n");
    EXPECT_TRUE(d.stopped) << c.what;
    EXPECT_EQ(d.out.find("rounds"), std::string::npos) << c.what;
    EXPECT_NE(d.out.find(c.message.substr(0, 30)), std::string::npos) << c.what << "\n" << d.out;
  }
}

// ---------------------------------------------------------------- reproducibility

// The same seeds give the same chain: every printed draw and the final
// state agree bit for bit.
TEST(MorlaineRound, SameSeedsSameRun) {
  TempDir dir;
  std::mt19937 gen(13);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 80; ++i) {
    const bool mis = i % 7 == 0;
    data += (mis ? std::string("0") : fmt(z(gen) + 2)) + " " + std::to_string(z(gen) > 0 ? 2 : 1) + " " +
            std::to_string(i % 3 + 1) + " " + std::to_string(i % 10 + 1) + "\n";
  }
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.3 0.1\n0.1 0.2\n";
  const std::string p = sampler_par(2, "1 2", {"3 3 3 cross", "4 4 10 cross"}, "1 0.2\n0.2 1", group, {"cat 0 2", "seed 17 19"});
  auto strip = [](const std::string& s) {
    std::string o;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
      if (l.find(" * ") != 0 && l.find(" elapsed") != 0 && l.find(" read ") != 0 &&
          l.find(" finished peds in") != 0) o += l + "\n";
    return o;
  };
  const std::vector<std::string> files = {"gibbs_samples", "fort.99", "last_solutions", "binary_final_solutions",
                                          "final_solutions", "all_solutions"};
  Driven a = drive(p + "OPTION solution all\n", data, "25 5\n2\n");
  ASSERT_FALSE(a.stopped) << a.out;
  const Vec<double> sol = Morlaine::state().SOL;
  const Mat<float> newy = Morlaine::state().NEW_Y;
  std::vector<std::string> first;
  for (const std::string& f : files) {
    first.push_back(read_file(f));
    std::remove(f.c_str());
  }
  Driven b = drive(p + "OPTION solution all\n", data, "25 5\n2\n");
  ASSERT_FALSE(b.stopped) << b.out;
  EXPECT_EQ(strip(a.out), strip(b.out));
  EXPECT_TRUE(sol == Morlaine::state().SOL);
  EXPECT_TRUE(newy.std() == Morlaine::state().NEW_Y.std());
  // The result files of the two runs, byte for byte.
  for (std::size_t k = 0; k < files.size(); ++k) {
    EXPECT_FALSE(first[k].empty()) << files[k];
    EXPECT_EQ(read_file(files[k]), first[k]) << files[k];
  }
}

// A fixed effect absent from one trait is made random with its variances
// held: its block is never drawn, so it keeps its starting value (zero)
// through every round, and only its extra diagonal term pins the absent
// trait's solutions near 0.
TEST(MorlaineRound, GroupThatIsNotDrawnKeepsItsMatrix) {
  TempDir dir;
  std::mt19937 gen(29);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 60; ++i)
    data += fmt(z(gen) + 1) + " " + fmt(z(gen)) + " " + std::to_string(i % 3 + 1) + "\n";
  bool kept = true;
  Driven d = drive(sampler_par(2, "1 2", {"3 0 3 cross"}, "1 0.2\n0.2 1", "", {"seed 2 3"}), data, "20 0\n1\n", [&](int) {
    // The round's inverse of the block: the inverse of the zero matrix it
    // started with plus the extra term, nothing drawn in between.
    const Mat<double>& g = model::state().g(1);
    for (i64 j = 1; j <= g.cols(); ++j)
      for (i64 i = 1; i <= g.rows(); ++i) kept = kept && g(i, j) == 0;
    const Mat<double>& gi = Morlaine::state().GINV(1);
    kept = kept && gi.rows() == model::maxcorr;
    for (i64 j = 1; j <= gi.cols(); ++j)
      for (i64 i = 1; i <= gi.rows(); ++i) kept = kept && gi(i, j) == (i == 2 && j == 2 ? 999999995904.0 : 0.0);
  });
  ASSERT_FALSE(d.stopped) << d.out;
  EXPECT_NE(d.out.find(" Effect  1  made random"), std::string::npos);
  EXPECT_TRUE(kept);
  // Trait 2 of every level is pinned by 1e12 on its diagonal.
  const Morlaine::State& st = Morlaine::state();
  for (int l = 1; l <= 3; ++l) EXPECT_LT(std::fabs(st.SOL(2 * (l - 1) + 2)), 1e-4) << l;
  EXPECT_GT(std::fabs(st.SOL(1)), 0.1);
}

// ---------------------------------------------------------------- blocks that zeros split off

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_LONG_CHAIN() GTEST_SKIP() << "a long chain: run in the Release build"
#else
#define SKIP_LONG_CHAIN() (void)0
#endif

namespace {

// A sire model of two traits that have nothing in common: an overall mean
// (fixed) and a sire effect (random, identity), the sires' and the records'
// deviations of the two traits drawn independently. Trait 1 is linear
// (sire variance 1, residual 3) or binary (liability 0.2 + sire + e with
// sire variance 0.3 and residual 1, category 2 above 0); trait 2 is linear
// (sire variance 2, residual 4). Lines "trait1 trait2 1 sire".
std::string independent_traits(int sires, int progeny, bool binary, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int j = 1; j <= sires; ++j) {
    const double s1 = (binary ? std::sqrt(0.3) : 1.0) * z(gen), s2 = std::sqrt(2.0) * z(gen);
    for (int k = 0; k < progeny; ++k) {
      const double y1 = binary ? 0.2 + s1 + z(gen) : 10 + s1 + std::sqrt(3.0) * z(gen);
      const double y2 = 5 + s2 + 2 * z(gen);
      data += (binary ? std::string(y1 > 0 ? "2" : "1") : fmt(y1)) + " " + fmt(y2) + " 1 " + std::to_string(j) + "\n";
    }
  }
  return data;
}

// The stored draws of G(t, t) and R(t, t) of the traits of a run.
struct TraitChains {
  std::vector<std::vector<double>> g, r;
};
TraitChains trait_chains(const Morlaine::Variant& v, const std::string& parameters, const std::string& data,
                         int rounds, int burn, int ntrait) {
  TraitChains c;
  c.g.resize(static_cast<std::size_t>(ntrait));
  c.r.resize(static_cast<std::size_t>(ntrait));
  Driven d = testsupport::drive_sampler(v, parameters, data, std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n",
                                        [&](int round) {
                                          if (round <= burn) return;
                                          const model::State& m = model::state();
                                          for (int t = 1; t <= ntrait; ++t) {
                                            c.g[static_cast<std::size_t>(t - 1)].push_back(m.g(2)(t, t));
                                            c.r[static_cast<std::size_t>(t - 1)].push_back(m.r(t, t));
                                          }
                                        });
  EXPECT_FALSE(d.stopped) << d.out.substr(d.out.size() > 3000 ? d.out.size() - 3000 : 0);
  return c;
}

}  // namespace

// Starting matrices that hold every covariance at 0 make a model of two
// traits two models of one trait each: the chain of the two-trait model
// gives each trait's variances the posterior of that trait's own model,
// run alone. The posterior mean of the logarithm of each variance in the
// two-trait chain agrees with that of the one-trait chain within 4 Monte
// Carlo standard errors of the difference (batch means of each chain), and
// those errors are small enough to show a shift of 15 % of a sire variance
// and of 2 % of a residual variance. Both samplers, with flat priors and with
// degrees of belief (the one-trait model's prior is the block of the
// two-trait model's), Morlaineb with a held binary trait beside a linear
// one (the binary trait's residual variance is 1 in every round). A draw
// of the whole matrix with its covariances then set to 0 takes each
// block's degrees of freedom for those of the whole: with 10 sires and
// flat priors, the sire variance of trait 1 comes out about twice its own.
TEST(MorlaineRound, CovariancesHeldAtZeroGiveEachTraitItsOwnPosterior) {
  SKIP_LONG_CHAIN();
  TempDir dir;
  struct Case {
    const char* what;
    const Morlaine::Variant* v;
    bool binary;
    int sires, progeny;
    std::vector<std::string> prior;
  };
  const std::vector<Case> cases = {
      {"Morlaine, flat priors", &Morlaine::variant(), false, 10, 6, {}},
      {"Morlaine, degrees of belief", &Morlaine::variant(), false, 10, 6, {"prior 2 4 -1 4"}},
      {"Morlaineb, a held binary trait, flat priors", &Morlaineb::variant(), true, 30, 20, {}},
      {"Morlaineb, a held binary trait, degrees of belief", &Morlaineb::variant(), true, 10, 8, {"prior 2 4 -1 4"}},
  };
  const int rounds = 12000, burn = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = independent_traits(c.sires, c.progeny, c.binary, 41);
    const std::string ns = std::to_string(c.sires);
    const std::string g1 = c.binary ? "0.3" : "1", r1 = c.binary ? "1" : "3";
    const auto group = [&](const std::string& g) {
      return "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n" + g + "\n";
    };
    const auto options = [&](bool first, const std::string& seed) {
      std::vector<std::string> o = c.prior;
      if (c.binary && first) o.push_back(seed.empty() ? "cat 2 0" : "cat 2");
      return o;
    };
    std::vector<std::string> both = options(true, ""), one1 = options(true, "1"), one2 = options(false, "1");
    both.push_back("seed 11 12");
    one1.push_back("seed 13 14");
    one2.push_back("seed 15 16");
    const TraitChains two = trait_chains(
        *c.v, sampler_par(2, "1 2", {"3 3 1 cross", "4 4 " + ns + " cross"}, r1 + " 0\n0 4", group(g1 + " 0\n0 2"), both),
        data, rounds, burn, 2);
    const TraitChains alone1 =
        trait_chains(*c.v, sampler_par(1, "1", {"3 1 cross", "4 " + ns + " cross"}, r1, group(g1), one1), data, rounds,
                     burn, 1);
    const TraitChains alone2 =
        trait_chains(*c.v, sampler_par(1, "2", {"3 1 cross", "4 " + ns + " cross"}, "4", group("2"), one2), data,
                     rounds, burn, 1);
    ASSERT_EQ(two.g[0].size(), static_cast<std::size_t>(rounds - burn));
    struct Pair {
      const char* what;
      const std::vector<double>& joint;
      const std::vector<double>& alone;
    };
    std::vector<Pair> pairs = {{"G11", two.g[0], alone1.g[0]}, {"G22", two.g[1], alone2.g[0]},
                               {"R22", two.r[1], alone2.r[0]}};
    if (c.binary) {
      for (std::size_t k = 0; k < two.r[0].size(); ++k) ASSERT_EQ(two.r[0][k], 1.0);
    } else {
      pairs.push_back({"R11", two.r[0], alone1.r[0]});
    }
    // The posterior means of the logarithms (the variances' posteriors
    // have long upper tails; their logarithms' chains settle faster).
    const auto logs = [](const std::vector<double>& x) {
      std::vector<double> y;
      for (double v : x) y.push_back(std::log(v));
      return y;
    };
    for (const Pair& p : pairs) {
      const McMean a = batch_mean(logs(p.joint)), b = batch_mean(logs(p.alone));
      const double se = std::sqrt(a.se * a.se + b.se * b.se);
      EXPECT_NEAR(a.mean, b.mean, 4 * se) << p.what << ": two traits " << std::exp(a.mean) << " (log +- " << a.se
                                          << "), alone " << std::exp(b.mean) << " (log +- " << b.se << ")";
      EXPECT_LT(4 * se, p.what[0] == 'G' ? 0.15 : 0.02) << p.what;
    }
  }
}

// The blocks of a starting matrix: rows joined by a non-zero element, or by
// a chain of them, are one block; a zero inside a block does not split it.
TEST(MorlaineRound, BlocksOfTheZeroPattern) {
  struct Case {
    const char* what;
    int d;
    std::vector<std::pair<int, int>> nonzero;  // off the diagonal, i < j
    std::vector<std::vector<int>> blocks;
  };
  const std::vector<Case> cases = {
      {"no zero", 3, {{1, 2}, {1, 3}, {2, 3}}, {{1, 2, 3}}},
      {"diagonal", 3, {}, {{1}, {2}, {3}}},
      {"rows 1 and 3 together, 2 apart", 3, {{1, 3}}, {{1, 3}, {2}}},
      {"a chain 1-2-3 with 1-3 zero", 3, {{1, 2}, {2, 3}}, {{1, 2, 3}}},
      {"two pairs", 4, {{1, 4}, {2, 3}}, {{1, 4}, {2, 3}}},
      {"one row", 1, {}, {{1}}},
  };
  for (const Case& c : cases) {
    Mat<double> start(c.d, c.d, 0.0);
    for (int i = 1; i <= c.d; ++i) start(i, i) = 1;
    for (const auto& [i, j] : c.nonzero) start(i, j) = start(j, i) = 0.1;
    EXPECT_EQ(Morlaine::zero_blocks(start, c.d), c.blocks) << c.what;
  }
}

// ---------------------------------------------------------------- the location step, to the bit

namespace {

// Records "y1 .. ynt herd x sire dam w" of nt linear traits: a herd (4
// levels), a covariable, two effects of one random group (8 levels each,
// the second 0, a missing level, in every seventh record) and a weight.
std::string location_data(int nt, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < n; ++i) {
    const int herd = static_cast<int>(gen() % 4) + 1, sire = static_cast<int>(gen() % 8) + 1;
    const int dam = i % 7 == 3 ? 0 : static_cast<int>(gen() % 8) + 1;
    const double x = static_cast<double>(gen() % 1000) / 1000;
    for (int t = 0; t < nt; ++t) data += fmt(2.0 + t + 0.4 * herd + x + 0.3 * (sire % 3) + z(gen)) + " ";
    data += std::to_string(herd) + " " + fmt(x) + " " + std::to_string(sire) + " " + std::to_string(dam) + " " +
            fmt(0.5 + static_cast<double>(gen() % 100) / 100) + "\n";
  }
  return data;
}

// The location step of a round worked out as its steps say, with the dense
// module's inverse and the random module's multivariate normal draw at every
// block: from the solutions sol and the generator at the round's start, the
// right-hand sides of the records (in their order), then every block of
// every group in turn, level after level, each adjusted by its rows of the
// data part (X'WX of one trait times R-inverse) and of the relationship
// part (A-inverse times the group's blocks of G-inverse) at the current
// solutions, inverted and drawn.
Vec<double> location_step(Vec<double> sol) {
  const Morlaine::State& st = Morlaine::state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  const Mat<double>& rinv = m.rinv;
  Vec<double> rhs(st.NEQ, 0.0);
  for (i64 r = 1; r <= st.NREC; ++r) {
    Morlaine::take_record(r);
    Morlaine::decode_record();
    Morlaine::find_addresses();
    for (int j = 1; j <= ne; ++j)
      for (int t = 1; t <= nt; ++t) {
        double ry = 0;
        for (int u = 1; u <= nt; ++u) ry += rinv(u, t) * static_cast<double>(st.Y(u));
        rhs(st.ADDRESS(j, t)) += st.WEIGHT * st.WEIGHT_COV(j, t) * ry;
      }
  }
  // Block b of v minus each stored element a of row i of x times w times
  // block c + off of sol (blocks of nt).
  auto take_out = [&](i64 b, const sparsem::sparse_ija& x, i64 i, const Mat<double>& w, i64 off) {
    for (i64 q = x.ia(i); q < x.ia(i + 1); ++q) {
      const double a = x.a(q);
      if (a == 0) continue;
      const i64 c = x.ja(q) + off;
      for (int t = 1; t <= nt; ++t) {
        double s = 0;
        for (int u = 1; u <= nt; ++u) s += w(t, u) * sol((c - 1) * nt + u);
        rhs((b - 1) * nt + t) -= a * s;
      }
    }
  };
  for (int e = 1; e <= ne;) {
    const int n = std::max(1, m.randomnumb(e)), bs = nt * n;
    const bool random = m.randomnumb(e) > 0;
    for (int l = 1; l <= m.nlev(e); ++l) {
      std::vector<i64> row(static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) row[static_cast<std::size_t>(k)] = st.SUMNLEV(e + k) + l;
      Mat<double> c(bs, bs, 0.0);
      for (int k1 = 0; k1 < n; ++k1)
        for (int k2 = 0; k2 < n; ++k2) {
          const double p = sparsem::get_sparse_ija(std::min(row[k1], row[k2]), std::max(row[k1], row[k2]), st.XX_IJA);
          for (int t1 = 1; t1 <= nt; ++t1)
            for (int t2 = 1; t2 <= nt; ++t2) c(nt * k1 + t1, nt * k2 + t2) = p * rinv(t1, t2);
        }
      for (int k = 0; k < n; ++k) take_out(row[static_cast<std::size_t>(k)], st.XX_IJA, row[static_cast<std::size_t>(k)], rinv, 0);
      if (random) {
        const sparsem::sparse_ija& ai = st.AINV_IJA(e);
        for (int k1 = 0; k1 < n; ++k1)
          for (int k2 = 0; k2 < n; ++k2) {
            Mat<double> g(nt, nt);
            for (int t1 = 1; t1 <= nt; ++t1)
              for (int t2 = 1; t2 <= nt; ++t2) g(t1, t2) = st.GINV(e)(nt * k1 + t1, nt * k2 + t2);
            take_out(row[static_cast<std::size_t>(k1)], ai, l, g, st.SUMNLEV(e + k2));
          }
        const double d = sparsem::get_sparse_ija(l, l, ai);
        for (int j = 1; j <= bs; ++j)
          for (int i = 1; i <= bs; ++i) c(i, j) += d * st.GINV(e)(i, j);
      }
      denseop::pos_def(c, "diag matrix not pos def, fixed", 1e-8);
      const Mat<double> v = denseop::finvcs8(c);
      Vec<double> mean(bs), draw(bs);
      auto eq = [&](int i) { return (row[static_cast<std::size_t>((i - 1) / nt)] - 1) * nt + (i - 1) % nt + 1; };
      for (int i = 1; i <= bs; ++i) {
        double s = 0;
        for (int j = 1; j <= bs; ++j) s += v(i, j) * rhs(eq(j));
        mean(i) = sol(eq(i)) + s;
      }
      prob::gen_normal_multi(mean, v, draw);
      for (int i = 1; i <= bs; ++i) sol(eq(i)) = draw(i);
    }
    e += n;
  }
  return sol;
}

}  // namespace

// The location effects of a round (variances held, traits all observed, so
// the round draws nothing else) against the step worked out above from the
// solutions and the generator after round 1: the same solutions to the last
// bit after round 2, for one, two and three traits (blocks of 1 to 6
// equations: a fixed effect of its traits, a covariable, a random group of
// two effects, a covariable nested in the fixed effect's levels and absent
// from one trait), and the same decoding of every record as take_record,
// decode_record and find_addresses give.
TEST(MorlaineRound, LocationStepAsItsStepsSayToTheBit) {
  for (const int nt : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << nt << " traits");
    TempDir dir;
    std::string obs, col = std::to_string(nt + 1), xcol = std::to_string(nt + 2), scol = std::to_string(nt + 3),
                     dcol = std::to_string(nt + 4);
    auto cols = [nt](const std::string& c) {
      std::string s;
      for (int t = 0; t < nt; ++t) s += c + " ";
      return s;
    };
    for (int t = 1; t <= nt; ++t) obs += std::to_string(t) + " ";
    std::string r, g;
    for (int i = 1; i <= nt; ++i) {
      for (int j = 1; j <= nt; ++j) r += (i == j ? "1.5 " : "0.3 ");
      r += "\n";
    }
    for (int i = 1; i <= 2 * nt; ++i) {
      for (int j = 1; j <= 2 * nt; ++j) g += (i == j ? "0.4 " : "0.1 ");
      g += "\n";
    }
    const std::string group = "RANDOM_GROUP\n3 4\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n" + g;
    // Last, the covariable nested in the herds, absent from trait 1 where
    // there are several traits.
    std::string nested = nt == 1 ? xcol + " " : "0 ";
    for (int t = 2; t <= nt; ++t) nested += xcol + " ";
    nested += "4 cov " + cols(col);
    const std::string p = sampler_par(
        nt, obs, {cols(col) + "4 cross", cols(xcol) + "1 cov", cols(scol) + "8 cross", cols(dcol) + "8 cross", nested}, r,
        group, {"seed 3 5", "fixed_var mean"}, std::to_string(nt + 5));
    Vec<double> after1, expected, drawn;
    ranlib::i32 s1 = 0, s2 = 0;
    int decoded = 0;
    Driven d = drive(p, location_data(nt, 60, 11 + static_cast<unsigned>(nt)), "2 0\n1\n", [&](int round) {
      Morlaine::State& st = Morlaine::state();
      if (round == 1) {
        after1 = st.SOL;
        ranlib::getsd(s1, s2);
        // Every record decoded by the rounds' plan as by the three steps.
        const Morlaine::RecordDecoder decode;
        for (i64 rec = 1; rec <= st.NREC; ++rec) {
          decode(rec);
          const Vec<float> y = st.Y;
          const double w = st.WEIGHT;
          const Mat<i64> address = st.ADDRESS;
          const Mat<double> weight = st.WEIGHT_COV;
          Morlaine::take_record(rec);
          Morlaine::decode_record();
          Morlaine::find_addresses();
          EXPECT_TRUE(y == st.Y && w == st.WEIGHT && address == st.ADDRESS && weight == st.WEIGHT_COV)
              << "record " << rec;
          ++decoded;
        }
        return;
      }
      // The generator as the round found it: the step worked out from it.
      ranlib::i32 n1 = 0, n2 = 0;
      ranlib::getsd(n1, n2);
      ranlib::setsd(s1, s2);
      drawn = st.SOL;
      expected = location_step(after1);
      ranlib::setsd(n1, n2);
    });
    ASSERT_FALSE(d.stopped) << d.out.substr(0, 3000);
    EXPECT_EQ(decoded, 60);
    ASSERT_EQ(expected.size(), (4 + 1 + 16 + 4) * nt);
    ASSERT_EQ(drawn.size(), expected.size());
    int same = 0;
    for (i64 i = 1; i <= drawn.size(); ++i) {
      EXPECT_EQ(std::memcmp(&expected(i), &drawn(i), sizeof(double)), 0)
          << "equation " << i << ": " << expected(i) << " against " << drawn(i);
      same += expected(i) == drawn(i);
    }
    EXPECT_EQ(same, expected.size());
  }
}

// The quadratic forms of a random group against sparsem::quadr_ija on the
// group's solutions, pair by pair, to the last bit: a relationship inverse
// with elements off its diagonal (a user's matrix of 8 levels), groups of
// one and two effects of one to three traits (forms of orders 1 to 4), with
// a full (co)variance matrix and with zeros in it (the pairs at a zero not
// formed, their q left as it was); the scale of each own variance against
// the sum of |a_rr| u(r)^2 over the diagonal.
TEST(MorlaineRound, QuadraticFormsAreThoseOfTheSparseModule) {
  struct Case {
    int nt, n;
    bool zeros;
  };
  for (const Case c : {Case{1, 1, false}, Case{2, 1, false}, Case{2, 1, true}, Case{3, 1, false}, Case{1, 2, false},
                       Case{2, 2, false}, Case{2, 2, true}}) {
    const int nt = c.nt, d = nt * c.n;
    SCOPED_TRACE(testing::Message() << nt << " traits, " << c.n << " effects" << (c.zeros ? ", zeros" : ""));
    TempDir dir;
    std::string rel;
    for (int i = 1; i <= 8; ++i) {
      rel += std::to_string(i) + " " + std::to_string(i) + " 2.5\n";
      if (i + 1 <= 8) rel += std::to_string(i) + " " + std::to_string(i + 1) + " -0.75\n";
      if (i + 3 <= 8) rel += std::to_string(i) + " " + std::to_string(i + 3) + " 0.25\n";
    }
    write_file("rel.txt", rel);
    std::string obs, col = std::to_string(nt + 1), xcol = std::to_string(nt + 2), scol = std::to_string(nt + 3),
                     dcol = std::to_string(nt + 4);
    auto cols = [nt](const std::string& x) {
      std::string s;
      for (int t = 0; t < nt; ++t) s += x + " ";
      return s;
    };
    for (int t = 1; t <= nt; ++t) obs += std::to_string(t) + " ";
    std::string r;
    for (int i = 1; i <= nt; ++i) {
      for (int j = 1; j <= nt; ++j) r += (i == j ? "1.5 " : "0.3 ");
      r += "\n";
    }
    // The group's matrix: 0.4 on the diagonal, 0.1 off it, and with zeros
    // the covariances between the first equation and the others 0.
    Mat<double> og(d, d);
    std::string g;
    for (int i = 1; i <= d; ++i) {
      for (int j = 1; j <= d; ++j) {
        og(i, j) = i == j ? 0.4 : c.zeros && (i == 1 || j == 1) ? 0.0 : 0.1;
        g += fmt(og(i, j)) + " ";
      }
      g += "\n";
    }
    const std::string group = std::string("RANDOM_GROUP\n") + (c.n == 1 ? "3" : "3 4") +
                              "\nRANDOM_TYPE\nuser_file\nFILE\nrel.txt\n(CO)VARIANCES\n" + g;
    const std::string p = sampler_par(
        nt, obs, {cols(col) + "4 cross", cols(xcol) + "1 cov", cols(scol) + "8 cross", cols(dcol) + "8 cross"}, r,
        group, {"seed 3 5", "fixed_var mean"}, std::to_string(nt + 5));
    int pairs = 0;
    Driven drv = drive(p, location_data(nt, 60, 23 + static_cast<unsigned>(d)), "1 0\n1\n", [&](int) {
      const Morlaine::State& st = Morlaine::state();
      const sparsem::sparse_ija& ai = st.AINV_IJA(3);
      ASSERT_EQ(ai.n, 8);
      // u_i: equation i of the group (effect 3 + k, trait t) at every level.
      std::vector<Vec<double>> u;
      for (int i = 1; i <= d; ++i) {
        const int k = (i - 1) / nt, t = (i - 1) % nt + 1;
        Vec<double> x(8);
        for (i64 l = 1; l <= 8; ++l) x(l) = st.SOL(Morlaine::address1(3 + k, l, t));
        u.push_back(x);
      }
      const double untouched = -12345.0;
      Mat<double> q(d, d, untouched);
      std::vector<double> scale;
      Morlaine::quadratic_forms(3, d, og, q, scale);
      ASSERT_EQ(scale.size(), static_cast<std::size_t>(d));
      for (int i = 1; i <= d; ++i) {
        for (int j = 1; j <= d; ++j) {
          if (og(i, j) == 0) {
            EXPECT_EQ(q(i, j), untouched) << i << " " << j;
            continue;
          }
          const double ref = sparsem::quadr_ija(u[static_cast<std::size_t>(std::min(i, j) - 1)], ai,
                                                u[static_cast<std::size_t>(std::max(i, j) - 1)]);
          EXPECT_EQ(std::memcmp(&ref, &q(i, j), sizeof(double)), 0) << i << " " << j << ": " << ref << " against "
                                                                      << q(i, j);
          ++pairs;
        }
        double s = 0;
        for (i64 l = 1; l <= 8; ++l) s += 2.5 * u[static_cast<std::size_t>(i - 1)](l) * u[static_cast<std::size_t>(i - 1)](l);
        EXPECT_NEAR(scale[static_cast<std::size_t>(i - 1)], s, 1e-12 * s) << i;
        EXPECT_GT(s, 0) << i;
      }
    });
    ASSERT_FALSE(drv.stopped) << drv.out.substr(0, 3000);
    EXPECT_EQ(pairs, c.zeros ? d * d - 2 * (d - 1) : d * d);
  }
}

// A location block the test of plain definiteness passes is one pos_def
// leaves as it is, to the last bit and with no repair; the blocks it does
// not pass go to pos_def. Each case's smallest eigenvalue, worked out in
// long double, says which side of the eps of 1e-8 it lies on.
TEST(MorlaineRound, PlainlyDefiniteBlocksArePosDefsUnchanged) {
  struct Case {
    std::vector<double> a;  // by columns
    int expect;             // 1 passes, 0 fails, -1 either (between eps and its margin)
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
  // [[1, b], [b, 1]] has the eigenvalues 1 - b and 1 + b.
  auto pair = [](double lmin) { return std::vector<double>{1.0, 1.0 - lmin, 1.0 - lmin, 1.0}; };
  const std::vector<Case> cases = {
      {{2.0}, 1},
      {{1.03e-8}, 1},  // above eps by more than s - eps = 1e-10 a
      {{0.5e-8}, 0},
      {{-1.0}, 0},
      {{nan}, 0},
      {{inf}, 0},
      {{2.0, 0.5, 0.5, 1.0}, 1},
      {{1e-5, 0.0, 0.0, 1e-5}, 1},
      {{3e6, -10.0, -10.0, 0.02}, 1},  // lmin 0.019967 beside 3e6 (s 6e-4)
      {{1.0, 0.0, 0.0, 0.0}, 0},     // a zero row and column
      {{0.0, 0.0, 0.0, 0.0}, 0},
      {pair(1e-6), 1},
      {pair(3e-8), 1},
      {pair(1.1e-8), -1},
      {pair(0.9e-8), 0},
      {pair(0.0), 0},
      {pair(-0.5), 0},
      {{1.0, nan, nan, 1.0}, 0},
      {{inf, 0.0, 0.0, 1.0}, 0},
      {{1.0, inf, inf, 1.0}, 0},
      {{1e200, 0.0, 0.0, 1e200}, 0},  // p q past the largest double: pos_def looks
      {{4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0}, 1},
      {{1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0}, 0},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(c.a.size()))));
    Mat<double> a(n, n);
    std::copy(c.a.begin(), c.a.end(), a.data());
    const bool plain = Morlaine::plainly_definite(a);
    if (c.expect >= 0) {
      EXPECT_EQ(plain, c.expect == 1) << "case " << k;
    }
    if (n == 2 && std::isfinite(c.a[0]) && std::isfinite(c.a[1]) && std::isfinite(c.a[3])) {
      // The smallest eigenvalue, independently.
      const long double p = c.a[0], q = c.a[3], b = c.a[1];
      const long double lmin = (p + q) / 2 - std::sqrt((p - q) * (p - q) / 4 + b * b);
      if (plain) {
        EXPECT_GT(lmin, 1e-8L) << "case " << k;
      }
      if (lmin < 1e-8L) {
        EXPECT_FALSE(plain) << "case " << k;
      }
    }
    if (!plain) continue;
    Mat<double> b = a;
    bool changed = true;
    denseop::pos_def(b, std::nullopt, 1e-8, &changed);
    EXPECT_FALSE(changed) << "case " << k;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(n * n)), 0) << "case " << k;
  }
}
