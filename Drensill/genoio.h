// Buffered line input and file output of the MAF filter, and the kernels
// that check and count one genotype record.
//
// A genotype file can hold a million lines of several hundred thousand
// characters, so lines are taken straight out of large read() buffers and
// never copied; output lines are assembled in a large buffer that goes out in
// big write() calls. Every read or write failure stops the run with the file
// name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Drensill {

using i64 = std::int64_t;

// Sequential reader of the lines of a text file.
class LineReader {
 public:
  // Opens the file; stops the run when it cannot be opened.
  explicit LineReader(const std::string& name);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its '\n' (a last line without '\n' counts).
  // A line longer than the buffer comes back cut to the buffer's size; the
  // rest of it is skipped. The view lives until the next call. Returns
  // false at the end of the file.
  bool next(std::string_view& line);
  // Number of the line last returned (1 for the first line of the file).
  i64 line_number() const { return line_no_; }
  // Starts again at the first line.
  void rewind();
  const std::string& name() const { return name_; }
  // Longest line that comes back whole.
  static constexpr i64 capacity = i64{1} << 20;

 private:
  bool fill();  // reads more bytes after end_; false at the end of the file

  std::string name_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;  // 2 x capacity bytes, left uninitialised
  i64 beg_ = 0, end_ = 0;  // unread bytes are buf_[beg_, end_)
  bool eof_ = false;
  bool skip_rest_ = false;  // the last line was cut: skip up to its '\n'
  i64 line_no_ = 0;
};

// Sequential writer of a new file (replacing one of the same name).
class OutFile {
 public:
  // Creates the file; stops the run when it cannot be created.
  explicit OutFile(const std::string& name);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Room for n more bytes at the end of the buffer; the caller writes them
  // and then calls commit(n).
  char* reserve(i64 n);
  void commit(i64 n) { used_ += n; }
  void put(std::string_view text);
  void line(std::string_view text) {
    put(text);
    put("\n");
  }
  // Writes out what is buffered and closes; stops the run on failure.
  void close();

 private:
  void flush();

  std::string name_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  i64 size_ = 0, used_ = 0;
};

// True when the line holds only blanks and tabs (or nothing).
bool is_blank(std::string_view line);

// Checks the n marker codes at m (each '0', '1', '2' or '5') and adds one to
// the counters of the codes 1, 2 and 5 of every SNP. Returns the 0-based
// position of the first code that is not one of the four, or -1. Counters
// of a record with a bad code are left partly updated.
i64 count_codes(const char* m, i64 n, std::uint8_t* c1, std::uint8_t* c2, std::uint8_t* c5);

// Position of the first of the n codes at m that is not '0', '1', '2' or
// '5', or -1.
i64 find_bad_code(const char* m, i64 n);

}  // namespace Drensill
