// The sampler run: start line, model and options, data counting,
// thresholds, prompts, model checks, loading and the frame of the rounds.
#include <limits>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/textop_print.h"
#include "frame/parfile.h"
#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"
#include "sampler/morlaine_files.h"
#include "sparse/sparsem.h"

namespace Morlaine {

const Variant& variant() {
  // Its liability step is draw_liabilities(true).
  static const Variant v = [] {
    Variant x{"MORLAINE ver. 2.102", defaults_and_checks, liability, gibbssub};
    x.liability_scale = 1;
    return x;
  }();
  return v;
}

bool stored_round(int round) {
  const State& st = state();
  return round > st.BURNIN && round % st.NINT == 0;
}

int nkept() { return state().NKEPT; }

void mydate_and_time(std::string_view text) {
  runtime::out_line(" " + std::string(text) + machine::date_time_text());
}

namespace {

// Integers answered on standard input, separated by blanks, commas or line
// ends; stops with the question when the input ends or a word is not an
// integer.
class Answers {
 public:
  int next(std::string_view question) {
    while (words_.empty()) {
      std::string line;
      if (!runtime::read_stdin_line(line))
        runtime::stop("no answer to \"" + std::string(question) + "\" on standard input");
      std::size_t p = 0;
      while (p < line.size()) {
        while (p < line.size() && (line[p] == ' ' || line[p] == ',' || line[p] == '\t' || line[p] == '\r')) ++p;
        if (p >= line.size()) break;
        std::size_t e = p;
        while (e < line.size() && line[e] != ' ' && line[e] != ',' && line[e] != '\t' && line[e] != '\r') ++e;
        words_.push_back(line.substr(p, e - p));
        p = e;
      }
    }
    std::string w = words_.front();
    words_.erase(words_.begin());
    int v = 0;
    if (!numtext::read_int_as(w, v))
      runtime::stop("answer \"" + w + "\" to \"" + std::string(question) + "\" is not an integer");
    return v;
  }

 private:
  std::vector<std::string> words_;
};

void prompts() {
  State& st = state();
  Answers in;
  const char* q1 = " number of samples and length of burn-in";
  runtime::out_line(q1);
  st.NSAMPLES = in.next(q1);
  st.BURNIN = in.next(q1);
  runtime::say(st.NSAMPLES, st.BURNIN);
  if (st.NSAMPLES < 1) runtime::stop("number of samples must be at least 1; read", st.NSAMPLES);
  if (st.BURNIN < 0) runtime::stop("length of burn-in must not be negative; read", st.BURNIN);
  const char* q2 = "Give n to store every n-th sample? (1 means store all samples)";
  runtime::out_line(q2);
  // The answer of the first question may hold more words: they are not
  // answers to this one.
  Answers in2;
  st.NINT = in2.next(q2);
  runtime::say(st.NINT);
  if (st.NINT < 1) runtime::stop("n to store every n-th sample must be at least 1; read", st.NINT);
}

}  // namespace

void option_arrays() {
  State& st = state();
  const model::State& m = model::state();
  st.CAT = Vec<int>(m.ntrait, 0);
  st.NSOL = Vec<int>(m.neff, 0);
  st.NDB = Vec<int>(m.neff + 1, 0);
  st.RESID = Vec<int>(m.ntrait, 0);
  st.NSOL_COUNT = m.neff;
}

void data_tables() {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  st.NLEVTOT = 0;
  for (int e = 1; e <= ne; ++e) st.NLEVTOT += m.nlev(e);
  // Levels are row numbers of the hash matrices (4-byte).
  if (st.NLEVTOT > std::numeric_limits<std::int32_t>::max() - 1)
    runtime::stop("total number of levels", st.NLEVTOT, "too large");
  st.NEQ = static_cast<i64>(nt) * st.NLEVTOT;
  record_length();
  runtime::say("Data record length =", st.RECLEN);
  st.SUMG = Vec<Mat<double>>(ne);
  st.SSG = Vec<Mat<double>>(ne);
  for (int e = 1; e <= ne; ++e) {
    st.SUMG(e).resize(model::maxcorr, model::maxcorr);
    st.SSG(e).resize(model::maxcorr, model::maxcorr);
  }
  st.SUMR.resize(nt, nt);
  st.SSR.resize(nt, nt);

  count_records();
  st.XY = Vec<double>(st.NEQ);
  st.XYOLD = Vec<double>(st.NEQ);
  st.SOL = Vec<double>(st.NEQ);
  st.SOLS = Vec<double>(st.NEQ);
  st.SOL2 = Vec<double>(st.NEQ);
  st.ADDRESS.resize(ne, nt);
  st.WEIGHT_COV.resize(ne, nt);
  st.Y = Vec<float>(nt);
  st.Y_ORIG = Vec<float>(nt);
  st.E = Vec<double>(nt);
  st.INDATA = Vec<float>(st.RECLEN);
  st.INLEVEL = Vec<i64>(st.RECLEN);
}

void sum_levels() {
  State& st = state();
  const model::State& m = model::state();
  st.SUMNLEV = Vec<i64>(m.neff);
  for (int e = 2; e <= m.neff; ++e) st.SUMNLEV(e) = st.SUMNLEV(e - 1) + m.nlev(e - 1);
}

void data_part() {
  State& st = state();
  const int ne = model::state().neff;
  sparsem::zero_sparse_hashm(st.XX, st.NLEVTOT);
  st.DF_RANDOM = Vec<int>(ne, 0);
  st.NPED = Vec<int>(ne, 0);
  st.XY.fill(0);
  check_param_gibbs();
  check_file_limits();

  load_records();
  runtime::say("Missing traits found in ", st.NREC_MISSING, " records");
  gibbs::convert_hash_ija_full(st.XX_IJA, st.XX);
  st.XX_NNZ = st.XX.filled();
  sparsem::deall_sparse_hashm(st.XX);
  runtime::say("read ", st.NREC, " records in ", machine::second(), " s,  ", st.XX_NNZ, " nonzeroes");
}

void start_run(const Variant& v) {
  State& st = state();
  // Step 1: program::run has set the floating-point mode.
  mydate_and_time(v.start);
  parfile::read_parameters();
  // The set of the run's files is the run's from here on (".gibbs.lock",
  // Morlaine's and Morlaineb's alike): a second sampler run in the folder
  // stops here, naming this one.
  outfile::hold_set(".", "gibbs");
  textop::print_parameters(v.version);
  const model::State& m = model::state();
  const int ne = m.neff;

  option_arrays();
  v.defaults_and_checks();
  genomic::defaults_and_checks_gs();
  if (v.after_options) v.after_options();

  data_tables();
  setup_thresholds();
  prompts();

  sum_levels();
  // "gibbs_samples" is opened at its first sample (morlaine_files.h).
  st.ORIG_R = m.r;
  bool groups = false;
  for (int e = 1; e <= ne; ++e)
    if (m.randomnumb(e) > 0) groups = true;
  if (groups) st.ORIG_G = m.g;
  else st.ORIG_G = Vec<Mat<double>>();
  st.SOL.fill(0);
  st.SOLS.fill(0);
  st.SOL2.fill(0);

  if (st.CONT) continuation();

  data_part();
  name_one_category_levels();

  relationships();

  build_point_diag();

  prepare_rounds();

  st.t1 = machine::second();
  mydate_and_time("* Start Gibbs iteration");

}

threads::Companion* companion() {
  State& st = state();
  try {
    if (!st.companion) st.companion = std::make_unique<threads::Companion>();
  } catch (...) {  // no memory for it: as refused
    return nullptr;
  }
  // The groups' draws call LAPACK (pos_def): fitted with the BLAS layer's
  // charge.
  return st.companion->start(blasthreads::calls()) ? st.companion.get() : nullptr;
}

void end_run(const Variant&) {
  State& st = state();
  st.companion.reset();  // its work is done: the thread joined
  const float t2 = machine::second();
  runtime::say("elapsed time per iteration ", (t2 - st.t1) / static_cast<float>(st.NSAMPLES), " : total",
               t2 - st.t1);
  mydate_and_time("* End of iteration");
  report_liability_bounds();

  // The files of the run's state (what a continuation goes on from:
  // "gibbs_samples", "fort.99", "binary_final_solutions", "last_solutions";
  // and "all_solutions", "final_solutions") are completed here, at the very
  // end. Every one is written under a temporary name (those the rounds add
  // to since their first stored round) and they take their names here
  // together, with the stopping signals held off: a run stopped anywhere
  // before leaves the earlier run's files as they were, one stopped after
  // has the whole new set. Nothing reads them back in the run. They are
  // completed "gibbs_samples" first and "last_solutions" last (end_block),
  // and renamed in that order: a kill that cannot be caught between two
  // renames leaves the two of different rounds or of different runs, which
  // a continuation refuses, naming them (a continuation's "gibbs_samples"
  // holds the earlier run's samples as well, so its round shows it); the
  // kept order (the folder synced after the first rename and before the
  // last) makes a crash of the system leave no other mix.
  outfile::Group state_files(outfile::Group::Order::kept);
  complete_round_files();
  end_block();
  // Without a stored sample the run writes no solution files: an earlier
  // run's would stand beside this run's state as if they were its own. They
  // go at the commit, after the renames.
  if (nkept() < 1) {
    state_files.remove_earlier("final_solutions");
    state_files.remove_earlier("binary_final_solutions");
  }
  state_files.commit();
  mydate_and_time("* End program");
}

void run(const Variant& v) {
  State& st = state();
  // The set start_run takes is given back at the end, however the run ends.
  const outfile::SetScope set;
  start_run(v);
  for (st.ROUND = st.NCONT + 1; st.ROUND <= st.NCONT + st.NSAMPLES; ++st.ROUND) one_round(v);
  st.ROUND = st.NCONT + st.NSAMPLES;
  end_run(v);
}

}  // namespace Morlaine
