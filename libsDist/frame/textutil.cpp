/*
 * Cuts text into views and unquotes it; the trims and the field splitter copy no characters, so
 * their results hold only while the caller's text does.
 */
#include "frame/textutil.h"

#include <algorithm>

#include "frame/runtime.h"

namespace textutil {

std::string_view ltrim(std::string_view s, std::string_view blanks) {
  const std::size_t b = s.find_first_not_of(blanks);
  // On an all-blank text b is npos, and substr(npos) would throw.
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::vector<std::string_view> fields(std::string_view line, std::string_view separators) {
  std::vector<std::string_view> f;
  for (std::size_t b = line.find_first_not_of(separators); b != std::string_view::npos;) {
    // The last field may have no separator after it: npos then becomes the line's length, and the
    // next search ends the loop.
    const std::size_t e = std::min(line.find_first_of(separators, b), line.size());
    f.push_back(line.substr(b, e - b));
    b = line.find_first_not_of(separators, e);
  }
  return f;
}

std::string_view rtrim(std::string_view s, std::string_view blanks) {
  const std::size_t e = s.find_last_not_of(blanks);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  return rtrim(ltrim(s, blanks), blanks);
}

void capacity_stop(const char* who, std::string_view text, int m) {
  std::string t = runtime::free_line(std::string("Error in ") + who +
                                     " splitting string starting: ");
  t += '\n';
  t += runtime::free_line(text.substr(0, 80));
  t += '\n';
  t += runtime::free_line("into m:", m, "items");
  runtime::stop_text(t);
}

bool take_quoted(std::string_view s, std::size_t& p, std::string& out) {
  // Needs p < s.size() on entry.
  const char q = s[p++];
  while (p < s.size()) {
    if (s[p] != q) {
      out.push_back(s[p++]);
    } else if (p + 1 < s.size() && s[p + 1] == q) {
      // In 'a''b' the quotes at 2 and 3 give one, and p goes to 4, past both.
      out.push_back(q);
      p += 2;
    } else {
      ++p;
      return true;
    }
  }
  return false;
}

}  // namespace textutil
