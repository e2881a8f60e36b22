// Layout strings: a list of integers, reals and texts written under a
// layout such as "(i2,2x,a19,4i3,t75,i10)" or "(10g12.4/)".
//
// Items: r(list) groups with repeat counts, rIw, rFw.d, rGw.d, rAw, A, nX,
// Tc, "/" and texts between apostrophes. A value too wide for its I, F or G
// field is written as asterisks (result files check their fields instead:
// fit_i and fit_f below). Every write starts a new line; when the
// values run out the walk stops at the next item that needs a value (or the
// closing parenthesis) and the line is ended; when the layout is used up
// and values remain, a new line starts and the walk resumes at the last
// outermost group. I0 and F0.d write the value in as few characters as it
// needs.
//
// Parse a layout once (Layout) and reuse it for many lines: matrix files
// write hundreds of millions of values through it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include "frame/units.h"

namespace outfile { class OutFile; }

namespace layout {

// One value of the list.
struct Item {
  enum Kind : unsigned char { Int, Real4, Real8, Text } kind;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
  Item(int v) : kind(Int), i(v) {}
  Item(long v) : kind(Int), i(v) {}
  Item(long long v) : kind(Int), i(v) {}
  Item(float v) : kind(Real4), d(static_cast<double>(v)) {}
  Item(double v) : kind(Real8), d(v) {}
  Item(const char* v) : kind(Text), s(v) {}
  Item(std::string_view v) : kind(Text), s(v) {}
  Item(const std::string& v) : kind(Text), s(v) {}
};

class Layout {
 public:
  // Parses the layout text; what follows the closing parenthesis of the
  // whole list is ignored. Stops the program on a malformed layout.
  explicit Layout(std::string_view text);

  // Appends the lines written for the values to out, each ended by '\n'.
  void format(std::span<const Item> values, std::string& out) const;
  std::string format(std::span<const Item> values) const;
  std::string format(std::initializer_list<Item> values) const {
    return format(std::span<const Item>(values.begin(), values.size()));
  }
  // Fast path for a run of doubles (matrix rows).
  void format_reals(std::span<const double> values, std::string& out) const;

  struct Node;  // parsed item (defined in layout.cpp)

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
  int revert_ = 0;  // index where the walk resumes when the layout is used up
};

// One-shot forms.
std::string format(std::string_view layout_text, std::initializer_list<Item> values);
void write(units::Unit& unit, std::string_view layout_text, std::initializer_list<Item> values);

// Single fields, as the items Iw, Fw.d, Gw.d and Aw write them (w = 0:
// as few characters as needed, for I and F). put_i and put_f return the
// characters the value takes without the blanks before it: more than w
// (w > 0) when the field holds asterisks.
std::size_t put_i(std::string& out, std::int64_t v, int w);
std::size_t put_f(std::string& out, double v, int w, int d);
void put_g(std::string& out, double v, int w, int d);
void put_a(std::string& out, std::string_view s, int w);
// v with d significant digits in the shortest of the fixed and exponent
// forms, as printf's "%.<d>g" writes it ("1e-10", "2.41e-15", "0.5"): the
// bounds, pivots and means that messages name.
std::string digits(double v, int d);

// ---------------------------------------------------------------- result files
//
// A result file holds no asterisks and no two fields run together: its
// writers put their numbers through fit_i and fit_f, which write what put_i
// and put_f write and tell whether the value went in whole. They return
// false when the field holds asterisks (the value is too wide for it), when
// the value starts right after a character other than a blank on the same
// line of out (it fills its field, or has no field width, and would read as
// one word with what stands before it), or when it is not a finite number
// (no reader of the suite takes "NaN" or "Infinity", and such a value is no
// result). On false the writer stops the run before the line is written,
// through Fields below, which says what the stop leaves of the file.
//
// fits_after: whether a value of len characters, written from out[at] on
// in a field of w columns, went in whole by the rule above.
[[nodiscard]] inline bool fits_after(const std::string& out, std::size_t at, std::size_t len, int w) {
  if (w > 0 && len > static_cast<std::size_t>(w)) return false;
  if (w > 0 && len < static_cast<std::size_t>(w)) return true;  // a blank stays before it
  return at == 0 || out[at - 1] == ' ' || out[at - 1] == '\n';
}
[[nodiscard]] inline bool fit_i(std::string& out, std::int64_t v, int w) {
  const std::size_t at = out.size();
  return fits_after(out, at, put_i(out, v, w), w);
}
[[nodiscard]] inline bool fit_f(std::string& out, double v, int w, int d) {
  const std::size_t at = out.size();
  const std::size_t len = put_f(out, v, w, d);
  return std::isfinite(v) && fits_after(out, at, len, w);
}

// A field whose value is a result of any size (an animal or column number,
// a count, a sampler's solution), which the run must not lose for the width
// the layout gives it: written as put_i and put_f write it when it fits by
// the rule of fit_i and fit_f; otherwise the field widens: one blank (none
// at the start of a line or after a blank) and the value in as few
// characters as it needs, so that it stays whole and apart from the field
// before it. widen_f writes nothing and returns false for a value that is
// not a finite number, which is no result.
//
// refit: the body of both, for a value that did not fit the field put
// from out[at] on: the field is taken back and a blank put in its place
// where one is needed; the caller then puts the value with width 0.
[[gnu::always_inline]] inline void refit(std::string& out, std::size_t at) {
  out.resize(at);
  if (at > 0 && out[at - 1] != ' ' && out[at - 1] != '\n') out += ' ';
}
inline void widen_i(std::string& out, std::int64_t v, int w) {
  const std::size_t at = out.size();
  if (fit_i(out, v, w)) return;
  refit(out, at);
  put_i(out, v, 0);
}
[[nodiscard]] inline bool widen_f(std::string& out, double v, int w, int d) {
  if (!std::isfinite(v)) return false;
  const std::size_t at = out.size();
  if (fit_f(out, v, w, d)) return true;
  refit(out, at);
  put_f(out, v, 0, d);
  return true;
}

// The writer of the checked fields of one result file: it puts the values
// into their fields (fit_i, fit_f, widen_f) and stops the run for a value
// they refuse, with
//
//   " Cannot write file "FILE": ELEMENT holds V, which ... its field of w
//   columns (with d decimals); WHAT THE FILE HOLDS"
//
// the reason as the check found it (the value too wide, filling the field
// right after another, or not a number). element names what the value is
// ("row 5, column 7", "the solution of the line of trait 1, effect 2, level
// 30"): a text, or a function that makes it, called only for the stop, so
// that a writer of hundreds of millions of fields builds no name for those
// that fit. The writer is made from its file, whose name it takes and whose
// way of writing (outfile::OutFile::written) tells what the stop leaves:
//
// - under a temporary name that takes the final name only when the file is
//   complete (an output file of Mode::replace, a unit opened "w"): the stop
//   path of the run removes the temporary, and "the file is left as it was";
// - in place under a final name that is not a plain file (a device, a
//   pipe): what was written to it before the stop went out, "the lines
//   written before the stop went to the file, which is written in place (not
//   a plain file)";
// - appended to in place (Mode::append, a unit opened "a"): what the caller
//   says the file then holds ("the file, written in place, holds only the
//   rounds this run stored before round 12"), or else "the file, written in
//   place, holds what it held before and the lines written to it before the
//   stop".
//
// A writer that makes its lines before it opens its file (so that a refused
// value leaves the file untouched) takes the file's name alone: unopened.
class Fields {
 public:
  explicit Fields(const outfile::OutFile& file, std::string appended = {});
  // A file not opened yet: "the file is left as it was".
  static Fields unopened(std::string file) { return Fields(std::move(file), "the file is left as it was"); }

  const std::string& file() const { return file_; }
  // What the stop says of the file ("the file is left as it was").
  const std::string& left() const { return left_; }

  // fit_i / fit_f, or the stop.
  template <class Name>
  void put_i(std::string& out, std::int64_t v, int w, const Name& element) const {
    if (!fit_i(out, v, w)) [[unlikely]]
      stop(name_of(element), v, w);
  }
  template <class Name>
  void put_f(std::string& out, double v, int w, int d, const Name& element) const {
    if (!fit_f(out, v, w, d)) [[unlikely]]
      stop(name_of(element), v, w, d);
  }
  // widen_f, or the stop for a value that is not a finite number.
  template <class Name>
  void widen_f(std::string& out, double v, int w, int d, const Name& element) const {
    if (!layout::widen_f(out, v, w, d)) [[unlikely]]
      stop(name_of(element), v, w, d);
  }

  // The stop for a value that fit_i / fit_f refused (as they would find
  // it: the value is put into a field of w columns once more to tell why).
  [[noreturn]] void stop(std::string_view element, std::int64_t v, int w) const;
  [[noreturn]] void stop(std::string_view element, double v, int w, int d) const;

 private:
  template <class Name>
  static std::string name_of(const Name& element) {
    if constexpr (std::is_invocable_v<const Name&>)
      return std::string(element());
    else
      return std::string(std::string_view(element));
  }

  Fields(std::string file, std::string left) : file_(std::move(file)), left_(std::move(left)) {}

  std::string file_;
  std::string left_;
};

}  // namespace layout
