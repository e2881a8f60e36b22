/*
 * Checks the exact text of CSV output at two levels: single values turned into fields, then whole
 * records written to a unit and read back from disk. The first test fixes digits and quoting; the
 * second fixes where commas and line ends fall, which depends on the end-of-record flag and on the
 * array's shape.
 */
#include "records/csv_file.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture.h"
#include "frame/runtime.h"
#include "frame/units.h"

namespace cf = csv_file;

TEST(CsvFile, FieldForms) {
  EXPECT_EQ(cf::integer_field(7), "7");
  EXPECT_EQ(cf::integer_field(-42), "-42");
  // Wider than ten columns: written whole.
  EXPECT_EQ(cf::integer_field(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  // Six significant digits, fixed from 0.1 to below 1000000 and for zero, otherwise with an
  // exponent: 0.01 gives 0.100000E-01, but 999999.4 still fits as 999999. with no exponent.
  const std::vector<std::pair<float, const char*>> reals = {
      {0.5f, "0.500000"},        {1234567.0f, "0.123457E+07"}, {0.01f, "0.100000E-01"},
      {0.0f, "0.00000"},         {12.3456789f, "12.3457"},     {123456.7f, "123457."},
      {-0.5f, "-0.500000"},      {0.1f, "0.100000"},           {999999.4f, "999999."},
  };
  for (auto [v, s] : reals) EXPECT_EQ(cf::real_field(v), s) << v;
  EXPECT_EQ(cf::dble_field(2.0), "2.00000000000");
  EXPECT_EQ(cf::dble_field(1.0 / 3.0), "0.333333333333");
  EXPECT_EQ(cf::dble_field(-1.0e-3), "-0.100000000000E-02");
  EXPECT_EQ(cf::char_field("a\"b"), "\"a\"\"b\"");
  // Trailing blanks are dropped and each inner quote is doubled, so two become four.
  EXPECT_EQ(cf::char_field("x\"\"y  "), "\"x\"\"\"\"y\"");
  EXPECT_EQ(cf::char_field("   "), "\"\"");
  EXPECT_EQ(cf::char_field("  lead"), "\"  lead\"");
}

TEST(CsvFile, RecordsEndAfterTheirLastField) {
  testsupport::TempDir dir;
  units::Unit& u = units::open_unit(units::unit_scratch, "t.csv", "w");
  cf::csv_write_integer(u, 7, false);
  cf::csv_write_integer(u, -42, true);
  const std::vector<std::int32_t> three = {1, 2, 3};
  cf::csv_write_integer_1d(u, three);
  cf::csv_write_char(u, "sire 1", false);
  cf::csv_write_real_1d(u, std::vector<float>{0.25f, 0.0f}, false);
  // The fields before this left the record open, so their last comma stays in front of the line
  // end.
  cf::csv_next_record(u);
  Mat<std::int32_t> m(2, 3);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 2; ++i) m(i, j) = 10 * i + j;
  cf::csv_write_integer_2d(u, m);
  cf::csv_write_char_1d(u, std::vector<std::string>{"a", "b\""});
  cf::csv_write_dble_1d(u, std::vector<double>{1.5}, true);
  Mat<std::string> names(1, 2);
  names(1, 1) = "x";
  names(1, 2) = "y ";
  cf::csv_write_char_2d(u, names);
  units::close_unit(units::unit_scratch);
  EXPECT_EQ(testsupport::read_file("t.csv"),
            "7,-42\n"
            "1,2,3\n"
            "\"sire 1\",0.250000,0.00000,\n"
            "11,21\n12,22\n13,23\n"
            "\"a\",\"b\"\"\"\n"
            "1.50000000000\n"
            "\"x\"\n\"y\"\n");
}
