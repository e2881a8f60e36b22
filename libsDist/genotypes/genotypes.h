// Genotype files as text: a fast line reader, the layout of the markers
// found in the first record, the messages that refuse a record, the
// kernels that check the codes of a record, and the one counter of the
// codes of many records.
//
// A genotype file holds one record per animal: an identifier field, blanks,
// then one digit per marker in fixed columns: 0, 1 or 2 copies of the counted
// allele, 5 for a missing genotype. Such a file can hold a million lines of
// several hundred thousand characters, so lines are taken straight out of
// large read() buffers and never copied (output goes through
// outfile::OutFile, which assembles lines in a large buffer). Every read
// failure stops the run with the file name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace genotypes {

using i64 = std::int64_t;

// What a line cut to the reader's capacity holds past the cut, as
// LineReader::rest() finds it. Blanks are ' ' only; a '\r' that ends the
// line (a line end written as CR LF) is no text.
struct LineRest {
  i64 text_from = -1;  // position (0-based) in the line of the first byte of text; -1: none
  i64 text_end = 0;    // one past the last byte of text (0 without text)
  std::string text;    // the line's bytes from text_from, at most 20
};

// Sequential reader of the lines of a text file.
class LineReader {
 public:
  // Longest line that comes back whole unless the caller asks for another.
  static constexpr i64 default_capacity = i64{1} << 20;

  // Opens the file; stops the run when it cannot be opened. Lines of up to
  // capacity bytes come back whole (capacity at least 1).
  explicit LineReader(const std::string& name, i64 capacity = default_capacity);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its '\n' (a last line without '\n' counts).
  // A line longer than the capacity comes back cut to the capacity; the
  // rest of it is skipped, or read by rest(). The view lives until the
  // next call. Returns false at the end of the file.
  bool next(std::string_view& line);
  // Number of the line last returned (1 for the first line of the file).
  i64 line_number() const { return line_no_; }
  // True when the line last returned was cut to the capacity (and its
  // rest not yet read by rest()).
  bool cut() const { return skip_rest_; }
  // Reads the rest of the line last returned, when it was cut, up to its
  // '\n' and tells what stands there (nothing for a line that was not cut).
  // The view of that line is no longer valid afterwards.
  LineRest rest();
  // Starts again at the first line.
  void rewind();
  const std::string& name() const { return name_; }
  // Longest line that comes back whole.
  i64 capacity() const { return capacity_; }

 private:
  bool fill();  // reads more bytes after end_; false at the end of the file

  std::string name_;
  i64 capacity_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;  // 2 x capacity bytes, left uninitialised
  i64 beg_ = 0, end_ = 0;  // unread bytes are buf_[beg_, end_)
  bool eof_ = false;
  bool skip_rest_ = false;  // the last line was cut: skip up to its '\n'
  i64 line_no_ = 0;
};

// The one test of a blank line, or of the blank rest of a record, in the
// readers of genotype files and of their cross-reference files: true when
// text holds nothing but the characters of blanks. Lines are blank with
// blanks and tabs, once without_line_end has taken off the '\r' of a CR LF
// line end; fixed-column records pad with ' ' alone; free-format records,
// whose items a '\r' separates as well, pass " \t\r".
bool is_blank(std::string_view text, std::string_view blanks = " \t");

// The record of a line that LineReader::next returned: the line without the
// '\r' of a CR LF line end (or the '\r' that ends the last line of the
// file): the one rule of the readers of genotype records for a '\r'. Any
// other '\r' is text, which no genotype record may hold. A cut line keeps
// its bytes: its end is not in it.
std::string_view without_line_end(std::string_view line, bool cut);

// ---------------------------------------------------------------- records and blank lines

// The one rule of the readers of genotype files (the genomic reader, in
// both its forms, and the MAF filter) for blank lines: a line that holds
// nothing but blanks and tabs once without_line_end has taken off its line
// end, LF or CR LF, is no record, wherever it stands: before the first
// record, among the records or after the last. So a line of a '\r' alone
// before its '\n' is a blank line with a CR LF line end, as an empty line
// is one with an LF line end. A line cut at the reader's capacity is a
// record (the reader's length rule then refuses it).

// The blank lines a reader has passed over.
struct BlankLines {
  i64 count = 0;       // blank lines passed over
  i64 first_line = 0;  // line number of the first of them (0: none)
  bool first_empty = true;  // the first holds nothing before its line end
  bool first_cr = false;    // the first ends in CR LF (or in the '\r' that ends the file)
  // The first in words: "line 4, empty", "line 4, blanks only", each
  // followed by ", with a CR LF line end" where it has one.
  std::string first_shown() const;
  // "; its blank line (line 4, empty) is no record" or "; its 3 blank lines
  // (the first line 4, empty) are no records", which a message that counts
  // records adds; empty when there is none.
  std::string note() const;
};

// The next record of the genotype file: the next line that is not blank,
// without its line end. blanks, when given, gathers the blank lines passed
// over. False at the end of the file.
bool next_record(LineReader& rd, std::string_view& record, BlankLines* blanks = nullptr);

// Why a record (without_line_end's) is refused for a byte that no genotype
// record may hold: a '\r' (in the words of stray_cr) or a tab, which has no
// fixed width: the identifier field, the blank before the markers and the
// markers stand in fixed columns, so a tab in the identifier field is
// refused as one among the markers is. The first of them is named with its
// column. Empty when the record holds neither.
std::string stray_byte(std::string_view record);

// ---------------------------------------------------------------- faulty records

// How a program's messages name a genotype file and the place of a fault
// in it.
struct RecordWording {
  // Words before the file name, which then stands in double quotes
  // (genotype file "g.txt"); empty: the name alone (g.txt).
  std::string_view file_kind = {};
  // What the number of the place counts: "record" or "line".
  std::string_view place = "line";
};

// A byte of a record in words: "a blank", "a tab", "a carriage return",
// "the byte <n>" for any other byte that is not printable ASCII, else the
// character in double quotes.
std::string show_char(char c);

// What stands at the start of text, a byte that is not a blank: the word
// there in double quotes (its printable bytes, at most 20), or the byte in
// the words of show_char when it is not printable.
std::string show_text(std::string_view text);

// Why a record (without_line_end's) is refused when it holds a '\r': the
// column of the first one, and that a '\r' may stand only at the end of a
// line (the CR of a CR LF line end). Empty when the record holds none.
std::string stray_cr(std::string_view record);

// Stops the run with the line " <file>, <place> <n>: <why>", the file named
// as the wording has it.
[[noreturn]] void bad_record(const RecordWording& wording, const std::string& file, i64 n, const std::string& why);
// The same for record n on line `line` of the file, which the message adds
// when blank lines before the record make the two numbers differ:
// " <file>, record <n> (line <line>): <why>".
[[noreturn]] void bad_record(const RecordWording& wording, const std::string& file, i64 n, i64 line,
                             const std::string& why);

// ---------------------------------------------------------------- layout

// The identifier field ends, and the markers begin, within this many
// characters of the first record.
constexpr i64 id_columns = 50;

// Column (1-based) of the first marker as the first record shows it: one
// after the last blank among the first id_columns characters of text; 1 when
// there is none. Only the characters of text count: a caller that takes a
// short record as padded with blanks, or that disregards trailing blanks,
// passes the text so.
i64 first_marker_column(std::string_view text);

// Number of markers of a record whose first marker is in column first: the
// characters from that column up to the first blank at or after it, looked
// for among the first limit characters of the record. A record shorter than
// limit ends its markers at its end (0 when it ends before column first); a
// record of limit characters or more without such a blank gives -1: its
// markers do not fit.
i64 marker_count(std::string_view record, i64 first, i64 limit);

// A program's rules for the first record of a genotype file, whose layout
// every record follows.
struct FirstRecordRules {
  // Characters of the record that are looked at: the markers must end
  // within them (nsnp -1 otherwise, which the caller reports in its words).
  i64 limit = 0;
  // A '.' among them makes the record one of real values, each in a field
  // of fixed width with two decimals; otherwise a '.' is a code like any
  // other (and a bad one).
  bool real_values = false;
  // The markers must follow an identifier and a blank: a record whose
  // markers begin in column 1 or 2 is refused.
  bool identifier_required = false;
  // How the messages that refuse the record name it.
  RecordWording wording;
};

// Layout of the records of a genotype file as its first record shows it.
struct RecordLayout {
  bool real = false;  // real values in fields of width w
  i64 p = 0;          // column (1-based) of the first marker
  i64 nsnp = 0;       // markers per record; -1 when they do not end within the limit
  i64 w = 0;          // width of the field of one value (real values only)
  i64 dot = 0;        // column of the first '.' (real values only)
};

// The layout of the first record, on line `line` of file, under the
// rules. The record is passed as the program takes it: a program that
// reads a '\r' before the line end as none passes the record without it.
// Codes: the first marker is in first_marker_column of the record's text
// within the limit, trailing blanks not counted (a short record would
// otherwise show its trailing blanks as the one before the markers), and
// the markers are marker_count's. Real values: the width of a field is the
// distance between the first two points, the point is the third-last
// character of its field, and the first field is the one of the first
// point within the first id_columns columns; the values are counted up to
// the last point within the limit, and the text of the record must end
// before the limit's last column (nsnp -1 otherwise). Stops through
// bad_record, in the wording of the rules and naming record 1 and its
// line, when the record breaks a rule:
// real values whose layout cannot be decided (a single '.', points fewer
// than 4 columns apart, no '.' within the first id_columns columns, a first
// field that would begin before column 1), or a missing identifier where
// one is required. A record without markers gives nsnp 0, which the caller
// reports in its words.
RecordLayout first_record_layout(std::string_view record, const FirstRecordRules& rules, const std::string& file,
                                 i64 line);

// ---------------------------------------------------------------- codes

// Position of the first of the n codes at m that is not '0', '1', '2' or
// '5', or -1.
i64 find_bad_code(const char* m, i64 n);

// Converts the n codes at m to the values 0, 1, 2 and 5 at out, checking
// them sixty-four, then sixteen at a time. Returns the 0-based position of
// the first code that is not '0', '1', '2' or '5', or -1; out then holds
// the values of the codes before it, and the bytes from it on are left as
// they were.
i64 decode_codes(const char* m, i64 n, std::uint8_t* out);

// 64-bit totals of the codes 1, 2 and 5 (missing) of consecutive markers:
// the caller's arrays, which a CodeCounter adds to.
struct CodeTotals {
  std::int64_t* ones = nullptr;
  std::int64_t* twos = nullptr;
  std::int64_t* missing = nullptr;
};

// The one counter of the codes of a genotype matrix: adds the codes 1, 2
// and 5 of each of nsnp markers over any number of genotypes to the totals
// it was given. The codes go into byte counters, which go into the totals
// before they can wrap, up to group genotypes at once, so that each counter
// is loaded and stored once for all of them, and 16 markers per
// instruction, or 64 where the processor has the wide vectors
// (machine::wide_vectors()).
//
// The codes come as columns of byte values 0, 1, 2 and 5 (a code matrix,
// one column per genotype), or as records of text codes '0', '1', '2' and
// '5', which are checked and held, converted, until group of them are
// counted together. The totals are complete after finish().
class CodeCounter {
 public:
  // Genotypes counted together at the most.
  static constexpr int group = 8;

  // Adds to totals, arrays of nsnp each.
  CodeCounter(i64 nsnp, CodeTotals totals);

  // Counts the codes [off, off + nsnp) of the m columns cols (m from 1 to
  // group), each a byte value 0, 1, 2 or 5 (any other value counts as a 0).
  void add_columns(const std::uint8_t* const* cols, int m, i64 off = 0);
  // Checks the nsnp text codes at m and counts them. Returns the 0-based
  // position of the first code that is not '0', '1', '2' or '5', or -1; a
  // record with such a code is not counted.
  i64 add(const char* m);
  // Adds what the counter holds to the totals, which are then those of all
  // genotypes added so far.
  void finish();

 private:
  void count_held();
  void flush();

  i64 nsnp_;
  CodeTotals totals_;
  std::vector<std::uint8_t> b1_, b2_, b5_;  // byte counters
  int in_block_ = 0;                        // genotypes in the byte counters
  std::vector<std::uint8_t> held_;          // records of add() converted, group by nsnp
  int nheld_ = 0;                           // records held
};

// Frequency of the counted allele: half the mean of the present codes, from
// the numbers of codes 1 and 2 among them; 0 without any present code.
double allele_freq(std::uint64_t n1, std::uint64_t n2, std::uint64_t present);

// Frequency of the rarer allele.
inline double minor_allele_freq(double freq) { return std::min(freq, 1.0 - freq); }

// The same from the counts: the rarer allele's count over the alleles
// present, one division, so that a marker and its mirror (the other allele
// counted) have one MAF. From the frequency, 1 - 0.95 is
// 0.050000000000000044 where 0.05 is 0.05: at a threshold of 0.05 a marker
// was dropped or kept by which allele its codes count. 0 without any
// present code.
double minor_allele_freq(std::uint64_t n1, std::uint64_t n2, std::uint64_t present);

// The kept markers of a record, copied as runs of consecutive markers.
class KeptMarkers {
 public:
  // Bytes that copy() may write past the end of the kept codes.
  static constexpr i64 slack = 16;

  // kept[j] is non-zero for each kept marker j (0-based).
  explicit KeptMarkers(const std::vector<char>& kept);
  // Number of kept markers.
  i64 count() const { return count_; }
  // Copies the kept codes of the markers at m to out, in marker order, and
  // returns the end of them. Up to slack bytes past the end may be
  // overwritten: out needs count() + slack bytes.
  char* copy(char* out, const char* m) const;

 private:
  std::vector<std::pair<i64, i64>> runs_;  // first marker (0-based), length
  i64 nsnp_ = 0, count_ = 0;
};

}  // namespace genotypes
