// Probe sequences of the sparse hash matrices.
#include "sparse/hash.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frame/bigblock.h"
#include "frame/runtime.h"
#include "frame/memory.h"

namespace hash {

namespace {
// A table of a 2 MB page or more (whole pages: its slots are a power of
// two) is a large block: a table that grows, one by one, through those
// sizes takes each from kept pages or from fresh 2 MB pages, one fault a
// page, where from the C library it was a fresh mapping of small pages
// under a memory limit (whose threshold is held at 128 KiB), faulted in
// page by page at each growth.
bool mapped(std::int64_t n) { return static_cast<std::size_t>(n) * sizeof(slot) >= bigblock::page; }
}  // namespace

// A large table in whole 2 MB pages (kept pages of released blocks where
// the program keeps them, cleared here; fresh pages read as zeros).
slot_table::slot_table(std::int64_t n) {
  if (n <= 0) return;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(slot);
  void* p;
  if (mapped(n)) {
    std::size_t recycled = 0;
    p = bigblock::take(bytes, &recycled);
    std::memset(p, 0, std::min(recycled, bytes));
  } else if (bytes >= bigblock::kept_from && (p = bigblock::take_kept(bytes)) != nullptr) {
    // A smaller table of a size the C library maps afresh, in a kept page
    // where the program keeps them (the tables a pedigree's inverse grows
    // through one by one), cleared here: its slots spread over all its
    // pages, which cost no fault there.
    std::memset(p, 0, bytes);
    kept_ = true;
  } else {
    // Zeroed by the C library, on the one allocation path: a table of a
    // large block's size or more is filled over all its pages (its slots
    // spread), so its pages not in memory are checked whole against a
    // control group's room.
    p = memory::allocate(bytes, 0, true);
  }
  p_ = static_cast<slot*>(p);
  n_ = n;
}

slot_table::slot_table(const slot_table& o) : slot_table(o.n_) {
  if (n_ > 0) std::memcpy(p_, o.p_, static_cast<std::size_t>(n_) * sizeof(slot));
}

slot_table& slot_table::operator=(const slot_table& o) {
  if (this != &o) {
    slot_table t(o);
    *this = std::move(t);
  }
  return *this;
}

slot_table& slot_table::operator=(slot_table&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    n_ = o.n_;
    kept_ = o.kept_;
    o.p_ = nullptr;
    o.n_ = 0;
    o.kept_ = false;
  }
  return *this;
}

void slot_table::release() noexcept {
  if (p_ == nullptr) return;
  if (mapped(n_) || kept_)
    bigblock::give(p_, static_cast<std::size_t>(n_) * sizeof(slot));
  else
    memory::release(p_);
  p_ = nullptr;
  n_ = 0;
  kept_ = false;
}

void slot_table::clear_slots() {
  if (n_ > 0) std::memset(static_cast<void*>(p_), 0, static_cast<std::size_t>(n_) * sizeof(slot));
}

namespace {

// A table entry compared with a key value: the entry truncated to a 4-byte
// integer.
inline std::int64_t entry_int(double v) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(v));
}

// Shared decision at one generic slot. Returns 1 when the probe ends with
// result `out`, 0 to go on probing.
inline int visit_generic(const double* key, const std::int64_t* k8, int nkey, double* s, i64 h,
                         int mode, i64& filled, i64& out) {
  bool is_free = true;
  for (int t = 0; t < nkey; ++t)
    if (s[t] != 0) { is_free = false; break; }
  if (is_free) {
    if (mode == 1) {
      for (int t = 0; t < nkey; ++t) s[t] = key[t];
      ++filled;
      out = h;
    } else {
      out = mode == 0 ? 0 : h;
    }
    return 1;
  }
  for (int t = 0; t < nkey; ++t)
    if (entry_int(s[t]) != k8[t]) return 0;
  out = h;
  return 1;
}

inline int visit_pair(std::int32_t i, std::int32_t j, slot& s, i64 h, int mode, i64& filled,
                      i64& out) {
  if (s.row == 0 && s.col == 0) {
    if (mode == 1) {
      s.row = i;
      s.col = j;
      ++filled;
      out = h;
    } else {
      out = mode == 0 ? 0 : h;
    }
    return 1;
  }
  if (s.row == i && s.col == j) {
    out = h;
    return 1;
  }
  return 0;
}

constexpr double old_multipliers[10] = {5813, 1039, 53, 761, 197, 31, 887, 389, 277, 97};

}  // namespace

i64 hashvr(const double* key, int nkey, double* x, i64 nel, int ncol, int mode, i64& filled) {
  std::int64_t k8[64] = {};
  std::int64_t* kp = k8;
  std::vector<std::int64_t> big;
  if (nkey > 64) { big.resize(static_cast<std::size_t>(nkey)); kp = big.data(); }
  for (int t = 0; t < nkey; ++t) kp[t] = static_cast<std::int64_t>(key[t]);
  std::uint64_t a = static_cast<std::uint64_t>(kp[0]);
  std::uint64_t b = nkey >= 2 ? static_cast<std::uint64_t>(kp[1]) : golden;
  std::uint64_t c = nkey >= 3 ? static_cast<std::uint64_t>(kp[2]) : third_default;
  mix(a, b, c);
  for (int t = 3; t < nkey; t += 3) {
    a += static_cast<std::uint64_t>(kp[t]);
    if (t + 1 < nkey) b += static_cast<std::uint64_t>(kp[t + 1]);
    if (t + 2 < nkey) c += static_cast<std::uint64_t>(kp[t + 2]);
    mix(a, b, c);
  }
  const std::uint64_t mask = static_cast<std::uint64_t>(nel - 1);
  for (int count = 1;; ++count) {
    i64 h = static_cast<i64>(c & mask) + 1;
    i64 out;
    if (visit_generic(key, kp, nkey, x + (h - 1) * ncol, h, mode, filled, out)) return out;
    if (count >= max_collisions) {
      runtime::out_line("Pb 5000 collisions");
      return -1;
    }
    mix(a, b, c);
  }
}

i64 hashvr(std::int64_t i, std::int64_t j, slot* x, i64 nel, int mode, i64& filled) {
  pair_state st(i, j);
  const std::uint64_t mask = static_cast<std::uint64_t>(nel - 1);
  const auto i4 = static_cast<std::int32_t>(i), j4 = static_cast<std::int32_t>(j);
  for (int count = 1;; ++count) {
    i64 h0 = st.slot0(mask);
    i64 out;
    if (visit_pair(i4, j4, x[h0], h0 + 1, mode, filled, out)) return out;
    if (count >= max_collisions) {
      runtime::out_line("Pb 5000 collisions");
      return -1;
    }
    st.next();
  }
}

namespace {
i64 old_first_slot(const std::int64_t* kp, int nkey, i64 nel) {
  std::int64_t h = 0;
  for (int t = 0; t < nkey && t < 10; ++t)
    h = static_cast<std::int64_t>(static_cast<double>(h) +
                                  old_multipliers[t] * static_cast<double>(kp[t]));
  return std::llabs(h % nel) + 1;
}
}  // namespace

i64 hashvr_old(const double* key, int nkey, double* x, i64 nel, int ncol, int mode, i64& filled) {
  std::int64_t kp[10];
  int nk = nkey < 10 ? nkey : 10;
  for (int t = 0; t < nk; ++t) kp[t] = static_cast<std::int64_t>(key[t]);
  i64 h = old_first_slot(kp, nk, nel);
  for (int count = 1;; ++count) {
    i64 out;
    if (visit_generic(key, kp, nk, x + (h - 1) * ncol, h, mode, filled, out)) return out;
    if (count >= max_collisions) return -1;
    h = (h + 16) % nel + 1;
  }
}

i64 hashvr_old(std::int64_t i, std::int64_t j, slot* x, i64 nel, int mode, i64& filled) {
  std::int64_t kp[2] = {i, j};
  i64 h = old_first_slot(kp, 2, nel);
  const auto i4 = static_cast<std::int32_t>(i), j4 = static_cast<std::int32_t>(j);
  for (int count = 1;; ++count) {
    i64 out;
    if (visit_pair(i4, j4, x[h - 1], h, mode, filled, out)) return out;
    if (count >= max_collisions) return -1;
    h = (h + 16) % nel + 1;
  }
}

}  // namespace hash
