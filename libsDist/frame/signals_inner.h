// What the files of module signals share, and no other module includes:
// the list and the flags (the one State, there before any code runs), the
// Holds and printing guards of each thread, the signal sets a stop and a
// Hold hold off, the wait for the end of a stop under way on another
// thread and the stop itself.
#pragma once

#include <signal.h>

#include "frame/signals.h"

namespace signals::detail {

// Constant-initialized: there before any code runs, never destroyed.
extern constinit State the_state;

// Holds and printing guards open on this thread (set up with the program,
// no allocation: the handler may read them on any thread).
extern constinit thread_local int my_holds;
extern constinit thread_local int my_printing;
// The signal whose stop this thread carries out once its last Hold closes
// (0: none).
extern constinit thread_local int my_deferred;

// The signals that a stopping thread (a handler's, stop_process's) takes
// no more: every stopping signal, the faults too, as kill sends them (a
// Hold holds off only the faults). A fault the thread itself causes while
// they are held off is not held: the kernel ends the process by it at
// once, by its default action.
const sigset_t& held_set();
// The signals a Hold holds off: the faults, as kill or raise sends them
// (the handler of a fault cannot wait for the end of the Hold: a fault's
// instruction would run again). The others reach a thread in a Hold: their
// stop begins at once and is carried out as the thread's last Hold closes.
const sigset_t& fault_set();

// Waits for the end of the process, which the handler running on another
// thread brings. What this thread has open no longer counts, so that the
// handler does not wait for it.
[[noreturn]] void wait_for_the_end();

// Carries out the stop of sig on this thread, which takes no other stopping
// signal: the temporaries removed, the line, the end by the signal (a fault
// queued again returns; context: the handler's, for the mask its return
// brings back).
void carry_out(int sig, const siginfo_t* info, void* context = nullptr);

}  // namespace signals::detail
