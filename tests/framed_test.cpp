// Framed binary records: the bytes written, reading back, a clean end of
// file, and every kind of damaged frame told apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "frame/framed.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Framed, WritesLengthWordsAroundEachRecord) {
  TempDir dir;
  framed::Writer w("f.bin");
  std::string rec;
  framed::put_i4(rec, 1);
  framed::put_i4(rec, -2);
  framed::put_f8(rec, 0.5);
  w.write(rec);
  w.write("");
  w.write("abc");
  EXPECT_EQ(w.records(), 3);
  w.close();
  EXPECT_EQ(read_file("f.bin"), bytes({16, 0, 0, 0, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f,
                                       16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}) +
                                    "abc" + bytes({3, 0, 0, 0}));
  framed::Reader r;
  ASSERT_TRUE(r.open("f.bin"));
  std::string data;
  ASSERT_EQ(r.read(data), framed::Status::record);
  EXPECT_EQ(framed::get_i4(data.data()), 1);
  EXPECT_EQ(framed::get_i4(data.data() + 4), -2);
  EXPECT_EQ(framed::get_f8(data.data() + 8), 0.5);
  ASSERT_EQ(r.read(data), framed::Status::record);
  EXPECT_EQ(data, "");
  ASSERT_EQ(r.read(data), framed::Status::record);
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(r.record_number(), 3);
  EXPECT_EQ(r.read(data), framed::Status::end);
  EXPECT_EQ(r.record_number(), 3);
}

TEST(Framed, RecordsWrittenTogetherGiveTheSameBytes) {
  // Three records of 6 bytes in one call, then one alone: the file of one
  // write per record, worked out by hand.
  TempDir dir;
  framed::Writer w("g.bin");
  w.write_records("abcdefghijklmnopqr", 6);
  w.write_records("", 6);
  w.write("xy");
  EXPECT_EQ(w.records(), 4);
  w.close();
  const std::string six = bytes({6, 0, 0, 0});
  EXPECT_EQ(read_file("g.bin"), six + "abcdef" + six + six + "ghijkl" + six + six + "mnopqr" + six +
                                    bytes({2, 0, 0, 0}) + "xy" + bytes({2, 0, 0, 0}));
  // Bytes that are not whole records are refused, naming the file.
  framed::Writer v("h.bin");
  const auto r = testsupport::run_capture([&] { v.write_records("abcdefg", 6); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("h.bin"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("7 bytes are not whole records of 6"), std::string::npos) << r.message;
}

TEST(Framed, EachCallOfRecordsWritesOnlyItsOwn) {
  // Calls of many records, then fewer and shorter ones, none, and more
  // again on one writer: the file and the tap hold what one write() per
  // record gives, never bytes of an earlier, longer call.
  TempDir dir;
  struct Call {
    std::size_t size, count;
  };
  const std::vector<Call> calls = {{8, 100}, {3, 2}, {5, 0}, {16, 10}, {1, 1}, {8, 150}, {2, 3}};
  std::vector<std::string> datas;
  char c = 'a';
  for (const Call& k : calls) {
    std::string d;
    for (std::size_t i = 0; i < k.size * k.count; ++i) {
      d.push_back(c);
      c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    }
    datas.push_back(d);
  }
  framed::Writer together("together.bin"), alone("alone.bin");
  std::string seen;
  together.tap([&seen](std::string_view b) { seen.append(b); });
  for (std::size_t n = 0; n < calls.size(); ++n) {
    together.write_records(datas[n], calls[n].size);
    for (std::size_t r = 0; r < calls[n].count; ++r) alone.write(datas[n].substr(r * calls[n].size, calls[n].size));
  }
  EXPECT_EQ(together.records(), alone.records());
  together.close();
  alone.close();
  const std::string want = read_file("alone.bin");
  EXPECT_EQ(want.size(), std::size_t{(100 * 16) + (2 * 11) + (10 * 24) + 9 + (150 * 16) + (3 * 10)});
  EXPECT_EQ(read_file("together.bin"), want);
  EXPECT_EQ(seen, want);
}

TEST(Framed, TheTapSeesTheFilesBytes) {
  // One record before the tap is set, then records alone and together: the
  // tap sees, in order, the bytes the file holds from the tap on, worked out
  // by hand.
  TempDir dir;
  framed::Writer w("t.bin");
  w.write("a");
  std::string seen;
  w.tap([&seen](std::string_view b) { seen.append(b); });
  w.write("bc");
  w.write_records("defg", 2);
  w.close();
  const std::string two = bytes({2, 0, 0, 0});
  EXPECT_EQ(seen, two + "bc" + two + two + "de" + two + two + "fg" + two);
  EXPECT_EQ(read_file("t.bin"), bytes({1, 0, 0, 0}) + "a" + bytes({1, 0, 0, 0}) + seen);
}

TEST(Framed, DamagedFrames) {
  TempDir dir;
  const std::string good = bytes({2, 0, 0, 0, 'h', 'i', 2, 0, 0, 0});
  struct Case {
    std::string file;
    framed::Status status;
    std::string what;
  };
  const std::vector<Case> cases = {
      {good + bytes({2, 0}), framed::Status::truncated, "the file ends inside the record (a partial frame)"},
      {good + bytes({2, 0, 0, 0, 'h'}), framed::Status::truncated, "the file ends inside the record (a partial frame)"},
      {good + bytes({2, 0, 0, 0, 'h', 'i', 2, 0}), framed::Status::truncated,
       "the file ends inside the record (a partial frame)"},
      {good + bytes({2, 0, 0, 0, 'h', 'i', 3, 0, 0, 0}), framed::Status::mismatch,
       "its length words differ (2 before the data, 3 after)"},
      // A length far beyond the file is not allocated for.
      {good + bytes({0xf0, 0xff, 0xff, 0xff, 'h', 'i', 2, 0, 0, 0}), framed::Status::truncated,
       "the file ends inside the record (a partial frame)"},
  };
  for (const Case& c : cases) {
    write_file("d.bin", c.file);
    framed::Reader r;
    ASSERT_TRUE(r.open("d.bin"));
    std::string data;
    ASSERT_EQ(r.read(data), framed::Status::record);
    EXPECT_EQ(r.read(data), c.status);
    EXPECT_EQ(r.record_number(), 2);
    EXPECT_EQ(r.describe(c.status), c.what);
  }
  framed::Reader r;
  EXPECT_FALSE(r.open("missing.bin"));
}

}  // namespace
