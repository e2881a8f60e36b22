// Quenrik: pedigree tracing of an animal effect, the renumbered pedigree
// "quenraddNN.ped", its checks and the unknown parent groups.
//
// The animal table of a group (its first table) holds the animals of the
// data, numbered by the data pass, then the genotyped animals, then the
// ancestors met in the pedigree, round after round. A round reads the whole
// pedigree file and takes the lines of the animals that are not yet traced:
// round 1 the animals present before the rounds, round r the animals first
// met as parents in round r - 1. A row created during round r carries
// status r and is traced in round r + 1, whatever the order of the lines, so
// any order of the same pedigree gives the same animals.
//
// An animal given as its own parent is named and that parent made unknown
// as its line is taken; a loop in the traced pedigree (an animal that is its
// own ancestor) stops the run naming the animals of the loop.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "pedigree/pedigree.h"
#include "quenrik.h"

namespace Quenrik {

namespace {

using runtime::say;
using runtime::stop;

std::string i_w(long v, int w) {
  std::string s;
  layout::put_i(s, v, w);
  return s;
}

std::int32_t get(const hash_db::db_hash& t, const char* field) {
  std::int32_t v = 0;
  hash_db::get_el_int(t, field, v);
  return v;
}

void put(hash_db::db_hash& t, const char* field, std::int32_t v) { hash_db::insert_el_int(t, field, v); }

// The identifier of the current row as the messages show it: the first 20
// characters of the text, or one blank and the number.
std::string message_id(const EffectGroup& g, const hash_db::db_hash& t) {
  if (g.form == "num") return " " + std::to_string(get(t, "main"));
  std::string s;
  hash_db::get_el_char(t, "main", s);
  return std::string(textutil::rtrim(s.substr(0, 20)));
}

// The identifier of the current row as the renumbered pedigree writes it.
std::string written_id(const EffectGroup& g, const hash_db::db_hash& t) {
  if (g.form == "num") return std::to_string(get(t, "main"));
  std::string s;
  hash_db::get_el_char(t, "main", s, state().alpha_size);
  return std::string(textutil::rtrim(s));
}

// One pedigree line, the positions of FILE_POS.
struct Positions {
  int animal, sire, dam, recipient, yob;
  int largest() const { return std::max({animal, sire, dam, recipient, yob}); }
};

Positions positions_of(const EffectGroup& g) {
  return Positions{g.filepos(1), g.filepos(2), g.filepos(3), g.filepos(4), g.filepos(5)};
}

bool upg_in_ped(const EffectGroup& g) { return g.upg_type.compare(0, 6, "in_ped") == 0; }

// The line of an animal given as its own parent: what, then the animal's,
// the sire's and the dam's words of the pedigree line, each after one blank
// in 20 characters at least.
std::string own_parent_line(const char* what, const std::string& animal, const std::string& sire,
                            const std::string& dam) {
  std::string t = std::string(" ") + what;
  for (const std::string* id : {&animal, &sire, &dam}) {
    t += ' ';
    t += *id;
    if (id->size() < 20) t.append(20 - id->size(), ' ');
  }
  return std::string(textutil::rtrim(t));
}

// Stops when the traced pedigree holds a loop (an animal that is its own
// ancestor), naming the animals of each loop by their identifiers. sire and
// dam hold the parents of animals 1..n (0 for an unknown parent or a
// group).
void check_loops(EffectGroup& g, int gno, std::span<const int> sire, std::span<const int> dam) {
  const pedigree::Loops found = pedigree::find_loops(sire, dam);
  if (found.loops.empty()) return;
  hash_db::db_hash& t = g.tables[0];
  std::vector<int> wanted;
  for (const auto& loop : found.loops) wanted.insert(wanted.end(), loop.begin(), loop.end());
  std::sort(wanted.begin(), wanted.end());
  std::map<int, std::string> id;
  for (bool more = hash_db::move_rec(t, "first"); more; more = hash_db::move_rec(t, "next")) {
    const std::int32_t s = get(t, "seqno");
    if (std::binary_search(wanted.begin(), wanted.end(), s)) id[s] = written_id(g, t);
  }
  runtime::stop_text(joined("pedigree file ", g.pedfile, " of effect group ", gno,
                            ": an animal is its own ancestor; Check pedigree!!") +
                     "\n" + pedigree::loop_lines(found, [&](int a) { return id[a]; }));
}

}  // namespace

std::string pedigree_output_name(int gno) {
  std::string n = std::to_string(gno);
  if (n.size() < 2) n.insert(0, 2 - n.size(), '0');
  return "quenradd" + n + ".ped";
}

void check_alpha_size(const std::string& word, int gno, const std::string& file, long line, int column) {
  const State& st = state();
  const std::size_t len = textutil::rtrim(word).size();
  if (len > static_cast<std::size_t>(st.alpha_size))
    runtime::stop_text("\n" +
                       joined(" Record: ", line, " effect: ", gno, " column: ", column, " has length: ",
                              static_cast<long>(len), " > alpha_size: ", st.alpha_size) +
                       "\n" +
                       joined(" Add \"OPTION alpha_size ", static_cast<long>(len), "\"",
                              " at the end of the quenrik parameter file") +
                       "\n" + joined(" in file ", file) + "\n");
}

int check_identifier(const EffectGroup& g, int gno, const std::string& word, int x, const char* kind,
                     const std::string& file, long line, int column, const char* what) {
  check_alpha_size(word, gno, file, line, column);
  if (g.form != "num") return 0;
  // An identifier of a numeric effect is its number: a word that is not
  // one would be read by its leading digits or as 0, the empty key.
  auto at = [&] {
    return FieldAt{std::string(kind) + " " + file, line, column,
                   std::string(what) + " of effect group " + std::to_string(gno) + " (numeric identifiers)"};
  };
  const int v = whole_word(word, x, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), at);
  if (v == 0) {
    const FieldAt a = at();
    numtext::stop_field(numtext::place{a.file, a.line, a.field, a.what}, word,
                        "is 0, which stands for an unknown animal");
  }
  return v;
}

bool find_animal(const EffectGroup& g, hash_db::db_hash& t, const std::string& word, int value) {
  return g.form == "num" ? hash_db::find_index_int(t, value) : hash_db::find_index_char(t, word);
}

bool insert_animal(const EffectGroup& g, hash_db::db_hash& t, const std::string& word, int value) {
  const std::int32_t before = t.count;
  if (g.form == "num")
    hash_db::insert_el_int(t, "main", value);
  else
    hash_db::insert_el_char(t, "main", word);
  return t.count != before;
}

void load_pedigree(EffectGroup& g, int gno, int& next, long& lines, int round) {
  hash_db::db_hash& t = g.tables[0];
  const Positions pos = positions_of(g);
  const int need = pos.largest();
  const bool in_ped = upg_in_ped(g);
  const bool by_year = g.upg_type == "yob";
  const bool estimate = g.gen_int(2) >= 1 && pos.yob > 0;
  const bool first_round = round <= 1;
  const std::string& file = g.pedfile;
  const std::string described = "pedigree file " + file;
  units::Unit& u = units::unit(unit_ped);
  u.rewind();
  lines = 0;
  textop::line_words& w = data_words();
  RawLines raw;
  constexpr long long lowest = std::numeric_limits<std::int32_t>::min();
  constexpr long long highest = std::numeric_limits<std::int32_t>::max();

  // A parent word that stands for an unknown parent or a group code.
  auto unknown = [&](const std::string& word) { return word == "0" || (in_ped && word[0] == '-'); };
  const char* const position_name[] = {"", "the animal", "parent 1", "parent 2", "the recipient"};

  for (;;) {
    if (!raw.words(u, w, described, lines + 1)) break;
    ++lines;
    if (w.n < need)
      stop_joined("pedigree file ", file, ", line ", lines, ": ", w.n, " words; FILE_POS names word ", need);
    if (first_round && w.xc(pos.animal) == "0")
      stop_joined("pedigree file ", file, ", line ", lines, ": the animal's identifier is 0 (unknown)");
    // The numbers of the line, checked on every line whether it is taken
    // or not: the year of birth, the group codes of unknown parents under
    // UPG_TYPE in_ped, the identifiers of a numeric effect. Each value
    // replaces the splitter's one (which reads leading digits, or 0).
    const int year = pos.yob > 0 ? whole_word(w.xc(pos.yob), w.x(pos.yob), 0, highest, [&] {
      return FieldAt{described, lines, pos.yob, "the year of birth"};
    })
                                 : 0;
    for (int j : {1, 2, 3, 4}) {
      const int p = j == 1 ? pos.animal : j == 2 ? pos.sire : j == 3 ? pos.dam : pos.recipient;
      if (p <= 0) continue;
      const std::string& word = w.xc(p);
      if (j > 1 && in_ped && word[0] == '-')
        w.x(p) = whole_word(word, w.x(p), lowest, highest, [&] {
          return FieldAt{described, lines, p,
                         std::string("the unknown parent group of ") + position_name[j] + " (UPG_TYPE in_ped)"};
        });
      else if (j == 1 || word != "0")
        w.x(p) = check_identifier(g, gno, word, w.x(p), "pedigree file", file, lines, p, position_name[j]);
    }

    // Selection.
    const std::string& aw = w.xc(pos.animal);
    const int av = w.x(pos.animal);
    const bool found = find_animal(g, t, aw, av);
    std::int32_t status = found ? get(t, "status") : 0;
    if (round == 0) {
      if (found && status == -1) {
        runtime::out_line(joined(textutil::rtrim(aw), ": pedigree repeated"));
        hash_db::print_entry(t);
        continue;
      }
    } else if (!found || status == round || status == -1) {
      continue;
    }

    // An animal given as its own parent: the line names it by the words of
    // the file, and that parent becomes unknown (before the phantom dam,
    // which then stands for an unknown dam as for any other).
    bool self[2] = {false, false};
    for (int j = 0; j < 2; ++j) {
      const int p = j == 0 ? pos.sire : pos.dam;
      if (p > 0 && !unknown(w.xc(p)))
        self[j] = g.form == "num" ? w.x(p) == av : w.xc(p) == aw;
    }
    for (int j = 0; j < 2; ++j)
      if (self[j])
        runtime::out_line(own_parent_line(j == 0 ? "ID_equal_sireID" : "ID_equal_damID", aw, w.xc(pos.sire),
                                          w.xc(pos.dam)));
    for (int j = 0; j < 2; ++j)
      if (self[j]) {
        const int p = j == 0 ? pos.sire : pos.dam;
        w.xc(p) = "0";
        w.x(p) = 0;
      }

    // Phantom dam of an animal with records whose dam is unknown. Under
    // UPG_TYPE in_ped a dam word "-g" names the group of the unknown dam:
    // the phantom dam stands for it, and its own parents are in group g.
    const int dam_pos = pos.recipient > 0 ? pos.recipient : pos.dam;
    bool phantom = false;
    int phantom_code = 0;  // the group code of its parents (in_ped)
    if (g.opt_mat && dam_pos > 0 && found && get(t, "count") >= 1 && status <= 1) {
      std::string& dw = w.xc(dam_pos);
      if (dw == "0" || dw[0] == '-') {
        phantom = true;
        ++g.nphantom;
        char b[16];
        std::snprintf(b, sizeof b, "D@@%07d", g.nphantom);
        if (in_ped && dw[0] == '-') {
          phantom_code = w.x(dam_pos);
          runtime::out_line(joined(textutil::rtrim(aw), ": unknown dam of group \"", dw,
                                   "\" replaced with artificial ID ", b, ", whose parents are in that group"));
        } else if (dw[0] == '-') {
          runtime::out_line(
              joined(textutil::rtrim(aw), ": dam ID cannot start with \"-\",", " replaced with artificial ID"));
        }
        dw = b;
        w.x(dam_pos) = 990000000 + g.nphantom;
        check_identifier(g, gno, g.form == "num" ? std::to_string(w.x(dam_pos)) : dw, w.x(dam_pos), "pedigree file",
                         file, lines, dam_pos, "a phantom dam");
      }
    }

    // Code of a recipient or parent position; new rows take the next number.
    auto parent_code = [&](int p, int which) -> int {
      if (p == 0) return 0;  // no such column: unknown
      const std::string& word = w.xc(p);
      if (in_ped && word[0] == '-') return w.x(p);
      if (word == "0") return 0;
      if (insert_animal(g, t, word, w.x(p)) && round >= 1) put(t, "status", round);
      // Minus the earliest birth year estimated from the progeny; a
      // progeny without a birth year tells nothing.
      if (estimate && year != 0) {
        const std::int32_t y = get(t, "yob");
        const std::int32_t e = g.gen_int(2) - year;
        if (y == 0)
          put(t, "yob", e);
        else if (y < 0)
          put(t, "yob", std::max(y, e));
      }
      if (which == 0)
        put(t, "nrecip", get(t, "nrecip") + 1);
      else
        put(t, which == 1 ? "nprog1" : "nprog2", get(t, which == 1 ? "nprog1" : "nprog2") + 1);
      std::int32_t s = get(t, "seqno");
      if (s == 0) {
        s = ++next;
        put(t, "seqno", s);
      }
      return s;
    };
    // The phantom dam's row, current after its code was given: the group
    // of its parents (in_ped), or the year of its calf (yob), whose group
    // is that of the calf's unknown dam.
    auto mark_phantom = [&](int seq) {
      if (phantom_code != 0) {
        put(t, "par1", phantom_code);
        put(t, "par2", phantom_code);
      }
      if (by_year) g.phantom_years.emplace_back(seq, year);
    };
    const int crec = parent_code(pos.recipient, 0);
    if (phantom && dam_pos == pos.recipient) mark_phantom(crec);
    const int c2 = parent_code(pos.dam, 2);
    if (phantom && dam_pos == pos.dam) mark_phantom(c2);
    const int c1 = parent_code(pos.sire, 1);

    // The animal itself.
    insert_animal(g, t, aw, av);
    if (get(t, "seqno") == 0) put(t, "seqno", ++next);
    put(t, "status", -1);
    put(t, "npar", (c1 > 0 ? 1 : 0) + (c2 > 0 ? 1 : 0));
    if (c1 != 0) put(t, "par1", c1);
    if (c2 != 0) put(t, "par2", c2);
    if (pos.yob > 0) put(t, "yob", year);
    if (g.opt_mat) {
      const int m = pos.recipient > 0 ? crec : c2;
      if (m != 0) put(t, "matern", m);
    }
  }
}

int assign_upg(EffectGroup& g, int yob, int parent, const std::string& id, int code) {
  int grp = 0;
  if (upg_in_ped(g)) {
    if (code >= -9999 && code <= -1) {
      grp = -code;
    } else {
      grp = 999;
      if (yob < 0)
        runtime::out_line(joined(id, ": pedigree record required for option 'in_pedigree';", " set UPG=999"));
      else
        runtime::out_line(joined(id, ": UPG code too big or 0: ", code));
    }
  } else {
    // yob: the group follows the progeny's birth year.
    const int y = std::abs(yob);
    grp = 1;
    for (int limit : g.upg_years) {
      if (limit > y) break;
      ++grp;
    }
  }
  if (grp > 9999) stop("upg too large (upg,id,yob,sex,par):", grp, id, yob, parent, code);
  ++g.upg_count[static_cast<std::size_t>(grp)];
  return g.nlev + grp;
}

namespace {

// Names the groups 1..nupg to which no unknown parent went: each is an
// equation of "quenr.par" (number of animals + group) that holds nothing,
// carried by every analysis of the file. Runs of three or more groups are
// written first-last.
void name_empty_groups(const EffectGroup& g) {
  std::string list;
  int empty = 0;
  for (int grp = 1; grp <= g.nupg; ++grp) {
    if (g.upg_count[static_cast<std::size_t>(grp)] != 0) continue;
    int last = grp;
    while (last < g.nupg && g.upg_count[static_cast<std::size_t>(last + 1)] == 0) ++last;
    empty += last - grp + 1;
    list += " " + std::to_string(grp);
    if (last == grp + 1) list += " " + std::to_string(last);
    if (last > grp + 1) list += "-" + std::to_string(last);
    grp = last;
  }
  if (empty == 0) return;
  runtime::out_line(joined(empty, " of the ", g.nupg, " unknown parent groups ",
                           empty == 1 ? "holds no unknown parent (its equation is empty):"
                                      : "hold no unknown parent (their equations are empty):",
                           list));
}

}  // namespace

void print_upg_table(EffectGroup& g) {
  const int n = g.nlev;
  say();
  say("Unknown parent group allocation");
  g.nupg = 0;
  if (upg_in_ped(g)) {
    runtime::out_line("Equation   Group       #Animals");
    for (int grp = 1; grp <= 10000; ++grp) {
      const int c = g.upg_count[static_cast<std::size_t>(grp)];
      if (c == 0) continue;
      runtime::out_line(i_w(n + grp, 9) + i_w(grp, 8) + i_w(c, 8));
      g.nupg = grp;
    }
    name_empty_groups(g);
    return;
  }
  runtime::out_line("Equation   Group       #Animals   Years");
  const int k = static_cast<int>(g.upg_years.size());
  for (int grp = 1; grp <= k + 1; ++grp) {
    const int c = g.upg_count[static_cast<std::size_t>(grp)];
    std::string line = i_w(n + grp, 9) + i_w(grp, 8) + i_w(c, 8);
    const int from = grp == 1 ? 0 : g.upg_years[static_cast<std::size_t>(grp - 2)];
    line += i_w(from, 14) + "-";
    if (grp <= k) line += i_w(g.upg_years[static_cast<std::size_t>(grp - 1)] - 1, 7);
    runtime::out_line(line);
  }
  g.nupg = k + 1;
  name_empty_groups(g);
}

namespace {

// What the line on a parent's age says in words: the animal's year, its
// parent's (an estimate for a parent without a line of its own) and the
// generation interval that the difference d is outside of.
std::string interval_text(const EffectGroup& g, std::int32_t y, int j, std::int32_t py, int d) {
  const std::string parent = "parent " + std::to_string(j) + " (born " + std::to_string(std::abs(py)) +
                             (py < 0 ? ", an estimate" : "") + ")";
  if (y == 0) return "the animal has no year of birth (0), " + parent;
  if (d < 0) return "born " + std::to_string(y) + ", before its " + parent;
  if (d < g.gen_int(1))
    return "born " + std::to_string(y) + ", " + std::to_string(d) + " years after its " + parent +
           ", less than the minimum interval " + std::to_string(g.gen_int(1)) + " of GEN_INT";
  return "born " + std::to_string(y) + ", " + std::to_string(d) + " years after its " + parent +
         ", more than the maximum interval " + std::to_string(g.gen_int(3)) + " of GEN_INT";
}

}  // namespace

void check_pedigree(EffectGroup& g, int gno) {
  hash_db::db_hash& t = g.tables[0];
  const int n = g.nlev;
  std::vector<std::int32_t> yob(static_cast<std::size_t>(n) + 1, 0);
  // The parents of every animal for the loop check: numbers of animals
  // (1..n); unknown parents and groups take no part in a loop.
  std::vector<int> sire(static_cast<std::size_t>(n) + 1, 0), dam(static_cast<std::size_t>(n) + 1, 0);
  for (bool more = hash_db::move_rec(t, "first"); more; more = hash_db::move_rec(t, "next")) {
    const std::int32_t s = get(t, "seqno");
    if (s >= 1 && s <= n) yob[static_cast<std::size_t>(s)] = get(t, "yob");
  }
  g.upg_count.assign(10001, 0);
  std::vector<std::int32_t> phantom_year(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& [seq, year] : g.phantom_years)
    if (seq >= 1 && seq <= n) phantom_year[static_cast<std::size_t>(seq)] = year;
  say();
  say("Pedigree checks");
  const bool check_intervals = g.gen_int(1) != 0 || g.gen_int(2) != 0 || g.gen_int(3) != 0;
  for (bool more = hash_db::move_rec(t, "first"); more; more = hash_db::move_rec(t, "next")) {
    const std::int32_t p1 = get(t, "nprog1"), p2 = get(t, "nprog2");
    const std::int32_t y = get(t, "yob");
    const std::int32_t self = get(t, "seqno");
    const std::string id = message_id(g, t);
    if (p1 != 0 && p2 != 0)
      runtime::out_line(joined(id, ": has ", i_w(p1, 6), " progenies as parent 1 and ", i_w(p2, 6),
                               " progenies as parent 2"));
    if (g.rec_sex != 0 && get(t, "count") > 0) {
      if (g.rec_sex == 1 && p2 != 0) runtime::out_line(joined(id, ": has records and is second parent"));
      if (g.rec_sex == 2 && p1 != 0) runtime::out_line(joined(id, ": has records and is first parent"));
    }
    // A phantom dam's parents under UPG_TYPE yob go to the group of its
    // calf's year, the group its calf's unknown dam would have had.
    const std::int32_t group_year = self >= 1 && self <= n ? phantom_year[static_cast<std::size_t>(self)] : 0;
    for (int j = 1; j <= 2; ++j) {
      const char* field = j == 1 ? "par1" : "par2";
      const std::int32_t p = get(t, field);
      if (check_intervals && p > 0 && p <= n) {
        const std::int32_t py = yob[static_cast<std::size_t>(p)];
        const int d = y - std::abs(py);
        if (d > g.gen_int(3) || d < g.gen_int(1))
          runtime::out_line(joined(id, ": younger than parent ", i_w(j, 1), " by ", i_w(d, 6), " years: ",
                                   interval_text(g, y, j, py, d)));
      }
      if (!g.upg_type.empty() && p < 1) put(t, field, assign_upg(g, group_year != 0 ? group_year : y, j, id, p));
      if (p >= 1 && p <= n && self >= 1 && self <= n) (j == 1 ? sire : dam)[static_cast<std::size_t>(self)] = p;
    }
  }
  if (!g.upg_type.empty()) print_upg_table(g);
  check_loops(g, gno, sire, dam);
}

void process_pedigree(int gno) {
  State& st = state();
  EffectGroup& g = st.group(gno);
  hash_db::db_hash& t = g.tables[0];

  need_file(g.pedfile);
  units::Unit& in = units::open_unit(unit_ped, g.pedfile, "r");
  std::string first;
  if (!in.read_line(first)) stop("pedigree file", g.pedfile, "of effect group", gno, "is empty: it holds no line");
  textop::chkfmtnewline(unit_ped);
  g.pedout = pedigree_output_name(gno);
  units::Unit& out = units::open_unit(unit_pedout, g.pedout, "w");
  say("opened output pedigree file \"" + g.pedout + "\"");

  if (g.nrec_anim == 0) g.nrec_anim = t.count;
  const int with_records_or_genotypes = t.count;
  int next = t.count;

  for (int round = g.ped_depth == 0 ? 0 : 1; round <= g.ped_depth; ++round) {
    const std::int32_t before = t.count;
    long lines = 0;
    load_pedigree(g, gno, next, lines, round);
    if (round <= 1) say("read " + std::to_string(lines) + " pedigree records");
    if (t.count == before) break;
    say("loaded " + std::to_string(t.count - before) + " parent(s) in round " + std::to_string(round));
  }

  g.nlev = t.count;
  check_pedigree(g, gno);

  const int n = g.nlev;
  const bool groups = !g.upg_type.empty();
  if (!hash_db::move_rec(t, "first")) stop("internal error 63956: the animal table of effect group", gno, "is empty");
  std::string line;
  do {
    const std::int32_t p1 = get(t, "par1"), p2 = get(t, "par2");
    const int code = groups ? 1 + (p1 > n ? 1 : 0) + (p2 > n ? 1 : 0) : 1 + (p1 <= 0 ? 1 : 0) + (p2 <= 0 ? 1 : 0);
    const std::int32_t snp = g.has_snp ? get(t, "snp_stat") : 0;
    const std::string id = written_id(g, t);
    line.clear();
    for (long v : {long{get(t, "seqno")}, long{p1}, long{p2}, long{code}, long{g.filepos(5) > 0 ? get(t, "yob") : 0},
                   long{get(t, "npar")} + 10L * snp, long{get(t, "count")}, long{get(t, "nprog1")},
                   long{get(t, "nprog2")}}) {
      line += ' ';
      line += std::to_string(v);
    }
    line += ' ';
    line += id;
    out.write_line(line);
    if (snp > 1) runtime::out_line(joined("Duplicate genotyped animal ", id));
  } while (hash_db::move_rec(t, "next"));

  const int total = n, phantoms = g.nphantom, r = g.nrec_anim;
  say();
  say("Number of animals with records:", r);
  if (g.has_snp) {
    say("Number of animals with genotypes:", g.ngeno);
    say("Number of animals with records or genotypes:", with_records_or_genotypes);
    say("Number of animals with genotypes and no records", with_records_or_genotypes - r);
    say("Number of parents without records or genotypes:", total - with_records_or_genotypes - phantoms);
  } else {
    say("Number of parents without records:", total - r - phantoms);
  }
  if (g.opt_mat) say("Number of phantom dams:", phantoms);
  say("Total number of animals:", total);
  units::close_unit(unit_pedout);
  units::close_unit(unit_ped);
}

}  // namespace Quenrik
