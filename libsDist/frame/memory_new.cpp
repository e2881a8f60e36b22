// The operator new and delete of the programs: as the C++ library's, with
// the blocks seen by memory::new_block and memory::delete_block while a
// control group's limit is watched (the growth checked as it accumulates),
// and a request the system refuses tried again once memory::room_freed
// has taken back the stacks of threads that have ended, else noted by
// memory::no_room, for the line of program::run; a block a control group
// cannot hold the same (the group's figures noted by its check).
// AddressSanitizer builds compile it empty, and a ThreadSanitizer build
// links its run-time library's operator new instead: their allocators keep
// their own (frame/memory sees no block there). In a unit of its own,
// where the compiler's checks of the pairs of new and delete do not see it.
// The C++ library's other forms (arrays, nothrow) call these.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "frame/memory.h"

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// A block from the C library's allocator, seen by the watch of the growth:
// false when the group cannot hold it (the block freed again).
bool seen(void* p, std::size_t bytes) { return !memory::watching_growth() || memory::new_block(p, bytes); }

// The one loop of both forms: a block from `alloc` (null where the system
// refuses it), tried again after a control group's refusal once room is
// made, and after the system's through the new handler or room_freed.
template <class Alloc>
void* take(std::size_t bytes, Alloc alloc) {
  for (;;) {
    void* p = alloc();
    if (p != nullptr && seen(p, bytes)) return p;
    if (p != nullptr) {
      // A control group's refusal (its figures noted): tried again once
      // room is made, as a refusal of the system is.
      if (!memory::room_freed()) throw std::bad_alloc();
      continue;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) {
      handler();
      continue;
    }
    if (!memory::room_freed()) memory::no_room(bytes);
  }
}

}  // namespace

void* operator new(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  return take(bytes, [bytes] { return std::malloc(bytes); });
}

void* operator new(std::size_t bytes, std::align_val_t alignment) {
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  // aligned_alloc takes a whole number of alignments. A size within an
  // alignment of the largest has none: it is refused as the system refuses
  // one too large, never rounded past the largest to a small block.
  const bool too_large = bytes > SIZE_MAX - (align - 1);
  if (!too_large) bytes = bytes == 0 ? align : (bytes + align - 1) / align * align;
  return take(bytes, [=]() -> void* { return too_large ? nullptr : std::aligned_alloc(align, bytes); });
}

void operator delete(void* p) noexcept {
  if (memory::watching_growth()) memory::delete_block(p);
  std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept {
  if (memory::watching_growth()) memory::delete_block(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept { ::operator delete(p, alignment); }
#endif
