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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/runtime.h"
#include "frame/signals.h"

namespace tempfile {

State& state() { return runtime::instance<State>(); }

void State::reset() { counter = 0; }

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

std::string host_tag() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown_host";
  std::string tag;
  for (const char* c = host; *c; ++c) {
    const bool kept = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-';
    tag.push_back(kept ? *c : '_');
  }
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

// The digits at text[at...] up to the next '.' or the end, as a number;
// false when there are none or another character comes first (or too many).
bool number_at(std::string_view text, std::size_t& at, unsigned long long& value) {
  const std::size_t from = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (at - from >= 19) return false;
    value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
    ++at;
  }
  return at > from && (at == text.size() || text[at] == '.');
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

// The hexadecimal digits of a boot (32) or "0" at text[at...] up to the
// next '.'.
bool boot_at(std::string_view text, std::size_t& at, std::string_view& boot) {
  const std::size_t from = at;
  while (at < text.size() && text[at] != '.') ++at;
  boot = text.substr(from, at - from);
  if (at == text.size()) return false;
  if (boot == "0") return true;
  return boot.size() == 32 &&
         std::all_of(boot.begin(), boot.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` is a temporary name this suite gives:
// "<final name>.tmp<pid>.<k>.<start>.<boot>.<pid namespace>.<l|n>.<host>"
// with any host tag (letters, digits, '-' and '_'), and the tag read from
// it.
bool temporary_name(std::string_view name, Tag& tag) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (std::size_t k = dot + 1; k < name.size(); ++k) {
    const char c = name[k];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!kept) return false;
  }
  const std::string_view head = name.substr(0, dot);
  // The last ".tmp" before the fields, with a final name before it.
  for (std::size_t at = head.rfind(".tmp"); at != std::string_view::npos && at > 0; at = head.rfind(".tmp", at - 1)) {
    std::size_t p = at + 4;
    unsigned long long id = 0, k = 0;
    Tag t;
    if (!number_at(head, p, id) || p == head.size()) continue;
    ++p;
    if (!number_at(head, p, k) || p == head.size()) continue;
    ++p;
    if (!number_at(head, p, t.start) || p == head.size()) continue;
    ++p;
    if (!boot_at(head, p, t.boot)) continue;
    ++p;
    if (!number_at(head, p, t.pidns) || p == head.size()) continue;
    ++p;
    if (p + 1 != head.size() || (head[p] != 'l' && head[p] != 'n')) continue;
    t.locked = head[p] == 'l';
    if (id == 0 || id > static_cast<unsigned long long>(INT_MAX)) return false;
    t.pid = static_cast<pid_t>(id);
    t.host = name.substr(dot + 1);
    tag = t;
    return true;
  }
  return false;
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

// The writers a start has judged by their process, each looked at once
// however many temporaries it left (gone, for the same process id and
// start): a start among the temporaries of a few live runs looks at a few
// processes, not at each name.
class Writers {
 public:
  bool gone(pid_t pid, unsigned long long start) {
    const auto [at, fresh] = seen_.try_emplace(Key{pid, start}, false);
    if (fresh) at->second = tempfile::gone(pid, start);
    return at->second;
  }

 private:
  struct Key {
    pid_t pid;
    unsigned long long start;
    bool operator==(const Key& o) const { return pid == o.pid && start == o.start; }
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      return std::hash<unsigned long long>()(k.start * 0x9E3779B97F4A7C15ull ^ static_cast<unsigned long long>(k.pid));
    }
  };
  std::unordered_map<Key, bool, Hash> seen_;
};

// What a start tells a temporary name's tags against: this boot, pid
// namespace and host.
struct Here {
  std::string boot;
  unsigned long long pidns = 0;
  std::string host;
};

// A temporary of the folder whose writer may be gone (of this boot; locked,
// or of this pid namespace and host): its name, the type the folder's entry
// gives (DT_UNKNOWN where the file system tells none) and what its tag
// says.
struct Candidate {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  pid_t pid = 0;
  unsigned long long start = 0;
  bool locked = false;   // "l"
  bool same_ns = false;  // of this pid namespace and host tag: its process id tells
};

// Whether the folder's entry `name` is a temporary that a start has to
// judge further (remove_stale_temporaries's rule), and then what it is.
bool candidate(const char* name, unsigned char type, const Here& here, Candidate& c) {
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
  c.name = name;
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

// Removes the candidate temporary c of folder `at` when its writer is
// known to be gone (remove_stale_temporaries's rule); true when it was
// removed.
bool remove_if_gone(int at, const Candidate& c, Writers& writers) {
  const char* name = c.name.c_str();
  // A name not locked is of this pid namespace and host, and kept while
  // its process lives, whatever its lock says: that process is looked at
  // before any of its files is opened.
  if (!c.locked && !writers.gone(c.pid, c.start)) return false;
  if (c.type == DT_UNKNOWN && !plain_file(at, name, -1)) return false;
  const int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  // A held lock keeps the file, whatever else the name says. A free lock of
  // an "l" name is proof on this boot, whatever the host tag, the pid
  // namespace and the process under its id (a zombie, not yet reaped, holds
  // no descriptor); without it, the process of this namespace tells.
  bool remove = false;
  if (lock == LockSays::held)
    remove = false;
  else if (c.locked && lock == LockSays::free)
    remove = true;
  else if (c.same_ns)
    remove = writers.gone(c.pid, c.start);
  // Removed while the lock is held here, so that a writer that takes it
  // after its creation sees that its file is gone (it then makes another);
  // only the plain file opened, still under its name.
  const bool removed = remove && plain_file(at, name, fd) && ::unlinkat(at, name, 0) == 0;
  if (fd >= 0) ::close(fd);
  return removed;
}

}  // namespace

int remove_stale_temporaries(const std::string& folder) {
  const Here here{boot_tag(), pid_namespace(), host_tag()};
  // Nothing tells a boot that cannot be read from another: every temporary
  // stays.
  if (here.boot == "0") return 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  std::vector<Candidate> found;
  while (const dirent* e = ::readdir(d)) {
    Candidate c;
    if (candidate(e->d_name, e->d_type, here, c)) found.push_back(std::move(c));
  }
  Writers writers;
  int removed = 0;
  const int at = ::dirfd(d);
  for (const Candidate& c : found)
    if (remove_if_gone(at, c, writers)) ++removed;
  ::closedir(d);
  return removed;
}

}  // namespace tempfile
