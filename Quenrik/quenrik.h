// Quenrik: renumbering of raw data. From a parameter file of its own it
// reads a data file whose level columns may be alphanumeric, gives the
// levels of every effect column consecutive numbers, prints basic
// statistics of the numeric columns, and writes the renumbered data file
// "quenr.dat", the tables of levels "quenr.tables" and a parameter file
// "quenr.par" for the analysis programs.
//
// Units: params.cpp (the parameter file and the effect groups), run.cpp
// (tables of levels, the data passes, the run), parfile.cpp ("quenr.par"
// and the plan of the output columns), stats.cpp (statistics of the data and
// the residual adjustment), pedigree.cpp (pedigree tracing, the renumbered
// pedigree, its checks and the unknown parent groups), genotyped.cpp (the
// genotyped animals and the genotype cross-reference file).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/matrix.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/units.h"
#include "records/hash_db.h"

namespace Quenrik {

// A message line whose texts carry their own spacing: one blank, then the
// items joined as they stand (numbers in as few characters as they need).
template <class... A>
std::string joined(const A&... items) {
  std::string s = " ";
  (runtime::append_item(s, items), ...);
  return s;
}
template <class... A>
[[noreturn]] void stop_joined(const A&... items) {
  runtime::stop_text(joined(items...));
}

constexpr int max_traits = 40;       // traits of a run
constexpr int max_groups = 100;      // EFFECT blocks
constexpr int max_comb = 10;         // COMBINE lines
constexpr int max_comb_sources = 8;  // sources of one COMBINE line
constexpr int max_filepos = 5;       // positions of FILE_POS
constexpr int max_columns = 100;     // output columns of "quenr.dat"
constexpr int max_random = 100;      // random groups of "quenr.par"
constexpr int max_alpha_size = 50;   // width of alphanumeric levels
constexpr int word_length = 50;      // words of the parameter file
constexpr int table_rows = 10000;    // starting rows of a table of levels

// Units: the parameter file is unit 40 (the option lookup reads it there).
constexpr int unit_par = 40;
constexpr int unit_data = 10;
constexpr int unit_tables = 11;
constexpr int unit_dat = 12;
constexpr int unit_newpar = 13;
constexpr int unit_ped = 14;     // pedigree file of the group being traced
constexpr int unit_pedout = 15;  // its renumbered pedigree
constexpr int unit_snp = 16;     // genotype file
constexpr int unit_xref = 17;    // its cross-reference file

// One EFFECT block of the parameter file with its tables of levels.
struct EffectGroup {
  Vec<int> pos = Vec<int>(max_traits);        // level column per trait; 0 absent
  int npos = 0;                               // distinct positive columns of pos
  Vec<int> dpos = Vec<int>(max_traits);       // those columns, first appearance first
  Vec<int> pos_index = Vec<int>(max_traits);  // per trait its entry of dpos; 0 none
  Vec<int> cpos = Vec<int>(max_traits);       // covariable column per trait
  int ncpos = 0;
  Vec<int> dcpos = Vec<int>(max_traits);
  Vec<int> cpos_index = Vec<int>(max_traits);
  std::string form;   // "alpha" or "num"; empty for a covariable without nesting
  std::string kind;   // "cross" or "cov"
  std::string rtype;  // "animal", "sire", "diag", "in_file"; empty = not random
  std::string pedfile, pedout, snpfile;
  bool opt_pe = false, opt_mat = false, opt_mpe = false;
  bool opt_inb_a = false, opt_inb_eff = false, opt_dom = false, opt_mdom = false, opt_fs = false;
  bool has_snp = false;
  Vec<int> filepos = Vec<int>(max_filepos);  // animal, sire, dam, recipient, year of birth
  int ped_depth = 3;                         // 0 = all generations
  Vec<int> gen_int = Vec<int>(3);            // minimum, average, maximum generation interval
  int rec_sex = 0;
  std::string upg_type;  // empty = no unknown parent groups
  std::vector<int> upg_years;
  std::vector<int> upg_count;  // unknown parents assigned to each group
  int nupg = 0;
  // Under UPG_TYPE yob, each phantom dam (its number) with the year of
  // birth of the calf whose unknown dam it stands for: its own parents go
  // to that year's group, the group of the unknown dam.
  std::vector<std::pair<int, int>> phantom_years;
  std::string rrtype;      // "data" or "legendre"; empty = none
  int nrr = 0;             // random-regression coefficients
  std::vector<int> rrpos;  // RR_POSITION columns
  int nlev = 0;            // number of levels
  int nphantom = 0, nrec_anim = 0, ngeno = 0;
  Mat<float> cov_g, cov_pe, cov_mpe;
  std::vector<hash_db::db_hash> tables;  // table k (from 1) at tables[k-1]
};

// One output column of "quenr.dat".
struct PlanColumn {
  int kind = 0;    // 1 copy the input word, 2 level by its text, 3 level by its integer
  int source = 0;  // word position in the input record
  int group = 0;   // kinds 2 and 3: effect group and table
  int table = 0;
  std::string field = "seqno";  // value field of the row found
};

// One random group of "quenr.par".
struct RandomGroup {
  std::string type;  // "diagonal", "add_animal" or "add_an_upg"
  int first = 0;     // first effect
  int group = 0;     // effect group it comes from
  int neff = 0;      // consecutive effects it covers
  std::string file;  // renumbered pedigree or empty
  Mat<float> matrix;
};

struct State {
  // Run settings.
  int n_comb = 0;
  std::vector<std::vector<int>> comb;  // per COMBINE line: target, then the sources
  std::string datafile;
  int ntraits = 0;
  Vec<int> trait_pos;
  std::vector<int> passed_pos;
  int weight_pos = 0;
  Mat<float> resid;
  int alpha_size = 20;
  int max_string_readline = 800;
  int max_field_readline = 100;
  int ngroups = 0;
  std::vector<EffectGroup> groups;  // group g at groups[g-1]

  // Output columns and random groups of "quenr.par" and "quenr.dat".
  std::vector<PlanColumn> plan;
  std::vector<int> input_map;  // output column of an input column (index from 1)
  std::vector<RandomGroup> random_groups;

  long nrec = 0;  // data records of the first pass
  // Words of a data line (see data_words).
  textop::line_words words{100, 1 << 30};

  void reset() { *this = State(); }
  EffectGroup& group(int g) { return groups[static_cast<std::size_t>(g - 1)]; }
};
State& state();

// Words of a data line: as many as the option max_field_readline allows,
// kept whole (a level longer than alpha_size must be seen as such).
textop::line_words& data_words();

// ---- fields.cpp: the number fields of the input files and their lines

// Where a field of an input file stands, for the message that stops on it:
// the file as the message names it ("data file d.txt"), its line, its field
// and what it holds ("trait 1"). Built only when a field fails.
struct FieldAt {
  std::string file;
  long long line = 0;
  int field = 0;
  std::string what;
};

// True when word is plainly the whole number x from lo to hi: an optional
// "-" and 1 to 10 digits, x being the line splitter's value of it (which
// is that number for such a word, and 0 when it does not fit 4 bytes). The
// valid fields of a data file pass here without a second parse.
inline bool plain_whole(const std::string& word, int x, long long lo, long long hi) {
  const std::size_t n = word.size();
  std::size_t p = n > 0 && word[0] == '-' ? 1 : 0;
  if (n == p || n > 10) return false;
  bool zero = true;
  for (; p < n; ++p) {
    const char c = word[p];
    if (c < '0' || c > '9') return false;
    zero = zero && c == '0';
  }
  return (x != 0 || zero) && x >= lo && x <= hi;
}

// True when word is plainly a real that single precision holds: an optional
// sign, then digits with at most one point among them (a digit at least),
// 20 characters in all. Such a word is a number by numtext's rule, and its
// value, below 1e20 and either 0 or at least 1e-19, lies well inside the
// range of a float, so the valid trait and covariable fields of a data file
// pass here without being converted; every other word (an exponent, a
// longer word, no number at all) is left to numtext::read_real.
inline bool plain_real(std::string_view word) {
  const std::size_t n = word.size();
  if (n == 0 || n > 20) return false;
  std::size_t p = word[0] == '-' || word[0] == '+' ? 1 : 0;
  bool digit = false, point = false;
  for (; p < n; ++p) {
    const char c = word[p];
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c == '.' && !point)
      point = true;
    else
      return false;
  }
  return digit;
}

// The whole number of a field from lo to hi, by numtext's rule; any other
// text stops naming where it stands (at() builds that, on a failure only).
int whole_at(const std::string& word, long long lo, long long hi, const FieldAt& at);
template <class Where>
int whole_word(const std::string& word, int x, long long lo, long long hi, Where&& at) {
  return plain_whole(word, x, lo, hi) ? x : whole_at(word, lo, hi, at());
}

// Lines of an input unit, read whole by the library's line reader
// (units::Unit::read_line, NUL bytes included). A line that holds a NUL
// byte, which no line of a text file holds, stops here, naming the file
// (as the messages name it), the line and the field.
class RawLines {
 public:
  // The next line of u without its '\n'; false at the end of the file. The
  // view is good until the next call.
  bool next(units::Unit& u, std::string_view& line, const std::string& file, long number);
  // The next line split into words as textop::readline1 splits it.
  bool words(units::Unit& u, textop::line_words& w, const std::string& file, long number);

 private:
  std::string line_;
};

// ---- params.cpp
// Reads the parameter file and checks it against every limit, the number
// of output columns too, before any file is written.
void read_parameter_file();
void read_optional(const textop::line_words& w, EffectGroup& g);
void distinct_positions(const Vec<int>& list, int ntraits, int& count, Vec<int>& distinct, Vec<int>& index);
int effects_in_group(int g);
void combine_fields(textop::line_words& w);
// Stops with "file not found" and the name when the file cannot be read.
void need_file(const std::string& name);

// ---- run.cpp
void run();

// ---- pedigree.cpp
// "quenradd", the group number in two digits at least, ".ped".
std::string pedigree_output_name(int gno);
void process_pedigree(int gno);
// One round of tracing: reads the pedigree file from the top; next is the
// last number given so far, lines returns the number of lines read.
void load_pedigree(EffectGroup& g, int gno, int& next, long& lines, int round);
// The checks of the loaded pedigree of group gno and its unknown parent
// groups; a pedigree loop stops the run naming its animals.
void check_pedigree(EffectGroup& g, int gno);
// The code (number of animals + group) of the unknown parent group of one
// missing parent; yob is the animal's, parent 1 or 2, code its parent code.
int assign_upg(EffectGroup& g, int yob, int parent, const std::string& id, int code);
void print_upg_table(EffectGroup& g);
// Stops when a level or an identifier (word, in column `column` of line
// `line` of file, for effect group gno) is longer than alpha_size without
// its trailing blanks: it would be cut and could merge with another.
void check_alpha_size(const std::string& word, int gno, const std::string& file, long line, int column);
// check_alpha_size for an identifier of a pedigree or genotype file (kind:
// "pedigree file" or "genotype file"; what: what the field holds). The
// identifier of a numeric effect is its number: a whole number other than
// 0, which is returned (x: the splitter's value of the word); any other
// text stops naming the file, line, field and text. 0 for text levels.
int check_identifier(const EffectGroup& g, int gno, const std::string& word, int x, const char* kind,
                     const std::string& file, long line, int column, const char* what);
// Search / find-or-insert of an identifier in an animal table (by its text,
// or by its value for numeric levels); insert_animal tells whether the row
// is new. The row found becomes the current row.
bool find_animal(const EffectGroup& g, hash_db::db_hash& t, const std::string& word, int value);
bool insert_animal(const EffectGroup& g, hash_db::db_hash& t, const std::string& word, int value);

// ---- genotyped.cpp
void read_snp_ids();
void write_snp_xref();

// ---- stats.cpp
void data_statistics();

// ---- parfile.cpp
// Columns of "quenr.dat" the model needs (traits, weight, covariables and
// levels of the effects, passed fields), as write_parfile and
// plan_passed_fields plan them; the check stops when they are more than
// max_columns.
int output_columns();
void check_output_columns();
int count_effects();
void write_parfile();
void plan_passed_fields();

}  // namespace Quenrik
