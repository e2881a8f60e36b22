/*
 * Runs the matrix library through its storage types (full dense, packed upper triangle, hash
 * table, row-indexed `ija`, linked rows) and checks each result against worked numbers, plain
 * sums, or another storage type given the same elements. Most data starts as a dense matrix or as
 * single additions, passes through the conversions, and is compared at the end. The hash table is
 * also held against a plainly written twin that must match it slot for slot. Settings live in a
 * shared `state()`, which the fixtures reset around each test, so a test must set its options
 * before the calls that read them. Solving a hash matrix closes it to further additions and reads,
 * so tests that solve repeatedly rebuild it.
 */
#include "sparse/sparsem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/memory.h"
#include "frame_state.h"
#include "sparse/sparseop_products.h"

using namespace sparsem;
using testsupport::capture_stdout;
using testsupport::run_capture;

namespace {

// The text of a stop, without the free-format blank and the line end.
std::string stop_text(const std::function<void()>& f) {
  // A call that returns normally gives the marker text below, which equals no expected message, so
  // a missing stop shows up as an ordinary text mismatch.
  auto r = run_capture(f);
  if (!r.stopped) return "<no stop>";
  std::string m = r.message;
  while (!m.empty() && (m.back() == '\n')) m.pop_back();
  // Only one leading blank goes, while all line ends at the back are dropped. The memory tests
  // compare `r.message` directly instead, because their text keeps its blanks and its inner line
  // end.
  if (!m.empty() && m.front() == ' ') m.erase(0, 1);
  return m;
}

// Tests change shared settings such as `hash_type`, `batch_min` and the solver defaults. Resetting
// both before and after keeps a test from inheriting them, even when the one before it failed
// halfway.
class Sparsem : public ::testing::Test {
 protected:
  void SetUp() override { state().reset(); }
  void TearDown() override { state().reset(); }
};

// A random symmetric n x n matrix with about `density` of its upper
// off-diagonal elements nonzero, some zero diagonal elements included.
densem random_symmetric(i64 n, double density, unsigned seed) {
  // The fixed seed makes the matrix repeatable. The conditions below draw from the generator only
  // when reached, so reordering them would change the matrix that a seed gives.
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  densem d;
  zero_densem(d, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i; j <= n; ++j) {
      if (j > i && p(g) > density) continue;
      // About one diagonal element in ten stays zero, so the conversions meet rows whose diagonal
      // is absent from the hash table and must be supplied by the `ija` form.
      if (j == i && p(g) < 0.1) continue;
      // Values are whole numbers over 64, such as 500 / 64 = 7.8125, which a double holds exactly.
      // Round trips can therefore be compared with equality.
      double v = std::round(u(g) * 1000.0) / 64.0;
      d.x(i, j) = v;
      d.x(j, i) = v;
    }
  return d;
}

// ---------------------------------------------------------------- dense and packed

TEST_F(Sparsem, PackedPositions) {
  dense_symm s;
  zero_dense_symm(s, 4);
  // Each entry is row, column and expected packed position. With n = 4, row 1 takes positions 1 to
  // 4 and row 2 starts at 5 with its diagonal, so (2, 4) lies at 7 and the last diagonal at 10.
  const i64 ij[6][3] = {{1, 1, 1}, {1, 4, 4}, {2, 2, 5}, {2, 4, 7}, {3, 3, 8}, {4, 4, 10}};
  for (auto& c : ij) {
    set_dense_symm(double(c[2]), c[0], c[1], s);
    EXPECT_EQ(s.x(c[2]), double(c[2]));
    EXPECT_EQ(get_dense_symm(c[0], c[1], s), double(c[2]));
  }
  // The position function takes the two indexes in either order, while the get, set and add calls
  // stop when the row is larger than the column.
  EXPECT_EQ(pos_symm_sp(4, 2, 4), 7);
  EXPECT_EQ(pos_symm_sp(2, 4, 4), 7);
  add_dense_symm(1.5, 2, 4, s);
  EXPECT_EQ(s.x(7), 8.5);
  // Positions beyond the 4-byte range of a dimension of 65536.
  EXPECT_EQ(pos_symm_sp(65536, 65536, 65536), i64{65536} * 65537 / 2);
}

TEST_F(Sparsem, PackedRefusesLowerTriangle) {
  dense_symm s;
  zero_dense_symm(s, 3);
  // Written straight into storage, so that the last check of this test can tell whether one of the
  // refused calls touched the mirrored element: an addition would have left 10 and a set 1.
  s.x(pos_symm_sp(2, 3, 3)) = 9.0;
  const std::string msg = "Warning !!! this is an upper-triangular matrix";
  EXPECT_EQ(stop_text([&] { get_dense_symm(3, 2, s); }), msg);
  EXPECT_EQ(stop_text([&] { add_dense_symm(1.0, 3, 2, s); }), msg);
  EXPECT_EQ(stop_text([&] { set_dense_symm(1.0, 3, 2, s); }), msg);
  EXPECT_EQ(get_dense_symm(2, 3, s), 9.0);
}

TEST_F(Sparsem, ZeroDensemReusesOrReplaces) {
  densem d;
  zero_densem(d, 3);
  d.x(2, 3) = 5.0;
  // Zeroing with an unchanged dimension must keep the same storage, so the address is compared as
  // well as the contents. Only the change to 5 below has to give a new size.
  const double* before = d.x.data();
  zero_densem(d, 3);
  EXPECT_EQ(d.x.data(), before);
  EXPECT_EQ(d.x(2, 3), 0.0);
  zero_densem(d, 5);
  EXPECT_EQ(d.n, 5);
  EXPECT_EQ(d.x.rows(), 5);
  for (double v : d.x.std()) EXPECT_EQ(v, 0.0);
  // Position (5, 1) is below the diagonal. Dense storage accepts it, unlike the packed form, and
  // the two additions sum to 3.
  add_densem(2.0, 5, 1, d);
  add_densem(1.0, 5, 1, d);
  EXPECT_EQ(get_densem(5, 1, d), 3.0);
  deall_densem(d);
  EXPECT_EQ(d.n, 0);
  EXPECT_TRUE(d.x.empty());
}

TEST_F(Sparsem, BlockAndCopyDense) {
  densem x;
  zero_densem(x, 6);
  // Each value spells out its own position, for example 45 at (4, 5), so a wrong row or column in
  // a block shows directly in the number.
  for (i64 i = 1; i <= 6; ++i)
    for (i64 j = 1; j <= 6; ++j) x.x(i, j) = 10.0 * double(i) + double(j);
  densem y;
  // Rows 2, 4, 6 and columns 1, 3, 5 are taken, so y(2, 3) comes from x(4, 5) = 45 and y(3, 2)
  // from x(6, 3) = 63.
  block_densem(y, x, 2, 6, 1, 5, 2);
  ASSERT_EQ(y.n, 3);
  EXPECT_EQ(y.x(1, 1), 21.0);
  EXPECT_EQ(y.x(2, 3), 45.0);
  EXPECT_EQ(y.x(3, 2), 63.0);
  // Five rows against four columns cannot form a square block, and the call must stop rather than
  // cut the longer range.
  EXPECT_EQ(stop_text([&] { block_densem(y, x, 1, 5, 1, 4); }), "BLOCK_DENSEM: matrix not square");
  densem c;
  copy_dense(c, x);
  EXPECT_EQ(c.n, 6);
  EXPECT_EQ(c.x, x.x);
  dense_symm s, t;
  convert_densem_half(s, x);
  copy_symm(t, s);
  EXPECT_EQ(t.x, s.x);
  EXPECT_EQ(get_dense_symm(2, 5, t), 25.0);
}

// ---------------------------------------------------------------- hash matrix

TEST_F(Sparsem, SizePowerOfTwo) {
  // Each pair is the size asked for and the power of two expected, rounding up and leaving exact
  // powers alone. The last pair gives 2^31, which does not fit a signed 4-byte integer.
  const i64 cases[][2] = {{1, 1}, {2, 2}, {3, 4}, {4097, 8192}, {5000, 8192}, {4096, 4096},
                          {(i64{1} << 30) + 1, i64{1} << 31}};
  for (auto& c : cases) EXPECT_EQ(sizepower2(c[0]), c[1]) << c[0];
}

TEST_F(Sparsem, ZeroHashSizes) {
  sparse_hashm m;
  init_sparse_hashm(m);
  zero_sparse_hashm(m, 10);
  EXPECT_EQ(m.nel(), 8192);
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.storage, 'u');
  EXPECT_TRUE(state().hash_size_power2);
  EXPECT_EQ(state().hash_incr, 2.0f);
  EXPECT_EQ(state().maxfill, 0.8f);
  // A requested size is rounded up to a power of two, so 100 becomes 128 and, further down, 1000
  // becomes 1024.
  zero_sparse_hashm(m, 10, 100);
  EXPECT_EQ(m.nel(), 128);
  add_sparse_hashm(1.0, 1, 2, m);
  zero_sparse_hashm(m, 10);  // no size: keeps its 128 slots, cleared
  EXPECT_EQ(m.nel(), 128);
  EXPECT_EQ(m.filled(), 0);
  EXPECT_EQ(get_sparse_hashm(1, 2, m), 0.0);
  // Giving a size to a matrix that already has a table replaces its slots, here going from 128 to
  // 1024, and the storage kind changes in the same call.
  zero_sparse_hashm(m, 10, 1000, "full");
  EXPECT_EQ(m.nel(), 1024);
  EXPECT_EQ(m.storage, 'f');
  deall_sparse_hashm(m);
  EXPECT_EQ(m.nel(), 0);
  EXPECT_EQ(m.status, 0);
}

TEST_F(Sparsem, HashAddSetGetUpperAndFull) {
  // The same calls run on both storage kinds. They part at the addition to (5, 3): upper storage
  // drops it without a stop and reads 0 there, while full storage gives it a slot of its own,
  // which is why the counts differ by one from then on.
  for (char kind : {'u', 'f'}) {
    sparse_hashm m;
    zero_sparse_hashm(m, 10, 0, kind == 'f' ? "f" : "u");
    add_sparse_hashm(1.0, 3, 5, m);
    add_sparse_hashm(1.0, 3, 5, m);
    add_sparse_hashm(2.5, 3, 5, m);
    EXPECT_EQ(get_sparse_hashm(3, 5, m), 4.5);
    add_sparse_hashm(7.0, 5, 3, m);
    EXPECT_EQ(get_sparse_hashm(5, 3, m), kind == 'f' ? 7.0 : 0.0);
    EXPECT_EQ(m.filled(), kind == 'f' ? 2 : 1);
    // Setting replaces the accumulated 4.5 instead of adding to it, and reuses the slot that the
    // element already has.
    set_sparse_hashm(-1.0, 3, 5, m);
    EXPECT_EQ(get_sparse_hashm(3, 5, m), -1.0);
    add_sparse_hashm(0.0, 9, 9, m);  // a zero element still takes a slot
    EXPECT_EQ(m.filled(), kind == 'f' ? 3 : 2);
    EXPECT_EQ(get_sparse_hashm(4, 4, m), 0.0);
    EXPECT_EQ(m.filled(), kind == 'f' ? 3 : 2);  // search writes nothing
  }
}

TEST_F(Sparsem, HashGrowthLineAndValuesSurvive) {
  sparse_hashm m;
  zero_sparse_hashm(m, 100000);
  // 6554 distinct elements: the last one takes the table past 80 %.
  auto value = [](i64 k) { return 0.25 * double(k) + 1.0; };
  // Nothing is read in between: the line comes with the call that grows the
  // table even while earlier additions wait.
  std::string out = capture_stdout([&] {
    // 80 % of 8192 slots is 6553.6, so 6553 elements still fit, at 0.79993 filled, and the next
    // distinct element must cause the growth.
    for (i64 k = 1; k <= 6553; ++k) add_sparse_hashm(value(k), k, k + 7, m);
  });
  EXPECT_EQ(out, "");
  out = capture_stdout([&] { add_sparse_hashm(value(6554), 6554, 6554 + 7, m); });
  // The ratio printed is 6554 / 8192 = 0.80005 shown with four decimals. It is measured with the
  // new element already counted, against the old size.
  EXPECT_EQ(out, "hash matrix increased from            8192 to           16384 % filled:     0.8000\n");
  EXPECT_EQ(m.nel(), 16384);
  EXPECT_EQ(m.filled(), 6554);
  EXPECT_EQ(m.status, 1);
  for (i64 k = 1; k <= 6554; ++k) ASSERT_EQ(get_sparse_hashm(k, k + 7, m), value(k)) << k;
  // The next growth comes at the 13108th element.
  out = capture_stdout([&] {
    // In the doubled table 80 % is 13107.2 slots, so additions up to element 13107 must stay
    // silent and the following one grows it again.
    for (i64 k = 6555; k <= 13107; ++k) add_sparse_hashm(value(k), k, k + 7, m);
  });
  EXPECT_EQ(out, "");
  out = capture_stdout([&] { add_sparse_hashm(1.0, 1, 1, m); });
  EXPECT_EQ(out, "hash matrix increased from           16384 to           32768 % filled:     0.8000\n");
  // The element that caused the growth must itself arrive in the new table, with its value added
  // exactly once.
  EXPECT_EQ(get_sparse_hashm(1, 1, m), 1.0);
  EXPECT_EQ(get_sparse_hashm(13107, 13114, m), value(13107));
}

// With its growth report off, a matrix grows the same way without a line,
// and a copy or a move keeps the setting.
TEST_F(Sparsem, HashGrowthReportOffGrowsSilently) {
  sparse_hashm m;
  // Turned off before the table is set up, and `zero_sparse_hashm` must leave it off, since the
  // setting belongs to the matrix object and not to its slots.
  m.report_growth = false;
  zero_sparse_hashm(m, 100000);
  auto value = [](i64 k) { return 0.5 * double(k) - 3.0; };
  std::string out = capture_stdout([&] {
    for (i64 k = 1; k <= 13108; ++k) add_sparse_hashm(value(k), k, k + 3, m);
  });
  EXPECT_EQ(out, "");
  // Two growths, 8192 -> 16384 at the 6554th and -> 32768 at the 13108th.
  EXPECT_EQ(m.nel(), 32768);
  EXPECT_EQ(m.filled(), 13108);
  for (i64 k = 1; k <= 13108; ++k) ASSERT_EQ(get_sparse_hashm(k, k + 3, m), value(k)) << k;
  sparse_hashm copy = m;
  EXPECT_FALSE(copy.report_growth);
  sparse_hashm moved = std::move(copy);
  EXPECT_FALSE(moved.report_growth);
  // The setting is the owner's: emptying the table keeps it.
  zero_sparse_hashm(moved, 100000, 16);
  EXPECT_FALSE(moved.report_growth);
  out = capture_stdout([&] {
    for (i64 k = 1; k <= 20; ++k) add_sparse_hashm(1.0, k, k, moved);
  });
  EXPECT_EQ(out, "");
  // With 16 slots the limit is 12.8, so the 13th element doubles the table. In 32 slots the limit
  // is 25.6, so 20 elements cause no second growth.
  EXPECT_EQ(moved.nel(), 32);
}

// The memory check of a hash matrix, which its owner turns on: against a
// meminfo file made here that leaves 200 KiB, a table set up or grown past
// that stops the run with the bytes of the new table and of the memory,
// then the owner's advice; a table that fits, the same growth without the
// check, and any growth when the memory is unknown go through.
class SparsemMemory : public Sparsem {
 protected:
  void SetUp() override {
    Sparsem::SetUp();
    testsupport::reset_frame();
    memory::state().meminfo = dir_.path() + "/meminfo";
    // Names a file that the test does not create, so that no memory limit of the group the test
    // process runs in can enter the figure. The expected messages rely on exactly 204800 bytes
    // being reported.
    machine::state().proc_cgroup = dir_.path() + "/no_group_file";
    // Written by its bare name while `meminfo` above holds the full path. The two meet only when
    // the temporary folder is also the current directory, which the removal by bare name in a
    // later test needs too.
    testsupport::write_file("meminfo", "MemTotal: 8000000 kB\nMemAvailable:     200 kB\n");  // 204800 bytes
  }
  void TearDown() override {
    testsupport::reset_frame();
    Sparsem::TearDown();
  }
  // As a member it exists before `SetUp` runs and is destroyed after `TearDown`, so the paths set
  // in the shared state are valid for the whole test.
  testsupport::TempDir dir_;
};

// The leading blank and the line end belong to the advice: the stop message must carry the owner's
// text unchanged after its own line.
const char* const memory_advice = " Use a smaller table\n";

// The message of a new table of `slots` slots against 200 KiB.
std::string no_room_message(i64 slots, const std::string& bytes_text) {
  // A slot takes 16 bytes, so 16384 slots need 262144 bytes, or 256.0 KiB. The caller passes the
  // readable size as text, so the library's rounding is checked against a fixed string instead of
  // a second calculation.
  return " hash matrix: a table of " + std::to_string(slots) + " slots needs " + std::to_string(16 * slots) +
         " bytes (" + bytes_text + "), more than the 204800 bytes (200.0 KiB) of memory available\n" + memory_advice;
}

TEST_F(SparsemMemory, GrowthPastTheMemoryStops) {
  // 8192 slots of 16 bytes (128 KiB) fit; the 6554th element would double
  // them to 16384 (256 KiB), on each path of the additions.
  auto value = [](i64 k) { return 0.5 * double(k) + 2.0; };
  for (const int path : {0, 1, 4}) {  // one by one; a batch on 1 and on 4 threads
    SCOPED_TRACE(path == 0 ? "one by one" : "batch on " + std::to_string(path) + " thread(s)");
    // The batch settings made by an earlier pass stay in the shared state, so every path starts
    // from a reset.
    state().reset();
    sparse_hashm m;
    m.memory_check = true;
    m.memory_advice = memory_advice;
    zero_sparse_hashm(m, 100000);
    ASSERT_EQ(m.nel(), 8192);
    // Fills the table to the last element that fits under 80 %, so the first addition inside the
    // capture below is the one that asks for 16384 slots.
    for (i64 k = 1; k <= 6553; ++k) add_sparse_hashm(value(k), k, k + 3, m);
    ASSERT_EQ(m.nel(), 8192);
    auto r = run_capture([&] {
      if (path == 0) {
        for (i64 k = 6554; k <= 7000; ++k) add_sparse_hashm(value(k), k, k + 3, m);
        // Puts in whatever still waits while the capture is active, so that a stop caused by a
        // waiting addition could not fall outside it.
        m.settle();
      } else {
        // Without a minimum of zero, a batch of 447 additions might be made one by one, and the
        // batch path would go untested.
        state().batch_min = 0;
        state().batch_threads = path;
        // The 447 additions are elements 6554 to 7000, the same ones that the one-by-one path
        // makes. The callback gets a half-open range counted from 0, so its k = 0 stands for
        // element 6554 in column 6557.
        add_sparse_hashm_batch(
            447,
            [&](i64 k0, i64 k1, hashm_addition* out) {
              for (i64 k = k0; k < k1; ++k)
                out[k - k0] = {value(6554 + k), std::int32_t(6554 + k), std::int32_t(6557 + k)};
            },
            m);
      }
    });
    ASSERT_TRUE(r.stopped);
    EXPECT_EQ(r.message, no_room_message(16384, "256.0 KiB"));
    EXPECT_EQ(r.output, "");  // no growth line: the table did not grow
    // The check has to come before anything is replaced: after the stop the old table still has
    // its 8192 slots, and an element stored earlier can still be read.
    EXPECT_EQ(m.nel(), 8192);
    EXPECT_EQ(get_sparse_hashm(6553, 6556, m), value(6553));
  }
}

TEST_F(SparsemMemory, SetupPastTheMemoryStopsAndEmptyingDoesNot) {
  sparse_hashm m;
  m.memory_check = true;
  m.memory_advice = memory_advice;
  // A table of 16384 slots needs 256 KiB against the 200 KiB in the file, so the stop comes during
  // setup, before the matrix holds anything.
  auto r = run_capture([&] { zero_sparse_hashm(m, 100000, 16384); });
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.message, no_room_message(16384, "256.0 KiB"));
  EXPECT_EQ(m.status, 0);  // left not set up
  EXPECT_EQ(m.nel(), 0);
  // The same object can be set up again after the stop, now with a table of 128 KiB that fits.
  zero_sparse_hashm(m, 100000, 8192);
  add_sparse_hashm(1.5, 1, 2, m);
  // Less memory than the table already holds: emptying it makes no new one.
  testsupport::write_file("meminfo", "MemAvailable:     100 kB\n");
  // The file now offers 102400 bytes and the table holds 131072. Asking for the same 8192 slots
  // only clears them, so the check must not run against this figure.
  zero_sparse_hashm(m, 100000, 8192);
  EXPECT_EQ(m.nel(), 8192);
  EXPECT_EQ(m.filled(), 0);
  // Copies and moves carry the check, and setting up keeps it.
  sparse_hashm copy = m;
  EXPECT_TRUE(copy.memory_check);
  EXPECT_EQ(copy.memory_advice, memory_advice);
  sparse_hashm moved = std::move(copy);
  EXPECT_TRUE(moved.memory_check);
  EXPECT_EQ(moved.memory_advice, memory_advice);
  // Initializing must not clear the check or the advice, or the setup below would pass instead of
  // stopping.
  init_sparse_hashm(moved);
  // Back to 200 kB, since the expected message quotes 204800 bytes as the memory available.
  testsupport::write_file("meminfo", "MemAvailable:     200 kB\n");
  r = run_capture([&] { zero_sparse_hashm(moved, 100000, 16384); });
  EXPECT_EQ(r.message, no_room_message(16384, "256.0 KiB"));
}

TEST_F(SparsemMemory, WithoutTheCheckOrTheFiguresTablesGrow) {
  for (const bool unknown : {false, true}) {
    SCOPED_TRACE(unknown ? "memory unknown, check on" : "check off");
    // The file is removed only in the second pass, after the first has run with the check off. An
    // unreadable figure has to count as unknown, not as zero bytes.
    if (unknown) std::filesystem::remove("meminfo");
    sparse_hashm m;
    m.memory_check = unknown;
    m.memory_advice = memory_advice;
    std::string out = capture_stdout([&] {
      zero_sparse_hashm(m, 100000, 16384);
      // 80 % of 16384 is 13107.2, so the last of these additions doubles the table to 32768 slots,
      // or 512 KiB. That is far past the 200 KiB, so it passes only because no check applies.
      for (i64 k = 1; k <= 13108; ++k) add_sparse_hashm(1.0, k, k, m);
    });
    EXPECT_EQ(out, "hash matrix increased from           16384 to           32768 % filled:     0.8000\n");
    EXPECT_EQ(m.nel(), 32768);
    EXPECT_EQ(m.filled(), 13108);
  }
}

// The hash matrix written out plainly on a table of doubles (3 per slot)
// through the generic probe: insert, grow by re-adding the old slots in
// order, add the value. The library's table must match it slot for slot.
struct PlainHash {
  // `filled` is never counted up here: the probe gets it as an argument and is what changes it
  // when it takes a new slot.
  i64 nel = 8192, filled = 0;
  // Three doubles per slot: row, column, value. Row 0 marks an empty slot, which works because
  // real rows start at 1.
  std::vector<double> t = std::vector<double>(3 * 8192, 0.0);
  void add(double v, i64 i, i64 j) {
    for (;;) {
      double key[2] = {double(i), double(j)};
      // The probe inserts an absent key right away, so the fill test below already counts it. On
      // growth the key is in the old table with value 0 and moves along with the others, and its
      // value is added only afterwards.
      i64 s = hash::hashvr(key, 2, t.data(), nel, 3, 1, filled);
      // Two reasons to grow: the probe found no place, or more than 80 % is used. The ratio is
      // taken in single precision, like the library's `maxfill` of 0.8f, because the growth must
      // fall on the same element in both tables.
      if (s == -1 || float(filled) / float(nel) > 0.8f) {
        PlainHash g;
        g.nel = 2 * nel;
        g.t.assign(static_cast<std::size_t>(3 * g.nel), 0.0);
        // Old slots are added again in slot order. When keys collide, the earlier one gets the
        // better place, so another order would give a valid table with different slots and the
        // comparison with the library would fail.
        for (i64 k = 0; k < nel; ++k)
          if (t[3 * k] != 0) g.add(t[3 * k + 2], i64(t[3 * k]), i64(t[3 * k + 1]));
        *this = std::move(g);
        // The slot number found before the growth is meaningless in the doubled table, so the key
        // is looked up again. This also inserts it when the old table had no place for it.
        s = hash::hashvr(key, 2, t.data(), nel, 3, 1, filled);
      }
      if (s < 1) continue;
      t[3 * (s - 1) + 2] += v;
      return;
    }
  }
  // Insertion without growth, then the value replaced.
  void set(double v, i64 i, i64 j) {
    // There is no growth test here, so a new key could take the table past 80 % unnoticed. The
    // test using this passes the position of the latest addition, whose slot already exists.
    double key[2] = {double(i), double(j)};
    i64 s = hash::hashvr(key, 2, t.data(), nel, 3, 1, filled);
    t[3 * (s - 1) + 2] = v;
  }
  // The table matches m slot for slot.
  void expect_same_slots(const sparse_hashm& m) const {
    ASSERT_EQ(m.nel(), nel);
    ASSERT_EQ(m.filled(), filled);
    for (i64 k = 1; k <= nel; ++k) {
      // Slots of the matrix count from 1 and the plain array from 0, so slot k starts at 3 * (k -
      // 1). Empty slots are compared as well, which catches elements that are stored but
      // misplaced.
      ASSERT_EQ(double(m.slot(k).row), t[3 * (k - 1)]) << k;
      ASSERT_EQ(double(m.slot(k).col), t[3 * (k - 1) + 1]) << k;
      ASSERT_EQ(m.slot(k).value, t[3 * (k - 1) + 2]) << k;
    }
  }
};

TEST_F(Sparsem, GrowthKeepsThePlainSlotOrder) {
  std::mt19937 g(99);
  std::uniform_int_distribution<int> u(1, 5000);
  sparse_hashm m;
  zero_sparse_hashm(m, 5000);
  PlainHash ref;
  capture_stdout([&] {
    for (int k = 0; k < 60000; ++k) {
      i64 i = u(g), j = u(g);
      if (j < i) std::swap(i, j);
      // One addition in seven has the value 0, so elements without a value must take and keep
      // their slots through the growths too.
      add_sparse_hashm(0.5 * double(k % 7), i, j, m);
      ref.add(0.5 * double(k % 7), i, j);
    }
  });
  // Reaching 65536 slots from 8192 takes three doublings, so the slot order has been tested
  // through repeated refills and not just one.
  ASSERT_GE(m.nel(), 65536);
  ref.expect_same_slots(m);
}

// Additions wait in a short queue: a growth must still come, with its
// line, in the very call that takes the table past 80 %, also when most
// waiting additions repeat elements already stored. A numbered line after
// each call shows where each growth line falls.
TEST_F(Sparsem, GrowthComesWithTheCallThatCausesIt) {
  std::mt19937 g(5);
  std::uniform_int_distribution<int> u(1, 3000), coin(0, 2);
  sparse_hashm m;
  zero_sparse_hashm(m, 3000);
  PlainHash ref;
  std::vector<int> ref_growths, growths;
  // The calls are drawn first and stored, so that the library and the plain table receive exactly
  // the same sequence in two separate passes.
  std::vector<std::pair<i64, i64>> calls;
  for (int k = 0; k < 200000; ++k) {
    // Two calls in three a new element, the others repeats.
    i64 i = u(g), j = u(g);
    if (coin(g) == 0 && !calls.empty()) std::tie(i, j) = calls[std::size_t(g()) % calls.size()];
    if (j < i) std::swap(i, j);
    calls.emplace_back(i, j);
  }
  std::string out = capture_stdout([&] {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      add_sparse_hashm(1.0, calls[k].first, calls[k].second, m);
      runtime::out_line("call " + std::to_string(k));
    }
  });
  for (std::size_t k = 0; k < calls.size(); ++k) {
    // A growth of the plain table is seen as a change of its size across one addition, and the
    // index of that call is what the printed output must reproduce.
    const i64 before = ref.nel;
    ref.add(1.0, calls[k].first, calls[k].second);
    if (ref.nel != before) ref_growths.push_back(int(k));
  }
  std::size_t pos = 0;
  for (int k = 0;; ++k) {
    // The line end is part of the search text, so that looking for call 1 does not stop at call
    // 10. From `pos` up to this match lies whatever was printed during call k.
    std::size_t end = out.find("call " + std::to_string(k) + "\n", pos);
    if (end == std::string::npos) break;
    // The 20 characters compared are the start of a growth line. It is printed during the call, so
    // it stands before that call's own numbered line and belongs to the same k.
    if (out.compare(pos, 20, "hash matrix increase") == 0) growths.push_back(k);
    pos = out.find('\n', end) + 1;
  }
  // Guards the comparison below, which would also hold if both lists were empty.
  ASSERT_GE(ref_growths.size(), 4u);
  EXPECT_EQ(growths, ref_growths);
  ref.expect_same_slots(m);
}

// Every read of a matrix sees all the additions made before it, whatever
// reads, copies and moves come between them, and reading does not move any
// element from the slot the additions alone would give it.
TEST_F(Sparsem, ReadsSeeEveryWaitingAddition) {
  // An upper triangle of 150 rows has 150 * 151 / 2 = 11325 positions. That is more than the 6553
  // that fit in 8192 slots and fewer than the 13107 that fit in 16384, so the test passes through
  // exactly one growth.
  const i64 n = 150;
  std::mt19937 g(77);
  // Runs of 0 to 45 additions make the reads meet differing numbers of waiting additions,
  // including none since the last read.
  std::uniform_int_distribution<int> u(1, int(n)), gap(0, 45);
  sparse_hashm m;
  zero_sparse_hashm(m, n);
  // Two references with separate jobs: `plain` tells in which slot each element must lie, `ref`
  // tells its value by position whatever the table looks like.
  PlainHash plain;
  std::map<std::pair<i64, i64>, double> ref;
  auto dense_ref = [&] {
    densem d;
    zero_densem(d, n);
    for (auto& [ij, v] : ref) d.x(ij.first, ij.second) = d.x(ij.second, ij.first) = v;
    return d;
  };
  std::pair<i64, i64> last{1, 1};
  using Reader = std::function<void()>;
  // The readers take turns, one after each run of additions. They share `m`, `last` and the
  // references, so anything a reader damages shows in the ones that follow.
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"get", [&] {
         EXPECT_EQ(get_sparse_hashm(last.first, last.second, m), ref[last]);
       }},
      {"find_slot", [&] {
         i64 s = find_slot(last.first, last.second, m);
         // Slot numbers start at 1 and 0 means not found, so the slot must be checked before it is
         // read.
         ASSERT_GT(s, 0);
         EXPECT_EQ(m.slot(s).value, ref[last]);
       }},
      {"filled", [&] { EXPECT_EQ(m.filled(), i64(ref.size())); }},
      {"dense", [&] {
         densem d;
         convert_hash_densem(d, m);
         EXPECT_EQ(d.x, dense_ref().x);
       }},
      {"copy", [&] {
         const sparse_hashm c(m);
         EXPECT_EQ(c.filled(), i64(ref.size()));
         for (auto& [ij, v] : ref) ASSERT_EQ(get_sparse_hashm(ij.first, ij.second, c), v);
       }},
      {"copy_hashm", [&] {
         sparse_hashm c;
         zero_sparse_hashm(c, 3);
         add_sparse_hashm(5.0, 1, 2, c);  // waiting in c, overwritten
         copy_hashm(c, m);
         EXPECT_EQ(c.filled(), i64(ref.size()));
       }},
      {"moves", [&] {
         // The matrix is moved away and back, so the additions still waiting must travel with it,
         // and the emptied object must accept being assigned to.
         sparse_hashm t(std::move(m));
         m = std::move(t);
       }},
      {"quadratic form", [&] {
         Vec<double> x(n);
         for (i64 k = 1; k <= n; ++k) x(k) = double(k % 5) - 2.0;
         double q = 0;
         // The map holds the upper triangle only, so an off-diagonal element counts twice, for
         // itself and for its mirror image.
         for (auto& [ij, v] : ref) q += x(ij.first) * v * x(ij.second) * (ij.first == ij.second ? 1 : 2);
         EXPECT_NEAR(quadr_hashm(x, m, x), q, 1e-9 * (1 + std::fabs(q)));
       }},
      {"set", [&] {
         // The set must take effect after the waiting additions to this position, or they would
         // land on top of -3.0. Both references are changed too, so that later additions build on
         // the same value.
         set_sparse_hashm(-3.0, last.first, last.second, m);
         plain.set(-3.0, last.first, last.second);
         ref[last] = -3.0;
       }},
  };
  int reads = 0;
  // The loop has no step of its own: k moves only with the additions inside. A run of length 0
  // still makes a read and the loop goes on, and the last run may pass 30000.
  for (int k = 0; k < 30000;) {
    // A run of additions (growth lines kept off the test output), then a read.
    const int run = gap(g);
    capture_stdout([&] {
      for (int r = 0; r < run; ++r, ++k) {
        i64 i = u(g), j = u(g);
        if (j < i) std::swap(i, j);
        // The values are whole numbers from -4 to 4, so their sums are exact and can be compared
        // with equality however the additions were grouped.
        const double v = double(k % 9) - 4.0;
        add_sparse_hashm(v, i, j, m);
        plain.add(v, i, j);
        ref[{i, j}] += v;
        last = {i, j};
      }
    });
    const auto& [name, read] = readers[std::size_t(reads++) % readers.size()];
    SCOPED_TRACE(name);
    read();
  }
  EXPECT_GT(reads, 3 * int(readers.size()));
  // Confirms that the growth really happened during the test, so the slot comparison below covers
  // a refill with reads mixed in.
  ASSERT_GT(plain.nel, 8192);
  plain.expect_same_slots(m);
}

TEST_F(Sparsem, OlderHashGrowsByHalf) {
  // Any hash_type but 2: the additive hash, 5000 slots, growth by 1.5 past
  // 90 % filled.
  state().hash_type = 1;
  sparse_hashm m;
  zero_sparse_hashm(m, 10000);
  EXPECT_EQ(m.nel(), 5000);
  // 90 % of 5000 is 4500, so element 4501 is the first past the limit. It gives the printed 4501 /
  // 5000 = 0.9002 and a new size of 5000 * 1.5 = 7500.
  std::string out = capture_stdout([&] {
    for (i64 k = 1; k <= 4501; ++k) add_sparse_hashm(double(k), k, k, m);
  });
  EXPECT_EQ(out, "hash matrix increased from            5000 to            7500 % filled:     0.9002\n");
  EXPECT_EQ(m.nel(), 7500);
  for (i64 k = 1; k <= 4501; ++k) ASSERT_EQ(get_sparse_hashm(k, k, m), double(k));
  // (1, 1) sits where the additive hash puts it: 6852 mod 7500 + 1.
  EXPECT_EQ(find_slot(1, 1, m), 6853);
}

TEST_F(Sparsem, ConvertHashIjaWorkedExample) {
  sparse_hashm h;
  zero_sparse_hashm(h, 3);
  add_sparse_hashm(4.0, 1, 1, h);
  add_sparse_hashm(2.0, 1, 3, h);
  add_sparse_hashm(5.0, 2, 2, h);
  sparse_ija u;
  convert_hash_ija(u, h);
  EXPECT_EQ(u.n, 3);
  EXPECT_EQ(u.nel, 4);
  // Row i occupies the positions from ia(i) up to ia(i + 1) - 1, so row 1 has two elements at
  // positions 1 and 2. The last entry is nel + 1. Row 3 was never added to, yet it gets a stored
  // zero as its diagonal.
  EXPECT_EQ(u.ia, (Vec<i64>{1, 3, 4, 5}));
  EXPECT_EQ(u.ja, (Vec<int>{1, 3, 2, 3}));
  EXPECT_EQ(u.a, (Vec<double>{4, 2, 5, 0}));
  sparse_ija f;
  // The general form also stores the lower triangle: (1, 3) = 2 appears again as (3, 1) in row 3,
  // after the diagonal. That makes the row one longer and moves the last entry of `ia` from 5 to
  // 6.
  convert_hash_ija_general(f, h, 1);
  EXPECT_EQ(f.ia, (Vec<i64>{1, 3, 4, 6}));
  EXPECT_EQ(f.ja, (Vec<int>{1, 3, 2, 3, 1}));
  EXPECT_EQ(f.a, (Vec<double>{4, 2, 5, 0, 2}));
  EXPECT_EQ(get_sparse_ija(1, 3, u), 2.0);
  // Only the upper element is stored, and the lookup does not swap the indexes, so the mirrored
  // position reads as zero.
  EXPECT_EQ(get_sparse_ija(3, 1, u), 0.0);
}

TEST_F(Sparsem, ConvertHashIjaEmptyAndRefusals) {
  sparse_hashm h;
  zero_sparse_hashm(h, 0);
  sparse_ija u;
  convert_hash_ija(u, h);
  EXPECT_EQ(u.n, 0);
  EXPECT_EQ(u.nel, 0);
  // With no rows, `ia` still has its closing entry, so the rule that the last entry is nel + 1
  // holds for an empty matrix.
  EXPECT_EQ(u.ia, (Vec<i64>{1}));
  zero_sparse_hashm(h, 2);
  convert_hash_ija(u, h);
  // A matrix without any elements still gets one zero diagonal per row, hence row starts 1, 2, 3.
  EXPECT_EQ(u.ia, (Vec<i64>{1, 2, 3}));
  EXPECT_EQ(u.ja, (Vec<int>{1, 2}));
  EXPECT_EQ(u.a, (Vec<double>{0, 0}));
  zero_sparse_hashm(h, 2, 0, "f");
  EXPECT_EQ(stop_text([&] { convert_hash_ija(u, h); }),
            "CONVERT_HASH_IJA: not yet implemented for full-stored hash matrix");
  EXPECT_EQ(stop_text([&] { convert_hash_ija_general(u, h, 1); }),
            "CONVERT_HASH_IJA_GENERAL: not yet implemented for full-stored matrix");
}

TEST_F(Sparsem, RoundTripDenseHashIjaDense) {
  for (unsigned seed : {1u, 2u, 3u}) {
    densem d = random_symmetric(40, 0.15, seed);
    sparse_hashm h;
    convert_densem_hashm(h, d);
    sparse_ija u;
    convert_hash_ija(u, h);
    // Every row starts with its diagonal.
    for (i64 i = 1; i <= u.n; ++i) {
      EXPECT_EQ(u.ja(u.ia(i)), i);
      // Elements after the diagonal must lie right of it, but no order among them is required
      // here. Only a hash matrix that has been solved is later expected to give rising columns.
      for (i64 k = u.ia(i) + 1; k < u.ia(i + 1); ++k) EXPECT_GT(u.ja(k), i);
    }
    densem back;
    convert_ija_densem(back, u);
    // Equality is right here because conversions only move values. A zero diagonal, absent from
    // the hash table and stored explicitly in `ija`, reads as 0.0 in the dense form either way.
    EXPECT_EQ(back.x, d.x) << seed;
    densem via_hash;
    convert_hash_densem(via_hash, h);
    EXPECT_EQ(via_hash.x, d.x);
    sparse_ija direct;
    convert_densem_ija(direct, d);
    densem back2;
    convert_ija_densem(back2, direct);
    EXPECT_EQ(back2.x, d.x);
    sparse_hashm h2;
    convert_ija_hash(h2, direct);
    densem back3;
    convert_hash_densem(back3, h2);
    EXPECT_EQ(back3.x, d.x);
    dense_symm s;
    convert_densem_half(s, d);
    densem back4;
    convert_half_dense(back4, s);
    EXPECT_EQ(back4.x, d.x);
  }
}

TEST_F(Sparsem, UpperStorageIgnoresLowerTriangle) {
  densem d;
  zero_densem(d, 3);
  d.x(1, 2) = 1.0;
  d.x(2, 1) = 9.0;  // differs from the upper element: ignored
  d.x(3, 3) = 0.0;
  sparse_ija u;
  convert_densem_ija(u, d);
  EXPECT_EQ(u.ja, (Vec<int>{1, 2, 2, 3}));  // zero diagonals kept, (2,1) dropped
  EXPECT_EQ(u.a, (Vec<double>{0, 1, 0, 0}));
  sparse_hashm h;
  convert_densem_hashm(h, d);
  // The hash table drops the zero diagonals that the `ija` form keeps, and the lower element 9, so
  // only (1, 2) takes a slot.
  EXPECT_EQ(h.filled(), 1);
  EXPECT_EQ(get_sparse_hashm(1, 2, h), 1.0);
  dense_symm s;
  convert_densem_half(s, d);
  EXPECT_EQ(get_dense_symm(1, 2, s), 1.0);
  // Full storage keeps both.
  sparse_hashm f;
  zero_sparse_hashm(f, 3, 0, "f");
  add_sparse_hashm(1.0, 1, 2, f);
  add_sparse_hashm(9.0, 2, 1, f);
  densem df;
  convert_hash_densem(df, f);
  EXPECT_EQ(df.x(1, 2), 1.0);
  EXPECT_EQ(df.x(2, 1), 9.0);
}

TEST_F(Sparsem, LinkedRows) {
  sparse_ll m;
  init_ll(m);
  zero_ll(m, 3);
  ASSERT_EQ(m.rows.size(), 3u);
  m.rows[1].value = 2.0f;
  m.rows[1].col = 4;
  // Zeroing again with the same dimension clears the values but leaves the column numbers, so the
  // structure of the rows survives. Another dimension is refused.
  zero_ll(m, 3);
  EXPECT_EQ(m.rows[1].value, 0.0f);
  EXPECT_EQ(m.rows[1].col, 4);
  EXPECT_EQ(stop_text([&] { zero_ll(m, 4); }), "reset in sparse_ll not yet implemented");
}

// ---------------------------------------------------------------- products, traces, forms

// The same symmetric matrix in the three storage types.
struct Three {
  densem d;
  sparse_hashm h;
  sparse_ija u;
};
Three three(const densem& d) {
  Three t;
  t.d = d;
  convert_densem_hashm(t.h, d);
  // The `ija` form is made from the hash matrix and not from `d`, so a comparison of the three
  // also exercises both conversions.
  convert_hash_ija(t.u, t.h);
  return t;
}
Vec<double> random_vec(i64 n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Vec<double> v(n);
  for (double& x : v) x = u(g);
  return v;
}
void expect_near_vec(const Vec<double>& a, const Vec<double>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (i64 i = 1; i <= a.size(); ++i) EXPECT_NEAR(a(i), b(i), tol) << i;
}

TEST_F(Sparsem, SmallWorkedProducts) {
  sparse_hashm h;
  zero_sparse_hashm(h, 2);
  add_sparse_hashm(2.0, 1, 1, h);
  add_sparse_hashm(1.0, 1, 2, h);
  add_sparse_hashm(3.0, 2, 2, h);
  sparse_ija u;
  convert_hash_ija(u, h);
  const Vec<double> one{1.0, 1.0};
  // The matrix is [2 1; 1 3] with only its upper part stored, so row 2 gets its 1 from the
  // mirrored element: 2 + 1 = 3 and 1 + 3 = 4.
  EXPECT_EQ(sparseop::mult_hashm_vec(h, one), (Vec<double>{3, 4}));
  EXPECT_EQ(sparseop::mult_ija_vec(u, one), (Vec<double>{3, 4}));
  EXPECT_EQ(quadr_ija(one, u, one), 7.0);
  EXPECT_EQ(quadr_hashm(one, h, one), 7.0);
  // The trace of the matrix times itself is the sum of the squared elements, 4 + 9 + 2 * 1 = 15,
  // with the off-diagonal one counted for both triangles.
  EXPECT_EQ(trace_hashm(h, h), 15.0);
  EXPECT_EQ(trace_ija(u, u), 15.0);
  // Full storage holding only (1, 2) = 5.
  sparse_hashm f;
  zero_sparse_hashm(f, 2, 0, "f");
  add_sparse_hashm(5.0, 1, 2, f);
  const Vec<double> x{3.0, 7.0};
  // Full storage must not mirror anything. Matrix times vector gives 5 * 7 = 35 in row 1, and
  // vector times matrix gives 3 * 5 = 15 in column 2.
  EXPECT_EQ(sparseop::mult_hashm_vec(f, x), (Vec<double>{35, 0}));
  EXPECT_EQ(sparseop::mult_vec_hashm(x, f), (Vec<double>{0, 15}));
  // Scaling by 0 keeps every used slot.
  sparseop::mult_hashm_scal(h, 0.0);
  // Slots are not freed when their value becomes 0. Emptying one could break the probe chain of
  // other elements, so the count stays at 3.
  EXPECT_EQ(h.filled(), 3);
  EXPECT_EQ(get_sparse_hashm(1, 2, h), 0.0);
}

TEST_F(Sparsem, ProductsAgreeAcrossStorage) {
  densem d = random_symmetric(30, 0.2, 7);
  Three t = three(d);
  Vec<double> x = random_vec(30, 11), y = random_vec(30, 12);
  // Independent reference: plain sums over the full matrix.
  Vec<double> ref(30, 0.0);
  double qref = 0.0, tref = 0.0;
  for (i64 i = 1; i <= 30; ++i)
    for (i64 j = 1; j <= 30; ++j) {
      // All 900 positions are summed with no use of symmetry, so a product that counts a mirrored
      // element twice or misses it cannot agree.
      ref(i) += d.x(i, j) * x(j);
      qref += x(i) * d.x(i, j) * y(j);
      tref += d.x(i, j) * d.x(j, i);
    }
  const double tol = 1e-9;
  expect_near_vec(sparseop::mult_densem_vec(t.d, x), ref, tol);
  expect_near_vec(sparseop::mult_vec_densem(x, t.d), ref, tol);
  expect_near_vec(sparseop::mult_hashm_vec(t.h, x), ref, tol);
  expect_near_vec(sparseop::mult_vec_hashm(x, t.h), ref, tol);
  expect_near_vec(sparseop::mult_ija_vec(t.u, x), ref, tol);
  expect_near_vec(sparseop::mult_vec_ija(x, t.u), ref, tol);
  EXPECT_NEAR(quadr_densem(x, t.d, y), qref, tol);
  EXPECT_NEAR(quadr_hashm(x, t.h, y), qref, tol);
  EXPECT_NEAR(quadr_ija(x, t.u, y), qref, tol);
  EXPECT_NEAR(trace_densem(t.d, t.d), tref, tol);
  EXPECT_NEAR(trace_hashm(t.h, t.h), tref, tol);
  EXPECT_NEAR(trace_ija(t.u, t.u), tref, tol);
  // Trace of two different matrices: walk the sparser one.
  densem e = random_symmetric(30, 0.05, 8);
  Three t2 = three(e);
  double tr2 = 0.0;
  for (i64 i = 1; i <= 30; ++i)
    for (i64 j = 1; j <= 30; ++j) tr2 += d.x(i, j) * e.x(j, i);
  EXPECT_NEAR(trace_densem(t.d, t2.d), tr2, tol);
  // Both argument orders are tried, because the method may walk either matrix and the result must
  // not depend on which one it picks.
  EXPECT_NEAR(trace_hashm(t.h, t2.h), tr2, tol);
  EXPECT_NEAR(trace_hashm(t2.h, t.h), tr2, tol);
  EXPECT_NEAR(trace_ija(t.u, t2.u), tr2, tol);
  // Block traces of the diagonal block rows/columns 3, 5, ..., 11 of d
  // with a 5 x 5 matrix.
  densem a5 = random_symmetric(5, 0.6, 9);
  Three ta = three(a5);
  double bref = 0.0;
  for (i64 k = 1; k <= 5; ++k)
    for (i64 l = 1; l <= 5; ++l) bref += a5.x(k, l) * d.x(3 + 2 * (k - 1), 3 + 2 * (l - 1));
  // Row k of the small matrix pairs with row 3 + 2 * (k - 1) of the large one, so k = 1 meets 3
  // and k = 5 meets 11. The step of 2 must be applied to rows and columns alike.
  EXPECT_NEAR(traceblock_densem(ta.d, t.d, 3, 11, 3, 11, 2), bref, tol);
  EXPECT_NEAR(traceblock_hashm(ta.h, t.h, 3, 11, 3, 11, 2), bref, tol);
  EXPECT_NEAR(traceblock_ija(ta.u, t.u, 3, 11, 3, 11, 2), bref, tol);
  // Scalings.
  sparseop::mult_densem_scal(t.d, 2.0);
  sparseop::mult_hashm_scal(t.h, 2.0);
  sparseop::mult_ija_scal(t.u, 2.0);
  expect_near_vec(sparseop::mult_hashm_vec(t.h, x), sparseop::mult_densem_vec(t.d, x), tol);
  expect_near_vec(sparseop::mult_ija_vec(t.u, x), sparseop::mult_densem_vec(t.d, x), tol);
}

TEST_F(Sparsem, TraceIjaBothTrianglesAndInconsistency) {
  densem d = random_symmetric(12, 0.3, 5);
  sparse_hashm h;
  convert_densem_hashm(h, d);
  sparse_ija f;
  convert_hash_ija_general(f, h, 1);
  double tref = 0.0;
  for (i64 i = 1; i <= 12; ++i)
    for (i64 j = 1; j <= 12; ++j) tref += d.x(i, j) * d.x(i, j);
  double r = 0.0;
  // With both triangles stored and equal, the lower and upper sums agree, so nothing may be
  // printed.
  EXPECT_EQ(capture_stdout([&] { r = trace_ija(f, f); }), "");
  EXPECT_NEAR(r, tref, 1e-9);
  // Lower and upper sums far apart: the warning line, and the total.
  sparse_ija a;
  a.n = 2;
  a.nel = 3;
  // Built by hand, as no conversion gives unequal triangles: row 1 holds (1, 1) = 1 and (1, 2) =
  // 2, row 2 holds only (2, 1) = 3. The sums of squares are 9 below, 1 on and 4 above the
  // diagonal, 14 in total.
  a.ia = Vec<i64>{1, 3, 4};
  a.ja = Vec<int>{1, 2, 1};
  a.a = Vec<double>{1.0, 2.0, 3.0};
  std::string out = capture_stdout([&] { r = trace_ija(a, a); });
  EXPECT_EQ(out, " TRACE_IJA: inconsistent trace value: tr[lower,diag,upper]=  9 1 4\n");
  EXPECT_EQ(r, 14.0);
}

TEST_F(Sparsem, DimensionMessages) {
  densem d2, d3;
  zero_densem(d2, 2);
  zero_densem(d3, 3);
  sparse_hashm h2, h3, hf;
  zero_sparse_hashm(h2, 2);
  zero_sparse_hashm(h3, 3);
  zero_sparse_hashm(hf, 2, 0, "f");
  sparse_ija u2, u3;
  convert_hash_ija(u2, h2);
  convert_hash_ija(u3, h3);
  const Vec<double> v2(2, 1.0), v3(3, 1.0);
  struct Case { std::function<void()> f; const char* msg; };
  // Each call breaks a rule and must stop with its own text. Where two rules are broken, the
  // expected text also fixes the order of the checks: `quadr_hashm(v3, hf, v2)` has a wrong length
  // too, but must report the full storage.
  const std::vector<Case> cases = {
      {[&] { quadr_densem(v3, d2, v2); }, "QUADR_DENSEM: incompatible dimensions"},
      {[&] { quadr_densem(v2, d2, v3); }, "QUADR_DENSEM: incompatible dimensions"},
      {[&] { quadr_hashm(v3, hf, v2); }, "QUADR_HASHM: not yet implemented for full-stored matrix"},
      {[&] { quadr_hashm(v2, h2, v3); }, "QUADR_HASHM: incompatible dimensions"},
      {[&] { quadr_ija(v3, u2, v3); }, "QUADR_IJA: incompatible dimensions"},
      {[&] { trace_densem(d2, d3); }, "TRACE_DENSEM: Matrices of different size"},
      {[&] { trace_hashm(h2, hf); }, "TRACE_HASHM: not yet implemented for full-stored matrix"},
      {[&] { trace_hashm(h2, h3); }, "TRACE_HASHM: Matrices of different size"},
      {[&] { trace_ija(u2, u3); }, "TRACE_IJA: Matrices of different size"},
      {[&] { traceblock_densem(d2, d3, 1, 2, 1, 3); }, "BLOCKTRACE_DENSEM: ranges not equal"},
      {[&] { traceblock_densem(d2, d3, 1, 3, 1, 3); }, "BLOCKTRACE_DENSEM: Matrices of different size"},
      {[&] { traceblock_hashm(h2, hf, 1, 2, 1, 2); }, "BLOCKTRACE_HASHM: not yet implemented for full-stored matrix"},
      {[&] { traceblock_hashm(h2, h3, 1, 2, 1, 3); }, "BLOCKTRACE_HASHM: ranges not equal"},
      {[&] { traceblock_ija(u2, u3, 1, 2, 1, 3); }, "BLOCKTRACE_HASHM: ranges not equal"},
      {[&] { block_ija(u2, u3, 1, 3, 1, 2); }, "BLOCK_IJA: matrix not square"},
      {[&] { sparse_hashm y; block_hashm(y, h3, 1, 3, 1, 2); }, "BLOCK_HASHM: matrix not square"},
      {[&] { sparse_hashm y; hashm_upper_full(y, hf); }, "HASHM_UPPER_FULL: original matrix not upper"},
      {[&] { sparse_hashm y; hashm_full_upper(y, h2); }, "HASHM_FULL_UPPER: original matrix not full storage"},
      {[&] { sparse_hashm y, e; copy_hashm(y, e); }, "sparse_hashm matrix empty"},
      {[&] { Vec<double> s(2); solve_sparse_hashm(hf, v2, s); }, "SOLVE_SPARSE_HASHM: not yet implemented for full-stored matrix"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_text(c.f), c.msg);
}

// ---------------------------------------------------------------- hash copies and blocks

TEST_F(Sparsem, HashBlocksAndStorageChange) {
  densem d = random_symmetric(9, 0.5, 21);
  sparse_hashm h;
  convert_densem_hashm(h, d);
  sparse_hashm b;
  block_hashm(b, h, 1, 9, 1, 9, 2);  // rows and columns 1, 3, 5, 7, 9
  EXPECT_EQ(b.n, 5);
  EXPECT_EQ(b.nel(), 8192);
  // Only l >= k is read, since the block is again stored as an upper triangle. Block index k
  // stands for row 2k - 1 of the original, so 5 stands for 9.
  for (i64 k = 1; k <= 5; ++k)
    for (i64 l = k; l <= 5; ++l) EXPECT_EQ(get_sparse_hashm(k, l, b), d.x(2 * k - 1, 2 * l - 1));
  sparse_ija u, ub;
  convert_hash_ija(u, h);
  block_ija(ub, u, 1, 9, 1, 9, 2);
  densem db, dbh;
  convert_ija_densem(db, ub);
  convert_hash_densem(dbh, b);
  EXPECT_EQ(db.x, dbh.x);
  sparse_hashm f, back;
  // Going to full storage has to write each off-diagonal element twice, so that both (i, j) and
  // (j, i) can be read. The way back must keep just one of them.
  hashm_upper_full(f, h);
  EXPECT_EQ(f.storage, 'f');
  for (i64 i = 1; i <= 9; ++i)
    for (i64 j = 1; j <= 9; ++j) EXPECT_EQ(get_sparse_hashm(i, j, f), d.x(i, j));
  hashm_full_upper(back, f);
  densem db2;
  convert_hash_densem(db2, back);
  EXPECT_EQ(db2.x, d.x);
  sparse_hashm c;
  copy_hashm(c, h);
  EXPECT_EQ(c.nel(), h.nel());
  EXPECT_EQ(c.filled(), h.filled());
  // The copy must keep every element in the very same slot, which a copy made by adding the
  // elements again need not do.
  for (i64 k = 1; k <= h.nel(); ++k) {
    EXPECT_EQ(c.slot(k).row, h.slot(k).row);
    EXPECT_EQ(c.slot(k).value, h.slot(k).value);
  }
}

// ---------------------------------------------------------------- solvers

TEST_F(Sparsem, GaussSeidelAgreesRoundForRound) {
  // A diagonally dominant symmetric matrix with one zero-diagonal row that
  // has no off-diagonal elements.
  const i64 n = 25;
  densem d = random_symmetric(n, 0.2, 31);
  for (i64 i = 1; i <= n; ++i) {
    double s = 0.0;
    for (i64 j = 1; j <= n; ++j)
      if (j != i) s += std::fabs(d.x(i, j));
    // The diagonal exceeds the sum of the other magnitudes in its row by 1. This strict dominance
    // is what ensures that the plain iteration further down converges.
    d.x(i, i) = s + 1.0;
  }
  // Must come after the loop above, which would otherwise give row 7 a diagonal of at least 1.
  // Removing its elements leaves the diagonals of the other rows large enough.
  for (i64 j = 1; j <= n; ++j) d.x(7, j) = d.x(j, 7) = 0.0;
  Vec<double> rhs = random_vec(n, 32);
  state().sparsem_msg = 0;
  for (int rounds = 1; rounds <= 6; ++rounds) {
    // The number of rounds is limited to 1, then 2 and so on, so the solvers are compared at each
    // stage and not just at a common solution. With a relaxation of 1.3, a different order of the
    // rows would show at once.
    default_iter(std::nullopt, rounds, 1.3f);
    // Rebuilt in every pass, because solving leaves the hash matrix sorted and no longer open to
    // normal use.
    Three t = three(d);
    dense_symm p;
    convert_densem_half(p, d);
    // The 5.0 must not survive: iteration starts from zero by default, and row 7 has no diagonal
    // to divide by, so its solution has to come out as 0.
    Vec<double> sd(n, 5.0), sp(n, 5.0), su(n, 5.0), sh(n, 5.0);
    solve_dense_iter(t.d, rhs, sd);
    solve_dense_symm_iter(p, rhs, sp);
    solve_sparse_ija(t.u, rhs, su);
    capture_stdout([&] { solve_sparse_hashm(t.h, rhs, sh); });
    EXPECT_EQ(sd(7), 0.0);
    expect_near_vec(sp, sd, 1e-12);
    expect_near_vec(su, sd, 1e-12);
    expect_near_vec(sh, sd, 1e-12);
  }
  // Converged: the solution satisfies the system.
  default_iter(1e-24f, 1000, 1.0f);
  Three t = three(d);
  Vec<double> s(n);
  solve_sparse_ija(t.u, rhs, s);
  Vec<double> r = sparseop::mult_ija_vec(t.u, s);
  for (i64 i = 1; i <= n; ++i) {
    // Row 7 is entirely zero, so its product is 0 whatever the solution is and cannot match a
    // nonzero right-hand side.
    if (i == 7) continue;
    EXPECT_NEAR(r(i), rhs(i), 1e-10);
  }
}

TEST_F(Sparsem, GaussSeidelMessagesAndDiagonalSystem) {
  // Diagonal system: exact after one round; the second round's criterion
  // is 0 and ends the iteration.
  sparse_hashm h;
  zero_sparse_hashm(h, 3);
  add_sparse_hashm(2.0, 1, 1, h);
  add_sparse_hashm(4.0, 2, 2, h);
  add_sparse_hashm(8.0, 3, 3, h);
  const Vec<double> rhs{2.0, 2.0, 2.0};
  Vec<double> sol(3);
  std::string out = capture_stdout([&] { solve_sparse_hashm(h, rhs, sol); });
  // Without off-diagonal elements each unknown is just the right-hand side over its diagonal: 2 /
  // 2, 2 / 4 and 2 / 8.
  EXPECT_EQ(sol, (Vec<double>{1.0, 0.5, 0.25}));
  EXPECT_EQ(out,
            " round      1  convergence=   1.000    \n"
            " solutions computed in  2  rounds of iteration\n"
            " reached convergence criterion  0\n");
  // Solving turns the hash table into a sorted one, in which positions can no longer be found by
  // hashing. Status 2 marks this, and adding and reading must both refuse from here on.
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(stop_text([&] { add_sparse_hashm(1.0, 1, 1, h); }),
            "Structure sparse_hashm not ready; probably destroyed by solving");
  EXPECT_EQ(stop_text([&] { get_sparse_hashm(1, 1, h); }),
            "Structure sparse_hashm not ready; probably sorted");
  // Zero system: 0/0 never converges, all rounds run.
  default_iter(std::nullopt, 3);
  Vec<double> z(2);
  densem d;
  zero_densem(d, 2);
  d.x(1, 1) = d.x(2, 2) = 1.0;
  out = capture_stdout([&] { solve_dense_iter(d, Vec<double>(2, 0.0), z); });
  EXPECT_EQ(out.substr(0, out.find('\n')), " solutions computed in  3  rounds of iteration");
  EXPECT_NE(out.find("criterion  "), std::string::npos);
  EXPECT_NE(out.find("nan"), std::string::npos);
  // The relative difference of two zeros is defined as 0, unlike the convergence ratio above,
  // which becomes nan.
  EXPECT_EQ(rel_diff(0.0, 0.0), 0.0);
  EXPECT_EQ(rel_diff(1.0, -1.0), 2.0);
}

TEST_F(Sparsem, DefaultIterChangesOnlyWhatIsGiven) {
  // The arguments are the convergence limit, the rounds, the relaxation and the zero start. Those
  // left out or given as nullopt keep their present value, so only the rounds change here.
  default_iter(std::nullopt, 7);
  EXPECT_EQ(state().default_rounds, 7);
  EXPECT_EQ(state().default_conv, 1e-10f);
  EXPECT_EQ(state().default_relax, 1.0f);
  EXPECT_TRUE(state().default_zerosol);
  default_iter(1e-6f, std::nullopt, 0.5f, false);
  EXPECT_EQ(state().default_conv, 1e-6f);
  EXPECT_EQ(state().default_rounds, 7);
  EXPECT_EQ(state().default_relax, 0.5f);
  EXPECT_FALSE(state().default_zerosol);
  // Without the zero start the caller's values are the start: one round of
  // a diagonal system from the exact solution changes nothing.
  default_iter(std::nullopt, 1, 1.0f);
  state().sparsem_msg = 0;
  densem d;
  zero_densem(d, 2);
  d.x(1, 1) = 4.0;
  d.x(2, 2) = 2.0;
  Vec<double> sol{0.5, 3.0};
  // The start is already exact, 2 / 4 = 0.5 and 6 / 2 = 3, so any change would mean that the start
  // values were thrown away.
  solve_dense_iter(d, Vec<double>{2.0, 6.0}, sol);
  EXPECT_EQ(sol, (Vec<double>{0.5, 3.0}));
}

TEST_F(Sparsem, SolvedHashStaysSortedAndCopies) {
  densem d = random_symmetric(15, 0.3, 41);
  for (i64 i = 1; i <= 15; ++i) d.x(i, i) = 10.0;
  d.x(4, 4) = 0.0;  // a diagonal absent from the hash matrix
  sparse_hashm h;
  convert_densem_hashm(h, d);
  Vec<double> sol(15);
  state().sparsem_msg = 0;
  // Only the sorting done by the solver matters here. The matrix is not made diagonally dominant,
  // so the solution itself is not checked.
  capture_stdout([&] { solve_sparse_hashm(h, Vec<double>(15, 1.0), sol); });
  sparse_ija u;
  convert_hash_ija(u, h);
  // Columns must now rise within each row because the solver sorted the table. The walk starts
  // after the diagonal, which is stored first whatever its column.
  for (i64 i = 1; i <= 15; ++i)
    for (i64 k = u.ia(i) + 1; k + 1 < u.ia(i + 1); ++k) EXPECT_LT(u.ja(k), u.ja(k + 1));
  sparse_hashm c;
  copy_hashm(c, h);
  // A copy of a solved matrix is hashed afresh and so is usable again, which the original is not.
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.filled(), h.filled() + 1);  // explicit zero at (4, 4)
  EXPECT_NE(find_slot(4, 4, c), 0);
  densem dc;
  convert_hash_densem(dc, c);
  // Solving may reorder the elements but must not change their values, so the copy still gives the
  // matrix that was put in.
  EXPECT_EQ(dc.x, d.x);
}

TEST_F(Sparsem, ClusterAndSortTables) {
  // Generic table of 2 values per slot: used slots move up in order.
  std::vector<double> t = {0, 0, 5, 1, 0, 0, 3, 2, 0, 0, 4, 3};
  // Six slots of two values, three of them used. They must keep their order 5, 3, 4, so this step
  // closes the gaps but does not sort.
  clusterr(t.data(), 6, 2, 3);
  EXPECT_EQ(t, (std::vector<double>{5, 1, 3, 2, 4, 3, 0, 0, 0, 0, 0, 0}));
  // Sort by the first component with duplicates, by two keys, large n
  // already sorted (the pending ranges stay few).
  std::mt19937 g(3);
  const i64 n = 200000;
  std::vector<double> big(static_cast<std::size_t>(3 * n));
  for (i64 k = 0; k < n; ++k) {
    // With 50 first keys and 1000 second keys over 200000 rows, each pair of keys occurs about
    // four times. The third value is unique and serves as a tag for the row.
    big[3 * k] = double(g() % 50 + 1);
    big[3 * k + 1] = double(g() % 1000);
    big[3 * k + 2] = double(k);
  }
  const int keys[2] = {1, 2};
  sortqr(big.data(), n, 3, n, 3, keys, 2);
  for (i64 k = 1; k < n; ++k) {
    const bool ordered = big[3 * (k - 1)] < big[3 * k] ||
                         (big[3 * (k - 1)] == big[3 * k] && big[3 * (k - 1) + 1] <= big[3 * k + 1]);
    ASSERT_TRUE(ordered) << k;
  }
  sortqr(big.data(), n, 3, n, 3, keys, 2);  // sorted input
  std::vector<double> col3;
  for (i64 k = 0; k < n; ++k) col3.push_back(big[3 * k + 2]);
  // The tags are sorted on their own and must be exactly 0 to n - 1, which shows that no row was
  // lost or doubled while rows were exchanged.
  std::sort(col3.begin(), col3.end());
  for (i64 k = 0; k < n; ++k) ASSERT_EQ(col3[k], double(k));  // nothing lost
}

TEST_F(Sparsem, Hashia1LeavesBadSlotsInPlace) {
  sparse_hashm h;
  zero_sparse_hashm(h, 5, 16, "f");
  add_sparse_hashm(1.0, 2, 1, h);
  add_sparse_hashm(2.0, 1, 3, h);
  add_sparse_hashm(3.0, 2, 7, h);  // column over n = 3
  Vec<i64> ia;
  Vec<int> ja;
  Vec<double> a;
  std::string out = capture_stdout([&] { hashia1(h.x().data(), h.nel(), 3, ia, ja, a, 10); });
  EXPECT_EQ(out, " 1  elements in HASH->IJA conversion had index(es) over  3\n");
  // Row 1 and row 2 each have one valid element and row 3 none, so the starts are 1, 2, 3 and the
  // closing entry 3. The element in column 7 is counted in the printed line but takes no place.
  EXPECT_EQ(ia, (Vec<i64>{1, 2, 3, 3}));
  EXPECT_EQ(get_sparse_hashm(2, 7, h), 3.0);  // still found: no hole in its probe chain
  EXPECT_EQ(h.filled(), 3);
  EXPECT_EQ(stop_text([&] { hashia1(h.x().data(), h.nel(), 3, ia, ja, a, 1); }),
            "Too small parameter m in hashia:should be >  3");
}

// ---------------------------------------------------------------- printing

TEST_F(Sparsem, PrintLayouts) {
  sparse_hashm h;
  zero_sparse_hashm(h, 2, 16);
  add_sparse_hashm(3.0, 1, 2, h);
  add_sparse_hashm(-1.25, 2, 2, h);
  // The upper elements are printed as a full symmetric matrix, and (1, 1), which was never added,
  // appears as zero.
  EXPECT_EQ(capture_stdout([&] { print_sparse_hashm(h); }),
            "      0.0000      3.0000\n      3.0000     -1.2500\n");
  std::string ints = capture_stdout([&] { print_sparse_hashm(h, "int"); });
  // Each line is searched for separately, so the check does not depend on which slots the two
  // elements landed in.
  EXPECT_NE(ints.find("       1       2          3.000000000000000000\n"), std::string::npos);
  EXPECT_NE(ints.find("       2       2         -1.250000000000000000\n"), std::string::npos);
  sparse_ija u;
  convert_hash_ija(u, h);
  EXPECT_EQ(capture_stdout([&] { print_sparse_ija(u, "integer"); }),
            "       1       1      0.0000\n       1       2      3.0000\n       2       2     -1.2500\n");
  EXPECT_EQ(capture_stdout([&] { print_sparse_ija(u); }),
            "      0.0000      3.0000\n      3.0000     -1.2500\n");
  densem d;
  zero_densem(d, 25);
  d.x(1, 21) = 123456789.0;  // too wide for F12.4
  std::string big = capture_stdout([&] { print_densem(d); });
  // At 20 numbers per line a row of 25 takes two lines, so 25 rows make 50.
  EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 50);
  EXPECT_EQ(big.substr(0, big.find('\n')), std::string(20 * 12, ' ').replace(0, 240, [] {
              std::string s;
              for (int k = 0; k < 20; ++k) s += "      0.0000";
              return s;
            }()));
  // The first line has 20 * 12 = 240 characters and a line end, so offset 241 is column 21 of row
  // 1. With four decimals the number needs 14 characters, and a field that is too narrow is filled
  // with asterisks.
  EXPECT_EQ(big.substr(241, 12), "************");
  dense_symm s;
  zero_dense_symm(s, 2);
  set_dense_symm(2.0, 1, 2, s);
  EXPECT_EQ(capture_stdout([&] { print_dense_symm(s); }),
            "      0.0000      2.0000\n      2.0000      0.0000\n");
  Mat<float> x(2, 2);
  x(1, 1) = 1.5f;
  x(2, 2) = -10.25f;
  EXPECT_EQ(capture_stdout([&] { print_x(x); }), "    1.50    0.00\n    0.00  -10.25\n");
}

}  // namespace
