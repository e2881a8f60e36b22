// The operator new of the programs: as the C++ library's, with the request
// seen by runtime::need_room first and noted by runtime::no_room when it is
// refused, for the line of run_program. Sanitizer builds keep their own. In
// a unit of its own, where the compiler's checks of the pairs of new and
// delete do not see it.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "frame/runtime.h"

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  runtime::need_room(bytes);
  for (;;) {
    if (void* p = std::malloc(bytes)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) runtime::no_room(bytes);
    handler();
  }
}

void* operator new(std::size_t bytes, std::align_val_t alignment) {
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  // aligned_alloc takes a whole number of alignments.
  bytes = bytes == 0 ? align : (bytes + align - 1) / align * align;
  runtime::need_room(bytes);
  for (;;) {
    if (void* p = std::aligned_alloc(align, bytes)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) runtime::no_room(bytes);
    handler();
  }
}
#endif
