// Module sparsem: a batch of additions to a hash matrix, placed on all
// threads with the table that the additions one by one would make.
//
// Why the result is the same. With the hash of hash_type 2 every position
// has its own fixed probe sequence, and an insertion takes the first free
// slot of it. Inserting positions one after the other therefore leaves each
// one at the first slot of its sequence not held by an element inserted
// before it (or already there); that arrangement is unique. The batch reaches
// it by priority displacement: the position of addition k carries priority
// k (smaller first) and walks its sequence; it passes a slot held by an
// element that was there before the batch or by one of smaller k, takes a
// free slot, and takes a slot held by a larger k, whose element then walks
// on from its next probe. A slot's holder only ever gets a smaller k, so no
// element ever goes past its final slot, and when every walk has ended each
// element stands where the additions one by one put it. Growths are found
// ahead of time (which positions are new does not change as the table
// grows), the batch is cut right after each addition that grows the table,
// and the refill of the doubled table is the same placement with the old
// slot index as priority, as the one-by-one refill goes in old slot order.
//
// While a part is placed its slots hold row = -i and, in the value field,
// the priority plus one, and the values of its new positions are kept aside
// by rank; a pass over the table in slot order then writes the rows back
// and the values (0.0 + value, what adding onto a fresh slot gives), and a
// last pass adds the values of the positions that were there already.
// Slots are 16 bytes and change by one 16-byte compare-and-swap. Which
// positions were there is asked first of a bit filter of the table's
// positions, and of the table only when the filter may hold it.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/bigblock.h"
#include "frame/runtime.h"
#include "sparse/hash.h"
#include "sparse/sparsem.h"
#include "sparse/sparsem_store.h"

namespace sparsem {

namespace {

using store = hashm_store;
typedef unsigned __int128 u128 __attribute__((may_alias, aligned(16)));
typedef std::uint64_t u64a __attribute__((may_alias));
typedef std::int32_t i32a __attribute__((may_alias));

static_assert(sizeof(hash::slot) == 16 && offsetof(hash::slot, row) == 0 &&
              offsetof(hash::slot, col) == 4 && offsetof(hash::slot, value) == 8);

// Work is shared out in chunks taken in turn, about 16 per thread, of at
// most `largest` additions or slots (additions: a multiple of 64, so that a
// chunk owns whole words of the bit set of new positions).
constexpr i64 largest = i64{1} << 18;
i64 chunk_size(i64 n, int threads) {
  const i64 c = (n / (16 * static_cast<i64>(threads)) + 63) / 64 * 64;
  return std::clamp<i64>(c, 64, largest);
}

// f(h0, h1) over the ranges of slots 0..n-1.
template <class F>
void over_slots(int threads, i64 n, const F& f) {
  const i64 c = chunk_size(n, threads);
  runtime::run_shared(threads, (n + c - 1) / c, [&](i64 t) { f(t * c, std::min(n, (t + 1) * c)); });
}

// ------------------------------------------------------------ slots

inline std::uint64_t key_bits(std::int32_t row, std::int32_t col) {
  return static_cast<std::uint32_t>(row) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(col)) << 32);
}
inline std::int32_t row_of(std::uint64_t key) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(key)); }
inline std::int32_t col_of(std::uint64_t key) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32)); }
inline u128 pack(std::uint64_t key, std::uint64_t value) { return static_cast<u128>(key) | (static_cast<u128>(value) << 64); }

// One 16-byte compare-and-swap of a slot; returns what the slot held. On
// x86-64 the cmpxchg16b instruction (-mcx16); elsewhere GCC's 16-byte atomic
// (libatomic, where the processor has no single instruction for it).
inline u128 swap_slot(u128* p, u128 expected, u128 desired) {
#if defined(__x86_64__)
  return __sync_val_compare_and_swap(p, expected, desired);
#else
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
#endif
}

inline std::int32_t load_row(const hash::slot* s) {
  return __atomic_load_n(reinterpret_cast<const i32a*>(s), __ATOMIC_ACQUIRE);
}
inline std::int32_t load_col(const hash::slot* s) {
  return __atomic_load_n(reinterpret_cast<const i32a*>(s) + 1, __ATOMIC_ACQUIRE);
}

// Each thread asks for the first slot of the position `ahead` additions on
// to be fetched: every one lands on a random place of a table far larger
// than the caches, and the fetches then overlap.
// The first `probes` slots of its sequence are fetched (at a fill of 80 %
// an insertion looks at several).
constexpr int ahead = 16;
inline void fetch_probes(const hash::slot* x, std::uint64_t mask, std::int32_t i, std::int32_t j, int probes) {
  hash::pair_state st(i, j);
  for (int t = 0;;) {
    const hash::slot* z = x + st.slot0(mask);
    __builtin_prefetch(z, 1);
    // The address handed to an empty asm: a loop that only prefetches has
    // no effect the compiler must keep, and it would otherwise be dropped.
    asm volatile("" : : "r"(z));
    if (++t == probes) break;
    st.next();
  }
}

// Places positions, each with its priority (0 first), in the table x (mask
// + 1 slots), carrying on with every element a placement displaces.
// next(i, j, prio) gives the next position to place, false when there is
// none. Shared: other threads place in the same table at the same time, and
// a slot changes by one 16-byte compare-and-swap; otherwise by plain
// stores. False when a walk needs more probes than a lookup may take.
//
// Every probe lands on a random slot of a table far larger than the caches,
// and a processor can wait for a dozen or more such reads at once, but not
// for the reads of one walk, each of which needs the one before. So `lanes`
// walks are carried side by side: each step of a walk asks for its slot
// and the lane passes to the next walk; when it comes back to this one the
// slot is there. Which walk takes a slot first does not change the table
// the placement ends with.
template <bool shared, class Next>
bool place_all(hash::slot* x, std::uint64_t mask, Next&& next) {
  constexpr int lanes = 16;
  struct lane {
    hash::pair_state st;
    std::int32_t i = 0, j = 0;
    std::uint64_t mine = 0;  // priority plus one, as kept in the value field
    int count = 0;
    i64 h = -1;  // slot asked for; -1: lane idle
  };
  lane w[lanes];
  auto start = [&](lane& l) {
    std::uint64_t prio;
    if (!next(l.i, l.j, prio)) {
      l.h = -1;
      return false;
    }
    l.st = hash::pair_state(l.i, l.j);
    l.mine = prio + 1;
    l.count = 1;
    l.h = l.st.slot0(mask);
    __builtin_prefetch(x + l.h, 1);
    return true;
  };
  int busy = 0;
  for (lane& l : w) busy += start(l);
  while (busy > 0) {
    for (lane& l : w) {
      if (l.h < 0) continue;
      const i64 h = l.h;
      auto* z = reinterpret_cast<u64a*>(x + h);
      // The value half first: a slot's priority only ever rises, so a value
      // read before the key is never above the slot's priority now.
      std::uint64_t value = shared ? __atomic_load_n(z + 1, __ATOMIC_ACQUIRE) : z[1];
      std::uint64_t key = shared ? __atomic_load_n(z, __ATOMIC_ACQUIRE) : z[0];
      bool done = false;  // placed in a free slot
      for (;;) {
        const std::int32_t row = row_of(key), col = col_of(key);
        const bool is_free = row == 0 && col == 0;
        // Taken: a free slot, or one of this batch whose priority comes after
        // (a value of 0 is a free slot's, read before it was taken: the swap
        // settles it).
        const bool take = is_free || (row < 0 && (value == 0 || value > l.mine));
        if (!take) break;
        if constexpr (shared) {
          const u128 expected = pack(key, value);
          const u128 seen = swap_slot(reinterpret_cast<u128*>(z), expected, pack(key_bits(-l.i, l.j), l.mine));
          if (seen != expected) {
            key = static_cast<std::uint64_t>(seen);
            value = static_cast<std::uint64_t>(seen >> 64);
            continue;
          }
        } else {
          z[0] = key_bits(-l.i, l.j);
          z[1] = l.mine;
        }
        if (is_free) {
          done = true;
          break;
        }
        // The element put out walks on from the first visit of this slot in
        // its own sequence (an element is always placed at its first visit).
        l.i = -row;
        l.j = col;
        l.mine = value;
        l.st = hash::pair_state(l.i, l.j);
        l.count = 1;
        while (l.st.slot0(mask) != h) {
          if (++l.count > hash::max_collisions) return false;
          l.st.next();
        }
        break;
      }
      if (done) {
        if (!start(l)) --busy;
        continue;
      }
      if (l.count >= hash::max_collisions) return false;
      l.st.next();
      ++l.count;
      l.h = l.st.slot0(mask);
      __builtin_prefetch(x + l.h, 1);
    }
  }
  return true;
}

// Slot (0-based) of (i, j) in x, or -1 when absent. Slots of new positions
// may be written meanwhile (row -i' becoming i'): never a match for (i, j).
inline i64 find(const hash::slot* x, std::uint64_t mask, std::int32_t i, std::int32_t j) {
  hash::pair_state st(i, j);
  for (int count = 1;; ++count) {
    const i64 h = st.slot0(mask);
    const std::int32_t row = load_row(x + h), col = load_col(x + h);
    if (row == i && col == j) return h;
    if (row == 0 && col == 0) return -1;
    if (count >= hash::max_collisions) return -1;
    st.next();
  }
}

// Filter of the positions held before a batch: a bit set indexed by a hash
// of the position, with far more bits than positions. A position whose bit
// is clear is certainly not there, which settles almost every new position
// of a large batch with one read; a lookup in a table filled to 80 % would
// walk about five random slots to find the same.
class held_filter {
 public:
  // Filled from the slots of x (mask + 1 of them) holding a position.
  void build(int threads, const hash::slot* x, i64 nel, i64 filled) {
    std::size_t words = 1024;
    while (words * 64 < static_cast<std::size_t>(filled) * 32) words *= 2;
    bits_.assign(words, 0);
    wmask_ = words - 1;
    std::uint64_t* b = bits_.data();
    over_slots(threads, nel, [&](i64 h0, i64 h1) {
      for (i64 h = h0; h < h1; ++h)
        if (x[h].row != 0) {
          const std::uint64_t z = spread(x[h].row, x[h].col);
          __atomic_fetch_or(b + (z >> 6 & wmask_), std::uint64_t{1} << (z & 63), __ATOMIC_RELAXED);
        }
    });
  }
  bool may_hold(std::int32_t i, std::int32_t j) const {
    const std::uint64_t z = spread(i, j);
    return (bits_[z >> 6 & wmask_] >> (z & 63)) & 1u;
  }

 private:
  static std::uint64_t spread(std::int32_t i, std::int32_t j) {
    std::uint64_t z = key_bits(i, j) * 0x9E3779B97F4A7C15ull;
    z ^= z >> 29;
    z *= 0xBF58476D1CE4E5B9ull;
    return z ^ (z >> 32);
  }
  std::vector<std::uint64_t> bits_;
  std::size_t wmask_ = 0;
};

// Set of new positions, one bit per addition, with their count before each
// word of it (side by side: a rank is one read), and the set of positions
// that were there already.
struct plan {
  struct word {
    std::uint64_t bits = 0;
    i64 before = 0;  // new positions in the words before this one
  };
  std::vector<word, bigblock::allocator<word>> is_new;                    // one word more than needed, 0
  std::vector<std::uint64_t, bigblock::allocator<std::uint64_t>> is_old;  // same length
  // New positions among additions 0..k-1.
  i64 rank(i64 k) const {
    const word& w = is_new[static_cast<std::size_t>(k / 64)];
    return w.before + std::popcount(w.bits & ((std::uint64_t{1} << (k % 64)) - 1));
  }
  // The k of the q-th (0-based) new position.
  i64 kth_new(i64 q) const {
    const auto it = std::partition_point(is_new.begin(), is_new.end(), [q](const word& w) { return w.before <= q; });
    const i64 w = static_cast<i64>(it - is_new.begin()) - 1;
    std::uint64_t b = is_new[static_cast<std::size_t>(w)].bits;
    for (i64 t = q - is_new[static_cast<std::size_t>(w)].before; t > 0; --t) b &= b - 1;
    return w * 64 + std::countr_zero(b);
  }
  bool new_at(i64 k) const { return (is_new[static_cast<std::size_t>(k / 64)].bits >> (k % 64)) & 1u; }
  bool old_at(i64 k) const { return (is_old[static_cast<std::size_t>(k / 64)] >> (k % 64)) & 1u; }
  // How many of additions k0..k1-1 were there already.
  i64 count_old(i64 k0, i64 k1) const {
    i64 n = 0;
    for (i64 k = k0; k < k1;) {
      const std::uint64_t w = is_old[static_cast<std::size_t>(k / 64)] >> (k % 64);
      const i64 left = std::min<i64>(64 - k % 64, k1 - k);
      n += std::popcount(left == 64 ? w : w & ((std::uint64_t{1} << left) - 1));
      k += left;
    }
    return n;
  }
};

inline bool over(i64 filled, i64 nel) {
  return static_cast<float>(filled) / static_cast<float>(nel) > state().maxfill;
}

struct segment {
  i64 begin = 0, end = 0;  // additions begin..end-1
  bool grows = false;      // the last one grows the table
};

// The batch, one addition after the other, through add_sparse_hashm.
void one_by_one(i64 count, hashm_fill fill, const void* source, sparse_hashm& m) {
  const i64 run = i64{1} << 16;
  std::vector<hashm_addition> buf(static_cast<std::size_t>(std::min(count, run)));
  for (i64 k0 = 0; k0 < count; k0 += run) {
    const i64 k1 = std::min(count, k0 + run);
    fill(source, k0, k1, buf.data());
    for (i64 k = k0; k < k1; ++k) {
      const hashm_addition& a = buf[static_cast<std::size_t>(k - k0)];
      add_sparse_hashm(a.value, a.i, a.j, m);
    }
  }
}

[[noreturn]] void too_many_collisions() {
  runtime::stop("Pb 5000 collisions: a batch of additions to a hash matrix cannot place an element");
}

// Runs f(k0, k1, additions) over the chunks of additions begin..end-1.
template <class F>
void over_additions(int threads, i64 chunk, i64 begin, i64 end, hashm_fill fill, const void* source,
                    const F& f) {
  if (end <= begin) return;
  const i64 c0 = begin / chunk, c1 = (end - 1) / chunk + 1;
  runtime::run_shared(threads, c1 - c0, [&](i64 c) {
    thread_local std::vector<hashm_addition> buf;
    const i64 k0 = std::max(begin, (c0 + c) * chunk), k1 = std::min(end, (c0 + c + 1) * chunk);
    buf.resize(static_cast<std::size_t>(k1 - k0));
    fill(source, k0, k1, buf.data());
    f(k0, k1, buf.data());
  });
}

}  // namespace

void add_sparse_hashm_batch(i64 count, hashm_fill fill, const void* source, sparse_hashm& m) {
  if (count <= 0) return;
  State& s = state();
  const int threads = s.batch_threads > 0 ? s.batch_threads : runtime::usable_cpus();
  // The placement needs the hash of hash_type 2 with its growth rule, and a
  // table whose free slots hold nothing and whose used slots have positive
  // rows (the batch marks its own slots with negative rows).
  if (count < s.batch_min || m.status != 1 || s.hash_type != 2 ||
      !s.hash_size_power2 || s.hash_incr != 2.0f || s.maxfill != 0.8f || !m.has_table()) {
    one_by_one(count, fill, source, m);
    return;
  }
  m.settle();
  hash::slot* x = store::table(m).data();
  if (reinterpret_cast<std::uintptr_t>(x) % 16 != 0 || over(store::filled(m), store::nel(m)) ||
      store::nel(m) > (i64{1} << 32)) {
    one_by_one(count, fill, source, m);
    return;
  }
  const bool upper = m.storage != 'f';
  const i64 nel0 = store::nel(m);
  std::atomic<bool> unusual{false};
  over_slots(threads, nel0, [&](i64 h0, i64 h1) {
    for (i64 h = h0; h < h1; ++h) {
      const hash::slot& t = x[h];
      std::uint64_t v;
      std::memcpy(&v, &t.value, sizeof v);
      if ((t.row == 0 && (t.col != 0 || v != 0)) || t.row < 0) unusual.store(true, std::memory_order_relaxed);
    }
  });

  // Which positions are new (and that every one kept has i, j >= 1).
  const i64 achunk = chunk_size(count, threads);
  plan p;
  p.is_new.assign(static_cast<std::size_t>(count / 64 + 1), plan::word{});
  p.is_old.assign(p.is_new.size(), 0);
  if (!unusual.load()) {
    const std::uint64_t mask = static_cast<std::uint64_t>(nel0 - 1);
    held_filter held;
    held.build(threads, x, nel0, store::filled(m));
    over_additions(threads, achunk, 0, count, fill, source, [&](i64 k0, i64 k1, const hashm_addition* a) {
      for (i64 k = k0; k < k1; ++k, ++a) {
        if (upper && a->j < a->i) continue;
        if (a->i < 1 || a->j < 1) {
          unusual.store(true, std::memory_order_relaxed);
          return;
        }
        const std::size_t w = static_cast<std::size_t>(k / 64);
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        if (held.may_hold(static_cast<std::int32_t>(a->i), static_cast<std::int32_t>(a->j)) &&
            find(x, mask, a->i, a->j) >= 0)
          p.is_old[w] |= bit;
        else
          p.is_new[w].bits |= bit;
      }
    });
  }
  if (unusual.load()) {
    one_by_one(count, fill, source, m);
    return;
  }
  i64 total_new = 0;
  for (plan::word& w : p.is_new) {
    w.before = total_new;
    total_new += std::popcount(w.bits);
  }

  // Where the table grows: right after the insertion that takes the count
  // of used slots past the fill limit. The test is monotone in the count.
  std::vector<segment> parts;
  {
    i64 f = store::filled(m), nel = nel0, q = 0, begin = 0;
    for (;;) {
      const i64 left = total_new - q;
      if (left == 0 || !over(f + left, nel)) {
        parts.push_back({begin, count, false});
        break;
      }
      i64 lo = 1, hi = left;
      while (lo < hi) {
        const i64 mid = lo + (hi - lo) / 2;
        if (over(f + mid, nel))
          hi = mid;
        else
          lo = mid + 1;
      }
      const i64 k = p.kth_new(q + lo - 1);
      parts.push_back({begin, k + 1, true});
      f += lo;
      q += lo;
      nel = sizepower2(static_cast<i64>(s.hash_incr * static_cast<float>(nel)));
      begin = k + 1;
      // Would grow again at the next addition (not this scheme), or slot
      // numbers beyond 32 bits.
      if (over(f, nel) || nel > (i64{1} << 32)) {
        one_by_one(count, fill, source, m);
        return;
      }
    }
  }

  std::atomic<bool> failed{false};
  // Values of the new positions of a segment by their rank in it: written in
  // addition order while they are placed, read when the table is swept in
  // slot order. Sized for the largest segment, left uninitialised.
  i64 most = 0;
  for (const segment& part : parts) most = std::max(most, p.rank(part.end) - p.rank(part.begin));
  const bigblock::block<double> held_vals(static_cast<std::size_t>(most));
  double* const vals = held_vals.get();
  for (const segment& part : parts) {
    hash::slot* t = store::table(m).data();
    const std::uint64_t mask = static_cast<std::uint64_t>(store::nel(m) - 1);
    const i64 qb = p.rank(part.begin), qe = p.rank(part.end);
    // The new positions placed, priority k, and their values kept by rank.
    over_additions(threads, achunk, part.begin, part.end, fill, source, [&](i64 k0, i64 k1, const hashm_addition* a) {
      i64 q = p.rank(k0) - qb;  // rank of the next new position in this segment
      i64 k = k0;
      auto next = [&](std::int32_t& i, std::int32_t& j, std::uint64_t& prio) {
        while (k < k1 && !p.new_at(k)) ++k;
        if (k == k1 || failed.load(std::memory_order_relaxed)) return false;
        const hashm_addition& b = a[k - k0];
        vals[static_cast<std::size_t>(q++)] = b.value;
        i = b.i;
        j = b.j;
        prio = static_cast<std::uint64_t>(k++);
        return true;
      };
      if (!(threads > 1 ? place_all<true>(t, mask, next) : place_all<false>(t, mask, next))) failed.store(true);
    });
    if (failed.load()) too_many_collisions();
    // One pass over the table in slot order: each new position, known by its
    // priority, gets its row back and its value (0.0 + value, what adding
    // onto a fresh slot gives).
    const i64 nel = store::nel(m);
    over_slots(threads, nel, [&](i64 h0, i64 h1) {
      auto prio_at = [&](i64 h) {
        std::uint64_t prio;
        std::memcpy(&prio, &t[h].value, sizeof prio);
        return static_cast<i64>(prio - 1);
      };
      // Two steps ahead: the word of the rank, then the value it points to.
      for (i64 h = h0; h < h1; ++h) {
        if (h + 2 * ahead < h1 && t[h + 2 * ahead].row < 0)
          __builtin_prefetch(&p.is_new[static_cast<std::size_t>(prio_at(h + 2 * ahead) / 64)]);
        if (h + ahead < h1 && t[h + ahead].row < 0)
          __builtin_prefetch(&vals[static_cast<std::size_t>(p.rank(prio_at(h + ahead)) - qb)]);
        if (t[h].row >= 0) continue;
        hash::slot& z = t[h];
        z.value = 0.0 + vals[static_cast<std::size_t>(p.rank(prio_at(h)) - qb)];
        z.row = -z.row;
      }
    });
    // The values of the positions that were there added (each position once:
    // no two threads on one slot); runs of additions with none are skipped.
    {
      const i64 c0 = part.begin / achunk, c1 = (part.end - 1) / achunk + 1;
      runtime::run_shared(threads, c1 - c0, [&](i64 c) {
        const i64 k0 = std::max(part.begin, (c0 + c) * achunk), k1 = std::min(part.end, (c0 + c + 1) * achunk);
        const i64 olds = p.count_old(k0, k1);
        if (olds == 0) return;
        auto add = [&](const hashm_addition& a) {
          const i64 h = find(t, mask, a.i, a.j);
          if (h < 0) {
            failed.store(true);
            return false;
          }
          t[h].value += a.value;
          return true;
        };
        if (olds * 64 < k1 - k0) {
          // A few among many (a diagonal met in each row): asked for one by one.
          for (i64 k = k0; k < k1; ++k) {
            if (!p.old_at(k)) continue;
            hashm_addition a;
            fill(source, k, k + 1, &a);
            if (!add(a)) return;
          }
          return;
        }
        thread_local std::vector<hashm_addition> buf;
        buf.resize(static_cast<std::size_t>(k1 - k0));
        fill(source, k0, k1, buf.data());
        const hashm_addition* a = buf.data();
        for (i64 k = k0; k < k1; ++k, ++a) {
          if (k + ahead < k1 && p.old_at(k + ahead)) fetch_probes(t, mask, a[ahead].i, a[ahead].j, 2);
          if (p.old_at(k) && !add(*a)) return;
        }
      });
    }
    if (failed.load()) too_many_collisions();
    store::filled(m) += qe - qb;
    if (!part.grows) break;

    // The table doubled and refilled, old slot index as priority.
    const i64 old_nel = store::nel(m), old_filled = store::filled(m);
    const i64 asked = static_cast<i64>(s.hash_incr * static_cast<float>(old_nel));
    sparse_hashm y;
    grown_table(y, m, asked);
    const hash::slot* old = t;
    hash::slot* nx = store::table(y).data();
    const i64 new_nel = store::nel(y);
    const std::uint64_t new_mask = static_cast<std::uint64_t>(new_nel - 1);
    if (reinterpret_cast<std::uintptr_t>(nx) % 16 != 0) runtime::stop("hash matrix: table not aligned");
    over_slots(threads, old_nel, [&](i64 h0, i64 h1) {
      i64 h = h0;
      auto next = [&](std::int32_t& i, std::int32_t& j, std::uint64_t& prio) {
        while (h < h1 && old[h].row == 0) ++h;
        if (h == h1 || failed.load(std::memory_order_relaxed)) return false;
        i = old[h].row;
        j = old[h].col;
        prio = static_cast<std::uint64_t>(h++);
        return true;
      };
      if (!(threads > 1 ? place_all<true>(nx, new_mask, next) : place_all<false>(nx, new_mask, next)))
        failed.store(true);
    });
    if (failed.load()) too_many_collisions();
    over_slots(threads, new_nel, [&](i64 h0, i64 h1) {
      auto from_at = [&](i64 h) {
        std::uint64_t from;
        std::memcpy(&from, &nx[h].value, sizeof from);
        return static_cast<std::size_t>(from - 1);
      };
      for (i64 h = h0; h < h1; ++h) {
        if (h + ahead < h1 && nx[h + ahead].row < 0) __builtin_prefetch(&old[from_at(h + ahead)]);
        hash::slot& z = nx[h];
        if (z.row >= 0) continue;
        z.value = 0.0 + old[from_at(h)].value;
        z.row = -z.row;
      }
    });
    if (m.report_growth) growth_line(old_nel, asked, old_filled);
    store::table(m) = std::move(store::table(y));
    store::nel(m) = new_nel;
  }
}

}  // namespace sparsem
