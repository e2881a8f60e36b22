// Quenrik: the parameter file, its effect groups and the small procedures
// on their settings.
#include <cstring>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "quenrik.h"

namespace Quenrik {

namespace {

using runtime::say;
using runtime::stop;

// The line just read from the parameter file, with access to words beyond
// the last one (blank, value 0) so that a short line never shows words of
// an earlier line.
struct ParLine {
  textop::line_words w{100, word_length};
  bool eof = false;

  void next() {
    textop::readline(unit_par, w);
    eof = w.n < 0;
    if (eof) w.n = 0;
  }
  int n() const { return w.n; }
  std::string word(int k) const { return k >= 1 && k <= w.n ? w.xc(k) : std::string(); }
  int value(int k) const { return k >= 1 && k <= w.n ? w.x(k) : 0; }
  std::string head(int k, std::size_t len) const { return word(k).substr(0, len); }
  bool is(const char* keyword) const { return word(1) == keyword; }
  std::string where() const {
    const units::Unit& u = units::unit(unit_par);
    return u.name() + ", line " + std::to_string(u.line_number());
  }
  // Word k read as a whole number (what: what the word gives); 0 for a
  // word the line does not have. Any other text stops, naming the
  // parameter file, the line, the field and the text, as the suite's
  // parameter-file reader does.
  int whole(int k, const std::string& what) const {
    return k >= 1 && k <= w.n ? textop::whole_word(w, k, unit_par, what) : 0;
  }
};

std::string i_w(long v, int w) {
  std::string s;
  layout::put_i(s, v, w);
  return s;
}

std::string values_text(const ParLine& p) {
  std::string s;
  for (int k = 1; k <= p.n(); ++k) s += i_w(p.value(k), 0) + " ";
  return s;
}

// Reads count numbers in free form (blanks, commas and line ends separate
// them) from the parameter file; false at end of file. A word that is not
// a number stops, naming the file, the line, the field and the text (what:
// what the numbers are); so does a number left on the line of the last
// value, as the suite's parameter-file reader has it: the matrix written
// holds more values than its dimension (a decimal comma, "0,05", is two
// values), and those past the last would be dropped without a word. Words
// that are no numbers there are passed over, as a note after the values.
bool read_free(i64 count, std::vector<float>& v, const std::string& what) {
  v.clear();
  units::Unit& u = units::unit(unit_par);
  std::string line;
  while (static_cast<i64>(v.size()) < count) {
    if (!u.read_line(line)) return false;
    int field = 0;
    // Blanks, commas and tabs separate the values.
    for (const std::string_view word : textutil::fields(line, " ,\t")) {
      const numtext::place at{u.name(), u.line_number(), ++field, what};
      if (static_cast<i64>(v.size()) < count) {
        v.push_back(numtext::real_field_f(word, at));
      } else if (numtext::real_text(word)) {
        numtext::stop_field(at, word, "is past the last of the matrix's " + std::to_string(count) + " values");
      }
    }
  }
  return true;
}

// A d x d matrix read column by column; at the end of the file before it is
// whole, stops with the message failure (what: what the values are).
void read_matrix(Mat<float>& m, int d, const std::string& failure, const std::string& what) {
  std::vector<float> v;
  if (!read_free(static_cast<i64>(d) * d, v, what))
    stop(failure + ";", d * d, "values are needed, in parameter file", units::unit(unit_par).name());
  m.resize(d, d);
  std::size_t q = 0;
  for (int j = 1; j <= d; ++j)
    for (int i = 1; i <= d; ++i) m(i, j) = v[q++];
}

std::string matrix_failure(const char* keyword, int gno) {
  return std::string("Unexpected end of file when reading ") + keyword + " of effect group " + std::to_string(gno);
}

std::string matrix_what(const char* keyword, int gno) {
  return std::string(keyword) + " of effect group " + std::to_string(gno);
}

Mat<float> default_matrix(int d) {
  Mat<float> m(d, d, 0.1f);
  for (int i = 1; i <= d; ++i) m(i, i) = 1.0f;
  return m;
}

// Sets form from a format word; any other word stops: an effect without a
// format has no way to be looked up.
void set_form(EffectGroup& g, const std::string& word) {
  std::string h = word.substr(0, 3);
  if (h == "alp")
    g.form = "alpha";
  else if (h == "num")
    g.form = "num";
  else
    stop_joined("Unknown format: ", word);
}

int cov_g_dim(const EffectGroup& g, int ntraits) {
  return ntraits * (g.opt_mat ? 2 : 1) * (g.nrr > 0 ? g.nrr : 1);
}
int cov_pe_dim(const EffectGroup& g, int ntraits) { return ntraits * (g.nrr > 1 ? g.nrr : 1); }

// Reads one EFFECT block; p holds the EFFECT line on entry and the first
// line after the block on return.
void read_effect(ParLine& p, State& st) {
  const int nt = st.ntraits;
  p.next();
  ++st.ngroups;
  if (st.ngroups > max_groups) stop("Number of effects > than maximum allowed", max_groups);
  const int gno = st.ngroups;
  st.groups.emplace_back();
  EffectGroup& g = st.group(gno);
  const std::string type = p.head(nt + 1, 3);
  if (type == "cro") {
    if (p.n() != nt + 2)
      stop_joined("too few or too many items for effect ", gno, ". Was ", p.n(), " and should be ", nt + 2);
    g.kind = "cross";
    for (int t = 1; t <= nt; ++t) g.pos(t) = p.whole(t, "a column of effect group " + std::to_string(gno));
    set_form(g, p.word(nt + 2));
    p.next();
  } else if (type == "cov") {
    if (p.n() != nt + 1)
      stop_joined("too few or too many items for effect ", gno, ". Was ", p.n(), " and should be ", nt + 1);
    g.kind = "cov";
    for (int t = 1; t <= max_traits; ++t) g.pos(t) = -1;
    for (int t = 1; t <= nt; ++t) g.cpos(t) = p.whole(t, "a column of effect group " + std::to_string(gno));
    p.next();
    if (p.head(1, 6) == "NESTED") {
      p.next();
      for (int t = 1; t <= nt; ++t) g.pos(t) = p.whole(t, "a column of NESTED of effect group " + std::to_string(gno));
      set_form(g, p.word(nt + 1));
      p.next();
    }
  } else {
    runtime::stop_text(joined("Unknown type of effect: ", p.word(nt + 1)) + "\n" + runtime::free_line(type));
  }

  say();
  runtime::out_line(" Processing effect" + i_w(gno, 3) + " of type " + g.kind);
  if (!g.form.empty()) say("item_kind=", g.form);

  if (p.is("RANDOM")) {
    p.next();
    std::string r = p.word(1);
    if (r == "animal")
      g.rtype = "animal";
    else if (r == "sire")
      g.rtype = "sire";
    else if (r == "diagonal")
      g.rtype = "diag";
    else if (r == "matrix")
      g.rtype = "in_file";
    else
      runtime::out_line(joined("Unknown random type: ", r));
    p.next();
  }
  if (g.rtype == "animal" && p.is("OPTIONAL")) {
    p.next();
    read_optional(p.w, g);
    p.next();
  }
  if (p.is("FILE")) {
    p.next();
    g.pedfile = p.word(1);
    say("pedigree file name  \"" + g.pedfile + "\"");
    p.next();
    if (p.is("FILE_POS")) {
      p.next();
      if (p.n() < 3) stop_joined("wrong input file_pos <3: ", " ", p.n(), " ", values_text(p));
      if (p.n() > max_filepos)
        stop("FILE_POS holds at most", max_filepos, "positions; read", p.n(), "in", p.where());
      for (int k = 1; k <= p.n(); ++k) g.filepos(k) = p.whole(k, "a position of FILE_POS");
      p.next();
    } else {
      g.filepos = Vec<int>{1, 2, 3, 0, 0};
    }
    if (g.filepos(4) != 0 && !g.opt_mat) {
      say("Recipient field ignored because of no maternal effect");
      g.filepos(4) = 0;
    }
    std::string s = " positions of animal, sire, dam, alternate dam and yob";
    for (int k = 1; k <= max_filepos; ++k) s += i_w(g.filepos(k), 5);
    runtime::out_line(s);
  }
  if (p.is("SNP_FILE")) {
    // Genotyped animals belong to an animal effect; anywhere else the file
    // would be read into a table that has no animal fields.
    if (g.rtype != "animal")
      stop("SNP_FILE given for effect group", gno, "which is not of random type animal, in", p.where());
    p.next();
    g.snpfile = p.word(1);
    g.has_snp = true;
    say("SNP file name  \"" + g.snpfile + "\"");
    p.next();
  }
  if (p.is("PED_DEPTH")) {
    p.next();
    g.ped_depth = p.whole(1, "PED_DEPTH");
    if (g.ped_depth == 0)
      say("all pedigrees to be included");
    else if (g.ped_depth < 0)
      stop("PED_DEPTH must be >= 0");
    else
      runtime::out_line(joined("pedigree traced to generation ", g.ped_depth));
    p.next();
  }
  if (p.is("GEN_INT")) {
    p.next();
    std::string s = " Minimum, average and maximum generation intervals: ";
    for (int k = 1; k <= 3; ++k) {
      g.gen_int(k) = p.whole(k, "GEN_INT");
      s += i_w(g.gen_int(k), 5);
    }
    runtime::out_line(s);
    p.next();
    if (g.filepos(5) == 0) stop("Position of yob not specified; possibly FILE_POS missing");
  }
  if (p.is("REC_SEX")) {
    p.next();
    g.rec_sex = p.whole(1, "REC_SEX");
    runtime::out_line(joined("Records present only for parent ", g.rec_sex));
    if (g.rec_sex != 1 && g.rec_sex != 2) stop("should be 1 or 2");
    p.next();
  }
  if (p.is("UPG_TYPE")) {
    p.next();
    g.upg_type = p.word(1).substr(0, 10);
    if (g.upg_type.substr(0, 6) == "in_ped") {
      say("Unknown parent groups assumed coded as parents");
      if (g.ped_depth != 0) {
        say("Option in-ped requires PED_DEPTH large, set to 100. Done");
        g.ped_depth = 100;
      }
    } else if (g.upg_type == "yob") {
      p.next();
      // The line after "yob" gives the years; a word there that is no
      // integer is a line of years left out, whose place the next keyword
      // took: the run would stop lines later, at a line that is no EFFECT.
      long long year = 0;
      if (p.n() == 0 || !numtext::read_int(p.word(1), year))
        stop_joined("UPG_TYPE yob: the line after \"yob\" must give the first years of the groups; ", p.where(),
                    " reads \"", p.word(1), "\"");
      for (int k = 1; k <= p.n(); ++k) g.upg_years.push_back(p.whole(k, "a year of UPG_TYPE yob"));
      std::string s;
      for (int y : g.upg_years) s += " " + std::to_string(y);
      say("Unknown parent groups separated by years:" + s);
      if (g.gen_int(1) + g.gen_int(2) + g.gen_int(3) == 0)
        stop("This UPG option requires GEN_INT parameters");
    } else if (g.upg_type == "internal") {
      runtime::stop_text(runtime::free_line("Unknown parent groups allocated in subroutine assign_upg") +
                         "\n" + runtime::free_line(" not yet implemented!!"));
    } else {
      // An unknown word would pass as a group type that no step knows.
      stop_joined("Unknown UPG_TYPE: ", p.word(1), "; should be in_ped, yob or internal; in ", p.where());
    }
    p.next();
  }
  if (p.is("RANDOM_REGRESSION")) {
    p.next();
    std::string r = p.word(1);
    if (r == "data") {
      g.rrtype = "data";
    } else if (r == "legendre") {
      g.rrtype = "legendre";
      g.nrr = p.whole(2, "the number of coefficients of RANDOM_REGRESSION legendre");
    } else {
      say("RANDOM REGRESSION should be data or legendre:", r);
    }
    p.next();
    if (!p.is("RR_POSITION")) stop("RR_POSITION missing");
    p.next();
    for (int k = 1; k <= p.n(); ++k) g.rrpos.push_back(p.whole(k, "a column of RR_POSITION"));
    if (g.rrtype == "data") g.nrr = static_cast<int>(g.rrpos.size());
    // Every coefficient needs its covariable column.
    if (g.nrr > static_cast<int>(g.rrpos.size()))
      stop("RR_POSITION gives", static_cast<int>(g.rrpos.size()), "columns for", g.nrr,
           "random-regression coefficients of effect group", gno, "in", p.where());
    p.next();
  }

  g.cov_g = default_matrix(cov_g_dim(g, nt));
  g.cov_pe = default_matrix(cov_pe_dim(g, nt));
  g.cov_mpe = default_matrix(cov_pe_dim(g, nt));
  if (p.is("(CO)VARIANCES")) {
    int d = cov_g_dim(g, nt);
    say("Reading (CO)VARIANCES:", d, "x", d);
    read_matrix(g.cov_g, d, matrix_failure("(CO)VARIANCES", gno), matrix_what("(CO)VARIANCES", gno));
    p.next();
  }
  if (p.is("(CO)VARIANCES_PE")) {
    int d = cov_pe_dim(g, nt);
    say("Reading (CO)VARIANCES_PE:", d, "x", d);
    read_matrix(g.cov_pe, d, matrix_failure("(CO)VARIANCES_PE", gno), matrix_what("(CO)VARIANCES_PE", gno));
    p.next();
  }
  if (p.is("(CO)VARIANCES_MPE")) {
    int d = cov_pe_dim(g, nt);
    say("Reading (CO)VARIANCES_MPE:", d, "x", d);
    read_matrix(g.cov_mpe, d, matrix_failure("(CO)VARIANCES_MPE", gno), matrix_what("(CO)VARIANCES_MPE", gno));
    p.next();
  }
  while (!p.eof && p.n() == 0) p.next();
}

// A column of the data that every table of this run must be able to
// address: from 1 to max_field_readline.
void check_column(int column, const std::string& what) {
  const int m = state().max_field_readline;
  if (column < 1 || column > m)
    stop("column", column, "of", what, "lies outside 1 ..", m, "(max_field_readline)");
}

void check_columns() {
  State& st = state();
  for (int c = 1; c <= st.n_comb; ++c)
    for (int col : st.comb[static_cast<std::size_t>(c - 1)])
      check_column(col, "COMBINE line " + std::to_string(c));
  for (int t = 1; t <= st.ntraits; ++t) check_column(st.trait_pos(t), "TRAITS");
  if (st.weight_pos != 0) check_column(st.weight_pos, "WEIGHT(S)");
  for (int c : st.passed_pos) check_column(c, "FIELDS_PASSED");
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    const std::string name = "effect group " + std::to_string(gno);
    for (int t = 1; t <= st.ntraits; ++t) {
      if (g.pos(t) > 0) check_column(g.pos(t), name);
      if (g.cpos(t) > 0) check_column(g.cpos(t), name);
    }
    for (int k = 1; k <= g.nrr; ++k)
      check_column(g.rrpos[static_cast<std::size_t>(k - 1)], name + " (RR_POSITION)");
  }
}

}  // namespace

State& state() { return runtime::instance<State>(); }

void need_file(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) stop("file not found:", name + ":", std::strerror(errno));
  std::fclose(f);
}

void read_parameter_file() {
  State& st = state();
  say("QUENRIK version 1.98");
  runtime::out(" name of parameter file?");
  std::string name;
  if (!runtime::read_stdin_line(name)) stop("no name of parameter file on standard input");
  name.erase(0, name.find_first_not_of(' '));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
  say(name);
  need_file(name);
  units::open_unit(unit_par, name, "r");
  textop::chkfmtnewline(unit_par);

  ParLine p;
  p.next();
  if (p.eof) stop("INPUT FILE EMPTY");

  while (p.is("COMBINE")) {
    ++st.n_comb;
    if (st.n_comb > max_comb) stop("more than", max_comb, "COMBINE lines; in", p.where());
    const int nsrc = p.n() - 2;
    if (nsrc < 1) stop("COMBINE line without a source column; in", p.where());
    if (nsrc > max_comb_sources)
      stop("COMBINE line with", nsrc, "sources; at most", max_comb_sources, "are allowed; in", p.where());
    say("n_comb", st.n_comb);
    std::vector<int> row;
    for (int k = 2; k <= p.n(); ++k) row.push_back(p.whole(k, "a column of COMBINE"));
    std::string s = "field" + i_w(row[0], 3) + " redefined as catenation of ";
    for (std::size_t k = 1; k < row.size(); ++k) s += i_w(row[k], 3);
    st.comb.push_back(row);
    runtime::out_line(s);
    p.next();
  }

  if (!p.is("DATAFILE")) stop("DATAFILE not found");
  p.next();
  if (p.n() < 1) stop("no data file name on the line after DATAFILE; in", p.where());
  st.datafile = p.word(1);
  say("datafile:", st.datafile);

  p.next();
  if (!p.is("TRAITS")) stop("TRAITS not found");
  p.next();
  if (p.n() > max_traits) stop_joined("maximum number of traits set to ", max_traits);
  if (p.n() < 1) stop("no trait column on the line after TRAITS; in", p.where());
  st.ntraits = p.n();
  st.trait_pos.resize(st.ntraits);
  std::string s;
  for (int t = 1; t <= st.ntraits; ++t) {
    st.trait_pos(t) = p.whole(t, "a column of TRAITS");
    s += " " + std::to_string(st.trait_pos(t));
  }
  say("traits:" + s);

  p.next();
  if (p.head(1, 13) == "FIELDS_PASSED") {
    p.next();
    for (int k = 1; k <= p.n(); ++k) st.passed_pos.push_back(p.whole(k, "a column of FIELDS_PASSED"));
    if (!st.passed_pos.empty()) {
      std::string f;
      for (int c : st.passed_pos) f += " " + std::to_string(c);
      say("fields passed:" + f);
    }
    p.next();
  }
  if (p.is("WEIGHT(S)")) {
    p.next();
    if (p.n() > 1) stop_joined(st.ntraits, " Only one number for WEIGHT");
    st.weight_pos = p.n() == 1 ? p.whole(1, "the column of WEIGHT(S)") : 0;
    p.next();
  }
  if (p.head(1, 8) != "RESIDUAL") {
    runtime::stop_text(runtime::free_line("RESIDUAL_VARIANCE not found") + "\n" +
                       runtime::free_line(p.word(1)) + "\n" + runtime::free_line(p.head(1, 8)));
  }
  read_matrix(st.resid, st.ntraits, "Unexpected end of file when reading residual variances",
              "RESIDUAL_VARIANCE");
  denseop::printm4(st.resid, "R", "(7g12.4)");
  p.next();

  while (!p.eof) {
    if (p.is("OPTION")) break;
    if (!p.is("EFFECT"))
      runtime::stop_text(runtime::free_line(" EFFECT: not found") + "\n" + runtime::free_line(p.word(1)) + "\n" +
                         runtime::free_line("in " + p.where()));
    read_effect(p, st);
  }
  // A model without effects gives a parameter file that no analysis reads.
  if (st.ngroups == 0) stop("no EFFECT block in the parameter file", units::unit(unit_par).name());

  int n;
  Vec<float> x(1000);
  Vec<std::string> xc(1000);
  // The value of an OPTION line just found, the third word of its line: a
  // whole number (a tab or a carriage return that ends the line is no part
  // of it), as the samplers read their OPTION values.
  auto option_value = [&](const char* option) {
    const std::string what = std::string("OPTION ") + option;
    return numtext::whole_field_as<int>(
        textutil::trim(xc(1), " \t\r"),
        numtext::place{units::unit(unit_par).name(), textop::state().option_line, 3, what});
  };
  textop::getoption("alpha_size", n, &x, &xc);
  if (n == 1) {
    st.alpha_size = option_value("alpha_size");
    if (st.alpha_size > max_alpha_size)
      runtime::stop_text("\n" +
                         joined(" Maximum size of character fields: ", st.alpha_size,
                                ", greater than the maximun allowed: ", max_alpha_size) +
                         "\n\n");
    // A text level needs at least one character.
    if (st.alpha_size < 1)
      stop_joined(" Maximum size of character fields: ", st.alpha_size, ", must be at least 1");
    say();
    runtime::out_line(joined(" Maximum size of character fields: ", st.alpha_size));
    say();
  }
  textop::getoption("max_string_readline", n, &x, &xc);
  if (n == 1) {
    st.max_string_readline = option_value("max_string_readline");
    textop::state().max_string_readline = st.max_string_readline;
    runtime::out_line(joined(" Maximum size of record (max_string_readline): ", st.max_string_readline));
    say();
  }
  textop::getoption("max_field_readline", n, &x, &xc);
  if (n == 1) {
    st.max_field_readline = option_value("max_field_readline");
    if (st.max_field_readline < 1)
      stop_joined(" Maximum number of fields for input file (max_field_readline): ", st.max_field_readline,
                  ", must be at least 1");
    runtime::out_line(
        joined(" Maximum number of fields for input file (max_field_readline): ", st.max_field_readline));
    say();
  }
  data_words() = textop::line_words(st.max_field_readline, 1 << 30);
  st.input_map.assign(static_cast<std::size_t>(st.max_field_readline) + 1, 0);

  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    distinct_positions(g.pos, st.ntraits, g.npos, g.dpos, g.pos_index);
    distinct_positions(g.cpos, st.ntraits, g.ncpos, g.dcpos, g.cpos_index);
    // The animal fields live on the one animal table of the group.
    if (g.rtype == "animal" && g.npos > 1)
      stop("effect group", gno,
           "is of random type animal and has its levels in more than one data column; an animal "
           "effect takes the same column for every trait");
    // Quenrik writes such an effect as one effect with a column per trait,
    // which the samplers refuse before their first round: said here, where
    // the parameter file that holds it is read.
    if (g.npos > 1 || g.ncpos > 1) {
      std::string cols;
      for (int k = 1; k <= (g.ncpos > 1 ? g.ncpos : g.npos); ++k)
        cols += (k > 1 ? " " : "") + std::to_string(g.ncpos > 1 ? g.dcpos(k) : g.dpos(k));
      runtime::out_line(joined("effect group ", gno, " reads its ", g.ncpos > 1 ? "values" : "levels",
                               " from different data columns for its traits (", cols,
                               "): Morlaine and Morlaineb refuse such an effect (\"Different design matrices "
                               "found in effect\"); split it into one EFFECT block per column, with 0 for the "
                               "other traits"));
    }
  }
  check_columns();
  check_output_columns();
}

void read_optional(const textop::line_words& w, EffectGroup& g) {
  for (int k = 1; k <= w.n; ++k) {
    const std::string& o = w.xc(k);
    if (o == "pe") {
      g.opt_pe = true;
      say("Optional permanent environment");
    } else if (o == "mat") {
      g.opt_mat = true;
      say("Optional maternal effect");
    } else if (o == "mpe") {
      g.opt_mpe = true;
      say("Optional maternal permanent environment");
    } else if (o == "inb_A") {
      g.opt_inb_a = true;
    } else if (o == "inb_eff") {
      g.opt_inb_eff = true;
    } else if (o == "dom") {
      g.opt_dom = true;
    } else if (o == "mdom") {
      g.opt_mdom = true;
    } else if (o == "fs") {
      g.opt_fs = true;
    } else {
      say("OPTION " + o + " not recognized");
    }
  }
}

void distinct_positions(const Vec<int>& list, int ntraits, int& count, Vec<int>& distinct, Vec<int>& index) {
  count = 0;
  distinct.resize(max_traits);
  index.resize(max_traits);
  for (int t = 1; t <= ntraits; ++t) {
    const int p = list(t);
    if (p <= 0) continue;
    int k = 1;
    while (k <= count && distinct(k) != p) ++k;
    if (k > count) distinct(++count) = p;
    index(t) = k;
  }
}

int effects_in_group(int gno) {
  const EffectGroup& g = state().group(gno);
  int n = 1 + (g.opt_pe ? 1 : 0) + (g.opt_mat ? 1 : 0) + (g.opt_mpe ? 1 : 0);
  return g.nrr > 0 ? n * g.nrr : n;
}

void combine_fields(textop::line_words& w) {
  State& st = state();
  for (const std::vector<int>& c : st.comb) {
    const int target = c[0];
    if (w.n < target) {
      for (int k = w.n + 1; k <= target; ++k) {
        w.xc(k).clear();
        w.x(k) = 0;
      }
      w.n = target;
    }
    std::string joined = w.xc(c[1]);
    for (std::size_t k = 2; k < c.size(); ++k) joined += w.xc(c[k]);
    w.xc(target) = joined;
    // The joined word's own value, so that a numeric effect on the target
    // column sees the joined level.
    Vec<int> v(1);
    Vec<std::string> t(1);
    int n = 0;
    textop::nums(joined, v, t, 1, n, 1);
    w.x(target) = n == 1 ? v(1) : 0;
  }
}

}  // namespace Quenrik
