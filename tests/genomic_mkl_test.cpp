// The threaded build of the genomic part (linked with the library built with
// SDIST_MYMKL): the options "nthreads" and "nthreadsiod" and the thread
// counts they set, read back from OpenBLAS and the OpenMP runtime; the
// report lines of the kernels and how many calls print them; the products
// against integer products worked here; the inverses of methods 6, 7 and 9
// and the packed inverse against exact inverses of fractions; their stops,
// and the pivots of the Cholesky inverse taken as zero; the whole program in
// this form against the default program on one genotype table (the same G
// and inverses to rounding), and on a G of lower rank than its order; the
// BLAS library's threads after the programs' start-up call.
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blas_pool.h"
#include "capture.h"
#include "genomic_fixture.h"
#include "sardovel_fixture.h"
#include "dense/blasthreads.h"
#include "dense/denseop.h"
#include "dense_reference.h"
#include "frame/limits.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/memory.h"
#include "frame/units.h"
#include "frame/program.h"
#include "frame_state.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_kernels.h"
#include "genomic/genomic_steps.h"

namespace {

using sparsem::densem;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kHeader = testsupport::kGenomicOptionsEcho;

// Runs the option reader on a parameter file of option lines.
testsupport::StopResult read_options(const std::string& lines) {
  write_file("p.txt", lines);
  units::open_unit(40, "p.txt", "r");
  genomic::state().reset();
  auto r = run_capture(genomic::defaults_and_checks_gs);
  units::close_unit(40);
  return r;
}

struct Threads {
  int blas, omp;
  bool operator==(const Threads&) const = default;
};
Threads threads_now() { return {blasthreads::max_threads(), omp_get_max_threads()}; }
std::ostream& operator<<(std::ostream& o, const Threads& t) { return o << t.blas << "/" << t.omp; }

// Both counts set to n outside the code under test.
void set_both(int n) {
  blasthreads::set_num_threads(n);
  omp_set_num_threads(n);
}

// A report line: label, two integers in 5 columns, the time text, F10.4.
struct Report {
  int maxthreads = -1, team = -1;
};
std::vector<Report> reports(const std::string& out, const std::string& label) {
  const std::regex re("(.{5})(.{5}) Elapsed omp_get_time: ([ 0-9]{5}\\.[0-9]{4})");
  std::vector<Report> v;
  for (const std::string& l : lines_of(out)) {
    if (l.compare(0, label.size(), label) != 0) continue;
    std::smatch m;
    const std::string rest = l.substr(label.size());
    EXPECT_TRUE(std::regex_match(rest, m, re)) << "report line: [" << l << "]";
    if (m.size() == 4) v.push_back({std::stoi(m[1]), std::stoi(m[2])});
  }
  return v;
}

Mat<double> mat(std::initializer_list<std::initializer_list<double>> rows) {
  const i64 n = static_cast<i64>(rows.size());
  Mat<double> a(n, static_cast<i64>(rows.begin()->size()));
  i64 i = 1;
  for (auto r : rows) {
    i64 j = 1;
    for (double v : r) a(i, j++) = v;
    ++i;
  }
  return a;
}

using Kernel = void (*)(const Mat<double>&, const Vec<double>&, int, Vec<double>&, int, int);
struct KernelCase {
  const char* name;
  Kernel f;
  const char* label;
  bool symmetric;  // reads the upper triangle only
};
const KernelCase kKernels[] = {
    {"mymult", genomic::mymult, " Dgemv MKL #threads=", false},
    {"mymultsymm", genomic::mymultsymm, " Dsymv MKL #threads=", true},
    {"mymult_mv", genomic::mymult_mv, " Dgemm MKL #threads=", false},
    {"mymultsymm_mv", genomic::mymultsymm_mv, " Dsymm MKL #threads=", true},
};

}  // namespace

// ---------------------------------------------------------------- options and thread counts

TEST(GenomicMklOptions, NthreadsSetsBothCountsAndTheNextProductReportsThem) {
  TempDir dir;
  set_both(1);
  auto r = read_options("OPTION SNP_file geno.txt\nOPTION nthreads 4\n");
  ASSERT_FALSE(r.stopped) << r.message;
  // The echo and nothing else: the threaded setter prints nothing.
  EXPECT_EQ(r.output, kHeader + " * Set number of threads to: 4\n");
  EXPECT_EQ(threads_now(), (Threads{4, 4}));
  Mat<double> g(2, 2);
  const Mat<double> z = mat({{1, 2, 0}, {3, -1, 2}});
  const std::string out = testsupport::capture_stdout([&] { genomic::mmp(g, z); });
  const std::vector<Report> rep = reports(out, "    Dgemm MKL #threads= ");
  ASSERT_EQ(rep.size(), 1u) << out;
  EXPECT_EQ(rep[0].maxthreads, 4);
  EXPECT_EQ(rep[0].team, 4);
}

TEST(GenomicMklOptions, NthreadsWithoutValueNeitherEchoesNorSets) {
  TempDir dir;
  set_both(3);
  auto r = read_options("OPTION SNP_file geno.txt\nOPTION nthreads\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, kHeader);
  EXPECT_EQ(threads_now(), (Threads{3, 3}));
}

// "nthreadsiod" only stores its value; the first call of a matrix-vector
// kernel applies it, and later calls (with other values) change nothing.
TEST(GenomicMklOptions, NthreadsiodTakesEffectAtTheFirstMatrixVectorCall) {
  TempDir dir;
  set_both(3);
  auto r = read_options("OPTION SNP_file geno.txt\nOPTION nthreadsiod 2\n");
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(r.output, kHeader + " * Set number of threads for iod matvac to: 2\n");
  EXPECT_EQ(genomic::state().nthriod, 2);
  EXPECT_EQ(threads_now(), (Threads{3, 3}));

  const Mat<double> a = mat({{2, 1}, {1, 3}});
  const Vec<double> x{1, 2};
  Vec<double> y;
  const int nthr = genomic::state().nthriod;
  std::string out = testsupport::capture_stdout([&] { genomic::mymult(a, x, 2, y, nthr, 1); });
  std::vector<Report> rep = reports(out, " Dgemv MKL #threads=");
  ASSERT_EQ(rep.size(), 1u) << out;
  EXPECT_EQ(rep[0].maxthreads, 2);
  EXPECT_EQ(rep[0].team, 2);
  EXPECT_EQ(threads_now(), (Threads{2, 2}));
  out = testsupport::capture_stdout([&] { genomic::mymult(a, x, 2, y, 5, 1); });
  rep = reports(out, " Dgemv MKL #threads=");
  ASSERT_EQ(rep.size(), 1u) << out;
  EXPECT_EQ(rep[0].maxthreads, 2);
  EXPECT_EQ(threads_now(), (Threads{2, 2}));
}

// nthr -1 at the first call: both counts become the BLAS library's count.
TEST(GenomicMklOptions, MinusOneMeansTheBlasLibrarysMaximum) {
  genomic::state().reset();
  blasthreads::set_num_threads(3);
  omp_set_num_threads(1);
  const Mat<double> a = mat({{2}});
  const Vec<double> x{4};
  Vec<double> y;
  testsupport::capture_stdout([&] { genomic::mymultsymm_mv(a, x, 1, y, -1, 0); });
  EXPECT_EQ(threads_now(), (Threads{3, 3}));
  EXPECT_EQ(y(1), 8.0);

  genomic::state().reset();
  omp_set_num_threads(1);
  blasthreads::set_num_threads(2);
  testsupport::capture_stdout([] { genomic::setnumber_of_threads_iod(-1); });
  EXPECT_EQ(threads_now(), (Threads{2, 2}));
  const std::string out = testsupport::capture_stdout([] { genomic::setnumber_of_threads(3); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(threads_now(), (Threads{3, 3}));
}

// ---------------------------------------------------------------- products and their reports

// y := A x for each kernel on a 3 x 3 matrix; the symmetric kernels get a
// lower triangle of garbage, which they must not read.
TEST(GenomicMklKernels, MatrixVectorProductsAgainstIntegerProducts) {
  const Mat<double> general = mat({{1, 2, 3}, {4, 5, 6}, {7, 8, 10}});
  const Mat<double> upper = mat({{2, -1, 4}, {99, 3, 5}, {-99, 77, 6}});
  const Vec<double> x{1, -2, 3};
  // general x = (1-4+9, 4-10+18, 7-16+30); symmetric from the upper
  // triangle [[2,-1,4],[-1,3,5],[4,5,6]] x = (2+2+12, -1-6+15, 4-10+18).
  const Vec<double> want_general{6, 12, 21}, want_symmetric{16, 8, 12};
  for (const KernelCase& k : kKernels) {
    genomic::state().reset();
    Vec<double> y{9, 9, 9};
    testsupport::capture_stdout([&] { k.f(k.symmetric ? upper : general, x, 3, y, 2, 0); });
    const Vec<double>& want = k.symmetric ? want_symmetric : want_general;
    ASSERT_EQ(y.size(), 3) << k.name;
    for (i64 i = 1; i <= 3; ++i) EXPECT_EQ(y(i), want(i)) << k.name << " " << i;
  }
}

// At most 51 report lines per kernel; a call with msg 0 ends them for good.
TEST(GenomicMklKernels, ReportsOnTheFirst51CallsUntilMsgZero) {
  const Mat<double> a = mat({{3}});
  const Vec<double> x{2};
  struct Plan {
    std::vector<int> msgs;
    std::size_t lines;
  };
  const Plan plans[] = {
      {std::vector<int>(60, 1), 51},
      {{1, 0, 1}, 1},
      {{0, 1, 1}, 0},
      {{7, 7}, 2},
  };
  for (const KernelCase& k : kKernels)
    for (const Plan& p : plans) {
      genomic::state().reset();
      set_both(2);
      Vec<double> y;
      const std::string out = testsupport::capture_stdout([&] {
        for (int m : p.msgs) k.f(a, x, 1, y, 2, m);
      });
      const std::vector<Report> rep = reports(out, k.label);
      EXPECT_EQ(rep.size(), p.lines) << k.name << " after " << p.msgs.size() << " calls";
      EXPECT_EQ(lines_of(out).size(), p.lines) << k.name << ": " << out;
      for (const Report& r : rep) EXPECT_EQ(r.maxthreads, 2) << k.name;
      EXPECT_EQ(y(1), 6.0) << k.name;
    }
}

// mmp adds Z Z' to G and reports on every call; with no columns G stays.
TEST(GenomicMklKernels, MmpAddsTheCrossProductAndReportsEveryCall) {
  set_both(2);
  const Mat<double> z = mat({{1, 2, 0}, {3, -1, 2}});
  Mat<double> g = mat({{1, 1}, {1, 1}});
  const std::string out = testsupport::capture_stdout([&] {
    genomic::mmp(g, z);
    genomic::mmp(g, z);
  });
  // Z Z' = [[5, 1], [1, 14]], twice, plus the ones.
  const Mat<double> want = mat({{11, 3}, {3, 29}});
  for (i64 i = 1; i <= 2; ++i)
    for (i64 j = 1; j <= 2; ++j) EXPECT_EQ(g(i, j), want(i, j)) << i << "," << j;
  const std::vector<Report> rep = reports(out, "    Dgemm MKL #threads= ");
  ASSERT_EQ(rep.size(), 2u) << out;
  EXPECT_EQ(rep[1].maxthreads, 2);
  EXPECT_EQ(rep[1].team, 2);

  const Mat<double> none(2, 0);
  const std::string out0 = testsupport::capture_stdout([&] { genomic::mmp(g, none); });
  EXPECT_EQ(reports(out0, "    Dgemm MKL #threads= ").size(), 1u) << out0;
  for (i64 i = 1; i <= 2; ++i)
    for (i64 j = 1; j <= 2; ++j) EXPECT_EQ(g(i, j), want(i, j));
}

TEST(GenomicMklKernels, GeneralProductAndItsWrappers) {
  const Mat<double> a = mat({{1, 2}, {3, 4}, {5, 6}});
  const Mat<double> b = mat({{1, 0, -1}, {2, 1, 0}});
  const Mat<double> c = genomic::mymatmulmmr8(a, b);
  const Mat<double> want = mat({{5, 2, -1}, {11, 4, -3}, {17, 6, -5}});
  ASSERT_EQ(c.rows(), 3);
  ASSERT_EQ(c.cols(), 3);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) EXPECT_EQ(c(i, j), want(i, j));
  const Vec<double> y = genomic::mymatmulmvr8(a, Vec<double>{1, -1});
  EXPECT_EQ(y.std(), (std::vector<double>{-1, -1, -1}));
  const Vec<double> w = genomic::mymatmulvmr8(Vec<double>{1, 0, 1}, a);
  EXPECT_EQ(w.std(), (std::vector<double>{6, 8}));
  // No inner dimension: the product is zero.
  std::vector<double> out(4, 7.0);
  genomic::mymatmulsubr8(2, 2, 0, nullptr, nullptr, out.data());
  EXPECT_EQ(out, (std::vector<double>(4, 0.0)));
}

// ---------------------------------------------------------------- inverses

namespace {

// A symmetric positive-definite matrix of integers and its exact inverse.
const std::vector<std::vector<long long>> kSpd = {{4, 2, 1, 0}, {2, 5, 3, 1}, {1, 3, 6, 2}, {0, 1, 2, 3}};

densem spd() {
  densem d;
  sparsem::zero_densem(d, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) d.x(i + 1, j + 1) = static_cast<double>(kSpd[i][j]);
  return d;
}

void expect_exact_inverse(const Mat<double>& got, const std::string& what) {
  const auto inv = testsupport::exact_inverse(kSpd, 1);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(got(i + 1, j + 1), inv[i][j].value(), 1e-14) << what << " (" << i + 1 << "," << j + 1 << ")";
}

}  // namespace

TEST(GenomicMklInverse, Methods6And7And9GiveTheExactInverse) {
  for (int method : {6, 7, 9}) {
    genomic::state().reset();
    genomic::state().ngen = 4;
    set_both(2);
    densem inv;
    auto r = run_capture([&] { genomic::create_inverse(spd(), inv, method); });
    ASSERT_FALSE(r.stopped) << method << ": " << r.message;
    expect_exact_inverse(inv.x, "method " + std::to_string(method));
    if (method == 7) {
      EXPECT_EQ(lines_of(r.output)[0], "    Inverse LAPACK MKL #threads= 2 2") << r.output;
      EXPECT_EQ(lines_of(r.output)[1].rfind(" Elapsed time ", 0), 0u) << r.output;
      EXPECT_EQ(lines_of(r.output).size(), 2u) << r.output;
    } else {
      // No rank line: the default method reports rank 0 without a line.
      const std::vector<Report> rep = reports(r.output, "    Inverse LAPACK MKL dpotrf/i  #threads=");
      ASSERT_EQ(rep.size(), 1u) << r.output;
      EXPECT_EQ(rep[0].maxthreads, 2);
      EXPECT_EQ(rep[0].team, 2);
      EXPECT_EQ(lines_of(r.output).size(), 1u) << r.output;
    }
  }
}

TEST(GenomicMklInverse, GetinverseRankZeroAndReportsOnTheFirstThreeCallsOnly) {
  genomic::state().reset();
  genomic::state().msg = 0;
  int rank = -1;
  std::string out;
  for (int call = 1; call <= 5; ++call) {
    densem a = spd();
    out += testsupport::capture_stdout([&] { genomic::getinverse(a.x, 4, 1e-12, rank); });
    expect_exact_inverse(a.x, "call " + std::to_string(call));
    EXPECT_EQ(rank, 0);
  }
  EXPECT_EQ(reports(out, "    Inverse LAPACK MKL dpotrf/i  #threads=").size(), 3u) << out;
  EXPECT_EQ(lines_of(out).size(), 3u) << out;
}

TEST(GenomicMklInverse, OneByOne) {
  genomic::state().reset();
  Mat<double> a = mat({{4}});
  testsupport::capture_stdout([&] { genomic::blasinversesym(a, 1); });
  EXPECT_EQ(a(1, 1), 0.25);
  a(1, 1) = -8;
  testsupport::capture_stdout([&] { genomic::blasinverse(a, 1); });
  EXPECT_EQ(a(1, 1), -0.125);
  Vec<double> ap{2};
  testsupport::capture_stdout([&] { genomic::blasinversesymp(ap, 1); });
  EXPECT_DOUBLE_EQ(ap(1), 0.5);  // through sqrt(2)
}

// The packed lower triangle by columns in, the packed inverse out.
TEST(GenomicMklInverse, PackedInverseAndItsLines) {
  set_both(2);
  Vec<double> ap(10);
  i64 k = 1;
  for (int j = 0; j < 4; ++j)
    for (int i = j; i < 4; ++i) ap(k++) = static_cast<double>(kSpd[i][j]);
  auto r = run_capture([&] { genomic::blasinversesymp(ap, 4); });
  ASSERT_FALSE(r.stopped) << r.message;
  const auto inv = testsupport::exact_inverse(kSpd, 1);
  k = 1;
  for (int j = 0; j < 4; ++j)
    for (int i = j; i < 4; ++i) EXPECT_NEAR(ap(k++), inv[i][j].value(), 1e-14) << i << "," << j;
  const std::vector<std::string> l = lines_of(r.output);
  ASSERT_EQ(l.size(), 2u) << r.output;
  EXPECT_EQ(l[0], " Inverse LAPACK MKL #threads= 2 2 2");
  EXPECT_EQ(l[1].rfind(" Elapsed time ", 0), 0u) << r.output;
}

TEST(GenomicMklInverse, StopsOnMatricesTheyCannotInvert) {
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  // [[1,2],[2,1]] is indefinite: the Cholesky factor fails at column 2; LU
  // finds the zero pivot of [[1,2],[2,4]].
  const Case cases[] = {
      {"blasinversesym",
       [] {
         Mat<double> a = mat({{1, 2}, {2, 1}});
         genomic::blasinversesym(a, 2);
       },
       " Matrix not positive-definte - info 2\n"
       " order 2, rank 1 in the 1 columns before pivot 2, which is not positive (pivots above 1e-10)"},
      {"blasinverse",
       [] {
         Mat<double> a = mat({{1, 2}, {2, 4}});
         genomic::blasinverse(a, 2);
       },
       " wrong inverse from blas\n order 2: pivot 2 of U at or below 2e-10, 1 pivot above it"},
      {"blasinversesymp",
       [] {
         Vec<double> ap{1, 2, 1};
         genomic::blasinversesymp(ap, 2);
       },
       " error in inverse"},
      {"blasinversesymp short array",
       [] {
         Vec<double> ap{1, 2};
         genomic::blasinversesymp(ap, 2);
       },
       " blasinversesymp: packed array shorter than n(n+1)/2 for the order 2"},
  };
  for (const Case& c : cases) {
    genomic::state().reset();
    auto r = run_capture(c.run);
    ASSERT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(r.message.substr(0, r.message.find_last_not_of('\n') + 1), c.message) << c.what;
  }
}

// The Cholesky inverse of methods 9 (getinverse, tolerance given) and 6
// (blasinversesym, tolerance "tol_ginv") takes a squared pivot of the factor
// at or below max(tol, n eps) times the largest diagonal element as zero and
// stops. The fixtures have pivots that LAPACK computes exactly (powers of 2),
// so each one lies exactly where the case says against the bound.
TEST(GenomicMklInverse, PivotsAtOrBelowTheBoundStopWithOrderAndRank) {
  const double e30 = std::ldexp(1.0, -30), e32 = std::ldexp(1.0, -32), e34 = std::ldexp(1.0, -34);
  const double e40 = std::ldexp(1.0, -40), e50 = std::ldexp(1.0, -50), e52 = std::ldexp(1.0, -52);
  struct Case {
    const char* what;
    Mat<double> a;
    double tol;
    std::string message;  // empty: inverted
  };
  const Case cases[] = {
      // A singular matrix that dpotrf factors: rounding left pivot 2 at 2^-40.
      {"tiny positive pivot", mat({{1, 1}, {1, 1 + e40}}), 1e-10,
       " Matrix not positive-definte - info 2\n order 2, rank 1 (pivots above 1e-10)"},
      {"pivot equal to the bound", mat({{1, 0}, {0, e34}}), e34,
       " Matrix not positive-definte - info 2\n order 2, rank 1 (pivots above 5.82e-11)"},
      {"pivot above the bound", mat({{1, 0}, {0, e32}}), e34, ""},
      {"bound relative to the largest diagonal", mat({{4, 0}, {0, e32}}), e34,
       " Matrix not positive-definte - info 2\n order 2, rank 1 (pivots above 2.33e-10)"},
      {"nearly dependent above the bound", mat({{1, 1}, {1, 1 + e30}}), 1e-10, ""},
      {"n eps under a zero tolerance", mat({{1, 0}, {0, e52}}), 0,
       " Matrix not positive-definte - info 2\n order 2, rank 1 (pivots above 4.44e-16)"},
      {"above n eps under a zero tolerance", mat({{1, 0}, {0, e50}}), 0, ""},
      {"the columns after a zero pivot count", mat({{1, 1, 0}, {1, 1 + e40, 0}, {0, 0, 1}}), 1e-10,
       " Matrix not positive-definte - info 2\n order 3, rank 2 (pivots above 1e-10)"},
      {"dpotrf stops at a zero pivot", mat({{1, 1}, {1, 1}}), 1e-12,
       " Matrix not positive-definte - info 2\n"
       " order 2, rank 1 in the 1 columns before pivot 2, which is not positive (pivots above 1e-12)"},
      {"a tiny pivot before a negative one", mat({{1, 1, 0}, {1, 1 + e40, 0}, {0, 0, -1}}), 1e-10,
       " Matrix not positive-definte - info 2\n"
       " order 3, rank 1 in the 2 columns before pivot 3, which is not positive (pivots above 1e-10)"},
  };
  for (const Case& c : cases)
    for (bool method6 : {false, true}) {
      const std::string what = std::string(c.what) + (method6 ? ", method 6" : ", method 9");
      genomic::state().reset();
      genomic::state().tol_ginv = c.tol;
      Mat<double> a = c.a;
      const i64 n = a.rows();
      int rank = -1;
      auto r = run_capture([&] {
        if (method6)
          genomic::blasinversesym(a, n);
        else
          genomic::getinverse(a, n, c.tol, rank);
      });
      if (!c.message.empty()) {
        ASSERT_TRUE(r.stopped) << what;
        EXPECT_EQ(r.message, c.message + "\n") << what;
        EXPECT_EQ(r.output, "") << what;
        continue;
      }
      ASSERT_FALSE(r.stopped) << what << ": " << r.message;
      const Mat<double> want = testsupport::gauss_jordan_inverse(c.a);
      for (i64 i = 1; i <= n; ++i)
        for (i64 j = 1; j <= n; ++j)
          EXPECT_NEAR(a(i, j), want(i, j), 1e-12 * std::fabs(want(i, j))) << what << " (" << i << "," << j << ")";
      if (!method6) {
        EXPECT_EQ(rank, 0) << what;
      }
    }
}

// The LU inverse of method 7 takes a pivot of U at or below max("tol_ginv",
// n eps) times the largest |U(i,i)| as zero, as method 2 does, and stops
// naming the order, the first such pivot and how many are above it. Pivots of powers of
// 2 lie exactly where each case says against the bound.
TEST(GenomicMklInverse, LuPivotsAtOrBelowTheBoundStopNamingTheFirst) {
  const double e32 = std::ldexp(1.0, -32), e34 = std::ldexp(1.0, -34), e40 = std::ldexp(1.0, -40);
  const double e50 = std::ldexp(1.0, -50), e52 = std::ldexp(1.0, -52);
  struct Case {
    const char* what;
    Mat<double> a;
    double tol;
    std::string detail;  // empty: inverted
  };
  const Case cases[] = {
      {"rounding leaves a tiny pivot", mat({{1, 1}, {1, 1 + e40}}), 1e-10,
       " order 2: pivot 2 of U at or below 1e-10, 1 pivot above it"},
      {"an exact zero, the pivots after it counted", mat({{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}), 1e-10,
       " order 3: pivot 2 of U at or below 1e-10, 2 pivots above it"},
      {"pivot equal to the bound", mat({{1, 0}, {0, e34}}), e34,
       " order 2: pivot 2 of U at or below 5.82e-11, 1 pivot above it"},
      {"pivot above the bound", mat({{1, 0}, {0, e32}}), e34, ""},
      {"bound relative to the largest pivot", mat({{1, 0, 0}, {0, 4, 0}, {0, 0, e32}}), e34,
       " order 3: pivot 3 of U at or below 2.33e-10, 2 pivots above it"},
      {"n eps under a zero tolerance", mat({{1, 0}, {0, e52}}), 0,
       " order 2: pivot 2 of U at or below 4.44e-16, 1 pivot above it"},
      {"above n eps under a zero tolerance", mat({{1, 0}, {0, e50}}), 0, ""},
  };
  for (const Case& c : cases) {
    genomic::state().reset();
    genomic::state().tol_ginv = c.tol;
    set_both(2);
    Mat<double> a = c.a;
    const i64 n = a.rows();
    auto r = run_capture([&] { genomic::blasinverse(a, n); });
    const std::vector<std::string> l = lines_of(r.output);
    ASSERT_GE(l.size(), 1u) << c.what;
    EXPECT_EQ(l[0], "    Inverse LAPACK MKL #threads= 2 2") << c.what;
    if (!c.detail.empty()) {
      ASSERT_TRUE(r.stopped) << c.what;
      EXPECT_EQ(r.message, " wrong inverse from blas\n" + c.detail + "\n") << c.what;
      EXPECT_EQ(l.size(), 1u) << c.what << ": " << r.output;
      continue;
    }
    ASSERT_FALSE(r.stopped) << c.what << ": " << r.message;
    const Mat<double> want = testsupport::gauss_jordan_inverse(c.a);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) EXPECT_EQ(a(i, j), want(i, j)) << c.what << " (" << i << "," << j << ")";
  }
}

// ---------------------------------------------------------------- the whole program in both forms

namespace {

// Four genotyped animals of a six-animal pedigree, genotypes that follow
// the pedigree (so that G is positive definite after the blend).
const char* kGeno =
    "ANIM3   20201201\nANIM4   20111202\nANIM5   20201202\nANIM6   02021110\n";

using testsupport::ProgramRun;

ProgramRun run_program(const std::string& program, const std::string& options, const std::string& geno = kGeno) {
  write_file("ped.txt", testsupport::kSixAnimalPedigree);
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", "3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
  return testsupport::run_sardovel(std::string(SDIST_BINARY_DIR "/Sardovel/") + program,
                                   "OPTION SaveG\nOPTION SaveGInverse\nOPTION SaveA22Inverse\n"
                                   "OPTION SaveGmA22Inverse\nOPTION saveAscii\n" +
                                       options);
}

}  // namespace

TEST(GenomicMklProgram, SameMatricesAsTheDefaultBuild) {
  TempDir dir;
  const char* files[] = {"G", "Gi", "A22i", "GimA22i"};
  ProgramRun base = run_program("Sardovel", "");
  ASSERT_EQ(base.status, 0) << base.out;
  std::vector<Mat<double>> want;
  for (const char* f : files) want.push_back(testsupport::read_text_matrix(f, 4));

  for (int method : {6, 7, 9}) {
    const std::string m = std::to_string(method);
    ProgramRun r = run_program("Sardovel_mkl", "OPTION whichGi " + m + "\nOPTION whichA22i " + m + "\nOPTION nthreads 3\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" * Set number of threads to: 3\n"), std::string::npos) << r.out;
    const std::vector<Report> rep = reports(r.out, "    Dgemm MKL #threads= ");
    ASSERT_EQ(rep.size(), 1u) << r.out;
    EXPECT_EQ(rep[0].maxthreads, 3);
    EXPECT_EQ(rep[0].team, 3);
    EXPECT_EQ(r.out.find("MMP - OPTML"), std::string::npos);
    for (std::size_t f = 0; f < 4; ++f) {
      const Mat<double> got = testsupport::read_text_matrix(files[f], 4);
      for (i64 i = 1; i <= 4; ++i)
        for (i64 j = 1; j <= 4; ++j)
          EXPECT_NEAR(got(i, j), want[f](i, j), 1e-9 * (1 + std::fabs(want[f](i, j))))
              << files[f] << " method " << method << " (" << i << "," << j << ")";
    }
  }
}

// The same genotypes as dosages near them (real values): the threaded form
// takes the product as M' M on the matrix of values where it stands, the
// default one by blocks; the G files agree to rounding for every method.
TEST(GenomicMklProgram, RealValuedGenotypesGiveTheGOfTheDefaultBuild) {
  std::string real;
  int k = 0;
  for (const std::string& l : lines_of(kGeno)) {
    real += l.substr(0, 7);
    for (char c : l.substr(8)) {
      const int code = c - '0', j = ++k;
      const int h = code == 0 ? j % 4 : (code == 2 ? 200 - j % 5 : (j % 2 ? 112 : 91));
      char f[8];
      std::snprintf(f, sizeof f, "%5.2f", h / 100.0);
      real += f;
    }
    real += "\n";
  }
  for (int method : {1, 2, 3, 4}) {
    TempDir dir;
    const std::string what = "method " + std::to_string(method);
    const std::string options = "OPTION whichG " + std::to_string(method) + "\nOPTION whichGi 4\n";
    ProgramRun base = run_program("Sardovel", options, real);
    ASSERT_EQ(base.status, 0) << what << "\n" << base.out;
    const Mat<double> want = testsupport::read_text_matrix("G", 4);
    ProgramRun r = run_program("Sardovel_mkl", options, real);
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
    EXPECT_NE(r.out.find("* CAUTION Real values for SNP content were found"), std::string::npos) << r.out;
    EXPECT_EQ(reports(r.out, "    Dgemm MKL #threads= ").size(), method == 4 ? 0u : 1u) << what << "\n" << r.out;
    const Mat<double> got = testsupport::read_text_matrix("G", 4);
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= 4; ++j)
        EXPECT_NEAR(got(i, j), want(i, j), 1e-11) << what << " (" << i << "," << j << ")";
  }
}

// Six animals, all genotyped, three SNPs: G without the blend with A22 has
// rank 3 (at most the number of SNPs). Methods 6 and 9 stop at the inverse,
// which leaves no file: neither the inverse nor G, written before it (the
// files of a run take their names together at its end); with the blend G
// is positive definite and its inverse is that of the G written beside it.
namespace {

// Two tables: the G of the first, dpotrf (of OpenBLAS here) factors with
// rounding left in the three zero pivots, and without the bound the run
// wrote a G-inverse of elements near 5e15 and ended normally; in the G of
// the second it meets a negative pivot.
const std::vector<std::string> kRoundedPivots = {"202", "010", "120", "012", "011", "102"};
const std::vector<std::string> kNegativePivot = {"012", "120", "111", "021", "210", "101"};

ProgramRun run_six(const std::vector<std::string>& codes, const std::string& options) {
  testsupport::write_six_genotyped(codes);
  return testsupport::run_sardovel(std::string(SDIST_BINARY_DIR "/Sardovel/Sardovel_mkl"),
                                   "OPTION SaveG\nOPTION SaveGInverse\nOPTION saveAscii\n"
                                   "OPTION no_quality_control\nOPTION thrStopCorAG -1.0\n" +
                                       options);
}

}  // namespace

TEST(GenomicMklProgram, GOfLowerRankStopsWithoutAnInverse) {
  for (const auto* codes : {&kRoundedPivots, &kNegativePivot})
    for (int method : {6, 9}) {
      const std::string what = (*codes)[0] + "..., method " + std::to_string(method);
      TempDir dir;
      ProgramRun r = run_six(*codes, "OPTION AlphaBeta 1.0 0.0\nOPTION tunedG 0\nOPTION whichGi " +
                                         std::to_string(method) + "\n");
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      const std::vector<std::string> l = lines_of(r.out);
      ASSERT_GE(l.size(), 2u) << r.out;
      EXPECT_EQ(l[l.size() - 2].rfind(" Matrix not positive-definte - info ", 0), 0u) << what << "\n" << r.out;
      EXPECT_EQ(l.back().rfind(" order 6, rank 3", 0), 0u) << what << "\n" << r.out;
      EXPECT_FALSE(std::ifstream("Gi").good()) << what;
      EXPECT_FALSE(std::ifstream("G").good()) << what;
      EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
    }
}

TEST(GenomicMklProgram, BlendedGOfTheSameGenotypesIsInverted) {
  for (int method : {6, 9}) {
    TempDir dir;
    ProgramRun r = run_six(kRoundedPivots, "OPTION whichGi " + std::to_string(method) + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Mat<double> g = testsupport::read_text_matrix("G", 6);
    const Mat<double> gi = testsupport::read_text_matrix("Gi", 6);
    const Mat<double> want = testsupport::gauss_jordan_inverse(g);
    // G is written with 12 decimals: its inverse (elements near 50) from
    // the written G differs by some 1e-8 at most.
    for (i64 i = 1; i <= 6; ++i)
      for (i64 j = 1; j <= 6; ++j)
        EXPECT_NEAR(gi(i, j), want(i, j), 1e-8 * (1 + std::fabs(want(i, j))))
            << "method " << method << " (" << i << "," << j << ")";
  }
}

// Method 7 on G of lower rank: the three SNPs of kRoundedPivots (dgetrf
// meets an exact zero), three others and eight SNPs with ANIM3 and ANIM4
// alike (before the bound, dgetrf passed both and the run wrote an
// "inverse" of elements near 1e16 and a "Hinv.txt" of asterisks). The run
// stops at the G-inverse with exit status 1, naming the first zero pivot
// (worked exactly from the centred codes); the files
// planted under the names of the G-inverse, GimA22i and the H-inverse stay
// as they were. The blended G of the same genotypes writes all three.
TEST(GenomicMklProgram, LuInverseOfGOfLowerRankStopsBeforeAnyInverseFile) {
  const std::vector<std::string> tables[] = {
      kRoundedPivots,
      {"011", "222", "112", "021", "110", "002"},
      {"01211211", "02022210", "00211020", "00211020", "22001000", "12000020"},
  };
  const char* const later[] = {"Gi", "GimA22i", "Hinv.txt"};
  const std::string options = "OPTION SaveGmA22Inverse\nOPTION saveHinv\nOPTION whichGi 7\n";
  for (const auto& codes : tables) {
    const std::string what = codes[0] + "...";
    const int rank = testsupport::raw_g_rank(codes);
    ASSERT_LT(rank, 6) << what;
    TempDir dir;
    for (const char* f : later) write_file(f, std::string("earlier ") + f + "\n");
    ProgramRun r = run_six(codes, options + "OPTION AlphaBeta 1.0 0.0\nOPTION tunedG 0\n");
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    const std::vector<std::string> l = lines_of(r.out);
    ASSERT_GE(l.size(), 2u) << r.out;
    EXPECT_EQ(l[l.size() - 2], " wrong inverse from blas") << what << "\n" << r.out;
    const int first = testsupport::raw_g_first_dependent(codes);
    const std::string detail = " order 6: pivot " + std::to_string(first) + " of U at or below ";
    EXPECT_EQ(l.back().substr(0, detail.size()), detail) << what << "\n" << r.out;
    // The pivots before the first zero one are above the bound; U has the
    // rank of G, so no more than that can be.
    const std::size_t comma = l.back().find(", ");
    ASSERT_NE(comma, std::string::npos) << l.back();
    const int above = std::stoi(l.back().substr(comma + 2));
    EXPECT_GE(above, first - 1) << what;
    EXPECT_LE(above, rank) << what;
    for (const char* f : later) EXPECT_EQ(read_file(f), std::string("earlier ") + f + "\n") << what;

    ProgramRun blended = run_six(codes, options);
    ASSERT_EQ(blended.status, 0) << what << "\n" << blended.out;
    for (const char* f : later) {
      const std::string text = read_file(f);
      EXPECT_NE(text, std::string("earlier ") + f + "\n") << what << " " << f;
      EXPECT_EQ(text.find('*'), std::string::npos) << what << " " << f;
    }
  }
}

// ---------------------------------------------------------------- the BLAS library's threads

// In this form the start-up call starts the pool again from the main thread
// with the control set (four workers were started while the control was
// the default one) and gives the library the threads the user asks for.
TEST(GenomicMklBlasThreads, StartProgramGivesEveryWorkerTheControl) {
  testsupport::clear_fp_mode();
  blasthreads::set_num_threads(4);
  const int status = program::run([] {
    blasthreads::start_program();
    const int asked = blasthreads::requested_threads();
    EXPECT_EQ(blasthreads::max_threads(), asked);
    EXPECT_GE(testsupport::process_threads(), asked);
    // Large enough that the library splits it among its threads.
    EXPECT_EQ(testsupport::nonzero_in_subnormal_product(1024, 1024, 256), 0);
    EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  });
  EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------- memory limits

// The library keeps its workers when its count is lowered (a tiled team
// holds it to one thread) and takes them again when the count is raised:
// under a data limit (a stand-in) with room for k more threads of the
// library (each its stack and work buffer, beside what the process holds
// and a quarter of the limit left free), a raise by k + 3 starts k; lowered
// to 1 and raised again, the count comes back to the same, the workers
// charged once as they are (not as k + 3 to be started anew, which the
// room left would cut to none), and no thread is started or lost. For k of
// 1 and 3.
TEST(GenomicMklLimits, ACountLoweredAndRaisedUnderALimitComesBackToTheThreadsThatFit) {
  testsupport::reset_frame();
  memory::state().group_memory = false;
  const std::int64_t page = ::sysconf(_SC_PAGESIZE), buffer = blasthreads::calls()->each();
  const std::int64_t each = threads::thread_stack_bytes() + buffer;
  (void)page;
  for (const int k : {1, 3}) {
    // A product on this thread first: it holds a buffer, owed nothing.
    ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
    const int have = blasthreads::workers() + 1;
    blasthreads::set_num_threads(have);
    limits::Usage now;
    ASSERT_TRUE(limits::process_usage(now));
    memory::state().data_limit = (now.data + k * each + each / 2) * 4 / 3;
    blasthreads::set_num_threads(have + k + 3);
    EXPECT_EQ(blasthreads::max_threads(), have + k) << k;
    // The new workers map their buffers in a product.
    EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
    const int threads = testsupport::process_threads();
    blasthreads::set_num_threads(1);
    EXPECT_EQ(blasthreads::max_threads(), 1) << k;
    EXPECT_EQ(blasthreads::workers(), have + k - 1) << k;
    blasthreads::set_num_threads(have + k + 3);
    EXPECT_EQ(blasthreads::max_threads(), have + k) << k;
    EXPECT_EQ(testsupport::process_threads(), threads) << k;
    EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
    memory::state().data_limit = -1;
  }
  testsupport::reset_frame();
}


// Where a request of the program is refused (the allocation path asks its
// holder, blasthreads::room()), the library gives back what it holds and
// does not use: first its free work
// buffers, then, with no call under way, its idle workers (each with its
// buffer and stack): its pool is ended and started again without workers,
// so that the count set next starts only those that fit then. Products
// computed after it are right, on one thread and on four again.
TEST(GenomicMklLimits, TheLibraryGivesBackItsIdleWorkersWhenARequestIsRefused) {
  runtime::set_fp_mode();  // as on a program's main thread, which starts the workers
  blasthreads::set_num_threads(4);
  ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  ASSERT_GE(blasthreads::workers(), 3);
  memory::Holder& library = blasthreads::room();
  for (int k = 0; k < 3 && blasthreads::workers() > 0; ++k) EXPECT_TRUE(library.give_back());
  EXPECT_EQ(blasthreads::workers(), 0);
  EXPECT_EQ(blasthreads::max_threads(), 1);
  EXPECT_EQ(blasthreads::mapped(), 0);
  EXPECT_FALSE(library.give_back());
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  blasthreads::set_num_threads(4);
  EXPECT_EQ(blasthreads::max_threads(), 4);
  EXPECT_EQ(blasthreads::workers(), 3);
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  EXPECT_EQ(testsupport::nonzero_in_subnormal_product(1024, 1024, 256), 0);
}

// A call of the library under way on another thread keeps its workers: a
// threaded call that takes no work buffer (a small dgemv keeps its buffer
// on its stack) shows no buffer in use, so the pool goes by the calls
// counted (blasthreads::InCall, made by each routine of denseop::blas).
// While another thread is inside a call, the room a refusal makes
// (memory::make_room) waits and ends nothing; once that call has returned,
// it ends the idle workers, and products computed after it are right.
TEST(GenomicMklLimits, TheLibraryKeepsItsWorkersWhileACallIsUnderWay) {
  runtime::set_fp_mode();
  blasthreads::set_num_threads(4);
  ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  ASSERT_GE(blasthreads::workers(), 3);
  const int workers = blasthreads::workers();
  std::atomic<bool> inside{false}, leave{false};
  std::thread caller([&] {
    const blasthreads::InCall call;
    inside.store(true);
    while (!leave.load()) ::usleep(1000);
  });
  while (!inside.load()) ::usleep(1000);
  EXPECT_EQ(blasthreads::calls_under_way(), 1);
  // Refusals as a program's: the pool's free buffers given back first,
  // then its workers, which wait for the call under way.
  std::thread refused([&] {
    for (int k = 0; k < 3 && blasthreads::workers() > 0; ++k) EXPECT_TRUE(memory::make_room());
  });
  ::usleep(300000);
  EXPECT_EQ(blasthreads::workers(), workers);
  leave.store(true);
  caller.join();
  refused.join();
  EXPECT_EQ(blasthreads::calls_under_way(), 0);
  // The call returned, the workers were ended.
  EXPECT_EQ(blasthreads::workers(), 0);
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  blasthreads::set_num_threads(4);
  EXPECT_EQ(blasthreads::workers(), 3);
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
}

// A request refused on a thread that is inside a call of its own to the
// library (between the library's routines: gecon1 made its work arrays
// inside its count) is not kept waiting for that call: the library's
// idle pool is ended at once, where it waited 10 s for the call that
// waited for it and gave nothing back. Products computed after it are
// right, and the workers come back with the count.
TEST(GenomicMklLimits, ARequestRefusedInsideACallOfItsOwnEndsTheIdlePoolAtOnce) {
  runtime::set_fp_mode();
  blasthreads::set_num_threads(4);
  ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  ASSERT_GE(blasthreads::workers(), 3);
  {
    const blasthreads::InCall own;
    EXPECT_EQ(blasthreads::calls_under_way(), 1);
    memory::Holder& library = blasthreads::room();
    for (int k = 0; k < 3 && blasthreads::workers() > 0; ++k) EXPECT_TRUE(library.give_back());
    EXPECT_EQ(blasthreads::workers(), 0);
  }
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  blasthreads::set_num_threads(4);
  EXPECT_EQ(blasthreads::workers(), 3);
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
}

// An eigen decomposition (dsyev, order 1000) and an LU inverse (dgesv,
// order 1500) under way on threads of their own while another thread's
// request is refused (the room a refusal makes, memory::make_room, asked
// again and again until both have returned): each call is counted while
// the library runs it (both are seen under way at once), so the library's
// pool is ended only between their calls, never under them; both finish,
// with A V = V diag(w), V'V = I and A A^-1 = I to rounding. Uncounted,
// the pool was ended under their inner threaded calls.
TEST(GenomicMklLimits, AnEigenDecompositionAndAnLuInverseUnderWayKeepThePool) {
  runtime::set_fp_mode();
  blasthreads::set_num_threads(4);
  ASSERT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
  ASSERT_GE(blasthreads::workers(), 3);
  const i64 ne = 1000, nl = 1500;
  unsigned seed = 97;
  auto next = [&] { return static_cast<double>((seed = seed * 1103515245u + 12345u) >> 16 & 1023) / 1024.0 - 0.5; };
  Mat<double> a(ne, ne), b(nl, nl);
  for (i64 j = 1; j <= ne; ++j)
    for (i64 i = 1; i <= j; ++i) a(i, j) = a(j, i) = next() + (i == j ? 4.0 : 0.0);
  for (i64 j = 1; j <= nl; ++j)
    for (i64 i = 1; i <= nl; ++i) b(i, j) = next() + (i == j ? static_cast<double>(nl) : 0.0);
  Vec<double> w;
  Mat<double> v, inverse;
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::thread eigen([&] {
    while (!go.load()) std::this_thread::yield();
    denseop::syev8(a, w, v);
    ++finished;
  });
  std::thread lu([&] {
    while (!go.load()) std::this_thread::yield();
    inverse = denseop::fgeinv8(b);
    ++finished;
  });
  go.store(true);
  int most = 0;
  while (finished.load() < 2 && most < 2) most = std::max(most, blasthreads::calls_under_way());
  EXPECT_EQ(most, 2);
  std::thread refused([&] {
    while (finished.load() < 2)
      if (!memory::make_room()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  eigen.join();
  lu.join();
  refused.join();
  EXPECT_EQ(blasthreads::calls_under_way(), 0);
  double worst = 0;
  for (i64 k = 1; k <= ne; k += 7)
    for (i64 i = 1; i <= ne; ++i) {
      double av = 0, vv = 0;
      for (i64 j = 1; j <= ne; ++j) av += a(i, j) * v(j, k);
      for (i64 j = 1; j <= ne; ++j) vv += v(j, i) * v(j, k);
      worst = std::max({worst, std::fabs(av - w(k) * v(i, k)), std::fabs(vv - (i == k ? 1.0 : 0.0))});
    }
  EXPECT_LT(worst, 1e-9);
  worst = 0;
  for (i64 k = 1; k <= nl; k += 7)
    for (i64 i = 1; i <= nl; ++i) {
      double x = 0;
      for (i64 j = 1; j <= nl; ++j) x += b(i, j) * inverse(j, k);
      worst = std::max(worst, std::fabs(x - (i == k ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-9);
  blasthreads::set_num_threads(4);
  EXPECT_EQ(testsupport::uniform_value_of_product(1024, 1024, 256), 128);
}

// The threaded program gives the library as many threads as fit under an
// address-space limit, each of its workers counted once: Sardovel's example,
// asked for 15 (OPENBLAS_NUM_THREADS) under `ulimit -v` 600, 1,000 and
// 1,500 MB (docs/threaded-build.md), starts the largest count of workers
// whose stacks and work buffers (the C library's stack size and a guard
// page, 128 MiB), with the buffer its calling thread still maps, leave a
// quarter of the limit free, as seen when the program writes its first line
// (its threads and its address space; a worker more would not have left
// it, unless the 15 asked for, or the processors, are all there). Then each
// run ends with the files of a run without limit, at once (the shell's
// timeout would give 124).
TEST(GenomicMklLimits, ExampleRunsWithTheLibraryThreadsThatFitUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  const std::string program = SDIST_BINARY_DIR "/Sardovel/Sardovel_mkl";
  const std::int64_t page = ::sysconf(_SC_PAGESIZE), buffer = blasthreads::calls()->each();
  std::size_t stack = 0;
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  const std::int64_t each = static_cast<std::int64_t>(stack) + page + buffer;
  const int asked = static_cast<int>(std::min<long>(15, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const std::int64_t slack = std::int64_t{16} << 20;  // what the program maps after its workers start
  const std::string src = SDIST_SOURCE_DIR "/examples/Sardovel";
  std::string free_hinv;
  for (const long kib : {0L, 600000L, 1000000L, 1500000L}) {
    if (kib > 0) {
      const testsupport::Seen seen = testsupport::seen_at_first_write(program, "15", kib, true);
      ASSERT_GE(seen.threads, 1) << kib;
      const int threads = seen.threads;  // the main thread and the library's workers
      const std::int64_t limit = static_cast<std::int64_t>(kib) * 1024, free_part = limit / 4;
      EXPECT_LE(seen.address_space + buffer, limit - free_part + slack) << kib << " kB, " << threads << " threads";
      if (threads < asked) {
        EXPECT_GT(seen.address_space + buffer + each, limit - free_part) << kib << " kB, " << threads << " threads";
      }
    }
    TempDir dir;
    for (const auto& f : std::filesystem::directory_iterator(src))
      std::filesystem::copy_file(f.path(), f.path().filename());
    const std::string limit = kib > 0 ? "ulimit -v " + std::to_string(kib) + " && " : "";
    const int rc = std::system(("(" + limit + "echo sardovel.par | OPENBLAS_NUM_THREADS=15 timeout 60 " + program +
                                " > run.out 2> run.err)")
                                   .c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << kib;
    const std::string out = read_file("run.out");
    EXPECT_EQ(read_file("run.err"), "") << kib;
    ASSERT_EQ(WEXITSTATUS(rc), 0) << kib << "\n" << out;
    if (kib == 0) {
      free_hinv = read_file("Hinv.txt");
      ASSERT_FALSE(free_hinv.empty());
    } else {
      EXPECT_EQ(read_file("Hinv.txt"), free_hinv) << kib;
    }
  }
}

namespace {

// The scale fixture writing the H-inverse: a run whose data grows well past
// what it holds when the library's workers start (some 280 MB at its peak
// on one thread, against 128 MiB a buffer).
void write_limit_fixture() { testsupport::write_scale_fixture("OPTION saveHinv\n"); }

// The threaded program on the fixture with the library's threads asked for
// (OPENBLAS_NUM_THREADS) under `ulimit -d kib` (0: none): its exit status,
// 124 when it had not ended in `seconds` (the shell's timeout); its output
// in "run.out".
int run_mkl_limited(int threads, long kib, int seconds) {
  std::filesystem::remove("Hinv.txt");
  const std::string limit = kib > 0 ? "ulimit -d " + std::to_string(kib) + " && " : "";
  const std::string cmd = "(" + limit + "echo par.txt | OPENBLAS_NUM_THREADS=" + std::to_string(threads) +
                          " timeout " + std::to_string(seconds) + " " SDIST_BINARY_DIR
                          "/Sardovel/Sardovel_mkl > run.out 2>&1)";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 200;
}

// The elements of an H-inverse file ("i j value" lines).
struct Element {
  long i, j;
  double v;
};
std::vector<Element> hinv_elements(const std::string& file) {
  std::ifstream in(file);
  std::vector<Element> e;
  Element x{};
  while (in >> x.i >> x.j >> x.v) e.push_back(x);
  return e;
}

}  // namespace

// A run of the threaded program that ends on one thread of the library
// under a data limit ends on all the threads asked for (15) under that
// limit and under limits above it, where the library's workers, started
// while the run's data was small, held buffers the run's later requests
// and calls needed (before each call fitted to the room, it stopped at
// some 80 to 130 MB and 270 MB above the least limit of one thread, naming
// a work buffer of the library or a table of the program). The least limit
// is found here (to 4 MiB) from runs on one thread; a run that had not
// ended in its time is run again with four times the time, and a second
// time-out fails the test, never read as "does not fit". Each run ends
// with the H-inverse of the run on one thread: the same elements, with the
// values to rounding (the library's sums may differ in their last digits
// with its threads).
TEST(GenomicMklLimits, RunThatEndsOnOneThreadEndsOnAllUnderTheSameDataLimitAndAbove) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space and data than the limits";
#endif
  TempDir dir;
  write_limit_fixture();
  const auto run = [](int threads, long kib) {
    int status = run_mkl_limited(threads, kib, 60);
    if (status == 124) status = run_mkl_limited(threads, kib, 240);
    EXPECT_NE(status, 124) << threads << " threads under ulimit -d " << kib << " did not end in 240 s";
    return status;
  };
  ASSERT_EQ(run(1, 0), 0) << read_file("run.out");
  const std::vector<Element> want = hinv_elements("Hinv.txt");
  ASSERT_GT(want.size(), 1100u);
  long fails = 50000, ends = 1000000;
  ASSERT_EQ(run(1, ends), 0) << read_file("run.out");
  ASSERT_EQ(run(1, fails), 1) << read_file("run.out");
  while (ends - fails > 4096) {
    const long kib = (fails + ends) / 2;
    const int status = run(1, kib);
    ASSERT_TRUE(status == 0 || status == 1) << kib << "\n" << read_file("run.out");
    if (status == 1) ASSERT_NE(read_file("run.out").find(" out of memory"), std::string::npos) << kib;
    (status == 0 ? ends : fails) = kib;
  }
  for (long kib = ends; kib <= ends + 192 * 1024; kib += 16 * 1024) {
    ASSERT_EQ(run(15, kib), 0) << "ulimit -d " << kib << " (one thread ends from " << ends << ")\n"
                               << read_file("run.out");
    const std::vector<Element> got = hinv_elements("Hinv.txt");
    ASSERT_EQ(got.size(), want.size()) << kib;
    std::size_t off = 0;
    for (std::size_t k = 0; k < got.size(); ++k)
      off += got[k].i != want[k].i || got[k].j != want[k].j ||
             std::fabs(got[k].v - want[k].v) > 1e-9 * (1 + std::fabs(want[k].v));
    EXPECT_EQ(off, 0u) << "elements of the H-inverse that differ under ulimit -d " << kib;
  }
}
