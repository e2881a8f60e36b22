// Quenrik: the number fields of its input files and the lines they stand on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/textutil.h"
#include "quenrik.h"

namespace Quenrik {

int whole_at(const std::string& word, long long lo, long long hi, const FieldAt& at) {
  return static_cast<int>(numtext::whole_field(word, numtext::place{at.file, at.line, at.field, at.what}, lo, hi));
}

RawLines::~RawLines() { std::free(buf_); }

bool RawLines::next(std::FILE* f, std::string_view& line, const std::string& file, long number) {
  if (f == nullptr) return false;
  const ssize_t got = ::getline(&buf_, &cap_, f);
  if (got < 0) return false;
  std::size_t n = static_cast<std::size_t>(got);
  if (n > 0 && buf_[n - 1] == '\n') --n;
  line = std::string_view(buf_, n);
  const void* nul = std::memchr(buf_, '\0', n);
  if (nul == nullptr) return true;
  // The field of the NUL byte, counted as the line splitter counts words.
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - buf_);
  int field = 0;
  bool in_word = false;
  for (std::size_t k = 0; k <= at; ++k) {
    const bool blank = buf_[k] == ' ';
    if (!blank && !in_word) ++field;
    in_word = !blank;
  }
  stop_joined(file, ", line ", number, ", field ", field,
              ": holds a NUL byte (character code 0), which no line of a text file holds; is the file damaged or "
              "not a text file?");
}

bool RawLines::words(std::FILE* f, textop::line_words& w, const std::string& file, long number) {
  std::string_view line;
  if (!next(f, line, file, number)) {
    w.n = -1;
    return false;
  }
  textop::nums(line, w.x, w.xc, static_cast<int>(w.x.size()), w.n, w.wordlen);
  return true;
}

}  // namespace Quenrik
