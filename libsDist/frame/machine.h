// The machine a run has: its clocks (processor time, wall-clock time, the
// date and time of the run's lines), the processors its threaded steps
// may use (the affinity set and the CPU quota of the control groups), the
// width of the vector kernels the processor can run, and where the
// process's control groups are found (read by frame/memory too).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "frame/limits.h"

namespace machine {

// ---------------------------------------------------------------- clocks

float second();            // CPU seconds used by the process so far
double wall_seconds();     // wall-clock seconds since an arbitrary origin
// "MM-DD-YYYY  HHh MMm SSs mmm" of the current local date and time.
std::string date_time_text();

// ---------------------------------------------------------------- processors

// Processors the threaded steps may use: state().threads when set;
// otherwise those of the process's affinity set, no more than the CPU quota
// of its control group (and of every group above it) allows; at least 1.
int usable_cpus();

// ---------------------------------------------------------------- vector kernels

// Kernels that have a build for 512-bit vectors (x86-64-v4: AVX-512 F, BW,
// CD, DQ and VL, with AVX2, BMI and POPCNT) beside their plain one compile
// that build between SDIST_WIDE_BEGIN and SDIST_WIDE_END, only where
// SDIST_WIDE_KERNELS is defined (x86-64 with GCC), and call it when
// wide_vectors() is true:
//
//   #ifdef SDIST_WIDE_KERNELS
//     if (machine::wide_vectors()) return wide::kernel(...);
//   #endif
//     return base::kernel(...);
//
// Both builds give the same results to the last bit: the wide one only
// does the same operations in the same order on more elements at once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SDIST_WIDE_KERNELS 1
#define SDIST_WIDE_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"arch=x86-64-v4\")")
#define SDIST_WIDE_END _Pragma("GCC pop_options")
#endif
// Kernels whose loops are left to the compiler's vectoriser turn it on with
// its dynamic cost model. A kernel built for both widths keeps its loop in
// an always-inline body that its plain and wide functions call.
#define SDIST_VECTORISE __attribute__((optimize("tree-loop-vectorize", "vect-cost-model=dynamic")))

// True when the wide builds of the kernels are to be run: the processor
// (and the system, which must save the wide registers) has x86-64-v4. Asked
// of the processor once and kept in state().wide_vectors; false where
// SDIST_WIDE_KERNELS is not defined.
bool wide_vectors();

// ---------------------------------------------------------------- state

// The processors the threads use, and where the groups are found.
struct State {
  // Processors the threaded steps may use (0: those the process may run
  // on, affinity and quota; see usable_cpus).
  int threads = 0;
  // Where the control group of the process is found, and where the groups
  // are mounted (a test points them at a tree of its own).
  std::string proc_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
  // Processors the groups' quotas allow, read once (0: no quota; -1: not
  // read yet).
  int cgroup_cpus = -1;
  // Whether the wide builds of the vector kernels run (see wide_vectors):
  // -1 not asked yet, 0 the plain builds, 1 the wide ones. A test sets 0 to
  // compare the plain builds with the wide ones on a processor that has
  // them (1 on one that has not would fault).
  std::atomic<int> wide_vectors{-1};
  // Guards cgroup_cpus and the paths, which threads read and set.
  std::mutex lock;

  // The settings above go back to their start values.
  void reset();
};
State& state();

// Where the process's control groups are found (the state's paths, read
// under its lock).
limits::Groups groups();

}  // namespace machine
