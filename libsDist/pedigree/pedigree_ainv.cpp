// The inverse of the additive relationship matrix by Henderson's rules: the
// factor of one pedigree line by random type, the addition of its
// contributions into a hash-addressed sparse matrix, and the whole inverse
// of an effect from its pedigree file, which stops on a pedigree loop; and
// the coefficients of the parental-dominance structure's inverse.
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bigblock.h"
#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"
#include "pedigree/pedigree.h"
#include "sparse/sparsem.h"

namespace pedigree {

namespace {

// Single-precision fractions widened to double.
constexpr double four_thirds = static_cast<double>(4.0f / 3.0f);    // 1.3333333730697632
constexpr double sixteen_11 = static_cast<double>(16.0f / 11.0f);   // 1.454545497894287
constexpr double sixteen_15 = static_cast<double>(16.0f / 15.0f);   // 1.0666667222976685

}  // namespace

int henderson_ints(int type) { return type == 4 || type == 5 ? 4 : 3; }

std::optional<double> henderson_factor(int type, long long parent1, long long parent2, long long code) {
  const bool k1 = parent1 != 0, k2 = parent2 != 0;
  switch (type) {
    case 3: return k1 && k2 ? 2.0 : (k1 || k2 ? four_thirds : 1.0);
    case 4:
      switch (code) {
        case 1: return 2.0;
        case 2: return four_thirds;
        case 3: return 1.0;
        case 4: return 0.0;
        default: return std::nullopt;
      }
    case 5: return static_cast<double>(static_cast<float>(code) / 1000.0f);
    default:  // 6: sire, its sire and its maternal grandsire
      return k1 && k2 ? sixteen_11 : k1 ? four_thirds : k2 ? sixteen_15 : 1.0;
  }
}

void add_henderson_line(int type, long long animal, long long parent1, long long parent2, double d,
                        sparsem::sparse_hashm& h) {
  const double w[3] = {1.0, -0.5, type == 6 ? -0.25 : -0.5};
  const long long id[3] = {animal, parent1, parent2};
  for (int i = 0; i < 3; ++i) {
    if (id[i] == 0) continue;
    const double dw = d * w[i];
    for (int j = 0; j < 3; ++j)
      if (id[j] != 0) sparsem::add_sparse_hashm(dw * w[j], id[i], id[j], h);
  }
}

void stop_in_file(const units::Unit& u, const std::string& message) {
  runtime::stop_text(message + "\n in file " + u.name() + ", line " + std::to_string(u.line_number()));
}

bool line_integers(const units::Unit& u, std::string_view line, std::span<long long> p) {
  const std::vector<std::string_view> f = textutil::fields(line);
  if (f.empty()) return false;
  if (f.size() < p.size())
    stop_in_file(u, " line holds " + std::to_string(f.size()) + " fields; " + std::to_string(p.size()) +
                        " integers expected");
  for (std::size_t c = 0; c < p.size(); ++c)
    if (!numtext::read_int(f[c], p[c]))
      stop_in_file(u, " field " + std::to_string(c + 1) + ": \"" + std::string(f[c]) + "\" is not an integer");
  return true;
}

void check_levels(const units::Unit& u, std::span<const long long> ids, int e, bool group, const char* what) {
  const model::State& m = model::state();
  const int last = group ? e + m.randomnumb(e) - 1 : e;
  for (int k = e; k <= last; ++k)
    for (std::size_t c = 0; c < ids.size(); ++c) {
      const int column = static_cast<int>(c) + 1;
      if (ids[c] < 0) stop_in_file(u, runtime::free_line(ids[c], " < 0 in column", column, what, k));
      if ((m.nlev(k) != 0 || k == e) && ids[c] > m.nlev(k))
        stop_in_file(u, runtime::free_line(ids[c], " > # animals", column, what, k));
    }
}

std::map<int, std::string> original_ids(units::Unit& u, const std::set<int>& wanted) {
  std::map<int, std::string> id;
  u.rewind();
  std::string line;
  while (u.read_line(line)) {
    const std::vector<std::string_view> f = textutil::fields(line);
    long long a = 0;
    if (f.size() < 10 || !numtext::read_int(f[0], a) || !wanted.count(static_cast<int>(a)) ||
        id.count(static_cast<int>(a)))
      continue;
    id[static_cast<int>(a)] = std::string(f[9]);
  }
  return id;
}

std::string id_and_number(const std::map<int, std::string>& id, int a) {
  const auto it = id.find(a);
  return it == id.end() || it->second.empty() ? std::to_string(a) : it->second + " (" + std::to_string(a) + ")";
}

namespace {

// Stops when the pedigree of effect e (sire and dam of every level as the
// file u gave them) holds a loop, naming its animals.
void stop_on_loops(units::Unit& u, int e, int type, std::span<const int> sire, std::span<const int> dam) {
  const Loops found = find_loops(sire, dam);
  if (found.loops.empty()) return;
  std::set<int> wanted;
  for (const std::vector<int>& loop : found.loops) wanted.insert(loop.begin(), loop.end());
  const std::map<int, std::string> id = original_ids(u, wanted);
  auto name = [&](int a) { return id_and_number(id, a); };
  runtime::stop_text(" Pedigree file \"" + u.name() + "\" of effect " + std::to_string(e) +
                     " holds a pedigree loop, an animal that is its own ancestor" +
                     (id.empty() ? "" : " (original identifier and number)") + ":\n" +
                     loop_lines(found, name, type == 6 ? "sire or maternal grandsire" : "parent"));
}

}  // namespace

int ainv_from_file(units::Unit& u, int e, int type, sparsem::sparse_hashm& h, ainv_rules rules) {
  const int n = model::state().nlev(e);
  sparsem::zero_sparse_hashm(h, n);
  u.rewind();
  std::string line;
  long long p[4] = {0, 0, 0, 0};
  const std::span<long long> fields(p, static_cast<std::size_t>(henderson_ints(type)));
  // The parents of each level for the loop check; check_levels keeps every
  // id within 0..n. Both tables in one block, from the pages of large blocks
  // released before where the program keeps them (a mapping of its own
  // faulted in afresh under a memory limit otherwise), cleared here.
  const std::size_t levels = static_cast<std::size_t>(n) + 1;
  bigblock::block<int> parents;
  parents.allocate_kept(2 * levels);
  std::fill(parents.get(), parents.get() + 2 * levels, 0);
  const std::span<int> sire(parents.get(), levels), dam(parents.get() + levels, levels);
  bool parents_first = true;
  int lines = 0;
  while (u.read_line(line)) {
    if (!line_integers(u, line, fields)) continue;
    ++lines;
    check_levels(u, std::span<const long long>(p, 3), e, rules.group_levels, " : effect=");
    if (p[0] == 0) stop_in_file(u, runtime::free_line("animal 0 in pedigree line of effect", e));
    const std::optional<double> d = henderson_factor(type, p[1], p[2], p[3]);
    if (!d) stop_in_file(u, runtime::free_line("parent code", p[3], "outside 1 .. 4 : effect=", e));
    add_henderson_line(type, p[0], p[1], p[2], *d, h);
    sire[static_cast<std::size_t>(p[0])] = static_cast<int>(p[1]);
    dam[static_cast<std::size_t>(p[0])] = static_cast<int>(p[2]);
    parents_first = parents_first && p[1] < p[0] && p[2] < p[0];
  }
  if (!parents_first) stop_on_loops(u, e, type, sire, dam);
  return lines;
}

// The weights, products and sums are multiples of 1/16, exact in double
// precision.
void creatres(Vec<double>& table) {
  table.resize(256);
  // Threshold: the single-precision value of 0.9999, widened.
  const double limit = static_cast<double>(0.9999f);
  for (int p = 0; p < 256; ++p) {
    double s[9] = {0};
    for (int k = 1; k <= 8; ++k)
      if (p & (1 << (k - 1))) s[k] = k <= 4 ? 0.5 : -0.25;
    double m = 0;
    for (int k = 1; k <= 8; ++k) m += s[k] * s[k];
    m += 0.5 * (s[1] * s[3] + s[1] * s[4] + s[2] * s[3] + s[2] * s[4]);
    m += s[1] * s[5] + s[1] * s[7] + s[2] * s[6] + s[2] * s[8] + s[3] * s[5] + s[3] * s[6] +
         s[4] * s[7] + s[4] * s[8];
    table(p + 1) = m < limit ? 1.0 / (1.0 - m) : 0.0;
  }
}

}  // namespace pedigree
