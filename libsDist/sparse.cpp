// Storage types of module sparsem: dense and packed matrices, the hash
// matrix, compressed and linked rows, and the conversions between them.
#include <cmath>
#include <cstdio>
#include <string>

#include "layout.h"
#include "runtime.h"
#include "sparsem.h"

namespace sparsem {

// With hash_type 2 in force, the next zero_sparse_hashm replaces hash_size_power2, hash_incr and
// maxfill by its own values, so the three set here last only under another hash type.
void reset_settings() {
  default_hash_size = 5000;
  hash_type = 2;
  hash_size_power2 = false;
  hash_incr = 1.5f;
  maxfill = 0.9f;
  default_conv = 1e-10f;
  default_rounds = 1000;
  default_relax = 1.0f;
  default_zerosol = true;
  sparsem_msg = 2;
}

// An argument left out keeps the setting in force, so one value can be changed without naming the
// rest.
void default_iter(std::optional<float> conv, std::optional<int> rounds, std::optional<float> relax,
                  std::optional<bool> zerosol) {
  if (conv) default_conv = *conv;
  if (rounds) default_rounds = *rounds;
  if (relax) default_relax = *relax;
  if (zerosol) default_zerosol = *zerosol;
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
  // Storage that already has the right shape is cleared in place, which spares an allocation when
  // a matrix is zeroed again and again.
  if (!m.x.empty() && m.x.rows() == k && m.x.cols() == k)
    m.x.fill(0.0);
  else
    m.x = Mat<double>(k, k, 0.0);
  m.n = n;
}

void zero_dense_symm(dense_symm& m, i64 n) {
  // The packed triangle holds n(n + 1)/2 elements: 10 for n = 4.
  i64 len = n > 0 ? n * (n + 1) / 2 : 0;
  if (!m.x.empty() && m.x.size() == len && m.n == n)
    m.x.fill(0.0);
  else
    m.x = Vec<double>(len, 0.0);
  m.n = n;
}

void deall_densem(densem& m) { init_densem(m); }
void deall_dense_symm(dense_symm& m) { init_dense_symm(m); }

// Takes every step-th row and column from the corner (i1, j1): i1 = 2, i2 = 8, step = 3 gives g =
// 3 and rows 2, 5 and 8. y must be another object than x, because it is emptied before x is read.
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
  // Existing storage is kept when the shapes agree; otherwise it is replaced before the element
  // copy, which needs a destination of the same length.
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
  // The logarithm is taken of n - 1 so that a power of two maps to itself: 5000 gives exponent 12
  // and a size of 8192, and 8192 gives 8192 again. For n = 1 the logarithm would be that of 0,
  // hence the early return.
  if (n <= 1) return 1;
  int t = static_cast<int>(std::log(static_cast<double>(n - 1)) / std::log(2.0));
  return i64{1} << (t + 1);
}

// Drops the table but leaves nel as it was; deall_sparse_hashm clears that too.
void init_sparse_hashm(sparse_hashm& m) {
  m.n = 0;
  m.filled = 0;
  m.status = 0;
  m.storage = 'u';
  m.x = hash::slot_table();
}

// Makes m an empty matrix of order n that accepts additions. The table size comes from size if
// that is positive, else from the table m already has, else from default_hash_size, so a matrix
// that has grown once keeps its larger table when it is zeroed for the next use.
void zero_sparse_hashm(sparse_hashm& m, i64 n, i64 size, std::string_view storage) {
  // The inline probe finds slots with the mask nel - 1, which covers the whole table only when nel
  // is a power of two. Sizes are therefore rounded up, and growth doubles them so that they stay
  // powers of two.
  if (hash_type == 2) {
    hash_size_power2 = true;
    hash_incr = 2.0f;
    maxfill = 0.8f;
  }
  i64 nel;
  if (size > 0)
    nel = hash_size_power2 ? sizepower2(size) : size;
  else if (!m.has_table())
    nel = hash_size_power2 ? sizepower2(default_hash_size) : default_hash_size;
  else
    nel = m.nel;
  // The same size and order: the slots are cleared and the allocation is kept.
  if (m.has_table() && static_cast<i64>(m.x.size()) == nel && m.n == n) {
    m.x.clear_slots();
  } else {
    m.x = hash::slot_table();  // the old table goes before the new one comes
    m.x = hash::slot_table(nel);
  }
  m.nel = nel;
  m.n = n;
  m.filled = 0;
  // Status 1 is what add, set and get require before they touch the table.
  m.status = 1;
  m.storage = (!storage.empty() && storage[0] == 'f') ? 'f' : 'u';
}

void deall_sparse_hashm(sparse_hashm& m) {
  init_sparse_hashm(m);
  m.nel = 0;
}

namespace {

// Insertion (mode 1) or search (mode 0) of (i, j) in the table of m under
// the selected hash. The common case, hash_type 2, probes inline.
[[gnu::always_inline]] inline i64 probe(sparse_hashm& m, i64 i, i64 j, int mode) {
  // Returns a slot number counted from 1, 0 when a search ends at an empty slot, or -1 when the
  // collision limit is reached. A slot claimed in mode 1 gets only its indices; the callers that
  // add to its value rely on cleared slots holding 0.
  if (hash_type != 2) return hash::hashvr_old(i, j, m.x.data(), m.nel, mode, m.filled);
  hash::pair_state st(i, j);
  // For nel = 8192 the mask is 8191, so the masked hash is a slot number from 0 to 8191.
  const std::uint64_t mask = static_cast<std::uint64_t>(m.nel - 1);
  // Slots hold 4-byte indices, so rows and columns must fit in 32 bits.
  const auto i4 = static_cast<std::int32_t>(i), j4 = static_cast<std::int32_t>(j);
  hash::slot* x = m.x.data();
  for (int count = 1;; ++count) {
    i64 h0 = st.slot0(mask);
    hash::slot& s = x[h0];
    if (s.row == i4 && s.col == j4 && (i4 | j4) != 0) return h0 + 1;
    // Row and column both 0 mark a free slot. Nothing here deletes single elements, so the first
    // free slot on the probe path proves that the pair is absent.
    if (s.row == 0 && s.col == 0) {
      if (mode != 1) return mode == 0 ? 0 : h0 + 1;
      s.row = i4;
      s.col = j4;
      ++m.filled;
      return h0 + 1;
    }
    // Bounds the walk in a crowded table. add_sparse_hashm answers the -1 by growing the table,
    // set_sparse_hashm by stopping the run.
    if (count >= hash::max_collisions) {
      runtime::out_line("Pb 5000 collisions");
      return -1;
    }
    st.next();
  }
}

void grow(sparse_hashm& m);

inline i64 search(const sparse_hashm& m, i64 i, i64 j) {
  // The cast is needed because probe takes a matrix it may change; only mode 1 claims slots and
  // counts them in filled.
  return probe(const_cast<sparse_hashm&>(m), i, j, 0);  // mode 0 writes nothing
}

// Moves the elements of the old table into y in old slot order, as
// add_sparse_hashm would one by one. The slots of elements a few places
// ahead are prefetched: the order of insertion (which decides where
// colliding elements land) is unchanged.
void refill(const hash::slot_table& old, sparse_hashm& y) {
  const i64 nel = static_cast<i64>(old.size());
  const bool fast = hash_type == 2 && y.status == 1;
  i64 k = 0;
  if (fast) {
    constexpr i64 ahead = 16;
    const std::uint64_t mask = static_cast<std::uint64_t>(y.nel - 1);
    // Used only to choose what to prefetch, so it has no influence on where elements land.
    const std::uint64_t old_mask = static_cast<std::uint64_t>(nel - 1);
    hash::slot* nx = y.x.data();
    for (; k < nel; ++k) {
      if (k + ahead < nel) {
        const hash::slot& f = old[static_cast<std::size_t>(k + ahead)];
        // A row of 0 is an empty slot of the old table and has nothing to move.
        if (f.row != 0) {
          // An element at its first slot of the old table lands at the same
          // place or nel further on: those writes run in two ascending
          // streams that need no help. Only displaced elements are fetched.
          hash::pair_state st(f.row, f.col);
          if (st.slot0(old_mask) != k + ahead) __builtin_prefetch(nx + st.slot0(mask), 1);
        }
      }
      const hash::slot& s = old[static_cast<std::size_t>(k)];
      if (s.row == 0) continue;
      // The new element would take y past its fill limit: leave the rest
      // to the general addition, which grows y first.
      if (static_cast<float>(y.filled + 1) / static_cast<float>(y.nel) > maxfill) break;
      const i64 slot = probe(y, s.row, s.col, 1);
      // The probe gave up on a long chain. The element is added after y has grown, and the general
      // addition searches the new table from the start.
      if (slot < 1) {
        grow(y);
        add_sparse_hashm(s.value, s.row, s.col, y);
        continue;
      }
      // Taken again for each element because grow may have replaced the table of y since the last
      // one.
      nx = y.x.data();
      nx[slot - 1].value += s.value;
    }
  }
  // Moves whatever the fast loop left, or the whole table when that loop did not run.
  for (; k < nel; ++k) {
    const hash::slot& s = old[static_cast<std::size_t>(k)];
    if (s.row != 0) add_sparse_hashm(s.value, s.row, s.col, y);
  }
}

// Builds a larger table, moves every element into it and puts it in place of the old one. Slot
// numbers and pointers taken before the call are void afterwards, so callers must probe again.
void grow(sparse_hashm& m) {
  const i64 old_nel = m.nel, old_filled = m.filled;
  // The size asked for, before zero_sparse_hashm rounds it: 8192 slots with hash_incr 2 ask for
  // 16384.
  const i64 asked = static_cast<i64>(hash_incr * static_cast<float>(old_nel));
  sparse_hashm y;
  // The order and the storage kind are handed on; with the wrong kind, add_sparse_hashm would drop
  // elements below the diagonal while refilling.
  zero_sparse_hashm(y, m.n, asked, m.storage == 'f' ? "f" : "u");
  refill(m.x, y);
  char buf[128];
  std::snprintf(buf, sizeof buf, "hash matrix increased from %15lld to %15lld %% filled: ",
                static_cast<long long>(old_nel), static_cast<long long>(asked));
  std::string line(buf);
  layout::put_f(line, static_cast<double>(static_cast<float>(old_filled) / static_cast<float>(old_nel)),
                10, 4);
  runtime::out_line(line);
  m = std::move(y);
}

}  // namespace

// Adds value to element (i, j), creating it if absent. The loop repeats until a probe yields a
// usable slot, with the table growing on the way as needed.
void add_sparse_hashm(double value, i64 i, i64 j, sparse_hashm& m) {
  for (;;) {
    if (m.status != 1) runtime::stop("Structure sparse_hashm not ready; probably destroyed by solving");
    // Upper storage ignores elements below the diagonal without a message, so a caller may offer
    // both halves of a symmetric matrix and have each pair counted once.
    if (m.storage != 'f' && j < i) return;
    i64 s = probe(m, i, j, 1);
    // The fill is checked after the insertion. With 8192 slots and a limit of 0.8, the 6553rd
    // element (0.7999) stays and the 6554th (0.80005) makes the table grow. That element already
    // has a slot with value 0, which grow carries over, so the second probe finds it rather than
    // creating it again.
    if (s == -1 || static_cast<float>(m.filled) / static_cast<float>(m.nel) > maxfill) {
      grow(m);
      s = probe(m, i, j, 1);
    }
    // Even the larger table gave no slot: the next turn probes again and grows it once more.
    if (s < 1) continue;
    m.x[static_cast<std::size_t>(s - 1)].value += value;
    return;
  }
}

// Replaces the value instead of adding to it. Unlike add_sparse_hashm it does not enlarge the
// table, so a probe that reaches the collision limit stops the run.
void set_sparse_hashm(double value, i64 i, i64 j, sparse_hashm& m) {
  if (m.status != 1) runtime::stop("Structure sparse_hashm not ready; probably sorted");
  if (m.storage != 'f' && j < i) return;
  i64 s = probe(m, i, j, 1);
  if (s == -1) runtime::stop("hash matrix too small");
  m.x[static_cast<std::size_t>(s - 1)].value = value;
}

// An absent element reads as 0. So does one below the diagonal in upper storage, where the caller
// has to ask for (j, i) instead.
double get_sparse_hashm(i64 i, i64 j, const sparse_hashm& m) {
  if (m.status != 1) runtime::stop("Structure sparse_hashm not ready; probably sorted");
  if (m.storage != 'f' && j < i) return 0.0;
  i64 s = search(m, i, j);
  return s > 0 ? m.x[static_cast<std::size_t>(s - 1)].value : 0.0;
}

// Gives the slot number counted from 1, or 0 if the element or the table is absent. Neither status
// nor triangle is checked here, and the number holds only until the table grows or is cleared.
i64 find_slot(i64 i, i64 j, const sparse_hashm& m) {
  if (!m.has_table()) return 0;
  return search(m, i, j);
}

// A matrix of status 1 is copied as it stands. One of status 2 is inserted anew row by row, so
// that y ends with status 1 and can take additions.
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
  // Row r is counted at r + 1, so that the running sum leaves in start(r) the number of elements
  // in earlier rows. With 2, 0 and 3 elements in rows 1 to 3, start(1) to start(4) become 0, 2, 2
  // and 5.
  for (const hash::slot& s : x.x)
    if (s.row != 0) ++start[static_cast<std::size_t>(s.row) + 1];
  for (i64 r = 1; r <= n + 1; ++r) start[static_cast<std::size_t>(r)] += start[static_cast<std::size_t>(r - 1)];
  std::vector<i64> order(static_cast<std::size_t>(start[static_cast<std::size_t>(n + 1)]));
  {
    // A copy serves as the moving positions, since start is still needed as the row bounds below.
    std::vector<i64> next(start.begin(), start.end());
    for (i64 k = 0; k < static_cast<i64>(x.x.size()); ++k) {
      const hash::slot& s = x.x[static_cast<std::size_t>(k)];
      if (s.row != 0) order[static_cast<std::size_t>(next[static_cast<std::size_t>(s.row)]++)] = k;
    }
  }
  // The table of y is handed to tmp so that zero_sparse_hashm can reuse it when size and order
  // agree.
  sparse_hashm tmp;
  tmp.nel = y.nel;
  tmp.x = std::move(y.x);
  tmp.n = y.n;
  zero_sparse_hashm(tmp, n);
  for (i64 r = 1; r <= n; ++r) {
    const i64 b = start[static_cast<std::size_t>(r)], e = start[static_cast<std::size_t>(r + 1)];
    double d = 0.0;
    for (i64 t = b; t < e; ++t) {
      const hash::slot& s = x.x[static_cast<std::size_t>(order[static_cast<std::size_t>(t)])];
      if (s.col == r) d = s.value;
    }
    // The diagonal goes in first and is added even when x has none, so every row of the copy has a
    // diagonal element, possibly 0.
    add_sparse_hashm(d, r, r, tmp);
    for (i64 t = b; t < e; ++t) {
      const hash::slot& s = x.x[static_cast<std::size_t>(order[static_cast<std::size_t>(t)])];
      if (s.col > r) add_sparse_hashm(s.value, r, s.col, tmp);
    }
  }
  y = std::move(tmp);
}

void block_hashm(sparse_hashm& y, const sparse_hashm& x, i64 i1, i64 i2, i64 j1, i64 j2,
                 i64 step) {
  if (i2 - i1 != j2 - j1) runtime::stop("BLOCK_HASHM: matrix not square");
  // Built aside and moved at the end, so y may be the same matrix as x.
  sparse_hashm b;
  zero_sparse_hashm(b, (i2 - i1) / step + 1, 0, x.storage == 'f' ? "f" : "u");
  for (const hash::slot& s : x.x) {
    if (s.row == 0) continue;
    const i64 i = s.row, j = s.col;
    // Keeps the rows and columns on the grid of step and renumbers them from 1: with i1 = 3 and
    // step = 2, row 7 becomes row 3 and row 6 is left out.
    if (i >= i1 && i <= i2 && (i - i1) % step == 0 && j >= j1 && j <= j2 && (j - j1) % step == 0)
      add_sparse_hashm(s.value, (i - i1) / step + 1, (j - j1) / step + 1, b);
  }
  y = std::move(b);
}

void hashm_upper_full(sparse_hashm& y, const sparse_hashm& x) {
  if (x.storage != 'u') runtime::stop("HASHM_UPPER_FULL: original matrix not upper");
  // Zeroing y would wipe x when they are the same matrix, so the result is made in a temporary
  // first.
  if (&y == &x) {
    sparse_hashm t;
    hashm_upper_full(t, x);
    y = std::move(t);
    return;
  }
  zero_sparse_hashm(y, x.n, 0, "f");
  for (const hash::slot& s : x.x) {
    if (s.row == 0) continue;
    add_sparse_hashm(s.value, s.row, s.col, y);
    // The mirrored element is added only off the diagonal; a diagonal element would otherwise be
    // doubled.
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
  // Only the upper half is taken over and the lower half is not compared with it, so x is taken to
  // be symmetric.
  zero_sparse_hashm(y, x.n, 0, "u");
  for (const hash::slot& s : x.x)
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

// Releases the arrays instead of filling them with zeros: the pattern of nonzeros is lost as well.
void zero_sparse_ija(sparse_ija& m) {
  if (m.allocated()) init_sparse_ija(m);
}

void deall_sparse_ija(sparse_ija& m) { init_sparse_ija(m); }

// Scans the whole row because columns need not be in ascending order; the hash conversions leave
// them in table order. An element that is not stored reads as 0.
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
  // One entry more than there are rows: ia(n + 1) is one past the last element and closes row n.
  m.ia = Vec<i64>(n + 1, 0);
  m.ja = Vec<int>(nel, 0);
  m.a = Vec<double>(nel, 0.0);
}
}  // namespace

// Works in two passes, one to count the chosen elements of each row and one to place them, so the
// arrays are allocated once at their exact size. Elements keep the order they have in x.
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
  // The counts have served their purpose; from here cnt(r) is the number of elements already
  // placed in row r.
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

// The first call makes n empty row heads. Later calls keep every node and only set the values to
// 0, so the pattern can be filled again without allocation; a different n stops the run.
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
  // Packs the upper triangle row by row. For n = 4, row 1 takes positions 1 to 4 and element (2,
  // 3) goes to 4 + 3 - 1 = 6. The lower triangle of dense is not read.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = i; j <= n; ++j) symm.x((i - 1) * n + j - i * (i - 1) / 2) = dense.x(i, j);
}

void convert_hash_densem(densem& dense, const sparse_hashm& hashm) {
  zero_densem(dense, hashm.n);
  const bool upper = hashm.storage == 'u';
  for (const hash::slot& s : hashm.x) {
    if (s.row == 0) continue;
    dense.x(s.row, s.col) += s.value;
    // Upper storage holds each off-diagonal pair once, so it is mirrored here; full storage
    // already has both elements.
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

// Writes compressed rows with the diagonal first in each row, present even if the hash matrix
// lacks it. With full = 1 each off-diagonal element goes into both its rows, otherwise only into
// the row of its smaller index.
void convert_hash_ija_general(sparse_ija& ija, const sparse_hashm& hashm, int full) {
  if (hashm.storage == 'f')
    runtime::stop("CONVERT_HASH_IJA_GENERAL: not yet implemented for full-stored matrix");
  const i64 n = hashm.n;
  const bool both = full == 1;
  Vec<i64> cnt(n, 0);
  i64 offdiag = 0;
  for (const hash::slot& s : hashm.x) {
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
  // For n = 3 with elements (1, 3) and (2, 2), the upper form has 3 + 1 = 4 places and ia = 1, 3,
  // 4, 5; the full form has 5 places and ia = 1, 3, 4, 6.
  allocate_ija(r, n, n + offdiag);
  r.ia(1) = 1;
  for (i64 i = 1; i <= n; ++i) {
    r.ja(r.ia(i)) = static_cast<int>(i);
    // Stays 0 unless the pass below meets a diagonal element for this row.
    r.a(r.ia(i)) = 0.0;
    r.ia(i + 1) = r.ia(i) + cnt(i) + 1;
  }
  // From here on cnt(i) is the offset of the next free position of row i.
  cnt.fill(1);
  for (const hash::slot& s : hashm.x) {
    if (s.row <= 0) continue;
    if (s.row == s.col) {
      r.a(r.ia(s.row)) = s.value;
    } else if (s.row < s.col) {
      // Off-diagonal columns follow in the order of the hash table, not sorted.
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
      // Only the upper half is read and then mirrored, so compressed rows holding one half or both
      // give the same dense matrix.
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

// The diagonal is stored even where it is 0, while zeros off it are left out. The counting and the
// filling loop must use the same test, or elements would run over into the next row. Columns come
// out ascending.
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
  // ia(n + 1) - 1 is the number of elements to be placed; more than m of them stops the run before
  // anything is written to ja or a.
  if (ia(n + 1) - 1 > m) runtime::stop("Too small parameter m in hashia:should be > ", ia(n + 1));
  if (ja.size() < m) ja = Vec<int>(m, 0);
  if (a.size() < m) a = Vec<double>(m, 0.0);
  std::fill(cnt.begin(), cnt.end(), 0);
  for (i64 k = 0; k < nel; ++k) {
    const hash::slot& s = x[k];
    // Must skip the same slots as the counting pass, otherwise the row starts in ia would not fit.
    if (s.row == 0 || !valid(s)) continue;
    const i64 p = ia(s.row) + cnt[static_cast<std::size_t>(s.row)]++;
    ja(p) = s.col;
    a(p) = s.value;
  }
  // Elements with an index over n are left out of the result and reported once with their number;
  // the run goes on.
  if (bad > 0) runtime::say(bad, " elements in HASH->IJA conversion had index(es) over ", n);
}
