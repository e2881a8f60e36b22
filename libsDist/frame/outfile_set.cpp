// The set of results a run holds for its whole run: the lock file of a
// set in its folder, taken at a run's start and given back at its end.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/outfile_inner.h"
#include "frame/runtime.h"
#include "frame/signals.h"

namespace outfile {

using detail::name_max_of;
using detail::write_all;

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
    char* listed = new (std::nothrow) char[name.size() + 1];
    if (listed) {
      std::memcpy(listed, name.c_str(), name.size() + 1);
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
  delete[] listed;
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

}  // namespace outfile
