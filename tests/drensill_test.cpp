// End-to-end tests of the MAF filter: the program runs with its answers on
// standard input in a scratch folder, and its lines and files are compared
// with frequencies worked out by hand or counted here from the genotypes.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "dense/blasthreads.h"
#include "drensill.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "result_sets.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

struct Outcome {
  int status = -1;
  std::string out;
  std::vector<std::string> lines;
};

// Runs the program in the current folder with the given answers, and the
// given arguments on its command line. With file_blocks > 0 the files it
// writes may grow to that many blocks of 512 bytes only (a full disk), and
// writing past that fails instead of stopping the process.
Outcome drensill(const std::string& answers, const std::string& args = "", int file_blocks = 0) {
  write_file("answers.txt", answers);
  std::string cmd = std::string("\"") + SDIST_BINARY_DIR "/Drensill/Drensill\" " + args +
                    " < answers.txt";
  if (file_blocks > 0)
    cmd = "trap '' XFSZ; ulimit -f " + std::to_string(file_blocks) + "; " + cmd;
  const testsupport::CommandResult run = testsupport::run_command(cmd, "stdout.txt");
  Outcome r;
  r.status = run.status;
  r.out = run.out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  return r;
}

void copy_fixture(const std::string& name) {
  fs::copy_file(fs::path(SDIST_SOURCE_DIR) / "tests/data/drensill" / name, name);
}

bool has_line(const Outcome& r, const std::string& line) {
  for (const auto& l : r.lines)
    if (l == line) return true;
  return false;
}

// Value printed after a label, as a double (for results that are not exact
// in binary).
double value_after(const Outcome& r, const std::string& label, int occurrence = 1) {
  for (const auto& l : r.lines)
    if (l.rfind(label, 0) == 0 && --occurrence == 0) return std::stod(l.substr(label.size()));
  ADD_FAILURE() << "no line " << label;
  return NAN;
}

std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::vector<std::string> output_files(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Four animals, four SNPs (by hand): SNP 1 codes 0 2 5 1: freq 3/6 = 0.5,
// one missing; SNP 2 codes 1 2 1 2: 6/8 = 0.75, MAF 0.25; SNP 3 all 2:
// freq 1, MAF 0; SNP 4 codes 5 1 1 5: 2/4 = 0.5, two missing.
TEST(Drensill, LayoutFrequenciesAndFilteredFile) {
  TempDir dir;
  copy_fixture("four_snps.txt");
  Outcome r = drensill("four_snps.txt\n0.2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> head(r.lines.begin(), r.lines.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{
                      " genofile?", " minimum MAF?",
                      " Column position in file for the first marker:  12",
                      " Format to read SNP file:  (i10,1x,4i1)", " Number of SNPs : 4",
                      " nanim=  4 nsnp=  4"}));
  // 3 missing codes over 4 animals; frequencies 0.5 0.75 1 0.5: mean
  // 2.75/4, mean of squares 2.0625/4; MAFs 0.5 0.25 0 0.5: mean 1.25/4,
  // mean of squares 0.5625/4. Both variances are 0.04296875.
  std::string sd = shortest(std::sqrt(0.04296875));
  for (const char* l : {" data read", " missing genotypes 0.75", " average freq=  0.6875",
                        " maxfreq=  1", " minfreq=  0.5", " average MAF=  0.3125", " maxMAF=  0.5",
                        " minMAF=  0", " number of SNP over MAF> 0.2  is  3",
                        "  -- After cleaning out by MAF -- ", " maxfreq=  0.75", " minMAF=  0.25",
                        "          3", " (i10,1x,3i1)"})
    EXPECT_TRUE(has_line(r, l)) << l << "\n" << r.out;
  EXPECT_TRUE(has_line(r, " sdfreq=  " + sd)) << r.out;
  EXPECT_TRUE(has_line(r, " sdMAF=  " + sd)) << r.out;
  // Kept frequencies 0.5 0.75 0.5: mean 7/12, standard deviation sqrt(1/72).
  EXPECT_DOUBLE_EQ(value_after(r, " average freq=  ", 2), 1.75 / 3);
  EXPECT_NEAR(value_after(r, " sdfreq=  ", 2), std::sqrt(1.0 / 72), 1e-15);
  EXPECT_NEAR(value_after(r, " average MAF=  ", 2), 1.25 / 3, 1e-15);

  EXPECT_EQ(read_file("four_snps.txt_freq"),
            " freq oldpos newpos\n 0.5 1 1\n 0.75 2 2\n 1 3 2\n 0.5 4 3\n");
  EXPECT_EQ(read_file("four_snps.txt_MAF20"),
            "      1001 015\n      1002 221\n      1003 511\n      1004 125\n");
  EXPECT_EQ(read_file("four_snps.txt_MAF20_freq"), " 0.5\n 0.75\n 0.5\n");
  // The three outputs under their final names, and nothing else.
  EXPECT_EQ(output_files("four_snps.txt"),
            (std::vector<std::string>{"four_snps.txt", "four_snps.txt_MAF20",
                                      "four_snps.txt_MAF20_freq", "four_snps.txt_freq"}));
}

// The answer to the file prompt is the whole line without the blanks around
// it: a path into a folder, a name with inner blanks or a comma; a name
// wholly in quotes is taken without them. The outputs go next to the file.
TEST(Drensill, FilePromptTakesTheWholeLine) {
  TempDir dir;
  fs::create_directory("sub dir");
  const std::pair<std::string, std::string> cases[] = {
      {"sub dir/g.txt", "sub dir/g.txt"},
      {"  \tsub dir/g.txt \t", "sub dir/g.txt"},
      {"my genotypes, v2.txt", "my genotypes, v2.txt"},
      {"'sub dir/it''s.txt'", "sub dir/it's.txt"},
      {"\"'quoted'.txt\"", "'quoted'.txt"},
      {"'x'.txt", "'x'.txt"},  // quotes that do not hold the whole name are part of it
  };
  for (const auto& [answer, file] : cases) {
    fs::copy_file(fs::path(SDIST_SOURCE_DIR) / "tests/data/drensill/four_snps.txt", file);
    Outcome r = drensill("\n" + answer + "\n0.2\n");
    ASSERT_EQ(r.status, 0) << answer << "\n" << r.out;
    EXPECT_EQ(read_file(file + "_MAF20"),
              "      1001 015\n      1002 221\n      1003 511\n      1004 125\n")
        << answer;
    EXPECT_EQ(read_file(file + "_MAF20_freq"), " 0.5\n 0.75\n 0.5\n") << answer;
    for (const char* end : {"", "_freq", "_MAF20", "_MAF20_freq"}) fs::remove(file + end);
  }
  // Two answers on one line are one file name.
  fs::copy_file(fs::path(SDIST_SOURCE_DIR) / "tests/data/drensill/four_snps.txt", "g.txt");
  Outcome r = drensill("g.txt 0.2\n0.2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines.back(), " cannot open genotype file g.txt 0.2: No such file or directory");
}

// SNP 1 codes 2 2 2 1 1: freq 8/10 = 0.8, MAF 0.2 (dropped at 0.2, kept at
// 0.19); SNP 2 codes 1 1 0 2 2: 0.6, MAF 0.4. Identifiers in 5 columns come
// out in 10, the markers from column 12.
TEST(Drensill, StrictThresholdAndTenColumnIdentifiers) {
  TempDir dir;
  copy_fixture("ids_5_columns.txt");
  Outcome r = drensill("ids_5_columns.txt\n0.2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " Format to read SNP file:  (i5,1x,2i1)")) << r.out;
  EXPECT_TRUE(has_line(r, " Column position in file for the first marker:  7")) << r.out;
  EXPECT_EQ(read_file("ids_5_columns.txt_freq"), " freq oldpos newpos\n 0.8 1 0\n 0.6 2 1\n");
  EXPECT_EQ(read_file("ids_5_columns.txt_MAF20"),
            "        11 1\n        12 1\n        13 0\n        14 2\n        15 2\n");
  EXPECT_EQ(read_file("ids_5_columns.txt_MAF20_freq"), " 0.6\n");

  r = drensill("ids_5_columns.txt\n0.19\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " number of SNP over MAF> 0.19  is  2")) << r.out;
  EXPECT_EQ(read_file("ids_5_columns.txt_freq"), " freq oldpos newpos\n 0.8 1 1\n 0.6 2 2\n");
  EXPECT_EQ(read_file("ids_5_columns.txt_MAF19"),
            "        11 21\n        12 21\n        13 20\n        14 12\n        15 12\n");
  EXPECT_EQ(read_file("ids_5_columns.txt_MAF19_freq"), " 0.8\n 0.6\n");
}

// A marker at exactly the threshold and its mirror (the other allele
// counted) are one case: SNP 1 has 2 of 40 counted alleles (frequency
// 0.05), SNP 2 38 of 40 (0.95, MAF 2/40 = 0.05 too). Neither is above 0.05;
// both are above 0.0499. From the frequency, 1 - 0.95 is above 0.05 and the
// mirror was kept.
TEST(Drensill, AMarkerAndItsMirrorAtTheThresholdAreOneCase) {
  TempDir dir;
  std::string geno;
  for (int a = 1; a <= 20; ++a) geno += std::to_string(100 + a) + " " + (a <= 2 ? "11" : "02") + "\n";
  write_file("mirror.txt", geno);
  Outcome r = drensill("mirror.txt\n0.05\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " number of SNP over MAF> 0.05  is  0")) << r.out;
  EXPECT_EQ(read_file("mirror.txt_freq"), " freq oldpos newpos\n 0.05 1 0\n 0.95 2 0\n");
  EXPECT_EQ(value_after(r, " maxMAF= "), 0.05) << r.out;
  r = drensill("mirror.txt\n0.0499\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " number of SNP over MAF> 0.0499  is  2")) << r.out;
}

TEST(Drensill, NegativeThresholdWritesNoGenotypeFile) {
  TempDir dir;
  copy_fixture("ids_5_columns.txt");
  Outcome r = drensill("ids_5_columns.txt\n-1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.lines.back(), " MAF= -1 there will be no new file with genotypes");
  EXPECT_EQ(output_files("ids_5_columns.txt_"),
            (std::vector<std::string>{"ids_5_columns.txt_MAF-100_freq", "ids_5_columns.txt_freq"}));
  EXPECT_EQ(read_file("ids_5_columns.txt_MAF-100_freq"), " 0.8\n 0.6\n");
}

// The tag is the threshold in whole hundredths, two digits; the answer may
// be quoted and written in any free-format form of a real.
TEST(Drensill, TagOfTheOutputNames) {
  TempDir dir;
  copy_fixture("ids_5_columns.txt");
  struct Case {
    const char* answer;
    const char* tag;
    bool genotypes;  // SNP 2 (MAF 0.4) is kept and the threshold is not negative
  };
  const Case cases[] = {
      {"0.05", "05", true},  {"0.29", "29", true},    {"0.57", "57", false},
      {"0", "00", true},     {"0.3", "30", true},     {".07", "07", true},
      {"1d-1", "10", true},  {"2.9E-1", "29", true},  {"0.999", "99", false},
      {"-0.05", "-05", false},
  };
  for (const auto& [answer, tag, genotypes] : cases) {
    Outcome r = drensill("'ids_5_columns.txt'\n" + std::string(answer) + "\n");
    ASSERT_EQ(r.status, 0) << answer << "\n" << r.out;
    std::string base = std::string("ids_5_columns.txt_MAF") + tag;
    EXPECT_TRUE(fs::exists(base + "_freq")) << answer;
    EXPECT_EQ(fs::exists(base), genotypes) << answer;
    for (const auto& f : output_files("ids_5_columns.txt_")) fs::remove(f);
  }
}

TEST(Drensill, RefusedAnswers) {
  TempDir dir;
  copy_fixture("ids_5_columns.txt");
  const std::pair<const char*, const char*> cases[] = {
      {"ids_5_columns.txt\n1\n",
       " minimum MAF 1 refused: the output names carry it as two digits of hundredths, so it "
       "must be below 1"},
      {"ids_5_columns.txt\n5\n",
       " minimum MAF 5 refused: the output names carry it as two digits of hundredths, so it "
       "must be below 1"},
      {"ids_5_columns.txt\nabc\n", " minimum MAF \"abc\" is not a number"},
      // A decimal comma, cut at the comma, was the threshold 0 (files
      // "_MAF00", exit status 0).
      {"ids_5_columns.txt\n0,05\n", " minimum MAF \"0,05\" is not a number"},
      {"ids_5_columns.txt\n0,05,\n", " minimum MAF \"0,05,\" is not a number"},
      {"ids_5_columns.txt\nNA\n", " minimum MAF \"NA\" is not a number"},
      {"ids_5_columns.txt\n0.05x\n", " minimum MAF \"0.05x\" is not a number"},
      {"ids_5_columns.txt\n0x10\n", " minimum MAF \"0x10\" is not a number"},
      {"ids_5_columns.txt\n0.05/\n", " minimum MAF \"0.05/\" is not a number"},
      {"ids_5_columns.txt\n", " no answer to minimum MAF?"},
      {"missing.txt\n0.05\n", " cannot open genotype file missing.txt: No such file or directory"},
  };
  for (const auto& [answers, message] : cases) {
    Outcome r = drensill(answers);
    EXPECT_EQ(r.status, 1) << answers;
    EXPECT_EQ(r.lines.back(), message) << answers;
    EXPECT_TRUE(output_files("ids_5_columns.txt_").empty()) << answers;
  }
}

// An identifier is read as an integer: every text that is not one stops
// the run at its record, naming the file and the text, and the results of
// an earlier run stay as they were.
TEST(Drensill, IdentifiersThatAreNotIntegers) {
  TempDir dir;
  const std::vector<std::string> earlier = {"g.txt_MAF05", "g.txt_MAF05_freq", "g.txt_freq"};
  for (const char* text : {"NA", "x", "1e39", "1.5", "6x", "0x10", "0,05", "+-5", "1,5"}) {
    const std::string t(text);
    write_file("g.txt", "      1001 0125\n" + std::string(10 - t.size(), ' ') + t + " 2221\n      1003 0000\n");
    for (const auto& f : earlier) write_file(f, "earlier " + f + "\n");
    Outcome r = drensill("g.txt\n0.05\n");
    EXPECT_EQ(r.status, 1) << t;
    ASSERT_FALSE(r.lines.empty()) << t;
    EXPECT_EQ(r.lines.back(), " g.txt, record 2: identifier \"" + t + "\" is not an integer") << t;
    for (const auto& f : earlier) EXPECT_EQ(read_file(f), "earlier " + f + "\n") << t;
  }
}

// A record whose identifier an earlier record has is named with both
// records (the first ten, then the count) and the run goes on: the
// frequencies are those of the same records under identifiers of their
// own, and the filtered file keeps the records, repeated identifiers and
// all.
TEST(Drensill, RepeatedIdentifiersAreNamedAndKept) {
  TempDir dir;
  const std::vector<std::string> codes = {"0125", "2221", "1101", "0120", "2211", "1111"};
  auto file = [&](const std::vector<int>& ids) {
    std::string t;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string id = std::to_string(ids[i]);
      t += std::string(10 - id.size(), ' ') + id + " " + codes[i % codes.size()] + "\n";
      if (i == 2) t += "\n";  // a blank line: records are counted, not lines
    }
    return t;
  };
  auto run = [&](const std::vector<int>& ids) {
    for (const auto& f : output_files("g.txt_")) fs::remove(f);
    write_file("g.txt", file(ids));
    Outcome r = drensill("g.txt\n0.05\n");
    EXPECT_EQ(r.status, 0) << r.out;
    return r;
  };
  Outcome distinct = run({1, 2, 3, 4, 5, 6});
  const std::string freq = read_file("g.txt_freq"), kfreq = read_file("g.txt_MAF05_freq");
  for (const auto& l : distinct.lines) EXPECT_EQ(l.find("identifier"), std::string::npos) << l;

  Outcome r = run({1001, 1002, 1001, -7, 1002, 1001});
  EXPECT_EQ(read_file("g.txt_freq"), freq);
  EXPECT_EQ(read_file("g.txt_MAF05_freq"), kfreq);
  std::istringstream filtered(read_file("g.txt_MAF05"));
  std::vector<std::string> ids;
  for (std::string l; std::getline(filtered, l);) ids.push_back(l.substr(0, 10));
  EXPECT_EQ(ids, (std::vector<std::string>{"      1001", "      1002", "      1001", "        -7", "      1002",
                                           "      1001"}));
  auto at = std::find(r.lines.begin(), r.lines.end(), " data read");
  ASSERT_NE(at, r.lines.end()) << r.out;
  const std::vector<std::string> named(at + 1, at + 5);
  EXPECT_EQ(named, (std::vector<std::string>{
                       " g.txt, record 3: identifier 1001 is that of record 1",
                       " g.txt, record 5: identifier 1002 is that of record 2",
                       " g.txt, record 6: identifier 1001 is that of record 1",
                       " g.txt: 3 records repeat the identifier of an earlier record; each is counted as an "
                       "animal and kept in the filtered file"}));

  // Twelve records of one identifier after the first: ten named, then the
  // count.
  std::vector<int> same(13, 42);
  r = run(same);
  at = std::find(r.lines.begin(), r.lines.end(), " data read");
  ASSERT_GE(r.lines.end() - at, 12) << r.out;
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(at[1 + k], " g.txt, record " + std::to_string(k + 2) + ": identifier 42 is that of record 1");
  EXPECT_EQ(at[11], " g.txt: 12 records repeat the identifier of an earlier record; each is counted as an animal "
                    "and kept in the filtered file (the first 10 named above)");
}

// Runs that stop: faulty genotype files (with the file, the record, its line
// where blank lines make it another, and what is wrong), arguments the program does not take, and a write that fails
// part-way. Each stops with its message and exit status 1, and the outputs
// of an earlier complete run stay exactly as they were, with no partial or
// temporary file beside them.
TEST(Drensill, BadGenotypeFiles) {
  TempDir dir;
  const std::string four = "      1001 0125\n      1002 2221\n";
  // 400 animals by 8 SNPs: a filtered file of 8000 bytes, more than the
  // 4 blocks of the full-disk case (also if the shell counts 1024 bytes).
  std::string many;
  for (int i = 1; i <= 400; ++i)
    many += std::to_string(100000 + i) + " " + "01252102"[i % 8] + "1201020\n";
  struct Case {
    std::string text;
    std::string message;  // the last line written
    std::string args = "";
    int file_blocks = 0;
    std::string before = "";  // the line before the message, when given
  };
  const std::string more = " of the layout of the first record (identifier and 4 markers): ";
  auto stray_cr = [](int column) {
    return "column " + std::to_string(column) +
           " holds a carriage return, which may stand only at the end of a line (a CR LF line end)";
  };
  const Case cases[] = {
      {"      1001 0125\n      1002 212\n",
       " g.txt, record 2: the record has 14 characters, fewer than the 15 of the layout of the "
       "first record"},
      {"      1001 0125\n      1002 21212\n",
       " g.txt, record 2: the record has 16 characters, more than the 15" + more +
           "\"2\" in column 16 follows the last marker"},
      {"      1001 0125\n      1002 2121 5\n      1003 0000\n",
       " g.txt, record 2: the record has 17 characters, more than the 15" + more +
           "\"5\" in column 17 follows the last marker"},
      {"1 0125\n2 0125 " + std::string(9 << 20, 'x') + "\n3 1111\n",  // beyond the read buffer
       " g.txt, record 2: the line is longer than 500000 characters"},
      {"1 " + std::string(499999, '1') + "\n",
       " g.txt, record 1: the line is longer than 500000 characters", "", 0,
       " Number of SNPs greater than 500000, or error in reading SNP file"},
      {"      1001 0125\n      1002\t2221\n",
       " g.txt, record 2: column 11 holds a tab; the identifier and the markers are separated by "
       "blanks"},
      {"1001\t0125\n",
       " g.txt, record 1: column 5 holds a tab; the identifier and the markers are separated by "
       "blanks"},
      {"      1001 0125\t\n",
       " g.txt, record 1: column 16 holds a tab; the identifier and the markers are separated by "
       "blanks"},
      {"      1001 0125\n      1002\n      1003 0125\n",
       " g.txt, record 2: the record holds an identifier and no markers"},
      {"      1001 0125\n      1002   \n",
       " g.txt, record 2: the record holds an identifier and no markers"},
      {"      1001\n", " g.txt, record 1: the record holds an identifier and no markers"},
      {"1001\n",
       " g.txt, record 1: the record holds a single field: an identifier and no markers, or markers "
       "with no identifier before them"},
      {"   012501250125012501\n",  // too wide for an identifier
       " g.txt, record 1: the record holds a single field: an identifier and no markers, or markers "
       "with no identifier before them"},
      {"10010125\n",
       " g.txt, record 1: the record holds a single field: an identifier and no markers, or markers "
       "with no identifier before them"},
      {std::string(51, '1') + " 0125\n",
       " g.txt, record 1: no identifier followed by a blank within the first 50 columns"},
      {"1001" + std::string(47, ' ') + "0125\n",  // markers after column 51
       " g.txt, record 1: no markers after column 50"},
      {"      1001 0125\n      1002 2721\n",
       " g.txt, record 2: SNP 2 (column 13) holds \"7\", not a code 0, 1, 2 or 5"},
      {"      1001 0125\n      10x2 2221\n", " g.txt, record 2: identifier \"10x2\" is not an integer"},
      {"      1001 0125\n           2221\n", " g.txt, record 2: identifier \"\" is not an integer"},
      {"      1001 0125\n 12345678901 2221\n",  // identifier wider than its field
       " g.txt, record 2: column 11 holds \"0\" where the layout of the first record has the blank "
       "before the markers"},
      {"      1001 0125\n      100212221\n",
       " g.txt, record 2: column 11 holds \"1\" where the layout of the first record has the blank "
       "before the markers"},
      {"12345678901 0125\n",
       " g.txt, record 1: identifier 12345678901 is outside -999999999 to 2147483647"},
      {"-1000000000 0125\n",
       " g.txt, record 1: identifier -1000000000 is outside -999999999 to 2147483647"},
      // Blank lines are no records: the record and, where it differs, the
      // line.
      {"\n      1001 0125\n\n   \n      1002 21212\n",
       " g.txt, record 2 (line 5): the record has 16 characters, more than the 15" + more +
           "\"2\" in column 16 follows the last marker"},
      {"\n\n      1001\n", " g.txt, record 1 (line 3): the record holds an identifier and no markers"},
      {"      1001 0125\r\n\r\n      1002 2721\r\n",
       " g.txt, record 2 (line 3): SNP 2 (column 13) holds \"7\", not a code 0, 1, 2 or 5"},
      // A carriage return anywhere but right before the line end.
      {"      1001 0125\r\r\n", " g.txt, record 1: " + stray_cr(16)},
      {"      1001 0125\r      1002 2221\r      1003 0000\r", " g.txt, record 1: " + stray_cr(16)},
      {[] {  // CR line ends alone: the file is one line, longer than the limit
         std::string t;
         for (int i = 0; i < 40000; ++i) t += "      1001 0125\r";
         return t;
       }(),
       " g.txt, record 1: " + stray_cr(16)},
      {"      1001 0125\n      10\r2 2221\n", " g.txt, record 2: " + stray_cr(9)},
      {"      1001 0125\n      1002\r2221\n", " g.txt, record 2: " + stray_cr(11)},
      {"      1001 0125\n      1002 22\r1\n", " g.txt, record 2: " + stray_cr(14)},
      {"      1001 0125\r\n      1002 2221\r \r\n", " g.txt, record 2: " + stray_cr(16)},
      {"      1001 0125\n\n \r \n      1002 2221\n", " g.txt, record 2 (line 3): " + stray_cr(2)},
      {"", " genotype file g.txt holds no records"},
      {"\n   \n", " genotype file g.txt holds no records"},
      {"\r\n \r\n\r", " genotype file g.txt holds no records"},
      {four,
       " Drensill takes nothing on its command line (it asks for the genotype file and the "
       "minimum MAF); refused: --maf",
       "--maf 0.05"},
      {four,
       " Drensill takes nothing on its command line (it asks for the genotype file and the "
       "minimum MAF); refused: g.txt",
       "g.txt"},
      {many, " error writing file g.txt_MAF05: File too large", "", 4},
  };
  const std::vector<std::string> earlier = {"g.txt_MAF05", "g.txt_MAF05_freq", "g.txt_freq"};
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 80) + " " + c.args;
    write_file("g.txt", c.text);
    for (const auto& f : earlier) write_file(f, "earlier complete " + f + "\n");
    Outcome r = drensill("g.txt\n0.05\n", c.args, c.file_blocks);
    EXPECT_EQ(r.status, 1) << shown;
    ASSERT_FALSE(r.lines.empty()) << shown;
    EXPECT_EQ(r.lines.back(), c.message) << shown;
    if (!c.before.empty()) {
      ASSERT_GE(r.lines.size(), 2u);
      EXPECT_EQ(r.lines[r.lines.size() - 2], c.before) << shown;
    }
    std::vector<std::string> files = earlier;
    files.insert(files.begin(), "g.txt");
    EXPECT_EQ(output_files("g.txt"), files) << shown;
    for (const auto& f : earlier) EXPECT_EQ(read_file(f), "earlier complete " + f + "\n") << shown;
  }
}

// Forty SNPs: a bad code in the part checked sixteen at a time and one in
// the tail are both found.
TEST(Drensill, BadCodeAnywhereInALongRecord) {
  TempDir dir;
  for (int col : {5, 33, 40}) {
    std::string good = "7 " + std::string(40, '1');
    std::string bad = good;
    bad[static_cast<std::size_t>(col + 1)] = '3';
    write_file("g.txt", good + "\n" + good + "\n" + bad + "\n");
    Outcome r = drensill("g.txt\n0.05\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines.back(), " g.txt, record 3: SNP " + std::to_string(col) + " (column " +
                                  std::to_string(col + 2) + ") holds \"3\", not a code 0, 1, 2 or 5");
  }
}

// The four records of four_snps.txt with blank lines among them and with
// CR LF line ends (a '\r' right before the line end, or ending the last
// line) read as that file does in every pass: the same counts, frequencies
// (worked by hand in LayoutFrequenciesAndFilteredFile) and filtered file,
// whose lines end in LF.
TEST(Drensill, BlankLinesAndLineEndsAsThePlainFile) {
  TempDir dir;
  copy_fixture("blank_lines.txt");
  const std::vector<std::string> records = {"      1001 0125", "      1002 2221", "      1003 5121",
                                            "      1004 1225"};
  auto joined = [&records](const std::string& end) {
    std::string t;
    for (const std::string& r : records) t += r + end;
    return t;
  };
  const std::string crlf = joined("\r\n");
  const std::pair<std::string, std::string> cases[] = {
      {"blank lines (fixture)", read_file("blank_lines.txt")},
      {"CR LF line ends", crlf},
      {"CR LF, the last line ending in CR", crlf.substr(0, crlf.size() - 1)},
      {"LF, the last line ending in CR",
       [&joined] {
         std::string t = joined("\n");
         t.back() = '\r';
         return t;
       }()},
      {"CR LF on some lines", records[0] + "\r\n" + records[1] + "\n" + records[2] + "\r\n" + records[3] + "\n"},
      {"CR LF, blank lines among and after the records",
       "\r\n" + records[0] + "\r\n \r\n\t\r\n" + records[1] + "\r\n" + records[2] + "  \r\n\r\n" + records[3] +
           "\r\n\r\n   \r"},
  };
  for (const auto& [what, text] : cases) {
    write_file("g.txt", text);
    Outcome r = drensill("g.txt\n0.2\n");
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
    EXPECT_TRUE(has_line(r, " nanim=  4 nsnp=  4")) << what << "\n" << r.out;
    EXPECT_TRUE(has_line(r, " missing genotypes 0.75")) << what << "\n" << r.out;
    EXPECT_TRUE(has_line(r, " number of SNP over MAF> 0.2  is  3")) << what << "\n" << r.out;
    EXPECT_EQ(read_file("g.txt_freq"), " freq oldpos newpos\n 0.5 1 1\n 0.75 2 2\n 1 3 2\n 0.5 4 3\n") << what;
    EXPECT_EQ(read_file("g.txt_MAF20"), "      1001 015\n      1002 221\n      1003 511\n      1004 125\n")
        << what;
    EXPECT_EQ(read_file("g.txt_MAF20_freq"), " 0.5\n 0.75\n 0.5\n") << what;
  }
}

// A SNP without a present code has frequency 0 and is never kept, not even
// under a negative threshold; when no SNP is kept no genotype file is
// written.
TEST(Drensill, AllMissingSnpAndNoSnpKept) {
  TempDir dir;
  write_file("g.txt", "1 515\n2 525\n3 500\n");
  Outcome r = drensill("g.txt\n-0.5\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " number of SNP over MAF> -0.5  is  2")) << r.out;
  // SNP 2: codes 1 2 0, freq 0.5; SNP 3: codes 5 5 0, freq 0 (MAF 0).
  EXPECT_EQ(read_file("g.txt_freq"), " freq oldpos newpos\n 0 1 0\n 0.5 2 1\n 0 3 2\n");
  EXPECT_EQ(read_file("g.txt_MAF-50_freq"), " 0.5\n 0\n");

  // A filtered file under the name this run would write, left by an
  // earlier run, goes: it would look like this run's result.
  write_file("g.txt_MAF50", "         1 1\n         2 2\n         3 0\n");
  r = drensill("g.txt\n0.5\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " number of SNP over MAF> 0.5  is  0")) << r.out;
  EXPECT_TRUE(has_line(r, " no SNP kept: no statistics")) << r.out;
  EXPECT_EQ(r.lines.back(), " no SNP kept: there will be no new file with genotypes");
  EXPECT_FALSE(fs::exists("g.txt_MAF50"));
  EXPECT_EQ(read_file("g.txt_MAF50_freq"), "");
}

// 1300 animals by 37 SNPs of a fixed pattern: the counts run through several
// blocks of byte counters; frequencies are counted here independently.
TEST(Drensill, ManyAnimalsAgainstDirectCounts) {
  TempDir dir;
  const int nanim = 1300, nsnp = 37;
  const char codes[] = "0125";
  std::vector<std::string> rows;
  std::string text;
  for (int i = 1; i <= nanim; ++i) {
    std::string row;
    for (int j = 1; j <= nsnp; ++j) {
      int h = (i * 7919 + j * j * 104729) % 97;
      if (j % 5 == 0)  // rare allele: MAF near 0.02
        row.push_back(codes[(h < 94) ? 0 : (h < 96) ? 3 : 1]);
      else
        row.push_back(codes[(h < 40 + j) ? 0 : (h < 70) ? 1 : (h < 92) ? 2 : 3]);
    }
    rows.push_back(row);
    char id[16];
    std::snprintf(id, sizeof id, "%8d", i * 3);
    text += std::string(id) + "   " + row + "\n";
  }
  write_file("g.txt", text);
  Outcome r = drensill("g.txt\n0.1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " 1000 animals read")) << r.out;
  EXPECT_TRUE(has_line(r, " Format to read SNP file:  (i10,1x,37i1)")) << r.out;

  std::string freq_file = " freq oldpos newpos\n", kept_freq, expected_geno;
  std::vector<int> kept;
  long long missing = 0;
  for (int j = 0; j < nsnp; ++j) {
    long long sum = 0, present = 0;
    for (const auto& row : rows) {
      int c = row[static_cast<std::size_t>(j)] - '0';
      if (c == 5) {
        ++missing;
      } else {
        sum += c;
        ++present;
      }
    }
    double f = static_cast<double>(sum) / static_cast<double>(2 * present);
    double maf = f < 0.5 ? f : 1 - f;
    if (maf > 0.1) {
      kept.push_back(j);
      kept_freq += " " + shortest(f) + "\n";
    }
    freq_file += " " + shortest(f) + " " + std::to_string(j + 1) + " " +
                 std::to_string(kept.size()) + "\n";
  }
  ASSERT_GT(kept.size(), 3u);
  ASSERT_LT(kept.size(), static_cast<std::size_t>(nsnp));
  for (int i = 0; i < nanim; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%10d ", (i + 1) * 3);
    expected_geno += id;
    for (int j : kept) expected_geno.push_back(rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
    expected_geno += "\n";
  }
  EXPECT_EQ(read_file("g.txt_freq"), freq_file);
  EXPECT_EQ(read_file("g.txt_MAF10"), expected_geno);
  EXPECT_EQ(read_file("g.txt_MAF10_freq"), kept_freq);
  EXPECT_DOUBLE_EQ(value_after(r, " missing genotypes "),
                   static_cast<double>(missing) / nanim);
}

// Lines of up to 500000 characters (the documented limit) are read
// whole: a first record of exactly that length gives 499998 SNPs, and a
// record may end in blanks up to that length. Longer lines are refused
// (see BadGenotypeFiles).
TEST(Drensill, LongRecords) {
  TempDir dir;
  write_file("g.txt", "1 " + std::string(499998, '1') + "\n2 " + std::string(499998, '2') + "\n");
  Outcome r = drensill("g.txt\n-1\n");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(has_line(r, " Number of SNPs : 499998"));
  EXPECT_TRUE(has_line(r, " nanim=  2 nsnp=  499998"));
  // The progress lines say what they count: every 10000th SNP, of the
  // input and of the kept ones (here all of them).
  EXPECT_TRUE(has_line(r, " 10000 SNPs counted"));
  EXPECT_TRUE(has_line(r, " 490000 SNPs counted"));
  EXPECT_TRUE(has_line(r, " 490000 kept SNPs counted"));
  EXPECT_FALSE(has_line(r, " 10000"));

  write_file("g.txt", "1 " + std::string(499997, '1') + "\n");
  r = drensill("g.txt\n-1\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " Number of SNPs : 499997"));

  write_file("g.txt", "1 0125\n2 2221" + std::string(500000 - 6, ' ') + "\n3 1111  \n");
  r = drensill("g.txt\n0.1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r, " nanim=  3 nsnp=  4")) << r.out;
  EXPECT_EQ(read_file("g.txt_MAF10"), "         1 0125\n         2 2221\n         3 1111\n");
}

}  // namespace

namespace {

// Genotype file g.txt of version v: 30 animals, 12 SNPs, every code of it
// changed from one version to the next, so that each result differs.
void write_genotypes(int v) {
  std::string text;
  for (int a = 1; a <= 30; ++a) {
    char id[16];
    std::snprintf(id, sizeof id, "%10d ", 1000 + a);
    text += id;
    for (int j = 1; j <= 12; ++j) text += static_cast<char>('0' + (a * j + v * (j + 1)) % 3);
    text += "\n";
  }
  write_file("g.txt", text);
  write_file("answers.txt", "g.txt\n0.05\n");
}

const std::vector<std::string> drensill_results = {"g.txt_freq", "g.txt_MAF05", "g.txt_MAF05_freq"};

// The run in the child, so that the hooks on the files are in place.
void drensill_in_process() {
  const int status = program::run([] {
    blasthreads::start_program();
    Drensill::run({});
  });
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace

// The three files of a run are one set. A run over an earlier run's files,
// sent SIGTERM during any of the renames or the folder's sync after them,
// ends by the signal with the whole new set (the signal is taken after the
// last rename); a full disk at the completion of any file stops it with the
// whole earlier set. Neither leaves a temporary.
TEST(DrensillFiles, ASignalDuringTheRenamesOrAFullDiskLeavesOneSet) {
  TempDir dir;
  testsupport::FileSet sets[2];
  for (int v = 1; v <= 2; ++v) {
    for (const std::string& f : drensill_results) fs::remove(f);
    write_genotypes(v);
    const testsupport::ChildRun r = testsupport::run_child(drensill_in_process, "answers.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    sets[v - 1] = testsupport::files_here(drensill_results);
    ASSERT_EQ(sets[v - 1].size(), drensill_results.size()) << r.out;
  }
  const testsupport::FileSet& earlier = sets[0];
  const testsupport::FileSet& now = sets[1];
  for (const std::string& f : drensill_results) ASSERT_NE(earlier.at(f), now.at(f)) << f;

  testsupport::expect_every_stop_leaves_one_set(drensill_results, earlier, now, 3, drensill_in_process, "answers.txt");
}

// Under every limit of open descriptors from 4 up to the first at which
// the run goes through, a run over an earlier run's files leaves the
// earlier set or the whole new one, never a new set whose folder was not
// synced, and ends with status 0 only with the new set, its folder synced
// after the last rename.
TEST(DrensillFiles, UnderEveryDescriptorLimitOneSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors that the lowest limits do not leave";
#endif
  TempDir dir;
  testsupport::FileSet sets[2];
  for (int v = 1; v <= 2; ++v) {
    for (const std::string& f : drensill_results) fs::remove(f);
    write_genotypes(v);
    const testsupport::ChildRun r = testsupport::run_child(drensill_in_process, "answers.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    sets[v - 1] = testsupport::files_here(drensill_results);
  }
  const int least = testsupport::expect_descriptor_limits_leave_one_set(drensill_results, sets[0], sets[1],
                                                                        drensill_in_process, "answers.txt");
  RecordProperty("least_descriptors", least);
}

// A genotype file whose name leaves no room for the longest of the run's
// names (NAME"_MAF05_freq" one character past the longest entry) stops the
// run at its start, naming that file and the reason, with the earlier
// run's files of the names that fit (NAME"_freq", NAME"_MAF05") as they
// were; one character shorter, the run writes all three.
TEST(DrensillFiles, ANamePastTheLongestKeepsTheEarlierSet) {
  TempDir dir;
  const long longest = ::pathconf(".", _PC_NAME_MAX);
  ASSERT_GT(longest, 20);
  for (const long base : {longest - 11, longest - 10}) {
    const std::string name(static_cast<std::size_t>(base), 'g');
    const std::string what = std::to_string(base) + " characters";
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    write_file(name, "      1001 0120\n      1002 1021\n      1003 2111\n");
    write_file(name + "_freq", "earlier freq\n");
    write_file(name + "_MAF05", "earlier genotypes\n");
    const Outcome r = drensill(name + "\n0.05\n");
    const bool fits = base + 11 <= longest;
    if (fits) {
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_NE(read_file(name + "_freq"), "earlier freq\n") << what;
      EXPECT_NE(read_file(name + "_MAF05"), "earlier genotypes\n") << what;
      EXPECT_TRUE(fs::exists(name + "_MAF05_freq")) << what;
    } else {
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      EXPECT_TRUE(has_line(r, " cannot create file " + name + "_MAF05_freq: " + std::strerror(ENAMETOOLONG)))
          << what << "\n" << r.out;
      EXPECT_EQ(read_file(name + "_freq"), "earlier freq\n") << what;
      EXPECT_EQ(read_file(name + "_MAF05"), "earlier genotypes\n") << what;
    }
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
    for (const auto& e : fs::directory_iterator("."))
      EXPECT_NE(e.path().filename().string()[0], '.') << what << ": " << e.path();
  }
}

// A run that writes no filtered genotype file (a negative minimum MAF,
// "g.txt_MAF-05" for -0.05) removes a plain earlier file of that name, and
// a link, but leaves what
// is neither under it (a pipe a reader may be waiting on, a folder).
TEST(DrensillFiles, OnlyAnEarlierPlainFileOrLinkIsRemoved) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void()> make;
    bool removed;
  };
  const Case cases[] = {
      {"a plain file", [] { write_file("g.txt_MAF-05", "earlier\n"); }, true},
      {"a link", [] { fs::create_symlink("g.txt", "g.txt_MAF-05"); }, true},
      {"a pipe", [] { ASSERT_EQ(::mkfifo("g.txt_MAF-05", 0600), 0); }, false},
      {"a folder", [] { fs::create_directory("g.txt_MAF-05"); }, false},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    write_genotypes(1);
    c.make();
    const Outcome r = drensill("g.txt\n-0.05\n");
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_EQ(!fs::exists(fs::symlink_status("g.txt_MAF-05")), c.removed) << c.what;
    if (!c.removed) {
      EXPECT_EQ(fs::is_fifo("g.txt_MAF-05"), std::string(c.what) == "a pipe") << c.what;
    }
    EXPECT_TRUE(fs::exists("g.txt")) << c.what;
    EXPECT_TRUE(fs::exists("g.txt_freq")) << c.what;
  }
}
