// The inverse of the additive relationship matrix by Henderson's rules: the
// factor of one pedigree line by random type and the addition of its
// contributions into a hash-addressed sparse matrix.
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

}  // namespace pedigree
