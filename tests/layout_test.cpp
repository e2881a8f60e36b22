#include "frame/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "capture.h"
#include "frame/outfile.h"

using layout::Item;
using layout::Layout;

namespace {

using testsupport::lines_of;

std::vector<Item> reals(int n) {
  std::vector<Item> v;
  for (int k = 1; k <= n; ++k) v.emplace_back(static_cast<double>(k));
  return v;
}

}  // namespace

TEST(Layout, GeneralForm) {
  struct Case { double v; const char* text; } cases[] = {
      {1.234e-11, "  0.1234E-10"}, {2.5e4, "  0.2500E+05"}, {1.0, "   1.000    "},
      {0.0, "   0.000    "},      {250.0, "   250.0    "}, {-0.5, " -0.5000    "},
      {9999.4, "   9999.    "},   {9999.6, "  0.1000E+05"}, {0.09999, "  0.9999E-01"},
      {1.5e-120, "  0.1500-119"},
  };
  for (const auto& c : cases) {
    std::string s;
    layout::put_g(s, c.v, 12, 4);
    EXPECT_EQ(s, c.text) << c.v;
  }
}

TEST(Layout, IntegerAndFixedFields) {
  EXPECT_EQ(layout::format("(i2)", {2}), " 2\n");
  EXPECT_EQ(layout::format("(i2)", {123}), "**\n");
  EXPECT_EQ(layout::format("(i0,x,i0)", {-15, 7}), "-15 7\n");
  EXPECT_EQ(layout::format("(f8.3)", {-0.25}), "  -0.250\n");
  EXPECT_EQ(layout::format("(f4.3)", {0.25}), ".250\n");
  EXPECT_EQ(layout::format("(f4.3)", {12.5}), "****\n");
  EXPECT_EQ(layout::format("(f6.0)", {12.4}), "   12.\n");
  EXPECT_EQ(layout::format("(f0.3)", {3.14159}), "3.142\n");
  EXPECT_EQ(layout::format("(2(i0,x),f0.12)", {3, 4, 0.5}), "3 4 0.500000000000\n");
  EXPECT_EQ(layout::format("(a3,a,a5)", {"abcdef", "x  ", "ab"}), "abcx     ab\n");
  EXPECT_EQ(layout::format("('n=',i3,' end')", {5}), "n=  5 end\n");
}

TEST(Layout, LineStructureAndReversion) {
  struct Case { const char* layout; int n; std::vector<int> counts; } cases[] = {
      {"(10g12.4/)", 10, {10, 0}},
      {"(10g12.4/)", 12, {10, 0, 2}},
      {"(10g12.4/)", 3, {3}},
      {"(1000(7g12.4/))", 14, {7, 7, 0}},
      {"(20g12.5)", 25, {20, 5}},
      {"(2i3,(3i3))", 8, {5, 3}},  // resumes at the last outermost group
  };
  for (const auto& c : cases) {
    auto v = reals(c.n);
    if (c.layout[1] == '2' && c.layout[2] == 'i')
      for (int k = 0; k < c.n; ++k) v[static_cast<std::size_t>(k)] = Item(k + 1);
    auto lines = lines_of(Layout(c.layout).format(v));
    ASSERT_EQ(lines.size(), c.counts.size()) << c.layout << " " << c.n;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      int w = std::string(c.layout).find("g12") != std::string::npos ? 12 : 3;
      EXPECT_EQ(static_cast<int>(lines[k].size()), c.counts[k] * w) << c.layout << " line " << k;
    }
  }
}

TEST(Layout, ModelRowColumnsAndCase) {
  const char* lower = "(i2,2x,a19, 4i3,t75,i10,t90,20i3)";
  const char* upper = "(I2,2X,A19, 4I3,T75,I10,T90,20I3)";
  std::vector<Item> v{1, "cross-classified    ", 2, 3, 4, 5, 12};
  std::string s = Layout(lower).format(v);
  EXPECT_EQ(s, Layout(upper).format(v));
  ASSERT_EQ(s.back(), '\n');
  std::string line = s.substr(0, s.size() - 1);
  EXPECT_EQ(line.size(), 84u);  // nothing written from character 85 on
  EXPECT_EQ(line.substr(0, 4), " 1  ");
  EXPECT_EQ(line.substr(4, 19), "cross-classified   ");
  EXPECT_EQ(line.substr(23, 12), "  2  3  4  5");
  EXPECT_EQ(line.substr(35, 39), std::string(39, ' '));
  EXPECT_EQ(line.substr(74, 10), "        12");
}

TEST(Layout, WideFieldsAndInvalidLayouts) {
  std::string g = layout::format("(g80.70)", {1.5});
  EXPECT_EQ(g.size(), 81u);
  EXPECT_EQ(g.substr(g.size() - 5), "    \n");
  std::string f = layout::format("(f500.100)", {1e300});
  EXPECT_EQ(f.size(), 501u);
  EXPECT_EQ(f.find('*'), std::string::npos);
  EXPECT_EQ(f.substr(98, 5), "10000");  // 301 digits, the point and 100 decimals
  EXPECT_EQ(layout::format("(f500.320)", {1e300}), std::string(500, '*') + "\n");
  std::string z;
  layout::put_g(z, 0.0, 5, 4);
  EXPECT_EQ(z, "*****");
  for (const char* bad : {"(3'ab')", "(e12.4)", "(2t5,i3)", "i3"}) {
    auto r = testsupport::run_capture([&] { Layout l(bad); });
    EXPECT_TRUE(r.stopped) << bad;
  }
}

TEST(Layout, TabOverwritesAndNoValues) {
  EXPECT_EQ(layout::format("(a,t2,a)", {"abcd", "X"}), "aXcd\n");
  EXPECT_EQ(layout::format("(10g12.4/)", {}), "\n");
  auto r = testsupport::run_capture([] { Layout bad("(i3"); });
  EXPECT_TRUE(r.stopped);
}

// The checked fields of result files: the bytes of put_i / put_f when the
// value fits, and false where it would print asterisks, run into the field
// before it, or is not a number. Each line starts with what stands before
// the field on the line (nothing, a blank or a digit).
TEST(Layout, ResultFieldsFitOrAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* before;
    double v;
    int w, d;
    const char* text;  // the field as written (hand-worked)
    bool fits;
  } reals[] = {
      {"7", 9999999999.5, 30, 18, " 9999999999.500000000000000000", true},   // 29 characters: a blank stays
      {"7", -999999999.25, 30, 18, " -999999999.250000000000000000", true},
      {"7", -9999999999.5, 30, 18, "-9999999999.500000000000000000", false},  // fills the field after a digit
      {" ", -9999999999.5, 30, 18, "-9999999999.500000000000000000", true},   // ... after a blank
      {"", 9999999999.5e1, 30, 18, "99999999995.000000000000000000", true},   // ... at the start of the line
      {"7", -2.9e12, 30, 18, "******************************", false},       // too wide
      {" ", 1e7, 12, 4, "************", false},
      {"7", -99999.5, 20, 12, " -99999.500000000000", true},
      {"7", -1e5, 20, 12, "-100000.000000000000", false},
      {"7", 1e6, 20, 12, "1000000.000000000000", false},
      {"7", 0.5, 0, 12, "0.500000000000", false},  // no width: after a digit it runs on
      {" ", 1e12, 0, 12, "1000000000000.000000000000", true},
      {" ", std::nan(""), 30, 18, "                           NaN", false},
      {" ", -inf, 0, 3, "-Infinity", false},
  };
  for (const Case& c : reals) {
    std::string out = c.before;
    EXPECT_EQ(layout::fit_f(out, c.v, c.w, c.d), c.fits) << c.before << "|" << c.v;
    EXPECT_EQ(out, std::string(c.before) + c.text) << c.v;
    std::string plain = c.before;
    layout::put_f(plain, c.v, c.w, c.d);
    EXPECT_EQ(plain, out) << c.v;
  }
  struct IntCase {
    const char* before;
    std::int64_t v;
    int w;
    const char* text;
    bool fits;
  } ints[] = {
      {"", 12345678, 8, "12345678", true},
      {"\n", 12345678, 8, "12345678", true},
      {"1", 1234567, 8, " 1234567", true},
      {"1", 12345678, 8, "12345678", false},
      {" ", 123456789, 8, "********", false},
      {"1", -1234567, 8, "-1234567", false},
      {"", -12345678, 8, "********", false},
  };
  for (const IntCase& c : ints) {
    std::string out = c.before;
    EXPECT_EQ(layout::fit_i(out, c.v, c.w), c.fits) << c.v;
    EXPECT_EQ(out, std::string(c.before) + c.text) << c.v;
  }
}

// The stop names the file, the element and the value, and why the value
// was refused.
TEST(Layout, StopForAValueThatDoesNotFit) {
  testsupport::TempDir dir;
  const outfile::OutFile hinv("Hinv.txt"), g("G"), inbavgs("x.inbavgs");
  struct Case {
    std::function<void()> stop;
    const char* message;
  } cases[] = {
      {[&] { layout::Fields(hinv).stop("row 3, column 6", -2.9e12, 30, 18); },
       " Cannot write file \"Hinv.txt\": row 3, column 6 holds -2.9e+12, which is too wide for its field "
       "of 30 columns with 18 decimals; the file is left as it was\n"},
      {[&] { layout::Fields(hinv).stop("row 3, column 6", -5418283507.544885, 30, 18); },
       " Cannot write file \"Hinv.txt\": row 3, column 6 holds -5418283507.544885, which would fill its field of "
       "30 columns with 18 decimals right after the field before it (no blank between them); the file is left "
       "as it was\n"},
      {[&] { layout::Fields(g).stop("row 1, column 2", std::nan(""), 0, 12); },
       " Cannot write file \"G\": row 1, column 2 holds nan, which is not a finite number; the file is left as "
       "it was\n"},
      {[&] { layout::Fields(inbavgs).stop("the year of group 1", std::int64_t{12000}, 4); },
       " Cannot write file \"x.inbavgs\": the year of group 1 holds 12000, which is too wide for its field of 4 "
       "columns; the file is left as it was\n"},
  };
  for (const Case& c : cases) {
    auto r = testsupport::run_capture(c.stop);
    ASSERT_TRUE(r.stopped);
    EXPECT_EQ(r.message, c.message);
  }
}

// The writer of checked fields: a value that fits goes in as put_i / put_f
// write it, one past its field widens it (widen_i, widen_f: one blank, then
// the value whole), and one refused stops the run with the file, the
// element, the value, why, and what the stop leaves of the file, by how the
// file is written: as it was for a file under a temporary name (and for one
// not opened yet), what the caller says it holds for one appended to in
// place, the lines written before the stop for a device. Fields and
// messages worked by hand from the widths.
TEST(Layout, FieldsWriterPutsWidensOrStopsSayingWhatTheFileHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  testsupport::TempDir dir;
  const std::string kept = "the file is left as it was";
  const std::string held = "the file, written in place, holds only the rounds this run stored before round 12";
  const std::string device =
      "the lines written before the stop went to the file, which is written in place (not a plain file)";
  const outfile::OutFile hinv("Hinv.txt"), sink("/dev/null");
  const outfile::OutFile rounds("all_solutions", outfile::Mode::append);
  const layout::Fields whole(hinv, held);  // the clause is for a file appended to only
  const layout::Fields in_place(rounds, held);
  const layout::Fields null_device(sink, held);
  enum Kind { I, F, WideI, WideF };
  struct Case {
    Kind kind;
    const layout::Fields* file;
    const char* before;
    double v;
    int w, d;
    const char* text;     // the line as written, when the value goes in
    const char* refused;  // else the stop's message up to what it says of the file
  } cases[] = {
      {I, &whole, "1", 1234567, 8, 0, "1 1234567", nullptr},
      {I, &whole, "", 12345678, 8, 0, "12345678", nullptr},  // fills the field at the start of a line
      {I, &in_place, "1", 12345678, 8, 0, nullptr,
       " Cannot write file \"all_solutions\": v holds 12345678, which would fill its field of 8 columns right "
       "after the field before it (no blank between them)"},
      {I, &whole, " ", 123456789, 8, 0, nullptr,
       " Cannot write file \"Hinv.txt\": v holds 123456789, which is too wide for its field of 8 columns"},
      {F, &whole, "7", 0.5, 20, 12, "7      0.500000000000", nullptr},
      {F, &whole, "7", 9999999999.5, 30, 18, "7 9999999999.500000000000000000", nullptr},
      {F, &in_place, "7", 1e7, 12, 4, nullptr,  // 10000000.0000: 13 characters
       " Cannot write file \"all_solutions\": v holds 1e+07, which is too wide for its field of 12 columns with 4 "
       "decimals"},
      {F, &whole, " ", std::nan(""), 30, 18, nullptr,
       " Cannot write file \"Hinv.txt\": v holds nan, which is not a finite number"},
      {WideI, &whole, "   1", 12345678, 8, 0, "   1 12345678", nullptr},   // would fill it after a digit
      {WideI, &whole, "   1", 123456789, 8, 0, "   1 123456789", nullptr},  // too wide
      {WideI, &whole, " ", 123456789, 8, 0, " 123456789", nullptr},        // no second blank
      {WideF, &whole, "   1", -99999.5, 16, 8, "   1 -99999.50000000", nullptr},  // 15 characters: fits
      {WideF, &whole, "   1", 1e6, 16, 8, "   1 1000000.00000000", nullptr},     // 16: widens
      {WideF, &whole, "", -2.9e12, 16, 8, "-2900000000000.00000000", nullptr},  // at the start: no blank
      {WideF, &in_place, "   1", -inf, 16, 8, nullptr,
       " Cannot write file \"all_solutions\": v holds -inf, which is not a finite number"},
      {WideF, &whole, "   1", std::nan(""), 16, 8, nullptr,
       " Cannot write file \"Hinv.txt\": v holds nan, which is not a finite number"},
      {F, &null_device, "7", 1e7, 12, 4, nullptr,
       " Cannot write file \"/dev/null\": v holds 1e+07, which is too wide for its field of 12 columns with 4 "
       "decimals"},
      {WideF, &null_device, "   1", 1e6, 16, 8, "   1 1000000.00000000", nullptr},
  };
  const auto left = [&](const layout::Fields* f) { return f == &whole ? kept : f == &in_place ? held : device; };
  for (const Case& c : cases) {
    std::string out = c.before;
    int named = 0;  // the element is named only for a stop
    const auto element = [&] {
      ++named;
      return std::string("v");
    };
    const auto i = static_cast<std::int64_t>(c.v);
    const testsupport::StopResult r = testsupport::run_capture([&] {
      switch (c.kind) {
        case I: c.file->put_i(out, i, c.w, element); break;
        case F: c.file->put_f(out, c.v, c.w, c.d, element); break;
        case WideI: layout::widen_i(out, i, c.w); break;
        case WideF: c.file->widen_f(out, c.v, c.w, c.d, element); break;
      }
    });
    if (c.text) {
      EXPECT_FALSE(r.stopped) << c.before << "|" << c.v << ": " << r.message;
      EXPECT_EQ(out, c.text) << c.v;
      EXPECT_EQ(named, 0) << c.v;
    } else {
      ASSERT_TRUE(r.stopped) << c.before << "|" << c.v << ": " << out;
      EXPECT_EQ(r.message, std::string(c.refused) + "; " + left(c.file) + "\n") << c.v;
      EXPECT_EQ(named, 1) << c.v;
    }
  }
  // The element may also be given as a text.
  std::string out = "1";
  const testsupport::StopResult r = testsupport::run_capture([&] { whole.put_i(out, 12345678, 8, "the round number"); });
  EXPECT_EQ(r.message, " Cannot write file \"Hinv.txt\": the round number holds 12345678, which would fill its field "
                       "of 8 columns right after the field before it (no blank between them); " + kept + "\n");
  // A file appended to without a word of the caller's, and one not opened
  // yet (its lines made first).
  const outfile::OutFile log("x.log", outfile::Mode::append);
  const struct {
    layout::Fields file;
    const char* message;
  } others[] = {
      {layout::Fields(log),
       " Cannot write file \"x.log\": v holds nan, which is not a finite number; the file, written in place, "
       "holds what it held before and the lines written to it before the stop\n"},
      {layout::Fields::unopened("gibbs_samples"),
       " Cannot write file \"gibbs_samples\": v holds nan, which is not a finite number; the file is left as it "
       "was\n"},
  };
  for (const auto& o : others) {
    std::string line;
    EXPECT_EQ(testsupport::run_capture([&] { o.file.put_f(line, std::nan(""), 0, 3, "v"); }).message, o.message);
  }
}
