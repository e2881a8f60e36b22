// The sampler's files, written in process from a run state set up by hand.
// Expected texts are written from the layouts (I w, F w.d, G 12.4 worked by
// hand); binary files are read back record by record.
#include "sampler/morlaine_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "capture.h"
#include "dense/blasthreads.h"
#include "result_sets.h"
#include "sampler/morlaineb.h"
#include "frame/framed.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/program.h"
#include "frame_state.h"
#include "random/ranlib.h"
#include "sampler/morlaine.h"

using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// ntrait traits; effects with their levels; residual matrix r.
void files_model(int ntrait, const std::vector<int>& nlev, const Mat<double>& r) {
  testsupport::reset_frame();
  model::State& m = model::state();
  m.reset();
  Morlaine::state().reset();
  m.ntrait = ntrait;
  m.neff = static_cast<int>(nlev.size());
  m.nlev = Vec<int>(m.neff);
  for (int e = 1; e <= m.neff; ++e) m.nlev(e) = nlev[static_cast<std::size_t>(e - 1)];
  m.randomtype = Vec<int>(m.neff, 1);
  m.randomnumb = Vec<int>(m.neff, 0);
  m.g.resize(m.neff);
  m.r = r;
  Morlaine::State& st = Morlaine::state();
  Morlaine::option_arrays();
  Morlaine::sum_levels();
  st.NEQ = 0;
  for (int e = 1; e <= m.neff; ++e) st.NEQ += static_cast<i64>(ntrait) * m.nlev(e);
  st.SOL = Vec<double>(st.NEQ);
  st.SOLS = Vec<double>(st.NEQ);
  st.SOL2 = Vec<double>(st.NEQ);
}

// A 1 x 1 random group at effect e with the value v.
void group(int e, double v) {
  model::State& m = model::state();
  m.randomnumb(e) = 1;
  m.randomtype(e) = 2;
  m.g(e).resize(model::maxcorr, model::maxcorr);
  m.g(e)(1, 1) = v;
}

void clear_all() {
  testsupport::reset_frame();
  model::state().reset();
  Morlaine::state().reset();
}

Mat<double> mat2(double a, double b, double c, double d) {
  Mat<double> x(2, 2);
  x(1, 1) = a;
  x(1, 2) = b;
  x(2, 1) = c;
  x(2, 2) = d;
  return x;
}


}  // namespace

TEST(MorlaineFiles, SamplesHeaderOfAResidualWithAZeroCovariance) {
  TempDir dir;
  files_model(2, {3}, mat2(1.0, 0.0, 0.0, 2.0));
  Morlaine::State& st = Morlaine::state();
  EXPECT_EQ(Morlaine::covariance_count(), 2);
  EXPECT_EQ(Morlaine::threshold_count(), 0);
  write_file("gibbs_samples", "left by an earlier run\n");
  st.ROUND = 5;
  Morlaine::store_samples();
  st.ROUND = 10;
  Morlaine::store_samples();
  Morlaine::complete_round_files();
  EXPECT_EQ(read_file("gibbs_samples"),
            "      -1       2       4\n"
            "    1    0    0    1    1\n"
            "    2    0    0    2    2\n"
            "       5       2\n"
            "   1.000       2.000    \n"
            "      10       2\n"
            "   1.000       2.000    \n");
  clear_all();
}

TEST(MorlaineFiles, SevenValuesAndAnEmptyLineEightValuesOnTwoLines) {
  // One trait; 1 x 1 groups at effects 1..6 (7) and a residual of 2.
  const std::vector<double> values = {0.5, 12346.0, 0.01, -3.25, 100.0, 7.0, 9999.6};
  const std::vector<std::string> fields = {"  0.5000    ", "  0.1235E+05", "  0.1000E-01", "  -3.250    ",
                                           "   100.0    ", "   7.000    ", "  0.1000E+05"};
  for (int ngroups : {6, 7}) {
    TempDir dir;
    std::vector<int> nlev(static_cast<std::size_t>(ngroups), 1);
    Mat<double> r(1, 1);
    r(1, 1) = 2.0;
    files_model(1, nlev, r);
    for (int e = 1; e <= ngroups; ++e) group(e, values[static_cast<std::size_t>(e - 1)]);
    Morlaine::State& st = Morlaine::state();
    st.CONT = true;  // no header
    st.ROUND = 3;
    Morlaine::store_samples();
    Morlaine::complete_round_files();
    std::string expected = "       3" + std::string(ngroups == 6 ? "       7" : "       8") + "\n";
    for (int e = 1; e <= ngroups; ++e) {
      expected += fields[static_cast<std::size_t>(e - 1)];
      if (e == 7) expected += "\n";
    }
    expected += "   2.000    \n";
    if (ngroups == 6) expected += "\n";
    EXPECT_EQ(read_file("gibbs_samples"), expected) << ngroups;
    clear_all();
  }
}

TEST(MorlaineFiles, GroupDescriptorsAndThresholdEntries) {
  TempDir dir;
  // Two traits; a group of effects 2 and 3 (order 4); a residual with a
  // zero covariance; one categorical trait of 4 categories with one fixed
  // threshold, so thresholds 2 and 3 are sampled.
  files_model(2, {2, 3, 3}, mat2(1.0, 0.0, 0.0, 1.0));
  model::State& m = model::state();
  m.randomnumb(2) = 2;
  m.randomtype(2) = 2;
  m.g(2).resize(model::maxcorr, model::maxcorr);
  for (int i = 1; i <= 4; ++i) m.g(2)(i, i) = 1.0;
  m.g(2)(2, 3) = m.g(2)(3, 2) = 0.5;  // effect 2 trait 2 with effect 3 trait 1
  Morlaine::State& st = Morlaine::state();
  st.NTHR = 1;
  st.NCAT = Vec<int>{4};
  st.MTHR = Vec<int>{2};
  st.TI.resize(1, 4);
  st.TI(1, 1) = 0.0;
  st.TI(1, 2) = 1.25;
  st.TI(1, 3) = 2.5;
  st.ROUND = 1;
  Morlaine::store_samples();
  Morlaine::complete_round_files();
  EXPECT_EQ(read_file("gibbs_samples"),
            "      -1       9       4\n"
            "    1    2    2    1    1\n"
            "    2    2    2    2    2\n"
            "    3    2    3    2    1\n"
            "    4    3    3    1    1\n"
            "    5    3    3    2    2\n"
            "    6    0    0    1    1\n"  // the residual: effect 0
            "    7    0    0    2    2\n"
            "    8   -1   -1   -1   -1\n"
            "    9   -1   -1   -1   -1\n"
            "       1       9\n"
            "   1.000       1.000      0.5000       1.000       1.000       1.000       1.000    \n"
            "   1.250       2.500    \n");
  ASSERT_EQ(st.WK.size(), 2);
  EXPECT_EQ(st.WK(1), 1.25f);
  EXPECT_EQ(st.WK(2), 2.5f);
  clear_all();
}

TEST(MorlaineFiles, LogLikelihoodLinesReadBackToTheSameDoubles) {
  TempDir dir;
  files_model(1, {1}, Mat<double>(1, 1, 1.0));
  write_file("fort.99", "old\nlines\n");
  const std::vector<double> v = {-1234.5678901234567, 1.0 / 3.0, -1e-300, 6.02214076e23};
  for (double x : v) Morlaine::store_loglik(x);
  units::close_all_units();
  std::string text = read_file("fort.99");
  std::vector<double> back;
  const char* p = text.c_str();
  char* end = nullptr;
  for (;;) {
    const double x = std::strtod(p, &end);
    if (end == p) break;
    back.push_back(x);
    p = end;
  }
  ASSERT_EQ(back.size(), v.size()) << text;
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(back[i], v[i]) << i;
  clear_all();

  // A continuation keeps the lines it read back and replaces the rest.
  files_model(1, {1}, Mat<double>(1, 1, 1.0));
  write_file("fort.99", " -10.5\n -11.5\n -12.5\n");
  Morlaine::state().CONT = true;
  Morlaine::state().LOGLIK_KEEP = 14;  // the first two lines
  Morlaine::store_loglik(-1.25);
  units::close_all_units();
  EXPECT_EQ(read_file("fort.99"), " -10.5\n -11.5\n -1.25\n");
  clear_all();
}

TEST(MorlaineFiles, SolutionFiles) {
  TempDir dir;
  // Two traits, effect 1 with 1 level, effect 2 with 2: six equations.
  // Samples of every equation: q, 2q and 4q for equation q.
  files_model(2, {1, 2}, mat2(1.0, 0.0, 0.0, 1.0));
  Morlaine::State& st = Morlaine::state();
  st.NSAMPLES = 3;
  st.BURNIN = 0;
  st.NINT = 1;
  st.NKEPT = 3;
  for (i64 q = 1; q <= st.NEQ; ++q) {
    st.SOLS(q) = 7.0 * q;
    st.SOL2(q) = 21.0 * q * q;
    st.SOL(q) = 10.0 + q;
  }
  st.NSOL(1) = 2;
  st.NSOL_COUNT = 1;
  std::string out = testsupport::capture_stdout([] {
    Morlaine::store_final_solutions();
    Morlaine::store_final_solutions_binary();
  });
  EXPECT_NE(out.find(" solutions stored in file: \"final_solutions\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" solutions stored in file: \"final_solutions (binary)\"\n"), std::string::npos) << out;
  // Mean 7q/3, SD sqrt((21 q^2 - 49 q^2 / 3) / 2) = q sqrt(7/3). Only
  // effect 2 is selected: equations 3..6.
  EXPECT_EQ(read_file("final_solutions"),
            "trait/effect level  solution        SD\n"
            "   1   2         1      7.00000000      4.58257569\n"
            "   2   2         1      9.33333333      6.11010093\n"
            "   1   2         2     11.66666667      7.63762616\n"
            "   2   2         2     14.00000000      9.16515139\n");
  EXPECT_EQ(std::filesystem::file_size("binary_final_solutions"), 6u * 36u);
  const std::vector<std::string> rec = testsupport::framed_records("binary_final_solutions");
  ASSERT_EQ(rec.size(), 6u);
  int q = 0;
  for (int e = 1; e <= 2; ++e)
    for (int l = 1; l <= (e == 1 ? 1 : 2); ++l)
      for (int t = 1; t <= 2; ++t) {
        const std::string& r = rec[static_cast<std::size_t>(q++)];
        ASSERT_EQ(r.size(), 28u);
        EXPECT_EQ(framed::get_i4(r.data()), t);
        EXPECT_EQ(framed::get_i4(r.data() + 4), e);
        EXPECT_EQ(framed::get_i4(r.data() + 8), l);
        EXPECT_DOUBLE_EQ(framed::get_f8(r.data() + 12), 7.0 * q / 3.0);
        EXPECT_DOUBLE_EQ(framed::get_f8(r.data() + 20), q * std::sqrt(7.0 / 3.0));
      }

  // Every round's solutions of the selected effect after a marker line.
  st.ROUND = 12;
  write_file("all_solutions", "left by an earlier run\n");
  Morlaine::store_all_solutions();
  units::close_all_units();
  EXPECT_EQ(read_file("all_solutions"),
            "  -1  -1        12      0.00000000\n"
            "   1   2         1     13.00000000\n"
            "   2   2         1     14.00000000\n"
            "   1   2         2     15.00000000\n"
            "   2   2         2     16.00000000\n");
  clear_all();
}

// A mean or SD past its 16 columns with 8 decimals (the value fills them
// right after the level, or is too wide: a trait recorded in grams) widens
// its field by a blank and is written whole; one that is not a number (a
// chain that diverged) stops the run naming the file, the line and the
// value, "final_solutions" is then left as it was and no temporary stays.
// One trait, one effect of one level, two kept samples: SOLS = 2 mean,
// SOL2 = 2 mean^2 + SD^2.
TEST(MorlaineFiles, SolutionsPastTheirFieldWidenIt) {
  // The field as a line of "%16.8f" fields would hold the value, kept apart
  // from the one before by a blank where it fills all 16 columns or more.
  auto field = [](double v) {
    char b[80];
    std::snprintf(b, sizeof b, "%16.8f", v);
    if (std::string(b).size() < 16 || b[0] == ' ') return std::string(b);
    std::snprintf(b, sizeof b, " %.8f", v);
    return std::string(b);
  };
  struct Case {
    double mean, sd;
    bool stops;
  } cases[] = {
      {999999.5, 0, false},  // 15 characters: a blank stays
      {-99999.5, 0, false},
      {1e6, 0, false},
      {-1e5, 0, false},
      {-2.9e12, 0, false},
      {0, 1e8, false},
      {std::nan(""), 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    files_model(1, {1}, mat2(1.0, 0.0, 0.0, 1.0));
    Morlaine::State& st = Morlaine::state();
    st.NSAMPLES = 2;
    st.NKEPT = 2;
    st.NINT = 1;
    st.SOLS(1) = 2 * c.mean;
    st.SOL2(1) = 2 * c.mean * c.mean + c.sd * c.sd;
    write_file("final_solutions", "earlier\n");
    int status = -1;
    const std::string out = testsupport::capture_stdout(
        [&] { status = program::run([] { Morlaine::store_final_solutions(); }); });
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"final_solutions"}) << c.mean;
    if (!c.stops) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(read_file("final_solutions"),
                "trait/effect level  solution        SD\n   1   1         1" + field(c.mean) + field(c.sd) + "\n")
          << c.mean << " " << c.sd;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out, " Cannot write file \"final_solutions\": the solution of the line of trait 1, effect 1, level 1 "
                     "holds nan, which is not a finite number; the file is left as it was\n");
      EXPECT_EQ(read_file("final_solutions"), "earlier\n");
    }
    clear_all();
  }
}

// A value refused in a round file stops the run with a message that says
// what the file holds: the lines of a round are made before the file is
// touched, and every run writes its round files under temporary names,
// which the stop removes, so the earlier file stays as it was at any stored
// round, in a fresh run and in a continuation alike. One trait, one effect
// of one level and a residual of 2: the solution lines and samples worked
// by hand from "(2i4,i10,2f16.8)", I8 and G12.4.
TEST(MorlaineFiles, ValueRefusedInARoundFileSaysWhatTheFileHolds) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::string kept = "the file is left as it was";
  const std::string solution = "the solution of the line of trait 1, effect 1, level 1 holds ";
  const std::string round_number = "the round number holds 100000000, which is too wide for its field of 8 columns";
  struct Round {
    int round;
    double sol;
  };
  struct Case {
    const char* file;
    bool cont;
    int burnin, nint;
    std::vector<Round> rounds;  // the last one is refused
    std::string refused;        // the message up to what it says of the file
  };
  const std::vector<Case> cases = {
      {"all_solutions", false, 4, 2, {{6, nan}}, solution + "nan, which is not a finite number"},
      {"all_solutions", false, 4, 2, {{6, 1.5}, {8, -2.25}, {10, nan}}, solution + "nan, which is not a finite number"},
      {"all_solutions", true, 4, 2, {{6, 1.5}, {8, inf}}, solution + "inf, which is not a finite number"},
      {"gibbs_samples", false, 0, 100000000, {{100000000, 0}}, round_number},
      {"gibbs_samples", false, 0, 50000000, {{50000000, 0}, {100000000, 0}}, round_number},
      {"gibbs_samples", true, 0, 50000000, {{50000000, 0}, {100000000, 0}}, round_number},
  };
  for (const Case& c : cases) {
    TempDir dir;
    files_model(1, {1}, Mat<double>(1, 1, 2.0));
    Morlaine::State& st = Morlaine::state();
    st.CONT = c.cont;
    st.BURNIN = c.burnin;
    st.NINT = c.nint;
    write_file(c.file, "earlier\n");
    const bool samples = std::string(c.file) == "gibbs_samples";
    int status = -1;
    const std::string out = testsupport::capture_stdout([&] {
      status = program::run([&] {
        for (const Round& r : c.rounds) {
          st.ROUND = r.round;
          st.SOL(1) = r.sol;
          if (samples)
            Morlaine::store_samples();
          else
            Morlaine::store_all_solutions();
        }
      });
    });
    const std::string what = std::string(c.file) + (c.cont ? ", continuation, " : ", fresh run, ") +
                             std::to_string(c.rounds.size()) + " rounds";
    EXPECT_EQ(status, 1) << what;
    EXPECT_EQ(out, " Cannot write file \"" + std::string(c.file) + "\": " + c.refused + "; " + kept + "\n") << what;
    EXPECT_EQ(read_file(c.file), "earlier\n") << what;
    // No temporary copy stays beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.file}) << what;
    clear_all();
  }
}

TEST(MorlaineFiles, LastSolutionsFraming) {
  TempDir dir;
  // One trait, effect 1 with 2 levels as a 1 x 1 group of 0.5; residual 2;
  // one trait of 3 categories with thresholds 2 sampled.
  files_model(1, {2}, Mat<double>(1, 1, 2.0));
  group(1, 0.5);
  Morlaine::State& st = Morlaine::state();
  st.NTHR = 1;
  st.THR = Vec<int>{1};
  st.NCAT = Vec<int>{3};
  st.MTHR = Vec<int>{2};
  st.TI.resize(1, 3);
  st.TI(1, 2) = 0.75;
  st.NCONT = 100;
  st.NSAMPLES = 50;
  st.BURNIN = 20;
  st.NINT = 4;
  st.ROUND = 150;
  // Rounds 24, 28, ..., 148 were stored.
  st.NKEPT = 32;
  st.SOL(1) = -1.5;
  st.SOL(2) = 2.25;
  ranlib::state().reset();
  ranlib::setall(11, 22);
  std::string out = testsupport::capture_stdout([] { Morlaine::store_last_solutions(); });
  EXPECT_NE(out.find(" * Last seeds = 11 22\n * Number of samples kept = 32\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" solutions stored in binary file: \"last_solutions\"\n"), std::string::npos) << out;
  // Lengths: 12, 20 per equation, 8, 8 (V + T), then the run's settings:
  // 5 words and 3 per categorical trait; then the digests of the files a
  // continuation reads back ("gibbs_samples", "fort.99",
  // "binary_final_solutions"), two 8-byte words each.
  framed::Reader r;
  ASSERT_TRUE(r.open("last_solutions"));
  std::string d;
  const std::vector<std::uint32_t> lengths = {12, 20, 20, 8, 24, 32, 48};
  for (std::uint32_t len : lengths) {
    ASSERT_EQ(r.read(d), framed::Status::record);
    EXPECT_EQ(r.leading(), len);
    EXPECT_EQ(r.trailing(), len);
    EXPECT_EQ(d.size(), len);
  }
  EXPECT_EQ(r.read(d), framed::Status::end);
  const std::vector<std::string> rec = testsupport::framed_records("last_solutions");
  EXPECT_EQ(framed::get_i4(rec[0].data()), 150);
  EXPECT_EQ(framed::get_i4(rec[0].data() + 4), 11);
  EXPECT_EQ(framed::get_i4(rec[0].data() + 8), 22);
  EXPECT_EQ(framed::get_f8(rec[1].data() + 12), -1.5);
  EXPECT_EQ(framed::get_f8(rec[2].data() + 12), 2.25);
  EXPECT_EQ(framed::get_i4(rec[3].data()), 150);
  EXPECT_EQ(framed::get_i4(rec[3].data() + 4), 3);
  EXPECT_EQ(framed::get_f8(rec[4].data()), 0.5);
  EXPECT_EQ(framed::get_f8(rec[4].data() + 8), 2.0);
  EXPECT_EQ(framed::get_f8(rec[4].data() + 16), 0.75);
  // BURNIN, NINT, V, T, NTHR; trait 1, 3 categories, first drawn threshold 2.
  const std::vector<int> settings = {20, 4, 2, 1, 1, 1, 3, 2};
  for (std::size_t k = 0; k < settings.size(); ++k) EXPECT_EQ(framed::get_i4(rec[5].data() + 4 * k), settings[k]) << k;
  // None of them was written: each is 0 bytes, whose FNV-1a hash is the
  // offset basis cbf29ce484222325, low half first.
  const std::vector<std::uint32_t> digests = {0, 0, 0x84222325u, 0xcbf29ce4u, 0, 0, 0x84222325u, 0xcbf29ce4u,
                                              0, 0, 0x84222325u, 0xcbf29ce4u};
  for (std::size_t k = 0; k < digests.size(); ++k)
    EXPECT_EQ(static_cast<std::uint32_t>(framed::get_i4(rec[6].data() + 4 * k)), digests[k]) << k;
  clear_all();
}

TEST(MorlaineFiles, ModelBeyondWhatTheFilesHoldIsRefused) {
  files_model(1, {1}, Mat<double>(1, 1, 1.0));
  Morlaine::State& st = Morlaine::state();
  st.NTHR = 1;
  st.NCAT = Vec<int>{100001};
  st.MTHR = Vec<int>{2};  // 99999 thresholds and one variance
  testsupport::StopResult r = run_capture([] { Morlaine::check_file_limits(); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message,
            " the model samples 1 (co)variances and 99999 thresholds; the sampler files hold at most 99999 "
            "values a round\n");
  st.MTHR = Vec<int>{3};
  r = run_capture([] { Morlaine::check_file_limits(); });
  EXPECT_FALSE(r.stopped);
  st.MTHR = Vec<int>{2};
  st.FIXED_VAR = true;  // nothing sampled is written
  r = run_capture([] { Morlaine::check_file_limits(); });
  EXPECT_FALSE(r.stopped);
  r = run_capture([] { Morlaine::check_count("gibbs_samples", "values", 8, 7); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " gibbs_samples: values 8 read; the model gives 7\n");
  clear_all();
}

// ---------------------------------------------------------------- whole program

// A run stopped before its end leaves the earlier run's round files as
// they were; a run that ends without a stored round (burn-in past its last
// round) replaces them, empty, beside its new "last_solutions", so the
// folder never holds an earlier run's samples beside a later run's state.
TEST(MorlaineFiles, RoundFilesOfAStoppedRunAreLeftAsTheyWere) {
  const std::string par =
      "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
      "EFFECTS:\n2 3 cross\nRANDOM_RESIDUAL VALUES\n1.0\nOPTION solution all\n";
  struct Case {
    const char* what;
    std::string data;
    bool stops;
  };
  const std::vector<Case> cases = {{"level above the levels", "1.5 4\n", true}, {"good data", "1.5 2\n2.5 1\n0.5 3\n3.0 2\n", false}};
  for (const Case& c : cases) {
    TempDir dir;
    write_file("par.txt", par);
    write_file("data.txt", c.data);
    const std::map<std::string, std::string> earlier = {{"gibbs_samples", "earlier samples\n"},
                                                        {"all_solutions", "earlier solutions\n"},
                                                        {"fort.99", " -1.5\n"},
                                                        {"last_solutions", "earlier state\n"}};
    for (const auto& [name, text] : earlier) write_file(name, text);
    // Burn-in past the last round: no round is stored.
    write_file("answer", "par.txt\n10 20\n1\n");
    const int rc = std::system(SDIST_BINARY_DIR "/Morlaine/Morlaine < answer > out 2>&1");
    ASSERT_TRUE(WIFEXITED(rc)) << c.what;
    EXPECT_EQ(WEXITSTATUS(rc) != 0, c.stops) << c.what << "\n" << read_file("out");
    for (const auto& [name, text] : earlier) {
      if (c.stops) EXPECT_EQ(read_file(name), text) << c.what << ": " << name;
      else if (name == "last_solutions") EXPECT_NE(read_file(name), text) << c.what;
      else EXPECT_EQ(read_file(name), "") << c.what << ": " << name;
    }
  }
}

namespace {

// The files of a run of the example (examples/Morlaine) of 20 rounds, 5 of
// burn-in, every round stored.
const std::vector<std::string> sampler_results = {"gibbs_samples", "fort.99", "binary_final_solutions",
                                                  "last_solutions"};

// The example's parameter and data files; version 2 has other seeds, which
// changes every result.
void write_sampler_inputs(int v) {
  std::string par = read_file(SDIST_SOURCE_DIR "/examples/Morlaine/morlaine.par");
  if (v == 2) {
    const std::size_t at = par.find("OPTION seed 1234 5678");
    ASSERT_NE(at, std::string::npos);
    par.replace(at, 21, "OPTION seed 4321 8765");
  }
  write_file("morlaine.par", par);
  write_file("data.txt", read_file(SDIST_SOURCE_DIR "/examples/Morlaine/data.txt"));
  write_file("answers.txt", "morlaine.par\n20 5\n1\n");
}

// A whole run of the program in the child, so that the test's hooks on the
// files are in place.
void morlaine_in_process() {
  const int status = program::run([] {
    blasthreads::start_program();
    Morlaine::run(Morlaine::variant());
  });
  std::fflush(stdout);
  ::_exit(status);
}
void morlaineb_in_process() {
  const int status = program::run([] {
    blasthreads::start_program();
    Morlaine::run(Morlaineb::variant());
  });
  std::fflush(stdout);
  ::_exit(status);
}

// The two sets of versions 1 and 2, each run whole by `run`; the folder
// then holds version 2's inputs.
std::pair<testsupport::FileSet, testsupport::FileSet> sampler_sets(void (*run)()) {
  testsupport::FileSet sets[2];
  for (int v = 1; v <= 2; ++v) {
    for (const std::string& f : sampler_results) std::filesystem::remove(f);
    write_sampler_inputs(v);
    const testsupport::ChildRun r = testsupport::run_child(run, "answers.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    sets[v - 1] = testsupport::files_here(sampler_results);
    EXPECT_EQ(sets[v - 1].size(), sampler_results.size()) << r.out;
  }
  for (const std::string& f : sampler_results) EXPECT_NE(sets[0][f], sets[1][f]) << f;
  return {sets[0], sets[1]};
}

struct Sampler {
  const char* name;
  void (*run)();
};
const Sampler samplers[] = {{"Morlaine", morlaine_in_process}, {"Morlaineb", morlaineb_in_process}};

}  // namespace

// Under every limit of open descriptors from 4 up to the first at which
// the run goes through, a run of either sampler over an earlier run's
// state files leaves the earlier set or the whole new one, never a new set
// whose folder was not synced, and ends with status 0 only with the new
// set, its folder synced after the last rename.
TEST(MorlaineFiles, UnderEveryDescriptorLimitOneSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors that the lowest limits do not leave";
#endif
  for (const Sampler& s : samplers) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const auto [earlier, now] = sampler_sets(s.run);
    const int least =
        testsupport::expect_descriptor_limits_leave_one_set(sampler_results, earlier, now, s.run, "answers.txt");
    RecordProperty(std::string("least_descriptors_") + s.name, least);
  }
}

// Two sampler runs in one folder, the first (Morlaine) held in the middle
// of its renames while the second runs on other seeds: the second, Morlaine
// or Morlaineb (which write the same set), stops at its start, naming the
// first, and the folder holds the first run's whole set (without the set's
// lock, the second's "gibbs_samples" stood beside the first's other files).
TEST(MorlaineFiles, TwoRunsInOneFolderLeaveOneRunsSet) {
  for (const Sampler& second : samplers) {
    SCOPED_TRACE(second.name);
    TempDir dir;
    const auto [first_set, second_set] = sampler_sets(morlaine_in_process);
    for (const std::string& f : sampler_results) std::filesystem::remove(f);
    write_sampler_inputs(1);
    testsupport::expect_one_run_at_a_time(
        sampler_results, first_set, [] { write_sampler_inputs(2); }, morlaine_in_process, second.run, "answers.txt",
        ".gibbs.lock");
  }
}
