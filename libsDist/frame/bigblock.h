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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace bigblock {

// Blocks of this size and more come from here (smaller ones from malloc).
inline constexpr std::size_t threshold = std::size_t{8} << 20;
inline constexpr std::size_t page = std::size_t{2} << 20;  // 2 MB

struct State {
  bool keep = false;           // keep released blocks for the next ones
  std::size_t kept_bytes = 0;  // bytes kept now
  std::size_t reused_bytes = 0;  // bytes of kept pages handed out again, all told
  void reset();                // hands every kept block back to the system
};
State& state();

// A block of at least `bytes` bytes, 2 MB-aligned, its length rounded up to
// whole 2 MB pages, advised for 2 MB pages. Its first *recycled bytes (a
// multiple of 2 MB) are kept pages holding old contents; the rest reads as
// zeros. Throws std::bad_alloc when the system has no room.
void* take(std::size_t bytes, std::size_t* recycled = nullptr);
// Back from take (with the same byte count): kept when keeping is on,
// otherwise handed back to the system.
void give(void* p, std::size_t bytes) noexcept;
// Every kept block handed back to the system.
void trim() noexcept;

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
