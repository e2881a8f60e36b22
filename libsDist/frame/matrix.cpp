// Storage of the dense arrays: the pages of a fresh large block faulted in
// on several threads.
#include "frame/matrix.h"

#include <algorithm>

#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"

namespace matrix_storage {

void touch_pages(void* p, std::size_t bytes) {
  constexpr std::size_t page = 4096, piece = std::size_t{64} << 20;  // 64 MB a thread at least
  const std::size_t pieces = (bytes + piece - 1) / piece;
  const std::size_t nt = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, machine::usable_cpus())), pieces);
  auto* base = static_cast<volatile unsigned char*>(p);
  auto touch = [&](std::size_t t) {
    // Thread t takes an equal share, cut at page boundaries.
    const std::size_t from = bytes / nt * t / page * page, to = t + 1 == nt ? bytes : bytes / nt * (t + 1) / page * page;
    for (std::size_t b = from; b < to; b += page) base[b] = 0;
  };
  threads::run_threads(static_cast<int>(nt), [&](int t) { touch(static_cast<std::size_t>(t)); });
}

}  // namespace matrix_storage
