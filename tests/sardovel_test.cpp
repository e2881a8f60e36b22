// The A-inverse and H-inverse writer of Sardovel. In process: the writer on
// the six-animal fixture against Henderson's rules written here (with the
// coefficients of single-precision fractions) and against a dense inverse
// of the tabular relationship matrix; the H-inverse against the A-inverse
// plus tau G^-1 - omega A22^-1 computed here from dense inverses, after the
// setup's inverse steps have run on the fixture's A22 and a tuned G. The
// whole program: a run writing both files, and the example folder. The
// genomic setup run whole on a genotype table that follows the pedigree:
// each adjustment of G (blend, gamma, delta, large diagonals, tuning) and
// its files against G by the textbook formula and A22 by the tabular
// method, and the histogram plot with a stand-in plotting program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "child_group.h"
#include "sardovel_fixture.h"
#include "dense_reference.h"
#include "dense/blasthreads.h"
#include "pedigree_reference.h"
#include "result_sets.h"
#include "frame/bigblock.h"
#include "frame/model.h"
#include "frame/outfile.h"
#include "frame/limits.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "frame/program.h"
#include "frame_state.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "genomic/genomic_matfile.h"
#include "genomic/genomic_steps.h"
#include "sardovel.h"

namespace {

using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

const char* kPed = "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 0\n";

using testsupport::lines_of;

// One random effect of the type with nlev levels whose pedigree is open
// on unit 51; a fresh program state.
void prepare(int type, int nlev, const std::string& ped) {
  testsupport::reset_frame();
  model::State& m = model::state();
  m.reset();
  m.neff = 1;
  m.ntrait = 1;
  m.randomtype = Vec<int>{type};
  m.nlev = Vec<int>{nlev};
  write_file("ped.txt", ped);
  units::open_unit(51, "ped.txt", "r");
  Sardovel::state().reset();
  Sardovel::State& st = Sardovel::state();
  st.ainv.assign(1, sparsem::sparse_hashm{});
  sparsem::init_sparse_hashm(st.ainv[0]);
  st.nped.assign(1, 0);
}

testsupport::StopResult run_writer() { return run_capture([] { Sardovel::createhinv(); }); }

double element(int i, int j) { return sparsem::get_sparse_hashm(i, j, Sardovel::state().ainv[0]); }

// A pedigree of n animals: the first 100 founders, then each with a sire
// and (seven times in eight) a dam drawn among the animals before it.
std::string random_pedigree(int n) {
  std::string ped;
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int a = 1; a <= n; ++a) {
    const int s = a > 100 ? 1 + static_cast<int>(next() % static_cast<std::uint64_t>(a - 1)) : 0;
    const int d = a > 100 && next() % 8 != 0 ? 1 + static_cast<int>(next() % static_cast<std::uint64_t>(a - 1)) : 0;
    ped += std::to_string(a) + " " + std::to_string(s) + " " + std::to_string(d) + "\n";
  }
  return ped;
}

// Henderson's rules for "add_animal", the factors as the single-precision
// fractions widened: the full A-inverse of the fixture.
Mat<double> henderson_fixture() {
  const int ped[6][3] = {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 1, 0}};
  Mat<double> h(6, 6);
  for (const auto& p : ped) {
    const int known = (p[1] != 0) + (p[2] != 0);
    const double d = known == 2 ? 2.0 : known == 1 ? static_cast<double>(4.0f / 3.0f) : 1.0;
    const double w[3] = {1, -0.5, -0.5};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (p[i] && p[j]) h(p[i], p[j]) += d * w[i] * w[j];
  }
  return h;
}

struct Entry {
  int row, col;
  double value;
};

// Parses "Ainv.txt"/"Hinv.txt": two integers in 8 columns each, the value
// in 30 columns with 18 decimals.
std::vector<Entry> read_numbered(const std::string& file) {
  std::vector<Entry> v;
  for (const std::string& l : lines_of(read_file(file))) {
    EXPECT_EQ(l.size(), 46u) << l;
    EXPECT_EQ(l[l.size() - 19], '.') << l;
    v.push_back({std::stoi(l.substr(0, 8)), std::stoi(l.substr(8, 8)), std::stod(l.substr(16))});
  }
  return v;
}

using testsupport::ProgramRun;

ProgramRun run_program(const std::string& options) {
  write_file("ped.txt", kPed);
  write_file("geno.txt_XrefID", "3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
  write_file("geno.txt", "ANIM3   22101\nANIM4   00012\nANIM5   01210\nANIM6   10101\n");
  return testsupport::run_sardovel(SDIST_BINARY_DIR "/Sardovel/Sardovel", options);
}

}  // namespace

// ---------------------------------------------------------------- A-inverse

TEST(SardovelAinv, FixtureFileHoldsHendersonsUpperTriangleInSlotOrder) {
  TempDir dir;
  prepare(3, 6, kPed);
  genomic::state().reset();
  genomic::state().saveainv = true;
  auto r = run_writer();
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, "  read  6  additive pedigrees\n");
  EXPECT_EQ(Sardovel::state().nped[0], 6);
  const std::vector<Entry> got = read_numbered("Ainv.txt");
  ASSERT_EQ(got.size(), 15u);
  const Mat<double> h = henderson_fixture();
  const Mat<double> dense = testsupport::gauss_jordan_inverse(testsupport::fixture_a());
  std::map<std::pair<int, int>, int> seen;
  for (const Entry& e : got) {
    EXPECT_LE(e.row, e.col);
    EXPECT_NEAR(e.value, h(e.row, e.col), 5e-16) << e.row << " " << e.col;
    // The single-precision factor 4/3 of the one-parent line keeps it
    // within 1e-7 of the exact inverse.
    EXPECT_NEAR(e.value, dense(e.row, e.col), 1e-7) << e.row << " " << e.col;
    ++seen[{e.row, e.col}];
  }
  int nonzero = 0;
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j)
      if (std::fabs(dense(i, j)) > 1e-12) ++nonzero;
  EXPECT_EQ(static_cast<int>(seen.size()), nonzero);
  // Animal 1: 1 as founder, 0.5 from each of progeny 3 and 4, (4/3)/4 in
  // single precision from 6.
  EXPECT_EQ(element(1, 1), 1 + 0.5 + 0.5 + static_cast<double>(4.0f / 3.0f) * 0.25);
  // The lines follow the slots of the hash matrix.
  const sparsem::sparse_hashm& hm = Sardovel::state().ainv[0];
  std::size_t k = 0;
  for (i64 s = 1; s <= hm.nel(); ++s) {
    if (hm.slot(s).row == 0) continue;
    ASSERT_LT(k, got.size());
    EXPECT_EQ(got[k].row, hm.slot(s).row);
    EXPECT_EQ(got[k].col, hm.slot(s).col);
    ++k;
  }
  EXPECT_EQ(k, got.size());
  EXPECT_FALSE(std::filesystem::exists("Hinv.txt"));
}

// A table of several hundred thousand slots is formatted in runs on
// several threads: the file must still be every used slot in slot order,
// each line as "%8d%8d%30.18f" gives it.
TEST(SardovelAinv, LargeTableFileFollowsTheSlots) {
  TempDir dir;
  const int n = 50000;
  prepare(3, n, random_pedigree(n));
  genomic::state().reset();
  genomic::state().saveainv = true;
  auto r = run_writer();
  ASSERT_FALSE(r.stopped) << r.message;
  const sparsem::sparse_hashm& hm = Sardovel::state().ainv[0];
  ASSERT_GE(hm.nel(), 2 * (i64{1} << 17));  // more than one run of slots
  std::string want;
  char line[64];
  for (i64 k = 1; k <= hm.nel(); ++k) {
    const hash::slot& sl = hm.slot(k);
    if (sl.row == 0) continue;
    std::snprintf(line, sizeof line, "%8d%8d%30.18f\n", sl.row, sl.col, sl.value);
    want += line;
  }
  EXPECT_TRUE(read_file("Ainv.txt") == want);
}

// Where the program keeps the pages of its released large blocks, the
// writer's texts, the growing hash tables and the loop check's parent
// tables are taken from them, with what those blocks held: none of it may
// reach the file or the check. A pedigree listed progeny first (so the loop
// check runs) of more levels than it has lines (levels whose parents the
// file never gives), without a loop and with one.
TEST(SardovelAinv, KeptPagesOfOldContentsReachNeitherTheFileNorTheLoopCheck) {
  const int n = 50000, levels = n + 3000;
  std::vector<std::string> lines = lines_of(random_pedigree(n));
  std::reverse(lines.begin(), lines.end());
  std::string ped;
  for (const std::string& l : lines) ped += l + "\n";
  struct Case {
    std::string extra;  // lines of animals past the n
    std::string loop;   // the stop's lines of the loop; "" none
  };
  const std::string first = std::to_string(n + 1), second = std::to_string(n + 2);
  const Case cases[] = {
      {"", ""},
      {first + " " + second + " 0\n" + second + " " + first + " 7\n",
       " pedigree loop of 2 animals, each a parent of the next: " + first + " -> " + second + " -> " + first + "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    prepare(3, levels, c.extra + ped);
    genomic::state().reset();
    genomic::state().saveainv = true;
    bigblock::state().reset();
    bigblock::state().keep = true;
    const std::size_t old_bytes = std::size_t{96} << 20;
    void* old = bigblock::take(old_bytes);
    std::memset(old, 0x5a, old_bytes);  // text, slots and parents no run writes
    bigblock::give(old, old_bytes);
    const std::size_t reused = bigblock::state().reused_bytes;
    auto r = run_writer();
    EXPECT_GT(bigblock::state().reused_bytes, reused) << "the kept pages were not taken";
    bigblock::state().reset();
    if (!c.loop.empty()) {
      ASSERT_TRUE(r.stopped);
      // That loop alone, of the file's lines.
      const std::string head = " holds a pedigree loop, an animal that is its own ancestor:\n";
      EXPECT_NE(r.message.find(head + c.loop), std::string::npos) << r.message;
      EXPECT_TRUE(r.message.size() >= c.loop.size() && r.message.ends_with(c.loop)) << r.message;
      continue;
    }
    ASSERT_FALSE(r.stopped) << r.message;
    const sparsem::sparse_hashm& hm = Sardovel::state().ainv[0];
    ASSERT_GE(hm.nel(), 2 * (i64{1} << 17));  // more than one run of slots
    std::string want;
    char line[64];
    for (i64 k = 1; k <= hm.nel(); ++k) {
      const hash::slot& sl = hm.slot(k);
      if (sl.row == 0) continue;
      std::snprintf(line, sizeof line, "%8d%8d%30.18f\n", sl.row, sl.col, sl.value);
      want += line;
    }
    EXPECT_TRUE(read_file("Ainv.txt") == want);
    // The elements are Henderson's of the file's lines, worked here: no slot
    // of the kept pages' old contents is among them.
    std::map<std::pair<int, int>, double> ref;
    for (const std::string& l : lines) {
      int id[3];
      std::istringstream(l) >> id[0] >> id[1] >> id[2];
      const int known = (id[1] != 0) + (id[2] != 0);
      const double d = known == 2 ? 2.0 : known == 1 ? static_cast<double>(4.0f / 3.0f) : 1.0;
      const double w[3] = {1, -0.5, -0.5};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          if (id[i] != 0 && id[j] != 0 && id[i] <= id[j]) ref[{id[i], id[j]}] += d * w[i] * w[j];
    }
    const std::vector<Entry> got = read_numbered("Ainv.txt");
    ASSERT_EQ(got.size(), ref.size());
    for (const Entry& e : got) {
      const auto it = ref.find({e.row, e.col});
      ASSERT_NE(it, ref.end()) << e.row << " " << e.col;
      EXPECT_NEAR(e.value, it->second, 1e-12) << e.row << " " << e.col;
    }
  }
}

TEST(SardovelAinv, HendersonCoefficientsByRandomType) {
  const double f43 = static_cast<double>(4.0f / 3.0f), f1611 = static_cast<double>(16.0f / 11.0f);
  struct Case {
    int type;
    const char* ped;
    std::vector<std::pair<std::pair<int, int>, double>> want;
  };
  const std::vector<Case> cases = {
      {3, "3 0 0\n", {{{3, 3}, 1.0}, {{1, 1}, 0}, {{1, 3}, 0}}},
      {3, "3 1 2\n", {{{3, 3}, 2.0}, {{1, 3}, -1.0}, {{2, 3}, -1.0}, {{1, 1}, 0.5}, {{2, 2}, 0.5}, {{1, 2}, 0.5}}},
      // One parent twice: both orders of the pair land on its diagonal.
      {3, "3 1 1\n", {{{3, 3}, 2.0}, {{1, 3}, -2.0}, {{1, 1}, 2.0}}},
      {6, "3 1 2\n",
       {{{3, 3}, 1.454545497894287}, {{1, 3}, f1611 * -0.5}, {{2, 3}, f1611 * -0.25},
        {{1, 1}, f1611 * -0.5 * -0.5}, {{2, 2}, f1611 * -0.25 * -0.25}, {{1, 2}, f1611 * -0.5 * -0.25}}},
      {6, "3 0 2\n", {{{3, 3}, static_cast<double>(16.0f / 15.0f)}}},
      {5, "3 1 2 1500\n", {{{3, 3}, 1.5}, {{1, 2}, 1.5 * 0.25}}},
      {4, "3 1 2 2\n", {{{3, 3}, f43}, {{1, 3}, f43 * -0.5}}},
      {4, "3 1 2 4\n", {{{3, 3}, 0.0}, {{1, 1}, 0.0}}},
      // Blank lines are skipped; a parent above the animals (a group) is a
      // level like any other.
      {3, "\n3 1 4\n\n", {{{3, 3}, 2.0}, {{4, 4}, 0.5}, {{3, 4}, -1.0}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    prepare(c.type, 4, c.ped);
    genomic::state().reset();
    auto r = run_writer();
    ASSERT_FALSE(r.stopped) << c.ped << r.message;
    for (const auto& [at, v] : c.want) EXPECT_EQ(element(at.first, at.second), v) << c.type << " " << c.ped;
    EXPECT_EQ(sparsem::find_slot(3, 1, Sardovel::state().ainv[0]), 0);  // below the diagonal
  }
}

TEST(SardovelAinv, BadPedigreesStopWithFileAndLine) {
  struct Case {
    int type;
    const char* ped;
    const char* message;
  };
  // The reader's own stops are tested with the pedigree module; here the
  // bound of the effect's own levels and the program's empty-file stop.
  const Case cases[] = {
      {4, "1 0 0 3\n3 1 2 5\n", " parent code 5 outside 1 .. 4 : effect= 1\n in file ped.txt, line 2\n"},
      {3, "3 1 9\n", " 9  > # animals 3  : effect= 1\n in file ped.txt, line 1\n"},
      {3, "\n\n", " Additive pedigree file for effect  1  empty\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    prepare(c.type, 4, c.ped);
    genomic::state().reset();
    auto r = run_writer();
    EXPECT_TRUE(r.stopped) << c.ped;
    EXPECT_EQ(r.message, c.message) << c.ped;
  }
  // A type the writer does not handle is reported and skipped.
  TempDir dir;
  prepare(10, 4, "1 0 0\n");
  genomic::state().reset();
  auto r = run_writer();
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.output, " unimplemented random type 10\n");
}

// ---------------------------------------------------------------- H-inverse

namespace {
// The fixture's genomic state after the setup's inverse steps on its A22
// and the tuned G, with tau and omega other than 1.
std::string run_inverse_steps(double tau, double omega) {
  genomic::state().reset();
  genomic::State& s = genomic::state();
  s.ngen = 4;
  s.genid = Vec<int>{3, 4, 5, 6};
  s.flaggen = Vec<int>(4, 0);
  s.a22 = testsupport::fixture_a22();
  s.opa22i.make = s.opgi.make = s.opgima22i.make = true;
  s.wtau = tau;
  s.womega = omega;
  sparsem::densem g = testsupport::fixture_tuned_g();
  return testsupport::capture_stdout([&] { genomic::derived_matrices(g); });
}
}  // namespace

TEST(SardovelHinv, HinvIsAinvPlusTheWeightedDifferenceOfInverses) {
  TempDir dir;
  const double tau = 1.25, omega = 0.7;
  const std::string out = run_inverse_steps(tau, omega);
  std::size_t p = 0;
  for (const char* t : {" Creating A22-inverse \n", "\n Adjusting A22-inverse : Omega * A22-inverse      0.700\n",
                        "  Final A22 Inv Matrix \n", "\n Creating G-inverse \n",
                        "\n Adjusting G-inverse : Tau * G-inverse      1.250\n", "  Final Genomic Inv Matrix \n",
                        "  Final G Inv - A22 Inv Matrix \n"}) {
    const std::size_t q = out.find(t, p);
    ASSERT_NE(q, std::string::npos) << t << "\n" << out;
    p = q;
  }
  const Mat<double> gi = testsupport::gauss_jordan_inverse(testsupport::fixture_tuned_g().x);
  const Mat<double> ai = testsupport::gauss_jordan_inverse(testsupport::fixture_a22().x);
  Mat<double> gima22i(4, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) {
      gima22i(i, j) = tau * gi(i, j) - omega * ai(i, j);
      EXPECT_NEAR(genomic::state().gima22i.x(i, j), gima22i(i, j), 1e-10) << i << " " << j;
    }

  prepare(3, 6, kPed);
  genomic::State& s = genomic::state();
  s.whichh = 3;
  s.saveainv = s.savehinv = true;
  auto r = run_writer();
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, "  read  6  additive pedigrees\n wGimA22i 1\n");
  const Mat<double> h = henderson_fixture();
  Mat<double> want = h;
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) want(s.genid(i), s.genid(j)) += gima22i(i, j);
  const std::vector<Entry> got = read_numbered("Hinv.txt");
  std::map<std::pair<int, int>, int> seen;
  for (const Entry& e : got) {
    EXPECT_LE(e.row, e.col);
    EXPECT_NEAR(e.value, want(e.row, e.col), 1e-10) << e.row << " " << e.col;
    ++seen[{e.row, e.col}];
  }
  // Every element of the upper triangle that either part fills, once.
  int filled = 0;
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j)
      if (h(i, j) != 0 || (i >= 3 && j >= 3)) ++filled;
  EXPECT_EQ(static_cast<int>(got.size()), filled);
  EXPECT_EQ(static_cast<int>(seen.size()), filled);
  EXPECT_EQ(read_numbered("Ainv.txt").size(), 15u);
}

TEST(SardovelHinv, SeparateWeightsAndOriginalIdentifiers) {
  TempDir dir;
  run_inverse_steps(1.0, 1.0);
  const Mat<double> gi = testsupport::gauss_jordan_inverse(testsupport::fixture_tuned_g().x);
  const Mat<double> ai = testsupport::gauss_jordan_inverse(testsupport::fixture_a22().x);
  // Animal 6 has an unknown parent group numbered 7.
  prepare(3, 7, "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 1 7\n");
  genomic::State& s = genomic::state();
  s.whichh = 3;
  s.sameweights = false;
  s.wgi = 2.0;
  s.wa22i = -0.5;
  s.savehinvorig = s.saveainvorig = true;
  s.origid = Vec<std::string>{"BULL1   ", "COW2", "A3", "A4", "A5", "HEIF6  "};
  auto r = run_writer();
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, "  read  6  additive pedigrees\n wGi,wA22i 2 -0.5\n");
  const std::map<std::string, int> number = {{"BULL1", 1}, {"COW2", 2}, {"A3", 3}, {"A4", 4},
                                             {"A5", 5},    {"HEIF6", 6}, {"", 7}};
  for (const char* file : {"AinvOrig.txt", "HinvOrig.txt"}) {
    const bool hinv = std::string(file) == "HinvOrig.txt";
    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
      // "<id> <id> " and the value in 30 columns.
      ASSERT_GT(l.size(), 30u);
      const std::string ids = l.substr(0, l.size() - 30);
      const std::size_t blank = ids.find(' ');
      ASSERT_EQ(ids.back(), ' ') << l;
      const int i = number.at(ids.substr(0, blank)), j = number.at(ids.substr(blank + 1, ids.size() - blank - 2));
      double want = sparsem::get_sparse_hashm(i, j, Sardovel::state().ainv[0]);
      if (!hinv) {
        // The A-inverse file was written before the block was added.
        double block = 0;
        if (i >= 3 && i <= 6 && j >= 3 && j <= 6) block = 2.0 * gi(i - 2, j - 2) - 0.5 * ai(i - 2, j - 2);
        want -= block;
      }
      EXPECT_NEAR(std::stod(l.substr(l.size() - 30)), want, 1e-12) << file << ": " << l;
    }
  }
  // The group's diagonal: 0.5 from the line of animal 6 (one known parent
  // and a group count as both known: d = 2).
  EXPECT_EQ(element(7, 7), 0.5);
}

// ---------------------------------------------------------------- values past their fields

namespace {

// The writer run as the program's main runs it (a stop takes the error
// path, which discards every file not yet complete); returns the exit
// status, and the output in out.
int run_writer_as_program(std::string& out) {
  int status = -1;
  out = testsupport::capture_stdout([&] { status = program::run([] { Sardovel::createhinv(); }); });
  return status;
}

// The names in the working folder, sorted.
std::vector<std::string> folder_names() {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(".")) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The value in the shortest form that reads back to it, as a stop shows it.
std::string shortest(double v) {
  char b[64];
  return std::string(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// The genomic state whose block puts v at the H-inverse's element of
// animals a < b (through the weighted GimA22i of the two, 0 elsewhere).
void genomic_block(int a, int b, double v) {
  genomic::State& s = genomic::state();
  s.reset();
  s.ngen = 2;
  s.genid = Vec<int>{a, b};
  s.whichh = 3;
  sparsem::zero_densem(s.gima22i, 2);
  s.gima22i.x(1, 2) = s.gima22i.x(2, 1) = v;
}

}  // namespace

// A value of the H-inverse past its 30 columns with 18 decimals stops the
// run naming the row, the column and the value; the file of that name is
// left as it was and no temporary stays. Animals 3 and 6 of the fixture
// share no element of the A-inverse, so the H-inverse's (3, 6) is v. After
// the column number a value may take 29 columns; after the blank that
// follows an original identifier, all 30.
TEST(SardovelHinv, ValuesPastTheirFieldStopTheRun) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    bool by_id;
    double v;
    const char* why;  // null: the value fits
  } cases[] = {
      {false, 9999999999.5, nullptr},
      {false, -999999999.25, nullptr},
      {false, -9999999999.5,
       "which would fill its field of 30 columns with 18 decimals right after the field before it"},
      {false, -2.9e12, "which is too wide for its field of 30 columns with 18 decimals"},
      {false, nan, "which is not a finite number"},
      {false, inf, "which is not a finite number"},
      {true, -9999999999.5, nullptr},
      {true, 99999999999.5, nullptr},
      {true, -99999999999.5, "which is too wide for its field of 30 columns with 18 decimals"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = c.by_id ? "HinvOrig.txt" : "Hinv.txt";
    const std::string what = file + " " + std::to_string(c.v);
    prepare(3, 6, kPed);
    genomic_block(3, 6, c.v);
    genomic::State& s = genomic::state();
    (c.by_id ? s.savehinvorig : s.savehinv) = true;
    s.origid = Vec<std::string>{"A1", "A2", "A3", "A4", "A5", "A6"};
    write_file(file, "earlier\n");
    std::string out;
    const int status = run_writer_as_program(out);
    EXPECT_EQ(folder_names(), (std::vector<std::string>{file, "ped.txt"})) << what;
    if (!c.why) {
      ASSERT_EQ(status, 0) << what << "\n" << out;
      char line[96];
      if (c.by_id)
        std::snprintf(line, sizeof line, "A3 A6 %30.18f\n", c.v);
      else
        std::snprintf(line, sizeof line, "%8d%8d%30.18f\n", 3, 6, c.v);
      EXPECT_NE(read_file(file).find(line), std::string::npos) << what << "\n" << read_file(file);
      continue;
    }
    EXPECT_EQ(status, 1) << what;
    EXPECT_NE(out.find(" Cannot write file \"" + file + "\": row 3, column 6 holds " + shortest(c.v) + ", " + c.why),
              std::string::npos)
        << what << "\n" << out;
    EXPECT_EQ(read_file(file), "earlier\n") << what;
  }
  genomic::state().reset();
}

// Animal numbers of ten million and more take all 8 columns of their
// fields; the column number is then kept apart from the row number by one
// more blank rather than run into it. A pedigree of three lines among
// 12,345,679 levels: the A-inverse by Henderson's rules, worked by hand.
TEST(SardovelHinv, AnimalNumbersPastTheirFieldsWidenThem) {
  TempDir dir;
  prepare(3, 12345679, "9999999 0 0\n12345678 0 0\n12345679 9999999 12345678\n");
  genomic::state().reset();
  genomic::state().saveainv = true;
  const auto r = run_writer();
  ASSERT_FALSE(r.stopped) << r.message;
  std::vector<std::string> lines = testsupport::lines_of(read_file("Ainv.txt"));
  std::sort(lines.begin(), lines.end());
  // Founders 1 + 0.5, the calf 2, its parents' pair 0.5, parent-calf -1.
  std::vector<std::string> want = {
      " 9999999 9999999          1.500000000000000000",
      " 9999999 12345678          0.500000000000000000",
      " 9999999 12345679         -1.000000000000000000",
      "12345678 12345678          1.500000000000000000",
      "12345678 12345679         -1.000000000000000000",
      "12345679 12345679          2.000000000000000000",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// A table of several rounds of slots, formatted on two threads while the
// round before is written, and the GimA22i file written behind meanwhile:
// a value past its field in a run of the first round (formatted on a
// thread of the team) or in the second (formatted beside the writing of
// the first) stops the run; neither file takes its name, the earlier ones
// stay, and no temporary is left.
TEST(SardovelHinv, ValuePastItsFieldInAnyRoundStopsEveryFile) {
  TempDir dir;
  const int n = 100000;
  const std::string ped = random_pedigree(n);
  // The A-inverse alone, for the places of its slots.
  prepare(3, n, ped);
  genomic::state().reset();
  auto first = run_writer();
  ASSERT_FALSE(first.stopped) << first.message;
  const sparsem::sparse_hashm& a = Sardovel::state().ainv[0];
  constexpr std::size_t run = std::size_t{1} << 17, round = 2 * run;  // two threads
  ASSERT_GE(static_cast<std::size_t>(a.nel()), 2 * round) << "fewer than two rounds of slots";
  // An element off the diagonal in the second run of the first round, and
  // one in the second round (0-based slots).
  struct Element {
    int row, col;
    double value;  // of the A-inverse
  };
  std::vector<Element> elements;
  for (std::size_t from : {run, round}) {
    std::size_t k = from;
    auto slot = [&a, &k] { return a.slot(static_cast<i64>(k) + 1); };
    while (slot().row == 0 || slot().row == slot().col) ++k;
    ASSERT_LT(k, from + run);
    elements.push_back({slot().row, slot().col, slot().value});
  }
  for (const auto& [row, col, ainv] : elements) {
    const std::string what = std::to_string(row) + " " + std::to_string(col);
    write_file("Hinv.txt", "earlier H\n");
    write_file("GimA22i", "earlier GimA22i\n");
    prepare(3, n, ped);
    machine::state().threads = 2;
    genomic_block(row, col, -2.9e12);
    genomic::State& s = genomic::state();
    s.savehinv = true;
    testsupport::capture_stdout(
        [&] { genomic::save_matrix(s.gima22i, " Saving GimA22i in file: ", "GimA22i", true, false, true); });
    ASSERT_EQ(s.saves_behind.size(), 1u);
    std::string out;
    const int status = run_writer_as_program(out);
    machine::state().threads = 0;
    EXPECT_EQ(status, 1) << what;
    EXPECT_NE(out.find(" Cannot write file \"Hinv.txt\": row " + std::to_string(row) + ", column " +
                       std::to_string(col) + " holds " + shortest(ainv + -2.9e12) + ", which is too wide"),
              std::string::npos)
        << what << "\n" << out;
    EXPECT_EQ(read_file("Hinv.txt"), "earlier H\n") << what;
    EXPECT_EQ(read_file("GimA22i"), "earlier GimA22i\n") << what;
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"GimA22i", "Hinv.txt", "ped.txt"})) << what;
    genomic::state().reset();
  }
}

// ---------------------------------------------------------------- the program

TEST(SardovelProgram, RunWritesAinvAndHinv) {
  TempDir dir;
  // The fixture's genotypes are arbitrary, so G and A22 disagree: the
  // low-correlation stop is switched off for this run of the writer.
  ProgramRun r = run_program("OPTION saveAinv\nOPTION saveHinv\nOPTION thrStopCorAG -1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string done = "* Setup Genomic Done !!! *\n*------------------------*\n\n";
  const std::size_t at = r.out.find(done);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + done.size()), "  read  6  additive pedigrees\n wGimA22i 1\n");
  const std::vector<Entry> a = read_numbered("Ainv.txt"), h = read_numbered("Hinv.txt");
  ASSERT_EQ(a.size(), 15u);
  const Mat<double> hf = henderson_fixture();
  std::map<std::pair<int, int>, double> av;
  for (const Entry& e : a) {
    EXPECT_NEAR(e.value, hf(e.row, e.col), 5e-16);
    av[{e.row, e.col}] = e.value;
  }
  // Outside the genotyped animals 3 to 6 the H-inverse is the A-inverse.
  for (const Entry& e : h) {
    if (e.row < 3 || e.col < 3) {
      EXPECT_EQ(e.value, av.at({e.row, e.col})) << e.row << " " << e.col;
    }
  }
}

// The whole program with the inverse of G read from a file (binary, the
// default) whose element of animals 3 and 6 is -2.9e12: GimA22i, written
// behind while the H-inverse is formatted, and "Hinv.txt" both keep their
// earlier contents, no temporary is left, and the message names the
// H-inverse's element.
TEST(SardovelProgram, InverseElementPastItsFieldLeavesEveryFileAsItWas) {
  TempDir dir;
  genomic::state().reset();
  sparsem::densem gi;
  sparsem::zero_densem(gi, 4);
  for (int i = 1; i <= 4; ++i) gi.x(i, i) = 1;
  gi.x(1, 4) = gi.x(4, 1) = -2.9e12;
  genomic::printgma22_densem_new(gi, "Gi.in", "internal", true);
  write_file("GimA22i", "earlier GimA22i\n");
  write_file("Hinv.txt", "earlier H\n");
  ProgramRun r = run_program("OPTION ReadGInverse Gi.in\nOPTION saveHinv\nOPTION thrStopCorAG -1\n");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string head = " Cannot write file \"Hinv.txt\": row 3, column 6 holds ";
  const std::size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  // -2.9e12 and the small elements of the A-inverse and the A22-inverse.
  EXPECT_NEAR(std::stod(r.out.substr(at + head.size())), -2.9e12, 10.0) << r.out;
  EXPECT_NE(r.out.find("which is too wide for its field of 30 columns with 18 decimals; the file is left as it was"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file("GimA22i"), "earlier GimA22i\n");
  EXPECT_EQ(read_file("Hinv.txt"), "earlier H\n");
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
}

// Every file of a run takes its name at its end, all together: a run whose
// last file ("Hinv.txt") cannot be written leaves every file of the earlier
// run as it was (the A22-inverse and A-inverse files written before it too)
// and no temporary. The names are those a complete run of
// the same options writes.
TEST(SardovelProgram, StoppedAtItsLastFileLeavesEveryEarlierFile) {
  TempDir dir;
  const std::string options =
      "OPTION ReadGInverse Gi.in\nOPTION saveA22Inverse\nOPTION saveAinv\nOPTION saveHinv\n"
      "OPTION thrStopCorAG -1\n";
  auto write_gi = [](double far) {
    genomic::state().reset();
    sparsem::densem gi;
    sparsem::zero_densem(gi, 4);
    for (int i = 1; i <= 4; ++i) gi.x(i, i) = 1;
    gi.x(1, 4) = gi.x(4, 1) = far;
    genomic::printgma22_densem_new(gi, "Gi.in", "internal", true);
  };
  const std::set<std::string> inputs = {"Gi.in", "ped.txt", "geno.txt", "geno.txt_XrefID", "par.txt", "answer",
                                        "out"};
  write_gi(0.25);
  ProgramRun complete = run_program(options);
  ASSERT_EQ(complete.status, 0) << complete.out;
  std::vector<std::string> results;
  for (const std::string& f : folder_names())
    if (!inputs.count(f)) results.push_back(f);
  for (const char* f : {"A22i", "Ainv.txt", "Hinv.txt"})
    EXPECT_NE(std::find(results.begin(), results.end(), f), results.end()) << f;
  for (const std::string& f : results) write_file(f, "earlier " + f + "\n");
  write_gi(-2.9e12);
  ProgramRun stopped = run_program(options);
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_NE(stopped.out.find(" Cannot write file \"Hinv.txt\""), std::string::npos) << stopped.out;
  std::vector<std::string> left;
  for (const std::string& f : folder_names())
    if (!inputs.count(f)) left.push_back(f);
  EXPECT_EQ(left, results);
  for (const std::string& f : results) EXPECT_EQ(read_file(f), "earlier " + f + "\n") << f;
}

// A later effect's empty pedigree file stops the run, and keeps the files
// made before it: "Ainv.txt" holds the first effect's A-inverse (Henderson's
// rules on the fixture), "Hinv.txt" and GimA22i are byte for byte those of
// a complete run of the first effect alone, and no temporary is left.
TEST(SardovelProgram, LaterEffectsEmptyPedigreeKeepsTheFilesMadeBeforeIt) {
  TempDir dir;
  ProgramRun alone = run_program("OPTION saveAinv\nOPTION saveHinv\nOPTION thrStopCorAG -1\n");
  ASSERT_EQ(alone.status, 0) << alone.out;
  const std::string hinv = read_file("Hinv.txt"), gima22i = read_file("GimA22i");
  write_file("ped.txt", kPed);
  write_file("empty.txt", "");
  write_file("geno.txt_XrefID", "3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
  write_file("geno.txt", "ANIM3   22101\nANIM4   00012\nANIM5   01210\nANIM6   10101\n");
  for (const char* f : {"Ainv.txt", "Hinv.txt", "GimA22i"}) write_file(f, "earlier\n");
  write_file("par.txt",
             "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n3\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
             "EFFECTS:\n2 4 cross\n3 6 cross\n4 6 cross\nRANDOM_RESIDUAL VALUES\n1.0\n"
             "RANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n0.5\n"
             "RANDOM_GROUP\n3\nRANDOM_TYPE\nadd_animal\nFILE\nempty.txt\n(CO)VARIANCES\n0.5\n"
             "OPTION SNP_file geno.txt\nOPTION saveAinv\nOPTION saveHinv\n"
             "OPTION thrStopCorAG -1\n");
  write_file("answer", "par.txt\n");
  const int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > out 2>&1");
  const std::string out = read_file("out");
  ASSERT_TRUE(WIFEXITED(rc)) << out;
  EXPECT_EQ(WEXITSTATUS(rc), 1) << out;
  EXPECT_NE(out.find(" Additive pedigree file for effect  3  empty"), std::string::npos) << out;
  const std::vector<Entry> a = read_numbered("Ainv.txt");
  EXPECT_EQ(a.size(), 15u);
  const Mat<double> hf = henderson_fixture();
  for (const Entry& e : a) EXPECT_NEAR(e.value, hf(e.row, e.col), 5e-16) << e.row << " " << e.col;
  EXPECT_TRUE(read_file("Hinv.txt") == hinv);
  EXPECT_TRUE(read_file("GimA22i") == gima22i);
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
}

// The example (examples/Sardovel): the whole genomic setup and the H-inverse file.
TEST(SardovelProgram, ReadmeExampleWritesHinv) {
  TempDir dir;
  const std::string src = SDIST_SOURCE_DIR "/examples/Sardovel";
  for (const auto& f : std::filesystem::directory_iterator(src))
    std::filesystem::copy_file(f.path(), f.path().filename());
  const int rc = std::system("BUILD=" SDIST_BINARY_DIR " bash ./run.sh > run.out 2>&1");
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file("run.out");
  const std::string log = read_file("sardovel.log");
  EXPECT_NE(log.find("* Setup Genomic Done !!! *"), std::string::npos);
  EXPECT_FALSE(read_numbered("Hinv.txt").empty());
}

// A pedigree loop put by hand into the renumbered pedigree that Quenrik
// wrote for the pipeline example (Quenrik itself refuses one). Sardovel
// orders the genotyped animals' ancestors parents first before it builds
// any inverse, and stops there with the line of the first animal left
// without a number, the line that tells whether it is in a loop or below
// one, and the loops by original identifier and number, exactly their
// animals, each a parent of the next, from the smallest number on. The
// samplers read the pedigree for the A-inverse by Henderson's rules before
// their genomic setup, and stop there, with the genotypes and without them
// (quenr.par without its SNP_file line), naming the file and the same loop
// lines; so does Sardovel where it builds the H-inverse (saveHinv) when
// the loop lies outside the ancestors of the genotyped animals (five kept:
// BULL_A, BULL_B, COW_G, COW_H and CALF_N, whose other ancestors are COW_D
// and COW_E). Two animals: CALF_M made BULL_F's sire (CALF_M is BULL_F's
// son); three: CALF_J made COW_C's sire (COW_C -> BULL_F -> CALF_J); and
// CALF_K made BULL_A's sire closes two loops, as BULL_A is the sire of both
// of CALF_K's parents. Each has descendants outside the loop. The pedigree
// as Quenrik wrote it goes through the sampler without genotypes.
TEST(SardovelProgram, PedigreeLoopNamedByTheAnimalsOfTheLoop) {
  struct Case {
    std::string what, animal, new_sire;
    std::vector<std::vector<std::string>> loops;  // each a parent of the next
    bool outside;  // outside the ancestors of the five genotyped animals
  };
  const std::vector<Case> cases = {
      {"two animals", "BULL_F", "CALF_M", {{"BULL_F", "CALF_M"}}, true},
      {"three animals", "COW_C", "CALF_J", {{"COW_C", "BULL_F", "CALF_J"}}, true},
      {"two loops", "BULL_A", "CALF_K", {{"BULL_A", "BULL_F", "CALF_K"}, {"BULL_A", "COW_G", "CALF_K"}}, false},
  };
  struct Run {
    const char* program;
    const char* par;
    bool genomic_stop;  // the ancestors' ordering meets the loop
    bool five;          // runs only for a loop outside the five animals' ancestors
  };
  const Run runs[] = {
      {"Sardovel", "quenr.par", true, false},   {"Morlaine", "quenr.par", false, false},
      {"Morlaineb", "quenr.par", false, false}, {"Morlaine", "nosnp.par", false, false},
      {"Morlaineb", "nosnp.par", false, false}, {"Sardovel", "five.par", false, true},
  };
  TempDir dir;
  for (const char* f : {"data.txt", "pedigree.txt", "genotypes.txt", "params.txt"})
    std::filesystem::copy_file(SDIST_SOURCE_DIR "/examples/pipeline/" + std::string(f), f);
  write_file("answer.txt", "params.txt\n");
  int rc = std::system(SDIST_BINARY_DIR "/Quenrik/Quenrik < answer.txt > quenrik.out 2>&1");
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file("quenrik.out");
  const std::vector<std::string> written = lines_of(read_file("quenradd02.ped"));
  auto words = [](const std::string& l) {
    std::istringstream in(l);
    return std::vector<std::string>{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  };
  std::map<std::string, int> number;
  for (const std::string& l : written) {
    const std::vector<std::string> w = words(l);
    ASSERT_EQ(w.size(), 10u) << l;
    number[w[9]] = std::stoi(w[0]);
  }
  // quenr.par without genotypes, and with the genotype lines (and their
  // cross-reference lines) of the five animals only.
  const std::string par = read_file("quenr.par");
  const std::string snp = "OPTION SNP_file genotypes.txt\n";
  const std::size_t at_snp = par.find(snp);
  ASSERT_NE(at_snp, std::string::npos) << par;
  write_file("nosnp.par", std::string(par).erase(at_snp, snp.size()));
  write_file("five.par", std::string(par).replace(at_snp, snp.size(), "OPTION SNP_file five.txt\n"));
  const std::set<std::string> five = {"BULL_A", "BULL_B", "COW_G", "COW_H", "CALF_N"};
  const std::vector<std::string> geno = lines_of(read_file("genotypes.txt")),
                                 xref = lines_of(read_file("genotypes.txt_XrefID"));
  ASSERT_EQ(geno.size(), xref.size());
  std::string geno5, xref5;
  for (std::size_t k = 0; k < xref.size(); ++k)
    if (five.count(words(xref[k]).at(1))) {
      geno5 += geno[k] + "\n";
      xref5 += xref[k] + "\n";
    }
  write_file("five.txt", geno5);
  write_file("five.txt_XrefID", xref5);
  auto run = [&](const char* program, const char* par_file, std::string& out) {
    write_file("answers.txt", std::string(par_file) + "\n20 5\n1\n");
    const std::string cmd = std::string(SDIST_BINARY_DIR "/") + program + "/" + program +
                            " < answers.txt > run.out 2>&1";
    const int status = std::system(cmd.c_str());
    out = read_file("run.out");
    return status;
  };
  std::string out;
  rc = run("Morlaine", "nosnp.par", out);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ped;
    for (const std::string& l : written) {
      std::vector<std::string> w = words(l);
      if (w[9] == c.animal) w[1] = std::to_string(number.at(c.new_sire));
      for (const std::string& x : w) ped += " " + x;
      ped += "\n";
    }
    write_file("quenradd02.ped", ped);
    std::multiset<std::string> want;
    for (std::vector<std::string> loop : c.loops) {
      auto earlier = [&](const std::string& a, const std::string& b) { return number.at(a) < number.at(b); };
      std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end(), earlier), loop.end());
      std::string l = " pedigree loop of " + std::to_string(loop.size()) + " animals, each a parent of the next: ";
      for (const std::string& id : loop) l += id + " (" + std::to_string(number.at(id)) + ") -> ";
      want.insert(l + loop[0] + " (" + std::to_string(number.at(loop[0])) + ")");
    }
    for (const Run& r : runs) {
      if (r.five && !c.outside) continue;
      SCOPED_TRACE(std::string(r.program) + " on " + r.par);
      rc = run(r.program, r.par, out);
      ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << out;
      std::vector<std::string> rest;
      if (r.genomic_stop) {
        const std::string part = " Animal not renumber, possible loop,Check pedigree!!\n";
        const std::size_t at = out.find(part);
        ASSERT_NE(at, std::string::npos) << out;
        rest = lines_of(out.substr(at + part.size()));
        ASSERT_FALSE(rest.empty()) << out;
        EXPECT_EQ(rest[0].find(" Animal "), 0u) << out;
        EXPECT_NE(rest[0].find(" of pedigree file \"quenradd02.ped\" "), std::string::npos) << out;
        EXPECT_NE(rest[0].find(" pedigree loop, an animal that is its own ancestor (original identifier and number):"),
                  std::string::npos)
            << out;
      } else {
        const std::string part =
            " Pedigree file \"quenradd02.ped\" of effect 2 holds a pedigree loop, an animal that is its own "
            "ancestor (original identifier and number):\n";
        const std::size_t at = out.find(part);
        ASSERT_NE(at, std::string::npos) << out;
        rest = lines_of(out.substr(at));
      }
      ASSERT_EQ(rest.size(), 1 + want.size()) << out;
      EXPECT_EQ(std::multiset<std::string>(rest.begin() + 1, rest.end()), want) << out;
    }
  }
}

// ---------------------------------------------------------------- G through the whole setup

namespace {

// Four genotyped animals (3, 4, 5 and 6 of the six-animal pedigree) with
// genotypes that follow the pedigree: 3 and 4 are full sibs, 5 is their
// offspring (no parent-progeny opposition), 6 a half sib by sire 1 only.
// G and A22 agree well on this table, so the run passes the correlation
// gate with its default threshold.
const int kGeno[4][8] = {{2, 0, 2, 0, 1, 2, 0, 1},
                         {2, 0, 1, 1, 1, 2, 0, 2},
                         {2, 0, 2, 0, 1, 2, 0, 2},
                         {0, 2, 0, 2, 1, 1, 1, 0}};
const char* kIds[4] = {"ANIM3", "ANIM4", "ANIM5", "ANIM6"};

// G by the textbook formula: Z = M - 2p with p the allele frequencies of
// the four animals, G = Z Z' / (2 sum p (1 - p)).
Mat<double> textbook_g() {
  double p[8], sum2pq = 0;
  for (int j = 0; j < 8; ++j) {
    p[j] = (kGeno[0][j] + kGeno[1][j] + kGeno[2][j] + kGeno[3][j]) / 8.0;
    sum2pq += 2 * p[j] * (1 - p[j]);
  }
  Mat<double> g(4, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      double s = 0;
      for (int j = 0; j < 8; ++j) s += (kGeno[r - 1][j] - 2 * p[j]) * (kGeno[c - 1][j] - 2 * p[j]);
      g(r, c) = s / sum2pq;
    }
  return g;
}

// A22 of animals 3..6 by the tabular method.
Mat<double> tabular_a22() {
  const std::vector<double> a =
      testsupport::tabular_matrix({{-1, -1}, {-1, -1}, {0, 1}, {0, 1}, {2, 3}, {0, -1}});
  Mat<double> m(4, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) m(r, c) = a[static_cast<std::size_t>((r + 1) * 6 + (c + 1))];
  return m;
}

// Runs the program on the table with original identifiers in the tenth
// column of the pedigree; PATH is the one given (empty: the caller's).
ProgramRun run_genotyped(const std::string& options, const std::string& path = "") {
  write_file("ped.txt", testsupport::kSixAnimalPedigree);
  std::string geno, xref;
  for (int r = 0; r < 4; ++r) {
    geno += std::string(kIds[r]) + "   ";
    for (int j = 0; j < 8; ++j) geno += static_cast<char>('0' + kGeno[r][j]);
    geno += "\n";
    xref += std::to_string(r + 3) + " " + kIds[r] + "\n";
  }
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", xref);
  return testsupport::run_sardovel(SDIST_BINARY_DIR "/Sardovel/Sardovel", options, "out", path);
}

void expect_matrix_near(const Mat<double>& got, const Mat<double>& want, const std::string& what) {
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) EXPECT_NEAR(got(r, c), want(r, c), 1e-11) << what << " (" << r << "," << c << ")";
}

}  // namespace

// Every adjustment of the driver after G is built: the blend with A22, gamma
// on the diagonal, delta everywhere, the large-diagonal removal, the tuning
// to A22 (method 2), the intermediate files, the final G and "DiagGOrig.txt".
TEST(SardovelGenomicSetup, AdjustmentsOfGAgainstTextbookGAndTabularA22) {
  TempDir dir;
  const Mat<double> g0 = textbook_g(), a22 = tabular_a22();
  // Option values arrive in single precision: gamma and delta are 0.1 and
  // 0.02 as floats, widened.
  const double wgamma = 0.1f, wdelta = 0.02f;
  Mat<double> blend(4, 4), gamma(4, 4), delta(4, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      blend(r, c) = 0.95 * g0(r, c) + 0.05 * a22(r, c);
      gamma(r, c) = blend(r, c) + (r == c ? wgamma : 0.0);
      delta(r, c) = gamma(r, c) + wdelta;
    }
  // The threshold lies between the largest diagonal and the next one, so
  // exactly the animal with the largest diagonal is removed.
  int top = 1;
  for (int i = 2; i <= 4; ++i)
    if (delta(i, i) > delta(top, top)) top = i;
  double second = -1e300;
  for (int i = 1; i <= 4; ++i)
    if (i != top) second = std::max(second, delta(i, i));
  ASSERT_GT(delta(top, top) - second, 0.02);
  const double thr = std::round((delta(top, top) + second) / 2 * 100) / 100;
  // Tuning, method 2: a + b G with the mean diagonal and mean off-diagonal
  // of A22.
  auto means = [](const Mat<double>& m, double& d, double& o) {
    double sd = 0, sa = 0;
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c) {
        if (r == c) sd += m(r, c);
        else sa += m(r, c);
      }
    d = sd / 4;
    o = sa / 12;
  };
  double dg, og, da, oa;
  means(delta, dg, og);
  means(a22, da, oa);
  const double b = (da - oa) / (dg - og), a = da - dg * b;
  Mat<double> tuned(4, 4), final_g(4, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      tuned(r, c) = a + b * delta(r, c);
      final_g(r, c) = (r == top || c == top) ? (r == c ? 1.0 : 0.0) : tuned(r, c);
    }

  char thr_text[32];
  std::snprintf(thr_text, sizeof thr_text, "%.2f", thr);
  ProgramRun r = run_genotyped("OPTION SaveG all\nOPTION saveAscii\nOPTION saveDiagGOrig\nOPTION GammaDelta 0.1 0.02\n"
                               "OPTION threshold_diagonal_g " +
                               std::string(thr_text) + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_matrix_near(testsupport::read_text_matrix("Gini", 4), g0, "Gini");
  expect_matrix_near(testsupport::read_text_matrix("G_Alpha_Beta", 4), blend, "G_Alpha_Beta");
  expect_matrix_near(testsupport::read_text_matrix("G_gamma", 4), gamma, "G_gamma");
  expect_matrix_near(testsupport::read_text_matrix("G_delta", 4), delta, "G_delta");
  expect_matrix_near(testsupport::read_text_matrix("G_sugest", 4), tuned, "G_sugest");
  expect_matrix_near(testsupport::read_text_matrix("G", 4), final_g, "G");
  // The tuned G keeps the promise of the method.
  means(testsupport::read_text_matrix("G_sugest", 4), dg, og);
  EXPECT_NEAR(dg, da, 1e-11);
  EXPECT_NEAR(og, oa, 1e-11);

  EXPECT_NE(r.out.find(" Blend G as alpha*G + beta*A22: (alpha,beta)     0.950     0.050\n"), std::string::npos);
  EXPECT_NE(r.out.find("Adjust G as G + I gamma      0.100\n"), std::string::npos);
  EXPECT_NE(r.out.find("Adjust G as G + delta      0.020\n"), std::string::npos);
  for (int i = 1; i <= 4; ++i) {
    char l[80];
    std::snprintf(l, sizeof l, " ** Diagonal of genotype %d %5.2f Removed\n", i, delta(i, i));
    EXPECT_EQ(r.out.find(l) != std::string::npos, i == top) << l;
  }
  EXPECT_NE(r.out.find(" Check for diagonal of genomic relationship matrix, genotypes removed: 1\n"),
            std::string::npos);

  std::string diag;
  for (int i = 1; i <= 4; ++i) {
    char l[80];
    std::snprintf(l, sizeof l, "%s %8.3f\n", kIds[i - 1], final_g(i, i));
    diag += l;
  }
  EXPECT_EQ(read_file("DiagGOrig.txt"), diag);
}

// "RegGonA": G regressed on A22 over all sixteen elements by least
// squares, G := (G - b0) / b1, before the blend; "Gadj" holds it.
TEST(SardovelGenomicSetup, RegressionOnA22BeforeTheBlend) {
  TempDir dir;
  const Mat<double> g0 = textbook_g(), a22 = tabular_a22();
  double mg = 0, ma = 0;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      mg += g0(r, c) / 16;
      ma += a22(r, c) / 16;
    }
  double sga = 0, saa = 0;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      sga += (g0(r, c) - mg) * (a22(r, c) - ma);
      saa += (a22(r, c) - ma) * (a22(r, c) - ma);
    }
  const double b1 = sga / saa, b0 = mg - b1 * ma;
  Mat<double> adj(4, 4), blend(4, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      adj(r, c) = (g0(r, c) - b0) / b1;
      blend(r, c) = 0.95 * adj(r, c) + 0.05 * a22(r, c);
    }
  ProgramRun r = run_genotyped("OPTION SaveG all\nOPTION saveAscii\nOPTION RegGonA\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n Adjusting G on A\n"), std::string::npos);
  expect_matrix_near(testsupport::read_text_matrix("Gini", 4), g0, "Gini");
  expect_matrix_near(testsupport::read_text_matrix("Gadj", 4), adj, "Gadj");
  expect_matrix_near(testsupport::read_text_matrix("G_Alpha_Beta", 4), blend, "G_Alpha_Beta");
}

// Without "SaveG all" no intermediate G is written; the final G is.
TEST(SardovelGenomicSetup, IntermediateFilesOnlyWithSaveAll) {
  TempDir dir;
  ProgramRun r = run_genotyped("OPTION SaveG\nOPTION saveAscii\n");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* f : {"Gini", "G_Alpha_Beta", "G_gamma", "G_delta", "G_sugest", "DiagGOrig.txt"})
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(std::filesystem::exists("G"));
}

// "OPTION graphics 30": the histogram of the diagonal goes to "histout",
// the script to "f1", and the plotting program is started with "f1" and
// nothing on its standard input; without any plotting program the run
// still ends well.
TEST(SardovelGenomicSetup, GraphicsStartsThePlottingProgram) {
  TempDir dir;
  std::filesystem::create_directory("bin");
  write_file("bin/gnuplot", "#!/bin/sh\n/bin/cat > stdin_seen\necho \"$@\" > args.tmp\n/bin/mv args.tmp args\n");
  std::filesystem::permissions("bin/gnuplot", std::filesystem::perms::owner_all);
  const std::string path = dir.path() + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ProgramRun r = run_genotyped("OPTION graphics 30\n", path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file("f1"),
            "set title 'Diagonal of G - Histogram '\n set nokey\n          plot 'histout' using 2:3 w boxes\n"
            "pause 30\n exit\n");
  // The diagonal of the blended G, in 20 classes from its minimum.
  const Mat<double> g0 = textbook_g(), a22 = tabular_a22();
  double lo = 1e300, hi = -1e300;
  std::vector<double> d;
  for (int i = 1; i <= 4; ++i) {
    d.push_back(0.95 * g0(i, i) + 0.05 * a22(i, i));
    lo = std::min(lo, d.back());
    hi = std::max(hi, d.back());
  }
  const double width = (hi - lo) / 20;
  int count[22] = {};
  for (double v : d) ++count[std::min(20, 1 + static_cast<int>((v - lo) / width))];
  const std::vector<std::string> rows = lines_of(read_file("histout"));
  ASSERT_EQ(rows.size(), 21u);
  for (int k = 1; k <= 21; ++k) {
    const std::string& l = rows[static_cast<std::size_t>(k - 1)];
    ASSERT_EQ(l.size(), 28u) << l;
    EXPECT_EQ(std::stoi(l.substr(0, 8)), k) << l;
    EXPECT_NEAR(std::stod(l.substr(8, 12)), lo + (k - 1) * width, 5e-4 * std::max(1.0, lo + (k - 1) * width)) << l;
    EXPECT_EQ(std::stoi(l.substr(20)), count[k]) << l;
    EXPECT_NE(r.out.find(l + "\n"), std::string::npos) << "row on standard output too: " << l;
  }
  for (int k = 0; k < 500 && !std::filesystem::exists("args"); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists("args"));
  EXPECT_EQ(read_file("args"), "f1\n");
  EXPECT_EQ(read_file("stdin_seen"), "");

  std::filesystem::create_directory("empty");
  std::filesystem::remove("f1");
  ProgramRun none = run_genotyped("OPTION graphics 30\n", dir.path() + "/empty");
  EXPECT_EQ(none.status, 0) << none.out;
  EXPECT_NE(none.out.find(" Warning: gnuplot could not be started"), std::string::npos) << none.out;
  EXPECT_TRUE(std::filesystem::exists("f1"));
}

// "freqdata.count" takes its name as soon as it is written, also though the
// run's other files wait for its end: named as the frequency file, it is
// read back in the same run, so G is centred by this run's frequencies (the
// G of the same frequencies read from a copy), not by those of an earlier
// "freqdata.count" in the folder.
TEST(SardovelGenomicSetup, FrequencyFileOfThisRunIsReadBack) {
  TempDir dir;
  const std::string base = "OPTION saveAscii\nOPTION SaveG\nOPTION thrStopCorAG -1\nOPTION whichfreq 0\n";
  ProgramRun first = run_genotyped("OPTION saveAscii\nOPTION thrStopCorAG -1\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string current = read_file("freqdata.count");
  write_file("f.txt", current);
  ProgramRun copy = run_genotyped(base + "OPTION FreqFile f.txt\n");
  ASSERT_EQ(copy.status, 0) << copy.out;
  const std::string g = read_file("G");
  std::filesystem::remove("G");
  std::string earlier;
  for (int j = 1; j <= 8; ++j) earlier += std::to_string(j) + " 0.5\n";
  ASSERT_NE(earlier, current);
  write_file("freqdata.count", earlier);
  ProgramRun own = run_genotyped(base + "OPTION FreqFile freqdata.count\n");
  ASSERT_EQ(own.status, 0) << own.out;
  EXPECT_EQ(read_file("freqdata.count"), current);
  EXPECT_EQ(read_file("G"), g);
}

namespace {

// The inputs of run_genotyped, version 2 with one code of animal 6 changed,
// which changes the frequencies and every matrix of the genotyped animals.
void write_genotyped_inputs(int v, const std::string& options) {
  write_file("ped.txt", testsupport::kSixAnimalPedigree);
  std::string geno, xref;
  for (int r = 0; r < 4; ++r) {
    geno += std::string(kIds[r]) + "   ";
    for (int j = 0; j < 8; ++j) geno += static_cast<char>('0' + (v == 2 && r == 3 && j == 4 ? 2 : kGeno[r][j]));
    geno += "\n";
    xref += std::to_string(r + 3) + " " + kIds[r] + "\n";
  }
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", xref);
  write_file("par.txt", testsupport::sardovel_par(options));
  write_file("answer", "par.txt\n");
}

const std::vector<std::string> sardovel_inputs = {"ped.txt", "geno.txt", "geno.txt_XrefID", "par.txt", "answer",
                                                  "completions"};

}  // namespace

// A damaged number field of an input of the run (an OPTION value, the
// frequency file, the map, the birth year and progeny counts of the
// pedigree read for original identifiers, the cross-reference file) stops
// it with status 1 before any result file is written, its last line naming
// the file, the line, the field and the text. The run took such an OPTION
// value as 0 (alpha 0 in G, thresholds of 0) with status 0, and ended its
// reading of the frequency file at the damaged record ("Error reading alle
// frequencies 2 8").
TEST(SardovelProgram, DamagedNumberFieldOfAnyInputStopsTheRunNamingIt) {
  struct Case {
    std::string options;           // OPTION lines from line 25 of par.txt
    std::string file, contents;    // an input written over the fixture's
    std::string message;           // the last line of the output
  };
  const std::string opt = " input conversion error: OPTION ";
  std::string freq, map, ped;
  for (int j = 1; j <= 8; ++j) {
    freq += std::to_string(j) + (j == 3 ? " O.5\n" : " 0.5\n");
    map += std::to_string(j) + " 1 " + (j == 5 ? "5OO" : std::to_string(100 * j)) + "\n";
  }
  for (const char* l : {"1 0 0 1 0 0 0 0 0 A1", "2 0 0 1 0 0 0 0 0 A2", "3 1 2 1 0 0 0 0 0 ANIM3",
                        "4 1 2 1 NA 0 0 0 0 ANIM4", "5 3 4 1 0 0 0 0 0 ANIM5", "6 1 0 1 0 0 0 0 0 ANIM6"})
    ped += std::string(l) + "\n";
  const std::vector<Case> cases = {
      {"OPTION AlphaBeta NA 0.05\n", "", "",
       opt + "AlphaBeta value \"NA\" is not a number (parameter file par.txt, line 25)"},
      {"OPTION minfreq NA\n", "", "", opt + "minfreq value \"NA\" is not a number (parameter file par.txt, line 25)"},
      {"OPTION msg 1\nOPTION minfreq 1e39\n", "", "",
       opt + "minfreq value \"1e39\" is not a number in the single-precision range (parameter file par.txt, line 26)"},
      {"OPTION callrate O311.2\n", "", "",
       opt + "callrate value \"O311.2\" is not a number (parameter file par.txt, line 25)"},
      {"OPTION thrStopCorAG O311.2\n", "", "",
       opt + "thrStopCorAG value \"O311.2\" is not a number (parameter file par.txt, line 25)"},
      {"OPTION whichfreq 0\nOPTION FreqFile f.txt\n", "f.txt", freq,
       " frequency file \"f.txt\", line 3, field 2: \"O.5\" of the frequency is not a number"},
      {"OPTION chrinfo map.txt\n", "map.txt", map,
       " map file \"map.txt\", line 5, field 3: \"5OO\" of the position is not a whole number"},
      {"OPTION readOrigId\n", "ped.txt", ped,
       " pedigree file \"ped.txt\", line 4, field 5: \"NA\" of the birth year is not a whole number"},
      {"", "geno.txt_XrefID", "3 ANIM3\n4.0 ANIM4\n5 ANIM5\n6 ANIM6\n",
       " cross-reference file \"geno.txt_XrefID\", record 2: \"4.0\" is not an animal number"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_genotyped_inputs(1, c.options);
    std::vector<std::string> names = {"answer", "geno.txt", "geno.txt_XrefID", "out", "par.txt", "ped.txt"};
    if (!c.file.empty()) {
      write_file(c.file, c.contents);
      names.push_back(c.file);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > out 2>&1");
    const std::string out = read_file("out");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << c.options << out;
    EXPECT_TRUE(out.ends_with(c.message + "\n")) << c.options << "\n" << out;
    EXPECT_EQ(folder_names(), names) << c.options;
  }
}

namespace {

// The run in the child, so that the hooks on the files are in place; the
// number of files it completed goes to "completions".
void sardovel_in_process() {
  const int status = program::run([] {
    blasthreads::start_program();
    Sardovel::run();
  });
  std::fflush(stdout);
  write_file("completions", std::to_string(testsupport::completions_seen()));
  ::_exit(status);
}

}  // namespace

// The files of a run (the matrices, the H-inverse, the reports of the
// checks, "freqdata.count") are one set. A run over an earlier run's files,
// sent SIGTERM during any of the renames or the folder's sync after them,
// ends by the signal with the whole new set; a full disk at the completion
// of any file, the last one included, stops it with the whole
// earlier set ("freqdata.count" took its name at once and stood new beside
// the earlier matrices). Neither leaves a temporary.
TEST(SardovelFiles, ASignalDuringTheRenamesOrAFullDiskLeavesOneSet) {
  TempDir dir;
  const std::string options = "OPTION saveAscii\nOPTION thrStopCorAG -1\nOPTION SaveG\nOPTION saveHinv\n";
  testsupport::FileSet sets[2];
  std::vector<std::string> results;
  int files = 0;
  for (int v = 1; v <= 2; ++v) {
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
    write_genotyped_inputs(v, options);
    const testsupport::ChildRun r = testsupport::run_child(
        [] {
          testsupport::hook_completion({0, 0, 0});
          sardovel_in_process();
        },
        "answer");
    ASSERT_EQ(r.status, 0) << r.out;
    results.clear();
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      const std::string n = e.path().filename().string();
      if (std::find(sardovel_inputs.begin(), sardovel_inputs.end(), n) == sardovel_inputs.end()) results.push_back(n);
    }
    std::sort(results.begin(), results.end());
    sets[v - 1] = testsupport::files_here(results);
    files = std::stoi(read_file("completions"));
  }
  const testsupport::FileSet& earlier = sets[0];
  const testsupport::FileSet& now = sets[1];
  ASSERT_EQ(earlier.size(), now.size());
  ASSERT_EQ(static_cast<std::size_t>(files), results.size());
  for (const std::string& f : {"freqdata.count", "GimA22i", "G", "Hinv.txt"}) {
    ASSERT_TRUE(now.count(f)) << f;
    ASSERT_NE(earlier.at(f), now.at(f)) << f;
  }

  testsupport::expect_every_stop_leaves_one_set(results, earlier, now, files, sardovel_in_process, "answer");
}

// ---------------------------------------------------------------- real size

namespace {


// Adds option lines to the fixture's parameter file.
void add_options(const std::string& options) {
  write_file("par.txt", read_file("par.txt") + options);
}

// Sardovel as a separate process on the processors 0 .. cpus - 1 (taskset);
// cpus 0: all of them.
ProgramRun run_on_cpus(int cpus) {
  const std::string pin = cpus > 0 ? "taskset -c 0-" + std::to_string(cpus - 1) + " " : "";
  const int rc = std::system((pin + SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > out 2>&1").c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file("out")};
}

// The whole program in this process, started as its main starts it, with
// the given number of threads and files past 1 MB written with direct I/O;
// returns its exit status.
int run_in_process(int threads) {
  testsupport::reset_frame();
  model::state().reset();
  textop::state().reset();
  genomic::state().reset();
  Sardovel::state().reset();
  machine::state().threads = threads;
  outfile::state().direct_from = 1ull << 20;
  EXPECT_NE(std::freopen("answer", "r", stdin), nullptr);
  int status = -1;
  const std::string out = testsupport::capture_stdout([&] {
    status = program::run([] {
      blasthreads::start_program();
      Sardovel::run();
    });
  });
  write_file("out", out);
  machine::state().threads = 0;
  outfile::state().reset();
  bigblock::state().reset();
  return status;
}

// A text matrix file whole: every line "i j value" with i <= j, the last
// line ended; returns the number of lines.
long complete_text_matrix(const std::string& file) {
  const std::string text = read_file(file);
  EXPECT_FALSE(text.empty()) << file;
  EXPECT_EQ(text.back(), '\n') << file;
  long lines = 0;
  for (const std::string& l : lines_of(text)) {
    std::istringstream in(l);
    long i = 0, j = 0;
    double v = 0;
    std::string rest;
    EXPECT_TRUE(in >> i >> j >> v && !(in >> rest) && i >= 1 && i <= j) << file << ": " << l;
    ++lines;
  }
  return lines;
}

}  // namespace

// A run on data past the large-block size ends with status 0 and complete
// files, with the default options and with "saveHinv": the states that hold
// large blocks outlive every block given back at exit (a list of kept pages
// destroyed before them made the program abort after its last line).
TEST(SardovelRealSize, CompleteRunExitsZeroPastTheLargeBlockSize) {
  TempDir dir;
  testsupport::write_scale_fixture();
  ProgramRun plain = run_on_cpus(0);
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(plain.out.find("* Setup Genomic Done !!! *"), std::string::npos) << plain.out;
  EXPECT_GT(std::filesystem::file_size("GimA22i"), 1100u * 1101u / 2u * 16u);
  add_options("OPTION saveHinv\n");
  ProgramRun hinv = run_on_cpus(0);
  EXPECT_EQ(hinv.status, 0) << hinv.out;
  // The H-inverse holds the genomic block whole: at least its upper
  // triangle of 1100 x 1100, plus the pedigree's elements.
  EXPECT_GT(complete_text_matrix("Hinv.txt"), 1100L * 1101L / 2);
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
}

// Under a file-size limit of 1 MB, which GimA22i (10 MB, written behind
// from the end of the setup on) passes long before the H-inverse (28 MB,
// written once the A-inverse is made and the genomic block added) passes
// it too: the run stops naming GimA22i, the file that passed the limit
// first, and leaves the earlier files and no temporary.
TEST(SardovelRealSize, FileSizeLimitNamesTheFileThatPassedItFirst) {
  TempDir dir;
  testsupport::write_scale_fixture();
  add_options("OPTION saveHinv\n");
  write_file("GimA22i", "earlier GimA22i\n");
  write_file("Hinv.txt", "earlier H\n");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit lim{1u << 20, 1u << 20};
    const int in = ::open("answer", O_RDONLY), out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::setrlimit(RLIMIT_FSIZE, &lim) != 0)
      ::_exit(125);
    ::execl(SDIST_BINARY_DIR "/Sardovel/Sardovel", "Sardovel", static_cast<char*>(nullptr));
    ::_exit(126);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = read_file("out");
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find(" error writing file GimA22i: File too large"), std::string::npos) << out;
  EXPECT_EQ(out.find("Hinv.txt:"), std::string::npos) << out;
  EXPECT_EQ(read_file("GimA22i"), "earlier GimA22i\n");
  EXPECT_EQ(read_file("Hinv.txt"), "earlier H\n");
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
}

// The default build gives the same bytes on any number of processors: the
// H-inverse, the GimA22i file and the text matrix files of the run on one
// processor (a separate process pinned to processor 0), on all of them, and
// in this process on 1, 2, 3 and 8 threads with the large files written
// past the page cache.
TEST(SardovelRealSize, SameBytesOnAnyNumberOfProcessors) {
  TempDir dir;
  testsupport::write_scale_fixture();
  add_options("OPTION saveHinv\nOPTION saveG\nOPTION saveGInverse\nOPTION saveA22Inverse\n");
  const std::vector<std::string> files = {"Hinv.txt", "GimA22i", "G", "Gi", "A22i"};
  ProgramRun one = run_on_cpus(1);
  ASSERT_EQ(one.status, 0) << one.out;
  std::map<std::string, std::string> want;
  for (const std::string& f : files) want[f] = read_file(f);
  ASSERT_FALSE(want["Hinv.txt"].empty());
  auto same = [&](const std::string& what) {
    for (const std::string& f : files) EXPECT_TRUE(read_file(f) == want[f]) << f << " differs: " << what;
  };
  ProgramRun all = run_on_cpus(0);
  ASSERT_EQ(all.status, 0) << all.out;
  same("all processors");
  for (int threads : {1, 2, 3, 8}) {
    for (const std::string& f : files) std::filesystem::remove(f);
    ASSERT_EQ(run_in_process(threads), 0) << read_file("out");
    same(std::to_string(threads) + " threads in process");
  }
}

namespace {

// The room a child process leaves itself under each memory limit, past
// what it holds when it sets them: the address space (RLIMIT_AS, `ulimit
// -v`) and the data (RLIMIT_DATA, `ulimit -d`); a room below 0 sets none.
struct Rooms {
  std::int64_t address_space = -1;
  std::int64_t data = -1;
};

// The whole program in a child of this process, which first sets its limits
// to what it holds at that moment plus the rooms, on the given threads (15:
// more than fit in the rooms of the tests, whatever the processors). A
// child, so that each run starts from what this process holds. Returns its
// exit status, or -1 when it had not ended after `seconds` (it is then
// killed); its output is in the file "out".
int run_limited(Rooms rooms, int threads = 15, int seconds = 30) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    limits::Usage now;
    if (!limits::process_usage(now)) ::_exit(120);
    const auto set = [](int resource, std::int64_t held, std::int64_t room) {
      if (room < 0) return true;
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(held + room);
      return ::setrlimit(resource, &lim) == 0;
    };
    if (!set(RLIMIT_AS, now.size, rooms.address_space) || !set(RLIMIT_DATA, now.data, rooms.data)) ::_exit(121);
    ::_exit(run_in_process(threads));
  }
  if (pid < 0) return -2;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

}  // namespace

// Under an address-space limit and under a data limit that leave room for
// the run's data and a few threads, but not for a team of 15 (each thread
// of a team that calls the BLAS library takes its stack and the library's
// work buffer of 128 MiB), the run fits its teams to the room: it ends with
// status 0 and the files of a run without limit, byte for byte.
TEST(SardovelLimits, RunFitsItsTeamsUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space and data than the limits";
#endif
  TempDir dir;
  testsupport::write_scale_fixture();
  add_options("OPTION saveHinv\nOPTION saveG\nOPTION saveGInverse\nOPTION saveA22Inverse\n");
  const std::vector<std::string> files = {"Hinv.txt", "GimA22i", "G", "Gi", "A22i"};
  ASSERT_EQ(run_limited(Rooms{}), 0) << read_file("out");
  std::map<std::string, std::string> want;
  for (const std::string& f : files) want[f] = read_file(f);
  ASSERT_FALSE(want["Hinv.txt"].empty());
  for (const bool address_space : {true, false}) {
    const std::string what = address_space ? "address space" : "data";
    for (const std::string& f : files) std::filesystem::remove(f);
    const Rooms rooms = address_space ? Rooms{900ll << 20, -1} : Rooms{-1, 700ll << 20};
    ASSERT_EQ(run_limited(rooms), 0) << what << "\n" << read_file("out");
    for (const std::string& f : files) EXPECT_TRUE(read_file(f) == want[f]) << f << " differs under the " << what << " limit";
  }
}

// A run that ends on one thread under a data limit ends on many threads
// under the same limit with the same bytes. The scale fixture (1,100
// genotyped animals x 1,500 SNPs in a pedigree of 1,600, writing the
// H-inverse: about the smallest data on which runs on all processors
// stopped where a run on one ended, since the malloc arenas and the
// library's buffers of the threads of a team stayed after it, and the
// matrix writer's texts grew with the processors) runs on one thread under
// the tightest data limit it ends under (found here to 2 MiB of room, some
// 250 MiB), then on 15 threads under that limit.
TEST(SardovelLimits, RunThatEndsOnOneThreadEndsOnManyUnderTheSameDataLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space and data than the limits";
#endif
  TempDir dir;
  testsupport::write_scale_fixture();
  add_options("OPTION saveHinv\n");
  const std::vector<std::string> files = {"Hinv.txt", "GimA22i"};
  ASSERT_EQ(run_limited(Rooms{}, 1), 0) << read_file("out");
  std::map<std::string, std::string> want;
  for (const std::string& f : files) want[f] = read_file(f);
  ASSERT_FALSE(want["Hinv.txt"].empty());
  // A run that ends or stops, told apart from one that had not ended in
  // its time (a loaded machine): that one is run again with four times the
  // time, and a second time-out fails the test, never read as "does not
  // fit".
  auto ends_under = [](std::int64_t room) {
    int status = run_limited(Rooms{-1, room}, 1);
    if (status == -1) status = run_limited(Rooms{-1, room}, 1, 120);
    EXPECT_NE(status, -1) << "a run on one thread under a data room of " << room << " bytes did not end in 120 s";
    return status == 0;
  };
  std::int64_t fails = 0, ends = std::int64_t{1} << 30;
  ASSERT_TRUE(ends_under(ends)) << read_file("out");
  ASSERT_FALSE(ends_under(fails)) << read_file("out");
  while (ends - fails > (std::int64_t{2} << 20)) {
    const std::int64_t room = (fails + ends) / 2;
    const bool ended = ends_under(room);
    ASSERT_FALSE(testing::Test::HasFailure()) << read_file("out");
    (ended ? ends : fails) = room;
  }
  for (const std::string& f : files) std::filesystem::remove(f);
  const int status = run_limited(Rooms{-1, ends}, 15, 120);
  ASSERT_EQ(status, 0) << "data room of " << ends << " bytes\n" << read_file("out");
  for (const std::string& f : files) EXPECT_TRUE(read_file(f) == want[f]) << f << " differs on 15 threads";
}

// Under a limit that leaves no room for the run's own data the run stops in
// seconds with a message that names that limit (and not a second limit in
// force that still has room) and the room the run needs, more than it
// holds, and leaves neither the H-inverse nor a temporary.
TEST(SardovelLimits, RunWithoutRoomForItsDataStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space and data than the limits";
#endif
  TempDir dir;
  testsupport::write_scale_fixture();
  add_options("OPTION saveHinv\n");
  struct Case {
    const char* what;
    Rooms rooms;
    const char* named;      // the limit the message names
    const char* not_named;  // nullptr: no other limit is set
  };
  const Case cases[] = {
      {"address space", {4 << 20, -1}, " limit (ulimit -v ", nullptr},
      {"data", {-1, 4 << 20}, " limit (ulimit -d ", nullptr},
      {"data, address space with room", {8ll << 30, 4 << 20}, " limit (ulimit -d ", " limit (ulimit -v "},
      {"address space, data with room", {4 << 20, 8ll << 30}, " limit (ulimit -v ", " limit (ulimit -d "},
  };
  for (const Case& c : cases) {
    const int status = run_limited(c.rooms);
    const std::string out = read_file("out");
    EXPECT_EQ(status, 1) << c.what << "\n" << out;
    EXPECT_NE(out.find(" out of memory"), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.named), std::string::npos) << c.what << "\n" << out;
    // " the data limit (ulimit -d L kB) was reached: the run holds H kB and
    // needs more than N kB", N above H.
    long long limit = 0, held = 0, needed = 0;
    const std::size_t at = out.find(c.named);
    ASSERT_NE(at, std::string::npos) << c.what;
    ASSERT_EQ(std::sscanf(out.c_str() + at + std::strlen(c.named),
                          "%lld kB) was reached: the run holds %lld kB and needs more than %lld kB", &limit, &held,
                          &needed),
              3)
        << c.what << "\n" << out;
    EXPECT_GT(needed, held) << c.what << "\n" << out;
    EXPECT_GT(needed, limit) << c.what << "\n" << out;
    if (c.not_named != nullptr) {
      EXPECT_EQ(out.find(c.not_named), std::string::npos) << c.what << "\n" << out;
    }
    EXPECT_FALSE(std::filesystem::exists("Hinv.txt")) << c.what;
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << c.what;
  }
}

namespace {

using testsupport::GroupRun;

// Sardovel in the group (the folder, "" for none), on the first processor
// of this process (one) or on all of its processors, for at most 120 s.
GroupRun run_in_group(const std::string& group, bool one) {
  return testsupport::run_in_group(group, SDIST_BINARY_DIR "/Sardovel/Sardovel", {}, one);
}

}  // namespace

// In a real memory control group (where the machine lets the test make a
// child of its own group): the scale fixture writing the H-inverse, whose
// peak resident size on one processor is P, ends in a group of 1.2 P and
// in one of P, on one processor and on all, with the bytes of the free run
// (a large block that takes pages the run kept from its earlier blocks was
// refused in a group of P: its whole size was checked against the group's
// room, though the group held those pages already); in a group of P / 2 it stops with the group's line
// (not killed by the kernel, which counts that in the group's oom_kill),
// and leaves neither the H-inverse nor a temporary.
TEST(SardovelLimits, RealControlGroupRefusesOnlyWhatDoesNotFit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is charged to the group";
#endif
  TempDir dir;
  testsupport::write_scale_fixture();
  add_options("OPTION saveHinv\n");
  const std::vector<std::string> files = {"Hinv.txt", "GimA22i"};
  long peak_kb = 0;
  {
    testsupport::ChildGroup free_group("sdist_free_", 0);
    if (free_group.dir.empty()) GTEST_SKIP() << "no child of a v1 memory control group can be made here";
    const GroupRun one = run_in_group(free_group.dir, true);
    ASSERT_EQ(one.status, 0) << one.out;
    peak_kb = one.peak_kb;
  }
  ASSERT_GT(peak_kb, 10000);
  std::map<std::string, std::string> want;
  for (const std::string& f : files) want[f] = read_file(f);
  ASSERT_FALSE(want["Hinv.txt"].empty());
  const std::int64_t p = std::int64_t{peak_kb} * 1024;
  for (const int tenths : {12, 10}) {
    for (const bool one : {true, false}) {
      const std::int64_t limit = p * tenths / 10;
      const std::string what = std::to_string(tenths / 10.0).substr(0, 3) + " P = " + std::to_string(limit) +
                               " bytes, " + (one ? "one processor" : "all processors");
      for (const std::string& f : files) std::filesystem::remove(f);
      testsupport::ChildGroup g("sdist_fits_", limit);
      ASSERT_FALSE(g.dir.empty()) << what;
      const GroupRun r = run_in_group(g.dir, one);
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_LE(g.counter("memory.oom_control", "oom_kill"), 0) << what;
      for (const std::string& f : files) EXPECT_TRUE(read_file(f) == want[f]) << f << " differs: " << what;
    }
  }
  for (const bool one : {true, false}) {
    const std::string what = std::string("P / 2 = ") + std::to_string(p / 2) + " bytes, " +
                             (one ? "one processor" : "all processors");
    for (const std::string& f : files) std::filesystem::remove(f);
    testsupport::ChildGroup g("sdist_small_", p / 2);
    ASSERT_FALSE(g.dir.empty()) << what;
    const GroupRun r = run_in_group(g.dir, one);
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(" out of memory"), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(" the memory limit of the control group ("), std::string::npos) << what << "\n" << r.out;
    EXPECT_LE(g.counter("memory.oom_control", "oom_kill"), 0) << what;
    EXPECT_FALSE(std::filesystem::exists("Hinv.txt")) << what;
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
  }
}
