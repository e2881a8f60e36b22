// The genomic module's small text helpers, shared by all its files: fixed,
// integer and general numeric fields, trimming, a line to standard output,
// and the splitting and number reading of the module's small input files
// (frequency, weight and map files).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/textutil.h"

namespace genomic::fmt {

// v in fixed-point form, w columns (0: the smallest width), d decimals.
inline std::string fixed(double v, int w, int d) {
  std::string s;
  layout::put_f(s, v, w, d);
  return s;
}

// v right-aligned in w columns.
inline std::string ifield(std::int64_t v, int w) {
  std::string s;
  layout::put_i(s, v, w);
  return s;
}

// v in general numeric form, w columns, d significant digits.
inline std::string general(double v, int w, int d) {
  std::string s;
  layout::put_g(s, v, w, d);
  return s;
}

inline std::string trim(std::string_view t) { return std::string(textutil::trim(t)); }

inline void line(std::string_view t) { runtime::out_line(t); }

// The words of a line separated by blanks, tabs or commas.
inline std::vector<std::string_view> words(std::string_view t) {
  std::vector<std::string_view> w;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; };
  while (i < t.size()) {
    while (i < t.size() && sep(t[i])) ++i;
    std::size_t b = i;
    while (i < t.size() && !sep(t[i])) ++i;
    if (i > b) w.push_back(t.substr(b, i - b));
  }
  return w;
}

// Word w of line t (a view into t, as words gives it) with what a comma
// joins to it, when the word is digits and the comma is followed at once
// by digits ("0,05", which the comma would split into 0 and 05): a number
// written with a decimal comma, which a real field refuses rather than
// read as its whole part. Any other word comes back as it stands.
inline std::string_view with_decimal_comma(std::string_view t, std::string_view w) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto from = static_cast<std::size_t>(w.data() - t.data());
  std::size_t e = from + w.size();
  if (w.empty() || w.find_first_not_of("+-0123456789") != std::string_view::npos || e + 1 >= t.size() ||
      t[e] != ',' || !digit(t[e + 1]))
    return w;
  ++e;
  while (e < t.size() && digit(t[e])) ++e;
  return t.substr(from, e - from);
}

// A whole word as an integer (numtext's rule: one sign, '+' or '-', at the
// start only).
inline bool parse_int(std::string_view t, long long& v) { return numtext::read_int(t, v); }

// A whole word as a real (numtext's rule: "2d0" and "1e-4" are numbers).
inline bool parse_real(std::string_view t, double& v) { return numtext::read_real(t, v); }

}  // namespace genomic::fmt
