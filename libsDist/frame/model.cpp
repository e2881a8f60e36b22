/*
 * Hands out and clears the shared model description.
 */
#include "frame/model.h"

#include "frame/runtime.h"

namespace model {

State& state() { return runtime::instance<State>(); }

// Assigned in place: references from state() stay valid.
void State::reset() { *this = State{}; }

}  // namespace model
