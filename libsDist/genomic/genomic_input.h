// Reading of the genomic input files: the free-format integers of the
// pedigree and cross-reference records, and the layout of the genotype file
// found in its first record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/matrix.h"
#include "genotypes/genotypes.h"

namespace genomic {

// ---------------------------------------------------------------- free-format integers

// Result of reading the leading integers of a record.
struct int_items {
  int n = 0;                 // integers read from the start of the record
  bool stopped_at = false;   // reading ended at an item that is not an integer
  std::string bad;           // that item
};

// Reads up to want integers (want at most 8) from the start of a record in
// free format: items are separated by blanks, tabs, commas or a carriage
// return; each is a whole number as numtext reads it (an optional sign and
// decimal digits) within the 4-byte range. Reading ends at the end of the
// record or at the first item that is not such an integer.
int_items leading_integers(std::string_view record, int want, std::int32_t* out);

// What separates the items of a free-format record besides a comma; a
// record of nothing else is blank (genotypes::is_blank).
inline constexpr std::string_view free_format_blanks = " \t\r";

// Stops with " <what> "<file>", line <line>: <why>".
[[noreturn]] void bad_input_line(std::string_view what, const std::string& file, std::int64_t line,
                                 const std::string& why);

// File name after its last '/', without trailing blanks.
std::string base_name(std::string_view file);

// ---------------------------------------------------------------- genotype layout

// Layout of the genotype file as its first record shows it (nsnp -1 when
// the markers do not end within maxsnp characters).
using snp_layout = genotypes::RecordLayout;

// Analyses the first record, on line `line` of file (as read, any length,
// without the '\r' of a CR LF line end, which is no marker) by the one
// analysis of a first record, under the limit maxsnp: the text of maxsnp
// characters holding no '.' gives the integer form, otherwise the real
// form. Prints the caution lines of the real form. Stops, naming record 1
// of file (and its line, where blank lines come before it), when the real
// form cannot be decided (a single '.', a value width below 4, no '.'
// within the first 50 columns, or a first field that would start before
// column 1). nsnp is -1 when the markers (or the real values) do not end
// within maxsnp characters; the caller reports it.
snp_layout analyse_first_record(std::string_view record, std::int64_t maxsnp, const std::string& file,
                                std::int64_t line = 1);

// Reading layout texts, each 50 characters, blank-padded: kind 'i' integer,
// 'r' real, 'I' identifier and integer, 'a' identifier, 'R' identifier and
// real.
std::string reading_layout(char kind, const snp_layout& lay, std::int64_t maxsnp);

// Reads one real value from a field of the real form: blanks around the
// number are ignored, a number without a decimal point takes its last two
// digits as decimals. False for an empty field or one that is not a number.
bool read_real_field(std::string_view field, double& value);

// ---------------------------------------------------------------- genotype codes

// Threads that read the codes of a genotype file of file_bytes bytes: one
// per core this process may use, each with a share of at least 8 MB.
int genotype_reading_threads(std::int64_t file_bytes);

// Reads the codes of a genotype file in the integer form whose records all
// have the length of the first, on up to threads threads, each taking a
// run of records: the nsnp codes from 0-based column first of record k go
// to column k of codes, which is nsnp by the number of records expected.
// Before the codes a record holds no '\r' or tab, after them it may hold
// blanks and, at its end, a '\r' (CR LF line ends); after the last record
// the file may hold blank lines (blank lines elsewhere are left to the
// reading record by record).
// Returns false, with columns partly written, when the file is not such a
// file of exactly that many records (a line of another length, another
// size, a longer tail of blank lines) or holds a code other than 0, 1, 2
// and 5 or anything else after the codes anywhere, or cannot be read; the
// caller then reads it record by record, which reports the first bad
// record.
bool read_fixed_codes(const std::string& file, std::int64_t first, std::int64_t nsnp, Mat<std::uint8_t>& codes,
                      int threads);

// The same for a genotype file in the real form, values in fields of w
// characters: the nsnp values of record k go to column k of m (nsnp by the
// number of records expected). Returns false, with columns partly written,
// when the file is not such a file of exactly that many records, or holds
// a field that is not a number or a value outside 0 to 2 that is not the
// missing code, or anything but blanks (and a last '\r') after the values
// anywhere, or cannot be read.
bool read_fixed_values(const std::string& file, std::int64_t first, std::int64_t nsnp, std::int64_t w,
                       double missing, Mat<double>& m, int threads);

}  // namespace genomic
