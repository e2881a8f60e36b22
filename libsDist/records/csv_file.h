// Comma-separated records written field by field to an open text unit.
// Text fields are quoted (inner double quotes doubled, trailing blanks
// removed), numbers are left-adjusted: integers in as many digits as they
// need, single-precision reals in general form with 6 significant digits,
// double-precision reals with 12. A field is followed by a comma unless it
// is the last one, which ends the line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/matrix.h"
#include "frame/units.h"

namespace runtime { class Unit; }

namespace csv_file {

void csv_next_record(units::Unit& out);

void csv_write_integer(units::Unit& out, std::int32_t value, bool last);
void csv_write_real(units::Unit& out, float value, bool last);
void csv_write_dble(units::Unit& out, double value, bool last);
void csv_write_char(units::Unit& out, std::string_view text, bool last);

void csv_write_integer_1d(units::Unit& out, std::span<const std::int32_t> list, bool last = true);
void csv_write_real_1d(units::Unit& out, std::span<const float> list, bool last = true);
void csv_write_dble_1d(units::Unit& out, std::span<const double> list, bool last = true);
void csv_write_char_1d(units::Unit& out, std::span<const std::string> list, bool last = true);

// One record per column j: the values (1, j) .. (rows, j).
void csv_write_integer_2d(units::Unit& out, const Mat<std::int32_t>& table);
void csv_write_real_2d(units::Unit& out, const Mat<float>& table);
void csv_write_dble_2d(units::Unit& out, const Mat<double>& table);
void csv_write_char_2d(units::Unit& out, const Mat<std::string>& table);

// The field texts as written (without separator).
std::string integer_field(std::int32_t value);
std::string real_field(float value);
std::string dble_field(double value);
std::string char_field(std::string_view text);

}  // namespace csv_file
