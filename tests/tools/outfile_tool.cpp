// Test program: writes output files step by step as the arguments say, so
// that tests can see what a run leaves behind when it ends, stops or fails
// part-way. Steps:
//   handle SIG          (first, before the run starts) a handler of its own
//                       on SIG, which prints " own handler: SIG..." when
//                       taken
//   cpu N               (first, before the run starts) a processor-time
//                       limit of N seconds, soft and hard alike
//   ignore SIG          (first, before the run starts) SIG ignored, as
//                       nohup ignores SIGHUP
//   limit N             files may grow to N bytes at most (a write beyond
//                       fails with "File too large": the run passes over
//                       the SIGXFSZ it causes)
//   nobody              goes on as user nobody when run as the superuser
//                       (stops with " cannot run as user nobody" where the
//                       system does not allow it)
//   open U NAME MODE    opens unit U on NAME ("w" or "a")
//   text U TEXT         writes TEXT and a line end to unit U
//   lines U COUNT LEN   writes COUNT lines "k:xxx..." of LEN characters
//   block U N           writes N bytes (a line of 'g's and a line end) at once
//   close U             closes unit U
//   bare NAME TEXT      opens an output file outside the units and writes
//                       TEXT and a line end to it, leaving it open
//   group               opens a group of files completed together
//   drop NAME           has the group's commit remove an earlier file NAME
//                       after its renames (Group::remove_earlier)
//   hold FOLDER STEM    holds the set STEM of FOLDER for the rest of the run
//                       (outfile::hold_set)
//   commit              renames the members of the group
//   commit_signalled SIG FROM
//                       the same, with SIG (as for raise) sent at the last
//                       rename, once the others are made: FROM "main" raises it on the main thread (the
//                       committing one), "coded" has the main thread send it
//                       to itself with the code a fault of its kind carries
//                       (as raise_coded), "thread" raises it on a thread of
//                       its own, "process" has a child process send it; for
//                       the last two the commit goes on once the handler has
//                       started (a line " handler started during the
//                       commit"). FROM "main_then" takes one more word,
//                       SIG2: SIG is raised on the main thread (inside the
//                       renames' Hold), then SIG2 sent (tgkill) to a thread
//                       of its own, and the commit goes on once that
//                       thread's handler has started. FROM "abort" aborts
//                       there instead (SIG is not sent: abort lets SIGABRT
//                       through inside the Hold). Each sync of a folder
//                       in the commit prints " folder synced" first
//   first_waits SIG QUEUE SIG2
//                       SIG waits, pending, while SIG2 is taken on the main
//                       thread: QUEUE "thread" sends SIG (tgkill) to a
//                       thread of its own that holds SIG off for good, as a
//                       thread inside a system call that no signal breaks
//                       (a sync to disk) cannot take it;
//                       "process" sends it to the process (kill) while
//                       every thread holds the stopping signals off. The
//                       main thread then lets SIG2 through and raises it
//   flush U             hands the buffered bytes of unit U to its file
//   cycle U NAME COUNT  COUNT times: opens unit U on NAME ("w"), writes the
//                       round's number and a line end, closes it
//   direct FROM BLOCK   files past FROM bytes go on in direct blocks of
//                       BLOCK bytes
//   raise SIG           raises SIG (HUP, INT, TERM, ... as the shell names it) on the
//                       main thread
//   raise_on_thread SIG a thread of its own raises SIG while the main
//                       thread waits for it
//   raise_coded SIG     the main thread sends SIG to itself with the code
//                       (si_code) and address a fault of its kind carries
//                       (SEGV_MAPERR, BUS_ADRERR, FPE_INTDIV, ILL_ILLOPC;
//                       SI_KERNEL for the others), as the kernel sends a
//                       fault, and goes on: a fault that comes from no fault
//   printing            a thread of its own opens a Printing guard and keeps
//                       it open, as a line being printed to a reader that
//                       reads no more: a stop waits a second for it
//   signal_the_stop SIG HOW TO
//                       a thread of its own waits for a stop to start (a
//                       signal's handler or stop_process) and sends SIG,
//                       HOW "sent" (as tgkill sends it) or "coded" (as
//                       raise_coded: to itself only), TO "stopper" to the
//                       main thread (the one that runs the steps, and so the
//                       stop) or "self" to itself; "self_late" to itself
//                       while it holds SIG off, taking it 50 ms later, as
//                       a thread that the system stops between a signal's
//                       queueing and its taking (a loaded machine), or one
//                       that holds it off a moment, leaves it waiting
//   stop_process        ends the process with signals::stop_process, the
//                       text " halted at once" and exit status 3
//   chatter             a thread of its own prints numbered lines on
//                       standard output without end
//   abort               aborts (SIGABRT, as a failed check or an uncaught
//                       exception ends a program)
//   fault               writes through a null pointer (SIGSEGV)
//   hold_forever MS     a thread of its own opens a Hold and never closes
//                       it; a stop waits MS milliseconds at most for it
//   until NAME          waits until a file NAME is there (a minute at most)
//   spin                spends processor time until the process ends
//   wait                waits for signals until the process ends
//   stop                stops the run with " halted"
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "frame/program.h"
#include "frame/signals.h"

namespace {
// The signal the last rename of a commit sends first (0: none), from where,
// and the renames to be made before it.
int send_at_rename = 0;
std::size_t renames_before = 0;
enum class From { main, coded, thread, process, main_then, abort } send_from = From::main;
// Set at that rename: the sending thread goes.
std::atomic<bool> send_now{false};
// For main_then: the signal sent to the thread below, and that thread.
int second_at_rename = 0;
std::atomic<pid_t> second_thread{0};

// Every stopping signal.
sigset_t stopping_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals::stop_signal_numbers()) sigaddset(&set, sig);
  return set;
}

// Whether thread tid of this process holds sig off now (its SigBlk, as
// /proc shows it).
bool holds_off(pid_t tid, int sig) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char line[256];
  unsigned long long mask = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "SigBlk:", 7) == 0) mask = std::strtoull(line + 7, nullptr, 16);
  std::fclose(f);
  return sig >= 1 && sig <= 64 && (mask >> (sig - 1) & 1) != 0;
}

void say(const char* text) {
  for (std::size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = ::write(STDOUT_FILENO, text, n);
    if (w <= 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

char own_line[64];
extern "C" void own_handler(int) { say(own_line); }

int sync_folder_saying(int fd) {
  say(" folder synced\n");
  return ::fsync(fd);
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Sends sig to thread `tid` of this process, as tgkill does or, coded, with
// the code and address that a fault of its kind carries (the kernel lets a
// thread give a signal it sends to itself any code; to another thread,
// only the codes of a sent signal).
void send_to_thread(pid_t tid, int sig, bool coded) {
  if (!coded) {
    if (::syscall(SYS_tgkill, ::getpid(), tid, sig) != 0) say(" the signal could not be sent\n");
    return;
  }
  siginfo_t info {};
  info.si_signo = sig;
  info.si_code = SI_KERNEL;
  if (sig == SIGSEGV) info.si_code = SEGV_MAPERR;
  if (sig == SIGBUS) info.si_code = BUS_ADRERR;
  if (sig == SIGFPE) info.si_code = FPE_INTDIV;
  if (sig == SIGILL) info.si_code = ILL_ILLOPC;
  info.si_addr = reinterpret_cast<void*>(16);
  if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, sig, &info) != 0) say(" the signal could not be sent\n");
}

// Runs f on a thread of its own to the end of the process.
template <class F>
void start_for_good(F f) {
  if (!threads::start_detached(f)) runtime::stop("cannot start a thread");
}

int rename_sending(const char* from, const char* to) {
  if (renames_before > 0) {
    --renames_before;
    return std::rename(from, to);
  }
  const int sig = send_at_rename;
  send_at_rename = 0;
  if (sig != 0 && send_from == From::main) std::raise(sig);
  if (sig != 0 && send_from == From::coded) send_to_thread(thread_id(), sig, true);
  if (sig != 0 && send_from == From::abort) std::abort();
  if (sig != 0 && send_from == From::main_then) {
    std::raise(sig);
    const pid_t other = second_thread.load();
    send_to_thread(other, second_at_rename, false);
    // Its handler has started once the thread holds the stopping signals off.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds_off(other, SIGHUP) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  if (sig != 0 && (send_from == From::thread || send_from == From::process)) {
    send_now = true;
    // The handler, on another thread, waits for this commit's Hold.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (signals::state().stopping.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    if (signals::state().stopping.load() != 0) say(" handler started during the commit\n");
  }
  return std::rename(from, to);
}
}  // namespace

// The stopping signal the shell names so ("TERM", "QUIT"); stops for any other.
int signal_named(const std::string& name) {
  for (int n : signals::stop_signal_numbers())
    if (std::string(signals::stop_signal_name(n)) == "SIG" + name) return n;
  runtime::stop("unknown signal", name);
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Handlers there before the run's start, as a profiler or a tool puts them.
  // A processor-time limit whose soft and hard limits are one (as bash's
  // `ulimit -t N` sets them), before the run starts.
  if (a.size() >= 2 && a[0] == "cpu") {
    const rlim_t n = static_cast<rlim_t>(std::strtoull(a[1].c_str(), nullptr, 10));
    const rlimit r{n, n};
    if (::setrlimit(RLIMIT_CPU, &r) != 0) say(" setrlimit failed\n");
    a.erase(a.begin(), a.begin() + 2);
  }
  while (a.size() >= 2 && (a[0] == "handle" || a[0] == "ignore")) {
    const int sig = signal_named(a[1]);
    std::snprintf(own_line, sizeof own_line, " own handler: %s\n", signals::stop_signal_name(sig));
    std::signal(sig, a[0] == "handle" ? own_handler : SIG_IGN);
    a.erase(a.begin(), a.begin() + 2);
  }
  // Never deleted: only the end of the run completes or removes them.
  static std::vector<outfile::OutFile*> bare;
  static std::vector<outfile::Group*> groups;
  return program::run([&] {
    auto arg = [&](std::size_t i) -> const std::string& {
      if (i >= a.size()) runtime::stop("missing argument");
      return a[i];
    };
    auto num = [&](std::size_t i) { return std::stoll(arg(i)); };
    for (std::size_t i = 0; i < a.size();) {
      const std::string& step = a[i];
      if (step == "limit") {
        rlimit r{static_cast<rlim_t>(num(i + 1)), static_cast<rlim_t>(num(i + 1))};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) runtime::stop("setrlimit failed");
        i += 2;
      } else if (step == "nobody") {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
          runtime::stop("cannot run as user nobody");
        i += 1;
      } else if (step == "open") {
        units::open_unit(static_cast<int>(num(i + 1)), arg(i + 2), arg(i + 3).c_str());
        i += 4;
      } else if (step == "text") {
        units::unit(static_cast<int>(num(i + 1))).write_line(arg(i + 2));
        i += 3;
      } else if (step == "lines") {
        units::Unit& u = units::unit(static_cast<int>(num(i + 1)));
        const long long count = num(i + 2), len = num(i + 3);
        for (long long k = 1; k <= count; ++k) {
          std::string l = std::to_string(k) + ":";
          l.resize(static_cast<std::size_t>(len), 'x');
          u.write_line(l);
        }
        i += 4;
      } else if (step == "block") {
        std::string b(static_cast<std::size_t>(num(i + 2)) - 1, 'g');
        b.push_back('\n');
        units::unit(static_cast<int>(num(i + 1))).write(b);
        i += 3;
      } else if (step == "close") {
        units::close_unit(static_cast<int>(num(i + 1)));
        i += 2;
      } else if (step == "bare") {
        bare.push_back(new outfile::OutFile(arg(i + 1)));
        bare.back()->write(arg(i + 2) + "\n");
        i += 3;
      } else if (step == "group") {
        groups.push_back(new outfile::Group());
        i += 1;
      } else if (step == "drop") {
        if (groups.empty()) runtime::stop("no group");
        groups.back()->remove_earlier(arg(i + 1));
        i += 2;
      } else if (step == "hold") {
        outfile::hold_set(arg(i + 1), arg(i + 2));
        i += 3;
      } else if (step == "commit" || step == "commit_signalled") {
        if (groups.empty()) runtime::stop("no group");
        if (step == "commit_signalled") {
          send_at_rename = signal_named(arg(i + 1));
          renames_before = std::max<std::size_t>(groups.back()->pending().size(), 1) - 1;
          const std::string& from = arg(i + 2);
          if (from == "main") send_from = From::main;
          else if (from == "coded") send_from = From::coded;
          else if (from == "thread") send_from = From::thread;
          else if (from == "process") send_from = From::process;
          else if (from == "main_then") send_from = From::main_then;
          else if (from == "abort") send_from = From::abort;
          else runtime::stop("unknown sender", from);
          if (send_from == From::main_then) {
            second_at_rename = signal_named(arg(i + 3));
            start_for_good([] {
              second_thread = thread_id();
              for (;;) ::pause();
            });
            while (second_thread.load() == 0) std::this_thread::yield();
            i += 1;
          }
          outfile::state().rename_file = rename_sending;
          outfile::state().sync_folder = sync_folder_saying;
          if (send_from == From::thread || send_from == From::process) {
            // Started before the commit, so that it does not hold the
            // signals off as the commit's thread does; it stays to the end
            // (a signal the child sends to the process comes to it).
            start_for_good([sig = send_at_rename, from = send_from] {
              while (!send_now) std::this_thread::yield();
              if (from == From::thread) {
                std::raise(sig);
              } else {
                const pid_t parent = ::getpid();
                const pid_t child = ::fork();
                if (child == 0) {
                  ::kill(parent, sig);
                  ::_exit(0);
                }
                if (child > 0) ::waitpid(child, nullptr, 0);
              }
              for (;;) ::pause();
            });
          }
          i += 2;
        }
        groups.back()->commit();
        i += 1;
      } else if (step == "cycle") {
        const int u = static_cast<int>(num(i + 1));
        for (long long k = 1, count = num(i + 3); k <= count; ++k) {
          units::open_unit(u, arg(i + 2), "w").write_line(std::to_string(k));
          units::close_unit(u);
        }
        i += 4;
      } else if (step == "flush") {
        units::unit(static_cast<int>(num(i + 1))).flush();
        i += 2;
      } else if (step == "direct") {
        outfile::state().direct_from = static_cast<unsigned long long>(num(i + 1));
        outfile::state().direct_block = static_cast<std::size_t>(num(i + 2));
        i += 3;
      } else if (step == "raise" || step == "raise_on_thread") {
        const std::string& name = arg(i + 1);
        const int sig = signal_named(name);
        if (step == "raise") {
          std::raise(sig);
        } else {
          threads::Thread th = threads::try_thread([sig] { std::raise(sig); });
          if (!th.joinable()) runtime::stop("cannot start a thread");
          th.join();
        }
        i += 2;
      } else if (step == "raise_coded") {
        send_to_thread(thread_id(), signal_named(arg(i + 1)), true);
        i += 2;
      } else if (step == "printing") {
        static std::atomic<bool> open{false};
        start_for_good([] {
          const signals::Printing printing;
          open = true;
          for (;;) ::pause();
        });
        while (!open) std::this_thread::yield();
        i += 1;
      } else if (step == "signal_the_stop") {
        const int sig = signal_named(arg(i + 1));
        const std::string& how = arg(i + 2);
        const std::string& to = arg(i + 3);
        static std::atomic<bool> waiting{false};
        if ((how != "sent" && how != "coded") || (to != "stopper" && to != "self" && to != "self_late") ||
            (how == "coded" && to == "stopper"))
          runtime::stop("unknown way to signal the stop", how, to);
        start_for_good([sig, coded = how == "coded", stopper = to == "stopper" ? thread_id() : 0,
                        late = to == "self_late"] {
          sigset_t only;
          sigemptyset(&only);
          sigaddset(&only, sig);
          if (late) ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
          waiting = true;
          while (signals::state().stopping.load() == 0) std::this_thread::yield();
          send_to_thread(stopper ? stopper : thread_id(), sig, coded);
          if (late) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
          }
          for (;;) ::pause();
        });
        while (!waiting) std::this_thread::yield();
        i += 4;
      } else if (step == "first_waits") {
        const int first = signal_named(arg(i + 1));
        const std::string& queue = arg(i + 2);
        const int second = signal_named(arg(i + 3));
        const sigset_t all = stopping_set();
        if (queue == "thread") {
          static std::atomic<pid_t> holder{0};
          start_for_good([first] {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, first);
            ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
            holder = thread_id();
            for (;;) ::pause();
          });
          while (holder.load() == 0) std::this_thread::yield();
          send_to_thread(holder.load(), first, false);
        } else if (queue == "process") {
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
          start_for_good([] {
            for (;;) ::pause();
          });
          if (::kill(::getpid(), first) != 0) say(" the signal could not be sent\n");
          sigset_t only;
          sigemptyset(&only);
          sigaddset(&only, second);
          ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        } else {
          runtime::stop("unknown queue", queue);
        }
        std::raise(second);
        i += 4;
      } else if (step == "stop_process") {
        signals::stop_process(" halted at once\n", 3);
      } else if (step == "chatter") {
        start_for_good([] {
          for (long k = 1;; ++k) runtime::out_line("chatter line " + std::to_string(k));
        });
        i += 1;
      } else if (step == "abort") {
        std::abort();
      } else if (step == "fault") {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        i += 1;
      } else if (step == "hold_forever") {
        // A thread of its own opens a Hold and never closes it, as a thread
        // held in a sync by a disk that no longer answers; a stop waits MS
        // milliseconds for it.
        signals::state().hold_wait_ms.store(static_cast<int>(num(i + 1)));
        static std::atomic<bool> holding{false};
        start_for_good([] {
          const signals::Hold hold;
          holding = true;
          for (;;) ::pause();
        });
        while (!holding.load()) std::this_thread::yield();
        i += 2;
      } else if (step == "until") {
        // Waits for the file to be there (a minute at most).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(arg(i + 1).c_str(), F_OK) != 0) {
          if (std::chrono::steady_clock::now() > give_up) runtime::stop("never came:", arg(i + 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        i += 2;
      } else if (step == "spin") {
        // Processor time without end.
        for (std::atomic<unsigned long> k{0};;) k.fetch_add(1, std::memory_order_relaxed);
      } else if (step == "wait") {
        for (;;) pause();
      } else if (step == "stop") {
        runtime::stop("halted");
      } else {
        runtime::stop("unknown step", step);
      }
    }
  });
}
