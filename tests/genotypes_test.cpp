// Tests of the genotype file module: the line reader against a plain split of
// the file's text (small capacities put lines across every buffer boundary),
// the first-record layout rules and the messages that refuse a record on
// hand-made records, and the code kernels against a one-character-at-a-time
// count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "genotypes/genotypes.h"

namespace {

using genotypes::i64;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// The lines a reader of the given capacity should return: the text split at
// each '\n' (a last line without '\n' counts, nothing after a final '\n'),
// each line cut to the capacity.
std::vector<std::string> expected_lines(const std::string& text, i64 capacity) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur.substr(0, static_cast<std::size_t>(capacity)));
      cur.clear();
      open = false;
    } else {
      cur.push_back(c);
      open = true;
    }
  }
  if (open) lines.push_back(cur.substr(0, static_cast<std::size_t>(capacity)));
  return lines;
}

// Reads every line, checking the line number after each.
std::vector<std::string> read_all(genotypes::LineReader& rd) {
  std::vector<std::string> lines;
  std::string_view line;
  while (rd.next(line)) {
    lines.emplace_back(line);
    EXPECT_EQ(rd.line_number(), static_cast<i64>(lines.size()));
  }
  return lines;
}

TEST(GenotypesLineReader, HandMadeFiles) {
  TempDir dir;
  struct Case {
    std::string text;
    i64 capacity;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", 4, {}},
      {"\n", 4, {""}},
      {"ab\ncd\n", 4, {"ab", "cd"}},
      {"ab\ncd", 4, {"ab", "cd"}},                       // last line without '\n'
      {"\n\nx\n\n", 4, {"", "", "x", ""}},               // empty lines count
      {"abcd\nefgh", 4, {"abcd", "efgh"}},               // exactly the capacity
      {"abcdefghij\nk\n", 4, {"abcd", "k"}},             // cut, rest skipped
      {"abcdefghijklmnopq\nrs", 4, {"abcd", "rs"}},      // rest spans several buffers
      {"abcdefghij", 4, {"abcd"}},                       // cut last line without '\n'
      {"12 0125\r\n", 16, {"12 0125\r"}},                // '\r' is left to the caller
  };
  for (const auto& c : cases) {
    write_file("g.txt", c.text);
    genotypes::LineReader rd("g.txt", c.capacity);
    EXPECT_EQ(read_all(rd), c.lines) << "text \"" << c.text << "\"";
    std::string_view line;
    EXPECT_FALSE(rd.next(line)) << "the end stays the end";
  }
}

// Random files of short and long lines, read with capacities from 1 to 24:
// lines start and end at every place within the buffers.
TEST(GenotypesLineReader, LinesAcrossBufferBoundaries) {
  TempDir dir;
  std::mt19937 gen(17);
  for (int trial = 0; trial < 40; ++trial) {
    std::string text;
    int nlines = static_cast<int>(gen() % 30);
    for (int l = 0; l < nlines; ++l) {
      int len = static_cast<int>(gen() % 4 == 0 ? gen() % 60 : gen() % 8);
      for (int k = 0; k < len; ++k) text.push_back(static_cast<char>('0' + gen() % 10));
      if (l + 1 < nlines || gen() % 2) text.push_back('\n');
    }
    write_file("g.txt", text);
    for (i64 capacity = 1; capacity <= 24; ++capacity) {
      genotypes::LineReader rd("g.txt", capacity);
      EXPECT_EQ(rd.capacity(), capacity);
      ASSERT_EQ(read_all(rd), expected_lines(text, capacity))
          << "trial " << trial << " capacity " << capacity;
    }
  }
}

// Lines longer than the default capacity: the long one is cut to it, the
// lines around it come back whole and keep their numbers.
TEST(GenotypesLineReader, LongLinesAtDefaultCapacity) {
  TempDir dir;
  const i64 cap = genotypes::LineReader::default_capacity;
  std::string whole(static_cast<std::size_t>(cap), '1');  // fits exactly
  std::string longer(static_cast<std::size_t>(cap + cap / 2), '2');
  longer[static_cast<std::size_t>(cap)] = '9';  // first byte past the cut
  std::string text = "first\n" + whole + "\n" + longer + "\nlast";
  write_file("g.txt", text);
  genotypes::LineReader rd("g.txt");
  EXPECT_EQ(rd.capacity(), cap);
  std::vector<std::string> lines = read_all(rd);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first");
  // Compared as booleans: a megabyte of '2' in a failure message helps no one.
  EXPECT_TRUE(lines[1] == whole);
  EXPECT_EQ(static_cast<i64>(lines[2].size()), cap);
  EXPECT_TRUE(lines[2] == std::string(static_cast<std::size_t>(cap), '2'));
  EXPECT_EQ(lines[3], "last");
}

// A cut line tells so, and rest() reads what stands past the cut up to the
// line's end: the next line then follows as usual. Blanks are no text, nor
// is a '\r' that ends the line; one anywhere else is. Small capacities put
// the rest in the buffer already or across several fills.
TEST(GenotypesLineReader, RestOfCutLines) {
  TempDir dir;
  struct Case {
    std::string text;
    i64 capacity;
    bool cut;                 // the first line comes back cut
    i64 from, end;            // LineRest of the first line
    std::string rest, next;   // its text, and the line after it
  };
  const std::vector<Case> cases = {
      {"abcd\nx\n", 4, false, -1, 0, "", "x"},              // exactly the capacity
      {"abcd", 4, false, -1, 0, "", ""},                   // the same, last line
      {"abcd  \nx\n", 4, true, -1, 0, "", "x"},            // blanks past the cut
      {"abcd  \r\nx\n", 4, true, -1, 0, "", "x"},          // and a CR LF line end
      {"abcd \r", 4, true, -1, 0, "", ""},                 // a last line ending in '\r'
      {"abcd\r\nx\n", 4, true, -1, 0, "", "x"},            // the '\r' alone
      {"abcd  ef g \nx\n", 4, true, 6, 10, "ef g", "x"},   // text, trailing blanks not counted
      {"abcd \r \nx\n", 4, true, 5, 6, "\r", "x"},         // a '\r' before blanks is text
      {"abcd x\r\nx\n", 4, true, 5, 6, "x", "x"},
      {"ab" + std::string(40, ' ') + "0123456789012345678901234 \nx", 2, true, 42, 67,
       "01234567890123456789", "x"},                         // across fills, text cut to 20
  };
  for (const Case& c : cases) {
    write_file("g.txt", c.text);
    genotypes::LineReader rd("g.txt", c.capacity);
    std::string_view line;
    ASSERT_TRUE(rd.next(line)) << c.text;
    EXPECT_EQ(line, c.text.substr(0, static_cast<std::size_t>(c.capacity))) << c.text;
    EXPECT_EQ(rd.cut(), c.cut) << c.text;
    const genotypes::LineRest r = rd.rest();
    EXPECT_FALSE(rd.cut()) << c.text;
    EXPECT_EQ(r.text_from, c.from) << c.text;
    EXPECT_EQ(r.text_end, c.end) << c.text;
    EXPECT_EQ(r.text, c.rest) << c.text;
    EXPECT_EQ(rd.next(line), !c.next.empty()) << c.text;
    if (!c.next.empty()) {
      EXPECT_EQ(line, c.next) << c.text;
    }
  }
}

// Rewinding in the middle, at the end and in the middle of a cut line starts
// again at line 1.
TEST(GenotypesLineReader, Rewind) {
  TempDir dir;
  const std::string text = "a1\nbbbbbbbbbbbbbbbbbbbbbbbb\nc3\nd4";
  write_file("g.txt", text);
  const auto all = expected_lines(text, 5);
  genotypes::LineReader rd("g.txt", 5);
  std::string_view line;
  for (int stop_after : {1, 2, 4, 0}) {
    for (int k = 0; k < stop_after; ++k) ASSERT_TRUE(rd.next(line));
    EXPECT_EQ(rd.line_number(), stop_after);
    rd.rewind();
    EXPECT_EQ(rd.line_number(), 0);
    EXPECT_EQ(read_all(rd), all) << "rewound after " << stop_after << " lines";
    rd.rewind();
  }
}

TEST(GenotypesLineReader, MissingFileStops) {
  TempDir dir;
  auto r = run_capture([] { genotypes::LineReader rd("no_such_file.txt"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_NE(r.message.find("cannot open genotype file"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("no_such_file.txt"), std::string::npos) << r.message;
}

// The one blank test under the three sets of blanks of its callers: lines
// (blanks and tabs), the end of a fixed-column record (blanks alone) and
// free-format records (blanks, tabs and carriage returns).
TEST(Genotypes, IsBlank) {
  struct Case {
    std::string text;
    bool line, padding, free_format;
  };
  const std::vector<Case> cases = {
      {"", true, true, true},          {" ", true, true, true},
      {"\t \t", true, false, true},    {"  0", false, false, false},
      {"\r", false, false, true},      {" \r ", false, false, true},
      {"x  ", false, false, false},    {"   \n", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(genotypes::is_blank(c.text), c.line) << "\"" << c.text << "\"";
    EXPECT_EQ(genotypes::is_blank(c.text, " "), c.padding) << "\"" << c.text << "\"";
    EXPECT_EQ(genotypes::is_blank(c.text, " \t\r"), c.free_format) << "\"" << c.text << "\"";
  }
}

// The '\r' of a CR LF line end goes, one only and only at the end of a line
// that the reader returned whole.
TEST(Genotypes, WithoutLineEnd) {
  struct Case {
    std::string line;
    bool cut;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"17 0125\r", false, "17 0125"}, {"17 0125", false, "17 0125"}, {"17 0125\r\r", false, "17 0125\r"},
      {"17\r0125", false, "17\r0125"}, {"\r", false, ""},               {"", false, ""},
      {"17 0125\r", true, "17 0125\r"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(genotypes::without_line_end(c.line, c.cut), c.record) << "\"" << c.line << "\" cut " << c.cut;
}

// Records worked by hand; columns are 1-based.
TEST(Genotypes, FirstMarkerColumn) {
  const std::string pad49(49, ' ');
  struct Case {
    std::string text;
    i64 first;
  };
  const std::vector<Case> cases = {
      // 7-character identifier, 14 blanks, four codes: first marker in 22.
      {"1234567" + std::string(14, ' ') + "0125", 22},
      {"17 0125", 4},
      {"   17 0125", 7},
      {"01250125", 1},                  // no blank at all
      {" 0125", 2},                     // blank in column 1 only
      // The markers begin after column 51: the last blank within the first
      // 50 columns is column 50.
      {"A" + std::string(59, ' ') + "0120", 51},
      // A marker field that reaches column 50: an identifier with inner
      // blanks is taken whole.
      {"12 34 " + std::string(60, '1'), 7},
      // The last blank is in column 50 exactly / in column 51.
      {"7" + pad49.substr(1) + " " + "0125", 51},
      {"7" + pad49 + " 0125", 51},
  };
  for (const auto& c : cases)
    EXPECT_EQ(genotypes::first_marker_column(c.text), c.first) << "\"" << c.text << "\"";
}

TEST(Genotypes, MarkerCount) {
  struct Case {
    std::string record;
    i64 first, limit, count;
  };
  const std::vector<Case> cases = {
      {"1234567" + std::string(14, ' ') + "0125", 22, 400000, 4},
      {"17 0125 trailing words", 4, 400000, 4},  // up to the first blank after
      {"17 0125   ", 4, 400000, 4},
      {"17 0125", 4, 400000, 4},                 // up to the end of the record
      {"17 ", 4, 400000, 0},                     // ends before the markers
      {"17", 4, 400000, 0},
      {"17 0125", 4, 7, -1},                     // fills the limit, no blank
      {"17 0125", 4, 8, 4},                      // one short of the limit
      {"17 01250", 4, 7, -1},                    // blank-less past the limit
      {"17 012 5", 4, 7, 3},                     // blank within the limit
      {"17 0125 ", 4, 7, -1},                    // blank just past the limit
      {"01250125", 1, 400000, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(genotypes::marker_count(c.record, c.first, c.limit), c.count)
        << "\"" << c.record << "\" from " << c.first << " within " << c.limit;
}

// ---------------------------------------------------------------- faulty records

// The wordings of the suite's messages: the genotype file named in quotes,
// and the bare name, both counting records; a pedigree counts lines.
const genotypes::RecordWording kRecords{.file_kind = "genotype file", .place = "record"};
const genotypes::RecordWording kBare{.place = "record"};

TEST(Genotypes, ShowChar) {
  const std::vector<std::pair<char, std::string>> cases = {
      {' ', "a blank"},
      {'\t', "a tab"},
      {'\r', "a carriage return"},
      {'\0', "the byte 0"},
      {'\x1f', "the byte 31"},
      {'\x7f', "the byte 127"},
      {static_cast<char>(0xB5), "the byte 181"},
      {'a', "\"a\""},
      {'7', "\"7\""},
      {'~', "\"~\""},
  };
  for (const auto& [c, shown] : cases) EXPECT_EQ(genotypes::show_char(c), shown) << static_cast<int>(c);
}

// What follows the markers (a word, at most 20 characters of it, or a byte
// that is not printable), and the reason a stray carriage return gives.
TEST(Genotypes, ShowTextAndStrayCr) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"junk  more", "\"junk\""},
      {"12", "\"12\""},
      {"\r", "a carriage return"},
      {"x\r", "\"x\""},
      {std::string(25, 'y'), "\"" + std::string(20, 'y') + "\""},
      {"\ty", "a tab"},
  };
  for (const auto& [text, shown] : texts) EXPECT_EQ(genotypes::show_text(text), shown) << text;
  EXPECT_EQ(genotypes::stray_cr("ANIMAL1\r 0125\r"),
            "column 8 holds a carriage return, which may stand only at the end of a line (a CR LF line end)");
  EXPECT_EQ(genotypes::stray_cr("ANIMAL1  0125"), "");
}

// The bytes no record may hold: the first '\r' or tab, whichever comes
// first, with its column; a '\r' that ends the record is one too (the
// reader has taken off the line end's before).
TEST(Genotypes, StrayByte) {
  const std::string cr = " holds a carriage return, which may stand only at the end of a line (a CR LF line end)";
  const std::string tab = " holds a tab; the identifier and the markers are separated by blanks";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ANIMAL1  0125", ""},
      {"", ""},
      {"AN\tMAL1  0125", "column 3" + tab},
      {"ANIMAL1  0125\t", "column 14" + tab},
      {"ANIMAL1\r 01\t25", "column 8" + cr},
      {"ANIMAL1 \t01\r25", "column 9" + tab},
      {"ANIMAL1  0125\r", "column 14" + cr},
      // Deep in a long record, either way round.
      {std::string(99, '1') + "\r" + std::string(49, '2') + "\t" + std::string(300, '0'), "column 100" + cr},
      {std::string(99, '1') + "\t" + std::string(49, '2') + "\r" + std::string(300, '0'), "column 100" + tab},
  };
  for (const auto& [record, why] : cases) EXPECT_EQ(genotypes::stray_byte(record), why) << record;
}

// Blank lines (blanks and tabs, the line end aside: LF, CR LF or a '\r'
// ending the file) are passed over wherever they stand, counted, the first
// named; every other line is a record without its line end, as is a line
// cut at the capacity, blank or not.
TEST(Genotypes, NextRecordPassesBlankLines) {
  TempDir dir;
  struct Case {
    std::string text;
    i64 capacity;
    std::vector<std::pair<std::string, i64>> records;  // record, line
    i64 blanks;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", 16, {{"a", 1}, {"b", 2}}, 0, ""},
      {"\na\r\n\r\n \t\nb\r\n\r", 16, {{"a", 2}, {"b", 5}}, 4,
       "; its 4 blank lines (the first line 1, empty) are no records"},
      {"a\n\r\nb", 16, {{"a", 1}, {"b", 3}}, 1, "; its blank line (line 2, empty, with a CR LF line end) is no record"},
      {"  \na", 16, {{"a", 2}}, 1, "; its blank line (line 1, blanks only) is no record"},
      {" \t\r\n", 16, {}, 1, "; its blank line (line 1, blanks only, with a CR LF line end) is no record"},
      // Not blank: a '\r' before other bytes, or two before the '\n'.
      {" \r \n\r\r\n", 16, {{" \r ", 1}, {"\r", 2}}, 0, ""},
      // Cut at the capacity: a record, even of blanks.
      {"        \nab\n", 4, {{"    ", 1}, {"ab", 2}}, 0, ""},
  };
  for (const auto& c : cases) {
    write_file("g.txt", c.text);
    genotypes::LineReader rd("g.txt", c.capacity);
    genotypes::BlankLines blanks;
    std::vector<std::pair<std::string, i64>> got;
    std::string_view rec;
    while (genotypes::next_record(rd, rec, &blanks)) got.emplace_back(std::string(rec), rd.line_number());
    EXPECT_EQ(got, c.records) << c.text;
    EXPECT_EQ(blanks.count, c.blanks) << c.text;
    EXPECT_EQ(blanks.note(), c.note) << c.text;
  }
}

TEST(Genotypes, BadRecordMessage) {
  struct Case {
    genotypes::RecordWording wording;
    std::string file;
    i64 n;
    i64 line;  // 0: not given
    std::string message;
  };
  const std::vector<Case> cases = {
      {kRecords, "geno.txt", 3, 0, " genotype file \"geno.txt\", record 3: why\n"},
      {kBare, "g.txt", 12, 0, " g.txt, record 12: why\n"},
      {{.file_kind = "pedigree file", .place = "line"}, "x y", 1, 0, " pedigree file \"x y\", line 1: why\n"},
      // The line is told where blank lines make it another than the record.
      {kRecords, "geno.txt", 5, 7, " genotype file \"geno.txt\", record 5 (line 7): why\n"},
      {kRecords, "geno.txt", 5, 5, " genotype file \"geno.txt\", record 5: why\n"},
      {kBare, "g.txt", 1, 3, " g.txt, record 1 (line 3): why\n"},
  };
  for (const auto& c : cases) {
    auto r = run_capture([&] {
      if (c.line == 0) genotypes::bad_record(c.wording, c.file, c.n, "why");
      genotypes::bad_record(c.wording, c.file, c.n, c.line, "why");
    });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.message, c.message);
  }
}

// ---------------------------------------------------------------- first record

// The rules of the genomic reader (real values, limit maxsnp, records
// counted) and of the MAF filter (no real values, an identifier required,
// a limit one past its longest line, the file named bare), at small limits.
genotypes::FirstRecordRules reader_rules(i64 limit) {
  return {.limit = limit, .real_values = true, .wording = kRecords};
}
genotypes::FirstRecordRules filter_rules(i64 limit) {
  return {.limit = limit, .identifier_required = true, .wording = kBare};
}

// Layouts worked by hand from the column rules; columns are 1-based.
TEST(Genotypes, FirstRecordLayout) {
  const std::string zeros(60, '0');
  struct Case {
    std::string record;
    genotypes::FirstRecordRules rules;
    bool real;
    i64 p, nsnp, w, dot;
  };
  const std::vector<Case> cases = {
      // 7-character identifier, 14 blanks, four codes; trailing blanks do
      // not count.
      {"ANIMAL1" + std::string(14, ' ') + "0125", reader_rules(400000), false, 22, 4, 0, 0},
      {"ANIMAL1" + std::string(14, ' ') + "0125", filter_rules(500001), false, 22, 4, 0, 0},
      {"17 0125" + std::string(40, ' '), filter_rules(500001), false, 4, 4, 0, 0},
      // A blank after short markers within the first 50 columns is taken
      // as the one before the markers.
      {"17 0125   99", reader_rules(400000), false, 11, 2, 0, 0},
      // No identifier before a blank: the reader counts the identifier
      // among the markers.
      {"X1" + zeros, reader_rules(400000), false, 1, 62, 0, 0},
      {" " + zeros, reader_rules(400000), false, 2, 60, 0, 0},
      // The markers reach the limit without a blank / end one short of it.
      {"ID 0125", reader_rules(7), false, 4, -1, 0, 0},
      {"ID 0125", reader_rules(8), false, 4, 4, 0, 0},
      {"ID 0125", filter_rules(8), false, 4, 4, 0, 0},
      // Only the text within the limit is looked at: the blank after the
      // identifier lies beyond a limit of 2.
      {"ID 0125", reader_rules(2), false, 1, -1, 0, 0},
      // Values of width 5: points in columns 5, 10 and 15, the first field
      // from column 5 - 5 + 3 = 3, the last point 13 columns on from it:
      // (13 + 2) / 5 = 3 values. The filter knows no real values: the
      // record is an identifier and a field of codes from column 14.
      {"AB 1.00 0.50 2.00", reader_rules(400000), true, 3, 3, 5, 5},
      {"AB 1.00 0.50 2.00", filter_rules(500001), false, 14, 4, 0, 0},
      // The text reaches the limit's last column / ends before it.
      {"AB 1.00 0.50 2.00", reader_rules(17), true, 3, -1, 5, 5},
      {"AB 1.00 0.50 2.00", reader_rules(18), true, 3, 3, 5, 5},
      // Values beyond the limit are not counted, and do not fit.
      {"AB 1.00 0.50 2.00", reader_rules(12), true, 3, -1, 5, 5},
      // Width 6: points in columns 5 and 11, the first field from column
      // 5 - 6 + 3 = 2, the last point 10 columns on from it: (10 + 2) / 6 = 2
      // values.
      {"ID 1.00  0.50", reader_rules(400000), true, 2, 2, 6, 5},
  };
  for (const auto& c : cases) {
    genotypes::RecordLayout lay;
    auto r = run_capture([&] { lay = genotypes::first_record_layout(c.record, c.rules, "g", 1); });
    ASSERT_FALSE(r.stopped) << c.record << ": " << r.message;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(lay.real, c.real) << c.record;
    EXPECT_EQ(lay.p, c.p) << c.record;
    EXPECT_EQ(lay.nsnp, c.nsnp) << c.record;
    EXPECT_EQ(lay.w, c.w) << c.record;
    EXPECT_EQ(lay.dot, c.dot) << c.record;
  }
}

// Records whose layout the rules refuse, with the message in the rules'
// words naming record 1, and its line when blank lines come before it.
TEST(Genotypes, FirstRecordRefused) {
  const std::string undecided = ": the layout of real values cannot be decided\n";
  struct Case {
    std::string record;
    genotypes::FirstRecordRules rules;
    i64 line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ANIM5   0.210", reader_rules(400000), 1, " genotype file \"g\", record 1: a single \".\"" + undecided},
      {"ANIM5  1.2.3.4", reader_rules(400000), 1,
       " genotype file \"g\", record 1: values 2 columns apart, narrower than a digit, \".\" and two decimals" +
           undecided},
      {"ID" + std::string(60, ' ') + "1.00 2.00", reader_rules(400000), 1,
       " genotype file \"g\", record 1: no \".\" within the first 50 columns" + undecided},
      // Points 6 apart, the first in column 3: the field would begin in
      // column 0.
      {" 1.00  2.00", reader_rules(400000), 1,
       " genotype file \"g\", record 1: the first value's field would begin before column 1" + undecided},
      // The filter wants an identifier before the markers.
      {"X1" + std::string(60, '0'), filter_rules(500001), 3,
       " g, record 1 (line 3): no identifier followed by a blank within the first 50 columns\n"},
      {" " + std::string(60, '0') + " 12", filter_rules(500001), 2,
       " g, record 1 (line 2): no identifier followed by a blank within the first 50 columns\n"},
      {" " + std::string(60, '0') + " 12", filter_rules(500001), 1,
       " g, record 1: no identifier followed by a blank within the first 50 columns\n"},
  };
  for (const auto& c : cases) {
    auto r = run_capture([&] { genotypes::first_record_layout(c.record, c.rules, "g", c.line); });
    EXPECT_TRUE(r.stopped) << c.record;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.message, c.message) << c.record;
  }
}

// A record of n codes with bad characters planted at chosen places.
struct CodeCase {
  std::string codes;
  i64 bad;  // 0-based position of the first bad code, or -1
};

std::vector<CodeCase> code_cases() {
  std::mt19937 gen(5);
  const char good[] = {'0', '1', '2', '5'};
  const char bad[] = {'3', '4', '6', '/', ' ', '\0', '\r', static_cast<char>(0xB5)};
  std::vector<CodeCase> cases;
  for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 100, 150}) {
    std::string codes;
    for (int j = 0; j < n; ++j) codes.push_back(good[gen() % 4]);
    cases.push_back({codes, -1});
    // A bad code at the start, within the first and a later run of
    // sixty-four, within the blocks of sixteen after them, in the tail, and
    // a second one after the first.
    for (int at : {0, 5, 16, 31, 63, 64, 100, 130, n - 1}) {
      if (at < 0 || at >= n) continue;
      std::string b = codes;
      b[static_cast<std::size_t>(at)] = bad[gen() % 8];
      if (at + 3 < n) b[static_cast<std::size_t>(at + 3)] = bad[gen() % 8];
      cases.push_back({b, at});
    }
  }
  return cases;
}

TEST(Genotypes, FindBadCode) {
  for (const auto& c : code_cases())
    EXPECT_EQ(genotypes::find_bad_code(c.codes.data(), static_cast<i64>(c.codes.size())), c.bad)
        << "\"" << c.codes << "\"";
}

// The values before the first bad code are stored, nothing from it on.
TEST(Genotypes, DecodeCodes) {
  for (const auto& c : code_cases()) {
    const std::size_t n = c.codes.size();
    std::vector<std::uint8_t> out(n + 1, 0xEE);
    EXPECT_EQ(genotypes::decode_codes(c.codes.data(), static_cast<i64>(n), out.data()), c.bad)
        << "\"" << c.codes << "\"";
    const std::size_t upto = c.bad < 0 ? n : static_cast<std::size_t>(c.bad);
    for (std::size_t j = 0; j < n + 1; ++j)
      EXPECT_EQ(out[j], j < upto ? c.codes[j] - '0' : 0xEE) << "\"" << c.codes << "\" at " << j;
  }
  // Every byte value, in a block of sixteen and in the tail of 37 codes,
  // and in the first and the second run of sixty-four, a block of sixteen
  // and the tail of 150 codes: only the four digits are codes.
  const std::vector<std::pair<std::size_t, std::size_t>> places = {{37, 20},  {37, 35},  {150, 20},
                                                                   {150, 100}, {150, 130}, {150, 145}};
  for (int b = 0; b < 256; ++b) {
    for (const auto& [length, at] : places) {
      std::string codes(length, '2');
      codes[at] = static_cast<char>(b);
      std::vector<std::uint8_t> out(codes.size(), 0xEE);
      const bool good = b == '0' || b == '1' || b == '2' || b == '5';
      ASSERT_EQ(genotypes::decode_codes(codes.data(), static_cast<i64>(codes.size()), out.data()),
                good ? -1 : static_cast<i64>(at))
          << b << " at " << at;
      if (good) {
        EXPECT_EQ(out[at], b - '0');
      }
    }
  }
}

// Totals of the codes 1, 2 and 5 per marker, which a counter adds to.
struct Totals {
  std::vector<std::int64_t> n1, n2, n5;
  Totals(i64 nsnp, std::int64_t start1 = 0, std::int64_t start2 = 0, std::int64_t start5 = 0)
      : n1(static_cast<std::size_t>(nsnp), start1), n2(n1.size(), start2), n5(n1.size(), start5) {}
  genotypes::CodeTotals arrays() { return {n1.data(), n2.data(), n5.data()}; }
};

// One record of each case added to totals that start at 7, 9 and 1000: a
// record without a bad code adds exactly its codes 1, 2 and 5; the position
// of the first bad code is returned otherwise, and the record is not
// counted.
TEST(Genotypes, CodeCounterOfOneRecord) {
  for (const auto& c : code_cases()) {
    const std::size_t n = c.codes.size();
    Totals t(static_cast<i64>(n), 7, 9, 1000);
    genotypes::CodeCounter counter(static_cast<i64>(n), t.arrays());
    EXPECT_EQ(counter.add(c.codes.data()), c.bad) << "\"" << c.codes << "\"";
    counter.finish();
    const bool counted = c.bad < 0;
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(t.n1[j], 7 + (counted && c.codes[j] == '1')) << j;
      EXPECT_EQ(t.n2[j], 9 + (counted && c.codes[j] == '2')) << j;
      EXPECT_EQ(t.n5[j], 1000 + (counted && c.codes[j] == '5')) << j;
    }
  }
}

// 700 records (the byte counters wrap after 255) of 37 markers: totals
// against counts made one code at a time; totals finished in the middle
// are those of the records added so far, a record with a bad code among
// them adding nothing, and the counting goes on after them.
TEST(Genotypes, CodeCounterOverManyRecords) {
  const i64 nsnp = 37;
  std::mt19937 gen(11);
  Totals t(nsnp), d(nsnp);
  genotypes::CodeCounter counter(nsnp, t.arrays());
  std::string bad(static_cast<std::size_t>(nsnp), '1');
  bad[20] = '7';
  for (int r = 1; r <= 700; ++r) {
    std::string rec;
    for (i64 j = 0; j < nsnp; ++j) {
      // Marker 0 is always 2 (its byte counter would wrap), the others vary.
      char c = j == 0 ? '2' : "0125"[gen() % 4];
      rec.push_back(c);
      d.n1[j] += c == '1';
      d.n2[j] += c == '2';
      d.n5[j] += c == '5';
    }
    ASSERT_EQ(counter.add(rec.data()), -1);
    if (r == 300 || r == 301 || r == 510 || r == 700) {
      counter.finish();
      EXPECT_EQ(t.n1, d.n1) << r;
      EXPECT_EQ(t.n2, d.n2) << r;
      EXPECT_EQ(t.n5, d.n5) << r;
    }
    if (r % 97 == 0) {
      EXPECT_EQ(counter.add(bad.data()), 20);
    }
  }
  EXPECT_EQ(t.n2[0], 700);
  EXPECT_EQ(counter.add(bad.data()), 20);
  counter.finish();
  EXPECT_EQ(t.n1, d.n1);
}

// Columns of byte codes in groups of 1 to 8 from a marker offset, 600
// genotypes (past two flushes of the byte counters) of 150 markers of which
// 131 are counted (a tail shorter than a vector of either width), with the
// plain build of the kernel and the wide one (where the processor has it),
// and records of text codes added between them: totals against a count one
// code at a time.
TEST(Genotypes, CodeCounterOfColumns) {
  const i64 nsnp = 150, off = 19, counted = nsnp - off;
  const int ngen = 600;
  std::mt19937 gen(23);
  std::vector<std::vector<std::uint8_t>> cols(ngen, std::vector<std::uint8_t>(nsnp));
  Totals d(counted);
  for (auto& col : cols)
    for (i64 j = 0; j < nsnp; ++j) {
      // The first marker counted is always 2 and the last always missing
      // (their byte counters would wrap), the others vary.
      const std::uint8_t c = j == off ? 2 : j == nsnp - 1 ? 5 : "\0\1\2\5"[gen() % 4];
      col[static_cast<std::size_t>(j)] = c;
      if (j < off) continue;
      d.n1[j - off] += c == 1;
      d.n2[j - off] += c == 2;
      d.n5[j - off] += c == 5;
    }
  std::string rec(static_cast<std::size_t>(counted), '0');
  for (i64 j = 0; j < counted; ++j) rec[static_cast<std::size_t>(j)] = "0125"[j % 4];
  rec.front() = '2';  // in the same byte counters as the columns' 2s and 5s
  rec.back() = '5';
  machine::state().wide_vectors = -1;
  std::vector<int> builds = {0};
  if (machine::wide_vectors()) builds.push_back(1);
  for (int wide : builds) {
    machine::state().wide_vectors = wide;
    Totals t(counted), w = d;
    genotypes::CodeCounter counter(counted, t.arrays());
    std::vector<const std::uint8_t*> group;
    for (int g = 0, m = 1; g < ngen; g += m, m = m % 8 + 1) {
      group.clear();
      for (int q = g; q < std::min(ngen, g + m); ++q) group.push_back(cols[static_cast<std::size_t>(q)].data());
      counter.add_columns(group.data(), static_cast<int>(group.size()), off);
      if (g % 5 == 0) {
        ASSERT_EQ(counter.add(rec.data()), -1);
        for (i64 j = 0; j < counted; ++j) {
          const char c = rec[static_cast<std::size_t>(j)];
          w.n1[static_cast<std::size_t>(j)] += c == '1';
          w.n2[static_cast<std::size_t>(j)] += c == '2';
          w.n5[static_cast<std::size_t>(j)] += c == '5';
        }
      }
    }
    counter.finish();
    EXPECT_EQ(t.n1, w.n1) << "wide " << wide;
    EXPECT_EQ(t.n2, w.n2) << "wide " << wide;
    EXPECT_EQ(t.n5, w.n5) << "wide " << wide;
  }
  machine::state().wide_vectors = -1;
}

TEST(Genotypes, AlleleFrequencies) {
  struct Case {
    std::uint64_t n1, n2, present;
    double freq, maf;
  };
  // Codes 0 2 1 (missing 5 left out): (0 + 2 + 1) / 6 = 0.5; codes 1 2 1 2:
  // 6/8 = 0.75; all 2: 1; all 0: 0; nothing present: 0.
  const std::vector<Case> cases = {
      {1, 1, 3, 0.5, 0.5}, {2, 2, 4, 0.75, 0.25}, {0, 5, 5, 1.0, 0.0},
      {0, 0, 6, 0.0, 0.0}, {0, 0, 0, 0.0, 0.0},   {3, 0, 8, 0.1875, 0.1875}};
  for (const auto& c : cases) {
    double f = genotypes::allele_freq(c.n1, c.n2, c.present);
    EXPECT_EQ(f, c.freq) << c.n1 << " " << c.n2 << " " << c.present;
    EXPECT_EQ(genotypes::minor_allele_freq(f), c.maf);
  }
}

// Random keep masks: the copy holds the kept codes in order, and writes
// nothing beyond count() + slack bytes (the output is exactly that long, so
// a sanitizer build catches an overrun).
TEST(Genotypes, KeptMarkersCopy) {
  std::mt19937 gen(3);
  for (int trial = 0; trial < 200; ++trial) {
    i64 nsnp = 1 + static_cast<i64>(gen() % 70);
    std::string m;
    std::vector<char> kept;
    std::string want;
    int density = 1 + static_cast<int>(gen() % 4);  // from few kept to most
    for (i64 j = 0; j < nsnp; ++j) {
      m.push_back("0125"[gen() % 4]);
      kept.push_back(static_cast<char>(static_cast<int>(gen() % 4) < density));
      if (kept.back()) want.push_back(m.back());
    }
    genotypes::KeptMarkers km(kept);
    EXPECT_EQ(km.count(), static_cast<i64>(want.size()));
    auto out = std::make_unique<char[]>(want.size() + genotypes::KeptMarkers::slack);
    // The marker field alone, on the heap, so that reading past it shows.
    auto field = std::make_unique<char[]>(static_cast<std::size_t>(nsnp));
    std::copy(m.begin(), m.end(), field.get());
    char* end = km.copy(out.get(), field.get());
    EXPECT_EQ(end - out.get(), km.count());
    EXPECT_EQ(std::string(out.get(), want.size()), want) << "trial " << trial;
  }
}

}  // namespace
