// The memory of a run: the memory limits in force (the address-space and
// data limits, or a test's stand-ins, and the memory limit of the control
// groups), the record of the last request they refused and its line, the
// watch of the run's growth under a group's limit (need_room, new_block,
// delete_block: a group's kernel ends a process instead of refusing it
// memory), the malloc arenas held to one under a limit, and what the
// memory left comes to (available_memory, fit_under). The operator new of
// the programs (frame/memory_new.cpp) shows its blocks to the watch. Room
// is made where a request was refused by the layer of threads
// (frame/threads, which takes back what ended threads hold: room_freed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
// every fitting of threads and buffers to the memory left (frame/threads).
int fit_under(int fit, std::int64_t limit, std::int64_t used, std::int64_t each, bool leave_quarter = true);

// Bytes of a page of the system (4096 at least).
std::int64_t page_bytes();

// Under a memory limit the C library is held to the malloc arenas that
// exist (mallopt M_ARENA_MAX 1): each thread's own arena would reserve 64
// MiB of address space (under `ulimit -v`) and, under any limit, keep what
// the thread freed for that thread alone: under `ulimit -d` at a run's
// least room on one thread, 15 threads with arenas of their own stopped
// holding 286 MB against 299 MB, where with one arena the run ends (the
// pages kept count as touched in a control group the same way).
// program::run sets it when a limit is in force at its start, the first
// fitting of threads (frame/threads) under a stand-in limit otherwise. The C library fixes its bound
// once, when it first makes an arena past the first (or past the eighth
// without a setting): set before any other thread allocates, every thread
// then allocates in the main arena; set later, threads share the arenas
// made so far. The blocks mapped alone and the free room the heap keeps
// are held at fixed sizes (M_MMAP_THRESHOLD, M_TRIM_THRESHOLD 128 KiB), so
// that what a run holds at a step does not depend on the order in which
// its threads freed their blocks.
void bound_arenas();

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

// A request for `bytes` that the system refused: noted for the line that
// program::run prints (state().refused_*: the limit the rule of
// limits::refusing_limit names, with the figures of this moment), then
// std::bad_alloc thrown. Every allocation of the library that fails ends
// here, the operator new of the programs too (frame/memory_new.cpp; not
// under AddressSanitizer, whose allocator replaces it).
[[noreturn]] void no_room(std::size_t bytes);

// Called where a request for memory was refused, before it is given up
// (operator new, the large blocks of frame/bigblock): true when room was
// made, so that the request is tried again. The room is made by the layer
// of threads (state().make_room, set by frame/threads; false while it is
// not set, before any thread or library charge could hold room). Threads started by
// start_thread hold their stacks until they are joined, and one beside the
// program (a writer behind it) may hold its stack while the program's data
// grows, where with less room it did not start and its work ran in line:
// so this joins every such thread whose work has ended and unmaps its
// stack (its owner's join then finds it done); else has the registered
// library give back what it holds and does not use (Charge::give_back:
// the BLAS library's free work buffers); and when neither frees anything,
// waits for a thread at work to end (not for one that itself waits here),
// up to 10 s. So more room never stops a run that ends with less.
bool room_freed() noexcept;

// The memory limit of the process's control groups, where the kernel ends a
// process instead of refusing it memory: a run is stopped with the group's
// line (no_room's record, the group named) only where the group cannot
// hold what it will touch, so that it stops where the kernel would end it
// and not before. The pages the group holds that the kernel cannot take
// back are its use less the page cache of files (limits::memory_room,
// Cache::all); the room is its limit less those. The check keeps a reserve
// of two steps of growth (a step: 1/64 of the limit, from 64 KiB to 32
// MiB), for what the run touches until its next check. Nothing is refused
// on a system with swap, into which the kernel moves pages instead, unless
// the group may not swap (limits::may_not_swap).
//
// need_room: a block of `bytes` fresh pages that the run will touch whole
// (the large blocks of frame/bigblock, the hash tables), checked now:
// refused (std::bad_alloc) when the room is less than the block and the
// reserve, also once room_freed has made what room it can.
void need_room(std::size_t bytes);
// The check of need_room once, without waiting: false when the group
// cannot hold the block now (its figures noted for the line), for a caller
// that lets its locks go before it waits in room_freed.
bool group_room(std::size_t bytes);

// new_block / delete_block: what operator new hands out and takes back,
// while a group's limit is watched (growth_watched): the run's growth is
// checked as it accumulates, each time it passes a step (the room the
// group leaves then reflects the pages the run has touched), and a request
// of 1 MiB or more, or of a step or more where a step is less (a limit
// below 64 MiB), is checked at once against the pages it touches at
// once: a request that replaces a live block of about half its size (a
// container grown by doubling, which copies what it holds into it and
// frees the old block) the half it copies; any other block its pages not
// in memory yet, whole (it may be filled at once, as a vector of n copies
// of a value is). A block filled at once while the one of half its size
// lives on (a table rebuilt from the old one) is checked whole by its
// caller first (need_room). p is a block of the C library's allocator (malloc,
// calloc, aligned_alloc): when the group cannot hold it, new_block frees it
// (not yet touched), notes the group's figures and returns false; the
// caller tries again once room_freed has made room, else throws
// std::bad_alloc.
bool new_block(void* p, std::size_t bytes);
void delete_block(void* p) noexcept;
// Whether the growth is watched: a group's limit is in force without swap
// (read at program::run's start, or at the first fitting).
extern std::atomic<bool> growth_watched;
inline bool watching_growth() noexcept { return growth_watched.load(std::memory_order_relaxed); }

// The line program::run prints after " out of memory": the limit that the
// last refused request (state().refused_*) ran into, with the figures of
// that moment; "" when no limit was seen. A bad_alloc that no_room did not
// note (a size no allocator takes) names the limit the rule names with the
// figures read now.
std::string refusal_line();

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
  // The last request for memory that was refused in this run: the limit it
  // names (limits::Which, as an int; none when no limit was seen), that
  // limit, what was held against it and the bytes it needed room for (for
  // a group: the pages and the reserve), all of that moment (each refusal
  // sets every one; program::run clears it as it starts), for the line of
  // program::run.
  std::atomic<int> refused_which{0};
  std::atomic<std::int64_t> refused_limit{0};
  std::atomic<std::int64_t> refused_held{0};
  std::atomic<std::int64_t> refused_bytes{0};
  std::atomic<bool> refused{false};
  // How room is made where a request was refused (room_freed): set by the
  // layer of threads (frame/threads) once it has a thread or a library's
  // charge to take room back from; kept by reset().
  std::atomic<bool (*)() noexcept> make_room{nullptr};
  // Guards the settings and the figures above, which threads read and set.
  std::mutex lock;

  // The settings above go back to their start values, and the growth is
  // no longer watched.
  void reset();
};
State& state();

}  // namespace memory
