/*
 * Turns values into field texts and writes them to the unit, separated by commas. Single values
 * are formatted and passed to put_field; lists go through write_list, which calls put_field per
 * element, and tables call write_list once per column. Nothing is remembered between calls, so the
 * last flag alone decides where a record ends.
 */
#include "records/csv_file.h"

#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"

namespace csv_file {

namespace {

// Ends the line after a last field, otherwise leaves it open behind a comma for the next call.
void put_field(units::Unit& out, const std::string& field, bool last) {
  if (last) {
    out.write_line(field);
  } else {
    out.write(field);
    out.write(",");
  }
}

// Only the final element receives the caller's flag. The list 1, 2, 3 with last false writes
// "1,2,3," and the record can go on.
template <class T, class F>
void write_list(units::Unit& out, std::span<const T> list, bool last, F field) {
  // An empty list writes nothing.
  for (std::size_t k = 0; k < list.size(); ++k)
    put_field(out, field(list[k]), k + 1 < list.size() ? false : last);
}

// Columns count from 1, and each is read as rows() adjacent values starting at col(j). A table of
// 2 rows and 3 columns gives three lines of two fields; one with no rows writes no lines.
template <class T, class F>
void write_table(units::Unit& out, const Mat<T>& table, F field) {
  for (i64 j = 1; j <= table.cols(); ++j)
    write_list(out, std::span<const T>(table.col(j), static_cast<std::size_t>(table.rows())), true, field);
}

}  // namespace

// An integer is written whole, in as many characters as it needs (a
// 10-column field would lose the widest negative values to asterisks).
std::string integer_field(std::int32_t value) {
  std::string s;
  layout::put_i(s, value, 0);
  return s;
}

std::string real_field(float value) {
  std::string s;
  // Formatted in a field 14 wide, whose padding the trim then removes.
  layout::put_g(s, static_cast<double>(value), 14, 6);
  return std::string(textutil::trim(s));
}

std::string dble_field(double value) {
  std::string s;
  layout::put_g(s, value, 20, 12);
  return std::string(textutil::trim(s));
}

// Trailing blanks go before quoting, leading ones stay. The text say "hi" becomes "say ""hi""",
// and a blank text becomes a pair of quotes.
std::string char_field(std::string_view text) {
  std::string s = "\"";
  text = textutil::rtrim(text);
  for (char c : text) {
    s.push_back(c);
    if (c == '"') s.push_back('"');
  }
  s.push_back('"');
  return s;
}

// Ends a record whose fields were all written with last false; the comma after its final field
// remains.
void csv_next_record(units::Unit& out) { out.write("\n"); }

void csv_write_integer(units::Unit& out, std::int32_t value, bool last) {
  put_field(out, integer_field(value), last);
}
void csv_write_real(units::Unit& out, float value, bool last) {
  put_field(out, real_field(value), last);
}
void csv_write_dble(units::Unit& out, double value, bool last) {
  put_field(out, dble_field(value), last);
}
void csv_write_char(units::Unit& out, std::string_view text, bool last) {
  put_field(out, char_field(text), last);
}

void csv_write_integer_1d(units::Unit& out, std::span<const std::int32_t> list, bool last) {
  write_list(out, list, last, integer_field);
}
void csv_write_real_1d(units::Unit& out, std::span<const float> list, bool last) {
  write_list(out, list, last, real_field);
}
void csv_write_dble_1d(units::Unit& out, std::span<const double> list, bool last) {
  write_list(out, list, last, dble_field);
}
void csv_write_char_1d(units::Unit& out, std::span<const std::string> list, bool last) {
  write_list(out, list, last, [](const std::string& s) { return char_field(s); });
}

void csv_write_integer_2d(units::Unit& out, const Mat<std::int32_t>& table) {
  write_table(out, table, integer_field);
}
void csv_write_real_2d(units::Unit& out, const Mat<float>& table) {
  write_table(out, table, real_field);
}
void csv_write_dble_2d(units::Unit& out, const Mat<double>& table) {
  write_table(out, table, dble_field);
}
void csv_write_char_2d(units::Unit& out, const Mat<std::string>& table) {
  write_table(out, table, [](const std::string& s) { return char_field(s); });
}

}  // namespace csv_file
