// The sampler's start-up: the built Morlaine program runs in a scratch
// folder with the parameter-file name and the prompt answers on standard
// input; the record decoder and the data part of the equations run in
// process on a model set up by hand. Expected lines follow the free-format
// rule of the suite (a leading blank, one blank between items, reals in
// their shortest form); the data part is worked by hand from the records.
#include "sampler/morlaine.h"
#include "sampler/morlaine_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "sampler_fixture.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame_state.h"
#include "sparse/sparsem.h"

using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using testsupport::has_line;
using testsupport::reset_sampler_modules;
using testsupport::sampler_par;

// Result of one program run. status is the exit code, or -1 when the run did not end by a normal
// exit; out is what the program wrote to standard output and standard error, merged in one text.
struct ProgramRun {
  int status = 0;
  std::string out;
};

// Writes par.txt, data.txt and the answer file by relative name and runs the program on them, so
// the caller must hold a TempDir before calling. The default answers ask for 10 samples with a
// burn-in of 2 and for storing each sample.
ProgramRun run_morlaine(const std::string& parameters, const std::string& data,
                        const std::string& answers = "10 2\n1\n") {
  write_file("par.txt", parameters);
  // Empty data leaves data.txt out altogether instead of writing an empty file; the missing-file
  // case relies on this.
  if (!data.empty()) write_file("data.txt", data);
  // The program asks for the parameter-file name first, so that name has to be the first line of
  // standard input, ahead of the numeric answers.
  write_file("answer", "par.txt\n" + answers);
  // The order of the redirections matters: 2>&1 has to follow "> out" so that error text lands in
  // the same file. The tests compare the end of that file with the refusal message.
  int rc = std::system(SDIST_BINARY_DIR "/Morlaine/Morlaine < answer > out 2>&1");
  ProgramRun r;
  // system() returns a wait status, not an exit code; WEXITSTATUS has a meaning only when
  // WIFEXITED holds.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("out");
  return r;
}

using testsupport::lines_of;

// The lines appear one after the other in the output.
bool has_lines(const std::string& out, const std::string& block) {
  // A plain substring search. Interior line breaks must match exactly, but the first line of the
  // block may match the tail of a longer line, so a block that has to start a line needs a leading
  // newline.
  return out.find(block) != std::string::npos;
}

// Printed when the rounds begin. Its absence from the output shows that a refused run stopped
// during start-up.
const char* kStarted = "* Start Gibbs iteration";

// One trait at column 1, one cross-classified effect of 3 levels at column 2.
std::string one_trait(const std::vector<std::string>& options = {}) {
  // Arguments in order: number of traits, trait columns, effect lines, residual (co)variance,
  // random-group text, options. The data for this model need two columns, the trait value and a
  // level from 1 to 3.
  return sampler_par(1, "1", {"2 3 cross"}, "1.0", "", options);
}

}  // namespace

// ---------------------------------------------------------------- start of the run

TEST(MorlaineRun, StartLineModelPrintPromptsAndEchoes) {
  TempDir dir;
  // The comma in "100, 20" counts as a separator: the echo expected further down is "100 20".
  ProgramRun r = run_morlaine(one_trait(), "1.5 1\n2.5 2\n3.5 3\n", "100, 20\n5\n");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> l = lines_of(r.out);
  ASSERT_GE(l.size(), 3u);
  // Pins the time stamp down to valid ranges: month 01 to 12, day 01 to 31, four-digit year, hour
  // 00 to 23, minutes and seconds 00 to 59, then three digits. The later stamps are checked for
  // their digit layout alone.
  std::regex start(R"( \* Start morlaine\.\.\.\.\.\.\.\.(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])-\d{4}  ([01][0-9]|2[0-3])h [0-5][0-9]m [0-5][0-9]s \d{3})");
  EXPECT_TRUE(std::regex_match(l[0], start)) << l[0];
  // rfind with start position 0 is a starts-with test; whatever follows the prompt on that line is
  // not compared.
  EXPECT_EQ(l[1].rfind(" name of parameter file?", 0), 0u) << l[1];
  EXPECT_EQ(l[2], "     MORLAINE ver. 2.102");
  EXPECT_TRUE(has_line(r.out, " Data record length = 2"));
  EXPECT_TRUE(has_lines(r.out,
                        " number of samples and length of burn-in\n 100 20\n"
                        "Give n to store every n-th sample? (1 means store all samples)\n 5\n"));
  EXPECT_TRUE(has_line(r.out, " Missing traits found in  0  records"));
  // Three levels, no pairs: three diagonal elements.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n read  3  records in  [0-9.e-]+  s,   3  nonzeroes\n)")));
  // regex_match needs the whole line to fit, so these patterns also prove that nothing trails the
  // time stamp.
  std::regex gibbs(R"( \* Start Gibbs iteration\d{2}-\d{2}-\d{4}  \d{2}h \d{2}m \d{2}s \d{3})");
  std::regex end(R"( \* End program\d{2}-\d{2}-\d{4}  \d{2}h \d{2}m \d{2}s \d{3})");
  std::regex iteration(R"( \* End of iteration\d{2}-\d{2}-\d{4}  \d{2}h \d{2}m \d{2}s \d{3})");
  ASSERT_GE(l.size(), 2u);
  // The rounds run between the start of the iteration and its end.
  std::size_t first = 0;
  while (first < l.size() && !std::regex_match(l[first], gibbs)) ++first;
  // If the start line was never found, first equals l.size() and this check fails too, so the next
  // access stays within the vector.
  ASSERT_LT(first + 1, l.size());
  EXPECT_EQ(l[first + 1], " 1  rounds");
  // The end block runs between the end of the iteration and the end line.
  std::size_t it = first;
  while (it < l.size() && !std::regex_match(l[it], iteration)) ++it;
  ASSERT_LT(it + 1, l.size());
  EXPECT_EQ(l[it + 1], " ave R");
  // Counted from the back, because the number of lines printed by the rounds and the end block is
  // not fixed here. This line must come directly before the end line.
  EXPECT_EQ(l[l.size() - 2], " solutions stored in file: \"final_solutions (binary)\"");
  EXPECT_TRUE(std::regex_match(l.back(), end)) << l.back();
  EXPECT_TRUE(std::filesystem::exists("gibbs_samples"));
}

// ---------------------------------------------------------------- options

TEST(MorlaineRun, OptionEchoLines) {
  // Two effects, a diagonal random group at effect 2.
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.5\n";
  // Two records for the models with two effects: trait value, level of effect 1, level of effect
  // 2.
  const std::string data2 = "1 1 1\n2 2 2\n";
  // Enough records of a binary and a censored 3-category trait to sample.
  std::string cens_data = "1 -3 1\n";
  // Columns are the binary trait, the 3-category trait and the level. The first records are "1 1
  // 1", "2 2 1", "1 3 2", "2 1 2". The level changes after two records rather than one, because a
  // level following i % 2 would tie each category of the binary trait to a single level. Over 12
  // records both levels meet each category of both traits. The "-3" record before the loop
  // supplies one censored code.
  for (int i = 0; i < 40; ++i)
    cens_data += std::to_string(i % 2 + 1) + " " + std::to_string(i % 3 + 1) + " " + std::to_string(i % 4 < 2 ? 1 : 2) + "\n";
  // stops tells whether the run must end with a non-zero status before the rounds. The expected
  // lines may stand anywhere in the output, so a case can check an echo in the middle of a run
  // that goes on to finish.
  struct Case {
    const char* what;
    std::string parameters;
    std::string data;
    bool stops;
    std::string lines;  // consecutive lines of the output
  };
  // In the prior cases the model has one random effect, so (1 + 1) * 2 = 4 values are needed and
  // "2 5" gives two. "2 5 -1 3" assigns 5 to effect 2 and, through the marker -1, 3 to the
  // residual; effect 1 is not listed and keeps 0, hence the echo 0 5 3. "cont" and "solution" are
  // each accepted and echoed before the combination is refused, which is why that case expects
  // both echoes ahead of the error.
  Case cases[] = {
      {"cat with fewer values than traits",
       sampler_par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0 0\n0 1 0\n0 0 1", "", {"cat 0 2"}), "1 1 1 1\n", true,
       " !!! error on # categorical traits !!!\n"},
      {"prior with the wrong count",
       sampler_par(1, "1", {"2 2 cross", "3 2 cross"}, "1.0", group, {"prior 2 5"}), data2, true,
       " *** wrong number of parameters\n It should be equal to (# random effect +1 ) * 2 =  4\n"
       " OPTION prior rndeff1 db1    rndeff2 db2 ...    rndeffn dbn    -1 dbres\n"},
      {"prior for one group and the residual",
       sampler_par(1, "1", {"2 2 cross", "3 2 cross"}, "1.0", group, {"prior 2 5 -1 3"}), data2, false,
       " *** use variances in parameter file as priors:\n"
       " *** degree of belief (default=0) =    0    5    3\n"},
      {"cont with solution",
       sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"cont 5000", "solution mean"}), "1 1\n", true,
       " *** continuous sampling selected *** previous # samples = 5000\n"
       " *** store posterior means and SD for solutions\n"
       " ??? cannot specify both cont and solutions or fixed_var at the same time\n"},
      {"censored limits",
       sampler_par(2, "1 2", {"3 3 2 cross"}, "1 0\n0 1", "", {"cat 2 3", "censored 0 5"}), cens_data, false,
       " 1 -th trait: # categories for each trait (linear=0): 2\n"
       " 2 -th trait: # categories for each trait (linear=0): 3\n"
       " number of categorical traits = 2\n"
       " 1 -th categorical trait: limit (default = 10): 0\n"
       " 2 -th categorical trait: limit (default = 10): 5\n"},
      {"seed pair", sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"seed 11 22"}), "1 1\n2 2\n3 1\n", false,
       " *** seed1 & seed2 : 11 22\n"},
      {"fixed_var with all", sampler_par(1, "1", {"2 2 cross", "2 2 cross", "2 2 cross"}, "1.0", "",
                                 {"fixed_var all 1 3"}), "1 1\n", false,
       " *** store all solutions every round\n *** store posterior means and SD for solutions\n"
       " *** store solutions for effect 1\n *** store solutions for effect 3\n"
       " *** fixed variances are used to estimate only solutions\n"},
      {"missing code", sampler_par(1, "1", {"2 2 cross"}, "1.0", "", {"missing -999"}), "1 1\n2 2\n3 1\n", false,
       " **** missing observation (default=0): -999\n **** but has not been tested ****\n"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that output files of an earlier case cannot affect this one.
    TempDir dir;
    ProgramRun r = run_morlaine(c.parameters, c.data);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure; the case name and
    // the full output go into the report.
    EXPECT_TRUE(has_lines(r.out, c.lines)) << c.what << "\n" << r.out;
    if (c.stops) {
      EXPECT_NE(r.status, 0) << c.what;
      EXPECT_EQ(r.out.find(kStarted), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    }
  }
  // "cat" with the wrong count stops before any echo.
  TempDir dir;
  // The table can only check that text is present. This extra run checks absence: with two values
  // for three traits, no per-trait category line may be printed.
  ProgramRun r = run_morlaine(sampler_par(3, "1 2 3", {"4 4 4 2 cross"}, "1 0 0\n0 1 0\n0 0 1", "", {"cat 0 2"}),
                              "1 1 1 1\n");
  EXPECT_EQ(r.out.find("-th trait"), std::string::npos);
}

// Each case must end with its message as the last text of the output, with a non-zero status,
// without starting the rounds and without leaving a gibbs_samples file.
TEST(MorlaineRun, RefusedOptionsAndAnswers) {
  struct Case {
    const char* what;
    std::string parameters;
    std::string answers;
    std::string message;  // the closing lines of the output
  };
  // Values sit right at the limits where there is one: interval 0 and 0 samples against a minimum
  // of 1, burn-in -1 against 0, and seed2 one above its maximum of 2147483398. In the "seed 0 0"
  // case the echo comes before the refusal, so both lines belong to the expected ending. "10"
  // alone leaves the burn-in unanswered when the input ends. "fixed_var mean 1 1" lists effect 1
  // twice and is counted as two effects.
  Case cases[] = {
      {"interval 0", one_trait(), "10 2\n0\n",
       " n to store every n-th sample must be at least 1; read 0\n"},
      {"no samples", one_trait(), "0 0\n1\n", " number of samples must be at least 1; read 0\n"},
      {"negative burn-in", one_trait(), "10 -1\n1\n", " length of burn-in must not be negative; read -1\n"},
      {"answer not an integer", one_trait(), "10 x2\n1\n",
       " answer \"x2\" to \" number of samples and length of burn-in\" is not an integer\n"},
      {"no answer", one_trait(), "10\n",
       " no answer to \" number of samples and length of burn-in\" on standard input\n"},
      {"seed 0 0", one_trait({"seed 0 0"}), "10 2\n1\n",
       " *** seed1 & seed2 : 0 0\n *** seed1 must lie in 1 .. 2147483562 ; read 0\n"},
      {"second seed too large", one_trait({"seed 5 2147483399"}), "10 2\n1\n",
       " *** seed2 must lie in 1 .. 2147483398 ; read 2147483399\n"},
      {"solution effect beyond the effects", one_trait({"solution mean 2"}), "10 2\n1\n",
       " OPTION solution : effect 2 outside 1 .. 1\n"},
      {"more fixed_var effects than effects", one_trait({"fixed_var mean 1 1"}), "10 2\n1\n",
       " OPTION fixed_var lists 2 effects; the model has 1\n"},
      {"censored without cat", one_trait({"censored 5"}), "10 2\n1\n",
       " OPTION censored needs OPTION cat with at least one categorical trait\n"},
      {"censored beyond the categorical traits", one_trait({"cat 2", "censored 5 5"}), "10 2\n1\n",
       " OPTION censored has 2 values for 1 categorical traits\n"},
      {"negative categories", one_trait({"cat -2"}), "10 2\n1\n",
       " !!! negative number of categories for trait 1 : -2\n"},
      {"option value not an integer", one_trait({"cont 1.5"}), "10 2\n1\n",
       " par.txt, line 15, field 3: \"1.5\" of OPTION cont is not a whole number\n"},
      {"answer with two signs", one_trait(), "10 +-2\n1\n",
       " answer \"+-2\" to \" number of samples and length of burn-in\" is not an integer\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ProgramRun r = run_morlaine(c.parameters, "1 1\n2 2\n", c.answers);
    EXPECT_NE(r.status, 0) << c.what;
    // Sizes are unsigned: with output shorter than the message, the subtraction in the next line
    // would wrap around and substr would throw. ASSERT ends the test before that.
    ASSERT_GE(r.out.size(), c.message.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find(kStarted), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists("gibbs_samples")) << c.what;
  }
}

// ---------------------------------------------------------------- model checks

TEST(MorlaineRun, FixedEffectAbsentFromATraitIsMadeRandom) {
  // The effect is read from column 3 for traits 1 and 2 and has column 0, meaning absent, for
  // trait 3. The program then turns the fixed effect into a random one and adds a huge value at
  // the diagonal position of trait 3: (1 - 1) * 3 + 3 = 3, hence g( 1 3 3 ). The printed
  // 999999995904 is 1e12 rounded to single precision.
  TempDir dir;
  ProgramRun r = run_morlaine(sampler_par(3, "1 2 4", {"3 3 0 2 cross"}, "1 0 0\n0 1 0\n0 0 1"), "1 2 1 4\n2 3 2 5\n1 1 1 1\n2 2 2 2\n3 1 1 3\n1 3 2 1\n2 1 1 2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_lines(r.out, " Effect  1  made random\n Added 999999995904  to g( 1 3 3 )\n")) << r.out;
}

// An effect must use the same column, and the same nesting column, for each trait that has it. A
// column 0 is allowed, as the test before this one shows; two different non-zero columns are not.
TEST(MorlaineRun, DesignsThatDifferBetweenTraitsAreRefused) {
  const std::string block =
      " Different design matrices found in effect not permitted in  this program\n"
      " Effect  1  needs to be split\n"
      "\n"
      "  If an effect is coded as\n"
      "         \" 1 1 2 2 1000 cross\"\n"
      " then it needs to be split as:\n"
      "         \" 1 1 0 0 1000 cross\"\n"
      "         \" 0 0 2 2 1000 cross\"\n";
  struct Case {
    const char* what;
    std::string parameters;
    std::string ending;
  };
  const std::string r3 = "1 0 0\n0 1 0\n0 0 1";
  // "3 4 0" reads the effect from column 3 for trait 1 and column 4 for trait 2. "3 3 2 cov 4 5"
  // shares the covariable column 3 but nests it in column 4 for one trait and column 5 for the
  // other. The last case joins effects of 2 and 4 levels in one random group, which gets a message
  // of its own.
  Case cases[] = {
      {"columns 3 4 0", sampler_par(3, "1 2 5", {"3 4 0 2 cross"}, r3), block},
      {"covariable nested in different columns",
       sampler_par(2, "1 2", {"3 3 2 cov 4 5"}, "1 0\n0 1"), block},
      {"random group of effects with different levels",
       sampler_par(1, "1", {"2 2 cross", "3 4 cross"}, "1.0",
           "RANDOM_GROUP\n1 2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n1 0\n0 1\n"),
       " effects of the random group at effect 1 have different numbers of levels: 2 (effect 1 ) and 4"
       " (effect 2 )\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Five fields, because the highest column used by the cases is 5.
    ProgramRun r = run_morlaine(c.parameters, "1 1 1 1 1\n");
    EXPECT_NE(r.status, 0) << c.what;
    ASSERT_GE(r.out.size(), c.ending.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << c.what << "\n" << r.out;
    EXPECT_FALSE(std::filesystem::exists("gibbs_samples")) << c.what;
  }
}

TEST(MorlaineRun, AbsentEffectOfARandomGroupGetsItsExtraTerm) {
  // Effects 2 and 3 correlated, effect 3 absent from trait 2: position
  // (3 - 2) * 2 + 2 = 4 of group 2's matrix.
  TempDir dir;
  // Two effects times two traits give a 4 by 4 matrix, with the traits running fastest within an
  // effect.
  const std::string g =
      "RANDOM_GROUP\n2 3\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n"
      "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  ProgramRun r = run_morlaine(sampler_par(2, "1 2", {"3 3 2 cross", "4 4 2 cross", "5 0 2 cross"}, "1 0\n0 1", g,
                                  {"prior 2 4 -1 4"}),
                              "1 2 1 1 2\n2 3 2 2 1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, " Added 999999995904  to g( 2 4 4 )")) << r.out;
  // The effect already belongs to a random group, so only the extra term is added and the
  // fixed-to-random message must not appear.
  EXPECT_EQ(r.out.find("made random"), std::string::npos);
}

// ---------------------------------------------------------------- thresholds

TEST(MorlaineRun, ThresholdSetUp) {
  struct Case {
    const char* what;
    std::string cat;
    std::string thresholds;  // option line, or empty
    bool stops;
    std::string lines;
  };
  // A trait with k categories has k - 1 thresholds: 3 for "cat 4", 1 for "cat 2", which is why a
  // second value for a binary trait is refused. Values given in the option are kept and the others
  // follow one apart, so "thresholds 3" yields 3, 4, 5. With 13 they would be 13, 14, 15, which
  // passes the bound of 14. Given values must also increase, so 1 followed by 0.5 stops the run
  // after both are echoed.
  Case cases[] = {
      {"four categories without the option", "cat 4", "", false,
       " * initial threshold for trait 1   category 1 0\n"
       " * initial threshold for trait 1   category 2 1\n"
       " * initial threshold for trait 1   category 3 2\n"},
      {"one fixed threshold at 0", "cat 4", "thresholds 0", false,
       " 1 2\n 1 -th category 1 -th threshold : 0\n"
       " * initial threshold for trait 1   category 1 0\n"
       " * initial threshold for trait 1   category 2 1\n"
       " * initial threshold for trait 1   category 3 2\n"},
      // Drawn thresholds start above the fixed one, one apart.
      {"one fixed threshold at 3", "cat 4", "thresholds 3", false,
       " 1 2\n 1 -th category 1 -th threshold : 3\n"
       " * initial threshold for trait 1   category 1 3\n"
       " * initial threshold for trait 1   category 2 4\n"
       " * initial threshold for trait 1   category 3 5\n"},
      {"digits of the option kept", "cat 3", "thresholds -0.1 0.35", false,
       " 1 3\n 1 -th category 1 -th threshold : -0.1\n 1 -th category 2 -th threshold : 0.35\n"},
      {"two values for a binary trait", "cat 2", "thresholds 0 1", true,
       " *** Check the option for thresholds: 1 -th category 2  > 1\n"},
      {"fixed thresholds that do not increase", "cat 4", "thresholds 1 0.5", true,
       " 1 3\n 1 -th category 1 -th threshold : 1\n 1 -th category 2 -th threshold : 0.5\n"
       " *** Check the option for thresholds: threshold 2 ( 0.5 ) not above threshold 1 ( 1 )\n"},
      {"drawn thresholds past the outer bound", "cat 4", "thresholds 13", true,
       " *** Check the option for thresholds: thresholds of categorical trait 1 must lie between -14 and 14\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> options{c.cat};
    // Without this test an empty string would be passed on as an option of its own.
    if (!c.thresholds.empty()) options.push_back(c.thresholds);
    std::string data;  // categories 1 to 3 spread over the levels
    // Records start "1 1", "2 2", "3 3", "1 2". Categories 2 and 3 stay at their own level, while
    // category 1 alternates between levels 1 and 2, so level 2 sees two different categories.
    // Category 4 does not occur in the data, and the "cat 4" cases must still run.
    for (int i = 0; i < 30; ++i) data += std::to_string(i % 3 + 1) + " " + std::to_string(i % 3 == 0 ? i % 2 + 1 : i % 3 + 1) + "\n";
    ProgramRun r = run_morlaine(one_trait(options), data);
    EXPECT_TRUE(has_lines(r.out, c.lines)) << c.what << "\n" << r.out;
    if (c.stops) {
      EXPECT_NE(r.status, 0) << c.what;
      EXPECT_EQ(r.out.find(kStarted), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(r.status, 0) << c.what;
    }
  }
}

// The thresholds option without a categorical trait is accepted and has no effect: the run
// succeeds and the word does not appear anywhere in the output.
TEST(MorlaineRun, NoThresholdLinesWithoutCategoricalTraits) {
  TempDir dir;
  ProgramRun r = run_morlaine(one_trait({"thresholds 0"}), "1 1\n2 2\n3 1\n");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("threshold"), std::string::npos);
}

// ---------------------------------------------------------------- data

TEST(MorlaineRun, NonzeroesOfTwoCrossedEffects) {
  // Effect 1 (3 levels) at column 2, effect 2 (4 levels) at column 3:
  // diagonals 1, 2, 3 and 4, 5, 7; pairs (1,4), (1,5), (2,5), (3,7), the
  // repeated record adding to existing elements: 10 elements.
  TempDir dir;
  // Record 4 has level 3 of effect 1 and level 4 of effect 2, that is equations 3 and 3 + 4 = 7.
  // Level 3 of effect 2, equation 6, is in no record and adds no element. A pair counts once,
  // although it can be read from both triangles.
  ProgramRun r = run_morlaine(sampler_par(1, "1", {"2 3 cross", "3 4 cross"}, "1.0"),
                              "1 1 1\n2 1 2\n3 2 2\n4 3 4\n5 1 1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n read  5  records in  \S+  s,   10  nonzeroes\n)"))) << r.out;
}

TEST(MorlaineRun, MissingTraitsAreCounted) {
  TempDir dir;
  // The default missing code is 0, so record 1 lacks trait 2 and record 2 lacks trait 1. Each
  // still has its other trait; a record with none would stop the run instead of being counted.
  ProgramRun r = run_morlaine(sampler_par(2, "1 2", {"3 3 2 cross"}, "1 0\n0 1"), "1 0 1\n0 2 2\n3 4 1\n2 3 2\n1 1 1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, " Missing traits found in  2  records"));
}

// Covers two kinds of fault: values that parse but break a rule of the model, reported with their
// record number, and lines that cannot be parsed or opened, reported with the file and line.
TEST(MorlaineRun, BadDataFilesAreRefusedWithTheirRecord) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string data;  // empty: no data file
    std::string ending;
  };
  // The three numbers after the categorical messages are record, trait and code. With "missing -9"
  // a 0 is no longer a missing value and falls below the lowest category, 1. Negative codes need
  // the censored option; with 3 categories they reach down to -(3 + 1) = -4, so -4 in record 1
  // passes and -5 in record 2 is refused. Level 4 exceeds the 3 levels of the model, and a
  // negative level has its own message.
  Case cases[] = {
      {"all traits missing", {}, "1 1\n0 2\n",
       " All traits are missing; eliminate such records!\n in record 2 of data file data.txt\n"},
      {"category above the categories", {"cat 3"}, "1 1\n4 2\n",
       " !!!Out of range: check the categorical data!!! 2 1 4\n in record 2 of data file data.txt\n"},
      {"category 0 with another missing code", {"cat 3", "missing -9"}, "1 1\n0 2\n",
       " !!!Out of range: check the categorical data!!! 2 1 0\n in record 2 of data file data.txt\n"},
      {"negative code on a trait not censored", {"cat 3"}, "1 1\n2 2\n-1 3\n",
       " !!!Check the negative categorical data!!! 3 1 -1\n in record 3 of data file data.txt\n"},
      {"censored code below the lowest", {"cat 3", "censored 5"}, "-4 1\n-5 2\n",
       " !!!Out of range: check the categorical data!!! 2 1 -5\n in record 2 of data file data.txt\n"},
      {"level above the levels", {}, "1 3\n1 4\n",
       " 4 > # levels : effect= 1   trait= 1\n in record 2 of data file data.txt\n"},
      {"level below 0", {}, "1 -2\n",
       " -2 < 0 (level) : effect= 1   trait= 1\n in record 1 of data file data.txt\n"},
      {"short line", {}, "1 1\n2\n", " data file data.txt line 2 : holds 1 fields; 2 needed\n"},
      {"blank line", {}, "1 1\n\n2 2\n", " data file data.txt line 2 : blank line\n"},
      {"field not a number", {}, "1 1\n2 x\n", " data file data.txt line 2 : field 2 \"x\" is not a number\n"},
      {"field with two signs", {}, "1 1\n+-2 1\n", " data file data.txt line 2 : field 1 \"+-2\" is not a number\n"},
      {"missing data file", {}, "", " cannot open file data.txt: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ProgramRun r = run_morlaine(one_trait(c.options), c.data);
    EXPECT_NE(r.status, 0) << c.what;
    ASSERT_GE(r.out.size(), c.ending.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find(kStarted), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists("gibbs_samples")) << c.what;
    if (c.data.empty()) {
      // The failed open must not have created the file as a side effect.
      EXPECT_FALSE(std::filesystem::exists("data.txt"));
    }
  }
}

TEST(MorlaineRun, AcceptedCodesAtTheirLimits) {
  // A category equal to the categories, censored codes down to -(NCAT+1),
  // a level equal to the levels, whole numbers written with a point, a sign
  // and a d exponent, level 0 (none).
  TempDir dir;
  // The last record "+2. 0.2d1" reads as category 2 and level 0.2 * 10 = 2. "-4 1" is the lowest
  // censored code for 3 categories, and "1 0" is a record to which the effect does not apply.
  ProgramRun r = run_morlaine(one_trait({"cat 3", "censored 0"}), "3 3\n-4 1\n-1 2.0\n1 0\n+2. 0.2d1\n");
  EXPECT_EQ(r.status, 0) << r.out;
}

namespace {

// The line of the parameter file on which text begins, counted from 1.
int line_of(const std::string& parameters, const std::string& text) {
  const std::size_t p = parameters.find(text);
  EXPECT_NE(p, std::string::npos) << text;
  return 1 + static_cast<int>(std::count(parameters.begin(), parameters.begin() + static_cast<long>(p), '\n'));
}

}  // namespace

// Every number field of a sampler run that is not a number of its kind
// stops the run before the rounds, naming where it stands and its text: an
// OPTION value (parameter file, line, field), a data field (data file,
// line, field: levels and categories are whole numbers, a level 1.5 or a
// category 1.9 was taken as 1) and an answer on standard input (the
// question).
TEST(MorlaineRun, NumberFieldsThatAreNotNumbersOfTheirKind) {
  const std::string group = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.5\n";
  // An OPTION line whose value T is the bad text; field: the value's word.
  struct OptionRow {
    std::string option;  // "name values", T standing for the text
    std::string parameters;  // the model (one_trait with the option when empty)
    int field;
    bool real;
  };
  // field counts the words of the line from 1, with OPTION as word 1 and the option name as word
  // 2, so a first value is field 3 and the T of "seed 5 T" is field 4. The second column selects
  // the model: empty for one_trait alone, "group" for the two-effect model with a random group,
  // anything else is a further option that this one depends on, such as "cat 2" for censored.
  const OptionRow option_rows[] = {
      {"cat T", "", 3, false},
      {"censored T", "cat 2", 3, false},
      {"seed 5 T", "", 4, false},
      {"residual T", "", 3, false},
      {"cont T", "", 3, false},
      {"prior 2 T -1 3", "group", 4, false},
      {"fixed_var mean T", "", 4, false},
      {"solution mean T", "", 4, false},
      {"missing T", "", 3, false},
      {"thresholds T", "cat 3", 3, true},
  };
  // Each text is paired with the wording expected for it. 99999999999 is a whole number but does
  // not fit 32 bits, so it gets the range wording; 1e39 is refused as not whole.
  const std::pair<const char*, const char*> bad_whole[] = {
      {"NA", "is not a whole number"},   {"x", "is not a whole number"},   {"1e39", "is not a whole number"},
      {"1.5", "is not a whole number"},  {"6x", "is not a whole number"},  {"0x10", "is not a whole number"},
      {"0,05", "is not a whole number"}, {"99999999999", "is not a whole number from -2147483648 to 2147483647"},
  };
  // 1.5 and 1e39 are missing from this list because they are valid reals; 1e400 lies beyond the
  // largest double, about 1.8e308.
  const std::pair<const char*, const char*> bad_real[] = {
      {"NA", "is not a number"},   {"x", "is not a number"},    {"6x", "is not a number"},
      {"0x10", "is not a number"}, {"0,05", "is not a number"}, {"1e400", "is out of the double-precision range"},
  };
  struct Case {
    std::string what, parameters, data, answers, ending;
  };
  std::vector<Case> cases;
  for (const OptionRow& o : option_rows) {
    const std::string name = o.option.substr(0, o.option.find(' '));
    // The two arrays have different lengths, hence different types, and could not be the two
    // branches of one conditional. Copying them into vectors gives both branches the same type,
    // and the range-for keeps the temporary vector alive during the loop.
    for (const auto& [text, fault] : o.real ? std::vector(std::begin(bad_real), std::end(bad_real))
                                            : std::vector(std::begin(bad_whole), std::end(bad_whole))) {
      std::string line = o.option;
      // Option names are in lower case, so the first capital T is the placeholder.
      line.replace(line.find('T'), 1, text);
      std::string par;
      if (o.parameters == "group")
        par = sampler_par(1, "1", {"2 2 cross", "3 2 cross"}, "1.0", group, {line});
      else if (!o.parameters.empty())
        par = one_trait({o.parameters, line});
      else
        par = one_trait({line});
      // The data and the answers are valid here, so the bad option value is the one thing that can
      // stop the run.
      cases.push_back({"OPTION " + line, par, "1 1\n2 2\n", "10 2\n1\n",
                       " par.txt, line " + std::to_string(line_of(par, "OPTION " + name)) + ", field " +
                           std::to_string(o.field) + ": \"" + text + "\" of OPTION " + name + " " + fault + "\n"});
    }
  }
  // Data fields: the level of effect 1 (column 2), the nesting level of a
  // covariable (column 3) and the category of a categorical trait (column
  // 1), each on line 2. Texts that are no number keep the reader's own
  // wording; commas separate the fields of a data line, so "0,05" is two.
  const std::string nested = sampler_par(1, "1", {"2 3 cov 3"}, "1.0");
  // what serves twice: as part of the case name and as the words that the program's message must
  // use for the field.
  struct DataRow {
    const char* what;
    std::string parameters;
    std::string line;  // record 2, T standing for the text
    int field;
  };
  const DataRow data_rows[] = {
      {"the level of effect 1", one_trait(), "2 T", 2},
      {"the nesting level of effect 1", nested, "2 0.5 T", 3},
      {"the category of trait 1", one_trait({"cat 3"}), "T 2", 1},
  };
  const char* first = "1 1 1\n";
  for (const DataRow& d : data_rows)
    for (const char* text : {"NA", "x", "6x", "0x10", "1.5", "1.9", "1e39", "3e9"}) {
      std::string line = d.line;
      line.replace(line.find('T'), 1, text);
      const std::string t(text);
      const std::string at = std::to_string(d.field);
      std::string ending;
      if (t == "1.5" || t == "1.9")
        ending = " data file data.txt, line 2, field " + at + ": \"" + t + "\" of " + d.what + " is not a whole number\n";
      else if (t == "3e9" || (t == "1e39" && d.field != 1))
        ending = " data file data.txt, line 2, field " + at + ": \"" + t + "\" of " + d.what +
                 " is not a whole number from -2147483648 to 2147483647\n";
      else if (t == "1e39")  // a trait is a single-precision value
        ending = " data file data.txt line 2 : field 1 \"1e39\" is out of the single-precision range\n";
      else
        ending = " data file data.txt line 2 : field " + at + " \"" + t + "\" is not a number\n";
      cases.push_back({std::string(d.what) + " " + t, d.parameters, first + line + "\n", "10 2\n1\n", ending});
    }
  // Answers: the number of samples, the burn-in and the interval.
  const std::string q1 = "\" number of samples and length of burn-in\"";
  const std::string q2 = "\"Give n to store every n-th sample? (1 means store all samples)\"";
  // The number of samples and the burn-in answer one question, so a fault in either is reported
  // with the same question text; the interval has its own.
  for (const char* text : {"NA", "1.5", "1e39", "0x10", "6x"}) {
    const std::string t(text);
    const std::string tail = "answer \"" + t + "\" to ";
    cases.push_back({"samples " + t, one_trait(), first, t + " 2\n1\n", " " + tail + q1 + " is not an integer\n"});
    cases.push_back({"burn-in " + t, one_trait(), first, "10 " + t + "\n1\n", " " + tail + q1 + " is not an integer\n"});
    cases.push_back({"interval " + t, one_trait(), first, "10 2\n" + t + "\n", " " + tail + q2 + " is not an integer\n"});
  }
  // Runs the collected option, data and answer cases under one set of checks: non-zero status, the
  // exact closing text, no rounds and no sample file.
  for (const Case& c : cases) {
    TempDir dir;
    ProgramRun r = run_morlaine(c.parameters, c.data, c.answers);
    EXPECT_NE(r.status, 0) << c.what;
    ASSERT_GE(r.out.size(), c.ending.size()) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find(kStarted), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists("gibbs_samples")) << c.what;
  }
}

// ---------------------------------------------------------------- in process

namespace {

// A model set up by hand: one trait at column 1, the effects given.
void hand_model(const std::vector<std::tuple<int, int, int, int>>& effects, int weight) {
  model::State& m = model::state();
  m.reset();
  m.datafile = "data.txt";
  m.ntrait = 1;
  m.neff = static_cast<int>(effects.size());
  m.pos_y = Vec<int>{1};
  m.pos_weight = weight;
  m.pos_eff.resize(m.neff, 1);
  m.nlev.resize(m.neff);
  m.effecttype.resize(m.neff);
  m.nestedcov.resize(m.neff, 1);
  m.randomtype.resize(m.neff, 1);
  m.randomnumb.resize(m.neff);
  m.randomfile.resize(m.neff);
  // A residual variance of 1 for the single trait.
  m.r.resize(1, 1, 1.0);
  m.rinv.resize(1, 1);
  m.g.resize(m.neff);
  int e = 0;
  // The model arrays count from 1, so e is raised before it is used.
  for (auto [pos, nlev, type, nest] : effects) {
    ++e;
    m.pos_eff(e, 1) = pos;
    m.nlev(e) = nlev;
    m.effecttype(e) = type;
    m.nestedcov(e, 1) = nest;
  }
}

}  // namespace

// Single precision holds consecutive whole numbers only up to 2^24 = 16777216. The levels used
// here lie above that, so they survive only when they are kept as integers beside the
// single-precision values.
TEST(MorlaineDecode, LevelAboveSingleFloatPrecisionIsExact) {
  hand_model({{2, 30000000, 0, 0}}, 0);
  Morlaine::State& st = Morlaine::state();
  st.reset();
  Morlaine::record_length();
  Morlaine::record_columns();
  // The two record buffers take their size from RECLEN, so they are set up after record_length has
  // run. The remaining arrays need one entry here: one trait, one effect.
  st.INDATA = Vec<float>(st.RECLEN);
  st.INLEVEL = Vec<i64>(st.RECLEN);
  st.Y = Vec<float>(1);
  st.ADDRESS.resize(1, 1);
  st.WEIGHT_COV.resize(1, 1);
  // Sets the starting equation of each effect, which the address step adds to the level. The only
  // effect starts at 0, so address and level are equal in this test.
  Morlaine::sum_levels();
  Morlaine::parse_record("2.5 20000001", 1);
  Morlaine::decode_record();
  Morlaine::find_addresses0(1);
  // As a single-precision number 20000001 would be 20000000.
  EXPECT_EQ(st.INLEVEL(2), 20000001);
  EXPECT_EQ(st.ADDRESS(1, 1), 20000001);
  EXPECT_EQ(st.Y(1), 2.5f);
  EXPECT_EQ(st.WEIGHT, 1.0);
  // 20000003 would be 20000004.
  Morlaine::parse_record("1,20000003", 2);
  // No decode_record call comes in between, so the new address follows from what parse_record
  // stored. The record also shows that a comma separates fields as a blank does.
  Morlaine::find_addresses();
  EXPECT_EQ(st.ADDRESS(1, 1), 20000003);
  model::state().reset();
  st.reset();
}

TEST(MorlaineDecode, DataPartHoldsWeightSumsAndNestedSquares) {
  TempDir dir;
  // Effect 1: cross, 3 levels at column 2. Effect 2: covariable at column 3
  // nested in the levels of column 2. Weight at column 4.
  hand_model({{2, 3, 0, 0}, {3, 3, 1, 2}}, 4);
  // The values are sums of powers of two, so the weighted sums come out exact in binary and can be
  // compared with EXPECT_EQ.
  write_file("data.txt",
             "10 1 2.0 0.5\n"
             "11 1 3.0 2.0\n"
             "12 2 1.5 1.0\n"
             "13 3 -1.0 4.0\n");
  Morlaine::State& st = Morlaine::state();
  st.reset();
  testsupport::reset_frame();
  // run_capture turns a stop of the program into r.stopped and r.message, so a refusal fails the
  // test instead of ending the process. The order is fixed: option arrays and tables first, then
  // the offsets of the effects, then the pass over the data that uses them.
  auto r = run_capture([] {
    Morlaine::option_arrays();
    Morlaine::data_tables();
    Morlaine::sum_levels();
    Morlaine::data_part();
  });
  ASSERT_FALSE(r.stopped) << r.message;
  const sparsem::sparse_ija& x = st.XX_IJA;
  // Equations 1 to 3 belong to effect 1 and 4 to 6 to effect 2, three levels each.
  ASSERT_EQ(x.n, 6);
  // Sums of weights per level of effect 1.
  EXPECT_EQ(sparsem::get_sparse_ija(1, 1, x), 2.5);
  EXPECT_EQ(sparsem::get_sparse_ija(2, 2, x), 1.0);
  EXPECT_EQ(sparsem::get_sparse_ija(3, 3, x), 4.0);
  // Sums of w x^2 per nesting level: 0.5*4 + 2*9, 1*2.25, 4*1.
  EXPECT_EQ(sparsem::get_sparse_ija(4, 4, x), 20.0);
  EXPECT_EQ(sparsem::get_sparse_ija(5, 5, x), 2.25);
  EXPECT_EQ(sparsem::get_sparse_ija(6, 6, x), 4.0);
  // Between the two effects, w x, held in both triangles.
  EXPECT_EQ(sparsem::get_sparse_ija(1, 4, x), 7.0);
  EXPECT_EQ(sparsem::get_sparse_ija(4, 1, x), 7.0);
  EXPECT_EQ(sparsem::get_sparse_ija(3, 6, x), -4.0);
  // 6 diagonals and 3 pairs.
  EXPECT_EQ(st.XX_NNZ, 9);
  EXPECT_EQ(st.NREC, 4);
  // Records kept: the trait and covariable as values, levels as integers.
  Morlaine::take_record(4);
  EXPECT_EQ(st.INDATA(1), 13.0f);
  EXPECT_EQ(st.INDATA(3), -1.0f);
  EXPECT_EQ(st.INLEVEL(2), 3);
  // Within-level blocks: effect 1 and effect 2 are separate groups of one.
  Morlaine::build_point_diag();
  ASSERT_EQ(st.POINT_DIAG(1).rows(), 3);
  ASSERT_EQ(st.POINT_DIAG(1).cols(), 1);
  // The entries are positions in the sparse structure, not values. Looking up ja there must give
  // the column of the diagonal element: l for effect 1 and 3 + l for effect 2.
  for (int l = 1; l <= 3; ++l) {
    EXPECT_EQ(x.ja(st.POINT_DIAG(1)(l, 1)), l);
    EXPECT_EQ(x.ja(st.POINT_DIAG(2)(l, 1)), 3 + l);
  }
  testsupport::reset_frame();
  model::state().reset();
  st.reset();
}

TEST(MorlaineDecode, BlockPositionsOfACorrelatedPair) {
  TempDir dir;
  // Two correlated effects of 2 levels each (columns 2 and 3).
  hand_model({{2, 2, 0, 0}, {3, 2, 0, 0}}, 0);
  // Joins effects 1 and 2 into one correlated block headed by effect 1. g(1) needs its full size
  // here because hand_model leaves the matrices of g empty.
  model::state().randomtype(1) = 2;
  model::state().randomnumb(1) = 2;
  model::state().g(1).resize(model::maxcorr, model::maxcorr);
  write_file("data.txt", "1 1 1\n2 2 1\n");
  Morlaine::State& st = Morlaine::state();
  st.reset();
  testsupport::reset_frame();
  auto r = run_capture([] {
    Morlaine::option_arrays();
    Morlaine::data_tables();
    Morlaine::sum_levels();
    Morlaine::data_part();
    Morlaine::build_point_diag();
  });
  ASSERT_FALSE(r.stopped) << r.message;
  const sparsem::sparse_ija& x = st.XX_IJA;
  const Mat<i64>& pd = st.POINT_DIAG(1);
  ASSERT_EQ(pd.rows(), 2);
  // A block of two effects stores its upper triangle in 2 * 3 / 2 = 3 columns, in the order first
  // diagonal, pair, second diagonal.
  ASSERT_EQ(pd.cols(), 3);
  // Level 1: (1,1), (1,3), (3,3) all present. Level 2: (2,2), (4,4), but
  // no record has level 2 of both effects: (2,4) is absent (0).
  EXPECT_EQ(x.ja(pd(1, 1)), 1);
  EXPECT_EQ(x.ja(pd(1, 2)), 3);
  // ja alone would also match column 3 in another row. The bounds ia(1) and ia(2) prove that the
  // position belongs to row 1; the same holds for row 3 below.
  EXPECT_GE(pd(1, 2), x.ia(1));
  EXPECT_LT(pd(1, 2), x.ia(2));
  EXPECT_EQ(x.ja(pd(1, 3)), 3);
  EXPECT_GE(pd(1, 3), x.ia(3));
  EXPECT_EQ(x.ja(pd(2, 1)), 2);
  // Positions count from 1, so 0 can mark a pair without an element. Code that uses these
  // positions has to test for 0 before it reads the matrix.
  EXPECT_EQ(pd(2, 2), 0);
  // No record has level 2 of effect 2 (equation 4) either, yet its diagonal must have a position,
  // unlike the absent pair.
  EXPECT_EQ(x.ja(pd(2, 3)), 4);
  testsupport::reset_frame();
  model::state().reset();
  st.reset();
}

// A round is stored when it lies after the burn-in and is a multiple of NINT. The multiples are
// counted from round 1, not from the end of the burn-in, so burn-ins of 1000 and 1001 store the
// same rounds: 9999 / 3 - 999 / 3 = 3333 - 333 = 3000.
TEST(MorlaineRounds, StoredRounds) {
  Morlaine::State& st = Morlaine::state();
  st.reset();
  st.NSAMPLES = 10000;
  st.NINT = 3;
  for (int burnin : {1000, 1001}) {
    st.BURNIN = burnin;
    int stored = 0, first = 0, last = 0;
    for (int round = 1; round <= 10000; ++round)
      if (Morlaine::stored_round(round)) {
        ++stored;
        if (first == 0) first = round;
        last = round;
      }
    // Rounds 1002, 1005, ..., 9999 either way (the formula
    // (NSAMPLES - BURNIN) / NINT would give 2999 for BURNIN 1001).
    EXPECT_EQ(stored, 3000);
    EXPECT_EQ(first, 1002);
    EXPECT_EQ(last, 9999);
    // The running count must agree with the rounds picked one by one: 0 just before the first
    // stored round, 1 at that round and 3000 at the end.
    EXPECT_EQ(Morlaine::stored_rounds_upto(10000), 3000);
    EXPECT_EQ(Morlaine::stored_rounds_upto(1002), 1);
    EXPECT_EQ(Morlaine::stored_rounds_upto(1001), 0);
  }
  // 0 is a multiple of 3 but lies before the burn-in has ended.
  EXPECT_FALSE(Morlaine::stored_round(0));
  st.reset();
}

// One column can serve two effects in two roles, so its integer and its real reading must both be
// kept. Record 1 gives equation 2 through level 2, and equation 3 + 1 = 4 with coefficient 2.
TEST(MorlaineDecode, ColumnReadAsLevelAndAsValue) {
  TempDir dir;
  // Column 2 is the level of effect 1 (3 levels) and the value of the
  // covariable effect 2 (1 level): 2 is level 2 and coefficient 2.
  hand_model({{2, 3, 0, 0}, {2, 1, 1, 0}}, 0);
  write_file("data.txt", "5 2\n6 1\n");
  Morlaine::State& st = Morlaine::state();
  st.reset();
  testsupport::reset_frame();
  auto r = run_capture([] {
    Morlaine::option_arrays();
    Morlaine::data_tables();
    Morlaine::sum_levels();
    Morlaine::data_part();
  });
  ASSERT_FALSE(r.stopped) << r.message;
  const sparsem::sparse_ija& x = st.XX_IJA;
  EXPECT_EQ(sparsem::get_sparse_ija(2, 2, x), 1.0);
  // The element between a level and the covariable is the coefficient itself, as the weight is 1:
  // 2 from record 1 and 1 from record 2.
  EXPECT_EQ(sparsem::get_sparse_ija(2, 4, x), 2.0);
  EXPECT_EQ(sparsem::get_sparse_ija(1, 4, x), 1.0);
  EXPECT_EQ(sparsem::get_sparse_ija(4, 4, x), 5.0);  // 2^2 + 1^2
  // Replays a stored record in three steps: take_record fills INDATA and INLEVEL, decode_record
  // and find_addresses then work from them. The addresses and the coefficient must equal those
  // used when the data part was built.
  Morlaine::take_record(1);
  EXPECT_EQ(st.INDATA(2), 2.0f);
  EXPECT_EQ(st.INLEVEL(2), 2);
  Morlaine::decode_record();
  Morlaine::find_addresses();
  EXPECT_EQ(st.ADDRESS(1, 1), 2);
  EXPECT_EQ(st.ADDRESS(2, 1), 4);
  EXPECT_EQ(st.WEIGHT_COV(2, 1), 2.0);
  // The frame, the model and the sampler state are shared by the tests in this process, so each is
  // cleared for the next one.
  testsupport::reset_frame();
  model::state().reset();
  st.reset();
}
