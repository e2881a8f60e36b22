#include "frame/textutil.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

#include "frame/runtime.h"

namespace textutil {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Integer value of a word under the rule of the readers: optional leading
// "-", then the leading digits. A value outside the 4-byte range gives 0.
int word_integer(std::string_view w) {
  std::size_t p = 0;
  bool neg = false;
  if (!w.empty() && w[0] == '-') {
    neg = true;
    p = 1;
  }
  std::int64_t v = 0;
  for (; p < w.size() && is_digit(w[p]); ++p) v = v * 10 + (w[p] - '0');
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

}  // namespace

std::string_view ltrim(std::string_view s, std::string_view blanks) {
  const std::size_t b = s.find_first_not_of(blanks);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::vector<std::string_view> fields(std::string_view line) {
  constexpr std::string_view separators = " \t,\r";
  std::vector<std::string_view> f;
  for (std::size_t b = line.find_first_not_of(separators); b != std::string_view::npos;) {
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
  const char q = s[p++];
  while (p < s.size()) {
    if (s[p] != q) {
      out.push_back(s[p++]);
    } else if (p + 1 < s.size() && s[p + 1] == q) {
      out.push_back(q);
      p += 2;
    } else {
      ++p;
      return true;
    }
  }
  return false;
}

void nums(std::string_view a, Vec<int>& x, Vec<std::string>& xc, int m, int& n, int wordlen) {
  n = 0;
  for (int k = 1; k <= m && k <= xc.size(); ++k) xc(k).clear();
  std::size_t p = 0;
  while (p < a.size()) {
    while (p < a.size() && a[p] == ' ') ++p;
    if (p >= a.size()) break;
    std::size_t e = a.find(' ', p);
    if (e == std::string_view::npos) e = a.size();
    std::string_view w = a.substr(p, e - p);
    ++n;
    if (n > m) capacity_stop("nums", a, m);
    xc(n).assign(w.substr(0, static_cast<std::size_t>(wordlen)));
    // Words of more than 10 characters carry no integer value.
    x(n) = w.size() <= 10 ? word_integer(w) : 0;
    p = e;
  }
}

int decode(std::string_view a, int count) {
  std::size_t end = std::min(a.size(), static_cast<std::size_t>(count < 0 ? 0 : count));
  std::size_t p = 0;
  bool neg = false;
  if (end > 0 && a[0] == '-') {
    neg = true;
    p = 1;
  }
  int v = 0;
  for (; p < end && is_digit(a[p]); ++p) v = static_cast<int>(static_cast<unsigned>(v) * 10u + static_cast<unsigned>(a[p] - '0'));
  return neg ? -v : v;
}

void pack(std::string& buf, int& len, const Vec<int>& x, int count) {
  std::string t;
  for (int i = 1; i <= count; ++i) {
    char b[16];
    auto r = std::to_chars(b, b + sizeof b, static_cast<std::int64_t>(x(i)));
    t.append(b, r.ptr);
    if (i < count) t.push_back(' ');
  }
  if (buf.size() < t.size()) buf.resize(t.size(), ' ');
  buf.replace(0, t.size(), t);
  len = static_cast<int>(t.size());
}

void creatres(Vec<double>& table) {
  table.resize(256);
  // Threshold: the single-precision value of 0.9999, widened.
  const double limit = static_cast<double>(0.9999f);
  for (int p = 0; p < 256; ++p) {
    double s[9] = {0};
    for (int k = 1; k <= 8; ++k)
      if (p & (1 << (k - 1))) s[k] = k <= 4 ? 0.5 : -0.25;
    double m = 0;
    for (int k = 1; k <= 8; ++k) m += s[k] * s[k];
    m += 0.5 * (s[1] * s[3] + s[1] * s[4] + s[2] * s[3] + s[2] * s[4]);
    m += s[1] * s[5] + s[1] * s[7] + s[2] * s[6] + s[2] * s[8] + s[3] * s[5] + s[3] * s[6] +
         s[4] * s[7] + s[4] * s[8];
    table(p + 1) = m < limit ? 1.0 / (1.0 - m) : 0.0;
  }
}

}  // namespace textutil
