// The reader of the suite's parameter file: its model part, read in its
// fixed order into module model, the relationship files of the random
// groups opened, and the file kept open for the OPTION lookup.
#include "frame/parfile.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "frame/units.h"

namespace parfile {

namespace {

// The readers' reals: blanks in the text are not read.
constexpr numtext::real_rules blanks_ignored{.blanks_ignored = true};

// What separates the values of a matrix: blanks, commas and tabs.
constexpr std::string_view value_separators = " ,\t";

constexpr int kWords = 40;  // words per line of the keyword part
constexpr int kWordLen = 40;

struct Reader {
  textop::line_words w{kWords, kWordLen};
  units::Unit& u = units::unit(units::unit_parameters);

  void next() { textop::readline(units::unit_parameters, w); }
  // Reads a keyword line; true when its first word is the keyword.
  bool keyword(std::string_view kw) {
    next();
    return w.n >= 1 && w.xc(1) == kw;
  }
  void expect(std::string_view kw, const std::string& message) {
    if (!keyword(kw)) runtime::stop(message);
  }
  std::string where() const {
    return u.name() + ", line " + std::to_string(u.line_number());
  }
  // Reads a data line that must hold at least one word.
  void data_line(std::string_view after) {
    next();
    if (w.n < 1)
      runtime::stop(std::string("no value on the line after ") + std::string(after) + " in", where());
  }
  // Word k of the line last read as a whole number (of the 4-byte range
  // unless narrowed); any other word stops, naming the file, line, field
  // and word.
  int whole(int k, const std::string& what) const { return textop::whole_word(w, k, units::unit_parameters, what); }

  // Free-format reading of count values (blanks, commas and line ends
  // separate them). At the end of the file the run stops with message; a
  // value that is not a number stops it naming the file, line, field and
  // text, then message. So does a number left on the line of the last
  // value: the matrix written holds more values than the model's (a decimal
  // comma, "1,5", is two values), and the ones past the last would be
  // dropped without a word. Words that are no numbers there are passed
  // over, as a note after the values.
  void read_values(i64 count, Vec<double>& v, const std::string& what, const std::string& message) {
    v.resize(count);
    i64 got = 0;
    std::string line;
    auto stop_at = [&](int field, std::string_view text, std::string_view fault) {
      const numtext::place at{u.name(), u.line_number(), field, what};
      runtime::stop_text(" " + numtext::field_fault(at, text, fault) + "\n" + runtime::free_line(message));
    };
    while (got < count) {
      if (!u.read_line(line)) runtime::stop(message);
      int field = 0;
      for (const std::string_view word : textutil::fields(line, value_separators)) {
        ++field;
        double val = 0;
        const bool number = numtext::read_real(word, val, blanks_ignored);
        if (got < count) {
          if (!number) stop_at(field, word, "is not a number");
          v(++got) = val;
        } else if (number) {
          stop_at(field, word, "is past the last of the matrix's " + std::to_string(count) + " values");
        }
      }
    }
  }
};

std::string pad40(const std::string& s) {
  std::string t = s;
  if (t.size() < 40) t.append(40 - t.size(), ' ');
  return t;
}

// Random-type code of a type word: a word of up to 11 characters must equal
// the name; a longer word matches on its first 11 characters.
int random_type_code(const std::string& word) {
  static const char* names[] = {"diagonal",    "add_animal", "add_an_upg",  "add_an_upgi", "add_sire",
                                "par_domin",   "user_file",  "user_file_i", "add_an_usym"};
  std::string key = word.size() > 11 ? word.substr(0, 11) : word;
  for (int c = 0; c < 9; ++c)
    if (key == names[c]) return c + 2;
  return 0;
}

}  // namespace

void read_parameters() {
  runtime::out(" name of parameter file?");
  std::string answer;
  if (!runtime::read_stdin_line(answer)) runtime::stop("no name of parameter file on standard input");
  answer = std::string(textutil::ltrim(answer));
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r')) answer.pop_back();
  if (answer.size() > 40)
    runtime::stop("name of parameter file longer than 40 characters:", answer);
  model::state().reset();
  model::state().parfile = answer;
  runtime::say(pad40(model::state().parfile));

  units::Unit& u = units::unit(units::unit_parameters);
  if (!u.open(model::state().parfile, "r"))
    runtime::stop("cannot open parameter file", model::state().parfile + ":", std::strerror(errno));
  textop::chkfmtnewline(units::unit_parameters);

  Reader rd;
  textop::line_words& w = rd.w;
  rd.next();
  if (w.n < 0) runtime::stop("INPUT FILE EMPTY");
  if (w.n < 1 || w.xc(1) != "DATAFILE") runtime::stop("DATAFILE not found");
  rd.next();
  model::state().datafile = w.n >= 1 ? w.xc(1) : std::string();

  rd.expect("NUMBER_OF_TRAITS", "NUMBER_OF_TRAITS not found");
  rd.data_line("NUMBER_OF_TRAITS");
  model::state().ntrait = rd.whole(1, "the number of traits");
  if (model::state().ntrait < 1)
    runtime::stop("number of traits must be at least 1; read", w.xc(1), "in", rd.where());
  // An effect line holds at most 40 words: the columns of every trait, the
  // number of levels and the type.
  if (model::state().ntrait > kWords - 2)
    runtime::stop("number of traits must be at most", kWords - 2, "; read", w.xc(1), "in", rd.where());
  rd.expect("NUMBER_OF_EFFECTS", "NUMBER_OF_EFFECTS not found");
  rd.data_line("NUMBER_OF_EFFECTS");
  model::state().neff = rd.whole(1, "the number of effects");
  if (model::state().neff < 1)
    runtime::stop("number of effects must be at least 1; read", w.xc(1), "in", rd.where());
  const int nt = model::state().ntrait, ne = model::state().neff;

  model::state().pos_y.resize(nt);
  model::state().pos_eff.resize(ne, nt);
  model::state().nlev.resize(ne);
  model::state().effecttype.resize(ne);
  model::state().nestedcov.resize(ne, nt);
  model::state().randomtype.resize(ne, 1);
  model::state().randomnumb.resize(ne);
  model::state().randomfile.resize(ne);
  model::state().r.resize(nt, nt);
  model::state().rinv.resize(nt, nt);
  model::state().g.resize(ne);  // a group's matrix is allocated at its first effect

  rd.expect("OBSERVATION(S)", " OBSERVATION(S) not found");
  rd.next();
  if (w.n != nt) runtime::stop(nt, " numbers expected after OBSERVATION(S)");
  for (int t = 1; t <= nt; ++t) {
    const int c = rd.whole(t, "the column of trait " + std::to_string(t));
    model::state().pos_y(t) = c;
    if (c < 0) runtime::stop("negative column", c, "after OBSERVATION(S) in", rd.where());
  }

  rd.expect("WEIGHT(S)", " WEIGHT(S) not found");
  rd.next();
  if (w.n > 1) runtime::stop(nt, " Only one number for WEIGHT");
  model::state().pos_weight = w.n == 1 ? rd.whole(1, "the weight column") : 0;
  if (model::state().pos_weight < 0)
    runtime::stop("negative column", model::state().pos_weight, "after WEIGHT(S) in", rd.where());

  rd.expect("EFFECTS:", " EFFECTS: not found");
  for (int k = 1; k <= ne; ++k) {
    rd.next();
    int n = w.n;
    if (n != nt + 2 && n != 2 * nt + 2)
      runtime::stop("too few or too many numbers for effect ", k, ". Was ", n);
    const std::string effect = "effect " + std::to_string(k);
    for (int t = 1; t <= nt; ++t)
      model::state().pos_eff(k, t) = rd.whole(t, "the column of " + effect + " in trait " + std::to_string(t));
    model::state().nlev(k) = rd.whole(nt + 1, "the number of levels of " + effect);
    for (int t = 1; t <= nt + 1; ++t) {
      const int v = t <= nt ? model::state().pos_eff(k, t) : model::state().nlev(k);
      if (v < 0) runtime::stop("negative column or number of levels", v, "for effect", k, "in", rd.where());
    }
    std::string type = w.xc(nt + 2).substr(0, 3);
    if (type == "cro") {
      model::state().effecttype(k) = 0;
    } else if (type == "cov") {
      model::state().effecttype(k) = 1;
      if (n == 2 * nt + 2)
        for (int t = 1; t <= nt; ++t) {
          const int c = rd.whole(nt + 2 + t, "the nesting column of " + effect + " in trait " + std::to_string(t));
          model::state().nestedcov(k, t) = c;
          if (c < 0) runtime::stop("negative nesting column", c, "for effect", k, "in", rd.where());
        }
    } else {
      // The type must be known: an effect without a type cannot be used.
      runtime::stop_text(runtime::free_line("Unknown type of effect: ", pad40(w.xc(nt + 2))) + "\n" +
                         runtime::free_line("effect", k, "must be of type cross or cov in", rd.where()));
    }
  }

  rd.expect("RANDOM_RESIDUAL", " RANDOM_RESIDUAL not found");
  Vec<double> vals;
  rd.read_values(static_cast<i64>(nt) * nt, vals, "the RANDOM_RESIDUAL (co)variances",
                 "error reading RANDOM_RESIDUAL variances");
  for (int j = 1, q = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) model::state().r(i, j) = vals(q++);

  // The matrix read last, for a line of numbers after it.
  std::string last_matrix = "the RANDOM_RESIDUAL (co)variances";
  i64 last_count = static_cast<i64>(nt) * nt;
  for (;;) {
    // Empty lines between groups are skipped, so no group below one is lost.
    do rd.next(); while (w.n == 0);
    // A line that starts with a number after a matrix holds values past its
    // last: a matrix written with more rows than the model's. Taken as the
    // end of the model part, it would drop every random group below it
    // without a word.
    // (Commas and tabs separate a matrix's values, as in read_values.)
    const std::string_view first = w.n >= 1 ? std::string_view(w.xc(1)).substr(0, w.xc(1).find_first_of(",\t"))
                                            : std::string_view();
    double value = 0;
    if (numtext::read_real(first, value, blanks_ignored))
      numtext::stop_field({u.name(), u.line_number(), 1, last_matrix}, first,
                          "is past the last of the matrix's " + std::to_string(last_count) + " values");
    if (w.n < 1 || w.xc(1) != "RANDOM_GROUP") return;
    rd.next();
    int n = w.n;
    if (n < 1 || n > ne) runtime::stop("line after RANDOM_GROUP has too few or too many numbers");
    std::vector<int> num(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i)
      num[static_cast<std::size_t>(i - 1)] = rd.whole(i, "an effect number after RANDOM_GROUP");
    auto numbers = [&] {
      std::string s;
      for (int v : num) s += " " + std::to_string(v);
      return s.substr(1);
    };
    if (num.front() < 1 || num.back() > ne)
      runtime::stop("number ", numbers(), " after RANDOM_GROUP out of range");
    for (int i = 1; i <= n; ++i)
      if (num[static_cast<std::size_t>(i - 1)] != num.front() + i - 1)
        runtime::stop(" correlated effects:", numbers(), " should be consecutive");
    int k = num.front();
    // Effects beyond the last one cannot be in the group.
    if (k + n - 1 > ne) runtime::stop("number ", numbers(), " after RANDOM_GROUP out of range");
    model::state().randomnumb(k) = n;

    rd.expect("RANDOM_TYPE", " RANDOM_TYPE not found");
    rd.next();
    std::string word = w.n >= 1 ? w.xc(1) : std::string();
    int code = random_type_code(word);
    if (code == 0)
      runtime::stop_text(runtime::free_line("unknown RANDOM-TYPE: ", word) + "\n" +
                         runtime::free_line(" Should be diagonal, add_animal, add_sire",
                                            " add_an_upg, add_an_upginb, add_an_usym ") +
                         "\n" + runtime::free_line("    user_file, user_file_inv, or par_domin"));
    model::state().randomtype(k) = code;

    rd.expect("FILE", runtime::free_line(" FILE for random effect ", k, " not found").substr(1));
    rd.next();
    model::state().randomfile(k) = w.n >= 1 ? w.xc(1) : std::string();
    if (code != 2) {
      if (!units::unit(units::unit_relationship(k)).open(model::state().randomfile(k), "r"))
        runtime::stop("cannot open relationship file", model::state().randomfile(k), "of random effect",
                      std::to_string(k) + ":", std::strerror(errno));
    }

    rd.expect("(CO)VARIANCES", " (CO)VARIANCES not found");
    int wdim = nt * n;
    if (wdim > model::maxcorr) runtime::stop("maxcorr should be increased to at least ", wdim);
    rd.read_values(static_cast<i64>(wdim) * wdim, vals,
                   "the (CO)VARIANCES of the random group at effect " + std::to_string(k),
                   runtime::free_line("error reading variances for effect ", k).substr(1));
    last_matrix = "the (CO)VARIANCES of the random group at effect " + std::to_string(k);
    last_count = static_cast<i64>(wdim) * wdim;
    model::state().g(k).resize(model::maxcorr, model::maxcorr);
    for (int j = 1, q = 1; j <= wdim; ++j)
      for (int i = 1; i <= wdim; ++i) model::state().g(k)(i, j) = vals(q++);
  }
}

}  // namespace parfile
