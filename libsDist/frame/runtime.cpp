#include "frame/runtime.h"

#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/signals.h"
#include "frame/textutil.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#include <pmmintrin.h>
#endif

namespace runtime {

void stop_text(std::string text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  throw Stop(std::move(text));
}

void set_fp_mode() {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

namespace {
std::int64_t limit_of(std::int64_t set, int resource);
bool memory_limited();

long long kib(std::int64_t bytes) { return static_cast<long long>((bytes + 1023) / 1024); }

// A line on the memory limit that the refused request (state().refused_*)
// ran into, with what the process held against it and the room it needs:
// "" without a limit.
std::string memory_limits_text() {
  const State& s = state();
  const std::int64_t asked = s.refused_bytes.load();
  if (s.refused_by_group.load())
    return " the memory limit of the control group (" + std::to_string(kib(s.refused_group_limit.load())) +
           " kB) was reached: the group holds " + std::to_string(kib(s.refused_group_held.load())) +
           " kB and the run needs more than " + std::to_string(kib(s.refused_group_held.load() + asked)) + " kB\n";
  Usage held{s.refused_size.load(), s.refused_data.load(), 0};
  if (asked == 0 && !process_usage(held)) return "";
  struct Held {
    const char* which;
    const char* flag;
    std::int64_t limit;
    std::int64_t held;
    std::int64_t room() const { return limit - held; }
  };
  const Held all[] = {{"address-space", "-v", limit_of(-1, RLIMIT_AS), held.size},
                      {"data", "-d", limit_of(-1, RLIMIT_DATA), held.data}};
  // The limit the request did not fit in; of two (or when neither is
  // seen to be too small), the one with less room left.
  const Held* tight = nullptr;
  for (const Held& h : all) {
    if (h.limit < 0) continue;
    const bool over = asked > h.room(), tight_over = tight != nullptr && asked > tight->room();
    if (tight == nullptr || (over && !tight_over) || (over == tight_over && h.room() < tight->room())) tight = &h;
  }
  if (tight == nullptr) return "";
  std::string text = std::string(" the ") + tight->which + " limit (ulimit " + tight->flag + " " +
                     std::to_string(tight->limit / 1024) + " kB) was reached: the run holds " +
                     std::to_string(kib(tight->held)) + " kB and needs more";
  if (asked > 0) text += " than " + std::to_string(kib(tight->held + asked)) + " kB";
  return text + "\n";
}

}  // namespace

int run_program(const std::function<void()>& body) {
  set_fp_mode();
  // Standard output goes out line by line, to a file or a pipe too: a run
  // ended by a signal (whose handler cannot flush it) has written every
  // line it printed, and the handler's line starts where a line ends.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A signal that ends the process removes the temporary files of the
  // results being written, prints its line and ends the run by itself; the
  // handlers stay to the process's end (frame/signals).
  signals::install();
  // What runs killed beyond any handler (SIGKILL) left in the working
  // folder: the temporaries of processes of this host that are gone.
  outfile::remove_stale_temporaries(".");
  if (memory_limited()) bound_arenas();
  int status = 0;
  try {
    body();
    // Output files still open are complete: they take their names now.
    close_all_units();
    outfile::close_all();
  } catch (const Stop& s) {
    out(s.text);
    status = 1;
  } catch (const std::bad_alloc&) {
    out_line(" out of memory");
    out(memory_limits_text());
    status = 1;
  } catch (const std::length_error&) {
    out_line(" out of memory: a size read from the input is too large");
    status = 1;
  } catch (const std::exception& e) {
    out_line(std::string(" internal error: ") + e.what());
    status = 1;
  }
  if (status != 0) discard_all_units();
  {
    const signals::Printing printing;
    std::fflush(stdout);
  }
  return status;
}

float second() {
  return static_cast<float>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
}

namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, CPU_COUNT(&set));
}

// The first line of a file; false when it cannot be read.
bool first_line(const std::string& name, std::string& line) {
  std::ifstream in(name);
  return static_cast<bool>(std::getline(in, line));
}

// ---- limits of the control groups of the process

// A limit read from a control group's files; nullopt: none.
using Limit = std::optional<std::int64_t>;

// The tighter of two limits.
Limit tighter(Limit a, Limit b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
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
Limit group_limit(const std::string& proc_cgroup, const std::string& root, const Controller& c) {
  std::ifstream in(proc_cgroup);
  std::string line;
  Limit best;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      best = tighter(best, walk_up(root, path, c.v2));
      continue;
    }
    std::istringstream list(controllers);
    bool listed = false;
    for (std::string w; std::getline(list, w, ',');) listed = listed || w == c.name;
    if (!listed) continue;
    Limit l = walk_up(root + "/" + controllers, path, c.v1);
    if (!l && controllers != c.name) l = walk_up(root + "/" + c.name, path, c.v1);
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

constexpr Controller cpu_controller{"cpu", cpu_v2, cpu_v1};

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
// the limit, of the use and of the use's statistics: the limit less the
// use (0 when the use has reached it); the limit itself when the use
// cannot be read; none without a limit ("max" in v2). The use counts the
// page cache of the files the group read or wrote; the part of it under
// the keys of "memory.stat" given (the inactive part, and for the room of
// a request the active part too) is given back by the kernel on demand, so
// it is left out of the use, as far as the statistics can be read.
Limit group_room(const std::string& dir, const char* limit_file, const char* usage_file,
                 std::initializer_list<const char*> cache_keys) {
  std::string text;
  if (!first_line(dir + "/" + limit_file, text)) return std::nullopt;
  const Limit limit = whole_number(text);
  if (!limit) return std::nullopt;
  const Limit use = first_line(dir + "/" + usage_file, text) ? whole_number(text) : std::nullopt;
  if (!use) return limit;
  std::int64_t used = *use;
  for (const char* key : cache_keys)
    if (const Limit cache = stat_value(dir + "/memory.stat", key)) used -= std::min(used, *cache);
  return *limit > used ? *limit - used : 0;
}

Limit memory_v2(const std::string& dir) { return group_room(dir, "memory.max", "memory.current", {"inactive_file"}); }
Limit memory_v1(const std::string& dir) {
  return group_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file"});
}
Limit request_room_v2(const std::string& dir) {
  return group_room(dir, "memory.max", "memory.current", {"inactive_file", "active_file"});
}
Limit request_room_v1(const std::string& dir) {
  return group_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file", "total_active_file"});
}

constexpr Controller memory_controller{"memory", memory_v2, memory_v1};
constexpr Controller request_controller{"memory", request_room_v2, request_room_v1};

// A value of a meminfo file in bytes ("MemAvailable:   2048 kB"); none when
// the file or the line cannot be read.
Limit meminfo_bytes(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    const std::vector<std::string_view> w = textutil::fields(std::string_view(line).substr(key.size()));
    const Limit kib = w.size() == 2 && w[1] == "kB" ? whole_number(w[0]) : std::nullopt;
    if (!kib) return std::nullopt;
    return *kib > INT64_MAX / 1024 ? INT64_MAX : *kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

int usable_cpus() {
  State& s = state();
  if (s.threads > 0) return s.threads;
  int quota = 0;
  {
    std::lock_guard<std::mutex> lock(s.processors_lock);
    if (s.cgroup_cpus < 0) {
      const Limit l = group_limit(s.proc_cgroup, s.cgroup_root, cpu_controller);
      s.cgroup_cpus = l ? static_cast<int>(*l) : 0;
    }
    quota = s.cgroup_cpus;
  }
  const int n = affinity_cpus();
  return quota > 0 ? std::min(n, quota) : n;
}

// ---- memory of threads

bool process_usage(Usage& u) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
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

namespace {

std::int64_t page_bytes() {
  static const std::int64_t page = std::max<long>(::sysconf(_SC_PAGESIZE), 4096);
  return page;
}

// A limit set in the state (> 0 bytes; 0 none) or else the process's soft
// limit of the resource; -1 for none.
std::int64_t limit_of(std::int64_t set, int resource) {
  if (set > 0) return set;
  if (set == 0) return -1;
  struct rlimit r {};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<std::int64_t>(std::min<rlim_t>(r.rlim_cur, INT64_MAX));
}

// The memory limit of a control group folder itself (v2 "memory.max", v1
// "memory.limit_in_bytes"), for the part of it a team leaves free.
Limit memory_limit_v2(const std::string& dir) {
  std::string text;
  return first_line(dir + "/memory.max", text) ? whole_number(text) : std::nullopt;
}
Limit memory_limit_v1(const std::string& dir) {
  std::string text;
  return first_line(dir + "/memory.limit_in_bytes", text) ? whole_number(text) : std::nullopt;
}
constexpr Controller memory_limit_controller{"memory", memory_limit_v2, memory_limit_v1};

// The memory limits in force now (the state's lock held): -1 for none.
struct Limits {
  std::int64_t address = -1, data = -1;
  std::int64_t group = -1, group_room = -1;  // the smallest limit of the groups, and the room they leave
  bool any() const { return address >= 0 || data >= 0 || group >= 0; }
};

Limits limits_now(State& s) {
  Limits l;
  l.address = limit_of(s.address_limit, RLIMIT_AS);
  l.data = limit_of(s.data_limit, RLIMIT_DATA);
  if (s.group_memory && s.group_memory_limited != 0) {
    const Limit limit = group_limit(s.proc_cgroup, s.cgroup_root, memory_limit_controller);
    // No limit at all, or one above what an int64 of bytes holds (v1's
    // "no limit" is a huge number): none, and the groups are not read
    // again.
    if (s.group_memory_limited < 0) s.group_memory_limited = limit.value_or(INT64_MAX) < (INT64_C(1) << 60) ? 1 : 0;
    if (s.group_memory_limited == 1) {
      l.group = limit.value_or(-1);
      l.group_room = group_limit(s.proc_cgroup, s.cgroup_root, memory_controller).value_or(0);
    }
  }
  return l;
}

// How many more threads whose tasks make the given calls, each with `own`
// bytes of data of its own, fit now, at most want (0 when want < 1): the
// fitting of runtime.h, with the state's lock held.
int threads_that_fit(State& s, int want, Calls calls, std::int64_t own = 0) {
  if (want < 1) return 0;
  const Limits l = limits_now(s);
  if (!l.any()) return want;
  bound_arenas();
  Usage now;
  if (!process_usage(now)) return want;
  const std::int64_t stack = thread_stack_bytes(), buffer = s.library_buffer;
  const bool library = calls == Calls::library && buffer > 0;
  // The buffers of the library that the threads alive will hold: one for
  // each thread started for the library, one for each of its workers, and
  // one for the calling thread of a team that calls it; those not mapped
  // yet are owed.
  const std::int64_t mapped = s.library_buffers.load();
  const std::int64_t held = s.alive_library + s.library_workers + (library || s.alive_library > 0 ? 1 : 0);
  const std::int64_t owed = std::max<std::int64_t>(held - mapped, 0) * buffer;
  const std::int64_t each_data = stack + (library ? buffer : 0) + std::max<std::int64_t>(own, 0);
  const std::int64_t each_size = each_data + page_bytes();
  int fit = want;
  auto cut = [&fit](std::int64_t limit, std::int64_t used, std::int64_t each) {
    if (limit < 0) return;
    const std::int64_t room = limit - limit / 4 - used;
    fit = static_cast<int>(std::min<std::int64_t>(fit, room >= each ? room / each : 0));
  };
  cut(l.address, now.size + owed, each_size);
  cut(l.data, now.data + owed, each_data);
  if (l.group >= 0) {
    // The room of the groups is the limit less the pages touched: what
    // the threads alive may still touch is counted as used.
    const std::int64_t untouched = (s.alive + s.library_workers) * stack + held * buffer;
    cut(l.group, l.group - l.group_room + untouched, each_data);
  }
  return std::max(fit, 0);
}

// A start taken by thread_start_allowed, given back: the thread was not
// started.
void start_not_taken(Calls calls) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  if (s.thread_starts >= 0) ++s.thread_starts;
  --s.alive;
  if (calls == Calls::library) --s.alive_library;
}

// Takes one start from the limit state().thread_starts and from the
// fitting: false when the limit is spent or one more thread does not fit.
bool thread_start_allowed(Calls calls) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  int& left = s.thread_starts;
  if (left == 0) return false;
  if (threads_that_fit(s, 1, calls) < 1) return false;
  if (left > 0) --left;
  ++s.alive;
  if (calls == Calls::library) ++s.alive_library;
  return true;
}

}  // namespace

struct Thread::Started {
  pthread_t id{};
  void* mapping = nullptr;  // the guard page, then the stack
  std::size_t bytes = 0;
  std::function<void()> work;
  Calls calls = Calls::program;
  bool counted = false;  // started through the fitting: counted until joined
};

namespace {

extern "C" void* run_started(void* arg) {
  auto* s = static_cast<Thread::Started*>(arg);
  set_fp_mode();
  try {
    s->work();
    s->work = nullptr;  // its captures go on this thread, as std::thread's do
  } catch (...) {
    std::terminate();  // as on a std::thread
  }
  return nullptr;
}

// Starts s's thread on a stack mapped for it; false when the system
// refuses the stack or the thread.
bool launch(Thread::Started& s) {
  const auto guard = static_cast<std::size_t>(page_bytes());
  const auto stack = static_cast<std::size_t>(thread_stack_bytes());
  void* m = ::mmap(nullptr, guard + stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return false;
  char* base = static_cast<char*>(m) + guard;
  pthread_attr_t attr;
  bool started = false;
  if (::mprotect(base, stack, PROT_READ | PROT_WRITE) == 0 && ::pthread_attr_init(&attr) == 0) {
    s.mapping = m;
    s.bytes = guard + stack;
    started = ::pthread_attr_setstack(&attr, base, stack) == 0 && ::pthread_create(&s.id, &attr, run_started, &s) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) ::munmap(m, guard + stack);
  return started;
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    join();
    started_ = o.started_;
    o.started_ = nullptr;
  }
  return *this;
}

void Thread::join() noexcept {
  if (started_ == nullptr) return;
  ::pthread_join(started_->id, nullptr);
  ::munmap(started_->mapping, started_->bytes);
  if (started_->counted) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    --s.alive;
    if (started_->calls == Calls::library) --s.alive_library;
  }
  delete started_;
  started_ = nullptr;
}

Thread start_thread(std::function<void()> work, Calls calls) {
  if (!thread_start_allowed(calls)) return {};
  std::unique_ptr<Thread::Started> s;
  try {
    s = std::make_unique<Thread::Started>();
  } catch (const std::bad_alloc&) {
    start_not_taken(calls);
    return {};
  }
  s->work = std::move(work);
  s->calls = calls;
  s->counted = true;
  if (!launch(*s)) {
    start_not_taken(calls);
    return {};
  }
  return Thread(s.release());
}

bool start_detached(std::function<void()> work) {
  if (!thread_start_allowed(Calls::program)) return false;
  std::unique_ptr<std::function<void()>> w;
  try {
    w = std::make_unique<std::function<void()>>(std::move(work));
  } catch (const std::bad_alloc&) {
    start_not_taken(Calls::program);
    return false;
  }
  auto run = [](void* arg) -> void* {
    const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
    set_fp_mode();
    try {
      (*own)();
    } catch (...) {
      std::terminate();
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    --s.alive;
    return nullptr;
  };
  pthread_t id;
  pthread_attr_t attr;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    started = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              ::pthread_create(&id, &attr, run, w.get()) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    start_not_taken(Calls::program);
    return false;
  }
  (void)w.release();
  return true;
}

std::int64_t thread_stack_bytes() {
  static const std::int64_t bytes = [] {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN) + (std::size_t{64} << 10);
    if (size < least) size = std::size_t{8} << 20;
    const std::int64_t page = page_bytes();
    return (static_cast<std::int64_t>(size) + page - 1) / page * page;
  }();
  return bytes;
}

void bound_arenas() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
}

void note_library_workers(int n) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  s.library_workers = std::max(n, 0);
}

int team_fit(int want, std::int64_t own, Calls calls) {
  if (want <= 1) return 1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  int more = want - 1;
  if (s.thread_starts >= 0) more = std::min(more, s.thread_starts);
  return 1 + threads_that_fit(s, more, calls, own);
}

int spare_threads(int want, Calls calls) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    if (s.thread_starts >= 0) want = std::min(want, s.thread_starts);
    want = threads_that_fit(s, want, calls);
  }
  if (want < 1) return 0;
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<pid_t> tids(static_cast<std::size_t>(want), 0);
  std::vector<Thread> started;
  try {
    started.reserve(tids.size());
    for (int t = 0; t < want; ++t) {
      // Not counted in the fitting: they end before this returns.
      auto s = std::make_unique<Thread::Started>();
      s->work = [&, t] {
        tids[static_cast<std::size_t>(t)] = ::gettid();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
      };
      if (!launch(*s)) break;  // refused: the ones started are what the system gives
      started.emplace_back(s.release());
    }
  } catch (const std::bad_alloc&) {
    // no room to start more: as refused
  }
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  for (Thread& th : started) th.join();
  // A thread is off the process's list of tasks only once the system has
  // released it, and with it its place under the process limit. Without a
  // list to look at (no /proc) there is nothing to wait for.
  if (::access("/proc/self/task", F_OK) == 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::size_t t = 0; t < started.size(); ++t) {
      const std::string task = "/proc/self/task/" + std::to_string(tids[t]);
      while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return static_cast<int>(started.size());
}

bool wide_vectors() {
#ifdef SDIST_WIDE_KERNELS
  std::atomic<int>& w = state().wide_vectors;
  int v = w.load(std::memory_order_relaxed);
  if (v < 0) {
    __builtin_cpu_init();
    v = __builtin_cpu_supports("x86-64-v4") ? 1 : 0;
    // Threads that ask at once find the same answer; a setting made
    // meanwhile stays.
    int unset = -1;
    if (!w.compare_exchange_strong(unset, v, std::memory_order_relaxed)) v = unset;
  }
  return v > 0;
#else
  return false;
#endif
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string date_time_text() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d  %02dh %02dm %02ds %03d", tm.tm_mon + 1,
                tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

namespace {
// Whether standard output is left in the middle of a line (a prompt waiting
// for its answer), so that the line of a stopping signal starts a line of
// its own.
void note_stdout(std::string_view text) {
  if (!text.empty()) signals::state().line_open.store(text.back() != '\n', std::memory_order_relaxed);
}
}  // namespace

void out(std::string_view text) {
  const signals::Printing printing;
  std::fwrite(text.data(), 1, text.size(), stdout);
  note_stdout(text);
}

void out_line(std::string_view line) {
  const signals::Printing printing;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  note_stdout("\n");
}

bool read_stdin_line(std::string& line) {
  {
    const signals::Printing printing;
    std::fflush(stdout);
  }
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

// ---------------------------------------------------------------- units

Unit::Unit() = default;
Unit::~Unit() { discard(); }

bool Unit::open(const std::string& name, const char* mode) {
  close();
  if (mode[0] == 'w' || mode[0] == 'a') {
    auto o = std::make_unique<outfile::OutFile>();
    if (!o->open(name, mode[0] == 'a' ? outfile::Mode::append : outfile::Mode::replace))
      return false;
    out_ = std::move(o);
  } else {
    f_ = std::fopen(name.c_str(), mode);
    if (!f_) return false;
    owned_ = true;
  }
  line_no_ = 0;
  name_ = name;
  return true;
}

void Unit::close() {
  if (out_) {
    // When completing the file fails, the file is discarded as the stop
    // goes through.
    std::unique_ptr<outfile::OutFile> o = std::move(out_);
    o->close();
  }
  if (f_ && owned_) std::fclose(f_);
  if (owned_) f_ = nullptr;
  owned_ = false;
}

void Unit::discard() {
  if (out_) {
    out_->discard();
    out_.reset();
  }
  close();
}

bool Unit::is_open() const { return f_ != nullptr || (out_ && out_->is_open()); }

void Unit::rewind() {
  if (out_) out_->restart();
  if (f_) std::rewind(f_);
  line_no_ = 0;
}

bool Unit::read_line(std::string& line) {
  line.clear();
  if (!f_) return false;
  char buf[4096];
  bool any = false;
  while (std::fgets(buf, sizeof buf, f_)) {
    any = true;
    std::size_t len = std::char_traits<char>::length(buf);
    if (len > 0 && buf[len - 1] == '\n') {
      line.append(buf, len - 1);
      ++line_no_;
      return true;
    }
    line.append(buf, len);
  }
  if (any && !std::ferror(f_)) {
    ++line_no_;
    return true;
  }
  return false;
}

void Unit::write(std::string_view text) {
  if (out_) {
    out_->write(text);
  } else if (f_ == stdout) {
    out(text);
  } else if (f_) {
    std::fwrite(text.data(), 1, text.size(), f_);
  }
}

void Unit::write_line(std::string_view line) {
  if (out_) {
    out_->write(line);
    out_->put('\n');
  } else if (f_ == stdout) {
    out_line(line);
  } else if (f_) {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
  }
}

void Unit::flush() {
  if (out_) {
    out_->flush();
  } else if (f_ == stdout) {
    const signals::Printing printing;
    std::fflush(f_);
  } else if (f_) {
    std::fflush(f_);
  }
}

State& state() { return instance<State>(); }

// Units still open are thrown away, not completed: a reset never renames a
// half-written file over a result.
void State::reset() {
  for (auto& [n, u] : units)
    if (u) u->discard();
  units.clear();
  const State start;
  std::lock_guard<std::mutex> lock(processors_lock);
  threads = start.threads;
  thread_starts = start.thread_starts;
  proc_cgroup = start.proc_cgroup;
  cgroup_root = start.cgroup_root;
  cgroup_cpus = start.cgroup_cpus;
  meminfo = start.meminfo;
  address_limit = start.address_limit;
  data_limit = start.data_limit;
  group_memory = start.group_memory;
  group_memory_limited = start.group_memory_limited;
  wide_vectors.store(-1, std::memory_order_relaxed);
  refused_bytes.store(0);
  refused_by_group.store(false);
}

Unit& unit(int number) {
  auto& u = state().units[number];
  if (!u) {
    u = std::make_unique<Unit>();
    if (number == unit_stdout) {
      u->f_ = stdout;
      u->name_ = "stdout";
    }
  }
  return *u;
}

Unit& open_unit(int number, const std::string& name, const char* mode) {
  Unit& u = unit(number);
  if (!u.open(name, mode)) {
    if (mode[0] == 'w' || mode[0] == 'a') stop("cannot create file", name + ":", std::strerror(errno));
    stop("cannot open file", name);
  }
  return u;
}

void close_unit(int number) { unit(number).close(); }

void close_all_units() {
  for (auto& [n, u] : state().units)
    if (u) u->close();
}

void discard_all_units() {
  for (auto& [n, u] : state().units)
    if (u) u->discard();
  outfile::discard_all();
}

// ---------------------------------------------------------------- memory

std::int64_t available_memory() {
  State& s = state();
  std::string meminfo, proc_cgroup, root;
  {
    std::lock_guard<std::mutex> lock(s.processors_lock);
    meminfo = s.meminfo;
    proc_cgroup = s.proc_cgroup;
    root = s.cgroup_root;
  }
  return tighter(meminfo_bytes(meminfo, "MemAvailable:"), group_limit(proc_cgroup, root, memory_controller)).value_or(-1);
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

namespace {

// Whether a memory limit is in force now.
bool memory_limited() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  return limits_now(s).any();
}

}  // namespace

void no_room(std::size_t bytes) {
  State& s = state();
  Usage now;
  if (!process_usage(now)) now = Usage{};
  s.refused_size.store(now.size);
  s.refused_data.store(now.data);
  s.refused_bytes.store(static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)));
  throw std::bad_alloc();
}

void need_room(std::size_t bytes) {
  if (bytes < (std::size_t{64} << 20)) return;
  State& s = state();
  std::string proc, root, meminfo;
  int limited = 0;
  {
    std::lock_guard<std::mutex> lock(s.processors_lock);
    // No control group, or one known to set no memory limit: nothing to
    // read.
    if (!s.group_memory || s.group_memory_limited == 0) return;
    limited = s.group_memory_limited;
    proc = s.proc_cgroup;
    root = s.cgroup_root;
    meminfo = s.meminfo;
  }
  const Limit limit = group_limit(proc, root, memory_limit_controller);
  if (limited < 0) {
    limited = limit.value_or(INT64_MAX) < (INT64_C(1) << 60) ? 1 : 0;
    std::lock_guard<std::mutex> lock(s.processors_lock);
    s.group_memory_limited = limited;
  }
  if (limited != 1 || !limit || meminfo_bytes(meminfo, "SwapTotal:").value_or(0) > 0) return;
  const Limit room = group_limit(proc, root, request_controller);
  if (!room || static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX)) <= *room) return;
  s.refused_group_limit.store(*limit);
  s.refused_group_held.store(std::max<std::int64_t>(*limit - *room, 0));
  s.refused_by_group.store(true);
  no_room(bytes);
}

}  // namespace runtime
