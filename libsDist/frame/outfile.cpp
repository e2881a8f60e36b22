#include "frame/outfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/memory.h"
#include "frame/signals.h"

namespace outfile {

namespace {

// Size of the write buffer of each open file, and the size it starts at:
// it doubles as the file grows (OutFile::widen), so that a small file
// takes no more, and a control group's watch sees the pages of a large
// one's buffer as blocks it checks, before they are filled.
constexpr std::size_t buffer_size = std::size_t{1} << 20;
constexpr std::size_t first_buffer_size = std::size_t{64} << 10;
// Largest single write call.
constexpr std::size_t max_write = std::size_t{1} << 30;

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

// Creates a new file next to target, under a name no other file has, on
// the list of temporaries that a stopping signal removes, and returns its
// descriptor (-1 with errno set on failure). The file is locked for its
// life where the file system keeps such locks (locked: its name says so
// with "l"); elsewhere its name says "n".
int create_temp(const std::string& target, std::string& temp, std::unique_ptr<signals::TempFile>& listed,
                bool& locked) {
  if (!listed) listed = std::make_unique<signals::TempFile>();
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
    std::string t = target.size() - base + suffix.size() <= NAME_MAX
                        ? target + suffix
                        : target.substr(0, base) + "sdist" + suffix;
    const int fd = listed->create(t, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      continue;
    }
    const int lock = lockable ? lock_for_life(fd, t) : 1;
    if (lock == 1) {
      temp = std::move(t);
      locked = lockable;
      return fd;
    }
    // Not locked, or removed by a start before the lock: made again, under
    // a name that says so when no lock can be held.
    ::close(fd);
    listed->remove();
    if (lock < 0) lockable = false;
  }
  return -1;
}

// Writes everything or returns the error number; never stops.
int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min(n, max_write));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Sets or clears O_DIRECT on fd; false when the file system refuses it.
bool set_direct(int fd, bool on) {
#ifdef O_DIRECT
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
#else
  (void)fd;
  return !on;
#endif
}

// The folder of a path.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor on a folder, for the sync of its entries (-1 with errno set
// when it cannot be opened; State::open_folder in its place when a test
// set one).
int open_folder(const std::string& folder) {
  if (int (*const own)(const char*) = state().open_folder) return own(folder.c_str());
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The longest entry the file system of `folder` takes (NAME_MAX where it
// does not say).
long name_max_of(const std::string& folder) {
  errno = 0;
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? n : NAME_MAX;
}

// ENAMETOOLONG when `path` is longer than a path may be, or its last entry
// longer than its folder takes; else 0.
int length_error(const std::string& path) {
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  const std::size_t slash = path.rfind('/');
  const std::size_t entry = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  return static_cast<long>(entry) > name_max_of(folder_of(path)) ? ENAMETOOLONG : 0;
}

// Whether a rename can make `target` a final name now (0), or why not: its
// length, its folder (there, a folder, writable), the name a folder.
int target_error(const std::string& target) {
  if (target.empty()) return ENOENT;
  if (const int e = length_error(target)) return e;
  const std::string folder = folder_of(target);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

// A failed sync of a folder's entries: its error number, or 0 when the
// file system cannot sync a folder (EINVAL: there is nothing more to be
// done for it).
int folder_sync_error(int err) { return err == EINVAL ? 0 : err; }

}  // namespace

// The tail of a large file, written with direct I/O. Bytes gather in one of
// two blocks; a full block goes to the file on a thread of its own while the
// other one fills. Every direct write starts at a file offset that is a
// multiple of `align`, from an address that is one, for a length that is
// one: bytes before the first such offset, and the part of a block left at
// the end, go out as ordinary writes with O_DIRECT cleared. Only one thread
// at a time writes to the file: the owner waits for the block thread before
// any write of its own. When no thread can be started, the owner writes the
// full block itself before it goes on.
struct OutFile::direct_out {
  static constexpr std::size_t align = 4096;
  int fd;
  std::size_t cap;  // a multiple of align
  std::unique_ptr<char, void (*)(void*)> block[2] = {{nullptr, std::free}, {nullptr, std::free}};
  int cur = 0;
  std::size_t used = 0;          // bytes in block[cur]
  unsigned long long offset;     // file offset where the next byte goes
  bool direct = false;           // O_DIRECT is set on fd
  bool refused = false;          // the file system would not take direct writes
  threads::Thread writer;         // the block thread (not joinable when the owner wrote the block)
  int err = 0;                   // first failure of a block write
  bool fell_back = false;        // set by the block thread: O_DIRECT was refused

  direct_out(int f, unsigned long long at, std::size_t block_bytes)
      : fd(f), cap(std::max(align, block_bytes / align * align)), offset(at) {
    for (auto& b : block) {
      b.reset(static_cast<char*>(std::aligned_alloc(align, cap)));
      while (!b && memory::room_freed()) b.reset(static_cast<char*>(std::aligned_alloc(align, cap)));
      if (!b) memory::no_room(cap);
    }
  }
  ~direct_out() { (void)wait(); }

  // The block thread's writes, all of len bytes out or an error number. A
  // write refused as such (EINVAL), or one cut short off the alignment,
  // finishes without O_DIRECT.
  static int write_block(int fd, const char* p, std::size_t len, bool& fell_back) {
    while (len > 0) {
      const ssize_t w = ::write(fd, p, std::min(len, max_write));
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && !fell_back && set_direct(fd, false)) {
          fell_back = true;
          continue;
        }
        return errno;
      }
      if (w == 0) return ENOSPC;
      p += w;
      len -= static_cast<std::size_t>(w);
      if (len > 0 && static_cast<std::size_t>(w) % align != 0 && !fell_back) {
        if (!set_direct(fd, false)) return errno;
        fell_back = true;
      }
    }
    return 0;
  }

  int wait() {
    if (writer.joinable()) writer.join();
    if (fell_back) {
      direct = false;
      refused = true;
    }
    return err;
  }

  // Takes bytes from p (advancing p and n). 0, an error number, or -1 when
  // the file system refuses direct I/O: the rest of p is then the caller's
  // to write, after drain().
  int put(const char*& p, std::size_t& n) {
    while (n > 0) {
      if (!direct) {
        if (refused) return -1;
        const std::size_t head = static_cast<std::size_t>((align - offset % align) % align);
        if (head > 0) {  // up to the next aligned offset as an ordinary write
          const std::size_t k = std::min(n, head);
          if (const int e = write_all(fd, p, k)) return e;
          offset += k;
          p += k;
          n -= k;
          continue;
        }
        if (!set_direct(fd, true)) {
          refused = true;
          return -1;
        }
        direct = true;
      }
      const std::size_t c = std::min(n, cap - used);
      std::memcpy(block[cur].get() + used, p, c);
      used += c;
      p += c;
      n -= c;
      if (used == cap) {
        if (const int e = wait()) return e;
        if (!direct) continue;  // the last block fell back: the next put sees it
        const char* b = block[cur].get();
        writer = threads::start_or_run([this, b] { err = write_block(fd, b, cap, fell_back); });
        offset += cap;
        cur ^= 1;
        used = 0;
      }
    }
    return 0;
  }

  // Every byte taken so far in the file, O_DIRECT cleared (the next put
  // aligns the offset again).
  int drain() {
    if (const int e = wait()) return e;
    if (direct) {
      if (!set_direct(fd, false)) return errno;
      direct = false;
    }
    if (used > 0) {
      if (const int e = write_all(fd, block[cur].get(), used)) return e;
      offset += used;
      used = 0;
    }
    return 0;
  }
};

State& state() { return runtime::instance<State>(); }

void close_all() {
  while (!state().open.empty()) state().open.front()->close();
}

void remove_earlier(const std::string& name) {
  struct stat sb {};
  if (::lstat(name.c_str(), &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode))) return;
  if (::unlink(name.c_str()) != 0 && errno != ENOENT)
    runtime::stop("cannot remove the earlier file", name + ":", std::strerror(errno));
}

// ---------------------------------------------------------------- final names

int final_name_error(const std::string& name) {
  if (name.empty()) return ENOENT;
  if (name.size() >= PATH_MAX) return ENAMETOOLONG;
  struct stat st {};
  const bool exists = ::stat(name.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  // A device or a pipe is written in place: its name is never taken.
  if (exists && !S_ISREG(st.st_mode)) return 0;
  if (exists && ::access(name.c_str(), W_OK) != 0) return errno;
  // Through a symbolic link, the file it points to is what is replaced.
  std::string target = name;
  struct stat lst {};
  if (exists && ::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(name.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  return target_error(target);
}

void check_final_names(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (const int e = final_name_error(name)) runtime::stop("cannot create file", name + ":", open_error(e));
}

std::string open_error(int err) {
  if (err == signals::list_full)
    return "more than " + std::to_string(signals::list_capacity) +
           " result files written at once (the most a run may write at a time)";
  return std::strerror(err);
}

// ---------------------------------------------------------------- the set's lock

namespace {

// The lock file of a set: ".<stem>.lock" in the folder, or, where that
// entry would be longer than the folder takes, the stem's head and a hash
// of the whole stem in its place.
std::string lock_file(const std::string& folder, const std::string& stem) {
  std::string entry = "." + stem + ".lock";
  const long longest = name_max_of(folder);
  if (static_cast<long>(entry.size()) > longest) {
    unsigned long long h = 14695981039346656037ull;  // FNV-1a
    for (const char c : stem) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    for (int k = 15; k >= 0; --k, h >>= 4) hex[k] = "0123456789abcdef"[h & 15];
    hex[16] = '\0';
    const std::size_t keep = static_cast<std::size_t>(std::max(0L, longest - 23));
    entry = "." + stem.substr(0, keep) + "~" + hex + ".lock";
  }
  return folder == "." ? entry : folder + "/" + entry;
}

// The holder's line of a lock file: "PROGRAM PID HOST" (empty when there is
// none yet, or it cannot be read).
std::string holder_line(int fd) {
  char buf[512];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf - 1, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return "";
  const std::string text(buf, static_cast<std::size_t>(n));
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end);
}

// "PROGRAM (process PID on host HOST)", from the holder's line.
std::string holder_named(const std::string& line) {
  std::string word[3];
  std::size_t at = 0;
  for (std::string& w : word) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t from = at;
    while (at < line.size() && line[at] != ' ') ++at;
    w = line.substr(from, at - from);
  }
  if (word[2].empty()) return "a process that does not say which";
  return word[0] + " (process " + word[1] + " on host " + word[2] + ")";
}

// Whether descriptor fd is open on the file that `name` names now.
bool names_it(int fd, const std::string& name) {
  struct stat mine {}, named {};
  return ::fstat(fd, &mine) == 0 && ::lstat(name.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino;
}

// A clock for the moment a held lock is tried again (milliseconds).
long long now_ms() {
  timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

void hold_set(const std::string& folder, const std::string& stem) {
  release_set();
  const std::string name = lock_file(folder, stem);
  // The name the lock is given back under where the working folder is
  // another by then (a test's).
  std::string absolute = name;
  struct stat here_st {};
  const bool here_known = ::stat(".", &here_st) == 0;
  if (name.empty() || name[0] != '/') {
    if (char* here = ::getcwd(nullptr, 0)) {
      absolute = std::string(here) + "/" + name;
      std::free(here);
    }
  }
  // A lock another run holds is tried again for a moment: a run that has
  // just taken it may not have written its line yet, and one that gives it
  // back holds it a moment after its file is gone.
  const long long give_up = now_ms() + 500;
  for (;;) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A lock file of another user that this one may not write is only
    // tried: a run of that user that holds it stops this one, but this one
    // cannot hold it.
    const bool only_tried = fd < 0 && errno == EACCES &&
                            (fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) >= 0;
    // No lock file to be had (a folder the run cannot write, no descriptor
    // left): the run goes on without one, and its own files meet the cause.
    if (fd < 0) return;
    struct flock fl {};
    fl.l_type = only_tried ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    int r;
    while ((r = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    if (r != 0 && errno != EAGAIN && errno != EACCES) {
      const int e = errno;
      ::close(fd);
      runtime::say("no lock on the results of this run in", folder == "." ? "this folder" : "\"" + folder + "\"",
                   "(" + name + ": " + std::strerror(e) + "): another run writing them at the same time would not be seen");
      return;
    }
    if (r != 0) {
      if (now_ms() < give_up) {
        ::close(fd);
        ::poll(nullptr, 0, 10);
        continue;
      }
      const std::string holder = holder_named(holder_line(fd));
      ::close(fd);
      runtime::stop_text(" another run is writing these results in " +
                         (folder == "." ? std::string("this folder") : "\"" + folder + "\"") + ": " + holder +
                         " holds their lock \"" + name +
                         "\" (one run at a time writes a set of results in a folder)");
    }
    // Taken: on the file that the name still names (one given back or
    // removed meanwhile was made again by the next to come).
    if (!names_it(fd, name)) {
      ::close(fd);
      continue;
    }
    if (only_tried) {
      ::close(fd);
      return;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "unknown_host");
    for (char* c = host; *c; ++c)
      if (*c == ' ' || *c == '\n') *c = '_';
    const std::string line = std::string(program_invocation_short_name) + " " + std::to_string(::getpid()) + " " +
                             host + "\n";
    // The holder's line (a run that cannot write it still holds the lock:
    // a second run then names it as a process that does not say which).
    if (::ftruncate(fd, 0) == 0) (void)write_all(fd, line.data(), line.size());
    State& st = state();
    st.set_fd = fd;
    st.set_lock = name;
    st.set_lock_absolute = absolute;
    st.set_cwd_dev = here_known ? static_cast<unsigned long long>(here_st.st_dev) : 0;
    st.set_cwd_ino = here_known ? static_cast<unsigned long long>(here_st.st_ino) : 0;
    st.set_pid = ::getpid();
    // A stop by a signal removes the file too, while the lock is held (the
    // programs never change their working folder).
    char* listed = ::strdup(name.c_str());
    if (listed) {
      const signals::Hold hold;
      signals::state().set_lock_fd.store(fd);
      signals::state().set_lock.store(listed);
    }
    return;
  }
}

void release_set() noexcept {
  State& st = state();
  if (st.set_fd < 0) return;
  const char* listed = nullptr;
  {
    const signals::Hold hold;
    if (signals::state().set_lock_fd.load() == st.set_fd) {
      listed = signals::state().set_lock.exchange(nullptr);
      signals::state().set_lock_fd.store(-1);
    }
  }
  std::free(const_cast<char*>(listed));
  // Removed under the lock by the process that took it; the next run that
  // opened it meanwhile finds its name gone and makes it again.
  struct stat here {};
  const bool same_place = ::stat(".", &here) == 0 && static_cast<unsigned long long>(here.st_dev) == st.set_cwd_dev &&
                          static_cast<unsigned long long>(here.st_ino) == st.set_cwd_ino;
  const std::string& name = same_place ? st.set_lock : st.set_lock_absolute;
  if (st.set_pid == ::getpid() && names_it(st.set_fd, name)) ::unlink(name.c_str());
  ::close(st.set_fd);
  st.set_fd = -1;
  st.set_lock.clear();
  st.set_lock_absolute.clear();
  st.set_pid = 0;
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

unsigned long long process_start(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  std::size_t n = 0;
  for (ssize_t r; n < sizeof buf - 1 && ((r = ::read(fd, buf + n, sizeof buf - 1 - n)) > 0 || (r < 0 && errno == EINTR));)
    if (r > 0) n += static_cast<std::size_t>(r);
  ::close(fd);
  buf[n] = '\0';
  // "pid (name) state ppid ...": the start is the 20th field after the
  // name, which may hold blanks and parentheses of its own.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  ++p;
  for (int field = 0; field < 19; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  unsigned long long start = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) start = start * 10 + static_cast<unsigned long long>(*p - '0');
  return digits && (*p == ' ' || *p == '\n' || *p == '\0') ? start : 0;
}

namespace {

// The digits at text[at...] up to the next '.' or the end, as a number;
// false when there are none or another character comes first (or too many).
bool number_at(const std::string& text, std::size_t& at, unsigned long long& value) {
  const std::size_t from = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (at - from >= 19) return false;
    value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
    ++at;
  }
  return at > from && (at == text.size() || text[at] == '.');
}

// A temporary name's tag, read from it.
struct Tag {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string boot;             // 32 hexadecimal digits, or "0"
  unsigned long long pidns = 0;  // 0: not known
  bool locked = false;           // 'l': its writer holds its lock for its life
  std::string host;              // its host tag
};

// The hexadecimal digits of a boot (32) or "0" at text[at...] up to the
// next '.'.
bool boot_at(const std::string& text, std::size_t& at, std::string& boot) {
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
bool temporary_name(const std::string& name, Tag& tag) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  for (std::size_t k = dot + 1; k < name.size(); ++k) {
    const char c = name[k];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!kept) return false;
  }
  const std::string head = name.substr(0, dot);
  // The last ".tmp" before the fields, with a final name before it.
  for (std::size_t at = head.rfind(".tmp"); at != std::string::npos && at > 0; at = head.rfind(".tmp", at - 1)) {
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
    tag = std::move(t);
    return true;
  }
  return false;
}

// Whether process pid is a zombie: ended, not yet reaped by its parent (the
// state after the name in /proc/<pid>/stat is 'Z', or 'X' as it goes).
bool zombie(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  std::size_t n = 0;
  for (ssize_t r; n < sizeof buf - 1 && ((r = ::read(fd, buf + n, sizeof buf - 1 - n)) > 0 || (r < 0 && errno == EINTR));)
    if (r > 0) n += static_cast<std::size_t>(r);
  ::close(fd);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  return p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X');
}

// Whether the process that made a temporary with (pid, start) in this pid
// namespace is gone for sure: no process has its id, the one that has it is
// a zombie (ended: its descriptors are closed), or it started at another
// time (the id was given again). A process that cannot be told from it
// (its start unknown on either side) is taken as live.
bool gone(pid_t pid, unsigned long long start) {
  if (pid == ::getpid()) {
    const unsigned long long mine = process_start(pid);
    return mine != 0 && start != 0 && mine != start;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  if (zombie(pid)) return true;
  const unsigned long long now = process_start(pid);
  // Gone between the two looks, or another process under its id.
  if (now == 0) return ::kill(pid, 0) != 0 && errno == ESRCH;
  return start != 0 && now != start;
}

// What the lock of a temporary says, as a start tries to take it.
enum class LockSays {
  free,     // taken: no open file description of this kernel holds it
  held,     // its writer (or another) holds it
  unknown,  // it cannot be tried (the file cannot be opened, the file system keeps no such locks)
};

// Removes the temporary `path` when its writer is known to be gone
// (remove_stale_temporaries's rule); true when it was removed.
bool remove_if_gone(const std::string& path, const Tag& t, const std::string& boot, unsigned long long pidns,
                    const std::string& host) {
  // Written under another boot of the kernel: on another machine that
  // shares the folder, or here before a restart. Neither its process ids
  // nor its locks can be told from here.
  if (boot == "0" || t.boot != boot) return false;
  // Its process id tells something only in this pid namespace and from
  // this host's name (another's, on this kernel, is a container's own).
  const bool same_ns = pidns != 0 && t.pidns == pidns && t.host == host;
  // Elsewhere only the lock can tell: a writer that did not hold one keeps
  // its files.
  if (!same_ns && !t.locked) return false;
  struct stat st {};
  // Only a plain file: never a folder, a link or anything else.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  LockSays lock = LockSays::unknown;
  struct stat opened {};
  if (fd >= 0) {
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return false;  // another file under the name meanwhile
    }
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    int r;
    while ((r = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    lock = r == 0 ? LockSays::free : (errno == EAGAIN || errno == EACCES) ? LockSays::held : LockSays::unknown;
  }
  // A free lock of an "l" name is proof on this boot, whatever the host
  // tag, the pid namespace and the process under its id (a zombie, not yet
  // reaped, holds no descriptor); without it, the process of this
  // namespace tells.
  bool remove = false;
  if (lock == LockSays::held)
    remove = false;
  else if (t.locked && lock == LockSays::free)
    remove = true;
  else if (same_ns)
    remove = gone(t.pid, t.start);
  // Removed while the lock is held here, so that a writer that takes it
  // after its creation sees that its file is gone (it then makes another).
  bool removed = false;
  if (remove) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      removed = ::unlink(path.c_str()) == 0;
  }
  if (fd >= 0) ::close(fd);
  return removed;
}

}  // namespace

int remove_stale_temporaries(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  const std::string host = host_tag();
  std::vector<std::pair<std::string, Tag>> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    Tag t;
    if (temporary_name(name, t)) found.emplace_back(name, std::move(t));
  }
  ::closedir(d);
  const std::string boot = boot_tag();
  const unsigned long long pidns = pid_namespace();
  int removed = 0;
  for (const auto& [name, t] : found)
    if (remove_if_gone(folder == "." ? name : folder + "/" + name, t, boot, pidns, host)) ++removed;
  return removed;
}

void discard_all() {
  std::vector<OutFile*> files = state().open;
  for (auto it = files.rbegin(); it != files.rend(); ++it) (*it)->discard();
  state().open.clear();
  while (Group* g = state().group) g->discard();
}

void State::reset() {
  discard_all();
  release_set();
  ungrouped = 0;
  counter = 0;
  failures = 0;
  direct_from = State{}.direct_from;
  direct_block = State{}.direct_block;
  sync_file = State{}.sync_file;
  sync_folder = State{}.sync_folder;
  rename_file = State{}.rename_file;
  open_folder = State{}.open_folder;
}

OutFile::OutFile() = default;
OutFile::OutFile(const std::string& name, Mode mode) { create(name, mode); }

OutFile::~OutFile() { discard(); }

bool OutFile::open(const std::string& name, Mode mode) {
  close();
  name_ = name;
  temp_.clear();
  target_.clear();
  in_place_ = false;
  appended_ = false;
  locked_ = false;
  sync_when_finished_ = false;
  finished_ = false;
  used_ = 0;
  out_ = 0;
  direct_tried_ = false;
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  int fd = -1;
  if (mode == Mode::append) {
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    in_place_ = appended_ = true;
  } else {
    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
      // A device or a pipe cannot be replaced: it is written as it is.
      fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
      in_place_ = true;
    } else {
      // A file the user made read-only stays protected, as it would be
      // when written in place.
      if (exists && ::access(name.c_str(), W_OK) != 0) return false;
      target_ = name;
      // Through a symbolic link the file it points to is replaced, not the
      // link.
      struct stat lst {};
      if (exists && ::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(name.c_str(), nullptr)) {
          target_ = real;
          std::free(real);
        }
      }
      // A final name that no rename could take stops the run now, before
      // any file of it is renamed (the temporary itself would fit under a
      // short name of its own).
      if (const int e = length_error(target_)) {
        errno = e;
        return false;
      }
      fd = create_temp(target_, temp_, listed_, locked_);
      // The new file keeps the permissions of the one it replaces.
      if (fd >= 0 && exists) (void)::fchmod(fd, st.st_mode & 07777);
    }
  }
  if (fd < 0) return false;
  if (in_place_) {
    temp_ = name;
    struct stat st {};
    sync_when_finished_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  } else {
    sync_when_finished_ = true;
  }
  fd_ = fd;
  size_ = first_buffer_size;
  buf_.reset(new char[size_]);
  state().open.push_back(this);
  return true;
}

void OutFile::create(const std::string& name, Mode mode) {
  if (!open(name, mode)) runtime::stop("cannot create file", name + ":", open_error(errno));
}

namespace {
// A failure to write met by the work of write_behind, carried to the wait.
struct behind_failure {
  int err;
};
}  // namespace

void OutFile::fail(int err) { fail(err, ""); }

void OutFile::fail(int err, const std::string& tail) {
  State& s = state();
  // On the work's own thread the file is left as it is for the wait.
  if (behind_id_ == std::this_thread::get_id()) {
    behind_failed_.store(++s.failures);
    throw behind_failure{err};
  }
  // The number of this failure: that of the work's, when the wait met it.
  unsigned long mine = behind_failed_.exchange(0);
  if (mine == 0) mine = ++s.failures;
  discard();
  // A work on another file that failed before (a file-size limit passed
  // first by a file written behind, then by this one): the stop names that
  // file, through its wait.
  OutFile* first = nullptr;
  for (OutFile* f : s.open) {
    const unsigned long at = f->behind_failed_.load();
    if (at != 0 && at < mine && (!first || at < first->behind_failed_.load())) first = f;
  }
  if (first) first->wait_behind();
  runtime::stop_text(" error writing file " + name_ + ": " + std::strerror(err) + tail + "\n");
}

void OutFile::write_behind(std::function<void()> work) {
  wait_behind();
  if (fd_ < 0) fail(EBADF);
  behind_stop_ = nullptr;
  behind_failed_.store(0);
  // Without a thread of its own the work is done here and now, its end kept
  // for the wait as on a thread.
  behind_ = threads::start_or_run([this, work = std::move(work)] {
    behind_id_ = std::this_thread::get_id();
    try {
      work();
      spill();
    } catch (...) {
      behind_stop_ = std::current_exception();
    }
    behind_id_ = std::thread::id();
  });
}

void OutFile::wait_behind() {
  if (behind_.joinable()) behind_.join();
  if (!behind_stop_) return;
  std::exception_ptr e = std::move(behind_stop_);
  behind_stop_ = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const behind_failure& f) {
    fail(f.err);
  } catch (...) {
    discard();
    throw;
  }
}

void OutFile::write_out(const char* p, std::size_t n) {
  if (fd_ < 0) fail(EBADF);
  const State& s = state();
  if (!direct_ && !direct_tried_ && !in_place_ && s.direct_from > 0 && out_ + n >= s.direct_from) {
    direct_tried_ = true;
    direct_ = std::make_unique<direct_out>(fd_, out_, s.direct_block);
#ifdef SYNC_FILE_RANGE_WRITE
    // What went through the page cache so far starts for the disk now,
    // beside the direct writes, rather than all at the sync that completes
    // the file. A hint: nothing depends on it taking effect.
    (void)::sync_file_range(fd_, 0, static_cast<off_t>(out_), SYNC_FILE_RANGE_WRITE);
#endif
  }
  out_ += n;
  if (direct_) {
    const int e = direct_->put(p, n);
    if (e == 0) return;
    if (e > 0) fail(e);
    // Refused: what the blocks hold goes out, and the file stays buffered.
    if (const int d = direct_->drain()) fail(d);
    direct_.reset();
  }
  if (const int err = write_all(fd_, p, n)) fail(err);
}

bool OutFile::widen(std::size_t n) {
  bool wider = false;
  while (n > size_ - used_ && size_ < buffer_size) {
    const std::size_t bigger = std::min(2 * size_, buffer_size);
    std::unique_ptr<char[]> b(new char[bigger]);
    std::memcpy(b.get(), buf_.get(), used_);
    buf_ = std::move(b);
    size_ = bigger;
    wider = true;
  }
  return wider;
}

void OutFile::spill() {
  if (used_ == 0) return;
  write_out(buf_.get(), used_);
  used_ = 0;
}

void OutFile::settle() {
  spill();
  if (direct_)
    if (const int e = direct_->drain()) fail(e);
}

void OutFile::stop_direct() noexcept {
  if (!direct_) return;
  (void)direct_->wait();
  if (direct_->direct && fd_ >= 0) (void)set_direct(fd_, false);
  direct_.reset();
}

void OutFile::write(std::string_view text) {
  if (fd_ < 0) fail(EBADF);
  if (text.size() > size_ - used_) widen(text.size());
  if (text.size() <= size_ - used_) {
    std::memcpy(buf_.get() + used_, text.data(), text.size());
    used_ += text.size();
    return;
  }
  spill();
  if (text.size() >= size_) {
    write_out(text.data(), text.size());
  } else {
    std::memcpy(buf_.get(), text.data(), text.size());
    used_ = text.size();
  }
}

void OutFile::put(char c) {
  if (used_ == size_ && !widen(1)) spill();
  if (fd_ < 0) fail(EBADF);
  buf_[used_++] = c;
}

char* OutFile::reserve(std::size_t n) {
  if (fd_ < 0) fail(EBADF);
  if (n > size_ - used_) widen(n);
  if (n > size_ - used_) {
    spill();
    if (n > size_) {
      buf_.reset(new char[n]);
      size_ = n;
    }
  }
  return buf_.get() + used_;
}

void OutFile::add(std::size_t k) { used_ += std::min(k, size_ - used_); }

void OutFile::flush() { settle(); }

void OutFile::restart() {
  wait_behind();
  if (fd_ < 0) return;
  if (in_place_) {
    flush();
    return;
  }
  used_ = 0;
  stop_direct();
  out_ = 0;
  direct_tried_ = false;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail(errno);
}

void OutFile::finish() {
  wait_behind();
  if (fd_ < 0) return;
  settle();
  stop_direct();
  // Every byte on disk, those of the direct blocks too (a direct write
  // leaves the file's size and its place on the disk to the journal, and
  // the bytes may still be in the disk's cache).
  if (sync_when_finished_ && state().sync_file(fd_) != 0) fail(errno);
  const int fd = fd_;
  fd_ = -1;
  finished_ = true;
  buf_.reset();
  size_ = used_ = 0;
  // The lock stays with the temporary until its rename or removal (a
  // group's commit may come much later): on a descriptor of its own, or,
  // where none is to be had, on this one, whose bytes are on disk already.
  if (locked_ && listed_ && listed_->listed()) {
    const int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
      listed_->keep(fd);
      return;
    }
    listed_->keep(keep);
  }
  if (::close(fd) != 0) fail(errno);
}

void OutFile::close() {
  finish();
  if (!finished_) return;
  if (!in_place_ && state().group && state().ungrouped == 0) {
    // The group renames it at its commit; its temporary stays listed.
    state().group->take({name_, target_, std::move(listed_), temp_});
    finished_ = false;
    temp_.clear();
    forget();
    return;
  }
  finished_ = false;
  if (!in_place_) {
    // The folder is opened first: one that cannot be (no descriptor left)
    // leaves the earlier file as it was, rather than a new one whose entry
    // is not on disk. Its entries go on disk under the rename's Hold: a
    // stopping signal that comes meanwhile is taken once they are.
    signals::TempFile::Then sync;
    sync.fd = open_folder(folder_of(target_));
    if (sync.fd < 0) fail(errno, " (its folder could not be opened to put its entry on disk; the final name is as it was)");
    sync.call = state().sync_folder;
    if (listed_->rename_to(target_, &sync) != 0) {
      const int e = errno;
      ::close(sync.fd);
      fail(e);
    }
    // The file has its name: a failure below leaves it there.
    temp_.clear();
    int e = folder_sync_error(sync.err);
    if (::close(sync.fd) != 0 && e == 0) e = errno;
    if (e != 0) fail(e);
  }
  temp_.clear();
  forget();
}

void OutFile::discard() {
  const int err = errno;
  if (behind_.joinable()) behind_.join();
  behind_stop_ = nullptr;  // the work's outcome no longer matters
  behind_failed_.store(0);
  stop_direct();
  if (fd_ >= 0) {
    // What was meant for a file written in place goes out as far as it can.
    if (in_place_ && used_ > 0) (void)write_all(fd_, buf_.get(), used_);
    ::close(fd_);
    fd_ = -1;
  }
  if (listed_) listed_->remove();
  temp_.clear();
  finished_ = false;
  buf_.reset();
  size_ = used_ = 0;
  forget();
  errno = err;
}

void OutFile::forget() {
  auto& v = state().open;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// ---------------------------------------------------------------- groups

namespace {

// "a", "b" and "c" (names in double quotes).
std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) s += k + 1 == names.size() ? " and " : ", ";
    s += "\"" + names[k] + "\"";
  }
  return s;
}

}  // namespace

Group::Group(Order order) : outer_(state().group), order_(order) { state().group = this; }

Group::~Group() { discard(); }

void Group::take(Member m) { members_.push_back(std::move(m)); }

std::vector<std::string> Group::pending() const {
  std::vector<std::string> v;
  for (const Member& m : members_) v.push_back(m.name);
  return v;
}

void Group::leave() noexcept {
  if (!open_) return;
  open_ = false;
  // Groups end in the reverse order of their making as a rule; one that
  // ends out of turn is taken out of the chain where it is.
  for (Group** p = &state().group; *p; p = &(*p)->outer_)
    if (*p == this) {
      *p = outer_;
      break;
    }
  outer_ = nullptr;
}

void Group::discard() noexcept {
  leave();
  // Each temporary is removed, and taken off the signal handler's list,
  // as its TempFile goes.
  std::vector<Member> gone = std::move(members_);
  members_.clear();
  for (Member& m : gone)
    if (m.listed) m.listed->remove();
}

void Group::remove_earlier(const std::string& name) { removals_.push_back(name); }

void Group::commit() {
  leave();
  std::vector<Member> m = std::move(members_);
  members_.clear();
  std::vector<std::string> removals = std::move(removals_);
  removals_.clear();
  if (m.empty() && removals.empty()) return;
  // The folders of the members and of the removals, each once.
  struct Folder {
    int fd = -1;
    int err = 0;            // of its first failed sync
    bool dirty = false;     // a rename or a removal in it not yet synced
    bool used = false;      // a rename or a removal made in it
    std::string name;       // the first member or removal in it
  };
  std::vector<std::string> names;
  std::vector<Folder> folders;
  auto folder_index = [&names, &folders](const std::string& path, const std::string& first) {
    const std::string f = folder_of(path);
    const auto it = std::find(names.begin(), names.end(), f);
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
    names.push_back(f);
    folders.push_back({});
    folders.back().name = first;
    return folders.size() - 1;
  };
  std::vector<std::size_t> folder_of_member(m.size()), folder_of_removal(removals.size());
  for (std::size_t k = 0; k < m.size(); ++k) folder_of_member[k] = folder_index(m[k].target, m[k].name);
  for (std::size_t k = 0; k < removals.size(); ++k) folder_of_removal[k] = folder_index(removals[k], removals[k]);
  // Before any rename: every final name and folder checked, and every
  // folder opened for its sync (the open allocates nothing under the Hold,
  // where a handler may have stopped another thread inside the allocator).
  // A failure here leaves the whole earlier set: the temporaries are
  // removed and the run stops naming the file.
  auto refuse = [&](const char* what, const std::string& name, int err, const std::string& why) {
    for (Folder& d : folders)
      if (d.fd >= 0) ::close(d.fd);
    std::vector<std::string> all;
    for (Member& x : m) {
      all.push_back(x.name);
      if (x.listed) x.listed->remove();
    }
    std::string text = what + name + ": " + std::strerror(err) + why;
    if (!all.empty())
      text += "; no file completed with it was renamed: " + name_list(all) +
              (all.size() == 1 ? " is as it was" : " are as they were");
    runtime::stop_text(text);
  };
  for (const Member& x : m)
    if (const int e = target_error(x.target)) refuse(" error writing file ", x.name, e, "");
  for (std::size_t k = 0; k < m.size(); ++k) {
    Folder& d = folders[folder_of_member[k]];
    if (d.fd < 0) d.fd = open_folder(names[folder_of_member[k]]);
    if (d.fd < 0)
      refuse(" error writing file ", m[k].name, errno, " (its folder could not be opened to put the renames on disk)");
  }
  for (std::size_t k = 0; k < removals.size(); ++k) {
    Folder& d = folders[folder_of_removal[k]];
    if (d.fd < 0) d.fd = open_folder(names[folder_of_removal[k]]);
    if (d.fd < 0)
      refuse(" cannot remove the earlier file ", removals[k], errno, " (its folder could not be opened to put the removal on disk)");
  }
  int (*const rename_file)(const char*, const char*) = state().rename_file;
  int (*const sync_folder)(int) = state().sync_folder;
  // Each folder with a rename or a removal not yet synced, synced (a file
  // system that cannot sync folders says EINVAL: nothing more to be done
  // there).
  auto sync_dirty = [&folders, sync_folder] {
    for (Folder& d : folders) {
      if (!d.dirty) continue;
      d.dirty = false;
      if (sync_folder(d.fd) != 0 && d.err == 0) d.err = folder_sync_error(errno);
    }
  };
  // The renames, one after another, the removals of earlier files and the
  // folders' syncs, under a signals::Hold: a stopping signal that comes
  // meanwhile (on this thread or any other) is not blocked, but its stop
  // waits for the Hold to close, so that it is carried out once the
  // renames are on disk. The names are the members' own, and each
  // temporary stays on the handler's list until after the Hold (a listed
  // name that was renamed meanwhile is no longer there to be removed,
  // which the handler passes over). In a kept order the first rename is on
  // disk before any other is made, and every other before the last. A
  // removal takes only a plain file or a link (remove_earlier's rule), and
  // none is made once a rename failed.
  const std::size_t n = m.size();
  const bool in_order = order_ == Order::kept;
  std::size_t renamed = 0;
  int err = 0;
  int removal_err = 0;
  std::size_t removal_failed = 0;
  {
    const signals::Hold hold;
    for (; renamed < n; ++renamed) {
      if (in_order && renamed + 1 == n) sync_dirty();
      if (rename_file(m[renamed].temp.c_str(), m[renamed].target.c_str()) != 0) {
        err = errno;
        break;
      }
      Folder& d = folders[folder_of_member[renamed]];
      d.dirty = d.used = true;
      if (in_order && renamed == 0) sync_dirty();
    }
    for (std::size_t k = 0; err == 0 && k < removals.size(); ++k) {
      struct stat sb {};
      const char* r = removals[k].c_str();
      if (::lstat(r, &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode))) continue;
      if (::unlink(r) == 0) {
        Folder& d = folders[folder_of_removal[k]];
        d.dirty = d.used = true;
      } else if (errno != ENOENT && removal_err == 0) {
        removal_err = errno;
        removal_failed = k;
      }
    }
    sync_dirty();
  }
  // Off the list: the renamed ones (their old names are gone) and, after a
  // failure, the others with their temporaries.
  for (Member& x : m)
    if (x.listed) x.listed->remove();
  int sync_err = 0;
  std::string sync_name;
  for (Folder& d : folders) {
    if (::close(d.fd) != 0 && d.used && d.err == 0) d.err = errno;
    if (d.used && d.err != 0 && sync_err == 0) {
      sync_err = d.err;
      sync_name = d.name;
    }
  }
  if (err != 0) {
    std::vector<std::string> done, kept;
    for (std::size_t k = 0; k < m.size(); ++k) (k < renamed ? done : kept).push_back(m[k].name);
    const std::string as_before = name_list(kept) + (kept.size() == 1 ? " is as it was" : " are as they were");
    runtime::stop_text(" error writing file " + m[renamed].name + ": " + std::strerror(err) +
                       (done.empty() ? "; no file completed with it was renamed: " + as_before
                                     : "; of the files completed together, " + name_list(done) +
                                           (done.size() == 1 ? " has its" : " have their") + " new content, " +
                                           as_before));
  }
  if (removal_err != 0)
    runtime::stop_text(" cannot remove the earlier file " + removals[removal_failed] + ": " +
                       std::strerror(removal_err) +
                       (n > 0 ? " (every file completed with this run's has its new content)" : ""));
  if (sync_err != 0)
    runtime::stop("error writing file", sync_name + ":", std::strerror(sync_err),
                  "(its folder's entries; every file completed with it has its new content)");
}

Ungrouped::Ungrouped() { ++state().ungrouped; }
Ungrouped::~Ungrouped() {
  if (state().ungrouped > 0) --state().ungrouped;
}

}  // namespace outfile
