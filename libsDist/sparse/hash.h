// Hash function of the sparse hash matrices: the 64-bit mixing steps, the
// probe sequence of hashvr and the older additive hash hashvr_old.
//
// The probe sequence is fixed: the slot at which an element lands decides
// the order in which every later walk over a table meets it (ordering file,
// A-inverse and H-inverse files, compressed rows).
//
// Two table layouts are served:
//  - a generic table of doubles, ncol values per slot, slot k (1-based) in
//    x[(k-1)*ncol .. k*ncol-1], the first nkey values holding the key;
//  - the slots of a sparse hash matrix (hash::slot: row, column, value),
//    looked up by the pair (row, column).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/matrix.h"

namespace hash {

// One slot of a sparse hash matrix. A slot whose row and column are 0 is
// free. 16 bytes: two slots share a 32-byte half cache line.
struct slot {
  std::int32_t row = 0;
  std::int32_t col = 0;
  double value = 0;
};

// A table of slots, all free when created. Tables of 2 MB and more are
// mapped straight from the kernel (pages arrive zeroed, so nothing is
// written twice) at a 2 MB boundary and offered for huge pages, since every
// probe of a large table lands on a random page and would otherwise miss
// the TLB.
class slot_table {
 public:
  slot_table() = default;
  explicit slot_table(std::int64_t n);
  slot_table(const slot_table& o);
  slot_table(slot_table&& o) noexcept : p_(o.p_), n_(o.n_), kept_(o.kept_) {
    o.p_ = nullptr;
    o.n_ = 0;
    o.kept_ = false;
  }
  slot_table& operator=(const slot_table& o);
  slot_table& operator=(slot_table&& o) noexcept;
  ~slot_table() { release(); }

  slot* data() { return p_; }
  const slot* data() const { return p_; }
  std::size_t size() const { return static_cast<std::size_t>(n_); }
  bool empty() const { return n_ == 0; }
  slot& operator[](std::size_t k) { return p_[k]; }
  const slot& operator[](std::size_t k) const { return p_[k]; }
  slot* begin() { return p_; }
  slot* end() { return p_ + n_; }
  const slot* begin() const { return p_; }
  const slot* end() const { return p_ + n_; }
  // Every slot free again, keeping the storage.
  void clear_slots();

 private:
  void release() noexcept;
  slot* p_ = nullptr;
  std::int64_t n_ = 0;
  bool kept_ = false;  // a table below a 2 MB page in kept pages (frame/bigblock)
};

// Largest number of slots examined by one lookup.
inline constexpr int max_collisions = 5000;

// (x << k) | (x >> (32 - k)) on the 64-bit pattern; the upper 32 bits are
// kept, on purpose (the slot depends on them).
inline std::uint64_t rot(std::uint64_t x, int k) {
  std::uint64_t left = k >= 64 ? 0 : (k >= 0 ? x << k : x >> (-k));
  int r = 32 - k;
  std::uint64_t right = r >= 64 ? 0 : (r >= 0 ? x >> r : (-r >= 64 ? 0 : x << (-r)));
  return left | right;
}

inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

inline void final(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

// Initial values of b and c for keys of fewer than two / three values.
inline constexpr std::uint64_t golden = static_cast<std::uint64_t>(std::int64_t{-1640531527});
inline constexpr std::uint64_t third_default = 305419896;

// Hash state after the first mix for the pair (i, j); c decides the slot.
struct pair_state {
  std::uint64_t a = 0, b = 0, c = 0;
  pair_state() = default;
  pair_state(std::int64_t i, std::int64_t j)
      : a(static_cast<std::uint64_t>(i)), b(static_cast<std::uint64_t>(j)), c(third_default) {
    mix(a, b, c);
  }
  // 0-based slot in a table of mask+1 slots.
  std::int64_t slot0(std::uint64_t mask) const { return static_cast<std::int64_t>(c & mask); }
  void next() { mix(a, b, c); }
};

// Generic lookup (mode 0), insertion (mode 1) or probe (other modes) of a key
// of nkey whole-number values in a table of nel slots (a power of two) of
// ncol doubles each. Returns the 1-based slot holding the key; when absent:
// in mode 1 the free slot it was written into (filled + 1), in mode 0 the
// value 0, in other modes the first free slot met; -1 after 5000 collisions
// (with the line "Pb 5000 collisions"). Keys of more than three values: the
// values from the fourth on are added in groups of three to a, b and c, each
// group followed by one mix, before the first slot is taken.
i64 hashvr(const double* key, int nkey, double* x, i64 nel, int ncol, int mode, i64& filled);

// The older additive hash with a step of 17 slots; any table size; at most
// 10 key values; -1 after 5000 collisions, without a message.
i64 hashvr_old(const double* key, int nkey, double* x, i64 nel, int ncol, int mode, i64& filled);

// The same two procedures on the slots of a sparse hash matrix (key = row,
// column), x[0..nel-1]. Results are 1-based slots as above.
i64 hashvr(std::int64_t i, std::int64_t j, slot* x, i64 nel, int mode, i64& filled);
i64 hashvr_old(std::int64_t i, std::int64_t j, slot* x, i64 nel, int mode, i64& filled);

}  // namespace hash
