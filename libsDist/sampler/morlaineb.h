// Morlaineb: the threshold-model Gibbs sampler in which the residual
// variance of chosen categorical traits is held at 1. It runs Morlaine's
// frame (Morlaine::run) with the procedures below; everything else,
// including the run state Morlaine::state(), is Morlaine's.
//
// The held traits are every trait with two categories and every trait
// whose value in OPTION "residual" (one integer per trait) is 1. Where
// Morlaine divides the liabilities of such traits by sqrt(R(t,t)), this
// variant leaves them as drawn and draws the residual matrix from its full
// conditional distribution given that the held traits have variance 1:
// nothing is rescaled afterwards (solutions, (co)variances of the random
// groups, thresholds and liabilities stay as drawn), so the chain samples
// the posterior of the model whose held residual variances are 1.
//
// Needs: Morlaine (run state and procedures), model, textop, denseop, prob.
#pragma once

#include "frame/matrix.h"
#include "sampler/morlaine.h"

namespace Morlaineb {

// Morlaineb's procedures for Morlaine::run.
const Morlaine::Variant& variant();

// The option reader: Morlaine's, with "residual" read per trait.
void defaults_and_checks();
// "residual": value t into RESID(t) for every trait, each echoed; fewer
// values than traits stop the run; values beyond the traits are ignored.
void residual_option();
// After the option readers: every two-category trait is held (RESID = 1);
// each held trait gets its report line and sets BINARY; a held linear
// trait stops the run.
void flag_traits();

// Liabilities and missing traits of one record, without any scaling.
void liability();
// Morlaine's second half of a round with residual_draw for the residual.
void gibbssub();
// The draw of a block of the residual matrix (Morlaine::blockwise_draw
// hands it every block that the zeros of the starting R leave, all of R
// where they leave one) for the scale s (sums of squares and products plus
// the prior's share) among the traits rows, with df degrees of freedom (of
// the block's own order). A block without held traits is drawn as Morlaine
// draws it. Otherwise, with F the held and U the free traits of the block
// (p of them), it draws from the block's inverse Wishart density restricted
// to R(F, F) having a unit diagonal:
// - the correlations among the held traits (two or more), one sweep of
//   held_correlations from the round's R;
// - given that block C, R(U, U) - R(U, F) C^-1 R(F, U) and the regression
//   R(U, F) C^-1, drawn by prob::gen_invwishart_given, which are
//   independent of C under the inverse Wishart; so R(F, F) = C exactly,
//   and a single held trait keeps R(t, t) = 1.
// A held trait in a block of its own is 1 and draws nothing.
Mat<double> residual_draw(const Mat<double>& s, int df, const Vec<int>& rows);
// One sweep of slice sampling over the correlations c(i, j), i < j, of the
// held traits whose element of mask (the starting R of the held traits) is
// not 0, from the density proportional to
//   |c|^(-(df + q - p + 1) / 2) exp(-tr(sff c^-1) / 2)
// on the positive definite correlation matrices (q = the held traits, sff
// their block of the scale s): the density of R(F, F) that the inverse
// Wishart gives once the free traits' blocks are integrated out. Each
// correlation takes uniform deviates of the generator: one for the level of
// the slice, one for every point tried.
void held_correlations(Mat<double>& c, const Mat<double>& sff, int df, int p, const Mat<double>& mask);
// log |c| + tr(sff c^-1) for a positive definite c (q x q); false when the
// Cholesky factorization of c meets a pivot that is not positive.
bool held_log_terms(const Mat<double>& c, const Mat<double>& sff, double& logdet, double& trace);

}  // namespace Morlaineb
