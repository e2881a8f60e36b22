// The model printout: the head of every analysis program's log, and the one
// place where the (co)variance matrices of the parameter file are tested.
//
// Needs: model.h, denseop.h (repair, printing), layout.h.
#pragma once

#include <string_view>

namespace textop {

// Writes the model held in module model to standard output under the
// caller's banner text. Stops with "R  Matrix not positive definite" or
// "G  Matrix not positive definite" when the residual or a random group's
// (co)variance matrix is not positive definite.
void print_parameters(std::string_view text);

}  // namespace textop
