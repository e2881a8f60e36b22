// Numbers written as text: the one reader of reals and of whole numbers
// for every input of the suite (parameter files, OPTION values, pedigree,
// frequency, weight and relationship files, answers on standard input).
//
// A real is written as Fortran writes and reads it:
//
//   [sign] digits [. [digits]] [exponent]   or   [sign] . digits [exponent]
//   exponent: one of the letters e E d D, then [sign] digits
//
// so "2.5", "-3", "+.5", "5.", "1e-4", "1.5D+03" and "2d0" are numbers. A
// sign ('+' or '-') stands only at the start of the number and at the start
// of the exponent: "+-1", "--1", "1e+-5" are not numbers. Nothing else
// belongs to a number: an empty text, a lone sign or point, an exponent
// without digits ("1e"), "inf", "nan", hexadecimal forms and any trailing
// character are refused, and so is a value too large for the type or too
// small to be told from zero in it ("1e400", "1e-400"; a float already at
// "1e39" and "1e-50"). A float is rounded once from the decimal text, not
// through a double.
//
// A whole number is [sign] digits in the range of the type, by the same
// rule for its sign.
//
// Readers of their own, each for a rule or a speed these readers do not
// have:
// - the codes of a genotype file (genotypes::decode_codes and the code
//   counters): one digit a marker, checked and converted sixteen or more
//   at a time, on files of millions of records;
// - the real values of a genotype file (genomic_input): fields of fixed
//   width in which a number without a point takes its last two digits as
//   decimals, the common "d.dd" taken straight from its digits;
// - the integer words of the line splitter (textop::nums, decode): the
//   leading digits of a word, as that reader defines them;
// - the numbers inside a record layout such as "(A10,1X,I4)" (Calistrom's
//   "--fmt"), which are scanned out of the layout's text.
#pragma once

#include <limits>
#include <string>
#include <string_view>

namespace numtext {

// What a reader takes besides the number itself.
struct real_rules {
  // Blanks anywhere in the text are not read, as a field read with blanks
  // ignored: " 1.5 " reads as 1.5 and "1 5" as 15. Otherwise a blank is
  // not part of a number, wherever it stands.
  bool blanks_ignored = false;
};

// The real written in text, into v; false (v unchanged) when the text is
// not a number by the rule above.
bool read_real(std::string_view text, double& v, real_rules rules = {});
bool read_real(std::string_view text, float& v, real_rules rules = {});

// Whether the text has the form of a real by the rule above, whatever its
// value: "1e400" has it (a number no type here holds), "0,05" has not.
bool real_text(std::string_view text);

// The whole number written in text, into v; false (v unchanged) when the
// text is not one or its value does not fit.
bool read_int(std::string_view text, long long& v);

// The same into another integer type: false (v unchanged) also when the
// value does not fit it.
template <class T>
bool read_int_as(std::string_view text, T& v) {
  long long x = 0;
  if (!read_int(text, x) || x < static_cast<long long>(std::numeric_limits<T>::min()) ||
      x > static_cast<long long>(std::numeric_limits<T>::max()))
    return false;
  v = static_cast<T>(x);
  return true;
}

// ------------------------------------------------ checked fields of a file

// Where a number field stands, for the message that stops on it: the file
// (or, for an answer on standard input, the question asked), its line
// (0: no line), its field (0: no field number) and what the field holds
// ("trait 1", "the year of birth"; empty: nothing said).
struct place {
  std::string_view file;
  long long line = 0;
  int field = 0;
  std::string_view what;
};

// The one wording of a field that is not a number of its kind:
//   <file>, line <line>, field <field>: "<text>" of <what> <fault>
// (the parts without a value left out), e.g.
//   data file d.txt, line 3, field 2: "NA" of trait 1 is not a number
std::string field_fault(const place& at, std::string_view text, std::string_view fault);

// Stops the program with that line (written with a leading blank, as the
// suite's messages are).
[[noreturn]] void stop_field(const place& at, std::string_view text, std::string_view fault);

// The field read as a whole number from lo to hi; any other text stops:
// "is not a whole number" (text, a fraction "1.5", "1e3", "0x10", "6x", an
// empty field) or "is not a whole number from lo to hi" (a whole number
// outside the range, "99999999999" in a 4-byte field).
long long whole_field(std::string_view text, const place& at, long long lo, long long hi);

// whole_field into a type, its range that of the type unless narrowed.
template <class T>
T whole_field_as(std::string_view text, const place& at, long long lo = std::numeric_limits<T>::min(),
                 long long hi = std::numeric_limits<T>::max()) {
  return static_cast<T>(whole_field(text, at, lo, hi));
}

// The field read as a real by the rule above; any other text stops: "is not
// a number" (text, "0,05", "0x1", an empty field) or "is out of the
// single-precision range" / "is out of the double-precision range".
double real_field(std::string_view text, const place& at, real_rules rules = {});
float real_field_f(std::string_view text, const place& at, real_rules rules = {});

}  // namespace numtext
