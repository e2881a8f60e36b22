// The sampler's files: their writers and the lists they share with the
// readers of a continuation run.
//
// Lists (from the run state and model::g, model::r at the time of the call):
// - the (co)variance list: for every random group (randomnumb(e) > 0) in
//   increasing e, the elements (r, c), r <= c, of its matrix of order
//   randomnumb(e) * ntrait, row by row, that are not 0 (a NaN counts as not
//   0); then those of the residual matrix. Its length is V.
// - the threshold list: for every categorical trait k = 1..NTHR the
//   thresholds TI(k, j), j = MTHR(k) .. NCAT(k) - 1. Its length is T.
//
// Files added to at every stored round ("gibbs_samples", "fort.99",
// "all_solutions"): every run writes them as new files under temporary
// names, flushed and every write checked at every stored round. A fresh run
// starts them empty; a continuation copies what it keeps of the earlier run
// ("gibbs_samples" whole, the LOGLIK_KEEP bytes of "fort.99" it read back)
// into them first. The files written once at the end ("final_solutions",
// "binary_final_solutions", "last_solutions") are written under temporary
// names too. At the normal end of the run all of them take their names
// together (end_run); a run that stops before leaves the earlier run's files
// complete and as they were, so the files in the folder are always one
// run's set. A run that stored no round still replaces "gibbs_samples" and
// "fort.99" (empty; a continuation's hold what it read back) beside its new
// "last_solutions".
//
// A number that does not fit its field in a text file stops the run before
// the line that would hold it is written (layout::Fields): a solution or SD
// that is not a finite number; a round number past the 8 columns of
// "gibbs_samples"; a descriptor of its header past 5 columns. A file written
// once at the end is then not written. The lines of a round are made before
// its round file is touched; the stop removes the run's new file, and the
// earlier run's file stays as it was.
//
// Call order in a run (who calls what):
//   data_part        check_file_limits()            before the first round
//   stored round     store_loglik(LOGL), store_samples(), store_all_solutions()
//                    (with "fixed_var": store_all_solutions() only)
//   continuation     continuation()                 before the data are loaded
//   end of the rounds  complete_round_files()
//   end block        end_block(): store_final_solutions()  "solution" / "fixed_var"
//                    summaries(), store_last_solutions()   unless "fixed_var"
//                    dic()
//                    store_final_solutions_binary()
//                    store_file_digests(), "last_solutions" completed  last
//                    (its records: store_last_solutions, then the run's
//                    settings and the digests of the files read back)
//   before "* End program"  the files renamed together
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/framed.h"
#include "frame/matrix.h"
#include "frame/model.h"

namespace Morlaine {

// Lengths of the two lists.
i64 covariance_count();  // V
i64 threshold_count();   // T
// The lists themselves, in file order.
Vec<double> covariance_list();
Vec<double> threshold_list();

// Where each entry of the (co)variance list lives: effect e of the group
// (0 for the residual matrix), row and column, and the four descriptors of
// the header of "gibbs_samples".
struct CovariancePosition {
  int e = 0;
  i64 r = 0, c = 0;
  i64 desc[4] = {0, 0, 0, 0};
};
std::vector<CovariancePosition> covariance_positions();
// Walks the entries: f(e, r, c, value, descriptor 1 .. 4).
template <class F>
void walk_covariance_positions(F&& f);

// Largest V + T the files can hold: positions are written in five
// columns in the header of "gibbs_samples".
inline constexpr i64 max_sampled_values = 99999;
// Refuses, with a message, a model whose sampled values and thresholds do
// not fit the files (only when the (co)variances are sampled).
void check_file_limits();
// For readers: stops unless a count read from a file equals the model's:
// " <file>: <what> <read> read; the model gives <expected>".
void check_count(const std::string& file, std::string_view what, i64 read, i64 expected);

// A stored round of a run whose (co)variances are sampled: the header of
// "gibbs_samples" before the first sample of a fresh run (SAMPLES_FIRST),
// then one sample: ROUND and V + T (two I8 fields), the V values and the T
// thresholds rounded to single precision, seven G12.4 fields a line (an
// empty line ends a sample whose count is a multiple of 7). The threshold
// list is left in WK.
void store_samples();
// One line of "fort.99": the round's log-likelihood in the shortest form
// that reads back to the same double.
void store_loglik(double logl);
// The files the rounds add to are opened at their first write. At the
// normal end of a run they are closed, to take their names with the run's
// other files; those the run did not write to are made then (empty in a
// fresh run: "gibbs_samples", "fort.99", and "all_solutions" when the
// option asks for it).
void complete_round_files();
// A stored round with STORE "all": the marker line (-1, -1, ROUND, 0.0)
// and the current SOL of the selected effects, "(2i4,i10,2f16.8)".
void store_all_solutions();

// Posterior mean and standard deviation of every equation from SOLS and
// SOL2 over nkept() samples.
void posterior_solutions(Vec<double>& mean, Vec<double>& sd);
// "final_solutions": header line and the selected effects.
void store_final_solutions();
// "binary_final_solutions": every equation, framed records of int32 trait,
// effect, level, float64 mean and standard deviation.
void store_final_solutions_binary();
// "last_solutions": record 1 (rounds NCONT + NSAMPLES, the seed pair of
// ranlib::getsd), the lines "* Last seeds =" and "* Number of samples
// kept =" (NKEPT), one record per equation (int32 trait, effect, level,
// float64 SOL), the line about the binary file, then store_last_samples,
// then the run-settings record and the digests of the files read back.
void store_last_solutions();
// The same records but the digests, written to w, which the caller
// completes (end_block adds the digests after "binary_final_solutions").
void store_last_solutions(framed::Writer& w);
// The record after the last samples (a reader of the layout above stops
// before it): int32 BURNIN, NINT, V, T, NTHR, then per categorical trait
// int32 trait, categories, first drawn threshold. A continuation refuses
// to go on from a run whose settings differ from its own.
void store_run_settings(framed::Writer& w);
// The last two records of the layout: (int32 ROUND, int32 V + T) and the V
// values and T thresholds in double precision.
void store_last_samples(framed::Writer& w);
// The record after the run's settings: the length and the 64-bit hash of
// the bytes of the run's "gibbs_samples", of its "fort.99" and of its
// "binary_final_solutions" (0 bytes where it wrote none), each a pair of
// int32 (low half first): length, hash of "gibbs_samples", then of
// "fort.99", then of "binary_final_solutions". A continuation refuses files
// whose bytes are not these (a set of two runs' files); a record of the
// first two only (a file of an earlier version) is compared for those.
void store_file_digests(framed::Writer& w);

// The G12.4 field of the samples file (exposed for the readers' tests).
std::string g12_4(double v);

// ------------------------------------------------ posterior summaries

// Posterior mean of a sum s over n samples, and the standard deviation
// from the sum s and the sum of squares q: sqrt(max(0, q - s^2/n) / (n - 1))
// (the squared term clamped at 0, as rounding can take it below). A mean
// needs n >= 1, a standard deviation n >= 2.
double posterior_mean(double s, int n);
double posterior_sd(double s, double q, int n);
// The end block of a run, after "* End of iteration": "final_solutions"
// (options "solution", "fixed_var"), the summaries and "last_solutions"
// (unless "fixed_var"), the DIC, "binary_final_solutions". With fewer than
// 2 stored samples it prints no standard deviation and says so (the
// solution files hold 0); with none it prints no mean, writes neither
// solution file and says so.
void end_block();
// "ave G", "SD G" of every sampled random group, "ave R", "SD R", and the
// mean and SD of every drawn threshold.
void summaries();
// The deviance information criterion: the mean deviance of the stored
// rounds, and the deviance at the posterior means of the solutions and of
// R, each record with the Gaussian density of its traits (t ln(2 pi) +
// ln det R, as in the rounds). With "fixed_var" (no deviance in the
// rounds) only D(theta-bar) at the mean solutions is printed.
void dic();

// ------------------------------------------------ continuation

// Stored rounds among rounds 1 .. round by this run's BURNIN and NINT.
int stored_rounds_upto(int round);
// The continuation step, before the data are loaded: extract_samples,
// read_solutions, the solution sums from "binary_final_solutions", the
// report of the restored matrices and thresholds. A continuation whose
// BURNIN, NINT, sampled (co)variances, thresholds or zero pattern differ
// from the earlier run's is refused, naming what differs.
void continuation();
// "gibbs_samples": the header (its descriptors must be this model's), the
// run settings of "last_solutions", then every sample: the matrices take
// its values, the sums of G and R those of the stored rounds, the
// threshold sums every sample's; NKEPT the number of samples.
void extract_samples();
// "last_solutions": NCONT and the seeds (installed after one throw-away
// draw), SOL, the last matrices and thresholds (read_last_samples); DBAR
// from the first NKEPT lines of "fort.99".
void read_solutions();
void read_last_samples(const std::string& count_record, const std::string& values_record);
// SOLS and SOL2 from the means and SDs of "binary_final_solutions".
void read_final_solutions();

template <class F>
void walk_covariance_positions(F&& f) {
  const model::State& m = model::state();
  const int nt = m.ntrait;
  for (int e = 1; e <= m.neff; ++e) {
    if (m.randomnumb(e) <= 0) continue;
    const i64 d = static_cast<i64>(m.randomnumb(e)) * nt;
    const Mat<double>& g = m.g(e);
    // A fixed effect made random by the model check has no matrix of the
    // parameter file: nothing of it is listed.
    if (g.rows() < d || g.cols() < d) continue;
    for (i64 r = 1; r <= d; ++r)
      for (i64 c = r; c <= d; ++c)
        if (g(r, c) != 0)
          f(e, r, c, g(r, c), e + (r - 1) / nt, e + (c - 1) / nt, (r - 1) % nt + 1, (c - 1) % nt + 1);
  }
  for (i64 i = 1; i <= nt; ++i)
    for (i64 j = i; j <= nt; ++j)
      if (m.r(i, j) != 0) f(0, i, j, m.r(i, j), i64{0}, i64{0}, i, j);
}

}  // namespace Morlaine
