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

// Hooks of outfile's calls in the child, each counted from 1 over the run:
// at the at-th one, sig is raised (0: none) and then, with err, the call
// fails with that errno.
struct FileHook {
  int at = 0, sig = 0, err = 0;
};
// The completion of a file (its bytes put on disk), the rename of a
// group's member at its commit, the sync of a folder after renames.
void hook_completion(FileHook h);
void hook_rename(FileHook h);
void hook_folder_sync(FileHook h);
// How many completions the hooks have seen.
int completions_seen();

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

}  // namespace testsupport
