#include "frame/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture.h"
#include "frame/matrix.h"

using testsupport::run_capture;

TEST(Runtime, FreeFormatLine) {
  EXPECT_EQ(runtime::free_line("number ", 2, 3, " after"), " number  2 3  after");
  EXPECT_EQ(runtime::free_line(0.8f, 0.1, -12), " 0.8 0.1 -12");
  EXPECT_EQ(runtime::free_line(), " ");
}

TEST(Runtime, StopCarriesMessageAndRunProgramFails) {
  int status = 0;
  std::string out = testsupport::capture_stdout([&] {
    status = runtime::run_program([] {
      runtime::say("before");
      runtime::stop("INPUT FILE EMPTY");
    });
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, " before\n INPUT FILE EMPTY\n");
}

TEST(Runtime, RunProgramSucceeds) {
  int status = -1;
  testsupport::capture_stdout([&] { status = runtime::run_program([] {}); });
  EXPECT_EQ(status, 0);
}

TEST(Runtime, FlushToZeroAfterStart) {
  runtime::set_fp_mode();
  volatile float tiny = std::numeric_limits<float>::min();
  volatile float half = tiny / 2.0f;
  EXPECT_EQ(half, 0.0f);
}

TEST(Runtime, UnitsReadLongLinesWholeAndRewind) {
  testsupport::TempDir dir;
  std::string long_line(10000, 'x');
  testsupport::write_file("f.txt", long_line + "\nsecond\r\n");
  runtime::Unit& u = runtime::open_unit(runtime::unit_parameters, "f.txt", "r");
  std::string line;
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line, long_line);
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line, "second\r");
  EXPECT_FALSE(u.read_line(line));
  u.rewind();
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line.size(), 10000u);
  runtime::close_unit(runtime::unit_parameters);
  auto r = run_capture([] { runtime::open_unit(runtime::unit_scratch, "missing.txt", "r"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("missing.txt"), std::string::npos);
}

TEST(Matrix, OneBasedColumnMajor) {
  Mat<double> a(2, 3);
  a(2, 1) = 5;
  a(1, 3) = 7;
  EXPECT_EQ(a.data()[1], 5);
  EXPECT_EQ(a.data()[4], 7);
  EXPECT_EQ(packed_pos(1, 1, 3), 1);
  EXPECT_EQ(packed_pos(2, 2, 3), 4);
  EXPECT_EQ(packed_pos(3, 3, 3), 6);
  EXPECT_EQ(packed_pos(50000, 50000, 50000), 1250025000LL);
}
