// Record tables: declaration, layout, status, key hash, insertion, lookup,
// field access and rebuild at a new size.
#include "records/hash_db.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "records/hash_db_msg.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/memory.h"
#include "frame/textutil.h"

namespace hash_db {

using detail::msg;

namespace {

// Multipliers of the key hash, one per key word. A key of more than ten
// words (the renumbering program's levels reach 50 characters, 13 words)
// takes them again from the first: word 11 is weighted by 5813, word 12 by
// 1039, and so on, so every word enters the hash.
constexpr std::uint32_t multiplier[10] = {5813, 1039, 6679, 16603, 9803, 2063, 887, 389, 277, 97};

// A probe run longer than this stops the program.
constexpr int max_probes = 10000;

int words_of(const field_desc& f) { return f.type == type_char ? (f.length + 3) / 4 : 1; }

bool all_zero(const std::int32_t* w, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (w[k] != 0) return false;
  return true;
}

// Lays out the rows: index field first, the others in declaration order.
void lay_out(db_hash& t) {
  field_desc& ix = t.fields[static_cast<std::size_t>(t.index - 1)];
  int total = words_of(ix);
  ix.first = 1;
  ix.last = total;
  for (int k = 1; k <= t.nfields; ++k) {
    if (k == t.index) continue;
    field_desc& f = t.fields[static_cast<std::size_t>(k - 1)];
    f.first = total + 1;
    total += words_of(f);
    f.last = total;
  }
  t.width = total;
}

void allocate(db_hash& t, i64 size) {
  if (size < 1)
    runtime::stop_text(msg("db_hash: a table needs at least one row; rows asked:", size));
  if (size > std::numeric_limits<std::int32_t>::max())
    runtime::stop_text(msg("db_hash: too many rows asked:", size));
  t.size = static_cast<std::int32_t>(size);
  // Filled whole at once, while a table being expanded still holds the
  // old rows: checked whole against a control group's room first.
  const std::size_t bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(t.width) * sizeof(std::int32_t);
  if (bytes >= (std::size_t{1} << 20)) memory::need_room(bytes);
  t.table.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(t.width), 0);
}

[[noreturn]] void no_field(std::string_view name, std::string_view prefix) {
  runtime::stop_text(msg(prefix, name, " nonexistent"));
}

// The declared field of that name; stops, naming it after prefix, when
// there is none.
const field_desc& field_or_stop(const db_hash& t, std::string_view name, int& number,
                                std::string_view prefix) {
  number = find_field(t, name);
  if (number == 0) no_field(name, prefix);
  return t.fields[static_cast<std::size_t>(number - 1)];
}

void check_type(const field_desc& f, std::int32_t type, std::string_view prefix,
                std::string_view name) {
  if (f.type == type) return;
  const char* what = type == type_char ? " not alphanumeric" : (type == type_int ? " not integer" : " not real");
  runtime::stop_text(msg(prefix, name, what));
}

// Stores words into a non-key field of the current row, or inserts them as
// the key when the field is the index.
void store(db_hash& t, int number, const field_desc& f, std::span<const std::int32_t> w) {
  if (number == t.index) {
    insert_index_int(t, w);
    return;
  }
  if (t.current == 0)
    runtime::stop_text(msg("db_hash: insertion of non-index field before any index entry"));
  std::copy(w.begin(), w.end(), t.row(t.current) + (f.first - 1));
}

// Words of a character value, on the stack for fields of up to 64 words.
class CharWords {
 public:
  CharWords(std::string_view value, int nwords) : n_(static_cast<std::size_t>(nwords)) {
    if (n_ > small_.size()) big_.resize(n_);
    pack_chars(value, nwords, data());
  }
  std::int32_t* data() { return n_ > small_.size() ? big_.data() : small_.data(); }
  std::span<const std::int32_t> span() { return {data(), n_}; }

 private:
  std::size_t n_;
  std::array<std::int32_t, 64> small_;
  std::vector<std::int32_t> big_;
};

void check_key_length(const db_hash& t, std::size_t n, std::string_view routine) {
  if (n > static_cast<std::size_t>(t.width))
    runtime::stop_text(msg(routine, ": key of", static_cast<long>(n), "words is longer than a row of",
                           t.width, "words"));
}

}  // namespace

// ---------------------------------------------------------------- declaration

void init(db_hash& t) {
  t.size = t.count = t.width = t.status = t.nfields = 0;
  t.names = blank_names();
  t.fields = {};
  t.index = t.current = 0;
  t.table = {};
}

void reset(db_hash& t) {
  // Rows are held in status 2 and 3; init frees them in any case.
  init(t);
}

int find_field(const db_hash& t, std::string_view name) {
  // Every field's value is reached through its name, several times a
  // record: the name, without its trailing blanks, is padded once as the
  // stored names are, and a stored name of its full length is told by one
  // comparison of its characters.
  std::size_t n = name.size();
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n > static_cast<std::size_t>(name_length)) return 0;
  name = name.substr(0, n);
  char padded[name_length];
  std::memset(padded, ' ', sizeof padded);
  name.copy(padded, n);
  for (int k = 0; k < t.nfields; ++k) {
    const std::string& stored = t.names[static_cast<std::size_t>(k)];
    if (stored.size() == sizeof padded ? std::memcmp(stored.data(), padded, sizeof padded) == 0
                                       : stored.compare(0, n, name) == 0 &&
                                             stored.find_first_not_of(' ', n) == std::string::npos)
      return k + 1;
  }
  return 0;
}

void add_field(db_hash& t, std::string_view name, std::string_view type, int length) {
  if (t.status == st_uninitialized) t.status = st_fields;
  if (t.status == st_entries || t.status == st_sorted)
    runtime::stop_text(msg("add_fields: all fields already declared; name=", name));
  if (t.nfields >= max_fields)
    runtime::stop_text(msg("dbhash:maximum number of fields:", t.nfields, max_fields));
  std::size_t k = static_cast<std::size_t>(t.nfields++);
  std::string n8(name.substr(0, name_length));
  n8.resize(name_length, ' ');
  t.names[k] = n8;
  field_desc& f = t.fields[k];
  std::string_view head = type.substr(0, 3);
  if (head == "cha") {
    // A character field needs a length of at least one character; a table
    // keyed by a field of no words could not tell a key from an empty row.
    if (length < 1) runtime::stop_text(msg("db_hash: length of field missing for field ", name));
    f.type = type_char;
    f.length = length;
  } else if (head == "int") {
    f.type = type_int;
    f.length = 1;
  } else if (head == "rea") {
    f.type = type_real;
    f.length = 1;
  } else {
    runtime::stop_text(msg("db_hash: unknown field type: ", type));
  }
}

void set_index(db_hash& t, std::string_view name) {
  int k = find_field(t, name);
  if (k == 0) runtime::stop_text(msg("db_hash: field ", name, " does not exist"));
  if (t.status != st_uninitialized && t.status != st_fields)
    runtime::stop_text(msg("set_index: index already set"));
  if (t.index != 0)
    runtime::stop_text(msg("db_hash: index has already been set to: ",
                           t.names[static_cast<std::size_t>(t.index - 1)]));
  t.index = k;
}

void zero(db_hash& t, i64 size) {
  switch (t.status) {
    case st_uninitialized:
      runtime::stop_text(msg(" db_hash: fields not defined"));
    case st_fields:
      if (t.index == 0) runtime::stop_text(msg("db_hash: index not defined"));
      lay_out(t);
      allocate(t, size);
      t.status = st_entries;
      t.count = 0;
      t.current = 0;
      return;
    case st_entries:
    case st_sorted:
      t.count = 0;
      if (size != t.size) {
        allocate(t, size);
        // The current row stays, unless the table no longer has it.
        if (t.current > t.size) t.current = 0;
      } else {
        std::fill(t.table.begin(), t.table.end(), 0);
      }
      return;
    default:
      runtime::stop_text(msg("dbase: status>3 should not happen"));
  }
}

void align_db(db_hash& t) {
  assert_status(t, 1, "align_db");
  if (t.index == 0) runtime::stop_text(msg("db_hash: index not defined"));
  lay_out(t);
  t.status = st_entries;
}

void status_stop(const db_hash& t, int required, std::string_view routine) {
  std::string text = msg("incorrect state for subroutine/function ", routine);
  text += '\n';
  if (required > 0)
    text += msg("the status is ", t.status, " and should be ", required);
  else
    text += msg("the status is ", t.status, " and should be >", required);
  runtime::stop_text(text);
}

void print_setup(const db_hash& t) {
  using runtime::out_line;
  switch (t.status) {
    case st_uninitialized:
      out_line(msg("db_hash:  uninitialized"));
      return;
    case st_fields:
      out_line(msg("db_hash: status:accepting field definitions"));
      break;
    case st_entries:
      out_line(msg("db_hash: status:accepting entries"));
      break;
    case st_sorted:
      out_line(msg("db_hash: status:sorted"));
      break;
    default:
      break;
  }
  out_line(" field name  type   length   pos1  pos2");
  static const char* type_word[] = {"    ", "char", "int ", "real"};
  for (int k = 0; k < t.nfields; ++k) {
    const field_desc& f = t.fields[static_cast<std::size_t>(k)];
    std::string line = " " + t.names[static_cast<std::size_t>(k)] + " ";
    line += type_word[f.type >= 1 && f.type <= 3 ? f.type : 0];
    layout::put_i(line, f.length, 8);
    layout::put_i(line, f.first, 8);
    layout::put_i(line, f.last, 8);
    out_line(line);
  }
  if (t.index > 0)
    out_line(msg(" index variable: ", t.names[static_cast<std::size_t>(t.index - 1)]));
  else
    out_line(msg("index not set"));
  out_line(msg("number of entries:", t.size));
  out_line(msg("number of filled entries:", t.count));
}

// ---------------------------------------------------------------- keys

std::int32_t first_row(std::span<const std::int32_t> key, std::int32_t size) {
  // Sum of multiplier x word in 32-bit arithmetic that wraps around.
  std::uint32_t h = 0;
  for (std::size_t k = 0; k < key.size(); ++k)
    h += multiplier[k % 10] * static_cast<std::uint32_t>(key[k]);
  i64 r = static_cast<i64>(static_cast<std::int32_t>(h)) % size;  // sign of h
  return static_cast<std::int32_t>((r < 0 ? -r : r) + 1);
}

std::int32_t hashv1(std::span<const std::int32_t> key, std::int32_t* rows, std::int32_t width,
                    std::int32_t size, int mode, std::int32_t& filled) {
  if (size < 1) runtime::stop_text(msg("db_hash: the table has no rows"));
  const std::size_t n = key.size();
  // A key of zero words only cannot be told from an empty row.
  if (all_zero(key.data(), n)) {
    if (mode == mode_search) return 0;
    runtime::stop_text(msg("db_hash: a key whose words are all zero cannot be stored"));
  }
  const std::size_t bytes = n * sizeof(std::int32_t);
  i64 r = first_row(key, size);
  i64 start = r;
  for (int examined = 1;; ++examined) {
    std::int32_t* w = rows + (r - 1) * width;
    if (std::memcmp(w, key.data(), bytes) == 0) return static_cast<std::int32_t>(r);
    if (all_zero(w, n)) {
      if (mode == mode_search) return 0;
      std::memcpy(w, key.data(), bytes);
      ++filled;
      return static_cast<std::int32_t>(r);
    }
    if (examined >= max_probes) runtime::stop_text(msg("hash table search too slow"));
    r = (r + 16) % size + 1;
    // When the number of rows is a multiple of 17 the sequence comes back to
    // its start after size/17 rows; it then goes on from the next row, so
    // that every row can be reached. (Otherwise it comes back only after all
    // rows were examined.)
    if (r == start) {
      start = start % size + 1;
      r = start;
    }
  }
}

void pack_chars(std::string_view value, int nwords, std::int32_t* w) {
  value = textutil::rtrim(value);
  const std::size_t nchar = 4 * static_cast<std::size_t>(nwords);
  if (value.size() > nchar) value = value.substr(0, nchar);
  for (std::size_t k = 0; k < static_cast<std::size_t>(nwords); ++k) {
    std::uint32_t x = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      std::size_t c = 4 * k + b;
      unsigned char ch = c < value.size() ? static_cast<unsigned char>(value[c]) : ' ';
      x |= static_cast<std::uint32_t>(ch) << (8 * b);
    }
    w[k] = static_cast<std::int32_t>(x);
  }
}

std::vector<std::int32_t> char_words(std::string_view value, int nwords) {
  std::vector<std::int32_t> w(static_cast<std::size_t>(nwords));
  pack_chars(value, nwords, w.data());
  return w;
}

std::string words_text(const std::int32_t* w, int nwords) {
  std::string s(4 * static_cast<std::size_t>(nwords), ' ');
  for (std::size_t k = 0; k < static_cast<std::size_t>(nwords); ++k) {
    std::uint32_t x = static_cast<std::uint32_t>(w[k]);
    for (std::size_t b = 0; b < 4; ++b) s[4 * k + b] = static_cast<char>((x >> (8 * b)) & 0xFFu);
  }
  return s;
}

// ---------------------------------------------------------------- insertion and lookup

void insert_index_int(db_hash& t, std::span<const std::int32_t> key) {
  assert_status(t, 2, "insert_el");
  check_key_length(t, key.size(), "insert_index_int");
  t.current = hashv1(key, t.table.data(), t.width, t.size, mode_insert, t.count);
  // Growth check: more than 70 % filled, counted in single precision.
  if (static_cast<float>(t.count) > 0.7f * static_cast<float>(t.size)) {
    expand(t, 2 * static_cast<i64>(t.size));
    t.current = hashv1(key, t.table.data(), t.width, t.size, mode_insert, t.count);
  }
}

void insert_el_char(db_hash& t, std::string_view name, std::string_view value) {
  assert_status(t, -2, "insert_el");
  int number;
  const field_desc& f = field_or_stop(t, name, number, "db_hash: field ");
  check_type(f, type_char, "insert_el_char: field ", name);
  CharWords w(value, words_of(f));
  store(t, number, f, w.span());
}

void insert_el_int(db_hash& t, std::string_view name, std::int32_t value) {
  assert_status(t, -2, "insert_el");
  int number;
  const field_desc& f = field_or_stop(t, name, number, "db_hash: field ");
  check_type(f, type_int, "insert_el_char: field ", name);
  store(t, number, f, std::span<const std::int32_t>(&value, 1));
}

void insert_el_real(db_hash& t, std::string_view name, float value) {
  assert_status(t, -2, "insert_el");
  int number;
  const field_desc& f = field_or_stop(t, name, number, "db_hash: field ");
  check_type(f, type_real, "insert_el_char: field ", name);
  std::int32_t w = std::bit_cast<std::int32_t>(value);
  store(t, number, f, std::span<const std::int32_t>(&w, 1));
}

bool find_index_int_vec(db_hash& t, std::span<const std::int32_t> key) {
  assert_status(t, 2, "insert_el");
  check_key_length(t, key.size(), "find_index_int_vec");
  t.current = hashv1(key, t.table.data(), t.width, t.size, mode_search, t.count);
  return t.current != 0;
}

bool find_index_char(db_hash& t, std::string_view value) {
  assert_status(t, 2, "insert_el");
  CharWords w(value, t.key_words());
  return find_index_int_vec(t, w.span());
}

bool find_index_int(db_hash& t, std::int32_t value) {
  return find_index_int_vec(t, std::span<const std::int32_t>(&value, 1));
}

bool find_index_real(db_hash& t, float value) {
  std::int32_t w = std::bit_cast<std::int32_t>(value);
  return find_index_int_vec(t, std::span<const std::int32_t>(&w, 1));
}

void get_el_char(const db_hash& t, std::string_view name, std::string& result, int text_length) {
  assert_status(t, 2, "insert_el");
  int number;
  const field_desc& f = field_or_stop(t, name, number, "db_hash: field ");
  check_type(f, type_char, "insert_el_char: field ", name);
  if (t.current == 0) runtime::stop_text(msg("get_el_char: current = 0"));
  result = words_text(t.row(t.current) + (f.first - 1), words_of(f));
  result.resize(static_cast<std::size_t>(f.length));
  if (text_length >= 0) result.resize(static_cast<std::size_t>(text_length), ' ');
}

void get_el_int(const db_hash& t, std::string_view name, std::int32_t& result) {
  assert_status(t, 2, "insert_el");
  int number;
  const field_desc& f = field_or_stop(t, name, number, "get_el_int: field ");
  check_type(f, type_int, "get_el_char: field ", name);
  if (t.current == 0) runtime::stop_text(msg("get_el_integer: current = 0"));
  result = t.row(t.current)[f.first - 1];
}

void get_el_real(const db_hash& t, std::string_view name, float& result) {
  assert_status(t, 2, "insert_el");
  int number;
  const field_desc& f = field_or_stop(t, name, number, "db_hash: field ");
  check_type(f, type_real, "insert_el_char: field ", name);
  if (t.current == 0) runtime::stop_text(msg("get_el_real: current = 0"));
  result = std::bit_cast<float>(t.row(t.current)[f.first - 1]);
}

// ---------------------------------------------------------------- rebuild

void expand(db_hash& t, i64 new_size) {
  if (new_size < 0) new_size = 2 * static_cast<i64>(t.size);
  if (t.status != st_entries && t.status != st_sorted)
    runtime::stop_text(msg("write_setup: status < 2"));
  runtime::out_line(msg("table expanded from ", t.size, " to ", new_size, " records"));
  // The rebuild stays in memory: the filled rows are re-inserted by their
  // keys in their old row order, so where keys collide the first one takes
  // the first free row of the probe sequence, as a reload of the dumped
  // rows would place them.
  std::vector<std::int32_t> old = std::move(t.table);
  const i64 old_size = t.size;
  const int width = t.width;
  const int k = t.key_words();
  t.table = {};
  allocate(t, new_size);
  t.count = 0;
  t.current = 0;
  t.status = st_entries;
  for (i64 r = 1; r <= old_size; ++r) {
    const std::int32_t* w = old.data() + (r - 1) * width;
    if (all_zero(w, static_cast<std::size_t>(k))) continue;
    insert_index_int(t, std::span<const std::int32_t>(w, static_cast<std::size_t>(k)));
    std::copy(w + k, w + width, t.row(t.current) + k);
  }
}

}  // namespace hash_db
