// Pedigree input: identifiers, the free-format and user-layout record
// readers, the load into the pedigree table with the identity checks and the
// estimated years of birth of parents, and the sire and dam lists.
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calistrom.h"
#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/textutil.h"

namespace Calistrom {

std::string unknown_id() { return std::string(idlen, ' '); }

std::string fit_id(std::string_view s) {
  std::string r(s.substr(0, idlen));
  r.resize(idlen, ' ');
  return r;
}

bool is_unknown_id(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '0') return false;
  return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// field: where on the line, after the line's number (", field 4"), or empty.
[[noreturn]] void bad_record(const std::string& file, long lineno, const std::string& why,
                             const std::string& field = "") {
  runtime::stop_text(" Error in pedigree file \"" + file + "\", line " + std::to_string(lineno) + field + ": " +
                     why);
}

// A UTF-8 byte-order mark that an editor put at the start of a file is not
// part of the first record.
void skip_byte_order_mark(std::string& line) {
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
}

const char* const id_role[3] = {"animal", "sire", "dam"};

// An identifier keeps 20 characters: a longer one would be cut, and two
// animals whose identifiers differ only after the cut would become one.
void check_id_length(std::string_view value, const char* role, const std::string& file, long lineno,
                     const char* where = "pedigree file") {
  const std::string_view v = textutil::rtrim(value);
  // Blanks and zeros in any number stand for an unknown parent.
  if (v.size() <= static_cast<std::size_t>(idlen) || is_unknown_id(v)) return;
  runtime::stop_text(" Error in " + std::string(where) + " \"" + file + "\", line " + std::to_string(lineno) +
                     ": " + role + " identifier \"" + std::string(v) + "\" has " + std::to_string(v.size()) +
                     " characters, more than " + std::to_string(idlen));
}

}  // namespace

// List-directed values: separated by blanks, tabs or a comma (with blanks
// around it); a comma right after a comma gives an empty value; texts may
// be enclosed in apostrophes or double quotes (a doubled quote inside stands
// for one); a slash at the start of a value ends the values of the line,
// inside a word it is an ordinary character.
bool split_free(std::string_view line, std::vector<std::string>& values) {
  values.clear();
  std::size_t p = 0, n = line.size();
  bool any = false;
  bool after_value = false;  // a value was read and its separator not yet seen
  while (p < n) {
    while (p < n && is_blank(line[p])) ++p;
    if (p >= n) break;
    char c = line[p];
    if (c == ',') {
      if (!after_value) values.emplace_back();  // empty value
      after_value = false;
      any = true;
      ++p;
      continue;
    }
    if (c == '/') break;
    if (after_value) after_value = false;  // blanks separated two values
    std::string v;
    if (c == '\'' || c == '"') {
      char q = c;
      ++p;
      while (p < n) {
        if (line[p] == q) {
          if (p + 1 < n && line[p + 1] == q) {
            v.push_back(q);
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        v.push_back(line[p++]);
      }
    } else {
      while (p < n && !is_blank(line[p]) && line[p] != ',') v.push_back(line[p++]);
    }
    values.push_back(std::move(v));
    any = true;
    after_value = true;
  }
  return any;
}

bool parse_record(const State& st, const RecordFormat& fmt, std::string_view line,
                  const std::string& file, long lineno, PedRecord& rec) {
  const bool lyob = st.set.lyob;
  std::size_t need = lyob ? 4 : 3;
  rec.yob = 0;
  if (st.set.xff == 1) {
    static thread_local std::vector<std::string> v;
    if (!split_free(line, v)) return false;
    if (v.size() < need)
      bad_record(file, lineno,
                 std::to_string(v.size()) + " field(s) found, " + std::to_string(need) +
                     (lyob ? " needed (animal, sire, dam, year of birth)" : " needed (animal, sire, dam)"));
    for (int k = 0; k < 3; ++k) check_id_length(v[static_cast<std::size_t>(k)], id_role[k], file, lineno);
    rec.anim = fit_id(v[0]);
    rec.sire = fit_id(v[1]);
    rec.dam = fit_id(v[2]);
    if (lyob) {
      std::string y(textutil::trim(v[3], " \t\r\n"));
      if (y.empty()) {
        rec.yob = 0;
      } else if (!numtext::read_int_as(y, rec.yob)) {
        bad_record(file, lineno, "year of birth \"" + y + "\" is not an integer", ", field 4");
      }
    }
    return true;
  }
  // The user's layout: columns beyond the end of the line read as blanks.
  std::size_t pos = 0;
  int ndata = 0;
  std::string* ids[3] = {&rec.anim, &rec.sire, &rec.dam};
  for (const FmtItem& it : fmt.items) {
    if (ndata == static_cast<int>(need)) break;
    if (it.kind == 'X') {
      pos += static_cast<std::size_t>(it.w);
    } else if (it.kind == 'T') {
      pos = static_cast<std::size_t>(it.w - 1);
    } else {
      std::size_t w = static_cast<std::size_t>(it.kind == 'A' && it.w == 0 ? idlen : it.w);
      std::string field = pos < line.size() ? std::string(line.substr(pos, w)) : std::string();
      field.resize(w, ' ');
      for (char& c : field)
        if (c == '\r' || c == '\n') c = ' ';
      pos += w;
      if (it.kind == 'A') {
        // A field wider than the identifier keeps its rightmost characters;
        // one that holds more than those is refused rather than cut.
        if (w > static_cast<std::size_t>(idlen)) {
          if (field.find_first_not_of(' ') < w - idlen && !is_unknown_id(field))
            bad_record(file, lineno,
                       std::string(id_role[ndata]) + " identifier \"" + std::string(textutil::trim(field)) +
                           "\" in a field of " + std::to_string(w) + " characters holds more than the last " +
                           std::to_string(idlen) + ", which an identifier keeps");
          field = field.substr(w - idlen);
        }
        *ids[ndata] = fit_id(field);
      } else {
        std::string y(textutil::trim(field, " \t\r\n"));
        if (y.empty()) {
          rec.yob = 0;
        } else {
          std::string compact;
          for (char c : y)
            if (c != ' ') compact.push_back(c);
          if (!numtext::read_int_as(compact, rec.yob))
            bad_record(file, lineno, "year of birth \"" + y + "\" is not an integer",
                       ", columns " + std::to_string(pos - w + 1) + " to " + std::to_string(pos));
        }
      }
      ++ndata;
    }
  }
  return true;
}

void readlineped_announce(const State& st) {
  runtime::out_line("");
  runtime::out_line(st.set.lyob ? " Fields to read:  animal, sire, dam ,yob" : " Fields to read:  animal, sire, dam");
}

namespace {

// Identity checks of one record.
void chkid(PedRecord& r) {
  const std::string unk = unknown_id();
  auto report = [&](const char* what) {
    runtime::out_line(std::string(what) + " " + r.anim + " " + r.sire + " " + r.dam);
    r.sire = unk;
    r.dam = unk;
  };
  if (r.anim == unk) return;  // a record without an animal is handled by the loader
  if (r.anim == r.sire) {
    report("ID_equal_sireID");
    return;
  }
  if (r.anim == r.dam) {
    report("ID_equal_damID");
    return;
  }
  if (r.sire == r.dam && r.sire != unk) report("sireID_equal_damID");
}

}  // namespace

void load_pedigree(State& st) {
  const Settings& s = st.set;
  hash_db::db_hash& db = st.db;
  const std::string unk = unknown_id();
  // The file is read twice, to count its lines and to load them: a pipe
  // or a device would give nothing the second time.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(s.arch, ec))
    runtime::stop_text(" Error in pedigree file \"" + s.arch +
                       "\": not a regular file; it is read twice, so a pipe or a device cannot be used");
  std::ifstream in(s.arch, std::ios::binary);
  if (!in) runtime::stop_text("Error in open \"" + s.arch + "\" file not exist");

  // Counting pass: every line counts as one record.
  long nlines = 0;
  std::string line;
  while (std::getline(in, line)) ++nlines;
  float rows = static_cast<float>(nlines) * 1.7f;
  i64 nrows = static_cast<i64>(rows);
  if (nrows < 1) nrows = 1;
  hash_db::zero(db, nrows);
  in.clear();
  in.seekg(0);
  float t0 = machine::second();

  RecordFormat fmt;
  if (s.xff == 0) {
    bool ok = false;
    fmt = parse_record_format(s.xfmt, s.lyob, ok);
  }
  PedRecord r;
  long lineno = 0;
  std::int32_t v = 0;
  // Set once a year of birth (or a parent's estimate) has been met: from
  // then on minyob and maxyob bound the years met.
  bool any_year = false;
  while (std::getline(in, line)) {
    ++lineno;
    if (lineno == 1) skip_byte_order_mark(line);
    if (!parse_record(st, fmt, line, s.arch, lineno, r)) continue;
    if (s.lyob && r.yob < 0) bad_record(s.arch, lineno, "year of birth " + std::to_string(r.yob) + " is negative");
    ++st.nrec;
    if (is_unknown_id(r.anim)) r.anim = unk;
    if (is_unknown_id(r.sire)) r.sire = unk;
    if (is_unknown_id(r.dam)) r.dam = unk;
    chkid(r);
    const bool has_animal = r.anim != unk;
    if (!has_animal && (r.sire != unk || r.dam != unk))
      runtime::say("Warning: record without animal at line", lineno, "of", s.arch,
                   "- its parents are entered without offspring");
    const std::string* ids[3] = {&r.anim, &r.sire, &r.dam};
    for (int k = 0; k < 3; ++k) {
      const std::string& id = *ids[k];
      if (id == unk) continue;
      hash_db::insert_el_char(db, "animID", id);
      hash_db::get_el_int(db, "ren", v);
      if (v == 0) {
        ++st.nanim;
        hash_db::insert_el_int(db, "ren", st.nanim);
      }
      if (k == 0) {
        hash_db::get_el_int(db, "stat", v);
        if (v != 0) runtime::say("duplicated animal", id);
        hash_db::insert_el_int(db, "stat", 1);
        if (r.yob != 0) hash_db::insert_el_int(db, "yob", r.yob);
        hash_db::insert_el_char(db, "sireID", unk);
        hash_db::insert_el_char(db, "damID", unk);
      }
      if (s.lyob && r.yob != 0) {
        hash_db::get_el_int(db, "yob", v);
        const long long est_wide = static_cast<long long>(r.yob) - s.ngen;
        if (k > 0 && (est_wide < 0 || est_wide > INT_MAX))
          bad_record(s.arch, lineno,
                     "year of birth " + std::to_string(r.yob) + " less " + std::to_string(s.ngen) +
                         " (--ngen) gives the estimated year " + std::to_string(est_wide) +
                         " of a parent, outside 0 to " + std::to_string(INT_MAX));
        const int est = static_cast<int>(est_wide);
        if (v == 0) {
          v = -est;
          hash_db::insert_el_int(db, "yob", v);
        } else if (v < 0) {
          v = -std::min(-v, est);
          hash_db::insert_el_int(db, "yob", v);
        }
        int a = v < 0 ? -v : v;
        st.minyob = any_year ? std::min(st.minyob, a) : a;
        st.maxyob = std::max(st.maxyob, a);
        any_year = true;
        // One group per year from the smallest to the largest: a range of
        // more than max_year_span years is a faulty year, not a pedigree.
        if (static_cast<long long>(st.maxyob) - st.minyob >= max_year_span)
          bad_record(s.arch, lineno,
                     "years of birth (with the estimated years of parents) would run from " +
                         std::to_string(st.minyob) + " to " + std::to_string(st.maxyob) + ", more than " +
                         std::to_string(max_year_span) + " years");
      }
      hash_db::get_el_int(db, "stat", v);
      if (v == 0) {
        hash_db::insert_el_char(db, "sireID", unk);
        hash_db::insert_el_char(db, "damID", unk);
      }
      if (k > 0 && has_animal) {
        hash_db::insert_el_char(db, "animID", r.anim);
        hash_db::insert_el_char(db, k == 1 ? "sireID" : "damID", id);
      }
    }
  }
  if (st.nanim != db.count) runtime::stop_text("Error in Hashing");
  if (st.nanim == 0)
    runtime::stop_text(" Error in pedigree file \"" + s.arch + "\": no animal read (" + std::to_string(lineno) +
                       " lines, " + std::to_string(st.nrec) + " records)");

  float t1 = machine::second();
  std::string secs;
  layout::put_f(secs, static_cast<double>(t1 - t0), 0, 3);
  runtime::out_line("");
  runtime::out_line(" Elapsed time for reading and hash: " + secs);
  runtime::out_line("");
  runtime::out_line(" Pedigree file \"" + s.arch + "\": " + std::to_string(st.nrec) + " records");
  runtime::out_line("");
  runtime::out_line(" Total number of animals in pedigre: " + std::to_string(st.nanim));
}

namespace {

// Marks the animals of one list file; returns the number of lines read.
// A list without an animal stops the run.
int read_list(State& st, const std::string& file, int mark, const char* notfound) {
  const char* what = mark == 1 ? "sire file" : "dam file";
  std::ifstream in(file, std::ios::binary);
  if (!in) runtime::stop_text("Error in open \"" + file + "\" file not exist");
  std::string line;
  std::vector<std::string> v;
  int count = 0;
  long lineno = 0;
  while (std::getline(in, line)) {
    if (++lineno == 1) skip_byte_order_mark(line);
    if (!split_free(line, v)) continue;
    ++count;
    check_id_length(v[0], mark == 1 ? "sire" : "dam", file, lineno, what);
    std::string id = fit_id(v[0]);
    if (!hash_db::find_index_char(st.db, id)) runtime::stop(notfound, id);
    hash_db::insert_el_int(st.db, "mate", mark);
  }
  if (count == 0) runtime::stop_text(" Error in " + std::string(what) + " \"" + file + "\": no animal in it");
  return count;
}

}  // namespace

void read_mating_lists(State& st) {
  runtime::out_line("");
  runtime::out_line(" Sire and Dam information for matings");
  runtime::out_line("");
  exfile(st.set.sirefile);
  exfile(st.set.damfile);
  int ns = read_list(st, st.set.sirefile, 1, "Error Sire not found in pedigree!!!");
  runtime::out_line(" Number of Sires: " + std::to_string(ns));
  int nd = read_list(st, st.set.damfile, 2, "Error Dam not found in pedigree!!!");
  runtime::out_line(" Number of Dams:  " + std::to_string(nd));
  // An animal of both lists is a dam: when that leaves no sire, there is
  // no mating to list.
  std::int32_t mate = 0;
  bool any_sire = false;
  for (bool ok = hash_db::move_rec(st.db, "first"); ok && !any_sire; ok = hash_db::move_rec(st.db, "next")) {
    hash_db::get_el_int(st.db, "mate", mate);
    any_sire = mate == 1;
  }
  if (!any_sire)
    runtime::stop_text(" Error no sire left: every animal of sire file \"" + st.set.sirefile +
                       "\" is also in dam file \"" + st.set.damfile + "\"");
}

}  // namespace Calistrom
