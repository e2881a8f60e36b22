#include "sparse/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture.h"
#include "frame/bigblock.h"

namespace {

// First `count` slots visited for key (i, j) in a table of nel slots,
// found by filling every visited slot with a different key so that the
// probe must go on.
std::vector<i64> probe_path(int i, int j, i64 nel, int count) {
  std::vector<hash::slot> t(static_cast<std::size_t>(nel));
  std::vector<i64> path;
  i64 filled = 0;
  for (int k = 0; k < count; ++k) {
    i64 s = hash::hashvr(i, j, t.data(), nel, 1, filled);
    path.push_back(s);
    t[static_cast<std::size_t>(s - 1)].row = 999999;  // occupy it with another key
    t[static_cast<std::size_t>(s - 1)].col = 999999;
  }
  return path;
}

// A table of 128 KiB or more (a size the C library maps afresh) is made of
// kept pages where the program keeps them, a whole 2 MB page for one
// below it, their old contents cleared: every slot reads free. A smaller
// one comes from the C library and leaves the kept pages alone; so does
// every table where none is kept.
TEST(Hash, TableOnKeptPagesIsAllFree) {
  struct Case {
    i64 nel;
    bool keep;
    std::size_t reused;  // bytes of kept pages the table takes
  };
  const std::size_t mb2 = bigblock::page;
  const Case cases[] = {{i64{1} << 12, true, 0},       {i64{1} << 13, true, mb2}, {i64{1} << 16, true, mb2},
                        {i64{1} << 17, true, mb2},     {i64{1} << 18, true, 2 * mb2},
                        {i64{1} << 16, false, 0}};
  for (const Case& c : cases) {
    bigblock::state().reset();
    bigblock::state().keep = true;
    const std::size_t kept = 4 * bigblock::page;
    void* old = bigblock::take(kept);
    std::memset(old, 0x5a, kept);  // slots that would read as used
    bigblock::give(old, kept);
    bigblock::state().keep = c.keep;
    const std::size_t reused = bigblock::state().reused_bytes;
    {
      hash::slot_table t(c.nel);
      ASSERT_EQ(t.size(), static_cast<std::size_t>(c.nel));
      i64 used = 0;
      for (const hash::slot& sl : t) used += sl.row != 0 || sl.col != 0 || sl.value != 0;
      EXPECT_EQ(used, 0) << c.nel;
      EXPECT_EQ(bigblock::state().reused_bytes - reused, c.reused) << c.nel;
      // Moved away and back: the storage goes with it, and back to where it came from.
      hash::slot_table u(std::move(t));
      t = std::move(u);
    }
    // A table of kept pages gives its page back to them.
    if (c.reused > 0) EXPECT_EQ(bigblock::state().kept_bytes, kept) << c.nel;
    bigblock::state().reset();
  }
}

TEST(Hash, WorkedProbeSequences) {
  struct Case { int i, j; i64 nel; std::vector<i64> slots; };
  const Case cases[] = {
      {1, 1, 8192, {978, 7232, 4836}},
      {1, 2, 8192, {6435, 2073}},
      {2, 2, 8192, {1952}},
      {1, 3, 8192, {4}},
      {1, 1, 16, {2, 16, 4}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(probe_path(c.i, c.j, c.nel, static_cast<int>(c.slots.size())), c.slots)
        << "key (" << c.i << "," << c.j << ") in " << c.nel;
}

TEST(Hash, GenericTableAgreesWithSlotTable) {
  // The double table with 3 values per slot and the slot table take the
  // same path; a key of one value uses the golden-ratio constant for b.
  const i64 nel = 64;
  std::vector<double> tab(3 * nel, 0.0);
  std::vector<hash::slot> slots(nel);
  i64 f1 = 0, f2 = 0;
  for (int i = 1; i <= 20; ++i)
    for (int j = i; j <= i + 1; ++j) {
      double key[2] = {double(i), double(j)};
      EXPECT_EQ(hash::hashvr(key, 2, tab.data(), nel, 3, 1, f1),
                hash::hashvr(i, j, slots.data(), nel, 1, f2));
    }
  EXPECT_EQ(f1, 40);
  EXPECT_EQ(f2, 40);
  // Search finds, absent gives 0 and changes nothing.
  double key[2] = {5, 6};
  i64 s = hash::hashvr(key, 2, tab.data(), nel, 3, 0, f1);
  EXPECT_EQ(tab[(s - 1) * 3], 5.0);
  EXPECT_EQ(tab[(s - 1) * 3 + 1], 6.0);
  double absent[2] = {7, 3};
  EXPECT_EQ(hash::hashvr(absent, 2, tab.data(), nel, 3, 0, f1), 0);
  EXPECT_EQ(f1, 40);
}

TEST(Hash, RotationKeepsUpperBits) {
  // rot(x, k) = x << k | x >> (32 - k) on 64 bits: bit 40 shifted left by 4
  // lands on bit 44 and right by 28 on bit 12.
  std::uint64_t x = std::uint64_t{1} << 40;
  EXPECT_EQ(hash::rot(x, 4), (std::uint64_t{1} << 44) | (std::uint64_t{1} << 12));
  EXPECT_EQ(hash::rot(1, 4), 16u);
}

TEST(Hash, CollisionLimitReportsAndGivesMinusOne) {
  // A table whose every slot holds another key: 5000 probes, then -1.
  std::vector<hash::slot> t(16, hash::slot{7, 7, 0.0});
  i64 filled = 16, r = 0;
  std::string out = testsupport::capture_stdout([&] { r = hash::hashvr(1, 1, t.data(), 16, 1, filled); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, "Pb 5000 collisions\n");
  EXPECT_EQ(hash::hashvr_old(1, 1, t.data(), 16, 1, filled), -1);
}

TEST(Hash, OldHashSteps17Slots) {
  // (1, 1): h = 5813 + 1039 = 6852; in 100 slots the first slot is
  // 6852 mod 100 + 1 = 53, then (53 + 16) mod 100 + 1 = 70, then 87, 4.
  std::vector<hash::slot> t(100);
  i64 filled = 0;
  std::vector<i64> path;
  for (int k = 0; k < 4; ++k) {
    i64 s = hash::hashvr_old(1, 1, t.data(), 100, 1, filled);
    path.push_back(s);
    t[s - 1] = hash::slot{9, 9, 0};
  }
  EXPECT_EQ(path, (std::vector<i64>{53, 70, 87, 4}));
}

}  // namespace
