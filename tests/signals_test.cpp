// Stopping signals: the handlers a run installs, a signal during a stop
// and a fault signal that comes from no fault (in runs of the outfile
// tests' tool), and whole programs stopped by signals (at their first
// prompt, and Drensill in the middle of writing its filtered file).
#include "frame/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "frame/runtime.h"
#include "frame/program.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

bool exists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- handlers

void own_handler(int) {}
void own_info_handler(int, siginfo_t*, void*) {}

// The handler of a signal as sigaction gives it (sa_handler and
// sa_sigaction share their place).
void* action_of(int sig) {
  struct sigaction a {};
  sigaction(sig, nullptr, &a);
  return (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction) : reinterpret_cast<void*>(a.sa_handler);
}

// Only a signal at its default action takes the handler: one ignored (as
// under nohup) stays ignored, one with a handler of its own (a profiler's
// SIGPROF, with or without SA_SIGINFO) keeps it; each is as before once the
// handlers go.
TEST(SignalsHandlers, InstalledForTheirLifeOnSignalsAtTheirDefaultOnly) {
  struct Case {
    int sig;
    void* before;  // set before the handlers (null: SIG_DFL)
    bool taken;
  };
  const Case cases[] = {
      {SIGHUP, reinterpret_cast<void*>(SIG_IGN), false},
      {SIGINT, reinterpret_cast<void*>(own_handler), false},
      {SIGPROF, reinterpret_cast<void*>(own_info_handler), false},
      {SIGTERM, nullptr, true},
      {SIGUSR1, nullptr, true},
  };
  struct sigaction saved[std::size(cases)];
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    sigaction(c.sig, nullptr, &saved[k]);
    struct sigaction a {};
    sigemptyset(&a.sa_mask);
    if (c.before == reinterpret_cast<void*>(own_info_handler)) {
      a.sa_sigaction = own_info_handler;
      a.sa_flags = SA_SIGINFO;
    } else {
      a.sa_handler = c.before ? reinterpret_cast<void (*)(int)>(c.before) : SIG_DFL;
    }
    sigaction(c.sig, &a, nullptr);
  }
  {
    const signals::Handlers handlers;
    const void* installed = action_of(SIGTERM);
    EXPECT_NE(installed, nullptr);
    for (const Case& c : cases)
      EXPECT_EQ(action_of(c.sig), c.taken ? installed : c.before) << strsignal(c.sig);
  }
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(action_of(cases[k].sig), cases[k].before) << strsignal(cases[k].sig);
    sigaction(cases[k].sig, &saved[k], nullptr);
  }
}

// A run leaves its handlers in place to the end of the process, so that a
// signal in its last moments is still taken by them; and every signal that
// ends a process by default is on the list, with the name the shell's
// trap gives it.
TEST(SignalsHandlers, ARunLeavesThemInPlaceForEverySignalThatEnds) {
  struct sigaction saved {};
  sigaction(SIGUSR2, nullptr, &saved);
  std::signal(SIGUSR2, SIG_DFL);
  EXPECT_EQ(program::run([] {}), 0);
  struct sigaction now {};
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
  const std::vector<int> list = signals::stop_signal_numbers();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                  SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
                  SIGRTMIN, SIGRTMAX})
    EXPECT_NE(std::find(list.begin(), list.end(), sig), list.end()) << sig << " " << strsignal(sig);
  // Stopping a process is not ending it, nor are the signals ignored by
  // default.
  for (int sig : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH, SIGKILL})
    EXPECT_EQ(std::find(list.begin(), list.end(), sig), list.end()) << sig << " " << strsignal(sig);
  EXPECT_STREQ(signals::stop_signal_name(SIGQUIT), "SIGQUIT");
  EXPECT_STREQ(signals::stop_signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
  sigaction(SIGUSR2, &saved, nullptr);
}

// ---------------------------------------------------------------- a stop under way

struct StopSignal {
  const char* name;
  int number;
};

std::string stopped_line(const StopSignal& s, int removed) {
  return testsupport::stopped_line(s.name, s.number, removed);
}

// A run of the outfile tests' tool in a folder of its own that holds
// "r.txt" with "earlier" when it starts, and what it ended with.
struct ToolRun {
  explicit ToolRun(std::string s) : steps(std::move(s)) {}
  std::string steps;
  int status = -1;  // as a shell shows it
  int signal = 0;   // the signal that ended it (0: it exited)
  std::string out;  // its standard output
  std::map<std::string, std::string> files;  // the folder's files afterwards, but the output
};

// Runs that hang are killed this long after they started (the runs end in
// a second).
constexpr double hang_bound = 60;

// The runs, started side by side, each in a folder of its own.
void run_side_by_side(std::vector<ToolRun>& runs) {
  TempDir dir;
  std::vector<testsupport::Background> started;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const fs::path folder = fs::path(dir.path()) / std::to_string(k);
    fs::create_directory(folder);
    fs::current_path(folder);
    write_file("r.txt", "earlier\n");
    std::vector<std::string> argv{SDIST_BINARY_DIR "/outfile_tool"};
    std::istringstream in(runs[k].steps);
    for (std::string w; in >> w;) argv.push_back(w);
    started.push_back(testsupport::start_background(argv, "out.txt"));
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_bound);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    ToolRun& r = runs[k];
    const std::chrono::duration<double> left = give_up - std::chrono::steady_clock::now();
    r.status = testsupport::wait_background(started[k], std::max(left.count(), 0.01));
    r.signal = started[k].signal;
    const fs::path folder = fs::path(dir.path()) / std::to_string(k);
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != "out.txt") r.files[e.path().filename()] = read_file(e.path());
    r.out = read_file(folder / "out.txt");
  }
  fs::current_path(dir.path());
}

// The faults a sanitizer takes itself (their handler is then not ours).
bool taken_by_sanitizer(int sig) {
#ifdef __SANITIZE_ADDRESS__
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
#else
  (void)sig;
  return false;
#endif
}

const std::map<std::string, std::string> earlier_file = {{"r.txt", "earlier\n"}};
// What every run below starts with: r.txt rewritten, its temporary on the
// list.
const std::string writing = "open 30 r.txt w text 30 new flush 30 ";

// A stop, by a signal or by stop_process, waits a second for a line that
// another thread is printing (a reader that reads no more); meanwhile a
// second signal comes to the stopping thread or to another one: sent,
// or a fault signal with a fault's code. The stop goes on as it began: its
// temporary removed, its line and its status, by the first signal, in a
// second and never held for good. A second signal that waits a moment on
// its thread before that thread takes it ("self_late": as on a loaded
// machine, where the system may stop a thread between a signal's queueing
// and its taking) came after the stop was claimed and is not its first
// either. The first may be a fault with a fault's code, which the stop
// queues again to its thread: the second signals sent to that thread
// meanwhile do not come before it.
TEST(SignalsStops, ASignalDuringAStopChangesNothing) {
  struct First {
    std::string step;
    int status, signal;
    std::string out;
  };
  std::vector<First> firsts = {
      {"raise TERM", 128 + SIGTERM, SIGTERM, testsupport::stopped_line("SIGTERM", SIGTERM, 1) + "\n"},
      {"stop_process", 3, 0, " halted at once\n"},
  };
  if (!taken_by_sanitizer(SIGSEGV))
    firsts.push_back({"raise_coded SEGV", 128 + SIGSEGV, SIGSEGV, testsupport::stopped_line("SIGSEGV", SIGSEGV, 1) + "\n"});
  // A fault's code comes only from the thread itself (the kernel refuses
  // one that another thread sends).
  std::vector<std::string> seconds = {"INT sent stopper",  "TERM sent stopper", "SEGV sent stopper",
                                      "BUS sent stopper",  "ABRT sent stopper", "FPE sent stopper",
                                      "ILL sent stopper",  "INT sent self",     "ABRT sent self",
                                      "INT sent self_late", "HUP sent self_late"};
  if (!taken_by_sanitizer(SIGSEGV)) {
    seconds.push_back("SEGV coded self");
    seconds.push_back("SEGV coded self_late");
  }
  if (!taken_by_sanitizer(SIGBUS)) seconds.push_back("BUS coded self_late");
  std::vector<ToolRun> runs;
  for (const First& f : firsts)
    for (const std::string& second : seconds)
      runs.emplace_back(writing + "printing signal_the_stop " + second + " " + f.step);
  run_side_by_side(runs);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const First& f = firsts[k / seconds.size()];
    const ToolRun& r = runs[k];
    EXPECT_EQ(r.status, f.status) << r.steps;
    EXPECT_EQ(r.signal, f.signal) << r.steps;
    EXPECT_EQ(r.out, f.out) << r.steps;
    EXPECT_EQ(r.files, earlier_file) << r.steps;
  }
}

// A fault signal sent to the program (raise: by tgkill, with SI_TKILL), or
// one that carries a fault's code and address but comes from no fault,
// stops the run as any signal does and ends the process by it, also where
// the program would go on (here it would wait for ever).
TEST(SignalsStops, AFaultSignalFromNoFaultEndsTheProcessByIt) {
  const StopSignal faults[] = {
      {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGFPE", SIGFPE}, {"SIGILL", SIGILL}, {"SIGABRT", SIGABRT}};
  std::vector<ToolRun> runs;
  std::vector<StopSignal> sent;
  for (const StopSignal& f : faults) {
    if (taken_by_sanitizer(f.number)) continue;
    for (const char* how : {"raise ", "raise_coded "}) {
      runs.emplace_back(writing + how + (f.name + 3) + " wait");
      sent.push_back(f);
    }
  }
  run_side_by_side(runs);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const ToolRun& r = runs[k];
    EXPECT_EQ(r.status, 128 + sent[k].number) << r.steps;
    EXPECT_EQ(r.signal, sent[k].number) << r.steps;
    EXPECT_EQ(r.out, stopped_line(sent[k], 1) + "\n") << r.steps;
    EXPECT_EQ(r.files, earlier_file) << r.steps;
  }
}

// The first stopping signal decides how the run ends, also where a second
// one comes before the first could be taken: the first waits, pending,
// for a thread that holds it off (as a thread inside a system call that no
// signal breaks, a sync to disk, cannot take it) or in the process's queue
// while every thread holds it off, and the second is taken on another
// thread; or the first comes to the main thread inside the renames' Hold
// and the second to another thread before the Hold ends. Both orders of
// two signals, so that neither the lower nor the higher number wins as
// such. A signal that waits but is ignored or has a handler of its own is
// passed over.
TEST(SignalsStops, TheFirstSignalDecidesTheEnd) {
  struct Case {
    std::string steps;
    StopSignal first;
    std::string out;  // before the stop's line
    int removed;
    std::map<std::string, std::string> files;
  };
  const std::map<std::string, std::string> renamed = {{"r.txt", "new\n"}};
  const std::string commit = "group open 30 r.txt w text 30 new close 30 commit_signalled ";
  const std::vector<Case> cases = {
      {writing + "first_waits TERM thread INT", {"SIGTERM", SIGTERM}, "", 1, earlier_file},
      {writing + "first_waits INT thread TERM", {"SIGINT", SIGINT}, "", 1, earlier_file},
      {writing + "first_waits HUP thread USR1", {"SIGHUP", SIGHUP}, "", 1, earlier_file},
      {writing + "first_waits TERM process INT", {"SIGTERM", SIGTERM}, "", 1, earlier_file},
      {writing + "first_waits INT process TERM", {"SIGINT", SIGINT}, "", 1, earlier_file},
      {writing + "first_waits USR2 process HUP", {"SIGUSR2", SIGUSR2}, "", 1, earlier_file},
      // One that waits but stops no run (ignored, as SIGHUP under nohup,
      // or with a handler of its own, as a profiler's SIGPROF) is never
      // the first.
      {"ignore HUP " + writing + "first_waits HUP thread TERM", {"SIGTERM", SIGTERM}, "", 1, earlier_file},
      {"ignore HUP " + writing + "first_waits HUP process TERM", {"SIGTERM", SIGTERM}, "", 1, earlier_file},
      {"handle PROF " + writing + "first_waits PROF thread TERM", {"SIGTERM", SIGTERM}, "", 1, earlier_file},
      {"handle PROF " + writing + "first_waits PROF process TERM", {"SIGTERM", SIGTERM}, "", 1, earlier_file},
      {commit + "TERM main_then INT", {"SIGTERM", SIGTERM}, " folder synced\n", 0, renamed},
      {commit + "INT main_then TERM", {"SIGINT", SIGINT}, " folder synced\n", 0, renamed},
      {commit + "HUP main_then TERM", {"SIGHUP", SIGHUP}, " folder synced\n", 0, renamed},
  };
  std::vector<ToolRun> runs;
  for (const Case& c : cases) runs.emplace_back(c.steps);
  run_side_by_side(runs);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Case& c = cases[k];
    const ToolRun& r = runs[k];
    EXPECT_EQ(r.status, 128 + c.first.number) << r.steps;
    EXPECT_EQ(r.signal, c.first.number) << r.steps;
    EXPECT_EQ(r.out, c.out + stopped_line(c.first, c.removed) + "\n") << r.steps;
    EXPECT_EQ(r.files, c.files) << r.steps;
  }
}

// A thread held inside a Hold for good (a sync that a dead disk never
// ends) holds no stop for good: past its wait the stop removes the
// temporaries as they are, prints its line and ends the run by its signal.
TEST(SignalsStops, AHoldThatNeverClosesHoldsNoStopForGood) {
  std::vector<ToolRun> runs = {ToolRun(writing + "hold_forever 300 raise TERM")};
  run_side_by_side(runs);
  const ToolRun& r = runs[0];
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, stopped_line({"SIGTERM", SIGTERM}, 1) + "\n");
  EXPECT_EQ(r.files, earlier_file);
}

// A run under a processor-time limit whose soft and hard limits are one
// (bash's `ulimit -t N`) is stopped by SIGXCPU, cleanly (its temporary
// removed, its line, its status), before the kernel's SIGKILL at the hard
// limit, which no handler sees: the run lowers its soft limit at its start,
// or, under a limit of 1 s, which has no whole second below it, has a timer
// of its processor time send SIGXCPU. A handler of SIGPROF of the
// program's own (a sampling profiler's) sees nothing of it.
TEST(SignalsStops, AProcessorTimeLimitStopsCleanlyBeforeTheKill) {
  const char* const steps[] = {"cpu 1 ", "cpu 2 ", "cpu 3 ", "cpu 1 handle PROF "};
  std::vector<ToolRun> runs;
  for (const char* s : steps) runs.emplace_back(s + writing + "spin");
  run_side_by_side(runs);
  for (const ToolRun& r : runs) {
    EXPECT_EQ(r.status, 128 + SIGXCPU) << r.steps;
    EXPECT_EQ(r.signal, SIGXCPU) << r.steps;
    EXPECT_EQ(r.out, stopped_line({"SIGXCPU", SIGXCPU}, 1) + "\n") << r.steps;
    EXPECT_EQ(r.files, earlier_file) << r.steps;
  }
}

// The processor seconds process pid has used (user and system, all its
// threads), from /proc; -1 when they cannot be read.
double cpu_seconds_of(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return -1;
  }
  // The fields after the command's name in parentheses: state is the 3rd,
  // utime the 14th and stime the 15th.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A run under no processor-time limit is left as it is: past the second
// and a half of processor time that would have stopped it under a limit it
// runs on, its limits still none and no timer of its own made, and it ends
// by the signal sent to it, cleanly.
TEST(SignalsStops, ARunUnderNoProcessorTimeLimitIsLeftAsItIs) {
  TempDir dir;
  write_file("r.txt", "earlier\n");
  std::vector<std::string> argv{SDIST_BINARY_DIR "/outfile_tool"};
  std::istringstream in(writing + "spin");
  for (std::string w; in >> w;) argv.push_back(w);
  testsupport::Background run = testsupport::start_background(argv, "out.txt");
  EXPECT_TRUE(testsupport::wait_until([&] { return cpu_seconds_of(run.pid) > 1.5; }, 60));
  const std::string proc = "/proc/" + std::to_string(run.pid);
  std::string cpu_line;
  for (const std::string& l : testsupport::lines_of(read_file(proc + "/limits")))
    if (l.rfind("Max cpu time", 0) == 0) cpu_line = l;
  std::istringstream words(cpu_line.substr(std::strlen("Max cpu time")));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, "unlimited");
  EXPECT_EQ(hard, "unlimited");
  if (exists(proc + "/timers")) EXPECT_EQ(read_file(proc + "/timers"), "");
  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(testsupport::wait_background(run, hang_bound), 128 + SIGTERM);
  EXPECT_EQ(read_file("out.txt"), stopped_line({"SIGTERM", SIGTERM}, 1) + "\n");
  EXPECT_EQ(read_file("r.txt"), "earlier\n");
  EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{});
}

// An abort inside the renames' Hold (abort lets SIGABRT through there, and
// ends the process if the handler returns) stops the run at once: the
// temporaries of the files not yet renamed removed, the one renamed with
// its new content, the end by SIGABRT.
TEST(SignalsStops, AnAbortInsideTheRenamesStopsThere) {
  std::vector<ToolRun> runs = {
      ToolRun("group open 30 r.txt w text 30 new close 30 open 31 s.txt w text 31 new close 31 "
              "commit_signalled TERM abort")};
  run_side_by_side(runs);
  const ToolRun& r = runs[0];
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, stopped_line({"SIGABRT", SIGABRT}, 1) + "\n");
  EXPECT_EQ(r.files, (std::map<std::string, std::string>{{"r.txt", "new\n"}}));
}

// ---------------------------------------------------------------- programs

// What a file holds; empty when it is not there (yet).
std::string text_of(const std::string& name) {
  return exists(name) ? read_file(name) : std::string();
}

// The last line of a text.
std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = testsupport::lines_of(text);
  return lines.empty() ? "" : lines.back();
}

struct ProgramCase {
  const char* program;             // under the build folder
  std::vector<std::string> args;
  const char* waits_at;            // what it has written when it waits for input (a prompt,
                                   // which goes out at once)
  StopSignal sig;
};

// Each program, waiting for input, is stopped by a signal: the handlers
// of every program's start are in place from its first prompt on.
TEST(SignalsPrograms, EveryProgramEndsWithTheSignalsStatusAndLine) {
  const std::vector<ProgramCase> cases = {
      {"Sardovel/Sardovel", {}, " name of parameter file?", {"SIGTERM", SIGTERM}},
      {"Quenrik/Quenrik", {}, " name of parameter file?", {"SIGINT", SIGINT}},
      {"Morlaine/Morlaine", {}, " name of parameter file?", {"SIGHUP", SIGHUP}},
      {"Morlaineb/Morlaineb", {}, " name of parameter file?", {"SIGTERM", SIGTERM}},
      {"Drensill/Drensill", {}, "genofile?", {"SIGINT", SIGINT}},
      {"Sardovel/Sardovel", {}, " name of parameter file?", {"SIGQUIT", SIGQUIT}},
      {"Morlaine/Morlaine", {}, " name of parameter file?", {"SIGXCPU", SIGXCPU}},
      {"Quenrik/Quenrik", {}, " name of parameter file?", {"SIGUSR1", SIGUSR1}},
      {"Morlaineb/Morlaineb", {}, " name of parameter file?", {"SIGALRM", SIGALRM}},
      {"Drensill/Drensill", {}, "genofile?", {"SIGXFSZ", SIGXFSZ}},
      // Calistrom asks nothing: it waits for the writer of its sire list, a
      // pipe here, after it has read the pedigree.
      {"Calistrom/Calistrom",
       {"--pedfile", "hand.txt", "--sfile", "sires.fifo", "--dfile", "dams.txt"},
       "", {"SIGHUP", SIGHUP}},
  };
  for (const ProgramCase& c : cases) {
    const std::string what = std::string(c.program) + ", " + c.sig.name;
    TempDir dir;
    std::vector<std::string> argv{std::string(SDIST_BINARY_DIR "/") + c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int fifo_writer = -1;
    if (!c.args.empty()) {
      for (const char* f : {"hand.txt", "dams.txt"})
        fs::copy_file(fs::path(SDIST_SOURCE_DIR) / "tests/data/calistrom" / f, f);
      ASSERT_EQ(::mkfifo("sires.fifo", 0600), 0);
    }
    testsupport::Background run = testsupport::start_background(argv, "out.txt");
    bool waiting = testsupport::wait_until([&] { return text_of("out.txt").find(c.waits_at) != std::string::npos; });
    if (!c.args.empty())  // the pipe is open at the other end once the reader is there
      waiting = waiting && testsupport::wait_until([&] {
                  return (fifo_writer = ::open("sires.fifo", O_WRONLY | O_NONBLOCK)) >= 0;
                });
    EXPECT_TRUE(waiting) << what << ": " << read_file("out.txt");
    ASSERT_EQ(::kill(run.pid, c.sig.number), 0);
    EXPECT_EQ(testsupport::wait_background(run), 128 + c.sig.number) << what;
    EXPECT_EQ(run.signal, c.sig.number) << what;
    EXPECT_EQ(last_line(read_file("out.txt")), stopped_line(c.sig, 0)) << what;
    if (fifo_writer >= 0) ::close(fifo_writer);
  }
}

// A long chain of each sampler run as `ulimit -t N` starts it (soft and
// hard limit N seconds) is stopped by SIGXCPU before the kernel's kill at
// the hard limit: status 152, its line, the temporaries of the samples and
// of the log-likelihoods removed and no result left, also under a limit of
// 1 s (killed there before, status 137, both temporaries left).
TEST(SignalsPrograms, AProcessorTimeLimitStopsALongChainCleanly) {
  struct Case {
    const char* program;
    int seconds;
  };
  const Case cases[] = {{"Morlaine/Morlaine", 1}, {"Morlaineb/Morlaineb", 1}, {"Morlaine/Morlaine", 2}};
  const std::string example = SDIST_SOURCE_DIR "/examples/Morlaine/";
  for (const Case& c : cases) {
    const std::string what = std::string(c.program) + ", ulimit -t " + std::to_string(c.seconds);
    TempDir dir;
    for (const char* f : {"data.txt", "morlaine.par"}) fs::copy_file(example + f, f);
    const std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -t " + std::to_string(c.seconds) + " && exec \"$0\"",
                                        std::string(SDIST_BINARY_DIR "/") + c.program};
    testsupport::Background run = testsupport::start_background(argv, "out.txt");
    // A chain of 100,000,000 rounds, far more than the limit allows.
    const std::string answers = "morlaine.par\n100000000 100\n10\n";
    ASSERT_EQ(::write(run.input, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    EXPECT_EQ(testsupport::wait_background(run, hang_bound), 128 + SIGXCPU) << what;
    EXPECT_EQ(run.signal, SIGXCPU) << what;
    const std::string out = read_file("out.txt");
    EXPECT_EQ(last_line(out), stopped_line({"SIGXCPU", SIGXCPU}, 2)) << what << "\n" << out;
    EXPECT_EQ(testsupport::temporaries_here(), std::vector<std::string>{}) << what;
    for (const char* f : {"gibbs_samples", "fort.99", "last_solutions", "final_solutions", "binary_final_solutions"})
      EXPECT_FALSE(exists(f)) << f << ": " << what;
  }
}

// A pipe that holds as many bytes as it takes: its reading end, which the
// test never reads until the writer is gone, and what went in.
struct FullPipe {
  int read_end = -1, write_end = -1;
  std::string filler;
  FullPipe() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_end = fds[0];
    write_end = fds[1];
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    for (;;) {
      const ssize_t w = ::write(write_end, chunk.data(), chunk.size());
      if (w <= 0) break;
      filler.append(chunk, 0, static_cast<std::size_t>(w));
    }
    // The program writes to it as to any pipe, waiting for room.
    ::fcntl(write_end, F_SETFL, flags);
  }
  ~FullPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything in the pipe now (its writers gone).
  std::string drain() const {
    ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
    std::string s;
    char buf[4096];
    for (ssize_t r; (r = ::read(read_end, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(r));
    return s;
  }
};

// The signals whose bits a /proc status line ("SigCgt:", "SigBlk:") shows
// set for process (or thread) `proc` ("1234" or "1234/task/1235").
unsigned long long status_mask(const std::string& proc, const std::string& key) {
  std::string text;
  try {
    text = read_file("/proc/" + proc + "/status");
  } catch (...) {
    return 0;
  }
  const std::size_t at = text.find("\n" + key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 16);
}

// Whether a thread of process pid is inside a write call (the first word
// of /proc's "syscall" of some thread is the number of write); -1 when no
// thread's can be read. (The program's own threads: the caller checks that
// it runs the program, and not the test's fork before it.)
int writing_now(pid_t pid) {
  int readable = -1;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string call;
    try {
      call = read_file(e.path() / "syscall");
    } catch (...) {
      continue;
    }
    readable = 0;
    if (call != "running\n" && std::strtol(call.c_str(), nullptr, 10) == SYS_write) return 1;
  }
  return readable;
}

// A program whose standard output is a full pipe that nobody reads (a
// pager left open, a `tee` that was stopped) is held in its first print;
// the signal still ends it by the signal within 2 seconds (its stop waits
// a second for standard output at most, then drops its line), with its
// temporaries removed (the tool's "r.txt" being written) and its earlier
// files as they were; stop_process the same, with its status. Nothing of
// the stop's text half goes in.
TEST(SignalsPrograms, AFullPipeThatNobodyReadsHoldsNoStop) {
  struct Case {
    std::vector<std::string> argv;  // under the build folder
    int sig;                        // 0: it stops by stop_process, status 3
  };
  const std::vector<std::string> tool_writing = {"outfile_tool", "open", "30", "r.txt", "w", "text",
                                                 "30", "new", "flush", "30", "chatter"};
  auto with = [&](std::vector<std::string> v, std::initializer_list<const char*> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const std::vector<Case> cases = {
      {{"Morlaine/Morlaine"}, SIGTERM},
      {{"Sardovel/Sardovel"}, SIGTERM},
      {{"Morlaineb/Morlaineb"}, SIGTERM},
      {{"Morlaine/Morlaine"}, SIGINT},
      {{"Sardovel/Sardovel"}, SIGHUP},
      {with(tool_writing, {"wait"}), SIGTERM},
      {with(tool_writing, {"wait"}), SIGINT},
      {with(tool_writing, {"wait"}), SIGHUP},
      {with(tool_writing, {"stop_process"}), 0},
  };
  // Side by side, each in a folder of its own.
  TempDir dir;
  struct Run {
    std::string what;
    fs::path folder;
    std::unique_ptr<FullPipe> out;
    int input = -1;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point sent;
    double took = -1;  // seconds from the signal to its end (-1: it did not end)
    int status = 0;
  };
  std::vector<Run> runs(cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    Run& run = runs[k];
    run.what = c.argv[0] + " " + (c.sig ? strsignal(c.sig) : "stop_process");
    run.folder = fs::path(dir.path()) / std::to_string(k);
    fs::create_directory(run.folder);
    fs::current_path(run.folder);
    write_file("r.txt", "earlier\n");
    run.out = std::make_unique<FullPipe>();
    ASSERT_GE(run.out->write_end, 0);
    ASSERT_FALSE(run.out->filler.empty());
    std::vector<std::string> argv = c.argv;
    argv[0] = SDIST_BINARY_DIR "/" + argv[0];
    const testsupport::Background b = testsupport::start_background(argv, "err.txt", {}, run.out->write_end);
    ASSERT_GE(b.pid, 0);
    ::close(run.out->write_end);
    run.out->write_end = -1;
    run.input = b.input;
    run.pid = b.pid;
    if (!c.sig) run.sent = std::chrono::steady_clock::now();
  }
  fs::current_path(dir.path());
  // Its handlers in place and a thread of it waiting in a write (where
  // /proc shows that), the signal; stop_process needs neither.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const int sig = cases[k].sig;
    if (!sig) continue;
    Run& run = runs[k];
    const std::string program = fs::weakly_canonical(SDIST_BINARY_DIR "/" + cases[k].argv[0]);
    const bool held = testsupport::wait_until([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(run.pid) + "/exe", ec) == program &&
             (status_mask(std::to_string(run.pid), "SigCgt:") >> (sig - 1) & 1) && writing_now(run.pid) != 0;
    });
    EXPECT_TRUE(held) << run.what;
    ASSERT_EQ(::kill(run.pid, sig), 0);
    run.sent = std::chrono::steady_clock::now();
  }
  // Every run waited for at once, for 30 s at most.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::size_t left = runs.size(); left > 0 && std::chrono::steady_clock::now() < give_up;) {
    for (Run& run : runs) {
      if (run.took >= 0 || ::waitpid(run.pid, &run.status, WNOHANG) != run.pid) continue;
      run.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.sent).count();
      --left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    Run& run = runs[k];
    if (run.took < 0) {
      ADD_FAILURE() << run.what << ": still running 30 s after the signal, killed";
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &run.status, 0);
    }
    ::close(run.input);
    EXPECT_LT(run.took, 2.0) << run.what;
    if (c.sig)
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.sig) << run.what << ": status " << run.status;
    else
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.what << ": status " << run.status;
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(run.folder))
      if (e.path().filename() != "err.txt") files[e.path().filename()] = read_file(e.path());
    EXPECT_EQ(files, earlier_file) << run.what;
    EXPECT_TRUE(run.out->drain() == run.out->filler) << run.what;
    EXPECT_EQ(read_file(run.folder / "err.txt"), "") << run.what;
  }
}

// Names in the current folder that hold ".tmp<pid>.".
std::vector<std::string> temporaries_of(pid_t pid) {
  const std::string mark = ".tmp" + std::to_string(pid) + ".";
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().find(mark) != std::string::npos) v.push_back(e.path().filename());
  return v;
}

bool has_temporary(pid_t pid, const std::string& prefix) {
  const std::string mark = prefix + ".tmp" + std::to_string(pid) + ".";
  DIR* d = ::opendir(".");
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name).rfind(mark, 0) == 0) found = true;
  ::closedir(d);
  return found;
}

// The state letter of a process ('T' when stopped).
char process_state(pid_t pid) {
  std::string s;
  try {
    s = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return '?';
  }
  const std::size_t close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

// A genotype file of nanim animals and nsnp SNPs, codes 0, 1 and 2.
std::string genotype_file(int nanim, int nsnp) {
  std::mt19937 gen(7);
  std::string s;
  s.reserve(static_cast<std::size_t>(nanim) * static_cast<std::size_t>(nsnp + 12));
  for (int a = 1; a <= nanim; ++a) {
    char id[16];
    std::snprintf(id, sizeof id, "%10d ", a);
    s += id;
    for (int j = 0; j < nsnp; ++j) s.push_back(static_cast<char>('0' + gen() % 3));
    s.push_back('\n');
  }
  return s;
}

// Drensill is stopped while its filtered file is written: it is held
// (SIGSTOP) as soon as the temporary of that file shows, and once held,
// with its temporaries in place, sent the signal and let go. A run that
// completed before it was held is tried again with a larger file.
TEST(SignalsPrograms, DrensillStoppedWhileWritingKeepsTheEarlierFiles) {
  // SIGINT and SIGTERM stop every program at its prompt above; the tool of
  // the outfile tests takes every stopping signal while it writes.
  const StopSignal sigs[] = {{"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE}};
  const std::vector<std::string> results = {"geno.txt_freq", "geno.txt_MAF05", "geno.txt_MAF05_freq"};
  for (const StopSignal& sig : sigs) {
    bool shown = false;
    for (int nsnp = 40000; nsnp <= 320000 && !shown; nsnp *= 2) {
      const std::string what = std::string(sig.name) + ", " + std::to_string(nsnp) + " SNPs";
      TempDir dir;
      const std::string geno = genotype_file(400, nsnp);
      write_file("geno.txt", geno);
      for (const std::string& r : results) write_file(r, "earlier " + r + "\n");
      testsupport::Background run =
          testsupport::start_background({SDIST_BINARY_DIR "/Drensill/Drensill"}, "out.txt");
      ASSERT_EQ(::write(run.input, "geno.txt\n0.05\n", 14), 14);
      const auto earlier_size = static_cast<off_t>(std::string("earlier geno.txt_MAF05\n").size());
      struct stat st {};
      const bool seen = testsupport::wait_until([&] {
        return has_temporary(run.pid, "geno.txt_MAF05") ||
               (::stat("geno.txt_MAF05", &st) == 0 && st.st_size != earlier_size);  // the run went through
      });
      ASSERT_TRUE(seen) << what << ": " << read_file("out.txt");
      ASSERT_EQ(::kill(run.pid, SIGSTOP), 0);
      ASSERT_TRUE(testsupport::wait_until([&] { return process_state(run.pid) == 'T'; })) << what;
      if (!has_temporary(run.pid, "geno.txt_MAF05")) {  // too late: done, or about to be
        ::kill(run.pid, SIGCONT);
        EXPECT_EQ(testsupport::wait_background(run), 0) << what;
        continue;
      }
      const int held = static_cast<int>(temporaries_of(run.pid).size());
      ASSERT_EQ(::kill(run.pid, sig.number), 0);
      ASSERT_EQ(::kill(run.pid, SIGCONT), 0);
      EXPECT_EQ(testsupport::wait_background(run), 128 + sig.number) << what;
      EXPECT_EQ(run.signal, sig.number) << what;
      EXPECT_EQ(last_line(read_file("out.txt")), stopped_line(sig, held)) << what;
      EXPECT_TRUE(temporaries_of(run.pid).empty()) << what;
      for (const std::string& r : results) EXPECT_EQ(read_file(r), "earlier " + r + "\n") << what;
      EXPECT_TRUE(read_file("geno.txt") == geno) << what;
      shown = true;
    }
    EXPECT_TRUE(shown) << sig.name << ": every run completed before it could be held";
  }
}

}  // namespace
