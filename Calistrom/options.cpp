// Command line of Calistrom: the usage text, the check that a file exists,
// the defaults and the lookup of every option with its checks, and the
// reader of the record layouts that "--fmt" may give.
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "calistrom.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/textutil.h"
#include "records/cmdarg.h"

namespace Calistrom {

namespace {

std::string usage_text(const std::string& message) {
  return "\n  USAGE\n     calistrom --pedfile PEDFILE [ ... ]\n\n      " + message + "\n";
}

[[noreturn]] void usage_stop(const std::string& message) { runtime::stop_text(usage_text(message)); }

// The integer of an option's first value; a value that is not an integer
// stops the run.
int option_int(const std::string& option, const std::string& text) {
  const std::string t(textutil::trim(text));
  int v = 0;
  if (!numtext::read_int_as(t, v))
    runtime::stop("Input conversion error: the value of " + option + " is not an integer:", t);
  return v;
}

struct Option {
  int count = -1;
  std::vector<std::string> text;
};

Option lookup(const char* name) {
  Option o;
  cmdarg::getcmdarg(name, o.count, o.text);
  return o;
}

void echo(const char* name, const Option& o) {
  std::vector<int> ivals;
  cmdarg::printcmdarg(name, o.count, ivals, o.text);
}

}  // namespace

void usage(const std::string& message, bool stop) {
  if (stop) usage_stop(message);
  runtime::out(usage_text(message));
}

void exfile(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(name, ec))
    runtime::stop_text("Error in open \"" + std::string(textutil::rtrim(name)) + "\" file not exist");
}

// Reads the record layouts that "--fmt" accepts: a parenthesised list of
// items separated by commas, each Aw (or A alone: the identifier's 20
// characters), Iw, nX (or X) and Tc, with an optional repeat count before A
// and I; letters in either case, blanks ignored. The data items must be
// three A items and, with "--yob", an I item next. Anything else is refused:
// the text never reaches a formatted-input library.
RecordFormat parse_record_format(const std::string& text, bool lyob, bool& ok) {
  RecordFormat fmt;
  ok = false;
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (s.size() < 2 || s.front() != '(') return fmt;
  std::size_t close = s.find(')');
  if (close == std::string::npos || s.find('(', 1) != std::string::npos) return fmt;
  std::string body = s.substr(1, close - 1);
  if (body.empty()) return fmt;
  std::size_t p = 0;
  auto number = [&](int& v) {
    std::size_t b = p;
    long long x = 0;
    while (p < body.size() && std::isdigit(static_cast<unsigned char>(body[p]))) {
      x = x * 10 + (body[p] - '0');
      if (x > 1000000) return false;
      ++p;
    }
    if (p == b) return false;
    v = static_cast<int>(x);
    return true;
  };
  while (true) {
    int rep = 1;
    bool has_rep = number(rep);
    if (p >= body.size()) return fmt;
    char k = body[p++];
    int w = 0;
    if (k == 'A') {
      bool has_w = number(w);
      if (has_w && w == 0) return fmt;
      if (has_rep && rep == 0) return fmt;
      for (int r = 0; r < rep; ++r) fmt.items.push_back({'A', w});
    } else if (k == 'I') {
      if (!number(w) || w == 0 || (has_rep && rep == 0)) return fmt;
      for (int r = 0; r < rep; ++r) fmt.items.push_back({'I', w});
    } else if (k == 'X') {
      if (has_rep && rep == 0) return fmt;
      fmt.items.push_back({'X', rep});
    } else if (k == 'T') {
      if (has_rep || !number(w) || w == 0) return fmt;
      fmt.items.push_back({'T', w});
    } else {
      return fmt;
    }
    if (p == body.size()) break;
    if (body[p] != ',') return fmt;
    ++p;
    if (p == body.size()) return fmt;
  }
  // The data items in order must read the three identifiers (and the year).
  std::string kinds;
  for (const FmtItem& it : fmt.items)
    if (it.kind == 'A' || it.kind == 'I') kinds.push_back(it.kind);
  std::string need = lyob ? "AAAI" : "AAA";
  if (kinds.size() < need.size() || kinds.compare(0, need.size(), need) != 0) return fmt;
  ok = true;
  return fmt;
}

void defaults_and_checks(State& st, const std::vector<std::string>& args) {
  (void)args;
  Settings& s = st.set;
  s = Settings{};

  Option o = lookup("--help");
  if (o.count >= 0) usage_stop(" ");

  o = lookup("--pedfile");
  if (o.count < 1) usage_stop(" ");
  s.arch = textutil::trim(o.text[0]);
  exfile(s.arch);
  runtime::out_line("");
  runtime::out_line(" Options");
  echo("--pedfile", o);

  o = lookup("--method");
  if (o.count >= 0) {
    echo("--method", o);
    if (o.count < 1) usage_stop("--method METHOD not given !!");
    int m = option_int("--method", o.text[0]);
    if (m < 1 || m > 3) usage_stop("--method WRONG option <1,2,3>");
    s.method = m;
  }
  s.lml = s.method == 3;
  s.memory = s.method == 2;

  o = lookup("--niter");
  if (o.count >= 0) {
    echo("--niter", o);
    if (o.count < 1) usage_stop("--niter NITER not given !!");
    s.niter = option_int("--niter", o.text[0]);
  }
  o = lookup("--ngen");
  if (o.count >= 0) {
    echo("--ngen", o);
    if (o.count < 1) usage_stop("--ngen NGEN not given !!");
    s.ngen = option_int("--ngen", o.text[0]);
  }
  o = lookup("--mngen");
  if (o.count >= 0) {
    echo("--mngen", o);
    if (o.count < 1) usage_stop("--mngen MNGEN not given !!");
    s.mngen = option_int("--mngen", o.text[0]);
  }
  o = lookup("--yob");
  if (o.count >= 0) {
    echo("--yob", o);
    s.lyob = true;
  }
  o = lookup("--fmt");
  if (o.count >= 0) {
    echo("--fmt", o);
    if (o.count < 1) usage_stop("--fmt FORMAT not given !!");
    std::string v(textutil::trim(o.text[0]));
    if (v.compare(0, 4, "free") == 0) {
      s.xff = 1;
    } else if (!v.empty() && v[0] == '(') {
      bool ok = false;
      parse_record_format(v, s.lyob, ok);
      if (!ok)
        usage_stop("--fmt FORMAT, can not be used: " + v +
                   (s.lyob ? "  (three A items, then an I item for the year of birth; X, T allowed) !!"
                           : "  (three A items; X, T allowed) !!"));
      s.xff = 0;
      s.xfmt = v;
    } else {
      usage_stop("--fmt FORMAT, wrong input <\"free\", \"(...)\">  !!");
    }
  }
  o = lookup("--sfile");
  if (o.count >= 0) {
    echo("--sfile", o);
    if (o.count < 1) usage_stop("--sirefile SIRE FILENAME not given !!");
    s.sirefile = textutil::trim(o.text[0]);
    s.mating = true;
    s.inball = false;
  }
  o = lookup("--dfile");
  if (o.count >= 0) {
    echo("--dfile", o);
    if (o.count < 1) usage_stop("--sirefile DAM FILENAME not given !!");
    s.damfile = textutil::trim(o.text[0]);
    s.mating = true;
    s.inball = false;
  }
  o = lookup("--allped");
  if (o.count >= 0) {
    echo("--allped", o);
    s.inball = true;
  }
  o = lookup("--noallped");
  if (o.count >= 0) {
    echo("--noallped", o);
    s.inball = false;
  }

  if (s.mating && (textutil::trim(s.sirefile).empty() || textutil::trim(s.damfile).empty()))
    usage_stop("Error both sirefile and damfile need to be included");
  if (s.niter > 1 && !s.lyob) usage_stop("If --niter >1 --yob YOB need to be given");
  // A round count below 1 would leave every coefficient at its "not
  // computed" value -1 and write that as a result.
  if (s.niter < 1 && s.lyob) usage_stop("--niter NITER must be at least 1 !!");
}

}  // namespace Calistrom
