// Test helpers: capture what code writes to standard output, and run code
// that must stop with a given message.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/runtime.h"

namespace testsupport {

// Runs f and returns everything it wrote to standard output (C stdio).
std::string capture_stdout(const std::function<void()>& f);

struct StopResult {
  bool stopped = false;
  std::string output;  // standard output written before the stop
  std::string message; // the stop's text
};

// Runs f, capturing standard output; records whether it stopped and with
// which text.
StopResult run_capture(const std::function<void()>& f);

// Writes text to a file (binary, as given).
void write_file(const std::string& path, const std::string& text);
// A folder made afresh (emptied when it exists) holding the given files,
// their names relative to it, their folders made as needed.
void write_tree(const std::string& root, const std::map<std::string, std::string>& files);
std::string read_file(const std::string& path);
// The names in the current folder that are temporaries of output files
// (".tmp" in the name), sorted: what a stop must not leave.
std::vector<std::string> temporaries_here();
// The lines of a text without their line ends (a last line without one
// counts; an empty text has none).
std::vector<std::string> lines_of(const std::string& text);

// The data of every whole record of a framed binary file, in order (a
// file that cannot be opened fails the test and gives none).
std::vector<std::string> framed_records(const std::string& file);

// A whole program run through the shell.
struct CommandResult {
  int status = -1;  // exit status; -1 when the program did not exit (a signal)
  std::string out;  // its standard output and standard error
};

// Runs a shell command in the current folder, its standard output and
// standard error going to output_file there, and returns its exit status
// and what it wrote.
CommandResult run_command(const std::string& command,
                          const std::string& output_file = "command_output.txt");

// A program running beside the test: its process id and the writing end
// of the pipe that is its standard input.
struct Background {
  pid_t pid = -1;
  int input = -1;
  int signal = 0;  // once it ended: the signal that ended it (0: it exited)
};

// Starts the program argv[0] (a path) with the other arguments, in the
// current folder, its standard input a pipe whose writing end the test
// holds, its standard output and standard error going to output_file. It
// starts with no signal blocked and every signal at its default action,
// whatever the test inherited (a shell ignores SIGINT for a command it
// starts in the background), except the signals in `ignored`; it dumps no
// core. Given output_fd (0 or more), its standard output goes to that
// descriptor instead (the writing end of a pipe the test reads), and only
// its standard error to output_file.
Background start_background(const std::vector<std::string>& argv, const std::string& output_file,
                            const std::vector<int>& ignored = {}, int output_fd = -1);

// Closes the program's standard input and waits for it to end: the status
// a shell shows (its exit status, or 128 + the signal that ended it, which
// is then in b.signal), or -1 when it cannot be waited for. Given `seconds`
// (above 0), a program still running after them is killed (SIGKILL, which
// is then in b.signal) and the test fails: a program that hangs.
int wait_background(Background& b, double seconds = 0);

// The line with which a run stopped by a signal ends ("SIGTERM", 15, and
// the number of temporary files its handler removed).
std::string stopped_line(const std::string& signal_name, int number, int removed);

// Asks cond() every 100 microseconds until it holds (true) or `seconds`
// have gone by (false).
bool wait_until(const std::function<bool()>& cond, double seconds = 60);

// Whether files in `folder` take direct writes (a probe file opened with
// O_DIRECT and written one aligned block; a tmpfs takes none).
bool takes_direct_io(const std::string& folder);

// Sets PATH for the life of the object (so that a program started by the
// code under test is a stand-in of the test) and restores it afterwards.
struct PathFor {
  explicit PathFor(const std::string& path);
  ~PathFor();
  PathFor(const PathFor&) = delete;
  PathFor& operator=(const PathFor&) = delete;
  std::string old;
};

// A fresh empty folder under the system's temporary folder; the test's
// working directory is changed into it while the object lives.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
 private:
  std::string path_, old_;
};

}  // namespace testsupport
