// The blocks of a large result file written with direct I/O
// (OutFile::direct_out, declared in frame/outfile_inner.h).
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/memory.h"
#include "frame/outfile_inner.h"
#include "frame/threads.h"

namespace outfile {

using detail::max_write;
using detail::set_direct;
using detail::write_all;

OutFile::direct_out::direct_out(int f, unsigned long long at, std::size_t block_bytes)
    : fd(f), cap(std::max(align, block_bytes / align * align)), offset(at) {
  // On the one allocation path: filled at once, they are checked whole
  // against a control group's room (the second with the first's pages).
  for (auto& b : block) b.reset(static_cast<char*>(memory::allocate(cap, align)));
}

int OutFile::direct_out::write_block(int fd, const char* p, std::size_t len, bool& fell_back) {
  while (len > 0) {
    const ssize_t w = ::write(fd, p, std::min(len, max_write));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && !fell_back && set_direct(fd, false)) {
        fell_back = true;
        continue;
      }
      return errno;
    }
    if (w == 0) return ENOSPC;
    p += w;
    len -= static_cast<std::size_t>(w);
    if (len > 0 && static_cast<std::size_t>(w) % align != 0 && !fell_back) {
      if (!set_direct(fd, false)) return errno;
      fell_back = true;
    }
  }
  return 0;
}

int OutFile::direct_out::wait() {
  if (writer.joinable()) writer.join();
  if (fell_back) {
    direct = false;
    refused = true;
  }
  return err;
}

int OutFile::direct_out::put(const char*& p, std::size_t& n) {
  while (n > 0) {
    if (!direct) {
      if (refused) return -1;
      const std::size_t head = static_cast<std::size_t>((align - offset % align) % align);
      if (head > 0) {  // up to the next aligned offset as an ordinary write
        const std::size_t k = std::min(n, head);
        if (const int e = write_all(fd, p, k)) return e;
        offset += k;
        p += k;
        n -= k;
        continue;
      }
      if (!set_direct(fd, true)) {
        refused = true;
        return -1;
      }
      direct = true;
    }
    const std::size_t c = std::min(n, cap - used);
    std::memcpy(block[cur].get() + used, p, c);
    used += c;
    p += c;
    n -= c;
    if (used == cap) {
      if (const int e = wait()) return e;
      if (!direct) continue;  // the last block fell back: the next put sees it
      const char* b = block[cur].get();
      writer = threads::start_or_run([this, b] { err = write_block(fd, b, cap, fell_back); });
      offset += cap;
      cur ^= 1;
      used = 0;
    }
  }
  return 0;
}

int OutFile::direct_out::drain() {
  if (const int e = wait()) return e;
  // The whole pages of the last block go out with direct I/O too, so that
  // only its last part page passes through the page cache. Written through
  // it, a block of up to its size would be dirty pages at once beside both
  // blocks, which a small control group can only take back as fast as the
  // disk writes them (behind a busy disk, the kernel ends the run there).
  if (direct && used >= align) {
    const std::size_t whole = used / align * align;
    if (const int e = write_block(fd, block[cur].get(), whole, fell_back)) return e;
    if (fell_back) {
      direct = false;
      refused = true;
    }
    offset += whole;
    used -= whole;
    std::memmove(block[cur].get(), block[cur].get() + whole, used);
  }
  if (direct) {
    if (!set_direct(fd, false)) return errno;
    direct = false;
  }
  if (used > 0) {
    if (const int e = write_all(fd, block[cur].get(), used)) return e;
    offset += used;
    used = 0;
  }
  return 0;
}

}  // namespace outfile
