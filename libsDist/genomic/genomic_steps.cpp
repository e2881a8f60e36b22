// Setup steps not built yet: each does nothing and prints nothing, so the
// driver runs its full order with the gates in force. A step leaves this
// file when its real form is added.
#include "genomic/genomic_steps.h"

namespace genomic {

namespace {
// Stand-in of the matrix-vector kernels until they are built: the product
// they all compute, without their lines.
void plain_product(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y) {
  y.resize(n, 0.0);
  for (i64 k = 1; k <= n; ++k)
    for (i64 i = 1; i <= n; ++i) y(i) += a(i, k) * x(k);
}
void identity_of_ngen(sparsem::densem& a) {
  sparsem::zero_densem(a, state().ngen);
  for (i64 i = 1; i <= a.n; ++i) a.x(i, i) = 1.0;
}
}  // namespace

void mymult(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int, int) { plain_product(a, x, n, y); }
void mymultsymm(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int, int) {
  plain_product(a, x, n, y);
}
void mymult_mv(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int, int) {
  plain_product(a, x, n, y);
}
void mymultsymm_mv(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int, int) {
  plain_product(a, x, n, y);
}
void mymatmultest(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int, int) {
  plain_product(a, x, n, y);
}

void precreateg(setup_work& /*w*/, int /*whichg*/, int /*whichfreq*/) {}
// Until A22 and the matrix files are built, A22 and a matrix read are the
// identity of order ngen, so that the later steps meet matrices of the
// order they expect.
void createa22(int /*which*/) { identity_of_ngen(state().a22); }
void createg(sparsem::densem& /*g*/, setup_work& /*w*/, int /*whichg*/, int /*whichfreq*/) {}
void statmat(const sparsem::densem& /*a*/) {}
void plotpca(const sparsem::densem& /*g*/) {}
void correlationinb(const Vec<double>& /*diag_g*/, const Vec<double>& /*diag_a22*/) {}
void reggona(sparsem::densem& /*g*/, const sparsem::densem& /*a22*/, bool /*adjust*/) {}
void cor_offdiag(const sparsem::densem& /*g*/, const sparsem::densem& /*a22*/) {}
void histogram(const Vec<double>& /*x*/, std::string_view /*title*/, bool /*plot*/) {}
void suggestvalues(sparsem::densem& /*g*/, const sparsem::densem& /*a22*/, int /*which*/) {}
void save_matrix(const sparsem::densem& /*a*/, std::string_view /*text*/, const std::string& /*file*/,
                 bool /*binary*/, bool /*origid*/) {}
void load_matrix(sparsem::densem& a, std::string_view /*text*/, const matrix_option& /*op*/) { identity_of_ngen(a); }

}  // namespace genomic
