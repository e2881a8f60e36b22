// The frame's settings a test changed put back: every module's state of
// frame/units, machine, memory and threads as at the start of a process
// (the units open discarded first); with reset_readers, also the model
// description and the line readers' store.
#pragma once

#include "frame/machine.h"
#include "frame/memory.h"
#include "frame/model.h"
#include "frame/textop.h"
#include "frame/threads.h"
#include "frame/units.h"

namespace testsupport {

inline void reset_frame() {
  units::state().reset();
  machine::state().reset();
  memory::state().reset();
  threads::state().reset();
}

inline void reset_readers() {
  reset_frame();
  model::state().reset();
  textop::state().reset();
}

}  // namespace testsupport
