// The list of temporaries that a stop removes, the Hold that keeps a change
// of it whole with its file operation, and the Printing guard that a stop
// waits for.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/signals.h"
#include "frame/signals_inner.h"

namespace signals {

using namespace detail;

constinit thread_local int detail::my_holds = 0;
constinit thread_local int detail::my_printing = 0;
constinit thread_local int detail::my_deferred = 0;

// Waits for the end of the process, which the handler running on another
// thread brings. What this thread has open no longer counts, so that the
// handler does not wait for it.
void detail::wait_for_the_end() {
  State& s = the_state;
  if (my_holds) s.holds.fetch_sub(my_holds);
  if (my_printing) s.printing.fetch_sub(my_printing);
  my_holds = my_printing = 0;
  for (;;) ::pause();
}

Printing::Printing() {
  ++my_printing;
  State& s = the_state;
  s.printing.fetch_add(1);
  if (s.stopping.load() != 0 && my_deferred == 0) wait_for_the_end();
}

Printing::~Printing() {
  the_state.printing.fetch_sub(1);
  --my_printing;
}

Hold::Hold() {
  ::pthread_sigmask(SIG_BLOCK, &fault_set(), &earlier_);
  ++my_holds;
  State& s = the_state;
  s.holds.fetch_add(1);
  // A handler has started: it reads the list once the holds open before it
  // are closed, and this thread's never are (but for the thread that
  // carries out a stop at the end of its own Holds).
  if (s.stopping.load() != 0 && my_deferred == 0) wait_for_the_end();
}

Hold::~Hold() {
  the_state.holds.fetch_sub(1);
  --my_holds;
  if (my_holds == 0 && my_deferred != 0) {
    // The stop that a signal began in this thread's Holds.
    ::pthread_sigmask(SIG_BLOCK, &held_set(), nullptr);
    const int sig = my_deferred;
    carry_out(sig, nullptr);
    ::_exit(128 + sig);
  }
  // A stop under way on another thread, which a signal to this one found
  // in the Hold: it goes on once the Hold is closed.
  if (my_holds == 0 && the_state.stopping.load() != 0) wait_for_the_end();
  ::pthread_sigmask(SIG_SETMASK, &earlier_, nullptr);
}

int list(const char* name) {
  State& s = the_state;
  const int limit = s.limit.load();
  for (int k = 0; k < limit; ++k) {
    const char* free_slot = nullptr;
    if (s.names[k].compare_exchange_strong(free_slot, name)) return k;
  }
  return -1;
}

void unlist(int slot) { the_state.names[slot].store(nullptr); }

std::vector<std::string> listed_names() {
  std::vector<std::string> v;
  for (const std::atomic<const char*>& slot : the_state.names)
    if (const char* name = slot.load()) v.emplace_back(name);
  return v;
}

}  // namespace signals
