#include "frame/model.h"

namespace model {

State& state() {
  static State s;
  return s;
}

void State::reset() { *this = State{}; }

}  // namespace model
