#include "frame/numtext.h"

#include <charconv>
#include <string>
#include <system_error>

namespace numtext {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the text against the form of a real; exp_at receives the place of
// its exponent letter (npos when it has none). False when the text is not
// a real.
bool real_form(std::string_view s, std::size_t& exp_at) {
  exp_at = std::string_view::npos;
  std::size_t p = 0;
  const std::size_t n = s.size();
  if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
  const std::size_t start = p;
  while (p < n && is_digit(s[p])) ++p;
  std::size_t digits = p - start;
  if (p < n && s[p] == '.') {
    const std::size_t point = ++p;
    while (p < n && is_digit(s[p])) ++p;
    digits += p - point;
  }
  if (digits == 0) return false;
  if (p == n) return true;
  const char x = s[p];
  if (x != 'e' && x != 'E' && x != 'd' && x != 'D') return false;
  exp_at = p++;
  if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
  const std::size_t exp_digits = p;
  while (p < n && is_digit(s[p])) ++p;
  return p != exp_digits && p == n;
}

// The text checked and handed to from_chars in the form it reads (no
// leading '+', the exponent letter 'e' or 'E'); a copy is made only where
// blanks are dropped or a 'd' exponent rewritten.
template <class T>
bool read_real_as(std::string_view text, T& v, real_rules rules) {
  std::string copy;
  if (rules.blanks_ignored && text.find(' ') != std::string_view::npos) {
    for (char c : text)
      if (c != ' ') copy.push_back(c);
    text = copy;
  }
  std::size_t exp_at = 0;
  if (!real_form(text, exp_at)) return false;
  if (exp_at != std::string_view::npos && (text[exp_at] == 'd' || text[exp_at] == 'D')) {
    if (copy.data() != text.data()) copy.assign(text);
    copy[exp_at] = 'e';
    text = copy;
  }
  if (text.front() == '+') text.remove_prefix(1);
  T x{};
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, x);
  if (r.ec != std::errc() || r.ptr != end) return false;
  v = x;
  return true;
}

}  // namespace

bool read_real(std::string_view text, double& v, real_rules rules) { return read_real_as(text, v, rules); }

bool read_real(std::string_view text, float& v, real_rules rules) { return read_real_as(text, v, rules); }

bool read_int(std::string_view text, long long& v) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // from_chars takes a '-' of its own; after a '+' it would be a second sign.
  if (t.empty() || (t.front() == '-' && t.size() != text.size())) return false;
  long long x = 0;
  const char* end = t.data() + t.size();
  auto r = std::from_chars(t.data(), end, x);
  if (r.ec != std::errc() || r.ptr != end) return false;
  v = x;
  return true;
}

}  // namespace numtext
