// The operator new and delete of the programs: as the C++ library's, with
// the blocks seen by runtime::new_block and runtime::delete_block while a
// control group's limit is watched (the growth checked as it accumulates),
// and a request the system refuses tried again once runtime::room_freed
// has taken back the stacks of threads that have ended, else noted by
// runtime::no_room, for the line of run_program. Sanitizer builds keep their own. In a unit of its own,
// where the compiler's checks of the pairs of new and delete do not see it.
// The C++ library's other forms (arrays, nothrow) call these.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "frame/runtime.h"

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// A block from the C library's allocator, seen by the watch of the growth
// (which frees it again when the group cannot hold it).
void* seen(void* p, std::size_t bytes) {
  if (runtime::watching_growth()) runtime::new_block(p, bytes);
  return p;
}

}  // namespace

void* operator new(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  for (;;) {
    if (void* p = std::malloc(bytes)) return seen(p, bytes);
    const std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) {
      handler();
      continue;
    }
    if (!runtime::room_freed()) runtime::no_room(bytes);
  }
}

void* operator new(std::size_t bytes, std::align_val_t alignment) {
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  // aligned_alloc takes a whole number of alignments.
  bytes = bytes == 0 ? align : (bytes + align - 1) / align * align;
  for (;;) {
    if (void* p = std::aligned_alloc(align, bytes)) return seen(p, bytes);
    const std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) {
      handler();
      continue;
    }
    if (!runtime::room_freed()) runtime::no_room(bytes);
  }
}

void operator delete(void* p) noexcept {
  if (runtime::watching_growth()) runtime::delete_block(p);
  std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept {
  if (runtime::watching_growth()) runtime::delete_block(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept { ::operator delete(p, alignment); }
#endif
