// Storage types of module sparsem: dense and packed matrices, the hash
// matrix, compressed and linked rows, and the conversions between them.
#include <cmath>
#include <cstdio>
#include <string>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/memory.h"
#include "sparse/sparsem.h"
#include "sparse/sparsem_store.h"

namespace sparsem {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

void default_iter(std::optional<float> conv, std::optional<int> rounds, std::optional<float> relax,
                  std::optional<bool> zerosol) {
  if (conv) state().default_conv = *conv;
  if (rounds) state().default_rounds = *rounds;
  if (relax) state().default_relax = *relax;
  if (zerosol) state().default_zerosol = *zerosol;
}

// ================================================================ dense and packed

void upper_triangle_stop() { runtime::stop("Warning !!! this is an upper-triangular matrix"); }

void init_densem(densem& m) {
  m.n = 0;
  m.x.clear();
}
void init_dense_symm(dense_symm& m) {
  m.n = 0;
  m.x.clear();
}

void zero_densem(densem& m, i64 n) {
  i64 k = n > 0 ? n : 0;
  if (!m.x.empty() && m.x.rows() == k && m.x.cols() == k)
    m.x.fill(0.0);
  else
    m.x = Mat<double>(k, k, 0.0);
  m.n = n;
}

void zero_dense_symm(dense_symm& m, i64 n) {
  i64 len = n > 0 ? n * (n + 1) / 2 : 0;
  if (!m.x.empty() && m.x.size() == len && m.n == n)
    m.x.fill(0.0);
  else
    m.x = Vec<double>(len, 0.0);
  m.n = n;
}

void deall_densem(densem& m) { init_densem(m); }
void deall_dense_symm(dense_symm& m) { init_dense_symm(m); }

void block_densem(densem& y, const densem& x, i64 i1, i64 i2, i64 j1, i64 j2, i64 step) {
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCK_DENSEM: matrix not square");
  i64 g = (i2 - i1) / step + 1;
  init_densem(y);
  zero_densem(y, g);
  for (i64 l = 1; l <= g; ++l)
    for (i64 k = 1; k <= g; ++k) y.x(k, l) = x.x(i1 + (k - 1) * step, j1 + (l - 1) * step);
}

void copy_dense(densem& y, const densem& x) {
  if (&y == &x) return;
  if (!(y.x.rows() == x.x.rows() && y.x.cols() == x.x.cols() && y.n == x.n))
    y.x = Mat<double>(x.x.rows(), x.x.cols());
  std::copy(x.x.std().begin(), x.x.std().end(), y.x.std().begin());
  y.n = x.n;
}

void copy_symm(dense_symm& y, const dense_symm& x) {
  if (&y == &x) return;
  if (!(y.x.size() == x.x.size() && y.n == x.n)) y.x = Vec<double>(x.x.size());
  std::copy(x.x.begin(), x.x.end(), y.x.begin());
  y.n = x.n;
}

// ================================================================ hash matrix

i64 sizepower2(i64 n) {
  if (n <= 1) return 1;
  int t = static_cast<int>(std::log(static_cast<double>(n - 1)) / std::log(2.0));
  return i64{1} << (t + 1);
}

// Additions made but not yet applied, oldest first. Each one keeps the hash
// state of its element, from which its probe sequence goes on.
struct sparse_hashm::waiting_adds {
  static constexpr int depth = 32;
  struct entry {
    hash::pair_state st;
    std::int32_t i = 0, j = 0;
    double value = 0;
  };
  entry e[depth];
  int head = 0;  // oldest entry; the count is the matrix's waiting_count_
};

namespace {
using store = hashm_store;
}  // namespace

inline sparse_hashm::waiting_adds& hashm_store::waiting(sparse_hashm& m) {
  if (!m.waiting_) m.waiting_ = std::make_unique<sparse_hashm::waiting_adds>();
  return *m.waiting_;
}

sparse_hashm::sparse_hashm(const sparse_hashm& o)
    : n(o.n),
      status(o.status),
      storage(o.storage),
      report_growth(o.report_growth),
      memory_check(o.memory_check),
      memory_advice(o.memory_advice) {
  o.settle();
  nel_ = o.nel_;
  filled_ = o.filled_;
  x_ = o.x_;
}
sparse_hashm& sparse_hashm::operator=(const sparse_hashm& o) {
  if (this != &o) *this = sparse_hashm(o);  // the waiting additions of *this go with it
  return *this;
}
sparse_hashm::sparse_hashm(sparse_hashm&& o) noexcept { *this = std::move(o); }
sparse_hashm& sparse_hashm::operator=(sparse_hashm&& o) noexcept {
  if (this == &o) return *this;
  n = o.n;
  status = o.status;
  storage = o.storage;
  report_growth = o.report_growth;
  memory_check = o.memory_check;
  memory_advice = std::move(o.memory_advice);
  nel_ = o.nel_;
  filled_ = o.filled_;
  x_ = std::move(o.x_);
  waiting_ = std::move(o.waiting_);
  waiting_count_ = o.waiting_count_;
  adds_in_row_ = o.adds_in_row_;
  o.waiting_count_ = o.adds_in_row_ = 0;
  return *this;
}
sparse_hashm::sparse_hashm() = default;
sparse_hashm::~sparse_hashm() = default;

void init_sparse_hashm(sparse_hashm& m) {
  m.settle();  // the additions made before are carried out, lines and all
  m.n = 0;
  store::filled(m) = 0;
  m.status = 0;
  m.storage = 'u';
  store::table(m) = hash::slot_table();
}

namespace {

// Stops the run with m's message when a new table of nel slots needs more
// memory than the process can still be given (see memory_check).
void check_memory(const sparse_hashm& m, i64 nel) {
  const i64 need = nel * static_cast<i64>(sizeof(hash::slot));
  const i64 room = memory::available_memory();
  if (room < 0 || need <= room) return;
  std::string text = " hash matrix: a table of " + std::to_string(nel) + " slots needs " + std::to_string(need) +
                     " bytes (" + memory::memory_text(need) + "), more than the " + std::to_string(room) +
                     " bytes (" + memory::memory_text(room) + ") of memory available\n";
  text += m.memory_advice;
  runtime::stop_text(std::move(text));
}

}  // namespace

void grown_table(sparse_hashm& y, const sparse_hashm& m, i64 asked) {
  y.report_growth = m.report_growth;
  y.memory_check = m.memory_check;
  y.memory_advice = m.memory_advice;
  zero_sparse_hashm(y, m.n, asked, m.storage == 'f' ? "f" : "u");
}

void zero_sparse_hashm(sparse_hashm& m, i64 n, i64 size, std::string_view storage) {
  if (state().hash_type == 2) {
    state().hash_size_power2 = true;
    state().hash_incr = 2.0f;
    state().maxfill = 0.8f;
  }
  m.settle();  // the size kept is the one the additions made
  hash::slot_table& x = store::table(m);
  i64 nel;
  if (size > 0)
    nel = state().hash_size_power2 ? sizepower2(size) : size;
  else if (!m.has_table())
    nel = state().hash_size_power2 ? sizepower2(state().default_hash_size) : state().default_hash_size;
  else
    nel = store::nel(m);
  if (m.has_table() && static_cast<i64>(x.size()) == nel && m.n == n) {
    x.clear_slots();
  } else {
    x = hash::slot_table();  // the old table goes before the new one comes
    if (m.memory_check) {
      // Left as not set up if the new table does not fit.
      store::nel(m) = 0;
      store::filled(m) = 0;
      m.status = 0;
      check_memory(m, nel);
    }
    x = hash::slot_table(nel);
  }
  store::nel(m) = nel;
  m.n = n;
  store::filled(m) = 0;
  m.status = 1;
  m.storage = (!storage.empty() && storage[0] == 'f') ? 'f' : 'u';
}

void deall_sparse_hashm(sparse_hashm& m) {
  init_sparse_hashm(m);
  store::nel(m) = 0;
}

namespace {

// Insertion (mode 1) or search (mode 0) of (i4, j4) in the table of m along
// the probe sequence that starts at st (hash_type 2).
[[gnu::always_inline]] inline i64 probe_from(sparse_hashm& m, hash::pair_state st, std::int32_t i4,
                                             std::int32_t j4, int mode) {
  const std::uint64_t mask = static_cast<std::uint64_t>(store::nel(m) - 1);
  hash::slot* x = store::table(m).data();
  for (int count = 1;; ++count) {
    i64 h0 = st.slot0(mask);
    hash::slot& s = x[h0];
    if (s.row == i4 && s.col == j4 && (i4 | j4) != 0) return h0 + 1;
    if (s.row == 0 && s.col == 0) {
      if (mode != 1) return mode == 0 ? 0 : h0 + 1;
      s.row = i4;
      s.col = j4;
      ++store::filled(m);
      return h0 + 1;
    }
    if (count >= hash::max_collisions) {
      runtime::out_line("Pb 5000 collisions");
      return -1;
    }
    st.next();
  }
}

// The same under the selected hash. The common case, hash_type 2, probes
// inline.
[[gnu::always_inline]] inline i64 probe(sparse_hashm& m, i64 i, i64 j, int mode) {
  if (state().hash_type != 2)
    return hash::hashvr_old(i, j, store::table(m).data(), store::nel(m), mode, store::filled(m));
  return probe_from(m, hash::pair_state(i, j), static_cast<std::int32_t>(i),
                    static_cast<std::int32_t>(j), mode);
}

// Asks for the first n slots of the probe sequence of st to be fetched.
[[gnu::always_inline]] inline void prefetch_probes(const hash::slot* x, std::uint64_t mask,
                                                   hash::pair_state st, int n) {
  for (int t = 0;;) {
    __builtin_prefetch(x + st.slot0(mask), 1);
    if (++t == n) break;
    st.next();
  }
}

void grow(sparse_hashm& m);

// One addition applied at once: insert (along st when given), grow when the
// table passes its fill limit, add the value.
void add_now(double value, const hash::pair_state* st, i64 i, i64 j, sparse_hashm& m) {
  auto find = [&] {
    return st ? probe_from(m, *st, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), 1)
              : probe(m, i, j, 1);
  };
  for (;;) {
    i64 s = find();
    if (s == -1 ||
        static_cast<float>(store::filled(m)) / static_cast<float>(store::nel(m)) > state().maxfill) {
      grow(m);
      s = find();
    }
    if (s < 1) continue;
    store::table(m)[static_cast<std::size_t>(s - 1)].value += value;
    return;
  }
}

inline i64 search(const sparse_hashm& m, i64 i, i64 j) {
  m.settle();
  return probe(const_cast<sparse_hashm&>(m), i, j, 0);  // mode 0 writes nothing
}

// Moves the elements of the old table into y in old slot order, as
// add_sparse_hashm would one by one. The order of insertion (which decides
// where colliding elements land) is unchanged; the slots that elements
// some places ahead will probe are fetched in the meantime. An element at
// its first slot of the old table lands at the same place or nel further on:
// those writes run in two ascending streams, and only the slot that follows
// in case of a collision is fetched for them; a displaced element gets its
// first two slots fetched.
void refill(const hash::slot_table& old, sparse_hashm& y) {
  const i64 nel = static_cast<i64>(old.size());
  i64 k = 0;
  if (state().hash_type == 2 && y.status == 1) {
    constexpr int ahead = 32;
    struct pending {
      hash::pair_state st;
      i64 k = 0;
    };
    pending ring[ahead];
    int head = 0, count = 0;
    const std::uint64_t mask = static_cast<std::uint64_t>(store::nel(y) - 1);
    const std::uint64_t old_mask = static_cast<std::uint64_t>(nel - 1);
    const hash::slot* ox = old.data();
    i64 kp = 0;  // next old slot to look at ahead
    for (;;) {
      for (; count < ahead && kp < nel; ++kp) {
        const hash::slot& f = ox[kp];
        if (f.row == 0) continue;
        pending& a = ring[(head + count++) % ahead];
        a.st = hash::pair_state(f.row, f.col);
        a.k = kp;
        const hash::slot* nx = store::table(y).data();
        if (a.st.slot0(old_mask) != kp) {
          prefetch_probes(nx, mask, a.st, 2);
        } else {
          hash::pair_state t = a.st;
          t.next();
          __builtin_prefetch(nx + t.slot0(mask), 1);
        }
      }
      if (count == 0) {
        k = nel;
        break;
      }
      const pending& a = ring[head];
      const hash::slot& s = ox[a.k];
      // The new element would take y past its fill limit: leave the rest
      // to the general addition, which grows y first.
      if (static_cast<float>(store::filled(y) + 1) / static_cast<float>(store::nel(y)) > state().maxfill) {
        k = a.k;
        break;
      }
      const i64 slot = probe_from(y, a.st, s.row, s.col, 1);
      if (slot < 1) {  // 5000 collisions: the general addition grows y
        k = a.k;
        break;
      }
      store::table(y)[static_cast<std::size_t>(slot - 1)].value += s.value;
      head = (head + 1) % ahead;
      --count;
    }
  }
  for (; k < nel; ++k) {
    const hash::slot& s = old[static_cast<std::size_t>(k)];
    if (s.row != 0) add_now(s.value, nullptr, s.row, s.col, y);
  }
}

}  // namespace

void growth_line(i64 old_nel, i64 asked, i64 old_filled) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "hash matrix increased from %15lld to %15lld %% filled: ",
                static_cast<long long>(old_nel), static_cast<long long>(asked));
  std::string line(buf);
  layout::put_f(line, static_cast<double>(static_cast<float>(old_filled) / static_cast<float>(old_nel)), 10, 4);
  runtime::out_line(line);
}

namespace {

void grow(sparse_hashm& m) {
  const i64 old_nel = store::nel(m), old_filled = store::filled(m);
  const i64 asked = static_cast<i64>(state().hash_incr * static_cast<float>(old_nel));
  sparse_hashm y;
  grown_table(y, m, asked);
  refill(store::table(m), y);
  if (m.report_growth) growth_line(old_nel, asked, old_filled);
  // Only the storage moves: m keeps its own waiting additions.
  store::table(m) = std::move(store::table(y));
  store::nel(m) = store::nel(y);
  store::filled(m) = store::filled(y);
}

}  // namespace

namespace {
// The oldest waiting addition of m carried out.
inline void apply_oldest(sparse_hashm& m) {
  using W = sparse_hashm::waiting_adds;
  W& q = store::waiting(m);
  const W::entry e = q.e[q.head];
  q.head = (q.head + 1) % W::depth;
  --store::waiting_count(m);
  add_now(e.value, &e.st, e.i, e.j, m);
}
}  // namespace

void sparse_hashm::apply_waiting() const {
  auto& m = const_cast<sparse_hashm&>(*this);  // only mutable members change
  while (waiting_count_ != 0) apply_oldest(m);
}

void add_sparse_hashm(double value, i64 i, i64 j, sparse_hashm& m) {
  if (m.status != 1) runtime::stop("Structure sparse_hashm not ready; probably destroyed by solving");
  if (m.storage != 'f' && j < i) return;
  // Applied at once, after any waiting ones: additions that come one at a
  // time between reads (until the eighth in a row), since they gain nothing
  // from waiting; and an addition that could take the table past its fill
  // limit, counting every waiting one as new, so that growth and its line
  // come with the call that causes them.
  int& in_row = store::adds_in_row(m);
  int& count = store::waiting_count(m);
  if (in_row < 8 || state().hash_type != 2 ||
      static_cast<float>(store::filled(m) + count + 1) / static_cast<float>(store::nel(m)) > state().maxfill) {
    if (in_row < 8) ++in_row;
    store::apply_waiting(m);
    add_now(value, nullptr, i, j, m);
    return;
  }
  auto& q = store::waiting(m);
  const hash::pair_state st(i, j);
  prefetch_probes(store::table(m).data(), static_cast<std::uint64_t>(store::nel(m) - 1), st, 3);
  using W = sparse_hashm::waiting_adds;
  if (count == W::depth) apply_oldest(m);
  q.e[(q.head + count) % W::depth] = {st, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j),
                                       value};
  ++count;
}

void set_sparse_hashm(double value, i64 i, i64 j, sparse_hashm& m) {
  if (m.status != 1) runtime::stop("Structure sparse_hashm not ready; probably sorted");
  if (m.storage != 'f' && j < i) return;
  m.settle();
  i64 s = probe(m, i, j, 1);
  if (s == -1) runtime::stop("hash matrix too small");
  m.x()[static_cast<std::size_t>(s - 1)].value = value;
}

double get_sparse_hashm(i64 i, i64 j, const sparse_hashm& m) {
  if (m.status != 1) runtime::stop("Structure sparse_hashm not ready; probably sorted");
  if (m.storage != 'f' && j < i) return 0.0;
  i64 s = search(m, i, j);
  return s > 0 ? m.x()[static_cast<std::size_t>(s - 1)].value : 0.0;
}

i64 find_slot(i64 i, i64 j, const sparse_hashm& m) {
  if (!m.has_table()) return 0;
  return search(m, i, j);
}

void copy_hashm(sparse_hashm& y, const sparse_hashm& x) {
  if (&y == &x) return;
  if (x.status == 1) {
    y = x;
    return;
  }
  if (x.status != 2) runtime::stop("sparse_hashm matrix empty");
  if (x.storage == 'f')
    runtime::stop("CONVERT_HASH_IJA: not yet implemented for full-stored hash matrix");
  const i64 n = x.n;
  // Slots of each row in slot order, found in two counting passes.
  std::vector<i64> start(static_cast<std::size_t>(n + 2), 0);
  for (const hash::slot& s : x.x())
    if (s.row != 0) ++start[static_cast<std::size_t>(s.row) + 1];
  for (i64 r = 1; r <= n + 1; ++r) start[static_cast<std::size_t>(r)] += start[static_cast<std::size_t>(r - 1)];
  std::vector<i64> order(static_cast<std::size_t>(start[static_cast<std::size_t>(n + 1)]));
  {
    std::vector<i64> next(start.begin(), start.end());
    for (i64 k = 0; k < static_cast<i64>(x.x().size()); ++k) {
      const hash::slot& s = x.x()[static_cast<std::size_t>(k)];
      if (s.row != 0) order[static_cast<std::size_t>(next[static_cast<std::size_t>(s.row)]++)] = k;
    }
  }
  // y's table is taken over when it has the size asked for.
  sparse_hashm tmp;
  store::nel(tmp) = store::nel(y);
  store::table(tmp) = std::move(store::table(y));
  tmp.n = y.n;
  zero_sparse_hashm(tmp, n);
  for (i64 r = 1; r <= n; ++r) {
    const i64 b = start[static_cast<std::size_t>(r)], e = start[static_cast<std::size_t>(r + 1)];
    double d = 0.0;
    for (i64 t = b; t < e; ++t) {
      const hash::slot& s = x.x()[static_cast<std::size_t>(order[static_cast<std::size_t>(t)])];
      if (s.col == r) d = s.value;
    }
    add_sparse_hashm(d, r, r, tmp);
    for (i64 t = b; t < e; ++t) {
      const hash::slot& s = x.x()[static_cast<std::size_t>(order[static_cast<std::size_t>(t)])];
      if (s.col > r) add_sparse_hashm(s.value, r, s.col, tmp);
    }
  }
  y = std::move(tmp);
}

void block_hashm(sparse_hashm& y, const sparse_hashm& x, i64 i1, i64 i2, i64 j1, i64 j2,
                 i64 step) {
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCK_HASHM: matrix not square");
  sparse_hashm b;
  zero_sparse_hashm(b, (i2 - i1) / step + 1, 0, x.storage == 'f' ? "f" : "u");
  for (const hash::slot& s : x.x()) {
    if (s.row == 0) continue;
    const i64 i = s.row, j = s.col;
    if (i >= i1 && i <= i2 && (i - i1) % step == 0 && j >= j1 && j <= j2 && (j - j1) % step == 0)
      add_sparse_hashm(s.value, (i - i1) / step + 1, (j - j1) / step + 1, b);
  }
  y = std::move(b);
}

void hashm_upper_full(sparse_hashm& y, const sparse_hashm& x) {
  if (x.storage != 'u') runtime::stop("HASHM_UPPER_FULL: original matrix not upper");
  if (&y == &x) {
    sparse_hashm t;
    hashm_upper_full(t, x);
    y = std::move(t);
    return;
  }
  zero_sparse_hashm(y, x.n, 0, "f");
  for (const hash::slot& s : x.x()) {
    if (s.row == 0) continue;
    add_sparse_hashm(s.value, s.row, s.col, y);
    if (s.row < s.col) add_sparse_hashm(s.value, s.col, s.row, y);
  }
}

void hashm_full_upper(sparse_hashm& y, const sparse_hashm& x) {
  if (x.storage != 'f') runtime::stop("HASHM_FULL_UPPER: original matrix not full storage");
  if (&y == &x) {
    sparse_hashm t;
    hashm_full_upper(t, x);
    y = std::move(t);
    return;
  }
  zero_sparse_hashm(y, x.n, 0, "u");
  for (const hash::slot& s : x.x())
    if (s.row != 0 && s.col >= s.row) add_sparse_hashm(s.value, s.row, s.col, y);
}

// ================================================================ compressed and linked rows

void init_sparse_ija(sparse_ija& m) {
  m.n = 0;
  m.nel = 0;
  m.ia.clear();
  m.ja.clear();
  m.a.clear();
}

void zero_sparse_ija(sparse_ija& m) {
  if (m.allocated()) init_sparse_ija(m);
}

void deall_sparse_ija(sparse_ija& m) { init_sparse_ija(m); }

double get_sparse_ija(i64 i, i64 j, const sparse_ija& m) {
  for (i64 k = m.ia(i); k < m.ia(i + 1); ++k)
    if (m.ja(k) == j) return m.a(k);
  return 0.0;
}

namespace {
// Arrays of a compressed-row record allocated at their final size.
void allocate_ija(sparse_ija& m, i64 n, i64 nel) {
  init_sparse_ija(m);
  m.n = n;
  m.nel = nel;
  m.ia = Vec<i64>(n + 1, 0);
  m.ja = Vec<int>(nel, 0);
  m.a = Vec<double>(nel, 0.0);
}
}  // namespace

void block_ija(sparse_ija& y, const sparse_ija& x, i64 i1, i64 i2, i64 j1, i64 j2, i64 step) {
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCK_IJA: matrix not square");
  const i64 nb = (i2 - i1) / step + 1;
  auto taken = [&](i64 c) { return c >= j1 && c <= j2 && (c - j1) % step == 0; };
  Vec<i64> cnt(nb, 0);
  for (i64 i = i1; i <= i2; i += step)
    for (i64 k = x.ia(i); k < x.ia(i + 1); ++k)
      if (taken(x.ja(k))) ++cnt((i - i1) / step + 1);
  i64 nel = 0;
  for (i64 r = 1; r <= nb; ++r) nel += cnt(r);
  sparse_ija b;
  allocate_ija(b, nb, nel);
  b.ia(1) = 1;
  for (i64 r = 1; r <= nb; ++r) b.ia(r + 1) = b.ia(r) + cnt(r);
  cnt.fill(0);
  for (i64 i = i1; i <= i2; i += step) {
    const i64 r = (i - i1) / step + 1;
    for (i64 k = x.ia(i); k < x.ia(i + 1); ++k) {
      const i64 c = x.ja(k);
      if (!taken(c)) continue;
      const i64 p = b.ia(r) + cnt(r)++;
      b.ja(p) = static_cast<int>((c - j1) / step + 1);
      b.a(p) = x.a(k);
    }
  }
  y = std::move(b);
}

void copy_ija(sparse_ija& y, const sparse_ija& x) {
  if (&y == &x) return;
  init_sparse_ija(y);
  y.n = x.n;
  y.nel = x.nel;
  y.ia = x.ia;
  y.ja = x.ja;
  y.a = x.a;
}

void init_ll(sparse_ll& m) {
  m.n = 0;
  m.rows.clear();
  m.allocated = false;
}

void zero_ll(sparse_ll& m, i64 n) {
  if (!m.allocated) {
    m.rows = std::vector<ll_node>(static_cast<std::size_t>(n > 0 ? n : 0));
    m.allocated = true;
    m.n = n;
    return;
  }
  if (n != m.n) runtime::stop("reset in sparse_ll not yet implemented");
  for (ll_node& head : m.rows)
    for (ll_node* p = &head; p != nullptr; p = p->next.get()) p->value = 0.0f;
}

// ================================================================ conversions

void convert_half_dense(densem& dense, const dense_symm& symm) {
  const i64 n = symm.n;
  zero_densem(dense, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) dense.x(i, j) = symm.x(pos_symm_sp(i, j, n));
}

void convert_densem_half(dense_symm& symm, const densem& dense) {
  const i64 n = dense.n;
  zero_dense_symm(symm, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i; j <= n; ++j) symm.x((i - 1) * n + j - i * (i - 1) / 2) = dense.x(i, j);
}

void convert_hash_densem(densem& dense, const sparse_hashm& hashm) {
  zero_densem(dense, hashm.n);
  const bool upper = hashm.storage == 'u';
  for (const hash::slot& s : hashm.x()) {
    if (s.row == 0) continue;
    dense.x(s.row, s.col) += s.value;
    if (upper && s.row != s.col) dense.x(s.col, s.row) += s.value;
  }
}

void convert_densem_hashm(sparse_hashm& hashm, const densem& dense) {
  const i64 n = dense.n;
  zero_sparse_hashm(hashm, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j)
      if (dense.x(i, j) != 0.0) add_sparse_hashm(dense.x(i, j), i, j, hashm);
}

void convert_hash_ija(sparse_ija& ija, const sparse_hashm& hashm) {
  if (hashm.storage == 'f')
    runtime::stop("CONVERT_HASH_IJA: not yet implemented for full-stored hash matrix");
  convert_hash_ija_general(ija, hashm, 0);
}

void convert_hash_ija_general(sparse_ija& ija, const sparse_hashm& hashm, int full) {
  if (hashm.storage == 'f')
    runtime::stop("CONVERT_HASH_IJA_GENERAL: not yet implemented for full-stored matrix");
  const i64 n = hashm.n;
  const bool both = full == 1;
  Vec<i64> cnt(n, 0);
  i64 offdiag = 0;
  for (const hash::slot& s : hashm.x()) {
    if (s.row <= 0 || s.row == s.col) continue;
    if (!both) {
      ++cnt(s.row);
      ++offdiag;
    } else if (s.row < s.col) {
      ++cnt(s.row);
      ++cnt(s.col);
      offdiag += 2;
    }
  }
  sparse_ija r;
  allocate_ija(r, n, n + offdiag);
  r.ia(1) = 1;
  for (i64 i = 1; i <= n; ++i) {
    r.ja(r.ia(i)) = static_cast<int>(i);
    r.a(r.ia(i)) = 0.0;
    r.ia(i + 1) = r.ia(i) + cnt(i) + 1;
  }
  // From here on cnt(i) is the offset of the next free position of row i.
  cnt.fill(1);
  for (const hash::slot& s : hashm.x()) {
    if (s.row <= 0) continue;
    if (s.row == s.col) {
      r.a(r.ia(s.row)) = s.value;
    } else if (s.row < s.col) {
      i64 p = r.ia(s.row) + cnt(s.row)++;
      r.ja(p) = s.col;
      r.a(p) = s.value;
      if (both) {
        p = r.ia(s.col) + cnt(s.col)++;
        r.ja(p) = s.row;
        r.a(p) = s.value;
      }
    }
  }
  ija = std::move(r);
}

void convert_ija_densem(densem& dense, const sparse_ija& ija) {
  zero_densem(dense, ija.n);
  for (i64 i = 1; i <= ija.n; ++i)
    for (i64 k = ija.ia(i); k < ija.ia(i + 1); ++k) {
      const i64 j = ija.ja(k);
      if (j < i) continue;
      dense.x(i, j) += ija.a(k);
      if (j != i) dense.x(j, i) += ija.a(k);
    }
}

void convert_ija_hash(sparse_hashm& hashm, const sparse_ija& ija) {
  zero_sparse_hashm(hashm, ija.n);
  for (i64 i = 1; i <= ija.n; ++i)
    for (i64 k = ija.ia(i); k < ija.ia(i + 1); ++k) add_sparse_hashm(ija.a(k), i, ija.ja(k), hashm);
}

void convert_densem_ija(sparse_ija& ija, const densem& dense) {
  const i64 n = dense.n;
  Vec<i64> cnt(n, 0);
  i64 nel = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i; j <= n; ++j)
      if (j == i || dense.x(i, j) != 0.0) ++cnt(i), ++nel;
  sparse_ija r;
  allocate_ija(r, n, nel);
  r.ia(1) = 1;
  for (i64 i = 1; i <= n; ++i) r.ia(i + 1) = r.ia(i) + cnt(i);
  for (i64 i = 1; i <= n; ++i) {
    i64 p = r.ia(i);
    for (i64 j = i; j <= n; ++j)
      if (j == i || dense.x(i, j) != 0.0) {
        r.ja(p) = static_cast<int>(j);
        r.a(p) = dense.x(i, j);
        ++p;
      }
  }
  ija = std::move(r);
}

}  // namespace sparsem

// ================================================================ hashia1

void hashia1(const hash::slot* x, i64 nel, i64 n, Vec<i64>& ia, Vec<int>& ja, Vec<double>& a,
             i64 m) {
  std::vector<i64> cnt(static_cast<std::size_t>(n > 0 ? n : 0) + 1, 0);
  i64 bad = 0;
  auto valid = [&](const hash::slot& s) { return s.row <= n && s.col <= n; };
  for (i64 k = 0; k < nel; ++k) {
    const hash::slot& s = x[k];
    if (s.row == 0) continue;
    if (!valid(s))
      ++bad;
    else
      ++cnt[static_cast<std::size_t>(s.row)];
  }
  if (ia.size() < n + 1) ia = Vec<i64>(n + 1, 0);
  ia(1) = 1;
  for (i64 i = 1; i <= n; ++i) ia(i + 1) = ia(i) + cnt[static_cast<std::size_t>(i)];
  if (ia(n + 1) - 1 > m) runtime::stop("Too small parameter m in hashia:should be > ", ia(n + 1));
  if (ja.size() < m) ja = Vec<int>(m, 0);
  if (a.size() < m) a = Vec<double>(m, 0.0);
  std::fill(cnt.begin(), cnt.end(), 0);
  for (i64 k = 0; k < nel; ++k) {
    const hash::slot& s = x[k];
    if (s.row == 0 || !valid(s)) continue;
    const i64 p = ia(s.row) + cnt[static_cast<std::size_t>(s.row)]++;
    ja(p) = s.col;
    a(p) = s.value;
  }
  if (bad > 0) runtime::say(bad, " elements in HASH->IJA conversion had index(es) over ", n);
}
