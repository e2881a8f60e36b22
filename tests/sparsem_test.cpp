#include "sparsem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "sparseop_products.h"

using namespace sparsem;
using testsupport::capture_stdout;
using testsupport::run_capture;

namespace {

// The text of a stop, without the free-format blank and the line end.
std::string stop_text(const std::function<void()>& f) {
  auto r = run_capture(f);
  if (!r.stopped) return "<no stop>";
  std::string m = r.message;
  while (!m.empty() && (m.back() == '\n')) m.pop_back();
  if (!m.empty() && m.front() == ' ') m.erase(0, 1);
  return m;
}

class Sparsem : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings(); }
  void TearDown() override { reset_settings(); }
};

// A random symmetric n x n matrix with about `density` of its upper
// off-diagonal elements nonzero, some zero diagonal elements included.
densem random_symmetric(i64 n, double density, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  densem d;
  zero_densem(d, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i; j <= n; ++j) {
      if (j > i && p(g) > density) continue;
      if (j == i && p(g) < 0.1) continue;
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
  const i64 ij[6][3] = {{1, 1, 1}, {1, 4, 4}, {2, 2, 5}, {2, 4, 7}, {3, 3, 8}, {4, 4, 10}};
  for (auto& c : ij) {
    set_dense_symm(double(c[2]), c[0], c[1], s);
    EXPECT_EQ(s.x(c[2]), double(c[2]));
    EXPECT_EQ(get_dense_symm(c[0], c[1], s), double(c[2]));
  }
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
  const double* before = d.x.data();
  zero_densem(d, 3);
  EXPECT_EQ(d.x.data(), before);
  EXPECT_EQ(d.x(2, 3), 0.0);
  zero_densem(d, 5);
  EXPECT_EQ(d.n, 5);
  EXPECT_EQ(d.x.rows(), 5);
  for (double v : d.x.std()) EXPECT_EQ(v, 0.0);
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
  for (i64 i = 1; i <= 6; ++i)
    for (i64 j = 1; j <= 6; ++j) x.x(i, j) = 10.0 * double(i) + double(j);
  densem y;
  block_densem(y, x, 2, 6, 1, 5, 2);
  ASSERT_EQ(y.n, 3);
  EXPECT_EQ(y.x(1, 1), 21.0);
  EXPECT_EQ(y.x(2, 3), 45.0);
  EXPECT_EQ(y.x(3, 2), 63.0);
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
  const i64 cases[][2] = {{1, 1}, {2, 2}, {3, 4}, {4097, 8192}, {5000, 8192}, {4096, 4096},
                          {(i64{1} << 30) + 1, i64{1} << 31}};
  for (auto& c : cases) EXPECT_EQ(sizepower2(c[0]), c[1]) << c[0];
}

TEST_F(Sparsem, ZeroHashSizes) {
  sparse_hashm m;
  init_sparse_hashm(m);
  zero_sparse_hashm(m, 10);
  EXPECT_EQ(m.nel, 8192);
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.storage, 'u');
  EXPECT_TRUE(hash_size_power2);
  EXPECT_EQ(hash_incr, 2.0f);
  EXPECT_EQ(maxfill, 0.8f);
  zero_sparse_hashm(m, 10, 100);
  EXPECT_EQ(m.nel, 128);
  add_sparse_hashm(1.0, 1, 2, m);
  zero_sparse_hashm(m, 10);  // no size: keeps its 128 slots, cleared
  EXPECT_EQ(m.nel, 128);
  EXPECT_EQ(m.filled, 0);
  EXPECT_EQ(get_sparse_hashm(1, 2, m), 0.0);
  zero_sparse_hashm(m, 10, 1000, "full");
  EXPECT_EQ(m.nel, 1024);
  EXPECT_EQ(m.storage, 'f');
  deall_sparse_hashm(m);
  EXPECT_EQ(m.nel, 0);
  EXPECT_EQ(m.status, 0);
}

TEST_F(Sparsem, HashAddSetGetUpperAndFull) {
  for (char kind : {'u', 'f'}) {
    sparse_hashm m;
    zero_sparse_hashm(m, 10, 0, kind == 'f' ? "f" : "u");
    add_sparse_hashm(1.0, 3, 5, m);
    add_sparse_hashm(1.0, 3, 5, m);
    add_sparse_hashm(2.5, 3, 5, m);
    EXPECT_EQ(get_sparse_hashm(3, 5, m), 4.5);
    add_sparse_hashm(7.0, 5, 3, m);
    EXPECT_EQ(get_sparse_hashm(5, 3, m), kind == 'f' ? 7.0 : 0.0);
    EXPECT_EQ(m.filled, kind == 'f' ? 2 : 1);
    set_sparse_hashm(-1.0, 3, 5, m);
    EXPECT_EQ(get_sparse_hashm(3, 5, m), -1.0);
    add_sparse_hashm(0.0, 9, 9, m);  // a zero element still takes a slot
    EXPECT_EQ(m.filled, kind == 'f' ? 3 : 2);
    EXPECT_EQ(get_sparse_hashm(4, 4, m), 0.0);
    EXPECT_EQ(m.filled, kind == 'f' ? 3 : 2);  // search writes nothing
  }
}

TEST_F(Sparsem, HashGrowthLineAndValuesSurvive) {
  sparse_hashm m;
  zero_sparse_hashm(m, 100000);
  // 6554 distinct elements: the last one takes the table past 80 %.
  auto value = [](i64 k) { return 0.25 * double(k) + 1.0; };
  std::string out = capture_stdout([&] {
    for (i64 k = 1; k <= 6553; ++k) add_sparse_hashm(value(k), k, k + 7, m);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(m.nel, 8192);
  out = capture_stdout([&] { add_sparse_hashm(value(6554), 6554, 6554 + 7, m); });
  EXPECT_EQ(out, "hash matrix increased from            8192 to           16384 % filled:     0.8000\n");
  EXPECT_EQ(m.nel, 16384);
  EXPECT_EQ(m.filled, 6554);
  EXPECT_EQ(m.status, 1);
  for (i64 k = 1; k <= 6554; ++k) ASSERT_EQ(get_sparse_hashm(k, k + 7, m), value(k)) << k;
  // The next growth comes at the 13108th element.
  out = capture_stdout([&] {
    for (i64 k = 6555; k <= 13107; ++k) add_sparse_hashm(value(k), k, k + 7, m);
  });
  EXPECT_EQ(out, "");
  out = capture_stdout([&] { add_sparse_hashm(1.0, 1, 1, m); });
  EXPECT_EQ(out, "hash matrix increased from           16384 to           32768 % filled:     0.8000\n");
  EXPECT_EQ(get_sparse_hashm(1, 1, m), 1.0);
  EXPECT_EQ(get_sparse_hashm(13107, 13114, m), value(13107));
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
  EXPECT_EQ(u.ia, (Vec<i64>{1, 3, 4, 5}));
  EXPECT_EQ(u.ja, (Vec<int>{1, 3, 2, 3}));
  EXPECT_EQ(u.a, (Vec<double>{4, 2, 5, 0}));
  sparse_ija f;
  convert_hash_ija_general(f, h, 1);
  EXPECT_EQ(f.ia, (Vec<i64>{1, 3, 4, 6}));
  EXPECT_EQ(f.ja, (Vec<int>{1, 3, 2, 3, 1}));
  EXPECT_EQ(f.a, (Vec<double>{4, 2, 5, 0, 2}));
  EXPECT_EQ(get_sparse_ija(1, 3, u), 2.0);
  EXPECT_EQ(get_sparse_ija(3, 1, u), 0.0);
}

TEST_F(Sparsem, ConvertHashIjaEmptyAndRefusals) {
  sparse_hashm h;
  zero_sparse_hashm(h, 0);
  sparse_ija u;
  convert_hash_ija(u, h);
  EXPECT_EQ(u.n, 0);
  EXPECT_EQ(u.nel, 0);
  EXPECT_EQ(u.ia, (Vec<i64>{1}));
  zero_sparse_hashm(h, 2);
  convert_hash_ija(u, h);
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
      for (i64 k = u.ia(i) + 1; k < u.ia(i + 1); ++k) EXPECT_GT(u.ja(k), i);
    }
    densem back;
    convert_ija_densem(back, u);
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
  EXPECT_EQ(h.filled, 1);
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
  zero_ll(m, 3);
  EXPECT_EQ(m.rows[1].value, 0.0f);
  EXPECT_EQ(m.rows[1].col, 4);
  EXPECT_EQ(stop_text([&] { zero_ll(m, 4); }), "reset in sparse_ll not yet implemented");
}

}  // namespace
