/*
 * Turns lists of values into lines of text laid out in columns by a short layout string. Parser
 * reads the string once into a tree of Nodes, which Layout keeps with the item to resume from;
 * Layout::format then sends a Walker over the tree, which takes the values in order, renders each
 * with a put_ function and places it on the Line being built. When values are left at the end of
 * the layout, a new line starts at the resume point. Fields is separate from this path: it stops
 * the run with a message that says why a value could not go into its field and what is left of the
 * file.
 */
#include "frame/layout.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"

namespace layout {

// ------------------------------------------------------------- fields

namespace {

void stars(std::string& out, int w) { out.append(static_cast<std::size_t>(w), '*'); }

// Returns len, the characters of the value.
std::size_t right(std::string& out, const char* p, std::size_t len, int w) {
  // A width of 0 or less means no fixed field: the text goes out as long as it is. A text too long
  // for a fixed field becomes stars, never a cut number, yet its true length is still returned so
  // that the caller can compare it with w.
  if (w <= 0) {
    out.append(p, len);
  } else if (len > static_cast<std::size_t>(w)) {
    stars(out, w);
  } else {
    out.append(static_cast<std::size_t>(w) - len, ' ');
    out.append(p, len);
  }
  return len;
}

}  // namespace

// With w = 4, -1234 writes **** and returns 5; 42 writes two blanks and 42 and returns 2.
std::size_t put_i(std::string& out, std::int64_t v, int w) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return right(out, buf, static_cast<std::size_t>(r.ptr - buf), w);
}

// Decimals and significant digits beyond this carry no information for a
// double; larger requests are cut to it so the buffers below hold any value.
constexpr int kMaxDigits = 300;

std::size_t put_f(std::string& out, double v, int w, int d) {
  d = std::clamp(d, 0, kMaxDigits);
  if (!std::isfinite(v)) {
    // These words obey the width like any number: Infinity needs 8 columns and turns into stars in
    // 6.
    const char* t = std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
    return right(out, t, std::strlen(t), w);
  }
  // Large enough for the longest case: a sign, 309 digits before the point, the point and 300
  // decimals. One place is held back from to_chars for the point added below when d is 0.
  char buf[2 * kMaxDigits + 32];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, d);
  if (r.ec != std::errc()) {
    stars(out, w > 0 ? w : 1);
    // One more than the field, so a caller that compares the length with the width sees the value
    // as too wide.
    return static_cast<std::size_t>(w > 0 ? w : 1) + 1;
  }
  char* p = buf;
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  if (d == 0) buf[len++] = '.';  // the point is always written
  // The zero before the point is dropped when the field has no room for it.
  if (w > 0 && len > static_cast<std::size_t>(w)) {
    // For example 0.50 in 3 columns becomes .50, which fits.
    if (p[0] == '0' && len > 1 && p[1] == '.') {
      ++p;
      --len;
    } else if (p[0] == '-' && len > 2 && p[1] == '0' && p[2] == '.') {
      // The minus overwrites the zero and the start moves past the old minus: -0.50 in 4 columns
      // becomes -.50.
      p[1] = '-';
      ++p;
      --len;
    }
  }
  return right(out, p, len, w);
}

void put_g(std::string& out, double v, int w, int d) {
  d = std::clamp(d, 1, kMaxDigits);
  if (!std::isfinite(v)) {
    put_f(out, v, w, 0);
    return;
  }
  char buf[kMaxDigits + 32];
  // Zero has no exponent to choose a form by, so it is handled apart. Negative zero also compares
  // equal to 0.0 and is written without a sign.
  if (v == 0.0) {
    // "0." followed by d-1 zeros in the first w-4 characters, then 4 blanks.
    std::size_t len = 0;
    buf[len++] = '0';
    buf[len++] = '.';
    for (int k = 1; k < d; ++k) buf[len++] = '0';
    if (w > 0 && len + 4 > static_cast<std::size_t>(w)) {
      stars(out, w);
      return;
    }
    // The 4 blanks stand where the exponent form has its E+05. With w = 12 and d = 4, 0.000 is set
    // right in 8 columns and the blanks fill the other 4.
    right(out, buf, len, w > 4 ? w - 4 : 0);
    out.append(4, ' ');
    return;
  }
  // v rounded to d significant digits, as d.ddd e<x>.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, d - 1);
  if (r.ec != std::errc()) {
    stars(out, w > 0 ? w : 1);
    return;
  }
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  int x10 = 0;
  // from_chars takes a minus but no plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, x10);
  // The exponent is that of the rounded value, so the choice of form agrees with the digits shown:
  // 9.996 with d = 3 is 1.00e+01, hence x10 = 1 and 10.0. With d = 4, 0.1234 and 123.4 stay in
  // fixed notation, while 123456 goes to 0.1235E+06.
  if (x10 >= -1 && x10 < d) {
    // Fixed notation with d significant digits.
    std::string tmp;
    // x10 < d keeps the decimals at 0 or more: 123.4 with d = 4 has x10 = 2 and gets 1. Width 0
    // asks for the bare text, which is set in its field below.
    put_f(tmp, v, 0, d - (x10 + 1));
    if (w > 0 && tmp.size() > static_cast<std::size_t>(w - 4)) {
      stars(out, w);
      return;
    }
    right(out, tmp.data(), tmp.size(), w > 0 ? w - 4 : 0);
    out.append(4, ' ');
    return;
  }
  // Exponent notation: [-]0.<d digits>E<sign><2 digits>, or <sign><3 digits>.
  char digits[kMaxDigits + 8];
  int nd = 0;
  for (const char* q = buf; q < e; ++q)
    if (std::isdigit(static_cast<unsigned char>(*q))) digits[nd++] = *q;
  // The point moves from behind the first digit to before it, so the exponent goes up by one:
  // 1.235e5 is 0.1235E+06.
  int ex = x10 + 1;
  char res[kMaxDigits + 16];
  std::size_t len = 0;
  if (v < 0) res[len++] = '-';
  res[len++] = '0';
  res[len++] = '.';
  for (int k = 0; k < nd; ++k) res[len++] = digits[k];
  int aex = ex < 0 ? -ex : ex;
  if (aex <= 99) {
    res[len++] = 'E';
    res[len++] = ex < 0 ? '-' : '+';
    res[len++] = static_cast<char>('0' + aex / 10);
    res[len++] = static_cast<char>('0' + aex % 10);
  } else {
    // The E gives way to the third digit so that the exponent still takes 4 characters: 1e-120
    // with d = 1 is 0.1-119.
    res[len++] = ex < 0 ? '-' : '+';
    res[len++] = static_cast<char>('0' + (aex / 100) % 10);
    res[len++] = static_cast<char>('0' + (aex / 10) % 10);
    res[len++] = static_cast<char>('0' + aex % 10);
  }
  right(out, res, len, w);
}

// Text too long for its field is cut to its first w characters, unlike numbers, which turn into
// stars. With w = 4, abcdef gives abcd and ab gets two blanks before it. A width of 0 writes
// nothing; only a negative one means the whole text.
void put_a(std::string& out, std::string_view s, int w) {
  if (w < 0) {
    out.append(s);
  } else if (s.size() >= static_cast<std::size_t>(w)) {
    out.append(s.substr(0, static_cast<std::size_t>(w)));
  } else {
    out.append(static_cast<std::size_t>(w) - s.size(), ' ');
    out.append(s);
  }
}

std::string digits(double v, int d) {
  char buf[64];
  // 17 significant digits are enough to tell any two doubles apart, so more are not asked for.
  std::snprintf(buf, sizeof buf, "%.*g", std::clamp(d, 1, 17), v);
  return buf;
}

// ------------------------------------------------------------- result files

namespace {

// The common part of the two stops: why the value was refused, from the
// characters it takes (len) against the width of its field, and what the
// stop leaves of the file (left).
[[noreturn]] void unfit(std::string_view file, std::string_view element, const std::string& shown, bool finite,
                        std::size_t len, int w, const std::string& field, std::string_view left) {
  // Not being finite is tested first because Infinity may also be too wide, and a wider field
  // would not cure it.
  std::string why;
  if (!finite)
    why = "which is not a finite number";
  else if (w > 0 && len > static_cast<std::size_t>(w))
    why = "which is too wide for its field of " + field;
  else
    why = "which would fill its field of " + field + " right after the field before it (no blank between them)";
  runtime::stop_text(" Cannot write file \"" + std::string(file) + "\": " + std::string(element) + " holds " + shown +
                     ", " + why + "; " + std::string(left));
}

std::string columns(int w) { return w > 0 ? std::to_string(w) + " columns" : "no fixed width"; }

// What a stop leaves of the file, by how its bytes reach the final name;
// `appended` is the caller's word for a file appended to in place.
std::string left_by(const outfile::OutFile& file, std::string appended) {
  switch (file.written()) {
    case outfile::OutFile::Written::renamed:
      return "the file is left as it was";
    case outfile::OutFile::Written::in_place:
      return "the lines written before the stop went to the file, which is written in place (not a plain file)";
    case outfile::OutFile::Written::appended:
      break;
  }
  // Reached only for a file appended to; the caller's wording does not replace the other two
  // answers.
  if (!appended.empty()) return appended;
  return "the file, written in place, holds what it held before and the lines written to it before the stop";
}

}  // namespace

Fields::Fields(const outfile::OutFile& file, std::string appended)
    : file_(file.name()), left_(left_by(file, std::move(appended))) {}

void Fields::stop(std::string_view element, std::int64_t v, int w) const {
  std::string t;
  // Formats the value again only for its length; the text is thrown away. The length is the true
  // one even when the text is stars, which lets unfit tell too wide from just filling the field.
  const std::size_t len = layout::put_i(t, v, w);
  unfit(file_, element, std::to_string(v), true, len, w, columns(w), left_);
}

void Fields::stop(std::string_view element, double v, int w, int d) const {
  std::string t;
  // Measured after put_f has dropped a zero it had no room for: 0.5 with w = 3 and d = 2 counts as
  // 3 characters, not 4.
  const std::size_t len = layout::put_f(t, v, w, d);
  // The value in the shortest form that reads back to it.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  unfit(file_, element, std::string(buf, r.ptr), std::isfinite(v), len, w,
        columns(w) + " with " + std::to_string(d) + " decimals", left_);
}

// ------------------------------------------------------------- parsing

struct Layout::Node {
  // The kind decides which fields count: a Group uses rep and kids, Slash uses rep, X and T keep
  // their number in w, Lit uses text, and the four value kinds use rep and w, with d for F and G.
  enum Kind : unsigned char { Group, I, F, G, A, X, T, Slash, Lit } kind;
  int rep = 1;   // repeat count
  int w = -1;    // width (A: -1 = as the text is); X: skip; T: column
  int d = 0;     // decimals / significant digits
  std::string text;           // literal
  std::vector<Node> kids;     // group items
  bool consumes() const { return kind == I || kind == F || kind == G || kind == A; }
};

namespace {

using Node = Layout::Node;

// Recursive descent over one string: nested list calls share p, so an inner call leaves it just
// after its own closing parenthesis. whole is kept for the message of fail, which ends the run at
// the first error.
struct Parser {
  std::string_view s;
  std::size_t p = 0;
  std::string_view whole;

  [[noreturn]] void fail() {
    runtime::stop("invalid layout:", std::string(whole));
  }
  void blanks() {
    while (p < s.size() && s[p] == ' ') ++p;
  }
  bool more() { return p < s.size(); }
  // Lower-cases the character so that layout letters work in either case. Needs more() to be true
  // first.
  char peek() { return static_cast<char>(std::tolower(static_cast<unsigned char>(s[p]))); }
  // Returns -1 when there is no digit, which callers tell from a written 0. Blanks between digits
  // are skipped, so 1 2 reads as 12.
  int number() {
    int v = 0;
    bool any = false;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      v = v * 10 + (s[p] - '0');
      ++p;
      any = true;
      blanks();
    }
    return any ? v : -1;
  }

  // Parses items up to the matching ')' (consumed).
  std::vector<Node> list() {
    std::vector<Node> items;
    for (;;) {
      blanks();
      if (!more()) fail();
      char c = peek();
      if (c == ')') {
        ++p;
        return items;
      }
      // Commas are simply passed over, so they may be left out between items or doubled.
      if (c == ',') {
        ++p;
        continue;
      }
      // A number before the letter is the repeat count, or for x the number of columns to skip.
      int r = number();
      blanks();
      if (!more()) fail();
      c = peek();
      Node n{};
      n.rep = 1;
      if (c == '(') {
        ++p;
        n.kind = Node::Group;
        n.rep = r < 0 ? 1 : r;
        n.kids = list();
      } else if (c == '/') {
        ++p;
        n.kind = Node::Slash;
        n.rep = r < 0 ? 1 : r;
      } else if (c == 'x') {
        ++p;
        n.kind = Node::X;
        n.w = r < 0 ? 1 : r;
      } else if (c == 't') {
        if (r >= 0) fail();
        ++p;
        blanks();
        n.kind = Node::T;
        n.w = number();
        // Columns count from 1, which lets Walker subtract 1 without going below 0.
        if (n.w < 1) fail();
      } else if (c == '\'' || c == '"') {
        if (r >= 0) fail();
        n.kind = Node::Lit;
        if (!textutil::take_quoted(s, p, n.text)) fail();
      } else if (c == 'i' || c == 'f' || c == 'g' || c == 'a') {
        ++p;
        blanks();
        n.rep = r < 0 ? 1 : r;
        n.kind = c == 'i' ? Node::I : c == 'a' ? Node::A : c == 'f' ? Node::F : Node::G;
        n.w = number();
        // Only a may stand without a width. A width of 0 is accepted and makes a number as wide as
        // its text.
        if (n.kind != Node::A && n.w < 0) fail();
        // Without this part d stays 0: f8 then writes no decimals, only the point.
        if (more() && s[p] == '.') {
          ++p;
          blanks();
          n.d = number();
          if (n.d < 0) fail();
        }
      } else {
        fail();
      }
      items.push_back(std::move(n));
    }
  }
};

// Output line under construction.
struct Line {
  std::string buf;
  // Where the next text goes, from 0. It may lie inside buf after a t item or past its end after
  // an x item.
  std::size_t pos = 0;
  std::string tmp;

  void place(std::string_view t) {
    if (pos == buf.size()) {  // the usual case: append at the end
      buf.append(t);
      pos += t.size();
      return;
    }
    // Blanks for a skip are added only when text follows, so an x at the end of a line leaves no
    // trailing blanks.
    if (pos > buf.size()) buf.append(pos - buf.size(), ' ');
    // Overwrites what lies under the text and appends the rest: XYZ placed at 3 on abcd gives
    // abcXYZ.
    std::size_t over = std::min(t.size(), buf.size() - pos);
    buf.replace(pos, over, t.substr(0, over));
    buf.append(t.substr(over));
    pos += t.size();
  }
  void end(std::string& out) {
    out.append(buf);
    out.push_back('\n');
    buf.clear();
    pos = 0;
  }
};

struct Walker {
  std::span<const Item> v;
  std::size_t vi = 0;
  Line line;
  std::string& out;

  void emit(const Node& n, const Item& it) {
    std::string& t = line.tmp;
    t.clear();
    switch (n.kind) {
      case Node::I:
        // A real under an i item loses its fraction toward zero: 2.9 is written as 2.
        put_i(t, it.kind == Item::Int ? it.i : static_cast<std::int64_t>(it.d), n.w);
        break;
      case Node::F:
        put_f(t, it.kind == Item::Int ? static_cast<double>(it.i) : it.d, n.w, n.d);
        break;
      case Node::G:
        put_g(t, it.kind == Item::Int ? static_cast<double>(it.i) : it.d, n.w, n.d);
        break;
      case Node::A:
        if (it.kind == Item::Text) {
          put_a(t, it.s, n.w);
        } else {
          std::string num = it.kind == Item::Int ? runtime::free_line(it.i).substr(1)
                                                 : runtime::free_line(it.d).substr(1);
          put_a(t, num, n.w);
        }
        break;
      default:
        break;
    }
    line.place(t);
  }

  // Walks one node; returns false when the values ran out at an item that
  // needs one.
  bool walk(const Node& n) {
    switch (n.kind) {
      // Running out inside a group ends the whole walk at once, but what came before stays on the
      // line: 3(i3,',') with values 1 and 2 writes both numbers, each with its comma, and stops at
      // the third i3.
      case Node::Group:
        for (int r = 0; r < n.rep; ++r)
          for (const Node& k : n.kids)
            if (!walk(k)) return false;
        return true;
      case Node::X:
        line.pos += static_cast<std::size_t>(n.w);
        return true;
      case Node::T:
        line.pos = static_cast<std::size_t>(n.w - 1);
        return true;
      case Node::Slash:
        // The first end closes the line in progress, so 2/ in mid-line also leaves one empty line.
        for (int r = 0; r < n.rep; ++r) line.end(out);
        return true;
      case Node::Lit:
        line.place(n.text);
        return true;
      default:
        for (int r = 0; r < n.rep; ++r) {
          if (vi >= v.size()) return false;
          emit(n, v[vi++]);
        }
        return true;
    }
  }
};

}  // namespace

Layout::Layout(std::string_view text) {
  Parser ps{text, 0, text};
  ps.blanks();
  if (!ps.more() || ps.s[ps.p] != '(') ps.fail();
  ++ps.p;
  auto nodes = std::make_shared<std::vector<Node>>(ps.list());
  // Resume point: the last group at the outermost level, else the first item.
  revert_ = 0;
  // The last match wins, and only outermost groups are looked at. In (i3,2(f6.2),a) it is item 1,
  // so later lines repeat the group with its count and then the a.
  for (std::size_t k = 0; k < nodes->size(); ++k)
    if ((*nodes)[k].kind == Node::Group) revert_ = static_cast<int>(k);
  nodes_ = std::move(nodes);
}

void Layout::format(std::span<const Item> values, std::string& out) const {
  Walker wk{values, 0, {}, out};
  const auto& top = *nodes_;
  std::size_t start = 0;
  for (;;) {
    // Remembers how many values were used before this pass. A pass that uses none would repeat
    // forever, so it ends the output even with values left.
    std::size_t before = wk.vi;
    for (std::size_t k = start; k < top.size(); ++k) {
      if (!wk.walk(top[k])) {
        wk.line.end(out);
        return;
      }
    }
    // Closing parenthesis of the whole layout.
    if (wk.vi >= values.size() || (wk.vi == before && start != 0) ||
        (wk.vi == before && start == 0)) {
      wk.line.end(out);
      return;
    }
    wk.line.end(out);
    // With (a,2(i3)) and the values n, 1, 2, 3, the first line holds n, 1 and 2; the second starts
    // at the group and holds 3.
    start = static_cast<std::size_t>(revert_);
  }
}

std::string Layout::format(std::span<const Item> values) const {
  std::string out;
  format(values, out);
  return out;
}

void Layout::format_reals(std::span<const double> values, std::string& out) const {
  std::vector<Item> items;
  items.reserve(values.size());
  for (double x : values) items.emplace_back(x);
  format(items, out);
}

std::string format(std::string_view layout_text, std::initializer_list<Item> values) {
  // The layout is parsed anew on each call; for many lines of one form, a Layout kept by the
  // caller is parsed once.
  return Layout(layout_text).format(values);
}

void write(units::Unit& unit, std::string_view layout_text, std::initializer_list<Item> values) {
  unit.write(format(layout_text, values));
}

}  // namespace layout
