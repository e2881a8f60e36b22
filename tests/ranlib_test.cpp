/*
 * Checks the random number library against data files, independent modular arithmetic, sampled
 * distributions and recorded streams. The library keeps its seeds, kept set-up values and stream
 * counters in one shared state, so the generator tests start from a reset and then seed it with
 * setall or let the first draw install the defaults. A recurring pattern saves the position with
 * getsd, draws, goes back with setsd and draws again another way; equal values show the same
 * formula, and equal final seeds show the same number of uniforms used. Float results are mostly
 * compared exactly, so the order of operations in the expected expressions matters.
 */
#include "random/ranlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"

using ranlib::i32;
using testsupport::run_capture;

namespace {

// The two prime moduli of the combined generator. They are 64-bit on purpose: residues stay below
// 2^31, so a product of two stays below 2^62 and mulmod cannot overflow.
constexpr std::int64_t m1 = 2147483563, m2 = 2147483399;

// Independent 64-bit modular arithmetic.
std::int64_t mulmod(std::int64_t a, std::int64_t b, std::int64_t m) { return (a * b) % m; }
// Square-and-multiply: r collects the powers of a whose bit is set in e, while a is squared once
// per bit. For e = 5 (binary 101), r becomes a and then a * a^4. An exponent of 2^50 takes 51
// rounds. The exponent must not be negative, or the loop is skipped and 1 comes back.
std::int64_t powmod(std::int64_t a, std::int64_t e, std::int64_t m) {
  std::int64_t r = 1;
  a %= m;
  while (e > 0) {
    if (e & 1) r = mulmod(r, a, m);
    a = mulmod(a, a, m);
    e >>= 1;
  }
  return r;
}
// By Fermat's little theorem a^(m-1) is 1 mod m, so a^(m-2) undoes a multiplication by a. The
// tests use it to step the generator backwards: seeds of x * inverse(40014) make the next first
// component exactly x.
std::int64_t inverse(std::int64_t a, std::int64_t m) { return powmod(a, m - 2, m); }  // m prime

// The integer the generator returns after stepping from the pair (s1, s2).
std::int64_t next_integer(std::int64_t& s1, std::int64_t& s2) {
  // Both components are updated through the references, so repeated calls follow the stream and
  // the caller's pair can be compared with getsd afterwards.
  s1 = mulmod(40014, s1, m1);
  s2 = mulmod(40692, s2, m2);
  std::int64_t z = s1 - s2;
  // Folds the difference into 1..m1 - 1. Equal components give 0, which becomes 2147483562, the
  // largest result; a difference of 1 stays 1, the smallest.
  if (z < 1) z += m1 - 1;
  return z;
}

// Fixture for tests that touch the generator. The state is global and outlives a test, so without
// this reset seeds and kept set-up values would leak from one test into the next.
struct Fresh : ::testing::Test {
  void SetUp() override { ranlib::state().reset(); }
};

std::string data_path(const std::string& name) {
  return std::string(SDIST_SOURCE_DIR) + "/tests/data/ranlib/" + name;
}

// Reads "name count" sections of numbers and "key = value" lines.
struct TableFile {
  // Keyed by section name. Tests look sections up with operator[], so a name absent from the file
  // yields an empty vector, which then fails the size check rather than throwing.
  std::map<std::string, std::vector<double>> lists;
  std::map<std::string, std::string> values;
  // Holds the raw lines, comments and blanks included, so indexes into it are positions in the
  // file. The phrase table is read this way because its text cannot be split into tokens.
  std::vector<std::string> lines;
  explicit TableFile(const std::string& name) {
    std::ifstream in(data_path(name));
    EXPECT_TRUE(in.good()) << name;
    std::string line, current;
    // Numbers still owed to the current section. While it is above zero, data lines are taken as
    // numbers before the other two forms are considered.
    std::size_t left = 0;
    while (std::getline(in, line)) {
      lines.push_back(line);
      // Blank and comment lines are skipped before the countdown, so they may stand inside a
      // section without using up one of its numbers.
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ss(line);
      std::string first, second;
      ss >> first >> second;
      if (left > 0) {
        // Only the first token of a row is stored; whatever follows it on the line is ignored.
        lists[current].push_back(std::stod(first));
        --left;
      } else if (second == "=") {
        std::string rest;
        std::getline(ss, rest);
        // Drops the blanks after the equals sign but keeps the rest of the line, inner blanks
        // included.
        values[first] = rest.substr(rest.find_first_not_of(' '));
      } else if (!second.empty() && std::isdigit(static_cast<unsigned char>(second[0]))) {
        current = first;
        left = std::stoul(second);
      }
    }
  }
};

// The file's numbers are parsed as double and narrowed to float before the exact comparison, since
// the table holds floats and a decimal such as 0.1 differs between the two widths. Failure
// messages count from 1.
void expect_float_table(const std::vector<double>& file, const float* code, std::size_t n,
                        const char* name) {
  // A wrong length leaves this helper before the loop can index past the end of the file's vector.
  // It returns from the helper only, so the calling test goes on to its next table.
  ASSERT_EQ(file.size(), n) << name;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(static_cast<float>(file[i]), code[i]) << name << "(" << i + 1 << ")";
  }
}

void expect_double_table(const std::vector<double>& file, const double* code, std::size_t n,
                         const char* name) {
  ASSERT_EQ(file.size(), n) << name;
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(file[i], code[i]) << name << "(" << i + 1 << ")";
}

}  // namespace

// ------------------------------------------------------------------ tables

TEST(RanlibTables, NormalDeviateTablesMatchFileAndIdentification) {
  TableFile f("normal_deviates.txt");
  namespace t = ranlib::tables;
  // Section a has 32 entries and d, t and h have 31, so in the code a[i - 1] pairs with t[i - 1]
  // and h[i - 1] for i from 1 to 31.
  expect_float_table(f.lists["a"], t::snorm_a, 32, "a");
  expect_float_table(f.lists["d"], t::snorm_d, 31, "d");
  expect_float_table(f.lists["t"], t::snorm_t, 31, "t");
  expect_float_table(f.lists["h"], t::snorm_h, 31, "h");
  EXPECT_EQ(t::snorm_a[0], 0.0f);
  EXPECT_EQ(t::snorm_a[1], 0.03917609f);
  EXPECT_EQ(t::snorm_a[31], 2.153875f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t::snorm_d[i], 0.0f);
  EXPECT_EQ(t::snorm_d[5], 0.2636843f);
  EXPECT_EQ(t::snorm_t[0], 0.0007673828f);
  EXPECT_EQ(t::snorm_h[0], 0.03920617f);
  EXPECT_EQ(t::snorm_h[30], 0.7010474f);
}

TEST(RanlibTables, GammaAndExponentialConstantsMatchFile) {
  TableFile f("gamma_deviates.txt");
  namespace t = ranlib::tables;
  // A missing key makes at() throw, which fails the test instead of comparing with a default.
  // Parsing goes straight to float, the type of the constants.
  auto v = [&](const std::string& k) { return std::stof(f.values.at(k)); };
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(v("q" + std::to_string(i + 1)), t::sgamma_q[i]) << i;
    EXPECT_EQ(v("a" + std::to_string(i + 1)), t::sgamma_a[i]) << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v("e" + std::to_string(i + 1)), t::sgamma_e[i]) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v("sexpo_q" + std::to_string(i + 1)), t::sexpo_q[i]) << i;
  // q(k) is the partial sum of (ln 2)^j / j!, rounded to seven decimals.
  double sum = 0.0, term = 1.0;
  for (int k = 1; k <= 8; ++k) {
    // Builds (ln 2)^k / k! from the previous term. The sums begin 0.6931472, then 0.6931472 +
    // 0.2402265 = 0.9333737. The tolerance of 0.6e-7 is half a unit in the seventh decimal plus a
    // little for float storage.
    term *= std::log(2.0) / k;
    sum += term;
    EXPECT_NEAR(t::sexpo_q[k - 1], sum, 0.6e-7) << k;
  }
}

TEST(RanlibTables, NormalCdfTablesMatchFile) {
  TableFile f("normal_cdf.txt");
  namespace t = ranlib::tables;
  expect_double_table(f.lists["a"], t::cumnor_a, 5, "a");
  expect_double_table(f.lists["b"], t::cumnor_b, 4, "b");
  expect_double_table(f.lists["c"], t::cumnor_c, 9, "c");
  expect_double_table(f.lists["d"], t::cumnor_d, 8, "d");
  expect_double_table(f.lists["p"], t::cumnor_p, 6, "p");
  expect_double_table(f.lists["q"], t::cumnor_q, 5, "q");
  expect_double_table(f.lists["xnum"], t::stvaln_xnum, 5, "xnum");
  expect_double_table(f.lists["xden"], t::stvaln_xden, 5, "xden");
  const std::vector<double>& imach = f.lists["imach"];
  ASSERT_EQ(imach.size(), 10u);
  // ipmpar counts its constants from 1 while the vector starts at 0, hence the shift.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(ranlib::ipmpar(i), imach[i - 1]) << i;
  EXPECT_EQ(t::stvaln_xnum[0], -0.322232431088);
  EXPECT_EQ(t::stvaln_xden[4], 0.38560700634e-2);
}

TEST(RanlibTables, PhraseTableMatchesFile) {
  TableFile f("phrase_seed.txt");
  ASSERT_GE(f.lines.size(), 2u);
  // The table is the second raw line of the file, and it is compared whole because phrtsd works
  // from the position of a character in it.
  EXPECT_EQ(f.lines[1], std::string(ranlib::tables::phrase_table));
  EXPECT_EQ(f.lines[1].size(), 86u);
}

TEST(RanlibTables, MachineConstants) {
  // In order: the spacing of doubles just above 1, the smallest normal double and the largest
  // finite one.
  EXPECT_EQ(ranlib::spmpar(1), std::ldexp(1.0, -52));
  EXPECT_EQ(ranlib::spmpar(2), std::ldexp(1.0, -1022));
  EXPECT_EQ(ranlib::spmpar(3), std::numeric_limits<double>::max());
}

// ------------------------------------------------------------------ generator

TEST_F(Fresh, ConstantsAreTheBlockAndGeneratorJumps) {
  ranlib::inrgcm();
  const ranlib::Globe& g = ranlib::state().globe;
  // Multiplying a seed by 40014^n mod m1 moves it n steps at once. Blocks are 2^30 steps long and
  // generators lie 2^50 steps apart, so a generator spans 2^20 blocks.
  EXPECT_EQ(g.a1w, powmod(40014, std::int64_t{1} << 30, m1));
  EXPECT_EQ(g.a2w, powmod(40692, std::int64_t{1} << 30, m2));
  EXPECT_EQ(g.a1vw, powmod(40014, std::int64_t{1} << 50, m1));
  EXPECT_EQ(g.a2vw, powmod(40692, std::int64_t{1} << 50, m2));
}

TEST_F(Fresh, FirstDrawInstallsDefaultSeeds) {
  // Both flags must be read before the first draw, since drawing is what sets them.
  EXPECT_FALSE(ranlib::qrgnin());
  EXPECT_FALSE(ranlib::rgnqsd());
  std::int64_t s1 = 1234567890, s2 = 123456789;
  // This call also advances s1 and s2, so the getsd comparison below is with the pair after the
  // draw, not the default pair.
  const std::int64_t expected = next_integer(s1, s2);
  EXPECT_EQ(ranlib::ignlgi(), expected);
  EXPECT_TRUE(ranlib::qrgnin());
  EXPECT_TRUE(ranlib::rgnqsd());
  i32 c1 = 0, c2 = 0;
  ranlib::getsd(c1, c2);
  EXPECT_EQ(c1, s1);
  EXPECT_EQ(c2, s2);
  // The next 1000 integers follow the same recurrence.
  for (int k = 0; k < 1000; ++k) ASSERT_EQ(ranlib::ignlgi(), next_integer(s1, s2)) << k;
  // Generator 2 starts from the default pair jumped by one virtual generator.
  ranlib::setcgn(2);
  ranlib::getsd(c1, c2);
  EXPECT_EQ(c1, 1270879355);
  EXPECT_EQ(c2, 1392541422);
  EXPECT_EQ(c1, mulmod(powmod(40014, std::int64_t{1} << 50, m1), 1234567890, m1));
  EXPECT_EQ(c2, mulmod(powmod(40692, std::int64_t{1} << 50, m2), 123456789, m2));
  // Compares neighbouring entries, which ties the whole chain of generators to the jump checked
  // above for generator 2.
  for (int k = 2; k <= 31; ++k) {
    EXPECT_EQ(ranlib::state().globe.ig1[k], mulmod(ranlib::state().globe.a1vw,
                                                   ranlib::state().globe.ig1[k - 1], m1));
    EXPECT_EQ(ranlib::state().globe.ig2[k], mulmod(ranlib::state().globe.a2vw,
                                                   ranlib::state().globe.ig2[k - 1], m2));
  }
}

TEST_F(Fresh, UniformExtremes) {
  ranlib::setall(1234567890, 123456789);
  // Pair whose next step gives equal components: integer m1 - 1.
  const std::int64_t x = 987654321;
  // Going back one step from (x, x): the draw multiplies by 40014 and 40692, lands on equal
  // components and folds the zero difference up to m1 - 1. The result is the largest float below
  // 1, which shows that the conversion does not round up to 1.
  ranlib::setsd(static_cast<i32>(mulmod(x, inverse(40014, m1), m1)),
                static_cast<i32>(mulmod(x, inverse(40692, m2), m2)));
  const float top = ranlib::ranf();
  EXPECT_EQ(top, 0.99999994f);
  EXPECT_EQ(top, 1.0f - std::ldexp(1.0f, -24));
  // Components one apart: integer 1, the smallest uniform 2^-31.
  ranlib::setsd(static_cast<i32>(mulmod(x + 1, inverse(40014, m1), m1)),
                static_cast<i32>(mulmod(x, inverse(40692, m2), m2)));
  EXPECT_EQ(ranlib::ranf(), std::ldexp(1.0f, -31));
  // Never 0 or 1 over a stretch of the stream.
  for (int k = 0; k < 100000; ++k) {
    const float u = ranlib::ranf();
    ASSERT_GT(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
}

TEST_F(Fresh, GetsdThenSetsdContinuesTheStream) {
  // Tries the round trip straight after seeding, after one normal deviate and far into the stream.
  // Normal deviates use a varying number of uniforms, so the position has to come from getsd
  // rather than from a count.
  for (int k : {0, 1, 1000}) {
    ranlib::state().reset();
    ranlib::setall(1234567890, 123456789);
    for (int i = 0; i < k; ++i) ranlib::snorm();
    i32 s1 = 0, s2 = 0;
    ranlib::getsd(s1, s2);
    std::vector<float> ref;
    for (int i = 0; i < 50; ++i) ref.push_back(i % 2 ? ranlib::snorm() : ranlib::ranf());
    // Moves the generator well past the recorded stretch, so that the replay can only match if
    // setsd really brings it back.
    for (int i = 0; i < 37; ++i) ranlib::ranf();
    ranlib::setsd(s1, s2);
    for (int i = 0; i < 50; ++i) {
      const float v = i % 2 ? ranlib::snorm() : ranlib::ranf();
      ASSERT_EQ(v, ref[static_cast<std::size_t>(i)]) << "k=" << k << " i=" << i;
    }
  }
}

TEST_F(Fresh, SetsdAfterConstantsAloneIsOverwrittenAtFirstDraw) {
  ranlib::inrgcm();
  // inrgcm makes setsd legal but does not mark the seeds as installed. The first draw therefore
  // puts the defaults over 11111 and 22222, and only the second setsd below takes effect.
  ranlib::setsd(11111, 22222);
  std::int64_t s1 = 1234567890, s2 = 123456789;
  EXPECT_EQ(ranlib::ignlgi(), next_integer(s1, s2));
  ranlib::setsd(11111, 22222);
  s1 = 11111;
  s2 = 22222;
  EXPECT_EQ(ranlib::ignlgi(), next_integer(s1, s2));
}

TEST_F(Fresh, BlocksAndSeedingOtherGeneratorCurrent) {
  ranlib::setall(1234567890, 123456789);
  // Two moves to the next block advance by 2 * 2^30 = 2^31 steps, the exponent expected below. The
  // draw then leaves the block's start and initgn(0) returns to it, so the draw must not show in
  // the seeds.
  ranlib::initgn(1);
  ranlib::initgn(1);
  ranlib::ignlgi();
  ranlib::initgn(0);
  i32 c1 = 0, c2 = 0;
  ranlib::getsd(c1, c2);
  EXPECT_EQ(c1, mulmod(powmod(40014, std::int64_t{1} << 31, m1), 1234567890, m1));
  EXPECT_EQ(c2, mulmod(powmod(40692, std::int64_t{1} << 31, m2), 123456789, m2));
  // Seeding while generator 5 is current reseeds generator 1 as well and
  // leaves generator 5 current.
  ranlib::setcgn(5);
  ranlib::setall(111, 222);
  i32 g = 0;
  ranlib::getcgn(g);
  EXPECT_EQ(g, 5);
  ranlib::setcgn(1);
  ranlib::getsd(c1, c2);
  EXPECT_EQ(c1, 111);
  EXPECT_EQ(c2, 222);
}

TEST_F(Fresh, UniformInteger) {
  ranlib::setall(1234567890, 123456789);
  i32 s1 = 0, s2 = 0;
  ranlib::getsd(s1, s2);
  // A range of one value is answered without touching the generator, which the unchanged seeds
  // confirm. Drawing here would shift all later values of a caller's stream.
  EXPECT_EQ(ranlib::ignuin(5, 5), 5);
  i32 t1 = 0, t2 = 0;
  ranlib::getsd(t1, t2);
  EXPECT_EQ(t1, s1);  // no draw
  EXPECT_EQ(t2, s2);
  // ignuin(-3, 3): 7 values; from the same integers as ignlgi.
  std::vector<i32> ints;
  for (int k = 0; k < 2000; ++k) ints.push_back(ranlib::ignlgi());
  ranlib::setsd(s1, s2);
  // The largest multiple of 7 not above 2147483561, which is 2147483555. Larger values are
  // rejected and redrawn to limit the bias of the remainder.
  const std::int64_t maxnow = (2147483561 / 7) * 7;
  std::size_t at = 0;
  for (int k = 0; k < 1000; ++k) {
    std::int64_t i = 0;
    do {
      // Shifts the integer from 1..m1 - 1 to start at 0. A value of 10 gives -3 + 10 % 7 = 0.
      // Rejected integers still advance at, just as they use up a draw inside ignuin, and 2000
      // stored integers leave room for them.
      i = ints[at++] - 1;
    } while (i > maxnow);
    ASSERT_EQ(ranlib::ignuin(-3, 3), -3 + i % 7);
  }
  // The widest accepted range.
  const i32 r = ranlib::ignuin(-1073741780, 1073741780);
  EXPECT_GE(r, -1073741780);
}

TEST_F(Fresh, UniformOnInterval) {
  ranlib::setall(1234567890, 123456789);
  i32 s1 = 0, s2 = 0;
  ranlib::getsd(s1, s2);
  const float u = ranlib::ranf();
  ranlib::setsd(s1, s2);
  EXPECT_EQ(ranlib::genunf(2.0f, 6.0f), 2.0f + 4.0f * u);
  EXPECT_EQ(ranlib::genunf(3.5f, 3.5f), 3.5f);
}

TEST(Ranlib, PhraseToSeeds) {
  i32 s1 = 0, s2 = 0;
  // An empty phrase and one of blanks count as the same: both leave the default seeds unmixed.
  for (const char* blank : {"", "   "}) {
    ranlib::phrtsd(blank, s1, s2);
    EXPECT_EQ(s1, 1234567890);
    EXPECT_EQ(s2, 123456789);
  }
  // "a" (position 1): values 63, 62, 61, 60, 59.
  ranlib::phrtsd("a  ", s1, s2);
  const std::int64_t p30 = 1073741824;
  // Five values weighted by powers of 64 are added to the default seed and reduced mod 2^30. Here
  // the sum is 2240406161, which reduces to 92922513. It exceeds the int range, so the LL suffix
  // on the last term is needed.
  EXPECT_EQ(s1, (1234567890 + 63 + 64 * 62 + 4096 * 61 + 262144 * 60 + 16777216LL * 59) % p30);
  // The second seed takes the same five values in the opposite order, starting from its own
  // default.
  EXPECT_EQ(s2, (123456789 + 59 + 64 * 60 + 4096 * 61 + 262144 * 62 + 16777216LL * 63) % p30);
  // '@' is position 64 (0 mod 64, taken as 63) and a character outside the
  // table (0) is also 63: both give the values 62, 61, 60, 59, 58.
  i32 u1 = 0, u2 = 0;
  ranlib::phrtsd("@", s1, s2);
  ranlib::phrtsd("~", u1, u2);
  EXPECT_EQ(s1, u1);
  EXPECT_EQ(s2, u2);
  EXPECT_EQ(s1, (1234567890 + 62 + 64 * 61 + 4096 * 60 + 262144 * 59 + 16777216LL * 58) % p30);
  // Inner blanks count and trailing ones do not: the last nonblank of "ab c  " is the fourth
  // character.
  EXPECT_EQ(ranlib::lennob("ab c  "), 4);
  EXPECT_EQ(ranlib::lennob(""), 0);
}

// ------------------------------------------------------------------ failures

TEST(RanlibFailures, MessagesFromOneTable) {
  // One misuse of the library with the text it must produce. An empty first_line means that the
  // written output is not checked for that case.
  struct Case {
    const char* name;
    bool setup;  // set the generator up first
    std::function<void()> call;
    std::string first_line;  // first line written
    std::string stop;        // stop text
  };
  const std::vector<Case> cases = {
      {"setsd before init", false, [] { ranlib::setsd(1, 2); },
       " SETSD called before random number generator", " SETSD called before random number generator initialized\n"},
      {"getsd before init", false, [] { i32 a, b; ranlib::getsd(a, b); },
       " GETSD called before random number generator", " GETSD called before random number generator initialized\n"},
      {"initgn before init", false, [] { ranlib::initgn(0); },
       " INITGN called before random number generator", " INITGN called before random number generator initialized\n"},
      {"isdtyp", true, [] { ranlib::initgn(2); }, "", "ISDTYP NOT IN RANGE\n"},
      {"setcgn 0", true, [] { ranlib::setcgn(0); }, " Generator number out of range in SETCGN",
       " Generator number out of range in SETCGN\n"},
      {"setcgn 33", true, [] { ranlib::setcgn(33); }, " Generator number out of range in SETCGN",
       " Generator number out of range in SETCGN\n"},
      {"mltmod a = m", true, [] { ranlib::mltmod(7, 3, 7); },
       " A, M, S out of order in MLTMOD - ABORT!", " A, M, S out of order in MLTMOD - ABORT!\n"},
      {"mltmod s = 0", true, [] { ranlib::mltmod(3, 0, 7); },
       " A, M, S out of order in MLTMOD - ABORT!", " A, M, S out of order in MLTMOD - ABORT!\n"},
      {"genunf", true, [] { ranlib::genunf(2.0f, 1.0f); }, "LOW > HIGH in GENUNF: LOW",
       "LOW > High in GENUNF - Abort\n"},
      {"ignuin low > high", true, [] { ranlib::ignuin(1, 0); }, "LOW > HIGH in IGNUIN",
       "LOW > HIGH in IGNUIN\n"},
      {"ignuin range", true, [] { ranlib::ignuin(-2000000000, 2000000000); },
       " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN", " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN\n"},
      {"ignuin range exactly 2147483561", true, [] { ranlib::ignuin(-1, 2147483560); },
       " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN", " ( HIGH - LOW ) > 2,147,483,561 in IGNUIN\n"},
      {"genchi 0", true, [] { ranlib::genchi(0.0f); }, "DF <= 0 in GENCHI - ABORT",
       "DF <= 0 in GENCHI - ABORT\n"},
      {"genchi -1", true, [] { ranlib::genchi(-1.0f); }, "DF <= 0 in GENCHI - ABORT",
       "DF <= 0 in GENCHI - ABORT\n"},
      {"setsd seed 0", true, [] { ranlib::setsd(0, 5); }, "Seeds out of range in SETSD:",
       " Seeds out of range in SETSD\n"},
      {"setsd seed m2", true, [] { ranlib::setsd(5, 2147483399); }, "Seeds out of range in SETSD:",
       " Seeds out of range in SETSD\n"},
      {"setall seed 0", false, [] { ranlib::setall(0, 0); }, "Seeds out of range in SETALL:",
       " Seeds out of range in SETALL\n"},
      {"setall negative", false, [] { ranlib::setall(5, -7); }, "Seeds out of range in SETALL:",
       " Seeds out of range in SETALL\n"},
      {"setgmn p = 0", true, [] { float m = 0, c = 1, parm[2]; ranlib::setgmn(&m, &c, 0, parm); },
       "P nonpositive in SETGMN", "P nonpositive in SETGMN\n"},
      {"setgmn not positive definite", true,
       [] {
         // The second pivot is 1 - 2 * 2 = -3, so no Cholesky factor exists. parm needs p(p + 3)/2
         // + 1 places, which is 6 for p = 2.
         float m[2] = {0, 0}, c[4] = {1, 2, 2, 1}, parm[6];
         ranlib::setgmn(m, c, 2, parm);
       },
       " COVM not positive definite in SETGMN", " COVM not positive definite in SETGMN\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a cleared state because several of them are about calls made before
    // set-up; seeds left by an earlier case would let those calls succeed.
    ranlib::state().reset();
    if (c.setup) ranlib::setall(1234567890, 123456789);
    const auto r = run_capture(c.call);
    EXPECT_TRUE(r.stopped) << c.name;
    // The stop text must match exactly, newline included, whereas the line written before it only
    // has to occur somewhere in the output.
    EXPECT_EQ(r.message, c.stop) << c.name;
    if (!c.first_line.empty()) {
      EXPECT_NE(r.output.find(c.first_line), std::string::npos) << c.name << ": " << r.output;
    }
  }
  // The lines carry the values.
  ranlib::state().reset();
  auto r = run_capture([] { ranlib::mltmod(3, 9, 7); });
  EXPECT_NE(r.output.find("A =  3"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("S =  9"), std::string::npos) << r.output;
  r = run_capture([] { ranlib::genchi(-1.5f); });
  EXPECT_NE(r.output.find("Value of DF:  -1.5"), std::string::npos) << r.output;
  // The null pointers are deliberate: the dimension must be refused before the mean, matrix or
  // result is touched.
  r = run_capture([] { ranlib::setgmn(nullptr, nullptr, -2, nullptr); });
  EXPECT_NE(r.output.find("Value of P:  -2"), std::string::npos) << r.output;
}

// ------------------------------------------------------------------ deviates

namespace {
struct Moments {
  double mean = 0, var = 0;
};
// Calls draw n times in order and returns the sample mean and the variance with divisor n. n must
// be positive, since both results divide by it.
template <class F>
Moments moments(int n, F draw) {
  double s = 0, ss = 0;
  for (int k = 0; k < n; ++k) {
    const double x = draw();
    s += x;
    ss += x * x;
  }
  Moments m;
  m.mean = s / n;
  m.var = ss / n - m.mean * m.mean;
  return m;
}
// Standard normal distribution function. Using erfc of -x keeps precision in the lower tail, where
// 1 + erf would cancel.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
}  // namespace

TEST_F(Fresh, NormalDeviateDistribution) {
  const int n = 400000;
  std::vector<double> cuts = {-3.0, -2.0, -1.0, -0.3, 0.0, 0.5, 1.5, 2.5, 3.2};
  std::vector<int> below(cuts.size(), 0);
  double s = 0, ss = 0;
  for (int k = 0; k < n; ++k) {
    const double x = ranlib::snorm();
    s += x;
    ss += x * x;
    // Each comparison adds 0 or 1, so below[c] ends as the number of deviates under cuts[c].
    for (std::size_t c = 0; c < cuts.size(); ++c) below[c] += x < cuts[c];
  }
  // The mean of 400000 draws has a standard error of about 0.0016 and the mean square one of about
  // 0.0022, so the limits are roughly four of them. The default seeds make the outcome repeatable.
  EXPECT_NEAR(s / n, 0.0, 0.006);
  EXPECT_NEAR(ss / n, 1.0, 0.01);
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const double p = phi(cuts[c]);
    // The allowance is 4.5 binomial standard errors. At the cut 0, where p is 0.5, that is about
    // 0.0036.
    EXPECT_NEAR(static_cast<double>(below[c]) / n, p, 4.5 * std::sqrt(p * (1 - p) / n) + 1e-5)
        << cuts[c];
  }
}

TEST_F(Fresh, NormalDeviateOneUniformBranch) {
  // Find a position where the first uniform goes straight to the exit
  // (centre part, fraction above t(i)): the deviate then takes exactly one
  // uniform and equals a(i) + (ustar - t(i)) h(i) with the uniform's sign.
  ranlib::setall(1234567890, 123456789);
  int found = 0;
  for (int k = 0; k < 200 && found < 5; ++k) {
    i32 s1 = 0, s2 = 0;
    ranlib::getsd(s1, s2);
    const float u0 = ranlib::ranf();
    // Repeats how snorm splits its first uniform: one half picks the sign, the rest is stretched
    // to 32 intervals. For 0.7 the sign is 1 and u = 32 * 0.4 = 12.8, so the interval is 12 and
    // the fraction 0.8.
    const float sgn = u0 > 0.5f ? 1.0f : 0.0f;
    const float u = 32.0f * (u0 + u0 - sgn);
    const int i = static_cast<int>(u);
    const float ustar = u - static_cast<float>(i);
    // Interval 0 is the tail and a small fraction needs more uniforms, so both are passed over.
    // Only one uniform has been used by then, and the next round tries the following position.
    if (i == 0 || !(ustar > ranlib::tables::snorm_t[i - 1])) continue;
    ++found;
    i32 a1 = 0, a2 = 0;
    ranlib::getsd(a1, a2);
    ranlib::setsd(s1, s2);
    const float y = ranlib::tables::snorm_a[i - 1] +
                    (ustar - ranlib::tables::snorm_t[i - 1]) * ranlib::tables::snorm_h[i - 1];
    EXPECT_EQ(ranlib::snorm(), sgn == 1.0f ? -y : y);
    i32 b1 = 0, b2 = 0;
    ranlib::getsd(b1, b2);
    // Seeds equal to those after a single ranf prove that snorm took exactly one uniform here.
    EXPECT_EQ(b1, a1);
    EXPECT_EQ(b2, a2);
  }
  EXPECT_EQ(found, 5);
}

TEST_F(Fresh, ExponentialDeviate) {
  // The exponential with rate 1 has mean and variance 1. The limits are about four standard errors
  // for 300000 draws, roughly 0.0018 for the mean and 0.0052 for the variance.
  const Moments m = moments(300000, [] { return ranlib::sexpo(); });
  EXPECT_NEAR(m.mean, 1.0, 0.008);
  EXPECT_NEAR(m.var, 1.0, 0.02);
  // With a first uniform whose doubled fraction is at most ln 2, one uniform.
  ranlib::setall(1234567890, 123456789);
  int found = 0;
  for (int k = 0; k < 100 && found < 3; ++k) {
    i32 s1 = 0, s2 = 0;
    ranlib::getsd(s1, s2);
    float u = ranlib::ranf();
    float a = 0.0f;
    u = u + u;
    // Each doubling that stays at or below 1 adds one ln 2. A uniform of 0.3 doubles to 0.6, adds
    // 0.6931472, then doubles to 1.2; the fraction 0.2 gives a deviate of 0.8931472.
    while (u <= 1.0f) {
      a = a + 0.6931472f;
      u = u + u;
    }
    u = u - 1.0f;
    // Larger fractions lead to the minimum search, which uses further uniforms, so they are not
    // candidates for this check.
    if (u > 0.6931472f) continue;
    ++found;
    ranlib::setsd(s1, s2);
    EXPECT_EQ(ranlib::sexpo(), a + u);
  }
  EXPECT_EQ(found, 3);
}

TEST_F(Fresh, ExponentialDeviateAfterAUniformOfOneHalf) {
  // A first uniform of exactly 1/2 doubles to 1, then to 2: the fraction is
  // 1, above every entry of q, and the minimum search stops at q(8) after
  // seven more uniforms instead of running past the table.
  ranlib::setall(1234567890, 123456789);
  const std::int64_t x = 5;
  // Seeds one step before the pair (5 + 2^30, 5). The difference is 2^30, which the conversion
  // turns into exactly 0.5.
  const i32 p1 = static_cast<i32>(mulmod(x + (std::int64_t{1} << 30), inverse(40014, m1), m1));
  const i32 p2 = static_cast<i32>(mulmod(x, inverse(40692, m2), m2));
  ranlib::setsd(p1, p2);
  ASSERT_EQ(ranlib::ranf(), 0.5f);
  // Starts above the range of the uniforms, so the first one replaces it. The eight draws are the
  // first of the search and the seven more it takes.
  float umin = 2.0f;
  for (int k = 0; k < 8; ++k) umin = std::min(umin, ranlib::ranf());
  i32 after1 = 0, after2 = 0;
  ranlib::getsd(after1, after2);
  ranlib::setsd(p1, p2);
  const float q1 = ranlib::tables::sexpo_q[0];
  // One doubling contributed q1, and the smallest of the eight uniforms scales a second q1. The
  // seed comparison below confirms that no ninth uniform was drawn.
  EXPECT_EQ(ranlib::sexpo(), q1 + umin * q1);
  i32 c1 = 0, c2 = 0;
  ranlib::getsd(c1, c2);
  EXPECT_EQ(c1, after1);
  EXPECT_EQ(c2, after2);
}

TEST_F(Fresh, GammaDeviateMomentsOverAllMethods) {
  // GS (below 1), GD with each of its three set-up cases.
  for (float shape : {0.3f, 0.5f, 1.0f, 2.0f, 3.686f, 5.0f, 13.0f, 20.0f}) {
    // A gamma deviate of scale 1 has mean and variance both equal to its shape, so the limits grow
    // with the shape; the small constants keep them usable for shapes below 1.
    const Moments m = moments(200000, [&] { return ranlib::sgamma(shape); });
    EXPECT_NEAR(m.mean, double(shape), 0.01 * double(shape) + 0.005) << shape;
    EXPECT_NEAR(m.var, double(shape), 0.03 * double(shape) + 0.01) << shape;
  }
}

TEST_F(Fresh, GammaSetupValuesPersist) {
  // Make a shape-2 call that reaches the step-4 set-up.
  while (ranlib::state().aaa != 2.0f) ranlib::sgamma(2.0f);
  const float s = std::sqrt(1.5f);
  // With shape 2, s is the root of 2 - 0.5, about 1.2247, and b is 0.463 + 1.2247 + 0.267, about
  // 1.9547.
  EXPECT_EQ(ranlib::state().b, 0.463f + s + 0.178f * 1.5f);
  ranlib::sgamma(0.5f);
  EXPECT_EQ(ranlib::state().aa, 0.0f);
  // The method for shapes below 1 uses the same b for its own constant, about 1.1839, and clears
  // aa. This sharing is what makes later results depend on the order of shapes.
  EXPECT_EQ(ranlib::state().b, 1.0f + 0.3678794f * 0.5f);
  // Shape 2 again: step 1 is redone (aa was 0), step 4 is not (aaa is 2),
  // so the b left by the shape-0.5 call stays.
  for (int k = 0; k < 50; ++k) ranlib::sgamma(2.0f);
  EXPECT_EQ(ranlib::state().aa, 2.0f);
  EXPECT_EQ(ranlib::state().aaa, 2.0f);
  EXPECT_EQ(ranlib::state().b, 1.0f + 0.3678794f * 0.5f);
  EXPECT_EQ(ranlib::state().s, s);
}

TEST_F(Fresh, ParameterisedFormsFollowTheStandardDeviates) {
  ranlib::setall(1234567890, 123456789);
  for (int k = 0; k < 20; ++k) {
    i32 s1 = 0, s2 = 0;
    ranlib::getsd(s1, s2);
    const float z = ranlib::snorm();
    ranlib::setsd(s1, s2);
    EXPECT_EQ(ranlib::gennor(3.0f, 2.0f), 2.0f * z + 3.0f);
    ranlib::getsd(s1, s2);
    const float g = ranlib::sgamma(2.5f);
    ranlib::setsd(s1, s2);
    // The first argument is a rate, so the standard deviate is divided by it.
    EXPECT_EQ(ranlib::gengam(2.0f, 2.5f), g / 2.0f);
    ranlib::setsd(s1, s2);
    // A chi-square with 5 degrees of freedom is twice a gamma deviate of shape 5/2, hence the
    // reuse of g.
    EXPECT_EQ(ranlib::genchi(5.0f), 2.0f * g);
  }
}

// ------------------------------------------------------------------ multivariate normal

TEST(RanlibMultivariate, DotProduct) {
  const std::vector<float> ones(7, 1.0f);
  EXPECT_EQ(ranlib::sdot(7, ones.data(), 1, ones.data(), 1), 7.0f);
  EXPECT_EQ(ranlib::sdot(0, ones.data(), 1, ones.data(), 1), 0.0f);
  const float x[3] = {1, 2, 3}, y[3] = {10, 100, 1000};
  // With an increment of -1 the second vector is read from its end, pairing 1 with 1000 and 3 with
  // 10 for a sum of 1230. With stride 2 below, the zeros are skipped and the sum is 3210.
  EXPECT_EQ(ranlib::sdot(3, x, 1, y, -1), 1 * 1000 + 2 * 100 + 3 * 10);
  const float y2[5] = {10, 0, 100, 0, 1000};
  EXPECT_EQ(ranlib::sdot(3, x, 1, y2, 2), 1 * 10 + 2 * 100 + 3 * 1000);
  std::vector<float> a(12), b(12);
  for (int i = 0; i < 12; ++i) {
    a[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    b[static_cast<std::size_t>(i)] = 0.5f;
  }
  EXPECT_EQ(ranlib::sdot(12, a.data(), 1, b.data(), 1), 39.0f);
}

TEST(RanlibMultivariate, CholeskyFactor) {
  // [[4, 2, 2], [2, 5, 3], [2, 3, 6]] = R'R with R = [[2, 1, 1], [0, 2, 1], [0, 0, 2]].
  float a[9] = {4, 2, 2, 2, 5, 3, 2, 3, 6};
  a[1] = -99.0f;  // below the diagonal: neither read nor written
  i32 info = -1;
  ranlib::spofa(a, 3, 3, info);
  EXPECT_EQ(info, 0);
  // Storage is by columns. The upper triangle now holds R, while -99, 2 and 3 below the diagonal
  // are still what went in.
  const float r[9] = {2, -99, 2, 1, 2, 3, 1, 1, 2};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a[k], r[k]) << k;
  float bad[4] = {1, 2, 2, 1};
  ranlib::spofa(bad, 2, 2, info);
  // info names the step that failed: the second pivot would be the root of 1 - 2 * 2 = -3. Zero
  // means that the factorisation succeeded.
  EXPECT_EQ(info, 2);
}

TEST_F(Fresh, MultivariateNormalDeviate) {
  ranlib::setall(1234567890, 123456789);
  const float mean[3] = {1, -2, 0.5f};
  float cov[9] = {4, 2, 2, 2, 5, 3, 2, 3, 6};
  float parm[10];
  ranlib::setgmn(mean, cov, 3, parm);
  // The layout genmn reads: the dimension, the three means, then the upper triangle of R row by
  // row, 2 1 1, 2 1 and 2.
  const float expect_parm[10] = {3, 1, -2, 0.5f, 2, 1, 1, 2, 1, 2};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(parm[k], expect_parm[k]) << k;
  i32 s1 = 0, s2 = 0;
  ranlib::getsd(s1, s2);
  const float z1 = ranlib::snorm(), z2 = ranlib::snorm(), z3 = ranlib::snorm();
  ranlib::setsd(s1, s2);
  float x[3], work[3];
  ranlib::genmn(parm, x, work);
  // x = mean + R' z.
  EXPECT_EQ(x[0], 2 * z1 + 1.0f);
  // The grouping mirrors the order of additions in genmn, products first and the mean last. Float
  // addition is not associative, so regrouping could break the exact comparison.
  EXPECT_EQ(x[1], (1 * z1 + 2 * z2) + -2.0f);
  EXPECT_EQ(x[2], ((1 * z1 + 1 * z2) + 2 * z3) + 0.5f);
  // genmtn gives the same from the same state.
  float cov2[9] = {4, 2, 2, 2, 5, 3, 2, 3, 6}, y[3];
  ranlib::setsd(s1, s2);
  ranlib::genmtn(mean, cov2, 3, y);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(y[k], x[k]);
  // p = 1: mean + sqrt(variance) z.
  const float m1v = 3.0f;
  float v1 = 2.25f, p1[3], x1, w1;
  ranlib::setgmn(&m1v, &v1, 1, p1);
  ranlib::setsd(s1, s2);
  ranlib::genmn(p1, &x1, &w1);
  // The factor of a 1 by 1 matrix is the root of its entry, 1.5 for a variance of 2.25. The single
  // floats above serve as arrays of length one.
  EXPECT_EQ(x1, 1.5f * z1 + 3.0f);
}

// ------------------------------------------------------------------ normal distribution function

TEST(RanlibCdf, StatusCodes) {
  // A negative status is the position of the offending argument, so -1 is which, -2 is p, -3 is q
  // and -6 is sd; bound is then the limit it broke. Status 3 means that p and q do not add up to
  // 1, as with 0.3 and 0.6.
  struct Case {
    int which;
    double p, q, sd;
    int status;
    double bound;
  };
  const Case cases[] = {
      {0, 0.5, 0.5, 1, -1, 1}, {5, 0.5, 0.5, 1, -1, 4},   {2, 0.0, 1.0, 1, -2, 0},
      {2, 1.5, 0.5, 1, -2, 1}, {2, 0.5, 0.0, 1, -3, 0},   {2, 0.5, 1.5, 1, -3, 1},
      {2, 0.3, 0.6, 1, 3, 1},  {1, 0.0, 0.0, 0, -6, 0},   {2, 0.3, 0.7, -1, -6, 0},
  };
  for (const Case& c : cases) {
    // The outputs start at values no case expects, -99 and 99, so a call that leaves one unset is
    // noticed.
    double p = c.p, q = c.q, x = 0.0, mean = 0.0, sd = c.sd, bound = -99;
    int status = 99;
    ranlib::cdfnor(c.which, p, q, x, mean, sd, status, bound);
    EXPECT_EQ(status, c.status) << c.which << " " << c.p << " " << c.q;
    EXPECT_EQ(bound, c.bound) << c.which << " " << c.p << " " << c.q;
  }
}

TEST(RanlibCdf, WhichThreeAndFourInvertWhichOne) {
  double p = 0, q = 0, x = 1.7, mean = 0.4, sd = 1.3, bound = 0;
  int status = -9;
  // With these arguments the standardised value is (1.7 - 0.4) / 1.3 = 1. The call fills p and q,
  // which the next two calls take as input to recover first the mean and then the standard
  // deviation.
  ranlib::cdfnor(1, p, q, x, mean, sd, status, bound);
  ASSERT_EQ(status, 0);
  double m3 = 0, sd3 = 1.3;
  ranlib::cdfnor(3, p, q, x, m3, sd3, status, bound);
  ASSERT_EQ(status, 0);
  EXPECT_NEAR(m3, 0.4, 1e-12);
  double m4 = 0.4, sd4 = 0;
  ranlib::cdfnor(4, p, q, x, m4, sd4, status, bound);
  ASSERT_EQ(status, 0);
  EXPECT_NEAR(sd4, 1.3, 1e-12);
  // With one coefficient the polynomial is constant, so the argument 7 has no influence.
  // Coefficients start with the constant term, so the next check is 1 + 4 + 12 = 17.
  EXPECT_EQ(ranlib::devlpl(ranlib::tables::stvaln_xden, 1, 7.0), 0.993484626060e-1);
  const double c3[3] = {1, 2, 3};
  EXPECT_EQ(ranlib::devlpl(c3, 3, 2.0), 1 + 2 * 2 + 3 * 4);
}

// ------------------------------------------------------------------ reference streams

// Values drawn by an independent build of the published generator and
// deviates (single precision), from the pair (1, 1078263808) on the current
// generator, printed with nine significant digits.
TEST_F(Fresh, StreamsMatchAnIndependentBuildOfThePublishedGenerator) {
  // setsd refuses to run on a generator that was not set up, so setall comes first although its
  // seeds are replaced at once.
  ranlib::setall(1234567890, 123456789);
  ranlib::setsd(1, 1078263808);
  const float uniforms[4] = {0.311980695f, 0.103584692f, 0.563459754f, 0.22607334f};
  for (float u : uniforms) EXPECT_EQ(ranlib::ranf(), u);

  ranlib::setsd(1, 1078263808);
  std::vector<float> normals;
  for (int k = 0; k < 200000; ++k) normals.push_back(ranlib::snorm());
  // Nine significant digits identify a float uniquely, so exact comparison is right. One uniform
  // too many or too few would shift what follows, which is why a deviate far into the stream is
  // checked as well.
  EXPECT_EQ(normals[0], 0.82863152f);
  EXPECT_EQ(normals[1], 0.222210214f);
  EXPECT_EQ(normals[2], -0.119995728f);
  EXPECT_EQ(normals[999], 0.0103365025f);
  EXPECT_EQ(normals[199999], 1.29478824f);

  ranlib::setsd(1, 1078263808);
  std::vector<float> expo;
  for (int k = 0; k < 200000; ++k) expo.push_back(ranlib::sexpo());
  EXPECT_EQ(expo[0], 0.941069961f);
  EXPECT_EQ(expo[1], 2.73679662f);
  EXPECT_EQ(expo[199999], 0.0973427296f);

  // 20000 gamma deviates per shape, the shapes in this order (the set-up
  // values carry over from shape to shape); the last deviate of each.
  const float shapes[14] = {0.3f, 0.5f, 0.999f, 1.0f, 1.5f, 2.0f, 3.5f,
                            3.686f, 4.0f, 6.0f, 13.022f, 13.5f, 20.0f, 100.0f};
  const float last[14] = {0.0386430286f, 0.918950021f, 0.153185323f, 1.5369854f, 4.21672583f,
                          1.07315624f,   3.06193089f,  3.08275247f,  6.08777142f, 1.93001103f,
                          11.8652945f,   7.259305f,    23.3373108f,  113.850998f};
  for (int s = 0; s < 14; ++s) {
    // Only the seeds go back to the start. Resetting the state here as well would drop the carried
    // set-up values that the recorded numbers depend on.
    ranlib::setsd(1, 1078263808);
    float g = 0.0f;
    for (int k = 0; k < 20000; ++k) g = ranlib::sgamma(shapes[s]);
    EXPECT_EQ(g, last[s]) << "shape " << shapes[s];
  }
}

// ---------------------------------------------------------------- normal deviates ahead

// The deviates made ahead are snorm's own stream: those of the independent
// build above at the same places, and the generator after the close where
// 200000 deviates of snorm leave it.
TEST_F(Fresh, NormalsMadeAheadAreTheStreamOfSnorm) {
  ranlib::setall(1234567890, 123456789);
  ranlib::setsd(1, 1078263808);
  std::vector<float> normals;
  {
    // The block sets the stream's lifetime: its end closes the stream and puts the generator where
    // the taken deviates leave it. Seeds must be read after that, because reading them inside
    // would end the stream early.
    ranlib::NormalsAhead ahead(200000);
    ASSERT_TRUE(ahead.open());
    for (int k = 0; k < 200000; ++k) normals.push_back(ranlib::snorm());
    EXPECT_TRUE(ahead.open());
    EXPECT_EQ(ahead.taken(), 200000);
  }
  EXPECT_EQ(normals[0], 0.82863152f);
  EXPECT_EQ(normals[1], 0.222210214f);
  EXPECT_EQ(normals[2], -0.119995728f);
  EXPECT_EQ(normals[999], 0.0103365025f);
  EXPECT_EQ(normals[199999], 1.29478824f);
  // The totals stay in the state after the stream object is gone, until a reset clears them.
  EXPECT_EQ(ranlib::state().ahead_taken, 200000);
  EXPECT_EQ(ranlib::state().ahead_cut, 0);
  i32 s1 = 0, s2 = 0;
  ranlib::getsd(s1, s2);
  // Drawn before the reset below, which would otherwise lose the position left by the stream.
  const float next = ranlib::ranf();
  ranlib::state().reset();
  ranlib::setall(1234567890, 123456789);
  ranlib::setsd(1, 1078263808);
  for (int k = 0; k < 200000; ++k) (void)ranlib::snorm();
  i32 t1 = 0, t2 = 0;
  ranlib::getsd(t1, t2);
  EXPECT_EQ(s1, t1);
  EXPECT_EQ(s2, t2);
  EXPECT_EQ(ranlib::ranf(), next);
}

// Deviates taken, more than the count, and other uses of the generator
// among them: every value and, after the close, every generator's seeds as
// without the stream; a use other than snorm's (or a deviate past the
// count) ends the stream there, once.
TEST_F(Fresh, AnotherUseEndsTheStreamWhereSnormLeavesTheGenerator) {
  // One script of generator calls, run once plainly and once with a stream of n deviates open.
  struct Case {
    const char* what;
    std::int64_t n;
    // n snorm, b snorms of 3, u ranf, e sexpo, i ignlgi, g getsd, c setcgn(3),
    // s setsd, a setall
    std::string ops;
    // How many times the stream is ended early. Leaving deviates untaken is not a cut, and after
    // the first cut there is no stream left to end, so later uses add nothing.
    int cut;
  };
  auto many = [](int k) { return std::string(static_cast<std::size_t>(k), 'n'); };
  // The threes test the edges of the count: 233 * 3 + 1 is exactly 700, while four threes against
  // a count of 10 make the last group straddle the end, with one deviate from the stream and two
  // drawn directly.
  const Case cases[] = {
      {"all taken", 700, many(700), 0},
      {"in threes", 700, std::string(233, 'b') + "n", 0},
      {"in threes past the count", 10, "bbbb", 1},
      {"threes and ones", 900, "n" + std::string(100, 'b') + many(7) + std::string(100, 'b'), 0},
      {"some taken", 700, many(300), 0},
      {"none taken", 40, "", 0},
      {"past the count", 5, many(9), 1},
      {"a uniform among them", 1000, many(300) + "u" + many(400), 1},
      {"an exponential first", 100, "e" + many(50), 1},
      {"an integer among them", 100, many(3) + "i" + many(3), 1},
      {"seeds read among them", 600, many(257) + "g" + many(20), 1},
      {"another generator made current", 600, many(20) + "c" + many(20), 1},
      {"seeds set among them", 600, many(20) + "s" + many(20), 1},
      {"all seeds set among them", 600, many(20) + "a" + many(20), 1},
  };
  // Runs a script and returns all values drawn, followed by the seeds of all generators. It starts
  // on generator 2 after one draw, so a stream that assumed generator 1 or an unused position
  // would show up.
  auto run = [](const Case& c, bool ahead) {
    ranlib::state().reset();
    ranlib::setall(987654321, 123123123);
    ranlib::setcgn(2);
    (void)ranlib::ranf();
    std::vector<double> out;
    {
      // A count of 0 opens nothing, which lets the plain run share the same code path.
      ranlib::NormalsAhead stream(ahead ? c.n : 0);
      EXPECT_EQ(stream.open(), ahead && c.n > 0) << c.what;
      for (char op : c.ops) {
        i32 s1 = 0, s2 = 0;
        switch (op) {
          case 'n': out.push_back(ranlib::snorm()); break;
          case 'b': {
            double u[3];
            ranlib::snorms(u, 3);
            out.insert(out.end(), u, u + 3);
            break;
          }
          case 'u': out.push_back(ranlib::ranf()); break;
          case 'e': out.push_back(ranlib::sexpo()); break;
          case 'i': out.push_back(ranlib::ignlgi()); break;
          case 'g':
            ranlib::getsd(s1, s2);
            out.push_back(s1);
            out.push_back(s2);
            break;
          case 'c': ranlib::setcgn(3); break;
          case 's': ranlib::setsd(11, 13); break;
          case 'a': ranlib::setall(5, 6); break;
        }
      }
    }
    // This comes after the stream's block on purpose: setcgn and getsd are themselves uses that
    // would cut an open stream.
    for (int g = 1; g <= ranlib::numg; ++g) {
      i32 s1 = 0, s2 = 0;
      ranlib::setcgn(g);
      ranlib::getsd(s1, s2);
      out.push_back(s1);
      out.push_back(s2);
    }
    return out;
  };
  for (const Case& c : cases) {
    const std::vector<double> serial = run(c, false);
    // The streamed run has to be the second one. The counters checked below are in the shared
    // state, and the plain run would clear them with its reset.
    const std::vector<double> ahead = run(c, true);
    EXPECT_EQ(ahead, serial) << c.what;
    EXPECT_EQ(ranlib::state().ahead_cut, c.cut) << c.what;
    // The deviates drawn before the first other use.
    const std::string normal = c.ops.substr(0, c.ops.find_first_not_of("nb"));
    const std::int64_t drawn = static_cast<std::int64_t>(std::count(normal.begin(), normal.end(), 'n') +
                                                         3 * std::count(normal.begin(), normal.end(), 'b'));
    // The stream cannot serve more than its count: for 5 deviates and nine calls it serves 5, and
    // the others are drawn directly.
    const std::int64_t served = std::min(c.n, drawn);
    EXPECT_EQ(ranlib::state().ahead_taken, served) << c.what;
  }
}

// No stream opens where no thread can be had, before the generator's first
// draw (which installs the default seeds), for no deviates, or beside one
// open already: snorm draws as ever.
TEST_F(Fresh, NoStreamWithoutAThreadOrSeeds) {
  // Reference values from a cleared state. The seeds given to setall are the default pair, so the
  // seeded and unseeded runs differ in when the seeds are installed, not in the numbers.
  auto first = [](bool seeded) {
    ranlib::state().reset();
    if (seeded) ranlib::setall(1234567890, 123456789);
    std::vector<float> v;
    for (int k = 0; k < 5; ++k) v.push_back(ranlib::snorm());
    return v;
  };
  const std::vector<float> seeded = first(true), unseeded = first(false);
  {
    ranlib::state().reset();
    ranlib::NormalsAhead stream(5);
    EXPECT_FALSE(stream.open()) << "unseeded";
    std::vector<float> v;
    for (int k = 0; k < 5; ++k) v.push_back(ranlib::snorm());
    EXPECT_EQ(v, unseeded);
  }
  {
    ranlib::state().reset();
    ranlib::setall(1234567890, 123456789);
    // Makes the thread start fail. It has to be set before the constructor and is reset right
    // after it, so that only this one start is refused.
    threads::state().thread_starts = 0;
    ranlib::NormalsAhead stream(5);
    threads::state().reset();
    EXPECT_FALSE(stream.open()) << "refused thread";
    std::vector<float> v;
    for (int k = 0; k < 5; ++k) v.push_back(ranlib::snorm());
    EXPECT_EQ(v, seeded);
  }
  {
    ranlib::state().reset();
    ranlib::setall(1234567890, 123456789);
    // A stream of length 0 does not count as open, so the next one can still open while this
    // object is alive.
    ranlib::NormalsAhead none(0);
    EXPECT_FALSE(none.open());
    ranlib::NormalsAhead stream(5);
    // The refused inner stream must not disturb the open one: the values still match and all five
    // are counted as taken from the outer stream.
    ranlib::NormalsAhead inner(5);
    EXPECT_TRUE(stream.open());
    EXPECT_FALSE(inner.open());
    std::vector<float> v;
    for (int k = 0; k < 5; ++k) v.push_back(ranlib::snorm());
    EXPECT_EQ(v, seeded);
    EXPECT_EQ(stream.taken(), 5);
  }
  // Covers the last block, whose reset cleared the earlier counts: taking exactly the promised
  // number ends the stream without a cut.
  EXPECT_EQ(ranlib::state().ahead_cut, 0);
}
