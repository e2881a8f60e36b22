// Outside programs started without a shell: the plotting program of the
// genomic diagnostics, which runs on while the run goes on or is waited
// for until it ends.
//
// A program is looked up on PATH and given its arguments as they are: no
// command line is built or interpreted, so no text of an input file can
// change what is run. Its standard input is /dev/null; its standard output
// and error are those of the run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace process {

// A started program: its process id, or -1 with the reason (an errno
// value) in error.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// Starts program with the arguments; standard output is flushed first so
// that the program's lines follow the run's.
Started start(const std::string& program, const std::vector<std::string>& args);

// Waits without a time limit until a started program has ended: its exit
// code, or -1 when it could not be waited for or was ended by a signal.
int wait(pid_t pid);

// start, then wait: the exit code, or -1 when the program could not be
// started or waited for.
int run(const std::string& program, const std::vector<std::string>& args);

}  // namespace process
