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
//
// The stages, in the order add_sparse_hashm_batch runs them: placement_fits
// (the batch goes one by one otherwise); plan_batch (usual_slots, find_new
// and cut_at_growths: which additions are new, and the parts cut where the
// table grows); then for each part add_part (place_new, settle_new and the
// values of the positions held added) and, after a part that grows the
// table, grow_table (refill). place_all is the placement of the first two
// stages of a part and of the refill alike.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/bigblock.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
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
  threads::run_shared(threads, (n + c - 1) / c, [&](i64 t) { f(t * c, std::min(n, (t + 1) * c)); });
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

// One walk of the placement: the position it places, its priority plus one
// (as kept in the value field) and where it is in its probe sequence.
struct walk {
  hash::pair_state st;
  std::int32_t i = 0, j = 0;
  std::uint64_t mine = 0;
  int count = 0;  // probes of its sequence so far
  i64 h = -1;     // slot asked for; -1: idle
};

// Starts w on the next position that next(i, j, prio) gives, its first slot
// asked for; false, w idle, when there is none.
template <class Next>
[[gnu::always_inline]] inline bool start_walk(walk& w, hash::slot* x, std::uint64_t mask, Next& next) {
  std::uint64_t prio;
  if (!next(w.i, w.j, prio)) {
    w.h = -1;
    return false;
  }
  w.st = hash::pair_state(w.i, w.j);
  w.mine = prio + 1;
  w.count = 1;
  w.h = w.st.slot0(mask);
  __builtin_prefetch(x + w.h, 1);
  return true;
}

enum class visited { placed, walks_on, too_long };

// The slot w asked for, visited. w passes a slot held by an element that
// was there before the batch or by one of smaller priority; it takes a
// free slot (placed), or one held by a larger priority, whose element
// then goes on in w from the first visit of this slot in its own sequence
// (an element is always placed at its first visit). Unless placed, w asks
// for its next slot; too_long when a walk needs more probes than a lookup
// may take.
template <bool shared>
[[gnu::always_inline]] inline visited visit(hash::slot* x, std::uint64_t mask, walk& w) {
  const i64 h = w.h;
  auto* z = reinterpret_cast<u64a*>(x + h);
  // The value half first: a slot's priority only ever rises, so a value
  // read before the key is never above the slot's priority now.
  std::uint64_t value = shared ? __atomic_load_n(z + 1, __ATOMIC_ACQUIRE) : z[1];
  std::uint64_t key = shared ? __atomic_load_n(z, __ATOMIC_ACQUIRE) : z[0];
  for (;;) {
    const std::int32_t row = row_of(key), col = col_of(key);
    const bool is_free = row == 0 && col == 0;
    // Taken: a free slot, or one of this batch whose priority comes after
    // (a value of 0 is a free slot's, read before it was taken: the swap
    // settles it).
    const bool take = is_free || (row < 0 && (value == 0 || value > w.mine));
    if (!take) break;
    if constexpr (shared) {
      const u128 expected = pack(key, value);
      const u128 seen = swap_slot(reinterpret_cast<u128*>(z), expected, pack(key_bits(-w.i, w.j), w.mine));
      if (seen != expected) {
        key = static_cast<std::uint64_t>(seen);
        value = static_cast<std::uint64_t>(seen >> 64);
        continue;
      }
    } else {
      z[0] = key_bits(-w.i, w.j);
      z[1] = w.mine;
    }
    if (is_free) return visited::placed;
    // The element put out walks on in w.
    w.i = -row;
    w.j = col;
    w.mine = value;
    w.st = hash::pair_state(w.i, w.j);
    w.count = 1;
    while (w.st.slot0(mask) != h) {
      if (++w.count > hash::max_collisions) return visited::too_long;
      w.st.next();
    }
    break;
  }
  if (w.count >= hash::max_collisions) return visited::too_long;
  w.st.next();
  ++w.count;
  w.h = w.st.slot0(mask);
  __builtin_prefetch(x + w.h, 1);
  return visited::walks_on;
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
  walk w[lanes];
  int busy = 0;
  for (walk& l : w) busy += start_walk(l, x, mask, next);
  while (busy > 0) {
    for (walk& l : w) {
      if (l.h < 0) continue;
      const visited v = visit<shared>(x, mask, l);
      if (v == visited::too_long) return false;
      if (v == visited::placed && !start_walk(l, x, mask, next)) --busy;
    }
  }
  return true;
}

// place_all on several threads (slots swapped) or on one (plain stores).
template <class Next>
bool place(int threads, hash::slot* x, std::uint64_t mask, Next& next) {
  return threads > 1 ? place_all<true>(x, mask, next) : place_all<false>(x, mask, next);
}

// The priority of the element a slot of the batch holds (kept plus one in
// the value field while the batch is placed).
inline std::uint64_t priority_of(const hash::slot& z) {
  std::uint64_t v;
  std::memcpy(&v, &z.value, sizeof v);
  return v - 1;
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
  // A large set (8 MB for a million positions) on the large blocks' kept
  // pages, not a fresh mapping faulted in afresh for every batch.
  std::vector<std::uint64_t, bigblock::allocator<std::uint64_t>> bits_;
  std::size_t wmask_ = 0;
};

// Set of new positions, one bit per addition, with their count before each
// word of it (side by side: a rank is one read), and the set of positions
// that were there already, in the same words: one block for both, so that
// the set of old positions (an eighth of a byte per addition, megabytes for
// a large batch) is no block of its own, fresh pages each batch under a
// memory limit, but lies in the large one with the pages it is made of.
struct plan {
  struct word {
    std::uint64_t bits = 0;
    i64 before = 0;         // new positions in the words before this one
    std::uint64_t old = 0;  // the additions of this word that were there
  };
  std::vector<word, bigblock::allocator<word>> is_new;  // one word more than needed, 0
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
  bool old_at(i64 k) const { return (is_new[static_cast<std::size_t>(k / 64)].old >> (k % 64)) & 1u; }
  // How many of additions k0..k1-1 were there already.
  i64 count_old(i64 k0, i64 k1) const {
    i64 n = 0;
    for (i64 k = k0; k < k1;) {
      const std::uint64_t w = is_new[static_cast<std::size_t>(k / 64)].old >> (k % 64);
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

// The batch as the stages of its placement see it: its additions (read by
// fill from source), the threads, the additions a thread takes at a time,
// and whether only positions with j >= i are kept (upper storage).
struct batch {
  i64 count;
  hashm_fill fill;
  const void* source;
  int threads;
  i64 chunk;
  bool upper;
};

// f(k0, k1) over the chunks of additions begin..end-1, taken in turn by the
// threads.
template <class F>
void over_chunks(const batch& b, i64 begin, i64 end, const F& f) {
  if (end <= begin) return;
  const i64 c0 = begin / b.chunk, c1 = (end - 1) / b.chunk + 1;
  threads::run_shared(b.threads, c1 - c0, [&](i64 c) {
    f(std::max(begin, (c0 + c) * b.chunk), std::min(end, (c0 + c + 1) * b.chunk));
  });
}

// The additions of a chunk read a window at a time into a buffer of at
// most window additions whatever the chunk's length: a buffer of a whole
// chunk (megabytes) would be a fresh mapping of the system's each time, its
// pages faulted in again.
//
// The buffers are the run's, kept from one stage and batch to the next
// (window_buffers): the threads of a batch are new at each stage, and a
// buffer of a thread's own, freed as it ends, went back to a heap the C
// library trims at once where its thresholds are fixed, its pages faulted
// in again by the next thread. A stage makes ready one buffer for each of
// its threads on the calling thread before they start, so that what the
// run holds is the same whatever order its threads run in.
struct window_buffers {
  std::mutex lock;
  i64 window = 0;  // additions a buffer holds
  std::vector<std::unique_ptr<hashm_addition[]>> idle;
  int made = 0;  // buffers of this window, idle or in use
};
window_buffers& buffers() { return runtime::instance<window_buffers>(); }

// At least `threads` buffers of `window` additions, made here; those of
// another window (a changed setting) are dropped once none is in use.
void ready_windows(int threads, i64 window) {
  window_buffers& w = buffers();
  std::lock_guard<std::mutex> g(w.lock);
  if (w.window != window && w.made == static_cast<int>(w.idle.size())) {
    w.idle.clear();
    w.made = 0;
    w.window = window;
  }
  for (; w.made < threads; ++w.made) w.idle.emplace_back(new hashm_addition[static_cast<std::size_t>(window)]);
}

struct additions_window {
  const batch& b;
  i64 window;
  std::unique_ptr<hashm_addition[]> buf;
  i64 w0 = 0, w1 = 0;  // the additions held now, w0..w1-1

  additions_window(const batch& bt, i64 wd);
  ~additions_window();
  additions_window(const additions_window&) = delete;
  additions_window& operator=(const additions_window&) = delete;
  // The additions k..min(k1, k + window) - 1 read (the window from k).
  void read_from(i64 k, i64 k1) {
    w0 = k;
    w1 = std::min(k1, k + window);
    b.fill(b.source, w0, w1, buf.get());
  }
  // Addition k of the window.
  const hashm_addition& at(i64 k) const { return buf[static_cast<std::size_t>(k - w0)]; }
};

// One of the idle buffers of its window (ready_windows made one for each
// thread); a new one only where a caller made none ready.
additions_window::additions_window(const batch& bt, i64 wd) : b(bt), window(std::max<i64>(1, wd)) {
  window_buffers& w = buffers();
  {
    std::lock_guard<std::mutex> g(w.lock);
    if (w.window == window && !w.idle.empty()) {
      buf = std::move(w.idle.back());
      w.idle.pop_back();
      return;
    }
    if (w.window == window) ++w.made;
  }
  buf.reset(new hashm_addition[static_cast<std::size_t>(window)]);
}

// The buffer kept for the next window of its size.
additions_window::~additions_window() {
  window_buffers& w = buffers();
  std::lock_guard<std::mutex> g(w.lock);
  if (w.window != window) return;
  try {
    w.idle.push_back(std::move(buf));
  } catch (...) {
    // no room to keep it: freed
    --w.made;
  }
}

i64 window_of() { return std::max<i64>(1, state().batch_window); }

// f(k0, k1, additions) over the chunks, each chunk's additions read a
// window at a time: f is called for every window, k0..k1-1 within one
// chunk.
template <class F>
void over_additions(const batch& b, i64 begin, i64 end, const F& f) {
  const i64 window = window_of();
  ready_windows(b.threads, window);
  over_chunks(b, begin, end, [&](i64 k0, i64 k1) {
    additions_window w(b, window);
    for (i64 s0 = k0; s0 < k1; s0 = w.w1) {
      w.read_from(s0, k1);
      f(w.w0, w.w1, &w.at(w.w0));
    }
  });
}

// ------------------------------------------------------------ planning

// Whether the batch may be placed rather than added one by one: the hash of
// hash_type 2 with its growth rule, at least batch_min additions, and a
// table (its waiting additions applied first) aligned for 16-byte swaps,
// within its fill limit and with slot numbers in 32 bits.
bool placement_fits(i64 count, sparse_hashm& m) {
  const State& s = state();
  if (count < s.batch_min || m.status != 1 || s.hash_type != 2 || !s.hash_size_power2 || s.hash_incr != 2.0f ||
      s.maxfill != 0.8f || !m.has_table())
    return false;
  m.settle();
  const hash::slot* x = store::table(m).data();
  return reinterpret_cast<std::uintptr_t>(x) % 16 == 0 && !over(store::filled(m), store::nel(m)) &&
         store::nel(m) <= (i64{1} << 32);
}

// Whether the nel slots of x are as the placement needs them: free slots
// holding nothing, used ones with positive rows (the batch marks its own
// slots with negative rows).
bool usual_slots(int threads, const hash::slot* x, i64 nel) {
  std::atomic<bool> unusual{false};
  over_slots(threads, nel, [&](i64 h0, i64 h1) {
    for (i64 h = h0; h < h1; ++h) {
      const hash::slot& t = x[h];
      std::uint64_t v;
      std::memcpy(&v, &t.value, sizeof v);
      if ((t.row == 0 && (t.col != 0 || v != 0)) || t.row < 0) unusual.store(true, std::memory_order_relaxed);
    }
  });
  return !unusual.load();
}

// Which additions are new positions and which were there in x (nel slots,
// filled of them used), and the ranks of the new ones. False when an
// addition kept has a row or column below 1.
bool find_new(const batch& b, const hash::slot* x, i64 nel, i64 filled, plan& p) {
  p.is_new.assign(static_cast<std::size_t>(b.count / 64 + 1), plan::word{});
  const std::uint64_t mask = static_cast<std::uint64_t>(nel - 1);
  held_filter held;
  held.build(b.threads, x, nel, filled);
  std::atomic<bool> unusual{false};
  over_additions(b, 0, b.count, [&](i64 k0, i64 k1, const hashm_addition* a) {
    for (i64 k = k0; k < k1; ++k, ++a) {
      if (b.upper && a->j < a->i) continue;
      if (a->i < 1 || a->j < 1) {
        unusual.store(true, std::memory_order_relaxed);
        return;
      }
      const std::size_t w = static_cast<std::size_t>(k / 64);
      const std::uint64_t bit = std::uint64_t{1} << (k % 64);
      if (held.may_hold(static_cast<std::int32_t>(a->i), static_cast<std::int32_t>(a->j)) &&
          find(x, mask, a->i, a->j) >= 0)
        p.is_new[w].old |= bit;
      else
        p.is_new[w].bits |= bit;
    }
  });
  if (unusual.load()) return false;
  i64 total_new = 0;
  for (plan::word& w : p.is_new) {
    w.before = total_new;
    total_new += std::popcount(w.bits);
  }
  return true;
}

// The batch cut right after each insertion that takes the count of used
// slots past the fill limit (the test is monotone in the count), the table
// doubling each time. None when the doubled table would have to grow again
// at the next new position (not this scheme), or slot numbers would pass
// 32 bits.
std::vector<segment> cut_at_growths(const plan& p, i64 count, i64 filled, i64 nel) {
  std::vector<segment> parts;
  const i64 total_new = p.rank(count);
  i64 f = filled, q = 0, begin = 0;
  for (;;) {
    const i64 left = total_new - q;
    if (left == 0 || !over(f + left, nel)) {
      parts.push_back({begin, count, false});
      return parts;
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
    nel = sizepower2(static_cast<i64>(state().hash_incr * static_cast<float>(nel)));
    begin = k + 1;
    if (over(f, nel) || nel > (i64{1} << 32)) return {};
  }
}

// The plan of the batch against m's table, and its parts; no part when the
// batch is to go one by one (a slot or an addition out of the usual, or
// growths too close).
std::vector<segment> plan_batch(const batch& b, sparse_hashm& m, plan& p) {
  const hash::slot* x = store::table(m).data();
  const i64 nel = store::nel(m), filled = store::filled(m);
  if (!usual_slots(b.threads, x, nel) || !find_new(b, x, nel, filled, p)) return {};
  return cut_at_growths(p, b.count, filled, nel);
}

// ------------------------------------------------------------ a part

// The new positions of the additions k0..k1-1 (read at a), one after the
// other, for place_all: each with its addition's number as priority, its
// value kept in vals at its rank q in the part. None left once another
// thread has failed.
struct new_positions {
  const plan& p;
  additions_window& a;
  i64 k1, k, q;
  double* vals;
  const std::atomic<bool>& failed;
  bool operator()(std::int32_t& i, std::int32_t& j, std::uint64_t& prio) {
    while (k < k1 && !p.new_at(k)) ++k;
    if (k == k1 || failed.load(std::memory_order_relaxed)) return false;
    // The window moved on as the placement needs it (read from the next
    // new position: a window with none is never read).
    if (k >= a.w1) a.read_from(k, k1);
    const hashm_addition& e = a.at(k);
    vals[static_cast<std::size_t>(q++)] = e.value;
    i = e.i;
    j = e.j;
    prio = static_cast<std::uint64_t>(k++);
    return true;
  }
};

// The new positions of a part placed in t (mask + 1 slots), their values
// kept by rank: each chunk of additions on a thread, one placement over
// the chunk however many windows its additions are read in.
void place_new(const batch& b, const plan& p, const segment& part, hash::slot* t, std::uint64_t mask,
               double* vals) {
  const i64 qb = p.rank(part.begin);
  const i64 window = window_of();
  ready_windows(b.threads, window);
  std::atomic<bool> failed{false};
  over_chunks(b, part.begin, part.end, [&](i64 k0, i64 k1) {
    additions_window a(b, window);
    new_positions next{p, a, k1, k0, p.rank(k0) - qb, vals, failed};
    if (!place(b.threads, t, mask, next)) failed.store(true);
  });
  if (failed.load()) too_many_collisions();
}

// One pass over the nel slots of t in slot order: each new position, known
// by its priority, gets its row back and its value (0.0 + value, what
// adding onto a fresh slot gives) from vals by its rank in the part (qb:
// the rank of the part's first addition).
void settle_new(int threads, hash::slot* t, i64 nel, const plan& p, i64 qb, const double* vals) {
  over_slots(threads, nel, [&](i64 h0, i64 h1) {
    auto prio_at = [&](i64 h) { return static_cast<i64>(priority_of(t[h])); };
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
}

// The value of addition a added onto its slot in t, where its position was
// before the batch; false when it is not found.
inline bool add_onto(hash::slot* t, std::uint64_t mask, const hashm_addition& a) {
  const i64 h = find(t, mask, a.i, a.j);
  if (h < 0) return false;
  t[h].value += a.value;
  return true;
}

// add_onto for the additions k0..k1-1 whose positions were there: asked
// for one by one when they are a few among many (a diagonal met in each
// row), else read together, the slots of those ahead fetched. False when
// one is not found.
bool add_held_chunk(const batch& b, const plan& p, i64 k0, i64 k1, hash::slot* t, std::uint64_t mask) {
  const i64 olds = p.count_old(k0, k1);
  if (olds == 0) return true;
  if (olds * 64 < k1 - k0) {
    for (i64 k = k0; k < k1; ++k) {
      if (!p.old_at(k)) continue;
      hashm_addition a;
      b.fill(b.source, k, k + 1, &a);
      if (!add_onto(t, mask, a)) return false;
    }
    return true;
  }
  additions_window w(b, window_of());
  for (i64 s0 = k0; s0 < k1; s0 = w.w1) {
    w.read_from(s0, k1);
    const hashm_addition* a = &w.at(s0);
    for (i64 k = s0; k < w.w1; ++k, ++a) {
      if (k + ahead < w.w1 && p.old_at(k + ahead)) fetch_probes(t, mask, a[ahead].i, a[ahead].j, 2);
      if (p.old_at(k) && !add_onto(t, mask, *a)) return false;
    }
  }
  return true;
}

// One part of the batch added to m's table as it stands: the new positions
// placed and settled, then the values of the positions that were there
// added (each position once: no two threads on one slot), and the used
// count raised by the new ones.
void add_part(const batch& b, const plan& p, const segment& part, sparse_hashm& m, double* vals) {
  hash::slot* t = store::table(m).data();
  const std::uint64_t mask = static_cast<std::uint64_t>(store::nel(m) - 1);
  const i64 qb = p.rank(part.begin), qe = p.rank(part.end);
  place_new(b, p, part, t, mask, vals);
  settle_new(b.threads, t, store::nel(m), p, qb, vals);
  std::atomic<bool> failed{false};
  over_chunks(b, part.begin, part.end, [&](i64 k0, i64 k1) {
    if (!add_held_chunk(b, p, k0, k1, t, mask)) failed.store(true);
  });
  if (failed.load()) too_many_collisions();
  store::filled(m) += qe - qb;
}

// ------------------------------------------------------------ growth

// The held slots h0..h1-1 of the old table, one after the other, for
// place_all: each with its old slot number as priority. None left once
// another thread has failed.
struct held_slots {
  const hash::slot* old;
  i64 h, h1;
  const std::atomic<bool>& failed;
  bool operator()(std::int32_t& i, std::int32_t& j, std::uint64_t& prio) {
    while (h < h1 && old[h].row == 0) ++h;
    if (h == h1 || failed.load(std::memory_order_relaxed)) return false;
    i = old[h].row;
    j = old[h].col;
    prio = static_cast<std::uint64_t>(h++);
    return true;
  }
};

// The old table's elements (old_nel slots) placed in nx (new_nel slots),
// then a pass over nx in slot order that gives each its row back and its
// value (0.0 + value, as the one-by-one refill adds it).
void refill(int threads, const hash::slot* old, i64 old_nel, hash::slot* nx, i64 new_nel) {
  const std::uint64_t mask = static_cast<std::uint64_t>(new_nel - 1);
  std::atomic<bool> failed{false};
  over_slots(threads, old_nel, [&](i64 h0, i64 h1) {
    held_slots next{old, h0, h1, failed};
    if (!place(threads, nx, mask, next)) failed.store(true);
  });
  if (failed.load()) too_many_collisions();
  over_slots(threads, new_nel, [&](i64 h0, i64 h1) {
    for (i64 h = h0; h < h1; ++h) {
      if (h + ahead < h1 && nx[h + ahead].row < 0)
        __builtin_prefetch(&old[static_cast<std::size_t>(priority_of(nx[h + ahead]))]);
      hash::slot& z = nx[h];
      if (z.row >= 0) continue;
      z.value = 0.0 + old[static_cast<std::size_t>(priority_of(z))].value;
      z.row = -z.row;
    }
  });
}

// m's table doubled and refilled, each element with its old slot index as
// priority, as the one-by-one refill goes in old slot order. The new table
// is set up by grown_table, which checks it against the memory when m's
// owner asked for that; the growth line is written as the one-by-one growth
// writes it.
void grow_table(int threads, sparse_hashm& m) {
  const i64 old_nel = store::nel(m), old_filled = store::filled(m);
  const i64 asked = static_cast<i64>(state().hash_incr * static_cast<float>(old_nel));
  sparse_hashm y;
  grown_table(y, m, asked);
  hash::slot* nx = store::table(y).data();
  const i64 new_nel = store::nel(y);
  if (reinterpret_cast<std::uintptr_t>(nx) % 16 != 0) runtime::stop("hash matrix: table not aligned");
  refill(threads, store::table(m).data(), old_nel, nx, new_nel);
  if (m.report_growth) growth_line(old_nel, asked, old_filled);
  store::table(m) = std::move(store::table(y));
  store::nel(m) = new_nel;
}

}  // namespace

void add_sparse_hashm_batch(i64 count, hashm_fill fill, const void* source, sparse_hashm& m) {
  if (count <= 0) return;
  const State& s = state();
  const int threads = s.batch_threads > 0 ? s.batch_threads : machine::usable_cpus();
  if (!placement_fits(count, m)) {
    one_by_one(count, fill, source, m);
    return;
  }
  const batch b{count, fill, source, threads, chunk_size(count, threads), m.storage != 'f'};
  plan p;
  const std::vector<segment> parts = plan_batch(b, m, p);
  if (parts.empty()) {
    one_by_one(count, fill, source, m);
    return;
  }
  // Values of the new positions of a part by their rank in it: written in
  // addition order while they are placed, read when the table is swept in
  // slot order. Sized for the largest part, left uninitialised.
  i64 most = 0;
  for (const segment& part : parts) most = std::max(most, p.rank(part.end) - p.rank(part.begin));
  const bigblock::block<double> vals(static_cast<std::size_t>(most));
  for (const segment& part : parts) {
    add_part(b, p, part, m, vals.get());
    if (!part.grows) break;
    grow_table(threads, m);
  }
}

}  // namespace sparsem
