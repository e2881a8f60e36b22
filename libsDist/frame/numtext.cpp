#include "frame/numtext.h"

#include <charconv>
#include <string>
#include <system_error>

namespace numtext {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the text against the form of a real and writes it in the form
// from_chars reads: no leading '+', the exponent letter as 'e'. False when
// the text is not a real.
bool plain_form(std::string_view text, bool blanks_ignored, std::string& out) {
  out.clear();
  for (char c : text) {
    if (c == ' ' && blanks_ignored) continue;
    out.push_back(c);
  }
  std::size_t p = 0;
  const std::size_t n = out.size();
  if (p < n && (out[p] == '+' || out[p] == '-')) ++p;
  const std::size_t start = p;
  while (p < n && is_digit(out[p])) ++p;
  std::size_t digits = p - start;
  if (p < n && out[p] == '.') {
    const std::size_t point = ++p;
    while (p < n && is_digit(out[p])) ++p;
    digits += p - point;
  }
  if (digits == 0) return false;
  if (p < n) {
    const char x = out[p];
    if (x != 'e' && x != 'E' && x != 'd' && x != 'D') return false;
    out[p++] = 'e';
    if (p < n && (out[p] == '+' || out[p] == '-')) ++p;
    const std::size_t exp_digits = p;
    while (p < n && is_digit(out[p])) ++p;
    if (p == exp_digits || p != n) return false;
  }
  if (out[0] == '+') out.erase(0, 1);
  return true;
}

template <class T>
bool read_real_as(std::string_view text, T& v, real_rules rules) {
  std::string s;
  if (!plain_form(text, rules.blanks_ignored, s)) return false;
  T x{};
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, x);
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
