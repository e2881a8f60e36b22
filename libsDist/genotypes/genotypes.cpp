#include "genotypes/genotypes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/runtime.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace genotypes {

// ---------------------------------------------------------------- input

LineReader::LineReader(const std::string& name, i64 capacity)
    : name_(name), capacity_(std::max<i64>(capacity, 1)) {
  fd_ = ::open(name.c_str(), O_RDONLY);
  if (fd_ < 0) runtime::stop("cannot open genotype file", name + ":", std::strerror(errno));
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // Twice the longest whole line: after moving a partial line to the front
  // there is always room for a large read.
  buf_.reset(new char[static_cast<std::size_t>(2 * capacity_)]);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

void LineReader::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0)
    runtime::stop("cannot rewind genotype file", name_ + ":", std::strerror(errno));
  beg_ = end_ = 0;
  eof_ = false;
  skip_rest_ = false;
  line_no_ = 0;
}

bool LineReader::fill() {
  if (eof_) return false;
  if (beg_ > 0) {
    std::memmove(buf_.get(), buf_.get() + beg_, static_cast<std::size_t>(end_ - beg_));
    end_ -= beg_;
    beg_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, static_cast<std::size_t>(2 * capacity_ - end_));
    if (n > 0) {
      end_ += n;
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR)
      runtime::stop("error reading genotype file", name_ + ":", std::strerror(errno));
  }
}

bool LineReader::next(std::string_view& line) {
  char* b = buf_.get();
  if (skip_rest_) {
    skip_rest_ = false;
    for (;;) {
      if (beg_ < end_) {
        auto* nl = static_cast<char*>(std::memchr(b + beg_, '\n', static_cast<std::size_t>(end_ - beg_)));
        if (nl) {
          beg_ = nl - b + 1;
          break;
        }
        beg_ = end_ = 0;
      }
      if (!fill()) break;
    }
  }
  i64 scan = beg_;
  for (;;) {
    if (scan < end_) {
      auto* nl = static_cast<char*>(std::memchr(b + scan, '\n', static_cast<std::size_t>(end_ - scan)));
      if (nl) {
        // A line longer than the capacity that is already whole in the
        // buffer is cut like one that is not: its rest is skipped, or
        // read by rest(), from beg_ on.
        const i64 len = nl - (b + beg_);
        line = std::string_view(b + beg_, static_cast<std::size_t>(std::min(len, capacity_)));
        if (len > capacity_) {
          beg_ += capacity_;
          skip_rest_ = true;
        } else {
          beg_ = nl - b + 1;
        }
        ++line_no_;
        return true;
      }
      scan = end_;
    }
    // Cut an over-long line: one of more than capacity bytes, so that a
    // line of exactly the capacity is never taken for a cut one.
    if (end_ - beg_ > capacity_) {
      line = std::string_view(b + beg_, static_cast<std::size_t>(capacity_));
      beg_ += capacity_;
      skip_rest_ = true;
      ++line_no_;
      return true;
    }
    i64 seen = scan - beg_;
    if (!fill()) {
      if (beg_ < end_) {  // last line without '\n'
        line = std::string_view(b + beg_, static_cast<std::size_t>(end_ - beg_));
        beg_ = end_;
        ++line_no_;
        return true;
      }
      return false;
    }
    scan = beg_ + seen;
  }
}

LineRest LineReader::rest() {
  LineRest r;
  if (!skip_rest_) return r;
  skip_rest_ = false;
  char* b = buf_.get();
  i64 pos = capacity_;              // position in the line of the byte at hand
  i64 last = -1, before_last = -1;  // the last two bytes of text so far
  char last_byte = 0;
  for (;;) {
    if (beg_ < end_) {
      auto* nl = static_cast<char*>(std::memchr(b + beg_, '\n', static_cast<std::size_t>(end_ - beg_)));
      const i64 stop = nl ? nl - b : end_;
      for (i64 q = beg_; q < stop; ++q, ++pos) {
        if (b[q] != ' ' && r.text_from < 0) r.text_from = pos;
        if (r.text_from >= 0 && pos - r.text_from < 20) r.text.push_back(b[q]);
        if (b[q] == ' ') continue;
        before_last = last;
        last = pos;
        last_byte = b[q];
      }
      if (nl) {
        beg_ = stop + 1;
        break;
      }
      beg_ = end_ = 0;
    }
    if (!fill()) break;
  }
  // The '\r' of a CR LF line end is the line's last byte.
  if (last >= 0 && last == pos - 1 && last_byte == '\r') last = before_last;
  if (last < 0) return LineRest{};
  r.text_end = last + 1;
  r.text.resize(static_cast<std::size_t>(std::min<i64>(static_cast<i64>(r.text.size()), r.text_end - r.text_from)));
  return r;
}

// ---------------------------------------------------------------- kernels

bool is_blank(std::string_view text, std::string_view blanks) {
  // Mostly called on empty text or a few blanks: a byte scan.
  for (char c : text)
    if (blanks.find(c) == std::string_view::npos) return false;
  return true;
}

std::string_view without_line_end(std::string_view line, bool cut) {
  if (!cut && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// ---------------------------------------------------------------- records and blank lines

std::string BlankLines::first_shown() const {
  return "line " + std::to_string(first_line) + (first_empty ? ", empty" : ", blanks only") +
         (first_cr ? ", with a CR LF line end" : "");
}

std::string BlankLines::note() const {
  if (count == 0) return {};
  if (count == 1) return "; its blank line (" + first_shown() + ") is no record";
  return "; its " + std::to_string(count) + " blank lines (the first " + first_shown() + ") are no records";
}

bool next_record(LineReader& rd, std::string_view& record, BlankLines* blanks) {
  std::string_view line;
  while (rd.next(line)) {
    record = without_line_end(line, rd.cut());
    if (rd.cut() || !is_blank(record)) return true;
    if (blanks && blanks->count++ == 0) {
      blanks->first_line = rd.line_number();
      blanks->first_empty = record.empty();
      blanks->first_cr = record.size() < line.size();
    }
  }
  return false;
}

std::string stray_byte(std::string_view record) {
  // Two scans by memchr, which keep the speed of a record of several
  // hundred thousand characters: the tab is looked for before the '\r'.
  const auto* cr = static_cast<const char*>(std::memchr(record.data(), '\r', record.size()));
  const std::size_t before = cr ? static_cast<std::size_t>(cr - record.data()) : record.size();
  const auto* tab = static_cast<const char*>(std::memchr(record.data(), '\t', before));
  if (tab)
    return "column " + std::to_string(tab - record.data() + 1) +
           " holds a tab; the identifier and the markers are separated by blanks";
  return cr ? stray_cr(record.substr(0, before + 1)) : std::string();
}

// ---------------------------------------------------------------- faulty records

std::string show_char(char c) {
  if (c == ' ') return "a blank";
  if (c == '\t') return "a tab";
  if (c == '\r') return "a carriage return";
  auto u = static_cast<unsigned char>(c);
  if (u < 32 || u >= 127) return "the byte " + std::to_string(u);
  return std::string("\"") + c + "\"";
}

std::string show_text(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && n < 20 && text[n] > ' ' && text[n] < 127) ++n;
  if (n == 0) return text.empty() ? std::string() : show_char(text[0]);
  return "\"" + std::string(text.substr(0, n)) + "\"";
}

std::string stray_cr(std::string_view record) {
  const void* cr = std::memchr(record.data(), '\r', record.size());
  if (!cr) return {};
  return "column " + std::to_string(static_cast<const char*>(cr) - record.data() + 1) +
         " holds a carriage return, which may stand only at the end of a line (a CR LF line end)";
}

void bad_record(const RecordWording& wording, const std::string& file, i64 n, const std::string& why) {
  bad_record(wording, file, n, n, why);
}

void bad_record(const RecordWording& wording, const std::string& file, i64 n, i64 line, const std::string& why) {
  const std::string named = wording.file_kind.empty() ? file : std::string(wording.file_kind) + " \"" + file + "\"";
  std::string place = std::string(wording.place) + " " + std::to_string(n);
  if (line != n) place += " (line " + std::to_string(line) + ")";
  runtime::stop_text(" " + named + ", " + place + ": " + why);
}

// ---------------------------------------------------------------- layout

i64 first_marker_column(std::string_view text) {
  std::string_view zone = text.substr(0, std::min<std::size_t>(text.size(), id_columns));
  std::size_t blank = zone.rfind(' ');
  return blank == std::string_view::npos ? 1 : static_cast<i64>(blank) + 2;
}

i64 marker_count(std::string_view record, i64 first, i64 limit) {
  std::string_view head =
      record.substr(0, static_cast<std::size_t>(std::min<i64>(static_cast<i64>(record.size()), limit)));
  auto from = static_cast<std::size_t>(std::max<i64>(first - 1, 0));
  if (from >= head.size()) return static_cast<i64>(record.size()) >= limit ? -1 : 0;
  std::size_t after = head.find(' ', from);
  if (after == std::string_view::npos) {
    if (static_cast<i64>(record.size()) >= limit) return -1;
    after = head.size();
  }
  return static_cast<i64>(after - from);
}

namespace {

// The layout of codes, one per column, in the text of the first record
// within the limit.
RecordLayout code_layout(std::string_view record, std::string_view text, i64 limit) {
  RecordLayout lay;
  const std::size_t used = text.find_last_not_of(' ');
  lay.p = first_marker_column(text.substr(0, used == std::string_view::npos ? 0 : used + 1));
  lay.nsnp = marker_count(record, lay.p, limit);
  return lay;
}

// The layout of real values in the text of the first record within the
// limit, which holds a '.' at 0-based dot.
RecordLayout real_layout(std::string_view record, std::string_view text, std::size_t dot,
                         const FirstRecordRules& rules, const std::string& file, i64 line) {
  auto refuse = [&](const std::string& why) {
    bad_record(rules.wording, file, 1, line, why + ": the layout of real values cannot be decided");
  };
  RecordLayout lay;
  lay.real = true;
  lay.dot = static_cast<i64>(dot) + 1;
  const std::size_t next = text.find('.', dot + 1);
  if (next == std::string_view::npos) refuse("a single \".\"");
  lay.w = static_cast<i64>(next - dot);
  if (lay.w < 4)
    refuse("values " + std::to_string(lay.w) + " columns apart, narrower than a digit, \".\" and two decimals");
  const std::size_t d50 = text.substr(0, std::min<std::size_t>(text.size(), id_columns)).find('.');
  if (d50 == std::string_view::npos) refuse("no \".\" within the first 50 columns");
  lay.p = static_cast<i64>(d50) + 1 - lay.w + 3;
  if (lay.p < 1) refuse("the first value's field would begin before column 1");
  const i64 e = static_cast<i64>(text.rfind('.')) + 1 - lay.p + 1;
  lay.nsnp = (e + 2) / lay.w;
  // The values counted are those within the limit: a record that goes on
  // beyond it would lose the rest without a word, so it does not fit, as a
  // record of codes that reaches the limit does not.
  const std::size_t last = record.find_last_not_of(' ');
  if (last != std::string_view::npos && static_cast<i64>(last) + 2 > rules.limit) lay.nsnp = -1;
  return lay;
}

}  // namespace

RecordLayout first_record_layout(std::string_view record, const FirstRecordRules& rules, const std::string& file,
                                 i64 line) {
  const std::string_view text =
      record.substr(0, static_cast<std::size_t>(std::min<i64>(static_cast<i64>(record.size()), rules.limit)));
  const std::size_t dot = rules.real_values ? text.find('.') : std::string_view::npos;
  const RecordLayout lay = dot == std::string_view::npos ? code_layout(record, text, rules.limit)
                                                         : real_layout(record, text, dot, rules, file, line);
  if (rules.identifier_required && lay.p <= 2)
    bad_record(rules.wording, file, 1, line, "no identifier followed by a blank within the first 50 columns");
  return lay;
}

// ---------------------------------------------------------------- codes

namespace {
inline bool valid_code(char c) { return c == '0' || c == '1' || c == '2' || c == '5'; }

#if defined(__SSE2__)
// Sixteen codes compared with each of the four: every lane of a comparison
// is 0xFF (that is -1) where it holds, 0 elsewhere.
struct SixteenCodes {
  __m128i e0, e1, e2, e5;
  explicit SixteenCodes(const char* m) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    e0 = _mm_cmpeq_epi8(v, _mm_set1_epi8('0'));
    e1 = _mm_cmpeq_epi8(v, _mm_set1_epi8('1'));
    e2 = _mm_cmpeq_epi8(v, _mm_set1_epi8('2'));
    e5 = _mm_cmpeq_epi8(v, _mm_set1_epi8('5'));
  }
  bool all_valid() const {
    __m128i ok = _mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e5));
    return _mm_movemask_epi8(ok) == 0xFFFF;
  }
};
#endif
}  // namespace

i64 find_bad_code(const char* m, i64 n) {
  i64 j = 0;
#if defined(__SSE2__)
  for (; j + 16 <= n; j += 16)
    if (!SixteenCodes(m + j).all_valid()) break;
#endif
  for (; j < n; ++j)
    if (!valid_code(m[j])) return j;
  return -1;
}

i64 decode_codes(const char* m, i64 n, std::uint8_t* out) {
  i64 j = 0;
#if defined(__SSE2__)
  // Subtracting '0' maps the four codes to 0, 1, 2 and 5 and every other
  // byte elsewhere (modulo 256): a value is valid when it is at most 2
  // (unsigned) or 5. Four blocks of sixteen are checked together and stored
  // when all are valid; a run with an invalid value is left to the loop of
  // single blocks and then to the scalar loop, which store the codes before
  // it.
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i two = _mm_set1_epi8(2);
  const __m128i five = _mm_set1_epi8(5);
  auto convert = [&](i64 at, __m128i& v) {
    v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + at)), zero);
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, two), v), _mm_cmpeq_epi8(v, five));
  };
  auto store = [&](i64 at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v); };
  for (; j + 64 <= n; j += 64) {
    __m128i a, b, c, d;
    const __m128i ok = _mm_and_si128(_mm_and_si128(convert(j, a), convert(j + 16, b)),
                                     _mm_and_si128(convert(j + 32, c), convert(j + 48, d)));
    if (_mm_movemask_epi8(ok) != 0xFFFF) break;
    store(j, a);
    store(j + 16, b);
    store(j + 32, c);
    store(j + 48, d);
  }
  for (; j + 16 <= n; j += 16) {
    __m128i v;
    if (_mm_movemask_epi8(convert(j, v)) != 0xFFFF) break;
    store(j, v);
  }
#endif
  for (; j < n; ++j) {
    if (!valid_code(m[j])) return j;
    out[j] = static_cast<std::uint8_t>(m[j] - '0');
  }
  return -1;
}

double allele_freq(std::uint64_t n1, std::uint64_t n2, std::uint64_t present) {
  if (present == 0) return 0.0;
  return static_cast<double>(n1 + 2 * n2) / (2.0 * static_cast<double>(present));
}

double minor_allele_freq(std::uint64_t n1, std::uint64_t n2, std::uint64_t present) {
  if (present == 0) return 0.0;
  const std::uint64_t counted = n1 + 2 * n2, other = 2 * present - counted;
  return static_cast<double>(std::min(counted, other)) / (2.0 * static_cast<double>(present));
}

// ---------------------------------------------------------------- kept markers

KeptMarkers::KeptMarkers(const std::vector<char>& kept) : nsnp_(static_cast<i64>(kept.size())) {
  for (i64 j = 0; j < nsnp_; ++j) {
    if (!kept[static_cast<std::size_t>(j)]) continue;
    ++count_;
    if (!runs_.empty() && runs_.back().first + runs_.back().second == j)
      ++runs_.back().second;
    else
      runs_.emplace_back(j, 1);
  }
}

char* KeptMarkers::copy(char* out, const char* m) const {
  // A short run goes as one 16-byte block whose surplus the next run (or
  // whatever the caller puts after the codes) overwrites, as long as the
  // block stays within the marker field.
  for (const auto& [first, len] : runs_) {
    if (len <= slack && first + slack <= nsnp_)
      std::memcpy(out, m + first, static_cast<std::size_t>(slack));
    else
      std::memcpy(out, m + first, static_cast<std::size_t>(len));
    out += len;
  }
  return out;
}

}  // namespace genotypes
