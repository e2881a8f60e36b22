// Inverse relationship matrices of the random groups: the identity, the
// inverse of the additive relationship matrix by Henderson's rules from a
// pedigree file (four pedigree types), the inverse of the parental
// dominance relationship matrix from a dominance pedigree file, a matrix
// supplied by the user (as its inverse, or inverted here through the
// sparse package), and, for the first pedigree effect of a single-step
// analysis, the genomic block added to the pedigree inverse.
//
// Relationship files are read line by line: a line that is short or holds
// a field that is not a number stops the run naming the file and the line,
// and so does every identifier outside the matrix, so that nothing is ever
// added outside the effect's levels. A pedigree file (the A-inverse is
// built by the pedigree module) passes over lines without fields, as a
// free-format read does; the dominance and user files stop on them.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "frame/textutil.h"
#include "genomic/genomic.h"
#include "pedigree/pedigree.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"
#include "sparse/sparsem.h"
#include "sparse/sparseop.h"

// The service that adds a dense genomic block into a sparse inverse comes
// with the genomic inverses; a build without them refuses the single-step
// path with a message.
#include "genomic/genomic_inverse.h"

namespace Morlaine {

namespace {

using pedigree::stop_in_file;

long long int_word(const units::Unit& u, std::string_view w) {
  long long v = 0;
  if (!numtext::read_int(w, v)) stop_in_file(u, " field \"" + std::string(w) + "\" is not an integer");
  return v;
}

double real_word(const units::Unit& u, std::string_view w) {
  double v = 0;
  if (!numtext::read_real(w, v)) stop_in_file(u, " field \"" + std::string(w) + "\" is not a number");
  return v;
}

units::Unit& relationship_file(int e) {
  units::Unit& u = units::unit(units::unit_relationship(e));
  if (!u.is_open()) runtime::stop("relationship file of effect", e, "is not open");
  u.rewind();
  return u;
}

// Adds delta w(a) w(b) at (id(a), id(b)) for every ordered pair of the
// columns whose ids are known (not 0); the upper storage keeps one of each
// symmetric pair.
void add_contributions(const Vec<long long>& id, const double* w, int ncol, double delta,
                       sparsem::sparse_hashm& h) {
  for (int a = 1; a <= ncol; ++a) {
    if (id(a) == 0) continue;
    for (int b = 1; b <= ncol; ++b)
      if (id(b) != 0) sparsem::add_sparse_hashm(delta * w[a - 1] * w[b - 1], id(a), id(b), h);
  }
}

void single_step_block(int e) {
  genomic::setup_genomic(e, units::unit_relationship(e));
  genomic::add_genomic_block(e, state().AINV(e));
}

}  // namespace

void add_g_diag(int e) {
  State& st = state();
  const i64 n = model::state().nlev(e);
  sparsem::zero_sparse_hashm(st.AINV(e), n);
  for (i64 i = 1; i <= n; ++i) sparsem::add_sparse_hashm(1.0, i, i, st.AINV(e));
  st.DF_RANDOM(e) = static_cast<int>(n);
}

void add_g_add(int type, int e) {
  State& st = state();
  units::Unit& u = relationship_file(e);
  st.NPED(e) = pedigree::ainv_from_file(u, e, type, st.AINV(e), {.group_levels = true});
  runtime::say(" read ", st.NPED(e), " additive pedigrees");
  if (st.NPED(e) == 0)
    runtime::stop_text(runtime::free_line("Additive pedigree file for effect ", e, " empty") + "\n in file " + u.name());
  st.DF_RANDOM(e) = st.NPED(e);
}

void add_g_domin(int e) {
  State& st = state();
  const model::State& m = model::state();
  static const double w[9] = {1.0, -0.5, -0.5, -0.5, -0.5, 0.25, 0.25, 0.25, 0.25};
  Vec<double> r;
  pedigree::creatres(r);  // r(k + 1): coefficient of pattern k
  st.NPED(e) = 0;
  sparsem::sparse_hashm& h = st.AINV(e);
  sparsem::zero_sparse_hashm(h, m.nlev(e));

  units::Unit& u = relationship_file(e);
  std::string line;
  Vec<long long> p(10);
  long long largest = 0;
  while (u.read_line(line)) {
    if (!pedigree::line_integers(u, line, std::span<long long>(p.data(), 10)))
      stop_in_file(u, " line holds 0 fields; 10 integers expected");
    ++st.NPED(e);
    pedigree::check_levels(u, std::span<const long long>(p.data(), 9), e, true, " : dominance effect=");
    if (p(1) == 0) stop_in_file(u, runtime::free_line("subclass 0 in dominance pedigree line of effect", e));
    if (p(10) < 0 || p(10) > 255)
      stop_in_file(u, runtime::free_line("dominance code", p(10), "outside 0 .. 255 : dominance effect=", e));
    largest = std::max(largest, p(1));
    add_contributions(p, w, 9, r(p(10) + 1), h);
  }
  for (i64 l = largest + 1; l <= m.nlev(e); ++l) sparsem::add_sparse_hashm(1.0, l, l, h);
  runtime::say(" read ", st.NPED(e), " dominance pedigrees");
  if (st.NPED(e) == 0) runtime::stop_text(runtime::free_line("Dominance pedigree file empty") + "\n in file " + u.name());
  st.DF_RANDOM(e) = m.nlev(e);
}

void add_g_usr(int e, std::string_view mode) {
  State& st = state();
  const i64 n = model::state().nlev(e);
  sparsem::sparse_hashm work;
  sparsem::zero_sparse_hashm(work, n);

  units::Unit& u = relationship_file(e);
  std::string line;
  i64 count = 0;
  // Largest row, column and diagonal index of this file.
  long long maxrow = 0, maxcol = 0, maxdiag = 0;
  while (u.read_line(line)) {
    const std::vector<std::string_view> w = textutil::fields(line);
    if (w.size() < 3)
      stop_in_file(u, " line holds " + std::to_string(w.size()) + " fields; row, column and value expected");
    const long long i = int_word(u, w[0]), j = int_word(u, w[1]);
    const double v = real_word(u, w[2]);
    ++count;
    if (i < 1 || i > n || j < 1 || j > n)
      stop_in_file(u, runtime::free_line("element", i, j, "outside 1 ..", n, ": effect=", e));
    if (i != j) {
      if (st.USR_TYPE == 0) st.USR_TYPE = i < j ? 1 : 2;
      if ((st.USR_TYPE == 1 && i > j) || (st.USR_TYPE == 2 && i < j))
        stop_in_file(u, runtime::free_line("Mixed upper and lower diagonals in g_usr_inv:", i, j, v));
    }
    sparsem::add_sparse_hashm(v, i, j, work);
    if (i != j) sparsem::add_sparse_hashm(v, j, i, work);
    maxrow = std::max(maxrow, i);
    maxcol = std::max(maxcol, j);
    if (i == j) maxdiag = std::max(maxdiag, i);
  }
  runtime::say("g_usr_inv: read ", count, " elements");
  if (count == 0)
    runtime::stop_text(runtime::free_line("User defined file for effect ", e, " empty") + "\n in file " + u.name());
  st.DF_RANDOM(e) = static_cast<int>(n);
  runtime::say("largest row, column, diagonal:", maxrow, maxcol, maxdiag);

  sparsem::sparse_hashm& h = st.AINV(e);
  sparsem::init_sparse_hashm(h);
  sparsem::zero_sparse_hashm(h, n);
  if (mode == "inv") {
    sparsem::sparse_ija a;
    sparsem::convert_hash_ija(a, work);
    runtime::say("a_usr_ija");
    Vec<double> rhs(n), sol(n);
    for (i64 i = 1; i <= n; ++i) {
      rhs.fill(0);
      rhs(i) = 1.0;
      sol.fill(0);
      sparseop::wexlor90r8("solve", a, &rhs, &sol);
      for (i64 j = i; j <= n; ++j)
        if (sol(j) != 0) sparsem::add_sparse_hashm(sol(j), i, j, h);
    }
    // A later matrix is factored afresh.
    sparseop::wexlor90r8("reset", a);
  } else {
    sparsem::copy_hashm(h, work);
  }
  if (n < 10) {
    runtime::say("user defined matrix");
    sparsem::print_sparse_hashm(h);
  }
}

void relationships() {
  State& st = state();
  const model::State& m = model::state();
  const int ne = m.neff;
  st.AINV = Vec<sparsem::sparse_hashm>(ne);
  st.AINV_IJA = Vec<sparsem::sparse_ija>(ne);
  bool first_pedigree = true;
  for (int e = 1; e <= ne; ++e) {
    sparsem::init_sparse_hashm(st.AINV(e));
    const int type = m.randomtype(e);
    switch (type) {
      case 1:
        break;
      case 2:
        add_g_diag(e);
        break;
      case 3: case 4: case 5: case 6:
        add_g_add(type, e);
        if (genomic::state().whichh == 3 && first_pedigree) {
          single_step_block(e);
          first_pedigree = false;
        }
        break;
      case 7:
        add_g_domin(e);
        break;
      case 8:
        add_g_usr(e, "");
        break;
      case 9:
        add_g_usr(e, "inv");
        break;
      default:
        // The rounds read the inverse of every random group: a type
        // without one is refused here.
        runtime::stop("unimplemented random type", type, ": effect=", e);
    }
    if (st.DF_RANDOM(e) > 0) gibbs::convert_hash_ija_full(st.AINV_IJA(e), st.AINV(e));
  }
  runtime::say("finished peds in ", machine::second(), " s,  ", st.XX_NNZ, " nonzeroes");
}

}  // namespace Morlaine
