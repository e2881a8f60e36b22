// The one counter of genotype codes: the counting kernel, built with SSE2
// and, for processors that have it, with AVX-512 (64 counters per
// instruction), chosen by machine::wide_vectors(), and CodeCounter around
// it, which the genomic frequencies and Drensill's loading pass use.
#include <algorithm>
#include <cstring>

#include "frame/runtime.h"
#include "frame/machine.h"
#include "genotypes/genotypes.h"

namespace genotypes {

namespace {

// Bytes ahead of use at which each column is requested: eight columns and
// three rows of counters are more streams than the hardware prefetcher
// follows far enough ahead.
constexpr i64 kAheadBytes = 2048;

namespace base {
using vec = std::uint8_t __attribute__((vector_size(16)));
constexpr i64 kWidth = 16;
#include "genotypes/genotypes_count_kernel.h"
}  // namespace base

#ifdef SDIST_WIDE_KERNELS
SDIST_WIDE_BEGIN
namespace wide {
using vec = std::uint8_t __attribute__((vector_size(64)));
constexpr i64 kWidth = 64;
#include "genotypes/genotypes_count_kernel.h"
}  // namespace wide
SDIST_WIDE_END
#endif

void add_codes(std::uint8_t* p1, std::uint8_t* p2, std::uint8_t* p5, const std::uint8_t* const* cols, int m, i64 off,
               i64 n) {
#ifdef SDIST_WIDE_KERNELS
  if (machine::wide_vectors()) return wide::add_codes(p1, p2, p5, cols, m, off, n);
#endif
  base::add_codes(p1, p2, p5, cols, m, off, n);
}

// Genotypes that the byte counters take before they go into the totals: a
// byte holds 255.
constexpr int block_genotypes = 255;

}  // namespace

CodeCounter::CodeCounter(i64 nsnp, CodeTotals totals)
    : nsnp_(nsnp), totals_(totals), b1_(static_cast<std::size_t>(nsnp)), b2_(b1_.size()), b5_(b1_.size()) {}

void CodeCounter::add_columns(const std::uint8_t* const* cols, int m, i64 off) {
  if (in_block_ + m > block_genotypes) flush();
  add_codes(b1_.data(), b2_.data(), b5_.data(), cols, m, off, nsnp_);
  in_block_ += m;
}

i64 CodeCounter::add(const char* m) {
  if (held_.empty()) held_.resize(static_cast<std::size_t>(group * std::max<i64>(nsnp_, 1)));
  const i64 bad = decode_codes(m, nsnp_, held_.data() + nheld_ * nsnp_);
  if (bad >= 0) return bad;
  if (++nheld_ == group) count_held();
  return -1;
}

void CodeCounter::finish() {
  if (nheld_ > 0) count_held();
  if (in_block_ > 0) flush();
}

void CodeCounter::count_held() {
  const std::uint8_t* cols[group];
  for (int t = 0; t < nheld_; ++t) cols[t] = held_.data() + t * nsnp_;
  add_columns(cols, nheld_);
  nheld_ = 0;
}

void CodeCounter::flush() {
  // The totals are 64-bit like nsnp_: the bound is held apart from them.
  const i64 n = nsnp_;
  for (i64 j = 0; j < n; ++j) {
    const auto u = static_cast<std::size_t>(j);
    totals_.ones[j] += b1_[u];
    totals_.twos[j] += b2_[u];
    totals_.missing[j] += b5_[u];
  }
  std::fill(b1_.begin(), b1_.end(), 0);
  std::fill(b2_.begin(), b2_.end(), 0);
  std::fill(b5_.begin(), b5_.end(), 0);
  in_block_ = 0;
}

}  // namespace genotypes
