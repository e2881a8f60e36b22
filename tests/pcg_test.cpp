/*
 * Solves small systems with the conjugate-gradient, CGS and BiCGSTAB routines and checks both the
 * answers and the text they print. The helpers build a matrix with a known property and a
 * right-hand side, copy the matrix to a hash form where needed, and measure the residual with
 * plain loops. A test captures a solver's output, then matches its round lines, summary and
 * warnings against the solution vector. Iteration settings live in shared package state, so a
 * default_iter call holds for later solves in the same test until it is changed or reset.
 */
#include "sparse/pcg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "capture.h"
#include "dense/denseop.h"
#include "sparse/sparsem.h"
#include "sparse/sparseop.h"
#include "sparse/sparseop_products.h"
#include "sparse/wexlor.h"

using testsupport::capture_stdout;
using testsupport::run_capture;

namespace {

// The iteration settings, the held factorization and the factorization counters are global, so
// they are cleared before each test. Otherwise a round limit of 2 set by one test would make the
// solves of the next one stop early.
struct PcgTest : ::testing::Test {
  void SetUp() override {
    sparsem::state().reset();
    sparseop::state().reset();
    wexlor::state().reset();
  }
  void TearDown() override { sparsem::state().reset(); }
};

// Random SPD matrix B B' / n + I of order n, with a right-hand side.
sparsem::densem spd(i64 n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Mat<double> b(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) b(i, j) = u(gen);
  sparsem::densem a;
  sparsem::zero_densem(a, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      double s = 0;
      for (i64 k = 1; k <= n; ++k) s += b(i, k) * b(j, k);
      // The diagonal gets 1 + i, so 2 in row 1 and 201 in row 200. B B' / n alone is only sure to
      // be semidefinite; the shift puts every eigenvalue at 2 or more, and it spreads the diagonal
      // so that scaling by it matters.
      a.x(i, j) = s / static_cast<double>(n) + (i == j ? 1.0 + static_cast<double>(i) : 0.0);
    }
  return a;
}

// Nonsymmetric, diagonally dominant matrix.
sparsem::densem nonsym(i64 n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  sparsem::densem a;
  sparsem::zero_densem(a, n);
  // Dominance holds for any seed: the n - 1 other elements of a row sum to at most n - 1 in size,
  // and the diagonal is at least n - 1. For n = 40 that is 39 against a diagonal between 39 and
  // 41.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) a.x(i, j) = (i == j ? static_cast<double>(n) : 0.0) + u(gen);
  return a;
}

Vec<double> rhs_of(i64 n) {
  Vec<double> b(n);
  // The sine of a whole number of radians from 1 up is not zero, so the norm that residual()
  // divides by is positive.
  for (i64 i = 1; i <= n; ++i) b(i) = std::sin(static_cast<double>(i));
  return b;
}

// Relative residual |A x - b| / |b| computed independently of the solvers.
double residual(const sparsem::densem& a, const Vec<double>& x, const Vec<double>& b) {
  double num = 0, den = 0;
  for (i64 i = 1; i <= a.n; ++i) {
    double s = 0;
    for (i64 j = 1; j <= a.n; ++j) s += a.x(i, j) * x(j);
    num += (s - b(i)) * (s - b(i));
    den += b(i) * b(i);
  }
  // A zero b would give 0 / 0 or a division by zero here, which is why the tests with a zero
  // right-hand side look at x directly.
  return std::sqrt(num / den);
}

// Nonzero elements of both triangles are passed on whatever the storage, so the caller's matrix
// must be symmetric when the storage is "upper".
sparsem::sparse_hashm to_hash(const sparsem::densem& a, const char* storage) {
  sparsem::sparse_hashm h;
  sparsem::init_sparse_hashm(h);
  sparsem::zero_sparse_hashm(h, a.n, 0, storage);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j)
      if (a.x(i, j) != 0.0) sparsem::add_sparse_hashm(a.x(i, j), i, j, h);
  return h;
}

int count_matches(const std::string& s, const std::string& re) {
  // The iterators keep a pointer to the regex, so it has to be a named object that outlives them.
  // Matches do not overlap: a pattern that starts with a newline must not also consume the one
  // ending its line, or every second line would be missed.
  std::regex r(re);
  return static_cast<int>(std::distance(std::sregex_iterator(s.begin(), s.end(), r), std::sregex_iterator()));
}

}  // namespace

TEST_F(PcgTest, DensePcgConvergesAndMessageLevels) {
  auto a = spd(200, 1);
  auto b = rhs_of(200);
  Vec<double> x(200);
  std::string out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x); });
  EXPECT_LT(residual(a, x, b), 1e-4);
  EXPECT_EQ(out.find("NOT CONVERGED"), std::string::npos);
  int rounds = count_matches(out, "(^|\n)round = +[0-9]+  convergence = ");
  EXPECT_GT(rounds, 1);
  // On convergence the summary gives the number of round lines printed; after a stop at the round
  // limit it gives one more than the limit.
  EXPECT_EQ(count_matches(out, "\n" + std::to_string(rounds) + " iterations,   convergence criterion="), 1)
      << out;

  out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x, 1, 1); });
  EXPECT_EQ(count_matches(out, "round ="), 0);
  EXPECT_EQ(count_matches(out, "^[0-9]+ iterations,   convergence criterion= 0\\.[0-9]{3}E-[0-9]{2} sec per round="), 1) << out;

  out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x, 1, 0); });
  EXPECT_EQ(out, "");
  EXPECT_LT(residual(a, x, b), 1e-4);
}

TEST_F(PcgTest, ExactBlockPreconditionerAndHashForm) {
  testsupport::TempDir dir;  // the sparse package writes its ordering file
  auto a = spd(30, 2);
  auto b = rhs_of(30);
  Vec<double> xd(30), xh(30);
  // A block size equal to the order makes the whole matrix one block. The preconditioner is then
  // the inverse itself, and round 1 already leaves nothing but rounding error.
  std::string out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, xd, 30); });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("round =     1  convergence = +([-0-9.E+]+)")))
      << out;
  double first = std::stod(std::regex_replace(m[1].str(), std::regex("E"), "e"));
  EXPECT_LT(first, 1e-24);
  auto h = to_hash(a, "upper");
  // The two solutions are compared to 1e-8, so both solves need a far tighter criterion than the
  // 1e-4 residual asked for elsewhere. The order 30 is no multiple of 7: four full blocks leave 2
  // rows over.
  sparsem::default_iter(1e-24f);
  capture_stdout([&] { pcg::solve_densem_pcg(a, b, xd, 7); });
  out = capture_stdout([&] { pcg::solve_sparse_hashm_pcg(h, b, xh, 7); });
  EXPECT_EQ(count_matches(out, "^ +[0-9]+ iterations,   convergence criterion="), 0);
  EXPECT_EQ(count_matches(out, "\n +[0-9]+ iterations,   convergence criterion= "), 1) << out;
  for (i64 i = 1; i <= 30; ++i) EXPECT_NEAR(xh(i), xd(i), 1e-8);
  EXPECT_LT(residual(a, xh, b), 1e-4);

  // Block size 1 and the diagonal preconditioner are the same.
  Vec<double> x1(30), x2(30);
  std::string o1 = capture_stdout([&] { pcg::solve_sparse_hashm_pcg(h, b, x1); });
  std::string o2 = capture_stdout([&] { pcg::solve_sparse_hashm_pcg(h, b, x2, 1); });
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(x1, x2);
}

TEST_F(PcgTest, BlockPreconditionerLeavesTheCallersFactorizationHeld) {
  testsupport::TempDir dir;  // the sparse package writes its ordering file
  // The caller factors its own matrix F through the sparse interface ...
  const auto f = spd(10, 21);
  auto fh = to_hash(f, "upper");
  sparsem::sparse_ija fs;
  sparsem::convert_hash_ija(fs, fh);
  sparseop::wexlor90r8("factor", fs);
  ASSERT_EQ(sparseop::state().status, 2);

  // ... then solves another system of the same order by PCG with the block
  // preconditioner, which inverts the blocks through the package.
  const auto a = spd(10, 22);
  const auto b = rhs_of(10);
  Vec<double> x(10);
  pcg::solve_densem_pcg(a, b, x, 5, 0);
  EXPECT_LT(residual(a, x, b), 1e-5);

  // The caller's factorization is still held: solving with it needs no new
  // numeric factorization, and the answer is F's own (against an LU solve).
  EXPECT_EQ(sparseop::state().status, 2);
  // The PCG blocks have order 5, so an order of 10 here tells the caller's factorization from one
  // left behind by a block.
  EXPECT_EQ(sparseop::state().last_n, 10);
  // Read after the PCG solve, whose own block inversions may count, and before the caller's solve,
  // so that a difference can come from that solve alone.
  const double factorizations = wexlor::state().stats.calls_numfact;
  Vec<double> c(10), y(10);
  for (i64 i = 1; i <= 10; ++i) c(i) = static_cast<double>(i) - 4.5;
  sparseop::wexlor90r8("solve", fs, &c, &y);
  EXPECT_EQ(wexlor::state().stats.calls_numfact, factorizations);
  const Vec<double> want = denseop::fgesv8(f.x, c);
  for (i64 i = 1; i <= 10; ++i) EXPECT_NEAR(y(i), want(i), 1e-12 * (1.0 + std::fabs(want(i)))) << i;
  sparsem::deall_sparse_ija(fs);
}

TEST_F(PcgTest, HashFullStorageWarnsOnce) {
  auto a = spd(20, 3);
  auto b = rhs_of(20);
  auto h = to_hash(a, "full");
  Vec<double> x(20);
  std::string out = capture_stdout([&] { pcg::solve_sparse_hashm_pcg(h, b, x, 1, 1); });
  EXPECT_EQ(count_matches(out, "SOLVE_SPARSE_HASHM_PCG: not work Non-Symetric full-stored matrix\n"), 1);
  // rfind with position 0 can match only at the start, so this is a prefix test: the warning must
  // come before any other output.
  EXPECT_EQ(out.rfind(" SOLVE_SPARSE_HASHM_PCG: not work", 0), 0u);
  EXPECT_LT(residual(a, x, b), 1e-4);
}

TEST_F(PcgTest, ZeroRightHandSideExactStartAndRoundLimit) {
  auto a = spd(10, 4);
  // Starting from 5.0 rather than 0 shows that the solver itself sets the zeros.
  Vec<double> zero(10), x(10, 5.0);
  std::string out = capture_stdout([&] { pcg::solve_densem_pcg(a, zero, x, 1, 1); });
  for (double v : x) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(out.rfind("1 iterations,   convergence criterion=", 0), 0u) << out;

  // A start that already solves the system is returned unchanged (a
  // diagonal matrix, so the product is exact).
  Vec<double> xs(10, 1.0), bb(10);
  auto b = rhs_of(10);
  sparsem::densem d;
  sparsem::zero_densem(d, 10);
  for (i64 i = 1; i <= 10; ++i) {
    d.x(i, i) = static_cast<double>(i);
    bb(i) = static_cast<double>(i);
  }
  // The last argument has to be false for the start in xs to be used; under the default settings
  // the start is discarded, as the 5.0 above was.
  sparsem::default_iter(std::nullopt, std::nullopt, std::nullopt, false);
  out = capture_stdout([&] { pcg::solve_densem_pcg(d, bb, xs, 1, 0); });
  for (double v : xs) EXPECT_EQ(v, 1.0);
  EXPECT_EQ(out, "");

  // The round limit is always reported, even when messages are off.
  sparsem::state().reset();
  sparsem::default_iter(1e-30f, 3);
  out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x, 1, 0); });
  // The 50 characters end just before the criterion's value, so the comparison does not depend on
  // rounding.
  EXPECT_EQ(out.substr(0, 50), " SOLVE_DENSEM_PCG: NOT CONVERGED after 3 rounds; c");
  out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x, 1, 1); });
  EXPECT_NE(out.find("\n4 iterations,"), std::string::npos) << out;

  // With a limit of 0 no round is run. x still holds the result of the solve before, so zeros here
  // mean it was cleared, and the summary counts 0 + 1.
  sparsem::default_iter(std::nullopt, 0);
  out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x, 1, 1); });
  for (double v : x) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(out.rfind("1 iterations,   convergence criterion=  0.00     sec per round=", 0), 0u) << out;

  auto r = run_capture([&] { pcg::solve_densem_pcg(a, b, x, 0); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("SOLVE_DENSEM_PCG: block size must be at least 1"), std::string::npos);
}

TEST_F(PcgTest, StallsAndRoundLimitsAreReported) {
  // [[0,1],[1,0]] has a zero diagonal: the preconditioned direction is zero
  // and p'Ap = 0 in round 1.
  sparsem::densem a;
  sparsem::zero_densem(a, 2);
  a.x(1, 2) = a.x(2, 1) = 1.0;
  Vec<double> b{1, 2}, x(2);
  std::string out = capture_stdout([&] { pcg::solve_densem_pcg(a, b, x, 1, 1); });
  // No step was taken, so x is still zero, the residual is b itself and the relative criterion is
  // 1.
  EXPECT_EQ(out.rfind(" SOLVE_DENSEM_PCG: NOT CONVERGED after 0 rounds; convergence criterion=  1.000    \n", 0), 0u) << out;
  EXPECT_NE(out.find("\n1 iterations,   convergence criterion=  1.00    "), std::string::npos) << out;
  // A step length divided by p'Ap = 0 would leave infinities or NaN in x.
  for (double v : x) EXPECT_TRUE(std::isfinite(v));

  auto c = nonsym(30, 9);
  auto rhs = rhs_of(30);
  sparsem::default_iter(1e-30f, 2);
  // Each lambda has its own type, so both are wrapped in std::function to share one list.
  for (auto run : {std::function<void(Vec<double>&)>([&](Vec<double>& y) { pcg::solve_densem_cgsq(c, rhs, y); }),
                   std::function<void(Vec<double>&)>([&](Vec<double>& y) { pcg::solve_densem_bicgstab(c, rhs, y); })}) {
    Vec<double> y(30);
    out = capture_stdout([&] { run(y); });
    EXPECT_EQ(count_matches(out, "NOT CONVERGED after 2 rounds"), 1) << out;
    EXPECT_NE(out.find("\n 3  iterations,"), std::string::npos) << out;
  }
}

TEST_F(PcgTest, CgsAndBicgstabSolveNonsymmetricSystems) {
  testsupport::TempDir dir;
  auto a = nonsym(40, 5);
  auto b = rhs_of(40);
  auto h = to_hash(a, "full");
  // The lambdas hold a, b and h by reference, so these must stay alive and unchanged while the
  // cases run.
  struct Case {
    const char* name;
    std::function<void(Vec<double>&)> run;
    const char* banner;
  } cases[] = {
      {"dense cgs", [&](Vec<double>& x) { pcg::solve_densem_cgsq(a, b, x); }, " Solving by SOLVE_DENSEM_CGS\n"},
      {"hash cgs", [&](Vec<double>& x) { pcg::solve_sparse_hashm_cgsq(h, b, x, 4); }, " Solving by SOLVE_SPARSE_HASHM_CGS\n"},
      {"dense bicgstab", [&](Vec<double>& x) { pcg::solve_densem_bicgstab(a, b, x, 5); }, " Solving by SOLVE_DENSEM_BiCGSTAB\n"},
      {"hash bicgstab", [&](Vec<double>& x) { pcg::solve_sparse_hashm_bicgstab(h, b, x); }, " Solving by SOLVE_SPARSE_HASHM_BiCGSTAB\n"},
  };
  for (const auto& c : cases) {
    Vec<double> x(40);
    std::string out = capture_stdout([&] { c.run(x); });
    EXPECT_EQ(out.rfind(c.banner, 0), 0u) << c.name << "\n" << out;
    EXPECT_LT(residual(a, x, b), 1e-4) << c.name;
    EXPECT_GE(count_matches(out, "\n round  [0-9]+    convergence(=| by norms=)"), 1) << c.name << out;
    EXPECT_EQ(count_matches(out, "\n [0-9]+  iterations,   convergence criterion= .* sec/round= "), 1)
        << c.name << "\n" << out;
  }
}

TEST_F(PcgTest, BreakdownsAndHalfStep) {
  auto a = nonsym(5, 6);
  Vec<double> zero(5), x(5, 3.0);
  std::string out = capture_stdout([&] { pcg::solve_densem_cgsq(a, zero, x); });
  // The text is cut at the summary line, whose time per round varies between runs. If that line
  // were absent, find would give npos and the whole output would be compared.
  EXPECT_EQ(out.substr(0, out.find(" 1  iterations")),
            " Solving by SOLVE_DENSEM_CGS\n CGS Fail \n");
  EXPECT_NE(out.find(" 1  iterations,   convergence criterion= 0  sec/round= "), std::string::npos) << out;
  for (double v : x) EXPECT_EQ(v, 0.0);
  // The CGS solve left x at zero, so it is filled again to make the next check for zeros mean
  // something.
  x.fill(3.0);
  out = capture_stdout([&] { pcg::solve_densem_bicgstab(a, zero, x); });
  EXPECT_NE(out.find("\n BiCGSAB Fail \n"), std::string::npos);
  for (double v : x) EXPECT_EQ(v, 0.0);

  // With A = 2I the first half step solves the system exactly.
  sparsem::densem id;
  sparsem::zero_densem(id, 3);
  for (i64 i = 1; i <= 3; ++i) id.x(i, i) = 2.0;
  // Every vector is an eigenvector of 2I, so one step along b = (2, 4, 6) lands on (1, 2, 3) with
  // no remainder. The numbers are small integers and halves, held exactly in binary, hence the
  // exact comparisons.
  Vec<double> b{2, 4, 6}, y(3);
  out = capture_stdout([&] { pcg::solve_densem_bicgstab(id, b, y); });
  EXPECT_NE(out.find("\n round  1    convergence by norms= 0\n"), std::string::npos) << out;
  EXPECT_EQ(count_matches(out, "   convergence="), 0);  // no round line for that round
  EXPECT_EQ(y(1), 1.0);
  EXPECT_EQ(y(3), 3.0);
}
