// Plain text: the trimming of blanks every module uses, the fields of a
// data line, quoted texts, and the stop of a splitter out of room.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace textutil {

// The text without its leading / trailing / leading and trailing characters
// that appear in `blanks` (a blank by default). The result views the
// argument's characters.
std::string_view ltrim(std::string_view s, std::string_view blanks = " ");
std::string_view rtrim(std::string_view s, std::string_view blanks = " ");
std::string_view trim(std::string_view s, std::string_view blanks = " ");

// The fields of a data line: runs of characters other than blanks, tabs,
// commas and carriage returns (free-format separators), or other than the
// separators given. The fields view the line's characters; an empty or
// all-separator line has none.
std::vector<std::string_view> fields(std::string_view line, std::string_view separators = " \t,\r");

// Reads a quoted text: s[p] is the opening quote (' or "); the characters up
// to the matching closing quote are appended to out, a doubled quote inside
// standing for one. p ends after the closing quote. Returns false when s
// ends before a closing quote (p is then s.size(), out holds the rest).
bool take_quoted(std::string_view s, std::size_t& p, std::string& out);

// Stops with the capacity message of the splitters: who could not split
// the text (its first 80 characters shown) into m items.
[[noreturn]] void capacity_stop(const char* who, std::string_view text, int m);

}  // namespace textutil
