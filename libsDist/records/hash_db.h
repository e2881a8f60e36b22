// Keyed tables of typed records whose fields are declared at run time.
//
// A table is one db_hash record owned by its caller. Each row is a run of
// `width` 4-byte words: the index field's words first, then the other fields
// in declaration order. A row is found by hashing its key words (hashv1) and
// probing every 17th row; a status guards every operation:
//   0 uninitialized, 1 accepting field definitions, 2 accepting entries,
//   3 sorted (rows reordered: keys cannot be searched until a rebuild).
// Calling order: init, add_field per field, set_index, zero(size); then
// insert_el_* on the index field (find or insert; the row becomes current)
// and on other fields (store into the current row), find_index_*, get_el_*,
// the cursor move_rec, add_count, sort_db, expand, print_table.
//
// The key is always the index field. Every table of the suite declares its
// index field first; a table that declares it later is served consistently
// by the index field's words (the first words of every row) in the search,
// the cursor, the default sort and the rebuild.
//
// Needs: runtime (stop), units, memory (the room of a table), layout
// (fixed-width numbers), matrix (i64).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/matrix.h"
#include "frame/units.h"

namespace runtime { class Unit; }

namespace hash_db {

inline constexpr int max_fields = 30;
inline constexpr int name_length = 8;

// Field types.
inline constexpr std::int32_t type_char = 1;
inline constexpr std::int32_t type_int = 2;
inline constexpr std::int32_t type_real = 3;

// Status values.
inline constexpr std::int32_t st_uninitialized = 0;
inline constexpr std::int32_t st_fields = 1;
inline constexpr std::int32_t st_entries = 2;
inline constexpr std::int32_t st_sorted = 3;

struct field_desc {
  std::int32_t type = 0;    // 1 character, 2 integer, 3 real
  std::int32_t length = 0;  // characters of a character field, else 1
  std::int32_t first = 0;   // first word of the field within a row (from 1)
  std::int32_t last = 0;    // last word of the field within a row
};

inline std::array<std::string, max_fields> blank_names() {
  std::array<std::string, max_fields> a;
  a.fill(std::string(name_length, ' '));
  return a;
}

struct db_hash {
  std::int32_t size = 0;     // rows allocated
  std::int32_t count = 0;    // filled rows
  std::int32_t width = 0;    // words per row
  std::int32_t status = 0;   // see above
  std::int32_t nfields = 0;  // declared fields, 0..30
  std::array<std::string, max_fields> names = blank_names();  // 8 characters, blank padded
  std::array<field_desc, max_fields> fields{};
  std::int32_t index = 0;    // number of the index field, 0 while none
  std::int32_t current = 0;  // current row, 0 when none
  std::vector<std::int32_t> table;  // size rows of width words; row r at (r-1)*width

  // Words of row r (from 1) and word k (from 1) of row r.
  std::int32_t* row(i64 r) { return table.data() + (r - 1) * width; }
  const std::int32_t* row(i64 r) const { return table.data() + (r - 1) * width; }
  std::int32_t& word(i64 r, int k) { return table[static_cast<std::size_t>((r - 1) * width + (k - 1))]; }
  std::int32_t word(i64 r, int k) const { return table[static_cast<std::size_t>((r - 1) * width + (k - 1))]; }
  // Number of key words (the index field's word count); 0 before the layout.
  int key_words() const { return index > 0 ? fields[index - 1].last - fields[index - 1].first + 1 : 0; }
};

// ---------------------------------------------------------------- declaration (status 0..1)

void init(db_hash& t);
void reset(db_hash& t);
// type: only its first three letters count: "cha", "int", "rea".
// length: required for a character field (pass -1 or leave out otherwise).
void add_field(db_hash& t, std::string_view name, std::string_view type, int length = -1);
void set_index(db_hash& t, std::string_view name);
int find_field(const db_hash& t, std::string_view name);
void zero(db_hash& t, i64 size);
void align_db(db_hash& t);
// The stop of assert_status, naming the routine and both statuses.
[[noreturn]] void status_stop(const db_hash& t, int required, std::string_view routine);
// required > 0: status must equal it; < 0: status must be >= |required|.
// Checked inline: every access to a field checks it.
inline void assert_status(const db_hash& t, int required, std::string_view routine) {
  if (required == 0 || (required > 0 ? t.status == required : t.status >= -required)) return;
  status_stop(t, required, routine);
}
void print_setup(const db_hash& t);

// ---------------------------------------------------------------- keys, insertion, lookup

inline constexpr int mode_search = 0;
inline constexpr int mode_insert = 1;

// Hash and probe. rows: `size` rows of `width` words. Returns the row that
// holds the key (0 when absent in search mode); in insert mode an absent key
// is written into the first empty row of its probe sequence and `filled`
// grows by one.
std::int32_t hashv1(std::span<const std::int32_t> key, std::int32_t* rows, std::int32_t width,
                    std::int32_t size, int mode, std::int32_t& filled);
// The first row of the probe sequence of a key (1..size).
std::int32_t first_row(std::span<const std::int32_t> key, std::int32_t size);

// Words of a character value in a field of nwords words: trailing blanks
// removed, then blank-padded or cut to 4 x nwords characters, four to a
// word, the first in the low byte.
std::vector<std::int32_t> char_words(std::string_view value, int nwords);
void pack_chars(std::string_view value, int nwords, std::int32_t* words);
// The characters held by words (4 per word, first in the low byte).
std::string words_text(const std::int32_t* w, int nwords);

void insert_index_int(db_hash& t, std::span<const std::int32_t> key);
void insert_el_char(db_hash& t, std::string_view name, std::string_view value);
void insert_el_int(db_hash& t, std::string_view name, std::int32_t value);
void insert_el_real(db_hash& t, std::string_view name, float value);

bool find_index_char(db_hash& t, std::string_view value);
bool find_index_int(db_hash& t, std::int32_t value);
bool find_index_real(db_hash& t, float value);
bool find_index_int_vec(db_hash& t, std::span<const std::int32_t> key);

// The field's `length` characters of the current row; with text_length >= 0
// cut or blank-padded to that length.
void get_el_char(const db_hash& t, std::string_view name, std::string& result, int text_length = -1);
void get_el_int(const db_hash& t, std::string_view name, std::int32_t& result);
void get_el_real(const db_hash& t, std::string_view name, float& result);

// ---------------------------------------------------------------- growth and rebuild

// Rebuilds the table at new_size rows (default 2 x size), re-inserting the
// filled rows in their row order; status 2 afterwards.
void expand(db_hash& t, i64 new_size = -1);
void write_setup(const db_hash& t, const std::string& file);
void write_data(const db_hash& t, const std::string& file, std::string_view form = "");
void read_setup(db_hash& t, const std::string& file);
void read_data(db_hash& t, const std::string& file, std::string_view form = "", i64 size = -1);

// ---------------------------------------------------------------- cursor, numbering, sorting, printing

// direction: first character "f", "l", "n" or "p".
bool move_rec(db_hash& t, std::string_view direction);
// option beginning "so": sort by the index field first.
void add_count(db_hash& t, std::string_view name, std::string_view option = "");
// fields: blank-separated names (default the index field); order "d" descending.
void sort_db(db_hash& t, std::string_view field_list = "", std::string_view order = "");
void print_table(db_hash& t, std::string_view format = "", units::Unit* out = nullptr,
                 bool heading = false);
void print_entry(const db_hash& t, std::string_view format = "", units::Unit* out = nullptr);

}  // namespace hash_db
