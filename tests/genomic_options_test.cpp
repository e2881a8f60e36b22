// Genomic option reader, options report and setup frame. The reader runs in
// process on small parameter files (its echo lines and the state it sets);
// refused values and combinations, the report and the driver's frame run
// through the built Sardovel program, answering its prompt on standard
// input. Expected numbers are worked by hand: single-precision option
// values widened to double (0.95 gives 0.949999988079071), defaults as
// exact doubles.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "genomic_fixture.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "genomic/genomic.h"
#include "genomic/genomic_matfile.h"

namespace {

using genomic::State;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// Output the reader prints for the OPTION SNP_file line that leads each row of the keyword test.
// The row's own echo lines are appended to it and the whole text is compared, so a change to the
// genotype-file lines fails every row at once.
const std::string kHeader = testsupport::kGenomicOptionsEcho;
// Ends in a newline, while joined() adds one after each element. Rows that list it among their
// echo lines therefore cut its last character with substr; without that the expected text would
// hold an extra empty line.
const std::string kCaution = " * Old option !! USE CAREFULLY ONLY IN APPLICATIONS PROGRAMS !!!\n";

// Runs the option reader on a parameter file of option lines.
testsupport::StopResult read_options(const std::string& lines) {
  // Relative file names are used here, so a test makes its TempDir before the first call. Each
  // call rewrites p.txt and thus tests one set of options by itself.
  write_file("p.txt", lines);
  // The reader is started without arguments and takes its parameter file from unit 40, so the file
  // has to be written and opened on that unit before the run.
  units::open_unit(40, "p.txt", "r");
  // The option state is one object shared by the whole test process. Without the reset, a value
  // set by an earlier row or test would still be there and could make a later check pass or fail
  // wrongly.
  genomic::state().reset();
  // run_capture returns the printed text together with a stop flag and its message, so a refused
  // option can be checked here without ending the test process.
  return run_capture(genomic::defaults_and_checks_gs);
}

// Every element gets its own newline, the last one too. An empty list gives an empty string, which
// is how a keyword row states that the option prints nothing.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// ---------------------------------------------------------------- program runs

const char* kModel =
    "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
    "EFFECTS:\n2 4 cross\n3 4 cross\nRANDOM_RESIDUAL VALUES\n1.0\n"
    "RANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n0.5\n";

// Result of one run of the built program: the exit status and the text it wrote to standard output
// and standard error together.
struct ProgramRun {
  // Holds the exit code, or -1 when the process did not end by exiting, for example when a signal
  // killed it. Tests that expect 0 or 1 therefore fail on a crash as well.
  int status = 0;
  std::string out;
};

// Takes the complete parameter text, normally kModel followed by OPTION lines, and builds the
// input files in the current directory. Relative names again require a TempDir in the caller.
// Files from an earlier call stay in place, which lets a test write matrix files first and have
// the run read them.
ProgramRun run_sardovel(const std::string& par) {
  // Animals 1 and 2 have no known parents, and 3 and 4 are both offspring of 1 and 2. The
  // relationship between 3 and 4 is thus 1/2 and each has 1 with itself, the numbers the A22 tests
  // count on.
  write_file("ped.txt", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n");
  write_file("geno.txt", "ID3 01210\nID4 21015\n");
  // Named as the genotype file plus "_XrefID", the name the reader falls back to when OPTION
  // SNP_file gives one file. It ties pedigree animals 3 and 4 to the genotype labels ID3 and ID4.
  write_file("geno.txt_XrefID", "3 ID3\n4 ID4\n");
  write_file("par.txt", par);
  write_file("answer", "par.txt\n");
  // The answer file supplies the parameter file name at the prompt. Both output streams go to the
  // same file, so a refusal is found in r.out whichever stream it was written to, and "out" is
  // overwritten by each run.
  int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > out 2>&1");
  ProgramRun r;
  // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only if
  // WIFEXITED holds, hence the test before the extraction.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("out");
  return r;
}

// A matrix file of the default form (new layout, framed binary records).
void write_matrix_file(const std::string& name, const std::vector<std::vector<double>>& rows) {
  // The matrix is square with rows.size() rows, and the inner loop uses that same bound for the
  // columns. Each row passed in must therefore have at least as many values as there are rows.
  sparsem::densem a;
  sparsem::zero_densem(a, static_cast<i64>(rows.size()));
  // The nested vectors count from 0 and densem elements from 1, hence the + 1 on both indices:
  // rows[0][1] becomes x(1,2).
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows.size(); ++j) a.x(static_cast<i64>(i) + 1, static_cast<i64>(j) + 1) = rows[i][j];
  // The name given is also the file name on disk. Calling this with "A22", "A22i" or "G" produces
  // the file that the matching Read option opens when it is given no name of its own.
  genomic::printgma22_densem_new(a, name, "internal", true);
}

// The search resumes one character after the last match, not after its end, so overlapping matches
// count separately: "aa" occurs twice in "aaa". The texts counted in this file do not overlap
// themselves, so each printed line counts once.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- start values

TEST(GenomicState, StartValuesAndRecords) {
  // A plain number, a flag inside a matrix record and a vector are changed first. The checks that
  // follow then show that reset restores each of these kinds and does not merely find a fresh
  // object.
  State& s = genomic::state();
  s.walpha = 3;
  s.opg.make = true;
  s.genid.resize(4);
  s.reset();
  // These are the values before any option is read. The reader later stores defaults of its own:
  // walpha is 1.0 here but 0.95 after a run of the reader, and wbeta goes from 0.0 to 0.05.
  EXPECT_EQ(s.walpha, 1.0);
  EXPECT_EQ(s.wbeta, 0.0);
  // Start thresholds of this kind are single-precision constants widened to double, so 0.9 reads
  // 0.8999999761581421. Comparing with the double literal 0.9 would fail.
  EXPECT_EQ(s.thrchkdupl, 0.8999999761581421);
  EXPECT_EQ(s.thrchkdiag, 1.600000023841858);
  // Differs from the value the reader leaves: 0.025 widened from single precision here, the exact
  // double 0.025 after defaults_and_checks_gs. The two expectations are not interchangeable.
  EXPECT_EQ(s.thr_high_corr, 0.02500000037252903);
  // The weight of the A22 inverse carries its own sign. The combined matrix is wGi*Gi +
  // wA22i*A22i, so weights of 1 and -1 give the plain difference of the two inverses.
  EXPECT_EQ(s.wa22i, -1.0);
  EXPECT_EQ(s.tol_ginv, 1e-10);
  EXPECT_EQ(s.version, "1.109");
  EXPECT_EQ(s.maxsnp, 400000);
  EXPECT_EQ(s.missingsnp, 5);
  EXPECT_EQ(s.nthriod, -1);
  EXPECT_TRUE(s.lbin);
  EXPECT_TRUE(s.lnewfmt);
  EXPECT_TRUE(s.sameweights);
  EXPECT_FALSE(s.lreadsnp);
  EXPECT_TRUE(s.genid.empty());
  EXPECT_EQ(s.a22.n, 0);
  // The record is held by reference, so the loop looks at the live state and not at copies. The
  // other members are the expected start values for that record.
  struct Rec {
    const genomic::matrix_option& r;
    const char* file;
    const char* description;
    int which;
  };
  // The method number differs by kind of matrix at the start: 1 for G, 3 for A22, 9 for both
  // inverses and 0 for the two difference matrices. ReportOfDefaultOptions prints these same
  // numbers for the matrices that are made.
  for (const Rec& c : {Rec{s.opg, "G", "Genomic Matrix", 1}, Rec{s.opgi, "Gi", "Inv. Genomic Matrix", 9},
                       Rec{s.opa22, "A22", "Rel. Matrix A22", 3}, Rec{s.opa22i, "A22i", "Inv. Rel. Matrix A22", 9},
                       Rec{s.opgma22, "GmA22", "Genomic - A22 Matrix", 0},
                       Rec{s.opgima22i, "GimA22i", "Inv. Genomic- A22 Matrix", 0}}) {
    EXPECT_EQ(c.r.file, c.file);
    EXPECT_EQ(c.r.description, c.description);
    EXPECT_EQ(c.r.storage, "densem");
    EXPECT_EQ(c.r.which, c.which) << c.file;
    // One check covers four flags, since the disjunction is false only if all of them are. Nothing
    // is marked for creation at the start; it is the reader that switches the default matrices on.
    EXPECT_FALSE(c.r.make || c.r.read || c.r.save || c.r.test) << c.file;
  }
}

TEST(GenomicState, SetMsgReportsAndSets) {
  genomic::state().reset();
  // A value other than the new one is stored first, so the line must show the true old level (2)
  // and the check on msg can only pass if the call changed it.
  genomic::state().msg = 2;
  std::string out = testsupport::capture_stdout([] { genomic::set_msg(0); });
  EXPECT_EQ(out, " ** Setting MSG - old msg: 2 new msg: 0\n");
  EXPECT_EQ(genomic::state().msg, 0);
  out = testsupport::capture_stdout(genomic::mywalltime);
  // "    Wall time: MM-DD-YYYY  HHh MMm SSs mmm"
  ASSERT_EQ(out.size(), 15u + 27u + 1u) << out;
  // Digits vary with the clock, so just the fixed characters are compared. Behind the 15-character
  // label the date takes 10 characters, which puts its first dash at 15 + 2 = 17, the two blanks
  // at 15 + 10 = 25 and the "h" of the hour at 25 + 2 + 2 = 29.
  EXPECT_EQ(out.substr(0, 15), "    Wall time: ");
  EXPECT_EQ(out.substr(17, 1), "-");
  EXPECT_EQ(out.substr(25, 2), "  ");
  EXPECT_EQ(out.substr(29, 2), "h ");
}

// ---------------------------------------------------------------- the reader

TEST(GenomicOptions, WithoutGenotypeFileOnlyToleranceIsRead) {
  TempDir dir;
  // Two ways of having no genotype file: the option left out, and the option given without a name.
  // Both must leave the same state, so the same checks run for each.
  for (const char* snp : {"", "OPTION SNP_file\n"}) {
    auto r = read_options(std::string(snp) + "OPTION tol_ginv 1e-8\nOPTION msg 3\nOPTION alpha 0.5\n");
    ASSERT_FALSE(r.stopped) << r.message;
    // The exact comparison shows that msg and alpha are not even echoed. The tolerance passes
    // through single precision, so 1e-8 comes back as 9.99999993922529e-09.
    EXPECT_EQ(r.output, "\n * tolerance (default=1d-10): 9.99999993922529e-09\n");
    const State& s = genomic::state();
    EXPECT_EQ(s.tol_ginv, 9.99999993922529e-09);
    // The parameter text asks for 3, and 0 shows that the option was passed over. In the same way
    // walpha below is the default 0.95 and not the 0.5 in the file.
    EXPECT_EQ(s.msg, 0);
    EXPECT_FALSE(s.lsnp);
    // Stays 0 when there is no genotype file; with one, the default method is 3, as the next test
    // shows.
    EXPECT_EQ(s.whichh, 0);
    // Run-time defaults are stored all the same.
    EXPECT_EQ(s.walpha, 0.95);
    EXPECT_EQ(s.wbeta, 0.05);
    EXPECT_EQ(s.minfreq, 0.05);
    EXPECT_EQ(s.whichfreq, 2);
    EXPECT_EQ(s.whichtunedg, 2);
    // Defaults of double variables are exact doubles, not widened floats.
    EXPECT_EQ(s.thr_high_corr, 0.025);
    EXPECT_EQ(s.callrate, 0.9);
    EXPECT_EQ(s.excl_thr, 0.02);
    EXPECT_EQ(s.customfreq, 0.5);
    EXPECT_EQ(s.customfreqscale, 0.5);
    EXPECT_EQ(s.whichfreqscale, 2);
    EXPECT_EQ(s.whichscale, 1);
    EXPECT_EQ(s.thr_hwe, 0.15);
    // Unlike the neighbouring defaults this one is still 1.6 widened from single precision, the
    // same number reset leaves, so it must not be compared with the double 1.6.
    EXPECT_EQ(s.thrchkdiag, 1.600000023841858);
    EXPECT_TRUE(s.lsuggest && s.lmono && s.lcallrate && s.lcallrate_a && s.lreadsnp);
    // Everything needed for the difference of the inverses is made by default. The direct
    // difference GmA22 is the exception and has to be asked for.
    EXPECT_TRUE(s.opg.make && s.opgi.make && s.opa22.make && s.opa22i.make && s.opgima22i.make);
    EXPECT_FALSE(s.opgma22.make);
  }
}

TEST(GenomicOptions, GenotypeAndCrossReferenceFiles) {
  // The count of names on the line decides the cross-reference file. One name gives that name plus
  // "_XrefID", two names give the second, and with three the default applies again, so "ids.txt"
  // is then not used.
  TempDir dir;
  struct Case {
    const char* line;
    const char* xref;
  };
  for (const Case& c : {Case{"geno.txt", "geno.txt_XrefID"}, Case{"geno.txt ids.txt", "ids.txt"},
                        Case{"geno.txt ids.txt more", "geno.txt_XrefID"}}) {
    auto r = read_options(std::string("OPTION SNP_file ") + c.line + "\n");
    ASSERT_FALSE(r.stopped) << r.message;
    EXPECT_EQ(r.output, "\n\nOptions read from parameter file:\n\n * SNP file: geno.txt\n * SNP Xref file: " +
                            std::string(c.xref) + "\n");
    EXPECT_EQ(genomic::state().snpfile, "geno.txt");
    EXPECT_EQ(genomic::state().snpfileid, c.xref);
    EXPECT_TRUE(genomic::state().lsnp);
    // With a genotype file named, the H method takes its default 3, where the same field stays 0
    // without one.
    EXPECT_EQ(genomic::state().whichh, 3);
  }
}

// One row per keyword with one accepted value: the echo lines (after the
// genotype-file lines) and the state it sets.
TEST(GenomicOptions, EveryKeywordEchoesAndSets) {
  TempDir dir;
  // One row: the option text, what is printed for it and a predicate on the state. The text may
  // hold further OPTION lines after an embedded newline, for keywords that need a companion or
  // whose interplay is the point.
  struct Case {
    std::string lines;                      // OPTION lines after SNP_file
    std::vector<std::string> echo;          // expected echo lines
    std::function<bool(const State&)> set;  // the state it sets
  };
  // Shared by SNP_moving_average and windows_variance, which print the same sentence and both
  // store the count in nsnpmavg. They differ in the flag they raise.
  const std::string moving = " * Calculate SNP effects with moving average (default .false.), # of adjacent SNP: ";
  // Echo lines appear in the order in which the reader looks options up, not in file order:
  // ReadA22Inverse is written before CreateG 0 but echoed after it. An empty echo list marks a
  // form that passes silently, such as "SaveA22 1", where a value makes the option have no effect.
  // Keywords are compared exactly, so "SaveG all" saves all G matrices while "SaveG ALL" is a
  // plain SaveG.
  const std::vector<Case> cases = {
      {"H_method 2", {" * H Genomic Relationship method (WhichH=3):  2"}, [](auto& s) { return s.whichh == 2; }},
      {"chrinfo map.txt", {" * Map file: map.txt"},
       [](auto& s) { return s.lchrinfo && s.chrinfofile == "map.txt"; }},
      {"maxsnp 500000", {"* Maximun number of SNP (default=400000): 500000"},
       [](auto& s) { return s.maxsnp == 500000; }},
      {"CreateG 0", {" * NOT CreateG (default=.false.):  F"}, [](auto& s) { return !s.opg.make; }},
      {"CreateG 2", {}, [](auto& s) { return s.opg.make; }},
      {"createGInverse 0", {" * NOT CreateGInverse (default=.false.):  F"}, [](auto& s) { return !s.opgi.make; }},
      {"ReadG gfile",
       {" * ReadG (default=.false.):  T", " * G file (default \"G\"): gfile"},
       [](auto& s) { return s.opg.read && !s.opg.make && s.opg.file == "gfile" && !s.lreadsnp; }},
      {"ReadG", {" * ReadG (default=.false.):  T"}, [](auto& s) { return s.opg.read && s.opg.file == "G"; }},
      {"CreateA22 1", {" * CreateA22 (default=.false.):  T"}, [](auto& s) { return s.opa22.make; }},
      {"CreateA22Inverse 0", {" * NOT CreateA22Inverse (default=.false.):  F"}, [](auto& s) { return !s.opa22i.make; }},
      {"ReadA22 a.txt",
       {" * Read A22 (default=.false.):  T", " * A22 file (default \"A22\"): a.txt"},
       [](auto& s) { return s.opa22.read && !s.opa22.make && s.opa22.file == "a.txt"; }},
      {"ReadA22Inverse ai.txt\nOPTION CreateG 0",
       {" * NOT CreateG (default=.false.):  F", " * Read A22 Inverse (default=.false.):  T",
        " * A22 Inverse file (default \"A22i\"): ai.txt"},
       [](auto& s) {
         // Reading the A22 inverse also switches off making A22 itself. G needs A22, which is why
         // the row adds CreateG 0; without it the combination is refused, as the program test
         // shows. GimA22i is not marked for saving here, though the report of the default options
         // shows it saved.
         return s.opa22i.read && !s.opa22i.make && !s.opa22.make && s.opa22i.file == "ai.txt" &&
                !s.opgima22i.save;
       }},
      {"ReadGInverse gi.txt",
       {" * ReadGInverse (default=.false.):  T", " * G Inverse file (default \"Gi\"): gi.txt"},
       [](auto& s) {
         // A G inverse taken from a file makes G unnecessary, so its creation goes off together
         // with that of the inverse, and the genotypes are not read either.
         return s.opgi.read && !s.opgi.make && !s.opg.make && !s.lreadsnp && s.opgi.file == "gi.txt";
       }},
      {"CreateGmA22", {" * Create GmA22 (default=.false.):  T"}, [](auto& s) { return s.opgma22.make; }},
      {"createGmA22 1", {" * CreateGmA22 (default=.false.):  T"}, [](auto& s) { return s.opgma22.make; }},
      {"CreateGimA22i", {" * Create GimA22i (default=.false.):  T"}, [](auto& s) { return s.opgima22i.make; }},
      {"ReadGmA22 gm.txt",
       {" * Read GmA22 (default=.false.):  T", " * GmA22 file (default \"GmA22\"): gm.txt"},
       [](auto& s) {
         // Reading this difference matrix stops the creation of all six matrices and the reading
         // of genotypes, since nothing has to be built from them.
         return s.opgma22.read && !s.opg.make && !s.opgi.make && !s.opa22.make && !s.opa22i.make &&
                !s.opgma22.make && !s.opgima22i.make && !s.lreadsnp && s.opgma22.file == "gm.txt";
       }},
      {"ReadGimA22i gim.txt",
       {" * Read GimA22i (default=.false.):  T", " * GimA22i file (default \"GimA22i\"): gim.txt"},
       [](auto& s) {
         // A ready GimA22i replaces the steps that lead to it, so G, the A22 inverse and the
         // genotypes are dropped. The inverses are already combined in the file, so the
         // same-weights flag must hold.
         return s.opgima22i.read && !s.opgima22i.make && !s.opg.make && !s.opa22i.make && s.sameweights &&
                !s.lreadsnp && s.opgima22i.file == "gim.txt";
       }},
      {"SaveA22", {" * Save A22 matrix (default=.false.):  T"}, [](auto& s) { return s.opa22.save; }},
      {"SaveA22 1", {}, [](auto& s) { return !s.opa22.save; }},
      {"saveA22Inverse", {" * Save A22 Inverse  matrix (default=.false.):  T"}, [](auto& s) { return s.opa22i.save; }},
      {"SaveG all", {" * Save all G Matrices (default=.false.):  T"},
       [](auto& s) { return s.opg.save && s.lsaveallg; }},
      {"SaveG ALL", {" * Save G Matrix (default=.false.):  T"}, [](auto& s) { return s.opg.save && !s.lsaveallg; }},
      {"SaveGInverse", {" * Save G Inverse matrix (default=.false.):  T"}, [](auto& s) { return s.opgi.save; }},
      {"SaveGmA22Inverse", {" * Save GmA22 Inverse matrix (default=.false.):  T"},
       [](auto& s) { return s.opgima22i.save; }},
      {"SaveGmA22", {" * Save GmA22 matrix (default=.false.):  T"},
       [](auto& s) { return s.opgma22.save && s.opgma22.make; }},
      {"saveHinv", {" * Save H Inverse matrix (default=.false.):  T"}, [](auto& s) { return s.savehinv; }},
      {"saveHinvOrig",
       {" * Save H Inverse matrix with original ID (default=.false.):  T",
        " * Save H Inverser with original ID (default=.false.):  T"},
       [](auto& s) { return s.savehinvorig; }},
      {"saveAinv", {" * Save A Inverse matrix (default=.false.):  T"}, [](auto& s) { return s.saveainv; }},
      {"saveAinvOrig", {" * Save A Inverser matrix with origianl ID (default=.false.):  T"},
       [](auto& s) { return s.saveainvorig; }},
      {"saveGOrig", {" * Save G matrix with original ID (default=.false.):  T"}, [](auto& s) { return s.savegorig; }},
      {"saveA22Orig", {" * Save A22 matrix with Original ID (default=.false.):  T"},
       [](auto& s) { return s.savea22orig; }},
      {"saveDiagGOrig", {" * Save Diagonal of G matrix with original ID (default=.false.):  T"},
       [](auto& s) { return s.savegdiagorig; }},
      {"readOrigId", {" * read original ID from col #10 in quenraddxx.ped (default=.false.):  T"},
       [](auto& s) { return s.lorigid; }},
      {"whichG 2", {" * Which method to get G (default whichG=1): 2"}, [](auto& s) { return s.opg.which == 2; }},
      {"RegGonA", {" * RegGonA (default=.false.):  T"}, [](auto& s) { return s.lreggona; }},
      {"weightedG w.txt", {" * Weights for SNPs to create  G  ZDZ': w.txt"},
       [](auto& s) { return s.lweightg && s.weightgfile == "w.txt"; }},
      {"FreqFile f.txt", {" * Frequency file (default freqfile=\"freqdata\"): f.txt"},
       [](auto& s) { return s.freqfile == "f.txt" && s.whichfreq == 2; }},
      {"whichfreq 4 0.3",
       {" * custom Frequency to Center Z=M-p to create G=ZZ'/k (default whichfreq = 2): 4 0.3 "},
       [](auto& s) {
         // The frequency is widened from single precision, hence 0.30000001192092896. Choosing 4
         // for centring carries over to the scaling method, but the custom scaling frequency keeps
         // its own default 0.5. The following row shows that an explicit whichfreqScale is kept
         // instead.
         return s.whichfreq == 4 && s.customfreq == 0.30000001192092896 && s.whichfreqscale == 4 &&
                s.customfreqscale == 0.5;
       }},
      {"whichfreq 3\nOPTION whichfreqScale 1",
       {" * Frequency to Center Z=M-p to create G=ZZ'/k (default whichfreq = 2): 3",
        " * Frequency to Scale(k) to create G=ZZ'/k (default whichfreqScale = 2): 1"},
       [](auto& s) { return s.whichfreq == 3 && s.whichfreqscale == 1; }},
      {"whichScale 2", {" * Method to scale G =ZZ'/k (default whichScale = 0): 2"},
       [](auto& s) { return s.whichscale == 2; }},
      {"minfreq 0.1", {" * Use only SNP with allele freq > minfreq (default minfreq = 0.05):   0.10"},
       [](auto& s) { return s.minfreq == 0.10000000149011612; }},
      {"callrate 0.95", {" * Use only SNP with call rate > callrate (default call rate = 0.9):   0.95"},
       [](auto& s) { return s.lcallrate && s.callrate == 0.949999988079071; }},
      {"callrate 0.95 0.5", {" * Use only SNP with call rate > callrate (default call rate = 0.9):   0.90"},
       [](auto& s) { return s.callrate == 0.9; }},
      {"outcallrate", {" * print call rate information for Locus and Individuals"},
       [](auto& s) { return s.loutcallrate; }},
      {"outparent_progeny 0", {" * print parent_progeny information"},
       [](auto& s) { return !s.loutallparentprog; }},
      {"whichsnpdiv 1", {" * which #snp divisor for parent progeny 1-effective, 2-total: 1"},
       [](auto& s) { return s.whichsnpdiv == 1; }},
      {"monomorphic 0", {" * Clean monomorphic SNPs (default .true.):  F"}, [](auto& s) { return !s.lmono; }},
      {"monomorphic 2", {" * Clean monomorphic SNPs (default .true.):  T"}, [](auto& s) { return s.lmono; }},
      {"no_quality_control\nOPTION minfreq 0.2",
       {" * Use only SNP with allele freq > minfreq (default minfreq = 0.05):   0.20",
        " * No Quality Control Checks !!!!! (default .false.):  T"},
       [](auto& s) {
         // The echo shows minfreq being read as 0.20 first; no_quality_control then sets it to 0
         // and clears the other checks. A limit given in the same file is thus announced and
         // afterwards dropped.
         return s.lnoqc && !s.lmono && !s.lcallrate && !s.lcallrate_a && s.verify_parent == 0 && s.minfreq == 0;
       }},
      {"callrateAnim 0.8", {" * Use Animals with  call rate > call rate (default call rate = 0.9):   0.80"},
       [](auto& s) { return s.lcallrate_a && s.callrate_a == static_cast<double>(0.8f); }},
      {"saveCleanSNPs", {" * Save Clean SNP data to (SNP_file)_clean file (default .false.)"},
       [](auto& s) { return s.lsaveclean; }},
      {"excludeCHR 1 5 29", {" * Exclude Chromosomes (default .false.):   1  5 29"},
       [](auto& s) {
         // The list grows to the number of values on the line, and its elements are counted from
         // 1, so excludechr(3) is the last of 1, 5 and 29.
         return s.lexcludechr && s.excludechr.size() == 3 && s.excludechr(1) == 1 && s.excludechr(3) == 29;
       }},
      {"verify_parentage 1", {" * Verify parent-progeny (default 3): 1"},
       [](auto& s) { return s.verify_parent == 1; }},
      {"sex_chr 30\nOPTION chrinfo map.txt", {" * Map file: map.txt", " * Sex Chromosome (default 0)  30"},
       [](auto& s) { return s.xchr == 30; }},
      {"high_correlation 0.05",
       {" * Verify high correlation for SNPs (default .false.). Locus allele freq within: 0.050"},
       [](auto& s) { return s.lhigh_corr && s.thr_high_corr == 0.05000000074505806; }},
      {"SNP_moving_average 10", {moving + "10"}, [](auto& s) { return s.lsnp_moving_avg && s.nsnpmavg == 10; }},
      {"which_weight 3 6",
       {" * SNP weight that is generated by Pennivar: 3", " * degree of belief for prior of van(SNP): 6.0"},
       [](auto& s) { return s.whichweight == 3 && s.nufba == 6.0; }},
      {"windows_variance 20", {moving + "20"}, [](auto& s) { return s.lvarqtlw && s.nsnpmavg == 20; }},
      {"hwe 0.2", {" * Verify HWE for SNPs (default .false.):  0.20"},
       [](auto& s) { return s.lhwe && s.thr_hwe == 0.20000000298023224; }},
      {"threshold_diagonal_g 1.6",
       {" * Set the exclusion threshold for diagonal of G (default .false.):  1.60"},
       [](auto& s) { return s.lchkdiag && s.thrchkdiag == 1.600000023841858; }},
      {"exclusion_threshold 5",
       {" * Set the exclusion threshold to determine parent-progeny conflict (default 2):  5.0"},
       [](auto& s) { return s.excl_thr == 0.05000000074505806; }},
      {"exclusion_threshold_snp 20",
       {" * Set the exclusion threshold to determine parent-progeny conflict for SNP locus (default 10):   20.0"},
       [](auto& s) { return s.excl_thr_snp == 0.20000000298023224; }},
      {"number_parent_progeny_evaluations 50",
       {" * Set the number of paretn-progeny evaluations for exclusion of SNPS with parent-progeny conflicts "
        "(default 100): 50"},
       [](auto& s) { return s.numparprogev == 50; }},
      {"thrWarnCorAG 0.6", {" * Set the threshold to issue a warning if low cor(A22,G) (default 0.5):  0.6"},
       [](auto& s) { return s.thrwarncorag == static_cast<double>(0.6f); }},
      {"thrStopCorAG 0.2", {" * Set the threshold to Stop the analysis if low cor(A22,G) (default 0.3):  0.2"},
       [](auto& s) { return s.thrstopcorag == 0.20000000298023224; }},
      {"threshold_duplicate_samples 0.95",
       {" * Set the threshold to check duplicate samples (default 0.9):   0.950"},
       [](auto& s) { return s.thrchkdupl == 0.949999988079071; }},
      {"thrCorAG 0.05", {" * Set the threshold of A22 to calculate cor(A22,G) (default 0.02):  0.1"},
       [](auto& s) { return s.thrcorag == 0.05000000074505806; }},
      {"plotpca", {" * Plot principal components G (default .false):  T"}, [](auto& s) { return s.lplotpca; }},
      {"savePLINK 2", {" * Save data in PLINK format (default=.false.):  T"},
       [](auto& s) { return s.saveplink && s.whichplink == 2; }},
      {"tunedG 0", {" * Create a tuned G (default = 2): 0"},
       [](auto& s) { return !s.lsuggest && s.whichtunedg == 0; }},
      {"tunedG", {}, [](auto& s) { return s.lsuggest && s.whichtunedg == 2; }},
      {"whichMatVecMult 3", {" * Method to compute matrix-vector multiplication (whichMatVec = 1): 3"},
       [](auto& s) { return s.whichmatvec == 3; }},
      {"wGimA22i 0.5",
       {" * weight GimA22i (default wGimA22i=1): 0.5", kCaution.substr(0, kCaution.size() - 1),
        " * GimA22i MAY BE ALREADY WEIGHTED"},
       [](auto& s) { return s.wgima22i == 0.5 && s.sameweights; }},
      {"lambda 0.3", {" * weight lambda (default lambda=1): 0.3"},
       [](auto& s) { return s.wgima22i == 0.3 && s.sameweights; }},
      {"wGi 0.5",
       {" * weight Gi (default wGi=1): 0.5", kCaution.substr(0, kCaution.size() - 1),
        " Different weights are used but sameWeight is TRUE. wGi: 0.5 wA22i: -1", " sameWeights set to false"},
       [](auto& s) { return s.wgi == 0.5 && !s.sameweights; }},
      {"wA22i -0.5",
       {" * weight A22i (default wA22i=1): -0.5", kCaution.substr(0, kCaution.size() - 1),
        " Different weights are used but sameWeight is TRUE. wGi: 1 wA22i: -0.5", " sameWeights set to false"},
       [](auto& s) { return s.wa22i == -0.5 && !s.sameweights; }},
      {"sameWeights 0",
       {" * Weights to GimA22i equal or different (default=.true.) : F", kCaution.substr(0, kCaution.size() - 1),
        " Weights are wGi*Gi + (wA22i)*A22i", "     - wGi*Gi: 1", "     - wA22i*A22i: -1"},
       [](auto& s) { return !s.sameweights; }},
      {"alpha 0.9", {" * alpha (default=1.0) : 0.8999999761581421"},
       [](auto& s) { return s.walpha == 0.8999999761581421 && s.wbeta == 0.05; }},
      {"beta 0.1", {" * beta (default=1.0) : 0.10000000149011612"},
       [](auto& s) { return s.wbeta == 0.10000000149011612; }},
      {"AlphaBeta 0.9 0.1\nOPTION alpha 0.5", {" * alpha (default=1.0) : 0.5",
                                               " * AlphaBeta defaults alpha=0.95, beta=0.05) :  0.90  0.10"},
       [](auto& s) { return s.walpha == 0.8999999761581421 && s.wbeta == 0.10000000149011612; }},
      {"TauOmega 0.9 1.1", {" * TauOmega (defaults tau=1.0, omega=1.0) :  0.90  1.10"},
       [](auto& s) { return s.wtau == 0.8999999761581421 && s.womega == static_cast<double>(1.1f); }},
      {"GammaDelta 0.01 0.02", {" * GammaDelta (defaults gamma=0.0, delta=0.0) :  0.01  0.02"},
       [](auto& s) {
         // The expected values are written as float literals and widened, since 0.01 read in
         // single precision is not equal to the double 0.01.
         return s.wgamma == static_cast<double>(0.01f) && s.wdelta == static_cast<double>(0.02f);
       }},
      {"whichA22 1", {" * Which method to get A22(whichA22=2): 1"}, [](auto& s) { return s.opa22.which == 1; }},
      {"whichA22i 1", {" * Which method to get A22 Inverse (whichA22i=3): 1"},
       [](auto& s) { return s.opa22i.which == 1; }},
      {"whichGi 2", {" * Which method to get G Inverse (whichGi=3): 2"}, [](auto& s) { return s.opgi.which == 2; }},
      {"graphics 30", {" * Create graphs with GNUPLOT (default=.false.):  T", " * Time for graphics: 30"},
       [](auto& s) { return s.lgraph && s.ngraphic == 30; }},
      {"graphics", {" * Create graphs with GNUPLOT (default=.false.):  T"},
       [](auto& s) { return s.lgraph && s.ngraphic == 600; }},
      {"plotsnp 1", {" * Plot snp effects (1- abs(y), or 2- abs(y/sd) (default=2): 1"},
       [](auto& s) { return s.plotsnp == 1; }},
      {"nthreads 4", {" * Set number of threads to: 4", " set number of threads is off, compile with OpenMP"},
       [](auto&) { return true; }},
      {"nthreadsiod 2", {" * Set number of threads for iod matvac to: 2"}, [](auto& s) { return s.nthriod == 2; }},
      {"msg 1", {" * Message log output (default=0): 1"}, [](auto& s) { return s.msg == 1; }},
      {"binaries_files 0", {" * Matrix in binary format(default=.true.) : F"}, [](auto& s) { return !s.lbin; }},
      {"binaries_files 2", {" * Matrix in binary format(default=.true.) : T"}, [](auto& s) { return s.lbin; }},
      {"saveAscii\nOPTION binaries_files 1",
       {" * Matrix in binary format(default=.true.) : T", " * Matrix in Ascii format(default=binary)"},
       [](auto& s) { return !s.lbin; }},
      {"new_format", {" * New format (default=.false.):  T"}, [](auto& s) { return s.lnewfmt; }},
      {"old_format\nOPTION new_format",
       {" * New format (default=.false.):  T", " * Set OLD format to read and save matrices"},
       [](auto& s) { return !s.lnewfmt; }},
      {"CheckA22Inverse", {" * CheckA22Inverse (default=.false.):  T"}, [](auto& s) { return s.opa22i.test; }},
      {"checkGInverse", {" * CheckGInverse (default=.false.):  T"}, [](auto& s) { return s.opgi.test; }},
      {"CheckGInverse 1", {}, [](auto& s) { return !s.opgi.test; }},
      {"end 1 2", {}, [](auto& s) { return s.whichh == 3 && s.msg == 0; }},
  };
  for (const Case& c : cases) {
    // The genotype file comes first because without one the reader passes over nearly everything
    // else, as WithoutGenotypeFileOnlyToleranceIsRead shows.
    std::string lines = "OPTION SNP_file geno.txt\nOPTION " + c.lines + "\n";
    auto r = read_options(lines);
    ASSERT_FALSE(r.stopped) << c.lines << ": " << r.message;
    // The whole output is compared, not searched. An additional warning, a missing line or a
    // changed order fails the row even if the state is right.
    EXPECT_EQ(r.output, kHeader + joined(c.echo)) << c.lines;
    EXPECT_TRUE(c.set(genomic::state())) << c.lines;
  }
}

TEST(GenomicOptions, FinalChecksAdjustWithoutStopping) {
  TempDir dir;
  // G methods 2 to 4 fix the frequencies and the scale.
  auto r = read_options("OPTION SNP_file geno.txt\nOPTION whichG 3\nOPTION whichfreq 3\nOPTION whichScale 2\n");
  ASSERT_FALSE(r.stopped) << r.message;
  // A reference to the shared state object, which is reset in place. It stays valid for the rest
  // of the test and shows the result of whichever read_options call came last.
  const State& s = genomic::state();
  EXPECT_EQ(s.whichfreq, 2);
  EXPECT_EQ(s.whichfreqscale, 2);
  EXPECT_EQ(s.whichscale, 1);
  // H method 4: no inverses, G and A22 made.
  r = read_options("OPTION SNP_file geno.txt\nOPTION H_method 4\nOPTION CreateG 0\nOPTION CreateA22 0\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_TRUE(s.opg.make && s.opa22.make);
  EXPECT_FALSE(s.opgi.make || s.opa22i.make || s.opgima22i.make);
  // H method 2: GmA22, A22 and its inverse made.
  r = read_options("OPTION SNP_file geno.txt\nOPTION H_method 2\nOPTION CreateA22Inverse 0\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_TRUE(s.opgma22.make && s.opa22.make && s.opa22i.make);
  // A read GimA22i sets the same weight; different weights switch it off again.
  r = read_options("OPTION SNP_file geno.txt\nOPTION ReadGimA22i\nOPTION sameWeights 0\nOPTION wGi 0.5\n");
  ASSERT_FALSE(r.stopped) << r.message;
  // The message is printed when the flag is true while the weights differ, here 0.5 against -1.
  // Its presence shows that sameWeights 0 had been overruled by the read matrix before this check
  // turned the flag off again.
  EXPECT_NE(r.output.find(" Different weights are used but sameWeight is TRUE. wGi: 0.5 wA22i: -1\n"
                          " sameWeights set to false\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(s.sameweights);
  // lambda, then sameWeights 0 (read later): different weights.
  r = read_options("OPTION SNP_file geno.txt\nOPTION sameWeights 0\nOPTION lambda 2\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_FALSE(s.sameweights);
  EXPECT_EQ(s.wgima22i, 2.0);
  // GmA22 accepted when G is read (read options come first in the list).
  r = read_options("OPTION SNP_file geno.txt\nOPTION CreateGmA22\nOPTION CreateG 0\nOPTION ReadG\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_TRUE(s.opgma22.make);
}

TEST(GenomicOptions, ValuesThatAreNotNumbersStop) {
  TempDir dir;
  struct Case {
    const char* line;
    const char* message;
  };
  for (const Case& c : {
           Case{"msg 1.5", " input conversion error: OPTION msg value \"1.5\" is not a whole number "
                           "(parameter file p.txt, line 3)\n"},
           Case{"wGi abc", " input conversion error: OPTION wGi value \"abc\" is not a number "
                           "(parameter file p.txt, line 3)\n"},
           Case{"nthreads 4.0", " input conversion error: OPTION nthreads value \"4.0\" is not a whole number "
                                "(parameter file p.txt, line 3)\n"},
           Case{"maxsnp 1e12", " input conversion error: OPTION maxsnp value \"1e12\" is not a number in the "
                               "integer range (parameter file p.txt, line 3)\n"},
       }) {
    // The comment line in between puts the tested option on the third line of the file. The number
    // in the message must therefore count every line and not just the OPTION lines.
    auto r = read_options(std::string("OPTION SNP_file geno.txt\n# note\nOPTION ") + c.line + "\n");
    EXPECT_TRUE(r.stopped) << c.line;
    EXPECT_EQ(r.message, c.message);
  }
  // A double word takes the full double precision and Fortran exponents.
  auto r = read_options("OPTION SNP_file geno.txt\nOPTION wGimA22i 2d-1\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(genomic::state().wgima22i, 0.2);
}

// Every value an option reads as a number is read from its text, checked:
// one row per form of value and fault. The lookup's own number, 0 for a
// text and the value of the first digits otherwise, ran "AlphaBeta NA 0.05"
// with alpha 0, "minfreq NA", "minfreq 1e39", "callrate O311.2" and
// "thrStopCorAG O311.2" with thresholds of 0, "CreateG x" with G switched
// off, "sex_chr 1.5" as chromosome 1.
TEST(GenomicOptions, EveryValueReadAsANumberIsOneOrAStop) {
  TempDir dir;
  // The refused text is kept apart from the line because an option may carry several values: in
  // "AlphaBeta 0.95 0,05" the first is fine and the message must quote the second.
  struct Case {
    const char* line;
    const char* text;    // the value refused
    const char* wanted;  // what it is not
  };
  const char* number = "a number";
  const char* whole = "a whole number";
  // Used when the text is a proper number but single precision cannot hold it. That covers both
  // ends: 1e39 is too large, and 1e-50 would turn into 0.
  const char* single = "a number in the single-precision range";
  const char* range = "a number in the integer range";
  // Rows are grouped by how strictly a value is read. The truncated group takes a whole number in
  // any real form, so 1e0 would do there, while integer words refuse even 1e0 and 2.0. The range
  // checks depend on the group too: 1e39 for which_weight already fails single precision, while
  // 99999999999 for maxsnp fits that and fails the integer range.
  const Case cases[] = {
      // widened (single precision)
      {"AlphaBeta NA 0.05", "NA", number},
      {"AlphaBeta 0.95 0,05", "0,05", number},
      {"minfreq NA", "NA", number},
      {"minfreq 1e39", "1e39", single},
      {"minfreq 1e-50", "1e-50", single},
      {"minfreq 1e400", "1e400", single},
      {"callrate O311.2", "O311.2", number},
      {"thrStopCorAG O311.2", "O311.2", number},
      {"tol_ginv x", "x", number},
      {"hwe 6x", "6x", number},
      {"callrateAnim 0x10", "0x10", number},
      {"high_correlation 0,05", "0,05", number},
      {"threshold_diagonal_g inf", "inf", number},
      {"thrWarnCorAG nan", "nan", number},
      {"thrCorAG .", ".", number},
      {"threshold_duplicate_samples 0.9x", "0.9x", number},
      {"alpha NA", "NA", number},
      {"beta 1e39", "1e39", single},
      {"TauOmega 1 x", "x", number},
      {"GammaDelta x 0", "x", number},
      {"exclusion_threshold NA", "NA", number},
      {"exclusion_threshold_snp 0,1", "0,1", number},
      {"whichfreq 4 NA", "NA", number},
      {"whichfreqScale 4 0,3", "0,3", number},
      {"which_weight 3 x", "x", number},
      // truncated (a whole number, in any real form)
      {"maxsnp NA", "NA", number},
      {"maxsnp 1.5", "1.5", whole},
      {"maxsnp 99999999999", "99999999999", range},
      {"maxsnp -1e10", "-1e10", range},
      {"CreateG x", "x", number},
      {"CreateG 0.5", "0.5", whole},
      {"createA22Inverse 6x", "6x", number},
      {"outcallrate 0x10", "0x10", number},
      {"outparent_progeny NA", "NA", number},
      {"whichsnpdiv 1.5", "1.5", whole},
      {"monomorphic x", "x", number},
      {"no_quality_control 1,0", "1,0", number},
      {"excludeCHR 1 x 29", "x", number},
      {"excludeCHR 1 2.5", "2.5", whole},
      {"sex_chr 1.5", "1.5", whole},
      {"SNP_moving_average NA", "NA", number},
      {"which_weight 1e39", "1e39", single},
      {"windows_variance 0x10", "0x10", number},
      {"number_parent_progeny_evaluations 6x", "6x", number},
      {"savePLINK x", "x", number},
      {"graphics 30s", "30s", number},
      {"plotsnp 1.9", "1.9", whole},
      // integer word and free integer word (a whole number written as one)
      {"H_method NA", "NA", whole},
      {"whichG 1e0", "1e0", whole},
      {"whichfreq 0x1", "0x1", whole},
      {"whichfreqScale 2.0", "2.0", whole},
      {"whichScale 6x", "6x", whole},
      {"verify_parentage 1,5", "1,5", whole},
      {"tunedG x", "x", whole},
      {"whichMatVecMult 1.5", "1.5", whole},
      {"sameWeights NA", "NA", whole},
      {"whichA22 2x", "2x", whole},
      {"whichA22i 99999999999", "99999999999", range},
      {"whichGi -", "-", whole},
      {"msg 12345678901", "12345678901", range},
      {"binaries_files 1.0", "1.0", whole},
      {"nthreads 0x10", "0x10", whole},
      {"nthreadsiod 1e1", "1e1", whole},
      // double word
      {"wGimA22i NA", "NA", number},
      {"lambda 0,5", "0,5", number},
      {"wGi 1e400", "1e400", "a number in the double-precision range"},
      {"wA22i -x", "-x", number},
      {"minfreq x\t", "x", number},
  };
  for (const Case& c : cases) {
    auto r = read_options(std::string("OPTION SNP_file geno.txt\n\nOPTION ") + c.line + "\n");
    EXPECT_TRUE(r.stopped) << c.line;
    EXPECT_EQ(r.message, std::string(" input conversion error: OPTION ") + std::string(c.line).substr(0, std::string(c.line).find(' ')) +
                             " value \"" + c.text + "\" is not " + c.wanted + " (parameter file p.txt, line 3)\n")
        << c.line;
  }
}

// The valid forms of each kind of value give what the lookup's single
// precision number gives, widened or truncated (here the compiler's own
// rounding of the literal), and whole numbers exactly.
TEST(GenomicOptions, EveryValidFormOfAValueIsRead) {
  TempDir dir;
  struct Case {
    const char* line;
    std::function<bool(const State&)> set;
  };
  // Expected values repeat the reader's arithmetic, not the decimal text: 2.5 percent is 2.5f /
  // 100.0f divided in single precision and then widened. 16777217 is 2 to the 24th plus 1, which
  // single precision would round to 16777216. The lowest integer is written as -2147483647 - 1
  // because 2147483648 itself does not fit an int. Rows with sex_chr add chrinfo, as a sex
  // chromosome without a map is refused.
  const std::vector<Case> cases = {
      {"minfreq 0.95", [](auto& s) { return s.minfreq == static_cast<double>(0.95f); }},
      {"minfreq 5e-2", [](auto& s) { return s.minfreq == static_cast<double>(0.05f); }},
      {"minfreq +.05", [](auto& s) { return s.minfreq == static_cast<double>(0.05f); }},
      {"minfreq 5d-2", [](auto& s) { return s.minfreq == static_cast<double>(0.05f); }},
      {"minfreq 0", [](auto& s) { return s.minfreq == 0.0; }},
      {"callrate 9.5E-1", [](auto& s) { return s.callrate == static_cast<double>(0.95f); }},
      {"callrate 1.", [](auto& s) { return s.callrate == 1.0; }},
      // Longer than 12 characters: read whole, not by its first 12 (1.0).
      {"tol_ginv 1.0000000001e-8", [](auto& s) { return s.tol_ginv == static_cast<double>(1.0000000001e-8f); }},
      {"thrStopCorAG -1", [](auto& s) { return s.thrstopcorag == -1.0; }},
      {"AlphaBeta 0.9 1D-1",
       [](auto& s) { return s.walpha == static_cast<double>(0.9f) && s.wbeta == static_cast<double>(0.1f); }},
      {"exclusion_threshold 2.5e0", [](auto& s) { return s.excl_thr == static_cast<double>(2.5f / 100.0f); }},
      {"maxsnp 1e6", [](auto& s) { return s.maxsnp == 1000000; }},
      {"maxsnp 400001.", [](auto& s) { return s.maxsnp == 400001; }},
      // A whole number past single precision's whole numbers, exactly.
      {"maxsnp 16777217", [](auto& s) { return s.maxsnp == 16777217; }},
      {"maxsnp +2147483647", [](auto& s) { return s.maxsnp == 2147483647; }},
      {"sex_chr 3.0e1\nOPTION chrinfo m", [](auto& s) { return s.xchr == 30; }},
      {"CreateG 0.0", [](auto& s) { return !s.opg.make; }},
      {"CreateG -0", [](auto& s) { return !s.opg.make; }},
      {"excludeCHR 1 5e0 +29", [](auto& s) { return s.excludechr == Vec<int>{1, 5, 29}; }},
      {"graphics -2147483648", [](auto& s) { return s.ngraphic == -2147483647 - 1; }},
      {"msg +00000000012", [](auto& s) { return s.msg == 12; }},
      {"whichG -0", [](auto& s) { return s.opg.which == 0; }},
      {"nthreadsiod +3", [](auto& s) { return s.nthriod == 3; }},
      {"wGi 0.1", [](auto& s) { return s.wgi == 0.1; }},
      // A tab or carriage return an editor left at the end of the line.
      {"minfreq 0.05\t", [](auto& s) { return s.minfreq == static_cast<double>(0.05f); }},
      {"msg 2\r", [](auto& s) { return s.msg == 2; }},
      {"sex_chr 29\t\nOPTION chrinfo m", [](auto& s) { return s.xchr == 29; }},
  };
  for (const Case& c : cases) {
    auto r = read_options(std::string("OPTION SNP_file geno.txt\nOPTION ") + c.line + "\n");
    // A refused row ends the test here, as the state it would leave says nothing about the value.
    ASSERT_FALSE(r.stopped) << c.line << ": " << r.message;
    EXPECT_TRUE(c.set(genomic::state())) << c.line;
  }
}

TEST(GenomicOptions, GetoptionulTakesEitherFormAndRefusesBoth) {
  TempDir dir;
  // The options are written to cover three cases of the lookup: one spelling present, neither
  // present, and both present. The first has four values, one more than the lookup hands back.
  write_file("p.txt", "OPTION readG my.txt 2 3 4\nOPTION CheckGInverse\nOPTION checkGInverse 1\n");
  units::open_unit(40, "p.txt", "r");
  int n = 0;
  // Filled with 9 and "z" beforehand so that elements the lookup does not clear would be noticed;
  // a fresh array of zeros could not show the difference.
  Vec<float> x(5, 9.0f);
  Vec<std::string> xc(5, "z");
  genomic::getoptionul("ReadG", "readG", n, x, xc);
  // The count tells how many values stand on the line, not how many were stored. A caller that
  // loops up to n here would reach position 4, which holds just 0 and an empty text.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(xc(1), "my.txt");
  EXPECT_EQ(x(2), 2.0f);
  EXPECT_EQ(x(3), 3.0f);
  EXPECT_EQ(x(4), 0.0f);  // only three values are taken
  EXPECT_EQ(xc(4), "");
  genomic::getoptionul("CreateG", "createG", n, x, xc);
  // -1 means the option is absent in both spellings, which keeps it apart from an option present
  // without values. The arrays are cleared in that case as well, so no value of the previous
  // lookup remains.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(x(1), 0.0f);
  // Giving both spellings is a stop even though one has a value and the other has none; neither
  // takes precedence.
  auto r = run_capture([&] { genomic::getoptionul("CheckGInverse", "checkGInverse", n, x, xc); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " Both options were set CheckGInverse and checkGInverse\n");
}

// ---------------------------------------------------------------- report

TEST(GenomicReport, RecordLines) {
  struct Case {
    genomic::matrix_option op;
    const char* line;
  };
  // The four flags are make, read, save and test, in that order. Reading wins over making when
  // both are set, as the second row shows. The method number has a one-character field, so 12
  // prints as an asterisk, and it is left blank for a matrix that is neither made nor read.
  const std::vector<Case> cases = {
      {{"G", "densem", "Genomic Matrix", 1, true, false, false, false}, "      Make        1    F   F  G  densem"},
      {{"x.bin", "densem", "D", 4, true, true, true, true}, "      Read        4    T   T  x.bin  densem"},
      {{"A22", "densem", "D", 12, true, false, false, false}, "      Make        *    F   F  A22  densem"},
      {{"GmA22", "densem", "D", 7, false, false, true, false}, "      None             T   F  GmA22  densem"},
  };
  for (const Case& c : cases) {
    std::string out = testsupport::capture_stdout([&] { genomic::curr_op_item(c.op); });
    EXPECT_EQ(out, "\n " + c.op.description + "\n   Make/Read   Which  Save Test File       StorageType\n" +
                       c.line + "\n");
  }
}

TEST(GenomicReport, WrongStorageStops) {
  genomic::state().reset();
  // The reader is not involved here: the record is altered directly after a reset. The message
  // must name the matrix by description, file and storage type.
  genomic::state().opgi.storage = "sparse";
  auto r = run_capture(genomic::current_options);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " Wrong Type: Inv. Genomic Matrix Gi sparse\n");
  // The first change has to be undone, otherwise the report would stop at the G inverse again and
  // say nothing about G.
  genomic::state().reset();
  genomic::state().opg.storage = "sparse";  // G's storage is not compared
  r = run_capture(genomic::current_options);
  EXPECT_FALSE(r.stopped);
  // Leaves a clean state for the tests that follow in the same process, which would otherwise
  // inherit the altered storage type.
  genomic::state().reset();
}

// ---------------------------------------------------------------- duplicates

TEST(GenomicSetup, DuplicateSamplesListed) {
  State& s = genomic::state();
  s.reset();
  // Identifications differ from the sample positions on purpose, so a mix-up of the two would show
  // in the output: positions 3 and 1 belong to 13 and 11.
  s.genid = Vec<int>{11, 12, 13};
  sparsem::densem g;
  sparsem::zero_densem(g, 3);
  // r(1,3) = 0.95 / sqrt(1 * 1) = 0.95 is above the threshold 0.9 (single
  // precision, 0.8999999761581421), r(1,2) = 0.5 and r(2,3) = 0.85 are not.
  double v[3][3] = {{1.0, 0.5, 0.95}, {0.5, 1.0, 0.85}, {0.95, 0.85, 1.0}};
  // The C array counts from 0 and the matrix from 1. Both triangles are filled, so the result does
  // not depend on which one the search looks at.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) g.x(i, j) = v[i - 1][j - 1];
  std::string out = testsupport::capture_stdout([&] { genomic::chkduplsamples(g); });
  const std::string stars = " " + std::string(41, '*') + "\n";
  // Exactly one line is expected for the pair, with the later sample first. Listing it again as 1
  // and 3, or listing a sample against itself, would make the comparison fail.
  EXPECT_EQ(out, "\n" + stars + " *  Possible genotype samples duplicates *\n" + stars + "\n" +
                     " ** i-j sample #, i-j Id, G coeff        3       1      13      11  0.9500  1.0000  1.0000  0.9500\n");
  // Both triangles are lowered together to keep the matrix symmetric. With no pair above the
  // threshold even the heading box must be absent, so the output is empty and not merely without
  // lines.
  g.x(1, 3) = g.x(3, 1) = 0.5;
  out = testsupport::capture_stdout([&] { genomic::chkduplsamples(g); });
  EXPECT_EQ(out, "");
  s.reset();
}

// ---------------------------------------------------------------- program

TEST(SardovelProgram, RefusedValuesAndCombinations) {
  TempDir dir;
  struct Case {
    std::string options;
    std::string message;  // the last lines of the output
  };
  // The message is the end of the output; echo lines printed before it need not be listed, though
  // the sex_chr row includes them. Default settings matter for reading the rows: G, A22, both
  // inverses and GimA22i are made unless switched off, so "CreateA22 0" alone already conflicts
  // with G.
  const std::vector<Case> cases = {
      {"", " SNP_file option not provided or file not specified !!!"},
      {"OPTION SNP_file\n", " SNP_file option not provided or file not specified !!!"},
      {"OPTION CreateG\nOPTION createG 1\n", " Both options were set CreateG and createG"},
      {"OPTION AlphaBeta 0.9\n", " OPTION AlphaBeta: Two paremeters are need"},
      {"OPTION AlphaBeta 0.9 0.1 0\n", " OPTION AlphaBeta: Two paremeters are need"},
      {"OPTION TauOmega 1\n", " OPTION TauOmega: Two paremeters are need"},
      {"OPTION GammaDelta 1 2 3\n", " OPTION GammaDelta: Two paremeters are need"},
      {"OPTION whichfreq 4\n", " wrong input, two parameter are needed"},
      {"OPTION whichfreqScale 4 0\n", " wrong input, two parameter are needed"},
      {"OPTION CreateG 0\nOPTION CreateGmA22\n", " Wrong option Create GmA22 either createG or readG"},
      {"OPTION CreateA22 0\nOPTION CreateGmA22\n", " Wrong option Create GmA22 either createA22 or readA22"},
      {"OPTION CreateGInverse 0\nOPTION CreateGimA22i 1\n",
       " Wrong option Create GimA22i either createGi or readGi"},
      {"OPTION CreateA22Inverse 0\nOPTION CreateGimA22i\n",
       " Wrong option Create GimA22i either createA22i or readA22i"},
      {"OPTION CreateGInverse 0\nOPTION CreateA22Inverse 0\n",
       " gicreate F giread F a22icreate F A22iread F\n GimA22i create but not Gi or A22i are created"},
      {"OPTION whichfreqScale 1\nOPTION whichScale 3\n",
       "  Checks options 0.5 AF and Scale as in Gianola is not valid"},
      {"OPTION sex_chr 30\nOPTION msg 1\n",
       " * Sex Chromosome (default 0)  30\n * Message log output (default=0): 1\n"
       "  Sex chromosome was set but not map information was provided !! "},
      // Combinations refused at once instead of failing later in the setup.
      {"OPTION ReadA22Inverse\n",
       " OPTION ReadA22Inverse switches CreateA22 off, but G is created and needs A22: add OPTION ReadA22 or "
       "OPTION CreateG 0"},
      {"OPTION CreateA22 0\n",
       " OPTION CreateA22 0: G is created and needs A22: add OPTION ReadA22 or OPTION CreateG 0"},
      {"OPTION whichA22 5\n", " OPTION whichA22 5: the method to create A22 must be 1, 2, 3 or 4"},
      {"OPTION CreateGimA22i 0\nOPTION saveHinv\n",
       " OPTION saveHinv: the H-inverse needs GimA22i, which is neither created nor read (OPTION CreateGimA22i 0)"},
      {"OPTION CreateGInverse 0\nOPTION sameWeights 0\nOPTION saveHinvOrig\n",
       " OPTION saveHinvOrig: the H-inverse with different weights (sameWeights 0) needs the G-inverse, which is "
       "neither created nor read"},
  };
  for (const Case& c : cases) {
    std::string options = c.options;
    // Each row gets the genotype file line in front, except those that test its absence,
    // recognised by their message, and those that already name the option. Without it the program
    // would stop at the SNP_file refusal before reaching the combination under test.
    if (!c.message.starts_with(" SNP_file") && options.find("SNP_file") == std::string::npos)
      options = "OPTION SNP_file geno.txt\n" + options;
    ProgramRun r = run_sardovel(kModel + options);
    EXPECT_EQ(r.status, 1) << c.options << r.out;
    // Matching the end of the output proves two things at once: the message is the expected one,
    // and the program printed nothing after it.
    EXPECT_TRUE(r.out.ends_with(c.message + "\n")) << c.options << "\n" << r.out;
    // The library banner opens the setup. Its absence shows that the refusal came while options
    // were checked, before work on any matrix had started.
    EXPECT_EQ(r.out.find("Genomic Library"), std::string::npos) << c.options;
  }
}

TEST(SardovelProgram, AcceptedCombinationsRunTheSetup) {
  TempDir dir;
  // The matrices read: those of the two genotyped animals 3 and 4.
  write_matrix_file("A22", {{1, .5}, {.5, 1}});
  // Inverse of the matrix above: its determinant is 1 - 0.25 = 0.75, so the diagonal is 1 / 0.75 =
  // 4/3 and the other elements are -0.5 / 0.75 = -2/3. The two files have to agree, since the
  // first option set reads both.
  write_matrix_file("A22i", {{4.0 / 3, -2.0 / 3}, {-2.0 / 3, 4.0 / 3}});
  // With A22 read as well, reading its inverse is accepted; with the same
  // weights a made GimA22i serves the H-inverse.
  for (const char* options : {"OPTION ReadA22Inverse\nOPTION ReadA22\n", "OPTION CreateG 0\nOPTION CreateA22 0\n",
                              "OPTION saveHinv\n", "OPTION sameWeights 0\nOPTION saveHinv\n"}) {
    // All passes share one directory. Deleting the file first makes its later presence evidence of
    // the current run and not of an earlier one.
    std::remove("Hinv.txt");
    ProgramRun r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\n") + options);
    EXPECT_EQ(r.status, 0) << options << r.out;
    // The setup ends with its box; with "saveHinv" the writer of the
    // H-inverse follows it.
    const std::string done = "* Setup Genomic Done !!! *\n*------------------------*\n\n";
    const std::size_t at = r.out.find(done);
    ASSERT_NE(at, std::string::npos) << r.out;
    // What follows the closing box is looked at separately, so that text printed earlier in the
    // setup cannot satisfy the checks on the writer of the H-inverse.
    const std::string rest = r.out.substr(at + done.size());
    const bool hinv = std::string(options).find("saveHinv") != std::string::npos;
    if (hinv) {
      // The weights line tells which matrices the writer uses: one weight for GimA22i when the
      // weights are the same, two separate ones for the inverses after sameWeights 0.
      const bool same = std::string(options).find("sameWeights 0") == std::string::npos;
      EXPECT_TRUE(rest.starts_with("  read ")) << rest;
      EXPECT_NE(rest.find(same ? "\n wGimA22i " : "\n wGi,wA22i "), std::string::npos) << rest;
      EXPECT_TRUE(std::ifstream("Hinv.txt").good()) << options;
    } else {
      // Without a request for the H-inverse the closing box must be the last thing printed.
      EXPECT_EQ(rest, "") << options;
    }
  }
  // Without the files the setup stops at the first one it reads.
  std::filesystem::remove("A22");
  ProgramRun r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\nOPTION ReadA22Inverse\nOPTION ReadA22\n"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with(" Reading A22 from file: \"A22\"\nError in open \"A22\" file not exist\n")) << r.out;
}

TEST(SardovelProgram, ReportOfDefaultOptions) {
  TempDir dir;
  ProgramRun r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\nOPTION msg 1\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  // Rebuilds the block printed for one matrix, in the layout RecordLines checks, so the expected
  // report needs just the description and the value line.
  auto item = [](const char* d, const char* l) {
    return std::string("\n ") + d + "\n   Make/Read   Which  Save Test File       StorageType\n" + l + "\n";
  };
  // A22 comes before the inverse of G here, unlike the order in which StartValuesAndRecords lists
  // them. The frequency file name is padded to 100 characters: "freqdata" has 8 and 92 blanks
  // follow. GimA22i is the one matrix marked for saving, and alpha and beta show the reader's
  // defaults 0.95 and 0.05.
  const std::string report =
      "\n Current OPTIONS \n" + item("Genomic Matrix", "      Make        1    F   F  G  densem") +
      item("Rel. Matrix A22", "      Make        3    F   F  A22  densem") +
      item("Inv. Genomic Matrix", "      Make        9    F   F  Gi  densem") +
      item("Inv. Rel. Matrix A22", "      Make        9    F   F  A22i  densem") +
      item("Genomic - A22 Matrix", "      None             F   F  GmA22  densem") +
      item("Inv. Genomic- A22 Matrix", "      Make        0    T   F  GimA22i  densem") +
      "\n Other options\n    Allele Frequency file:    freqdata" + std::string(92, ' ') +
      "\n    Center Allele Frequency:  2\n    Scale  Allele Frequency:  2\n    Scale  Method:            1\n"
      "    Regression G on A:              F\n    Tuned G Method:          2\n \n    Creation of GimA22i \n"
      "       tau inv(alpha G + beta A22 + gamma I + delta) - omega inv(A22)\n"
      "             alpha,beta        0.950   0.050\n"
      "             gamma,delta       0.000   0.000\n"
      "             tau,omega         1.000   1.000\n\n";
  EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
  // The block above could be found even if the report were printed twice, so the number of
  // headings is checked as well.
  EXPECT_EQ(count_of(r.out, "Current OPTIONS"), 1u);
}

TEST(SardovelProgram, SetupFrameForTheFirstPedigreeEffect) {
  TempDir dir;
  // Effects: 1 user_file (code 8), 2 and 3 add_animal; the setup runs once,
  // for effect 2.
  const std::string par =
      "DATAFILE\nd\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n3\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
      "EFFECTS:\n2 4 cross\n3 4 cross\n4 4 cross\nRANDOM_RESIDUAL VALUES\n1.0\n"
      "RANDOM_GROUP\n1\nRANDOM_TYPE\nuser_file\nFILE\nped.txt\n(CO)VARIANCES\n1\n"
      "RANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n1\n"
      "RANDOM_GROUP\n3\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n1\n"
      "OPTION SNP_file geno.txt\n";
  ProgramRun r = run_sardovel(par);
  ASSERT_EQ(r.status, 0) << r.out;
  // The frame is 62 characters wide between its outer stars; the dashes, the empty line of the
  // banner and the text lines all have to keep to that width.
  const std::string dash = " *" + std::string(62, '-') + "*\n";
  const std::string banner = dash + " *                 Genomic Library: Version 1.109               *\n *" +
                             std::string(62, ' ') + "*\n *  Modified relationship matrix (H) created for effect:   2    *\n" +
                             dash + "\n";
  // The notice belongs to effect 1, which has no pedigree type the program sets up. The run goes
  // on after it, and its place before the banner shows that effects are handled in order.
  std::size_t unimpl = r.out.find(" unimplemented random type 8\n");
  std::size_t b = r.out.find(banner);
  ASSERT_NE(unimpl, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  EXPECT_LT(unimpl, b);
  // Effect 3 is of type add_animal too, so a second banner would appear if the setup ran for every
  // pedigree effect.
  EXPECT_EQ(count_of(r.out, "Genomic Library"), 1u);
  // Default options: the boxes of A22, G, both inverses and GimA22i in this
  // order, then the closing box; the blend (alpha 0.95, beta 0.05) is shown.
  std::size_t p = b;
  // Each search starts where the previous text was found, so the texts must occur in the listed
  // order and not merely somewhere in the output. Moving a step of the setup makes the search for
  // a later text fail.
  for (const char* t : {" Creating A22 \n", "\n Blend G as alpha*G + beta*A22: (alpha,beta)     0.950     0.050\n",
                        "\n ------------------------------\n  Final Pedrigree-Based Matrix \n ------------------------------\n",
                        "\n ----------------------\n  Final Genomic Matrix \n ----------------------\n",
                        "\n ----------------------\n  Final A22 Inv Matrix \n ----------------------\n",
                        "\n --------------------------\n  Final Genomic Inv Matrix \n --------------------------\n",
                        "\n ------------------------------\n  Final G Inv - A22 Inv Matrix \n ------------------------------\n",
                        "\n*------------------------*\n* Setup Genomic Done !!! *\n*------------------------*\n\n"}) {
    std::size_t q = r.out.find(t, p);
    ASSERT_NE(q, std::string::npos) << t << "\n" << r.out;
    p = q;
  }
  EXPECT_TRUE(r.out.ends_with("* Setup Genomic Done !!! *\n*------------------------*\n\n"));
}

TEST(SardovelProgram, ReadGSkipsTheDiagnosticsOfG) {
  TempDir dir;
  // The file carries the default name "G" and has the 2 by 2 size of the two genotyped animals, so
  // ReadG needs no name of its own.
  write_matrix_file("G", {{1.1, .4}, {.4, .9}});
  // alpha 1 and beta 0 leave G without any share of A22, so the matrix from the file is used as it
  // stands.
  ProgramRun r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\nOPTION ReadG\nOPTION AlphaBeta 1 0\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Reading G from file: \"G\"\n"), std::string::npos) << r.out;
  // These boxes belong to a G computed from genotypes. The inverse is still formed from the matrix
  // read, which is why its box is expected below.
  EXPECT_EQ(r.out.find("Final Genomic Matrix"), std::string::npos);
  EXPECT_EQ(r.out.find("Check for diagonal"), std::string::npos);
  EXPECT_EQ(r.out.find("Final Pedrigree-Based Matrix"), std::string::npos);
  EXPECT_NE(r.out.find("Final Genomic Inv Matrix"), std::string::npos);
  // The counterpart with G created, not read: the box of G returns, while the blend stays absent
  // because beta is 0. The absence in the first run is thus due to ReadG and not to the weights.
  r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\nOPTION AlphaBeta 1 0\n"));
  EXPECT_EQ(r.out.find("Blend G"), std::string::npos);
  EXPECT_NE(r.out.find("Final Genomic Matrix"), std::string::npos);
}

// A22 of the genotyped full sibs 3 and 4 saved by the run: framed binary
// records by default, text with "saveAscii"; 1 on the diagonal and 1/2
// between them.
TEST(SardovelProgram, SavesA22) {
  TempDir dir;
  ProgramRun r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\nOPTION SaveA22\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Saving A22 in file: \"A22\"\n"), std::string::npos) << r.out;
  // The record length 16 is the sum of two 4-byte indices and one 8-byte value, written before and
  // after them, which makes 24 bytes in all. An initializer list is used because the bytes include
  // zeros, at which a string built from a C literal would end.
  auto rec = [](int i, int j, int hi) {
    // 16 0 0 0 | i | j | the value's 8 bytes, 1.0 or 0.5 (hi 0xf0 or 0xe0) | 16 0 0 0
    std::string b = {16, 0, 0, 0, static_cast<char>(i), 0, 0, 0, static_cast<char>(j), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     static_cast<char>(hi), 0x3f, 16, 0, 0, 0};
    return b;
  };
  // Three records are expected for a 2 by 2 matrix: the pairs 1-1, 1-2 and 2-2. The pair 2-1 is
  // not stored, so the file has 3 * 24 = 72 bytes.
  EXPECT_EQ(read_file("A22"), rec(1, 1, 0xf0) + rec(1, 2, 0xe0) + rec(2, 2, 0xf0));
  // Runs in the same directory and writes to the same name. The exact comparison below also shows
  // that nothing of the binary file is left over.
  r = run_sardovel(kModel + std::string("OPTION SNP_file geno.txt\nOPTION SaveA22\nOPTION saveAscii\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file("A22"), "1 1 1.000000000000\n1 2 0.500000000000\n2 2 1.000000000000\n");
}

TEST(SardovelProgram, ExampleRunExitsZero) {
  TempDir dir;
  // The example is copied into the temporary directory, so the files it writes do not land in the
  // source tree and each test starts from the example as delivered.
  std::filesystem::copy(SDIST_SOURCE_DIR "/examples/Sardovel", ".", std::filesystem::copy_options::recursive);
  // The script receives the build directory through the BUILD variable, as it is started from a
  // copy and not from its place in the source tree.
  int rc = std::system("BUILD=" SDIST_BINARY_DIR " bash ./run.sh > out 2>&1");
  // Checked first and as a hard stop, because the exit code taken on the next line has no meaning
  // for a process that was ended by a signal.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0) << read_file("out");
  EXPECT_NE(read_file("out").find("* Setup Genomic Done !!! *"), std::string::npos);
}
