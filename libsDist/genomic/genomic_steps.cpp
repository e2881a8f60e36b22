// Setup steps not built yet: each does nothing and prints nothing, so the
// driver runs its full order with the gates in force. A step leaves this
// file when its real form is added.
#include "genomic/genomic_steps.h"

namespace genomic {

void creategma22_densem(const sparsem::densem& /*a*/, const sparsem::densem& /*b*/, sparsem::densem& /*c*/,
                        double /*factor*/) {}
void create_inverse(const sparsem::densem& /*a*/, sparsem::densem& /*ainv*/, int /*which*/) {}
void testinverse(const sparsem::densem& /*a*/, const sparsem::densem& /*ainv*/, const matrix_option& /*op*/) {}

}  // namespace genomic
