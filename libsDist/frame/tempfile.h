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

#include <memory>
#include <string>

#include "frame/signals.h"

namespace tempfile {

// The numbering of the temporaries a process makes.
struct State {
  unsigned long counter = 0;  // last number used in a temporary name
  void reset();
};
State& state();

// Creates a new file next to target, under a name no other file has (the
// pattern above), on the list of temporaries that a stopping signal
// removes, and returns its descriptor (-1 with errno set on failure). The
// file is locked for its life where the file system keeps such locks
// (locked: its name says so with "l"); elsewhere its name says "n".
int create(const std::string& target, std::string& temp, std::unique_ptr<signals::TempFile>& listed, bool& locked);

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
// the system refuses to remove. Returns the number removed.
int remove_stale_temporaries(const std::string& folder = ".");

}  // namespace tempfile
