// Batches of additions to a hash matrix: the table must be the one that the
// same additions made one by one in order give, bit for bit (every slot's
// row, column and value, the slot count, the used count) with the same
// growth lines, on one thread and on several.
#include "sparse/sparsem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "hash_compare.h"

using namespace sparsem;
using testsupport::capture_stdout;

namespace {

class SparsemBatch : public ::testing::Test {
 protected:
  void SetUp() override { state().reset(); }
  void TearDown() override { state().reset(); }
};

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void expect_same(const sparse_hashm& got, const std::string& got_out, const sparse_hashm& want,
                 const std::string& want_out, const std::string& what) {
  testsupport::expect_same_table(got, got_out, want, want_out, what);
}

i64 lines_with(const std::string& out, const std::string& text) {
  i64 n = 0;
  for (std::size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
  return n;
}

struct Case {
  const char* name;
  char storage;       // 'u' or 'f'
  i64 size;           // slots asked for at the start
  i64 before;         // distinct positions added one by one before the batch
  i64 batch;          // additions of the batch
  i64 shared;         // of them, positions among those added before
  bool lower;         // the batch also has positions below the diagonal
  bool signed_zeros;  // values -0.0 and 0.0 among the additions
  i64 min_growths;    // growth lines the batch must cause at least
};

// Distinct positions in 1..dim, drawn at random (the batch mixes positions
// new to the table with `shared` of those added before).
struct Additions {
  std::vector<hashm_addition> before, batch;
};

Additions make(const Case& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::int32_t dim = 3000;
  std::uniform_int_distribution<std::int32_t> pick(1, dim);
  std::set<std::pair<std::int32_t, std::int32_t>> used;
  auto fresh = [&](bool upper_only) {
    for (;;) {
      std::int32_t i = pick(rng), j = pick(rng);
      if (upper_only && j < i) std::swap(i, j);
      if (used.insert({i, j}).second) return std::make_pair(i, j);
    }
  };
  std::uniform_int_distribution<int> kind(0, 9);
  auto value = [&](i64 k) {
    if (c.signed_zeros && kind(rng) < 3) return kind(rng) < 5 ? -0.0 : 0.0;
    return (k % 2 ? -1.0 : 1.0) * (0.1 + static_cast<double>(k) / 7.0);
  };
  Additions a;
  const bool upper = c.storage == 'u';
  for (i64 k = 0; k < c.before; ++k) {
    const auto [i, j] = fresh(upper);
    a.before.push_back({value(k), i, j});
  }
  std::vector<std::size_t> order(a.before.size());
  for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<hashm_addition> batch;
  for (i64 k = 0; k < c.shared; ++k) {
    const hashm_addition& b = a.before[order[static_cast<std::size_t>(k)]];
    batch.push_back({value(k), b.i, b.j});
  }
  for (i64 k = c.shared; k < c.batch; ++k) {
    // Below the diagonal of an upper-stored matrix: dropped on arrival.
    const bool low = upper && c.lower && kind(rng) < 2;
    auto [i, j] = fresh(!c.lower);
    if (low && j > i) std::swap(i, j);
    batch.push_back({value(k), i, j});
  }
  std::shuffle(batch.begin(), batch.end(), rng);
  a.batch = std::move(batch);
  return a;
}

// The batch path calls fill more than once per range; counting what it is
// asked for shows the batch was not made one by one.
struct Source {
  const std::vector<hashm_addition>* adds;
  mutable std::atomic<i64> asked{0};
  mutable std::atomic<i64> longest{0};  // the most additions asked for at once
  void operator()(i64 k0, i64 k1, hashm_addition* out) const {
    asked.fetch_add(k1 - k0);
    for (i64 m = longest.load(); k1 - k0 > m && !longest.compare_exchange_weak(m, k1 - k0);) {
    }
    std::copy(adds->begin() + k0, adds->begin() + k1, out);
  }
};

sparse_hashm start(const Case& c, const Additions& a) {
  sparse_hashm m;
  zero_sparse_hashm(m, 3000, c.size, c.storage == 'f' ? "f" : "u");
  for (const hashm_addition& x : a.before) add_sparse_hashm(x.value, x.i, x.j, m);
  // Additions never leave -0.0 in a slot (0.0 + -0.0 is +0.0), setting
  // does: a growth must turn it into +0.0 as the one-by-one refill does.
  if (c.signed_zeros)
    for (std::size_t k = 0; k < a.before.size(); k += 5) set_sparse_hashm(-0.0, a.before[k].i, a.before[k].j, m);
  return m;
}

const Case cases[] = {
    // name                     st  size   before  batch  shared lower zeros growths
    {"empty start",             'u', 0,    0,      5000,  0,     false, false, 0},
    {"grows three times",       'f', 0,    0,      40000, 0,     false, false, 3},
    {"existing positions",      'u', 0,    3000,   20000, 1500,  false, false, 1},
    {"lower triangle skipped",  'u', 0,    1000,   30000, 500,   true,  false, 1},
    {"full storage keeps lower",'f', 0,    1000,   30000, 500,   true,  false, 2},
    {"signed zeros",            'u', 0,    4000,   20000, 4000,  false, true,  2},
    {"tiny start table",        'f', 4,    2,      3000,  1,     false, true,  9},
    {"only existing positions", 'u', 0,    6000,   6000,  6000,  false, true,  0},
    {"few existing positions",  'u', 0,    3000,   40000, 60,    false, false, 2},
};

TEST_F(SparsemBatch, SameTableAsAdditionsOneByOne) {
  std::uint64_t seed = 11;
  for (const Case& c : cases) {
    const Additions a = make(c, seed++);
    for (int threads : {1, 3, 8}) {
      const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      state().reset();
      sparse_hashm want = start(c, a);
      const std::string want_out = capture_stdout([&] {
        for (const hashm_addition& x : a.batch) add_sparse_hashm(x.value, x.i, x.j, want);
        want.settle();
      });
      ASSERT_GE(lines_with(want_out, "hash matrix increased"), c.min_growths) << what;

      state().batch_min = 0;
      state().batch_threads = threads;
      sparse_hashm got = start(c, a);
      Source src{&a.batch};
      const std::string got_out = capture_stdout(
          [&] { add_sparse_hashm_batch(static_cast<i64>(a.batch.size()), src, got); });
      EXPECT_GT(src.asked.load(), static_cast<i64>(a.batch.size())) << what << ": made one by one";
      expect_same(got, got_out, want, want_out, what);
    }
  }
}

// The threads read their additions a window at a time, however long their
// chunks: windows of one addition, of a few, and of a length that is not a
// multiple of the 64 additions of a word of the plan give the table of the
// additions one by one, and no window asks for more than its length.
TEST_F(SparsemBatch, AdditionsReadInWindowsGiveTheSameTable) {
  std::uint64_t seed = 71;
  for (const Case& c : {cases[2], cases[4], cases[5], cases[8]}) {
    const Additions a = make(c, seed++);
    state().reset();
    sparse_hashm want = start(c, a);
    const std::string want_out = capture_stdout([&] {
      for (const hashm_addition& x : a.batch) add_sparse_hashm(x.value, x.i, x.j, want);
      want.settle();
    });
    for (i64 window : {1, 7, 100, 1000}) {
      for (int threads : {1, 3}) {
        const std::string what = std::string(c.name) + ", window " + std::to_string(window) + ", " +
                                 std::to_string(threads) + " threads";
        state().reset();
        state().batch_min = 0;
        state().batch_threads = threads;
        state().batch_window = window;
        sparse_hashm got = start(c, a);
        Source src{&a.batch};
        const std::string got_out = capture_stdout(
            [&] { add_sparse_hashm_batch(static_cast<i64>(a.batch.size()), src, got); });
        EXPECT_GT(src.asked.load(), static_cast<i64>(a.batch.size())) << what << ": made one by one";
        EXPECT_LE(src.longest.load(), window) << what;
        expect_same(got, got_out, want, want_out, what);
      }
    }
  }
}

// The batch's first addition is the one that takes the table past 80 %:
// 6553 of 8192 slots used, one more grows it to 16384, and the batch goes
// on in the doubled table.
TEST_F(SparsemBatch, FirstAdditionGrowsTheTable) {
  std::vector<hashm_addition> before, batch;
  for (std::int32_t k = 1; k <= 6553; ++k) before.push_back({0.5 * k, k, k + 1});
  batch.push_back({-0.0, 9000, 9000});
  for (std::int32_t k = 1; k <= 500; ++k) batch.push_back({1.0 / k, k, k + 1});        // existing
  for (std::int32_t k = 1; k <= 3000; ++k) batch.push_back({2.0 * k, k + 20, k});     // new, lower
  for (int threads : {1, 4}) {
    state().reset();
    sparse_hashm want, got;
    for (sparse_hashm* m : {&want, &got}) {
      zero_sparse_hashm(*m, 10000, 0, "f");
      for (const hashm_addition& x : before) add_sparse_hashm(x.value, x.i, x.j, *m);
      ASSERT_EQ(m->nel(), 8192);
    }
    const std::string want_out = capture_stdout([&] {
      for (const hashm_addition& x : batch) add_sparse_hashm(x.value, x.i, x.j, want);
      want.settle();
    });
    ASSERT_EQ(want_out, "hash matrix increased from            8192 to           16384 % filled:     0.8000\n");
    state().batch_min = 0;
    state().batch_threads = threads;
    Source src{&batch};
    const std::string got_out =
        capture_stdout([&] { add_sparse_hashm_batch(static_cast<i64>(batch.size()), src, got); });
    EXPECT_GT(src.asked.load(), static_cast<i64>(batch.size()));
    expect_same(got, got_out, want, want_out, std::to_string(threads) + " threads");
    // The value added onto the fresh slot: 0.0 + -0.0 is +0.0.
    EXPECT_EQ(bits(get_sparse_hashm(9000, 9000, got)), bits(0.0));
  }
}

// With growth lines off, the batch grows silently, like the additions one
// by one; a small batch (below batch_min) is made one by one.
TEST_F(SparsemBatch, SilentGrowthAndSmallBatches) {
  const Case c{"silent", 'u', 0, 0, 20000, 0, false, false, 1};
  const Additions a = make(c, 99);
  sparse_hashm want = start(c, a), got = start(c, a), small = start(c, a);
  want.report_growth = got.report_growth = false;
  for (const hashm_addition& x : a.batch) add_sparse_hashm(x.value, x.i, x.j, want);
  state().batch_threads = 4;
  Source src{&a.batch};
  Source src_small{&a.batch};
  std::string out = capture_stdout([&] {
    state().batch_min = 0;
    add_sparse_hashm_batch(static_cast<i64>(a.batch.size()), src, got);
    state().batch_min = 1000000;
    add_sparse_hashm_batch(static_cast<i64>(a.batch.size()), src_small, small);
  });
  EXPECT_GT(src.asked.load(), static_cast<i64>(a.batch.size()));
  EXPECT_EQ(src_small.asked.load(), static_cast<i64>(a.batch.size()));
  expect_same(got, "", want, "", "silent batch");
  EXPECT_NE(out.find("hash matrix increased"), std::string::npos);  // the small one's lines
  expect_same(small, "", want, "", "small batch");
}

}  // namespace
