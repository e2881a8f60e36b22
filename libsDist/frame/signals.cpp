#include "frame/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace signals {

namespace {

// Constant-initialized: there before any code runs, never destroyed.
constinit State the_state{};

// The signals whose default action ends the process, with the names the
// handler's line gives them. A fault's handler runs on a stack of its own
// on the main thread (a fault may come from a stack that ran out). The
// real-time signals are added at run time (their range is the C library's).
struct StopSignal {
  int number;
  const char* name;
  bool fault;
};
constexpr StopSignal fixed_signals[] = {
    {SIGHUP, "SIGHUP", false},       {SIGINT, "SIGINT", false},       {SIGQUIT, "SIGQUIT", false},
    {SIGILL, "SIGILL", true},        {SIGTRAP, "SIGTRAP", true},      {SIGABRT, "SIGABRT", true},
    {SIGBUS, "SIGBUS", true},        {SIGFPE, "SIGFPE", true},        {SIGUSR1, "SIGUSR1", false},
    {SIGSEGV, "SIGSEGV", true},      {SIGUSR2, "SIGUSR2", false},     {SIGPIPE, "SIGPIPE", false},
    {SIGALRM, "SIGALRM", false},     {SIGTERM, "SIGTERM", false},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT", false},
#endif
    {SIGXCPU, "SIGXCPU", false},     {SIGXFSZ, "SIGXFSZ", false},     {SIGVTALRM, "SIGVTALRM", false},
    {SIGPROF, "SIGPROF", false},     {SIGIO, "SIGIO", false},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR", false},
#endif
    {SIGSYS, "SIGSYS", true},
};

// Names of the real-time signals ("SIGRTMIN+k"), made once before any
// handler is installed: the handler only reads them.
char rt_names[NSIG][16] = {};

int rt_min() { return SIGRTMIN; }
int rt_max() { return SIGRTMAX; }

void name_rt_signals() {
  static const bool named = [] {
    for (int sig = rt_min(); sig <= rt_max() && sig < NSIG; ++sig)
      std::snprintf(rt_names[sig], sizeof rt_names[sig], "SIGRTMIN+%d", sig - rt_min());
    return true;
  }();
  (void)named;
}

const StopSignal* fixed_signal(int sig) {
  for (const StopSignal& s : fixed_signals)
    if (s.number == sig) return &s;
  return nullptr;
}

bool is_fault(int sig) {
  const StopSignal* s = fixed_signal(sig);
  return s && s->fault;
}

// The signals a Hold holds off, and that a stopping thread (a handler's,
// stop_process's) takes no more: every stopping signal, the faults too, as
// kill sends them. A fault the thread itself causes while they are held
// off is not held: the kernel ends the process by it at once, by its
// default action.
sigset_t make_held_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& s : fixed_signals) sigaddset(&set, s.number);
  for (int sig = rt_min(); sig <= rt_max() && sig < NSIG; ++sig) sigaddset(&set, sig);
  return set;
}
const sigset_t& held_set() {
  static const sigset_t set = make_held_set();
  return set;
}

// Holds and printing guards open on this thread (set up with the program,
// no allocation: the handler may read them on any thread).
constinit thread_local int my_holds = 0;
constinit thread_local int my_printing = 0;

// Waits for the end of the process, which the handler running on another
// thread brings. What this thread has open no longer counts, so that the
// handler does not wait for it.
[[noreturn]] void wait_for_the_end() {
  State& s = the_state;
  if (my_holds) s.holds.fetch_sub(my_holds);
  if (my_printing) s.printing.fetch_sub(my_printing);
  my_holds = my_printing = 0;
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

// Ends the process by the signal: its default action back, the signal let
// through on this thread and raised again. A fault with a fault's code
// (si_code above 0; one sent by kill, tgkill, sigqueue or raise has
// SI_USER, SI_TKILL, SI_QUEUE or another code of 0 or below) is queued
// again to this thread with its details instead, and the handler returns:
// the signal, held off until then, is taken as the thread's mask comes
// back, before the instruction it came from runs again, so that a core
// shows the thread there with the fault's address; a "fault" that a thread
// sent itself with such a code, which no instruction would repeat, ends
// the process all the same. Should the signal not end it, the status is
// the shell's.
void end_by(int sig, const siginfo_t* info) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  if (fault && info && info->si_code > 0) {
    siginfo_t again = *info;
    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), sig, &again) == 0) return;
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Removes the temporaries on the list once the changes of the list under
// way on other threads are completed (a Hold of this thread never will be,
// and a change it left half made leaves at most a name whose file is gone;
// no new one starts), then waits for a line being printed on another
// thread (one begun now waits for the end). Returns the files removed;
// failed counts those that could not be.
long remove_listed(long& failed) {
  State& s = the_state;
  while (s.holds.load() - my_holds != 0) ::poll(nullptr, 0, 1);
  long removed = 0;
  failed = 0;
  for (std::atomic<const char*>& slot : s.names) {
    const char* name = slot.load();
    if (!name) continue;
    if (::unlink(name) == 0)
      ++removed;
    else if (errno != ENOENT)
      ++failed;
  }
  for (int k = 0; k < 1000 && s.printing.load() - my_printing != 0; ++k) ::poll(nullptr, 0, 1);
  return removed;
}

extern "C" void on_stop_signal(int sig, siginfo_t* info, void*) {
  State& s = the_state;
  // A file-size limit passed by this process: the write that passed it
  // fails (EFBIG) and the run stops there, naming the file.
  if (sig == SIGXFSZ && info && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
  const int saved_errno = errno;
  // A second signal (on another thread: this one holds them off while its
  // handler runs) leaves the first one's handler, or stop_process, to end
  // the process.
  int none = 0;
  if (!s.stopping.compare_exchange_strong(none, sig)) wait_for_the_end();
  // Changes of the list under way on other threads are completed first; a
  // Hold of this thread (a signal comes inside one only when the code in it
  // lets it through, as abort does) never will be, and a change it left
  // half made leaves at most a name whose file is gone. No new one starts.
  long failed = 0;
  const long removed = remove_listed(failed);
  Line line;
  if (s.line_open.load(std::memory_order_relaxed)) line.add("\n");
  line.add(" stopped by signal ");
  line.add(stop_signal_name(sig));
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
  errno = saved_errno;
  end_by(sig, info);
}

// A stack for the handler of the main thread, for a fault that comes from
// a stack that ran out.
alignas(16) char handler_stack[64 * 1024];

void use_handler_stack() {
  stack_t now {};
  if (::sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_DISABLE)) return;  // one is there
  stack_t st {};
  st.ss_sp = handler_stack;
  st.ss_size = sizeof handler_stack;
  st.ss_flags = 0;
  ::sigaltstack(&st, nullptr);
}

// Every stopping signal, in the order of their numbers.
template <class F>
void for_each_stop_signal(F f) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (fixed_signal(sig) || (sig >= rt_min() && sig <= rt_max())) f(sig);
}

// Puts the handler on a signal that is at its default action; false when
// it is left as it is. earlier: its action before.
bool take(int sig, struct sigaction& earlier) {
  if (::sigaction(sig, nullptr, &earlier) != 0) return false;
  if ((earlier.sa_flags & SA_SIGINFO) && earlier.sa_sigaction == on_stop_signal) return true;
  // An ignored signal stays ignored (nohup, a job started in the background),
  // and one with a handler of its own keeps it: a sampling profiler's
  // SIGPROF, the faults a sanitizer or a debugger takes. (With SA_SIGINFO the
  // handler shares its place with sa_handler, which is then not SIG_DFL.)
  if (earlier.sa_handler != SIG_DFL) return false;
  struct sigaction act {};
  act.sa_sigaction = on_stop_signal;
  // While the handler runs its thread takes no other stopping signal.
  act.sa_mask = held_set();
  act.sa_flags = SA_SIGINFO | (is_fault(sig) ? SA_ONSTACK : 0);
  return ::sigaction(sig, &act, nullptr) == 0;
}

}  // namespace

State& state() { return the_state; }

void State::reset() {
  limit.store(list_capacity);
  line_open.store(false);
}

const char* stop_signal_name(int sig) {
  if (const StopSignal* s = fixed_signal(sig)) return s->name;
  if (sig > 0 && sig < NSIG) return rt_names[sig];
  return "";
}

std::vector<int> stop_signal_numbers() {
  name_rt_signals();
  std::vector<int> v;
  for_each_stop_signal([&](int sig) { v.push_back(sig); });
  return v;
}

void install() {
  name_rt_signals();
  use_handler_stack();
  for_each_stop_signal([](int sig) {
    struct sigaction earlier {};
    take(sig, earlier);
  });
}

Handlers::Handlers() {
  name_rt_signals();
  use_handler_stack();
  for_each_stop_signal([this](int sig) {
    installed_[sig] = take(sig, earlier_[sig]) && !(earlier_[sig].sa_flags & SA_SIGINFO);
  });
}

Handlers::~Handlers() {
  for (int sig = 1; sig < NSIG; ++sig)
    if (installed_[sig]) ::sigaction(sig, &earlier_[sig], nullptr);
}

Printing::Printing() {
  ++my_printing;
  State& s = the_state;
  s.printing.fetch_add(1);
  if (s.stopping.load() != 0) wait_for_the_end();
}

Printing::~Printing() {
  the_state.printing.fetch_sub(1);
  --my_printing;
}

Hold::Hold() {
  ::pthread_sigmask(SIG_BLOCK, &held_set(), &earlier_);
  ++my_holds;
  State& s = the_state;
  s.holds.fetch_add(1);
  // A handler has started: it reads the list once the holds open before it
  // are closed, and this thread's never are.
  if (s.stopping.load() != 0) wait_for_the_end();
}

Hold::~Hold() {
  the_state.holds.fetch_sub(1);
  --my_holds;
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

int TempFile::rename_to(const std::string& to, Then* then) {
  if (slot_ < 0) {
    errno = ENOENT;
    return -1;
  }
  int err = 0;
  {
    Hold hold;
    if (::rename(name_, to.c_str()) == 0) {
      unlist();
      if (then && then->call && then->call(then->fd) != 0) then->err = errno;
    } else {
      err = errno;
    }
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

void stop_process(const char* text, int status) {
  State& s = the_state;
  // This thread takes no stopping signal from here on: one that came in the
  // middle of the stop would find it under way and wait for its end.
  ::pthread_sigmask(SIG_BLOCK, &held_set(), nullptr);
  int none = 0;
  if (!s.stopping.compare_exchange_strong(none, -1)) wait_for_the_end();
  long failed = 0;
  remove_listed(failed);
  Line line;
  if (s.line_open.load(std::memory_order_relaxed)) line.add("\n");
  write_out(line);
  for (std::size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = ::write(STDOUT_FILENO, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
  ::_exit(status);
}

}  // namespace signals
