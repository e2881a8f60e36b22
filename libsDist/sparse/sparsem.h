// Matrix storage: dense square (densem), packed symmetric (dense_symm),
// hash-addressed sparse (sparse_hashm), compressed-row sparse (sparse_ija)
// and linked-row sparse (sparse_ll) matrices; their element operations,
// copies, conversions, blocks, quadratic forms, traces, printing, and the
// Gauss-Seidel / SOR solvers with the module-wide solver defaults.
//
// Needs: matrix.h (Vec, Mat, i64), hash.h (slot layout, probe sequences),
// runtime.h (stop, out_line), layout.h (fixed fields of the printouts).
//
// Indices are 1-based everywhere. Dimensions, element counts and positions
// are 64-bit; row and column indices of the hash slots and of the
// compressed rows are 4-byte (a dimension stays below 2^31).
//
// Element operations check nothing but the triangle of a dense_symm:
// indices outside 1..n are the caller's error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/matrix.h"
#include "sparse/hash.h"

namespace sparsem {

// ================================================================ settings
// Module-wide settings (process-wide, as the solvers and hash matrices of
// every caller share them). state().reset() restores the start values.
struct State {
  // Hashing.
  int default_hash_size = 5000;       // slots asked for when no size is given
  int hash_type = 2;                  // 2: hash::hashvr; other: hashvr_old
  bool hash_size_power2 = false;      // sizes taken up to a power of two
  float hash_incr = 1.5f;             // growth factor of a full table
  float maxfill = 0.9f;               // fill fraction above which a table grows
  // Iterative solvers.
  float default_conv = 1e-10f;        // convergence criterion
  int default_rounds = 1000;          // largest number of rounds
  float default_relax = 1.0f;         // relaxation factor (1 = Gauss-Seidel)
  bool default_zerosol = true;        // solutions start from zero
  int sparsem_msg = 2;                // >1: closing lines of the solvers
  // Batches of additions (add_sparse_hashm_batch).
  int batch_threads = 0;              // threads; 0: every usable processor
  i64 batch_min = 100000;             // smaller batches are added one by one
  // Additions a thread of a batch reads at a time (at least 1): 64 KiB,
  // below the size from which the C library maps a block of its own, so
  // that the threads that follow take the same heap pages again.
  i64 batch_window = 4096;

  void reset();
};
State& state();

// Replaces each default that is given; absent ones keep their values.
void default_iter(std::optional<float> conv = std::nullopt, std::optional<int> rounds = std::nullopt,
                  std::optional<float> relax = std::nullopt,
                  std::optional<bool> zerosol = std::nullopt);

// ================================================================ types

// Dense square matrix; x(i, j) row i, column j. Empty: n = 0, x empty.
struct densem {
  i64 n = 0;
  Mat<double> x;
};

// Symmetric matrix held as its upper triangle packed row by row:
// x(pos) with pos = (i-1)*n + j - i*(i-1)/2, i <= j.
struct dense_symm {
  i64 n = 0;
  Vec<double> x;
};

// Open-addressing hash table of (row, column, value) slots. status 0: not set
// up, 1: ready, 2: compacted and sorted by the Gauss-Seidel solver (no more
// hashing). storage 'u': upper triangle (j < i ignored), 'f': full.
//
// When additions come in a row, add_sparse_hashm keeps the last few waiting
// in a short queue and fetches their slots from memory ahead of time, since
// each one lands on a random place of a table far larger than the caches.
// They are applied in the order they were made, so every slot ends up where
// it would have been without the queue, and a table that is about to grow
// is grown by the very addition that takes it there. Every read of the
// table, its size or its count (x(), nel(), filled(), slot(), copies)
// applies the waiting additions first: a reader sees exactly the matrix that
// the additions made. Reading is therefore not safe from several threads
// while additions wait. A matrix destroyed or assigned over drops its
// waiting additions.
//
// report_growth: a table that grows says so on standard output ("hash
// matrix increased from ..."); an owner whose output has a fixed set of
// lines (a cache of computed values) turns it off.
//
// memory_check: before a new table is made (set up at a new size, or grown
// while the old one is still held), its bytes are compared with the memory
// the process can still be given (memory::available_memory); a table that
// would not fit stops the run with a line that names both, followed by the
// text memory_advice (lines of the owner: what to do instead). Off by
// default; an owner whose table may outgrow the machine turns it on, so
// that the run stops with a message before the system kills it. Nothing is
// checked when the memory is unknown.
//
// Both settings belong to the owner: copies and moves carry them, and
// setting up or emptying the table keeps them.
class sparse_hashm {
 public:
  i64 n = 0;
  int status = 0;
  char storage = 'u';
  bool report_growth = true;
  bool memory_check = false;
  std::string memory_advice;

  sparse_hashm();
  sparse_hashm(const sparse_hashm& o);
  sparse_hashm& operator=(const sparse_hashm& o);
  sparse_hashm(sparse_hashm&&) noexcept;
  sparse_hashm& operator=(sparse_hashm&&) noexcept;
  ~sparse_hashm();

  // The slots: x()[k-1] is slot k, free when row == 0.
  hash::slot_table& x() { settle(); return x_; }
  const hash::slot_table& x() const { settle(); return x_; }
  i64 nel() const { settle(); return nel_; }        // number of slots
  i64 filled() const { settle(); return filled_; }  // used slots
  // Slot k, 1-based (the table walked in slot order: k = 1..nel, skip row 0).
  hash::slot& slot(i64 k) { return x()[static_cast<std::size_t>(k - 1)]; }
  const hash::slot& slot(i64 k) const { return x()[static_cast<std::size_t>(k - 1)]; }
  bool has_table() const { return !x_.empty(); }

  // Applies the additions still waiting (every read starts with it).
  void settle() const {
    adds_in_row_ = 0;
    if (waiting_count_ != 0) apply_waiting();
  }

  struct waiting_adds;  // the queue of additions, kept in sparsem.cpp

 private:
  friend struct hashm_store;
  void apply_waiting() const;

  // Logically constant: a reader applies the waiting additions, which
  // changes the storage but not the matrix it holds.
  mutable i64 nel_ = 0;
  mutable i64 filled_ = 0;
  mutable hash::slot_table x_;
  mutable std::unique_ptr<waiting_adds> waiting_;
  mutable int waiting_count_ = 0;  // additions in waiting_
  mutable int adds_in_row_ = 0;    // additions since the last read
};

// Compressed rows: the elements of row i at positions ia(i)..ia(i+1)-1 of
// ja (columns) and a (values); ia(1) = 1, ia(n+1) = nel + 1. An empty record
// has n = nel = 0 and no arrays (ia empty).
struct sparse_ija {
  i64 n = 0;
  i64 nel = 0;
  Vec<i64> ia;
  Vec<int> ja;
  Vec<double> a;
  bool allocated() const { return !ia.empty(); }
};

// Linked rows: the head of each row is its first node.
struct ll_node {
  int col = 0;
  float value = 0;
  std::unique_ptr<ll_node> next;
};
struct sparse_ll {
  i64 n = 0;
  std::vector<ll_node> rows;  // rows[i-1] is the head of row i
  bool allocated = false;
};

// ================================================================ dense and packed

void init_densem(densem& m);
void init_dense_symm(dense_symm& m);
void zero_densem(densem& m, i64 n);
void zero_dense_symm(dense_symm& m, i64 n);
void deall_densem(densem& m);
void deall_dense_symm(dense_symm& m);

inline void add_densem(double value, i64 i, i64 j, densem& m) { m.x(i, j) += value; }
inline void set_densem(double value, i64 i, i64 j, densem& m) { m.x(i, j) = value; }
inline double get_densem(i64 i, i64 j, const densem& m) { return m.x(i, j); }

// Position of (min(i,j), max(i,j)) in a packed triangle of dimension n.
inline i64 pos_symm_sp(i64 i, i64 j, i64 n) {
  i64 p = i < j ? i : j, q = i < j ? j : i;
  return (p - 1) * n + q - p * (p - 1) / 2;
}
[[noreturn]] void upper_triangle_stop();
inline void add_dense_symm(double value, i64 i, i64 j, dense_symm& m) {
  if (j < i) upper_triangle_stop();
  m.x((i - 1) * m.n + j - i * (i - 1) / 2) += value;
}
inline void set_dense_symm(double value, i64 i, i64 j, dense_symm& m) {
  if (j < i) upper_triangle_stop();
  m.x((i - 1) * m.n + j - i * (i - 1) / 2) = value;
}
inline double get_dense_symm(i64 i, i64 j, const dense_symm& m) {
  if (j < i) upper_triangle_stop();
  return m.x((i - 1) * m.n + j - i * (i - 1) / 2);
}

void print_x(const Mat<float>& x);
void print_densem(const densem& m);
void print_dense_symm(const dense_symm& m);
void block_densem(densem& y, const densem& x, i64 i1, i64 i2, i64 j1, i64 j2, i64 step = 1);
void copy_dense(densem& y, const densem& x);
void copy_symm(dense_symm& y, const dense_symm& x);

// ================================================================ hash matrix

i64 sizepower2(i64 n);
void init_sparse_hashm(sparse_hashm& m);
// size <= 0 means "not given"; storage: first character 'f' gives full.
void zero_sparse_hashm(sparse_hashm& m, i64 n, i64 size = 0, std::string_view storage = {});
void deall_sparse_hashm(sparse_hashm& m);
void add_sparse_hashm(double value, i64 i, i64 j, sparse_hashm& m);

// A batch of additions to a hash matrix: addition k (k = 0..count-1) adds
// value at (i, j). The matrix that results is the one that
// add_sparse_hashm(value_k, i_k, j_k, m) for k = 0, 1, ... in order makes,
// bit for bit: every slot's row, column and value, the slot count, the
// count of used slots and the growth lines, in the same order.
//
// Precondition: the positions of the batch (leaving out those below the
// diagonal of an upper-stored matrix) are distinct from each other; they may
// already be in the table.
//
// fill(k0, k1, out) writes additions k0..k1-1 into out[0..k1-k0-1]; it is
// called from several threads at once, for ranges that do not overlap, of
// any length down to one addition, and up to three times for the same
// addition; it must not throw.
//
// With the hash of hash_type 2 and at least batch_min additions, the new
// positions are placed on batch_threads threads (every usable processor
// when 0), many walks at a time on each: each one lands on the first
// slot of its probe sequence not held by an element that came before it,
// which is where the additions one by one put it; the table grows at the
// very addition that would grow it. Otherwise the additions are made one by
// one. A position that finds no place within 5000 probes (where the
// additions one by one would grow the table early) stops the run with a
// message rather than give a different table.
struct hashm_addition {
  double value = 0;
  std::int32_t i = 0, j = 0;
};
using hashm_fill = void (*)(const void* source, i64 k0, i64 k1, hashm_addition* out);
void add_sparse_hashm_batch(i64 count, hashm_fill fill, const void* source, sparse_hashm& m);
template <class Fill>
void add_sparse_hashm_batch(i64 count, const Fill& fill, sparse_hashm& m) {
  add_sparse_hashm_batch(
      count,
      [](const void* source, i64 k0, i64 k1, hashm_addition* out) {
        (*static_cast<const Fill*>(source))(k0, k1, out);
      },
      &fill, m);
}
void set_sparse_hashm(double value, i64 i, i64 j, sparse_hashm& m);
double get_sparse_hashm(i64 i, i64 j, const sparse_hashm& m);
// Slot of (i, j) by the matrix's hash (mode 0: 0 when absent), as the
// callers that keep slot numbers need it.
i64 find_slot(i64 i, i64 j, const sparse_hashm& m);
void print_sparse_hashm(const sparse_hashm& m, std::string_view mode = {});
void copy_hashm(sparse_hashm& y, const sparse_hashm& x);
void block_hashm(sparse_hashm& y, const sparse_hashm& x, i64 i1, i64 i2, i64 j1, i64 j2,
                 i64 step = 1);
void hashm_upper_full(sparse_hashm& y, const sparse_hashm& x);
void hashm_full_upper(sparse_hashm& y, const sparse_hashm& x);

// ================================================================ compressed and linked rows

void init_sparse_ija(sparse_ija& m);
void zero_sparse_ija(sparse_ija& m);
void deall_sparse_ija(sparse_ija& m);
double get_sparse_ija(i64 i, i64 j, const sparse_ija& m);
void print_sparse_ija(const sparse_ija& m, std::string_view mode = {});
void block_ija(sparse_ija& y, const sparse_ija& x, i64 i1, i64 i2, i64 j1, i64 j2, i64 step = 1);
void copy_ija(sparse_ija& y, const sparse_ija& x);
void init_ll(sparse_ll& m);
void zero_ll(sparse_ll& m, i64 n);

// ================================================================ conversions

void convert_half_dense(densem& dense, const dense_symm& symm);
void convert_densem_half(dense_symm& symm, const densem& dense);
void convert_hash_densem(densem& dense, const sparse_hashm& hashm);
void convert_densem_hashm(sparse_hashm& hashm, const densem& dense);
void convert_hash_ija(sparse_ija& ija, const sparse_hashm& hashm);
void convert_hash_ija_general(sparse_ija& ija, const sparse_hashm& hashm, int full = 0);
void convert_ija_densem(densem& dense, const sparse_ija& ija);
void convert_ija_hash(sparse_hashm& hashm, const sparse_ija& ija);
void convert_densem_ija(sparse_ija& ija, const densem& dense);

// ================================================================ quadratic forms and traces

double quadr_densem(const Vec<double>& x, const densem& a, const Vec<double>& y);
double quadr_hashm(const Vec<double>& x, const sparse_hashm& a, const Vec<double>& y);
double quadr_ija(const Vec<double>& x, const sparse_ija& a, const Vec<double>& y);
double trace_densem(const densem& a, const densem& b);
double trace_hashm(const sparse_hashm& a, const sparse_hashm& b);
double trace_ija(const sparse_ija& a, const sparse_ija& b);
double traceblock_densem(const densem& a, const densem& b, i64 i1, i64 i2, i64 j1, i64 j2,
                         i64 step = 1);
double traceblock_hashm(const sparse_hashm& a, const sparse_hashm& b, i64 i1, i64 i2, i64 j1,
                        i64 j2, i64 step = 1);
double traceblock_ija(const sparse_ija& a, const sparse_ija& b, i64 i1, i64 i2, i64 j1, i64 j2,
                      i64 step = 1);

// ================================================================ iterative solvers

void solve_dense_iter(const densem& a, const Vec<double>& rhs, Vec<double>& sol);
void solve_dense_symm_iter(const dense_symm& a, const Vec<double>& rhs, Vec<double>& sol);
void solve_sparse_hashm(sparse_hashm& a, const Vec<double>& rhs, Vec<double>& sol);
void solve_sparse_ija(const sparse_ija& a, const Vec<double>& rhs, Vec<double>& sol);
// Kernels on plain arrays (1-based vectors; a column-major n x n, ap packed).
void solve_dense_gs(i64 n, const double* a, const Vec<double>& rhs, Vec<double>& sol);
void solve_dense_symm_gs(i64 n, const double* ap, const Vec<double>& rhs, Vec<double>& sol);
void solve_sparse_hashm_gs(i64 n, const hash::slot* x, const Vec<double>& rhs, Vec<double>& sol,
                           i64 filled);
void solve_sparse_ija_gs(i64 n, const Vec<i64>& ia, const Vec<int>& ja, const Vec<double>& a,
                         const Vec<double>& rhs, Vec<double>& sol);
double rel_diff(double x1, double x2);

}  // namespace sparsem

// ================================================================ stand-alone table procedures

// Plain compressed rows (slot order, no diagonal first) of the nel slots of
// x whose indices lie in 1..n; m is the capacity of ja and a (resized to m
// when smaller). Slots with an index above n are left out and counted in a
// closing line. The caller's table is not changed: freeing a slot in the
// middle of a probe chain would hide the elements stored behind it.
void hashia1(const hash::slot* x, i64 nel, i64 n, Vec<i64>& ia, Vec<int>& ja, Vec<double>& a,
             i64 m);

// Moves the used slots (first component not 0) of a table of nel slots of
// ncol doubles (slot k at x[(k-1)*ncol]) to slots 1..filled, keeping their
// order; the other slots become 0.
void clusterr(double* x, i64 nel, int ncol, i64 filled);
void clusterr(hash::slot* x, i64 nel, i64 filled);

// Sorts slots 1..n of a table of ncol doubles per slot by the components
// keys(1..nkeys) (each truncated to a 4-byte integer), exchanging the first
// ncomp components of slots. Quicksort whose pending ranges never exceed
// log2(n): the larger part is kept for later, the smaller one done first.
void sortqr(double* x, i64 nel, int ncol, i64 n, int ncomp, const int* keys, int nkeys);
// Slots of a hash matrix, by row and then column.
void sortqr(hash::slot* x, i64 n);
