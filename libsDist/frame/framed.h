// Files of framed binary records: each record is its data preceded and
// followed by its length in bytes as a 4-byte little-endian unsigned word.
// The one writer and reader of such files in the suite (matrix files of
// the genomic part, the samplers' binary files).
//
// Writing goes through outfile::OutFile: the file appears under its name
// only when closed after every byte went out, and every write is checked.
// Reading tells a clean end of file (at a record boundary) from a record
// that is cut short or whose length words are wrong, so that a damaged file
// is reported instead of being read as if it ended early.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "frame/outfile.h"

namespace framed {

// Little-endian fields of a record, whatever the byte order of the machine:
// appended to a record, or stored at p (4 and 8 bytes) where a run of
// records is made in place.
void put_i4(std::string& rec, std::int32_t v);
void put_f8(std::string& rec, double v);
std::int32_t get_i4(const char* p);
double get_f8(const char* p);

template <class U>
inline void set_le(char* p, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(U));
  } else {
    for (std::size_t k = 0; k < sizeof(U); ++k) p[k] = static_cast<char>((v >> (8 * k)) & 0xffu);
  }
}
inline void set_i4(char* p, std::int32_t v) { set_le(p, static_cast<std::uint32_t>(v)); }
inline void set_f8(char* p, double v) { set_le(p, std::bit_cast<std::uint64_t>(v)); }

class Writer {
 public:
  Writer() = default;
  // Creates the file or stops with the file's name and the reason.
  explicit Writer(const std::string& name) { create(name); }
  void create(const std::string& name);
  // Appends one record.
  void write(std::string_view data);
  // Appends the records of size bytes each that data holds one after the
  // other (its length a multiple of size), in one write: the same bytes as
  // one write() per record.
  void write_records(std::string_view data, std::size_t size);
  // Room for write_records of up to count records of size bytes a call,
  // taken now at once: a framing buffer grown call by call would be each of
  // its larger sizes in turn, fresh mappings with their pages faulted in
  // again, where the C library maps such blocks alone.
  void reserve_records(std::size_t count, std::size_t size) { frames_.reserve(count * (size + 8)); }
  // Runs work(), which writes the records, on a thread of its own (see
  // outfile::OutFile::write_behind); close waits for it.
  void write_behind(std::function<void()> work) { out_.write_behind(std::move(work)); }
  // Every byte written to the file from now on is also passed to seen, in
  // the file's order, length words included: for a digest of the file made
  // as it is written.
  void tap(std::function<void(std::string_view)> seen) { seen_ = std::move(seen); }
  // Completes the file (renamed to its name); a failure stops the run.
  // The framing buffer is given back.
  void close() {
    out_.close();
    std::string().swap(frames_);
  }
  const std::string& name() const { return out_.name(); }
  std::int64_t records() const { return records_; }

 private:
  // Writes bytes to the file and passes them to seen_.
  void put(std::string_view bytes);

  outfile::OutFile out_;
  std::int64_t records_ = 0;
  std::function<void(std::string_view)> seen_;
  // The framed bytes of write_records, kept for the next call: a writer
  // of a matrix frames one column a call, and a buffer made afresh for
  // each would be a new mapping of the system's, its pages faulted in
  // again, wherever the C library maps such blocks alone.
  std::string frames_;
};

enum class Status {
  record,     // a whole record was read
  end,        // the file ended where a record would start
  truncated,  // the file ends inside a record (a length word or the data)
  mismatch,   // the length words before and after the data differ
};

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the file for reading; false (errno telling why) when it cannot.
  bool open(const std::string& name);
  void close();
  // Reads the next record into data. A length word larger than what is
  // left of the file is reported as truncated, before anything is
  // allocated for it.
  Status read(std::string& data);
  // Number of the record last read or attempted (1 for the first).
  std::int64_t record_number() const { return number_; }
  // The two length words of the last record read or attempted.
  std::uint32_t leading() const { return leading_; }
  std::uint32_t trailing() const { return trailing_; }
  const std::string& name() const { return name_; }
  // A sentence telling what is wrong with the last record for a status
  // other than record and end.
  std::string describe(Status st) const;

 private:
  // Copies up to n bytes from the file to dst through the buffer; returns
  // the count copied (less at the end of the file).
  std::size_t take(char* dst, std::size_t n);

  std::FILE* f_ = nullptr;
  std::string name_;
  std::string buf_;              // bytes read ahead from the file
  std::size_t at_ = 0, end_ = 0;  // unread bytes are buf_[at_, end_)
  std::int64_t number_ = 0;
  std::int64_t size_ = 0, pos_ = 0;  // file size and bytes read
  std::uint32_t leading_ = 0, trailing_ = 0;
};

}  // namespace framed
