// Quenrik: the generated parameter file "quenr.par" and, with it, the plan
// of the output columns of "quenr.dat".
#include <algorithm>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "quenrik.h"

namespace Quenrik {

namespace {

using runtime::stop;

const char* const matrix_layout = "(7g13.5)";

// State of one writing of "quenr.par".
struct Writer {
  explicit Writer(units::Unit& u) : out(u) {}
  units::Unit& out;
  int ncol = 0;    // planned output columns
  int effect = 0;  // current effect number
  std::string line;

  // A number in w columns; one that does not fit (asterisks, or run into
  // the number before it: column 100 in 3 columns after another number)
  // widens its field by a blank, so that the parameter reader, which reads
  // words, takes it whole.
  void i(long v, int w) { layout::widen_i(line, v, w); }
  // Clears the buffer after writing, so the next call of i starts an empty line. Whatever i has
  // collected must be ended here before write_line or free is used, as those go straight to the
  // unit and would come out ahead of it.
  void end() {
    out.write_line(line);
    line.clear();
  }
  void free(long v) { out.write_line(" " + std::to_string(v)); }
};

[[noreturn]] void too_many_columns() {
  stop("quenr.dat would need more than", max_columns, "columns; the model has too many effect columns");
}

// Plans output column c (1-based); columns are planned in order, and a
// column planned again gets the same contents.
void plan_column(int c, const PlanColumn& col) {
  State& st = state();
  if (c > max_columns) too_many_columns();
  // The plan grows only as far as the highest column planned, so its size doubles as the number of
  // output columns. plan_passed_fields continues from that size.
  if (static_cast<int>(st.plan.size()) < c) st.plan.resize(static_cast<std::size_t>(c));
  st.plan[static_cast<std::size_t>(c - 1)] = col;
}

PlanColumn copy_column(int source) { return PlanColumn{1, source, 0, 0, "seqno"}; }
// The first member tells the column kinds apart: 1 for a copied input field, 2 for levels of an
// "alpha" group, 3 for levels of other groups. The last names the field of the level's table
// entry, "seqno" here; write_effect_lines replaces it by "matern" for the dams' column.
PlanColumn level_column(int gno, int k) {
  const EffectGroup& g = state().group(gno);
  return PlanColumn{g.form == "alpha" ? 2 : 3, g.dpos(k), gno, k, "seqno"};
}

void add_random_group(const std::string& type, int first, int gno, int neff, const std::string& file,
                      const Mat<float>& m) {
  State& st = state();
  if (static_cast<int>(st.random_groups.size()) >= max_random)
    stop("more than", max_random, "random groups in quenr.par");
  // The file name is cut to 60 characters, the width to which write_random_groups pads it.
  st.random_groups.push_back(RandomGroup{type, first, gno, neff, file.substr(0, 60), m});
}

// Gives the output column of an input column. It is valid for regression covariables once
// write_parfile has filled input_map, before the first effect line.
int map_of(int input) { return state().input_map[static_cast<std::size_t>(input)]; }

// Lines of a group after its first one.
void write_effect_lines(Writer& wr, int gno, const std::vector<int>& entries_in) {
  State& st = state();
  EffectGroup& g = st.group(gno);
  const int nt = st.ntraits;
  const std::vector<int> copy = entries_in;
  std::vector<int> e = entries_in;
  // The caller has already moved ncol past the group's own columns, so the last planned column is
  // the level column in which the regressions and the animal's further effects are nested.
  const int level_col = wr.ncol;
  const int count = e[static_cast<std::size_t>(nt + 1)];
  auto rr_col = [&](int k) { return map_of(g.rrpos[static_cast<std::size_t>(k - 1)]); };

  // Coefficient lines nested in nest: per trait the covariable column of
  // coefficient k where the entry is present.
  auto coefficient_lines = [&](const std::vector<int>& ent, int nest) {
    for (int k = 1; k <= g.nrr; ++k) {
      for (int t = 1; t <= nt; ++t) wr.i(ent[static_cast<std::size_t>(t)] != 0 ? rr_col(k) : 0, 3);
      wr.i(count, 10);
      wr.line += " cov";
      for (int t = 1; t <= nt; ++t) wr.i(nest, 3);
      wr.end();
      ++wr.effect;
    }
  };
  auto cross_line = [&](const std::vector<int>& ent) {
    for (int t = 1; t <= nt; ++t) wr.i(ent[static_cast<std::size_t>(t)], 3);
    wr.i(count, 10);
    wr.line += " cross";
    wr.end();
    ++wr.effect;
  };

  // Coefficient 1 is the group's first line, written by write_parfile, so this starts at 2: with
  // nrr 3 it adds two lines, with nrr 0 or 1 none.
  for (int k = 2; k <= g.nrr; ++k) {
    const int c = rr_col(k);
    plan_column(c, copy_column(g.rrpos[static_cast<std::size_t>(k - 1)]));
    for (int t = 1; t <= nt; ++t) {
      int v = c;
      // Only groups without an rtype change e here. They return below, so the animal effects
      // further down still find the entries as they were passed in.
      if (g.rtype.empty()) {
        v = e[static_cast<std::size_t>(t)] != 0 ? c : 0;
        e[static_cast<std::size_t>(t)] = v;
      }
      wr.i(v, 3);
    }
    wr.i(count, 10);
    wr.line += " cov";
    for (int t = 1; t <= nt; ++t) wr.i(level_col, 3);
    wr.end();
    ++wr.effect;
  }
  if (g.rtype != "animal") return;

  int mat_col = level_col;
  if (g.opt_mat) {
    // A copy, not a reference: the animal's own column must keep its "seqno", and plan_column may
    // resize the plan. The new column reads the same input field but yields the number stored as
    // "matern", the recipient or dam set by load_pedigree.
    PlanColumn c = st.plan[static_cast<std::size_t>(level_col - 1)];
    c.field = "matern";
    mat_col = ++wr.ncol;
    plan_column(mat_col, c);
    // Rewrites e in place from the animal's column to the dams' column. Without regressions the
    // opt_mpe lines below start from this changed e, so a trait set to 0 here stays absent there
    // too.
    for (int t = 1; t <= nt; ++t) {
      int& v = e[static_cast<std::size_t>(t)];
      if (v != 0) v = mat_col;
      if (g.cov_g(nt + t, nt + t) == 0) v = 0;
    }
    if (g.nrr == 0)
      cross_line(e);
    else
      coefficient_lines(e, mat_col);
  }
  if (g.opt_mpe) {
    const int first = wr.effect + 1;
    // With regressions the entries serve only as present or absent marks, because
    // coefficient_lines takes its columns from rr_col and its nesting from the second argument.
    // The untouched copy is enough then.
    std::vector<int> m = g.nrr == 0 ? e : copy;
    for (int t = 1; t <= nt; ++t)
      if (g.cov_mpe(t, t) == 0) m[static_cast<std::size_t>(t)] = 0;
    if (g.nrr == 0)
      cross_line(m);
    else
      coefficient_lines(m, mat_col);
    add_random_group("diagonal", first, gno, g.nrr > 0 ? g.nrr : 1, "", g.cov_mpe);
  }
  if (g.opt_pe) {
    const int first = wr.effect + 1;
    // Starts from the entries as passed in, since this effect belongs to the animal itself and
    // must not pick up the dams' column put into e above.
    std::vector<int> p = copy;
    for (int t = 1; t <= nt; ++t)
      if (g.cov_pe(t, t) == 0) p[static_cast<std::size_t>(t)] = 0;
    if (g.nrr == 0)
      cross_line(p);
    else
      coefficient_lines(p, level_col);
    add_random_group("diagonal", first, gno, g.nrr > 0 ? g.nrr : 1, "", g.cov_pe);
  }
}

// The random group is registered before the further lines are written, while wr.effect is still
// the group's first effect. Its effects must be consecutive: an animal group starting at effect 4
// with nrr 3 and opt_mat covers 4 to 9, the direct coefficients 4 to 6 and the maternal ones 7 to
// 9. The opt_mpe and opt_pe groups then follow from 10 on.
void write_effects(Writer& wr, int gno, const std::vector<int>& entries) {
  EffectGroup& g = state().group(gno);
  const int n = g.nrr > 0 ? g.nrr : 1;
  if (g.rtype == "diag") {
    add_random_group("diagonal", wr.effect, gno, n, "", g.cov_g);
  } else if (g.rtype == "animal") {
    add_random_group(g.upg_type.empty() ? "add_animal" : "add_an_upg", wr.effect, gno,
                     n * (g.opt_mat ? 2 : 1), g.pedout, g.cov_g);
  }
  write_effect_lines(wr, gno, entries);
}

void write_random_groups(Writer& wr) {
  for (const RandomGroup& r : state().random_groups) {
    wr.out.write_line(" RANDOM_GROUP");
    const layout::Layout lay("(100i6)");
    std::vector<layout::Item> items;
    for (int k = 0; k < r.neff; ++k) items.emplace_back(r.first + k);
    wr.out.write(lay.format(items));
    wr.out.write_line(" RANDOM_TYPE");
    std::string type = r.type;
    // Pads or cuts to 10 characters; "add_animal" and "add_an_upg" fill the field exactly, so a
    // longer type name would lose its end.
    type.resize(10, ' ');
    wr.out.write_line(" " + type);
    wr.out.write_line(" FILE");
    std::string file = r.file;
    file.resize(60, ' ');
    wr.out.write_line(file);
    // printm4 is given the unit number, not wr.out. Both stand for the same open unit, which keeps
    // the matrix directly below its file name.
    denseop::printm4(r.matrix, "(CO)VARIANCES", matrix_layout, unit_newpar);
  }
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

void write_option_lines(Writer& wr) {
  State& st = state();
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    if (g.has_snp && !g.rtype.empty()) {
      wr.out.write_line("OPTION SNP_file " + trim(g.snpfile));
      // One SNP_file line at most is written, for the first group that has both genotypes and an
      // rtype.
      break;
    }
  }
  // Rereads the input parameter file from its start, so unit_par must still be open. Its OPTION
  // lines are carried over in their order, trimmed of outer blanks.
  units::Unit& par = units::unit(unit_par);
  par.rewind();
  std::string line;
  while (par.read_line(line)) {
    std::vector<std::string> words;
    std::size_t p = 0;
    while (words.size() < 2) {
      p = line.find_first_not_of(' ', p);
      if (p == std::string::npos) break;
      std::size_t e = line.find(' ', p);
      if (e == std::string::npos) e = line.size();
      words.push_back(line.substr(p, e - p));
      p = e;
    }
    if (words.size() < 2 || words[0] != "OPTION") continue;
    const std::string& name = words[1];
    // Compares prefixes, so an option whose name merely begins with one of these three is left out
    // as well.
    if (name.compare(0, 10, "alpha_size") == 0 || name.compare(0, 19, "max_string_readline") == 0 ||
        name.compare(0, 18, "max_field_readline") == 0)
      continue;
    wr.out.write_line(trim(line));
  }
}

}  // namespace

// Counts the columns without planning them, and must stay in step with write_parfile and
// plan_passed_fields. Two traits, a weight, one animal group with three covariables and opt_mat,
// and one passed field give 2 + 1 + 3 + 1 + 1 + 1 = 9.
int output_columns() {
  const State& st = state();
  int n = st.ntraits + (st.weight_pos != 0 ? 1 : 0);
  // The covariables of the random regressions, one column each however
  // many groups use it.
  std::vector<int> rr;
  for (const EffectGroup& g : st.groups)
    for (int k = 1; k <= g.nrr; ++k) rr.push_back(g.rrpos[static_cast<std::size_t>(k - 1)]);
  // std::unique drops only neighbouring duplicates, hence the sort. This matches input_map in
  // write_parfile, where a shared covariable gets a single column.
  std::sort(rr.begin(), rr.end());
  n += static_cast<int>(std::unique(rr.begin(), rr.end()) - rr.begin());
  for (const EffectGroup& g : st.groups) {
    if (g.kind == "cov")
      n += g.ncpos + g.npos;  // covariables, then their nesting levels
    else if (g.nrr == 0)
      n += g.npos;            // levels
    else
      n += 1;                 // levels of the regressions
    if (g.rtype == "animal" && g.opt_mat) n += 1;  // the dams' levels
  }
  return n + static_cast<int>(st.passed_pos.size());
}

void check_output_columns() {
  if (output_columns() > max_columns) too_many_columns();
}

// The total is written ahead of the effect lines, so effects_in_group must agree with the lines
// that write_parfile and write_effect_lines produce for each group.
int count_effects() {
  int n = 0;
  for (int gno = 1; gno <= state().ngroups; ++gno) n += effects_in_group(gno);
  return n;
}

// Output columns are handed out in a fixed order: traits, weight, regression covariables, then
// each group's own columns. wr.ncol holds the last one given. The groups' nlev and nupg must be
// final before the call, as they go into the level counts.
void write_parfile() {
  State& st = state();
  const int nt = st.ntraits;
  Writer wr(units::open_unit(unit_newpar, "quenr.par", "w"));
  wr.out.write_line("# Talvorn parameter file created by QUENR");
  wr.out.write_line("DATAFILE");
  wr.out.write_line(" quenr.dat");
  wr.out.write_line("NUMBER_OF_TRAITS");
  wr.free(nt);
  wr.out.write_line("NUMBER_OF_EFFECTS");
  wr.free(count_effects());
  wr.out.write_line("OBSERVATION(S)");
  for (int t = 1; t <= nt; ++t) {
    wr.i(t, 5);
    plan_column(t, copy_column(st.trait_pos(t)));
  }
  wr.end();
  wr.ncol = nt;
  wr.out.write_line("WEIGHT(S)");
  if (st.weight_pos == 0) {
    // The heading keeps an empty line below it when there is no weight.
    wr.out.write_line("");
  } else {
    plan_column(++wr.ncol, copy_column(st.weight_pos));
    wr.free(wr.ncol);
  }
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    const EffectGroup& g = st.group(gno);
    for (int k = 1; k <= g.nrr; ++k) {
      const int c = g.rrpos[static_cast<std::size_t>(k - 1)];
      if (c > st.max_field_readline) stop("RR postitions > rr_pos", c, st.max_field_readline);
      int& m = st.input_map[static_cast<std::size_t>(c)];
      // 0 means that the input column has no output column yet. If two groups regress on input
      // column 7 and the first gives it column 5, the second finds 5 and plans nothing. The range
      // check above must come before the indexing.
      if (m == 0) {
        m = ++wr.ncol;
        plan_column(m, copy_column(c));
      }
    }
  }
  wr.out.write_line("EFFECTS: POSITIONS_IN_DATAFILE NUMBER_OF_LEVELS TYPE_OF_EFFECT[EFFECT NESTED]");

  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    ++wr.effect;
    // Entry t: the output column of the effect for trait t (0 absent);
    // entry nt + 1: the number of levels written.
    std::vector<int> entries(static_cast<std::size_t>(nt + 2), 0);
    if (g.kind == "cov") {
      for (int t = 1; t <= nt; ++t) {
        // Offsets count from ncol as it stood before this group, so ncol may move only after the
        // trait loop and the planning: with ncol 5 and two covariables, the columns are 6 and 7.
        const int c = g.cpos_index(t) > 0 ? wr.ncol + g.cpos_index(t) : 0;
        wr.i(c, 3);
        entries[static_cast<std::size_t>(t)] = c;
      }
      for (int k = 1; k <= g.ncpos; ++k) plan_column(wr.ncol + k, copy_column(g.dcpos(k)));
      wr.ncol += g.ncpos;
      if (g.npos == 0) {
        wr.line += " 1 cov ";
        entries[static_cast<std::size_t>(nt + 1)] = 1;
      } else {
        // The nesting levels follow the covariables, which ncol already includes at this point.
        for (int k = 1; k <= g.npos; ++k) plan_column(wr.ncol + k, level_column(gno, k));
        wr.i(g.nlev, 10);
        wr.line += " cov ";
        entries[static_cast<std::size_t>(nt + 1)] = g.nlev;
        for (int t = 1; t <= nt; ++t) wr.i(g.pos_index(t) > 0 ? wr.ncol + g.pos_index(t) : 0, 3);
        wr.ncol += g.npos;
      }
      wr.end();
    } else if (g.nrr == 0) {
      for (int t = 1; t <= nt; ++t) {
        const int c = g.pos_index(t) > 0 ? wr.ncol + g.pos_index(t) : 0;
        wr.i(c, 3);
        entries[static_cast<std::size_t>(t)] = c;
      }
      for (int k = 1; k <= g.npos; ++k) plan_column(wr.ncol + k, level_column(gno, k));
      // Unknown parent groups are numbered after the animals (assign_upg returns nlev + group), so
      // the count covers both: 1000 animals and 3 groups give 1003.
      wr.i(g.nlev + g.nupg, 10);
      wr.line += " cross ";
      wr.end();
      entries[static_cast<std::size_t>(nt + 1)] = g.nlev + g.nupg;
      wr.ncol += g.npos;
    } else {
      const int c0 = wr.ncol + 1;
      plan_column(c0, level_column(gno, 1));
      wr.ncol = c0;
      // The covariable already has its column from the loop over all groups above; only the level
      // column is new here.
      const int rr1 = map_of(g.rrpos[0]);
      for (int t = 1; t <= nt; ++t) wr.i(rr1, 3);
      wr.i(g.nlev + g.nupg, 10);
      wr.line += " cov";
      for (int t = 1; t <= nt; ++t) wr.i(c0, 3);
      wr.end();
      // The effect is present for the traits that have a level column.
      for (int t = 1; t <= nt; ++t) entries[static_cast<std::size_t>(t)] = g.pos(t) > 0 ? c0 : 0;
      entries[static_cast<std::size_t>(nt + 1)] = g.nlev + g.nupg;
    }
    write_effects(wr, gno, entries);
  }

  denseop::printm4(st.resid, "RANDOM_RESIDUAL VALUES", matrix_layout, unit_newpar);
  write_random_groups(wr);
  write_option_lines(wr);
  units::close_unit(unit_newpar);
  runtime::say();
  runtime::say("Wrote parameter file \"quenr.par\"");
}

void plan_passed_fields() {
  State& st = state();
  int c = static_cast<int>(st.plan.size());
  // Numbering goes on from the end of the plan, so this must run after write_parfile. Run earlier,
  // it would take the first columns, which write_parfile then plans anew for the traits.
  for (int p : st.passed_pos) plan_column(++c, copy_column(p));
}

}  // namespace Quenrik
