// The draws of the groups' (co)variances on a second thread beside the
// round's residual pass: the same run as on one thread, to the last byte of
// every result file, line of output and seed, on a table of small models;
// a refused thread the same; and a stop on either side the one the serial
// order meets first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "sampler_fixture.h"
#include "frame/machine.h"
#include "frame/model.h"
#include "frame/threads.h"
#include "random/ranlib.h"
#include "sampler/morlaine.h"
#include "sampler/morlaineb.h"

using testsupport::Driven;
using testsupport::read_file;
using testsupport::sampler_par;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// How every round's second half runs: the threshold of records, and the
// threads that may still start as it begins (0: every one refused; 1: the
// run's one second thread, which takes both the location effects'
// deviates made ahead and the groups' draws; 2: the same, one of them left
// unused).
struct Mode {
  const char* what;
  i64 beside_nrec;
  int starts;
};
const Mode kSerial{"serial", std::numeric_limits<i64>::max(), 2};
const Mode kBeside{"beside", 1, 2};
const Mode kOne{"one thread", 1, 1};
const Mode kRefused{"refused", 1, 0};

// The settings of the rounds of the run being driven (the run's own start
// sets them back, so each round's second half sets them again).
Mode g_mode = kSerial;
const Morlaine::Variant* g_base = nullptr;
int g_rounds = 0, g_taken = 0;  // rounds, threads they took
std::int64_t g_jobs = 0;        // pieces of work the run's second thread ran in them
// Rounds whose location effects took every one of their NEQ deviates from
// a stream made ahead, and streams cut short by another use of the generator.
int g_streamed = 0;
std::int64_t g_cut = 0;
int g_inject_round = 0;  // round whose residual pass meets an effect of a type it cannot decode (0: none)

void gibbssub_in_mode() {
  Morlaine::State& st = Morlaine::state();
  machine::state().threads = 2;
  st.BESIDE_NREC = g_mode.beside_nrec;
  threads::state().thread_starts = g_mode.starts;
  // An effect type beyond the known ones, set after the record pass: the
  // residual pass is then the first to decode a record by it, and stops.
  if (st.ROUND == g_inject_round) model::state().effecttype(1) = 7;
  // Counted whether the round ends or stops.
  const auto jobs = [] {
    const auto& c = Morlaine::state().companion;
    return c ? c->jobs() : std::int64_t{0};
  };
  const std::int64_t taken = ranlib::state().ahead_taken, cut = ranlib::state().ahead_cut;
  struct Count {
    std::int64_t taken, cut, jobs;
    std::int64_t (*jobs_now)();
    ~Count() {
      ++g_rounds;
      g_taken += g_mode.starts - threads::state().thread_starts;
      g_jobs += jobs_now() - jobs;
      if (ranlib::state().ahead_taken - taken == Morlaine::state().NEQ) ++g_streamed;
      g_cut += ranlib::state().ahead_cut - cut;
    }
  } count{taken, cut, jobs(), +jobs};
  g_base->gibbssub();
}

struct Outcome {
  Driven driven;
  std::map<std::string, std::string> files;  // every file the run left, by name
  std::vector<std::pair<int, int>> seeds;    // the 32 generators' current seeds after it
  int rounds = 0, taken = 0, streamed = 0;
  std::int64_t cut = 0, jobs = 0;
  // Threads the run left running as it returned, and after the sampler's
  // state was reset.
  int running = 0, running_after_reset = 0;
};

// Output lines that carry clocks.
std::string without_clocks(const std::string& s) {
  std::string o;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    if (l.find(" * ") != 0 && l.find(" elapsed") != 0 && l.find(" read ") != 0 && l.find(" finished peds in") != 0 &&
        l.find("* Start") != 0 && l.find("* End") != 0 && l.find(" CPU") == std::string::npos &&
        l.find("time") == std::string::npos)
      o += l + "\n";
  return o;
}

Outcome drive(const Morlaine::Variant& v, const Mode& mode, const std::string& par, const std::string& data,
          const std::string& answers, const std::map<std::string, std::string>& extra = {}, int inject = 0) {
  TempDir dir;
  for (const auto& [name, text] : extra) write_file(name, text);
  Morlaine::Variant wrapped = v;
  wrapped.gibbssub = gibbssub_in_mode;
  g_base = &v;
  g_mode = mode;
  g_rounds = g_taken = g_streamed = 0;
  g_cut = g_jobs = 0;
  g_inject_round = inject;
  Outcome r;
  const int alive = threads::state().alive;
  r.driven = testsupport::drive_sampler(wrapped, par, data, answers);
  r.running = threads::state().alive - alive;
  Morlaine::state().reset();
  r.running_after_reset = threads::state().alive - alive;
  r.rounds = g_rounds;
  r.taken = g_taken;
  r.streamed = g_streamed;
  r.cut = g_cut;
  r.jobs = g_jobs;
  for (int g = 1; g <= 32; ++g) {
    ranlib::setcgn(g);
    int a = 0, b = 0;
    ranlib::getsd(a, b);
    r.seeds.emplace_back(a, b);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_regular_file()) r.files[e.path().filename().string()] = read_file(e.path().string());
  // Back to the defaults for the tests that follow.
  machine::state().reset();
  threads::state().reset();
  return r;
}

std::string fmt(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.5f", v);
  return b;
}

// Two traits, a linear one with every 7th value missing and a binary one:
// a fixed effect of 3 levels and a random one of 10 (diagonal).
std::string two_trait_data() {
  std::mt19937 gen(13);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 80; ++i) {
    const bool mis = i % 7 == 0;
    data += (mis ? std::string("0") : fmt(z(gen) + 2)) + " " + std::to_string(z(gen) > 0 ? 2 : 1) + " " +
            std::to_string(i % 3 + 1) + " " + std::to_string(i % 10 + 1) + "\n";
  }
  return data;
}
const std::string kTwoTraitGroup = "RANDOM_GROUP\n2\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.3 0.1\n0.1 0.2\n";

// Three traits (linear, 3 categories, linear with missing values): a fixed
// effect, two correlated random effects of the same 14 animals (a pedigree)
// and a random effect of 5 levels (diagonal).
std::string three_trait_data() {
  std::mt19937 gen(71);
  std::normal_distribution<double> z(0, 1);
  std::string data;
  for (int i = 0; i < 90; ++i) {
    const double l = z(gen);
    const int cat = l < -0.4 ? 1 : l < 0.5 ? 2 : 3;
    data += fmt(z(gen) + 1) + " " + std::to_string(cat) + " " + (i % 5 == 0 ? std::string("0") : fmt(z(gen) - 1)) +
            " " + std::to_string(i % 3 + 1) + " " + std::to_string(i % 14 + 1) + " " + std::to_string((i / 3) % 14 + 1) +
            " " + std::to_string(i % 5 + 1) + "\n";
  }
  return data;
}
std::string three_trait_par() {
  const std::string groups =
      "RANDOM_GROUP\n2 3\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n"
      "0.5 0.1 0 0.1 0 0\n0.1 0.4 0 0 0.05 0\n0 0 0.3 0 0 0.05\n0.1 0 0 0.4 0.1 0\n0 0.05 0 0.1 0.3 0\n"
      "0 0 0.05 0 0 0.2\n"
      "RANDOM_GROUP\n4\nRANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.2 0 0\n0 0.2 0\n0 0 0.2\n";
  return sampler_par(3, "1 2 3", {"4 4 4 3 cross", "5 5 5 14 cross", "6 6 6 14 cross", "7 7 7 5 cross"},
                     "1 0.2 0.1\n0.2 1 0\n0.1 0 1", groups, {"cat 0 3 0", "seed 5 7", "solution all"});
}
const std::map<std::string, std::string> kPedigree = {
    {"ped.txt", "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n6 3 2\n7 0 4\n8 5 6\n9 0 0\n10 9 2\n11 9 7\n"
             "12 10 0\n13 12 11\n14 13 8\n"}};

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(without_clocks(a.driven.out), without_clocks(b.driven.out)) << what;
  EXPECT_EQ(a.driven.stopped, b.driven.stopped) << what;
  EXPECT_EQ(a.seeds, b.seeds) << what;
  ASSERT_EQ(a.files.size(), b.files.size()) << what;
  for (const auto& [name, text] : a.files) {
    ASSERT_TRUE(b.files.count(name)) << what << ": " << name;
    EXPECT_TRUE(text == b.files.at(name)) << what << ": " << name << " differs";
  }
}

}  // namespace

// Every model of the table, run serial, with the location effects'
// deviates made ahead and the groups' draws on a second thread, with only
// the first of the two threads and with none: the same output, files and
// seeds. The deviates are taken from the stream made ahead in every round,
// all NEQ of them and no other draw among them (no stream cut short), and
// the groups' draws on the second thread in every round that draws
// (co)variances; neither where the records are fewer than the threshold.
// The run starts that thread once, in its first round, and it takes both.
TEST(MorlaineBeside, RunsAsOnOneThread) {
  struct Case {
    const char* what;
    const Morlaine::Variant* variant;
    std::string par, data, answers;
    std::map<std::string, std::string> extra;
    bool draws;  // the rounds draw (co)variances
  };
  const std::string two = sampler_par(2, "1 2", {"3 3 3 cross", "4 4 10 cross"}, "1 0.2\n0.2 1", kTwoTraitGroup,
                                      {"cat 0 2", "seed 17 19", "solution all"});
  const Case cases[] = {
      {"linear and binary with missing", &Morlaine::variant(), two, two_trait_data(), "12 4\n2\n", {}, true},
      {"three traits, a categorical, two groups", &Morlaine::variant(), three_trait_par(), three_trait_data(),
       "10 3\n1\n", kPedigree, true},
      {"Morlaineb, linear and binary", &Morlaineb::variant(),
       sampler_par(2, "1 2", {"3 3 3 cross", "4 4 10 cross"}, "1 0.2\n0.2 1", kTwoTraitGroup,
                   {"cat 0 2", "seed 3 11", "solution all"}),
       two_trait_data(), "12 4\n2\n", {}, true},
      {"fixed variances", &Morlaine::variant(),
       sampler_par(2, "1 2", {"3 3 3 cross", "4 4 10 cross"}, "1 0.2\n0.2 1", kTwoTraitGroup,
                   {"cat 0 2", "seed 23 29", "fixed_var mean"}),
       two_trait_data(), "12 4\n2\n", {}, false},
  };
  for (const Case& c : cases) {
    const Outcome serial = drive(*c.variant, kSerial, c.par, c.data, c.answers, c.extra);
    ASSERT_FALSE(serial.driven.stopped) << c.what << "\n" << serial.driven.out;
    ASSERT_GT(serial.rounds, 0) << c.what;
    EXPECT_EQ(serial.taken, 0) << c.what;
    EXPECT_EQ(serial.jobs, 0) << c.what;
    EXPECT_EQ(serial.streamed, 0) << c.what;
    EXPECT_TRUE(serial.files.count("gibbs_samples")) << c.what;
    for (const Mode& mode : {kBeside, kOne, kRefused}) {
      const std::string what = std::string(c.what) + ", " + mode.what;
      const Outcome other = drive(*c.variant, mode, c.par, c.data, c.answers, c.extra);
      expect_same(serial, other, what);
      EXPECT_EQ(other.rounds, serial.rounds) << what;
      const int each = mode.starts == 0 ? 0 : c.draws ? 2 : 1;
      EXPECT_EQ(other.taken, mode.starts == 0 ? 0 : 1) << what;
      EXPECT_EQ(other.jobs, each * other.rounds) << what;
      EXPECT_EQ(other.running, 0) << what;  // ended with the run
      EXPECT_EQ(other.streamed, mode.starts > 0 ? other.rounds : 0) << what;
      EXPECT_EQ(other.cut, 0) << what;
    }
  }
}

// A stop of the residual pass (a record it cannot decode), one of the
// groups' draws (an indefinite relationship inverse gives a negative
// u' A-inverse u) and both in one round: beside or serial, the same output
// up to the same message, the groups' stop first where both stop.
TEST(MorlaineBeside, StopsComeInTheSerialOrder) {
  const std::string two = sampler_par(2, "1 2", {"3 3 3 cross", "4 4 10 cross"}, "1 0.2\n0.2 1", kTwoTraitGroup,
                                      {"cat 0 2", "seed 17 19"});
  std::string negative_data;
  for (int i = 0; i < 200; ++i)
    negative_data += std::string(i % 2 ? "5" : "-5") + ".0 1 " + std::to_string(i % 4 + 1) + "\n";
  const std::string negative = sampler_par(
      1, "1", {"2 1 cross", "3 4 cross"}, "1.0",
      "RANDOM_GROUP\n2\nRANDOM_TYPE\nuser_file\nFILE\nrel.txt\n(CO)VARIANCES\n1.0\n", {"seed 3 4"});
  const std::map<std::string, std::string> rel = {{"rel.txt", "1 1 1\n1 2 3\n2 2 1\n3 3 1\n3 4 3\n4 4 1\n"}};
  const std::string residual_stop = " unimplemented effect  1";
  const std::string group_stop = " Round 1 : effect 2 trait 1 : u' A-inverse u =";
  struct Case {
    const char* what;
    std::string par, data;
    std::map<std::string, std::string> extra;
    int inject;
    std::string message;  // found in the output, as the last line's start
  };
  const Case cases[] = {
      {"residual side in round 3", two, two_trait_data(), {}, 3, residual_stop},
      {"group side in round 1", negative, negative_data, rel, 0, group_stop},
      {"both sides in round 1", negative, negative_data, rel, 1, group_stop},
  };
  for (const Case& c : cases)
    for (const Morlaine::Variant* v : {&Morlaine::variant(), &Morlaineb::variant()}) {
      const Outcome serial = drive(*v, kSerial, c.par, c.data, "10 0\n1\n", c.extra, c.inject);
      ASSERT_TRUE(serial.driven.stopped) << c.what << "\n" << serial.driven.out;
      const std::vector<std::string> lines = testsupport::lines_of(serial.driven.out);
      ASSERT_FALSE(lines.empty()) << c.what;
      const std::string& last = c.message == group_stop ? lines[lines.size() - 2] : lines.back();
      EXPECT_EQ(last.rfind(c.message, 0), 0u) << c.what << "\n" << serial.driven.out;
      for (const Mode& mode : {kBeside, kRefused}) {
        const Outcome other = drive(*v, mode, c.par, c.data, "10 0\n1\n", c.extra, c.inject);
        expect_same(serial, other, std::string(c.what) + ", " + mode.what);
        EXPECT_EQ(other.taken, mode.starts == 0 ? 0 : 1) << c.what << ", " << mode.what;
        EXPECT_EQ(other.jobs, (mode.starts == 0 ? 0 : 2) * other.rounds) << c.what << ", " << mode.what;
        // A stopped run leaves its second thread to the state's reset, which joins it.
        EXPECT_EQ(other.running, mode.starts == 0 ? 0 : 1) << c.what << ", " << mode.what;
        EXPECT_EQ(other.running_after_reset, 0) << c.what << ", " << mode.what;
      }
    }
}
