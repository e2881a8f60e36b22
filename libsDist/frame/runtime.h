// Run-time frame shared by every program: the one way to stop with a
// message, floating-point start-up, clocks, numbered text units and the
// free-format line writer.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "frame/limits.h"

namespace outfile { class OutFile; }

namespace runtime {

// ---------------------------------------------------------------- stopping

// Thrown by stop(); carries the exact text the system writes before it ends.
// Each main catches it once (run_program), writes the text to standard
// output and exits with a non-zero status.
struct Stop : std::exception {
  std::string text;  // one or more lines, each ended by '\n'
  explicit Stop(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// Stops with the given text written as it stands (a '\n' is added when the
// text does not end in one). An empty text stops without output.
[[noreturn]] void stop_text(std::string text);

// Sets flush-to-zero and denormals-are-zero: results too small to be normal
// numbers become zero, and such operands are read as zero.
void set_fp_mode();

// Runs a program body: sets the floating-point mode, runs the body, and
// turns a Stop (or running out of memory) into its message on standard
// output and exit status 1. Returns the exit status for main. Output files
// still open when the body ends are completed (close_all_units); after a
// stop they are discarded, leaving earlier files under their names as they
// were. Running out of memory prints " out of memory" and the line of the
// limit that refused the request, with the figures of that moment (the one
// rule and wording of frame/limits: of the address-space and data limits,
// the one the request did not fit in, no_room; a control group's limit,
// where its check refused, need_room and new_block). It installs the
// handlers of the signals that end a process
// (signals::install), which stay to the process's end: such a signal
// removes the temporary files of the output files, prints one line on
// standard output and ends the process by that signal. Standard output is
// line-buffered from the start, and what goes to it is printed under a
// signals::Printing guard, so that the handler's line is the last. It
// removes the temporaries that runs killed beyond any handler (SIGKILL)
// left in the working folder (outfile::remove_stale_temporaries). Under a
// memory limit it bounds the malloc arenas first (bound_arenas), and under
// a control group's it watches the run's growth from then on (new_block).
// The threads the C library starts for other libraries get no larger a
// stack than the program's own (thread_stack_bytes).
int run_program(const std::function<void()>& body);

// ---------------------------------------------------------------- module state

// Every module that keeps state holds it in one `struct State` (members with
// their start values, and reset() to go back to them) reached through the
// module's state(), which returns this one instance for the process.
//
// The instance is never destroyed: states hold blocks of other modules
// (matrices from bigblock, files of outfile), and destructors run at exit
// in the reverse order of first use would hand them back to modules whose
// own state is already gone. The system takes everything back at exit.
template <class S>
S& instance() {
  static S* s = new S;
  return *s;
}

// ---------------------------------------------------------------- clocks

float second();            // CPU seconds used by the process so far
double wall_seconds();     // wall-clock seconds since an arbitrary origin
// "MM-DD-YYYY  HHh MMm SSs mmm" of the current local date and time.
std::string date_time_text();

// ---------------------------------------------------------------- processors

// Processors the threaded steps may use: state().threads when set;
// otherwise those of the process's affinity set, no more than the CPU quota
// of its control group (and of every group above it) allows; at least 1.
int usable_cpus();

// ---------------------------------------------------------------- threads

// What a thread whose tasks call a library takes beside its stack, for the
// fitting of threads to the memory limits (below), as the layer of that
// library tells it (dense/blasthreads, for the BLAS library's work
// buffers): the frame knows no library. The layer registers its charge
// (register_charge) and names it where its calls run on threads
// (start_thread, run_threads and the others take it as their `calls`).
class Charge {
 public:
  // What the library's memory comes to now.
  struct Now {
    std::int64_t owed = 0;  // bytes it will still map, not yet in the process's figures
    std::int64_t held = 0;  // bytes it holds or will hold for them and its own threads
    // Of held, the bytes a control group counts: the pages those threads
    // touch (held where the layer has not measured them).
    std::int64_t touched = 0;
  };
  // Bytes that one more thread calling the library has it map.
  virtual std::int64_t each() const = 0;
  // Bytes of that mapping that the thread touches, which alone a control
  // group counts (the kernel charges a group the pages touched, where the
  // address-space and data limits count the whole mapping): as measured by
  // the layer, each() where it has not measured them.
  virtual std::int64_t each_touched() const { return each(); }
  // Its memory now for `callers` threads of the program that call it (the
  // threads alive started for it, and the calling thread of a team that
  // calls it), its own threads included. Called under the fitting's lock;
  // allocates nothing and takes no lock of the library's.
  virtual Now now(int callers) const = 0;
  // Gives back what the library holds and does not use now (memory it
  // would map again when it needs it): true when it gave back any. Called
  // where a request of the program was refused (room_freed), on any
  // thread; takes only the library layer's own lock.
  virtual bool give_back() = 0;
  // Threads started for it and not yet joined (the fitting's lock).
  int alive = 0;

 protected:
  ~Charge() = default;
};
// What the tasks run on a thread call: nullptr, the program's own code
// only; else the charge of the library they call too.
using Calls = Charge*;

// The charge of the library that the program links, counted in every
// fitting, whatever the team calls: its own threads map their memory too.
// One layer registers one; kept by State::reset().
void register_charge(Charge* charge);

// A thread started by start_thread: as std::thread (joinable until joined),
// but one still joinable is joined when it is destroyed or assigned over;
// it runs on a stack mapped for it, which join() unmaps, so that none of
// its memory stays behind (the C library keeps the stacks of its own
// threads for later ones).
class Thread {
 public:
  struct Started;  // the thread, its stack and its work (runtime.cpp)
  Thread() noexcept = default;
  explicit Thread(Started* s) noexcept : started_(s) {}
  Thread(Thread&& o) noexcept : started_(o.started_) { o.started_ = nullptr; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }
  bool joinable() const noexcept { return started_ != nullptr; }
  // Waits for the thread to end and frees its stack; nothing when not
  // joinable.
  void join() noexcept;

 private:
  Started* started_ = nullptr;
};

// Starts a thread that sets the floating-point mode (set_fp_mode, as on the
// main thread) and then runs work, when one more thread may start: no more
// than the limit state().thread_starts allows (a test's stand-in for a
// system that refuses threads), and it fits in the memory left (the fitting
// below). Otherwise, or when the system refuses the thread (a process
// limit, say) or its stack, the thread returned is not joinable and work
// was not run. Every thread of the library that runs its work starts here
// or in start_detached (which fits it the same way); spare_threads's
// probes, which end before it returns, are launched past the fitting, to
// the count it has fitted first.
Thread start_thread(std::function<void()> work, Calls calls = nullptr);

// The same with a copy of f: f itself is neither run nor touched.
template <class F>
Thread try_thread(F&& f, Calls calls = nullptr) {
  return start_thread(std::function<void()>(f), calls);
}

// Starts a thread, as start_thread does, that runs work to its end with no
// one to join it (it may outlive the run): true when it started. Its stack
// is the C library's, which keeps it for later threads when it ends.
bool start_detached(std::function<void()> work);

// ---------------------------------------------------------------- memory of threads

// The stack of a thread started by start_thread, in bytes: the size the C
// library gives its own threads by default (pthread_getattr_default_np,
// which follows `ulimit -s`), in whole pages: the size `ulimit -s` sets,
// larger ones too, and no more than 8 MiB where it sets none (unlimited,
// where the library picks its own). Its mapping has one page more, a guard page
// below it that the address space counts and the data does not.
std::int64_t thread_stack_bytes();

// The fitting of threads to the memory left (start_thread, spare_threads
// and team_fit apply it): how many more threads fit now under the
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA, or the stand-ins
// state() sets) and the memory limit of the control groups. Each thread is
// charged what it takes, from figures known before it starts: its stack
// (thread_stack_bytes, and the guard page in the address space) and, for a
// thread whose tasks call a library, what that library's layer charges it
// (Charge::each, the BLAS library's work buffer, under the address-space
// and data limits, which count a mapping whole; Charge::each_touched, the
// pages of it the layer measured a thread to touch, under a group, which
// counts only those); no malloc arena: under a limit every thread allocates in the
// arenas that exist (bound_arenas). What is used is the process's
// figures now, plus what the registered library will still map (its
// Charge::now, read before and after the figures, the larger owed kept, so
// that memory it maps meanwhile is charged once). In a control group,
// which counts only the pages touched, the stacks of every thread alive
// and all the library's memory count as used. A team leaves a quarter of
// each limit free for the run's own data while it runs (for the groups, a
// quarter of the smallest of their limits); the threads that do not fit
// are not started. Without any limit, every thread asked for; where the
// process's figures cannot be read under a limit, none.
//
// The memory a thread takes is given back as it ends: its stack when it is
// joined, and the library's layer gives back what it mapped for it (the
// BLAS layer keeps one buffer for the process); so between its teams a run
// holds what it holds on one thread.

// Under a memory limit the C library is held to the malloc arenas that
// exist (mallopt M_ARENA_MAX 1): each thread's own arena would reserve 64
// MiB of address space (under `ulimit -v`) and, under any limit, keep what
// the thread freed for that thread alone: under `ulimit -d` at a run's
// least room on one thread, 15 threads with arenas of their own stopped
// holding 286 MB against 299 MB, where with one arena the run ends (the
// pages kept count as touched in a control group the same way).
// run_program sets it when a limit is in force at its start, the first
// fitting under a stand-in limit otherwise. The C library fixes its bound
// once, when it first makes an arena past the first (or past the eighth
// without a setting): set before any other thread allocates, every thread
// then allocates in the main arena; set later, threads share the arenas
// made so far.
void bound_arenas();

// How many more threads the system lets the process start now, at most
// want (0 when want < 1), and no more than state().thread_starts and the
// memory left (the fitting above, for threads whose tasks make the given
// calls) allow. For the teams of libraries that do not survive a refused
// thread (the OpenMP runtime ends the program; OpenBLAS leaves the share of
// a worker that did not start undone for good), so that they are never
// asked to be larger. The threads are started here, each waiting until all
// are, then let go and joined (on stacks mapped here, thread_stack_bytes
// each, past the fitting: the count was fitted first); the call returns
// once the system has released every one of them (a joined thread still counts against the
// process limit for a moment), so that threads started next find their
// places free.
int spare_threads(int want, Calls calls = nullptr);

// How many blocks of `each` bytes a library may map now for threads it has
// already started (their stacks in the process's figures), at most want:
// the fitting above for that memory alone, a quarter of each limit left
// free (or, leave_quarter false, the whole room: what must fit for the
// work to go on at all); what the library itself still owes is the
// caller's to count. -1 when no memory limit is in force; 0 where the
// process's figures cannot be read under one. For the BLAS library's work
// buffers, fitted to the room before each of its calls (dense/blasthreads).
int blocks_that_fit(int want, std::int64_t each, bool leave_quarter = true);

// How many threads a team of at most want may have now, the calling thread
// among them (at least 1), when each of the others takes `own` bytes of
// data of the team's own beside what the fitting charges it: for a team
// whose memory grows with its threads (a buffer for each), so that it is
// no larger than fits.
int team_fit(int want, std::int64_t own, Calls calls = nullptr);

// Runs f on a thread of its own, which the caller joins; when none can be
// started f runs on the calling thread before this returns, and the thread
// returned is not joinable. For one piece of work done beside the caller's.
template <class F>
Thread start_or_run(F&& f, Calls calls = nullptr) {
  Thread th = try_thread(f, calls);
  if (!th.joinable()) f();
  return th;
}

// Runs f(t) for t = 0 .. n - 1, each on a thread of its own (t = 0 on the
// calling one). The t for which no thread can be started run on the calling
// thread after f(0), in order: f(t) must not wait for another t. A stop (any
// exception) of some f(t) is raised on the calling thread once every thread
// has ended (the first one caught, when several stop). `calls`: what f
// calls, for the fitting of the team to the memory limits.
template <class F>
void run_threads(int n, F&& f, Calls calls = nullptr) {
  std::vector<Thread> team;
  team.reserve(static_cast<std::size_t>(n > 1 ? n - 1 : 0));
  std::exception_ptr failed;
  std::atomic<bool> any_failed{false};
  auto guarded = [&](int t) {
    try {
      f(t);
    } catch (...) {
      if (!any_failed.exchange(true)) failed = std::current_exception();
    }
  };
  int t = 1;
  for (; t < n; ++t) {
    Thread th;
    try {
      th = try_thread([&guarded, t] { guarded(t); }, calls);
    } catch (...) {  // no memory for one more thread: as refused
    }
    if (!th.joinable()) break;  // no more threads to be had: the rest run here
    team.push_back(std::move(th));
  }
  guarded(0);
  for (; t < n; ++t) guarded(t);
  for (Thread& th : team) th.join();
  if (failed) std::rethrow_exception(failed);
}

// Runs f(k) for k = 0 .. count - 1 on at most `threads` threads, each
// taking the next k not yet taken (in order on the calling thread when one
// thread is enough, or when no other can be started). After a stop of some
// f(k) no further k is taken; the stop is raised on the calling thread.
template <class F>
void run_shared(int threads, std::int64_t count, F&& f, Calls calls = nullptr) {
  if (count <= 0) return;
  const int nt = static_cast<int>(std::min<std::int64_t>(threads, count));
  if (nt <= 1) {
    for (std::int64_t k = 0; k < count; ++k) f(k);
    return;
  }
  std::atomic<std::int64_t> next{0};
  run_threads(
      nt,
      [&](int) {
        try {
          for (std::int64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) f(k);
        } catch (...) {
          next.store(count, std::memory_order_relaxed);
          throw;
        }
      },
      calls);
}

// ---------------------------------------------------------------- vector kernels

// Kernels that have a build for 512-bit vectors (x86-64-v4: AVX-512 F, BW,
// CD, DQ and VL, with AVX2, BMI and POPCNT) beside their plain one compile
// that build between SDIST_WIDE_BEGIN and SDIST_WIDE_END, only where
// SDIST_WIDE_KERNELS is defined (x86-64 with GCC), and call it when
// wide_vectors() is true:
//
//   #ifdef SDIST_WIDE_KERNELS
//     if (runtime::wide_vectors()) return wide::kernel(...);
//   #endif
//     return base::kernel(...);
//
// Both builds give the same results to the last bit: the wide one only
// does the same operations in the same order on more elements at once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SDIST_WIDE_KERNELS 1
#define SDIST_WIDE_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"arch=x86-64-v4\")")
#define SDIST_WIDE_END _Pragma("GCC pop_options")
#endif
// Kernels whose loops are left to the compiler's vectoriser turn it on with
// its dynamic cost model. A kernel built for both widths keeps its loop in
// an always-inline body that its plain and wide functions call.
#define SDIST_VECTORISE __attribute__((optimize("tree-loop-vectorize", "vect-cost-model=dynamic")))

// True when the wide builds of the kernels are to be run: the processor
// (and the system, which must save the wide registers) has x86-64-v4. Asked
// of the processor once and kept in state().wide_vectors; false where
// SDIST_WIDE_KERNELS is not defined.
bool wide_vectors();

// ---------------------------------------------------------------- free format

// Item formatting of free-format lines: integers in as many digits as they
// need, reals in the shortest form that reads back to the same value of
// their own precision, texts unchanged (trailing blanks kept).
inline void append_item(std::string& s, std::string_view t) { s.append(t); }
inline void append_item(std::string& s, const char* t) { s.append(t); }
inline void append_item(std::string& s, const std::string& t) { s.append(t); }
inline void append_item(std::string& s, char c) { s.push_back(c); }
inline void append_item(std::string& s, bool b) { s.append(b ? "T" : "F"); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline void append_item(std::string& s, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// A free-format line without its line end: a leading blank, then the items
// separated by one blank each.
template <class... A>
std::string free_line(const A&... items) {
  std::string s;
  ((s.push_back(' '), append_item(s, items)), ...);
  if constexpr (sizeof...(A) == 0) s.push_back(' ');
  return s;
}

// Writes text to standard output as it stands / as a line.
void out(std::string_view text);
void out_line(std::string_view line);

// Writes a free-format line to standard output.
template <class... A>
void say(const A&... items) {
  out_line(free_line(items...));
}

// Stops with one free-format line.
template <class... A>
[[noreturn]] void stop(const A&... items) {
  stop_text(free_line(items...));
}

// Reads one answer line from standard input (after flushing standard
// output, so a prompt written without a line end shows). Returns false at
// end of input.
bool read_stdin_line(std::string& line);

// ---------------------------------------------------------------- units

// Numbers of the units the library and the programs address, in one place.
inline constexpr int unit_stdout = 6;             // standard output
inline constexpr int unit_parameters = 40;        // parameter file, open for the whole run
inline constexpr int unit_relationship_base = 50; // + k: see unit_relationship
inline constexpr int unit_ordering = 99;          // ordering file of the sparse package
// Relationship file of the random group whose first effect is k.
constexpr int unit_relationship(int k) { return unit_relationship_base + k; }
// The inbreeding program's result files.
inline constexpr int unit_average_inbreeding = 31;  // averages by year of birth
inline constexpr int unit_inbreeding_solutions = 32;
inline constexpr int unit_mating_list = 33;
inline constexpr int unit_mating_list_csv = 34;
// The genomic setup's files: its pedigree, cross-reference and genotype
// readers share one unit, and each quality-control report has its own.
inline constexpr int unit_freqcount = 500;
inline constexpr int unit_readfile = 20;
inline constexpr int unit_callrate = 501;
inline constexpr int unit_callrate_a = 502;
inline constexpr int unit_gen_call_rate = 503;
inline constexpr int unit_highcorr = 504;
inline constexpr int unit_conflicts = 505;
inline constexpr int unit_conflicts_all = 506;
inline constexpr int unit_ostervand = 507;
inline constexpr int unit_plink = 508;
inline constexpr int unit_removed = 509;
inline constexpr int unit_map = 510;
inline constexpr int unit_diag_g = 456;  // "DiagGOrig.txt"
// The sampler's files.
inline constexpr int unit_sampler_data = 11;       // data file, open for the whole run
inline constexpr int unit_gibbs_samples = 12;      // "gibbs_samples"
inline constexpr int unit_all_solutions = 13;      // "all_solutions"
inline constexpr int unit_final_solutions = 14;    // "final_solutions"
inline constexpr int unit_loglik = 15;             // "fort.99", log-likelihood of each stored round
// A number no library routine or program uses, for a caller's own passing
// file (the tests' files).
inline constexpr int unit_scratch = 30;

// A numbered text file, as the library addresses its open files.
class Unit {
 public:
  Unit();
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // mode "r", "w" or "a". Returns false (errno telling why) when the file
  // cannot be opened. A "w" file is written under a temporary name and
  // replaces the file of its name only when closed; "a" appends in place.
  // Every write to a file is checked: a failure stops the run.
  bool open(const std::string& name, const char* mode);
  // Closes; an output file is completed (a failure stops the run).
  void close();
  // Closes without completing: an output file is dropped, the file under
  // its name is left as it was.
  void discard();
  // Back to the first line; an output file starts again empty.
  void rewind();
  bool is_open() const;
  // Number of the line last read (1 after the first read_line; 0 after
  // open or rewind): for messages that name the file and the line.
  long line_number() const { return line_no_; }
  const std::string& name() const { return name_; }

  // Reads the next line without its '\n' (a '\r' is kept). Returns false at
  // end of file or on a read error. Lines of any length are read whole.
  bool read_line(std::string& line);
  // Writes text as it stands / as a line.
  void write(std::string_view text);
  void write_line(std::string_view line);
  void flush();
  // The file read (or standard output); null for an output file.
  std::FILE* file() { return f_; }
  // The output file ("w" or "a"); null for any other unit.
  const outfile::OutFile* output() const { return out_.get(); }

 private:
  std::FILE* f_ = nullptr;
  std::unique_ptr<outfile::OutFile> out_;  // an output file
  bool owned_ = false;
  long line_no_ = 0;
  std::string name_;
  friend Unit& unit(int);
};

// The units of the process by number, and the processors its threads use.
struct State {
  std::map<int, std::unique_ptr<Unit>> units;
  // Processors the threaded steps may use (0: those the process may run
  // on, affinity and quota; see usable_cpus).
  int threads = 0;
  // The most threads that may still be started (-1: no limit): a test's
  // stand-in for a system that refuses threads.
  int thread_starts = -1;
  // Where the control group of the process is found, and where the groups
  // are mounted (a test points them at a tree of its own).
  std::string proc_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
  // Where the system's memory figures are read (available_memory; a test
  // points it at a file of its own).
  std::string meminfo = "/proc/meminfo";
  // Processors the groups' quotas allow, read once (0: no quota; -1: not
  // read yet).
  int cgroup_cpus = -1;
  // Whether the wide builds of the vector kernels run (see wide_vectors):
  // -1 not asked yet, 0 the plain builds, 1 the wide ones. A test sets 0 to
  // compare the plain builds with the wide ones on a processor that has
  // them (1 on one that has not would fault).
  std::atomic<int> wide_vectors{-1};
  // The limits the teams are fitted to in place of the process's own soft
  // limits RLIMIT_AS and RLIMIT_DATA, in bytes (-1: the process's own; 0:
  // none): a test's stand-in for a limit.
  std::int64_t address_limit = -1;
  std::int64_t data_limit = -1;
  // Whether the memory limit of the control group is looked at (a test
  // that sets a limit above turns it off, to see that limit alone).
  bool group_memory = true;
  // The smallest memory limit of the process's groups, read at the first
  // fitting or check (-1: not read yet; 0: none).
  std::int64_t group_limit = -1;
  // Where the process's own figures are read (process_usage; a test points
  // it at a file that cannot be read).
  std::string proc_status = "/proc/self/status";
  // Threads started through start_thread and start_detached and not yet
  // joined or ended (their stacks are mapped).
  int alive = 0;
  // The charge of the library the program links (register_charge; kept by
  // reset()), and the start-up call of that library that
  // blasthreads::start_program makes (the argument: the threaded build).
  Charge* charge = nullptr;
  void (*library_start)(bool threaded) = nullptr;
  // The last request for memory that was refused in this run: the limit it
  // names (limits::Which, as an int; none when no limit was seen), that
  // limit, what was held against it and the bytes it needed room for (for
  // a group: the pages and the reserve), all of that moment (each refusal
  // sets every one; run_program clears it as it starts), for the line of
  // run_program.
  std::atomic<int> refused_which{0};
  std::atomic<std::int64_t> refused_limit{0};
  std::atomic<std::int64_t> refused_held{0};
  std::atomic<std::int64_t> refused_bytes{0};
  std::atomic<bool> refused{false};
  // Guards thread_starts, cgroup_cpus, the paths and the figures above,
  // which threads read and set.
  std::mutex processors_lock;

  // Closes every unit and forgets them all; the settings above go back to
  // their start values.
  void reset();
};
State& state();

// The unit with the given number (created closed on first use;
// unit_stdout is standard output).
Unit& unit(int number);
// Opens a unit on a file; stops with a message naming the file when it
// cannot be opened.
Unit& open_unit(int number, const std::string& name, const char* mode);
void close_unit(int number);
// Closes every unit, completing output files (the normal end of a run).
void close_all_units();
// Closes every unit and discards every output file not yet completed (the
// end of a run that stopped).
void discard_all_units();

// ---------------------------------------------------------------- memory

// Bytes of memory the process can still be given, read afresh at each
// call: the system's available memory ("MemAvailable" of state().meminfo),
// and no more than the room left by the memory limit of the process's
// control group and of every group above it (v2: "memory.max" less
// "memory.current"; v1: "memory.limit_in_bytes" less
// "memory.usage_in_bytes"); the smallest of those that can be read. -1
// when none can: the memory is unknown.
std::int64_t available_memory();

// A number of bytes in the largest binary unit that keeps it at 1 or more,
// with one decimal ("1.5 GiB"); below 1 KiB in bytes ("512 B").
std::string memory_text(std::int64_t bytes);

// A request for `bytes` that the system refused: noted for the line that
// run_program prints (state().refused_*: the limit the rule of
// limits::refusing_limit names, with the figures of this moment), then
// std::bad_alloc thrown. Every allocation of the library that fails ends
// here, the operator new of the programs too (outside the sanitizer
// builds, whose allocator has its own).
[[noreturn]] void no_room(std::size_t bytes);

// Called where a request for memory was refused, before it is given up
// (operator new, the large blocks of frame/bigblock): true when room was
// made, so that the request is tried again. Threads started by
// start_thread hold their stacks until they are joined, and one beside the
// program (a writer behind it) may hold its stack while the program's data
// grows, where with less room it did not start and its work ran in line:
// so this joins every such thread whose work has ended and unmaps its
// stack (its owner's join then finds it done); else has the registered
// library give back what it holds and does not use (Charge::give_back:
// the BLAS library's free work buffers); and when neither frees anything,
// waits for a thread at work to end (not for one that itself waits here),
// up to 10 s. So more room never stops a run that ends with less.
bool room_freed() noexcept;

// The memory limit of the process's control groups, where the kernel ends a
// process instead of refusing it memory: a run is stopped with the group's
// line (no_room's record, the group named) only where the group cannot
// hold what it will touch, so that it stops where the kernel would end it
// and not before. The pages the group holds that the kernel cannot take
// back are its use less the page cache of files (limits::memory_room,
// Cache::all); the room is its limit less those. The check keeps a reserve
// of two steps of growth (a step: 1/64 of the limit, from 64 KiB to 32
// MiB), for what the run touches until its next check. Nothing is refused
// on a system with swap, into which the kernel moves pages instead, unless
// the group may not swap (limits::may_not_swap).
//
// need_room: a block of `bytes` fresh pages that the run will touch whole
// (the large blocks of frame/bigblock, the hash tables), checked now:
// refused (std::bad_alloc) when the room is less than the block and the
// reserve, also once room_freed has made what room it can.
void need_room(std::size_t bytes);
// The check of need_room once, without waiting: false when the group
// cannot hold the block now (its figures noted for the line), for a caller
// that lets its locks go before it waits in room_freed.
bool group_room(std::size_t bytes);

// new_block / delete_block: what operator new hands out and takes back,
// while a group's limit is watched (growth_watched): the run's growth is
// checked as it accumulates, each time it passes a step (the room the
// group leaves then reflects the pages the run has touched), and a request
// of 1 MiB or more is checked at once against the pages it touches at
// once: a request that replaces a live block of about half its size (a
// container grown by doubling, which copies what it holds into it and
// frees the old block) the half it copies; any other block its pages not
// in memory yet, whole (it may be filled at once, as a vector of n copies
// of a value is). A block filled at once while the one of half its size
// lives on (a table rebuilt from the old one) is checked whole by its
// caller first (need_room). p is a block of the C library's allocator (malloc,
// calloc, aligned_alloc): when the group cannot hold it, new_block frees it
// (not yet touched), notes the group's figures and returns false; the
// caller tries again once room_freed has made room, else throws
// std::bad_alloc.
bool new_block(void* p, std::size_t bytes);
void delete_block(void* p) noexcept;
// Whether the growth is watched: a group's limit is in force without swap
// (read at run_program's start, or at the first fitting).
extern std::atomic<bool> growth_watched;
inline bool watching_growth() noexcept { return growth_watched.load(std::memory_order_relaxed); }

}  // namespace runtime
