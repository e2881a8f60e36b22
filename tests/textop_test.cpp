#include "frame/textop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "capture.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame_state.h"

using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Every test starts from the start state of the units, the model and the
// readers.
class Textop : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::reset_readers(); }
};

}  // namespace

TEST_F(Textop, ReadlineWordsAndIntegers) {
  TempDir dir;
  write_file("f.txt",
             "   DATAFILE   # comment\n"
             "  # whole comment line\n"
             "\n"
             "a#b c\n"
             "3 -12 0042 12ab abc - 12345678901 9999999999\n");
  units::open_unit(units::unit_scratch, "f.txt", "r");
  textop::line_words w(10, 40);
  textop::readline(units::unit_scratch, w);
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(w.xc(1), "DATAFILE");
  textop::readline(units::unit_scratch, w);
  EXPECT_EQ(w.n, 0);  // an empty line is a line
  textop::readline(units::unit_scratch, w);
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(w.xc(1), "a");
  w.x.fill(77);  // a long or out-of-range word must not keep an old value
  textop::readline(units::unit_scratch, w);
  ASSERT_EQ(w.n, 8);
  int expect[] = {3, -12, 42, 12, 0, 0, 0, 0};
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(w.x(k), expect[k - 1]) << k;
  EXPECT_EQ(w.xc(7), "12345678901");
  textop::readline(units::unit_scratch, w);
  EXPECT_EQ(w.n, -1);

  units::unit(units::unit_scratch).rewind();
  textop::readline1(units::unit_scratch, w);
  textop::readline1(units::unit_scratch, w);
  EXPECT_EQ(w.n, 4);
  EXPECT_EQ(w.xc(1), "#");
}

TEST_F(Textop, LongLinesAreReadWhole) {
  TempDir dir;
  std::string pad(1000, ' ');
  write_file("f.txt", "a" + pad + "b\n" + "OPTION long" + pad + "7\n");
  units::open_unit(units::unit_parameters, "f.txt", "r");
  textop::line_words w(5, 40);
  textop::readline(units::unit_parameters, w);
  ASSERT_EQ(w.n, 2);
  EXPECT_EQ(w.xc(2), "b");
  int n = 0;
  Vec<float> x(1);
  textop::getoption("long", n, &x);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(x(1), 7.0f);
}

TEST_F(Textop, CapacityMessageAndRealSplitting) {
  TempDir dir;
  std::string line;
  for (int k = 1; k <= 41; ++k) line += std::to_string(k) + " ";
  write_file("f.txt", line + "\n1.5 2e3 x 0.12345678901234 7\n");
  units::open_unit(units::unit_scratch, "f.txt", "r");
  textop::line_words w(40, 40);
  auto r = run_capture([&] { textop::readline(units::unit_scratch, w); });
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " Error in nums splitting string starting: \n " + line.substr(0, 80) +
                           "\n into m: 40 items\n");
  textop::real_words f(5, 50);
  textop::readlinef(units::unit_scratch, f);
  ASSERT_EQ(f.n, 5);
  EXPECT_EQ(f.x(1), 1.5f);
  EXPECT_EQ(f.x(2), 2000.0f);
  EXPECT_EQ(f.x(3), 0.0f);
  EXPECT_EQ(f.x(4), 0.1234567890f);  // first 12 characters only
  EXPECT_EQ(f.x(5), 7.0f);
}

TEST_F(Textop, GetOption) {
  TempDir dir;
  write_file("p.txt",
             "OPTION SNP_file\n"
             "OPTION SNP_file geno.txt\n"
             "option lower 1\n"
             "OPTION alpha 7 # note\n"
             "OPTION tol 0.5 1e-3 abc\n");
  units::open_unit(units::unit_parameters, "p.txt", "r");
  int n = 9;
  Vec<float> x(10);
  Vec<std::string> xc(10);
  textop::getoption("SNP_file", n, &x, &xc);
  EXPECT_EQ(n, 0);  // the first matching line wins
  textop::getoption("lower", n, &x, &xc);
  EXPECT_EQ(n, -1);
  textop::getoption("missing", n);
  EXPECT_EQ(n, -1);
  textop::getoption("SNP_file   ", n);  // trailing blanks of the name do not count
  EXPECT_EQ(n, 0);
  textop::getoption("alpha", n, &x, &xc);
  ASSERT_EQ(n, 3);  // the comment's words count as values
  EXPECT_EQ(xc(1), "7");
  EXPECT_EQ(x(1), 7.0f);
  EXPECT_EQ(xc(2), "#");
  Vec<double> d(3);
  textop::getoption_r8("tol", n, d, &xc);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(d(1), 0.5);
  EXPECT_EQ(d(2), static_cast<double>(1e-3f));  // carries single precision
  EXPECT_EQ(d(3), 0.0);
  EXPECT_EQ(xc(3), "abc");
}

// The lookup keeps the line its option stands on (for the stop on a value),
// and 0 for an option it does not find.
TEST_F(Textop, GetOptionKeepsTheLineOfTheOption) {
  TempDir dir;
  write_file("p.txt", "DATAFILE\n# OPTION seed 1 2\nOPTION cat 2\n\nOPTION seed 3 4\nOPTION seed 5 6\n");
  units::open_unit(units::unit_parameters, "p.txt", "r");
  int n = 0;
  Vec<std::string> xc(2);
  textop::getoption("seed", n, nullptr, &xc);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(xc(1), "3");
  EXPECT_EQ(textop::state().option_line, 5);
  textop::getoption("cat", n);
  EXPECT_EQ(textop::state().option_line, 3);
  textop::getoption("prior", n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(textop::state().option_line, 0);
}

// The integer words of the splitter's rule as texts and back: the leading
// digits of a text, a leading "-" negating them, up to the count; numbers
// written with blanks between them from the buffer's first character, the
// rest of the buffer left as it was.
TEST_F(Textop, DecodeAndPack) {
  EXPECT_EQ(textop::decode("-12x", 4), -12);
  EXPECT_EQ(textop::decode("x12", 3), 0);
  EXPECT_EQ(textop::decode("12345", 3), 123);
  std::string buf(10, '.');
  int len = 0;
  textop::pack(buf, len, Vec<int>{10, -3, 0}, 3);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(buf, "10 -3 0...");
}
