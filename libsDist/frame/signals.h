// The signals that end a run, and the temporary files their handler removes.
//
// Every signal whose default action ends the process stops a run the same
// way: the temporary files of the results it is writing (see frame/outfile)
// are removed, one line goes to standard output
//
//    stopped by signal SIGTERM (15): 2 temporary files removed
//
// (on a line of its own after a prompt), the signal's default action is put
// back and the signal raised again, so that the process ends by it: its
// parent sees it killed by that signal, and a shell shows the status
// 128 + the signal's number (and, for a signal that dumps core by default,
// the core the limits allow). A fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
// that carries a fault's code (si_code above 0) is queued again to its
// thread with its details instead, and the handler returns: the thread
// ends by it before the instruction it came from runs again, so that a
// core shows where it was, and a "fault" that a thread sent itself with
// such a code, which no instruction repeats, ends the process all the
// same. One that kill, tgkill, sigqueue or raise sent (SI_USER, SI_TKILL,
// SI_QUEUE: a code of 0 or below) is raised again as any other signal.
//
// Files under their final names are left as they were: a result takes its
// final name by a rename, and the handler only ever removes the names on
// its list of temporaries and the lock file of the run's set of results.
//
// Two signals are not a stop in themselves. SIGXFSZ, which the kernel sends
// to a process that writes past its file-size limit (`ulimit -f`), is
// passed over when the process caused it: the write then fails with EFBIG,
// and the checked write stops the run naming the file. SIGPIPE from a
// closed reader of standard output or of a result ends the run as the other
// signals do, so that `program | head` ends quietly, without its
// temporaries.
//
// Only a signal at its default action when the handlers are installed takes
// the handler. One that is ignored stays so (nohup ignores SIGHUP; a shell
// ignores SIGINT for a command it starts in the background with `&`), and
// one that has a handler keeps it (a sampling profiler's SIGPROF, the
// faults a sanitizer handles): it no longer stops the run.
//
// The handler may run on any thread of the process (one of ours, OpenBLAS's)
// at any moment, so it calls only functions that are safe there (unlink,
// open, read, write, send, poll, fstat, lstat, clock_gettime, sigaction,
// sigpending, pthread_sigmask, raise, the system calls that list a folder
// and queue a signal to a thread, _exit) and reads only the list below,
// which is never reallocated. Every change of the list, together with the
// file operation that goes with it (tempfile::TempFile: the creation of a
// temporary, its rename onto the final name and the sync of the folder
// after it, its removal), is made under a Hold, and the handler never sees
// a change half made: a handler running on another thread waits until no Hold is open
// before it reads the list, and a Hold opened after a handler has started
// waits for the end of the process; a stopping signal that comes to the
// thread of a Hold begins the stop at once (the stop is that signal's) and
// the thread carries it out as its last Hold closes. So a temporary that
// exists is on the list, and a name comes off the list together with its
// rename or removal, or after it: a group's commit (frame/outfile) renames
// its members under one Hold and takes their names off after it, and a
// listed name whose file is gone is passed over. (The faults, as kill or raise sends them, are held
// off in a Hold and taken after it; abort, which lets SIGABRT through and
// then ends the process, stops the run at once, and a change of the list
// it left half made leaves at most a name whose file is gone.)
//
// A stop, once begun, goes on to its end: its thread (the handler's, or
// the one that calls stop_process, which holds them off before anything
// else) takes no other stopping signal, and the handler of one on another
// thread waits for the end of the process. So a second signal changes
// nothing, neither hangs the stop nor breaks into its removals: the
// process ends by the first signal (or stop_process's status). The handler
// looks for a signal that came before its own before it claims the stop,
// and what comes from the claim on is never the first, also a signal that
// waits a moment on its thread before the thread takes it. The first is
// the one sent first also where it could not be taken before a later one
// was: a signal that still waits elsewhere in the process as a handler
// starts (for another thread inside a system call that no signal breaks,
// the sync of a file to disk, or that holds it off; in the process's queue
// while the handler's signal was sent to its thread) came before the one
// the handler runs for, and the stop is the waiting one's (of several, the
// lowest-numbered). Signals that wait in one queue together came while no
// thread could take any: the kernel hands the lowest-numbered over first
// and the order they came in is lost, so the stop is the lowest-numbered's.
// Two threads may also take two signals at once; the one whose handler
// claims the stop first decides. The faults are held off in a stop as
// kill or raise sends them; one that the thread itself causes while they
// are held off (under a Hold, whose code is a few system calls, or in a
// stop) cannot be: the kernel ends the process by it at once, by its
// default action, and the temporaries not yet removed stay. A fault queued
// again to its thread is the next signal the thread takes: the handler
// returns with every other stopping signal held off.
//
// What the program prints goes out under a Printing guard, so that the
// handler's line is the run's last: the handler waits for a line being
// printed on another thread, and a line begun after the handler has
// started waits for the end of the process. No reader holds a stop for
// long (a pager left open, a `tee` that was stopped, a full pipe): the stop
// waits a second in all for standard output, for the line being printed
// and then for room for its own text, and drops what does not go out by
// then. It writes a pipe or a terminal through an open of its own that
// never waits (the flags of the descriptor shared with other processes stay
// as they are), a socket without waiting, a plain file as it is; where no
// such open can be had, only what poll finds room for, a pipe's atomic
// write at a time.
//
// The library allocates nothing and takes no lock under a Hold (a handler
// may have stopped another thread in the middle of either): its Holds hold
// system calls on names and descriptors made before them (a temporary's
// open, rename, removal and its folder's sync; a group's renames, removals
// and folders' syncs; the set's lock file put on the list), and so must a
// call that a test puts in the place of one of them (outfile::State's).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace signals {

// The temporaries on the list at once, at most.
inline constexpr int list_capacity = 1024;
// The error number of a temporary refused because the list is full: no
// system call gives it (its words are frame/outfile's, not the system's).
inline constexpr int list_full = 0x10000;

// The list of temporaries and the handler's flags. Not constructed at run
// time (the handler may read it before any code of the module has run).
struct State {
  // Names of the temporaries: a name each, or null for a free slot. The
  // names are the files' own (tempfile::TempFile), allocated before and
  // freed after the Hold in which they are listed or taken off.
  std::atomic<const char*> names[list_capacity] = {};
  // The lock file of the run's set of results (frame/outfile's hold_set)
  // and the descriptor that holds its lock (null, -1: none), set and
  // cleared under a Hold: a stop removes the file while the lock is still
  // held, when the name is still that file's. It is no temporary: the
  // stop's line does not count it.
  std::atomic<const char*> set_lock{nullptr};
  std::atomic<int> set_lock_fd{-1};
  // Holds open now (on every thread).
  std::atomic<int> holds{0};
  // Printing guards open now (on every thread).
  std::atomic<int> printing{0};
  // The signal being handled (0: none).
  std::atomic<int> stopping{0};
  // Standard output was last left in the middle of a line (a prompt waiting
  // for its answer; kept by runtime::out): the handler's line then starts
  // on a line of its own.
  std::atomic<bool> line_open{false};
  // Slots that may be taken (at most list_capacity): a test lowers it to
  // see what a full list does.
  std::atomic<int> limit{list_capacity};
  // Milliseconds a stop waits at most for the Holds of other threads to
  // close (each is a few system calls, the sync of a folder the longest):
  // a thread held inside one for longer (a disk that no longer answers)
  // holds no stop for good. Past it the stop removes the temporaries on
  // the list as they are: a rename made meanwhile leaves its file under its
  // final name (its temporary's name is gone), a group's renames may be
  // left part made, as a kill between two of them leaves them. A test
  // lowers it.
  std::atomic<int> hold_wait_ms{10000};

  // Puts limit and hold_wait_ms back. The names belong to the files on the list, which take
  // them off themselves.
  void reset();
};
State& state();

// Installs the handler of every stopping signal for the rest of the
// process (program::run does, at the start of every program's run):
// it stays in place to the process's end, so that a signal in the last
// moments of a run still removes what is left and prints its line. A signal
// that is ignored or has a handler of its own stays as it is. With SIGXCPU
// taken, a soft processor-time limit equal to a finite hard one (`ulimit
// -t N`) is lowered below it by a second for each usable processor (5 at
// least, half the limit at most), so that the kernel's SIGXCPU at the soft
// limit stops the run cleanly before its SIGKILL at the hard one; under a
// hard limit of 1 s, which leaves no whole second below it, a timer of the
// process's processor time sends SIGXCPU at half a second instead.
void install();

// The handlers as install() puts them, for the life of the object; each
// signal's earlier action comes back at its end (for tests).
class Handlers {
 public:
  Handlers();
  ~Handlers();
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

 private:
  struct sigaction earlier_[NSIG];
  bool installed_[NSIG] = {};
};

// The signal's name as the handler's line gives it ("SIGTERM", "SIGRTMIN+3"),
// or "" for a signal that does not stop a run.
const char* stop_signal_name(int sig);
// The signals that stop a run, in the order of their numbers.
std::vector<int> stop_signal_numbers();

// What is printed on standard output, for the life of the object: the
// handler waits for it (a second at most) before it writes its line, and
// one made once the handler has started waits for the end of the process.
class Printing {
 public:
  Printing();
  ~Printing();
  Printing(const Printing&) = delete;
  Printing& operator=(const Printing&) = delete;
};

// The handler on other threads kept from reading the list, and a stop
// begun by a signal on the calling thread carried out only as its last
// Hold closes, for the life of the object; the faults, as kill or raise
// sends them, held off meanwhile (one the thread causes ends the process
// at once). Holds may nest.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  sigset_t earlier_;
};

// The list that a stop removes the files of: tempfile::TempFile, the one
// type that lists a temporary, puts its name on it with the file's
// creation and takes it off with its rename or removal, each in a Hold.
// list: name (a text its caller keeps, unchanged, until it takes it off)
// on the list; its slot, or -1 when the list is full (State::limit).
int list(const char* name);
// unlist: the name of the slot off the list.
void unlist(int slot);

// Ends the process at once from any thread, the way a stopping signal
// does, with the given text (each line ended by '\n') in place of the
// signal's line and exit status `status`: the temporaries on the list are
// removed (once the Holds of other threads are closed), a line being
// printed goes out first, the text is written as a signal's line is (a
// second in all at most for standard output, the rest dropped), and
// nothing else runs (no destructor, no exit handler). For a failure inside code that cannot be unwound (a C library
// calling back): it calls only what a signal handler may call. The calling
// thread holds every stopping signal off first, so that one that comes
// meanwhile changes nothing; a stop already under way (a signal's handler,
// or a signal that came in a Hold of this thread) ends the process instead.
[[noreturn]] void stop_process(const char* text, int status);

// The names on the list now (for tests; no other thread may change the
// list meanwhile).
std::vector<std::string> listed_names();

}  // namespace signals
