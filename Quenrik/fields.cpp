// Quenrik: the number fields of its input files and the lines they stand on.
#include <string>
#include <string_view>

#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/units.h"
#include "quenrik.h"

namespace Quenrik {

int whole_at(const std::string& word, long long lo, long long hi, const FieldAt& at) {
  return static_cast<int>(numtext::whole_field(word, numtext::place{at.file, at.line, at.field, at.what}, lo, hi));
}

bool RawLines::next(units::Unit& u, std::string_view& line, const std::string& file, long number) {
  if (!u.read_line(line_)) return false;
  line = line_;
  const std::size_t at = line_.find('\0');
  if (at == std::string::npos) return true;
  // The field of the NUL byte, counted as the line splitter counts words.
  int field = 0;
  bool in_word = false;
  for (std::size_t k = 0; k <= at; ++k) {
    const bool blank = line_[k] == ' ';
    if (!blank && !in_word) ++field;
    in_word = !blank;
  }
  stop_joined(file, ", line ", number, ", field ", field,
              ": holds a NUL byte (character code 0), which no line of a text file holds; is the file damaged or "
              "not a text file?");
}

bool RawLines::words(units::Unit& u, textop::line_words& w, const std::string& file, long number) {
  std::string_view line;
  if (!next(u, line, file, number)) {
    w.n = -1;
    return false;
  }
  textop::nums(line, w.x, w.xc, static_cast<int>(w.x.size()), w.n, w.wordlen);
  return true;
}

}  // namespace Quenrik
