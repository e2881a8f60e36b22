// Module limits: the limits the system sets on a process and how much of
// them it holds, read from the system's own files: the process's soft
// limits (getrlimit), its figures in /proc/self/status, the system's
// memory in /proc/meminfo, and the limits of its control groups, in the
// unified (v2) hierarchy and in the hierarchies of their own (v1). And the
// one rule and the one wording by which a refused request names the limit
// that refused it. Reads only; keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace limits {

// A limit or a room read from the system's files, in bytes (or processors);
// nullopt: none, or it cannot be read.
using Limit = std::optional<std::int64_t>;

// The tighter of two limits (none when neither holds).
Limit tighter(Limit a, Limit b);

// ---------------------------------------------------------------- the process

// What the process holds now, in bytes: its address space ("VmSize" of
// /proc/self/status), its data ("VmData": private writable mappings, what
// RLIMIT_DATA counts) and its resident memory ("VmRSS").
struct Usage {
  std::int64_t size = 0, data = 0, resident = 0;
};
// Reads the figures from `file` (a test names one that cannot be read)
// without allocating (open/read on a buffer of its own), so that it may be
// called from inside a C library; false when they cannot be read.
bool process_usage(Usage& u, const char* file = "/proc/self/status");

// The process's soft limit of a resource (RLIMIT_AS, RLIMIT_DATA, ...) in
// bytes; -1 for none. Allocates nothing.
std::int64_t soft_limit(int resource);

// A value of a meminfo file in bytes ("MemAvailable:   2048 kB"); none when
// the file or the line cannot be read.
Limit meminfo_bytes(const std::string& file, std::string_view key);

// ---------------------------------------------------------------- control groups

// Where the control groups of the process are found: its group file
// ("/proc/self/cgroup", lines "id:controllers:path") and the folder the
// hierarchies are mounted under ("/sys/fs/cgroup"). A test points both at
// a tree of its own.
struct Groups {
  std::string proc_cgroup;
  std::string root;
};

// Processors the CPU quotas of the process's group and of every group
// above it allow (v2 "cpu.max", v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us"), each rounded up, the smallest one; none without a
// quota.
Limit cpu_quota(const Groups& g);

// The smallest memory limit of the process's groups and of the groups above
// them (v2 "memory.max", v1 "memory.limit_in_bytes"); none without one,
// and none for a limit of 2^60 bytes or more (v1's way of saying none).
Limit memory_limit(const Groups& g);

// Whether one of the process's groups, or a group above them, lets it swap
// nothing: v2 "memory.swap.max" of 0; v1, in a folder whose memory limit
// is in force, "memory.swappiness" of 0 or "memory.memsw.limit_in_bytes"
// equal to "memory.limit_in_bytes". Then the kernel ends a process that
// reaches the limit, swap on the system or not.
bool may_not_swap(const Groups& g);

// The page cache of files that a group's use counts: the part the kernel
// hands back first (inactive) or all of it, which the kernel takes back
// before it ends a process of the group.
enum class Cache { inactive, all };

// The room the memory limits of the groups leave, the smallest over the
// process's groups and those above them: a limit less what its group holds
// (v2 "memory.current", v1 "memory.usage_in_bytes"), of which the page
// cache of files given (v2 "inactive_file", "active_file" of "memory.stat",
// v1 "total_inactive_file", "total_active_file") is left out as far as it
// can be read, but for its pages not yet on disk (v2 "file_dirty",
// "file_writeback", v1 "total_dirty", "total_writeback"), which the kernel
// cannot take back before they are written; 0 when the use has reached the
// limit; the limit itself when the use cannot be read; none without a
// limit.
Limit memory_room(const Groups& g, Cache reclaimed);

// ---------------------------------------------------------------- naming a limit

// The limits that may refuse a request for memory.
enum class Which { none, address_space, data, group };

// One limit in force (limit -1: none) and what is held against it.
struct Held {
  std::int64_t limit = -1;
  std::int64_t held = 0;
  std::int64_t room() const { return limit - held; }
};

// The one rule for the limit a refused request of `asked` bytes names: of
// the address-space and the data limits in force, the one the request does
// not fit in; of two (or when neither is seen to be too small: the figures
// are read just after the refusal), the one with less room left; none
// without a limit. A control group's limit is named only by the check that
// refused the request for it (memory::need_room).
Which refusing_limit(const Held& address_space, const Held& data, std::int64_t asked);

// The limit a request of `asked` bytes refused now names (refusing_limit,
// of the address-space and data limits of the process), with what is held
// against it, from the process's figures read now; Which::none where they
// cannot be read. Allocates nothing, so that it may be called from inside
// a C library.
struct Refusing {
  Which which = Which::none;
  Held held;
};
Refusing refusing_now(std::int64_t asked);

// The one wording of that limit's line, ended by '\n', written into buf
// (size bytes, cut to fit) without allocating, so that it may be written
// from inside a C library:
//   " the data limit (ulimit -d 180000 kB) was reached: the run holds 164920 kB and needs more than 183352 kB"
//   " the address-space limit (ulimit -v ...) was reached: ..."
//   " the memory limit of the control group (761856 kB) was reached: the group holds 537416 kB and the run needs more than 799560 kB"
// The figures are those of the moment of the refusal: the limit, what was
// held against it, and that plus the bytes asked (whole kB, rounded up).
// Returns the length of the line (0 and an empty buf for Which::none).
std::size_t limit_line(char* buf, std::size_t size, Which which, const Held& h, std::int64_t asked);

// Whole kB of a number of bytes, rounded up (without overflow up to the
// largest number: a sum saturated there reads 2^53 kB).
inline long long kib(std::int64_t bytes) {
  return static_cast<long long>(bytes > 0 ? bytes / 1024 + (bytes % 1024 != 0) : (bytes + 1023) / 1024);
}

}  // namespace limits
