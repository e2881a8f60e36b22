// The operator new and delete of the programs: as the C++ library's, with
// every block taken on the one allocation path of frame/memory
// (memory::allocate: seen by the watch of a control group's limit, tried
// again through the new handler and once room is made, the refusal noted
// for the line of program::run) and given back by memory::release.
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

void* operator new(std::size_t bytes) { return memory::allocate(bytes == 0 ? 1 : bytes); }

void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return memory::allocate(bytes, std::max(static_cast<std::size_t>(alignment), sizeof(void*)));
}

void operator delete(void* p) noexcept { memory::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { memory::release(p); }
void operator delete(void* p, std::size_t) noexcept { memory::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { memory::release(p); }
#endif
