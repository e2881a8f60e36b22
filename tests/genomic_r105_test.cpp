// Release 1.105 of the genomic part (the Windows library release), built as
// a library of its own and as the program Sardovel_r105, beside release
// 1.109: the state and banner of the release, the release-1.109 option
// lines that it ignores, the check of the diagonal of G, the shorter pair
// lines of "Gen_conflicts_all" and the parent search on standard output,
// the histogram script with its pause of 600 seconds and the wait for the
// plotting program (a stand-in on PATH, never the real one), the layer that
// runs an outside program without a shell, and whole runs of both programs
// on the same files. Expected lines are put together here from the layouts
// (fixed columns through printf, free-format numbers in their shortest
// form) with counts worked by hand from the fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "sardovel_fixture.h"
#include "genomic_fixture.h"
#include "frame/process.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "genomic/genomic.h"
#include "genomic/genomic_qc.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

template <class S>
concept HasWhichweight = requires(S s) { s.whichweight; };
template <class S>
concept HasLvarqtlw = requires(S s) { s.lvarqtlw; };
template <class S>
concept HasLplotpca = requires(S s) { s.lplotpca; };

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string printed(const char* format, auto... v) {
  char b[256];
  std::snprintf(b, sizeof b, format, v...);
  return b;
}

void executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  chmod(path.c_str(), 0755);
}

using testsupport::PathFor;

// Runs the option reader on a parameter file of option lines.
testsupport::StopResult read_options(const std::string& lines) {
  write_file("p.txt", lines);
  units::open_unit(units::unit_parameters, "p.txt", "r");
  genomic::state().reset();
  testsupport::StopResult r = run_capture(genomic::defaults_and_checks_gs);
  units::close_unit(units::unit_parameters);
  return r;
}

using testsupport::load_genomic_codes;

// The conflict fixture, 8 SNPs. Progeny 5 (sire 3, dam 4) is all 0; its
// sire and its dam are 2 at two SNPs each: 2/8 = 0.25 against each. Other
// genotyped animals, with their conflicts against 5: 6 (1: SNP 7), 7 (0;
// its sire is 5), 8 (0; removed), 9 (1: SNP 8; its seven missing codes do
// not count), 10 (0; its dam is 5). 1, 2 and 11 are not genotyped.
const std::vector<std::vector<int>> kConflictPed = {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2},
                                                    {5, 3, 4}, {6, 1, 2}, {7, 5, 0}, {8, 1, 0},
                                                    {9, 0, 0}, {10, 0, 5}, {11, 0, 0}};
const std::vector<int> kConflictGenotyped = {3, 4, 5, 6, 7, 8, 9, 10};
const std::vector<std::string> kConflictCodes = {"22000000", "00220000", "00000000", "10000020",
                                                 "01000000", "00000000", "55555552", "00000000"};

void load_conflicts(bool origid) {
  load_genomic_codes(kConflictPed, kConflictGenotyped, kConflictCodes);
  State& s = genomic::state();
  s.flaggen(6) = 1;  // animal 8
  s.excl_thr = 0.2;  // pairs above 0.2 conflict; candidates below it fit
  s.loutallparentprog = true;
  s.lorigid = origid;
  // Identifiers as read, 25 characters with their trailing blanks.
  s.origid.resize(11);
  for (int a = 1; a <= 11; ++a) {
    std::string id = "A" + std::to_string(a);
    s.origid(a) = id + std::string(25 - id.size(), ' ');
  }
}

// The parent-search lines of an output, in order.
std::vector<std::string> search_lines(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : lines_of(out))
    if (l.rfind(" looking for:", 0) == 0 || l.rfind("looking for:", 0) == 0 || l.rfind("    find: ", 0) == 0 ||
        l.rfind("   find: ", 0) == 0)
      v.push_back(l);
  return v;
}

// ---------------------------------------------------------------- program runs

using testsupport::ProgramRun;

const char* kSardovel109 = SDIST_BINARY_DIR "/Sardovel/Sardovel";
const char* kSardovel105 = SDIST_BINARY_DIR "/Sardovel/Sardovel_r105";

// Four genotyped animals of a six-animal pedigree with original
// identifiers; one effect of type add_animal. The output goes to out_name.
ProgramRun run_program(const char* program, const std::string& options, const std::string& out_name,
                       const std::string& path = "") {
  write_file("ped.txt", testsupport::kSixAnimalPedigree);
  write_file("geno.txt", "ANIM3   20201201\nANIM4   20111202\nANIM5   20201202\nANIM6   02021110\n");
  write_file("geno.txt_XrefID", "3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
  return testsupport::run_sardovel(program, options, out_name, path);
}

// The output without its clock lines (CPU and wall times).
std::vector<std::string> without_times(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : lines_of(out))
    if (!has(l, "elapsed") && !has(l, "Elapsed") && !has(l, "Wall time")) v.push_back(l);
  return v;
}

const std::string kBanner105 = " *                 Genomic Library: Version 1.105               *";
const std::string kBanner109 = " *                 Genomic Library: Version 1.109               *";

}  // namespace

// ---------------------------------------------------------------- state

TEST(GenomicR105State, ReleaseTextAndTheVariablesItLacks) {
  static_assert(genomic::release_105);
  static_assert(!HasWhichweight<State> && !HasLvarqtlw<State> && !HasLplotpca<State>,
                "release 1.105 keeps no state for \"which_weight\", \"windows_variance\" or \"plotpca\"");
  State& s = genomic::state();
  s.version = "x";
  s.nsnpmavg = 3;
  s.reset();
  EXPECT_EQ(s.version, "1.105");
  EXPECT_EQ(s.nsnpmavg, 30);
  EXPECT_EQ(s.nufba, 4.0);
}

// ---------------------------------------------------------------- options

// The three options of release 1.109 only read as if their lines were
// absent, wherever they stand; the keywords around them keep their order
// ("hwe" right after "SNP_moving_average", "savePLINK" right after
// "thrCorAG").
TEST(GenomicR105Options, OptionsOfReleaseOneOhNineAreIgnored) {
  TempDir dir;
  const std::string base =
      "OPTION SNP_file geno.txt\nOPTION SNP_moving_average 7\nOPTION hwe\nOPTION thrCorAG 0.05\nOPTION savePLINK\n";
  testsupport::StopResult plain = read_options(base);
  ASSERT_FALSE(plain.stopped) << plain.message;
  EXPECT_EQ(genomic::state().nsnpmavg, 7);
  const std::vector<std::string> lines = lines_of(plain.output);
  auto next_after = [&](const std::string& l) -> std::string {
    for (std::size_t k = 0; k + 1 < lines.size(); ++k)
      if (lines[k] == l) return lines[k + 1];
    return "(no line " + l + ")";
  };
  EXPECT_EQ(next_after(" * Calculate SNP effects with moving average (default .false.), # of adjacent SNP: 7"),
            " * Verify HWE for SNPs (default .false.): " + printed("%5.2f", 0.15));
  EXPECT_EQ(next_after(" * Set the threshold of A22 to calculate cor(A22,G) (default 0.02): " +
                       printed("%4.1f", static_cast<double>(0.05f))),
            " * Save data in PLINK format (default=.false.):  T");

  const std::string mixed =
      "OPTION SNP_file geno.txt\nOPTION plotpca\nOPTION SNP_moving_average 7\nOPTION which_weight 2\n"
      "OPTION windows_variance 5\nOPTION hwe\nOPTION thrCorAG 0.05\nOPTION plotpca\nOPTION savePLINK\n";
  testsupport::StopResult r = read_options(mixed);
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, plain.output);
  EXPECT_EQ(genomic::state().nsnpmavg, 7);

  // Each alone, against a file with "SNP_file" only: the same output and
  // the same state (the moving-average width stays 30, the degree of
  // belief 4).
  testsupport::StopResult bare = read_options("OPTION SNP_file geno.txt\n");
  for (const char* extra : {"OPTION plotpca\n", "OPTION which_weight 3 6\n", "OPTION windows_variance 5\n",
                            "OPTION windows_variance\n"}) {
    testsupport::StopResult one = read_options(std::string("OPTION SNP_file geno.txt\n") + extra);
    EXPECT_FALSE(one.stopped) << extra << one.message;
    EXPECT_EQ(one.output, bare.output) << extra;
    EXPECT_EQ(genomic::state().nsnpmavg, 30) << extra;
    EXPECT_EQ(genomic::state().nufba, 4.0) << extra;
  }
}

// ---------------------------------------------------------------- diagonal of G

// Rows above the threshold (1.6 in single precision) are listed; removed,
// flagged 3 and counted only with the option "threshold_diagonal_g"
// (lchkdiag); a diagonal equal to the threshold is not listed; no row
// above it gives the header and a count of 0.
TEST(GenomicR105Diagonal, RemovedNotRemovedEqualAndNone) {
  struct Case {
    bool remove;
    std::vector<double> diag;  // 0 stands for the threshold itself
    std::vector<int> listed;
  };
  const Case cases[] = {
      {false, {1.0, 1.75, 0, 2.5}, {2, 4}},
      {true, {1.0, 1.75, 0, 2.5}, {2, 4}},
      {true, {1.0, 1.25, 0, 0.5}, {}},
      {false, {1.0, 1.25, 0, 0.5}, {}},
  };
  for (const Case& c : cases) {
    State& s = genomic::state();
    s.reset();
    s.lchkdiag = c.remove;
    s.flaggen = Vec<int>{0, 0, 0, 2};
    sparsem::densem g;
    sparsem::zero_densem(g, 4);
    for (i64 i = 1; i <= 4; ++i) {
      const double d = c.diag[static_cast<std::size_t>(i - 1)];
      g.x(i, i) = d == 0 ? s.thrchkdiag : d;
      for (i64 j = 1; j <= 4; ++j)
        if (j != i) g.x(i, j) = 0.1;
    }
    const std::string out = testsupport::capture_stdout([&] { genomic::chkbigdiagonal(g); });
    std::string want = "\n Check for diagonal of genomic relationship matrix\n\n";
    for (int i : c.listed)
      want += printed(" ** Diagonal of genotype %d %5.2f %s\n", i, c.diag[static_cast<std::size_t>(i - 1)],
                      c.remove ? "Removed" : "Not Removed");
    want += "\n Check for diagonal of genomic relationship matrix, genotypes removed: " +
            std::to_string(c.remove ? c.listed.size() : 0) + "\n";
    EXPECT_EQ(out, want);
    Vec<int> flags{0, 0, 0, 2};
    if (c.remove)
      for (int i : c.listed) flags(i) = 3;
    EXPECT_EQ(s.flaggen, flags);
  }
}

// ---------------------------------------------------------------- conflicts

// Verify 2 without original identifiers: no file "Ostervand"; for each of
// the two conflicting pairs of progeny 5 one header and the fitting
// candidates on standard output (with msg 0): removed, ungenotyped and the
// progeny itself never; an animal whose own parent in the searched role is
// the progeny not in that search but in the other; no sex test (the dam 4
// is a sire candidate had it fitted, animal 6 fits both); missing codes no
// conflict. "Gen_conflicts_all" has the shorter pair lines; "Gen_conflicts"
// is that of release 1.109.
TEST(GenomicR105Conflicts, ParentSearchOnStandardOutput) {
  TempDir dir;
  load_conflicts(false);
  State& s = genomic::state();
  genomic::SnpFlags flags(s.nsnp, 0);
  testsupport::StopResult r = run_capture([&] { genomic::check_parent_progeny_conflict(2, flags); });
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_FALSE(std::filesystem::exists("Ostervand"));
  EXPECT_EQ(search_lines(r.output), (std::vector<std::string>{
                                        " looking for: 5 3 4",
                                        "    find:  6 1 2 1 0.125",
                                        "    find:  9 0 0 1 0.125",
                                        "    find:  10 0 5 0 0",
                                        " looking for: 5 3 4",
                                        "    find:  6 1 2 1 0.125",
                                        "    find:  7 5 0 0 0",
                                        "    find:  9 0 0 1 0.125",
                                    }))
      << r.output;
  EXPECT_EQ(read_file("Gen_conflicts_all"), "Animal - Sire " + printed("%10d%10d%10d%10.4f\n", 5, 3, 2, 0.25) +
                                                "Animal - Dam " + printed("%10d%10d%10d%10.4f\n", 5, 4, 2, 0.25) +
                                                "Animal - Sire " + printed("%10d%10d%10d%10.4f\n", 7, 5, 0, 0.0) +
                                                "Animal - Dam " + printed("%10d%10d%10d%10.4f\n", 10, 5, 0, 0.0));
  const std::string gc = read_file("Gen_conflicts");
  EXPECT_TRUE(has(gc, "Animal - Sire Conflict" + printed("%10d%10d%10d%10.4f\n", 5, 3, 2, 0.25))) << gc;
  EXPECT_TRUE(has(gc, "Animal - Dam Conflict " + printed("%10d%10d%10d%10.4f\n", 5, 4, 2, 0.25))) << gc;
  EXPECT_TRUE(has(r.output, "** OPTION 2 - Detect and search for parent      **")) << r.output;
  // The search changes nothing.
  EXPECT_EQ(s.flaggen, (Vec<int>{0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(s.ped(7, 2), 5);
}

// The same with original identifiers (trimmed; "0" for an unknown parent).
TEST(GenomicR105Conflicts, ParentSearchWithOriginalIdentifiers) {
  TempDir dir;
  load_conflicts(true);
  State& s = genomic::state();
  genomic::SnpFlags flags(s.nsnp, 0);
  testsupport::StopResult r = run_capture([&] { genomic::check_parent_progeny_conflict(2, flags); });
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_FALSE(std::filesystem::exists("Ostervand"));
  auto find = [](const char* a, const char* sire, const char* dam, int n, double rate, int c, int cs, int cd) {
    return "   find: " + std::string(a) + " " + sire + " " + dam + " " + std::to_string(n) + printed("%10.4f", rate) +
           " " + printed("%10d%10d%10d%10d", c, c, cs, cd);
  };
  EXPECT_EQ(search_lines(r.output), (std::vector<std::string>{
                                        "looking for: 5 3 4  A5 A3 A4 ",
                                        find("A6", "A1", "A2", 1, 0.125, 6, 1, 2),
                                        find("A9", "0", "0", 1, 0.125, 9, 0, 0),
                                        find("A10", "0", "A5", 0, 0.0, 10, 0, 5),
                                        "looking for: 5 3 4  A5 A3 A4 ",
                                        find("A6", "A1", "A2", 1, 0.125, 6, 1, 2),
                                        find("A7", "A5", "0", 0, 0.0, 7, 5, 0),
                                        find("A9", "0", "0", 1, 0.125, 9, 0, 0),
                                    }))
      << r.output;
  EXPECT_EQ(read_file("Gen_conflicts_all"), "Animal - Sire A5 A3 " + printed("%10d%10.4f\n", 2, 0.25) +
                                                "Animal - Dam A5 A4 " + printed("%10d%10.4f\n", 2, 0.25) +
                                                "Animal - Sire A7 A5 " + printed("%10d%10.4f\n", 0, 0.0) +
                                                "Animal - Dam A10 A5 " + printed("%10d%10.4f\n", 0, 0.0));
}

// Removal (verify 3) flags the progeny 2 as release 1.109 does, and no
// search is made; with no SNP in use a search prints its header only.
TEST(GenomicR105Conflicts, RemovalAndSearchWithoutSnps) {
  TempDir dir;
  load_conflicts(false);
  State& s = genomic::state();
  genomic::SnpFlags flags(s.nsnp, 0);
  testsupport::StopResult r = run_capture([&] { genomic::check_parent_progeny_conflict(3, flags); });
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(s.flaggen(3), 2);
  EXPECT_TRUE(search_lines(r.output).empty()) << r.output;
  EXPECT_FALSE(std::filesystem::exists("Ostervand"));

  load_conflicts(false);
  genomic::SnpFlags none(genomic::state().nsnp, 5);
  const std::string out = testsupport::capture_stdout([&] { genomic::findparent(5, none, 2); });
  EXPECT_EQ(out, " looking for: 5 3 4\n");
}

// ---------------------------------------------------------------- histogram and plot

// With the plot flag: "histout", the script "f1" ending in " pause 600"
// whatever "graphics" gave, and the plotting program run on "f1" (nothing
// on its standard input) and waited for: what it does last is done when
// the histogram returns, and its exit code does not matter. Without a
// plotting program nothing is said and the files are there; without the
// flag nothing is written or started.
TEST(GenomicR105Plot, ScriptAndTheWaitForThePlottingProgram) {
  TempDir dir;
  std::filesystem::create_directory("bin");
  executable("bin/gnuplot",
             "#!/bin/sh\n/bin/cat > stdin_seen\necho \"$@\" > args\n/bin/sleep 0.3\necho done > finished\nexit 3\n");
  State& s = genomic::state();
  s.reset();
  s.ngraphic = 30;
  Vec<double> x(3);
  x(1) = 0.9;
  x(2) = 1.0;
  x(3) = 1.2;
  std::string out;
  {
    PathFor p(dir.path() + "/bin");
    out = testsupport::capture_stdout([&] { genomic::histogram(x, "Diagonal of G", true); });
  }
  EXPECT_TRUE(std::filesystem::exists("finished")) << "the histogram returned before the plotting program ended";
  EXPECT_EQ(read_file("args"), "f1\n");
  EXPECT_EQ(read_file("stdin_seen"), "");
  EXPECT_EQ(read_file("f1"),
            "set title 'Diagonal of G - Histogram '\n set nokey\n          plot 'histout' using 2:3 w boxes\n"
            " pause 600\n exit\n");
  // 20 classes of width 0.015 from 0.9: 0.9 in class 1, 1.0 in class 7
  // (0.99 <= 1.0 < 1.005), the maximum in class 20; 21 rows.
  const std::vector<std::string> rows = lines_of(read_file("histout"));
  ASSERT_EQ(rows.size(), 21u);
  for (int k = 1; k <= 21; ++k) {
    const std::string& l = rows[static_cast<std::size_t>(k - 1)];
    EXPECT_EQ(std::stoi(l.substr(0, 8)), k) << l;
    EXPECT_EQ(std::stoi(l.substr(20)), (k == 1 || k == 7 || k == 20) ? 1 : 0) << l;
    EXPECT_TRUE(has(out, l + "\n")) << l;
  }
  EXPECT_FALSE(has(out, "gnuplot")) << out;

  // No plotting program: nothing reported, the files written.
  std::filesystem::create_directory("empty");
  std::filesystem::remove("f1");
  std::filesystem::remove("histout");
  {
    PathFor p(dir.path() + "/empty");
    out = testsupport::capture_stdout([&] { genomic::histogram(x, "Diagonal of G", true); });
  }
  EXPECT_FALSE(has(out, "gnuplot")) << out;
  EXPECT_TRUE(std::filesystem::exists("f1"));
  EXPECT_TRUE(std::filesystem::exists("histout"));

  // No plot flag.
  for (const char* f : {"f1", "histout", "args"}) std::filesystem::remove(f);
  {
    PathFor p(dir.path() + "/bin");
    testsupport::capture_stdout([&] { genomic::histogram(x, "Diagonal of G", false); });
  }
  for (const char* f : {"f1", "histout", "args"}) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

// The layer that runs an outside program: its exit code after it has
// ended, the arguments as given (no shell sees them), -1 for a program
// that cannot be started or that a signal ends.
TEST(GenomicR105Plot, ProgramsRunWithoutShellAndTheirExitCodes) {
  TempDir dir;
  std::filesystem::create_directory("bin");
  executable("bin/showargs", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > seen\nexit 7\n");
  executable("bin/killed", "#!/bin/sh\nkill -9 $$\n");
  PathFor p(dir.path() + "/bin");
  EXPECT_EQ(process::run("showargs", {"f1 & touch hacked", "$(touch hacked2)", "<", "x"}), 7);
  EXPECT_EQ(read_file("seen"), "[f1 & touch hacked]\n[$(touch hacked2)]\n[<]\n[x]\n");
  EXPECT_FALSE(std::filesystem::exists("hacked"));
  EXPECT_FALSE(std::filesystem::exists("hacked2"));
  EXPECT_EQ(process::run("no-such-program", {}), -1);
  EXPECT_EQ(process::run("killed", {}), -1);
  const process::Started st = process::start("no-such-program", {});
  EXPECT_EQ(st.pid, -1);
  EXPECT_NE(st.error, 0);
}

// ---------------------------------------------------------------- whole programs

// The same files through Sardovel of both releases: the outputs differ in
// the banner's version only (clock lines aside).
TEST(GenomicR105Program, SameRunAsReleaseOneOhNineButTheBanner) {
  TempDir dir;
  const std::string options = "OPTION msg 1\nOPTION SaveG\nOPTION verify_parentage 1\nOPTION outparent_progeny\n";
  ProgramRun a = run_program(kSardovel109, options, "out109");
  ProgramRun b = run_program(kSardovel105, options, "out105");
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  std::vector<std::string> la = without_times(a.out), lb = without_times(b.out);
  ASSERT_EQ(la.size(), lb.size());
  int banner = 0;
  for (std::size_t k = 0; k < la.size(); ++k) {
    if (la[k] == kBanner109) {
      EXPECT_EQ(lb[k], kBanner105);
      ++banner;
      continue;
    }
    EXPECT_EQ(lb[k], la[k]) << "line " << k + 1;
  }
  EXPECT_EQ(banner, 1);
}

// "OPTION plotpca" changes nothing in release 1.105: no report, no files,
// no stop.
TEST(GenomicR105Program, PrincipalComponentOptionChangesNothing) {
  TempDir dir;
  ProgramRun plain = run_program(kSardovel105, "OPTION SaveG\n", "out_plain");
  ProgramRun pca = run_program(kSardovel105, "OPTION plotpca\nOPTION SaveG\n", "out_pca");
  ASSERT_EQ(plain.status, 0) << plain.out;
  ASSERT_EQ(pca.status, 0) << pca.out;
  EXPECT_EQ(without_times(pca.out), without_times(plain.out));
  EXPECT_FALSE(std::filesystem::exists("pc1vspc2"));
  EXPECT_FALSE(std::filesystem::exists("f2"));
}

// "OPTION graphics 30": the script pauses 600 seconds, and the setup goes
// on only after the plotting program has ended: the stand-in, after a
// moment, finds no final G yet (it is written after the histogram); its
// exit code 3 leaves the run's status 0.
TEST(GenomicR105Program, GraphicsWaitsForThePlottingProgram) {
  TempDir dir;
  std::filesystem::create_directory("bin");
  executable("bin/gnuplot",
             "#!/bin/sh\necho \"$@\" > args\n/bin/sleep 0.3\n"
             "if [ -e G ]; then echo G > seen; else echo none > seen; fi\nexit 3\n");
  ProgramRun r = run_program(kSardovel105, "OPTION graphics 30\nOPTION SaveG\n", "out", dir.path() + "/bin");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file("args"), "f1\n");
  EXPECT_EQ(read_file("seen"), "none\n");
  EXPECT_TRUE(std::filesystem::exists("G"));
  const std::vector<std::string> f1 = lines_of(read_file("f1"));
  ASSERT_EQ(f1.size(), 5u);
  EXPECT_EQ(f1[3], " pause 600");
  EXPECT_EQ(f1[4], " exit");
  EXPECT_EQ(lines_of(read_file("histout")).size(), 21u);
}
