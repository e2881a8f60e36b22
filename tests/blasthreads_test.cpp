// The BLAS library's threads after the start-up call of the programs: the
// default build runs the library on one thread; a pool started again from
// a thread with the floating-point control set computes with that control
// in every worker (subnormal numbers flushed to zero, as on the main
// thread); a thread inherits the control of the thread that creates it.
#include "dense/blasthreads.h"

#include <gtest/gtest.h>

#include <thread>

#include "blas_pool.h"
#include "frame/runtime.h"

namespace {

using testsupport::nonzero_in_subnormal_product;
using testsupport::uniform_value_of_product;

// Large enough that the library splits the product among its threads.
constexpr int kM = 1024, kN = 1024, kK = 256;

}  // namespace

// As a program starts: the control set by run_program, then the start-up
// call as the first thing of the body.
TEST(BlasThreads, StartProgramLeavesTheDefaultBuildOneThreadThatFlushes) {
  testsupport::clear_fp_mode();
  blasthreads::set_num_threads(4);
  int status = runtime::run_program([] {
    blasthreads::start_program();
    EXPECT_EQ(blasthreads::max_threads(), 1);
    EXPECT_EQ(blasthreads::blas_domain_max_threads(), 1);
    EXPECT_EQ(nonzero_in_subnormal_product(kM, kN, kK), 0);
    EXPECT_EQ(uniform_value_of_product(kM, kN, kK), kK / 2);
  });
  EXPECT_EQ(status, 0);
}

// Workers started while the control was the default one (four threads set
// before the control), then the pool started again: every worker flushes,
// the count stays, and the workers are there again.
TEST(BlasThreads, RestartedPoolFlushesSubnormalsInEveryWorker) {
  testsupport::clear_fp_mode();
  blasthreads::set_num_threads(4);
  blasthreads::restart_pool();
  EXPECT_TRUE(testsupport::fp_mode_set());
  EXPECT_EQ(blasthreads::max_threads(), 4);
  EXPECT_GE(testsupport::process_threads(), 4);
  EXPECT_EQ(nonzero_in_subnormal_product(kM, kN, kK), 0);
  EXPECT_EQ(uniform_value_of_product(kM, kN, kK), kK / 2);
  // A larger count later adds workers from the calling thread, which has
  // the control.
  blasthreads::set_num_threads(8);
  EXPECT_EQ(nonzero_in_subnormal_product(kM, kN, kK), 0);
}

#if defined(__x86_64__)
// What restart_pool relies on: a new thread starts with the control of the
// thread that creates it.
TEST(BlasThreads, NewThreadInheritsTheControl) {
  for (bool set : {true, false}) {
    if (set)
      runtime::set_fp_mode();
    else
      testsupport::clear_fp_mode();
    bool seen = !set;
    std::thread([&] { seen = testsupport::fp_mode_set(); }).join();
    EXPECT_EQ(seen, set);
  }
}
#endif
