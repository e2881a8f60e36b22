// The line readers of numbered units with their word splitters, and the
// OPTION lookup.
//
// A line reader reads one line of an open unit and splits it into words
// separated by blanks, giving each word as text and as a number. The OPTION
// lookup searches the parameter file (unit 40, opened by frame/parfile)
// for the first line "OPTION <name> <values...>".
#pragma once

#include <climits>
#include <string>
#include <string_view>

#include "frame/matrix.h"

namespace textop {

// What the readers keep between calls.
struct State {
  // Kept for programs that set it; lines are always read whole (a long line
  // is never cut).
  int max_string_readline = 800;
  // The OPTION lookup's word store: the words of the last line it split
  // (count, texts, values); entries beyond the count keep the words of
  // earlier, longer lines.
  int option_count = 0;
  Vec<std::string> option_texts = Vec<std::string>(1000);
  Vec<float> option_values = Vec<float>(1000);
  // The line of the parameter file on which the last lookup found its
  // option (0 when the option was absent): for the stop on a value that is
  // not a number of its kind.
  long option_line = 0;
  // The line readers' buffer, reused for every line: data files are read
  // line by line, millions of times.
  std::string line_buffer;

  void reset();
};
State& state();

// Result of the integer line readers: n = number of words (0 for a line
// without words, -1 at end of file), words cut to wordlen characters
// (held without trailing blanks) and their integer values. The capacity is
// the number of entries.
struct line_words {
  line_words(int capacity, int word_length) : x(capacity), xc(capacity), wordlen(word_length) {}
  int n = 0;
  Vec<int> x;
  Vec<std::string> xc;
  int wordlen;
};

// Result of the real line reader.
struct real_words {
  real_words(int capacity, int word_length) : x(capacity), xc(capacity), wordlen(word_length) {}
  int n = 0;
  Vec<float> x;
  Vec<std::string> xc;
  int wordlen;
};

// Next line that is not a comment line, its comment ("#" on) cut, split
// into words; with no_comments, "#" is an ordinary character.
void readline(int unit, line_words& w, bool no_comments = false);

// Word k of the line last read from the unit into w, as a whole number
// from lo to hi: any other word ("x", "6x", "1.5", "0x10", a value past the
// range) stops the program naming the unit's file, the line, the field k,
// the word and what it holds (numtext::whole_field). The splitter's own
// integer of a word (w.x) takes its leading digits; a caller that wants a
// number reads it here.
int whole_word(const line_words& w, int k, int unit, std::string_view what, long long lo = INT_MIN,
               long long hi = INT_MAX);
// Next line split into words, no comment handling (pedigree lines).
void readline1(int unit, line_words& w);
// Next line split into words with real values, no comment handling.
void readlinef(int unit, real_words& w);

// The integer splitter of the line readers: splits a into words; x(k) gets the integer value of word k (words of 1 to
// 10 characters; a longer word, or one outside the 4-byte range, gives 0),
// xc(k) the word cut to wordlen characters. More than m words stop the
// program with the capacity message.
void nums(std::string_view a, Vec<int>& x, Vec<std::string>& xc, int m, int& n, int wordlen);

// Value of the decimal number at the start of a (count characters at most);
// a leading "-" negates it.
int decode(std::string_view a, int count);

// Writes x(1..count) as decimal text separated by blanks into buf from its
// first character; len is set to the number of characters written.
void pack(std::string& buf, int& len, const Vec<int>& x, int count);

// Splits a text into words and their real values (read from the first 12
// characters of each word; 0 for a word that is not a number). x or xc may
// be null; more words than entries stop the program.
void nums2(std::string_view s, int& n, Vec<float>* x, Vec<std::string>* xc, int wordlen = 50);

// Looks the option up in the parameter file (unit 40): n = -1 when absent,
// 0 for a bare switch, else the number of values; x gets the values as
// single-precision numbers, xc as texts (up to 50 characters). The line it
// stands on is kept in state().option_line.
void getoption(std::string_view name, int& n, Vec<float>* x = nullptr, Vec<std::string>* xc = nullptr);
// The same with the values widened to double precision.
void getoption_r8(std::string_view name, int& n, Vec<double>& x, Vec<std::string>* xc = nullptr);

// Stops when the first line of the file open on the unit holds a carriage
// return; otherwise rewinds the unit.
void chkfmtnewline(int unit);

}  // namespace textop
