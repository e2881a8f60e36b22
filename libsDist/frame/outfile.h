// Result files that are either complete or absent.
//
// An output file is written under a temporary name in the folder of its
// final name and renamed over the final name only when it is closed after
// every byte went out: a run that stops part-way (an error, a full disk)
// never leaves a cut file under the final name, and a file of an earlier
// run under that name stays as it was. Every write, flush, close and rename
// is checked; a failure removes the temporary file and stops the run with a
// message naming the file and the reason.
//
// What the final name shows outlives a crash of the system too: the bytes
// of the file are put on disk (fsync) before its rename, and the entry of
// its folder (fsync of the folder) after it, before a stopping signal that
// comes during the rename is taken. Both are checked like the writes; a
// folder whose file system cannot sync folders (EINVAL) is taken as it is.
// The folder is opened for its sync before the rename: a folder that
// cannot be opened (no descriptor left) stops the run with the earlier
// file as it was. Only a failure of the sync itself comes after the
// rename: the complete file then has its name, and the run stops naming
// it.
//
// A final name is checked when the file is opened (its length against the
// longest a folder entry and a path may have), so that a name that could
// never be taken stops the run before anything is renamed; a program
// checks the final names it knows at its start (check_final_names), before
// its work is spent.
//
// Writes are buffered in a large block (lines of genotype files run to
// hundreds of thousands of characters) and go out in big write calls.
//
// A file that grows past direct_from bytes (the H-inverse of 10,000
// genotyped animals is 2.4 GB of text) goes on past the page cache (direct
// I/O), in blocks written by a thread of its own while the program makes
// the next block (by the program itself, between blocks, when no thread can
// be started). Gigabytes of cached output would otherwise fill the
// kernel's share of dirty pages, and the writer would be held back to the
// pace of the disk's background flushing, with the page copies on its own
// time. Where the file system refuses direct I/O the file stays buffered;
// the bytes are the same either way.
//
// A program that writes several files finishes each (finish: every byte on
// disk, the file closed) before it closes any (close: the rename and the
// folder's sync), so that a failure while any of them is written leaves
// every final name as it was.
//
// Files that belong together (the state a later run continues from, the
// matrices of one run) take their names together: while a Group is open,
// closing a file only finishes it, and the group's commit renames every such
// file one after another and syncs their folders, a stop that a signal
// begins meanwhile waiting until they are done (see Group).
//
// A file opened for appending, and a final name that is not a plain file (a
// device, a pipe), are written in place, with the same checks; a plain file
// written in place is put on disk when finished, the others are not synced.
//
// A run ended by a signal removes every temporary file (frame/signals):
// each is on the handler's list from its creation until its rename or
// removal (tempfile::TempFile, which changes the list together with the
// file; a group's members come off it just after the Hold of their
// commit's renames, their names gone already). One left by a
// kill that no handler sees is removed by a later start only when its
// writer is known to be gone (tempfile::remove_stale_temporaries).
//
// A run holds its set of results for the whole run (hold_set): a second
// run that would write the same set in the same folder stops at its start,
// naming the run that holds it, instead of mixing its files with the
// first's.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/memory.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/tempfile.h"

namespace outfile {

class OutFile;
class Group;

// The output files that are open and not yet closed, so that the error path
// of a run (program::run) can remove every temporary file.
struct State {
  std::vector<OutFile*> open;  // in the order they were opened
  // The innermost open group (null: none), which takes the files closed
  // now; it links the groups open around it.
  Group* group = nullptr;
  // Ungrouped objects alive: while any is, files take their names at once.
  int ungrouped = 0;
  // Last number given to a failure to write, in the order they were met
  // (on any thread): the run names the file that failed first.
  std::atomic<unsigned long> failures{0};
  // Size past which a new file is written with direct I/O (0: never).
  unsigned long long direct_from = 256ull << 20;
  // Bytes in each of the two blocks of a file written with direct I/O.
  std::size_t direct_block = std::size_t{16} << 20;
  // The calls that put a file's bytes on disk (on its descriptor, before
  // the rename) and a folder's entries (on the folder's descriptor, after
  // it, under the Hold of the rename or of a group's commit): 0, or -1 with
  // errno set, as the system's fsync. A test puts its own in their place.
  int (*sync_file)(int fd) = ::fsync;
  int (*sync_folder)(int fd) = ::fsync;
  // The rename of a group's commit (0, or -1 with errno set, as the
  // system's rename; a test's own stands for a failing disk).
  int (*rename_file)(const char* from, const char* to) = ::rename;
  // The open of a folder for the sync of its entries (a descriptor, or -1
  // with errno set; a test's own stands for a run out of descriptors).
  int (*open_folder)(const char* folder) = nullptr;
  // The set this process holds (hold_set; -1: none): the name of its lock
  // file as made, the same from the root and the working folder then (its
  // device and inode), so that it is given back under the name made where
  // the working folder is the same (a folder above it may be closed to the
  // run's user), else from the root; and the process that took it (a child
  // made by fork shares the lock but does not give it back).
  int set_fd = -1;
  std::string set_lock, set_lock_absolute;
  unsigned long long set_cwd_dev = 0, set_cwd_ino = 0;
  pid_t set_pid = 0;
  // Discards every open file, gives the set back (release_set), starts the
  // numbering of the temporaries again (tempfile::State) and puts the
  // settings above back.
  void reset();
};
State& state();

// ---------------------------------------------------------------- final names

// Why `name` cannot be the final name of a result (0 when it can): its
// entry or its whole path longer than the folder's file system takes
// (ENAMETOOLONG), its folder missing or no folder (ENOENT, ENOTDIR) or not
// writable (EACCES, EROFS), the name a folder (EISDIR), or a plain file
// the user made read-only (EACCES). A name through a symbolic link is
// checked as the file it points to, which a result replaces; a device or a
// pipe under the name is written in place and never renamed.
int final_name_error(const std::string& name);
// Stops at the first of `names` that cannot be a final name, with the
// words of a failed open (" cannot create file NAME: reason"): a program
// checks the final names it knows at its start, before its work is spent.
void check_final_names(const std::vector<std::string>& names);
// The reason an open of an output file that failed with err gives after
// the file's name: the system's words, or those of a list of temporaries
// that is full (signals::list_full).
std::string open_error(int err);

enum class Mode {
  replace,  // a new file that replaces the final name when closed
  append,   // added to the end of the file (created when missing), in place
};

// Not copied or moved: the list of open files holds its address.
class OutFile {
 public:
  OutFile();
  // Opens the file; stops the run when it cannot be created.
  explicit OutFile(const std::string& name, Mode mode = Mode::replace);
  // A file that was not closed is discarded.
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Opens the file (completing an open one first). Returns false, with errno
  // telling why (open_error gives the words), when the file cannot be
  // created, also when its final name is longer than its folder takes.
  bool open(const std::string& name, Mode mode = Mode::replace);
  // Opens the file or stops: " cannot create file NAME: reason".
  void create(const std::string& name, Mode mode = Mode::replace);

  // Adds bytes; a failure stops: " error writing file NAME: reason".
  void write(std::string_view text);
  void put(char c);
  // The text and a line end.
  void line(std::string_view text) {
    write(text);
    put('\n');
  }
  // Room for n bytes at the end of the buffered output: fill some of it,
  // then add(k) with the number k <= n of bytes filled. The pointer is
  // good until the next call on the file.
  char* reserve(std::size_t n);
  void add(std::size_t k);
  // Hands the buffered bytes to the file: once it returns, every byte
  // written so far is in the file.
  void flush();
  // Starts the file again, empty: what was written so far is dropped. A
  // file written in place is only flushed.
  void restart();
  // Runs work() on a thread of its own while the calling thread goes on:
  // the work writes this file and reads only what nobody changes meanwhile;
  // the owner makes no other call on the file until finish, close or discard,
  // which wait for the work. A failure to write is not reported on the
  // work's thread (the rest of its bytes are dropped): the wait discards the
  // file and stops the run with its message, on the owner's thread, and any
  // other stop of the work is raised there too; so is a failure to write
  // that the owner meets on any file after the work met its own, which
  // then names this file, the one that failed first. One work at a time. When
  // no thread can be started the work is done on the calling thread before
  // write_behind returns, its failures still raised by the wait.
  void write_behind(std::function<void()> work);
  // Waits for the work, with the failure handling above.
  void wait_behind();

  // Writes out what is buffered, puts the file on disk (sync_file) and
  // closes it; the final name stays as it was until close(). A failure
  // discards the file and stops the run with its message. Nothing more can
  // be written. Does nothing when the file is not open.
  void finish();
  // Completes the file: finishes it (when not finished yet), opens its
  // folder, renames it over the final name and puts the folder's entry on
  // disk (sync_folder). A failure before the rename (the folder's open too)
  // discards the file, one after it leaves the file under its name; either
  // stops the run with its message. Does nothing when the file is neither
  // open nor finished. While a Group is open, a file that is not written in
  // place is only finished and handed to the group, which renames it at its
  // commit.
  void close();
  // Closes without completing: a temporary file is removed, the final name
  // is left as it was. Never fails.
  void discard();

  // Open for writing (not yet finished, closed or discarded).
  bool is_open() const { return fd_ >= 0; }
  // Finished and waiting for close() to take the final name.
  bool is_finished() const { return finished_; }
  // The final name, as given to open.
  const std::string& name() const { return name_; }
  // The name the bytes go to until close (the final name when written in
  // place); "" once closed or discarded.
  std::string temp_name() const;
  // How the bytes reach the final name (as the last open found it).
  enum class Written {
    renamed,   // under a temporary name, renamed over the final name when closed
    appended,  // added to the end of the file under its final name (Mode::append)
    in_place,  // into a final name that is not a plain file (a device, a pipe)
  };
  Written written() const {
    return !in_place_ ? Written::renamed : appended_ ? Written::appended : Written::in_place;
  }

 private:
  struct direct_out;  // the blocks of a file written with direct I/O
  [[noreturn]] void fail(int err);
  [[noreturn]] void fail(int err, const std::string& tail);  // the message ends with tail
  void write_out(const char* p, std::size_t n);  // past the buffer, to the file
  void spill();   // the buffer to the file (direct blocks may still be on their way)
  bool widen(std::size_t n);  // the buffer doubled up to its full size while n more bytes do not fit
  void settle();  // every byte given so far in the file; a failure stops
  void stop_direct() noexcept;  // waits for the direct writer and drops its blocks
  void forget();  // leaves the list of open files

  std::string name_;
  // The temporary file: its descriptor (fd_ while open), its name and its
  // place on the list a stopping signal removes (handed to the open group
  // when the file is closed under one).
  tempfile::TempFile temp_;
  std::string target_;  // what close renames onto (a link's target)
  // The descriptor written: the temporary's (temp_ owns it), or, for a file
  // written in place, the object's own.
  int fd_ = -1;
  bool in_place_ = false;
  bool appended_ = false;  // opened with Mode::append (in place)
  bool sync_when_finished_ = false;    // put on disk when finished (a plain file)
  bool finished_ = false;  // closed, not yet renamed
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0, size_ = 0;
  unsigned long long out_ = 0;  // bytes handed on from the buffer
  memory::FilePages pages_;     // its pages in the page cache, under a group's watch
  bool direct_tried_ = false;   // direct I/O asked for (granted or not)
  std::unique_ptr<direct_out> direct_;
  threads::Thread behind_;         // the work of write_behind
  std::thread::id behind_id_;      // the thread running it (none when not running)
  std::exception_ptr behind_stop_; // how it ended, when not cleanly
  // The number of the work's failure to write (0: none), set on its thread
  // when it meets it: a failure of the owner afterwards names this file.
  std::atomic<unsigned long> behind_failed_{0};
};

// Files completed together. While a group is open (from its making to its
// commit or its end), close() of a file that is not written in place only
// finishes it: its bytes are on disk and its descriptor is closed (a
// descriptor of its own keeps its lock, see frame/tempfile), and its
// temporary stays on the list that a stopping signal removes, now held by
// the group (the file's object may be gone).
// commit() then checks every member's final name and folder and opens the
// folders, and only then renames every member over its final name in the
// order they were closed, removes what earlier runs left under the names
// given to remove_earlier, and puts the folders on disk, all of it under
// one signals::Hold, so that a stopping signal that comes meanwhile waits
// until every rename is made and on disk: it leaves the whole earlier set
// of files or the whole new one. A name or folder that fails its check, or
// a folder that cannot be opened (no descriptor left), stops the run before
// the first rename, with the whole earlier set. The folders are synced
// after the renames, each once. A group that ends without a commit (a
// stop, an exception) removes its members' temporaries, and every final
// name stays as it was; so does discard_all. A caller holds no Hold of its
// own around a commit: the commit's is enough, and a stop met under an
// outer one would be carried out before the commit's message is printed.
//
// Only a failure of the system (EIO, a file system gone read-only) can stop
// a rename in the middle of a commit: the files renamed before it then have
// their new content and the others keep their earlier one, and the message
// says which are which. A kill that cannot be caught (SIGKILL) between two
// renames leaves the same kind of mix, with the temporaries of the files
// not yet renamed: a caller whose files a later run reads closes them in an
// order that lets that run tell such a mix, and makes its group
// Order::kept, so that a loss of power or a crash of the system, after
// which the file system may keep a later rename and lose an earlier one,
// leaves only mixes of that kind too.
//
// Groups nest: a file goes to the innermost open one. Not copied or moved.
class Group {
 public:
  // What the renames of a commit leave after a crash of the system.
  enum class Order {
    // Which renames reach the disk is the file system's until the folders
    // are synced after the last.
    any,
    // The folders are synced after the first rename and before the last as
    // well (each folder with a rename not yet synced): a mix of earlier and
    // new files has the first member new and the last earlier, as a stop
    // between two renames leaves. One or two more syncs of the folder.
    kept,
  };
  explicit Group(Order order = Order::any);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Renames the members and closes the group (files closed afterwards go
  // to the group around it, or take their names at once). A failure stops
  // the run with a message that names the file and, when some were renamed
  // already, which files have their new content and which kept the earlier.
  void commit();
  // Removes the members' temporaries and closes the group; never fails.
  void discard() noexcept;
  // Has the commit remove what an earlier run left under `name`, a final
  // name this run does not write (as outfile::remove_earlier: a plain file
  // or a link, nothing else), after the renames and under their Hold, so
  // that it is not taken for a result of this run; a removal the system
  // refuses stops the run after the renames, naming the file.
  void remove_earlier(const std::string& name);

  bool is_open() const { return open_; }
  // The final names of the members waiting for the commit, in their order.
  std::vector<std::string> pending() const;

 private:
  friend class OutFile;
  friend void discard_all();
  struct Member {
    std::string name;    // as given to open
    std::string target;  // what the rename goes onto
    tempfile::TempFile temp;  // its temporary, still listed
  };
  void take(Member m);
  void leave() noexcept;  // off the chain of open groups

  std::vector<Member> members_;
  std::vector<std::string> removals_;  // remove_earlier's names, in order
  Group* outer_ = nullptr;
  Order order_;
  bool open_ = true;
};

// Files closed while an Ungrouped is alive take their names at once, also
// inside an open group: a file that another program reads while the run
// goes on (a plot's data and script). Nests like a group.
class Ungrouped {
 public:
  Ungrouped();
  ~Ungrouped();
  Ungrouped(const Ungrouped&) = delete;
  Ungrouped& operator=(const Ungrouped&) = delete;
};

// Completes every open file: the normal end of a run (under an open group,
// each joins the group).
void close_all();
// Discards every open file and the members of every open group: the error
// path of a run.
void discard_all();

// Removes what an earlier run left under a final name that this run does
// not write (a plain file or a link; nothing else is touched), so that it
// is not taken for a result of this run; a removal the system refuses
// stops the run with the file's name and the reason. (A group's
// remove_earlier does so as part of its commit.)
void remove_earlier(const std::string& name);

// ---------------------------------------------------------------- the set's lock

// One run at a time writes a set of results in a folder. A run holds its
// set from its start to its end: an open file description lock (a write
// lock) on the file ".<stem>.lock" of the folder, which the kernel drops
// when the run ends in any way, a kill too, and which reaches the server
// of a network file system that keeps locks (NFSv4, NFSv3 with its lock
// manager). The lock decides, not the file: a file left by a killed run
// blocks nothing, and the next run takes it over. The file holds the
// holder's program, process id and host, which a second run names. The
// stem names the set, so that programs writing different sets in one
// folder never block each other, and programs that write the same set
// (Morlaine and Morlaineb) share it.
//
// hold_set takes the lock for the rest of the run (a lock this process
// held before is given back first). Held by another run (still so after a
// moment, so that a run taking it or giving it back at that instant is
// not taken for one), the run stops: " another run is writing these
// results in ...: PROGRAM (process PID on host HOST) holds their lock
// "...""; where the holder's line cannot be read, it is named as a
// process that does not say which. Where no lock can be had (the file
// cannot be made: a folder the run cannot write, no descriptor left; the
// file system keeps no locks), the run goes on without one, as it did
// before any run held one: the run's own files then meet the same cause
// with their own messages, and a file system without locks says so on
// standard output.
void hold_set(const std::string& folder, const std::string& stem);
// Gives the set back: the lock file removed (under the lock, and only by
// the process that took it) and its descriptor closed. Nothing when none
// is held. program::run does so at the end of every run; a stopping
// signal removes the file too (frame/signals).
void release_set() noexcept;
// Gives the set back at the end of its scope (release_set): a program's
// run, whose set hold_set took on the way, also when the run is called
// without program::run.
class SetScope {
 public:
  SetScope() = default;
  ~SetScope() { release_set(); }
  SetScope(const SetScope&) = delete;
  SetScope& operator=(const SetScope&) = delete;
};

}  // namespace outfile
