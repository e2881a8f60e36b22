// Tests of the sparse package by operation name: operations, state
// machine, growth of the work array, messages and stops.
#include "sparse/sparseop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/runtime.h"
#include "sparse/wexlor.h"

using sparsem::sparse_ija;
using sparseop::wexlor90r4;
using sparseop::wexlor90r8;
using testsupport::capture_stdout;
using testsupport::run_capture;

namespace {

// Drives the sparse solver through its word-based entry points and checks results, printed text,
// the status number and stops against values worked out by hand or by recurrence. Small builders
// make symmetric matrices as their upper triangle by rows, with row starts and columns counted
// from 1 and the last row start equal to the entry count plus one. Most calls act on process-wide
// state that lives on from one call to the next, so the fixture resets it before each test, and
// the order of calls within a test is part of what is checked.
sparse_ija make(i64 n, std::vector<i64> ia, std::vector<int> ja, std::vector<double> a) {
  sparse_ija m;
  m.n = n;
  m.nel = static_cast<i64>(ja.size());
  m.ia = Vec<i64>(static_cast<i64>(ia.size()));
  m.ja = Vec<int>(static_cast<i64>(ja.size()));
  m.a = Vec<double>(static_cast<i64>(a.size()));
  std::copy(ia.begin(), ia.end(), m.ia.begin());
  std::copy(ja.begin(), ja.end(), m.ja.begin());
  std::copy(a.begin(), a.end(), m.a.begin());
  return m;
}

// [[2, 1], [1, 2]]
sparse_ija two_by_two() { return make(2, {1, 3, 4}, {1, 2, 2}, {2, 1, 2}); }

// Tridiagonal 4 on the diagonal, -1 beside it, order n.
sparse_ija tridiagonal(i64 n) {
  // For n = 3 the loop yields ia = 1, 3, 5, 6, ja = 1, 2, 2, 3, 3 and a = 4, -1, 4, -1, 4. The
  // last row has no right neighbour, so it adds its diagonal alone.
  std::vector<i64> ia{1};
  std::vector<int> ja;
  std::vector<double> a;
  for (i64 i = 1; i <= n; ++i) {
    ja.push_back(static_cast<int>(i));
    a.push_back(4);
    if (i < n) {
      ja.push_back(static_cast<int>(i + 1));
      a.push_back(-1);
    }
    ia.push_back(static_cast<i64>(ja.size()) + 1);
  }
  return make(n, ia, ja, a);
}

// Both states outlive a single test. Without these two resets, a factorization, status or call
// count left by an earlier test would change the status and counter checks here.
struct Interface : ::testing::Test {
  testsupport::TempDir dir;
  void SetUp() override {
    sparseop::state().reset();
    wexlor::state().reset();
  }
};

}  // namespace

TEST_F(Interface, InverseOfTwoByTwo) {
  auto m = two_by_two();
  // The inverse overwrites the values in m and keeps the upper pattern: (1/3) [[2, -1], [-1, 2]]
  // is stored as 2/3, -1/3, 2/3.
  wexlor90r4("inv", m);
  EXPECT_NEAR(m.a(1), 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(m.a(2), -1.0 / 3.0, 1e-15);
  EXPECT_NEAR(m.a(3), 2.0 / 3.0, 1e-15);
  EXPECT_EQ(m.ja(2), 2);
  EXPECT_EQ(sparseop::state().status, 1);
  // "inv" then "sol" solves with the inverse now stored in m: x = A b.
  Vec<double> b{1.0, 0.0}, x(2);
  // With b = (1, 0) the result is the first column of the original matrix, (2, 1).
  wexlor90r8("solve", m, &b, &x);
  EXPECT_NEAR(x(1), 2.0, 1e-12);
  EXPECT_NEAR(x(2), 1.0, 1e-12);
}

TEST_F(Interface, SolveDeterminantAndLogDeterminant) {
  auto m = tridiagonal(50);
  Vec<double> b(50), x(50);
  for (i64 i = 1; i <= 50; ++i) b(i) = std::cos(static_cast<double>(i));
  i64 rank = 0;
  wexlor90r4("sol", m, nullptr, nullptr, nullptr, 0, std::numeric_limits<i64>::max(), &rank, &b,
             &x);
  EXPECT_EQ(rank, 50);
  for (i64 i = 1; i <= 50; ++i) {
    // Residual of row i, with the missing neighbours of the first and last rows taken as zero.
    double ax = 4 * x(i) - (i > 1 ? x(i - 1) : 0.0) - (i < 50 ? x(i + 1) : 0.0);
    EXPECT_NEAR(ax, b(i), 1e-13);
  }
  // Determinant of the tridiagonal matrix: d(k) = 4 d(k-1) - d(k-2).
  double d0 = 1, d1 = 4;
  // The recurrence starts from d(0) = 1 and d(1) = 4, giving d(2) = 15 and d(3) = 56. After the
  // loop d1 holds d(50).
  for (int k = 2; k <= 50; ++k) {
    double d2 = 4 * d1 - d0;
    d0 = d1;
    d1 = d2;
  }
  double det = 0;
  wexlor90r4("det", m, nullptr, nullptr, &det);
  // The determinant is very large, so the ratio is tested to get a relative tolerance.
  EXPECT_NEAR(det / d1, 1.0, 1e-12);
  wexlor90r4("ldet", m, nullptr, nullptr, &det);
  EXPECT_NEAR(det, std::log(d1), 1e-12);
  // Single-precision vectors.
  Vec<float> rs(50, 1.0f), sol(50);
  // The right side is all ones, so an interior row such as 10 must give 4 x(10) - x(9) - x(11) =
  // 1. The looser tolerance suits float.
  wexlor90r4("sol", m, &rs, &sol);
  EXPECT_NEAR(4 * sol(10) - sol(9) - sol(11), 1.0f, 1e-5f);
}

TEST_F(Interface, DeterminantsOfSmallCases) {
  struct Case {
    sparse_ija m;
    i64 rank;
    double det, ldet;
  };
  std::vector<Case> cases;
  cases.push_back({make(2, {1, 2, 3}, {1, 2}, {4, 9}), 2, 36.0, std::log(36.0)});
  // The matrix [[1, 1], [1, 1]] is singular: its pivots are 1 and 1 - 1 * 1 = 0. The expected rank
  // 1, determinant 1 and logarithm 0 are those of the nonzero pivot alone.
  cases.push_back({make(2, {1, 3, 4}, {1, 2, 2}, {1, 1, 1}), 1, 1.0, 0.0});
  for (auto& c : cases) {
    // SetUp runs once per test, not once per case, so the state is cleared here between the two
    // matrices.
    sparseop::wexlor90r4("reset", c.m);
    double det = 0, ldet = 0;
    i64 rank = 0;
    wexlor90r4("det", c.m, nullptr, nullptr, &det, 0, std::numeric_limits<i64>::max(), &rank);
    wexlor90r4("lde", c.m, nullptr, nullptr, &ldet);
    EXPECT_EQ(rank, c.rank);
    EXPECT_NEAR(det, c.det, 1e-13);
    EXPECT_NEAR(ldet, c.ldet, 1e-13);
  }
}

TEST_F(Interface, StatisticsBlock) {
  auto m = two_by_two();
  Vec<double> b{1, 1}, x(2);
  wexlor90r8("sol", m, &b, &x);
  // Starts at -1 so that the 2 checked below must have been written by the statistics call.
  i64 rank = -1;
  auto out = capture_stdout([&] {
    wexlor90r4("statistics", m, nullptr, nullptr, nullptr, 0, std::numeric_limits<i64>::max(),
               &rank);
  });
  EXPECT_EQ(rank, 2);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Five heading lines, eleven integer lines and seven time lines.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "               **************");
  EXPECT_EQ(lines[1], "               **** WEXLOR ***");
  EXPECT_EQ(lines[2], "               **************");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "              SPARSE STATISTICS");
  // Builds a label followed by the number right-aligned in 25 columns.
  auto int_line = [](const std::string& label, long long v) {
    std::string num = std::to_string(v);
    return label + std::string(25 - num.size(), ' ') + num;
  };
  // The size is read from the state because the test does not fix it itself. The need below is
  // fixed: 31 + 2 * 2 = 35.
  const i64 mem = sparseop::state().memory;
  EXPECT_EQ(lines[5], int_line("      DIMENSION OF MATRIX     =", 2));
  EXPECT_EQ(lines[6], int_line("      RANK                    =", 2));
  EXPECT_EQ(lines[7], int_line("      STORAGE AVAILABLE       =", mem));
  // The largest need is the first half of the numeric factorization:
  // nsub 1, pivots at 13, factor at 17, end 19, loaded values at 25,
  // work vector at 31, need 31 + 2n.
  EXPECT_EQ(lines[8], int_line("      MAXIMUM NEEDED          =", 35));
  EXPECT_EQ(lines[9], int_line("      NZE IN UPPER TRIANGULAR =", 5));
  EXPECT_EQ(lines[10], int_line("      NZE IN FACTOR           =", 1));
  // The single "sol" call above accounts for one factorization and one solve. Asking for
  // statistics adds to neither.
  EXPECT_EQ(lines[11], int_line("      NO. OF CALLS NUM FACT   =", 1));
  EXPECT_EQ(lines[12], int_line("      NO. OF CALLS SOLVE      =", 1));
  EXPECT_EQ(lines[13], int_line("      NO. OF CALLS SPARS SOLV =", 0));
  EXPECT_EQ(lines[14], int_line("      NO. OF CALLS DET / LDET =", 0));
  EXPECT_EQ(lines[15], int_line("      NO. OF CALLS SPARS INV  =", 0));
  const char* times[] = {"      TOTAL CPU TIME IN WEXLOR =", "      TIME FOR FINDING ORDER  =",
                         "      TIME FOR SYMBOLIC FAC   =", "      TIME FOR NUMERICAL FAC  =",
                         "      TIME FOR SOLVE          =", "      TIME FOR SPARSE SOLVE   =",
                         "      TIME FOR SPARSE INVERSE ="};
  for (int k = 0; k < 7; ++k) {
    const std::string& l = lines[16 + k];
    EXPECT_EQ(l.substr(0, std::string(times[k]).size()), times[k]);
    EXPECT_EQ(l.size(), std::string(times[k]).size() + 25);
    // Times differ from run to run, so only the shape is checked: leading blanks, digits, a point
    // and six decimals filling 25 columns.
    EXPECT_TRUE(std::regex_match(l.substr(l.size() - 25), std::regex(" +[0-9]+\\.[0-9]{6}")))
        << l;
  }
}

TEST_F(Interface, UnknownWordsChangeNothing) {
  auto m = two_by_two();
  wexlor90r4("fac", m);
  // A capital letter, a word cut to two letters and a foreign word are all refused. Other tests
  // use "sol" and "solve", or "fac" and "factor", for the same operation. Status 2 from the
  // factorization must survive each refusal.
  for (const char* word : {"Solve", "so", "xyz"}) {
    auto out = capture_stdout([&] { wexlor90r4(word, m); });
    EXPECT_EQ(out, std::string(" WEXLOR90 operation  ") + word + "  unknown\n");
    EXPECT_EQ(sparseop::state().status, 2);
  }
  EXPECT_EQ(m.a(2), 1.0);
}

TEST_F(Interface, MissingOptionalArguments) {
  auto m = two_by_two();
  // A missing determinant argument prints a line and returns to the caller, whereas the incomplete
  // vector pair further down stops the program.
  auto out = capture_stdout([&] { wexlor90r4("det", m); });
  EXPECT_EQ(out, " WEXLOR90: optional parameter DET missing\n");
  out = capture_stdout([&] { wexlor90r4("lde", m); });
  EXPECT_EQ(out, " WEXLOR90: optional parameter DET misiing\n");
  // A completed factorization leaves status 2, as other tests show, so -1 means neither call got
  // that far.
  EXPECT_EQ(sparseop::state().status, -1);
  Vec<double> b{1, 1};
  auto r = run_capture([&] { wexlor90r8("sol", m, &b); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " WEXLOR90: optional parameter SOL or RS missing\n");
  // Both pairs present: the double-precision pair is used.
  Vec<float> rs{100, 100}, sol(2, -1.0f);
  Vec<double> x(2);
  wexlor90r4("sol", m, &rs, &sol, nullptr, 0, std::numeric_limits<i64>::max(), nullptr, &b, &x);
  EXPECT_NEAR(x(1), 1.0 / 3.0, 1e-15);
  EXPECT_EQ(sol(1), -1.0f);
}

TEST_F(Interface, WorkArrayGrowsStepByStep) {
  auto m = tridiagonal(40);
  // Here nze = 40 + 39 = 79, so the ordering needs 158 + 280 + 2 = 440 words.
  const i64 n = 40, nze = m.nel;
  Vec<double> b(40, 1.0), x(40);
  auto out = capture_stdout([&] {
    wexlor90r4("sol", m, nullptr, nullptr, nullptr, 1, std::numeric_limits<i64>::max(), nullptr,
               &b, &x);
  });
  // The ordering needs 2 nze + 7 n + 2 words.
  const std::string first = " memory increased from: 100  to: " + std::to_string(2 * nze + 7 * n + 2);
  // The newline is part of the comparison, so a longer number beginning with the same digits does
  // not pass.
  EXPECT_EQ(out.substr(0, first.size() + 1), first + "\n");
  // After the last growth the array is exactly as large as the largest need recorded.
  EXPECT_EQ(sparseop::state().memory, wexlor::state().stats.maxneed);
  // A limit below the ordering's need stops the program.
  sparseop::wexlor90r4("reset", m);
  // Resets a state that is already reset. The next call must still begin with the ordering, as the
  // 440 words in its message show.
  sparseop::wexlor90r4("reset", m);
  auto r = run_capture([&] { wexlor90r4("fac", m, nullptr, nullptr, nullptr, 0, 50); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " WEXLOR90: memory needed: " + std::to_string(2 * nze + 7 * n + 2) +
                           "\n          maxmimum memory allowed: 50\n");
}

TEST_F(Interface, MessageLevelLines) {
  auto m = two_by_two();
  // Level 3 is expected to print the size and a time for each phase, and to leave an ordering file
  // under a relative path. Only the time labels are searched for, since the values vary.
  auto out = capture_stdout([&] { wexlor90r4("fac", m, nullptr, nullptr, nullptr, 3); });
  EXPECT_NE(out.find(" WEXLOR90: size= 2   #nonzeroes= 3\n"), std::string::npos);
  EXPECT_NE(out.find(" ordering time ="), std::string::npos);
  EXPECT_NE(out.find(" symbolic factorization time="), std::string::npos);
  EXPECT_NE(out.find(" numerical factorization time="), std::string::npos);
  EXPECT_TRUE(std::ifstream("wexlor90.ord").good());
}

TEST_F(Interface, AnotherMatrixOfTheSameOrderIsFactoredAgain) {
  auto m1 = make(2, {1, 2, 3}, {1, 2}, {4, 9});
  Vec<double> b{1, 1}, x(2);
  wexlor90r8("sol", m1, &b, &x);
  EXPECT_NEAR(x(1), 0.25, 1e-15);
  // Same pattern, new values.
  m1.a(1) = 2;
  // The old factorization would still give 0.25, so 0.5 shows that the changed value was noticed
  // without a reset.
  wexlor90r8("sol", m1, &b, &x);
  EXPECT_NEAR(x(1), 0.5, 1e-15);
  // New pattern of the same order.
  auto m2 = two_by_two();
  wexlor90r8("sol", m2, &b, &x);
  EXPECT_NEAR(x(1), 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(x(2), 1.0 / 3.0, 1e-15);
  // One factorization for each of the three solves so far.
  EXPECT_EQ(wexlor::state().stats.calls_numfact, 3.0);
  // Another dimension without reset.
  auto m3 = tridiagonal(3);
  // The right side is the matrix times a vector of ones: 4 - 1 = 3 at the ends and 4 - 2 = 2 in
  // the middle.
  Vec<double> b3{3, 2, 3}, x3(3);
  wexlor90r8("sol", m3, &b3, &x3);
  EXPECT_NEAR(x3(2), 1.0, 1e-14);
}

TEST_F(Interface, FactorizationsHeldInSeparateStatesStayApart) {
  // The process's factorization of the tridiagonal matrix (4, -1) and one
  // held by the caller of 5 I + J, a full upper pattern of the same order:
  // both solve A x = A 1 to x = 1 in any order, each without factoring again.
  auto t = tridiagonal(6);
  std::vector<i64> ia{1};
  std::vector<int> ja;
  std::vector<double> a;
  for (int i = 1; i <= 6; ++i) {
    for (int j = i; j <= 6; ++j) {
      ja.push_back(j);
      a.push_back(i == j ? 6.0 : 1.0);
    }
    ia.push_back(static_cast<i64>(ja.size()) + 1);
  }
  auto f = make(6, ia, ja, a);
  // A state owned by the caller is passed as the first argument, in place of the process-wide one.
  sparseop::State own;
  wexlor90r8("factor", t);
  sparseop::wexlor90r4(own, "factor", f);
  // Row sums of the two matrices: 3 or 2 for the tridiagonal one, and 6 + 5 * 1 = 11 for the full
  // one.
  const Vec<double> bt{3, 2, 2, 2, 2, 3}, bf{11, 11, 11, 11, 11, 11};
  // The second round makes each state solve again after the other has been used, which would
  // expose any overwriting between them.
  for (int round = 0; round < 2; ++round) {
    Vec<double> xt(6), xf(6);
    wexlor90r8("solve", t, &bt, &xt);
    sparseop::wexlor90r4(own, "solve", f, nullptr, nullptr, nullptr, 0,
                         std::numeric_limits<i64>::max(), nullptr, &bf, &xf);
    for (i64 i = 1; i <= 6; ++i) {
      EXPECT_NEAR(xt(i), 1.0, 1e-14) << round << " " << i;
      EXPECT_NEAR(xf(i), 1.0, 1e-14) << round << " " << i;
    }
  }
  // This counter covers both states: one factorization each, and none added by the four solves.
  EXPECT_EQ(wexlor::state().stats.calls_numfact, 2.0);
  EXPECT_EQ(sparseop::state().status, 2);
  EXPECT_EQ(own.status, 2);
}

TEST_F(Interface, ColumnsOutsideTheMatrixAreRefused) {
  // The values 0 and 3 lie just outside the range 1 .. 2 on either side. The second pass runs
  // without a reset after the first stop.
  for (int bad : {0, 3}) {
    auto m = make(2, {1, 3, 4}, {1, bad, 2}, {2, 1, 2});
    auto r = run_capture([&] { wexlor90r4("fac", m); });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.message, " WEXLOR90: column " + std::to_string(bad) + " of row 1 outside 1 .. 2\n");
  }
}

TEST_F(Interface, RandomMatrixAgainstResidual) {
  const i64 n = 150;
  // The fixed seed makes each run draw the same sequence from the generator.
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1), coin(0, 1);
  std::vector<std::vector<std::pair<int, double>>> rows(n + 1);
  // Starting from 1 and adding the size of each off-diagonal entry to both its rows makes every
  // diagonal exceed the sum of the others in its row. The matrix is therefore positive definite
  // and can be solved. Index 0 is unused.
  std::vector<double> rowsum(n + 1, 1.0);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i + 1; j <= n; ++j)
      if (coin(gen) < 0.03) {
        double v = u(gen);
        rows[i].push_back({static_cast<int>(j), v});
        rowsum[i] += std::fabs(v);
        rowsum[j] += std::fabs(v);
      }
  std::vector<i64> ia{1};
  std::vector<int> ja;
  std::vector<double> a;
  for (i64 i = 1; i <= n; ++i) {
    // The diagonal goes first and the entries of rows[i] were added with rising j, so columns
    // ascend within each row.
    ja.push_back(static_cast<int>(i));
    a.push_back(rowsum[i]);
    for (auto& [j, v] : rows[i]) {
      ja.push_back(j);
      a.push_back(v);
    }
    ia.push_back(static_cast<i64>(ja.size()) + 1);
  }
  auto m = make(n, ia, ja, a);
  Vec<double> b(n), x(n);
  for (i64 i = 1; i <= n; ++i) b(i) = u(gen);
  wexlor90r8("sol", m, &b, &x);
  Vec<double> ax(n, 0.0);
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = m.ia(i); p < m.ia(i + 1); ++p) {
      const int j = m.ja(p);
      ax(i) += m.a(p) * x(j);
      // Only the upper triangle is stored, so an entry (i, j) also acts as (j, i). The diagonal is
      // skipped here, or it would count twice.
      if (j != i) ax(j) += m.a(p) * x(i);
    }
  double r = 0, bb = 0;
  for (i64 i = 1; i <= n; ++i) {
    r += (ax(i) - b(i)) * (ax(i) - b(i));
    bb += b(i) * b(i);
  }
  // The residual is taken relative to the length of b. The product uses m after the solve, so this
  // also relies on "sol" leaving its values in place, unlike "inv".
  EXPECT_LT(std::sqrt(r / bb), 1e-10);
}
