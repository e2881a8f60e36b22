// The run of a program: what every program's main does around its body
// (program::run), the frame's start-up and the end of the run, normal or
// stopped.
#pragma once

#include <functional>

namespace program {

// Runs a program body: sets the floating-point mode, runs the body, and turns
// a Stop (or running out of memory) into its message on standard output and
// exit status 1. Returns the exit status for main. Output files still open
// when the body ends are completed (units::close_all_units); after a stop
// they are discarded, leaving earlier files under their names as they were.
// Running out of memory prints " out of memory" and the line of the limit
// that refused the request, with the figures of that moment (the one rule and
// wording of frame/limits: of the address-space and data limits, the one the
// request did not fit in; a control group's limit, where its check refused:
// the one allocation path, memory::take). It installs the
// handlers of the signals that end a process (signals::install), which stay
// to the process's end: such a signal removes the temporary files of the
// output files, prints one line on standard output and ends the process by
// that signal. Standard output is line-buffered from the start, and what goes
// to it is printed under a signals::Printing guard, so that the handler's
// line is the last. It removes the temporaries that runs killed beyond any
// handler (SIGKILL) left in the working folder
// (tempfile::remove_stale_temporaries), and gives back at the end the set of
// results the run held (outfile::release_set). Under a memory limit it bounds the
// malloc arenas first (memory::bound_arenas), and under a control group's it
// watches the run's growth from then on (memory::take). The threads the
// C library starts for other libraries get no larger a stack than the
// program's own (threads::thread_stack_bytes).
int run(const std::function<void()>& body);

}  // namespace program
