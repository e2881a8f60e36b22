// Morlaineb: the threshold-model Gibbs sampler in which the residual
// variance of chosen categorical traits is held at 1. It runs Morlaine's
// frame (Morlaine::run) with the procedures below; everything else,
// including the run state Morlaine::state(), is Morlaine's.
//
// The held traits are every trait with two categories and every trait
// whose value in OPTION "residual" (one integer per trait) is 1. Where
// Morlaine divides the liabilities of such traits by sqrt(R(t,t)), this
// variant leaves them as drawn and rescales every residual draw to unit
// variance on the held traits, dividing their solutions by the same factor.
//
// Needs: Morlaine (run state and procedures), model, textop, denseop.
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
// Morlaine's second half of a round with rescale_residual on the draw.
void gibbssub();
// When BINARY: scales the residual draw w to unit variance on the held
// traits (w := Q w Q, Q the inverse of D = diag(sqrt(w(i,i)) held, 1
// otherwise)) and divides every solution of each held trait i by
// sqrt(w(i,i)) as drawn.
void rescale_residual(Mat<double>& w);

}  // namespace Morlaineb
