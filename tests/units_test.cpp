// Numbered text units: the one line reader of the library, which reads
// every line whole, NUL bytes included, whatever its length, so that a
// reader's check of a field names a NUL byte where it stands.
#include "frame/units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "frame/textop.h"
#include "frame_state.h"

namespace {

using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// The lines of the bytes as a reader takes them: split at each '\n', a
// last line without one counted, nothing else looked at.
std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> v;
  std::string cur;
  for (const char c : bytes) {
    if (c == '\n') {
      v.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) v.push_back(cur);
  return v;
}

// A line of n characters 'a' to 'z' in turn, with NUL bytes at the given
// places.
std::string line_of(std::size_t n, const std::vector<std::size_t>& nul_at) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<char>('a' + k % 26));
  for (const std::size_t k : nul_at)
    if (k < n) s[k] = '\0';
  return s;
}

// Lines of lengths around the reader's chunks of 4096 bytes (one byte
// short of one, one, one past, two, three), each without a NUL byte, with
// one at its start, in its middle, at its end and two, one after another;
// then empty lines, a carriage return kept, and a last line with a NUL byte
// and no line end. Every line read is the line written, numbered in turn.
TEST(Units, EveryLineIsReadWholeNulBytesIncluded) {
  testsupport::reset_frame();
  TempDir dir;
  std::string bytes;
  for (const std::size_t n : {1, 2, 100, 4094, 4095, 4096, 4097, 8190, 8191, 8192, 8193, 12289})
    for (const std::vector<std::size_t>& at : {std::vector<std::size_t>{}, {0}, {n / 2}, {n - 1}, {1, n - 2}})
      bytes += line_of(n, at) + "\n";
  bytes += "\n\n" + std::string("x\r") + "\n" + std::string("\0\0", 2) + "\n";
  for (const bool last_ended : {true, false}) {
    const std::string file = bytes + std::string("end\0", 4) + (last_ended ? "\n" : "");
    write_file("lines.txt", file);
    const std::vector<std::string> want = split_lines(file);
    units::Unit& u = units::open_unit(units::unit_scratch, "lines.txt", "r");
    std::string line;
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_TRUE(u.read_line(line)) << "line " << k + 1;
      ASSERT_EQ(line.size(), want[k].size()) << "line " << k + 1;
      ASSERT_TRUE(line == want[k]) << "line " << k + 1;
      ASSERT_EQ(u.line_number(), static_cast<long>(k + 1));
    }
    EXPECT_FALSE(u.read_line(line));
    EXPECT_TRUE(line.empty());
    // Read again from the start, the same.
    u.rewind();
    ASSERT_TRUE(u.read_line(line));
    EXPECT_TRUE(line == want[0]);
    units::close_unit(units::unit_scratch);
  }
}

// A NUL byte inside a word of a line stays in that word: the number check
// of the field names the file, the line and the field, and the next line
// is the next line of the file.
TEST(Units, ANulByteIsNamedByTheFieldItStandsIn) {
  testsupport::reset_readers();
  TempDir dir;
  write_file("p.txt", std::string("1 2\0x 3\n4 5\n", 12));
  units::open_unit(units::unit_scratch, "p.txt", "r");
  textop::line_words w(5, 10);
  textop::readline1(units::unit_scratch, w);
  ASSERT_EQ(w.n, 3);
  EXPECT_EQ(textop::whole_word(w, 1, units::unit_scratch, "the animal"), 1);
  const auto r = run_capture([&] { textop::whole_word(w, 2, units::unit_scratch, "the sire"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " p.txt, line 1, field 2: \"" + std::string("2\0x", 3) + "\" of the sire is not a whole number\n");
  textop::readline1(units::unit_scratch, w);
  ASSERT_EQ(w.n, 2);
  EXPECT_EQ(w.xc(1), "4");
  EXPECT_EQ(units::unit(units::unit_scratch).line_number(), 2);
  units::close_unit(units::unit_scratch);
}

}  // namespace
