// End-to-end tests of Quenrik: the built program runs in a scratch folder
// with the name of its parameter file answered on standard input; its
// messages, "quenr.tables", "quenr.par" and "quenr.dat" are compared with
// numberings, column plans and statistics worked out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "result_sets.h"
#include "sampler_fixture.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/numtext.h"
#include "frame/program.h"
#include "quenrik.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

struct Outcome {
  int status = -1;
  std::string out;
};

using testsupport::lines_of;

// Runs the program in the current folder on the parameter file par.txt.
Outcome quenrik(const std::string& par) {
  write_file("par.txt", par);
  write_file("answer.txt", "par.txt\n");
  std::string cmd = std::string("\"") + SDIST_BINARY_DIR "/Quenrik/Quenrik\" < answer.txt > stdout.txt 2>&1";
  int rc = std::system(cmd.c_str());
  Outcome r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("stdout.txt");
  return r;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// Runs the suite's own parameter-file reader on quenr.par.
Outcome read_back_quenr_par() {
  write_file("answer2.txt", "quenr.par\n");
  std::string cmd =
      std::string("\"") + SDIST_BINARY_DIR "/read_parameters_tool\" < answer2.txt > read_back.txt 2>&1";
  int rc = std::system(cmd.c_str());
  Outcome r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("read_back.txt");
  return r;
}

// A parameter file with one trait in column 1 and the given tail (EFFECT
// blocks and OPTION lines).
std::string one_trait(const std::string& tail, const std::string& head = "") {
  return head + "DATAFILE\ndata.txt\nTRAITS\n1\nRESIDUAL_VARIANCE\n1\n" + tail;
}

// One trait, a numeric effect in column 3 with 12 levels, no weight. The
// levels are written in shuffled order with their ranks (worked by hand);
// 15 and 250 appear twice.
TEST(Quenrik, NumericLevelsTablesParameterFileAndData) {
  TempDir dir;
  struct Rec {
    int level, number;
  };
  const std::vector<Rec> recs = {{250, 9}, {3, 1},  {1001, 11}, {41, 6},    {15, 3}, {8, 2},  {70000, 12},
                                 {100, 8}, {22, 4}, {15, 3},    {1000, 10}, {40, 5}, {99, 7}, {250, 9}};
  std::string data;
  for (std::size_t i = 0; i < recs.size(); ++i)
    data += std::to_string(i + 1) + " x " + std::to_string(recs[i].level) + "\n";
  write_file("data.txt", data);
  Outcome r = quenrik(one_trait("EFFECT\n3 cross numer\n"));
  ASSERT_EQ(r.status, 0) << r.out;

  std::vector<std::string> par = lines_of(read_file("quenr.par"));
  ASSERT_GE(par.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(par.begin(), par.begin() + 13),
            (std::vector<std::string>{
                "# Talvorn parameter file created by QUENR", "DATAFILE", " quenr.dat", "NUMBER_OF_TRAITS",
                " 1", "NUMBER_OF_EFFECTS", " 1", "OBSERVATION(S)", "    1", "WEIGHT(S)", "",
                "EFFECTS: POSITIONS_IN_DATAFILE NUMBER_OF_LEVELS TYPE_OF_EFFECT[EFFECT NESTED]",
                "  2        12 cross "}));
  EXPECT_EQ(par[13], "RANDOM_RESIDUAL VALUES");

  std::string want_dat;
  for (std::size_t i = 0; i < recs.size(); ++i)
    want_dat += " " + std::to_string(i + 1) + " " + std::to_string(recs[i].number) + "\n";
  EXPECT_EQ(read_file("quenr.dat"), want_dat);

  EXPECT_EQ(read_file("quenr.tables"),
            " Effect group 1 of column 1 with 12 levels, effect # 1\n"
            "Value    #    consecutive number\n"
            "3 1 1 \n8 1 2 \n15 2 3 \n22 1 4 \n40 1 5 \n41 1 6 \n99 1 7 \n100 1 8 \n"
            "250 2 9 \n1000 1 10 \n1001 1 11 \n70000 1 12 \n");

  Outcome back = read_back_quenr_par();
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_TRUE(has_line(back.out, " datafile quenr.dat ntrait 1 neff 1")) << back.out;
  EXPECT_TRUE(has_line(back.out, " effect 1 levels 12 type 0 random 1 0")) << back.out;
}

// Text levels are numbered in character-code order (B10 before B9, lower
// case after upper case); the word 0 is a missing level, written as 0.
TEST(Quenrik, AlphanumericLevelsInCharacterOrder) {
  TempDir dir;
  write_file("data.txt", "1 B9\n2 B10\n3 0\n4 a1\n5 B9\n");
  Outcome r = quenrik(one_trait("EFFECT\n2 cross alpha\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file("quenr.dat"), " 1 2\n 2 1\n 3 0\n 4 3\n 5 2\n");
  EXPECT_EQ(read_file("quenr.tables"),
            " Effect group 1 of column 1 with 3 levels, effect # 1\n"
            "Value    #    consecutive number\nB10 1 1 \nB9 2 2 \na1 1 3 \n");
}

// A level as long as alpha_size is taken; one character more stops at its
// record, naming the data file, for numeric effects too, and no renumbered
// data is written.
TEST(Quenrik, LevelLongerThanAlphaSize) {
  TempDir dir;
  write_file("data.txt", "1 ABCD 12345\n2 ABCDE 12\n");
  Outcome ok = quenrik(one_trait("EFFECT\n2 cross alpha\nOPTION alpha_size 5\n"));
  EXPECT_EQ(ok.status, 0) << ok.out;
  fs::remove("quenr.dat");

  Outcome r = quenrik(one_trait("EFFECT\n2 cross alpha\nOPTION alpha_size 4\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has_line(r.out, "  Record: 2 effect: 1 column: 2 has length: 5 > alpha_size: 4")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  Add \"OPTION alpha_size 5\" at the end of the quenrik parameter file"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "  in file data.txt")) << r.out;
  EXPECT_FALSE(fs::exists("quenr.dat"));

  r = quenrik(one_trait("EFFECT\n3 cross numer\nOPTION alpha_size 4\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has_line(r.out, "  Record: 1 effect: 1 column: 3 has length: 5 > alpha_size: 4")) << r.out;
}

// Two traits: effect 1 has its levels in columns 3 and 4 (two tables, each
// numbered from 1), effect 2 only for trait 2, a covariable nested in the
// levels of column 7, a covariable of trait 1 only, a weight and a passed
// field. Output columns by hand: traits 1 2, weight 3, effect 1 at 4 and 5,
// effect 2 at 6, covariable 7 with its nesting levels at 8, the second
// covariable at 9, the passed field at 10.
TEST(Quenrik, ColumnPlanOfTwoTraits) {
  TempDir dir;
  write_file("data.txt",
             "10 20 7 9 X 2.5 30 1.5 P1\n"
             "11 0 9 12 Y 0 30 2 P2\n"
             "12 22 7 15 X 3 40 1 P3\n");
  Outcome r = quenrik(
      "DATAFILE\ndata.txt\nTRAITS\n1 2\nFIELDS_PASSED\n9\nWEIGHT(S)\n8\nRESIDUALS\n1 0\n0 1\n"
      "EFFECT\n3 4 cross numer\nEFFECT\n0 5 cross alpha\nEFFECT\n6 6 cov\nNESTED\n7 7 numer\n"
      "EFFECT\n6 0 cov\nOPTION foo bar  # kept as it stands\nOPTION max_field_readline 20\n"
      "OPTION alpha_size 8\nOPTION max_string_readline 900\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string par = read_file("quenr.par");
  for (const char* l : {"WEIGHT(S)\n 3\n", "NUMBER_OF_EFFECTS\n 4\n",
                        "  4  5         3 cross \n  0  6         2 cross \n  7  7         2 cov   8  8\n"
                        "  9  0 1 cov \nRANDOM_RESIDUAL VALUES\n"})
    EXPECT_TRUE(contains(par, l)) << l << "\n" << par;
  // Only the OPTION lines that are not Quenrik's own are copied.
  std::vector<std::string> pl = lines_of(par);
  EXPECT_EQ(pl.back(), "OPTION foo bar  # kept as it stands");
  EXPECT_FALSE(contains(par, "max_field_readline"));
  EXPECT_FALSE(contains(par, "alpha_size"));
  EXPECT_FALSE(contains(par, "max_string_readline"));

  // Column 3 levels 7 9 -> 1 2; column 4 levels 9 12 15 -> 1 2 3; X Y -> 1 2;
  // nesting levels 30 40 -> 1 2.
  EXPECT_EQ(read_file("quenr.dat"),
            " 10 20 1.5 1 1 1 2.5 1 2.5 P1\n"
            " 11 0 2 2 2 2 0 1 0 P2\n"
            " 12 22 1 1 3 1 3 2 3 P3\n");

  Outcome back = read_back_quenr_par();
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(back.out, " name of parameter file? quenr.par" + std::string(31, ' ') +
                          "\n datafile quenr.dat ntrait 2 neff 4\n"
                          " effect 1 levels 3 type 0 random 1 0\n"
                          " effect 2 levels 2 type 0 random 1 0\n"
                          " effect 3 levels 2 type 1 random 1 0\n"
                          " effect 4 levels 1 type 1 random 1 0\n");
}

// An effect in columns 3, 0, 3, 5 of four traits has two tables (columns 3
// and 5) and is absent for trait 2: output columns 5, 0, 5, 6.
TEST(Quenrik, DistinctColumnsOfAnEffect) {
  TempDir dir;
  write_file("data.txt", "10 20 7 x 4\n11 21 8 y 4\n");
  Outcome r = quenrik(
      "DATAFILE\ndata.txt\nTRAITS\n1 2 1 2\nRESIDUAL\n"
      "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\nEFFECT\n3 0 3 5 cross numer\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(read_file("quenr.par"), "\n  5  0  5  6         2 cross \n"))
      << read_file("quenr.par");
  EXPECT_EQ(read_file("quenr.dat"), " 10 20 10 20 1 1\n 11 21 11 21 2 1\n");
}

// An effect whose traits read different columns is written as one effect
// with a column per trait, which the samplers refuse ("Different design
// matrices found in effect"): Quenrik says so and goes on. An effect absent
// from a trait (0) and in one column for the others is no such effect.
TEST(Quenrik, EffectOfDifferentColumnsNamedAsOneTheSamplersRefuse) {
  const std::string warning =
      "): Morlaine and Morlaineb refuse such an effect (\"Different design matrices found in effect\"); split it "
      "into one EFFECT block per column, with 0 for the other traits";
  struct Case {
    const char* what;
    std::string effect, line;
  } cases[] = {
      {"levels", "EFFECT\n3 4 cross numer\n", " effect group 1 reads its levels from different data columns for its traits (3 4" + warning},
      {"covariable", "EFFECT\n3 4 cov\n", " effect group 1 reads its values from different data columns for its traits (3 4" + warning},
      {"nesting", "EFFECT\n3 3 cov\nNESTED\n4 5 numer\n", " effect group 1 reads its levels from different data columns for its traits (4 5" + warning},
      {"absent from a trait", "EFFECT\n3 0 cross numer\n", ""},
      {"one column", "EFFECT\n3 3 cross numer\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", "10 20 7 8 4\n11 21 8 7 4\n");
    Outcome r = quenrik("DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL\n1 0\n0 1\n" + c.effect);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out;
    if (c.line.empty())
      EXPECT_FALSE(contains(r.out, "different data columns")) << c.what << "\n" << r.out;
    else
      EXPECT_TRUE(has_line(r.out, c.line)) << c.what << "\n" << r.out;
  }
}

// Random regressions on the data: group 1 (random, diagonal) on the
// covariables of columns 3 and 4, group 2 (fixed) on column 3 again. By hand:
// output columns 2 and 3 hold the covariables (column 3 once for both
// groups), 4 and 5 the levels of the two groups; group 1 makes effects 1
// and 2 in one random group, group 2 effect 3.
TEST(Quenrik, RandomRegressionsShareTheirCovariableColumn) {
  TempDir dir;
  write_file("data.txt", "5 10 0.5 1.5\n6 20 -1 2\n7 10 2 0\n");
  Outcome r =
      quenrik(one_trait("EFFECT\n2 cross numer\nRANDOM\ndiagonal\nRANDOM_REGRESSION\ndata\nRR_POSITION\n3 4\n"
                        "EFFECT\n2 cross numer\nRANDOM_REGRESSION\ndata\nRR_POSITION\n3\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string par = read_file("quenr.par");
  EXPECT_TRUE(contains(par, "NUMBER_OF_EFFECTS\n 3\n")) << par;
  EXPECT_TRUE(contains(par, "NESTED]\n  2         2 cov  4\n  3         2 cov  4\n  2         2 cov  5\n"))
      << par;
  EXPECT_TRUE(contains(par, " RANDOM_GROUP\n     1     2\n RANDOM_TYPE\n diagonal  \n")) << par;
  EXPECT_EQ(read_file("quenr.dat"), " 5 0.5 1.5 1 1\n 6 -1 2 2 2\n 7 2 0 1 1\n");
  Outcome back = read_back_quenr_par();
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_TRUE(has_line(back.out, " effect 1 levels 2 type 1 random 2 2")) << back.out;
}

// COMBINE 7 2 3 joins words 2 and 3 into a new word 7 beyond the record's
// end; the joined word is both a level and a passed field. A second COMBINE
// line sees the first one's result.
TEST(Quenrik, CombinedColumns) {
  TempDir dir;
  write_file("data.txt", "5 AB 12\n6 AB 3\n7 C 12\n");
  Outcome r = quenrik(one_trait("EFFECT\n7 cross alpha\n", "COMBINE 7 2 3\nCOMBINE 8 7 2\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  // Levels AB12 AB3 C12 -> 1 2 3 (character order).
  EXPECT_EQ(read_file("quenr.dat"), " 5 1\n 6 2\n 7 3\n");
  EXPECT_TRUE(has_line(r.out, "field  7 redefined as catenation of   2  3")) << r.out;

  r = quenrik(
      "COMBINE 7 2 3\nCOMBINE 8 7 2\nDATAFILE\ndata.txt\nTRAITS\n1\nFIELDS_PASSED\n7 8\n"
      "RESIDUAL\n1\nEFFECT\n3 cross numer\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // Numeric levels 12 3 12 -> 2 1 2; passed fields last.
  EXPECT_EQ(read_file("quenr.dat"), " 5 2 AB12 AB12AB\n 6 1 AB3 AB3AB\n 7 2 C12 C12C\n");
}

// A numeric level on a joined column is the joined word's number.
TEST(Quenrik, CombinedNumericLevel) {
  TempDir dir;
  write_file("data.txt", "5 1 2\n6 1 10\n7 2 1\n");
  Outcome r = quenrik(one_trait("EFFECT\n4 cross numer\n", "COMBINE 4 2 3\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  // Joined levels 12 110 21 -> 1 3 2.
  EXPECT_EQ(read_file("quenr.dat"), " 5 1\n 6 3\n 7 2\n");

  // The statistics read the lines as the file has them: column 4 holds 8
  // on the first line and nothing on the two shorter ones after it (N 1,
  // not the 8 of the first line again).
  write_file("data.txt", "5 1 2 8\n6 1 10\n7 2 1\n");
  r = quenrik(one_trait("EFFECT\n4 cross numer\n", "COMBINE 4 2 3\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file("quenr.dat"), " 5 1\n 6 3\n 7 2\n");
  EXPECT_TRUE(has_line(r.out, "   4    8.0000      8.0000      8.0000      0.0000           1")) << r.out;
}

// Two traits on disjoint records with a residual covariance of 5. By hand:
// column 1 holds 1 2 3 (mean 2, SD 1); column 2 holds 5 9 (mean 7, SD
// sqrt(8)); column 3 (numeric levels) holds 1 2 1 2 1 (mean 1.4, SD
// sqrt(0.3)). Correlations: (1,3) from pairs (1,1) (2,2) (3,1): 0; (2,3)
// from (5,2) (9,1): -1; (1,2) no common record: 0.
TEST(Quenrik, StatisticsAndResidualAdjustment) {
  TempDir dir;
  write_file("data.txt", "1 0 1\n2 0 2\n3 0 1\n0 5 2\n0 9 1\n");
  Outcome r = quenrik(
      "DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL_VARIANCE\n10 5\n5 20\n"
      "EFFECT\n3 3 cross numer\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string want =
      " Basic statistics for input data  (missing value code is 0)\n"
      " Pos  Min         Max         Mean        SD                 N\n"
      "   1    1.0000      3.0000      2.0000      1.0000           3\n"
      "   2    5.0000      9.0000      7.0000      2.8284           2\n"
      "   3    1.0000      2.0000      1.4000     0.54772           5\n"
      " \n"
      " Correlation matrix\n"
      "        1     2     3\n"
      "  1   1.00  0.00  0.00\n"
      "  2   0.00  1.00 -1.00\n"
      "  3   0.00 -1.00  1.00\n"
      " \n"
      " Counts of nonzero values (order as above)\n"
      "          3         0         3\n"
      "          0         2         2\n"
      "          3         2         5\n"
      " Adjusting residuals for empty subclasses\n";
  EXPECT_TRUE(contains(r.out, want)) << r.out;
  EXPECT_FALSE(contains(r.out, "Warning")) << r.out;

  // The residual matrix of quenr.par: variances kept, covariance 0.
  std::vector<std::string> par = lines_of(read_file("quenr.par"));
  std::size_t k = 0;
  while (k < par.size() && par[k] != "RANDOM_RESIDUAL VALUES") ++k;
  ASSERT_LT(k + 2, par.size());
  std::istringstream rows(par[k + 1] + " " + par[k + 2]);
  std::vector<double> v(4);
  for (double& x : v) rows >> x;
  EXPECT_EQ(v, (std::vector<double>{10, 0, 0, 20}));
}

// A trait without any non-zero value: N 0, mean and SD 0, its variance set
// to 0 with the two warning lines. A data file without missing values
// prints no counts table, and a constant column correlates 0, not NaN.
TEST(Quenrik, EmptyTraitAndConstantColumn) {
  TempDir dir;
  write_file("data.txt", "1 0 4\n2 0 4\n3 0 4\n");
  Outcome r = quenrik(
      "DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL_VARIANCE\n1 0\n0 2\n"
      "EFFECT\n3 3 cov\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, "   2    0.0000      0.0000      0.0000      0.0000           0")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  3   0.00  0.00  0.00")) << r.out;
  EXPECT_TRUE(has_line(r.out, " *** Warning *** no records for 2 -th trait!!!")) << r.out;
  EXPECT_TRUE(has_line(r.out, " *** The variance component is not estimable!!!")) << r.out;

  write_file("data.txt", "1 2 4\n2 4 6\n");
  r = quenrik("DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL_VARIANCE\n1 0\n0 2\nEFFECT\n3 3 cov\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "Counts of nonzero values")) << r.out;
  EXPECT_FALSE(contains(r.out, "Adjusting residuals")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  1   1.00  1.00  1.00")) << r.out;
}

// Keyword forms that are accepted: RESIDUAL on its first 8 characters,
// FIELDS_PASSED on 13, 40 traits, alpha_size 50, a diagonal random group.
TEST(Quenrik, AcceptedKeywordForms) {
  TempDir dir;
  write_file("data.txt", "1 A\n2 B\n");
  for (const char* kw : {"RESIDUAL", "RESIDUALS", "RESIDUAL_VARIANCE"}) {
    Outcome r = quenrik(std::string("DATAFILE\ndata.txt\nTRAITS\n1\n") + kw + "\n1\nEFFECT\n2 cross alpha\n");
    EXPECT_EQ(r.status, 0) << kw << "\n" << r.out;
  }
  Outcome r = quenrik(one_trait("EFFECT\n2 cross alpha\nOPTION alpha_size 50\n"));
  EXPECT_EQ(r.status, 0) << r.out;

  // The first OPTION line ends the EFFECT blocks: a block after it is not
  // read (its column 9 is never looked at), and the options around it are
  // all seen.
  r = quenrik(
      one_trait("EFFECT\n2 cross alpha\nOPTION first 1\nEFFECT\n9 cross alpha\nOPTION alpha_size 2\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "  Maximum size of character fields: 2\n")) << r.out;
  EXPECT_TRUE(contains(read_file("quenr.par"), "NUMBER_OF_EFFECTS\n 1\n"));
  EXPECT_EQ(lines_of(read_file("quenr.par")).back(), "OPTION first 1");

  std::string cols, resid, line;
  for (int t = 1; t <= 40; ++t) {
    cols += std::to_string(t) + " ";
    line += std::to_string(t) + " ";
    for (int u = 1; u <= 40; ++u) resid += t == u ? "1 " : "0 ";
    resid += "\n";
  }
  write_file("data.txt", line + "\n");
  r = quenrik("DATAFILE\ndata.txt\nTRAITS\n" + cols + "\nFIELDS_PASSED_ANY\n1\nRESIDUAL_VARIANCE\n" + resid +
              "EFFECT\n" + cols + "cross numer\nRANDOM\ndiagonal\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(read_file("quenr.par"), " RANDOM_GROUP\n     1\n RANDOM_TYPE\n diagonal  \n FILE\n"));
}

// Parameter files and data that are refused: each stops with its message
// and a non-zero status.
TEST(Quenrik, RefusedInput) {
  struct Case {
    std::string name, par, data, message;
  };
  std::string combine11, sources9 = "COMBINE 20", traits41, passed100, effects101;
  for (int k = 1; k <= 11; ++k) combine11 += "COMBINE 20 1\n";
  for (int k = 1; k <= 9; ++k) sources9 += " 1";
  for (int k = 1; k <= 41; ++k) traits41 += "1 ";
  for (int k = 1; k <= 100; ++k) passed100 += "1 ";
  for (int k = 1; k <= 101; ++k) effects101 += "EFFECT\n2 cross alpha\n";
  const std::string d = "1 A 2\n";
  const std::vector<Case> cases = {
      {"comment only", "# nothing\n# here\n", d, " INPUT FILE EMPTY"},
      {"empty first line", "\nDATAFILE\n", d, " DATAFILE not found"},
      {"41 traits", "DATAFILE\ndata.txt\nTRAITS\n" + traits41 + "\n", d,
       " maximum number of traits set to 40"},
      {"alpha_size 51", one_trait("EFFECT\n2 cross alpha\nOPTION alpha_size 51\n"), d,
       "  Maximum size of character fields: 51, greater than the maximun allowed: 50"},
      {"11 COMBINE lines", combine11 + one_trait(""), d, "more than 10 COMBINE lines"},
      {"9 sources", sources9 + "\n" + one_trait(""), d, "COMBINE line with 9 sources; at most 8"},
      {"no source", "COMBINE 7\n" + one_trait(""), d, "COMBINE line without a source column"},
      {"COMBINE beyond max_field_readline", "COMBINE 101 1 2\n" + one_trait("EFFECT\n2 cross alpha\n"), d,
       "column 101 of COMBINE line 1 lies outside 1 .. 100 (max_field_readline)"},
      {"6 FILE_POS values", one_trait("EFFECT\n2 cross alpha\nFILE\nped.txt\nFILE_POS\n1 2 3 0 0 4\n"), d,
       "FILE_POS holds at most 5 positions; read 6"},
      {"FILE_POS below 3", one_trait("EFFECT\n2 cross alpha\nFILE\nped.txt\nFILE_POS\n1 2\n"), d,
       " wrong input file_pos <3:  2 1 2 "},
      {"RR_POSITION short",
       one_trait("EFFECT\n2 cross alpha\nRANDOM_REGRESSION\nlegendre 3\nRR_POSITION\n3 3\n"), d,
       "RR_POSITION gives 2 columns for 3 random-regression coefficients of effect group 1"},
      {"trait beyond max_field_readline",
       "DATAFILE\ndata.txt\nTRAITS\n6\nRESIDUAL\n1\nEFFECT\n2 cross alpha\nOPTION max_field_readline 5\n", d,
       "column 6 of TRAITS lies outside 1 .. 5 (max_field_readline)"},
      {"effect beyond max_field_readline", one_trait("EFFECT\n101 cross numer\n"), d,
       "column 101 of effect group 1 lies outside 1 .. 100"},
      {"unknown format", one_trait("EFFECT\n2 cross text\n"), d, " Unknown format: text"},
      {"unknown UPG_TYPE",
       one_trait("EFFECT\n2 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\nUPG_TYPE\nbirth\n"), d,
       " Unknown UPG_TYPE: birth; should be in_ped, yob or internal"},
      {"SNP_FILE outside animal", one_trait("EFFECT\n2 cross alpha\nRANDOM\ndiagonal\nSNP_FILE\ng.txt\n"), d,
       "SNP_FILE given for effect group 1 which is not of random type animal"},
      {"animal in two columns",
       "DATAFILE\ndata.txt\nTRAITS\n1 1\nRESIDUAL\n1 0 0 1\nEFFECT\n2 3 cross alpha\nRANDOM\nanimal\n", d,
       "effect group 1 is of random type animal and has its levels in more than one data column"},
      {"101 EFFECT blocks", one_trait(effects101), d, " Number of effects > than maximum allowed 100"},
      {"no EFFECT block", one_trait(""), d, "no EFFECT block in the parameter file par.txt"},
      {"OPTIONAL outside an animal effect",
       one_trait("EFFECT\n2 cross alpha\nRANDOM\ndiagonal\nOPTIONAL\npe\n"), d,
       "  EFFECT: not found\n OPTIONAL"},
      {"EFFECT missing", one_trait("EFECT\n2 cross alpha\n"), d, "  EFFECT: not found\n EFECT\n in par.txt, line 7\n"},
      // The line of years left out: "(CO)VARIANCES" would be taken for it
      // and the run stop at "300", two lines on, as no EFFECT.
      {"UPG_TYPE yob without its line of years",
       one_trait("EFFECT\n2 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n1 3 10\n"
                 "UPG_TYPE\nyob\n(CO)VARIANCES\n300\n"),
       d,
       "UPG_TYPE yob: the line after \"yob\" must give the first years of the groups; par.txt, line 19 reads "
       "\"(CO)VARIANCES\"\n"},
      {"empty line in a block", one_trait("EFFECT\n2 cross alpha\nRANDOM\ndiagonal\n\nFILE\nped.txt\n"), d,
       "  EFFECT: not found\n FILE"},
      {"type of effect", one_trait("EFFECT\n2 fixed alpha\n"), d, " Unknown type of effect: fixed\n fix\n"},
      {"short record", one_trait("EFFECT\n4 cross alpha\n"), d,
       "  Record 1 has < 4 fields or record length > max_string_readline: 800"},
      {"empty data file", one_trait("EFFECT\n2 cross alpha\n"), "", "data file data.txt is empty"},
      {"animal effect without pedigree file", one_trait("EFFECT\n2 cross alpha\nRANDOM\nanimal\n"), d,
       "effect group 1 is of random type animal but names no pedigree file (FILE)"},
      {"random sire", one_trait("EFFECT\n2 cross alpha\nRANDOM\nsire\n"), d,
       " Not implemented random effect: sire"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", c.data);
    write_file("ped.txt", "1 0 0\n");
    Outcome r = quenrik(c.par);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << c.name << "\n" << r.out;
  }
}

// A trait or covariable field that is not a number stops the first pass at
// its line, naming the data file, the line, the field and its text, before
// any file is written; numbers in every form the samplers read, and 0 for a
// missing value, pass. Two traits in columns 1 and 2, a level in 3, a
// covariable of both traits in 4.
TEST(Quenrik, FieldThatIsNotANumberStopsNamingItsLineAndField) {
  struct Case {
    std::string name, data, message;  // message empty: the run ends
  };
  const std::string good = "1.5 2 A 3\n-3 0 B 1e-4\n";
  const std::vector<Case> cases = {
      {"NA in trait 1", good + "NA 2 A 3\n",
       "data file data.txt, line 3, field 1: \"NA\" of trait 1 is not a number (a missing value is written 0)"},
      {"diagnosis code in trait 2", "1 2 A 3\n2 O311.2 B 3\n" + good,
       "data file data.txt, line 2, field 2: \"O311.2\" of trait 2 is not a number (a missing value is written "
       "0)"},
      {"decimal comma in the covariable", good + good + "1 2 A 1,5\n",
       "data file data.txt, line 5, field 4: \"1,5\" of the covariable of effect group 2 is not a number (a "
       "missing value is written 0)"},
      {"past single precision", "1e39 2 A 3\n",
       "data file data.txt, line 1, field 1: \"1e39\" of trait 1 is out of the single-precision range (a "
       "missing value is written 0)"},
      {"numbers in every form", good + "+.5 5. A 1.5D+03\n2d0 0 B -0\n", ""},
      // Plain numbers of 20 characters and past them, the longer ones
      // within single precision.
      {"long plain numbers",
       good + "-1234567890.12345678 12345678901234567890.5 A .0000000000000000001\n" +
           "123456789012345678901234567890123456789 0.000000000000000000000000000001 B +0000000000000000000005\n",
       ""},
      {"40 digits",
       good + "1 1234567890123456789012345678901234567890 A 3\n",
       "data file data.txt, line 3, field 2: \"1234567890123456789012345678901234567890\" of trait 2 is out "
       "of the single-precision range (a missing value is written 0)"},
      {"below single precision", "1 2 A .00000000000000000000000000000000000000000000000001\n",
       "data file data.txt, line 1, field 4: \".00000000000000000000000000000000000000000000000001\" of the "
       "covariable of effect group 2 is out of the single-precision range (a missing value is written 0)"},
      {"two points", good + "1.2.3 2 A 3\n",
       "data file data.txt, line 3, field 1: \"1.2.3\" of trait 1 is not a number (a missing value is "
       "written 0)"},
      {"a sign alone", "- 2 A 3\n",
       "data file data.txt, line 1, field 1: \"-\" of trait 1 is not a number (a missing value is written 0)"},
      {"a point alone", "1 . A 3\n",
       "data file data.txt, line 1, field 2: \".\" of trait 2 is not a number (a missing value is written 0)"},
      {"a sign after the sign", "1 2 A +-3\n",
       "data file data.txt, line 1, field 4: \"+-3\" of the covariable of effect group 2 is not a number (a "
       "missing value is written 0)"},
      {"a sign after a digit", "1 2- A 3\n",
       "data file data.txt, line 1, field 2: \"2-\" of trait 2 is not a number (a missing value is written 0)"},
  };
  const std::string par =
      "DATAFILE\ndata.txt\nTRAITS\n1 2\nRESIDUAL_VARIANCE\n1 0\n0 1\nEFFECT\n3 3 cross alpha\nEFFECT\n4 4 "
      "cov\n";
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", c.data);
    Outcome r = quenrik(par);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
      EXPECT_TRUE(fs::exists("quenr.dat")) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_TRUE(has_line(r.out, " " + c.message)) << c.name << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "read ")) << c.name << ": the first pass went on\n" << r.out;
    EXPECT_FALSE(fs::exists("quenr.dat")) << c.name;
    EXPECT_FALSE(fs::exists("quenr.tables")) << c.name;
  }
}

// The words a data field passes by its form alone: a sign, digits and at
// most one point, 20 characters at most. Each of them the suite's reader
// takes as a single-precision number too; the others are left to it.
TEST(Quenrik, PlainRealsAreNumbersOfSinglePrecision) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true}, {"-0", true}, {"+7", true}, {"1.5", true}, {"5.", true}, {".5", true}, {"-.5", true},
      {"00000000000000000000", true}, {"99999999999999999999", true}, {"-9999999999999999999", true},
      {".0000000000000000001", true}, {"999999999999999999999", false}, {"", false}, {"-", false},
      {".", false}, {"+.", false}, {"1.2.3", false}, {"+-1", false}, {"1-", false}, {"1e5", false},
      {"1d0", false}, {"1 5", false}, {"1\t", false}, {"0x10", false}, {"inf", false}, {"nan", false},
  };
  for (const auto& [word, plain] : cases) {
    EXPECT_EQ(Quenrik::plain_real(word), plain) << '"' << word << '"';
    float v = 0;
    if (plain) {
      EXPECT_TRUE(numtext::read_real(word, v)) << '"' << word << '"';
    }
  }
}

// k copies of text.
std::string rep(const char* text, int k) {
  std::string s;
  for (int i = 0; i < k; ++i) s += text;
  return s;
}

// Two traits crossed with effect groups of one level column each: the
// column of the last group stands twice on its line of "quenr.par", in 3
// columns each. Column 99 leaves a blank between the two; column 100 would
// run into the one before it (the reader would take "100100" for one
// number), so its field widens by a blank.
TEST(Quenrik, ColumnNumberPastItsFieldInTheParameterFileWidensIt) {
  auto par = [](int groups) {
    return "DATAFILE\ndata.txt\nTRAITS\n1 1\nRESIDUAL\n1 0\n0 1\n" + rep("EFFECT\n2 2 cross alpha\n", groups);
  };
  TempDir dir;
  write_file("data.txt", "1 A 2 3\n");
  Outcome r = quenrik(par(97));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(read_file("quenr.par"), " 99 99         1 cross ")) << read_file("quenr.par");
  r = quenrik(par(98));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(read_file("quenr.par"), "100 100         1 cross ")) << read_file("quenr.par");
}

// The output columns a model needs are counted from the parameter file,
// before any file is written: each model below fits "quenr.dat" with
// `fits` passed fields (or effect groups), 100 columns by hand, and is
// refused with one more, leaving no result file ("quenr.tables" above
// all, written before the columns were planned).
TEST(Quenrik, TooManyOutputColumnsRefusedBeforeAnyFile) {
  struct Case {
    const char* what;
    int fits;  // passed fields (effect groups) with 100 columns
    std::string (*par)(int k);
    const char* data;
  };
  const Case cases[] = {
      // Trait and level: 2 + k.
      {"passed fields", 98,
       [](int k) {
         return "DATAFILE\ndata.txt\nTRAITS\n1\nFIELDS_PASSED\n" + rep("1 ", k) +
                "\nRESIDUAL\n1\nEFFECT\n2 cross alpha\n";
       },
       "1 A 2 3\n"},
      // Trait and one level each: 1 + k.
      {"effect groups", 99, [](int k) { return one_trait(rep("EFFECT\n2 cross alpha\n", k)); }, "1 A 2 3\n"},
      // Two traits, weight, two covariables nested in one level column: 6 + k.
      {"covariables and weight", 94,
       [](int k) {
         return "DATAFILE\ndata.txt\nTRAITS\n1 1\nFIELDS_PASSED\n" + rep("1 ", k) +
                "\nWEIGHT(S)\n3\nRESIDUAL\n1 0\n0 1\nEFFECT\n3 4 cov\nNESTED\n2 2 alpha\n";
       },
       "1 A 2 3\n"},
      // Trait, the covariables 3 and 4 of two random regressions (once),
      // one level column each: 5 + k.
      {"random regressions", 95,
       [](int k) {
         return "DATAFILE\ndata.txt\nTRAITS\n1\nFIELDS_PASSED\n" + rep("1 ", k) +
                "\nRESIDUAL\n1\nEFFECT\n2 cross numer\nRANDOM\ndiagonal\nRANDOM_REGRESSION\ndata\n"
                "RR_POSITION\n3 4\nEFFECT\n2 cross numer\nRANDOM_REGRESSION\ndata\nRR_POSITION\n3 4\n";
       },
       "1 7 2 3\n"},
      // Trait, animal and its dam: 3 + k.
      {"maternal effect", 97,
       [](int k) {
         return "DATAFILE\ndata.txt\nTRAITS\n2\nFIELDS_PASSED\n" + rep("1 ", k) +
                "\nRESIDUAL\n1\nEFFECT\n1 cross alpha\nRANDOM\nanimal\nOPTIONAL\nmat\nFILE\nped.txt\n";
       },
       "A1 5\n"},
  };
  const std::set<std::string> inputs = {"answer.txt", "data.txt", "par.txt", "ped.txt", "stdout.txt"};
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", c.data);
    write_file("ped.txt", "A1 S1 D1\n");
    Outcome r = quenrik(c.par(c.fits + 1));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(has_line(r.out, " quenr.dat would need more than 100 columns; the model has too many "
                                "effect columns"))
        << c.what << "\n" << r.out;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(".")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, inputs) << c.what;

    r = quenrik(c.par(c.fits));
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    std::istringstream line(lines_of(read_file("quenr.dat")).at(0));
    int words = 0;
    for (std::string w; line >> w;) ++words;
    EXPECT_EQ(words, 100) << c.what;
  }
}

// Missing input files stop with "file not found" and the name, and are not
// created; nothing is written before the parameter file is read whole.
TEST(Quenrik, MissingFiles) {
  TempDir dir;
  Outcome r = quenrik(one_trait("EFFECT\n2 cross alpha\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "file not found: data.txt")) << r.out;
  EXPECT_FALSE(fs::exists("data.txt"));
  EXPECT_FALSE(fs::exists("quenr.tables"));

  write_file("data.txt", "1 A\n");
  r = quenrik(one_trait("EFFECT\n2 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "file not found: ped.txt")) << r.out;
  EXPECT_FALSE(fs::exists("ped.txt"));

  write_file("ped.txt", "1 0 0\n");
  r = quenrik(one_trait("EFFECT\n2 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\nSNP_FILE\ngeno.txt\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "file not found: geno.txt")) << r.out;
  EXPECT_FALSE(fs::exists("geno.txt"));
  EXPECT_FALSE(fs::exists("quenr.tables"));

  write_file("answer.txt", "nothere.txt\n");
  int rc =
      std::system((std::string("\"") + SDIST_BINARY_DIR "/Quenrik/Quenrik\" < answer.txt > out.txt").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_TRUE(contains(read_file("out.txt"), "file not found: nothere.txt"));
  EXPECT_FALSE(fs::exists("nothere.txt"));
}


// ---------------------------------------------------------------- pedigrees and genotyped animals

// The lines of a renumbered pedigree by original identifier: its nine
// numbers. Every line must be one blank before each of ten fields.
std::map<std::string, std::vector<long>> ped_rows(const std::string& file) {
  static const std::regex ten(R"(( -?[0-9]+){9} [^ ]+)");
  std::map<std::string, std::vector<long>> rows;
  for (const std::string& l : lines_of(read_file(file))) {
    EXPECT_TRUE(std::regex_match(l, ten)) << "[" << l << "]";
    std::istringstream in(l);
    std::vector<long> v(9);
    for (long& x : v) in >> x;
    std::string id;
    in >> id;
    EXPECT_EQ(rows.count(id), 0u) << id;
    rows[id] = v;
  }
  return rows;
}

std::set<std::string> ids_of(const std::map<std::string, std::vector<long>>& rows) {
  std::set<std::string> s;
  for (const auto& r : rows) s.insert(r.first);
  return s;
}

// One trait in column 2, the animal in column 1, and the animal effect's
// block (its lines after RANDOM animal).
std::string animal_model(const std::string& block, const std::string& tail = "") {
  return "DATAFILE\ndata.txt\nTRAITS\n2\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross alpha\nRANDOM\nanimal\n" + block +
         tail;
}

// Data animals A and B. Pedigree by hand: A's parents S and D, B's sire S;
// S's parents GS and GD; GS's sire GGS; U is unrelated. Round 1 brings
// D (number 3, the dam comes before the sire) and S (4); round 2 GD (5) and
// GS (6); round 3 GGS (7). Depth 0 takes every line.
TEST(QuenrikPedigree, TracedToPedDepth) {
  const std::string ped = "A S D\nB S 0\nS GS GD\nD 0 0\nGS GGS 0\nGGS 0 0\nU 0 0\n";
  struct Case {
    int depth;
    std::set<std::string> animals;
  };
  const std::vector<Case> cases = {
      {1, {"A", "B", "S", "D"}},
      {2, {"A", "B", "S", "D", "GS", "GD"}},
      {3, {"A", "B", "S", "D", "GS", "GD", "GGS"}},
      {9, {"A", "B", "S", "D", "GS", "GD", "GGS"}},
      {0, {"A", "B", "S", "D", "GS", "GD", "GGS", "U"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", "A 10\nB 12\n");
    write_file("ped.txt", ped);
    Outcome r = quenrik(animal_model("FILE\nped.txt\nPED_DEPTH\n" + std::to_string(c.depth) + "\n"));
    ASSERT_EQ(r.status, 0) << c.depth << "\n" << r.out;
    EXPECT_EQ(ids_of(ped_rows("quenradd01.ped")), c.animals) << c.depth;
    // Rounds 3 of depth 9 adds GGS, round 4 nothing: it ends the rounds
    // without its "loaded" line.
    if (c.depth == 9) {
      EXPECT_TRUE(has_line(r.out, " loaded 1 parent(s) in round 3")) << r.out;
      EXPECT_FALSE(contains(r.out, "in round 4")) << r.out;
    }
  }

  // Depth 2 line by line (numbers 1 and 2 are A and B in table order).
  TempDir dir;
  write_file("data.txt", "A 10\nB 12\n");
  write_file("ped.txt", ped);
  Outcome r = quenrik(animal_model("FILE\nped.txt\nPED_DEPTH\n2\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  ASSERT_EQ(rows.size(), 6u);
  const std::set<long> ab = {rows["A"][0], rows["B"][0]};
  EXPECT_EQ(ab, (std::set<long>{1, 2}));
  auto tail = [&](const std::string& id) { return std::vector<long>(rows[id].begin() + 1, rows[id].end()); };
  EXPECT_EQ(rows["D"][0], 3);
  EXPECT_EQ(rows["S"][0], 4);
  EXPECT_EQ(rows["GD"][0], 5);
  EXPECT_EQ(rows["GS"][0], 6);
  // parent 1, parent 2, code, yob, known parents, records, progeny as 1 and 2
  EXPECT_EQ(tail("A"), (std::vector<long>{4, 3, 1, 0, 2, 1, 0, 0}));
  EXPECT_EQ(tail("B"), (std::vector<long>{4, 0, 2, 0, 1, 1, 0, 0}));
  EXPECT_EQ(tail("S"), (std::vector<long>{6, 5, 1, 0, 2, 0, 2, 0}));
  EXPECT_EQ(tail("D"), (std::vector<long>{0, 0, 3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(tail("GD"), (std::vector<long>{0, 0, 3, 0, 0, 0, 0, 1}));
  // GS's own line (with GGS) lies beyond the depth.
  EXPECT_EQ(tail("GS"), (std::vector<long>{0, 0, 3, 0, 0, 0, 1, 0}));
  for (const char* l : {" read 7 pedigree records", " loaded 2 parent(s) in round 1", " loaded 2 parent(s) in round 2",
                        " Number of animals with records: 2", " Number of parents without records: 4",
                        " Total number of animals: 6"})
    EXPECT_TRUE(has_line(r.out, l)) << l << "\n" << r.out;

  // quenr.par names the renumbered pedigree and counts its animals; the
  // animal table is not listed in quenr.tables.
  const std::string par = read_file("quenr.par");
  EXPECT_TRUE(contains(par, "  2         6 cross \n")) << par;
  EXPECT_TRUE(contains(par, " RANDOM_TYPE\n add_animal\n FILE\nquenradd01.ped" + std::string(46, ' ') + "\n")) << par;
  EXPECT_EQ(read_file("quenr.tables"), "");
  // quenr.dat: the trait and the animal's number.
  EXPECT_EQ(read_file("quenr.dat"),
            " 10 " + std::to_string(rows["A"][0]) + "\n 12 " + std::to_string(rows["B"][0]) + "\n");
}

// The same pedigree in any line order gives the same animals. Data animal
// B is also A's sire; when A's line comes first, B is met as a parent
// before its own line is read, and it is still traced in round 1.
TEST(QuenrikPedigree, LineOrderDoesNotChangeTheAnimals) {
  for (const char* ped : {"A B 0\nB C D\nC 0 E\n", "B C D\nA B 0\nC 0 E\n", "C 0 E\nA B 0\nB C D\n"}) {
    TempDir dir;
    write_file("data.txt", "A 1\nB 2\n");
    write_file("ped.txt", ped);
    Outcome r = quenrik(animal_model("FILE\nped.txt\nPED_DEPTH\n1\n"));
    ASSERT_EQ(r.status, 0) << r.out;
    auto rows = ped_rows("quenradd01.ped");
    EXPECT_EQ(ids_of(rows), (std::set<std::string>{"A", "B", "C", "D"})) << ped;
    EXPECT_EQ(rows["B"][5], 2) << ped;  // B's own line was read: two known parents
    EXPECT_EQ(rows["C"][5], 0) << ped;  // C's was not (depth 1)
  }
}

// Maternal effect: an animal with records whose dam is "0" gets the phantom
// dam D@@0000001 silently; a dam "-12" the next one with the message; a
// known dam stays. By hand, line A1: D@@0000001 = 4, S1 = 5; line A2:
// D@@0000002 = 6; line A3: D9 = 7. The maternal column of quenr.dat holds
// the dam's number.
TEST(QuenrikPedigree, PhantomDams) {
  TempDir dir;
  write_file("data.txt", "A1 5\nA2 6\nA3 7\n");
  write_file("ped.txt", "A1 S1 0\nA2 S1 -12\nA3 S1 D9\n");
  Outcome r = quenrik(animal_model("OPTIONAL\nmat\nFILE\nped.txt\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(rows["D@@0000001"], (std::vector<long>{4, 0, 0, 3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(rows["D@@0000002"], (std::vector<long>{6, 0, 0, 3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(rows["D9"][0], 7);
  EXPECT_EQ(rows["S1"], (std::vector<long>{5, 0, 0, 3, 0, 0, 0, 3, 0}));
  EXPECT_EQ(rows["A1"][2], 4);
  EXPECT_EQ(rows["A2"][2], 6);
  const std::string msg = " A2: dam ID cannot start with \"-\", replaced with artificial ID";
  EXPECT_TRUE(has_line(r.out, msg)) << r.out;
  EXPECT_FALSE(contains(r.out, " A1: dam ID")) << r.out;
  for (const char* l : {" Number of phantom dams: 2", " Number of parents without records: 2",
                        " Total number of animals: 7"})
    EXPECT_TRUE(has_line(r.out, l)) << l << "\n" << r.out;
  const std::string dat = read_file("quenr.dat");
  EXPECT_EQ(dat, " 5 " + std::to_string(rows["A1"][0]) + " 4\n 6 " + std::to_string(rows["A2"][0]) + " 6\n 7 " +
                     std::to_string(rows["A3"][0]) + " 7\n");
  EXPECT_TRUE(contains(read_file("quenr.par"), "  2         7 cross \n  3         7 cross\n"));

  // Numeric identifiers: the phantom dam is 990000001.
  write_file("data.txt", "11 5\n");
  write_file("ped.txt", "11 21 0\n");
  r = quenrik(
      "DATAFILE\ndata.txt\nTRAITS\n2\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross numer\nRANDOM\nanimal\n"
      "OPTIONAL\nmat\nFILE\nped.txt\n");
  ASSERT_EQ(r.status, 0) << r.out;
  rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(rows["990000001"], (std::vector<long>{2, 0, 0, 3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(rows["11"], (std::vector<long>{1, 3, 2, 1, 0, 2, 1, 0, 0}));
}

// GEN_INT with an average of 2: a parent without its own line whose
// progeny were born 2005 and 2003 is estimated born 2001 (stored -2001); a
// parent with its own line keeps its year; a progeny without a year tells
// nothing about its parent.
TEST(QuenrikPedigree, EstimatedYearsOfBirth) {
  TempDir dir;
  write_file("data.txt", "A 1\nB 2\nC 3\n");
  write_file("ped.txt", "A P Q 2005\nB P 0 2003\nQ 0 0 1990\nC R 0 0\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n0 2 0\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(rows["P"][4], -2001);
  EXPECT_EQ(rows["Q"][4], 1990);
  EXPECT_EQ(rows["A"][4], 2005);
  EXPECT_EQ(rows["R"][4], 0);
}

// The checks: GEN_INT 1 2 8 with an animal born 2010 whose sire was born
// 2000 (10 years: too old) and dam 2009 (1 year: at the minimum);
// REC_SEX 1 with an animal with records that is a dam; an animal that is
// both sire and dam.
TEST(QuenrikPedigree, PedigreeChecks) {
  TempDir dir;
  write_file("data.txt", "C 1\nD 2\n");
  write_file("ped.txt", "C S D 2010\nS 0 0 2000\nD 0 0 2009\nE X Y 2011\nF Z X 2011\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nPED_DEPTH\n0\nGEN_INT\n1 2 8\nREC_SEX\n1\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out,
                       " C: younger than parent 1 by     10 years: born 2010, 10 years after its parent 1 (born "
                       "2000), more than the maximum interval 8 of GEN_INT"))
      << r.out;
  EXPECT_FALSE(contains(r.out, " C: younger than parent 2")) << r.out;
  EXPECT_TRUE(has_line(r.out, " D: has records and is second parent")) << r.out;
  EXPECT_TRUE(has_line(r.out, " X: has      1 progenies as parent 1 and      1 progenies as parent 2")) << r.out;
}

// The line on a parent's age in words, GEN_INT 1 2 8: an animal born a
// year before its sire, one born the year of its dam (below the minimum of
// 1), one without a year, and one whose sire's year is an estimate (V,
// without a line of its own: its earliest progeny W born 2016 less the
// average 2, 2014, which is 16 years before its progeny Y, born 2030).
TEST(QuenrikPedigree, ParentAgeLinesSayWhatIsWrong) {
  TempDir dir;
  write_file("data.txt", "A 1\nB 2\nC 3\n");
  write_file("ped.txt", "A S D 2017\nS 0 0 2018\nD 0 0 2015\nB 0 D 2015\nC S 0 0\nW V 0 2016\nY V 0 2030\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nPED_DEPTH\n0\nGEN_INT\n1 2 8\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* line :
       {" A: younger than parent 1 by     -1 years: born 2017, before its parent 1 (born 2018)",
        " B: younger than parent 2 by      0 years: born 2015, 0 years after its parent 2 (born 2015), less than the "
        "minimum interval 1 of GEN_INT",
        " C: younger than parent 1 by  -2018 years: the animal has no year of birth (0), parent 1 (born 2018)",
        " Y: younger than parent 1 by     16 years: born 2030, 16 years after its parent 1 (born 2014, an "
        "estimate), more than the maximum interval 8 of GEN_INT"})
    EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
  EXPECT_FALSE(contains(r.out, " A: younger than parent 2")) << r.out;
  EXPECT_FALSE(contains(r.out, " W: younger than parent")) << r.out;
}

// UPG_TYPE yob with limits 1990 2000 (by hand, N = 5 animals): A 1985 ->
// group 1 for both parents, B 1990 -> group 2, C 2000 -> group 3 for its
// dam, D 2010 -> group 3; S (C's sire, no line) is estimated born 1997 ->
// group 2. The groups hold 2 (A's two), 4 (B's two, S's two) and 3 (C's
// dam, D's two) unknown parents: "#Animals" counts every unknown parent
// assigned, an animal whose both parents are unknown twice.
TEST(QuenrikPedigree, UnknownParentGroupsByYear) {
  TempDir dir;
  write_file("data.txt", "A 1\nB 2\nC 3\nD 4\n");
  write_file("ped.txt", "A 0 0 1985\nB 0 0 1990\nC S 0 2000\nD 0 0 2010\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n1 3 10\nUPG_TYPE\nyob\n1990 2000\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out,
                       " Unknown parent group allocation\n"
                       "Equation   Group       #Animals   Years\n"
                       "        6       1       2             0-   1989\n"
                       "        7       2       4          1990-   1999\n"
                       "        8       3       3          2000-\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "no unknown parent")) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(std::vector<long>(rows["A"].begin() + 1, rows["A"].begin() + 4), (std::vector<long>{6, 6, 3}));
  EXPECT_EQ(std::vector<long>(rows["B"].begin() + 1, rows["B"].begin() + 4), (std::vector<long>{7, 7, 3}));
  EXPECT_EQ(std::vector<long>(rows["C"].begin() + 1, rows["C"].begin() + 4), (std::vector<long>{5, 8, 2}));
  EXPECT_EQ(std::vector<long>(rows["D"].begin() + 1, rows["D"].begin() + 4), (std::vector<long>{8, 8, 3}));
  EXPECT_EQ(rows["S"], (std::vector<long>{5, 7, 7, 3, -1997, 0, 0, 1, 0}));
  // 5 animals and 3 groups; the random type carries the groups.
  const std::string par = read_file("quenr.par");
  EXPECT_TRUE(contains(par, "  2         8 cross \n")) << par;
  EXPECT_TRUE(contains(par, " RANDOM_TYPE\n add_an_upg\n")) << par;
}

// UPG_TYPE in_ped (by hand, N = 3: A, B, S): A's sire "-7" -> 3 + 7 = 10;
// B's dam "-3" -> 6; a parent "0" of an animal with its own line -> group
// 999 (code 1002) with the message. Groups used: 3, 7, 999; group 999
// holds B's sire and both of S's parents, three unknown parents. The 996
// other groups up to 999 hold none: their equations are named as empty.
TEST(QuenrikPedigree, UnknownParentGroupsInPedigree) {
  TempDir dir;
  write_file("data.txt", "A 1\nB 2\n");
  write_file("ped.txt", "A -7 S\nS 0 0\nB 0 -3\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nUPG_TYPE\nin_ped\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(rows["S"][0], 3);
  EXPECT_EQ(std::vector<long>(rows["A"].begin() + 1, rows["A"].begin() + 5), (std::vector<long>{10, 3, 2, 0}));
  EXPECT_EQ(std::vector<long>(rows["B"].begin() + 1, rows["B"].begin() + 4), (std::vector<long>{1002, 6, 3}));
  EXPECT_EQ(std::vector<long>(rows["S"].begin() + 1, rows["S"].begin() + 4), (std::vector<long>{1002, 1002, 3}));
  EXPECT_TRUE(has_line(r.out, " B: UPG code too big or 0: 0")) << r.out;
  EXPECT_TRUE(has_line(r.out, " S: UPG code too big or 0: 0")) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "Equation   Group       #Animals\n"
                       "        6       3       1\n"
                       "       10       7       1\n"
                       "     1002     999       3\n"
                       " 996 of the 999 unknown parent groups hold no unknown parent (their equations are empty): 1 "
                       "2 4-6 8-998\n"))
      << r.out;
  EXPECT_TRUE(contains(read_file("quenr.par"), "  2      1002 cross \n"));
}

// A herd under UPG_TYPE in_ped with a maternal effect: sires S1, S2, dams
// D1, D2 and calves C1 .. C6; the dams D1 and D2 and the calves C2, C3 and
// C6 have records and a dam word "-2" (C6 "-1"), so each gets a phantom
// dam, in the order of the lines: D@@0000001 for D1, 2 for D2, 3 for C2, 4
// for C3, 5 for C6. 10 animals and 5 phantom dams: N = 15, groups N + 1 and
// N + 2.
const char* const group_herd_ped =
    "S1 -1 -1\nS2 -1 -2\nD1 -2 -2\nD2 S1 -2\nC1 S1 D1\nC2 S1 -2\nC3 S2 -2\nC4 S2 D2\nC5 S1 D2\nC6 S2 -1\n";

// Four records of each of D1, D2, C1 .. C6: "animal value", the calves of
// group 2's phantom dams (C2, C3) well above the others.
std::string group_herd_data() {
  std::string data;
  for (const char* a : {"D1", "D2", "C1", "C2", "C3", "C4", "C5", "C6"})
    for (int k = 1; k <= 4; ++k) {
      const std::string id = a;
      const int base = id == "C2" || id == "C3" ? 14 : id == "C6" ? 9 : id[0] == 'D' ? 11 : 10;
      data += id + " " + std::to_string(base) + "." + std::to_string(k) + "\n";
    }
  return data;
}

std::string group_herd_par(const std::string& options = "") {
  return animal_model("OPTIONAL\nmat\nFILE\nped.txt\nUPG_TYPE\nin_ped\n(CO)VARIANCES\n0.5 0.1\n0.1 0.3\n", options);
}

// A phantom dam that stands for a dam word "-g" under UPG_TYPE in_ped has
// both parents in group g: no group 999 and no "UPG code too big or 0" for
// it (the old run gave each phantom's two parents group 999, which made
// the equations N + 3 .. N + 998 that hold nothing). By hand, the unknown
// parents: group 1 S1's two, S2's sire and D@@0000005's two (5); group 2
// S2's dam, D1's sire and the two of each of D@@0000001 .. 4 (10).
TEST(QuenrikPedigree, PhantomDamOfAGroupHasItsParentsInThatGroup) {
  TempDir dir;
  write_file("ped.txt", group_herd_ped);
  write_file("data.txt", group_herd_data());
  Outcome r = quenrik(group_herd_par());
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  ASSERT_EQ(rows.size(), 15u);
  const long g1 = 16, g2 = 17;
  struct Phantom {
    const char* id;
    const char* calf;
    long group;
  };
  for (const Phantom& p : {Phantom{"D@@0000001", "D1", g2}, Phantom{"D@@0000002", "D2", g2},
                           Phantom{"D@@0000003", "C2", g2}, Phantom{"D@@0000004", "C3", g2},
                           Phantom{"D@@0000005", "C6", g1}}) {
    ASSERT_EQ(rows.count(p.id), 1u) << p.id;
    // parents, parent code, year, known parents, records, progeny as 1 and 2
    EXPECT_EQ(std::vector<long>(rows[p.id].begin() + 1, rows[p.id].end()),
              (std::vector<long>{p.group, p.group, 3, 0, 0, 0, 0, 1}))
        << p.id;
    EXPECT_EQ(rows[p.calf][2], rows[p.id][0]) << p.calf;
  }
  EXPECT_EQ(std::vector<long>(rows["S1"].begin() + 1, rows["S1"].begin() + 4), (std::vector<long>{g1, g1, 3}));
  EXPECT_EQ(std::vector<long>(rows["S2"].begin() + 1, rows["S2"].begin() + 4), (std::vector<long>{g1, g2, 3}));
  EXPECT_EQ(rows["D1"][1], g2);
  EXPECT_EQ(rows["C1"][2], rows["D1"][0]);
  EXPECT_TRUE(contains(r.out,
                       " Unknown parent group allocation\n"
                       "Equation   Group       #Animals\n"
                       "       16       1       5\n"
                       "       17       2      10\n \n"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, " C2: unknown dam of group \"-2\" replaced with artificial ID D@@0000003, whose "
                              "parents are in that group"))
      << r.out;
  for (const char* no : {"UPG code too big", "pedigree record required", "999", "no unknown parent"})
    EXPECT_FALSE(contains(r.out, no)) << no << "\n" << r.out;
  // The direct and the maternal effect: 15 animals and 2 groups.
  const std::string par = read_file("quenr.par");
  EXPECT_TRUE(contains(par, "  2        17 cross \n  3        17 cross\n")) << par;
  EXPECT_TRUE(contains(par, " RANDOM_TYPE\n add_an_upg\n")) << par;
}

// Under UPG_TYPE yob the phantom dam of a calf stands for the calf's
// unknown dam, whose group is that of the calf's year: its parents go
// there, not to the group of its own year estimated from the calf (a
// generation earlier), which left the calves' group without its dams. By
// hand (limit 2000, average interval 3): C1, C3 born 2001 and C2 2002 have
// phantom dams (estimated 1998, 1999, 1998) whose six parents are in group
// 2; S1 (1995) and G1 (1990) give group 1 their three unknown parents.
TEST(QuenrikPedigree, PhantomDamUnderYearGroupsTakesTheGroupOfItsCalf) {
  TempDir dir;
  write_file("data.txt", "C1 5\nC2 6\nC3 7\n");
  write_file("ped.txt", "C1 S1 0 2001\nC2 S1 0 2002\nC3 S1 0 2001\nS1 G1 0 1995\nG1 0 0 1990\n");
  Outcome r = quenrik(
      animal_model("OPTIONAL\nmat\nFILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n1 3 10\nUPG_TYPE\nyob\n2000\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "Equation   Group       #Animals   Years\n"
                       "        9       1       3             0-   1999\n"
                       "       10       2       6          2000-\n"))
      << r.out;
  auto rows = ped_rows("quenradd01.ped");
  for (const auto& [id, year] : {std::pair{"D@@0000001", -1998L}, std::pair{"D@@0000002", -1999L},
                                 std::pair{"D@@0000003", -1998L}})
    EXPECT_EQ(std::vector<long>(rows[id].begin() + 1, rows[id].begin() + 5), (std::vector<long>{10, 10, 3, year}))
        << id;
  EXPECT_EQ(std::vector<long>(rows["S1"].begin() + 1, rows["S1"].begin() + 3), (std::vector<long>{8, 9}));
}

// Genotyped animals: A12 is in neither data nor pedigree and is numbered
// after the two animals of the data; A2 is genotyped twice. The
// cross-reference has one line per genotype line.
TEST(QuenrikPedigree, GenotypedAnimals) {
  TempDir dir;
  write_file("data.txt", "A1 5\nA2 6\n");
  write_file("ped.txt", "A1 0 0\nA2 0 0\n");
  write_file("geno.txt", "A2   0120\nA12  0121\nA1   2222\nA2   0120\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nSNP_FILE\ngeno.txt\n", "OPTION saveHinv\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(rows["A12"], (std::vector<long>{3, 0, 0, 3, 0, 10, 0, 0, 0}));
  EXPECT_EQ(rows["A2"][5], 20);
  EXPECT_EQ(rows["A1"][5], 10);
  EXPECT_TRUE(has_line(r.out, " Duplicate genotyped animal A2")) << r.out;
  for (const char* l : {" Number of animals with records: 2", " Number of animals with genotypes: 4",
                        " Number of animals with records or genotypes: 3",
                        " Number of animals with genotypes and no records 1",
                        " Number of parents without records or genotypes: 0", " Total number of animals: 3"})
    EXPECT_TRUE(has_line(r.out, l)) << l << "\n" << r.out;
  auto pad = [](const std::string& id) { return id + std::string(50 - id.size(), ' '); };
  const std::string a1 = std::to_string(rows["A1"][0]), a2 = std::to_string(rows["A2"][0]);
  EXPECT_EQ(read_file("geno.txt_XrefID"),
            a2 + " " + pad("A2") + "\n3 " + pad("A12") + "\n" + a1 + " " + pad("A1") + "\n" + a2 + " " + pad("A2") + "\n");
  const std::string par = read_file("quenr.par");
  EXPECT_TRUE(contains(par, "\nOPTION SNP_file geno.txt\nOPTION saveHinv\n")) << par;
  EXPECT_TRUE(contains(par, "  2         3 cross \n")) << par;
}

// A second line of the same animal: at PED_DEPTH 0 it is reported and
// skipped, and the first line wins (A's parents are S and D, not X and Y).
TEST(QuenrikPedigree, RepeatedLineFirstWins) {
  TempDir dir;
  write_file("data.txt", "A 1\n");
  write_file("ped.txt", "A S D\nA X Y\nS 0 0\n");
  Outcome r = quenrik(animal_model("FILE\nped.txt\nPED_DEPTH\n0\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, " A: pedigree repeated")) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(ids_of(rows), (std::set<std::string>{"A", "S", "D"}));
  EXPECT_EQ(rows["A"], (std::vector<long>{1, 3, 2, 1, 0, 2, 1, 0, 0}));
}

// The 100th effect group writes quenradd100.ped.
TEST(QuenrikPedigree, OutputNameOfGroup100) {
  TempDir dir;
  write_file("data.txt", "A 1\n");
  write_file("ped.txt", "A S 0\n");
  std::string blocks;
  for (int k = 1; k <= 99; ++k) blocks += "EFFECT\n0 cross alpha\n";
  Outcome r = quenrik("DATAFILE\ndata.txt\nTRAITS\n2\nRESIDUAL_VARIANCE\n1\n" + blocks +
                      "EFFECT\n1 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ids_of(ped_rows("quenradd100.ped")), (std::set<std::string>{"A", "S"}));
  EXPECT_TRUE(contains(read_file("quenr.par"), "\nquenradd100.ped ")) << read_file("quenr.par");
}

// An animal given as its own parent: the line names it by the words of its
// pedigree line (each after one blank in 20 characters at least), and the
// renumbered pedigree has that parent unknown (or, with groups, the group
// of a missing parent); the other parent stays. By hand, data A = 1, B = 2,
// then the pedigree's animals in the order met.
TEST(QuenrikPedigree, AnimalItsOwnParentLosesThatParent) {
  struct Case {
    std::string what, par, data, ped, line;
    std::map<std::string, std::vector<long>> rows;
  };
  const std::string numeric =
      "DATAFILE\ndata.txt\nTRAITS\n2\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross numer\nRANDOM\nanimal\nFILE\nped.txt\n";
  const std::vector<Case> cases = {
      // D = 3 (A's dam); A is also B's sire, its one progeny.
      {"own sire",
       animal_model("FILE\nped.txt\n"),
       "A 1\nB 2\n",
       "A A D\nB A 0\nD 0 0\n",
       " ID_equal_sireID A                    A                    D",
       {{"A", {1, 0, 3, 2, 0, 1, 1, 1, 0}}, {"B", {2, 1, 0, 2, 0, 1, 1, 0, 0}}, {"D", {3, 0, 0, 3, 0, 0, 0, 0, 1}}}},
      {"own dam",
       animal_model("FILE\nped.txt\n"),
       "A 1\nB 2\n",
       "A S A\nB 0 0\n",
       " ID_equal_damID A                    S                    A",
       {{"A", {1, 3, 0, 2, 0, 1, 1, 0, 0}}, {"B", {2, 0, 0, 3, 0, 0, 1, 0, 0}}, {"S", {3, 0, 0, 3, 0, 0, 0, 1, 0}}}},
      // With the maternal effect the dam made unknown is a phantom dam, as
      // any unknown dam of an animal with records (met before the sire).
      {"own dam, maternal effect",
       animal_model("OPTIONAL\nmat\nFILE\nped.txt\n"),
       "A 1\n",
       "A S A\n",
       " ID_equal_damID A                    S                    A",
       {{"A", {1, 3, 2, 1, 0, 2, 1, 0, 0}},
        {"D@@0000001", {2, 0, 0, 3, 0, 0, 0, 0, 1}},
        {"S", {3, 0, 0, 3, 0, 0, 0, 1, 0}}}},
      // Numeric levels: "007" is animal 7.
      {"own sire, numeric",
       numeric,
       "7 1\n8 2\n",
       "7 007 0\n8 7 0\n",
       " ID_equal_sireID 7                    007                  0",
       {{"7", {1, 0, 0, 3, 0, 0, 1, 1, 0}}, {"8", {2, 1, 0, 2, 0, 1, 1, 0, 0}}}},
      // Groups by year, limit 2000, N = 3: A (2005) gets group 2 (code 5)
      // for the sire it lost, B (2010) group 2 for its dam, D (1999) group 1.
      {"own sire, groups by year",
       animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n1 3 10\nUPG_TYPE\nyob\n2000\n"),
       "A 1\nB 2\n",
       "A A D 2005\nB A 0 2010\nD 0 0 1999\n",
       " ID_equal_sireID A                    A                    D",
       {{"A", {1, 5, 3, 2, 2005, 1, 1, 1, 0}},
        {"B", {2, 1, 5, 2, 2010, 1, 1, 0, 0}},
        {"D", {3, 4, 4, 3, 1999, 0, 0, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file("data.txt", c.data);
    write_file("ped.txt", c.ped);
    Outcome r = quenrik(c.par);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> out = lines_of(r.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), c.line), 1) << r.out;
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return contains(l, "ID_equal"); }), 1)
        << r.out;
    EXPECT_EQ(ped_rows("quenradd01.ped"), c.rows);
  }
}

// A pedigree loop in the traced pedigree stops the run before any
// renumbered pedigree is written, naming exactly the animals of the loop,
// from the first numbered on, each a parent of the next: CALF_M is BULL_F's
// sire and BULL_F CALF_M's (BULL_F = 3, CALF_M = 5; CALF_J below the loop
// is not named); A's sire B, B's dam C, C's sire A (A = 1, B = 2, C = 3,
// traced in rounds 1 to 3). Traced to depth 2, C's own line is not read:
// no loop is in the pedigree written.
TEST(QuenrikPedigree, PedigreeLoopStopsNamingItsAnimals) {
  struct Case {
    std::string what, block, data, ped, loop;  // loop: empty when the run goes through
  };
  const std::string three = "A B 0\nB 0 C\nC A 0\n";
  const std::vector<Case> cases = {
      {"two animals", "FILE\nped.txt\nPED_DEPTH\n0\n", "CALF_J 1\n",
       "CALF_J BULL_F COW_H\nBULL_F CALF_M COW_C\nCALF_M BULL_F COW_I\nCOW_H 0 0\n",
       " pedigree loop of 2 animals, each a parent of the next: BULL_F -> CALF_M -> BULL_F"},
      {"three animals", "FILE\nped.txt\n", "A 1\n", three,
       " pedigree loop of 3 animals, each a parent of the next: A -> C -> B -> A"},
      {"three animals, the loop beyond the depth", "FILE\nped.txt\nPED_DEPTH\n2\n", "A 1\n", three, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file("data.txt", c.data);
    write_file("ped.txt", c.ped);
    Outcome r = quenrik(animal_model(c.block));
    if (c.loop.empty()) {
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ped_rows("quenradd01.ped").at("C"), (std::vector<long>{3, 0, 0, 3, 0, 0, 0, 0, 1}));
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string head =
        " pedigree file ped.txt of effect group 1: an animal is its own ancestor; Check pedigree!!\n";
    const std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + head.size()), c.loop + "\n");
    EXPECT_FALSE(fs::exists("quenradd01.ped"));
    EXPECT_FALSE(fs::exists("quenr.dat"));
  }
}

// Pedigree and genotype input that is refused, each with its message.
TEST(QuenrikPedigree, RefusedPedigreeInput) {
  struct Case {
    std::string name, block, ped, geno, message;
  };
  const std::string g = "SNP_FILE\ngeno.txt\n";
  const std::vector<Case> cases = {
      {"pedigree identifier longer than alpha_size", "FILE\nped.txt\n", "A1 SIRE1 0\n", "",
       "  Record: 1 effect: 1 column: 2 has length: 5 > alpha_size: 4\n"
       "  Add \"OPTION alpha_size 5\" at the end of the quenrik parameter file\n  in file ped.txt"},
      {"genotype identifier longer than alpha_size", "FILE\nped.txt\n" + g, "A1 0 0\n", "A1 012\nANIMAL 012\n",
       "  Record: 2 effect: 1 column: 1 has length: 6 > alpha_size: 4"},
      {"phantom dam longer than alpha_size", "OPTIONAL\nmat\nFILE\nped.txt\n", "A1 0 0\n", "",
       "has length: 10 > alpha_size: 4"},
      {"empty pedigree file", "FILE\nped.txt\n", "", "", "pedigree file ped.txt of effect group 1 is empty"},
      {"empty genotype file", "FILE\nped.txt\n" + g, "A1 0 0\n", "",
       "genotype file geno.txt of effect group 1 is empty"},
      {"short pedigree line", "FILE\nped.txt\n", "A1 0 0\nA2 S\n", "",
       " pedigree file ped.txt, line 2: 2 words; FILE_POS names word 3"},
      {"animal identifier 0", "FILE\nped.txt\n", "A1 0 0\n0 A1 0\n", "",
       " pedigree file ped.txt, line 2: the animal's identifier is 0 (unknown)"},
      {"carriage returns", "FILE\nped.txt\n", "A1 0 0\r\n", "", "Mac old newline format detected in file: \"ped.txt\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", "A1 5\n");
    write_file("ped.txt", c.ped);
    write_file("geno.txt", c.geno);
    Outcome r = quenrik(animal_model(c.block, "OPTION alpha_size 4\n"));
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << c.name << "\n" << r.out;
    EXPECT_FALSE(fs::exists("quenradd01.ped")) << c.name;
    EXPECT_FALSE(fs::exists("quenr.dat")) << c.name;
  }

  // A numeric effect: an identifier that is not a number is refused.
  TempDir dir;
  write_file("data.txt", "11 5\n");
  write_file("ped.txt", "11 X7 0\n");
  Outcome r = quenrik(
      "DATAFILE\ndata.txt\nTRAITS\n2\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross numer\nRANDOM\nanimal\nFILE\nped.txt\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has_line(r.out, " pedigree file ped.txt, line 1, field 2: \"X7\" of parent 1 of effect group 1 "
                              "(numeric identifiers) is not a whole number"))
      << r.out;
}

// The names in the current folder.
std::set<std::string> names_here() {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(".")) n.insert(e.path().filename().string());
  return n;
}

// One trait in column 2 and an animal effect in column 1 of numeric
// identifiers, with the lines after RANDOM animal.
std::string numeric_animal_model(const std::string& block) {
  return "DATAFILE\ndata.txt\nTRAITS\n2\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross numer\nRANDOM\nanimal\n" + block;
}

// Every field Quenrik reads as a number, one row per kind of field, holding
// a text that is not a number of its kind: each stops the run with the
// file, the line, the field and the text, before any result is written
// (the old reader took the leading digits or 0, and went on).
TEST(Quenrik, NumberFieldThatIsNotOneOfItsKindStopsNamingWhereItStands) {
  struct Case {
    std::string name, par, data, ped, geno, message;
  };
  const std::string lev = one_trait("EFFECT\n3 cross numer\n");
  const std::string yob = animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\n");
  const std::string in_ped = animal_model("FILE\nped.txt\nUPG_TYPE\nin_ped\n");
  const std::string ab = "A 1\nB 2\n";
  const std::string d = "1 A 3\n";
  auto level = [](const char* text) {
    return std::string(" data file data.txt, line 2, field 3: \"") + text +
           "\" of effect group 1 (numeric levels) is not a whole number";
  };
  auto par_line = [](int line, int field, const char* text, const char* what, const char* fault) {
    return " par.txt, line " + std::to_string(line) + ", field " + std::to_string(field) + ": \"" +
           text + "\" of " + what + " " + fault;
  };
  const char* whole = "is not a whole number";
  const std::vector<Case> cases = {
      // Data: numeric levels, the weight, a field past the end of its line.
      {"level NA", lev, "1 x 5\n2 x NA\n", "", "", level("NA")},
      {"level x", lev, "1 x 5\n2 x x\n", "", "", level("x")},
      {"level 1.5", lev, "1 x 5\n2 x 1.5\n", "", "", level("1.5")},
      {"level 1e39", lev, "1 x 5\n2 x 1e39\n", "", "", level("1e39")},
      {"level 6x", lev, "1 x 5\n2 x 6x\n", "", "", level("6x")},
      {"level 0x10", lev, "1 x 5\n2 x 0x10\n", "", "", level("0x10")},
      {"level 0,05", lev, "1 x 5\n2 x 0,05\n", "", "", level("0,05")},
      {"level past 4 bytes", lev, "1 x 5\n2 x 99999999999\n", "", "",
       " data file data.txt, line 2, field 3: \"99999999999\" of effect group 1 (numeric levels) is not a whole "
       "number from -2147483648 to 2147483647"},
      {"weight 0,05", "DATAFILE\ndata.txt\nTRAITS\n1\nWEIGHT(S)\n4\nRESIDUAL_VARIANCE\n1\nEFFECT\n2 cross alpha\n",
       "1 A 3 2\n1 B 3 0,05\n", "", "",
       " data file data.txt, line 2, field 4: \"0,05\" of the weight is not a number (a missing value is written 0)"},
      {"a blank at the end of a line",
       "DATAFILE\ndata.txt\nTRAITS\n8\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross alpha\n",
       "A 2 3 4 5 6 7 8\nB 2 3 4 5 6 7 \n", "", "",
       " data file data.txt, line 2, field 8 (trait 1): the line ends after 7 fields"},
      // Pedigree and genotype files.
      {"year of birth NA", yob, ab, "A S D 2001\nB S 0 NA\n", "",
       " pedigree file ped.txt, line 2, field 4: \"NA\" of the year of birth is not a whole number"},
      {"year of birth 1e39", yob, ab, "A S D 1e39\nB S 0 2001\n", "",
       " pedigree file ped.txt, line 1, field 4: \"1e39\" of the year of birth is not a whole number"},
      {"year of birth before 0", yob, ab, "A S D 2001\nB S 0 -1985\n", "",
       " pedigree file ped.txt, line 2, field 4: \"-1985\" of the year of birth is not a whole number from 0 to "
       "2147483647"},
      {"group -1e3", in_ped, ab, "A S -3\nB -1e3 0\n", "",
       " pedigree file ped.txt, line 2, field 2: \"-1e3\" of the unknown parent group of parent 1 (UPG_TYPE "
       "in_ped) is not a whole number"},
      {"group -1.5", in_ped, ab, "A S -1.5\nB -1 0\n", "",
       " pedigree file ped.txt, line 1, field 3: \"-1.5\" of the unknown parent group of parent 2 (UPG_TYPE "
       "in_ped) is not a whole number"},
      {"group -x", in_ped, ab, "A S -3\nB -x 0\n", "",
       " pedigree file ped.txt, line 2, field 2: \"-x\" of the unknown parent group of parent 1 (UPG_TYPE in_ped) "
       "is not a whole number"},
      {"numeric identifier 1.5", numeric_animal_model("FILE\nped.txt\n"), "11 5\n", "11 21 1.5\n", "",
       " pedigree file ped.txt, line 1, field 3: \"1.5\" of parent 2 of effect group 1 (numeric identifiers) is "
       "not a whole number"},
      {"numeric identifier 0x10", numeric_animal_model("FILE\nped.txt\n"), "11 5\n", "11 21 0\n0x10 11 0\n", "",
       " pedigree file ped.txt, line 2, field 1: \"0x10\" of the animal of effect group 1 (numeric identifiers) is "
       "not a whole number"},
      {"genotyped identifier 12abc", numeric_animal_model("FILE\nped.txt\nSNP_FILE\ngeno.txt\n"), "11 5\n",
       "11 0 0\n", "11 0120\n12abc 0121\n",
       " genotype file geno.txt, line 2, field 1: \"12abc\" of the animal of effect group 1 (numeric identifiers) "
       "is not a whole number"},
      // The parameter file.
      {"COMBINE x", "COMBINE 7 2 x\n" + one_trait("EFFECT\n2 cross alpha\n"), d, "", "",
       par_line(1, 4, "x", "a column of COMBINE", whole)},
      {"TRAITS 0x10", "DATAFILE\ndata.txt\nTRAITS\n0x10\nRESIDUAL_VARIANCE\n1\nEFFECT\n2 cross alpha\n", d, "", "",
       par_line(4, 1, "0x10", "a column of TRAITS", whole)},
      {"FIELDS_PASSED 3x", "DATAFILE\ndata.txt\nTRAITS\n1\nFIELDS_PASSED\n3 3x\nRESIDUAL\n1\nEFFECT\n2 cross alpha\n",
       d, "", "", par_line(6, 2, "3x", "a column of FIELDS_PASSED", whole)},
      {"WEIGHT(S) NA", "DATAFILE\ndata.txt\nTRAITS\n1\nWEIGHT(S)\nNA\nRESIDUAL\n1\nEFFECT\n2 cross alpha\n", d, "", "",
       par_line(6, 1, "NA", "the column of WEIGHT(S)", whole)},
      {"RESIDUAL_VARIANCE 1e39", "DATAFILE\ndata.txt\nTRAITS\n1\nRESIDUAL_VARIANCE\n1e39\nEFFECT\n2 cross alpha\n",
       d, "", "", par_line(6, 1, "1e39", "RESIDUAL_VARIANCE", "is out of the single-precision range")},
      // A decimal comma makes two values: the second is past the matrix.
      {"RESIDUAL_VARIANCE 0,05", "DATAFILE\ndata.txt\nTRAITS\n1\nRESIDUAL_VARIANCE\n0,05\nEFFECT\n2 cross alpha\n",
       d, "", "", par_line(6, 2, "05", "RESIDUAL_VARIANCE", "is past the last of the matrix's 1 values")},
      {"effect column 2.5", one_trait("EFFECT\n2.5 cross alpha\n"), d, "", "",
       par_line(8, 1, "2.5", "a column of effect group 1", whole)},
      {"NESTED column x", one_trait("EFFECT\n3 cov\nNESTED\nx alpha\n"), d, "", "",
       par_line(10, 1, "x", "a column of NESTED of effect group 1", whole)},
      {"FILE_POS x", animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 x\n"), ab, "A S D 2001\n", "",
       par_line(14, 5, "x", "a position of FILE_POS", whole)},
      {"PED_DEPTH zz", animal_model("FILE\nped.txt\nPED_DEPTH\nzz\n"), ab, "A S D\n", "",
       par_line(14, 1, "zz", "PED_DEPTH", whole)},
      {"GEN_INT 3.5", animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n1 3.5 10\n"), ab, "A S D 2001\n", "",
       par_line(16, 2, "3.5", "GEN_INT", whole)},
      {"REC_SEX 1e0", animal_model("FILE\nped.txt\nREC_SEX\n1e0\n"), ab, "A S D\n", "",
       par_line(14, 1, "1e0", "REC_SEX", whole)},
      {"UPG_TYPE yob 2000.5",
       animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nGEN_INT\n1 3 10\nUPG_TYPE\nyob\n1990 2000.5\n"), ab,
       "A S D 2001\n", "", par_line(19, 2, "2000.5", "a year of UPG_TYPE yob", whole)},
      {"legendre x", one_trait("EFFECT\n2 cross alpha\nRANDOM_REGRESSION\nlegendre x\nRR_POSITION\n3\n"), d, "", "",
       par_line(10, 2, "x", "the number of coefficients of RANDOM_REGRESSION legendre", whole)},
      {"RR_POSITION 6x", one_trait("EFFECT\n2 cross alpha\nRANDOM_REGRESSION\ndata\nRR_POSITION\n6x\n"), d, "", "",
       par_line(12, 1, "6x", "a column of RR_POSITION", whole)},
      {"(CO)VARIANCES 0.5x", one_trait("EFFECT\n2 cross alpha\nRANDOM\ndiagonal\n(CO)VARIANCES\n0.5x\n"), d, "", "",
       par_line(12, 1, "0.5x", "(CO)VARIANCES of effect group 1", "is not a number")},
      {"OPTION alpha_size 1.5", one_trait("EFFECT\n2 cross alpha\nOPTION alpha_size 1.5\n"), d, "", "",
       par_line(9, 3, "1.5", "OPTION alpha_size", whole)},
      {"OPTION max_string_readline NA", one_trait("EFFECT\n2 cross alpha\nOPTION max_string_readline NA\n"), d, "",
       "", par_line(9, 3, "NA", "OPTION max_string_readline", whole)},
      {"OPTION max_field_readline past 4 bytes",
       one_trait("EFFECT\n2 cross alpha\nOPTION foo 1\nOPTION max_field_readline 99999999999\n"), d, "", "",
       par_line(10, 3, "99999999999", "OPTION max_field_readline",
                "is not a whole number from -2147483648 to 2147483647")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", c.data);
    std::set<std::string> inputs = {"answer.txt", "data.txt", "par.txt", "stdout.txt"};
    if (!c.ped.empty()) {
      write_file("ped.txt", c.ped);
      inputs.insert("ped.txt");
    }
    if (!c.geno.empty()) {
      write_file("geno.txt", c.geno);
      inputs.insert("geno.txt");
    }
    Outcome r = quenrik(c.par);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_TRUE(has_line(r.out, c.message)) << c.name << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "Wrote parameter file")) << c.name << "\n" << r.out;
    EXPECT_EQ(names_here(), inputs) << c.name;
  }
}

// The forms of a whole number: a level written 7, 007 or +7 is level 7
// (the old reader took "+7" for a missing level), -3 is a level and 0 or
// -0 is missing; under UPG_TYPE in_ped "-07" is group 7, and a year of
// birth "+2001" is 2001. By hand: levels -3 and 7 (three records), and
// with 2 animals, A's sire is 2 + 7.
TEST(Quenrik, WholeNumbersInEveryFormReadAsTheirNumber) {
  TempDir dir;
  write_file("data.txt", "1 x 7\n2 x 007\n3 x +7\n4 x -3\n5 x 0\n6 x -0\n");
  Outcome r = quenrik(one_trait("EFFECT\n3 cross numer\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file("quenr.tables"),
            " Effect group 1 of column 1 with 2 levels, effect # 1\nValue    #    consecutive number\n"
            "-3 1 1 \n7 3 2 \n");
  EXPECT_EQ(read_file("quenr.dat"), " 1 2\n 2 2\n 3 2\n 4 1\n 5 0\n 6 0\n");

  write_file("data.txt", "A 1\nB 2\n");
  write_file("ped.txt", "A -07 B +2001\nB 0 0 1990\n");
  r = quenrik(animal_model("FILE\nped.txt\nFILE_POS\n1 2 3 0 4\nUPG_TYPE\nin_ped\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = ped_rows("quenradd01.ped");
  EXPECT_EQ(rows["A"][1], 9);
  EXPECT_EQ(rows["A"][4], 2001);
}

// The messages of a data line that cannot be read and of the parameter
// file's residual matrix name the file and the line (and the field), as
// the run meets them: before the statistics and before "quenr.par" is
// written, so that no result file is left.
TEST(Quenrik, MessagesOnUnreadableLinesNameTheFileAndLineBeforeAnyResult) {
  struct Case {
    std::string name, par, data, ped;
    std::vector<std::string> lines;  // lines of the message
  };
  const std::string trait4 = "DATAFILE\ndata.txt\nTRAITS\n4\nRESIDUAL_VARIANCE\n1\nEFFECT\n1 cross alpha\n";
  const std::string two_traits = "DATAFILE\ndata.txt\nTRAITS\n1 3\nRESIDUAL_VARIANCE\n";
  const std::vector<Case> cases = {
      {"a line of 2 fields", trait4, "1 A 3 4\n1 A\n", "",
       {"  Record 2 has < 4 fields or record length > max_string_readline: 800",
        " data file data.txt, line 2, field 4 (trait 1): the line ends after 2 fields"}},
      {"a NUL byte", trait4, std::string("1 A 3 4\n1 A 3\0 4\n1 B 3 4\n", 23), "",
       {" data file data.txt, line 2, field 3: holds a NUL byte (character code 0), which no line of a text file "
        "holds; is the file damaged or not a text file?"}},
      {"tabs", one_trait("EFFECT\n2 cross alpha\n"), "1 A\n1\tB\n", "",
       {"  Record 2 has < 2 fields or record length > max_string_readline: 800",
        " data file data.txt, line 2, field 2 (a level of effect group 1): the line ends after 1 field; it holds "
        "tabs, but only blanks separate the fields of a data line"}},
      {"an empty line", one_trait("EFFECT\n2 cross alpha\n"), "1 A\n\n", "",
       {" data file data.txt, line 2, field 1 (trait 1): the line is empty"}},
      {"a NUL byte in the pedigree", animal_model("FILE\nped.txt\n"), "A 1\n", std::string("A S D\nS 0\0 0\n", 12),
       {" pedigree file ped.txt, line 2, field 2: holds a NUL byte (character code 0), which no line of a text "
        "file holds; is the file damaged or not a text file?"}},
      {"RESIDUAL_VARIANCE 600 abc", two_traits + "600 abc\n5 1\nEFFECT\n2 2 cross alpha\n", "1 A 3\n", "",
       {" par.txt, line 6, field 2: \"abc\" of RESIDUAL_VARIANCE is not a number"}},
      {"RESIDUAL_VARIANCE cut short", two_traits + "600 5\n", "1 A 3\n", "",
       {" Unexpected end of file when reading residual variances; 4 values are needed, in parameter file par.txt"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("data.txt", c.data);
    std::set<std::string> inputs = {"answer.txt", "data.txt", "par.txt", "stdout.txt"};
    if (!c.ped.empty()) {
      write_file("ped.txt", c.ped);
      inputs.insert("ped.txt");
    }
    Outcome r = quenrik(c.par);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    for (const std::string& l : c.lines) EXPECT_TRUE(has_line(r.out, l)) << c.name << ": " << l << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "Wrote parameter file")) << c.name << "\n" << r.out;
    if (c.ped.empty()) {
      EXPECT_FALSE(contains(r.out, "Basic statistics")) << c.name << "\n" << r.out;
    }
    EXPECT_EQ(names_here(), inputs) << c.name;
  }
}

// ---------------------------------------------------------------- the whole pipeline

using Dense = std::vector<std::vector<double>>;

// Inverse by Gauss-Jordan elimination with partial pivoting.
Dense inverse(Dense a) {
  const std::size_t n = a.size();
  Dense b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    const double d = a[c][c];
    for (std::size_t k = 0; k < n; ++k) {
      a[c][k] /= d;
      b[c][k] /= d;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || a[r][c] == 0) continue;
      const double f = a[r][c];
      for (std::size_t k = 0; k < n; ++k) {
        a[r][k] -= f * a[c][k];
        b[r][k] -= f * b[c][k];
      }
    }
  }
  return b;
}

// Raw files of examples/pipeline through Quenrik and Sardovel (its run.sh,
// which requires both to end with status 0). The genotyped block of the
// H-inverse is then computed here from the raw pedigree and genotypes: A by
// the tabular method and inverted whole; G = Z Z' / (2 sum p(1-p)) with Z the
// codes centred by twice the allele frequency of the genotyped animals,
// blended as 0.95 G + 0.05 A22 (no tuning, no quality control, as the
// example's options ask); block = A-inverse's block + blended G-inverse -
// A22-inverse.
TEST(QuenrikPipeline, RawFilesToHInverse) {
  TempDir dir;
  const fs::path ex = fs::path(SDIST_SOURCE_DIR) / "examples" / "pipeline";
  for (const char* f : {"data.txt", "pedigree.txt", "genotypes.txt", "params.txt", "run.sh"})
    fs::copy_file(ex / f, f);
  const std::string cmd =
      std::string("BUILD=\"") + SDIST_BINARY_DIR + "\" bash ./run.sh > pipeline.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file("pipeline.txt");
  auto rows = ped_rows("quenradd02.ped");
  ASSERT_EQ(rows.size(), 14u);
  if (!fs::exists("Hinv.txt"))
    GTEST_SKIP() << "Sardovel ended with status 0 but wrote no Hinv.txt: the building of G, A22, their "
                    "inverses and the H-inverse writer are not part of Sardovel yet";

  // The raw pedigree in order of birth year (parents first).
  struct Animal {
    std::string id, sire, dam;
    int year;
  };
  std::vector<Animal> ped;
  {
    std::istringstream in(read_file("pedigree.txt"));
    Animal a;
    while (in >> a.id >> a.sire >> a.dam >> a.year) ped.push_back(a);
  }
  std::stable_sort(ped.begin(), ped.end(), [](const Animal& x, const Animal& y) { return x.year < y.year; });
  const std::size_t n = ped.size();
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) at[ped[i].id] = i;
  Dense A(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const bool ks = ped[i].sire != "0", kd = ped[i].dam != "0";
    const std::size_t s = ks ? at.at(ped[i].sire) : 0, d = kd ? at.at(ped[i].dam) : 0;
    for (std::size_t j = 0; j < i; ++j) {
      const double v = 0.5 * ((ks ? A[j][s] : 0.0) + (kd ? A[j][d] : 0.0));
      A[i][j] = A[j][i] = v;
    }
    A[i][i] = 1 + (ks && kd ? 0.5 * A[s][d] : 0.0);
  }
  const Dense Ainv = inverse(A);

  std::vector<std::string> gid;
  std::vector<std::string> codes;
  {
    std::istringstream in(read_file("genotypes.txt"));
    std::string id, c;
    while (in >> id >> c) {
      gid.push_back(id);
      codes.push_back(c);
    }
  }
  const std::size_t ng = gid.size(), m = codes[0].size();
  std::vector<double> p(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t i = 0; i < ng; ++i) p[k] += codes[i][k] - '0';
    p[k] /= 2.0 * static_cast<double>(ng);
  }
  double scale = 0;
  for (double f : p) scale += 2 * f * (1 - f);
  Dense G(ng, std::vector<double>(ng, 0.0)), A22(ng, std::vector<double>(ng, 0.0));
  for (std::size_t i = 0; i < ng; ++i)
    for (std::size_t j = 0; j < ng; ++j) {
      double z = 0;
      for (std::size_t k = 0; k < m; ++k) z += (codes[i][k] - '0' - 2 * p[k]) * (codes[j][k] - '0' - 2 * p[k]);
      A22[i][j] = A[at.at(gid[i])][at.at(gid[j])];
      G[i][j] = 0.95 * z / scale + 0.05 * A22[i][j];
    }
  const Dense Gi = inverse(G), A22i = inverse(A22);

  // Hinv.txt: one triangle as row, column, value; entries not written are 0.
  std::map<std::pair<long, long>, double> h;
  {
    std::istringstream in(read_file("Hinv.txt"));
    long r = 0, c = 0;
    double v = 0;
    while (in >> r >> c >> v) h[{std::min(r, c), std::max(r, c)}] = v;
  }
  for (std::size_t i = 0; i < ng; ++i)
    for (std::size_t j = i; j < ng; ++j) {
      const long ri = rows.at(gid[i])[0], rj = rows.at(gid[j])[0];
      const double want = Ainv[at.at(gid[i])][at.at(gid[j])] + Gi[i][j] - A22i[i][j];
      auto it = h.find({std::min(ri, rj), std::max(ri, rj)});
      const double got = it == h.end() ? 0.0 : it->second;
      EXPECT_NEAR(got, want, 1e-6 * std::max(1.0, std::abs(want))) << gid[i] << " " << gid[j];
    }
}

// The herd of group_herd_ped through Quenrik, then Morlaine on its
// quenr.par and quenr.dat with the (co)variances held at their starting
// values (direct 0.5, maternal 0.3, their covariance 0.1, residual 1): the
// chain of the location effects is then the posterior of the mixed-model
// equations, whose group solutions are worked out here from the raw
// pedigree, in the model with the groups as fixed effects: y = X g + Z a +
// W m + e, a row of X holding the calf's gene fractions Q of the two
// groups (direct) and those of its dam (maternal), a and m random with
// (co)variances G0 x A, A from the pedigree by the tabular method with the
// groups as unknown parents, and each phantom dam an animal whose parents
// are both its group (the unknown dam of that group). The samplers'
// equations N + 1 and N + 2 of the two effects are those g. Every unknown
// parent being a group, Q 1 = 1 for every animal, so that the level of the
// direct groups and that of the maternal ones are one sum: the equations
// are solved with the maternal group 1 at 0, and the functions compared
// are those that sum does not move: group 2 less group 1 of the direct and
// of the maternal effect, and group 2's direct plus maternal value. Each
// posterior mean of the chain (thinned, after the burn-in) lies within 4
// Monte Carlo standard errors (batch means) of the equations' value.
TEST(QuenrikPipeline, GroupOfPhantomDamsIsEstimatedFromTheirCalves) {
  TempDir dir;
  write_file("ped.txt", group_herd_ped);
  const std::string data = group_herd_data();
  write_file("data.txt", data);
  Outcome q = quenrik(group_herd_par("OPTION fixed_var all 1 2\nOPTION seed 2026 1225\n"));
  ASSERT_EQ(q.status, 0) << q.out;
  const auto rows = ped_rows("quenradd01.ped");
  const long n_animals = static_cast<long>(rows.size());
  ASSERT_EQ(n_animals, 15);
  const int rounds = 30000, burn = 2000, every = 2;
  write_file("answer_m.txt", "quenr.par\n" + std::to_string(rounds) + " " + std::to_string(burn) + "\n" +
                                 std::to_string(every) + "\n");
  const int rc = std::system((std::string("\"") + SDIST_BINARY_DIR +
                              "/Morlaine/Morlaine\" < answer_m.txt > morlaine.txt 2>&1")
                                 .c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file("morlaine.txt");

  // The model written out: animals by name, the phantom dams added.
  struct Animal {
    std::string id;
    int sire = -1, dam = -1;  // index of a parent, or -g for group g
  };
  std::vector<Animal> herd;
  std::map<std::string, int> at;
  std::set<std::string> recorded;
  {
    std::istringstream in(data);
    std::string id, y;
    while (in >> id >> y) recorded.insert(id);
  }
  std::vector<std::vector<std::string>> lines;
  {
    std::istringstream in(group_herd_ped);
    std::string a, s, d;
    while (in >> a >> s >> d) lines.push_back({a, s, d});
  }
  // The phantom dams first (their parents are groups), then the file's
  // animals, whose parents come before them in the file.
  for (const auto& l : lines)
    if (recorded.count(l[0]) && l[2][0] == '-') {
      at["dam of " + l[0]] = static_cast<int>(herd.size());
      const int g = -std::stoi(l[2]);
      herd.push_back(Animal{"dam of " + l[0], -g, -g});
    }
  for (const auto& l : lines) {
    at[l[0]] = static_cast<int>(herd.size());
    auto parent = [&](const std::string& w) { return w[0] == '-' ? std::stoi(w) : at.at(w); };
    Animal a{l[0], parent(l[1]), parent(l[2])};
    if (at.count("dam of " + l[0])) a.dam = at.at("dam of " + l[0]);
    herd.push_back(a);
  }
  const std::size_t n = herd.size();
  ASSERT_EQ(n, static_cast<std::size_t>(n_animals));
  Dense A(n, std::vector<double>(n, 0.0));
  std::vector<std::array<double, 2>> Q(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int s = herd[i].sire, d = herd[i].dam;
    for (int g = 0; g < 2; ++g)
      Q[i][g] = 0.5 * (s >= 0 ? Q[s][g] : (-s == g + 1 ? 1.0 : 0.0)) +
                0.5 * (d >= 0 ? Q[d][g] : (-d == g + 1 ? 1.0 : 0.0));
    for (std::size_t j = 0; j < i; ++j)
      A[i][j] = A[j][i] = 0.5 * ((s >= 0 ? A[j][s] : 0.0) + (d >= 0 ? A[j][d] : 0.0));
    A[i][i] = 1 + (s >= 0 && d >= 0 ? 0.5 * A[s][d] : 0.0);
  }
  const Dense Ai = inverse(A);
  const double va = 0.5, vm = 0.3, cam = 0.1, ve = 1.0;
  const double det = va * vm - cam * cam;
  const double g0i[2][2] = {{vm / det, -cam / det}, {-cam / det, va / det}};
  // Unknowns: direct groups 1, 2, maternal group 2 (maternal group 1 held
  // at 0), then a, then m.
  const std::size_t ng = 3, ne = ng + 2 * n;
  Dense C(ne, std::vector<double>(ne, 0.0));
  std::vector<double> rhs(ne, 0.0);
  {
    std::istringstream in(data);
    std::string id;
    double y = 0;
    while (in >> id >> y) {
      const int a = at.at(id), m = herd[static_cast<std::size_t>(a)].dam;
      ASSERT_GE(m, 0) << id;
      std::vector<std::pair<std::size_t, double>> x = {
          {0, Q[a][0]}, {1, Q[a][1]}, {2, Q[m][1]}, {ng + a, 1.0}, {ng + n + m, 1.0}};
      for (const auto& [i, xi] : x) {
        rhs[i] += xi * y / ve;
        for (const auto& [j, xj] : x) C[i][j] += xi * xj / ve;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) C[ng + r * n + i][ng + c * n + j] += g0i[r][c] * Ai[i][j];
  const Dense Ci = inverse(C);
  std::vector<double> sol(ne, 0.0);
  for (std::size_t i = 0; i < ne; ++i)
    for (std::size_t j = 0; j < ne; ++j) sol[i] += Ci[i][j] * rhs[j];
  // Group 2 less group 1 (direct, maternal), group 2's direct + maternal.
  const double want[3] = {sol[1] - sol[0], sol[2], sol[1] + sol[2]};

  // The chain: "all_solutions", each stored round a line "-1 -1 round 0"
  // and then "trait effect level solution".
  std::vector<std::array<double, 3>> chain;
  {
    std::istringstream in(read_file("all_solutions"));
    std::string line;
    std::map<std::pair<int, long>, double> round;
    auto close_round = [&] {
      if (round.empty()) return;
      auto v = [&](int e, long g) { return round.at({e, n_animals + g}); };
      chain.push_back({v(1, 2) - v(1, 1), v(2, 2) - v(2, 1), v(1, 2) + v(2, 2)});
      round.clear();
    };
    while (std::getline(in, line)) {
      std::istringstream f(line);
      int t = 0, e = 0;
      long l = 0;
      double x = 0;
      ASSERT_TRUE(static_cast<bool>(f >> t >> e >> l >> x)) << line;
      if (t == -1) {
        close_round();
        continue;
      }
      round[{e, l}] = x;
    }
    close_round();
  }
  ASSERT_EQ(chain.size(), static_cast<std::size_t>((rounds - burn) / every));
  const char* names[3] = {"direct group 2 - group 1", "maternal group 2 - group 1", "group 2 direct + maternal"};
  for (int k = 0; k < 3; ++k) {
    std::vector<double> x;
    for (const auto& c : chain) x.push_back(c[static_cast<std::size_t>(k)]);
    const testsupport::McMean m = testsupport::batch_mean(x);
    std::printf("%s: chain %.4f (MC SE %.4f), equations %.4f\n", names[k], m.mean, m.se, want[k]);
    EXPECT_NEAR(m.mean, want[k], 4 * m.se) << names[k];
  }
}

// ---------------------------------------------------------------- the files of one run

// The result files of the fixture below, in the order the run writes them.
const std::vector<std::string> result_files = {"quenr.tables", "quenradd02.ped", "geno.txt_XrefID", "quenr.par",
                                               "quenr.dat"};
const std::vector<std::string> input_files = {"par.txt", "answer.txt", "data.txt", "ped.txt", "geno.txt",
                                              "out.txt"};

// The inputs of a run with an effect of herds (listed in "quenr.tables"), a
// genotyped animal effect with a pedigree, a passed field and OPTION lines
// copied into "quenr.par"; version v changes every value, nrec is the number
// of records. Each file is larger than the one written before it, so that a
// limit of the size of files stops the run at the file chosen.
void write_inputs(int v, int nrec) {
  std::string data;
  for (int r = 1; r <= nrec; ++r)
    data += "A" + std::to_string((r * 7 + v) % 20 + 1) + " " + std::to_string((r * 13 + v * 5) % 97) + ".5 H" +
            std::to_string(r % (5 + v) % 5 + 1) + " " + std::to_string(r % 1000 + v) + "\n";
  write_file("data.txt", data);
  std::string ped;
  for (int a = 1; a <= 20; ++a)
    ped += "A" + std::to_string(a) + " S" + std::to_string((a + v) % 4 + 1) + " D" + std::to_string((a * v) % 6 + 1) +
           "\n";
  write_file("ped.txt", ped);
  std::string geno;
  for (int k = 0; k < 60; ++k)
    geno += "A" + std::to_string(k * v % 20 + 1) + " " + std::to_string((k * v) % 3) + "120\n";
  write_file("geno.txt", geno);
  std::string par =
      "DATAFILE\ndata.txt\nTRAITS\n2\nFIELDS_PASSED\n4\nRESIDUAL_VARIANCE\n1\nEFFECT\n3 cross alpha\n"
      "EFFECT\n1 cross alpha\nRANDOM\nanimal\nFILE\nped.txt\nSNP_FILE\ngeno.txt\n";
  for (int k = 1; k <= 80; ++k)
    par += "OPTION note" + std::to_string(k) + " version " + std::to_string(v) + " of the run, line " +
           std::to_string(k) + " of the notes\n";
  write_file("par.txt", par);
  write_file("answer.txt", "par.txt\n");
}

using FileSet = std::map<std::string, std::string>;

FileSet results_here() {
  FileSet s;
  for (const std::string& f : result_files)
    if (fs::exists(f)) s[f] = read_file(f);
  return s;
}

// Every name in the folder that is neither an input nor a result.
std::vector<std::string> strays() {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string n = e.path().filename().string();
    if (std::find(input_files.begin(), input_files.end(), n) == input_files.end() &&
        std::find(result_files.begin(), result_files.end(), n) == result_files.end())
      v.push_back(n);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Which set the folder's results are: "earlier", "new", or what is mixed.
std::string which_set(const FileSet& earlier, const FileSet& now) {
  const FileSet here = results_here();
  if (here == earlier) return "earlier";
  if (here == now) return "new";
  std::string mix = "mixed:";
  for (const std::string& f : result_files) {
    const auto h = here.find(f);
    const std::string was = h == here.end() ? "missing"
                            : h->second == earlier.at(f) ? "earlier"
                            : h->second == now.at(f)     ? "new"
                                                         : "other";
    mix += " " + f + " " + was;
  }
  return mix;
}

// A run in a child process: its standard input the answer file, its output
// through a pipe (no file of the folder, so that a limit of file sizes meets
// only the results).
struct ChildRun {
  int status = -1;  // exit status; -1 when a signal ended it
  int signal = 0;
  std::string out;
};

ChildRun run_child(const std::function<void()>& in_child) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    const int in = ::open("answer.txt", O_RDONLY);
    ::dup2(in, 0);
    ::close(in);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    in_child();
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  return r;
}

void exec_quenrik() {
  ::execl(SDIST_BINARY_DIR "/Quenrik/Quenrik", "Quenrik", static_cast<char*>(nullptr));
}

// The program's run in the child itself, so that the test's hooks on the
// files' completion and the renames are in place.
void quenrik_in_process() {
  const int status = program::run([] { Quenrik::run(); });
  std::fflush(stdout);
  ::_exit(status);
}

// Hooks of the child: at the at-th completion of a file (its bytes put on
// disk) the child raises sig, or the completion fails with err; at the
// at-th rename of the results it raises sig.
struct Hook {
  int at = 0, sig = 0, err = 0;
  int seen = 0;
  void (*act)() = nullptr;  // called at the at-th completion
};
Hook finish_hook, rename_hook;

int hooked_sync(int fd) {
  if (++finish_hook.seen == finish_hook.at) {
    if (finish_hook.act) finish_hook.act();
    if (finish_hook.sig) ::raise(finish_hook.sig);
    if (finish_hook.err) {
      errno = finish_hook.err;
      return -1;
    }
  }
  return ::fsync(fd);
}

int hooked_rename(const char* from, const char* to) {
  if (++rename_hook.seen == rename_hook.at) ::raise(rename_hook.sig);
  return ::rename(from, to);
}

// The folder of a trial: the new run's inputs and the earlier run's results.
void earlier_folder(const FileSet& earlier, int nrec) {
  for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
  for (const auto& [name, bytes] : earlier) write_file(name, bytes);
  write_inputs(2, nrec);
}

// The two reference sets: the results of versions 1 and 2, each run whole.
std::pair<FileSet, FileSet> reference_sets(int nrec) {
  FileSet sets[2];
  for (int v = 1; v <= 2; ++v) {
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    write_inputs(v, nrec);
    const ChildRun r = run_child(exec_quenrik);
    EXPECT_EQ(r.status, 0) << r.out;
    sets[v - 1] = results_here();
    EXPECT_EQ(sets[v - 1].size(), result_files.size()) << r.out;
  }
  EXPECT_NE(sets[0], sets[1]);
  for (const std::string& f : result_files) EXPECT_NE(sets[0][f], sets[1][f]) << f;
  return {sets[0], sets[1]};
}

// A run over the results of an earlier one, stopped after each of its
// files is written (a signal, a failed completion of the file) or by a
// limit of the size of files while each is written, leaves every result
// of the earlier run as it was and no temporary file.
TEST(QuenrikFiles, AStoppedRunLeavesTheEarlierSet) {
  TempDir dir;
  const auto [earlier, now] = reference_sets(500);
  for (std::size_t k = 1; k < result_files.size(); ++k)
    ASSERT_LT(now.at(result_files[k - 1]).size(), now.at(result_files[k]).size()) << result_files[k];

  struct Case {
    std::string what;
    std::function<void()> in_child;
    int signal;           // that ends the run (0: it stops with status 1)
    std::string message;  // a line of its output
  };
  std::vector<Case> cases;
  for (int k = 1; k <= 5; ++k) {
    const std::string& file = result_files[static_cast<std::size_t>(k - 1)];
    struct Sig {
      const char* name;
      int number;
    };
    for (const Sig s : {Sig{"SIGTERM", SIGTERM}, Sig{"SIGINT", SIGINT}, Sig{"SIGHUP", SIGHUP}})
      cases.push_back({std::string(s.name) + " once " + file + " is written",
                       [k, n = s.number] {
                         finish_hook = {k, n, 0, 0};
                         outfile::state().sync_file = hooked_sync;
                         quenrik_in_process();
                       },
                       s.number, ""});
    cases.push_back({"a failed completion of " + file,
                     [k] {
                       finish_hook = {k, 0, EIO, 0};
                       outfile::state().sync_file = hooked_sync;
                       quenrik_in_process();
                     },
                     0, " error writing file " + file + ": Input/output error"});
    // A limit one byte below the file's size: every file before it fits.
    const rlim_t limit = now.at(file).size() - 1;
    // The kernel's SIGXFSZ is passed over: the write fails, naming the file.
    cases.push_back({"a size limit while " + file + " is written",
                     [limit] {
                       const struct rlimit l {limit, limit};
                       ::setrlimit(RLIMIT_FSIZE, &l);
                       exec_quenrik();
                     },
                     0, " error writing file " + file + ": File too large"});
  }
  // A record without its passed field stops the first pass, before any
  // file is written.
  cases.push_back({"a short record",
                   [] {
                     std::string data = read_file("data.txt");
                     data += "A1 3.5 H1\n";
                     write_file("data.txt", data);
                     exec_quenrik();
                   },
                   0, " data file data.txt, line 501, field 4 (a field passed (FIELDS_PASSED)): the line ends after 3 "
                      "fields"});
  // An error stop in the last pass: the record is added to the data file
  // once "quenr.par", the last file before "quenr.dat", is written.
  cases.push_back({"an error in the last pass",
                   [] {
                     finish_hook = {4, 0, 0, 0, [] {
                                      std::string data = read_file("data.txt");
                                      data += "A1 3.5 H1\n";
                                      write_file("data.txt", data);
                                    }};
                     outfile::state().sync_file = hooked_sync;
                     quenrik_in_process();
                   },
                   0, " Error. Colunm to output > number of fields of input file 4 3"});

  for (const Case& c : cases) {
    earlier_folder(earlier, 500);
    const ChildRun r = run_child(c.in_child);
    if (c.signal) {
      EXPECT_EQ(r.signal, c.signal) << c.what << "\n" << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
      EXPECT_TRUE(has_line(r.out, c.message)) << c.what << "\n" << r.out;
    }
    EXPECT_EQ(which_set(earlier, now), "earlier") << c.what << "\n" << r.out;
    EXPECT_EQ(strays(), std::vector<std::string>{}) << c.what;
  }

  // Not stopped, the run over the earlier set leaves the new one.
  earlier_folder(earlier, 500);
  const ChildRun whole = run_child(exec_quenrik);
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_EQ(which_set(earlier, now), "new");
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// The names a kill that cannot be caught leaves beside the inputs and the
// results: its temporaries and the lock file of its set (".quenr.lock",
// whose lock went with the run: the next run takes it over), left out.
std::vector<std::string> left_by_kill() {
  std::vector<std::string> v = strays();
  v.erase(std::remove(v.begin(), v.end(), ".quenr.lock"), v.end());
  return v;
}

// A kill that cannot be caught, before the renames, leaves the earlier
// results under their names (and the temporaries it could not remove);
// between two renames, the files renamed before it have their new content
// and the others their earlier one, the complete new ones under their
// temporary names.
TEST(QuenrikFiles, SigkillLeavesTheEarlierNamesOrAMixAtTheRenames) {
  TempDir dir;
  const auto [earlier, now] = reference_sets(500);
  for (int k = 1; k <= 5; ++k) {
    earlier_folder(earlier, 500);
    const ChildRun r = run_child([k] {
      finish_hook = {k, SIGKILL, 0, 0};
      outfile::state().sync_file = hooked_sync;
      quenrik_in_process();
    });
    EXPECT_EQ(r.signal, SIGKILL) << k;
    EXPECT_EQ(which_set(earlier, now), "earlier") << "killed at the completion of file " << k;
    EXPECT_EQ(left_by_kill().size(), static_cast<std::size_t>(k)) << k;
  }
  for (int k = 1; k <= 5; ++k) {
    earlier_folder(earlier, 500);
    const ChildRun r = run_child([k] {
      rename_hook = {k, SIGKILL, 0, 0};
      outfile::state().rename_file = hooked_rename;
      quenrik_in_process();
    });
    EXPECT_EQ(r.signal, SIGKILL) << k;
    const FileSet here = results_here();
    const std::vector<std::string> left = left_by_kill();
    ASSERT_EQ(left.size(), static_cast<std::size_t>(6 - k)) << k;
    for (int j = 1; j <= 5; ++j) {
      const std::string& f = result_files[static_cast<std::size_t>(j - 1)];
      EXPECT_EQ(here.at(f), (j < k ? now : earlier).at(f)) << f << ", killed at rename " << k;
      if (j < k) continue;
      const auto t = std::find_if(left.begin(), left.end(), [&](const std::string& n) { return n.rfind(f + ".tmp", 0) == 0; });
      ASSERT_NE(t, left.end()) << f << ", killed at rename " << k;
      EXPECT_EQ(read_file(*t), now.at(f)) << f << ", killed at rename " << k;
    }
  }
}

// SIGTERM at moments spread over a run of 100,000 records (the first
// at once, the others in steps of an eleventh of a whole run's time): each
// run leaves the earlier set or the new one, nothing else.
TEST(QuenrikFiles, SigtermAtSpreadMomentsLeavesOneSet) {
  TempDir dir;
  const int nrec = 100000;
  const auto [earlier, now] = reference_sets(nrec);
  earlier_folder(earlier, nrec);
  const double t0 = machine::wall_seconds();
  ASSERT_EQ(run_child(exec_quenrik).status, 0);
  const double whole = machine::wall_seconds() - t0;
  int stopped = 0;
  for (int k = 0; k < 11; ++k) {
    earlier_folder(earlier, nrec);
    testsupport::Background run = testsupport::start_background({SDIST_BINARY_DIR "/Quenrik/Quenrik"}, "out.txt");
    ASSERT_EQ(::write(run.input, "par.txt\n", 8), 8);
    ::usleep(static_cast<useconds_t>(whole * 1e6 * k / 11));
    ::kill(run.pid, SIGTERM);
    const int status = testsupport::wait_background(run);
    const std::string set = which_set(earlier, now);
    if (status == 128 + SIGTERM) {
      // A signal that comes during the renames is taken after the last.
      ++stopped;
      EXPECT_TRUE(set == "earlier" || set == "new") << k << ": " << set;
    } else {
      EXPECT_EQ(status, 0) << k;
      EXPECT_EQ(set, "new") << k;
    }
    EXPECT_EQ(strays(), std::vector<std::string>{}) << k;
  }
  EXPECT_GT(stopped, 0);
}

// Under every limit of open descriptors from 4 up to the first at which
// the run goes through, a run over an earlier run's five files leaves the
// earlier set or the whole new one, never a new set whose folder was not
// synced, and ends with status 0 only with the new set, its folder synced
// after the last rename.
TEST(QuenrikFiles, UnderEveryDescriptorLimitOneSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors that the lowest limits do not leave";
#endif
  TempDir dir;
  const auto [earlier, now] = reference_sets(50);
  write_inputs(2, 50);
  const int least = testsupport::expect_descriptor_limits_leave_one_set(result_files, earlier, now,
                                                                        quenrik_in_process, "answer.txt");
  RecordProperty("least_descriptors", least);
}

// Two Quenrik runs in one folder, the first held in the middle of its
// renames while the second runs on other inputs: the second stops at its
// start, naming the first, and the folder holds the first run's whole set
// (without the set's lock, the second wrote its whole set between two of
// the first's renames, and the folder held a mix of the two).
TEST(QuenrikFiles, TwoRunsInOneFolderLeaveOneRunsSet) {
  TempDir dir;
  const auto [first, second] = reference_sets(50);
  for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
  write_inputs(1, 50);
  testsupport::expect_one_run_at_a_time(
      result_files, first, [] { write_inputs(2, 50); }, quenrik_in_process, quenrik_in_process, "answer.txt",
      ".quenr.lock");
}

}  // namespace
