#include "frame/textop.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"

namespace textop {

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

// Calls word(w) for each word of s in turn: the runs of characters other
// than the blank (only the blank separates words).
template <class Word>
void each_word(std::string_view s, Word word) {
  for (std::size_t p = s.find_first_not_of(' '); p != std::string_view::npos; p = s.find_first_not_of(' ', p)) {
    const std::size_t e = std::min(s.find(' ', p), s.size());
    word(s.substr(p, e - p));
    p = e;
  }
}

// The readers' reals: blanks in the text are not read.
constexpr numtext::real_rules blanks_ignored{.blanks_ignored = true};

// The value of a word as the splitter gives it: its first 12 characters
// read as a single-precision real, 0 when they are not a number.
float word_real(std::string_view w) {
  float v = 0.0f;
  if (!numtext::read_real(w.substr(0, 12), v, blanks_ignored)) return 0.0f;
  return v;
}

// Drops the leading blanks of a line in place (the line buffer is reused
// for every line of a data file).
void strip_leading_blanks(std::string& s) {
  s.erase(0, s.size() - textutil::ltrim(s).size());
}

}  // namespace

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

void nums(std::string_view a, Vec<int>& x, Vec<std::string>& xc, int m, int& n, int wordlen) {
  n = 0;
  for (int k = 1; k <= m && k <= xc.size(); ++k) xc(k).clear();
  each_word(a, [&](std::string_view w) {
    ++n;
    if (n > m) textutil::capacity_stop("nums", a, m);
    xc(n).assign(w.substr(0, static_cast<std::size_t>(wordlen)));
    // Words of more than 10 characters carry no integer value.
    x(n) = w.size() <= 10 ? word_integer(w) : 0;
  });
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

void readline(int unit, line_words& w, bool no_comments) {
  units::Unit& u = units::unit(unit);
  std::string& line = state().line_buffer;
  for (;;) {
    if (!u.read_line(line)) {
      w.n = -1;
      return;
    }
    strip_leading_blanks(line);
    if (no_comments) break;
    std::size_t h = line.find('#');
    if (h == 0) continue;  // comment line
    if (h != std::string::npos) line.resize(h);
    break;
  }
  nums(line, w.x, w.xc, static_cast<int>(w.x.size()), w.n, w.wordlen);
}

void readline1(int unit, line_words& w) { readline(unit, w, true); }

int whole_word(const line_words& w, int k, int unit, std::string_view what, long long lo, long long hi) {
  const units::Unit& u = units::unit(unit);
  const numtext::place at{u.name(), u.line_number(), k, what};
  // Only blanks separate words: a tab or a carriage return at the end of a
  // line (an editor's) stays on its last word, and is no part of the number.
  const std::string_view text = k <= w.n ? textutil::trim(w.xc(k), " \t\r") : std::string_view();
  return static_cast<int>(
      numtext::whole_field(text, at, std::max<long long>(lo, INT_MIN), std::min<long long>(hi, INT_MAX)));
}

void readlinef(int unit, real_words& w) {
  std::string& line = state().line_buffer;
  if (!units::unit(unit).read_line(line)) {
    w.n = -1;
    return;
  }
  strip_leading_blanks(line);
  nums2(line, w.n, &w.x, &w.xc, w.wordlen);
}

void nums2(std::string_view s, int& n, Vec<float>* x, Vec<std::string>* xc, int wordlen) {
  n = 0;
  each_word(s, [&](std::string_view w) {
    ++n;
    if (xc) {
      if (n > xc->size()) textutil::capacity_stop("nums2", s, static_cast<int>(xc->size()));
      (*xc)(n).assign(w.substr(0, static_cast<std::size_t>(wordlen)));
    }
    if (x) {
      if (n > x->size()) textutil::capacity_stop("nums2", s, static_cast<int>(x->size()));
      (*x)(n) = word_real(w);
    }
  });
}

void getoption(std::string_view name, int& n, Vec<float>* x, Vec<std::string>* xc) {
  units::Unit& u = units::unit(units::unit_parameters);
  u.rewind();
  n = -1;
  State& st = state();
  st.option_line = 0;
  // Trailing blanks of the name do not count.
  std::string_view wanted = textutil::rtrim(name);
  std::string line;
  while (u.read_line(line)) {
    // Split into the store; words of earlier lines stay behind the current
    // line's words.
    int cnt = 0;
    each_word(line, [&](std::string_view wv) {
      ++cnt;
      if (cnt > 1000) textutil::capacity_stop("nums2", line, 1000);
      st.option_texts(cnt).assign(wv.substr(0, 50));
      st.option_values(cnt) = word_real(wv);
    });
    st.option_count = cnt;
    if (cnt >= 2 && st.option_texts(1) == "OPTION" && name.size() <= 50 && st.option_texts(2) == wanted) {
      n = cnt - 2;
      st.option_line = u.line_number();
      if (xc)
        for (i64 j = 1; j <= xc->size() && j + 2 <= 1000; ++j) (*xc)(j) = st.option_texts(j + 2);
      if (x)
        for (i64 j = 1; j <= x->size() && j + 2 <= 1000; ++j) (*x)(j) = st.option_values(j + 2);
      return;
    }
  }
}

void getoption_r8(std::string_view name, int& n, Vec<double>& x, Vec<std::string>* xc) {
  Vec<float> w(x.size());
  getoption(name, n, &w, xc);
  if (n < 0) return;
  for (i64 j = 1; j <= x.size(); ++j) x(j) = static_cast<double>(w(j));
}

void chkfmtnewline(int unit) {
  units::Unit& u = units::unit(unit);
  std::string line;
  u.rewind();
  bool got = u.read_line(line);
  if (got && line.substr(0, 50000).find('\r') != std::string::npos) {
    std::string name = u.name();
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    runtime::stop_text("\n Mac old newline format detected in file: \"" + name + "\"\n" +
                       " Convert it to Unix newline format, e.g. \"flip -u <file>\"\n");
  }
  u.rewind();
}

}  // namespace textop
