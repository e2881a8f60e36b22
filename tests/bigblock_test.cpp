// Large blocks: alignment, reuse of kept pages with their old contents, a
// block assembled from several kept runs, handing back when keeping is off,
// and the allocator under std::vector and the owned block of elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/bigblock.h"

namespace {

using bigblock::page;

struct BigblockTest : ::testing::Test {
  void SetUp() override { bigblock::state().reset(); }
  void TearDown() override { bigblock::state().reset(); }
};

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % page == 0; }

// Every byte of [p, p+n) equals v.
bool all_bytes(const void* p, std::size_t n, unsigned char v) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (c[i] != v) return false;
  return true;
}

TEST_F(BigblockTest, FreshBlockIsAlignedZeroAndWhollyUsable) {
  std::size_t recycled = 99;
  const std::size_t bytes = 3 * page + 5;  // rounded up to four pages
  void* p = bigblock::take(bytes, &recycled);
  EXPECT_TRUE(aligned(p));
  EXPECT_EQ(recycled, 0u);
  EXPECT_TRUE(all_bytes(p, 4 * page, 0));
  std::memset(p, 0x5a, 4 * page);  // the rounded length is ours to write
  bigblock::give(p, bytes);
  EXPECT_EQ(bigblock::state().kept_bytes, 0u);  // keeping is off: handed back
}

TEST_F(BigblockTest, KeptBlockComesBackWithItsContents) {
  bigblock::state().keep = true;
  void* p = bigblock::take(2 * page);
  std::memset(p, 0xab, 2 * page);
  bigblock::give(p, 2 * page);
  EXPECT_EQ(bigblock::state().kept_bytes, 2 * page);

  // A smaller block fits in the kept run: same address, old contents.
  std::size_t recycled = 0;
  void* q = bigblock::take(page, &recycled);
  EXPECT_EQ(q, p);
  EXPECT_EQ(recycled, page);
  EXPECT_TRUE(all_bytes(q, page, 0xab));
  EXPECT_EQ(bigblock::state().kept_bytes, page);
  EXPECT_EQ(bigblock::state().reused_bytes, page);
  bigblock::give(q, page);
  EXPECT_EQ(bigblock::state().kept_bytes, 2 * page);

  bigblock::trim();
  EXPECT_EQ(bigblock::state().kept_bytes, 0u);
  // After a trim nothing is recycled.
  void* r = bigblock::take(page, &recycled);
  EXPECT_EQ(recycled, 0u);
  EXPECT_TRUE(all_bytes(r, page, 0));
  bigblock::give(r, page);
}

TEST_F(BigblockTest, LargerBlockIsAssembledFromKeptRunsLargestFirst) {
  bigblock::state().keep = true;
  void* a = bigblock::take(page);
  void* b = bigblock::take(2 * page);
  std::memset(a, 0x11, page);
  std::memset(b, 0x22, 2 * page);
  bigblock::give(a, page);
  bigblock::give(b, 2 * page);

  // Five pages: none kept run holds them, so both are moved under the new
  // block (the two-page run first), and two fresh pages make up the rest.
  std::size_t recycled = 0;
  const std::size_t bytes = 5 * page;
  auto* c = static_cast<unsigned char*>(bigblock::take(bytes, &recycled));
  EXPECT_TRUE(aligned(c));
  EXPECT_EQ(recycled, 3 * page);
  EXPECT_TRUE(all_bytes(c, 2 * page, 0x22));
  EXPECT_TRUE(all_bytes(c + 2 * page, page, 0x11));
  EXPECT_TRUE(all_bytes(c + 3 * page, 2 * page, 0));
  EXPECT_EQ(bigblock::state().kept_bytes, 0u);
  EXPECT_EQ(bigblock::state().reused_bytes, 3 * page);
  std::memset(c, 0x33, bytes);
  bigblock::give(c, bytes);
  EXPECT_EQ(bigblock::state().kept_bytes, bytes);
}

TEST_F(BigblockTest, AllocatorRoutesLargeVectorsThroughKeptPages) {
  using big = std::vector<double, bigblock::allocator<double>>;
  bigblock::state().keep = true;
  const std::size_t n = bigblock::threshold / sizeof(double);  // exactly the threshold
  const void* first = nullptr;
  {
    big v(n, 1.5);
    first = v.data();
    EXPECT_TRUE(aligned(first));
  }
  EXPECT_EQ(bigblock::state().kept_bytes, bigblock::threshold);
  {
    big w(n);  // value-initialised over the old ones
    EXPECT_EQ(static_cast<const void*>(w.data()), first);
    EXPECT_EQ(w.front(), 0.0);
    EXPECT_EQ(w.back(), 0.0);
  }
  // A small vector does not touch the kept pages.
  {
    big s(16, 2.0);
    EXPECT_EQ(s[15], 2.0);
    EXPECT_EQ(bigblock::state().kept_bytes, bigblock::threshold);
  }
  bigblock::state().reset();
  EXPECT_EQ(bigblock::state().kept_bytes, 0u);
  EXPECT_FALSE(bigblock::state().keep);
}

}  // namespace

// An owned block of uninitialised elements: from kept pages (old contents,
// no clearing) and back to them at the threshold and above, from malloc
// below it; moved without handing anything back; emptied by reset and by a
// new allocation.
TEST_F(BigblockTest, OwnedBlockTakesAndGivesWholePages) {
  bigblock::state().keep = true;
  const std::size_t n = bigblock::threshold / sizeof(double);
  void* first = bigblock::take(bigblock::threshold);
  std::memset(first, 0x7f, bigblock::threshold);
  bigblock::give(first, bigblock::threshold);
  {
    bigblock::block<double> b(n);
    EXPECT_EQ(static_cast<void*>(b.get()), first);
    EXPECT_TRUE(all_bytes(b.get(), bigblock::threshold, 0x7f));  // not cleared
    EXPECT_EQ(bigblock::state().kept_bytes, 0u);
    bigblock::block<double> moved = std::move(b);
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(static_cast<void*>(moved.get()), first);
    EXPECT_EQ(bigblock::state().kept_bytes, 0u);
    moved[n - 1] = 2.5;
    EXPECT_EQ(moved.get()[n - 1], 2.5);
    // A small block comes from malloc and leaves the large one as it is.
    moved.allocate(16);
    EXPECT_EQ(bigblock::state().kept_bytes, bigblock::threshold);
    EXPECT_NE(static_cast<void*>(moved.get()), first);
    moved[15] = 1.0;
    moved.reset();
    EXPECT_EQ(moved.get(), nullptr);
    // Kept pages taken again by the next large block, given back at its end.
    bigblock::block<float> f(bigblock::threshold / sizeof(float));
    EXPECT_EQ(static_cast<void*>(f.get()), first);
    EXPECT_EQ(bigblock::state().kept_bytes, 0u);
  }
  EXPECT_EQ(bigblock::state().kept_bytes, bigblock::threshold);
}
