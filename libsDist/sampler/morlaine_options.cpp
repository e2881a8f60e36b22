// The sampler's option reader and its model checks.
#include <algorithm>
#include <cstdio>
#include <string>

#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/morlaine.h"

namespace Morlaine {

void State::reset() { *this = State{}; }

namespace {

constexpr int kMaxValues = 90;  // values of one option
constexpr int kTextLen = 20;    // characters of one value

// The single-precision value of 1e12, widened: the extra diagonal term of
// an effect absent from a trait.
constexpr double kExtra = static_cast<double>(1e12f);

}  // namespace

OptionValues option_texts(std::string_view name) {
  OptionValues o;
  o.name = name;
  Vec<std::string> all(1000);
  textop::getoption(name, o.n, nullptr, &all);
  o.line = textop::state().option_line;
  if (o.n > kMaxValues)
    runtime::stop("OPTION", name, "has", o.n, "values; at most", kMaxValues, "are read");
  o.xc.resize(kMaxValues);
  o.full.resize(kMaxValues);
  for (int k = 1; k <= kMaxValues && k <= o.n; ++k) {
    o.full(k) = all(k);
    o.xc(k) = all(k).substr(0, kTextLen);
  }
  return o;
}

namespace {

// Where value k of an option stands: its OPTION line of the parameter file,
// the field after the word OPTION and the option's name.
numtext::place value_place(const OptionValues& o, int k, const std::string& what) {
  return numtext::place{model::state().parfile, o.line, k + 2, what};
}

}  // namespace

// The number is read from the value as written, not from its first 20
// characters (a cut could leave digits of a longer word); a tab or a
// carriage return that ends the line is no part of it (only blanks
// separate the words of an OPTION line).
int OptionValues::whole(int k) const {
  const std::string what = "OPTION " + name;
  return numtext::whole_field_as<int>(textutil::trim(full(k), " \t\r"), value_place(*this, k, what));
}

double OptionValues::real(int k) const {
  const std::string what = "OPTION " + name;
  return numtext::real_field(textutil::trim(full(k), " \t\r"), value_place(*this, k, what));
}

void residual_option() {
  State& st = state();
  const OptionValues o = option_texts("residual");
  if (o.n < 1) return;
  const int v = o.whole(1);
  for (i64 t = 1; t <= st.RESID.size(); ++t) st.RESID(t) = v;
  runtime::say("*** residual variance :", v);
}

void defaults_and_checks() { read_options(residual_option); }

namespace {

void option_cat() {
  State& st = state();
  const model::State& m = model::state();
  const OptionValues o = option_texts("cat");
  const int n = o.n;
  if (n < 1) return;
  if (n != m.ntrait) runtime::stop("!!! error on # categorical traits !!!");
  for (int i = 1; i <= m.ntrait; ++i) {
    st.CAT(i) = o.whole(i);
    runtime::say(i, "-th trait: # categories for each trait (linear=0):", st.CAT(i));
    // A negative count has no categories to set up: refused.
    if (st.CAT(i) < 0) runtime::stop("!!! negative number of categories for trait", i, ":", st.CAT(i));
  }
  st.NTHR = 0;
  for (int i = 1; i <= m.ntrait; ++i)
    if (st.CAT(i) != 0) ++st.NTHR;
  runtime::say("number of categorical traits =", st.NTHR);
  st.NCENSOR = Vec<int>(st.NTHR, 10);
  st.CENSOR = Vec<char>(st.NTHR, 0);
}

void option_censored() {
  State& st = state();
  const OptionValues o = option_texts("censored");
  const int n = o.n;
  if (n < 1) return;
  // Values index the categorical traits: they need "cat" and at most one
  // value per categorical trait.
  if (st.NTHR < 1 || st.CENSOR.size() < st.NTHR)
    runtime::stop("OPTION censored needs OPTION cat with at least one categorical trait");
  if (n > st.NTHR)
    runtime::stop("OPTION censored has", n, "values for", st.NTHR, "categorical traits");
  for (int k = 1; k <= n; ++k) {
    int v = o.whole(k);
    runtime::say(k, "-th categorical trait: limit (default = 10):", v);
    if (v >= 1) st.NCENSOR(k) = v;
    st.CENSOR(k) = st.NCENSOR(k) >= 1;
  }
}

void option_seed() {
  State& st = state();
  const OptionValues o = option_texts("seed");
  const int n = o.n;
  if (n < 1) return;
  if (n < 2) runtime::stop("OPTION seed needs two values: seed1 seed2");
  st.SEED1 = o.whole(1);
  st.SEED2 = o.whole(2);
  runtime::say("*** seed1 & seed2 :", st.SEED1, st.SEED2);
  // Seeds outside the generator's ranges (0 among them) make every draw
  // the same number.
  if (st.SEED1 < 1 || st.SEED1 > ranlib::seed1_max)
    runtime::stop("*** seed1 must lie in 1 ..", ranlib::seed1_max, "; read", st.SEED1);
  if (st.SEED2 < 1 || st.SEED2 > ranlib::seed2_max)
    runtime::stop("*** seed2 must lie in 1 ..", ranlib::seed2_max, "; read", st.SEED2);
  // The generator must be set up before a seed pair can be installed: one
  // throw-away draw does it.
  Vec<double> mean(1, st.DUMMY_SOL);
  Mat<double> cov(1, 1, st.DUMMY_R);
  Vec<double> d = prob::gen_normal_multi(mean, cov);
  st.DUMMY_SOL = d(1);
  ranlib::setsd(st.SEED1, st.SEED2);
}

void option_cont() {
  State& st = state();
  const OptionValues o = option_texts("cont");
  const int n = o.n;
  if (n < 1) return;
  st.NCONT = o.whole(1);
  runtime::say("*** continuous sampling selected *** previous # samples =", st.NCONT);
  if (st.NCONT < 0) runtime::stop("*** previous # samples must not be negative:", st.NCONT);
  st.CONT = true;
}

void option_prior() {
  State& st = state();
  const model::State& m = model::state();
  const OptionValues o = option_texts("prior");
  const int n = o.n;
  if (n < 1) return;
  int r = 0;
  for (int e = 1; e <= m.neff; ++e)
    if (m.randomnumb(e) > 0) ++r;
  if (n != 2 * r + 2)
    runtime::stop_text(runtime::free_line("*** wrong number of parameters") + "\n" +
                       runtime::free_line("It should be equal to (# random effect +1 ) * 2 = ", 2 * r + 2) +
                       "\n" +
                       runtime::free_line("OPTION prior rndeff1 db1    rndeff2 db2 ...    rndeffn dbn    -1 dbres"));
  for (int k = 1; k + 1 <= n; k += 2) {
    int e = o.whole(k);
    int d = o.whole(k + 1);
    if (e > m.neff) runtime::stop("*** wrong number of effect", e);
    if (e >= 1)
      st.NDB(e) = d;
    else
      st.NDB(m.neff + 1) = d;
  }
  runtime::say("*** use variances in parameter file as priors:");
  std::string line = " *** degree of belief (default=0) =";
  char buf[32];
  for (int e = 1; e <= m.neff + 1; ++e) {
    std::snprintf(buf, sizeof buf, "%5d", st.NDB(e));
    line += buf;
    if (e % 30 == 0 && e < m.neff + 1) {
      runtime::out_line(line);
      line.clear();
    }
  }
  runtime::out_line(line);
}

// "fixed_var" and "solution": a word, then effect numbers.
void option_solutions(std::string_view name, bool fixed) {
  State& st = state();
  const model::State& m = model::state();
  const OptionValues o = option_texts(name);
  const int n = o.n;
  if (n < 1) return;
  if (n - 1 > m.neff)
    runtime::stop("OPTION", name, "lists", n - 1, "effects; the model has", m.neff);
  st.NSOL_COUNT = n - 1;
  st.STORE = o.xc(1);
  if (textutil::rtrim(st.STORE) == "all") {
    // "all_solutions" is opened at its first write (morlaine_files.h).
    runtime::say("*** store all solutions every round");
  }
  runtime::say("*** store posterior means and SD for solutions");
  for (int k = 1; k <= n - 1; ++k) {
    int e = o.whole(k + 1);
    if (e < 1 || e > m.neff)
      runtime::stop("OPTION", name, ": effect", e, "outside 1 ..", m.neff);
    st.NSOL(k) = e;
    runtime::say("*** store solutions for effect", st.NSOL(k));
  }
  if (fixed) {
    runtime::say("*** fixed variances are used to estimate only solutions");
    st.FIXED_VAR = true;
  } else {
    st.KEEP_SOL = true;
  }
}

void option_missing() {
  State& st = state();
  const OptionValues o = option_texts("missing");
  const int n = o.n;
  if (n < 1) return;
  st.MIS = o.whole(1);
  runtime::say("**** missing observation (default=0):", st.MIS);
  runtime::say("**** but has not been tested ****");
}

}  // namespace

void read_options(void (*residual)()) {
  option_cat();
  option_censored();
  option_seed();
  residual();
  option_cont();
  option_prior();
  option_solutions("fixed_var", true);
  option_solutions("solution", false);
  option_missing();
  State& st = state();
  if ((st.KEEP_SOL || st.FIXED_VAR) && st.CONT)
    runtime::stop("??? cannot specify both cont and solutions or fixed_var at the same time");
}

// ---------------------------------------------------------------- model checks

namespace {

[[noreturn]] void design_stop(int e) {
  std::string s;
  s += runtime::free_line("Different design matrices found in effect not permitted in",
                          " this program") + "\n";
  s += runtime::free_line("Effect ", e, " needs to be split") + "\n";
  s += "\n";
  s += runtime::free_line(" If an effect is coded as") + "\n";
  s += runtime::free_line("        \" 1 1 2 2 1000 cross\"") + "\n";
  s += runtime::free_line("then it needs to be split as:") + "\n";
  s += runtime::free_line("        \" 1 1 0 0 1000 cross\"") + "\n";
  s += runtime::free_line("        \" 0 0 2 2 1000 cross\"") + "\n";
  runtime::stop_text(s);
}

// How effect e's columns compare over the traits: 0 consistent, 1 absent
// from some traits and at one column m in the others, 2 different. The
// nesting columns of a covariable count as part of its design.
int design_of(int e, int& m) {
  const model::State& md = model::state();
  const int nt = md.ntrait;
  m = 0;
  for (int t = 1; t <= nt; ++t) m = std::max(m, md.pos_eff(e, t));
  int z = 0, s = 0;
  for (int t = 1; t <= nt; ++t) {
    if (md.pos_eff(e, t) == 0) ++z;
    if (md.pos_eff(e, t) == m) ++s;
  }
  int kind = s == nt ? 0 : (z + s == nt ? 1 : 2);
  if (kind != 2 && md.effecttype(e) == 1) {
    int nest = -1;
    for (int t = 1; t <= nt; ++t) {
      if (md.pos_eff(e, t) == 0 && kind == 1) continue;
      if (nest < 0) nest = md.nestedcov(e, t);
      else if (md.nestedcov(e, t) != nest) return 2;
    }
  }
  return kind;
}

// Gives every trait the column m (and the nesting column of the traits
// where the effect is present).
void fill_columns(int e, int m) {
  model::State& md = model::state();
  int nest = 0;
  for (int t = 1; t <= md.ntrait; ++t)
    if (md.pos_eff(e, t) != 0) nest = md.nestedcov(e, t);
  for (int t = 1; t <= md.ntrait; ++t) {
    if (md.pos_eff(e, t) == 0) md.nestedcov(e, t) = nest;
    md.pos_eff(e, t) = m;
  }
}

}  // namespace

void check_param_gibbs() {
  State& st = state();
  model::State& md = model::state();
  const int nt = md.ntrait, ne = md.neff;
  st.G_EXTRA = Vec<Mat<double>>(ne);
  for (int e = 1; e <= ne; ++e) st.G_EXTRA(e).resize(model::maxcorr, model::maxcorr);
  st.ESTIMATED = Vec<char>(ne, 1);

  int i = 1;
  while (i <= ne) {
    int m = 0;
    if (md.randomtype(i) == 1) {
      int kind = design_of(i, m);
      if (kind == 1) {
        st.ESTIMATED(i) = 0;
        md.randomnumb(i) = 1;
        md.randomtype(i) = 2;
        runtime::say("Effect ", i, " made random");
        for (int j = 1; j <= nt; ++j)
          if (md.pos_eff(i, j) == 0) {
            st.G_EXTRA(i)(j, j) = kExtra;
            runtime::say("Added", st.G_EXTRA(i)(j, j), " to g(", i, j, j, ")");
          }
        fill_columns(i, m);
      } else if (kind == 2) {
        design_stop(i);
      }
      i += 1;
    } else {
      const int q = std::max(1, md.randomnumb(i));
      if (i + q - 1 > ne) runtime::stop("random group at effect", i, "runs past the last effect");
      // The effects of a group share one level structure.
      for (int e = i + 1; e <= i + q - 1; ++e)
        if (md.nlev(e) != md.nlev(i))
          runtime::stop("effects of the random group at effect", i, "have different numbers of levels:",
                        md.nlev(i), "(effect", i, ") and", md.nlev(e), "(effect", e, ")");
      for (int e = i; e <= i + q - 1; ++e) {
        int kind = design_of(e, m);
        if (kind == 1) {
          for (int j = 1; j <= nt; ++j)
            if (md.pos_eff(e, j) == 0) {
              const int p = (e - i) * nt + j;
              if (p > model::maxcorr) runtime::stop("random group at effect", i, "too large");
              st.G_EXTRA(i)(p, p) = kExtra;
              runtime::say("Added", st.G_EXTRA(i)(p, p), " to g(", i, p, p, ")");
            }
          fill_columns(e, m);
        } else if (kind == 2) {
          design_stop(e);
        }
      }
      i += q;
    }
  }
}

}  // namespace Morlaine
