// The result files of one run as a set, for the tests of runs stopped on
// the way (a signal, a full disk): which set a folder holds, the earlier
// run's, the new one's or a mix, and a run in a child process of the test
// whose completions, renames and folder syncs of its result files are
// hooked to raise a signal or to fail.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Name -> bytes of the files of `names` that exist in the current folder,
// each passed through `same` when given (a file that shows its run's times
// stripped of them).
using FileSet = std::map<std::string, std::string>;
using Sameness = std::function<std::string(const std::string& name, const std::string& bytes)>;
FileSet files_here(const std::vector<std::string>& names, const Sameness& same = {});

// "earlier" or "new" when the folder's files of `names` are exactly one of
// the two sets (taken by files_here with `same`), else "mixed:" and, for
// each name, "earlier", "new", "missing" or "other".
std::string which_set(const std::vector<std::string>& names, const FileSet& earlier, const FileSet& now,
                      const Sameness& same = {});

struct ChildRun {
  int status = -1;  // exit status; -1 when a signal ended it
  int signal = 0;   // the signal that ended it
  std::string out;  // its standard output and standard error
};

// Runs in_child in a child process of the test, its standard input the
// file `input`, its output through a pipe (no file of the folder), every
// signal at its default action, no core dump; in_child ends the child
// (_exit), and its return ends it with status 127.
ChildRun run_child(const std::function<void()>& in_child, const std::string& input);

// The same, started beside the test: its process id and the pipe of its
// output, until end_child reads the output to its end and waits for it.
struct ChildRunning {
  int pid = -1;
  int out = -1;
};
ChildRunning start_child(const std::function<void()>& in_child, const std::string& input);
ChildRun end_child(ChildRunning& c);

// Hooks of outfile's calls in the child, each counted from 1 over the run:
// at the at-th one, the file wait.mark is made (empty: none), the call
// waits until a file wait.until is there (empty: it does not wait; a
// minute at most), sig is raised (0: none) and then, with err, the call
// fails with that errno.
struct FileHook {
  int at = 0, sig = 0, err = 0;
};
struct FileWait {
  std::string mark, until;
};
// The completion of a file (its bytes put on disk), the rename of a
// group's member at its commit, the sync of a folder after renames.
void hook_completion(FileHook h, FileWait wait = {});
void hook_rename(FileHook h, FileWait wait = {});
void hook_folder_sync(FileHook h, FileWait wait = {});
// How many completions the hooks have seen.
int completions_seen();
// Every rename of a group's member and every sync of a folder after
// renames writes a line of its own on standard output from then on
// (" renamed", " folder synced"), beside what the hooks above do.
void tell_renames_and_syncs();

// Every stop of a run whose result files are `names`, `files` of them
// completed and renamed as one set: SIGTERM at each rename and at the
// folder's sync after them leaves the new set, a full disk at each file's
// completion (the last one too) stops the run with status 1 and leaves the
// earlier set, and no stop leaves a temporary. The folder gets the earlier
// set back before each run of `run` (in a child, standard input `input`);
// `same` as for which_set.
void expect_every_stop_leaves_one_set(const std::vector<std::string>& names, const FileSet& earlier,
                                      const FileSet& now, int files, const std::function<void()>& run,
                                      const std::string& input, const Sameness& same = {});

// A run under each limit of open descriptors (ulimit -n) from 4 up, until
// the first at which it ends with status 0 (64 at most): every one leaves
// either the earlier set or the whole new one and no temporary, one that
// ends with status 0 has the new set with its folder synced after the last
// rename, and one that does not has the earlier set (a failure never
// leaves a new set behind it). The folder gets the earlier set back before
// each run of `run` (in a child, standard input `input`, every descriptor
// past the standard three closed); `same` as for which_set. Returns the
// least limit at which the run ended with status 0 (0: none).
int expect_descriptor_limits_leave_one_set(const std::vector<std::string>& names, const FileSet& earlier,
                                           const FileSet& now, const std::function<void()>& run,
                                           const std::string& input, const Sameness& same = {});

// Two runs in one folder, the first's renames slowed: the first (run_a in
// a child, with the inputs in place) is held at its second rename, while
// inputs_b() writes the second's inputs and the second (run_b, in a child)
// runs; the second stops with status 1 at its start, naming the first (its
// process id and this host), and the first then goes on to its end with
// status 0. The folder holds the first's set (first_set, taken by
// files_here with `same`), no temporary, and no lock file (`lock`) once
// both have ended.
void expect_one_run_at_a_time(const std::vector<std::string>& names, const FileSet& first_set,
                              const std::function<void()>& inputs_b, const std::function<void()>& run_a,
                              const std::function<void()>& run_b, const std::string& input, const std::string& lock,
                              const Sameness& same = {});

}  // namespace testsupport
