// The reader of the genomic OPTION lines: run-time defaults, the keywords
// in their fixed order with their echo lines, and the final consistency
// checks.
#include <cmath>
#include <limits>
#include <string>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "frame/units.h"

namespace genomic {

namespace {

using fmt::fixed;
using fmt::ifield;
using fmt::line;

constexpr int kValues = 50;  // values and texts kept of one option line

// The echo of a switch the parameter file sets: its text, whose
// "(default=...)" is part of the text, then the value now in force, as
// the echoes of the switches with values have it (":  T").
void say_switch(const std::string& text, bool value) { say(text + ": ", value); }

// One option line as the reader sees it.
struct Opt {
  std::string key;  // keyword of the line found (or the capital form)
  int n = -1;       // -1 absent, 0 bare, else the number of values
  long line = 0;    // line of the parameter file, for messages
  // The lookup's numbers (0 for a text that is not one), handed on by
  // getoptionul alone: the reader reads every value from its text.
  Vec<float> x = Vec<float>(kValues);
  Vec<std::string> xc = Vec<std::string>(kValues);

  bool absent() const { return n < 0; }
  bool bare() const { return n == 0; }
  bool present() const { return n >= 0; }
  bool valued() const { return n >= 1; }
};

Opt look(std::string_view key) {
  Opt o;
  o.key = key;
  textop::getoption(key, o.n, &o.x, &o.xc);
  if (o.n >= 0) o.line = textop::state().option_line;
  return o;
}

// Both keyword forms; stops when both are given.
Opt look2(std::string_view cap, std::string_view small) {
  Opt a = look(cap);
  Opt b = look(small);
  if (a.present() && b.present()) stop("Both options were set ", cap, " and ", small);
  if (a.present()) return a;
  if (b.present()) return b;
  a.key = cap;
  return a;
}

// The text of value k as a number is read from it: only blanks separate
// the words of an OPTION line, so a tab or a carriage return that ends the
// line (an editor's) stays on the last word, and is no part of the number.
std::string_view value_text(const Opt& o, int k) { return textutil::trim(o.xc(k), " \t\r"); }

[[noreturn]] void conversion_error(const Opt& o, int value_no, std::string_view wanted) {
  runtime::stop_text(" input conversion error: OPTION " + o.key + " value \"" + std::string(value_text(o, value_no)) +
                     "\" is not " +
                     std::string(wanted) + " (parameter file " + units::unit(units::unit_parameters).name() + ", line " +
                     std::to_string(o.line) + ")");
}

bool parse_int(std::string_view t, int& v) {
  long long w = 0;
  if (!fmt::parse_int(t, w) || w < std::numeric_limits<int>::min() || w > std::numeric_limits<int>::max()) return false;
  v = static_cast<int>(w);
  return true;
}

// A sign at most, then digits only: a whole number, whatever its size.
bool digits_text(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every value below is read from its text, checked: a text that is not a
// number of the value's kind ("NA", "x", "6x", "0x10", "0,05", a fraction
// where a whole number is wanted, a number the type cannot hold) stops
// the run naming the option, the text and the line, where the lookup's
// own number would be 0 or the value of the text's first characters.

// Integer word (and free integer word): the whole text read as a whole
// number in the 4-byte range. The whole text, not its first 10
// characters, which would read "12345678901" as 1234567890.
int int_word(const Opt& o, int k = 1) {
  const std::string_view t = value_text(o, k);
  int v = 0;
  if (parse_int(t, v)) return v;
  if (digits_text(t)) conversion_error(o, k, "a number in the integer range");
  conversion_error(o, k, "a whole number");
}

int free_int_word(const Opt& o, int k = 1) { return int_word(o, k); }

// Double word: the text read as a double-precision number ("1.5", "-1",
// "2d0").
double double_word(const Opt& o, int k = 1) {
  double v = 0;
  if (!numtext::read_real(value_text(o, k), v)) {
    if (numtext::real_text(value_text(o, k))) conversion_error(o, k, "a number in the double-precision range");
    conversion_error(o, k, "a number");
  }
  return v;
}

// The single-precision number of the value: its text rounded once to
// single precision, the number the lookup gives for it (a text of more
// than 12 characters is read whole, where the lookup reads its first 12:
// "1.0000000001e5" is 100000, not 1).
float single_word(const Opt& o, int k = 1) {
  float v = 0;
  if (!numtext::read_real(value_text(o, k), v)) {
    if (numtext::real_text(value_text(o, k))) conversion_error(o, k, "a number in the single-precision range");
    conversion_error(o, k, "a number");
  }
  return v;
}

// Truncated: a whole number in the 4-byte range, written as one ("30") or
// as a real whose single-precision value is whole ("1e6", "30."). A
// whole-number text is taken exactly (its single-precision value would
// round 16777217 to 16777216); a fraction ("1.5") is refused rather than
// cut, and a value outside the range rather than wrapped.
int truncated(const Opt& o, int k = 1) {
  const std::string_view t = value_text(o, k);
  long long w = 0;
  if (fmt::parse_int(t, w)) {
    if (w < std::numeric_limits<int>::min() || w > std::numeric_limits<int>::max())
      conversion_error(o, k, "a number in the integer range");
    return static_cast<int>(w);
  }
  const float v = single_word(o, k);
  if (v >= 2147483648.0f || v <= -2147483904.0f) conversion_error(o, k, "a number in the integer range");
  if (v != std::trunc(v)) conversion_error(o, k, "a whole number");
  return static_cast<int>(v);
}

// Widened: the single-precision number widened to double precision (0.95
// becomes 0.949999988079071).
double widened(const Opt& o, int k = 1) { return static_cast<double>(single_word(o, k)); }

// Formatted-line pieces.

const char* const kCaution = "* Old option !! USE CAREFULLY ONLY IN APPLICATIONS PROGRAMS !!!";

// Store the run-time defaults.
//
// Defaults and option values keep the precision of the variable that holds
// them: every setting here is a double and takes its exact double value
// (0.95 is 0.95), while values read from OPTION lines arrive in single
// precision and are widened (0.95 becomes 0.949999988079071), those of
// AlphaBeta, TauOmega and GammaDelta too (tau and omega, the weights of
// G-inverse and A22-inverse in the H block, among them); the weights
// wGimA22i, lambda, wGi and wA22i and the method numbers are read from
// the value's text. Start values that are single-precision constants
// (thrchkdupl, thrchkdiag, thr_high_corr) are set as such in State.
void run_time_defaults(State& s) {
  s.wgima22i = 1.0;
  s.wgi = 1.0;
  s.wa22i = -1.0;
  s.wtau = 1.0;
  s.womega = 1.0;
  s.walpha = 0.95;
  s.wbeta = 0.05;
  s.wgamma = 0;
  s.wdelta = 0;
  s.customfreq = 0.5;
  s.customfreqscale = 0.5;
  s.whichfreq = 2;
  s.whichfreqscale = 2;
  s.whichscale = 1;
  s.minfreq = 0.05;
  s.lsuggest = true;
  s.whichtunedg = 2;
  s.thrwarncorag = 0.5;
  s.thrstopcorag = 0.3;
  s.thrcorag = 0.02;
  s.lmono = true;
  s.lcallrate = true;
  s.callrate = 0.9;
  s.lcallrate_a = true;
  s.callrate_a = 0.9;
  s.excl_thr = 0.02;
  s.excl_thr_snp = 0.1;
  s.thr_high_corr = 0.025;
  s.thr_hwe = 0.15;
  s.lreadsnp = true;
  s.opg.make = true;
  s.opgi.make = true;
  s.opa22.make = true;
  s.opa22i.make = true;
  s.opgima22i.make = true;
}

// Create option: acts bare or with the value 1 (on) or 0 (off); returns
// 1 for on, 0 for off, -1 when the line does not act.
int create_switch(const Opt& o) {
  if (o.bare()) return 1;
  if (!o.valued()) return -1;
  int v = truncated(o);
  return v == 1 ? 1 : v == 0 ? 0 : -1;
}

void create_option(const Opt& o, matrix_option& rec, const char* on_text, const char* off_text) {
  int c = create_switch(o);
  if (c == 1) {
    rec.make = true;
    say_switch(on_text, true);
  } else if (c == 0) {
    rec.make = false;
    say_switch(off_text, false);
  }
}

// Positions 6 to 32: the six matrices and the save switches.
void matrix_options(State& s) {
  create_option(look2("CreateG", "createG"), s.opg, "* CreateG (default=.false.)",
                "* NOT CreateG (default=.false.)");
  create_option(look2("CreateGInverse", "createGInverse"), s.opgi, "* CreateGInverse (default=.false.)",
                "* NOT CreateGInverse (default=.false.)");
  {
    Opt o = look2("ReadG", "readG");
    if (o.present()) {
      s.opg.read = true;
      s.opg.make = false;
      s.lreadsnp = false;
      say_switch("* ReadG (default=.false.)", true);
      if (o.valued()) {
        s.opg.file = o.xc(1);
        line(" * G file (default \"G\"): " + s.opg.file);
      }
    }
  }
  create_option(look2("CreateA22", "createA22"), s.opa22, "* CreateA22 (default=.false.)",
                "* NOT CreateA22 (default=.false.)");
  create_option(look2("CreateA22Inverse", "createA22Inverse"), s.opa22i,
                "* CreateA22Inverse (default=.false.)", "* NOT CreateA22Inverse (default=.false.)");
  {
    Opt o = look2("ReadA22", "readA22");
    if (o.present()) {
      s.opa22.read = true;
      s.opa22.make = false;
      say_switch("* Read A22 (default=.false.)", true);
      if (o.valued()) {
        s.opa22.file = o.xc(1);
        line(" * A22 file (default \"A22\"): " + s.opa22.file);
      }
    }
  }
  {
    Opt o = look2("ReadA22Inverse", "readA22Inverse");
    if (o.present()) {
      s.opa22i.read = true;
      s.opa22i.make = false;
      s.opa22.make = false;
      s.opgima22i.save = false;
      say_switch("* Read A22 Inverse (default=.false.)", true);
      if (o.valued()) {
        s.opa22i.file = o.xc(1);
        line(" * A22 Inverse file (default \"A22i\"): " + s.opa22i.file);
      }
    }
  }
  {
    Opt o = look2("ReadGInverse", "readGInverse");
    if (o.present()) {
      s.opgi.read = true;
      s.opgi.make = false;
      s.opg.make = false;
      s.opgima22i.save = false;
      s.lreadsnp = false;
      say_switch("* ReadGInverse (default=.false.)", true);
      if (o.valued()) {
        s.opgi.file = o.xc(1);
        line(" * G Inverse file (default \"Gi\"): " + s.opgi.file);
      }
    }
  }
  {
    Opt o = look2("CreateGmA22", "createGmA22");
    int c = create_switch(o);
    if (c == 1) {
      s.opgma22.make = true;
      say_switch(o.bare() ? "* Create GmA22 (default=.false.)" : "* CreateGmA22 (default=.false.)", true);
      if (!(s.opg.make || s.opg.read)) stop("Wrong option Create GmA22 either createG or readG");
      if (!(s.opa22.make || s.opa22.read)) stop("Wrong option Create GmA22 either createA22 or readA22");
    } else if (c == 0) {
      s.opgma22.make = false;
      say_switch("* NOT CreateGmA22 (default=.false.)", false);
    }
  }
  {
    Opt o = look2("CreateGimA22i", "createGimA22i");
    int c = create_switch(o);
    if (c == 1) {
      s.opgima22i.make = true;
      say_switch(o.bare() ? "* Create GimA22i (default=.false.)" : "* CreateGimA22i (default=.false.)", true);
      if (!(s.opgi.make || s.opgi.read)) stop("Wrong option Create GimA22i either createGi or readGi");
      if (!(s.opa22i.make || s.opa22i.read))
        stop("Wrong option Create GimA22i either createA22i or readA22i");
    } else if (c == 0) {
      s.opgima22i.make = false;
      say_switch("* NOT CreateGimA22i (default=.false.)", false);
    }
  }
  {
    Opt o = look2("ReadGmA22", "readGmA22");
    if (o.present()) {
      s.opgma22.read = true;
      for (matrix_option* r : {&s.opg, &s.opgi, &s.opa22, &s.opa22i, &s.opgma22, &s.opgima22i})
        r->make = false;
      s.opgma22.save = false;
      s.lreadsnp = false;
      say_switch("* Read GmA22 (default=.false.)", true);
      if (o.valued()) {
        s.opgma22.file = o.xc(1);
        line(" * GmA22 file (default \"GmA22\"): " + s.opgma22.file);
      }
    }
  }
  {
    Opt o = look2("ReadGimA22i", "readGimA22i");
    if (o.present()) {
      s.opgima22i.read = true;
      for (matrix_option* r : {&s.opgima22i, &s.opgi, &s.opa22i, &s.opg, &s.opa22}) r->make = false;
      s.opgima22i.save = false;
      s.lreadsnp = false;
      s.sameweights = true;
      say_switch("* Read GimA22i (default=.false.)", true);
      if (o.valued()) {
        s.opgima22i.file = o.xc(1);
        line(" * GimA22i file (default \"GimA22i\"): " + s.opgima22i.file);
      }
    }
  }

  // Save options act only when bare, except "SaveG".
  auto save_option = [](const Opt& o, matrix_option& rec, const char* text) {
    if (!o.bare()) return;
    rec.save = true;
    say_switch(text, true);
  };
  save_option(look2("SaveA22", "saveA22"), s.opa22, "* Save A22 matrix (default=.false.)");
  save_option(look2("SaveA22Inverse", "saveA22Inverse"), s.opa22i,
              "* Save A22 Inverse  matrix (default=.false.)");
  {
    Opt o = look2("SaveG", "saveG");
    if (o.present()) {
      s.opg.save = true;
      s.lsaveallg = o.valued() && o.xc(1) == "all";
      say_switch(s.lsaveallg ? "* Save all G Matrices (default=.false.)" : "* Save G Matrix (default=.false.)", true);
    }
  }
  save_option(look2("SaveGInverse", "saveGInverse"), s.opgi, "* Save G Inverse matrix (default=.false.)");
  save_option(look2("SaveGmA22Inverse", "saveGmA22Inverse"), s.opgima22i,
              "* Save GmA22 Inverse matrix (default=.false.)");
  {
    Opt o = look2("SaveGmA22", "saveGmA22");
    if (o.bare()) {
      s.opgma22.save = true;
      s.opgma22.make = true;
      say_switch("* Save GmA22 matrix (default=.false.)", true);
    }
  }

  // Switches acting when bare. "saveHinvOrig" is looked up twice.
  auto flag_option = [](std::string_view key, bool& flag, const char* text) {
    if (!look(key).bare()) return;
    flag = true;
    say_switch(text, true);
  };
  flag_option("saveHinv", s.savehinv, "* Save H Inverse matrix (default=.false.)");
  flag_option("saveHinvOrig", s.savehinvorig, "* Save H Inverse matrix with original ID (default=.false.)");
  flag_option("saveAinv", s.saveainv, "* Save A Inverse matrix (default=.false.)");
  flag_option("saveAinvOrig", s.saveainvorig,
              "* Save A Inverser matrix with origianl ID (default=.false.)");
  flag_option("saveGOrig", s.savegorig, "* Save G matrix with original ID (default=.false.)");
  flag_option("saveA22Orig", s.savea22orig, "* Save A22 matrix with Original ID (default=.false.)");
  flag_option("saveHinvOrig", s.savehinvorig, "* Save H Inverser with original ID (default=.false.)");
  flag_option("saveDiagGOrig", s.savegdiagorig,
              "* Save Diagonal of G matrix with original ID (default=.false.)");
  flag_option("readOrigId", s.lorigid,
              "* read original ID from col #10 in quenraddxx.ped (default=.false.)");
}

// "whichfreq" / "whichfreqScale": method, and with 4 a custom frequency.
void frequency_option(const Opt& o, int& which, double& custom, const char* custom_text,
                      const char* text) {
  if (!o.valued()) return;
  which = int_word(o);
  if (which == 4) {
    if (o.n < 2) stop("wrong input, two parameter are needed");
    const float c = single_word(o, 2);
    if (c == 0.0f) stop("wrong input, two parameter are needed");
    custom = static_cast<double>(c);
    std::string t = custom_text + std::to_string(which) + " ";
    runtime::append_item(t, c);
    line(t + " ");
  } else {
    line(text + std::to_string(which));
  }
}

// Value of a switch that acts when present: true bare or with 1, false
// with 0, unchanged otherwise.
void tristate(const Opt& o, bool& flag) {
  if (o.bare()) {
    flag = true;
  } else if (o.valued()) {
    int v = truncated(o);
    if (v == 1) flag = true;
    else if (v == 0) flag = false;
  }
}

// Positions 33 to 67: G, frequencies, quality control, comparison with A22.
void g_and_qc_options(State& s) {
  if (Opt o = look("whichG"); o.valued()) {
    s.opg.which = int_word(o);
    line(" * Which method to get G (default whichG=1): " + std::to_string(s.opg.which));
  }
  if (look("RegGonA").bare()) {
    s.lreggona = true;
    say_switch("* RegGonA (default=.false.)", true);
  }
  if (Opt o = look("weightedG"); o.valued()) {
    s.weightgfile = o.xc(1);
    s.lweightg = true;
    line(" * Weights for SNPs to create  G  ZDZ': " + s.weightgfile);
  }
  if (Opt o = look("FreqFile"); o.valued()) {
    s.freqfile = o.xc(1);
    line(" * Frequency file (default freqfile=\"freqdata\"): " + s.freqfile);
  }
  {
    Opt o = look("whichfreq");
    frequency_option(o, s.whichfreq, s.customfreq,
                     " * custom Frequency to Center Z=M-p to create G=ZZ'/k (default whichfreq = 2): ",
                     " * Frequency to Center Z=M-p to create G=ZZ'/k (default whichfreq = 2): ");
    if (o.valued()) s.whichfreqscale = s.whichfreq;
  }
  frequency_option(look("whichfreqScale"), s.whichfreqscale, s.customfreqscale,
                   " * custom Frequency to Scale(k) to create G=ZZ'/k (default whichfreqScale = 2): ",
                   " * Frequency to Scale(k) to create G=ZZ'/k (default whichfreqScale = 2): ");
  if (Opt o = look("whichScale"); o.valued()) {
    s.whichscale = int_word(o);
    line(" * Method to scale G =ZZ'/k (default whichScale = 0): " + std::to_string(s.whichscale));
  }

  if (Opt o = look("minfreq"); o.valued()) {
    s.minfreq = widened(o);
    line(" * Use only SNP with allele freq > minfreq (default minfreq = 0.05): " + fixed(s.minfreq, 6, 2));
  }
  if (Opt o = look("callrate"); o.present()) {
    s.lcallrate = true;
    if (o.n == 1) s.callrate = widened(o);
    line(" * Use only SNP with call rate > callrate (default call rate = 0.9): " + fixed(s.callrate, 6, 2));
  }
  auto report_switch = [](const Opt& o, bool& flag, const char* text) {
    if (!o.present()) return;
    flag = o.n == 1 ? truncated(o) == 1 : true;
    line(text);
  };
  report_switch(look("outcallrate"), s.loutcallrate, " * print call rate information for Locus and Individuals");
  report_switch(look("outparent_progeny"), s.loutallparentprog, " * print parent_progeny information");
  if (Opt o = look("whichsnpdiv"); o.valued()) {
    s.whichsnpdiv = truncated(o);
    line(" * which #snp divisor for parent progeny 1-effective, 2-total: " + std::to_string(s.whichsnpdiv));
  }
  if (Opt o = look("monomorphic"); o.present()) {
    tristate(o, s.lmono);
    say("* Clean monomorphic SNPs (default .true.): ", s.lmono);
  }
  if (Opt o = look("no_quality_control"); o.present()) {
    tristate(o, s.lnoqc);
    say("* No Quality Control Checks !!!!! (default .false.): ", s.lnoqc);
  }
  if (Opt o = look("callrateAnim"); o.present()) {
    s.lcallrate_a = true;
    if (o.n == 1) s.callrate_a = widened(o);
    line(" * Use Animals with  call rate > call rate (default call rate = 0.9): " + fixed(s.callrate_a, 6, 2));
  }
  if (look("saveCleanSNPs").bare()) {
    s.lsaveclean = true;
    say("* Save Clean SNP data to (SNP_file)_clean file (default .false.)");
  }
  if (Opt o = look("excludeCHR"); o.valued()) {
    int k = o.n < kValues ? o.n : kValues;
    s.excludechr.resize(k);
    std::string t = " * Exclude Chromosomes (default .false.): ";
    for (int i = 1; i <= k; ++i) {
      s.excludechr(i) = truncated(o, i);
      t += ifield(s.excludechr(i), 3);
    }
    s.lexcludechr = true;
    line(t);
  }
  if (Opt o = look("verify_parentage"); o.valued()) {
    s.verify_parent = int_word(o);
    line(" * Verify parent-progeny (default 3): " + std::to_string(s.verify_parent));
  }
  if (Opt o = look("sex_chr"); o.valued()) {
    s.xchr = truncated(o);
    line(" * Sex Chromosome (default 0) " + ifield(s.xchr, 3));
  }
  if (Opt o = look("high_correlation"); o.present()) {
    s.lhigh_corr = true;
    if (o.n == 1) s.thr_high_corr = widened(o);
    line(" * Verify high correlation for SNPs (default .false.). Locus allele freq within:" +
         fixed(s.thr_high_corr, 6, 3));
  }
  const char* moving =
      " * Calculate SNP effects with moving average (default .false.), # of adjacent SNP: ";
  if (Opt o = look("SNP_moving_average"); o.present()) {
    s.lsnp_moving_avg = true;
    if (o.n == 1) s.nsnpmavg = truncated(o);
    line(moving + std::to_string(s.nsnpmavg));
  }
  // Release 1.105 has neither "which_weight" nor "windows_variance": their
  // lines are ignored like any unknown option.
#if SDIST_GENOMIC_RELEASE != 105
  if (Opt o = look("which_weight"); o.valued()) {
    s.whichweight = truncated(o);
    if (o.n == 2 && s.whichweight == 3) s.nufba = widened(o, 2);
    line(" * SNP weight that is generated by Pennivar: " + std::to_string(s.whichweight));
    if (s.whichweight == 3) line(" * degree of belief for prior of van(SNP):" + fixed(s.nufba, 4, 1));
  }
  if (Opt o = look("windows_variance"); o.present()) {
    s.lvarqtlw = true;
    if (o.n == 1) s.nsnpmavg = truncated(o);
    line(moving + std::to_string(s.nsnpmavg));
  }
#endif
  if (Opt o = look("hwe"); o.present()) {
    s.lhwe = true;
    if (o.n == 1) s.thr_hwe = widened(o);
    line(" * Verify HWE for SNPs (default .false.): " + fixed(s.thr_hwe, 5, 2));
  }
  if (Opt o = look("threshold_diagonal_g"); o.present()) {
    s.lchkdiag = true;
    if (o.n == 1) s.thrchkdiag = widened(o);
    line(" * Set the exclusion threshold for diagonal of G (default .false.): " + fixed(s.thrchkdiag, 5, 2));
  }
  if (Opt o = look("exclusion_threshold"); o.valued()) {
    s.excl_thr = static_cast<double>(single_word(o) / 100.0f);
    line(" * Set the exclusion threshold to determine parent-progeny conflict (default 2): " +
         fixed(s.excl_thr * 100, 4, 1));
  }
  if (Opt o = look("exclusion_threshold_snp"); o.valued()) {
    s.excl_thr_snp = static_cast<double>(single_word(o) / 100.0f);
    line(" * Set the exclusion threshold to determine parent-progeny conflict for SNP locus (default 10): " +
         fixed(s.excl_thr_snp * 100, 6, 1));
  }
  if (Opt o = look("number_parent_progeny_evaluations"); o.valued()) {
    s.numparprogev = truncated(o);
    line(" * Set the number of paretn-progeny evaluations for exclusion of SNPS with parent-progeny "
         "conflicts (default 100): " +
         std::to_string(s.numparprogev));
  }

  if (Opt o = look("thrWarnCorAG"); o.valued()) {
    s.thrwarncorag = widened(o);
    line(" * Set the threshold to issue a warning if low cor(A22,G) (default 0.5): " + fixed(s.thrwarncorag, 4, 1));
  }
  if (Opt o = look("thrStopCorAG"); o.valued()) {
    s.thrstopcorag = widened(o);
    line(" * Set the threshold to Stop the analysis if low cor(A22,G) (default 0.3): " + fixed(s.thrstopcorag, 4, 1));
  }
  if (Opt o = look("threshold_duplicate_samples"); o.valued()) {
    s.thrchkdupl = widened(o);
    line(" * Set the threshold to check duplicate samples (default 0.9): " + fixed(s.thrchkdupl, 7, 3));
  }
  if (Opt o = look("thrCorAG"); o.valued()) {
    s.thrcorag = widened(o);
    line(" * Set the threshold of A22 to calculate cor(A22,G) (default 0.02): " + fixed(s.thrcorag, 4, 1));
  }
#if SDIST_GENOMIC_RELEASE != 105
  if (look("plotpca").present()) {
    s.lplotpca = true;
    say("* Plot principal components G (default .false): ", true);
  }
#endif
  if (Opt o = look("savePLINK"); o.present()) {
    s.saveplink = true;
    if (o.n == 1) s.whichplink = truncated(o);
    say_switch("* Save data in PLINK format (default=.false.)", true);
  }
  if (Opt o = look("tunedG"); o.valued()) {
    s.lsuggest = true;
    s.whichtunedg = int_word(o);
    if (s.whichtunedg == 0) s.lsuggest = false;
    line(" * Create a tuned G (default = 2): " + std::to_string(s.whichtunedg));
  }
}

// "AlphaBeta", "TauOmega", "GammaDelta": exactly two values.
void pair_option(const Opt& o, double& a, double& b, const char* text) {
  if (!o.valued()) return;
  if (o.n != 2) stop("OPTION ", o.key, ": Two paremeters are need");
  a = widened(o, 1);
  b = widened(o, 2);
  line(text + fixed(a, 6, 2) + fixed(b, 6, 2));
}

// Positions 68 to 92: weights, methods, output, threads, messages.
void weight_and_output_options(State& s) {
  if (Opt o = look("whichMatVecMult"); o.valued()) {
    s.whichmatvec = int_word(o);
    line(" * Method to compute matrix-vector multiplication (whichMatVec = 1): " + std::to_string(s.whichmatvec));
  }
  if (Opt o = look("wGimA22i"); o.valued()) {
    s.wgima22i = double_word(o);
    say("* weight GimA22i (default wGimA22i=1):", s.wgima22i);
    say(kCaution);
    say("* GimA22i MAY BE ALREADY WEIGHTED");
  }
  if (Opt o = look("lambda"); o.valued()) {
    s.wgima22i = double_word(o);
    s.sameweights = true;
    say("* weight lambda (default lambda=1):", s.wgima22i);
  }
  if (Opt o = look("wGi"); o.valued()) {
    s.wgi = double_word(o);
    say("* weight Gi (default wGi=1):", s.wgi);
    say(kCaution);
  }
  if (Opt o = look("wA22i"); o.valued()) {
    s.wa22i = double_word(o);
    say("* weight A22i (default wA22i=1):", s.wa22i);
    say(kCaution);
  }
  if (Opt o = look("sameWeights"); o.valued()) {
    int v = int_word(o);
    if (v == 1) s.sameweights = true;
    else if (v == 0) s.sameweights = false;
    say("* Weights to GimA22i equal or different (default=.true.) :", s.sameweights);
    say(kCaution);
    if (s.sameweights) {
      say("Weight is  wGmiA22i*GimA22i:", s.wgima22i);
    } else {
      say("Weights are wGi*Gi + (wA22i)*A22i");
      say("    - wGi*Gi:", s.wgi);
      say("    - wA22i*A22i:", s.wa22i);
    }
  }
  if (Opt o = look("alpha"); o.valued()) {
    s.walpha = widened(o);
    say("* alpha (default=1.0) :", s.walpha);
  }
  if (Opt o = look("beta"); o.valued()) {
    s.wbeta = widened(o);
    say("* beta (default=1.0) :", s.wbeta);
  }
  pair_option(look("AlphaBeta"), s.walpha, s.wbeta, " * AlphaBeta defaults alpha=0.95, beta=0.05) :");
  pair_option(look("TauOmega"), s.wtau, s.womega, " * TauOmega (defaults tau=1.0, omega=1.0) :");
  pair_option(look("GammaDelta"), s.wgamma, s.wdelta, " * GammaDelta (defaults gamma=0.0, delta=0.0) :");

  if (Opt o = look("whichA22"); o.valued()) {
    s.opa22.which = int_word(o);
    say("* Which method to get A22(whichA22=2):", s.opa22.which);
  }
  if (Opt o = look("whichA22i"); o.valued()) {
    s.opa22i.which = int_word(o);
    say("* Which method to get A22 Inverse (whichA22i=3):", s.opa22i.which);
  }
  if (Opt o = look("whichGi"); o.valued()) {
    s.opgi.which = int_word(o);
    say("* Which method to get G Inverse (whichGi=3):", s.opgi.which);
  }

  if (Opt o = look("graphics"); o.present()) {
    s.lgraph = true;
    say_switch("* Create graphs with GNUPLOT (default=.false.)", true);
    if (o.n == 1) {
      s.ngraphic = truncated(o);
      line(" * Time for graphics: " + std::to_string(s.ngraphic));
    }
  }
  if (Opt o = look("plotsnp"); o.valued()) {
    s.plotsnp = truncated(o);
    line(" * Plot snp effects (1- abs(y), or 2- abs(y/sd) (default=2): " + std::to_string(s.plotsnp));
  }
  if (Opt o = look("nthreads"); o.valued()) {
    int n = free_int_word(o);
    line(" * Set number of threads to: " + std::to_string(n));
    setnumber_of_threads(n);
  }
  if (Opt o = look("nthreadsiod"); o.valued()) {
    s.nthriod = free_int_word(o);
    line(" * Set number of threads for iod matvac to: " + std::to_string(s.nthriod));
  }
  if (Opt o = look("msg"); o.valued()) {
    s.msg = int_word(o);
    line(" * Message log output (default=0): " + std::to_string(s.msg));
  }
  if (Opt o = look("binaries_files"); o.valued()) {
    int v = int_word(o);
    if (v == 1) s.lbin = true;
    else if (v == 0) s.lbin = false;
    say("* Matrix in binary format(default=.true.) :", s.lbin);
  }
  if (look("saveAscii").bare()) {
    s.lbin = false;
    say("* Matrix in Ascii format(default=binary)");
  }
  if (look("new_format").bare()) {
    s.lnewfmt = true;
    say_switch("* New format (default=.false.)", true);
  }
  if (look("old_format").bare()) {
    s.lnewfmt = false;
    say("* Set OLD format to read and save matrices");
  }
  if (look2("CheckA22Inverse", "checkA22Inverse").bare()) {
    s.opa22i.test = true;
    say_switch("* CheckA22Inverse (default=.false.)", true);
  }
  if (look2("CheckGInverse", "checkGInverse").bare()) {
    s.opgi.test = true;
    say_switch("* CheckGInverse (default=.false.)", true);
  }
}

bool made_or_read(const matrix_option& r) { return r.make || r.read; }

void final_checks(State& s) {
  // 1. G methods 2 to 4 fix the frequencies and the scale.
  if (s.opg.which >= 2 && s.opg.which <= 4) {
    s.whichscale = 1;
    s.whichfreq = 2;
    s.whichfreqscale = 2;
  }
  // 2. H methods 4 and 2 choose the matrices.
  if (s.whichh == 4) {
    s.opa22i.make = false;
    s.opgi.make = false;
    s.opgima22i.make = false;
    if (!s.opg.read) s.opg.make = true;
    if (!s.opa22.read) s.opa22.make = true;
  } else if (s.whichh == 2) {
    if (!s.opgma22.read) s.opgma22.make = true;
    if (!s.opa22i.read) {
      s.opa22.make = true;
      s.opa22i.make = true;
    }
  }
  // 3. GimA22i needs at least one of its inverses.
  if (s.opgima22i.make && !s.opgi.make && !s.opgi.read && !s.opa22i.make && !s.opa22i.read) {
    say("gicreate", s.opgi.make, "giread", s.opgi.read, "a22icreate", s.opa22i.make, "A22iread",
        s.opa22i.read);
    stop("GimA22i create but not Gi or A22i are created");
  }
  // 4.
  if (s.opgima22i.read) s.sameweights = true;
  // 5. Different weights switch the same weight off.
  if ((s.wgi != 1.0 || s.wa22i != -1.0) && s.sameweights) {
    say("Different weights are used but sameWeight is TRUE. wGi:", s.wgi, "wA22i:", s.wa22i);
    line(" sameWeights set to false");
    s.sameweights = false;
  }
  // 6.
  if (s.whichfreqscale == 1 && s.whichscale == 3) stop(" Checks options 0.5 AF and Scale as in Gianola is not valid");
  // 7.
  if (s.xchr > 0 && !s.lchrinfo) stop(" Sex chromosome was set but not map information was provided !! ");
  // 8.
  if (s.lnoqc) {
    s.lmono = false;
    s.lcallrate = false;
    s.lcallrate_a = false;
    s.verify_parent = 0;
    s.minfreq = 0;
  }

  // Combinations that could only end in an unrelated failure later in the
  // setup are refused here, naming the options.
  //
  // G is compared with A22 and its removed animals are cleared in A22 too:
  // a made G needs A22 made or read.
  if (s.opg.make && !made_or_read(s.opa22)) {
    if (s.opa22i.read)
      stop("OPTION ReadA22Inverse switches CreateA22 off, but G is created and needs A22: add OPTION ReadA22 "
           "or OPTION CreateG 0");
    stop("OPTION CreateA22 0: G is created and needs A22: add OPTION ReadA22 or OPTION CreateG 0");
  }
  // A22 is built by one of the methods 1 to 4 only.
  if (s.opa22.make && (s.opa22.which < 1 || s.opa22.which > 4))
    runtime::stop_text(" OPTION whichA22 " + std::to_string(s.opa22.which) +
                       ": the method to create A22 must be 1, 2, 3 or 4");
  // An H-inverse file must hold the genomic block.
  if (s.whichh == 3 && (s.savehinv || s.savehinvorig)) {
    const char* opt = s.savehinv ? "OPTION saveHinv" : "OPTION saveHinvOrig";
    if (s.sameweights && !made_or_read(s.opgima22i))
      stop(opt, ": the H-inverse needs GimA22i, which is neither created nor read (OPTION CreateGimA22i 0)");
    if (!s.sameweights && !made_or_read(s.opgi))
      stop(opt, ": the H-inverse with different weights (sameWeights 0) needs the G-inverse, which is "
           "neither created nor read");
    if (!s.sameweights && !made_or_read(s.opa22i))
      stop(opt, ": the H-inverse with different weights (sameWeights 0) needs the A22-inverse, which is "
           "neither created nor read");
  }
}

}  // namespace

void getoptionul(std::string_view name_capital, std::string_view name_small, int& n, Vec<float>& x,
                 Vec<std::string>& xc) {
  n = -1;
  x.fill(0.0f);
  xc.fill(std::string());
  Opt o = look2(name_capital, name_small);
  n = o.n;
  if (n < 0) return;
  for (i64 j = 1; j <= 3; ++j) {
    if (j <= x.size()) x(j) = o.x(j);
    if (j <= xc.size()) xc(j) = o.xc(j);
  }
}

void defaults_and_checks_gs() {
  State& s = state();
  run_time_defaults(s);
  runtime::out_line("");

  if (Opt o = look("tol_ginv"); o.valued()) {
    s.tol_ginv = widened(o);
    say("* tolerance (default=1d-10):", s.tol_ginv);
  }
  Opt snp = look("SNP_file");
  if (snp.valued()) {
    line("");
    line("Options read from parameter file:");
    line("");
    s.snpfile = snp.xc(1);
    s.snpfileid = snp.n == 2 ? snp.xc(2) : s.snpfile + "_XrefID";
    s.lsnp = true;
    s.whichh = 3;
    line(" * SNP file: " + s.snpfile);
    line(" * SNP Xref file: " + s.snpfileid);

    if (Opt o = look("H_method"); o.valued()) {
      s.whichh = int_word(o);
      say("* H Genomic Relationship method (WhichH=3): ", s.whichh);
    }
    if (Opt o = look("chrinfo"); o.valued()) {
      s.chrinfofile = o.xc(1);
      s.lchrinfo = true;
      say("* Map file: ", s.chrinfofile);
    }
    if (Opt o = look("maxsnp"); o.valued()) {
      int v = truncated(o);
      line("* Maximun number of SNP (default=" + std::to_string(s.maxsnp) + "): " + std::to_string(v));
      s.maxsnp = v;
    }
    matrix_options(s);
    g_and_qc_options(s);
    weight_and_output_options(s);
  }
  look("end");  // closes the list; no effect

  final_checks(s);
}

// The threaded build sets the counts (genomic_threaded.cpp).
#ifndef SDIST_MYMKL
void setnumber_of_threads(int /*n*/) { say("set number of threads is off, compile with OpenMP"); }

void setnumber_of_threads_iod(int /*n*/) { say("set number of threads iod is off, compile with OpenMP"); }
#endif

}  // namespace genomic
