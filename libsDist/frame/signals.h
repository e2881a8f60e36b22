// The signals that stop a run from outside (SIGINT, SIGTERM, SIGHUP), and
// the temporary files their handler removes.
//
// A run that is stopped by one of the three removes the temporary files of
// the results it is writing (see frame/outfile), writes one line on
// standard output
//
//    stopped by signal SIGTERM (15): 2 temporary files removed
//
// (on a line of its own after a prompt) and ends with status 128 + the
// signal's number. Files under their final names are left as they were: a
// result takes its final name by a rename, and the handler only ever
// removes the names on its list of temporaries.
//
// The handler may run on any thread of the process (one of ours, OpenBLAS's)
// at any moment, so it calls only functions that are safe there (unlink,
// write, poll, pause, _exit) and reads only the list below, which is never
// reallocated. Every change of the list, together with the file operation
// that goes with it (the creation of a temporary, its rename onto the final
// name, its removal), is made under a Hold: the calling thread holds the
// three signals off meanwhile, and a handler running on another thread waits
// until no Hold is open before it reads the list; a Hold opened after a
// handler has started waits for the end of the process. So the handler never
// sees a change half made: a temporary that exists is on the list, and a
// name comes off the list only together with its rename or removal. A second
// signal, on the handler's thread (held off there) or on another (whose
// handler waits), changes nothing.
//
// Nothing is allocated and no lock is taken under a Hold (a handler may have
// stopped another thread in the middle of either).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace signals {

// The temporaries on the list at once, at most.
inline constexpr int list_capacity = 1024;

// The list of temporaries and the handler's flags. Not constructed at run
// time (the handler may read it before any code of the module has run).
struct State {
  // Names of the temporaries: a name each, or null for a free slot. The
  // names are the files' own (TempFile), allocated before and freed after
  // the Hold in which they are listed or taken off.
  std::atomic<const char*> names[list_capacity] = {};
  // Holds open now (on every thread).
  std::atomic<int> holds{0};
  // The signal being handled (0: none).
  std::atomic<int> stopping{0};
  // Standard output was last left in the middle of a line (a prompt waiting
  // for its answer; kept by runtime::out): the handler's line then starts
  // on a line of its own.
  std::atomic<bool> line_open{false};
  // Slots that may be taken (at most list_capacity): a test lowers it to
  // see what a full list does.
  std::atomic<int> limit{list_capacity};

  // Puts limit back. The names belong to the files on the list, which take
  // them off themselves.
  void reset();
};
State& state();

// Installs the handler of SIGINT, SIGTERM and SIGHUP for the life of the
// object; each signal's earlier action comes back at its end. A signal that
// is ignored when the object is made stays ignored (nohup ignores SIGHUP,
// a shell ignores SIGINT for a command started in the background). Every
// program's run makes one (runtime::run_program).
class Handlers {
 public:
  Handlers();
  ~Handlers();
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

 private:
  struct sigaction earlier_[3];
  bool installed_[3] = {false, false, false};
};

// The three signals held off on the calling thread, and the handler on
// other threads kept from reading the list, for the life of the object.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  sigset_t earlier_;
};

// A temporary file on the handler's list, from its creation until it is
// renamed onto its final name or removed. Destroyed while listed, it is
// removed.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the new file `name` (opened for writing; never an existing
  // file) with the given permissions, and lists it. Returns its descriptor,
  // or -1 with errno set: EEXIST when a file has that name, EMFILE when the
  // list is full, or the reason open gives.
  int create(const std::string& name, mode_t mode);
  // Renames the file onto `to` and takes it off the list. Returns 0, or -1
  // with errno set (the file then stays listed under its name).
  int rename_to(const std::string& to);
  // Removes the file and takes it off the list; nothing when not listed.
  void remove();

  bool listed() const { return slot_ >= 0; }

 private:
  void unlist();  // under a Hold: off the list (the name is freed later)
  int slot_ = -1;
  char* name_ = nullptr;
};

// The names on the list now (for tests; no other thread may change the
// list meanwhile).
std::vector<std::string> listed_names();

}  // namespace signals
