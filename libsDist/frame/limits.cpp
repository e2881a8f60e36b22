#include "frame/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "frame/numtext.h"
#include "frame/textutil.h"

namespace limits {

Limit tighter(Limit a, Limit b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// ---------------------------------------------------------------- the process

bool process_usage(Usage& u, const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  std::size_t n = 0;
  while (n < sizeof buf - 1) {
    const ssize_t r = ::read(fd, buf + n, sizeof buf - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  buf[n] = '\0';
  auto field = [&buf](const char* key, std::int64_t& out) {
    const char* p = std::strstr(buf, key);
    if (!p) return false;
    p += std::strlen(key);
    while (*p == ' ' || *p == '\t') ++p;
    std::int64_t v = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && v < INT64_MAX / 10240) v = v * 10 + (*p++ - '0');
    if (p == digits) return false;
    out = v * 1024;  // the figures are in kB
    return true;
  };
  return field("\nVmSize:", u.size) && field("\nVmData:", u.data) && field("\nVmRSS:", u.resident);
}

std::int64_t soft_limit(int resource) {
  struct rlimit r {};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<std::int64_t>(std::min<rlim_t>(r.rlim_cur, INT64_MAX));
}

namespace {

// The first line of a file; false when it cannot be read.
bool first_line(const std::string& name, std::string& line) {
  std::ifstream in(name);
  return static_cast<bool>(std::getline(in, line));
}

// The whole number that makes up the whole text (blanks around it aside);
// nullopt for anything else, "max" included.
Limit number(std::string_view text) {
  long long x = 0;
  if (!numtext::read_int(textutil::trim(text, " \t\r"), x)) return std::nullopt;
  return x;
}

// The same for a number of bytes or units, which is never negative.
Limit whole_number(std::string_view text) {
  const Limit x = number(text);
  return x && *x >= 0 ? x : std::nullopt;
}

}  // namespace

Limit meminfo_bytes(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    const std::vector<std::string_view> w = textutil::fields(std::string_view(line).substr(key.size()));
    const Limit k = w.size() == 2 && w[1] == "kB" ? whole_number(w[0]) : std::nullopt;
    if (!k) return std::nullopt;
    return *k > INT64_MAX / 1024 ? INT64_MAX : *k * 1024;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- control groups

namespace {

// A controller's limit of one group folder, in the layout of the unified
// (v2) hierarchy and in that of its own (v1) hierarchy.
struct Controller {
  const char* name;  // its name in the list of a v1 line of the group file
  Limit (*v2)(const std::string& dir);
  Limit (*v1)(const std::string& dir);
};

// The tightest limit of the folder of `path` under mount and of every
// folder above it up to mount itself (a parent's limit holds for its
// children together). Folders that are missing are passed over: a group
// path seen from outside a container does not exist inside it, where the
// mount is the container's own group.
Limit walk_up(const std::string& mount, std::string path, Limit (*limit)(const std::string&)) {
  Limit best;
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    best = tighter(best, limit(path.empty() || path == "/" ? mount : mount + path));
    if (path.empty() || path == "/") return best;
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

// The tightest limit of a controller over the process's control groups.
// Lines of the group file are "id:controllers:path": "0::path" for the
// unified (v2) hierarchy, a list of controllers for a v1 one, mounted under
// that list ("cpu,cpuacct"), which systems also link under the
// controller's own name.
Limit group_limit(const Groups& g, const Controller& c) {
  std::ifstream in(g.proc_cgroup);
  std::string line;
  Limit best;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      best = tighter(best, walk_up(g.root, path, c.v2));
      continue;
    }
    std::istringstream list(controllers);
    bool listed = false;
    for (std::string w; std::getline(list, w, ',');) listed = listed || w == c.name;
    if (!listed) continue;
    Limit l = walk_up(g.root + "/" + controllers, path, c.v1);
    if (!l && controllers != c.name) l = walk_up(g.root + "/" + c.name, path, c.v1);
    best = tighter(best, l);
  }
  return best;
}

// ---- processors

// Processors a quota of `quota` microseconds of CPU time in each `period`
// allows: the share rounded up, at least 1 (none when either is not a
// positive number).
Limit quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::clamp<long long>(quota / period + (quota % period != 0), 1, 1 << 20);
}

// The quota of a control group v2 folder ("cpu.max": "max 100000" is none,
// "200000 100000" two processors).
Limit cpu_v2(const std::string& dir) {
  std::string line;
  if (!first_line(dir + "/cpu.max", line)) return std::nullopt;
  const std::vector<std::string_view> w = textutil::fields(line);
  if (w.size() < 2) return std::nullopt;
  const Limit quota = number(w[0]), period = number(w[1]);
  return quota && period ? quota_processors(*quota, *period) : std::nullopt;
}

// The quota of a control group v1 folder of the cpu controller
// ("cpu.cfs_quota_us", -1 for none, over "cpu.cfs_period_us").
Limit cpu_v1(const std::string& dir) {
  std::string q, p;
  if (!first_line(dir + "/cpu.cfs_quota_us", q) || !first_line(dir + "/cpu.cfs_period_us", p)) return std::nullopt;
  const Limit quota = number(q), period = number(p);
  return quota && period ? quota_processors(*quota, *period) : std::nullopt;
}

// ---- memory

// A value of a group's "memory.stat" ("inactive_file 1234" a line); none
// when the file or the key cannot be read.
Limit stat_value(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string_view> w = textutil::fields(line);
    if (w.size() == 2 && w[0] == key) return whole_number(w[1]);
  }
  return std::nullopt;
}

// Room that the memory limit of one group folder leaves, from the files of
// the limit, of the use and of the use's statistics (memory_room): the
// page cache of the keys given counts as room, less its pages not yet on
// disk (the keys `unwritten`: dirty, under writeback), which the kernel
// must write before it can take them back.
Limit folder_room(const std::string& dir, const char* limit_file, const char* usage_file,
                  std::initializer_list<const char*> cache_keys, std::initializer_list<const char*> unwritten) {
  std::string text;
  if (!first_line(dir + "/" + limit_file, text)) return std::nullopt;
  const Limit limit = whole_number(text);
  if (!limit) return std::nullopt;
  const Limit use = first_line(dir + "/" + usage_file, text) ? whole_number(text) : std::nullopt;
  if (!use) return limit;
  std::int64_t cache = 0;
  for (const char* key : cache_keys)
    if (const Limit c = stat_value(dir + "/memory.stat", key)) cache += *c;
  for (const char* key : unwritten)
    if (const Limit c = stat_value(dir + "/memory.stat", key)) cache -= std::min(cache, *c);
  const std::int64_t used = *use - std::min(*use, cache);
  return *limit > used ? *limit - used : 0;
}

Limit room_v2(const std::string& dir) {
  return folder_room(dir, "memory.max", "memory.current", {"inactive_file"}, {"file_dirty", "file_writeback"});
}
Limit room_v1(const std::string& dir) {
  return folder_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file"},
                     {"total_dirty", "total_writeback"});
}
Limit all_room_v2(const std::string& dir) {
  return folder_room(dir, "memory.max", "memory.current", {"inactive_file", "active_file"},
                     {"file_dirty", "file_writeback"});
}
Limit all_room_v1(const std::string& dir) {
  return folder_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file", "total_active_file"},
                     {"total_dirty", "total_writeback"});
}
Limit limit_v2(const std::string& dir) {
  std::string text;
  return first_line(dir + "/memory.max", text) ? whole_number(text) : std::nullopt;
}
Limit limit_v1(const std::string& dir) {
  std::string text;
  return first_line(dir + "/memory.limit_in_bytes", text) ? whole_number(text) : std::nullopt;
}

// 0 where a folder lets its processes swap nothing: v2 "memory.swap.max"
// of 0; v1, where its memory limit is in force, "memory.swappiness" of 0
// or "memory.memsw.limit_in_bytes" (memory and swap together) equal to
// "memory.limit_in_bytes". None otherwise.
Limit no_swap_v2(const std::string& dir) {
  std::string text;
  const Limit swap = first_line(dir + "/memory.swap.max", text) ? whole_number(text) : std::nullopt;
  return swap && *swap == 0 ? swap : std::nullopt;
}
Limit no_swap_v1(const std::string& dir) {
  const Limit limit = limit_v1(dir);
  if (!limit || *limit >= (std::int64_t{1} << 60)) return std::nullopt;
  std::string text;
  const Limit swappiness = first_line(dir + "/memory.swappiness", text) ? whole_number(text) : std::nullopt;
  const Limit both = first_line(dir + "/memory.memsw.limit_in_bytes", text) ? whole_number(text) : std::nullopt;
  return (swappiness && *swappiness == 0) || (both && *both == *limit) ? Limit{0} : std::nullopt;
}

}  // namespace

bool may_not_swap(const Groups& g) { return group_limit(g, Controller{"memory", no_swap_v2, no_swap_v1}).has_value(); }

Limit cpu_quota(const Groups& g) { return group_limit(g, Controller{"cpu", cpu_v2, cpu_v1}); }

Limit memory_limit(const Groups& g) {
  const Limit l = group_limit(g, Controller{"memory", limit_v2, limit_v1});
  return l && *l < (std::int64_t{1} << 60) ? l : std::nullopt;
}

Limit memory_room(const Groups& g, Cache reclaimed) {
  return reclaimed == Cache::all ? group_limit(g, Controller{"memory", all_room_v2, all_room_v1})
                                 : group_limit(g, Controller{"memory", room_v2, room_v1});
}

// ---------------------------------------------------------------- naming a limit

Which refusing_limit(const Held& address_space, const Held& data, std::int64_t asked) {
  const Held* tight = nullptr;
  Which which = Which::none;
  for (const auto& [h, w] : {std::pair{&address_space, Which::address_space}, std::pair{&data, Which::data}}) {
    if (h->limit < 0) continue;
    const bool over = asked > h->room(), tight_over = tight != nullptr && asked > tight->room();
    if (tight == nullptr || (over && !tight_over) || (over == tight_over && h->room() < tight->room())) {
      tight = h;
      which = w;
    }
  }
  return which;
}

Refusing refusing_now(std::int64_t asked) {
  Refusing r;
  Usage now;
  if (!process_usage(now)) return r;
  const Held as{soft_limit(RLIMIT_AS), now.size}, data{soft_limit(RLIMIT_DATA), now.data};
  r.which = refusing_limit(as, data, asked);
  r.held = r.which == Which::data ? data : as;
  return r;
}

std::size_t limit_line(char* buf, std::size_t size, Which which, const Held& h, std::int64_t asked) {
  if (size == 0) return 0;
  buf[0] = '\0';
  // A request near the largest size (a size computed wrong) saturates
  // rather than overflows the sum.
  const std::int64_t total = asked > INT64_MAX - h.held ? INT64_MAX : h.held + asked;
  const long long limit = static_cast<long long>(h.limit / 1024), held = kib(h.held), needed = kib(total);
  int n = 0;
  switch (which) {
    case Which::none:
      return 0;
    case Which::address_space:
    case Which::data:
      n = std::snprintf(buf, size, " the %s limit (ulimit %s %lld kB) was reached: the run holds %lld kB and needs more than %lld kB\n",
                        which == Which::data ? "data" : "address-space", which == Which::data ? "-d" : "-v", limit,
                        held, needed);
      break;
    case Which::group:
      n = std::snprintf(buf, size,
                        " the memory limit of the control group (%lld kB) was reached: the group holds %lld kB and the "
                        "run needs more than %lld kB\n",
                        limit, held, needed);
      break;
  }
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

}  // namespace limits
