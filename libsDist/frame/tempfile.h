// The temporaries of result files: their names, which tell whose each is
// (the tags of the process, the boot, the pid namespace and the host),
// the lock a writer holds on its temporary for the file's whole life, and
// the removal at a run's start of what runs killed beyond any handler
// left.
//
// The temporaries of a run that a kill no handler sees (SIGKILL: the
// kernel's out-of-memory killer, a batch system's hard kill) ended stay
// behind; the next run whose working folder holds them removes them
// (program::run calls remove_stale_temporaries on the working
// folder at the start of every program; temporaries beside a result
// written into another folder stay until a run starts there). So that
// it never touches another run's, a temporary's name tells whose it is:
//
//    <final name>.tmp<process id>.<k>.<start>.<boot>.<pid namespace>.<lock>.<host>
//
// k counts the files the run opened, start is the process's start (clock
// ticks after the boot, from /proc; 0 where it cannot be read), boot the
// kernel's boot (boot_tag), pid namespace the one the process id is of
// (pid_namespace), lock "l" where the writer holds an open file
// description lock on the file from its creation to its rename or removal
// (through a group's wait too), "n" where the file system keeps no such
// lock, and host the host's name (host_tag). A final name near the longest
// a folder entry may have gets "sdist" in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>


namespace tempfile {

// The numbering of the temporaries a process makes (k of the pattern).
struct State {
  unsigned long counter = 0;  // last number used in a temporary name
  // The work of one thread of a start's judgement of its folder's
  // temporaries (remove_stale_temporaries), in temporaries to open, a
  // look at a writer's process counting as 3: a folder with two shares or
  // more is judged on a thread for each whole share, up to 8 and the
  // processors the process may use, in batches of at most 64 names (and
  // no more than a share). A test lowers it to judge a small folder on
  // threads.
  std::size_t scan_share = 500;
  void reset();
};
State& state();

// A temporary file, the one owner of its descriptor, its name and its
// place on the list that a stopping signal removes (frame/signals): listed
// from its creation until it is renamed onto its final name or removed,
// each change of the list made in a signals::Hold together with the file
// operation that goes with it. Destroyed while listed, it is removed.
// Moved (a group takes its members' temporaries), the name stays where it
// was, listed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the new file `name` (opened for writing; never an existing
  // file) with the given permissions, and lists it (a file this object
  // held before is removed first). Returns its descriptor, which the
  // object owns (close, rename_to and remove close it), or -1 with errno
  // set: EEXIST when a file has that name, signals::list_full when the list
  // is full, or the reason open gives.
  int create(const std::string& name, mode_t mode);
  // Creates a new file next to target (its final name), under a name no
  // other file has (the pattern above), as create does. The file is locked
  // for its life where the file system keeps such locks (its name says so
  // with "l"); elsewhere its name says "n".
  int create_for(const std::string& target);
  // Closes the descriptor that create gave (the file's bytes written); a
  // file locked for its life keeps its lock on a descriptor of its own
  // (on this one, where no other is to be had) until its rename or
  // removal. 0, or -1 with errno set as close sets it. Nothing when it is
  // closed already.
  int close();
  // A call made after the rename under the same Hold (the sync of the
  // folder's entries), so that a stopping signal that comes meanwhile is
  // taken once it is done: call(fd), whose errno goes to err when it fails.
  struct Then {
    int fd = -1;
    int (*call)(int) = nullptr;
    int err = 0;
  };
  // Renames the file onto `to` and takes it off the list, then makes the
  // call of `then` (when given and the rename is made). Returns 0, or -1
  // with errno set (the file then stays listed under its name).
  int rename_to(const std::string& to, Then* then = nullptr);
  // Removes the file and takes it off the list, its descriptors closed;
  // nothing when not listed. errno is kept.
  void remove();

  bool listed() const { return slot_ >= 0; }
  // The descriptor create gave, until close (-1: none).
  int fd() const { return fd_; }
  // Locked for its life (its name says "l").
  bool locked() const { return locked_; }
  // Its name while listed; "" otherwise.
  const char* name() const { return name_ ? name_ : ""; }

 private:
  void close_all() noexcept;  // the descriptors, open and kept
  int slot_ = -1;
  char* name_ = nullptr;  // the text on the list
  int fd_ = -1;           // from create, until close
  int kept_ = -1;         // the lock's own, from close to the rename or removal
  bool locked_ = false;
};

// The host's name as temporary names carry it: every character but
// letters, digits and '-' (a '.' of a domain) made '_', so that the tag
// holds no '.' and a name tells its host exactly.
std::string host_tag();
// The kernel's boot as temporary names carry it: the 32 hexadecimal digits
// of /proc/sys/kernel/random/boot_id (a new one at every boot, the same in
// every container and pid namespace of that kernel), or "0" when it cannot
// be read.
std::string boot_tag();
// The pid namespace of this process (the inode of /proc/self/ns/pid); 0
// when it cannot be read.
unsigned long long pid_namespace();
// The start of process pid (clock ticks after the boot, the 22nd field of
// /proc/<pid>/stat); 0 when it cannot be read.
unsigned long long process_start(pid_t pid);
// Removes from `folder` every plain file whose name is a temporary name of
// the suite (the pattern above, whatever its host tag) whose writer is
// known to be gone; any doubt keeps the file:
// - of another boot (or a boot that cannot be read, here or in the name):
//   kept. It was written by another machine that shares the folder, or
//   here before a restart; neither its process ids nor its locks can be
//   told from here (a network file system's locks need not reach another
//   machine: a mount without them keeps each machine's to itself);
// - its lock held (tried as a read lock on a read-only open of its own):
//   kept, whatever else the name says;
// - of this boot, "l" and its lock free: removed, whatever its host tag
//   (a container's own host name, `unshare --uts`) and pid namespace, and
//   whether or not its writer was reaped yet (a zombie holds no
//   descriptor): the one kernel that every such lock is of drops it only
//   when the last descriptor of its writer's open goes;
// - of this boot and pid namespace, with this host's tag, "n" (or a lock
//   that cannot be tried): removed when its process is gone (no process
//   has its id, the one that has it is a zombie, or it started at another
//   time than the name says: the id given again);
// - any other: kept (its id tells nothing here, and it held no lock).
// A file is removed under the lock taken here, so that a writer that
// takes its lock after the file's creation sees that it is gone (and makes
// another). Any other name, a folder or a link is left alone; so is a file
// the system refuses to remove. Each writer's process is looked at once,
// however many names it left, and before any of its "n" files is opened:
// one that lives keeps them with no look at each; each "l" file's own lock
// is tried. The names are read once; a folder of many is judged on a few
// threads beside the reading (State::scan_share), each name on its own,
// so that what is removed is the same on any number of threads (a thread
// the system refuses leaves its work to the calling thread). Returns the
// number removed.
int remove_stale_temporaries(const std::string& folder = ".");

}  // namespace tempfile
