// Buffered binary unit files: long vectors of 4-byte words written to a
// file in fixed-size chunks and read back in portions of any length.
//
// A caller names a file by its unit number (1 to 89999), opens it, writes
// vectors of any length, rewinds, reads vectors of any length, and closes or
// deletes it. The module keeps one buffer per open unit, so the file is a few
// large framed records however small the caller's vectors are.
//
// Words. A word is 4 bytes: a float or a 4-byte integer is one word, a
// double is two words holding its 8 bytes in memory order. Conversion copies
// bytes and never converts numbers.
//
// File. A file of framed records (framed::Writer / framed::Reader): each
// time a buffer is emptied, a count record (one 4-byte integer k) and a data
// record (k words) are written. k is the buffer size for a full buffer and 1
// to bufsize-1 for the part-filled buffer that a rewind empties. The pair
// boundaries mean nothing to the caller: words come back in the order they
// were written, across calls and pairs.
//
// Operations of iobuf_core (op):
//   1 iob_open    closes the unit first when it is open (see below), opens the
//                 file under `filename` or "fort.<unit>", allocates a buffer
//                 of `bufsize` words (1024 when absent). A missing file is
//                 created empty; an existing file keeps its contents until it
//                 is written over.
//   2 iob_write   appends the words of `data` to the buffer; each time the
//                 buffer fills it goes to the file as one pair at once.
//   3 iob_read    fills `data` from the buffer, reading the next pair
//                 whenever the buffer is exhausted (also for a read of 0
//                 words). status 0 when every word was delivered.
//   4 iob_rewind  writes the part-filled buffer as one short pair, then goes
//                 back to the start of the file. A write after a rewind
//                 replaces the file from its start: the file then ends after
//                 the last pair written.
//   5 iob_close   closes the file (kept) and frees the buffer.
//   6 iob_delete  closes the file, removes it and frees the buffer.
// Calling order per unit: open; writes; rewind; reads (rewind to read
// again); close or delete.
//
// WORDS WAITING IN THE BUFFER ARE LOST unless a rewind writes them out:
// iob_close (and iob_open on a unit already open) after writes without a
// rewind writes only the full pairs; the words written since the last full
// buffer are silently dropped. So are the waiting words of units still open
// when the program ends. Callers that mean to keep what they wrote rewind
// before closing.
//
// Writing and the file under its name. Pairs are written through
// framed::Writer, which writes under a temporary name and puts the file
// under its name when it is closed. The unit's writer is started at the
// first pair after an open or rewind and completed by the next rewind,
// close or open of the unit (delete throws it away): the file under its name
// always holds whole pairs, and a reader never sees a file still being
// written. Until then the earlier contents stay under the name; a write of
// fewer words than the buffer holds followed by a close leaves the file as
// it was.
//
// Settled here:
// - A unit number outside 1 to 89999 prints "iobuf: un= " ... and returns
//   with status_bad_unit; nothing is touched.
// - read, rewind, close or delete on a unit not open prints "iobuf: unit N
//   not opened" and returns with status_not_opened. A write on a unit not
//   open prints that line and "iobuf: unit not opened: N" and stops.
// - write or read without `data` prints "iobuff: data variable missing" and
//   returns with status_no_data.
// - An operation code outside 1 to 6 prints its two lines and stops, also
//   when one of the checks above printed first.
// - iob_open on a unit already open closes it first as iob_close does (its
//   full pairs kept, its waiting words dropped) and frees the old buffer.
// - iob_open with a buffer size below 1 or above max_bufsize (the data
//   record of a full buffer must fit a record's 4-byte length word) prints a
//   message and returns with status_bad_bufsize; the unit stays as it was.
// - A read that needs a pair meets the end of the file (status_end, negative)
//   only at a pair boundary. A damaged file gives a positive status and no
//   overrun: status_damaged for a frame cut short or whose length words
//   differ, and for a count record without its data record;
//   status_bad_pair for a count record that is not one word or holds a
//   negative count, or a data record that is not `count` words;
//   status_count_too_large for a count above the buffer size (a file written
//   with a larger buffer than it is read with). After a positive status
//   every read returns it again, touching nothing, until a rewind or open.
//   `data` holds the words delivered before the failure.
// - A read after writes without a rewind is at the end of the file: it
//   returns status_end and leaves the waiting words for the next rewind.
// - A write after reads without a rewind continues the file after the last
//   pair read (the undelivered rest of that pair is dropped), as a
//   sequential file would.
// - A read that cannot open the file (removed or made unreadable meanwhile)
//   stops with " cannot open file NAME: reason", as other failures of the
//   file itself (creating, writing, renaming) do.
// - A file name the system refuses (too long, a missing folder) stops at
//   iob_open with " cannot create file NAME: reason".
// - At the normal end of a run (program::run) the writers of units
//   left open are completed with every other output file: their full pairs
//   are kept, their waiting words lost. After a stop they are thrown away and
//   the files keep what they held before.
// - iob_open also closes a text unit of the run-time frame open under the
//   same number (units::unit), completing its file: one number names one
//   file.
//
// The front ends iobuf_int and iobuf_real8 carry only op 2 and 3; any other
// op prints their one line and does nothing, leaving status unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/framed.h"

namespace iobuf {

// Operation codes.
inline constexpr int iob_open = 1;
inline constexpr int iob_write = 2;
inline constexpr int iob_read = 3;
inline constexpr int iob_rewind = 4;
inline constexpr int iob_close = 5;
inline constexpr int iob_delete = 6;

inline constexpr int min_unit = 1;
inline constexpr int max_unit = 89999;
inline constexpr int default_bufsize = 1024;
// Largest buffer whose full data record a length word can tell.
inline constexpr int max_bufsize = 0x3fffffff;

// Status values beside 0 (done).
inline constexpr int status_end = -1;               // end of the file at a pair boundary
inline constexpr int status_damaged = 1;            // a frame cut short or with differing length words
inline constexpr int status_bad_pair = 2;           // a count or data record of the wrong length, a negative count
inline constexpr int status_count_too_large = 3;    // a pair larger than the buffer
inline constexpr int status_bad_unit = 11;          // unit number outside 1 to 89999
inline constexpr int status_not_opened = 12;        // the unit is not open
inline constexpr int status_no_data = 13;           // write or read without a data vector
inline constexpr int status_bad_bufsize = 14;       // buffer size refused at open

// The state of one open unit. A unit without an entry is closed, with every
// count 0.
struct iobuf_unit {
  std::int32_t opened = 0;   // 1 while open
  std::int32_t bufsize = 0;  // capacity of the buffer in words
  std::int32_t nfill = 0;    // words written into the buffer, not yet in the file
  std::int32_t nread = 0;    // words the last data record read into the buffer
  std::int32_t npos = 0;     // of those, words given to the caller
  std::vector<float> buffer; // bufsize words; only moved by byte copies

  std::string name;                        // the file's name
  std::unique_ptr<framed::Writer> writer;  // pairs written since the last positioning
  std::unique_ptr<framed::Reader> reader;  // open while reading
  std::int64_t pairs_read = 0;             // whole pairs read since the last positioning
  std::int64_t pairs_kept = 0;             // pairs read that a new writer copies first
  int failed = 0;                          // positive status of a failed read, until rewind
};

struct State {
  // Open units by number (held sparsely: an entry and its buffer exist only
  // while the unit is open).
  std::map<int, iobuf_unit> units;
  // The entry of an open unit, or null.
  const iobuf_unit* find(int unit) const;
  // Drops every unit: writers not completed are thrown away (their files keep
  // what they held before), buffers freed.
  void reset();
};
State& state();

// The default file name of a unit: "fort." and the number.
std::string default_name(int unit);

// The one operation on 4-byte words. data, status, bufsize and filename may
// be absent; data is required by write and read, its length the number of
// words; status gets 0 or a status value above.
void iobuf_core(int op, int unit, std::optional<std::span<float>> data = std::nullopt,
                std::int32_t* status = nullptr, std::optional<std::int32_t> bufsize = std::nullopt,
                const std::optional<std::string>& filename = std::nullopt);

// Front ends for write (2) and read (3) only: each integer is one word, each
// double two words.
void iobuf_int(int op, int unit, std::span<std::int32_t> ivec, std::int32_t* status = nullptr);
void iobuf_real8(int op, int unit, std::span<double> dvec, std::int32_t* status = nullptr);

}  // namespace iobuf
