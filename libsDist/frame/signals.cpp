#include "frame/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace signals {

namespace {

// Constant-initialized: there before any code runs, never destroyed.
constinit State the_state{};

struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal stop_signals[3] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& s : stop_signals) sigaddset(&set, s.number);
  return set;
}

// Waits for the end of the process, which the handler running on another
// thread brings.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// ---- pieces of the handler's line, without allocation

struct Line {
  char text[160];
  std::size_t used = 0;
  void add(const char* s) {
    while (*s && used < sizeof text) text[used++] = *s++;
  }
  void add(long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 24);
    while (n > 0 && used < sizeof text) text[used++] = digits[--n];
  }
};

void write_out(const Line& line) {
  const char* p = line.text;
  std::size_t n = line.used;
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

extern "C" void on_stop_signal(int sig) {
  State& s = the_state;
  // A second signal (on another thread: this one holds them off) leaves the
  // first one's handler to end the process.
  int none = 0;
  if (!s.stopping.compare_exchange_strong(none, sig)) wait_for_the_end();
  // Changes of the list under way on other threads are completed first;
  // this thread has none (it holds the signals off while it makes one), and
  // no new one starts.
  while (s.holds.load() != 0) ::poll(nullptr, 0, 1);
  long removed = 0, failed = 0;
  for (std::atomic<const char*>& slot : s.names) {
    const char* name = slot.load();
    if (!name) continue;
    if (::unlink(name) == 0)
      ++removed;
    else if (errno != ENOENT)
      ++failed;
  }
  Line line;
  if (s.line_open.load(std::memory_order_relaxed)) line.add("\n");
  line.add(" stopped by signal ");
  const char* name = "";
  for (const StopSignal& ss : stop_signals)
    if (ss.number == sig) name = ss.name;
  line.add(name);
  line.add(" (");
  line.add(static_cast<long>(sig));
  line.add("): ");
  line.add(removed);
  line.add(removed == 1 ? " temporary file removed" : " temporary files removed");
  if (failed > 0) {
    line.add(", ");
    line.add(failed);
    line.add(" could not be removed");
  }
  line.add("\n");
  write_out(line);
  ::_exit(128 + sig);
}

}  // namespace

State& state() { return the_state; }

void State::reset() {
  limit.store(list_capacity);
  line_open.store(false);
}

Handlers::Handlers() {
  struct sigaction act {};
  act.sa_handler = on_stop_signal;
  // While the handler runs its thread takes no other of the three.
  act.sa_mask = stop_set();
  act.sa_flags = 0;
  for (int k = 0; k < 3; ++k) {
    const int sig = stop_signals[k].number;
    if (::sigaction(sig, nullptr, &earlier_[k]) != 0 || earlier_[k].sa_handler == SIG_IGN) continue;
    installed_[k] = ::sigaction(sig, &act, nullptr) == 0;
  }
}

Handlers::~Handlers() {
  for (int k = 0; k < 3; ++k)
    if (installed_[k]) ::sigaction(stop_signals[k].number, &earlier_[k], nullptr);
}

Hold::Hold() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &earlier_);
  State& s = the_state;
  s.holds.fetch_add(1);
  // A handler has started: it reads the list once the holds open before it
  // are closed, and this one never is.
  if (s.stopping.load() != 0) {
    s.holds.fetch_sub(1);
    wait_for_the_end();
  }
}

Hold::~Hold() {
  the_state.holds.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &earlier_, nullptr);
}

TempFile::~TempFile() { remove(); }

int TempFile::create(const std::string& name, mode_t mode) {
  remove();
  char* copy = ::strdup(name.c_str());
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  int fd = -1, err = 0;
  {
    Hold hold;
    State& s = the_state;
    const int limit = s.limit.load();
    int slot = -1;
    for (int k = 0; k < limit && slot < 0; ++k) {
      const char* free_slot = nullptr;
      if (s.names[k].compare_exchange_strong(free_slot, copy)) slot = k;
    }
    if (slot < 0) {
      err = EMFILE;
    } else {
      fd = ::open(copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) {
        err = errno;
        s.names[slot].store(nullptr);
      } else {
        slot_ = slot;
        name_ = copy;
      }
    }
  }
  if (fd < 0) {
    std::free(copy);
    errno = err;
  }
  return fd;
}

void TempFile::unlist() {
  the_state.names[slot_].store(nullptr);
  slot_ = -1;
}

int TempFile::rename_to(const std::string& to) {
  if (slot_ < 0) {
    errno = ENOENT;
    return -1;
  }
  int err = 0;
  {
    Hold hold;
    if (::rename(name_, to.c_str()) == 0)
      unlist();
    else
      err = errno;
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  std::free(name_);
  name_ = nullptr;
  return 0;
}

void TempFile::remove() {
  if (slot_ < 0) return;
  const int err = errno;
  {
    Hold hold;
    ::unlink(name_);
    unlist();
  }
  std::free(name_);
  name_ = nullptr;
  errno = err;
}

std::vector<std::string> listed_names() {
  std::vector<std::string> v;
  for (const std::atomic<const char*>& slot : the_state.names)
    if (const char* name = slot.load()) v.emplace_back(name);
  return v;
}

}  // namespace signals
