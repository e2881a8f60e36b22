// Writers and readers of the genomic matrix files, and the saving and
// reading steps of the setup driver.
#include "genomic/genomic_matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "frame/framed.h"
#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_steps.h"

namespace genomic {

namespace {

using sparsem::densem;

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The original identifier of an animal in 25 characters (blank when the
// pedigree reader did not read identifiers).
std::string id25(int animal) {
  const State& s = state();
  std::string id = animal >= 1 && animal <= s.origid.size() ? s.origid(animal) : std::string();
  id.resize(25, ' ');
  return id;
}

int genid_of(i64 row) {
  const State& s = state();
  return row >= 1 && row <= s.genid.size() ? s.genid(row) : 0;
}

enum class Layout { new_triangle, old_full };

// The checks every writer makes before it opens its file.
std::string writer_name(const std::string& file_in, std::optional<std::string_view> mode, bool lbin) {
  const std::string file = trimmed(file_in);
  if (file.empty()) stop("error in printGmA22_densem");
  if (!mode && lbin) stop("wrong option lbin and matrix not allowed");
  return file;
}

// Text fields of the matrix files, checked: a value that does not fit its
// field (asterisks, or two fields run together) or is not a number stops
// the run naming the file and the element (layout::Fields, which says what
// the stop leaves of the file).
std::string element(i64 r, i64 c) { return "row " + std::to_string(r) + ", column " + std::to_string(c); }

void put_value(std::string& line, const layout::Fields& file, i64 r, i64 c, double v, int w, int d) {
  file.put_f(line, v, w, d, [&] { return element(r, c); });
}

// The four numbers before the value of an old-layout text record.
void put_numbers(std::string& line, const layout::Fields& file, i64 r, i64 c, i64 idr, i64 idc) {
  static const char* const what[4] = {"row number", "column number", "animal number of the row",
                                      "animal number of the column"};
  const i64 v[4] = {r, c, idr, idc};
  for (int k = 0; k < 4; ++k)
    file.put_i(line, v[k], 10, [&] { return std::string("the ") + what[k] + " of " + element(r, c); });
}

// Old-layout records (r, c, id of r, id of c, value), framed or as text
// lines of "(4i10,f20.12)".
class OldRecords {
 public:
  OldRecords(const std::string& file, bool lbin) : lbin_(lbin) {
    if (lbin) {
      bin_.create(file);
    } else {
      text_.create(file);
      fields_.emplace(text_);
    }
  }
  void put(i64 r, i64 c, i64 idr, i64 idc, double v) {
    rec_.clear();
    if (lbin_) {
      for (i64 k : {r, c, idr, idc}) framed::put_i4(rec_, static_cast<std::int32_t>(k));
      framed::put_f8(rec_, v);
      bin_.write(rec_);
    } else {
      put_numbers(rec_, *fields_, r, c, idr, idc);
      put_value(rec_, *fields_, r, c, v, 20, 12);
      rec_ += '\n';
      text_.write(rec_);
    }
  }
  void close() {
    if (lbin_)
      bin_.close();
    else
      text_.close();
  }

 private:
  bool lbin_;
  framed::Writer bin_;
  outfile::OutFile text_;
  std::optional<layout::Fields> fields_;  // of the text file
  std::string rec_;
};

// Plain rows of values in 12 columns with 4 decimals, each followed by a
// blank, 10000 values a line.
template <class Get>
void plain_rows(const std::string& file, i64 n, Get get) {
  outfile::OutFile out(file);
  const layout::Fields fields(out);
  std::string line;
  for (i64 i = 1; i <= n; ++i) {
    line.clear();
    for (i64 j = 1; j <= n; ++j) {
      put_value(line, fields, i, j, get(i, j), 12, 4);
      line += ' ';
      if (j % 10000 == 0 && j < n) line += '\n';
    }
    line += '\n';
    out.write(line);
  }
  out.close();
}

// The genotyped row of an animal of the pedigree (0 when not genotyped).
i64 genotyped_row(i64 animal) {
  const State& s = state();
  if (animal < 1 || animal > s.ped.rows())
    stop("Matrix element of animal", animal, "outside the pedigree of", s.ped.rows(), "animals");
  return s.ped(animal, 4);
}

// Text and binary writers of the two layouts and the two other text forms.
void write_matrix(const densem& x, const std::string& file_in, std::optional<std::string_view> mode, bool lbin,
                  bool origid, Layout lay, bool behind = false) {
  const std::string file = writer_name(file_in, mode, lbin);
  const bool internal = mode && mode->substr(0, 3) == "int";
  if (internal && lbin && origid) stop("wrong option lbin and OrigID not allowed");
  const i64 n = x.x.rows();
  if (internal && lbin) {
    // The records of one column go out together (tens of millions of
    // records: one write each would cost more than their bytes).
    // Opened here, on the caller's thread, in every case.
    auto w = std::make_shared<framed::Writer>(file);
    const std::size_t size = lay == Layout::old_full ? 24 : 16;
    auto records = [&x, n, lay, size, out = w.get()] {
      // A column's records at most, both buffers taken once at that size
      // (the triangle's columns grow one by one).
      std::string recs;
      recs.reserve(static_cast<std::size_t>(n) * size);
      out->reserve_records(static_cast<std::size_t>(n), size);
      for (i64 j = 1; j <= n; ++j) {
        const i64 rows = lay == Layout::new_triangle ? j : n;
        recs.resize(static_cast<std::size_t>(rows) * size);
        char* p = recs.data();
        for (i64 i = 1; i <= rows; ++i, p += size) {
          framed::set_i4(p, static_cast<std::int32_t>(i));
          framed::set_i4(p + 4, static_cast<std::int32_t>(j));
          if (lay == Layout::old_full) {
            framed::set_i4(p + 8, genid_of(i));
            framed::set_i4(p + 12, genid_of(j));
          }
          framed::set_f8(p + size - 8, x.x(i, j));
        }
        out->write_records(recs, size);
      }
    };
    if (behind) {
      w->write_behind(records);
      state().saves_behind.push_back(std::move(w));
      return;
    }
    records();
    w->close();
    return;
  }
  outfile::OutFile out(file);
  const layout::Fields fields(out);
  std::string line;
  if (!mode) {
    // Plain rows, 12 columns and 4 decimals a value, 10000 values a line.
    for (i64 i = 1; i <= n; ++i) {
      line.clear();
      for (i64 j = 1; j <= n; ++j) {
        put_value(line, fields, i, j, x.x(i, j), 12, 4);
        if (j % 10000 == 0 && j < n) line += '\n';
      }
      line += '\n';
      out.write(line);
    }
  } else if (!internal) {
    // Any other mode writes nothing: the file is left empty.
  } else if (origid) {
    for (i64 c = 1; c <= n; ++c)
      for (i64 r = 1; r <= n; ++r) {
        line = id25(genid_of(r)) + " " + id25(genid_of(c)) + " ";
        put_value(line, fields, r, c, x.x(r, c), 12, 4);
        line += '\n';
        out.write(line);
      }
  } else if (lay == Layout::new_triangle) {
    for (i64 j = 1; j <= n; ++j)
      for (i64 i = 1; i <= j; ++i) {
        line.clear();
        layout::put_i(line, i, 0);
        line += ' ';
        layout::put_i(line, j, 0);
        line += ' ';
        put_value(line, fields, i, j, x.x(i, j), 0, 12);
        line += '\n';
        out.write(line);
      }
  } else {
    for (i64 c = 1; c <= n; ++c)
      for (i64 r = 1; r <= n; ++r) {
        line.clear();
        put_numbers(line, fields, r, c, genid_of(r), genid_of(c));
        put_value(line, fields, r, c, x.x(r, c), 20, 12);
        line += '\n';
        out.write(line);
      }
  }
  out.close();
}

// ---------------------------------------------------------------- reading

// One record of a matrix file: the positions, the animal numbers (old
// layout) and the value.
struct Element {
  std::int64_t i = 0, j = 0, id_i = 0, id_j = 0;
  double value = 0;
};

[[noreturn]] void bad_record(const std::string& file, std::int64_t rec, const std::string& why) {
  runtime::stop_text(" Error reading matrix file \"" + file + "\", record " + std::to_string(rec) + ": " + why);
}
// The same for the first record, where the likeliest cause is a file of the
// other form (text read as binary or the reverse).
[[noreturn]] void bad_first_record(const std::string& file, std::int64_t rec, const std::string& why, bool lbin) {
  if (rec != 1) bad_record(file, rec, why);
  bad_record(file, rec,
             why + (lbin ? "; is it a text file? (binary files are read unless OPTION saveAscii is given)"
                         : "; is it a binary file? (text files are read with OPTION saveAscii)"));
}

// Reads every record of a matrix file, text or binary, with nint integers
// before the value, and hands each to take.
template <class Take>
std::int64_t read_records(const std::string& file, bool lbin, int nint, Take take) {
  std::int64_t count = 0;
  if (lbin) {
    framed::Reader rd;
    if (!rd.open(file)) runtime::stop_text(" cannot open file " + file + ": " + std::strerror(errno));
    const std::size_t want = 4u * static_cast<std::size_t>(nint) + 8u;
    std::string data;
    for (;;) {
      const framed::Status st = rd.read(data);
      if (st == framed::Status::end) break;
      if (st != framed::Status::record) bad_first_record(file, rd.record_number(), rd.describe(st), true);
      if (data.size() != want)
        bad_first_record(file, rd.record_number(),
                   "a record of " + std::to_string(data.size()) + " bytes where " + std::to_string(want) +
                       " were expected (another layout or not a matrix file)",
                   true);
      Element e;
      std::int64_t* ints[4] = {&e.i, &e.j, &e.id_i, &e.id_j};
      for (int k = 0; k < nint; ++k) *ints[k] = framed::get_i4(data.data() + 4 * k);
      e.value = framed::get_f8(data.data() + 4 * nint);
      take(e, rd.record_number());
      ++count;
    }
    return count;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) runtime::stop_text(" cannot open file " + file + ": " + std::strerror(errno));
  std::string line;
  std::int64_t lineno = 0;
  std::vector<std::string_view> words;
  while (std::getline(in, line)) {
    ++lineno;
    words.clear();
    std::size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == ',' || line[p] == '\r')) ++p;
      std::size_t q = p;
      while (q < line.size() && !(line[q] == ' ' || line[q] == '\t' || line[q] == ',' || line[q] == '\r')) ++q;
      if (q > p) words.emplace_back(line.data() + p, q - p);
      p = q;
    }
    if (words.empty()) continue;  // a blank line holds no record
    if (words.size() < static_cast<std::size_t>(nint) + 1)
      bad_record(file, lineno,
                 "fewer than " + std::to_string(nint + 1) + " numbers on the line (another layout?)");
    Element e;
    std::int64_t* ints[4] = {&e.i, &e.j, &e.id_i, &e.id_j};
    for (int k = 0; k < nint; ++k) {
      const std::string_view w = words[static_cast<std::size_t>(k)];
      long long v = 0;
      if (!numtext::read_int(w, v))
        bad_first_record(file, lineno, "\"" + std::string(w) + "\" is not a whole number", false);
      *ints[k] = v;
    }
    // A real as Fortran writes it: "1.5D+03" is a number; "0,05" is not
    // (a decimal comma, kept with its digits rather than read as 0).
    const std::string_view w = fmt::with_decimal_comma(line, words[static_cast<std::size_t>(nint)]);
    if (!numtext::read_real(w, e.value))
      bad_first_record(file, lineno, "\"" + std::string(w) + "\" is not a number", false);
    take(e, lineno);
    ++count;
  }
  if (in.bad()) runtime::stop_text(" error reading file " + file);
  return count;
}

void check_position(const std::string& file, std::int64_t rec, std::int64_t i, std::int64_t j, i64 n) {
  if (i < 1 || i > n || j < 1 || j > n)
    bad_record(file, rec,
               "position (" + std::to_string(i) + ", " + std::to_string(j) + ") outside 1 to " + std::to_string(n));
}

void no_elements(bool lbin, const char* binary_hint, const char* text_hint) {
  runtime::out_line(" No elements read from matrix !!!!");
  runtime::stop_text(lbin ? binary_hint : text_hint);
}

}  // namespace

void printgma22_densem_new(const densem& x, const std::string& file, std::optional<std::string_view> mode, bool lbin,
                           bool origid) {
  write_matrix(x, file, mode, lbin, origid, Layout::new_triangle);
}

void printgma22_densem(const densem& x, const std::string& file, std::optional<std::string_view> mode, bool lbin,
                       bool origid) {
  write_matrix(x, file, mode, lbin, origid, Layout::old_full);
}

void readgma22_densem_new(densem& x, const std::string& file_in, bool lbin) {
  const std::string file = trimmed(file_in);
  exfile(file);
  const i64 n = state().ngen;
  sparsem::zero_densem(x, n);
  int triangle = 0;  // 1 upper, -1 lower, fixed by the first element off the diagonal
  const std::int64_t count = read_records(file, lbin, 2, [&](const Element& e, std::int64_t rec) {
    check_position(file, rec, e.i, e.j, n);
    if (e.i != e.j) {
      const int t = e.i < e.j ? 1 : -1;
      if (triangle == 0) triangle = t;
      if (t != triangle) stop("Mixed upper and lower diagonals or full storage in old format");
    }
    x.x(e.i, e.j) += e.value;
  });
  // Every element off the diagonal was added to one triangle; the other
  // gets the same sums (copied in tiles, which stay in the cache, rather
  // than added element by element across the columns).
  if (triangle != 0) {
    constexpr i64 tile = 64;
    for (i64 j0 = 1; j0 <= n; j0 += tile)
      for (i64 i0 = j0; i0 <= n; i0 += tile) {
        const i64 j1 = std::min(n, j0 + tile - 1), i1 = std::min(n, i0 + tile - 1);
        for (i64 j = j0; j <= j1; ++j)
          for (i64 i = std::max(i0, j + 1); i <= i1; ++i) {
            if (triangle > 0)
              x.x(i, j) = x.x(j, i);  // upper read: (j, i) holds the sum
            else
              x.x(j, i) = x.x(i, j);
          }
      }
  }
  say(count, "elements read from: ", file);
  if (count == 0)
    no_elements(lbin, " Check file to be in BINARY format with columns: i j val",
                " Check file to be in ASCII format delimited with blank with columns: i j val");
}

void readgma22_densem(densem& x, const std::string& file_in, bool lbin) {
  const std::string file = trimmed(file_in);
  exfile(file);
  const State& s = state();
  const i64 n = s.ngen;
  sparsem::zero_densem(x, n);
  const std::int64_t count = read_records(file, lbin, 4, [&](const Element& e, std::int64_t rec) {
    check_position(file, rec, e.i, e.j, n);
    const int gi = genid_of(e.i), gj = genid_of(e.j);
    if (gi != e.id_i || gj != e.id_j) {
      runtime::out_line(" READGmA22_DENSEM: vector genId not match data file: " + file + " " + std::to_string(e.i) + " " +
                        std::to_string(gi) + " " + std::to_string(e.j) + " " + std::to_string(gj) + " ");
      runtime::stop_text("or other format");
    }
    x.x(e.i, e.j) += e.value;
  });
  say(count, "elements read from: ", file);
  if (count == 0)
    no_elements(lbin, " Check file to be in BINARY format with columns: i j li lj  val",
                " Check file to be in ASCII format delimited with blank with columns: i j li lj val");
}

void printgma22_dense_symm(const sparsem::dense_symm& x, const std::string& file_in,
                           std::optional<std::string_view> mode, bool lbin) {
  const std::string file = writer_name(file_in, mode, lbin);
  const i64 n = x.n;
  if (!mode) {
    plain_rows(file, n, [&](i64 i, i64 j) { return x.x(sparsem::pos_symm_sp(i, j, n)); });
    return;
  }
  if (mode->substr(0, 3) != "int") {
    outfile::OutFile(file).close();
    return;
  }
  OldRecords out(file, lbin);
  for (i64 r = 1; r <= n; ++r)
    for (i64 c = r; c <= n; ++c) out.put(r, c, genid_of(r), genid_of(c), sparsem::get_dense_symm(r, c, x));
  out.close();
}

void convertgma22hash_2_densem(const sparsem::sparse_hashm& h, densem& x) {
  sparsem::zero_densem(x, h.n);
  if (!h.has_table()) return;
  for (i64 k = 1; k <= h.nel(); ++k) {
    const hash::slot& e = h.slot(k);
    if (e.row == 0) continue;
    const i64 r = genotyped_row(e.row), c = genotyped_row(e.col);
    if (r < 1 || r > h.n || c < 1 || c > h.n)
      stop("Matrix element of animals", e.row, e.col, "not among the", h.n, "genotyped animals");
    x.x(r, c) += e.value;
    if (e.row != e.col && h.storage == 'u') x.x(c, r) += e.value;
  }
}

void printgma22_hashm(const sparsem::sparse_hashm& x, const std::string& file_in, std::optional<std::string_view> mode,
                      bool lbin) {
  const std::string file = writer_name(file_in, mode, lbin);
  if (!mode) {
    densem d;
    convertgma22hash_2_densem(x, d);
    plain_rows(file, d.n, [&](i64 i, i64 j) { return d.x(i, j); });
    return;
  }
  if (mode->substr(0, 3) != "int") {
    outfile::OutFile(file).close();
    return;
  }
  OldRecords out(file, lbin);
  if (x.has_table())
    for (i64 k = 1; k <= x.nel(); ++k) {
      const hash::slot& e = x.slot(k);
      if (e.row == 0) continue;
      out.put(genotyped_row(e.row), genotyped_row(e.col), e.row, e.col, e.value);
    }
  out.close();
}

namespace {

// The id check of the old-layout readers of packed and hash storage: one
// line, then the stop.
void check_ids(const std::string& file, const Element& e) {
  const int gi = genid_of(e.i), gj = genid_of(e.j);
  if (gi != e.id_i || gj != e.id_j)
    runtime::stop_text(" READGmA22_DENSEM: vector genId not match data file: " + file + " " + std::to_string(e.i) +
                       " " + std::to_string(gi) + " " + std::to_string(e.j) + " " + std::to_string(gj) + " ");
}

}  // namespace

void readgma22_dense_symm(sparsem::dense_symm& x, const std::string& file_in, bool lbin) {
  const std::string file = trimmed(file_in);
  exfile(file);
  const i64 n = state().ngen;
  sparsem::zero_dense_symm(x, n);
  const std::int64_t count = read_records(file, lbin, 4, [&](const Element& e, std::int64_t rec) {
    check_position(file, rec, e.i, e.j, n);
    check_ids(file, e);
    if (e.j >= e.i) sparsem::add_dense_symm(e.value, e.i, e.j, x);
  });
  say(count, "elements read from: ", file);
}

void readgma22_hashm(sparsem::sparse_hashm& x, const std::string& file_in, bool lbin) {
  const std::string file = trimmed(file_in);
  exfile(file);
  const i64 n = state().ngen;
  sparsem::zero_sparse_hashm(x, n, 0, "u");
  const std::int64_t count = read_records(file, lbin, 4, [&](const Element& e, std::int64_t rec) {
    check_position(file, rec, e.i, e.j, n);
    check_ids(file, e);
    sparsem::add_sparse_hashm(e.value, genid_of(e.i), genid_of(e.j), x);
  });
  say(count, "elements read from: ", file);
}

// ---------------------------------------------------------------- the setup's steps

void save_matrix(const densem& a, std::string_view text, const std::string& file, bool binary, bool origid,
                 bool behind) {
  const std::string name = trimmed(file);
  runtime::out_line(std::string(text) + "\"" + name + "\"");
  write_matrix(a, name, "internal", binary, origid, state().lnewfmt ? Layout::new_triangle : Layout::old_full,
               behind);
}

void finish_saves() {
  std::vector<std::shared_ptr<framed::Writer>>& v = state().saves_behind;
  while (!v.empty()) {
    const std::shared_ptr<framed::Writer> w = v.front();
    v.erase(v.begin());
    w->close();
  }
}

void load_matrix(densem& a, std::string_view text, const matrix_option& op) {
  const State& s = state();
  const std::string name = trimmed(op.file);
  runtime::out_line(std::string(text) + "\"" + name + "\"");
  if (s.lnewfmt)
    readgma22_densem_new(a, name, s.lbin);
  else
    readgma22_densem(a, name, s.lbin);
}

}  // namespace genomic
