#include "frame/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "frame/machine.h"
#include "frame/runtime.h"

namespace memory {

std::atomic<bool> growth_watched{false};

std::int64_t page_bytes() {
  static const std::int64_t page = std::max<long>(::sysconf(_SC_PAGESIZE), 4096);
  return page;
}

namespace {

// A limit set in the state (> 0 bytes; 0 none) or else the process's soft
// limit of the resource; -1 for none.
std::int64_t limit_of(std::int64_t set, int resource) {
  if (set > 0) return set;
  if (set == 0) return -1;
  return limits::soft_limit(resource);
}

// Held while the figures of a refusal (state().refused_*) are written or
// read.
std::mutex refusal_lock;

// ---- the growth under a control group's limit (need_room, new_block)

// What the checks read, set with the state's lock held (read_group) and
// read under a lock of their own, under which no other lock is taken but
// that of a refusal's figures (a check that refuses notes them): an
// allocation made under the state's lock (the reading of the groups'
// files) may come to a check.
struct Watch {
  std::mutex lock;
  limits::Groups groups;
  std::int64_t limit = 0;  // the groups' smallest memory limit
  std::int64_t step = 0;   // the growth between checks
  // Live blocks of large_from bytes or more that operator new handed out
  // (for the requests that replace one of half their size); when the table
  // is full a block goes unrecorded, and one that replaces it is charged
  // its whole size.
  struct Block {
    void* p;
    std::size_t bytes;
  };
  static constexpr int most = 256;
  Block blocks[most] = {};
  int count = 0;
};
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}
constexpr std::size_t big_block = std::size_t{1} << 20;
// The size from which a block of operator new is large, its pages checked
// at once: 1 MiB, or a step of the growth where the step is smaller (a
// limit below 64 MiB). The growth of smaller blocks is checked once it
// has passed a step, the reserve of two steps standing for what they touch
// meanwhile; a block of a step or more, filled at once (a read into a
// buffer), would touch more than that reserve before the next check: in a
// group of 1 MiB a reader's buffer just under 1 MiB, counted as growth
// only, was filled by one read past the limit.
std::atomic<std::size_t> large_from{big_block};
// The growth counted since the last check, all threads: each adds what it
// has grown once that comes to an eighth of a step (flush_at) or more, and
// at once with a block whose pages it touches at once (grow).
std::atomic<std::int64_t> grown{0};
std::atomic<std::int64_t> flush_at{std::int64_t{1} << 20};
// This thread's growth not yet added to `grown`: added when the thread
// ends, so that threads that each end with less than a piece (15 threads
// just under an eighth of a step each) leave no growth uncounted.
struct GrownHere {
  std::int64_t bytes = 0;
  ~GrownHere() {
    if (bytes > 0) grown.fetch_add(bytes);
  }
};
thread_local GrownHere here;
thread_local bool checking = false;  // a check's own allocations are not checked
// Whether the last check refused: then every thread checks at its next
// piece of growth, not only once the run has grown by a step (the refusal
// fell on the thread whose growth came to the check, which may carry on).
std::atomic<bool> short_of_room{false};

// The memory limit of the groups, read once (a reset reads it again), and
// the watch of the growth set from it (the state's lock held).
void read_group(State& s) {
  if (s.group_limit >= 0) return;
  const limits::Groups g = machine::groups();
  const limits::Limit l = s.group_memory ? limits::memory_limit(g) : std::nullopt;
  s.group_limit = l.value_or(0);
  // Swap on the system, into which the kernel moves pages instead of
  // ending the run, unless the group may not swap.
  const bool swap = limits::meminfo_bytes(s.meminfo, "SwapTotal:").value_or(0) > 0 && !limits::may_not_swap(g);
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.lock);
  w.groups = g;
  w.limit = s.group_limit;
  w.step = std::clamp<std::int64_t>(s.group_limit / 64, std::int64_t{64} << 10, std::int64_t{32} << 20);
  flush_at.store(w.step / 8);
  large_from.store(std::min(big_block, static_cast<std::size_t>(w.step)));
  // Blocks noted for an earlier watch, whose frees it may not have seen.
  w.count = 0;
  grown.store(0);
  short_of_room.store(false);
  growth_watched.store(s.group_limit > 0 && !swap);
}

// A refusal noted for program::run's line: every figure set afresh.
void note_refusal(limits::Which which, std::int64_t limit, std::int64_t held, std::int64_t asked) {
  State& s = state();
  // The figures of one refusal together: two threads refused at the same
  // moment leave the one or the other's, never a mix.
  std::lock_guard<std::mutex> lock(refusal_lock);
  s.refused_which.store(static_cast<int>(which));
  s.refused_limit.store(limit);
  s.refused_held.store(held);
  s.refused_bytes.store(asked);
  s.refused.store(true);
}

// The check of the groups' room for `touch` bytes the run is about to
// touch: false (the refusal noted) when the room is less than that and the
// reserve of two steps.
bool group_holds(std::int64_t touch) {
  if (checking) return true;
  checking = true;
  Watch& w = watch();
  bool fits = true;
  try {
    std::lock_guard<std::mutex> lock(w.lock);
    grown.store(0);
    const limits::Limit room = limits::memory_room(w.groups, limits::Cache::all);
    // Saturated: a request near the largest size (a size computed wrong)
    // is refused, never taken for a small one by an overflow.
    const std::int64_t reserve = 2 * w.step;
    const std::int64_t need = touch > INT64_MAX - reserve ? INT64_MAX : touch + reserve;
    if (room && *room < need) {
      note_refusal(limits::Which::group, w.limit, std::max<std::int64_t>(w.limit - *room, 0), need);
      fits = false;
    }
    short_of_room.store(!fits);
  } catch (...) {
    // no room to read the groups' files: the request goes on unchecked
  }
  checking = false;
  return fits;
}

// Growth of `bytes` on this thread, of which `touch` bytes are touched at
// once: counted, and checked once the run's growth since the last check
// passes a step (the pages touched at once: now).
bool grow(std::int64_t bytes, std::int64_t touch) {
  std::int64_t& grown_here = here.bytes;
  grown_here += bytes;
  if (grown_here < flush_at.load(std::memory_order_relaxed) && touch == 0) return true;
  const std::int64_t all = grown.fetch_add(grown_here) + grown_here;
  grown_here = 0;
  if (touch == 0 && all < 8 * flush_at.load(std::memory_order_relaxed) && !short_of_room.load()) return true;
  return group_holds(touch);
}

// The memory limits in force now (the state's lock held).
Limits limits_in_force(State& s) {
  Limits l;
  l.address = limit_of(s.address_limit, RLIMIT_AS);
  l.data = limit_of(s.data_limit, RLIMIT_DATA);
  if (s.group_memory) {
    read_group(s);
    if (s.group_limit > 0) l.group = s.group_limit;
  }
  l.proc_status = s.proc_status;
  l.groups = machine::groups();
  return l;
}

}  // namespace

Limits limits_now() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  return limits_in_force(s);
}

int fit_under(int fit, std::int64_t limit, std::int64_t used, std::int64_t each, bool leave_quarter) {
  if (limit < 0) return fit;
  const std::int64_t room = limit - (leave_quarter ? limit / 4 : 0) - used;
  return static_cast<int>(std::min<std::int64_t>(fit, room >= each ? room / each : 0));
}

void bound_arenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, 1);
    // The thresholds held at the library's defaults: left to move, each
    // freed block that was mapped alone raises the size from which blocks
    // are mapped to its own, and the free room the heap keeps to twice that,
    // so that what a run holds at a step depends on the order in which its
    // threads freed their blocks before (up to 2 MB more at one step of a
    // run, from one run to the next on one thread or on 15).
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
}

std::string refusal_line() {
  const State& s = state();
  char line[512];
  bool noted = false;
  {
    // limit_line allocates nothing: no request is made with the lock held.
    std::lock_guard<std::mutex> lock(refusal_lock);
    if ((noted = s.refused.load())) {
      const limits::Held h{s.refused_limit.load(), s.refused_held.load()};
      limits::limit_line(line, sizeof line, static_cast<limits::Which>(s.refused_which.load()), h, s.refused_bytes.load());
    }
  }
  if (noted) return line;
  const limits::Refusing r = limits::refusing_now(0);
  limits::limit_line(line, sizeof line, r.which, r.held, 0);
  return line;
}


std::int64_t available_memory() {
  State& s = state();
  std::string meminfo;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    meminfo = s.meminfo;
  }
  const limits::Groups g = machine::groups();
  return limits::tighter(limits::meminfo_bytes(meminfo, "MemAvailable:"), limits::memory_room(g, limits::Cache::inactive))
      .value_or(-1);
}

std::string memory_text(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // A value that one decimal would round up to 1024 is shown in the next unit.
  while (v >= 1023.95 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

bool room_freed() noexcept {
  bool (*const make)() noexcept = state().make_room.load();
  return make != nullptr && make();
}

void no_room(std::size_t bytes) {
  const std::int64_t asked = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
  const limits::Refusing r = limits::refusing_now(asked);
  note_refusal(r.which, r.held.limit, r.held.held, asked);
  throw std::bad_alloc();
}

namespace {

// The live block of about half of `bytes` (within 1/16 of it) in the table
// (its lock held): the one a growing container replaces; -1 when none.
int half_block(const Watch& w, std::size_t bytes) {
  for (int i = 0; i < w.count; ++i) {
    const std::size_t twice = 2 * w.blocks[i].bytes;
    if ((twice > bytes ? twice - bytes : bytes - twice) <= bytes / 16) return i;
  }
  return -1;
}

}  // namespace

bool group_room(std::size_t bytes) {
  return !watching_growth() || group_holds(static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)));
}

void need_room(std::size_t bytes) {
  // Refused: tried again while room is made (room_freed: threads that have
  // ended joined, what the library holds and does not use given back), as
  // a request the system refuses under a limit of the process.
  while (!group_room(bytes))
    if (!room_freed()) throw std::bad_alloc();
}

namespace {

// The bytes of [p, p + bytes) not in memory now (mincore, by pages of the
// system): the pages a block of the C library's allocator brings in when
// it is filled. A block mapped afresh has none in memory; one made of heap
// pages the run used and freed before, which the group holds already,
// fewer. `bytes` when they cannot be read.
std::int64_t absent_bytes(const void* p, std::size_t bytes) {
  const auto small = static_cast<std::uintptr_t>(page_bytes());
  const auto from = reinterpret_cast<std::uintptr_t>(p) / small * small;
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes + small - 1) / small * small;
  unsigned char in[4096];
  std::int64_t absent = 0;
  for (std::uintptr_t at = from; at < to;) {
    const std::size_t n = std::min<std::size_t>((to - at) / small, sizeof in);
    if (::mincore(reinterpret_cast<void*>(at), n * small, in) != 0) return static_cast<std::int64_t>(bytes);
    for (std::size_t i = 0; i < n; ++i)
      if (!(in[i] & 1)) absent += static_cast<std::int64_t>(small);
    at += n * small;
  }
  return std::min(absent, static_cast<std::int64_t>(bytes));
}

}  // namespace

bool new_block(void* p, std::size_t bytes) {
  if (checking) return true;
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  if (bytes < large_from.load(std::memory_order_relaxed)) {
    if (!grow(size, 0)) {
      std::free(p);
      return false;
    }
    return true;
  }
  // A large block: the pages it touches at once, checked now, and the block
  // noted for a later one that replaces it. A block that replaces one of
  // half its size (a container grown by doubling, which copies what it
  // holds into it and frees the old block) the copy of what that one
  // holds; any other may be filled at once (a vector of n copies of a
  // value), so its pages not in memory yet are checked whole: the kernel
  // would end the run as it fills them, before the next check of the
  // growth.
  std::int64_t touch = -1;
  {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.lock);
    const int half = half_block(w, bytes);
    if (half >= 0) touch = static_cast<std::int64_t>(bytes - w.blocks[half].bytes);
    if (w.count < Watch::most) w.blocks[w.count++] = {p, bytes};
  }
  if (touch < 0) touch = absent_bytes(p, bytes);
  if (!grow(size, touch)) {
    delete_block(p);
    std::free(p);
    return false;
  }
  return true;
}

void delete_block(void* p) noexcept {
  if (p == nullptr || checking) return;
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  // What is freed makes up for growth to come, up to a piece: so that
  // blocks freed in numbers (taken before the watch, or counted in a check
  // already) do not leave growth unchecked for long.
  here.bytes = std::max(here.bytes - size, -flush_at.load(std::memory_order_relaxed));
  if (static_cast<std::size_t>(size) < large_from.load(std::memory_order_relaxed)) return;
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.lock);
  for (int i = 0; i < w.count; ++i)
    if (w.blocks[i].p == p) {
      w.blocks[i] = w.blocks[--w.count];
      break;
    }
}

State& state() { return runtime::instance<State>(); }

void State::reset() {
  const State start;
  std::lock_guard<std::mutex> guard(lock);
  meminfo = start.meminfo;
  address_limit = start.address_limit;
  data_limit = start.data_limit;
  group_memory = start.group_memory;
  group_limit = start.group_limit;
  proc_status = start.proc_status;
  refused.store(false);
  refused_which.store(0);
  refused_bytes.store(0);
  growth_watched.store(false);
}

}  // namespace memory
