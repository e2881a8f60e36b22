// The memory of a run: the memory limits in force (the address-space and
// data limits, or a test's stand-ins, and the memory limit of the control
// groups), the one path of every block the library takes (take, allocate:
// checked against every limit in force, tried again once room is made,
// refused with the one line), the one count of a block's pages in memory
// (pages_of), the layers that give room back where a request is refused
// (Holder: they register here), the watch of the run's growth under a
// group's limit (a group's kernel ends a process instead of refusing it
// memory) and of the pages of the files it writes (FilePages), the malloc
// arenas held to one under a limit, and what the memory left comes to
// (available_memory, fit_under). The operator new of the programs
// (frame/memory_new.cpp) takes its blocks on the one path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "frame/limits.h"

namespace memory {

// ---------------------------------------------------------------- limits

// The memory limits in force now: -1 for none. limits_now reads them (the
// groups' limit read once, and their growth watched from then on).
struct Limits {
  std::int64_t address = -1, data = -1;
  std::int64_t group = -1;  // the smallest limit of the groups
  bool any() const { return address >= 0 || data >= 0 || group >= 0; }
  // Where the process's figures and its groups are read.
  std::string proc_status;
  limits::Groups groups;
};
Limits limits_now();

// How many blocks of `each` bytes fit under `limit` (-1: none, fit is
// returned as it is) with `used` bytes held against it, at most fit: its
// room is the limit less a quarter of it, left free for the run's own data
// (leave_quarter), or the whole limit, less what is used. The one rule of
// every fitting of threads and buffers to the memory left.
int fit_under(int fit, std::int64_t limit, std::int64_t used, std::int64_t each, bool leave_quarter = true);

// Bytes of a page of the system (4096 at least).
std::int64_t page_bytes();

// Under a memory limit the C library is held to the malloc arenas that
// exist (mallopt M_ARENA_MAX 1): each thread's own arena would reserve 64
// MiB of address space (under `ulimit -v`) and, under any limit, keep what
// the thread freed for that thread alone: under `ulimit -d` at a run's
// least room on one thread, 15 threads with arenas of their own stopped
// holding 286 MB against 299 MB, where with one arena the run ends (the
// pages kept count as touched in a control group the same way). Set once
// per process, by the first caller that finds a limit in force before it
// starts a thread (program::run as it starts, or the start of a thread
// under a test's stand-in limit); a query of the memory left never sets
// it. The C library fixes its bound once, when it first makes an arena
// past the first (or past the eighth without a setting): set before any
// other thread allocates, every thread then allocates in the main arena;
// set later, threads share the arenas made so far. The blocks mapped alone
// and the free room the heap keeps are held at fixed sizes
// (M_MMAP_THRESHOLD, M_TRIM_THRESHOLD 128 KiB), so that what a run holds
// at a step does not depend on the order in which its threads freed their
// blocks. From then on the first thread keeps spare blocks (below).
void bound_arenas();

// Spare blocks. With the thresholds fixed, every block of 128 KiB or more
// is mapped alone and unmapped as it is freed, so that a block a program
// frees and takes again each round (a sampler's work vector) costs a round
// its pages faulted in afresh and two calls of the system. So, once the
// arenas are bound, the first thread of the process (the program's own)
// keeps the last few such blocks it gave back, one of each size, for its
// next request of that size (malloc's: not zeroed, not aligned): at most 4,
// and no more than 1/32 of the tightest limit in force (at most 32 MiB)
// together, the oldest given back first. Under a group's watch a block of
// large_bytes() or more is kept only with all its pages in memory (the
// group holds them already; taken again it brings none). What is kept
// depends on the first thread's own blocks alone, never on the order of
// other threads' frees (theirs are given back to the system as before).
// The spares count as held (the group charges their pages), and are a
// holder of room (Holder::unused): a request refused, also one refused at
// once inside a library, has them given back first.
extern std::atomic<bool> spares_kept;
inline bool keeping_spares() noexcept { return spares_kept.load(std::memory_order_relaxed); }
// The spares given back to the system: whether there were any.
bool give_back_spares() noexcept;

// Bytes of memory the process can still be given, read afresh at each
// call: the system's available memory ("MemAvailable" of state().meminfo),
// and no more than the room left by the memory limit of the process's
// control group and of every group above it (v2: "memory.max" less
// "memory.current"; v1: "memory.limit_in_bytes" less
// "memory.usage_in_bytes"); the smallest of those that can be read. -1
// when none can: the memory is unknown.
std::int64_t available_memory();

// A number of bytes in the largest binary unit that keeps it at 1 or more,
// with one decimal ("1.5 GiB"); below 1 KiB in bytes ("512 B").
std::string memory_text(std::int64_t bytes);

// ---------------------------------------------------------------- pages

// The pages of the system that [p, p + bytes) lies on, and how many of
// them are in memory now (mincore); known false where the system does not
// say. The one count of a block's pages in memory: what a block brings a
// control group when it is filled is its pages not in memory yet. Allocates
// nothing and takes no lock, so that it may be called inside a library.
struct Pages {
  std::int64_t all = 0, resident = 0;
  bool known = true;
  // Bytes of the pages in memory, of those not, at most `bytes` each.
  std::int64_t resident_bytes(std::size_t bytes) const;
  std::int64_t absent_bytes(std::size_t bytes) const;
};
Pages pages_of(const void* p, std::size_t bytes);

// ---------------------------------------------------------------- room given back

// A layer that holds memory it can give back where a request for memory
// is refused: it registers itself here (add_holder) once it may hold any,
// and the one allocation path asks it for room before a request is given
// up. Every holder is asked in the order of its rank, the lowest first, to
// give back what it holds (give_back); when none gives any but one has work
// under way on other threads that may give room back as it ends
// (gives_later), the request waits until such work has ended (the layer
// calls room_may_come) and is tried again, its holders asked again if it
// is refused again; so more room never stops a run that ends with less.
// Up to 10 s all told for one request. A request that begins to wait has
// those waiting look again whether anyone is left at work, and nothing
// more: they do not wake each other in turn.
class Holder {
 public:
  // What giving back costs the run later, for the order in which holders
  // are asked: memory that nothing will use again first, then memory that
  // is mapped again (or work that is started again) where it is needed.
  enum Rank { unused = 0, cached = 1 };
  explicit Holder(Rank r) : rank(r) {}
  // Gives back what it holds and does not use now: true when it gave back
  // any. Waits for nothing. Called on the refused thread, with no lock of
  // the allocation path held.
  virtual bool give_back() noexcept = 0;
  // Whether it has work under way on threads other than the calling one
  // (and not waiting for room themselves) whose end may let it give room
  // back, or has room to give back that came since it was asked.
  virtual bool gives_later() noexcept { return false; }
  // The calling thread begins (true) or ends (false) its wait for room: a
  // layer that counts the thread among its work under way counts it as
  // waiting meanwhile.
  virtual void waits(bool begins) noexcept { (void)begins; }
  const Rank rank;

 protected:
  ~Holder() = default;
};
// Registers h (once; a second call changes nothing), for the rest of the
// process: kept by State::reset().
void add_holder(Holder& h);
// Called by a holder when work of its has ended: the requests waiting for
// room are tried again. Cheap when none waits (an atomic count); allocates
// nothing; takes no lock of a holder.
void room_may_come() noexcept;
// Room made as for a refused request (every holder asked, and waited for
// as above): true when some was given back, or may have come since (work
// of a holder ended meanwhile).
bool make_room() noexcept;

// ---------------------------------------------------------------- the one allocation path

// Whether the growth is watched: a group's limit is in force without swap
// (read at program::run's start, or at the first fitting or check; see
// below).
extern std::atomic<bool> growth_watched;
inline bool watching_growth() noexcept { return growth_watched.load(std::memory_order_relaxed); }

// How a block is got, for take: from the C library's allocator (allocate)
// or from a layer's own (the large blocks of frame/bigblock).
class Source {
 public:
  explicit Source(std::size_t b) : bytes(b) {}
  // The block, or nullptr where the system refused it (a limit of the
  // process, or no memory left).
  virtual void* get() = 0;
  // A block got that a control group cannot hold, handed back untouched.
  virtual void put(void* p) noexcept = 0;
  // The bytes the refusal's line names as asked for (the mapping a block
  // is cut from may be larger than the block).
  virtual std::size_t asked() const { return bytes; }
  // What the block p counts in the run's growth: its size as the allocator
  // made it.
  virtual std::int64_t size_of(void* p) const {
    (void)p;
    return static_cast<std::int64_t>(bytes);
  }
  // The bytes of p's pages that the caller may touch at once and that are
  // not in memory yet, checked at once against a control group's room: a
  // block of large_bytes() or more its pages not in memory, whole (it may
  // be filled at once, as a vector of n copies of a value is); a smaller
  // block none (its growth is counted and checked as it accumulates).
  virtual std::int64_t touched(void* p) const;
  const std::size_t bytes;

 protected:
  ~Source() = default;
};

// What take does with a request it cannot grant.
enum class Refusal {
  thrown,  // std::bad_alloc, once room was made as far as it can be
  at_once  // nullptr at once, no room made (a caller inside a library,
           // whose locks may be held, which neither waits nor throws)
};

// The one path of every block the library takes. A block the system
// refuses, or one a control group cannot hold (the check below), is tried
// again once a holder has made room (Holder; the new handler first where
// one is set); a request no room can grant is refused at once: one larger
// than the largest size, than the address-space or data limit in force,
// than the group's limit, or than the system's memory and swap together.
// A refusal is noted for the line that program::run prints (its limit and
// the figures of that moment: the group's from its check, else the limit
// the rule of limits::refusing_limit names) and reported as `how` says.
void* take(Source& s, Refusal how = Refusal::thrown);

// A block of the C library's allocator on the one path: malloc (align 0),
// aligned_alloc (align a power of 2 of sizeof(void*) or more), or calloc
// (zeroed). Throws std::bad_alloc, the refusal noted. Given back by
// release. The path's first step is inline (operator new takes every block
// here): while no group is watched, a block of malloc that the system
// grants is the path's answer as it stands.
void* allocate_block(std::size_t bytes, std::size_t align, bool zeroed);
inline void* allocate(std::size_t bytes, std::size_t align = 0, bool zeroed = false) {
  if (align == 0 && !zeroed && !watching_growth() && !keeping_spares())
    if (void* p = std::malloc(bytes)) return p;
  return allocate_block(bytes, align, zeroed);
}
// The same inside a library (malloc only): nullptr at once when refused
// (the refusal noted), no room made.
void* allocate_inside(std::size_t bytes) noexcept;
// A block of allocate (or of operator new) given back: kept as a spare
// (above), or freed, and, while a group is watched, its size counted off
// the run's growth.
void release_watched(void* p) noexcept;
inline void release(void* p) noexcept {
  if (watching_growth() || keeping_spares())
    release_watched(p);
  else
    std::free(p);
}
// A block of the path that its layer gives back itself (frame/bigblock's):
// no longer counted among the blocks whose pages are still to come.
void given_back(const void* p) noexcept;

// Pages of `bytes` that the run is about to touch whole and that are no
// new block (the table of a container it fills in place), checked on the
// one path as a block touched whole is: std::bad_alloc when a control group
// cannot hold them, also once room was made.
void need_room(std::size_t bytes);

// A request for `bytes` that the system refused: noted for the line that
// program::run prints (refusal_noted: the limit the rule of
// limits::refusing_limit names, with the figures of this moment), then
// std::bad_alloc thrown. For a size that no block can have (one past the
// largest, rounded up).
[[noreturn]] void no_room(std::size_t bytes);

// The memory limit of the process's control groups, where the kernel ends a
// process instead of refusing it memory: a run is stopped with the group's
// line (the refusal's record, the group named) only where the group cannot
// hold what it will touch, so that it stops where the kernel would end it
// and not before. The pages the group holds that the kernel cannot take
// back are its use less the clean page cache of files (limits::memory_room,
// Cache::all: pages of files not yet on disk, dirty or under writeback,
// are held); the room is its limit less those. The check keeps a reserve
// of two steps of growth (a step: 1/64 of the limit, from 64 KiB to 32
// MiB), for what the run touches until its next check. Nothing is refused
// on a system with swap, into which the kernel moves pages instead, unless
// the group may not swap (limits::may_not_swap).
//
// The growth is checked as it accumulates (each time it passes a step,
// when the room the group leaves reflects the pages the run has touched),
// and a block of large_bytes() or more at once, its pages not in memory
// whole: the path cannot tell a container that replaces a block of half its
// size (and frees it once it has copied what it holds) from a block filled
// at once beside a live one of half its size (a vector of doubles beside
// one of ints of its length), whose pages the kernel would charge whole
// before the next check. The pages of the blocks admitted that are not yet
// in memory count in every later check until they are (two blocks taken
// before either is filled: the second is checked with the first's pages).
//
// The size from which a block is checked at once: 1 MiB, or a step of the
// growth where a step is less (a limit below 64 MiB): a block of a step or
// more, filled at once (a read into a buffer), would touch more than the
// reserve before the next check.
std::size_t large_bytes() noexcept;

// The page cache of one file that the run writes, under a control group's
// watch: pages written and not yet on disk are pages the kernel cannot take
// back at once, and a file written faster than the system's own writeback
// starts (which waits for a share of the whole machine's memory) fills a
// small group with them, where the kernel ends the run. So each time the
// file has grown by a step of the growth, the writeback of its pages
// already under way is waited for and that of its pages written since is
// started: no more than about two steps of it are held at once. Nothing
// while the growth is not watched.
class FilePages {
 public:
  // The file of descriptor fd has had `written` bytes written to it
  // through the page cache since it was opened (or restarted).
  void written(int fd, std::int64_t written) noexcept;
  // The file was emptied (its counts start again).
  void restart() noexcept { pushed_ = 0; }

 private:
  std::int64_t pushed_ = 0;  // the count at the last push
};

// The line program::run prints after " out of memory": the limit that the
// last refused request (refusal_noted) ran into, with the figures of
// that moment; "" when no limit was seen. A bad_alloc that no refusal
// noted names the limit the rule names with the figures read now.
std::string refusal_line();
// The same written into buf (size bytes, cut to fit, ended by '\n' where
// it is not empty) without allocating, for a caller inside a library:
// its length.
std::size_t refusal_text(char* buf, std::size_t size) noexcept;

// The last request for memory that was refused in this run: the limit it
// names, that limit, what was held against it and the bytes it needed room
// for (for a group: the pages and the reserve), all of that moment, for the
// line of program::run. Kept apart from State, in storage that needs no
// making: a request refused while State itself is being made (its first
// use, under a tight address-space limit) is noted without it.
// refusal_noted: whether one was noted since the last clear_refusal
// (program::run clears it as it starts; State::reset too).
bool refusal_noted() noexcept;
void clear_refusal() noexcept;

// ---------------------------------------------------------------- state

// The stand-ins of the limits, where the figures are read, and the last
// refusal.
struct State {
  // Where the system's memory figures are read (available_memory; a test
  // points it at a file of its own).
  std::string meminfo = "/proc/meminfo";
  // The limits the teams are fitted to in place of the process's own soft
  // limits RLIMIT_AS and RLIMIT_DATA, in bytes (-1: the process's own; 0:
  // none): a test's stand-in for a limit.
  std::int64_t address_limit = -1;
  std::int64_t data_limit = -1;
  // Whether the memory limit of the control group is looked at (a test
  // that sets a limit above turns it off, to see that limit alone).
  bool group_memory = true;
  // The smallest memory limit of the process's groups, read at the first
  // fitting or check (-1: not read yet; 0: none).
  std::int64_t group_limit = -1;
  // Where the process's own figures are read (process_usage; a test points
  // it at a file that cannot be read).
  std::string proc_status = "/proc/self/status";
  // Guards the settings and the figures above, which threads read and set.
  std::mutex lock;

  // The settings above go back to their start values, and the growth is
  // no longer watched; the holders stay registered.
  void reset();
};
State& state();

}  // namespace memory
