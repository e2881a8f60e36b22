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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "sampler_fixture.h"
#include "dense/denseop.h"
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

// ---------------------------------------------------------------- rescaling

// A draw with variances 4 and 9 and covariance 1: holding trait 1 gives 1,
// 9 and 1/2 with trait 1's solutions halved; holding both gives 1, 1 and
// 1/(2*3) with trait 2's solutions divided by 3; nothing held (BINARY
// false) leaves both alone.
TEST(MorlainebRescale, DrawAndSolutions) {
  struct Case {
    std::vector<int> resid;
    bool binary;
    double r11, r22, r12, d1, d2;  // expected matrix, divisors of the solutions
  };
  const Case cases[] = {
      {{1, 0}, true, 1.0, 9.0, 0.5, 2.0, 1.0},
      {{1, 1}, true, 1.0, 1.0, 1.0 / 6.0, 2.0, 3.0},
      {{0, 1}, true, 4.0, 1.0, 1.0 / 3.0, 1.0, 3.0},
      {{1, 1}, false, 4.0, 9.0, 1.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    reset_sampler_modules();
    Morlaine::State& st = Morlaine::state();
    st.RESID = Vec<int>(2);
    st.RESID(1) = c.resid[0];
    st.RESID(2) = c.resid[1];
    st.BINARY = c.binary;
    st.NEQ = 6;  // 2 traits, 3 levels
    st.SOL = Vec<double>(6);
    const double sol[6] = {0.6, -1.5, 3.0, 2.7, -0.9, 0.3};
    for (int i = 1; i <= 6; ++i) st.SOL(i) = sol[i - 1];
    Mat<double> w(2, 2);
    w(1, 1) = 4;
    w(2, 2) = 9;
    w(1, 2) = w(2, 1) = 1;
    Morlaineb::rescale_residual(w);
    EXPECT_NEAR(w(1, 1), c.r11, 1e-14);
    EXPECT_NEAR(w(2, 2), c.r22, 1e-14);
    EXPECT_NEAR(w(1, 2), c.r12, 1e-15);
    EXPECT_NEAR(w(2, 1), c.r12, 1e-15);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(st.SOL(i), sol[i - 1] / (i % 2 == 1 ? c.d1 : c.d2)) << i;
  }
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
// stored sample.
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
}
