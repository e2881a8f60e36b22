// Record tables: cursor, numbering, sorting and printing of rows.
#include <algorithm>
#include <bit>
#include <charconv>

#include "records/hash_db.h"
#include "records/hash_db_msg.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"
#include "records/searchsubs.h"

namespace hash_db {

using detail::msg;

namespace {

// A row is filled when a word of its key is not 0.
bool filled(const db_hash& t, i64 r, int k) {
  // The caller passes the key's word count, so that a scan over many rows works it out once.
  const std::int32_t* w = t.row(r);
  for (int j = 0; j < k; ++j)
    if (w[j] != 0) return true;
  return false;
}

}  // namespace

// Walks the rows in storage order and skips empty ones. With 7 rows of which 2 and 5 are filled,
// "f" gives 2, "n" gives 5, and a further "n" returns false with row 5 still current.
bool move_rec(db_hash& t, std::string_view direction) {
  if (t.status != st_entries && t.status != st_sorted)
    runtime::stop_text(msg("incorrect state for move_rec") + "\n" + msg("current state ", t.status));
  const char d = direction.empty() ? ' ' : direction.front();
  const int k = t.key_words();
  bool forward;
  switch (d) {
    case 'f':
      t.current = 0;
      forward = true;
      break;
    case 'l':
      // One past the end, so that the backward scan begins at the last row itself.
      t.current = t.size + 1;
      forward = false;
      break;
    case 'n':
      forward = true;
      break;
    case 'p':
      forward = false;
      break;
    default:
      runtime::out_line(msg("move_rec: unknown direction:", direction));
      return false;
  }
  if (forward) {
    for (i64 r = static_cast<i64>(t.current) + 1; r <= t.size; ++r)
      if (filled(t, r, k)) {
        t.current = static_cast<std::int32_t>(r);
        return true;
      }
  } else {
    for (i64 r = static_cast<i64>(t.current) - 1; r >= 1; --r)
      if (filled(t, r, k)) {
        t.current = static_cast<std::int32_t>(r);
        return true;
      }
  }
  // A failed "f" or "l" means that no row is filled, so the out-of-range start value must not
  // remain as the current row. A failed "n" or "p" leaves the cursor where it was.
  if (d == 'f' || d == 'l') t.current = 0;
  return false;
}

void add_count(db_hash& t, std::string_view name, std::string_view option) {
  // Numbers follow storage order, which is hash order unless the rows are sorted first. Sorting
  // here leaves the table at status 3, where keys cannot be searched until a rebuild.
  if (option.substr(0, 2) == "so") {
    sort_db(t);
    runtime::out_line(msg("table with ", t.count, " elements sorted"));
  }
  std::int32_t k = 0;
  if (!move_rec(t, "f")) return;
  do {
    // Stores into the row that move_rec has just made current. The name should be that of a field
    // other than the index, because on the index field this call finds or inserts a row instead.
    insert_el_int(t, name, ++k);
  } while (move_rec(t, "n"));
}

void sort_db(db_hash& t, std::string_view field_list, std::string_view order) {
  if (t.status != st_entries && t.status != st_sorted)
    runtime::stop_text(msg("sort_db: database not set yet"));
  std::vector<std::string> names;
  int n = 0;
  searchsubs::tokenize(field_list, names, n);
  // The default needs an index field to be set, since its number selects the name.
  if (n == 0) names.push_back(t.names[static_cast<std::size_t>(t.index - 1)]);
  // Every named field adds its words; a list of any length is taken.
  std::vector<std::int32_t> columns;
  std::string types;
  for (const std::string& name : names) {
    int f = find_field(t, name);
    if (f == 0) runtime::stop_text(msg("sort_db: field ", name, " not found"));
    const field_desc& d = t.fields[static_cast<std::size_t>(f - 1)];
    const char letter = d.type == type_char ? 'a' : (d.type == type_int ? 'i' : 'r');
    // A field of several words adds one column per word, the first deciding before the next. A
    // character field in words 2 to 3 adds columns 2 and 3 with types "aa".
    for (std::int32_t w = d.first; w <= d.last; ++w) {
      columns.push_back(w);
      types.push_back(letter);
    }
  }
  // All allocated rows take part, empty ones included: with ascending integer keys they end up
  // between negative and positive keys. The current row keeps its number while the contents move,
  // so set the cursor again afterwards.
  searchsubs::sortmat(t.table, t.width, columns, t.size, order, types);
  t.status = st_sorted;
}

// Moves the table's own cursor, which is left on the last filled row, so a caller's position is
// lost.
void print_table(db_hash& t, std::string_view format, units::Unit* out, bool heading) {
  units::Unit& u = out ? *out : units::unit(units::unit_stdout);
  if (heading) {
    std::string line;
    for (int k = 0; k < t.nfields; ++k) {
      line += textutil::rtrim(t.names[static_cast<std::size_t>(k)]);
      line += ' ';
    }
    u.write_line(line);
  }
  if (!move_rec(t, "f")) return;
  do {
    print_entry(t, format, out);
  } while (move_rec(t, "n"));
}

void print_entry(const db_hash& t, std::string_view format, units::Unit* out) {
  units::Unit& u = out ? *out : units::unit(units::unit_stdout);
  if (t.status != st_entries && t.status != st_sorted) {
    runtime::out_line(msg("print_entry: empty table"));
    return;
  }
  // Without a current row there is nothing to print (and no row to read).
  if (t.current < 1 || t.current > t.size) {
    runtime::out_line(msg("print_entry: no current row"));
    return;
  }
  const std::int32_t* w = t.row(t.current);
  if (!format.empty()) {
    std::vector<layout::Item> items;
    items.reserve(static_cast<std::size_t>(t.width));
    // With a format, every word is passed as an integer whatever its field type, in storage order.
    // That puts the index field's words first, even if it was declared later.
    for (int k = 0; k < t.width; ++k) items.emplace_back(static_cast<int>(w[k]));
    u.write(layout::Layout(format).format(items));
    return;
  }
  std::string line;
  for (int k = 0; k < t.nfields; ++k) {
    const field_desc& f = t.fields[static_cast<std::size_t>(k)];
    const std::int32_t* fw = w + (f.first - 1);
    switch (f.type) {
      case type_char: {
        std::string s = words_text(fw, f.last - f.first + 1);
        // Words hold 4 characters each, so a field of length 10 kept in 3 words yields 12
        // characters and is cut back to 10.
        s.resize(static_cast<std::size_t>(f.length));
        line += textutil::rtrim(s);
        break;
      }
      case type_int:
        layout::put_i(line, *fw, 0);
        break;
      default: {
        // General form with four significant digits, blanks removed.
        std::string g;
        // The word holds the bits of a float, so it is reinterpreted and not converted; as an
        // integer, 1.0 would show as 1065353216.
        layout::put_g(g, static_cast<double>(std::bit_cast<float>(*fw)), 12, 4);
        std::string_view v = textutil::rtrim(g);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        line += v;
        break;
      }
    }
    line += ' ';
  }
  u.write_line(line);
}

}  // namespace hash_db
