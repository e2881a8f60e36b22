// The frame's settings a test changed put back: every module's state of
// frame/units, machine, memory and threads as at the start of a process
// (the units open discarded first).
#pragma once

#include "frame/machine.h"
#include "frame/memory.h"
#include "frame/threads.h"
#include "frame/units.h"

namespace testsupport {

inline void reset_frame() {
  units::state().reset();
  machine::state().reset();
  memory::state().reset();
  threads::state().reset();
}

}  // namespace testsupport
