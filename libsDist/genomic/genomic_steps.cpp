// Setup steps not built yet: each does nothing and prints nothing, so the
// driver runs its full order with the gates in force. A step leaves this
// file when its real form is added.
#include "genomic/genomic_steps.h"

namespace genomic {

void precreateg(setup_work& /*w*/, int /*whichg*/, int /*whichfreq*/) {}
void createg(sparsem::densem& /*g*/, setup_work& /*w*/, int /*whichg*/, int /*whichfreq*/) {}
void removefromgenotyped(sparsem::densem& /*a*/) {}
void plotpca(const sparsem::densem& /*g*/) {}
void correlationinb(const Vec<double>& /*diag_g*/, const Vec<double>& /*diag_a22*/) {}
void reggona(sparsem::densem& /*g*/, const sparsem::densem& /*a22*/, bool /*adjust*/) {}
void cor_offdiag(const sparsem::densem& /*g*/, const sparsem::densem& /*a22*/) {}
void histogram(const Vec<double>& /*x*/, std::string_view /*title*/, bool /*plot*/) {}
void suggestvalues(sparsem::densem& /*g*/, const sparsem::densem& /*a22*/, int /*which*/) {}
void creategma22_densem(const sparsem::densem& /*a*/, const sparsem::densem& /*b*/, sparsem::densem& /*c*/,
                        double /*factor*/) {}
void create_inverse(const sparsem::densem& /*a*/, sparsem::densem& /*ainv*/, int /*which*/) {}
void testinverse(const sparsem::densem& /*a*/, const sparsem::densem& /*ainv*/, const matrix_option& /*op*/) {}

}  // namespace genomic
