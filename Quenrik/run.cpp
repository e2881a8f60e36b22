// Quenrik: the run, the tables of levels, the first data pass with the
// numbering of the levels and "quenr.tables", and the second data pass
// writing "quenr.dat".
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "quenrik.h"

namespace Quenrik {

namespace {

using runtime::say;
using runtime::stop;

// Settings that the steps after the data pass need, checked before anything
// is written: the pedigree and genotype files of the animal effects exist,
// and an animal effect has its one level column and a pedigree file.
void check_animal_effects() {
  State& st = state();
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    if (g.rtype != "animal") continue;
    if (g.npos != 1)
      stop("effect group", gno, "is of random type animal but has no level column of its animals");
    if (g.pedfile.empty())
      stop("effect group", gno, "is of random type animal but names no pedigree file (FILE)");
    int lowest = 0;
    for (int k = 1; k <= max_filepos; ++k) lowest = std::min(lowest, g.filepos(k));
    if (g.filepos(1) < 1 || lowest < 0)
      stop("FILE_POS of effect group", gno, "needs the animal's position (at least 1) and no position below 0");
    need_file(g.pedfile);
    if (g.has_snp) need_file(g.snpfile);
  }
}

void set_up_tables() {
  State& st = state();
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    g.tables.resize(static_cast<std::size_t>(g.npos));
    for (int k = 1; k <= g.npos; ++k) {
      hash_db::db_hash& t = g.tables[static_cast<std::size_t>(k - 1)];
      hash_db::init(t);
      if (g.form == "num")
        hash_db::add_field(t, "main", "integer");
      else
        hash_db::add_field(t, "main", "character", st.alpha_size);
      hash_db::add_field(t, "count", "integer");
      hash_db::add_field(t, "seqno", "integer");
      hash_db::set_index(t, "main");
      if (g.rtype == "animal" && k == 1) {
        for (const char* f : {"nprog1", "nprog2", "npar", "yob", "par1", "par2", "status", "sex"})
          hash_db::add_field(t, f, "integer");
        if (g.opt_inb_a) hash_db::add_field(t, "inbr", "integer");
        if (g.opt_mat) {
          hash_db::add_field(t, "matern", "integer");
          hash_db::add_field(t, "nrecip", "integer");
        }
        if (g.has_snp) hash_db::add_field(t, "snp_stat", "integer");
      }
      hash_db::zero(t, table_rows);
    }
  }
  say("hash tables for effects set up");
}

// A field that a record must have, and what it holds (for the messages).
struct Needed {
  int column = 0;
  int kind = 0;   // see Kind
  int index = 0;  // the trait or the effect group
};
enum Kind { trait, weight, covariable, rr_covariable, level, passed };

std::string needed_what(const Needed& n) {
  switch (n.kind) {
    case trait: return "trait " + std::to_string(n.index);
    case weight: return "the weight";
    case covariable: return "the covariable of effect group " + std::to_string(n.index);
    case rr_covariable: return "a covariable of the random regression of effect group " + std::to_string(n.index);
    case level: return "a level of effect group " + std::to_string(n.index);
    default: return "a field passed (FIELDS_PASSED)";
  }
}

// The fields of a record that the run reads, each once, in the order
// traits, weight, covariables and levels of the groups, the covariables of
// the random regressions, the passed fields; and the real-number fields
// among them (traits, weight, covariables), which stop the first pass when
// they hold no number.
struct RecordPlan {
  std::vector<Needed> fields;
  std::vector<Needed> reals;
  int last = 0;  // the largest column of all
};

RecordPlan record_plan() {
  State& st = state();
  RecordPlan rp;
  // Each column once in each list, named by the first reader of it.
  std::vector<bool> seen(static_cast<std::size_t>(st.max_field_readline) + 1, false);
  std::vector<bool> seen_real = seen;
  auto add = [&](int col, int kind, int index, bool real) {
    if (col < 1 || col > st.max_field_readline) return;
    const std::size_t c = static_cast<std::size_t>(col);
    if (!seen[c]) rp.fields.push_back(Needed{col, kind, index});
    if (real && !seen_real[c]) rp.reals.push_back(Needed{col, kind, index});
    seen[c] = true;
    seen_real[c] = seen_real[c] || real;
    rp.last = std::max(rp.last, col);
  };
  for (int t = 1; t <= st.ntraits; ++t) add(st.trait_pos(t), trait, t, true);
  add(st.weight_pos, weight, 0, true);
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    if (g.kind == "cov")
      for (int k = 1; k <= g.ncpos; ++k) add(g.dcpos(k), covariable, gno, true);
    for (int k = 1; k <= g.npos; ++k) add(g.dpos(k), level, gno, false);
  }
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    for (int k = 1; k <= g.nrr; ++k) add(g.rrpos[static_cast<std::size_t>(k - 1)], rr_covariable, gno, true);
  }
  for (int c : st.passed_pos) add(c, passed, 0, false);
  return rp;
}

// A record without a field the run reads: the line as the data file has
// it (a line of words separated by tabs is one word).
[[noreturn]] void short_record(long rec, const Needed& n, int fields, bool tabs) {
  const State& st = state();
  std::string why = fields == 0 ? "the line is empty"
                                : "the line ends after " + std::to_string(fields) +
                                      (fields == 1 ? " field" : " fields");
  if (tabs) why += "; it holds tabs, but only blanks separate the fields of a data line";
  runtime::stop_text("\n" +
                     joined(" Record ", rec, " has < ", n.column,
                            " fields or record length > max_string_readline: ", st.max_string_readline) +
                     "\n" +
                     joined("data file ", st.datafile, ", line ", rec, ", field ", n.column, " (", needed_what(n),
                            "): ", why) +
                     "\n\n");
}

// A trait's, weight's or covariable's field that is not a number stops the
// run here, at its line: "quenr.dat" would carry the word as it stands, the
// statistics would count it missing, and the samplers would stop on it
// only later, naming a line of "quenr.dat". A missing value is written 0.
[[noreturn]] void bad_value(const std::string& word, const Needed& n, long rec) {
  double d = 0;
  const char* fault = numtext::read_real(word, d) ? "is out of the single-precision range" : "is not a number";
  stop_joined("data file ", state().datafile, ", line ", rec, ", field ", n.column, ": \"", word, "\" of ",
              needed_what(n), " ", fault, " (a missing value is written 0)");
}

// Each field looked at once, as the samplers will read it (a plain number
// is taken by its form, any other word read by numtext); a message is made
// only when one fails.
void check_record(const RecordPlan& rp, const textop::line_words& w, long rec) {
  if (w.n < rp.last) {
    for (const Needed& n : rp.fields)
      if (n.column > w.n) {
        bool tabs = false;
        for (int k = 1; k <= w.n && !tabs; ++k) tabs = w.xc(k).find('\t') != std::string::npos;
        short_record(rec, n, w.n, tabs);
      }
  }
  for (const Needed& n : rp.reals) {
    const std::string& word = w.xc(n.column);
    float f = 0;
    if (!plain_real(word) && !numtext::read_real(word, f)) bad_value(word, n, rec);
  }
}

// The number of a numeric level (0: missing) in column col of record rec.
int level_number(const textop::line_words& w, int col, int gno, long rec) {
  return whole_word(w.xc(col), w.x(col), std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), [&] {
                      return FieldAt{"data file " + state().datafile, rec, col,
                                     "effect group " + std::to_string(gno) + " (numeric levels)"};
                    });
}

// Applies the COMBINE lines to a record just read; false at the end.
bool combined(textop::line_words& w, bool more) {
  if (more) combine_fields(w);
  return more;
}

void first_pass() {
  State& st = state();
  need_file(st.datafile);
  units::Unit& data = units::open_unit(unit_data, st.datafile, "r");
  textop::chkfmtnewline(unit_data);
  textop::line_words& w = data_words();
  const RecordPlan rp = record_plan();
  const std::string file = "data file " + st.datafile;
  RawLines lines;
  st.nrec = 0;
  while (combined(w, lines.words(data, w, file, st.nrec + 1))) {
    const long rec = ++st.nrec;
    check_record(rp, w, rec);
    for (int gno = 1; gno <= st.ngroups; ++gno) {
      EffectGroup& g = st.group(gno);
      for (int k = 1; k <= g.npos; ++k) {
        const int col = g.dpos(k);
        const std::string& word = w.xc(col);
        check_alpha_size(word, gno, st.datafile, rec, col);
        hash_db::db_hash& t = g.tables[static_cast<std::size_t>(k - 1)];
        if (g.form == "num") {
          const int v = level_number(w, col, gno, rec);
          if (v == 0) continue;
          hash_db::insert_el_int(t, "main", v);
        } else {
          if (word == "0") continue;
          hash_db::insert_el_char(t, "main", word);
        }
        std::int32_t c = 0;
        hash_db::get_el_int(t, "count", c);
        hash_db::insert_el_int(t, "count", c + 1);
      }
    }
  }
  // A file without a single record has nothing to renumber.
  if (st.nrec == 0) stop("data file", data.name(), "is empty: it holds no record");
  say("read " + std::to_string(st.nrec) + " records");
}

void number_levels() {
  State& st = state();
  units::Unit& out = units::open_unit(unit_tables, "quenr.tables", "w");
  int effect = 1;  // number in "quenr.par" of the group's first effect
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    const bool listed = g.pedfile.empty();
    for (int k = 1; k <= g.npos; ++k) {
      hash_db::db_hash& t = g.tables[static_cast<std::size_t>(k - 1)];
      hash_db::add_count(t, "seqno", listed ? "sort" : "");
      say("added count");
      g.nlev = std::max(g.nlev, static_cast<int>(t.count));
      say("Effect group " + std::to_string(gno) + " of column " + std::to_string(k) + " with " +
          std::to_string(t.count) + " levels");
      if (!listed) continue;
      out.write_line(" Effect group " + std::to_string(gno) + " of column " + std::to_string(k) + " with " +
                     std::to_string(t.count) + " levels, effect # " + std::to_string(effect));
      out.write_line("Value    #    consecutive number");
      hash_db::print_table(t, "", &out);
      // A sorted table cannot be searched until it is rebuilt.
      hash_db::expand(t, t.size);
    }
    effect += effects_in_group(gno);
  }
  units::close_unit(unit_tables);
  say("wrote statistics in file \"quenr.tables\"");
}

// Reads the next data record and applies the COMBINE lines; false at end.
bool next_record(textop::line_words& w) {
  textop::readline1(unit_data, w);
  if (w.n < 0) return false;
  combine_fields(w);
  return true;
}

void second_pass() {
  State& st = state();
  units::Unit& out = units::open_unit(unit_dat, "quenr.dat", "w");
  units::unit(unit_data).rewind();
  textop::line_words& w = data_words();
  std::string line;
  long rec = 0;
  while (next_record(w)) {
    ++rec;
    line.clear();
    for (const PlanColumn& c : st.plan) {
      // The first pass found every field; only a data file changed since
      // then can lack one.
      if (c.source > w.n)
        runtime::stop_text(
            runtime::free_line("Error. Colunm to output > number of fields of input file", c.source, w.n) + "\n" +
            joined("data file ", st.datafile, ", line ", rec, " (the file changed during the run?)"));
      line.push_back(' ');
      const std::string& word = w.xc(c.source);
      if (c.kind == 1) {
        const std::string_view kept = textutil::rtrim(word);
        if (kept.empty())
          line.push_back(' ');
        else
          line.append(kept);
        continue;
      }
      hash_db::db_hash& t = st.group(c.group).tables[static_cast<std::size_t>(c.table - 1)];
      const bool found = c.kind == 2 ? hash_db::find_index_char(t, word)
                                     : hash_db::find_index_int(t, level_number(w, c.source, c.group, rec));
      std::int32_t v = 0;
      if (found) hash_db::get_el_int(t, c.field, v);
      layout::put_i(line, v, 0);
    }
    out.write_line(line);
  }
  units::close_unit(unit_dat);
  say("Wrote renumbered data \"quenr.dat\"");
}

}  // namespace

textop::line_words& data_words() { return state().words; }

void run() {
  // The files of the run ("quenr.tables", the renumbered pedigrees, the
  // cross-reference files of the genotypes, "quenr.par" and "quenr.dat")
  // describe one another: each is completed under its temporary name and
  // all take their names together at the end, renamed in the order they
  // were written with the stopping signals held off. A run stopped on the
  // way (an error, a failed write, a signal) leaves every file of the
  // earlier run as it was, never a new "quenr.tables" or "quenr.par" beside
  // an earlier "quenr.dat". Nothing the run reads is one of them: the
  // passes read the data, pedigree, genotype and parameter files only.
  // The set is the run's from the parameter file on (".quenr.lock"): a
  // second Quenrik in the folder stops there, naming this one.
  const outfile::SetScope set;
  outfile::Group results;
  State& st = state();
  read_parameter_file();
  outfile::hold_set(".", "quenr");
  check_animal_effects();
  set_up_tables();
  first_pass();
  number_levels();
  data_statistics();
  read_snp_ids();
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    if (g.rtype.empty()) continue;
    say();
    runtime::out_line(" random effect " +
                      std::string(gno < 10    ? "  "
                                  : gno < 100 ? " "
                                              : "") +
                      std::to_string(gno));
    say("type:", g.rtype);
    if (g.rtype == "animal")
      process_pedigree(gno);
    else if (g.rtype != "diag")
      stop_joined("Not implemented random effect: ", g.rtype);
  }
  write_snp_xref();
  write_parfile();
  plan_passed_fields();
  second_pass();
  results.commit();
}

}  // namespace Quenrik
