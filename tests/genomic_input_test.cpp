// Genomic input: the renumbered pedigree, the cross-reference file and the
// genotype file. The steps run in process on small files (their lines and
// the state they fill); the table of bad input files and one whole run go
// through the built Sardovel program, whose exit status shows the stop.
// Expected layouts are worked by hand from the column rules: the markers
// begin one after the last blank within the first 50 columns of the first
// record (trailing blanks not counted), and in the real form the field width
// is the distance between the first two points.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "genomic/genomic.h"
#include "genomic/genomic_input.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// The six-animal fixture: 1 and 2 founders, 3 and 4 their progeny, 5 the
// progeny of 3 and 4, 6 of sire 1. Animals 5, 3, 6 and 4 are genotyped, in
// this order, for five SNPs; the identifier "ANIMn" and three blanks put the
// first marker in column 9.
const char* kPed = "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 0\n";
const char* kXref = "5 ANIM5\n3 ANIM3\n6 ANIM6\n4 ANIM4\n";
const char* kGeno = "ANIM5   01210\nANIM3   22105\nANIM6   10101\nANIM4   00012\n";

const std::string kLayoutLine = "    Format to read SNP file: (8x,400000i1)" + std::string(50 - 13, ' ');

// Opens the pedigree on unit 52 and reads it with get_ped.
testsupport::StopResult read_pedigree(const std::string& ped) {
  write_file("ped.txt", ped);
  units::open_unit(52, "ped.txt", "r");
  return run_capture([] { genomic::get_ped(52); });
}

// Fresh state naming the two files; pedigree, identification and reading.
void prepare(const std::string& ped, const std::string& xref, const std::string& geno) {
  genomic::state().reset();
  State& s = genomic::state();
  s.snpfile = "geno.txt";
  s.snpfileid = "geno.txt_XrefID";
  s.lreadsnp = true;
  write_file("geno.txt_XrefID", xref);
  write_file("geno.txt", geno);
  auto r = read_pedigree(ped);
  ASSERT_FALSE(r.stopped) << r.message;
}

testsupport::StopResult identify_and_read() {
  return run_capture([] {
    genomic::identify_genotyped();
    genomic::setup_work w;
    genomic::read_genotypes(w);
  });
}

struct ProgramRun {
  int status = 0;
  std::string out;
};

// Runs Sardovel with the pedigree, cross-reference and genotype files and
// extra option lines.
ProgramRun run_sardovel(const std::string& ped, const std::string& xref, const std::string& geno,
                        const std::string& options = "") {
  const std::string par =
      "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
      "EFFECTS:\n2 4 cross\n3 4 cross\nRANDOM_RESIDUAL VALUES\n1.0\n"
      "RANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n0.5\n"
      "OPTION SNP_file geno.txt\n" +
      options;
  write_file("ped.txt", ped);
  if (!xref.empty()) write_file("geno.txt_XrefID", xref);
  if (!geno.empty()) write_file("geno.txt", geno);
  write_file("par.txt", par);
  write_file("answer", "par.txt\n");
  int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > out 2>&1");
  ProgramRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("out");
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the fixture

TEST(GenomicInput, SixAnimalFixture) {
  TempDir dir;
  prepare(kPed, kXref, kGeno);
  State& s = genomic::state();
  ASSERT_EQ(s.ped.rows(), 6);
  const int expect_ped[6][3] = {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 1, 0}};
  for (int a = 1; a <= 6; ++a)
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(s.ped(a, c), expect_ped[a - 1][c - 1]) << a << " " << c;
  EXPECT_EQ(s.f, std::vector<double>(7, 0.0));
  EXPECT_EQ(s.opa22.which, 3);  // parents first: method unchanged

  auto r = identify_and_read();
  ASSERT_FALSE(r.stopped) << r.message;
  const std::string head = " Number of Genotyped Animals: 4\n\n Reading SNP file\n"
                           "    Column position in file for the first marker: 9\n" +
                           kLayoutLine + "\n    Number of SNPs: 5\n    Number of Genotyped animals: 4\n"
                                         "    Reading SNP file elapsed time: ";
  EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
  EXPECT_EQ(s.ngen, 4);
  EXPECT_EQ(s.nsnp, 5);
  EXPECT_EQ(s.snpcol, 9);
  EXPECT_FALSE(s.lrealsnp);
  // Rows in the order of the cross-reference file.
  EXPECT_EQ(s.genid.std(), (std::vector<int>{5, 3, 6, 4}));
  EXPECT_EQ(s.cgenid.std(), (std::vector<int>{1, 2}));
  EXPECT_EQ(s.flaggen.std(), (std::vector<int>{0, 0, 0, 0}));
  const int row[6] = {0, 0, 2, 4, 1, 3};
  for (int a = 1; a <= 6; ++a) EXPECT_EQ(s.ped(a, 4), row[a - 1]) << a;
  const char* codes[4] = {"01210", "22105", "10101", "00012"};
  ASSERT_EQ(s.codes.rows(), 5);
  ASSERT_EQ(s.codes.cols(), 4);
  for (int k = 1; k <= 4; ++k)
    for (int j = 1; j <= 5; ++j) EXPECT_EQ(s.codes(j, k), codes[k - 1][j - 1] - '0') << k << " " << j;
  EXPECT_TRUE(s.m.empty());
  EXPECT_EQ(s.allelefreq.size(), 5);
  s.reset();
}

TEST(GenomicInput, SixAnimalFixtureThroughTheProgram) {
  TempDir dir;
  // Four genotyped animals with arbitrary codes: G and A22 cannot agree, so
  // the low-correlation stop is switched off for this run of the reader.
  ProgramRun r = run_sardovel(kPed, kXref, kGeno, "OPTION thrStopCorAG -1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  std::size_t p = 0;
  for (const std::string& t :
       {std::string("\n Read 6 animals from pedigree file: \"ped.txt\"\n"),
        std::string("\n Number of Genotyped Animals: 4\n"), std::string("\n Reading SNP file\n"),
        std::string("\n    Column position in file for the first marker: 9\n"), "\n" + kLayoutLine + "\n",
        std::string("\n    Number of SNPs: 5\n"), std::string("* Setup Genomic Done !!! *")}) {
    std::size_t q = r.out.find(t, p);
    ASSERT_NE(q, std::string::npos) << t << "\n" << r.out;
    p = q;
  }
}

// ---------------------------------------------------------------- pedigree

TEST(GenomicPedigree, SelfParentageParentsFirstAndGroups) {
  TempDir dir;
  const std::string late_msg =
      " Pedigree was in not chronological order (parent first), reodering will be performed!!!\n";
  const std::string upg = " Pedigree with UPG - setting to zero to create A22\n";
  struct Case {
    const char* ped;
    int msg;
    std::string output;               // after the " Read n animals" line
    int which;                        // A22 method afterwards
    std::vector<std::vector<int>> rows;  // animal, sire, dam of each animal
  };
  const std::vector<Case> cases = {
      // 6 is its own sire: both parents removed; a parent zeroed so is no late parent.
      {"1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 6 1\n", 1,
       " Animal Id equal to Sire/Dam Id - relationships removed !!           6           6           1\n", 3,
       {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 0, 0}}},
      {"1 0 0\n2 0 0\n3 0 0\n4 0 0\n5 0 0\n6 0 0\n7 7 3\n", 0,
       " Animal Id equal to Sire/Dam Id - relationships removed !!           7           7           3\n", 3,
       {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}}},
      // Sire 2 numbered after progeny 1, and dam 3 too: one message.
      {"1 2 3\n2 0 0\n3 0 0\n", 1, late_msg, 4, {{1, 2, 3}, {2, 0, 0}, {3, 0, 0}}},
      // The same without messages.
      {"1 2 3\n2 0 0\n3 0 0\n", 0, "", 4, {{1, 2, 3}, {2, 0, 0}, {3, 0, 0}}},
      // Only the dam after her progeny.
      {"1 0 0\n2 1 3\n3 0 0\n", 1, late_msg, 4, {{1, 0, 0}, {2, 1, 3}, {3, 0, 0}}},
      // Unknown parent groups 4 and 5 (above n = 3) become unknown parents
      // and never count as late parents.
      {"1 4 5\n2 5 0\n3 1 2\n", 1, upg, 3, {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}},
      // Blank lines are no records; commas and tabs separate numbers.
      {"1 0 0\n\n2,0,0\n3\t1 2\n", 1, "", 3, {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}},
  };
  for (const Case& c : cases) {
    genomic::state().reset();
    genomic::state().msg = c.msg;
    auto r = read_pedigree(c.ped);
    ASSERT_FALSE(r.stopped) << c.ped << r.message;
    const std::string read_line =
        " Read " + std::to_string(c.rows.size()) + " animals from pedigree file: \"ped.txt\"\n";
    EXPECT_EQ(r.output, read_line + c.output) << c.ped;
    const State& s = genomic::state();
    EXPECT_EQ(s.opa22.which, c.which) << c.ped;
    ASSERT_EQ(s.ped.rows(), static_cast<i64>(c.rows.size()));
    for (std::size_t a = 0; a < c.rows.size(); ++a)
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(s.ped(static_cast<i64>(a) + 1, k + 1), c.rows[a][k]) << c.ped << " animal " << a + 1;
    EXPECT_EQ(s.f.size(), c.rows.size() + 1);
  }
  genomic::state().reset();
}

TEST(GenomicPedigree, OriginalIdentifiersBirthYearsAndSex) {
  TempDir dir;
  genomic::state().reset();
  genomic::state().lorigid = true;
  genomic::state().msg = 101;
  // Quenrik's ten columns: animal, sire, dam, code, birth year, known
  // parents, records, progeny as sire, progeny as dam, identifier.
  auto r = read_pedigree(
      "1 0 0 3 -1990 0 0 2 0 SIRE_ONE\n"
      "2 0 0 3 1991 0 0 0 3 DAM_TWO\n"
      "3 1 2 1 1995 2 1 1 1 BOTH_SEXES_ANIMAL_WITH_A_LONG_NAME\n"
      "4 1 2 1 1996 2 1 0 0 CALF\n");
  ASSERT_FALSE(r.stopped) << r.message;
  const State& s = genomic::state();
  auto pad = [](std::string t) {
    t.resize(25, ' ');
    return t;
  };
  EXPECT_EQ(s.origid.std(),
            (std::vector<std::string>{pad("SIRE_ONE"), pad("DAM_TWO"), "BOTH_SEXES_ANIMAL_WITH_A_", pad("CALF")}));
  EXPECT_EQ(s.yobid.std(), (std::vector<int>{1990, 1991, 1995, 1996}));
  EXPECT_EQ(s.sex.std(), (std::vector<int>{1, 2, 3, 0}));
  // msg above 100: one line per animal, six fields of 10 columns, a blank
  // and the 25-character identifier.
  const std::string expect = " Read 4 animals from pedigree file: \"ped.txt\"\n"
                             " Reading Original IDs from pedigree file \n"
                             "         1         0         0         0      1990         1 SIRE_ONE                 \n"
                             "         2         0         0         0      1991         2 DAM_TWO                  \n"
                             "         3         1         2         0      1995         3 BOTH_SEXES_ANIMAL_WITH_A_\n"
                             "         4         1         2         0      1996         0 CALF                     \n";
  EXPECT_EQ(r.output, expect);

  genomic::state().reset();
  genomic::state().savegdiagorig = true;
  r = read_pedigree("1 0 0 3 1990 0 0 2 0 A\n2 0 0 3 1991 0 0 0 3\n");
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " Wrong pedigree file, should be from Quenrik with original IDs in the 10th column\n");
  genomic::state().reset();
}

// The birth year and the progeny counts of a pedigree read for original
// identifiers are whole numbers of the 4-byte range, or a stop naming the
// field: the line reader's leading digits made a birth year "NA" 0 and
// "1e39" 1, and a progeny count "x" 0 (another sex code).
TEST(GenomicPedigree, OriginalIdentifierFieldsAreWholeNumbersOrAStop) {
  TempDir dir;
  struct Case {
    int field;  // 5, 8 or 9
    const char* text;
    const char* fault;  // "" when the field is read
    int yob, sex;       // of animal 2 when read
  };
  const char* whole = "is not a whole number";
  const Case cases[] = {
      {5, "NA", whole, 0, 0},
      {5, "x", whole, 0, 0},
      {5, "1e39", whole, 0, 0},
      {5, "1990.5", whole, 0, 0},
      {5, "6x", whole, 0, 0},
      {5, "0x10", whole, 0, 0},
      {5, "1,990", whole, 0, 0},
      {5, "99999999999", "is not a whole number from -2147483647 to 2147483647", 0, 0},
      {5, "-2147483648", "is not a whole number from -2147483647 to 2147483647", 0, 0},
      {8, "1.5", whole, 0, 0},
      {8, "NA", whole, 0, 0},
      {9, "x", whole, 0, 0},
      {9, "0x1", whole, 0, 0},
      {5, "+1991", "", 1991, 0},
      {5, "-2147483647", "", 2147483647, 0},
      {8, "+2", "", 1991, 1},
      {9, "007", "", 1991, 2},
  };
  const char* what[10] = {"", "", "", "", "", "the birth year", "", "", "the progeny count as sire",
                          "the progeny count as dam"};
  for (const Case& c : cases) {
    genomic::state().reset();
    genomic::state().lorigid = true;
    std::vector<std::string> f = {"2", "0", "0", "3", "1991", "0", "0", "0", "0", "DAM_TWO"};
    f[static_cast<std::size_t>(c.field - 1)] = c.text;
    std::string line2;
    for (const std::string& w : f) line2 += w + " ";
    auto r = read_pedigree("1 0 0 3 1990 0 0 2 0 SIRE_ONE\n" + line2 + "\n3 1 2 1 1995 2 1 0 0 CALF\n");
    if (*c.fault) {
      ASSERT_TRUE(r.stopped) << line2;
      EXPECT_EQ(r.message, " pedigree file \"ped.txt\", line 2, field " + std::to_string(c.field) + ": \"" +
                               c.text + "\" of " + what[c.field] + " " + c.fault + "\n")
          << line2;
    } else {
      ASSERT_FALSE(r.stopped) << line2 << r.message;
      EXPECT_EQ(genomic::state().yobid(2), c.yob) << line2;
      EXPECT_EQ(genomic::state().sex(2), c.sex) << line2;
    }
  }
  genomic::state().reset();
}

// ---------------------------------------------------------------- cross-reference

// The leading integers of pedigree and cross-reference records: an
// optional sign and digits within the 4-byte range, separated by blanks,
// tabs, commas and carriage returns; reading stops at the first item that is
// not such a number and names it (its first 40 characters).
TEST(GenomicInput, LeadingIntegers) {
  struct Case {
    std::string record;
    std::vector<std::int32_t> values;  // read before the stop
    std::string bad;                   // the item that stopped it, when one did
  };
  const std::vector<Case> cases = {
      {"5 ANIM5", {5}, "ANIM5"},
      {"  +17,\t-3\r 0009 x", {17, -3, 9}, ""},  // three asked for: x is not looked at
      {"  +17,\t-3\r x 0009", {17, -3}, "x"},
      {"-0 2147483647 -2147483648", {0, 2147483647, -2147483648}, ""},
      {"00000000000000000000002 2147483648", {2}, "2147483648"},
      {"-2147483649", {}, "-2147483649"},
      {"99999999999999999999999", {}, "99999999999999999999999"},
      {"+-3", {}, "+-3"},
      {"--3", {}, "--3"},
      {"- 3", {}, "-"},
      {"+", {}, "+"},
      {"1e3", {}, "1e3"},
      {"3.0", {}, "3.0"},
      {"0x1F", {}, "0x1F"},
      {"12" + std::string(50, '3'), {}, "12" + std::string(38, '3')},
      {"", {}, ""},
      {" \t,\r", {}, ""},
      {"1 2 3 4 5 6 7 8 9", {1, 2, 3}, ""},  // no more than asked for
  };
  for (const Case& c : cases) {
    std::int32_t out[8] = {};
    const genomic::int_items r = genomic::leading_integers(c.record, 3, out);
    ASSERT_EQ(r.n, static_cast<int>(c.values.size())) << c.record;
    EXPECT_EQ(std::vector<std::int32_t>(out, out + r.n), c.values) << c.record;
    EXPECT_EQ(r.stopped_at, !c.bad.empty()) << c.record;
    EXPECT_EQ(r.bad, c.bad) << c.record;
  }
}

TEST(GenomicInput, RepeatedAnimalInTheCrossReference) {
  TempDir dir;
  prepare(kPed, "5 A\n3 B\n6 C\n3 D\n5 E\n", kGeno);
  auto r = run_capture(genomic::identify_genotyped);
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.output,
            " Genotype repeated - level: 3 - # of genotypes: 4 2 \n"
            " Genotype repeated - level: 5 - # of genotypes: 5 1 \n"
            " Number of Genotyped Animals: 5\n");
  EXPECT_EQ(r.message, " duplicated genotypes 2\n");
  genomic::state().reset();
}

TEST(GenomicInput, MissingFilesStopBeforeAnyReading) {
  TempDir dir;
  prepare(kPed, kXref, kGeno);
  std::remove("geno.txt_XrefID");
  auto r = run_capture(genomic::identify_genotyped);
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.message, "Error in open \"geno.txt_XrefID\" file not exist\n");
  EXPECT_EQ(r.output, "");
  r = run_capture([] { genomic::exfile("geno.txt   "); });
  EXPECT_FALSE(r.stopped) << r.message;
  genomic::state().reset();
}

// ---------------------------------------------------------------- first record

TEST(GenomicInput, FirstRecordLayout) {
  TempDir dir;
  struct Case {
    std::string record;
    long long maxsnp;
    long long p, nsnp;
    std::string layout;  // integer layout, trailing blanks cut
  };
  const std::string filler(60, '0');
  const std::vector<Case> cases = {
      // 7-character identifier, 14 blanks, four codes.
      {"ANIMAL1" + std::string(14, ' ') + "0125", 400000, 22, 4, "(21x,400000i1)"},
      // Trailing blanks do not count: still column 22.
      {"ANIMAL1" + std::string(14, ' ') + "0125" + std::string(40, ' '), 400000, 22, 4, "(21x,400000i1)"},
      // The filter program's records: identifier in 10 columns, a blank,
      // 33 codes (44 characters, all within the first 50 columns).
      {"        17 " + std::string(33, '1'), 400000, 12, 33, "(11x,400000i1)"},
      // Identifier with an inner blank; the markers reach beyond column 50.
      {"AB CD " + filler, 400000, 7, 60, "(6x,400000i1)"},
      // No blank: the identifier is counted among the markers.
      {"X1" + filler, 400000, 1, 62, "(0x,400000i1)"},
      // Markers end at the first blank after them (beyond column 50).
      {"ID " + std::string(50, '2') + " 99", 400000, 4, 50, "(3x,400000i1)"},
      // A blank after short markers within the first 50 columns is taken as
      // the one before the markers.
      {"ID 22222 99", 400000, 10, 2, "(9x,400000i1)"},
      // The markers do not end within maxsnp characters.
      {"ID " + filler, 20, 4, -1, "(3x,20i1)"},
      // They end exactly before column maxsnp.
      {"ID " + std::string(16, '0') + " ", 20, 4, 16, "(3x,20i1)"},
  };
  for (const Case& c : cases) {
    genomic::snp_layout lay;
    auto r = run_capture([&] { lay = genomic::analyse_first_record(c.record, c.maxsnp, "g"); });
    ASSERT_FALSE(r.stopped) << c.record << r.message;
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(lay.real);
    EXPECT_EQ(lay.p, c.p) << c.record;
    EXPECT_EQ(lay.nsnp, c.nsnp) << c.record;
    std::string t = genomic::reading_layout('i', lay, c.maxsnp);
    EXPECT_EQ(t.size(), 50u);
    EXPECT_EQ(t.substr(0, t.find_last_not_of(' ') + 1), c.layout);
  }
  // The other layouts of p = 22.
  genomic::snp_layout lay;
  lay.p = 22;
  lay.w = 6;
  auto cut = [](const std::string& t) { return t.substr(0, t.find_last_not_of(' ') + 1); };
  EXPECT_EQ(cut(genomic::reading_layout('I', lay, 400000)), "(a21,400000i1)");
  EXPECT_EQ(cut(genomic::reading_layout('a', lay, 400000)), "(a21)");
  EXPECT_EQ(cut(genomic::reading_layout('R', lay, 400000)), "(a21,400000f6.2)");
  EXPECT_EQ(cut(genomic::reading_layout('r', lay, 400000)), "(21x,400000f6.2)");

  // number_of_snp takes the same layout from a file.
  write_file("g.txt", "ANIMAL1" + std::string(14, ' ') + "0125\nANIMAL2" + std::string(14, ' ') + "2222\n");
  genomic::state().reset();
  int nsnp = 0, first = 0, width = -1;
  genomic::number_of_snp("g.txt", nsnp, first, width);
  EXPECT_EQ(nsnp, 4);
  EXPECT_EQ(first, 22);
  EXPECT_EQ(width, 0);
}

TEST(GenomicInput, RealValuedRecords) {
  TempDir dir;
  // Two-character identifier and values in fields of width 5 (blank,
  // digit, point, two decimals): the first point in column 5, the next in
  // 10, so w = 5 and p = 5 - 5 + 3 = 3; the last point of "AB 1.00 0.50
  // 2.00" is column 15, 13 counted from p, so (13 + 2) / 5 = 3 values. A
  // field without a point takes its last two digits as decimals; a sign
  // and blanks after the number are taken.
  prepare("1 0 0\n2 0 0\n3 1 2\n", "1 a\n3 c\n", "AB 1.00 0.50 2.00\nCD  150 +1.5  .25\n");
  auto r = identify_and_read();
  ASSERT_FALSE(r.stopped) << r.message;
  const std::string dash = " *" + std::string(68, '-') + "*\n";
  const std::string head = " Number of Genotyped Animals: 2\n\n Reading SNP file\n\n" + dash +
                           " * CAUTION Real values for SNP content were found - Under Testing !!! *\n" + dash +
                           "  Default assumption len of decimal part: 2  (Fx.2)\n"
                           "  First \"dot\" and total len 5 5\n\n"
                           "    Column position in file for the first marker: 3\n"
                           "    Format to read SNP file: (2x,400000f5.2)" +
                           std::string(50 - 15, ' ') + "\n    Number of SNPs: 3\n";
  EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
  const State& s = genomic::state();
  EXPECT_TRUE(s.lrealsnp);
  EXPECT_EQ(s.snpwidth, 5);
  // The values of one record in one column, as the codes are held.
  ASSERT_EQ(s.m.rows(), 3);
  ASSERT_EQ(s.m.cols(), 2);
  const double v[2][3] = {{1.0, 0.5, 2.0}, {1.5, 1.5, 0.25}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(s.m(j, i), v[i - 1][j - 1]) << i << " " << j;
  EXPECT_TRUE(s.codes.empty());

  double x = 0;
  for (const char* bad : {"     ", " 1.x0", " +-15", "  inf", " 1.0.", "1e+02"})
    EXPECT_FALSE(genomic::read_real_field(bad, x)) << bad;
  ASSERT_TRUE(genomic::read_real_field("   7", x));
  EXPECT_EQ(x, 0.07);
  genomic::state().reset();
}

// ---------------------------------------------------------------- bad input files

TEST(GenomicInput, BadInputFilesStopWithRecordOrLine) {
  TempDir dir;
  const std::string g = " genotype file \"geno.txt\", ";
  const std::string x = " cross-reference file \"geno.txt_XrefID\", ";
  const std::string p = " pedigree file \"ped.txt\", ";
  struct Case {
    std::string ped, xref, geno, options;
    std::string message;  // the last line of the output
  };
  const std::string real_geno = "AN5 1.00 0.50 2.00\nAN3 1.00 0.50 2.00\nAN6 1.00 0.50 2.x0\nAN4 1.00 0.50 2.00\n";
  const std::vector<Case> cases = {
      {kPed, kXref, "ANIM5   01210\nANIM3   22a05\nANIM6   10101\nANIM4   00012\n", "",
       g + "record 2: SNP 3 (column 11) holds \"a\", not a code 0, 1, 2 or 5"},
      {kPed, kXref, "ANIM5   01210\nANIM3   22 05\nANIM6   10101\nANIM4   00012\n", "",
       g + "record 2: SNP 3 (column 11) holds a blank, not a code 0, 1, 2 or 5"},
      {kPed, kXref, "ANIM5   01210\nANIM3   22105\nANIM6   1010\nANIM4   00012\n", "",
       g + "record 3: 12 characters, fewer than the 13 that the layout of the first record needs"},
      {kPed, kXref, "ANIM5   01210\nANIM3   22105\nANIM6   10101\nANIM4   00072\n", "",
       g + "record 4: SNP 4 (column 12) holds \"7\", not a code 0, 1, 2 or 5"},
      {kPed, kXref, std::string(kGeno) + "ANIM7   00000\n", "",
       g + "record 5: more records than the 4 animals of the cross-reference file \"geno.txt_XrefID\""},
      // Blank lines after the last record are passed over: the record after
      // them is record 5, on line 7.
      {kPed, kXref, std::string(kGeno) + "\n\nANIM7   00000\n", "",
       g + "record 5 (line 7): more records than the 4 animals of the cross-reference file \"geno.txt_XrefID\""},
      {kPed, kXref, "ANIM5   01210\nANIM3   22105\nANIM6   10101\n", "",
       g + "record 4: missing: the file ends after 3 records, and the cross-reference file \"geno.txt_XrefID\" "
           "lists 4 animals"},
      {kPed, "5 ANIM5\n3 ANIM3\n9 ANIM9\n4 ANIM4\n", kGeno, "",
       x + "record 3: animal 9 is outside 1 to 6, the animals of the pedigree"},
      {kPed, "5 ANIM5\nx3 ANIM3\n6 ANIM6\n4 ANIM4\n", kGeno, "", x + "record 2: \"x3\" is not an animal number"},
      {kPed, "5 ANIM5\nNA ANIM3\n6 ANIM6\n4 ANIM4\n", kGeno, "", x + "record 2: \"NA\" is not an animal number"},
      {kPed, "5 ANIM5\n3.0 ANIM3\n6 ANIM6\n4 ANIM4\n", kGeno, "", x + "record 2: \"3.0\" is not an animal number"},
      {kPed, "5 ANIM5\n3 ANIM3\n6x ANIM6\n4 ANIM4\n", kGeno, "", x + "record 3: \"6x\" is not an animal number"},
      {kPed, "5 ANIM5\n3 ANIM3\n6 ANIM6\n0x4 ANIM4\n", kGeno, "", x + "record 4: \"0x4\" is not an animal number"},
      {kPed, "5e0 ANIM5\n3 ANIM3\n6 ANIM6\n4 ANIM4\n", kGeno, "", x + "record 1: \"5e0\" is not an animal number"},
      {kPed, "5 ANIM5\n99999999999 ANIM3\n6 ANIM6\n4 ANIM4\n", kGeno, "",
       x + "record 2: \"99999999999\" is not an animal number"},
      // A comma separates the fields of a free-format record: "0,3" is
      // animal 0.
      {kPed, "5 ANIM5\n0,3 ANIM3\n6 ANIM6\n4 ANIM4\n", kGeno, "",
       x + "record 2: animal 0 is outside 1 to 6, the animals of the pedigree"},
      // Blank lines are no records wherever they stand: one of a carriage
      // return alone, in place of record 3, leaves record 4 missing.
      {kPed, kXref, "ANIM5   01210\nANIM3   22105\n\r\nANIM4   00012\n", "",
       g + "record 4: missing: the file ends after 3 records, and the cross-reference file \"geno.txt_XrefID\" "
           "lists 4 animals; its blank line (line 3, empty, with a CR LF line end) is no record"},
      // Blank lines of the cross-reference file are no records either.
      {kPed, "\n5 ANIM5\n \r\n3 ANIM3\n9 ANIM9\n4 ANIM4\n", kGeno, "",
       x + "record 3 (line 5): animal 9 is outside 1 to 6, the animals of the pedigree"},
      {kPed, kXref, "ANIM5   0.210\nANIM3   22105\n", "",
       g + "record 1: a single \".\": the layout of real values cannot be decided"},
      {kPed, kXref, "ANIM5  1.2.3.4\n", "",
       g + "record 1: values 2 columns apart, narrower than a digit, \".\" and two decimals: the layout of real "
           "values cannot be decided"},
      {kPed, kXref, real_geno, "", g + "record 3: SNP 3 (columns 14 to 18) holds \" 2.x0\", not a number"},
      {kPed, kXref, kGeno, "OPTION maxsnp 10\n",
       " Number of SNPs greater than \"maxsnp\": 10, or error in reading SNP file"},
      {kPed, kXref, "ANIM5" + std::string(50, ' ') + "01210\n", "",
       g + "record 1: no marker after column 50 (the identifier must be followed by a blank within the first 50 "
           "columns)"},
      {kPed, kXref, "\n", "", g + "record 1: the file holds no record; its blank line (line 1, empty) is no record"},
      {kPed, kXref, "\r\n \r\n", "",
       g + "record 1: the file holds no record; its 2 blank lines (the first line 1, empty, with a CR LF line end) "
           "are no records"},
      {kPed, "", "", "", "Error in open \"geno.txt\" file not exist"},
      {"1 0 0\n2 0 0\n3 1\n4 1 2\n5 3 4\n6 1 0\n", kXref, kGeno, "",
       p + "line 3: 2 numbers where animal, sire and dam are needed"},
      {"1 0 0\n2 0 0\n3 1 x\n4 1 2\n5 3 4\n6 1 0\n", kXref, kGeno, "",
       p + "line 3, field 3: \"x\" of the dam is not a whole number"},
      {"1 0 0\n2 0 0\n3 1.5 2\n4 1 2\n5 3 4\n6 1 0\n", kXref, kGeno, "",
       p + "line 3, field 2: \"1.5\" of the sire is not a whole number"},
      {"1 0 0\n2 0 0\n3 1 2\n4 0x1 2\n5 3 4\n6 1 0\n", kXref, kGeno, "",
       p + "line 4, field 2: \"0x1\" of the sire is not a whole number"},
      {"1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 99999999999\n", kXref, kGeno, "",
       p + "line 6, field 3: \"99999999999\" of the dam is not a whole number from -2147483648 to 2147483647"},
      {"1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4e0\n6 1 0\n", kXref, kGeno, "",
       p + "line 5, field 3: \"4e0\" of the dam is not a whole number"},
      {"1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n9 1 0\n", kXref, kGeno, "",
       p + "line 6: animal 9 is outside 1 to 6, the number of animals of the file"},
      {"1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 -3 4\n6 1 0\n", kXref, kGeno, "", p + "line 5: negative parent -3 of animal 5"},
      {"1 0 0\n2 0 0\n3 1 2\n3 1 2\n5 3 4\n6 1 0\n", kXref, kGeno, "", p + "line 4: animal 3 is given a second time"},
      {"1 0 0\n2 0 0\nthree 1 2\n", kXref, kGeno, "", p + "line 3, field 1: \"three\" of the animal is not a whole number"},
      {"1 0 0\n2 0 0\n3.0 1 2\n", kXref, kGeno, "", p + "line 3, field 1: \"3.0\" of the animal is not a whole number"},
      {"\n", kXref, kGeno, "", " GET_PED: no animals in pedigree file"},
  };
  for (const Case& c : cases) {
    std::remove("geno.txt");
    ProgramRun r = run_sardovel(c.ped, c.xref, c.geno, c.options);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("\n" + c.message + "\n")) << c.message << "\n---\n" << r.out;
    EXPECT_EQ(r.out.find("Setup Genomic Done"), std::string::npos);
  }
}

// ---------------------------------------------------------------- one rule for both readers

// Blank lines, line ends and tabs: the genomic reader (in the integer and
// the real form) and the MAF filter read the same small files to the same
// outcome. A blank line, also one of a '\r' alone before its '\n' (a blank
// line with a CR LF line end), is no record wherever it stands; a '\r'
// anywhere but at the line end and a tab anywhere in a record stop both,
// naming the record, its line where blank lines make it another, and the
// column. Four animals, four SNPs after a 10-column identifier and a blank:
// the codes 0125, 2221, 5121 and 1225, or the same numbers as real values
// in fields of width 5; the MAF filter's frequencies of these codes are
// worked by hand: SNP 1 (0, 2, missing, 1) 3/6, SNP 2 (1, 2, 1, 2) 6/8,
// SNP 3 all 2, SNP 4 (missing, 1, 1, missing) 2/4.
TEST(GenomicInput, BlankLinesLineEndsAndTabsAlikeInBothReaders) {
  TempDir dir;
  const std::vector<std::string> codes = {"0125", "2221", "5121", "1225"};
  auto records = [&codes](bool real) {
    std::vector<std::string> r;
    for (int k = 0; k < 4; ++k) {
      std::string l = "      100" + std::to_string(k + 1) + (real ? "" : " ");
      for (char c : codes[static_cast<std::size_t>(k)])
        l += real ? std::string(" ") + c + ".00" : std::string(1, c);
      r.push_back(l);
    }
    return r;
  };
  using Records = std::vector<std::string>;
  auto join = [](const Records& r, const std::string& end) {
    std::string t;
    for (const std::string& l : r) t += l + end;
    return t;
  };
  // In record k (1-based), column c (1-based) replaced by ch.
  auto put = [](Records r, int k, int c, char ch) {
    r[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(c - 1)] = ch;
    return r;
  };
  const std::string cr_why = " holds a carriage return, which may stand only at the end of a line (a CR LF line end)";
  const std::string tab_why = " holds a tab; the identifier and the markers are separated by blanks";
  struct Case {
    std::string what;
    std::function<std::string(const Records&)> text;
    int record = 0, line = 0;  // of the stop; 0: the file reads as the plain one
    // The column named, from the length of a record of the form.
    std::function<int(int)> column = {};
    std::string why = {};
  };
  const std::vector<Case> cases = {
      {"LF line ends", [&](const Records& r) { return join(r, "\n"); }},
      {"CR LF line ends", [&](const Records& r) { return join(r, "\r\n"); }},
      {"a carriage return alone on a line among the records",
       [&](const Records& r) { return r[0] + "\r\n" + r[1] + "\r\n\r\n" + r[2] + "\r\n" + r[3] + "\r\n"; }},
      {"blank lines of blanks, tabs and CR LF before, among and after the records",
       [&](const Records& r) {
         return "\r\n" + r[0] + "\n \t\r\n" + r[1] + "\n\n" + r[2] + "\r\n\r\n" + r[3] + "\r\n\t\n\r";
       }},
      {"a carriage return before blanks on a line otherwise blank",
       [&](const Records& r) { return r[0] + "\n" + r[1] + "\n \r \n" + r[2] + "\n" + r[3] + "\n"; }, 3, 3,
       [](int) { return 2; }, cr_why},
      {"a carriage return in the identifier field after a blank line",
       [&](const Records& r) { return join(put(r, 2, 3, '\r'), "\r\n\r\n"); }, 2, 3, [](int) { return 3; }, cr_why},
      {"CR CR LF line ends", [&](const Records& r) { return join(r, "\r\r\n"); }, 1, 1,
       [](int len) { return len + 1; }, cr_why},
      {"a line of two carriage returns after the last record",
       [&](const Records& r) { return join(r, "\n") + "\r\r\n"; }, 5, 5, [](int) { return 1; }, cr_why},
      {"a tab in the identifier field of record 2", [&](const Records& r) { return join(put(r, 2, 4, '\t'), "\n"); },
       2, 2, [](int) { return 4; }, tab_why},
      {"a tab in the identifier field of the first record, after a blank line",
       [&](const Records& r) { return "\r\n" + join(put(r, 1, 2, '\t'), "\r\n"); }, 1, 2, [](int) { return 2; },
       tab_why},
      {"a tab after the last marker of record 3",
       [&](const Records& r) {
         Records t = r;
         t[2] += "\t";
         return join(t, "\n");
       },
       3, 3, [](int len) { return len + 1; }, tab_why},
  };
  const std::string ped = "1 0 0\n2 0 0\n3 0 0\n4 0 0\n", xref = "1\n2\n3\n4\n";
  for (const Case& c : cases) {
    for (bool real : {false, true}) {
      const Records r = records(real);
      const std::string what = c.what + (real ? ", real values" : ", codes");
      const std::string text = c.text(r);
      std::string why;
      if (c.record > 0) {
        why = "record " + std::to_string(c.record) +
              (c.line != c.record ? " (line " + std::to_string(c.line) + ")" : "") + ": column " +
              std::to_string(c.column(static_cast<int>(r[0].size()))) + c.why;
      }
      // The genomic reader.
      prepare(ped, xref, text);
      const auto g = identify_and_read();
      EXPECT_EQ(g.message, why.empty() ? "" : " genotype file \"geno.txt\", " + why + "\n") << what;
      if (why.empty() && !g.stopped) {
        const State& s = genomic::state();
        for (int k = 1; k <= 4; ++k)
          for (int j = 1; j <= 4; ++j) {
            const int code = codes[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(j - 1)] - '0';
            if (real)
              EXPECT_EQ(s.m(j, k), code) << what << " " << k << " " << j;
            else
              EXPECT_EQ(s.codes(j, k), code) << what << " " << k << " " << j;
          }
      }
      if (real) continue;  // the MAF filter reads codes only
      // The MAF filter on the same file.
      write_file("answers.txt", "geno.txt\n0.2\n");
      const testsupport::CommandResult d =
          testsupport::run_command(SDIST_BINARY_DIR "/Drensill/Drensill < answers.txt", "drensill.out");
      const std::vector<std::string> lines = testsupport::lines_of(d.out);
      if (why.empty()) {
        EXPECT_EQ(d.status, 0) << what << "\n" << d.out;
        EXPECT_NE(d.out.find("\n nanim=  4 nsnp=  4\n"), std::string::npos) << what << "\n" << d.out;
        EXPECT_EQ(read_file("geno.txt_freq"), " freq oldpos newpos\n 0.5 1 1\n 0.75 2 2\n 1 3 2\n 0.5 4 3\n") << what;
      } else {
        EXPECT_EQ(d.status, 1) << what;
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_EQ(lines.back(), " geno.txt, " + why) << what;
      }
    }
  }
  genomic::state().reset();
}

// ---------------------------------------------------------------- many records at once

namespace {

// A genotype file of n records: an identifier "Gk" padded to 10 columns, a
// blank, nsnp codes 0, 1, 2 and 5 from a small generator, then tail.
struct ManyRecords {
  std::vector<std::string> lines;  // without '\n'
  std::string text() const {
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
  }
};

ManyRecords many_records(int n, int nsnp, const std::string& tail = "") {
  ManyRecords f;
  std::uint32_t x = 12345;
  for (int k = 1; k <= n; ++k) {
    std::string id = "G" + std::to_string(k);
    std::string l = id + std::string(11 - id.size(), ' ');
    for (int j = 0; j < nsnp; ++j) {
      x = x * 1103515245u + 12345u;
      l.push_back("0125"[(x >> 16) % 4]);
    }
    f.lines.push_back(l + tail);
  }
  return f;
}

// The codes of the records of f, record after record (nsnp from column 12).
std::vector<std::uint8_t> codes_of(const ManyRecords& f, std::size_t nsnp) {
  std::vector<std::uint8_t> want;
  want.reserve(f.lines.size() * nsnp);
  for (const std::string& l : f.lines)
    for (std::size_t j = 11; j < 11 + nsnp; ++j) want.push_back(static_cast<std::uint8_t>(l[j] - '0'));
  return want;
}

// Expects codes to hold want, column after column.
void expect_codes(const Mat<std::uint8_t>& codes, const std::vector<std::uint8_t>& want, const std::string& what) {
  const auto diff = std::mismatch(want.begin(), want.end(), codes.std().begin(), codes.std().end());
  EXPECT_TRUE(diff.first == want.end() && diff.second == codes.std().end())
      << what << ": first difference at code " << (diff.first - want.begin()) << " (0-based, column-major)";
}

// Reads file with read_fixed_codes into a matrix of nsnp by n codes that
// starts with a value no code has.
bool fixed_read(const std::string& file, int nsnp, int n, int threads, Mat<std::uint8_t>& codes) {
  codes.resize(nsnp, n, 0xEE);
  return genomic::read_fixed_codes(file, 11, nsnp, codes, threads);
}

}  // namespace

TEST(GenomicInput, FixedRecordsReadAlikeOnAnyNumberOfThreads) {
  TempDir dir;
  struct Case {
    std::string what;
    ManyRecords f;
    bool open_end;        // no '\n' after the last record
    int after = 0;        // characters after the codes of each record
    std::string end = "";  // after the last record
  };
  // 97 records share unevenly among threads; records of 120011 bytes take
  // several reads per thread (reads of 512 kB), the last one short.
  const std::vector<Case> cases = {
      {"97 records", many_records(97, 300), false},
      {"97 records, no last line end", many_records(97, 300), true},
      {"97 records, blanks after the codes", many_records(97, 300, "   "), false, 3},
      {"97 records, CR LF line ends", many_records(97, 300, "\r"), false, 1},
      {"97 records, CR LF line ends, the last line ending in CR", many_records(97, 300, "\r"), true, 1},
      {"97 records, blank lines after them", many_records(97, 300), false, 0, "\n   \n\t\r\n\n"},
      {"one record", many_records(1, 40), true},
      {"long records", many_records(9, 120000), false},
      {"long records, no last line end", many_records(9, 120000), true},
  };
  for (const Case& c : cases) {
    std::string text = c.f.text();
    if (c.open_end) text.pop_back();
    write_file("geno.txt", text + c.end);
    const int nsnp = static_cast<int>(c.f.lines[0].size()) - 11 - c.after;
    const int n = static_cast<int>(c.f.lines.size());
    const std::vector<std::uint8_t> want = codes_of(c.f, static_cast<std::size_t>(nsnp));
    for (int threads : {1, 2, 3, 16}) {  // 16: more threads than some files have records
      Mat<std::uint8_t> codes;
      ASSERT_TRUE(fixed_read("geno.txt", nsnp, n, threads, codes)) << c.what << ", " << threads << " threads";
      expect_codes(codes, want, c.what + ", " + std::to_string(threads) + " threads");
    }
  }
}

// Anything but ngen records of one length with good codes is left to the
// reading record by record, whatever thread meets it.
TEST(GenomicInput, FixedRecordsRefuseOtherFiles) {
  TempDir dir;
  const ManyRecords f = many_records(97, 300);
  auto with = [&f](int k, const std::string& line) {
    ManyRecords g = f;
    g.lines[static_cast<std::size_t>(k - 1)] = line;
    return g.text();
  };
  const std::string& l60 = f.lines[59];
  struct Case {
    std::string what, text;
  };
  const std::vector<Case> cases = {
      {"a code 7 in record 60", with(60, l60.substr(0, 100) + "7" + l60.substr(101))},
      {"a code 7 in the last SNP of record 97",
       with(97, f.lines[96].substr(0, f.lines[96].size() - 1) + "7")},
      {"a blank among the codes of record 3", with(3, f.lines[2].substr(0, 20) + " " + f.lines[2].substr(21))},
      {"record 60 one character short", with(60, l60.substr(0, l60.size() - 1))},
      {"record 60 one short, record 61 one long",
       [&] {
         ManyRecords g = f;
         g.lines[59].pop_back();
         g.lines[60] += "0";
         return g.text();
       }()},
      {"a line end within the identifier of record 30",
       with(30, "G30\n" + f.lines[29].substr(4))},
      {"a carriage return within the identifier of record 30",
       with(30, "G30\r" + f.lines[29].substr(4))},
      {"a tab within the identifier of record 30", with(30, "G30\t" + f.lines[29].substr(4))},
      {"a blank line among the records", f.text().substr(0, 50 * 312) + "\n" + f.text().substr(50 * 312)},
      {"one record more", f.text() + f.lines[0] + "\n"},
      {"one record fewer", f.text().substr(0, 96 * (f.lines[0].size() + 1))},
      {"an empty line, then text", f.text() + "\nx\n"},
      {"a blank line with a carriage return before its end", f.text() + " \r \n"},
      {"an empty file", ""},
      {"text after the codes of every record", many_records(97, 300, " 17 x").text()},
      {"one more code in every record", many_records(97, 301).text()},
      {"a carriage return in the middle of every record's end",
       many_records(97, 300, "\r ").text()},
      {"text among the blanks after the codes of record 50",
       [] {
         ManyRecords g = many_records(97, 300, "  ");
         g.lines[49].back() = 'x';
         return g.text();
       }()},
  };
  for (const Case& c : cases) {
    write_file("geno.txt", c.text);
    for (int threads : {1, 4}) {
      Mat<std::uint8_t> codes;
      EXPECT_FALSE(fixed_read("geno.txt", 300, 97, threads, codes)) << c.what << ", " << threads << " threads";
    }
  }
  Mat<std::uint8_t> codes;
  EXPECT_FALSE(fixed_read("no such file", 300, 97, 4, codes));
}

// Through the reading step: results and stops as record by record, also
// where a bad record lies deep in a thread's share of the file.
TEST(GenomicInput, ManyRecordsThroughTheReadingStep) {
  TempDir dir;
  const ManyRecords f = many_records(97, 300);
  std::string ped, xref;
  for (int a = 1; a <= 97; ++a) {
    ped += std::to_string(a) + " 0 0\n";
    xref += std::to_string(a) + " G" + std::to_string(a) + "\n";
  }
  const std::string g = " genotype file \"geno.txt\", ";
  ManyRecords uneven = f;  // text of varying length after the codes
  for (std::size_t k = 0; k < uneven.lines.size(); ++k) uneven.lines[k] += std::string(k % 3, ' ');
  ManyRecords bad = f;
  bad.lines[59][10 + 150] = '7';
  bad.lines[80][10 + 5] = 'x';
  ManyRecords short_one = f;
  short_one.lines[70].resize(200);
  struct Case {
    std::string what, text, message;  // message empty: the file reads
  };
  const std::vector<Case> cases = {
      {"one length", f.text(), ""},
      {"varying lengths", uneven.text(), ""},
      {"bad codes in records 60 and 81", bad.text(),
       g + "record 60: SNP 150 (column 161) holds \"7\", not a code 0, 1, 2 or 5\n"},
      {"record 71 short", short_one.text(),
       g + "record 71: 200 characters, fewer than the 311 that the layout of the first record needs\n"},
      {"one record more", f.text() + f.lines[5] + "\n",
       g + "record 98: more records than the 97 animals of the cross-reference file \"geno.txt_XrefID\"\n"},
      {"one record fewer", f.text().substr(0, 96 * 312),
       g + "record 97: missing: the file ends after 96 records, and the cross-reference file \"geno.txt_XrefID\" "
           "lists 97 animals\n"},
  };
  for (const Case& c : cases) {
    prepare(ped, xref, c.text);
    auto r = identify_and_read();
    EXPECT_EQ(r.stopped, !c.message.empty()) << c.what << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.what;
    if (c.message.empty()) {
      EXPECT_NE(r.output.find("    Number of SNPs: 300\n    Number of Genotyped animals: 97\n"), std::string::npos)
          << r.output;
      expect_codes(genomic::state().codes, codes_of(f, 300), c.what);
    }
  }
  genomic::state().reset();
}

// ---------------------------------------------------------------- files of the filter program

TEST(GenomicInput, FilteredFileOfDrensillReadsBack) {
  TempDir dir;
  // 40 SNPs for six animals numbered 1 to 6; SNPs 6, 12, 18, 24, 30, 36
  // and 40 are all 0 or all 2 (minor-allele frequency 0), the others mix
  // the codes. With threshold 0 the filter keeps the 33 others, written
  // after a 10-column identifier and a blank.
  std::string geno;
  std::vector<std::string> kept_codes(6);
  for (int a = 1; a <= 6; ++a) {
    std::string codes;
    for (int j = 1; j <= 40; ++j) {
      char c;
      if (j % 6 == 0 || j == 40)
        c = j % 12 == 0 ? '2' : '0';
      else
        c = static_cast<char>('0' + (a * 7 + j * 5) % 3);
      codes.push_back(c);
      if (!(j % 6 == 0 || j == 40)) kept_codes[a - 1].push_back(c);
    }
    geno += std::to_string(a) + " " + codes + "\n";
  }
  write_file("g40.txt", geno);
  write_file("answers.txt", "g40.txt\n0\n");
  int rc = std::system(SDIST_BINARY_DIR "/Drensill/Drensill < answers.txt > drensill.out 2>&1");
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file("drensill.out");
  const std::string filtered = read_file("g40.txt_MAF00");
  ASSERT_EQ(filtered.substr(0, 12), "         1 " + kept_codes[0].substr(0, 1)) << filtered;

  genomic::state().reset();
  State& s = genomic::state();
  s.snpfile = "g40.txt_MAF00";
  s.snpfileid = "xref";
  write_file("xref", "1\n2\n3\n4\n5\n6\n");
  auto r = read_pedigree("1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 0\n");
  ASSERT_FALSE(r.stopped) << r.message;
  r = identify_and_read();
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_NE(r.output.find("\n    Column position in file for the first marker: 12\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n    Number of SNPs: 33\n"), std::string::npos) << r.output;
  ASSERT_EQ(s.nsnp, 33);
  for (int k = 1; k <= 6; ++k)
    for (int j = 1; j <= 33; ++j) EXPECT_EQ(s.codes(j, k), kept_codes[k - 1][j - 1] - '0') << k << " " << j;
  s.reset();
}
