// The genomic state and the small helpers shared by every genomic step.
#include "genomic/genomic.h"
#include "frame/machine.h"

namespace genomic {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

float seconds() { return machine::second(); }

void mywalltime() { say("   Wall time: ", machine::date_time_text()); }

void set_msg(int level) {
  State& s = state();
  say("** Setting MSG - old msg:", s.msg, "new msg:", level);
  s.msg = level;
}

}  // namespace genomic
