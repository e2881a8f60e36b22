// Buffered binary unit files: the pairs in the file (checked with a reader of
// the framing written here), reading back in any portions, the refusals and
// damaged files.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/iobuf.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/program.h"
#include "frame_state.h"

namespace {

using testsupport::capture_stdout;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// ------------------------------------------------------------ framing, by hand

std::string le32(std::uint32_t v) {
  std::string s;
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xffu));
  return s;
}
std::uint32_t get_le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]);
  return v;
}
std::string frame(const std::string& data) {
  return le32(static_cast<std::uint32_t>(data.size())) + data + le32(static_cast<std::uint32_t>(data.size()));
}
// The bytes of float words 1.0f, 2.0f, ... as stored in memory.
std::string word_bytes(const std::vector<float>& w) {
  std::string s(w.size() * 4, '\0');
  if (!w.empty()) std::memcpy(s.data(), w.data(), s.size());
  return s;
}
// A (count, data) pair as the framing lays it out.
std::string pair_bytes(const std::vector<float>& w) {
  return frame(le32(static_cast<std::uint32_t>(w.size()))) + frame(word_bytes(w));
}

struct Pair {
  std::int32_t count = 0;
  std::vector<float> words;
};

// Splits a file into its (count, data) pairs, failing the test on any fault
// of the framing.
std::vector<Pair> read_pairs(const std::string& path) {
  const std::string s = read_file(path);
  std::vector<std::string> recs;
  std::size_t at = 0;
  while (at < s.size()) {
    EXPECT_LE(at + 4, s.size());
    if (at + 4 > s.size()) break;
    const std::uint32_t len = get_le32(s, at);
    EXPECT_LE(at + 8 + len, s.size());
    if (at + 8 + len > s.size()) break;
    EXPECT_EQ(get_le32(s, at + 4 + len), len);
    recs.push_back(s.substr(at + 4, len));
    at += 8 + len;
  }
  EXPECT_EQ(recs.size() % 2, 0u);
  std::vector<Pair> pairs;
  for (std::size_t r = 0; r + 1 < recs.size(); r += 2) {
    Pair p;
    EXPECT_EQ(recs[r].size(), 4u);
    p.count = static_cast<std::int32_t>(get_le32(recs[r], 0));
    EXPECT_EQ(recs[r + 1].size(), static_cast<std::size_t>(p.count) * 4);
    p.words.resize(recs[r + 1].size() / 4);
    if (!p.words.empty()) std::memcpy(p.words.data(), recs[r + 1].data(), p.words.size() * 4);
    pairs.push_back(std::move(p));
  }
  return pairs;
}

std::vector<std::int32_t> counts(const std::vector<Pair>& pairs) {
  std::vector<std::int32_t> c;
  for (const auto& p : pairs) c.push_back(p.count);
  return c;
}

// Words from..to as floats (exact for these sizes).
std::vector<float> seq(int from, int to) {
  std::vector<float> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// ------------------------------------------------------------ calls

constexpr std::int32_t untouched = 4711;

std::int32_t call(int op, int unit, std::vector<float>* data = nullptr, std::optional<std::int32_t> bufsize = {},
                  std::optional<std::string> filename = {}) {
  std::int32_t st = untouched;
  std::optional<std::span<float>> d;
  if (data) d = std::span<float>(*data);
  iobuf::iobuf_core(op, unit, d, &st, bufsize, filename);
  return st;
}
std::int32_t write_words(int unit, std::vector<float> w) { return call(iobuf::iob_write, unit, &w); }
// Reads n words; the status comes back in st.
std::vector<float> read_words(int unit, std::size_t n, std::int32_t& st) {
  std::vector<float> w(n, -1.0f);
  st = call(iobuf::iob_read, unit, &w);
  return w;
}

class Iobuf : public ::testing::Test {
 protected:
  void SetUp() override {
    iobuf::state().reset();
    testsupport::reset_frame();
  }
  void TearDown() override {
    iobuf::state().reset();
    testsupport::reset_frame();
  }
  TempDir dir;
};

// ------------------------------------------------------------ tests

TEST_F(Iobuf, DefaultBufferWritesFullPairsAndTheRestAtRewind) {
  std::string out = capture_stdout([] {
    EXPECT_EQ(call(iobuf::iob_open, 17), 0);
    EXPECT_EQ(write_words(17, seq(1, 1000)), 0);
    EXPECT_EQ(write_words(17, seq(1001, 2000)), 0);
    EXPECT_EQ(write_words(17, seq(2001, 2500)), 0);
    EXPECT_EQ(iobuf::state().find(17)->nfill, 2500 - 2 * 1024);
    EXPECT_EQ(call(iobuf::iob_rewind, 17), 0);
  });
  EXPECT_EQ(out, "");
  ASSERT_TRUE(std::filesystem::exists("fort.17"));
  const auto pairs = read_pairs("fort.17");
  EXPECT_EQ(counts(pairs), (std::vector<std::int32_t>{1024, 1024, 452}));
  std::vector<float> all;
  for (const auto& p : pairs) all.insert(all.end(), p.words.begin(), p.words.end());
  EXPECT_EQ(all, seq(1, 2500));

  std::int32_t st = 0;
  EXPECT_EQ(read_words(17, 2500, st), seq(1, 2500));
  EXPECT_EQ(st, 0);
  read_words(17, 1, st);
  EXPECT_LT(st, 0);
  read_words(17, 1, st);  // still at the end
  EXPECT_LT(st, 0);
  // A second pass after another rewind gives the same words in other portions.
  EXPECT_EQ(call(iobuf::iob_rewind, 17), 0);
  EXPECT_EQ(read_words(17, 2000, st), seq(1, 2000));
  EXPECT_EQ(read_words(17, 500, st), seq(2001, 2500));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(call(iobuf::iob_close, 17), 0);
  EXPECT_EQ(iobuf::state().find(17), nullptr);
  EXPECT_EQ(counts(read_pairs("fort.17")), (std::vector<std::int32_t>{1024, 1024, 452}));
}

TEST_F(Iobuf, WriteOfExactlyTheBufferIsOnePairAtOnce) {
  ASSERT_EQ(call(iobuf::iob_open, 3, nullptr, 8, std::string("exact.bin")), 0);
  EXPECT_EQ(write_words(3, seq(1, 8)), 0);
  const iobuf::iobuf_unit* u = iobuf::state().find(3);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->nfill, 0);
  ASSERT_TRUE(u->writer);
  EXPECT_EQ(u->writer->records(), 2);  // the count and data records are out
  EXPECT_EQ(call(iobuf::iob_rewind, 3), 0);
  const auto pairs = read_pairs("exact.bin");
  ASSERT_EQ(counts(pairs), (std::vector<std::int32_t>{8}));
  EXPECT_EQ(pairs[0].words, seq(1, 8));
  EXPECT_EQ(read_file("exact.bin"), pair_bytes(seq(1, 8)));
}

TEST_F(Iobuf, ReadsInPortionsAcrossPairBoundaries) {
  ASSERT_EQ(call(iobuf::iob_open, 89999), 0);  // the highest unit number
  EXPECT_EQ(write_words(89999, seq(1, 2048)), 0);
  EXPECT_EQ(call(iobuf::iob_rewind, 89999), 0);
  EXPECT_EQ(counts(read_pairs("fort.89999")), (std::vector<std::int32_t>{1024, 1024}));
  std::int32_t st = 1;
  EXPECT_EQ(read_words(89999, 600, st), seq(1, 600));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(read_words(89999, 600, st), seq(601, 1200));
  EXPECT_EQ(st, 0);

  // Vectors of 3 and 5 words read back the same in any portions.
  struct Case {
    std::vector<std::size_t> reads;
  };
  for (const Case& c : {Case{{8}}, Case{{2, 2, 4}}, Case{{1, 7}}, Case{{0, 3, 5}}}) {
    ASSERT_EQ(call(iobuf::iob_open, 5, nullptr, 4), 0);
    write_words(5, seq(1, 3));
    write_words(5, seq(4, 8));
    call(iobuf::iob_rewind, 5);
    EXPECT_EQ(counts(read_pairs("fort.5")), (std::vector<std::int32_t>{4, 4}));
    std::vector<float> got;
    for (std::size_t n : c.reads) {
      auto w = read_words(5, n, st);
      EXPECT_EQ(st, 0);
      got.insert(got.end(), w.begin(), w.end());
    }
    EXPECT_EQ(got, seq(1, 8)) << c.reads.size() << " reads";
    call(iobuf::iob_delete, 5);
  }
}

TEST_F(Iobuf, DoublesAreTwoWordsInMemoryOrder) {
  std::vector<double> d = {std::bit_cast<double>(0x0123456789abcdefULL), -2.5e300, 1.0 / 3.0};
  const std::vector<double> orig = d;
  ASSERT_EQ(call(iobuf::iob_open, 9), 0);
  std::int32_t st = untouched;
  iobuf::iobuf_real8(iobuf::iob_write, 9, d, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(call(iobuf::iob_rewind, 9), 0);

  // The data record holds the 24 bytes of the doubles as they lie in memory.
  std::string mem(24, '\0');
  std::memcpy(mem.data(), orig.data(), 24);
  EXPECT_EQ(read_file("fort.9"), frame(le32(6)) + frame(mem));
  // On this little-endian machine the first word is the low half of the first
  // double.
  EXPECT_EQ(mem.substr(0, 4), std::string("\xef\xcd\xab\x89", 4));

  auto words = read_words(9, 6, st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(word_bytes(words), mem);

  call(iobuf::iob_rewind, 9);
  std::vector<double> back(3, 0.0);
  iobuf::iobuf_real8(iobuf::iob_read, 9, back, &st);
  EXPECT_EQ(st, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(back[i]), std::bit_cast<std::uint64_t>(orig[i]));

  // Integers are one word each, their bytes unchanged.
  ASSERT_EQ(call(iobuf::iob_open, 10, nullptr, 2), 0);
  std::vector<std::int32_t> iv = {-1, 7, 0x7fffffff};
  iobuf::iobuf_int(iobuf::iob_write, 10, iv, &st);
  call(iobuf::iob_rewind, 10);
  EXPECT_EQ(read_file("fort.10"), frame(le32(2)) + frame(le32(0xffffffffu) + le32(7)) + frame(le32(1)) +
                                      frame(le32(0x7fffffff)));
  std::vector<std::int32_t> ib(3, 0);
  iobuf::iobuf_int(iobuf::iob_read, 10, ib, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ib, iv);
}

TEST_F(Iobuf, FrontEndsRefuseOtherOperations) {
  ASSERT_EQ(call(iobuf::iob_open, 4, nullptr, 4), 0);
  write_words(4, seq(1, 6));
  call(iobuf::iob_rewind, 4);
  const std::string before = read_file("fort.4");
  write_words(4, seq(1, 2));  // words waiting in the buffer
  std::vector<std::int32_t> iv = {1, 2};
  std::vector<double> dv = {1.0};
  std::int32_t st = untouched;
  EXPECT_EQ(capture_stdout([&] { iobuf::iobuf_int(iobuf::iob_rewind, 4, iv, &st); }),
            " IOBUF with present integer vector limited to iob_write and iob_read operations\n");
  EXPECT_EQ(capture_stdout([&] { iobuf::iobuf_real8(iobuf::iob_close, 4, dv, &st); }),
            " IOBUF with present real8 vector limited to iob_write and iob_read operations\n");
  EXPECT_EQ(st, untouched);
  const iobuf::iobuf_unit* u = iobuf::state().find(4);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->nfill, 2);
  EXPECT_EQ(read_file("fort.4"), before);
  EXPECT_EQ(iv, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(Iobuf, RefusalsPrintTheirMessageAndTouchNothing) {
  ASSERT_EQ(call(iobuf::iob_open, 2, nullptr, 4), 0);
  write_words(2, seq(1, 3));
  struct Case {
    int op;
    int unit;
    bool with_data;
    std::optional<std::int32_t> bufsize;
    std::string out;
    std::int32_t status;
  };
  const Case cases[] = {
      {iobuf::iob_open, 0, false, {}, " iobuf: un=  0  must be > 0 and <  90000\n", iobuf::status_bad_unit},
      {iobuf::iob_read, 90000, true, {}, " iobuf: un=  90000  must be > 0 and <  90000\n", iobuf::status_bad_unit},
      {iobuf::iob_write, -3, true, {}, " iobuf: un=  -3  must be > 0 and <  90000\n", iobuf::status_bad_unit},
      {iobuf::iob_read, 7, true, {}, " iobuf: unit  7  not opened\n", iobuf::status_not_opened},
      {iobuf::iob_rewind, 7, false, {}, " iobuf: unit  7  not opened\n", iobuf::status_not_opened},
      {iobuf::iob_close, 7, false, {}, " iobuf: unit  7  not opened\n", iobuf::status_not_opened},
      {iobuf::iob_delete, 7, false, {}, " iobuf: unit  7  not opened\n", iobuf::status_not_opened},
      {iobuf::iob_write, 2, false, {}, " iobuff: data variable missing\n", iobuf::status_no_data},
      {iobuf::iob_read, 2, false, {}, " iobuff: data variable missing\n", iobuf::status_no_data},
      {iobuf::iob_open, 8, false, 0, " iobuf: buffer size 0 of unit 8 must be from 1 to 1073741823\n",
       iobuf::status_bad_bufsize},
      {iobuf::iob_open, 2, false, -5, " iobuf: buffer size -5 of unit 2 must be from 1 to 1073741823\n",
       iobuf::status_bad_bufsize},
  };
  for (const Case& c : cases) {
    std::vector<float> data = {9.0f};
    std::int32_t st = untouched;
    const std::string out = capture_stdout([&] {
      std::optional<std::span<float>> d;
      if (c.with_data) d = std::span<float>(data);
      iobuf::iobuf_core(c.op, c.unit, d, &st, c.bufsize);
    });
    EXPECT_EQ(out, c.out) << "op " << c.op << " unit " << c.unit;
    EXPECT_EQ(st, c.status) << "op " << c.op << " unit " << c.unit;
    EXPECT_EQ(data, std::vector<float>{9.0f});
  }
  // Only unit 2 is held, still with its three waiting words and its size.
  EXPECT_EQ(iobuf::state().units.size(), 1u);
  EXPECT_EQ(iobuf::state().find(2)->nfill, 3);
  EXPECT_EQ(iobuf::state().find(2)->bufsize, 4);
  EXPECT_FALSE(std::filesystem::exists("fort.8"));
  EXPECT_FALSE(std::filesystem::exists("fort.7"));
  // The status is optional.
  EXPECT_EQ(capture_stdout([] { iobuf::iobuf_core(iobuf::iob_close, 7); }), " iobuf: unit  7  not opened\n");
}

TEST_F(Iobuf, StopsOnWriteToAClosedUnitAndOnAnUnknownOperation) {
  struct Case {
    int op;
    int unit;
    std::string output;
    std::string message;
  };
  const std::string bad_op =
      " iobuf: parameter should be one of: iob_open, iob_write, iob_rewind, iob_read\n"
      "        iob_close or iob_delete\n";
  const Case cases[] = {
      {iobuf::iob_write, 7, " iobuf: unit  7  not opened\n", " iobuf: unit not opened: 7\n"},
      {0, 7, " iobuf: unit  7  not opened\n", bad_op},
      {7, 1, "", bad_op},
      {9, 0, " iobuf: un=  0  must be > 0 and <  90000\n", bad_op},
  };
  ASSERT_EQ(call(iobuf::iob_open, 1), 0);
  for (const Case& c : cases) {
    std::vector<float> data = {1.0f};
    auto r = run_capture([&] { call(c.op, c.unit, &data); });
    EXPECT_TRUE(r.stopped) << c.op;
    EXPECT_EQ(r.output, c.output) << c.op;
    EXPECT_EQ(r.message, c.message) << c.op;
  }
  EXPECT_EQ(iobuf::state().units.size(), 1u);
}

TEST_F(Iobuf, DamagedFilesAreReadErrorsWithoutOverrun) {
  // A file written with a buffer of 2048 words, read with one of 1024.
  ASSERT_EQ(call(iobuf::iob_open, 20, nullptr, 2048, std::string("big.bin")), 0);
  write_words(20, seq(1, 3000));
  call(iobuf::iob_rewind, 20);
  call(iobuf::iob_close, 20);
  EXPECT_EQ(counts(read_pairs("big.bin")), (std::vector<std::int32_t>{2048, 952}));

  const std::string good = pair_bytes(seq(1, 3));
  const std::string data4 = frame(word_bytes(seq(1, 4)));
  struct Case {
    std::string what;
    std::string file;  // empty: big.bin above
    std::int32_t bufsize;
    std::int32_t status;
    std::size_t delivered;  // words of seq(1, ...) delivered before the failure
  };
  const Case cases[] = {
      {"larger buffer", "", 1024, iobuf::status_count_too_large, 0},
      {"empty file", std::string(), 4, iobuf::status_end, 0},
      {"truncated data record", good + frame(le32(4)) + data4.substr(0, 10), 4, iobuf::status_damaged, 3},
      {"count record alone", good + frame(le32(4)), 4, iobuf::status_damaged, 3},
      {"cut length word", good + std::string("\x04\x00", 2), 4, iobuf::status_damaged, 3},
      {"length words differ", good + frame(le32(4)).substr(0, 8) + le32(5) + data4, 4, iobuf::status_damaged, 3},
      {"count record of two words", good + frame(le32(4) + le32(0)) + data4, 4, iobuf::status_bad_pair, 3},
      {"negative count", good + frame(le32(0xffffffffu)) + frame(""), 4, iobuf::status_bad_pair, 3},
      {"data shorter than count", good + frame(le32(4)) + frame(word_bytes(seq(1, 2))), 4, iobuf::status_bad_pair, 3},
      {"data longer than count", good + frame(le32(1)) + data4, 4, iobuf::status_bad_pair, 3},
      {"length word beyond the file", good + le32(0xfffffff0u) + "abcd", 4, iobuf::status_damaged, 3},
  };
  for (const Case& c : cases) {
    std::string name = "big.bin";
    if (c.what != "larger buffer") {
      name = "damaged.bin";
      write_file(name, c.file);
    }
    ASSERT_EQ(call(iobuf::iob_open, 21, nullptr, c.bufsize, name), 0) << c.what;
    std::int32_t st = 0;
    std::vector<float> got = read_words(21, 10, st);
    EXPECT_EQ(st, c.status) << c.what;
    std::vector<float> want = seq(1, static_cast<int>(c.delivered));
    want.resize(10, -1.0f);
    EXPECT_EQ(got, want) << c.what;
    if (st > 0) {
      // The failure holds until a rewind.
      read_words(21, 1, st);
      EXPECT_EQ(st, c.status) << c.what;
      std::vector<float> none;
      EXPECT_EQ(call(iobuf::iob_read, 21, &none), c.status) << c.what;
    }
    EXPECT_EQ(call(iobuf::iob_rewind, 21), 0);
    if (c.delivered > 0) {
      EXPECT_EQ(read_words(21, 3, st), seq(1, 3)) << c.what;
      EXPECT_EQ(st, 0) << c.what;
    }
    EXPECT_EQ(call(iobuf::iob_close, 21), 0);
    // Reading never changes the file.
    if (c.what != "larger buffer") {
      EXPECT_EQ(read_file(name), c.file) << c.what;
    }
  }
}

TEST_F(Iobuf, CloseWithoutRewindDropsTheWaitingWords) {
  // 10 words in a buffer of 1024: the new file stays empty.
  ASSERT_EQ(call(iobuf::iob_open, 17), 0);
  write_words(17, seq(1, 10));
  EXPECT_EQ(call(iobuf::iob_close, 17), 0);
  EXPECT_TRUE(std::filesystem::exists("fort.17"));
  EXPECT_EQ(read_file("fort.17"), "");
  // 1030 words: one full pair reaches the file, the last 6 words do not.
  ASSERT_EQ(call(iobuf::iob_open, 17), 0);
  write_words(17, seq(1, 1030));
  EXPECT_EQ(call(iobuf::iob_close, 17), 0);
  const auto pairs = read_pairs("fort.17");
  ASSERT_EQ(counts(pairs), (std::vector<std::int32_t>{1024}));
  EXPECT_EQ(pairs[0].words, seq(1, 1024));
  // Opening an existing file keeps it until it is written over: a close
  // after fewer words than the buffer holds leaves it as it was.
  ASSERT_EQ(call(iobuf::iob_open, 17), 0);
  write_words(17, seq(1, 5));
  call(iobuf::iob_close, 17);
  EXPECT_EQ(read_file("fort.17"), pair_bytes(seq(1, 1024)));
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "fort.17");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(Iobuf, OpeningAnOpenUnitClosesItFirst) {
  ASSERT_EQ(call(iobuf::iob_open, 30, nullptr, 4, std::string("a.bin")), 0);
  write_words(30, seq(1, 6));  // one full pair and 2 waiting words
  // Reopened on another file with another buffer.
  ASSERT_EQ(call(iobuf::iob_open, 30, nullptr, 2, std::string("b.bin")), 0);
  EXPECT_EQ(read_file("a.bin"), pair_bytes(seq(1, 4)));
  EXPECT_EQ(iobuf::state().find(30)->bufsize, 2);
  EXPECT_EQ(iobuf::state().find(30)->nfill, 0);
  write_words(30, seq(1, 3));
  call(iobuf::iob_rewind, 30);
  EXPECT_EQ(read_file("b.bin"), pair_bytes(seq(1, 2)) + pair_bytes(seq(3, 3)));
  // The open file can be opened again on itself and read from the start.
  ASSERT_EQ(call(iobuf::iob_open, 30, nullptr, 2, std::string("b.bin")), 0);
  std::int32_t st = 1;
  EXPECT_EQ(read_words(30, 3, st), seq(1, 3));
  EXPECT_EQ(st, 0);
  call(iobuf::iob_close, 30);

  // A text unit of the run-time frame under the same number is completed and
  // closed.
  units::open_unit(31, "text.txt", "w").write_line("kept");
  ASSERT_EQ(call(iobuf::iob_open, 31), 0);
  EXPECT_FALSE(units::unit(31).is_open());
  EXPECT_EQ(read_file("text.txt"), "kept\n");
}

TEST_F(Iobuf, WriteAfterRewindReplacesTheFile) {
  ASSERT_EQ(call(iobuf::iob_open, 12, nullptr, 4), 0);
  write_words(12, seq(1, 9));
  call(iobuf::iob_rewind, 12);
  EXPECT_EQ(counts(read_pairs("fort.12")), (std::vector<std::int32_t>{4, 4, 1}));
  std::int32_t st = 1;
  EXPECT_EQ(read_words(12, 5, st), seq(1, 5));
  call(iobuf::iob_rewind, 12);
  write_words(12, seq(20, 22));
  // Until the next rewind the file under its name is the old one, whole.
  EXPECT_EQ(counts(read_pairs("fort.12")), (std::vector<std::int32_t>{4, 4, 1}));
  // A read now is at the end of what was written; the waiting words stay.
  read_words(12, 1, st);
  EXPECT_LT(st, 0);
  call(iobuf::iob_rewind, 12);
  EXPECT_EQ(read_file("fort.12"), pair_bytes(seq(20, 22)));
  EXPECT_EQ(read_words(12, 3, st), seq(20, 22));
  EXPECT_EQ(st, 0);

  // Writing after reading one pair (no rewind) goes on after that pair; the
  // unread rest of it is dropped.
  call(iobuf::iob_open, 13, nullptr, 2);
  write_words(13, seq(1, 6));
  call(iobuf::iob_rewind, 13);
  EXPECT_EQ(read_words(13, 1, st), seq(1, 1));
  write_words(13, seq(7, 9));
  call(iobuf::iob_rewind, 13);
  EXPECT_EQ(read_file("fort.13"), pair_bytes(seq(1, 2)) + pair_bytes(seq(7, 8)) + pair_bytes(seq(9, 9)));
}

TEST_F(Iobuf, ZeroWordReadsAndWrites) {
  ASSERT_EQ(call(iobuf::iob_open, 14, nullptr, 3), 0);
  EXPECT_EQ(write_words(14, {}), 0);
  EXPECT_EQ(iobuf::state().find(14)->nfill, 0);
  call(iobuf::iob_rewind, 14);
  EXPECT_EQ(read_file("fort.14"), "");
  std::vector<float> none;
  EXPECT_LT(call(iobuf::iob_read, 14, &none), 0);  // no pair to read

  write_words(14, seq(1, 4));
  call(iobuf::iob_rewind, 14);
  // A read of no words with the buffer exhausted takes the next pair.
  EXPECT_EQ(call(iobuf::iob_read, 14, &none), 0);
  EXPECT_EQ(iobuf::state().find(14)->nread, 3);
  EXPECT_EQ(iobuf::state().find(14)->npos, 0);
  std::int32_t st = 1;
  EXPECT_EQ(read_words(14, 4, st), seq(1, 4));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(call(iobuf::iob_read, 14, &none), iobuf::status_end);
}

TEST_F(Iobuf, DeleteRemovesTheFile) {
  ASSERT_EQ(call(iobuf::iob_open, 15, nullptr, 2), 0);
  write_words(15, seq(1, 5));
  call(iobuf::iob_rewind, 15);
  ASSERT_TRUE(std::filesystem::exists("fort.15"));
  write_words(15, seq(1, 5));  // a writer under a temporary name
  EXPECT_EQ(call(iobuf::iob_delete, 15), 0);
  EXPECT_EQ(iobuf::state().find(15), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(Iobuf, UnitsLeftOpenAtTheEndOfARun) {
  // A run that ends normally keeps the full pairs and loses the waiting words.
  const std::string out = capture_stdout([] {
    EXPECT_EQ(program::run([] {
                call(iobuf::iob_open, 40, nullptr, 4);
                write_words(40, seq(1, 6));
              }),
              0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file("fort.40"), pair_bytes(seq(1, 4)));
  iobuf::state().reset();
  // A run that stops leaves the file as it was before the run.
  capture_stdout([] {
    EXPECT_NE(program::run([] {
                call(iobuf::iob_open, 40, nullptr, 2);
                write_words(40, seq(7, 10));
                runtime::stop("halt");
              }),
              0);
  });
  EXPECT_EQ(read_file("fort.40"), pair_bytes(seq(1, 4)));
}

}  // namespace
