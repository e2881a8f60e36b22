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
// Files appended to at every stored round ("gibbs_samples", "fort.99",
// "all_solutions") are written in place and flushed, every write checked,
// at every stored round, so that the rounds stored so far are on disk. A
// fresh run empties each at its first write; a continuation adds to "gibbs_samples" after its last
// line and to "fort.99" after the LOGLIK_KEEP bytes it read back. The files
// written once at the end ("final_solutions", "binary_final_solutions",
// "last_solutions") are written under a temporary name and take their
// name only when complete.
//
// Call order in a run (who calls what):
//   data_part        check_file_limits()            before the first round
//   stored round     store_loglik(LOGL), store_samples(), store_all_solutions()
//                    (with "fixed_var": store_all_solutions() only)
//   end block        store_final_solutions()        "solution" / "fixed_var"
//                    store_last_solutions()         unless "fixed_var"
//                    store_final_solutions_binary() last
//   before "* End program"  complete_round_files()
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dense/matrix.h"
#include "frame/framed.h"

namespace Morlaine {

// Lengths of the two lists.
i64 covariance_count();  // V
i64 threshold_count();   // T
// The lists themselves, in file order.
Vec<double> covariance_list();
Vec<double> threshold_list();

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
// normal end of a run they are closed; "gibbs_samples" is created empty
// when the run stored nothing and there was none, and "all_solutions"
// (asked for by the option) is emptied when nothing was written to it. A
// run that stops before its first stored round leaves them as they were.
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
// kept =", one record per equation (int32 trait, effect, level, float64
// SOL), the line about the binary file, then store_last_samples.
void store_last_solutions();
// The last two records: (int32 ROUND, int32 V + T) and the V values and T
// thresholds in double precision.
void store_last_samples(framed::Writer& w);

// The G12.4 field of the samples file (exposed for the readers' tests).
std::string g12_4(double v);

}  // namespace Morlaine
