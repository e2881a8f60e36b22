// Module bigblock: large blocks of memory (dense matrices, hash tables)
// taken from the system in whole 2 MB pages, and, when a program asks for
// it, kept after their release for the next large block instead of being
// handed back.
//
// Why keep them. The first write to a fresh page costs the kernel a clear
// and, under a hypervisor, the host a fault of its own; on the machines
// these programs run on that is 1.5 to 2.5 s per GB on one processor, as
// much as a dense kernel of several GFLOP. Pages handed back are given to
// the host again within seconds. A program that releases matrices and then
// builds tables of the same total size (the genomic setup before its
// H-inverse) pays that cost twice unless it keeps the pages: a block taken
// while others are kept is made of their pages, moved under its addresses
// without a copy, and of fresh pages only for the rest.
//
// Kept pages count in the process's resident size: a program turns keeping
// on only where its large blocks come and go in one run, and never holds
// more than its earlier peak of large blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/runtime.h"

namespace bigblock {

// Blocks of this size and more come from here (smaller ones from malloc).
inline constexpr std::size_t threshold = std::size_t{8} << 20;
inline constexpr std::size_t page = std::size_t{2} << 20;  // 2 MB

// A run of kept pages: 2 MB-aligned, whole 2 MB pages.
struct Piece {
  char* p;
  std::size_t bytes;
};

struct State {
  bool keep = false;           // keep released blocks for the next ones
  std::size_t kept_bytes = 0;  // bytes kept now
  std::size_t reused_bytes = 0;  // bytes of kept pages handed out again, all told
  std::mutex mu;               // guards the kept pieces and the counts
  std::vector<Piece> pieces;   // the kept pages
  bool refuse_moves = false;   // for a test: every move of kept pages refused, as the system may
  void reset();                // hands every kept block back to the system
};
State& state();

// A block of at least `bytes` bytes, 2 MB-aligned, its length rounded up to
// whole 2 MB pages, advised for 2 MB pages. Its first *recycled bytes (a
// multiple of 2 MB) are kept pages holding old contents; the rest reads as
// zeros. Taken on the one allocation path (memory::take: its pages not in
// memory checked against a control group's room, tried again once room is
// made); throws std::bad_alloc when there is no room.
void* take(std::size_t bytes, std::size_t* recycled = nullptr);
// Back from take (with the same byte count): kept when keeping is on,
// otherwise handed back to the system.
void give(void* p, std::size_t bytes) noexcept;
// Every kept block handed back to the system.
void trim() noexcept;

// Blocks of this size and more that are smaller than threshold may come
// from kept pages (take_kept): a block below it comes from the C library's
// heap, whose freed room it reuses, and one above it from a fresh mapping
// of its own under a memory limit (the library's threshold is held there),
// whose every page is faulted in afresh.
inline constexpr std::size_t kept_from = std::size_t{128} << 10;
// A block as take gives it where the program keeps pages and a kept run
// holds its whole 2 MB pages, so that it costs no fresh page; nullptr
// otherwise (the caller takes it elsewhere). Back through give.
void* take_kept(std::size_t bytes, std::size_t* recycled = nullptr);

// Storage of n elements of T that it owns, not initialised: from take and
// back through give when the block is threshold bytes or more (2 MB-aligned,
// advised for 2 MB pages, holding old contents or zeros), from operator new
// when smaller (a 2 MB page would waste more than it saves). For arrays
// whose every element is written before it is read, where a vector would
// pay for clearing them.
template <class T>
class block {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

 public:
  block() = default;
  explicit block(std::size_t n) { allocate(n); }
  ~block() { reset(); }
  block(block&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), bytes_(std::exchange(o.bytes_, 0)), kept_(std::exchange(o.kept_, false)) {}
  block& operator=(block&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
      kept_ = std::exchange(o.kept_, false);
    }
    return *this;
  }
  block(const block&) = delete;
  block& operator=(const block&) = delete;

  // Room for n elements (at least one), the earlier storage handed back
  // first. Throws std::bad_alloc when the system has no room.
  void allocate(std::size_t n) {
    reset();
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
    // The smaller ones through operator new: checked against a control
    // group's room as every block of the program is.
    void* p = bytes >= threshold ? take(bytes) : ::operator new(bytes);
    p_ = static_cast<T*>(p);
    bytes_ = bytes;
  }
  // The same, a block of kept_from bytes or more from kept pages where
  // take_kept has them (old contents) even below threshold: for a block
  // of a size the C library would map afresh, taken where the program has
  // released large blocks before.
  void allocate_kept(std::size_t n) {
    reset();
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
    void* p = nullptr;
    if (bytes >= threshold) {
      p = take(bytes);
    } else if (bytes >= kept_from && (p = take_kept(bytes)) != nullptr) {
      kept_ = true;
    } else {
      p = ::operator new(bytes);
    }
    p_ = static_cast<T*>(p);
    bytes_ = bytes;
  }
  // The storage handed back; the block is empty.
  void reset() noexcept {
    if (p_ == nullptr) return;
    if (bytes_ >= threshold || kept_)
      give(p_, bytes_);
    else
      ::operator delete(p_);
    p_ = nullptr;
    bytes_ = 0;
    kept_ = false;
  }
  T* get() const { return p_; }
  T& operator[](std::size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  std::size_t bytes_ = 0;
  bool kept_ = false;  // below threshold, from kept pages
};

// Allocator for std::vector: blocks of threshold bytes and more through take
// and give, smaller ones through operator new.
template <class T>
struct allocator {
  using value_type = T;
  allocator() = default;
  template <class U>
  allocator(const allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= threshold) return static_cast<T*>(take(bytes));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= threshold)
      give(p, bytes);
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace bigblock
