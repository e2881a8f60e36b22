// Run once by configure (cmake/openblas_copy.cmake), linked with the
// OpenBLAS archive: prints the size of the work buffer that the library's
// allocator maps, which the hooks of dense/blasthreads.cpp give it in its
// place. The program's own mmap takes the library's calls (a definition in
// the program goes before the C library's) and maps through the system
// call; no header that declares mmap is included.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {
std::size_t largest = 0;
}

extern "C" {
void* blas_memory_alloc(int procpos);

void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, long offset) {
  if (length > largest) largest = length;
  return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
}

int main() {
  largest = 0;
  if (blas_memory_alloc(0) == nullptr) return 1;
  std::printf("%zu\n", largest);
  return largest > 0 ? 0 : 2;
}
