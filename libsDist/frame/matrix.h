// Dense arrays indexed from 1 and stored column by column, so that formulas
// read a(i, j) as written and data() goes to BLAS/LAPACK without a copy.
// Sizes and positions are 64-bit: a packed triangle of 50,000 animals holds
// 1.25e9 elements.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

#include "frame/bigblock.h"

#ifndef NDEBUG
#define SDIST_BOUNDS(cond) assert(cond)
#else
#define SDIST_BOUNDS(cond) ((void)0)
#endif

using i64 = std::int64_t;

namespace matrix_storage {

// Faults in the pages of the fresh block p .. p + bytes - 1 on the usable
// processors at once, one write of a zero byte per page. The first touch of
// memory is what costs on a large block (the kernel clears every page, and
// under a hypervisor the host backs it too): spread over the processors it
// takes a fraction of the time one thread needs.
void touch_pages(void* p, std::size_t bytes);

// Storage of the matrices: a large array (the dense matrices of the
// genotyped animals are 0.8 GB at 10,000 animals) comes in whole 2 MB pages,
// advised for 2 MB pages (its fill faults in 2 MB at a time instead of 4 kB,
// and BLAS sweeps over it miss the TLB far less often), and from the pages
// of released matrices when the program keeps them.
template <class T>
using storage = std::vector<T, bigblock::allocator<T>>;

// Storage of n elements, all equal to value. The pages of a fresh large
// block are faulted in on all processors first, and the fill then runs over
// memory that is already there.
template <class T>
void prepare(storage<T>& v, std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= bigblock::threshold && v.capacity() < n) {
    storage<T>().swap(v);
    v.reserve(n);
    touch_pages(v.data(), bytes);  // raw storage: no element lives there yet
  }
}
template <class T>
void assign(storage<T>& v, std::size_t n, const T& value) {
  prepare(v, n);
  v.assign(n, value);
}
// The same with the n elements from first: one pass over the storage, no
// fill before the copy.
template <class T>
void assign_copy(storage<T>& v, const T* first, std::size_t n) {
  prepare(v, n);
  v.assign(first, first + n);
}

}  // namespace matrix_storage

// Vector indexed from 1.
template <class T>
class Vec {
 public:
  Vec() = default;
  explicit Vec(i64 n, T value = T()) : v_(static_cast<std::size_t>(n), value) {}
  Vec(std::initializer_list<T> l) : v_(l) {}

  i64 size() const { return static_cast<i64>(v_.size()); }
  bool empty() const { return v_.empty(); }
  void resize(i64 n, T value = T()) { v_.assign(static_cast<std::size_t>(n), value); }
  void fill(T value) { std::fill(v_.begin(), v_.end(), value); }
  void clear() { v_.clear(); v_.shrink_to_fit(); }

  T& operator()(i64 i) { SDIST_BOUNDS(i >= 1 && i <= size()); return v_[static_cast<std::size_t>(i - 1)]; }
  const T& operator()(i64 i) const { SDIST_BOUNDS(i >= 1 && i <= size()); return v_[static_cast<std::size_t>(i - 1)]; }

  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::vector<T>& std() { return v_; }
  const std::vector<T>& std() const { return v_; }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  bool operator==(const Vec& o) const { return v_ == o.v_; }

 private:
  std::vector<T> v_;
};

// Matrix indexed from 1, column-major, leading dimension = rows.
template <class T>
class Mat {
 public:
  Mat() = default;
  Mat(i64 rows, i64 cols, T value = T()) : nr_(rows), nc_(cols) {
    matrix_storage::assign(v_, static_cast<std::size_t>(rows * cols), value);
  }

  i64 rows() const { return nr_; }
  i64 cols() const { return nc_; }
  i64 ld() const { return nr_; }
  i64 size() const { return nr_ * nc_; }
  bool empty() const { return v_.empty(); }
  void resize(i64 rows, i64 cols, T value = T()) {
    nr_ = rows;
    nc_ = cols;
    matrix_storage::assign(v_, static_cast<std::size_t>(rows * cols), value);
  }
  void fill(T value) { std::fill(v_.begin(), v_.end(), value); }
  void clear() { nr_ = nc_ = 0; v_.clear(); v_.shrink_to_fit(); }
  // Becomes a copy of o, in storage prepared as for a fresh matrix (a large
  // one on 2 MB pages faulted in on all processors), without a fill first.
  void assign_copy(const Mat& o) {
    if (this == &o) return;
    nr_ = o.nr_;
    nc_ = o.nc_;
    matrix_storage::assign_copy(v_, o.v_.data(), o.v_.size());
  }

  T& operator()(i64 i, i64 j) {
    SDIST_BOUNDS(i >= 1 && i <= nr_ && j >= 1 && j <= nc_);
    return v_[static_cast<std::size_t>((i - 1) + (j - 1) * nr_)];
  }
  const T& operator()(i64 i, i64 j) const {
    SDIST_BOUNDS(i >= 1 && i <= nr_ && j >= 1 && j <= nc_);
    return v_[static_cast<std::size_t>((i - 1) + (j - 1) * nr_)];
  }
  // Column j as a pointer to its first element.
  T* col(i64 j) { return v_.data() + (j - 1) * nr_; }
  const T* col(i64 j) const { return v_.data() + (j - 1) * nr_; }

  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  matrix_storage::storage<T>& std() { return v_; }
  const matrix_storage::storage<T>& std() const { return v_; }
  bool operator==(const Mat& o) const { return nr_ == o.nr_ && nc_ == o.nc_ && v_ == o.v_; }

 private:
  i64 nr_ = 0, nc_ = 0;
  matrix_storage::storage<T> v_;
};

// Non-owning view of an outside column-major block (rows x cols, leading
// dimension ld), indexed from 1.
template <class T>
class MatView {
 public:
  MatView(T* p, i64 rows, i64 cols, i64 ld) : p_(p), nr_(rows), nc_(cols), ld_(ld) {}
  MatView(Mat<std::remove_const_t<T>>& m) : p_(m.data()), nr_(m.rows()), nc_(m.cols()), ld_(m.ld()) {}
  i64 rows() const { return nr_; }
  i64 cols() const { return nc_; }
  i64 ld() const { return ld_; }
  T& operator()(i64 i, i64 j) const {
    SDIST_BOUNDS(i >= 1 && i <= nr_ && j >= 1 && j <= nc_);
    return p_[(i - 1) + (j - 1) * ld_];
  }
  T* data() const { return p_; }

 private:
  T* p_;
  i64 nr_, nc_, ld_;
};

// Position of element (i, j), i <= j, of an n x n symmetric matrix held as
// its upper triangle packed row by row (1-based).
inline i64 packed_pos(i64 i, i64 j, i64 n) { return (i - 1) * n + j - i * (i - 1) / 2; }
