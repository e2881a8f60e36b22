#include "frame/runtime.h"

#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/signals.h"
#include "frame/textutil.h"

#include <fcntl.h>
#include <sched.h>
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

// A line on the memory limit that a refused request ran into, with what the
// process holds against it: "" without a limit.
std::string memory_limits_text() {
  Usage now;
  if (!process_usage(now)) return "";
  // Of the limits in force, the one with the least room left is the one the
  // refused request ran into; the other still had room and is not named.
  struct Held {
    const char* which;
    const char* flag;
    std::int64_t limit;
    std::int64_t held;
  };
  const Held all[] = {{"address-space", "-v", limit_of(-1, RLIMIT_AS), now.size},
                      {"data", "-d", limit_of(-1, RLIMIT_DATA), now.data}};
  const Held* tight = nullptr;
  for (const Held& h : all)
    if (h.limit >= 0 && (tight == nullptr || h.limit - h.held < tight->limit - tight->held)) tight = &h;
  if (tight == nullptr) return "";
  return std::string(" the ") + tight->which + " limit (ulimit " + tight->flag + " " +
         std::to_string(tight->limit / 1024) + " kB) was reached: the run holds " +
         std::to_string(tight->held / 1024) + " kB and needs more\n";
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
// page cache of the files the group read or wrote; its inactive part
// (inactive_key of "memory.stat") is given back by the kernel on demand,
// so it is left out of the use, as far as the statistics can be read.
Limit group_room(const std::string& dir, const char* limit_file, const char* usage_file, const char* inactive_key) {
  std::string text;
  if (!first_line(dir + "/" + limit_file, text)) return std::nullopt;
  const Limit limit = whole_number(text);
  if (!limit) return std::nullopt;
  const Limit use = first_line(dir + "/" + usage_file, text) ? whole_number(text) : std::nullopt;
  if (!use) return limit;
  std::int64_t used = *use;
  if (const Limit cache = stat_value(dir + "/memory.stat", inactive_key)) used -= std::min(used, *cache);
  return *limit > used ? *limit - used : 0;
}

Limit memory_v2(const std::string& dir) { return group_room(dir, "memory.max", "memory.current", "inactive_file"); }
Limit memory_v1(const std::string& dir) {
  return group_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
}

constexpr Controller memory_controller{"memory", memory_v2, memory_v1};

// "MemAvailable" of a meminfo file ("MemAvailable:   2048 kB"), in bytes;
// none when the file or the line cannot be read.
Limit meminfo_available(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  const std::string key = "MemAvailable:";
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

// A limit set in the state (> 0 bytes; 0 none) or else the process's soft
// limit of the resource; -1 for none.
std::int64_t limit_of(std::int64_t set, int resource) {
  if (set > 0) return set;
  if (set == 0) return -1;
  struct rlimit r {};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<std::int64_t>(std::min<rlim_t>(r.rlim_cur, INT64_MAX));
}

// Measures what one more thread takes (the state's lock held): the rise of
// the process's figures while a probe thread that has made its first
// allocation (which gives it a malloc arena of its own) lives. The BLAS
// library's buffer is added where it is used, from library_buffer; when no
// buffer was seen yet, the library's probe maps the one of the calling
// thread first, so that its size is known. False when the probe could not
// be started.
bool measure_thread_need(State& s) {
  if (s.library_buffer.load() == 0 && s.library_probe) s.library_probe();
  Usage before, during;
  if (!process_usage(before)) return false;
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  try {
    std::thread probe([&] {
      void* volatile p = std::malloc(256);
      std::unique_lock<std::mutex> lock(m);
      stage = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
      std::free(p);
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return stage == 1; });
    }
    const bool read = process_usage(during);
    {
      std::lock_guard<std::mutex> lock(m);
      stage = 2;
    }
    cv.notify_all();
    probe.join();
    if (!read) return false;
  } catch (const std::system_error&) {
    return false;
  }
  s.thread_need.size = std::max<std::int64_t>(during.size - before.size, 0);
  s.thread_need.data = std::max<std::int64_t>(during.data - before.data, 0);
  s.thread_need.resident = std::max<std::int64_t>(during.resident - before.resident, 0);
  s.thread_need_measured = true;
  return true;
}

// How many more threads fit now, at most want (0 when want < 1): the
// fitting of runtime.h, with the state's lock held; `now` receives the
// figures read (left as they are when nothing is limited).
int threads_that_fit(State& s, int want, Usage& now) {
  if (want < 1) return 0;
  const std::int64_t as = limit_of(s.address_limit, RLIMIT_AS), data = limit_of(s.data_limit, RLIMIT_DATA);
  // The room left in the control groups, -1 without a limit.
  std::int64_t group = -1;
  if (s.group_memory && s.group_memory_limited != 0) {
    const Limit room = group_limit(s.proc_cgroup, s.cgroup_root, memory_controller);
    // No limit at all, or one above what an int64 of bytes holds (v1's
    // "no limit" is a huge number): none, and the groups are not read
    // again.
    if (s.group_memory_limited < 0) s.group_memory_limited = room.value_or(INT64_MAX) < (INT64_C(1) << 60) ? 1 : 0;
    if (s.group_memory_limited == 1) group = room.value_or(-1);
  }
  if (as < 0 && data < 0 && group < 0) return want;
  if (!s.thread_need_measured && !measure_thread_need(s)) return 0;
  if (!process_usage(now)) return want;
  const std::int64_t buffer = s.library_buffer.load();
  // A page at least, so that a need is never nothing.
  const std::int64_t need_size = std::max<std::int64_t>(s.thread_need.size + buffer, 4096);
  const std::int64_t need_data = std::max<std::int64_t>(s.thread_need.data + buffer, 4096);
  const std::int64_t pending = static_cast<std::int64_t>(s.started_alive) + s.library_workers;
  const Usage& base = s.started_alive > 0 ? s.alive_base : now;
  int fit = want;
  auto cut = [&fit](std::int64_t limit, std::int64_t used, std::int64_t need) {
    if (limit < 0) return;
    const std::int64_t room = limit - used - std::max(need, limit / 4);
    fit = static_cast<int>(std::min<std::int64_t>(fit, room > 0 ? room / need : 0));
  };
  cut(as, std::max(now.size, base.size + pending * need_size), need_size);
  cut(data, std::max(now.data, base.data + pending * need_data), need_data);
  if (group >= 0) {
    // The group's room is what is left already: the threads still to
    // touch their memory and one thread's need more stay out of it.
    const std::int64_t room = group - pending * need_data - need_data;
    fit = static_cast<int>(std::min<std::int64_t>(fit, room > 0 ? room / need_data : 0));
  }
  return std::max(fit, 0);
}

}  // namespace

void note_library_buffer(std::int64_t bytes) {
  std::atomic<std::int64_t>& b = state().library_buffer;
  std::int64_t seen = b.load();
  while (bytes > seen && !b.compare_exchange_weak(seen, bytes)) {
  }
}

void note_library_workers(int n) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  s.library_workers = std::max(n, 0);
}

bool thread_start_allowed() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  int& left = s.thread_starts;
  if (left == 0) return false;
  Usage now;
  if (threads_that_fit(s, 1, now) < 1) return false;
  if (left > 0) --left;
  if (s.started_alive++ == 0) s.alive_base = now;
  return true;
}

void thread_ended() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.processors_lock);
  if (s.started_alive > 0) --s.started_alive;
}

int spare_threads(int want) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.processors_lock);
    if (s.thread_starts >= 0) want = std::min(want, s.thread_starts);
    Usage now;
    want = threads_that_fit(s, want, now);
  }
  if (want < 1) return 0;
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<pid_t> tids(static_cast<std::size_t>(want), 0);
  std::vector<std::thread> started;
  started.reserve(tids.size());
  for (int t = 0; t < want; ++t) {
    try {
      started.emplace_back([&, t] {
        tids[static_cast<std::size_t>(t)] = ::gettid();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
      });
    } catch (...) {
      break;  // refused: the ones started are what the system gives
    }
  }
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  for (std::thread& th : started) th.join();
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
  return tighter(meminfo_available(meminfo), group_limit(proc_cgroup, root, memory_controller)).value_or(-1);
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

}  // namespace runtime
