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
// added outside the effect's levels.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "frame/model.h"
#include "frame/runtime.h"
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

// Where a line of a relationship file stands, for messages.
std::string where(const runtime::Unit& u) {
  return " in file " + u.name() + ", line " + std::to_string(u.line_number());
}

// Stops with the message line followed by the file and line.
[[noreturn]] void stop_at(const runtime::Unit& u, const std::string& message) {
  runtime::stop_text(message + "\n" + where(u));
}

bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

// The words of a line (fields separated by blanks, tabs or commas).
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> w;
  std::size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && separator(line[p])) ++p;
    if (p >= line.size()) break;
    std::size_t e = p;
    while (e < line.size() && !separator(line[e])) ++e;
    w.push_back(line.substr(p, e - p));
    p = e;
  }
  return w;
}

long long int_word(const runtime::Unit& u, std::string_view w) {
  const char* b = w.data();
  const char* e = b + w.size();
  if (b != e && *b == '+') ++b;
  long long v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) stop_at(u, " field \"" + std::string(w) + "\" is not an integer");
  return v;
}

double real_word(const runtime::Unit& u, std::string_view w) {
  std::string t(w);
  for (char& c : t)
    if (c == 'd' || c == 'D') c = 'e';  // exponent letter of double-precision texts
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  double v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) stop_at(u, " field \"" + std::string(w) + "\" is not a number");
  return v;
}

// The first n integers of a line into p(1..n); the other fields are not
// read. A line with fewer fields stops.
void ints_of(const runtime::Unit& u, std::string_view line, int n, Vec<long long>& p) {
  const std::vector<std::string_view> w = words_of(line);
  if (static_cast<int>(w.size()) < n)
    stop_at(u, " line holds " + std::to_string(w.size()) + " fields; " + std::to_string(n) + " integers expected");
  for (int c = 1; c <= n; ++c) p(c) = int_word(u, w[static_cast<std::size_t>(c - 1)]);
}

runtime::Unit& relationship_file(int e) {
  runtime::Unit& u = runtime::unit(runtime::unit_relationship(e));
  if (!u.is_open()) runtime::stop("relationship file of effect", e, "is not open");
  u.rewind();
  return u;
}

// Identifier checks of a record: every id of columns 1..ncol must lie in
// 0..nlev(k) for every effect k of the group (an effect with 0 levels is
// not compared, except the group's first one, whose levels are the matrix's
// dimension).
void check_ids(const runtime::Unit& u, const Vec<long long>& p, int ncol, int e, const char* what) {
  const model::State& m = model::state();
  for (int k = e; k <= e + m.randomnumb(e) - 1; ++k)
    for (int c = 1; c <= ncol; ++c) {
      if (p(c) < 0)
        stop_at(u, runtime::free_line(p(c), " < 0 in column", c, what, k));
      if ((m.nlev(k) != 0 || k == e) && p(c) > m.nlev(k))
        stop_at(u, runtime::free_line(p(c), " > # animals", c, what, k));
    }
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
  genomic::setup_genomic(e, runtime::unit_relationship(e));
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
  const model::State& m = model::state();
  const int nint = pedigree::henderson_ints(type);
  sparsem::sparse_hashm& h = st.AINV(e);
  sparsem::zero_sparse_hashm(h, m.nlev(e));
  st.NPED(e) = 0;

  runtime::Unit& u = relationship_file(e);
  std::string line;
  Vec<long long> p(4);
  while (u.read_line(line)) {
    ints_of(u, line, nint, p);
    ++st.NPED(e);
    check_ids(u, p, 3, e, " : effect=");
    if (p(1) == 0) stop_at(u, runtime::free_line("animal 0 in pedigree line of effect", e));
    const std::optional<double> delta = pedigree::henderson_factor(type, p(2), p(3), nint == 4 ? p(4) : 0);
    if (!delta) stop_at(u, runtime::free_line("parent code", p(4), "outside 1 .. 4 : effect=", e));
    pedigree::add_henderson_line(type, p(1), p(2), p(3), *delta, h);
  }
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
  textutil::creatres(r);  // r(k + 1): coefficient of pattern k
  st.NPED(e) = 0;
  sparsem::sparse_hashm& h = st.AINV(e);
  sparsem::zero_sparse_hashm(h, m.nlev(e));

  runtime::Unit& u = relationship_file(e);
  std::string line;
  Vec<long long> p(10);
  long long largest = 0;
  while (u.read_line(line)) {
    ints_of(u, line, 10, p);
    ++st.NPED(e);
    check_ids(u, p, 9, e, " : dominance effect=");
    if (p(1) == 0) stop_at(u, runtime::free_line("subclass 0 in dominance pedigree line of effect", e));
    if (p(10) < 0 || p(10) > 255)
      stop_at(u, runtime::free_line("dominance code", p(10), "outside 0 .. 255 : dominance effect=", e));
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

  runtime::Unit& u = relationship_file(e);
  std::string line;
  i64 count = 0;
  // Largest row, column and diagonal index of this file.
  long long maxrow = 0, maxcol = 0, maxdiag = 0;
  while (u.read_line(line)) {
    const std::vector<std::string_view> w = words_of(line);
    if (w.size() < 3)
      stop_at(u, " line holds " + std::to_string(w.size()) + " fields; row, column and value expected");
    const long long i = int_word(u, w[0]), j = int_word(u, w[1]);
    const double v = real_word(u, w[2]);
    ++count;
    if (i < 1 || i > n || j < 1 || j > n)
      stop_at(u, runtime::free_line("element", i, j, "outside 1 ..", n, ": effect=", e));
    if (i != j) {
      if (st.USR_TYPE == 0) st.USR_TYPE = i < j ? 1 : 2;
      if ((st.USR_TYPE == 1 && i > j) || (st.USR_TYPE == 2 && i < j))
        stop_at(u, runtime::free_line("Mixed upper and lower diagonals in g_usr_inv:", i, j, v));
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
  runtime::say("finished peds in ", runtime::second(), " s,  ", st.XX_NNZ, " nonzeroes");
}

}  // namespace Morlaine
