/*
 * Checks the printed report of a model's parameters, and the stops on matrices that are not
 * positive definite, against text spelled out to the last blank. The tests fill the module-wide
 * model state by hand, with no parameter file read, then capture what print_parameters writes.
 * Since that state outlives a test, each one starts from a reset, its own or the one in
 * two_trait_model. Expected lines are put together by column with Line and pad, and
 * head_two_traits holds the part that the full report and the residual stop have in common.
 */
#include "dense/textop_print.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/program.h"

using testsupport::run_capture;

namespace {

// A line built item by item: each item starts at the given column (from 1).
struct Line {
  // The line so far, without its newline, which str() adds.
  std::string s;
  // Fills with blanks up to column col - 1, so at(30, " 2") puts the blank in column 30 and the 2
  // in column 31. Text already past col - 1 would be cut by the resize, so items must be added
  // from left to right.
  Line& at(std::size_t col, const std::string& item) {
    s.resize(col - 1, ' ');
    s += item;
    return *this;
  }
  Line& then(const std::string& item) {
    s += item;
    return *this;
  }
  std::string str() const { return s + "\n"; }
};

// w must not be below the length of s: the difference is unsigned and would wrap. The trailing
// blanks matter, because the output is compared exactly.
std::string pad(const std::string& s, std::size_t w) { return s + std::string(w - s.size(), ' '); }

// Two traits, a nested covariable and two cross-classified effects, the
// latter two a correlated random group (2, 3).
void two_trait_model() {
  model::state().reset();
  model::state().parfile = "par.txt";
  model::state().datafile = "data.txt";
  model::state().ntrait = 2;
  model::state().neff = 3;
  model::state().pos_y = Vec<int>{3, 4};
  model::state().pos_weight = 0;
  model::state().pos_eff.resize(3, 2);
  model::state().nestedcov.resize(3, 2);
  // The table counts from 0 and the model's arrays from 1, hence the - 1 in the copy.
  const int cols[3][2] = {{5, 5}, {2, 2}, {2, 2}};
  for (int k = 1; k <= 3; ++k)
    for (int t = 1; t <= 2; ++t) model::state().pos_eff(k, t) = cols[k - 1][t - 1];
  // Only the covariable gets nested positions, and only its line in the expected report ends with
  // them, from column 90.
  model::state().nestedcov(1, 1) = model::state().nestedcov(1, 2) = 1;
  model::state().nlev = Vec<int>{1, 1000, 1000};
  model::state().effecttype = Vec<int>{1, 0, 0};
  model::state().randomtype = Vec<int>{1, 3, 1};
  // The group is entered at its first effect: 2 at effect 2 covers effects 2 and 3, and effect 3
  // itself has 0.
  model::state().randomnumb = Vec<int>{0, 2, 0};
  model::state().randomfile = Vec<std::string>{"", "ped.txt", ""};
  model::state().r.resize(2, 2);
  model::state().r(1, 1) = 1;
  model::state().r(1, 2) = model::state().r(2, 1) = 0.5;
  model::state().r(2, 2) = 2;
  model::state().g.resize(3);
  for (int k = 1; k <= 3; ++k) model::state().g(k).resize(model::maxcorr, model::maxcorr);
  // Rows run over the traits within each effect: trait 1 and 2 of effect 2, then trait 1 and 2 of
  // effect 3. So 250 at (4, 4) belongs to trait 2 of effect 3, the last row of the printed table.
  const double g[4][4] = {{10, 1, 2, 0.5}, {1, 20, 0.5, 3}, {2, 0.5, 5, 0}, {0.5, 3, 0, 250}};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) model::state().g(2)(i, j) = g[i - 1][j - 1];
}

// The last line holds a single blank, which is part of the expected text.
const std::string remarks =
    "\n"
    " REMARKS\n"
    " (1) Weight position 0 means no weights utilized\n"
    " (2) Effect positions of 0 for some effects and traits means that such\n"
    "     effects are missing for specified traits\n"
    " \n";

// Ends at the title of the residual matrix, before its rows, so that the test of the residual stop
// can put the error line straight after it.
std::string head_two_traits() {
  return "     TEST 1.0\n"
         "\n" +
         Line().then(" Parameter file:").at(30, pad("par.txt", 40)).str() +
         Line().then(" Data file:").at(30, pad("data.txt", 40)).str() +
         Line().then(" Number of Traits").at(30, " 2").str() +
         Line().then(" Number of Effects").at(30, " 3").str() +
         Line().then(" Position of Observations").at(30, "  3  4").str() +
         Line().then(" Position of Weight (1)").at(30, "  0").str() +
         Line().then(" Value of Missing Trait/Observation").at(40, "       0").str() +
         "\n"
         "EFFECTS\n" +
         Line().then(" #  type").at(25, "position (2)").at(45, "levels   [positions for nested]").str() +
         Line().then(" 1  ").then(pad("covariable", 19)).then("  5  5").at(75, "         1").at(90, "  1  1").str() +
         Line().then(" 2  ").then(pad("cross-classified", 19)).then("  2  2").at(75, "      1000").str() +
         Line().then(" 3  ").then(pad("cross-classified", 19)).then("  2  2").at(75, "      1000").str() +
         "\n"
         " Residual (co)variance Matrix\n";
}

}  // namespace

// The matrix values differ in size to cover the number layout: the group table shows four
// significant digits (10.00, 0.5000, 250.0), the residual matrix five (1.0000, 0.50000).
TEST(PrintParameters, GoldenTwoTraitModelWithCorrelatedGroup) {
  two_trait_model();
  const std::string want =
      head_two_traits() +
      "  1.0000     0.50000    \n"
      " 0.50000      2.0000    \n"
      "\n" +
      Line().then(" correlated random effects").at(30, "  2  3").str() +
      Line().then(" Type of Random Effect:").at(30, "additive animal").str() +
      Line().then(" Pedigree File:").at(30, pad("ped.txt", 40)).str() +
      " trait   effect    (CO)VARIANCES\n"
      "  1       2     10.00       1.000       2.000      0.5000    \n"
      "  2       2     1.000       20.00      0.5000       3.000    \n"
      "  1       3     2.000      0.5000       5.000       0.000    \n"
      "  2       3    0.5000       3.000       0.000       250.0    \n" +
      remarks;
  auto r = run_capture([] { textop::print_parameters("TEST 1.0"); });
  EXPECT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, want);
}

TEST(PrintParameters, ResidualNotPositiveDefiniteStops) {
  two_trait_model();
  // With 2 off the diagonal and 1 on it the determinant is 1 - 4 = -3, so the matrix is symmetric
  // but not positive definite.
  model::state().r(1, 2) = model::state().r(2, 1) = 2;
  model::state().r(2, 2) = 1;
  int status = 0;
  // Going through program::run gives the exit status of the stop as well as the output.
  std::string out = testsupport::capture_stdout(
      [&] { status = program::run([] { textop::print_parameters("TEST 1.0"); }); });
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, head_two_traits() + " R  Matrix not positive definite\n");
}

TEST(PrintParameters, GroupNotPositiveDefiniteStopsAfterItsTypeLines) {
  two_trait_model();
  // A negative diagonal element is enough to rule out positive definiteness. The residual matrix
  // stays valid, so the report gets as far as the group.
  model::state().g(2)(4, 4) = -250;
  auto r = run_capture([] { textop::print_parameters("TEST 1.0"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, "");
  const std::string tail = Line().then(" Pedigree File:").at(30, pad("ped.txt", 40)).str() +
                           " G  Matrix not positive definite\n";
  // Must be an ASSERT: with a shorter output the subtraction below would wrap and substr would
  // throw.
  ASSERT_GE(r.output.size(), tail.size());
  EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
}

TEST(PrintParameters, OneTraitSingleEffectGroupAndUnknownEffectType) {
  model::state().reset();
  model::state().parfile = "p";
  model::state().datafile = "d";
  model::state().ntrait = 1;
  model::state().neff = 2;
  model::state().pos_y = Vec<int>{1};
  model::state().pos_weight = 7;
  model::state().pos_eff.resize(2, 1);
  model::state().pos_eff(1, 1) = 2;
  model::state().pos_eff(2, 1) = 3;
  model::state().nestedcov.resize(2, 1);
  model::state().nlev = Vec<int>{4, 12};
  model::state().effecttype = Vec<int>{5, 0};
  model::state().randomtype = Vec<int>{1, 2};
  // A group of one effect gets the title " Random Effect(s)" with its number at column 20, not the
  // correlated title with numbers at column 30.
  model::state().randomnumb = Vec<int>{0, 1};
  // With no file for the diagonal effect, the expected report has no pedigree line.
  model::state().randomfile = Vec<std::string>{"", ""};
  model::state().r.resize(1, 1);
  model::state().r(1, 1) = 0;  // an all-zero matrix passes and is printed
  model::state().g.resize(2);
  for (int k = 1; k <= 2; ++k) model::state().g(k).resize(model::maxcorr, model::maxcorr);
  // One trait times one effect uses only element (1, 1) of the maxcorr matrix, so the table has a
  // single row and value.
  model::state().g(2)(1, 1) = 3.5;
  const std::string want =
      "     one\n"
      "\n" +
      Line().then(" Parameter file:").at(30, pad("p", 40)).str() +
      Line().then(" Data file:").at(30, pad("d", 40)).str() +
      Line().then(" Number of Traits").at(30, " 1").str() +
      Line().then(" Number of Effects").at(30, " 2").str() +
      Line().then(" Position of Observations").at(30, "  1").str() +
      Line().then(" Position of Weight (1)").at(30, "  7").str() +
      Line().then(" Value of Missing Trait/Observation").at(40, "       0").str() +
      "\nEFFECTS\n" +
      Line().then(" #  type").at(25, "position (2)").at(45, "levels   [positions for nested]").str() +
      Line().then(" 1  ").then(pad("???", 19)).then("  2").at(75, "         4").str() +
      Line().then(" 2  ").then(pad("cross-classified", 19)).then("  3").at(75, "        12").str() +
      "\n Residual (co)variance Matrix\n"
      "  0.0000    \n"
      "\n" +
      Line().then(" Random Effect(s)").at(20, "  2").str() +
      Line().then(" Type of Random Effect:").at(30, "diagonal").str() +
      " trait   effect    (CO)VARIANCES\n"
      "  1       2     3.500    \n" +
      remarks;
  auto r = run_capture([] { textop::print_parameters("one"); });
  EXPECT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, want);
}
