#include "frame/signals.h"
#include "frame/signals_inner.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace signals {

using namespace detail;

constinit State detail::the_state{};

namespace {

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

// The signals that a stopping thread (a handler's, stop_process's) takes
// no more: every stopping signal, the faults too, as kill sends them (a
// Hold holds off only the faults: fault_set). A fault the thread itself
// causes while they are held off is not held: the kernel ends the process
// by it at once, by its default action.
sigset_t make_held_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& s : fixed_signals) sigaddset(&set, s.number);
  for (int sig = rt_min(); sig <= rt_max() && sig < NSIG; ++sig) sigaddset(&set, sig);
  return set;
}

// The signals a Hold holds off: the faults, as kill or raise sends them
// (the handler of a fault cannot wait for the end of the Hold: a fault's
// instruction would run again). The others reach a thread in a Hold: their
// stop begins at once and is carried out as the thread's last Hold closes.
sigset_t make_fault_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& s : fixed_signals)
    if (s.fault) sigaddset(&set, s.number);
  return set;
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

// ---- the stop's output, which never waits for a reader for long

// Milliseconds of a clock that only goes forward.
long long now_ms() {
  timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a stop waits for standard output in all: for a line that
// another thread is printing, then for room for its own text. A reader
// that reads no more (a pager left open, a `tee` that was stopped) keeps
// the stop no longer: what does not go out by then is dropped.
constexpr long long output_wait_ms = 1000;

// Standard output as a stop writes it: a descriptor of its own where one
// can be had that never waits (O_NONBLOCK on a new open of the same pipe
// or terminal: the flags of the descriptor the process shares with others,
// a shell, a `tee`, stay as they are), the shared one otherwise.
struct StopOutput {
  enum class Kind {
    plain,       // a plain file or a disk: no reader to wait for
    nonblocking, // a descriptor of its own that never waits
    socket,      // sent without waiting (MSG_DONTWAIT)
    polled,      // the shared descriptor, written where poll finds room
  };
  int fd = STDOUT_FILENO;
  Kind kind = Kind::polled;
  long long deadline = 0;

  explicit StopOutput(long long until) : deadline(until) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;  // closed: writes fail at once
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      kind = Kind::plain;
    } else if (S_ISSOCK(st.st_mode)) {
      kind = Kind::socket;
    } else {
      // A pipe, a FIFO or a terminal: opened anew, its own open file. (A
      // plain file is not, which would start at its offset 0.)
      const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (own >= 0) {
        fd = own;
        kind = Kind::nonblocking;
      }
    }
  }
  ~StopOutput() {
    if (fd != STDOUT_FILENO) ::close(fd);
  }
  StopOutput(const StopOutput&) = delete;
  StopOutput& operator=(const StopOutput&) = delete;

  // Waits until fd takes bytes or the deadline passes (looks once when it
  // has passed); false then.
  bool room() const {
    for (;;) {
      long long left = deadline - now_ms();
      if (left < 0) left = 0;
      pollfd p {fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return (p.revents & POLLOUT) != 0;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // Writes the bytes, or as many as go out before the deadline; the rest
  // is dropped.
  void write(const char* p, std::size_t n) const {
    while (n > 0) {
      // The shared descriptor may wait: only what poll found room for, at
      // most PIPE_BUF bytes, which a pipe with room takes whole.
      if (kind == Kind::polled && !room()) return;
      const std::size_t chunk = kind == Kind::polled && n > PIPE_BUF ? PIPE_BUF : n;
      const ssize_t w = kind == Kind::socket ? ::send(fd, p, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                                             : ::write(fd, p, chunk);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && kind != Kind::plain && kind != Kind::polled) {
        if (!room()) return;
        continue;
      }
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
};

// ---- the signals that wait in the process

// Parses the hexadecimal mask after "key" in a /proc status text (bit k-1:
// signal k); 0 when it is not there.
unsigned long long mask_after(const char* text, std::size_t n, const char* key) {
  const std::size_t klen = std::strlen(key);
  for (std::size_t i = 0; i + klen <= n; ++i) {
    if ((i == 0 || text[i - 1] == '\n') && std::memcmp(text + i, key, klen) == 0) {
      unsigned long long m = 0;
      for (std::size_t j = i + klen; j < n; ++j) {
        const char c = text[j];
        if (c == ' ' || c == '\t') continue;
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        m = m << 4 | static_cast<unsigned long long>(d);
      }
      return m;
    }
  }
  return 0;
}

// The stopping signals as a mask of /proc (bit k-1: signal k), made with
// the held set.
unsigned long long make_held_mask() {
  unsigned long long m = 0;
  for (int k = 1; k < NSIG && k <= 64; ++k)
    if (sigismember(&held_set(), k) == 1) m |= 1ull << (k - 1);
  return m;
}
unsigned long long held_mask = 0;

// The signals waiting on thread `tid` of this process, by its own queue
// (SigPnd of its status; 0 when it cannot be read). For another thread
// (`other`), none when it holds every stopping signal off.
unsigned long long pending_on_thread(const char* tid, bool other) {
  char path[64] = "/proc/self/task/";
  std::size_t used = std::strlen(path);
  for (const char* c = tid; *c && used + 8 < sizeof path; ++c) path[used++] = *c;
  std::memcpy(path + used, "/status", 8);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  std::size_t n = 0;
  for (;;) {
    const ssize_t r = ::read(fd, text + n, sizeof text - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
    if (n == sizeof text) break;
  }
  ::close(fd);
  // A thread that holds every stopping signal off is in a stop's handler,
  // or waits there for the end: what waits for it came to the stop under
  // way, after its first signal.
  const unsigned long long blocked = mask_after(text, n, "SigBlk:");
  if (other && (blocked & held_mask) == held_mask) return 0;
  return mask_after(text, n, "SigPnd:");
}

extern "C" void on_stop_signal(int sig, siginfo_t* info, void* context);

// Whether sig is taken by the stop's handler now: only such a signal that
// waits elsewhere can be the stop's. One that is ignored (SIGHUP under
// nohup: queued all the same while a thread held it off) or has a handler
// of its own (a profiler's SIGPROF) stops no run, whenever it came.
bool stops_the_run(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == on_stop_signal;
}

// The stop's signal: the one taken (sig), unless another stopping signal
// waited elsewhere in the process as the handler started. Such a signal
// came first: it waits for a thread that is inside a system call no signal
// breaks (the sync of a file to disk), or that holds it off (a Hold holds
// the faults off), while the later one came to a thread that could take
// it. Elsewhere: in the queue of another thread (but for a thread that
// holds every stopping signal off: a handler that waits for the end, to
// which what comes now belongs to the stop under way), or in the process's
// queue when sig came to this thread's own (sent to it: SI_TKILL). Those
// that wait in the queue sig came from came with it while no thread took
// any: the kernel hands the lowest-numbered over first, and their order is
// lost; sig then stays (of those, the lowest-numbered). Of several that
// came first, the lowest-numbered, as the kernel would hand them over.
// before: what waited in the process's queue and this thread's as the
// handler started (what comes to them later belongs to the stop under
// way).
int first_signal(int sig, const siginfo_t* info, const sigset_t& before) {
  unsigned long long waiting = 0;
  if (info && info->si_code == SI_TKILL) {
    // This thread's own queue, read now: what waited there as the handler
    // started is still there (the thread holds them off meanwhile).
    char me[24];
    Line digits;
    digits.add(static_cast<long>(::syscall(SYS_gettid)));
    std::memcpy(me, digits.text, digits.used);
    me[digits.used] = '\0';
    const unsigned long long own = pending_on_thread(me, false);
    for (int k = 1; k < NSIG && k <= 64; ++k)
      if (sigismember(&before, k) == 1 && !(own & (1ull << (k - 1)))) waiting |= 1ull << (k - 1);
  }
  // The queues of the other threads.
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const long me = ::syscall(SYS_gettid);
    alignas(8) char buf[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (got <= 0) break;
      for (long off = 0; off < got;) {
        const char* rec = buf + off;
        unsigned short reclen = 0;
        std::memcpy(&reclen, rec + 16, sizeof reclen);
        const char* name = rec + 19;
        off += reclen;
        if (reclen == 0) break;
        if (name[0] < '0' || name[0] > '9') continue;
        long tid = 0;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
        if (tid == me) continue;
        waiting |= pending_on_thread(name, true);
      }
    }
    ::close(dir);
  }
  for (int k = 1; k < NSIG && k <= 64; ++k) {
    if (k == sig || !(waiting & (1ull << (k - 1)))) continue;
    if (sigismember(&held_set(), k) == 1 && k != SIGXFSZ && stops_the_run(k)) return k;
  }
  return sig;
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
// the process all the same. The thread's mask that the handler's return
// brings back (context: the handler's ucontext_t, or null) then holds off
// every stopping signal but the fault, so that the fault is the next one
// it takes, whatever the kernel's order of those waiting (a second signal
// sent to the thread during the stop would find the stop under way and
// wait for its end, with the fault held off). Should the signal not end
// it, the status is the shell's.
void end_by(int sig, const siginfo_t* info, void* context) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  if (fault && info && info->si_code > 0) {
    siginfo_t again = *info;
    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), sig, &again) == 0) {
      if (context) {
        // Bit by bit: the kernel's mask in the frame is 64 bits long, what
        // follows it there is not the C library's sigset_t.
        sigset_t& back = static_cast<ucontext_t*>(context)->uc_sigmask;
        for (int k = 1; k < NSIG && k <= 64; ++k)
          if (k != sig && sigismember(&held_set(), k) == 1) sigaddset(&back, k);
        sigdelset(&back, sig);
      }
      return;
    }
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Removes the temporaries on the list once the changes of the list under
// way on other threads are completed (no new one starts; State::hold_wait_ms
// at most), then waits, until the deadline at most, for a line being printed
// on another thread (one begun now waits for the end). Returns the files
// removed; failed counts those that could not be.
long remove_listed(long& failed, long long deadline) {
  State& s = the_state;
  const long long give_up = now_ms() + s.hold_wait_ms.load();
  while (s.holds.load() - my_holds != 0 && now_ms() < give_up) ::poll(nullptr, 0, 1);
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
  // The set's lock file goes too, while this process still holds its lock,
  // when the name is still that file's (not one that another run made
  // after the file was removed by hand).
  if (const char* lock = s.set_lock.load()) {
    struct stat held {}, named {};
    const int fd = s.set_lock_fd.load();
    if (fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(lock, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      ::unlink(lock);
  }
  while (s.printing.load() - my_printing != 0 && now_ms() < deadline) ::poll(nullptr, 0, 1);
  return removed;
}


extern "C" void on_stop_signal(int sig, siginfo_t* info, void* context) {
  State& s = the_state;
  // A file-size limit passed by this process: the write that passed it
  // fails (EFBIG) and the run stops there, naming the file.
  if (sig == SIGXFSZ && info && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
  // This thread carries out a stop already, once its Hold closes: the
  // signal changes nothing.
  if (my_deferred != 0) return;
  const int saved_errno = errno;
  // What waits in the process's queue and this thread's as it starts.
  sigset_t before;
  if (::sigpending(&before) != 0) sigemptyset(&before);
  // In a Hold of this thread the signal is no fault (a Hold holds them off;
  // one comes inside only when the code lets it through, as abort does,
  // and that code goes on to end the process: its stop is carried out at
  // once, and a change of the list this thread left half made leaves at
  // most a name whose file is gone).
  const bool in_hold = my_holds > 0 && !is_fault(sig);
  // A signal that already waited in the process came first: the stop is
  // its (and its line names it). The queues are read before the stop is
  // claimed: from the claim on, what comes belongs to the stop under way,
  // also a signal that waits a moment on its thread before that thread
  // takes it (the system may stop a thread between a signal's queueing and
  // its taking; another may send itself one as it sees the stop begun).
  // No signal sent once the stop is claimed is ever read as its first.
  const int first = s.stopping.load() != 0 ? sig : first_signal(sig, info, before);
  // A second signal (on another thread: this one holds them off while its
  // handler runs) leaves the first one's handler, or stop_process, to end
  // the process. In a Hold of this thread, that stop waits for the Hold,
  // which goes on to its end (and waits for the end of the process there).
  int none = 0;
  if (!s.stopping.compare_exchange_strong(none, first)) {
    if (in_hold) {
      errno = saved_errno;
      return;
    }
    wait_for_the_end();
  }
  if (first != sig) info = nullptr;
  // In a Hold of this thread (a change of the list, its file operation):
  // the stop is this signal's from now on, carried out once the thread's
  // last Hold closes, so that the list and the files are never seen half
  // changed. Other signals to this thread change nothing meanwhile.
  if (in_hold) {
    my_deferred = first;
    errno = saved_errno;
    return;
  }
  carry_out(first, info, context);
  errno = saved_errno;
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
  // While the handler runs its thread takes no other stopping signal. The
  // handler returns for a stop it carries out at the end of a Hold (the
  // system calls it broke into are made again) and for a fault queued again.
  act.sa_mask = held_set();
  act.sa_flags = SA_SIGINFO | SA_RESTART | (is_fault(sig) ? SA_ONSTACK : 0);
  return ::sigaction(sig, &act, nullptr) == 0;
}

// The seconds of processor time kept between the soft and the hard limit
// of a run whose soft limit is its hard one (bash's `ulimit -t N` sets
// both): at the soft limit the kernel sends SIGXCPU, which stops the run
// cleanly, and at the hard one SIGKILL, which no handler sees and which
// leaves the temporaries. The stop itself takes little time, but every
// thread of the run goes on meanwhile (a second at most of waiting for
// standard output), so the margin is a second for each processor the run
// may use, at least 5, and no more than half the limit.
rlim_t cpu_margin(rlim_t hard) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const rlim_t margin = static_cast<rlim_t>(cpus > 5 ? cpus : 5);
  return margin < hard / 2 ? margin : hard / 2;
}

// The timer of the process's processor time (all its threads, as the
// kernel counts it against the limit) that sends SIGXCPU where the soft
// limit cannot be lowered; made once, at the first run that needs it.
timer_t cpu_timer;
bool cpu_timer_made = false;

// Has SIGXCPU sent to the process once its processor time comes to `at`
// (from the process's start, as the limit counts it; at once when it is
// there already). A process-directed signal of a timer of its own: it
// leaves the interval timers (a profiler's SIGPROF, SIGVTALRM) and the
// program's other signals as they are, and no child inherits it.
void send_xcpu_at(const timespec& at) {
  if (!cpu_timer_made) {
    sigevent ev {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGXCPU;
    if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &cpu_timer) != 0) return;
    cpu_timer_made = true;
  }
  itimerspec when {};
  when.it_value = at;
  (void)::timer_settime(cpu_timer, TIMER_ABSTIME, &when, nullptr);
}

// Leaves room for a clean stop before the kill at a finite hard
// processor-time limit. A soft limit equal to it is lowered by cpu_margin
// (to 1 s at least), so that the kernel's SIGXCPU comes first. The limits
// are whole seconds, so a hard limit of 1 s (`ulimit -t 1`) leaves no lower
// soft limit but 0, which would stop the run at once: there a timer of the
// process's processor time sends SIGXCPU at half the hard limit, the margin
// cpu_margin allows at most. A soft limit below the hard one is the user's
// and stays; a hard limit of 0 ends the process at its first tick.
void leave_room_before_the_kill() {
  rlimit cpu {};
  if (::getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_max == RLIM_INFINITY || cpu.rlim_cur != cpu.rlim_max) return;
  if (cpu.rlim_max == 0) return;
  if (cpu.rlim_max > 1) {
    const rlim_t margin = cpu_margin(cpu.rlim_max);
    cpu.rlim_cur = cpu.rlim_max - margin > 1 ? cpu.rlim_max - margin : 1;
    (void)::setrlimit(RLIMIT_CPU, &cpu);
    return;
  }
  send_xcpu_at(timespec{0, 500000000});  // half of the hard limit of 1 s
}

}  // namespace

const sigset_t& detail::held_set() {
  static const sigset_t set = make_held_set();
  return set;
}

const sigset_t& detail::fault_set() {
  static const sigset_t set = make_fault_set();
  return set;
}

// Carries out the stop of sig on this thread, which takes no other stopping
// signal: the temporaries removed, the line, the end by the signal (a fault
// queued again returns; context: the handler's, for the mask its return
// brings back).
void detail::carry_out(int sig, const siginfo_t* info, void* context) {
  State& s = the_state;
  const long long deadline = now_ms() + output_wait_ms;
  long failed = 0;
  const long removed = remove_listed(failed, deadline);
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
  {
    const StopOutput out(deadline);
    out.write(line.text, line.used);
  }
  end_by(sig, info, context);
}

State& state() { return the_state; }

void State::reset() {
  limit.store(list_capacity);
  hold_wait_ms.store(State{}.hold_wait_ms.load());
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
  held_mask = make_held_mask();
  use_handler_stack();
  bool xcpu = false;
  for_each_stop_signal([&xcpu](int sig) {
    struct sigaction earlier {};
    if (take(sig, earlier) && sig == SIGXCPU) xcpu = true;
  });
  if (xcpu) leave_room_before_the_kill();
}

Handlers::Handlers() {
  name_rt_signals();
  held_mask = make_held_mask();
  use_handler_stack();
  for_each_stop_signal([this](int sig) {
    installed_[sig] = take(sig, earlier_[sig]) && !(earlier_[sig].sa_flags & SA_SIGINFO);
  });
}

Handlers::~Handlers() {
  for (int sig = 1; sig < NSIG; ++sig)
    if (installed_[sig]) ::sigaction(sig, &earlier_[sig], nullptr);
}


void stop_process(const char* text, int status) {
  State& s = the_state;
  // This thread takes no stopping signal from here on: one that came in the
  // middle of the stop would find it under way and wait for its end.
  ::pthread_sigmask(SIG_BLOCK, &held_set(), nullptr);
  // A stop that a signal began in a Hold of this thread is that signal's.
  if (my_deferred != 0) {
    const int sig = my_deferred;
    carry_out(sig, nullptr);
    ::_exit(128 + sig);
  }
  int none = 0;
  if (!s.stopping.compare_exchange_strong(none, -1)) wait_for_the_end();
  const long long deadline = now_ms() + output_wait_ms;
  long failed = 0;
  remove_listed(failed, deadline);
  const StopOutput out(deadline);
  if (s.line_open.load(std::memory_order_relaxed)) out.write("\n", 1);
  out.write(text, std::strlen(text));
  ::_exit(status);
}

}  // namespace signals
