// Comparison of two sparse hash matrices slot for slot, for the tests that
// check a faster way of filling one against the additions made one by one.
#pragma once

#include <string>

#include "sparse/sparsem.h"

namespace testsupport {

// Expects the two matrices equal in every slot (row, column and the bits of
// the value, signed zeros apart), in their slot and used counts, and the
// output captured while each was filled equal too.
void expect_same_table(const sparsem::sparse_hashm& got, const std::string& got_out,
                       const sparsem::sparse_hashm& want, const std::string& want_out, const std::string& what);

}  // namespace testsupport
