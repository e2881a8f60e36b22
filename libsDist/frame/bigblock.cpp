// Large blocks of whole 2 MB pages, kept after their release when asked.
#include "frame/bigblock.h"

#include "frame/runtime.h"
#include "frame/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bigblock {

namespace {

std::size_t whole_pages(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(-1) - page) memory::no_room(bytes);
  return (bytes + page - 1) / page * page;
}

// The bytes of [p, p + len) in memory now (mincore, by pages of the
// system): pages of a kept run that the run never touched are not, and
// will be new to a control group when the block is filled. Read only while
// a group's growth is watched; len when they cannot be read.
std::size_t resident_bytes(const char* p, std::size_t len) {
  if (!memory::watching_growth()) return len;
  static const std::size_t small = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in[4096];
  std::size_t held = 0;
  for (std::size_t at = 0; at < len;) {
    const std::size_t n = std::min((len - at + small - 1) / small, sizeof in);
    if (::mincore(const_cast<char*>(p + at), n * small, in) != 0) return len;
    for (std::size_t i = 0; i < n; ++i)
      if (in[i] & 1) held += small;
    at += n * small;
  }
  return std::min(held, len);
}

// Fresh pages: a mapping 2 MB larger than asked, cut at both ends so that
// the block starts on a 2 MB boundary; nullptr when the system refuses it.
char* fresh(std::size_t bytes) {
  void* raw = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto r = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t a = (r + page - 1) / page * page;
  if (a > r) ::munmap(raw, a - r);
  if (r + page > a) ::munmap(reinterpret_cast<void*>(a + bytes), r + page - a);
  return reinterpret_cast<char*>(a);
}

}  // namespace

State& state() { return runtime::instance<State>(); }

void State::reset() {
  trim();
  keep = false;
  reused_bytes = 0;
  refuse_moves = false;
}

void* take(std::size_t bytes, std::size_t* recycled) {
  const std::size_t want = whole_pages(std::max<std::size_t>(bytes, 1));
  State& k = state();
  // A refusal (of a control group, for the pages the block brings in, or
  // of the system, for the mapping) waits for room (memory::room_freed,
  // up to 10 s) with the lock let go, so that other threads give their
  // blocks back and take theirs meanwhile; then the kept pieces are looked
  // at afresh.
  for (;;) {
    std::unique_lock<std::mutex> lock(k.mu);
    std::size_t moved = 0;
    char* block = nullptr;
    // The smallest kept run that holds the whole block, used where it lies.
    auto fit = k.pieces.end();
    for (auto it = k.pieces.begin(); it != k.pieces.end(); ++it)
      if (it->bytes >= want && (fit == k.pieces.end() || it->bytes < fit->bytes)) fit = it;
    if (fit != k.pieces.end()) {
      if (!memory::group_room(want - resident_bytes(fit->p, want))) {
        lock.unlock();
        if (!memory::room_freed()) throw std::bad_alloc();
        continue;
      }
      block = fit->p;
      fit->p += want;
      fit->bytes -= want;
      if (fit->bytes == 0) k.pieces.erase(fit);
      moved = want;
    } else {
      // Kept runs moved under the start of the block, largest first: the
      // kernel carries their pages over to the new addresses (replacing the
      // untouched fresh ones there) without copying them. Those of their
      // pages in memory are not new to a control group.
      std::sort(k.pieces.begin(), k.pieces.end(), [](const Piece& a, const Piece& b) { return a.bytes > b.bytes; });
      std::size_t held = 0, counted = 0;
      for (const Piece& q : k.pieces) {
        if (counted == want) break;
        const std::size_t len = std::min(q.bytes, want - counted);
        held += resident_bytes(q.p, len);
        counted += len;
      }
      const bool room = memory::group_room(want - held);
      if (room) block = fresh(want);
      if (block == nullptr) {
        lock.unlock();
        if (memory::room_freed()) continue;
        if (!room) throw std::bad_alloc();  // the group's (its figures noted)
        memory::no_room(want + page);
      }
      std::size_t moved_held = 0;
      while (moved < want && !k.pieces.empty()) {
        Piece& q = k.pieces.front();
        const std::size_t len = std::min(q.bytes, want - moved);
        const std::size_t in = resident_bytes(q.p, len);
        if (k.refuse_moves || ::mremap(q.p, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, block + moved) == MAP_FAILED)
          break;
        q.p += len;
        q.bytes -= len;
        if (q.bytes == 0) k.pieces.erase(k.pieces.begin());
        moved += len;
        moved_held += in;
      }
      // A move the system refused leaves fresh pages where kept ones in
      // memory were counted: those the group has not been asked for are
      // checked now, the block handed back when they do not fit.
      if (moved_held < held && !memory::group_room(held - moved_held)) {
        k.kept_bytes -= moved;  // the pieces moved in go with the block
        lock.unlock();
        ::munmap(block, want);
        throw std::bad_alloc();
      }
#if defined(MADV_HUGEPAGE)
      ::madvise(block, want, MADV_HUGEPAGE);  // advice only
#endif
    }
    k.kept_bytes -= moved;
    k.reused_bytes += moved;
    if (recycled != nullptr) *recycled = moved;
    return block;
  }
}

void give(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t len = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
  State& k = state();
  if (k.keep) {
    try {
      std::lock_guard<std::mutex> lock(k.mu);
      k.pieces.push_back({static_cast<char*>(p), len});
      k.kept_bytes += len;
      return;
    } catch (...) {
      // No room to note it: handed back below.
    }
  }
  ::munmap(p, len);
}

void trim() noexcept {
  State& k = state();
  std::lock_guard<std::mutex> lock(k.mu);
  for (const Piece& q : k.pieces) ::munmap(q.p, q.bytes);
  k.pieces.clear();
  k.kept_bytes = 0;
}

}  // namespace bigblock
