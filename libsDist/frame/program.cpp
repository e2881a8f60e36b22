#include "frame/program.h"

#include <pthread.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "frame/memory.h"
#include "frame/outfile.h"
#include "frame/tempfile.h"
#include "frame/runtime.h"
#include "frame/signals.h"
#include "frame/threads.h"
#include "frame/units.h"

namespace program {

int run(const std::function<void()>& body) {
  runtime::set_fp_mode();
  // Standard output goes out line by line, to a file or a pipe too: a run
  // ended by a signal (whose handler cannot flush it) has written every
  // line it printed, and the handler's line starts where a line ends.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // The threads the C library starts for other libraries (the BLAS
  // library's workers, the OpenMP runtime's team) take no larger stacks
  // than the program's own (threads::thread_stack_bytes), whatever
  // `ulimit -s` says.
  {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attr) == 0) {
      if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > static_cast<std::size_t>(threads::thread_stack_bytes()) &&
          ::pthread_attr_setstacksize(&attr, static_cast<std::size_t>(threads::thread_stack_bytes())) == 0)
        (void)::pthread_setattr_default_np(&attr);
      ::pthread_attr_destroy(&attr);
    }
  }
  // A signal that ends the process removes the temporary files of the
  // results being written, prints its line and ends the run by itself; the
  // handlers stay to the process's end (frame/signals).
  signals::install();
  // What runs killed beyond any handler (SIGKILL) left in the working
  // folder: the temporaries of processes of this host that are gone.
  tempfile::remove_stale_temporaries(".");
  memory::clear_refusal();
  // Under a memory limit (the groups read, and their growth watched from
  // now on): the malloc arenas bounded before any other thread allocates.
  if (memory::limits_now().any()) memory::bound_arenas();
  int status = 0;
  try {
    body();
    // Output files still open are complete: they take their names now.
    units::close_all_units();
    outfile::close_all();
  } catch (const runtime::Stop& s) {
    runtime::out(s.text);
    status = 1;
  } catch (const std::bad_alloc&) {
    runtime::out_line(" out of memory");
    runtime::out(memory::refusal_line());
    status = 1;
  } catch (const std::length_error&) {
    runtime::out_line(" out of memory: a size read from the input is too large");
    status = 1;
  } catch (const std::exception& e) {
    runtime::out_line(std::string(" internal error: ") + e.what());
    status = 1;
  }
  if (status != 0) units::discard_all_units();
  // The run's set is given back once its files are renamed or removed.
  outfile::release_set();
  {
    const signals::Printing printing;
    std::fflush(stdout);
  }
  return status;
}

}  // namespace program
