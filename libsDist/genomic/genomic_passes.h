// Threads of the genomic part: the passes over the dense matrices of the
// genotyped animals (order n, stored by columns) cut into fixed blocks of
// columns, on the run-time frame's threads.
//
// The blocks do not depend on the number of threads: block b (0-based)
// holds columns b * w + 1 .. min(n, (b + 1) * w), w = state().denseblock.
// A reduction sums each block in the order of the plain serial loop and the
// calling thread adds the block partials in block order, so a sum is the
// same on one thread and on many, on every run. Elementwise passes give the
// same bits whatever the cut. Below state().densethreadsfrom elements
// (n * n) the blocks run in order on the calling thread: small matrices do
// not pay for starting threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame/matrix.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "genomic/genomic.h"

namespace genomic {

using threads::run_threads;

// Width of the column blocks (at least 1) and their number for n columns.
inline i64 dense_block_width() { return std::max<i64>(1, state().denseblock); }
inline i64 dense_block_count(i64 n) {
  const i64 w = dense_block_width();
  return n > 0 ? (n + w - 1) / w : 0;
}

// Runs f(b, j0, j1) once for every block b of the columns 1 .. n of an
// n x n matrix (columns j0 .. j1). On several threads each thread takes the
// next block not yet taken: f may write only what belongs to its block (its
// columns, its partial result).
template <class F>
void for_dense_blocks(i64 n, F&& f) {
  const State& s = state();
  const i64 w = dense_block_width(), nb = dense_block_count(n);
  auto block = [&](i64 b) { f(b, b * w + 1, std::min(n, (b + 1) * w)); };
  threads::run_shared(n * n >= s.densethreadsfrom ? machine::usable_cpus() : 1, nb, block);
}

// The partial result f(j0, j1) of every block, in block order.
template <class T, class F>
std::vector<T> dense_block_partials(i64 n, F&& f) {
  std::vector<T> part(static_cast<std::size_t>(dense_block_count(n)));
  for_dense_blocks(n, [&](i64 b, i64 j0, i64 j1) { part[static_cast<std::size_t>(b)] = f(j0, j1); });
  return part;
}

// x(k) := op(x(k), k) for every element of the n x n matrix x, k the
// 0-based position in storage; op sees each element alone.
template <class Op>
void for_dense_elements(Mat<double>& x, Op&& op) {
  const i64 n = x.rows();
  double* p = x.data();
  for_dense_blocks(n, [&](i64, i64 j0, i64 j1) {
    for (i64 k = (j0 - 1) * n; k < j1 * n; ++k) p[k] = op(p[k], k);
  });
}

}  // namespace genomic
