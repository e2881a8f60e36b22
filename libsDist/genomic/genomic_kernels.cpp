// Dense products of the genomic part through BLAS: G from the genotype
// codes by blocks of SNPs, the cross-product kernels on a matrix of
// doubles, the general product and the matrix-vector kernels.
#include "genomic/genomic_kernels.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dense/denseop_blas.h"
#include "dense/tiled.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"

namespace genomic {

namespace {

using fmt::fixed;

namespace blas = denseop::blas;

// Print switch, call count and timing line shared by the matrix-vector
// kernels; product(y) does the work.
template <class P>
void timed_matvec(State::kernel_print& pr, bool use_flag, int flag, P&& product) {
  if (use_flag && flag == 0) pr.on = false;
  const float t0 = seconds();
  product();
  const float t1 = seconds();
  if (pr.on) runtime::out_line(" Matmul Elapsed time: " + fixed(t1 - t0, 10, 4));
  if (pr.calls > 50) pr.on = false;
  ++pr.calls;
}

void row_product(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y) {
  if (y.size() != n) y.resize(n);
  std::fill(y.std().begin(), y.std().end(), 0.0);
  blas::gemv("N", n, n, 1.0, a.data(), blas::to_int(std::max<i64>(a.ld(), 1)), x.data(), 0.0, y.data());
}

#ifndef SDIST_MYMKL
void column_product(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y) {
  Vec<double> u = x, v(n, 0.0);
  for (i64 k = 1; k <= n; ++k) {
    const double uk = u(k);
    const double* col = a.col(k);
    for (i64 i = 0; i < n; ++i) v.data()[i] += col[i] * uk;
  }
  y = v;
}
#endif

}  // namespace

i64 codes_block(i64 n) {
  constexpr i64 budget = i64{128} << 20;  // bytes of one block of doubles (two are held)
  i64 kb = budget / (8 * std::max<i64>(n, 1));
  kb = std::clamp<i64>(kb, 64, 4096);
  return kb - kb % 8;
}

namespace {

// Side of the square tiles of G, and height of the pieces of a block of
// SNPs that fill them: at most the module's tile, and small enough that G
// has some 12 tiles a side to share among the processors (a multiple of
// 64, the animals that a piece fills at a time; the rule of
// tiled::tile_side).
i64 g_tile(i64 n) { return tiled::tile_side(n, 12, 64, tiled::state().tile); }

// G from blocks of kb SNPs (codes_block): block b as the n x k matrix Zb
// (row i: animal i, column t: SNP t of the block), filled by
// row(i, j0, t0, t1, dst, u) for animal i and the SNPs j0 + t0 .. j0 + t1 - 1
// (dst[t * n] receives SNP j0 + t), which returns the number of observed
// genotypes it met; prepare(j0, k, u) runs before each block is filled. The
// blocks take turns in two buffers u = 0, 1, so that one is filled while the
// other is multiplied. The update is Zb Zb' by square tiles of G, every
// element of G the same sum over the blocks in order whatever the number of
// processors, and the upper triangle is mirrored from the lower one tile by
// tile at the end. (This layout gives the BLAS kernels contiguous columns
// of the tiles to pack.) A piece of a block holds the rows of one row of
// tiles; its animals are filled in runs of 64, within a run an animal read
// in pieces of 64 SNPs written down the columns of the block, 64 x 64
// elements at a time, a square that stays in the first-level cache.
// Returns the observed genotypes counted.
//
// The whole is one flow of tasks (module tiled). The preparation and the
// fills of block b + 1 are ranked before the products of block b, so that
// the next block is made ready while the last one is multiplied: the
// products of block b never wait for their pieces, and the fills, which
// the memory bounds, share the processors with the products, which the
// arithmetic bounds. The flow holds a few blocks of tasks at a time,
// whatever the number of SNPs: block b's tasks are added with one more
// task that adds block b + 1 once the first product of block b is done.
template <class Prepare, class Row>
std::int64_t block_product(Mat<double>& g, i64 ns, i64 n, Prepare&& prepare, Row&& row) {
  if (g.rows() != n || g.cols() != n) g.resize(n, n);
  if (n == 0) return 0;
  if (ns == 0) {
    std::fill(g.std().begin(), g.std().end(), 0.0);
    return 0;
  }
  const i64 kb = std::min(codes_block(n), ns);
  const i64 blocks = (ns + kb - 1) / kb;
  Mat<double> zb[2];
  zb[0].resize(n, kb);
  if (blocks > 1) zb[1].resize(n, kb);
  const i64 t = g_tile(n), nt = (n + t - 1) / t;
  auto rows = [n, t](i64 q) { return std::min(t, n - q * t); };
  // Tiles: G's (i, j) at i nt + j (the upper ones the mirror's), the pieces
  // of the two buffers, their prepared tables, the counts of observed
  // genotypes of each row of tiles, and the tile that the tasks adding
  // blocks write, one after the other.
  auto tile = [nt](i64 i, i64 j) { return i * nt + j; };
  auto piece = [nt](i64 u, i64 q) { return nt * nt + u * nt + q; };
  auto table = [nt](i64 u) { return nt * nt + 2 * nt + u; };
  auto count = [nt](i64 q) { return nt * nt + 2 * nt + 2 + q; };
  const i64 adder = nt * nt + 3 * nt + 2;
  // Ranks: the preparation and fills of block b + 1 (2b) come after the
  // products of block b - 1 (2b - 1), whose buffer they fill, and before
  // those of block b (2b + 1); the mirror comes last.
  auto fill_rank = [](i64 b) { return 2 * b - 2; };
  auto product_rank = [](i64 b) { return 2 * b + 1; };
  std::vector<std::int64_t> seen(static_cast<std::size_t>(nt), 0);
  tiled::flow f(nt * nt + 3 * nt + 3);
  constexpr i64 run = 64;
  std::function<void(i64)> add_block = [&](i64 b) {
    const i64 j0 = 1 + b * kb, k = std::min(kb, ns - b * kb), u = b % 2;
    double* z = zb[u].data();
    const bool first = b == 0;
    f.add({}, {table(u)}, [&prepare, j0, k, u] { prepare(j0, k, u); }, static_cast<double>(k), fill_rank(b));
    for (i64 q = 0; q < nt; ++q)
      f.add({table(u)}, {piece(u, q), count(q)}, [&, j0, k, u, q, z] {
        std::int64_t obs = 0;
        for (i64 r0 = q * t + 1; r0 <= q * t + rows(q); r0 += run) {
          const i64 r1 = std::min(q * t + rows(q), r0 + run - 1);
          for (i64 t0 = 0; t0 < k; t0 += run) {
            const i64 t1 = std::min(k, t0 + run);
            for (i64 i = r0; i <= r1; ++i) obs += row(i, j0, t0, t1, z + (i - 1), u);
          }
        }
        seen[static_cast<std::size_t>(q)] += obs;
      }, static_cast<double>(rows(q)) * static_cast<double>(k), fill_rank(b));
    for (i64 i = 0; i < nt; ++i)
      for (i64 j = 0; j <= i; ++j) {
        const double work = static_cast<double>(rows(i)) * static_cast<double>(rows(j)) * static_cast<double>(k);
        f.add({piece(u, i), piece(u, j)}, {tile(i, j)}, [&, i, j, k, z, first] {
          const int mi = denseop::blas::to_int(rows(i)), mj = denseop::blas::to_int(rows(j));
          double* c = g.data() + i * t + j * t * g.ld();
          const int ld = denseop::blas::to_int(g.ld()), lz = denseop::blas::to_int(n);
          if (i == j)
            blas::syrk("L", "N", mi, denseop::blas::to_int(k), 1.0, z + i * t, lz, first ? 0.0 : 1.0, c, ld);
          else
            blas::gemm("N", "T", mi, mj, denseop::blas::to_int(k), 1.0, z + i * t, lz, z + j * t, lz,
                       first ? 0.0 : 1.0, c, ld);
        }, i == j ? work / 2 : work, product_rank(b));
      }
    if (b + 1 < blocks) {
      f.add({tile(0, 0)}, {adder}, [&add_block, b] { add_block(b + 1); }, 0, fill_rank(b + 1));
      return;
    }
    // The first block's products write the lower triangle whole (beta 0),
    // and the mirror the upper one: G need not be cleared first.
    for (i64 i = 0; i < nt; ++i)
      for (i64 j = 0; j <= i; ++j)
        f.add({tile(i, j)}, {tile(j, i)}, [&, i, j] {
          tiled::mirror_tile(g.data(), g.ld(), i * t, i * t + rows(i), j * t, j * t + rows(j));
        }, static_cast<double>(rows(i)) * static_cast<double>(rows(j)), product_rank(blocks));
  };
  add_block(0);
  const double later = static_cast<double>(ns - kb) * static_cast<double>(n);
  f.expect(later * (static_cast<double>(n) / 2 + 1));
  f.run();
  std::int64_t total = 0;
  for (std::int64_t v : seen) total += v;
  return total;
}

}  // namespace

std::int64_t codes_product(Mat<double>& g, const Mat<std::uint8_t>& codes, int missing,
                           const Vec<double>& shift, const Vec<double>& mult, const Vec<double>& rowf) {
  const i64 ns = codes.rows(), n = codes.cols();
  // Per SNP of the block, the term of each code 0 to 9 (a digit of the
  // file), 0 for the missing code.
  constexpr int ncode = 10;
  std::vector<double> tabs[2];
  auto prepare = [&](i64 j0, i64 k, i64 u) {
    std::vector<double>& tab = tabs[u];
    tab.resize(static_cast<std::size_t>(ncode * k));
    for (i64 t = 0; t < k; ++t)
      for (int c = 0; c < ncode; ++c)
        tab[static_cast<std::size_t>(ncode * t + c)] = (c - shift(j0 + t)) * mult(j0 + t);
  };
  auto row = [&](i64 i, i64 j0, i64 t0, i64 t1, double* dst, i64 u) {
    const std::vector<double>& tab = tabs[u];
    const std::uint8_t* src = codes.col(i) + (j0 - 1);
    const double r = rowf(i);
    std::int64_t obs = 0;
    for (i64 t = t0; t < t1; ++t) {
      const int c = src[t];
      if (c == missing) {
        dst[t * n] = 0;
        continue;
      }
      ++obs;
      const double v = c < ncode ? tab[static_cast<std::size_t>(ncode * t + c)] : (c - shift(j0 + t)) * mult(j0 + t);
      dst[t * n] = v * r;
    }
    return obs;
  };
  return block_product(g, ns, n, prepare, row);
}

void values_product(Mat<double>& g, const Mat<double>& m, const Vec<double>& mult, const Vec<double>& rowf) {
  const i64 ns = m.rows(), n = m.cols();
  auto row = [&](i64 i, i64 j0, i64 t0, i64 t1, double* dst, i64) {
    const double* src = m.col(i) + (j0 - 1);
    const double* f = mult.data() + (j0 - 1);
    const double r = rowf(i);
    for (i64 t = t0; t < t1; ++t) dst[t * n] = src[t] * f[t] * r;
    return std::int64_t{0};
  };
  block_product(g, ns, n, [](i64, i64, i64) {}, row);
}

void scale_values(Mat<double>& m, const Vec<double>& mult, const Vec<double>& rowf) {
  const i64 ns = m.rows(), n = m.cols();
  constexpr i64 chunk = 8;
  const int threads = ns * n >= (i64{1} << 20) ? machine::usable_cpus() : 1;
  threads::run_shared(threads, (n + chunk - 1) / chunk, [&](std::int64_t c) {
    for (i64 i = c * chunk + 1; i <= std::min(n, (c + 1) * chunk); ++i) {
      double* x = m.col(i);
      const double r = rowf(i);
      for (i64 j = 0; j < ns; ++j) x[j] = x[j] * mult.data()[j] * r;
    }
  });
}

std::int64_t codes_matrix(Mat<double>& z, const Mat<std::uint8_t>& codes, int missing,
                          const Vec<double>& shift, const Vec<double>& mult, const Vec<double>& rowf) {
  const i64 ns = codes.rows(), n = codes.cols();
  z.resize(n, ns, 0.0);
  std::int64_t obs = 0;
  for (i64 j = 1; j <= ns; ++j) {
    double* dst = z.col(j);
    for (i64 i = 1; i <= n; ++i) {
      const int c = codes.col(i)[j - 1];
      if (c == missing) continue;
      ++obs;
      dst[i - 1] = (c - shift(j)) * mult(j) * rowf(i);
    }
  }
  return obs;
}

void mmpoptml(Mat<double>& g, const Mat<double>& z) {
  say("MMP - OPTML");
  const i64 n = z.rows(), m = z.cols();
  g.resize(n, n, 0.0);
  if (n < 1 || m < 1) return;
  tiled::syrk_lower("N", n, m, 1.0, z.data(), z.ld(), 0.0, g.data(), g.ld());
  tiled::mirror_lower(g.data(), n, g.ld());
}

// The threaded build has its own mmp, mymatmulsubr8 and matrix-vector
// kernels (genomic_threaded.cpp).
#ifndef SDIST_MYMKL
void mmp(Mat<double>& g, const Mat<double>& z) {
  const float t0 = seconds();
  mmpoptml(g, z);
  say("Elapsed time", seconds() - t0);
}
#endif

void mmpoptmlp(Mat<double>& g, const Mat<double>& z) {
  say("MMP - OPTMLP");
  const i64 n = z.rows(), m = z.cols();
  g.resize(n, n, 0.0);
  for (i64 c = 1; c <= n; ++c)
    for (i64 s = 1; s <= m; ++s) {
      const double zc = z(c, s);
      for (i64 i = 1; i <= n; ++i) g(i, c) += z(i, s) * zc;
    }
}

void mmpleutenegger(Mat<double>& g, const Mat<double>& z, const Vec<double>& w) {
  const i64 n = z.rows(), m = z.cols();
  g.resize(n, n, 0.0);
  if (n < 1 || m < 1) return;
  constexpr i64 kb = 1024;
  Mat<double> wz(n, std::min(kb, m));
  for (i64 s0 = 1; s0 <= m; s0 += kb) {
    const i64 k = std::min(kb, m - s0 + 1);
    for (i64 t = 0; t < k; ++t) {
      const double ws = w(s0 + t);
      const double* src = z.col(s0 + t);
      double* dst = wz.col(t + 1);
      for (i64 i = 0; i < n; ++i) dst[i] = src[i] * ws;
    }
    tiled::gemm("N", "T", n, n, k, 1.0, wz.data(), wz.ld(), z.col(s0), z.ld(), 1.0, g.data(), g.ld());
  }
}

#ifndef SDIST_MYMKL
void mymatmulsubr8(i64 m, i64 n, i64 k, const double* a, const double* b, double* c) {
  if (m < 1 || n < 1) return;
  std::fill(c, c + m * n, 0.0);
  if (k < 1) return;
  tiled::gemm("N", "N", m, n, k, 1.0, a, m, b, k, 0.0, c, m);
}
#endif

Mat<double> mymatmulmmr8(const Mat<double>& a, const Mat<double>& b) {
  Mat<double> c(a.rows(), b.cols());
  mymatmulsubr8(a.rows(), b.cols(), a.cols(), a.data(), b.data(), c.data());
  return c;
}

Vec<double> mymatmulmvr8(const Mat<double>& a, const Vec<double>& x) {
  Vec<double> y(a.rows());
  mymatmulsubr8(a.rows(), 1, a.cols(), a.data(), x.data(), y.data());
  return y;
}

Vec<double> mymatmulvmr8(const Vec<double>& x, const Mat<double>& a) {
  Vec<double> y(a.cols());
  mymatmulsubr8(1, a.cols(), a.rows(), x.data(), a.data(), y.data());
  return y;
}

#ifndef SDIST_MYMKL
void mymult(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int, int flag) {
  if (n < 1) return;
  timed_matvec(state().pr_mymult, true, flag, [&] { row_product(a, x, n, y); });
}

void mymultsymm(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int, int flag) {
  if (n < 1) return;
  timed_matvec(state().pr_mymultsymm, true, flag, [&] { row_product(a, x, n, y); });
}

void mymult_mv(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int, int flag) {
  if (n < 1) return;
  timed_matvec(state().pr_mymult_mv, true, flag, [&] { column_product(a, x, n, y); });
}

void mymultsymm_mv(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int, int flag) {
  if (n < 1) return;
  timed_matvec(state().pr_mymultsymm_mv, true, flag, [&] { column_product(a, x, n, y); });
}
#endif

void mymatmultest(const Mat<double>& a, const Vec<double>& x, int n, Vec<double>& y, int, int flag) {
  if (n < 1) return;
  timed_matvec(state().pr_mymatmultest, false, flag, [&] { row_product(a, x, n, y); });
}

}  // namespace genomic
