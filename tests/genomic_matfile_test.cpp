// Genomic matrix files: the bytes and lines of each layout worked by hand,
// reading back what was written, the setup's saving and reading steps, and
// a table of damaged files, each stopped with the file and the record.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/framed.h"
#include "genomic/genomic.h"
#include "genomic/genomic_matfile.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using testsupport::capture_stdout;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// Genotyped rows 1..n belong to animals 11, 12, ...
void genotyped(int n) {
  State& s = genomic::state();
  s.reset();
  s.ngen = n;
  s.genid.resize(n);
  for (int i = 1; i <= n; ++i) s.genid(i) = 10 + i;
}

sparsem::densem matrix(const std::vector<std::vector<double>>& rows) {
  sparsem::densem a;
  const auto n = static_cast<i64>(rows.size());
  sparsem::zero_densem(a, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) a.x(i, j) = rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
  return a;
}

// The A22 block of the six-animal pedigree (genotyped 3, 4, 5, 6).
const std::vector<std::vector<double>> kA22 = {
    {1, .5, .75, .25}, {.5, 1, .75, .25}, {.75, .75, 1.25, .25}, {.25, .25, .25, 1}};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
// Little-endian words of a record, built by hand.
std::string i4(unsigned v) { return bytes({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}); }
std::string one() { return bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}); }   // 1.0
std::string half() { return bytes({0, 0, 0, 0, 0, 0, 0xe0, 0x3f}); }  // 0.5
std::string frame(const std::string& data) { return i4(static_cast<unsigned>(data.size())) + data + i4(static_cast<unsigned>(data.size())); }

TEST(GenomicMatfile, BinaryLayoutsByteForByte) {
  TempDir dir;
  genotyped(2);
  const sparsem::densem a = matrix({{1, .5}, {.5, 1}});
  genomic::printgma22_densem_new(a, "new.bin", "internal", true);
  EXPECT_EQ(read_file("new.bin"), frame(i4(1) + i4(1) + one()) + frame(i4(1) + i4(2) + half()) +
                                      frame(i4(2) + i4(2) + one()));
  genomic::printgma22_densem(a, "old.bin", "internal", true);
  EXPECT_EQ(read_file("old.bin"), frame(i4(1) + i4(1) + i4(11) + i4(11) + one()) +
                                      frame(i4(2) + i4(1) + i4(12) + i4(11) + half()) +
                                      frame(i4(1) + i4(2) + i4(11) + i4(12) + half()) +
                                      frame(i4(2) + i4(2) + i4(12) + i4(12) + one()));
}

// The setup's saving step with the defaults (new layout, binary), and with
// "saveAscii" (text); both read back through the reading step.
TEST(GenomicMatfile, SaveA22AndReadItBack) {
  TempDir dir;
  genotyped(4);
  State& s = genomic::state();
  s.a22 = matrix(kA22);
  std::string out = capture_stdout([&] { genomic::save_matrix(s.a22, " Saving A22 in file: ", s.opa22.file, s.lbin); });
  EXPECT_EQ(out, " Saving A22 in file: \"A22\"\n");
  const std::string file = read_file("A22");
  ASSERT_EQ(file.size(), 10u * 24u);
  EXPECT_EQ(file.substr(0, 24), frame(i4(1) + i4(1) + one()));
  sparsem::densem back;
  out = capture_stdout([&] { genomic::load_matrix(back, " Reading A22 from file: ", s.opa22); });
  EXPECT_EQ(out, " Reading A22 from file: \"A22\"\n  10 elements read from: A22\n");
  EXPECT_TRUE(back.x.std() == s.a22.x.std());

  s.lbin = false;
  capture_stdout([&] { genomic::save_matrix(s.a22, " Saving A22 in file: ", s.opa22.file, s.lbin); });
  const std::string text = read_file("A22");
  EXPECT_EQ(text.substr(0, 57), "1 1 1.000000000000\n1 2 0.500000000000\n2 2 1.000000000000\n");
  EXPECT_NE(text.find("3 3 1.250000000000\n"), std::string::npos);
  capture_stdout([&] { genomic::load_matrix(back, " Reading A22 from file: ", s.opa22); });
  EXPECT_TRUE(back.x.std() == s.a22.x.std());
  s.reset();
}

// The binary save written behind, in both layouts: the final name keeps
// what it held (nothing, then the first layout's file) until finish_saves,
// which then leaves there the records worked by hand above, and nothing
// waiting. The text form is written at once.
TEST(GenomicMatfile, SavedBehindUntilFinished) {
  TempDir dir;
  std::string previous;  // empty: no file yet
  for (const bool newfmt : {true, false}) {
    genotyped(2);
    State& s = genomic::state();
    s.lnewfmt = newfmt;
    s.gima22i = matrix({{1, .5}, {.5, 1}});
    const std::string out = capture_stdout(
        [&] { genomic::save_matrix(s.gima22i, " Saving GimA22i in file: ", "GimA22i", true, false, true); });
    EXPECT_EQ(out, " Saving GimA22i in file: \"GimA22i\"\n");
    if (previous.empty())
      EXPECT_FALSE(std::filesystem::exists("GimA22i"));
    else
      EXPECT_EQ(read_file("GimA22i"), previous);
    ASSERT_EQ(s.saves_behind.size(), 1u);
    genomic::finish_saves();
    EXPECT_TRUE(s.saves_behind.empty());
    const std::string want =
        newfmt ? frame(i4(1) + i4(1) + one()) + frame(i4(1) + i4(2) + half()) + frame(i4(2) + i4(2) + one())
               : frame(i4(1) + i4(1) + i4(11) + i4(11) + one()) + frame(i4(2) + i4(1) + i4(12) + i4(11) + half()) +
                     frame(i4(1) + i4(2) + i4(11) + i4(12) + half()) + frame(i4(2) + i4(2) + i4(12) + i4(12) + one());
    EXPECT_EQ(read_file("GimA22i"), want) << newfmt;
    previous = want;
    capture_stdout([&] { genomic::save_matrix(s.gima22i, " Saving GimA22i in file: ", "GimA22i.txt", false, false, true); });
    EXPECT_TRUE(s.saves_behind.empty());
    EXPECT_FALSE(read_file("GimA22i.txt").empty());
    s.reset();
  }
}

TEST(GenomicMatfile, TextLayouts) {
  TempDir dir;
  genotyped(2);
  State& s = genomic::state();
  s.origid.resize(12);
  s.origid(11) = "COW1";
  s.origid(12) = "BULL-2";
  const sparsem::densem a = matrix({{1, .5}, {.5, -1.25}});
  genomic::printgma22_densem_new(a, "new.txt", "internal");
  EXPECT_EQ(read_file("new.txt"), "1 1 1.000000000000\n1 2 0.500000000000\n2 2 -1.250000000000\n");
  genomic::printgma22_densem(a, "old.txt", "internal");
  EXPECT_EQ(read_file("old.txt"),
            "         1         1        11        11      1.000000000000\n"
            "         2         1        12        11      0.500000000000\n"
            "         1         2        11        12      0.500000000000\n"
            "         2         2        12        12     -1.250000000000\n");
  genomic::printgma22_densem_new(a, "orig.txt", "internal", false, true);
  const std::string cow = "COW1" + std::string(21, ' '), bull = "BULL-2" + std::string(19, ' ');
  EXPECT_EQ(read_file("orig.txt"), cow + " " + cow + "       1.0000\n" + bull + " " + cow + "       0.5000\n" + cow +
                                       " " + bull + "       0.5000\n" + bull + " " + bull + "      -1.2500\n");
  // Without a mode: plain rows; a mode that does not begin with "int"
  // leaves the file empty.
  genomic::printgma22_densem(a, "plain.txt");
  EXPECT_EQ(read_file("plain.txt"), "      1.0000      0.5000\n      0.5000     -1.2500\n");
  genomic::printgma22_densem_new(a, "other.txt", "external");
  EXPECT_EQ(read_file("other.txt"), "");
  // Every form reads back to the same matrix.
  sparsem::densem back;
  capture_stdout([&] { genomic::readgma22_densem_new(back, "new.txt"); });
  EXPECT_TRUE(back.x.std() == a.x.std());
  capture_stdout([&] { genomic::readgma22_densem(back, "old.txt"); });
  EXPECT_TRUE(back.x.std() == a.x.std());
  s.reset();
}

TEST(GenomicMatfile, WriterRefusals) {
  TempDir dir;
  genotyped(1);
  const sparsem::densem a = matrix({{1}});
  struct Case {
    std::string file;
    std::optional<std::string_view> mode;
    bool lbin, origid;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "internal", false, false, " error in printGmA22_densem\n"},
      {"x", std::nullopt, true, false, " wrong option lbin and matrix not allowed\n"},
      {"x", "internal", true, true, " wrong option lbin and OrigID not allowed\n"},
  };
  for (const Case& c : cases) {
    auto r = run_capture([&] { genomic::printgma22_densem_new(a, c.file, c.mode, c.lbin, c.origid); });
    EXPECT_EQ(r.message, c.message);
  }
  genomic::state().reset();
}

// A name longer than 50 characters is used whole by the writer and the
// reader.
TEST(GenomicMatfile, LongNamesAreUsedWhole) {
  TempDir dir;
  genotyped(1);
  const std::string name = "a_matrix_file_with_a_name_much_longer_than_fifty_characters.bin";
  genomic::printgma22_densem_new(matrix({{2}}), name + "   ", "internal", true);
  EXPECT_EQ(read_file(name).size(), 24u);
  sparsem::densem back;
  capture_stdout([&] { genomic::readgma22_densem_new(back, name, true); });
  EXPECT_EQ(back.x(1, 1), 2.0);
  genomic::state().reset();
}

TEST(GenomicMatfile, ReadingTrianglesAndRepeats) {
  TempDir dir;
  genotyped(2);
  sparsem::densem back;
  // Lower triangle only: the same symmetric matrix.
  write_file("lower.txt", "1 1 1.0\n2 1 0.5\n2 2 1.0\n");
  capture_stdout([&] { genomic::readgma22_densem_new(back, "lower.txt"); });
  EXPECT_EQ(back.x.std(), (matrix_storage::storage<double>{1, .5, .5, 1}));
  // A repeated element adds; blank lines hold no record.
  write_file("repeat.txt", "1 1 1.0\n\n1 1 0.25\n");
  capture_stdout([&] { genomic::readgma22_densem_new(back, "repeat.txt"); });
  EXPECT_EQ(back.x(1, 1), 1.25);
  write_file("mixed.txt", "1 2 1.0\n2 1 0.5\n");
  auto r = run_capture([&] { genomic::readgma22_densem_new(back, "mixed.txt"); });
  EXPECT_EQ(r.message, " Mixed upper and lower diagonals or full storage in old format\n");
  genomic::state().reset();
}

// Every damaged file stops the reading with the file, the record and what
// is wrong; the records before it are not taken for the whole matrix.
TEST(GenomicMatfile, DamagedFiles) {
  TempDir dir;
  genotyped(4);
  const std::string good = frame(i4(1) + i4(1) + one());
  struct Case {
    std::string name;
    std::string content;
    bool lbin;
    bool old_layout;
    std::string message;
  };
  const std::string pre = " Error reading matrix file \"";
  const std::vector<Case> cases = {
      {"cut", good + frame(i4(1) + i4(2) + half()).substr(0, 20), true, false,
       pre + "cut\", record 2: the file ends inside the record (a partial frame)\n"},
      {"word", good + bytes({16, 0}), true, false,
       pre + "word\", record 2: the file ends inside the record (a partial frame)\n"},
      {"length", good + good + frame(i4(1) + i4(2) + i4(11) + i4(12) + half()), true, false,
       pre + "length\", record 3: a record of 24 bytes where 16 were expected (another layout or not a matrix file)\n"},
      {"trailer", good + i4(16) + i4(1) + i4(2) + half() + i4(17), true, false,
       pre + "trailer\", record 2: its length words differ (16 before the data, 17 after)\n"},
      {"beyond", good + frame(i4(5) + i4(1) + one()), true, false,
       pre + "beyond\", record 2: position (5, 1) outside 1 to 4\n"},
      {"zero", frame(i4(0) + i4(1) + one()), true, false, pre + "zero\", record 1: position (0, 1) outside 1 to 4\n"},
      {"oldbeyond", frame(i4(1) + i4(9) + i4(11) + i4(11) + one()), true, true,
       pre + "oldbeyond\", record 1: position (1, 9) outside 1 to 4\n"},
      {"word.txt", "1 1 1.0\n2 2 1.0\n3 3 abc\n", false, false, pre + "word.txt\", record 3: \"abc\" is not a number\n"},
      // A decimal comma is kept with its digits: the comma would split
      // "0,5" into a value of 0 and a field after it.
      {"comma.txt", "1 1 1.0\n2 2 0,5\n", false, false, pre + "comma.txt\", record 2: \"0,5\" is not a number\n"},
      {"na.txt", "1 1 1.0\n1 2 NA\n", false, false, pre + "na.txt\", record 2: \"NA\" is not a number\n"},
      {"huge.txt", "1 1 1.0\n1 2 1e400\n", false, false, pre + "huge.txt\", record 2: \"1e400\" is not a number\n"},
      {"int.txt", "1 1.5 1.0\n", false, false,
       pre + "int.txt\", record 1: \"1.5\" is not a whole number; is it a binary file? (text files are read with "
             "OPTION saveAscii)\n"},
      // A text file read as binary: its first bytes make a length word far
      // beyond the end of the file.
      {"text.as.bin", "1 1 1.0\n", true, false,
       pre + "text.as.bin\", record 1: the file ends inside the record (a partial frame); is it a text file? "
             "(binary files are read unless OPTION saveAscii is given)\n"},
      {"short.txt", "1 1 1.0\n1 2\n", false, false,
       pre + "short.txt\", record 2: fewer than 3 numbers on the line (another layout?)\n"},
      {"far.txt", "1 1 1.0\n4 7 1.0\n", false, false, pre + "far.txt\", record 2: position (4, 7) outside 1 to 4\n"},
  };
  for (const Case& c : cases) {
    write_file(c.name, c.content);
    sparsem::densem back;
    auto r = run_capture([&] {
      if (c.old_layout)
        genomic::readgma22_densem(back, c.name, c.lbin);
      else
        genomic::readgma22_densem_new(back, c.name, c.lbin);
    });
    EXPECT_TRUE(r.stopped) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
  // The run ends with a non-zero status.
  write_file("cut.bin", good + bytes({16, 0, 0, 0, 1}));
  const int rc = std::system(SDIST_BINARY_DIR "/read_matrix_tool cut.bin 4 bin > out 2>&1");
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_NE(WEXITSTATUS(rc), 0);
  EXPECT_NE(read_file("out").find("record 2: the file ends inside the record"), std::string::npos) << read_file("out");
  genomic::state().reset();
}

TEST(GenomicMatfile, MissingEmptyAndForeignFiles) {
  TempDir dir;
  genotyped(2);
  sparsem::densem back;
  auto r = run_capture([&] { genomic::readgma22_densem_new(back, "nothere"); });
  EXPECT_EQ(r.message, "Error in open \"nothere\" file not exist\n");
  write_file("empty", "");
  r = run_capture([&] { genomic::readgma22_densem_new(back, "empty", true); });
  EXPECT_EQ(r.output, "  0 elements read from: empty\n No elements read from matrix !!!!\n");
  EXPECT_EQ(r.message, " Check file to be in BINARY format with columns: i j val\n");
  r = run_capture([&] { genomic::readgma22_densem(back, "empty", false); });
  EXPECT_EQ(r.message, " Check file to be in ASCII format delimited with blank with columns: i j li lj val\n");
  // An old-layout file of other animals.
  write_file("other.txt", "         1         1        11        11      1.000000000000\n"
                          "         2         1        13        11      0.500000000000\n");
  r = run_capture([&] { genomic::readgma22_densem(back, "other.txt", false); });
  EXPECT_EQ(r.output, " READGmA22_DENSEM: vector genId not match data file: other.txt 2 12 1 11 \n");
  EXPECT_EQ(r.message, "or other format\n");
  genomic::state().reset();
}

// Packed and hash storage: the old layout of the upper triangle, the
// readers that keep it, and the hash keyed by animal numbers.
TEST(GenomicMatfile, PackedAndHashStorage) {
  TempDir dir;
  genotyped(2);
  State& s = genomic::state();
  s.ped.resize(12, 4, 0);
  s.ped(11, 4) = 1;
  s.ped(12, 4) = 2;
  sparsem::dense_symm p;
  sparsem::zero_dense_symm(p, 2);
  p.x = Vec<double>{1, .5, -1.25};
  genomic::printgma22_dense_symm(p, "symm.txt", "internal");
  EXPECT_EQ(read_file("symm.txt"),
            "         1         1        11        11      1.000000000000\n"
            "         1         2        11        12      0.500000000000\n"
            "         2         2        12        12     -1.250000000000\n");
  genomic::printgma22_dense_symm(p, "symm.plain");
  EXPECT_EQ(read_file("symm.plain"), "      1.0000       0.5000 \n      0.5000      -1.2500 \n");
  auto r = run_capture([&] { genomic::printgma22_dense_symm(p, "x", std::nullopt, true); });
  EXPECT_EQ(r.message, " wrong option lbin and matrix not allowed\n");

  // A full old-layout file: the packed reader keeps the upper triangle.
  genomic::printgma22_densem(matrix({{1, .5}, {.5, -1.25}}), "old.bin", "internal", true);
  sparsem::dense_symm back;
  std::string out = capture_stdout([&] { genomic::readgma22_dense_symm(back, "old.bin", true); });
  EXPECT_EQ(out, "  4 elements read from: old.bin\n");
  EXPECT_EQ(back.x, (Vec<double>{1, .5, -1.25}));

  // The hash reader keys by animal: (12, 11) falls outside the upper
  // triangle; the dense form mirrors the rest.
  sparsem::sparse_hashm h;
  capture_stdout([&] { genomic::readgma22_hashm(h, "old.bin", true); });
  EXPECT_EQ(h.filled(), 3);
  EXPECT_EQ(sparsem::get_sparse_hashm(11, 12, h), 0.5);
  sparsem::densem d;
  genomic::convertgma22hash_2_densem(h, d);
  EXPECT_EQ(d.x.std(), (matrix_storage::storage<double>{1, .5, .5, -1.25}));
  // Written as old-layout records, one per used slot, and read back.
  genomic::printgma22_hashm(h, "hash.bin", "internal", true);
  EXPECT_EQ(read_file("hash.bin").size(), 3u * 32u);
  sparsem::sparse_hashm h2;
  capture_stdout([&] { genomic::readgma22_hashm(h2, "hash.bin", true); });
  genomic::convertgma22hash_2_densem(h2, d);
  EXPECT_EQ(d.x.std(), (matrix_storage::storage<double>{1, .5, .5, -1.25}));
  genomic::printgma22_hashm(h, "hash.plain");
  EXPECT_EQ(read_file("hash.plain"), "      1.0000       0.5000 \n      0.5000      -1.2500 \n");
  // Other animals than the file's stop the packed and hash readers with the
  // one id line.
  s.genid(2) = 13;
  r = run_capture([&] { genomic::readgma22_hashm(h2, "hash.bin", true); });
  EXPECT_NE(r.message.find(" READGmA22_DENSEM: vector genId not match data file: hash.bin"), std::string::npos);
  s.reset();
}

// A value past its text field stops the writer with the file, the element
// and the value; no file of that name is left (nor a temporary), and an
// earlier file of the name stays as it was. A value that just fits is
// written as the C library writes the layout's fields. The 2 x 2 matrix
// has 1 on its diagonal and v off it.
TEST(GenomicMatfile, ValuesPastTheirFieldsStopTheWriter) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  enum Writer { old_layout, orig_ids, new_layout, plain, packed };
  struct Case {
    Writer writer;
    double v;
    const char* why;  // the reason of the stop; null: the value fits
  } cases[] = {
      // (4i10,f20.12): 19 characters leave the blank, 20 run into the number before.
      {old_layout, 999999.5, nullptr},
      {old_layout, -99999.5, nullptr},
      {old_layout, 1e6, "which would fill its field of 20 columns with 12 decimals right after the field before it"},
      {old_layout, -1e5, "which would fill its field of 20 columns with 12 decimals right after the field before it"},
      {old_layout, -2.9e12, "which is too wide for its field of 20 columns with 12 decimals"},
      {old_layout, nan, "which is not a finite number"},
      // Identifiers, a blank, then 12 columns with 4 decimals: all 12 may be used.
      {orig_ids, 9999999.5, nullptr},
      {orig_ids, -999999.5, nullptr},
      {orig_ids, 1e7, "which is too wide for its field of 12 columns with 4 decimals"},
      {orig_ids, -inf, "which is not a finite number"},
      // "i j value" in the smallest width: only a value that is no number stops.
      {new_layout, -2.9e12, nullptr},
      {new_layout, inf, "which is not a finite number"},
      // Plain rows, the values side by side: the second may not fill its 12 columns.
      {plain, 999999.5, nullptr},
      {plain, -9999999.5, "which is too wide for its field of 12 columns with 4 decimals"},
      {plain, 9999999.5, "which would fill its field of 12 columns with 4 decimals right after the field before it"},
      // Old-layout records of the packed upper triangle.
      {packed, -99999.5, nullptr},
      {packed, -1e5, "which would fill its field of 20 columns with 12 decimals right after the field before it"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    genotyped(2);
    const sparsem::densem a = matrix({{1, c.v}, {c.v, 1}});
    sparsem::dense_symm p;
    sparsem::zero_dense_symm(p, 2);
    sparsem::add_dense_symm(1, 1, 1, p);
    sparsem::add_dense_symm(c.v, 1, 2, p);
    sparsem::add_dense_symm(1, 2, 2, p);
    write_file("M", "earlier\n");
    auto r = run_capture([&] {
      switch (c.writer) {
        case old_layout: genomic::printgma22_densem(a, "M", "internal"); break;
        case orig_ids: genomic::printgma22_densem(a, "M", "internal", false, true); break;
        case new_layout: genomic::printgma22_densem_new(a, "M", "internal"); break;
        case plain: genomic::printgma22_densem(a, "M"); break;
        case packed: genomic::printgma22_dense_symm(p, "M", "internal"); break;
      }
    });
    const std::string what = std::to_string(static_cast<int>(c.writer)) + " " + std::to_string(c.v);
    // The expected file, each field as the C library writes it.
    char buf[128];
    std::string want;
    auto f = [&](const char* form, double v) {
      std::snprintf(buf, sizeof buf, form, v);
      return std::string(buf);
    };
    const double x[2][2] = {{1, c.v}, {c.v, 1}};
    switch (c.writer) {
      case old_layout:
        for (int col = 1; col <= 2; ++col)
          for (int row = 1; row <= 2; ++row) {
            std::snprintf(buf, sizeof buf, "%10d%10d%10d%10d%20.12f\n", row, col, 10 + row, 10 + col,
                          x[row - 1][col - 1]);
            want += buf;
          }
        break;
      case orig_ids:
        for (int col = 1; col <= 2; ++col)
          for (int row = 1; row <= 2; ++row)
            want += std::string(25, ' ') + " " + std::string(25, ' ') + " " + f("%12.4f", x[row - 1][col - 1]) + "\n";
        break;
      case new_layout:
        want = "1 1 1.000000000000\n1 2 " + f("%.12f", c.v) + "\n2 2 1.000000000000\n";
        break;
      case plain:
        want = f("%12.4f", 1) + f("%12.4f", c.v) + "\n" + f("%12.4f", c.v) + f("%12.4f", 1) + "\n";
        break;
      case packed:
        for (int row = 1; row <= 2; ++row)
          for (int col = row; col <= 2; ++col) {
            std::snprintf(buf, sizeof buf, "%10d%10d%10d%10d%20.12f\n", row, col, 10 + row, 10 + col,
                          x[row - 1][col - 1]);
            want += buf;
          }
        break;
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"M"}) << what;
    if (!c.why) {
      EXPECT_FALSE(r.stopped) << what << ": " << r.message;
      EXPECT_EQ(read_file("M"), want) << what;
      continue;
    }
    ASSERT_TRUE(r.stopped) << what;
    // Column by column in the old layout and its identifier form, the
    // upper triangle or the rows in the others: the first element off the
    // diagonal.
    const bool by_columns = c.writer == old_layout || c.writer == orig_ids;
    const std::string element = by_columns ? "row 2, column 1" : "row 1, column 2";
    char shown[64];
    const auto end = std::to_chars(shown, shown + sizeof shown, c.v).ptr;
    EXPECT_EQ(r.message.rfind(" Cannot write file \"M\": " + element + " holds " + std::string(shown, end) + ", " +
                                  c.why,
                              0),
              0u)
        << what << ": " << r.message;
    EXPECT_NE(r.message.find("; the file is left as it was\n"), std::string::npos) << r.message;
    EXPECT_EQ(read_file("M"), "earlier\n") << what;
  }
  genomic::state().reset();
}

}  // namespace
