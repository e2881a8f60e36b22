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

// A block of `want` bytes (whole 2 MB pages) for the allocation path
// (memory::take): made of kept pages where there are any, fresh ones
// otherwise. Its pages not in memory are what a control group is asked for
// (the path counts them once the block is made: kept pages the run never
// touched, the fresh pages, and those of kept runs the system would not
// move); a block the group cannot hold goes back, its kept pages kept.
class Block final : public memory::Source {
 public:
  Block(State& k, std::size_t want) : memory::Source(want), k_(k) {}
  std::size_t asked() const override { return moved_ > 0 || from_fit_ ? bytes : bytes + page; }
  void* get() override {
    std::lock_guard<std::mutex> lock(k_.mu);
    moved_ = 0;
    from_fit_ = false;
    // The smallest kept run that holds the whole block, used where it lies.
    auto fit = k_.pieces.end();
    for (auto it = k_.pieces.begin(); it != k_.pieces.end(); ++it)
      if (it->bytes >= bytes && (fit == k_.pieces.end() || it->bytes < fit->bytes)) fit = it;
    if (fit != k_.pieces.end()) {
      char* block = fit->p;
      fit->p += bytes;
      fit->bytes -= bytes;
      if (fit->bytes == 0) k_.pieces.erase(fit);
      k_.kept_bytes -= bytes;
      moved_ = bytes;
      from_fit_ = true;
      return block;
    }
    char* block = fresh(bytes);
    if (block == nullptr) return nullptr;
    // Kept runs moved under the start of the block, largest first: the
    // kernel carries their pages over to the new addresses (replacing the
    // untouched fresh ones there) without copying them.
    std::sort(k_.pieces.begin(), k_.pieces.end(), [](const Piece& a, const Piece& b) { return a.bytes > b.bytes; });
    while (moved_ < bytes && !k_.pieces.empty()) {
      Piece& q = k_.pieces.front();
      const std::size_t len = std::min(q.bytes, bytes - moved_);
      if (k_.refuse_moves || ::mremap(q.p, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, block + moved_) == MAP_FAILED) break;
      q.p += len;
      q.bytes -= len;
      if (q.bytes == 0) k_.pieces.erase(k_.pieces.begin());
      k_.kept_bytes -= len;
      moved_ += len;
    }
    return block;
  }
  void put(void* p) noexcept override {
    // The kept pages moved in are kept again (at the block's addresses);
    // the fresh rest goes back to the system.
    char* block = static_cast<char*>(p);
    if (moved_ > 0) {
      try {
        std::lock_guard<std::mutex> lock(k_.mu);
        k_.pieces.push_back({block, moved_});
        k_.kept_bytes += moved_;
      } catch (...) {
        ::munmap(block, moved_);  // no room to note them: handed back
      }
    }
    if (bytes > moved_) ::munmap(block + moved_, bytes - moved_);
    moved_ = 0;
  }
  // Every page not in memory, whatever the block's size: it is filled
  // whole.
  std::int64_t touched(void* p) const override { return memory::pages_of(p, bytes).absent_bytes(bytes); }
  std::size_t moved() const { return moved_; }
  bool from_fit() const { return from_fit_; }

 private:
  State& k_;
  std::size_t moved_ = 0;  // bytes of kept pages at the block's start
  bool from_fit_ = false;  // the block is one kept run's, where it lay
};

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
  // On the one allocation path: a refusal (of a control group, for the
  // pages the block brings in, or of the system, for the mapping) waits
  // for room with the lock let go, so that other threads give their blocks
  // back and take theirs meanwhile; then the kept pieces are looked at
  // afresh.
  Block block(k, want);
  void* p = memory::take(block);
  {
    std::lock_guard<std::mutex> lock(k.mu);
    k.reused_bytes += block.moved();
  }
#if defined(MADV_HUGEPAGE)
  if (!block.from_fit()) ::madvise(p, want, MADV_HUGEPAGE);  // advice only
#endif
  if (recycled != nullptr) *recycled = block.moved();
  return p;
}

void* take_kept(std::size_t bytes, std::size_t* recycled) {
  const std::size_t want = whole_pages(std::max<std::size_t>(bytes, 1));
  State& k = state();
  {
    std::lock_guard<std::mutex> lock(k.mu);
    if (!k.keep || std::none_of(k.pieces.begin(), k.pieces.end(), [want](const Piece& q) { return q.bytes >= want; }))
      return nullptr;
  }
  // The run found is the one take uses (the smallest that holds the block)
  // unless another thread takes it first: then the block is made as take
  // makes any, as good a block.
  return take(bytes, recycled);
}

void give(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  memory::given_back(p);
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
