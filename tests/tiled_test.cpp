// The tiled products and the tiled inverse from a Cholesky factor: against
// sums in long double written here, on 1, 2, 3 and 8 threads with the same
// bits, with tiles that do not divide the sizes, and with subnormal
// operands flushed on every thread as on the main one.
#include "dense/tiled.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/denseop.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"

namespace {

Mat<double> random_mat(i64 r, i64 c, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Mat<double> a(r, c);
  for (double& v : a.std()) v = u(gen);
  return a;
}

// op(X)(i, j), 1-based.
double op(const Mat<double>& x, bool trans, i64 i, i64 j) { return trans ? x(j, i) : x(i, j); }

// alpha op(A) op(B) + beta C in long double.
Mat<double> reference_gemm(bool ta, bool tb, double alpha, const Mat<double>& a, const Mat<double>& b,
                           double beta, const Mat<double>& c) {
  Mat<double> r = c;
  const i64 k = ta ? a.rows() : a.cols();
  for (i64 j = 1; j <= c.cols(); ++j)
    for (i64 i = 1; i <= c.rows(); ++i) {
      long double s = 0;
      for (i64 l = 1; l <= k; ++l) s += static_cast<long double>(op(a, ta, i, l)) * op(b, tb, l, j);
      r(i, j) = static_cast<double>(alpha * s + static_cast<long double>(beta) * c(i, j));
    }
  return r;
}

// Runs f with the given thread count and tile side, every product on the
// team however small, and puts the settings back.
template <class F>
void with(int threads, i64 tile, F&& f) {
  machine::state().threads = threads;
  tiled::state().tile = tile;
  tiled::state().threaded_from = 0;
  f();
  machine::state().threads = 0;
  tiled::state().reset();
}

double max_abs(const Mat<double>& a) {
  double m = 0;
  for (double v : a.std()) m = std::max(m, std::fabs(v));
  return m;
}

}  // namespace

// C := alpha op(A) op(B) + beta C for the four transpose combinations, sizes
// that tiles of 7 and of 64 do not divide, an empty inner dimension, and a
// single column: the reference to rounding, and the same bits on any
// number of threads.
TEST(Tiled, GemmAgainstLongDoubleSums) {
  struct Case {
    i64 m, n, k;
    double alpha, beta;
  };
  const Case cases[] = {{37, 29, 41, 1.0, 0.0}, {130, 70, 19, -0.5, 1.0}, {20, 20, 0, 1.0, 2.0}, {150, 1, 90, 1.0, 0.0}};
  unsigned seed = 1;
  for (const Case& c : cases)
    for (bool ta : {false, true})
      for (bool tb : {false, true}) {
        const Mat<double> a = ta ? random_mat(c.k, c.m, seed++) : random_mat(c.m, c.k, seed++);
        const Mat<double> b = tb ? random_mat(c.n, c.k, seed++) : random_mat(c.k, c.n, seed++);
        const Mat<double> c0 = random_mat(c.m, c.n, seed++);
        const Mat<double> want = reference_gemm(ta, tb, c.alpha, a, b, c.beta, c0);
        const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                                 (ta ? " T" : " N") + (tb ? "T" : "N");
        for (i64 tile : {7, 64}) {
          Mat<double> first;
          for (int threads : {1, 2, 3, 8}) {
            Mat<double> r = c0;
            with(threads, tile, [&] {
              tiled::gemm(ta ? "T" : "N", tb ? "T" : "N", c.m, c.n, c.k, c.alpha, a.data(), a.ld(), b.data(),
                          b.ld(), c.beta, r.data(), r.ld());
            });
            if (threads == 1) {
              first = r;
              for (i64 q = 0; q < r.size(); ++q) ASSERT_NEAR(r.data()[q], want.data()[q], 1e-13 * (1 + c.k)) << what;
            } else {
              EXPECT_EQ(r, first) << what << " threads " << threads << " tile " << tile;
            }
          }
        }
      }
}

// The lower triangle of alpha op(A) op(A)' + beta C, both layouts of A: the
// reference to rounding, the same bits on any number of threads, and the
// upper triangle left as it was.
TEST(Tiled, SyrkLowerAgainstLongDoubleSums) {
  for (bool trans : {false, true})
    for (i64 n : {1, 45, 130}) {
      const i64 k = 33;
      const Mat<double> a = trans ? random_mat(k, n, 5) : random_mat(n, k, 6);
      const Mat<double> c0 = random_mat(n, n, 7);
      const Mat<double> want = reference_gemm(trans, !trans, 2.0, a, a, 0.5, c0);
      Mat<double> first;
      for (int threads : {1, 2, 3, 8}) {
        Mat<double> r = c0;
        with(threads, 16, [&] {
          tiled::syrk_lower(trans ? "T" : "N", n, k, 2.0, a.data(), a.ld(), 0.5, r.data(), r.ld());
        });
        for (i64 j = 1; j <= n; ++j)
          for (i64 i = 1; i <= n; ++i) {
            if (i < j)
              ASSERT_EQ(r(i, j), c0(i, j)) << i << "," << j;
            else
              ASSERT_NEAR(r(i, j), want(i, j), 1e-12) << i << "," << j;
          }
        if (threads == 1)
          first = r;
        else
          EXPECT_EQ(r, first) << "n " << n << " threads " << threads;
      }
    }
}

// The inverse from the Cholesky factor of a positive definite matrix, with
// tiles of 7 (taken as 32, the narrowest), 50 and more than the order:
// A X = I to rounding, and the same bits on any number of threads; a zero
// on the factor's diagonal is reported by its row.
TEST(Tiled, InverseFromTheFactor) {
  const i64 n = 157;
  const Mat<double> b = random_mat(n, n + 20, 11);
  Mat<double> a(n, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) {
      long double s = 0;
      for (i64 l = 1; l <= n + 20; ++l) s += static_cast<long double>(b(i, l)) * b(j, l);
      a(i, j) = static_cast<double>(s);
    }
  Mat<double> l = a;
  ASSERT_EQ(denseop::detail::factor(l.data(), n, l.ld(), 1000), n);
  for (i64 nb : {7, 50, 1000}) {
    Mat<double> first;
    for (int threads : {1, 2, 3, 8}) {
      Mat<double> x = l;
      int info = -1;
      with(threads, 64, [&] { info = tiled::potri_lower(x.data(), n, x.ld(), nb); });
      ASSERT_EQ(info, 0);
      for (i64 j = 2; j <= n; ++j)
        for (i64 i = 1; i < j; ++i) ASSERT_EQ(x(i, j), 0.0) << "upper triangle touched";
      if (threads > 1) {
        EXPECT_EQ(x, first) << "nb " << nb << " threads " << threads;
        continue;
      }
      first = x;
      for (i64 j = 1; j <= n; ++j)
        for (i64 i = 1; i < j; ++i) x(i, j) = x(j, i);
      const Mat<double> p = reference_gemm(false, false, 1.0, a, x, 0.0, Mat<double>(n, n));
      double worst = 0;
      for (i64 j = 1; j <= n; ++j)
        for (i64 i = 1; i <= n; ++i) worst = std::max(worst, std::fabs(p(i, j) - (i == j ? 1.0 : 0.0)));
      EXPECT_LT(worst, 1e-10) << "nb " << nb;
    }
  }
  Mat<double> z = l;
  z(90, 90) = 0;
  EXPECT_EQ(tiled::potri_lower(z.data(), n, z.ld(), 16), 90);
}

// Subnormal operands in the tiled products on every thread: products below
// the normal range become zero (flush to zero), and subnormal inputs read
// as zero (denormals are zero), as on the main thread after set_fp_mode.
// The BLAS library's own thread setting is put back after a team.
TEST(Tiled, SubnormalsFlushedOnEveryThread) {
  runtime::set_fp_mode();
  const i64 n = 200;
  Mat<double> tiny(n, n), small(n, n), big(n, n);
  for (double& v : tiny.std()) v = 1e-310;  // subnormal
  for (double& v : small.std()) v = 1e-200;
  for (double& v : big.std()) v = 1e10;
  const int blas_before = blasthreads::max_threads();
  for (int threads : {1, 8}) {
    Mat<double> r1(n, n), r2(n, n);
    with(threads, 32, [&] {
      // Each product is 1e-400, far below the normal range.
      tiled::gemm("N", "N", n, n, n, 1.0, small.data(), n, small.data(), n, 0.0, r1.data(), n);
      // Read as zero; as a number it would give 200 * 1e-300.
      tiled::gemm("N", "N", n, n, n, 1.0, tiny.data(), n, big.data(), n, 0.0, r2.data(), n);
    });
    EXPECT_EQ(max_abs(r1), 0.0) << threads;
    EXPECT_EQ(max_abs(r2), 0.0) << threads;
  }
  EXPECT_EQ(blasthreads::max_threads(), blas_before);
}

// ---------------------------------------------------------------- flows

namespace {

// A sequential program of `tasks` steps over `tiles` numbered values, each
// step reading some tiles and writing others with an operation whose
// result depends on the order of the steps (x := 3 x + sum of the tiles
// read + the step's own number, modulo a prime); reads and writes drawn at
// random, and a random rank per step.
struct Program {
  struct Step {
    std::vector<std::int64_t> reads, writes;
    std::int64_t rank;
  };
  std::vector<Step> steps;
  static constexpr std::uint64_t prime = 1000000007;
  Program(int tiles, int tasks, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> tile(0, tiles - 1), count(0, 3), rank(0, 9);
    for (int t = 0; t < tasks; ++t) {
      Step s;
      for (int k = count(gen); k > 0; --k) s.reads.push_back(tile(gen));
      for (int k = 1 + count(gen) % 2; k > 0; --k) s.writes.push_back(tile(gen));
      s.rank = rank(gen);
      steps.push_back(s);
    }
  }
  // Step t on the values v.
  static void apply(const Step& s, std::size_t t, std::vector<std::uint64_t>& v) {
    std::uint64_t sum = t;
    for (std::int64_t r : s.reads) sum += v[static_cast<std::size_t>(r)];
    for (std::int64_t w : s.writes) v[static_cast<std::size_t>(w)] = (3 * v[static_cast<std::size_t>(w)] + sum) % prime;
  }
};

// Adds a step with up to three reads and two writes (a flow takes lists).
void add_step(tiled::flow& f, const Program::Step& s, std::function<void()> run) {
  auto at = [](const std::vector<std::int64_t>& v, std::size_t k) { return k < v.size() ? v[k] : v.front(); };
  const std::vector<std::int64_t>& r = s.reads.empty() ? s.writes : s.reads;
  f.add({at(r, 0), at(r, 1), at(r, 2)}, {at(s.writes, 0), at(s.writes, 1)}, std::move(run), 1.0, s.rank);
}

}  // namespace

// A flow gives the values of its sequential program, to the bit, on 1, 2, 3
// and 8 threads and when no thread may start; the ranks change only which
// ready step goes first.
TEST(TiledFlow, StepsKeepTheOrderOfTheirTiles) {
  const int tiles = 12, tasks = 3000;
  const Program p(tiles, tasks, 5);
  std::vector<std::uint64_t> want(tiles, 1);
  for (std::size_t t = 0; t < p.steps.size(); ++t) Program::apply(p.steps[t], t, want);
  for (int limit : {-1, 0})
    for (int threads : {1, 2, 3, 8}) {
      std::vector<std::uint64_t> v(tiles, 1);
      with(threads, 64, [&] {
        threads::state().thread_starts = limit;
        tiled::flow f(tiles);
        for (std::size_t t = 0; t < p.steps.size(); ++t) {
          const Program::Step& s = p.steps[t];
          add_step(f, s, [&v, &s, t] { Program::apply(s, t, v); });
        }
        f.run();
        threads::state().thread_starts = -1;
      });
      EXPECT_EQ(v, want) << threads << " threads" << (limit == 0 ? ", none may start" : "");
    }
}

// A step that stops ends the flow: the stop reaches the caller, no step
// that waits for the stopped one runs, and neither does a step that is
// ready only after it.
TEST(TiledFlow, AStopEndsTheFlow) {
  for (int threads : {1, 4}) {
    std::atomic<int> after{0};
    bool stopped = false;
    with(threads, 64, [&] {
      tiled::flow f(2);
      f.add({}, {0}, [] { runtime::stop("tile 0 cannot be made"); }, 1.0);
      for (int k = 0; k < 50; ++k) f.add({0}, {1}, [&after] { ++after; }, 1.0);
      try {
        f.run();
      } catch (const runtime::Stop& s) {
        stopped = s.text == " tile 0 cannot be made\n";
      }
    });
    EXPECT_TRUE(stopped) << threads;
    EXPECT_EQ(after.load(), 0) << threads;
  }
}

// On one thread the order in which tasks start is fixed: each time the
// ready task of the lowest rank, of equal ranks the one added first; a task
// of a low rank that still waits does not go before. Tasks (reads / writes,
// rank): 0 {}/{0} 5; 1 {}/{1} 2; 2 {0}/{2} 0; 3 {1}/{3} 1; 4 {}/{4} 2;
// 5 {2,3}/{5} -1; 6 {}/{0} 0 (after 0, which writes tile 0, and 2, which
// reads it). Ready at the start: 0, 1, 4; 1 goes (rank 2, before 4) and
// readies 3 (rank 1), which goes before 4; then 4, then 0, which readies 2;
// 2 readies 5 and 6, and 5 (rank -1) goes first.
TEST(TiledFlow, ReadyTasksStartByRankThenByTheOrderAdded) {
  std::vector<int> order;
  with(1, 64, [&] {
    tiled::flow f(6);
    auto mark = [&order](int k) { return [&order, k] { order.push_back(k); }; };
    f.add({}, {0}, mark(0), 1.0, 5);
    f.add({}, {1}, mark(1), 1.0, 2);
    f.add({0}, {2}, mark(2), 1.0, 0);
    f.add({1}, {3}, mark(3), 1.0, 1);
    f.add({}, {4}, mark(4), 1.0, 2);
    f.add({2, 3}, {5}, mark(5), 1.0, -1);
    f.add({}, {0}, mark(6), 1.0, 0);
    f.run();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 0, 2, 5, 6}));
}

// A stop leaves the flow empty: a second run() runs nothing (neither the
// task that stopped nor those that waited for it) and raises nothing, and
// a task added after runs alone, although it writes the tile of the task
// that stopped.
TEST(TiledFlow, AStopLeavesTheFlowEmpty) {
  for (int threads : {1, 4}) {
    int stops = 0, waited = 0, later = 0;
    with(threads, 64, [&] {
      tiled::flow f(2);
      f.add({}, {0}, [&stops] {
        ++stops;
        runtime::stop("tile 0 cannot be made");
      }, 1.0);
      for (int k = 0; k < 50; ++k) f.add({0}, {1}, [&waited] { ++waited; }, 1.0);
      EXPECT_THROW(f.run(), runtime::Stop) << threads;
      EXPECT_NO_THROW(f.run()) << threads;
      f.add({}, {0}, [&later] { ++later; }, 1.0);
      EXPECT_NO_THROW(f.run()) << threads;
    });
    EXPECT_EQ(stops, 1) << threads;
    EXPECT_EQ(waited, 0) << threads;
    EXPECT_EQ(later, 1) << threads;
  }
}

// Tasks that add tasks while the flow runs: the sequential program of
// TiledFlow.StepsKeepTheOrderOfTheirTiles added a window of 300 steps at a
// time, the first before run() and each next one by a task that reads
// every tile (so it waits for the window before it) and writes a tile of
// its own (so the adders run one after the other). The values are the
// program's on any number of threads, and the flow never holds more than
// three windows.
TEST(TiledFlow, TasksAddedWhileTheFlowRunsKeepTheProgramOrder) {
  const int tiles = 12, tasks = 3000, window = 300;
  const Program p(tiles, tasks, 9);
  std::vector<std::uint64_t> want(tiles, 1);
  for (std::size_t t = 0; t < p.steps.size(); ++t) Program::apply(p.steps[t], t, want);
  for (int threads : {1, 2, 3, 8}) {
    std::vector<std::uint64_t> v(tiles, 1);
    std::int64_t held = 0;
    with(threads, 64, [&] {
      tiled::flow f(tiles + 1);
      std::function<void(std::size_t)> add_window = [&](std::size_t w0) {
        const std::size_t w1 = std::min(p.steps.size(), w0 + window);
        for (std::size_t t = w0; t < w1; ++t) {
          const Program::Step& s = p.steps[t];
          add_step(f, s, [&v, &s, t] { Program::apply(s, t, v); });
        }
        if (w1 < p.steps.size())
          f.add({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {tiles}, [&add_window, w1] { add_window(w1); }, 1.0);
      };
      add_window(0);
      f.run();
      held = f.most_held();
    });
    EXPECT_EQ(v, want) << threads << " threads";
    EXPECT_GE(held, window) << threads << " threads";
    EXPECT_LE(held, 3 * (window + 1)) << threads << " threads";
  }
}

// A flow added from outside run() holds at most its window (plus the task
// being added): the program of TiledFlow.StepsKeepTheOrderOfTheirTiles
// with windows of 1 (every task runs before the next is added), 16 and
// 300 gives the program's values on 1, 2, 3 and 8 threads, and the flow
// never holds more.
TEST(TiledFlow, AWindowBoundsWhatTheFlowHoldsAndKeepsTheProgram) {
  const int tiles = 12, tasks = 1000;
  const Program p(tiles, tasks, 13);
  static_assert(tasks > 3 * 300, "the widest window is filled more than once");
  std::vector<std::uint64_t> want(tiles, 1);
  for (std::size_t t = 0; t < p.steps.size(); ++t) Program::apply(p.steps[t], t, want);
  for (std::int64_t window : {1, 16, 300})
    for (int threads : {1, 2, 3, 8}) {
      std::vector<std::uint64_t> v(tiles, 1);
      std::int64_t held = 0;
      with(threads, 64, [&] {
        tiled::state().window = window;
        tiled::flow f(tiles);
        ASSERT_EQ(f.window(), window);
        for (std::size_t t = 0; t < p.steps.size(); ++t) {
          const Program::Step& s = p.steps[t];
          add_step(f, s, [&v, &s, t] { Program::apply(s, t, v); });
        }
        f.run();
        held = f.most_held();
      });
      EXPECT_EQ(v, want) << "window " << window << ", " << threads << " threads";
      EXPECT_LE(held, window + 1) << "window " << window << ", " << threads << " threads";
    }
}

// A task that stops while add() runs tasks for the window: the stop reaches
// that add()'s caller, neither the tasks waiting for it nor the task being
// added run, and the flow is empty after (a later run runs nothing, a task
// added after runs alone).
TEST(TiledFlow, AStopWhileAddRunsTheWindowEmptiesTheFlow) {
  for (int threads : {1, 4}) {
    int stops = 0, waited = 0, later = 0;
    bool stopped = false;
    with(threads, 64, [&] {
      tiled::state().window = 4;
      tiled::flow f(2);
      f.add({}, {0}, [&stops] {
        ++stops;
        runtime::stop("tile 0 cannot be made");
      }, 1.0);
      try {
        for (int k = 0; k < 50; ++k) f.add({0}, {1}, [&waited] { ++waited; }, 1.0);
      } catch (const runtime::Stop& s) {
        stopped = s.text == " tile 0 cannot be made\n";
      }
      EXPECT_NO_THROW(f.run()) << threads;
      f.add({}, {0}, [&later] { ++later; }, 1.0);
      EXPECT_NO_THROW(f.run()) << threads;
    });
    EXPECT_TRUE(stopped) << threads;
    EXPECT_EQ(stops, 1) << threads;
    EXPECT_EQ(waited, 0) << threads;
    EXPECT_EQ(later, 1) << threads;
  }
}

// The Cholesky flows (the factor with its dependent-row rule, the inverse
// from it) of an order of 320 in tiles of 32, a few hundred tasks each,
// under windows of 1, 16 and 64: the generalized inverse has the bits of
// the run without a window on 1, 3 and 8 threads, of a matrix of full rank
// and of one of rank 160, and no flow holds more than its window; the run
// without a window holds more than twice the widest window, and its
// inverse of the full-rank matrix gives A X = I to rounding.
TEST(TiledFlow, AWindowBoundsTheCholeskyFlowsAndKeepsTheirBits) {
  const i64 n = 320;
  for (i64 m : {n + 20, n / 2}) {
    const Mat<double> b = random_mat(n, m, static_cast<unsigned>(m));
    Mat<double> a(n, n);
    for (i64 j = 1; j <= n; ++j)
      for (i64 i = j; i <= n; ++i) {
        long double s = 0;
        for (i64 l = 1; l <= m; ++l) s += static_cast<long double>(b(i, l)) * b(j, l);
        a(i, j) = a(j, i) = static_cast<double>(s);
      }
    auto inverse = [&](std::int64_t window, int threads, std::int64_t& held) {
      Mat<double> x;
      with(threads, 64, [&] {
        denseop::state().panel = 32;
        tiled::state().window = window;
        x = denseop::finvcs8(a);
        held = tiled::state().most_held;
        denseop::state().reset();
      });
      return x;
    };
    std::int64_t held_all = 0;
    const Mat<double> want = inverse(std::int64_t{1} << 40, 1, held_all);
    EXPECT_GT(held_all, 2 * 64 + 2) << "rank " << std::min(n, m);
    if (m > n) {
      const Mat<double> p = reference_gemm(false, false, 1.0, a, want, 0.0, Mat<double>(n, n));
      double worst = 0;
      for (i64 j = 1; j <= n; ++j)
        for (i64 i = 1; i <= n; ++i) worst = std::max(worst, std::fabs(p(i, j) - (i == j ? 1.0 : 0.0)));
      EXPECT_LT(worst, 1e-9);
    } else {
      // Rank m: m nonzero diagonal elements of the generalized inverse.
      i64 nonzero = 0;
      for (i64 i = 1; i <= n; ++i) nonzero += want(i, i) != 0;
      EXPECT_EQ(nonzero, m);
    }
    for (std::int64_t window : {1, 16, 64})
      for (int threads : {1, 3, 8}) {
        std::int64_t held = 0;
        EXPECT_EQ(inverse(window, threads, held), want)
            << "rank " << std::min(n, m) << ", window " << window << ", " << threads << " threads";
        EXPECT_LE(held, window + 1) << "rank " << std::min(n, m) << ", window " << window << ", " << threads
                                    << " threads";
      }
  }
}

// One rule for the side of tiles: about n / per_side rounded up to 64,
// within least and most (most wins), and within 32 and n.
TEST(Tiled, TileSides) {
  struct Case {
    i64 n, per_side, least, most, side;
  };
  const Case cases[] = {
      {10000, 12, 64, 512, 512},   // 834 -> 896, cut to 512
      {2500, 12, 64, 512, 256},    // 209 -> 256
      {5000, 20, 128, 384, 256},   // 250 -> 256
      {1000, 20, 128, 384, 128},   // 50 -> 64, raised to 128
      {1000, 20, 128, 100, 100},   // most wins over least
      {300, 20, 128, 7, 32},       // never below 32
      {20, 12, 64, 512, 20},       // never above the order
      {1, 12, 64, 512, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tiled::tile_side(c.n, c.per_side, c.least, c.most), c.side) << c.n << " " << c.per_side;
  EXPECT_EQ(tiled::fit_tile(157, 7), 32);
  EXPECT_EQ(tiled::fit_tile(157, 1000), 157);
  EXPECT_EQ(tiled::fit_tile(20, 7), 20);
}

// The mirror of the lower triangle onto the upper one, whole (on one and
// on eight threads, sizes across its squares and threshold) and by tiles.
TEST(Tiled, MirrorOfTheLowerTriangle) {
  for (i64 n : {1, 63, 65, 130, 1100}) {
    const Mat<double> a = random_mat(n + 3, n, static_cast<unsigned>(n));
    Mat<double> want = a;
    for (i64 j = 1; j <= n; ++j)
      for (i64 i = 1; i < j; ++i) want(i, j) = a(j, i);
    for (int threads : {1, 8}) {
      Mat<double> m = a;
      with(threads, 64, [&] { tiled::mirror_lower(m.data(), n, m.ld()); });
      EXPECT_EQ(m, want) << n << " " << threads;
    }
    Mat<float> f(n + 3, n), fwant(n + 3, n);
    for (i64 k = 0; k < a.size(); ++k) f.data()[k] = static_cast<float>(a.data()[k]);
    for (i64 k = 0; k < a.size(); ++k) fwant.data()[k] = static_cast<float>(want.data()[k]);
    tiled::mirror_lower(f.data(), n, f.ld());
    EXPECT_EQ(f, fwant) << n;
    // By tiles of 50: each lower tile (i >= j) mirrors its own part.
    Mat<double> t = a;
    for (i64 j0 = 0; j0 < n; j0 += 50)
      for (i64 i0 = j0; i0 < n; i0 += 50)
        tiled::mirror_tile(t.data(), t.ld(), i0, std::min(n, i0 + 50), j0, std::min(n, j0 + 50));
    EXPECT_EQ(t, want) << n;
  }
}
