#include "frame/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/machine.h"
#include "frame/runtime.h"
#include "frame/signals.h"

namespace memory {

std::atomic<bool> growth_watched{false};
std::atomic<bool> spares_kept{false};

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

// Held while the figures of a refusal (refusal_noted) are written or
// read.
std::mutex refusal_lock;

// ---- the growth under a control group's limit

// What the checks read, set with the state's lock held (read_group) and
// read under a lock of their own, under which no other lock is taken but
// that of a refusal's figures (a check that refuses notes them): an
// allocation made under the state's lock (the reading of the groups'
// files) may come to a check.
struct Watch {
  std::mutex lock;
  limits::Groups groups;
  std::int64_t limit = 0;  // the groups' smallest memory limit
  // Large blocks admitted with pages not yet in memory: the group holds
  // those pages only once they are touched, so each later check counts
  // what of them is still to come (two blocks taken before either is
  // filled are each checked with the other's pages), until a check finds
  // them all in memory or the block is given back. A check looks at their
  // pages only where the room is short of what they came to when last
  // looked at (`absent`, which can only have fallen since): so a group
  // with room to spare costs no look. When the table is full the oldest is
  // taken as touched.
  struct Pending {
    const void* p;
    std::size_t bytes;
    std::int64_t absent;
  };
  static constexpr int most = 32;
  Pending pending[most] = {};
  int count = 0;
  std::int64_t absent = 0;  // the sum of the entries' (saturated)
};
Watch& watch() { return runtime::instance<Watch>(); }
constexpr std::size_t big_block = std::size_t{1} << 20;
// The growth between checks (a step), and the size from which a block is
// checked at once (large_bytes).
std::atomic<std::int64_t> step{std::int64_t{64} << 10};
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
  const std::int64_t each = std::clamp<std::int64_t>(s.group_limit / 64, std::int64_t{64} << 10, std::int64_t{32} << 20);
  step.store(each);
  flush_at.store(each / 8);
  large_from.store(std::min(big_block, static_cast<std::size_t>(each)));
  // Blocks noted for an earlier watch, whose frees it may not have seen.
  w.count = 0;
  w.absent = 0;
  grown.store(0);
  short_of_room.store(false);
  growth_watched.store(s.group_limit > 0 && !swap);
}

// The last refusal's figures (refusal_noted), constant-initialized.
struct Refused {
  std::atomic<int> which{0};
  std::atomic<std::int64_t> limit{0}, held{0}, bytes{0};
  std::atomic<bool> noted{false};
};
Refused refused_record;

// A refusal noted for program::run's line: every figure set afresh.
void note_refusal(limits::Which which, std::int64_t limit, std::int64_t held, std::int64_t asked) {
  Refused& s = refused_record;
  // The figures of one refusal together: two threads refused at the same
  // moment leave the one or the other's, never a mix.
  std::lock_guard<std::mutex> lock(refusal_lock);
  s.which.store(static_cast<int>(which));
  s.limit.store(limit);
  s.held.store(held);
  s.bytes.store(asked);
  s.noted.store(true);
}

// A refusal of the system (no group's check) noted: the limit the rule
// names, with the figures of now.
void note_system_refusal(std::size_t bytes) {
  const std::int64_t asked = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
  const limits::Refusing r = limits::refusing_now(asked);
  note_refusal(r.which, r.held.limit, r.held.held, asked);
}

// The pages still to come of the blocks admitted (the watch's lock held),
// looked at afresh: blocks found whole in memory leave the table.
std::int64_t pending_bytes(Watch& w) {
  std::int64_t waiting = 0;
  int kept = 0;
  for (int i = 0; i < w.count; ++i) {
    Watch::Pending e = w.pending[i];
    const Pages pages = pages_of(e.p, e.bytes);
    e.absent = pages.known ? pages.absent_bytes(e.bytes) : 0;
    if (e.absent == 0) continue;
    waiting = e.absent > INT64_MAX - waiting ? INT64_MAX : waiting + e.absent;
    w.pending[kept++] = e;
  }
  w.count = kept;
  w.absent = waiting;
  return waiting;
}

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// The check of the groups' room for `touch` bytes the run is about to
// touch, of the block p of `bytes` when there is one: false (the refusal
// noted) when the room is less than that, the reserve of two steps and the
// pages still to come of the blocks admitted before; else a block with
// pages to come is noted among those.
bool group_holds(std::int64_t touch, const void* p = nullptr, std::size_t bytes = 0) {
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
    const std::int64_t reserve = 2 * step.load();
    std::int64_t need = saturated_sum(saturated_sum(touch, reserve), w.absent);
    // Short of room for the pages still to come as last looked at: looked
    // at again (they may have been touched since).
    if (room && *room < need && w.count > 0) need = saturated_sum(saturated_sum(touch, reserve), pending_bytes(w));
    if (room && *room < need) {
      note_refusal(limits::Which::group, w.limit, std::max<std::int64_t>(w.limit - *room, 0), need);
      fits = false;
    } else if (p != nullptr && touch > 0) {
      if (w.count == Watch::most) {
        w.absent -= std::min(w.absent, w.pending[0].absent);
        std::copy(w.pending + 1, w.pending + w.count, w.pending);
        --w.count;
      }
      w.pending[w.count++] = {p, bytes, touch};
      w.absent = saturated_sum(w.absent, touch);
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
bool grow(std::int64_t bytes, std::int64_t touch, const void* p = nullptr, std::size_t block = 0) {
  std::int64_t& grown_here = here.bytes;
  grown_here += bytes;
  if (grown_here < flush_at.load(std::memory_order_relaxed) && touch == 0) return true;
  const std::int64_t all = grown.fetch_add(grown_here) + grown_here;
  grown_here = 0;
  if (touch == 0 && all < 8 * flush_at.load(std::memory_order_relaxed) && !short_of_room.load()) return true;
  return group_holds(touch, p, block);
}

// A block given back: no longer among those whose pages are to come.
void forget_pending(const void* p) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.lock);
  for (int i = 0; i < w.count; ++i)
    if (w.pending[i].p == p) {
      w.absent -= std::min(w.absent, w.pending[i].absent);
      std::copy(w.pending + i + 1, w.pending + w.count, w.pending + i);
      --w.count;
      return;
    }
}

// Growth given back by this thread: what is freed makes up for growth to
// come, up to a piece, so that blocks freed in numbers (taken before the
// watch, or counted in a check already) do not leave growth unchecked for
// long.
void shrink(std::int64_t bytes) {
  here.bytes = std::max(here.bytes - bytes, -flush_at.load(std::memory_order_relaxed));
}

// ---- spare blocks

// The spares of the first thread, the oldest first (see keeping_spares).
// The lock is taken by the first thread as it keeps or takes one, and by a
// refused request on any thread that has them given back.
struct Spares {
  struct Entry {
    void* p;
    std::size_t bytes;  // malloc_usable_size
  };
  static constexpr int most = 4;
  std::mutex lock;
  Entry list[most] = {};
  int count = 0;
  std::size_t bytes = 0;
};
Spares& spares() { return runtime::instance<Spares>(); }
// The size from which a block is mapped alone (bound_arenas), and the most
// the spares may come to together (set there).
constexpr std::size_t spare_from = std::size_t{128} << 10;
std::atomic<std::size_t> spares_most{0};
std::atomic<int> spare_count{0};
std::atomic<bool> spares_held{false};  // registered as a holder
std::atomic<bool> thresholds_fixed{false};  // by bound_arenas

bool on_first_thread() noexcept {
  thread_local const bool first = ::gettid() == ::getpid();
  // A child made by fork from another thread: its one thread is its first.
  return first || ::gettid() == ::getpid();
}

// A spare's block that is no longer kept: freed, counted off the growth.
void free_spare(void* p, std::size_t bytes) noexcept {
  if (watching_growth()) shrink(static_cast<std::int64_t>(bytes));
  std::free(p);
}

// Blocks of these sizes come from mappings of the same number of pages.
bool same_pages(std::size_t a, std::size_t b) {
  const auto page = static_cast<std::size_t>(page_bytes());
  return (a + page - 1) / page == (b + page - 1) / page;
}

// p kept as a spare instead of freed: false where it is not.
bool keep_spare(void* p) noexcept {
  const std::size_t bytes = ::malloc_usable_size(p);
  const std::size_t most = spares_most.load(std::memory_order_relaxed);
  if (bytes < spare_from - 2 * sizeof(std::size_t) || bytes > most || !on_first_thread()) return false;
  // A large block with pages the group does not hold yet would bring them
  // when it is taken again, unchecked.
  if (watching_growth() && bytes >= large_from.load(std::memory_order_relaxed)) {
    const Pages pages = pages_of(p, bytes);
    if (!pages.known || pages.resident < pages.all) return false;
  }
  Spares& s = spares();
  Spares::Entry out[Spares::most];
  int freed = 0;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    for (int i = 0; i < s.count; ++i)
      if (same_pages(s.list[i].bytes, bytes)) return false;  // one of its size is kept
    while (s.count > 0 && (s.count == Spares::most || s.bytes + bytes > most)) {
      out[freed++] = s.list[0];
      s.bytes -= s.list[0].bytes;
      std::copy(s.list + 1, s.list + s.count, s.list);
      --s.count;
    }
    s.list[s.count++] = {p, bytes};
    s.bytes += bytes;
    spare_count.store(s.count);
  }
  for (int i = 0; i < freed; ++i) free_spare(out[i].p, out[i].bytes);
  if (watching_growth() && bytes >= large_from.load(std::memory_order_relaxed)) forget_pending(p);
  if (!spares_held.exchange(true)) {
    class Held final : public Holder {
     public:
      Held() : Holder(Holder::unused) {}
      bool give_back() noexcept override { return give_back_spares(); }
    };
    add_holder(runtime::instance<Held>());
  }
  return true;
}

// A spare for a request of malloc of `bytes`: one whose mapping the
// request would have had; else the smallest of up to four times its pages,
// cut to the request's mapping (the C library's realloc of a block mapped
// alone unmaps the pages past it): the request gets pages in memory where
// a fresh mapping's would each be faulted in, and the run holds no more
// than that mapping. A spare of more pages than that is left for a request
// of its own size (a round's block taken again). nullptr when none fits.
void* take_spare(std::size_t bytes) noexcept {
  if (spare_count.load(std::memory_order_relaxed) == 0 || !on_first_thread()) return nullptr;
  Spares& s = spares();
  Spares::Entry e{};
  {
    std::lock_guard<std::mutex> lock(s.lock);
    const auto page = static_cast<std::size_t>(page_bytes());
    const std::size_t mapping = (bytes + 2 * sizeof(std::size_t) + page - 1) / page;
    int fit = -1;
    for (int i = s.count - 1; i >= 0; --i) {
      const Spares::Entry& c = s.list[i];
      if (c.bytes < bytes) continue;
      // The mapping of either is its block and a header of two words.
      const std::size_t pages = (c.bytes + 2 * sizeof(std::size_t) + page - 1) / page;
      if (pages == mapping) {
        fit = i;
        break;
      }
      if (pages <= 4 * mapping && (fit < 0 || c.bytes < s.list[fit].bytes)) fit = i;
    }
    if (fit < 0) return nullptr;
    e = s.list[fit];
    std::copy(s.list + fit + 1, s.list + s.count, s.list + fit);
    --s.count;
    s.bytes -= e.bytes;
    spare_count.store(s.count);
  }
  if (same_pages(e.bytes + 2 * sizeof(std::size_t), bytes + 2 * sizeof(std::size_t))) return e.p;
  void* cut = std::realloc(e.p, bytes);
  if (cut == nullptr) return e.p;  // the whole spare serves it
  if (watching_growth()) {
    const std::size_t left = ::malloc_usable_size(cut);
    if (left < e.bytes) shrink(static_cast<std::int64_t>(e.bytes - left));
  }
  return cut;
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

// ---- the holders of room

struct Holders {
  std::mutex lock;
  static constexpr int most = 8;
  Holder* list[most] = {};  // by rank, then in the order registered
  int count = 0;
};
// In static storage (runtime::instance), as the watch and the waits: a
// refused request reaches them first, so they cannot come from the heap.
Holders& holders() { return runtime::instance<Holders>(); }

// The requests waiting for room, and the events they wait for: room that
// may have come (room_may_come), and a request that began to wait (the
// others look again whether anyone is left at work whose end would make
// room).
struct Waits {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<std::uint64_t> events{0}, joins{0};
  std::atomic<int> waiting{0};
};
Waits& waits() { return runtime::instance<Waits>(); }

// Room made for a refused request (see Holder): true when a holder gave
// some back, or when room may have come meanwhile (work of a holder ended:
// another request's round may have taken it back), so that the request is
// tried again.
bool room_freed(std::chrono::steady_clock::time_point until) noexcept {
  Holders& hs = holders();
  Holder* list[Holders::most];
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(hs.lock);
    n = hs.count;
    std::copy(hs.list, hs.list + n, list);
  }
  Waits& w = waits();
  // Events from here on wake the wait below: none is lost between the
  // holders' answers and the wait.
  const std::uint64_t seen = w.events.load();
  for (int i = 0; i < n; ++i)
    if (list[i]->give_back()) return true;
  w.waiting.fetch_add(1);
  for (int i = 0; i < n; ++i) list[i]->waits(true);
  w.joins.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(w.lock);
  }
  w.changed.notify_all();
  bool made = false;
  for (;;) {
    const std::uint64_t joined = w.joins.load();
    bool later = false;
    for (int i = 0; i < n && !later; ++i) later = list[i]->gives_later();
    if (!later) break;
    std::unique_lock<std::mutex> lock(w.lock);
    if (!w.changed.wait_until(lock, until, [&w, seen, joined] { return w.events.load() != seen || w.joins.load() != joined; }))
      break;
    if (w.events.load() != seen) {
      made = true;
      break;
    }
    // Another request began to wait: is anyone left at work?
  }
  for (int i = 0; i < n; ++i) list[i]->waits(false);
  w.waiting.fetch_sub(1);
  return made;
}

// Whether no room that can be made would grant a request of `bytes`: a
// size past the largest an allocator takes, or past a limit in force or
// the system's memory and swap, which hold less than that however much the
// run gives back.
bool beyond_any_room(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) return true;
  const auto b = static_cast<std::int64_t>(bytes);
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const std::int64_t l = limits::soft_limit(resource);
    if (l >= 0 && b > l) return true;
  }
  if (watching_growth()) {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.limit > 0 && b > w.limit) return true;
  }
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    const unsigned long long unit = si.mem_unit == 0 ? 1 : si.mem_unit;
    const unsigned long long total = (static_cast<unsigned long long>(si.totalram) + si.totalswap) * unit;
    if (total > 0 && static_cast<unsigned long long>(b) > total) return true;
  }
  return false;
}

// A block of the C library's allocator.
class CSource final : public Source {
 public:
  CSource(std::size_t n, std::size_t align, bool zeroed) : Source(n), align_(align), zeroed_(zeroed) {}
  void* get() override {
    if (zeroed_) return std::calloc(1, bytes);
    return align_ > 0 ? std::aligned_alloc(align_, bytes) : std::malloc(bytes);
  }
  void put(void* p) noexcept override { std::free(p); }
  std::int64_t size_of(void* p) const override { return static_cast<std::int64_t>(::malloc_usable_size(p)); }
  // With the thresholds fixed (bound_arenas) a block of large_bytes() or
  // more is a mapping of its own, made for it: none of its pages is in
  // memory, and none needs a look.
  std::int64_t touched(void* p) const override {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (thresholds_fixed.load(std::memory_order_relaxed) && bytes >= large_from.load(std::memory_order_relaxed))
      return static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
#endif
    return Source::touched(p);
  }

 private:
  std::size_t align_;
  bool zeroed_;
};

// A size that no block can have (aligned_alloc's rounded past the largest).
class NoBlock final : public Source {
 public:
  explicit NoBlock(std::size_t n) : Source(n) {}
  void* get() override { return nullptr; }
  void put(void*) noexcept override {}
};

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
    // The spares' bound: 1/32 of the tightest limit, at most 32 MiB.
    const Limits l = limits_now();
    std::int64_t tightest = -1;
    for (const std::int64_t v : {l.address, l.data, l.group})
      if (v > 0 && (tightest < 0 || v < tightest)) tightest = v;
    if (tightest > 0) {
      spares_most.store(static_cast<std::size_t>(std::min<std::int64_t>(tightest / 32, std::int64_t{32} << 20)));
      spares_kept.store(true);
    }
    ::mallopt(M_ARENA_MAX, 1);
    // The thresholds held at the library's defaults: left to move, each
    // freed block that was mapped alone raises the size from which blocks
    // are mapped to its own, and the free room the heap keeps to twice that,
    // so that what a run holds at a step depends on the order in which its
    // threads freed their blocks before (up to 2 MB more at one step of a
    // run, from one run to the next on one thread or on 15).
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    thresholds_fixed.store(true);
  });
}

std::size_t refusal_text(char* buf, std::size_t size) noexcept {
  const Refused& s = refused_record;
  {
    // limit_line allocates nothing: no request is made with the lock held.
    std::lock_guard<std::mutex> lock(refusal_lock);
    if (s.noted.load()) {
      const limits::Held h{s.limit.load(), s.held.load()};
      return limits::limit_line(buf, size, static_cast<limits::Which>(s.which.load()), h, s.bytes.load());
    }
  }
  const limits::Refusing r = limits::refusing_now(0);
  return limits::limit_line(buf, size, r.which, r.held, 0);
}

std::string refusal_line() {
  char line[512];
  const std::size_t n = refusal_text(line, sizeof line);
  return std::string(line, n);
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

// ---------------------------------------------------------------- pages

std::int64_t Pages::resident_bytes(std::size_t bytes) const {
  if (!known) return 0;
  return std::min(resident * page_bytes(), static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)));
}

std::int64_t Pages::absent_bytes(std::size_t bytes) const {
  const auto most = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
  if (!known) return most;
  return std::min((all - resident) * page_bytes(), most);
}

Pages pages_of(const void* p, std::size_t bytes) {
  Pages pages;
  if (bytes == 0) return pages;
  const auto small = static_cast<std::uintptr_t>(page_bytes());
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = start / small * small;
  if (bytes > UINTPTR_MAX - start - small) {
    pages.known = false;
    return pages;
  }
  const std::uintptr_t to = (start + bytes + small - 1) / small * small;
  pages.all = static_cast<std::int64_t>((to - from) / small);
  // The table of one piece (128 MiB of pages of 4 KiB, a work buffer of
  // the BLAS library in one call) on the stack: nothing is allocated.
  unsigned char in[32768];
  for (std::uintptr_t at = from; at < to;) {
    const std::size_t n = std::min<std::size_t>((to - at) / small, sizeof in);
    if (::mincore(reinterpret_cast<void*>(at), n * small, in) != 0) {
      pages.known = false;
      return pages;
    }
    for (std::size_t i = 0; i < n; ++i) pages.resident += in[i] & 1;
    at += n * small;
  }
  return pages;
}

// ---------------------------------------------------------------- room given back

void room_may_come() noexcept {
  Waits& w = waits();
  w.events.fetch_add(1);
  if (w.waiting.load() == 0) return;
  // Under the lock, so that a request between its look at the events and
  // its sleep does not miss the wake.
  { std::lock_guard<std::mutex> lock(w.lock); }
  w.changed.notify_all();
}

bool make_room() noexcept { return room_freed(std::chrono::steady_clock::now() + std::chrono::seconds(10)); }

void add_holder(Holder& h) {
  Holders& hs = holders();
  std::lock_guard<std::mutex> lock(hs.lock);
  for (int i = 0; i < hs.count; ++i)
    if (hs.list[i] == &h) return;
  if (hs.count == Holders::most) return;  // no layer of the library comes near
  int at = hs.count;
  while (at > 0 && hs.list[at - 1]->rank > h.rank) {
    hs.list[at] = hs.list[at - 1];
    --at;
  }
  hs.list[at] = &h;
  ++hs.count;
}

// ---------------------------------------------------------------- the one allocation path

std::int64_t Source::touched(void* p) const {
  if (bytes < large_from.load(std::memory_order_relaxed)) return 0;
  return pages_of(p, bytes).absent_bytes(bytes);
}

std::size_t large_bytes() noexcept { return large_from.load(std::memory_order_relaxed); }

void* take(Source& s, Refusal how) {
  if (checking) {
    // A check's own allocation (the reading of the groups' files): neither
    // checked nor given room.
    if (void* p = s.get()) return p;
    if (how == Refusal::at_once) return nullptr;
    throw std::bad_alloc();
  }
  std::chrono::steady_clock::time_point give_up{};
  bool waited = false;
  for (;;) {
    void* p = s.get();
    bool group_refused = false;
    if (p != nullptr) {
      if (!watching_growth() || grow(s.size_of(p), s.touched(p), p, s.bytes)) return p;
      // The group cannot hold it (its figures noted by the check).
      s.put(p);
      group_refused = true;
    } else if (how == Refusal::thrown) {
      if (const std::new_handler handler = std::get_new_handler()) {
        handler();
        continue;
      }
    }
    if (how == Refusal::at_once) {
      // The spares are the one room made here: they need no lock of a
      // caller's.
      if (give_back_spares()) continue;
      if (!group_refused) note_system_refusal(s.asked());
      return nullptr;
    }
    if (!beyond_any_room(s.asked())) {
      if (!waited) {
        give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        waited = true;
      }
      if (room_freed(give_up)) continue;
    }
    if (group_refused) throw std::bad_alloc();
    no_room(s.asked());
  }
}

void* allocate_block(std::size_t bytes, std::size_t align, bool zeroed) {
  if (align == 0 && !zeroed) {
    if (bytes >= spare_from - 2 * sizeof(std::size_t))
      if (void* p = take_spare(bytes)) return p;
    // The inline path's answer where no group is watched.
    if (!watching_growth())
      if (void* p = std::malloc(bytes)) return p;
  }
  if (align > 0) {
    // aligned_alloc takes a whole number of alignments. A size within an
    // alignment of the largest has none: it is refused as the system
    // refuses one too large, never rounded past the largest to a small
    // block.
    if (bytes > SIZE_MAX - (align - 1)) {
      NoBlock none(bytes);
      return take(none);
    }
    bytes = bytes == 0 ? align : (bytes + align - 1) / align * align;
  }
  CSource source(bytes, align, zeroed);
  return take(source);
}

void* allocate_inside(std::size_t bytes) noexcept {
  CSource source(bytes, 0, false);
  try {
    return take(source, Refusal::at_once);
  } catch (...) {
    return nullptr;  // a new handler's own throw
  }
}

void release_watched(void* p) noexcept {
  if (p != nullptr && !checking) {
    // Kept: its pages stay counted as held.
    if (keeping_spares() && keep_spare(p)) return;
    if (watching_growth()) {
      const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
      shrink(size);
      if (static_cast<std::size_t>(size) >= large_from.load(std::memory_order_relaxed)) forget_pending(p);
    }
  }
  std::free(p);
}

bool give_back_spares() noexcept {
  Spares& s = spares();
  Spares::Entry out[Spares::most];
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    n = s.count;
    std::copy(s.list, s.list + n, out);
    s.count = 0;
    s.bytes = 0;
    spare_count.store(0);
  }
  for (int i = 0; i < n; ++i) free_spare(out[i].p, out[i].bytes);
  return n > 0;
}

void given_back(const void* p) noexcept {
  if (p != nullptr && watching_growth() && !checking) forget_pending(p);
}

void need_room(std::size_t bytes) {
  // Pages, not a block: the "block" is a mark that is never touched.
  class PagesToTouch final : public Source {
   public:
    explicit PagesToTouch(std::size_t b) : Source(b) {}
    void* get() override { return this; }
    void put(void*) noexcept override {}
    std::int64_t size_of(void*) const override { return 0; }
    std::int64_t touched(void*) const override {
      return static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
    }
  } pages(bytes);
  (void)take(pages);
}

void no_room(std::size_t bytes) {
  note_system_refusal(bytes);
  // The exception itself comes from the C library's heap (and its
  // emergency pool, which a start under a tight address-space limit may
  // not have been given). Where not even that can be had, a throw would
  // end the process in std::terminate, by SIGABRT: the run is stopped here
  // instead with the line program::run prints for a refusal, its
  // temporaries removed.
  if (void* probe = std::malloc(512)) {
    std::free(probe);
    throw std::bad_alloc();
  }
  char text[1024] = " out of memory\n";
  const std::size_t head = std::strlen(text);
  refusal_text(text + head, sizeof text - head);
  signals::stop_process(text, 1);
}

// ---------------------------------------------------------------- pages of files

void FilePages::written(int fd, std::int64_t written) noexcept {
  if (!watching_growth() || written - pushed_ < step.load(std::memory_order_relaxed)) return;
  pushed_ = written;
#ifdef SYNC_FILE_RANGE_WRITE
  // Length 0: to the file's end. The writeback started at the last push
  // is waited for (its pages are clean then, which the kernel takes back
  // at once), and that of every page written since is started. A file
  // system without it (or a pipe) leaves its pages to the system.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE);
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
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
  clear_refusal();
  (void)give_back_spares();
  growth_watched.store(false);
}

bool refusal_noted() noexcept { return refused_record.noted.load(); }

void clear_refusal() noexcept {
  std::lock_guard<std::mutex> lock(refusal_lock);
  refused_record.noted.store(false);
  refused_record.which.store(0);
  refused_record.bytes.store(0);
}

}  // namespace memory
