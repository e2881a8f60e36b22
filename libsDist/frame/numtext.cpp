#include "frame/numtext.h"

#include <charconv>
#include <string>
#include <system_error>

#include "frame/runtime.h"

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

bool real_text(std::string_view text) {
  std::size_t exp_at = 0;
  return real_form(text, exp_at);
}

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

std::string field_fault(const place& at, std::string_view text, std::string_view fault) {
  std::string m(at.file);
  if (at.line > 0) m += (m.empty() ? "line " : ", line ") + std::to_string(at.line);
  if (at.field > 0) m += (m.empty() ? "field " : ", field ") + std::to_string(at.field);
  if (!m.empty()) m += ": ";
  m += '"';
  m += text;
  m += '"';
  if (!at.what.empty()) {
    m += " of ";
    m += at.what;
  }
  m += ' ';
  m += fault;
  return m;
}

void stop_field(const place& at, std::string_view text, std::string_view fault) {
  runtime::stop_text(" " + field_fault(at, text, fault));
}

long long whole_field(std::string_view text, const place& at, long long lo, long long hi) {
  long long v = 0;
  if (read_int(text, v) && v >= lo && v <= hi) return v;
  // Digits after at most one sign are a whole number, only not one the
  // field can hold: say so, rather than that it is no number.
  std::string_view t = text;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
    stop_field(at, text, "is not a whole number");
  stop_field(at, text, "is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

namespace {

template <class T>
T real_field_as(std::string_view text, const place& at, real_rules rules, const char* range_fault) {
  T v{};
  if (read_real(text, v, rules)) return v;
  // A text in the form of a real that the type cannot hold ("1e39" in
  // single precision) is out of its range; anything else is no number.
  std::size_t exp_at = 0;
  std::string copy;
  std::string_view t = text;
  if (rules.blanks_ignored) {
    for (char c : text)
      if (c != ' ') copy.push_back(c);
    t = copy;
  }
  if (real_form(t, exp_at)) stop_field(at, text, range_fault);
  stop_field(at, text, "is not a number");
}

}  // namespace

double real_field(std::string_view text, const place& at, real_rules rules) {
  return real_field_as<double>(text, at, rules, "is out of the double-precision range");
}

float real_field_f(std::string_view text, const place& at, real_rules rules) {
  return real_field_as<float>(text, at, rules, "is out of the single-precision range");
}

}  // namespace numtext
