// The reader of the parameter file: the model part read into module model
// (a minimal file, groups, types and files, the program's prompt and exit
// status), its stops on faulty files, and every field read as a number
// named with its file, line and field when it is no number of its kind.
#include "frame/parfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "capture.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/units.h"
#include "frame_state.h"

using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Every test starts from the start state of the units, the model and the
// readers.
class Parfile : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::reset_readers(); }
};

// Runs read_parameters as a program does, answering the prompt with name.
struct ParRun {
  int status;
  std::string out;
};
ParRun run_read_parameters(const std::string& name) {
  write_file("answer.txt", name + "\n");
  EXPECT_NE(std::freopen("answer.txt", "r", stdin), nullptr);
  ParRun r{};
  auto c = run_capture(parfile::read_parameters);
  r.status = c.stopped ? 1 : 0;
  r.out = c.output + c.message;
  return r;
}

const char* kMinimal =
    "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n3\n"
    "WEIGHT(S)\n\nEFFECTS:\n2 10 cross\nRANDOM_RESIDUAL\n1.0\n";

std::string two_trait_head(const std::string& effects) {
  return "DATAFILE\nd\nNUMBER_OF_TRAITS\n2\nNUMBER_OF_EFFECTS\n3\nOBSERVATION(S)\n4 5\n"
         "WEIGHT(S)\n6\nEFFECTS:\n" + effects + "RANDOM_RESIDUAL VALUES\n1 0.5\n0.5 2\n";
}

// A model of nt traits and two effects in one diagonal group: W = 2 nt.
std::string wide_group(int nt) {
  auto repeat = [](const std::string& w, int k) {
    std::string s;
    for (int i = 0; i < k; ++i) s += w + " ";
    return s;
  };
  return "DATAFILE\nd\nNUMBER_OF_TRAITS\n" + std::to_string(nt) + "\nNUMBER_OF_EFFECTS\n2\n" +
         "OBSERVATION(S)\n" + repeat("1", nt) + "\nWEIGHT(S)\n\nEFFECTS:\n" + repeat("1", nt) +
         "5 cross\n" + repeat("1", nt) + "5 cross\nRANDOM_RESIDUAL\n" + repeat("0", nt * nt) +
         "\nRANDOM_GROUP\n1 2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n";
}

}  // namespace

TEST_F(Parfile, MinimalParameterFile) {
  TempDir dir;
  write_file("par.txt", kMinimal);
  ParRun r = run_read_parameters("par.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " name of parameter file? par.txt" + std::string(33, ' ') + "\n");
  EXPECT_EQ(model::state().datafile, "data.txt");
  EXPECT_EQ(model::state().ntrait, 1);
  EXPECT_EQ(model::state().neff, 1);
  EXPECT_EQ(model::state().pos_y(1), 3);
  EXPECT_EQ(model::state().pos_weight, 0);
  EXPECT_EQ(model::state().pos_eff(1, 1), 2);
  EXPECT_EQ(model::state().nlev(1), 10);
  EXPECT_EQ(model::state().effecttype(1), 0);
  EXPECT_EQ(model::state().randomtype(1), 1);
  EXPECT_EQ(model::state().randomnumb(1), 0);
  EXPECT_EQ(model::state().r(1, 1), 1.0);
}

TEST_F(Parfile, ProgramAnswersThePromptAndExitsNonZeroOnError) {
  TempDir dir;
  write_file("good.par", kMinimal);
  write_file("bad.par", "DATAFILE\nd\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n0\n");
  const std::string tool = SDIST_BINARY_DIR "/read_parameters_tool";
  auto run = [&](const char* name) {
    write_file("answer", std::string(name) + "\n");
    const testsupport::CommandResult r = testsupport::run_command(tool + " < answer", "out");
    return std::make_pair(r.status, r.out);
  };
  auto [rc, out] = run("good.par");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, " name of parameter file? good.par" + std::string(32, ' ') +
                     "\n datafile data.txt ntrait 1 neff 1\n effect 1 levels 10 type 0 random 1 0\n");
  std::tie(rc, out) = run("bad.par");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find(" number of effects must be at least 1; read 0 in bad.par, line 6\n"), std::string::npos)
      << out;
  std::tie(rc, out) = run("missing.par");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("missing.par"), std::string::npos);
}

TEST_F(Parfile, GroupsTypesAndFiles) {
  TempDir dir;
  write_file("ped.txt", "1 0 0\n");
  write_file("par.txt",
             two_trait_head("1 1 5 cov 2 2\n2 2 100 cross\n3 3 50 cross\n") +
                 "\nRANDOM_GROUP\n2 3\nRANDOM_TYPE\nadd_an_upginb\nFILE\nped.txt\n(CO)VARIANCES\n" +
                 "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
                 "\n"  // an empty line does not hide the group below
                 "RANDOM_GROUP\n1\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n2 0 0 3\n"
                 "OPTION something 1\n");
  ParRun r = run_read_parameters("par.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(model::state().pos_weight, 6);
  EXPECT_EQ(model::state().effecttype(1), 1);
  EXPECT_EQ(model::state().nestedcov(1, 1), 2);
  EXPECT_EQ(model::state().nestedcov(1, 2), 2);
  EXPECT_EQ(model::state().r(1, 2), 0.5);
  EXPECT_EQ(model::state().r(2, 2), 2.0);
  EXPECT_EQ(model::state().randomnumb(2), 2);
  EXPECT_EQ(model::state().randomnumb(3), 0);
  EXPECT_EQ(model::state().randomtype(2), 5);
  EXPECT_EQ(model::state().randomtype(3), 1);
  EXPECT_EQ(model::state().g(2)(4, 4), 1.0);
  EXPECT_EQ(model::state().g(2)(1, 2), 0.0);
  EXPECT_TRUE(units::unit(units::unit_relationship(2)).is_open());
  EXPECT_EQ(model::state().randomtype(1), 2);
  EXPECT_EQ(model::state().g(1)(2, 2), 3.0);
  EXPECT_FALSE(units::unit(units::unit_relationship(1)).is_open());
}

TEST_F(Parfile, BadParameterFiles) {
  const std::string grp = "RANDOM_GROUP\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"crlf", "DATAFILE\r\nd\r\n",
       "\n Mac old newline format detected in file: \"par.txt\"\n"
       " Convert it to Unix newline format, e.g. \"flip -u <file>\"\n"},
      {"empty", "# only a comment\n", " INPUT FILE EMPTY\n"},
      {"no traits keyword", "DATAFILE\nd\nTRAITS\n", " NUMBER_OF_TRAITS not found\n"},
      {"missing keyword", two_trait_head("1 1 5 cross\n2 2 5 cross\n3 3 5 cross\n") + grp +
                              "2 3\nRANDOM_TYPE\ndiagonal\nFILES\n",
       "  FILE for random effect  2  not found\n"},
      {"group 3 2", two_trait_head("1 1 5 cross\n2 2 5 cross\n3 3 5 cross\n") + grp + "3 2\n",
       "  correlated effects: 3 2  should be consecutive\n"},
      {"group 0 1", two_trait_head("1 1 5 cross\n2 2 5 cross\n3 3 5 cross\n") + grp + "0 1\n",
       " number  0 1  after RANDOM_GROUP out of range\n"},
      {"unknown random type",
       two_trait_head("1 1 5 cross\n2 2 5 cross\n3 3 5 cross\n") + grp + "2\nRANDOM_TYPE\nDiagonal\n",
       " unknown RANDOM-TYPE:  Diagonal\n"
       "  Should be diagonal, add_animal, add_sire  add_an_upg, add_an_upginb, add_an_usym \n"
       "     user_file, user_file_inv, or par_domin\n"},
      {"residual short", "DATAFILE\nd\nNUMBER_OF_TRAITS\n2\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n4 5\n"
                         "WEIGHT(S)\n\nEFFECTS:\n1 1 5 cross\nRANDOM_RESIDUAL\n1 0.5 0.5\nRANDOM_GROUP\n",
       " error reading RANDOM_RESIDUAL variances\n"},
      {"observations", "DATAFILE\nd\nNUMBER_OF_TRAITS\n2\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n4\n",
       " 2  numbers expected after OBSERVATION(S)\n"},
      {"effect words", "DATAFILE\nd\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n4\n"
                       "WEIGHT(S)\n\nEFFECTS:\n1 5 cross 7 8\n",
       " too few or too many numbers for effect  1 . Was  5\n"},
      {"no traits", "DATAFILE\nd\nNUMBER_OF_TRAITS\n0\n",
       " number of traits must be at least 1; read 0 in par.txt, line 4\n"},
      {"too many traits", "DATAFILE\nd\nNUMBER_OF_TRAITS\n2000000000\n",
       " number of traits must be at most 38 ; read 2000000000 in par.txt, line 4\n"},
      {"cr only", "DATAFILE\rd\rNUMBER_OF_TRAITS\r",
       "\n Mac old newline format detected in file: \"par.txt\"\n"
       " Convert it to Unix newline format, e.g. \"flip -u <file>\"\n"},
      {"group line", two_trait_head("1 1 5 cross\n2 2 5 cross\n3 3 5 cross\n") + grp + "1 2 3 4\n",
       " line after RANDOM_GROUP has too few or too many numbers\n"},
      {"too many correlated effects", wide_group(26),
       " maxcorr should be increased to at least  52\n"},
      {"negative observation column", "DATAFILE\nd\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\n"
                                      "OBSERVATION(S)\n-3\n",
       " negative column -3 after OBSERVATION(S) in par.txt, line 8\n"},
      {"negative levels", "DATAFILE\nd\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n4\n"
                          "WEIGHT(S)\n\nEFFECTS:\n1 -5 cross\n",
       " negative column or number of levels -5 for effect 1 in par.txt, line 12\n"},
      {"negative nesting", "DATAFILE\nd\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n1\nOBSERVATION(S)\n4\n"
                           "WEIGHT(S)\n\nEFFECTS:\n1 5 cov -4\n",
       " negative nesting column -4 for effect 1 in par.txt, line 12\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file("par.txt", c.text);
    ParRun r = run_read_parameters("par.txt");
    EXPECT_EQ(r.status, 1) << c.what;
    ASSERT_GE(r.out.size(), c.message.size()) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << c.what << "\n" << r.out;
  }
}

TEST_F(Parfile, MaxcorrUnknownEffectTypeAndLongName) {
  TempDir dir;
  std::string effects;
  for (int k = 1; k <= 17; ++k) effects += "1 1 1 5 cross\n";
  std::string head = "DATAFILE\nd\nNUMBER_OF_TRAITS\n3\nNUMBER_OF_EFFECTS\n17\nOBSERVATION(S)\n1 2 3\n"
                     "WEIGHT(S)\n\nEFFECTS:\n";
  write_file("par.txt", head + effects + "RANDOM_RESIDUAL\n1 0 0 0 1 0 0 0 1\nRANDOM_GROUP\n" +
                            "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\nRANDOM_TYPE\ndiagonal\nFILE\n\n"
                            "(CO)VARIANCES\n");
  ParRun r = run_read_parameters("par.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" maxcorr should be increased to at least  51\n"), std::string::npos) << r.out;

  write_file("par.txt", head + "1 1 1 5 fixed\n");
  r = run_read_parameters("par.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" Unknown type of effect:  fixed"), std::string::npos) << r.out;

  r = run_read_parameters(std::string(41, 'p'));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("longer than 40 characters"), std::string::npos) << r.out;
}

namespace {

// A model of two traits and two effects in which every field read as a
// number stands on a line of its own kind; each {key} is replaced by a
// row's text, the others by their valid values. Lines are numbered in the
// comments (the messages name them).
std::string number_fields(const std::string& key, const std::string& text) {
  const std::pair<const char*, const char*> valid[] = {
      {"{ntrait}", "2"}, {"{neff}", "2"}, {"{obs2}", "5"}, {"{weight}", "6"}, {"{pos2}", "1"},
      {"{nlev}", "5"},   {"{nest2}", "2"}, {"{group}", "2"}, {"{res}", "0.5"}, {"{cov}", "0"}};
  std::string s =
      "DATAFILE\nd\n"                           // 1-2
      "NUMBER_OF_TRAITS\n{ntrait}\n"            // 3-4
      "NUMBER_OF_EFFECTS\n{neff}\n"             // 5-6
      "OBSERVATION(S)\n4 {obs2}\n"              // 7-8
      "WEIGHT(S)\n{weight}\n"                   // 9-10
      "EFFECTS:\n1 {pos2} {nlev} cov 2 {nest2}\n"  // 11-12
      "2 2 100 cross\n"                         // 13
      "RANDOM_RESIDUAL VALUES\n1 {res}\n0.5 2\n"   // 14-16
      "RANDOM_GROUP\n{group}\n"                 // 17-18
      "RANDOM_TYPE\ndiagonal\nFILE\n\n"         // 19-22
      "(CO)VARIANCES\n1 {cov}\n0 1\n";          // 23-25
  for (const auto& [k, v] : valid) {
    const std::size_t p = s.find(k);
    s.replace(p, std::string(k).size(), k == key ? text : std::string(v));
  }
  return s;
}

}  // namespace

// Every field of the model part read as a number: a text that is not a
// number of its kind stops the reader with the file, the line, the field,
// the text and what the field holds; none is taken by its leading digits or
// as 0 (an effect column "x" took the effect out of a trait, a weight "x"
// left the records unweighted).
TEST_F(Parfile, NumberFieldsThatAreNotNumbersOfTheirKind) {
  struct Field {
    const char* key;
    int line, field;
    const char* what;
  };
  const Field whole[] = {
      {"{ntrait}", 4, 1, "the number of traits"},
      {"{neff}", 6, 1, "the number of effects"},
      {"{obs2}", 8, 2, "the column of trait 2"},
      {"{weight}", 10, 1, "the weight column"},
      {"{pos2}", 12, 2, "the column of effect 1 in trait 2"},
      {"{nlev}", 12, 3, "the number of levels of effect 1"},
      {"{nest2}", 12, 6, "the nesting column of effect 1 in trait 2"},
      {"{group}", 18, 1, "an effect number after RANDOM_GROUP"},
  };
  const std::pair<const char*, const char*> bad_whole[] = {
      {"NA", "is not a whole number"},     {"x", "is not a whole number"},
      {"1e39", "is not a whole number"},   {"1.5", "is not a whole number"},
      {"6x", "is not a whole number"},     {"0x10", "is not a whole number"},
      {"0,05", "is not a whole number"},   {"+-2", "is not a whole number"},
      {"99999999999", "is not a whole number from -2147483648 to 2147483647"},
  };
  for (const Field& f : whole)
    for (const auto& [text, fault] : bad_whole) {
      TempDir dir;
      write_file("par.txt", number_fields(f.key, text));
      ParRun r = run_read_parameters("par.txt");
      const std::string want = " par.txt, line " + std::to_string(f.line) + ", field " + std::to_string(f.field) +
                               ": \"" + text + "\" of " + f.what + " " + fault + "\n";
      EXPECT_EQ(r.status, 1) << f.key << " " << text;
      ASSERT_GE(r.out.size(), want.size()) << f.key << " " << text << "\n" << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << f.key << " " << text << "\n" << r.out;
    }

  // The (co)variances: reals, separated by blanks, commas or line ends. A
  // decimal comma makes two values, and a value past the matrix's last on
  // its line would have been dropped: both stop.
  struct Real {
    const char* key;
    const char* text;
    int line, field;
    std::string bad, fault, closing;
  };
  const std::string res = "the RANDOM_RESIDUAL (co)variances";
  const std::string cov = "the (CO)VARIANCES of the random group at effect 2";
  const std::string res_end = " error reading RANDOM_RESIDUAL variances\n";
  const std::string cov_end = " error reading variances for effect  2\n";
  const Real reals[] = {
      {"{res}", "NA", 15, 2, "NA", "is not a number", res_end},
      {"{res}", "x", 15, 2, "x", "is not a number", res_end},
      {"{res}", "6x", 15, 2, "6x", "is not a number", res_end},
      {"{res}", "0x10", 15, 2, "0x10", "is not a number", res_end},
      {"{res}", "1e400", 15, 2, "1e400", "is not a number", res_end},
      {"{res}", "0,05", 16, 2, "2", "is past the last of the matrix's 4 values", res_end},
      {"{cov}", "NA", 24, 2, "NA", "is not a number", cov_end},
      {"{cov}", "0,5", 25, 2, "1", "is past the last of the matrix's 4 values", cov_end},
  };
  for (const Real& c : reals) {
    TempDir dir;
    write_file("par.txt", number_fields(c.key, c.text));
    ParRun r = run_read_parameters("par.txt");
    const bool is_res = std::string(c.key) == "{res}";
    const std::string want = " par.txt, line " + std::to_string(c.line) + ", field " + std::to_string(c.field) +
                             ": \"" + c.bad + "\" of " + (is_res ? res : cov) + " " + c.fault + "\n" + c.closing;
    EXPECT_EQ(r.status, 1) << c.key << " " << c.text;
    ASSERT_GE(r.out.size(), want.size()) << c.key << " " << c.text << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << c.key << " " << c.text << "\n" << r.out;
  }
}

// A matrix written with more rows than the model's: the row past its last
// value stops the reader naming it, where it was taken as the end of the
// model part and every random group below it was dropped without a word.
// A line of words after the last matrix (an OPTION line) still ends it.
TEST_F(Parfile, ARowPastAMatrixsLastValueStops) {
  const std::string plain = number_fields("", "");
  struct Case {
    std::string after, row;
    int line;
    std::string what;
  };
  const Case cases[] = {
      {"0.5 2\n", "0.5 0.5\n", 17, "the RANDOM_RESIDUAL (co)variances"},
      {"0.5 2\n", "\n-1,2\n", 18, "the RANDOM_RESIDUAL (co)variances"},
      {"0 1\n", "3 4\n", 26, "the (CO)VARIANCES of the random group at effect 2"},
  };
  for (const Case& c : cases) {
    std::string text = plain;
    const std::size_t p = text.find(c.after);
    ASSERT_NE(p, std::string::npos) << c.after;
    text.insert(p + c.after.size(), c.row);
    TempDir dir;
    write_file("par.txt", text);
    ParRun r = run_read_parameters("par.txt");
    std::string first = c.row.substr(c.row.find_first_not_of('\n'));
    first = first.substr(0, first.find_first_of(" ,"));
    const std::string want = " par.txt, line " + std::to_string(c.line) + ", field 1: \"" + first + "\" of " +
                             c.what + " is past the last of the matrix's 4 values\n";
    EXPECT_EQ(r.status, 1) << c.row;
    ASSERT_GE(r.out.size(), want.size()) << c.row << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << c.row << "\n" << r.out;
  }
  TempDir dir;
  write_file("par.txt", plain + "OPTION cat 0 2\n");
  EXPECT_EQ(run_read_parameters("par.txt").status, 0);
}

// The forms of the numbers that were read before read as before: leading
// zeros, a comment or blanks (and an editor's tab) after the last word,
// reals in every written form, commas between values; a sign on a whole
// number is read as its value.
TEST_F(Parfile, ValidNumberFieldsReadTheModel) {
  const std::string plain = number_fields("", "");
  std::string forms = plain;
  auto swap = [&](const std::string& from, const std::string& to) {
    const std::size_t p = forms.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    forms.replace(p, from.size(), to);
  };
  swap("NUMBER_OF_TRAITS\n2\n", "NUMBER_OF_TRAITS\n02 # traits\n");
  swap("OBSERVATION(S)\n4 5\n", "OBSERVATION(S)\n  +4 005   \n");
  swap("WEIGHT(S)\n6\n", "WEIGHT(S)\n6\t\n");
  swap("1 1 5 cov 2 2\n", "1 1 5 cov 2 2 \n");
  swap("1 0.5\n0.5 2\n", "1,.5d0\n5e-1,2.\n");
  auto read = [](const std::string& text) {
    TempDir dir;
    write_file("par.txt", text);
    model::state().reset();
    textop::state().reset();
    ParRun r = run_read_parameters("par.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    const model::State& m = model::state();
    std::vector<double> v{double(m.ntrait), double(m.neff), double(m.pos_y(1)), double(m.pos_y(2)),
                          double(m.pos_weight)};
    for (int k = 1; k <= m.neff; ++k)
      for (int t = 1; t <= m.ntrait; ++t) {
        v.push_back(m.pos_eff(k, t));
        v.push_back(m.nestedcov(k, t));
      }
    for (int k = 1; k <= m.neff; ++k) v.push_back(m.nlev(k));
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) v.push_back(m.r(i, j));
    v.push_back(m.randomnumb(2));
    v.push_back(m.g(2)(1, 1));
    v.push_back(m.g(2)(2, 2));
    return v;
  };
  const std::vector<double> want{2, 2, 4, 5, 6, 1, 2, 1, 2, 2, 0, 2, 0, 5, 100, 1, 0.5, 0.5, 2, 1, 1, 1};
  EXPECT_EQ(read(plain), want);
  EXPECT_EQ(read(forms), want);
}
