// The reader of numbers written as text: one table of reals read as double
// and as float, with and without blanks ignored, and one of whole numbers.
// The values wanted are the decimal texts worked out by hand (1.5D+03 is
// 1500), written as literals of the type.
#include "frame/numtext.h"
#include "frame/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace {

struct RealCase {
  std::string text;
  std::optional<double> as_double;  // none: refused
  std::optional<float> as_float;
  // With blanks ignored; equal to as_double for a text without blanks.
  std::optional<double> blanks_ignored;
};

const std::optional<double> no;
const std::optional<float> nof;

}  // namespace

TEST(Numtext, RealsByTheOneRule) {
  const RealCase cases[] = {
      // Plain forms and signs at the start.
      {"2.5", 2.5, 2.5f, 2.5},
      {"-3", -3.0, -3.0f, -3.0},
      {"+3", 3.0, 3.0f, 3.0},
      {"+.5", 0.5, 0.5f, 0.5},
      {"-.25", -0.25, -0.25f, -0.25},
      {"5.", 5.0, 5.0f, 5.0},
      {"007.50", 7.5, 7.5f, 7.5},
      {"-0", -0.0, -0.0f, -0.0},
      {"0.1", 0.1, 0.1f, 0.1},
      // Exponents: e, E, d, D, with or without their own sign.
      {"1e-4", 1e-4, 1e-4f, 1e-4},
      {"1E4", 1e4, 1e4f, 1e4},
      {"2d0", 2.0, 2.0f, 2.0},
      {"1.5D+03", 1500.0, 1500.0f, 1500.0},
      {"-2.5d-1", -0.25, -0.25f, -0.25},
      {".5e1", 5.0, 5.0f, 5.0},
      {"5.e1", 50.0, 50.0f, 50.0},
      // A sign anywhere else, or twice.
      {"+-1", no, nof, no},
      {"-+1", no, nof, no},
      {"--1", no, nof, no},
      {"1-", no, nof, no},
      {"1e+-5", no, nof, no},
      {"1d--5", no, nof, no},
      {"1.5-3", no, nof, no},
      // Nothing that makes a number.
      {"", no, nof, no},
      {"+", no, nof, no},
      {"-", no, nof, no},
      {".", no, nof, no},
      {"-.", no, nof, no},
      {"e5", no, nof, no},
      {".e5", no, nof, no},
      {"1e", no, nof, no},
      {"1d+", no, nof, no},
      // Junk around or in the number.
      {"1.5x", no, nof, no},
      {"x1.5", no, nof, no},
      {"1.2.3", no, nof, no},
      {"1e5.0", no, nof, no},
      {"1,5", no, nof, no},
      {"1.5\t", no, nof, no},
      {"0x10", no, nof, no},
      {"1q3", no, nof, no},
      {"inf", no, nof, no},
      {"-Infinity", no, nof, no},
      {"nan", no, nof, no},
      // Too large, or too small to be told from zero, for the type.
      {"1e400", no, nof, no},
      {"-1d400", no, nof, no},
      {"1e-400", no, nof, no},
      {"1e39", 1e39, nof, 1e39},
      {"1e-50", 1e-50, nof, 1e-50},
      {"0e-400", 0.0, 0.0f, 0.0},
      // Blanks are refused unless ignored; then they go wherever they stand.
      {" 1.5", no, nof, 1.5},
      {"1.5 ", no, nof, 1.5},
      {"1 5", no, nof, 15.0},
      {"- 2 d 1", no, nof, -20.0},
      {"   ", no, nof, no},
      {"+ -1", no, nof, no},
  };
  for (const RealCase& c : cases) {
    double d = 99.0;
    EXPECT_EQ(numtext::read_real(c.text, d), c.as_double.has_value()) << '[' << c.text << ']';
    EXPECT_EQ(d, c.as_double.value_or(99.0)) << '[' << c.text << ']';  // unchanged when refused
    if (c.as_double && *c.as_double == 0) {
      EXPECT_EQ(std::signbit(d), std::signbit(*c.as_double)) << '[' << c.text << ']';
    }
    float f = 99.0f;
    EXPECT_EQ(numtext::read_real(c.text, f), c.as_float.has_value()) << '[' << c.text << ']';
    EXPECT_EQ(f, c.as_float.value_or(99.0f)) << '[' << c.text << ']';
    double b = 99.0;
    EXPECT_EQ(numtext::read_real(c.text, b, {.blanks_ignored = true}), c.blanks_ignored.has_value())
        << '[' << c.text << ']';
    EXPECT_EQ(b, c.blanks_ignored.value_or(99.0)) << '[' << c.text << ']';
  }
}

// A float is the decimal text rounded once: 1.00000005960464477539062500001
// lies just above the midpoint of 1 and the next float (1 + 2^-23), so it
// rounds up; through the nearest double (exactly that midpoint) it would
// round to even, down to 1.
TEST(Numtext, FloatRoundedOnceFromTheText) {
  float f = 0;
  ASSERT_TRUE(numtext::read_real("1.00000005960464477539062500001", f));
  EXPECT_EQ(f, 1.00000011920928955078125f);
}

TEST(Numtext, WholeNumbers) {
  struct Case {
    std::string text;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0042", 42},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12ab", std::nullopt},
  };
  for (const Case& c : cases) {
    long long v = 7;
    EXPECT_EQ(numtext::read_int(c.text, v), c.want.has_value()) << '[' << c.text << ']';
    EXPECT_EQ(v, c.want.value_or(7)) << '[' << c.text << ']';
  }
}

// The form of a real, whatever its size: a text in it that no type holds
// is out of range, any other is no number.
TEST(Numtext, FormOfARealWhateverItsSize) {
  for (const char* t : {"1e400", "-1e-400", "1e39", "2d0", "+.5", "5.", "0"})
    EXPECT_TRUE(numtext::real_text(t)) << t;
  for (const char* t : {"", "+", ".", "1e", "0,05", "0x10", "inf", "nan", "6x", "1e+-5", " 1", "1 "})
    EXPECT_FALSE(numtext::real_text(t)) << '[' << t << ']';
}

// The checked readers of a file's fields: the value of a valid field, or
// the one line naming the file, line, field, text and fault.
TEST(Numtext, CheckedFieldsStopNamingFileLineFieldAndText) {
  const numtext::place at{"ped.txt", 12, 3, "the dam"};
  struct Case {
    std::string text;
    long long lo, hi;
    std::optional<long long> want;
    std::string fault;  // the end of the line when refused
  };
  const Case cases[] = {
      {"17", 0, 100, 17, ""},
      {"+17", 0, 100, 17, ""},
      {"-3", -5, 5, -3, ""},
      {"NA", 0, 100, std::nullopt, "is not a whole number"},
      {"x", 0, 100, std::nullopt, "is not a whole number"},
      {"1.5", 0, 100, std::nullopt, "is not a whole number"},
      {"1e3", 0, 10000, std::nullopt, "is not a whole number"},
      {"6x", 0, 100, std::nullopt, "is not a whole number"},
      {"0x10", 0, 100, std::nullopt, "is not a whole number"},
      {"0,05", 0, 100, std::nullopt, "is not a whole number"},
      {"", 0, 100, std::nullopt, "is not a whole number"},
      {"-", 0, 100, std::nullopt, "is not a whole number"},
      {"101", 0, 100, std::nullopt, "is not a whole number from 0 to 100"},
      {"99999999999", 0, 2147483647, std::nullopt, "is not a whole number from 0 to 2147483647"},
      {"99999999999999999999", 0, 2147483647, std::nullopt, "is not a whole number from 0 to 2147483647"},
  };
  for (const Case& c : cases) {
    try {
      const long long v = numtext::whole_field(c.text, at, c.lo, c.hi);
      EXPECT_TRUE(c.want.has_value()) << '[' << c.text << ']';
      EXPECT_EQ(v, c.want.value_or(-999)) << '[' << c.text << ']';
    } catch (const runtime::Stop& s) {
      EXPECT_FALSE(c.want.has_value()) << '[' << c.text << ']';
      EXPECT_EQ(s.text, " ped.txt, line 12, field 3: \"" + c.text + "\" of the dam " + c.fault + "\n");
    }
  }
}

TEST(Numtext, CheckedRealFields) {
  const numtext::place at{"data file d.txt", 4, 2, "trait 1"};
  struct Case {
    std::string text;
    std::optional<double> want_double;
    std::optional<float> want_float;
    std::string double_fault, float_fault;
  };
  const std::string nan = "is not a number";
  const Case cases[] = {
      {"2.5", 2.5, 2.5f, "", ""},
      {"1d2", 100.0, 100.0f, "", ""},
      {"1e39", 1e39, std::nullopt, "", "is out of the single-precision range"},
      {"1e-50", 1e-50, std::nullopt, "", "is out of the single-precision range"},
      {"1e400", std::nullopt, std::nullopt, "is out of the double-precision range",
       "is out of the single-precision range"},
      {"NA", std::nullopt, std::nullopt, nan, nan},
      {"0,05", std::nullopt, std::nullopt, nan, nan},
      {"0x1", std::nullopt, std::nullopt, nan, nan},
      {"O311.2", std::nullopt, std::nullopt, nan, nan},
      {"inf", std::nullopt, std::nullopt, nan, nan},
      {"", std::nullopt, std::nullopt, nan, nan},
  };
  const std::string head = " data file d.txt, line 4, field 2: \"";
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(numtext::real_field(c.text, at), c.want_double.value_or(-999)) << c.text;
      EXPECT_TRUE(c.want_double.has_value()) << c.text;
    } catch (const runtime::Stop& s) {
      EXPECT_FALSE(c.want_double.has_value()) << c.text;
      EXPECT_EQ(s.text, head + c.text + "\" of trait 1 " + c.double_fault + "\n");
    }
    try {
      EXPECT_EQ(numtext::real_field_f(c.text, at), c.want_float.value_or(-999.f)) << c.text;
      EXPECT_TRUE(c.want_float.has_value()) << c.text;
    } catch (const runtime::Stop& s) {
      EXPECT_FALSE(c.want_float.has_value()) << c.text;
      EXPECT_EQ(s.text, head + c.text + "\" of trait 1 " + c.float_fault + "\n");
    }
  }
}

// A place without a line or field (an answer on standard input) leaves
// those parts out.
TEST(Numtext, APlaceWithoutLineOrField) {
  EXPECT_EQ(numtext::field_fault({"minimum MAF?", 0, 0, ""}, "0,05", "is not a number"),
            "minimum MAF?: \"0,05\" is not a number");
  EXPECT_EQ(numtext::field_fault({"", 0, 0, ""}, "x", "is not a number"), "\"x\" is not a number");
}
