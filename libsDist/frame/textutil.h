// Text utilities of the library: the trimming of blanks every module uses,
// the integer splitting of a text into words (shared by the line readers),
// decimal decoding and packing, and the table of coefficients of known
// related subclasses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/matrix.h"

namespace textutil {

// The text without its leading / trailing / leading and trailing characters
// that appear in `blanks` (a blank by default). The result views the
// argument's characters.
std::string_view ltrim(std::string_view s, std::string_view blanks = " ");
std::string_view rtrim(std::string_view s, std::string_view blanks = " ");
std::string_view trim(std::string_view s, std::string_view blanks = " ");

// The fields of a data line: runs of characters other than blanks, tabs,
// commas and carriage returns (free-format separators). The fields view
// the line's characters; an empty or all-separator line has none.
std::vector<std::string_view> fields(std::string_view line);

// Reads a quoted text: s[p] is the opening quote (' or "); the characters up
// to the matching closing quote are appended to out, a doubled quote inside
// standing for one. p ends after the closing quote. Returns false when s
// ends before a closing quote (p is then s.size(), out holds the rest).
bool take_quoted(std::string_view s, std::size_t& p, std::string& out);

// Splits a into words; x(k) gets the integer value of word k (words of 1 to
// 10 characters; a longer word, or one outside the 4-byte range, gives 0),
// xc(k) the word cut to wordlen characters. More than m words stop the
// program with the capacity message.
void nums(std::string_view a, Vec<int>& x, Vec<std::string>& xc, int m, int& n, int wordlen);

// Value of the decimal number at the start of a (count characters at most);
// a leading "-" negates it.
int decode(std::string_view a, int count);

// Writes x(1..count) as decimal text separated by blanks into buf from its
// first character; len is set to the number of characters written.
void pack(std::string& buf, int& len, const Vec<int>& x, int count);

// Coefficients 1/(1-m) for every pattern of known related subclasses
// (entry p+1 for the bit pattern p), 0 where m is not below 0.9999.
void creatres(Vec<double>& table);

// Stops with the capacity message of the splitters: who could not split
// the text (its first 80 characters shown) into m items.
[[noreturn]] void capacity_stop(const char* who, std::string_view text, int m);

}  // namespace textutil
