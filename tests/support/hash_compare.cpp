// Comparison of two sparse hash matrices slot for slot.
#include "hash_compare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace testsupport {

namespace {
// Comparing bits tells 0.0 from -0.0, and lets a NaN equal one with the same bits, neither of
// which == does.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
}  // namespace

void expect_same_table(const sparsem::sparse_hashm& got, const std::string& got_out,
                       const sparsem::sparse_hashm& want, const std::string& want_out, const std::string& what) {
  EXPECT_EQ(got_out, want_out) << what;
  // Stops here on different sizes, because the loop reads the same slot numbers from both tables.
  ASSERT_EQ(got.nel(), want.nel()) << what;
  EXPECT_EQ(got.filled(), want.filled()) << what;
  i64 differ = 0;
  for (i64 k = 1; k <= want.nel(); ++k) {
    const hash::slot &a = got.slot(k), &b = want.slot(k);
    if (a.row != b.row || a.col != b.col || bits(a.value) != bits(b.value)) {
      // Details are printed for the first five differing slots; the final check gives the full
      // count.
      if (++differ <= 5)
        ADD_FAILURE() << what << ": slot " << k << " holds (" << a.row << ", " << a.col << ", " << a.value
                      << ") instead of (" << b.row << ", " << b.col << ", " << b.value << ")";
    }
  }
  EXPECT_EQ(differ, 0) << what;
}

}  // namespace testsupport
