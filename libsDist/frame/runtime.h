// Stopping with a message, and the lines on standard output and input,
// for every module and program: the one way to stop (stop, stop_text, the
// Stop that the program's run catches: frame/program), the free-format line
// writer (free_line, say), standard output and the answers read from
// standard input, the floating-point mode every thread of the suite runs
// in (set_fp_mode), and the one shape of a module's state (instance).
#pragma once

#include <charconv>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace runtime {

// ---------------------------------------------------------------- stopping

// Thrown by stop(); carries the exact text the system writes before it ends.
// Each main catches it once (program::run), writes the text to standard
// output and exits with a non-zero status.
struct Stop : std::exception {
  std::string text;  // one or more lines, each ended by '\n'
  explicit Stop(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// Stops with the given text written as it stands (a '\n' is added when the
// text does not end in one). An empty text stops without output.
[[noreturn]] void stop_text(std::string text);

// Sets flush-to-zero and denormals-are-zero: results too small to be normal
// numbers become zero, and such operands are read as zero.
void set_fp_mode();

// ---------------------------------------------------------------- module state

// Every module that keeps state holds it in one `struct State` (members with
// their start values, and reset() to go back to them) reached through the
// module's state(), which returns this one instance for the process.
//
// The instance is never destroyed: states hold blocks of other modules
// (matrices from bigblock, files of outfile), and destructors run at exit
// in the reverse order of first use would hand them back to modules whose
// own state is already gone. The system takes everything back at exit.
// It is made in static storage, not on the heap: the memory module's own
// state is reached by the allocation path, so that a first request refused
// by a tight limit would come back to the state it is making.
template <class S>
S& instance() {
  alignas(S) static unsigned char storage[sizeof(S)];
  static S* s = ::new (static_cast<void*>(storage)) S;
  return *s;
}

// ---------------------------------------------------------------- free format

// Item formatting of free-format lines: integers in as many digits as they
// need, reals in the shortest form that reads back to the same value of
// their own precision, texts unchanged (trailing blanks kept).
inline void append_item(std::string& s, std::string_view t) { s.append(t); }
inline void append_item(std::string& s, const char* t) { s.append(t); }
inline void append_item(std::string& s, const std::string& t) { s.append(t); }
inline void append_item(std::string& s, char c) { s.push_back(c); }
inline void append_item(std::string& s, bool b) { s.append(b ? "T" : "F"); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline void append_item(std::string& s, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// A free-format line without its line end: a leading blank, then the items
// separated by one blank each.
template <class... A>
std::string free_line(const A&... items) {
  std::string s;
  ((s.push_back(' '), append_item(s, items)), ...);
  if constexpr (sizeof...(A) == 0) s.push_back(' ');
  return s;
}

// Writes text to standard output as it stands / as a line.
void out(std::string_view text);
void out_line(std::string_view line);

// Writes a free-format line to standard output.
template <class... A>
void say(const A&... items) {
  out_line(free_line(items...));
}

// Stops with one free-format line.
template <class... A>
[[noreturn]] void stop(const A&... items) {
  stop_text(free_line(items...));
}

// Reads one answer line from standard input (after flushing standard
// output, so a prompt written without a line end shows). Returns false at
// end of input.
bool read_stdin_line(std::string& line);

}  // namespace runtime
