// Inbreeding coefficients by the method of Meuwissen and Luo, the animals
// taken generation by generation in batches that walk their shared
// ancestry once.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "pedigree/pedigree.h"

namespace pedigree {

namespace {

std::string fmt_i(std::int64_t v, int w) {
  std::string s;
  layout::put_i(s, v, w);
  return s;
}

// Number of animals whose ancestors are walked together.
constexpr int batch_size = 8;

// Meuwissen and Luo for a batch of up to batch_size animals at once, none an
// ancestor of another and all of whose ancestors are already computed.
//
// Only animals that are parents can be ancestors; they are addressed by a
// slot, their rank among the parents in position order, so that the slot
// order is the position order and the arrays hold parents only.
//
// For each animal of the batch the published algorithm visits its
// ancestors in decreasing position, adds L(j)^2 D(j) to its sum and passes
// half of L(j) on to both parents of j. The batch visits the union of the
// ancestors of its animals once, in decreasing position, with one L per
// animal (a lane): an ancestor that is not one of an animal's has L = 0 in
// that animal's lane, and adding the resulting zeros changes no sum and no
// L. So every animal gets exactly the additions, in exactly the order, of a
// walk of its own, and the same coefficient to the last bit. The batch
// pays for the shared ancestry (most of it in a deep pedigree) once, and
// the walk needs no ordered list: the union is collected first (a
// breadth-first search marking a bit per slot) and then read off the bits
// from the highest slot down.
class BatchWalk {
 public:
  explicit BatchWalk(unsigned parents)
      : node_(static_cast<std::size_t>(parents) + 1, Ancestor{0, 0, 0.0}),
        lane_(static_cast<std::size_t>(parents) + 1, Lanes{}),
        bits_((static_cast<std::size_t>(parents) + 64) / 64, 0),
        words_((bits_.size() + 63) / 64, 0),
        // Room for the whole union and the slot written past its end.
        list_(static_cast<std::size_t>(parents) + 64, 0) {}

  // Sets the parents (slots, the larger first) and D of a parent.
  void set_ancestor(unsigned slot, unsigned s, unsigned d, double D) { node_[slot] = Ancestor{s, d, D}; }

  // Adds an animal with both parents known (slots s > 0 and d > 0, D its
  // within-family variance factor); returns true when the batch is full.
  bool add(int position, unsigned s, unsigned d, double D) {
    const auto b = static_cast<std::size_t>(count_);
    position_[b] = position;
    // The animal itself, L = 1, is the first of its walk.
    const double L = 1.0, half = 0.5 * L;
    lane_[s].v[b] += half;
    lane_[d].v[b] += half;
    sum_[b] = -1.0 + L * L * D;
    mark(s);
    mark(d);
    top_ = std::max(top_, std::max(s, d));
    return ++count_ == batch_size;
  }

  // Walks the ancestors of the batch; the sums go to fd by position. Calls
  // done(position) for every animal of the batch.
  template <class Done>
  void run(std::vector<double>& fd, Done done) {
    if (count_ == 0) return;
    const std::size_t n = collect();
    // Largest slot first. The ancestors and lanes ahead are fetched while
    // the current one is worked, the lanes of their parents a bit later.
    for (std::size_t k = n; k-- > 0;) {
      const unsigned ahead = list_[k >= 16 ? k - 16 : 0];
      __builtin_prefetch(&node_[ahead]);
      __builtin_prefetch(&lane_[ahead]);
      const Ancestor& near = node_[list_[k >= 8 ? k - 8 : 0]];
      __builtin_prefetch(&lane_[near.s]);
      __builtin_prefetch(&lane_[near.d]);

      const Ancestor& a = node_[list_[k]];
      Lanes& lj = lane_[list_[k]];
      double half[batch_size];
      for (int b = 0; b < batch_size; ++b) half[b] = 0.5 * lj.v[b];
      if (a.s > 0) {
        Lanes& ls = lane_[a.s];
        for (int b = 0; b < batch_size; ++b) ls.v[b] += half[b];
        if (a.d > 0) {
          Lanes& ld = lane_[a.d];
          for (int b = 0; b < batch_size; ++b) ld.v[b] += half[b];
        }
      }
      for (int b = 0; b < batch_size; ++b) sum_[b] += lj.v[b] * lj.v[b] * a.D;
      lj = Lanes{};
    }
    for (int b = 0; b < count_; ++b) {
      fd[static_cast<std::size_t>(position_[b])] = sum_[b];
      done(position_[b]);
    }
    count_ = 0;
    top_ = 0;
  }

 private:
  struct Ancestor {
    unsigned s, d;  // slots of the larger and the smaller parent, 0 unknown
    double D;       // within-family variance factor
  };
  struct alignas(64) Lanes {
    double v[batch_size];  // L of each animal of the batch, 0 outside the walk
  };

  // Adds a slot to the union; it joins the queue of the search unless it
  // was there already (the queue end only moves for a new slot).
  void mark(unsigned p) {
    std::uint64_t& w = bits_[p >> 6];
    const std::uint64_t bit = std::uint64_t(1) << (p & 63);
    const bool seen = (w & bit) != 0;
    w |= bit;
    words_[p >> 12] |= std::uint64_t(1) << ((p >> 6) & 63);
    list_[queued_] = p;
    queued_ += !seen;
  }

  // The union of the ancestors, by a breadth-first search over the parents,
  // put in increasing slot order into the list; returns its size.
  std::size_t collect() {
    for (std::size_t head = 0; head < queued_; ++head) {
      __builtin_prefetch(&node_[list_[head + 12 < queued_ ? head + 12 : head]]);
      const Ancestor& a = node_[list_[head]];
      if (a.s > 0) {
        mark(a.s);
        if (a.d > 0) mark(a.d);
      }
    }
    // Read the bits off into the list, in increasing slot order, clearing
    // them for the next batch. Two slots of a word are written whatever its
    // count, so that a word of one or two costs no branch.
    std::size_t n = 0;
    for (std::size_t w1 = 0; w1 <= (top_ >> 12); ++w1) {
      std::uint64_t x1 = words_[w1];
      words_[w1] = 0;
      while (x1 != 0) {
        const std::size_t w0 = (w1 << 6) | static_cast<std::size_t>(std::countr_zero(x1));
        x1 &= x1 - 1;
        std::uint64_t x0 = bits_[w0];
        bits_[w0] = 0;
        const auto base = static_cast<unsigned>(w0 << 6);
        const unsigned c = static_cast<unsigned>(std::popcount(x0));
        unsigned* out = &list_[n];
        out[0] = base + static_cast<unsigned>(std::countr_zero(x0));
        x0 &= x0 - 1;
        out[1] = base + static_cast<unsigned>(std::countr_zero(x0 | (std::uint64_t(1) << 63)));
        x0 &= x0 - 1;
        for (unsigned k = 2; k < c; ++k) {
          out[k] = base + static_cast<unsigned>(std::countr_zero(x0));
          x0 &= x0 - 1;
        }
        n += c;
      }
    }
    queued_ = 0;
    return n;
  }

  std::vector<Ancestor> node_;         // by slot
  std::vector<Lanes> lane_;            // by slot
  std::vector<std::uint64_t> bits_;    // union of the ancestors, a bit per slot
  std::vector<std::uint64_t> words_;   // a bit per non-zero word of bits_
  std::vector<unsigned> list_;         // search queue, then the union in slot order
  std::size_t queued_ = 0;
  int count_ = 0;
  int position_[batch_size] = {};
  double sum_[batch_size] = {};
  unsigned top_ = 0;                   // largest parent slot of the batch
};

}  // namespace

// Meuwissen and Luo (1992): for each animal, its ancestors are visited in
// decreasing number, each adding L(j)^2 D(j) to the diagonal element of
// the relationship matrix. The sum starts at -1 and runs over thousands of
// ancestors in a deep pedigree: kept in single precision it drifts by
// several units of the seventh decimal, so L, D, the sum and the
// coefficients of the ancestors are carried in double precision.
//
// An animal's coefficient depends only on its ancestors, so the animals
// are taken generation by generation (a generation after those of both
// parents), and within a generation offspring of the same sire together,
// in batches that walk their shared ancestry once (BatchWalk).
std::vector<double> meuwissen_luo(std::span<const int> ss, std::span<const int> dd, bool progress) {
  if (ss.empty() || dd.size() != ss.size())
    runtime::stop_text("pedigree::meuwissen_luo: sire and dam arrays of different sizes");
  const int n = static_cast<int>(ss.size()) - 1;
  // The walk reads the coefficients of the parents before their progeny's
  // turn and addresses its arrays by parent number: a parent numbered
  // after its progeny, or outside the pedigree, would give wrong values.
  for (int a = 1; a <= n; ++a) {
    const int s = ss[static_cast<std::size_t>(a)], d = dd[static_cast<std::size_t>(a)];
    if (s < 0 || s >= a || d < 0 || d >= a)
      runtime::stop_text("pedigree::meuwissen_luo: a parent of animal " + std::to_string(a) +
                         " is not numbered before it (sire " + std::to_string(s) + ", dam " + std::to_string(d) +
                         "); the pedigree must be numbered parents first");
  }
  const auto un = static_cast<std::size_t>(n) + 1;
  // Slots of the parents, in position order.
  std::vector<unsigned> slot(un, 0);
  for (std::size_t i = 1; i < un; ++i) {
    slot[static_cast<std::size_t>(ss[i])] = 1;
    slot[static_cast<std::size_t>(dd[i])] = 1;
  }
  slot[0] = 0;
  unsigned parents = 0;
  for (std::size_t i = 1; i < un; ++i)
    if (slot[i] != 0) slot[i] = ++parents;

  // Generation: one more than the later of the parents', 0 for a founder.
  std::vector<int> gen(un, 0);
  int last_gen = 0;
  for (std::size_t i = 1; i < un; ++i) {
    int g = -1;
    if (ss[i] > 0) g = gen[static_cast<std::size_t>(ss[i])];
    if (dd[i] > 0) g = std::max(g, gen[static_cast<std::size_t>(dd[i])]);
    gen[i] = g + 1;
    last_gen = std::max(last_gen, g + 1);
  }
  // Order of the work: by generation, then sire, then position (two stable
  // counting sorts).
  std::vector<int> order(static_cast<std::size_t>(n));
  {
    std::vector<int> by_sire(static_cast<std::size_t>(n));
    std::vector<std::size_t> start(std::max(un, static_cast<std::size_t>(last_gen) + 1) + 1, 0);
    for (std::size_t i = 1; i < un; ++i) ++start[static_cast<std::size_t>(ss[i]) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (std::size_t i = 1; i < un; ++i) by_sire[start[static_cast<std::size_t>(ss[i])]++] = static_cast<int>(i);
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 1; i < un; ++i) ++start[static_cast<std::size_t>(gen[i]) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (int i : by_sire) order[start[static_cast<std::size_t>(gen[static_cast<std::size_t>(i)])]++] = i;
  }

  std::vector<double> fd(un, 0.0);
  fd[0] = -1.0;
  BatchWalk walk(parents);
  const int tenth = n / 10;
  int finished = 0;
  int next_progress = progress && n >= 10 ? tenth : n + 1;
  auto done = [&](int) {
    if (++finished == next_progress) {
      runtime::out_line(" at" + fmt_i(finished / tenth * 10, 5) + "% - " + fmt_i(finished, 10) + " animals");
      next_progress += tenth;
    }
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto i = static_cast<std::size_t>(order[k]);
    // The coefficients of a generation are all known before the next one
    // needs them.
    if (k > 0 && gen[i] != gen[static_cast<std::size_t>(order[k - 1])]) walk.run(fd, done);
    auto s = static_cast<std::size_t>(ss[i]), d = static_cast<std::size_t>(dd[i]);
    if (s < d) std::swap(s, d);
    const double D = 0.5 - 0.25 * (fd[s] + fd[d]);
    if (slot[i] != 0) walk.set_ancestor(slot[i], slot[s], slot[d], D);
    if (d == 0) {
      fd[i] = 0.0;
      done(order[k]);
    } else if (walk.add(static_cast<int>(i), slot[s], slot[d], D)) {
      walk.run(fd, done);
    }
  }
  walk.run(fd, done);

  fd[0] = 0.0;
  return fd;
}

}  // namespace pedigree
