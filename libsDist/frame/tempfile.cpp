// The temporaries' names and tags, the lock a writer holds on its
// temporary, and the removal of the temporaries of gone writers.
#include "frame/tempfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/machine.h"
#include "frame/runtime.h"
#include "frame/signals.h"
#include "frame/threads.h"

namespace tempfile {

State& state() { return runtime::instance<State>(); }

void State::reset() {
  counter = 0;
  scan_share = State{}.scan_share;
}

namespace {

// What /proc/<pid>/stat tells of process pid, read once: the state after
// its name (which may hold blanks and parentheses of its own: "pid (name)
// state ppid ...") and its start, the 20th field after the name (clock
// ticks after the boot; 0 when it cannot be read there).
struct ProcessLook {
  bool read = false;  // the file was there and held the end of a name
  char state = 0;
  unsigned long long start = 0;
};

ProcessLook look_at(pid_t pid) {
  ProcessLook look;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return look;
  char buf[1024];
  std::size_t n = 0;
  // The line is whole once its end is read (no second read for the end
  // of the file).
  for (ssize_t r; n < sizeof buf - 1 && (n == 0 || buf[n - 1] != '\n') &&
                  ((r = ::read(fd, buf + n, sizeof buf - 1 - n)) > 0 || (r < 0 && errno == EINTR));)
    if (r > 0) n += static_cast<std::size_t>(r);
  ::close(fd);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return look;
  ++p;
  look.read = true;
  if (p[0] == ' ') look.state = p[1];
  for (int field = 0; field < 19; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  unsigned long long start = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) start = start * 10 + static_cast<unsigned long long>(*p - '0');
  if (digits && (*p == ' ' || *p == '\n' || *p == '\0')) look.start = start;
  return look;
}

// The fields of this process's temporary names after its number: ".<start
// of the process>.<boot>.<pid namespace>" (see remove_stale_temporaries),
// made once per process (a child made by fork has its own).
const std::string& process_tag() {
  static pid_t made_for = 0;
  static std::string tag;
  if (made_for != ::getpid()) {
    made_for = ::getpid();
    tag = "." + std::to_string(process_start(made_for)) + "." + boot_tag() + "." + std::to_string(pid_namespace());
  }
  return tag;
}

// The lock a writer holds on its temporary for the file's whole life (an
// open file description lock, which the kernel drops when the last
// descriptor of that open goes, also at a kill): a start that can take it
// knows the writer is gone. Taken after the creation, it may wait a moment
// for a start that holds it to decide; such a start may have removed the
// file meanwhile. 1: held; 0: the file under the name is no longer this
// one (another is to be made); -1: the file system or the kernel keeps no
// such lock (errno).
int lock_for_life(int fd, const std::string& name) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0)
    if (errno != EINTR) return -1;
  struct stat mine {}, named {};
  if (::fstat(fd, &mine) != 0) return -1;
  return ::lstat(name.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino ? 1 : 0;
}

}  // namespace

TempFile::TempFile(TempFile&& o) noexcept
    : slot_(o.slot_), name_(o.name_), fd_(o.fd_), kept_(o.kept_), locked_(o.locked_) {
  o.slot_ = -1;
  o.name_ = nullptr;
  o.fd_ = o.kept_ = -1;
  o.locked_ = false;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    std::swap(slot_, o.slot_);
    std::swap(name_, o.name_);
    std::swap(fd_, o.fd_);
    std::swap(kept_, o.kept_);
    std::swap(locked_, o.locked_);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

int TempFile::create(const std::string& name, mode_t mode) {
  remove();
  char* copy = new (std::nothrow) char[name.size() + 1];
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(copy, name.c_str(), name.size() + 1);
  int fd = -1, err = 0;
  {
    const signals::Hold hold;
    const int slot = signals::list(copy);
    if (slot < 0) {
      err = signals::list_full;
    } else {
      fd = ::open(copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) {
        err = errno;
        signals::unlist(slot);
      } else {
        slot_ = slot;
        name_ = copy;
      }
    }
  }
  if (fd < 0) {
    delete[] copy;
    errno = err;
    return -1;
  }
  fd_ = fd;
  return fd;
}

int TempFile::create_for(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string& tag = process_tag();
  const std::string host = host_tag();
  bool lockable = true;
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string suffix = ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++state().counter) + tag +
                               (lockable ? ".l." : ".n.") + host;
    // A final name near the longest a folder entry may have gets a short
    // temporary name of its own in the same folder.
    const std::string t = target.size() - base + suffix.size() <= NAME_MAX
                              ? target + suffix
                              : target.substr(0, base) + "sdist" + suffix;
    const int fd = create(t, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      continue;
    }
    const int lock = lockable ? lock_for_life(fd, t) : 1;
    if (lock == 1) {
      locked_ = lockable;
      return fd;
    }
    // Not locked, or removed by a start before the lock: made again, under
    // a name that says so when no lock can be held.
    remove();
    if (lock < 0) lockable = false;
  }
  return -1;
}

int TempFile::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  // The lock stays with the file until its rename or removal (a group's
  // commit may come much later): on a descriptor of its own, or, where
  // none is to be had, on this one, whose bytes are written already.
  if (locked_ && listed()) {
    if (kept_ >= 0) ::close(kept_);
    kept_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept_ < 0) {
      kept_ = fd;
      return 0;
    }
  }
  return ::close(fd);
}

int TempFile::rename_to(const std::string& to, Then* then) {
  if (slot_ < 0) {
    errno = ENOENT;
    return -1;
  }
  int err = 0;
  {
    const signals::Hold hold;
    if (::rename(name_, to.c_str()) == 0) {
      signals::unlist(slot_);
      slot_ = -1;
      if (then && then->call && then->call(then->fd) != 0) then->err = errno;
    } else {
      err = errno;
    }
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  delete[] name_;
  name_ = nullptr;
  close_all();
  return 0;
}

void TempFile::remove() {
  const int err = errno;
  if (slot_ >= 0) {
    const signals::Hold hold;
    ::unlink(name_);
    signals::unlist(slot_);
    slot_ = -1;
  }
  delete[] name_;
  name_ = nullptr;
  close_all();
  errno = err;
}

void TempFile::close_all() noexcept {
  if (fd_ >= 0) ::close(fd_);
  if (kept_ >= 0) ::close(kept_);
  fd_ = kept_ = -1;
  locked_ = false;
}

namespace {

// A character a host's name keeps in its tag; every other one becomes '_'.
bool kept_in_host_tag(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string host_tag() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown_host";
  std::string tag;
  for (const char* c = host; *c; ++c) tag.push_back(kept_in_host_tag(*c) ? *c : '_');
  return tag;
}

std::string boot_tag() {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "0";
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  std::string tag;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (c == '-') continue;
    if (c == '\n') break;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "0";
    tag.push_back(c);
  }
  return tag.size() == 32 ? tag : "0";
}

unsigned long long pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

unsigned long long process_start(pid_t pid) { return look_at(pid).start; }

namespace {

// The field of `name` that ends before `end`, after the '.' before it
// (found from the end: no field holds a '.'); `end` moves to that '.'.
// False when there is no '.' before.
bool field_before(std::string_view name, std::size_t& end, std::string_view& field) {
  if (end == 0) return false;
  const std::size_t dot = name.rfind('.', end - 1);
  if (dot == std::string_view::npos) return false;
  field = name.substr(dot + 1, end - dot - 1);
  end = dot;
  return true;
}

// The digits of `text` (1 to 19 of them, nothing else) as a number.
bool number(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// A temporary name's tag, read from it (its boot and host tag are parts
// of the name read).
struct Tag {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string_view boot;         // 32 hexadecimal digits, or "0"
  unsigned long long pidns = 0;  // 0: not known
  bool locked = false;           // 'l': its writer holds its lock for its life
  std::string_view host;         // its host tag
};

// Whether `name` is a temporary name this suite gives:
// "<final name>.tmp<pid>.<k>.<start>.<boot>.<pid namespace>.<l|n>.<host>"
// with any host tag (letters, digits, '-' and '_'), and the tag read from
// it. No field holds a '.', so the fields are the last seven of the name
// (a ".tmp" in the final name is part of it), read from its end: a name of
// no such end is told at its last field or two.
bool temporary_name(std::string_view name, Tag& tag) {
  std::size_t end = name.size();
  std::string_view host, lock, pidns, boot, start, k, pid;
  if (!field_before(name, end, host) || host.empty()) return false;
  if (!std::all_of(host.begin(), host.end(), [](char c) { return kept_in_host_tag(c) || c == '_'; })) return false;
  if (!field_before(name, end, lock) || (lock != "l" && lock != "n")) return false;
  Tag t;
  unsigned long long id = 0, number_k = 0;
  if (!field_before(name, end, pidns) || !number(pidns, t.pidns)) return false;
  if (!field_before(name, end, boot)) return false;
  if (boot != "0" && !(boot.size() == 32 && std::all_of(boot.begin(), boot.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       })))
    return false;
  if (!field_before(name, end, start) || !number(start, t.start)) return false;
  if (!field_before(name, end, k) || !number(k, number_k)) return false;
  // ".tmp<pid>", with a final name before it.
  if (!field_before(name, end, pid) || end == 0 || pid.substr(0, 3) != "tmp" || !number(pid.substr(3), id)) return false;
  if (id == 0 || id > static_cast<unsigned long long>(INT_MAX)) return false;
  t.pid = static_cast<pid_t>(id);
  t.boot = boot;
  t.locked = lock == "l";
  t.host = host;
  tag = t;
  return true;
}

// Whether the process that made a temporary with (pid, start) in this pid
// namespace is gone for sure: no process has its id, the one that has it is
// a zombie (ended, not yet reaped by its parent: the state after the name
// in /proc/<pid>/stat is 'Z', or 'X' as it goes; its descriptors are
// closed), or it started at another time (the id was given again). A
// process that cannot be told from it (its start unknown on either side)
// is taken as live.
bool gone(pid_t pid, unsigned long long start) {
  if (pid == ::getpid()) {
    const unsigned long long mine = process_start(pid);
    return mine != 0 && start != 0 && mine != start;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const ProcessLook look = look_at(pid);
  if (look.read && (look.state == 'Z' || look.state == 'X')) return true;
  // Gone between the two looks, or another process under its id.
  if (look.start == 0) return ::kill(pid, 0) != 0 && errno == ESRCH;
  return start != 0 && look.start != start;
}

// What a start tells a temporary name's tags against: this boot, pid
// namespace and host.
struct Here {
  std::string boot;
  unsigned long long pidns = 0;
  std::string host;
};

// A writer's process as a temporary name tells it.
struct WriterKey {
  pid_t pid;
  unsigned long long start;
  bool operator==(const WriterKey& o) const { return pid == o.pid && start == o.start; }
};
struct WriterHash {
  std::size_t operator()(const WriterKey& k) const {
    return std::hash<unsigned long long>()(k.start * 0x9E3779B97F4A7C15ull ^ static_cast<unsigned long long>(k.pid));
  }
};

// A writer of names not locked ("n"): its process, looked at once by the
// first thread that judges one of its names, before any of them is opened
// (the others wait for that look).
struct Writer {
  enum : int { unseen, looking, gone, lives };
  explicit Writer(WriterKey k) : key(k) {}
  WriterKey key;
  std::atomic<int> state{unseen};
};

// A temporary of the folder whose writer may be gone (of this boot; locked,
// or of this pid namespace and host): its name, the type the folder's
// entry gives (DT_UNKNOWN where the file system tells none) and what its
// tag says.
struct Candidate {
  const char* name = nullptr;  // in its batch
  unsigned char type = DT_UNKNOWN;
  pid_t pid = 0;
  unsigned long long start = 0;
  bool locked = false;      // "l"
  bool same_ns = false;     // of this pid namespace and host tag: its process id tells
  Writer* writer = nullptr;  // not locked: its writer
  // Its tag read: a name that ends as a locked one does (".l.<host>") is
  // read in full, and perhaps found no candidate, by the thread that
  // judges it.
  bool read = true;
  // Locked, of this pid namespace and host, and its lock not to be tried:
  // judged again by its writer's process once every batch is done.
  bool later = false;
};

// Whether the folder's entry `name` is a temporary that a start has to
// judge further (remove_stale_temporaries's rule), and then what it is.
bool candidate(std::string_view name, unsigned char type, const Here& here, Candidate& c) {
  Tag t;
  if (!temporary_name(name, t)) return false;
  // Written under another boot of the kernel: on another machine that
  // shares the folder, or here before a restart. Neither its process ids
  // nor its locks can be told from here.
  if (t.boot != here.boot) return false;
  // Its process id tells something only in this pid namespace and from
  // this host's name (another's, on this kernel, is a container's own).
  const bool same_ns = here.pidns != 0 && t.pidns == here.pidns && t.host == here.host;
  // Elsewhere only the lock can tell: a writer that did not hold one keeps
  // its files.
  if (!same_ns && !t.locked) return false;
  // Only a plain file: never a folder, a link or anything else (looked at
  // again before an entry of no known type is opened, and before any
  // removal).
  if (type != DT_REG && type != DT_UNKNOWN) return false;
  c.type = type;
  c.pid = t.pid;
  c.start = t.start;
  c.locked = t.locked;
  c.same_ns = same_ns;
  return true;
}

// What the lock of a temporary says, as a start tries to take it.
enum class LockSays {
  free,     // taken: no open file description of this kernel holds it
  held,     // its writer (or another) holds it
  unknown,  // it cannot be tried (the file cannot be opened, the file system keeps no such locks)
};

// Whether `name` of folder `at` is (still) a plain file, the one opened as
// fd when fd >= 0.
bool plain_file(int at, const char* name, int fd) {
  struct stat named {};
  if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
  if (fd < 0) return true;
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Candidates in the order the folder gave them, judged together by one
// thread: at most `most` (the state's share, up to 64), their names
// within the batch's own room.
struct Batch {
  static constexpr std::size_t most = 64;
  Candidate c[most];
  std::size_t n = 0;
  char names[8192];
  std::size_t used = 0;
  bool room_for(std::size_t bytes, std::size_t cap) const { return n < cap && used + bytes <= sizeof names; }
};

// The most threads a start's judgement takes.
constexpr int scan_threads_most = 8;
// What a look at a writer's process costs (kill, and the open, read and
// close of its /proc/<pid>/stat) against a temporary's open, lock attempt
// and close: some 2.5 times as much.
constexpr std::size_t look_weight = 3;

// The judgement of the temporaries of one folder (remove_stale_temporaries).
// The calling thread reads the folder's names once, keeping its candidates
// in batches of a size fixed by the state's share alone. Once the work
// read (an open for each locked name, a look for each writer of names not
// locked) comes to two shares, and at each share more, it starts one more
// thread (up to scan_threads_most and the processors the process may
// use), which takes the batches read as they come, beside the reading;
// the calling thread takes those left once the folder is read, then joins
// the threads. Each name is judged on its own by the same steps on
// whatever thread, so that what is removed does not depend on the number
// of threads: one refused (the system's limit on processes, or on memory)
// starts no other, and leaves the work to those that run and to the
// calling thread, which never waits for a thread that did not start.
class Scan {
 public:
  Scan(int at, const Here& here)
      : at_(at),
        here_(here),
        share_(std::max<std::size_t>(state().scan_share, 1)),
        cap_(std::min(share_, Batch::most)) {}

  ~Scan() { finish(); }

  // Keeps the folder's entry `name` when it is a candidate, with the
  // writer of a name not locked, and starts one more thread at each share
  // of work read from the second on.
  void read(const char* name, unsigned char type) {
    Candidate c;
    const std::string_view text(name);
    // A locked name is read in full by the thread that judges it; the
    // writer of one not locked is known before its batch goes.
    std::size_t end = text.size();
    std::string_view host, lock;
    if (field_before(text, end, host) && field_before(text, end, lock) && lock == "l" &&
        (type == DT_REG || type == DT_UNKNOWN)) {
      c.read = false;
      c.type = type;
      c.locked = true;
    } else if (!candidate(text, type, here_, c)) {
      return;
    }
    const std::size_t bytes = text.size() + 1;
    if (!filling_ || !filling_->room_for(bytes, cap_)) {
      std::unique_ptr<Batch> next(new Batch);  // its room for names left as it is
      publish();
      filling_ = std::move(next);
    }
    Batch& b = *filling_;
    c.name = b.names + b.used;
    std::memcpy(b.names + b.used, name, bytes);
    b.used += bytes;
    // The work read: an open for a locked name, a look for each writer of
    // names not locked (whose names cost nothing more while it lives).
    std::size_t work = 1;
    if (!c.locked) {
      const auto [place, fresh] = places_.try_emplace(WriterKey{c.pid, c.start}, nullptr);
      if (fresh) {
        try {
          place->second = &writers_.emplace_back(place->first);
        } catch (...) {
          places_.erase(place);
          throw;
        }
      }
      c.writer = place->second;
      work = fresh ? look_weight : 0;
    }
    b.c[b.n++] = c;
    for (work_ += work; work_ >= (team_.size() + 2) * share_ && !refused_ && !full_;) more_threads();
  }

  // Judges what was read (with the threads started) and what waits for
  // its writer's process, then joins the threads: the number removed.
  int finish() {
    if (finished_) return removed_.load();
    finished_ = true;
    try {
      publish();
    } catch (const std::bad_alloc&) {  // no room to list the batch: its names stay
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    more_.notify_all();
    take_batches();
    for (threads::Thread& t : team_) t.join();
    // Locked names whose lock could not be tried, of this pid namespace
    // and host: their writers' processes tell, looked at once each.
    for (const auto& b : batches_)
      for (std::size_t i = 0; i < b->n; ++i)
        if (b->c[i].later && remove_if_gone(b->c[i], true)) removed_.fetch_add(1, std::memory_order_relaxed);
    return removed_.load();
  }

 private:
  // The batch being filled goes to the threads.
  void publish() {
    if (!filling_ || filling_->n == 0) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      batches_.push_back(std::move(filling_));
    }
    more_.notify_one();
  }

  // One more thread, when the process may have it; none again once one is
  // refused or the team is whole.
  void more_threads() {
    if (most_ < 0) most_ = std::min(scan_threads_most, machine::usable_cpus());
    if (static_cast<int>(team_.size()) + 1 >= most_) {
      full_ = true;
      return;
    }
    threads::Thread t;
    try {
      team_.reserve(static_cast<std::size_t>(scan_threads_most));
      t = threads::start_thread([this] { take_batches(); });
    } catch (const std::bad_alloc&) {  // as refused
    }
    if (!t.joinable()) {
      refused_ = true;
      return;
    }
    team_.push_back(std::move(t));
  }

  // Judges the batches as they come until the folder is read and none is
  // left.
  void take_batches() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        more_.wait(hold, [this] { return next_ < batches_.size() || done_; });
        if (next_ == batches_.size()) return;
        b = batches_[next_++].get();
      }
      int here = 0;
      for (std::size_t i = 0; i < b->n; ++i)
        if (remove_if_gone(b->c[i], false)) ++here;
      removed_.fetch_add(here, std::memory_order_relaxed);
    }
  }

  // Whether writer w's process is gone: looked at by the first thread that
  // asks, the others waiting for its answer.
  bool gone(Writer& w) {
    int s = w.state.load(std::memory_order_acquire);
    if (s == Writer::unseen && w.state.compare_exchange_strong(s, Writer::looking, std::memory_order_acq_rel)) {
      const bool ended = tempfile::gone(w.key.pid, w.key.start);
      {
        std::lock_guard<std::mutex> hold(lock_);
        w.state.store(ended ? Writer::gone : Writer::lives, std::memory_order_release);
      }
      looked_.notify_all();
      return ended;
    }
    if (s == Writer::looking) {
      std::unique_lock<std::mutex> hold(lock_);
      looked_.wait(hold, [&] { return (s = w.state.load(std::memory_order_acquire)) != Writer::looking; });
    }
    return s == Writer::gone;
  }

  // Whether the writer of a locked name, of this pid namespace and host,
  // is gone (its lock not to be tried): once every thread is joined, on
  // the calling thread; a writer of names not locked as it was looked at
  // for them, any other looked at once.
  bool gone_later(const Candidate& c) {
    const WriterKey key{c.pid, c.start};
    if (const auto w = places_.find(key); w != places_.end()) return gone(*w->second);
    try {
      const auto [at, fresh] = later_.try_emplace(key, false);
      if (fresh) at->second = tempfile::gone(c.pid, c.start);
      return at->second;
    } catch (const std::bad_alloc&) {
      return false;  // doubt keeps the file
    }
  }

  // Removes the candidate temporary c when its writer is known to be gone
  // (remove_stale_temporaries's rule); true when it was removed. A locked
  // name of this pid namespace and host whose lock cannot be tried is
  // left for its writer's look once the batches are done (now: that
  // look's turn).
  bool remove_if_gone(Candidate& c, bool now) {
    if (!c.read) {
      Candidate full;
      if (!candidate(c.name, c.type, here_, full)) return false;
      full.name = c.name;
      c = full;
    }
    // A name not locked is of this pid namespace and host, and kept while
    // its process lives, whatever its lock says: that process is looked at
    // before any of its files is opened.
    if (!c.locked && !gone(*c.writer)) return false;
    const char* name = c.name;
    if (c.type == DT_UNKNOWN && !plain_file(at_, name, -1)) return false;
    const int fd = ::openat(at_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    LockSays lock = LockSays::unknown;
    if (fd >= 0) {
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      int r;
      while ((r = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
      }
      lock = r == 0 ? LockSays::free : (errno == EAGAIN || errno == EACCES) ? LockSays::held : LockSays::unknown;
    }
    // A held lock keeps the file, whatever else the name says. A free lock
    // of an "l" name is proof on this boot, whatever the host tag, the pid
    // namespace and the process under its id (a zombie, not yet reaped,
    // holds no descriptor); without it, the process of this namespace
    // tells.
    bool remove = false;
    if (lock == LockSays::held) {
      remove = false;
    } else if (c.locked && lock == LockSays::free) {
      remove = true;
    } else if (!c.locked) {
      remove = true;  // its writer is gone (above)
    } else if (c.same_ns) {
      if (!now) {
        c.later = true;
        if (fd >= 0) ::close(fd);
        return false;
      }
      remove = gone_later(c);
    }
    // Removed while the lock is held here, so that a writer that takes it
    // after its creation sees that its file is gone (it then makes
    // another); only the plain file opened, still under its name.
    const bool removed = remove && plain_file(at_, name, fd) && ::unlinkat(at_, name, 0) == 0;
    if (fd >= 0) ::close(fd);
    return removed;
  }

  const int at_;
  const Here& here_;
  const std::size_t share_, cap_;  // the work a thread, the names a batch
  std::size_t work_ = 0;  // the work read, in opens
  std::unique_ptr<Batch> filling_;
  std::unordered_map<WriterKey, Writer*, WriterHash> places_;  // the writers of names not locked (calling thread)
  std::deque<Writer> writers_;                                 // where they are (never moved)
  std::unordered_map<WriterKey, bool, WriterHash> later_;      // the writers of gone_later's names alone
  std::vector<threads::Thread> team_;
  int most_ = -1;  // threads, the calling one among them (-1: not asked yet)
  bool refused_ = false, full_ = false, finished_ = false;
  std::atomic<int> removed_{0};
  // Guard the batches read and the end of the reading, and the ends of the
  // writers' looks.
  std::mutex lock_;
  std::condition_variable more_, looked_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::size_t next_ = 0;  // the next batch to take
  bool done_ = false;     // the folder is read
};

}  // namespace

int remove_stale_temporaries(const std::string& folder) {
  const Here here{boot_tag(), pid_namespace(), host_tag()};
  // Nothing tells a boot that cannot be read from another: every temporary
  // stays.
  if (here.boot == "0") return 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int removed = 0;
  {
    Scan scan(::dirfd(d), here);
    // Without the memory to hold a name (or a writer), the names not read
    // yet stay; those read are judged.
    try {
      while (const dirent* e = ::readdir(d)) scan.read(e->d_name, e->d_type);
    } catch (const std::bad_alloc&) {
    }
    removed = scan.finish();
  }
  ::closedir(d);
  return removed;
}

}  // namespace tempfile
