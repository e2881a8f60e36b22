// The record pass of the rounds on two threads (a second thread prepares
// chunks of records, the calling one draws them in order) against the same
// pass on one thread: every result file the same bytes, the same lines on
// standard output, the generator left at the same seeds, on models that
// reach every branch of a record's draws (missing traits, an ordered
// categorical trait with censored codes, weights, conditionings that need
// the repair, the variant that holds residual variances), with chunks of 3
// records so that chunk edges fall everywhere; a refused thread and a
// second thread that fails partway leave the pass to the serial steps with
// the same results; a stop inside the pass names the same round, trait and
// record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_state.h"
#include "sampler_fixture.h"
#include "frame/machine.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "random/ranlib.h"
#include "sampler/morlaine.h"
#include "sampler/morlaineb.h"

using testsupport::read_file;
using testsupport::run_capture;
using testsupport::sampler_par;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// How the record pass runs.
enum class Pass {
  serial,    // one processor: the serial steps
  two,       // two stages, chunks of 3 records, every chunk the second thread's
  claiming,  // the same, the calling thread claiming the chunks it has not come to
  refused,   // two stages wanted, the thread refused
  failing,   // two stages, the second thread failing at record fail_at
};

struct RunResult {
  bool stopped = false;
  std::string out;                           // standard output and the stop's text
  std::map<std::string, std::string> files;  // every file the run wrote, by name
  ranlib::i32 seed1 = 0, seed2 = 0;          // the generator's seeds after the run
  i64 prepared = 0;                          // records drawn from prepared chunks
  // The figures of the lines on the outer bound that the record pass
  // gathers, for every categorical trait: the last round's share of the
  // mass beyond the bound, the rounds counted, the mean farthest out.
  std::vector<double> bound;
};

// A run in process in a folder of its own: par.txt, data.txt and the
// answers written, the run started, body run (the rounds by default) with
// the pass set as asked, the run ended.
RunResult run(const Morlaine::Variant& v, const std::string& par, const std::string& data, const std::string& answers,
        Pass pass, i64 fail_at = 0, const std::function<void()>& body = {}) {
  TempDir dir;
  testsupport::reset_sampler_modules();
  write_file("par.txt", par);
  write_file("data.txt", data);
  write_file("answer", "par.txt\n" + answers);
  EXPECT_NE(std::freopen("answer", "r", stdin), nullptr);
  Morlaine::State& st = Morlaine::state();
  // The processors the pass sees, whatever the machine has.
  machine::state().threads = pass == Pass::serial ? 1 : 2;
  if (pass != Pass::serial) {
    st.pipeline_records = 1;
    st.pipeline_chunk = 3;
  }
  if (pass == Pass::refused) threads::state().thread_starts = 0;
  if (pass == Pass::failing) st.pipeline_fail_at = fail_at;
  st.pipeline_patient = pass != Pass::claiming;
  RunResult r;
  const testsupport::StopResult s = run_capture([&] {
    runtime::set_fp_mode();
    Morlaine::start_run(v);
    if (body) {
      body();
      return;
    }
    for (st.ROUND = st.NCONT + 1; st.ROUND <= st.NCONT + st.NSAMPLES; ++st.ROUND) Morlaine::one_round(v);
    st.ROUND = st.NCONT + st.NSAMPLES;
    Morlaine::end_run(v);
  });
  units::close_all_units();
  r.stopped = s.stopped;
  r.out = s.output + s.message;
  ranlib::getsd(r.seed1, r.seed2);
  r.prepared = st.pipeline_prepared;
  for (int k = 1; k <= st.NTHR; ++k)
    r.bound.insert(r.bound.end(), {st.CUT_SHARE(k), static_cast<double>(st.CUT_ROUNDS(k)),
                                   static_cast<double>(st.CUT_FIRST(k)), static_cast<double>(st.AT_BOUND(k)),
                                   static_cast<double>(st.AT_BOUND_FIRST(k)), st.BOUND_MEAN(k), st.BOUND_SD(k)});
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name == "par.txt" || name == "data.txt" || name == "answer") continue;
    r.files[name] = read_file(e.path().string());
  }
  testsupport::reset_sampler_modules();
  return r;
}

// Standard output without the lines that tell of times (seconds, the date
// and time of day), which differ between any two runs.
std::string without_times(const std::string& out) {
  static const std::regex times(R"(\d\d-\d\d-\d{4}|[0-9.]+ +s\b|[Tt]ime|seconds)");
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line))
    if (!std::regex_search(line, times)) kept += line + "\n";
  return kept;
}

std::string fmt(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

// Two traits as the benchmark has them: a linear one with 10 % missing (the
// code 0) and a binary one, a herd effect, a covariable and an animal effect.
std::string two_traits(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::string d;
  for (int i = 0; i < n; ++i) {
    const int herd = i % 12 + 1, animal = (i * 7) % 60 + 1;
    const double x = u(g) * 2;
    const double y1 = 5 + 0.3 * herd + x + z(g);
    const double l = 0.2 * herd - 1.2 + 0.4 * x + z(g);
    d += (u(g) < 0.1 ? std::string("0") : fmt(y1)) + " " + (l > 0 ? "2" : "1") + " " + std::to_string(herd) + " " +
         fmt(x) + " " + std::to_string(animal) + "\n";
  }
  return d;
}

std::string two_traits_par(const std::vector<std::string>& options) {
  std::vector<std::string> o = options;
  o.push_back("cat 0 2");
  o.push_back("seed 1357 2468");
  return sampler_par(2, "1 2", {"3 3 12 cross", "4 4 1 cov", "5 5 60 cross"}, "1 0.3\n0.3 1",
                     "RANDOM_GROUP\n3\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.3 0.1\n0.1 0.3\n", o);
}

// Three traits: linear, an ordered categorical one of 4 categories with
// censored codes (-3, -4: the category or above), linear; every trait
// missing in some records (never all of one record), and a weight column.
// The censoring limit 1 puts the outer bound at 5, near enough to the
// liabilities of the highest category for a share of their mass beyond it.
std::string three_traits(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::string d;
  for (int i = 0; i < n; ++i) {
    const int level = i % 8 + 1, animal = (i * 5) % 40 + 1;
    const double e1 = z(g), e2 = 0.5 * e1 + z(g), e3 = 0.3 * e2 + z(g);
    const double l = 0.3 * level - 1.3 + e2;
    int c = l < -0.8 ? 1 : l < 0 ? 2 : l < 0.8 ? 3 : 4;
    if (c >= 3 && u(g) < 0.15) c = -c;
    const int gone = u(g) < 0.3 ? static_cast<int>(u(g) * 3) + 1 : 0;
    const std::string y1 = gone == 1 ? "0" : fmt(10 + level + e1);
    const std::string y2 = gone == 2 ? "0" : std::to_string(c);
    const std::string y3 = gone == 3 ? "0" : fmt(3 - 0.2 * level + e3);
    d += y1 + " " + y2 + " " + y3 + " " + std::to_string(level) + " " + std::to_string(animal) + " " +
         fmt(0.5 + u(g)) + "\n";
  }
  return d;
}

std::string three_traits_par() {
  return sampler_par(3, "1 2 3", {"4 4 4 8 cross", "5 5 5 40 cross"}, "1 0.4 0.1\n0.4 1 0.2\n0.1 0.2 1",
                     "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.4 0.1 0\n0.1 0.3 0.05\n0 0.05 0.4\n",
                     {"cat 0 4 0", "censored 1", "seed 4242 77"}, "6");
}

// Three linear traits whose residual matrix is so small (1e-9) that every
// block of it that a conditioning takes is repaired ("v22 matrix not pos
// def, fixed", and R's own line every round), the variances held; a trait
// missing in every other record.
std::string small_r(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> z(0, 1);
  std::string d;
  for (int i = 0; i < n; ++i) {
    const int level = i % 5 + 1, gone = i % 2 == 0 ? 0 : i % 3 + 1;
    std::string y;
    for (int t = 1; t <= 3; ++t) y += (gone == t ? std::string("0") : fmt(1 + 0.1 * t * level + 1e-4 * z(g))) + " ";
    d += y + std::to_string(level) + "\n";
  }
  return d;
}

std::string small_r_par() {
  return sampler_par(3, "1 2 3", {"4 4 4 5 cross"}, "2e-9 1e-9 0\n1e-9 2e-9 1e-9\n0 1e-9 2e-9", "",
                     {"fixed_var mean", "seed 99 98"});
}

// The runs of one model by every pass agree with the serial one.
void expect_same_runs(const Morlaine::Variant& v, const std::string& par, const std::string& data,
                      const std::string& answers, i64 nrec) {
  const RunResult serial = run(v, par, data, answers, Pass::serial);
  ASSERT_FALSE(serial.stopped) << serial.out.substr(serial.out.size() > 3000 ? serial.out.size() - 3000 : 0);
  EXPECT_EQ(serial.prepared, 0);
  ASSERT_FALSE(serial.files.empty());
  struct Other {
    const char* what;
    Pass pass;
    i64 fail_at;
  };
  const Other others[] = {{"two stages", Pass::two, 0},
                          {"two stages, the calling thread claiming chunks", Pass::claiming, 0},
                          {"the thread refused", Pass::refused, 0},
                          {"the second thread failing at the first record", Pass::failing, 1},
                          {"the second thread failing inside a chunk", Pass::failing, nrec / 2 + 1}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.what);
    const RunResult r = run(v, par, data, answers, o.pass, o.fail_at);
    ASSERT_FALSE(r.stopped) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    // The files by name, then each file's bytes.
    std::vector<std::string> names, serial_names;
    for (const auto& f : r.files) names.push_back(f.first);
    for (const auto& f : serial.files) serial_names.push_back(f.first);
    EXPECT_EQ(names, serial_names);
    for (const auto& f : serial.files) {
      const auto it = r.files.find(f.first);
      if (it == r.files.end()) continue;
      EXPECT_TRUE(it->second == f.second) << f.first << " differs";
    }
    EXPECT_EQ(without_times(r.out), without_times(serial.out));
    EXPECT_EQ(r.bound, serial.bound);
    EXPECT_EQ(r.seed1, serial.seed1);
    EXPECT_EQ(r.seed2, serial.seed2);
    // The two stages drew records from prepared chunks; a refused thread or
    // a failure at the first record left every record to the serial steps
    // (where the calling thread claims chunks, the threads' timing decides
    // which).
    if (o.pass == Pass::two || (o.pass == Pass::failing && o.fail_at > 1)) EXPECT_GT(r.prepared, 0);
    else if (o.pass != Pass::claiming) EXPECT_EQ(r.prepared, 0);
  }
}

}  // namespace

TEST(MorlainePipeline, EveryModelGivesTheSerialPassesBytes) {
  struct Case {
    const char* what;
    const Morlaine::Variant* v;
    std::string par, data;
    i64 nrec;
  };
  const std::vector<Case> cases = {
      {"a linear trait with missing values and a binary one", &Morlaine::variant(), two_traits_par({}),
       two_traits(240, 5), 240},
      {"the same, Morlaineb (the binary trait's residual variance held)", &Morlaineb::variant(), two_traits_par({}),
       two_traits(240, 6), 240},
      {"three traits, 4 categories, censored codes, missing values, weights", &Morlaine::variant(),
       three_traits_par(), three_traits(200, 7), 200},
      {"conditionings that need the repair", &Morlaine::variant(), small_r_par(), small_r(40, 8), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 8 rounds, 3 of burn-in, every round stored.
    expect_same_runs(*c.v, c.par, c.data, "8 3\n1\n", c.nrec);
  }
}

// The repair's message comes once for every conditioning that meets it, in
// the order of the records: the serial pass's lines, the same with the two
// stages (checked above), and there are such lines to compare.
TEST(MorlainePipeline, TheRepairedConditioningsSayItInOrder) {
  const RunResult r = run(Morlaine::variant(), small_r_par(), small_r(40, 8), "3 1\n1\n", Pass::two);
  ASSERT_FALSE(r.stopped) << r.out;
  // 20 records of the 40 miss a trait: one conditioning each, every round.
  std::istringstream in(r.out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line == " v22 matrix not pos def, fixed";
  EXPECT_EQ(n, 3 * 20);
}

// A conditional variance of 0 (a residual matrix of rank 1, set for one
// pass) stops the pass where the first record's liability meets it: the
// first 16 records miss the binary trait (its free draw takes the mean),
// record 17 has it.
TEST(MorlainePipeline, AStopInsideThePassNamesTheSameRoundTraitAndRecord) {
  std::string data;
  for (int i = 1; i <= 40; ++i)
    data += fmt(1 + 0.01 * i) + " " + (i <= 16 ? "0" : i % 2 ? "1" : "2") + " " + std::to_string(i % 4 + 1) + "\n";
  const std::string par = sampler_par(2, "1 2", {"3 3 4 cross"}, "1 0.5\n0.5 1", "", {"cat 0 2", "seed 5 6"});
  const auto pass = [] {
    Morlaine::State& st = Morlaine::state();
    model::State& m = model::state();
    st.ROUND = 7;
    m.r = Mat<double>(2, 2, 1.0);
    m.rinv = Mat<double>(2, 2, 0.25);
    for (auto& c : st.COND) c.clear();
    Morlaine::record_pass(Morlaine::variant());
  };
  const std::string expected =
      "GEN_TRUNC_NORMAL: variance = 0  <= 0 in round 7, trait 2, record 17 of data file data.txt: the residual "
      "variance of the trait given the other traits of the record is not above 0";
  for (const Pass p : {Pass::serial, Pass::two}) {
    SCOPED_TRACE(p == Pass::serial ? "serial" : "two stages");
    const RunResult r = run(Morlaine::variant(), par, data, "3 1\n1\n", p, 0, pass);
    ASSERT_TRUE(r.stopped) << r.out;
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    if (p == Pass::two) {
      EXPECT_EQ(r.prepared, 16);
    }
  }
}
