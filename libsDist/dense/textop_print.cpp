// Model printout: header block, effect table, residual matrix and the
// random groups with their (co)variance blocks, then the remarks.
#include "dense/textop_print.h"

#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "frame/model.h"
#include "frame/runtime.h"

namespace textop {

namespace {

// Texts of 40 characters are held without trailing blanks; the printout
// writes them at their full width.
std::string width40(const std::string& s) {
  // Taken from position 0, substr accepts an empty text too; a name of 12 characters gains 28
  // blanks, and one of 45 loses its last 5.
  std::string t = s.substr(0, 40);
  t.resize(40, ' ');
  return t;
}

// Label, then integers from column 30 in fields of 3, 20 to a line; a
// further line repeats the label.
void label_and_numbers(std::string& out, const char* label, const std::vector<layout::Item>& values) {
  // The label is pasted between apostrophes inside the layout, so it must not contain one itself,
  // and it has to end before column 30, where the numbers start.
  const layout::Layout lay(std::string("('") + label + "',t30,20i3)");
  lay.format(values, out);
}

// Codes 3 to 5 share one text, and the caller appends what sets 4 and 5 apart. The caller also
// turns away codes outside 2 to 10 first, so the empty default is not printed.
const char* random_type_text(int code) {
  switch (code) {
    case 2: return "diagonal";
    case 3: case 4: case 5: return "additive animal";
    case 6: return "additive sire";
    case 7: return "parental dominance";
    case 8: return "user defined from file";
    case 9: return "user defined from file and inverted";
    case 10: return "additive animal unsymmetric";
    default: return "";
  }
}

}  // namespace

// Text gathers in s and is flushed before each step that writes on its own or may stop the run,
// which keeps the log in order and complete up to a failure. The model is changed only just before
// such a stop.
void print_parameters(std::string_view text) {
  const int ntrait = model::state().ntrait;
  const int neff = model::state().neff;
  std::string s;

  runtime::say(std::string("    ") + std::string(text));

  s += "\n";
  s += layout::format("(' Parameter file:',t30,a)", {width40(model::state().parfile)});
  s += layout::format("(' Data file:',t30,a)", {width40(model::state().datafile)});
  s += layout::format("(' Number of Traits',t30,i2)", {ntrait});
  s += layout::format("(' Number of Effects',t30,i2)", {neff});
  {
    std::vector<layout::Item> v;
    for (int t = 1; t <= ntrait; ++t) v.emplace_back(model::state().pos_y(t));
    label_and_numbers(s, " Position of Observations", v);
  }
  s += layout::format("(' Position of Weight (1)',t30,i3)", {model::state().pos_weight});
  s += layout::format("(' Value of Missing Trait/Observation',t40,i8)", {model::state().miss});

  s += "\n";
  s += "EFFECTS\n";
  s += layout::format("(' #  type',t25,'position (2)',t45,'levels   [positions for nested]')", {});

  // The effect row layout holds the number of traits as its repeat count.
  std::string count;
  layout::put_i(count, ntrait, 2);
  // Values must be pushed in this order: effect number, name, one position per trait, levels, then
  // any nested positions. With 3 traits the repeat count gives three i3 fields ahead of the levels
  // at column 75.
  const layout::Layout row("(i2,2x,a19," + count + "i3,t75,i10,t90,20i3)");
  for (int k = 1; k <= neff; ++k) {
    const int type = model::state().effecttype(k);
    std::string name = type == 0 ? "cross-classified" : type == 1 ? "covariable" : "???";
    name.resize(20, ' ');
    std::vector<layout::Item> v;
    v.emplace_back(k);
    v.emplace_back(name);
    for (int t = 1; t <= ntrait; ++t) v.emplace_back(model::state().pos_eff(k, t));
    v.emplace_back(model::state().nlev(k));
    // The entry of the first trait decides whether the nested positions are listed; otherwise the
    // row ends after the levels.
    if (model::state().nestedcov(k, 1) != 0)
      for (int t = 1; t <= ntrait; ++t) v.emplace_back(model::state().nestedcov(k, t));
    row.format(v, s);
  }

  s += "\n Residual (co)variance Matrix\n";
  runtime::out(s);
  s.clear();
  bool changed = false;
  // The repair works on a copy: a run that goes on sees the matrix as read.
  Mat<double> r = model::state().r;
  denseop::pos_def(r, "R  Matrix not positive definite", 1e-18, &changed);
  if (changed) {
    // The altered copy reaches the model only here, on the way to the stop.
    model::state().r = r;
    runtime::stop_text("");
  }
  denseop::printm8(model::state().r, {}, "(20g12.5)");

  const layout::Layout cov_row("(i3,i8,2x,50g12.4)");
  for (int k = 1; k <= neff; ++k) {
    // A group is the o consecutive effects starting at k: with o = 2 at k = 3 the heading lists 3
    // and 4. Effects with 0 open no group and are skipped.
    const int o = model::state().randomnumb(k);
    if (o == 0) continue;
    s += "\n";
    if (o == 1) {
      s += layout::format("(' Random Effect(s)',t20,i3)", {k});
    } else {
      std::vector<layout::Item> v;
      for (int c = 0; c < o; ++c) v.emplace_back(k + c);
      label_and_numbers(s, " correlated random effects", v);
    }
    const int code = model::state().randomtype(k);
    if (code < 2 || code > 10) {
      // Written first so that the log shows which effect has the unknown type.
      runtime::out(s);
      runtime::stop("unknown RANDOM-TYPE");
    }
    std::string type_text = random_type_text(code);
    if (code == 4) type_text += " with unknown parent groups";
    if (code == 5) type_text += " with unknown parent groups and inbreeding";
    s += layout::format("(' Type of Random Effect:',t30,a)", {type_text});
    if (code != 2)
      s += layout::format(code == 3 ? "(' Pedigree File:',t30,a)" : "(' Pedigree File: ',t30,a)",
                          {width40(model::state().randomfile(k))});
    runtime::out(s);
    s.clear();

    const int w = ntrait * o;
    // Only the leading w by w block of the group's matrix is copied, tested and, if changed,
    // written back.
    Mat<double> g(w, w);
    for (int j = 1; j <= w; ++j)
      for (int i = 1; i <= w; ++i) g(i, j) = model::state().g(k)(i, j);
    denseop::pos_def(g, "G  Matrix not positive definite", 1e-18, &changed);
    if (changed) {
      for (int j = 1; j <= w; ++j)
        for (int i = 1; i <= w; ++i) model::state().g(k)(i, j) = g(i, j);
      runtime::stop_text("");
    }

    s += " trait   effect    (CO)VARIANCES\n";
    for (int c = 1; c <= o; ++c)
      for (int t = 1; t <= ntrait; ++t) {
        std::vector<layout::Item> v;
        v.emplace_back(t);
        v.emplace_back(k + c - 1);
        // Traits run fastest within effects: with 3 traits, trait 1 of the group's second effect
        // is row 4.
        const int i = (c - 1) * ntrait + t;
        for (int j = 1; j <= w; ++j) v.emplace_back(model::state().g(k)(i, j));
        cov_row.format(v, s);
      }
    runtime::out(s);
    s.clear();
  }

  runtime::out("\n REMARKS\n");
  runtime::say("(1) Weight position 0 means no weights utilized");
  runtime::say("(2) Effect positions of 0 for some effects and traits means that such");
  runtime::say("    effects are missing for specified traits");
  runtime::say();
}

}  // namespace textop
