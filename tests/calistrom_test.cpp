// End-to-end tests of Calistrom: the built program runs on small pedigrees
// in a scratch folder; coefficients are checked against the tabular method
// (the full relationship matrix built generation by generation in double
// precision) and against values worked by hand. The runs whose memory is
// bounded run in this process, with the runtime's memory figures read from
// files of the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "calistrom.h"
#include "capture.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "frame/memory.h"
#include "frame/program.h"
#include "frame_state.h"
#include "frame/textutil.h"
#include "dense/blasthreads.h"
#include "pedigree_reference.h"
#include "records/cmdarg.h"
#include "result_sets.h"

namespace {

using testsupport::meuwissen_luo_one_by_one;
using testsupport::read_file;
using testsupport::tabular;
using testsupport::tabular_matrix;
using testsupport::TempDir;
using testsupport::write_file;

const std::string data_dir = SDIST_SOURCE_DIR "/tests/data/calistrom/";

struct Result {
  int status = 0;
  std::string out;
};

// Runs the program with the arguments; before: shell text in front of the
// program (a pipe into it, a limit of the shell). With file_blocks > 0 the files it writes may
// grow to that many blocks only (a full disk), and the signal of a file
// grown too large is ignored, so that the write fails as on a full disk.
Result run_program(const std::string& args, const std::string& before = "", int file_blocks = 0) {
  std::string cmd =
      before + std::string(SDIST_BINARY_DIR "/Calistrom/Calistrom ") + args + " > calistrom_stdout.txt 2>&1";
  if (file_blocks > 0) cmd = "trap '' XFSZ; ulimit -f " + std::to_string(file_blocks) + "; " + cmd;
  int rc = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file("calistrom_stdout.txt");
  return r;
}

void copy_fixture(const std::string& name) {
  std::filesystem::copy_file(data_dir + name, name, std::filesystem::copy_options::overwrite_existing);
}

using testsupport::lines_of;

std::string last_line(const std::string& text) {
  auto v = lines_of(text);
  return v.empty() ? std::string() : v.back();
}

// Identifier -> coefficient of a ".solinb" file, checking its layout: the
// identifier in 20 characters, a blank, the value in 10 with 7 decimals.
std::map<std::string, double> read_solinb(const std::string& file) {
  std::map<std::string, double> m;
  for (const std::string& l : lines_of(read_file(file))) {
    EXPECT_EQ(l.size(), 31u) << l;
    EXPECT_EQ(l[20], ' ');
    EXPECT_EQ(l[l.size() - 8], '.');
    const std::string id(textutil::rtrim(l.substr(0, 20)));
    m[id] = std::stod(l.substr(21));
  }
  return m;
}

std::string solinb_line(const std::string& id, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-20s %10.7f", id.c_str(), v);
  return buf;
}

// ---------------------------------------------------------------- command line

struct CliCase {
  std::string args;
  std::string last;  // last line of standard output
};

TEST(CalistromCommandLine, RefusedCommandsPrintUsageAndMessage) {
  TempDir dir;
  copy_fixture("hand.txt");
  copy_fixture("sires.txt");
  const std::vector<CliCase> cases = {
      {"", "       "},
      {"--help --pedfile hand.txt", "       "},
      {"--pedfile", "       "},
      {"--pedfile hand.txt --method 4", "      --method WRONG option <1,2,3>"},
      {"--pedfile hand.txt --method", "      --method METHOD not given !!"},
      {"--pedfile hand.txt --niter", "      --niter NITER not given !!"},
      {"--pedfile hand.txt --ngen", "      --ngen NGEN not given !!"},
      {"--pedfile hand.txt --mngen", "      --mngen MNGEN not given !!"},
      {"--pedfile hand.txt --fmt", "      --fmt FORMAT not given !!"},
      {"--pedfile hand.txt --fmt Free", "      --fmt FORMAT, wrong input <\"free\", \"(...)\">  !!"},
      {"--pedfile hand.txt --sfile", "      --sirefile SIRE FILENAME not given !!"},
      {"--pedfile hand.txt --dfile", "      --sirefile DAM FILENAME not given !!"},
      {"--pedfile hand.txt --sfile sires.txt", "      Error both sirefile and damfile need to be included"},
      {"--pedfile hand.txt --niter 5", "      If --niter >1 --yob YOB need to be given"},
      {"--pedfile hand.txt --yob --niter 0", "      --niter NITER must be at least 1 !!"},
      {"--pedfile hand.txt --yob --niter +-3", " Input conversion error: the value of --niter is not an integer: +-3"},
      {"--pedfile hand.txt --method 2x", " Input conversion error: the value of --method is not an integer: 2x"},
      {"--pedfile hand.txt -x", " Command argument NOT valid: -x"},
      {"--pedfile hand.txt --ngen -2", " Command argument NOT valid: -2"},
      {"--help -x", " Command argument NOT valid: -x"},
      {"--pedfile nothere.txt", "Error in open \"nothere.txt\" file not exist"},
  };
  for (const CliCase& c : cases) {
    Result r = run_program(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_EQ(last_line(r.out), c.last) << c.args << "\n" << r.out;
    bool usage = c.last.rfind("      ", 0) == 0;
    EXPECT_EQ(r.out.find("\n  USAGE\n     calistrom --pedfile PEDFILE [ ... ]\n\n") != std::string::npos, usage)
        << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists("hand.txt.solinb"));
}

TEST(CalistromCommandLine, AcceptedVariants) {
  TempDir dir;
  copy_fixture("hand.txt");
  // "freeform" selects free format; one round without --yob is accepted.
  Result r = run_program("--pedfile hand.txt --fmt freeform --niter 1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n Options\n    --pedfile hand.txt\n    --niter 1\n    --fmt freeform\n"), std::string::npos)
      << r.out;
  // --allped with --noallped computes nothing for the whole pedigree.
  copy_fixture("sires.txt");
  copy_fixture("dams.txt");
  std::filesystem::remove("hand.txt.solinb");
  r = run_program("--pedfile hand.txt --sfile sires.txt --dfile dams.txt --allped --noallped");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists("hand.txt.solinb"));
  EXPECT_TRUE(std::filesystem::exists("sires.txt_dams.txt.matings"));
}

// ---------------------------------------------------------------- coefficients

// The hand pedigree: C and D full sibs, E their offspring (0.25); G from A
// and his daughter F (0.25); J from the half sibs C and I (0.125); K from E
// and J: a(E,J) = (a(E,C) + a(E,I)) / 2 = (0.75 + 0.25) / 2, so 0.25.
TEST(CalistromInbreeding, HandPedigreeExactByEveryMethod) {
  TempDir dir;
  copy_fixture("hand.txt");
  const std::map<std::string, double> want = {{"A", 0},    {"B", 0},     {"C", 0},    {"D", 0},
                                              {"E", 0.25}, {"F", 0},     {"G", 0.25}, {"H", 0},
                                              {"I", 0},    {"J", 0.125}, {"K", 0.25}};
  // The same by the tabular method, animals in parents-first order.
  const std::vector<std::string> ids = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};
  const std::vector<std::pair<int, int>> par = {{-1, -1}, {-1, -1}, {0, 1},  {0, 1}, {2, 3}, {0, -1},
                                                {0, 5},   {-1, -1}, {0, 7}, {2, 8}, {4, 9}};
  std::vector<double> tab = tabular(par);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_DOUBLE_EQ(tab[i], want.at(ids[i])) << ids[i];

  std::string first;
  for (int method : {1, 2, 3}) {
    Result r = run_program("--pedfile hand.txt --method " + std::to_string(method));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string sol = read_file("hand.txt.solinb");
    auto lines = lines_of(sol);
    ASSERT_EQ(lines.size(), want.size());
    for (const std::string& l : lines) {
      std::string id = l.substr(0, l.find(' '));
      EXPECT_EQ(l, solinb_line(id, want.at(id))) << "method " << method;
    }
    if (method == 1) first = sol;
    EXPECT_EQ(sol, first) << "method " << method;  // same rows in the same table order
  }
}

// A random pedigree of 2,000 animals in five overlapping generations with
// few sires, its lines shuffled: every method matches the tabular method,
// and the methods agree with each other to 1e-7, whatever the order of the
// lines.
TEST(CalistromInbreeding, RandomPedigreeMethodsAgreeWithTabular) {
  TempDir dir;
  const int n = 2000, per_gen = 400;
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<int, int>> par(n, {-1, -1});
  for (int i = per_gen; i < n; ++i) {
    int g = i / per_gen;
    // Parents from the previous generation, now and then from the one
    // before; sires among the first 12 animals of a generation.
    auto from = [&](int back) { return (g - back) * per_gen; };
    int gs = g >= 2 && u(rng) < 0.2 ? 2 : 1;
    int gd = g >= 2 && u(rng) < 0.2 ? 2 : 1;
    int s = from(gs) + static_cast<int>(u(rng) * 12);
    int d = from(gd) + 12 + static_cast<int>(u(rng) * (per_gen - 12));
    if (u(rng) < 0.05) s = -1;
    if (u(rng) < 0.05) d = -1;
    par[static_cast<std::size_t>(i)] = {s, d};
  }
  std::vector<double> tab = tabular(par);
  double fmax = *std::max_element(tab.begin(), tab.end());
  EXPECT_GT(fmax, 0.1);  // the pedigree is inbred enough to test something

  auto name = [](int i) { return i < 0 ? std::string("0") : "an" + std::to_string(i); };
  std::vector<std::string> recs;
  for (int i = 0; i < n; ++i) {
    auto [s, d] = par[static_cast<std::size_t>(i)];
    recs.push_back(name(i) + " " + name(s) + " " + name(d));
  }
  std::vector<std::map<std::string, double>> results;
  for (int order = 0; order < 2; ++order) {
    if (order == 0)
      std::reverse(recs.begin(), recs.end());  // offspring before their parents
    else
      std::shuffle(recs.begin(), recs.end(), rng);
    std::string text;
    for (const std::string& r : recs) text += r + "\n";
    write_file("rand.txt", text);
    for (int method : {1, 2, 3}) {
      Result r = run_program("--pedfile rand.txt --method " + std::to_string(method));
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("loops"), std::string::npos);
      results.push_back(read_solinb("rand.txt.solinb"));
      ASSERT_EQ(results.back().size(), static_cast<std::size_t>(n));
    }
  }
  for (int i = 0; i < n; ++i) {
    const std::string id = name(i);
    double ref = results[0].at(id);
    for (const auto& m : results) EXPECT_NEAR(m.at(id), tab[static_cast<std::size_t>(i)], 1.01e-7) << id;
    for (const auto& m : results) EXPECT_NEAR(m.at(id), ref, 1.01e-7) << id;
  }
}

// Method 3 takes the animals in its own order and walks the ancestry of
// several at once; on a deep pedigree listed parents first (so that the
// list order is the order of the method) every line of the coefficient
// file is the one of the published walk, animal by animal, to the last
// printed digit.
TEST(CalistromInbreeding, MeuwissenLuoEqualsTheWalkAnimalByAnimal) {
  TempDir dir;
  const int per_gen = 150, gens = 16, n = per_gen * gens;
  std::mt19937 rng(777);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<int, int>> par(n, {-1, -1});
  for (int i = per_gen; i < n; ++i) {
    // Sires among five animals of one of the two generations before, dams
    // any animal of those generations but the sires.
    int g = i / per_gen - (i >= 2 * per_gen && u(rng) < 0.3 ? 2 : 1);
    int s = g * per_gen + static_cast<int>(u(rng) * 5);
    int d = g * per_gen + 5 + static_cast<int>(u(rng) * (per_gen - 5));
    par[static_cast<std::size_t>(i)] = {u(rng) < 0.05 ? -1 : s, u(rng) < 0.05 ? -1 : d};
  }
  std::vector<float> want = meuwissen_luo_one_by_one(par);
  EXPECT_GT(*std::max_element(want.begin(), want.end()), 0.2f);  // inbred enough to test something

  auto name = [](int i) { return i < 0 ? std::string("0") : "m" + std::to_string(i); };
  std::string text;
  for (int i = 0; i < n; ++i)
    text += name(i) + " " + name(par[static_cast<std::size_t>(i)].first) + " " +
            name(par[static_cast<std::size_t>(i)].second) + "\n";
  write_file("deep.txt", text);
  Result r = run_program("--pedfile deep.txt --method 3");
  ASSERT_EQ(r.status, 0) << r.out;
  auto lines = lines_of(read_file("deep.txt.solinb"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
  for (const std::string& l : lines) {
    const int i = std::stoi(l.substr(1, l.find(' ') - 1));
    EXPECT_EQ(l, solinb_line(name(i), static_cast<double>(want[static_cast<std::size_t>(i)])));
  }
}

// A chain of 12,000 generations listed youngest first (deeper than any
// call budget): everything is numbered, nothing is reported as a loop, and
// the recursive method and Meuwissen and Luo agree.
TEST(CalistromInbreeding, DeepAncestryIsNumberedInFull) {
  TempDir dir;
  const int n = 12000;
  std::string text;
  for (int i = n; i >= 1; --i) {
    std::string s = i > 1 ? "c" + std::to_string(i - 1) : "0";
    std::string d = i > 2 ? "c" + std::to_string(i - 2) : "0";
    text += "c" + std::to_string(i) + " " + s + " " + d + "\n";
  }
  write_file("chain.txt", text);
  Result r1 = run_program("--pedfile chain.txt --method 1");
  ASSERT_EQ(r1.status, 0) << r1.out;
  EXPECT_EQ(r1.out.find("loops"), std::string::npos);
  auto m1 = read_solinb("chain.txt.solinb");
  Result r3 = run_program("--pedfile chain.txt --method 3");
  ASSERT_EQ(r3.status, 0) << r3.out;
  EXPECT_EQ(r3.out.find("loops"), std::string::npos);
  auto m3 = read_solinb("chain.txt.solinb");
  ASSERT_EQ(m1.size(), static_cast<std::size_t>(n));
  // c3 = c2 x c1 with c1 the sire of c2: parent-offspring mating, 0.25.
  EXPECT_DOUBLE_EQ(m1.at("c3"), 0.25);
  // Coefficients near 1 after thousands of single-precision steps: the two
  // methods agree to a few units of the last place.
  for (const auto& [id, v] : m1) EXPECT_NEAR(m3.at(id), v, 5e-7) << id;
  // Ten progress lines of each method.
  std::size_t count = 0;
  for (std::size_t p = r3.out.find(" animals\n"); p != std::string::npos; p = r3.out.find(" animals\n", p + 1))
    ++count;
  EXPECT_EQ(count, 10u);
  EXPECT_NE(r3.out.find(" at  100% -      12000 animals\n"), std::string::npos);
  EXPECT_NE(r1.out.find(" at  100 % -      12000 animals\n"), std::string::npos);
}

// A line of full-sib matings 100,000 generations deep: x<t> and y<t> are
// the offspring of x<t-1> and y<t-1>, from the founders x0 and y0, listed
// youngest first so that the first coefficient computed goes down the
// whole line at once. The coefficients follow the textbook recurrence
// F(t) = (1 + 2 F(t-1) + F(t-2)) / 4, F(0) = F(1) = 0, worked here in
// double precision (the program keeps single precision: a unit of the
// last printed digit). The main stack is held to 1 MB, far less than a
// recursion on it would need at this depth.
//
// The mating lists of the same line, worked by hand: a(x<t>, x<k>) for
// t > k is a(x<k+1>, x<k>) = 2 F(k+2), as both parents of an animal
// further down stand alike to x<k>; so x2 with x3 or with y<T> gives F(4)
// = 50 %, x<T> with x3 gives F(5) = 59.375 %, x<T> with y<T> F(T+1),
// 100.000 % in print; the relationships among the sires are 1 + F(T)
// (2.000), 2 F(4) (1.000) and 1 + F(2) (1.250).
TEST(CalistromInbreeding, DeepFullSibLineFollowsTheRecurrence) {
  TempDir dir;
  const int gens = 100000;
  const std::string line_end = "x" + std::to_string(gens), dam_end = "y" + std::to_string(gens);
  std::vector<double> F(static_cast<std::size_t>(gens) + 2, 0.0);
  for (std::size_t t = 2; t < F.size(); ++t) F[t] = (1.0 + 2.0 * F[t - 1] + F[t - 2]) / 4.0;
  ASSERT_EQ(F[5], 0.59375);
  std::string text;
  for (int t = gens; t >= 1; --t) {
    const std::string p = std::to_string(t - 1);
    text += "y" + std::to_string(t) + " x" + p + " y" + p + "\n";
    text += "x" + std::to_string(t) + " x" + p + " y" + p + "\n";
  }
  text += "y0 0 0\nx0 0 0\n";
  write_file("line.txt", text);
  const std::string small_stack = "ulimit -s 1024; ";

  Result r = run_program("--pedfile line.txt --method 2", small_stack);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto m = read_solinb("line.txt.solinb");
  ASSERT_EQ(m.size(), 2u * static_cast<std::size_t>(gens) + 2);
  for (const auto& [id, v] : m) {
    const double want = F[static_cast<std::size_t>(std::stoi(id.substr(1)))];
    ASSERT_NEAR(v, want, 1.01e-7) << id;
  }
  const auto lines = lines_of(read_file("line.txt.solinb"));
  for (int t = 0; t <= 6; ++t)
    for (const char* side : {"x", "y"}) {
      const std::string id = side + std::to_string(t);
      EXPECT_NE(std::find(lines.begin(), lines.end(), solinb_line(id, F[static_cast<std::size_t>(t)])), lines.end())
          << id;
    }

  write_file("s.txt", line_end + "\nx2\n");
  write_file("d.txt", dam_end + "\nx3\n");
  r = run_program("--pedfile line.txt --sfile s.txt --dfile d.txt", small_stack);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::map<std::pair<std::string, std::string>, std::string> want = {
      {{"x2", "x3"}, "50.000"},
      {{"x2", dam_end}, "50.000"},
      {{line_end, "x3"}, "59.375"},
      {{line_end, dam_end}, "100.000"}};
  const auto table = lines_of(read_file("s.txt_d.txt.matings"));
  ASSERT_EQ(table.size(), 3u);
  auto field = [](const std::string& l, std::size_t at) {
    return std::string(textutil::trim(l.substr(at, 20)));
  };
  std::map<std::pair<std::string, std::string>, std::string> got;
  for (std::size_t k = 1; k < table.size(); ++k) {
    EXPECT_EQ(field(table[k], 21), "x2") << table[k];  // the lower of each dam's two matings
    for (std::size_t p = 42; p < table[0].size(); p += 20)
      got[{field(table[0], p), field(table[k], 0)}] = field(table[k], p);
  }
  EXPECT_EQ(got, want);
  const std::string head = "\n Coefficient of relationship between different sires, 1+F for the same sire\n";
  const std::size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::map<std::pair<std::string, std::string>, std::string> among;
  for (const std::string& l : lines_of(r.out.substr(at + head.size()))) {
    ASSERT_EQ(l.size(), 55u) << l;
    const std::string a = field(l, 3), b = field(l, 24);
    among[{std::min(a, b), std::max(a, b)}] = std::string(textutil::trim(l.substr(45)));
  }
  const std::map<std::pair<std::string, std::string>, std::string> among_want = {
      {{line_end, line_end}, "2.000"}, {{"x2", "x2"}, "1.250"}, {{std::min(line_end, std::string("x2")),
                                                                 std::max(line_end, std::string("x2"))}, "1.000"}};
  EXPECT_EQ(among, among_want);
}

// ---------------------------------------------------------------- pairs of method 1

// One round of method 1 on the pedigree array, run in this process (its
// lines captured): the pairs that the recursion itself opened. groups: the
// year-of-birth groups that the negative parents of the array refer to.
// lines: receives the lines; slow_seconds: those of a round that tell the
// other methods from its clock.
double pairs_of_a_round(const Calistrom::PedArray& ped, int groups = 0, std::string* lines = nullptr,
                        float slow_seconds = Calistrom::State().slow_seconds) {
  Calistrom::State st;
  st.ped = ped;
  st.nanim = static_cast<int>(ped.size()) - 1;
  st.ngroups = groups;
  st.avginb.assign(static_cast<std::size_t>(groups) + 1, 0.0f);
  st.avginbn = st.avginb;
  st.navg.assign(static_cast<std::size_t>(groups) + 1, 0);
  st.ayob = st.navg;
  st.slow_seconds = slow_seconds;
  const std::string out = testsupport::capture_stdout([&] { Calistrom::recursive_rounds(st); });
  if (lines) *lines = out;
  return static_cast<double>(st.pairs_opened);
}

// The same pedigree with the animals numbered in a random order (their
// order values kept), as the program numbers them in the order of its
// record table: the rounds then meet ancestors whose inbreeding is not
// computed yet.
Calistrom::PedArray renumbered(const Calistrom::PedArray& ped, unsigned seed) {
  const int n = static_cast<int>(ped.size()) - 1;
  std::vector<int> to(static_cast<std::size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) to[static_cast<std::size_t>(k)] = k;
  std::shuffle(to.begin() + 1, to.end(), std::mt19937(seed));
  auto map = [&](int p) { return p > 0 ? to[static_cast<std::size_t>(p)] : p; };
  Calistrom::PedArray out(ped.size());
  for (int k = 1; k <= n; ++k) {
    const Calistrom::PedEntry& e = ped[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(to[static_cast<std::size_t>(k)])] = {map(e.s), map(e.d), e.ord, e.grp};
  }
  return out;
}

// The pedigree array of a line of full-sib matings of g generations from
// the founders x0 = first and y0 = first + 1: x<t> = first + 2t and
// y<t> = first + 2t + 1, order values from first on, after the animals
// already in ped.
void add_full_sib_line(Calistrom::PedArray& ped, int g) {
  const int first = static_cast<int>(ped.size());
  for (int k = 0; k < 2 * g + 2; ++k) {
    const int t = k / 2;
    ped.push_back({t > 0 ? first + 2 * t - 2 : 0, t > 0 ? first + 2 * t - 1 : 0, first + k, 0});
  }
}
Calistrom::PedArray full_sib_array(int g) {
  Calistrom::PedArray ped(1);
  add_full_sib_line(ped, g);
  return ped;
}
// Worked by hand. A sib pair of generation k opens Q(k) = 5 + 2 Q(k - 1)
// pairs (itself, and the two pairs of one of them with a parent of the
// other, each a pair with itself and the sib pair below), Q(0) = 3 (the
// founders and two unknown parents): Q(k) = 2^(k+3) - 5, and the 2g animals
// of g generations open 2 (Q(0) + ... + Q(g - 1)) = 16 (2^g - 1) - 10g.
double full_sib_pairs(int g) { return 16.0 * (std::ldexp(1.0, g) - 1.0) - 10.0 * g; }

// A chain in which each animal is the offspring of the two before it; the
// pair (c<k>, c<k-1>) opens 2k - 1 pairs: N^2 - 2N for N animals.
Calistrom::PedArray chain_array(int N) {
  Calistrom::PedArray ped(static_cast<std::size_t>(N) + 1);
  for (int k = 1; k <= N; ++k) ped[static_cast<std::size_t>(k)] = {k > 1 ? k - 1 : 0, k > 2 ? k - 2 : 0, k, 0};
  return ped;
}

// Generations of per_gen animals from founders, sires drawn from the
// first `sires` animals of the generation before, dams from the others;
// ordered parents first, or by generation (ties) with one dam in ten
// unknown, then the group code of its offspring's generation.
Calistrom::PedArray generations_array(int gens, int per_gen, int sires, bool by_generation, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 1 << 20);
  const int n = per_gen * gens;
  Calistrom::PedArray ped(static_cast<std::size_t>(n) + 1);
  for (int k = 1; k <= n; ++k) {
    Calistrom::PedEntry& e = ped[static_cast<std::size_t>(k)];
    const int gen = (k - 1) / per_gen;
    e.ord = by_generation ? gen + 1 : k;
    e.grp = gen + 1;
    if (gen == 0) continue;
    const int first = (gen - 1) * per_gen + 1;
    e.s = first + pick(rng) % sires;
    e.d = first + sires + pick(rng) % (per_gen - sires);
    if (by_generation && pick(rng) % 10 == 0) e.d = -e.grp;
  }
  return ped;
}

// A pedigree listed as in a file, parents before their offspring: the
// sire and dam of each animal as positions in the list (from 1; 0
// unknown). The program numbers and orders the animals of such a file by
// their positions, and so does array().
struct Listed {
  std::vector<std::pair<int, int>> parents;
  int add(int s, int d) {
    parents.push_back({s, d});
    return static_cast<int>(parents.size());
  }
  Calistrom::PedArray array() const {
    Calistrom::PedArray ped(1);
    for (const auto& [s, d] : parents) ped.push_back({s, d, static_cast<int>(ped.size()), 0});
    return ped;
  }
  std::string text() const {
    auto id = [](int k) { return k > 0 ? "a" + std::to_string(k) : std::string("0"); };
    std::string t;
    for (std::size_t k = 0; k < parents.size(); ++k)
      t += id(static_cast<int>(k) + 1) + " " + id(parents[k].first) + " " + id(parents[k].second) + "\n";
    return t;
  }
};

// A shallow mass of n animals in `generations` generations (4 unless
// given): the first founders, each later one the offspring of animals of
// the generations before; sires at even positions, dams at odd ones.
void add_shallow_mass(Listed& l, int n, std::mt19937& rng, int generations = 4) {
  const int first = static_cast<int>(l.parents.size()) + 1, per = n / generations / 2 * 2;  // even
  auto pick = [&](int before, int parity) {
    const int k = static_cast<int>(rng() % static_cast<unsigned>(before * per));
    return first + k - k % 2 + parity;
  };
  for (int k = 0; k < n; ++k) {
    const int g = std::min(k / per, generations - 1);
    if (g == 0)
      l.add(0, 0);
    else
      l.add(pick(g, 0), pick(g, 1));
  }
}

// A line of full-sib matings of g generations from two founders (x<t>,
// y<t>, as add_full_sib_line); the position of its last sire.
int add_full_sibs(Listed& l, int g) {
  int x = 0, y = 0;
  for (int t = 0; t <= g; ++t) {
    const int nx = l.add(x, y), ny = l.add(x, y);
    x = nx;
    y = ny;
  }
  return x;
}

// A closed herd of `per` animals a year (an even number) over `years`
// years from `per` founders: each year's sires `sires` males of the three
// years before, its dams any female of the six years before.
void add_closed_herd(Listed& l, int years, int per, int sires, std::mt19937& rng) {
  const int first = static_cast<int>(l.parents.size()) + 1;
  for (int y = 0; y < years; ++y) {
    std::vector<int> bulls;
    auto among = [&](int back, int parity) {
      const int lo = std::max(0, y - back) * per;
      const int k = lo + static_cast<int>(rng() % static_cast<unsigned>(y * per - lo));
      return first + k - k % 2 + parity;
    };
    for (int k = 0; y > 0 && k < sires; ++k) bulls.push_back(among(3, 0));
    for (int k = 0; k < per; ++k) {
      if (y == 0)
        l.add(0, 0);
      else
        l.add(bulls[rng() % bulls.size()], among(6, 1));
    }
  }
}

// Discrete generations of per_gen animals from founders, sires drawn from
// the first `sires` animals of the generation before, dams from the
// others.
void add_generations(Listed& l, int gens, int per_gen, int sires, std::mt19937& rng) {
  const int first = static_cast<int>(l.parents.size()) + 1;
  for (int g = 0; g < gens; ++g)
    for (int k = 0; k < per_gen; ++k) {
      const int before = first + (g - 1) * per_gen;
      if (g == 0)
        l.add(0, 0);
      else
        l.add(before + static_cast<int>(rng() % static_cast<unsigned>(sires)),
              before + sires + static_cast<int>(rng() % static_cast<unsigned>(per_gen - sires)));
    }
}

// The pairs of a round of method 1 with the count of each pair of two
// different animals kept once worked out (a map), by the rule of the
// recursion, for pedigrees whose rounds would take hours: an unknown
// parent, a group or an animal with itself one pair; else the pair and
// those of the earlier animal with each parent of the later (ties: the
// first taken into its parents).
double pairs_kept(const Calistrom::PedArray& ped) {
  std::unordered_map<std::uint64_t, double> kept;
  std::function<double(int, int)> count = [&](int a, int b) {
    if (a < 1 || b < 1 || a == b) return 1.0;
    const std::uint64_t key = static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint32_t>(b);
    if (const auto it = kept.find(key); it != kept.end()) return it->second;
    const bool b_later = ped[static_cast<std::size_t>(a)].ord < ped[static_cast<std::size_t>(b)].ord;
    const int x = b_later ? b : a, y = b_later ? a : b;
    const double v = 1.0 + count(y, ped[static_cast<std::size_t>(x)].s) + count(y, ped[static_cast<std::size_t>(x)].d);
    kept.emplace(key, v);
    return v;
  };
  double sum = 0.0;
  for (std::size_t k = 1; k < ped.size(); ++k)
    if (ped[k].s > 0 && ped[k].d > 0) sum += count(ped[k].s, ped[k].d);
  return sum;
}

// The shapes of a round that the count once missed: `sires` founder dams
// listed first, so that they come before every other animal; a shallow
// mass of `generations`; a line of full sibs of g generations (g < 0: the
// mass alone); then a sire line of `sires` generations from the line's
// last sire, each sire on one of the founder dams.
Listed mass_then_lines(int mass, int g, int sires, unsigned seed, int generations = 4) {
  std::mt19937 rng(seed);
  Listed l;
  for (int k = 0; k < sires; ++k) l.add(0, 0);
  add_shallow_mass(l, mass, rng, generations);
  if (g < 0) return l;  // the mass alone
  int sire = add_full_sibs(l, g);
  for (int k = 1; k <= sires; ++k) sire = l.add(sire, k);
  return l;
}
// Worked by hand: the pairs of the two lines of mass_then_lines. The sire
// S<k> of the line (S<0> the line's last sire x<g>) opens for the pair
// of its parents, S<k-1> with its founder dam D<k>, the pairs of D<k> with
// every node of the tree of ancestors of S<k-1> (D<k> comes before all
// of them): D<k> with S<j> opens its own, that with S<j-1> and the three
// of D<k> with D<j> (two founders), and D<k> with x<g> the 2^(g+2) - 1
// of the tree of x<g>. So S<k> opens 2^(g+2) - 1 + 4 (k - 1), and the
// line 2 L (L - 1) + L (2^(g+2) - 1); the full sibs full_sib_pairs(g).
double lines_pairs(int g, int sires) {
  const double L = sires;
  return full_sib_pairs(g) + 2.0 * L * (L - 1.0) + L * (std::ldexp(1.0, g + 2) - 1.0);
}

// The count of method 1's pairs against the pairs that a round of method 1
// opens in its recursion, and against the counts worked by hand for full
// sibs and chains. Random pedigrees, ordered parents first or by
// generation (ties, and unknown parents as group codes), numbered in a
// random order.
TEST(CalistromMethod1Pairs, CountsAreThePairsTheRecursionOpens) {
  struct Case {
    std::string what;
    Calistrom::PedArray ped;
    int groups;
    double by_hand;  // -1: none
  };
  std::vector<Case> cases;
  for (const int g : {1, 5, 18})
    cases.push_back({"full sibs, " + std::to_string(g) + " generations", renumbered(full_sib_array(g), 5), 0,
                     full_sib_pairs(g)});
  for (const int N : {3, 50, 2000}) cases.push_back({"chain of " + std::to_string(N), chain_array(N), 0, N * (N - 2.0)});
  for (const bool by_generation : {false, true})
    cases.push_back({by_generation ? "random, by generation" : "random, parents first",
                     renumbered(generations_array(7, 8, 3, by_generation, 53), 11), by_generation ? 7 : 0, -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Calistrom::State st;
    st.ped = c.ped;
    st.nanim = static_cast<int>(c.ped.size()) - 1;
    const Calistrom::Method1Cost cost = Calistrom::method1_cost(st);
    EXPECT_TRUE(cost.complete);
    const double opened = pairs_of_a_round(c.ped, c.groups);
    EXPECT_EQ(cost.pairs, opened);
    if (c.by_hand >= 0) {
      EXPECT_EQ(cost.pairs, c.by_hand);
    } else {
      EXPECT_GT(opened, 1000.0);  // enough pairs met again to try the table
    }
  }
}

// Past its table the count estimates the animals left from descents of
// their recursion, wherever they lie in the pedigree. A line of full sibs
// and a chain are estimated exactly (each pair has two terms of the same
// size or one that ends at once): alone, and after 2,000 pairs of founders
// with one offspring each (3 pairs an offspring), with room for 50 pairs,
// where the first animals are no sample of the rest. A random pedigree of
// 10 generations, numbered in a random order, is estimated within 2 % of
// the pairs that a round opens; with the animals of the last generations
// last in number order, as a pedigree that deepens over time, too.
TEST(CalistromMethod1Pairs, EstimateReachesTheWholePedigree) {
  auto families_then = [](const Calistrom::PedArray& tail) {
    const int families = 2000;
    Calistrom::PedArray ped(1);
    for (int f = 0; f < families; ++f) {
      const int k = static_cast<int>(ped.size());
      ped.push_back({0, 0, k, 0});
      ped.push_back({0, 0, k + 1, 0});
      ped.push_back({k, k + 1, k + 2, 0});
    }
    const int shift = static_cast<int>(ped.size()) - 1;
    for (std::size_t k = 1; k < tail.size(); ++k) {
      const Calistrom::PedEntry& e = tail[k];
      ped.push_back({e.s > 0 ? e.s + shift : e.s, e.d > 0 ? e.d + shift : e.d, e.ord + shift, 0});
    }
    return ped;
  };
  struct Case {
    std::string what;
    Calistrom::PedArray ped;
    double want;  // -1: within 10 % of the pairs of a round
  };
  const std::vector<Case> cases = {
      {"full sibs, 20 generations", full_sib_array(20), full_sib_pairs(20)},
      {"chain of 400", chain_array(400), 400.0 * 398},
      {"families, then full sibs", families_then(full_sib_array(20)), 6000 + full_sib_pairs(20)},
      {"families, then a chain", families_then(chain_array(400)), 6000 + 400.0 * 398},
      {"random, numbered at random", renumbered(generations_array(10, 150, 15, false, 7), 3), -1},
      {"random, the deepest last", generations_array(10, 150, 15, false, 7), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Calistrom::State st;
    st.ped = c.ped;
    st.nanim = static_cast<int>(c.ped.size()) - 1;
    const Calistrom::Method1Cost cost = Calistrom::method1_cost(st, 50);
    EXPECT_FALSE(cost.complete);
    EXPECT_GE(cost.sampled, cost.left);
    EXPECT_EQ(cost.probed, cost.sampled);
    if (c.want >= 0) {
      EXPECT_NEAR(cost.pairs, c.want, 1e-9 * c.want);  // exact, but for the rounding of the weights
    } else {
      const double opened = pairs_of_a_round(c.ped);
      EXPECT_GT(opened, 1e6);
      EXPECT_NEAR(cost.pairs, opened, 0.02 * opened) << cost.pairs / opened;
    }
  }
  // With fewer pairs to descend than the animals left, a sample of them is
  // taken and scaled: 2,000 offspring of founders, 3 pairs each, from the
  // descents of some hundreds.
  Calistrom::State st;
  st.ped = families_then(Calistrom::PedArray(1));
  st.nanim = static_cast<int>(st.ped.size()) - 1;
  const Calistrom::Method1Cost cost = Calistrom::method1_cost(st, 50, 500);
  EXPECT_EQ(cost.counted, 50);
  EXPECT_EQ(cost.left, 1950);
  EXPECT_EQ(cost.probed, 500);
  EXPECT_EQ(cost.pairs, 6000.0);
}

// Past its table the count also finds the pairs that lie under a small
// term: a sire line on founder dams over a line of full sibs, after a
// shallow mass, where every sire of the line opens the whole tree of the
// full sibs under a chain of terms beside which the founder dams end at
// once (a descent with even chances reached it k generations down with a
// chance of 2^-k); a long sire line; a closed herd of overlapping
// generations after a shallow mass. Each is estimated within 5 % of the
// pairs that a round of method 1 opens on it (numbered in a random
// order), from every animal left and from a sample of 600 of them; the
// pairs of the two lines alone are those worked by hand.
TEST(CalistromMethod1Pairs, EstimateFollowsLinesUnderSmallTerms) {
  std::mt19937 rng(5);
  Listed herd;
  add_shallow_mass(herd, 3000, rng);
  add_closed_herd(herd, 25, 20, 3, rng);
  struct Case {
    std::string what;
    Listed listed;
    int g, sires;  // the lines of mass_then_lines; sires 0: none
  };
  const std::vector<Case> cases = {
      {"mass, full sibs of 12 generations, sire line of 200", mass_then_lines(3000, 12, 200, 1), 12, 200},
      {"mass, full sibs of 3 generations, sire line of 1500", mass_then_lines(3000, 3, 1500, 2), 3, 1500},
      {"mass, closed herd", herd, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sires > 0) {
      EXPECT_EQ(pairs_of_a_round(mass_then_lines(0, c.g, c.sires, 1).array()), lines_pairs(c.g, c.sires));
    }
    Calistrom::State st;
    st.ped = renumbered(c.listed.array(), 9);
    st.nanim = static_cast<int>(st.ped.size()) - 1;
    const double opened = pairs_of_a_round(st.ped);
    EXPECT_GT(opened, 1e6);
    for (const i64 probes : {i64(1) << 17, i64(600)}) {
      SCOPED_TRACE(probes);
      const Calistrom::Method1Cost cost = Calistrom::method1_cost(st, 64, i64(1) << 22, probes);
      EXPECT_FALSE(cost.complete);
      EXPECT_GT(cost.sampled, probes / 4);
      EXPECT_LT(cost.sampled, 2 * probes);
      EXPECT_NEAR(cost.pairs, opened, 0.05 * opened) << cost.pairs / opened;
    }
  }
}

// A line of full-sib matings 40 generations deep, listed youngest first:
// method 1 would open 16 (2^40 - 1) - 400 pairs a round (some hours). The
// line that says so and names the other methods comes right after the
// line of the method, within seconds; the run is then killed. On a line
// 110 generations deep (16 (2^110 - 1) - 1100, some 2e34 pairs) the count
// stops at its bound of 1e30 and the line says "more than". Methods 2
// and 3 on the first line, and method 1 on 20 generations (1.7e7 pairs, a
// tenth of a second), run through without it.
TEST(CalistromMethod1Pairs, DeepLineIsToldBeforeTheRounds) {
  TempDir dir;
  auto line_of = [](int gens) {
    std::string text;
    for (int t = gens; t >= 1; --t) {
      const std::string p = std::to_string(t - 1);
      text += "y" + std::to_string(t) + " x" + p + " y" + p + "\n";
      text += "x" + std::to_string(t) + " x" + p + " y" + p + "\n";
    }
    return text + "y0 0 0\nx0 0 0\n";
  };
  write_file("deep.txt", line_of(40));
  write_file("deeper.txt", line_of(110));
  write_file("short.txt", line_of(20));
  char count[32];
  std::snprintf(count, sizeof count, "%.3g", 16.0 * (std::ldexp(1.0, 40) - 1.0) - 400.0);
  ASSERT_EQ(std::string(count), "1.76e+13");
  ASSERT_GT(16.0 * (std::ldexp(1.0, 110) - 1.0) - 1100.0, 1e30);
  const std::string head = " Calculating Inbreeding coefficients with Recursive method\n";
  struct Told {
    const char* file;
    std::string pairs;
    int generations;
  };
  for (const Told& c : {Told{"deep.txt", count, 41}, Told{"deeper.txt", "more than 1e+30", 111}}) {
    SCOPED_TRACE(c.file);
    const std::string advice = head + " Method 1 keeps no relationship coefficient and opens " + c.pairs +
                               " pairs of animals a round on this pedigree, whose longest line of ancestors has " +
                               std::to_string(c.generations) +
                               " generations: --method 2 (coefficients kept in memory) or --method 3 (Meuwissen and "
                               "Luo) is much faster\n";
    testsupport::Background run =
        testsupport::start_background({SDIST_BINARY_DIR "/Calistrom/Calistrom", "--pedfile", c.file}, "deep.out");
    const bool told = testsupport::wait_until(
        [&] { return std::filesystem::exists("deep.out") && read_file("deep.out").find(advice) != std::string::npos; },
        10);
    ::kill(run.pid, SIGKILL);
    testsupport::wait_background(run);
    EXPECT_TRUE(told) << read_file("deep.out");
    EXPECT_EQ(read_file("deep.out").find(" Round:"), std::string::npos);
    std::filesystem::remove("deep.out");
  }

  for (const std::string args : {"--pedfile deep.txt --method 2", "--pedfile deep.txt --method 3",
                                 "--pedfile short.txt --method 1"}) {
    Result r = run_program(args);
    ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
    EXPECT_EQ(r.out.find("Method 1 keeps"), std::string::npos) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("\n Creating output file: "), std::string::npos) << args << "\n" << r.out;
  }
}

// Pedigrees that deepen over time, listed oldest first, so that the first
// animals counted are the shallow ones, and the shapes of rounds that took
// minutes without a word: 16 generations of 500 animals with 50 sires a
// generation (6.6e11 pairs a round, half an hour), and after a shallow mass
// of 40,000 animals in 6 generations a line of full sibs of 30 generations
// (1.7e10 pairs), a line of full sibs of 24 generations and a sire line of
// 100 on founder dams (7.0e9 pairs, 17 s a round here), and a line of
// full sibs of 20 generations and a sire line of 1,500 (6.3e9). Method 1
// says so right after the line of the method, before any round, with an
// estimate within 2 % of the pairs: those of the lines worked by hand and
// those of the rest counted with each pair's count kept; the runs are then
// killed. After a mass of 20,000 animals, lines of full sibs of 26 and 27
// generations (1.1e9 and 2.1e9 pairs, rounds of 2 to 6 s) get no such
// line, neither from the count nor from the round's clock: the full sibs
// are the last animals of the round, so each run is followed to the line
// of its round (or to the line of the method 1 advice, which fails the
// test at once) and killed there. The mass alone runs through without it.
TEST(CalistromMethod1Pairs, DeepeningPedigreesAreToldShallowOnesNot) {
  TempDir dir;
  std::mt19937 rng(29);
  Listed deepening;
  add_generations(deepening, 16, 500, 50, rng);
  const Listed mass = mass_then_lines(40000, -1, 0, 3, 6);
  write_file("mass.txt", mass.text());
  const std::string head = " Calculating Inbreeding coefficients with Recursive method\n";
  auto tail = [](int generations) {
    return " pairs of animals a round on this pedigree, whose longest line of ancestors has " +
           std::to_string(generations) +
           " generations: --method 2 (coefficients kept in memory) or --method 3 (Meuwissen and Luo) is much faster\n";
  };
  // Runs the program on the file until one of the texts is in its output,
  // then kills it; its output.
  const std::string started = "\n at   10 % - ";  // a round's first line of progress
  auto run_until = [](const std::string& file, const std::vector<std::string>& texts) {
    testsupport::Background run =
        testsupport::start_background({SDIST_BINARY_DIR "/Calistrom/Calistrom", "--pedfile", file}, "run.out");
    testsupport::wait_until(
        [&] {
          const std::string out = std::filesystem::exists("run.out") ? read_file("run.out") : std::string();
          return std::any_of(texts.begin(), texts.end(),
                             [&](const std::string& t) { return out.find(t) != std::string::npos; });
        },
        120);
    ::kill(run.pid, SIGKILL);
    testsupport::wait_background(run);
    const std::string out = read_file("run.out");
    std::filesystem::remove("run.out");
    return out;
  };
  struct Told {
    std::string what;
    Listed listed;
    int generations;
    double by_hand;  // the pairs of its lines
    Listed rest;     // the animals of its other pairs
  };
  const std::vector<Told> told = {
      {"16 generations of 500", deepening, 16, 0, deepening},
      {"mass, full sibs of 30", mass_then_lines(40000, 30, 0, 3, 6), 31, full_sib_pairs(30), mass},
      {"mass, full sibs of 24, sire line of 100", mass_then_lines(40000, 24, 100, 3, 6), 125, lines_pairs(24, 100),
       mass},
      {"mass, full sibs of 20, sire line of 1500", mass_then_lines(40000, 20, 1500, 3, 6), 1521,
       lines_pairs(20, 1500), mass},
  };
  for (const Told& c : told) {
    SCOPED_TRACE(c.what);
    const double want = c.by_hand + pairs_kept(c.rest.array());
    write_file("told.txt", c.listed.text());
    // No line of the count comes once a round has started.
    const std::string out = run_until("told.txt", {tail(c.generations), started});
    const std::string opens = head + " Method 1 keeps no relationship coefficient and opens an estimated ";
    const std::size_t at = out.find(opens);
    ASSERT_NE(at, std::string::npos) << out;
    std::size_t used = 0;
    const double pairs = std::stod(out.substr(at + opens.size()), &used);
    EXPECT_EQ(out.substr(at + opens.size() + used, tail(c.generations).size()), tail(c.generations));
    EXPECT_NEAR(pairs, want, 0.02 * want);
    EXPECT_EQ(out.find(" Round:"), std::string::npos) << out;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers these rounds run ten times slower or more (52 s
  // for 27 generations alone), past the round's clock of 30 s: only the
  // other halves run there.
  for (const int g : {26, 27}) {
    SCOPED_TRACE(g);
    write_file("few_seconds.txt", mass_then_lines(20000, g, 0, 6).text());
    const std::string round = "\n Round: 1 elapsed time: ";
    const std::string out = run_until("few_seconds.txt", {round, "Method 1 keeps"});
    EXPECT_NE(out.find(head), std::string::npos) << out;
    // The round's line: every animal of the round, the full sibs last,
    // has been through the recursion.
    EXPECT_NE(out.find(round), std::string::npos) << out;
    EXPECT_EQ(out.find("Method 1 keeps"), std::string::npos) << out;
  }
#endif
  Result r = run_program("--pedfile mass.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Method 1 keeps"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n Round: 1 elapsed time: "), std::string::npos) << r.out;
}

// A round that the count does not foresee as slow says so from its own
// clock once it has run the seconds set (30 by default), before the
// line of the round, once: here with a thousandth of a second set, on 20
// lines of full sibs of 17 generations (4.2e7 pairs, some hundredths of a
// second, none past 6e5 for one animal), and on a chain of 34 whose last
// animal has one offspring with a founder that comes before all (the
// chain's pairs are 34 * 32, the offspring's are those of the tree of
// ancestors of the chain's last, 2 Fib(36) - 1 = 3e7, all in the last
// relationship of the round). With the default the same rounds run
// through without it.
TEST(CalistromMethod1Pairs, RoundThatRunsLongSaysSoFromItsClock) {
  Calistrom::PedArray lines(1);
  for (int k = 0; k < 20; ++k) add_full_sib_line(lines, 17);
  const int N = 34;
  Calistrom::PedArray chain = {{}, {0, 0, 1, 0}};
  const Calistrom::PedArray links = chain_array(N);
  for (std::size_t k = 1; k < links.size(); ++k)
    chain.push_back({links[k].s > 0 ? links[k].s + 1 : 0, links[k].d > 0 ? links[k].d + 1 : 0, links[k].ord + 1, 0});
  chain.push_back({1, N + 1, N + 2, 0});
  double fib[N + 3] = {0, 1};
  for (int k = 2; k <= N + 2; ++k) fib[k] = fib[k - 1] + fib[k - 2];
  struct Case {
    std::string what;
    Calistrom::PedArray ped;
    double pairs;
    int generations;
  };
  const std::vector<Case> cases = {{"20 lines of 17", lines, 20 * full_sib_pairs(17), 18},
                                   {"a founder with a chain's last", chain, N * (N - 2.0) + 2 * fib[N + 2] - 1, N + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(pairs_of_a_round(c.ped, 0, &out, 0.001f), c.pairs);
    const std::string said = " Method 1 keeps no relationship coefficient and has run ";
    const std::size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;
    EXPECT_LT(at, out.find("\n Round: 1 elapsed time: ")) << out;
    std::size_t used = 0;
    EXPECT_GE(std::stod(out.substr(at + said.size()), &used), 0.001) << out;
    EXPECT_EQ(out.substr(at + said.size() + used, out.find('\n', at) - at - said.size() - used),
              " s of a round on this pedigree, whose longest line of ancestors has " + std::to_string(c.generations) +
                  " generations: --method 2 (coefficients kept in memory) or --method 3 (Meuwissen and Luo) is much "
                  "faster");
    EXPECT_EQ(pairs_of_a_round(c.ped, 0, &out), c.pairs);
    EXPECT_EQ(out.find("Method 1 keeps"), std::string::npos) << out;
    EXPECT_NE(out.find("\n Round: 1 elapsed time: "), std::string::npos) << out;
  }
}

TEST(CalistromInbreeding, LoopIsReportedAndOtherAnimalsComputed) {
  TempDir dir;
  copy_fixture("loop.txt");
  for (int method : {1, 3}) {
    Result r = run_program("--pedfile loop.txt --method " + std::to_string(method));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string head = " Animals with \"loops\" in pedigree: 2\n";
    std::size_t p = r.out.find("\n" + head);
    ASSERT_NE(p, std::string::npos) << r.out;
    // The loop by its animals' identifiers, then the two animals of the
    // loop, not C below it, between the lines.
    std::string listing = r.out.substr(p + 1 + head.size());
    auto lines = lines_of(listing);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], " pedigree loop of 2 animals, each a parent of the next: A -> B -> A");
    std::vector<std::string> listed;
    for (int k = 1; k < 3; ++k) listed.push_back(lines[static_cast<std::size_t>(k)].substr(0, 1));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(lines[3] + "\n", head);
    auto m = read_solinb("loop.txt.solinb");
    ASSERT_EQ(m.size(), 6u);
    EXPECT_DOUBLE_EQ(m.at("Z"), 0.25);  // Y x X, X the sire of Y
    EXPECT_DOUBLE_EQ(m.at("A"), 0.0);
    EXPECT_DOUBLE_EQ(m.at("C"), 0.0);
  }
}

// A herd of 8 generations (its own generator, a fixed seed) in which a bull
// X is made the son of his own grandson Y (X the sire of S, S the sire of
// Y): only X, S and Y lose their parents, and every other animal, the many
// descendants of the loop included, has the coefficient of the tabular
// method on the herd's pedigree with those three parents unknown, by every
// method. The file's lines are shuffled, parents after their progeny.
TEST(CalistromInbreeding, DescendantsOfALoopKeepTheirParents) {
  TempDir dir;
  constexpr int per_gen = 40, gens = 8, n = per_gen * gens;
  std::mt19937 gen(20261225);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  // Animal i of generation g is i / per_gen; even positions are males.
  // Parents come from the two generations before, few sires, so that the
  // herd is inbred.
  testsupport::ParentList par(static_cast<std::size_t>(n), {-1, -1});
  for (int i = per_gen; i < n; ++i) {
    const int g = i / per_gen;
    const int from = std::max(0, g - 2) * per_gen, to = g * per_gen - 1;
    int s = -1, d = -1;
    do s = pick(from, std::min(to, from + 9)); while (s % 2 != 0);
    do d = pick(from, to); while (d % 2 == 0);
    par[static_cast<std::size_t>(i)] = {s, d};
  }
  // Descendants of animal a (a included), in this parents-first list.
  auto descendants = [&](int a) {
    std::vector<char> below(static_cast<std::size_t>(n), 0);
    below[static_cast<std::size_t>(a)] = 1;
    for (int i = a + 1; i < n; ++i) {
      const auto [s, d] = par[static_cast<std::size_t>(i)];
      below[static_cast<std::size_t>(i)] = (s >= 0 && below[static_cast<std::size_t>(s)]) ||
                                           (d >= 0 && below[static_cast<std::size_t>(d)]);
    }
    return below;
  };
  // X in generation 1, S a son of X, Y a son of S, neither with a dam that
  // descends from X: the loop X -> S -> Y -> X is then the only one.
  int x = -1, s = -1, y = -1;
  for (int cx = per_gen; cx < 2 * per_gen && y < 0; cx += 2) {
    const std::vector<char> below = descendants(cx);
    for (int cs = cx + 1; cs < n && y < 0; ++cs) {
      if (par[static_cast<std::size_t>(cs)].first != cx || below[static_cast<std::size_t>(par[cs].second)]) continue;
      for (int cy = cs + 1; cy < n && y < 0; ++cy)
        if (par[static_cast<std::size_t>(cy)].first == cs && !below[static_cast<std::size_t>(par[cy].second)]) {
          x = cx;
          s = cs;
          y = cy;
        }
    }
  }
  ASSERT_GE(y, 0) << "no bull with a grandson by his son in the herd";
  auto name = [](int i) { return "DEU00041030" + std::to_string(1000 + i); };
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    const auto [ps, pd] = i == x ? std::pair<int, int>{y, par[static_cast<std::size_t>(x)].second}
                                 : par[static_cast<std::size_t>(i)];
    lines.push_back(name(i) + " " + (ps < 0 ? "0" : name(ps)) + " " + (pd < 0 ? "0" : name(pd)));
  }
  std::shuffle(lines.begin(), lines.end(), gen);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  write_file("herd.txt", text);

  testsupport::ParentList cut = par;
  for (int a : {x, s, y}) cut[static_cast<std::size_t>(a)] = {-1, -1};
  const std::vector<double> f = tabular(cut);
  const std::vector<char> below = descendants(x);
  int inbred_below = 0;
  for (int i = 0; i < n; ++i) inbred_below += below[static_cast<std::size_t>(i)] && i != x && i != s && i != y &&
                                               f[static_cast<std::size_t>(i)] > 0.01;
  ASSERT_GE(inbred_below, 20) << "the loop's descendants are too few or not inbred: the test would show nothing";

  const std::vector<std::string> loop = {name(x), name(s), name(y)};
  for (int method : {1, 2, 3}) {
    Result r = run_program("--pedfile herd.txt --method " + std::to_string(method));
    ASSERT_EQ(r.status, 0) << method << "\n" << r.out;
    EXPECT_NE(r.out.find("\n Animals with \"loops\" in pedigree: 3\n"), std::string::npos) << r.out;
    bool named = false;
    for (int k = 0; k < 3; ++k)
      named = named || r.out.find("\n pedigree loop of 3 animals, each a parent of the next: " + loop[k % 3] +
                                  " -> " + loop[(k + 1) % 3] + " -> " + loop[(k + 2) % 3] + " -> " + loop[k % 3] +
                                  "\n") != std::string::npos;
    EXPECT_TRUE(named) << r.out;
    const auto m = read_solinb("herd.txt.solinb");
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(m.at(name(i)), f[static_cast<std::size_t>(i)], 1e-7) << "method " << method << ", " << name(i);
  }
}

// ---------------------------------------------------------------- limits of the system

// The example's two runs (examples/Calistrom) under an address-space limit
// of about 1e9 bytes, as shared clusters set it (`ulimit -v`): the result
// files of the same runs without the limit, byte for byte.
TEST(CalistromLimits, ExampleRunsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  const std::string example = SDIST_SOURCE_DIR "/examples/Calistrom/";
  const std::vector<std::string> runs = {"--pedfile pedigree.txt --yob --niter 10",
                                         "--pedfile pedigree.txt --method 2 --sfile sires.txt --dfile dams.txt --allped"};
  std::map<bool, std::map<std::string, std::string>> files;
  for (const bool limited : {false, true}) {
    TempDir dir;
    for (const char* name : {"pedigree.txt", "sires.txt", "dams.txt"})
      std::filesystem::copy_file(example + name, name);
    for (const std::string& args : runs) {
      Result r = run_program(args, limited ? "ulimit -v 976562; " : "");
      ASSERT_EQ(r.status, 0) << args << (limited ? " under the limit\n" : "\n") << r.out;
      for (const char* name : {"pedigree.txt.solinb", "sires.txt_dams.txt.matings", "sires.txt_dams.txt.matings.csv"})
        if (std::filesystem::exists(name)) files[limited][args + ": " + name] = read_file(name);
    }
  }
  ASSERT_EQ(files[false].size(), 4u);
  EXPECT_EQ(files[true], files[false]);
}

// ---------------------------------------------------------------- year-of-birth groups

// Worked by hand. Round 1: all groups 0; E and F (full-sib offspring) 0.25,
// G = E x F 0.375, mean 0.875 / 11. Round 2: group 2006 averages E and F
// (0.25), group 2009 has G only (0.375): U (sire unknown, 2006) 0.25, V
// (dam removed: born the same year, 2009) 0.375, the founder H (2009)
// 0.375; mean 1.875 / 11. Round 3 repeats round 2: convergence 0, the
// rounds end although ten were allowed.
TEST(CalistromGroups, RoundsConvergeWithYearGroups) {
  TempDir dir;
  copy_fixture("yob.txt");
  copy_fixture("yob_fixed.txt");
  for (const std::string& how : {std::string("yob.txt"), std::string("yob_fixed.txt --fmt '(a4,1x,a4,1x,a4,1x,i4)'"),
                                 std::string("yob_fixed.txt --fmt '(A4,T6,A4,1X,A4,t16,I4)'")}) {
    for (int method : {1, 2}) {
      Result r = run_program("--pedfile " + how + " --yob --niter 10 --method " + std::to_string(method));
      ASSERT_EQ(r.status, 0) << r.out;
      const std::string file = how.substr(0, how.find(' '));
      EXPECT_NE(r.out.find(" Min YOB: 2000 - Max YOB: 2009\n"), std::string::npos);
      EXPECT_NE(r.out.find(" Animal: V                    Born       2009  before DAM: G                    YOB "
                           "      2009\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(" convergence:  0.79545E-01\n Average inbreeding:    0.07955  # of  animals:         11\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(" convergence:  0.90909E-01\n Average inbreeding:    0.17045"), std::string::npos);
      EXPECT_NE(r.out.find(" Round: 3 elapsed time:"), std::string::npos);
      EXPECT_EQ(r.out.find(" Round: 4 "), std::string::npos);
      EXPECT_NE(r.out.find(" convergence:   0.0000    \n"), std::string::npos);
      auto m = read_solinb(file + ".solinb");
      const std::map<std::string, double> want = {{"A", 0},     {"B", 0},     {"C", 0},     {"D", 0},
                                                  {"E", 0.25},  {"F", 0.25},  {"G", 0.375}, {"U", 0.25},
                                                  {"V", 0.375}, {"H", 0.375}, {"W", 0}};
      EXPECT_EQ(m, want) << how << " method " << method;
      auto avg = lines_of(read_file(file + ".inbavgs"));
      ASSERT_EQ(avg.size(), 3u * 14u);
      EXPECT_EQ(avg[0], "");
      EXPECT_EQ(avg[2], " Average inbreeding by upg  based on YOB or UPG");
      EXPECT_EQ(avg[3], " code #Rec #Rec_used_avginb     avginb");
      // Round 2: 2003 has C, D and W (W's dam removed), 2 with both parents.
      EXPECT_EQ(avg[14 + 7], "2003     3                2    0.00000");
      EXPECT_EQ(avg[14 + 10], "2006     3                2    0.25000");
      EXPECT_EQ(avg[14 + 13], "2009     3                1    0.37500");
      EXPECT_EQ(avg[14 + 5], "2001     0                0    0.00000");
    }
  }
}

// A year past the 4 columns of the group averages, and a year of 100,000
// animals (a national pedigree has more) past the 5 columns of its count:
// the field widens by a blank rather than print asterisks, and the line
// reads by words as the others do. Founders alone: no inbreeding.
TEST(CalistromInbreeding, GroupAveragesPastTheirFieldsWidenThem) {
  TempDir dir;
  write_file("years.txt", "A 0 0 12000\nB 0 0 12001\n");
  Result r = run_program("--pedfile years.txt --yob");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> avg = lines_of(read_file("years.txt.inbavgs"));
  ASSERT_GE(avg.size(), 6u);
  EXPECT_EQ(avg[4], "12000     1                0    0.00000");
  EXPECT_EQ(avg[5], "12001     1                0    0.00000");

  std::string many;
  for (int i = 1; i <= 100000; ++i) many += "F" + std::to_string(i) + " 0 0 2000\n";
  write_file("many.txt", many);
  r = run_program("--pedfile many.txt --yob");
  ASSERT_EQ(r.status, 0) << r.out;
  avg = lines_of(read_file("many.txt.inbavgs"));
  ASSERT_GE(avg.size(), 5u);
  EXPECT_EQ(avg[4], "2000 100000                0    0.00000");
}

// ---------------------------------------------------------------- pedigree input

TEST(CalistromInput, FaultyRecordsNameFileAndLine) {
  TempDir dir;
  write_file("few.txt", "A 0 0\nB A\nC A B\n");
  Result r = run_program("--pedfile few.txt");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(last_line(r.out), " Error in pedigree file \"few.txt\", line 2: 2 field(s) found, 3 needed (animal, sire, dam)");
  write_file("year.txt", "A 0 0 2001\n\nB A 0 20x5\n");
  r = run_program("--pedfile year.txt --yob");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(last_line(r.out), " Error in pedigree file \"year.txt\", line 3, field 4: year of birth \"20x5\" is not an integer");
  write_file("signs.txt", "A 0 0 2001\nB A 0 +-2005\n");
  r = run_program("--pedfile signs.txt --yob");
  EXPECT_EQ(last_line(r.out), " Error in pedigree file \"signs.txt\", line 2, field 4: year of birth \"+-2005\" is not an integer");
  write_file("fyear.txt", "A   B   C   20.5\n");
  r = run_program("--pedfile fyear.txt --yob --fmt '(a4,a4,a4,i4)'");
  EXPECT_EQ(last_line(r.out), " Error in pedigree file \"fyear.txt\", line 1, columns 13 to 16: year of birth \"20.5\" is not an integer");
  // Layouts that cannot read the record are refused before the file is read.
  for (const char* bad : {"(a4,f4.1,a4)", "(a4,a4)", "(a4,a4,a4)' --yob '", "(a4,a4,a4,i4", "(a4,a4,%s)"}) {
    r = run_program(std::string("--pedfile few.txt --fmt '") + bad + "'");
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(last_line(r.out).find("--fmt FORMAT, can not be used: "), std::string::npos) << bad << r.out;
  }
}

// Every number of a Calistrom run (the numeric arguments and the year of
// birth, in free format and in a layout) that is not a whole number of its
// kind stops the run naming the option, or the file, line and field, and
// the text; no result file is written. In free format commas separate the
// values, so a decimal comma is met only in a layout's fixed columns.
TEST(CalistromInput, NumberFieldsThatAreNotWholeNumbers) {
  TempDir dir;
  copy_fixture("hand.txt");
  const char* texts[] = {"NA", "x", "1e39", "1.5", "6x", "0x10", "0,05", "99999999999"};
  for (const char* option : {"--method", "--niter", "--ngen", "--mngen"})
    for (const char* text : texts) {
      const std::string args = std::string("--pedfile hand.txt --yob ") + option + " " + text;
      Result r = run_program(args);
      EXPECT_NE(r.status, 0) << args;
      EXPECT_EQ(last_line(r.out),
                std::string(" Input conversion error: the value of ") + option + " is not an integer: " + text)
          << args;
      EXPECT_FALSE(std::filesystem::exists("hand.txt.solinb")) << args;
    }
  for (const char* text : texts) {
    const std::string t(text);
    const bool comma = t.find(',') != std::string::npos;
    if (!comma) {
      write_file("free.txt", "A 0 0 2001\nB A 0 " + t + "\n");
      Result r = run_program("--pedfile free.txt --yob");
      EXPECT_NE(r.status, 0) << t;
      EXPECT_EQ(last_line(r.out),
                " Error in pedigree file \"free.txt\", line 2, field 4: year of birth \"" + t + "\" is not an integer")
          << t;
      EXPECT_FALSE(std::filesystem::exists("free.txt.solinb")) << t;
    }
    // The year in columns 7 to 17 of a layout (a3,a3,a3,x,i11).
    std::string y = t;
    y.insert(0, 11 - y.size(), ' ');
    write_file("cols.txt", "A  0  0   " + std::string(7, ' ') + "2001\nB  A  0   " + y + "\n");
    Result r = run_program("--pedfile cols.txt --yob --fmt '(a3,a3,a3,x,i11)'");
    EXPECT_NE(r.status, 0) << t;
    EXPECT_EQ(last_line(r.out), " Error in pedigree file \"cols.txt\", line 2, columns 11 to 21: year of birth \"" + t +
                                    "\" is not an integer")
        << t << "\n" << r.out;
    EXPECT_FALSE(std::filesystem::exists("cols.txt.solinb")) << t;
  }
}

TEST(CalistromInput, IdentityChecksUnknownCodesAndOrphanRecords) {
  TempDir dir;
  // Unknown codes: blanks and zeros in any mix; an animal equal to its sire;
  // sire equal to dam; a record without an animal that names a parent; a
  // duplicated animal; a blank line.
  write_file("ids.txt",
             "A 0 00\n"
             "B A A\n"
             "C C A\n"
             "0 P Q\n"
             "\n"
             "D A B\n"
             "D B 000\n");
  Result r = run_program("--pedfile ids.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nsireID_equal_damID B                    A                    A                   \n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nID_equal_sireID C                    C                    A                   \n"),
            std::string::npos);
  EXPECT_NE(r.out.find(" Warning: record without animal at line 4 of ids.txt"), std::string::npos);
  EXPECT_NE(r.out.find(" duplicated animal D"), std::string::npos);
  EXPECT_NE(r.out.find(" Pedigree file \"ids.txt\": 6 records\n"), std::string::npos);
  EXPECT_NE(r.out.find(" Total number of animals in pedigre: 6\n"), std::string::npos);
  auto m = read_solinb("ids.txt.solinb");
  EXPECT_EQ(m.size(), 6u);  // A B C D P Q
  EXPECT_TRUE(m.count("P") && m.count("Q"));
}

// The names in the working folder.
std::set<std::string> folder_files() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.insert(e.path().filename().string());
  return names;
}

// Runs that stop on their input, or on a write that fails part-way: each
// stops with its message and exit status 1, and the result files of an
// earlier complete run stay exactly as they were, with no partial or
// temporary file beside them.
TEST(CalistromInput, RunsThatStopLeaveEarlierResults) {
  // 300 founders born in 2000: a coefficient file of 9,300 bytes, more
  // than the 4 blocks of the full-disk case (also if the shell counts 1024
  // bytes), while standard output stays well below.
  std::string founders;
  for (int i = 1; i <= 300; ++i) founders += "F" + std::to_string(i) + " 0 0 2000\n";
  const std::string trio = "A 0 0\nB 0 0\nC A B\n";
  struct Case {
    std::map<std::string, std::string> files;  // input files
    std::string args;
    std::string message;  // last line of standard output
    std::string before = "";
    int file_blocks = 0;
  };
  const std::string p = " Error in pedigree file \"p.txt\"";
  const std::vector<Case> cases = {
      // Nothing read.
      {{{"p.txt", ""}}, "", p + ": no animal read (0 lines, 0 records)"},
      {{{"p.txt", "\n   \n\n"}}, "", p + ": no animal read (3 lines, 0 records)"},
      {{{"p.txt", trio}}, "--fmt '(T30,A4,A4,A4)'", p + ": no animal read (3 lines, 3 records)"},
      // Lists without a sire or a dam.
      {{{"p.txt", trio}, {"s.txt", ""}, {"d.txt", "C\n"}},
       "--sfile s.txt --dfile d.txt",
       " Error in sire file \"s.txt\": no animal in it"},
      {{{"p.txt", trio}, {"s.txt", "A\n"}, {"d.txt", "\n \n"}},
       "--sfile s.txt --dfile d.txt",
       " Error in dam file \"d.txt\": no animal in it"},
      {{{"p.txt", trio}, {"s.txt", "A\n"}, {"d.txt", "A\nC\n"}},
       "--sfile s.txt --dfile d.txt",
       " Error no sire left: every animal of sire file \"s.txt\" is also in dam file \"d.txt\""},
      // Identifiers that 20 characters would cut into one.
      {{{"p.txt", "A 0 0\n12345678901234567890x 0 0\nC A 12345678901234567890y\n"}},
       "",
       p + ", line 2: animal identifier \"12345678901234567890x\" has 21 characters, more than 20"},
      {{{"p.txt", "A 0 0\nB 0 0\nC A 'B23456789012345678901234'\n"}},
       "",
       p + ", line 3: dam identifier \"B23456789012345678901234\" has 24 characters, more than 20"},
      {{{"p.txt", "ABCDEFGHIJKLMNOPQRSTUVWXY   0   0\n"}},
       "--fmt '(a25,a4,a4)'",
       p + ", line 1: animal identifier \"ABCDEFGHIJKLMNOPQRSTUVWXY\" in a field of 25 characters holds more "
           "than the last 20, which an identifier keeps"},
      {{{"p.txt", trio}, {"s.txt", "A\n123456789012345678901\n"}, {"d.txt", "C\n"}},
       "--sfile s.txt --dfile d.txt",
       " Error in sire file \"s.txt\", line 2: sire identifier \"123456789012345678901\" has 21 characters, "
       "more than 20"},
      // Years that no pedigree has.
      {{{"p.txt", "A 0 0 2000\nB 0 0 2147483647\n"}},
       "--yob",
       p + ", line 2: years of birth (with the estimated years of parents) would run from 2000 to 2147483647, "
           "more than 10000 years"},
      {{{"p.txt", "A 0 0 4\nB A 0 10004\n"}},  // 10001 groups
       "--yob",
       p + ", line 2: years of birth (with the estimated years of parents) would run from 4 to 10004, "
           "more than 10000 years"},
      {{{"p.txt", "A 0 0 2000\nB A 0 2001\n"}},
       "--yob --ngen 2147483647",
       p + ", line 2: year of birth 2001 less 2147483647 (--ngen) gives the estimated year -2147481646 of a "
           "parent, outside 0 to 2147483647"},
      {{{"p.txt", "A 0 0 2000\nB 0 0 -2001\n"}}, "--yob", p + ", line 2: year of birth -2001 is negative"},
      // A pipe cannot be read twice.
      {{{"p.txt", trio}},
       "",
       " Error in pedigree file \"/dev/stdin\": not a regular file; it is read twice, so a pipe or a device "
       "cannot be used",
       "cat p.txt | "},
      // The coefficient file outgrows the room left.
      {{{"p.txt", founders}}, "--yob", " error writing file p.txt.solinb: File too large", "", 4},
  };
  const std::vector<std::string> earlier = {"p.txt.solinb", "p.txt.inbavgs", "s.txt_d.txt.matings",
                                            "s.txt_d.txt.matings.csv"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " / " + c.message);
    TempDir dir;
    std::set<std::string> want = {"calistrom_stdout.txt"};
    for (const auto& [name, text] : c.files) {
      write_file(name, text);
      want.insert(name);
    }
    for (const std::string& f : earlier) {
      write_file(f, "earlier complete " + f + "\n");
      want.insert(f);
    }
    const std::string pedfile = c.before.empty() ? "p.txt" : "/dev/stdin";
    Result r = run_program("--pedfile " + pedfile + " " + c.args, c.before, c.file_blocks);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), c.message) << r.out;
    EXPECT_EQ(folder_files(), want);
    for (const std::string& f : earlier) EXPECT_EQ(read_file(f), "earlier complete " + f + "\n") << f;
  }
}

// Inputs that were read wrongly without a word: a '/' inside an
// identifier, a byte-order mark before the first identifier, and a file
// name longer than 100 characters. Coefficients worked by hand.
TEST(CalistromInput, SlashesMarksAndLongNamesAreReadAsWritten) {
  TempDir dir;
  // X and Y have the sire S and different dams D/1 and D/2: half sibs, so
  // their offspring Z has 0.125 (0.25 if the dams were one animal). Zeros
  // in any number, more than 20 too, stand for an unknown parent.
  write_file("slash.txt", "S 0 0000000000000000000000000\nD/1 0 0\nD/2 0 0\nX S D/1\nY S D/2\nZ X Y\n");
  Result r = run_program("--pedfile slash.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::map<std::string, double> slash = {{"S", 0}, {"D/1", 0}, {"D/2", 0}, {"X", 0}, {"Y", 0}, {"Z", 0.125}};
  EXPECT_EQ(read_solinb("slash.txt.solinb"), slash);

  // D from A and his daughter C: 0.25 (0 if the first A were another
  // animal). The sire list starts with a mark too; C is A's daughter, so
  // their offspring is 25 % inbred.
  const std::string bom = "\xEF\xBB\xBF";
  write_file("bom.txt", bom + "A 0 0\nB 0 0\nC A B\nD A C\n");
  write_file("s.txt", bom + "A\n");
  write_file("d.txt", "C\n");
  r = run_program("--pedfile bom.txt --sfile s.txt --dfile d.txt --allped");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::map<std::string, double> marked = {{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0.25}};
  EXPECT_EQ(read_solinb("bom.txt.solinb"), marked);
  EXPECT_EQ(lines_of(read_file("s.txt_d.txt.matings")).at(1),
            "                   C                    A               25.000");

  // A name of 130 characters, and a file under its first 100 that holds
  // another pedigree: the whole name is read.
  const std::string name = std::string(126, 'n') + ".txt";
  copy_fixture("hand.txt");
  std::filesystem::rename("hand.txt", name);
  write_file(name.substr(0, 100), "E 0 0\n");
  r = run_program("--pedfile " + name);
  ASSERT_EQ(r.status, 0) << r.out;
  auto m = read_solinb(name + ".solinb");
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(m.at("E"), 0.25);
  EXPECT_EQ(m.at("K"), 0.25);
}

// A run leaves the result files of what it computed, replacing those of an
// earlier run, and removes the earlier files under the names it leaves
// unwritten: they would look like its own results.
TEST(CalistromInput, EarlierFilesThatTheRunDoesNotWriteGo) {
  const std::string ped = "A 0 0 2000\nB 0 0 2000\nC A B 2003\nD A C 2006\n";
  struct Case {
    std::string args;
    std::vector<bool> written;  // .solinb, .inbavgs, .matings, .matings.csv
  };
  const std::vector<Case> cases = {
      {"", {true, false, false, false}},
      {"--yob --niter 5", {true, true, false, false}},
      {"--yob --method 3", {true, true, false, false}},  // averages file empty
      {"--sfile s.txt --dfile d.txt", {false, false, true, true}},
      {"--sfile s.txt --dfile d.txt --allped --yob", {true, true, true, true}},
  };
  const std::vector<std::string> outputs = {"p.txt.solinb", "p.txt.inbavgs", "s.txt_d.txt.matings",
                                            "s.txt_d.txt.matings.csv"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    write_file("p.txt", ped);
    write_file("s.txt", "A\n");
    write_file("d.txt", "C\n");
    for (const std::string& f : outputs) write_file(f, "earlier\n");
    Result r = run_program("--pedfile p.txt " + c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      // Mating files are named after the lists: a run without lists has no
      // name of its own for them and leaves them alone.
      const bool kept = k >= 2 && !c.written[k];
      EXPECT_EQ(std::filesystem::exists(outputs[k]), c.written[k] || kept) << outputs[k];
      if (c.written[k] || kept) {
        EXPECT_EQ(read_file(outputs[k]) == "earlier\n", kept) << outputs[k];
      }
    }
    if (c.written[0]) {
      EXPECT_EQ(read_solinb("p.txt.solinb").at("D"), 0.25);
    }
    if (c.args == "--yob --method 3") {
      EXPECT_EQ(read_file("p.txt.inbavgs"), "");
    }
  }
}

// ---------------------------------------------------------------- mating lists

TEST(CalistromMatings, SireWithOwnDaughterAndLowestSirePerDam) {
  TempDir dir;
  copy_fixture("hand.txt");
  copy_fixture("sires.txt");
  copy_fixture("dams.txt");
  std::filesystem::create_directory("lists");
  std::filesystem::copy_file("sires.txt", "lists/sires.txt");
  Result r = run_program("--pedfile hand.txt --sfile lists/sires.txt --dfile dams.txt --method 3 --allped");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Number of Sires: 3\n Number of Dams:  5\n"), std::string::npos);
  EXPECT_NE(r.out.find(" store in file: \"sires.txt_dams.txt.matings\"\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("hand.txt.solinb"));
  auto txt = lines_of(read_file("sires.txt_dams.txt.matings"));
  auto csv = lines_of(read_file("sires.txt_dams.txt.matings.csv"));
  ASSERT_EQ(txt.size(), 6u);
  ASSERT_EQ(csv.size(), 6u);
  // The sire columns follow the table order; A is listed once.
  std::string h = txt[0];
  ASSERT_EQ(h.size(), 82u);
  EXPECT_EQ(h.substr(0, 42), "               DamID        SireId_MinInb ");
  const std::string s1(textutil::ltrim(h.substr(42, 20))), s2(textutil::ltrim(h.substr(62, 20)));
  std::vector<std::string> sires = {s1, s2};
  std::sort(sires.begin(), sires.end());
  EXPECT_EQ(sires, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(csv[0], "\"DamId\",\"SireId_MinInb\",\"" + s1 + "\",\"" + s2 + "\"");
  // Expected percentages: a(sire, dam) / 2 x 100, worked by hand.
  const std::map<std::pair<std::string, std::string>, double> pct = {
      {{"A", "F"}, 25.0}, {{"C", "F"}, 12.5}, {{"A", "B"}, 0.0},  {{"C", "B"}, 25.0},  {{"A", "G"}, 37.5},
      {{"C", "G"}, 18.75}, {{"A", "H"}, 0.0}, {{"C", "H"}, 0.0},  {{"A", "E"}, 25.0},  {{"C", "E"}, 37.5}};
  for (std::size_t k = 1; k < txt.size(); ++k) {
    const std::string dam(textutil::ltrim(txt[k].substr(0, 20)));
    const std::string best(textutil::ltrim(txt[k].substr(21, 20)));
    double v1 = pct.at({s1, dam}), v2 = pct.at({s2, dam});
    bool has_ped = dam != "B" && dam != "H";
    std::string want_best = has_ped ? (v2 < v1 ? s2 : s1) : "No pedigree in dam";
    EXPECT_EQ(best, want_best) << dam;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%20s %20s %20.3f%20.3f", dam.c_str(), want_best.c_str(), v1, v2);
    EXPECT_EQ(txt[k], buf);
    std::string c1 = std::string(v1 == 0 ? "0.00000" : "") , c2 = std::string(v2 == 0 ? "0.00000" : "");
    std::snprintf(buf, sizeof buf, "%.*f", v1 >= 10 ? 4 : 5, v1);
    if (v1 != 0) c1 = buf;
    std::snprintf(buf, sizeof buf, "%.*f", v2 >= 10 ? 4 : 5, v2);
    if (v2 != 0) c2 = buf;
    EXPECT_EQ(csv[k], "\"" + dam + "\",\"" + want_best + "\"," + c1 + "," + c2);
  }
  // Sire A mated to his own daughter F: 25.000 and 25.0000.
  EXPECT_NE(read_file("sires.txt_dams.txt.matings").find("25.000\n"), std::string::npos);
  EXPECT_NE(read_file("sires.txt_dams.txt.matings.csv").find("25.0000"), std::string::npos);
  EXPECT_NE(r.out.find("   A                    C                         0.500\n"), std::string::npos);
  EXPECT_NE(r.out.find("   A                    A                         1.000\n"), std::string::npos);
}

TEST(CalistromMatings, TiesGoToTheFirstSireOfTheTable) {
  TempDir dir;
  copy_fixture("tie.txt");
  copy_fixture("tiesires.txt");
  copy_fixture("tiedams.txt");
  Result r = run_program("--pedfile tie.txt --sfile tiesires.txt --dfile tiedams.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists("tie.txt.solinb"));
  auto txt = lines_of(read_file("tiesires.txt_tiedams.txt.matings"));
  ASSERT_EQ(txt.size(), 2u);
  std::vector<std::string> order;
  for (std::size_t p = 42; p + 20 <= txt[0].size(); p += 20) {
    std::string s = txt[0].substr(p, 20);
    order.push_back(s.substr(s.find_first_not_of(' ')));
  }
  ASSERT_EQ(order.size(), 3u);
  // D1 is S3's daughter: 25 % with S3, 0 with S1 and S2.
  std::string first_zero = order[0] != "S3" ? order[0] : order[1];
  std::string best = txt[1].substr(21, 20);
  EXPECT_EQ(best.substr(best.find_first_not_of(' ')), first_zero);
  write_file("zero.txt", "D1\n0\n");
  r = run_program("--pedfile tie.txt --sfile tiedams.txt --dfile zero.txt");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(last_line(r.out), " Error Dam not found in pedigree!!! 0                   ");
}

// Mating lists of 10 sires and 16 dams on a pedigree of 100 animals: more
// pairs than the 128 slots the cache of pair coefficients starts with, so
// the cache grows while the lists are made. Standard output from the lists
// on holds exactly their lines (no word of the cache), with every value
// from the relationship matrix built by the tabular method; the text table
// holds the same values.
TEST(CalistromMatings, ListsPrintOnlyTheirLinesWhileTheCacheGrows) {
  const int per_gen = 25, gens = 4, n = per_gen * gens;
  std::mt19937 rng(4242);
  auto pick = [&](int lo, int count) { return lo + static_cast<int>(rng() % static_cast<unsigned>(count)); };
  testsupport::ParentList par(n, {-1, -1});
  for (int i = per_gen; i < n; ++i) {
    // Sires among the first five of the generation before, dams among the
    // others of the one or two generations before.
    const int g = i / per_gen - 1;
    const int dg = g > 0 && rng() % 3 == 0 ? g - 1 : g;
    par[static_cast<std::size_t>(i)] = {pick(g * per_gen, 5), pick(dg * per_gen + 5, per_gen - 5)};
  }
  auto name = [](int i) { return i < 0 ? std::string("0") : "p" + std::to_string(i); };
  std::string text;
  for (int i = 0; i < n; ++i)
    text += name(i) + " " + name(par[static_cast<std::size_t>(i)].first) + " " +
            name(par[static_cast<std::size_t>(i)].second) + "\n";
  std::vector<int> sires = {75, 76, 77, 78, 79, 50, 51, 52, 53, 54};
  std::vector<int> dams = {5, 6};  // founders: no pedigree
  for (int i = 80; i < 94; ++i) dams.push_back(i);
  const std::size_t first_size = 128;  // n rounded up to a power of two
  ASSERT_GT(sires.size() * dams.size(), first_size);
  const std::vector<double> a = tabular_matrix(par);
  auto A = [&](int i, int j) { return a[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)]; };
  auto id_of = [](const std::string& field) { return field.substr(field.find_first_not_of(' ')); };
  auto index_of = [](const std::string& id) { return std::stoi(id.substr(1)); };

  for (const char* options : {"--method 1", "--method 3 --allped", "--method 2 --allped"}) {
    SCOPED_TRACE(options);
    TempDir dir;
    write_file("ped.txt", text);
    std::string list;
    for (int s : sires) list += name(s) + "\n";
    write_file("s.txt", list);
    list.clear();
    for (int d : dams) list += name(d) + "\n";
    write_file("d.txt", list);
    Result r = run_program("--pedfile ped.txt --sfile s.txt --dfile d.txt " + std::string(options));
    ASSERT_EQ(r.status, 0) << r.out;

    // Sires and dams in the order of the tables, each list once.
    auto table = lines_of(read_file("s.txt_d.txt.matings"));
    ASSERT_EQ(table.size(), dams.size() + 1);
    ASSERT_EQ(table[0].size(), 42 + 20 * sires.size());
    std::vector<int> so, dor;
    for (std::size_t p = 42; p < table[0].size(); p += 20) so.push_back(index_of(id_of(table[0].substr(p, 20))));
    for (std::size_t k = 1; k < table.size(); ++k) dor.push_back(index_of(id_of(table[k].substr(0, 20))));
    EXPECT_EQ(std::set<int>(so.begin(), so.end()), std::set<int>(sires.begin(), sires.end()));
    EXPECT_EQ(std::set<int>(dor.begin(), dor.end()), std::set<int>(dams.begin(), dams.end()));
    ASSERT_EQ(so.size(), sires.size());
    ASSERT_EQ(dor.size(), dams.size());

    // Percentages: half the relationship of sire and dam, times 100.
    auto pct = [&](int s, int d) { return 50.0 * A(s, d); };
    char buf[256];
    for (std::size_t j = 0; j < dor.size(); ++j) {
      const int d = dor[j];
      std::size_t best = 0;
      for (std::size_t i = 1; i < so.size(); ++i)
        if (pct(so[i], d) < pct(so[best], d)) best = i;
      const bool has_ped = par[static_cast<std::size_t>(d)].first >= 0;
      std::snprintf(buf, sizeof buf, "%20s %20s ", name(d).c_str(),
                    has_ped ? name(so[best]).c_str() : "No pedigree in dam");
      std::string want = buf;
      for (int s : so) {
        std::snprintf(buf, sizeof buf, "%20.3f", pct(s, d));
        want += buf;
      }
      EXPECT_EQ(table[j + 1], want);
    }

    std::string want = "\n Sire with lower inbreeding coefficient (%) with each dam\n"
                       " and inbreeding coeff (%) for each mating\n"
                       " store in file: \"s.txt_d.txt.matings\"\n"
                       "\n Average, min and max inbreeding coefficients (%) for mates of sires with all selected dams\n";
    for (std::size_t i = 0; i < so.size(); ++i) {
      double sum = 0.0, mn = 1e9, mx = -1e9;
      for (int d : dor) {
        sum += pct(so[i], d);
        mn = std::min(mn, pct(so[i], d));
        mx = std::max(mx, pct(so[i], d));
      }
      std::snprintf(buf, sizeof buf, "   %zu %-20s %10.3f%10.3f%10.3f\n", i + 1, name(so[i]).c_str(),
                    sum / static_cast<double>(dor.size()), mn, mx);
      want += buf;
    }
    want += "\n Coefficient of relationship between different sires, 1+F for the same sire\n";
    for (std::size_t i = 0; i < so.size(); ++i)
      for (std::size_t k = i; k < so.size(); ++k) {
        std::snprintf(buf, sizeof buf, "   %-20s %-20s %10.3f\n", name(so[i]).c_str(), name(so[k]).c_str(),
                      A(so[i], so[k]));
        want += buf;
      }
    ASSERT_GE(r.out.size(), want.size());
    const std::size_t start = r.out.size() - want.size();
    EXPECT_EQ(r.out.substr(start), want);
    // Right before the lists: the end of the ordering, or the coefficient
    // file of the whole pedigree.
    auto before = lines_of(r.out.substr(0, start));
    ASSERT_FALSE(before.empty());
    const std::string& last = before.back();
    EXPECT_TRUE(last.rfind(" Elapsed time for renumber using Parent First:", 0) == 0 ||
                last.rfind(" Creating output file: ped.txt.solinb", 0) == 0)
        << last;
  }
}

// ---------------------------------------------------------------- memory

// The program run in this process as its main runs it, with the memory
// figures of the runtime read from the given files (meminfo, the process's
// group file and the groups' root), and with thread_starts >= 0 that many
// threads allowed to start (the runtime's stand-in for a system that
// refuses them); the starts left at the end go to *starts_left.
Result run_in_process(const std::vector<std::string>& args, const std::string& meminfo,
                      const std::string& proc_cgroup, const std::string& cgroup_root, int thread_starts = -1,
                      int* starts_left = nullptr) {
  testsupport::reset_frame();
  cmdarg::state().reset();
  memory::state().meminfo = meminfo;
  machine::state().proc_cgroup = proc_cgroup;
  machine::state().cgroup_root = cgroup_root;
  threads::state().thread_starts = thread_starts;
  Result r;
  r.out = testsupport::capture_stdout([&] { r.status = program::run([&] { Calistrom::run(args); }); });
  if (starts_left) *starts_left = threads::state().thread_starts;
  testsupport::reset_frame();
  cmdarg::state().reset();
  return r;
}

// A deep pedigree of 2,400 animals in 16 generations with few sires and a
// year of birth per generation (free format reads the year only with
// "--yob"): method 2 keeps tens of thousands of pairs in a table that
// starts at 4096 slots (2400 rounded up to a power of two) and doubles from
// there. Lists of 5 sires and 40 dams of the last generations. The memory
// figures come from files under the test's folder: meminfo, and the
// process's group "/job" of a v2 tree.
class CalistromMemory : public ::testing::Test {
 protected:
  static constexpr int per_gen = 150, gens = 16, n = per_gen * gens;
  static constexpr std::int64_t first_slots = 4096;

  void SetUp() override {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(0, 1);
    par.assign(n, {-1, -1});
    for (int i = per_gen; i < n; ++i) {
      const int g = i / per_gen - (i >= 2 * per_gen && u(rng) < 0.3 ? 2 : 1);
      const int s = g * per_gen + static_cast<int>(u(rng) * 5);
      const int d = g * per_gen + 5 + static_cast<int>(u(rng) * (per_gen - 5));
      par[static_cast<std::size_t>(i)] = {u(rng) < 0.05 ? -1 : s, u(rng) < 0.05 ? -1 : d};
    }
    for (int i = 0; i < n; ++i)
      text += name(i) + " " + name(par[static_cast<std::size_t>(i)].first) + " " +
              name(par[static_cast<std::size_t>(i)].second) + " " + std::to_string(2000 + i / per_gen) + "\n";
    for (int i = n - per_gen; i < n - per_gen + 5; ++i) sires += name(i) + "\n";
    for (int i = n - 40; i < n; ++i) dams += name(i) + "\n";
    std::filesystem::create_directories(root + "/job");
    write_file(groups, "0::/job\n");
  }

  static std::string name(int i) { return i < 0 ? std::string("0") : "m" + std::to_string(i); }

  // MemAvailable in kB; the group's memory.max ("max": no limit) and its
  // memory.current.
  void set_memory(std::int64_t available_kib, const std::string& max, std::int64_t current) {
    write_file(meminfo, "MemTotal:       67108864 kB\nMemAvailable:   " + std::to_string(available_kib) + " kB\n");
    write_file(root + "/job/memory.max", max + "\n");
    write_file(root + "/job/memory.current", std::to_string(current) + "\n");
  }

  // A run in a folder of its own (made here) with the pedigree and lists.
  Result run_in(const std::string& folder, const std::vector<std::string>& options, int thread_starts = -1,
                int* starts_left = nullptr) {
    std::filesystem::create_directory(dir.path() + "/" + folder);
    std::filesystem::current_path(dir.path() + "/" + folder);
    write_file("p.txt", text);
    write_file("s.txt", sires);
    write_file("d.txt", dams);
    for (const auto& [name, content] : earlier) write_file(name, content);
    std::vector<std::string> args = {"--pedfile", "p.txt"};
    args.insert(args.end(), options.begin(), options.end());
    return run_in_process(args, meminfo, groups, root, thread_starts, starts_left);
  }

  TempDir dir;
  const std::string meminfo = dir.path() + "/meminfo", groups = dir.path() + "/cgroup", root = dir.path() + "/groups";
  testsupport::ParentList par;
  std::string text, sires, dams;
  std::map<std::string, std::string> earlier;  // result files of an earlier run, put in each run's folder
};

// With 64 GiB and no group limit, method 2 runs through, its table growing
// to 65536 slots at least, with the coefficients of the tabular method and
// of method 3.
TEST_F(CalistromMemory, Method2RunsThroughWhenTheTableFits) {
  set_memory(std::int64_t(64) << 20, "max", 1 << 20);
  Result r2 = run_in("two", {"--method", "2"});
  ASSERT_EQ(r2.status, 0) << r2.out;
  const std::size_t at = r2.out.find(" nel : ");
  ASSERT_NE(at, std::string::npos) << r2.out;
  EXPECT_GE(std::stoll(r2.out.substr(at + 7)), 65536);  // past every growth that the stops below need
  const auto m2 = read_solinb("p.txt.solinb");
  Result r3 = run_in("three", {"--method", "3"});
  ASSERT_EQ(r3.status, 0) << r3.out;
  const auto m3 = read_solinb("p.txt.solinb");
  const std::vector<double> tab = tabular(par);
  EXPECT_GT(*std::max_element(tab.begin(), tab.end()), 0.2);  // inbred enough to test something
  ASSERT_EQ(m2.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(m3.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(m2.at(name(i)), tab[static_cast<std::size_t>(i)], 1.01e-7) << name(i);
    EXPECT_NEAR(m3.at(name(i)), m2.at(name(i)), 1.01e-7) << name(i);
  }
}

// The recursion keeps its pending pairs, 16 bytes each, on a stack
// reserved for the longest line of the pedigree: two pairs a generation.
// A chain of 3,000 generations (each animal the offspring of the two
// before it) needs 96,000 bytes: with 80 KiB available every user of the
// recursion stops before its first coefficient, naming the generations and
// both sizes, and leaves the files of an earlier run; the hash tables of
// method 2 and of the mating lists (4096 slots, 64 KiB) fit. With 100 KiB
// the recursion runs: c3 is the offspring of c2 and its sire c1, 0.25, c4
// of c3 and its sire c2, (1 + 2 x 0.25) / 4.
TEST_F(CalistromMemory, RecursionDeeperThanTheMemoryStopsTheRun) {
  const int depth = 3000;
  text.clear();
  for (int i = 1; i <= depth; ++i)
    text += "c" + std::to_string(i) + " " + (i > 1 ? "c" + std::to_string(i - 1) : "0") + " " +
            (i > 2 ? "c" + std::to_string(i - 2) : "0") + "\n";
  sires = "c" + std::to_string(depth) + "\n";
  dams = "c" + std::to_string(depth - 1) + "\n";
  for (const std::string f : {"p.txt.solinb", "s.txt_d.txt.matings", "s.txt_d.txt.matings.csv"})
    earlier[f] = "earlier complete " + f + "\n";
  const std::string want =
      "\n inbreeding recursion: the longest line of the pedigree has 3000 generations; its stack of up to 6000 pairs "
      "needs 96000 bytes (93.8 KiB), more than the 81920 bytes (80.0 KiB) of memory available\n";
  const std::vector<std::vector<std::string>> users = {
      {"--method", "1"}, {"--method", "2"}, {"--sfile", "s.txt", "--dfile", "d.txt"}};
  int count = 0;
  for (const auto& options : users) {
    SCOPED_TRACE(options[1]);
    set_memory(80, "max", 0);
    Result r = run_in("deep" + std::to_string(count++), options);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), want.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;
    for (const auto& [f, content] : earlier) EXPECT_EQ(read_file(f), content) << f;
    EXPECT_EQ(folder_files(), (std::set<std::string>{"p.txt", "s.txt", "d.txt", "p.txt.solinb",
                                                     "s.txt_d.txt.matings", "s.txt_d.txt.matings.csv"}));
  }
  set_memory(100, "max", 0);
  earlier.clear();
  Result r = run_in("fits", {"--method", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto m = read_solinb("p.txt.solinb");
  ASSERT_EQ(m.size(), static_cast<std::size_t>(depth));
  EXPECT_EQ(m.at("c3"), 0.25);
  EXPECT_EQ(m.at("c4"), 0.375);
}

// A result file past the size from which it goes on in direct writes has
// each full block written by a thread of its own, one at a time; where no
// thread can be started (a process limit) the main thread writes the block
// itself. Direct writes from 10,000 bytes in blocks of 8 KiB stand for the
// 256 MiB and 16 MiB of a run: the coefficients of the 2,400 animals (76,800
// bytes) and the mating lists come out byte for byte as written through the
// page cache, with threads and with none allowed (none asked for then,
// where threads were asked for, one a block, when the folder takes direct
// writes).
TEST_F(CalistromMemory, LargeResultsWithAndWithoutTheWritersThread) {
  set_memory(std::int64_t(64) << 20, "max", 1 << 20);
  const std::vector<std::string> options = {"--method", "3", "--sfile", "s.txt", "--dfile", "d.txt", "--allped"};
  const std::vector<std::string> names = {"p.txt.solinb", "s.txt_d.txt.matings", "s.txt_d.txt.matings.csv"};
  struct Case {
    const char* what;
    bool direct;
    int thread_starts;  // -1: any number
  };
  const Case cases[] = {{"through the page cache", false, -1}, {"direct, threads", true, 1000},
                        {"direct, no thread", true, 0}};
  std::map<std::string, std::map<std::string, std::string>> files;
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.direct) {
      outfile::state().direct_from = 10000;
      outfile::state().direct_block = 8192;
    }
    int left = -1;
    Result r = run_in("run" + std::to_string(count++), options, c.thread_starts, &left);
    outfile::state().reset();
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& f : names) files[c.what][f] = read_file(f);
    if (c.thread_starts == 0) {
      EXPECT_EQ(left, 0);
    }
    if (c.thread_starts > 0 && testsupport::takes_direct_io(".")) {
      // 7 blocks of the coefficients at least: 64,512 bytes from the first
      // offset past 10,000 that direct writes may start at (12,288).
      EXPECT_LE(left, c.thread_starts - 7) << "threads started: " << c.thread_starts - left;
    }
  }
  ASSERT_GT(files["through the page cache"]["p.txt.solinb"].size(), 70000u);
  EXPECT_EQ(files["direct, threads"], files["through the page cache"]);
  EXPECT_EQ(files["direct, no thread"], files["through the page cache"]);
}

// With less memory, the run stops (exit status 1) at the first table that
// would not fit, with the bytes of that table (16 a slot) and of the
// memory, and the advice of the table's user; the files of an earlier run
// stay as they were, with nothing beside them.
TEST_F(CalistromMemory, TablesThatWouldNotFitStopTheRun) {
  const std::string method2 =
      " --method 2 keeps the relationship coefficients in this table: use --method 3 (Meuwissen and Luo), "
      "which keeps no table\n";
  const std::string matings =
      " The mating lists keep the relationship coefficients of each sire with all the dams: use a shorter "
      "list of dams\n";
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::int64_t meminfo_kib;
    std::string group_max;  // "max": no limit
    std::int64_t group_current;
    std::int64_t slots;     // of the table that does not fit
    std::string need_text;  // its bytes in a readable unit
    std::int64_t room;      // bytes the files leave
    std::string room_text;
    const std::string& advice;
  };
  const std::int64_t plenty = std::int64_t(64) << 20;  // kB
  const std::vector<Case> cases = {
      {"the first table", {"--method", "2"}, 60, "max", 0, first_slots, "64.0 KiB", 60 * 1024, "60.0 KiB", method2},
      {"its first growth", {"--method", "2"}, 100, "max", 0, 2 * first_slots, "128.0 KiB", 100 * 1024, "100.0 KiB",
       method2},
      {"its first growth, with year groups", {"--method", "2", "--yob", "--niter", "5"}, 100, "max", 0,
       2 * first_slots, "128.0 KiB", 100 * 1024, "100.0 KiB", method2},
      // 640 KiB left by the group: 32768 slots (512 KiB, filled over all
      // their pages, beside the reserve of 128 KiB of a group of 1 MiB)
      // fit, 65536 do not.
      {"a growth past the group's limit", {"--method", "2", "--yob"}, plenty, "1048576", 393216, 16 * first_slots,
       "1.0 MiB", 655360, "640.0 KiB", method2},
      {"the mating lists", {"--sfile", "s.txt", "--dfile", "d.txt"}, 100, "max", 0, 2 * first_slots, "128.0 KiB",
       100 * 1024, "100.0 KiB", matings},
  };
  for (const std::string f : {"p.txt.solinb", "p.txt.inbavgs", "s.txt_d.txt.matings", "s.txt_d.txt.matings.csv"})
    earlier[f] = "earlier complete " + f + "\n";
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_memory(c.meminfo_kib, c.group_max, c.group_current);
    Result r = run_in("run" + std::to_string(count++), c.options);
    EXPECT_EQ(r.status, 1);
    const std::int64_t need = 16 * c.slots;
    const std::string want = "\n hash matrix: a table of " + std::to_string(c.slots) + " slots needs " +
                             std::to_string(need) + " bytes (" + c.need_text + "), more than the " +
                             std::to_string(c.room) + " bytes (" + c.room_text + ") of memory available\n" +
                             c.advice;
    ASSERT_GE(r.out.size(), want.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;
    std::set<std::string> files = {"p.txt", "s.txt", "d.txt"};
    for (const auto& [f, content] : earlier) {
      files.insert(f);
      if (std::filesystem::exists(f)) {
        EXPECT_EQ(read_file(f), content) << f;
      }
    }
    EXPECT_EQ(folder_files(), files);
  }
}

}  // namespace

// ---------------------------------------------------------------- files of a run

namespace {

const std::vector<std::string> calistrom_results = {"pedigree.txt.inbavgs", "pedigree.txt.solinb",
                                                    "sires.txt_dams.txt.matings", "sires.txt_dams.txt.matings.csv"};

// The example's pedigree and lists (examples/Calistrom); version 2 gives U
// and H parents, which changes every result.
void write_calistrom_inputs(int v) {
  const std::string example = SDIST_SOURCE_DIR "/examples/Calistrom/";
  for (const char* name : {"sires.txt", "dams.txt"})
    std::filesystem::copy_file(example + name, name, std::filesystem::copy_options::overwrite_existing);
  std::string ped = read_file(example + "pedigree.txt");
  if (v == 2) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"U 0 C 2006", "U A C 2006"},
                                   std::pair<std::string, std::string>{"H 0 0 2009", "H A B 2009"}}) {
      const std::size_t at = ped.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      ped.replace(at, from.size(), to);
    }
  }
  write_file("pedigree.txt", ped);
  write_file("no_input.txt", "");
}

// The files without the rounds' times that ".inbavgs" shows.
std::string without_times(const std::string&, const std::string& bytes) {
  std::string t;
  for (const std::string& l : lines_of(bytes)) {
    const std::size_t at = l.find(" elapsed time: ");
    const std::size_t end = l.find(" convergence:");
    t += (at != std::string::npos && end != std::string::npos ? l.substr(0, at) + l.substr(end) : l) + "\n";
  }
  return t;
}

// The run in the child, so that the hooks on the files are in place.
void calistrom_in_process() {
  const int status = program::run([] {
    blasthreads::start_program();
    Calistrom::run({"--pedfile", "pedigree.txt", "--yob", "--niter", "10", "--sfile", "sires.txt", "--dfile",
                    "dams.txt", "--allped"});
  });
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace

// The four files of a run (coefficients, yearly averages, the two mating
// lists) are one set. A run over an earlier run's files, sent SIGTERM
// during any of the renames or the folder's sync after them, ends by the
// signal with the whole new set (the signal is taken after the last
// rename); a full disk at the completion of any file stops it with the
// whole earlier set. Neither leaves a temporary.
TEST(CalistromFiles, ASignalDuringTheRenamesOrAFullDiskLeavesOneSet) {
  TempDir dir;
  testsupport::FileSet sets[2];
  for (int v = 1; v <= 2; ++v) {
    for (const std::string& f : calistrom_results) std::filesystem::remove(f);
    write_calistrom_inputs(v);
    const testsupport::ChildRun r = testsupport::run_child(calistrom_in_process, "no_input.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    sets[v - 1] = testsupport::files_here(calistrom_results, without_times);
    ASSERT_EQ(sets[v - 1].size(), calistrom_results.size()) << r.out;
  }
  const testsupport::FileSet& earlier = sets[0];
  const testsupport::FileSet& now = sets[1];
  for (const std::string& f : calistrom_results) ASSERT_NE(earlier.at(f), now.at(f)) << f;

  testsupport::expect_every_stop_leaves_one_set(calistrom_results, earlier, now, 4, calistrom_in_process, "no_input.txt", without_times);
}

// Under every limit of open descriptors from 4 up to the first at which
// the run goes through, a run over an earlier run's four files leaves the
// earlier set or the whole new one, never a new set whose folder was not
// synced, and ends with status 0 only with the new set, its folder synced
// after the last rename.
TEST(CalistromFiles, UnderEveryDescriptorLimitOneSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors that the lowest limits do not leave";
#endif
  TempDir dir;
  testsupport::FileSet sets[2];
  for (int v = 1; v <= 2; ++v) {
    for (const std::string& f : calistrom_results) std::filesystem::remove(f);
    write_calistrom_inputs(v);
    const testsupport::ChildRun r = testsupport::run_child(calistrom_in_process, "no_input.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    sets[v - 1] = testsupport::files_here(calistrom_results, without_times);
  }
  const int least = testsupport::expect_descriptor_limits_leave_one_set(
      calistrom_results, sets[0], sets[1], calistrom_in_process, "no_input.txt", without_times);
  RecordProperty("least_descriptors", least);
}

// A pedigree file whose name leaves no room for ".inbavgs" (one character
// past the longest entry) stops the run at its start, naming that file and
// the reason, with the earlier ".solinb" of the name that fits as it was;
// one character shorter, the run writes both.
TEST(CalistromFiles, ANamePastTheLongestKeepsTheEarlierSet) {
  TempDir dir;
  const long longest = ::pathconf(".", _PC_NAME_MAX);
  ASSERT_GT(longest, 20);
  const std::string pedigree = read_file(SDIST_SOURCE_DIR "/examples/Calistrom/pedigree.txt");
  for (const long base : {longest - 8, longest - 7}) {
    const std::string name(static_cast<std::size_t>(base), 'p');
    const std::string what = std::to_string(base) + " characters";
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
    write_file(name, pedigree);
    write_file(name + ".solinb", "earlier coefficients\n");
    const Result r = run_program("--pedfile " + name + " --yob --niter 10");
    if (base + 8 <= longest) {
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_NE(read_file(name + ".solinb"), "earlier coefficients\n") << what;
      EXPECT_TRUE(std::filesystem::exists(name + ".inbavgs")) << what;
    } else {
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      EXPECT_NE(r.out.find("\n cannot create file " + name + ".inbavgs: " + std::strerror(ENAMETOOLONG) + "\n"),
                std::string::npos)
          << what << "\n" << r.out;
      EXPECT_EQ(read_file(name + ".solinb"), "earlier coefficients\n") << what;
      // Stopped before the pedigree was read.
      EXPECT_EQ(r.out.find("\": 11 records"), std::string::npos) << what << "\n" << r.out;
    }
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
    for (const auto& e : std::filesystem::directory_iterator("."))
      EXPECT_NE(e.path().filename().string()[0], '.') << what << ": " << e.path();
  }
}
