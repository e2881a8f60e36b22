// Record tables: the set-up file and the data file (text or framed binary)
// of a table, and the reload of a table from them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "records/hash_db.h"
#include "records/hash_db_msg.h"
#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/runtime.h"

namespace hash_db {

using detail::msg;

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_or_stop(const std::string& name, const char* mode, std::string_view routine) {
  File f(std::fopen(name.c_str(), mode));
  if (!f) runtime::stop_text(msg(routine, ": cannot open file ", name, ": ", std::strerror(errno)));
  return f;
}

// A new file that takes its name when complete; every write is checked.
void create_or_stop(outfile::OutFile& f, const std::string& name, std::string_view routine) {
  if (!f.open(name)) runtime::stop_text(msg(routine, ": cannot open file ", name, ": ", outfile::open_error(errno)));
}

// Only the key words are tested, and they lead the row. A row whose key is all zero is passed over
// even if its other fields hold data, while a blank character key counts as filled because blanks
// are not zero bytes.
bool row_filled(const db_hash& t, i64 r) {
  const std::int32_t* w = t.row(r);
  for (int j = 0, k = t.key_words(); j < k; ++j)
    if (w[j] != 0) return true;
  return false;
}

std::string read_all(std::FILE* f) {
  std::string s;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view s) {
  // The views point into the caller's text, which must outlive them. "a\nb\n" gives two lines,
  // since nothing is left after the last line end; an empty line in the middle is kept.
  std::vector<std::string_view> v;
  while (!s.empty()) {
    std::size_t e = s.find('\n');
    std::string_view l = s.substr(0, e);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    v.push_back(l);
    if (e == std::string_view::npos) break;
    s.remove_prefix(e + 1);
  }
  return v;
}

// Integer of a fixed 10-column field k (from 0) of a line.
bool field10(std::string_view line, std::size_t k, std::int32_t& v) {
  // A line may end inside its last field: with 25 characters, k = 2 reads the 5 that remain and k
  // = 3 fails. A blank field fails too and is not read as 0.
  if (line.size() <= 10 * k) return false;
  std::string_view s = line.substr(10 * k, 10);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return false;
  return numtext::read_int_as(s, v);
}

// Free-form integers of a text, one after another.
class IntReader {
 public:
  // Keeps a view, not a copy, so the text must stay alive and unchanged while the reader is in
  // use.
  explicit IntReader(std::string_view s) : s_(s) {}
  // Any run of blanks, tabs, commas and line ends is one separator, so "1,,2" yields 1 then 2. The
  // position moves past a token before it is converted, so a token that is no integer is consumed
  // as well.
  bool next(std::int32_t& v) {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t' || s_[p_] == ','))
      ++p_;
    if (p_ >= s_.size()) return false;
    std::size_t e = p_;
    while (e < s_.size() && s_[e] != ' ' && s_[e] != '\n' && s_[e] != '\r' && s_[e] != '\t' && s_[e] != ',') ++e;
    std::string_view tok = s_.substr(p_, e - p_);
    p_ = e;
    return numtext::read_int_as(tok, v);
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// Framed binary record: length, payload, length.
void put_record(outfile::OutFile& f, const void* data, std::int32_t bytes) {
  // The length goes out in the machine's own byte order, as do the words. A row of 3 words becomes
  // 4 + 12 + 4 = 20 bytes.
  f.write(std::string_view(reinterpret_cast<const char*>(&bytes), 4));
  f.write(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(bytes)));
  f.write(std::string_view(reinterpret_cast<const char*>(&bytes), 4));
}

bool get_record(std::FILE* f, void* data, std::int32_t bytes) {
  std::int32_t head = 0, tail = 0;
  // The stored length must equal the expected one before any payload is read, so a longer record
  // cannot run past the caller's buffer.
  if (std::fread(&head, 4, 1, f) != 1 || head != bytes) return false;
  // An empty payload skips the read, because fread returns 0 for items of size 0 and would look
  // like a failure.
  if (bytes > 0 && std::fread(data, static_cast<std::size_t>(bytes), 1, f) != 1) return false;
  return std::fread(&tail, 4, 1, f) == 1 && tail == bytes;
}

}  // namespace

void write_setup(const db_hash& t, const std::string& file) {
  if (t.status != st_entries && t.status != st_sorted)
    runtime::stop_text(msg("write_setup: status < 2"));
  std::string s;
  // Five 10-column numbers that read_setup picks up by position: field count, rows, words per row,
  // field count again, index field. Names and then descriptors follow, one per line, so 3 fields
  // make 1 + 2 x 3 = 7 lines.
  for (std::int32_t v : {t.nfields, t.size, t.width, t.nfields, t.index}) layout::put_i(s, v, 10);
  s += '\n';
  for (int k = 0; k < t.nfields; ++k) s += t.names[static_cast<std::size_t>(k)] + "\n";
  for (int k = 0; k < t.nfields; ++k) {
    const field_desc& f = t.fields[static_cast<std::size_t>(k)];
    for (std::int32_t v : {f.type, f.length, f.first, f.last}) layout::put_i(s, v, 10);
    s += '\n';
  }
  outfile::OutFile f;
  create_or_stop(f, file, "write_setup");
  f.write(s);
  f.close();
}

void write_data(const db_hash& t, const std::string& file, std::string_view form) {
  if (t.status != st_entries && t.status != st_sorted)
    runtime::stop_text(msg("write_setup: status < 2"));
  const bool binary = !form.empty() && form.front() == 'b';
  outfile::OutFile f;
  create_or_stop(f, file, "write_data");
  // Every filled row is written: a row counts as filled when any word of
  // its key is not 0, the same rule that counts it.
  if (binary) {
    // read_data takes exactly this many rows after the count, so t.count must agree with the
    // number of rows that pass row_filled.
    put_record(f, &t.count, 4);
    for (i64 r = 1; r <= t.size; ++r)
      if (row_filled(t, r)) put_record(f, t.row(r), t.width * 4);
  } else {
    std::string s;
    layout::put_i(s, t.count, 10);
    s += '\n';
    for (i64 r = 1; r <= t.size; ++r) {
      if (!row_filled(t, r)) continue;
      const std::int32_t* w = t.row(r);
      for (int k = 0; k < t.width; ++k) {
        layout::put_i(s, w[k], 12);
        // Six numbers to a line: a row of 8 words takes a line of 6 and a line of 2. The reader
        // treats line ends as plain separators, so this layout can change without affecting it.
        if (k % 6 == 5 || k == t.width - 1) s += '\n';
      }
      // Written out in pieces of about 1 MiB, so that a large table is not held a second time in
      // memory as text.
      if (s.size() > (1u << 20)) {
        f.write(s);
        s.clear();
      }
    }
    f.write(s);
  }
  f.close();
}

void read_setup(db_hash& t, const std::string& file) {
  init(t);
  // The table stays at status 1 with no rows loaded; read_data requires this status and does the
  // allocation.
  t.status = st_fields;
  File f = open_or_stop(file, "r", "read_setup");
  const std::string text = read_all(f.get());
  const std::vector<std::string_view> lines = lines_of(text);
  auto bad = [&](std::size_t line) {
    runtime::stop_text(msg("read_setup: error in file ", file, " line", static_cast<long>(line)));
  };
  if (lines.empty()) bad(1);
  std::int32_t v[5];
  for (std::size_t k = 0; k < 5; ++k)
    if (!field10(lines[0], k, v[k])) bad(1);
  // The field count is written twice; the second one is kept.
  t.size = v[1];
  t.width = v[2];
  t.nfields = v[3];
  t.index = v[4];
  // These limits come before the loops below, which use the field count to index the fixed arrays
  // of names and fields.
  if (t.nfields < 0 || t.nfields > max_fields || t.index < 0 || t.index > t.nfields || t.width < 0)
    bad(1);
  const std::size_t nf = static_cast<std::size_t>(t.nfields);
  if (lines.size() < 1 + 2 * nf) bad(lines.size() + 1);
  for (std::size_t k = 0; k < nf; ++k) {
    std::string n8(lines[1 + k].substr(0, name_length));
    // Pads names back to 8 characters, in case the file lost its trailing blanks.
    n8.resize(name_length, ' ');
    t.names[k] = n8;
  }
  for (std::size_t k = 0; k < nf; ++k) {
    field_desc& d = t.fields[k];
    std::string_view l = lines[1 + nf + k];
    if (!field10(l, 0, d.type) || !field10(l, 1, d.length) || !field10(l, 2, d.first) ||
        !field10(l, 3, d.last))
      bad(2 + nf + k);
    // Positions must lie within a row, so that no access leaves it.
    if (d.first < 1 || d.last < d.first || d.last > t.width) bad(2 + nf + k);
  }
  // The key is read from word 1 of a row onward, as in row_filled, so an index field placed
  // elsewhere would have the wrong words tested and hashed.
  if (t.index > 0 && t.fields[static_cast<std::size_t>(t.index - 1)].first != 1) bad(1);
}

// Rows are hashed in again one by one, so they need not return to the row numbers they had when
// written, and a sorted order is not kept.
void read_data(db_hash& t, const std::string& file, std::string_view form, i64 size) {
  if (t.status != st_fields) runtime::stop_text(msg("read_setup: setup not read"));
  if (t.index == 0) runtime::stop_text(msg("db_hash: index not defined"));
  t.status = st_entries;
  const bool binary = !form.empty() && form.front() == 'b';
  File f = open_or_stop(file, binary ? "rb" : "r", "read_data");
  std::string text;
  IntReader ints{std::string_view()};
  std::int32_t n = 0;
  bool ok;
  if (binary) {
    ok = get_record(f.get(), &n, 4);
  } else {
    text = read_all(f.get());
    ints = IntReader(text);
    ok = ints.next(n);
  }
  if (!ok || n < 0) runtime::stop_text(msg(" read_data unsuccessful") + "\n" + msg("read ", 0, " instead of ", n, " entries"));
  // Without a given size the table is made about 80 percent full, with 2 rows to spare: 100
  // entries give 100 / 0.8 + 2 = 127 rows, and 0 entries give 2. Either way the size from the
  // set-up file is replaced.
  const i64 rows = size > 0 ? size : static_cast<i64>(static_cast<float>(n) / 0.8f + 2.0f);
  t.table = {};
  t.count = 0;
  t.current = 0;
  // allocate through zero's rules: at least one row
  if (rows < 1) runtime::stop_text(msg("db_hash: a table needs at least one row; rows asked:", rows));
  t.size = static_cast<std::int32_t>(rows);
  // Zero words mark a row as empty, so the whole table must be cleared before the first insertion.
  t.table.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(t.width), 0);
  const int k = t.key_words();
  std::vector<std::int32_t> w(static_cast<std::size_t>(t.width));
  for (std::int32_t i = 0; i < n; ++i) {
    bool got = true;
    if (binary) {
      // The record length must match the width from the set-up, so a data file with rows of
      // another width stops at its first row.
      got = get_record(f.get(), w.data(), t.width * 4);
    } else {
      for (int j = 0; j < t.width && got; ++j) got = ints.next(w[static_cast<std::size_t>(j)]);
    }
    if (!got)
      runtime::stop_text(msg(" read_data unsuccessful") + "\n" + msg("read ", i, " instead of ", n, " entries"));
    // Finds or creates the row of this key and makes it current; the copy below relies on that. A
    // key that occurs twice in the file lands on the same row, and the later entry's other fields
    // replace the earlier ones.
    insert_index_int(t, std::span<const std::int32_t>(w.data(), static_cast<std::size_t>(k)));
    std::copy(w.begin() + k, w.end(), t.row(t.current) + k);
  }
}

}  // namespace hash_db
